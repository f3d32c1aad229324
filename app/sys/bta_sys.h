// Application-layer system manager: the table of registered modules, the
// router of application-layer messages, the hardware call-ins and the
// application timer service. Its state belongs to the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"

// Module ids (high byte of an application-layer event id) are below this value.
inline constexpr uint8_t BTA_ID_MAX = 0x29;
inline constexpr uint8_t BTA_ID_SYS = 0;  // hardware state machine

// Event id of a module: module id << 8 | event number.
constexpr uint16_t BTA_SYS_EVT_START(uint8_t id) { return static_cast<uint16_t>(id << 8); }

// Hardware modules (users of the controller's power).
inline constexpr uint8_t BTA_SYS_HW_BLUETOOTH = 1;
inline constexpr uint8_t BTA_SYS_HW_FMRX = 2;
inline constexpr uint8_t BTA_SYS_HW_FMTX = 3;
inline constexpr uint8_t BTA_SYS_HW_GPS = 4;
inline constexpr uint8_t BTA_SYS_MAX_HW_MODULES = 6;

// Hardware events, posted to module id 0.
inline constexpr uint16_t BTA_SYS_API_ENABLE_EVT = 0x0000;
inline constexpr uint16_t BTA_SYS_EVT_ENABLED_EVT = 0x0001;
inline constexpr uint16_t BTA_SYS_EVT_STACK_ENABLED_EVT = 0x0002;
inline constexpr uint16_t BTA_SYS_API_DISABLE_EVT = 0x0003;
inline constexpr uint16_t BTA_SYS_EVT_DISABLED_EVT = 0x0004;
inline constexpr uint16_t BTA_SYS_ERROR_EVT = 0x0005;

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

// Callback of a hardware user: 0 hardware off, 1 stack up.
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

void bta_sys_init();
// Message of the stack task's mailbox 2 (event = module id << 8 | event number).
void bta_sys_event(BT_HDR* p_msg);
void bta_sys_register(uint8_t id, const tBTA_SYS_REG* p_reg);
void bta_sys_deregister(uint8_t id);
BOOLEAN bta_sys_is_register(uint8_t id);
void bta_sys_sendmsg(void* p_msg);
void bta_sys_set_trace_level(uint8_t level);

void bta_sys_hw_register(uint8_t module, tBTA_SYS_HW_CBACK cback);
void bta_sys_hw_unregister(uint8_t module);
// Answers to the hardware call-outs; callable from any thread.
void bta_sys_hw_ci_enabled(uint8_t module);
void bta_sys_hw_ci_disabled(uint8_t module);
// Device-status callback installed with the device manager.
void bta_sys_hw_btm_cback(uint8_t status);
// Calls the disable function of every registered module of a hardware module.
void bta_sys_disable(uint8_t module);

// Application timers: on expiry an entry's callback is called, or else its
// event (when not 0) is posted to the stack task as a header-only message.
void bta_sys_start_timer(timer_list_ent* p_tle, uint16_t type, int32_t timeout_ms);
void bta_sys_stop_timer(timer_list_ent* p_tle);
void bta_sys_timer_update();
void bta_sys_disable_timers();
