// The plain reference of the SBC encoder: the analysis, scale factors, bit
// allocation and packing written as directly as A2DP v1.2, Appendix B states
// them. The tests hold the encoder's fast path to it bit for bit.
#pragma once

#include "stack/sbc/sbc_enc_int.h"

void sbc_plain_reset();
void sbc_plain_analysis(sbc_enc_params* p);
void sbc_plain_idct(int nsb, const int32_t* in, int32_t* out);
void sbc_plain_scale_factors(sbc_enc_params* p);
void sbc_plain_joint_stereo(sbc_enc_params* p);
void sbc_plain_packing(sbc_enc_params* p);
void sbc_plain_bit_alloc_mono(sbc_enc_params* p);
void sbc_plain_bit_alloc_ste(sbc_enc_params* p);

// The plain steps as one record for sbc_enc_use_steps.
const sbc_enc_steps& sbc_plain_steps();
