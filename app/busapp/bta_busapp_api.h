// The push-to-share engine (module 38): one registered application pairs
// two handsets that run it and moves objects between them. Both sides
// advertise a hash of the application name in the extended inquiry
// response, find each other, prove the shared name over the "BUS" L2CAP
// channel and open object-push connections both ways by taking over the
// object-push client and server, which are handed back afterwards.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

inline constexpr uint8_t BTA_BUSAPP_APP_NAME_LEN = 64;
inline constexpr uint8_t BTA_BUSAPP_APP_DATA_LEN = 64;
inline constexpr uint16_t BTA_BUSAPP_FILE_NAME_LEN = 256;
inline constexpr uint16_t BTA_BUSAPP_PSM = 0x5AE1;
inline constexpr uint8_t BTA_BUSAPP_SEC_SERVICE_ID = 51;

// API results.
inline constexpr uint8_t BTA_BUSAPP_OK = 0;
inline constexpr uint8_t BTA_BUSAPP_FAIL = 1;
inline constexpr uint8_t BTA_BUSAPP_NO_RESOURCE = 2;

// Callback events (bta_busapp_evt).
inline constexpr uint8_t BTA_BUSAPP_LISTEN_EVT = 0;
inline constexpr uint8_t BTA_BUSAPP_SEARCH_START_EVT = 1;
inline constexpr uint8_t BTA_BUSAPP_FOUND_EVT = 2;
inline constexpr uint8_t BTA_BUSAPP_SEARCH_COMP_EVT = 3;
inline constexpr uint8_t BTA_BUSAPP_CONNECTING_EVT = 4;
inline constexpr uint8_t BTA_BUSAPP_CONNECTED_EVT = 5;
inline constexpr uint8_t BTA_BUSAPP_DISCONNECTED_EVT = 6;
inline constexpr uint8_t BTA_BUSAPP_TX_PROGRESS_EVT = 7;
inline constexpr uint8_t BTA_BUSAPP_RX_PROGRESS_EVT = 8;
inline constexpr uint8_t BTA_BUSAPP_TX_MOVE_CH_EVT = 9;
inline constexpr uint8_t BTA_BUSAPP_RX_MOVE_CH_EVT = 10;
inline constexpr uint8_t BTA_BUSAPP_OBJ_SENT_EVT = 11;
inline constexpr uint8_t BTA_BUSAPP_OBJ_RCVD_EVT = 12;
inline constexpr uint8_t BTA_BUSAPP_ERROR_EVT = 13;
inline constexpr uint8_t BTA_BUSAPP_APP_DATA_EVT = 14;

inline constexpr uint8_t BTA_BUSAPP_ERR_INTERNAL = 3;
inline constexpr uint8_t BTA_BUSAPP_ERR_HASH = 4;

struct tBTA_BUSAPP_FOUND {
  char name[248];
  BD_ADDR bd_addr;
  int32_t rssi;
};
struct tBTA_BUSAPP_CONN {
  char name[248];
  BD_ADDR bd_addr;
};
struct tBTA_BUSAPP_PROGRESS {
  uint32_t obj_size;
  uint16_t bytes;
  uint8_t operation;
};
struct tBTA_BUSAPP_MOVE_CH {
  uint8_t mode;  // 6 AMP
};
struct tBTA_BUSAPP_OBJ {
  char name[64];
  uint8_t status;  // sent: 0 sent, 3 no permission, others failed
};
struct tBTA_BUSAPP_APP_DATA {
  uint16_t len;
  const uint8_t* p_data;  // valid during the callback only
};
union tBTA_BUSAPP {
  tBTA_BUSAPP_FOUND found;
  tBTA_BUSAPP_CONN conn;
  tBTA_BUSAPP_PROGRESS prog;
  tBTA_BUSAPP_MOVE_CH move_ch;
  tBTA_BUSAPP_OBJ obj;
  uint8_t reason;  // error
  tBTA_BUSAPP_APP_DATA app_data;
};
using tBTA_BUSAPP_CBACK = void (*)(uint8_t event, tBTA_BUSAPP* p_data);

uint8_t BTA_BusAppRegister(uint8_t app_id, tBTA_BUSAPP_CBACK p_cback, const char* p_name, const char* p_folder,
                           uint8_t sec_mask);
uint8_t BTA_BusAppSetAppInfo(uint8_t app_id, const uint8_t* p_data, uint16_t len);
uint8_t BTA_BusAppDeregister(uint8_t app_id);
uint8_t BTA_BusAppActiveConnect(uint8_t app_id, uint16_t duration_s);
uint8_t BTA_BusAppDisconnect(uint8_t app_id);
uint8_t BTA_BusAppSendObject(uint8_t app_id, uint8_t format, const char* p_name);
uint8_t BTA_BusAppEnableServer(uint8_t app_id);
uint8_t BTA_BusAppDisableServer(uint8_t app_id);
uint8_t BTA_BusAppFindDevices(uint8_t app_id, uint16_t duration_s);
uint8_t BTA_BusAppConnect(uint8_t app_id, const BD_ADDR bd_addr);

// Peer recognition.
// The name hash: Bob Jenkins' lookup2 over the key with the initial value.
uint32_t bta_busapp_calculate_hash(uint32_t initval, const uint8_t* p_key, uint32_t len);
// The hash of an application name as UTF-16LE (at most 64 characters),
// with the configured seed ("service.tzel.bt.busapp_hash_seed", hexadecimal).
uint32_t bta_busapp_get_hash(const char* p_name);
uint32_t bta_busapp_hash_seed();
// TRUE when manufacturer data (company id LSB first, then records) carries
// the feature record with the given hash.
bool bta_busapp_search_tzel_aware(const uint8_t* p_data, uint8_t len, uint32_t hash, uint16_t company_id);
// Hash-exchange message: builds it into p_out (77 bytes); its length.
uint16_t bta_busapp_build_msg(uint8_t type, uint32_t hash, const uint8_t* p_app, uint16_t app_len, uint8_t* p_out);
// Checks a received message of the given type; TRUE when it carries the
// hash. Application data found (cut to what was read and to 64 bytes) is
// returned through p_app/p_app_len (0 when none).
bool bta_busapp_parse_msg(const uint8_t* p_msg, uint16_t len, uint8_t type, uint32_t hash, const uint8_t** p_app,
                          uint16_t* p_app_len);
