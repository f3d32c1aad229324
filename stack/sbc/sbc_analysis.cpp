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

// Folds the 10 x nsb windowed samples from x into 2 x nsb sums: sum i adds
// the products at i, i + 2nsb, ..., i + 8nsb. The products are 16 x 16 bits
// and the sums stay below 2^29 for these coefficients, so pairing them in
// 32-bit lanes gives the very sums of the scalar form.
template <int NSB>
inline void window(const int16_t* x, const int16_t (*pc)[4 * NSB], int32_t* y) {
  constexpr int W = 2 * NSB;
  const __m128i zero = _mm_setzero_si128();
  for (int i0 = 0; i0 < W; i0 += 8) {
    __m128i lo = zero;
    __m128i hi = zero;
    for (int q = 0; q < 3; ++q) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i0 + 2 * q * W));
      const __m128i b = 2 * q + 1 < 5 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i0 + (2 * q + 1) * W))
                                      : zero;
      const __m128i c_lo = _mm_load_si128(reinterpret_cast<const __m128i*>(&pc[q][2 * i0]));
      const __m128i c_hi = _mm_load_si128(reinterpret_cast<const __m128i*>(&pc[q][2 * i0 + 8]));
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), c_lo));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), c_hi));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i0), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i0 + 4), hi);
  }
}
#else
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
  const int area = EncMaxShiftCounter + 10 * NSB;
  const int16_t* pcm = p->next_pcm;
  for (int blk = 0; blk < p->num_blocks; ++blk) {
    const int pos = EncMaxShiftCounter - ShiftCounter;
    for (int ch = 0; ch < nch; ++ch) {
      int16_t* x = s16X + ch * area + pos;
      // Newest sample at the lowest position.
      for (int n = 0; n < NSB; ++n) x[NSB - 1 - n] = pcm[n * nch + ch];
      window<NSB>(x, proto, s32DCTY);
      idct(s32DCTY, &p->sb_sample[sbc_enc_bcs(blk, ch, 0)]);
    }
    pcm += NSB * nch;
    ShiftCounter = static_cast<int16_t>(ShiftCounter + NSB);
    if (ShiftCounter >= EncMaxShiftCounter) {
      for (int ch = 0; ch < nch; ++ch) {
        int16_t* a = s16X + ch * area;
        std::memmove(a + EncMaxShiftCounter + NSB, a + pos, 9 * NSB * sizeof(int16_t));
      }
      ShiftCounter = 0;
    }
  }
  p->next_pcm = pcm;
}

}  // namespace

void sbc_enc_analysis_tables() {
#if defined(__SSE2__)
  build_pair_coef(sbc_enc_as16Proto4, 4, &pair_coef4[0][0]);
  build_pair_coef(sbc_enc_as16Proto8, 8, &pair_coef8[0][0]);
#endif
}

#if defined(__SSE2__)
void SbcAnalysisFilter4(sbc_enc_params* p) { analysis<4>(p, pair_coef4, SBC_FastIDCT4); }
void SbcAnalysisFilter8(sbc_enc_params* p) { analysis<8>(p, pair_coef8, SBC_FastIDCT8); }
#else
void SbcAnalysisFilter4(sbc_enc_params* p) { analysis<4>(p, sbc_enc_as16Proto4, SBC_FastIDCT4); }
void SbcAnalysisFilter8(sbc_enc_params* p) { analysis<8>(p, sbc_enc_as16Proto8, SBC_FastIDCT8); }
#endif
