// Bounded reader and writer over a byte range: every packet the stack parses
// or builds goes through these, so no field is read or written past the end
// of its container. Both remember that they ran short (a sticky error): once
// a read or write did not fit, every later one yields zeros or writes nothing,
// and ok() stays false, so a parser checks once after reading its fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zml {

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t* p, size_t len) : p_(p), left_(p ? len : 0) {}

  bool ok() const { return ok_; }
  size_t remaining() const { return left_; }
  const uint8_t* cursor() const { return p_; }
  bool has(size_t n) const { return ok_ && left_ >= n; }

  uint8_t u8() {
    if (!take(1)) return 0;
    return p_[-1];
  }
  uint16_t le16() {
    if (!take(2)) return 0;
    return static_cast<uint16_t>(p_[-2] | (p_[-1] << 8));
  }
  uint16_t be16() {
    if (!take(2)) return 0;
    return static_cast<uint16_t>((p_[-2] << 8) | p_[-1]);
  }
  uint32_t le24() {
    if (!take(3)) return 0;
    return uint32_t(p_[-3]) | (uint32_t(p_[-2]) << 8) | (uint32_t(p_[-1]) << 16);
  }
  uint32_t be24() {
    if (!take(3)) return 0;
    return (uint32_t(p_[-3]) << 16) | (uint32_t(p_[-2]) << 8) | uint32_t(p_[-1]);
  }
  uint32_t le32() {
    if (!take(4)) return 0;
    return uint32_t(p_[-4]) | (uint32_t(p_[-3]) << 8) | (uint32_t(p_[-2]) << 16) |
           (uint32_t(p_[-1]) << 24);
  }
  uint32_t be32() {
    if (!take(4)) return 0;
    return (uint32_t(p_[-4]) << 24) | (uint32_t(p_[-3]) << 16) | (uint32_t(p_[-2]) << 8) |
           uint32_t(p_[-1]);
  }
  uint64_t be64() {
    uint64_t hi = be32();
    return (hi << 32) | be32();
  }
  // Copies n bytes into out; on a short read out is zero-filled.
  bool bytes(void* out, size_t n) {
    if (!take(n)) {
      if (out && n) std::memset(out, 0, n);
      return false;
    }
    if (n) std::memcpy(out, p_ - n, n);
    return true;
  }
  // Copies n bytes into out in reverse order (HCI addresses and keys arrive
  // least significant byte first and are held most significant first).
  bool bytes_reversed(uint8_t* out, size_t n) {
    if (!take(n)) {
      if (out && n) std::memset(out, 0, n);
      return false;
    }
    for (size_t i = 0; i < n; ++i) out[i] = p_[-1 - static_cast<ptrdiff_t>(i)];
    return true;
  }
  // Returns a pointer to the next n bytes and steps past them, or null.
  const uint8_t* view(size_t n) {
    if (!take(n)) return nullptr;
    return p_ - n;
  }
  bool skip(size_t n) { return take(n); }
  // A reader over the next n bytes, stepping this one past them.
  ByteReader sub(size_t n) {
    const uint8_t* v = view(n);
    ByteReader r(v, v ? n : 0);
    if (!v) r.ok_ = false;
    return r;
  }
  void fail() { ok_ = false; left_ = 0; }

 private:
  bool take(size_t n) {
    if (!ok_ || left_ < n) {
      fail();
      return false;
    }
    p_ += n;
    left_ -= n;
    return true;
  }

  const uint8_t* p_ = nullptr;
  size_t left_ = 0;
  bool ok_ = true;
};

class ByteWriter {
 public:
  ByteWriter(uint8_t* p, size_t cap) : start_(p), p_(p), left_(p ? cap : 0) {}

  bool ok() const { return ok_; }
  size_t written() const { return static_cast<size_t>(p_ - start_); }
  size_t remaining() const { return left_; }
  uint8_t* cursor() { return p_; }

  void u8(uint8_t v) {
    if (uint8_t* d = take(1)) d[0] = v;
  }
  void le16(uint16_t v) {
    if (uint8_t* d = take(2)) {
      d[0] = uint8_t(v);
      d[1] = uint8_t(v >> 8);
    }
  }
  void be16(uint16_t v) {
    if (uint8_t* d = take(2)) {
      d[0] = uint8_t(v >> 8);
      d[1] = uint8_t(v);
    }
  }
  void le24(uint32_t v) {
    if (uint8_t* d = take(3)) {
      d[0] = uint8_t(v);
      d[1] = uint8_t(v >> 8);
      d[2] = uint8_t(v >> 16);
    }
  }
  void be24(uint32_t v) {
    if (uint8_t* d = take(3)) {
      d[0] = uint8_t(v >> 16);
      d[1] = uint8_t(v >> 8);
      d[2] = uint8_t(v);
    }
  }
  void le32(uint32_t v) {
    if (uint8_t* d = take(4)) {
      for (int i = 0; i < 4; ++i) d[i] = uint8_t(v >> (8 * i));
    }
  }
  void be32(uint32_t v) {
    if (uint8_t* d = take(4)) {
      for (int i = 0; i < 4; ++i) d[i] = uint8_t(v >> (8 * (3 - i)));
    }
  }
  void bytes(const void* src, size_t n) {
    if (uint8_t* d = take(n)) {
      if (n) std::memcpy(d, src, n);
    }
  }
  void bytes_reversed(const uint8_t* src, size_t n) {
    if (uint8_t* d = take(n)) {
      for (size_t i = 0; i < n; ++i) d[i] = src[n - 1 - i];
    }
  }
  void fill(uint8_t v, size_t n) {
    if (uint8_t* d = take(n)) std::memset(d, v, n);
  }
  // Reserves n bytes to be filled later (a length field); null when they do not fit.
  uint8_t* reserve(size_t n) { return take(n); }

 private:
  uint8_t* take(size_t n) {
    if (!ok_ || left_ < n) {
      ok_ = false;
      left_ = 0;
      return nullptr;
    }
    uint8_t* d = p_;
    p_ += n;
    left_ -= n;
    return d;
  }

  uint8_t* start_;
  uint8_t* p_;
  size_t left_;
  bool ok_ = true;
};

}  // namespace zml
