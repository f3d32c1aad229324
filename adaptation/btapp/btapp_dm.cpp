// The device-management adapter in its least form, until the application
// layer's device-management module exists: enabling Bluetooth resets the
// controller through the device manager (which runs the whole bring-up) in
// the stack task, and the device coming up is reported to the APPL task as
// the adapter's security callback does on the enabled event (sleep switched
// on first when the configured low-power mode is 1).
#include "adaptation/btapp/btapp_dm.h"

#include "adaptation/btapp/btapp_appl.h"
#include "app/dm/bta_dm_api.h"

#include "kernel/gki.h"
#include "main/ksv_appl_cfg.h"
#include "main/ksv_appl_task.h"
#include "main/trace.h"
#include "platform/log.h"
#include "stack/btm/btm_dev.h"
#include "stack/btu/btu.h"
#include "transport/hcisu.h"

namespace {

constexpr const char* BTAPP_DM_LOG_TAG = "ZML-BTAPP_DM";

// Carries the enable request from the APPL task into the stack task: a
// callback entry on the stack task's one-second list.
timer_list_ent btapp_dm_enable_tle;

// Device up (0), down (1) and a command time-out (2), as the device manager
// reports them.
void btapp_dm_dev_status_cback(uint8_t status) {
  static const char* const names[] = {"up", "down", "command timeout"};
  __android_log_print(ANDROID_LOG_INFO, BTAPP_DM_LOG_TAG, "device status %u (%s)", status,
                      status < 3 ? names[status] : "unknown");
}

void btapp_dm_reset_cback(void*) {
  BD_ADDR a;
  BTM_GetLocalDeviceAddr(a);
  __android_log_print(ANDROID_LOG_INFO, BTAPP_DM_LOG_TAG,
                      "Bluetooth enabled: controller %02X:%02X:%02X:%02X:%02X:%02X up", a[0], a[1], a[2], a[3], a[4],
                      a[5]);
  // The application layer reports itself enabled through the adapter's
  // security callback, which switches sleep on and tells the APPL task.
  btui_security_cback(BTA_DM_ENABLE_EVT, nullptr);
}

void btapp_dm_enable_in_stack_task(timer_list_ent*) {
  HCILP_Init(hcisu_h4_cb.port);
  BTM_RegisterForDeviceStatusNotif(btapp_dm_dev_status_cback);
  BTM_DeviceReset(btapp_dm_reset_cback);
}

}  // namespace

void btapp_dm_enable_bt() {
  APPL_TRACE_API("btapp_dm_enable_bt");
  GKI_disable();
  btapp_dm_enable_tle.param = reinterpret_cast<uintptr_t>(&btapp_dm_enable_in_stack_task);
  GKI_enable();
  btu_start_timer(&btapp_dm_enable_tle, TLE_TYPE_CBACK, 0);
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
