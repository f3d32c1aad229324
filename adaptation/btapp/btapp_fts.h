// File-transfer server adapter: the framework's FTP server service (FTPS)
// in front of the application layer's file-transfer server.
#pragma once

#include <cstdint>

#include "adaptation/zml-if/zml_if_msg_ids.h"
#include "app/fts/bta_fts_api.h"

// The control messages of the FTPS subsystem (ZMLIF_FTPS_*) are rows of
// adaptation/zml-if/zml_if_msg_ids.def.

// Layout of the access request and its answer.
inline constexpr uint16_t BTAPP_FTS_ACC_OPER = 0;
inline constexpr uint16_t BTAPP_FTS_ACC_ACCESS = 1;
inline constexpr uint16_t BTAPP_FTS_ACC_SIZE = 2;
inline constexpr uint16_t BTAPP_FTS_ACC_ADDR = 6;
inline constexpr uint16_t BTAPP_FTS_ACC_DEV_NAME = 12;
inline constexpr uint16_t BTAPP_FTS_ACC_DEV_NAME_LEN = 32;
inline constexpr uint16_t BTAPP_FTS_ACC_NAME = 44;
// Completion: the name, zero-filled, then the status and a zero byte.
inline constexpr uint16_t BTAPP_FTS_CMPL_NAME_LEN = 550;
inline constexpr uint16_t BTAPP_FTS_CMPL_LEN = 552;

// Settings of the server.
inline constexpr const char* BTAPP_FTS_ROOT_PROP = "service.tzel.bt.FTS_ROOT_FOLDER";
inline constexpr const char* BTAPP_FTS_ROOT_DEFAULT = "/mnt/sdcard";
inline constexpr const char* BTAPP_FTS_AUTH_PROP = "service.tzel.bt.fts_auth";          // 1: challenge clients
inline constexpr const char* BTAPP_FTS_PASSWORD_PROP = "service.tzel.bt.fts_password";  // default empty
inline constexpr const char* BTAPP_FTS_USERID_PROP = "service.tzel.bt.fts_userid";      // default "Guest"
inline constexpr const char* BTAPP_FTS_USERID_DEFAULT = "Guest";
inline constexpr const char* BTAPP_FTS_SERVICE_NAME = "OBEX File Transfer";
inline constexpr uint8_t BTAPP_FTS_SEC_MASK = 0x37;
inline constexpr uint8_t BTAPP_FTS_APP_ID = 4;
// Progress messages at most this often (the first of an operation at once).
inline constexpr uint32_t BTAPP_FTS_PROGRESS_MS = 1000;

void btapp_fts_init();
void btapp_fts_disable();
void btapp_fts_on_rx_enable();
void btapp_fts_on_rx_ctrl(int handle, uint16_t id, uint8_t* params);
void btui_fts_cback(tBTA_FTS_EVT event, tBTA_FTS* p_data);

// Builds the access request of a server access record; the length written.
uint16_t btapp_fts_build_access(uint8_t* p_out, uint16_t size, const tBTA_FTS_ACCESS* p_acc);
