// Device-management module API: enabling and disabling Bluetooth, the
// device-wide settings, security and bonding answers, search and service
// discovery, link policy, and the records of the two upper-layer callbacks.
// Posted requests copy their arguments into a message for the stack task and
// may be called from any thread; the immediate calls read the device
// manager's tables under the kernel mutex and copy out what they return.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/bt_types.h"

// Events of module id 1, device management (requests and internal events).
inline constexpr uint16_t BTA_DM_API_ENABLE_EVT = 0x0100;
inline constexpr uint16_t BTA_DM_API_DISABLE_EVT = 0x0101;
inline constexpr uint16_t BTA_DM_API_SET_NAME_EVT = 0x0102;
inline constexpr uint16_t BTA_DM_API_SET_VISIBILITY_EVT = 0x0103;
inline constexpr uint16_t BTA_DM_API_SET_AFH_CHANNELS_EVT = 0x0104;
inline constexpr uint16_t BTA_DM_API_VENDOR_SPECIFIC_COMMAND_EVT = 0x0105;  // Wi-Fi channel notice
inline constexpr uint16_t BTA_DM_API_SIG_STRENGTH_EVT = 0x0106;
inline constexpr uint16_t BTA_DM_API_TX_INQPWR_EVT = 0x0107;
inline constexpr uint16_t BTA_DM_ACL_CHANGE_EVT = 0x0108;
inline constexpr uint16_t BTA_DM_API_ADD_DEVICE_EVT = 0x0109;
inline constexpr uint16_t BTA_DM_API_BOND_EVT = 0x010A;
inline constexpr uint16_t BTA_DM_API_BOND_CANCEL_EVT = 0x010B;
inline constexpr uint16_t BTA_DM_API_PIN_REPLY_EVT = 0x010C;
inline constexpr uint16_t BTA_DM_API_LINK_POLICY_EVT = 0x010D;
inline constexpr uint16_t BTA_DM_API_AUTH_REPLY_EVT = 0x010E;
inline constexpr uint16_t BTA_DM_PM_BTM_STATUS_EVT = 0x010F;
inline constexpr uint16_t BTA_DM_PM_TIMER_EVT = 0x0110;
inline constexpr uint16_t BTA_DM_API_CONFIRM_EVT = 0x0111;
inline constexpr uint16_t BTA_DM_API_PASKY_CANCEL_EVT = 0x0112;
inline constexpr uint16_t BTA_DM_API_ENABLE_TEST_MODE_EVT = 0x0113;
inline constexpr uint16_t BTA_DM_API_DISABLE_TEST_MODE_EVT = 0x0114;
inline constexpr uint16_t BTA_DM_API_SET_AFH_CHANNEL_ASSESMENT_EVT = 0x0115;
inline constexpr uint8_t BTA_DM_MAX_EVT_NUM = 0x16;  // entries of the action table

// Events of module id 2, search and discovery.
inline constexpr uint16_t BTA_DM_API_SEARCH_EVT = 0x0200;
inline constexpr uint16_t BTA_DM_API_SEARCH_CANCEL_EVT = 0x0201;
inline constexpr uint16_t BTA_DM_API_DISCOVER_EVT = 0x0202;
inline constexpr uint16_t BTA_DM_INQUIRY_CMPL_EVT = 0x0203;
inline constexpr uint16_t BTA_DM_REMT_NAME_EVT = 0x0204;
inline constexpr uint16_t BTA_DM_SDP_RESULT_EVT = 0x0205;
inline constexpr uint16_t BTA_DM_SEARCH_CMPL_EVT = 0x0206;
inline constexpr uint16_t BTA_DM_DISCOVERY_RESULT_EVT = 0x0207;
inline constexpr uint16_t BTA_DM_API_DI_DISCOVER_EVT = 0x0208;
inline constexpr uint8_t BTA_DM_SEARCH_MAX_EVT_NUM = 0x09;

// Discoverable and connectable modes.
inline constexpr uint8_t BTA_DM_NON_DISC = 0;
inline constexpr uint8_t BTA_DM_LIMITED_DISC = 1;
inline constexpr uint8_t BTA_DM_GENERAL_DISC = 2;
inline constexpr uint8_t BTA_DM_NON_CONN = 0;
inline constexpr uint8_t BTA_DM_CONN = 1;

// Service ids (bit n of a service mask stands for id n).
inline constexpr uint8_t BTA_RES_SERVICE_ID = 0;
inline constexpr uint8_t BTA_SPP_SERVICE_ID = 1;
inline constexpr uint8_t BTA_DUN_SERVICE_ID = 2;
inline constexpr uint8_t BTA_FAX_SERVICE_ID = 3;
inline constexpr uint8_t BTA_LAP_SERVICE_ID = 4;
inline constexpr uint8_t BTA_HSP_SERVICE_ID = 5;
inline constexpr uint8_t BTA_HFP_SERVICE_ID = 6;
inline constexpr uint8_t BTA_OPP_SERVICE_ID = 7;
inline constexpr uint8_t BTA_FTP_SERVICE_ID = 8;
inline constexpr uint8_t BTA_A2DP_SERVICE_ID = 18;
inline constexpr uint8_t BTA_HID_SERVICE_ID = 20;
inline constexpr uint8_t BTA_MAX_SERVICE_ID = 28;   // ids 0..27
inline constexpr uint8_t BTA_USER_SERVICE_ID = 28;  // search by the caller's UUID
using tBTA_SERVICE_MASK = uint32_t;
inline constexpr tBTA_SERVICE_MASK BTA_ALL_SERVICE_MASK = 0x1FFFFFFF;
inline constexpr tBTA_SERVICE_MASK BTA_USER_SERVICE_MASK = 0x10000000;

// Names in the records: at most this many characters and a terminating zero.
inline constexpr size_t BTA_DM_NAME_CHARS = 125;

// ---------------------------------------------------------------- security callback
inline constexpr uint8_t BTA_DM_ENABLE_EVT = 0;
inline constexpr uint8_t BTA_DM_DISABLE_EVT = 1;
inline constexpr uint8_t BTA_DM_PIN_REQ_EVT = 2;
inline constexpr uint8_t BTA_DM_AUTH_CMPL_EVT = 3;
inline constexpr uint8_t BTA_DM_AUTHORIZE_EVT = 4;
inline constexpr uint8_t BTA_DM_LINK_UP_EVT = 5;
inline constexpr uint8_t BTA_DM_LINK_DOWN_EVT = 6;
inline constexpr uint8_t BTA_DM_SIG_STRENGTH_EVT = 7;
inline constexpr uint8_t BTA_DM_BUSY_LEVEL_EVT = 8;
inline constexpr uint8_t BTA_DM_BOND_CANCEL_CMPL_EVT = 9;
inline constexpr uint8_t BTA_DM_SP_CFM_REQ_EVT = 10;
inline constexpr uint8_t BTA_DM_SP_KEY_NOTIF_EVT = 11;
inline constexpr uint8_t BTA_DM_SP_KEYPRESS_EVT = 13;
inline constexpr uint8_t BTA_DM_ROLE_CHG_EVT = 14;
inline constexpr uint8_t BTA_DM_SPECIAL_KEY_EVT = 15;

// Signal-strength mask bits.
inline constexpr uint8_t BTA_SIG_STRENGTH_RSSI_MASK = 0x01;
inline constexpr uint8_t BTA_SIG_STRENGTH_LINK_QUALITY_MASK = 0x02;

// Authorization answers.
inline constexpr uint8_t BTA_DM_AUTH_PERM = 0;  // grant and trust
inline constexpr uint8_t BTA_DM_AUTH_TEMP = 1;  // grant once
inline constexpr uint8_t BTA_DM_AUTH_FAIL = 2;  // refuse

struct tBTA_DM_ENABLE {
  BD_ADDR bd_addr;
  uint8_t status;  // 1 when the module was already enabled (address all zero)
};
struct tBTA_DM_PIN_REQ {
  BD_ADDR bd_addr;
  bt_dev_name bd_name;
  DEV_CLASS dev_class;
};
struct tBTA_DM_AUTH_CMPL {
  BD_ADDR bd_addr;
  bt_dev_name bd_name;
  uint8_t key_present;
  LINK_KEY key;
  uint8_t key_type;
  uint8_t success;
  uint8_t fail_reason;
};
struct tBTA_DM_AUTHORIZE {
  BD_ADDR bd_addr;
  bt_dev_name bd_name;
  uint8_t service;
  DEV_CLASS dev_class;
};
struct tBTA_DM_LINK_UP {
  BD_ADDR bd_addr;
};
struct tBTA_DM_LINK_DOWN {
  BD_ADDR bd_addr;
  uint8_t status;  // HCI reason of the disconnection
};
struct tBTA_DM_SIG_STRENGTH {
  BD_ADDR bd_addr;
  uint8_t mask;
  int8_t rssi_value;
  uint8_t link_quality_value;
};
struct tBTA_DM_BUSY_LEVEL {
  uint8_t level;
};
struct tBTA_DM_BOND_CANCEL_CMPL {
  uint8_t result;  // 0 done, 1 failed
};
struct tBTA_DM_SP_CFM_REQ {
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  bt_dev_name bd_name;
  uint32_t num_val;
  uint8_t just_works;
  uint8_t loc_auth_req;
  uint8_t rmt_auth_req;
};
struct tBTA_DM_SP_KEY_NOTIF {
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  bt_dev_name bd_name;
  uint32_t passkey;
};
struct tBTA_DM_SP_KEY_PRESS {
  BD_ADDR bd_addr;
  uint8_t notif_type;
};
struct tBTA_DM_ROLE_CHG {
  BD_ADDR bd_addr;
  uint8_t new_role;
};
struct tBTA_DM_SPECIAL_KEY {
  BD_ADDR bd_addr;
  uint8_t key[32];
};

union tBTA_DM_SEC {
  tBTA_DM_ENABLE enable;
  tBTA_DM_PIN_REQ pin_req;
  tBTA_DM_AUTH_CMPL auth_cmpl;
  tBTA_DM_AUTHORIZE authorize;
  tBTA_DM_LINK_UP link_up;
  tBTA_DM_LINK_DOWN link_down;
  tBTA_DM_SIG_STRENGTH sig_strength;
  tBTA_DM_BUSY_LEVEL busy_level;
  tBTA_DM_BOND_CANCEL_CMPL bond_cancel_cmpl;
  tBTA_DM_SP_CFM_REQ cfm_req;
  tBTA_DM_SP_KEY_NOTIF key_notif;
  tBTA_DM_SP_KEY_PRESS key_press;
  tBTA_DM_ROLE_CHG role_chg;
  tBTA_DM_SPECIAL_KEY special_key;
};

// The upper-layer callback: runs in the stack task; the record is valid only
// during the call (null for the disabled event).
using tBTA_DM_SEC_CBACK = void (*)(uint8_t event, tBTA_DM_SEC* p_data);

// ---------------------------------------------------------------- search callback
inline constexpr uint8_t BTA_DM_INQ_RES_EVT = 0;
inline constexpr uint8_t BTA_DM_INQ_CMPL_EVT = 1;
inline constexpr uint8_t BTA_DM_DISC_RES_EVT = 2;
inline constexpr uint8_t BTA_DM_DISC_CMPL_EVT = 3;
inline constexpr uint8_t BTA_DM_DI_DISC_CMPL_EVT = 4;
inline constexpr uint8_t BTA_DM_SEARCH_CANCEL_CMPL_EVT = 5;

struct tBTA_DM_INQ_RES {
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  uint8_t remt_name_not_required;  // the callback sets 1 when it knows the name
  uint8_t is_limited;
  int8_t rssi;
  const uint8_t* p_eir;  // the EIR data of the response, or null
};
struct tBTA_DM_INQ_CMPL {
  uint8_t num_resps;
};
struct tBTA_DM_DISC_RES {
  BD_ADDR bd_addr;
  bt_dev_name bd_name;
  tBTA_SERVICE_MASK services;
  uint8_t result;  // 0 success, 1 failure, 3 + RFCOMM channel of a UUID discovery
};
struct tBTA_DM_DI_DISC_CMPL {
  BD_ADDR bd_addr;
  uint8_t num_record;
  uint8_t result;
};
union tBTA_DM_SEARCH {
  tBTA_DM_INQ_RES inq_res;
  tBTA_DM_INQ_CMPL inq_cmpl;
  tBTA_DM_DISC_RES disc_res;
  tBTA_DM_DI_DISC_CMPL di_disc;
};
using tBTA_DM_SEARCH_CBACK = void (*)(uint8_t event, tBTA_DM_SEARCH* p_data);

// Inquiry parameters of a search (the device manager's record).
struct tBTA_DM_INQ {
  uint8_t mode;      // 0 general, 1 limited
  uint8_t duration;  // 1.28 s units
  uint8_t max_resps;
  uint8_t report_dup;
  uint8_t filter_type;
  uint8_t filter_cond[6];
};

// Device-identification record types of the SDP layer.
struct sdp_di_record;
struct sdp_di_get_record;
struct sdp_discovery_db;

using tBTA_DM_WIFI_CBACK = void (*)(void* p_data);

// ---------------------------------------------------------------- posted requests
// Returns 0 when posted; 1 while a disable is in progress or without a buffer.
uint8_t BTA_EnableBluetooth(tBTA_DM_SEC_CBACK p_cback);
uint8_t BTA_DisableBluetooth();
void BTA_DmSetDeviceName(const char* p_name);
void BTA_DmSetVisibility(uint8_t disc_mode, uint8_t conn_mode);
void BTA_DmSetAfhChannels(uint8_t first, uint8_t last);
void BTA_DmRegWifiChanNotif(tBTA_DM_WIFI_CBACK p_cback, uint8_t enable);
void BTA_DmSignalStrength(uint8_t mask, uint16_t period, uint8_t start);
void BTA_DmWriteInqTxPower(int8_t tx_power);
void BTA_DmAddDevice(const BD_ADDR bd_addr, const uint8_t* p_dev_class, const uint8_t* p_link_key,
                     tBTA_SERVICE_MASK trusted_mask, uint8_t is_trusted, uint8_t key_type, uint8_t io_cap);
void BTA_DmBond(const BD_ADDR bd_addr);
void BTA_DmBondCancel(const BD_ADDR bd_addr);
void BTA_DmPinReply(const BD_ADDR bd_addr, uint8_t accept, uint8_t pin_len, const uint8_t* p_pin);
void BTA_DmLinkPolicy(const BD_ADDR bd_addr, uint16_t policy_mask, uint8_t set);
void BTA_DmAuthorizeReply(const BD_ADDR bd_addr, uint8_t service, uint8_t response);
void BTA_DmConfirm(const BD_ADDR bd_addr, uint8_t accept);
void BTA_DmPasskeyCancel(const BD_ADDR bd_addr);
uint8_t BTA_EnableTestMode();
void BTA_DisableTestMode();
void BTA_SetAfhChannelAssessment(uint8_t enable);

void BTA_DmSearch(const tBTA_DM_INQ* p_dm_inq, tBTA_SERVICE_MASK services, tBTA_DM_SEARCH_CBACK p_cback);
void BTA_DmSearchCancel();
void BTA_DmDiscover(const BD_ADDR bd_addr, tBTA_SERVICE_MASK services, tBTA_DM_SEARCH_CBACK p_cback,
                    uint8_t sdp_search);
void BTA_DmDiscoverUUID(const BD_ADDR bd_addr, const bt_uuid_rec* p_uuid, tBTA_DM_SEARCH_CBACK p_cback,
                        uint8_t sdp_search);
// The database is the caller's and must stay valid until event 4.
void BTA_DmDiDiscover(const BD_ADDR bd_addr, sdp_discovery_db* p_db, uint32_t len, tBTA_DM_SEARCH_CBACK p_cback);

// ---------------------------------------------------------------- immediate calls
// Each reads under the kernel mutex; names are copied into the caller's
// buffer, never handed out as pointers into the device manager's records.
uint8_t BTA_DmRemoveDevice(const BD_ADDR bd_addr);
// Copies the stored name (at most BD_NAME_LEN bytes and a zero) into p_name;
// 1 with p_name emptied when the device or its name is unknown.
uint8_t BTA_DmGetCachedRemoteName(const BD_ADDR bd_addr, bt_dev_name p_name);
bool BTA_DmIsMaster(const BD_ADDR bd_addr);
bool BTA_DmIsDeviceUp();
bool BTA_DmUseSsr(const BD_ADDR bd_addr);
void BTA_GetEirService(const uint8_t* p_eir, tBTA_SERVICE_MASK* p_services);
const uint8_t* BTA_CheckEirData(const uint8_t* p_eir, uint8_t type, uint8_t* p_length);
uint8_t BTA_DmGetDiRecord(uint8_t get_record_index, sdp_di_get_record* p_device_info, sdp_discovery_db* p_db);
uint8_t BTA_DmGetLocalDiRecord(sdp_di_get_record* p_device_info, uint32_t* p_handle);
uint8_t BTA_DmSetLocalDiRecord(const sdp_di_record* p_device_info, uint32_t* p_handle);
void BTA_DmAddAmpKey();
void BTA_DmSwitchStack();
void BTA_DmSetASWeight();
bool BTA_DmNeedAmp();

// Active mode for a link (stack task; also the adapters' call).
void bta_dm_pm_active(const BD_ADDR peer_addr);

// Just-works override for the pairing with one peer (stack task, the
// push-to-share engine): the local IO-capability answer to that peer asks for
// no protection against a man in the middle. Cleared by the reset, at the end
// of that pairing (complete, failed or link gone) and when the module is
// enabled or disabled.
void bta_dm_set_just_works(const BD_ADDR peer_addr);
void bta_dm_reset_just_works();

// Maker-specific EIR records (stack task, the push-to-share engine).
bool bta_dm_eir_add_tzel_spec(uint8_t type, uint8_t len, const uint8_t* p_data);
bool bta_dm_eir_remove_tzel_spec(uint8_t type, uint8_t len, const uint8_t* p_data);
