// Device-manager adapter core: enabling and disabling Bluetooth through the
// application layer, the stack-task calls of the method handlers, the signal
// senders, the relay of the application layer's callbacks to the APPL task
// and their dispatch there, and the controller sleep switch.
#include "adaptation/btapp/btapp_dm.h"

#include <cstring>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_dm_int.h"
#include "adaptation/zml-if/server/zml_ifs_dtun.h"
#include "app/dm/bta_dm_api.h"
#include "kernel/gki.h"
#include "main/ksv_appl_cfg.h"
#include "main/trace.h"
#include "platform/log.h"
#include "stack/btm/btm_dev.h"
#include "transport/hcilp.h"
#include "stack/btu/btu.h"
#include "stack/l2cap/l2c_api.h"
#include "transport/hcisu.h"

tBTAPP_DM_CB btapp_dm_cb;
uint8_t btapp_dm_discovery_in_progress;
tBTAPP_POSTPONED btapp_dm_pending;
tBTAPP_POSTPONED btapp_possible_cancel;
bool btapp_dm_remove_bonding_pending;
BD_ADDR btapp_dm_remove_bonding_pending_bda;
uint8_t btapp_curr_set_mode;
tBTUI_CB btui_cb;
// Search defaults: as many responses as the inquiry table holds; discovery
// of the framework client's services looks for all of them.
tBTUI_CFG btui_cfg = {0, BTUI_MAX_DEVICES, BTA_ALL_SERVICE_MASK, 1, 1, 0};
std::atomic<bool> btapp_dm_bt_enabled{false};
std::atomic<bool> btapp_dm_driver_mode{false};
std::atomic<bool> btapp_dm_disable_reported{false};

thread_local bool btapp_dm_self_report = false;

void btapp_dm_report_disabled() {
  btapp_dm_self_report = true;
  btui_security_cback(BTA_DM_DISABLE_EVT, nullptr);
  btapp_dm_self_report = false;
  btapp_dm_disable_reported = true;  // a later report of the module's is not signalled again
}

namespace {

// Message class of the adapter's requests to the stack task.
constexpr uint16_t MSG_CLASS_BTAPP_DM = 0x7B00;
constexpr size_t kMaxCallArgs = 280;

struct tBTAPP_BTU_MSG {
  BT_HDR hdr;
  tBTAPP_BTU_CALL fn;
  uint8_t args[kMaxCallArgs];
};

void btapp_dm_btu_handler(BT_HDR* p_msg) {
  auto* m = reinterpret_cast<tBTAPP_BTU_MSG*>(p_msg);
  if (m->fn != nullptr) m->fn(m->args);
  GKI_freebuf(p_msg);
}

// Device up (0), down (1) and a command time-out (2) as the device manager
// reports them, logged for the people and tools that watch the start-up;
// the report goes on to the system manager, which registered first.
tBTM_DEV_STATUS_CB btapp_dm_prev_status_cb = nullptr;
void btapp_dm_dev_status_cback(uint8_t status) {
  static const char* const names[] = {"up", "down", "command timeout"};
  __android_log_print(ANDROID_LOG_INFO, "ZML-BTAPP_DM", "device status %u (%s)", status,
                      status < 3 ? names[status] : "unknown");
  if (btapp_dm_prev_status_cb != nullptr) btapp_dm_prev_status_cb(status);
}
bool btapp_dm_watching_status = false;
void btapp_dm_watch_status(const uint8_t*) {
  if (btapp_dm_watching_status) return;
  btapp_dm_watching_status = true;
  const tBTM_DEV_STATUS_CB prev = BTM_RegisterForDeviceStatusNotif(btapp_dm_dev_status_cback);
  if (prev != btapp_dm_dev_status_cback) btapp_dm_prev_status_cb = prev;
}

// Driver mode: the controller is reset and brought up by the device manager
// alone, and the device coming up is reported to the APPL task.
void btapp_dm_driver_reset_cback(void*) {
  BD_ADDR a;
  BTM_GetLocalDeviceAddr(a);
  __android_log_print(ANDROID_LOG_INFO, "ZML-BTAPP_DM", "Bluetooth enabled: controller %02X:%02X:%02X:%02X:%02X:%02X up",
                      a[0], a[1], a[2], a[3], a[4], a[5]);
  btui_security_cback(BTA_DM_ENABLE_EVT, nullptr);
}
void btapp_dm_driver_enable(const uint8_t*) {
  HCILP_Init(hcisu_h4_cb.port);
  btapp_dm_watch_status(nullptr);
  BTM_DeviceReset(btapp_dm_driver_reset_cback);
}

void btapp_dm_idle_all(const uint8_t*) {
  static const BD_ADDR any = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  L2CA_SetIdleTimeoutByBdAddr(any, 0);
}

}  // namespace

void btapp_dm_btu_init() {
  btu_register_event_range(MSG_CLASS_BTAPP_DM, btapp_dm_btu_handler);
  btapp_dm_in_btu(btapp_dm_watch_status, nullptr, 0);
}

bool btapp_dm_in_btu(tBTAPP_BTU_CALL fn, const void* args, size_t len) {
  if (len > kMaxCallArgs) {
    APPL_TRACE_ERROR("btapp_dm_in_btu: %zu argument bytes, at most %zu", len, kMaxCallArgs);
    return false;
  }
  auto* m = static_cast<tBTAPP_BTU_MSG*>(GKI_getbuf(sizeof(tBTAPP_BTU_MSG)));
  if (m == nullptr) {
    APPL_TRACE_ERROR("btapp_dm_in_btu: no buffer");
    return false;
  }
  std::memset(m, 0, sizeof(*m));
  m->hdr.event = MSG_CLASS_BTAPP_DM;
  m->fn = fn;
  if (len > 0) std::memcpy(m->args, args, len);
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, m);
  return true;
}

void btapp_dm_relay(uint16_t event, uint16_t cback_event, const void* p_rec, size_t len, const uint8_t* p_extra,
                    size_t extra_len) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint32_t>(BT_HDR_SIZE + len + extra_len)));
  if (p == nullptr) {
    APPL_TRACE_ERROR("relay of event %d lost: no buffer", cback_event);
    return;
  }
  p->event = event;
  p->len = static_cast<uint16_t>(len + extra_len);
  p->offset = 0;
  p->layer_specific = cback_event;
  if (len > 0) std::memcpy(bt_hdr_payload(p), p_rec, len);
  if (extra_len > 0) std::memcpy(bt_hdr_payload(p) + len, p_extra, extra_len);
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, p);
}

bool btapp_dm_send_sig(uint16_t id, const uint8_t* params, uint16_t len) {
  uint8_t msg[DTUN_HDR_SIZE + BTAPP_SAVED_SIG];
  if (len > sizeof(msg) - DTUN_HDR_SIZE) return false;
  zml::ByteWriter w(msg, sizeof(msg));
  w.le16(id);
  w.le16(len);
  if (len > 0) w.bytes(params, len);
  return dtun_server_send_signal(msg);
}

void btapp_dm_send_rmt_name(const BD_ADDR bd_addr, const char* name, int check_limit) {
  uint8_t p[254] = {};
  std::memcpy(p, bd_addr, BD_ADDR_LEN);
  char* out = reinterpret_cast<char*>(p + 6);
  if (name != nullptr) std::strncpy(out, name, 247);
  if (check_limit > 0) zml_util_rname_simple_check(out, check_limit);
  btapp_dm_send_sig(DTUN_SIG_DM_RMT_NAME, p, sizeof(p));
}

void btapp_dm_send_auth_comp(uint8_t status, uint8_t key_present, uint8_t key_type, const BD_ADDR bd_addr,
                             const uint8_t* key) {
  uint8_t p[25] = {};
  p[0] = status;
  p[1] = key_present;
  p[2] = key_type;
  std::memcpy(p + 3, bd_addr, BD_ADDR_LEN);
  if (key_present && key != nullptr) std::memcpy(p + 9, key, LINK_KEY_LEN);
  btapp_dm_send_sig(DTUN_SIG_DM_AUTH_COMP, p, sizeof(p));
}

void btapp_dm_send_link_down(const BD_ADDR bd_addr, uint8_t reason) {
  uint8_t p[7];
  std::memcpy(p, bd_addr, BD_ADDR_LEN);
  p[6] = reason;
  btapp_dm_send_sig(DTUN_SIG_DM_LINK_DOWN, p, sizeof(p));
}

void btapp_dm_enable_bt() {
  APPL_TRACE_API("btapp_dm_enable_bt");
  {
    std::lock_guard<std::recursive_mutex> lock(btapp_dm_mutex);
    std::memset(btapp_dm_cb.link_up, 0, sizeof(btapp_dm_cb.link_up));
  }
  btapp_dm_disable_reported = false;
  if (btapp_dm_driver_mode.load()) {
    btapp_dm_in_btu(btapp_dm_driver_enable, nullptr, 0);
    return;
  }
  if (BTA_EnableBluetooth(btui_security_cback) != 0)
    __android_log_print(ANDROID_LOG_ERROR, "ZML-BTAPP_DM", "btapp_dm_enable_bt: enable refused");
}

void btapp_dm_disable_bt() {
  APPL_TRACE_API("btapp_dm_disable_bt");
  btapp_dm_in_btu(btapp_dm_idle_all, nullptr, 0);
  if (btapp_dm_driver_mode.load()) {
    btapp_dm_report_disabled();
    return;
  }
  const bool refused = BTA_DisableBluetooth() != 0;
  if (refused) __android_log_print(ANDROID_LOG_ERROR, "ZML-BTAPP_DM", "btapp_dm_disable_bt: disable refused");
  // The module reports a disable only after it reported the enable: before
  // that (no controller came up), or when it refused, nothing else would
  // end the shutdown's wait.
  if (refused || !btapp_dm_bt_enabled.load()) btapp_dm_report_disabled();
}

BOOLEAN BTAPP_DmHandleEvents(BT_HDR* p_msg) {
  APPL_TRACE_DEBUG("BTAPP_DmHandleEvents: x%x", p_msg->event);
  __android_log_print(ANDROID_LOG_DEBUG, "ZML-BTAPP_DM", "BTAPP_DmHandleEvents(mbox event: x%x, cback event: x%x)",
                      p_msg->event, p_msg->layer_specific);
  if (p_msg->event == BTAPP_DM_SEC_EVT) {
    btapp_dm_handle_events(p_msg);
  } else if (p_msg->event == BTAPP_DM_SEARCH_EVT) {
    if (p_msg->layer_specific < 256)
      btapp_dm_search_handle_events(p_msg);
    else if (p_msg->layer_specific < 512)
      btapp_dm_discover_handle_events(p_msg);
    else
      __android_log_print(ANDROID_LOG_ERROR, "ZML-BTAPP_DM", "BTAPP_DmHandleEvents( unknown callback() idx: x%x",
                          p_msg->layer_specific);
  } else {
    __android_log_print(ANDROID_LOG_ERROR, "ZML-BTAPP_DM", "BTAPP_DmHandleEvents( unknown event: x%x",
                        p_msg->event);
  }
  return TRUE;
}

BOOLEAN btapp_HCILP_Enable(uint8_t mode, tHCISU_CMPL_CBACK p_cback) {
  if (mode == 0) {
    ksv_hcisu_lp_disable(p_cback);
    return TRUE;
  }
  hcilp_sleep_cfg rec{};
  rec.port = hcisu_h4_cb.port;
  rec.sleep_mode = mode == 1 ? 1 : 0;
  rec.host_idle_threshold = 2;
  rec.hc_idle_threshold = 2;
  rec.bt_wake_polarity = ksv_appl_cfg.bt_wake_polarity;
  rec.host_wake_polarity = ksv_appl_cfg.host_wake_polarity;
  rec.allow_host_sleep_during_sco = 1;
  rec.combine_sleep_mode_and_lpm = 1;
  ksv_hcisu_lp_enable(&rec, p_cback);
  return TRUE;
}
