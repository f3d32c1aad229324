// File-transfer server (application module 8): lets a peer browse, read,
// write and delete files below one root folder over OBEX, in the folder-
// browsing service of the File Transfer Profile. Every operation is offered
// to the application as an access request first; the files are reached only
// through the file-system call-outs.
#pragma once

#include <cstdint>

#include "app/sys/bta_sys.h"
#include "kernel/bt_types.h"

// Operations (tBTA_FT_OPER); 0 is the notice of a folder listing.
using tBTA_FT_OPER = uint8_t;
inline constexpr tBTA_FT_OPER BTA_FT_OPER_GET_LIST = 0;
inline constexpr tBTA_FT_OPER BTA_FT_OPER_PUT = 1;
inline constexpr tBTA_FT_OPER BTA_FT_OPER_GET = 2;
inline constexpr tBTA_FT_OPER BTA_FT_OPER_DEL_FILE = 3;
inline constexpr tBTA_FT_OPER BTA_FT_OPER_DEL_DIR = 4;
inline constexpr tBTA_FT_OPER BTA_FT_OPER_CHG_DIR = 5;
inline constexpr tBTA_FT_OPER BTA_FT_OPER_MK_DIR = 6;

// Access answers of BTA_FtsAccessRsp.
inline constexpr uint8_t BTA_FT_ACCESS_ALLOW = 0;
inline constexpr uint8_t BTA_FT_ACCESS_FORBID = 1;

// Callback events (bta_fts_evt).
using tBTA_FTS_EVT = uint8_t;
inline constexpr tBTA_FTS_EVT BTA_FTS_ENABLE_EVT = 0;
inline constexpr tBTA_FTS_EVT BTA_FTS_OPEN_EVT = 1;
inline constexpr tBTA_FTS_EVT BTA_FTS_CLOSE_EVT = 2;
inline constexpr tBTA_FTS_EVT BTA_FTS_AUTH_EVT = 3;
inline constexpr tBTA_FTS_EVT BTA_FTS_ACCESS_EVT = 4;
inline constexpr tBTA_FTS_EVT BTA_FTS_PROGRESS_EVT = 5;
inline constexpr tBTA_FTS_EVT BTA_FTS_PUT_CMPL_EVT = 6;
inline constexpr tBTA_FTS_EVT BTA_FTS_GET_CMPL_EVT = 7;
inline constexpr tBTA_FTS_EVT BTA_FTS_DEL_CMPL_EVT = 8;
inline constexpr tBTA_FTS_EVT BTA_FTS_DISABLE_EVT = 9;

inline constexpr size_t BTA_FTS_SERVICE_NAME_LEN = 35;
inline constexpr size_t BTA_FTS_REALM_LEN = 30;
inline constexpr size_t BTA_FTS_PASSWORD_LEN = 16;
inline constexpr size_t BTA_FTS_USERID_LEN = 30;
inline constexpr size_t BTA_FTS_DEV_NAME_LEN = 126;

// Records of the callback events; valid only during the call.
struct tBTA_FTS_ENABLE {
  tBTA_STATUS status;  // BTA_SUCCESS when the server listens
};
struct tBTA_FTS_AUTH {
  const uint8_t* p_userid;  // not zero-terminated
  uint8_t userid_len;
  BOOLEAN userid_required;
};
struct tBTA_FTS_ACCESS {
  char* p_name;  // full path of the operation
  uint32_t size;  // Length header of a put, else all ones
  char dev_name[BTA_FTS_DEV_NAME_LEN + 1];
  tBTA_FT_OPER oper;
  BD_ADDR bd_addr;
};
struct tBTA_FTS_PROGRESS {
  uint32_t file_size;  // all ones when unknown
  uint16_t bytes;      // transferred in this step
};
struct tBTA_FTS_OBJECT {
  const char* p_name;  // full path
  tBTA_STATUS status;
};
union tBTA_FTS {
  tBTA_FTS_ENABLE enable;
  BD_ADDR bd_addr;
  tBTA_FTS_AUTH auth;
  tBTA_FTS_ACCESS access;
  tBTA_FTS_PROGRESS prog;
  tBTA_FTS_OBJECT obj;
};
using tBTA_FTS_CBACK = void (*)(tBTA_FTS_EVT event, tBTA_FTS* p_data);

// API: each call copies its arguments into a message and posts it.
void BTA_FtsEnable(uint8_t sec_mask, const char* p_service_name, const char* p_root_path, BOOLEAN enable_auth,
                   uint8_t realm_len, const uint8_t* p_realm, tBTA_FTS_CBACK p_cback, uint8_t app_id);
void BTA_FtsDisable();
void BTA_FtsClose();
void BTA_FtsAuthRsp(const char* p_password, const char* p_userid);
void BTA_FtsAccessRsp(tBTA_FT_OPER oper, uint8_t access, const char* p_name);

// Event handler registered under module id 8.
BOOLEAN bta_fts_hdl_event(BT_HDR* p_msg);
