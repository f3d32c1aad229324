// The Bluetooth-socket module's control block, request messages and actions.
// Everything here belongs to the stack task.
#pragma once

#include <atomic>
#include <cstdint>

#include "app/jv/bta_jv_api.h"
#include "stack/sdp/sdp_api.h"

// Request events (module 26 << 8 | n).
enum : uint16_t {
  BTA_JV_API_ENABLE_EVT = BTA_SYS_EVT_START(BTA_ID_JV),
  BTA_JV_API_DISABLE_EVT,
  BTA_JV_API_SET_DISCOVERABILITY_EVT,
  BTA_JV_API_GET_LOCAL_DEVICE_ADDR_EVT,
  BTA_JV_API_GET_LOCAL_DEVICE_NAME_EVT,
  BTA_JV_API_GET_REMOTE_DEVICE_NAME_EVT,
  BTA_JV_API_SET_SERVICE_CLASS_EVT,
  BTA_JV_API_SET_ENCRYPTION_EVT,
  BTA_JV_API_GET_SCN_EVT,
  BTA_JV_API_FREE_SCN_EVT,
  BTA_JV_API_START_DISCOVERY_EVT,
  BTA_JV_API_CANCEL_DISCOVERY_EVT,
  BTA_JV_API_GET_SERVICES_LENGTH_EVT,
  BTA_JV_API_SERVICE_SELECT_EVT,
  BTA_JV_API_CREATE_RECORD_EVT,
  BTA_JV_API_UPDATE_RECORD_EVT,
  BTA_JV_API_ADD_ATTRIBUTE_EVT,
  BTA_JV_API_DELETE_ATTRIBUTE_EVT,
  BTA_JV_API_DELETE_RECORD_EVT,
  BTA_JV_API_L2CAP_CONNECT_EVT,
  BTA_JV_API_L2CAP_CLOSE_EVT,
  BTA_JV_API_L2CAP_START_SERVER_EVT,
  BTA_JV_API_L2CAP_STOP_SERVER_EVT,
  BTA_JV_API_L2CAP_READ_EVT,
  BTA_JV_API_L2CAP_WRITE_EVT,
  BTA_JV_API_RFCOMM_CONNECT_EVT,
  BTA_JV_API_RFCOMM_CLOSE_EVT,
  BTA_JV_API_RFCOMM_START_SERVER_EVT,
  BTA_JV_API_RFCOMM_STOP_SERVER_EVT,
  BTA_JV_API_RFCOMM_READ_EVT,
  BTA_JV_API_RFCOMM_WRITE_EVT,
  BTA_JV_API_SET_PM_PROFILE_EVT,
  BTA_JV_API_PM_STATE_CHANGE_EVT,
  BTA_JV_MAX_INT_EVT,
};
inline constexpr int BTA_JV_NUM_ACTIONS = BTA_JV_MAX_INT_EVT - BTA_JV_API_ENABLE_EVT;  // 33

// Port states of an RFCOMM session.
enum : uint8_t {
  BTA_JV_ST_NONE = 0,
  BTA_JV_ST_CL_OPENING = 1,
  BTA_JV_ST_CL_OPEN = 2,
  BTA_JV_ST_CL_CLOSING = 3,
  BTA_JV_ST_SR_LISTEN = 4,
  BTA_JV_ST_SR_OPEN = 5,
  BTA_JV_ST_SR_CLOSING = 6,
};

struct tBTA_JV_L2C_CB {
  tBTA_JV_L2CAP_CBACK p_cback;  // null: free
  uint16_t psm;
  uint8_t state;
  uint8_t sec_id;
  uint16_t handle;
  uint8_t cong;
  // Bytes waiting in the channel's receive queue as last counted in the
  // stack task; BTA_JvL2capReady reads it from any thread.
  std::atomic<uint32_t> rx_count;
};

struct tBTA_JV_RFC_CB {
  tBTA_JV_RFCOMM_CBACK p_cback;
  uint16_t rfc_hdl[BTA_JV_MAX_RFC_SR_SESSION];
  uint8_t sec_id;
  uint8_t handle;  // 1..30, 0 free
  uint8_t scn;
  uint8_t max_sess;
};

struct tBTA_JV_PCB {
  uint32_t handle;  // socket handle of this session
  uint16_t port_handle;
  uint8_t state;
  uint8_t cong;
};

struct tBTA_JV_PM_CB {
  uint32_t handle;
  uint8_t app_id;
  BD_ADDR peer_bdaddr;
  uint8_t state;
};
inline constexpr uint8_t BTA_JV_PM_STATE_NONE = 8;

struct tBTA_JV_CB {
  uint32_t sdp_handle[BTA_JV_MAX_SDP_REC];
  // The selected service, sdp_active and the discovery database are read by
  // the result calls on other threads under the kernel lock, and the stack
  // task writes the first two under it; while a search runs (sdp_active not
  // NONE) the search fills the database and the result calls answer -1.
  uint8_t* p_sel_raw_data;
  uint32_t sel_len;
  tBTA_JV_DM_CBACK p_dm_cback;
  tBTA_JV_L2C_CB l2c_cb[BTA_JV_MAX_L2C_CONN];
  tBTA_JV_RFC_CB rfc_cb[BTA_JV_MAX_RFC_CONN];
  tBTA_JV_PCB port_cb[BTA_JV_MAX_RFC_CONN];
  uint8_t sec_id[BTA_JV_NUM_SERVICE_ID];
  uint8_t scn[BTA_JV_MAX_SCN];
  uint8_t sdp_active;
  tBTA_JV_PM_CB pm_cb[BTA_JV_PM_MAX_NUM];
  uint8_t pm_in_use[BTA_JV_PM_MAX_NUM];
};
extern tBTA_JV_CB bta_jv_cb;

// SDP discovery states.
inline constexpr uint8_t BTA_JV_SDP_ACT_NONE = 0;
inline constexpr uint8_t BTA_JV_SDP_ACT_YES = 1;
inline constexpr uint8_t BTA_JV_SDP_ACT_CANCEL = 2;

// ---------------------------------------------------------------- messages
struct tBTA_JV_API_ENABLE {
  BT_HDR hdr;
  tBTA_JV_DM_CBACK p_cback;
};
struct tBTA_JV_API_SET_DISCOVERABILITY {
  BT_HDR hdr;
  uint16_t disc_mode;
};
struct tBTA_JV_API_ADDR {  // remote name, encryption
  BT_HDR hdr;
  BD_ADDR bd_addr;
};
struct tBTA_JV_API_SET_SERVICE_CLASS {
  BT_HDR hdr;
  uint32_t service;
};
struct tBTA_JV_API_FREE_SCN {
  BT_HDR hdr;
  uint8_t scn;
};
struct tBTA_JV_API_START_DISCOVERY {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  uint16_t num_uuid;
  bt_uuid_rec uuid_list[BTA_JV_MAX_UUIDS];
  uint16_t num_attr;
  uint16_t attr_list[BTA_JV_MAX_ATTR_ROOM];
};
struct tBTA_JV_API_GET_SERVICES_LENGTH {
  BT_HDR hdr;
  uint16_t* p_services_len;
  uint16_t num_len;  // room in p_services_len
  uint8_t inc_hdr;
};
struct tBTA_JV_API_SERVICE_SELECT {
  BT_HDR hdr;
  uint16_t uuid;
};
struct tBTA_JV_API_CREATE_RECORD {  // create and update
  BT_HDR hdr;
  uint32_t handle;
  const uint16_t* p_ids;
  uint8_t* const* p_values;
  const int32_t* p_value_sizes;
  int32_t array_len;
};
struct tBTA_JV_API_ADD_ATTRIBUTE {  // add and delete
  BT_HDR hdr;
  uint32_t handle;
  uint16_t attr_id;
  uint8_t* p_value;
  int32_t value_size;
};
struct tBTA_JV_API_L2CAP_CONNECT {
  BT_HDR hdr;
  tBTA_SEC sec_mask;
  uint32_t role;
  uint16_t remote_psm;
  uint16_t rx_mtu;
  BD_ADDR peer_bd_addr;
  tBTA_JV_L2CAP_CBACK p_cback;
};
struct tBTA_JV_API_L2CAP_SERVER {
  BT_HDR hdr;
  tBTA_SEC sec_mask;
  uint32_t role;
  uint16_t local_psm;
  uint16_t rx_mtu;
  tBTA_JV_L2CAP_CBACK p_cback;
};
struct tBTA_JV_API_L2CAP_CLOSE {
  BT_HDR hdr;
  uint16_t handle;
};
struct tBTA_JV_API_L2CAP_RW {  // read, receive and write
  BT_HDR hdr;
  uint16_t handle;
  uint32_t req_id;
  uint8_t* p_data;
  uint16_t len;
  uint8_t receive;  // read: drop the rest of the queue after the read (receive)
};
struct tBTA_JV_API_RFCOMM_CONNECT {
  BT_HDR hdr;
  tBTA_SEC sec_mask;
  uint32_t role;
  uint8_t remote_scn;
  BD_ADDR peer_bd_addr;
  tBTA_JV_RFCOMM_CBACK p_cback;
};
struct tBTA_JV_API_RFCOMM_SERVER {
  BT_HDR hdr;
  tBTA_SEC sec_mask;
  uint32_t role;
  uint8_t local_scn;
  uint8_t max_session;
  tBTA_JV_RFCOMM_CBACK p_cback;
};
struct tBTA_JV_API_RFCOMM_CLOSE {
  BT_HDR hdr;
  uint32_t handle;
};
struct tBTA_JV_API_RFCOMM_RW {
  BT_HDR hdr;
  uint32_t handle;
  uint32_t req_id;
  uint8_t* p_data;
  uint16_t len;
};
struct tBTA_JV_API_SET_PM_PROFILE {
  BT_HDR hdr;
  uint32_t handle;
  uint8_t app_id;
  tBTA_JV_DM_CBACK p_cback;
};
struct tBTA_JV_API_PM_STATE_CHANGE {
  BT_HDR hdr;
  uint32_t handle;
  uint8_t state;
};

union tBTA_JV_MSG {
  BT_HDR hdr;
  tBTA_JV_API_ENABLE enable;
  tBTA_JV_API_SET_DISCOVERABILITY set_discoverability;
  tBTA_JV_API_ADDR addr;
  tBTA_JV_API_SET_SERVICE_CLASS set_service;
  tBTA_JV_API_FREE_SCN free_scn;
  tBTA_JV_API_START_DISCOVERY start_discovery;
  tBTA_JV_API_GET_SERVICES_LENGTH get_services_length;
  tBTA_JV_API_SERVICE_SELECT service_select;
  tBTA_JV_API_CREATE_RECORD create_record;
  tBTA_JV_API_ADD_ATTRIBUTE add_attr;
  tBTA_JV_API_L2CAP_CONNECT l2cap_connect;
  tBTA_JV_API_L2CAP_SERVER l2cap_server;
  tBTA_JV_API_L2CAP_CLOSE l2cap_close;
  tBTA_JV_API_L2CAP_RW l2cap_rw;
  tBTA_JV_API_RFCOMM_CONNECT rfcomm_connect;
  tBTA_JV_API_RFCOMM_SERVER rfcomm_server;
  tBTA_JV_API_RFCOMM_CLOSE rfcomm_close;
  tBTA_JV_API_RFCOMM_RW rfcomm_rw;
  tBTA_JV_API_SET_PM_PROFILE set_pm;
  tBTA_JV_API_PM_STATE_CHANGE change_pm_state;
};

BOOLEAN bta_jv_sm_execute(BT_HDR* p_msg);
extern const tBTA_SYS_REG bta_jv_reg;

// Socket handles: low byte the block's handle 1..30, second byte the session.
inline uint8_t BTA_JV_RFC_HDL_MASK(uint32_t h) { return static_cast<uint8_t>(h & 0xFF); }
inline uint8_t BTA_JV_RFC_SI(uint32_t h) { return static_cast<uint8_t>((h >> 8) & 0xFF); }

uint8_t bta_jv_alloc_sec_id();
void bta_jv_free_sec_id(uint8_t* p_sec_id);
int bta_jv_alloc_sdp_id(uint32_t sdp_id);
void bta_jv_free_sdp_id(uint32_t id);
uint32_t bta_jv_get_sdp_handle(uint32_t id);
BOOLEAN bta_jv_check_psm(uint16_t psm);
// The block and port block of a valid socket handle (block 1..30 with a
// callback, session 0 or 1 with a port), or false.
bool bta_jv_rfc_lookup(uint32_t handle, tBTA_JV_RFC_CB** pp_cb, tBTA_JV_PCB** pp_pcb);

// The discovery database and raw buffer (sized by p_bta_jv_cfg).
sdp_discovery_db* bta_jv_sdp_db();

void bta_jv_enable(tBTA_JV_MSG* p_data);
void bta_jv_disable(tBTA_JV_MSG* p_data);
void bta_jv_set_discoverability(tBTA_JV_MSG* p_data);
void bta_jv_get_local_device_addr(tBTA_JV_MSG* p_data);
void bta_jv_get_local_device_name(tBTA_JV_MSG* p_data);
void bta_jv_get_remote_device_name(tBTA_JV_MSG* p_data);
void bta_jv_set_service_class(tBTA_JV_MSG* p_data);
void bta_jv_set_encryption(tBTA_JV_MSG* p_data);
void bta_jv_get_scn(tBTA_JV_MSG* p_data);
void bta_jv_free_scn(tBTA_JV_MSG* p_data);
void bta_jv_start_discovery(tBTA_JV_MSG* p_data);
void bta_jv_cancel_discovery(tBTA_JV_MSG* p_data);
void bta_jv_get_services_length(tBTA_JV_MSG* p_data);
void bta_jv_service_select(tBTA_JV_MSG* p_data);
void bta_jv_create_record(tBTA_JV_MSG* p_data);
void bta_jv_update_record(tBTA_JV_MSG* p_data);
void bta_jv_add_attribute(tBTA_JV_MSG* p_data);
void bta_jv_delete_attribute(tBTA_JV_MSG* p_data);
void bta_jv_delete_record(tBTA_JV_MSG* p_data);
void bta_jv_l2cap_connect(tBTA_JV_MSG* p_data);
void bta_jv_l2cap_close(tBTA_JV_MSG* p_data);
void bta_jv_l2cap_start_server(tBTA_JV_MSG* p_data);
void bta_jv_l2cap_stop_server(tBTA_JV_MSG* p_data);
void bta_jv_l2cap_read(tBTA_JV_MSG* p_data);
void bta_jv_l2cap_write(tBTA_JV_MSG* p_data);
void bta_jv_rfcomm_connect(tBTA_JV_MSG* p_data);
void bta_jv_rfcomm_close(tBTA_JV_MSG* p_data);
void bta_jv_rfcomm_start_server(tBTA_JV_MSG* p_data);
void bta_jv_rfcomm_stop_server(tBTA_JV_MSG* p_data);
void bta_jv_rfcomm_read(tBTA_JV_MSG* p_data);
void bta_jv_rfcomm_write(tBTA_JV_MSG* p_data);
void bta_jv_set_pm_profile(tBTA_JV_MSG* p_data);
void bta_jv_notify_pm_state_change(tBTA_JV_MSG* p_data);

// Frees every L2CAP socket and RFCOMM block (disable).
void bta_jv_free_all_l2c();
void bta_jv_free_all_rfc();
