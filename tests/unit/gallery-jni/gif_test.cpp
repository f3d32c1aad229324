// GIF indexing, LZW decoding and frame composition.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "gallery-jni/gif_image.h"
#include "tests/unit/gallery-jni/fixtures.h"

using namespace vistrel_test;
using vistrel::GifFrame;
using vistrel::GifImage;

namespace {

// Four colours: black, red, green, blue.
const Bytes kPalette4 = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
constexpr uint32_t kBlack = 0xFF000000, kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF;

GifFrameDesc solid(uint16_t l, uint16_t t, uint16_t w, uint16_t h, uint8_t index) {
  GifFrameDesc f;
  f.left = l;
  f.top = t;
  f.width = w;
  f.height = h;
  f.indexes.assign(size_t(w) * h, index);
  return f;
}

// A w x h screen with the four colours as its global table and this
// background index; no frames yet.
GifDesc screen(uint16_t w, uint16_t h, uint8_t background = 0) {
  GifDesc s;
  s.width = w;
  s.height = h;
  s.global_table = kPalette4;
  s.background = background;
  return s;
}

// A file written byte by byte: header, 2x2 screen with the four-colour
// global table, the blocks given, one 2x2 image of the indexes 0 to 3 (no
// control of its own), the trailer.
Bytes two_by_two_after(const std::vector<Bytes>& blocks) {
  Bytes file = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x81, 0, 0};
  file.insert(file.end(), kPalette4.begin(), kPalette4.end());
  for (const Bytes& b : blocks) file.insert(file.end(), b.begin(), b.end());
  file.insert(file.end(), {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0});
  const Bytes data = lzw_encode(2, {0, 1, 2, 3});
  file.insert(file.end(), data.begin(), data.end());
  file.push_back(0x3B);
  return file;
}

struct Screen {
  std::vector<uint32_t> px;
  uint32_t w = 0;
  uint32_t at(uint32_t x, uint32_t y) const { return px[size_t(y) * w + x]; }
};

// Decodes and draws frames 0..last in order, as the gallery plays them.
Screen play(const GifImage& g, size_t last) {
  Screen s;
  s.w = g.width();
  s.px.assign(size_t(g.width()) * g.height(), 0x12345678);
  std::vector<uint8_t> index(1 << 16);
  for (size_t n = 0; n <= last; ++n) {
    EXPECT_TRUE(g.DecodeFrame(n, index.data(), index.size())) << n;
    EXPECT_TRUE(g.DrawFrame(n, index.data(), index.size(), s.px.data(), s.px.size())) << n;
  }
  return s;
}

TEST(VistrelGifLoad, IndexesFramesWithTheirControls) {
  GifDesc s = screen(10, 6, 2);
  GifFrameDesc a = solid(0, 0, 10, 6, 1);
  a.gce = true;
  a.delay_cs = 7;
  a.disposal = 2;
  a.transparent = 3;
  GifFrameDesc b = solid(2, 1, 4, 3, 2);
  b.local_table = kPalette4;
  b.interlaced = true;
  s.frames = {a, b};
  const Bytes file = make_gif(s);
  GifImage g;
  ASSERT_TRUE(g.LoadFromBuffer(file.data(), file.size()));
  EXPECT_EQ(g.width(), 10u);
  EXPECT_EQ(g.height(), 6u);
  EXPECT_EQ(g.background(), kGreen);
  ASSERT_EQ(g.frame_count(), 2u);
  const GifFrame* f0 = g.frame(0);
  EXPECT_EQ(f0->delay_ms, 70u);
  EXPECT_EQ(f0->disposal, 2u);
  EXPECT_EQ(f0->transparent, 3);
  EXPECT_EQ(f0->local_colours, 0u);
  const GifFrame* f1 = g.frame(1);
  EXPECT_EQ(f1->delay_ms, 100u);  // no control: 100 ms
  EXPECT_EQ(f1->disposal, 0u);
  EXPECT_EQ(f1->transparent, -1);
  EXPECT_EQ(f1->local_colours, 4u);
  EXPECT_EQ(f1->interlaced, 1u);
  EXPECT_EQ(f1->left, 2u);
  EXPECT_EQ(f1->top, 1u);
  EXPECT_EQ(f1->width, 4u);
  EXPECT_EQ(f1->height, 3u);
  EXPECT_EQ(g.frame(2), nullptr);
}

TEST(VistrelGifLoad, ControlSurvivesExtensionsBeforeItsImage) {
  // Header, 2x2 screen, global table of 4; GCE (delay 0, transparent 1, disposal 1),
  // then a comment and an application extension, then the image.
  const Bytes file = two_by_two_after({
      {0x21, 0xF9, 4, 0x05, 0, 0, 1, 0},  // GCE: disposal 1, transparent 1, delay 0
      {0x21, 0xFE, 3, 'h', 'i', '!', 0},  // comment "hi!"
      {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0},  // application, loop forever
  });
  GifImage g;
  ASSERT_TRUE(g.LoadFromBuffer(file.data(), file.size()));
  ASSERT_EQ(g.frame_count(), 1u);
  EXPECT_EQ(g.frame(0)->delay_ms, 100u);  // zero delay plays for 100 ms
  EXPECT_EQ(g.frame(0)->transparent, 1);
  EXPECT_EQ(g.frame(0)->disposal, 1u);
}

TEST(VistrelGifLoad, PlainTextTakesTheControlBeforeIt) {
  // GCE (delay 50 cs, transparent 2), a plain-text extension it applies to,
  // then an image without a control of its own.
  const Bytes file = two_by_two_after({
      {0x21, 0xF9, 4, 0x01, 50, 0, 2, 0},  // GCE
      {0x21, 0x01, 12, 0, 0, 0, 0, 2, 0, 2, 0,  // plain text: grid 2x2
       1, 1, 1, 0, 2, 'o', 'k', 0},              //   cell, colours, "ok"
  });
  GifImage g;
  ASSERT_TRUE(g.LoadFromBuffer(file.data(), file.size()));
  ASSERT_EQ(g.frame_count(), 1u);
  EXPECT_EQ(g.frame(0)->delay_ms, 100u);
  EXPECT_EQ(g.frame(0)->transparent, -1);
}

TEST(VistrelGifLoad, BrokenFilesKeepTheFramesBeforeTheBreak) {
  GifDesc s = screen(4, 4);
  s.frames = {solid(0, 0, 4, 4, 1), solid(0, 0, 2, 2, 2)};
  const Bytes good = make_gif(s);
  struct Case {
    const char* name;
    Bytes file;
    bool loads;
    size_t frames;
  };
  Bytes no_trailer = good;
  no_trailer.pop_back();
  Bytes cut_in_second = good;
  cut_in_second.resize(good.size() - 4);
  Bytes bad_label = good;
  bad_label.insert(bad_label.end() - 1, {0x21, 0x42, 0});  // unknown extension, then the trailer
  Bytes junk_block = good;
  junk_block.insert(junk_block.end() - 1, {0x00});
  Bytes short_table = Bytes(good.begin(), good.begin() + 16);  // global table cut
  Bytes cut_first = Bytes(good.begin(), good.begin() + 30);
  Case cases[] = {
      {"complete", good, true, 2},
      {"no trailer", no_trailer, true, 2},
      {"second frame cut", cut_in_second, true, 1},
      {"unknown label after frames", bad_label, true, 2},
      {"junk byte after frames", junk_block, true, 2},
      {"global table past end", short_table, false, 0},
      {"first frame cut", cut_first, false, 0},
      {"header only", Bytes(good.begin(), good.begin() + 13), false, 0},
      {"twelve bytes", Bytes(good.begin(), good.begin() + 12), false, 0},
      {"wrong version", [&] { Bytes b = good; b[4] = '8'; return b; }(), false, 0},
  };
  for (const Case& c : cases) {
    GifImage g;
    EXPECT_EQ(g.LoadFromBuffer(c.file.data(), c.file.size()), c.loads) << c.name;
    EXPECT_EQ(g.frame_count(), c.frames) << c.name;
  }
}

TEST(VistrelGifLoad, BackgroundOutsideTheTableIsTransparentBlack) {
  GifDesc s = screen(2, 2, 4);
  s.frames = {solid(0, 0, 1, 1, 1)};
  const Bytes file = make_gif(s);
  GifImage g;
  ASSERT_TRUE(g.LoadFromBuffer(file.data(), file.size()));
  EXPECT_EQ(g.background(), 0u);
  Screen sc = play(g, 0);
  EXPECT_EQ(sc.at(0, 0), kRed);
  EXPECT_EQ(sc.at(1, 1), 0u);
}

TEST(VistrelGifLzw, RoundTripsEncodedImages) {
  std::mt19937 rng(7);
  struct Case {
    uint8_t m;
    size_t n;
    int colours;
    int runs;
  } cases[] = {
      {2, 1, 4, 1}, {2, 2, 4, 1}, {2, 64, 4, 1}, {2, 5000, 2, 40}, {3, 3000, 8, 3},
      {8, 100000, 256, 1}, {8, 100000, 256, 500}, {4, 20000, 16, 1},
  };
  for (const Case& c : cases) {
    Bytes idx(c.n);
    for (size_t i = 0; i < c.n; ++i) idx[i] = uint8_t(rng() % unsigned(c.colours));
    for (size_t i = 1; i < c.n; ++i)
      if (rng() % unsigned(c.runs) != 0) idx[i] = idx[i - 1];  // runs make long strings
    const Bytes data = lzw_encode(c.m, idx);
    Bytes out(c.n, 0xEE);
    EXPECT_TRUE(vistrel::GifDecodeLzw(data.data(), data.size(), out.data(), out.size())) << int(c.m) << "/" << c.n;
    EXPECT_EQ(out, idx) << int(c.m) << "/" << c.n;
  }
}

TEST(VistrelGifLzw, CodeStreams) {
  // Minimum code size 2: clear 4, end 5, first entry 6, codes of 3 bits.
  struct Case {
    const char* name;
    std::vector<LzwCode> codes;
    bool ok;
    Bytes out;  // expected output (output buffer of 6 bytes, 0xEE where unwritten)
  } cases[] = {
      {"plain", {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {5, 4}}, true, {1, 2, 1, 2, 0xEE, 0xEE}},
      {"not yet defined code", {{4, 3}, {1, 3}, {6, 3}, {5, 3}}, true, {1, 1, 1, 0xEE, 0xEE, 0xEE}},
      {"no clear first", {{3, 3}, {0, 3}, {5, 3}}, true, {3, 0, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"end code first", {{4, 3}, {5, 3}}, false, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"code beyond table first", {{4, 3}, {7, 3}}, false, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      // Code 7 skips entry 6: entry 7 stays empty, so the second 7 ends the decode.
      {"undefined code after undefined", {{4, 3}, {2, 3}, {7, 3}, {7, 3}}, true, {2, 2, 2, 0xEE, 0xEE, 0xEE}},
      // Entry 6 made before the clear is gone after it.
      {"clear in the middle", {{4, 3}, {3, 3}, {3, 3}, {4, 3}, {0, 3}, {6, 3}, {5, 3}}, true, {3, 3, 0, 0, 0, 0xEE}},
      // 16 bits: the input ends exactly after the last code.
      {"input ends without end code", {{4, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 4}}, true, {1, 1, 1, 1, 0xEE, 0xEE}},
      // Entry 7 (1,1,2) needs 3 bytes with 2 left: dropped, the later 3 still fits.
      {"string longer than what is left is dropped",
       {{4, 3}, {1, 3}, {6, 3}, {2, 3}, {7, 4}, {3, 4}, {5, 4}}, true, {1, 1, 1, 2, 3, 0xEE}},
      // Entry 8 (1,2,1) needs 3 bytes with 2 left: dropped; entry 7 (2,1), made
      // before the drop, still fits and is written.
      {"entry made before a dropped string is written after it",
       {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {8, 4}, {7, 4}, {5, 4}}, true, {1, 2, 1, 2, 2, 1}},
      // Code 7 skips entry 6 and stays without a string, so entry 7 made by
      // the next code is that code's first byte alone.
      {"entry after an undefined code is one byte",
       {{4, 3}, {2, 3}, {7, 3}, {1, 3}, {7, 4}, {5, 4}}, true, {2, 2, 2, 1, 1, 0xEE}},
  };
  for (const Case& c : cases) {
    const Bytes data = pack_codes(2, c.codes);
    Bytes out(6, 0xEE);
    EXPECT_EQ(vistrel::GifDecodeLzw(data.data(), data.size(), out.data(), out.size()), c.ok) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
  // A minimum code size above 12 (clear code above 4096) fails at once.
  const Bytes big = {13, 1, 0, 0};
  Bytes out(4, 0xEE);
  EXPECT_FALSE(vistrel::GifDecodeLzw(big.data(), big.size(), out.data(), out.size()));
}

TEST(VistrelGifLzw, FullTableWithoutClearGoesOnWithTwelveBitCodes) {
  // Noise fills the 4096 entries quickly; the encoder is told not to clear
  // (a deferred clear): codes go on at 12 bits and add no entries.
  std::mt19937 rng(3);
  Bytes idx(60000);
  for (auto& b : idx) b = uint8_t(rng());
  for (uint8_t m : {uint8_t(8), uint8_t(2)}) {
    Bytes in = idx;
    if (m == 2)
      for (auto& b : in) b &= 3;
    const Bytes full = lzw_encode(m, in, false);
    Bytes out(in.size(), 0xEE);
    EXPECT_TRUE(vistrel::GifDecodeLzw(full.data(), full.size(), out.data(), out.size())) << int(m);
    EXPECT_EQ(out, in) << int(m);
    // A clear code after the full stretch starts a new table.
    const Bytes cleared = lzw_encode(m, in, true);
    Bytes again(in.size());
    EXPECT_TRUE(vistrel::GifDecodeLzw(cleared.data(), cleared.size(), again.data(), again.size())) << int(m);
    EXPECT_EQ(again, in) << int(m);
  }
  // Codes at 12 bits on a full table, then a clear, then codes of m + 1 bits.
  // Code n adds entry 257 + n, and the code after the one that reaches 512,
  // 1024 or 2048 entries is a bit wider; code 3838 adds entry 4095.
  std::vector<LzwCode> codes = {{256, 9}};
  for (int i = 0; i < 4096 - 258 + 1; ++i)
    codes.push_back({uint32_t(i % 256), i <= 254 ? 9u : i <= 766 ? 10u : i <= 1790 ? 11u : 12u});
  const size_t filled = codes.size() - 1;
  codes.push_back({7, 12});    // table full: a byte code, nothing added
  codes.push_back({300, 12});  // an entry from before: two bytes
  codes.push_back({256, 12});  // clear
  codes.push_back({9, 9});
  codes.push_back({257, 9});
  const Bytes data = pack_codes(8, codes);
  Bytes out(filled + 1 + 2 + 1, 0xEE);
  EXPECT_TRUE(vistrel::GifDecodeLzw(data.data(), data.size(), out.data(), out.size()));
  // Entry 300 is the string of codes 42 and 43 (entry 258 + n joins codes n and n + 1).
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{7, 42, 43, 9}));
}

TEST(VistrelGifLoad, FileShortenedAfterOpenStillDecodes) {
  // The image keeps its own copy of the file: another app truncating the file
  // after the open changes nothing (a mapping of it would fault).
  std::mt19937 rng(5);
  GifDesc d;
  d.width = 200;
  d.height = 200;
  for (int i = 0; i < 256; ++i) d.global_table.insert(d.global_table.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
  GifFrameDesc f = solid(0, 0, 200, 200, 0);
  f.min_code_size = 8;
  for (auto& b : f.indexes) b = uint8_t(rng());
  d.frames = {f, f};
  const Bytes file = make_gif(d);
  ASSERT_GT(file.size(), size_t(8 * 4096));
  TempDir dir;
  const std::string path = dir.file("a.gif");
  write_file(path, file);
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  GifImage g;
  ASSERT_TRUE(g.OpenFD(fd));
  ASSERT_EQ(ftruncate(fd, 0), 0);
  close(fd);
  ASSERT_EQ(g.frame_count(), 2u);
  std::vector<uint8_t> index(200 * 200);
  std::vector<uint32_t> px(200 * 200);
  for (size_t n = 0; n < 2; ++n) {
    EXPECT_TRUE(g.DecodeFrame(n, index.data(), index.size())) << n;
    EXPECT_EQ(Bytes(index.begin(), index.end()), f.indexes) << n;
    EXPECT_TRUE(g.DrawFrame(n, index.data(), index.size(), px.data(), px.size())) << n;
  }
  const uint8_t i0 = f.indexes[0];
  EXPECT_EQ(px[0], 0xFF000000u | uint32_t(i0) << 16 | uint32_t(uint8_t(255 - i0)) << 8 | uint8_t(i0 * 7));
}

TEST(VistrelGifDraw, InterlacedRowsFollowTheFourPasses) {
  GifDesc s;
  s.width = 1;
  s.height = 10;
  Bytes table;
  for (int i = 0; i < 16; ++i) table.insert(table.end(), {uint8_t(i), 0, 0});
  s.global_table = table;
  GifFrameDesc f;
  f.width = 1;
  f.height = 10;
  f.interlaced = true;
  f.min_code_size = 4;
  for (uint8_t r = 0; r < 10; ++r) f.indexes.push_back(r);  // coded row r has index r
  s.frames = {f};
  const Bytes file = make_gif(s);
  GifImage g;
  ASSERT_TRUE(g.LoadFromBuffer(file.data(), file.size()));
  Screen sc = play(g, 0);
  // Screen rows 0 and 8 first, then 4, then 2 and 6, then the odd rows.
  const uint32_t coded_row_of_screen_row[10] = {0, 5, 3, 6, 2, 7, 4, 8, 1, 9};
  for (uint32_t y = 0; y < 10; ++y) EXPECT_EQ(sc.at(0, y), 0xFF000000u | (coded_row_of_screen_row[y] << 16)) << y;
}

TEST(VistrelGifDraw, DisposalAndTransparency) {
  // Screen 4x4 with a blue background; frame 0 red all over.
  struct Case {
    const char* name;
    uint8_t disposal0;
    uint8_t disposal1;
    uint32_t corner_after_2;  // pixel (3,3): frame 2 (1x1 at 0,0) does not cover it
    uint32_t inner_after_2;   // pixel (1,1): covered by frame 1 (2x2 at 1,1, green)
  } cases[] = {
      {"none keeps everything", 0, 0, kRed, kGreen},
      {"restore to background clears the previous frame's area", 0, 2, kRed, kBlue},
      {"restore to previous after background", 2, 3, kBlue, kBlue},
      {"restore to previous otherwise changes nothing", 1, 3, kRed, kGreen},
  };
  for (const Case& c : cases) {
    GifDesc s = screen(4, 4, 3);
    GifFrameDesc f0 = solid(0, 0, 4, 4, 1);
    f0.gce = true;
    f0.disposal = c.disposal0;
    GifFrameDesc f1 = solid(1, 1, 2, 2, 2);
    f1.gce = true;
    f1.disposal = c.disposal1;
    GifFrameDesc f2 = solid(0, 0, 1, 1, 0);
    s.frames = {f0, f1, f2};
    const Bytes file = make_gif(s);
    GifImage g;
    ASSERT_TRUE(g.LoadFromBuffer(file.data(), file.size()));
    Screen sc = play(g, 2);
    EXPECT_EQ(sc.at(0, 0), kBlack) << c.name;
    EXPECT_EQ(sc.at(1, 1), c.inner_after_2) << c.name;
    // Frame 1 used disposal 3 with frame 0 of disposal 2: frame 0's area was
    // cleared before frame 1 was drawn.
    EXPECT_EQ(sc.at(3, 3), c.corner_after_2) << c.name;
  }
}

TEST(VistrelGifDraw, RestoreToBackgroundBeforeASmallerFrame) {
  GifDesc s = screen(4, 2, 3);
  GifFrameDesc f0 = solid(0, 0, 4, 2, 1);
  f0.gce = true;
  f0.disposal = 2;
  GifFrameDesc f1 = solid(0, 0, 1, 1, 2);
  f1.gce = true;
  f1.transparent = 0;
  f1.indexes = {0};  // the only pixel is transparent
  s.frames = {f0, f1};
  const Bytes file = make_gif(s);
  GifImage g;
  ASSERT_TRUE(g.LoadFromBuffer(file.data(), file.size()));
  Screen sc = play(g, 1);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(sc.at(x, y), kBlue) << x << "," << y;
}

TEST(VistrelGifDraw, FramesAreClippedToTheScreenAndBuffers) {
  GifDesc s = screen(3, 3, 3);
  GifFrameDesc big = solid(1, 1, 5, 5, 1);  // runs past the right and bottom edges
  GifFrameDesc away = solid(60000, 60000, 2, 2, 2);  // wholly outside
  GifFrameDesc empty = solid(0, 0, 3, 0, 2);  // height 0
  GifFrameDesc wild = solid(0, 0, 1, 1, 0);
  wild.indexes = {9};  // index beyond a 4-entry table
  wild.min_code_size = 4;
  s.frames = {big, away, empty, wild};
  const Bytes file = make_gif(s);
  GifImage g;
  ASSERT_TRUE(g.LoadFromBuffer(file.data(), file.size()));
  ASSERT_EQ(g.frame_count(), 4u);
  std::vector<uint32_t> px(9, 7);
  std::vector<uint8_t> index(25);
  ASSERT_TRUE(g.DecodeFrame(0, index.data(), index.size()));
  ASSERT_TRUE(g.DrawFrame(0, index.data(), index.size(), px.data(), px.size()));
  EXPECT_EQ(px[0], kBlue);  // background
  EXPECT_EQ(px[4], kRed);
  EXPECT_EQ(px[8], kRed);
  for (size_t n = 1; n < 4; ++n) {
    g.DecodeFrame(n, index.data(), index.size());
    EXPECT_TRUE(g.DrawFrame(n, index.data(), index.size(), px.data(), px.size())) << n;
  }
  EXPECT_EQ(px[0], kBlack);  // the wild index draws black
  EXPECT_EQ(px[8], kRed);
  // Buffers smaller than the frame or the screen are refused.
  EXPECT_FALSE(g.DecodeFrame(0, index.data(), 24));
  EXPECT_FALSE(g.DrawFrame(0, index.data(), 24, px.data(), px.size()));
  EXPECT_FALSE(g.DrawFrame(0, index.data(), index.size(), px.data(), 8));
  EXPECT_FALSE(g.DrawFrame(4, index.data(), index.size(), px.data(), px.size()));
  EXPECT_FALSE(g.DecodeFrame(4, index.data(), index.size()));
}

TEST(VistrelGifDraw, FrameWithoutAnyColourTableIsNotDrawn) {
  GifDesc s;
  s.width = 2;
  s.height = 2;
  s.frames = {solid(0, 0, 2, 2, 1)};
  const Bytes file = make_gif(s);
  GifImage g;
  ASSERT_TRUE(g.LoadFromBuffer(file.data(), file.size()));
  std::vector<uint32_t> px(4);
  std::vector<uint8_t> index(4);
  EXPECT_TRUE(g.DecodeFrame(0, index.data(), index.size()));
  EXPECT_FALSE(g.DrawFrame(0, index.data(), index.size(), px.data(), px.size()));
}

TEST(VistrelGifDraw, LocalTableWinsOverGlobal) {
  GifDesc s = screen(1, 1);
  GifFrameDesc f = solid(0, 0, 1, 1, 1);
  f.local_table = {9, 8, 7, 6, 5, 4};
  s.frames = {f};
  const Bytes file = make_gif(s);
  GifImage g;
  ASSERT_TRUE(g.LoadFromBuffer(file.data(), file.size()));
  EXPECT_EQ(play(g, 0).at(0, 0), 0xFF060504u);
}

}  // namespace
