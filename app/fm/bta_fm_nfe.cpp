// Noise-floor estimation: the chip sweeps part of the band and returns RSSI
// samples; flat weak stretches (plateaus) and isolated weak dips (holes) in
// the sequence give the levels whose mean is the band's noise floor.
#include <cstdlib>
#include <cstring>

#include "app/fm/bta_fm_int.h"
#include "main/trace.h"

namespace {

// Turns a sweep's raw bytes into one noise-floor value and derives the signal threshold from it.
// bta_fm_do_nfe starts the sweep with pending_evt at BTA_FM_NFL_EVT; the samples read back later
// reach bta_fm_nfe_samples, which trims them and has bta_fm_start_nfe average them. That function
// slides a three-sample window over the list, keeping its state in bta_nf_cb, which it resets at
// its start.
struct tBTA_NF_CB {
  int32_t cur, prev, before;
  int32_t count, sum;
  uint8_t plateau, hole;
};
tBTA_NF_CB bta_nf_cb;

constexpr uint16_t kMinSamples = 50;

}  // namespace

uint8_t bta_fm_start_nfe(const uint8_t* p_samples, uint16_t count) {
  tBTA_NF_CB& nf = bta_nf_cb;
  // The start value lies far above any level, so the first sample, with no left neighbour, opens
  // neither a plateau nor a hole.
  nf = {0x55555555, 0x55555555, 0x55555555, 0, 0, 0, 0};
  for (uint16_t i = 0; i < count; ++i) {
    // Larger means weaker: byte 0xA6 gives 100 * (128 - 38) = 9000.
    const int32_t s = 100 * (128 - (p_samples[i] & 0x7F));
    APPL_TRACE_DEBUG("calculate noise floor for rssi[%d] = %d ", i, s);
    const int32_t c = nf.cur, p = nf.prev;
    int32_t cand = 0;
    nf.hole = 0;
    // With 9000, 10000, 10100, 10000, 9000 the plateau opens at the first 10000 and the final drop
    // closes it, the last 10000 still being taken: mean 10033, result 100.
    if (std::abs(s - c) < 300 && p < c - 300) nf.plateau = 1;
    if (std::abs(p - c) < 300 && s < c - 300) {
      cand = nf.plateau ? c : 0;
      nf.plateau = nf.hole = 0;
    }
    nf.before = p;
    nf.prev = c;
    nf.cur = s;
    if (nf.before < c - 300 && s < c - 300) {
      nf.plateau = 0;
      nf.hole = 1;
    }
    if (nf.plateau || nf.hole) cand = c;
    APPL_TRACE_DEBUG("RSSI = %d plateau = %s hole = %s", c, nf.plateau ? "TRUE" : "FALSE", nf.hole ? "TRUE" : "FALSE");
    if (cand >= 8000 && (nf.count == 0 || cand >= nf.sum / nf.count - 999)) {
      nf.sum += cand;
      ++nf.count;
      APPL_TRACE_DEBUG("taking RSSI sample [%d] = %d", nf.count, cand);
    }
  }
  if (nf.count == 0) return 93;
  const uint8_t r = static_cast<uint8_t>((nf.sum / nf.count) / 100);
  APPL_TRACE_EVENT("finding sample# = %d noise floor = %d [%d]", nf.count, r, nf.sum / nf.count);
  return r;
}

void bta_fm_nfe_samples(tBTA_FM_CB* p_cb, const uint8_t* p, uint16_t len) {
  uint16_t n = 0;
  while (n < len && n < BTA_FM_NFE_READ_LEN && p[n] != 0) ++n;
  // Too short a list leaves the old floor and threshold standing.
  if (n < kMinSamples) return;
  const uint8_t nfl = bta_fm_start_nfe(p, n);
  APPL_TRACE_EVENT("new_nfl = %d p_cb->nfloor = %d", nfl, p_cb->nfloor);
  p_cb->nfloor = nfl;
  p_cb->rssi_thresh = bta_fm_cal_thresh(0, p_cb->nfloor, p_cb->aud_mode);
}

void bta_fm_do_nfe(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  const tBTA_FM_REGION& r = p_bta_fm_cfg->region[p_cb->region];
  const uint16_t level = p_data->hdr.layer_specific;
  p_cb->pending_evt = BTA_FM_NFL_EVT;
  uint16_t start;
  if (level == 1) start = static_cast<uint16_t>(r.low + (r.high - r.low) / 2);
  else if (level == 0) start = static_cast<uint16_t>(r.high - 5000);  // 5 MHz below the top
  else start = r.low;
  APPL_TRACE_EVENT("NLE starting from frequency = %d", bta_fm_from_reg(start));
  bta_fm_vnd_cmd_write_1b(I2C_FM_SEARCH_METHOD, 2, 0);
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_PRESET_MAX, 0, BTA_FM_CHK);
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_SCH_CTL0, 0xB2, BTA_FM_CHK);
  p_cb->op_flags |= BTA_FM_OP_CHIP_OP;
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_FM_FREQ, start, 0);
  // Armed before the last write starts the sweep, so that its end is noticed.
  bta_fm_set_mask(I2C_MASK_SRH_TUNE_CMPL_BIT | I2C_MASK_SRH_TUNE_FAIL_BIT, 0, BTA_FM_RDS_FLAG_TOUT_EVT,
                  BTA_FM_FLAG_TOUT_MS);
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_SCH_TUNE, 2, BTA_FM_CHK);
}
