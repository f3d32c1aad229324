// The HCI task: owns the controller transport, carries packets between the
// other tasks and the controller, and runs the transport control messages.
#include <cstring>
#include <mutex>

#include "decoders/disp_hci.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/btu/btu_trace.h"
#include "transport/hcisu.h"
#include "transport/hcisu_int.h"
#include "transport/upio.h"
#include "transport/userial.h"

tHCISU_H4_CFG ksv_hcisu_h4_cfg = {USERIAL_PORT_1, USERIAL_BAUD_115200,
                                  USERIAL_DATABITS_8 | USERIAL_PARITY_NONE | USERIAL_STOPBITS_1, 0};
const tHCISU_IF* p_hcisu_if = nullptr;
void* p_hcisu_cfg = nullptr;
timer_list_q hcisu_quick_timer_queue;

namespace {

constexpr const char* kAmpDiscardText = "HCIS: AMP not included. Discarding AMP message.";

// Hardware Error event (Core v2.1, Vol 2, Part E, 7.7.22) posted to the stack
// task when the transport did not open, so the stack reports the controller
// down instead of taking a closed port for a working one.
constexpr uint8_t kHciHardwareErrorEvt = 0x10;
constexpr uint8_t kOpenFailedHwCode = 0x00;

// Payloads of the control messages (internal to the daemon, never on a wire).
struct tHCISU_RECFG_MSG {
  BT_HDR hdr;
  uint32_t type;
  uint8_t has_rec;
  union {
    hcilp_sleep_cfg sleep;
    hcisu_baud_recfg baud;
  } rec;
  tHCISU_CMPL_CBACK p_cback;
};

struct tHCISU_BAUD_MSG {
  BT_HDR hdr;
  uint8_t baud;
  uint32_t value;
  tHCISU_CMPL_CBACK p_cback;
};

struct tHCISU_LP_ENABLE_MSG {
  BT_HDR hdr;
  uint8_t has_rec;
  hcilp_sleep_cfg rec;
  tHCISU_CMPL_CBACK p_cback;
};

struct tHCISU_CBACK_MSG {
  BT_HDR hdr;
  tHCISU_CMPL_CBACK p_cback;
};

struct tHCISU_USERIAL_MSG {
  BT_HDR hdr;
  tHCISU_CMPL_CBACK p_cback;
  uint8_t port;
  uint8_t op;
  uint8_t option;
};

template <typename T>
T* hcisu_alloc(uint16_t event) {
  T* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (!p) return nullptr;
  memset(p, 0, sizeof(T));
  BT_HDR* hdr = reinterpret_cast<BT_HDR*>(p);
  hdr->event = event;
  hdr->len = static_cast<uint16_t>(sizeof(T) - BT_HDR_SIZE);
  return p;
}

void hcisu_post(void* p) { GKI_send_msg(HCI_TASK, TASK_MBOX_2, p); }

// Held by the HCI task from taking a message out of its mailbox until the
// message is handled, and by a thread that writes a packet itself.
std::mutex hcisu_tx_mutex;
// Held by whichever thread frames received bytes: the HCI task on its
// serial event, or the read thread that queued them (ksv_hcisu_rx_ready).
std::mutex hcisu_rx_mutex;

bool hcisu_is_packet_class(uint16_t cls) {
  return cls == HCISU_MSG_CLASS_HCI_CMD_TX || cls == HCISU_MSG_CLASS_ACL_TX || cls == HCISU_MSG_CLASS_SCO_TX ||
         cls == HCISU_MSG_CLASS_LM_DIAG_TX;
}

void hcisu_power_off_and_release_wake() {
  UPIO_Set(UPIO_HCILP_GROUP, HCILP_BT_POWER_GPIO, UPIO_OFF);
  UPIO_Set(UPIO_HCILP_GROUP, HCILP_BT_WAKE_GPIO, UPIO_OFF);
}

void hcisu_userial_op(BT_HDR* p_msg) {
  tHCISU_USERIAL_MSG* m = reinterpret_cast<tHCISU_USERIAL_MSG*>(p_msg);
  if (btu_trace_level.load() > 3)
    LogMsg(trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_DEBUG),
           "hcisu_userial_op( port: %d, op: %d, option: %d)", m->port, m->op, m->option);
  if (m->op == HCISU_USERIAL_OP_CLOSE) {
    if (m->option == HCISU_USERIAL_CLOSE_POWER_OFF) hcisu_power_off_and_release_wake();
    USERIAL_Close(m->port);
  } else {
    APPL_TRACE_WARNING("hcisu_userial_op(): unknown op: %d", m->op);
  }
  if (m->p_cback) m->p_cback(1);
}

void hcisu_handle_ctrl(BT_HDR* p_msg) {
  switch (p_msg->event) {
    case HCISU_CTRL_RECFG_EVT: {
      tHCISU_RECFG_MSG* m = reinterpret_cast<tHCISU_RECFG_MSG*>(p_msg);
      if (p_hcisu_if && p_hcisu_if->recfg)
        p_hcisu_if->recfg(m->type, m->has_rec ? &m->rec : nullptr, m->p_cback);
      break;
    }
    case HCISU_CTRL_UPDATE_BAUD_EVT: {
      tHCISU_BAUD_MSG* m = reinterpret_cast<tHCISU_BAUD_MSG*>(p_msg);
      if (!HCIUTIL_UpdateBaudRate(m->baud, m->value, m->p_cback) && m->p_cback) m->p_cback(1);
      break;
    }
    case HCISU_CTRL_LP_ENABLE_EVT: {
      tHCISU_LP_ENABLE_MSG* m = reinterpret_cast<tHCISU_LP_ENABLE_MSG*>(p_msg);
      HCILP_Enable(m->has_rec ? &m->rec : nullptr, m->p_cback);
      break;
    }
    case HCISU_CTRL_LP_DISABLE_EVT:
      HCILP_Disable(reinterpret_cast<tHCISU_CBACK_MSG*>(p_msg)->p_cback);
      break;
    case HCISU_CTRL_LP_APP_SLEEPING_EVT:
      HCILP_AppSleeping();
      break;
    case HCISU_CTRL_LP_ALLOW_DEV_SLEEP_EVT:
      HCILP_AllowBTDeviceSleep();
      break;
    case HCISU_CTRL_LP_WAKEUP_HOST_EVT:
      HCILP_WakeupHost(p_msg);
      break;
    case HCISU_CTRL_START_QUICK_TIMER_EVT:
      GKI_start_timer(TIMER_2, 1, TRUE);
      break;
    case HCISU_CTRL_USERIAL_OPER_EVT:
      hcisu_userial_op(p_msg);
      break;
    default:
      break;
  }
  GKI_freebuf(p_msg);
}

void hcisu_handle_mbox_msg(BT_HDR* p_msg) {
  const uint16_t cls = p_msg->event & MSG_CLASS_MASK;
  if (hcisu_is_packet_class(cls)) {
    const uint16_t ctlr = p_msg->event & MSG_SUB_MASK;
    p_msg->event = cls;
    if (ctlr != 0) {
      HCI_TRACE_ERROR("%s", kAmpDiscardText);
      GKI_freebuf(p_msg);
      return;
    }
    if (p_hcisu_if && p_hcisu_if->send)
      p_hcisu_if->send(p_msg);
    else
      GKI_freebuf(p_msg);
    return;
  }
  if (cls == HCISU_MSG_CLASS_CTRL) {
    hcisu_handle_ctrl(p_msg);
    return;
  }
  GKI_freebuf(p_msg);
}

void hcisu_report_open_failure() {
  HCI_TRACE_ERROR("HCIS: controller transport did not open (%s): controller reported down", userial_dev);
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_2));
  if (!p) return;
  p->event = HCISU_MSG_CLASS_HCI_EVT;
  p->offset = 0;
  p->layer_specific = 0;
  uint8_t* d = bt_hdr_payload(p);
  d[0] = kHciHardwareErrorEvt;  // event code
  d[1] = 1;                     // parameter length
  d[2] = kOpenFailedHwCode;     // hardware code
  p->len = 3;
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
}

}  // namespace

BOOLEAN ksv_hcisu_init() {
  if (p_hcisu_if && p_hcisu_if->init) p_hcisu_if->init(BTU_TASK, HCI_TASK, HCISU_SERIAL_EVT);
  if (p_hcisu_if && p_hcisu_if->open) return p_hcisu_if->open(p_hcisu_cfg);
  return FALSE;
}

void ksv_hcisu_task(uint32_t) {
  GKI_disable();
  GKI_init_timer_list(&hcisu_quick_timer_queue);
  GKI_enable();
  const BOOLEAN opened = ksv_hcisu_init();
  if (opened && DispBtSnoopInitFromProperty != nullptr) DispBtSnoopInitFromProperty();
  GKI_start_timer(TIMER_2, 1, TRUE);
  GKI_send_event(BTU_TASK, HCISU_STARTUP_EVT);
  if (!opened) hcisu_report_open_failure();

  uint32_t timeout = 0;
  for (;;) {
    const uint16_t evt = GKI_wait(0xFFFF, timeout);
    if (evt == 0 || (evt & HCISU_SERIAL_EVT)) {
      std::lock_guard<std::mutex> rx(hcisu_rx_mutex);
      if (p_hcisu_if && p_hcisu_if->handle_event) timeout = p_hcisu_if->handle_event(evt);
    }
    if (evt & GKI_EVT_SHUTDOWN) break;
    if (evt & TASK_MBOX_2_EVT_MASK) {
      for (;;) {
        std::lock_guard<std::mutex> tx(hcisu_tx_mutex);
        BT_HDR* p_msg = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2));
        if (p_msg == nullptr) break;
        hcisu_handle_mbox_msg(p_msg);
      }
    }
    if (evt & TIMER_2_EVT_MASK) {
      process_quick_timer_evt(&hcisu_quick_timer_queue);
      GKI_disable();
      const bool empty = hcisu_quick_timer_queue.p_first == nullptr;
      GKI_enable();
      if (empty) GKI_stop_timer(TIMER_2);
    }
  }

  const uint8_t port = p_hcisu_cfg ? static_cast<tHCISU_H4_CFG*>(p_hcisu_cfg)->port : USERIAL_PORT_1;
  hcisu_power_off_and_release_wake();
  USERIAL_Close(port);
  APPL_TRACE_DEBUG("hcisu_task EXIT");
}

void ksv_hcisu_send(BT_HDR* p_msg, uint16_t event) {
  if (!p_msg) return;
  p_msg->event = event;
  switch (event & MSG_CLASS_MASK) {
    case HCISU_MSG_CLASS_HCI_CMD_TX:
      DispHciCmd(p_msg);
      break;
    case HCISU_MSG_CLASS_ACL_TX:
      DispL2CCmd(p_msg, DISP_DIR_SENT);
      // With the wire capture the transport records each segment as it
      // writes it, so a remainder sent again later is recorded once.
      if (DispBtSnoopAclWire != nullptr && DispHciAclDecode != nullptr) DispHciAclDecode(p_msg, DISP_DIR_SENT);
      else DispHciAclData(p_msg, DISP_DIR_SENT);
      break;
    case HCISU_MSG_CLASS_SCO_TX:
      DispHciScoData(p_msg, DISP_DIR_SENT);
      break;
    default:
      break;
  }
  if (event & MSG_SUB_MASK) {
    HCI_TRACE_ERROR("%s", kAmpDiscardText);
    GKI_freebuf(p_msg);
    return;
  }
  // A packet is written by the thread that sends it when the HCI task has
  // nothing waiting and handles no message: one hand-off less on the way of
  // every command and data packet. Otherwise it goes behind what waits, so
  // that the order of packets and control messages (a baud change, sleep
  // mode) holds. The HCI task's own sends always go through its mailbox.
  const uint16_t cls = event & MSG_CLASS_MASK;
  if (GKI_get_taskid() != HCI_TASK && hcisu_is_packet_class(cls) && p_hcisu_if != nullptr &&
      p_hcisu_if->send != nullptr && USERIAL_IsOpen() && hcisu_tx_mutex.try_lock()) {
    std::lock_guard<std::mutex> tx(hcisu_tx_mutex, std::adopt_lock);
    if (GKI_mbox_count(HCI_TASK, TASK_MBOX_2) == 0) {
      p_msg->event = cls;
      p_hcisu_if->send(p_msg);
      return;
    }
  }
  hcisu_post(p_msg);
}

void ksv_hcisu_rx_ready() {
  // The read thread frames what it queued itself when no one else is
  // framing: the packet goes from the line to the stack task with one
  // hand-off less (the HCI task's). When the HCI task holds the framing, it
  // is woken as before, so no queued byte waits for a later one; a wake that
  // finds the queue already drained reads nothing. The framing keeps its
  // order: one thread at a time, in the order the bytes were queued.
  if (p_hcisu_if != nullptr && p_hcisu_if->handle_event != nullptr && hcisu_rx_mutex.try_lock()) {
    std::lock_guard<std::mutex> rx(hcisu_rx_mutex, std::adopt_lock);
    (void)p_hcisu_if->handle_event(HCISU_SERIAL_EVT);
    return;
  }
  GKI_send_event(HCI_TASK, USERIAL_RX_EVT);
}

void ksv_hcisu_reconfig(uint32_t type, const void* p_rec, tHCISU_CMPL_CBACK p_cback) {
  if (!p_hcisu_if || !p_hcisu_if->recfg) {
    if (p_cback) p_cback(0);
    return;
  }
  tHCISU_RECFG_MSG* m = hcisu_alloc<tHCISU_RECFG_MSG>(HCISU_CTRL_RECFG_EVT);
  if (!m) return;
  m->type = type;
  m->p_cback = p_cback;
  // The record's size follows from its type; a record of another type is not
  // carried.
  if (p_rec && type == HCISU_RECFG_SLEEP) {
    memcpy(&m->rec.sleep, p_rec, sizeof m->rec.sleep);
    m->has_rec = 1;
  } else if (p_rec && type == HCISU_RECFG_BAUD) {
    memcpy(&m->rec.baud, p_rec, sizeof m->rec.baud);
    m->has_rec = 1;
  }
  hcisu_post(m);
}

void ksv_hcisu_update_baud_rate(uint8_t baud, uint32_t value, tHCISU_CMPL_CBACK p_cback) {
  tHCISU_BAUD_MSG* m = hcisu_alloc<tHCISU_BAUD_MSG>(HCISU_CTRL_UPDATE_BAUD_EVT);
  if (!m) return;
  m->baud = baud;
  m->value = value;
  m->p_cback = p_cback;
  hcisu_post(m);
}

void ksv_hcisu_lp_enable(const hcilp_sleep_cfg* p_cfg, tHCISU_CMPL_CBACK p_cback) {
  tHCISU_LP_ENABLE_MSG* m = hcisu_alloc<tHCISU_LP_ENABLE_MSG>(HCISU_CTRL_LP_ENABLE_EVT);
  if (!m) return;
  if (p_cfg) {
    m->has_rec = 1;
    m->rec = *p_cfg;
  }
  m->p_cback = p_cback;
  hcisu_post(m);
}

void ksv_hcisu_lp_disable(tHCISU_CMPL_CBACK p_cback) {
  tHCISU_CBACK_MSG* m = hcisu_alloc<tHCISU_CBACK_MSG>(HCISU_CTRL_LP_DISABLE_EVT);
  if (!m) return;
  m->p_cback = p_cback;
  hcisu_post(m);
}

void ksv_hcisu_lp_app_sleeping() {
  if (BT_HDR* p = hcisu_alloc<BT_HDR>(HCISU_CTRL_LP_APP_SLEEPING_EVT)) hcisu_post(p);
}

void ksv_hcisu_lp_allow_bt_device_sleep() {
  if (BT_HDR* p = hcisu_alloc<BT_HDR>(HCISU_CTRL_LP_ALLOW_DEV_SLEEP_EVT)) hcisu_post(p);
}

void ksv_hcisu_lp_wakeup_host() {
  if (BT_HDR* p = hcisu_alloc<BT_HDR>(HCISU_CTRL_LP_WAKEUP_HOST_EVT)) hcisu_post(p);
}

void ksv_hcisu_userial_oper(tHCISU_CMPL_CBACK p_cback, uint8_t port, uint8_t op, uint8_t option) {
  tHCISU_USERIAL_MSG* m = hcisu_alloc<tHCISU_USERIAL_MSG>(HCISU_CTRL_USERIAL_OPER_EVT);
  if (!m) return;
  m->p_cback = p_cback;
  m->port = port;
  m->op = op;
  m->option = option;
  hcisu_post(m);
}

void ksv_hcisu_start_quick_timer(timer_list_ent* p_tle, uint16_t type, uint32_t ticks) {
  if (!p_tle) return;
  GKI_disable();
  if (hcisu_quick_timer_queue.p_first == nullptr) {
    if (GKI_get_taskid() == HCI_TASK) {
      GKI_start_timer(TIMER_2, 1, TRUE);
    } else if (BT_HDR* p = hcisu_alloc<BT_HDR>(HCISU_CTRL_START_QUICK_TIMER_EVT)) {
      hcisu_post(p);
    }
  }
  GKI_remove_from_timer_list(&hcisu_quick_timer_queue, p_tle);
  p_tle->type = type;
  p_tle->ticks = static_cast<int32_t>(ticks);
  GKI_add_to_timer_list(&hcisu_quick_timer_queue, p_tle);
  GKI_enable();
}

void ksv_hcisu_stop_quick_timer(timer_list_ent* p_tle) {
  if (!p_tle) return;
  GKI_disable();
  GKI_remove_from_timer_list(&hcisu_quick_timer_queue, p_tle);
  const bool empty = hcisu_quick_timer_queue.p_first == nullptr;
  GKI_enable();
  // The timer belongs to the HCI task; from another task it stops itself at
  // its next tick when it finds the list empty.
  if (empty && GKI_get_taskid() == HCI_TASK) GKI_stop_timer(TIMER_2);
}

void ksv_hcisu_reset_slip() {}
void ksv_hcisu_lp_h4ibss_evt(uint8_t*, uint8_t) {}
