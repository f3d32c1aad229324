// FM tuning, search and scan, and the audio and RDS controls: each an action
// of the module's state machine that queues register accesses and is
// reported when its last access completes (or at once when nothing needs
// writing).
#include <cstring>

#include "app/fm/bta_fm_int.h"
#include "main/trace.h"

namespace {

// Turns each FM request into queued register accesses, with pending_evt naming the event to report
// once they complete. A search runs in steps: bta_fm_scan_freq picks where to start and
// bta_fm_sch_tune_op sets the chip going; bta_fm_int_cmpl_search then reports a find, and
// bta_fm_proc_sch_evt starts another step or ends through bta_fm_sch_cmpl_act. Where 50 kHz steps
// are emulated, step_state is 0x10 in the first pass and 0x11 in the second, and sch_freq holds a
// find not yet reported. Frequencies in the control block are in register units.
constexpr uint16_t bta_fm_sch_step_size[2] = {100, 50};
constexpr uint16_t kOffsetLow = 1800, kOffsetHigh = 11000;

const tBTA_FM_REGION& region_of(const tBTA_FM_CB* p_cb) { return p_bta_fm_cfg->region[p_cb->region]; }
bool in_band(const tBTA_FM_CB* p_cb, uint16_t f) { return f >= region_of(p_cb).low && f <= region_of(p_cb).high; }
bool up(const tBTA_FM_CB* p_cb) { return (p_cb->sch_mode & 0x80) != 0; }
// Bit 4 of step_code selects the step: 0x00 gives 100 and 0x10 gives 50.
uint16_t step_size(const tBTA_FM_CB* p_cb) { return bta_fm_sch_step_size[(p_cb->step_code >> 4) & 1]; }
bool band_scan(uint8_t mode) { return mode == BTA_FM_PRESET_SCAN || mode == BTA_FM_NRML_SCAN; }

// A combined search's current frequency against its start and end.
bool combo_in_range(const tBTA_FM_CB* p_cb, uint16_t f) {
  const uint16_t s = p_cb->combo_start, e = p_cb->combo_end;
  // The search is "forward" when it gets from start to end without crossing a band edge. Upwards
  // from 2000 to 4000, 3000 is in range and both ends are out. Upwards from 4000 to 2000 it must
  // wrap, so 4100 and 1900 are in range and 3000 is not.
  const bool forward = up(p_cb) ? s < e : s > e;
  const uint16_t lo = s < e ? s : e, hi = s < e ? e : s;
  if (forward) return f > lo && f < hi;
  return f <= lo || f >= hi;
}

// TRUE while f has not passed the combined search's end.
bool bta_fm_pass_efreq(const tBTA_FM_CB* p_cb, uint16_t f) {
  const int diff = static_cast<int>(p_cb->combo_end) - static_cast<int>(f);
  // Until bta_fm_scan_freq has set bit 0x10 at a band edge, the end counts as not yet reached.
  // After that, reaching the end exactly already counts as passed: upwards with an end of 2000,
  // 1900 gives true and 2000 gives false.
  if ((p_cb->combo_sch & 0x10) == 0) return true;
  return up(p_cb) ? diff > 0 : diff < 0;
}

// The candidate of an emulated 50 kHz scan lies before f in the search direction.
bool cand_before(const tBTA_FM_CB* p_cb, uint16_t f) {
  // A frequency of 0 means nothing is held, and a nonzero sch_status means the held step found no
  // station.
  if (p_cb->sch_freq == 0 || p_cb->sch_status != 0) return false;
  return up(p_cb) ? p_cb->sch_freq < f : p_cb->sch_freq > f;
}

void report_search_evt(tBTA_FM_CB* p_cb, uint8_t rssi, uint16_t reg_freq, int8_t cos, uint8_t snr) {
  tBTA_FM_SEARCH_DATA d{rssi, 0, bta_fm_from_reg(reg_freq), cos, snr};
  if (p_cb->p_cback) p_cb->p_cback(BTA_FM_SEARCH_EVT, &d);
}

// Unmutes after a search unless the user muted or a queued request mutes;
// TRUE when a write was queued.
bool bta_fm_sch_unmute(tBTA_FM_CB* p_cb, uint8_t flags) {
  // Bit 0x02 of aud_ctl is the user's own mute. The search mutes only the chip register and leaves
  // this field alone, which is how the two can be told apart here.
  if (p_cb->aud_ctl & 0x02) return false;
  if (p_cb->q_flag) {
    const auto* q = reinterpret_cast<const tBTA_FM_MSG*>(p_cb->q_msg);
    if (q->hdr.event == BTA_FM_API_MUTE_EVT && q->on.on) return false;
  }
  const uint16_t word = static_cast<uint16_t>(p_cb->aud_ctl & ~0x02);
  // For an all-zero word the write goes out without the completion flags and false is returned, so
  // a caller that passed flags must report the end itself.
  if (word == 0 && flags) {
    bta_fm_vnd_cmd_write_2b(I2C_FM_REG_AUD_CTL0, word, 0);
    return false;
  }
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_AUD_CTL0, word, flags);
  return true;
}

// Prepares a newly requested search: sets its mode, threshold and RDS condition, queues the
// register writes and returns the frequency to start from. Continued steps skip this and reuse
// what it left in the control block.
uint16_t bta_fm_scan_init_param(tBTA_FM_CB* p_cb, const tBTA_FM_MSG* p_data) {
  const tBTA_FM_REGION& r = region_of(p_cb);
  uint8_t preset = p_cb->region == 3 ? 1 : 0;
  uint8_t limit = preset;
  uint16_t f;
  uint8_t has_cond = 0;
  tBTA_FM_SCH_RDS_COND cond{};
  if (p_data->hdr.event == BTA_FM_API_COMBO_SFREQ_EVT) {
    const tBTA_FM_API_COMBO& c = p_data->combo;
    p_cb->combo_sch = 1;
    p_cb->combo_start = bta_fm_to_reg(c.start);
    p_cb->combo_end = bta_fm_to_reg(c.end);
    p_cb->multi = c.multi;
    // Bit 7 carries the direction and bit 0 the preset method; up(), bta_fm_chnl_cback and
    // bta_fm_scan_freq test these bits.
    p_cb->sch_mode = static_cast<uint8_t>((c.dir & 0x80) | (c.method & 1));
    p_cb->rssi_thresh = bta_fm_cal_thresh(c.rssi, p_cb->nfloor, p_cb->aud_mode);
    if (c.method & 1) preset = 1;
    if (c.method == 1) limit = c.multi ? p_bta_fm_cfg->preset_max : 1;
    f = p_cb->combo_start;
    has_cond = c.has_cond;
    cond = c.cond;
  } else {
    const tBTA_FM_API_SFREQ& s = p_data->sfreq;
    const bool upward = s.scan_mode != 0;
    // With cur_freq 3000 and an upward search, the first emulated pass starts at 3050 and keeps
    // 3000 in first_freq. The second pass then starts at 3000 + 100 = 3100, whatever the first one
    // did to cur_freq.
    if (p_cb->step_state == 0x10) {
      f = static_cast<uint16_t>(upward ? p_cb->cur_freq + 50 : p_cb->cur_freq - 50);
    } else if (p_cb->step_state == 0x11) {
      f = static_cast<uint16_t>(upward ? p_cb->first_freq + 100 : p_cb->first_freq - 100);
    } else {
      f = static_cast<uint16_t>(upward ? p_cb->cur_freq + 100 : p_cb->cur_freq - 100);
    }
    // The first pass of an emulated 50 kHz scan runs off the 100 kHz grid from
    // the frequency it left; the second pass runs on the grid from there.
    if (p_cb->step_state == 0x10) p_cb->first_freq = p_cb->cur_freq;
    else if (p_cb->step_state != 0x11) p_cb->first_freq = f;
    p_cb->sch_mode = s.scan_mode;
    p_cb->rssi_thresh = bta_fm_cal_thresh(s.rssi, p_cb->nfloor, p_cb->aud_mode);
    APPL_TRACE_EVENT("bta_fm_scan_init_param: RSSI threshold = %d", p_cb->rssi_thresh);
    if (p_cb->sch_mode & 0x0F) {
      f = r.low;
      // An emulated band scan tracks its two interleaved grids separately, and off_freq starts 50
      // below the band so that its first step of 100 lands at low + 50.
      if (p_cb->step_state == 0x10) {
        p_cb->grid_freq = r.low;
        p_cb->off_freq = static_cast<uint16_t>(r.low - 50);
      }
      if (p_cb->sch_mode == BTA_FM_PRESET_SCAN) {
        // The cap is written back to the configuration, so it holds for later scans too. It
        // matches the number of records bta_fm_decode_station reads.
        if (p_bta_fm_cfg->preset_max > BTA_FM_MAX_STATIONS) p_bta_fm_cfg->preset_max = BTA_FM_MAX_STATIONS;
        preset = 1;
        limit = p_bta_fm_cfg->preset_max;
        // Each of the two passes may fill half of the list: a maximum of 20 becomes 10 per pass.
        if ((p_cb->step_state & 0xF0) == 0x10) limit = static_cast<uint8_t>(limit / 2);
      }
    }
    has_cond = s.has_cond;
    cond = s.cond;
  }
  if (has_cond) {
    p_cb->rds_sch = 1;
    p_cb->rds_cond_type = cond.cond_type;
    p_cb->rds_cond_val = cond.cond_val;
    switch (cond.cond_type) {
      case 0:
        bta_fm_vnd_cmd_write_1b(I2C_FM_REG_RDS_WLINE, 1, 0);
        break;
      case 1:
        // The value is shifted into bits 5 to 9, the same bits that mask 0x03E0 selects: a value
        // of 10 becomes 0x0140. Condition type 2 tests the single bit 0x0400 instead.
        bta_fm_vnd_cmd_write_2b(I2C_FM_REG_BB_MAC0, static_cast<uint16_t>(cond.cond_val << 5), 0);
        bta_fm_vnd_cmd_write_2b(I2C_FM_REG_BB_MSK0, 0x03E0, 0);
        break;
      case 2:
        bta_fm_vnd_cmd_write_2b(I2C_FM_REG_BB_MAC0, 0x0400, 0);
        bta_fm_vnd_cmd_write_2b(I2C_FM_REG_BB_MSK0, 0x0400, 0);
        break;
      default:
        // An unknown condition type turns the RDS filter off and lets the search go on without it.
        p_cb->rds_sch = 0;
        break;
    }
  } else if (p_cb->step_state != 0x11) {
    // The second emulated pass is exempt because bta_fm_proc_sch_evt starts it with a message that
    // carries no condition; clearing the flag there would drop the user's filter halfway.
    p_cb->rds_sch = 0;
  }
  // Mutes the chip for the search without touching aud_ctl, so that bta_fm_sch_unmute can write
  // the user's own setting back.
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_AUD_CTL0, static_cast<uint16_t>(p_cb->aud_ctl | 2), 0);
  bta_fm_vnd_cmd_write_1b(I2C_FM_SEARCH_METHOD, preset, 0);
  if (preset) bta_fm_vnd_cmd_write_1b(I2C_FM_SEARCH_METHOD, 3, 0);
  bta_fm_vnd_cmd_read(I2C_FM_SEARCH_METHOD, 0, 1);
  // An SNR criterion of 32 or more is not written, which leaves the chip's present value in force.
  if (p_cb->snr_crit < 32) bta_fm_vnd_cmd_write_1b(I2C_FM_SEARCH_SNR, p_cb->snr_crit, 0);
  if (p_cb->cos_set) bta_fm_vnd_cmd_write_1b(I2C_FM_RES_PRESCAN_QUALITY, p_cb->cos_crit, 0);
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_AUD_CTL0, static_cast<uint16_t>(p_cb->aud_ctl | 2), 0);
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_PRESET_MAX, limit, BTA_FM_CHK);
  // Threshold and direction share one register: a threshold of 0x5A with an upward search gives
  // 0x5A | 0x80 = 0xDA.
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_SCH_CTL0, static_cast<uint8_t>(p_cb->rssi_thresh | (p_cb->sch_mode & 0xF0)),
                          BTA_FM_CHK);
  return f;
}

// Decides whether a finished step is reported, and fills the record.
bool bta_fm_chnl_cback(tBTA_FM_CB* p_cb, uint8_t pending, tBTA_FM_EVT_DATA* p_rec) {
  p_rec->status = p_cb->status;
  p_rec->rssi = p_cb->rssi;
  p_rec->freq = bta_fm_from_reg(p_cb->cur_freq);
  if (pending == BTA_FM_AF_JMP_EVT && p_cb->status > 1) return false;
  if (p_cb->region == 3 && pending == BTA_FM_SEARCH_EVT) return false;
  if (pending == BTA_FM_SEARCH_EVT && band_scan(p_cb->sch_mode)) {
    const bool emulated = (p_cb->step_state & 0xF0) == 0x10;
    if (p_cb->sch_freq != 0) {
      // Merges the two grids into rising order. With 2650 held and 2700 just found, 2650 is
      // reported and 2700 is held in its place. With 2600 just found, 2600 is reported and 2650
      // stays held.
      if (p_cb->cur_freq > p_cb->sch_freq && p_cb->sch_status == 0) {
        p_rec->status = 0;
        p_rec->rssi = p_cb->sch_rssi;
        p_rec->freq = bta_fm_from_reg(p_cb->sch_freq);
        p_cb->sch_freq = p_cb->cur_freq;
        p_cb->sch_status = p_cb->status;
        p_cb->sch_rssi = p_cb->rssi;
        return true;
      }
      return p_cb->status == 0;
    }
    // The first result of an emulated scan is only held, since the other grid may still turn up a
    // lower station.
    if (p_cb->sch_mode == BTA_FM_NRML_SCAN && emulated) {
      p_cb->sch_freq = p_cb->cur_freq;
      p_cb->sch_status = p_cb->status;
      p_cb->sch_rssi = p_cb->rssi;
      return false;
    }
    return p_cb->status == 0 && p_cb->sch_mode != BTA_FM_PRESET_SCAN;
  }
  if (pending == BTA_FM_SEARCH_EVT && p_cb->step_state == 0x10 &&
      (p_cb->sch_mode == BTA_FM_SCAN_UP || p_cb->sch_mode == BTA_FM_SCAN_DOWN)) {
    // The first pass of a single search keeps its find back until the second pass shows whether a
    // nearer station lies on the other grid.
    p_cb->sch_freq = p_cb->cur_freq;
    p_cb->sch_status = p_cb->status;
    p_cb->sch_rssi = p_cb->rssi;
    return false;
  }
  if (pending == BTA_FM_SEARCH_EVT && (p_cb->combo_sch & 1)) {
    // The preset method gives no report from here, and neither does a step that ended outside the
    // requested range.
    if ((p_cb->sch_mode & 1) || !combo_in_range(p_cb, p_cb->cur_freq)) return false;
    return p_cb->status == 0 && bta_fm_pass_efreq(p_cb, p_cb->cur_freq);
  }
  if (pending == BTA_FM_TUNE_EVT || pending == BTA_FM_AF_JMP_EVT) return true;
  if (pending == BTA_FM_SEARCH_EVT) {
    // The nearer of the two finds wins. Upwards, with 3250 held from the first pass, a second-pass
    // find at 3400 leads to a report of 3250, while one at 3200 is reported itself.
    if (p_cb->step_state == 0x11) {
      if (!cand_before(p_cb, p_cb->cur_freq)) return p_cb->status == 0;
      p_rec->status = 0;
      p_rec->rssi = p_cb->sch_rssi;
      p_rec->freq = bta_fm_from_reg(p_cb->sch_freq);
      return true;
    }
    return p_cb->status == 0;
  }
  return false;
}

void bta_fm_sch_cmpl_act(tBTA_FM_CB* p_cb);

// Goes on after a search step.
void bta_fm_proc_sch_evt(tBTA_FM_CB* p_cb) {
  if (p_cb->combo_sch & 1) {
    // A combined search goes on while it is in range and either failed before reaching a band
    // edge, where the next step wraps, or wants several stations and has not passed its end.
    const bool go_on = combo_in_range(p_cb, p_cb->cur_freq) &&
                       ((p_cb->status == BTA_FM_SCAN_FAIL && (p_cb->combo_sch & 0x10) == 0) ||
                        (p_cb->multi && bta_fm_pass_efreq(p_cb, p_cb->cur_freq)));
    if (go_on && !p_cb->abort) {
      bta_fm_scan_freq(p_cb, nullptr);
      return;
    }
    APPL_TRACE_EVENT("search finished");
    bta_fm_sch_cmpl_act(p_cb);
    return;
  }
  if (p_cb->status <= 1 || p_cb->step_state == 0x10) {
    if (band_scan(p_cb->sch_mode) && !p_cb->abort) {
      // The flag moves to the second pass when a first-pass step fails, and the scan then
      // continues through the same call.
      if (p_cb->status > 1 && p_cb->step_state == 0x10) p_cb->step_state = 0x11;
      bta_fm_scan_freq(p_cb, nullptr);
      return;
    }
    if (p_cb->step_state == 0x10 && !p_cb->abort) {
      APPL_TRACE_EVENT("FM Dual scan starts! ");
      p_cb->step_state = 0x11;
      tBTA_FM_MSG m{};
      m.sfreq.hdr.event = BTA_FM_API_SFREQ_EVT;
      m.sfreq.scan_mode = p_cb->sch_mode;
      // The threshold is already calculated. Being nonzero, it comes back unchanged from
      // bta_fm_cal_thresh when the second pass is set up.
      m.sfreq.rssi = p_cb->rssi_thresh;
      bta_fm_scan_freq(p_cb, &m);
      return;
    }
  }
  bta_fm_sch_cmpl_act(p_cb);
}

void bta_fm_sch_cmpl_act(tBTA_FM_CB* p_cb) {
  const tBTA_FM_REGION& r = region_of(p_cb);
  p_cb->pending_evt = BTA_FM_SEARCH_CMPL_EVT;
  if (p_cb->rds_sch) {
    // Undoes the set-up of the RDS condition: the match mask is cleared, leftover data is read out
    // and the configured water line returns.
    bta_fm_vnd_cmd_write_2b(I2C_FM_REG_BB_MSK0, 0, 0);
    bta_fm_vnd_cmd_read(I2C_FM_REG_RDS_DATA, 0, BTA_FM_RDS_READ_LEN);
    bta_fm_vnd_cmd_write_1b(I2C_FM_REG_RDS_WLINE, p_bta_fm_cfg->rds_wline, 0);
  }
  const uint16_t cur = p_cb->cur_freq;
  const bool edge = cur == r.low || cur == r.high;
  const bool offset_in = p_cb->offset_freq >= kOffsetLow && p_cb->offset_freq <= kOffsetHigh;
  const bool round = p_cb->sch_wrapped == 2;
  // The chip may stay where it stopped only if that is inside the band, the search did not come
  // round to its start, no nearer find is held and no channel offset needs correcting. A failed
  // step is accepted at a band edge or in a combined search.
  const bool accepted = !round && in_band(p_cb, cur) && (p_cb->status != BTA_FM_SCAN_FAIL || edge || (p_cb->combo_sch & 1)) &&
                        !(p_cb->step_state == 0x11 && cand_before(p_cb, cur)) && (!offset_in || p_cb->status != 0);
  if (accepted) {
    if ((p_cb->combo_sch & 1) && !bta_fm_pass_efreq(p_cb, cur) && cur != p_cb->combo_end) {
      // The search overran its end, so the chip is tuned to the end itself. With the event set
      // back to a search step, completion leads here again, and cur_freq then equals combo_end, so
      // this branch is not taken twice.
      p_cb->pending_evt = BTA_FM_SEARCH_EVT;
      p_cb->cur_freq = p_cb->combo_end;
      p_cb->op_flags |= BTA_FM_OP_FREQ_CHG;
      bta_fm_sch_tune_op(p_cb, 1, p_cb->combo_end);
      return;
    }
    bta_fm_restore_mask(p_cb);
    if (p_cb->status == 0) {
      p_cb->maint |= BTA_FM_MAINT_ALLOWED;
      bta_fm_update_maint(p_cb, false);
    }
    // If no write was queued that will signal completion, the end has to be reported here or the
    // search would stay pending.
    if (!bta_fm_sch_unmute(p_cb, BTA_FM_CHK_CMPL)) bta_fm_report_now(p_cb);
    return;
  }
  bta_fm_sch_unmute(p_cb, 0);
  uint16_t f;
  // Picks the frequency to return to, best choice first: the origin after a full round, then a
  // held find, then the offset-corrected channel, then the band edge in the search direction. The
  // tune that follows keeps the completion event pending, so the search ends when it finishes.
  if (round) {
    f = p_cb->sch_origin;
    APPL_TRACE_EVENT("search came round to its start: back to %d", bta_fm_from_reg(f));
  } else if (p_cb->sch_freq != 0 && in_band(p_cb, p_cb->sch_freq)) {
    f = p_cb->sch_freq;
  } else if (offset_in) {
    f = p_cb->offset_freq;
    APPL_TRACE_EVENT("10khz scan, retune with offset : freq = %d", bta_fm_from_reg(f));
  } else if ((p_cb->sch_mode & 0xF0) == 0x80) {
    f = r.high;
  } else {
    f = r.low;
  }
  APPL_TRACE_EVENT("Tune back sch_freq = %d cur_freq = %d", bta_fm_from_reg(p_cb->sch_freq), bta_fm_from_reg(cur));
  p_cb->cur_freq = f;
  p_cb->op_flags |= BTA_FM_OP_FREQ_CHG;
  bta_fm_sch_tune_op(p_cb, 1, f);
}

void bta_fm_rds_on(tBTA_FM_CB* p_cb, bool on) {
  bta_fm_stop_timer(&p_cb->rds_timer);
  if (on) {
    APPL_TRACE_EVENT("turn %s RDS", "on");
    bta_fm_co_init((p_cb->features & BTA_FM_RBDS_BIT) ? 1 : 0);
    bta_fm_vnd_cmd_write_1b(I2C_FM_REG_RDS_WLINE, p_bta_fm_cfg->rds_wline, 0);
    // Waiting data is read out before the mask gains the water-line bit, so old groups are not the
    // first thing to raise the interrupt.
    bta_fm_vnd_cmd_read(I2C_FM_REG_RDS_DATA, 0, BTA_FM_RDS_READ_LEN);
    p_cb->int_mask |= I2C_MASK_RDS_FIFO_WLINE_BIT;
    if (p_bta_fm_cfg->rds_read_period > 0) {
      APPL_TRACE_EVENT("rds_read_timer value = %d", p_bta_fm_cfg->rds_read_period);
      bta_fm_start_timer(&p_cb->rds_timer, BTA_FM_RDS_READ_TOUT_EVT, p_bta_fm_cfg->rds_read_period);
    }
  } else {
    APPL_TRACE_EVENT("turn off RDS timer");
    bta_fm_co_close();
    p_cb->int_mask &= static_cast<uint16_t>(~I2C_MASK_RDS_FIFO_WLINE_BIT);
  }
  // This mask write carries the completion flag for both directions, so the caller must not report
  // the mode change itself.
  bta_fm_set_mask(p_cb->int_mask, BTA_FM_CMPL, 0, 0);
}

}  // namespace

uint8_t bta_fm_cal_thresh(uint8_t thresh, uint8_t nfloor, uint8_t audio_mode) {
  // A threshold of 0 asks for one derived from the noise floor: a floor of 100 gives 81 in audio
  // mode 1 and 90 in the others.
  if (thresh != 0) return thresh;
  return static_cast<uint8_t>(audio_mode == 1 ? nfloor - 19 : nfloor - 10);
}

// Starts a chip operation: command 1 tunes to freq and 2 searches from it. The command is written
// last because it sets the chip going, and by then the frequency and the completion interrupts
// must be in place.
void bta_fm_sch_tune_op(tBTA_FM_CB* p_cb, uint8_t command, uint16_t freq) {
  p_cb->op_flags |= BTA_FM_OP_CHIP_OP;
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_FM_FREQ, freq, 0);
  bta_fm_set_mask(I2C_MASK_SRH_TUNE_CMPL_BIT | I2C_MASK_SRH_TUNE_FAIL_BIT, 0, BTA_FM_RDS_FLAG_TOUT_EVT,
                  BTA_FM_FLAG_TOUT_MS);
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_SCH_TUNE, command, BTA_FM_CHK);
}

void bta_fm_reset_af_filters(tBTA_FM_CB* p_cb) {
  p_cb->af_cb.scale_filtered_ber = BTA_FM_BER_INIT;
  p_cb->af_cb.filtered_rssi = 0;
  p_cb->af_cb.filtered_snr = 0;
}

void bta_fm_tune_freq(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  const uint16_t freq = p_data->tune.freq;
  const uint16_t reg = bta_fm_to_reg(freq);
  const tBTA_FM_REGION& r = region_of(p_cb);
  p_cb->pending_evt = BTA_FM_TUNE_EVT;
  // The raw value is checked as well as the converted one, so a number too low to be a frequency
  // is refused even if its conversion falls inside the band.
  if (freq > 6399 && reg >= r.low && reg <= r.high) {
    p_cb->cur_freq = reg;
    p_cb->maint &= static_cast<uint8_t>(~BTA_FM_MAINT_ALLOWED);
    p_cb->op_flags |= BTA_FM_OP_FREQ_CHG;
    bta_fm_sch_tune_op(p_cb, 1, reg);
    return;
  }
  APPL_TRACE_ERROR("Frequency(%d) Converted: %u  out of range", freq, reg);
  APPL_TRACE_ERROR("low = %d high = %d", r.low, r.high);
  p_cb->status = BTA_FM_ERR_FREQ_RANGE;
  bta_fm_report_now(p_cb);
}

void bta_fm_scan_freq(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  const tBTA_FM_REGION& r = region_of(p_cb);
  p_cb->status = 0;
  p_cb->pending_evt = BTA_FM_SEARCH_EVT;
  // A message with one of these events begins a new search; a null pointer, as bta_fm_proc_sch_evt
  // passes, continues the running one from cur_freq.
  const bool request = p_data && (p_data->hdr.event == BTA_FM_API_SFREQ_EVT ||
                                  p_data->hdr.event == BTA_FM_API_COMBO_SFREQ_EVT);
  uint16_t f = request ? bta_fm_scan_init_param(p_cb, p_data) : 0;
  if (p_cb->region == 3) {
    // Region 3 is searched on the 100 grid only, so both values are rounded down: 2350 becomes
    // 2300.
    f = static_cast<uint16_t>(f - f % 100);
    p_cb->cur_freq = static_cast<uint16_t>(p_cb->cur_freq - p_cb->cur_freq % 100);
  }
  const uint16_t off50 = (p_cb->step_state & 0x0F) == 1 ? 50 : 0;
  bool fail = false;
  if (!request && (p_cb->combo_sch & 1)) {
    const bool in_range = combo_in_range(p_cb, p_cb->cur_freq);
    const bool stepping = (in_range && p_cb->multi && !(p_cb->sch_mode & 1)) ||
                          (in_range && p_cb->multi && (p_cb->sch_mode & 1) && p_cb->region == 3) || p_cb->rds_sch;
    // Steps off the station just found, as the chip would otherwise stop on it again.
    if (stepping)
      p_cb->cur_freq = static_cast<uint16_t>(up(p_cb) ? p_cb->cur_freq + step_size(p_cb) : p_cb->cur_freq - step_size(p_cb));
    // On reaching a band edge the search carries on from the opposite one. Bit 0x10 records this,
    // and from then on bta_fm_pass_efreq compares with the end.
    if (p_cb->cur_freq <= r.low) {
      p_cb->combo_sch |= 0x10;
      p_cb->cur_freq = f = r.high;
    } else if (p_cb->cur_freq >= r.high) {
      p_cb->combo_sch |= 0x10;
      p_cb->cur_freq = f = r.low;
    } else {
      f = p_cb->cur_freq;
    }
  } else {
    if (!request) {
      uint16_t base = p_cb->cur_freq;
      if ((p_cb->step_state & 0xF0) == 0x10 && (p_cb->sch_mode & 0x0F)) {
        if (base % 100 != 0) p_cb->off_freq = base;
        else p_cb->grid_freq = base;
        // The grid that lags behind is advanced next: with grid_freq at 2600 and off_freq at 2450,
        // the next step starts at 2450 + 100 = 2550. This keeps the finds of both grids close to
        // rising order.
        base = p_cb->grid_freq < p_cb->off_freq ? p_cb->grid_freq : p_cb->off_freq;
      }
      f = static_cast<uint16_t>(p_cb->sch_mode != 0 ? base + 100 : base - 100);
    }
    if (p_cb->sch_mode <= BTA_FM_SCAN_UP) {
      // The second emulated pass belongs to the same search, so it keeps the origin and wrap count
      // of the first.
      if (request && p_cb->step_state != 0x11) {
        p_cb->sch_origin = p_cb->cur_freq;
        p_cb->sch_wrapped = 0;
      }
      const bool upward = p_cb->sch_mode == BTA_FM_SCAN_UP;
      if (f > r.high || f < r.low) {
        // The second pass wraps 50 inside the edge: with a low of 2350 it resumes at 2400. The
        // first wrap sets sch_wrapped to 1 and a further one sets it to 2, which ends the search.
        f = upward ? static_cast<uint16_t>(r.low + off50) : static_cast<uint16_t>(r.high - off50);
        p_cb->sch_wrapped = p_cb->sch_wrapped ? 2 : 1;
      }
      // Wrapped and past where it began: no station met the criteria.
      if (!request && p_cb->sch_wrapped && (p_cb->sch_wrapped == 2 || (upward ? f > p_cb->sch_origin : f < p_cb->sch_origin))) {
        p_cb->sch_wrapped = 2;
        p_cb->status = BTA_FM_SCAN_FAIL;
        bta_fm_sch_cmpl_act(p_cb);
        return;
      }
    } else if (band_scan(p_cb->sch_mode) && f > r.high) {
      // A band scan runs upwards once and does not wrap, so going past the top ends it as a failed
      // step.
      fail = true;
    }
  }
  if (f == 0 || fail) {
    p_cb->status = BTA_FM_SCAN_FAIL;
    bta_fm_report_now(p_cb);
    return;
  }
  APPL_TRACE_EVENT("bta_fm_scan_freq() from freq [%d] ", bta_fm_from_reg(f));
  p_cb->op_flags |= BTA_FM_OP_FREQ_CHG;
  // The quality poll is held off while the chip is searching; an accepted, successful end allows
  // it again.
  p_cb->maint &= static_cast<uint8_t>(~BTA_FM_MAINT_ALLOWED);
  bta_fm_stop_timer(&p_cb->maint_timer);
  bta_fm_sch_tune_op(p_cb, 2, f);
}

void bta_fm_decode_station(tBTA_FM_CB* p_cb, const uint8_t* p, uint16_t len) {
  // Records are five bytes long when sch_method is 3, the last being the SNR; otherwise they have
  // four bytes and the SNR is reported as 0.
  const uint16_t rec = p_cb->sch_method == 3 ? 5 : 4;
  const tBTA_FM_REGION& r = region_of(p_cb);
  const bool end_is_edge = p_cb->combo_end == r.low || p_cb->combo_end == r.high;
  int reported = 0;
  // Only whole records are read: 23 bytes with five-byte records yield four, and the last three
  // bytes are ignored.
  for (uint16_t i = 0; i < BTA_FM_MAX_STATIONS && static_cast<uint32_t>(i + 1) * rec <= len; ++i) {
    const uint8_t* s = p + i * rec;
    bool zero = true;
    for (uint16_t k = 0; k < rec; ++k) zero = zero && s[k] == 0;
    // An all-zero record marks the end of the list.
    if (zero) break;
    uint16_t f = static_cast<uint16_t>(s[0] | (s[1] << 8));
    // The low seven bits count down from 128: a byte of 0x9C has 28 there and gives an RSSI of
    // 100.
    const uint8_t rssi = static_cast<uint8_t>(128 - (s[2] & 0x7F));
    const int8_t cos = static_cast<int8_t>(s[3]);
    const uint8_t snr = rec == 5 ? s[4] : 0;
    if (f < 11001) {
      f = static_cast<uint16_t>(f + cos);
      p_cb->offset_freq = f;
      APPL_TRACE_EVENT("Ajust FM channel for 10KHz slot freq = %d COS = [%d]", bta_fm_from_reg(f), cos);
    } else {
      p_cb->offset_freq = 0;
    }
    // Stations past the end of a combined search are dropped along with the rest of the list. No
    // such check is made when the end is a band edge, which the band itself already limits.
    if ((p_cb->combo_sch & 1) && !end_is_edge && (up(p_cb) ? f > p_cb->combo_end : f < p_cb->combo_end)) break;
    APPL_TRACE_EVENT("scan found channel[%d] = %d rssi = [%d] snr = [%d]", i, bta_fm_from_reg(f), rssi, snr);
    report_search_evt(p_cb, rssi, f, cos, snr);
    ++reported;
  }
  if (reported == 0) p_cb->status = BTA_FM_SCAN_FAIL;
}

// Reporting of tunes, search steps, search completion and AF jumps; FALSE
// when nothing more is to be done by the caller.
bool bta_fm_int_cmpl_search(tBTA_FM_CB* p_cb, uint8_t pending, tBTA_FM_EVT_DATA* p_rec) {
  switch (pending) {
    case BTA_FM_TUNE_EVT: {
      bta_fm_stop_timer(&p_cb->af_cb.ber_timer);
      // AF data describes the station being left, so a tune clears it and its timer even when the
      // tune failed.
      std::memset(&p_cb->af_cb, 0, sizeof(p_cb->af_cb));
      if (p_cb->status == 0) bta_fm_reset_af_filters(p_cb);
      bta_fm_chnl_cback(p_cb, pending, p_rec);
      const uint8_t st = p_cb->status;
      // Status and pending event are reset before the callback runs, so the module is already free
      // when the application hears of the tune. The saved copy goes into the report.
      p_cb->status = 0;
      p_cb->pending_evt = BTA_FM_PENDING_NONE;
      p_rec->status = st;
      if (p_cb->p_cback) p_cb->p_cback(BTA_FM_TUNE_EVT, p_rec);
      return true;
    }
    case BTA_FM_SEARCH_EVT: {
      if (bta_fm_chnl_cback(p_cb, pending, p_rec)) {
        // The record holds the converted frequency, while report_search_evt expects register units
        // and converts again, hence the step back.
        if (p_cb->p_cback) report_search_evt(p_cb, p_rec->rssi, bta_fm_to_reg(p_rec->freq), 0, p_cb->last_snr);
      }
      bta_fm_proc_sch_evt(p_cb);
      return false;
    }
    case BTA_FM_SEARCH_CMPL_EVT: {
      if (p_cb->status == 0) bta_fm_reset_af_filters(p_cb);
      // An abort outranks other results. Searches with a mode up to BTA_FM_SCAN_UP return their
      // status; scans above it end with 0, since finding nothing more is their normal end.
      uint8_t st = p_cb->abort ? BTA_FM_SCAN_ABORT : (p_cb->sch_mode <= BTA_FM_SCAN_UP ? p_cb->status : 0);
      // Turns 0x11 back into 0x10, so the next request begins with a first pass again while the
      // emulated step size stays chosen.
      p_cb->step_state &= static_cast<uint8_t>(~1);
      p_cb->sch_mode = 0xFF;
      p_cb->sch_rssi = 0;
      p_cb->sch_freq = 0;
      p_cb->sch_status = 0;
      p_cb->rds_sch = 0;
      p_cb->abort = 0;
      p_cb->combo_sch = 0;
      p_cb->sch_wrapped = 0;
      p_cb->first_freq = p_cb->grid_freq = p_cb->off_freq = 0;
      p_cb->status = 0;
      p_cb->pending_evt = BTA_FM_PENDING_NONE;
      bta_fm_post_msg(BTA_FM_SCAN_CMPL);
      p_rec->status = st;
      p_rec->rssi = p_cb->rssi;
      p_rec->freq = bta_fm_from_reg(p_cb->cur_freq);
      if (p_cb->p_cback) p_cb->p_cback(BTA_FM_SEARCH_CMPL_EVT, p_rec);
      return true;
    }
    case BTA_FM_AF_JMP_EVT:
    default: {
      bta_fm_reset_af_filters(p_cb);
      const bool report = bta_fm_chnl_cback(p_cb, pending, p_rec);
      const uint8_t st = p_cb->status;
      p_cb->status = 0;
      p_cb->pending_evt = BTA_FM_PENDING_NONE;
      p_rec->status = st;
      if (report && p_cb->p_cback) p_cb->p_cback(BTA_FM_AF_JMP_EVT, p_rec);
      return true;
    }
  }
}

void bta_fm_abort(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  // Only a running search step can be aborted; in any other state the request is ignored without a
  // report.
  if ((p_cb->pending_evt & 0x7F) != BTA_FM_SEARCH_EVT) {
    APPL_TRACE_EVENT("bta_fm_abort do nothing here");
    return;
  }
  p_cb->abort = 1;
  p_cb->status = BTA_FM_SCAN_ABORT;
  // Command 0 stops the chip. If an operation is running, its completion ends the step; if not,
  // this write must itself signal completion.
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_SCH_TUNE, 0,
                          (p_cb->op_flags & BTA_FM_OP_CHIP_OP) ? BTA_FM_CHK : BTA_FM_CHK_CMPL);
}

void bta_fm_check_rds(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  APPL_TRACE_EVENT("check RDS match on the current channel");
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_RDS_SYS, 3, 0);
  bta_fm_vnd_cmd_read(I2C_FM_REG_FM_FREQ, 0, 2);
  // Waits for the interrupt that fits the condition bta_fm_scan_init_param set up: the water line
  // for type 0, a block match for the others. The timeout bounds the wait on a channel that never
  // matches.
  bta_fm_set_mask(p_cb->rds_cond_type == 0 ? I2C_MASK_RDS_FIFO_WLINE_BIT : I2C_MASK_BB_MATCH_BIT, 0,
                  BTA_FM_RDS_CHK_TOUT_EVT, BTA_FM_RDS_CHK_TOUT_MS);
}

void bta_fm_set_step(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  p_cb->pending_evt = BTA_FM_SCAN_STEP_EVT;
  p_cb->step_code = static_cast<uint8_t>(p_data->hdr.layer_specific);
  // On this chip the step code becomes step_state, and a code of 0x10 thereby switches on the
  // two-pass emulation. Other chips get the step size in a register and keep step_state at 0.
  if (p_cb->chip_ver == BTA_FM_CHIP_2222) {
    p_cb->step_state = p_cb->step_code;
    bta_fm_report_now(p_cb);
    return;
  }
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_SCAN_STEP, static_cast<uint8_t>(step_size(p_cb)), BTA_FM_CHK_CMPL);
  p_cb->step_state = 0;
}

void bta_fm_set_region(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  const uint16_t region = p_data->hdr.layer_specific;
  p_cb->pending_evt = BTA_FM_SET_REGION_EVT;
  if (region == p_cb->region) {
    bta_fm_report_now(p_cb);
    return;
  }
  // Checked before the region is stored, because region_of uses it as an array index without a
  // check of its own.
  if (region >= BTA_FM_NUM_REGIONS) {
    p_cb->status = BTA_FM_ERR_BAD_PARAM;
    bta_fm_report_now(p_cb);
    return;
  }
  p_cb->region = static_cast<uint8_t>(region);
  const tBTA_FM_REGION& r = region_of(p_cb);
  const bool own_path = p_cb->chip_ver == BTA_FM_CHIP_410B || p_cb->chip_ver == BTA_FM_CHIP_2222;
  if (!own_path) {
    // Regions above 2 are set by their search limits alone, and that write completes the request.
    // Lower regions first reset the limits to 0 and then finish with the control register.
    if (region > 2) {
      bta_fm_write_search_boundary(r.high, r.low, BTA_FM_CHK_CMPL);
      return;
    }
    bta_fm_write_search_boundary(0, 0, BTA_FM_CHK);
  }
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_FM_CTRL, static_cast<uint8_t>(2 | (region == 2 ? 1 : 0)), BTA_FM_CHK_CMPL);
}

// ---------------------------------------------------------------------------
// Audio controls

void bta_fm_mute_aud(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  p_cb->pending_evt = BTA_FM_MUTE_AUD_EVT;
  // The user's mute is kept in aud_ctl, where bta_fm_sch_unmute finds it and leaves the sound off
  // after a search.
  if (p_data->on.on) p_cb->aud_ctl |= 0x02;
  else p_cb->aud_ctl &= static_cast<uint16_t>(~0x02);
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_AUD_CTL0, p_cb->aud_ctl, BTA_FM_CHK_CMPL);
}

void bta_fm_set_aud_mode(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  static constexpr uint8_t kCtrl[4] = {0x02, 0x0C, 0x08, 0x0A};
  const uint16_t mode = p_data->hdr.layer_specific;
  p_cb->pending_evt = BTA_FM_AUD_MODE_EVT;
  if (mode == p_cb->aud_mode) {
    bta_fm_report_now(p_cb);
    return;
  }
  p_cb->aud_mode = static_cast<uint8_t>(mode);
  const uint8_t v = mode < 4 ? kCtrl[mode] : 0x0A;
  // The region bit shares this register, so it is added again with each mode change: mode 1 in
  // region 2 writes 0x0C | 1 = 0x0D. Modes of 4 and above use 0x0A.
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_FM_CTRL, static_cast<uint8_t>(v | (p_cb->region == 2 ? 1 : 0)), BTA_FM_CHK_CMPL);
}

void bta_fm_set_audio_path(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  uint8_t path = static_cast<uint8_t>(p_data->hdr.layer_specific);
  p_cb->pending_evt = BTA_FM_AUD_PATH_EVT;
  APPL_TRACE_EVENT("set audio path: 0x%02x  p_cb->pcm_reg= 0x%02x", path, p_cb->pcm_reg);
  if (path == p_cb->aud_path) {
    bta_fm_report_now(p_cb);
    return;
  }
  if (path & 0x04) {
    if ((p_cb->pcm_reg & 0x80) == 0) {
      p_cb->pcm_reg |= 0x80;
      bta_fm_vnd_cmd_write_1b(I2C_FM_REG_PCM_ROUTE, p_cb->pcm_reg, BTA_FM_CHK);
      path |= 0x02;
    }
  } else if (p_cb->pcm_reg & 0x80) {
    p_cb->pcm_reg &= 0x7F;
    bta_fm_vnd_cmd_write_1b(I2C_FM_REG_PCM_ROUTE, p_cb->pcm_reg, BTA_FM_CHK);
  }
  // Path bits 0x02 and 0x01 become register bits 0x20 and 0x10, so path 0x03 sets 0x30. The other
  // bits, such as mute and de-emphasis, are kept.
  p_cb->aud_ctl = static_cast<uint16_t>((p_cb->aud_ctl & ~0x30) | ((path & 0x02) ? 0x20 : 0) | ((path & 0x01) ? 0x10 : 0));
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_AUD_CTL0, p_cb->aud_ctl, BTA_FM_CHK_CMPL);
  p_cb->aud_path = path;
}

void bta_fm_set_deemphasis(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  const uint16_t v = p_data->hdr.layer_specific;
  p_cb->pending_evt = BTA_FM_SET_DEEMPH_EVT;
  // Bit 0x40 of aud_ctl holds the setting. A request that matches it is reported at once without a
  // write.
  if ((v ? 0x40 : 0) == (p_cb->aud_ctl & 0x40) && (v == 0 || v == 0x40)) {
    bta_fm_report_now(p_cb);
    return;
  }
  if (v) p_cb->aud_ctl |= 0x40;
  else p_cb->aud_ctl &= static_cast<uint16_t>(~0x40);
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_AUD_CTL0, p_cb->aud_ctl, BTA_FM_CHK_CMPL);
}

void bta_fm_cfg_blend_mute(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  uint8_t b[8];
  std::memcpy(b, p_data->blend.params, sizeof(b));
  p_cb->pending_evt = BTA_FM_BLEND_MUTE_EVT;
  const bool soft_off = b[4] == 0xFF;
  // 0xFF asks for soft mute to be switched off. It is replaced by 0 before the range check, which
  // would otherwise reject it.
  if (soft_off) b[4] = 0;
  // The check comes before anything is stored or written, so a refused request leaves the earlier
  // configuration in force.
  if (b[0] > 63 || b[1] > 63 || b[4] > 63 || b[6] > 63) {
    APPL_TRACE_ERROR("Illegal parameter value for Blend/soft mute configurations.");
    p_cb->status = BTA_FM_ERR_BAD_PARAM;
    bta_fm_report_now(p_cb);
    return;
  }
  if (soft_off) {
    p_cb->aud_ctl &= static_cast<uint16_t>(~0x01);
    bta_fm_vnd_cmd_write_2b(I2C_FM_REG_AUD_CTL0, p_cb->aud_ctl, BTA_FM_CHK);
  }
  std::memcpy(p_cb->blend_mute, b, sizeof(b));
  bta_fm_write_blend_mute(BTA_FM_CHK_CMPL);
}

void bta_volume_ctrl(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  const uint16_t v = p_data->hdr.layer_specific;
  p_cb->pending_evt = BTA_FM_VOLUME_EVT;
  // 256 is itself a valid volume, which is why the value is kept in 16 bits.
  if (v > 256) {
    APPL_TRACE_ERROR("Illegal parameter value for Volume Control.");
    p_cb->status = BTA_FM_ERR_BAD_PARAM;
    bta_fm_report_now(p_cb);
    return;
  }
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_VOLUME_CTRL, v, 0);
  // The write has no completion flag; the request is finished by this read-back.
  bta_fm_vnd_cmd_read(I2C_FM_REG_VOLUME_CTRL, BTA_FM_CMPL, 2);
}

// ---------------------------------------------------------------------------
// Audio-quality poll

void bta_fm_update_maint(tBTA_FM_CB* p_cb, bool write_mask) {
  // Does nothing until a tune or search has succeeded and the poll is allowed. Otherwise the timer
  // is restarted, or stays stopped when neither audio reports nor AF need it.
  if ((p_cb->maint & BTA_FM_MAINT_ALLOWED) == 0) return;
  if (write_mask) bta_fm_vnd_cmd_write_2b(I2C_FM_REG_FM_RDS_MSK, p_cb->int_mask, 0);
  bta_fm_stop_timer(&p_cb->maint_timer);
  if ((p_cb->maint & (BTA_FM_MAINT_AUD_DATA | BTA_FM_MAINT_AF)) && p_bta_fm_cfg->poll_interval > 0)
    bta_fm_start_timer(&p_cb->maint_timer, BTA_FM_UPD_TOUT_EVT, p_bta_fm_cfg->poll_interval);
}

void bta_fm_aud_data_report(tBTA_FM_CB* p_cb) {
  if (p_cb->maint & BTA_FM_MAINT_AF) {
    APPL_TRACE_EVENT("AF on: update Audio data: RSSI_n = %d thresh = %d !", p_cb->rssi, p_cb->af_cb.rssi_thresh);
    // A jump is considered only once the station's PI code is known. The jump is posted as a
    // message, so it starts after this report is done.
    if (p_cb->af_cb.pi_code != 0 && bta_fm_af_jump_decision(p_cb, p_cb->rssi, p_cb->last_snr)) {
      APPL_TRACE_EVENT("Start Jump Attempt");
      if (bta_fm_timer_running(&p_cb->af_cb.ber_timer)) bta_fm_stop_timer(&p_cb->af_cb.ber_timer);
      bta_fm_post_msg(BTA_FM_INT_AF_JUMP_EVT);
    }
  }
  bta_fm_update_maint(p_cb, false);
  // An RSSI of 0 counts as no measurement and is not reported.
  if (p_cb->rssi != 0 && (p_cb->maint & BTA_FM_MAINT_AUD_DATA)) {
    tBTA_FM_EVT_DATA rec{};
    rec.status = p_cb->status;
    rec.rssi = p_cb->rssi;
    // Adds 4 to the stereo value in audio mode 0: a stereo value of 1 is reported as 5.
    rec.extra[0] = static_cast<uint8_t>(p_cb->stereo + (p_cb->aud_mode == 0 ? 4 : 0));
    rec.extra[1] = p_cb->last_snr;
    if (p_cb->p_cback) p_cb->p_cback(BTA_FM_AUD_DATA_EVT, &rec);
  }
}

void bta_fm_update_aud_data(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  p_cb->pending_evt = BTA_FM_AUD_DATA_EVT;
  p_bta_fm_cfg->poll_interval = BTA_FM_AUD_POLL_MS;
  bta_fm_vnd_cmd_read(I2C_FM_REG_RSSI, 0, 1);
  // The SNR is read only while AF is on, since the jump decision needs it. The mask write below
  // then completes the poll.
  if (p_cb->maint & BTA_FM_MAINT_AF) bta_fm_vnd_cmd_read(I2C_FM_REG_SNR, 0, 1);
  bta_fm_set_mask(p_cb->int_mask, BTA_FM_CMPL, 0, 0);
}

void bta_fm_live_update(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  p_bta_fm_cfg->poll_interval = BTA_FM_AUD_POLL_MS;
  // Only an API request changes whether audio data is reported; a call with another message or
  // none just makes the report.
  if (p_data && p_data->hdr.event == BTA_FM_API_AUD_DATA_EVT) {
    if (p_data->hdr.layer_specific) p_cb->maint |= BTA_FM_MAINT_AUD_DATA;
    else p_cb->maint &= static_cast<uint8_t>(~BTA_FM_MAINT_AUD_DATA);
  }
  bta_fm_aud_data_report(p_cb);
}

// ---------------------------------------------------------------------------
// RDS controls

void bta_fm_set_rds_mode(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  const tBTA_FM_API_RDS_MODE& m = p_data->rds_mode;
  p_cb->pending_evt = BTA_FM_RDS_MODE_EVT;
  if ((p_cb->features & (BTA_FM_RDS_BIT | BTA_FM_RBDS_BIT)) == 0) {
    p_cb->status = BTA_FM_ERR_NO_RDS;
    bta_fm_report_now(p_cb);
    return;
  }
  const uint8_t mode = static_cast<uint8_t>((m.rds_on ? BTA_FM_RDS_MODE_RDS : 0) | (m.af_on ? BTA_FM_RDS_MODE_AF : 0));
  APPL_TRACE_EVENT("requested RDS mode = %02x old mode =%02x", mode, p_cb->rds_mode);
  // A request with AF on goes through even when the mode is unchanged, because its AF parameters
  // may differ and bta_fm_af_switch has to see them.
  if (mode == p_cb->rds_mode && !m.af_on) {
    bta_fm_report_now(p_cb);
    return;
  }
  bta_fm_af_switch(p_cb, m.af_on != 0, &m.af);
  const bool rds_changed = ((mode ^ p_cb->rds_mode) & BTA_FM_RDS_MODE_RDS) != 0;
  p_cb->rds_mode = mode;
  // bta_fm_rds_on completes the request through its mask write. When only AF changed, nothing else
  // would complete it, so it is reported here.
  if (rds_changed) bta_fm_rds_on(p_cb, (mode & BTA_FM_RDS_MODE_RDS) != 0);
  else bta_fm_report_now(p_cb);
}

void bta_fm_chg_rds_type(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  const uint16_t type = p_data->hdr.layer_specific;
  p_cb->pending_evt = BTA_FM_RDS_TYPE_EVT;
  const bool rbds = (p_cb->features & BTA_FM_RBDS_BIT) != 0;
  const bool rds = (p_cb->features & BTA_FM_RDS_BIT) != 0;
  // RDS and RBDS exclude each other in features, so changing the type swaps the two bits. If the
  // type is already set or neither is enabled, the request is reported without a write.
  if (rbds && type == 0) {
    p_cb->features = static_cast<uint8_t>((p_cb->features & ~BTA_FM_RBDS_BIT) | BTA_FM_RDS_BIT);
    bta_fm_vnd_cmd_write_1b(I2C_FM_REG_RDS_CTL0, 2, BTA_FM_CHK_CMPL);
  } else if (rds && !rbds && type == 1) {
    p_cb->features = static_cast<uint8_t>((p_cb->features & ~BTA_FM_RDS_BIT) | BTA_FM_RBDS_BIT);
    bta_fm_vnd_cmd_write_1b(I2C_FM_REG_RDS_CTL0, 3, BTA_FM_CHK_CMPL);
  } else {
    bta_fm_report_now(p_cb);
  }
}

void bta_fm_read_rds(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  p_cb->pending_evt = BTA_FM_RDS_UPD_EVT;
  if (p_data && p_data->hdr.event == BTA_FM_API_READ_RDS_EVT) {
    // For an API read, the read itself completes the request. Otherwise the interrupt mask is
    // written again after the read, and that write completes it.
    bta_fm_vnd_cmd_read(I2C_FM_REG_RDS_DATA, BTA_FM_CMPL, BTA_FM_RDS_READ_LEN);
    return;
  }
  bta_fm_vnd_cmd_read(I2C_FM_REG_RDS_DATA, 0, BTA_FM_RDS_READ_LEN);
  bta_fm_set_mask(p_cb->int_mask, BTA_FM_CMPL, 0, 0);
}

void bta_fm_restart_rds_read_timer(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  // A read period of 0 disables the timed reads, and the timer is not restarted once RDS has been
  // turned off.
  if ((p_cb->rds_mode & BTA_FM_RDS_MODE_RDS) && p_bta_fm_cfg->rds_read_period > 0)
    bta_fm_start_timer(&p_cb->rds_timer, BTA_FM_RDS_READ_TOUT_EVT, p_bta_fm_cfg->rds_read_period);
}
