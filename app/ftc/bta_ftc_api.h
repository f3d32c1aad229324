// File-transfer client (application module 10): connects to a peer's
// folder-browsing, phonebook-access or object-push service (found by a
// service search) and moves files, listings and phonebooks over OBEX. The
// module registers its id when it is enabled; every request is a message.
#pragma once

#include <cstdint>

#include "app/sys/bta_sys.h"
#include "kernel/bt_types.h"

// Client status (bta_ftc_status).
using tBTA_FTC_STATUS = uint8_t;
inline constexpr tBTA_FTC_STATUS BTA_FTC_OK = 0;
inline constexpr tBTA_FTC_STATUS BTA_FTC_FAIL = 1;
inline constexpr tBTA_FTC_STATUS BTA_FTC_NO_PERMISSION = 2;
inline constexpr tBTA_FTC_STATUS BTA_FTC_NOT_FOUND = 3;
inline constexpr tBTA_FTC_STATUS BTA_FTC_FULL = 4;
inline constexpr tBTA_FTC_STATUS BTA_FTC_BUSY = 5;
inline constexpr tBTA_FTC_STATUS BTA_FTC_ABORTED = 6;
inline constexpr tBTA_FTC_STATUS BTA_FTC_SERVICE_UNAV = 7;
inline constexpr tBTA_FTC_STATUS BTA_FTC_SDP_NOT_STARTED = 8;
inline constexpr tBTA_FTC_STATUS BTA_FTC_NO_CONNECT_BUF = 9;
inline constexpr tBTA_FTC_STATUS BTA_FTC_OBX_TOUT = 10;
inline constexpr tBTA_FTC_STATUS BTA_FTC_NO_BODY = 36;  // a listing response without body

// Callback events (bta_ftc_evt).
using tBTA_FTC_EVT = uint8_t;
inline constexpr tBTA_FTC_EVT BTA_FTC_ENABLE_EVT = 0;
inline constexpr tBTA_FTC_EVT BTA_FTC_OPEN_EVT = 1;
inline constexpr tBTA_FTC_EVT BTA_FTC_CLOSE_EVT = 2;
inline constexpr tBTA_FTC_EVT BTA_FTC_AUTH_EVT = 3;
inline constexpr tBTA_FTC_EVT BTA_FTC_LIST_EVT = 4;
inline constexpr tBTA_FTC_EVT BTA_FTC_PROGRESS_EVT = 5;
inline constexpr tBTA_FTC_EVT BTA_FTC_PUTFILE_EVT = 6;
inline constexpr tBTA_FTC_EVT BTA_FTC_GETFILE_EVT = 7;
inline constexpr tBTA_FTC_EVT BTA_FTC_BI_CAPS_EVT = 8;
inline constexpr tBTA_FTC_EVT BTA_FTC_THUMBNAIL_EVT = 9;
inline constexpr tBTA_FTC_EVT BTA_FTC_CHDIR_EVT = 10;
inline constexpr tBTA_FTC_EVT BTA_FTC_MKDIR_EVT = 11;
inline constexpr tBTA_FTC_EVT BTA_FTC_REMOVE_EVT = 12;
inline constexpr tBTA_FTC_EVT BTA_FTC_PHONEBOOK_EVT = 13;

// Service bits of an open (bta_service_mask bits).
inline constexpr uint32_t BTA_FTC_SERVICE_OPP = 1u << 7;
inline constexpr uint32_t BTA_FTC_SERVICE_FTP = 1u << 8;
inline constexpr uint32_t BTA_FTC_SERVICE_BIP = 1u << 13;
inline constexpr uint32_t BTA_FTC_SERVICE_PBAP = 1u << 22;

// Kinds of a get (obj_type).
inline constexpr uint8_t BTA_FTC_GET_FILE = 0;
inline constexpr uint8_t BTA_FTC_GET_CARD = 1;
inline constexpr uint8_t BTA_FTC_GET_PB = 2;  // a whole phonebook

// Change-folder flags.
inline constexpr uint8_t BTA_FTC_FLAG_NONE = 0;
inline constexpr uint8_t BTA_FTC_FLAG_BACKUP = 1;  // to the parent

// Phonebook pull parameters (with a get).
struct tBTA_FTC_FILTER_PARAM {
  uint32_t filter;
  uint16_t max_list_count;
  uint16_t list_start_offset;
  uint8_t format;  // 0 vCard 2.1, 1 vCard 3.0, other: not sent
};
// vCard listing parameters (with a listing).
struct tBTA_FTC_LST_PARAM {
  const char* p_value;      // search value, or null
  uint16_t max_list_count;  // 0xFFFF: not sent
  uint16_t list_start_offset;  // 0: not sent
  uint8_t order;            // 3 or more: not sent
  uint8_t attribute;        // 3 or more: not sent
};

struct tBTA_FTC_OPEN {
  uint8_t service;  // bta_service_id: 8 file transfer, 22 phonebook, 7 object push, 13 imaging
  uint16_t version;
};
struct tBTA_FTC_AUTH {
  const uint8_t* p_realm;
  uint8_t realm_len;
  uint8_t realm_charset;
  BOOLEAN userid_required;
};
struct tBTA_FTC_PB_PARAM {
  uint16_t pb_size;
  BOOLEAN pb_size_present;
  uint8_t new_missed_calls;
  BOOLEAN missed_present;
};
struct tBTA_FTC_LIST {
  const tBTA_FTC_PB_PARAM* p_param;
  const uint8_t* p_data;  // valid only during the call
  uint16_t len;
  BOOLEAN final;
  tBTA_FTC_STATUS status;
};
struct tBTA_FTC_PROGRESS {
  uint32_t file_size;  // all ones when unknown
  uint16_t bytes;
};
struct tBTA_FTC_THUMB {
  const char* p_name;
  char handle[8];
};
union tBTA_FTC {
  tBTA_FTC_STATUS status;
  tBTA_FTC_OPEN open;
  tBTA_FTC_AUTH auth;
  tBTA_FTC_LIST list;
  tBTA_FTC_PROGRESS prog;
  tBTA_FTC_THUMB thumb;
  tBTA_FTC_PB_PARAM pb;
  const void* p_xml;
};
using tBTA_FTC_CBACK = void (*)(tBTA_FTC_EVT event, tBTA_FTC* p_data);

// Requests: each copies its arguments into a message (0xA00 .. 0xA1D) and
// posts it. Any thread.
void BTA_FtcEnable(tBTA_FTC_CBACK p_cback, uint8_t app_id);
void BTA_FtcDisable();
void BTA_FtcOpen(const BD_ADDR bd_addr, uint8_t sec_mask, uint32_t services);
void BTA_FtcClose();
void BTA_FtcPutFile(const char* p_local_path);
void BTA_FtcGetFile(const char* p_rem_name, const char* p_local_path, const tBTA_FTC_FILTER_PARAM* p_param,
                    uint8_t obj_type);
// p_dir null continues a listing; empty or "." lists the current folder.
void BTA_FtcListDir(const char* p_dir, const tBTA_FTC_LST_PARAM* p_param);
void BTA_FtcChDir(const char* p_dir, uint8_t flag);
void BTA_FtcMkDir(const char* p_dir);
void BTA_FtcRemove(const char* p_name);
void BTA_FtcAuthRsp(const char* p_password, const char* p_userid);
void BTA_FtcAbort();

BOOLEAN bta_ftc_hdl_event(BT_HDR* p_msg);
