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

}  // namespace disp_up
