// Controller sleep mode: configures the controller's low-power mode (vendor
// command 0xFC27) and drives BT_WAKE. Before every transmission BT_WAKE goes
// to its wake level; when the stack reports itself idle and the last
// transmission is done, an idle delay runs on the HCI task's quick timer
// list and then BT_WAKE goes to its sleep level.
//
// The state is changed from the HCI task (transmissions, the idle messages,
// the delay's expiry) and from the stack task (the command's completion);
// both sides hold the kernel lock while they change it.
#include <cstring>

#include "kernel/gki.h"
#include "stack/btm/btm_dev.h"
#include "stack/btu/btu.h"
#include "stack/btu/btu_trace.h"
#include "transport/hcilp.h"
#include "transport/hcisu.h"
#include "transport/upio.h"

namespace {

constexpr uint16_t HCI_VSC_WRITE_SLEEP_MODE = 0xFC27;
constexpr uint8_t HCILP_SLEEP_PARAM_LEN = 10;
constexpr uint8_t HCILP_IDLE_TICKS_PER_THRESHOLD = 3;

constexpr uint8_t HCILP_ST_AWAKE = 0;
constexpr uint8_t HCILP_ST_IDLE_TX_PENDING = 1;
constexpr uint8_t HCILP_ST_IDLE_DELAY = 2;
constexpr uint8_t HCILP_ST_ASLEEP = 3;

// Sleep modes that use the BT_WAKE line.
bool uses_bt_wake(uint8_t mode) { return mode == 1 || mode == 2 || mode == 7; }

bool wake_line_active() { return btu_cb.lp.enabled && uses_bt_wake(btu_cb.lp_cfg.sleep_mode); }

uint8_t wake_level() { return btu_cb.lp_cfg.bt_wake_polarity != 0 ? 1 : 0; }
uint8_t sleep_level() {
  const uint8_t pol = btu_cb.lp_cfg.bt_wake_polarity;
  return pol <= 1 ? static_cast<uint8_t>(1 - pol) : 0;
}

void start_idle_delay() {
  btu_cb.lp.sleep_state = HCILP_ST_IDLE_DELAY;
  ksv_hcisu_start_quick_timer(&btu_cb.lp.idle_timer, TLE_TYPE_HCILP_SLEEP,
                              static_cast<uint32_t>(btu_cb.lp_cfg.host_idle_threshold) *
                                  HCILP_IDLE_TICKS_PER_THRESHOLD);
}

BOOLEAN send_sleep_mode(const uint8_t* params) {
  return BTM_VendorSpecificCommand(HCI_VSC_WRITE_SLEEP_MODE, HCILP_SLEEP_PARAM_LEN, params, hcilp_vs_cback) !=
         BTM_NO_RESOURCES;
}

}  // namespace

void HCILP_Init(uint8_t port) {
  HCI_TRACE_DEBUG("HCILP_Init() port = %d", port);
  GKI_disable();
  btu_cb.lp.enabled = FALSE;
  btu_cb.lp.requested = FALSE;
  btu_cb.lp.tx_done = FALSE;
  btu_cb.lp.sleep_state = HCILP_ST_AWAKE;
  btu_cb.lp.p_cback = nullptr;
  btu_cb.baud.p_cback = nullptr;
  hcilp_sleep_cfg& c = btu_cb.lp_cfg;
  c = hcilp_sleep_cfg{};
  c.port = port;
  c.sleep_mode = 0;
  c.host_idle_threshold = 2;
  c.hc_idle_threshold = 2;
  c.bt_wake_polarity = 1;
  c.host_wake_polarity = 1;
  c.allow_host_sleep_during_sco = 1;
  c.combine_sleep_mode_and_lpm = 1;
  GKI_init_timer_list_entry(&btu_cb.lp.idle_timer);
  GKI_enable();
}

BOOLEAN HCILP_Enable(hcilp_sleep_cfg* p_cfg, tHCISU_CMPL_CBACK p_cback) {
  uint8_t params[HCILP_SLEEP_PARAM_LEN];
  GKI_disable();
  if (p_cfg) btu_cb.lp_cfg = *p_cfg;
  const hcilp_sleep_cfg& c = btu_cb.lp_cfg;
  btu_cb.lp.requested = c.sleep_mode != 0;
  btu_cb.lp.p_cback = p_cback;
  const uint8_t fields[HCILP_SLEEP_PARAM_LEN] = {c.sleep_mode,
                                                 c.host_idle_threshold,
                                                 c.hc_idle_threshold,
                                                 c.bt_wake_polarity,
                                                 c.host_wake_polarity,
                                                 c.allow_host_sleep_during_sco,
                                                 c.combine_sleep_mode_and_lpm,
                                                 c.enable_uart_txd_tri_state,
                                                 c.extra[0],
                                                 c.extra[1]};
  std::memcpy(params, fields, sizeof(params));
  GKI_enable();
  HCI_TRACE_DEBUG("HCILP_Enable sleep_mode = %d", params[0]);
  return send_sleep_mode(params);
}

BOOLEAN HCILP_Disable(tHCISU_CMPL_CBACK p_cback) {
  HCI_TRACE_DEBUG("HCILP_Disable");
  GKI_disable();
  btu_cb.lp.p_cback = p_cback;
  btu_cb.lp.requested = FALSE;
  GKI_enable();
  static constexpr uint8_t params[HCILP_SLEEP_PARAM_LEN] = {};
  return send_sleep_mode(params);
}

void hcilp_vs_cback(tBTM_VSC_CMPL* p) {
  const uint8_t status = (p && p->p_param_buf && p->param_len > 0) ? p->p_param_buf[0] : 0xFF;
  GKI_disable();
  tHCISU_CMPL_CBACK p_fail_cb = nullptr;
  if (status != 0 && btu_cb.lp.p_cback) {
    p_fail_cb = btu_cb.lp.p_cback;
    btu_cb.lp.p_cback = nullptr;
  }
  // Sleep is on only when the controller agreed to it: a refused request to
  // switch sleep on leaves the previous setting, so the host does not drive
  // BT_WAKE for a controller that is not sleeping.
  if (status == 0 || !btu_cb.lp.requested) btu_cb.lp.enabled = btu_cb.lp.requested;
  if (!btu_cb.lp.enabled && btu_cb.lp.sleep_state == HCILP_ST_IDLE_DELAY) {
    ksv_hcisu_stop_quick_timer(&btu_cb.lp.idle_timer);
    btu_cb.lp.sleep_state = HCILP_ST_AWAKE;
  }
  tHCISU_CMPL_CBACK p_ok_cb = btu_cb.lp.p_cback;
  btu_cb.lp.p_cback = nullptr;
  GKI_enable();
  HCI_TRACE_DEBUG("HCIS: hciu_lp - hcilp_vs_cback");
  if (p_fail_cb) p_fail_cb(1);
  if (p_ok_cb) p_ok_cb(0);
}

BOOLEAN HCILP_WakeupBTDevice() {
  GKI_disable();
  if (wake_line_active()) {
    UPIO_Set(UPIO_HCILP_GROUP, HCILP_BT_WAKE_GPIO, wake_level());
    if (btu_cb.lp.sleep_state == HCILP_ST_IDLE_DELAY) ksv_hcisu_stop_quick_timer(&btu_cb.lp.idle_timer);
  }
  btu_cb.lp.sleep_state = HCILP_ST_AWAKE;
  btu_cb.lp.tx_done = FALSE;
  GKI_enable();
  return TRUE;
}

void HCILP_IsTxDoneCplted(BOOLEAN done) {
  GKI_disable();
  btu_cb.lp.tx_done = done;
  if (done && btu_cb.lp.sleep_state == HCILP_ST_IDLE_TX_PENDING) start_idle_delay();
  GKI_enable();
}

void HCILP_AllowBTDeviceSleep() {
  GKI_disable();
  if (wake_line_active() && btu_cb.lp.sleep_state == HCILP_ST_AWAKE) {
    if (!btu_cb.lp.tx_done) btu_cb.lp.sleep_state = HCILP_ST_IDLE_TX_PENDING;
    else start_idle_delay();
  }
  GKI_enable();
}

void hcilp_do_allow_dev_sleep() {
  HCI_TRACE_DEBUG("hcilp_do_allow_dev_sleep");
  GKI_disable();
  if (btu_cb.lp.enabled && btu_cb.lp.tx_done) {
    UPIO_Set(UPIO_HCILP_GROUP, HCILP_BT_WAKE_GPIO, sleep_level());
    btu_cb.lp.sleep_state = HCILP_ST_ASLEEP;
  }
  GKI_enable();
}

void HCILP_AppSleeping() {
  GKI_disable();
  if (wake_line_active()) UPIO_Set(UPIO_HCILP_GROUP, HCILP_BT_WAKE_GPIO, sleep_level());
  GKI_enable();
}

void HCILP_WakeupHost(BT_HDR*) {}

BOOLEAN HCILP_IsEnabled() { return btu_cb.lp.enabled; }

BOOLEAN HCILP_IsSleepState() {
  if (!wake_line_active()) return FALSE;
  const uint32_t reading = UPIO_Read(UPIO_HCILP_GROUP, HCILP_HOST_WAKE_GPIO);
  if (btu_cb.lp_cfg.bt_wake_polarity == 0) return reading == 1;
  if (reading <= 1) return static_cast<BOOLEAN>(1 - reading);
  return FALSE;
}
