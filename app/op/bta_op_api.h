// Object-push client (module 6) and server (module 7) of the application
// layer: the API that posts requests to the stack task, the events and
// records of the upper layer's callbacks, and the direct calls through which
// the push-to-share engine takes the modules over (stack task only).
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// Object formats (bta_op_fmt); a format mask has bit n - 1 for format n and
// 0x40 for objects of no known format.
using tBTA_OP_FMT = uint8_t;
inline constexpr tBTA_OP_FMT BTA_OP_FMT_VCARD21 = 1;
inline constexpr tBTA_OP_FMT BTA_OP_FMT_VCARD30 = 2;
inline constexpr tBTA_OP_FMT BTA_OP_FMT_VCAL = 3;
inline constexpr tBTA_OP_FMT BTA_OP_FMT_ICAL = 4;
inline constexpr tBTA_OP_FMT BTA_OP_FMT_VNOTE = 5;
inline constexpr tBTA_OP_FMT BTA_OP_FMT_VMSG = 6;
inline constexpr tBTA_OP_FMT BTA_OP_FMT_OTHER = 0xFF;
using tBTA_OP_FMT_MASK = uint8_t;
inline constexpr tBTA_OP_FMT_MASK BTA_OP_ANY_MASK = 0x40;

// Operations (tBTA_OP_OPER).
using tBTA_OP_OPER = uint8_t;
inline constexpr tBTA_OP_OPER BTA_OP_OPER_PUSH = 1;
inline constexpr tBTA_OP_OPER BTA_OP_OPER_PULL = 2;

// Access answers of the server's upper layer.
inline constexpr uint8_t BTA_OP_ACCESS_ALLOW = 0;
inline constexpr uint8_t BTA_OP_ACCESS_FORBID = 1;
inline constexpr uint8_t BTA_OP_ACCESS_NONSUP = 2;

// ------------------------------------------------------------------ client
inline constexpr uint16_t BTA_OPC_API_ENABLE_EVT = 0x0600;
inline constexpr uint16_t BTA_OPC_API_DISABLE_EVT = 0x0601;
inline constexpr uint16_t BTA_OPC_API_CLOSE_EVT = 0x0602;
inline constexpr uint16_t BTA_OPC_API_PUSH_EVT = 0x0603;
inline constexpr uint16_t BTA_OPC_API_PULL_EVT = 0x0604;
inline constexpr uint16_t BTA_OPC_API_EXCH_EVT = 0x0605;
inline constexpr uint16_t BTA_OPC_INT_CONN_EVT = 0x0606;
inline constexpr uint16_t BTA_OPC_SDP_OK_EVT = 0x0607;
inline constexpr uint16_t BTA_OPC_SDP_FAIL_EVT = 0x0608;
inline constexpr uint16_t BTA_OPC_CI_WRITE_EVT = 0x0609;
inline constexpr uint16_t BTA_OPC_CI_READ_EVT = 0x060A;
inline constexpr uint16_t BTA_OPC_CI_OPEN_EVT = 0x060B;
inline constexpr uint16_t BTA_OPC_OBX_CONN_RSP_EVT = 0x060C;
inline constexpr uint16_t BTA_OPC_OBX_PASSWORD_EVT = 0x060D;
inline constexpr uint16_t BTA_OPC_OBX_CLOSE_EVT = 0x060E;
inline constexpr uint16_t BTA_OPC_OBX_PUT_RSP_EVT = 0x060F;
inline constexpr uint16_t BTA_OPC_OBX_GET_RSP_EVT = 0x0610;
inline constexpr uint16_t BTA_OPC_OBX_CMPL_EVT = 0x0611;
inline constexpr uint16_t BTA_OPC_CLOSE_CMPL_EVT = 0x0612;
inline constexpr uint16_t BTA_OPC_DISABLE_CMPL_EVT = 0x0613;
inline constexpr uint16_t BTA_OPC_API_ABORT_EVT = 0x0614;

// Callback events (bta_opc_evt).
inline constexpr uint8_t BTA_OPC_ENABLE_EVT = 0;
inline constexpr uint8_t BTA_OPC_OPEN_EVT = 1;
inline constexpr uint8_t BTA_OPC_PROGRESS_EVT = 2;
inline constexpr uint8_t BTA_OPC_PULLED_EVT = 3;
inline constexpr uint8_t BTA_OPC_PUSHED_EVT = 4;
inline constexpr uint8_t BTA_OPC_CLOSE_EVT = 5;

// Object status of the client's events.
inline constexpr uint8_t BTA_OPC_OK = 0;
inline constexpr uint8_t BTA_OPC_FAIL = 1;
inline constexpr uint8_t BTA_OPC_NOT_FOUND = 2;
inline constexpr uint8_t BTA_OPC_NO_PERMISSION = 3;
inline constexpr uint8_t BTA_OPC_SRV_UNAVAIL = 4;
inline constexpr uint8_t BTA_OPC_RSP_FORBIDDEN = 7;
inline constexpr uint8_t BTA_OPC_RSP_NOT_ACCEPTABLE = 8;

inline constexpr uint8_t BTA_OP_OPER_PROGRESS_PUSH = 1;
inline constexpr uint8_t BTA_OP_OPER_PROGRESS_PULL = 2;

struct tBTA_OP_PROGRESS {
  uint32_t obj_size;  // 0xFFFFFFFF unknown
  uint16_t bytes;     // of this chunk
  uint8_t operation;  // 1 push, 2 pull
};
struct tBTA_OPC_OBJECT {
  const char* p_name;
  uint8_t status;
};
union tBTA_OPC {
  tBTA_OP_PROGRESS prog;
  tBTA_OPC_OBJECT object;
  uint8_t status;  // close
};
using tBTA_OPC_CBACK = void (*)(uint8_t event, tBTA_OPC* p_data);

// Each posts one message; nothing is posted when no buffer is free.
void BTA_OpcEnable(uint8_t sec_mask, tBTA_OPC_CBACK p_cback, uint8_t single_op, uint8_t srm, uint8_t app_id);
void BTA_OpcDisable();
void BTA_OpcClose();
// Ends what the client does for a user who left: an operation in progress
// is aborted on the air (OBEX ABORT), then the connection is closed.
void BTA_OpcAbort();
void BTA_OpcPush(const BD_ADDR bd_addr, tBTA_OP_FMT format, const char* p_name);
void BTA_OpcPullCard(const BD_ADDR bd_addr, const char* p_path);
void BTA_OpcExchCard(const BD_ADDR bd_addr, const char* p_send, const char* p_rcv_path);
uint8_t BTA_OpcSetSwitchMode(uint8_t mode);

struct tBTA_OPC_CONFIG {
  uint8_t sec_mask;
  uint8_t single_op;
  tBTA_OPC_CBACK p_cback;
  uint8_t srm;
  uint8_t app_id;
};
// Direct calls (stack task only).
void bta_opc_get_config(tBTA_OPC_CONFIG* p_cfg);
void bta_opc_internal_enable(uint8_t sec_mask, uint8_t single_op, tBTA_OPC_CBACK p_cback, uint8_t srm,
                             uint8_t app_id, bool restore);
void bta_opc_internal_disable();
void bta_opc_internal_connect(const BD_ADDR bd_addr);
bool bta_opc_is_idle_state();
bool bta_opc_is_disabled_state();
BOOLEAN bta_opc_hdl_event(BT_HDR* p_msg);

// ------------------------------------------------------------------ server
inline constexpr uint16_t BTA_OPS_API_DISABLE_EVT = 0x0700;
inline constexpr uint16_t BTA_OPS_API_ACCESSRSP_EVT = 0x0701;
inline constexpr uint16_t BTA_OPS_API_CLOSE_EVT = 0x0702;
inline constexpr uint16_t BTA_OPS_CI_OPEN_EVT = 0x0703;
inline constexpr uint16_t BTA_OPS_CI_WRITE_EVT = 0x0704;
inline constexpr uint16_t BTA_OPS_CI_READ_EVT = 0x0705;
inline constexpr uint16_t BTA_OPS_OBX_CONN_EVT = 0x0706;
inline constexpr uint16_t BTA_OPS_OBX_DISC_EVT = 0x0707;
inline constexpr uint16_t BTA_OPS_OBX_ABORT_EVT = 0x0708;
inline constexpr uint16_t BTA_OPS_OBX_CLOSE_EVT = 0x0709;
inline constexpr uint16_t BTA_OPS_OBX_PUT_EVT = 0x070A;
inline constexpr uint16_t BTA_OPS_OBX_GET_EVT = 0x070B;
inline constexpr uint16_t BTA_OPS_CLOSE_CMPL_EVT = 0x070C;
inline constexpr uint16_t BTA_OPS_API_ENABLE_EVT = 0x070D;  // handled outside the state tables
inline constexpr uint16_t BTA_OPS_OBX_SETPATH_EVT = 0x070E;

inline constexpr uint8_t BTA_OPS_ENABLE_EVT = 0;
inline constexpr uint8_t BTA_OPS_OPEN_EVT = 1;
inline constexpr uint8_t BTA_OPS_PROGRESS_EVT = 2;
inline constexpr uint8_t BTA_OPS_OBJECT_EVT = 3;
inline constexpr uint8_t BTA_OPS_CLOSE_EVT = 4;
inline constexpr uint8_t BTA_OPS_ACCESS_EVT = 5;

inline constexpr int BTA_OPS_SERVICE_NAME_LEN = 35;
inline constexpr int BTA_OPS_DEV_NAME_LEN = 126;

struct tBTA_OPS_OBJECT {
  const char* p_name;
  tBTA_OP_FMT format;
};
struct tBTA_OPS_ACCESS {
  const char* p_name;  // name the peer sent (push), empty (pull)
  const char* p_type;  // MIME type of a push, or null
  uint32_t size;
  char dev_name[BTA_OPS_DEV_NAME_LEN + 1];
  BD_ADDR bd_addr;
  tBTA_OP_OPER oper;
  tBTA_OP_FMT format;
};
union tBTA_OPS {
  BD_ADDR bd_addr;  // open, close
  tBTA_OP_PROGRESS prog;
  tBTA_OPS_OBJECT object;
  tBTA_OPS_ACCESS access;
};
using tBTA_OPS_CBACK = void (*)(uint8_t event, tBTA_OPS* p_data);

void BTA_OpsEnable(uint8_t sec_mask, tBTA_OP_FMT_MASK formats, const char* p_service_name, tBTA_OPS_CBACK p_cback,
                   uint8_t srm, uint8_t app_id);
void BTA_OpsDisable();
void BTA_OpsClose();
void BTA_OpsAccessRsp(tBTA_OP_OPER oper, uint8_t access, const char* p_name);

struct tBTA_OPS_CONFIG {
  uint8_t sec_mask;
  tBTA_OP_FMT_MASK formats;
  char service_name[BTA_OPS_SERVICE_NAME_LEN + 1];
  tBTA_OPS_CBACK p_cback;
  uint8_t srm;
  uint8_t app_id;
};
void bta_ops_get_config(tBTA_OPS_CONFIG* p_cfg);
void bta_ops_internal_enable(uint8_t sec_mask, tBTA_OP_FMT_MASK formats, const char* p_service_name,
                             tBTA_OPS_CBACK p_cback, uint8_t srm, uint8_t app_id, bool restore);
void bta_ops_internal_disable();
bool bta_ops_is_idle_state();
bool bta_ops_is_listen_state();
BOOLEAN bta_ops_hdl_event(BT_HDR* p_msg);

// Format of an object from its name's extension (server rule), against a
// format mask: 0 when not supported.
tBTA_OP_FMT bta_ops_fmt_supported(const char* p_name, tBTA_OP_FMT_MASK formats);
// Object status of a final OBEX response (client rule).
uint8_t bta_opc_convert_obx_to_opc_status(uint8_t obx_rsp);
// The last component of a name a peer sent, or null when that is empty, "."
// or "..", or when the name holds a control character: received objects are
// kept under plain names only.
const char* bta_op_safe_name(const char* p_name);
// Gives the path in p_path (room for cap bytes) a name no entry of its folder
// has, as phones do for a second object of one name: the name as it is,
// else "stem-1.ext", "stem-2.ext" and so on up to 999. False when none is
// free or fits (the path is then unchanged and its exclusive open refuses).
bool bta_op_fresh_name(char* p_path, size_t cap, uint8_t app_id);
