// SOAP layer of the printing engine: vocabulary, head and envelope, the
// attribute writer and the table-driven parser core.
#include "stack/bpp/bpp_soap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kernel/gki.h"
#include "stack/bpp/bpp_trace.h"
#include "stack/xml/xml_bld.h"

// SOAP 1.1 envelope and encoding namespaces and the printer service
// namespace (Basic Printing Profile v1.2, 12.1).
const char bpp_int_soap_ns[] = "http://schemas.xmlsoap.org/soap/envelope/";
// Written as the encodingStyle of our envelopes and compared with that of received requests.
const char bpp_int_enc_ns[] = "http://schemas.xmlsoap.org/soap/encoding/";
// Used in the SOAPACTION line, as the namespace of the operation element, and to check that
// element on reception.
const char bpp_int_bpp_ns[] = "urn:schemas-bluetooth-org:service:Printer:1";

// The seven requests come first, then their responses in the same order. CreateJob is at 1 and
// CreateJobResponse at 8, so adding or taking modulo BPP_NUM_OPS converts between them.
const char* const bpp_soap_op_str[2 * BPP_NUM_OPS + 1] = {
    "GetPrinterAttributes", "CreateJob", "GetJobAttributes", "CancelJob", "GetEvent", "CreatePreciseJob",
    "GetMargins", "GetPrinterAttributesResponse", "CreateJobResponse", "GetJobAttributesResponse",
    "CancelJobResponse", "GetEventResponse", "CreatePreciseJobResponse", "GetMarginsResponse", nullptr};

// The position is the attribute id reported in a request. Slot 0 is empty so that 0 can mean
// "unknown", and the null pointer ends searches that have no count.
const char* const bpp_int_pr_attr[21] = {"", "PrinterName", "PrinterLocation", "PrinterState",
                                         "PrinterStateReasons", "DocumentFormatsSupported", "ColorSupported",
                                         "MaxCopiesSupported", "SidesSupported", "NumberUpSupported",
                                         "OrientationsSupported", "MediaSizesSupported", "MediaTypesSupported",
                                         "MediaLoaded", "PrintQualitySupported", "QueuedJobCount",
                                         "ImageFormatsSupported", "BasicTextPageWidth", "BasicTextPageHeight",
                                         "PrinterGeneralCurrentOperator", nullptr};

const char* const bpp_int_job_attr[8] = {"", "JobId", "JobState", "JobMediaSheetsCompleted",
                                         "NumberOfInterveningJobs", "JobName", "JobOriginatingUserName", nullptr};

// Element names by attribute id. Ids 1 to 19 repeat the printer table and 20 to 25 the job table,
// so the offset of 19 used by the printer's parser depends on this order.
const char* const bpp_isb_attr_str[39] = {"", "PrinterName", "PrinterLocation", "PrinterState",
                                          "PrinterStateReasons", "DocumentFormatsSupported", "ColorSupported",
                                          "MaxCopiesSupported", "SidesSupported", "NumberUpSupported",
                                          "OrientationsSupported", "MediaSizesSupported", "MediaTypesSupported",
                                          "MediaLoaded", "PrintQualitySupported", "QueuedJobCount",
                                          "ImageFormatsSupported", "BasicTextPageWidth", "BasicTextPageHeight",
                                          "PrinterGeneralCurrentOperator", "JobId", "JobState",
                                          "JobMediaSheetsCompleted", "NumberOfInterveningJobs", "JobName",
                                          "JobOriginatingUserName", "DocumentFormat", "Copies", "Sides", "NumberUp",
                                          "OrientationRequested", "MediaSize", "PrintQuality", "MediaType",
                                          "CancelOnLostLink", "AllAttributes", "Orientation", "ImageFormat", nullptr};

// In this and the following value tables the position is the numeric value of the word, starting
// at 1. Reordering a table changes the meaning of values on both the building and the parsing
// side.
const char* const bpp_int_pr_st[5] = {"", "idle", "processing", "stopped", nullptr};
const char* const bpp_int_sides[5] = {"", "one-sided", "two-sided-long-edge", "two-sided-short-edge", nullptr};
const char* const bpp_int_orien[6] = {"", "portrait", "landscape", "reverse-landscape", "reverse-portrait", nullptr};
const char* const bpp_int_quality[5] = {"", "draft", "normal", "high", nullptr};
const char* const bpp_int_job_st[9] = {"",        "printing",  "waiting", "stopped", "completed",
                                       "aborted", "cancelled", "unknown", nullptr};
const char* const bpp_int_pr_st_rsn[14] = {"",
                                           "none",
                                           "attention-required",
                                           "media-jam",
                                           "paused",
                                           "door-open",
                                           "media-low",
                                           "media-empty",
                                           "output-area-almost-full",
                                           "output-area-full",
                                           "marker-supply-low",
                                           "marker-supply-empty",
                                           "marker-failure",
                                           nullptr};
const char* const bpp_int_md_type[36] = {"",
                                         "stationery",
                                         "stationery-coated",
                                         "stationery-inkjet",
                                         "stationery-preprinted",
                                         "stationery-letterhead",
                                         "stationery-prepunched",
                                         "stationery-fine",
                                         "stationery-heavyweight",
                                         "stationery-lightweight",
                                         "transparency",
                                         "envelope",
                                         "envelope-plain",
                                         "envelope-window",
                                         "continuous",
                                         "continuous-long",
                                         "continuous-short",
                                         "tab-stock",
                                         "pre-cut-tabs",
                                         "full-cut-tabs",
                                         "multi-part-form",
                                         "labels",
                                         "multi-layer",
                                         "screen",
                                         "screen-paged",
                                         "photographic",
                                         "photographic-glossy",
                                         "photographic-high-gloss",
                                         "photographic-semi-gloss",
                                         "photographic-satin",
                                         "photographic-matte",
                                         "photographic-film",
                                         "back-print-film",
                                         "cardstock",
                                         "roll",
                                         nullptr};

namespace {

// The count includes the empty slot 0, so valid values run from 1 to count - 1.
struct EnumEntry {
  const char* const* values;
  uint8_t count;
};
// bpp_isb_estr_table, by attribute type 7..12.
constexpr EnumEntry kEnumByType[] = {{bpp_int_pr_st, 4},   {bpp_int_sides, 4},    {bpp_int_orien, 5},
                                     {bpp_int_quality, 4}, {bpp_int_md_type, 35}, {bpp_int_job_st, 8}};

// Child element of a list attribute (bpp_isb_sub_attr).
const char* sub_attr(uint8_t id) {
  // Covers the comma-separated lists and the three bit masks. Other ids have no child element and
  // give null.
  switch (id) {
    case BPP_AID_DOC_FMTS: return "DocumentFormat";
    case BPP_AID_SIDES_SUP: return "Sides";
    case BPP_AID_ORIEN_SUP: return "Orientation";
    case BPP_AID_MEDIA_SIZES: return "MediaSize";
    case BPP_AID_MEDIA_TYPES: return "MediaType";
    case BPP_AID_QUALITY_SUP: return "PrintQuality";
    case BPP_AID_IMAGE_FMTS: return "ImageFormat";
    default: return nullptr;
  }
}

// Texts of these ids are split at commas. In other texts a comma is ordinary content.
bool is_list_attr(uint8_t id) {
  return id == BPP_AID_DOC_FMTS || id == BPP_AID_MEDIA_SIZES || id == BPP_AID_MEDIA_TYPES ||
         id == BPP_AID_IMAGE_FMTS;
}

const char* op_name(uint16_t op, bool response) {
  // The range check keeps the index inside the table; callers take null as an unknown operation.
  if (op < BPP_OP_FIRST || op > BPP_OP_LAST) return nullptr;
  return bpp_soap_op_str[op - BPP_OP_FIRST + (response ? BPP_NUM_OPS : 0)];
}

// Writes raw text and its terminator, or nothing.
bool raw(bpp_body* b, const char* text) {
  const size_t n = std::strlen(text);
  // The extra byte is for the terminator, which the next write overwrites. When the text does not
  // fit nothing has changed, so the caller can write the same piece again in the next packet.
  if (b->p_pos + n + 1 > b->p_end) return false;
  std::memcpy(b->p_pos, text, n);
  b->p_pos += n;
  *b->p_pos = '\0';
  return true;
}

// Writer over a scratch or body buffer with all-or-nothing elements.
struct Out {
  // After the first failure ok stays false and further calls do nothing, so a whole sequence can
  // be written and checked once at the end. On failure the owner must discard pos, since part of
  // the text may already be written.
  char* pos;
  char* end;
  bool ok = true;
  void tag(const char* prefix, const char* name, bool start) {
    if (ok) ok = XML_BufAddTag(&pos, end, prefix, name, start, 0) == XML_BLD_SUCCESS;
  }
  void text(const char* t) {
    if (ok) ok = XML_BufAddCharData(&pos, end, t) == XML_BLD_SUCCESS;
  }
  void elem(const char* name, const char* t) {
    tag(nullptr, name, true);
    text(t);
    tag(nullptr, name, false);
  }
};

// Copies a text of length len into a zero-terminated bounded buffer.
void copy_text(char* dst, size_t cap, const char* src, size_t len) {
  // Longer texts are cut to cap - 1 characters. A cap of 0 is not allowed, as cap - 1 would wrap
  // around.
  const size_t n = std::min(len, cap - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Renders one attribute into out. False with *bad_enum set for an
// enumeration value out of range; false alone when it does not fit.
bool render_attr(Out& o, const bpp_attr& a, bool* bad_enum) {
  // An id without a name renders nothing and counts as success.
  if (a.id == 0 || a.id > BPP_AID_LAST) return true;
  const char* name = bpp_isb_attr_str[a.id];
  char num[24];
  switch (a.type) {
    case BPP_ATTR_NUM:
      std::snprintf(num, sizeof(num), "%lu", static_cast<unsigned long>(static_cast<uint32_t>(a.value)));
      o.elem(name, num);
      break;
    case BPP_ATTR_BOOL:
      o.elem(name, a.value == 1 ? "true" : "false");
      break;
    case BPP_ATTR_TEXT: {
      const char* t = reinterpret_cast<const char*>(a.value);
      if (!t) return true;
      // A length of 0 means that the text is zero-terminated.
      const size_t len = a.len ? a.len : std::strlen(t);
      if (!is_list_attr(a.id)) {
        char buf[BPP_PEND_TEXT_MAX];
        copy_text(buf, sizeof(buf), t, len);
        o.elem(name, buf);
        break;
      }
      // A comma-separated list: one child per item, each item but the last
      // cut to 95 characters.
      const char* child = sub_attr(a.id);
      o.tag(nullptr, name, true);
      size_t at = 0;
      // The test includes at == len so that an empty item behind the last comma is still written:
      // "a," gives "a" and an empty child. An empty text gives one empty child.
      while (at <= len && o.ok) {
        const char* comma = static_cast<const char*>(std::memchr(t + at, ',', len - at));
        const size_t end = comma ? static_cast<size_t>(comma - t) : len;
        char item[BPP_PEND_TEXT_MAX];
        const size_t item_len = end - at;
        copy_text(item, comma ? 96 : sizeof(item), t + at, item_len);
        o.elem(child, item);
        if (!comma) break;
        at = end + 1;
      }
      o.tag(nullptr, name, false);
      break;
    }
    case BPP_ATTR_SIDES_MASK:
    case BPP_ATTR_ORIEN_MASK:
    case BPP_ATTR_QUALITY_MASK: {
      // The mask types share the word tables of the matching single-value types.
      const uint8_t etype = a.type == BPP_ATTR_SIDES_MASK   ? BPP_ATTR_SIDES
                            : a.type == BPP_ATTR_ORIEN_MASK ? BPP_ATTR_ORIEN
                                                            : BPP_ATTR_QUALITY;
      const char* child = etype == BPP_ATTR_SIDES ? "Sides" : etype == BPP_ATTR_ORIEN ? "Orientation" : "PrintQuality";
      uint8_t count = 0;
      const char* const* values = bpp_isb_enum_table(etype, &count);
      o.tag(nullptr, name, true);
      // Value v is held in bit v + 3, so value 1 is 0x10 and value 2 is 0x20. A sides mask of 0x30
      // gives "one-sided" and "two-sided-long-edge".
      for (uint8_t v = 1; v < count && o.ok; ++v)
        if (a.value & (uintptr_t{1} << (v + 3))) o.elem(child, values[v]);
      o.tag(nullptr, name, false);
      break;
    }
    case BPP_ATTR_PR_STATE:
    case BPP_ATTR_SIDES:
    case BPP_ATTR_ORIEN:
    case BPP_ATTR_QUALITY:
    case BPP_ATTR_MEDIA_TYPE:
    case BPP_ATTR_JOB_STATE: {
      uint8_t count = 0;
      const char* const* values = bpp_isb_enum_table(a.type, &count);
      // Refused rather than left out: bpp_isb_attrs stops the whole build with BPP_BLD_BAD_ENUM.
      if (a.value == 0 || a.value >= count) {
        *bad_enum = true;
        return false;
      }
      o.elem(name, values[a.value]);
      break;
    }
    case BPP_ATTR_MEDIA_LOADED: {
      // Here value points to an array of media and len is the number of its entries, not a text
      // length. A null array gives an empty element.
      const auto* m = reinterpret_cast<const bpp_medium*>(a.value);
      o.tag(nullptr, name, true);
      for (uint16_t i = 0; m && i < a.len && o.ok; ++i) {
        char size[BPP_MEDIUM_SIZE_LEN + 1];
        // The length is bounded because a size that fills its field need not have a terminator.
        copy_text(size, sizeof(size), m[i].size, strnlen(m[i].size, BPP_MEDIUM_SIZE_LEN));
        o.tag(nullptr, "LoadedMediumDetails", true);
        o.elem("LoadedMediumSize", size);
        // A type outside the table becomes an empty element, not an error as for a single medium
        // type.
        o.elem("LoadedMediumType", m[i].type > 0 && m[i].type < 35 ? bpp_int_md_type[m[i].type] : "");
        o.tag(nullptr, "LoadedMediumDetails", false);
      }
      o.tag(nullptr, name, false);
      break;
    }
    default:
      break;
  }
  return o.ok;
}

// Scratch size for one attribute: names twice, the value escaped, and a few
// bytes; list items each carry their child's tags.
uint32_t scratch_size(const bpp_attr& a) {
  // The estimate must not be below what render_attr writes, because an attribute that overflows
  // its scratch buffer is left out.
  const size_t name = std::strlen(bpp_isb_attr_str[a.id]);
  switch (a.type) {
    case BPP_ATTR_SIDES_MASK:
    case BPP_ATTR_ORIEN_MASK:
    case BPP_ATTR_QUALITY_MASK:
      // Enough for the longest mask list, all four orientations: 47 characters for the outer tags,
      // 108 for the child tags and 50 for the words, together 205.
      return 281;
    case BPP_ATTR_MEDIA_LOADED:
      return 1712;
    case BPP_ATTR_TEXT: {
      const char* t = reinterpret_cast<const char*>(a.value);
      const size_t len = t ? (a.len ? a.len : std::strlen(t)) : 0;
      size_t items = 1;
      if (t && is_list_attr(a.id)) items += static_cast<size_t>(std::count(t, t + len, ','));
      // Six bytes per character allow for the longest escape, such as that of a quote, and 40 per
      // item for the child's tags. ImageFormatsSupported with "a,b" gets 42 + 18 + 80 + 16 = 156
      // bytes.
      return static_cast<uint32_t>(2 * name + 6 * len + items * 40 + 16);
    }
    default:
      return static_cast<uint32_t>(2 * name + 48);
  }
}

// Copies as much of the pending text into the body as fits.
bool flush_pending(bpp_body* b, bpp_bld_cont* c) {
  // True means that nothing is pending any more. Text may be cut at any byte, even inside a tag:
  // with 300 bytes pending and room for 120, the offset moves to 120 and the other 180 go into
  // later packets.
  if (!c->p_pend) return true;
  const char* from = c->p_pend + c->pend_off;
  const size_t left = std::strlen(from);
  const size_t room = bpp_body_room(b);
  const size_t n = std::min(left, room);
  std::memcpy(b->p_pos, from, n);
  b->p_pos += n;
  *b->p_pos = '\0';
  if (n == left) {
    GKI_freebuf(c->p_pend);
    c->p_pend = nullptr;
    c->pend_off = 0;
    return true;
  }
  c->pend_off = static_cast<uint16_t>(c->pend_off + n);
  return false;
}

// The continuation and the packet must agree that more follows, so the three fields are set
// together.
void mark_more(bpp_body* b, bpp_bld_cont* c) {
  c->more = 1;
  b->final = 0;
  b->rsp = 0x10;
}

}  // namespace

const char* const* bpp_isb_enum_table(uint8_t type, uint8_t* p_count) {
  if (type < BPP_ATTR_PR_STATE || type > BPP_ATTR_JOB_STATE) {
    if (p_count) *p_count = 0;
    return nullptr;
  }
  // Relies on the attribute types from BPP_ATTR_PR_STATE to BPP_ATTR_JOB_STATE being consecutive
  // and in the order of kEnumByType.
  const EnumEntry& e = kEnumByType[type - BPP_ATTR_PR_STATE];
  if (p_count) *p_count = e.count;
  return e.values;
}

void bpp_cont_init(bpp_bld_cont* c, uint16_t op) {
  // Clears p_pend without freeing it, so a continuation that was broken off must go through
  // bpp_cont_free first.
  std::memset(c, 0, sizeof(*c));
  c->op = op;
  // All head pieces are still to be written, and no status is waiting until a builder sets one.
  c->head_mask = BPP_HEAD_MASK_ALL;
  c->status = BPP_NO_STATUS;
}

// Needed when a message is given up between packets. It can be called repeatedly, and also when
// nothing is pending.
void bpp_cont_free(bpp_bld_cont* c) {
  if (c->p_pend) GKI_freebuf(c->p_pend);
  c->p_pend = nullptr;
  c->pend_off = 0;
}

void bpp_body_init(bpp_body* b, char* p_buf, uint16_t size) {
  b->p_start = p_buf;
  b->p_pos = p_buf;
  b->p_end = p_buf + size;
  b->p_len = nullptr;
  // A packet starts out as the final one with code 0x20; whichever step runs out of room changes
  // both.
  b->final = 1;
  b->rsp = 0x20;
  if (size) *p_buf = '\0';
}

uint16_t bpp_body_room(const bpp_body* b) {
  // One byte is held back for the terminator: an empty buffer of 10 bytes has room for 9. The
  // comparison avoids a negative difference when the buffer is full.
  return b->p_end > b->p_pos + 1 ? static_cast<uint16_t>(b->p_end - b->p_pos - 1) : 0;
}

uint16_t bpp_body_len(const bpp_body* b) { return static_cast<uint16_t>(b->p_pos - b->p_start); }

// Writes nine head pieces in bit order and clears the bit of each one written. The caller keeps
// the mask, so a repeated call with a new packet goes on at the first piece still missing.
uint8_t bpp_isb_head_tags(bpp_body* b, uint16_t* p_mask, uint16_t op, bool response, bool sender) {
  const char* name = op_name(op, response);
  if (!name) return BPP_BLD_BAD_REQ;
  BPP_TRACE_DEBUG("bpp_isb_head_tags::  p_mask = %04x left = %d", *p_mask, bpp_body_room(b));
  for (int bit = 0; bit < 9; ++bit) {
    const uint16_t m = static_cast<uint16_t>(1u << bit);
    if (!(*p_mask & m)) continue;
    char* before = b->p_pos;
    bool ok = true;
    switch (bit) {
      case 0:
        ok = raw(b, "CONTENT-LENGTH:      \r\nCONTENT-TYPE: text/xml;charset=\"utf-8\"");
        // Offset 16 is just behind "CONTENT-LENGTH: ", where five blanks are left for the digits
        // that bpp_isb_set_length fills in once the packet is complete.
        if (ok) b->p_len = before + 16;
        break;
      case 1:
        if (sender) {
          char line[160];
          // The line starts with blanks and a line end because the piece before leaves the
          // CONTENT-TYPE line open.
          std::snprintf(line, sizeof(line), "     \r\nSOAPACTION: \"%s#%s\"\r\n", bpp_int_bpp_ns, name);
          ok = raw(b, line);
        }
        break;
      case 2: ok = raw(b, "\r\n"); break;
      // The tag is left open here; the two attribute pieces that follow belong to it, and the one
      // with XML_ATTR_LAST completes it. The operation element below works the same way.
      case 3: ok = XML_BufAddTag(&b->p_pos, b->p_end, "s", "Envelope", TRUE, 1) == XML_BLD_SUCCESS; break;
      case 4:
        ok = XML_BufAddAttribute(&b->p_pos, b->p_end, "xmlns", "s", bpp_int_soap_ns, XML_ATTR_CONT) ==
             XML_BLD_SUCCESS;
        break;
      case 5:
        ok = XML_BufAddAttribute(&b->p_pos, b->p_end, "s", "encodingStyle", bpp_int_enc_ns, XML_ATTR_LAST) ==
             XML_BLD_SUCCESS;
        break;
      case 6: ok = XML_BufAddTag(&b->p_pos, b->p_end, "s", "Body", TRUE, 0) == XML_BLD_SUCCESS; break;
      case 7: ok = XML_BufAddTag(&b->p_pos, b->p_end, "u", name, TRUE, 1) == XML_BLD_SUCCESS; break;
      case 8:
        ok = XML_BufAddAttribute(&b->p_pos, b->p_end, "xmlns", "u", bpp_int_bpp_ns, XML_ATTR_LAST) ==
             XML_BLD_SUCCESS;
        break;
      default: break;
    }
    // The bit of the failed piece stays set, and no later piece is tried, which keeps the order.
    if (!ok) {
      BPP_TRACE_DEBUG("data over flow at cur_bit = %d p_mask = %04x req = %d left = %d", bit, *p_mask, 0,
                      bpp_body_room(b));
      b->final = 0;
      b->rsp = 0x10;
      return BPP_BLD_MORE;
    }
    *p_mask = static_cast<uint16_t>(*p_mask & ~m);
  }
  return BPP_BLD_DONE;
}

bool bpp_isb_elem(bpp_body* b, const char* name, const char* text) {
  // Works on a copy of the position, so a partly written element does not count: the body moves on
  // only when all of it fits, and otherwise the terminator goes back to its old place.
  Out o{b->p_pos, b->p_end};
  o.elem(name, text);
  if (!o.ok) {
    *b->p_pos = '\0';
    return false;
  }
  b->p_pos = o.pos;
  return true;
}

bool bpp_isb_end_tags(bpp_body* b, bpp_bld_cont* c, bool response) {
  const char* name = op_name(c->op, response);
  if (!name) return false;
  // Each end tag needs five characters besides its name, 15 for all three, and 18 leaves a few
  // spare. For GetEventResponse this gives 16 + 4 + 8 + 18 = 46, so at least 47 bytes must be
  // free.
  const size_t need = std::strlen(name) + std::strlen("Body") + std::strlen("Envelope") + 18;
  // The three tags go out together or not at all, so a continuation needs only one marker for
  // them. The room is checked beforehand, which is why the results of the writes are not looked
  // at.
  if (bpp_body_room(b) > need) {
    XML_BufAddTag(&b->p_pos, b->p_end, "u", name, FALSE, 0);
    XML_BufAddTag(&b->p_pos, b->p_end, "s", "Body", FALSE, 0);
    XML_BufAddTag(&b->p_pos, b->p_end, "s", "Envelope", FALSE, 0);
    c->more = 0;
    return true;
  }
  c->next = BPP_NEXT_END_TAGS;
  mark_more(b, c);
  return false;
}

// Renders each attribute into its own pool buffer and moves it to the body from there, so one
// larger than a packet can be spread over several. The rest of an earlier attribute must go first,
// and start is then the one after it.
uint8_t bpp_isb_attrs(bpp_body* b, bpp_bld_cont* c, uint8_t start) {
  if (!flush_pending(b, c)) {
    c->next = start;
    mark_more(b, c);
    return BPP_BLD_MORE;
  }
  for (uint8_t i = start; i < c->list.num; ++i) {
    const bpp_attr& a = c->list.p_attrs[i];
    if (a.id == 0 || a.id > BPP_AID_LAST) continue;
    const uint32_t size = scratch_size(a);
    char* scratch = static_cast<char*>(GKI_getbuf(size));
    if (!scratch) continue;  // no scratch buffer: the attribute is skipped
    Out o{scratch, scratch + size};
    *scratch = '\0';
    bool bad_enum = false;
    const bool ok = render_attr(o, a, &bad_enum);
    // Attributes before this one are already in the body, so the caller must drop the packet.
    if (bad_enum) {
      GKI_freebuf(scratch);
      return BPP_BLD_BAD_ENUM;
    }
    // An attribute that cannot be rendered is left out, and the list goes on with the next.
    if (!ok) {
      GKI_freebuf(scratch);
      continue;
    }
    // The continuation now owns the buffer; flush_pending frees it once it is empty, and
    // bpp_cont_free if the message is given up.
    c->p_pend = scratch;
    c->pend_off = 0;
    if (!flush_pending(b, c)) {
      // The rest of attribute i is in p_pend, so the next packet must not render it again.
      c->next = static_cast<uint8_t>(i + 1);
      mark_more(b, c);
      return BPP_BLD_MORE;
    }
  }
  c->next = c->list.num;
  return BPP_BLD_DONE;
}

// Adds the OperationStatus once the attributes are done; other results pass through, with
// BPP_BLD_MORE also marked in the packet.
uint8_t bpp_isb_end_check(bpp_body* b, bpp_bld_cont* c, uint8_t res) {
  if (res == BPP_BLD_DONE && c->status != BPP_NO_STATUS) {
    const size_t name = std::strlen("OperationStatus");
    char num[12];
    std::snprintf(num, sizeof(num), "0x%04x", c->status);
    // The element takes 41 characters, for example with 0x0401, and more than 45 must be free.
    if (bpp_body_room(b) > 2 * name + 15 && bpp_isb_elem(b, "OperationStatus", num)) {
      // Clearing the status prevents a second OperationStatus in a later packet.
      c->status = BPP_NO_STATUS;
      return BPP_BLD_DONE;
    }
    // The status stays set with this marker, which tells the continuation to write it before the
    // end tags.
    c->next = BPP_NEXT_END_TAGS;
    mark_more(b, c);
    return BPP_BLD_MORE;
  }
  if (res == BPP_BLD_MORE) mark_more(b, c);
  return res;
}

void bpp_isb_set_length(bpp_body* b) {
  // Only a packet that holds the CONTENT-LENGTH line has this position, so later packets are left
  // alone.
  if (!b->p_len) return;
  char digits[8];
  const int n = std::snprintf(digits, sizeof(digits), "%d", bpp_body_len(b));
  // No terminator is copied. Shorter numbers leave blanks behind them: 820 fills three of the five
  // places.
  if (n > 0 && n <= 5) std::memcpy(b->p_len, digits, static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------
// Parser core
// ---------------------------------------------------------------------------

namespace {

bool slice_eq(const xml_slice& s, const char* text) {
  const size_t n = std::strlen(text);
  return s.p && s.len == n && std::memcmp(s.p, text, n) == 0;
}

bool prefix_eq(const xml_slice& s, const char* kept) {
  if (!s.p) return false;
  return s.len == std::strlen(kept) && std::memcmp(s.p, kept, s.len) == 0;
}

// Null means that the element has no namespace of its own and uses that of its parents.
const bpp_isp_ns* ns_entry(const bpp_isp_tbls* t, uint8_t tok) {
  for (uint8_t i = 0; i < t->num_ns; ++i)
    if (t->nss[i].tok == tok) return &t->nss[i];
  return nullptr;
}

const uint8_t* children_of(const bpp_isp_tbls* t, uint8_t tok) {
  for (uint8_t i = 0; i < t->num_parents; ++i)
    if (t->parents[i].tok == tok) return t->parents[i].children;
  return nullptr;
}

// At depth 0 this is token 0, whose child list holds the permitted root.
uint8_t top(const bpp_isp* p) { return p->cur.stack[p->cur.depth]; }

// Deferred element reports: committed once the statement that produced them
// lies before the mark, dropped when an XML_PARTIAL rolls them back.
void dfr_commit(bpp_isp* p) {
  if (!p->dfr_evt) return;
  const uint8_t evt = p->dfr_evt;
  p->dfr_evt = 0;
  const bpp_isp_tok& t = p->p_tbls->toks[p->dfr_tok];
  if (t.cback) t.cback(p, evt, p->dfr_tok, nullptr, 0, evt == 4 ? p->dfr_text : nullptr, p->dfr_len);
  // The length 0xFFFF marks an empty element. It gets a text event of length 0 as well, so an
  // empty CancelOnLostLink reaches its callback like one with text.
  if (evt == 1 && p->dfr_len == 0xFFFF) {
    // An empty element: its (empty) text follows its start.
    p->dfr_text[0] = '\0';
    if (t.cback) t.cback(p, 4, p->dfr_tok, nullptr, 0, p->dfr_text, 0);
  }
}

void dfr_set(bpp_isp* p, uint8_t evt, uint8_t tok, const char* text, uint16_t len) {
  // An older report goes out first, which keeps the callbacks in document order.
  dfr_commit(p);
  p->dfr_evt = evt;
  p->dfr_tok = tok;
  p->dfr_after_mark = 1;
  p->dfr_len = len;
  if (text && evt == 4) {
    // Copied because the shared text buffer is used again by the next element before this report
    // is delivered.
    std::memcpy(p->dfr_text, text, len);
    p->dfr_text[len] = '\0';
  }
}

void pop(bpp_isp* p) {
  if (p->cur.depth == 0) return;
  // An element listed in the namespace table opened a level of its own, which ends with it.
  if (p->cur.ns_level >= 0 && p->cur.stack[p->cur.depth] &&
      ns_entry(p->p_tbls, p->cur.stack[p->cur.depth]) != nullptr) {
    p->cur.ns_prefix[p->cur.ns_level][0] = '\0';
    --p->cur.ns_level;
  }
  // Token 1 is the envelope, so closing it ends the document.
  if (p->cur.stack[p->cur.depth] == 1) p->cur.ended = 1;
  --p->cur.depth;
}

void op_found(bpp_isp* p, uint16_t op) {
  // The operation can be found in the raw text and again at its element. Only the first find
  // counts, so op_cback runs once after each init.
  if (p->op_known) return;
  p->op = op;
  p->op_known = 1;
  if (p->op_cback) p->op_cback(p);
}

// Looks for an operation name at text (bounded by end) followed by a space
// or a quote.
bool detect_op_at(bpp_isp* p, const char* text, const char* end) {
  for (int i = 0; i < 2 * BPP_NUM_OPS; ++i) {
    const size_t n = std::strlen(bpp_soap_op_str[i]);
    // The character after the name must be inside the text and must end the name; otherwise
    // CreateJob would also match the start of CreateJobResponse.
    if (static_cast<size_t>(end - text) > n && std::memcmp(text, bpp_soap_op_str[i], n) == 0 &&
        (text[n] == ' ' || text[n] == '"')) {
      // Requests and responses give the same code: CreateJobResponse at 8 and CreateJob at 1 both
      // lead to BPP_OP_FIRST + 1.
      op_found(p, static_cast<uint16_t>(i % BPP_NUM_OPS + BPP_OP_FIRST));
      return true;
    }
  }
  return false;
}

const char* find(const char* from, const char* end, const char* what) {
  // The search is bounded by end because a received chunk need not be zero-terminated.
  const size_t n = std::strlen(what);
  if (!from || !end) return nullptr;
  for (const char* q = from; q + n <= end; ++q)
    if (std::memcmp(q, what, n) == 0) return q;
  return nullptr;
}

void detect_op(bpp_isp* p, const char* begin, const char* end) {
  // A printer finds the name behind the # of the SOAPACTION line, a sender behind the "u" prefix
  // of the response element. If this finds nothing, on_tag still takes the operation from its
  // element.
  const char* at = find(begin, end, p->sender ? "<u:" : "#");
  if (!at) return;
  at += p->sender ? 3 : 1;
  if (!detect_op_at(p, at, end)) BPP_TRACE_DEBUG("Can not find SOAP op");
}

int on_tag(bpp_isp* p, xml_evt_elem& e) {
  // Deeper nesting is skipped like an unknown element, so the stack does not overflow.
  if (p->cur.depth >= BPP_ISP_MAX_DEPTH) {
    p->cur.skip = 1;
    bpp_isp_raise(p, BPP_ISP_SKIPPED);
    return 1;
  }
  // Only children of the innermost open element are compared, so a known name in the wrong place
  // is treated as unknown.
  const uint8_t* kids = children_of(p->p_tbls, top(p));
  for (; kids && *kids; ++kids) {
    const uint8_t tok = *kids;
    if (!slice_eq(e.name, p->p_tbls->toks[tok].name)) continue;
    const bpp_isp_ns* ns = ns_entry(p->p_tbls, tok);
    if (!ns) {
      // An element without a namespace entry may come without a prefix; if it has one, it must be
      // that of the innermost namespace.
      if (e.prefix.p && (p->cur.ns_level < 0 || !prefix_eq(e.prefix, p->cur.ns_prefix[p->cur.ns_level]))) continue;
    } else {
      // There are two namespace levels, 0 for the envelope and 1 for the operation. Their elements
      // must have a prefix, of at most two characters.
      if (p->cur.ns_level >= 1 || !e.prefix.p || e.prefix.len > 2) {
        bpp_isp_raise(p, BPP_ISP_MALFORMED);
        return 0;
      }
      if (ns->op != 0xFFFF) {
        // The operation announced in the head and the one in the envelope must be the same.
        if (p->op_known && p->op != ns->op) {
          bpp_isp_raise(p, BPP_ISP_MALFORMED);
          return 0;
        }
        op_found(p, ns->op);
        p->op_elem = 1;
      }
      // The prefix is stored one level up, but ns_level is raised only when on_attr has checked
      // the declaration. Until then ns_pend is set.
      const int lvl = p->cur.ns_level + 1;
      copy_text(p->cur.ns_prefix[lvl], sizeof(p->cur.ns_prefix[lvl]), e.prefix.p, e.prefix.len);
      p->cur.ns_pend = 1;
    }
    p->cur.stack[++p->cur.depth] = tok;
    p->cur.text_len = 0;
    p->cur.in_text = 0;
    return 1;
  }
  // The skip count starts at 1 for this element, and isp_cback ignores everything up to its end
  // tag.
  p->cur.skip = 1;
  bpp_isp_raise(p, BPP_ISP_SKIPPED);
  return 1;
}

int on_attr(bpp_isp* p, xml_evt_elem& e) {
  if (slice_eq(e.prefix, "xmlns")) {
    // Further namespace declarations on the same or another element are ignored.
    if (!p->cur.ns_pend) return 1;
    const bpp_isp_ns* ns = ns_entry(p->p_tbls, top(p));
    const int lvl = p->cur.ns_level + 1;
    // The declaration must give the expected namespace and declare the prefix that the element
    // itself used.
    if (!ns || !slice_eq(e.value, ns->ns) || !slice_eq(e.name, p->cur.ns_prefix[lvl])) {
      BPP_TRACE_DEBUG("XML_ATTRIBUTE: XML_ERR reported");
      bpp_isp_raise(p, BPP_ISP_MALFORMED);
      return 0;
    }
    p->cur.ns_level = static_cast<int8_t>(lvl);
    p->cur.ns_pend = 0;
    return 1;
  }
  const uint8_t tok = top(p);
  const bpp_isp_tok& t = p->p_tbls->toks[tok];
  if (t.cback) t.cback(p, 3, tok, e.name.p, e.name.len, e.value.p, e.value.len);
  return 1;
}

int isp_cback(uint8_t event, xml_event_rec* r, void* user) {
  auto* p = static_cast<bpp_isp*>(user);
  // XML_MARK below needs to know which event came just before it.
  const uint8_t prev_evt = p->prev_evt;
  p->prev_evt = event;
  if (event >= XML_TAG && event <= XML_ETAG) {
    // After an error worse than "skipped", the rest of the chunk has no effect.
    if (p->worst > BPP_ISP_SKIPPED) return 0;
    dfr_commit(p);
    // State before this event, needed if the mark that follows an end tag has to go back to it.
    p->prev = p->cur;
    xml_evt_elem& e = r->u.elem;
    if (p->cur.ended) {
      if (event == XML_CHARDATA) {
        bool blank = true;
        for (uint16_t i = 0; i < r->u.text.len; ++i)
          if (!std::strchr(" \t\r\n", r->u.text.p[i])) blank = false;
        if (blank) return 1;
      }
      if (event != XML_ETAG) {
        BPP_TRACE_DEBUG("ended");
        bpp_isp_raise(p, BPP_ISP_SKIPPED);
        return 0;
      }
    }
    // A name or value that runs to the end of the piece may be cut off: the
    // parser stores the statement and reads it again with the next piece,
    // so it is taken without effect here.
    if (event == XML_TAG || event == XML_ETAG || event == XML_ATTRIBUTE) {
      const xml_slice& s = event == XML_ATTRIBUTE ? e.value : e.name;
      if (s.p && s.p + s.len == p->p_piece_end) return 1;
    }
    if (p->cur.skip) {
      // Counts the open elements inside the skipped part. For an unknown x that holds an empty y
      // it goes 1, 2, 1, 0, and normal parsing resumes after x.
      if (event == XML_TAG) ++p->cur.skip;
      if ((event == XML_TAG_END && e.empty) || event == XML_ETAG) --p->cur.skip;
      return 1;
    }
    // The namespace declaration must therefore be the first attribute of an element that needs
    // one.
    if (p->cur.ns_pend && !(event == XML_ATTRIBUTE && slice_eq(e.prefix, "xmlns"))) {
      BPP_TRACE_DEBUG("ns_pend");
      bpp_isp_raise(p, BPP_ISP_MALFORMED);
      return 0;
    }
    switch (event) {
      case XML_TAG: return on_tag(p, e);
      case XML_ATTRIBUTE: return on_attr(p, e);
      case XML_TAG_END:
        // Must come before the pop, while the element is still on top of the stack.
        if (p->cur.depth) dfr_set(p, 1, top(p), nullptr, e.empty ? 0xFFFF : 0);
        if (e.empty) pop(p);
        return 1;
      case XML_CHARDATA: {
        // Text can arrive in several parts, which are joined here, and what exceeds
        // BPP_ISP_TEXT_MAX is cut. After a rollback text_len is the old one again, so text read a
        // second time overwrites the first copy.
        const uint16_t room = static_cast<uint16_t>(BPP_ISP_TEXT_MAX - p->cur.text_len);
        const uint16_t n = std::min(room, r->u.text.len);
        std::memcpy(p->text + p->cur.text_len, r->u.text.p, n);
        p->cur.text_len = static_cast<uint16_t>(p->cur.text_len + n);
        p->text[p->cur.text_len] = '\0';
        p->cur.in_text = 1;
        return 1;
      }
      case XML_ETAG: {
        // An end tag must match the innermost open element, and its prefix, if present, the
        // innermost namespace.
        if (p->cur.depth == 0 || !slice_eq(e.name, p->p_tbls->toks[top(p)].name)) return 0;
        if (e.prefix.p && !(p->cur.ns_level >= 0 && prefix_eq(e.prefix, p->cur.ns_prefix[p->cur.ns_level])))
          return 0;
        dfr_set(p, 4, top(p), p->text, p->cur.text_len);
        p->cur.text_len = 0;
        p->cur.in_text = 0;
        pop(p);
        return 1;
      }
      default: return 1;
    }
  }
  switch (event) {
    case XML_MARK:
      if (prev_evt == XML_ETAG) {
        // An end tag just before the mark may be read again, so the saved state is the one before
        // it and its report stays held back.
        p->mark = p->prev;
      } else {
        p->mark = p->cur;
        dfr_commit(p);
      }
      return 1;
    case XML_PARTIAL:
      // The parser will read the statement after the mark again with the next chunk. State changes
      // since the mark are undone and the held report is dropped, or the element would be reported
      // twice.
      p->cur = p->mark;
      if (p->dfr_evt && p->dfr_after_mark) p->dfr_evt = 0;
      dfr_commit(p);
      return 1;
    case XML_COPY: {
      const xml_evt_copy& c = r->u.copy;
      const size_t cap = BPP_ISP_CARRY_SIZE;
      // Joins the new piece to the stored start of the cut statement. One byte is kept for the
      // terminator, and what does not fit is cut off.
      const size_t room = cap > size_t(c.used_last_bfr) + 1 ? cap - c.used_last_bfr - 1 : 0;
      const size_t n = std::min(room, size_t(p->p_piece_end - p->p_piece));
      std::memcpy(c.p_last_bfr + c.used_last_bfr, p->p_piece, n);
      c.p_last_bfr[c.used_last_bfr + n] = '\0';
      // An operation name split between two chunks is found only in the joined text.
      if (!p->op_known) detect_op(p, c.p_last_bfr, c.p_last_bfr + c.used_last_bfr + n);
      return 1;
    }
    case XML_END_CHECK:
      // A report still behind the mark waits: an XML_PARTIAL may follow.
      return (p->cur.depth == 0 && p->cur.ended) ? 1 : 0;
    default:
      return 1;
  }
}

}  // namespace

// The result only gets worse within a chunk; this relies on the codes being ordered by severity.
void bpp_isp_raise(bpp_isp* p, uint8_t res) { p->worst = std::max(p->worst, res); }

void bpp_isp_init(bpp_isp* p, const bpp_isp_tbls* t, bool sender) {
  // These three fields survive the clearing. The structure must be zeroed before its first init,
  // otherwise the carry pointer would be garbage and would be freed below.
  char* carry = p->p_carry;
  void* owner = p->p_owner;
  void (*op_cb)(bpp_isp*) = p->op_cback;
  std::memset(p, 0, sizeof(*p));
  p->p_owner = owner;
  p->op_cback = op_cb;
  p->p_tbls = t;
  p->sender = sender ? 1 : 0;
  // -1 means that no namespace is open. It is set before the copies to mark and prev, so a
  // rollback before the first mark returns to the same state.
  p->cur.ns_level = -1;
  p->mark = p->cur;
  p->prev = p->cur;
  XML_InitPars(&p->xml, isp_cback, p);
  if (carry) GKI_freebuf(carry);
  p->p_carry = static_cast<char*>(GKI_getbuf(BPP_ISP_CARRY_SIZE));
  p->xml.last_bfr.p = p->p_carry;
  // Without a pool buffer the length is 0.
  p->xml.last_bfr.len = p->p_carry ? BPP_ISP_CARRY_SIZE : 0;
}

void bpp_isp_free(bpp_isp* p) {
  if (p->p_carry) GKI_freebuf(p->p_carry);
  p->p_carry = nullptr;
  // The XML parser holds the same pointer, which must not outlive the buffer.
  p->xml.last_bfr.p = nullptr;
  p->xml.last_bfr.len = 0;
}

uint8_t bpp_isp_parse(bpp_isp* p, char* chunk, uint16_t len) {
  p->cur.skip = 0;
  p->worst = 0;
  if (!chunk || len == 0) return p->cur.ended ? BPP_ISP_OK : BPP_ISP_PARTIAL;  // an empty body changes nothing
  if (p->cur.ended) {
    // After the envelope only white space may follow.
    for (uint16_t i = 0; i < len; ++i)
      if (!std::strchr(" \t\r\n", chunk[i])) return BPP_ISP_MALFORMED;
    return BPP_ISP_OK;
  }
  char* begin = chunk;
  char* const end = chunk + len;
  // Done on the whole chunk, because the SOAPACTION line is in the head that is skipped below.
  if (!p->op_known) detect_op(p, chunk, end);
  if (p->xml.status == XML_STS_INIT && p->xml.tail_len == 0) {
    // Before the root: skip the head lines up to the first '<', unless a
    // '>' before it shows that the chunk continues a tag.
    char* lt = static_cast<char*>(std::memchr(chunk, '<', len));
    char* gt = static_cast<char*>(std::memchr(chunk, '>', len));
    // A chunk with head lines only is accepted and has no effect on the XML parser.
    if (!lt) return (gt || p->cur.ended) ? BPP_ISP_MALFORMED : BPP_ISP_PARTIAL;
    if (!(gt && gt < lt)) begin = lt;
  }
  xml_input_rec in{};
  in.begin = begin;
  in.end = end;
  p->p_piece = begin;
  p->p_piece_end = end;
  p->prev_evt = 0;
  const uint16_t out = XML_MulParse(&p->xml, &in);
  // The last report has no later event to push it out. After an XML_PARTIAL it is already gone, so
  // nothing is reported too early.
  dfr_commit(p);
  uint8_t res = static_cast<uint8_t>(std::max<uint16_t>(out, p->worst));
  // Only these three parser results are acceptable, and any other counts as malformed whatever its
  // number is.
  if (out != XML_RES_OK && out != XML_RES_SKIPPED && out != XML_RES_PARTIAL) res = BPP_ISP_MALFORMED;
  // A body may be cut anywhere, also before the operation element: only a
  // closed envelope without one is malformed.
  if (!p->op_elem && p->cur.ended && out != XML_RES_PARTIAL) res = std::max<uint8_t>(res, BPP_ISP_MALFORMED);
  // An open envelope is not a full success, so callers check bpp_isp_ended to tell it from skipped
  // elements.
  if (!p->cur.ended) res = std::max<uint8_t>(res, BPP_ISP_SKIPPED);
  return res;
}

uint16_t bpp_isp_enum_val(const bpp_isp* p, uint8_t tok, const char* text, uint16_t len, uint8_t* p_type) {
  for (uint8_t i = 0; i < p->p_tbls->num_enums; ++i) {
    const bpp_isp_enum& e = p->p_tbls->enums[i];
    if (e.tok != tok) continue;
    // The type is set even when the word is unknown and 0 is returned. For a token without a table
    // it is left as it was.
    if (p_type) *p_type = e.type;
    for (uint8_t v = 1; v < e.count; ++v)
      if (std::strlen(e.values[v]) == len && std::memcmp(e.values[v], text, len) == 0) return v;
    BPP_TRACE_DEBUG("bpp_psp_enum, en_type: %d, index: %d", e.type, 0);
    return 0;
  }
  return 0;
}
