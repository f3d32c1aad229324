// AVRCP key injection: a headset's pass-through commands become key events
// of a keyboard named "AVRCP" (a uinput device, or the platform's recording
// backend). One record per remote-control connection; the keyboard exists
// while at least one remote control is connected. A PLAY that comes while
// the AV open is still on its way to the framework is held back and
// replayed once the open is handled.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "adaptation/btapp/btapp_av.h"
#include "app/av/bta_av_api.h"
#include "main/zml_cfg.h"
#include "platform/key_sink.h"
#include "platform/log.h"
#include "stack/btu/btu.h"

namespace {
constexpr const char* TAG = "ZML-BTAPP_RC";
constexpr int kRecords = 3;
constexpr uint16_t EV_SYN_ = 0, EV_KEY_ = 1;

struct tBTAPP_RC_REC {
  uint8_t in_use;
  uint8_t rc_handle;
  uint16_t features;
  BD_ADDR peer_addr;
  uint16_t pending_play;
};

struct tKEY_MAP {
  const char* name;
  uint8_t avrcp;
  uint16_t key;
};
constexpr tKEY_MAP key_map[] = {
    {"PLAY", 0x44, 200},    {"STOP", 0x45, 166},   {"PAUSE", 0x46, 201},         {"FORWARD", 0x4B, 163},
    {"BACKWARD", 0x4C, 165}, {"REWIND", 0x48, 168}, {"FAST FORWARD", 0x49, 159},
};

// The records are kept by the APPL task and read by the stack task's
// open-on-remote-control timer.
std::mutex rc_mu;
tBTAPP_RC_REC btapp_rc_cb[kRecords];
int uinput_fd = -1;

void rc_log(int prio, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void rc_log(int prio, const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  __android_log_write(prio, TAG, text);
}

tBTAPP_RC_REC* by_handle(uint8_t h) {
  for (auto& r : btapp_rc_cb)
    if (r.in_use && r.rc_handle == h) return &r;
  return nullptr;
}
tBTAPP_RC_REC* by_addr(const BD_ADDR a) {
  for (auto& r : btapp_rc_cb)
    if (r.in_use && std::memcmp(r.peer_addr, a, BD_ADDR_LEN) == 0) return &r;
  return nullptr;
}
bool any_in_use() {
  for (auto& r : btapp_rc_cb)
    if (r.in_use) return true;
  return false;
}

void init_uinput() {
  rc_log(ANDROID_LOG_DEBUG, "+init_uinput");
  uint16_t keys[std::size(key_map)];
  for (size_t i = 0; i < std::size(key_map); ++i) keys[i] = key_map[i].key;
  std::string why;
  uinput_fd = platform_key_create("AVRCP", keys, static_cast<int>(std::size(keys)), &why);
  if (uinput_fd >= 0)
    rc_log(ANDROID_LOG_INFO, "AVRCP: Initialized uinput for %s (fd=%d)\n", "AVRCP", uinput_fd);
  else
    rc_log(ANDROID_LOG_ERROR, "%s\nAVRCP: Failed to initialize uinput for %s (%d)\n", why.c_str(), "AVRCP", uinput_fd);
  rc_log(ANDROID_LOG_DEBUG, "-init_uinput");
}

void send_key(uint16_t key, int32_t pressed) {
  if (uinput_fd < 0 || !zml_cfg_get_avrcp_pass_thru_status()) return;
  rc_log(ANDROID_LOG_DEBUG, "AVRCP: Send key %d (%d) fd=%d\n", key, pressed, uinput_fd);
  platform_key_write(uinput_fd, EV_KEY_, key, pressed);
  platform_key_write(uinput_fd, EV_SYN_, 0, 0);
}

// Caller holds rc_mu.
void handle_passthrough(uint8_t rc_handle, uint8_t op, uint8_t key_state) {
  tBTAPP_RC_REC* r = by_handle(rc_handle);
  if (r == nullptr) {
    // A remote control that got no record (more than three at once).
    rc_log(ANDROID_LOG_ERROR, "handle_rc_passthrough_cmd: no record for rc_handle %d, key 0x%02X refused", rc_handle,
           op);
    return;
  }
  if (op == BTA_AV_RC_PLAY && btapp_av_open_held()) {
    if (key_state != 1) {
      rc_log(ANDROID_LOG_DEBUG, "handle_rc_passthrough_cmd: AVDT is not open, queuing the PLAY command");
      r->pending_play = 1;
    }
    return;
  }
  if (op == BTA_AV_RC_PAUSE && r->pending_play) {
    rc_log(ANDROID_LOG_DEBUG, "handle_rc_passthrough_cmd: Clear the pending PLAY on PAUSE received");
    r->pending_play = 0;
    return;
  }
  const int32_t pressed = key_state == 1 ? 0 : 1;
  const tKEY_MAP* k = nullptr;
  for (const auto& m : key_map)
    if (m.avrcp == op) k = &m;
  if (k == nullptr) {
    rc_log(ANDROID_LOG_WARN, "%s: AVRCP: unknown button 0x%02X %s", "handle_rc_passthrough_cmd", op,
                       pressed ? "pressed" : "released");
    return;
  }
  rc_log(ANDROID_LOG_INFO, "%s: AVRCP: %s %s", "handle_rc_passthrough_cmd", k->name, pressed ? "pressed" : "released");
  send_key(k->key, pressed);
}

// The replay of a held-back PLAY: its press 200 ms after the open was
// handled and its release 100 ms later, on the stack task's 100 ms timer
// list, so that no task sleeps for it. A timer's first tick can come at any
// point of the running 100 ms period, so each wait takes one tick more than
// its length: at least 200 ms and 100 ms, never less.
constexpr uint32_t kReplayPressTicks = 2 + 1;    // 200 ms
constexpr uint32_t kReplayReleaseTicks = 1 + 1;  // 100 ms
timer_list_ent replay_tle;
uint8_t replay_handle;
bool replay_pressed;

void replay_tmr(timer_list_ent*) {
  std::lock_guard<std::mutex> lock(rc_mu);
  if (!replay_pressed) {
    replay_pressed = true;
    handle_passthrough(replay_handle, BTA_AV_RC_PLAY, 0);
    replay_tle.param = reinterpret_cast<uintptr_t>(replay_tmr);
    btu_start_quick_timer(&replay_tle, TLE_TYPE_CBACK, kReplayReleaseTicks);
  } else {
    handle_passthrough(replay_handle, BTA_AV_RC_PLAY, 1);
  }
}

void start_replay(void* p_args) {
  replay_handle = *static_cast<const uint8_t*>(p_args);
  replay_pressed = false;
  replay_tle.param = reinterpret_cast<uintptr_t>(replay_tmr);
  btu_start_quick_timer(&replay_tle, TLE_TYPE_CBACK, kReplayPressTicks);
}
}  // namespace

bool btapp_rc_init() {
  rc_log(ANDROID_LOG_DEBUG, "btapp_rc_init");
  std::lock_guard<std::mutex> lock(rc_mu);
  std::memset(btapp_rc_cb, 0, sizeof(btapp_rc_cb));
  if (platform_key_backend() != tPLATFORM_KEY_BACKEND::kNone) return true;
  rc_log(ANDROID_LOG_ERROR, "ERROR: uinput device is not in the system\n");
  return false;
}

void btapp_rc_handler(uint8_t event, const uint8_t* p, uint16_t len) {
  rc_log(ANDROID_LOG_DEBUG, "+btapp_rc_handler\n");
  std::lock_guard<std::mutex> lock(rc_mu);
  switch (event) {
    case BTA_AV_RC_OPEN_EVT: {
      tBTA_AV_RC_OPEN o;
      if (len < sizeof(o)) return;
      std::memcpy(&o, p, sizeof(o));
      rc_log(ANDROID_LOG_DEBUG, "handle_rc_connect: rc_handle: %d\n", o.rc_handle);
      tBTAPP_RC_REC* r = by_handle(o.rc_handle);
      if (r == nullptr) {
        for (auto& f : btapp_rc_cb)
          if (!f.in_use) {
            r = &f;
            break;
          }
      }
      if (r == nullptr) {
        rc_log(ANDROID_LOG_ERROR, "rc_cb_alloc: no free record, rc_handle %d refused\n", o.rc_handle);
        return;
      }
      if (!any_in_use()) init_uinput();
      std::memset(r, 0, sizeof(*r));
      r->in_use = 1;
      r->rc_handle = o.rc_handle;
      std::memcpy(r->peer_addr, o.peer_addr, BD_ADDR_LEN);
      rc_log(ANDROID_LOG_DEBUG, "rc_cb_alloc: returning: %p\n", static_cast<void*>(r));
      break;
    }
    case BTA_AV_RC_CLOSE_EVT: {
      tBTA_AV_RC_CLOSE c;
      if (len < sizeof(c)) return;
      std::memcpy(&c, p, sizeof(c));
      rc_log(ANDROID_LOG_DEBUG, "handle_rc_disconnect: rc_handle: %d\n", c.rc_handle);
      if (tBTAPP_RC_REC* r = by_handle(c.rc_handle); r != nullptr) {
        rc_log(ANDROID_LOG_DEBUG, "rc_cb_dealloc: De-allocating rc_handle: %d\n", c.rc_handle);
        std::memset(r, 0, sizeof(*r));
      }
      if (!any_in_use() && uinput_fd >= 0) {
        platform_key_destroy(uinput_fd);
        uinput_fd = -1;
      }
      break;
    }
    case BTA_AV_REMOTE_CMD_EVT:
      if (len < 3) return;
      handle_passthrough(p[0], p[1], p[2]);
      break;
    case BTA_AV_RC_FEAT_EVT: {
      tBTA_AV_RC_FEAT f;
      if (len < sizeof(f)) return;
      std::memcpy(&f, p, sizeof(f));
      rc_log(ANDROID_LOG_DEBUG, "handle_rc_features: rc_handle: %d, rc_features: 0x%02x\n", f.rc_handle,
             f.peer_features);
      if (tBTAPP_RC_REC* r = by_handle(f.rc_handle); r != nullptr) r->features = f.peer_features;
      break;
    }
    default:
      break;
  }
}

void btapp_rc_check_handle_pending_play(const BD_ADDR bd_addr, uint8_t replay) {
  rc_log(ANDROID_LOG_DEBUG, "btapp_rc_check_handle_pending_play: bSendToApp=%d", replay);
  std::lock_guard<std::mutex> lock(rc_mu);
  tBTAPP_RC_REC* r = by_addr(bd_addr);
  if (r == nullptr || !r->pending_play) return;
  r->pending_play = 0;
  if (!replay) return;
  rc_log(ANDROID_LOG_DEBUG, "btapp_rc_check_handle_pending_play: Sending queued PLAYED event to app");
  const uint8_t h = r->rc_handle;
  if (!btu_post_call(start_replay, &h, sizeof(h)))
    rc_log(ANDROID_LOG_ERROR, "btapp_rc_check_handle_pending_play: no buffer, queued PLAY dropped");
}

bool btapp_rc_get_connected_peer_addr(BD_ADDR bd_addr) {
  std::lock_guard<std::mutex> lock(rc_mu);
  for (const auto& r : btapp_rc_cb) {
    if (r.in_use) {
      std::memcpy(bd_addr, r.peer_addr, BD_ADDR_LEN);
      return true;
    }
  }
  std::memset(bd_addr, 0, BD_ADDR_LEN);
  return false;
}
