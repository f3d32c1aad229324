// The HID-host module's control block, messages, state machine and the
// functions its files share.
#pragma once

#include <cstdint>

#include "app/hh/bta_hh_api.h"
#include "stack/hid/hidh_api.h"
#include "stack/sdp/sdp_api.h"

// Internal events: module id 23 in the high byte.
enum : uint16_t {
  BTA_HH_API_OPEN_EVT = BTA_SYS_EVT_START(BTA_ID_HH),
  BTA_HH_API_CLOSE_EVT,
  BTA_HH_INT_OPEN_EVT,
  BTA_HH_INT_CLOSE_EVT,
  BTA_HH_INT_DATA_EVT,
  BTA_HH_INT_CTRL_DATA,
  BTA_HH_INT_HANDSK_EVT,
  BTA_HH_SDP_CMPL_EVT,
  BTA_HH_API_WRITE_DEV_EVT,
  BTA_HH_API_GET_DSCP_EVT,
  BTA_HH_API_MAINT_DEV_EVT,
  BTA_HH_OPEN_CMPL_EVT,
  BTA_HH_API_ENABLE_EVT,
  BTA_HH_API_DISABLE_EVT,
  BTA_HH_DISC_CMPL_EVT,
};
inline constexpr uint8_t BTA_HH_FST_NON_STM_EVT = BTA_HH_API_ENABLE_EVT & 0xFF;  // 12

// States.
inline constexpr uint8_t BTA_HH_NULL_ST = 0;
inline constexpr uint8_t BTA_HH_IDLE_ST = 1;
inline constexpr uint8_t BTA_HH_W4_CONN_ST = 2;
inline constexpr uint8_t BTA_HH_CONN_ST = 3;

// Sub-commands of API maintain device (the event numbers they answer with).
inline constexpr uint8_t BTA_HH_ADD_DEV = BTA_HH_ADD_DEV_EVT;
inline constexpr uint8_t BTA_HH_RMV_DEV = BTA_HH_RMV_DEV_EVT;

// Internal SDP statuses beside bta_hh_status.
inline constexpr uint8_t BTA_HH_SDP_BUSY = 16;
inline constexpr uint8_t BTA_HH_SDP_TOD_UNSPT = 0xFF;

// HID host close reasons that mean the connection never opened.
inline constexpr uint32_t BTA_HH_CLOSE_SEC_FAILED = 15;
inline constexpr uint32_t BTA_HH_CLOSE_L2CAP_FAILED = 14;
inline constexpr uint32_t BTA_HH_CLOSE_CONN_FAILED = 0x100;
inline constexpr uint32_t BTA_HH_CLOSE_CONN_TOUT = 0x200;

// Messages.
struct tBTA_HH_API_ENABLE {
  BT_HDR hdr;
  uint8_t sec_mask;
  tBTA_HH_CBACK p_cback;
};
struct tBTA_HH_API_CONN {  // API open and API close
  BT_HDR hdr;              // layer_specific: handle (0xFF for open)
  BD_ADDR bd_addr;
  uint8_t mode;
  uint8_t sec_mask;
};
struct tBTA_HH_CMD_DATA {  // API write
  BT_HDR hdr;              // layer_specific: handle
  uint8_t t_type;
  uint8_t param;
  uint8_t rpt_id;
  uint16_t data;
  BT_HDR* p_data;
};
struct tBTA_HH_CBACK_DATA {  // the HID host's events
  BT_HDR hdr;                // layer_specific: handle
  uint32_t data;
  BT_HDR* p_data;
};
struct tBTA_HH_MAINT_DEV {  // API maintain device; the descriptor follows the message
  BT_HDR hdr;               // layer_specific: handle (remove)
  uint8_t sub_event;
  uint16_t attr_mask;
  uint8_t sub_class;
  uint8_t app_id;
  BD_ADDR bda;
  tBTA_HH_DEV_DSCP_INFO dscp_info;
};
struct tBTA_HH_STATUS_MSG {  // SDP complete, open complete (run directly)
  BT_HDR hdr;
  uint8_t status;
};

union tBTA_HH_DATA {
  BT_HDR hdr;
  tBTA_HH_API_ENABLE api_enable;
  tBTA_HH_API_CONN api_conn;
  tBTA_HH_CMD_DATA api_sndcmd;
  tBTA_HH_CBACK_DATA hid_cback;
  tBTA_HH_MAINT_DEV api_maintdev;
  tBTA_HH_STATUS_MSG status;
};

// One device.
struct tBTA_HH_DEV_CB {
  tBTA_HH_DEV_DSCP_INFO dscp_info;
  BD_ADDR addr;
  uint16_t attr_mask;
  uint16_t w4_evt;
  uint8_t index;
  uint8_t sub_class;
  uint8_t sec_mask;
  uint8_t app_id;
  uint8_t hid_handle;
  uint8_t vp;
  uint8_t in_use;
  uint8_t incoming_conn;
  uint8_t mode;
  uint8_t state;
};

// The boot keyboard parser's memory, shared by all devices.
struct tBTA_HH_KB_CB {
  uint8_t mod_key[BTA_HH_MOD_MAX_KEY];
  uint8_t num_lock;
  uint8_t caps_lock;
  uint8_t last_report[BTA_HH_MAX_RPT_CHARS];
};

struct tBTA_HH_CB {
  tBTA_HH_KB_CB kb_cb;
  tBTA_HH_DEV_CB kdev[BTA_HH_MAX_KNOWN];
  tBTA_HH_DEV_CB* p_cur;
  uint8_t cb_index[BTA_HH_MAX_KNOWN];  // by HID handle
  tBTA_HH_CBACK p_cback;
  sdp_discovery_db* p_disc_db;
  uint8_t cnt_num;
  uint8_t w4_disable;
};
extern tBTA_HH_CB bta_hh_cb;

// Configuration: the supported device types.
struct tBTA_HH_SPT_TOD {
  uint8_t tod;     // HID subclass >> 2
  uint8_t app_id;
};
struct tBTA_HH_CFG {
  uint8_t max_devt_spt;
  const tBTA_HH_SPT_TOD* p_devt_list;
  uint16_t sdp_db_size;
};
extern const tBTA_HH_CFG* const p_bta_hh_cfg;

// State machine and message handler.
BOOLEAN bta_hh_hdl_event(BT_HDR* p_msg);
void bta_hh_sm_execute(tBTA_HH_DEV_CB* p_cb, uint16_t event, tBTA_HH_DATA* p_data);
const char* bta_hh_state_code(uint8_t state);
const char* bta_hh_evt_code(uint16_t event);

// Actions.
void bta_hh_api_disc_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_open_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_close_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_data_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_ctrl_dat_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_handsk_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_start_sdp(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_sdp_cmpl(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_write_dev_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_get_dscp_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_maint_dev_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_open_cmpl_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);

// Module enable and disable.
void bta_hh_api_enable(tBTA_HH_DATA* p_data);
void bta_hh_api_disable();
void bta_hh_disc_cmpl();

// The HID host's callback.
void bta_hh_cback(uint8_t dev_handle, uint8_t event, uint32_t data, BT_HDR* pdata);

// Utilities.
uint8_t bta_hh_find_cb(const BD_ADDR bda);
void bta_hh_clean_up_kdev(tBTA_HH_DEV_CB* p_cb);
// Fills a block with a device the HID host knows; a null descriptor keeps
// the one the block has.
void bta_hh_add_device_to_list(tBTA_HH_DEV_CB* p_cb, uint8_t handle, uint16_t attr_mask, const uint8_t* p_dscp,
                               uint16_t dscp_len, uint8_t sub_class, uint8_t app_id);
bool bta_hh_tod_spt(tBTA_HH_DEV_CB* p_cb, uint8_t sub_class);
