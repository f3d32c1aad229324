// Adapters the APPL task drives: start-up of the device-management adapter,
// Bluetooth disable and the adapter's security callback, the handlers of the
// callback records relayed to the APPL task, the profile module adapters,
// test mode, and the A2DP pacing period.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernel/bt_types.h"

// Relay events the adapters post to mailbox 0 of the APPL task.
inline constexpr uint16_t BTAPP_DM_SEC_EVT = 0x0201;     // security event
inline constexpr uint16_t BTAPP_DM_SEARCH_EVT = 0x0202;  // search or discovery event
inline constexpr uint16_t BTAPP_AG_EVT = 0x0205;         // audio-gateway event
inline constexpr uint16_t BTAPP_AV_EVT = 0x0212;         // AV event
// Test-mode messages to the APPL task's mailbox 0.
inline constexpr uint16_t BTAPP_TST_MODE_EVT = 0x0800;      // layer_specific: test message id
inline constexpr uint16_t BTAPP_TST_HCI_CBACK_EVT = 0x0801;  // test HCI callback

// Device-management adapter.
void btapp_startup();
void btapp_dm_init();
void btapp_dm_disable_bt();
// Security callback of the device-management adapter (BTA_DM_ENABLE_EVT,
// BTA_DM_DISABLE_EVT, ...).
union tBTA_DM_SEC;
void btui_security_cback(uint8_t event, tBTA_DM_SEC* p_data);

// Handlers of relayed messages; TRUE: the caller frees the message.
BOOLEAN BTAPP_DmHandleEvents(BT_HDR* p_msg);
BOOLEAN BTAPP_AgHandleEvents(BT_HDR* p_msg);
BOOLEAN BTAPP_AvHandleEvents(BT_HDR* p_msg);

// Test mode (adaptation/btapp/zml_test.h).
struct tZML_TST_CBACKS {
  void (*p_cmpl_cback)(uint8_t state);  // test mode was enabled (1) or disabled (0)
};
extern const tZML_TST_CBACKS btapp_dm_testmode_cbacks;
BOOLEAN ZML_TstHandleTestModeEvent(BT_HDR* p_msg, const tZML_TST_CBACKS* p_cbacks);
BOOLEAN KSV_TstHandleHciCbackEvent(BT_HDR* p_msg);
// 0 on success or when already started, -1 otherwise.
int ZML_TestmodeInit();

// Profile module adapters.
void btapp_dg_init();
void btapp_dg_disable();
void btapp_ag_enable();
void btapp_ag_disable();
void btapp_opc_init();
void btapp_ops_init();
void btapp_fts_init();
void btapp_fts_disable();
void btapp_pr_init();
void btapp_sc_init();
void btapp_sc_disable();
void btapp_av_enable(uint8_t enable);  // 1 enable, 0 disable
void btapp_hh_init();
void btapp_hh_disable();
void btapp_bts_init();
void btapp_fm_init();
void btapp_fm_disable();
void btapp_fmtx_init();
void btapp_fmtx_disable();
void btapp_tossa_init();
// Push-to-share: start (1, or 0 when the engine refuses), end, send a file.
int btapp_tossa_open();
void btapp_tossa_close();
int btapp_tossa_send_file(const char* p_path);

// Period of the A2DP pacing timer in nanoseconds.
inline constexpr int32_t BTAPP_AV_POLL_INTERVAL_NSEC_DEFAULT = 58049846;
extern std::atomic<int32_t> POLL_INTERVAL_NSEC;
