// Application-layer system manager: the table of registered modules, the
// router of application-layer messages, the hardware on/off state machine
// and its call-ins, the application timer service and the connection
// notification hooks. Its state belongs to the stack task; registration,
// posting and the call-ins may be called from any thread.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"

// Application-layer status (bta_status): 0 success, 1 failure; modules add
// their own values.
using tBTA_STATUS = uint8_t;
inline constexpr tBTA_STATUS BTA_SUCCESS = 0;
inline constexpr tBTA_STATUS BTA_FAILURE = 1;

// Module ids (bta_sys_id): the high byte of an application-layer event id.
inline constexpr uint8_t BTA_ID_SYS = 0;    // hardware state machine
inline constexpr uint8_t BTA_ID_DM = 1;     // device management
inline constexpr uint8_t BTA_ID_DM_SEARCH = 2;
inline constexpr uint8_t BTA_ID_DG = 4;     // data gateway
inline constexpr uint8_t BTA_ID_AG = 5;     // audio gateway
inline constexpr uint8_t BTA_ID_OPC = 6;    // object push client
inline constexpr uint8_t BTA_ID_OPS = 7;    // object push server
inline constexpr uint8_t BTA_ID_FTS = 8;    // file-transfer server
inline constexpr uint8_t BTA_ID_FTC = 10;   // file-transfer client
inline constexpr uint8_t BTA_ID_PR = 12;    // printing
inline constexpr uint8_t BTA_ID_BIC = 13;   // imaging client and server
inline constexpr uint8_t BTA_ID_BIR = 15;   // imaging responder half
inline constexpr uint8_t BTA_ID_SC = 17;    // SIM access
inline constexpr uint8_t BTA_ID_AV = 18;
inline constexpr uint8_t BTA_ID_AV2 = 19;   // second AV user
inline constexpr uint8_t BTA_ID_HH = 23;    // HID host
inline constexpr uint8_t BTA_ID_JV = 26;    // Bluetooth sockets
inline constexpr uint8_t BTA_ID_FM = 31;    // FM receiver
inline constexpr uint8_t BTA_ID_FMTX = 32;  // FM transmitter
inline constexpr uint8_t BTA_ID_GPS = 34;
inline constexpr uint8_t BTA_ID_PRM = 35;   // patch RAM
inline constexpr uint8_t BTA_ID_BUSAPP = 38;  // push-to-share
inline constexpr uint8_t BTA_ID_JV_PM1 = 39;  // socket power-management profiles
inline constexpr uint8_t BTA_ID_JV_PM2 = 40;
inline constexpr uint8_t BTA_ID_MAX = 41;   // ids are 0..40
using bta_sys_id = uint8_t;

// Event id of a module (bta_sys_event_id): module id << 8 | event number.
using bta_sys_event_id = uint16_t;
constexpr uint16_t BTA_SYS_EVT_START(uint8_t id) { return static_cast<uint16_t>(id << 8); }

// Hardware modules (bta_sys_hw_module): users of the controller's power.
inline constexpr uint8_t BTA_SYS_HW_BLUETOOTH = 1;
inline constexpr uint8_t BTA_SYS_HW_FMRX = 2;
inline constexpr uint8_t BTA_SYS_HW_FMTX = 3;
inline constexpr uint8_t BTA_SYS_HW_GPS = 4;
inline constexpr uint8_t BTA_SYS_MAX_HW_MODULES = 6;
using bta_sys_hw_module = uint8_t;

// Hardware events (bta_sys_hw_evt), posted to module id 0.
inline constexpr uint16_t BTA_SYS_API_ENABLE_EVT = 0x0000;
inline constexpr uint16_t BTA_SYS_EVT_ENABLED_EVT = 0x0001;
inline constexpr uint16_t BTA_SYS_EVT_STACK_ENABLED_EVT = 0x0002;
inline constexpr uint16_t BTA_SYS_API_DISABLE_EVT = 0x0003;
inline constexpr uint16_t BTA_SYS_EVT_DISABLED_EVT = 0x0004;
inline constexpr uint16_t BTA_SYS_ERROR_EVT = 0x0005;
inline constexpr uint8_t BTA_SYS_MAX_EVT = 6;

// Events given to a hardware user's callback.
inline constexpr uint8_t BTA_SYS_HW_OFF_EVT = 0;
inline constexpr uint8_t BTA_SYS_HW_ON_EVT = 1;  // stack up

// Hardware message: the header and the hardware module it names.
struct tBTA_SYS_HW_MSG {
  BT_HDR hdr;
  uint16_t hw_module;
};

// Period of the application layer's timers (kernel timer 1 of the stack task).
inline constexpr uint32_t BTA_SYS_TIMER_PERIOD_MS = 1000;

// Constant configuration of the system manager.
struct tBTA_SYS_CFG {
  uint16_t mbox_evt;    // event bit of the application mailbox
  uint8_t mbox;         // stack-task mailbox of application-layer messages
  uint8_t timer;        // stack-task kernel timer driving the application timers
  uint8_t trace_level;  // initial application trace level
};
extern const tBTA_SYS_CFG* const p_bta_sys_cfg;

// Event handler of a module: TRUE when the message may be freed, FALSE when
// the handler kept it.
using tBTA_SYS_EVT_HDLR = BOOLEAN (*)(BT_HDR* p_msg);
using tBTA_SYS_DISABLE = void (*)();

// Registration record of a module (constant, owned by the module).
struct tBTA_SYS_REG {
  tBTA_SYS_EVT_HDLR evt_hdlr;
  tBTA_SYS_DISABLE disable;  // null when the module has none
};
using bta_sys_module_reg = tBTA_SYS_REG;

// Callback of a hardware user: BTA_SYS_HW_OFF_EVT or BTA_SYS_HW_ON_EVT.
using tBTA_SYS_HW_CBACK = void (*)(uint8_t event);

// Timer block: a delta list of the owners' entries in milliseconds, driven
// by one repeating kernel timer of the stack task.
struct tPTIM_CB {
  timer_list_q timer_queue;
  int32_t period;      // ms per kernel-timer expiry
  uint32_t last_tick;  // kernel tick count at the last start or update
  uint8_t timer_id;    // kernel timer of the stack task
};

void ptim_init(tPTIM_CB* p_cb, uint16_t period, uint8_t timer_id);
void ptim_start_timer(tPTIM_CB* p_cb, timer_list_ent* p_tle, uint16_t type, int32_t timeout);
void ptim_stop_timer(tPTIM_CB* p_cb, timer_list_ent* p_tle);
void ptim_timer_update(tPTIM_CB* p_cb);

// ---------------------------------------------------------------------------
// Registration, routing and posting

void bta_sys_init();
// Message of the stack task's mailbox 2 (event = module id << 8 | event number).
void bta_sys_event(BT_HDR* p_msg);
// Registration writes the module table under the kernel mutex, so module
// enable functions may call it from any thread.
void bta_sys_register(uint8_t id, const tBTA_SYS_REG* p_reg);
void bta_sys_deregister(uint8_t id);
BOOLEAN bta_sys_is_register(uint8_t id);
// Posts a message (a BT_HDR and what follows) to the stack task; any thread.
void bta_sys_sendmsg(void* p_msg);
void bta_sys_set_trace_level(uint8_t level);

// ---------------------------------------------------------------------------
// Hardware users

// Under the kernel mutex; any thread.
void bta_sys_hw_register(uint8_t module, tBTA_SYS_HW_CBACK cback);
void bta_sys_hw_unregister(uint8_t module);
// Answers to the hardware call-outs; callable from any thread, also from
// inside the call-out.
void bta_sys_hw_ci_enabled(uint8_t module);
void bta_sys_hw_ci_disabled(uint8_t module);
// Hardware call-outs (implemented by the start-up code): each owes exactly
// one answer through the call-in of the same module.
void bta_sys_hw_co_enable(uint8_t module);
void bta_sys_hw_co_disable(uint8_t module);
// Device-status callback installed with the device manager.
void bta_sys_hw_btm_cback(uint8_t status);
// Calls the disable function of every registered module of a hardware module.
void bta_sys_disable(uint8_t module);
// Event handler of id 0: the hardware on/off state machine.
BOOLEAN bta_sys_sm_execute(BT_HDR* p_msg);

// ---------------------------------------------------------------------------
// Application timers: on expiry an entry's callback is called, or else its
// event (when not 0) is posted to the stack task as a header-only message.
// Stack task only.

void bta_sys_start_timer(timer_list_ent* p_tle, uint16_t type, int32_t timeout_ms);
void bta_sys_stop_timer(timer_list_ent* p_tle);
void bta_sys_timer_update();
void bta_sys_disable_timers();

// ---------------------------------------------------------------------------
// Connection notification hooks. Stack task only; a hook runs inside the
// notifying call. With no hook registered a notification is dropped.

// Codes given to the connection hooks (bta_sys_conn_status).
inline constexpr uint8_t BTA_SYS_CONN_OPEN = 0;
inline constexpr uint8_t BTA_SYS_CONN_CLOSE = 1;
inline constexpr uint8_t BTA_SYS_APP_OPEN = 2;
inline constexpr uint8_t BTA_SYS_APP_CLOSE = 3;
inline constexpr uint8_t BTA_SYS_SCO_OPEN = 4;
inline constexpr uint8_t BTA_SYS_SCO_CLOSE = 5;
inline constexpr uint8_t BTA_SYS_CONN_IDLE = 6;
inline constexpr uint8_t BTA_SYS_CONN_BUSY = 7;
inline constexpr uint8_t BTA_SYS_PLCY_SET = 16;          // set link-policy bits for a peer
inline constexpr uint8_t BTA_SYS_PLCY_CLR = 17;          // clear link-policy bits for a peer
inline constexpr uint8_t BTA_SYS_PLCY_DEF_SET = 18;      // module no longer blocks role switch
inline constexpr uint8_t BTA_SYS_PLCY_DEF_CLR = 19;      // module blocks role switch
inline constexpr uint8_t BTA_SYS_ROLE_CHANGE = 20;
using bta_sys_conn_status = uint8_t;

// Role-manager, power-manager, SCO and role-change hooks:
// (code, module id or SCO count or new role, application id or HCI status,
// peer or null).
using tBTA_SYS_CONN_CBACK = void (*)(uint8_t status, uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
using tBTA_SYS_CONN_SCO_CBACK = tBTA_SYS_CONN_CBACK;
// Link-policy hook: (code 16..19, module id, policy bits, peer or null).
using tBTA_SYS_POLICY_CBACK = void (*)(uint8_t status, uint8_t id, uint16_t policy, const BD_ADDR peer_addr);
// EIR hook: (16-bit service UUID, TRUE add / FALSE remove).
using tBTA_SYS_EIR_CBACK = void (*)(uint16_t uuid16, BOOLEAN adding);

void bta_sys_rm_register(tBTA_SYS_CONN_CBACK p_cback);
void bta_sys_pm_register(tBTA_SYS_CONN_CBACK p_cback);
void bta_sys_policy_register(tBTA_SYS_POLICY_CBACK p_cback);
void bta_sys_sco_register(tBTA_SYS_CONN_CBACK p_cback);
void bta_sys_role_chg_register(tBTA_SYS_CONN_CBACK p_cback);
void bta_sys_eir_register(tBTA_SYS_EIR_CBACK p_cback);

void bta_sys_conn_open(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_conn_close(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_app_open(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_app_close(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_sco_open(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_sco_close(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_sco_use(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_sco_unuse(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_idle(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);
void bta_sys_busy(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr);

void bta_sys_set_policy(uint8_t id, uint16_t policy, const BD_ADDR peer_addr);
void bta_sys_clear_policy(uint8_t id, uint16_t policy, const BD_ADDR peer_addr);
void bta_sys_set_default_policy(uint8_t id, uint16_t policy);
void bta_sys_clear_default_policy(uint8_t id, uint16_t policy);

void bta_sys_notify_role_chg(const BD_ADDR peer_addr, uint8_t new_role, uint8_t hci_status);

void bta_sys_add_uuid(uint16_t uuid16);
void bta_sys_remove_uuid(uint16_t uuid16);
