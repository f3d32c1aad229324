// File-transfer server internals: control block, messages, state machine.
#pragma once

#include <cstdint>

#include "app/fs/bta_fs_api.h"
#include "app/fts/bta_fts_api.h"
#include "stack/obex/obx_api.h"

// Module events (module id 8 << 8 | row of the state tables).
enum : uint16_t {
  BTA_FTS_API_DISABLE_EVT = BTA_SYS_EVT_START(BTA_ID_FTS),
  BTA_FTS_API_AUTHRSP_EVT,
  BTA_FTS_API_ACCESSRSP_EVT,
  BTA_FTS_API_CLOSE_EVT,
  BTA_FTS_CI_WRITE_EVT,
  BTA_FTS_CI_READ_EVT,
  BTA_FTS_CI_OPEN_EVT,
  BTA_FTS_CI_GETDIR_EVT,
  BTA_FTS_OBX_CONN_EVT,
  BTA_FTS_OBX_DISC_EVT,
  BTA_FTS_OBX_ABORT_EVT,
  BTA_FTS_OBX_PASSWORD_EVT,
  BTA_FTS_OBX_CLOSE_EVT,
  BTA_FTS_OBX_PUT_EVT,
  BTA_FTS_OBX_GET_EVT,
  BTA_FTS_OBX_SETPATH_EVT,
  BTA_FTS_APPL_TOUT_EVT,
  BTA_FTS_DISC_ERR_EVT,
  BTA_FTS_GASP_ERR_EVT,
  BTA_FTS_CLOSE_CMPL_EVT,
  BTA_FTS_DISABLE_CMPL_EVT,
  BTA_FTS_API_ENABLE_EVT,  // handled outside the state tables
};
static_assert(BTA_FTS_CI_GETDIR_EVT == BTA_FTS_CI_DIRENTRY_EVT, "the call-in posts the listing answer here");
inline constexpr uint8_t BTA_FTS_NUM_ROWS = 21;

// States.
enum : uint8_t {
  BTA_FTS_IDLE_ST = 0,
  BTA_FTS_LISTEN_ST,
  BTA_FTS_W4_AUTH_ST,
  BTA_FTS_CONN_ST,
  BTA_FTS_CLOSING_ST,
};

// Operations in progress (obx_oper).
inline constexpr uint8_t FTS_OP_NONE = 0;
inline constexpr uint8_t FTS_OP_LISTING = 1;
inline constexpr uint8_t FTS_OP_GET_FILE = 2;
inline constexpr uint8_t FTS_OP_PUT_FILE = 3;

// Folder-browsing target of the File Transfer Profile.
inline constexpr uint8_t BTA_FTS_FOLDER_BROWSING_TARGET[16] = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2,
                                                               0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};
inline constexpr uint16_t BTA_FTS_MAX_PKT = 8080;
inline constexpr uint8_t BTA_FTS_SEC_SERVICE_ID = 7;  // security service id of the file transfer
inline constexpr uint16_t BTA_FTS_UUID = 0x1106;
inline constexpr uint16_t BTA_FTS_COD_OBJ_TRANSFER = 0x1000;
inline constexpr const char* BTA_FTS_FOLDER_LISTING_TYPE = "x-obex/folder-listing";
inline constexpr uint16_t BTA_FTS_LIST_SCRATCH = 1712;
inline constexpr uint32_t BTA_FTS_LEN_UNKNOWN = 0xFFFFFFFF;
// Response code of an internal server error (not in the OBEX layer's list).
inline constexpr uint8_t BTA_FTS_RSP_INTRNL_SRVR_ERR = 0x50;
inline constexpr uint8_t BTA_FTS_RSP_PRECONDITION = 0x4C;
inline constexpr uint8_t BTA_FTS_RSP_DATABASE_FULL = 0x60;
// SETPATH flags (IrOBEX 1.2, 3.3.6).
inline constexpr uint8_t BTA_FTS_SP_BACKUP = 0x01;
inline constexpr uint8_t BTA_FTS_SP_NO_CREATE = 0x02;

// Messages.
struct tBTA_FTS_API_ENABLE {
  BT_HDR hdr;
  tBTA_FTS_CBACK p_cback;
  char servicename[BTA_FTS_SERVICE_NAME_LEN + 1];
  char* p_root_path;
  uint8_t realm[BTA_FTS_REALM_LEN];
  uint8_t realm_len;
  uint8_t sec_mask;
  uint8_t app_id;
  BOOLEAN auth_enabled;
  char root_path[294 + 1];
};
struct tBTA_FTS_API_AUTHRSP {
  BT_HDR hdr;
  uint8_t key[BTA_FTS_PASSWORD_LEN];
  uint8_t key_len;
  uint8_t userid[BTA_FTS_USERID_LEN];
  uint8_t userid_len;
};
struct tBTA_FTS_API_ACCESSRSP {
  BT_HDR hdr;
  char* p_name;
  tBTA_FT_OPER oper;
  uint8_t flag;  // BTA_FT_ACCESS_*
  char name[294 + 1];
};
struct tBTA_FTS_OBX_EVT {
  BT_HDR hdr;
  uint16_t handle;
  obx_evt_param param;
  obx_pkt* p_pkt;
  uint8_t obx_event;
  uint8_t rsp_code;
};
union tBTA_FTS_DATA {
  BT_HDR hdr;
  tBTA_FTS_API_ENABLE api_enable;
  tBTA_FTS_API_AUTHRSP auth_rsp;
  tBTA_FTS_API_ACCESSRSP access_rsp;
  tBTA_FTS_OBX_EVT obx_evt;
  tBTA_FS_CI_GETDIR_EVT getdir_evt;
  tBTA_FS_CI_OPEN_EVT open_evt;
  tBTA_FS_CI_READ_EVT read_evt;
  tBTA_FS_CI_WRITE_EVT write_evt;
};

// Control block.
struct tBTA_FTS_CB {
  tBTA_FTS_CBACK p_cback;
  char* p_name;
  char* p_path;
  char* p_rootpath;
  char* p_workdir;
  obx_pkt* p_obx;
  uint8_t* p_start;
  uint16_t offset;
  uint16_t bytes_left;
  BOOLEAN final;
  tBTA_FS_DIRENT* p_dirent;
  uint32_t sdp_handle;
  uint32_t file_length;
  int32_t fd;
  BD_ADDR bd_addr;
  uint16_t obx_handle;  // OBEX server handle
  uint16_t peer_mtu;
  uint16_t psm;
  uint8_t scn;
  uint8_t state;
  uint8_t obx_oper;
  uint8_t app_id;
  BOOLEAN auth;
  BOOLEAN cout_active;
  tBTA_FT_OPER acc_active;
  BOOLEAN disable_pending;
  BOOLEAN pm_idle;
};
extern tBTA_FTS_CB bta_fts_cb;

void bta_fts_sm_execute(tBTA_FTS_CB* p_cb, uint16_t event, tBTA_FTS_DATA* p_data);
// What the state machine does for an event in a state: the action it runs
// (null: none, the event's data discarded) and the state it moves to; false
// outside the tables.
using tBTA_FTS_ACT_FN = void (*)(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
struct tBTA_FTS_SM_STEP {
  tBTA_FTS_ACT_FN action;
  uint8_t next;
};
bool bta_fts_sm_step(uint8_t state, uint16_t event, tBTA_FTS_SM_STEP* p_step);
void bta_fts_obx_cback(obx_handle handle, obx_api_evt event, obx_evt_param param, obx_pkt* p_pkt);

// Actions (indexes of bta_fts_action).
void bta_fts_api_disable(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_api_authrsp(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_api_accessrsp(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_api_close(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_ci_write(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_ci_read(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_ci_open(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_ci_direntry(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_obx_connect(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_obx_disc(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_obx_close(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_obx_abort(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_obx_password(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_obx_put(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_obx_get(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_obx_setpath(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_appl_tout(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_conn_err_rsp(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_disc_err_rsp(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_gasp_err_rsp(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_close_complete(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);
void bta_fts_disable_cmpl(tBTA_FTS_CB* p_cb, tBTA_FTS_DATA* p_data);

// Enable and the operations' helpers.
void bta_fts_enable(tBTA_FTS_CB* p_cb, tBTA_FTS_API_ENABLE* p_data);
void bta_fts_sdp_register(tBTA_FTS_CB* p_cb, const char* p_service_name);
void bta_fts_clean_getput(tBTA_FTS_CB* p_cb, BOOLEAN is_aborted);
void bta_fts_clean_list(tBTA_FTS_CB* p_cb);
void bta_fts_discard_data(uint16_t event, tBTA_FTS_DATA* p_data);
uint8_t bta_fts_fs_status_to_obx(tBTA_FS_CO_STATUS status);
// TRUE when a peer's name may be joined to a folder: not empty, not "." or
// "..", and without '/', '\' or control characters (a NUL cannot be seen
// after the conversion and shows as a shorter text than the header).
BOOLEAN bta_fts_name_is_plain(const char* p_name);
// Reads a request's Name header into p_out (room for the maximum name length
// and a terminator): OBX_RSP_OK with *p_present telling whether one came,
// 0x40 for a name with a NUL inside, 0x50 for one longer than a name may be
// (never cut into another name).
uint8_t bta_fts_read_name(const obx_pkt* p_pkt, char* p_out, BOOLEAN* p_present);
