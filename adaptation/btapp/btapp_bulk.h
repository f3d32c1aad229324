// The bulk field format of the printing subsystem's control messages, both
// ways: fields follow one another with no padding, numbers little-endian.
//   byte        1 byte
//   int32       4 bytes; an int16 field is 4 bytes too, its low 16 bits the value
//   string      int32 n, then n bytes ending with a zero (n counts it); n = 0: no string
//   fixed array int32 n, then n bytes (the reader keeps as many as it expects)
//   optional    int32 presence word, then the record's bytes when not 0
// Every reader runs over the one bounded reader: a field that runs past the
// message end leaves the reader failed, and the caller refuses the request
// whole. The records written toward the framework are fixed layouts written
// field by field: pointer fields of the in-memory records are sent as zero.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/pr/bta_pr_api.h"
#include "kernel/byte_stream.h"

namespace btapp_bulk {

// Longest string field the writer emits, the zero included.
inline constexpr uint32_t kMaxString = 128;
// Sizes of the fixed records on the wire.
inline constexpr size_t kEvtRecordSize = 212;   // the printing client's event record
inline constexpr size_t kBpParamsSize = 52;     // basic-printing job parameters
inline constexpr size_t kBiParamsSize = 24;     // imaging parameters (an image descriptor)
inline constexpr size_t kBipCapsSize = 48;      // imaging capabilities
inline constexpr size_t kBipImgFmtSize = 24;    // one image format
inline constexpr size_t kBipAttFmtSize = 32;    // one attachment format

inline uint8_t ExtractBulkByte(zml::ByteReader& r) { return r.u8(); }
inline uint32_t ExtractBulkInt32(zml::ByteReader& r) { return r.le32(); }
inline uint16_t ExtractBulkInt16(zml::ByteReader& r) { return static_cast<uint16_t>(r.le32() & 0xFFFF); }

// A string field: nullopt for n = 0 (and when the field runs short, with
// the reader failed). The text ends at its first zero; the last byte is
// taken as the zero whatever it holds.
inline std::optional<std::string> ExtractBulkString(zml::ByteReader& r) {
  const uint32_t n = r.le32();
  if (!r.ok() || n == 0) return std::nullopt;
  const uint8_t* p = r.view(n);
  if (p == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n - 1));
}

// A fixed byte array of expected bytes: keeps at most expected (the rest of
// out zeroed) and goes on after the n bytes the field holds. *found gets n.
inline bool ExtractBulkFixedByteArray(zml::ByteReader& r, uint8_t* out, uint32_t expected, uint32_t* found) {
  const uint32_t n = r.le32();
  *found = n;
  const uint8_t* p = r.ok() ? r.view(n) : nullptr;
  std::memset(out, 0, expected);
  if (p == nullptr) return false;
  std::memcpy(out, p, n < expected ? n : expected);
  return true;
}

// Image descriptor (24 bytes): size u32, width, height, width2, height2
// u16 each, encoding text of 10 bytes, transformation, one byte of padding.
inline void ReadImgDesc(zml::ByteReader& r, bip_img_desc* d) {
  *d = {};
  d->size = r.le32();
  d->width = r.le16();
  d->height = r.le16();
  d->width2 = r.le16();
  d->height2 = r.le16();
  r.bytes(reinterpret_cast<uint8_t*>(d->encoding), sizeof(d->encoding));
  d->encoding[sizeof(d->encoding) - 1] = '\0';
  d->transformation = r.u8();
  r.skip(1);
}
inline void WriteImgDesc(zml::ByteWriter& w, const bip_img_desc& d) {
  w.le32(d.size);
  w.le16(d.width);
  w.le16(d.height);
  w.le16(d.width2);
  w.le16(d.height2);
  char enc[sizeof(d.encoding)] = {};
  std::memcpy(enc, d.encoding, strnlen(d.encoding, sizeof(enc) - 1));
  w.bytes(reinterpret_cast<const uint8_t*>(enc), sizeof(enc));
  w.u8(d.transformation);
  w.u8(0);
}

// Job parameters (52 bytes): copies, number-up u32, media size text of 32
// bytes, media type, orientation, sides, quality u16, referenced-object
// channel, precise job, two bytes of padding.
inline void ReadBpParams(zml::ByteReader& r, bta_pr_bp_params* p) {
  *p = {};
  p->copies = r.le32();
  p->number_up = r.le32();
  r.bytes(reinterpret_cast<uint8_t*>(p->media_size), sizeof(p->media_size));
  p->media_size[sizeof(p->media_size) - 1] = '\0';
  p->media_type = r.le16();
  p->orientation = r.le16();
  p->sides = r.le16();
  p->quality = r.le16();
  p->ref_obj_channel = r.u8();
  p->precise_job = r.u8();
  r.skip(2);
}
inline void WriteBpParams(zml::ByteWriter& w, const bta_pr_bp_params& p) {
  w.le32(p.copies);
  w.le32(p.number_up);
  char ms[sizeof(p.media_size)] = {};
  std::memcpy(ms, p.media_size, strnlen(p.media_size, sizeof(ms) - 1));
  w.bytes(reinterpret_cast<const uint8_t*>(ms), sizeof(ms));
  w.le16(p.media_type);
  w.le16(p.orientation);
  w.le16(p.sides);
  w.le16(p.quality);
  w.u8(p.ref_obj_channel);
  w.u8(p.precise_job);
  w.le16(0);
}

// Optional records: presence word, then the record when it is not 0.
inline bool ExtractBulkBppParameters(zml::ByteReader& r, bta_pr_bp_params* out) {
  if (r.le32() == 0 || !r.ok()) return false;
  ReadBpParams(r, out);
  return r.ok();
}
inline bool ExtractBulkBipParameters(zml::ByteReader& r, bta_pr_bi_params* out) {
  if (r.le32() == 0 || !r.ok()) return false;
  ReadImgDesc(r, &out->desc);
  return r.ok();
}

inline void AppendBulkByte(zml::ByteWriter& w, uint8_t v) { w.u8(v); }
inline void AppendBulkInt(zml::ByteWriter& w, uint32_t v) { w.le32(v); }
// A string field capped at max bytes, the zero included; null: no string.
inline void AppendStructString(zml::ByteWriter& w, const char* text, uint32_t max = kMaxString) {
  if (text == nullptr) {
    w.le32(0);
    return;
  }
  const size_t len = strnlen(text, max - 1);
  w.le32(static_cast<uint32_t>(len + 1));
  w.bytes(reinterpret_cast<const uint8_t*>(text), len);
  w.u8(0);
}
inline void AppendStructByteArray(zml::ByteWriter& w, const uint8_t* p, size_t n) { w.bytes(p, n); }

// Text that came from a peer (a printer's name, its realm, a media size),
// made safe to log or show: control characters (below 0x20 and 0x7F) are
// replaced by '?', and the text ends at its first zero or after n bytes.
inline std::string PrintableText(const char* p, size_t n) {
  std::string out;
  if (p == nullptr) return out;
  for (size_t i = 0; i < n && p[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  return out;
}
inline std::string PrintableText(const std::optional<std::string>& t) {
  return t ? PrintableText(t->data(), t->size()) : std::string();
}

// The authentication record (the start of the 212-byte event record): the
// pointer slot of the challenge text, sent as zero; the text's length; its
// character set (the OBEX realm's, 0 ASCII, 0xFF Unicode); whether the
// printer wants a user id too. The text's bytes follow the 212 bytes, as
// many as the length says. No password travels this way.
struct AuthRecord {
  uint8_t text_len = 0;
  uint8_t charset = 0;
  uint8_t userid_required = 0;
};
inline constexpr size_t kAuthLenOffset = 4;
inline void WriteAuthRecord(zml::ByteWriter& w, const AuthRecord& a, const uint8_t* text) {
  uint8_t rec[kEvtRecordSize] = {};
  rec[kAuthLenOffset] = text != nullptr ? a.text_len : 0;
  rec[kAuthLenOffset + 1] = a.charset;
  rec[kAuthLenOffset + 2] = a.userid_required;
  w.bytes(rec, sizeof(rec));
  if (text != nullptr) w.bytes(text, a.text_len);
}
// Reads the record and its text; false when either runs past the end.
inline bool ReadAuthRecord(zml::ByteReader& r, AuthRecord* a, std::string* text) {
  const uint8_t* rec = r.view(kEvtRecordSize);
  if (rec == nullptr) return false;
  a->text_len = rec[kAuthLenOffset];
  a->charset = rec[kAuthLenOffset + 1];
  a->userid_required = rec[kAuthLenOffset + 2];
  const uint8_t* p = a->text_len ? r.view(a->text_len) : nullptr;
  if (a->text_len && p == nullptr) return false;
  text->assign(reinterpret_cast<const char*>(p), p ? a->text_len : 0);
  return true;
}
// The challenge text for a person: a Unicode realm (UTF-16, big-endian)
// shown by its ASCII characters, anything else as bytes; control
// characters replaced either way.
inline std::string AuthRealmText(const AuthRecord& a, const std::string& text) {
  if (a.charset != 0xFF) return PrintableText(text.data(), text.size());
  std::string ascii;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    ascii += text[i] == 0 && text[i + 1] != 0 ? text[i + 1] : (text[i + 1] == 0 && text[i] == 0 ? '\0' : '?');
  return PrintableText(ascii.data(), ascii.size());
}

// The capabilities record (the start of the 212-byte event record):
// services, the basic-printing and object-push format masks, the imaging
// features, then the two slots of the capability pointers. A slot holds 1
// when its record follows the 212 bytes (imaging first, then printing),
// else 0: never an address.
struct CapsRecord {
  uint32_t services = 0;
  uint32_t bp_formats = 0;
  uint32_t op_formats = 0;
  uint16_t bi_features = 0;
  bool has_bi = false;
  bool has_bp = false;
};
inline void WriteCapsRecord(zml::ByteWriter& w, const CapsRecord& c) {
  uint8_t rec[kEvtRecordSize] = {};
  zml::ByteWriter r(rec, sizeof(rec));
  r.le32(c.services);
  r.le32(c.bp_formats);
  r.le32(c.op_formats);
  r.le16(c.bi_features);
  r.le16(0);
  r.le32(c.has_bi ? 1 : 0);
  r.le32(c.has_bp ? 1 : 0);
  w.bytes(rec, sizeof(rec));
}
inline bool ReadCapsRecord(zml::ByteReader& r, CapsRecord* c) {
  zml::ByteReader rec = r.sub(kEvtRecordSize);
  c->services = rec.le32();
  c->bp_formats = rec.le32();
  c->op_formats = rec.le32();
  c->bi_features = rec.le16();
  rec.skip(2);
  c->has_bi = rec.le32() != 0;
  c->has_bp = rec.le32() != 0;
  return r.ok() && rec.ok();
}

// The printer-attribute record of basic printing (452 bytes), its fields at
// the places they have in memory on the framework's side, pointer slots 1
// when their text or list follows, else 0:
//   status u8, op status u16, max copies, number-up, queued jobs, text page
//   width and height, loaded-media count, media-type mask (two u32),
//   character repertoires (16), 1284 id {length u16, 301 bytes}, name and
//   location slots, 8 loaded media {type u32, size slot}, printer state,
//   state reason, sides, quality, orientations (u16 each), colour u8,
//   enhanced layout u8, slots of the document-format, media-size and
//   image-format lists.
// After it: the eight media-size strings, the name and the location
// strings, then each list present node by node: its next slot (1 when
// another node follows), its text slot, its text as a string.
inline constexpr size_t kBpAttrSize = 452;
inline constexpr size_t kBp1284Max = 300;
inline constexpr uint8_t kBpMedia = 8;
struct BpAttrRecord {
  uint8_t status = 0;
  uint16_t op_status = 0;
  uint32_t max_copies = 0, number_up = 0, queued_jobs = 0, text_width = 0, text_height = 0, num_media = 0;
  uint32_t media_types[2] = {};
  uint8_t char_rep[16] = {};
  uint16_t id1284_len = 0;
  char id1284[kBp1284Max + 1] = {};
  bool has_name = false, has_location = false;
  uint32_t media_type[kBpMedia] = {};
  bool media_has_size[kBpMedia] = {};
  uint16_t state = 0, state_reason = 0, sides = 0, quality = 0, orientations = 0;
  uint8_t color = 0, enhanced = 0;
  bool has_list[3] = {};
};
inline void WriteBpAttrRecord(zml::ByteWriter& w, const BpAttrRecord& a) {
  uint8_t rec[kBpAttrSize] = {};
  zml::ByteWriter r(rec, sizeof(rec));
  r.u8(a.status);
  r.u8(0);
  r.le16(a.op_status);
  for (uint32_t v : {a.max_copies, a.number_up, a.queued_jobs, a.text_width, a.text_height, a.num_media,
                     a.media_types[0], a.media_types[1]})
    r.le32(v);
  r.bytes(a.char_rep, sizeof(a.char_rep));
  const uint16_t n1284 = a.id1284_len < kBp1284Max ? a.id1284_len : kBp1284Max;
  r.le16(n1284);
  char id[kBp1284Max + 1] = {};
  std::memcpy(id, a.id1284, strnlen(a.id1284, n1284));
  r.bytes(reinterpret_cast<const uint8_t*>(id), sizeof(id));
  r.u8(0);
  r.le32(a.has_name ? 1 : 0);
  r.le32(a.has_location ? 1 : 0);
  for (uint8_t i = 0; i < kBpMedia; ++i) {
    r.le32(a.media_type[i]);
    r.le32(a.media_has_size[i] ? 1 : 0);
  }
  for (uint16_t v : {a.state, a.state_reason, a.sides, a.quality, a.orientations}) r.le16(v);
  r.u8(a.color);
  r.u8(a.enhanced);
  for (bool l : a.has_list) r.le32(l ? 1 : 0);
  w.bytes(rec, sizeof(rec));
}
inline bool ReadBpAttrRecord(zml::ByteReader& r, BpAttrRecord* a) {
  zml::ByteReader rec = r.sub(kBpAttrSize);
  a->status = rec.u8();
  rec.skip(1);
  a->op_status = rec.le16();
  for (uint32_t* v : {&a->max_copies, &a->number_up, &a->queued_jobs, &a->text_width, &a->text_height,
                      &a->num_media, &a->media_types[0], &a->media_types[1]})
    *v = rec.le32();
  rec.bytes(a->char_rep, sizeof(a->char_rep));
  a->id1284_len = rec.le16();
  if (a->id1284_len > kBp1284Max) a->id1284_len = kBp1284Max;
  rec.bytes(reinterpret_cast<uint8_t*>(a->id1284), sizeof(a->id1284));
  a->id1284[a->id1284_len] = '\0';
  rec.skip(1);
  a->has_name = rec.le32() != 0;
  a->has_location = rec.le32() != 0;
  for (uint8_t i = 0; i < kBpMedia; ++i) {
    a->media_type[i] = rec.le32();
    a->media_has_size[i] = rec.le32() != 0;
  }
  for (uint16_t* v : {&a->state, &a->state_reason, &a->sides, &a->quality, &a->orientations}) *v = rec.le16();
  a->color = rec.u8();
  a->enhanced = rec.u8();
  for (bool& l : a->has_list) l = rec.le32() != 0;
  return r.ok() && rec.ok();
}
// One list as written after the record: its nodes' texts. Stops at the
// node whose next slot is 0; false when a node runs past the end.
inline bool ReadAttrList(zml::ByteReader& r, std::vector<std::string>* items, size_t max_items = 64) {
  items->clear();
  for (;;) {
    const uint32_t next = r.le32();
    r.le32();  // text slot
    const std::optional<std::string> t = ExtractBulkString(r);
    if (!r.ok()) return false;
    if (items->size() < max_items) items->push_back(t ? *t : std::string());
    if (next == 0) return true;
  }
}

// The framework's side of a print request: its fields in order.
struct PrintRequest {
  uint8_t bd_addr[6] = {};
  uint32_t services = 0;
  uint8_t format = 0;
  std::optional<std::string> mime;
  std::optional<std::string> path;
  uint32_t unused = 0;
  std::optional<bta_pr_bi_params> bi;
  std::optional<bta_pr_bp_params> bp;
};
inline void WritePrintRequest(zml::ByteWriter& w, const PrintRequest& q) {
  w.le32(6);
  w.bytes(q.bd_addr, 6);
  AppendBulkInt(w, q.services);
  AppendBulkByte(w, q.format);
  AppendStructString(w, q.mime ? q.mime->c_str() : nullptr, 0x10000);
  AppendStructString(w, q.path ? q.path->c_str() : nullptr, 0x10000);
  AppendBulkInt(w, q.unused);
  AppendBulkInt(w, q.bi ? 1 : 0);
  if (q.bi) WriteImgDesc(w, q.bi->desc);
  AppendBulkInt(w, q.bp ? 1 : 0);
  if (q.bp) WriteBpParams(w, *q.bp);
}

}  // namespace btapp_bulk
