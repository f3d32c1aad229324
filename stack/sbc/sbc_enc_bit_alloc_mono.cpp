// Bit allocation for mono and dual channel: each channel gets the whole
// bitpool on its own (A2DP v1.2, Appendix B).
#include "stack/sbc/sbc_enc_bit_alloc_common.h"

void sbc_enc_bit_alloc_mono(sbc_enc_params* p) {
  const int nsb = p->num_subbands;
  const int bitpool = p->bitpool;
  for (int ch = 0; ch < p->num_channels; ++ch) {
    const int16_t* need = &p->bitneed[sbc_enc_cs(ch, 0)];
    int16_t* bits = &p->bits[sbc_enc_cs(ch, 0)];
    const int max_need = sbc_alloc::bitneed(p, ch);

    const sbc_alloc::slice_result r = sbc_alloc::slice(need, nsb, max_need, bitpool);
    const int bitslice = r.bitslice;
    int bitcount = r.bitcount;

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
