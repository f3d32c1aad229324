// Bit allocation for mono and dual channel: each channel gets the whole
// bitpool on its own (A2DP v1.2, Appendix B).
#include "stack/sbc/sbc_enc_bit_alloc_common.h"
#include "stack/sbc/sbc_enc_bit_alloc_sse2.h"

// The scalar form: the one without SSE2, and the yardstick of the vector
// form in the tests.
void sbc_enc_bit_alloc_mono_scalar(sbc_enc_params* p) {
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

void sbc_enc_bit_alloc_mono(sbc_enc_params* p) {
#if defined(__SSE2__)
  using namespace sbc_alloc_sse2;
  const int nsb = p->num_subbands;
  const int bitpool = p->bitpool;
  const __m128i used = used_lanes(nsb);
  for (int ch = 0; ch < p->num_channels; ++ch) {
    __m128i need = bitneeds(p, ch, used);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&p->bitneed[sbc_enc_cs(ch, 0)]), need);
    const __m128i sliced = for_slicing(need, used);
    alignas(16) int16_t n[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(n), sliced);
    const slice_result r = slice(n, nsb, max8(sliced), bitpool);
    __m128i bits = g8(_mm_sub_epi16(sliced, _mm_set1_epi16(static_cast<int16_t>(r.bitslice))));
    hand_out(&bits, &need, &used, 1, r.bitslice, bitpool - r.bitcount);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&p->bits[sbc_enc_cs(ch, 0)]), bits);
  }
#else
  sbc_enc_bit_alloc_mono_scalar(p);
#endif
}
