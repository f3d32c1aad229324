// Bluetooth's enable and disable requests in their least form, until the
// device-management module is part of the stack: each logs its call and
// posts the hardware request for Bluetooth, so that the hardware state
// machine (and its hardware-error path) runs for Bluetooth as for any other
// user.
#include <cstring>

#include "app/sys/bta_sys.h"
#include "kernel/gki.h"
#include "main/trace.h"

union tBTA_DM_SEC;

namespace {

void bta_sys_dm_least_post_hw(uint16_t event) {
  auto* p_msg = static_cast<tBTA_SYS_HW_MSG*>(GKI_getbuf(sizeof(tBTA_SYS_HW_MSG)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = event;
  p_msg->hw_module = BTA_SYS_HW_BLUETOOTH;
  bta_sys_sendmsg(p_msg);
}

}  // namespace

__attribute__((weak)) uint8_t BTA_EnableBluetooth(void (*)(uint8_t event, tBTA_DM_SEC* p_data)) {
  APPL_TRACE_API("BTA_EnableBluetooth");
  bta_sys_dm_least_post_hw(BTA_SYS_API_ENABLE_EVT);
  return BTA_SUCCESS;
}

__attribute__((weak)) uint8_t BTA_DisableBluetooth() {
  APPL_TRACE_API("BTA_DisableBluetooth");
  bta_sys_dm_least_post_hw(BTA_SYS_API_DISABLE_EVT);
  return BTA_SUCCESS;
}
