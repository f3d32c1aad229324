// The HCI task (kernel task 0) and its transport interface. The task opens
// the controller transport, wakes the stack task, writes every packet other
// tasks post to its mailbox 2, frames received bytes into HCI packets for the
// stack task and carries out the transport control messages. The transport
// behind the interface table is H4.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"
#include "transport/hcilp.h"

// ---------------------------------------------------------------------------
// Message classes the transport sends and receives (high byte of the event).

inline constexpr uint16_t MSG_CLASS_MASK = 0xFF00;
inline constexpr uint16_t MSG_SUB_MASK = 0x00FF;

inline constexpr uint16_t HCISU_MSG_CLASS_HCI_EVT = 0x1000;     // received HCI event
inline constexpr uint16_t HCISU_MSG_CLASS_ACL_RX = 0x1100;      // received ACL data
inline constexpr uint16_t HCISU_MSG_CLASS_SCO_RX = 0x1200;      // received SCO data
inline constexpr uint16_t HCISU_MSG_CLASS_HCI_CMD_RX = 0x1300;  // never produced
inline constexpr uint16_t HCISU_MSG_CLASS_ACL_SEGS_SENT = 0x1900;
inline constexpr uint16_t HCISU_MSG_CLASS_HCI_CMD_TX = 0x2000;
inline constexpr uint16_t HCISU_MSG_CLASS_ACL_TX = 0x2100;
inline constexpr uint16_t HCISU_MSG_CLASS_SCO_TX = 0x2200;
inline constexpr uint16_t HCISU_MSG_CLASS_LM_DIAG_TX = 0x2C00;
inline constexpr uint16_t HCISU_MSG_CLASS_CTRL = 0x5000;

// Control messages to the HCI task (event 0x5000 + code).
inline constexpr uint16_t HCISU_CTRL_RECFG_EVT = 0x5001;
inline constexpr uint16_t HCISU_CTRL_UPDATE_BAUD_EVT = 0x5002;
inline constexpr uint16_t HCISU_CTRL_LP_ENABLE_EVT = 0x5003;
inline constexpr uint16_t HCISU_CTRL_LP_DISABLE_EVT = 0x5004;
inline constexpr uint16_t HCISU_CTRL_LP_APP_SLEEPING_EVT = 0x5005;
inline constexpr uint16_t HCISU_CTRL_LP_ALLOW_DEV_SLEEP_EVT = 0x5006;
inline constexpr uint16_t HCISU_CTRL_LP_WAKEUP_HOST_EVT = 0x5007;
inline constexpr uint16_t HCISU_CTRL_START_QUICK_TIMER_EVT = 0x500A;
inline constexpr uint16_t HCISU_CTRL_USERIAL_OPER_EVT = 0x5080;

// Reconfiguration types (ksv_hcisu_reconfig).
inline constexpr uint32_t HCISU_RECFG_SLEEP = 0x0000;  // record: hcilp_sleep_cfg
inline constexpr uint32_t HCISU_RECFG_BAUD = 0x0100;   // record: hcisu_baud_recfg

// Baud-change reconfiguration record.
struct hcisu_baud_recfg {
  uint8_t baud;         // baud index
  uint32_t uart_clock;  // Hz
};

// Serial-port operations of ksv_hcisu_userial_oper.
inline constexpr uint8_t HCISU_USERIAL_OP_CLOSE = 1;
inline constexpr uint8_t HCISU_USERIAL_CLOSE_POWER_OFF = 1;  // option: power off first

// Events of the start-up handshake and the receive path.
inline constexpr uint16_t HCISU_STARTUP_EVT = 0x0001;  // to the stack task, transport open
inline constexpr uint16_t HCISU_SERIAL_EVT = 0x0100;   // serial data queued

// ---------------------------------------------------------------------------
// Transport interface table. Any operation may be absent.

using tHCISU_INIT = void (*)(uint8_t rcv_task, uint8_t sig_task, uint16_t sig_evt);
using tHCISU_OPEN = BOOLEAN (*)(void* p_cfg);
using tHCISU_CLOSE = void (*)();
using tHCISU_SEND = BOOLEAN (*)(BT_HDR* p_msg);  // takes ownership of the buffer
using tHCISU_HANDLE_EVENT = uint32_t (*)(uint16_t event);  // time-out of the next wait, 0 none
using tHCISU_RECFG = void (*)(uint32_t type, void* p_rec, tHCISU_CMPL_CBACK p_cback);

struct tHCISU_IF {
  tHCISU_INIT init;
  tHCISU_OPEN open;
  tHCISU_CLOSE close;
  tHCISU_SEND send;
  tHCISU_HANDLE_EVENT handle_event;
  tHCISU_RECFG recfg;
};

// Transport configuration of H4.
struct tHCISU_H4_CFG {
  uint8_t port;    // serial port
  uint8_t baud;    // baud index
  uint16_t fmt;    // line format
  uint32_t flags;  // bit 0: flow-control byte of the serial open
};

extern const tHCISU_IF hcisu_h4;
extern tHCISU_H4_CFG ksv_hcisu_h4_cfg;  // {0, 7 (115200), 0x0209, 0}

// Active transport; start-up sets them before it creates the HCI task.
extern const tHCISU_IF* p_hcisu_if;
extern void* p_hcisu_cfg;

// ---------------------------------------------------------------------------
// The HCI task and its senders (callable from any task).

void ksv_hcisu_task(uint32_t param);
BOOLEAN ksv_hcisu_init();  // FALSE when the transport did not open

void ksv_hcisu_send(BT_HDR* p_msg, uint16_t event);
// Called by the serial driver's read thread once it has queued received
// bytes: frames them at once in that thread when the HCI task is not framing
// at the moment, else wakes the HCI task for them (USERIAL_RX_EVT).
void ksv_hcisu_rx_ready();
void ksv_hcisu_reconfig(uint32_t type, const void* p_rec, tHCISU_CMPL_CBACK p_cback);
void ksv_hcisu_update_baud_rate(uint8_t baud, uint32_t value, tHCISU_CMPL_CBACK p_cback);
void ksv_hcisu_lp_enable(const hcilp_sleep_cfg* p_cfg, tHCISU_CMPL_CBACK p_cback);
void ksv_hcisu_lp_disable(tHCISU_CMPL_CBACK p_cback);
void ksv_hcisu_lp_app_sleeping();
void ksv_hcisu_lp_allow_bt_device_sleep();
void ksv_hcisu_lp_wakeup_host();
void ksv_hcisu_userial_oper(tHCISU_CMPL_CBACK p_cback, uint8_t port, uint8_t op, uint8_t option);
void ksv_hcisu_start_quick_timer(timer_list_ent* p_tle, uint16_t type, uint32_t ticks);
void ksv_hcisu_stop_quick_timer(timer_list_ent* p_tle);
void ksv_hcisu_reset_slip();
void ksv_hcisu_lp_h4ibss_evt(uint8_t* p, uint8_t len);

// The HCI task's quick timer list (entries of type 74 only).
extern timer_list_q hcisu_quick_timer_queue;

// ---------------------------------------------------------------------------
// H4 transport.

inline constexpr uint8_t HCIT_TYPE_COMMAND = 1;
inline constexpr uint8_t HCIT_TYPE_ACL_DATA = 2;
inline constexpr uint8_t HCIT_TYPE_SCO_DATA = 3;
inline constexpr uint8_t HCIT_TYPE_EVENT = 4;
inline constexpr uint8_t HCIT_TYPE_LM_DIAG = 7;
inline constexpr uint16_t HCIT_LM_DIAG_LENGTH = 63;

// ACL header words (Core v2.1, Vol 2, Part E, 5.4.2).
inline constexpr uint16_t HCI_ACL_PB_MASK = 0x3000;
inline constexpr uint16_t HCI_ACL_PB_CONTINUATION = 0x1000;
inline constexpr uint16_t HCI_ACL_HDR_LEN = 4;

// Receive states.
inline constexpr uint8_t H4_RX_TYPE = 0;
inline constexpr uint8_t H4_RX_HEADER = 1;
inline constexpr uint8_t H4_RX_SKIP_HEADER = 2;
inline constexpr uint8_t H4_RX_PAYLOAD = 3;
inline constexpr uint8_t H4_RX_SKIP_PAYLOAD = 4;

inline constexpr uint8_t HCISU_H4_CLOSED = 0;
inline constexpr uint8_t HCISU_H4_OPEN = 2;

struct tHCISU_H4_CB {
  BT_HDR* p_rcv_msg;     // packet being filled, or null
  uint16_t rcv_len;      // bytes still expected
  uint16_t rx_evt;       // event to signal (0x0100)
  uint8_t rcv_msg_type;  // type byte of the packet being received
  uint8_t prev_byte;     // previous header byte (low byte of a 16-bit length)
  uint8_t rcv_state;
  uint8_t port;
  uint8_t state;         // HCISU_H4_CLOSED / HCISU_H4_OPEN
  uint8_t rcv_task;      // task that gets received packets
  uint8_t sig_task;      // task woken on serial data
  uint32_t flags;
};
extern tHCISU_H4_CB hcisu_h4_cb;

void hcisu_h4_init(uint8_t rcv_task, uint8_t sig_task, uint16_t sig_evt);
BOOLEAN hcisu_h4_open(void* p_cfg);
void hcisu_h4_close();
BOOLEAN hcisu_h4_send(BT_HDR* p_msg);
uint32_t hcisu_h4_handle_event(uint16_t event);
void hcisu_h4_recfg(uint32_t type, void* p_rec, tHCISU_CMPL_CBACK p_cback);
void hcisu_h4_serial_cback(uint32_t value, uint8_t flag);
void hcisu_write_byte(uint8_t byte);

// Message class of a received packet, by type byte 1..4; 0 for others.
uint16_t hcisu_msg_evt_for_type(uint8_t type);
