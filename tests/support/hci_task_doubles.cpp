// Stand-ins of the transport the stack task reaches in tests that run it
// without the HCI task's transport: the HCI task's senders (packets go to
// the HCI task's mailbox 2, where the test takes them), the wake lines and
// the serial port's controls. Built into each test or fuzz target that needs
// them (not into a library, so that no real definition can win the link);
// each target defines USERIAL_GetLineSpeed and ksv_main_post_reset_init
// itself.
#include "kernel/gki.h"
#include "transport/hcisu.h"
#include "transport/upio.h"
#include "transport/userial.h"

void ksv_hcisu_send(BT_HDR* p_msg, uint16_t event) {
  p_msg->event = event;
  GKI_send_msg(HCI_TASK, TASK_MBOX_2, p_msg);
}
void ksv_hcisu_lp_allow_bt_device_sleep() {}
void ksv_hcisu_start_quick_timer(timer_list_ent* p_tle, uint16_t type, uint32_t) { p_tle->type = type; }
void ksv_hcisu_stop_quick_timer(timer_list_ent*) {}
void UPIO_Set(uint8_t, uint8_t, uint8_t) {}
uint32_t UPIO_Read(uint8_t, uint8_t) { return 0; }
void USERIAL_Ioctl(uint8_t, uint8_t, tUSERIAL_IOCTL_DATA*) {}
