// GPS hardware user: holds and releases the shared controller for a GPS
// client through the hardware state machine.
#include <cstring>

#include "app/gps/bta_gps_api.h"
#include "kernel/gki.h"
#include "main/trace.h"

// Carries a GPS client's enable and disable requests to the hardware state machine and reports the
// outcome through the client's callback. The API functions post messages, bta_gps_sm_execute
// dispatches them, and both handlers register bta_gps_sys_hw_cback before they pass the request on
// for the GPS hardware module. The client's callback is the one piece of state and stays stored
// between requests. Enable must come first, because it registers the message handler.
tBTA_GPS_CB bta_gps_cb;

namespace {

constexpr tBTA_SYS_REG bta_gps_reg = {bta_gps_sm_execute, nullptr};

// Posts a hardware request for module 4.
void bta_gps_post_hw(uint16_t event) {
  auto* p_msg = static_cast<tBTA_SYS_HW_MSG*>(GKI_getbuf(sizeof(tBTA_SYS_HW_MSG)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = event;
  p_msg->hw_module = BTA_SYS_HW_GPS;
  bta_sys_sendmsg(p_msg);
}

}  // namespace

tBTA_STATUS BTA_GpsEnable(tBTA_GPS_CBACK p_cback) {
  APPL_TRACE_API("BTA_GpsEnable");
  GKI_sched_lock();
  // Registered before the message is posted, so the event finds its handler; the lock keeps other
  // tasks from running while the registration changes.
  bta_sys_register(BTA_ID_GPS, &bta_gps_reg);
  GKI_sched_unlock();
  auto* p_msg = static_cast<tBTA_GPS_API_ENABLE*>(GKI_getbuf(sizeof(tBTA_GPS_API_ENABLE)));
  if (p_msg == nullptr) return BTA_FAILURE;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_GPS_API_ENABLE_EVT;
  p_msg->p_cback = p_cback;
  bta_sys_sendmsg(p_msg);
  return BTA_SUCCESS;
}

void BTA_GpsDisable() {
  APPL_TRACE_API("BTA_GpsDisable");
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->event = BTA_GPS_API_DISABLE_EVT;
  bta_sys_sendmsg(p_msg);
}

BOOLEAN bta_gps_sm_execute(BT_HDR* p_msg) {
  APPL_TRACE_EVENT("bta_gps_sm_execute event:0x%x", p_msg->event);
  switch (p_msg->event) {
    case BTA_GPS_API_ENABLE_EVT:
      bta_gps_enable(p_msg);
      break;
    case BTA_GPS_API_DISABLE_EVT:
      bta_gps_disable();
      break;
    default:
      APPL_TRACE_WARNING("bta_gps_sm_execute: unknown event 0x%x", p_msg->event);
      break;
  }
  return TRUE;
}

void bta_gps_enable(BT_HDR* p_msg) {
  const auto* p_enable = reinterpret_cast<const tBTA_GPS_API_ENABLE*>(p_msg);
  if (p_enable->p_cback != nullptr) bta_gps_cb.p_cback = p_enable->p_cback;
  bta_sys_hw_register(BTA_SYS_HW_GPS, bta_gps_sys_hw_cback);
  bta_gps_post_hw(BTA_SYS_API_ENABLE_EVT);
}

void bta_gps_disable() {
  // Needed again, because bta_gps_sys_hw_cback unregisters itself after the ON event.
  bta_sys_hw_register(BTA_SYS_HW_GPS, bta_gps_sys_hw_cback);
  bta_gps_post_hw(BTA_SYS_API_DISABLE_EVT);
}

void bta_gps_sys_hw_cback(uint8_t event) {
  APPL_TRACE_DEBUG(" bta_gps_sys_hw_cback event: %i", event);
  if (event == BTA_SYS_HW_ON_EVT) {
    bta_sys_hw_unregister(BTA_SYS_HW_GPS);
    // Lives on the stack, so the client must read it during the callback.
    uint8_t status = BTA_SUCCESS;
    if (bta_gps_cb.p_cback) bta_gps_cb.p_cback(BTA_GPS_ENABLED_EVT, &status);
  } else if (event == BTA_SYS_HW_OFF_EVT) {
    if (bta_gps_cb.p_cback) bta_gps_cb.p_cback(BTA_GPS_DISABLED_EVT, nullptr);
    bta_sys_hw_unregister(BTA_SYS_HW_GPS);
  }
}
