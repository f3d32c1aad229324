// The stack task: start-up handshake with the HCI task, initialisation of
// every protocol layer in order, dispatch of mailbox 0 by message class and
// of mailbox 2 to the application layer, the one-second and quick timer
// lists with their dispatch by timer type, registered timers and classes.
#include <cstring>

#include "app/bi/bta_bic_api.h"
#include "app/sys/bta_sys.h"
#include "kernel/gki.h"
#include "main/ksv_appl_task.h"
#include "main/trace.h"
#include "stack/a2d/a2d_api.h"
#include "stack/avdt/avdt_int.h"
#include "stack/avrc/avrc_api.h"
#include "stack/bip/bip_int.h"
#include "stack/bnep/bnep_api.h"
#include "stack/bpp/bpp_int.h"
#include "stack/btm/btm_int.h"
#include "stack/btu/btu.h"
#include "stack/btu/btu_trace.h"
#include "stack/dun/dun_api.h"
#include "stack/gap/gap_api.h"
#include "stack/goep/goep_api.h"
#include "stack/hid/hidh_api.h"
#include "stack/l2cap/l2c_int.h"
#include "stack/obex/obx_int.h"
#include "stack/pan/pan_api.h"
#include "stack/rfcomm/rfc_int.h"
#include "stack/sap/sap_int.h"
#include "stack/sdp/sdp_int.h"
#include "transport/hcilp.h"
#include "transport/hcisu.h"

tBTU_CB btu_cb;

namespace {

// ---------------------------------------------------------------------------
// Timer dispatch: one row per timer type of the one-second list.

using tBTU_TIMEOUT_FN = void (*)(timer_list_ent* p_tle);

struct tBTU_TIMER_ROW {
  uint16_t type;
  tBTU_TIMEOUT_FN routine;
};

void btu_tmo_sdp(timer_list_ent* p_tle) { sdp_conn_timeout(reinterpret_cast<void*>(p_tle->param)); }
void btu_tmo_btm_disc(timer_list_ent*) { btm_discovery_timeout(); }
void btu_tmo_btm_rmt_name(timer_list_ent*) { btm_inq_rmt_name_failed(); }
void btu_tmo_cback(timer_list_ent* p_tle) {
  // The owner put its own routine into the parameter word.
  timer_cback p_cb = reinterpret_cast<timer_cback>(p_tle->param);
  if (p_cb) p_cb(p_tle);
}
void btu_tmo_hci_cmd(timer_list_ent* p_tle) {
  btu_hcif_cmd_timeout(static_cast<uint8_t>(p_tle->type - TLE_TYPE_HCI_CMD_TOUT));
}

constexpr tBTU_TIMER_ROW btu_timer_tbl[] = {
    {TLE_TYPE_BTM_DEV_CTL, btm_dev_timeout},
    {TLE_TYPE_L2CAP_LINK, l2c_process_timeout},
    {TLE_TYPE_L2CAP_CHNL, l2c_process_timeout},
    {TLE_TYPE_L2CAP_HOLD, l2c_process_timeout},
    {TLE_TYPE_SDP, btu_tmo_sdp},
    {TLE_TYPE_BTM_DISC, btu_tmo_btm_disc},
    {TLE_TYPE_BTM_ACL, btm_acl_timeout},
    {TLE_TYPE_BTM_RMT_NAME, btu_tmo_btm_rmt_name},
    {TLE_TYPE_RFCOMM_MCB, rfcomm_process_timeout},
    {TLE_TYPE_RFCOMM_PORT, rfcomm_process_timeout},
    {TLE_TYPE_CBACK, btu_tmo_cback},
    {TLE_TYPE_BNEP, bnep_process_timeout},
    {TLE_TYPE_OBX_CL, obx_cl_timeout},
    {TLE_TYPE_OBX_SR, obx_sr_timeout},
    {TLE_TYPE_AVDT_CCB_RET, avdt_process_timeout},
    {TLE_TYPE_AVDT_CCB_RSP, avdt_process_timeout},
    {TLE_TYPE_AVDT_CCB_IDLE, avdt_process_timeout},
    {TLE_TYPE_AVDT_SCB_TC, avdt_process_timeout},
    {TLE_TYPE_HIDH_REPAGE, hidh_proc_repage_timeout},
    {TLE_TYPE_SAP, sap_process_timeout},
    {TLE_TYPE_L2CAP_FCR_ACK, l2c_process_timeout},
    {TLE_TYPE_L2CAP_INFO, l2c_process_timeout},
    {TLE_TYPE_HCI_CMD_TOUT, btu_tmo_hci_cmd},
};

void btu_dispatch_timer(timer_list_ent* p_tle) {
  for (const tBTU_TIMER_ROW& row : btu_timer_tbl) {
    if (row.type == p_tle->type) {
      row.routine(p_tle);
      return;
    }
  }
  // Any other type belongs to a registered timer; slot 0 first. Adapters
  // register from their own tasks, so the slots are read under the lock and
  // the callback runs outside it.
  tBTU_TIMER_CALLBACK p_cb = nullptr;
  GKI_disable();
  for (const tBTU_TIMER_REG& reg : btu_cb.timer_reg) {
    if (reg.p_tle == p_tle) {
      p_cb = reg.timer_cb;
      break;
    }
  }
  GKI_enable();
  if (p_cb) p_cb(p_tle);
  // An entry nobody registered is dropped.
}

int32_t btu_clamp_count(uint32_t count) {
  return count > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(count);
}

bool btu_in_stack_task() { return GKI_get_taskid() == BTU_TASK; }

// Asks the stack task to start one of its kernel timers (from another task).
void btu_post_timer_start(uint16_t msg_class) {
  BT_HDR* p_msg = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE));
  if (!p_msg) return;  // the entry stays listed; a later start runs the timer
  p_msg->event = msg_class;
  p_msg->len = 0;
  p_msg->offset = 0;
  p_msg->layer_specific = 0;
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
}

// Starts (or restarts) an entry on one of the stack task's lists.
void btu_list_start(timer_list_q* p_q, uint8_t kernel_timer, int32_t period, uint16_t start_class,
                    timer_list_ent* p_tle, uint16_t type, uint32_t count) {
  GKI_disable();
  if (p_q->p_first == nullptr) {
    if (btu_in_stack_task())
      GKI_start_timer(kernel_timer, period, TRUE);
    else
      btu_post_timer_start(start_class);
  }
  GKI_remove_from_timer_list(p_q, p_tle);
  p_tle->type = type;
  p_tle->ticks = btu_clamp_count(count);
  GKI_add_to_timer_list(p_q, p_tle);
  GKI_enable();
}

void btu_list_stop(timer_list_q* p_q, uint8_t kernel_timer, timer_list_ent* p_tle) {
  GKI_disable();
  GKI_remove_from_timer_list(p_q, p_tle);
  // A kernel timer belongs to the task that runs it: stopping it from
  // another task would stop that task's own timer. There the stack task's
  // next tick finds the list empty and stops it.
  if (p_q->p_first == nullptr && btu_in_stack_task()) GKI_stop_timer(kernel_timer);
  GKI_enable();
}

// ---------------------------------------------------------------------------
// Mailbox 0 dispatch.

void btu_dispatch_registered(BT_HDR* p_msg) {
  const uint16_t cls = p_msg->event & BT_EVT_MASK;
  for (const tBTU_EVENT_REG& reg : btu_cb.event_reg) {
    if (reg.event_cb && reg.event_range == cls) {
      reg.event_cb(p_msg);  // the handler owns the buffer
      return;
    }
  }
  GKI_freebuf(p_msg);
}

void btu_process_mbox0() {
  while (BT_HDR* p_msg = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) btu_process_mbox_msg(p_msg);
}

void btu_process_mbox2() {
  while (BT_HDR* p_msg = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) bta_sys_event(p_msg);
}

}  // namespace

// ---------------------------------------------------------------------------
// Initialisation

BOOLEAN KSV_Init() {
  std::memset(&btu_cb, 0, sizeof(btu_cb));
  GKI_init_timer_list(&btu_cb.quick_timer_queue);
  GKI_init_timer_list(&btu_cb.timer_queue);
  for (tHCI_CMD_CB& cmd_cb : btu_cb.hci_cmd_cb) {
    GKI_init_q(&cmd_cb.cmd_xmit_q);
    GKI_init_q(&cmd_cb.cmd_cmpl_q);
    GKI_init_timer_list_entry(&cmd_cb.cmd_cmpl_timer);
    cmd_cb.cmd_window = BTU_INITIAL_CMD_WINDOW;
  }
  GKI_init_timer_list_entry(&btu_cb.lp.idle_timer);
  BTU_SetTraceLevel(BTU_INITIAL_TRACE_LEVEL);
  btu_cb.hcit_acl_pkt_size = BTU_INITIAL_ACL_PKT_SIZE;
  return TRUE;
}

void KSV_InitStack() {
  RFCOMM_Init();
  DUN_Init();
  OBX_Init();
  BIP_Init();
  BTA_BicInit();
  GOEP_Init();
  BPP_Init();
  BNEP_Init();
  PAN_Init();
  A2D_Init();
  AVRC_Init();
  GAP_Init();
  SAP_Init();
  HID_HostInit();
}

void btu_init_core() {
  btm_init();
  l2c_init();
  sdp_init();
  btm_discovery_db_init();
}

// ---------------------------------------------------------------------------
// Task body

void btu_task(uint32_t) {
  // No layer is touched before the HCI task reports the transport open. Only
  // that event and the stop event end this wait, so other events stay
  // pending for the loop below.
  for (;;) {
    const uint16_t evt = GKI_wait(BTU_HCI_RDY_EVT | GKI_EVT_SHUTDOWN, 0);
    if (evt & GKI_EVT_SHUTDOWN) return;
    if (evt & BTU_HCI_RDY_EVT) break;
  }

  btu_init_core();
  KSV_InitStack();
  bta_sys_init();
  GKI_send_event(APPL_TASK, KSV_APPL_STARTUP_EVT);
  KSV_InitTraceLevels();

  for (;;) {
    const uint16_t evt = GKI_wait(0xFFFF, 0);
    if (evt & TASK_MBOX_0_EVT_MASK) btu_process_mbox0();
    if (evt & TIMER_0_EVT_MASK) btu_process_timer_evt();
    if (evt & TIMER_2_EVT_MASK) btu_process_quick_timer_evt();
    if (evt & TASK_MBOX_2_EVT_MASK) btu_process_mbox2();
    if (evt & TIMER_1_EVT_MASK) bta_sys_timer_update();
    if (evt & GKI_EVT_SHUTDOWN) {
      GKI_stop_timer(TIMER_0);
      GKI_disable();
      GKI_init_timer_list(&btu_cb.timer_queue);
      GKI_enable();
      return;
    }
  }
}

void btu_process_mbox_msg(BT_HDR* p_msg) {
  const uint16_t cls = p_msg->event & BT_EVT_MASK;
  const uint8_t sub = static_cast<uint8_t>(p_msg->event & BT_SUB_EVT_MASK);
  switch (cls) {
    case MSG_CLASS_HCI_EVT:
      if (btu_hcif_process_event(sub, p_msg))
        GKI_send_msg(APPL_TASK, TASK_MBOX_1, p_msg);  // the application task frees it
      else
        GKI_freebuf(p_msg);
      break;
    case MSG_CLASS_ACL_RX:
      l2c_rcv_acl_data(p_msg);
      break;
    case MSG_CLASS_SCO_RX:
      btm_route_sco_data(p_msg);
      break;
    case MSG_CLASS_HCI_CMD_VIA_BTU:
      btu_hcif_send_cmd(sub, p_msg);
      break;
    case MSG_CLASS_ACL_SEGS_SENT:
      l2c_link_segments_xmitted(p_msg);
      break;
    case MSG_CLASS_OBX_CL_PORT:
      obx_cl_proc_evt(bt_hdr_payload(p_msg));
      GKI_freebuf(p_msg);
      break;
    case MSG_CLASS_OBX_SR_PORT:
      obx_sr_proc_evt(bt_hdr_payload(p_msg));
      GKI_freebuf(p_msg);
      break;
    case MSG_CLASS_SAP_PORT:
      sap_proc_btu_event(p_msg);
      GKI_freebuf(p_msg);
      break;
    case MSG_CLASS_STACK_CALL:
      btu_run_posted_call(p_msg);
      break;
    case MSG_CLASS_START_TIMER:
      GKI_start_timer(TIMER_0, BTU_TIMER_TICKS_PER_SEC, TRUE);
      GKI_freebuf(p_msg);
      break;
    case MSG_CLASS_START_QUICK_TIMER:
      GKI_start_timer(TIMER_2, BTU_QUICK_TIMER_TICKS, TRUE);
      GKI_freebuf(p_msg);
      break;
    case MSG_CLASS_BPP_PR:
      bpp_pr_proc_event(p_msg);
      GKI_freebuf(p_msg);
      break;
    case MSG_CLASS_BPP_SND:
      bpp_snd_proc_event(p_msg);
      GKI_freebuf(p_msg);
      break;
    case MSG_CLASS_BIP:
      bip_proc_btu_event(p_msg);
      GKI_freebuf(p_msg);
      break;
    default:
      btu_dispatch_registered(p_msg);
      break;
  }
}

// ---------------------------------------------------------------------------
// One-second list

void btu_process_timer_evt() {
  timer_list_q* p_q = &btu_cb.timer_queue;
  GKI_disable();
  GKI_update_timer_list(p_q, 1);
  for (;;) {
    timer_list_ent* p_tle = p_q->p_first;
    if (p_tle == nullptr) {
      GKI_stop_timer(TIMER_0);
      break;
    }
    if (p_tle->ticks > 0) break;
    GKI_remove_from_timer_list(p_q, p_tle);
    // The owner's routine runs outside the kernel lock.
    GKI_enable();
    btu_dispatch_timer(p_tle);
    GKI_disable();
  }
  GKI_enable();
}

void btu_start_timer(timer_list_ent* p_tle, uint16_t type, uint32_t timeout_sec) {
  if (!p_tle) return;
  btu_list_start(&btu_cb.timer_queue, TIMER_0, BTU_TIMER_TICKS_PER_SEC, MSG_CLASS_START_TIMER, p_tle, type,
                 timeout_sec);
}

void btu_stop_timer(timer_list_ent* p_tle) {
  if (!p_tle) return;
  btu_list_stop(&btu_cb.timer_queue, TIMER_0, p_tle);
}

uint32_t btu_remaining_time(timer_list_ent* p_tle) {
  if (!p_tle) return 0;
  GKI_disable();
  const int32_t ticks = GKI_get_remaining_ticks(&btu_cb.timer_queue, p_tle);
  GKI_enable();
  return ticks > 0 ? static_cast<uint32_t>(ticks) : 0;
}

// ---------------------------------------------------------------------------
// Quick list

void btu_start_quick_timer(timer_list_ent* p_tle, uint16_t type, uint32_t timeout_ticks) {
  if (!p_tle) return;
  btu_list_start(&btu_cb.quick_timer_queue, TIMER_2, BTU_QUICK_TIMER_TICKS, MSG_CLASS_START_QUICK_TIMER, p_tle,
                 type, timeout_ticks);
}

void btu_stop_quick_timer(timer_list_ent* p_tle) {
  if (!p_tle) return;
  btu_list_stop(&btu_cb.quick_timer_queue, TIMER_2, p_tle);
}

void process_quick_timer_evt(timer_list_q* p_tlq) {
  GKI_disable();
  GKI_update_timer_list(p_tlq, 1);
  for (;;) {
    timer_list_ent* p_tle = p_tlq->p_first;
    if (p_tle == nullptr || p_tle->ticks > 0) break;
    GKI_remove_from_timer_list(p_tlq, p_tle);
    GKI_enable();
    switch (p_tle->type) {
      case TLE_TYPE_HCILP_SLEEP:
        hcilp_do_allow_dev_sleep();
        break;
      case TLE_TYPE_L2CAP_CHNL:
      case TLE_TYPE_L2CAP_FCR_ACK:
        l2c_process_timeout(p_tle);
        break;
      case TLE_TYPE_CBACK:  // the owner's routine in the parameter word
        btu_tmo_cback(p_tle);
        break;
      default:
        break;  // unknown on the quick list: removed without a call
    }
    GKI_disable();
  }
  GKI_enable();
}

void btu_process_quick_timer_evt() {
  process_quick_timer_evt(&btu_cb.quick_timer_queue);
  GKI_disable();
  if (btu_cb.quick_timer_queue.p_first == nullptr) GKI_stop_timer(TIMER_2);
  GKI_enable();
}

// ---------------------------------------------------------------------------
// Registered timers and message classes

void btu_register_timer(timer_list_ent* p_tle, uint16_t type, uint32_t timeout_sec, tBTU_TIMER_CALLBACK timer_cb) {
  if (!p_tle) return;
  GKI_disable();
  tBTU_TIMER_REG* p_slot = nullptr;
  for (tBTU_TIMER_REG& reg : btu_cb.timer_reg) {
    if (reg.p_tle == p_tle) {
      p_slot = &reg;
      break;
    }
  }
  if (!p_slot) {
    for (tBTU_TIMER_REG& reg : btu_cb.timer_reg) {
      if (reg.p_tle == nullptr) {
        p_slot = &reg;
        break;
      }
    }
  }
  if (p_slot) {
    p_slot->p_tle = p_tle;
    p_slot->timer_cb = timer_cb;
    btu_start_timer(p_tle, type, timeout_sec);
  }
  // Both slots held by other entries: nothing is started.
  GKI_enable();
}

void btu_deregister_timer(timer_list_ent* p_tle) {
  GKI_disable();
  for (tBTU_TIMER_REG& reg : btu_cb.timer_reg) {
    if (reg.p_tle && reg.p_tle == p_tle) {
      btu_stop_timer(p_tle);
      reg.p_tle = nullptr;
      reg.timer_cb = nullptr;
      break;
    }
  }
  GKI_enable();
}

void btu_register_event_range(uint16_t range, tBTU_EVENT_CALLBACK event_cb) {
  if (!event_cb) {
    for (tBTU_EVENT_REG& reg : btu_cb.event_reg) {
      if (reg.event_range == range) {
        reg.event_range = 0;
        reg.event_cb = nullptr;
      }
    }
    return;
  }
  for (tBTU_EVENT_REG& reg : btu_cb.event_reg) {
    if (reg.event_cb && reg.event_range == range) {
      reg.event_cb = event_cb;
      return;
    }
  }
  for (tBTU_EVENT_REG& reg : btu_cb.event_reg) {
    if (!reg.event_cb) {
      reg.event_range = range;
      reg.event_cb = event_cb;
      return;
    }
  }
  // All slots taken: ignored.
}

void btu_deregister_event_range(uint16_t range) { btu_register_event_range(range, nullptr); }

// ---------------------------------------------------------------------------
// Controller sleep, ACL size, receive channel

void btu_check_bt_sleep() {
  const tHCI_CMD_CB& cmd_cb = btu_cb.hci_cmd_cb[LOCAL_BR_EDR_CONTROLLER_ID];
  if (cmd_cb.cmd_cmpl_q.count != 0 || cmd_cb.cmd_xmit_q.count != 0 ||
      l2cb.controller_xmit_window != l2cb.num_lm_acl_bufs)
    return;
  // The HCI task lets the controller sleep only while sleep mode is enabled.
  // That flag follows the sleep-mode command's completion, which this task
  // handles before it looks here again, so with sleep mode off the request
  // would only wake the HCI task for nothing (after every command and every
  // completed-packets report).
  GKI_disable();
  const bool sleep_on = btu_cb.lp.enabled != FALSE;
  GKI_enable();
  if (sleep_on) ksv_hcisu_lp_allow_bt_device_sleep();
}

uint32_t BTU_AclPktSize() { return btu_cb.hcit_acl_pkt_size; }

void btu_uipc_rx_cback(BT_HDR* p_msg) {
  HCI_TRACE_DEBUG("btu_uipc_rx_cback event 0x%x, len %d, offset %d", p_msg->event, p_msg->len, p_msg->offset);
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
}

// ---------------------------------------------------------------------------
// Calls posted from other threads: the function pointer, then the copied
// argument block, in one pool buffer.

bool btu_post_call(tBTU_CALL fn, const void* p_args, uint16_t len) {
  if (fn == nullptr || (len != 0 && p_args == nullptr)) return false;
  const uint32_t need = uint32_t{sizeof(BT_HDR)} + sizeof fn + len;
  if (need > 0xFFFF) return false;
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(need)));
  if (p_msg == nullptr) {
    HCI_TRACE_ERROR("btu_post_call: no buffer for a call of %u bytes", len);
    return false;
  }
  p_msg->event = MSG_CLASS_STACK_CALL;
  p_msg->offset = 0;
  p_msg->layer_specific = 0;
  p_msg->len = static_cast<uint16_t>(sizeof fn + len);
  uint8_t* d = bt_hdr_payload(p_msg);
  std::memcpy(d, &fn, sizeof fn);
  if (len != 0) std::memcpy(d + sizeof fn, p_args, len);
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
  return true;
}

void btu_run_posted_call(BT_HDR* p_msg) {
  if (p_msg->len >= sizeof(tBTU_CALL)) {
    uint8_t* d = bt_hdr_payload(p_msg);
    tBTU_CALL fn = nullptr;
    std::memcpy(&fn, d, sizeof fn);
    if (fn != nullptr) fn(d + sizeof fn);
  }
  GKI_freebuf(p_msg);
}
