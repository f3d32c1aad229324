// FM transmitter operations: power, frequency, configuration, mute, audio
// chirp; the best-channel scan over segments and the interference
// notification; the RDS encoder's start, item updates and raw blocks.
#include <cstring>

#include "app/fmtx/bta_fmtx_int.h"
#include "main/trace.h"

namespace {

// Transmitter requests are turned into register reads and writes, with pending_op recording which
// operation is under way. An operation ends by being marked done after its writes, by an interrupt
// armed beforehand, or by a completion message posted here when no hardware reply is due. The
// control block also shadows several registers, so that single bit fields can be changed without a
// read. A best-channel scan runs in rounds: a segment is started, its levels are read and ranked,
// and the callback step either reports the list or starts a timer that leads to the next segment.
void cfg_pwr(tBTA_FMTX_CB* p_cb, uint8_t v) {
  // Bit 0 is the on/off bit owned by bta_fmtx_power, so it is carried over: with pa at 0x21, a
  // value of 0x10 gives 0x11.
  p_cb->pa = static_cast<uint8_t>(v | (p_cb->pa & 1));
  bta_fmtx_write8(I2C_FMTX_REG_PA_CTRL, p_cb->pa);
  bta_fmtx_mark_done(p_cb);
}
void cfg_aud_mode(tBTA_FMTX_CB* p_cb, uint8_t v) {
  p_cb->aud_mode = v;
  bta_fmtx_read(I2C_FMTX_REG_CTRL_SET, 1);  // merged and written back when read
}
void cfg_vol(tBTA_FMTX_CB* p_cb, uint8_t v) {
  bta_fmtx_write8(I2C_FMTX_REG_DEV_SET, v);
  bta_fmtx_mark_done(p_cb);
}
// The region is only stored here; the operation is not marked done, because the control register
// must first be read so the new setting can be merged into it.
void cfg_region(tBTA_FMTX_CB* p_cb, uint8_t v) {
  p_cb->region = v;
  bta_fmtx_read(I2C_FMTX_REG_CTRL_SET, 1);
}
void cfg_bw(tBTA_FMTX_CB* p_cb, uint8_t v) {
  p_cb->bw_idx = v;
  bta_fmtx_write8(I2C_FMTX_REG_CHNL_BW_SET, v);
  bta_fmtx_mark_done(p_cb);
}
void cfg_preemph(tBTA_FMTX_CB* p_cb, uint8_t v) {
  p_cb->preemph = v;
  bta_fmtx_read(I2C_FMTX_REG_CTRL_SET, 1);
}
// The path occupies bits 2 and 3 of the control register, so v must be 0 to 3 or it would spill
// into the neighbouring bits. With ctrl at 0x4D, path 2 gives 0x49.
void cfg_aud_path(tBTA_FMTX_CB* p_cb, uint8_t v) {
  p_cb->ctrl = static_cast<uint8_t>((p_cb->ctrl & 0xF3) | (v << 2));
  bta_fmtx_write8(I2C_FMTX_REG_CTRL_SET, p_cb->ctrl);
  bta_fmtx_co_aud_path(v);
  bta_fmtx_mark_done(p_cb);
}
using tCFG_ACT = void (*)(tBTA_FMTX_CB*, uint8_t);
// Indexed directly by configuration type, so the order must match the type constants and the names
// in cfg_code; bta_fmtx_do_cfg checks the range before the lookup.
constexpr tCFG_ACT bta_fmtx_cfg_act[] = {cfg_pwr, cfg_aud_mode, cfg_vol, cfg_region, cfg_bw, cfg_preemph, cfg_aud_path};

const char* cfg_code(uint8_t t) {
  static constexpr const char* k[] = {"BTA_FMTX_CFG_TP_PWR", "BTA_FMTX_CFG_TP_AUD_MODE", "BTA_FMTX_CFG_TP_VOL",
                                      "BTA_FMTX_CFG_TP_REG", "BTA_FMTX_CFG_TP_BW",       "BTA_FMTX_CFG_TP_PREEMP",
                                      "BTA_FMTX_CFG_TP_AUD_PATH"};
  // The trace in bta_fmtx_do_cfg runs before the range check, so an unknown type has to be handled
  // here.
  return t < 7 ? k[t] : "Unknow CFG sub code";
}

// Ends an operation that has no hardware reply to wait for, such as a rejected request. Callers
// set pending_op and any failure status first, since the flag is added to what is already there.
void post_cmpl(tBTA_FMTX_CB* p_cb) {
  p_cb->pending_op |= BTA_FMTX_OP_DONE;
  bta_fmtx_post(BTA_FMTX_INT_CMPL_EVT);
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// RDS items.
void rds_pi(uint16_t pi) { bta_fmtx_write16(I2C_FMTX_REG_PI_SET, pi); }
void rds_pty(tBTA_FMTX_CB* p_cb, uint8_t pty) {
  // The programme type takes bits 2 to 6, and the mask 0x83 keeps the bits around it: type 10 is
  // stored as 0x28.
  p_cb->rds_type = static_cast<uint8_t>((p_cb->rds_type & 0x83) | ((pty & 0x1F) << 2));
  bta_fmtx_write8(I2C_FMTX_REG_RDS_TYPE, p_cb->rds_type);
}
void rds_ps(tBTA_FMTX_CB* p_cb, const tBTA_FMTX_RDS_PS& ps) {
  // The low two bits tell the kind of text: 0 or 1 for programme service, 2 or 3 for radio text.
  // The programme type above them is preserved.
  p_cb->rds_type = static_cast<uint8_t>((p_cb->rds_type & 0xFC) | (ps.ps_type ? 1 : 0));
  bta_fmtx_write8(I2C_FMTX_REG_RDS_TYPE, p_cb->rds_type);
  bta_fmtx_write8(I2C_FMTX_REG_SCRL_RATE, ps.scrl_rate);
  // The PS mode goes into bits 2 to 5 of the shadow. Bits 0 and 1 must survive, because updates
  // and raw data test them to learn which RDS mode is running.
  p_cb->rds_mode = static_cast<uint8_t>((p_cb->rds_mode & 0xC3) | ((ps.ps_mode & 0x0F) << 2));
  bta_fmtx_write8(I2C_FMTX_REG_PS_MODE, ps.ps_mode);
  bta_fmtx_write8(I2C_FMTX_REG_RDS_MODE, p_cb->rds_mode);
  bta_fmtx_write8(I2C_FMTX_REG_DISP_SIZE, ps.disp_size);
  bta_fmtx_write_block(I2C_FMTX_REG_RDS_DATA, ps.text, ps.len < BTA_FMTX_MAX_PS ? ps.len : BTA_FMTX_MAX_PS);
}
void rds_rt(tBTA_FMTX_CB* p_cb, const tBTA_FMTX_RDS_RT& rt) {
  // An empty text writes 2 to the commit register, the same value used to switch RDS off, and
  // leaves the type shadow and the text data untouched.
  if (rt.len == 0) {
    bta_fmtx_write8(I2C_FMTX_REG_RDS_COMIT, 2);
    return;
  }
  p_cb->rds_type = static_cast<uint8_t>((p_cb->rds_type & 0xFC) | 2 | (rt.ab_flag ? 1 : 0));
  bta_fmtx_write8(I2C_FMTX_REG_RDS_TYPE, p_cb->rds_type);
  bta_fmtx_write8(I2C_FMTX_REG_TOGL_AB, 1);
  bta_fmtx_write_block(I2C_FMTX_REG_RDS_DATA, rt.text, rt.len < BTA_FMTX_MAX_RT ? rt.len : BTA_FMTX_MAX_RT);
}
void rds_af(tBTA_FMTX_CB* p_cb, uint16_t f) {
  const uint16_t low = bta_fmtx_low(p_cb), high = bta_fmtx_high(p_cb);
  // A frequency outside the band is silently skipped, with no register written.
  if (f < low || f > high) return;
  p_cb->rds_type &= 0xFC;
  bta_fmtx_write8(I2C_FMTX_REG_RDS_TYPE, p_cb->rds_type);
  // Codes count from 1 at the low band edge in steps of 10 frequency units: with a low edge of
  // 8750, 8750 gives 1 and 8760 gives 2.
  bta_fmtx_write8(I2C_FMTX_REG_AF, static_cast<uint8_t>((f - low + 10) / 10));
}

void set_item(tBTA_FMTX_CB* p_cb, uint8_t type, const uint8_t* d) {
  switch (type) {
    case BTA_FMTX_RDST_RT: {
      tBTA_FMTX_RDS_RT rt;
      // The item arrives as plain bytes with no promise of alignment, so it is copied into a real
      // structure instead of being cast.
      std::memcpy(&rt, d, sizeof(rt));
      rds_rt(p_cb, rt);
      break;
    }
    case BTA_FMTX_RDST_PS: {
      tBTA_FMTX_RDS_PS ps;
      std::memcpy(&ps, d, sizeof(ps));
      rds_ps(p_cb, ps);
      break;
    }
    case BTA_FMTX_RDST_AF: rds_af(p_cb, le16(d)); break;
    case BTA_FMTX_RDST_PI: rds_pi(le16(d)); break;
    case BTA_FMTX_RDST_RPTOR: bta_fmtx_write8(I2C_FMTX_REG_RDS_RPTR, d[0]); break;
    case BTA_FMTX_RDST_PTY: rds_pty(p_cb, d[0]); break;
    default: break;
  }
}

// Segment start of the best-channel scan.
void scan_segment(tBTA_FMTX_CB* p_cb) {
  p_cb->scan_active = 1;
  APPL_TRACE_DEBUG("RSSI scan start = %d end = %d", p_cb->scan_start, p_cb->scan_end);
  APPL_TRACE_DEBUG("segment %d - %d", p_cb->scan_start, p_cb->scan_end);
  if (p_cb->scan_end != p_cb->scan_start) bta_fmtx_write8(I2C_FM_REG_PAGE_CXT, 1);
  // The interrupt is armed before the range is written, so that a fast completion is not missed.
  bta_fmtx_arm_intr(p_cb, FMTX_IRQ_SCAN_DONE, false);
  bta_fmtx_write16(I2C_FMTX_SCAN_START, p_cb->scan_start);
  bta_fmtx_write16(I2C_FMTX_SCAN_END, p_cb->scan_end);
}

uint16_t seg_end(const tBTA_FMTX_CB* p_cb) {
  // The end is inclusive and capped at the band edge. From 8750 with a step of 10 and a width of
  // 50 it is 9250, and the following segment then starts at 9260.
  const uint32_t e = p_cb->scan_start + static_cast<uint32_t>(bta_fmtx_step(p_cb)) * p_cb->scan_width;
  const uint16_t high = bta_fmtx_high(p_cb);
  return e < high ? static_cast<uint16_t>(e) : high;
}

// The notification request's common part; with a mask it is a new request.
void intf_request(tBTA_FMTX_CB* p_cb, const uint8_t* p_mask, bool post) {
  bta_sys_stop_timer(&p_cb->notif_timer);
  p_cb->pending_op |= BTA_FMTX_OP_DONE;
  bool sent = false;
  // A new mask drops the previous audio and level results; without one, the current mask is simply
  // put into effect again. Bit 0 asks for periodic checks and bit 1 for audio detection.
  if (p_mask) {
    p_cb->aud_det = 0xFF;
    p_cb->rssi = 0;
    p_cb->notif_mask = *p_mask;
    if (p_cb->notif_mask & 2) {
      bta_fmtx_write8(I2C_FMTX_REG_AUD_DET, 0x20);
      sent = true;
    }
  }
  // The timer takes precedence: with both bits set no audio interrupt is armed here, and the audio
  // state is read on each periodic round instead.
  if (p_cb->notif_mask & 1) {
    bta_sys_start_timer(&p_cb->notif_timer, BTA_FMTX_NOTF_TOUT_EVT, static_cast<int32_t>(p_bta_fmtx_cfg->notif_period_ms));
  } else if (p_cb->notif_mask & 2) {
    bta_fmtx_arm_intr(p_cb, FMTX_IRQ_AUD_DETECT, true);
    return;
  }
  // A message is posted only if the caller wants one and no register was written above. Mask 1 or
  // 0 therefore posts, while mask 3 does not.
  if (!sent && post) bta_fmtx_post(BTA_FMTX_INT_CMPL_EVT);
}

}  // namespace

// ---------------------------------------------------------------------------
// Power, frequency, configuration, mute, chirp, abort

void bta_fmtx_power(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  // Any value other than 1 switches off. The result is kept in pa, so a later power-level change
  // preserves the on/off state.
  p_cb->pa = p_data->u8.v1 == 1 ? static_cast<uint8_t>(p_cb->pa | 1) : static_cast<uint8_t>(p_cb->pa & 0xFE);
  p_cb->pending_op = BTA_FMTX_POWER_EVT;
  bta_fmtx_write8(I2C_FMTX_REG_PA_CTRL, p_cb->pa);
  bta_fmtx_mark_done(p_cb);
}

void bta_fmtx_set_freq(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  p_cb->pending_op = BTA_FMTX_SET_FREQ_EVT;
  const uint16_t f = p_data->freq.freq, low = bta_fmtx_low(p_cb), high = bta_fmtx_high(p_cb),
                 s = bta_fmtx_step(p_cb);
  // The frequency must lie in the band and on the channel grid; a rejected one leaves the stored
  // channel and the hardware as they were.
  if (f < low || f > high || (f - low) % s != 0) {
    APPL_TRACE_DEBUG("Frequency(%d) out of range or does not match bandwidth setting", f);
    APPL_TRACE_DEBUG("region = %d tune_freq = %d", p_cb->region, f);
    APPL_TRACE_DEBUG("low = %d high = %d", low, high);
    p_cb->status = BTA_FMTX_FREQ_ERR;
    post_cmpl(p_cb);
    return;
  }
  // Channels are numbered from the low edge: with low at 8750 and a step of 10, 8800 is channel 5.
  // The operation is not marked done here, as the armed channel-set interrupt signals its end.
  p_cb->chnl = static_cast<uint16_t>((f - low) / s);
  APPL_TRACE_DEBUG("freq= %d bw = %d low_bound = %d chnl setting = %d", f, s, low, p_cb->chnl);
  bta_fmtx_arm_intr(p_cb, FMTX_IRQ_CHNL_SET, false);
  bta_fmtx_write16(I2C_FMTX_REG_CHNL_SET, p_cb->chnl);
}

void bta_fmtx_do_cfg(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  const uint8_t type = p_data->u8.v1, value = p_data->u8.v2;
  p_cb->pending_op = BTA_FMTX_CFG_EVT;
  APPL_TRACE_DEBUG("bta_fmtx_do_cfg: %s value %d", cfg_code(type), value);
  if (type > BTA_FMTX_CFG_TP_AUD_PATH) {
    p_cb->pending_op = static_cast<uint8_t>((type & 7) << 4 | BTA_FMTX_CFG_EVT);  // the report names the type
    p_cb->status = BTA_FMTX_FAIL;
    APPL_TRACE_DEBUG("unknown configuration type.");
    post_cmpl(p_cb);
    return;
  }
  // The type is packed above the event, so type 3 adds 0x30. This must precede the handler call,
  // because the handler may mark the operation done.
  p_cb->pending_op = static_cast<uint8_t>(type << 4 | BTA_FMTX_CFG_EVT);
  bta_fmtx_cfg_act[type](p_cb, value);
}

void bta_fmtx_mute_act(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  p_cb->pending_op = BTA_FMTX_MUTE_EVT;
  bta_fmtx_write8(I2C_FMTX_REG_MUTE, p_data->u8.v1);
  bta_fmtx_mark_done(p_cb);
}

void bta_fmtx_chirp(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  p_cb->pending_op = BTA_FMTX_CHIRP_EVT;
  const uint8_t mode = p_data->chirp.mode;
  uint8_t c = 0;
  // The pointer serves only as a flag; the eight little-endian coefficients are taken from the
  // array inside the message. Bit 2 of the control value records that they were loaded, and the
  // control register is written last so they are already in place.
  if (p_data->chirp.p_coef) {
    for (uint8_t i = 0; i < 8; ++i)
      bta_fmtx_write16(static_cast<uint8_t>(I2C_FMTX_REG_CHIRP_COEF0 + 2 * i), le16(p_data->chirp.coef + 2 * i));
    c = 4;
  }
  if (mode == 2) bta_fmtx_write8(I2C_FMTX_REG_AUD_DET, 0x20);
  bta_fmtx_write8(I2C_FMTX_REG_CHIRP_CTRL, static_cast<uint8_t>(c | mode));
  bta_fmtx_mark_done(p_cb);
}

// Nothing is stopped at once. Moving the end to the band edge makes the next check treat the
// current segment as the last, so the channels ranked so far are still reported.
void bta_fmtx_abort(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) { p_cb->scan_end = bta_fmtx_high(p_cb); }

// ---------------------------------------------------------------------------
// Best-channel scan

void bta_fmtx_sch_chnl(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  p_cb->pending_op = BTA_FMTX_BCHNL_EVT;
  // The pause between segments is over. bta_fmtx_bchnl_cback has already advanced scan_start, so
  // just the end is worked out here, unless an abort has moved it to the band edge.
  if (p_data->hdr.event == BTA_FMTX_INT_SCAN_EVT) {
    if (p_cb->scan_end >= bta_fmtx_high(p_cb)) {
      post_cmpl(p_cb);
      return;
    }
    p_cb->scan_end = seg_end(p_cb);
    scan_segment(p_cb);
    return;
  }
  if (p_cb->scan_active) {
    // Answered here: the running scan, its list, its segment and the
    // register page stay as they are.
    APPL_TRACE_ERROR("Best Channel Search Active, Second Attempt Failed.");
    tBTA_FMTX_BCHNL_DATA b{};
    b.status = BTA_FMTX_BUSY;
    if (bta_fmtx_p_cback) bta_fmtx_p_cback(BTA_FMTX_BCHNL_EVT, &b);
    // Cleared so that the posted completion does not pass for a second answer to the search.
    p_cb->pending_op = BTA_FMTX_OP_NONE;
    bta_fmtx_post(BTA_FMTX_INT_CMPL_EVT);
    return;
  }
  const uint8_t count = p_data->u8.v1;
  if (p_cb->p_chnl_list) GKI_freebuf(p_cb->p_chnl_list);
  p_cb->p_chnl_list = nullptr;
  // The count stays 0 until the new list exists, so a failed allocation cannot leave a count
  // without a list.
  p_cb->num_chnl = 0;
  if (count > 0) {
    p_cb->p_chnl_list = static_cast<tBTA_FMTX_CHNL*>(GKI_getbuf(static_cast<uint16_t>(count * sizeof(tBTA_FMTX_CHNL))));
    if (p_cb->p_chnl_list == nullptr) {
      p_cb->status = BTA_FMTX_FAIL;
      post_cmpl(p_cb);
      return;
    }
    // A zero rssi marks a free slot, which any measured channel displaces, since ranked values are
    // at least 1.
    std::memset(p_cb->p_chnl_list, 0, count * sizeof(tBTA_FMTX_CHNL));
  }
  // The start and width must be set before seg_end, which computes from both. A count of 0 still
  // scans the band, with nothing ranked.
  p_cb->scan_start = bta_fmtx_low(p_cb);
  p_cb->num_chnl = count;
  p_cb->scan_width = p_data->u8.v2 ? BTA_FMTX_SCAN_WIDTH_NARROW : BTA_FMTX_SCAN_WIDTH_WIDE;
  p_cb->scan_end = seg_end(p_cb);
  scan_segment(p_cb);
}

void bta_fmtx_read_rssi(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  // An interference check covers one channel, so a single level byte is enough. The request is
  // then renewed for the next round without posting a completion.
  if (p_cb->pending_op == BTA_FMTX_INTF_EVT) {
    bta_fmtx_read(I2C_FMTX_SCAN_START, 1);
    if (p_cb->notif_mask & 2) bta_fmtx_read(I2C_FMTX_REG_AUD_DET, 2);
    intf_request(p_cb, nullptr, false);
    p_cb->pending_op |= BTA_FMTX_OP_DONE;
    return;
  }
  APPL_TRACE_DEBUG("#### bta_fmtx_read_rssi, switch to RX context while scanning");
  // The levels are read from register page 0; bta_fmtx_bchnl_cback or the next multi-channel
  // segment selects page 1 again.
  bta_fmtx_write8(I2C_FM_REG_PAGE_CXT, 0);
  bta_fmtx_read(I2C_FM_REG_PRESET_STA, BTA_FMTX_PRESET_LEN);
  if (p_cb->notif_mask == 2) bta_fmtx_arm_intr(p_cb, FMTX_IRQ_AUD_DETECT, true);
  bta_fmtx_mark_done(p_cb);
}

void bta_fmtx_rank(tBTA_FMTX_CB* p_cb, const uint8_t* d, uint16_t n) {
  tBTA_FMTX_CHNL* l = p_cb->p_chnl_list;
  const uint16_t step = bta_fmtx_step(p_cb);
  // A zero byte ends the samples. Frequencies are derived from scan_start, so ranking has to
  // happen before bta_fmtx_bchnl_cback moves it to the next segment.
  for (uint16_t i = 0; i < n && d[i] != 0; ++i) {
    if (l == nullptr) break;
    // The level is a negative number in seven bits, and m is its magnitude: 0xB0 masks to 48 and
    // gives 80, meaning -80. A larger m is a weaker signal and therefore a better channel for
    // transmitting.
    const uint8_t m = static_cast<uint8_t>(128 - (d[i] & 0x7F));
    const uint16_t f = static_cast<uint16_t>(p_cb->scan_start + i * step);
    for (uint8_t k = 0; k < p_cb->num_chnl; ++k) {
      // The list is sorted by falling m, and on a tie the earlier channel stays ahead. With 90,
      // 70, 0 in the list, 80 goes to index 1, 70 moves down and the last entry drops out.
      if (l[k].rssi >= m) continue;
      std::memmove(&l[k + 1], &l[k], (p_cb->num_chnl - k - 1) * sizeof(tBTA_FMTX_CHNL));
      l[k] = {f, m, 0};
      break;
    }
  }
  if (l)
    for (uint8_t k = 0; k < p_cb->num_chnl; ++k) APPL_TRACE_DEBUG("chanl[%d] freq = %d rssi = -%d", k, l[k].freq, l[k].rssi);
}

void bta_fmtx_bchnl_cback(tBTA_FMTX_CB* p_cb) {
  tBTA_FMTX_BCHNL_DATA b{};
  b.status = p_cb->status;
  // Finished when not even one more channel fits below the band edge. This is tested before the
  // status, so a failure in the last segment still delivers the list along with its status.
  if (p_cb->scan_end + bta_fmtx_step(p_cb) > bta_fmtx_high(p_cb)) {
    p_cb->scan_active = 0;
    b.count = p_cb->num_chnl;
    b.p_list = p_cb->p_chnl_list;
    if (bta_fmtx_p_cback) bta_fmtx_p_cback(BTA_FMTX_BCHNL_EVT, &b);
    // The list is released as soon as the callback returns, so the receiver must copy whatever it
    // wants to keep.
    if (p_cb->p_chnl_list) GKI_freebuf(p_cb->p_chnl_list);
    p_cb->p_chnl_list = nullptr;
    // Page 1 is selected again before the PA register is restored from its shadow.
    bta_fmtx_write8(I2C_FM_REG_PAGE_CXT, 1);
    bta_fmtx_write8(I2C_FMTX_REG_PA_CTRL, p_cb->pa);
  } else if (p_cb->status != BTA_FMTX_OK) {
    // A failure midway reports the status with no list. The buffer is not released in this branch;
    // the next search request frees it.
    p_cb->scan_active = 0;
    if (bta_fmtx_p_cback) bta_fmtx_p_cback(BTA_FMTX_BCHNL_EVT, &b);
    bta_fmtx_write8(I2C_FM_REG_PAGE_CXT, 1);
  } else {
    p_cb->scan_start = static_cast<uint16_t>(p_cb->scan_end + bta_fmtx_step(p_cb));
    bta_sys_start_timer(&p_cb->scan_timer, BTA_FMTX_INT_SCAN_EVT, static_cast<int32_t>(p_bta_fmtx_cfg->scan_pause_ms));
  }
}

// Restarts the pause and leaves the segment bounds alone, which puts off the next segment.
void bta_fmtx_scan_timer(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  bta_sys_start_timer(&p_cb->scan_timer, BTA_FMTX_INT_SCAN_EVT, static_cast<int32_t>(p_bta_fmtx_cfg->scan_pause_ms));
}

// ---------------------------------------------------------------------------
// Interference notification

void bta_fmtx_get_intf(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  // Only an application request carries a new mask; a null message or another event renews the
  // stored one.
  const bool request = p_data != nullptr && p_data->hdr.event == BTA_FMTX_API_INTF_EVT;
  intf_request(p_cb, request ? &p_data->u8.v1 : nullptr, true);
}

void bta_fmtx_intf_notif(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  p_cb->pending_op = BTA_FMTX_INTF_EVT;
  // Start and end are both the current frequency, so a single channel is measured;
  // bta_fmtx_read_rssi recognises this case by the pending event set above.
  APPL_TRACE_DEBUG("RSSI scan start = %d end = %d", p_cb->cur_freq, p_cb->cur_freq);
  bta_fmtx_arm_intr(p_cb, FMTX_IRQ_SCAN_DONE, false);
  bta_fmtx_write16(I2C_FMTX_SCAN_START, p_cb->cur_freq);
  bta_fmtx_write16(I2C_FMTX_SCAN_END, p_cb->cur_freq);
}

void bta_fmtx_aud_detect(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  p_cb->pending_op = BTA_FMTX_INTF_EVT;
  bta_fmtx_read(I2C_FMTX_REG_AUD_DET, 2);
  // Armed again after each detection so that later ones are noticed too.
  bta_fmtx_arm_intr(p_cb, FMTX_IRQ_AUD_DETECT, true);
}

// ---------------------------------------------------------------------------
// RDS encoder

void bta_fmtx_rds_init(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  const tBTA_FMTX_API_RDS_INIT& m = p_data->rds_init;
  p_cb->rds_mode = m.mode;
  p_cb->pending_op = static_cast<uint8_t>((m.mode & 7) << 4 | BTA_FMTX_RDS_INIT_EVT);
  uint8_t commit = 1;
  switch (m.mode) {
    case BTA_FMTX_RDS_ENCODER:
      // As with the chirp coefficients, the pointer is only a flag and the values come from the
      // message itself. Without them the configured identification and programme type are used and
      // no PS text is sent.
      if (m.p_params) {
        rds_pi(m.params.pi);
        rds_pty(p_cb, m.params.pty);
        rds_ps(p_cb, m.params.ps);
      } else {
        rds_pi(p_bta_fmtx_cfg->dflt_pi);
        rds_pty(p_cb, p_bta_fmtx_cfg->dflt_pty);
      }
      break;
    case BTA_FMTX_RDS_OFF: commit = 2; break;
    case BTA_FMTX_RDS_RAW: break;
    default:
      p_cb->pending_op |= BTA_FMTX_OP_DONE;
      APPL_TRACE_ERROR("Unknown RDS mode is being requested");
  }
  // Masked because rds_ps may have merged the PS mode into the higher bits. For the same reason
  // the mode register is written after the items, and the commit comes last.
  bta_fmtx_co_rds_init(p_cb->rds_mode & 3);
  bta_fmtx_write8(I2C_FMTX_REG_RDS_MODE, p_cb->rds_mode);
  bta_fmtx_arm_intr(p_cb, FMTX_IRQ_RDS_DONE, false);
  bta_fmtx_write8(I2C_FMTX_REG_RDS_COMIT, commit);
}

void bta_fmtx_rds_upd(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  const uint8_t type = p_data->rds_upd.type;
  p_cb->pending_op = BTA_FMTX_RDS_UPD_EVT;
  // Items can be changed only while the encoder mode runs; otherwise the update fails before any
  // register is touched.
  if ((p_cb->rds_mode & 3) == BTA_FMTX_RDS_ENCODER && type <= BTA_FMTX_RDST_PTY) {
    p_cb->pending_op = static_cast<uint8_t>(type << 4 | BTA_FMTX_RDS_UPD_EVT);
    set_item(p_cb, type, p_data->rds_upd.data);
    bta_fmtx_write8(I2C_FMTX_REG_RDS_COMIT, 1);
    bta_fmtx_mark_done(p_cb);
    return;
  }
  p_cb->status = BTA_FMTX_FAIL;
  post_cmpl(p_cb);
}

void bta_fmtx_raw_data(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  const tBTA_FMTX_API_RDS_RAW& m = p_data->raw;
  p_cb->pending_op = BTA_FMTX_RDS_CMPL_EVT;
  if ((p_cb->rds_mode & 3) != BTA_FMTX_RDS_RAW || (m.len > 0 && m.p_data == nullptr)) {
    APPL_TRACE_ERROR("update RDS raw data in wrong mode");
    p_cb->status = BTA_FMTX_FAIL;
    post_cmpl(p_cb);
    return;
  }
  // Pieces from the end of the block towards its start.
  uint16_t r = m.len;
  // With 600 bytes and a limit of 250, the pieces start at 350, 100 and 0, so the short one is the
  // beginning of the block. The limit must fit in 8 bits because of the length cast.
  while (r > 0) {
    const uint16_t n = r < BTA_FMTX_VSC_MAX_DATA ? r : BTA_FMTX_VSC_MAX_DATA;
    bta_fmtx_write_block(I2C_FMTX_REG_RDS_DATA, m.p_data + (r - n), static_cast<uint8_t>(n));
    r = static_cast<uint16_t>(r - n);
  }
  // One commit covers all the pieces, and its interrupt completes the operation. A length of 0
  // skips the loop and still commits.
  bta_fmtx_arm_intr(p_cb, FMTX_IRQ_RDS_DONE, false);
  bta_fmtx_write8(I2C_FMTX_REG_RDS_COMIT, 1);
}
