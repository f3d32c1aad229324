// SBC encoder frame loop: initialisation with the bitpool derived from the
// target bit rate, then per frame analysis, scale factors, the joint-stereo
// decision, bit allocation and packing.
#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#endif

#include "stack/sbc/sbc_enc_int.h"

namespace {

sbc_enc_path g_path = SBC_ENC_PATH_FAST;
// The steps every frame runs, chosen once (at the first stream's init, or by
// sbc_enc_select_path / sbc_enc_use_steps), never decided per frame.
sbc_enc_steps g_steps{};
bool g_steps_chosen = false;

// Sampling rates in Hz by samp_freq code.
constexpr int32_t kSampRate[4] = {16000, 32000, 44100, 48000};

// Bitpool for the target rate (all divisions truncate).
int32_t bitpool_for_rate(const sbc_enc_params* p) {
  const int32_t fs = kSampRate[p->samp_freq];
  const int32_t nsb = p->num_subbands;
  const int32_t nblk = p->num_blocks;
  const int32_t nch = p->num_channels;
  const int32_t rate = p->bit_rate;
  int32_t bitpool;
  if (p->channel_mode == SBC_MONO || p->channel_mode == SBC_DUAL) {
    bitpool = nsb * rate * 1000 / (nch * fs) + (-4 * nsb - 32 / nch) / nblk;
    if (bitpool > 16 * nsb) bitpool = 16 * nsb;
  } else {
    const int32_t join = p->channel_mode == SBC_JOINT_STEREO ? 1 : 0;
    bitpool = nsb * rate * 1000 / fs + (nsb * (-4 * nch - join) - 32) / nblk;
    // The frame this gives, turned back into a rate, must not exceed the
    // target. Before the cap a high target gives a long frame whose rate
    // needs more than 32 bits on the way.
    const int64_t length = 4 + (4 * nsb * nch) / 8 + (nblk * bitpool + join * nsb) / 8;
    const int64_t actual = int64_t(fs) * 8 * length / (nblk * nsb * 1000);
    if (actual > rate) --bitpool;
    const int32_t cap = nsb == 8 ? 255 : 128;
    if (bitpool > cap) bitpool = cap;
  }
  return bitpool < 0 ? 0 : bitpool;
}

}  // namespace

sbc_enc_path sbc_enc_current_path() { return g_path; }

void sbc_enc_use_steps(const sbc_enc_steps& steps) {
  g_steps = steps;
  g_steps_chosen = true;
}

int16_t sbc_enc_max_bitpool(const sbc_enc_params* p) {
  if (p->channel_mode == SBC_MONO || p->channel_mode == SBC_DUAL)
    return static_cast<int16_t>(16 * p->num_subbands);
  return static_cast<int16_t>(p->num_subbands == 8 ? 255 : 128);
}

uint32_t sbc_enc_quantise(int32_t x, int16_t scale, int16_t bits) {
  // floor(levels x (x / 2^(15+s) + 1) / 2) from x >> 2 plus 2^(s+1) << 12;
  // the product with levels needs up to 47 bits.
  const int64_t levels = (int64_t(1) << bits) - 1;
  const int64_t t = (x >> 2) + (int64_t(2) << scale << 12);
  int64_t q = (levels * t) >> (scale + 14);
  // Only a sample beyond the range of scale factor 15 can fall outside.
  if (q < 0) q = 0;
  if (q > levels) q = levels;
  return static_cast<uint32_t>(q);
}

uint8_t sbc_enc_crc8(const uint8_t* data, uint32_t bit_len, uint8_t crc) {
  for (uint32_t bit = 0; bit < bit_len; ++bit) {
    const uint8_t in = (data[bit >> 3] >> (7 - (bit & 7))) & 1u;
    const uint8_t top = static_cast<uint8_t>(((crc >> 7) & 1u) ^ in);
    crc = static_cast<uint8_t>(crc << 1);
    if (top) crc ^= 0x1D;
  }
  return crc;
}

void SbcAnalysisInit() {
  if (!g_steps_chosen) sbc_enc_select_path(SBC_ENC_PATH_FAST);
  for (int16_t& v : s32X) v = 0;
  s16X = s32X;
  ShiftCounter = 0;
  sbc_enc_analysis_reset();
  if (g_steps.reset != nullptr) g_steps.reset();
  sbc_enc_analysis_tables();
  sbc_enc_analysis512_tables();
}

void SBC_Encoder_Init(sbc_enc_params* p) {
  // Codes outside their field are taken as the field's last code, so that
  // the frame header always matches what is encoded and no frame runs past
  // the record's 16 blocks of 8 subbands.
  if (p->samp_freq < SBC_sf16000 || p->samp_freq > SBC_sf48000) p->samp_freq = SBC_sf48000;
  if (p->channel_mode < SBC_MONO || p->channel_mode > SBC_JOINT_STEREO) p->channel_mode = SBC_JOINT_STEREO;
  if (p->num_subbands != 4) p->num_subbands = 8;
  if (p->num_blocks != 4 && p->num_blocks != 8 && p->num_blocks != 12) p->num_blocks = 16;
  if (p->alloc_method != SBC_LOUDNESS) p->alloc_method = SBC_SNR;

  p->num_channels = p->channel_mode == SBC_MONO ? 1 : 2;
  p->bitpool = static_cast<int16_t>(bitpool_for_rate(p));
  p->frame_header = static_cast<uint16_t>((p->samp_freq << 6) | (((p->num_blocks - 4) / 4) << 4) |
                                          (p->channel_mode << 2) | (p->alloc_method << 1) |
                                          (p->num_subbands == 8 ? 1 : 0));
  p->frames_to_encode = 1;
  // Slots that this configuration leaves unused stay 0: samples, scale
  // factors and bits.
  for (int32_t& v : p->sb_sample) v = 0;
  for (int16_t& v : p->join) v = 0;
  for (int16_t& v : p->scale_factor) v = 0;
  for (int16_t& v : p->bits) v = 0;
  for (int16_t& v : p->bitneed) v = 0;
  if (p->num_subbands == 4)
    EncMaxShiftCounter = p->num_channels == 1 ? 184 : 72;
  else
    EncMaxShiftCounter = p->num_channels == 1 ? 144 : 32;
  SbcAnalysisInit();
}

// |x| - 1 for x != 0, and 0 for x = 0, from sign tricks only.
inline uint32_t magnitude_less_one(int32_t x) {
  return static_cast<uint32_t>(x ^ (x >> 31)) - static_cast<uint32_t>(x > 0);
}

// A block of samples fits scale factor s when every |x| <= 2^(15+s), that is
// when every |x| - 1 has at most 15 + s bits, which holds for all of them
// exactly when it holds for their bitwise OR. So the smallest s follows from
// the bit length of one OR, and the OR over the blocks vectorises.
inline int16_t scale_from_or(uint32_t m) {
  if (m < 0x8000u) return 0;
  const int s = 32 - __builtin_clz(m) - 15;
  return static_cast<int16_t>(s > 15 ? 15 : s);
}

// Scale factors of every (channel, subband). The loop runs over all 8 or 16
// slots of a block; the slots a configuration does not use stay 0 from
// SBC_Encoder_Init.
namespace {

template <int kSlots>
inline void gather_or(const int32_t* sb_sample, int nblk, uint32_t* acc) {
  for (int blk = 0; blk < nblk; ++blk) {
    const int32_t* s = sb_sample + blk * SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS;
    for (int i = 0; i < kSlots; ++i) acc[i] |= magnitude_less_one(s[i]);
  }
}

}  // namespace

void sbc_enc_scale_factors(sbc_enc_params* p) {
  uint32_t acc[SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS] = {};
  if (p->num_channels == 1)
    gather_or<SBC_MAX_NUM_OF_SUBBANDS>(p->sb_sample, p->num_blocks, acc);
  else
    gather_or<SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS>(p->sb_sample, p->num_blocks, acc);
  int16_t max_sf = 0;
  for (int ch = 0; ch < p->num_channels; ++ch)
    for (int sb = 0; sb < p->num_subbands; ++sb) {
      const int i = sbc_enc_cs(ch, sb);
      const int16_t s = scale_from_or(acc[i]);
      p->scale_factor[i] = s;
      if (s > max_sf) max_sf = s;
    }
  p->max_scale_factor = max_sf;
}

// Joint-stereo decision for all subbands at once: one pass gathers the scale
// factors of (L + R) >> 1 and (L - R) >> 1 per subband, a second one
// replaces the samples of the subbands coded as sum and difference.
// |L|, |R| < 2^30 after the analysis, so L + R fits in 32 bits.
void sbc_enc_joint_stereo(sbc_enc_params* p) {
  constexpr int N = SBC_MAX_NUM_OF_SUBBANDS;
  const int nsb = p->num_subbands;
  const int nblk = p->num_blocks;
  uint32_t acc_s[N] = {}, acc_d[N] = {};
  for (int blk = 0; blk < nblk; ++blk) {
    const int32_t* l = &p->sb_sample[sbc_enc_bcs(blk, 0, 0)];
    const int32_t* r = l + N;
    for (int sb = 0; sb < N; ++sb) {
      acc_s[sb] |= magnitude_less_one((l[sb] + r[sb]) >> 1);
      acc_d[sb] |= magnitude_less_one((l[sb] - r[sb]) >> 1);
    }
  }
  int32_t mask[N] = {};
  bool any = false;
  for (int sb = 0; sb < nsb - 1; ++sb) {
    const int16_t sf_sum = scale_from_or(acc_s[sb]);
    const int16_t sf_diff = scale_from_or(acc_d[sb]);
    int16_t& sf_l = p->scale_factor[sbc_enc_cs(0, sb)];
    int16_t& sf_r = p->scale_factor[sbc_enc_cs(1, sb)];
    if (sf_sum + sf_diff < sf_l + sf_r) {
      sf_l = sf_sum;
      sf_r = sf_diff;
      p->join[sb] = 1;
      mask[sb] = -1;
      any = true;
    } else {
      p->join[sb] = 0;
    }
  }
  p->join[nsb - 1] = 0;
  if (!any) return;
  for (int blk = 0; blk < nblk; ++blk) {
    int32_t* l = &p->sb_sample[sbc_enc_bcs(blk, 0, 0)];
    int32_t* r = l + N;
    for (int sb = 0; sb < N; ++sb) {
      const int32_t s = (l[sb] + r[sb]) >> 1;
      const int32_t d = (l[sb] - r[sb]) >> 1;
      l[sb] = (s & mask[sb]) | (l[sb] & ~mask[sb]);
      r[sb] = (d & mask[sb]) | (r[sb] & ~mask[sb]);
    }
  }
}

#if defined(__x86_64__) && defined(__SSE2__)
namespace {

__attribute__((target("avx2"))) inline __m256i magnitude_less_one8(__m256i x) {
  return _mm256_add_epi32(_mm256_xor_si256(x, _mm256_srai_epi32(x, 31)), _mm256_cmpgt_epi32(x, _mm256_setzero_si256()));
}

// Scale factors of eight slots at once from their ORs (see scale_from_or):
// the exponent of m >> 8 as a float (exact, m < 2^31) is the bit length of m
// less 9, so s = exponent - 6, held to 0..15 (m < 2^15 gives 0, m = 0 too).
__attribute__((target("avx2"))) inline __m256i scale_from_or8(__m256i m) {
  const __m256i f = _mm256_castps_si256(_mm256_cvtepi32_ps(_mm256_srli_epi32(m, 8)));
  const __m256i e = _mm256_sub_epi32(_mm256_srli_epi32(f, 23), _mm256_set1_epi32(127 + 6));
  return _mm256_min_epi32(_mm256_max_epi32(e, _mm256_setzero_si256()), _mm256_set1_epi32(15));
}

// Largest of eight lanes.
__attribute__((target("avx2"))) inline int32_t max8(__m256i v) {
  __m128i h = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  h = _mm_max_epi32(h, _mm_shuffle_epi32(h, 0x4E));
  h = _mm_max_epi32(h, _mm_shuffle_epi32(h, 0xB1));
  return _mm_cvtsi128_si32(h);
}

// The record's 16 scale factors (channel 0, then channel 1) from two
// vectors of eight, in one store: the bit allocation and the packing read
// them right after, and one wide store serves both narrow and wide reads.
__attribute__((target("avx2"))) inline void store_factors(sbc_enc_params* p, __m256i ch0, __m256i ch1) {
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(ch0, ch1), 0xD8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p->scale_factor), packed);
}

// Joint stereo with AVX2, 8 subbands: the scale factors of left, right, sum
// and difference of all eight subbands from one pass over the blocks, the
// decision for all subbands at once, then the replacement of the joined
// subbands. The same values as the two base steps.
__attribute__((target("avx2"))) void joint_stereo8_avx2(sbc_enc_params* p) {
  constexpr int N = SBC_MAX_NUM_OF_SUBBANDS;
  const int nblk = p->num_blocks;
  __m256i acc_l = _mm256_setzero_si256(), acc_r = acc_l, acc_s = acc_l, acc_d = acc_l;
  for (int blk = 0; blk < nblk; ++blk) {
    const int32_t* row = &p->sb_sample[sbc_enc_bcs(blk, 0, 0)];
    const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + N));
    acc_l = _mm256_or_si256(acc_l, magnitude_less_one8(l));
    acc_r = _mm256_or_si256(acc_r, magnitude_less_one8(r));
    acc_s = _mm256_or_si256(acc_s, magnitude_less_one8(_mm256_srai_epi32(_mm256_add_epi32(l, r), 1)));
    acc_d = _mm256_or_si256(acc_d, magnitude_less_one8(_mm256_srai_epi32(_mm256_sub_epi32(l, r), 1)));
  }
  const __m256i sf_l = scale_from_or8(acc_l), sf_r = scale_from_or8(acc_r);
  const __m256i sf_s = scale_from_or8(acc_s), sf_d = scale_from_or8(acc_d);
  p->max_scale_factor = static_cast<int16_t>(max8(_mm256_max_epi32(sf_l, sf_r)));
  // Joined: every subband but the last with sum + diff < left + right.
  const __m256i last = _mm256_cmpgt_epi32(_mm256_set1_epi32(N - 1), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i join = _mm256_and_si256(
      _mm256_cmpgt_epi32(_mm256_add_epi32(sf_l, sf_r), _mm256_add_epi32(sf_s, sf_d)), last);
  store_factors(p, _mm256_blendv_epi8(sf_l, sf_s, join), _mm256_blendv_epi8(sf_r, sf_d, join));
  const __m256i flags = _mm256_srli_epi32(join, 31);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p->join),
                   _mm_packs_epi32(_mm256_castsi256_si128(flags), _mm256_extracti128_si256(flags, 1)));
  if (_mm256_testz_si256(join, join)) return;
  for (int blk = 0; blk < nblk; ++blk) {
    int32_t* row = &p->sb_sample[sbc_enc_bcs(blk, 0, 0)];
    const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + N));
    const __m256i sum = _mm256_srai_epi32(_mm256_add_epi32(l, r), 1);
    const __m256i dif = _mm256_srai_epi32(_mm256_sub_epi32(l, r), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), _mm256_blendv_epi8(l, sum, join));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + N), _mm256_blendv_epi8(r, dif, join));
  }
}

// The same for 4 subbands: a block's left and right subbands share one
// register (left low, right high), and so do sum and difference; the rows
// are written back whole (their unused slots as zeros).
__attribute__((target("avx2"))) void joint_stereo4_avx2(sbc_enc_params* p) {
  constexpr int N = SBC_MAX_NUM_OF_SUBBANDS;
  const int nblk = p->num_blocks;
  const __m256i minus_high = _mm256_setr_epi32(1, 1, 1, 1, -1, -1, -1, -1);
  __m256i acc_lr = _mm256_setzero_si256(), acc_sd = acc_lr;
  for (int blk = 0; blk < nblk; ++blk) {
    const int32_t* row = &p->sb_sample[sbc_enc_bcs(blk, 0, 0)];
    const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));      // L, 0
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + N));  // R, 0
    const __m256i lr = _mm256_permute2x128_si256(l, r, 0x20);                         // L, R
    const __m256i ll = _mm256_permute2x128_si256(l, l, 0x00);                         // L, L
    const __m256i rr = _mm256_permute2x128_si256(r, r, 0x00);                         // R, R
    const __m256i sd = _mm256_srai_epi32(_mm256_add_epi32(ll, _mm256_sign_epi32(rr, minus_high)), 1);
    acc_lr = _mm256_or_si256(acc_lr, magnitude_less_one8(lr));
    acc_sd = _mm256_or_si256(acc_sd, magnitude_less_one8(sd));
  }
  const __m256i sf_lr = scale_from_or8(acc_lr), sf_sd = scale_from_or8(acc_sd);
  p->max_scale_factor = static_cast<int16_t>(max8(sf_lr));
  // Per subband: left + right and sum + diff in the low lanes.
  const __m256i lr_tot = _mm256_add_epi32(sf_lr, _mm256_permute2x128_si256(sf_lr, sf_lr, 0x01));
  const __m256i sd_tot = _mm256_add_epi32(sf_sd, _mm256_permute2x128_si256(sf_sd, sf_sd, 0x01));
  // Joined: subbands 0..2 (not the last) with sum + diff < left + right,
  // the decision in both halves.
  const __m256i first3 = _mm256_setr_epi32(-1, -1, -1, 0, -1, -1, -1, 0);
  const __m256i join_lo = _mm256_and_si256(_mm256_cmpgt_epi32(lr_tot, sd_tot), first3);
  const __m256i join = _mm256_permute2x128_si256(join_lo, join_lo, 0x00);
  const __m256i sf = _mm256_blendv_epi8(sf_lr, sf_sd, join);
  store_factors(p, _mm256_permute2x128_si256(sf, sf, 0x80), _mm256_permute2x128_si256(sf, sf, 0x81));
  const __m128i flags = _mm_srli_epi32(_mm256_castsi256_si128(join), 31);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p->join), _mm_packs_epi32(flags, _mm_setzero_si128()));
  if (_mm256_testz_si256(join, join)) return;
  for (int blk = 0; blk < nblk; ++blk) {
    int32_t* row = &p->sb_sample[sbc_enc_bcs(blk, 0, 0)];
    const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + N));
    const __m256i lr = _mm256_permute2x128_si256(l, r, 0x20);
    const __m256i ll = _mm256_permute2x128_si256(l, l, 0x00);
    const __m256i rr = _mm256_permute2x128_si256(r, r, 0x00);
    const __m256i sd = _mm256_srai_epi32(_mm256_add_epi32(ll, _mm256_sign_epi32(rr, minus_high)), 1);
    const __m256i out = _mm256_blendv_epi8(lr, sd, join);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), _mm256_permute2x128_si256(out, out, 0x80));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + N), _mm256_permute2x128_si256(out, out, 0x81));
  }
}

// Scale factors with AVX2: eight slots per instruction.
__attribute__((target("avx2"))) void scale_factors_avx2(sbc_enc_params* p) {
  const int nch = p->num_channels;
  __m256i acc[SBC_MAX_NUM_OF_CHANNELS] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
  for (int blk = 0; blk < p->num_blocks; ++blk) {
    const int32_t* row = &p->sb_sample[sbc_enc_bcs(blk, 0, 0)];
    for (int ch = 0; ch < nch; ++ch)
      acc[ch] = _mm256_or_si256(
          acc[ch], magnitude_less_one8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 8 * ch))));
  }
  // Slots the configuration does not use hold zeros and give 0.
  const __m256i sf0 = scale_from_or8(acc[0]), sf1 = scale_from_or8(acc[1]);
  store_factors(p, sf0, sf1);
  p->max_scale_factor = static_cast<int16_t>(max8(_mm256_max_epi32(sf0, sf1)));
}

}  // namespace
#endif

namespace {

// Scale factors, and in joint stereo the joint decision, in the base form.
void factors_base(sbc_enc_params* p) {
  sbc_enc_scale_factors(p);
  if (p->channel_mode == SBC_JOINT_STEREO) sbc_enc_joint_stereo(p);
}

#if defined(__x86_64__) && defined(__SSE2__)
// The same with AVX2: the joint form computes the scale factors itself.
void factors_avx2(sbc_enc_params* p) {
  if (p->channel_mode != SBC_JOINT_STEREO)
    scale_factors_avx2(p);
  else if (p->num_subbands == 8)
    joint_stereo8_avx2(p);
  else
    joint_stereo4_avx2(p);
}

// After the AVX-512 analysis: nothing left where the analysis took them.
void factors_avx512(sbc_enc_params* p) {
  if (!sbc_enc_analysis512_did_factors(p)) factors_avx2(p);
}
#endif

}  // namespace

void sbc_enc_select_path(sbc_enc_path path) {
  g_path = path;
  sbc_enc_steps steps{};
  steps.analysis4 = SbcAnalysisFilter4;
  steps.analysis8 = SbcAnalysisFilter8;
  steps.factors = factors_base;
  steps.bit_alloc_mono = sbc_enc_bit_alloc_mono;
  steps.bit_alloc_ste = sbc_enc_bit_alloc_ste;
  steps.packing = EncPacking;
#if defined(__x86_64__) && defined(__SSE2__)
  // The processor's AVX2 and AVX-512 support is asked once, here.
  if (path != SBC_ENC_PATH_FAST_BASE && sbc_enc_have_avx2()) {
    steps.analysis4 = sbc_enc_analysis4_avx2;
    steps.analysis8 = sbc_enc_analysis8_avx2;
    steps.factors = factors_avx2;
    steps.bit_alloc_mono = sbc_enc_bit_alloc_mono_avx2;
    steps.bit_alloc_ste = sbc_enc_bit_alloc_ste_avx2;
    steps.packing = sbc_enc_packing_avx2;
    if (path == SBC_ENC_PATH_FAST && sbc_enc_have_avx512()) {
      steps.analysis4 = sbc_enc_analysis4_avx512;
      steps.analysis8 = sbc_enc_analysis8_avx512;
      steps.factors = factors_avx512;
      steps.reset = sbc_enc_analysis512_reset;
    }
  }
#endif
  sbc_enc_use_steps(steps);
}

void SBC_Encoder(sbc_enc_params* p) {
  // The frame syntax bounds the bitpool; a caller's value beyond it would
  // make frames no decoder reads.
  const int16_t max_bitpool = sbc_enc_max_bitpool(p);
  if (p->bitpool > max_bitpool) p->bitpool = max_bitpool;
  if (p->bitpool < 0) p->bitpool = 0;

  if (!g_steps_chosen) sbc_enc_select_path(SBC_ENC_PATH_FAST);
  const sbc_enc_steps& steps = g_steps;
  const auto analysis = p->num_subbands == 8 ? steps.analysis8 : steps.analysis4;
  const bool stereo_alloc = p->channel_mode == SBC_STEREO || p->channel_mode == SBC_JOINT_STEREO;
  const auto bit_alloc = stereo_alloc ? steps.bit_alloc_ste : steps.bit_alloc_mono;
  p->next_pcm = p->pcm;
  p->next_output = p->output;
  while (p->frames_to_encode > 0) {
    analysis(p);
    steps.factors(p);
    bit_alloc(p);
    steps.packing(p);
    --p->frames_to_encode;
  }
  p->frames_to_encode = 1;
}
