// The AV adapter: enables the A2DP source (with the remote-control target
// when a key device exists), answers the framework's three AV methods,
// relays the AV module's callback from the stack task to the APPL task and
// tells the framework of opens, starts, suspends and closes with the AV
// event signal. The open notice waits for the stream's start, two seconds,
// or the close, whichever comes first.
#include "adaptation/btapp/btapp_av.h"

#include <atomic>
#include <cstring>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_av_codec.h"
#include "adaptation/btapp/btapp_dm_int.h"
#include "adaptation/zml-if/server/zml_ifs_dtun.h"
#include "app/av/bta_av_api.h"
#include "kernel/byte_stream.h"
#include "main/ksv_appl_cfg.h"
#include "main/trace.h"
#include "platform/log.h"
#include "stack/btm/btm_acl.h"
#include "stack/btu/btu.h"
#include "transport/upio.h"

// Stack events enter through btui_av_callback, which handles what needs the stack or its timers
// itself and copies most other records into buffers tagged with the AV event. BTAPP_AvHandleEvents
// unpacks those buffers in the APPL task, moves av_state on and signals the framework. Framework
// requests come in through the btapp_am_ methods and end in BTA calls whose results return by the
// same callback. Both directions share btui_av_cb, the sink address in ksv_appl_cfg and the
// held-back open notice. Enabling must come first, then registration, because opens and closes use
// the handle that the registration event stores.
tBTUI_AV_CB btui_av_cb;
// Set to 1 by a locally started open and cleared at close. While it is set, BTA_AV_PENDING_EVT is
// ignored, so an incoming request cannot cause a second BTA_AvOpen.
uint8_t av_connection_initiator;
// While this is 1 the pacing thread closes new PCM connections, unless isRestartOnSuspendNeeded
// matches the peer.
std::atomic<uint8_t> av_was_suspended_by_hs{0};
// Once set, zml_av_sco_status repeats BTA_AvStart when the SCO link goes down. A start event with
// status 0 clears it.
std::atomic<uint8_t> is_AvStart_pending{0};


// The pacing period of the PCM reader (the AV adapter sets it for the peer
// it streams to; the audio threads read it).
std::atomic<int32_t> POLL_INTERVAL_NSEC{BTAPP_AV_POLL_INTERVAL_NSEC_DEFAULT};

namespace {
constexpr const char* TAG = "ZML-BTAPP_AV";
// The three prefixes are compared with the first three address bytes only, so every device sharing
// them gets the special handling.
constexpr uint8_t kBackbeatAddr[3] = {0x00, 0x1C, 0xEF};
constexpr uint8_t kCarkitAddr[3] = {0x00, 0x0E, 0x9F};
constexpr uint8_t kNoOpenOnRcAddr[3] = {0x00, 0x23, 0x7F};
// In nanoseconds, so 57 ms. The audio engine scales it by the PCM byte rate: 48000 Hz stereo is
// 192000 bytes per second, giving 57000000 * 176400 / 192000 = 52368750 ns.
constexpr int32_t kPollCarkit = 57000000;
constexpr uint8_t kSecMask = 0x13;

timer_list_ent tle;                // open-notify timer
timer_list_ent tle_av_open_on_rc;  // open-on-remote-control timer

bool has_prefix(const BD_ADDR a, const uint8_t (&prefix)[3]) { return std::memcmp(a, prefix, 3) == 0; }

void av_log(const char* fmt, const char* arg = nullptr) {
  __android_log_print(ANDROID_LOG_INFO, TAG, fmt, arg);
}

// Builds the 40-byte signal: address in bytes 0 to 5, event in 6, status in 7, and the PCM path
// from 8 on, or zeros there without a path.
void send_av_signal(uint8_t event, uint8_t status, bool with_path) {
  uint8_t p[DTUN_SIG_AM_AV_EVENT_LEN] = {};
  // The address is not a parameter, so snk_addr must already hold the peer the signal is about.
  std::memcpy(p, ksv_appl_cfg.snk_addr, BD_ADDR_LEN);
  p[6] = event;
  p[7] = status;
  // At most 31 characters fill bytes 8 to 38, so byte 39 stays zero and ends the string even for a
  // path of full length.
  if (with_path) std::strncpy(reinterpret_cast<char*>(p + 8), BTUI_AV_PCM_PATH, 31);
  btapp_dm_send_sig(DTUN_SIG_AM_AV_EVENT, p, sizeof(p));
}

// A relay message of the AV event with a copy of len record bytes; null
// when no buffer is free.
BT_HDR* build_relay(uint8_t event, const void* p_rec, uint16_t len) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint32_t>(BT_HDR_SIZE + len)));
  if (p == nullptr) return nullptr;
  p->event = BTAPP_AV_EVT;
  p->offset = 0;
  // All relays share one message event; the AV event travels here, and BTAPP_AvHandleEvents
  // switches on it.
  p->layer_specific = event;
  p->len = len;
  // The copy is shallow: a pointer inside the record still points at the callback's data, so such
  // a field has to be cleared before relaying.
  if (len > 0) std::memcpy(bt_hdr_payload(p), p_rec, len);
  return p;
}

// The buffer belongs to the receiver from here on; the caller must not touch it again.
void send_to_appl(BT_HDR* p) { GKI_send_msg(APPL_TASK, TASK_MBOX_0, p); }

// With no free buffer the event is logged and lost; nothing repeats it.
void relay(uint8_t event, const void* p_rec, uint16_t len, const char* what) {
  BT_HDR* p = build_relay(event, p_rec, len);
  if (p == nullptr) {
    APPL_TRACE_ERROR("btui_av_callback(%s) NO GKI buffer!", what);
    return;
  }
  send_to_appl(p);
}

// The held-back open relay. Whoever takes it (the timer, the start or close
// event in the stack task, a failed start or the close in the APPL task)
// owns it, so that it is sent or freed exactly once.
std::atomic<BT_HDR*> p_pending_evt{nullptr};

// The exchange empties the slot in one step, so if the timer has already taken the notice this
// returns without sending. It stops a stack timer and is called from the stack callback only.
void send_pending_open(const char* why) {
  BT_HDR* p = p_pending_evt.exchange(nullptr);
  if (p == nullptr) return;
  APPL_TRACE_DEBUG("%s", why);
  btu_stop_timer(&tle);
  send_to_appl(p);
}

void btapp_av_connect_device(const BD_ADDR bd_addr) {
  // Left running, the timer would fire later and ask for a second open.
  if (tle_av_open_on_rc.in_use) {
    APPL_TRACE_DEBUG("btapp_av_connect_device: av_open_on_rc timer in use. Stopping it");
    btu_stop_timer(&tle_av_open_on_rc);
  }
  // Set before the open is asked, so that a pending event arriving in between is already ignored.
  av_connection_initiator = 1;
  BTA_AvOpen(bd_addr, btui_av_cb.av_handle, TRUE, 0);
}

void connect_in_btu(const uint8_t* args) {
  // An open asked before the stream endpoint is registered has no handle to
  // open; the framework is told at once instead of waiting for nothing.
  if (btui_av_cb.av_handle == 0) {
    APPL_TRACE_ERROR("btapp_av_connect_device: AV not registered, open refused");
    // The refusal signal takes its address from snk_addr, so the requested peer is stored first.
    std::memcpy(ksv_appl_cfg.snk_addr, args, BD_ADDR_LEN);
    send_av_signal(BTA_AV_OPEN_EVT, BTA_AV_FAIL, false);
    return;
  }
  btapp_av_connect_device(args);
}

void btapp_av_connect_notify_tmr(timer_list_ent*) {
  APPL_TRACE_DEBUG("btapp_av_connect_notify_tmr timed out");
  // Null here means a start, a close or the APPL task took the notice before the timer ran out.
  if (BT_HDR* p = p_pending_evt.exchange(nullptr); p != nullptr) {
    APPL_TRACE_DEBUG("btapp_av_connect_notify_tmr(): av event: %d", p->layer_specific);
    send_to_appl(p);
  } else {
    APPL_TRACE_DEBUG("btapp_av_connect_notify_tmr(): no pending event!");
  }
}

void btapp_initiate_av_open_tmr(timer_list_ent*) {
  BD_ADDR addr;
  // The remote-control link may have gone during the wait; without a connected peer there is
  // nothing to open.
  if (!btapp_rc_get_connected_peer_addr(addr)) return;
  if (has_prefix(addr, kNoOpenOnRcAddr)) {
    APPL_TRACE_DEBUG("voyagerPro");
    return;
  }
  APPL_TRACE_DEBUG("btapp_initiate_av_open_tmr: Initiating AV Open for existing RC_Open");
  btapp_av_connect_device(addr);
}

void start_tmr(timer_list_ent* t, timer_cback cb, uint32_t sec) {
  // A timer of type TLE_TYPE_CBACK carries its callback in param as an integer, so param is set
  // before the timer starts.
  t->param = reinterpret_cast<uintptr_t>(cb);
  btu_start_timer(t, TLE_TYPE_CBACK, sec);
}

void btui_av_init() {
  // Zero means IDLE for av_state and not registered for av_handle, which connect_in_btu checks
  // before opening.
  std::memset(&btui_av_cb, 0, sizeof(btui_av_cb));
  // btui_codec_notify considers a reconfiguration only in state 1, so the zero left by the
  // clearing would suppress it.
  btui_av_cb.codec_info_state = 1;
  av_log("AV : btui_av_init() ");
}
}  // namespace

bool btapp_av_open_held() {
  return tle_av_open_on_rc.in_use || btui_av_cb.av_state == BTUI_AV_STATE_OPENING || p_pending_evt.load() != nullptr;
}

void btapp_av_enable(uint8_t enable) {
  APPL_TRACE_API("btapp_av_enable(%d)", enable);
  if (enable == 1) {
    // Must precede BTA_AvEnable: the callbacks that follow store the handle in this block, and a
    // later clearing would wipe it.
    btui_av_init();
    av_log("Starting DTUN [AV] Interface");
    if (!btapp_rc_init()) {
      BTA_AvEnable(kSecMask, 0, btui_av_callback);
    } else {
      BTA_AvEnable(kSecMask, BTA_AV_FEAT_RCTG, btui_av_callback);
      av_log("AVRCP enabled\n");
    }
    av_log("Advanced Audio enabled");
  } else {
    av_log("AV disabled\n");
    BTA_AvDisable();
  }
}

void btui_av_callback(uint8_t event, tBTA_AV* p_data) {
  switch (event) {
    case BTA_AV_ENABLE_EVT:
      av_was_suspended_by_hs = 0;
      // Registration waits for the enable event; its own event then delivers the handle that opens
      // and closes need.
      BTA_AvRegister(BTA_AV_CHNL_AUDIO, "TZEL Advanced Audio", 0);
      break;
    case BTA_AV_REGISTER_EVT:
      if (p_data->registr.status == 0) {
        btui_av_cb.av_chnl = p_data->registr.chnl;
        btui_av_cb.av_handle = p_data->registr.hndl;
        __android_log_print(ANDROID_LOG_DEBUG, TAG, "BTA_AV_REGISTER_EVT: chnl x%x hndl x%x", btui_av_cb.av_chnl,
                            btui_av_cb.av_handle);
      } else {
        APPL_TRACE_ERROR("BTA_AV_REGISTER_EVT - Failure");
      }
      break;
    case BTA_AV_OPEN_EVT: {
      const tBTA_AV_OPEN& o = p_data->open;
      if (has_prefix(o.bd_addr, kBackbeatAddr)) {
        APPL_TRACE_DEBUG(" btapp_av_BackBeat ");
        APPL_TRACE_DEBUG("This is BackBeat Headset");
        uint16_t policy = 5;
        BTM_SetLinkPolicy(o.bd_addr, &policy);
      }
      if (has_prefix(o.bd_addr, kCarkitAddr)) {
        APPL_TRACE_DEBUG("%s: PCM carkit found", "btui_av_callback");
        set_dvfs(3, 0);
        POLL_INTERVAL_NSEC = kPollCarkit;
      } else {
        set_dvfs(2, 0);
        POLL_INTERVAL_NSEC = BTAPP_AV_POLL_INTERVAL_NSEC_DEFAULT;
      }
      av_was_suspended_by_hs = 0;
      // Stored for failed opens too, because the APPL task's signal reads the address from here.
      std::memcpy(ksv_appl_cfg.snk_addr, o.bd_addr, BD_ADDR_LEN);
      BT_HDR* p = build_relay(event, &o, sizeof(o));
      if (p == nullptr) {
        APPL_TRACE_ERROR("btui_av_callback(BTA_AV_OPEN_EVT, status: %d, hndl: %d) NO GKI buffer!", o.status, o.hndl);
        break;
      }
      // A failed open is reported at once: no listening socket, no timer, and av_state stays as it
      // was.
      if (o.status != 0) {
        send_to_appl(p);
        break;
      }
      // The socket has to exist before the notice goes out, since the notice gives the framework
      // its path.
      btui_a2dp_init(o.bd_addr);
      APPL_TRACE_DEBUG("BTA_AV_OPEN_EVT start 2s timer");
      // If an earlier open still waits in the slot, its buffer is freed and only the newer one is
      // reported.
      if (BT_HDR* old = p_pending_evt.exchange(p); old != nullptr) {
        APPL_TRACE_DEBUG("btui_av_callback(): p_pending_evt NOT NULL");
        GKI_freebuf(old);
      }
      start_tmr(&tle, btapp_av_connect_notify_tmr, 2);
      // The state leaves OPENING only after the slot is filled, so btapp_av_open_held sees no gap
      // while an incoming open completes.
      btui_av_cb.av_state = BTUI_AV_STATE_OPEN;
      if (BTM_ReadRemoteVersion(o.bd_addr, &btui_av_cb.lmp_version, &btui_av_cb.manufacturer,
                                &btui_av_cb.lmp_subversion) != 0) {
        APPL_TRACE_ERROR("btui_av_callback: Unable to read remote version");
        // Zeros keep isRestartOnSuspendNeeded from matching on values that were not read from this
        // peer.
        btui_av_cb.lmp_version = 0;
        btui_av_cb.manufacturer = 0;
        btui_av_cb.lmp_subversion = 0;
      }
      break;
    }
    case BTA_AV_CLOSE_EVT:
      // Both first arguments used at open appear here, since nothing records which of the two the
      // open chose.
      set_dvfs(2, 1);
      set_dvfs(3, 1);
      btui_av_cb.lmp_version = 0;
      btui_av_cb.manufacturer = 0;
      btui_av_cb.lmp_subversion = 0;
      POLL_INTERVAL_NSEC = BTAPP_AV_POLL_INTERVAL_NSEC_DEFAULT;
      btui_av_cb.av_state = BTUI_AV_STATE_IDLE;
      av_was_suspended_by_hs = 0;
      av_connection_initiator = 0;
      // The held-back open goes into the mailbox ahead of the close relay, so the framework hears
      // of the open before the close.
      send_pending_open("BTA_AV_CLOSE_EVT: Force triggering pending BTA_AV_OPEN_EVT");
      relay(event, &p_data->close, sizeof(p_data->close), "BTA_AV_CLOSE_EVT");
      break;
    case BTA_AV_START_EVT:
      // A failed start leaves the mark set, so the end of the SCO link can still trigger another
      // attempt.
      if (p_data->start.status == 0) {
        APPL_TRACE_DEBUG("clear is_AvStart_pending");
        is_AvStart_pending = 0;
      }
      // With suspending set, the notice stays in the slot and the APPL task's start case takes it
      // from there.
      if (!p_data->start.suspending)
        send_pending_open("BTA_AV_START_EVT: Force triggering pending BTA_AV_OPEN_EVT");
      relay(event, &p_data->start, sizeof(p_data->start), "BTA_AV_START_EVT");
      break;
    case BTA_AV_STOP_EVT:
      // Second half of a disconnect: btapp_am_AvDisc set this state and asked for the stop, and
      // the close follows only now. A stop in any other state closes nothing.
      if (btui_av_cb.av_state == BTUI_AV_STATE_DISCONNECTING) {
        btui_av_cb.av_state = BTUI_AV_STATE_CLOSING;
        BTA_AvClose(btui_av_cb.av_handle);
      }
      break;
    case BTA_AV_PROTECT_REQ_EVT:
      BTA_AvProtectRsp(p_data->protect_req.hndl, 0, p_data->protect_req.p_data, p_data->protect_req.len);
      break;
    case BTA_AV_PROTECT_RSP_EVT:
    case BTA_AV_REMOTE_RSP_EVT:
    case BTA_AV_VENDOR_RSP_EVT:
      APPL_TRACE_DEBUG("btui_av_callback( event %d ) logged", event);
      break;
    case BTA_AV_RC_OPEN_EVT:
      if (p_data->rc_open.status == 0) {
        relay(event, &p_data->rc_open, sizeof(p_data->rc_open), "BTA_AV_RC_OPEN_EVT");
        // The peer has three seconds to open the stream itself; its pending event stops this
        // timer.
        if (btui_av_cb.av_state == BTUI_AV_STATE_IDLE) {
          APPL_TRACE_DEBUG("BTA_AV_RC_OPEN_EVT: But AV not open. Starting timer");
          start_tmr(&tle_av_open_on_rc, btapp_initiate_av_open_tmr, 3);
        }
      }
      break;
    case BTA_AV_RC_CLOSE_EVT:
      relay(event, &p_data->rc_close, sizeof(p_data->rc_close), "BTA_AV_RC_CLOSE_EVT");
      if (tle_av_open_on_rc.in_use) {
        APPL_TRACE_DEBUG("BTA_AV_RC_CLOSE_EVT: Stopping AV Open timer.");
        btu_stop_timer(&tle_av_open_on_rc);
      }
      break;
    case BTA_AV_REMOTE_CMD_EVT: {
      __android_log_print(ANDROID_LOG_INFO, TAG, "btui_av_callback(BTA_AV_REMOTE_CMD_EVT  rc_id: x%x key_state: %d)",
                          p_data->remote_cmd.rc_id, p_data->remote_cmd.key_state);
      tBTA_AV_REMOTE_CMD c = p_data->remote_cmd;
      c.p_data = nullptr;  // the operands do not outlive the callback
      c.len = 0;
      relay(event, &c, sizeof(c), "BTA_AV_REMOTE_CMD_EVT");
      break;
    }
    case BTA_AV_VENDOR_CMD_EVT: {
      const tBTA_AV_VENDOR& v = p_data->vendor_cmd;
      BTA_AvVendorRsp(v.rc_handle, v.label, 9, v.p_data, v.len, v.company_id);
      break;
    }
    case BTA_AV_RECONFIG_EVT:
      relay(event, &p_data->reconfig, sizeof(p_data->reconfig), "BTA_AV_RECONFIG_EVT");
      break;
    case BTA_AV_META_MSG_EVT:
      relay(event, p_data, 20, "BTA_AV_META_MSG_EVT");
      break;
    case BTA_AV_RC_FEAT_EVT:
      relay(event, &p_data->rc_feat, sizeof(p_data->rc_feat), "BTA_AV_RC_FEAT_EVT");
      break;
    case BTA_AV_SUSPEND_EVT:
      // Both tests exclude local suspends: initiator marks our own request, and SUSPENDING is set
      // when the framework or the PCM reader asked for one.
      if (!p_data->suspend.initiator && btui_av_cb.av_state != BTUI_AV_STATE_SUSPENDING) {
        APPL_TRACE_DEBUG("BTA_AV_SUSPEND_EVT: av_was_suspended_by_hs = TRUE");
        av_was_suspended_by_hs = 1;
      }
      relay(event, &p_data->suspend, sizeof(p_data->suspend), "BTA_AV_SUSPEND_EVT");
      break;
    case BTA_AV_PENDING_EVT:
      if (av_connection_initiator) break;
      if (tle_av_open_on_rc.in_use) {
        APPL_TRACE_DEBUG("Incoming AV connection: Stopping the AV Open on RC Timer");
        btu_stop_timer(&tle_av_open_on_rc);
      }
      // Makes btapp_av_open_held true until the open event arrives.
      btui_av_cb.av_state = BTUI_AV_STATE_OPENING;
      BTA_AvOpen(p_data->pend.bd_addr, btui_av_cb.av_handle, TRUE, 0);
      break;
    default:
      APPL_TRACE_DEBUG("btui_av_callback( event %d ) NOT handled", event);
      break;
  }
}

namespace {
void send_open_notice() { send_av_signal(BTA_AV_OPEN_EVT, 0, true); }
}  // namespace

// Runs in the APPL task. Open, start and suspend records are checked against their size and copied
// out before use, so a short message is ignored. The result is TRUE for every event, handled or
// not.
BOOLEAN BTAPP_AvHandleEvents(BT_HDR* p_msg) {
  APPL_TRACE_DEBUG("BTAPP_AvHandleEvents: x%x", p_msg->event);
  const uint8_t* p = bt_hdr_payload(p_msg);
  const uint16_t len = p_msg->len;
  switch (p_msg->layer_specific) {
    case BTA_AV_OPEN_EVT: {
      tBTA_AV_OPEN o;
      if (len < sizeof(o)) break;
      std::memcpy(&o, p, sizeof(o));
      if (o.status != 0) {
        send_av_signal(BTA_AV_OPEN_EVT, o.status, false);
        APPL_TRACE_ERROR("BTAPP_AvHandleEvents(BTA_AV_OPEN_EVT::FAILED (page-timeout or protocol)::status: %d",
                         o.status);
      } else {
        // A successful open reaches this task only once it has left the
        // pending slot; IDLE means the close forced it out.
        const uint8_t st = btui_av_cb.av_state;
        // In other states, such as DISCONNECTING, the framework gets no open notice.
        if (st == BTUI_AV_STATE_OPEN || st == BTUI_AV_STATE_SUSPENDED || st == BTUI_AV_STATE_IDLE) {
          APPL_TRACE_DEBUG("btapp_av_connect_notify_tmr: notify av state open. state: %d", st);
          send_open_notice();
        }
        // The pacing thread of the stream's PCM.
        GKI_send_event(SBC_TASK, BTUI_SBC_EVT_PACER);
      }
      // Called for failed opens as well, with 0 as the last argument.
      btapp_rc_check_handle_pending_play(o.bd_addr, o.status == 0 ? 1 : 0);
      break;
    }
    case BTA_AV_CLOSE_EVT:
      if (BT_HDR* old = p_pending_evt.exchange(nullptr); old != nullptr) {
        APPL_TRACE_DEBUG("BTAPP_AvHandleEvents(): freeing non-executed event: %d", old->layer_specific);
        GKI_freebuf(old);
      }
      btui_a2dp_close_listener();
      send_av_signal(BTA_AV_CLOSE_EVT, 0, false);
      break;
    case BTA_AV_START_EVT: {
      tBTA_AV_START s;
      if (len < sizeof(s)) break;
      std::memcpy(&s, p, sizeof(s));
      if (s.status == 0 && !s.suspending) {
        send_av_signal(BTA_AV_START_EVT, 0, false);
        btui_av_cb.av_state = BTUI_AV_STATE_STARTED;
        av_was_suspended_by_hs = 0;
      } else {
        // Here the start overtook the held-back open, so this branch does the open's work first:
        // notice, pacing thread, then the start's status. The two-second timer keeps running, as
        // it belongs to the stack task, and finds the slot empty.
        if (BT_HDR* old = p_pending_evt.exchange(nullptr); old != nullptr) {
          GKI_freebuf(old);
          APPL_TRACE_DEBUG("1. send open event !");
          send_open_notice();
          GKI_send_event(SBC_TASK, BTUI_SBC_EVT_PACER);
          APPL_TRACE_DEBUG("2. send started event !");
          send_av_signal(BTA_AV_START_EVT, s.status, false);
          av_was_suspended_by_hs = 0;
        }
        // A suspend event that follows is then not taken for one asked by the peer.
        btui_av_cb.av_state = BTUI_AV_STATE_SUSPENDING;
      }
      break;
    }
    case BTA_AV_STOP_EVT:
      APPL_TRACE_DEBUG("BTAPP_AvHandleEvents(BTA_AV_STOP_EVT)");
      break;
    case BTA_AV_RECONFIG_EVT:
      // The new configuration is in place, so the start is asked again.
      btapp_av_start_play();
      break;
    case BTA_AV_SUSPEND_EVT: {
      tBTA_AV_SUSPEND s;
      if (len < sizeof(s)) break;
      std::memcpy(&s, p, sizeof(s));
      btui_av_cb.av_state = BTUI_AV_STATE_SUSPENDED;
      send_av_signal(BTA_AV_SUSPEND_EVT, s.status, false);
      break;
    }
    case BTA_AV_REMOTE_CMD_EVT:
      // Clearing the mark lets the pacing thread accept the next PCM connection; the key itself
      // still goes on to the remote-control handler below.
      if (len >= sizeof(tBTA_AV_REMOTE_CMD) && p[1] == BTA_AV_RC_PLAY && av_was_suspended_by_hs) {
        APPL_TRACE_DEBUG("BTA_AV_REMOTE_CMD_EVT: Clearing suspend state on PLAY");
        av_was_suspended_by_hs = 0;
      }
      [[fallthrough]];
    case BTA_AV_RC_OPEN_EVT:
    case BTA_AV_RC_CLOSE_EVT:
    case BTA_AV_REMOTE_RSP_EVT:
    case BTA_AV_META_MSG_EVT:
    case BTA_AV_RC_FEAT_EVT:
      btapp_rc_handler(static_cast<uint8_t>(p_msg->layer_specific), p, len);
      break;
    default:
      break;
  }
  return TRUE;
}

void btapp_av_start_play() {
  APPL_TRACE_DEBUG("### AV START ###");
  // May ask for a reconfiguration, whose event calls this method again. btui_av_reconfig first
  // copies the saved configuration over the current one, so the same difference does not count
  // twice.
  btui_codec_notify();
  if (AV_WAS_SUSPENDED_BY_AG) {
    APPL_TRACE_DEBUG("AV_WAS_SUSPENDED_BY_AG is TRUE which means there is one SCO and AV start will be faild ");
    // The start below is still asked; the mark makes zml_av_sco_status ask again once the link is
    // down.
    is_AvStart_pending = 1;
  }
  BTA_AvStart();
}

BOOLEAN isRestartOnSuspendNeeded() {
  // All three values must match exactly. They are zero after a close or a failed version read, so
  // the answer is then FALSE.
  const bool need = btui_av_cb.lmp_version == 3 && btui_av_cb.manufacturer == 10 &&
                    (btui_av_cb.lmp_subversion == 4535 || btui_av_cb.lmp_subversion == 1958);
  APPL_TRACE_DEBUG(need ? "restartOnSuspendNeeded=TRUE" : "restartOnSuspendNeeded=FALSE");
  return need ? TRUE : FALSE;
}

void btui_av_flush_tx_q(gki_buf_q* p_q) {
  while (p_q->count > 0) {
    void* p = GKI_dequeue(p_q);
    // The count is read without the kernel lock and another task may empty the queue meanwhile, so
    // null also ends the loop.
    if (p == nullptr) break;
    GKI_freebuf(p);
  }
}

void btui_av_close() {
  APPL_TRACE_DEBUG("btui_av_close state %d", btui_av_cb.av_state.load());
  BTA_AvClose(btui_av_cb.av_handle);
}

uint8_t btui_av_get_pref_codec() { return 0; }

void btapp_am_AvOpen(const uint8_t* msg) {
  zml::ByteReader h(msg, DTUN_HDR_SIZE);
  h.le16();
  const uint16_t len = h.le16();
  // An address takes six bytes; a shorter message is dropped here without any signal to the
  // framework.
  if (len < BD_ADDR_LEN) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "DTUN_METHOD_AM_AV_OPEN: refused, %d parameter bytes", len);
    return;
  }
  // The open-on-remote-control timer belongs to the stack task.
  btapp_dm_in_btu(connect_in_btu, msg + DTUN_HDR_SIZE, BD_ADDR_LEN);
}

void btapp_am_AvDisc(const uint8_t* msg) {
  zml::ByteReader h(msg, DTUN_HDR_SIZE);
  h.le16();
  const uint16_t len = h.le16();
  if (len < BD_ADDR_LEN) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "DTUN_METHOD_AM_AV_DISC: refused, %d parameter bytes", len);
    return;
  }
  // Set before the stop is asked, because BTA_AV_STOP_EVT closes the stream only if it finds this
  // state.
  btui_av_cb.av_state = BTUI_AV_STATE_DISCONNECTING;
  __android_log_print(ANDROID_LOG_INFO, TAG, "### AV STOP (state %d) ###", btui_av_cb.av_state.load());
  BTA_AvStop(FALSE);
  // Closes the PCM connection and frees the queued media packets without waiting for the stop
  // event.
  btui_codec_stop();
}

// The command is a 32-bit little-endian word behind id and length: 0 starts, 1 stops, 2 suspends,
// and other values are ignored.
void btapp_am_AvStartStop(const uint8_t* msg) {
  zml::ByteReader r(msg, DTUN_HDR_SIZE + 4);
  r.le16();
  const uint16_t len = r.le16();
  if (len < 4) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "DTUN_METHOD_AM_AV_STARTSTOP: refused, %d parameter bytes", len);
    return;
  }
  const uint32_t cmd = r.le32();
  switch (cmd) {
    case 0:
      BTA_AvStart();
      break;
    case 1:
      BTA_AvStop(FALSE);
      break;
    case 2:
      // Must come before the stop, or the resulting suspend event could be judged without knowing
      // that the request was local.
      btui_av_cb.av_state = BTUI_AV_STATE_SUSPENDING;
      BTA_AvStop(TRUE);
      break;
    default:
      break;
  }
}
