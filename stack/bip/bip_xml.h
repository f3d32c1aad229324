// Imaging XML objects and application parameters: the records the imaging
// engine carries, the builders that write the six XML objects (image
// descriptor, image-handles descriptor, attachment descriptor, images
// listing, image properties, imaging capabilities) with the XML builder, the
// streaming parser that reads them back into the same records, and the
// bounded walk over an Application Parameters header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stack/xml/xml_pars.h"

// Field sizes, terminator included.
inline constexpr size_t BIP_IMG_HDL_SIZE = 8;    // 7 digits
inline constexpr size_t BIP_NAME_SIZE = 201;
inline constexpr size_t BIP_DATE_SIZE = 17;      // YYYYMMDDTHHMMSS and an optional Z
inline constexpr size_t BIP_ENC_SIZE = 10;
inline constexpr size_t BIP_CTYPE_SIZE = 21;
inline constexpr size_t BIP_CHARSET_SIZE = 11;
inline constexpr size_t BIP_FNAME_SIZE = 21;     // friendly name

// Results of the builders and the parser (OBEX codes without the final bit).
inline constexpr uint8_t BIP_XML_MORE = 0x10;  // body continues in the next response
inline constexpr uint8_t BIP_XML_OK = 0x20;
inline constexpr uint8_t BIP_XML_BAD = 8;      // the object cannot be built or read

// Transformations (`bip_trns_array` order).
inline constexpr uint8_t BIP_TRNS_NONE = 0, BIP_TRNS_STRETCH = 1, BIP_TRNS_FILL = 2, BIP_TRNS_CROP = 3;

struct bip_img_desc {
  uint32_t size;
  uint16_t width, height, width2, height2;
  char encoding[BIP_ENC_SIZE];
  uint8_t transformation;
};

// Attachment descriptor flags set by the parser.
inline constexpr uint8_t BIP_ATT_CREATED = 0x02, BIP_ATT_CTYPE = 0x10, BIP_ATT_CHARSET = 0x20,
                         BIP_ATT_NAME = 0x40;
struct bip_att_desc {
  uint32_t size;
  uint8_t flags;  // non-zero = present
  char content_type[BIP_CTYPE_SIZE];
  char charset[BIP_CHARSET_SIZE];
  char name[BIP_NAME_SIZE];
  char created[BIP_DATE_SIZE];
};

// Image-handles filter flags, the same for a filter built and one parsed, so
// that a filter received and echoed back keeps its meaning.
inline constexpr uint8_t BIP_FLT_CREATED = 0x02, BIP_FLT_MODIFIED = 0x04, BIP_FLT_ENCODING = 0x10,
                         BIP_FLT_PIXEL = 0x20;
struct bip_hdl_filter {
  uint16_t width, height, width2, height2;
  uint8_t flags;
  char created_from[BIP_DATE_SIZE], created_to[BIP_DATE_SIZE];
  char modified_from[BIP_DATE_SIZE], modified_to[BIP_DATE_SIZE];
  char encoding[BIP_ENC_SIZE];
};

struct bip_list_entry {
  char handle[BIP_IMG_HDL_SIZE];
  char created[BIP_DATE_SIZE];
  char modified[BIP_DATE_SIZE];
};

struct bip_img_list {
  uint8_t num_entries;
  bip_list_entry* p_entries;
};

struct bip_att_fmt {
  char content_type[BIP_CTYPE_SIZE];
  char charset[BIP_CHARSET_SIZE];
};

inline constexpr uint8_t BIP_CAPS_PREF = 0x1, BIP_CAPS_FILTER = 0x2, BIP_CAPS_DPOF = 0x4;
struct bip_img_caps {
  bip_img_desc preferred;
  bip_img_desc* p_img_fmts;
  bip_att_fmt* p_att_fmts;
  uint8_t filt_created, filt_modified, filt_encoding, filt_pixel;
  uint8_t elem_flags;
  uint8_t num_img_fmts;
  uint8_t num_att_fmts;
  uint8_t dpof_standard, dpof_index, dpof_multiple, dpof_specific;
  uint8_t number_sets;
  uint8_t char_stamp;
  uint8_t trimming;
};

struct bip_prop_att {
  uint32_t size;
  char content_type[BIP_CTYPE_SIZE];
  char charset[BIP_CHARSET_SIZE];
  char name[BIP_NAME_SIZE];
  char created[BIP_DATE_SIZE];
  char modified[BIP_DATE_SIZE];
};

struct bip_img_props {
  bip_img_desc native;
  bip_img_desc* p_variants;
  bip_prop_att* p_atts;
  char handle[BIP_IMG_HDL_SIZE];
  char friendly_name[BIP_FNAME_SIZE];
  uint8_t num_variants;
  uint8_t num_atts;
};

// ---- Builders --------------------------------------------------------------
// Each writes at *pp (never at or past p_end) and leaves *pp on the
// terminator it wrote last. A failing builder restores *pp.

// Options of an image element.
inline constexpr uint8_t BIP_IMG_PIXEL_REQ = 1, BIP_IMG_RANGES = 2, BIP_IMG_EMPTY_PIXEL = 4,
                         BIP_IMG_SIZE = 8;
inline constexpr uint8_t BIP_DESC_PUT = BIP_IMG_PIXEL_REQ | BIP_IMG_SIZE;                       // 9
inline constexpr uint8_t BIP_DESC_GET = BIP_IMG_PIXEL_REQ | BIP_IMG_RANGES | BIP_IMG_EMPTY_PIXEL;  // 7

// The pixel text of W1, H1, W2, H2 under the options; false when the pixel
// is required and cannot be written. *present is false when no pixel
// attribute is to be written.
bool bip_pixel_text(uint16_t w1, uint16_t h1, uint16_t w2, uint16_t h2, uint8_t opts, char* out,
                    size_t out_size, bool* present);

uint8_t bip_bld_img_descriptor(char** pp, const char* p_end, const bip_img_desc* p_desc, uint8_t opts);
// An empty result (nothing written, *pp unchanged) when the filter has no flags.
uint8_t bip_bld_img_hdl_desc(char** pp, const char* p_end, const bip_hdl_filter* p_flt);
uint8_t bip_bld_att_desc(char** pp, const char* p_end, const bip_att_desc* p_att);

// Continuation of a body that spans several responses. Clear it before the
// first part; the builder keeps in it where the next part starts.
struct bip_bld_cont {
  uint8_t started;   // the root start tag has been written
  uint8_t section;   // properties and capabilities: which list is being written
  uint16_t next;     // index of the next entry of that list
};

// Body builders: BIP_XML_MORE when the body continues (call again with the
// same record and continuation for the next packet), BIP_XML_OK when it is
// complete, BIP_XML_BAD when the object cannot be built.
uint8_t bip_bld_img_list(char** pp, const char* p_end, const bip_img_list* p_list, bip_bld_cont* p_cont);
uint8_t bip_bld_img_props(char** pp, const char* p_end, const bip_img_props* p_props, bip_bld_cont* p_cont);
uint8_t bip_bld_img_caps(char** pp, const char* p_end, const bip_img_caps* p_caps, bip_bld_cont* p_cont);

// ---- Parser ----------------------------------------------------------------
// Root types.
inline constexpr uint8_t BIP_XP_ATT_DESC = 1, BIP_XP_IMG_CAPS = 2, BIP_XP_IMG_DESC = 3,
                         BIP_XP_HDL_DESC = 4, BIP_XP_IMG_PROPS = 5, BIP_XP_IMG_LIST = 6;
inline constexpr uint8_t BIP_XP_MAX_ITEMS = 142;
inline constexpr uint8_t BIP_XP_MAX_DEPTH = 8;

inline constexpr uint16_t BIP_XP_TEXT_SIZE = 4096;  // copied values of one batch
inline constexpr uint16_t BIP_XP_MAX_VALUE = 256;    // longest value kept (every field is shorter)

struct bip_xp_item {
  uint16_t off;  // value: offset in the state's text area
  uint16_t len;
  uint8_t token;
  uint8_t kind;  // tag, attribute, end of a start tag, end of an empty element, end tag
};

// Parser state; one per object being received. Held by the caller (the
// engine keeps it in a pool buffer).
struct bip_xp_state {
  uint8_t root;           // root token seen (0 none)
  uint8_t expect;         // root the caller expects
  uint8_t bad;            // a syntax error or an unexpected root
  uint8_t done;           // the root element closed
  // Element stack of the converted items, and of the parse in progress.
  uint8_t stack[BIP_XP_MAX_DEPTH];
  uint8_t depth;          // may exceed BIP_XP_MAX_DEPTH; deeper tokens are not kept
  uint8_t live_stack[BIP_XP_MAX_DEPTH];
  uint8_t live_depth;
  uint8_t n_items;
  uint8_t mark_items;
  uint8_t prev_event;
  const char* piece_begin;
  const char* piece_end;
  bip_xp_item items[BIP_XP_MAX_ITEMS + 8];
  // Values are copied while the parser's slice is valid (references are
  // resolved only during the callback).
  char text[BIP_XP_TEXT_SIZE];
  uint16_t text_used;
  uint8_t elems_done;  // image descriptor: the first image element has closed
  // Target record at the start of the caller's buffer; arrays behind it.
  uint8_t* p_target;
  size_t target_size;
  size_t arrays_used;  // bytes of arrays behind the record
  // Element being filled (a listing entry, variant, attachment or format).
  union {
    bip_list_entry entry;
    bip_img_desc img;
    bip_prop_att att;
    bip_att_fmt fmt;
  } cur;
  xml_pars_state xp;
  char carry[XML_TAIL_STORE_SIZE];
};

// Starts a parse of an object of root type expect into the record at the
// start of target (of target_size bytes; the record's arrays are placed
// behind it). The record is cleared.
void bip_xp_init(bip_xp_state* p_st, uint8_t expect, void* target, size_t target_size);
// Parses one piece (the piece is read in place and put back as it came).
// BIP_XML_OK when the object is complete, BIP_XML_MORE when more pieces are
// expected, BIP_XML_BAD for a malformed object or one of another root. last
// marks the final piece (the last body of the object): an object still
// incomplete after it is bad (a syntax error is only seen as a statement
// that never ends).
uint8_t bip_xp_parse(bip_xp_state* p_st, char* text, uint16_t len, bool last = false);

// ---- Application parameters --------------------------------------------------
inline constexpr uint8_t BIP_APH_NB_RET_HDLS = 1, BIP_APH_LIST_START_OFF = 2, BIP_APH_LATEST_IMGS = 3,
                         BIP_APH_PARTIAL_LEN = 4, BIP_APH_PARTIAL_OFF = 5, BIP_APH_TOTAL_SIZE = 6,
                         BIP_APH_END_FLAG = 7, BIP_APH_REMOTE_DISP = 8, BIP_APH_SERVICE_ID = 9,
                         BIP_APH_STORE_FLAG = 10;
// Value size of a tag (0 for an unknown tag).
uint8_t bip_aph_value_size(uint8_t tag);

// Walks an Application Parameters header value of len bytes by its length
// bytes. For each expected tag (tags[i]) out[i] receives the value of the
// first item with that tag whose length equals the tag's size and which lies
// wholly inside the header, or null. Items of unknown tags, of a wrong
// length, and repeats are ignored; a length running past the header ends the
// walk. Returns the number of expected tags found.
uint8_t bip_int_read_app_params(const uint8_t* p_hdr, uint16_t len, const uint8_t* tags, uint8_t n_tags,
                                const uint8_t** out);
// Appends one item (tag, size, value big-endian) at p within room bytes;
// returns the bytes written, 0 when it does not fit or the tag is unknown.
uint16_t bip_int_add_app_param(uint8_t* p, uint16_t room, uint8_t tag, uint32_t value);
uint16_t bip_int_add_app_param_bytes(uint8_t* p, uint16_t room, uint8_t tag, const uint8_t* value);
