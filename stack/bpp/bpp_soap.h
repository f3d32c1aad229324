// SOAP layer of the printing engine: the printing vocabulary, the message
// head and envelope, the attribute writer, the end tags, and the
// table-driven parser core over the streaming XML parser. Every job and
// status channel operation is a SOAP 1.1 message in the body of OBEX GET
// requests and responses of type "x-obex/bt-SOAP" (Basic Printing Profile
// v1.2, 12).
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/xml/xml_pars.h"

// Operation codes; the SOAP tables are indexed by op - BPP_OP_FIRST.
inline constexpr uint16_t BPP_OP_GET_PR_ATTRS = 7;
inline constexpr uint16_t BPP_OP_CREATE_JOB = 8;
inline constexpr uint16_t BPP_OP_GET_JOB_ATTRS = 9;
inline constexpr uint16_t BPP_OP_CANCEL_JOB = 10;
inline constexpr uint16_t BPP_OP_GET_EVENT = 11;
inline constexpr uint16_t BPP_OP_CREATE_PREC_JOB = 12;
inline constexpr uint16_t BPP_OP_GET_MARGINS = 13;
inline constexpr uint16_t BPP_OP_FIRST = BPP_OP_GET_PR_ATTRS;
inline constexpr uint16_t BPP_OP_LAST = BPP_OP_GET_MARGINS;
// The sender's answer to a referenced-object request.
inline constexpr uint16_t BPP_OP_REF_OBJ = 20;
inline constexpr uint16_t BPP_NUM_OPS = 7;

// Vocabulary. Every table starts with an empty string and ends with null.
extern const char bpp_int_soap_ns[];
extern const char bpp_int_enc_ns[];
extern const char bpp_int_bpp_ns[];
extern const char* const bpp_soap_op_str[2 * BPP_NUM_OPS + 1];  // requests, then responses; no empty head
extern const char* const bpp_int_pr_attr[21];
extern const char* const bpp_int_job_attr[8];
extern const char* const bpp_isb_attr_str[39];
extern const char* const bpp_int_pr_st[5];
extern const char* const bpp_int_sides[5];
extern const char* const bpp_int_orien[6];
extern const char* const bpp_int_quality[5];
extern const char* const bpp_int_job_st[9];
extern const char* const bpp_int_pr_st_rsn[14];
extern const char* const bpp_int_md_type[36];

// Attribute ids (index into bpp_isb_attr_str).
inline constexpr uint8_t BPP_AID_DOC_FMTS = 5;
inline constexpr uint8_t BPP_AID_SIDES_SUP = 8;
inline constexpr uint8_t BPP_AID_ORIEN_SUP = 10;
inline constexpr uint8_t BPP_AID_MEDIA_SIZES = 11;
inline constexpr uint8_t BPP_AID_MEDIA_TYPES = 12;
inline constexpr uint8_t BPP_AID_MEDIA_LOADED = 13;
inline constexpr uint8_t BPP_AID_QUALITY_SUP = 14;
inline constexpr uint8_t BPP_AID_IMAGE_FMTS = 16;
inline constexpr uint8_t BPP_AID_JOB_ID = 20;
inline constexpr uint8_t BPP_AID_JOB_NAME = 24;
inline constexpr uint8_t BPP_AID_USER_NAME = 25;
inline constexpr uint8_t BPP_AID_DOC_FORMAT = 26;
inline constexpr uint8_t BPP_AID_COPIES = 27;
inline constexpr uint8_t BPP_AID_SIDES = 28;
inline constexpr uint8_t BPP_AID_NUMBER_UP = 29;
inline constexpr uint8_t BPP_AID_ORIEN_REQ = 30;
inline constexpr uint8_t BPP_AID_MEDIA_SIZE = 31;
inline constexpr uint8_t BPP_AID_QUALITY = 32;
inline constexpr uint8_t BPP_AID_MEDIA_TYPE = 33;
inline constexpr uint8_t BPP_AID_CANCEL_LOST = 34;
inline constexpr uint8_t BPP_AID_ALL = 35;
inline constexpr uint8_t BPP_AID_LAST = 37;

// Attribute types (bpp_attr_type).
inline constexpr uint8_t BPP_ATTR_NUM = 1;
inline constexpr uint8_t BPP_ATTR_BOOL = 2;
inline constexpr uint8_t BPP_ATTR_TEXT = 3;
inline constexpr uint8_t BPP_ATTR_SIDES_MASK = 4;
inline constexpr uint8_t BPP_ATTR_ORIEN_MASK = 5;
inline constexpr uint8_t BPP_ATTR_QUALITY_MASK = 6;
inline constexpr uint8_t BPP_ATTR_PR_STATE = 7;
inline constexpr uint8_t BPP_ATTR_SIDES = 8;
inline constexpr uint8_t BPP_ATTR_ORIEN = 9;
inline constexpr uint8_t BPP_ATTR_QUALITY = 10;
inline constexpr uint8_t BPP_ATTR_MEDIA_TYPE = 11;
inline constexpr uint8_t BPP_ATTR_JOB_STATE = 12;
inline constexpr uint8_t BPP_ATTR_MEDIA_LOADED = 13;

// Enumeration table of an enumeration attribute type (7..12) with its count
// (the empty entry included); null for other types.
const char* const* bpp_isb_enum_table(uint8_t type, uint8_t* p_count);

// One loaded medium of a MediaLoaded attribute.
inline constexpr uint16_t BPP_MEDIUM_SIZE_LEN = 33;
struct bpp_medium {
  char size[BPP_MEDIUM_SIZE_LEN + 1];
  uint16_t type;
};

// One attribute to write. value is a number, a boolean, an enumeration value
// or a bit mask, or points to a text (length len) or to len media records.
struct bpp_attr {
  uintptr_t value;
  uint16_t len;
  uint8_t type;
  uint8_t id;
};

struct bpp_attr_list {
  bpp_attr* p_attrs;
  uint8_t num;
};

// Body of one OBEX packet being written: the builder writes at p_pos and
// keeps a zero byte there; p_end is one past the last byte it may write.
struct bpp_body {
  char* p_start;
  char* p_pos;
  char* p_end;
  char* p_len;  // the CONTENT-LENGTH placeholder, null when this packet has none
  uint8_t final;
  uint8_t rsp;  // OBEX response code of a printer packet
};

inline constexpr uint16_t BPP_HEAD_MASK_ALL = 511;
inline constexpr uint8_t BPP_NEXT_END_TAGS = 255;  // only the end tags remain
inline constexpr uint16_t BPP_NO_STATUS = 0xFFFF;
inline constexpr uint16_t BPP_PEND_OPEN_TAG = 0xFFF0;
inline constexpr uint16_t BPP_PEND_TEXT_MAX = 1712;

// Results of the writers.
inline constexpr uint8_t BPP_BLD_DONE = 0;
inline constexpr uint8_t BPP_BLD_BAD_ENUM = 1;
inline constexpr uint8_t BPP_BLD_BAD_ARG = 3;
inline constexpr uint8_t BPP_BLD_MORE = 4;
inline constexpr uint8_t BPP_BLD_BAD_REQ = 7;

// Continuation of a body that spreads over several packets.
struct bpp_bld_cont {
  uint16_t op;
  uint16_t head_mask;
  bpp_attr_list list;
  uint8_t next;      // next attribute index, BPP_NEXT_END_TAGS when only the end tags remain
  uint16_t status;   // operation status still to write, BPP_NO_STATUS when none
  char* p_pend;      // pool buffer holding the rest of a split attribute
  uint16_t pend_off;
  uint32_t mask;     // attribute queries: remaining mask
  uint8_t bit;       // attribute queries: next bit
  uint16_t marker;   // BPP_PEND_OPEN_TAG when the list element is still to open
  uint8_t more;      // more body remains
};

void bpp_cont_init(bpp_bld_cont* p_cont, uint16_t op);
void bpp_cont_free(bpp_bld_cont* p_cont);

// Starts a body in a caller-owned buffer.
void bpp_body_init(bpp_body* p_body, char* p_buf, uint16_t size);
uint16_t bpp_body_room(const bpp_body* p_body);
uint16_t bpp_body_len(const bpp_body* p_body);

// Head and envelope; sender adds the SOAPACTION line. Returns BPP_BLD_DONE
// or BPP_BLD_MORE (pieces left in *p_mask; final cleared, rsp Continue).
uint8_t bpp_isb_head_tags(bpp_body* p_body, uint16_t* p_mask, uint16_t op, bool response, bool sender);
// One element "<name>text</name>" LF. False when it does not fit.
bool bpp_isb_elem(bpp_body* p_body, const char* name, const char* text);
// The end tags; false (next set to BPP_NEXT_END_TAGS) when they do not fit.
bool bpp_isb_end_tags(bpp_body* p_body, bpp_bld_cont* p_cont, bool response);
// Attribute writer from index start; the pending text of a split attribute
// goes first. BPP_BLD_DONE, BPP_BLD_MORE (cont->next set), or
// BPP_BLD_BAD_ENUM.
uint8_t bpp_isb_attrs(bpp_body* p_body, bpp_bld_cont* p_cont, uint8_t start);
// End check after the attributes: OperationStatus when given and room.
uint8_t bpp_isb_end_check(bpp_body* p_body, bpp_bld_cont* p_cont, uint8_t res);
// Writes the body length over the placeholder.
void bpp_isb_set_length(bpp_body* p_body);

// ---------------------------------------------------------------------------
// Parser core
// ---------------------------------------------------------------------------

struct bpp_isp;

// Element callback: evt 1 element start (the start tag is complete), 3
// attribute (name, value), 4 the element's text (value).
using bpp_isp_cback = void (*)(bpp_isp* p_isp, uint8_t evt, uint8_t tok, const char* name, uint16_t name_len,
                               const char* value, uint16_t value_len);

struct bpp_isp_tok {
  const char* name;
  bpp_isp_cback cback;
};
struct bpp_isp_parent {
  uint8_t tok;              // 0 = root
  const uint8_t* children;  // zero-terminated
};
struct bpp_isp_ns {
  uint8_t tok;
  uint16_t op;  // 0xFFFF: none
  const char* ns;
};
struct bpp_isp_enum {
  uint8_t tok;
  uint8_t type;  // attribute type of the enumeration
  const char* const* values;
  uint8_t count;
};
struct bpp_isp_tbls {
  const bpp_isp_tok* toks;
  uint8_t num_toks;
  const bpp_isp_parent* parents;
  uint8_t num_parents;
  const bpp_isp_ns* nss;
  uint8_t num_ns;
  const bpp_isp_enum* enums;
  uint8_t num_enums;
};

// Results of the parser core.
inline constexpr uint8_t BPP_ISP_OK = 0;
inline constexpr uint8_t BPP_ISP_SKIPPED = 1;
inline constexpr uint8_t BPP_ISP_MALFORMED = 5;
inline constexpr uint8_t BPP_ISP_PARTIAL = 6;

inline constexpr uint16_t BPP_ISP_CARRY_SIZE = 200;
inline constexpr uint8_t BPP_ISP_MAX_DEPTH = 8;
inline constexpr uint16_t BPP_ISP_TEXT_MAX = 255;

// Structural state that an XML_PARTIAL rolls back to the mark.
struct bpp_isp_undo {
  uint8_t stack[BPP_ISP_MAX_DEPTH + 1];
  uint8_t depth;
  int8_t ns_level;
  char ns_prefix[2][3];
  uint8_t ns_pend;
  uint8_t skip;
  uint8_t ended;
  uint8_t in_text;
  uint16_t text_len;
};

struct bpp_isp {
  const bpp_isp_tbls* p_tbls;
  void* p_result;
  void* p_owner;
  uint16_t op;
  uint8_t mand[2];
  uint8_t worst;
  uint8_t op_known;
  uint8_t op_elem;  // the operation element was recognised
  uint8_t sender;  // parses responses
  bpp_isp_undo cur;
  bpp_isp_undo prev;  // before the last event
  bpp_isp_undo mark;
  uint8_t prev_evt;
  // An element's start or text waits here until the statement that closes
  // it is past the mark, so that a statement read again is reported once.
  uint8_t dfr_evt;
  uint8_t dfr_tok;
  uint8_t dfr_after_mark;
  uint16_t dfr_len;
  char dfr_text[BPP_ISP_TEXT_MAX + 1];
  char text[BPP_ISP_TEXT_MAX + 1];
  // Called when the op becomes known.
  void (*op_cback)(bpp_isp* p_isp);
  char* p_carry;  // pool buffer of BPP_ISP_CARRY_SIZE bytes
  const char* p_piece;
  const char* p_piece_end;
  xml_pars_state xml;
};

void bpp_isp_init(bpp_isp* p_isp, const bpp_isp_tbls* p_tbls, bool sender);
void bpp_isp_free(bpp_isp* p_isp);
// Parses one chunk (modified during the call and put back); returns
// BPP_ISP_OK, BPP_ISP_SKIPPED, BPP_ISP_MALFORMED or BPP_ISP_PARTIAL.
uint8_t bpp_isp_parse(bpp_isp* p_isp, char* p_chunk, uint16_t len);
// Raises the worst result.
void bpp_isp_raise(bpp_isp* p_isp, uint8_t res);
// Enumeration value of a text for a token (0 when unknown), and its type.
uint16_t bpp_isp_enum_val(const bpp_isp* p_isp, uint8_t tok, const char* text, uint16_t len, uint8_t* p_type);
// The envelope has been closed.
inline bool bpp_isp_ended(const bpp_isp* p_isp) { return p_isp->cur.ended != 0; }
