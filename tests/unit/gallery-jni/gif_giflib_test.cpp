// GIF frames composed by the library agree with an independent decoder.
//
// Each case describes an animation; the file is written with giflib's encoder
// (so the bytes come from neither the library nor our own fixture builder),
// opened through the library's descriptor path and played frame by frame with
// its LZW decoder and compositor. The reference decodes the same file with
// giflib (DGifSlurp gives display-order rows) and composes the frames itself
// by the GIF89a rules, saving the screen before a "restore to previous" frame.
// After every frame the two ARGB screens must be equal pixel for pixel.
#include <fcntl.h>
#include <gif_lib.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gallery-jni/gif_image.h"
#include "tests/unit/gallery-jni/fixtures.h"

using namespace vistrel_test;
using vistrel::GifFrame;
using vistrel::GifImage;

// giflib's encoder keeps its own copy of a frame's local colour table and
// loses it when a later frame has none: that leak is the checker's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libgif.so\n"; }

namespace {

struct FrameSpec {
  uint16_t left, top, width, height;
  bool gce;             // write a graphic control extension
  int disposal;         // GIF89a disposal method 0..3
  int transparent;      // transparent index, -1 for none
  uint16_t delay_cs;    // hundredths of a second
  bool interlaced;
  int local_colours;    // 0: no local table; else its size (power of two)
  uint32_t seed;        // pixel pattern and local palette
};

struct AnimSpec {
  const char* name;
  uint16_t width, height;
  int global_colours;   // 0: no global table
  int background;       // background index in the screen descriptor
  std::vector<FrameSpec> frames;
};

// A palette of distinct-looking colours; the seed moves it around.
std::vector<GifColorType> palette(int n, uint32_t seed) {
  std::vector<GifColorType> p(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) {
    p[size_t(j)].Red = GifByteType((j * 67 + seed * 29 + 13) & 0xFF);
    p[size_t(j)].Green = GifByteType((j * 151 + seed * 7 + 101) & 0xFF);
    p[size_t(j)].Blue = GifByteType((j * 43 + seed * 113 + 211) & 0xFF);
  }
  return p;
}

// Colour indexes of a frame in display order (row after row, top down).
std::vector<GifPixelType> pixels_of(const FrameSpec& f, int colours) {
  std::mt19937 rng(f.seed);
  std::vector<GifPixelType> px(size_t(f.width) * f.height);
  for (auto& v : px) v = GifPixelType(rng() % uint32_t(colours));
  return px;
}

int colours_of(const AnimSpec& a, const FrameSpec& f) { return f.local_colours ? f.local_colours : a.global_colours; }

// Writes the animation with giflib's encoder. Rows of an interlaced frame are
// handed over in coded order: the four passes of GIF89a Appendix E.
void write_with_giflib(const AnimSpec& a, const std::string& path) {
  int err = 0;
  GifFileType* g = EGifOpenFileName(path.c_str(), false, &err);
  ASSERT_NE(g, nullptr) << GifErrorString(err);
  EGifSetGifVersion(g, true);
  ColorMapObject* global = nullptr;
  if (a.global_colours) {
    std::vector<GifColorType> p = palette(a.global_colours, 0);
    global = GifMakeMapObject(a.global_colours, p.data());
  }
  ASSERT_EQ(EGifPutScreenDesc(g, a.width, a.height, 8, a.background, global), GIF_OK) << a.name;
  for (const FrameSpec& f : a.frames) {
    if (f.gce) {
      GraphicsControlBlock gcb{};
      gcb.DisposalMode = f.disposal;
      gcb.UserInputFlag = false;
      gcb.DelayTime = f.delay_cs;
      gcb.TransparentColor = f.transparent < 0 ? NO_TRANSPARENT_COLOR : f.transparent;
      GifByteType ext[4];
      const size_t len = EGifGCBToExtension(&gcb, ext);
      ASSERT_EQ(EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, int(len), ext), GIF_OK) << a.name;
    }
    ColorMapObject* local = nullptr;
    if (f.local_colours) {
      std::vector<GifColorType> p = palette(f.local_colours, f.seed);
      local = GifMakeMapObject(f.local_colours, p.data());
    }
    ASSERT_EQ(EGifPutImageDesc(g, f.left, f.top, f.width, f.height, f.interlaced, local), GIF_OK) << a.name;
    GifFreeMapObject(local);
    std::vector<GifPixelType> px = pixels_of(f, colours_of(a, f));
    auto put_row = [&](int y) { return EGifPutLine(g, px.data() + size_t(y) * f.width, f.width); };
    if (f.interlaced) {
      static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < f.height; y += kStep[pass]) ASSERT_EQ(put_row(y), GIF_OK) << a.name;
    } else {
      for (int y = 0; y < f.height; ++y) ASSERT_EQ(put_row(y), GIF_OK) << a.name;
    }
  }
  GifFreeMapObject(global);
  ASSERT_EQ(EGifCloseFile(g, &err), GIF_OK) << GifErrorString(err);
}

uint32_t argb(const GifColorType& c) { return 0xFF000000u | uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8 | c.Blue; }

struct Decoded {
  std::vector<std::vector<uint32_t>> screens;  // the screen after each frame
  std::vector<uint32_t> delays_ms;
  std::vector<int> disposals, transparents;
};

// giflib's decoding composed by the GIF89a rules.
void compose_with_giflib(const std::string& path, Decoded* out) {
  int err = 0;
  GifFileType* g = DGifOpenFileName(path.c_str(), &err);
  ASSERT_NE(g, nullptr) << GifErrorString(err);
  ASSERT_EQ(DGifSlurp(g), GIF_OK) << GifErrorString(g->Error);
  const int w = g->SWidth, h = g->SHeight;
  uint32_t background = 0;  // transparent black without a usable global entry
  if (g->SColorMap && g->SBackGroundColor < g->SColorMap->ColorCount)
    background = argb(g->SColorMap->Colors[g->SBackGroundColor]);
  std::vector<uint32_t> screen(size_t(w) * h, background);
  for (int i = 0; i < g->ImageCount; ++i) {
    const SavedImage& im = g->SavedImages[i];
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.DelayTime = 0;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(g, i, &gcb);  // leaves the defaults when the frame has none
    out->delays_ms.push_back(gcb.DelayTime ? uint32_t(gcb.DelayTime) * 10 : 100);
    out->disposals.push_back(gcb.DisposalMode);
    out->transparents.push_back(gcb.TransparentColor);
    const ColorMapObject* map = im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : g->SColorMap;
    ASSERT_NE(map, nullptr);
    const std::vector<uint32_t> before = screen;
    const GifImageDesc& d = im.ImageDesc;
    for (int y = 0; y < d.Height; ++y)
      for (int x = 0; x < d.Width; ++x) {
        const int sx = d.Left + x, sy = d.Top + y;
        if (sx >= w || sy >= h) continue;
        const int idx = im.RasterBits[size_t(y) * d.Width + x];
        if (idx == gcb.TransparentColor) continue;
        screen[size_t(sy) * w + sx] = argb(map->Colors[idx]);
      }
    out->screens.push_back(screen);
    // Disposal takes effect before the next frame is drawn.
    if (gcb.DisposalMode == DISPOSE_BACKGROUND) {
      for (int y = d.Top; y < d.Top + d.Height && y < h; ++y)
        for (int x = d.Left; x < d.Left + d.Width && x < w; ++x) screen[size_t(y) * w + x] = background;
    } else if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
      screen = before;
    }
  }
  DGifCloseFile(g, &err);
}

// The library's path: descriptor, indexing, LZW decode into an index buffer,
// composition onto one pixel array, frame after frame.
void play_with_library(const std::string& path, Decoded* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  GifImage img;
  const bool opened = img.OpenFD(fd);
  close(fd);
  ASSERT_TRUE(opened);
  std::vector<uint8_t> index(size_t(img.width()) * img.height() + 1);
  std::vector<uint32_t> pixels(size_t(img.width()) * img.height(), 0x5A5A5A5A);
  for (size_t n = 0; n < img.frame_count(); ++n) {
    const GifFrame* f = img.frame(n);
    out->delays_ms.push_back(f->delay_ms);
    out->disposals.push_back(int(f->disposal));
    out->transparents.push_back(f->transparent);
    EXPECT_TRUE(img.DecodeFrame(n, index.data(), index.size())) << "frame " << n;
    EXPECT_TRUE(img.DrawFrame(n, index.data(), index.size(), pixels.data(), pixels.size())) << "frame " << n;
    out->screens.push_back(pixels);
  }
}

FrameSpec frame(uint16_t l, uint16_t t, uint16_t w, uint16_t h, uint32_t seed) {
  return FrameSpec{l, t, w, h, false, 0, -1, 0, false, 0, seed};
}
FrameSpec with(FrameSpec f, int disposal, int transparent = -1, uint16_t delay_cs = 5) {
  f.gce = true;
  f.disposal = disposal;
  f.transparent = transparent;
  f.delay_cs = delay_cs;
  return f;
}
FrameSpec interlaced(FrameSpec f) {
  f.interlaced = true;
  return f;
}
FrameSpec local(FrameSpec f, int colours) {
  f.local_colours = colours;
  return f;
}

// Many frames with every disposal, offsets, transparency, interlacing and
// local tables. "Restore to previous" goes only where a screen that is not
// kept can still be rebuilt: on the first frame, or inside the rectangle of a
// frame restored to background right before it.
AnimSpec long_animation() {
  AnimSpec a{"long animation", 40, 30, 16, 3, {}};
  std::mt19937 rng(7);
  const FrameSpec* prev = nullptr;
  for (uint32_t i = 0; i < 24; ++i) {
    FrameSpec f;
    int disposal = int(rng() % 4);
    if (disposal == 3 && i > 0 && prev->disposal == 2 && prev->width > 1 && prev->height > 1) {
      f = frame(uint16_t(prev->left + 1), uint16_t(prev->top + 1), uint16_t(prev->width - 1),
                uint16_t(prev->height - 1), 100 + i);
    } else {
      if (disposal == 3 && i > 0) disposal = 1;
      const uint16_t w = uint16_t(1 + rng() % 40), h = uint16_t(1 + rng() % 30);
      f = frame(uint16_t(rng() % (41 - w)), uint16_t(rng() % (31 - h)), w, h, 100 + i);
    }
    f = with(f, disposal, rng() % 2 ? int(rng() % 16) : -1, uint16_t(rng() % 3));
    if (rng() % 3 == 0) f.interlaced = true;
    if (rng() % 3 == 0) {
      f.local_colours = 1 << (1 + rng() % 8);
      if (f.transparent >= f.local_colours) f.transparent = 0;
    }
    a.frames.push_back(f);
    prev = &a.frames.back();
  }
  return a;
}

std::vector<AnimSpec> cases() {
  return {
      {"one opaque frame, global table", 7, 5, 4, 1, {frame(0, 0, 7, 5, 1)}},
      {"frame without a control extension at an offset", 9, 6, 4, 2, {frame(2, 1, 5, 3, 2)}},
      {"transparent pixels of the first frame show the background", 8, 8, 4, 2, {with(frame(0, 0, 8, 8, 3), 0, 1)}},
      {"transparent pixels keep the frame below", 10, 8, 8, 0,
       {with(frame(0, 0, 10, 8, 4), 1), with(frame(3, 2, 5, 4, 5), 1, 0), with(frame(1, 1, 8, 6, 6), 0, 7)}},
      {"disposal 0 leaves frames in place", 12, 9, 4, 0,
       {with(frame(0, 0, 6, 9, 7), 0), with(frame(6, 0, 6, 9, 8), 0), with(frame(3, 3, 6, 3, 9), 0, 2)}},
      {"disposal 1 keeps frames in place", 12, 9, 4, 0,
       {with(frame(0, 0, 12, 9, 10), 1), with(frame(2, 2, 3, 3, 11), 1), with(frame(0, 4, 12, 2, 12), 1, 3)}},
      {"disposal 2 restores the area to the background", 12, 9, 4, 3,
       {with(frame(0, 0, 12, 9, 13), 1), with(frame(2, 1, 7, 6, 14), 2), with(frame(4, 3, 6, 5, 15), 2, 0),
        with(frame(0, 0, 5, 5, 16), 0, 1)}},
      {"disposal 3 on the first frame restores the background", 10, 7, 4, 2,
       {with(frame(2, 1, 6, 5, 17), 3), with(frame(0, 3, 10, 4, 18), 1, 3)}},
      {"disposal 3 inside an area restored to background", 14, 10, 8, 5,
       {with(frame(0, 0, 14, 10, 19), 1), with(frame(1, 1, 10, 8, 20), 2), with(frame(3, 2, 5, 5, 21), 3, 4),
        with(frame(0, 0, 14, 10, 22), 1, 6)}},
      {"disposal 3 under a frame that covers it", 10, 6, 4, 0,
       {with(frame(0, 0, 10, 6, 23), 1), with(frame(2, 1, 4, 4, 24), 3), with(frame(1, 0, 6, 6, 25), 0)}},
      {"interlaced frame of height 10", 6, 10, 4, 0, {interlaced(with(frame(0, 0, 6, 10, 26), 0))}},
      {"interlaced frames of every pass count at offsets", 9, 40, 16, 0,
       {with(frame(0, 0, 9, 40, 27), 1), interlaced(with(frame(1, 2, 3, 1, 28), 1)),
        interlaced(with(frame(2, 5, 4, 2, 29), 1)), interlaced(with(frame(3, 9, 5, 3, 30), 1, 2)),
        interlaced(with(frame(1, 13, 7, 5, 31), 1)), interlaced(with(frame(0, 20, 9, 17, 32), 2, 5)),
        interlaced(with(frame(2, 21, 6, 19, 33), 0))}},
      {"local tables override the global one frame by frame", 10, 10, 4, 1,
       {local(with(frame(0, 0, 10, 10, 34), 1), 16), with(frame(2, 2, 6, 6, 35), 1),
        local(with(frame(4, 1, 5, 8, 36), 2, 9), 256), with(frame(0, 0, 3, 3, 37), 0, 0)}},
      {"local tables only: the background is transparent black", 8, 6, 0, 0,
       {local(with(frame(1, 1, 4, 4, 38), 2), 2), local(with(frame(3, 0, 5, 6, 39), 0, 1), 8)}},
      {"background index outside the global table", 6, 6, 4, 9,
       {with(frame(1, 1, 3, 3, 40), 2), with(frame(0, 2, 6, 2, 41), 1, 0)}},
      {"frames of 256 colours fill the code table", 97, 61, 256, 17,
       {with(frame(0, 0, 97, 61, 42), 1), interlaced(with(frame(5, 3, 80, 50, 43), 1, 200))}},
      {"frames of one-bit depth", 13, 11, 2, 1, {with(frame(0, 0, 13, 11, 44), 1), with(frame(4, 4, 9, 7, 45), 2, 1)}},
      {"frames reaching past the screen edges are clipped", 8, 6, 4, 0,
       {with(frame(0, 0, 8, 6, 46), 1), with(frame(5, 3, 7, 5, 47), 2, 1), interlaced(with(frame(6, 0, 4, 9, 48), 1))}},
      long_animation(),
  };
}

TEST(VistrelGifGiflib, ComposedFramesMatchGiflibPixelForPixel) {
  TempDir dir;
  for (const AnimSpec& a : cases()) {
    SCOPED_TRACE(a.name);
    const std::string path = dir.file("anim.gif");
    ASSERT_NO_FATAL_FAILURE(write_with_giflib(a, path));
    Decoded ref, lib;
    ASSERT_NO_FATAL_FAILURE(compose_with_giflib(path, &ref));
    ASSERT_NO_FATAL_FAILURE(play_with_library(path, &lib));
    ASSERT_EQ(lib.screens.size(), a.frames.size());
    ASSERT_EQ(ref.screens.size(), a.frames.size());
    EXPECT_EQ(lib.delays_ms, ref.delays_ms);
    EXPECT_EQ(lib.disposals, ref.disposals);
    EXPECT_EQ(lib.transparents, ref.transparents);
    for (size_t n = 0; n < a.frames.size(); ++n) {
      const std::vector<uint32_t>& r = ref.screens[n];
      const std::vector<uint32_t>& l = lib.screens[n];
      ASSERT_EQ(l.size(), r.size());
      size_t wrong = 0, first = 0;
      for (size_t p = 0; p < r.size(); ++p)
        if (l[p] != r[p] && wrong++ == 0) first = p;
      EXPECT_EQ(wrong, 0u) << "frame " << n << ": first differing pixel (" << first % a.width << ","
                           << first / a.width << ") library " << std::hex << l[first] << " giflib " << r[first];
    }
  }
}

TEST(VistrelGifGiflib, FullCodeTableWithoutClearDecodesLikeGiflib) {
  // A 200x200 frame of noise whose code stream fills the table and goes on
  // without a clear code (a deferred clear). giflib's encoder always clears,
  // so the stream comes from the test encoder; giflib decodes it as reference.
  std::mt19937 rng(11);
  GifDesc d;
  d.width = 200;
  d.height = 200;
  for (int i = 0; i < 256; ++i) d.global_table.insert(d.global_table.end(), {uint8_t(i), uint8_t(i * 3), uint8_t(i * 5)});
  GifFrameDesc f;
  f.width = 200;
  f.height = 200;
  f.min_code_size = 8;
  f.indexes.resize(200 * 200);
  for (auto& b : f.indexes) b = uint8_t(rng());
  f.raw_data = lzw_encode(8, f.indexes, false);
  d.frames = {f};
  TempDir dir;
  const std::string path = dir.file("full.gif");
  write_file(path, make_gif(d));

  int err = 0;
  GifFileType* g = DGifOpenFileName(path.c_str(), &err);
  ASSERT_NE(g, nullptr) << GifErrorString(err);
  ASSERT_EQ(DGifSlurp(g), GIF_OK) << GifErrorString(g->Error);
  ASSERT_EQ(g->ImageCount, 1);
  const Bytes ref(g->SavedImages[0].RasterBits, g->SavedImages[0].RasterBits + 200 * 200);
  DGifCloseFile(g, &err);
  ASSERT_EQ(ref, f.indexes);

  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  GifImage img;
  const bool opened = img.OpenFD(fd);
  close(fd);
  ASSERT_TRUE(opened);
  Bytes index(200 * 200, 0xEE);
  EXPECT_TRUE(img.DecodeFrame(0, index.data(), index.size()));
  size_t same = 0;
  while (same < index.size() && index[same] == ref[same]) ++same;
  EXPECT_EQ(same, ref.size()) << "pixels equal to giflib's before the first difference";
}

}  // namespace
