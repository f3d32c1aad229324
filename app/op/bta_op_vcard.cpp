// vCard formatter. Building writes through the bounded writer into the
// caller's buffer; parsing reads the caller's card through positions that
// are checked against the end of the data before every byte.
#include "app/op/bta_op_vcard.h"

#include <cctype>
#include <cstddef>
#include <cstring>

#include "kernel/byte_stream.h"

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------
const bta_op_param_entry bta_op_vcard_adr[7] = {
    {nullptr, 6}, {"DOM", 4}, {"INTL", 5}, {"POSTAL", 7}, {"PARCEL", 7}, {"HOME", 5}, {"WORK", 5},
};
// In this and the other parameter tables entry 0 holds the number of entries that follow, not a
// name. Every other length is the name plus one byte for the separator in front, so INTERNET
// counts 9.
const bta_op_param_entry bta_op_vcard_email[4] = {
    {nullptr, 3}, {"PREF", 5}, {"INTERNET", 9}, {"X400", 5},
};
const bta_op_param_entry bta_op_vcard_tel[9] = {
    {nullptr, 8}, {"PREF", 5}, {"WORK", 5}, {"HOME", 5}, {"VOICE", 6},
    {"FAX", 4},   {"MSG", 4},  {"CELL", 5}, {"PAGER", 6},
};
const bta_op_param_entry bta_op_vcard_photo[5] = {
    {nullptr, 4}, {"VALUE=URI", 10}, {"VALUE=URL", 10}, {"JPEG", 5}, {"GIF", 4},
};
const bta_op_param_entry bta_op_vcard_sound[5] = {
    {nullptr, 4}, {"VALUE=URI", 10}, {"VALUE=URL", 10}, {"BASIC", 6}, {"WAVE", 5},
};

// The parser takes the first table name that the property's name begins with, so NOTE and NICKNAME
// must stay ahead of N. Each length adds 3 for the colon and the CR LF. The index also selects the
// property's bit in the filter mask table, so both tables must keep one order.
const bta_op_prop_entry bta_op_vcard_tbl[BTA_OP_VCARD_MAX + 1] = {
    {nullptr, nullptr, BTA_OP_VCARD_MAX},
    {"ADR", bta_op_vcard_adr, 3 + 3},
    {"EMAIL", bta_op_vcard_email, 5 + 3},
    {"FN", nullptr, 2 + 3},
    {"NOTE", nullptr, 4 + 3},
    {"NICKNAME", nullptr, 8 + 3},
    {"N", nullptr, 1 + 3},
    {"ORG", nullptr, 3 + 3},
    {"TEL", bta_op_vcard_tel, 3 + 3},
    {"TITLE", nullptr, 5 + 3},
    {"URL", nullptr, 3 + 3},
    {"X-IRMC-LUID", nullptr, 11 + 3},
    {"BDAY", nullptr, 4 + 3},
    {"PHOTO", bta_op_vcard_photo, 5 + 3},
    {"SOUND", bta_op_vcard_sound, 5 + 3},
    {"X-IRMC-CALL-DATETIME", nullptr, 20 + 3},
};

const bta_op_enc_entry bta_op_encodings[5] = {
    {nullptr, 0}, {"QUOTED-PRINTABLE", 26}, {"8BIT", 14}, {"b", 11}, {"BASE64", 16},
};

// The text ;CHARSET= adds 9 bytes to each name, which makes UTF-8 count 14. The position is the
// charset number kept in a property's parameters, and the lookups use the last one, 16, as their
// limit.
const bta_op_enc_entry bta_op_charsets[17] = {
    {nullptr, 0},          {"BIG5", 13},        {"EUC-JP", 15},     {"EUC-KR", 15},     {"GB2312", 15},
    {"ISO-2022-JP", 20},   {"ISO-8859-1", 19},  {"ISO-8859-2", 19}, {"ISO-8859-3", 19}, {"ISO-8859-4", 19},
    {"ISO-8859-5", 19},    {"ISO-8859-6", 19},  {"ISO-8859-7", 19}, {"ISO-8859-8", 19}, {"KOI8-R", 15},
    {"SHIFT_JIS", 18},     {"UTF-8", 14},
};

const char* const bta_op_media[2] = {"PHOTO", "SOUND"};
const char bta_op_encoding[] = "ENCODING=";
const char bta_op_charset[] = "CHARSET=";
const char bta_op_param_type_hdr[] = "TYPE=";
const char bta_op_vcard_21_begin[] = "BEGIN:VCARD\r\nVERSION:2.1\r\n";
const char bta_op_vcard_30_begin[] = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
const char bta_op_vcard_prs_begin[] = "BEGIN:VCARD\r\n";
const char bta_op_vcard_end[] = "END:VCARD\r\n";

// Filter bits follow the phonebook-access property selector numbering.
const uint32_t bta_op_vcard_prop_filter_mask[BTA_OP_VCARD_MAX + 1] = {
    0,          // no property
    1u << 5,    // ADR
    1u << 8,    // EMAIL
    1u << 1,    // FN
    1u << 17,   // NOTE
    1u << 23,   // NICKNAME
    1u << 2,    // N
    1u << 16,   // ORG
    1u << 7,    // TEL
    1u << 12,   // TITLE
    1u << 20,   // URL
    1u << 21,   // X-IRMC-LUID
    1u << 4,    // BDAY
    1u << 3,    // PHOTO
    1u << 19,   // SOUND
    1u << 28,   // X-IRMC-CALL-DATETIME
};
const bta_op_filter_mask_tbl bta_op_vcard_prop_filter_mask_tbl = {bta_op_vcard_prop_filter_mask, BTA_OP_VCARD_MAX};

// The three numbers are the 26 bytes of BEGIN and VERSION (13 each), the 11 of END:VCARD with its
// CR LF, and their sum 37, the smallest card. They must follow any change of the texts, as the
// build reserves space by them.
const bta_op_obj_desc bta_op_vcard_21_bld = {bta_op_vcard_tbl, 1, bta_op_vcard_21_begin, bta_op_vcard_end,
                                             26, 11, 37, &bta_op_vcard_prop_filter_mask_tbl};
const bta_op_obj_desc bta_op_vcard_30_bld = {bta_op_vcard_tbl, 2, bta_op_vcard_30_begin, bta_op_vcard_end,
                                             26, 11, 37, &bta_op_vcard_prop_filter_mask_tbl};
// Parsing applies no filter, hence the null. Its begin text leaves out VERSION, so the parser
// starts on that line and drops it as an unknown property.
const bta_op_obj_desc bta_op_vcard_21_prs = {bta_op_vcard_tbl, 1, bta_op_vcard_prs_begin, bta_op_vcard_end,
                                             26, 11, 37, nullptr};
const bta_op_obj_desc bta_op_vcard_30_prs = {bta_op_vcard_tbl, 2, bta_op_vcard_prs_begin, bta_op_vcard_end,
                                             26, 11, 37, nullptr};

namespace {

// Shared by all builds: the mask stays in force for each later BTA_OpBuildCard until it is set
// again, and 0 lets every property through. Parsing does not look at it.
uint32_t bta_op_prop_filter_mask = 0;

constexpr uint8_t kVcardVersion30 = 2;
constexpr uint32_t kTypeBits = 8;  // type bits 8..15

uint32_t bta_op_enc_index(uint32_t params) {
  const uint32_t i = params & BTA_OP_ENC_MASK;
  return i <= BTA_OP_ENC_BASE64 ? i : 0;
}

uint32_t bta_op_charset_index(uint32_t params) {
  const uint32_t i = (params & BTA_OP_CHARSET_MASK) >> BTA_OP_CHARSET_SHIFT;
  return i <= 16 ? i : 0;
}

bool bta_op_type_set(uint32_t params, uint32_t entry) { return (params & BTA_OP_TYPE(entry)) != 0; }

bool bta_op_is_media(uint16_t index) { return index == BTA_OP_VCARD_PHOTO || index == BTA_OP_VCARD_SOUND; }

uint8_t bta_op_param_count(const bta_op_param_entry* p_tbl) {
  if (!p_tbl) return 0;
  return p_tbl[0].len < kTypeBits ? p_tbl[0].len : kTypeBits;
}

bool bta_op_raw_written(const bta_op_card_prop& prop) {
  return prop.parameters == 0 && prop.p_param && prop.param_len;
}

// Length of a property's line as the build budget counts it.
uint32_t bta_op_prop_len(const bta_op_obj_desc* p_desc, const bta_op_card_prop& prop) {
  const bta_op_prop_entry& e = p_desc->p_tbl[prop.name];
  // The result must not be less than what the writers produce, or the budget in bta_op_build_obj
  // would wrap below zero. TEL with HOME and the value 123 in a 3.0 card: 6 + 3, then 5 for HOME
  // and 5 for TYPE= make 19, the size of TEL;TYPE=HOME:123 with its CR LF.
  uint32_t len = e.len + (prop.p_data ? prop.len : 0u);
  len += bta_op_encodings[bta_op_enc_index(prop.parameters)].len;
  len += bta_op_charsets[bta_op_charset_index(prop.parameters)].len;
  const uint8_t n = bta_op_param_count(e.p_param_tbl);
  uint32_t first_type = 0;
  for (uint32_t i = 1; i <= n; ++i) {
    if (bta_op_type_set(prop.parameters, i)) {
      len += e.p_param_tbl[i].len;
      if (!first_type) first_type = i;
    }
  }
  // "TYPE=" is written before a 3.0 type list, and before a media type
  // (entries 3 and 4; the VALUE= entries stand alone).
  if (first_type) {
    if (bta_op_is_media(prop.name)) {
      if (first_type >= 3) len += 5;
    } else if (p_desc->version == kVcardVersion30) {
      len += 5;
    }
  }
  if (bta_op_raw_written(prop)) len += 1u + prop.param_len;
  return len;
}

// A 3.0 card carries no charset and no encoding other than "b".
bool bta_op_param_conflict(const bta_op_obj_desc* p_desc, uint32_t params) {
  if (p_desc->version != kVcardVersion30 || params == 0) return false;
  if (bta_op_charset_index(params) != 0) return true;
  const uint32_t enc = bta_op_enc_index(params);
  return enc != 0 && enc != BTA_OP_ENC_B;
}

void bta_op_put(zml::ByteWriter& w, const char* s) { w.bytes(s, std::strlen(s)); }

void bta_op_add_encoding(zml::ByteWriter& w, uint32_t params) {
  const uint32_t enc = bta_op_enc_index(params);
  if (!enc) return;
  w.u8(';');
  bta_op_put(w, bta_op_encoding);
  bta_op_put(w, bta_op_encodings[enc].p_name);
}

void bta_op_add_raw(zml::ByteWriter& w, const bta_op_card_prop& prop) {
  if (!bta_op_raw_written(prop)) return;
  w.u8(';');
  w.bytes(prop.p_param, prop.param_len);
}

void bta_op_add_param(zml::ByteWriter& w, const bta_op_obj_desc* p_desc, const bta_op_card_prop& prop) {
  if (prop.parameters == 0) {
    bta_op_add_raw(w, prop);
    return;
  }
  bta_op_add_encoding(w, prop.parameters);
  const uint32_t cs = bta_op_charset_index(prop.parameters);
  if (cs) {
    w.u8(';');
    bta_op_put(w, bta_op_charset);
    bta_op_put(w, bta_op_charsets[cs].p_name);
  }
  const bta_op_param_entry* p_tbl = p_desc->p_tbl[prop.name].p_param_tbl;
  const uint8_t n = bta_op_param_count(p_tbl);
  bool first = true;
  for (uint32_t i = 1; i <= n; ++i) {
    if (!bta_op_type_set(prop.parameters, i)) continue;
    if (p_desc->version == kVcardVersion30) {
      if (first) {
        w.u8(';');
        bta_op_put(w, bta_op_param_type_hdr);
      } else {
        w.u8(',');
      }
    } else {
      w.u8(';');
    }
    bta_op_put(w, p_tbl[i].p_name);
    first = false;
  }
}

// Writes one type at most, the lowest set one, and no charset. Entries 1 and 2 hold a whole VALUE=
// parameter, so only the later ones, such as JPEG, get TYPE= in front, whatever the card version.
void bta_op_add_media_param(zml::ByteWriter& w, const bta_op_obj_desc* p_desc, const bta_op_card_prop& prop) {
  if (prop.parameters == 0) {
    bta_op_add_raw(w, prop);
    return;
  }
  bta_op_add_encoding(w, prop.parameters);
  const bta_op_param_entry* p_tbl = p_desc->p_tbl[prop.name].p_param_tbl;
  const uint8_t n = bta_op_param_count(p_tbl);
  for (uint32_t i = 1; i <= n; ++i) {
    if (!bta_op_type_set(prop.parameters, i)) continue;
    w.u8(';');
    if (i >= 3) bta_op_put(w, bta_op_param_type_hdr);
    bta_op_put(w, p_tbl[i].p_name);
    break;
  }
}

// p_len is the buffer size on entry and the card size on return. An error among the properties
// stops the loop but the END line still follows, so a result other than BTA_OP_OK may come with a
// closed, shorter card and a length above 0.
uint8_t bta_op_build_obj(const bta_op_obj_desc* p_desc, uint8_t* p_card, uint16_t* p_len,
                         const bta_op_card_prop* p_props, uint8_t num_props) {
  const uint16_t cap = *p_len;
  if (!p_card || cap < p_desc->min_len) {
    *p_len = 0;
    return BTA_OP_MEM;
  }
  zml::ByteWriter w(p_card, cap);
  // Setting aside the 37 bytes of BEGIN, VERSION and END first keeps room for the END line however
  // many properties are written. A 100-byte buffer leaves 63 for properties.
  uint32_t budget = cap - uint32_t(p_desc->min_len);
  w.bytes(p_desc->p_begin, p_desc->begin_len);

  uint8_t result = BTA_OP_OK;
  if (num_props && !p_props) result = BTA_OP_FAIL;
  for (uint8_t i = 0; result == BTA_OP_OK && i < num_props; ++i) {
    const bta_op_card_prop& prop = p_props[i];
    if (prop.name == 0 || prop.name > BTA_OP_VCARD_MAX) {
      result = BTA_OP_FAIL;
      break;
    }
    const uint32_t line = bta_op_prop_len(p_desc, prop);
    // Tested for the whole line before any byte of it is written, so that a full buffer does not
    // leave half a property in the card.
    if (line > budget) {
      result = BTA_OP_MEM;
      break;
    }
    const uint32_t mask = bta_op_prop_filter_mask;
    // With mask 0x80 only TEL, bit 7, passes and even N is left out.
    const bool filtered = mask != 0 && (mask & p_desc->p_filter->p_mask[prop.name]) == 0;
    if (filtered || bta_op_param_conflict(p_desc, prop.parameters)) continue;

    const size_t before = w.written();
    bta_op_put(w, p_desc->p_tbl[prop.name].p_name);
    if (bta_op_is_media(prop.name))
      bta_op_add_media_param(w, p_desc, prop);
    else
      bta_op_add_param(w, p_desc, prop);
    // The call record carries its kind in front of the time: "MISSED:2005...".
    w.u8(prop.name == BTA_OP_VCARD_CALL ? ';' : ':');
    if (prop.p_data && prop.len) w.bytes(prop.p_data, prop.len);
    w.u8('\r');
    w.u8('\n');
    // Takes off what was really written, not the estimate: for PHOTO and SOUND the estimate counts
    // every set type and the charset, though one type at most is written.
    budget -= static_cast<uint32_t>(w.written() - before);
  }
  w.bytes(p_desc->p_end, p_desc->end_len);
  *p_len = w.ok() ? static_cast<uint16_t>(w.written()) : 0;
  return w.ok() ? result : BTA_OP_MEM;
}

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

// Case-insensitive match of name (n bytes) at p, with avail bytes readable.
bool bta_op_match(const uint8_t* p, size_t avail, const char* name, size_t n) {
  if (avail < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(p[i]) != std::toupper(static_cast<uint8_t>(name[i]))) return false;
  return true;
}

// Start of the line after the one p is on: the byte after a CR LF that is
// not followed by a tab or a space (a folded line continues its line).
// Null when there is none.
const uint8_t* bta_op_next_line(const uint8_t* p, const uint8_t* p_end) {
  // Three bytes are needed because the one after CR LF tells a new line from a fold; a CR LF that
  // ends the data therefore starts no line.
  while (p_end - p >= 3) {
    if (p[0] == '\r' && p[1] == '\n' && p[2] != ' ' && p[2] != '\t') return p + 2;
    ++p;
  }
  return nullptr;
}

struct ParamText {
  const uint8_t* p;
  size_t n;
};

uint32_t bta_op_find_enc(const ParamText& v) {
  for (uint32_t i = 1; i <= BTA_OP_ENC_BASE64; ++i) {
    const char* name = bta_op_encodings[i].p_name;
    if (v.n == std::strlen(name) && bta_op_match(v.p, v.n, name, v.n)) return i;
  }
  return 0;
}

uint32_t bta_op_find_charset(const ParamText& v) {
  for (uint32_t i = 1; i <= 16; ++i) {
    const char* name = bta_op_charsets[i].p_name;
    // Without the length test a shortened value such as ISO would match ISO-2022-JP, since only as
    // many characters as the value has are compared.
    if (v.n == std::strlen(name) && bta_op_match(v.p, v.n, name, v.n)) return i;
  }
  return 0;
}

// Fills the caller's entries with pointers into the card, so the card must outlive them. Values
// keep their folds and encoding as received. p_num_props is the room on entry and the number found
// on return; properties beyond the room are dropped and the result is still BTA_OP_OK.
uint8_t bta_op_parse_obj(const bta_op_obj_desc* p_desc, bta_op_card_prop* p_props, uint8_t* p_num_props,
                         uint8_t* p_card, uint16_t card_len) {
  const uint8_t size = *p_num_props;
  *p_num_props = 0;
  if (!p_card || card_len < p_desc->min_len) return BTA_OP_FAIL;
  const uint8_t* const p_end = p_card + card_len;
  const uint8_t* p = bta_op_scanstr(p_card, p_end, p_desc->p_begin);
  if (!p) return BTA_OP_FAIL;

  uint8_t count = 0;
  bta_op_card_prop scratch{};
  while (count < size) {
    // A blank line (the end of a 2.1 base64 value) holds no property.
    while (p_end - p >= 2 && p[0] == '\r' && p[1] == '\n') p += 2;
    // Property name, after an optional group prefix ("item1.TEL").
    const uint8_t* q = p;
    while (q < p_end && *q != '.' && *q != ';' && *q != ':') ++q;
    if (q >= p_end) break;
    const uint8_t* name = p;
    if (*q == '.') {
      // The group is dropped: for item1.TEL the name becomes TEL, and a dot no longer ends the
      // name in the second scan.
      name = q + 1;
      q = name;
      while (q < p_end && *q != ';' && *q != ':') ++q;
      if (q >= p_end) break;
    }
    const size_t name_len = static_cast<size_t>(q - name);
    uint16_t index = 0;
    for (uint16_t i = 1; i <= BTA_OP_VCARD_MAX; ++i) {
      const char* tname = p_desc->p_tbl[i].p_name;
      const size_t tlen = std::strlen(tname);
      if (name_len >= tlen && bta_op_match(name, name_len, tname, tlen)) {
        index = i;
        break;
      }
    }

    // An unknown property (VERSION, END, REV ...) is read the same way, so
    // that its end is found by the same rules (a quoted-printable value of
    // an unknown property may run over several lines), and then dropped.
    bta_op_card_prop& prop = index ? p_props[count] : scratch;
    // Every field is reset, as the slot may still hold a property that was read before and not
    // counted because its value was empty.
    prop.name = index;
    prop.parameters = 0;
    prop.p_param = nullptr;
    prop.param_len = 0;
    prop.p_data = nullptr;
    prop.len = 0;
    const bta_op_param_entry* p_tbl = index ? p_desc->p_tbl[index].p_param_tbl : nullptr;
    bool qp = false;
    const uint8_t* raw_end = nullptr;

    // Parameters, separated by ';' or ',', up to the ':'.
    while (q < p_end && *q != ':') {
      const uint8_t* ps = q + 1;
      const uint8_t* pe = ps;
      while (pe < p_end && *pe != ';' && *pe != ',' && *pe != ':') ++pe;
      if (pe >= p_end) {
        q = pe;
        break;
      }
      ParamText t{ps, static_cast<size_t>(pe - ps)};
      const size_t enc_kw = sizeof(bta_op_encoding) - 1;
      const size_t cs_kw = sizeof(bta_op_charset) - 1;
      uint32_t hit;
      if (bta_op_match(t.p, t.n, bta_op_encoding, enc_kw) &&
          (hit = bta_op_find_enc({t.p + enc_kw, t.n - enc_kw})) != 0) {
        prop.parameters = (prop.parameters & ~BTA_OP_ENC_MASK) | hit;
        if (hit == BTA_OP_ENC_QUOTED_PRINTABLE) qp = true;
      } else if (bta_op_match(t.p, t.n, bta_op_charset, cs_kw) &&
                 (hit = bta_op_find_charset({t.p + cs_kw, t.n - cs_kw})) != 0) {
        prop.parameters = (prop.parameters & ~BTA_OP_CHARSET_MASK) | BTA_OP_CHARSET(hit);
      } else if (p_tbl) {
        // The comma splits a 3.0 list, so TYPE=HOME,CELL arrives as TYPE=HOME and CELL. Removing
        // the keyword when present lets both, and the bare 2.1 form, match the table. A word not
        // in the table sets no bit.
        const size_t type_kw = sizeof(bta_op_param_type_hdr) - 1;
        if (bta_op_match(t.p, t.n, bta_op_param_type_hdr, type_kw)) {
          t.p += type_kw;
          t.n -= type_kw;
        }
        for (uint32_t i = bta_op_param_count(p_tbl); i >= 1; --i) {
          const size_t elen = std::strlen(p_tbl[i].p_name);
          if (bta_op_match(t.p, t.n, p_tbl[i].p_name, elen)) {
            prop.parameters |= BTA_OP_TYPE(i);
            break;
          }
        }
      } else {
        // Kept as it stands: from the first such parameter to the end of
        // the last one.
        if (!prop.p_param) prop.p_param = const_cast<uint8_t*>(ps);
        raw_end = pe;
      }
      q = pe;
    }
    if (q >= p_end) break;
    // For N;LANGUAGE=en;CHARSET=UTF-8;X=1 the raw text runs from LANGUAGE to X=1, 29 bytes, with
    // the recognised charset inside it.
    if (prop.p_param && raw_end) prop.param_len = static_cast<uint16_t>(raw_end - prop.p_param);

    // The value runs to the CR LF that ends the line: not one that a fold
    // (tab or space) or, on a quoted-printable line, a soft break ('=')
    // continues.
    const uint8_t* v = q + 1;
    const uint8_t* e = v;
    bool closed = false;
    while (p_end - e >= 3) {
      if (e[0] == '\r' && e[1] == '\n' && e[2] != ' ' && e[2] != '\t' && !(qp && e > v && e[-1] == '=')) {
        closed = true;
        break;
      }
      ++e;
    }
    // The scan needs a byte after the CR LF, so an END:VCARD line that closes the data ends the
    // loop here. A value cut off by the end of the data is dropped in the same way.
    if (!closed) break;
    prop.p_data = const_cast<uint8_t*>(v);
    prop.len = static_cast<uint16_t>(e - v);
    // A known property with an empty value is not counted; the next one is written over its slot.
    if (index && prop.len) ++count;
    p = e + 2;
  }
  *p_num_props = count;
  // Also returned when no property was found; BTA_OP_FAIL is kept for a card that is too short or
  // has no BEGIN line.
  return BTA_OP_OK;
}

// Name match of the property lookup: the table name, compared
// case-insensitively, and the asked name ends there or goes on with a
// parameter or value separator (so "NOTE" never finds N).
bool bta_op_name_matches(const char* tname, const char* asked) {
  const size_t n = std::strlen(tname);
  if (bta_op_strnicmp(tname, asked, static_cast<uint32_t>(n)) != 0) return false;
  if (std::strlen(asked) < n) return false;
  // TEL;HOME finds the first TEL property of any type, as the part after the semicolon is not
  // compared.
  const char next = asked[n];
  return next == '\0' || next == ';' || next == ':';
}

}  // namespace

// ---------------------------------------------------------------------------
// Interfaces
// ---------------------------------------------------------------------------
int bta_op_strnicmp(const char* p_str1, const char* p_str2, uint32_t n) {
  if (!p_str1 || !p_str2) return p_str1 == p_str2 ? 0 : 1;
  // Only the end of p_str1 stops the loop early, so the order of the arguments matters: with n of
  // 5, TEL against TELEX gives 0, but TELEX against TEL differs at the fourth character.
  for (uint32_t i = 0; i < n && p_str1[i]; ++i) {
    const int a = std::toupper(static_cast<unsigned char>(p_str1[i]));
    const int b = std::toupper(static_cast<unsigned char>(p_str2[i]));
    if (a != b) return a - b;
  }
  return 0;
}

// Tests p_str at p and then at each following line start, so p must itself be the start of a line
// and a match in the middle of a line is not seen. The result points just behind the matched text.
const uint8_t* bta_op_scanstr(const uint8_t* p, const uint8_t* p_end, const char* p_str) {
  if (!p || !p_end || !p_str) return nullptr;
  const size_t n = std::strlen(p_str);
  while (p && p_end - p >= 4) {
    // vCard names are case-insensitive ("BEGIN:vCard" is the same line).
    if (bta_op_match(p, static_cast<size_t>(p_end - p), p_str, n)) return p + n;
    p = bta_op_next_line(p, p_end);
  }
  return nullptr;
}

void bta_op_set_prop_filter_mask(uint32_t mask) { bta_op_prop_filter_mask = mask; }

void BTA_OpSetCardPropFilterMask(uint32_t mask) { bta_op_set_prop_filter_mask(mask); }

uint8_t BTA_OpBuildCard(uint8_t* p_card, uint16_t* p_len, uint8_t version, const bta_op_card_prop* p_props,
                        uint8_t num_props) {
  if (!p_len) return BTA_OP_MEM;
  const bta_op_obj_desc* p_desc;
  if (version == BTA_OP_VCARD21_FMT) {
    p_desc = &bta_op_vcard_21_bld;
  } else if (version == BTA_OP_VCARD30_FMT) {
    p_desc = &bta_op_vcard_30_bld;
  } else {
    *p_len = 0;
    return BTA_OP_FAIL;
  }
  return bta_op_build_obj(p_desc, p_card, p_len, p_props, num_props);
}

uint8_t BTA_OpParseCard(bta_op_card_prop* p_props, uint8_t* p_num_props, uint8_t* p_card, uint16_t card_len) {
  if (!p_num_props) return BTA_OP_FAIL;
  if (!p_props || !p_card) {
    *p_num_props = 0;
    return BTA_OP_FAIL;
  }
  const uint8_t* const p_end = p_card + card_len;
  // The version is taken from a VERSION line directly after BEGIN; a card with another line
  // between them is refused. bta_op_parse_obj does not read the version, so both descriptors parse
  // by the same rules.
  const bta_op_obj_desc* p_desc = nullptr;
  if (bta_op_scanstr(p_card, p_end, bta_op_vcard_21_begin))
    p_desc = &bta_op_vcard_21_prs;
  else if (bta_op_scanstr(p_card, p_end, bta_op_vcard_30_begin))
    p_desc = &bta_op_vcard_30_prs;
  if (!p_desc) {
    *p_num_props = 0;
    return BTA_OP_FAIL;
  }
  return bta_op_parse_obj(p_desc, p_props, p_num_props, p_card, card_len);
}

// p_len holds the buffer size on entry and the value's size on return, 0 on errors. The first
// property of the asked name wins, and the copy gets no terminating zero.
uint8_t BTA_OpGetCardProperty(uint8_t* p_value, int16_t* p_len, const bta_op_card_prop* p_props, uint8_t num_props,
                              const char* p_name) {
  if (!p_len) return BTA_OP_FAIL;
  const int16_t cap = *p_len;
  *p_len = 0;
  if (!p_props || !p_name || num_props == 0) return BTA_OP_FAIL;
  for (uint8_t i = 0; i < num_props; ++i) {
    const bta_op_card_prop& prop = p_props[i];
    // A number outside the table ends the search, which also keeps the table lookup below in
    // range; entry 0 has no name to compare.
    if (prop.name == 0 || prop.name > BTA_OP_VCARD_MAX) break;
    if (!bta_op_name_matches(bta_op_vcard_tbl[prop.name].p_name, p_name)) continue;
    const uint16_t len = prop.p_data ? prop.len : 0;
    // The negative check comes before the cast, which would turn -1 into 65535 and let a value of
    // any length pass. Getting past this line also means len is at most 32767, so it fits int16_t.
    if (cap < 0 || len > static_cast<uint16_t>(cap) || (len && !p_value)) return BTA_OP_MEM;
    if (len) std::memcpy(p_value, prop.p_data, len);
    *p_len = static_cast<int16_t>(len);
    return BTA_OP_OK;
  }
  return BTA_OP_FAIL;
}
