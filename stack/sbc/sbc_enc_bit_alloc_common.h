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
  // The largest is taken from the values as they are made, not read back
  // from the record: a wide read of the narrow stores just made would wait
  // for them.
  int max_need = -32767;
  if (p->alloc_method == SBC_SNR) {
    for (int sb = 0; sb < nsb; ++sb) {
      const int v = sf[sb];
      need[sb] = static_cast<int16_t>(v);
      max_need = v > max_need ? v : max_need;
    }
  } else {
    const int row = freq_row(p->samp_freq);
    const int16_t* offset = nsb == 4 ? sbc_enc_as16Offset4[row] : sbc_enc_as16Offset8[row];
    for (int sb = 0; sb < nsb; ++sb) {
      // -5 for scale factor 0, else the loudness, halved when positive.
      const int loudness = sf[sb] - offset[sb];
      const int h = loudness > 0 ? loudness >> 1 : loudness;
      const int v = sf[sb] == 0 ? -5 : h;
      need[sb] = static_cast<int16_t>(v);
      max_need = v > max_need ? v : max_need;
    }
  }
  return static_cast<int16_t>(max_need);
}

// Bits a slice at bitslice adds for one subband's bitneed.
inline int slice_bits(int need, int bitslice) {
  if (need > bitslice + 1 && need < bitslice + 16) return 1;
  if (need == bitslice + 1) return 2;
  return 0;
}

// Bits of one subband once the slicing has stopped at bitslice.
inline int16_t sliced_bits(int need, int bitslice) {
  const int b = need - bitslice;
  return static_cast<int16_t>(need < bitslice + 2 ? 0 : (b > 16 ? 16 : b));
}

// Bit slicing against the bitpool for the bitneeds of `count` subbands (of
// one channel, or of both): lowers bitslice from the largest bitneed until
// the bits of the next slice would reach the bitpool, and takes that slice
// when it meets the bitpool exactly. The bits a slice adds come from a
// histogram of the bitneeds: 2 for each subband one above the slice, 1 for
// each of the next 14 above, kept as a running window sum, so a slice costs
// the same however many subbands there are.
struct slice_result {
  int bitslice;
  int bitcount;
};
inline slice_result slice(const int16_t* need, int count, int max_need, int bitpool) {
  // bitneeds lie in -5..15; slices run from 16 down to at most 22 below.
  constexpr int kBase = 40;
  uint8_t hist[80] = {};
  for (int i = 0; i < count; ++i) ++hist[need[i] + kBase];
  int bitslice = max_need + 1;
  int bitcount = 0;
  int slicecount = 0;
  int window = 0;  // bitneeds in bitslice + 2 .. bitslice + 15
  do {
    window += hist[bitslice + 1 + kBase] - hist[bitslice + 15 + kBase];
    --bitslice;
    bitcount += slicecount;
    slicecount = 2 * hist[bitslice + 1 + kBase] + window;
  } while (bitcount + slicecount < bitpool && bitslice > -kBase + 1);
  if (bitcount + slicecount == bitpool) {
    bitcount += slicecount;
    --bitslice;
  }
  return {bitslice, bitcount};
}

}  // namespace sbc_alloc
