#include "gallery-jni/gif_image.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "gallery-jni/span_reader.h"

namespace vistrel {
namespace {

constexpr uint8_t kImageDescriptor = 0x2C;  // ','
constexpr uint8_t kTrailer = 0x3B;          // ';'
constexpr uint8_t kExtension = 0x21;        // '!'
constexpr uint8_t kPlainText = 0x01;
constexpr uint8_t kGraphicControl = 0xF9;
constexpr uint8_t kComment = 0xFE;
constexpr uint8_t kApplication = 0xFF;
constexpr size_t kScreenDescriptorEnd = 13;
constexpr size_t kDescriptorSize = 10;
constexpr size_t kGraphicControlSize = 8;
constexpr uint32_t kDefaultDelayMs = 100;
constexpr size_t kLzwTableSize = 4096;
constexpr uint32_t kInlineString = 128;  // strings up to 127 bytes live in the entry

uint32_t opaque(const uint8_t* rgb) {
  return 0xFF000000u | (uint32_t(rgb[0]) << 16) | (uint32_t(rgb[1]) << 8) | rgb[2];
}

// One string of the spill table; short strings are kept in the entry itself.
struct LzwEntry {
  uint32_t len;
  uint8_t* str;  // points at inl or at allocated memory
  uint8_t inl[kInlineString];
};

// Where an added string of the LZW table stands in the output.
struct LzwSpan {
  uint32_t off;
  uint32_t len;
};

// LZW decoder of GIF89a Appendix F with variable-length codes, read least
// significant bit first from the data sub-blocks. Entries below the clear
// code are the single bytes; entries from end code + 1 up to the next free
// number hold the strings added so far; every other entry has no string.
//
// Every string the table holds was written to the output once already: an
// entry added for code k is the string of the code before k followed by the
// first byte of k's string, and those stand side by side in the output. So
// while every string fits in the output, an entry is only where its string
// starts there and its length: adding costs nothing and writing is a copy
// from earlier output. A string too long for what is left of the output is
// not written (the rest of the stream may still place shorter ones); from
// that code on the decoder goes on with a table of its own copies of the
// strings (the spill table), filled from the output at that point.
class GifDecoder {
 public:
  // The tables are allocated without throwing (this runs under a JNI entry
  // point); without them every decode fails.
  GifDecoder()
      : spans_(new (std::nothrow) LzwSpan[kLzwTableSize]), table_(new (std::nothrow) LzwEntry[kLzwTableSize]) {
    if (!table_) return;
    for (uint32_t i = 0; i < kLzwTableSize; ++i) {
      table_[i].str = table_[i].inl;
      table_[i].len = 0;
    }
  }
  ~GifDecoder() {
    if (table_) FreeAdded();
  }

  bool usable() const { return spans_ && table_; }

  bool Decode(const uint8_t* data, size_t len, uint8_t* out, size_t out_len) {
    if (!usable()) return false;
    const bool ok = Run(data, len, out, out_len);
    FreeAdded();
    spilled_ = false;
    return ok;
  }

 private:
  bool Run(const uint8_t* data, size_t len, uint8_t* out, size_t out_len) {
    if (!data || len < 1) return false;
    const unsigned m = data[0];
    if (m > 12) return false;  // clear code above 4096
    m_ = m;
    in_ = data + 1;
    left_ = len - 1;
    sub_left_ = 0;
    ended_ = false;
    bits_ = 0;
    nbits_ = 0;
    clear_ = 1u << m;
    eoi_ = clear_ + 1;
    uint32_t size = m + 1;
    next_ = eoi_ + 1;
    int32_t prev = -1;
    size_t pos = 0;           // bytes written
    size_t prev_pos = 0;      // where the previous code's string was written
    uint32_t prev_len = 0;    // and its length
    // The bit buffer lives in locals here (registers): it goes back to the
    // members only to be refilled or for the spill table's loop.
    uint64_t bits = 0;
    uint32_t nbits = 0;
    const auto spill = [&](uint32_t code) {
      bits_ = bits;
      nbits_ = nbits;
      return Spill(out, pos, out_len, size, prev, code);
    };
    for (;;) {
      if (nbits < size) {
        bits_ = bits;
        nbits_ = nbits;
        Refill();
        bits = bits_;
        nbits = nbits_;
        if (nbits < size) return true;  // input used up
      }
      const uint32_t code = uint32_t(bits) & ((1u << size) - 1);
      bits >>= size;
      nbits -= size;
      if (prev < 0) {
        if (code == clear_) continue;
        if (code >= eoi_) return false;
        if (pos == out_len) return spill(code);
        out[pos] = uint8_t(code);
        prev_pos = pos;
        prev_len = 1;
        ++pos;
        prev = int32_t(code);
        continue;
      }
      if (code == clear_) {
        size = m + 1;
        next_ = eoi_ + 1;
        prev = -1;
        continue;
      }
      if (code == eoi_) return true;
      if (code >= kLzwTableSize) return false;
      if (code < clear_) {
        if (pos == out_len) return spill(code);
        out[pos] = uint8_t(code);
        Add(&size, prev_pos, prev_len);
        prev_pos = pos;
        prev_len = 1;
        ++pos;
      } else if (code > eoi_ && code < next_) {
        const LzwSpan s = spans_[code];
        if (s.len > out_len - pos) return spill(code);
        // The string stands wholly before pos: it was complete when added.
        std::memcpy(out + pos, out + s.off, s.len);
        Add(&size, prev_pos, prev_len);
        prev_pos = pos;
        prev_len = s.len;
        pos += s.len;
      } else {
        // The not-yet-defined code: previous string plus its own first byte,
        // which is the string written at prev_pos one byte longer.
        // (A full table defines every 12-bit code, so it is never full here;
        // the spill table handles it should it be.)
        if (prev_len == 0) return true;
        const uint32_t n = prev_len + 1;
        if (n > out_len - pos || next_ > uint32_t(kLzwMaxEntry)) return spill(code);
        std::memcpy(out + pos, out + prev_pos, prev_len);
        out[pos + prev_len] = out[prev_pos];
        const bool defined = code == next_;
        Add(&size, prev_pos, prev_len);
        pos += n;
        if (defined) {
          prev_pos = pos - n;
          prev_len = n;
        } else {
          // A code past the next free one stays without a string: the entry
          // the next code adds is that code's first byte alone.
          prev_pos = pos;
          prev_len = 0;
        }
      }
      prev = int32_t(code);
    }
  }

  // Adds the entry (string at off, len bytes) + the byte after it. A full
  // table adds nothing: the codes go on at 12 bits until a clear code (the
  // deferred clear of GIF89a).
  void Add(uint32_t* size, size_t off, uint32_t len) {
    if (next_ > uint32_t(kLzwMaxEntry)) return;
    spans_[next_] = {uint32_t(off), len + 1};
    ++next_;
    if (next_ == (1u << *size) && *size < 12) ++*size;
  }

  // Goes on from `code` (read, not yet handled) with the spill table, which
  // is filled with copies of the strings added so far.
  bool Spill(uint8_t* out, size_t pos, size_t out_len, uint32_t size, int32_t prev, uint32_t code) {
    spilled_ = true;
    for (uint32_t i = 0; i < clear_ && i < kLzwTableSize; ++i) {
      table_[i].len = 1;
      table_[i].inl[0] = uint8_t(i);
    }
    const uint32_t added = next_;
    next_ = eoi_ + 1;
    for (uint32_t i = eoi_ + 1; i < added; ++i) {
      LzwEntry& e = table_[i];
      const LzwSpan s = spans_[i];
      uint8_t* dst = e.inl;
      if (s.len >= kInlineString) {
        dst = static_cast<uint8_t*>(std::malloc(s.len));
        if (!dst) return false;
      }
      std::memcpy(dst, out + s.off, s.len);
      e.str = dst;
      e.len = s.len;
      next_ = i + 1;
    }
    out_ = out + pos;
    out_left_ = out_len - pos;
    return RunSpilled(size, prev, code);
  }

  bool RunSpilled(uint32_t size, int32_t prev, uint32_t code) {
    for (bool pending = true;; pending = false) {
      if (!pending && !ReadCode(size, &code)) return true;  // input used up
      if (prev < 0) {
        if (code == clear_) continue;
        if (code >= eoi_) return false;
        Write(table_[code]);
        prev = int32_t(code);
        continue;
      }
      if (code == clear_) {
        FreeAdded();
        size = m_ + 1;
        next_ = eoi_ + 1;
        prev = -1;
        continue;
      }
      if (code == eoi_) return true;
      if (code >= kLzwTableSize) return false;
      const LzwEntry& p = table_[prev];
      const uint32_t prev_len = HasString(uint32_t(prev)) ? p.len : 0;
      if (HasString(code)) {
        Write(table_[code]);
        if (!AddSpilled(&size, p, prev_len, table_[code].str[0])) return false;
      } else {
        if (prev_len == 0) return true;
        if (!AddSpilled(&size, p, prev_len, p.str[0])) return false;
        Write(table_[next_ - 1]);
      }
      prev = int32_t(code);
    }
  }

  bool HasString(uint32_t code) const { return code < clear_ || (code > eoi_ && code < next_); }

  // Reads the next code of `size` bits; false when the input is used up.
  // The bit buffer is refilled a few bytes at a time across sub-block
  // boundaries; what was read ahead changes nothing when the input ends.
  bool ReadCode(uint32_t size, uint32_t* code) {
    if (nbits_ < size) {
      Refill();
      if (nbits_ < size) return false;
    }
    *code = uint32_t(bits_) & ((1u << size) - 1);
    bits_ >>= size;
    nbits_ -= size;
    return true;
  }
  void Refill() {
    while (nbits_ <= 56 && !ended_) {
      if (sub_left_ == 0) {
        if (left_ == 0) {
          ended_ = true;
          break;
        }
        sub_left_ = *in_++;
        --left_;
        if (sub_left_ == 0) {
          ended_ = true;
          break;
        }
      }
      if (left_ == 0) {
        ended_ = true;
        break;
      }
      size_t n = (64 - nbits_) / 8;
      if (n > sub_left_) n = sub_left_;
      if (n > left_) n = left_;
      for (size_t i = 0; i < n; ++i) {
        bits_ |= uint64_t(in_[i]) << nbits_;
        nbits_ += 8;
      }
      in_ += n;
      left_ -= n;
      sub_left_ -= n;
    }
  }
  // Writes a string when it fits entirely in what is left of the output.
  void Write(const LzwEntry& e) {
    if (e.len == 0 || e.len > out_left_) return;
    std::memcpy(out_, e.str, e.len);
    out_ += e.len;
    out_left_ -= e.len;
  }
  // Adds the entry prefix + last to the spill table.
  bool AddSpilled(uint32_t* size, const LzwEntry& prefix, uint32_t prefix_len, uint8_t last) {
    if (next_ > uint32_t(kLzwMaxEntry)) return true;
    LzwEntry& e = table_[next_];
    const uint32_t len = prefix_len + 1;
    uint8_t* dst = e.inl;
    if (len >= kInlineString) {
      dst = static_cast<uint8_t*>(std::malloc(len));
      if (!dst) return false;
    }
    std::memcpy(dst, prefix.str, prefix_len);
    dst[prefix_len] = last;
    e.str = dst;
    e.len = len;
    ++next_;
    if (next_ == (1u << *size) && *size < 12) ++*size;
    return true;
  }
  // Frees the spill table's strings added since the last clear.
  void FreeAdded() {
    if (!spilled_) return;
    for (uint32_t i = eoi_ + 1; i < next_ && i < kLzwTableSize; ++i) {
      LzwEntry& e = table_[i];
      if (e.str != e.inl) std::free(e.str);
      e.str = e.inl;
      e.len = 0;
    }
    next_ = eoi_ + 1;
  }

  std::unique_ptr<LzwSpan[]> spans_;
  std::unique_ptr<LzwEntry[]> table_;
  uint32_t m_ = 0, clear_ = 0, eoi_ = 0, next_ = 1;
  bool spilled_ = false;  // the spill table holds strings to free
  const uint8_t* in_ = nullptr;
  size_t left_ = 0;
  size_t sub_left_ = 0;
  bool ended_ = false;
  uint64_t bits_ = 0;
  uint32_t nbits_ = 0;
  uint8_t* out_ = nullptr;
  size_t out_left_ = 0;
};

}  // namespace

bool GifDecodeLzw(const uint8_t* data, size_t len, uint8_t* out, size_t out_len) {
  // One table per thread, reused: the table is half a megabyte.
  thread_local std::unique_ptr<GifDecoder> decoder;
  if (!decoder || !decoder->usable()) decoder.reset(new (std::nothrow) GifDecoder());
  return decoder && decoder->Decode(data, len, out, out_len);
}

GifImage::~GifImage() { std::free(copy_); }

bool GifImage::OpenFD(int fd) {
  if (fd < 0 || copy_) return false;
  const off_t here = lseek(fd, 0, SEEK_CUR);
  const off_t end = lseek(fd, 0, SEEK_END);
  if (here >= 0) lseek(fd, here, SEEK_SET);
  if (end <= 0 || uint64_t(end) > UINT32_MAX) return false;
  // The whole file is read into memory of the image's own: a mapping would
  // fault (SIGBUS) when another app shortens the file while it is shown. A
  // file that shrinks during the read is indexed as far as it was read.
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(size_t(end)));
  if (!buf) return false;
  size_t got = 0;
  while (got < size_t(end)) {
    const ssize_t r = pread(fd, buf + got, size_t(end) - got, off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  if (!LoadFromBuffer(buf, got)) {
    std::free(buf);
    data_ = nullptr;
    size_ = 0;
    return false;
  }
  copy_ = buf;
  return true;
}

bool GifImage::LoadFromBuffer(const uint8_t* data, size_t size) {
  if (!data || size <= 12 || uint64_t(size) > UINT32_MAX) return false;
  if (std::memcmp(data, "GIF", 3) != 0 || (std::memcmp(data + 3, "87a", 3) != 0 && std::memcmp(data + 3, "89a", 3) != 0))
    return false;
  data_ = data;
  size_ = size;
  SpanReader r(data, size);
  width_ = r.le16(6);
  height_ = r.le16(8);
  const uint8_t packed = r.u8(10);
  const uint8_t bg = r.u8(11);
  position_ = kScreenDescriptorEnd;
  global_colours_ = 0;
  background_ = 0;
  if (packed & 0x80) {
    const uint32_t n = 2u << (packed & 7);
    const uint8_t* table = r.at(kScreenDescriptorEnd, 3 * n);
    if (!table) return false;
    global_colours_ = n;
    global_table_ = kScreenDescriptorEnd;
    if (bg < n) background_ = opaque(table + 3 * bg);
    position_ += 3 * n;
  }
  frames_.clear();
  while (FindNextFrame()) {
  }
  return frames_.count() > 0;
}

bool GifImage::SubBlocksLen(size_t pos, size_t* len) const {
  size_t p = pos;
  for (;;) {
    if (p >= size_) return false;
    const size_t s = data_[p++];
    if (s == 0) break;
    if (s > size_ - p) return false;
    p += s;
  }
  *len = p - pos;
  return true;
}

size_t GifImage::NextBlockLen(size_t pos) const {
  if (pos >= size_) return 0;
  size_t sub = 0;
  switch (data_[pos]) {
    case kImageDescriptor: {
      if (size_ - pos < kDescriptorSize + 1) return 0;
      const uint8_t packed = data_[pos + 9];
      const size_t local = (packed & 0x80) ? 3 * (2u << (packed & 7)) : 0;
      const size_t head = kDescriptorSize + local + 1;  // descriptor, table, minimum code size
      if (head > size_ - pos) return 0;
      if (!SubBlocksLen(pos + head, &sub)) return 0;
      return head + sub;
    }
    case kTrailer:
      return 1;
    case kExtension: {
      if (size_ - pos < 2) return 0;
      size_t head;
      switch (data_[pos + 1]) {
        case kPlainText:
          head = 15;
          break;
        case kGraphicControl:
          return size_ - pos >= kGraphicControlSize ? kGraphicControlSize : 0;
        case kComment:
          head = 2;
          break;
        case kApplication:
          head = 14;
          break;
        default:
          return 0;
      }
      if (head > size_ - pos || !SubBlocksLen(pos + head, &sub)) return 0;
      return head + sub;
    }
    default:
      return 0;
  }
}

bool GifImage::FindNextFrame() {
  for (;;) {
    if (position_ >= size_) return false;
    const uint8_t b = data_[position_];
    if (b != kImageDescriptor && b != kExtension) return false;
    size_t len = NextBlockLen(position_);
    if (len == 0) return false;

    size_t image = position_;
    uint32_t delay = kDefaultDelayMs, disposal = 0, block_len = uint32_t(len);
    int32_t transparent = -1;
    if (b == kExtension) {
      const uint8_t label = data_[position_ + 1];
      if (label != kGraphicControl) {  // plain text, comment, application: no picture
        position_ += len;
        continue;
      }
      SpanReader r(data_, size_);
      const uint8_t packed = r.u8(position_ + 3);
      disposal = (packed >> 2) & 7;
      if (packed & 1) transparent = r.u8(position_ + 6);
      delay = uint32_t(r.le16(position_ + 4)) * 10;
      if (delay == 0) delay = kDefaultDelayMs;
      // Skip what may stand between the control and the image it controls.
      size_t p = position_ + kGraphicControlSize;
      bool plain_text = false;
      for (;;) {
        if (p >= size_) return false;
        if (data_[p] != kImageDescriptor && data_[p] != kExtension) return false;
        len = NextBlockLen(p);
        if (len == 0) return false;
        if (data_[p] == kImageDescriptor) break;
        const uint8_t l = data_[p + 1];
        if (l == kPlainText) {
          plain_text = true;
          break;
        }
        if (l != kComment && l != kApplication && l != kGraphicControl) return false;
        p += len;
      }
      if (plain_text) {
        position_ = p + len;
        continue;
      }
      image = p;
      block_len = uint32_t(kGraphicControlSize + len);
    }
    GifFrame* f = frames_.add();
    if (!f) return false;
    SpanReader r(data_, size_);
    f->left = r.le16(image + 1);
    f->top = r.le16(image + 3);
    f->width = r.le16(image + 5);
    f->height = r.le16(image + 7);
    const uint8_t packed = r.u8(image + 9);
    f->local_colours = (packed & 0x80) ? (2u << (packed & 7)) : 0;
    f->interlaced = (packed >> 6) & 1;
    f->delay_ms = delay;
    f->disposal = disposal;
    f->transparent = transparent;
    f->data = uint32_t(image + kDescriptorSize + 3 * f->local_colours);
    f->block_len = block_len;
    f->data_end = uint32_t(image + len);
    position_ = image + len;
    return true;
  }
}

bool GifImage::DecodeFrame(size_t n, uint8_t* index, size_t index_len) const {
  const GifFrame* f = frame(n);
  if (!f || !index) return false;
  const uint64_t need = uint64_t(f->width) * f->height;
  if (need > index_len) return false;
  return GifDecodeLzw(data_ + f->data, f->data_end - f->data, index, size_t(need));
}

void GifImage::Fill(uint32_t* pixels, uint32_t left, uint32_t top, uint32_t w, uint32_t h, uint32_t colour) const {
  if (left >= width_ || top >= height_) return;
  const uint32_t x_end = uint64_t(left) + w > width_ ? width_ : left + w;
  const uint32_t y_end = uint64_t(top) + h > height_ ? height_ : top + h;
  for (uint32_t y = top; y < y_end; ++y) {
    uint32_t* row = pixels + size_t(y) * width_;
    for (uint32_t x = left; x < x_end; ++x) row[x] = colour;
  }
}

bool GifImage::DrawFrame(size_t n, const uint8_t* index, size_t index_len, uint32_t* pixels,
                         size_t pixel_count) const {
  const GifFrame* f = frame(n);
  if (!f || !index || !pixels) return false;
  if (uint64_t(width_) * height_ > pixel_count) return false;
  if (uint64_t(f->width) * f->height > index_len) return false;
  const uint8_t* table;
  uint32_t colours;
  if (f->local_colours) {
    table = data_ + f->data - 3 * f->local_colours;
    colours = f->local_colours;
  } else if (global_colours_) {
    table = data_ + global_table_;
    colours = global_colours_;
  } else {
    return false;
  }

  if (n == 0) {
    Fill(pixels, 0, 0, width_, height_, background_);
  } else {
    const GifFrame& p = frames_[n - 1];
    const bool clear = p.disposal == 2 || (p.disposal == 3 && (n == 1 || frames_[n - 2].disposal == 2));
    if (clear) Fill(pixels, p.left, p.top, p.width, p.height, background_);
  }
  if (f->height == 0 || f->width == 0) return true;

  // Coded rows in the order of the four interlace passes (GIF89a, Appendix E).
  static constexpr uint32_t kPassStart[4] = {0, 4, 2, 1};
  static constexpr uint32_t kPassStep[4] = {8, 8, 4, 2};
  const int passes = f->interlaced ? 4 : 1;
  uint32_t coded = 0;
  for (int pass = 0; pass < passes; ++pass) {
    const uint32_t start = f->interlaced ? kPassStart[pass] : 0;
    const uint32_t step = f->interlaced ? kPassStep[pass] : 1;
    for (uint32_t y = start; y < f->height; y += step, ++coded) {
      const uint32_t sy = f->top + y;
      if (sy >= height_) continue;
      const uint8_t* src = index + size_t(coded) * f->width;
      uint32_t* row = pixels + size_t(sy) * width_;
      for (uint32_t x = 0; x < f->width; ++x) {
        const uint32_t sx = f->left + x;
        if (sx >= width_) break;
        const uint8_t i = src[x];
        if (int32_t(i) == f->transparent) continue;
        // An index past the colour table has no colour: it is drawn black.
        row[sx] = i < colours ? opaque(table + 3 * i) : 0xFF000000u;
      }
    }
  }
  return true;
}

}  // namespace vistrel
