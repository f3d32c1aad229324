// Helpers of the SBC encoder tests: test signals, an encoder driver, and a
// frame checker written from the frame syntax alone (it shares no code with
// the encoder).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "stack/sbc/sbc_encoder.h"

namespace sbc_test {

struct config {
  int16_t samp_freq;
  int16_t mode;
  int16_t subbands;
  int16_t blocks;
  int16_t alloc;
  uint16_t bit_rate;
};

inline int rate_hz(int16_t samp_freq) {
  static const int hz[4] = {16000, 32000, 44100, 48000};
  return hz[samp_freq & 3];
}
inline int channels(int16_t mode) { return mode == SBC_MONO ? 1 : 2; }

inline std::string name(const config& c) {
  static const char* modes[4] = {"mono", "dual", "stereo", "joint"};
  return std::to_string(rate_hz(c.samp_freq)) + "Hz_" + modes[c.mode & 3] + "_" + std::to_string(c.subbands) +
         "sb_" + std::to_string(c.blocks) + "blk_" + (c.alloc == SBC_SNR ? "snr" : "loud") + "_" +
         std::to_string(c.bit_rate) + "k";
}

inline sbc_enc_params init(const config& c) {
  sbc_enc_params p{};
  p.samp_freq = c.samp_freq;
  p.channel_mode = c.mode;
  p.num_subbands = c.subbands;
  p.num_blocks = c.blocks;
  p.alloc_method = c.alloc;
  p.bit_rate = c.bit_rate;
  SBC_Encoder_Init(&p);
  return p;
}

// Kinds of test signal.
enum class signal { tones, noise, silence, full_scale, chirp };

// Interleaved 16-bit PCM, the channels differing from each other.
inline std::vector<int16_t> make_signal(signal kind, int rate, int nch, size_t per_channel, uint32_t seed = 1) {
  std::vector<int16_t> pcm(per_channel * nch);
  uint32_t r = seed * 2654435761u + 1;
  for (size_t i = 0; i < per_channel; ++i) {
    const double t = double(i) / rate;
    for (int c = 0; c < nch; ++c) {
      double v = 0;
      switch (kind) {
        case signal::tones:
          v = 9000 * std::sin(2 * M_PI * (440.0 + 110 * c) * t) + 5000 * std::sin(2 * M_PI * 2750.0 * t + c) +
              2000 * std::sin(2 * M_PI * (rate / 5.3) * t);
          break;
        case signal::noise:
          r = r * 1664525u + 1013904223u;
          v = (int32_t(r >> 16) - 32768) * 0.3;
          break;
        case signal::silence:
          v = 0;
          break;
        case signal::full_scale:
          // Square waves at full scale, the hardest case for the ranges.
          v = ((i / (7 + 5 * c)) & 1) ? 32767 : -32768;
          break;
        case signal::chirp:
          v = 20000 * std::sin(2 * M_PI * (100.0 + (rate / 2.5) * t) * t * (c ? 0.9 : 1.0));
          break;
      }
      if (v > 32767) v = 32767;
      if (v < -32768) v = -32768;
      pcm[i * nch + c] = static_cast<int16_t>(std::lrint(v));
    }
  }
  return pcm;
}

inline size_t samples_per_frame(const sbc_enc_params& p) {
  return size_t(p.num_blocks) * p.num_subbands * p.num_channels;
}

// Encodes whole frames one call per frame; returns the concatenated frames.
inline std::vector<uint8_t> encode(sbc_enc_params& p, const std::vector<int16_t>& pcm,
                                   std::vector<uint16_t>* lengths = nullptr) {
  std::vector<uint8_t> out;
  const size_t spf = samples_per_frame(p);
  uint8_t frame[1024];
  for (size_t off = 0; off + spf <= pcm.size(); off += spf) {
    p.pcm = pcm.data() + off;
    p.output = frame;
    p.frames_to_encode = 1;
    SBC_Encoder(&p);
    out.insert(out.end(), frame, frame + p.frame_length);
    if (lengths) lengths->push_back(p.frame_length);
  }
  return out;
}

// What the frame checker found in one frame.
struct frame_info {
  bool ok = false;
  std::string error;
  int samp_freq = 0, blocks = 0, mode = 0, alloc = 0, subbands = 0, bitpool = 0;
  size_t length = 0;  // from the frame syntax
  uint8_t crc = 0;    // computed
  std::vector<int> join;
  std::vector<int> scale_factors;  // channel 0 then channel 1
};

// CRC-8, x^8 + x^4 + x^3 + x^2 + 1, initial 0x0F, over bits MSB first.
inline uint8_t crc8_bits(const std::vector<int>& bits) {
  uint8_t crc = 0x0F;
  for (int b : bits) {
    const int top = ((crc >> 7) & 1) ^ b;
    crc = static_cast<uint8_t>(crc << 1);
    if (top) crc ^= 0x1D;
  }
  return crc;
}

// Checks the frame at data[0..avail): sync word, header fields, bitpool
// range, length, CRC.
inline frame_info check_frame(const uint8_t* data, size_t avail) {
  frame_info f;
  if (avail < 4) {
    f.error = "shorter than a header";
    return f;
  }
  if (data[0] != 0x9C) {
    f.error = "no sync word";
    return f;
  }
  f.samp_freq = data[1] >> 6;
  f.blocks = 4 * (((data[1] >> 4) & 3) + 1);
  f.mode = (data[1] >> 2) & 3;
  f.alloc = (data[1] >> 1) & 1;
  f.subbands = (data[1] & 1) ? 8 : 4;
  f.bitpool = data[2];
  const int nch = f.mode == 0 ? 1 : 2;
  const int max_bitpool = (f.mode <= 1) ? 16 * f.subbands : 32 * f.subbands;
  if (f.bitpool > max_bitpool) {
    f.error = "bitpool " + std::to_string(f.bitpool) + " beyond " + std::to_string(max_bitpool);
    return f;
  }
  const int join = f.mode == 3 ? 1 : 0;
  size_t payload_bits;
  if (f.mode <= 1)
    payload_bits = size_t(f.blocks) * nch * f.bitpool;
  else
    payload_bits = size_t(join) * f.subbands + size_t(f.blocks) * f.bitpool;
  f.length = 4 + size_t(4 * f.subbands * nch) / 8 + (payload_bits + 7) / 8;
  if (f.length > avail) {
    f.error = "frame runs past the data";
    return f;
  }
  // Bits under the CRC: bytes 1 and 2, then from byte 4 the join flags and
  // the scale factors.
  std::vector<int> bits;
  auto bit_at = [&](size_t pos) { return (data[pos / 8] >> (7 - pos % 8)) & 1; };
  for (size_t pos = 8; pos < 24; ++pos) bits.push_back(bit_at(pos));
  size_t pos = 32;
  for (int sb = 0; sb < join * f.subbands; ++sb) {
    f.join.push_back(bit_at(pos));
    bits.push_back(bit_at(pos++));
  }
  for (int i = 0; i < nch * f.subbands; ++i) {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      v = (v << 1) | bit_at(pos);
      bits.push_back(bit_at(pos++));
    }
    f.scale_factors.push_back(v);
  }
  f.crc = crc8_bits(bits);
  if (f.crc != data[3]) {
    f.error = "CRC " + std::to_string(data[3]) + ", computed " + std::to_string(f.crc);
    return f;
  }
  f.ok = true;
  return f;
}

}  // namespace sbc_test
