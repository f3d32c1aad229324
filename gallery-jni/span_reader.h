// Bounded access to a byte range read from a picture file. Every offset and
// length taken from a JPEG or GIF file goes through these checks, so nothing
// is read past the end of the range. The reader is the library's own: the
// image library shares no code with the Bluetooth daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vistrel {

// A view of size bytes; reads at an offset are checked against the size.
class SpanReader {
 public:
  SpanReader() = default;
  SpanReader(const uint8_t* data, size_t size, bool big_endian = false)
      : data_(data), size_(data ? size : 0), big_(big_endian) {}

  size_t size() const { return size_; }
  const uint8_t* data() const { return data_; }
  bool big_endian() const { return big_; }

  // True when [off, off + n) lies inside the range (no overflow on the sum).
  bool fits(uint64_t off, uint64_t n) const { return off <= size_ && n <= size_ - off; }

  // Reads that do not fit give 0 and set ok() to false.
  uint8_t u8(uint64_t off) {
    if (!fits(off, 1)) return fail();
    return data_[off];
  }
  uint16_t u16(uint64_t off) {
    if (!fits(off, 2)) return fail();
    const uint8_t* p = data_ + off;
    return big_ ? uint16_t((p[0] << 8) | p[1]) : uint16_t(p[0] | (p[1] << 8));
  }
  uint32_t u32(uint64_t off) {
    if (!fits(off, 4)) return fail();
    const uint8_t* p = data_ + off;
    if (big_) return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  }
  uint64_t u64(uint64_t off) {
    if (!fits(off, 8)) return fail();
    uint64_t a = u32(off), b = u32(off + 4);
    return big_ ? (a << 32) | b : (b << 32) | a;
  }
  uint16_t be16(uint64_t off) {
    if (!fits(off, 2)) return fail();
    return uint16_t((data_[off] << 8) | data_[off + 1]);
  }
  uint16_t le16(uint64_t off) {
    if (!fits(off, 2)) return fail();
    return uint16_t(data_[off] | (data_[off + 1] << 8));
  }
  // Pointer to n bytes at off, or nullptr when they do not fit.
  const uint8_t* at(uint64_t off, uint64_t n) {
    if (!fits(off, n)) {
      fail();
      return nullptr;
    }
    return data_ + off;
  }

  bool ok() const { return ok_; }

 private:
  uint8_t fail() {
    ok_ = false;
    return 0;
  }
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool big_ = false;
  bool ok_ = true;
};

// Writes values in a chosen byte order into a fixed buffer; a write that does
// not fit is dropped and ok() becomes false.
class SpanWriter {
 public:
  SpanWriter(uint8_t* data, size_t size, bool big_endian) : data_(data), size_(size), big_(big_endian) {}
  bool fits(uint64_t off, uint64_t n) const { return off <= size_ && n <= size_ - off; }
  void u16(uint64_t off, uint16_t v) {
    if (!fits(off, 2)) return fail();
    uint8_t* p = data_ + off;
    if (big_) {
      p[0] = uint8_t(v >> 8);
      p[1] = uint8_t(v);
    } else {
      p[0] = uint8_t(v);
      p[1] = uint8_t(v >> 8);
    }
  }
  void u32(uint64_t off, uint32_t v) {
    if (!fits(off, 4)) return fail();
    uint8_t* p = data_ + off;
    if (big_) {
      p[0] = uint8_t(v >> 24);
      p[1] = uint8_t(v >> 16);
      p[2] = uint8_t(v >> 8);
      p[3] = uint8_t(v);
    } else {
      p[0] = uint8_t(v);
      p[1] = uint8_t(v >> 8);
      p[2] = uint8_t(v >> 16);
      p[3] = uint8_t(v >> 24);
    }
  }
  void bytes(uint64_t off, const void* src, uint64_t n) {
    if (!fits(off, n)) return fail();
    if (n) std::memcpy(data_ + off, src, n);
  }
  bool ok() const { return ok_; }

 private:
  void fail() { ok_ = false; }
  uint8_t* data_;
  size_t size_;
  bool big_;
  bool ok_ = true;
};

}  // namespace vistrel
