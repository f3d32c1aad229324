// Inquiry, remote names, scan modes and extended inquiry response of the
// device manager: inquiries (once or periodic) with an event filter, the
// 40-entry inquiry database, one remote-name request at a time, the
// discoverable and connectable modes, and the EIR helpers with their service
// mask. Everything runs in the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"
#include "stack/btm/btm_api.h"

inline constexpr uint8_t BTM_REM_NAME_FAILED = 9;  // result of a failed remote-name request

inline constexpr int BTM_INQ_DB_SIZE = 40;
inline constexpr uint16_t BTM_INQ_MAX_RESPONSES = 40;  // inquiry responses the host keeps per inquiry
inline constexpr uint16_t BTM_INQ_BD_DB_CAPACITY = 142;  // seen-address list entries
inline constexpr uint16_t BTM_RMT_NAME_TIMEOUT = 40;      // seconds of a remote-name request
inline constexpr uint16_t BTM_MAX_REM_BD_NAME_LEN = 248;
inline constexpr uint16_t BTM_EIR_MAX_LEN = 240;  // extended inquiry response data
inline constexpr int BTM_EIR_SERVICE_ARRAY_SIZE = 2;
inline constexpr int BTM_EIR_MAX_SERVICES = 46;

// Inquiry modes of the caller (btm_inq_params.mode).
inline constexpr uint8_t BTM_GENERAL_INQUIRY = 0;
inline constexpr uint8_t BTM_LIMITED_INQUIRY = 1;

// Active mask.
inline constexpr uint8_t BTM_GENERAL_INQUIRY_ACTIVE = 0x01;
inline constexpr uint8_t BTM_LIMITED_INQUIRY_ACTIVE = 0x02;
inline constexpr uint8_t BTM_SSP_INQUIRY_ACTIVE = 0x04;
inline constexpr uint8_t BTM_PERIODIC_INQUIRY_ACTIVE = 0x08;

// Inquiry states.
inline constexpr uint8_t BTM_INQ_INACTIVE_STATE = 0;
inline constexpr uint8_t BTM_INQ_CLR_FILT_STATE = 1;
inline constexpr uint8_t BTM_INQ_SET_FILT_STATE = 2;
inline constexpr uint8_t BTM_INQ_ACTIVE_STATE = 3;

// Filter condition types.
inline constexpr uint8_t BTM_CLR_INQUIRY_FILTER = 0;
inline constexpr uint8_t BTM_FILTER_COND_DEVICE_CLASS = 1;
inline constexpr uint8_t BTM_FILTER_COND_BD_ADDR = 2;
inline constexpr uint8_t BTM_FILTER_COND_LEN = 6;

// Scan modes.
inline constexpr uint16_t BTM_NON_DISCOVERABLE = 0;
inline constexpr uint16_t BTM_LIMITED_DISCOVERABLE = 1;
inline constexpr uint16_t BTM_GENERAL_DISCOVERABLE = 2;
inline constexpr uint16_t BTM_NON_CONNECTABLE = 0;
inline constexpr uint16_t BTM_CONNECTABLE = 1;

// Inquiry result modes of the HCI events.
inline constexpr uint8_t BTM_INQ_RESULT_STANDARD = 0;
inline constexpr uint8_t BTM_INQ_RESULT_WITH_RSSI = 1;
inline constexpr uint8_t BTM_INQ_RESULT_EXTENDED = 2;

inline constexpr int8_t BTM_INQ_RES_IGNORE_RSSI = 127;

// EIR data types (Core v2.1, Vol 3, Part C, 8; Assigned Numbers).
inline constexpr uint8_t BTM_EIR_MORE_16BITS_UUID_TYPE = 0x02;
inline constexpr uint8_t BTM_EIR_COMPLETE_16BITS_UUID_TYPE = 0x03;
inline constexpr uint8_t BTM_EIR_MORE_32BITS_UUID_TYPE = 0x04;
inline constexpr uint8_t BTM_EIR_COMPLETE_32BITS_UUID_TYPE = 0x05;
inline constexpr uint8_t BTM_EIR_MORE_128BITS_UUID_TYPE = 0x06;
inline constexpr uint8_t BTM_EIR_COMPLETE_128BITS_UUID_TYPE = 0x07;

// BTM_HasInquiryEirService answers.
inline constexpr uint8_t BTM_EIR_FOUND = 0;
inline constexpr uint8_t BTM_EIR_NOT_FOUND = 1;
inline constexpr uint8_t BTM_EIR_UNKNOWN = 2;

struct tBTM_INQ_PARMS {
  uint8_t mode;      // 0 general, 1 limited
  uint8_t duration;  // 1.28 s units
  uint8_t max_resps; // 0 = no limit
  uint8_t report_dup;  // report RSSI updates
  uint8_t filter_cond_type;
  uint8_t filter_cond[BTM_FILTER_COND_LEN];  // class and mask, or an address
};

struct tBTM_INQ_RESULTS {
  uint16_t clock_offset;  // bit 15 set when valid
  BD_ADDR remote_bd_addr;
  DEV_CLASS dev_class;
  uint8_t page_scan_rep_mode;
  uint8_t page_scan_per_mode;
  uint8_t page_scan_mode;
  int8_t rssi;  // 127 when unknown
  uint32_t eir_uuid[BTM_EIR_SERVICE_ARRAY_SIZE];
  uint8_t eir_complete_list;
};

struct tBTM_INQ_INFO {
  tBTM_INQ_RESULTS results;
  BOOLEAN appl_knows_rem_name;  // owned by the application layer
};

struct tINQ_DB_ENT {
  uint32_t time_of_resp;  // kernel ticks of the last new report
  uint32_t inq_count;     // inquiry counter at the last new report
  tBTM_INQ_INFO inq_info;
  uint8_t in_use;
};

struct tBTM_INQUIRY_CMPL {
  uint8_t status;
  uint8_t num_resp;
};

struct tBTM_REMOTE_DEV_NAME {
  uint16_t status;  // 0, 9 failed, 12 reset
  uint16_t length;
  BD_NAME remote_bd_name;
};

struct tBTM_INQ_TXPWR_RESULTS {
  uint8_t status;
  uint8_t hci_status;
  int8_t tx_power;
};

using tBTM_INQ_RESULTS_CB = void (*)(tBTM_INQ_RESULTS* p_inq_results, const uint8_t* p_eir);
using tBTM_INQ_DB_CHANGE_CB = void (*)(void* p1, BOOLEAN is_new);
using tBTM_INQ_FILTER_CB = BOOLEAN (*)(const BD_ADDR bda, const DEV_CLASS dc);

extern const uint16_t BTM_EIR_UUID_LKUP_TBL[BTM_EIR_MAX_SERVICES];

// Inquiry.
void btm_inq_db_init();
void btm_inq_db_reset();
void btm_inq_check_ageing();
uint8_t BTM_StartInquiry(const tBTM_INQ_PARMS* p_inqparms, tBTM_INQ_RESULTS_CB p_results_cb,
                         tBTM_CMPL_CB p_cmpl_cb);
uint8_t BTM_SetPeriodicInquiryMode(const tBTM_INQ_PARMS* p_inqparms, uint16_t max_delay, uint16_t min_delay,
                                   tBTM_INQ_RESULTS_CB p_results_cb);
uint8_t BTM_CancelInquiry();
uint8_t BTM_CancelPeriodicInquiry();
uint8_t BTM_IsInquiryActive();
void btm_inq_stop_on_ssp();
void btm_inq_clear_ssp();

// Inquiry database.
tBTM_INQ_INFO* BTM_InqDbRead(const BD_ADDR p_bda);
tBTM_INQ_INFO* BTM_InqDbFirst();
tBTM_INQ_INFO* BTM_InqDbNext(tBTM_INQ_INFO* p_cur);
tBTM_INQ_INFO* BTM_InqFirstResult();
tBTM_INQ_INFO* BTM_InqNextResult(tBTM_INQ_INFO* p_cur);
uint16_t BTM_ReadNumInqDbEntries();
uint8_t BTM_ClearInqDb(const uint8_t* p_bda);
uint8_t BTM_InquiryRegisterForChanges(tBTM_INQ_DB_CHANGE_CB p_cb);
void BTM_SetInquiryFilterCallback(tBTM_INQ_FILTER_CB p_callback);

// Remote names.
uint8_t BTM_ReadRemoteDeviceName(const BD_ADDR remote_bda, tBTM_CMPL_CB p_cb);
inline constexpr uint8_t BTM_RMT_NAME_EXT = 1;  // the application's request
inline constexpr uint8_t BTM_RMT_NAME_SEC = 2;  // the security manager's
uint8_t btm_initiate_rem_name(const BD_ADDR remote_bda, tBTM_INQ_INFO* p_cur, uint8_t origin,
                              uint32_t timeout_s, tBTM_CMPL_CB p_cb);
uint8_t BTM_CancelRemoteDeviceName();

// Scan modes.
uint8_t BTM_SetDiscoverability(uint16_t inq_mode, uint16_t window, uint16_t interval);
uint8_t BTM_SetConnectability(uint16_t page_mode, uint16_t window, uint16_t interval);
uint16_t BTM_ReadDiscoverability(uint16_t* p_window, uint16_t* p_interval);
uint16_t BTM_ReadConnectability(uint16_t* p_window, uint16_t* p_interval);
uint8_t BTM_SetInquiryMode(uint8_t mode);
uint8_t BTM_SetPageScanType(uint16_t scan_type);
uint8_t BTM_SetInquiryScanType(uint16_t scan_type);
uint8_t BTM_WriteInquiryTxPower(int8_t tx_power);
uint8_t BTM_ReadInquiryRspTxPower(tBTM_CMPL_CB p_cb);

// Extended inquiry response.
const uint8_t* BTM_CheckEirData(const uint8_t* p_eir, uint8_t type, uint8_t* p_length);
// The walk over one received EIR of eir_len bytes (at most 240 are looked at).
const uint8_t* btm_eir_find(const uint8_t* p_eir, size_t eir_len, uint8_t type, uint8_t* p_length);
uint8_t BTM_GetEirUuidList(const uint8_t* p_eir, uint8_t uuid_size, uint8_t* p_num_uuid, uint8_t* p_uuid_list,
                           uint8_t max_num_uuid);
BOOLEAN BTM_HasEirService(const uint32_t* p_eir_uuid, uint16_t uuid16);
void BTM_AddEirService(uint32_t* p_eir_uuid, uint16_t uuid16);
void BTM_RemoveEirService(uint32_t* p_eir_uuid, uint16_t uuid16);
uint8_t BTM_HasInquiryEirService(const tBTM_INQ_RESULTS* p_results, uint16_t uuid16);
uint8_t BTM_GetEirSupportedServices(const uint32_t* p_eir_uuid, uint8_t** p, uint8_t max_num_uuid16,
                                    uint8_t* p_num_uuid16);
uint8_t BTM_WriteEIR(BT_HDR* p_buff);
// Fills a result's service mask from received EIR data of eir_len bytes.
void btm_set_eir_uuid(const uint8_t* p_eir, size_t eir_len, tBTM_INQ_RESULTS* p_results);
