// What the decoders of the layers above HCI share: name tables searched by
// code, a bounded reader over a message buffer's payload, and the byte-row
// form of a labelled byte array. Every decoder reads its frame only through
// zml::ByteReader, so no field is taken from beyond the frame it was given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/byte_stream.h"

namespace disp_up {

// Type word handed to ScrLog by these decoders (it changes no output).
inline constexpr uint32_t kTraceType = 0;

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

// Byte rows: "%40s : " with the label, then "%02x " per byte, per_row bytes
// a row. Later rows carry next_label, or (when it is null) the count of bytes
// already shown in upper-case hexadecimal ("10", "20", ...). A count of 0
// prints nothing.
void ByteRows(const char* label, const uint8_t* p, size_t n, size_t per_row, const char* next_label);

}  // namespace disp_up
