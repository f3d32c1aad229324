// Polyphase analysis of the SBC encoder (A2DP v1.2, Appendix B): per block
// and channel, nsb new samples enter the history, 10 x nsb samples are
// windowed with the prototype filter and folded into 2 x nsb sums, and the
// cosine matrixing turns these into nsb subband samples.
//
// The history does not move on every block: the write position slides down
// by nsb per block, and only when it has run through the channel's spare
// room are the newest 9 x nsb samples copied back to the top of the area.
#include <cstring>

#include "stack/sbc/sbc_enc_int.h"

int16_t s32X[SBC_ENC_HISTORY];
int16_t* s16X = s32X;
int16_t ShiftCounter;
int16_t EncMaxShiftCounter;
int32_t s32DCTY[2 * SBC_MAX_NUM_OF_SUBBANDS];

namespace {

// Folds the 10 x nsb windowed samples from x into 2 x nsb sums: sum i adds
// the products at i, i + 2nsb, ..., i + 8nsb. 16 x 16 -> 32-bit products;
// five of them stay well inside 32 bits for the coefficients in use.
template <int NSB>
inline void window(const int16_t* x, const int16_t* c, int32_t* y) {
  constexpr int W = 2 * NSB;
  for (int i = 0; i < W; ++i) {
    y[i] = int32_t(c[i]) * x[i] + int32_t(c[i + W]) * x[i + W] +
           int32_t(c[i + 2 * W]) * x[i + 2 * W] + int32_t(c[i + 3 * W]) * x[i + 3 * W] +
           int32_t(c[i + 4 * W]) * x[i + 4 * W];
  }
}

template <int NSB>
void analysis(sbc_enc_params* p, const int16_t* proto, void (*idct)(const int32_t*, int32_t*)) {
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

void SbcAnalysisFilter4(sbc_enc_params* p) { analysis<4>(p, sbc_enc_as16Proto4, SBC_FastIDCT4); }

void SbcAnalysisFilter8(sbc_enc_params* p) { analysis<8>(p, sbc_enc_as16Proto8, SBC_FastIDCT8); }
