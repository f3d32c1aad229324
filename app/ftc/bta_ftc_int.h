// File-transfer client internals: control block, messages, state machine.
#pragma once

#include <cstdint>

#include "app/fs/bta_fs_api.h"
#include "app/ftc/bta_ftc_api.h"
#include "kernel/gki.h"
#include "stack/obex/obx_api.h"
#include "stack/sdp/sdp_api.h"

// Module events (module id 10 << 8 | row of the state tables).
enum : uint16_t {
  // The low byte of each event is its row, so the order here must match the state tables: this one
  // is 0xA00, row 0, and BTA_FTC_API_LISTDIR_EVT is 0xA05, row 5. Inserting or moving an entry
  // shifts every later row.
  BTA_FTC_API_DISABLE_EVT = BTA_SYS_EVT_START(BTA_ID_FTC),
  BTA_FTC_API_OPEN_EVT,
  BTA_FTC_API_CLOSE_EVT,
  BTA_FTC_API_PUTFILE_EVT,
  BTA_FTC_API_GETFILE_EVT,
  BTA_FTC_API_LISTDIR_EVT,
  BTA_FTC_API_CHDIR_EVT,
  BTA_FTC_API_MKDIR_EVT,
  BTA_FTC_API_REMOVE_EVT,
  BTA_FTC_API_AUTHRSP_EVT,
  BTA_FTC_API_ABORT_EVT,
  BTA_FTC_SDP_OK_EVT,
  BTA_FTC_SDP_FAIL_EVT,
  BTA_FTC_SDP_NEXT_EVT,
  BTA_FTC_CI_WRITE_EVT,
  BTA_FTC_CI_READ_EVT,
  BTA_FTC_CI_OPEN_EVT,
  BTA_FTC_OBX_CONN_RSP_EVT,
  BTA_FTC_OBX_ABORT_RSP_EVT,
  BTA_FTC_OBX_TOUT_EVT,
  BTA_FTC_OBX_PASSWORD_EVT,
  BTA_FTC_OBX_CLOSE_EVT,
  BTA_FTC_OBX_PUT_RSP_EVT,
  BTA_FTC_OBX_GET_RSP_EVT,
  BTA_FTC_OBX_SETPATH_RSP_EVT,
  BTA_FTC_OBX_CMPL_EVT,
  BTA_FTC_CLOSE_CMPL_EVT,
  BTA_FTC_DISABLE_CMPL_EVT,
  BTA_FTC_RSP_TOUT_EVT,
  // Must stay last: its low byte is 29, one past the final table row, 28.
  BTA_FTC_API_ENABLE_EVT,  // handled outside the state tables
};
// Counts rows 0 to 28, BTA_FTC_API_DISABLE_EVT through BTA_FTC_RSP_TOUT_EVT; a new table event has
// to raise it.
inline constexpr uint8_t BTA_FTC_NUM_ROWS = 29;

// Values of the control block's state field, and the state argument of bta_ftc_sm_step. Idle is 0,
// so a zeroed control block reads as idle.
enum : uint8_t { BTA_FTC_IDLE_ST = 0, BTA_FTC_W4_CONN_ST, BTA_FTC_CONN_ST, BTA_FTC_CLOSING_ST };

// Operations (obx_oper).
enum : uint8_t {
  // Zero means no operation, which is also what a cleared obx_oper holds.
  FTC_OP_NONE = 0,
  FTC_OP_GET_FILE,
  FTC_OP_PUT_FILE,
  FTC_OP_DELETE,
  FTC_OP_GET_LIST,
  FTC_OP_MKDIR,
  FTC_OP_CHDIR,
};

// Abort progress bits (aborting).
inline constexpr uint8_t FTC_ABORT_REQ_NOT_SENT = 0x01;
// These are separate bits, so one field can record several stages: request sent plus response
// received is 0x02 | 0x04 = 0x06. Test them with a mask rather than by equality.
inline constexpr uint8_t FTC_ABORT_REQ_SENT = 0x02;
inline constexpr uint8_t FTC_ABORT_RSP_RCVD = 0x04;
inline constexpr uint8_t FTC_ABORT_COMPLETE = 0x08;

inline constexpr uint16_t BTA_FTC_DISC_SIZE = 400;
inline constexpr uint16_t BTA_FTC_REQ_PKT = 660;
inline constexpr uint16_t BTA_FTC_MAX_PKT = 8080;
inline constexpr uint8_t BTA_FTC_SEC_SERVICE_ID = 7;
// All ones marks a missing length, so a size must be compared with this before it is used in
// arithmetic.
inline constexpr uint32_t BTA_FTC_LEN_UNKNOWN = 0xFFFFFFFF;
inline constexpr uint8_t BTA_FTC_RSP_ABORTED = 0x4A;  // internal response code of an abort
inline constexpr uint8_t BTA_FTC_RSP_INTRNL = 0x50;
// The marker is not 0, so zeroing the control block does not by itself mark bic_handle as unused.
inline constexpr uint8_t BTA_FTC_NO_BIC = 3;  // no imaging-client handle

// Service ids of the open event.
inline constexpr uint8_t BTA_FTC_ID_FTP = 8, BTA_FTC_ID_PBAP = 22, BTA_FTC_ID_OPP = 7, BTA_FTC_ID_BIP = 13;

// Both limits count characters without the terminator; the message fields add one byte for it,
// giving 295 and 257.
inline constexpr uint16_t BTA_FTC_PATH_MAX = 294;
inline constexpr uint16_t BTA_FTC_NAME_MAX = 256;

// Like the other messages here, it has BT_HDR as its first member, which lets the sender set the
// event and the receiver read it before the message type is known.
struct tBTA_FTC_API_ENABLE {
  BT_HDR hdr;
  tBTA_FTC_CBACK p_cback;
  uint8_t app_id;
};
struct tBTA_FTC_API_OPEN {
  BT_HDR hdr;
  // A mask in which bit n stands for service id n: file transfer, id 8, is 0x100, and phonebook
  // access, id 22, is 0x400000. Several bits may be set in one request, whereas the open event
  // reports a single id.
  uint32_t services;
  BD_ADDR bd_addr;
  uint8_t sec_mask;
};
struct tBTA_FTC_API_PUT {
  BT_HDR hdr;
  char path[BTA_FTC_PATH_MAX + 1];
};
struct tBTA_FTC_API_GET {
  BT_HDR hdr;
  char rem_name[BTA_FTC_NAME_MAX + 1];
  char local_path[BTA_FTC_PATH_MAX + 1];
  // When FALSE, param is all zero and does not hold values chosen by the caller.
  BOOLEAN has_param;
  tBTA_FTC_FILTER_PARAM param;
  uint8_t obj_type;
};
struct tBTA_FTC_API_LIST {
  BT_HDR hdr;
  BOOLEAN has_name;  // FALSE: continue the listing
  char name[BTA_FTC_NAME_MAX + 1];
  BOOLEAN has_param;
  // Its p_value is null in a posted request, even when there is a search text; look at has_value
  // and value instead.
  tBTA_FTC_LST_PARAM param;
  BOOLEAN has_value;
  // Holds at most 255 characters and a terminator. With has_value TRUE it may still be empty, when
  // the caller passed an empty search text.
  char value[256];
};
struct tBTA_FTC_API_CHDIR {
  BT_HDR hdr;
  char name[BTA_FTC_NAME_MAX + 1];
  uint8_t flag;
};
struct tBTA_FTC_API_NAME {  // make folder, remove
  BT_HDR hdr;
  char name[BTA_FTC_NAME_MAX + 1];
};
struct tBTA_FTC_API_AUTHRSP {
  BT_HDR hdr;
  // Not terminated when all 16 bytes are used, so read it only together with key_len; userid and
  // userid_len follow the same rule.
  uint8_t key[16];
  uint8_t key_len;
  uint8_t userid[30];
  uint8_t userid_len;
};
struct tBTA_FTC_SDP_OK {
  BT_HDR hdr;
  uint8_t scn;
  uint16_t version;
};
struct tBTA_FTC_OBX_EVT {
  BT_HDR hdr;
  uint16_t handle;
  obx_evt_param param;
  obx_pkt* p_pkt;
  uint8_t obx_event;
  uint8_t rsp_code;
};
// One view for each kind of message, chosen by hdr.event. Requests are allocated at the size of
// their own struct, not of this union: a close request is only a BT_HDR. Reading another member,
// or copying the whole union, can therefore run past the buffer.
union tBTA_FTC_DATA {
  BT_HDR hdr;
  tBTA_FTC_API_ENABLE api_enable;
  tBTA_FTC_API_OPEN api_open;
  tBTA_FTC_API_PUT api_put;
  tBTA_FTC_API_GET api_get;
  tBTA_FTC_API_LIST api_list;
  tBTA_FTC_API_CHDIR api_chdir;
  tBTA_FTC_API_NAME api_name;
  tBTA_FTC_API_AUTHRSP auth_rsp;
  tBTA_FTC_SDP_OK sdp_ok;
  tBTA_FTC_OBX_EVT obx_evt;
  tBTA_FS_CI_OPEN_EVT open_evt;
  tBTA_FS_CI_READ_EVT read_evt;
  tBTA_FS_CI_WRITE_EVT write_evt;
};

// State that outlasts a single message, kept in the one shared instance bta_ftc_cb. The state
// machine and the actions receive it as p_cb.
struct tBTA_FTC_CB {
  tBTA_FTC_CBACK p_cback;
  char* p_name;
  sdp_discovery_db* p_db;
  uint32_t sdp_handle;
  obx_pkt* p_obx;
  uint8_t* p_data;
  uint16_t offset;
  uint16_t left;
  BOOLEAN final;
  timer_list_ent timer;
  uint32_t services;
  int32_t fd;
  uint32_t file_size;
  void* p_xml;
  char thumb_handle[8];
  uint16_t peer_mtu;
  uint16_t service;
  BD_ADDR bd_addr;
  uint16_t obx_handle;
  uint8_t sec_mask;
  uint8_t state;
  // One of the FTC_OP_ values, telling which operation is under way.
  uint8_t obx_oper;
  BOOLEAN timer_busy;
  uint8_t app_id;
  uint8_t obj_type;
  BOOLEAN first_req_pkt;
  BOOLEAN cout_active;
  BOOLEAN disable_pending;
  // A combination of the FTC_ABORT_ bits; 0 means none of the abort stages is recorded.
  uint8_t aborting;
  BOOLEAN int_abort;
  BOOLEAN is_enabled;
  BOOLEAN req_pending;
  BOOLEAN sdp_pending;
  uint8_t bic_handle;
  uint8_t bic_scn;
  uint16_t version;
  uint8_t status;
  BOOLEAN pm_idle;
};
extern tBTA_FTC_CB bta_ftc_cb;

void bta_ftc_sm_execute(tBTA_FTC_CB* p_cb, uint16_t event, tBTA_FTC_DATA* p_data);
// What the state machine does for an event in a state: the actions it runs
// in order (null: none) and the state it moves to; false outside the tables.
using tBTA_FTC_ACT_FN = void (*)(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data);
// One table entry in decoded form. act1 runs before act2 and either may be null, so check both
// before calling.
struct tBTA_FTC_SM_STEP {
  tBTA_FTC_ACT_FN act1;
  tBTA_FTC_ACT_FN act2;
  uint8_t next;
};
// Looks up the entry for the state and event and fills p_step. BTA_FTC_API_ENABLE_EVT lies beyond
// the last row and gives false, so use the result only after a true return.
bool bta_ftc_sm_step(uint8_t state, uint16_t event, tBTA_FTC_SM_STEP* p_step);

// Actions (indexes of bta_ftc_action).
#define BTA_FTC_ACTION(name) void name(tBTA_FTC_CB* p_cb, tBTA_FTC_DATA* p_data)
// All actions share the signature of tBTA_FTC_ACT_FN so that a step can hold any of them. Each
// must read only the p_data member that fits the event it was run for.
BTA_FTC_ACTION(bta_ftc_init_open);
BTA_FTC_ACTION(bta_ftc_start_client);
BTA_FTC_ACTION(bta_ftc_stop_client);
BTA_FTC_ACTION(bta_ftc_init_getfile);
BTA_FTC_ACTION(bta_ftc_init_putfile);
BTA_FTC_ACTION(bta_ftc_listdir);
BTA_FTC_ACTION(bta_ftc_chdir);
BTA_FTC_ACTION(bta_ftc_mkdir);
BTA_FTC_ACTION(bta_ftc_remove);
BTA_FTC_ACTION(bta_ftc_send_authrsp);
BTA_FTC_ACTION(bta_ftc_ci_write);
BTA_FTC_ACTION(bta_ftc_ci_read);
BTA_FTC_ACTION(bta_ftc_ci_open);
BTA_FTC_ACTION(bta_ftc_obx_conn_rsp);
BTA_FTC_ACTION(bta_ftc_close);
BTA_FTC_ACTION(bta_ftc_open_fail);
BTA_FTC_ACTION(bta_ftc_obx_abort_rsp);
BTA_FTC_ACTION(bta_ftc_obx_password);
BTA_FTC_ACTION(bta_ftc_obx_timeout);
BTA_FTC_ACTION(bta_ftc_obx_put_rsp);
BTA_FTC_ACTION(bta_ftc_obx_get_rsp);
BTA_FTC_ACTION(bta_ftc_obx_setpath_rsp);
BTA_FTC_ACTION(bta_ftc_trans_cmpl);
BTA_FTC_ACTION(bta_ftc_free_db);
BTA_FTC_ACTION(bta_ftc_ignore_obx);
BTA_FTC_ACTION(bta_ftc_find_service);
BTA_FTC_ACTION(bta_ftc_initialize);
BTA_FTC_ACTION(bta_ftc_close_complete);
BTA_FTC_ACTION(bta_ftc_bic_put);
BTA_FTC_ACTION(bta_ftc_bic_abort);
BTA_FTC_ACTION(bta_ftc_set_disable);
BTA_FTC_ACTION(bta_ftc_abort);
BTA_FTC_ACTION(bta_ftc_rsp_timeout);
#undef BTA_FTC_ACTION

// Shared helpers.
void bta_ftc_report(tBTA_FTC_CB* p_cb, tBTA_FTC_EVT event, tBTA_FTC* p_data);
// Turns an OBEX response code into one of the BTA_FTC_ status values that callbacks report.
tBTA_FTC_STATUS bta_ftc_convert_obx_to_ftc_status(uint8_t rsp);
// That event is BTA_FTC_OBX_CMPL_EVT, row 25 of the tables, so completion passes through the state
// machine like other events.
void bta_ftc_cmpl(tBTA_FTC_CB* p_cb, uint8_t rsp);  // runs 0xA19 with a response code
void bta_ftc_send_abort_req(tBTA_FTC_CB* p_cb);
void bta_ftc_get_listing(tBTA_FTC_CB* p_cb, const char* p_name, const tBTA_FTC_LST_PARAM* p_param);
void bta_ftc_sdp_register(tBTA_FTC_CB* p_cb);
