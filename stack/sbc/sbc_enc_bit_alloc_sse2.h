// The bit allocation in 16-bit vector lanes (SSE2), the values of the
// scalar form in sbc_enc_bit_alloc_common.h, with no histogram, no loop over
// slices and no per-subband branch.
//
// The bits of all subbands once the slicing has stopped at slice b are
// B(b) = sum of g(bitneed - b) over the subbands, g(d) = 0 for d < 2 and
// min(d, 16) otherwise, and a slice's count is B(t - 1) - B(t). So the search
// runs on 8 candidate slices at once, one per lane; the bits are
// g(bitneed - bitslice) lane by lane; and each hand-out of the bits left over
// follows from a running sum over the subbands in their visiting order. The
// results are stored whole, as the packing reads them.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

#include "stack/sbc/sbc_enc_bit_alloc_common.h"

namespace sbc_alloc_sse2 {

// A bitneed no candidate slice counts (g is 0 for all of them).
constexpr int16_t kUnused = -128;
// Lowest slice the search reaches (as in the scalar form).
constexpr int kLowestSlice = -39;

inline __m128i g8(__m128i d) {
  return _mm_and_si128(_mm_min_epi16(d, _mm_set1_epi16(16)), _mm_cmpgt_epi16(d, _mm_set1_epi16(1)));
}

// Running sum over the 8 lanes, lane 0 first.
inline __m128i prefix8(__m128i x) {
  x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
  x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
  return _mm_add_epi16(x, _mm_slli_si128(x, 8));
}

inline int lane(__m128i v, int i) {
  alignas(16) int16_t a[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(a), v);
  return a[i];
}

inline int max8(__m128i v) {
  v = _mm_max_epi16(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_max_epi16(v, _mm_shuffle_epi32(v, 0xB1));
  v = _mm_max_epi16(v, _mm_shufflelo_epi16(v, 0xB1));
  return static_cast<int16_t>(_mm_cvtsi128_si32(v));
}

// Lanes of the subbands below nsb.
inline __m128i used_lanes(int nsb) {
  return _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<int16_t>(nsb)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
}

// One channel's bitneeds (A2DP v1.2, Appendix B), unused lanes 0.
inline __m128i bitneeds(const sbc_enc_params* p, int ch, __m128i used) {
  const __m128i sf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&p->scale_factor[sbc_enc_cs(ch, 0)]));
  __m128i need = sf;
  if (p->alloc_method != SBC_SNR) {
    const int row = sbc_alloc::freq_row(p->samp_freq);
    const __m128i off =
        p->num_subbands == 4 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sbc_enc_as16Offset4[row]))
                             : _mm_loadu_si128(reinterpret_cast<const __m128i*>(sbc_enc_as16Offset8[row]));
    // -5 for scale factor 0, else the loudness, halved when positive.
    const __m128i loud = _mm_sub_epi16(sf, off);
    const __m128i pos = _mm_cmpgt_epi16(loud, _mm_setzero_si128());
    const __m128i v = _mm_or_si128(_mm_and_si128(pos, _mm_srai_epi16(loud, 1)), _mm_andnot_si128(pos, loud));
    const __m128i zero_sf = _mm_cmpeq_epi16(sf, _mm_setzero_si128());
    need = _mm_or_si128(_mm_and_si128(zero_sf, _mm_set1_epi16(-5)), _mm_andnot_si128(zero_sf, v));
  }
  return _mm_and_si128(need, used);
}

// The same with kUnused in the unused lanes, for the slicing.
inline __m128i for_slicing(__m128i need, __m128i used) {
  return _mm_or_si128(_mm_and_si128(used, need), _mm_andnot_si128(used, _mm_set1_epi16(kUnused)));
}

struct slice_result {
  int bitslice;
  int bitcount;
};

// Slicing of `count` bitneeds (kUnused ones take no part) against the
// bitpool: the slice t = max_need - k stops the search when B(t - 1) reaches
// the bitpool, or when t is the lowest slice; the slice is taken when B(t - 1)
// meets the bitpool exactly.
inline slice_result slice(const int16_t* need, int count, int max_need, int bitpool) {
  // Eight candidates at a time: the slice is rarely more than eight below
  // the largest bitneed.
  const __m128i k = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  const __m128i pool = _mm_set1_epi16(static_cast<int16_t>(bitpool - 1));
  const __m128i lowest = _mm_set1_epi16(static_cast<int16_t>(kLowestSlice + 1));
  int prev = 0;  // B of the window's first slice: B(max_need) = 0
  for (int k0 = 0;; k0 += 8) {
    const __m128i t = _mm_sub_epi16(_mm_set1_epi16(static_cast<int16_t>(max_need - k0)), k);
    const __m128i below = _mm_sub_epi16(t, _mm_set1_epi16(1));
    __m128i b = _mm_setzero_si128();
    for (int i = 0; i < count; ++i) b = _mm_add_epi16(b, g8(_mm_sub_epi16(_mm_set1_epi16(need[i]), below)));
    const __m128i stop = _mm_or_si128(_mm_cmpgt_epi16(b, pool), _mm_cmpgt_epi16(lowest, t));
    const uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(stop));
    alignas(16) int16_t bv[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(bv), b);
    if (mask == 0) {
      prev = bv[7];
      continue;
    }
    const int j = __builtin_ctz(mask) / 2;
    const int slice_t = max_need - k0 - j;
    const int at_t = j == 0 ? prev : bv[j - 1];  // B(t)
    if (bv[j] == bitpool) return {slice_t - 1, bv[j]};
    return {slice_t, at_t};
  }
}

// The two hand-outs of the bits left over, over subbands in their visiting
// order: lanes of lo, then of hi (used marks the subbands taking part).
// First, a subband holding 2..15 bits gets one more and one a slice short
// (bitneed bitslice + 1) gets 2, in order, while they fit; a pair that does
// not fit one last bit is passed over, and the next subband that takes one
// gets it. Then one each to subbands below 16 bits while any are left.
inline void hand_out(__m128i* bits, const __m128i* need, const __m128i* used, int parts, int bitslice, int left) {
  const __m128i one = _mm_set1_epi16(1);
  __m128i c[2], add[2], total = _mm_setzero_si128();
  __m128i incl[2];
  for (int h = 0; h < parts; ++h) {
    const __m128i plus1 =
        _mm_and_si128(used[h], _mm_and_si128(_mm_cmpgt_epi16(bits[h], one), _mm_cmpgt_epi16(_mm_set1_epi16(16), bits[h])));
    const __m128i plus2 =
        _mm_and_si128(used[h], _mm_cmpeq_epi16(need[h], _mm_set1_epi16(static_cast<int16_t>(bitslice + 1))));
    c[h] = _mm_or_si128(_mm_and_si128(plus1, one), _mm_and_si128(plus2, _mm_set1_epi16(2)));
    incl[h] = _mm_add_epi16(prefix8(c[h]), total);
    total = _mm_set1_epi16(static_cast<int16_t>(lane(incl[h], 7)));
  }
  // Taken while the running sum fits; the first that does not fit ends it.
  const __m128i fits = _mm_set1_epi16(static_cast<int16_t>(left + 1));
  uint32_t over = 0, ones = 0;
  for (int h = 0; h < parts; ++h) {
    const __m128i taken = _mm_cmpgt_epi16(fits, incl[h]);
    add[h] = _mm_and_si128(taken, c[h]);
    const __m128i nonzero = _mm_cmpgt_epi16(c[h], _mm_setzero_si128());
    over |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(taken, nonzero))) << (16 * h);
    ones |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(c[h], one))) << (16 * h);
  }
  int used_bits = lane(total, 0);
  if (over != 0) {
    const int f = __builtin_ctz(over) / 2;
    const int before = lane(incl[f / 8], f % 8) - lane(c[f / 8], f % 8);
    used_bits = before;
    if (left - before == 1 && lane(c[f / 8], f % 8) == 2) {
      // The pair did not fit: the next single takes the last bit.
      const uint64_t later = ones & ~((uint64_t(1) << (2 * f + 2)) - 1);
      if (later != 0) {
        const int j = __builtin_ctzll(later) / 2;
        alignas(16) int16_t a[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(a), add[j / 8]);
        a[j % 8] = 1;
        add[j / 8] = _mm_load_si128(reinterpret_cast<const __m128i*>(a));
        used_bits = left;
      }
    }
  }
  const int left2 = left - used_bits;
  __m128i total2 = _mm_setzero_si128();
  const __m128i fits2 = _mm_set1_epi16(static_cast<int16_t>(left2 + 1));
  for (int h = 0; h < parts; ++h) {
    bits[h] = _mm_add_epi16(bits[h], add[h]);
    const __m128i e = _mm_and_si128(_mm_and_si128(used[h], _mm_cmpgt_epi16(_mm_set1_epi16(16), bits[h])), one);
    const __m128i q = _mm_add_epi16(prefix8(e), total2);
    total2 = _mm_set1_epi16(static_cast<int16_t>(lane(q, 7)));
    bits[h] = _mm_add_epi16(bits[h], _mm_and_si128(e, _mm_cmpgt_epi16(fits2, q)));
  }
}

}  // namespace sbc_alloc_sse2
#endif
