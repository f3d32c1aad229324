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
