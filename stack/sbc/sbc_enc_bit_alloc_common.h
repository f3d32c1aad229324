// Bit allocation steps that the mono and the stereo allocator share
// (A2DP v1.2, Appendix B): bitneed per subband, then bit slicing against the
// bitpool and the hand-out of the bits left over.
#pragma once

#include "stack/sbc/sbc_enc_int.h"

namespace sbc_alloc {

// Row of the loudness offset table: codes beyond 48 kHz count as 48 kHz.
inline int freq_row(int16_t samp_freq) {
  return (samp_freq >= SBC_sf16000 && samp_freq <= SBC_sf48000) ? samp_freq : SBC_sf48000;
}

// bitneed of every subband of one channel; returns the largest.
inline int16_t bitneed(sbc_enc_params* p, int ch) {
  const int nsb = p->num_subbands;
  const int16_t* sf = &p->scale_factor[sbc_enc_cs(ch, 0)];
  int16_t* need = &p->bitneed[sbc_enc_cs(ch, 0)];
  int16_t max_need = -32767;
  if (p->alloc_method == SBC_SNR) {
    for (int sb = 0; sb < nsb; ++sb) need[sb] = sf[sb];
  } else {
    const int row = freq_row(p->samp_freq);
    const int16_t* offset = nsb == 4 ? sbc_enc_as16Offset4[row] : sbc_enc_as16Offset8[row];
    for (int sb = 0; sb < nsb; ++sb) {
      if (sf[sb] == 0) {
        need[sb] = -5;
      } else {
        const int loudness = sf[sb] - offset[sb];
        need[sb] = static_cast<int16_t>(loudness > 0 ? loudness / 2 : loudness);
      }
    }
  }
  for (int sb = 0; sb < nsb; ++sb)
    if (need[sb] > max_need) max_need = need[sb];
  return max_need;
}

// Bits a slice at bitslice adds for one subband's bitneed.
inline int slice_bits(int need, int bitslice) {
  if (need > bitslice + 1 && need < bitslice + 16) return 1;
  if (need == bitslice + 1) return 2;
  return 0;
}

// Bits of one subband once the slicing has stopped at bitslice.
inline int16_t sliced_bits(int need, int bitslice) {
  if (need < bitslice + 2) return 0;
  const int b = need - bitslice;
  return static_cast<int16_t>(b > 16 ? 16 : b);
}

}  // namespace sbc_alloc
