// The system manager: it owns the table of registered modules, routes each
// application-layer message to the module named by the high byte of its
// event id, and runs the hardware on/off state machine that switches the
// controller on for its first user and off after its last.
#include <cstring>

#include "app/ar/bta_ar_api.h"
#include "app/fm/bta_fm_api.h"
#include "app/fmtx/bta_fmtx_api.h"
#include "app/gps/bta_gps_api.h"
#include "app/sys/bta_sys.h"
#include "app/sys/bta_sys_int.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_dev.h"

// Bluetooth's own enable and disable requests, in the device-management
// module.
union tBTA_DM_SEC;
uint8_t BTA_EnableBluetooth(void (*p_cback)(uint8_t event, tBTA_DM_SEC* p_data));
uint8_t BTA_DisableBluetooth();

tBTA_SYS_CB bta_sys_cb;

namespace {

constexpr tBTA_SYS_CFG bta_sys_cfg = {
    0x0004,  // mbox_evt: event bit of mailbox 2
    TASK_MBOX_2,
    TIMER_1,
    2,  // trace_level
};

constexpr uint8_t BTA_SYS_HW_NONE = 0xFF;

// Hardware module an id belongs to when its users are disabled.
constexpr uint8_t bta_sys_hw_module_of(uint8_t id) {
  if (id >= 1 && id <= 30) return BTA_SYS_HW_BLUETOOTH;
  if (id == BTA_ID_FM) return BTA_SYS_HW_FMRX;
  if (id == BTA_ID_FMTX) return BTA_SYS_HW_FMTX;
  if (id == BTA_ID_GPS) return BTA_SYS_HW_GPS;
  return BTA_SYS_HW_NONE;
}

constexpr tBTA_SYS_REG bta_sys_hw_reg = {bta_sys_sm_execute, nullptr};

// Posts a hardware event naming the module; FALSE when no buffer is free.
BOOLEAN bta_sys_hw_post(uint16_t event, uint16_t module) {
  auto* p_msg = static_cast<tBTA_SYS_HW_MSG*>(GKI_getbuf(sizeof(tBTA_SYS_HW_MSG)));
  if (p_msg == nullptr) return FALSE;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = event;
  p_msg->hw_module = module;
  bta_sys_sendmsg(p_msg);
  return TRUE;
}

// The module table and the hardware callbacks are written by other threads
// under the kernel mutex; the stack task reads a slot under it too.
const tBTA_SYS_REG* bta_sys_reg_of(uint8_t id, bool registered_only) {
  GKI_disable();
  const tBTA_SYS_REG* p_reg = bta_sys_cb.reg[id];
  if (registered_only && !bta_sys_cb.is_reg[id]) p_reg = nullptr;
  GKI_enable();
  return p_reg;
}

tBTA_SYS_HW_CBACK bta_sys_hw_cback_of(uint8_t module) {
  GKI_disable();
  tBTA_SYS_HW_CBACK p_cback = bta_sys_cb.hw_cback[module];
  GKI_enable();
  return p_cback;
}

// Calls every hardware callback that is set, in module order.
void bta_sys_hw_tell_all(uint8_t event) {
  for (uint8_t module = 0; module < BTA_SYS_MAX_HW_MODULES; ++module) {
    if (tBTA_SYS_HW_CBACK p_cback = bta_sys_hw_cback_of(module)) p_cback(event);
  }
}

// Bit of a hardware module in active_mask; 0 for a module of 32 or more.
constexpr uint32_t bta_sys_hw_bit(uint16_t module) { return module < 32 ? (1u << module) : 0u; }

// A module number as the call-outs and bta_sys_disable take it; a value that
// does not fit names no module (0).
constexpr uint8_t bta_sys_hw_u8(uint16_t module) { return module <= 0xFF ? static_cast<uint8_t>(module) : 0; }

const char* bta_sys_state_name(uint8_t state) {
  static constexpr const char* const names[BTA_SYS_NUM_STATES] = {"OFF", "STARTING", "ON", "STOPPING"};
  return state < BTA_SYS_NUM_STATES ? names[state] : "?";
}

// State tables: for each hardware event, {first action, second action, next
// state}. The next state is stored before the actions run.
constexpr uint8_t X = BTA_SYS_IGNORE;
constexpr tBTA_SYS_ST_TBL bta_sys_hw_off = {
    /* API enable */ {BTA_SYS_HW_API_ENABLE, X, BTA_SYS_HW_STARTING},
    /* hardware enabled */ {X, X, BTA_SYS_HW_STARTING},
    /* stack enabled */ {X, X, BTA_SYS_HW_ON},
    /* API disable */ {BTA_SYS_HW_EVT_DISABLED, X, BTA_SYS_HW_OFF},
    /* hardware disabled */ {X, X, BTA_SYS_HW_OFF},
    /* hardware error */ {X, X, BTA_SYS_HW_OFF},
};
constexpr tBTA_SYS_ST_TBL bta_sys_hw_starting = {
    /* API enable */ {X, X, BTA_SYS_HW_STARTING},
    /* hardware enabled */ {BTA_SYS_HW_EVT_ENABLED, X, BTA_SYS_HW_STARTING},
    /* stack enabled */ {BTA_SYS_HW_EVT_STACK_ENABLED, X, BTA_SYS_HW_ON},
    /* API disable */ {X, X, BTA_SYS_HW_STOPPING},
    /* hardware disabled */ {BTA_SYS_HW_EVT_DISABLED, BTA_SYS_HW_API_ENABLE, BTA_SYS_HW_STARTING},
    /* hardware error */ {BTA_SYS_HW_ERROR, X, BTA_SYS_HW_ON},
};
constexpr tBTA_SYS_ST_TBL bta_sys_hw_on = {
    /* API enable */ {BTA_SYS_HW_EVT_STACK_ENABLED, X, BTA_SYS_HW_ON},
    /* hardware enabled */ {X, X, BTA_SYS_HW_ON},
    /* stack enabled */ {X, X, BTA_SYS_HW_ON},
    /* API disable */ {BTA_SYS_HW_API_DISABLE, X, BTA_SYS_HW_ON},
    /* hardware disabled */ {BTA_SYS_HW_ERROR, X, BTA_SYS_HW_ON},
    /* hardware error */ {BTA_SYS_HW_ERROR, X, BTA_SYS_HW_ON},
};
constexpr tBTA_SYS_ST_TBL bta_sys_hw_stopping = {
    /* API enable */ {X, X, BTA_SYS_HW_STARTING},
    /* hardware enabled */ {BTA_SYS_HW_EVT_ENABLED, X, BTA_SYS_HW_STOPPING},
    /* stack enabled */ {BTA_SYS_HW_EVT_STACK_ENABLED, BTA_SYS_HW_API_DISABLE, BTA_SYS_HW_STOPPING},
    /* API disable */ {X, X, BTA_SYS_HW_STOPPING},
    /* hardware disabled */ {BTA_SYS_HW_EVT_DISABLED, X, BTA_SYS_HW_OFF},
    /* hardware error */ {BTA_SYS_HW_API_DISABLE, X, BTA_SYS_HW_STOPPING},
};

}  // namespace

const tBTA_SYS_CFG* const p_bta_sys_cfg = &bta_sys_cfg;

const tBTA_SYS_ST_TBL* const bta_sys_st_tbl[BTA_SYS_NUM_STATES] = {&bta_sys_hw_off, &bta_sys_hw_starting,
                                                                    &bta_sys_hw_on, &bta_sys_hw_stopping};

const tBTA_SYS_ACTION bta_sys_action[BTA_SYS_NUM_ACTIONS] = {
    bta_sys_hw_api_enable,  bta_sys_hw_evt_enabled,  bta_sys_hw_evt_stack_enabled,
    bta_sys_hw_api_disable, bta_sys_hw_evt_disabled, bta_sys_hw_error,
};

void bta_sys_init() {
  GKI_disable();
  std::memset(&bta_sys_cb, 0, sizeof(bta_sys_cb));
  GKI_enable();
  ptim_init(&bta_sys_cb.ptim_cb, BTA_SYS_TIMER_PERIOD_MS, p_bta_sys_cfg->timer);
  bta_sys_cb.task_id = GKI_get_taskid();
  appl_trace_level = p_bta_sys_cfg->trace_level;
  bta_sys_register(BTA_ID_SYS, &bta_sys_hw_reg);
  BTM_RegisterForDeviceStatusNotif(bta_sys_hw_btm_cback);
  bta_ar_init();
}

BOOLEAN bta_sys_sm_execute(BT_HDR* p_msg) {
  auto* p_hw = reinterpret_cast<tBTA_SYS_HW_MSG*>(p_msg);
  APPL_TRACE_EVENT("bta_sys_sm_execute state:%d, event:0x%x", bta_sys_cb.state, p_msg->event);
  const uint8_t evt = static_cast<uint8_t>(p_msg->event & 0x00FF);
  if (evt >= BTA_SYS_MAX_EVT || bta_sys_cb.state >= BTA_SYS_NUM_STATES) return TRUE;
  const uint8_t(&row)[BTA_SYS_NUM_COLS] = (*bta_sys_st_tbl[bta_sys_cb.state])[evt];
  APPL_TRACE_DEBUG("bta_sys_sm_execute %s -> %s", bta_sys_state_name(bta_sys_cb.state),
                   bta_sys_state_name(row[BTA_SYS_NEXT_STATE]));
  bta_sys_cb.state = row[BTA_SYS_NEXT_STATE];
  for (int i = BTA_SYS_ACTION_COL; i < BTA_SYS_NEXT_STATE; ++i) {
    const uint8_t action = row[i];
    if (action < BTA_SYS_NUM_ACTIONS) bta_sys_action[action](p_hw);
  }
  return TRUE;
}

void bta_sys_hw_api_enable(tBTA_SYS_HW_MSG* p_msg) {
  const uint16_t module = p_msg->hw_module;
  APPL_TRACE_EVENT("bta_sys_hw_api_enable for %i", module);
  if (bta_sys_cb.active_mask == 0) {
    bta_sys_cb.active_mask = bta_sys_hw_bit(module);
    bta_sys_hw_co_enable(bta_sys_hw_u8(module));
  } else {
    // The hardware is held already: it is enabled for this user at once.
    bta_sys_cb.active_mask |= bta_sys_hw_bit(module);
    bta_sys_hw_ci_enabled(bta_sys_hw_u8(module));
  }
  APPL_TRACE_EVENT("bta_sys_hw_api_enable: active modules %i", bta_sys_cb.active_mask);
}

void bta_sys_hw_evt_enabled(tBTA_SYS_HW_MSG*) {
  // The controller reset and bring-up; completion comes back as the
  // device-status report up.
  BTM_DeviceReset(nullptr);
}

void bta_sys_hw_evt_stack_enabled(tBTA_SYS_HW_MSG*) { bta_sys_hw_tell_all(BTA_SYS_HW_ON_EVT); }

void bta_sys_hw_api_disable(tBTA_SYS_HW_MSG* p_msg) {
  const uint16_t module = p_msg->hw_module;
  APPL_TRACE_EVENT("bta_sys_hw_api_disable for %i", module);
  bta_sys_disable(bta_sys_hw_u8(module));
  bta_sys_cb.active_mask &= ~bta_sys_hw_bit(module);
  if (bta_sys_cb.active_mask == 0) {
    bta_sys_cb.state = BTA_SYS_HW_STOPPING;
    bta_sys_hw_co_disable(bta_sys_hw_u8(module));
    return;
  }
  if (module >= BTA_SYS_MAX_HW_MODULES) {
    APPL_TRACE_WARNING("bta_sys_hw_api_disable: hardware module %i out of range", module);
    return;
  }
  if (tBTA_SYS_HW_CBACK p_cback = bta_sys_hw_cback_of(static_cast<uint8_t>(module))) p_cback(BTA_SYS_HW_OFF_EVT);
}

void bta_sys_hw_evt_disabled(tBTA_SYS_HW_MSG*) { bta_sys_hw_tell_all(BTA_SYS_HW_OFF_EVT); }

void bta_sys_hw_error(tBTA_SYS_HW_MSG*) {
  APPL_TRACE_EVENT("bta_sys_hw_error: active modules %i", bta_sys_cb.active_mask);
  const uint32_t mask = bta_sys_cb.active_mask;
  // Every user that held the hardware lets go of it, then asks for it again;
  // the posted requests then drive the machine as usual.
  if (mask & bta_sys_hw_bit(BTA_SYS_HW_BLUETOOTH)) BTA_DisableBluetooth();
  if (mask & bta_sys_hw_bit(BTA_SYS_HW_FMRX)) BTA_FmDisable();
  if (mask & bta_sys_hw_bit(BTA_SYS_HW_FMTX)) BTA_FmtxDisable();
  if (mask & bta_sys_hw_bit(BTA_SYS_HW_GPS)) BTA_GpsDisable();
  if (mask & bta_sys_hw_bit(BTA_SYS_HW_BLUETOOTH)) BTA_EnableBluetooth(nullptr);
  if (mask & bta_sys_hw_bit(BTA_SYS_HW_FMRX)) BTA_FmEnable(0, nullptr, 0);
  if (mask & bta_sys_hw_bit(BTA_SYS_HW_FMTX)) BTA_FmtxEnable(nullptr);
  if (mask & bta_sys_hw_bit(BTA_SYS_HW_GPS)) BTA_GpsEnable(nullptr);
}

void bta_sys_event(BT_HDR* p_msg) {
  APPL_TRACE_DEBUG("BTA got event 0x%x", p_msg->event);
  const uint8_t id = static_cast<uint8_t>(p_msg->event >> 8);
  // The registered flag is not consulted: a module that deregistered still
  // receives the messages posted to it (its own disable request).
  const tBTA_SYS_REG* p_reg = id < BTA_ID_MAX ? bta_sys_reg_of(id, false) : nullptr;
  if (p_reg != nullptr && p_reg->evt_hdlr != nullptr) {
    if (p_reg->evt_hdlr(p_msg)) GKI_freebuf(p_msg);
    return;
  }
  APPL_TRACE_WARNING("BTA got unregistered event id %d", id);
  GKI_freebuf(p_msg);
}

void bta_sys_register(uint8_t id, const tBTA_SYS_REG* p_reg) {
  if (id >= BTA_ID_MAX) {
    APPL_TRACE_WARNING("bta_sys_register: module id %d out of range", id);
    return;
  }
  GKI_disable();
  bta_sys_cb.reg[id] = p_reg;
  bta_sys_cb.is_reg[id] = 1;
  GKI_enable();
}

void bta_sys_deregister(uint8_t id) {
  if (id >= BTA_ID_MAX) {
    APPL_TRACE_WARNING("bta_sys_deregister: module id %d out of range", id);
    return;
  }
  GKI_disable();
  bta_sys_cb.is_reg[id] = 0;
  GKI_enable();
}

BOOLEAN bta_sys_is_register(uint8_t id) {
  if (id >= BTA_ID_MAX) return FALSE;
  GKI_disable();
  const BOOLEAN is_reg = bta_sys_cb.is_reg[id] ? TRUE : FALSE;
  GKI_enable();
  return is_reg;
}

void bta_sys_sendmsg(void* p_msg) {
  GKI_disable();
  const uint8_t task_id = bta_sys_cb.task_id;
  GKI_enable();
  GKI_send_msg(task_id, p_bta_sys_cfg->mbox, p_msg);
}

void bta_sys_set_trace_level(uint8_t level) { appl_trace_level = level; }

void bta_sys_hw_register(uint8_t module, tBTA_SYS_HW_CBACK cback) {
  if (module >= BTA_SYS_MAX_HW_MODULES) {
    APPL_TRACE_WARNING("bta_sys_hw_register: hardware module %d out of range", module);
    return;
  }
  GKI_disable();
  bta_sys_cb.hw_cback[module] = cback;
  GKI_enable();
}

void bta_sys_hw_unregister(uint8_t module) {
  if (module >= BTA_SYS_MAX_HW_MODULES) {
    APPL_TRACE_WARNING("bta_sys_hw_unregister: hardware module %d out of range", module);
    return;
  }
  GKI_disable();
  bta_sys_cb.hw_cback[module] = nullptr;
  GKI_enable();
}

void bta_sys_hw_ci_enabled(uint8_t module) { bta_sys_hw_post(BTA_SYS_EVT_ENABLED_EVT, module); }

void bta_sys_hw_ci_disabled(uint8_t module) { bta_sys_hw_post(BTA_SYS_EVT_DISABLED_EVT, module); }

// The device-status reports name no hardware module of their own; they are
// posted for Bluetooth, the one user the device manager serves, so that the
// rows that run the disable action (STOPPING) read a real module.
void bta_sys_hw_btm_cback(uint8_t status) {
  uint16_t event;
  if (status == BTM_DEV_STATUS_UP) {
    event = BTA_SYS_EVT_STACK_ENABLED_EVT;
  } else if (status == BTM_DEV_STATUS_DOWN) {
    event = BTA_SYS_ERROR_EVT;
  } else {
    return;  // command time-out
  }
  if (!bta_sys_hw_post(event, BTA_SYS_HW_BLUETOOTH)) APPL_TRACE_DEBUG("ERROR bta_sys_hw_btm_cback couldn't send msg");
}

void bta_sys_disable(uint8_t module) {
  if (module < BTA_SYS_HW_BLUETOOTH || module > BTA_SYS_HW_GPS) {
    APPL_TRACE_WARNING("bta_sys_disable: unkown module");
    return;
  }
  for (uint8_t id = 0; id < BTA_ID_MAX; ++id) {
    if (bta_sys_hw_module_of(id) != module) continue;
    const tBTA_SYS_REG* p_reg = bta_sys_reg_of(id, true);
    if (p_reg != nullptr && p_reg->disable != nullptr) p_reg->disable();
  }
}

void bta_sys_start_timer(timer_list_ent* p_tle, uint16_t type, int32_t timeout_ms) {
  ptim_start_timer(&bta_sys_cb.ptim_cb, p_tle, type, timeout_ms);
}

void bta_sys_stop_timer(timer_list_ent* p_tle) { ptim_stop_timer(&bta_sys_cb.ptim_cb, p_tle); }

void bta_sys_timer_update() {
  if (!bta_sys_cb.timers_disabled) ptim_timer_update(&bta_sys_cb.ptim_cb);
}

void bta_sys_disable_timers() { bta_sys_cb.timers_disabled = 1; }
