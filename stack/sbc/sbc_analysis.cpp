// Polyphase analysis of the SBC encoder (A2DP v1.2, Appendix B): per block
// and channel, nsb new samples enter the history, 10 x nsb samples are
// windowed with the prototype filter and folded into 2 x nsb sums, and the
// cosine matrixing turns these into nsb subband samples.
//
// The history does not move on every block: the write position slides down
// by nsb per block, and only when it has run through the channel's spare
// room are the newest 9 x nsb samples copied back to the top of the area.
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#endif

#include "stack/sbc/sbc_enc_int.h"

int16_t s32X[SBC_ENC_HISTORY];
int16_t* s16X = s32X;
int16_t ShiftCounter;
int16_t EncMaxShiftCounter;
int32_t s32DCTY[2 * SBC_MAX_NUM_OF_SUBBANDS];

namespace {

#if defined(__SSE2__)
// The window coefficients of segments 2q and 2q + 1 interleaved per
// position, so that one 16-bit multiply-add forms the sum of two products
// (segment 5 does not exist and has coefficient 0).
alignas(16) int16_t pair_coef4[3][2 * 8];
alignas(16) int16_t pair_coef8[3][2 * 16];

void build_pair_coef(const int16_t* c, int nsb, int16_t* out) {
  const int w = 2 * nsb;
  for (int q = 0; q < 3; ++q)
    for (int i = 0; i < w; ++i) {
      out[q * 2 * w + 2 * i] = c[i + 2 * q * w];
      out[q * 2 * w + 2 * i + 1] = 2 * q + 1 < 5 ? c[i + (2 * q + 1) * w] : 0;
    }
}

inline __m128i load8(const int16_t* x) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(x)); }
inline __m128i load4(const int16_t* x) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x)); }
template <int NSB>
inline __m128i load_chunk(const int16_t* x) {
  return NSB == 8 ? load8(x) : _mm_unpacklo_epi64(load4(x), load4(x + 4));
}

// Copies the newest 9 x NSB samples to the top of the channel's area. The
// areas overlap with the target above the source, so the chunks go from the
// top down; they keep the chunk size the window reads.
template <int NSB>
inline void move_history(int16_t* to, const int16_t* from) {
  for (int k = 8; k >= 0; --k) {
    if (NSB == 8)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 8 * k), load8(from + 8 * k));
    else
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 4 * k), load4(from + 4 * k));
  }
}

// Folds the 10 x nsb windowed samples from x into 2 x nsb sums: sum i adds
// the products at i, i + 2nsb, ..., i + 8nsb. The products are 16 x 16 bits
// and the sums stay below 2^29 for these coefficients, so pairing them in
// 32-bit lanes gives the very sums of the scalar form.
template <int NSB>
inline void window(const int16_t* x, __m128i fresh, const int16_t (*pc)[4 * NSB], int32_t* y) {
  constexpr int W = 2 * NSB;
  const __m128i zero = _mm_setzero_si128();
  for (int i0 = 0; i0 < W; i0 += 8) {
    __m128i lo = zero;
    __m128i hi = zero;
    for (int q = 0; q < 3; ++q) {
      // The block's new samples come from the register they were built in,
      // and the history is read in the chunks it was written in (NSB
      // samples): a load over a chunk still in the store buffer, or over
      // two of them, would wait for them.
      __m128i a;
      if (q == 0 && i0 == 0)
        a = NSB == 8 ? fresh : _mm_unpacklo_epi64(fresh, load4(x + 4));
      else
        a = load_chunk<NSB>(x + i0 + 2 * q * W);
      const __m128i b = 2 * q + 1 < 5 ? load_chunk<NSB>(x + i0 + (2 * q + 1) * W) : zero;
      const __m128i c_lo = _mm_load_si128(reinterpret_cast<const __m128i*>(&pc[q][2 * i0]));
      const __m128i c_hi = _mm_load_si128(reinterpret_cast<const __m128i*>(&pc[q][2 * i0 + 8]));
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), c_lo));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), c_hi));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i0), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i0 + 4), hi);
  }
}

// Reverses the order of 8 (or the low 4) 16-bit lanes.
inline __m128i reverse8(__m128i v) {
  v = _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
  return _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
}
inline __m128i reverse4(__m128i v) { return _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3)); }

// Channel 0 (low halves) and channel 1 (high halves) of interleaved pairs,
// as 32-bit lanes.
inline __m128i left_of(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); }
inline __m128i right_of(__m128i v) { return _mm_srai_epi32(v, 16); }

// The block's NSB new samples of each channel, newest first.
template <int NSB>
inline void fresh_samples(const int16_t* pcm, int nch, __m128i* out) {
  if (NSB == 8) {
    if (nch == 1) {
      out[0] = reverse8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pcm)));
    } else {
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcm));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcm + 8));
      out[0] = reverse8(_mm_packs_epi32(left_of(v0), left_of(v1)));
      out[1] = reverse8(_mm_packs_epi32(right_of(v0), right_of(v1)));
    }
  } else {
    if (nch == 1) {
      out[0] = reverse4(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pcm)));
    } else {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcm));
      out[0] = reverse4(_mm_packs_epi32(left_of(v), left_of(v)));
      out[1] = reverse4(_mm_packs_epi32(right_of(v), right_of(v)));
    }
  }
}

template <int NSB>
inline void store_fresh(int16_t* x, __m128i v) {
  if (NSB == 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x), v);
  else
    _mm_storel_epi64(reinterpret_cast<__m128i*>(x), v);
}
#else
template <int NSB>
inline void move_history(int16_t* to, const int16_t* from) {
  std::memmove(to, from, 9 * NSB * sizeof(int16_t));
}

template <int NSB>
inline void window(const int16_t* x, const int16_t* c, int32_t* y) {
  constexpr int W = 2 * NSB;
  for (int i = 0; i < W; ++i)
    y[i] = int32_t(c[i]) * x[i] + int32_t(c[i + W]) * x[i + W] + int32_t(c[i + 2 * W]) * x[i + 2 * W] +
           int32_t(c[i + 3 * W]) * x[i + 3 * W] + int32_t(c[i + 4 * W]) * x[i + 4 * W];
}
#endif

template <int NSB, typename Coef>
void analysis(sbc_enc_params* p, Coef proto, void (*idct)(const int32_t*, int32_t*)) {
  const int nch = p->num_channels;
  // The history's position and bounds in locals for the loop: the wide
  // stores into the history may alias any global, and would otherwise make
  // every block reload them behind its own stores.
  int16_t* const hist = s16X;
  const int max_shift = EncMaxShiftCounter;
  int shift = ShiftCounter;
  const int nblk = p->num_blocks;
  int32_t* const sb_out = p->sb_sample;
  const int area = max_shift + 10 * NSB;
  const int16_t* pcm = p->next_pcm;
  for (int blk = 0; blk < nblk; ++blk) {
    const int pos = max_shift - shift;
#if defined(__SSE2__)
    __m128i fresh[SBC_MAX_NUM_OF_CHANNELS];
    fresh_samples<NSB>(pcm, nch, fresh);
#endif
    for (int ch = 0; ch < nch; ++ch) {
      int16_t* x = hist + ch * area + pos;
      // Newest sample at the lowest position.
#if defined(__SSE2__)
      store_fresh<NSB>(x, fresh[ch]);
      window<NSB>(x, fresh[ch], proto, s32DCTY);
#else
      for (int n = 0; n < NSB; ++n) x[NSB - 1 - n] = pcm[n * nch + ch];
      window<NSB>(x, proto, s32DCTY);
#endif
      idct(s32DCTY, &sb_out[sbc_enc_bcs(blk, ch, 0)]);
    }
    pcm += NSB * nch;
    shift += NSB;
    if (shift >= max_shift) {
      for (int ch = 0; ch < nch; ++ch) {
        int16_t* a = hist + ch * area;
        move_history<NSB>(a + max_shift + NSB, a + pos);
      }
      shift = 0;
    }
  }
  ShiftCounter = static_cast<int16_t>(shift);
  p->next_pcm = pcm;
}

}  // namespace

namespace {

#if defined(__x86_64__) && defined(__SSE2__)
#define SBC_ENC_HAVE_AVX2_FORMS 1

// AVX2 forms. Their history holds window positions already paired for the
// 16-bit multiply-add: per channel P[t] = (x[t], x[t + 2 nsb]) for the
// window's t = 0 .. 10 nsb - 1 (the partners past the window meet the zero
// coefficient of the missing sixth segment). When the window moves on by a
// block, P[t] becomes P[t + nsb] as the samples do, so the history slides
// like the samples' one, and a block adds nsb new pairs: its new samples
// with those of two blocks back. The window of a block is then three
// multiply-adds per eight sums, on whole rows of pairs that earlier blocks
// stored as they are read.
constexpr int kPairRoom8 = 16 * 8;  // slide room: 16 blocks of 8
constexpr int kPairRoom4 = 16 * 4;
constexpr int kPairArea = kPairRoom8 + 10 * 8;
struct pair_history {
  alignas(32) int32_t p[SBC_MAX_NUM_OF_CHANNELS][kPairArea];
  int pos;  // index of P[0] (0 after a reset: the first block moves it up)
  // Per channel the new samples (newest first) of the last block and of
  // the one before, and the last block's new pairs (4 subbands).
  alignas(16) int16_t fresh[SBC_MAX_NUM_OF_CHANNELS][2][8];
  alignas(16) int32_t recent[SBC_MAX_NUM_OF_CHANNELS][4];
};
pair_history g_pairs;

// The folded inputs of the 8-subband matrixing (see sbc_dct.cpp) from the
// window sums y0..7 (lo) and y8..15 (hi) of one block:
// [e0 e2 e4 e6 o1 o3 o5 o7] = [y4 y2 y0 y10 y3 y1 y9 y11] + [0 y6 y8 y14 y5 y7 y15 y13] x [0 + + - + + - -].
__attribute__((target("avx2"))) inline __m256i fold8_avx2(__m256i lo, __m256i hi) {
  const __m256i a = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(lo, _mm256_setr_epi32(4, 2, 0, 0, 3, 1, 0, 0)),
                                       _mm256_permutevar8x32_epi32(hi, _mm256_setr_epi32(0, 0, 0, 2, 0, 0, 1, 3)), 0xC8);
  const __m256i b = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(lo, _mm256_setr_epi32(0, 6, 0, 0, 5, 7, 0, 0)),
                                       _mm256_permutevar8x32_epi32(hi, _mm256_setr_epi32(0, 0, 0, 6, 0, 0, 7, 5)), 0xCC);
  return _mm256_add_epi32(a, _mm256_sign_epi32(b, _mm256_setr_epi32(0, 1, 1, -1, 1, 1, -1, -1)));
}

#define SBC_AVX2_FMA __attribute__((target("avx2,fma")))

SBC_AVX2_FMA inline __m128i floor_epi32_pd(__m256d v) { return _mm256_cvttpd_epi32(_mm256_floor_pd(v)); }

// Matrixing of four 8-subband blocks from their folded inputs (rows f of
// eight), one block per lane, in double precision: the products of the
// folded sums (below 2^30) with the Q15 cosines scaled by 2^-16, and their
// sums, are multiples of 2^-16 below 2^34 and so exact; rounding down gives
// the other forms' arithmetic shift. out receives the four rows.
SBC_AVX2_FMA inline void matrix8x4_pd(const int32_t (*f)[8], int32_t* out, int row_stride) {
  // Transpose: t[j] holds input j (low half) and input j + 4 (high half) of
  // the four blocks.
  const __m256i r0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(f[0]));
  const __m256i r1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(f[1]));
  const __m256i r2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(f[2]));
  const __m256i r3 = _mm256_load_si256(reinterpret_cast<const __m256i*>(f[3]));
  const __m256i u0 = _mm256_unpacklo_epi32(r0, r1), u1 = _mm256_unpackhi_epi32(r0, r1);
  const __m256i u2 = _mm256_unpacklo_epi32(r2, r3), u3 = _mm256_unpackhi_epi32(r2, r3);
  const __m256i t[4] = {_mm256_unpacklo_epi64(u0, u2), _mm256_unpackhi_epi64(u0, u2), _mm256_unpacklo_epi64(u1, u3),
                        _mm256_unpackhi_epi64(u1, u3)};
  const __m256d e0 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(t[0])), e2 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(t[1])),
                e4 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(t[2])), e6 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(t[3]));
  const __m256d o1 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(t[0], 1)),
                o3 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(t[1], 1)),
                o5 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(t[2], 1)),
                o7 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(t[3], 1));
  constexpr double s = 1.0 / 65536;
  const __m256d c0 = _mm256_set1_pd(32768 * s), c1 = _mm256_set1_pd(32138 * s), c2 = _mm256_set1_pd(30274 * s),
                c3 = _mm256_set1_pd(27246 * s), c4 = _mm256_set1_pd(23170 * s), c5 = _mm256_set1_pd(18205 * s),
                c6 = _mm256_set1_pd(12540 * s), c7 = _mm256_set1_pd(6393 * s);
  const __m256d ee = _mm256_mul_pd(e0, c0);
  const __m256d ea = _mm256_fmadd_pd(e4, c4, ee), eb = _mm256_fnmadd_pd(e4, c4, ee);
  const __m256d e26 = _mm256_fmadd_pd(e2, c2, _mm256_mul_pd(e6, c6));
  const __m256d e62 = _mm256_fmsub_pd(e2, c6, _mm256_mul_pd(e6, c2));
  const __m256d ek[4] = {_mm256_add_pd(ea, e26), _mm256_add_pd(eb, e62), _mm256_sub_pd(eb, e62), _mm256_sub_pd(ea, e26)};
  const __m256d ok[4] = {
      _mm256_fmadd_pd(o1, c1, _mm256_fmadd_pd(o3, c3, _mm256_fmadd_pd(o5, c5, _mm256_mul_pd(o7, c7)))),
      _mm256_fmsub_pd(o1, c3, _mm256_fmadd_pd(o3, c7, _mm256_fmadd_pd(o5, c1, _mm256_mul_pd(o7, c5)))),
      _mm256_fmadd_pd(o1, c5, _mm256_fnmadd_pd(o3, c1, _mm256_fmadd_pd(o5, c7, _mm256_mul_pd(o7, c3)))),
      _mm256_fmadd_pd(o1, c7, _mm256_fnmadd_pd(o3, c5, _mm256_fmsub_pd(o5, c3, _mm256_mul_pd(o7, c1)))),
  };
  // Subband k of the four blocks: sums for k = 0..3, differences for 7..4.
  __m128i k[8];
  for (int j = 0; j < 4; ++j) {
    k[j] = floor_epi32_pd(_mm256_add_pd(ek[j], ok[j]));
    k[7 - j] = floor_epi32_pd(_mm256_sub_pd(ek[j], ok[j]));
  }
  // Back to rows: subbands k and k + 4 side by side, then per half a 4 x 4
  // transpose.
  const __m256i q[4] = {_mm256_inserti128_si256(_mm256_castsi128_si256(k[0]), k[4], 1),
                        _mm256_inserti128_si256(_mm256_castsi128_si256(k[1]), k[5], 1),
                        _mm256_inserti128_si256(_mm256_castsi128_si256(k[2]), k[6], 1),
                        _mm256_inserti128_si256(_mm256_castsi128_si256(k[3]), k[7], 1)};
  const __m256i v0 = _mm256_unpacklo_epi32(q[0], q[1]), v1 = _mm256_unpackhi_epi32(q[0], q[1]);
  const __m256i v2 = _mm256_unpacklo_epi32(q[2], q[3]), v3 = _mm256_unpackhi_epi32(q[2], q[3]);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_unpacklo_epi64(v0, v2));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + row_stride), _mm256_unpackhi_epi64(v0, v2));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * row_stride), _mm256_unpacklo_epi64(v1, v3));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * row_stride), _mm256_unpackhi_epi64(v1, v3));
}

// Matrixing of one 4-subband block: lo = [y0 y1 y2 y3], hi = [y4 y5 y6 y7].
__attribute__((target("avx2"))) inline void matrix4_avx2(__m128i lo, __m128i hi, int32_t* out) {
  // Folded inputs (see sbc_dct.cpp) e0 = y2, e2 = y0 + y4, o1 = y1 + y3,
  // o3 = y5 - y7, each in both pairs.
  const __m128i e0 = _mm_shuffle_epi32(lo, 0xAA);
  const __m128i e2 = _mm_add_epi32(_mm_shuffle_epi32(lo, 0x00), _mm_shuffle_epi32(hi, 0x00));
  const __m128i o1 = _mm_add_epi32(_mm_shuffle_epi32(lo, 0x55), _mm_shuffle_epi32(lo, 0xFF));
  const __m128i o3 = _mm_sub_epi32(_mm_shuffle_epi32(hi, 0x55), _mm_shuffle_epi32(hi, 0xFF));
  // Rows 0 and 1; cos(m pi / 8) in Q14.
  constexpr int64_t C0 = 16384, C1 = 15137, C2 = 11585, C3 = 6270;
  const __m128i e = _mm_add_epi64(_mm_mul_epi32(e0, _mm_set_epi64x(C0, C0)), _mm_mul_epi32(e2, _mm_set_epi64x(-C2, C2)));
  const __m128i o = _mm_add_epi64(_mm_mul_epi32(o1, _mm_set_epi64x(C3, C1)), _mm_mul_epi32(o3, _mm_set_epi64x(-C1, C3)));
  // Arithmetic shift by 15 of 64-bit lanes: shift a biased, non-negative
  // value logically; the bias is a multiple of 2^47 and vanishes from the
  // low 32 bits.
  const __m128i bias = _mm_set1_epi64x(int64_t(1) << 60);
  const __m128i sum = _mm_srli_epi64(_mm_add_epi64(_mm_add_epi64(e, o), bias), 15);   // out 0, 1
  const __m128i dif = _mm_srli_epi64(_mm_add_epi64(_mm_sub_epi64(e, o), bias), 15);   // out 3, 2
  const __m128i r = _mm_blend_epi32(_mm_shuffle_epi32(sum, 0x08), _mm_shuffle_epi32(dif, 0x20), 0x0C);
  // The row is stored whole, its four unused slots as the zeros they hold:
  // the steps after the analysis read rows of eight, and a wide load over a
  // narrower store still in flight waits for that store to retire.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_inserti128_si256(_mm256_setzero_si256(), r, 0));
}

// The same for both channels of a stereo block at once: channel 0 in the
// low 128-bit half of every register, channel 1 in the high half, so each
// instruction serves both. out receives the rows of both channels.
__attribute__((target("avx2"))) inline void matrix4x2_avx2(__m256i lo, __m256i hi, int32_t* out) {
  const __m256i e0 = _mm256_shuffle_epi32(lo, 0xAA);
  const __m256i e2 = _mm256_add_epi32(_mm256_shuffle_epi32(lo, 0x00), _mm256_shuffle_epi32(hi, 0x00));
  const __m256i o1 = _mm256_add_epi32(_mm256_shuffle_epi32(lo, 0x55), _mm256_shuffle_epi32(lo, 0xFF));
  const __m256i o3 = _mm256_sub_epi32(_mm256_shuffle_epi32(hi, 0x55), _mm256_shuffle_epi32(hi, 0xFF));
  constexpr int64_t C0 = 16384, C1 = 15137, C2 = 11585, C3 = 6270;
  const __m256i e = _mm256_add_epi64(_mm256_mul_epi32(e0, _mm256_set1_epi64x(C0)),
                                     _mm256_mul_epi32(e2, _mm256_setr_epi64x(C2, -C2, C2, -C2)));
  const __m256i o = _mm256_add_epi64(_mm256_mul_epi32(o1, _mm256_setr_epi64x(C1, C3, C1, C3)),
                                     _mm256_mul_epi32(o3, _mm256_setr_epi64x(C3, -C1, C3, -C1)));
  const __m256i bias = _mm256_set1_epi64x(int64_t(1) << 60);
  const __m256i sum = _mm256_srli_epi64(_mm256_add_epi64(_mm256_add_epi64(e, o), bias), 15);
  const __m256i dif = _mm256_srli_epi64(_mm256_add_epi64(_mm256_sub_epi64(e, o), bias), 15);
  const __m256i r = _mm256_blend_epi32(_mm256_shuffle_epi32(sum, 0x08), _mm256_shuffle_epi32(dif, 0x20), 0xCC);
  // Whole rows of eight, as in matrix4_avx2.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(r, r, 0x80));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + SBC_MAX_NUM_OF_SUBBANDS), _mm256_permute2x128_si256(r, r, 0x81));
}

__attribute__((target("avx2"))) inline __m256i load_pairs(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline __m256i load_coef(const int16_t* c) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
}

// Makes room for the next block when the history reached the bottom: the
// window's pairs but the oldest block's go to the top of the area, in the
// chunks they were stored in.
template <int NSB, int NCH>
__attribute__((target("avx2"))) inline int slide_pairs(int pos) {
  constexpr int kRoom = NSB == 8 ? kPairRoom8 : kPairRoom4;
  if (pos >= NSB) return pos - NSB;
  for (int ch = 0; ch < NCH; ++ch) {
    int32_t* a = g_pairs.p[ch];
    for (int k = 0; k < 9; ++k) {
      if (NSB == 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + kRoom + NSB + 8 * k), load_pairs(a + pos + 8 * k));
      else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(a + kRoom + NSB + 4 * k),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + pos + 4 * k)));
    }
  }
  return kRoom;
}

template <int NCH>
SBC_AVX2_FMA void analysis8_pairs(sbc_enc_params* p) {
  constexpr int NSB = 8;
  alignas(32) int32_t folded[SBC_MAX_NUM_OF_CHANNELS][SBC_MAX_NUM_OF_BLOCKS][8];
  int pos = g_pairs.pos;
  const int nblk = p->num_blocks;
  int32_t* const sb_out = p->sb_sample;
  const int16_t* pcm = p->next_pcm;
  __m128i last[SBC_MAX_NUM_OF_CHANNELS], before[SBC_MAX_NUM_OF_CHANNELS];
  for (int ch = 0; ch < NCH; ++ch) {
    last[ch] = load8(g_pairs.fresh[ch][0]);
    before[ch] = load8(g_pairs.fresh[ch][1]);
  }
  // Pair coefficients of sums 0..7 and 8..15 per segment pair.
  __m256i c[3][2];
  for (int q = 0; q < 3; ++q)
    for (int h = 0; h < 2; ++h) c[q][h] = load_coef(&pair_coef8[q][16 * h]);
  for (int blk = 0; blk < nblk; ++blk) {
    __m128i fresh[SBC_MAX_NUM_OF_CHANNELS];
    fresh_samples<NSB>(pcm, NCH, fresh);
    pos = slide_pairs<NSB, NCH>(pos);
    for (int ch = 0; ch < NCH; ++ch) {
      int32_t* x = g_pairs.p[ch] + pos;
      const __m256i now = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(fresh[ch], before[ch])),
                                                  _mm_unpackhi_epi16(fresh[ch], before[ch]), 1);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(x), now);
      __m256i lo = _mm256_madd_epi16(now, c[0][0]);
      __m256i hi = _mm256_madd_epi16(load_pairs(x + 8), c[0][1]);
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(load_pairs(x + 32), c[1][0]));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(load_pairs(x + 40), c[1][1]));
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(load_pairs(x + 64), c[2][0]));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(load_pairs(x + 72), c[2][1]));
      // lo = y0..7, hi = y8..15: folded for the matrixing of four blocks at
      // a time below.
      _mm256_store_si256(reinterpret_cast<__m256i*>(folded[ch][blk]), fold8_avx2(lo, hi));
      before[ch] = last[ch];
      last[ch] = fresh[ch];
    }
    pcm += NSB * NCH;
  }
  // Blocks come in multiples of four.
  for (int ch = 0; ch < NCH; ++ch)
    for (int blk = 0; blk < nblk; blk += 4)
      matrix8x4_pd(&folded[ch][blk], &sb_out[sbc_enc_bcs(blk, ch, 0)],
                   SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS);
  for (int ch = 0; ch < NCH; ++ch) {
    _mm_store_si128(reinterpret_cast<__m128i*>(g_pairs.fresh[ch][0]), last[ch]);
    _mm_store_si128(reinterpret_cast<__m128i*>(g_pairs.fresh[ch][1]), before[ch]);
  }
  g_pairs.pos = pos;
  p->next_pcm = pcm;
}

SBC_AVX2_FMA void analysis8_avx2(sbc_enc_params* p) {
  if (p->num_channels == 1)
    analysis8_pairs<1>(p);
  else
    analysis8_pairs<2>(p);
}

// 4 subbands: a block stores its four new pairs with the previous block's
// four as one row of eight, so that every window read (at the block's
// position plus multiples of 16) meets exactly one earlier store.
template <int NCH>
__attribute__((target("avx2"))) void analysis4_pairs(sbc_enc_params* p) {
  constexpr int NSB = 4;
  int pos = g_pairs.pos;
  const int nblk = p->num_blocks;
  int32_t* const sb_out = p->sb_sample;
  const int16_t* pcm = p->next_pcm;
  __m128i last[SBC_MAX_NUM_OF_CHANNELS], before[SBC_MAX_NUM_OF_CHANNELS], recent[SBC_MAX_NUM_OF_CHANNELS];
  for (int ch = 0; ch < NCH; ++ch) {
    last[ch] = load8(g_pairs.fresh[ch][0]);
    before[ch] = load8(g_pairs.fresh[ch][1]);
    recent[ch] = _mm_load_si128(reinterpret_cast<const __m128i*>(g_pairs.recent[ch]));
  }
  const __m256i c0 = load_coef(pair_coef4[0]), c1 = load_coef(pair_coef4[1]), c2 = load_coef(pair_coef4[2]);
  for (int blk = 0; blk < nblk; ++blk) {
    __m128i fresh[SBC_MAX_NUM_OF_CHANNELS];
    fresh_samples<NSB>(pcm, NCH, fresh);
    pos = slide_pairs<NSB, NCH>(pos);
    __m256i y[SBC_MAX_NUM_OF_CHANNELS];
    for (int ch = 0; ch < NCH; ++ch) {
      int32_t* x = g_pairs.p[ch] + pos;
      const __m128i now = _mm_unpacklo_epi16(fresh[ch], before[ch]);
      const __m256i row = _mm256_inserti128_si256(_mm256_castsi128_si256(now), recent[ch], 1);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(x), row);
      y[ch] = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(row, c0), _mm256_madd_epi16(load_pairs(x + 16), c1)),
                               _mm256_madd_epi16(load_pairs(x + 32), c2));
      recent[ch] = now;
      before[ch] = last[ch];
      last[ch] = fresh[ch];
    }
    // y = [y0..3 | y4..7] per channel.
    if (NCH == 2)
      matrix4x2_avx2(_mm256_permute2x128_si256(y[0], y[1], 0x20), _mm256_permute2x128_si256(y[0], y[1], 0x31),
                     &sb_out[sbc_enc_bcs(blk, 0, 0)]);
    else
      matrix4_avx2(_mm256_castsi256_si128(y[0]), _mm256_extracti128_si256(y[0], 1), &sb_out[sbc_enc_bcs(blk, 0, 0)]);
    pcm += NSB * NCH;
  }
  for (int ch = 0; ch < NCH; ++ch) {
    _mm_store_si128(reinterpret_cast<__m128i*>(g_pairs.fresh[ch][0]), last[ch]);
    _mm_store_si128(reinterpret_cast<__m128i*>(g_pairs.fresh[ch][1]), before[ch]);
    _mm_store_si128(reinterpret_cast<__m128i*>(g_pairs.recent[ch]), recent[ch]);
  }
  g_pairs.pos = pos;
  p->next_pcm = pcm;
}

__attribute__((target("avx2"))) void analysis4_avx2(sbc_enc_params* p) {
  if (p->num_channels == 1)
    analysis4_pairs<1>(p);
  else
    analysis4_pairs<2>(p);
}

#endif

}  // namespace

void sbc_enc_analysis_tables() {
#if defined(__SSE2__)
  build_pair_coef(sbc_enc_as16Proto4, 4, &pair_coef4[0][0]);
  build_pair_coef(sbc_enc_as16Proto8, 8, &pair_coef8[0][0]);
#endif
}

void sbc_enc_analysis_reset() {
#if defined(SBC_ENC_HAVE_AVX2_FORMS)
  g_pairs = pair_history{};
#endif
}

bool sbc_enc_have_avx2() {
#if defined(SBC_ENC_HAVE_AVX2_FORMS)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

#if defined(__SSE2__)
void SbcAnalysisFilter4(sbc_enc_params* p) { analysis<4>(p, pair_coef4, SBC_FastIDCT4); }
void SbcAnalysisFilter8(sbc_enc_params* p) { analysis<8>(p, pair_coef8, SBC_FastIDCT8); }
#else
void SbcAnalysisFilter4(sbc_enc_params* p) { analysis<4>(p, sbc_enc_as16Proto4, SBC_FastIDCT4); }
void SbcAnalysisFilter8(sbc_enc_params* p) { analysis<8>(p, sbc_enc_as16Proto8, SBC_FastIDCT8); }
#endif

#if defined(SBC_ENC_HAVE_AVX2_FORMS)
void sbc_enc_analysis4_avx2(sbc_enc_params* p) { analysis4_avx2(p); }
void sbc_enc_analysis8_avx2(sbc_enc_params* p) { analysis8_avx2(p); }
#endif
