// Internal state and helpers of the SBC encoder, shared by its source files
// and by the tests that compare the fast path with the plain reference.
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

// The steps of one frame, taken from one record that is chosen once: the
// fast path with its AVX-512 and AVX2 forms where the processor has them,
// with its AVX2 forms only, or without either (the base forms). Tests put in their own record (a plain
// reference the fast forms must match bit for bit).
struct sbc_enc_steps {
  void (*analysis4)(sbc_enc_params* p);
  void (*analysis8)(sbc_enc_params* p);
  // Scale factors and, in joint stereo, the joint decision.
  void (*factors)(sbc_enc_params* p);
  void (*bit_alloc_mono)(sbc_enc_params* p);
  void (*bit_alloc_ste)(sbc_enc_params* p);
  void (*packing)(sbc_enc_params* p);
  // Clears state of the steps' own at the start of a stream (may be null).
  void (*reset)();
};

enum sbc_enc_path : uint8_t { SBC_ENC_PATH_FAST = 0, SBC_ENC_PATH_FAST_BASE = 1, SBC_ENC_PATH_FAST_AVX2 = 2 };
// Chooses the fast path's steps (FAST: the AVX-512 and AVX2 forms the
// processor has; FAST_AVX2: no AVX-512 form, AVX2 forms if it has them).
// The first stream's init chooses FAST when nothing was chosen.
void sbc_enc_select_path(sbc_enc_path path);
sbc_enc_path sbc_enc_current_path();
// Uses the given steps from the next frame on.
void sbc_enc_use_steps(const sbc_enc_steps& steps);

#if defined(__x86_64__) && defined(__SSE2__)
// AVX2 forms of the analysis and the packing.
void sbc_enc_analysis4_avx2(sbc_enc_params* p);
void sbc_enc_analysis8_avx2(sbc_enc_params* p);
void sbc_enc_packing_avx2(sbc_enc_params* p);
// AVX2 forms of the bit allocation (byte lanes, bit masks).
void sbc_enc_bit_alloc_mono_avx2(sbc_enc_params* p);
void sbc_enc_bit_alloc_ste_avx2(sbc_enc_params* p);
#endif

// AVX-512 forms of the analysis (eight samples per block: 8 subbands mono,
// 4 subbands of two channels; the other layouts go to the AVX2 forms), with
// a history of their own that the reset clears.
void sbc_enc_analysis4_avx512(sbc_enc_params* p);
void sbc_enc_analysis8_avx512(sbc_enc_params* p);
void sbc_enc_analysis512_reset();
// Whether the AVX-512 analysis of this layout also took the scale factors
// and the joint decision (the layouts it handles itself).
bool sbc_enc_analysis512_did_factors(const sbc_enc_params* p);
// Whether the processor has what the AVX-512 forms use (AVX512F, AVX512BW).
bool sbc_enc_have_avx512();

// Prepares the fast analysis's coefficient layout (from SbcAnalysisInit).
void sbc_enc_analysis_tables();
// Clears the history of the fast analysis's AVX2 forms (from SbcAnalysisInit).
void sbc_enc_analysis_reset();
void sbc_enc_analysis512_tables();
// Whether the fast path has its AVX2 forms on this processor (AVX2, FMA
// and POPCNT).
bool sbc_enc_have_avx2();

// Scalar forms of the bit allocation (what the allocators run without SSE2).
void sbc_enc_bit_alloc_mono_scalar(sbc_enc_params* p);
void sbc_enc_bit_alloc_ste_scalar(sbc_enc_params* p);

// Base forms of the fast path's scale-factor and joint-stereo steps.
void sbc_enc_scale_factors(sbc_enc_params* p);
void sbc_enc_joint_stereo(sbc_enc_params* p);
// One quantised sample: floor(levels x (x / 2^(15+s) + 1) / 2).
uint32_t sbc_enc_quantise(int32_t x, int16_t scale, int16_t bits);
// CRC-8 of the frame over bit_len bits from data, continuing from crc.
uint8_t sbc_enc_crc8(const uint8_t* data, uint32_t bit_len, uint8_t crc);
