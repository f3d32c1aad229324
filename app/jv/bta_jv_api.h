// Bluetooth-socket module (module id 26): a thin, handle-based interface to
// RFCOMM and L2CAP connections, local SDP records and SDP discovery, server
// channels, security ids, a few device queries and power-management profiles
// for socket connections. Requests are posted to the stack task; answers come
// through the module callback given at enable or the callback given with a
// socket request, called in the stack task.
#pragma once

#include <cstdint>

#include "app/sys/bta_sys.h"
#include "kernel/bt_types.h"

using tBTA_JV_STATUS = uint8_t;
inline constexpr tBTA_JV_STATUS BTA_JV_SUCCESS = 0;
inline constexpr tBTA_JV_STATUS BTA_JV_FAILURE = 1;
inline constexpr tBTA_JV_STATUS BTA_JV_BUSY = 2;      // a discovery is running
inline constexpr tBTA_JV_STATUS BTA_JV_NO_DATA = 3;
inline constexpr tBTA_JV_STATUS BTA_JV_NO_RESOURCE = 4;  // no free power-management profile

// Security masks of socket requests (the device manager's service-level bits).
using tBTA_SEC = uint16_t;

// Limits.
inline constexpr int BTA_JV_MAX_SDP_REC = 20;
inline constexpr int BTA_JV_MAX_L2C_CONN = 8;
inline constexpr int BTA_JV_MAX_RFC_CONN = 30;
inline constexpr int BTA_JV_MAX_RFC_SR_SESSION = 2;
inline constexpr int BTA_JV_NUM_SERVICE_ID = 13;
inline constexpr uint8_t BTA_JV_FIRST_SERVICE_ID = 52;
inline constexpr int BTA_JV_MAX_SCN = 31;
inline constexpr int BTA_JV_PM_MAX_NUM = 2;
inline constexpr int BTA_JV_MAX_UUIDS = 3;          // UUIDs of one discovery
inline constexpr int BTA_JV_MAX_ATTRS = 12;         // attribute ids of one discovery
inline constexpr int BTA_JV_MAX_ATTR_ROOM = 13;     // room in the request message
inline constexpr uint16_t BTA_JV_DEF_RFC_MTU = 990;
inline constexpr uint32_t BTA_JV_INVALID_HANDLE = 0xFFFF;
inline constexpr uint8_t BTA_JV_PM_ID_1 = BTA_ID_JV_PM1;  // 39
inline constexpr uint8_t BTA_JV_PM_ID_2 = BTA_ID_JV_PM2;  // 40
inline constexpr uint8_t BTA_JV_PM_ID_CLEAR = 255;
inline constexpr uint32_t BTA_JV_PM_HANDLE_CLEAR = 255;

// Callback events (bta_jv_evt).
enum : uint8_t {
  BTA_JV_ENABLE_EVT = 0,
  BTA_JV_SET_DISCOVER_EVT = 1,
  BTA_JV_LOCAL_ADDR_EVT = 2,
  BTA_JV_LOCAL_NAME_EVT = 3,
  BTA_JV_REMOTE_NAME_EVT = 4,
  BTA_JV_SET_ENCRYPTION_EVT = 5,
  BTA_JV_GET_SCN_EVT = 6,
  BTA_JV_GET_PSM_EVT = 7,
  BTA_JV_DISCOVERY_COMP_EVT = 8,
  BTA_JV_SERVICES_LEN_EVT = 9,
  BTA_JV_SERVICE_SEL_EVT = 10,
  BTA_JV_CREATE_RECORD_EVT = 11,
  BTA_JV_UPDATE_RECORD_EVT = 12,
  BTA_JV_ADD_ATTR_EVT = 13,
  BTA_JV_DELETE_ATTR_EVT = 14,
  BTA_JV_CANCEL_DISCVRY_EVT = 15,
  BTA_JV_L2CAP_OPEN_EVT = 16,
  BTA_JV_L2CAP_CLOSE_EVT = 17,
  BTA_JV_L2CAP_START_EVT = 18,
  BTA_JV_L2CAP_CL_INIT_EVT = 19,
  BTA_JV_L2CAP_DATA_IND_EVT = 20,
  BTA_JV_L2CAP_CONG_EVT = 21,
  BTA_JV_L2CAP_READ_EVT = 22,
  BTA_JV_L2CAP_RECEIVE_EVT = 23,
  BTA_JV_L2CAP_WRITE_EVT = 24,
  BTA_JV_RFCOMM_OPEN_EVT = 25,
  BTA_JV_RFCOMM_CLOSE_EVT = 26,
  BTA_JV_RFCOMM_START_EVT = 27,
  BTA_JV_RFCOMM_CL_INIT_EVT = 28,
  BTA_JV_RFCOMM_DATA_IND_EVT = 29,
  BTA_JV_RFCOMM_CONG_EVT = 30,
  BTA_JV_RFCOMM_READ_EVT = 31,
  BTA_JV_RFCOMM_WRITE_EVT = 32,
  BTA_JV_SET_PM_PROFILE_EVT = 33,
};
using tBTA_JV_EVT = uint8_t;
// The event's name for traces.
const char* bta_jv_evt_name(tBTA_JV_EVT event);

struct tBTA_JV_SET_DISCOVER {
  tBTA_JV_STATUS status;
  uint16_t disc_mode;
};
struct tBTA_JV_SET_ENCRYPTION {
  tBTA_JV_STATUS status;
  BD_ADDR bd_addr;
};
struct tBTA_JV_DISCOVERY_COMP {
  tBTA_JV_STATUS status;
};
struct tBTA_JV_SERVICES_LEN {
  int32_t num_services;  // -1 when none
  uint16_t* p_services_len;
};
struct tBTA_JV_SERVICE_SEL {
  BD_ADDR bd_addr;
  uint16_t service_len;
};
struct tBTA_JV_CREATE_RECORD {
  tBTA_JV_STATUS status;
  uint32_t handle;  // the module's record id
};
using tBTA_JV_UPDATE_RECORD = tBTA_JV_CREATE_RECORD;
using tBTA_JV_ADD_ATTR = tBTA_JV_CREATE_RECORD;
using tBTA_JV_DELETE_ATTR = tBTA_JV_CREATE_RECORD;

struct tBTA_JV_L2CAP_OPEN {
  tBTA_JV_STATUS status;
  uint32_t handle;
  BD_ADDR rem_bda;
  uint16_t tx_mtu;  // the peer's MTU
};
struct tBTA_JV_L2CAP_CLOSE {
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint8_t async;  // 1 when the peer or the link closed it
};
struct tBTA_JV_L2CAP_START {
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint8_t sec_id;
};
using tBTA_JV_L2CAP_CL_INIT = tBTA_JV_L2CAP_START;
struct tBTA_JV_DATA_IND {
  uint32_t handle;
};
struct tBTA_JV_L2CAP_CONG {
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint8_t cong;
};
struct tBTA_JV_L2CAP_READ {
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint32_t req_id;
  uint8_t* p_data;
  uint16_t len;
};
using tBTA_JV_L2CAP_RECEIVE = tBTA_JV_L2CAP_READ;
struct tBTA_JV_L2CAP_WRITE {
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint32_t req_id;
  uint16_t len;
  uint8_t cong;
};

struct tBTA_JV_RFCOMM_OPEN {
  tBTA_JV_STATUS status;
  uint32_t handle;
  BD_ADDR rem_bda;
};
struct tBTA_JV_RFCOMM_CLOSE {
  tBTA_JV_STATUS status;
  uint32_t port_status;  // the RFCOMM result that closed it
  uint32_t handle;
  uint8_t async;
};
struct tBTA_JV_RFCOMM_START {
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint8_t sec_id;
  uint8_t use_co;  // 0; the callback may set it to have the data call-out used
};
using tBTA_JV_RFCOMM_CL_INIT = tBTA_JV_RFCOMM_START;
using tBTA_JV_RFCOMM_CONG = tBTA_JV_L2CAP_CONG;
using tBTA_JV_RFCOMM_READ = tBTA_JV_L2CAP_READ;
using tBTA_JV_RFCOMM_WRITE = tBTA_JV_L2CAP_WRITE;

struct tBTA_JV_SET_PM_PROFILE {
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint8_t app_id;
};

union tBTA_JV {
  tBTA_JV_STATUS status;
  tBTA_JV_SET_DISCOVER set_discover;
  uint8_t* bd_addr;  // BTA_JV_LOCAL_ADDR_EVT
  const char* p_name;  // BTA_JV_LOCAL_NAME_EVT, BTA_JV_REMOTE_NAME_EVT
  tBTA_JV_SET_ENCRYPTION set_encrypt;
  uint8_t scn;
  tBTA_JV_DISCOVERY_COMP disc_comp;
  tBTA_JV_SERVICES_LEN len;
  tBTA_JV_SERVICE_SEL serv_sel;
  tBTA_JV_CREATE_RECORD create_rec;
  tBTA_JV_UPDATE_RECORD update_rec;
  tBTA_JV_ADD_ATTR add_attr;
  tBTA_JV_DELETE_ATTR del_attr;
  tBTA_JV_L2CAP_OPEN l2c_open;
  tBTA_JV_L2CAP_CLOSE l2c_close;
  tBTA_JV_L2CAP_START l2c_start;
  tBTA_JV_L2CAP_CL_INIT l2c_cl_init;
  tBTA_JV_DATA_IND data_ind;
  tBTA_JV_L2CAP_CONG l2c_cong;
  tBTA_JV_L2CAP_READ l2c_read;
  tBTA_JV_L2CAP_WRITE l2c_write;
  tBTA_JV_RFCOMM_OPEN rfc_open;
  tBTA_JV_RFCOMM_CLOSE rfc_close;
  tBTA_JV_RFCOMM_START rfc_start;
  tBTA_JV_RFCOMM_CL_INIT rfc_cl_init;
  tBTA_JV_RFCOMM_CONG rfc_cong;
  tBTA_JV_RFCOMM_READ rfc_read;
  tBTA_JV_RFCOMM_WRITE rfc_write;
  tBTA_JV_SET_PM_PROFILE set_pm;
};

using tBTA_JV_DM_CBACK = void (*)(tBTA_JV_EVT event, tBTA_JV* p_data);
using tBTA_JV_L2CAP_CBACK = tBTA_JV_DM_CBACK;
using tBTA_JV_RFCOMM_CBACK = tBTA_JV_DM_CBACK;

// Configuration (through p_bta_jv_cfg).
struct tBTA_JV_CFG {
  uint16_t sdp_raw_size;  // 1800
  uint16_t sdp_db_size;   // 4500
  uint8_t* p_sdp_raw_data;
  uint8_t* p_sdp_db_data;
};
extern const tBTA_JV_CFG* const p_bta_jv_cfg;

// ---------------------------------------------------------------- core
// Each returns 0 when the request was posted, 1 when it was refused or no
// buffer was free.
tBTA_JV_STATUS BTA_JvEnable(tBTA_JV_DM_CBACK p_cback);
void BTA_JvDisable();
BOOLEAN BTA_JvIsEnable();
tBTA_JV_STATUS BTA_JvSetDiscoverability(uint16_t disc_mode);
tBTA_JV_STATUS BTA_JvGetLocalDeviceAddr();
tBTA_JV_STATUS BTA_JvGetLocalDeviceName();
tBTA_JV_STATUS BTA_JvGetRemoteDeviceName(const BD_ADDR bd_addr);
tBTA_JV_STATUS BTA_JvSetServiceClass(uint32_t service);
tBTA_JV_STATUS BTA_JvSetEncryption(const BD_ADDR bd_addr);
tBTA_JV_STATUS BTA_JvGetSCN();
tBTA_JV_STATUS BTA_JvFreeSCN(uint8_t scn);
// Answered at once, under the kernel mutex.
uint16_t BTA_JvGetPSM();
uint8_t BTA_JvGetSecurityMode();
BOOLEAN BTA_JvIsEncrypted(const BD_ADDR bd_addr);
BOOLEAN BTA_JvIsAuthorized(const BD_ADDR bd_addr);
BOOLEAN BTA_JvIsTrusted(const BD_ADDR bd_addr);
BOOLEAN BTA_JvIsAuthenticated(const BD_ADDR bd_addr);
uint32_t BTA_JvGetDeviceClass();
uint16_t BTA_JvGetDiscoverability();
// With p_bd_addr null: the number of inquiry results (at most 40), or -1
// when there is none; otherwise the address of result index: 0, or -1.
int32_t BTA_JvGetPreknownDevice(uint8_t* p_bd_addr, uint32_t index);

// ---------------------------------------------------------------- SDP
// At most BTA_JV_MAX_UUIDS UUIDs and BTA_JV_MAX_ATTRS attribute ids; more is
// refused with 1.
tBTA_JV_STATUS BTA_JvStartDiscovery(const BD_ADDR bd_addr, uint16_t num_uuid, const bt_uuid_rec* p_uuid_list,
                                    uint16_t num_attr, const uint16_t* p_attr_list);
tBTA_JV_STATUS BTA_JvCancelDiscovery();
// p_services_len: room for num_len lengths; the answer never stores more.
tBTA_JV_STATUS BTA_JvGetServicesLength(BOOLEAN inc_hdr, uint16_t* p_services_len, uint16_t num_len);
tBTA_JV_STATUS BTA_JvServiceSelect(uint16_t uuid);
// Copies the selected service into p_data (room for cap bytes): its length,
// or -1 when none is selected or it does not fit.
int32_t BTA_JvServiceResult(uint8_t* p_data, uint32_t cap);
// Copies element by element into pp_data[i] (room for caps[i] bytes, count
// buffers): the number of elements copied, or -1 when the database holds no
// record. An element that does not fit its buffer ends the copy.
int32_t BTA_JvGetServicesResult(BOOLEAN inc_hdr, uint8_t* const* pp_data, const uint16_t* caps, uint16_t count);
tBTA_JV_STATUS BTA_JvCreateRecord(const uint16_t* p_ids, uint8_t* const* p_values, const int32_t* p_value_sizes,
                                  int32_t array_len);
tBTA_JV_STATUS BTA_JvUpdateRecord(uint32_t handle, const uint16_t* p_ids, uint8_t* const* p_values,
                                  const int32_t* p_value_sizes, int32_t array_len);
tBTA_JV_STATUS BTA_JvAddAttribute(uint32_t handle, uint16_t attr_id, uint8_t* p_value, int32_t value_size);
tBTA_JV_STATUS BTA_JvDeleteAttribute(uint32_t handle, uint16_t attr_id);
tBTA_JV_STATUS BTA_JvDeleteRecord(uint32_t handle);
int32_t BTA_JvReadRecord(uint32_t handle, uint8_t* p_data, int32_t* p_data_len);

// ---------------------------------------------------------------- L2CAP
tBTA_JV_STATUS BTA_JvL2capConnect(tBTA_SEC sec_mask, uint32_t role, uint16_t remote_psm, uint16_t rx_mtu,
                                  const BD_ADDR peer_bd_addr, tBTA_JV_L2CAP_CBACK p_cback);
tBTA_JV_STATUS BTA_JvL2capClose(uint32_t handle);
tBTA_JV_STATUS BTA_JvL2capStartServer(tBTA_SEC sec_mask, uint32_t role, uint16_t local_psm, uint16_t rx_mtu,
                                      tBTA_JV_L2CAP_CBACK p_cback);
tBTA_JV_STATUS BTA_JvL2capStopServer(uint16_t local_psm);
// Read and receive post to the stack task, which reads and calls the
// socket's callback (events 22 and 23) with the buffer given here.
tBTA_JV_STATUS BTA_JvL2capRead(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len);
tBTA_JV_STATUS BTA_JvL2capReceive(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len);
// The bytes waiting as the stack task last counted them after a receive or a
// read.
tBTA_JV_STATUS BTA_JvL2capReady(uint32_t handle, uint32_t* p_data_size);
tBTA_JV_STATUS BTA_JvL2capWrite(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len);

// ---------------------------------------------------------------- RFCOMM
tBTA_JV_STATUS BTA_JvRfcommConnect(tBTA_SEC sec_mask, uint32_t role, uint8_t remote_scn,
                                   const BD_ADDR peer_bd_addr, tBTA_JV_RFCOMM_CBACK p_cback);
tBTA_JV_STATUS BTA_JvRfcommClose(uint32_t handle);
tBTA_JV_STATUS BTA_JvRfcommStartServer(tBTA_SEC sec_mask, uint32_t role, uint8_t local_scn, uint8_t max_session,
                                       tBTA_JV_RFCOMM_CBACK p_cback);
tBTA_JV_STATUS BTA_JvRfcommStopServer(uint8_t local_scn);
tBTA_JV_STATUS BTA_JvRfcommRead(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len);
tBTA_JV_STATUS BTA_JvRfcommReady(uint32_t handle, uint32_t* p_data_size);
tBTA_JV_STATUS BTA_JvRfcommWrite(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len);
uint16_t BTA_JvRfcommGetPortHdl(uint32_t handle);

// ---------------------------------------------------------------- power management
tBTA_JV_STATUS BTA_JVSetPmProfile(uint32_t handle, uint8_t app_id, tBTA_JV_DM_CBACK p_cback);
tBTA_JV_STATUS BTA_JVNotifyPmStateChange(uint8_t state, uint32_t handle);

// Call-out (implemented by the framework adapter): data of sockets whose
// callback set the use-call-out flag.
void bta_jv_co_rfc_data(uint32_t handle, uint8_t* p_data, uint16_t len);
