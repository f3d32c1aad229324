/*
 * Builds JPEG and GIF files byte by byte in memory and supplies the file, process and timing
 * helpers tests need around them. A JPEG is a chain of length-prefixed segments followed by a scan
 * of zero coefficients. A GIF takes its pixel data either ready-made from the frame description or
 * through the LZW encoder, which yields codes with their widths for a separate bit packer. The
 * builders share no state, so their output depends only on the arguments.
 */
#include "tests/unit/gallery-jni/fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <fstream>
#include <map>
#include <stdexcept>

namespace vistrel_test {

// The big-endian length counts its own two bytes but not the marker, so 3 data bytes give 00 05.
// It has 16 bits, which limits data to 65533 bytes.
Bytes segment(uint8_t marker, const Bytes& data) {
  Bytes s = {0xFF, marker, uint8_t((data.size() + 2) >> 8), uint8_t(data.size() + 2)};
  s.insert(s.end(), data.begin(), data.end());
  return s;
}

Bytes app1(const Bytes& block) { return segment(0xE1, block); }

// Writes a baseline grayscale image. The given segments go right after the start marker, ahead of
// the tables, where metadata readers look for them.
Bytes make_jpeg(int w, int h, const std::vector<Bytes>& segments) {
  Bytes f = {0xFF, 0xD8};
  for (const Bytes& s : segments) f.insert(f.end(), s.begin(), s.end());
  Bytes dqt(65, 1);  // table 0, 8-bit precision, all steps 1
  dqt[0] = 0;
  Bytes d = segment(0xDB, dqt);
  f.insert(f.end(), d.begin(), d.end());
  Bytes sof = {8, uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8), uint8_t(w), 1, 1, 0x11, 0};
  d = segment(0xC0, sof);
  f.insert(f.end(), d.begin(), d.end());
  // One-code Huffman tables: DC category 0 and AC end-of-block, both code "0".
  for (uint8_t cls : {uint8_t(0x00), uint8_t(0x10)}) {
    Bytes dht(18, 0);
    dht[0] = cls;
    dht[1] = 1;  // one code of length 1
    dht[17] = 0; // symbol 0
    d = segment(0xC4, dht);
    f.insert(f.end(), d.begin(), d.end());
  }
  d = segment(0xDA, {1, 1, 0x00, 0, 63, 0});
  f.insert(f.end(), d.begin(), d.end());
  const size_t blocks = size_t((w + 7) / 8) * size_t((h + 7) / 8);
  const size_t bits = blocks * 2;  // "0" for DC, "0" for end of block
  Bytes scan((bits + 7) / 8, 0);
  // Padding with ones keeps the spare bits from reading as further "0" codes. For 20x10, 3 * 2
  // blocks need 12 bits, so the second byte is 0x0F. No scan byte can be 0xFF, so no stuffing is
  // needed.
  if (bits % 8) scan.back() = uint8_t(0xFF >> (bits % 8));  // pad with one bits
  f.insert(f.end(), scan.begin(), scan.end());
  f.push_back(0xFF);
  f.push_back(0xD9);
  return f;
}

// Expects at least the two start bytes. It stops at the start-of-scan marker, since entropy-coded
// data has no segment lengths to follow, and copies the rest unchanged.
Bytes without_exif_segment(const Bytes& j) {
  Bytes out(j.begin(), j.begin() + 2);
  size_t p = 2;
  while (p + 4 <= j.size() && j[p] == 0xFF && j[p + 1] != 0xDA) {
    const size_t len = (size_t(j[p + 2]) << 8) | j[p + 3];
    // APP1 also carries other payloads such as XMP, so the marker alone is not enough to drop a
    // segment.
    const bool exif = j[p + 1] == 0xE1 && p + 10 <= j.size() && std::equal(j.begin() + p + 4, j.begin() + p + 8, "Exif");
    if (!exif) out.insert(out.end(), j.begin() + p, j.begin() + std::min(j.size(), p + 2 + len));
    p += 2 + len;
  }
  if (p < j.size()) out.insert(out.end(), j.begin() + p, j.end());
  return out;
}

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/vistrel-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes read_file(const std::string& path) {
  std::ifstream i(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(i)), std::istreambuf_iterator<char>());
}

// Captures standard output only and strips trailing line ends. The status is the raw value from
// pclose, not an exit code, and stays untouched if popen fails.
std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = st;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Returning early would not help when fn hangs, because the future from std::async blocks in its
// destructor. The fifo is therefore opened to release fn, and result is set in both cases.
bool returns_within_deadline(const std::function<bool()>& fn, const std::string& fifo, bool* result) {
  std::future<bool> f = std::async(std::launch::async, fn);
  if (f.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    *result = f.get();
    return true;
  }
  // Both ends, non-blocking for the reader: whichever end fn waits on opens.
  const int r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // The reader must be open first: a non-blocking open for writing fails on a fifo without one.
  const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (w >= 0) close(w);
  *result = f.get();
  // Kept open until fn has finished, so that a writing fn does not lose its reader.
  if (r >= 0) close(r);
  return false;
}

bool have_exiftool() { return std::system("exiftool -ver >/dev/null 2>&1") == 0; }

// Packs codes lowest bit first, then splits them into sub-blocks of at most 255 bytes ended by a
// zero length. Codes 4, 0, 5 of 3 bits each give 0x144, stored as 44 01. Each code must fit its
// width, or it would spill into the next.
Bytes pack_codes(uint8_t min_code_size, const std::vector<LzwCode>& codes) {
  Bytes stream;
  uint32_t acc = 0, n = 0;
  for (const LzwCode& c : codes) {
    acc |= c.code << n;
    n += c.bits;
    while (n >= 8) {
      stream.push_back(uint8_t(acc));
      acc >>= 8;
      n -= 8;
    }
  }
  if (n) stream.push_back(uint8_t(acc));
  Bytes out = {min_code_size};
  for (size_t i = 0; i < stream.size(); i += 255) {
    const size_t k = std::min<size_t>(255, stream.size() - i);
    out.push_back(uint8_t(k));
    out.insert(out.end(), stream.begin() + long(i), stream.begin() + long(i + k));
  }
  out.push_back(0);
  return out;
}

// Indexes must be below 1 << m, because the next two values are the clear and end codes.
Bytes lzw_encode(uint8_t m, const Bytes& idx, bool clear_when_full) {
  const uint32_t clear = 1u << m, eoi = clear + 1;
  std::vector<LzwCode> codes;
  std::map<std::pair<uint32_t, uint8_t>, uint32_t> dict;
  uint32_t size = m + 1, next = eoi + 1;
  codes.push_back({clear, size});
  if (idx.empty()) {
    codes.push_back({eoi, size});
    return pack_codes(m, codes);
  }
  uint32_t ent = idx[0];
  for (size_t i = 1; i < idx.size(); ++i) {
    const uint8_t c = idx[i];
    auto it = dict.find({ent, c});
    if (it != dict.end()) {
      ent = it->second;
      continue;
    }
    codes.push_back({ent, size});
    if (next < 4096) {
      // With m = 2, adding entry 8 makes next 9, above 1 << 3, so the following code takes 4 bits.
      dict[{ent, c}] = next++;
      // The decoder adds its entry one code later, so it widens its codes
      // one code later too: the encoder widens once an entry needs the bit.
      if (next > (1u << size) && size < 12) ++size;
      if (next == 4096 && clear_when_full) {
        // The clear code still goes out at the old width; only then do both sides start over.
        // Without clear_when_full the full dictionary stays in use at 12 bits.
        codes.push_back({clear, size});
        dict.clear();
        size = m + 1;
        next = eoi + 1;
      }
    }
    ent = c;
  }
  codes.push_back({ent, size});
  // The decoder adds an entry for this last code too; match its width.
  if (next < 4096 && next + 1 > (1u << size) && size < 12) ++size;
  codes.push_back({eoi, size});
  return pack_codes(m, codes);
}

static void le16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

// The size field k announces 2 << k entries: 4 gives 1, 5 gives 2. Only power-of-two tables from 2
// to 256 entries match their announced size.
static uint8_t table_bits(size_t entries) {
  uint8_t k = 0;
  while ((2u << k) < entries) ++k;
  return k;
}

Bytes make_gif(const GifDesc& s) {
  Bytes g = {'G', 'I', 'F', '8', '9', 'a'};
  le16(g, s.width);
  le16(g, s.height);
  const size_t gn = s.global_table.size() / 3;
  g.push_back(gn ? uint8_t(0x80 | table_bits(gn)) : 0);
  g.push_back(s.background);
  g.push_back(0);
  g.insert(g.end(), s.global_table.begin(), s.global_table.end());
  for (const GifFrameDesc& f : s.frames) {
    if (f.gce) {
      g.insert(g.end(), {0x21, 0xF9, 4});
      // A negative transparent value means none, as 0 is a valid index. Disposal 2 with
      // transparent index 0 gives 0x09.
      g.push_back(uint8_t((f.disposal << 2) | (f.transparent >= 0 ? 1 : 0)));
      le16(g, f.delay_cs);
      g.push_back(uint8_t(f.transparent >= 0 ? f.transparent : 0));
      g.push_back(0);
    }
    g.push_back(0x2C);
    le16(g, f.left);
    le16(g, f.top);
    le16(g, f.width);
    le16(g, f.height);
    const size_t ln = f.local_table.size() / 3;
    g.push_back(uint8_t((ln ? 0x80 | table_bits(ln) : 0) | (f.interlaced ? 0x40 : 0)));
    g.insert(g.end(), f.local_table.begin(), f.local_table.end());
    // Raw data goes in as it is, so it must bring its own code size byte, sub-blocks and
    // terminator.
    if (!f.raw_data.empty()) {
      g.insert(g.end(), f.raw_data.begin(), f.raw_data.end());
    } else {
      Bytes data = lzw_encode(f.min_code_size, f.indexes);
      g.insert(g.end(), data.begin(), data.end());
    }
  }
  if (s.trailer) g.push_back(0x3B);
  return g;
}

}  // namespace vistrel_test
