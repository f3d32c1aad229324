// Alternate-frequency switching: the signal and block-error filters, the
// decision to leave the channel, the jump to the best-ranked alternative
// with the same programme identification, re-ranking after failures and the
// margin counters that hold off further attempts.
#include <cstring>

#include "app/fm/bta_fm_int.h"
#include "main/trace.h"

namespace {

// Leaves a weakening FM channel for another frequency of the same programme. Signal readings and
// block errors feed two filters; once a jump is called for, bta_fm_find_af takes the front of the
// list and arms the pause wait, bta_fm_af_jump tunes, and bta_fm_jump_cmpl retries or finishes.
// The list works as a queue: its first last_unsorted entries are untried, and an attempted front
// entry is rotated to a place chosen by fail_code. With A B C D all untried and fail code 1, A
// moves to index 3, giving B C D A and last_unsorted 3.
void bta_fm_rank_af_list(tBTA_FM_CB* p_cb) {
  tBTA_FM_AF_CB& af = p_cb->af_cb;
  if (af.num_af == 0) return;
  uint16_t p;
  switch (af.fail_code) {
    case 1:
      if (af.last_rssi_idx != 0) p = af.last_rssi_idx;
      else p = af.last_rssi_idx = static_cast<uint16_t>(af.last_unsorted ? af.last_unsorted - 1 : 0);
      break;
    case 2:
      if (af.last_oshi_idx != 0) {
        p = af.last_oshi_idx;
      } else {
        // The first code 2 failure goes to the end of the untried part, or to last_rssi_idx if
        // that is not lower. With B C D A, last_unsorted 3 and last_rssi_idx 3, B lands at index 3
        // and the code 1 mark drops to 2, following A.
        p = af.last_unsorted > af.last_rssi_idx ? static_cast<uint16_t>(af.last_unsorted - 1) : af.last_rssi_idx;
        af.last_oshi_idx = p;
      }
      if (af.last_rssi_idx) --af.last_rssi_idx;
      break;
    default:
      p = static_cast<uint16_t>(af.num_af - 1);
      if (af.last_rssi_idx) --af.last_rssi_idx;
      if (af.last_oshi_idx) --af.last_oshi_idx;
      break;
  }
  if (p >= af.num_af) p = static_cast<uint16_t>(af.num_af - 1);
  const uint16_t f = af.af_freq[0];
  const uint8_t t = af.af_type[0];
  for (uint16_t i = 0; i < p; ++i) {
    af.af_freq[i] = af.af_freq[i + 1];
    af.af_type[i] = af.af_type[i + 1];
  }
  af.af_freq[p] = f;
  af.af_type[p] = t;
  if (af.last_unsorted) --af.last_unsorted;
  APPL_TRACE_EVENT("last unsorted = %d", af.last_unsorted);
  APPL_TRACE_EVENT("p_cb->last_rssi_idx = %d", af.last_rssi_idx);
  APPL_TRACE_EVENT("p_cb->last_oshi_idx = %d", af.last_oshi_idx);
}

// Prepares one attempt: the full 0xFFFF mask makes the whole programme identification count, and
// the thresholds are written before the wait for an audio pause begins.
void bta_fm_af_w4_pause(tBTA_FM_CB* p_cb, uint16_t pi) {
  APPL_TRACE_EVENT("__________ bta_fm_af_w4_pause");
  p_cb->op_flags |= BTA_FM_OP_FREQ_CHG;
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_PI_MAC0, pi, 0);
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_PI_MSK0, 0xFFFF, 0);
  APPL_TRACE_EVENT("bta_fm_af_w4_pause rssi_thresh %d, cur snr %d", p_cb->af_cb.rssi_thresh, p_cb->last_snr);
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_SCH_CTL0, p_cb->af_cb.rssi_thresh, BTA_FM_CHK);
  bta_fm_vnd_cmd_write_1b(I2C_FM_SEARCH_SNR, p_cb->last_snr ? p_cb->last_snr : 6, 0);
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_AUD_PAUS, 3, 0);
  bta_fm_set_mask(I2C_MASK_AUD_PAUSE_BIT, 0, BTA_FM_AUD_PAUSE_EVT, BTA_FM_PAUSE_TOUT_MS);
  // Setting the margin here also halts bta_fm_af_ber_filter, so block errors during the attempt do
  // not count.
  af_margin = 1;
  // Posted at once, so the jump need not wait for a real pause; bta_fm_af_jump ignores the second
  // arrival.
  bta_fm_post_msg(BTA_FM_AUD_PAUSE_EVT);
}

}  // namespace

void bta_fm_af_switch(tBTA_FM_CB* p_cb, bool on, const tBTA_FM_AF_PARAM* p_param) {
  tBTA_FM_AF_CB& af = p_cb->af_cb;
  if (!on) {
    p_cb->maint &= static_cast<uint8_t>(~BTA_FM_MAINT_AF);
    bta_fm_stop_timer(&af.ber_timer);
    if (p_cb->maint != 0x11) bta_fm_stop_timer(&p_cb->maint_timer);
    return;
  }
  // The timer lives inside the block that is cleared next, so it has to be stopped first.
  bta_fm_stop_timer(&af.ber_timer);
  std::memset(&af, 0, sizeof(af));
  uint16_t n = 0;
  const uint16_t given = p_param->af_list.num_af;
  for (uint16_t i = 0; i < BTA_RDS_MAX_AF && i < given; ++i) {
    // Other types are skipped and the kept entries close up: FM, other, FM gives n = 2, with the
    // third entry stored at index 1.
    if (p_param->af_list.af_type[i] != BTA_RDS_AF_TYPE_FM) continue;
    af.af_type[n] = BTA_RDS_AF_TYPE_FM;
    af.af_freq[n] = p_param->af_list.af_freq[i];
    ++n;
  }
  af.rssi_thresh = p_param->rssi_thresh ? p_param->rssi_thresh : p_cb->rssi_thresh;
  // Values 0 to 63 are taken as given. A request of 64 falls back to snr_crit, so 20 gives 20,
  // while an snr_crit of 40 is out of range and gives 6.
  af.snr_thresh = p_param->snr_thresh <= 63 ? p_param->snr_thresh : (p_cb->snr_crit <= 31 ? p_cb->snr_crit : 6);
  af.snr_tolerance = p_param->snr_tolerance ? p_param->snr_tolerance : 5;
  af.pi_code = p_param->pi_code;
  // Equal counts mark the whole list as untried, which bta_fm_find_af reads as the start of a new
  // round.
  af.num_af = af.last_unsorted = n;
  af.filtered_rssi = 0;
  af.scale_filtered_ber = BTA_FM_BER_INIT;
  p_cb->maint |= BTA_FM_MAINT_AF;
  if (!bta_fm_timer_running(&p_cb->maint_timer)) bta_fm_update_maint(p_cb, false);
}

// Returns true when the smoothed signal is weak. The first non-zero SNR switches the test from
// RSSI to SNR for good, until bta_fm_af_switch clears the block. Each call adds a sample, so
// calling it is never a mere query.
bool bta_fm_filter_signal(tBTA_FM_CB* p_cb, uint8_t rssi, uint8_t snr) {
  tBTA_FM_AF_CB& af = p_cb->af_cb;
  if (snr != 0) af.snr_valid = 1;
  if (af.snr_valid) {
    const uint32_t thresh = af.snr_thresh * 100u;
    // Zero means no history, so the average starts at the threshold. With a threshold of 10 and a
    // reading of 6, (600 + 1000) / 2 = 800, below 1000, hence weak.
    if (af.filtered_snr == 0) af.filtered_snr = thresh;
    // The byte is read as signed, and negative readings count as 0.
    const uint32_t sample = static_cast<uint32_t>(static_cast<int8_t>(snr) > 0 ? static_cast<int8_t>(snr) : 0) * 100u;
    af.filtered_snr = (sample + af.filtered_snr) / 2;
    APPL_TRACE_EVENT("Filtered SNR = %d thresh = %d ! cur_snr = %d", af.filtered_snr, thresh, snr);
    return af.filtered_snr < thresh;
  }
  const uint32_t thresh = af.rssi_thresh * 100u;
  if (af.filtered_rssi == 0) af.filtered_rssi = thresh;
  // RSSI moves slowly, and larger numbers mean weaker. With a threshold of 100 and a reading of
  // 116, (11600 + 150000) / 16 = 10100, just above 10000.
  af.filtered_rssi = (100u * rssi + 15u * af.filtered_rssi) / 16u;
  APPL_TRACE_EVENT("Filtered RSSI = %d thresh = %d ! cur_rssi = %d", af.filtered_rssi, thresh, rssi);
  return af.filtered_rssi > thresh;
}

bool bta_fm_af_jump_decision(tBTA_FM_CB* p_cb, uint8_t rssi, uint8_t snr) {
  tBTA_FM_AF_CB& af = p_cb->af_cb;
  APPL_TRACE_EVENT("bta_fm_af_jump_decision current CH's rssi %d, snr %d", rssi, snr);
  if (af_margin) {
    // A counter of 10 swallows nine calls; the tenth ends the margin, reloads the counter and
    // evaluates its reading normally.
    if (af_margin_counter > 1) {
      --af_margin_counter;
      return false;
    }
    af_margin = 0;
    af_margin_counter = AF_MARGIN_CNT;
  }
  if (!bta_fm_filter_signal(p_cb, rssi, snr)) {
    af.low_cnt = 0;
    return false;
  }
  ++af.low_cnt;
  // low_cnt counts weak results in a row, since one good result resets it. With SNR and a
  // tolerance of 5 the fifth one triggers; the tenth triggers in either mode.
  return (af.snr_valid && af.low_cnt >= af.snr_tolerance) || af.low_cnt >= 10;
}

// Reads the data in groups of three bytes, taking the error bits from the first byte of each. A
// trailing partial group is ignored, but a buffer shorter than three bytes counts as one errored
// block.
void bta_fm_af_ber_filter(tBTA_FM_CB* p_cb, const uint8_t* p, uint16_t len) {
  tBTA_FM_AF_CB& af = p_cb->af_cb;
  if (af_margin) return;
  if (len < 3) {
    af.scale_filtered_ber = (63u * af.scale_filtered_ber + BTA_FM_BER_ERR) / 64u;
  }
  for (uint16_t i = 0; i + 3 <= len; i += 3) {
    const uint32_t err = (p[i] & 0x0C) ? BTA_FM_BER_ERR : 0;
    af.scale_filtered_ber = (63u * af.scale_filtered_ber + err) / 64u;
  }
  APPL_TRACE_EVENT("err = %d scale_filtered_ber = %d", af.scale_filtered_ber / 8192, af.scale_filtered_ber);
  if (af.scale_filtered_ber > BTA_FM_BER_LIMIT) {
    // A running timer is not restarted, otherwise continuing errors would keep pushing its expiry
    // back. Only an average back within the limit stops it.
    if (!bta_fm_timer_running(&af.ber_timer)) {
      APPL_TRACE_EVENT("start BER timer");
      bta_fm_start_timer(&af.ber_timer, BTA_FM_INT_AF_JUMP_EVT, BTA_FM_BER_TOUT_MS);
    }
  } else {
    bta_fm_stop_timer(&af.ber_timer);
  }
}

void bta_fm_find_af(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  tBTA_FM_AF_CB& af = p_cb->af_cb;
  p_cb->pending_evt = BTA_FM_AF_JMP_EVT;
  p_bta_fm_cfg->poll_interval = BTA_FM_AF_POLL_MS;
  APPL_TRACE_EVENT("af list number in the fm stack %d", af.num_af);
  // A new round has no failures yet, so both ranking marks start from 0.
  if (af.last_unsorted == af.num_af) af.last_oshi_idx = af.last_rssi_idx = 0;
  const uint16_t cur = bta_fm_from_reg(p_cb->cur_freq);
  while (af.last_unsorted > 0) {
    if (af.af_freq[0] == cur) {
      APPL_TRACE_EVENT("bta_fm_find_af ===> find duplicate frequency");
      af.fail_code = 0;
      // Ranking with code 0 sends the current frequency to the very end and lowers last_unsorted,
      // which is what lets this loop finish.
      bta_fm_rank_af_list(p_cb);
      continue;
    }
    APPL_TRACE_EVENT("AF attempt to freq [0] = %d pi_code = [%04x]", af.af_freq[0], af.pi_code);
    p_cb->status = 0;
    bta_fm_af_w4_pause(p_cb, af.pi_code);
    // Muting is done once; later attempts in the same round stay muted until bta_fm_jump_cmpl
    // clears the flag.
    if (!p_cb->af_mute) {
      bta_fm_vnd_cmd_write_2b(I2C_FM_REG_AUD_CTL0, static_cast<uint16_t>(p_cb->aud_ctl | 2), 0);
      p_cb->af_mute = 1;
    }
    return;
  }
  p_cb->status = BTA_FM_ERR_BAD_PARAM;
  af.jump_state = BTA_FM_AF_DONE;
  bta_fm_report_now(p_cb);
  // With the list exhausted, further tries are held off: the first failure uses the first count
  // (10 by default), later ones the second (180), until the margins are cleared.
  if (!af_margin_disable_inAFFailure) {
    ++af_fail_counter;
    af_margin = 1;
    af_margin_counter = af_fail_counter <= 1 ? AF_MARGIN_CNT_1ST_FAIL : AF_MARGIN_CNT_2ND_FAIL;
    APPL_TRACE_EVENT("af_fail_counter %d, af_margin_counter %d", af_fail_counter, af_margin_counter);
  }
}

void bta_fm_af_jump(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  tBTA_FM_AF_CB& af = p_cb->af_cb;
  if (af.fail_code == BTA_FM_AF_FAIL_ABORT) {
    APPL_TRACE_EVENT("AF jump aborted");
    return;
  }
  if (af.jump_state & BTA_FM_AF_CMD_SENT) return;  // the pause came both ways: one jump
  p_cb->op_flags |= BTA_FM_OP_FREQ_CHG;
  bta_fm_stop_timer(&p_cb->op_timer);
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_AF_FREQ0, bta_fm_to_reg(af.af_freq[0]), 0);
  // The completion and failure bits are enabled before the tune starts, so that a quick result is
  // not missed.
  bta_fm_set_mask(I2C_MASK_SRH_TUNE_CMPL_BIT | I2C_MASK_SRH_TUNE_FAIL_BIT, 0, BTA_FM_RDS_FLAG_TOUT_EVT,
                  BTA_FM_FLAG_TOUT_MS);
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_SCH_TUNE, 3, BTA_FM_CHK);
  af.jump_state |= BTA_FM_AF_CMD_SENT;
}

// Runs twice per jump. The first pass re-ranks, then retries or restores the normal state, sets
// BTA_FM_AF_CMPL and writes the mask register; the second pass, seeing that flag, resets the jump
// state and reports.
void bta_fm_jump_cmpl(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  tBTA_FM_AF_CB& af = p_cb->af_cb;
  APPL_TRACE_EVENT("bta_fm_jump_cmpl status = %d cmpl= %02x", p_cb->status, af.jump_state);
  if (af.jump_state & BTA_FM_AF_CMPL) {
    af.last_unsorted = af.num_af;
    af.fail_code = 0;
    af.jump_state = 0;
    bta_fm_int_cmpl(p_cb, p_data);
    bta_fm_post_msg(BTA_FM_AF_JUMP_CMPL_EVT);
    bta_fm_vnd_cmd_write_2b(I2C_FM_REG_AUD_CTL0, static_cast<uint16_t>(p_cb->aud_ctl & ~2), 0);
    p_cb->af_mute = 0;
    return;
  }
  p_cb->pending_evt = BTA_FM_AF_JMP_EVT;  // still the jump: its reporting waits for the end
  af.low_cnt = 0;
  if (af.last_unsorted > 0) bta_fm_rank_af_list(p_cb);
  // Another attempt needs a failed status, a clear jump state, a signal that is still weak and an
  // untried entry. If the signal has recovered, the round ends here.
  if (p_cb->status >= 2 && af.jump_state == 0 &&
      bta_fm_filter_signal(p_cb, p_cb->rssi, p_cb->last_snr) && af.last_unsorted > 0) {
    bta_fm_post_msg(BTA_FM_AF_NEXT_ATMP_EVT);
    return;
  }
  p_bta_fm_cfg->poll_interval = BTA_FM_AF_POLL_MS;
  af.jump_state |= BTA_FM_AF_CMPL;
  bta_fm_restore_mask(p_cb);
  p_cb->maint |= BTA_FM_MAINT_ALLOWED;
  bta_fm_update_maint(p_cb, false);
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_PI_MSK0, 0, BTA_FM_CMPL);
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_AUD_CTL0, static_cast<uint16_t>(p_cb->aud_ctl & ~2), 0);
  p_cb->af_mute = 0;
  // With failure margins disabled, the margin set by bta_fm_af_w4_pause must be dropped here, or
  // it would go on holding back the filters.
  if (af_margin_disable_inAFFailure) af_margin = 0;
}

void bta_fm_af_abort(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  tBTA_FM_AF_CB& af = p_cb->af_cb;
  APPL_TRACE_EVENT("---- bta_fm_af_abort");
  if ((af.jump_state & BTA_FM_AF_PAUSE_TMR) == 0) {
    APPL_TRACE_EVENT("---- kill audio pause timer");
    bta_fm_stop_timer(&p_cb->op_timer);
  }
  if ((af.jump_state & BTA_FM_AF_CMD_SENT) == 0) bta_fm_vnd_cmd_write_1b(I2C_FM_REG_SCH_TUNE, 0, BTA_FM_CHK_CMPL);
  p_cb->status = BTA_FM_SCAN_ABORT;
  af.jump_state = BTA_FM_AF_DONE;
  // A pause event arriving after this finds the code in bta_fm_af_jump and starts no tune.
  af.fail_code = BTA_FM_AF_FAIL_ABORT;
}
