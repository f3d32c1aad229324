// The stack task (kernel task 1, "BTU"): its control block, the message
// classes that route buffers between tasks, the timer types of its one-second
// and 100 ms lists, and the HCI command flow of controller 0.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"
#include "transport/hcilp.h"

// ---------------------------------------------------------------------------
// Message classes: the high byte of the BT_HDR event word; the low byte is a
// sub-code or a controller id.

inline constexpr uint16_t BT_EVT_MASK = 0xFF00;
inline constexpr uint16_t BT_SUB_EVT_MASK = 0x00FF;

inline constexpr uint16_t MSG_CLASS_HCI_EVT = 0x1000;          // HCI task -> stack mbox 0
inline constexpr uint16_t MSG_CLASS_ACL_RX = 0x1100;           // HCI task -> stack mbox 0
inline constexpr uint16_t MSG_CLASS_SCO_RX = 0x1200;           // HCI task -> stack mbox 0
inline constexpr uint16_t MSG_CLASS_HCI_CMD_RX = 0x1300;       // never produced
inline constexpr uint16_t MSG_CLASS_HCI_CMD_VIA_BTU = 0x1600;  // any task -> stack mbox 0
inline constexpr uint16_t MSG_CLASS_ACL_SEGS_SENT = 0x1900;    // HCI task -> stack mbox 0
inline constexpr uint16_t MSG_CLASS_HCI_CMD_TX = 0x2000;       // stack -> HCI task mbox 2
inline constexpr uint16_t MSG_CLASS_ACL_TX = 0x2100;
inline constexpr uint16_t MSG_CLASS_SCO_TX = 0x2200;
inline constexpr uint16_t MSG_CLASS_LM_DIAG_TX = 0x2C00;
inline constexpr uint16_t MSG_CLASS_OBX_CL_PORT = 0x3100;
inline constexpr uint16_t MSG_CLASS_OBX_SR_PORT = 0x3200;
inline constexpr uint16_t MSG_CLASS_SAP_PORT = 0x3A00;
inline constexpr uint16_t MSG_CLASS_STACK_CALL = 0x3C00;     // any task -> stack mbox 0 (btu_post_call)
inline constexpr uint16_t MSG_CLASS_START_TIMER = 0x3E00;
inline constexpr uint16_t MSG_CLASS_START_QUICK_TIMER = 0x3F00;
inline constexpr uint16_t MSG_CLASS_HCISU_CTRL = 0x5000;
inline constexpr uint16_t MSG_CLASS_BPP_PR = 0x6100;
inline constexpr uint16_t MSG_CLASS_BPP_SND = 0x6200;
inline constexpr uint16_t MSG_CLASS_BIP = 0x6300;

// Event of the HCI task that ends the stack task's first wait.
inline constexpr uint16_t BTU_HCI_RDY_EVT = 0x0001;

// ---------------------------------------------------------------------------
// Timer types (the type field of a timer entry on the stack task's lists).

inline constexpr uint16_t TLE_TYPE_BTM_DEV_CTL = 1;
inline constexpr uint16_t TLE_TYPE_L2CAP_LINK = 2;
inline constexpr uint16_t TLE_TYPE_L2CAP_CHNL = 3;
inline constexpr uint16_t TLE_TYPE_L2CAP_HOLD = 4;
inline constexpr uint16_t TLE_TYPE_SDP = 5;
inline constexpr uint16_t TLE_TYPE_BTM_DISC = 8;
inline constexpr uint16_t TLE_TYPE_BTM_ACL = 9;
inline constexpr uint16_t TLE_TYPE_BTM_RMT_NAME = 10;
inline constexpr uint16_t TLE_TYPE_RFCOMM_MCB = 11;
inline constexpr uint16_t TLE_TYPE_RFCOMM_PORT = 12;
inline constexpr uint16_t TLE_TYPE_CBACK = 22;  // parameter word holds a timer_cback
inline constexpr uint16_t TLE_TYPE_BNEP = 50;
inline constexpr uint16_t TLE_TYPE_OBX_CL = 51;
inline constexpr uint16_t TLE_TYPE_OBX_SR = 52;
inline constexpr uint16_t TLE_TYPE_AVDT_CCB_RET = 61;
inline constexpr uint16_t TLE_TYPE_AVDT_CCB_RSP = 62;
inline constexpr uint16_t TLE_TYPE_AVDT_CCB_IDLE = 63;
inline constexpr uint16_t TLE_TYPE_AVDT_SCB_TC = 64;
inline constexpr uint16_t TLE_TYPE_HIDH_REPAGE = 66;
inline constexpr uint16_t TLE_TYPE_SAP = 68;
// TLE_TYPE_HCILP_SLEEP (74) is declared with the sleep-mode service.
inline constexpr uint16_t TLE_TYPE_L2CAP_FCR_ACK = 78;
inline constexpr uint16_t TLE_TYPE_L2CAP_INFO = 79;
inline constexpr uint16_t TLE_TYPE_HCI_CMD_TOUT = 80;  // + controller id
inline constexpr uint16_t TLE_TYPE_BTAPP_SSP = 200;

// ---------------------------------------------------------------------------
// Policy values of the stack task.

inline constexpr int32_t BTU_TIMER_TICKS_PER_SEC = 10;  // kernel timer 0 period (100 ms ticks)
inline constexpr int32_t BTU_QUICK_TIMER_TICKS = 1;     // kernel timer 2 period
inline constexpr uint32_t BTU_CMD_CMPL_TIMEOUT = 8;     // seconds without an answer
inline constexpr uint16_t BTU_INITIAL_ACL_PKT_SIZE = 676;
inline constexpr uint16_t BTU_INITIAL_CMD_WINDOW = 1;
inline constexpr uint8_t BTU_INITIAL_TRACE_LEVEL = 2;
inline constexpr int BTU_MAX_REG_TIMER = 2;
inline constexpr int BTU_MAX_REG_EVENT = 6;
inline constexpr uint8_t BTU_MAX_LOCAL_CTRLS = 1;  // this system has controller 0 only
inline constexpr uint8_t LOCAL_BR_EDR_CONTROLLER_ID = 0;

// ---------------------------------------------------------------------------
// Control block.

using tBTU_TIMER_CALLBACK = void (*)(timer_list_ent* p_tle);
using tBTU_EVENT_CALLBACK = void (*)(BT_HDR* p_hdr);

struct tBTU_TIMER_REG {
  timer_list_ent* p_tle;  // free when null
  tBTU_TIMER_CALLBACK timer_cb;
};

struct tBTU_EVENT_REG {
  uint16_t event_range;           // message class
  tBTU_EVENT_CALLBACK event_cb;   // free when null
};

// Commands sent without a copy (no buffer was free for it) whose opcodes are
// remembered, so that their answers are still routed.
inline constexpr uint8_t BTU_MAX_UNCOPIED_CMDS = 4;

// Command flow of one controller.
struct tHCI_CMD_CB {
  gki_buf_q cmd_xmit_q;          // commands waiting for the window
  gki_buf_q cmd_cmpl_q;          // copies of commands sent and not yet answered, oldest first
  uint16_t cmd_window;           // commands the controller accepts now
  timer_list_ent cmd_cmpl_timer; // type TLE_TYPE_HCI_CMD_TOUT + controller id
  uint16_t uncopied[BTU_MAX_UNCOPIED_CMDS];  // opcodes sent without a copy, oldest first
  uint8_t uncopied_count;
};

// Controller sleep state kept for the sleep-mode service.
struct tBTU_LP_CB {
  BOOLEAN enabled;    // the controller answered a sleep-mode command
  BOOLEAN requested;  // the last command asked for a mode other than 0
  BOOLEAN tx_done;    // set after each transmission, cleared when the next starts
  uint8_t sleep_state;  // 0 awake, 1 idle with transmission in progress, 2 idle delay, 3 asleep
  timer_list_ent idle_timer;  // TLE_TYPE_HCILP_SLEEP on the HCI task's quick list
  tHCISU_CMPL_CBACK p_cback;  // completion of the pending sleep-mode command
};

// Baud change in progress.
struct tBTU_BAUD_CB {
  uint8_t baud;
  tHCISU_CMPL_CBACK p_cback;
};

struct tBTU_CB {
  tBTU_TIMER_REG timer_reg[BTU_MAX_REG_TIMER];
  tBTU_EVENT_REG event_reg[BTU_MAX_REG_EVENT];
  timer_list_q quick_timer_queue;  // counts in 100 ms ticks
  timer_list_q timer_queue;        // counts in seconds
  uint16_t hcit_acl_data_size;     // controller's ACL data length
  uint32_t hcit_acl_pkt_size;      // data length + 4: up to 0x10003, so wider than 16 bits
  // The HCI layer's trace level is btu_trace_level (stack/btu/btu_trace.h):
  // other threads read it without the kernel lock.
  hcilp_sleep_cfg lp_cfg;
  tBTU_LP_CB lp;
  tBTU_BAUD_CB baud;
  tHCI_CMD_CB hci_cmd_cb[BTU_MAX_LOCAL_CTRLS];
};

extern tBTU_CB btu_cb;

// ---------------------------------------------------------------------------
// Stack task.

BOOLEAN KSV_Init();
void KSV_InitStack();
void btu_init_core();
void btu_task(uint32_t param);

// Handles one message of mailbox 0 by its class (the buffer is passed on or freed).
void btu_process_mbox_msg(BT_HDR* p_msg);
// One tick of kernel timer 0: advances the one-second list and runs what expired.
void btu_process_timer_evt();

void btu_start_timer(timer_list_ent* p_tle, uint16_t type, uint32_t timeout_sec);
void btu_stop_timer(timer_list_ent* p_tle);
uint32_t btu_remaining_time(timer_list_ent* p_tle);
void btu_start_quick_timer(timer_list_ent* p_tle, uint16_t type, uint32_t timeout_ticks);
void btu_stop_quick_timer(timer_list_ent* p_tle);
void process_quick_timer_evt(timer_list_q* p_tlq);
void btu_process_quick_timer_evt();

void btu_register_timer(timer_list_ent* p_tle, uint16_t type, uint32_t timeout_sec, tBTU_TIMER_CALLBACK timer_cb);
void btu_deregister_timer(timer_list_ent* p_tle);
void btu_register_event_range(uint16_t range, tBTU_EVENT_CALLBACK event_cb);
void btu_deregister_event_range(uint16_t range);

// A call into the stack from another thread: the function runs in the stack
// task with a copy of the argument block, in posting order with every other
// message of mailbox 0, so that no other thread touches a stack-task table.
// False (nothing will run) when no buffer holds the call or len is too large.
using tBTU_CALL = void (*)(void* p_args);
bool btu_post_call(tBTU_CALL fn, const void* p_args, uint16_t len);
// Runs a posted call (the stack task's handler of MSG_CLASS_STACK_CALL); the
// buffer is freed.
void btu_run_posted_call(BT_HDR* p_msg);

void btu_check_bt_sleep();
uint32_t BTU_AclPktSize();
void btu_uipc_rx_cback(BT_HDR* p_msg);

// ---------------------------------------------------------------------------
// HCI command flow and event dispatch.

void btu_hcif_send_cmd(uint8_t controller_id, BT_HDR* p_buf);
void btu_hcif_flush_cmd_queue();
// Dispatches one received HCI event. TRUE when the buffer holds a whole HCI
// event (header and the parameter length it claims) and may be passed on to
// the application task; FALSE when it was malformed and is to be freed.
BOOLEAN btu_hcif_process_event(uint8_t controller_id, BT_HDR* p_msg);
void btu_hcif_cmd_timeout(uint8_t controller_id);
void btu_hcif_send_host_rdy_for_data();

// Completion callback of a vendor-specific command, carried in the
// pointer-sized headroom in front of the command (see btm_api.h).
struct tBTM_VSC_CMPL;
using tBTM_VSC_CMPL_CB = void (*)(tBTM_VSC_CMPL* p_params);

void btu_hcif_command_complete_evt(uint8_t controller_id, const uint8_t* p, uint16_t evt_len);
void btu_hcif_command_status_evt(uint8_t controller_id, const uint8_t* p, uint16_t evt_len);
// Return parameters (status byte first) of a completed command.
void btu_hcif_hdl_command_complete(uint16_t opcode, const uint8_t* p, uint16_t evt_len,
                                   tBTM_VSC_CMPL_CB p_vsc_cplt_cback);
// p_cmd: the command's parameters from its parameter-length byte on, or null.
void btu_hcif_hdl_command_status(uint16_t opcode, uint8_t status, const uint8_t* p_cmd, uint16_t cmd_len,
                                 tBTM_VSC_CMPL_CB p_vsc_status_cback);
