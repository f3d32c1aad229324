// Fuzz target of the GIF reader: indexes the input, decodes and draws its
// frames in order onto a screen, and runs the LZW decoder on the raw input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gallery-jni/gif_image.h"

namespace {
// Keeps single inputs small enough for quick iterations.
constexpr uint64_t kMaxPixels = 1 << 18;
constexpr size_t kMaxFrames = 32;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> raw(4096);
  vistrel::GifDecodeLzw(data, size, raw.data(), raw.size());

  vistrel::GifImage g;
  if (!g.LoadFromBuffer(data, size)) return 0;
  const uint64_t screen = uint64_t(g.width()) * g.height();
  if (screen > kMaxPixels) return 0;
  std::vector<uint32_t> pixels(static_cast<size_t>(screen));
  for (size_t n = 0; n < g.frame_count() && n < kMaxFrames; ++n) {
    const vistrel::GifFrame* f = g.frame(n);
    const uint64_t area = uint64_t(f->width) * f->height;
    if (area > kMaxPixels) continue;
    std::vector<uint8_t> index(size_t(area) + 1);
    g.DecodeFrame(n, index.data(), index.size());
    g.DrawFrame(n, index.data(), index.size(), pixels.data(), pixels.size());
  }
  return 0;
}
