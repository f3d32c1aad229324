// What the decoders of the layers above HCI share besides the line formatter
// (decoders/disp_line.h): name tables searched by code and a bounded reader
// over a message buffer's payload. Every decoder reads its frame only through
// zml::ByteReader, so no field is taken from beyond the frame it was given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/byte_stream.h"

namespace disp_up {

// One row of a name table: a code and the text printed for it.
struct CodeName {
  uint32_t code;
  const char* name;
};

template <size_t N>
constexpr const char* NameOf(const CodeName (&table)[N], uint32_t code, const char* other) {
  for (const CodeName& row : table) {
    if (row.code == code) return row.name;
  }
  return other;
}

// A name table indexed by the code itself; codes at or past its end take other.
template <size_t N>
constexpr const char* IndexName(const char* const (&table)[N], uint32_t code, const char* other) {
  return code < N ? table[code] : other;
}

// The payload of a message buffer (len bytes, offset bytes after the header).
inline zml::ByteReader PayloadReader(const BT_HDR* p_buf) {
  if (p_buf == nullptr) return zml::ByteReader();
  return zml::ByteReader(bt_hdr_payload(p_buf), p_buf->len);
}

// Fields at fixed positions of one packet (the way AVDTP, AVCTP and BNEP
// decoders address them), each read through a bounded reader: a field that
// lies beyond the packet reads as 0 and has() tells the decoder to leave its
// line out.
class FixedFields {
 public:
  FixedFields() = default;
  FixedFields(const uint8_t* p, size_t n) : p_(p), n_(p ? n : 0) {}

  size_t size() const { return n_; }
  bool has(size_t off, size_t cnt = 1) const { return off <= n_ && cnt <= n_ - off; }
  // A reader from off to the end of the packet (empty past it).
  zml::ByteReader at(size_t off) const {
    return off <= n_ ? zml::ByteReader(p_ + off, n_ - off) : zml::ByteReader(nullptr, 0);
  }
  // The cnt bytes at off, or null when they are not all there.
  const uint8_t* ptr(size_t off, size_t cnt) const { return has(off, cnt) ? p_ + off : nullptr; }
  uint8_t u8(size_t off) const { return at(off).u8(); }
  uint16_t be16(size_t off) const { return at(off).be16(); }
  uint32_t be24(size_t off) const { return at(off).be24(); }
  uint32_t be32(size_t off) const { return at(off).be32(); }
  // The packet from off on (empty past the end).
  FixedFields from(size_t off) const { return off <= n_ ? FixedFields(p_ + off, n_ - off) : FixedFields(); }
  // The first cnt bytes (all of them when cnt is larger).
  FixedFields first(size_t cnt) const { return FixedFields(p_, cnt < n_ ? cnt : n_); }

 private:
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

inline FixedFields PayloadFields(const BT_HDR* p_buf) {
  if (p_buf == nullptr) return FixedFields();
  return FixedFields(bt_hdr_payload(p_buf), p_buf->len);
}

}  // namespace disp_up
