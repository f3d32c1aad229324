// Stand-ins of what the device manager reaches outside the stack task's
// library in the security tests: the HCI task's senders (packets go to the
// HCI task's mailbox 2, where the scripted controller takes them), the wake
// lines and serial port and the start-up code's post-reset step. The
// device records are the real ones.
#include <cstring>

#include "kernel/gki.h"
#include "main/ksv_bringup.h"
#include "stack/btm/btm_cb.h"
#include "tests/unit/btm/btm_fixture.h"
#include "transport/hcisu.h"
#include "transport/upio.h"
#include "transport/userial.h"

namespace btm_test {
SecurityStandIn& Security() {
  static SecurityStandIn s;
  return s;
}
}  // namespace btm_test

void ksv_hcisu_send(BT_HDR* p_msg, uint16_t event) {
  p_msg->event = event;
  GKI_send_msg(HCI_TASK, TASK_MBOX_2, p_msg);
}
void ksv_hcisu_lp_allow_bt_device_sleep() {}
void ksv_hcisu_start_quick_timer(timer_list_ent* p_tle, uint16_t type, uint32_t) { p_tle->type = type; }
void ksv_hcisu_stop_quick_timer(timer_list_ent*) {}
void UPIO_Set(uint8_t, uint8_t, uint8_t) {}
uint32_t UPIO_Read(uint8_t, uint8_t) { return 0; }
uint32_t USERIAL_GetLineSpeed(uint8_t) { return 115200; }
void USERIAL_Ioctl(uint8_t, uint8_t, tUSERIAL_IOCTL_DATA*) {}
void ksv_main_post_reset_init() {}
