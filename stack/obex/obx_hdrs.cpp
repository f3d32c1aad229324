// OBEX packet headers (IrOBEX 1.2, 2.1): writers that never pass the room of
// the packet, and readers that walk a received packet through the bounded
// reader and never pass its length field or its buffer.
#include <cstring>

#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "stack/obex/obx_api.h"
#include "stack/obex/obx_trace.h"

namespace {

// Where the first header lies, by packet kind 1..12.
constexpr uint8_t obx_hdr_start_offset[OBX_MAX_PKT_KIND + 1] = {0, 7, 3, 3, 3, 5, 3, 7, 3, 3, 3, 3, 3};
constexpr uint8_t kTextFrame = 3;  // id and u16 length of a text or byte-sequence header

uint8_t* pkt_end(obx_pkt* p) { return obx_pkt_start(p) + p->len; }

// Moves n bytes from free room (layer_specific) to used length. Callers compare with
// layer_specific first, because the 16-bit subtraction would wrap.
void account(obx_pkt* p, uint16_t n) {
  p->len = static_cast<uint16_t>(p->len + n);
  p->layer_specific = static_cast<uint16_t>(p->layer_specific - n);
}

// The length of the packet as far as its headers may be read: the length
// field, but never beyond the bytes the buffer holds.
uint16_t received_len(const obx_pkt* p) {
  zml::ByteReader r(obx_pkt_start(p), p->len);
  r.skip(1);
  const uint16_t field = r.be16();
  if (!r.ok()) return 0;
  // With 50 bytes in the buffer, a field of 20 gives 20 and a field of 60 gives 50. A packet too
  // short to hold the field gives 0, so no header is found in it.
  return field < p->len ? field : p->len;
}

// Total length of the header at h with at most remain bytes in the packet; 0
// when the header is malformed (runs past the packet or is shorter than its
// own framing).
uint16_t obx_read_header_len(const uint8_t* h, uint32_t remain) {
  zml::ByteReader r(h, remain);
  const uint8_t id = r.u8();
  uint32_t total = 0;
  switch (id & OBX_HI_TYPE_MASK) {
    case OBX_HI_TYPE_UNIC:
    case OBX_HI_TYPE_ARRAY:
      total = r.be16();
      // The length counts the id and itself, so anything below 3 is invalid. Returning 0 also
      // keeps the walks from standing still on a header of length 0.
      if (!r.ok() || total < kTextFrame) return 0;
      break;
    case OBX_HI_TYPE_BYTE:
      total = 2;
      break;
    default:
      total = 5;
      break;
  }
  return total <= remain ? static_cast<uint16_t>(total) : 0;
}

struct HdrPos {
  const uint8_t* p = nullptr;  // id byte
  uint16_t len = 0;            // whole header, id and length included
};

// First well-formed header with id at or after `from` (a byte offset into the
// packet); none when the kind has no headers or the walk ends first.
HdrPos find_hdr(const obx_pkt* p_pkt, uint8_t id, uint32_t from) {
  HdrPos none;
  // Kind 0 is a packet still being built, whose headers do not yet lie behind a prefix;
  // OBX_ReadNumHdrs handles that case itself.
  if (!p_pkt || p_pkt->event == 0 || p_pkt->event > OBX_MAX_PKT_KIND) return none;
  const uint8_t* base = obx_pkt_start(p_pkt);
  const uint32_t end = received_len(p_pkt);
  uint32_t s = obx_hdr_start_offset[p_pkt->event];
  // The walk starts at the first header even when from is larger, since header boundaries can only
  // be found by adding up lengths. In a CONNECT response it starts at 7, and a Connection Id there
  // leads on to 12.
  while (s < end) {
    const uint16_t h = obx_read_header_len(base + s, end - s);
    if (h == 0) return none;
    if (s >= from && base[s] == id) return HdrPos{base + s, h};
    s += h;
  }
  return none;
}

HdrPos find_first(const obx_pkt* p_pkt, uint8_t id) { return find_hdr(p_pkt, id, 0); }

bool id_in(uint8_t id, uint8_t form) { return (id & OBX_HI_TYPE_MASK) == form; }

}  // namespace

// Like the other writers, refuses an id whose type bits do not match the form and leaves the
// packet unchanged when it returns false.
bool OBX_Add1ByteHdr(obx_pkt* p_pkt, uint8_t id, uint8_t data) {
  if (!p_pkt || !id_in(id, OBX_HI_TYPE_BYTE) || p_pkt->layer_specific < 2) return false;
  uint8_t* d = pkt_end(p_pkt);
  d[0] = id;
  d[1] = data;
  account(p_pkt, 2);
  return true;
}

bool OBX_Add4ByteHdr(obx_pkt* p_pkt, uint8_t id, uint32_t data) {
  if (!p_pkt || !id_in(id, OBX_HI_TYPE_INT) || p_pkt->layer_specific < 5) return false;
  zml::ByteWriter w(pkt_end(p_pkt), 5);
  w.u8(id);
  w.be32(data);
  account(p_pkt, 5);
  return true;
}

bool OBX_AddByteStrHdr(obx_pkt* p_pkt, uint8_t id, const uint8_t* p_data, uint16_t len) {
  if (!p_pkt || !id_in(id, OBX_HI_TYPE_ARRAY)) return false;
  // Computed in 32 bits so that a large len cannot wrap: 65535 + 3 gives 65538 and is refused,
  // where 16 bits would give 2.
  const uint32_t total = uint32_t(len) + kTextFrame;
  if (total > p_pkt->layer_specific || total > 0xFFFF) return false;
  zml::ByteWriter w(pkt_end(p_pkt), total);
  w.u8(id);
  w.be16(static_cast<uint16_t>(total));
  // Without data the value is already in place (OBX_AddByteStrStart).
  if (p_data && len) w.bytes(p_data, len);
  account(p_pkt, static_cast<uint16_t>(total));
  return true;
}

// len counts 16-bit units, not bytes, so 5 units make a header of 13 bytes. A len of 0 writes an
// empty header of 3 bytes.
bool OBX_AddUnicodeHdr(obx_pkt* p_pkt, uint8_t id, const uint16_t* p_data, uint16_t len) {
  if (!p_pkt || !id_in(id, OBX_HI_TYPE_UNIC) || (len && !p_data)) return false;
  const uint32_t total = 2 * uint32_t(len) + kTextFrame;
  OBEX_TRACE_DEBUG("OBX_AddUnicodeHdr len: %d, size: %u, left: %d, id: 0x%x", len, total,
                   p_pkt->layer_specific, id);
  if (total > p_pkt->layer_specific || total > 0xFFFF) return false;
  zml::ByteWriter w(pkt_end(p_pkt), total);
  w.u8(id);
  w.be16(static_cast<uint16_t>(total));
  for (uint16_t i = 0; i < len; ++i) w.be16(p_data[i]);
  account(p_pkt, static_cast<uint16_t>(total));
  return true;
}

bool OBX_AddTriplet(obx_pkt* p_pkt, uint8_t id, const obx_triplet* p_triplet, uint8_t num) {
  if (!p_pkt || !id_in(id, OBX_HI_TYPE_ARRAY) || (num && !p_triplet)) return false;
  uint32_t total = kTextFrame;
  // The size is summed before anything is written, so a list that does not fit leaves no partial
  // header. Values of 1 and 4 bytes give 3 + 3 + 6 = 12.
  for (uint8_t i = 0; i < num; ++i) total += uint32_t(p_triplet[i].len) + 2;
  if (total > p_pkt->layer_specific || total > 0xFFFF) return false;
  zml::ByteWriter w(pkt_end(p_pkt), total);
  w.u8(id);
  w.be16(static_cast<uint16_t>(total));
  for (uint8_t i = 0; i < num; ++i) {
    w.u8(p_triplet[i].tag);
    w.u8(p_triplet[i].len);
    if (p_triplet[i].len) w.bytes(p_triplet[i].p_array, p_triplet[i].len);
  }
  account(p_pkt, static_cast<uint16_t>(total));
  return true;
}

// Returns the place for a value that the caller writes directly into the packet. len and
// layer_specific do not change yet, so the header must be completed through OBX_AddByteStrHdr
// without data, as OBX_AddBodyEnd does, before another one is added.
uint8_t* OBX_AddByteStrStart(obx_pkt* p_pkt, uint16_t* p_len) {
  if (!p_pkt || !p_len || p_pkt->layer_specific < kTextFrame) return nullptr;
  const uint16_t room = p_pkt->layer_specific;
  // *p_len is the wanted size on entry and the granted size on return, with 0 asking for all there
  // is. With 100 bytes of room, 0 or anything from 98 up becomes 97.
  if (*p_len == 0 || *p_len >= room - 2) *p_len = static_cast<uint16_t>(room - kTextFrame);
  return pkt_end(p_pkt) + kTextFrame;
}

uint8_t* OBX_AddBodyStart(obx_pkt* p_pkt, uint16_t* p_len) { return OBX_AddByteStrStart(p_pkt, p_len); }

// Completes what OBX_AddBodyStart began. len is the number of bytes really written there, and
// passing nullptr leaves them where they are.
bool OBX_AddBodyEnd(obx_pkt* p_pkt, const uint8_t* /*p_data*/, uint16_t len, bool end) {
  return OBX_AddByteStrHdr(p_pkt, end ? OBX_HI_BODY_END : OBX_HI_BODY, nullptr, len);
}

bool OBX_AddTargetHdr(obx_pkt* p_pkt, const uint8_t* p_target, uint16_t len) {
  if (!p_pkt) return false;
  // Works only on a packet without content, which keeps Target in first place; add it before any
  // other header.
  if (p_pkt->len != 0) {
    OBEX_TRACE_ERROR("Target header must be the first:%d", p_pkt->len);
    return false;
  }
  return OBX_AddByteStrHdr(p_pkt, OBX_HI_TARGET, p_target, len);
}

bool OBX_AddTypeHdr(obx_pkt* p_pkt, const char* p_type) {
  if (!p_type) return false;
  // The terminating zero is part of the value, so a type of 6 characters makes a header of 3 + 7 =
  // 10 bytes.
  const size_t n = std::strlen(p_type) + 1;
  if (n > 0xFFFF) return false;
  return OBX_AddByteStrHdr(p_pkt, OBX_HI_TYPE, reinterpret_cast<const uint8_t*>(p_type),
                           static_cast<uint16_t>(n));
}

bool OBX_AddWhoHdr(obx_pkt* p_pkt, const uint8_t* p_who, uint16_t len) {
  return OBX_AddByteStrHdr(p_pkt, OBX_HI_WHO, p_who, len);
}

bool OBX_AddBodyHdr(obx_pkt* p_pkt, const uint8_t* p_body, uint16_t len, bool end) {
  return OBX_AddByteStrHdr(p_pkt, end ? OBX_HI_BODY_END : OBX_HI_BODY, p_body, len);
}

bool OBX_AddLengthHdr(obx_pkt* p_pkt, uint32_t len) { return OBX_Add4ByteHdr(p_pkt, OBX_HI_LENGTH, len); }

// Packs the three bytes below a zero top byte: user 7, group 5 and other 4 give 0x00070504.
// OBX_ReadPermissionHdr takes them apart the same way.
bool OBX_AddPermissionHdr(obx_pkt* p_pkt, uint8_t user, uint8_t group, uint8_t other) {
  return OBX_Add4ByteHdr(p_pkt, OBX_HI_PERMISSION, (uint32_t(user) << 16) | (uint32_t(group) << 8) | other);
}

bool OBX_AddAppParamHdr(obx_pkt* p_pkt, const obx_triplet* p_triplet, uint8_t num) {
  return OBX_AddTriplet(p_pkt, OBX_HI_APP_PARMS, p_triplet, num);
}

namespace {

// A Unicode header from zero-terminated UTF-8 text, terminator included.
bool add_utf8_hdr(obx_pkt* p_pkt, uint8_t id, const char* p_text, bool empty_when_missing) {
  if (!p_pkt) return false;
  uint16_t* p_utf16 = nullptr;
  uint32_t units = 0;
  if (p_text) {
    // A UTF-8 byte never yields more than one UTF-16 unit, so the byte count plus terminator is
    // enough room for the converted text.
    units = uint32_t(std::strlen(p_text)) + 1;
    if (units <= 0x7FFF) p_utf16 = static_cast<uint16_t*>(GKI_getbuf(units * 2));
  }
  // Reached without text, with more than 0x7FFF units or without a buffer. The name header is then
  // written empty, while description and destination name return false.
  if (!p_utf16) {
    if (!empty_when_missing) return false;
    return OBX_AddUnicodeHdr(p_pkt, id, nullptr, 0);
  }
  const uint16_t n = utfc_8_to_16(p_utf16, static_cast<uint16_t>(units), reinterpret_cast<const uint8_t*>(p_text));
  const bool ok = OBX_AddUnicodeHdr(p_pkt, id, p_utf16, n);
  GKI_freebuf(p_utf16);
  return ok;
}

// size is the room in p_out in bytes. The output is set to an empty string first, so it is
// terminated even when the header is missing or no buffer is available. The UTF-16 copy is
// temporary and freed on both outcomes.
bool read_utf8_hdr(const obx_pkt* p_pkt, uint8_t id, char* p_out, uint16_t size) {
  if (!p_out || size == 0) return false;
  p_out[0] = 0;
  auto* p_utf16 = static_cast<uint16_t*>(GKI_getbuf((uint32_t(size) + 1) * 2));
  if (!p_utf16) return false;
  uint16_t n = size;
  const bool found = OBX_ReadUnicodeHdr(p_pkt, id, p_utf16, &n);
  if (found) utfc_16_to_8(reinterpret_cast<uint8_t*>(p_out), size, p_utf16, n);
  GKI_freebuf(p_utf16);
  return found;
}

}  // namespace

bool OBX_AddUtf8NameHdr(obx_pkt* p_pkt, const char* p_name) { return add_utf8_hdr(p_pkt, OBX_HI_NAME, p_name, true); }
bool OBX_AddUtf8DescrHdr(obx_pkt* p_pkt, const char* p_descr) {
  return add_utf8_hdr(p_pkt, OBX_HI_DESCRIPTION, p_descr, false);
}
bool OBX_AddUtf8DestNameHdr(obx_pkt* p_pkt, const char* p_dest) {
  return add_utf8_hdr(p_pkt, OBX_HI_DEST_NAME, p_dest, false);
}

const uint8_t* OBX_CheckHdr(const obx_pkt* p_pkt, uint8_t id) { return find_first(p_pkt, id).p; }

// A header that begins exactly at p_start also counts. To step through repeated headers, pass the
// address just behind the last one found, or the same one is returned again.
const uint8_t* OBX_CheckNext(const obx_pkt* p_pkt, const uint8_t* p_start, uint8_t id) {
  if (!p_pkt || !p_start) return nullptr;
  const uint8_t* base = obx_pkt_start(p_pkt);
  if (p_start < base) return nullptr;
  const HdrPos h = find_hdr(p_pkt, id, static_cast<uint32_t>(p_start - base));
  OBEX_TRACE_DEBUG("OBX_CheckNext: found:%d len:%d", h.p != nullptr, h.len);
  return h.p;
}

// The result includes the id and length bytes. 0xFFFF stands for not found, so compare with it
// before using the value.
uint16_t OBX_ReadHdrLen(const obx_pkt* p_pkt, uint8_t id) {
  const HdrPos h = find_first(p_pkt, id);
  return h.p ? h.len : 0xFFFF;
}

bool OBX_Read1ByteHdr(const obx_pkt* p_pkt, uint8_t id, uint8_t* p_data) {
  const HdrPos h = find_first(p_pkt, id);
  if (!h.p || !id_in(id, OBX_HI_TYPE_BYTE) || !p_data) return false;
  *p_data = h.p[1];
  return true;
}

// find_first has checked that all five bytes lie inside the packet, which leaves four for the
// value behind the id.
bool OBX_Read4ByteHdr(const obx_pkt* p_pkt, uint8_t id, uint32_t* p_data) {
  const HdrPos h = find_first(p_pkt, id);
  if (!h.p || !id_in(id, OBX_HI_TYPE_INT) || !p_data) return false;
  zml::ByteReader r(h.p + 1, h.len - 1u);
  *p_data = r.be32();
  return r.ok();
}

// On success *p_data points into the packet, so it is valid only as long as the packet is. next
// counts from 0 within headers that follow each other directly: with next 1, the header right
// behind the first must have the same id. 0xFF is refused.
bool OBX_ReadByteStrHdr(const obx_pkt* p_pkt, uint8_t id, const uint8_t** p_data, uint16_t* p_len,
                        uint8_t next) {
  if (p_len) *p_len = 0;
  if (!p_data || !p_len || next == 0xFF || !id_in(id, OBX_HI_TYPE_ARRAY)) return false;
  HdrPos h = find_first(p_pkt, id);
  // The index-th of a run of consecutive headers with this id.
  for (uint8_t i = 0; h.p && i < next; ++i) {
    const uint8_t* after = h.p + h.len;
    const uint8_t* base = obx_pkt_start(p_pkt);
    const uint32_t end = received_len(p_pkt);
    const uint32_t pos = static_cast<uint32_t>(after - base);
    if (pos >= end) return false;
    const uint16_t l = obx_read_header_len(after, end - pos);
    if (l == 0 || *after != id) return false;
    h = HdrPos{after, l};
  }
  if (!h.p) return false;
  *p_data = h.p + kTextFrame;
  *p_len = static_cast<uint16_t>(h.len - kTextFrame);
  return true;
}

// *p_len is the capacity in 16-bit units on entry and the number copied on return. No terminator
// is added, and an empty header returns true with length 0.
bool OBX_ReadUnicodeHdr(const obx_pkt* p_pkt, uint8_t id, uint16_t* p_data, uint16_t* p_len) {
  if (!p_len) return false;
  const uint16_t cap = *p_len;
  *p_len = 0;
  if (!id_in(id, OBX_HI_TYPE_UNIC)) return false;
  HdrPos h = find_first(p_pkt, id);
  if (!h.p) return false;
  uint16_t copied = 0;
  // A text split over several headers with the same id is gathered while
  // capacity remains.
  while (h.p) {
    zml::ByteReader r(h.p + kTextFrame, h.len - kTextFrame);
    while (copied < cap && r.remaining() >= 2) p_data[copied++] = r.be16();
    if (copied >= cap) break;
    // The search goes on behind the current header, and other headers may lie between. With parts
    // of 4 and 3 units and a capacity of 6, 4 and then 2 units are copied.
    h = find_hdr(p_pkt, id, static_cast<uint32_t>(h.p + h.len - obx_pkt_start(p_pkt)));
  }
  *p_len = copied;
  return true;
}

// *p_num is the capacity on entry and the count on return. The values are not copied: p_array
// points into the packet. True only says that the header was found, so the count may still be 0.
bool OBX_ReadTriplet(const obx_pkt* p_pkt, uint8_t id, obx_triplet* p_triplet, uint8_t* p_num) {
  if (!p_num) return false;
  const uint8_t cap = *p_num;
  *p_num = 0;
  if (!id_in(id, OBX_HI_TYPE_ARRAY)) return false;
  const HdrPos h = find_first(p_pkt, id);
  if (!h.p) return false;
  // Every item must lie whole inside its header; an item that runs past it
  // ends the list and is not recorded.
  zml::ByteReader r(h.p + kTextFrame, h.len - kTextFrame);
  uint8_t n = 0;
  while (n < cap && r.remaining() >= 2) {
    const uint8_t tag = r.u8();
    const uint8_t len = r.u8();
    const uint8_t* v = r.view(len);
    if (!v) break;
    p_triplet[n].tag = tag;
    p_triplet[n].len = len;
    p_triplet[n].p_array = const_cast<uint8_t*>(v);
    OBEX_TRACE_DEBUG("OBX_ReadTriplet: count: %d, tag: %x, len: %d", n, tag, len);
    ++n;
  }
  *p_num = n;
  return true;
}

// Counts up to the first malformed header and leaves the rest out. Body and End of Body are both
// counted in p_num_body.
uint8_t OBX_ReadNumHdrs(const obx_pkt* p_pkt, uint8_t* p_num_body) {
  if (p_num_body) *p_num_body = 0;
  if (!p_pkt || p_pkt->event > OBX_MAX_PKT_KIND) return 0;
  const uint8_t* base = obx_pkt_start(p_pkt);
  uint32_t s, end;
  if (p_pkt->event == 0) {  // under construction: the headers from the start over the length
    s = 0;
    end = p_pkt->len;
  } else {
    s = obx_hdr_start_offset[p_pkt->event];
    end = received_len(p_pkt);
  }
  uint8_t num = 0, body = 0;
  while (s < end) {
    const uint16_t h = obx_read_header_len(base + s, end - s);
    if (h == 0) break;
    ++num;
    if (base[s] == OBX_HI_BODY || base[s] == OBX_HI_BODY_END) ++body;
    s += h;
  }
  if (p_num_body) *p_num_body = body;
  return num;
}

bool OBX_ReadTargetHdr(const obx_pkt* p_pkt, const uint8_t** p_target, uint16_t* p_len, uint8_t next) {
  return OBX_ReadByteStrHdr(p_pkt, OBX_HI_TARGET, p_target, p_len, next);
}

bool OBX_ReadTypeHdr(const obx_pkt* p_pkt, const uint8_t** p_type, uint16_t* p_len) {
  return OBX_ReadByteStrHdr(p_pkt, OBX_HI_TYPE, p_type, p_len, 0);
}

bool OBX_ReadWhoHdr(const obx_pkt* p_pkt, const uint8_t** p_who, uint16_t* p_len) {
  return OBX_ReadByteStrHdr(p_pkt, OBX_HI_WHO, p_who, p_len, 0);
}

// Returns how many of the two kinds are present, from 0 to 2. Body wins when both are: *p_end is
// set only if End of Body stands alone, so a result of 2 means a further part remains to be read.
uint8_t OBX_ReadBodyHdr(const obx_pkt* p_pkt, const uint8_t** p_body, uint16_t* p_len, bool* p_end) {
  if (p_end) *p_end = false;
  if (p_len) *p_len = 0;
  const uint8_t* b = nullptr;
  uint16_t bl = 0;
  const uint8_t* e = nullptr;
  uint16_t el = 0;
  const bool has_body = OBX_ReadByteStrHdr(p_pkt, OBX_HI_BODY, &b, &bl, 0);
  const bool has_end = OBX_ReadByteStrHdr(p_pkt, OBX_HI_BODY_END, &e, &el, 0);
  if (has_body) {
    if (p_body) *p_body = b;
    if (p_len) *p_len = bl;
  } else if (has_end) {
    if (p_body) *p_body = e;
    if (p_len) *p_len = el;
    if (p_end) *p_end = true;
  }
  return static_cast<uint8_t>(has_body + has_end);
}

bool OBX_ReadLengthHdr(const obx_pkt* p_pkt, uint32_t* p_len) { return OBX_Read4ByteHdr(p_pkt, OBX_HI_LENGTH, p_len); }

bool OBX_ReadPermissionHdr(const obx_pkt* p_pkt, uint8_t* p_user, uint8_t* p_group, uint8_t* p_other) {
  uint32_t v = 0;
  if (!OBX_Read4ByteHdr(p_pkt, OBX_HI_PERMISSION, &v)) return false;
  if (p_user) *p_user = static_cast<uint8_t>(v >> 16);
  if (p_group) *p_group = static_cast<uint8_t>(v >> 8);
  if (p_other) *p_other = static_cast<uint8_t>(v);
  return true;
}

bool OBX_ReadAppParamHdr(const obx_pkt* p_pkt, uint8_t* p_tag, const uint8_t** p_app_param, uint8_t* p_len,
                         uint8_t next) {
  // At most three parameters are read, so next can select 0 to 2; a higher index returns false
  // even if the header holds more.
  obx_triplet items[3];
  uint8_t n = 3;
  if (!OBX_ReadTriplet(p_pkt, OBX_HI_APP_PARMS, items, &n) || next >= n) return false;
  OBEX_TRACE_DEBUG("OBX_ReadAppParamHdr: next: %d, tag: %x, len: %d", next, items[next].tag, items[next].len);
  if (p_tag) *p_tag = items[next].tag;
  if (p_app_param) *p_app_param = items[next].p_array;
  if (p_len) *p_len = items[next].len;
  return true;
}

bool OBX_ReadUtf8NameHdr(const obx_pkt* p_pkt, char* p_name, uint16_t size) {
  return read_utf8_hdr(p_pkt, OBX_HI_NAME, p_name, size);
}
bool OBX_ReadUtf8DescrHdr(const obx_pkt* p_pkt, char* p_descr, uint16_t size) {
  return read_utf8_hdr(p_pkt, OBX_HI_DESCRIPTION, p_descr, size);
}
bool OBX_ReadUtf8DestNameHdr(const obx_pkt* p_pkt, char* p_dest, uint16_t size) {
  return read_utf8_hdr(p_pkt, OBX_HI_DEST_NAME, p_dest, size);
}

// Uses the first item with tag 6. 0 is returned for a real offset of 0 and also when the item is
// missing, shorter than 4 bytes or too large for 32 bits.
uint32_t obx_read_obj_offset(const obx_triplet* p_trip, uint8_t num) {
  for (uint8_t i = 0; i < num; ++i) {
    if (p_trip[i].tag != 6) continue;
    const uint8_t len = p_trip[i].len;
    if (len < 4) return 0;
    // Bytes ahead of the last four must be zero for the value to fit. With 8 bytes the first four
    // are checked, and 00 00 00 00 00 00 10 00 gives 4096.
    for (uint8_t k = 0; k + 4 < len; ++k) {
      if (p_trip[i].p_array[k] != 0) return 0;
    }
    zml::ByteReader r(p_trip[i].p_array + (len - 4), 4);
    return r.be32();
  }
  return 0;
}

// Returns the index of the first match, or num when there is none, so the caller has to check the
// result against num before indexing, as obx_cl_proc_pkt does.
uint8_t obx_read_triplet(const obx_triplet* p_trip, uint8_t num, uint8_t tag) {
  for (uint8_t i = 0; i < num; ++i) {
    if (p_trip[i].tag == tag) return i;
  }
  return num;
}

// Works in both directions: a nonzero *p_rsp_code is written into the first byte of the packet,
// and zero asks for that byte to be read into it.
void obx_access_rsp_code(obx_pkt* p_pkt, uint8_t* p_rsp_code) {
  uint8_t* p = obx_pkt_start(p_pkt);
  if (*p_rsp_code) {
    *p = *p_rsp_code;
  } else {
    *p_rsp_code = *p;
  }
}

// Overwrites the two bytes behind the opcode, where send_req puts a zero, with the current len.
// Headers added later make the field stale, so call it when the packet is complete.
void obx_adjust_packet_len(obx_pkt* p_pkt) {
  zml::ByteWriter w(obx_pkt_start(p_pkt) + 1, 2);
  w.be16(p_pkt->len);
}
