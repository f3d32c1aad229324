// Push-to-share engine internals: the module's events and states, the
// control block, the message records, the hash-exchange message's facts and
// the actions the state handlers call. Stack task only.
#pragma once

#include <cstdint>

#include "app/busapp/bta_busapp_api.h"
#include "app/op/bta_op_api.h"
#include "app/sys/bta_sys.h"
#include "stack/gap/gap_api.h"

// ---------------------------------------------------------------- events and states
enum : uint16_t {
  // The high byte is the module's number, 38 or 0x26, and the low byte counts up from 0.
  // BTA_BUSAPP_SM_GAP_EVT is thus 0x260C, which the warning about undefined events prints as 12.
  BTA_BUSAPP_API_DEREG_EVT = 0x2600,
  BTA_BUSAPP_API_ACTIVE_CONNECT_EVT,
  BTA_BUSAPP_API_DISCONNECT_EVT,
  BTA_BUSAPP_API_SEND_OBJ_EVT,
  BTA_BUSAPP_API_ENABLE_SERVER_EVT,
  BTA_BUSAPP_API_DISABLE_SERVER_EVT,
  BTA_BUSAPP_API_FIND_DEVICES_EVT,
  BTA_BUSAPP_API_CONNECT_EVT,
  // From here on the events come from the engine's own work rather than from API calls: client and
  // server progress, search results, channel events and timers.
  BTA_BUSAPP_SM_OP_ENABLED_EVT,
  BTA_BUSAPP_SM_FOUND_EVT,
  BTA_BUSAPP_SM_SEARCH_CMPL_EVT,
  BTA_BUSAPP_SM_TOUT_HASH_EX_CONN_EVT,
  BTA_BUSAPP_SM_GAP_EVT,
  BTA_BUSAPP_SM_TOUT_CONNECT_OPS_EVT,
  BTA_BUSAPP_SM_OP_CONNECTED_EVT,
  BTA_BUSAPP_SM_TOUT_DISC_OPS_EVT,
  BTA_BUSAPP_SM_OP_CLOSED_EVT,
};

enum : uint8_t {
  // The values index kHandlers and kStateNames, so a new state needs an entry at the same place in
  // both. Zero has to stay the unregistered state, since the control block starts out zeroed.
  BTA_BUSAPP_UNREGISTERED_ST,
  BTA_BUSAPP_REGISTERED_ST,
  BTA_BUSAPP_ACTIVE_SEARCH_ST,
  BTA_BUSAPP_LISTEN_ST,
  BTA_BUSAPP_SEARCH_ST,
  BTA_BUSAPP_EXCHANGING_HASH_ST,
  BTA_BUSAPP_W4_CONN_ST,
  BTA_BUSAPP_CONNECTED_ST,
};

// Control-block flags.
inline constexpr uint8_t BUSAPP_F_OPC_SAVED = 0x01, BUSAPP_F_OPS_SAVED = 0x02, BUSAPP_F_HASH_SENT = 0x04,
                         BUSAPP_F_HASH_OK = 0x08, BUSAPP_F_EIR = 0x10, BUSAPP_F_DEREG = 0x20, BUSAPP_F_INQ = 0x40;
// The engine's view of the object-push client and server.
inline constexpr uint8_t BUSAPP_USE_NONE = 0, BUSAPP_USE_ENABLED = 1, BUSAPP_USE_CONNECTING = 2,
                         BUSAPP_USE_CONNECTED = 3, BUSAPP_USE_CLOSING = 4;
// Hash-exchange message types and record types, the EIR feature record's type.
inline constexpr uint8_t BUSAPP_MSG_REQ = 6, BUSAPP_MSG_RSP = 0x80, BUSAPP_REC_HASH = 6, BUSAPP_REC_APP = 7,
                         BUSAPP_EIR_REC_HASH = 0;
// 1 byte of type, 2 of length, 7 for the hash record and 3 for the application record's header
// make 13, before the data.
inline constexpr uint16_t BUSAPP_MSG_MAX = 13 + BTA_BUSAPP_APP_DATA_LEN;  // 77
// Time-outs, ms.
inline constexpr int32_t BUSAPP_HASH_EX_MS = 2000, BUSAPP_CONNECT_OPS_MS = 120000, BUSAPP_DISC_OPS_MS = 5000;

// ---------------------------------------------------------------- control block and messages
struct tBTA_BUSAPP_CB {
  tBTA_BUSAPP_CBACK p_cback;
  uint8_t state;
  uint8_t app_id;
  uint8_t sec_mask;
  char app_name[BTA_BUSAPP_APP_NAME_LEN + 1];
  uint8_t app_data[BTA_BUSAPP_APP_DATA_LEN];
  uint16_t app_data_len;
  uint32_t hash;
  // Taken from the active-connect or find-devices request before the search starts; the API passes
  // it in seconds.
  uint16_t duration;
  uint8_t flags;
  tBTA_OPC_CONFIG opc_cfg;
  tBTA_OPS_CONFIG ops_cfg;
  // Holds a BUSAPP_USE_ value, as does ops_use. The values are compared by size, so their order
  // matters.
  uint8_t opc_use;
  uint8_t ops_use;
  // The channel on which this side waits for the peer, while initiator is the one it opens to the
  // peer. Either is GAP_INVALID_HANDLE when absent, and it is reset to that on closing so that it
  // is not closed twice.
  uint16_t acceptor;
  uint16_t initiator;
  char peer_name[248];
  BD_ADDR peer_addr;
  // A GKI buffer allocated at registration and owned by the control block.
  char* p_folder;
  timer_list_ent timer;
};
extern tBTA_BUSAPP_CB bta_busapp_cb;

// The header has to stay the first member, here and in the two messages below, because the
// handlers get a BT_HDR pointer and cast it according to the event.
struct tBTA_BUSAPP_API_MSG {
  BT_HDR hdr;
  uint8_t app_id;
  uint16_t duration;
  uint8_t format;
  char name[BTA_BUSAPP_FILE_NAME_LEN + 1];
  BD_ADDR bd_addr;
};
struct tBTA_BUSAPP_FOUND_MSG {
  BT_HDR hdr;
  char name[248];
  BD_ADDR bd_addr;
  int32_t rssi;
};
struct tBTA_BUSAPP_GAP_MSG {
  BT_HDR hdr;
  // Compared with acceptor and initiator to tell which channel the event belongs to.
  uint16_t handle;
  uint16_t event;
};

// ---------------------------------------------------------------- machine (bta_busapp_main.cpp)
BOOLEAN bta_busapp_hdl_event(BT_HDR* p_msg);
void bta_busapp_disable();

// ---------------------------------------------------------------- actions (bta_busapp_act.cpp)
void bta_busapp_report(uint8_t event, tBTA_BUSAPP* p = nullptr);
void bta_busapp_start_timer(uint16_t event, int32_t ms);
void bta_busapp_stop_timer(const char* p_what);
// Takeover and restore of the object-push client and server.
bool bta_busapp_enable_opc();
// False, here or from bta_busapp_enable_opc(), makes the registered state give up with an internal
// error. After success the machine waits for BTA_BUSAPP_SM_OP_ENABLED_EVT before it goes on.
bool bta_busapp_enable_ops();
void bta_busapp_eir_advertise();
void bta_busapp_restore();
void bta_busapp_process_internal_error();
void bta_busapp_close();
// The "BUS" channels, the search and the hash exchange.
uint16_t bta_busapp_gap_open(bool server, const BD_ADDR peer);
void bta_busapp_start_search();
void bta_busapp_get_rem_bd_addr_and_name(uint16_t handle);
bool bta_busapp_send_find_and_connect_msg(uint16_t handle, uint8_t type);
bool bta_busapp_process_find_and_connect_msg(uint16_t handle, uint8_t type);
// Steps several states share.
void bta_busapp_reset_exchange_flags();
void bta_busapp_conn_report(uint8_t event);
void bta_busapp_connect_client_to_peer();
void bta_busapp_exchange_failed();
void bta_busapp_server_channel_opened();
void bta_busapp_close_unexpected_server();
void bta_busapp_do_disconnect_w4();
void bta_busapp_race(const tBTA_BUSAPP_FOUND_MSG* f);
void bta_busapp_both_closed_check(bool connected_state);

// Also true while closing, unlike the next function, which leaves that value out. Both depend on
// the numbering of the BUSAPP_USE_ values.
inline bool bta_busapp_beyond_enabled(uint8_t use) { return use > BUSAPP_USE_ENABLED; }
inline bool bta_busapp_connecting_or_connected(uint8_t use) {
  return use == BUSAPP_USE_CONNECTING || use == BUSAPP_USE_CONNECTED;
}
