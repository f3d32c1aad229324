// Internal state and helpers of the SBC encoder, shared by its source files
// and by the tests that compare the fast path with the plain one.
#pragma once

#include <cstdint>

#include "stack/sbc/sbc_encoder.h"

// Analysis history: 224 samples shared equally by the channels; each
// channel's area holds EncMaxShiftCounter + 10 x nsb samples.
constexpr int SBC_ENC_HISTORY = 224;

extern int16_t s32X[SBC_ENC_HISTORY];
extern int16_t* s16X;
extern int16_t ShiftCounter;
extern int16_t EncMaxShiftCounter;
extern int32_t s32DCTY[2 * SBC_MAX_NUM_OF_SUBBANDS];
extern int32_t s32LRSum[SBC_MAX_NUM_OF_BLOCKS];
extern int32_t s32LRDiff[SBC_MAX_NUM_OF_BLOCKS];

// Prototype filter of the analysis (A2DP v1.2, Appendix B), rounded to Q15.
extern const int16_t sbc_enc_as16Proto4[40];
extern const int16_t sbc_enc_as16Proto8[80];

// Index into the [channel][subband] and [block][channel][subband] arrays.
constexpr int sbc_enc_cs(int ch, int sb) { return ch * SBC_MAX_NUM_OF_SUBBANDS + sb; }
constexpr int sbc_enc_bcs(int blk, int ch, int sb) {
  return (blk * SBC_MAX_NUM_OF_CHANNELS + ch) * SBC_MAX_NUM_OF_SUBBANDS + sb;
}

// Largest bitpool the frame syntax allows for the mode and subbands.
int16_t sbc_enc_max_bitpool(const sbc_enc_params* p);

// Encoder paths. The fast path is the one in use, with its AVX2 forms where
// the processor has them; the fast base path is the same without the AVX2
// forms; the plain path computes the same values by the direct formulas and
// is the yardstick that both fast paths must match bit for bit.
enum sbc_enc_path : uint8_t { SBC_ENC_PATH_FAST = 0, SBC_ENC_PATH_FAST_BASE = 1, SBC_ENC_PATH_PLAIN = 2 };
void sbc_enc_select_path(sbc_enc_path path);
sbc_enc_path sbc_enc_current_path();

// Plain forms of the steps that have a fast form.
void sbc_plain_reset();
void sbc_plain_analysis(sbc_enc_params* p);
void sbc_plain_idct(int nsb, const int32_t* in, int32_t* out);
void sbc_plain_scale_factors(sbc_enc_params* p);
void sbc_plain_joint_stereo(sbc_enc_params* p);
void sbc_plain_packing(sbc_enc_params* p);
void sbc_plain_bit_alloc_mono(sbc_enc_params* p);
void sbc_plain_bit_alloc_ste(sbc_enc_params* p);

// Prepares the fast analysis's coefficient layout (from SbcAnalysisInit).
void sbc_enc_analysis_tables();
// Whether the fast path has its AVX2 forms on this processor.
bool sbc_enc_have_avx2();

// Base forms of the fast path's scale-factor and joint-stereo steps.
void sbc_enc_scale_factors(sbc_enc_params* p);
void sbc_enc_joint_stereo(sbc_enc_params* p);
// One quantised sample: floor(levels x (x / 2^(15+s) + 1) / 2).
uint32_t sbc_enc_quantise(int32_t x, int16_t scale, int16_t bits);
// CRC-8 of the frame over bit_len bits from data, continuing from crc.
uint8_t sbc_enc_crc8(const uint8_t* data, uint32_t bit_len, uint8_t crc);
