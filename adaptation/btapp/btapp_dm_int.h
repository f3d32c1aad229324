// The device-manager adapter's own state, shared by its method handlers
// (server thread), the application layer's callbacks (stack task) and the
// relay handlers (APPL task), all under btapp_dm_mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cstring>

#include "adaptation/btapp/btapp_dm_db.h"
#include "app/dm/bta_dm_api.h"
#include "kernel/bt_types.h"
#include "kernel/byte_stream.h"
#include "stack/btu/btu.h"

// Tunnel method ids of the device manager.
enum : uint16_t {
  DTUN_METHOD_DM_GET_LOCAL_INFO = 1,
  DTUN_METHOD_DM_START_DISCOVERY = 2,
  DTUN_METHOD_DM_CANCEL_DISCOVERY = 3,
  DTUN_METHOD_DM_GET_REMOTE_SERVICE_CHANNEL = 4,
  DTUN_METHOD_DM_GET_REMOTE_SERVICES = 5,
  DTUN_METHOD_DM_GET_ALL_REMOTE_SERVICES = 6,
  DTUN_METHOD_DM_CREATE_BONDING = 7,
  DTUN_METHOD_DM_REMOVE_BONDING = 8,
  DTUN_METHOD_DM_PIN_REPLY = 9,
  DTUN_METHOD_DM_PIN_NEG_REPLY = 10,
  DTUN_METHOD_DM_AUTHORIZE_RSP = 11,
  DTUN_METHOD_DM_SET_MODE = 12,
  DTUN_METHOD_DM_SET_NAME = 13,
  DTUN_METHOD_DM_RESOLVE_NAME = 14,
  DTUN_METHOD_DM_ADD_DEV = 15,
  DTUN_METHOD_DM_SSP_CONFIRM_REPLY = 16,
  DTUN_METHOD_DM_DISC_RMT_DEV = 17,
  DTUN_METHOD_DM_ADD_SDP_REC = 18,
  DTUN_METHOD_DM_DEL_SDP_REC = 19,
  DTUN_METHOD_DM_SET_TESTMODE = 20,
  DTUN_METHOD_DM_FETCH_REMOTE_DI_INFO = 21,
  DTUN_METHOD_DM_SET_AV_STREAMING = 22,
};
// Tunnel signal ids of the device manager.
enum : uint16_t {
  DTUN_SIG_DM_LOCAL_INFO = 39,
  DTUN_SIG_DM_DISCOVERY_STARTED = 40,
  DTUN_SIG_DM_DISCOVERY_COMPLETE = 41,
  DTUN_SIG_DM_DEVICE_FOUND = 42,
  DTUN_SIG_DM_RMT_NAME = 43,
  DTUN_SIG_DM_RMT_SERVICE_CHANNEL = 44,
  DTUN_SIG_DM_RMT_SERVICES = 45,
  DTUN_SIG_DM_PIN_REQ = 46,
  DTUN_SIG_DM_AUTHORIZE_REQ = 47,
  DTUN_SIG_DM_AUTH_COMP = 48,
  DTUN_SIG_DM_IO_CAP_REQ = 49,
  DTUN_SIG_DM_IO_CAP_RSP = 50,
  DTUN_SIG_DM_LINK_DOWN = 51,
  DTUN_SIG_DM_SSP_CFM_REQ = 52,
  DTUN_SIG_DM_SSP_KEY_NOTIF = 53,
  DTUN_SIG_DM_SDP_REC_HANDLE = 55,
  DTUN_SIG_DM_TESTMODE_STATE = 56,
  DTUN_SIG_DM_FETCH_REMOTE_DI_INFO = 57,
  DTUN_SIG_DM_FETCH_REMOTE_DI_REC = 58,
};

// Parameter layout of one method: the parameter length must lie in
// [min_len, max_len]; text_at >= 0 names a zero-terminated text from that
// offset to the end of the parameters.
struct tBTAPP_DM_LAYOUT {
  uint16_t min_len;
  uint16_t max_len;
  int16_t text_at;
};
// Layouts of methods 1 to 22 (index id - 1).
extern const tBTAPP_DM_LAYOUT btapp_dm_layouts[22];
// Checks a received tunnel message against its method's layout (and the
// inner lengths of the PIN reply); on success r reads its parameters. A
// refusal is logged and false returned.
bool btapp_dm_params(const uint8_t* msg, zml::ByteReader* r);

inline constexpr int BTAPP_MAX_LINK_UP = 7;
inline constexpr size_t BTAPP_SAVED_SIG = 789;
inline constexpr size_t BTAPP_SAVED_METHOD = 567;

struct tBTAPP_LINK_UP {
  BD_ADDR bd_addr;
  uint8_t link_up;
  uint8_t in_use;
};

struct tBTAPP_DM_CB {
  BD_ADDR bond_bda;
  uint8_t bonding_in_progress;
  uint8_t auth_deferred;  // 0 none, 1 signal saved until link up, 2 link up first
  uint8_t saved_sig[BTAPP_SAVED_SIG];
  tBTAPP_LINK_UP link_up[BTAPP_MAX_LINK_UP];
  BD_ADDR cfm_bda;
  uint32_t cfm_num_val;
  uint8_t cfm_just_works;
  timer_list_ent cfm_timer;
  uint8_t cfm_pending;
  uint32_t cfm_cod;
  uint8_t cfm_loc_auth_req;
  uint8_t cfm_rmt_auth_req;
  BD_ADDR sdp_bda;
  BD_ADDR rnr_bda;
  uint8_t allow_pairing;
  uint8_t connect_only_paired;
};

struct tBTAPP_POSTPONED {
  uint32_t code;
  uint8_t msg[BTAPP_SAVED_METHOD];
};

// Framework-layer state of the adapter (the part of the shared blocks it uses).
struct tBTUI_CB {
  BD_ADDR local_bd_addr;
  BD_ADDR sp_bond_bda;
  uint8_t sp_bond_bits;
  uint8_t is_dd_bond;
  uint8_t sp_io_cap;
  BD_ADDR oob_bdaddr;
  uint32_t search_services;
  void* p_di_db;
  // The peer of the last PIN, confirmation or authorization request, which
  // the reply helpers answer.
  BD_ADDR peer_bdaddr;
  char peer_name[BD_NAME_LEN + 1];
  uint8_t peer_service;
  // The device record the user is working on (bond, rename, unbond, delete).
  tBTUI_REM_DEVICE* p_selected_rem_device;
  // The handle of the fixed local identification record.
  uint32_t di_handle;
};
struct tBTUI_CFG {
  uint8_t sp_auth_req;
  // Search defaults of btapp_dm_search.
  uint8_t num_inq_devices;
  // Services a device discovery of the framework client looks for, and the
  // switches of the object-push and file-transfer clients; client_service_digit
  // ('0'..'9', or 0 for none) adds one service by its number.
  uint32_t client_services;
  uint8_t opc_included;
  uint8_t ftc_included;
  char client_service_digit;
};

extern tBTAPP_DM_CB btapp_dm_cb;
extern uint8_t btapp_dm_discovery_in_progress;
extern tBTAPP_POSTPONED btapp_dm_pending;
extern tBTAPP_POSTPONED btapp_possible_cancel;
extern bool btapp_dm_remove_bonding_pending;
extern BD_ADDR btapp_dm_remove_bonding_pending_bda;
extern uint8_t btapp_curr_set_mode;
extern tBTUI_CB btui_cb;
extern tBTUI_CFG btui_cfg;

// Bluetooth reported enabled by the module (its event 0 until event 1).
extern std::atomic<bool> btapp_dm_bt_enabled;
// A disabled report given by the adapter itself (before any enabled report);
// the module's own disabled event after it is then only logged.
extern std::atomic<bool> btapp_dm_disable_reported;
void btapp_dm_report_disabled();
extern thread_local bool btapp_dm_self_report;  // set during btapp_dm_report_disabled

// Class of device as the signals carry it.
inline uint32_t btapp_cod(const DEV_CLASS c) {
  return static_cast<uint32_t>(c[0]) << 16 | static_cast<uint32_t>(c[1]) << 8 | c[2];
}

// Sends a signal of the given id with len parameter bytes: true when it
// reached the framework (false: too long, or no client holds the tunnel).
bool btapp_dm_send_sig(uint16_t id, const uint8_t* params, uint16_t len);
void btapp_dm_send_rmt_name(const BD_ADDR bd_addr, const char* name, int check_limit);
void btapp_dm_send_auth_comp(uint8_t status, uint8_t key_present, uint8_t key_type, const BD_ADDR bd_addr,
                             const uint8_t* key);
void btapp_dm_send_link_down(const BD_ADDR bd_addr, uint8_t reason);

// Runs fn in the stack task with a copy of len argument bytes (at most 280);
// requests from one thread run in the order given.
using tBTAPP_BTU_CALL = void (*)(const uint8_t* args);
bool btapp_dm_in_btu(tBTAPP_BTU_CALL fn, const void* args, size_t len);
// Registers the stack-task side of btapp_dm_in_btu.
void btapp_dm_btu_init();

// Callbacks of the application layer (stack task).
void btui_search_cb(uint8_t event, tBTA_DM_SEARCH* p_data);
void btui_discover_cb(uint8_t event, tBTA_DM_SEARCH* p_data);

// APPL-task handlers of the relayed events.
void btapp_dm_handle_events(BT_HDR* p_msg);
void btapp_dm_search_handle_events(BT_HDR* p_msg);
void btapp_dm_discover_handle_events(BT_HDR* p_msg);
void btapp_dm_check_pending();
void btapp_dm_ssp_cfm_req(timer_list_ent* p_tle);

// Method handlers (server thread).
void btapp_dm_GetLocalInfo(const uint8_t* msg);
void btapp_dm_DiscoverDevices(const uint8_t* msg);
void btapp_dm_CancelDiscovery(const uint8_t* msg);
void btapp_dm_GetRemoteServiceChannel(const uint8_t* msg);
void btapp_dm_GetRemoteServices(const uint8_t* msg);
void btapp_dm_GetAllRemoteServices(const uint8_t* msg);
void btapp_dm_CreateBonding(const uint8_t* msg);
void btapp_dm_RemoveBonding(const uint8_t* msg);
void btapp_dm_PinReply(const uint8_t* msg);
void btapp_dm_PinNegReply(const uint8_t* msg);
void btapp_dm_AuthorizeRsp(const uint8_t* msg);
void btapp_dm_SetMode(const uint8_t* msg);
void btapp_dm_SetName(const uint8_t* msg);
void btapp_dm_ResolveName(const uint8_t* msg);
void btapp_dm_AddDev(const uint8_t* msg);
void btapp_dm_SspConfirmReply(const uint8_t* msg);
void btapp_dm_DiscRmtDev(const uint8_t* msg);
void btapp_dm_AddSDPRecord(const uint8_t* msg);
void btapp_dm_DelSDPRecord(const uint8_t* msg);
void btapp_dm_SetTestMode(const uint8_t* msg);
void btapp_dm_FetchRemoteDiInfo(const uint8_t* msg);
void btapp_dm_SetAvStreaming(const uint8_t* msg);

// Scan mode 0 to 3 as visibility (above 3: nothing).
void btapp_dm_apply_mode(uint8_t mode);
// Relay code (layer_specific of a security-event message) of a scan mode the
// framework set, applied in the APPL task.
inline constexpr uint16_t BTAPP_DM_SET_MODE_EVT = 0x00F0;
void btapp_dm_RecoverScanMode();
void btapp_dm_DisableScanMode();

// Local device-identification records from "/etc/bluetooth/did.conf" (at
// enable); the file name is a parameter for the tests.
void btapp_conf_set_local_did();
extern const char* btapp_did_conf_path;
// Reads the n-th "[DID]" section into did_conf_pairs: 1 found, 0 not.
int zml_cfg_parse_conf_file(unsigned n);
struct tBTAPP_CONF_PAIR {
  char key[32];
  char value[96];
};
extern tBTAPP_CONF_PAIR did_conf_pairs[10];

// Operations of the framework layer that the framework's service has no
// method for (kept for a user interface of the handset itself).
// Search with the given services; null inquiry parameters take the defaults
// of btui_cfg.
void btapp_dm_search(uint32_t services, const tBTA_DM_INQ* p_inq);
void btapp_dm_cancel_search();
// 1 for a device whose name must not be read during discovery (by the first
// three address bytes).
uint8_t btapp_dm_RNR_requestlist(const BD_ADDR bd_addr);
// The framework client's services of a device; sdp when flag is 0.
void btapp_dm_discover_device(const BD_ADDR bd_addr, uint8_t flag);
// Dedicated bonding with the record's device (once at a time), and its cancel.
void btapp_dm_bond(tBTUI_REM_DEVICE* p_rec);
void btapp_dm_bond_cancel(const BD_ADDR bd_addr);
// Answers to the current security peer of btui_cb.
void btapp_dm_confirm_reply(uint8_t accept);
void btapp_dm_pin_code_reply(uint8_t accept, uint8_t pin_len, const uint8_t* p_pin);
void btapp_dm_passkey_cancel();
// 0: granted and trusted from now on (the device record is created when
// missing), 1: granted this time, other: refused.
void btapp_dm_authorize_resp(uint8_t response);
// Out-of-band pairing data is not supported.
void btapp_dm_loc_oob();
void btapp_dm_rmt_oob_reply();
// Local name into the module and the device table; visibility (general
// discoverable when on, connectable always) and its flag.
void btapp_dm_set_local_name(const char* p_name);
void btapp_dm_set_visibility(bool on, bool no_store);
// A fixed local identification record under btui_cb.di_handle (in the stack
// task), and the read-back of a published one.
void btapp_dm_add_di_record();
uint8_t btapp_dm_get_di_local_record(sdp_di_get_record* p_rec, uint32_t handle);
// Compression buffers of the object-exchange modules: 1 with the module's own
// buffer for ids 6, 7, 8 and 10, else 0.
inline constexpr uint32_t BTAPP_COMPRESS_MEM_SIZE = 26000;
uint8_t bta_dm_co_get_compress_memory(uint8_t app_id, uint8_t** pp_buf, uint32_t* p_size);
// Records the peer of a security request as the one the reply helpers answer.
void btapp_dm_set_security_peer(const BD_ADDR bd_addr, const uint8_t* p_name, uint8_t service);

// The A2DP streaming wish of the framework.
extern uint32_t btapp_dm_av_streaming;

// Logs a peer's Device ID record (number n of the search).
void btapp_dm_log_di_record(uint16_t n, const sdp_di_get_record& rec);

// Copies a callback record (and extra bytes after it) into a message of the
// given event for the APPL task's mailbox 0, cback_event in layer_specific;
// logged and lost when no buffer is free.
void btapp_dm_relay(uint16_t event, uint16_t cback_event, const void* p_rec, size_t len,
                    const uint8_t* p_extra = nullptr, size_t extra_len = 0);

// Copies the record a relay message carries; false when it holds less.
template <typename T>
bool btapp_relay_rec(const BT_HDR* p_msg, T* out) {
  if (p_msg->len < sizeof(T)) return false;
  std::memcpy(out, bt_hdr_payload(p_msg), sizeof(T));
  return true;
}
