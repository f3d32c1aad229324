// GIF87a/GIF89a reader: indexes the frames of a file held in memory, decodes
// a frame's LZW data into colour indexes and composes frames onto an ARGB
// screen with the GIF89a disposal methods, transparency and interlacing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gallery-jni/containers.h"

namespace vistrel {

struct GifFrame {
  uint32_t left, top, width, height;
  uint32_t delay_ms;
  uint32_t disposal;      // 0..7
  int32_t transparent;    // -1 when none
  uint32_t local_colours; // 0 when the frame has no local table
  uint32_t interlaced;    // 0 or 1
  uint32_t data;          // offset of the minimum-code-size byte
  uint32_t block_len;     // length of the frame's blocks
  uint32_t data_end;      // offset just past the frame's last data sub-block
};

// Largest string-table entry number of the LZW decoder (12-bit codes).
constexpr int kLzwMaxEntry = 4095;

// Decodes the LZW image data at data[0] (minimum code size, then sub-blocks,
// bounded by len) into out[0..out_len). False when the stream is invalid; what
// was written stays.
bool GifDecodeLzw(const uint8_t* data, size_t len, uint8_t* out, size_t out_len);

class GifImage {
 public:
  GifImage() = default;
  ~GifImage();
  GifImage(const GifImage&) = delete;
  GifImage& operator=(const GifImage&) = delete;

  // Reads the whole file behind fd into memory the image owns and indexes
  // it; the descriptor's position is left as it was.
  bool OpenFD(int fd);
  // Indexes a file already in memory; the image does not own the bytes.
  bool LoadFromBuffer(const uint8_t* data, size_t size);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t background() const { return background_; }
  void set_background(uint32_t argb) { background_ = argb; }
  size_t frame_count() const { return frames_.count(); }
  const GifFrame* frame(size_t n) const { return n < frames_.count() ? &frames_[n] : nullptr; }
  uint32_t global_colours() const { return global_colours_; }

  // Decodes frame n into index (index_len bytes; must hold width x height of
  // the frame). False for a bad frame or short buffer, or a failed decode.
  bool DecodeFrame(size_t n, uint8_t* index, size_t index_len) const;
  // Composes frame n onto pixels (pixel_count ARGB values, must hold the
  // logical screen). False for a bad frame, a short buffer or no colour table.
  bool DrawFrame(size_t n, const uint8_t* index, size_t index_len, uint32_t* pixels, size_t pixel_count) const;

  // Block length at pos (GIF89a block grammar), 0 when the block is invalid.
  size_t NextBlockLen(size_t pos) const;

 private:
  bool FindNextFrame();
  bool SubBlocksLen(size_t pos, size_t* len) const;
  void Fill(uint32_t* pixels, uint32_t left, uint32_t top, uint32_t w, uint32_t h, uint32_t colour) const;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  uint8_t* copy_ = nullptr;  // the file's bytes, owned by the image (OpenFD)
  size_t position_ = 0;
  uint32_t width_ = 0, height_ = 0;
  uint32_t background_ = 0;
  uint32_t global_colours_ = 0;
  size_t global_table_ = 0;
  ArrayT<GifFrame> frames_;
};

}  // namespace vistrel
