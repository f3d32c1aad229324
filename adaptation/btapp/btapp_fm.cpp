// FM receiver adapter: framework subsystem FM (single client, no data
// channel) in front of the application layer's FM receiver, the FM
// call-outs into the RDS decoder, and the decoder's items back to the
// framework. Framework messages arrive in the server thread and only call
// the API; module and decoder events arrive in the stack task. The waits
// around a tune (mute, then tune; unmute before the report) are stack-task
// timers, so no profile stalls behind them.
#include "adaptation/btapp/btapp_fm.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "adaptation/zml-if/server/zml_ifs_ids.h"
#include "app/fm/bta_fm_api.h"
#include "app/fm/bta_rds_api.h"
#include "kernel/byte_stream.h"
#include "main/trace.h"
#include "main/zml_cfg.h"
#include "platform/log.h"
#include "stack/btu/btu.h"
#include "transport/ksv_vsc.h"

namespace {

constexpr const char* kTag = "BTAPP_FM";
// Values of seq, which tells the event handler what an answer belongs to: kSeqBlend while enabling
// waits for the blend and soft mute answer, kSeqStep while it waits for the scan step answer,
// kSeqIdle when an answer is to an ordinary request.
constexpr uint8_t kSeqIdle = 0, kSeqBlend = 240, kSeqStep = 241;
constexpr uint32_t kTuneMuteWaitMs = 400;
constexpr uint32_t kUnmuteWaitMs = 200;
constexpr int32_t kPollAfterTuneMs = 3000;
// RSSI search thresholds, indexed by the audio mode. Users mask the mode with 3, so an index stays
// within the four entries.
constexpr uint8_t rssi_thresh_audio[4] = {85, 70, 85, 85};

// State of the receiver as last reported by the module. Access goes through fm_mutex, and
// assigning {} puts the whole block back to off.
struct tBTAPP_FM_CB {
  uint8_t enabled;
  uint8_t enabling;  // an enable was asked for and is not reported yet
  // Taken from the RDS mode report, not from the request, so it can be sent again when only the AF
  // data changes.
  uint8_t rds_on;
  uint8_t mute;
  uint8_t aud_mode;
  uint8_t scan_step;
  // In units of 10 kHz, as the AF list has them: 9950 is 99.5 MHz. It is 0 after an enable, until
  // a tune, search or AF jump report fills it.
  uint16_t cur_freq;
  // Set once an AF event arrives with AF on. While it is 0, btapp_fm_set_rds sends an empty list
  // and PI code 0.
  uint8_t af_valid;
  uint8_t af_on;
  // 0 means that no PI code has come since the last clear; the PI event relies on this.
  uint16_t pi_code;
  uint8_t seq;
};
// The block is read and written by the server thread and the stack task.
std::mutex fm_mutex;
tBTAPP_FM_CB btapp_fm_cb;
tBTA_RDS_AF_LIST btapp_fm_af_list;
// True once the margins were sent. The disable report clears it, so they are sent again after the
// next enable.
bool af_margin_flag;
int zml_if_fm_handle = -1;
// True from the moment a tune is sent until the unmute that follows its report. A tune asked for
// in that time finds the audio muted already and skips the mute.
bool mFmTuning;
// Set by a search request and cleared by a hit, the completion or an abort. While it is set, an
// audio quality event starts the search again.
bool search_in_porgress;
uint8_t pending_search_scan_mode, pending_search_rssi, pending_search_cond_type, pending_search_cond_val;
// The path number as the framework gave it. Numbers 1 and 2 become the same module setting, so the
// answer could not be rebuilt from that setting.
uint32_t save_audio_path;
// Last volume the module confirmed, reported again when a later volume request fails.
uint16_t FMVolumeData;
int scroll_cnt;

// The timers of the tune waits (stack task): the 400 ms between the mute
// and the tune, and the two 200 ms steps around the unmute before a tune is
// reported.
timer_list_ent tune_timer;
uint16_t tune_req_freq;
timer_list_ent report_timer;
// 0: no report waiting; 1: waiting to unmute; 2: unmuted, waiting to send report_rec.
int report_phase;
tBTA_FM_EVT_DATA report_rec;

void log_i(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_i(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  __android_log_write(ANDROID_LOG_INFO, kTag, buf);
}

// Takes fm_mutex, which is not recursive. Since send and send_u32s come through here, they must be
// called with the mutex released; this is why the handlers below copy what they need in a small
// locked block first.
int handle() {
  std::lock_guard<std::mutex> lock(fm_mutex);
  return zml_if_fm_handle;
}

void send(uint16_t id, const uint8_t* p, uint16_t len) { ZML_IF_CtrlSend(handle(), ZMLIF_SUB_FM, id, p, len); }

// Packs each value as 32 bits, little endian. The buffer holds four values, and the length sent is
// taken from the number of values, so a call must not pass more than four.
void send_u32s(uint16_t id, std::initializer_list<uint32_t> values) {
  uint8_t buf[16];
  zml::ByteWriter w(buf, sizeof(buf));
  for (uint32_t v : values) w.le32(v);
  send(id, buf, static_cast<uint16_t>(values.size() * 4));
}

void start_quick(timer_list_ent* p_tle, timer_cback cb, uint32_t ms) {
  // The timer entry carries its callback in param; TLE_TYPE_CBACK marks it as that kind of entry.
  p_tle->param = reinterpret_cast<uintptr_t>(cb);
  // The timer counts in steps of 100 ms, and the wait is rounded up so that it is not cut short:
  // 400 ms gives 4 steps, 250 ms would give 3.
  btu_start_quick_timer(p_tle, TLE_TYPE_CBACK, (ms + 99) / 100);
}

// Runs a function in the stack task (the tune waits are stack-task timers).
void in_stack(tBTU_CALL fn, const void* args, uint16_t len) {
  // Already in the stack task, the function runs at once on a local copy, so it gets writable
  // arguments as it would from a message. The arguments must fit the 16 bytes of the copy.
  if (GKI_get_taskid() == BTU_TASK) {
    uint8_t copy[16] = {};
    std::memcpy(copy, args, len);
    fn(copy);
    return;
  }
  // With no buffer the request ends here with a log line; nothing is queued for a later try.
  if (!btu_post_call(fn, args, len)) APPL_TRACE_ERROR("btapp_fm: request dropped (no buffer)");
}

// Second half of a tune, after the mute has had its 400 ms. The receiver may have been disabled
// during the wait, so enabled is looked at again here and not just when the request came in.
void tune_timer_expired(timer_list_ent*) {
  bool enabled;
  {
    std::lock_guard<std::mutex> lock(fm_mutex);
    enabled = btapp_fm_cb.enabled != 0;
    if (enabled) mFmTuning = true;
  }
  if (enabled) BTA_FmTuneFreq(tune_req_freq);
}

// First half of a tune: mutes unless an earlier tune still holds the mute, then leaves the tuning
// to the timer. A second request during the wait overwrites tune_req_freq, so the timer tunes to
// the newer frequency.
void tune_in_stack(void* p_args) {
  uint16_t freq;
  std::memcpy(&freq, p_args, sizeof(freq));
  bool tuning;
  {
    std::lock_guard<std::mutex> lock(fm_mutex);
    tuning = mFmTuning;
  }
  if (!tuning) BTA_FmMute(1);
  tune_req_freq = freq;
  start_quick(&tune_timer, tune_timer_expired, kTuneMuteWaitMs);
}

// Moves the request from the server thread to the stack task, which owns tune_timer and
// tune_req_freq. Passing the address of the local is fine in the direct case, as in_stack copies
// it before running the function.
void btapp_fm_tune_freq(uint16_t freq) { in_stack(tune_in_stack, &freq, sizeof(freq)); }

void btapp_fm_check_snr_thresh() {
  const int8_t v = ZML_CfgGetFmSnrThresh();
  // A setting outside 0 to 31, such as -1, leaves the module's search criteria as they are.
  if (v >= 0 && v <= 31) {
    const uint8_t c = static_cast<uint8_t>(v);
    if (BTA_FmSetSchCriteria(1, &c) != BTA_FM_OK) APPL_TRACE_ERROR("write SNR criteria failed");
  }
}

// Forgets the alternatives and PI code of the station just left. If AF is on, the module must
// forget them too, so the RDS mode is sent again; with af_valid now 0, btapp_fm_set_rds fills in
// an empty list.
void btapp_fm_clear_af_info() {
  bool af_on;
  uint8_t rds_on;
  {
    std::lock_guard<std::mutex> lock(fm_mutex);
    af_on = btapp_fm_cb.af_on != 0;
    rds_on = btapp_fm_cb.rds_on;
    btapp_fm_cb.af_valid = 0;
    btapp_fm_cb.pi_code = 0;
    std::memset(&btapp_fm_af_list, 0, sizeof(btapp_fm_af_list));
  }
  log_i("BTAPP_FM: clear_af_info af_on=%s", af_on ? "TRUE" : "FALSE");
  // Called after the locked block because btapp_fm_set_rds takes fm_mutex itself.
  if (af_on) btapp_fm_set_rds(rds_on, 1);
}

// The tune or search report after the waits.
void btapp_fm_send_report(uint8_t event, const tBTA_FM_EVT_DATA& rec) {
  // A busy answer changes no state. The record made by btapp_fm_refuse_when_off, for example, has
  // freq 0, which must not become the current frequency.
  if (rec.status != BTA_FM_ERR_BUSY) {
    BTA_FmSetSignalNotifSetting(kPollAfterTuneMs);
    bool rds_on;
    {
      std::lock_guard<std::mutex> lock(fm_mutex);
      btapp_fm_cb.cur_freq = rec.freq;
      rds_on = btapp_fm_cb.rds_on != 0;
    }
    btapp_fm_clear_af_info();
    // The decoder starts afresh, so that groups of the old station are not mixed with those of the
    // new one.
    if (rds_on) BTA_FmRDSResetDecoder(1);
  }
  // The completion of a search goes out under the abort message id. ZMLIF_FM_SEARCH is taken by
  // the hit report, which has other fields: rssi and frequency without a status.
  send_u32s(event == BTA_FM_TUNE_EVT ? ZMLIF_FM_TUNE : ZMLIF_FM_SEARCH_ABORT, {rec.status, rec.rssi, rec.freq});
}

// Runs twice for each tune report. With the tune event at 0 ms, the first expiry at 200 ms unmutes
// and starts the timer again, and the second at 400 ms sends the report, when the audio has had
// time to come back.
void report_timer_expired(timer_list_ent*) {
  if (report_phase == 1) {
    BTA_FmMute(0);
    {
      std::lock_guard<std::mutex> lock(fm_mutex);
      // The mute is over, so a tune that starts from here on has to mute again.
      mFmTuning = false;
    }
    report_phase = 2;
    start_quick(&report_timer, report_timer_expired, kUnmuteWaitMs);
    return;
  }
  report_phase = 0;
  btapp_fm_send_report(BTA_FM_TUNE_EVT, report_rec);
}

// Last step of enabling. With a valid step the framework gets its enable report when the module
// answers the scan step; with any other value there is no answer to wait for, and the report goes
// out from here.
void btapp_fm_config_scan_step_or_report() {
  const uint8_t step = ZML_CfgGetFmScanStep();
  log_i("BTAPP_FM: FM scan step is %d", step);
  if (step == BTA_FM_STEP_100KHZ || step == BTA_FM_STEP_50KHZ) {
    {
      std::lock_guard<std::mutex> lock(fm_mutex);
      // Set before the request, so that the answer already finds it and is taken as the end of the
      // enable.
      btapp_fm_cb.seq = kSeqStep;
    }
    BTA_FmSetScanStep(step);
    return;
  }
  __android_log_print(ANDROID_LOG_ERROR, kTag, "BTAPP_FM: FM scan step fails since step size(%d) is wrong", step);
  {
    std::lock_guard<std::mutex> lock(fm_mutex);
    // A wrong step setting does not fail the enable: the step is left alone and the framework
    // still gets status 0.
    btapp_fm_cb.seq = kSeqIdle;
  }
  log_i("BTAPP_FM: send FM enable event to upper layer");
  send_u32s(ZMLIF_FM_ENABLE, {0});
}

// Logs the result of the PI time-out write; a first return byte of 0 is success. The enable
// sequence does not wait for it.
void btapp_fm_write_picode_chk_timeout_cback(tBTM_VSC_CMPL* p) {
  const bool ok = p && p->param_len > 0 && p->p_param_buf && p->p_param_buf[0] == 0;
  log_i("*** btapp_fm_write_picode_chk_timeout_cback [%s]", ok ? "SUCCESS" : "FAILED");
}

// Brings a decoder item into the form of the module's own RDS update event and hands it to
// btui_fm_cback, so both are packed for the framework in one place. Text beyond 64 bytes is cut,
// and shorter text is followed by zeros.
void rds_update(uint8_t item, uint16_t value, const char* text, size_t text_len) {
  tBTA_FM_RDS_UPDATE u{};
  u.status = 0;
  u.item = item;
  u.value = value;
  std::memcpy(u.text, text, text_len < 64 ? text_len : 64);
  btui_fm_cback(BTA_FM_RDS_UPD_EVT, &u);
}

// Modified Julian day to a calendar date (IEC 62106, annex G).
void mjd_date(uint32_t mjd, int* y, int* m, int* d) {
  // Example: day 60000 gives yp = 122, then mp = 15 and d = 60000 - 14956 - 44560 - 459 = 25. With
  // k = 1 this is year 122 + 1 + 1900 = 2023, month 15 - 1 - 12 = 2: 25 February 2023.
  const int yp = static_cast<int>((mjd - 15078.2) / 365.25);
  const int mp = static_cast<int>((mjd - 14956.1 - static_cast<int>(yp * 365.25)) / 30.6001);
  *d = static_cast<int>(mjd - 14956 - static_cast<int>(yp * 365.25) - static_cast<int>(mp * 30.6001));
  // The formula counts January and February as months 14 and 15 of the year before; k moves them
  // into the next year.
  const int k = (mp == 14 || mp == 15) ? 1 : 0;
  *y = yp + k + 1900;
  *m = mp - 1 - k * 12;
}

// The module's report that answers each framework request, for the
// requests that have one.
struct tBTAPP_FM_ANSWER {
  uint16_t id;
  uint8_t event;
};
// Enable, search abort and the signal notification setting have no row, so
// btapp_fm_refuse_when_off lets them through even when the receiver is off.
constexpr tBTAPP_FM_ANSWER kAnswers[] = {
    {ZMLIF_FM_DISABLE, BTA_FM_DISABLE_EVT},
    {ZMLIF_FM_TUNE, BTA_FM_TUNE_EVT},
    {ZMLIF_FM_MUTE, BTA_FM_MUTE_AUD_EVT},
    {ZMLIF_FM_SEARCH, BTA_FM_SEARCH_CMPL_EVT},
    {ZMLIF_FM_SET_RDS_MODE, BTA_FM_RDS_MODE_EVT},
    {ZMLIF_FM_SET_RDS_RBDS, BTA_FM_RDS_TYPE_EVT},
    {ZMLIF_FM_AUDIO_MODE, BTA_FM_AUD_MODE_EVT},
    {ZMLIF_FM_AUDIO_PATH, BTA_FM_AUD_PATH_EVT},
    {ZMLIF_FM_SCAN_STEP, BTA_FM_SCAN_STEP_EVT},
    {ZMLIF_FM_SET_REGION, BTA_FM_SET_REGION_EVT},
    {ZMLIF_FM_CONFIGURE_DEEMPHASIS, BTA_FM_SET_DEEMPH_EVT},
    {ZMLIF_FM_ESTIMATE_NFL, BTA_FM_NFL_EVT},
    {ZMLIF_FM_GET_AUDIO_QUALITY, BTA_FM_AUD_DATA_EVT},
    {ZMLIF_FM_SET_VOLUME, BTA_FM_VOLUME_EVT},
};

// A request for a receiver that is off (and not being enabled) has nothing
// to run it: the module is idle and drops it. It is answered at once, busy,
// the way the module answers a request it cannot take. TRUE when answered.
bool btapp_fm_refuse_when_off(uint16_t id) {
  {
    std::lock_guard<std::mutex> lock(fm_mutex);
    // While an enable is under way, requests go on to the module, although enabled is still 0.
    if (btapp_fm_cb.enabled || btapp_fm_cb.enabling) return false;
  }
  for (const tBTAPP_FM_ANSWER& a : kAnswers) {
    if (a.id != id) continue;
    log_i("BTAPP_FM: request %d refused: the receiver is off", id);
    tBTA_FM_EVT_DATA rec{};
    rec.status = BTA_FM_ERR_BUSY;
    // This runs in the server thread. Sending a tune report directly also keeps report_timer and
    // report_phase, which btui_fm_cback would touch, in the hands of the stack task.
    if (a.event == BTA_FM_TUNE_EVT || a.event == BTA_FM_SEARCH_CMPL_EVT) {
      btapp_fm_send_report(a.event, rec);  // no waits around an unmute that cannot run
    } else {
      // The other answers take the normal event path and so get the same message layout as a real
      // answer from the module.
      btui_fm_cback(a.event, &rec);
    }
    return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Framework side

void btapp_fm_init() {
  APPL_TRACE_API("btapp_fm_init");
  const int res = ZML_IF_ServerInit();
  log_i("BTAPP_FM: Initialized IFS (res = %d)", res);
  // A local handle is used, so a failed registration leaves zml_if_fm_handle at -1.
  int h = -1;
  const int reg = ZML_IF_RegisterSubSystem(&h, ZMLIF_SUB_FM, nullptr, btapp_fm_on_rx_ctrl);
  if (reg == 0) {
    std::lock_guard<std::mutex> lock(fm_mutex);
    zml_if_fm_handle = h;
  }
  log_i("BTAPP_FM: Registered IFS (res = %d)", reg);
}

void btapp_fm_disable() {
  APPL_TRACE_API("btapp_fm_disable");
  bool was_enabled;
  {
    std::lock_guard<std::mutex> lock(fm_mutex);
    was_enabled = btapp_fm_cb.enabled != 0;
    // Clearing enabled also stops a tune whose mute wait is still running: its timer finds the
    // receiver off and does not tune.
    btapp_fm_cb = {};
  }
  // Only a receiver the adapter enabled is told to go.
  if (was_enabled) BTA_FmDisable();
}

void btapp_fm_on_rx_ctrl(int h, uint16_t id, uint8_t* params) {
  {
    std::lock_guard<std::mutex> lock(fm_mutex);
    // The handle is taken from each message, so answers follow the connection that the latest
    // request came in on.
    zml_if_fm_handle = h;
  }
  zml::ByteReader r(params, ZML_IF_CtrlParamLen());
  // Checked before any parameter is read or state stored, so a refused request leaves no trace
  // such as a pending search.
  if (btapp_fm_refuse_when_off(id)) return;
  switch (id) {
    case ZMLIF_FM_ENABLE: {
      const uint8_t features = r.u8();
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        btapp_fm_cb.seq = kSeqIdle;
        // Opens the way for requests that follow the enable closely. A repeated enable of a
        // running receiver does not set it.
        if (!btapp_fm_cb.enabled) btapp_fm_cb.enabling = 1;
      }
      BTA_FmEnable(features, btui_fm_cback, 1);
      break;
    }
    case ZMLIF_FM_DISABLE:
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        const uint8_t enabled = btapp_fm_cb.enabled;
        btapp_fm_cb = {};
        // enabled is kept until the module confirms: later requests still reach the module instead
        // of being refused here, and a disable that fails leaves the receiver marked as on.
        btapp_fm_cb.enabled = enabled;  // the disable report clears it
      }
      BTA_FmDisable();
      break;
    case ZMLIF_FM_TUNE: {
      const uint16_t f = r.le16();
      // A message too short to hold the frequency is dropped, so no made-up value gets tuned.
      if (r.ok()) btapp_fm_tune_freq(f);
      break;
    }
    case ZMLIF_FM_MUTE:
      BTA_FmMute(r.u8());
      break;
    case ZMLIF_FM_SEARCH: {
      // Four 32-bit fields, each cut to its low byte. The reader moves on with each call, so the
      // order of these lines is the order of the fields in the message.
      const uint8_t mode = static_cast<uint8_t>(r.le32());
      const uint8_t rssi = static_cast<uint8_t>(r.le32());
      const uint8_t type = static_cast<uint8_t>(r.le32());
      const uint8_t val = static_cast<uint8_t>(r.le32());
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        // Kept so that the audio quality event can start the same search again.
        pending_search_scan_mode = mode;
        pending_search_rssi = rssi;
        pending_search_cond_type = type;
        pending_search_cond_val = val;
        search_in_porgress = true;
      }
      btapp_fm_check_snr_thresh();
      const tBTA_FM_SCH_RDS_COND cond{type, val};
      // Type and value both 0 mean a search without an RDS condition, which the API takes as a
      // null pointer.
      BTA_FmSearchFreq(mode, rssi, (type || val) ? &cond : nullptr);
      break;
    }
    case ZMLIF_FM_SEARCH_ABORT:
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        // Cleared before the abort is sent; otherwise an audio quality event arriving in between
        // would start the search again.
        search_in_porgress = false;
      }
      BTA_FmSearchAbort();
      break;
    case ZMLIF_FM_SET_RDS_MODE: {
      // Read in two statements on purpose: C++ does not fix the order in which function arguments
      // are evaluated, so reading both inside the call could swap them.
      const uint8_t rds = r.u8();
      const uint8_t af = r.u8();
      btapp_fm_set_rds(rds, af);
      break;
    }
    case ZMLIF_FM_SET_RDS_RBDS: BTA_FmSetRdsRbds(r.u8()); break;
    case ZMLIF_FM_AUDIO_MODE: BTA_FmSetAudioMode(r.u8()); break;
    case ZMLIF_FM_SCAN_STEP: BTA_FmSetScanStep(r.u8()); break;
    case ZMLIF_FM_SET_REGION: BTA_FmSetRegion(r.u8()); break;
    case ZMLIF_FM_CONFIGURE_DEEMPHASIS: BTA_FmConfigDeemphasis(r.u8()); break;
    case ZMLIF_FM_ESTIMATE_NFL: BTA_FmEstNoiseFloor(r.u8()); break;
    case ZMLIF_FM_GET_AUDIO_QUALITY: BTA_FmReadAudioQuality(r.u8()); break;
    case ZMLIF_FM_AUDIO_PATH: {
      const uint32_t path = r.le32();
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        // Saved before the request goes out, because the answer reports this number and not the
        // module's.
        save_audio_path = path;
      }
      // Framework path 0 becomes 0, 1 and 2 become 1, and 3 becomes 2. Any other number sends
      // nothing to the module.
      if (path == 0) BTA_FmConfigAudioPath(0);
      else if (path == 1 || path == 2) BTA_FmConfigAudioPath(1);
      else if (path == 3) BTA_FmConfigAudioPath(2);
      break;
    }
    case ZMLIF_FM_CONFIGURE_SIGNAL_NOTIFICATION:
      BTA_FmSetSignalNotifSetting(static_cast<int32_t>(r.le32()));
      break;
    case ZMLIF_FM_SET_VOLUME: {
      const uint16_t v = r.le16();
      log_i("BTAPP_FM: ZMLIF_FM_SET_VOLUME = %d", v);
      BTA_FmVolumeControl(v);
      break;
    }
    default:
      log_i("BTAPP_FM: btapp_fm_on_rx_ctrl: UNKNOWN COMMAND (ID=%d) RECEIVED!", id);
      break;
  }
}

// ---------------------------------------------------------------------------
// Module events (stack task)

void btui_fm_cback(uint8_t event, void* p_data) {
  log_i("BTAPP_FM: btui_fm_cback: %i", event);
  const auto* rec = static_cast<const tBTA_FM_EVT_DATA*>(p_data);
  tBTA_FM_EVT_DATA empty{};
  // Stands in for missing data, so the cases below can read rec without a check. The RDS update
  // and search hit events carry other types and cast p_data again with their own null check.
  if (rec == nullptr) rec = &empty;
  switch (event) {
    case BTA_FM_ENABLE_EVT: {
      log_i("BTAPP_FM: BTA_FM_ENABLE_EVT: status=%d", rec->status);
      if (rec->status != BTA_FM_ERR_BUSY) {
        std::lock_guard<std::mutex> lock(fm_mutex);
        btapp_fm_cb.enabling = 0;  // a busy answer is to a second enable
      }
      if (rec->status != 0) {
        // The framework hears of a failed enable too, with its status.
        send_u32s(ZMLIF_FM_ENABLE, {rec->status});
        break;
      }
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        // From here a chain of answers runs before the framework hears of the enable: the blend
        // and soft mute settings if configured, then the scan step, then the enable report. The PI
        // time-out write runs beside it.
        btapp_fm_cb.enabled = 1;
        btapp_fm_cb.cur_freq = 0;
      }
      const int t = ZML_CfgGetFmPiMatchTimeout();
      log_i("PI match time-out %d written at 0x%06x (%d ms)", t, BTAPP_FM_PI_TIMEOUT_ADDR,
            t / ZML_FM_PI_TIMEOUT_UNIT * 300);
      ksv_vsc_super_poke_armmem(BTAPP_FM_PI_TIMEOUT_ADDR, static_cast<uint32_t>(t),
                                btapp_fm_write_picode_chk_timeout_cback);
      zml_fm_blndmute_cfg cfg{};
      if (ZML_CfgGetFmBlndmuteIfNeeded(&cfg)) {
        {
          std::lock_guard<std::mutex> lock(fm_mutex);
          btapp_fm_cb.seq = kSeqBlend;
        }
        uint8_t b[8];
        // The struct goes to the module as it lies in memory, so the order and packing of its
        // first eight bytes are part of the request.
        std::memcpy(b, &cfg, sizeof(b));
        BTA_FmConfigBlendSoftMuteParams(b);
      } else {
        btapp_fm_config_scan_step_or_report();  // blend and soft mute not configured: the next step
      }
      break;
    }
    case BTA_FM_BLEND_MUTE_EVT: {
      log_i("Config Stere/Mono blend and Soft mute Params %s", rec->status ? "Failed" : "Succeed");
      uint8_t seq;
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        seq = btapp_fm_cb.seq;
      }
      // A failed blend setting does not stop the enable. Outside the enable sequence, as after
      // btapp_fm_cfg_blend_mute, the event is just logged.
      if (seq == kSeqBlend) btapp_fm_config_scan_step_or_report();
      break;
    }
    case BTA_FM_SCAN_STEP_EVT: {
      uint8_t seq, step;
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        // The record's rssi field carries the value of the setting in this and several other
        // answers. After a failure the old step stays and is the one reported.
        if (rec->status == 0) btapp_fm_cb.scan_step = rec->rssi;
        seq = btapp_fm_cb.seq;
        step = btapp_fm_cb.scan_step;
        // Ends the enable sequence, so the next scan step answer is reported as an ordinary one.
        if (seq == kSeqStep) btapp_fm_cb.seq = kSeqIdle;
      }
      if (seq == kSeqStep) {
        log_i("BTAPP_FM: send FM enable event to upper layer");
        // During the enable the step answer becomes the enable report, with status 0 whatever the
        // step's own status was.
        send_u32s(ZMLIF_FM_ENABLE, {0});
      } else {
        send_u32s(ZMLIF_FM_SCAN_STEP, {step});
      }
      break;
    }
    case BTA_FM_DISABLE_EVT:
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        af_margin_flag = false;
        btapp_fm_cb.af_valid = 0;
        if (rec->status == 0) btapp_fm_cb.enabled = 0;
      }
      send_u32s(ZMLIF_FM_DISABLE, {rec->status});
      break;
    case BTA_FM_RDS_UPD_EVT: {
      const auto* u = static_cast<const tBTA_FM_RDS_UPDATE*>(p_data);
      if (u == nullptr) {
        log_i("BTAPP_FM: BTA_FM_RDS_UPD_EVT FAILED!!! (DATA == NULL)");
        break;
      }
      // The 77 bytes are three 32-bit fields, 12 bytes, and 65 bytes of text.
      uint8_t buf[BTAPP_FM_RDS_UPDATE_LEN] = {};
      zml::ByteWriter w(buf, sizeof(buf));
      w.le32(u->status);
      w.le32(u->item);
      w.le32(u->value);
      // One byte longer than the text it takes, so the framework gets a terminating zero even when
      // all 64 bytes are used.
      uint8_t text[65] = {};
      std::memcpy(text, u->text, 64);
      w.bytes(text, 65);
      send(ZMLIF_FM_RDS_UPDATE, buf, sizeof(buf));
      break;
    }
    case BTA_FM_TUNE_EVT:
      // Without this the new record would overwrite report_rec and the earlier tune would go
      // unreported. If the earlier one had not been unmuted yet, the first step of the new report
      // does it.
      if (report_phase != 0) {  // a report still waiting goes out first
        btu_stop_quick_timer(&report_timer);
        report_phase = 0;
        btapp_fm_send_report(BTA_FM_TUNE_EVT, report_rec);
      }
      log_i("UnMute first before set FM TUNE");
      report_rec = *rec;
      report_phase = 1;
      start_quick(&report_timer, report_timer_expired, kUnmuteWaitMs);
      break;
    case BTA_FM_SEARCH_CMPL_EVT:
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        search_in_porgress = false;
      }
      // Sent without waits: unlike a tune, a search is not preceded by a mute here.
      btapp_fm_send_report(BTA_FM_SEARCH_CMPL_EVT, *rec);
      break;
    case BTA_FM_AUD_MODE_EVT:
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        // Also picks the RSSI threshold that the direct search calls use.
        btapp_fm_cb.aud_mode = rec->rssi;
      }
      send_u32s(ZMLIF_FM_AUDIO_MODE, {rec->status, rec->rssi});
      break;
    case BTA_FM_MUTE_AUD_EVT: {
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        btapp_fm_cb.mute = rec->rssi;
      }
      // Five bytes, a 32-bit status and a single value byte, where most answers use 32 bits for
      // each field.
      uint8_t buf[5];
      zml::ByteWriter w(buf, sizeof(buf));
      w.le32(rec->status);
      w.u8(rec->rssi);
      send(ZMLIF_FM_MUTE, buf, sizeof(buf));
      break;
    }
    case BTA_FM_AUD_PATH_EVT: {
      uint32_t path;
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        path = save_audio_path;
      }
      send_u32s(ZMLIF_FM_AUDIO_PATH, {rec->status, path});
      break;
    }
    case BTA_FM_SET_DEEMPH_EVT: send_u32s(ZMLIF_FM_CONFIGURE_DEEMPHASIS, {rec->status, rec->rssi}); break;
    case BTA_FM_SET_REGION_EVT: send_u32s(ZMLIF_FM_SET_REGION, {rec->status, rec->rssi}); break;
    case BTA_FM_RDS_TYPE_EVT: send_u32s(ZMLIF_FM_SET_RDS_RBDS, {rec->status, rec->rssi}); break;
    case BTA_FM_NFL_EVT: send_u32s(ZMLIF_FM_ESTIMATE_NFL, {rec->rssi}); break;
    case BTA_FM_RDS_MODE_EVT: {
      uint8_t rds = rec->rssi, af = rec->extra[0];
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        // A busy answer says nothing about the real mode, so the stored flags are reported and
        // kept.
        if (rec->status == BTA_FM_ERR_BUSY) {
          rds = btapp_fm_cb.rds_on;
          af = btapp_fm_cb.af_on;
        }
        btapp_fm_cb.af_on = af;
        if (btapp_fm_cb.rds_on != rds) btapp_fm_cb.rds_on = rds;
      }
      log_i("BTAPP_FM: BTA_FM_RDS_MODE_EVT: status = %d RDS=%s, AF=%s", rec->status, rds ? "TRUE" : "FALSE",
            af ? "TRUE" : "FALSE");
      uint8_t buf[6];
      zml::ByteWriter w(buf, sizeof(buf));
      w.le32(rec->status);
      w.u8(rds);
      w.u8(af);
      send(ZMLIF_FM_SET_RDS_MODE, buf, sizeof(buf));
      break;
    }
    case BTA_FM_AUD_DATA_EVT: {
      uint8_t mode;
      bool again;
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        mode = btapp_fm_cb.aud_mode;
        again = search_in_porgress;
      }
      log_i("BTAPP_FM: BTA_FM_AUD_DATA_EVT: status:%d, rssi:%d, snr:%d, mode:%d", rec->status, rec->rssi,
            rec->extra[1], mode);
      // The search is still open, so it is sent again with the parameters saved from the
      // framework's request, including the rule that a condition of 0 and 0 means none.
      if (again) {
        log_i("BTAPP_FM: search_in_porgress == true...");
        log_i("BTAPP_FM: call BTA_FmSearchFreq(...) ...");
        const tBTA_FM_SCH_RDS_COND cond{pending_search_cond_type, pending_search_cond_val};
        BTA_FmSearchFreq(pending_search_scan_mode, pending_search_rssi,
                         (cond.cond_type || cond.cond_val) ? &cond : nullptr);
      }
      send_u32s(ZMLIF_FM_GET_AUDIO_QUALITY, {rec->status, rec->rssi, rec->extra[0]});
      break;
    }
    case BTA_FM_VOLUME_EVT: {
      uint16_t v;
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        // The volume arrives in the record's freq field. On failure the last confirmed value is
        // reported with the error status.
        if (rec->status == 0) FMVolumeData = rec->freq;
        v = FMVolumeData;
      }
      send_u32s(ZMLIF_FM_SET_VOLUME_EVT, {rec->status, v});
      break;
    }
    case BTA_FM_SEARCH_EVT: {
      const auto* s = static_cast<const tBTA_FM_SEARCH_DATA*>(p_data);
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        search_in_porgress = false;
      }
      // A hit report has no status; missing data is sent as zeros.
      send_u32s(ZMLIF_FM_SEARCH, {s ? s->rssi : 0u, s ? s->freq : 0u});
      break;
    }
    case BTA_FM_AF_JMP_EVT:
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        // Unlike after a tune, the AF list and PI code stay: an alternative frequency carries the
        // same programme. The new frequency is what later Method-B lists are compared with.
        btapp_fm_cb.cur_freq = rec->freq;
      }
      send_u32s(ZMLIF_FM_AF_JMP_EVT, {rec->status, rec->freq, rec->rssi});
      break;
    default:
      log_i("BTAPP_FM: DEFAULT EVENT RECEIVED (%d)", event);
      break;
  }
}

// ---------------------------------------------------------------------------
// RDS decoder (stack task)

uint8_t bta_fm_co_init(uint8_t rbds) {
  log_i("bta_fm_init_co");
  BTA_FmRDSInitDecoder();
  // Registers the callback that receives the decoded items. The client number 1 given here is the
  // one used to reset the decoder and to feed it data.
  BTA_FmRDSRegister(rbds, BTAPP_FM_RDS_MASK, btapp_fm_rdsp_cback, 1);
  BTA_FmRDSResetDecoder(1);
  return 0;
}

void bta_fm_co_close() { BTA_FmRDSResetDecoder(1); }

uint8_t bta_fm_co_rds_data(const uint8_t* p_data, uint16_t len) {
  log_i("bta_fm_co_rds_data  RDS data in length [%d]", len);
  return BTA_FmRDSDecode(1, p_data, len);
}

// Turns decoder events into text updates for the framework, and PI and AF events into new AF
// parameters for the module. The type behind p_data depends on the event, so each case casts it
// for itself.
void btapp_fm_rdsp_cback(uint8_t event, void* p_data, uint8_t) {
  switch (event) {
    case BTA_RDS_REG_EVT:
      log_i("Client register status: %d", p_data ? *static_cast<uint8_t*>(p_data) : 0);
      break;
    case BTA_RDS_PI_EVT: {
      const uint16_t pi = *static_cast<uint16_t*>(p_data);
      bool send_mode = false;
      uint8_t rds_on;
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        log_i("BTA_RDS_PI_EVT received pi_code: %d, pre_pi_code: %d", pi, btapp_fm_cb.pi_code);
        // True for the first PI code after a clear when an AF list came before it. The module was
        // then given the list with PI code 0, so the mode is sent once more with the real code.
        // Later PI events just store the value.
        send_mode = btapp_fm_cb.pi_code == 0 && btapp_fm_cb.af_valid && btapp_fm_cb.af_on;
        btapp_fm_cb.pi_code = pi;
        rds_on = btapp_fm_cb.rds_on;
      }
      if (send_mode) btapp_fm_set_rds(rds_on, 1);
      break;
    }
    case BTA_RDS_AF_EVT: {
      const auto* af = static_cast<const tBTA_RDS_AF_CB*>(p_data);
      bool af_on, changed = true;
      uint16_t cur;
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        af_on = btapp_fm_cb.af_on != 0;
        cur = btapp_fm_cb.cur_freq;
      }
      log_i("BTA_RDS_AF_EVT received in %s, tn_freq = %d, num_af = %d, cur_freq = %d",
            af->method == BTA_RDS_AF_METHOD_B ? "Method-B" : "Method-A", af->tn_freq, af->list.num_af, cur);
      char text[65] = {};
      size_t at = 0;
      for (int i = 0; i < af->list.num_af && i < BTA_RDS_MAX_AF; ++i) {
        if (af->list.af_type[i] != BTA_RDS_AF_TYPE_FM) continue;
        // Frequencies are in 10 kHz units, so 9950 and 10170 become "99.5 101.7".
        const int n = std::snprintf(text + at, sizeof(text) - at, "%s%u.%u", at ? " " : "", af->list.af_freq[i] / 100,
                                    (af->list.af_freq[i] / 10) % 10);
        // An entry that does not fit ends the list. The position is not moved on, so its cut-off
        // characters are left out of the update.
        if (n < 0 || at + static_cast<size_t>(n) >= sizeof(text)) break;
        at += static_cast<size_t>(n);
      }
      rds_update(BTAPP_FM_RDS_ITEM_AF, af->list.num_af, text, at);
      // The framework gets the list as text in either case; storing it and passing it to the
      // module makes sense only with AF on.
      if (!af_on) break;
      {
        std::lock_guard<std::mutex> lock(fm_mutex);
        btapp_fm_cb.af_valid = 1;
        if (af->method == BTA_RDS_AF_METHOD_B) {
          // A Method-B list starts with the frequency it belongs to. Lists for other transmitters
          // of the network, and empty ones, are left out and cause no new request.
          if (af->list.num_af == 0 || af->list.af_freq[0] != btapp_fm_cb.cur_freq) {
            changed = false;
          } else {
            log_i("BTAPP_FM: af_merge_list");
            bool added = false;
            for (int i = 0; i < af->list.num_af && i < BTA_RDS_MAX_AF; ++i) {
              bool have = false;
              for (int k = 0; k < btapp_fm_af_list.num_af; ++k)
                have = have || (btapp_fm_af_list.af_freq[k] == af->list.af_freq[i] &&
                                btapp_fm_af_list.af_type[k] == af->list.af_type[i]);
              // An entry counts as known when both frequency and type match. With 9950 and 10170
              // stored, a list of 9950 and 8830 adds just 8830; the same list again adds nothing,
              // so the module is not bothered with it. A full list takes no more entries.
              if (have || btapp_fm_af_list.num_af >= BTA_RDS_MAX_AF) continue;
              btapp_fm_af_list.af_freq[btapp_fm_af_list.num_af] = af->list.af_freq[i];
              btapp_fm_af_list.af_type[btapp_fm_af_list.num_af] = af->list.af_type[i];
              ++btapp_fm_af_list.num_af;
              added = true;
            }
            changed = added;
          }
        } else {
          // A Method-A list is complete in itself and replaces the stored one. The count is
          // limited to the array size because later loops index by it.
          btapp_fm_af_list = af->list;
          if (btapp_fm_af_list.num_af > BTA_RDS_MAX_AF) btapp_fm_af_list.num_af = BTA_RDS_MAX_AF;
        }
      }
      if (changed) {
        log_i("BTA_RDS_AF_EVT received : call btapp_fm_set_rds_mode(TRUE, TRUE)");
        // Must stay outside the locked block, since btapp_fm_set_rds locks fm_mutex to copy the
        // list just stored.
        btapp_fm_set_rds(1, 1);
      }
      break;
    }
    case BTA_RDS_TPY_EVT: {
      const auto* pty = static_cast<const tBTA_RDS_PTY*>(p_data);
      rds_update(BTAPP_FM_RDS_ITEM_PTY, pty->pty, pty->p_name, 8);
      break;
    }
    case BTA_RDS_PS_EVT:
      log_i("BTA_RDS_PS_EVT received");
      rds_update(BTAPP_FM_RDS_ITEM_PS, 0, static_cast<const char*>(p_data), 8);
      break;
    case BTA_RDS_TPYN_EVT:
      rds_update(BTAPP_FM_RDS_ITEM_PTYN, 0, static_cast<const char*>(p_data), 8);
      break;
    case BTA_RDS_RT_EVT: {
      const auto* rt = static_cast<const tBTA_RDS_RT*>(p_data);
      log_i("BTA_RDS_RT_EVT received");
      // Counts up to BTAPP_FM_RT_EVERY: with 10, nine events are dropped and the tenth is
      // forwarded. The first text after a start is therefore not shown at once.
      if (++scroll_cnt < BTAPP_FM_RT_EVERY) {
        log_i("DO NOT UPDATE BTAPP_RDS_UPDATE_FOR_RF_EVT");
        break;
      }
      scroll_cnt = 0;
      log_i("BTAPP_RDS_UPDATE_FOR_RF_EVT");
      // The length search stops at 64 bytes, so text without a terminating zero is handled too.
      rds_update(BTAPP_FM_RDS_ITEM_RT, rt->g_type, rt->p_text, strnlen(rt->p_text, 64));
      break;
    }
    case BTA_RDS_CT_EVT: {
      const auto* ct = static_cast<const tBTA_RDS_CT*>(p_data);
      int y, m, d;
      mjd_date(ct->mjd, &y, &m, &d);
      char text[40];
      // The offset counts half hours: 11 with sign 0 prints "UTC+5.5". The date and time
      // themselves are printed as received, without adding the offset.
      const int n = std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d UTC%c%d.%d", y, m, d, ct->hour,
                                  ct->minute, ct->sign ? '-' : '+', ct->offset / 2, (ct->offset % 2) * 5);
      rds_update(BTAPP_FM_RDS_ITEM_CT, static_cast<uint16_t>(ct->mjd), text, n > 0 ? static_cast<size_t>(n) : 0);
      break;
    }
    case BTA_RDS_TP_EVT:
      log_i("BTA_RDS_TP_EVT received");
      break;
    default:
      if (event != BTA_RDS_END_EVT) log_i("RDS register status: %d", event);
      break;
  }
}

// ---------------------------------------------------------------------------
// Direct calls

void btapp_fm_set_rds(uint8_t rds_on, uint8_t af_on) {
  log_i("BTAPP_FM: btapp_fm_set_rds_mode rds_on %d af_on %d ", rds_on, af_on);
  // With AF off the module gets no AF parameters, and the stored list is left untouched.
  if (!af_on) {
    BTA_FmSetRDSMode(rds_on, 0, nullptr);
    return;
  }
  tBTA_FM_AF_PARAM p{};
  p.rssi_thresh = ZML_CfgGetFmAfRssiThresh();
  p.snr_thresh = static_cast<uint8_t>(ZML_CfgGetFmAfSnrThresh());
  p.snr_tolerance = ZML_CfgGetFmAfSnrTolerance();
  bool set_margin;
  {
    std::lock_guard<std::mutex> lock(fm_mutex);
    // Otherwise the list and PI code stay zero from the initialisation above, which is how
    // btapp_fm_clear_af_info empties the module's list.
    if (btapp_fm_cb.af_valid) {
      p.af_list = btapp_fm_af_list;
      p.pi_code = btapp_fm_cb.pi_code;
      for (int i = 0; i < p.af_list.num_af && i < BTA_RDS_MAX_AF; ++i)
        log_i(">>>>>>>>>AF[%d] [%d] type[%d]", i, p.af_list.af_freq[i], p.af_list.af_type[i]);
    }
    // Tested and set under one lock, so two threads arriving together do not both send the
    // margins.
    set_margin = !af_margin_flag;
    af_margin_flag = true;
  }
  // Goes out before the mode request, so the margins are in place when AF is switched on. Both
  // calls are made with the mutex released.
  if (set_margin) BTA_FmsetMargin(10, 10, 180);
  BTA_FmSetRDSMode(rds_on, 1, &p);
}

// These wrappers skip the test for a receiver that is off. Their answers come back through
// btui_fm_cback and reach the framework like those to its own requests.
void btapp_fm_mute_audio(uint8_t on) { BTA_FmMute(on); }
void btapp_fm_volume_control(uint16_t volume) { BTA_FmVolumeControl(volume); }
void btapp_fm_get_nfe(uint8_t level) { BTA_FmEstNoiseFloor(level); }
void btapp_fm_set_region(uint8_t region) { BTA_FmSetRegion(region); }
void btapp_fm_rssi_notification(uint8_t on) { BTA_FmReadAudioQuality(on); }
void btapp_fm_set_deemphasis(uint8_t value) { BTA_FmConfigDeemphasis(value); }
void btapp_fm_read_rds() { BTA_FmReadRDS(); }
void btapp_fm_set_audio_mode(uint8_t mode) { BTA_FmSetAudioMode(mode); }
void btapp_fm_abort() { BTA_FmSearchAbort(); }
void btapp_fm_set_scan_step(uint8_t step) { BTA_FmSetScanStep(step); }

void btapp_fm_cfg_blend_mute(uint8_t start_snr, uint8_t stop_snr, int8_t start_rssi, int8_t stop_rssi,
                             uint8_t start_mute, int8_t stop_atten, uint8_t mute_rate, int8_t snr_40) {
  log_i("start_snr = %d stop_snr = %d start_rssi = %d stop_rssi = %d", start_snr, stop_snr, start_rssi, stop_rssi);
  log_i("start_mute = %d stop_atten = %d mute_rate = %d snr_40 = %d", start_mute, stop_atten, mute_rate, snr_40);
  // The byte order is fixed by the module's request. Signed values go as two's complement: -5 is
  // sent as 0xFB.
  const uint8_t b[8] = {start_snr, stop_snr, static_cast<uint8_t>(start_rssi), static_cast<uint8_t>(stop_rssi),
                        start_mute, static_cast<uint8_t>(stop_atten), mute_rate, static_cast<uint8_t>(snr_40)};
  BTA_FmConfigBlendSoftMuteParams(b);
}

void btapp_fm_rds_search(uint8_t mode, const uint8_t* p_criteria) {
  uint8_t aud;
  {
    std::lock_guard<std::mutex> lock(fm_mutex);
    aud = btapp_fm_cb.aud_mode;
  }
  // A null p_criteria becomes type 0 and value 0. The condition is passed on even then, unlike in
  // the framework's search request, which passes a null pointer.
  const tBTA_FM_SCH_RDS_COND cond{p_criteria ? p_criteria[0] : uint8_t(0), p_criteria ? p_criteria[1] : uint8_t(0)};
  BTA_FmSearchFreq(mode, rssi_thresh_audio[aud & 3], &cond);
}

// Search from the current frequency with the threshold of the current audio mode. With combo equal
// to 1 the range is worked out here and given to the module; otherwise the module gets just mode
// and threshold.
void btapp_fm_search_freq(uint8_t mode, uint8_t combo) {
  btapp_fm_check_snr_thresh();
  uint8_t aud;
  uint16_t cur;
  {
    std::lock_guard<std::mutex> lock(fm_mutex);
    aud = btapp_fm_cb.aud_mode;
    cur = btapp_fm_cb.cur_freq;
  }
  const uint8_t rssi = rssi_thresh_audio[aud & 3];
  if (combo != 1) {
    BTA_FmSearchFreq(mode, rssi, nullptr);
    return;
  }
  const bool band = mode == BTA_FM_PRESET_SCAN || mode == BTA_FM_NRML_SCAN;
  // Keeps a value within 87.5 to 108 MHz. It takes an int, so a current frequency of 0 minus 10 is
  // seen as below the band and becomes 8750 instead of wrapping round.
  auto clamp = [](int f) { return static_cast<uint16_t>(f < 8750 ? 8750 : f > 10800 ? 10800 : f); };
  // The two scan modes start and end at the current frequency. Other modes start 100 kHz beside it
  // and end 100 kHz on its other side: at 9950 with a nonzero mode, from 9960 to 9940; with mode
  // 0, from 9940 to 9960. At the band edge the clamp applies: at 10800 going up, start is 10800
  // and end 10790.
  const uint16_t start = band ? clamp(cur) : clamp(mode ? cur + 10 : cur - 10);
  const uint16_t end = band ? clamp(cur) : clamp(mode ? cur - 10 : cur + 10);
  BTA_FmComboSearch(start, end, rssi, mode ? 0x80 : 0, mode == BTA_FM_PRESET_SCAN ? 1 : 0, band ? 1 : 0, nullptr);
}
