// The system manager: it owns the table of registered modules and routes each
// application-layer message to the module named by the high byte of its
// event id. Everything but registration, posting and the call-ins runs in the
// stack task.
#include <array>
#include <atomic>

#include "app/sys/bta_sys.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_dev.h"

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
  if (id == 31) return BTA_SYS_HW_FMRX;
  if (id == 32) return BTA_SYS_HW_FMTX;
  if (id == 34) return BTA_SYS_HW_GPS;
  return BTA_SYS_HW_NONE;
}

// The module table and the hardware callbacks are written by the enable
// functions of other threads and read by the stack task.
struct tBTA_SYS_CB {
  std::array<std::atomic<const tBTA_SYS_REG*>, BTA_ID_MAX> reg;
  std::array<std::atomic<uint8_t>, BTA_ID_MAX> is_reg;
  tPTIM_CB ptim_cb;
  std::atomic<uint8_t> timers_disabled;
  std::atomic<uint8_t> task_id;
  uint8_t state;  // hardware state: 0 OFF, 1 STARTING, 2 ON, 3 STOPPING
  std::array<std::atomic<tBTA_SYS_HW_CBACK>, BTA_SYS_MAX_HW_MODULES> hw_cback;
  uint32_t active_mask;
};
tBTA_SYS_CB bta_sys_cb;

void bta_sys_cb_clear() {
  for (auto& r : bta_sys_cb.reg) r = nullptr;
  for (auto& f : bta_sys_cb.is_reg) f = 0;
  bta_sys_cb.ptim_cb = {};
  bta_sys_cb.timers_disabled = 0;
  bta_sys_cb.task_id = 0;
  bta_sys_cb.state = 0;
  for (auto& c : bta_sys_cb.hw_cback) c = nullptr;
  bta_sys_cb.active_mask = 0;
}

// Handler of id 0. The hardware on/off state machine runs here; until it is
// built the hardware events are logged and freed.
BOOLEAN bta_sys_sm_execute(BT_HDR* p_msg) {
  APPL_TRACE_EVENT("bta_sys_sm_execute state:%d, event:0x%x", bta_sys_cb.state, p_msg->event);
  return TRUE;
}

constexpr tBTA_SYS_REG bta_sys_hw_reg = {bta_sys_sm_execute, nullptr};

// Posts a hardware event naming the module; nothing when no buffer is free.
BOOLEAN bta_sys_hw_post(uint16_t event, uint8_t module) {
  auto* p_msg = static_cast<tBTA_SYS_HW_MSG*>(GKI_getbuf(sizeof(tBTA_SYS_HW_MSG)));
  if (p_msg == nullptr) return FALSE;
  p_msg->hdr.event = event;
  p_msg->hdr.len = 0;
  p_msg->hdr.offset = 0;
  p_msg->hdr.layer_specific = 0;
  p_msg->hw_module = module;
  bta_sys_sendmsg(p_msg);
  return TRUE;
}

}  // namespace

const tBTA_SYS_CFG* const p_bta_sys_cfg = &bta_sys_cfg;

void bta_sys_init() {
  bta_sys_cb_clear();
  ptim_init(&bta_sys_cb.ptim_cb, BTA_SYS_TIMER_PERIOD_MS, p_bta_sys_cfg->timer);
  bta_sys_cb.task_id = GKI_get_taskid();
  appl_trace_level = p_bta_sys_cfg->trace_level;
  bta_sys_register(BTA_ID_SYS, &bta_sys_hw_reg);
  BTM_RegisterForDeviceStatusNotif(bta_sys_hw_btm_cback);
  // Audio routing (the AV module's registration sharing) initialises here
  // once that module is part of the stack.
}

void bta_sys_event(BT_HDR* p_msg) {
  APPL_TRACE_DEBUG("BTA got event 0x%x", p_msg->event);
  const uint8_t id = static_cast<uint8_t>(p_msg->event >> 8);
  // The registered flag is not consulted: a module that deregistered still
  // receives the messages posted to it (its own disable request).
  const tBTA_SYS_REG* p_reg = id < BTA_ID_MAX ? bta_sys_cb.reg[id].load() : nullptr;
  if (p_reg != nullptr && p_reg->evt_hdlr != nullptr) {
    if (p_reg->evt_hdlr(p_msg)) GKI_freebuf(p_msg);
    return;
  }
  APPL_TRACE_WARNING("BTA got unregistered event id %d", id);
  GKI_freebuf(p_msg);
}

void bta_sys_register(uint8_t id, const tBTA_SYS_REG* p_reg) {
  if (id >= BTA_ID_MAX) return;
  bta_sys_cb.reg[id] = p_reg;
  bta_sys_cb.is_reg[id] = 1;
}

void bta_sys_deregister(uint8_t id) {
  if (id >= BTA_ID_MAX) return;
  bta_sys_cb.is_reg[id] = 0;
}

BOOLEAN bta_sys_is_register(uint8_t id) { return id < BTA_ID_MAX && bta_sys_cb.is_reg[id] ? TRUE : FALSE; }

void bta_sys_sendmsg(void* p_msg) { GKI_send_msg(bta_sys_cb.task_id, p_bta_sys_cfg->mbox, p_msg); }

void bta_sys_set_trace_level(uint8_t level) { appl_trace_level = level; }

void bta_sys_hw_register(uint8_t module, tBTA_SYS_HW_CBACK cback) {
  if (module < BTA_SYS_MAX_HW_MODULES) bta_sys_cb.hw_cback[module] = cback;
}

void bta_sys_hw_unregister(uint8_t module) {
  if (module < BTA_SYS_MAX_HW_MODULES) bta_sys_cb.hw_cback[module] = nullptr;
}

void bta_sys_hw_ci_enabled(uint8_t module) { bta_sys_hw_post(BTA_SYS_EVT_ENABLED_EVT, module); }

void bta_sys_hw_ci_disabled(uint8_t module) { bta_sys_hw_post(BTA_SYS_EVT_DISABLED_EVT, module); }

// The device-status reports name no hardware module; they are posted for
// Bluetooth, the one user the device manager serves.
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
    const tBTA_SYS_REG* p_reg = bta_sys_cb.reg[id];
    if (p_reg != nullptr && bta_sys_cb.is_reg[id] && p_reg->disable != nullptr) p_reg->disable();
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
