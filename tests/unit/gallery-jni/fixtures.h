// Builders for the image-library tests: a minimal baseline JPEG, EXIF APP1
// segments, GIF files with an LZW encoder of their own, temporary folders and
// a runner for the independent exiftool checker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vistrel_test {

using Bytes = std::vector<uint8_t>;

// A decodable grey baseline JPEG of w x h pixels, with `segments` (whole
// marker segments, e.g. an APP1) placed right after the start-of-image marker.
Bytes make_jpeg(int w, int h, const std::vector<Bytes>& segments = {});
// An APP1 segment (FF E1, length, data) around an EXIF block (which starts "Exif\0\0").
Bytes app1(const Bytes& block);
// A marker segment with the given code and data.
Bytes segment(uint8_t marker, const Bytes& data);
// Bytes of a file with the EXIF APP1 segment left out, for comparing picture data.
Bytes without_exif_segment(const Bytes& jpeg);

// A temporary folder removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const Bytes& data);
Bytes read_file(const std::string& path);

// Runs a shell command and returns its standard output (trailing newline cut).
std::string run(const std::string& cmd, int* status = nullptr);
bool have_exiftool();

// Runs fn on a thread of its own and waits for it up to a deadline of some
// seconds. True (and *result set) when fn returned in time. Otherwise the
// FIFO at `fifo` is opened at both ends so that an open blocked on it goes
// on, fn is waited for, and the answer is false.
bool returns_within_deadline(const std::function<bool()>& fn, const std::string& fifo, bool* result);

// GIF building. Codes are written least significant bit first into
// 255-byte sub-blocks.
struct LzwCode {
  uint32_t code;
  uint32_t bits;
};
Bytes pack_codes(uint8_t min_code_size, const std::vector<LzwCode>& codes);
// LZW-encodes indexes the way GIF89a Appendix F describes; with
// clear_when_full false the table is left full without a clear code.
Bytes lzw_encode(uint8_t min_code_size, const Bytes& indexes, bool clear_when_full = true);

struct GifFrameDesc {
  uint16_t left = 0, top = 0, width = 0, height = 0;
  bool gce = false;
  uint16_t delay_cs = 0;
  uint8_t disposal = 0;
  int transparent = -1;
  bool interlaced = false;
  Bytes local_table;  // RGB triples; empty for none (size must be a power of two >= 2)
  Bytes indexes;      // width x height, in coded row order
  uint8_t min_code_size = 2;
  Bytes raw_data;     // when set, used as the image data after the minimum code size
};
struct GifDesc {
  uint16_t width = 0, height = 0;
  Bytes global_table;  // RGB triples; empty for none
  uint8_t background = 0;
  std::vector<GifFrameDesc> frames;
  bool trailer = true;
};
Bytes make_gif(const GifDesc& desc);

}  // namespace vistrel_test
