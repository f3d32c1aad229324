// GAP: a thin profile layer over the device manager (inquiry, remote-name
// and discovery requests with one completion callback each, find-a-device-
// by-name, class-of-device editing, scan and pairable modes, pass-throughs
// to the security manager) and connection-oriented channels over L2CAP.
// Everything is called in the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/btm/btm_inq.h"
#include "stack/btm/btm_sdp.h"
#include "stack/btm/btm_sec.h"
#include "stack/l2cap/l2c_api.h"

// Results (gap_status).
inline constexpr uint16_t GAP_SUCCESS = 0;
inline constexpr uint16_t GAP_ERR_NOT_SUPPORTED = 0x0101;
inline constexpr uint16_t GAP_EOINQDB = 0x0102;  // no (further) results
inline constexpr uint16_t GAP_ERR_BUSY = 0x0103;
inline constexpr uint16_t GAP_ERR_NO_CTRL_BLK = 0x0104;
inline constexpr uint16_t GAP_ERR_ILL_MODE = 0x0107;
inline constexpr uint16_t GAP_ERR_ILL_INQ_TIME = 0x0108;
inline constexpr uint16_t GAP_ERR_ILL_PARM = 0x0109;
inline constexpr uint16_t GAP_CMD_INITIATED = 0x010B;
inline constexpr uint16_t GAP_DEVICE_NOT_UP = 0x010C;
inline constexpr uint16_t GAP_BAD_BD_ADDR = 0x010D;
inline constexpr uint16_t GAP_ERR_BAD_HANDLE = 0x010E;
inline constexpr uint16_t GAP_ERR_BUF_OFFSET = 0x010F;
inline constexpr uint16_t GAP_ERR_BAD_STATE = 0x0110;
inline constexpr uint16_t GAP_NO_DATA_AVAIL = 0x0111;
inline constexpr uint16_t GAP_ERR_CONGESTED = 0x0112;  // no buffer
inline constexpr uint16_t GAP_ERR_PROCESSING = 0x0114;
inline constexpr uint16_t GAP_ERR_TIMEOUT = 0x0115;

// Request kinds, and the events of the completion callbacks.
inline constexpr uint16_t GAP_EVT_INQUIRY_RESULTS_EVT = 1;
inline constexpr uint16_t GAP_EVT_INQUIRY_COMPLETE_EVT = 2;
inline constexpr uint16_t GAP_EVT_DISCOVERY_COMPLETE_EVT = 3;
inline constexpr uint16_t GAP_EVT_REM_NAME_COMPLETE_EVT = 4;
inline constexpr uint16_t GAP_EVT_FIND_ADDR_COMPLETE_EVT = 5;

// Pairable modes.
inline constexpr uint16_t GAP_DISALLOW_PAIRING = 0;
inline constexpr uint16_t GAP_ALLOW_PAIRING = 1;

// Commands of GAP_SetDeviceClass.
inline constexpr uint8_t GAP_SET_COD_MAJOR_MINOR = 0x01;
inline constexpr uint8_t GAP_SET_COD_SERVICE_CLASS = 0x02;
inline constexpr uint8_t GAP_CLR_COD_SERVICE_CLASS = 0x04;
inline constexpr uint8_t GAP_SET_COD_ALL = 0x08;
inline constexpr uint8_t GAP_INIT_COD = 0x0A;

inline constexpr int GAP_MAX_FIND_NAME_LEN = 127;

// Callback of a request: (event, result record). Inquiry completion gives a
// gap_inq_cmpl, a remote name a tBTM_REMOTE_DEV_NAME with a gap_status in its
// status, discovery the device manager's uint16_t SDP result (or null after
// a reset), inquiry results a tBTM_INQ_RESULTS, find-by-name a gap_find_addr_results.
using gap_callback = void (*)(uint16_t event, void* p_data);

struct gap_inq_cmpl {
  uint16_t status;
  uint8_t num_results;
};

struct gap_find_addr_results {
  uint16_t status;
  BD_ADDR bd_addr;
};

struct gap_cod_fields {
  uint8_t minor;
  uint8_t major;
  uint16_t service;
};

// Requests and wrappers.
void GAP_Init();
uint8_t GAP_SetTraceLevel(uint8_t new_level);
uint16_t GAP_StartInquiry(const tBTM_INQ_PARMS* p_inq_parms, gap_callback p_results_cb, gap_callback p_cmpl_cb);
uint16_t GAP_StartPeriodicInquiry(const tBTM_INQ_PARMS* p_inq_parms, uint16_t min_time, uint16_t max_time,
                                  gap_callback p_results_cb);
uint16_t GAP_CancelInquiry();
uint16_t GAP_CancelPeriodicInquiry();
uint16_t GAP_StartDiscovery(gap_callback p_cmpl_cb);
uint16_t GAP_GetRemoteDeviceName(const BD_ADDR addr, gap_callback p_cmpl_cb);
uint16_t GAP_GetFirstInquiryResult(tBTM_INQ_RESULTS* p_results);
uint16_t GAP_GetNextInquiryResult(tBTM_INQ_RESULTS* p_results);
uint16_t GAP_FindAddrByName(const char* p_name, const tBTM_INQ_PARMS* p_inq_parms, gap_callback p_addr_cb,
                            BD_ADDR bd_addr);
uint16_t GAP_ReadLocalDeviceInfo();
uint16_t GAP_SetPairableMode(uint16_t mode, BOOLEAN connect_only_paired);
uint16_t GAP_ReadDeviceClass(gap_cod_fields* p_cod);
uint16_t GAP_SetDeviceClass(gap_cod_fields* p_cod, uint8_t cmd);
BOOLEAN gap_is_service_busy(uint16_t request);

// Pass-throughs.
uint16_t GAP_SetDiscoverableMode(uint16_t mode, uint16_t duration, uint16_t interval);
uint16_t GAP_SetConnectableMode(uint16_t mode, uint16_t duration, uint16_t interval);
uint16_t GAP_ReadDiscoverableMode(uint16_t* duration, uint16_t* interval);
uint16_t GAP_ReadConnectableMode(uint16_t* duration, uint16_t* interval);
void GAP_SetDiscoveryParams(uint16_t num_uuid, const bt_uuid_rec* p_uuid_list, uint16_t num_attr,
                            const uint16_t* p_attr_list);
void GAP_SetSecurityMode(uint8_t sec_mode);
BOOLEAN GAP_SecRegister(const tBTM_APPL_INFO* p_cb_info);
uint8_t GAP_Bond(const BD_ADDR bd_addr, uint8_t pin_len, const uint8_t* p_pin, const uint32_t* trusted_mask);
void GAP_PinRsp(const BD_ADDR bd_addr, uint8_t res, uint8_t pin_len, const uint8_t* p_pin,
                const uint32_t* trusted_mask);
void GAP_AuthorizeRsp(const BD_ADDR bd_addr, uint8_t res, const uint32_t* trusted_mask);

// The device manager's result as a gap_status.
uint16_t gap_convert_btm_status(uint8_t btm_status);

// ------------------------------------------------------------------------
// Connection-oriented channels.

inline constexpr uint16_t GAP_INVALID_HANDLE = 0xFFFF;
inline constexpr int GAP_MAX_CONNECTIONS = 8;

// Events of a channel's callback.
inline constexpr uint16_t GAP_EVT_CONN_OPENED = 0x0100;
inline constexpr uint16_t GAP_EVT_CONN_CLOSED = 0x0101;
inline constexpr uint16_t GAP_EVT_CONN_DATA_AVAIL = 0x0102;
inline constexpr uint16_t GAP_EVT_CONN_CONGESTED = 0x0103;
inline constexpr uint16_t GAP_EVT_CONN_UNCONGESTED = 0x0104;

using gap_conn_callback = void (*)(uint16_t gap_handle, uint16_t event);

uint16_t GAP_ConnOpen(const char* p_serv_name, uint8_t service_id, BOOLEAN is_server, const BD_ADDR p_rem_bda,
                      uint16_t psm, const l2c_cfg_info* p_cfg, uint16_t security, uint8_t chan_mode_mask,
                      gap_conn_callback p_cb);
uint16_t GAP_ConnClose(uint16_t gap_handle);
uint16_t GAP_ConnReadData(uint16_t gap_handle, uint8_t* p_data, uint16_t max_len, uint16_t* p_len);
uint16_t GAP_GetRxQueueCnt(uint16_t gap_handle, uint32_t* p_rx_queue_count);
uint16_t GAP_ConnBTRead(uint16_t gap_handle, BT_HDR** pp_buf);
uint16_t GAP_ConnBTWrite(uint16_t gap_handle, BT_HDR* p_buf);
uint16_t GAP_ConnWriteData(uint16_t gap_handle, const uint8_t* p_data, uint16_t max_len, uint16_t* p_len);
uint16_t GAP_ConnReconfig(uint16_t gap_handle, const l2c_cfg_info* p_cfg);
uint16_t GAP_ConnSetIdleTimeout(uint16_t gap_handle, uint16_t timeout);
const uint8_t* GAP_ConnGetRemoteAddr(uint16_t gap_handle);
uint16_t GAP_ConnGetRemMtuSize(uint16_t gap_handle);
uint16_t GAP_ConnGetL2CAPCid(uint16_t gap_handle);
