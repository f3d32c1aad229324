// Message buffers built from literal bytes for the decoder tests. The gates
// never free what they are given, so the buffers live on the heap of the test
// (sized exactly, so a read past the payload is caught by the sanitizer).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/bt_types.h"

namespace decoders_test {

class Frame {
 public:
  // The payload is placed offset bytes after the header.
  explicit Frame(const std::vector<uint8_t>& payload, uint16_t offset = 0, uint16_t event = 0)
      : size_(sizeof(BT_HDR) + offset + payload.size()), mem_(new uint8_t[size_]) {
    std::memset(mem_.get(), 0xEE, size_);
    BT_HDR* h = hdr();
    h->event = event;
    h->len = static_cast<uint16_t>(payload.size());
    h->offset = offset;
    h->layer_specific = 0;
    if (!payload.empty()) std::memcpy(bt_hdr_payload(h), payload.data(), payload.size());
  }
  BT_HDR* hdr() { return reinterpret_cast<BT_HDR*>(mem_.get()); }
  // Everything the buffer holds, header included.
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(mem_.get(), mem_.get() + size_); }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> mem_;
};

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<uint8_t> Repeat(uint8_t v, size_t n) { return std::vector<uint8_t>(n, v); }

}  // namespace decoders_test
