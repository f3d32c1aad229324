// The HID host's control block and the functions its files share.
#pragma once

#include "stack/hid/hidh_api.h"
#include "stack/l2cap/l2c_api.h"

// Lays down the shared state of a HID host that keeps one entry per device and reaches it over two
// L2CAP channels, control and interrupt. hh_cb holds these entries beside the L2CAP registration,
// a channel configuration and the SDP search data. The hidh_conn functions take a device handle,
// while the L2CAP event handlers other than hidh_l2c_connect_ind are told only a channel id, to be
// matched with ctrl_cid or intr_cid.
inline constexpr uint8_t HID_CONN_STATE_UNUSED = 0;
inline constexpr uint8_t HID_CONN_STATE_CONNECTING_CTRL = 1;
inline constexpr uint8_t HID_CONN_STATE_CONNECTING_INTR = 2;
inline constexpr uint8_t HID_CONN_STATE_CONFIG = 3;
inline constexpr uint8_t HID_CONN_STATE_CONNECTED = 4;
inline constexpr uint8_t HID_CONN_STATE_DISCONNECTING = 5;
// Numbered after CONNECTED and DISCONNECTING, so the values do not rise with progress: a test such
// as conn_state >= HID_CONN_STATE_CONNECTED would match this state too.
inline constexpr uint8_t HID_CONN_STATE_SECURITY = 6;

inline constexpr uint8_t HID_CONN_FLAGS_IS_ORIG = 0x01;
inline constexpr uint8_t HID_CONN_FLAGS_HIS_CTRL_CFG_DONE = 0x02;
inline constexpr uint8_t HID_CONN_FLAGS_MY_CTRL_CFG_DONE = 0x04;
inline constexpr uint8_t HID_CONN_FLAGS_HIS_INTR_CFG_DONE = 0x08;
inline constexpr uint8_t HID_CONN_FLAGS_MY_INTR_CFG_DONE = 0x10;
// The four CFG_DONE bits together: 0x02 + 0x04 + 0x08 + 0x10 = 0x1E. IS_ORIG and CONGESTED lie
// outside it, so flags must be masked before comparing: 0x1F & 0x1E is 0x1E.
inline constexpr uint8_t HID_CONN_FLAGS_ALL_CONFIGURED = 0x1E;
inline constexpr uint8_t HID_CONN_FLAGS_CONGESTED = 0x20;

inline constexpr uint8_t HID_DEV_NO_CONN = 0;
inline constexpr uint8_t HID_DEV_CONNECTED = 1;
inline constexpr uint8_t HID_HOST_MAX_CONN_RETRY = 3;
inline constexpr uint32_t HID_HOST_REPAGE_WIN = 2;

inline constexpr uint8_t BTM_SEC_SERVICE_HID_SEC_CTRL = 32;
inline constexpr uint8_t BTM_SEC_SERVICE_HID_NOSEC_CTRL = 33;
inline constexpr uint8_t BTM_SEC_SERVICE_HID_INTR = 34;
inline constexpr uint32_t BTM_SEC_PROTO_HID = 6;
inline constexpr uint32_t HID_SEC_CHN = 1;
inline constexpr uint32_t HID_NOSEC_CHN = 2;

struct hidh_dev {
  uint8_t in_use;
  BD_ADDR addr;
  uint16_t attr_mask;
  uint8_t state;
  uint8_t conn_tries;
  uint8_t conn_state;
  uint8_t conn_flags;
  uint8_t ctrl_id;
  uint16_t ctrl_cid;
  uint16_t intr_cid;
  uint16_t rem_mtu;
  uint16_t disc_reason;
  timer_list_ent timer;
};

struct hidh_control_block {
  hidh_dev devices[HID_HOST_MAX_DEVICES];
  tHID_HOST_DEV_CALLBACK callback;
  l2c_cfg_info l2cap_cfg;
  l2c_appl_callbacks reg_info;
  // One busy flag, one callback and one database pointer serve all devices, so there is no room to
  // track two SDP searches at once.
  uint8_t sdp_busy;
  tHID_HOST_SDP_CALLBACK sdp_cback;
  sdp_discovery_db* p_sdp_db;
  hidh_sdp_info sdp_rec;
  uint8_t reg_flag;
  uint8_t trace_level;
};
extern hidh_control_block hh_cb;

uint8_t hidh_conn_reg();
void hidh_conn_dereg();
uint8_t hidh_conn_initiate(uint8_t dhandle);
uint8_t hidh_conn_disconnect(uint8_t dhandle);
uint8_t hidh_conn_snd_data(uint8_t dhandle, uint8_t trans_type, uint8_t param, uint16_t data, uint8_t report_id,
                           BT_HDR* buf);
void hidh_search_callback(uint16_t sdp_result);

void hidh_l2c_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t psm, uint8_t l2cap_id);
void hidh_l2c_connect_cfm(uint16_t l2cap_cid, uint16_t result);
void hidh_l2c_config_ind(uint16_t l2cap_cid, l2c_cfg_info* p_cfg);
void hidh_l2c_config_cfm(uint16_t l2cap_cid, l2c_cfg_info* p_cfg);
void hidh_l2c_disconnect_ind(uint16_t l2cap_cid, BOOLEAN ack_needed);
void hidh_l2c_disconnect_cfm(uint16_t l2cap_cid, uint16_t result);
void hidh_l2c_data_ind(uint16_t l2cap_cid, BT_HDR* p_msg);
void hidh_l2c_congestion_ind(uint16_t l2cap_cid, BOOLEAN congested);
