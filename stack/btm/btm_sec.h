// Security of the device manager: the device security records of the
// peers, the service security records, the access checks L2CAP and the
// multiplexers ask for, pairing (legacy PIN and secure simple pairing),
// link keys and the security hooks of ACL set-up and release. Everything
// runs in the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"
#include "stack/btm/btm_api.h"

// Further results.
inline constexpr uint8_t BTM_NOT_AUTHORIZED = 4;  // no service record or no authorize callback
inline constexpr uint8_t BTM_DEVICE_TIMEOUT = 8;
inline constexpr uint8_t BTM_NOT_AUTHENTICATED = 11;
inline constexpr uint8_t BTM_SEC_DELAY_CHECK = 15;
inline constexpr uint8_t BTM_SUCCESS_NO_SECURITY = 17;
inline constexpr uint8_t BTM_FAILED_ON_SECURITY = 10;

// Security modes.
inline constexpr uint8_t BTM_SEC_MODE_UNDEFINED = 0;
inline constexpr uint8_t BTM_SEC_MODE_NONE = 1;
inline constexpr uint8_t BTM_SEC_MODE_SERVICE = 2;
inline constexpr uint8_t BTM_SEC_MODE_LINK = 3;
inline constexpr uint8_t BTM_SEC_MODE_SP = 4;
inline constexpr uint8_t BTM_SEC_MODE_SP_DEBUG = 5;

// Service security flags.
inline constexpr uint16_t BTM_SEC_IN_AUTHORIZE = 0x0001;
inline constexpr uint16_t BTM_SEC_IN_AUTHENTICATE = 0x0002;
inline constexpr uint16_t BTM_SEC_IN_ENCRYPT = 0x0004;
inline constexpr uint16_t BTM_SEC_OUT_AUTHORIZE = 0x0008;
inline constexpr uint16_t BTM_SEC_OUT_AUTHENTICATE = 0x0010;
inline constexpr uint16_t BTM_SEC_OUT_ENCRYPT = 0x0020;
inline constexpr uint16_t BTM_SEC_IN_USE = 0x0080;
inline constexpr uint16_t BTM_SEC_ROLE_MASK = 0x0F00;
inline constexpr uint16_t BTM_SEC_IN_MITM = 0x1000;
inline constexpr uint16_t BTM_SEC_OUT_MITM = 0x2000;

// Device record security flags.
inline constexpr uint8_t BTM_SEC_AUTHORIZED = 0x01;
inline constexpr uint8_t BTM_SEC_AUTHENTICATED = 0x02;
inline constexpr uint8_t BTM_SEC_ENCRYPTED = 0x04;
inline constexpr uint8_t BTM_SEC_NAME_KNOWN = 0x08;
inline constexpr uint8_t BTM_SEC_LINK_KEY_KNOWN = 0x10;
inline constexpr uint8_t BTM_SEC_LINK_KEY_AUTHED = 0x20;
inline constexpr uint8_t BTM_SEC_FLAG_IN_USE = 0x80;

// Simple-pairing state bits of a device record.
inline constexpr uint8_t BTM_SM4_UNKNOWN = 0x00;
inline constexpr uint8_t BTM_SM4_TRUE = 0x11;
inline constexpr uint8_t BTM_SM4_KNOWN = 0x10;
inline constexpr uint8_t BTM_SM4_RETRY = 0x02;
inline constexpr uint8_t BTM_SM4_UPGRADE = 0x04;
inline constexpr uint8_t BTM_SM4_REQ_PEND = 0x08;
inline constexpr uint8_t BTM_SM4_CONN_PEND = 0x40;

// Security states of a device record.
inline constexpr uint8_t BTM_SEC_STATE_IDLE = 0;
inline constexpr uint8_t BTM_SEC_STATE_AUTHENTICATING = 1;
inline constexpr uint8_t BTM_SEC_STATE_ENCRYPTING = 2;
inline constexpr uint8_t BTM_SEC_STATE_GETTING_NAME = 3;
inline constexpr uint8_t BTM_SEC_STATE_AUTHORIZING = 4;
inline constexpr uint8_t BTM_SEC_STATE_DISCONNECTING = 6;
inline constexpr uint8_t BTM_SEC_STATE_DELAY_FOR_ENC = 7;

// Pairing states and flags.
inline constexpr uint8_t BTM_PAIR_STATE_IDLE = 0;
inline constexpr uint8_t BTM_PAIR_STATE_GET_REM_NAME = 1;
inline constexpr uint8_t BTM_PAIR_STATE_WAIT_PIN_REQ = 2;
inline constexpr uint8_t BTM_PAIR_STATE_WAIT_LOCAL_PIN = 3;
inline constexpr uint8_t BTM_PAIR_STATE_WAIT_NUMERIC_CONFIRM = 4;
inline constexpr uint8_t BTM_PAIR_STATE_KEY_ENTRY = 5;
inline constexpr uint8_t BTM_PAIR_STATE_WAIT_LOCAL_OOB_RSP = 6;
inline constexpr uint8_t BTM_PAIR_STATE_WAIT_LOCAL_IOCAPS = 7;
inline constexpr uint8_t BTM_PAIR_STATE_INCOMING_SSP = 8;
inline constexpr uint8_t BTM_PAIR_STATE_WAIT_AUTH_COMPLETE = 9;
inline constexpr uint8_t BTM_PAIR_STATE_WAIT_DISCONNECT = 10;

inline constexpr uint8_t BTM_PAIR_FLAGS_WE_STARTED_DD = 0x01;
inline constexpr uint8_t BTM_PAIR_FLAGS_PEER_STARTED_DD = 0x02;
inline constexpr uint8_t BTM_PAIR_FLAGS_DISC_WHEN_DONE = 0x04;
inline constexpr uint8_t BTM_PAIR_FLAGS_PIN_REQD = 0x08;
inline constexpr uint8_t BTM_PAIR_FLAGS_REJECTED_CONNECT = 0x20;

// Simple-pairing events given to the application.
inline constexpr uint8_t BTM_SP_IO_REQ_EVT = 0;
inline constexpr uint8_t BTM_SP_IO_RSP_EVT = 1;
inline constexpr uint8_t BTM_SP_CFM_REQ_EVT = 2;
inline constexpr uint8_t BTM_SP_KEY_NOTIF_EVT = 3;
inline constexpr uint8_t BTM_SP_KEY_REQ_EVT = 4;
inline constexpr uint8_t BTM_SP_KEYPRESS_EVT = 5;
inline constexpr uint8_t BTM_SP_COMPLT_EVT = 8;
inline constexpr uint8_t BTM_SP_UPGRADE_EVT = 9;

// Authentication requirements (Core v2.1, Vol 2, Part E, 7.1.29).
inline constexpr uint8_t BTM_AUTH_SP_NO = 0;
inline constexpr uint8_t BTM_AUTH_SP_YES = 1;
inline constexpr uint8_t BTM_AUTH_DD_BOND = 2;
inline constexpr uint8_t BTM_AUTH_AP_YES = 3;
inline constexpr uint8_t BTM_AUTH_SPGB_YES = 5;

inline constexpr uint8_t BTM_IO_CAP_DISPLAY_ONLY = 0;
inline constexpr uint8_t BTM_IO_CAP_IO = 1;  // display with yes/no
inline constexpr uint8_t BTM_IO_CAP_KEYBOARD = 2;
inline constexpr uint8_t BTM_IO_CAP_NONE = 3;

inline constexpr int BTM_SEC_MAX_DEVICE_RECORDS = 100;
inline constexpr int BTM_SEC_MAX_SERVICE_RECORDS = 24;
inline constexpr int BTM_SEC_SERVICE_ARRAY_SIZE = 3;  // words of a trusted-service mask
inline constexpr int BTM_SEC_MAX_SERVICES = 32 * BTM_SEC_SERVICE_ARRAY_SIZE;
inline constexpr int BTM_SEC_MAX_NAME_LEN = 126;
inline constexpr int BTM_SEC_SERVICE_NAME_LEN = 21;
inline constexpr uint32_t BTM_SEC_MAX_PASSKEY = 999999;
inline constexpr uint8_t BTM_SEC_SERVICE_RFC_MUX = 42;
inline constexpr uint32_t BTM_SEC_PROTO_RFCOMM = 3;
inline constexpr uint8_t BTM_PIN_TYPE_VARIABLE = 0;
inline constexpr uint8_t BTM_PIN_TYPE_FIXED = 1;
inline constexpr uint8_t BTM_LKEY_TYPE_UNAUTH_COMB = 4;
inline constexpr uint8_t BTM_LKEY_TYPE_CHANGED_COMB = 6;
inline constexpr uint8_t BTM_LKEY_TYPE_IGNORE = 0xFF;

using tBTM_SEC_NAME = char[BTM_SEC_MAX_NAME_LEN + 1];

// Callback of an access request: the peer, the caller's reference data and
// the result.
using tBTM_SEC_CALLBACK = void (*)(const BD_ADDR bd_addr, void* p_ref_data, uint8_t result);

struct tBTM_SEC_SERV_REC {
  uint32_t mx_proto_id;
  uint32_t orig_mx_chan_id;
  uint32_t term_mx_chan_id;
  uint16_t psm;
  uint16_t security_flags;
  uint8_t service_id;
  char orig_service_name[BTM_SEC_SERVICE_NAME_LEN + 1];
  char term_service_name[BTM_SEC_SERVICE_NAME_LEN + 1];
};

struct tBTM_SEC_DEV_REC {
  tBTM_SEC_SERV_REC* p_cur_service;
  tBTM_SEC_CALLBACK p_callback;
  void* p_ref_data;
  uint32_t timestamp;
  uint32_t trusted_mask[BTM_SEC_SERVICE_ARRAY_SIZE];
  uint16_t hci_handle;
  uint16_t clock_offset;
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  LINK_KEY link_key;
  tBTM_SEC_NAME sec_bd_name;
  uint8_t sec_flags;
  uint8_t features[8];  // LMP features page 0, HCI order
  uint8_t sec_state;
  uint8_t is_originator;
  uint16_t security_required;
  uint8_t link_key_not_sent;
  uint8_t link_key_type;
  uint8_t sm4;
  uint8_t rmt_io_caps;
  uint8_t rmt_auth_req;
};

// Simple-pairing event records.
struct tBTM_SP_IO_REQ {
  BD_ADDR bd_addr;
  uint8_t io_cap;
  uint8_t oob_data;
  uint8_t auth_req;
  uint8_t is_orig;
};
struct tBTM_SP_IO_RSP {
  BD_ADDR bd_addr;
  uint8_t io_cap;
  uint8_t oob_data;
  uint8_t auth_req;
};
struct tBTM_SP_CFM_REQ {
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  tBTM_SEC_NAME bd_name;
  uint32_t num_val;
  uint8_t just_works;
  uint8_t loc_auth_req;
  uint8_t rmt_auth_req;
};
struct tBTM_SP_KEY_NOTIF {
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  tBTM_SEC_NAME bd_name;
  uint32_t passkey;
};
struct tBTM_SP_KEY_REQ {
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  tBTM_SEC_NAME bd_name;
};
struct tBTM_SP_KEYPRESS {
  BD_ADDR bd_addr;
  uint8_t notif_type;
};
struct tBTM_SP_COMPLT {
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;
  tBTM_SEC_NAME bd_name;
  uint8_t status;
};
struct tBTM_SP_UPGRADE {
  BD_ADDR bd_addr;
  uint8_t upgrade;
};
union tBTM_SP_EVT_DATA {
  tBTM_SP_IO_REQ io_req;
  tBTM_SP_IO_RSP io_rsp;
  tBTM_SP_CFM_REQ cfm_req;
  tBTM_SP_KEY_NOTIF key_notif;
  tBTM_SP_KEY_REQ key_req;
  tBTM_SP_KEYPRESS key_press;
  tBTM_SP_COMPLT complt;
  tBTM_SP_UPGRADE upgrade;
};

// The application layer's security callbacks; every one is optional.
using tBTM_AUTHORIZE_CALLBACK = uint8_t (*)(const BD_ADDR bd_addr, const DEV_CLASS dev_class, const char* bd_name,
                                            const char* service_name, uint8_t service_id, BOOLEAN is_originator);
using tBTM_PIN_CALLBACK = uint8_t (*)(const BD_ADDR bd_addr, const DEV_CLASS dev_class, const char* bd_name);
using tBTM_LINK_KEY_CALLBACK = uint8_t (*)(const BD_ADDR bd_addr, const DEV_CLASS dev_class, const char* bd_name,
                                           const LINK_KEY key, uint8_t key_type);
using tBTM_LINK_KEY_REQ_CALLBACK = uint8_t (*)(const BD_ADDR bd_addr, LINK_KEY key);
using tBTM_AUTH_COMPLETE_CALLBACK = uint8_t (*)(const BD_ADDR bd_addr, const DEV_CLASS dev_class, const char* bd_name,
                                                int result);
using tBTM_ABORT_CALLBACK = uint8_t (*)(const BD_ADDR bd_addr, const DEV_CLASS dev_class, const char* bd_name);
using tBTM_BOND_CANCEL_CMPL_CALLBACK = void (*)(uint8_t result);
using tBTM_SP_CALLBACK = uint8_t (*)(uint8_t event, tBTM_SP_EVT_DATA* p_data);

struct tBTM_APPL_INFO {
  tBTM_AUTHORIZE_CALLBACK p_authorize_callback;
  tBTM_PIN_CALLBACK p_pin_callback;
  tBTM_LINK_KEY_CALLBACK p_link_key_callback;
  tBTM_LINK_KEY_REQ_CALLBACK p_link_key_req_callback;
  tBTM_AUTH_COMPLETE_CALLBACK p_auth_complete_callback;
  tBTM_ABORT_CALLBACK p_abort_callback;
  tBTM_BOND_CANCEL_CMPL_CALLBACK p_bond_cancel_cmpl_callback;
  tBTM_SP_CALLBACK p_sp_callback;
};

using tBTM_RMT_NAME_CALLBACK = void (*)(const BD_ADDR bd_addr, const DEV_CLASS dc, const char* bd_name);
using tBTM_FILTER_CB = BOOLEAN (*)(const BD_ADDR bd_addr, const DEV_CLASS dc);
using tBTM_MKEY_CALLBACK = void (*)(const BD_ADDR bd_addr, uint8_t status, uint8_t key_flag);

inline constexpr int BTM_SEC_MAX_RMT_NAME_CALLBACKS = 2;

// A multiplexer request that waits while the security manager is busy.
struct tBTM_SEC_QUEUE_ENTRY {
  BD_ADDR bd_addr;
  uint16_t psm;
  uint8_t is_orig;
  tBTM_SEC_CALLBACK p_callback;
  void* p_ref_data;
  uint32_t mx_proto_id;
  uint32_t mx_chan_id;
};

// The security fields of the device manager's control block.
struct tBTM_SEC_CB {
  tBTM_APPL_INFO api;
  tBTM_RMT_NAME_CALLBACK p_rmt_name_callback[BTM_SEC_MAX_RMT_NAME_CALLBACKS];
  tBTM_FILTER_CB p_conn_filter_cb;
  tBTM_MKEY_CALLBACK mkey_cback;

  tBTM_SEC_DEV_REC sec_dev_rec[BTM_SEC_MAX_DEVICE_RECORDS];
  tBTM_SEC_SERV_REC sec_serv_rec[BTM_SEC_MAX_SERVICE_RECORDS];
  tBTM_SEC_SERV_REC* p_out_serv;
  uint32_t dev_rec_count;

  BOOLEAN pairing_disabled;
  BOOLEAN connect_only_paired;
  BOOLEAN sec_req_pending;  // an L2CAP request waits
  BOOLEAN ssp_debug;        // debug mode switched on by test mode
  uint8_t loc_auth_req;

  uint8_t pairing_state;
  uint8_t pairing_flags;
  BD_ADDR pairing_bda;
  timer_list_ent pairing_tle;
  uint8_t pin_code_len;
  uint8_t pin_code_len_saved;
  uint8_t pin_code[16];
  BOOLEAN security_mode_changed;  // authentication enable switched on for a legacy bonding
  BOOLEAN pin_type_changed;

  gki_buf_q sec_pending_q;

  uint32_t collision_start_time;
  uint32_t max_collision_delay;
  tBTM_SEC_DEV_REC* p_collided_dev_rec;
  timer_list_ent sec_collision_tle;
};

// Device records.
tBTM_SEC_DEV_REC* btm_find_dev(const uint8_t* bd_addr);
tBTM_SEC_DEV_REC* btm_find_dev_by_handle(uint16_t handle);
tBTM_SEC_DEV_REC* btm_sec_find_dev_by_sec_state(uint8_t state);
tBTM_SEC_DEV_REC* btm_sec_alloc_dev(const BD_ADDR bd_addr);
tBTM_SEC_DEV_REC* btm_find_or_alloc_dev(const BD_ADDR bd_addr);
void btm_sec_free_dev(tBTM_SEC_DEV_REC* p_dev_rec);
BOOLEAN BTM_SecAddDevice(const BD_ADDR bd_addr, const DEV_CLASS dev_class, const char* bd_name,
                         const uint8_t* features, const uint32_t* trusted_mask, const LINK_KEY link_key,
                         uint8_t key_type, uint8_t io_cap);
BOOLEAN BTM_SecDeleteDevice(const BD_ADDR bd_addr);
const char* BTM_SecReadDevName(const BD_ADDR bd_addr);
BOOLEAN btm_dev_support_switch(const BD_ADDR bd_addr);
BOOLEAN BTM_SecAddAmpKey(const BD_ADDR bd_addr);

// Registration and settings.
BOOLEAN BTM_SecRegister(const tBTM_APPL_INFO* p_cb_info);
BOOLEAN BTM_SecRegisterLinkKeyNotificationCallback(tBTM_LINK_KEY_CALLBACK p_callback);
BOOLEAN BTM_SecAddRmtNameNotifyCallback(tBTM_RMT_NAME_CALLBACK p_callback);
BOOLEAN BTM_SecDeleteRmtNameNotifyCallback(tBTM_RMT_NAME_CALLBACK p_callback);
void BTM_SecSetConnectFilterCallback(tBTM_FILTER_CB p_callback);
void BTM_SetSecurityMode(uint8_t security_mode);
uint8_t BTM_GetSecurityMode();
// Switches simple-pairing debug mode on or off; only test mode may call it.
uint8_t btm_sec_set_ssp_debug_mode(BOOLEAN enable);
void BTM_SetPairableMode(BOOLEAN allow_pairing, BOOLEAN connect_only_paired);

// Service records.
BOOLEAN BTM_SetSecurityLevel(BOOLEAN is_originator, const char* p_name, uint8_t service_id, uint16_t sec_level,
                             uint16_t psm, uint32_t mx_proto_id, uint32_t mx_chan_id);
uint8_t BTM_SecClrService(uint8_t service_id);
uint8_t btm_sec_clr_service_by_psm(uint16_t psm);
void BTM_SetOutService(const BD_ADDR bd_addr, uint8_t service_id, uint32_t mx_chan_id);
uint8_t BTM_SetUCDSecurityLevel();
uint8_t BTM_SecClrUCDService();

// Access checks.
uint8_t btm_sec_l2cap_access_req(const BD_ADDR bd_addr, uint16_t psm, uint16_t handle, BOOLEAN is_originator,
                                 tBTM_SEC_CALLBACK p_callback, void* p_ref_data);
uint8_t btm_sec_mx_access_request(const BD_ADDR bd_addr, uint16_t psm, BOOLEAN is_originator, uint32_t mx_proto_id,
                                  uint32_t mx_chan_id, tBTM_SEC_CALLBACK p_callback, void* p_ref_data);
uint8_t BTM_SetEncryption(const BD_ADDR bd_addr, tBTM_SEC_CALLBACK p_callback, void* p_ref_data);
void BTM_DeviceAuthorized(const BD_ADDR bd_addr, uint8_t res, const uint32_t* trusted_mask);
void btm_sec_abort_access_req(const BD_ADDR bd_addr);
uint8_t btm_sec_execute_procedure(tBTM_SEC_DEV_REC* p_dev_rec);
void btm_sec_dev_rec_cback_event(tBTM_SEC_DEV_REC* p_dev_rec, uint8_t res);
BOOLEAN BTM_snd_conn_encrypt(uint16_t handle, BOOLEAN enable);
const uint32_t* BTM_ReadTrustedMask(const BD_ADDR bd_addr);
BOOLEAN BTM_GetSecurityFlags(const BD_ADDR bd_addr, uint8_t* p_sec_flags);
uint8_t BTM_SecGetDeviceLinkKey(const BD_ADDR bd_addr, LINK_KEY link_key);

// Pairing.
uint8_t BTM_SecBond(const BD_ADDR bd_addr, uint8_t pin_len, const uint8_t* p_pin, const uint32_t* trusted_mask);
uint8_t BTM_SecBondCancel(const BD_ADDR bd_addr);
void BTM_PINCodeReply(const BD_ADDR bd_addr, uint8_t res, uint8_t pin_len, const uint8_t* p_pin,
                      const uint32_t* trusted_mask);
void BTM_ConfirmReqReply(uint8_t res, const BD_ADDR bd_addr);
void BTM_PasskeyReqReply(uint8_t res, const BD_ADDR bd_addr, uint32_t passkey);
void BTM_SendKeypressNotif(const BD_ADDR bd_addr, uint8_t type);
const char* btm_pair_state_descr(uint8_t state);
void btm_sec_device_down();

// ACL hooks.
BOOLEAN btm_sec_create_conn(const BD_ADDR bda, uint16_t packet_types, uint8_t page_scan_rep_mode,
                            uint8_t page_scan_mode, uint16_t clock_offset, uint8_t allow_switch);
uint8_t btm_sec_disconnect(uint16_t handle, uint8_t reason);
void BTM_SetMasterKeyCompCback(tBTM_MKEY_CALLBACK mkey_cback);
uint8_t BTM_SecUseMasterLinkKey(BOOLEAN use_master_key);

// What security asks of L2CAP.
struct l2c_lcb;
void l2cu_update_lcb_4_bonding(const BD_ADDR p_bd_addr, BOOLEAN is_bonding);
BOOLEAN l2cu_start_post_bond_timer(uint16_t handle);
BOOLEAN l2c_link_hci_conn_req(const BD_ADDR bd_addr);
l2c_lcb* l2cu_allocate_lcb(const BD_ADDR p_bd_addr, BOOLEAN is_bonding);
BOOLEAN l2cu_create_conn(l2c_lcb* p_lcb);
void l2cu_release_lcb(l2c_lcb* p_lcb);
