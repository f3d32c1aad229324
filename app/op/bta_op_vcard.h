// vCard formatter of the object-push module: property records to vCard 2.1
// or 3.0 text, and received vCard 2.1 or 3.0 text to property records.
// Values are carried as they stand (quoted-printable or base64 text is not
// decoded here); parsed records point into the caller's card data.
#pragma once

#include <cstdint>

// Object formats (bta_op_fmt) this formatter handles.
inline constexpr uint8_t BTA_OP_VCARD21_FMT = 1;
inline constexpr uint8_t BTA_OP_VCARD30_FMT = 2;

// Results.
inline constexpr uint8_t BTA_OP_OK = 0;
inline constexpr uint8_t BTA_OP_FAIL = 1;       // build: unknown version or bad record; parse: no vCard; lookup: not found
inline constexpr uint8_t BTA_OP_MEM = 2;        // build: buffer too short; lookup: value longer than the caller's buffer

// Property indexes into bta_op_vcard_tbl.
inline constexpr uint16_t BTA_OP_VCARD_ADR = 1;
inline constexpr uint16_t BTA_OP_VCARD_EMAIL = 2;
inline constexpr uint16_t BTA_OP_VCARD_FN = 3;
inline constexpr uint16_t BTA_OP_VCARD_NOTE = 4;
inline constexpr uint16_t BTA_OP_VCARD_NICKNAME = 5;
inline constexpr uint16_t BTA_OP_VCARD_N = 6;
inline constexpr uint16_t BTA_OP_VCARD_ORG = 7;
inline constexpr uint16_t BTA_OP_VCARD_TEL = 8;
inline constexpr uint16_t BTA_OP_VCARD_TITLE = 9;
inline constexpr uint16_t BTA_OP_VCARD_URL = 10;
inline constexpr uint16_t BTA_OP_VCARD_LUID = 11;
inline constexpr uint16_t BTA_OP_VCARD_BDAY = 12;
inline constexpr uint16_t BTA_OP_VCARD_PHOTO = 13;
inline constexpr uint16_t BTA_OP_VCARD_SOUND = 14;
inline constexpr uint16_t BTA_OP_VCARD_CALL = 15;
inline constexpr uint16_t BTA_OP_VCARD_MAX = 15;

// Parameter word: bits 0-2 encoding, bits 3-7 charset, bits 8-15 type bits
// (bit 7 + n selects entry n of the property's parameter table).
inline constexpr uint32_t BTA_OP_ENC_MASK = 0x07;
inline constexpr uint32_t BTA_OP_CHARSET_SHIFT = 3;
inline constexpr uint32_t BTA_OP_CHARSET_MASK = 0xF8;
inline constexpr uint32_t BTA_OP_TYPE_SHIFT = 7;

inline constexpr uint32_t BTA_OP_ENC_QUOTED_PRINTABLE = 1;
inline constexpr uint32_t BTA_OP_ENC_8BIT = 2;
inline constexpr uint32_t BTA_OP_ENC_B = 3;
inline constexpr uint32_t BTA_OP_ENC_BASE64 = 4;

inline constexpr uint32_t BTA_OP_CHARSET(uint32_t index) { return index << BTA_OP_CHARSET_SHIFT; }
inline constexpr uint32_t BTA_OP_CHAR_BIG5 = BTA_OP_CHARSET(1);
inline constexpr uint32_t BTA_OP_CHAR_EUC_JP = BTA_OP_CHARSET(2);
inline constexpr uint32_t BTA_OP_CHAR_EUC_KR = BTA_OP_CHARSET(3);
inline constexpr uint32_t BTA_OP_CHAR_GB2312 = BTA_OP_CHARSET(4);
inline constexpr uint32_t BTA_OP_CHAR_ISO_2022_JP = BTA_OP_CHARSET(5);
inline constexpr uint32_t BTA_OP_CHAR_ISO_8859_1 = BTA_OP_CHARSET(6);
inline constexpr uint32_t BTA_OP_CHAR_ISO_8859_2 = BTA_OP_CHARSET(7);
inline constexpr uint32_t BTA_OP_CHAR_ISO_8859_3 = BTA_OP_CHARSET(8);
inline constexpr uint32_t BTA_OP_CHAR_ISO_8859_4 = BTA_OP_CHARSET(9);
inline constexpr uint32_t BTA_OP_CHAR_ISO_8859_5 = BTA_OP_CHARSET(10);
inline constexpr uint32_t BTA_OP_CHAR_ISO_8859_6 = BTA_OP_CHARSET(11);
inline constexpr uint32_t BTA_OP_CHAR_ISO_8859_7 = BTA_OP_CHARSET(12);
inline constexpr uint32_t BTA_OP_CHAR_ISO_8859_8 = BTA_OP_CHARSET(13);
inline constexpr uint32_t BTA_OP_CHAR_KOI8_R = BTA_OP_CHARSET(14);
inline constexpr uint32_t BTA_OP_CHAR_SHIFT_JIS = BTA_OP_CHARSET(15);
inline constexpr uint32_t BTA_OP_CHAR_UTF_8 = BTA_OP_CHARSET(16);

inline constexpr uint32_t BTA_OP_TYPE(uint32_t entry) { return 1u << (BTA_OP_TYPE_SHIFT + entry); }
// ADR
inline constexpr uint32_t BTA_OP_ADR_DOM = BTA_OP_TYPE(1);
inline constexpr uint32_t BTA_OP_ADR_INTL = BTA_OP_TYPE(2);
inline constexpr uint32_t BTA_OP_ADR_POSTAL = BTA_OP_TYPE(3);
inline constexpr uint32_t BTA_OP_ADR_PARCEL = BTA_OP_TYPE(4);
inline constexpr uint32_t BTA_OP_ADR_HOME = BTA_OP_TYPE(5);
inline constexpr uint32_t BTA_OP_ADR_WORK = BTA_OP_TYPE(6);
// EMAIL
inline constexpr uint32_t BTA_OP_EMAIL_PREF = BTA_OP_TYPE(1);
inline constexpr uint32_t BTA_OP_EMAIL_INTERNET = BTA_OP_TYPE(2);
inline constexpr uint32_t BTA_OP_EMAIL_X400 = BTA_OP_TYPE(3);
// TEL
inline constexpr uint32_t BTA_OP_TEL_PREF = BTA_OP_TYPE(1);
inline constexpr uint32_t BTA_OP_TEL_WORK = BTA_OP_TYPE(2);
inline constexpr uint32_t BTA_OP_TEL_HOME = BTA_OP_TYPE(3);
inline constexpr uint32_t BTA_OP_TEL_VOICE = BTA_OP_TYPE(4);
inline constexpr uint32_t BTA_OP_TEL_FAX = BTA_OP_TYPE(5);
inline constexpr uint32_t BTA_OP_TEL_MSG = BTA_OP_TYPE(6);
inline constexpr uint32_t BTA_OP_TEL_CELL = BTA_OP_TYPE(7);
inline constexpr uint32_t BTA_OP_TEL_PAGER = BTA_OP_TYPE(8);
// PHOTO and SOUND
inline constexpr uint32_t BTA_OP_MEDIA_VALUE_URI = BTA_OP_TYPE(1);
inline constexpr uint32_t BTA_OP_MEDIA_VALUE_URL = BTA_OP_TYPE(2);
inline constexpr uint32_t BTA_OP_PHOTO_JPEG = BTA_OP_TYPE(3);
inline constexpr uint32_t BTA_OP_PHOTO_GIF = BTA_OP_TYPE(4);
inline constexpr uint32_t BTA_OP_SOUND_BASIC = BTA_OP_TYPE(3);
inline constexpr uint32_t BTA_OP_SOUND_WAVE = BTA_OP_TYPE(4);

// One vCard property.
struct bta_op_card_prop {
  uint8_t* p_data;      // first byte of the value (not zero-terminated)
  uint32_t parameters;  // parameter word; 0: no recognised parameters
  uint16_t name;        // property index 1..15; 0: none (ends a list when building)
  uint16_t len;         // value length in bytes
  uint8_t* p_param;     // parameter text kept as it stands, or null
  uint16_t param_len;
};

// Parameter table entry: text and its length + 1 (entry 0: count in len).
struct bta_op_param_entry {
  const char* p_name;
  uint8_t len;
};

// Property table entry: name, parameter table or null, name length + 3
// (entry 0: count in len).
struct bta_op_prop_entry {
  const char* p_name;
  const bta_op_param_entry* p_param_tbl;
  uint8_t len;
};

// Encoding and charset entries: name and the length of the whole parameter.
struct bta_op_enc_entry {
  const char* p_name;
  uint8_t len;
};

struct bta_op_filter_mask_tbl {
  const uint32_t* p_mask;
  uint8_t count;
};

struct bta_op_obj_desc {
  const bta_op_prop_entry* p_tbl;
  uint8_t version;
  const char* p_begin;
  const char* p_end;
  uint8_t begin_len;
  uint8_t end_len;
  uint8_t min_len;
  const bta_op_filter_mask_tbl* p_filter;  // building only
};

extern const bta_op_prop_entry bta_op_vcard_tbl[BTA_OP_VCARD_MAX + 1];
extern const bta_op_param_entry bta_op_vcard_adr[7];
extern const bta_op_param_entry bta_op_vcard_email[4];
extern const bta_op_param_entry bta_op_vcard_tel[9];
extern const bta_op_param_entry bta_op_vcard_photo[5];
extern const bta_op_param_entry bta_op_vcard_sound[5];
extern const bta_op_enc_entry bta_op_encodings[5];
extern const bta_op_enc_entry bta_op_charsets[17];
extern const char* const bta_op_media[2];
extern const char bta_op_encoding[];
extern const char bta_op_charset[];
extern const char bta_op_param_type_hdr[];
extern const char bta_op_vcard_21_begin[];
extern const char bta_op_vcard_30_begin[];
extern const char bta_op_vcard_prs_begin[];
extern const char bta_op_vcard_end[];
extern const uint32_t bta_op_vcard_prop_filter_mask[BTA_OP_VCARD_MAX + 1];
extern const bta_op_filter_mask_tbl bta_op_vcard_prop_filter_mask_tbl;
extern const bta_op_obj_desc bta_op_vcard_21_bld;
extern const bta_op_obj_desc bta_op_vcard_30_bld;
extern const bta_op_obj_desc bta_op_vcard_21_prs;
extern const bta_op_obj_desc bta_op_vcard_30_prs;

// Builds a card of version 1 (2.1) or 2 (3.0) into p_card. *p_len: capacity
// in, card length out. The card is not zero-terminated.
uint8_t BTA_OpBuildCard(uint8_t* p_card, uint16_t* p_len, uint8_t version, const bta_op_card_prop* p_props,
                        uint8_t num_props);

// Splits a vCard 2.1 or 3.0 object into records. *p_num_props: array size
// in, records filled out.
uint8_t BTA_OpParseCard(bta_op_card_prop* p_props, uint8_t* p_num_props, uint8_t* p_card, uint16_t card_len);

// Copies the value of the first record named p_name into p_value. *p_len:
// size of p_value in, value length out. BTA_OP_MEM (nothing copied) when the
// value does not fit; BTA_OP_FAIL when no record matches.
uint8_t BTA_OpGetCardProperty(uint8_t* p_value, int16_t* p_len, const bta_op_card_prop* p_props, uint8_t num_props,
                              const char* p_name);

// Property filter for every later build: a property is written only when
// its filter bit is set (0: no filtering).
void BTA_OpSetCardPropFilterMask(uint32_t mask);

// Internal.
void bta_op_set_prop_filter_mask(uint32_t mask);
int bta_op_strnicmp(const char* p_str1, const char* p_str2, uint32_t n);
const uint8_t* bta_op_scanstr(const uint8_t* p, const uint8_t* p_end, const char* p_str);
