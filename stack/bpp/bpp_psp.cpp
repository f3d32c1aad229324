// Printer side of the SOAP exchange: the parser of the sender's requests and
// the response builders with their continuation.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/gki.h"
#include "stack/bpp/bpp_ops.h"
#include "stack/bpp/bpp_trace.h"
#include "stack/xml/xml_bld.h"

namespace {

// Token numbers are the positions in kToks, so both lists must change together. Token 0 stays
// unused because a zero ends the child lists and means "none" in mand. kReq0 (3) to 9 are the
// seven operation elements, in the order of bpp_soap_op_str.
enum : uint8_t {
  kEnvelope = 1, kBody, kReq0, kReqPrAttrs = 10, kReqJobAttrs, kPrAttribute, kJobName, kUserName, kDocFormat,
  kCopies, kSides, kNumberUp, kOrien, kMediaSize, kQuality, kMediaType, kCancelLost, kJobId, kJobAttribute,
  kHeader
};

// Null until the operation is known, and also when the pool had no buffer for the record.
bpp_pr_req* req_of(bpp_isp* p) { return static_cast<bpp_psp*>(p->p_owner)->p_req; }

// Appends an attribute; a text is copied into the record's string area.
void add_attr(bpp_pr_req* r, uint8_t type, uint8_t id, uintptr_t value, const char* text, uint16_t len) {
  // The slot is filled before the text is checked but counted only at the end, so an attribute
  // whose text does not fit is dropped and the next one reuses its slot. With str_used at 1000, a
  // text of 23 fits exactly (1024) and one of 24 is dropped.
  if (!r || r->num_attrs >= BPP_MAX_REQ_ATTRS) return;  // beyond 12: ignored
  bpp_attr& a = r->attrs[r->num_attrs];
  a.type = type;
  a.id = id;
  a.len = 0;
  a.value = value;
  if (text) {
    if (r->str_used + len + 1u > BPP_REQ_STR_SIZE) return;
    char* dst = r->str + r->str_used;
    std::memcpy(dst, text, len);
    dst[len] = '\0';
    r->str_used = static_cast<uint16_t>(r->str_used + len + 1);
    a.value = reinterpret_cast<uintptr_t>(dst);
    a.len = len;
  }
  ++r->num_attrs;
}

void cb_envelope(bpp_isp* p, uint8_t evt, uint8_t, const char* name, uint16_t nlen, const char* v, uint16_t vlen) {
  // Event 3 is an attribute of the element. A foreign encodingStyle only raises "skipped": parsing
  // goes on, but the request is then reported with complete 0.
  if (evt != 3) return;
  if (nlen == 13 && std::memcmp(name, "encodingStyle", 13) == 0 &&
      !(vlen == std::strlen(bpp_int_enc_ns) && std::memcmp(v, bpp_int_enc_ns, vlen) == 0))
    bpp_isp_raise(p, BPP_ISP_SKIPPED);
}

// Exact, case-sensitive search. It starts at 1 because slot 0 is the empty placeholder, which
// leaves 0 free to mean "not found".
uint8_t lookup(const char* const* table, const char* v, uint16_t len) {
  for (uint8_t i = 1; table[i]; ++i)
    if (std::strlen(table[i]) == len && std::memcmp(table[i], v, len) == 0) return i;
  return 0;
}

// Event 4 brings the whole text of an element at its end tag, or an empty text for an empty
// element. The core terminates that text with a zero, which the strtoul calls below depend on.
void cb_value(bpp_isp* p, uint8_t evt, uint8_t tok, const char*, uint16_t, const char* v, uint16_t len) {
  if (evt != 4) return;
  bpp_pr_req* r = req_of(p);
  if (!r) return;
  uint8_t type = 0;
  switch (tok) {
    case kPrAttribute: {
      const uint8_t idx = lookup(bpp_int_pr_attr, v, len);
      BPP_TRACE_DEBUG("bpp_psp_pr_attrs, en_type: %d, index: %d", 0, idx);
      // Unknown names are passed over without an error, and names past the limit are ignored.
      // Names are kept in the order received and a repeated name is stored again.
      if (idx && r->num_ids < BPP_MAX_PR_IDS && p->op == BPP_OP_GET_PR_ATTRS) r->ids[r->num_ids++] = idx;
      break;
    }
    case kJobAttribute: {
      const uint8_t idx = lookup(bpp_int_job_attr, v, len);
      BPP_TRACE_DEBUG("bpp_psp_job_attrs, en_type: %d, index: %d", 0, idx);
      if (idx && r->num_ids < BPP_MAX_JOB_IDS && p->op == BPP_OP_GET_JOB_ATTRS)
        r->ids[r->num_ids++] = static_cast<uint8_t>(19 + idx);
      break;
    }
    case kJobName: add_attr(r, BPP_ATTR_TEXT, BPP_AID_JOB_NAME, 0, v, len); break;
    case kUserName: add_attr(r, BPP_ATTR_TEXT, BPP_AID_USER_NAME, 0, v, len); break;
    case kDocFormat: add_attr(r, BPP_ATTR_TEXT, BPP_AID_DOC_FORMAT, 0, v, len); break;
    case kCopies:
    case kNumberUp:
      add_attr(r, BPP_ATTR_NUM, tok == kCopies ? BPP_AID_COPIES : BPP_AID_NUMBER_UP,
               std::strtoul(v, nullptr, 10) & 0xFF, nullptr, 0);
      break;
    case kSides:
    case kOrien:
    case kQuality: {
      // The lookup yields both the table index and the attribute type: "landscape" gives 2 with
      // BPP_ATTR_ORIEN. An unknown word gives 0 and adds no attribute.
      const uint16_t val = bpp_isp_enum_val(p, tok, v, len, &type);
      const uint8_t id = tok == kSides ? BPP_AID_SIDES : tok == kOrien ? BPP_AID_ORIEN_REQ : BPP_AID_QUALITY;
      if (val) add_attr(r, type, id, val, nullptr, 0);
      break;
    }
    case kMediaSize:
      // The first mandatory element seen goes to slot 0 and a later one to slot 1, so size before
      // type leaves {kMediaSize, kMediaType}. bpp_psp_parse checks this pair for GetMargins.
      p->mand[p->mand[0] ? 1 : 0] = kMediaSize;
      add_attr(r, BPP_ATTR_TEXT, BPP_AID_MEDIA_SIZE, 0, v, len);
      break;
    case kMediaType:
      if (!p->op_known) break;
      p->mand[p->mand[0] ? 1 : 0] = kMediaType;
      // Unlike the enumerations above, an unknown medium type is still added, with value 0, and
      // the element counts as present.
      add_attr(r, BPP_ATTR_MEDIA_TYPE, BPP_AID_MEDIA_TYPE, bpp_isp_enum_val(p, tok, v, len, &type), nullptr, 0);
      break;
    case kCancelLost: {
      // Only the first seven characters are folded to lower case. That is enough because the
      // length is compared as well, so a longer word that starts with "true" does not match.
      char low[8] = {};
      for (uint16_t i = 0; i < std::min<uint16_t>(len, 7); ++i)
        low[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(v[i])));
      // An empty element means true. Text other than the two words adds no attribute.
      if (len == 0 || (len == 4 && std::memcmp(low, "true", 4) == 0))
        add_attr(r, BPP_ATTR_BOOL, BPP_AID_CANCEL_LOST, 1, nullptr, 0);
      else if (len == 5 && std::memcmp(low, "false", 5) == 0)
        add_attr(r, BPP_ATTR_BOOL, BPP_AID_CANCEL_LOST, 0, nullptr, 0);
      break;
    }
    case kJobId:
      if (!p->op_known) break;
      // Marks that a JobId was present, which the operations on an existing job require. The
      // number itself is not checked: text without digits gives job 0.
      if (!p->mand[0]) p->mand[0] = kJobId;
      r->job_id = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
      break;
    default: break;
  }
}

// Indexed by token, with the element name without prefix. Entries without a callback only give
// structure: they are matched and pushed on the stack, but their text is not used.
constexpr bpp_isp_tok kToks[27] = {
    {"", nullptr},
    {"Envelope", cb_envelope},
    {"Body", nullptr},
    {"GetPrinterAttributes", nullptr},
    {"CreateJob", nullptr},
    {"GetJobAttributes", nullptr},
    {"CancelJob", nullptr},
    {"GetEvent", nullptr},
    {"CreatePreciseJob", nullptr},
    {"GetMargins", nullptr},
    {"RequestedPrinterAttributes", nullptr},
    {"RequestedJobAttributes", nullptr},
    {"PrinterAttribute", cb_value},
    {"JobName", cb_value},
    {"JobOriginatingUserName", cb_value},
    {"DocumentFormat", cb_value},
    {"Copies", cb_value},
    {"Sides", cb_value},
    {"NumberUp", cb_value},
    {"OrientationRequested", cb_value},
    {"MediaSize", cb_value},
    {"PrintQuality", cb_value},
    {"MediaType", cb_value},
    {"CancelOnLostLink", cb_value},
    {"JobId", cb_value},
    {"JobAttribute", cb_value},
    {"Header", nullptr},
};

// Child lists end with 0. An element that is not in the list of its open parent is skipped with
// everything inside it.
constexpr uint8_t kRoot[] = {kEnvelope, 0};
constexpr uint8_t kEnv[] = {kHeader, kBody, 0};
constexpr uint8_t kBodyKids[] = {3, 4, 5, 6, 7, 8, 9, 0};
constexpr uint8_t kPrKids[] = {kReqPrAttrs, 0};
// Tokens 13 to 23, from JobName to CancelOnLostLink, shared by CreateJob and CreatePreciseJob.
constexpr uint8_t kJobKids[] = {13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 0};
constexpr uint8_t kJobAttrKids[] = {kJobId, kReqJobAttrs, 0};
constexpr uint8_t kIdKids[] = {kJobId, 0};
constexpr uint8_t kMarginKids[] = {kMediaSize, kMediaType, 0};
constexpr uint8_t kReqPrKids[] = {kPrAttribute, 0};
constexpr uint8_t kReqJobKids[] = {kJobAttribute, 0};

// Parent 0 is the state before the root, where only Envelope may come. Tokens without an entry are
// leaves, so an element nested in them is skipped.
constexpr bpp_isp_parent kParents[12] = {
    {0, kRoot},       {kEnvelope, kEnv},  {kBody, kBodyKids},         {3, kPrKids},
    {4, kJobKids},    {8, kJobKids},      {5, kJobAttrKids},          {6, kIdKids},
    {7, kIdKids},     {9, kMarginKids},   {kReqPrAttrs, kReqPrKids},  {kReqJobAttrs, kReqJobKids},
};

// Elements that must bring their own namespace: the envelope and the seven operations. The second
// column is the operation code, with 0xFFFF for the envelope, which names none.
constexpr bpp_isp_ns kNs[8] = {
    {kEnvelope, 0xFFFF, bpp_int_soap_ns}, {3, 7, bpp_int_bpp_ns},  {4, 8, bpp_int_bpp_ns},
    {5, 9, bpp_int_bpp_ns},               {6, 10, bpp_int_bpp_ns}, {7, 11, bpp_int_bpp_ns},
    {8, 12, bpp_int_bpp_ns},              {9, 13, bpp_int_bpp_ns},
};

// The last number counts the empty slot 0 too, so 4 for the sides allows the values 1 to 3.
constexpr bpp_isp_enum kEnums[6] = {
    {kPrAttribute, 0, bpp_int_pr_attr, 20},           {kJobAttribute, 0, bpp_int_job_attr, 7},
    {kSides, BPP_ATTR_SIDES, bpp_int_sides, 4},       {kOrien, BPP_ATTR_ORIEN, bpp_int_orien, 5},
    {kQuality, BPP_ATTR_QUALITY, bpp_int_quality, 4}, {kMediaType, BPP_ATTR_MEDIA_TYPE, bpp_int_md_type, 35},
};

constexpr bpp_isp_tbls bpp_psp_tbls = {kToks, 27, kParents, 12, kNs, 8, kEnums, 6};

// Called by the core once per parse run, as soon as the operation is known, which may be in the
// head lines before any element. The record is zeroed because its counters and mandatory fields
// start from 0. Without a buffer p_req stays null and bpp_psp_parse refuses the request.
void psp_op_known(bpp_isp* p) {
  auto* s = static_cast<bpp_psp*>(p->p_owner);
  if (!s->p_req) {
    s->p_req = static_cast<bpp_pr_req*>(GKI_getbuf(sizeof(bpp_pr_req)));
    if (s->p_req) std::memset(s->p_req, 0, sizeof(bpp_pr_req));
  }
  if (s->p_req) s->p_req->op = p->op;
}

void free_req(bpp_psp* s) {
  if (s->p_req) GKI_freebuf(s->p_req);
  s->p_req = nullptr;
}

}  // namespace

// The structure must be zeroed before its first init, since an old record and an old carry buffer
// are freed here. Owner and callback are set before bpp_isp_init, which keeps them while it clears
// the rest.
void bpp_psp_init(bpp_psp* s) {
  free_req(s);
  s->isp.p_owner = s;
  s->isp.op_cback = psp_op_known;
  bpp_isp_init(&s->isp, &bpp_psp_tbls, false);
}

void bpp_psp_free(bpp_psp* s) {
  bpp_isp_free(&s->isp);
  free_req(s);
}

uint8_t bpp_psp_parse(bpp_psp* s, char* chunk, uint16_t len, bool more_coming, bpp_psp_deliver deliver,
                      void* user) {
  bpp_isp* p = &s->isp;
  // Taken before parsing, because the same chunk may close the envelope. A request that ends in
  // this chunk must still be reported below.
  const bool was_ended = bpp_isp_ended(p);
  const uint8_t out = bpp_isp_parse(p, chunk, len);
  // White space behind a request already reported.
  if (was_ended) return out == BPP_ISP_OK ? (more_coming ? 0x10 : 0x20) : 0x40;
  uint8_t res = out;
  if (p->op_known && (p->op < BPP_OP_FIRST || p->op > BPP_OP_LAST)) res = BPP_ISP_MALFORMED;
  bpp_pr_req* r = s->p_req;
  // Nothing to report yet. If the envelope is already closed while more is announced, the request
  // is reported now and the rest may only be white space.
  if (res <= BPP_ISP_SKIPPED && more_coming && !bpp_isp_ended(p)) return 0x10;
  if (res <= BPP_ISP_SKIPPED && r) {
    if ((p->op == BPP_OP_GET_PR_ATTRS || p->op == BPP_OP_GET_JOB_ATTRS) && r->num_ids == 0) {
      r->ids[0] = 36;
      r->num_ids = 1;
    }
    // GetMargins needs one MediaSize and one MediaType, in either order; two of the same kind are
    // refused.
    if (p->op == BPP_OP_GET_MARGINS &&
        !((p->mand[0] == kMediaSize && p->mand[1] == kMediaType) ||
          (p->mand[0] == kMediaType && p->mand[1] == kMediaSize)))
      res = BPP_ISP_MALFORMED;
    if ((p->op == BPP_OP_GET_JOB_ATTRS || p->op == BPP_OP_CANCEL_JOB || p->op == BPP_OP_GET_EVENT) &&
        p->mand[0] != kJobId)
      res = BPP_ISP_MALFORMED;
  }
  BPP_TRACE_DEBUG("bpp_sp_parse res: %d", res);
  // The record is kept here, so the next chunk adds to what was already parsed.
  if (res == BPP_ISP_PARTIAL) return 0x10;
  if (res > BPP_ISP_SKIPPED || !r) {
    free_req(s);
    return 0x40;
  }
  // Skipped elements do not stop the report; they only leave complete at 0.
  r->complete = (out == BPP_ISP_OK && bpp_isp_ended(p) && !more_coming) ? 1 : 0;
  // The record and the texts its attributes point at are freed right after the call, so the
  // receiver must copy what it wants to keep.
  if (deliver) deliver(user, p->op, r);
  free_req(s);
  return more_coming ? 0x10 : 0x20;
}

// ---------------------------------------------------------------------------
// Response builders
// ---------------------------------------------------------------------------

namespace {

// Writes what stands between the operation's start tag and its end tag. It runs once per response,
// after the last head piece is out. The attribute responses can be resumed through c, while the
// short ones must fit in the packet or fail with BPP_BLD_BAD_REQ.
uint8_t run_builder(bpp_body* b, bpp_bld_cont* c, const bpp_pr_rsp* r) {
  char num[16];
  char st[12];
  std::snprintf(num, sizeof(num), "%lu", static_cast<unsigned long>(r->job_id));
  std::snprintf(st, sizeof(st), "0x%04x", r->status);
  switch (r->op) {
    case BPP_OP_GET_JOB_ATTRS: {
      // The job id must be in the answer, so it is written first when the application's list does
      // not hold it.
      bool has_id = false;
      for (uint8_t i = 0; i < r->list.num; ++i)
        if (r->list.p_attrs[i].id == BPP_AID_JOB_ID) has_id = true;
      if (!has_id && !bpp_isb_elem(b, "JobId", num)) return BPP_BLD_BAD_REQ;
      [[fallthrough]];
    }
    case BPP_OP_GET_PR_ATTRS:
    case BPP_OP_GET_EVENT:
      // From here on the continuation works from this copy of the list header and status. The
      // attribute array and its texts are not copied and must stay valid until the last packet.
      c->list = r->list;
      c->status = r->status;
      BPP_TRACE_DEBUG("bpp_psb_get_pr_attrs attrs:%d", r->list.num);
      return bpp_isb_end_check(b, c, bpp_isb_attrs(b, c, 0));
    case BPP_OP_CREATE_JOB:
    case BPP_OP_CREATE_PREC_JOB:
    case BPP_OP_CANCEL_JOB:
      if (!bpp_isb_elem(b, "JobId", num) || !bpp_isb_elem(b, "OperationStatus", st)) return BPP_BLD_BAD_REQ;
      return BPP_BLD_DONE;
    case BPP_OP_GET_MARGINS:
      if (!bpp_isb_elem(b, "Margins", r->margins ? r->margins : "") || !bpp_isb_elem(b, "OperationStatus", st))
        return BPP_BLD_BAD_REQ;
      return BPP_BLD_DONE;
    default:
      return BPP_BLD_BAD_REQ;
  }
}

// Common end of each packet: closes the envelope if all content is out, marks the packet as not
// final if something remains, and fills in the length field.
uint8_t finish(bpp_body* b, bpp_bld_cont* c, uint8_t res) {
  if (res == BPP_BLD_DONE && !bpp_isb_end_tags(b, c, true)) res = BPP_BLD_MORE;
  if (res == BPP_BLD_MORE) {
    c->more = 1;
    b->final = 0;
    b->rsp = 0x10;
  }
  bpp_isb_set_length(b);
  return res;
}

}  // namespace

uint8_t bpp_psb_build(bpp_body* b, bpp_bld_cont* c, const bpp_pr_rsp* r) {
  if (r->op < BPP_OP_FIRST || r->op > BPP_OP_LAST) return BPP_BLD_BAD_REQ;
  bpp_cont_init(c, r->op);
  // The pieces that did not fit keep their bits in head_mask, and bpp_psb_continue starts from
  // there.
  if (bpp_isb_head_tags(b, &c->head_mask, r->op, true, false) != BPP_BLD_DONE) {
    c->more = 1;
    bpp_isb_set_length(b);
    return BPP_BLD_MORE;
  }
  return finish(b, c, run_builder(b, c, r));
}

// Resumes in one of three places: in the head while head_mask has bits, at the closing part when
// next is BPP_NEXT_END_TAGS, or else at attribute next, after any text still pending.
uint8_t bpp_psb_continue(bpp_body* b, bpp_bld_cont* c, const bpp_pr_rsp* r) {
  c->more = 0;
  BPP_TRACE_DEBUG("bpp_psb_send_more_soap attrsnt: %d", c->next);
  if (c->head_mask) {
    if (bpp_isb_head_tags(b, &c->head_mask, c->op, true, false) != BPP_BLD_DONE) {
      c->more = 1;
      return BPP_BLD_MORE;
    }
    return finish(b, c, run_builder(b, c, r));
  }
  if (c->next == BPP_NEXT_END_TAGS) {
    // A status still set was held back for lack of room and must go out before the end tags.
    // Responses that wrote it as a plain element have BPP_NO_STATUS here.
    if (c->status != BPP_NO_STATUS) {
      const uint8_t res = bpp_isb_end_check(b, c, BPP_BLD_DONE);
      if (res != BPP_BLD_DONE) return finish(b, c, res);
    }
    return finish(b, c, BPP_BLD_DONE);
  }
  return finish(b, c, bpp_isb_end_check(b, c, bpp_isb_attrs(b, c, c->next)));
}
