// The FM receiver module in its least form, until the radio modules are built:
// the enable request holds the shared controller through the hardware state
// machine (so that a hardware error disables and enables it again like any
// other user) and the disable request lets go of it; the client callback
// hears of both. No radio command is sent.
#include <cstring>

#include "app/fm/bta_fm_api.h"
#include "kernel/gki.h"
#include "main/trace.h"

namespace {

struct tBTA_FM_API_ENABLE {
  BT_HDR hdr;
  tBTA_FM_CBACK p_cback;
};

tBTA_FM_CBACK bta_fm_least_cback;  // stack task only

void bta_fm_least_post_hw(uint16_t event) {
  auto* p_msg = static_cast<tBTA_SYS_HW_MSG*>(GKI_getbuf(sizeof(tBTA_SYS_HW_MSG)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = event;
  p_msg->hw_module = BTA_SYS_HW_FMRX;
  bta_sys_sendmsg(p_msg);
}

void bta_fm_least_hw_cback(uint8_t event) {
  if (event == BTA_SYS_HW_ON_EVT) {
    if (bta_fm_least_cback) bta_fm_least_cback(BTA_FM_ENABLE_EVT, nullptr);
  } else if (event == BTA_SYS_HW_OFF_EVT) {
    bta_sys_hw_unregister(BTA_SYS_HW_FMRX);
    if (bta_fm_least_cback) bta_fm_least_cback(BTA_FM_DISABLE_EVT, nullptr);
  }
}

BOOLEAN bta_fm_least_hdl_event(BT_HDR* p_msg) {
  APPL_TRACE_EVENT("bta_fm_least_hdl_event event:0x%x", p_msg->event);
  if (p_msg->event == BTA_FM_API_ENABLE_EVT) {
    const auto* p_enable = reinterpret_cast<const tBTA_FM_API_ENABLE*>(p_msg);
    if (p_enable->p_cback) bta_fm_least_cback = p_enable->p_cback;
    bta_sys_hw_register(BTA_SYS_HW_FMRX, bta_fm_least_hw_cback);
    bta_fm_least_post_hw(BTA_SYS_API_ENABLE_EVT);
  } else if (p_msg->event == BTA_FM_API_DISABLE_EVT) {
    bta_sys_deregister(BTA_ID_FM);
    bta_fm_least_post_hw(BTA_SYS_API_DISABLE_EVT);
  }
  return TRUE;
}

constexpr tBTA_SYS_REG bta_fm_least_reg = {bta_fm_least_hdl_event, nullptr};

}  // namespace

__attribute__((weak)) void BTA_FmEnable(uint8_t, tBTA_FM_CBACK p_cback, uint8_t) {
  APPL_TRACE_API("BTA_FmEnable");
  bta_sys_register(BTA_ID_FM, &bta_fm_least_reg);
  auto* p_msg = static_cast<tBTA_FM_API_ENABLE*>(GKI_getbuf(sizeof(tBTA_FM_API_ENABLE)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_FM_API_ENABLE_EVT;
  p_msg->p_cback = p_cback;
  bta_sys_sendmsg(p_msg);
}

__attribute__((weak)) void BTA_FmDisable() {
  APPL_TRACE_API("BTA_FmDisable");
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->event = BTA_FM_API_DISABLE_EVT;
  bta_sys_sendmsg(p_msg);
}
