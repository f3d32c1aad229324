#include "gallery-jni/exif_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gallery-jni/span_reader.h"

namespace vistrel {
namespace {

constexpr int kTypeSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
constexpr int kMainListCapacity = 64;
constexpr int kGpsListCapacity = 32;
constexpr int kMaxNestDepth = 3;  // deepest directory whose children are still walked
constexpr int kMaxFillBytes = 16;
constexpr size_t kEntrySize = 12;
constexpr size_t kMoveChunk = 4096;

bool is_frame_header(int m) {
  return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
         (m >= 0xCD && m <= 0xCF);
}

// Reads a file front to back through a small window, so the scan costs a few
// system calls instead of one per byte. Positions are absolute file offsets.
class FileCursor {
 public:
  explicit FileCursor(int fd) : fd_(fd) {}
  // Reads up to n bytes at the cursor; returns how many were read.
  size_t read(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (pos_ >= win_start_ && pos_ < win_start_ + win_len_) {
        size_t avail = size_t(win_start_ + win_len_ - pos_);
        size_t k = n - got < avail ? n - got : avail;
        std::memcpy(out + got, win_ + (pos_ - win_start_), k);
        got += k;
        pos_ += k;
        continue;
      }
      if (n - got >= sizeof(win_)) {  // large reads go straight to the caller
        ssize_t r = pread(fd_, out + got, n - got, pos_);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
        pos_ += r;
        continue;
      }
      ssize_t r = pread(fd_, win_, sizeof(win_), pos_);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      win_start_ = pos_;
      win_len_ = r;
    }
    return got;
  }
  int byte() {
    uint8_t b;
    return read(&b, 1) == 1 ? b : -1;
  }
  int64_t pos() const { return pos_; }
  bool seek(int64_t p) {
    if (p < 0) return false;
    pos_ = p;
    return true;
  }

 private:
  int fd_;
  int64_t pos_ = 0;
  int64_t win_start_ = 0;
  int64_t win_len_ = 0;
  uint8_t win_[4096];
};

bool write_all(int fd, int64_t off, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = pwrite(fd, p, n, off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
    off += w;
  }
  return true;
}

bool read_all(int fd, int64_t off, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = pread(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
    off += r;
  }
  return true;
}

}  // namespace

int exif_type_size(unsigned type) { return type <= 12 ? kTypeSizes[type] : -1; }

ExifParser::ExifParser() = default;

ExifParser::~ExifParser() { Close(); }

int ExifParser::Close() {
  delete main_;
  delete gps_;
  main_ = gps_ = nullptr;
  std::free(block_);
  block_ = nullptr;
  block_size_ = 0;
  std::free(path_);
  path_ = nullptr;
  int r = -1;
  if (fd_ >= 0) r = close(fd_);
  fd_ = -1;
  return r;
}

void ExifParser::ResetExif() {
  if (main_) main_->clear();
  if (gps_) gps_->clear();
  orientation_ = 0;
  orientation_seen_ = false;
  orientation_entry_ = 0;
  thumb_offset_ = thumb_length_ = 0;
  big_endian_ = false;
  walked_count_ = 0;
}

bool ExifParser::MakeLists() {
  // Not plain new: these run under the JNI entry points, where an exception
  // must not escape.
  if (!main_) main_ = new (std::nothrow) ArrayT<ExifTag>(0, kMainListCapacity);
  if (!gps_) gps_ = new (std::nothrow) ArrayT<ExifTag>(0, kGpsListCapacity);
  return main_ && gps_;
}

bool ExifParser::OpenPath(const char* path, bool read_only) {
  if (!path) return false;
  // Opened without blocking (a FIFO would wait for a writer) and used only
  // when it is a regular file; the descriptor then blocks as usual.
  int fd = open(path, (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  const int fl = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fcntl(fd, F_GETFL) : -1;
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    close(fd);
    return false;
  }
  if (!read_only) {
    // The rewrite replaces the file by name, so remember where it really is.
    path_ = realpath(path, nullptr);
    if (!path_) {
      close(fd);
      return false;
    }
  }
  if (!Open(fd, read_only)) {
    close(fd);
    std::free(path_);
    path_ = nullptr;
    return false;
  }
  if (read_only) close(fd);
  return true;
}

bool ExifParser::Open(int fd, bool read_only) {
  if (fd < 0) return false;
  if (!ScanJpeg(fd, read_only)) return false;
  if (!read_only) fd_ = fd;
  return true;
}

bool ExifParser::ScanJpeg(int fd, bool read_only) {
  FileCursor in(fd);
  uint8_t soi[2];
  if (in.read(soi, 2) != 2 || soi[0] != 0xFF || soi[1] != 0xD8) return false;

  bool found_scan = false;
  bool stopped = false;
  for (int seg = 1; !stopped; ++seg) {
    // Fill bytes 0xFF before the marker code; sixteen in a row end the scan.
    int fills = 0, marker = -1;
    while (fills < kMaxFillBytes) {
      int b = in.byte();
      if (b < 0) break;
      if (b != 0xFF) {
        marker = b;
        break;
      }
      ++fills;
    }
    if (marker < 0) break;
    uint8_t lb[2];
    if (in.read(lb, 2) != 2) break;
    unsigned length = (unsigned(lb[0]) << 8) | lb[1];
    if (length < 2) break;
    const int64_t data_off = in.pos();
    const size_t data_len = length - 2;

    if (is_frame_header(marker)) {
      uint8_t sof[8];
      if (data_len < 8 || in.read(sof, 8) != 8) break;
      height_ = (unsigned(sof[1]) << 8) | sof[2];
      width_ = (unsigned(sof[3]) << 8) | sof[4];
    } else if (marker == 0xD9) {
      break;
    } else if (marker == 0xDA) {
      found_scan = true;
      stopped = true;
      continue;
    } else if (marker == 0xE1) {
      if (!MakeLists()) break;
      if (data_len > 14 && !block_) {
        uint8_t* data = static_cast<uint8_t*>(std::malloc(data_len));
        if (data && in.read(data, data_len) == data_len && ReadExifBlock(data, data_len))
          exif_position_ = uint32_t(data_off);
        std::free(data);
      }
    }
    if (!in.seek(data_off + int64_t(data_len))) break;
    if (seg >= kMaxJpegSegments) stopped = true;
  }
  if (!stopped) orientation_ = 0;
  return read_only ? block_ != nullptr : found_scan;
}

bool ExifParser::ReadExifBlock(const uint8_t* data, size_t size) {
  if (!data || size < kExifHeaderSize + 8 || size > kMaxSegmentData) return false;
  if (std::memcmp(data, "Exif\0\0", kExifHeaderSize) != 0) return false;
  const uint8_t* tiff = data + kExifHeaderSize;
  bool big;
  if (tiff[0] == 'M' && tiff[1] == 'M')
    big = true;
  else if (tiff[0] == 'I' && tiff[1] == 'I')
    big = false;
  else
    return false;
  SpanReader r(tiff, size - kExifHeaderSize, big);
  if (r.u16(2) != 42) return false;
  uint32_t ifd0 = r.u32(4);
  if (!r.fits(ifd0, 2)) return false;

  if (!MakeLists()) return false;
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size));
  if (!copy) return false;
  std::memcpy(copy, data, size);
  uint8_t* old_block = block_;
  size_t old_size = block_size_;
  ResetExif();
  big_endian_ = big;
  block_ = copy;
  block_size_ = size;
  if (!WalkDirectory(ifd0, false, 0)) {
    ResetExif();
    std::free(copy);
    block_ = old_block;
    block_size_ = old_size;
    return false;
  }
  std::free(old_block);
  if (thumb_offset_) {
    if (thumb_offset_ >= tiff_size()) {
      thumb_offset_ = thumb_length_ = 0;
    } else if (thumb_length_ > tiff_size() - thumb_offset_) {
      thumb_length_ = tiff_size() - thumb_offset_;
    }
  }
  return true;
}

bool ExifParser::WalkDirectory(uint32_t off, bool gps, int depth) {
  // A directory met again (two pointers to it, or offsets that loop) is not
  // read a second time, and no more than kMaxExifDirectories are read in one
  // block: either way what was read stays and the walk goes on.
  for (int i = 0; i < walked_count_; ++i)
    if (walked_[i] == off) return true;
  if (walked_count_ >= kMaxExifDirectories) return true;
  walked_[walked_count_++] = off;

  SpanReader r(block_ + kExifHeaderSize, tiff_size(), big_endian_);
  const uint32_t n = r.u16(off);
  if (!r.ok()) return false;
  const uint64_t entries_end = uint64_t(off) + 2 + kEntrySize * n;
  if (entries_end > r.size()) return false;
  bool has_next = false;
  uint32_t next = 0;
  if (r.fits(entries_end, 4)) {
    has_next = true;
    next = r.u32(entries_end);
  } else if (r.size() != entries_end && r.size() != entries_end + 2) {
    return false;
  }

  // A nested directory that is broken is skipped; its parent stays.
  ArrayT<ExifTag>* list = gps ? gps_ : main_;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t entry = off + 2 + uint32_t(kEntrySize) * i;
    ExifTag* t = list->add();
    if (!t) return false;  // the list emptied itself
    if (!DecodeEntry(entry, t)) {
      list->pop();
      break;
    }
    if (gps) continue;
    const ExifTag tag = *t;
    switch (tag.tag) {
      case kTagOrientation: {
        list->pop();
        if (!orientation_seen_) {
          int64_t v = IntValue(tag);
          orientation_ = (v < 1 || v > 8) ? 0 : int(v);
          orientation_entry_ = entry;
          orientation_seen_ = true;
        }
        break;
      }
      case kTagThumbnailOffset:
        list->pop();
        thumb_offset_ = uint32_t(IntValue(tag));
        break;
      case kTagThumbnailLength:
        list->pop();
        thumb_length_ = uint32_t(IntValue(tag));
        break;
      case kTagExifIfd:
      case kTagInteropIfd: {
        list->pop();
        uint32_t sub = uint32_t(IntValue(tag));
        if (r.fits(sub, 2) && depth <= kMaxNestDepth) WalkDirectory(sub, false, depth + 1);
        break;
      }
      case kTagGpsIfd: {
        list->pop();
        uint32_t sub = uint32_t(IntValue(tag));
        if (r.fits(sub, 2)) WalkDirectory(sub, true, 0);
        break;
      }
      default:
        break;
    }
  }
  if (!gps && has_next && next != 0 && r.fits(next, 2) && depth <= kMaxNestDepth)
    WalkDirectory(next, false, depth + 1);
  return true;
}

bool ExifParser::DecodeEntry(uint32_t entry, ExifTag* t) const {
  SpanReader r(block_ + kExifHeaderSize, tiff_size(), big_endian_);
  if (!r.fits(entry, 8)) return false;
  t->tag = r.u16(entry);
  t->type = r.u16(entry + 2);
  t->count = r.u32(entry + 4);
  int ts = exif_type_size(t->type);
  if (ts < 0) return false;
  const uint64_t size = uint64_t(t->count) * unsigned(ts);
  uint64_t value;
  if (size <= 4) {
    value = uint64_t(entry) + 8;
    if (!r.fits(value, 4)) return false;
  } else {
    value = r.u32(entry + 8);
    if (!r.ok() || !r.fits(value, size)) return false;
  }
  t->size = uint32_t(size);
  t->value = uint32_t(value + kExifHeaderSize);
  return true;
}

int64_t ExifParser::IntValue(const ExifTag& t) const {
  int ts = exif_type_size(t.type);
  if (ts <= 0 || t.size < unsigned(ts)) return 0;
  SpanReader r(block_, block_size_, big_endian_);
  switch (t.type) {
    case kTypeByte:
    case kTypeSByte:
      return r.u8(t.value);
    case kTypeShort:
      return r.u16(t.value);
    case kTypeSShort:
      return int16_t(r.u16(t.value));
    case kTypeLong:
      return r.u32(t.value);
    case kTypeSLong:
      return int32_t(r.u32(t.value));
    default:
      return 0;
  }
}

double ExifParser::RealValue(const ExifTag& t, uint32_t at) const {
  int ts = exif_type_size(t.type);
  if (ts <= 0 || uint64_t(at) + unsigned(ts) > t.size) return 0;
  SpanReader r(block_, block_size_, big_endian_);
  const uint64_t off = uint64_t(t.value) + at;
  switch (t.type) {
    case kTypeRational:
    case kTypeSRational: {
      int32_t num = int32_t(r.u32(off));
      int32_t den = int32_t(r.u32(off + 4));
      return den == 0 ? 0.0 : double(num) / double(den);
    }
    case kTypeFloat: {
      uint32_t bits = r.u32(off);
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case kTypeDouble: {
      uint64_t bits = r.u64(off);
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
    default:
      return 0;
  }
}

bool ExifParser::AsciiValue(const ExifTag& t, const uint8_t** text, size_t* len) const {
  if (t.type != kTypeAscii || t.size < 2) return false;
  const uint8_t* p = block_ + t.value;
  size_t n = 0;
  while (n < t.size - 1 && p[n] != 0) ++n;
  if (n == 0) return false;
  *text = p;
  *len = n;
  return true;
}

bool ExifParser::ThreeReals(const ExifTag& t, double out[3]) const {
  if (t.size < 24) return false;
  for (int i = 0; i < 3; ++i) out[i] = RealValue(t, uint32_t(8 * i));
  return true;
}

bool ExifParser::Thumbnail(const uint8_t** data, size_t* len) const {
  if (!block_ || !thumb_offset_ || !thumb_length_) return false;
  *data = block_ + kExifHeaderSize + thumb_offset_;
  *len = thumb_length_;
  return true;
}

const ExifTag* ExifParser::Find(uint16_t tag, bool gps) const {
  const ArrayT<ExifTag>* list = gps ? gps_ : main_;
  if (!list || !block_) return nullptr;
  for (const ExifTag& t : *list)
    if (t.tag == tag) return &t;
  return nullptr;
}

int ExifParser::Degrees() const {
  switch (orientation_) {
    case 3:
      return 180;
    case 6:
      return 90;
    case 8:
      return 270;
    default:
      return 0;
  }
}

bool ExifParser::SetDegrees(int degrees) {
  int64_t r = degrees;
  if (r < 0) r += 360;
  r %= 360;
  int value = r == 90 ? 6 : r == 180 ? 3 : r == 270 ? 8 : 1;
  return SetOrientation(value);
}

// Layout of a rebuilt block, in TIFF offsets.
struct ExifParser::Layout {
  bool keep_thumb;
  bool has_gps;
  uint32_t entries;    // IFD0 entries
  uint32_t padding;    // zero bytes between the TIFF header and IFD0
  size_t needed;       // bytes the content needs
  size_t size;         // block size (never below the old one)
  uint32_t ifd0;       // TIFF offset of IFD0
  uint32_t thumb;      // TIFF offset of the kept thumbnail
  uint32_t gps;        // TIFF offset of the GPS directory
};

bool ExifParser::ComputeLayout(int orientation, Layout* l) const {
  (void)orientation;
  const size_t nm = main_ ? main_->count() : 0;
  const size_t ng = gps_ ? gps_->count() : 0;
  uint64_t long_m = 0, long_g = 0;
  for (size_t i = 0; i < nm; ++i)
    if ((*main_)[i].size > 4) long_m += (*main_)[i].size;
  for (size_t i = 0; i < ng; ++i)
    if ((*gps_)[i].size > 4) long_g += (*gps_)[i].size;
  l->has_gps = ng > 0;
  const uint64_t gps_part = l->has_gps ? 2 + kEntrySize * ng + 4 + long_g : 0;
  auto need = [&](bool thumb) {
    uint64_t entries = 1 + nm + (thumb ? 2 : 0) + (l->has_gps ? 1 : 0);
    return kExifHeaderSize + 8 + 2 + kEntrySize * entries + 4 + long_m + gps_part +
           (thumb ? thumb_length_ : 0);
  };
  const bool has_thumb = block_ && thumb_offset_ && thumb_length_;
  l->keep_thumb = has_thumb && block_size_ >= need(true);
  const uint64_t needed = need(l->keep_thumb);
  // The segment length field is 16 bits: a block that cannot be written as
  // one APP1 segment is refused before anything is written.
  if (needed > kMaxSegmentData) return false;
  l->entries = uint32_t(1 + nm + (l->keep_thumb ? 2 : 0) + (l->has_gps ? 1 : 0));
  l->needed = size_t(needed);
  l->size = block_size_ > l->needed ? block_size_ : l->needed;
  l->padding = uint32_t(l->size - l->needed);
  l->ifd0 = 8 + l->padding;
  const uint32_t data = l->ifd0 + 2 + uint32_t(kEntrySize) * l->entries + 4;
  l->thumb = data + uint32_t(long_m);
  l->gps = l->thumb + (l->keep_thumb ? thumb_length_ : 0);
  return true;
}

uint8_t* ExifParser::BuildRebuiltBlock(int orientation, size_t* size_out) const {
  Layout l;
  if (!ComputeLayout(orientation, &l)) return nullptr;
  uint8_t* out = static_cast<uint8_t*>(std::calloc(1, l.size));
  if (!out) return nullptr;
  std::memcpy(out, "Exif\0\0", kExifHeaderSize);
  uint8_t* tiff = out + kExifHeaderSize;
  const size_t tiff_len = l.size - kExifHeaderSize;
  SpanWriter w(tiff, tiff_len, big_endian_);
  tiff[0] = tiff[1] = big_endian_ ? 'M' : 'I';
  w.u16(2, 42);
  w.u32(4, l.ifd0);

  uint32_t e = l.ifd0 + 2;
  uint32_t data = l.ifd0 + 2 + uint32_t(kEntrySize) * l.entries + 4;
  auto put_entry = [&](uint16_t tag, uint16_t type, uint32_t count) {
    w.u16(e, tag);
    w.u16(e + 2, type);
    w.u32(e + 4, count);
    e += kEntrySize;
  };
  // Copies a record's value: inline when it fits the value field, else into
  // the data area at *area, with the field holding its offset.
  auto put_value = [&](const ExifTag& t, uint32_t* area) {
    uint32_t field = e + 8;
    put_entry(t.tag, t.type, t.count);
    if (t.size <= 4) {
      w.bytes(field, block_ + t.value, t.size);
    } else {
      w.u32(field, *area);
      w.bytes(*area, block_ + t.value, t.size);
      *area += t.size;
    }
  };

  w.u16(l.ifd0, uint16_t(l.entries));
  put_entry(kTagOrientation, kTypeShort, 1);
  w.u16(e - 4, uint16_t(orientation));
  const size_t nm = main_ ? main_->count() : 0;
  for (size_t i = 0; i < nm; ++i) put_value((*main_)[i], &data);
  if (l.keep_thumb) {
    put_entry(kTagThumbnailLength, kTypeLong, 1);
    w.u32(e - 4, thumb_length_);
    put_entry(kTagThumbnailOffset, kTypeLong, 1);
    w.u32(e - 4, l.thumb);
    w.bytes(l.thumb, block_ + kExifHeaderSize + thumb_offset_, thumb_length_);
  }
  if (l.has_gps) {
    put_entry(kTagGpsIfd, kTypeLong, 1);
    w.u32(e - 4, l.gps);
  }
  w.u32(e, 0);  // no next directory
  if (l.has_gps) {
    const size_t ng = gps_->count();
    w.u16(l.gps, uint16_t(ng));
    e = l.gps + 2;
    uint32_t gdata = l.gps + 2 + uint32_t(kEntrySize * ng) + 4;
    for (size_t i = 0; i < ng; ++i) put_value((*gps_)[i], &gdata);
    w.u32(e, 0);
  }
  if (!w.ok()) {
    std::free(out);
    return nullptr;
  }
  *size_out = l.size;
  return out;
}

void ExifParser::ApplyRebuilt(uint8_t* block, size_t size, const Layout& l) {
  // Point every record at its value in the new block, in the order the
  // values were laid out.
  uint32_t e = l.ifd0 + 2 + uint32_t(kEntrySize);  // first entry after the orientation
  uint32_t data = l.ifd0 + 2 + uint32_t(kEntrySize) * l.entries + 4;
  auto relocate = [&](ExifTag& t, uint32_t* area) {
    if (t.size <= 4) {
      t.value = uint32_t(kExifHeaderSize) + e + 8;
    } else {
      t.value = uint32_t(kExifHeaderSize) + *area;
      *area += t.size;
    }
    e += kEntrySize;
  };
  const size_t nm = main_ ? main_->count() : 0;
  for (size_t i = 0; i < nm; ++i) relocate((*main_)[i], &data);
  if (l.has_gps) {
    e = l.gps + 2;
    uint32_t gdata = l.gps + 2 + uint32_t(kEntrySize * gps_->count()) + 4;
    for (ExifTag& t : *gps_) relocate(t, &gdata);
  }
  if (l.keep_thumb) {
    thumb_offset_ = l.thumb;
  } else {
    thumb_offset_ = thumb_length_ = 0;
  }
  std::free(block_);
  block_ = block;
  block_size_ = size;
  orientation_entry_ = l.ifd0 + 2;
  orientation_seen_ = true;
}

bool ExifParser::SetOrientation(int value) {
  if (fd_ < 0 || value < 1 || value > 8) return false;
  if (block_ && orientation_entry_) {
    // The tag exists: overwrite its 12-byte entry, which lies inside the
    // segment already read, so nothing else in the file moves.
    uint8_t entry[kEntrySize] = {};
    SpanWriter w(entry, sizeof(entry), big_endian_);
    w.u16(0, kTagOrientation);
    w.u16(2, kTypeShort);
    w.u32(4, 1);
    w.u16(8, uint16_t(value));
    const uint64_t in_block = kExifHeaderSize + uint64_t(orientation_entry_);
    if (in_block + kEntrySize > block_size_) return false;
    if (!write_all(fd_, int64_t(exif_position_) + int64_t(in_block), entry, sizeof(entry))) return false;
    std::memcpy(block_ + in_block, entry, sizeof(entry));
    orientation_ = value;
    return true;
  }

  Layout l;
  if (!MakeLists() || !ComputeLayout(value, &l)) return false;
  size_t size = 0;
  uint8_t* block = BuildRebuiltBlock(value, &size);
  if (!block) return false;
  const size_t old_size = exif_position_ ? block_size_ : 0;
  const uint32_t seg_start = exif_position_ ? exif_position_ - 4 : 2;
  size_t grow = 0;
  if (size > old_size) grow = size - old_size + (exif_position_ ? 0 : 4);
  if (!WriteSegment(seg_start, block, size, grow)) {
    std::free(block);
    return false;
  }
  ApplyRebuilt(block, size, l);
  exif_position_ = seg_start + 4;
  orientation_ = value;
  return true;
}

// Writes FF E1, the segment length and the block at seg_start. Without growth
// the segment replaces one of the same size in place. With growth the new file
// is written beside the old one and renamed over it, so a failure at any step
// leaves the original file untouched.
bool ExifParser::WriteSegment(uint32_t seg_start, const uint8_t* block, size_t size, size_t grow) {
  uint8_t head[4] = {0xFF, 0xE1, uint8_t((size + 2) >> 8), uint8_t(size + 2)};
  if (grow == 0) return write_all(fd_, seg_start, head, 4) && write_all(fd_, seg_start + 4, block, size);

  if (!path_) return false;
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < seg_start) return false;
  const char* slash = std::strrchr(path_, '/');
  const size_t dir_len = slash ? size_t(slash - path_) + 1 : 0;
  StringT tmp;
  if (!tmp.add(path_, long(dir_len)) || !tmp.add(".") || !tmp.add(path_ + dir_len) || !tmp.add(".XXXXXX"))
    return false;
  char* name = strdup(tmp.c_str());
  if (!name) return false;
  int t = mkstemp(name);
  if (t < 0) {
    std::free(name);
    return false;
  }
  bool ok = true;
  uint8_t buf[kMoveChunk];
  for (int64_t off = 0; ok && off < st.st_size;) {
    size_t n = size_t(st.st_size - off < int64_t(sizeof(buf)) ? st.st_size - off : int64_t(sizeof(buf)));
    ok = read_all(fd_, off, buf, n) && write_all(t, off, buf, n);
    off += int64_t(n);
  }
  ok = ok && GrowFile(t, seg_start, int64_t(grow)) && write_all(t, seg_start, head, 4) &&
       write_all(t, seg_start + 4, block, size);
  ok = ok && fchmod(t, st.st_mode & 07777) == 0;
  if (ok && fchown(t, st.st_uid, st.st_gid) != 0) {
    // Keeping the owner needs privileges the caller may not have; the
    // file stays the caller's then.
  }
  ok = ok && fsync(t) == 0;
  // The path must still name the open file: a picture moved away since the
  // open, with another file (or none) at its old name, is not replaced.
  struct stat now;
  ok = ok && stat(path_, &now) == 0 && fstat(fd_, &st) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
  if (ok) ok = rename(name, path_) == 0;
  if (!ok) {
    close(t);
    unlink(name);
    std::free(name);
    return false;
  }
  std::free(name);
  // Keep the same descriptor number (still close-on-exec), now referring to the new file.
  if (dup3(t, fd_, O_CLOEXEC) < 0) {
    close(fd_);
    fd_ = t;
  } else {
    close(t);
  }
  return true;
}

bool GrowFile(int fd, int64_t pos, int64_t n) {
  if (n <= 0 || pos < 0) return false;
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0 || end < pos) return false;
  uint8_t buf[kMoveChunk];
  int64_t left = end - pos;
  while (left > 0) {
    const int64_t chunk = left < int64_t(sizeof(buf)) ? left : int64_t(sizeof(buf));
    const int64_t from = pos + left - chunk;
    if (lseek(fd, from, SEEK_SET) != from) return false;
    if (read(fd, buf, size_t(chunk)) != chunk) return false;
    if (lseek(fd, from + n, SEEK_SET) != from + n) return false;
    if (write(fd, buf, size_t(chunk)) != chunk) return false;
    left -= chunk;
  }
  return lseek(fd, pos, SEEK_SET) == pos;
}

}  // namespace vistrel
