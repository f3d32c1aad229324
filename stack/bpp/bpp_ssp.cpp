// Sender side of the SOAP exchange: request builders with their
// continuation, and the parser of the printer's responses.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>

#include "kernel/gki.h"
#include "stack/bpp/bpp_ops.h"
#include "stack/bpp/bpp_trace.h"
#include "stack/xml/xml_bld.h"

namespace {

// The attribute list of these two ops is written by write_query, so bpp_ssb_continue resumes them
// there and not in the job attribute writer.
bool is_query(uint16_t op) { return op == BPP_OP_GET_PR_ATTRS || op == BPP_OP_GET_JOB_ATTRS; }

// The attribute list of a GetPrinterAttributes or GetJobAttributes request,
// from bit c->bit on.
uint8_t write_query(bpp_body* b, bpp_bld_cont* c) {
  // One loop serves both ops; the names, the table and the highest bit are chosen from c->op,
  // because a continuation call has no request at hand.
  const bool pr = c->op == BPP_OP_GET_PR_ATTRS;
  const char* list_name = pr ? "RequestedPrinterAttributes" : "RequestedJobAttributes";
  const char* child = pr ? "PrinterAttribute" : "JobAttribute";
  const char* const* names = pr ? bpp_int_pr_attr : bpp_int_job_attr;
  // Printer attributes use mask bits 4 to 22 and job attributes bits 4 to 9, the same ranges that
  // run_builder lets through in its keep mask.
  const uint8_t last_bit = pr ? 22 : 9;
  // The marker stays set until the open tag is written, so a packet too full for it leaves the tag
  // to the next one and no packet repeats it.
  if (c->marker == BPP_PEND_OPEN_TAG) {
    if (bpp_body_room(b) <= std::strlen(list_name) + 4) {
      c->more = 1;
      b->final = 0;
      return BPP_BLD_MORE;
    }
    XML_BufAddTag(&b->p_pos, b->p_end, nullptr, list_name, TRUE, 0);
    c->marker = 0;
  }
  // Starts at the bit stored when the last packet filled up, so attributes already sent are not
  // sent again.
  for (uint8_t bit = c->bit; bit <= last_bit; ++bit) {
    if (!(c->mask & (1u << bit))) continue;
    // Bit 4 is names[1] and bit 22 is names[19]; entry 0 of the tables is not used here.
    const char* name = names[bit - 3];
    // The room must hold the whole element and the closing list tag as well, so the close after
    // the loop needs no check of its own. For the printer list this is 26 + 2 * 16 + 12 = 70 bytes
    // plus the attribute name.
    if (bpp_body_room(b) < std::strlen(list_name) + 2 * std::strlen(child) + std::strlen(name) + 12) {
      // The attribute that did not fit is remembered, not the last one written; the next call
      // begins with it.
      c->bit = bit;
      c->more = 1;
      b->final = 0;
      return BPP_BLD_MORE;
    }
    bpp_isb_elem(b, child, name);
  }
  // One past the last bit (23 or 10) leaves the loop nothing to do if it is entered again.
  c->bit = static_cast<uint8_t>(last_bit + 1);
  XML_BufAddTag(&b->p_pos, b->p_end, nullptr, list_name, FALSE, 0);
  return BPP_BLD_DONE;
}

// Writes the part of the body between the head tags and the end tags. It runs once per request:
// from bpp_ssb_build, or from bpp_ssb_continue if the head tags needed a further packet. What it
// must resume later is put into c.
uint8_t run_builder(bpp_body* b, bpp_bld_cont* c, const bpp_soap_req* r) {
  char num[16];
  switch (r->op) {
    case BPP_OP_GET_PR_ATTRS:
    case BPP_OP_GET_JOB_ATTRS: {
      const bool pr = r->op == BPP_OP_GET_PR_ATTRS;
      if (!pr) {
        // A job query needs a job, and id 0 stands for none; a printer query carries no JobId.
        if (r->job_id == 0) return BPP_BLD_BAD_REQ;
        std::snprintf(num, sizeof(num), "%lu", static_cast<unsigned long>(r->job_id));
        // A JobId that does not fit fails the request; unlike the attribute list it is not carried
        // over to another packet.
        if (!bpp_isb_elem(b, "JobId", num)) return BPP_BLD_BAD_REQ;
      }
      // Bits 4 to 22 for the printer and 4 to 9 for a job; other bits have no name in the tables
      // that write_query reads.
      const uint32_t keep = pr ? 0x007FFFF0u : 0x000003F0u;
      const uint32_t mask = r->mask & keep;
      // A mask with no usable bit is an error, while an empty mask is a request without a list.
      // For a job, 0x00000400 is refused, 0x00000410 becomes 0x00000010, and 0 ends with the JobId
      // alone.
      if (r->mask && !mask) return BPP_BLD_BAD_REQ;
      if (!mask) return BPP_BLD_DONE;
      // write_query reads its state from c alone, so the filtered mask, the first bit and the
      // pending open tag must be in place before the call.
      c->mask = mask;
      c->bit = 4;
      c->marker = BPP_PEND_OPEN_TAG;
      return write_query(b, c);
    }
    case BPP_OP_CANCEL_JOB:
    case BPP_OP_GET_EVENT:
      // Here the JobId is optional: id 0 leaves the element out and the request is still built.
      if (r->job_id) {
        std::snprintf(num, sizeof(num), "%lu", static_cast<unsigned long>(r->job_id));
        if (!bpp_isb_elem(b, "JobId", num)) return BPP_BLD_BAD_REQ;
      }
      return BPP_BLD_DONE;
    case BPP_OP_CREATE_JOB:
    case BPP_OP_CREATE_PREC_JOB:
      // The list goes into the continuation because bpp_isb_attrs is given c and a position, not
      // the request, when it resumes.
      c->list = r->list;
      c->status = BPP_NO_STATUS;
      return bpp_isb_end_check(b, c, bpp_isb_attrs(b, c, 0));
    case BPP_OP_GET_MARGINS:
      // The type is used as an index below, so it must lie in 1 to 34; entry 0 of the table is
      // refused like a missing size.
      if (!r->media_size || r->media_type < 1 || r->media_type > 34) return BPP_BLD_BAD_ARG;
      if (!bpp_isb_elem(b, "MediaSize", r->media_size) ||
          !bpp_isb_elem(b, "MediaType", bpp_int_md_type[r->media_type]))
        return BPP_BLD_BAD_REQ;
      return BPP_BLD_DONE;
    default:
      return BPP_BLD_BAD_REQ;
  }
}

// Common end of each packet that got past its head tags. A finished body still needs its end tags,
// and if they do not fit DONE turns into MORE. Error results pass through unchanged.
uint8_t finish(bpp_body* b, bpp_bld_cont* c, uint8_t res) {
  if (res == BPP_BLD_DONE && !bpp_isb_end_tags(b, c, false)) res = BPP_BLD_MORE;
  if (res == BPP_BLD_MORE) {
    c->more = 1;
    b->final = 0;
  }
  // Comes last because the length depends on everything written before it, end tags included.
  bpp_isb_set_length(b);
  return res;
}

}  // namespace

// Builds the first packet of a request. BPP_BLD_MORE means that the caller must go on with
// bpp_ssb_continue and the same c until another result comes back.
uint8_t bpp_ssb_build(bpp_body* b, bpp_bld_cont* c, const bpp_soap_req* r) {
  if (r->op < BPP_OP_FIRST || r->op > BPP_OP_LAST) return BPP_BLD_BAD_REQ;
  // Done after the range check, so a refused op leaves the continuation of the caller as it was.
  bpp_cont_init(c, r->op);
  // If the head does not fit, head_mask keeps what is missing and run_builder has not run yet;
  // bpp_ssb_continue makes up for both.
  if (bpp_isb_head_tags(b, &c->head_mask, r->op, false, true) != BPP_BLD_DONE) {
    c->more = 1;
    bpp_isb_set_length(b);
    return BPP_BLD_MORE;
  }
  return finish(b, c, run_builder(b, c, r));
}

// Resumes at the stage where the last packet stopped: head tags, end tags, query list or job
// attributes. The request r is read in the first case alone, where the builder has not run, so it
// must still be valid then.
uint8_t bpp_ssb_continue(bpp_body* b, bpp_bld_cont* c, const bpp_soap_req* r) {
  // Cleared first; the stage that runs out of room again sets it anew.
  c->more = 0;
  if (c->head_mask) {
    if (bpp_isb_head_tags(b, &c->head_mask, c->op, false, true) != BPP_BLD_DONE) {
      c->more = 1;
      return BPP_BLD_MORE;
    }
    return finish(b, c, run_builder(b, c, r));
  }
  // The content is complete, so passing DONE makes finish write just the missing end tags.
  if (c->next == BPP_NEXT_END_TAGS) return finish(b, c, BPP_BLD_DONE);
  if (is_query(c->op)) return finish(b, c, write_query(b, c));
  return finish(b, c, bpp_isb_end_check(b, c, bpp_isb_attrs(b, c, c->next)));
}

// ---------------------------------------------------------------------------
// Response parser
// ---------------------------------------------------------------------------

namespace {

// Token numbers are the indexes into kToks, so both must keep the same order. 3 to 9 are the seven
// response elements, of which the first alone has a name here, and 10 opens the printer
// attributes.
enum : uint8_t {
  kEnvelope = 1, kBody, kRsp0, kDocFmts = 10, kSidesSup, kOrienSup, kMediaSizes, kMediaTypes, kMediaLoaded,
  kMediumDetails, kQualitySup, kImageFmts, kPrName, kPrLocation, kPrState, kPrStateReasons, kDocFormat,
  kColor, kMaxCopies, kSides, kNumberUp, kOrientation, kMediaSize, kMediaType, kMediumSize, kMediumType,
  kQuality, kQueued, kImageFormat, kTextWidth, kTextHeight, kOperator, kOpStatus, kJobId, kJobState, kJobName,
  kUserName, kSheets, kIntervening, kMargins, kHeader
};

// Relies on bpp_ssp_init having stored the bpp_ssp as owner of its parser.
bpp_ssp* owner(bpp_isp* p) { return static_cast<bpp_ssp*>(p->p_owner); }

// Copies at most BPP_TEXT_LEN bytes and ends them with a zero, so dst needs BPP_TEXT_LEN + 1
// bytes. Longer texts are cut without notice.
void copy_cut(char* dst, const char* src, uint16_t len) {
  const uint16_t n = std::min<uint16_t>(len, BPP_TEXT_LEN);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Reads up to the first character that is no digit of the base and gives 0 when there is none.
// Base 16 accepts a leading 0x.
uint32_t to_num(const char* v, int base) { return static_cast<uint32_t>(std::strtoul(v, nullptr, base)); }

void cb_envelope(bpp_isp* p, uint8_t evt, uint8_t, const char* name, uint16_t nlen, const char* v, uint16_t vlen) {
  if (evt != 3) return;
  // Another encoding style raises BPP_ISP_SKIPPED, which bpp_ssp_parse still counts as success.
  // The length is compared first so that memcmp stays within the name.
  if (nlen == 13 && std::memcmp(name, "encodingStyle", 13) == 0 &&
      !(vlen == std::strlen(bpp_int_enc_ns) && std::memcmp(v, bpp_int_enc_ns, vlen) == 0))
    bpp_isp_raise(p, BPP_ISP_SKIPPED);
}

// The attribute memory: pool buffers chained newest first, each with this
// head and its entries behind it.
struct attr_mem_buf {
  attr_mem_buf* next;
  uint16_t used;  // bytes taken behind the head
};
// The head is part of the pool buffer, so this is what remains for entries.
constexpr uint16_t kMemRoom = BPP_ATTR_MEM_BUF_SIZE - sizeof(attr_mem_buf);

// need bytes (a multiple of 8) of the attribute memory; null when it is full
// or no buffer is left.
void* mem_take(bpp_pr_attrs_rec* a, size_t need) {
  auto* b = static_cast<attr_mem_buf*>(a->p_mem);
  // Space is looked for in the newest buffer alone; what is left at the end of an older one stays
  // unused.
  if (!b || b->used + need > kMemRoom) {
    uint8_t bufs = 0;
    for (const attr_mem_buf* x = b; x; x = x->next) ++bufs;
    if (bufs >= BPP_ATTR_MEM_MAX_BUFS) return nullptr;
    auto* nb = static_cast<attr_mem_buf*>(GKI_getbuf(BPP_ATTR_MEM_BUF_SIZE));
    if (!nb) return nullptr;
    // The new buffer becomes the head of the chain, and bpp_ssp_release_attrs follows next from
    // there to free them all.
    nb->next = b;
    nb->used = 0;
    a->p_mem = nb;
    b = nb;
  }
  // Entries start right behind the head. As each need is a multiple of 8, every entry is aligned
  // like the first one.
  void* p = reinterpret_cast<uint8_t*>(b + 1) + b->used;
  b->used = static_cast<uint16_t>(b->used + need);
  return p;
}

// Appends a text (cut to BPP_TEXT_LEN) to a list: every text is kept while
// the attribute memory has room; the first one it cannot take is logged.
void add_item(bpp_pr_attrs_rec* a, bpp_text_list* l, const char* v, uint16_t len) {
  const uint16_t n = std::min<uint16_t>(len, BPP_TEXT_LEN);
  // Node, text and final zero in one piece, rounded up to 8. With a 16-byte node and a text of 5
  // bytes, 16 + 5 + 1 = 22 becomes 24.
  const size_t need = (sizeof(bpp_text_node) + n + 1 + 7) & ~size_t{7};
  auto* node = static_cast<bpp_text_node*>(mem_take(a, need));
  if (!node) {
    if (!a->mem_full)
      BPP_TRACE_WARNING("printer attributes: no room for more list texts (%u kept in this list), the rest is dropped",
                        l->num);
    a->mem_full = 1;
    return;
  }
  // The text lies directly behind its node, so neither is freed alone; both go with the pool
  // buffer.
  char* t = reinterpret_cast<char*>(node + 1);
  std::memcpy(t, v, n);
  t[n] = '\0';
  node->next = nullptr;
  node->text = t;
  // Appending at the tail keeps the order in which the printer listed its texts.
  if (l->last) l->last->next = node;
  else l->first = node;
  l->last = node;
  ++l->num;
}

// Stores element values in the record of the running op. Event 1 matters for LoadedMediumDetails,
// where it opens a new medium; the other tokens are handled at event 4, which brings the text.
void cb_value(bpp_isp* p, uint8_t evt, uint8_t tok, const char*, uint16_t, const char* v, uint16_t len) {
  bpp_ssp* s = owner(p);
  bpp_pr_attrs_rec* a = s->p_pr_attrs;
  bpp_op_result* r = s->p_result;
  // False without a record, so after a failed allocation the printer values are dropped while
  // parsing goes on.
  const bool pr = p->op == BPP_OP_GET_PR_ATTRS && a;
  if (evt == 1 && tok == kMediumDetails) {
    // A ninth medium is ignored with its size and type.
    s->medium_open = pr && a->num_media < BPP_MAX_LOADED_MEDIA;
    // The new entry is now the last one, and the size and type that follow are written to
    // media[num_media - 1].
    if (s->medium_open) a->media[a->num_media++] = bpp_loaded_medium{};
    return;
  }
  if (evt != 4) return;
  uint8_t type = 0;
  (void)type;
  switch (tok) {
    case kMaxCopies: if (pr) a->max_copies = to_num(v, 10); break;
    case kNumberUp: if (pr) a->number_up = to_num(v, 10); break;
    case kQueued: if (pr) a->queued_jobs = to_num(v, 10); break;
    case kTextWidth: if (pr) a->text_width = to_num(v, 10); break;
    case kTextHeight: if (pr) a->text_height = to_num(v, 10); break;
    case kSheets: if (r) r->sheets_completed = to_num(v, 10); break;
    case kIntervening: if (r) r->intervening_jobs = to_num(v, 10); break;
    case kJobId:
      if (p->op_known && r && p->op >= BPP_OP_CREATE_JOB && p->op <= BPP_OP_CREATE_PREC_JOB) r->job_id = to_num(v, 10);
      // Notes the first required element seen; bpp_ssp_parse checks it at the end of the response.
      if (!p->mand[0]) p->mand[0] = kJobId;
      break;
    case kOpStatus:
      // Until the op is known it is open which record the status belongs to.
      if (!p->op_known) break;
      if (pr) a->op_status = static_cast<uint16_t>(to_num(v, 16));
      else if (r) r->op_status = static_cast<uint16_t>(to_num(v, 16));
      break;
    case kPrName: if (pr) copy_cut(a->name, v, len); break;
    case kPrLocation:
    case kOperator: if (pr) copy_cut(a->location, v, len); break;
    case kJobName: if (r && p->op == BPP_OP_GET_JOB_ATTRS) copy_cut(r->job_name, v, len); break;
    case kUserName: if (r && p->op == BPP_OP_GET_JOB_ATTRS) copy_cut(r->user_name, v, len); break;
    case kMargins:
      if (r && p->op == BPP_OP_GET_MARGINS) copy_cut(r->margins, v, len);
      if (!p->mand[0]) p->mand[0] = kMargins;
      break;
    case kDocFormat: if (pr) add_item(a, a->p_doc_formats, v, len); break;
    case kMediaSize: if (pr) add_item(a, a->p_media_sizes, v, len); break;
    case kImageFormat: if (pr) add_item(a, a->p_image_formats, v, len); break;
    case kColor:
      if (pr) {
        char low[8] = {};
        const uint16_t n = std::min<uint16_t>(len, 7);
        for (uint16_t i = 0; i < n; ++i) low[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(v[i])));
        // The case does not matter but the length does: TRUE gives 1, while "trueish" and "1" give
        // 0.
        a->color = (len == 4 && std::memcmp(low, "true", 4) == 0) ? 1 : 0;
      }
      break;
    case kPrState:
    case kPrStateReasons: {
      const uint16_t val = bpp_isp_enum_val(p, tok, v, len, &type);
      // An event reports the printer state in the op result, an attribute query in the printer
      // record.
      if (p->op == BPP_OP_GET_EVENT && r) (tok == kPrState ? r->pr_state : r->pr_state_reason) = val;
      else if (pr) (tok == kPrState ? a->state : a->state_reason) = val;
      break;
    }
    case kSides:
    case kOrientation:
    case kQuality: {
      const uint16_t val = bpp_isp_enum_val(p, tok, v, len, &type);
      if (pr && val) {
        uint16_t& m = tok == kSides ? a->sides : tok == kOrientation ? a->orientations : a->quality;
        // Turns the value into a bit from 4 upwards: 1 gives 0x10, 2 gives 0x20, 3 gives 0x40.
        // Value 0 was sorted out above and sets nothing.
        m = static_cast<uint16_t>(m | (1u << (val + 3)));
      }
      break;
    }
    case kMediaType: {
      const uint16_t val = bpp_isp_enum_val(p, tok, v, len, &type);
      // Value 1 is bit 0 of the first word, 32 is its bit 31, and 33 is bit 0 of the second word.
      if (pr && val) a->media_types[(val - 1) / 32] |= 1u << ((val - 1) % 32);
      break;
    }
    case kJobState: {
      const uint16_t val = bpp_isp_enum_val(p, tok, v, len, &type);
      if (r) r->job_state = val;
      break;
    }
    case kMediumSize:
      // medium_open is false while a medium beyond the limit is read, which keeps its size from
      // overwriting that of the last stored one.
      if (pr && a->num_media && s->medium_open) {
        bpp_loaded_medium& m = a->media[a->num_media - 1];
        for (const bpp_text_node* t = a->p_media_sizes->first; t; t = t->next)
          if (std::strlen(t->text) == len && std::memcmp(t->text, v, len) == 0) {
            // Shares the text of the supported-sizes list. The pointer holds as long as the
            // attribute memory, which is released together with this record.
            m.size = t->text;
            return;
          }
        {
          const uint16_t n = std::min<uint16_t>(len, BPP_MEDIUM_SIZE_LEN);
          std::memcpy(m.own_size, v, n);
          m.own_size[n] = '\0';
          // Size not in the list, or the list has not come yet. The pointer leads into the record
          // itself, so a plain copy of the record would still point into the old one.
          m.size = m.own_size;
        }
      }
      break;
    case kMediumType:
      if (pr && a->num_media && s->medium_open) a->media[a->num_media - 1].type = bpp_isp_enum_val(p, tok, v, len, &type);
      break;
    default: break;
  }
}

// Indexed by the token enum. Entry 0 is a placeholder because 0 ends the child lists below.
// Elements without a callback just give structure.
constexpr bpp_isp_tok kToks[48] = {
    {"", nullptr},
    {"Envelope", cb_envelope},
    {"Body", nullptr},
    {"GetPrinterAttributesResponse", nullptr},
    {"CreateJobResponse", nullptr},
    {"GetJobAttributesResponse", nullptr},
    {"CancelJobResponse", nullptr},
    {"GetEventResponse", nullptr},
    {"CreatePreciseJobResponse", nullptr},
    {"GetMarginsResponse", nullptr},
    {"DocumentFormatsSupported", nullptr},
    {"SidesSupported", nullptr},
    {"OrientationsSupported", nullptr},
    {"MediaSizesSupported", nullptr},
    {"MediaTypesSupported", nullptr},
    {"MediaLoaded", nullptr},
    {"LoadedMediumDetails", cb_value},
    {"PrintQualitySupported", nullptr},
    {"ImageFormatsSupported", nullptr},
    {"PrinterName", cb_value},
    {"PrinterLocation", cb_value},
    {"PrinterState", cb_value},
    {"PrinterStateReasons", cb_value},
    {"DocumentFormat", cb_value},
    {"ColorSupported", cb_value},
    {"MaxCopiesSupported", cb_value},
    {"Sides", cb_value},
    {"NumberUpSupported", cb_value},
    {"Orientation", cb_value},
    {"MediaSize", cb_value},
    {"MediaType", cb_value},
    {"LoadedMediumSize", cb_value},
    {"LoadedMediumType", cb_value},
    {"PrintQuality", cb_value},
    {"QueuedJobCount", cb_value},
    {"ImageFormat", cb_value},
    {"BasicTextPageWidth", cb_value},
    {"BasicTextPageHeight", cb_value},
    {"PrinterGeneralCurrentOperator", cb_value},
    {"OperationStatus", cb_value},
    {"JobId", cb_value},
    {"JobState", cb_value},
    {"JobName", cb_value},
    {"JobOriginatingUserName", cb_value},
    {"JobMediaSheetsCompleted", cb_value},
    {"NumberOfInterveningJobs", cb_value},
    {"Margins", cb_value},
    {"Header", nullptr},
};

// The child lists hold token numbers and end with 0.
constexpr uint8_t kRoot[] = {kEnvelope, 0};
constexpr uint8_t kEnv[] = {kHeader, kBody, 0};
constexpr uint8_t kBodyKids[] = {3, 4, 5, 6, 7, 8, 9, 0};
// Containers and plain values directly below the response. Tokens such as 23 or 26 are missing
// because they occur inside their containers.
constexpr uint8_t kPrAttrsKids[] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 24, 25, 27, 34, 36, 37, 38, 39, 0};
// Shared by the responses to CreateJob, CancelJob and CreatePreciseJob.
constexpr uint8_t kJobKids[] = {kJobId, kOpStatus, 0};
constexpr uint8_t kJobAttrKids[] = {kJobId, kJobState, kJobName, kUserName, kSheets, kIntervening, kOpStatus, 0};
constexpr uint8_t kEventKids[] = {kJobId, kJobState, kPrState, kPrStateReasons, kOpStatus, 0};
constexpr uint8_t kMarginKids[] = {kMargins, kOpStatus, 0};
constexpr uint8_t kDocFmtKids[] = {kDocFormat, 0};
constexpr uint8_t kSidesKids[] = {kSides, 0};
constexpr uint8_t kOrienKids[] = {kOrientation, 0};
constexpr uint8_t kSizeKids[] = {kMediaSize, 0};
constexpr uint8_t kTypeKids[] = {kMediaType, 0};
constexpr uint8_t kLoadedKids[] = {kMediumDetails, 0};
constexpr uint8_t kDetailKids[] = {kMediumSize, kMediumType, 0};
constexpr uint8_t kQualityKids[] = {kQuality, 0};
constexpr uint8_t kImageKids[] = {kImageFormat, 0};

// Connects each parent token with its children; parent 0 is the document itself. A new container
// needs an entry here as well as its own child list.
constexpr bpp_isp_parent kParents[19] = {
    {0, kRoot},           {kEnvelope, kEnv},         {kBody, kBodyKids},      {3, kPrAttrsKids},
    {4, kJobKids},        {6, kJobKids},             {8, kJobKids},           {5, kJobAttrKids},
    {7, kEventKids},      {9, kMarginKids},          {kDocFmts, kDocFmtKids}, {kSidesSup, kSidesKids},
    {kOrienSup, kOrienKids}, {kMediaSizes, kSizeKids}, {kMediaTypes, kTypeKids}, {kMediaLoaded, kLoadedKids},
    {kMediumDetails, kDetailKids}, {kQualitySup, kQualityKids}, {kImageFmts, kImageKids},
};

constexpr bpp_isp_ns kNs[8] = {
    {kEnvelope, 0xFFFF, bpp_int_soap_ns}, {3, 7, bpp_int_bpp_ns},  {4, 8, bpp_int_bpp_ns},
    {5, 9, bpp_int_bpp_ns},               {6, 10, bpp_int_bpp_ns}, {7, 11, bpp_int_bpp_ns},
    {8, 12, bpp_int_bpp_ns},              {9, 13, bpp_int_bpp_ns},
};

// Names for the enumerated values. Both media type tokens use the same table, whose 35 entries fit
// the range 1 to 34 that run_builder accepts.
constexpr bpp_isp_enum kEnums[8] = {
    {kPrState, BPP_ATTR_PR_STATE, bpp_int_pr_st, 4},     {kSides, BPP_ATTR_SIDES, bpp_int_sides, 4},
    {kOrientation, BPP_ATTR_ORIEN, bpp_int_orien, 5},    {kMediaType, BPP_ATTR_MEDIA_TYPE, bpp_int_md_type, 35},
    {kMediumType, BPP_ATTR_MEDIA_TYPE, bpp_int_md_type, 35}, {kQuality, BPP_ATTR_QUALITY, bpp_int_quality, 4},
    {kJobState, BPP_ATTR_JOB_STATE, bpp_int_job_st, 8},  {kPrStateReasons, 0, bpp_int_pr_st_rsn, 13},
};

// The counts must follow the array sizes above when an entry is added.
constexpr bpp_isp_tbls bpp_ssp_tbls = {kToks, 48, kParents, 19, kNs, 8, kEnums, 8};

void free_result(bpp_ssp* s) {
  if (s->p_result) GKI_freebuf(s->p_result);
  s->p_result = nullptr;
}

// The op became known: the result memory is prepared.
void ssp_op_known(bpp_isp* p) {
  bpp_ssp* s = owner(p);
  if (p->op == BPP_OP_GET_PR_ATTRS) {
    // Attributes of an earlier response are dropped before the new record is made.
    bpp_ssp_free_pr_attrs(s);
    s->p_pr_attrs = static_cast<bpp_pr_attrs_rec*>(GKI_getbuf(sizeof(bpp_pr_attrs_rec)));
    if (!s->p_pr_attrs) return;
    // Zero makes the lists empty, the memory chain null and the media count 0, which is what
    // mem_take, add_item and cb_value start from.
    std::memset(s->p_pr_attrs, 0, sizeof(bpp_pr_attrs_rec));
    s->p_pr_attrs->p_doc_formats = &s->p_pr_attrs->lists[0];
    s->p_pr_attrs->p_media_sizes = &s->p_pr_attrs->lists[1];
    s->p_pr_attrs->p_image_formats = &s->p_pr_attrs->lists[2];
  } else {
    free_result(s);
    s->p_result = static_cast<bpp_op_result*>(GKI_getbuf(sizeof(bpp_op_result)));
    if (s->p_result) std::memset(s->p_result, 0, sizeof(bpp_op_result));
  }
}

}  // namespace

// Prepares the parser but leaves held and both result pointers alone. They must be null or valid
// beforehand, since the op callback frees what they point to.
void bpp_ssp_init(bpp_ssp* s) {
  s->isp.p_owner = s;
  s->isp.op_cback = ssp_op_known;
  bpp_isp_init(&s->isp, &bpp_ssp_tbls, true);
}

void bpp_ssp_release_attrs(bpp_pr_attrs_rec* a) {
  if (!a) return;
  // The next pointer is read before its buffer is freed, and the record goes last because it holds
  // the start of the chain.
  for (auto* b = static_cast<attr_mem_buf*>(a->p_mem); b;) {
    attr_mem_buf* next = b->next;
    GKI_freebuf(b);
    b = next;
  }
  GKI_freebuf(a);
}

void bpp_ssp_free_pr_attrs(bpp_ssp* s) {
  bpp_ssp_release_attrs(s->p_pr_attrs);
  s->p_pr_attrs = nullptr;
}

void bpp_ssp_free(bpp_ssp* s) {
  bpp_isp_free(&s->isp);
  free_result(s);
  bpp_ssp_free_pr_attrs(s);
}

// Feeds one piece of a response body to the parser and gives back 0x10 to go on, 0x20 when
// complete and 0x40 on failure. A complete record goes to deliver at once or, if more packets are
// expected, is held until the last one.
uint8_t bpp_ssp_parse(bpp_ssp* s, char* chunk, uint16_t len, bool more_expected, bpp_ssp_deliver deliver,
                      void* user) {
  bpp_isp* p = &s->isp;
  // Taken before parsing, because this chunk may itself bring the end of the envelope.
  bool was_ended = bpp_isp_ended(p);
  if (was_ended && p->op == BPP_OP_GET_EVENT) {
    // A GetEvent stream: each event document after the first starts afresh.
    bool blank = true;
    for (uint16_t i = 0; i < len; ++i)
      if (!std::strchr(" \t\r\n", chunk[i])) blank = false;
    if (!blank) {
      // Blank chunks do not restart the parser, so trailing white space still belongs to the
      // document before.
      bpp_ssp_init(s);
      was_ended = false;
    }
  }
  uint8_t res = bpp_isp_parse(p, chunk, len);
  if (was_ended) {
    // White space behind the envelope; a response completed in a Continue
    // packet is delivered with the final one.
    if (res != BPP_ISP_OK) return 0x40;
    if (s->held && !more_expected) {
      s->held = false;
      const void* rec = p->op == BPP_OP_GET_PR_ATTRS ? static_cast<const void*>(s->p_pr_attrs) : s->p_result;
      if (deliver && rec) deliver(user, p->op, rec);
      // The op result is gone after delivery; printer attributes stay until the next such response
      // or until they are freed explicitly.
      free_result(s);
    }
    return 0x20;
  }
  if (p->op_known && (p->op > BPP_OP_LAST)) res = BPP_ISP_MALFORMED;
  if (res <= BPP_ISP_SKIPPED && !bpp_isp_ended(p)) return 0x10;  // the body continues
  // These two responses are not valid without a JobId, even if the XML itself was in order.
  if (res <= BPP_ISP_SKIPPED && p->op_known &&
      (p->op == BPP_OP_CANCEL_JOB || p->op == BPP_OP_GET_EVENT) && p->mand[0] != kJobId)
    res = BPP_ISP_MALFORMED;
  if (res <= BPP_ISP_SKIPPED && p->op_known && p->op == BPP_OP_GET_MARGINS && p->mand[0] != kMargins)
    res = BPP_ISP_MALFORMED;
  uint8_t code;
  bool deliver_it;
  if (res <= BPP_ISP_SKIPPED) {
    code = 0x20;
    deliver_it = true;
  } else if (res == BPP_ISP_MALFORMED) {
    // A malformed response is delivered too, with whatever was read so far, but the return code
    // reports the failure.
    code = 0x40;
    deliver_it = true;
  } else if (res == BPP_ISP_PARTIAL) {
    return 0x10;
  } else {
    return 0x40;
  }
  if (!p->op_known) return code;
  // Each event of a GetEvent stream is delivered right away; other responses wait for the final
  // packet.
  if (more_expected && p->op != BPP_OP_GET_EVENT) {
    s->held = deliver_it;
    return code;
  }
  const void* rec = p->op == BPP_OP_GET_PR_ATTRS ? static_cast<const void*>(s->p_pr_attrs) : s->p_result;
  if (deliver_it && deliver && rec) {
    deliver(user, p->op, rec);
  }
  // Apart from printer attributes, the record is valid just during the deliver call, so the
  // receiver must copy what it needs.
  free_result(s);
  return code;
}
