// The APPL task: enables Bluetooth when the stack task is up, starts and
// stops the profile modules as the framework's activation property asks,
// disables everything on the shutdown event, hands the adapters' relayed
// callback records back to them, and passes copies of HCI traffic to the
// HCI mirror.
#include "main/ksv_appl_task.h"

#include <sched.h>

#include <array>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_dm_int.h"
#include "adaptation/btapp/btapp_fmtx.h"
#include "adaptation/btapp/btapp_hciutils.h"
#include "adaptation/btapp/btapp_pr.h"
#include "app/dm/bta_dm_api.h"
#include "app/op/bta_op_api.h"
#include "app/pr/bta_pr_api.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "main/ksv_appl_cfg.h"
#include "main/ksv_main.h"
#include "main/trace.h"
#include "main/zml_cfg.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "stack/btu/btu.h"
#include "transport/upio.h"

namespace {

// ---------------------------------------------------------------------------
// Module actions by application-layer module id.

using tAPPL_MODULE_ACT = void (*)();

enum : uint8_t {
  APPL_MOD_UNSUPPORTED = 0,  // a set bit logs the "unsupported id" warning
  APPL_MOD_ACT,              // run the row's action
  APPL_MOD_QUIET,            // nothing, no log
  APPL_MOD_FM,               // run the row's action only with the FM flag
};

struct tAPPL_MODULE_ROW {
  uint8_t enable_kind;
  tAPPL_MODULE_ACT enable;
  uint8_t disable_kind;
  tAPPL_MODULE_ACT disable;
};

void appl_dm_enable() { APPL_TRACE_DEBUG("BTAPP_enable_bta(): BTA_ID_DM"); }
void appl_dm_disable() { APPL_TRACE_DEBUG("BTAPP_disable_bta(): BTA_ID_DM"); }
void appl_av_enable() { btapp_av_enable(1); }
void appl_av_disable() { btapp_av_enable(0); }
void appl_bts_disable() { APPL_TRACE_API("btapp_bts_disable not implemented"); }
void appl_tossa_enable() {
  APPL_TRACE_WARNING("Tossa Init");
  btapp_tossa_init();
}

constexpr std::array<tAPPL_MODULE_ROW, KSV_APPL_MODULE_ID_LAST + 1> appl_module_tbl() {
  std::array<tAPPL_MODULE_ROW, KSV_APPL_MODULE_ID_LAST + 1> t{};
  auto act = [&t](uint8_t id, tAPPL_MODULE_ACT en, tAPPL_MODULE_ACT dis) {
    t[id] = {APPL_MOD_ACT, en, APPL_MOD_ACT, dis};
  };
  act(1, appl_dm_enable, appl_dm_disable);           // device management
  act(4, btapp_dg_init, btapp_dg_disable);           // data gateway
  act(5, btapp_ag_enable, btapp_ag_disable);         // audio gateway
  act(6, btapp_opc_init, BTA_OpcDisable);            // object push client
  act(7, btapp_ops_init, BTA_OpsDisable);            // object push server
  act(8, btapp_fts_init, btapp_fts_disable);         // file-transfer server
  act(12, btapp_pr_init, BTA_PrDisable);             // printing
  act(17, btapp_sc_init, btapp_sc_disable);          // SIM access
  act(18, appl_av_enable, appl_av_disable);          // A2DP source and remote control
  act(23, btapp_hh_init, btapp_hh_disable);          // HID host
  t[24] = {APPL_MOD_QUIET, nullptr, APPL_MOD_QUIET, nullptr};
  act(26, btapp_bts_init, appl_bts_disable);         // Bluetooth sockets
  t[28] = {APPL_MOD_QUIET, nullptr, APPL_MOD_QUIET, nullptr};
  t[31] = {APPL_MOD_FM, btapp_fm_init, APPL_MOD_FM, btapp_fm_disable};      // FM receiver
  t[32] = {APPL_MOD_FM, btapp_fmtx_init, APPL_MOD_FM, btapp_fmtx_disable};  // FM transmitter
  t[38] = {APPL_MOD_ACT, appl_tossa_enable, APPL_MOD_UNSUPPORTED, nullptr};  // push-to-share
  return t;
}

constexpr std::array<tAPPL_MODULE_ROW, KSV_APPL_MODULE_ID_LAST + 1> appl_modules = appl_module_tbl();

// Walks ids 1 to 40 over the two mask words and runs the enable (or
// disable) column of each id whose bit is set.
void appl_module_walk(const uint32_t p_mask[KSV_APPL_MASK_WORDS], uint8_t fm_flag, bool enable) {
  uint32_t words[KSV_APPL_MASK_WORDS];
  for (int i = 0; i < KSV_APPL_MASK_WORDS; ++i) {
    words[i] = p_mask[i];
    APPL_TRACE_DEBUG("bta_module_state[%d]: x%08x", i, words[i]);
  }
  words[0] &= ~1u;  // bit 0 of word 0 stands for no module

  int w = 0;
  uint32_t cur = words[0] >> KSV_APPL_MODULE_ID_FIRST;
  for (int id = KSV_APPL_MODULE_ID_FIRST; id <= KSV_APPL_MODULE_ID_LAST; ++id) {
    if (id == 32) {
      w = 1;
      cur = words[w];
    }
    const bool set = (cur & 1u) != 0;
    cur >>= 1;
    if (!set) continue;
    const tAPPL_MODULE_ROW& row = appl_modules[id];
    const uint8_t kind = enable ? row.enable_kind : row.disable_kind;
    const tAPPL_MODULE_ACT action = enable ? row.enable : row.disable;
    switch (kind) {
      case APPL_MOD_ACT:
        action();
        break;
      case APPL_MOD_FM:
        if (fm_flag) action();
        break;
      case APPL_MOD_QUIET:
        break;
      default:
        if (enable)
          APPL_TRACE_WARNING("BTAPP_enable_bta(): unsupported id: %d", id);
        else
          APPL_TRACE_WARNING("BTAPP_disable_bta(): unsupported id: %d", id);
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Event handling.

void appl_startup() {
  APPL_TRACE_EVENT("KSV_APPL_STARTUP_EVT: Enabling BT...");
  if (!zml_cfg_is_soft_onoff_enabled()) {
    btapp_startup();
    btapp_dm_init();
  }
  btapp_dm_enable_bt();
}

void appl_enabled() {
  if (ksv_appl_cb.stack_state.load() != KSV_STACK_STATE_IDLE) return;
  ksv_appl_cb.stack_state = KSV_STACK_STATE_ENABLED;
  // Enabled again (after a soft off): an earlier disable report no longer
  // holds, so the next shutdown waits for the disable that follows it.
  bBtaDisabled = FALSE;
  ksv_clear_semaphore(&ksv_appl_cb.shutdown_semaphore);
  if (!zml_cfg_is_soft_onoff_enabled()) BTAPP_enable_bta(KSV_APPL_FM_MASK, 1);
  btapp_hciutils_init();
  // The printing subsystem is registered at start-up, whatever the module
  // mask holds; the framework enables the client when it asks.
  btapp_pr_register();
  // Likewise the FM transmitter's subsystem: the FM mask of the walk above
  // names the receiver only.
  btapp_fmtx_register();
  property_set(ZML_CFG_PROP_SRV_ACTIVE, "1");
}

// A scan mode the framework set after switching on but before this task
// started the profiles: the start's reset to invisible would otherwise
// overtake it (the framework switches on while the daemon still brings the
// controller up, and sets its mode at once). APPL task only.
bool mode_before_start = false;

// Follows the framework's activation property, read again on every pass.
void appl_poll_activation() {
  const BOOLEAN active = zml_cfg_get_android_bt_status();
  const uint8_t state = ksv_appl_cb.stack_state.load();
  if (!active) mode_before_start = false;  // switched off again before the start
  if (active && state == KSV_STACK_STATE_ENABLED) {
    ksv_appl_cb.stack_state = KSV_STACK_STATE_PROFILES_STARTED;
    APPL_TRACE_EVENT("Starting BTA sub modules");
    BTAPP_enable_bta(ksv_appl_cfg.module_mask, 0);
    BTA_DmSetVisibility(BTA_DM_NON_DISC, BTA_DM_NON_CONN);
    if (mode_before_start) btapp_dm_RecoverScanMode();
    mode_before_start = false;
  } else if (!active && state == KSV_STACK_STATE_PROFILES_STARTED) {
    ksv_appl_cb.stack_state = KSV_STACK_STATE_ENABLED;
    APPL_TRACE_EVENT("Stop BTA sub modules:: curent_state: %d", KSV_STACK_STATE_ENABLED);
    BTA_DmSetVisibility(BTA_DM_NON_DISC, BTA_DM_NON_CONN);
    BTAPP_disable_bta(ksv_appl_cfg.module_mask, 0);
  }
}

void appl_shutdown(bool* p_shut_down) {
  set_dvfs(2, 1);
  set_dvfs(3, 1);
  POLL_INTERVAL_NSEC = BTAPP_AV_POLL_INTERVAL_NSEC_DEFAULT;
  const bool soft_onoff = zml_cfg_is_soft_onoff_enabled() != 0;
  if (!soft_onoff) *p_shut_down = true;
  APPL_TRACE_EVENT("KSV_APPL_SHUTDOWN_EVT: Disabling BT...");
  BTA_DmSetVisibility(BTA_DM_NON_DISC, BTA_DM_NON_CONN);
  if (!soft_onoff) BTAPP_disable_bta(KSV_APPL_FM_MASK, 1);
  BTAPP_disable_bta(ksv_appl_cfg.module_mask, 0);
  ksv_appl_cb.stack_state = KSV_STACK_STATE_IDLE;
  mode_before_start = false;
  // Its completion reports the application layer disabled, which releases
  // the shutdown wait.
  btapp_dm_disable_bt();
}

// Mailbox 0: callback records relayed by the adapters, and test messages.
// A handler that keeps the message returns FALSE; the task frees the rest.
void appl_handle_mbox0(BT_HDR* p_msg, bool shut_down) {
  const uint16_t event = p_msg->event;
  BOOLEAN free_it = TRUE;
  switch (event) {
    case BTAPP_DM_SEC_EVT:
      // Applied now, and once more after the profiles' start if that start
      // is still to come while the framework has switched on.
      if (p_msg->layer_specific == BTAPP_DM_SET_MODE_EVT && !shut_down &&
          ksv_appl_cb.stack_state.load() != KSV_STACK_STATE_PROFILES_STARTED && zml_cfg_get_android_bt_status())
        mode_before_start = true;
      [[fallthrough]];
    case BTAPP_DM_SEARCH_EVT:
      free_it = BTAPP_DmHandleEvents(p_msg);
      break;
    case BTAPP_AG_EVT:
      free_it = BTAPP_AgHandleEvents(p_msg);
      break;
    case BTAPP_AV_EVT:
      free_it = BTAPP_AvHandleEvents(p_msg);
      break;
    case BTAPP_TST_MODE_EVT:
      free_it = ZML_TstHandleTestModeEvent(p_msg, &btapp_dm_testmode_cbacks);
      break;
    case BTAPP_TST_HCI_CBACK_EVT:
      free_it = KSV_TstHandleHciCbackEvent(p_msg);
      break;
    default:
      if ((event & 0xFF00) == 0x0200)
        APPL_TRACE_WARNING("[btapp] Unknown BTAPP_APPL_MAIL_EVT event: x%x with layer: x%x", event,
                           p_msg->layer_specific);
      else if ((event & 0xFF00) != 0x0800)
        APPL_TRACE_WARNING("[btapp] Unknown MBOX0 event: x%x with layer: x%x", event, p_msg->layer_specific);
      break;
  }
  if (free_it) GKI_freebuf(p_msg);
}

// Mailbox 1: copies of received HCI events and of sent HCI commands, for
// the HCI mirror. The packet starts offset bytes after the header; its own
// length field must fit within the message.
void appl_handle_mbox1(BT_HDR* p_msg) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(p_msg + 1) + p_msg->offset;
  zml::ByteReader r(p, p_msg->len);
  if ((p_msg->event & BT_EVT_MASK) == MSG_CLASS_HCI_EVT) {
    const uint8_t code = r.u8();
    const uint8_t len = r.u8();
    if (r.has(len))
      btapp_hciutils_sendhcievent(code, r.cursor(), len);
    else
      APPL_TRACE_WARNING("KSV_appl_task():TASK_MBOX_1: short HCI event x%02x", code);
  } else if ((p_msg->event & BT_EVT_MASK) == MSG_CLASS_HCI_CMD_TX) {
    const uint16_t opcode = r.le16();
    const uint8_t len = r.u8();
    if (r.has(len))
      btapp_hciutils_sendhcicommand(opcode, r.cursor(), len);
    else
      APPL_TRACE_WARNING("KSV_appl_task():TASK_MBOX_1: short HCI command x%04x", opcode);
  } else {
    APPL_TRACE_WARNING("KSV_appl_task():TASK_MBOX_1: unhandled event: x%x", p_msg->event);
  }
  GKI_freebuf(p_msg);
}

}  // namespace

int BTAPP_enable_bta(const uint32_t p_mask[KSV_APPL_MASK_WORDS], uint8_t fm_flag) {
  appl_module_walk(p_mask, fm_flag, true);
  const int status = ZML_TestmodeInit();
  if (status != 0) APPL_TRACE_WARNING("ZML_TestModeInit() failed: %d", status);
  return 0;
}

int BTAPP_disable_bta(const uint32_t p_mask[KSV_APPL_MASK_WORDS], uint8_t fm_flag) {
  appl_module_walk(p_mask, fm_flag, false);
  return 0;
}

void KSV_appl_task(uint32_t) {
  ksv_appl_cb.stack_state = KSV_STACK_STATE_IDLE;
  bool shut_down = false;  // set by a shutdown in normal mode: no more activation polling

  for (;;) {
    const uint16_t evt = GKI_wait(0xFFFF, 0);
    if (evt & GKI_EVT_SHUTDOWN) break;

    if (evt & KSV_APPL_STARTUP_EVT) appl_startup();
    if (evt & KSV_APPL_ENABLED_EVT) appl_enabled();
    if (!shut_down) appl_poll_activation();
    if (evt & KSV_APPL_SHUTDOWN_EVT) appl_shutdown(&shut_down);
    if (evt & TASK_MBOX_0_EVT_MASK) {
      while (auto* p_msg = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) appl_handle_mbox0(p_msg, shut_down);
    }
    if (evt & TASK_MBOX_1_EVT_MASK) {
      while (auto* p_msg = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_1))) appl_handle_mbox1(p_msg);
    }
    sched_yield();
  }
  __android_log_print(ANDROID_LOG_INFO, KSV_APPL_LOG_TAG, "%s is exiting.", "KSV_appl_task");
}
