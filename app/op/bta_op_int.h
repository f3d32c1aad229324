// Object-push client and server internals: control blocks, messages, the
// actions of both state machines and the helpers their frames and actions
// share (stack task only); tests read the blocks to check the state a
// sequence leaves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/fs/bta_fs_api.h"
#include "app/op/bta_op_api.h"
#include "app/sys/bta_sys.h"
#include "kernel/gki.h"
#include "stack/obex/obx_api.h"

inline constexpr uint16_t BTA_OP_PATH_MAX = 294;  // bta_fs_cfg.max_path_len
inline constexpr uint16_t BTA_OP_NAME_MAX = 256;  // bta_fs_cfg.max_file_len
inline constexpr uint32_t BTA_OPC_DISC_SIZE = 450;
inline constexpr uint16_t BTA_OP_PKT_SIZE = 8080;   // OBEX packet size asked for at connect
inline constexpr uint16_t BTA_OP_BODY_PKT = 8106;   // requested size of a data packet
inline constexpr uint16_t UUID_SERVCLASS_OBEX_OBJECT_PUSH = 0x1105;
inline constexpr uint8_t BTA_OPC_SERVICE_ID = 6;  // security service id of object push
inline constexpr uint8_t BTA_OPS_SERVICE_ID = 6;

// OBEX responses the object-push modules send or test beyond the engine's
// own names (IrOBEX 1.2, 3.2.1), and the code an operation ends with when a
// file call-in failed locally.
inline constexpr uint8_t BTA_OP_RSP_NOT_ACCEPTABLE = 0x46;
inline constexpr uint8_t BTA_OP_RSP_UNSUPP_TYPE = 0x4F;
inline constexpr uint8_t BTA_OP_RSP_PRECONDITION = 0x4C;
inline constexpr uint8_t BTA_OP_RSP_INTRNL_ERR = 0x50;
inline constexpr uint8_t BTA_OP_RSP_NOT_IMPLEMENTED = 0x51;
inline constexpr uint8_t BTA_OP_RSP_DATABASE_FULL = 0x60;
inline constexpr uint8_t BTA_OP_RSP_LOCAL_FAIL = 0x08;

// Case-insensitive compare of at most n characters; true when they match
// (a shorter string matches only when both end together).
inline bool bta_op_strnicmp_n(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char ca = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    const char cb = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] + 32) : b[i];
    if (ca != cb) return false;
    if (ca == '\0') return true;
  }
  return true;
}

// Frees a packet the module holds and clears the pointer.
inline void bta_op_free_pkt(obx_pkt** pp) {
  if (*pp != nullptr) GKI_freebuf(*pp);
  *pp = nullptr;
}

struct tBTA_OP_HDR_MSG {
  BT_HDR hdr;
};

// ------------------------------------------------------------------ client
inline constexpr uint8_t BTA_OPC_DISABLED_ST = 0;
inline constexpr uint8_t BTA_OPC_IDLE_ST = 1;
inline constexpr uint8_t BTA_OPC_W4_CONN_ST = 2;
inline constexpr uint8_t BTA_OPC_CONN_ST = 3;
inline constexpr uint8_t BTA_OPC_CLOSING_ST = 4;

inline constexpr uint8_t BTA_OPC_OP_NONE = 0;
inline constexpr uint8_t BTA_OPC_OP_PULL = 1;
inline constexpr uint8_t BTA_OPC_OP_PUSH = 2;

inline constexpr uint8_t BTA_OPC_TODO_PUSH = 0x01;
inline constexpr uint8_t BTA_OPC_TODO_PULL = 0x02;
inline constexpr uint8_t BTA_OPC_TODO_CONN = 0x04;

struct tBTA_OPC_API_ENABLE {
  BT_HDR hdr;
  uint8_t sec_mask;
  uint8_t single_op;
  uint8_t srm;
  uint8_t app_id;
  tBTA_OPC_CBACK p_cback;
};
struct tBTA_OPC_API_PUSH {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  tBTA_OP_FMT format;
  char path[BTA_OP_PATH_MAX + 1];
};
struct tBTA_OPC_API_PULL {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  char rcv_path[BTA_OP_PATH_MAX + 1];
};
struct tBTA_OPC_API_EXCH {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  char send_path[BTA_OP_PATH_MAX + 1];
  char rcv_path[BTA_OP_PATH_MAX + 1];
};
struct tBTA_OPC_INT_CONN {
  BT_HDR hdr;
  BD_ADDR bd_addr;
};
struct tBTA_OPC_SDP_OK {
  BT_HDR hdr;
  uint8_t scn;
  uint16_t version;
};
// What the OBEX client callback delivered; the packet belongs to the module.
struct tBTA_OP_OBX_EVT {
  BT_HDR hdr;
  obx_handle handle;
  obx_api_evt obx_event;
  uint8_t rsp_code;
  obx_evt_param param;
  obx_pkt* p_pkt;
};
// Completion of an operation (run directly): the final response.
struct tBTA_OPC_CMPL {
  BT_HDR hdr;
  uint8_t rsp_code;
};

union tBTA_OPC_DATA {
  BT_HDR hdr;
  tBTA_OPC_API_ENABLE api_enable;
  tBTA_OPC_API_PUSH api_push;
  tBTA_OPC_API_PULL api_pull;
  tBTA_OPC_API_EXCH api_exch;
  tBTA_OPC_INT_CONN int_conn;
  tBTA_OPC_SDP_OK sdp_ok;
  tBTA_FS_CI_OPEN_EVT open_evt;
  tBTA_FS_CI_READ_EVT read_evt;
  tBTA_FS_CI_WRITE_EVT write_evt;
  tBTA_OP_OBX_EVT obx_evt;
  tBTA_OPC_CMPL cmpl;
};

struct tBTA_OPC_CB {
  tBTA_OPC_CBACK p_cback;
  char* p_name;      // pool buffer: push path, or pull name area + receive folder
  char* p_rcv_path;  // into p_name, or null
  void* p_db;        // discovery database while SDP runs
  obx_pkt* p_pkt;    // packet being built or last response read
  uint8_t* p_body;   // body start of the packet being built
  uint16_t bytes;
  uint16_t body_room;
  uint8_t final;
  uint8_t last_rsp;
  int32_t fd;
  uint32_t obj_size;
  obx_handle obx_hdl;
  uint16_t peer_mtu;
  BD_ADDR bd_addr;
  uint8_t single_op;
  uint8_t sec_mask;
  uint8_t state;
  tBTA_OP_FMT format;
  uint8_t operation;
  uint8_t to_do;
  uint8_t app_id;
  uint8_t status;
  uint8_t exch_status;
  uint8_t first_get_pkt;
  uint8_t cout_active;
  uint8_t req_pending;
  uint8_t disable_pending;
  uint8_t sdp_pending;
  uint8_t is_idle_reported;
  uint8_t srm;
};
extern tBTA_OPC_CB bta_opc_cb;

void bta_opc_sm_execute(uint16_t event, tBTA_OPC_DATA* p_data);
// Gives an event to the client's upper layer.
void bta_opc_report(uint8_t event, tBTA_OPC* p_data);
// Stops what a client runs (connection, search, file, buffers) and clears
// its block; the state becomes disabled.
void bta_opc_stop_running();
extern void* bta_opc_orphan_db;  // database of a search cancelled by a new enable
const char* bta_opc_state_name(uint8_t state);

// Actions of the client's machine (bta_opc_action, bta_opc_act.cpp).
void a_start_client(tBTA_OPC_DATA* p);
void a_stop_client(tBTA_OPC_DATA* p);
void a_init_pull(tBTA_OPC_DATA* p);
void a_init_push(tBTA_OPC_DATA* p);
void a_init_exch(tBTA_OPC_DATA* p);
void a_init_conn(tBTA_OPC_DATA* p);
void a_ci_write(tBTA_OPC_DATA* p);
void a_ci_read(tBTA_OPC_DATA* p);
void a_ci_open(tBTA_OPC_DATA* p);
void a_obx_conn_rsp(tBTA_OPC_DATA* p);
void a_close(tBTA_OPC_DATA* p);
void a_obx_put_rsp(tBTA_OPC_DATA* p);
void a_obx_get_rsp(tBTA_OPC_DATA* p);
void a_trans_cmpl(tBTA_OPC_DATA* p);
void a_free_db(tBTA_OPC_DATA* p);
void a_ignore_obx(tBTA_OPC_DATA* p);
void a_find_service(tBTA_OPC_DATA* p);
void a_initialize(tBTA_OPC_DATA* p);
void a_close_complete(tBTA_OPC_DATA* p);
void a_set_disable(tBTA_OPC_DATA* p);
void a_chk_close(tBTA_OPC_DATA* p);
void a_do_push(tBTA_OPC_DATA* p);
void a_do_pull(tBTA_OPC_DATA* p);
void a_enable(tBTA_OPC_DATA* p);
void a_abort(tBTA_OPC_DATA* p);

// ------------------------------------------------------------------ server
inline constexpr uint8_t BTA_OPS_IDLE_ST = 0;
inline constexpr uint8_t BTA_OPS_LISTEN_ST = 1;
inline constexpr uint8_t BTA_OPS_CONN_ST = 2;
inline constexpr uint8_t BTA_OPS_CLOSING_ST = 3;

inline constexpr uint8_t BTA_OPS_OP_NONE = 0;
inline constexpr uint8_t BTA_OPS_OP_PULL = 1;
inline constexpr uint8_t BTA_OPS_OP_PUSH = 2;

struct tBTA_OPS_API_ENABLE {
  BT_HDR hdr;
  char service_name[BTA_OPS_SERVICE_NAME_LEN + 1];
  tBTA_OPS_CBACK p_cback;
  tBTA_OP_FMT_MASK formats;
  uint8_t sec_mask;
  uint8_t srm;
  uint8_t app_id;
  uint8_t restore;
};
struct tBTA_OPS_API_ACCESSRSP {
  BT_HDR hdr;
  tBTA_OP_OPER oper;
  uint8_t access;
  char name[BTA_OP_PATH_MAX + 1];
};
union tBTA_OPS_DATA {
  BT_HDR hdr;
  tBTA_OPS_API_ENABLE api_enable;
  tBTA_OPS_API_ACCESSRSP api_access;
  tBTA_FS_CI_OPEN_EVT open_evt;
  tBTA_FS_CI_READ_EVT read_evt;
  tBTA_FS_CI_WRITE_EVT write_evt;
  tBTA_OP_OBX_EVT obx_evt;
};

struct tBTA_OPS_CB {
  tBTA_OPS_CBACK p_cback;
  char* p_name;   // into p_path: the name the peer sent (push) or the empty path (pull)
  char* p_path;   // pool buffer: full path, then the name area
  obx_pkt* p_pkt;
  uint8_t* p_body;
  uint16_t body_offset;
  uint16_t body_len;
  uint8_t final;
  uint32_t sdp_handle;
  int32_t obj_size;
  int32_t fd;
  BD_ADDR bd_addr;
  obx_handle obx_hdl;
  uint16_t peer_mtu;
  uint8_t scn;
  tBTA_OP_FMT_MASK formats;
  uint8_t state;
  tBTA_OP_FMT format;
  uint8_t operation;
  uint8_t app_id;
  uint8_t acc_active;
  uint8_t cout_active;
  uint8_t aborting;
  uint8_t is_idle_reported;
  uint8_t sec_mask;
  uint8_t srm;
  char service_name[BTA_OPS_SERVICE_NAME_LEN + 1];
};
extern tBTA_OPS_CB bta_ops_cb;

void bta_ops_sm_execute(uint16_t event, tBTA_OPS_DATA* p_data);
const char* bta_ops_state_name(uint8_t state);
// Gives an event to the server's upper layer.
void bta_ops_report(uint8_t event, tBTA_OPS* p);

// Actions of the server's machine (bta_ops_action, bta_ops_act.cpp).
void a_api_disable(tBTA_OPS_DATA* p);
void a_api_accessrsp(tBTA_OPS_DATA* p);
void a_api_close(tBTA_OPS_DATA* p);
void a_ci_write(tBTA_OPS_DATA* p);
void a_ci_read(tBTA_OPS_DATA* p);
void a_ci_open(tBTA_OPS_DATA* p);
void a_obx_connect(tBTA_OPS_DATA* p);
void a_obx_disc(tBTA_OPS_DATA* p);
void a_obx_close(tBTA_OPS_DATA* p);
void a_obx_abort(tBTA_OPS_DATA* p);
void a_obx_put(tBTA_OPS_DATA* p);
void a_obx_get(tBTA_OPS_DATA* p);
void a_close_complete(tBTA_OPS_DATA* p);
void a_obx_setpath(tBTA_OPS_DATA* p);
