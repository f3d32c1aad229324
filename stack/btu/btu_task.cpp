// The stack task in its least form: it waits for the HCI task's start-up
// event, tells the APPL task that the stack is up and then serves its event
// word until the stop event. The protocol layers, the message-class
// dispatch and the one-second timer list join here as they are built.
#include "stack/btu/btu.h"

#include "main/ksv_appl_task.h"
#include "stack/btu/btu_trace.h"

namespace {

struct tBTU_CB {
  timer_list_q quick_timer_queue;
  timer_list_q timer_queue;
  uint16_t acl_data_size;
  uint16_t acl_pkt_size;
};

tBTU_CB btu_cb;

void btu_free_mbox(uint8_t mbox) {
  while (void* p_msg = GKI_read_mbox(mbox)) GKI_freebuf(p_msg);
}

}  // namespace

BOOLEAN KSV_Init() {
  btu_cb = tBTU_CB{};
  GKI_init_timer_list(&btu_cb.quick_timer_queue);
  GKI_init_timer_list(&btu_cb.timer_queue);
  btu_cb.acl_pkt_size = BTU_DEFAULT_ACL_PKT_SIZE;
  BTU_SetTraceLevel(BT_TRACE_LEVEL_INITIAL);
  return TRUE;
}

uint16_t BTU_AclPktSize() { return btu_cb.acl_pkt_size; }

void process_quick_timer_evt(timer_list_q* p_tlq) {
  GKI_disable();
  GKI_update_timer_list(p_tlq, 1);
  for (;;) {
    timer_list_ent* p_tle = p_tlq->p_first;
    if (p_tle == nullptr || p_tle->ticks > 0) break;
    GKI_remove_from_timer_list(p_tlq, p_tle);
    // The owners of quick-list entries (controller sleep, L2CAP) join
    // later; until then an expired entry is removed without a call.
  }
  GKI_enable();
}

void btu_task(uint32_t) {
  // The first event is the HCI task's: the transport is open.
  if (GKI_wait(0xFFFF, 0) & GKI_EVT_SHUTDOWN) return;
  GKI_send_event(APPL_TASK, KSV_APPL_STARTUP_EVT);
  for (;;) {
    const uint16_t evt = GKI_wait(0xFFFF, 0);
    if (evt & TASK_MBOX_0_EVT_MASK) btu_free_mbox(TASK_MBOX_0);
    if (evt & TASK_MBOX_2_EVT_MASK) btu_free_mbox(TASK_MBOX_2);
    if (evt & GKI_EVT_SHUTDOWN) break;
  }
  GKI_disable();
  GKI_init_timer_list(&btu_cb.timer_queue);
  GKI_enable();
}
