// Bit allocation for stereo and joint stereo: both channels share the
// bitpool, sliced together (A2DP v1.2, Appendix B).
#include <algorithm>

#include "stack/sbc/sbc_enc_bit_alloc_common.h"
#include "stack/sbc/sbc_enc_bit_alloc_sse2.h"

// The scalar form: the one without SSE2, and the yardstick of the vector
// form in the tests.
void sbc_enc_bit_alloc_ste_scalar(sbc_enc_params* p) {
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

void sbc_enc_bit_alloc_ste(sbc_enc_params* p) {
#if defined(__SSE2__)
  using namespace sbc_alloc_sse2;
  const int nsb = p->num_subbands;
  const int bitpool = p->bitpool;
  const __m128i used = used_lanes(nsb);
  const __m128i n0 = bitneeds(p, 0, used), n1 = bitneeds(p, 1, used);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&p->bitneed[sbc_enc_cs(0, 0)]), n0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&p->bitneed[sbc_enc_cs(1, 0)]), n1);
  const __m128i s0 = for_slicing(n0, used), s1 = for_slicing(n1, used);
  // Both channels' bitneeds side by side for the slicing.
  alignas(16) int16_t both[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(both), s0);
  _mm_store_si128(reinterpret_cast<__m128i*>(both + 8), s1);
  int16_t need_list[2 * SBC_MAX_NUM_OF_SUBBANDS];
  for (int ch = 0; ch < 2; ++ch)
    for (int sb = 0; sb < nsb; ++sb) need_list[ch * nsb + sb] = both[ch * 8 + sb];
  const int max_need = std::max(max8(s0), max8(s1));
  const slice_result r = slice(need_list, 2 * nsb, max_need, bitpool);
  const __m128i slice_v = _mm_set1_epi16(static_cast<int16_t>(r.bitslice));
  const __m128i b0 = g8(_mm_sub_epi16(s0, slice_v)), b1 = g8(_mm_sub_epi16(s1, slice_v));
  // The hand-outs visit subband 0 of both channels, then subband 1...: the
  // lanes interleaved in that order.
  __m128i bits[2] = {_mm_unpacklo_epi16(b0, b1), _mm_unpackhi_epi16(b0, b1)};
  const __m128i need[2] = {_mm_unpacklo_epi16(n0, n1), _mm_unpackhi_epi16(n0, n1)};
  const __m128i use[2] = {_mm_unpacklo_epi16(used, used), _mm_unpackhi_epi16(used, used)};
  hand_out(bits, need, use, nsb == 8 ? 2 : 1, r.bitslice, bitpool - r.bitcount);
  // Back to channel order: the even lanes are channel 0, the odd ones 1.
  const __m128i ch0 = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(bits[0], 16), 16),
                                      _mm_srai_epi32(_mm_slli_epi32(bits[1], 16), 16));
  const __m128i ch1 = _mm_packs_epi32(_mm_srai_epi32(bits[0], 16), _mm_srai_epi32(bits[1], 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&p->bits[sbc_enc_cs(0, 0)]), ch0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&p->bits[sbc_enc_cs(1, 0)]), ch1);
#else
  sbc_enc_bit_alloc_ste_scalar(p);
#endif
}
