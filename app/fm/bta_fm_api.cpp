// FM receiver API: each request is copied into a message and posted to the
// stack task; the synchronous settings validate at once and store in the
// stack task.
#include <cstring>

#include "app/fm/bta_fm_int.h"
#include "main/trace.h"
#include "stack/btu/btu.h"

// Turns application calls into work for the stack task. Most requests fill a zeroed message buffer
// and send it; settings travel as a small record that bta_fm_store_setting applies. The margin
// variables defined here are shared with the alternate-frequency code, which counts them down and
// reloads them. Disabling, searching, tuning and combo searching also clear the margins after
// sending their request, even if no buffer was free for it.
uint16_t AF_MARGIN_CNT = 10;
uint16_t AF_MARGIN_CNT_1ST_FAIL = 10;
uint16_t AF_MARGIN_CNT_2ND_FAIL = 180;
uint8_t af_margin;
// Counts down only while af_margin is set; it starts equal to AF_MARGIN_CNT.
uint16_t af_margin_counter = 10;
uint16_t af_fail_counter;
uint8_t af_margin_disable_inAFFailure;

namespace {

constexpr tBTA_SYS_REG bta_fm_reg = {bta_fm_hdl_event, nullptr};

// A request buffer of the size every module message has; null when none is
// free (the request is then dropped, as the API allows).
template <typename T>
T* bta_fm_alloc(uint16_t event, uint16_t ls = 0) {
  static_assert(sizeof(T) <= BTA_FM_MSG_MAX, "request fits");
  auto* p = static_cast<T*>(GKI_getbuf(BTA_FM_MSG_MAX));
  if (p == nullptr) return nullptr;
  // Clearing the whole buffer gives optional parts a defined value: has_cond stays 0 when the
  // caller passes no condition.
  std::memset(static_cast<void*>(p), 0, BTA_FM_MSG_MAX);
  // These casts need every request type to begin with a BT_HDR.
  reinterpret_cast<BT_HDR*>(p)->event = event;
  reinterpret_cast<BT_HDR*>(p)->layer_specific = ls;
  return p;
}

// For requests with a single value: it travels in layer_specific, so no separate message type is
// needed.
void bta_fm_send_ls(uint16_t event, uint16_t value) {
  if (auto* p = bta_fm_alloc<BT_HDR>(event, value)) bta_sys_sendmsg(p);
}

// The synchronous settings' stores, run in the stack task.
struct tBTA_FM_SETTING {
  uint8_t which;  // 0 poll interval, 1 SNR criterion, 2 COS criterion, 3 margins, 4 clear margins
  uint32_t value;
  // Used only by the margins setting, as the first-failure and later-failure counts.
  uint16_t v2, v3;
};
void bta_fm_store_setting(void* p_args) {
  const auto* s = static_cast<const tBTA_FM_SETTING*>(p_args);
  switch (s->which) {
    case 0: p_bta_fm_cfg->poll_interval = s->value; break;
    case 1: bta_fm_cb.snr_crit = static_cast<uint8_t>(s->value); break;
    case 2:
      bta_fm_cb.cos_crit = static_cast<uint8_t>(s->value);
      // Records that a criterion was given, which the value alone could not show if it is 0.
      bta_fm_cb.cos_set = 1;
      break;
    case 3:
      AF_MARGIN_CNT = static_cast<uint16_t>(s->value);
      AF_MARGIN_CNT_1ST_FAIL = s->v2;
      AF_MARGIN_CNT_2ND_FAIL = s->v3;
      // Restarting the counter makes the new length apply at once, even to a margin already
      // running.
      af_margin_counter = AF_MARGIN_CNT;
      // Failure margins are off only when both counts are 0: 10, 0, 0 disables them, while 10, 0,
      // 180 keeps them on.
      af_margin_disable_inAFFailure = (s->v2 != 0 || s->v3 != 0) ? 0 : 1;
      break;
    default:
      // Ends a running margin and forgets earlier failures, so the next exhausted list counts as
      // the first again.
      af_margin = 0;
      af_margin_counter = AF_MARGIN_CNT;
      af_fail_counter = 0;
      break;
  }
}
// Callers already in the stack task see the setting stored on return. From other tasks it is
// stored once the stack task runs the call, and a failed post is only logged.
void bta_fm_setting(const tBTA_FM_SETTING& s) {
  if (GKI_get_taskid() == BTU_TASK) {
    tBTA_FM_SETTING copy = s;
    bta_fm_store_setting(&copy);
    return;
  }
  if (!btu_post_call(bta_fm_store_setting, &s, sizeof(s)))
    APPL_TRACE_ERROR("bta_fm: setting %d not stored (no buffer)", s.which);
}

}  // namespace

void BTA_FmEnable(uint8_t features, tBTA_FM_CBACK p_cback, uint8_t app_id) {
  APPL_TRACE_API("BTA_FmEnable");
  // The lock keeps other tasks from running during registration, which comes before the enable
  // message so that the handler is in place when the message arrives.
  GKI_sched_lock();
  bta_sys_register(BTA_ID_FM, &bta_fm_reg);
  GKI_sched_unlock();
  if (auto* p = bta_fm_alloc<tBTA_FM_API_ENABLE>(BTA_FM_API_ENABLE_EVT)) {
    p->app_id = app_id;
    p->p_cback = p_cback;
    p->features = features;
    bta_sys_sendmsg(p);
  }
}

void BTA_FmDisable() {
  APPL_TRACE_API("BTA_FmDisable");
  bta_fm_send_ls(BTA_FM_API_DISABLE_EVT, 0);
  BTA_FMclearMargin();
}

void BTA_FmReadRDS() { bta_fm_send_ls(BTA_FM_API_READ_RDS_EVT, 0); }

void BTA_FmSearchFreq(uint8_t scan_mode, uint8_t rssi_thresh, const tBTA_FM_SCH_RDS_COND* p_cond) {
  if (auto* p = bta_fm_alloc<tBTA_FM_API_SFREQ>(BTA_FM_API_SFREQ_EVT)) {
    p->scan_mode = scan_mode;
    p->rssi = rssi_thresh;
    // The condition is copied into the message, so the caller's structure need not outlive the
    // call.
    if (p_cond) {
      p->has_cond = 1;
      p->cond = *p_cond;
    }
    bta_sys_sendmsg(p);
  }
  BTA_FMclearMargin();
}

void BTA_FmTuneFreq(uint16_t freq) {
  if (auto* p = bta_fm_alloc<tBTA_FM_API_TUNE>(BTA_FM_API_TFREQ_EVT)) {
    p->freq = freq;
    bta_sys_sendmsg(p);
  }
  // A margin earned on the old channel should not delay switching on the new one.
  BTA_FMclearMargin();
}

void BTA_FmSetAudioMode(uint8_t mode) { bta_fm_send_ls(BTA_FM_API_AUD_MODE_EVT, mode); }

void BTA_FmMute(uint8_t on) {
  if (auto* p = bta_fm_alloc<tBTA_FM_API_ON>(BTA_FM_API_MUTE_EVT)) {
    p->on = on;
    bta_sys_sendmsg(p);
  }
}

void BTA_FmSetScanStep(uint8_t step) { bta_fm_send_ls(BTA_FM_API_SCANSTEP_EVT, step); }

void BTA_FmSetRDSMode(uint8_t rds_on, uint8_t af_on, const tBTA_FM_AF_PARAM* p_af) {
  if (auto* p = bta_fm_alloc<tBTA_FM_API_RDS_MODE>(BTA_FM_API_RDS_MODE_EVT)) {
    p->rds_on = rds_on;
    p->af_on = af_on;
    // Without parameters the block stays zeroed, meaning an empty list of alternatives.
    if (p_af) p->af = *p_af;
    bta_sys_sendmsg(p);
  }
}

void BTA_FmConfigAudioPath(uint8_t path) { bta_fm_send_ls(BTA_FM_API_AUD_PATH_EVT, path); }
void BTA_FmReadAudioQuality(uint8_t on) { bta_fm_send_ls(BTA_FM_API_AUD_DATA_EVT, on); }
void BTA_FmConfigDeemphasis(uint8_t value) { bta_fm_send_ls(BTA_FM_API_DEEMPHA_EVT, value); }
void BTA_FmSetRegion(uint8_t region) { bta_fm_send_ls(BTA_FM_API_SET_REG_EVT, region); }
void BTA_FmEstNoiseFloor(uint8_t level) { bta_fm_send_ls(BTA_FM_API_NFE_EVT, level); }
void BTA_FmSetRdsRbds(uint8_t type) { bta_fm_send_ls(BTA_FM_API_RDS_TYPE_EVT, type); }

void BTA_FmConfigBlendSoftMuteParams(const uint8_t* p_params) {
  if (p_params == nullptr) return;
  if (auto* p = bta_fm_alloc<tBTA_FM_API_BLEND>(BTA_FM_API_BLEND_MUTE_EVT)) {
    // The size comes from the message field, so the caller must supply at least that many bytes.
    std::memcpy(p->params, p_params, sizeof(p->params));
    bta_sys_sendmsg(p);
  }
}

void BTA_FmVolumeControl(uint16_t volume) { bta_fm_send_ls(BTA_FM_API_VOLUME_EVT, volume); }

void BTA_FmComboSearch(uint16_t start, uint16_t end, uint8_t rssi, uint8_t dir, uint8_t method, uint8_t multi,
                       const tBTA_FM_SCH_RDS_COND* p_cond) {
  if (auto* p = bta_fm_alloc<tBTA_FM_API_COMBO>(BTA_FM_API_COMBO_SFREQ_EVT)) {
    p->start = start;
    p->end = end;
    p->rssi = rssi;
    p->dir = dir;
    p->method = method;
    p->multi = multi;
    if (p_cond) {
      p->has_cond = 1;
      p->cond = *p_cond;
    }
    bta_sys_sendmsg(p);
  }
  BTA_FMclearMargin();
}

void BTA_FmSearchAbort() { bta_fm_send_ls(BTA_FM_API_ABORT_EVT, 0); }

// Rejects zero and negative intervals before the cast to unsigned, where -1 would become a huge
// interval. The jump code writes the same field, so a later jump replaces this value.
tBTA_FM_STATUS BTA_FmSetSignalNotifSetting(int32_t poll_interval_ms) {
  if (poll_interval_ms <= 0) return BTA_FM_ERR_BAD_PARAM;
  bta_fm_setting({0, static_cast<uint32_t>(poll_interval_ms), 0, 0});
  return BTA_FM_OK;
}

// Only the first criteria byte is used. Type 1, the SNR, accepts 0 to 31; type 2, the COS, accepts
// any byte. So 32 is refused for type 1 but stored for type 2.
tBTA_FM_STATUS BTA_FmSetSchCriteria(uint8_t type, const uint8_t* p_criteria) {
  const uint8_t v = p_criteria ? p_criteria[0] : 0;
  if (p_criteria == nullptr || (type != 1 && type != 2) || (type == 1 && v >= 32)) {
    APPL_TRACE_ERROR("Illegal Search Criteria type : 0x%02x snr = %d", type, v);
    return BTA_FM_ERR_BAD_PARAM;
  }
  bta_fm_setting({static_cast<uint8_t>(type == 1 ? 1 : 2), v, 0, 0});
  return BTA_FM_OK;
}

// The first count is the ordinary margin, the others apply after an exhausted list. Passing 0 for
// both failure counts turns failure margins off.
void BTA_FmsetMargin(uint16_t margin_cnt, uint16_t first_fail_cnt, uint16_t second_fail_cnt) {
  bta_fm_setting({3, margin_cnt, first_fail_cnt, second_fail_cnt});
}

// Keeps the configured lengths and resets only the running state.
void BTA_FMclearMargin() { bta_fm_setting({4, 0, 0, 0}); }
