// Plain reference of the SBC encoder: the analysis, scale factors and packing
// written as directly as A2DP v1.2, Appendix B states them (a history that
// shifts on every block, the full window and matrix, a linear scale-factor
// search, a bit-at-a-time writer). It is slower than the encoder's fast path
// and is the yardstick the tests hold the fast path to, bit for bit.
#include "tests/unit/sbc/sbc_plain.h"

#include <cstring>

#include <algorithm>

#include "stack/sbc/sbc_enc_bit_alloc_common.h"

namespace {

// History X[0..10 nsb - 1] per channel, X[0] the newest sample.
int16_t plain_x[SBC_MAX_NUM_OF_CHANNELS][10 * SBC_MAX_NUM_OF_SUBBANDS];

// Matrix entry cos((2k + 1)(i - nsb/2) pi / (2 nsb)): Q15 for 8 subbands,
// Q14 for 4, from the cosine of the reduced angle m pi / (2 nsb).
int64_t plain_matrix(int nsb, int k, int i) {
  static constexpr int64_t cos16[9] = {32768, 32138, 30274, 27246, 23170, 18205, 12540, 6393, 0};
  static constexpr int64_t cos8[5] = {16384, 15137, 11585, 6270, 0};
  const int period = 4 * nsb;  // the angle m pi / (2 nsb) repeats every 4 nsb
  int m = ((2 * k + 1) * (i - nsb / 2)) % period;
  if (m < 0) m += period;
  const int half = period / 2;  // cos(pi + t) = -cos(t)
  int sign = 1;
  if (m >= half) {
    m -= half;
    sign = -sign;
  }
  if (m > half / 2) {  // cos(pi - t) = -cos(t)
    m = half - m;
    sign = -sign;
  }
  return sign * (nsb == 8 ? cos16[m] : cos8[m]);
}

}  // namespace

void sbc_plain_reset() { std::memset(plain_x, 0, sizeof(plain_x)); }

void sbc_plain_idct(int nsb, const int32_t* in, int32_t* out) {
  const int shift = nsb == 8 ? 16 : 15;
  for (int k = 0; k < nsb; ++k) {
    int64_t s = 0;
    for (int i = 0; i < 2 * nsb; ++i) s += plain_matrix(nsb, k, i) * in[i];
    out[k] = static_cast<int32_t>(s >> shift);
  }
}

void sbc_plain_analysis(sbc_enc_params* p) {
  const int nsb = p->num_subbands;
  const int nch = p->num_channels;
  const int16_t* proto = nsb == 8 ? sbc_enc_as16Proto8 : sbc_enc_as16Proto4;
  const int16_t* pcm = p->next_pcm;
  for (int blk = 0; blk < p->num_blocks; ++blk) {
    for (int ch = 0; ch < nch; ++ch) {
      int16_t* x = plain_x[ch];
      for (int i = 10 * nsb - 1; i >= nsb; --i) x[i] = x[i - nsb];
      // The block's samples in order go to X[nsb - 1] down to X[0].
      for (int n = 0; n < nsb; ++n) x[nsb - 1 - n] = pcm[n * nch + ch];
      int32_t z[10 * SBC_MAX_NUM_OF_SUBBANDS];
      for (int i = 0; i < 10 * nsb; ++i) z[i] = int32_t(proto[i]) * x[i];
      int32_t y[2 * SBC_MAX_NUM_OF_SUBBANDS];
      for (int i = 0; i < 2 * nsb; ++i) {
        y[i] = 0;
        for (int j = 0; j < 5; ++j) y[i] += z[i + j * 2 * nsb];
      }
      sbc_plain_idct(nsb, y, &p->sb_sample[sbc_enc_bcs(blk, ch, 0)]);
    }
    pcm += nsb * nch;
  }
  p->next_pcm = pcm;
}

namespace {

uint32_t plain_abs(int32_t v) {
  const int64_t w = v;
  return static_cast<uint32_t>(w < 0 ? -w : w);
}

// Smallest s in 0..15 with max_abs <= 0x8000 << s.
int16_t plain_scale(uint32_t max_abs) {
  int16_t s = max_abs > 0x800000u ? 9 : 0;
  while (s < 15 && max_abs > (0x8000u << s)) ++s;
  return s;
}

}  // namespace

int32_t s32LRSum[SBC_MAX_NUM_OF_BLOCKS];
int32_t s32LRDiff[SBC_MAX_NUM_OF_BLOCKS];

// Per subband but the last: sums and differences of all blocks and their
// scale factors; the subband is coded as sum and difference when that
// lowers the scale-factor total.
void sbc_plain_joint_stereo(sbc_enc_params* p) {
  const int nsb = p->num_subbands;
  const int nblk = p->num_blocks;
  for (int sb = 0; sb < nsb - 1; ++sb) {
    uint32_t max_sum = 0;
    uint32_t max_diff = 0;
    for (int blk = 0; blk < nblk; ++blk) {
      const int64_t l = p->sb_sample[sbc_enc_bcs(blk, 0, sb)];
      const int64_t r = p->sb_sample[sbc_enc_bcs(blk, 1, sb)];
      s32LRSum[blk] = static_cast<int32_t>((l + r) >> 1);
      s32LRDiff[blk] = static_cast<int32_t>((l - r) >> 1);
      const uint32_t a = plain_abs(s32LRSum[blk]);
      const uint32_t d = plain_abs(s32LRDiff[blk]);
      if (a > max_sum) max_sum = a;
      if (d > max_diff) max_diff = d;
    }
    const int16_t sf_sum = plain_scale(max_sum);
    const int16_t sf_diff = plain_scale(max_diff);
    int16_t& sf_l = p->scale_factor[sbc_enc_cs(0, sb)];
    int16_t& sf_r = p->scale_factor[sbc_enc_cs(1, sb)];
    if (sf_sum + sf_diff < sf_l + sf_r) {
      for (int blk = 0; blk < nblk; ++blk) {
        p->sb_sample[sbc_enc_bcs(blk, 0, sb)] = s32LRSum[blk];
        p->sb_sample[sbc_enc_bcs(blk, 1, sb)] = s32LRDiff[blk];
      }
      sf_l = sf_sum;
      sf_r = sf_diff;
      p->join[sb] = 1;
    } else {
      p->join[sb] = 0;
    }
  }
  p->join[nsb - 1] = 0;
}

void sbc_plain_scale_factors(sbc_enc_params* p) {
  p->max_scale_factor = 0;
  for (int ch = 0; ch < p->num_channels; ++ch) {
    for (int sb = 0; sb < p->num_subbands; ++sb) {
      uint32_t max_abs = 0;
      for (int blk = 0; blk < p->num_blocks; ++blk) {
        const uint32_t a = plain_abs(p->sb_sample[sbc_enc_bcs(blk, ch, sb)]);
        if (a > max_abs) max_abs = a;
      }
      const int16_t s = plain_scale(max_abs);
      p->scale_factor[sbc_enc_cs(ch, sb)] = s;
      if (s > p->max_scale_factor) p->max_scale_factor = s;
    }
  }
}

namespace {

struct plain_bits {
  uint8_t* base;
  uint32_t pos;  // in bits
  void put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      const uint8_t bit = (value >> i) & 1u;
      uint8_t& b = base[pos >> 3];
      const int shift = 7 - int(pos & 7);
      b = static_cast<uint8_t>((b & ~(1u << shift)) | (bit << shift));
      ++pos;
    }
  }
};

}  // namespace

void sbc_plain_packing(sbc_enc_params* p) {
  const int nsb = p->num_subbands;
  const int nch = p->num_channels;
  const bool joint = p->channel_mode == SBC_JOINT_STEREO;
  plain_bits w{p->next_output, 0};
  w.put(SBC_SYNC_WORD, 8);
  w.put(p->frame_header, 8);
  w.put(static_cast<uint8_t>(p->bitpool), 8);
  w.put(0, 8);  // CRC, filled in below
  if (joint) {
    for (int sb = 0; sb < nsb; ++sb) w.put(p->join[sb] ? 1 : 0, 1);
  }
  for (int ch = 0; ch < nch; ++ch)
    for (int sb = 0; sb < nsb; ++sb) w.put(static_cast<uint32_t>(p->scale_factor[sbc_enc_cs(ch, sb)]), 4);
  const uint32_t crc_end = w.pos;
  for (int blk = 0; blk < p->num_blocks; ++blk)
    for (int ch = 0; ch < nch; ++ch)
      for (int sb = 0; sb < nsb; ++sb) {
        const int16_t b = p->bits[sbc_enc_cs(ch, sb)];
        if (b == 0) continue;
        w.put(sbc_enc_quantise(p->sb_sample[sbc_enc_bcs(blk, ch, sb)], p->scale_factor[sbc_enc_cs(ch, sb)], b), b);
      }
  while (w.pos & 7) w.put(0, 1);
  // CRC over bytes 1 and 2 and the bits from byte 4 up to the last scale factor.
  uint8_t crc = 0x0F;
  for (uint32_t bit = 8; bit < crc_end; ++bit) {
    if (bit >= 24 && bit < 32) continue;
    const uint8_t in = (p->next_output[bit >> 3] >> (7 - (bit & 7))) & 1u;
    const uint8_t top = static_cast<uint8_t>(((crc >> 7) & 1u) ^ in);
    crc = static_cast<uint8_t>(crc << 1);
    if (top) crc ^= 0x1D;
  }
  p->next_output[3] = crc;
  p->frame_length = static_cast<uint16_t>(w.pos / 8);
  p->next_output += p->frame_length;
}

// Bit allocation with the slicing loop visiting every subband per slice.
void sbc_plain_bit_alloc_mono(sbc_enc_params* p) {
  const int nsb = p->num_subbands;
  const int bitpool = p->bitpool;
  for (int ch = 0; ch < p->num_channels; ++ch) {
    const int16_t* need = &p->bitneed[sbc_enc_cs(ch, 0)];
    int16_t* bits = &p->bits[sbc_enc_cs(ch, 0)];
    const int max_need = sbc_alloc::bitneed(p, ch);

    int bitslice = max_need + 1;
    int bitcount = 0;
    int slicecount = 0;
    do {
      --bitslice;
      bitcount += slicecount;
      slicecount = 0;
      for (int sb = 0; sb < nsb; ++sb) slicecount += sbc_alloc::slice_bits(need[sb], bitslice);
    } while (bitcount + slicecount < bitpool);
    if (bitcount + slicecount == bitpool) {
      bitcount += slicecount;
      --bitslice;
    }

    for (int sb = 0; sb < nsb; ++sb) bits[sb] = sbc_alloc::sliced_bits(need[sb], bitslice);

    // Bits left over: first to subbands already holding 2..15 bits, or a
    // pair to those one slice short; then one each while below 16.
    for (int sb = 0; bitcount < bitpool && sb < nsb; ++sb) {
      if (bits[sb] >= 2 && bits[sb] < 16) {
        ++bits[sb];
        ++bitcount;
      } else if (need[sb] == bitslice + 1 && bitpool > bitcount + 1) {
        bits[sb] = 2;
        bitcount += 2;
      }
    }
    for (int sb = 0; bitcount < bitpool && sb < nsb; ++sb) {
      if (bits[sb] < 16) {
        ++bits[sb];
        ++bitcount;
      }
    }
  }
}

void sbc_plain_bit_alloc_ste(sbc_enc_params* p) {
  const int nsb = p->num_subbands;
  const int bitpool = p->bitpool;
  const int max_need = std::max(sbc_alloc::bitneed(p, 0), sbc_alloc::bitneed(p, 1));
  const int16_t* need = p->bitneed;
  int16_t* bits = p->bits;

  int bitslice = max_need + 1;
  int bitcount = 0;
  int slicecount = 0;
  do {
    --bitslice;
    bitcount += slicecount;
    slicecount = 0;
    for (int ch = 0; ch < 2; ++ch)
      for (int sb = 0; sb < nsb; ++sb)
        slicecount += sbc_alloc::slice_bits(need[sbc_enc_cs(ch, sb)], bitslice);
  } while (bitcount + slicecount < bitpool);
  if (bitcount + slicecount == bitpool) {
    bitcount += slicecount;
    --bitslice;
  }

  for (int ch = 0; ch < 2; ++ch)
    for (int sb = 0; sb < nsb; ++sb)
      bits[sbc_enc_cs(ch, sb)] = sbc_alloc::sliced_bits(need[sbc_enc_cs(ch, sb)], bitslice);

  // Bits left over, visiting subband 0 of both channels, then subband 1...
  int ch = 0;
  int sb = 0;
  while (bitcount < bitpool && sb < nsb) {
    int16_t& b = bits[sbc_enc_cs(ch, sb)];
    if (b >= 2 && b < 16) {
      ++b;
      ++bitcount;
    } else if (need[sbc_enc_cs(ch, sb)] == bitslice + 1 && bitpool > bitcount + 1) {
      b = 2;
      bitcount += 2;
    }
    if (ch == 1) {
      ch = 0;
      ++sb;
    } else {
      ch = 1;
    }
  }
  ch = 0;
  sb = 0;
  while (bitcount < bitpool && sb < nsb) {
    int16_t& b = bits[sbc_enc_cs(ch, sb)];
    if (b < 16) {
      ++b;
      ++bitcount;
    }
    if (ch == 1) {
      ch = 0;
      ++sb;
    } else {
      ch = 1;
    }
  }
}

namespace {
void plain_factors(sbc_enc_params* p) {
  sbc_plain_scale_factors(p);
  if (p->channel_mode == SBC_JOINT_STEREO) sbc_plain_joint_stereo(p);
}
void plain_analysis4(sbc_enc_params* p) { sbc_plain_analysis(p); }
void plain_analysis8(sbc_enc_params* p) { sbc_plain_analysis(p); }
}  // namespace

const sbc_enc_steps& sbc_plain_steps() {
  static const sbc_enc_steps steps = {
      plain_analysis4,         plain_analysis8,       plain_factors, sbc_plain_bit_alloc_mono,
      sbc_plain_bit_alloc_ste, sbc_plain_packing,     sbc_plain_reset,
  };
  return steps;
}
