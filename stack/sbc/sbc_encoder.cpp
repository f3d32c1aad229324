// SBC encoder frame loop: initialisation with the bitpool derived from the
// target bit rate, then per frame analysis, scale factors, the joint-stereo
// decision, bit allocation and packing.
#include "stack/sbc/sbc_enc_int.h"

int32_t s32LRSum[SBC_MAX_NUM_OF_BLOCKS];
int32_t s32LRDiff[SBC_MAX_NUM_OF_BLOCKS];

namespace {

sbc_enc_path g_path = SBC_ENC_PATH_FAST;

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
    // The frame this gives, turned back into a rate, must not exceed the target.
    const int32_t length = 4 + (4 * nsb * nch) / 8 + (nblk * bitpool + join * nsb) / 8;
    const int32_t actual = fs * 8 * length / (nblk * nsb * 1000);
    if (actual > rate) --bitpool;
    const int32_t cap = nsb == 8 ? 255 : 128;
    if (bitpool > cap) bitpool = cap;
  }
  return bitpool < 0 ? 0 : bitpool;
}

// Smallest s with max_abs <= 0x8000 << s, found from the bit length.
inline int16_t scale_from_max(uint32_t m) {
  if (m <= 0x8000u) return 0;
  const int s = 32 - __builtin_clz(m - 1) - 15;
  return static_cast<int16_t>(s > 15 ? 15 : s);
}

inline uint32_t abs32(int32_t v) {
  return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

}  // namespace

void sbc_enc_select_path(sbc_enc_path path) { g_path = path; }
sbc_enc_path sbc_enc_current_path() { return g_path; }

int16_t sbc_enc_max_bitpool(const sbc_enc_params* p) {
  if (p->channel_mode == SBC_MONO || p->channel_mode == SBC_DUAL)
    return static_cast<int16_t>(16 * p->num_subbands);
  return static_cast<int16_t>(p->num_subbands == 8 ? 255 : 128);
}

int16_t sbc_enc_scale_of(uint32_t max_abs) { return scale_from_max(max_abs); }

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
  for (int16_t& v : s32X) v = 0;
  s16X = s32X;
  ShiftCounter = 0;
  sbc_plain_reset();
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
  if (p->num_subbands == 4)
    EncMaxShiftCounter = p->num_channels == 1 ? 184 : 72;
  else
    EncMaxShiftCounter = p->num_channels == 1 ? 144 : 32;
  SbcAnalysisInit();
}

void sbc_enc_scale_factors(sbc_enc_params* p) {
  const int nsb = p->num_subbands;
  const int nch = p->num_channels;
  uint32_t mx[SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS] = {};
  for (int blk = 0; blk < p->num_blocks; ++blk) {
    const int32_t* s = &p->sb_sample[sbc_enc_bcs(blk, 0, 0)];
    for (int ch = 0; ch < nch; ++ch)
      for (int sb = 0; sb < nsb; ++sb) {
        const uint32_t a = abs32(s[sbc_enc_cs(ch, sb)]);
        if (a > mx[sbc_enc_cs(ch, sb)]) mx[sbc_enc_cs(ch, sb)] = a;
      }
  }
  int16_t max_sf = 0;
  for (int ch = 0; ch < nch; ++ch)
    for (int sb = 0; sb < nsb; ++sb) {
      const int16_t s = scale_from_max(mx[sbc_enc_cs(ch, sb)]);
      p->scale_factor[sbc_enc_cs(ch, sb)] = s;
      if (s > max_sf) max_sf = s;
    }
  p->max_scale_factor = max_sf;
}

void sbc_enc_joint_stereo(sbc_enc_params* p) {
  const int nsb = p->num_subbands;
  const int nblk = p->num_blocks;
  for (int sb = 0; sb < nsb - 1; ++sb) {
    uint32_t max_sum = 0;
    uint32_t max_diff = 0;
    for (int blk = 0; blk < nblk; ++blk) {
      const int64_t l = p->sb_sample[sbc_enc_bcs(blk, 0, sb)];
      const int64_t r = p->sb_sample[sbc_enc_bcs(blk, 1, sb)];
      s32LRSum[blk] = static_cast<int32_t>((l + r) >> 1);
      s32LRDiff[blk] = static_cast<int32_t>((l - r) >> 1);
      const uint32_t a = abs32(s32LRSum[blk]);
      const uint32_t d = abs32(s32LRDiff[blk]);
      if (a > max_sum) max_sum = a;
      if (d > max_diff) max_diff = d;
    }
    const int16_t sf_sum = scale_from_max(max_sum);
    const int16_t sf_diff = scale_from_max(max_diff);
    int16_t& sf_l = p->scale_factor[sbc_enc_cs(0, sb)];
    int16_t& sf_r = p->scale_factor[sbc_enc_cs(1, sb)];
    if (sf_sum + sf_diff < sf_l + sf_r) {
      for (int blk = 0; blk < nblk; ++blk) {
        p->sb_sample[sbc_enc_bcs(blk, 0, sb)] = s32LRSum[blk];
        p->sb_sample[sbc_enc_bcs(blk, 1, sb)] = s32LRDiff[blk];
      }
      sf_l = sf_sum;
      sf_r = sf_diff;
      p->join[sb] = 1;
    } else {
      p->join[sb] = 0;
    }
  }
  p->join[nsb - 1] = 0;
}

void SBC_Encoder(sbc_enc_params* p) {
  // The frame syntax bounds the bitpool; a caller's value beyond it would
  // make frames no decoder reads.
  const int16_t max_bitpool = sbc_enc_max_bitpool(p);
  if (p->bitpool > max_bitpool) p->bitpool = max_bitpool;
  if (p->bitpool < 0) p->bitpool = 0;

  const bool plain = g_path == SBC_ENC_PATH_PLAIN;
  const bool stereo_alloc = p->channel_mode == SBC_STEREO || p->channel_mode == SBC_JOINT_STEREO;
  p->next_pcm = p->pcm;
  p->next_output = p->output;
  while (p->frames_to_encode > 0) {
    if (plain)
      sbc_plain_analysis(p);
    else if (p->num_subbands == 8)
      SbcAnalysisFilter8(p);
    else
      SbcAnalysisFilter4(p);

    if (plain)
      sbc_plain_scale_factors(p);
    else
      sbc_enc_scale_factors(p);

    if (p->channel_mode == SBC_JOINT_STEREO) sbc_enc_joint_stereo(p);

    if (stereo_alloc)
      sbc_enc_bit_alloc_ste(p);
    else
      sbc_enc_bit_alloc_mono(p);

    if (plain)
      sbc_plain_packing(p);
    else
      EncPacking(p);
    --p->frames_to_encode;
  }
  p->frames_to_encode = 1;
}
