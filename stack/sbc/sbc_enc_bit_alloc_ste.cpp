// Bit allocation for stereo and joint stereo: both channels share the
// bitpool, sliced together (A2DP v1.2, Appendix B).
#include <algorithm>

#include "stack/sbc/sbc_enc_bit_alloc_common.h"

void sbc_enc_bit_alloc_ste(sbc_enc_params* p) {
  const int nsb = p->num_subbands;
  const int bitpool = p->bitpool;
  const int max_need = std::max(sbc_alloc::bitneed(p, 0), sbc_alloc::bitneed(p, 1));
  const int16_t* need = p->bitneed;
  int16_t* bits = p->bits;

  // Both channels' bitneeds side by side for the slicing.
  int16_t both[2 * SBC_MAX_NUM_OF_SUBBANDS];
  for (int ch = 0; ch < 2; ++ch)
    for (int sb = 0; sb < nsb; ++sb) both[ch * nsb + sb] = need[sbc_enc_cs(ch, sb)];
  const sbc_alloc::slice_result r = sbc_alloc::slice(both, 2 * nsb, max_need, bitpool);
  const int bitslice = r.bitslice;
  int bitcount = r.bitcount;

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
