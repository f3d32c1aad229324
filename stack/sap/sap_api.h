// The SIM access server: the interface of the SIM-access module of the
// application layer. Called in the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

enum sap_cback_evt : uint8_t {
  SAP_RFC_OPEN_EVT = 0,
  SAP_RFC_CLOSE_EVT = 1,
  SAP_CONNECT_REQ_EVT = 2,
  SAP_DISCONNECT_REQ_EVT = 3,
  SAP_TRANSFER_APDU_REQ_EVT = 4,
  SAP_TRANSFER_ATR_REQ_EVT = 5,
  SAP_POWER_SIM_ON_REQ_EVT = 6,
  SAP_POWER_SIM_OFF_REQ_EVT = 7,
  SAP_RESET_SIM_REQ_EVT = 8,
  SAP_TRANSFER_CARD_READER_STATUS_REQ_EVT = 9,
};

// data: the peer address (event 0), the MaxMsgSize as uint16_t (event 2),
// the BT_HDR of the command APDU (event 4, passed to the callee), else null.
using sap_cback = void (*)(uint8_t event, void* p_data);

struct sap_server_cfg {
  sap_cback p_cback;
  uint16_t mtu;
  uint8_t scn;
  uint8_t sec_mask;
  const char* p_service_name;
};

inline constexpr uint8_t SAP_SUCCESS = 0;
inline constexpr uint8_t SAP_ERR_RFCOMM = 1;
inline constexpr uint8_t SAP_ERR_RUNNING = 2;
inline constexpr uint8_t SAP_ERR_RECORD = 3;
inline constexpr uint8_t SAP_ERR_SECURITY = 4;

void SAP_Init();
// Adds the SIM Access record to the record of sdp_handle; 0, or 3 when an
// attribute could not be added.
uint8_t SAP_AddRecord(const char* p_service_name, uint8_t scn, uint32_t sdp_handle);
uint8_t SAP_StartServer(const sap_server_cfg* p_cfg);
void SAP_StopServer();
BT_HDR* SAP_GetMsgBuf(uint16_t length);

void SAP_ConnectRsp(uint8_t status, uint16_t max_msg_size, uint8_t card_status);
void SAP_DisconnectRsp();
void SAP_DisconnectInd(uint8_t type);
void SAP_StatusInd(uint8_t status);
void SAP_TransferApduReq(BT_HDR* p_buf);
void SAP_TransferApduRsp(uint8_t result, BT_HDR* p_buf);
void SAP_TransferAtrRsp(uint8_t result, BT_HDR* p_buf);
void SAP_PowerSimOffRsp(uint8_t result);
void SAP_PowerSimOnRsp(uint8_t result);
void SAP_ResetSimRsp(uint8_t result);
void SAP_CardReaderStatusRsp(uint8_t result, uint8_t status);
