// The bit allocation with AVX2, in byte lanes: the values of the scalar
// form in sbc_enc_bit_alloc_common.h, as the SSE2 form gives them (see
// sbc_enc_bit_alloc_sse2.h for the sums it rests on), with the slots of a
// channel (mono) or of both channels (stereo, in their visiting order) in
// one register and the lanes' counts turned into bit masks:
//
// - the slicing sums g(bitneed - b) of 4 (mono) or 2 (stereo) candidate
//   slices per instruction with a sum of absolute differences over bytes;
// - the hand-outs of the bits left over take, in visiting order, the slots
//   whose running count still fits, from a prefix sum over the bytes; the
//   pair that does not fit one last bit passes it to the next single.
#include <algorithm>

#include "stack/sbc/sbc_enc_bit_alloc_sse2.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>

#define SBC_AVX2 __attribute__((target("avx2,popcnt")))

namespace {

constexpr int kLowestSlice = sbc_alloc_sse2::kLowestSlice;

// g(d) = 0 for d < 2, else min(d, 16), in byte lanes (d saturated).
SBC_AVX2 inline __m256i g32(__m256i d) {
  return _mm256_and_si256(_mm256_min_epi8(d, _mm256_set1_epi8(16)), _mm256_cmpgt_epi8(d, _mm256_set1_epi8(1)));
}

SBC_AVX2 inline __m128i g16(__m128i d) {
  return _mm_and_si128(_mm_min_epi8(d, _mm_set1_epi8(16)), _mm_cmpgt_epi8(d, _mm_set1_epi8(1)));
}

// Inclusive running sum over 16 byte lanes, lane 0 first.
SBC_AVX2 inline __m128i prefix16(__m128i x) {
  x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
  x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
  x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
  return _mm_add_epi8(x, _mm_slli_si128(x, 8));
}

struct slice_result {
  int bitslice;
  int bitcount;
};

// Slicing of the bitneeds n (kSlots = 8 or 16 byte lanes, kUnused ones take
// no part): the first slice t = max_need - k whose B(t - 1) reaches the
// bitpool, or the lowest; the slice is taken when B(t - 1) meets it exactly.
template <int kSlots>
SBC_AVX2 slice_result slice(__m128i n, int max_need, int bitpool) {
  constexpr int kPer = 32 / kSlots;  // candidates per register
  constexpr int kChunk = 4 * kPer;   // candidates per round
  // Lane group q of register j holds candidate k = kPer j + q.
  const __m256i rep = kSlots == 8 ? _mm256_broadcastq_epi64(n) : _mm256_broadcastsi128_si256(n);
  const __m256i group = kSlots == 8 ? _mm256_setr_epi64x(0, 0x0101010101010101, 0x0202020202020202, 0x0303030303030303)
                                    : _mm256_setr_epi64x(0, 0, 0x0101010101010101, 0x0101010101010101);
  const __m256i pool = _mm256_set1_epi64x(bitpool - 1);
  // Candidates from this one on are at or below the lowest slice.
  const int lowest_k = max_need - kLowestSlice;
  int prev = 0;  // B(max_need) = 0
  for (int k0 = 0;; k0 += kChunk) {
    alignas(32) int64_t b[kChunk * (kSlots == 8 ? 1 : 2)];
    uint32_t stop = 0;
    for (int j = 0; j < 4; ++j) {
      const __m256i below = _mm256_subs_epi8(
          _mm256_set1_epi8(static_cast<int8_t>(max_need - k0 - kPer * j - 1)), group);
      __m256i sums = _mm256_sad_epu8(g32(_mm256_subs_epi8(rep, below)), _mm256_setzero_si256());
      if (kSlots == 16) sums = _mm256_add_epi64(sums, _mm256_shuffle_epi32(sums, 0x4E));
      _mm256_store_si256(reinterpret_cast<__m256i*>(&b[4 * j]), sums);
      const uint32_t m = static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(sums, pool))));
      stop |= (kSlots == 8 ? m : (m & 1) | ((m >> 1) & 2)) << (kPer * j);
    }
    if (lowest_k - k0 < kChunk) stop |= ~0u << (lowest_k - k0 < 0 ? 0 : lowest_k - k0);
    // B of candidate k of the round.
    const auto at = [&b](int k) { return static_cast<int>(kSlots == 8 ? b[k] : b[4 * (k / 2) + 2 * (k % 2)]); };
    if (stop == 0) {
      prev = at(kChunk - 1);
      continue;
    }
    const int j = __builtin_ctz(stop);
    const int slice_t = max_need - k0 - j;
    const int at_t = j == 0 ? prev : at(j - 1);  // B(t)
    if (at(j) == bitpool) return {slice_t - 1, at(j)};
    return {slice_t, at_t};
  }
}

// Bits of every slot from its bitneed once the slicing stopped at bitslice,
// and the two hand-outs of the bits left over (see sbc_enc_bit_alloc_sse2.h);
// used marks the slots taking part (bit i for lane i).
SBC_AVX2 __m128i allocate(__m128i n, uint32_t used, int max_need, int bitpool, bool eight) {
  const slice_result r = eight ? slice<8>(n, max_need, bitpool) : slice<16>(n, max_need, bitpool);
  const int left = bitpool - r.bitcount;
  const __m128i bits = g16(_mm_subs_epi8(n, _mm_set1_epi8(static_cast<int8_t>(r.bitslice))));
  if (left <= 0) return bits;
  const __m128i one = _mm_set1_epi8(1);
  // Singles: slots holding 2..15 bits; pairs: one slice short (they hold 0).
  const __m128i single = _mm_and_si128(_mm_cmpgt_epi8(bits, one), _mm_cmpgt_epi8(_mm_set1_epi8(16), bits));
  const __m128i pair = _mm_cmpeq_epi8(n, _mm_set1_epi8(static_cast<int8_t>(r.bitslice + 1)));
  const uint32_t singles = static_cast<uint32_t>(_mm_movemask_epi8(single)) & used;
  const uint32_t pairs = static_cast<uint32_t>(_mm_movemask_epi8(pair)) & used;
  const __m128i c = _mm_or_si128(_mm_and_si128(single, one), _mm_and_si128(pair, _mm_set1_epi8(2)));
  // Taken while the running count fits (at most 32: no byte overflows).
  const int8_t fit_below = static_cast<int8_t>(left >= 127 ? 127 : left + 1);
  const __m128i fits = _mm_cmpgt_epi8(_mm_set1_epi8(fit_below), prefix16(c));
  const uint32_t fit = static_cast<uint32_t>(_mm_movemask_epi8(fits));
  __m128i add = _mm_and_si128(fits, c);
  int spent = __builtin_popcount(fit & singles) + 2 * __builtin_popcount(fit & pairs);
  const uint32_t first_out = ~fit & 0xFFFF & (singles | pairs);
  if (first_out != 0 && left - spent == 1) {
    // The pair that did not fit: the next single after it takes the last bit.
    const uint32_t f = static_cast<uint32_t>(__builtin_ctz(first_out));
    const uint32_t later = singles & ~((2u << f) - 1);
    if ((pairs >> f & 1) && later != 0) {
      const __m128i lane = _mm_cmpeq_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                          _mm_set1_epi8(static_cast<int8_t>(__builtin_ctz(later))));
      add = _mm_or_si128(add, _mm_and_si128(lane, one));
      spent = left;
    }
  }
  __m128i out = _mm_add_epi8(bits, add);
  const int left2 = left - spent;
  if (left2 <= 0) return out;
  // Then one each, in visiting order, to the slots below 16 bits.
  const __m128i used_v = _mm_cmpeq_epi8(
      _mm_and_si128(_mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(used)),
                                     _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1)),
                    _mm_set1_epi64x(static_cast<int64_t>(0x8040201008040201ull))),
      _mm_set1_epi64x(static_cast<int64_t>(0x8040201008040201ull)));
  const __m128i below16 = _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(16), out), used_v), one);
  const int8_t fit2 = static_cast<int8_t>(left2 >= 127 ? 127 : left2 + 1);
  const __m128i take = _mm_cmpgt_epi8(_mm_set1_epi8(fit2), prefix16(below16));
  return _mm_add_epi8(out, _mm_and_si128(take, below16));
}

}  // namespace

void sbc_enc_bit_alloc_mono_avx2(sbc_enc_params* p) {
  using namespace sbc_alloc_sse2;
  const int nsb = p->num_subbands;
  const __m128i used = used_lanes(nsb);
  for (int ch = 0; ch < p->num_channels; ++ch) {
    const __m128i need = bitneeds(p, ch, used);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&p->bitneed[sbc_enc_cs(ch, 0)]), need);
    const __m128i sliced = for_slicing(need, used);
    const __m128i n = _mm_packs_epi16(sliced, _mm_set1_epi16(sbc_alloc_sse2::kUnused));
    const __m128i bits = allocate(n, (1u << nsb) - 1, max8(sliced), p->bitpool, true);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&p->bits[sbc_enc_cs(ch, 0)]),
                     _mm_unpacklo_epi8(bits, _mm_setzero_si128()));
  }
}

void sbc_enc_bit_alloc_ste_avx2(sbc_enc_params* p) {
  using namespace sbc_alloc_sse2;
  const int nsb = p->num_subbands;
  const __m128i used = used_lanes(nsb);
  const __m128i n0 = bitneeds(p, 0, used), n1 = bitneeds(p, 1, used);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&p->bitneed[sbc_enc_cs(0, 0)]), n0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&p->bitneed[sbc_enc_cs(1, 0)]), n1);
  const __m128i s0 = for_slicing(n0, used), s1 = for_slicing(n1, used);
  // Visiting order: subband 0 of both channels, then subband 1...
  const __m128i n = _mm_packs_epi16(_mm_unpacklo_epi16(s0, s1), _mm_unpackhi_epi16(s0, s1));
  const int max_need = std::max(max8(s0), max8(s1));
  const __m128i bits = allocate(n, (1u << (2 * nsb)) - 1, max_need, p->bitpool, false);
  // Even lanes are channel 0, odd ones channel 1.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&p->bits[sbc_enc_cs(0, 0)]),
                   _mm_and_si128(bits, _mm_set1_epi16(0xFF)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&p->bits[sbc_enc_cs(1, 0)]), _mm_srli_epi16(bits, 8));
}

#endif
