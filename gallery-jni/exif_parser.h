// EXIF reader and orientation rewriter for JPEG files. The reader walks the
// JPEG segments up to the start of scan, keeps the EXIF APP1 block in memory
// and lists the tags of its main and GPS directories (EXIF 2.3 / TIFF 6.0
// layout). The rewriter changes the orientation tag, either in place or by
// writing a rebuilt EXIF block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gallery-jni/containers.h"

namespace vistrel {

// TIFF value types (TIFF 6.0, section 2, plus FLOAT and DOUBLE).
enum ExifType : uint16_t {
  kTypeByte = 1,
  kTypeAscii = 2,
  kTypeShort = 3,
  kTypeLong = 4,
  kTypeRational = 5,
  kTypeSByte = 6,
  kTypeUndefined = 7,
  kTypeSShort = 8,
  kTypeSLong = 9,
  kTypeSRational = 10,
  kTypeFloat = 11,
  kTypeDouble = 12,
};

// Tags with a fixed role in the reader.
enum ExifTagId : uint16_t {
  kTagOrientation = 0x0112,
  kTagThumbnailOffset = 0x0201,
  kTagThumbnailLength = 0x0202,
  kTagExifIfd = 0x8769,
  kTagInteropIfd = 0xA005,
  kTagGpsIfd = 0x8825,
};

// Size in bytes of one value of a type; -1 for types above 12.
int exif_type_size(unsigned type);

// One directory entry. The value is kept as its offset inside the parser's
// block (the entry's own value field when size <= 4), never as a pointer, so
// the record stays valid when the block is replaced.
struct ExifTag {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint32_t size;   // count x type size
  uint32_t value;  // offset of the value inside the block
};

// Bytes that begin every EXIF APP1 block: "Exif" and two zero bytes.
constexpr size_t kExifHeaderSize = 6;
// Largest APP1 segment data: the 16-bit segment length counts itself.
constexpr size_t kMaxSegmentData = 65533;
// JPEG segments examined before the scan gives up looking for the picture.
constexpr int kMaxJpegSegments = 65;
// Directories read from one EXIF block at most; further ones are skipped.
constexpr int kMaxExifDirectories = 32;

class ExifParser {
 public:
  ExifParser();
  ~ExifParser();
  ExifParser(const ExifParser&) = delete;
  ExifParser& operator=(const ExifParser&) = delete;

  // Runs the JPEG scan on fd. Read-only: succeeds when an EXIF block was
  // read. Writable: succeeds when the start of scan was reached, and keeps fd
  // for rewriting (the caller gives up ownership only on success).
  bool Open(int fd, bool read_only);
  // Opens path and scans it; a writable parser keeps the descriptor and the
  // file's resolved path. On failure the file is closed.
  bool OpenPath(const char* path, bool read_only);
  // Frees the lists and the block and closes a kept descriptor; returns the
  // close result, -1 when there was no descriptor.
  int Close();

  // Parses an APP1 segment's data (copied). Exposed for the fuzz target.
  bool ReadExifBlock(const uint8_t* data, size_t size);

  int64_t ImageSize() const { return int64_t(uint64_t(width_) | (uint64_t(height_) << 32)); }
  int Degrees() const;
  // Writes the orientation for a rotation in degrees; true when written.
  bool SetDegrees(int degrees);
  // Writes orientation value 1..8 into the file; true when written.
  bool SetOrientation(int value);

  const ExifTag* Find(uint16_t tag, bool gps) const;
  // Integer value of a record (BYTE, SBYTE, SHORT, SSHORT, LONG, SLONG); 0 otherwise.
  int64_t IntValue(const ExifTag& t) const;
  // Real value of one element at byte offset `at` inside a record's value.
  double RealValue(const ExifTag& t, uint32_t at = 0) const;
  // ASCII text of a record: its bytes up to the first zero, at most size - 1;
  // false when there is no such text.
  bool AsciiValue(const ExifTag& t, const uint8_t** text, size_t* len) const;
  // Three reals at value offsets 0, 8 and 16; false when the value is shorter than 24 bytes.
  bool ThreeReals(const ExifTag& t, double out[3]) const;
  bool Thumbnail(const uint8_t** data, size_t* len) const;
  const uint8_t* ValuePtr(const ExifTag& t) const { return block_ + t.value; }

  // Builds the rebuilt block for `orientation` into a new buffer (malloc'd,
  // owned by the caller) without changing the parser. Exposed for tests and
  // the fuzz target. Returns nullptr when the block would not fit a segment.
  uint8_t* BuildRebuiltBlock(int orientation, size_t* size_out) const;

  // State, for the JNI layer and the tests.
  int descriptor() const { return fd_; }
  bool big_endian() const { return big_endian_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  int orientation() const { return orientation_; }
  uint32_t orientation_entry() const { return orientation_entry_; }
  uint32_t thumbnail_offset() const { return thumb_offset_; }
  uint32_t thumbnail_length() const { return thumb_length_; }
  uint32_t exif_position() const { return exif_position_; }
  size_t block_size() const { return block_size_; }
  const uint8_t* block() const { return block_; }
  const ArrayT<ExifTag>* main_tags() const { return main_; }
  const ArrayT<ExifTag>* gps_tags() const { return gps_; }

 private:
  struct Layout;

  // Creates the two tag lists when they do not exist; false when memory ran out.
  bool MakeLists();
  void ResetExif();
  bool ScanJpeg(int fd, bool read_only);
  // Walks one directory; false when it is broken. A directory walked before
  // in this block, or one past kMaxExifDirectories, is skipped (true).
  bool WalkDirectory(uint32_t off, bool gps, int depth);
  bool DecodeEntry(uint32_t entry, ExifTag* t) const;
  bool ComputeLayout(int orientation, Layout* l) const;
  void ApplyRebuilt(uint8_t* block, size_t size, const Layout& l);
  bool WriteSegment(uint32_t seg_start, const uint8_t* block, size_t size, size_t grow);
  uint32_t tiff_size() const { return block_size_ > kExifHeaderSize ? uint32_t(block_size_ - kExifHeaderSize) : 0; }

  int fd_ = -1;
  char* path_ = nullptr;  // resolved path of a writable parser
  bool big_endian_ = false;
  uint32_t width_ = 0, height_ = 0;
  int orientation_ = 0;
  bool orientation_seen_ = false;
  uint32_t orientation_entry_ = 0;
  uint32_t thumb_offset_ = 0, thumb_length_ = 0;
  uint32_t exif_position_ = 0;
  size_t block_size_ = 0;
  uint8_t* block_ = nullptr;
  ArrayT<ExifTag>* main_ = nullptr;
  ArrayT<ExifTag>* gps_ = nullptr;
  // Directories walked in the current block, each walked once.
  uint32_t walked_[kMaxExifDirectories] = {};
  int walked_count_ = 0;
};

// Moves the bytes from pos to the end of the file n bytes further, from the
// end backwards in chunks of at most 4096 bytes, then seeks to pos. Fails
// when the file is shorter than pos, n is not positive, or any seek, read or
// write falls short.
bool GrowFile(int fd, int64_t pos, int64_t n);

}  // namespace vistrel
