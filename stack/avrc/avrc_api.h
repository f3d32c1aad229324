// AVRCP: remote-control connections over AVCTP (PID 0x110E), the AV/C PASS
// THROUGH, VENDOR DEPENDENT, UNIT INFO and SUBUNIT INFO frames built and
// parsed, UNIT INFO and SUBUNIT INFO answered by this layer itself, and the
// AVRCP service records. Everything runs in the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/sdp/sdp_api.h"

inline constexpr uint16_t UUID_SERVCLASS_AV_REM_CTRL_TARGET = 0x110C;
inline constexpr uint16_t UUID_SERVCLASS_AV_REMOTE_CONTROL = 0x110E;
inline constexpr uint16_t UUID_PROTOCOL_AVCTP = 0x0017;
inline constexpr uint16_t AVRC_REV_1_0 = 0x0100;
inline constexpr uint16_t AVCT_REV_1_0 = 0x0100;
inline constexpr uint16_t AVRC_SUPF_DEFAULT = 0x0001;

// Results.
inline constexpr uint16_t AVRC_SUCCESS = 0;
inline constexpr uint16_t AVRC_NO_RESOURCES = 1;
inline constexpr uint16_t AVRC_BAD_HANDLE = 2;
inline constexpr uint16_t AVRC_PID_IN_USE = 3;
inline constexpr uint16_t AVRC_NOT_OPEN = 4;
inline constexpr uint16_t AVRC_FAIL = 16;
inline constexpr uint16_t AVRC_BAD_PARAM = 17;

// Roles and control flags (those of AVCTP).
inline constexpr uint8_t AVRC_CT_INT = 0;
inline constexpr uint8_t AVRC_CT_ACP = 1;
inline constexpr uint8_t AVRC_CT_TARGET = 0x01;
inline constexpr uint8_t AVRC_CT_CONTROL = 0x02;
inline constexpr uint8_t AVRC_CT_PASSIVE = 0x04;

// AV/C command types and response codes.
inline constexpr uint8_t AVRC_CMD_CTRL = 0x00;
inline constexpr uint8_t AVRC_CMD_STATUS = 0x01;
inline constexpr uint8_t AVRC_CMD_NOTIF = 0x03;
inline constexpr uint8_t AVRC_RSP_NOT_IMPL = 0x08;
inline constexpr uint8_t AVRC_RSP_ACCEPT = 0x09;
inline constexpr uint8_t AVRC_RSP_REJ = 0x0A;
inline constexpr uint8_t AVRC_RSP_IMPL_STBL = 0x0C;
inline constexpr uint8_t AVRC_RSP_CHANGED = 0x0D;
inline constexpr uint8_t AVRC_RSP_INTERIM = 0x0F;

// Subunits and opcodes.
inline constexpr uint8_t AVRC_SUB_PANEL = 0x09;
inline constexpr uint8_t AVRC_SUB_UNIT = 0x1F;
inline constexpr uint8_t AVRC_OP_VENDOR = 0x00;
inline constexpr uint8_t AVRC_OP_UNIT_INFO = 0x30;
inline constexpr uint8_t AVRC_OP_SUB_INFO = 0x31;
inline constexpr uint8_t AVRC_OP_PASS_THRU = 0x7C;
inline constexpr uint8_t AVRC_ID_VENDOR = 0x7E;
inline constexpr uint8_t AVRC_STATE_PRESS = 0;
inline constexpr uint8_t AVRC_STATE_RELEASE = 1;
// Company id of the AVRCP metadata PDUs (the Bluetooth SIG's).
inline constexpr uint32_t AVRC_CO_METADATA = 0x001958;

// Control events to the user.
inline constexpr uint8_t AVRC_OPEN_IND_EVT = 0;
inline constexpr uint8_t AVRC_CLOSE_IND_EVT = 1;
inline constexpr uint8_t AVRC_CONG_IND_EVT = 2;
inline constexpr uint8_t AVRC_UNCONG_IND_EVT = 3;
inline constexpr uint8_t AVRC_BROWSE_OPEN_IND_EVT = 4;
inline constexpr uint8_t AVRC_BROWSE_CLOSE_IND_EVT = 5;
inline constexpr uint8_t AVRC_BROWSE_CONG_IND_EVT = 6;
inline constexpr uint8_t AVRC_BROWSE_UNCONG_IND_EVT = 7;

struct avrc_hdr {
  uint8_t ctype;
  uint8_t subunit_type;
  uint8_t subunit_id;
  uint8_t opcode;
};
struct avrc_msg_pass {
  avrc_hdr hdr;
  uint8_t op_id;
  uint8_t state;
  uint8_t pass_len;
  const uint8_t* p_pass_data;
};
struct avrc_msg_vendor {
  avrc_hdr hdr;
  uint32_t company_id;
  const uint8_t* p_vendor_data;
  uint16_t vendor_len;
};
struct avrc_msg_unit {
  avrc_hdr hdr;
  uint32_t company_id;
  uint8_t unit_type;
  uint8_t unit;
};
struct avrc_msg_sub {
  avrc_hdr hdr;
  uint8_t subunit_type[4];
  uint8_t panel;
  uint8_t page;
};
union avrc_msg {
  avrc_hdr hdr;
  avrc_msg_pass pass;
  avrc_msg_vendor vendor;
  avrc_msg_unit unit;
  avrc_msg_sub sub;
};

using avrc_ctrl_cb = void (*)(uint8_t handle, uint8_t event, uint16_t result, const uint8_t* peer_addr);
// The record and what it points to are valid during the call only.
using avrc_msg_cb = void (*)(uint8_t handle, uint8_t label, uint8_t opcode, avrc_msg* p_msg);

struct avrc_conn_rec {
  avrc_ctrl_cb p_ctrl_cback;
  avrc_msg_cb p_msg_cback;
  uint32_t company_id;
  uint8_t conn;  // role: 0 initiator, 1 acceptor
  uint8_t control;
};

struct avrc_sdp_db_params {
  uint32_t db_len;
  sdp_discovery_db* p_db;
  uint16_t num_attr;
  const uint16_t* p_attrs;
};
using avrc_find_cback = void (*)(uint16_t status);

void AVRC_Init();

uint16_t AVRC_Open(uint8_t* p_handle, const avrc_conn_rec* p_ccb, const BD_ADDR peer_addr);
uint16_t AVRC_Close(uint8_t handle);
uint16_t AVRC_PassCmd(uint8_t handle, uint8_t label, avrc_msg_pass* p_msg);
uint16_t AVRC_PassRsp(uint8_t handle, uint8_t label, avrc_msg_pass* p_msg);
uint16_t AVRC_VendorCmd(uint8_t handle, uint8_t label, avrc_msg_vendor* p_msg);
uint16_t AVRC_VendorRsp(uint8_t handle, uint8_t label, avrc_msg_vendor* p_msg);
uint16_t AVRC_UnitCmd(uint8_t handle, uint8_t label);
uint16_t AVRC_SubCmd(uint8_t handle, uint8_t label, uint8_t page);
// Sends the metadata PDU in p_pkt (behind its offset) as a VENDOR DEPENDENT
// frame of the panel subunit with the metadata company id: a command for a
// command type, a response for a response code. Takes the buffer on every
// path.
uint16_t AVRC_MsgReq(uint8_t handle, uint8_t label, uint8_t ctype, BT_HDR* p_pkt);
uint16_t AVRC_AddRecord(uint16_t service_uuid, const char* p_service_name, const char* p_provider_name,
                        uint16_t categories, uint32_t sdp_handle);
uint16_t AVRC_FindService(uint16_t service_uuid, const BD_ADDR bd_addr, const avrc_sdp_db_params* p_db,
                          avrc_find_cback p_cback);

// Parses one AV/C frame into the record (the pointers in it point into p, len
// bytes). Returns 0, or the reason it cannot: 1 too short for its opcode, 2 an
// opcode this layer does not parse.
uint8_t avrc_parse_frame(const uint8_t* p, uint16_t len, avrc_msg* p_msg);
