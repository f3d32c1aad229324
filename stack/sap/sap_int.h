// SIM access server internals: the wire format, the parser, the control
// block and the entry points called by the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"
#include "stack/sap/sap_api.h"

// Message ids (SIM Access Profile 1.1, 5.1).
enum : uint8_t {
  SAP_CONNECT_REQ = 0,
  SAP_CONNECT_RESP = 1,
  SAP_DISCONNECT_REQ = 2,
  SAP_DISCONNECT_RESP = 3,
  SAP_DISCONNECT_IND = 4,
  SAP_TRANSFER_APDU_REQ = 5,
  SAP_TRANSFER_APDU_RESP = 6,
  SAP_TRANSFER_ATR_REQ = 7,
  SAP_TRANSFER_ATR_RESP = 8,
  SAP_POWER_SIM_OFF_REQ = 9,
  SAP_POWER_SIM_OFF_RESP = 10,
  SAP_POWER_SIM_ON_REQ = 11,
  SAP_POWER_SIM_ON_RESP = 12,
  SAP_RESET_SIM_REQ = 13,
  SAP_RESET_SIM_RESP = 14,
  SAP_TRANSFER_CARD_READER_STATUS_REQ = 15,
  SAP_TRANSFER_CARD_READER_STATUS_RESP = 16,
  SAP_STATUS_IND = 17,
  SAP_ERROR_RESP = 18,
};

// Parameter ids (SIM Access Profile 1.1, 5.2).
enum : uint8_t {
  SAP_PARAM_MAX_MSG_SIZE = 0,
  SAP_PARAM_CONNECTION_STATUS = 1,
  SAP_PARAM_RESULT_CODE = 2,
  SAP_PARAM_DISCONNECTION_TYPE = 3,
  SAP_PARAM_COMMAND_APDU = 4,
  SAP_PARAM_RESPONSE_APDU = 5,
  SAP_PARAM_ATR = 6,
  SAP_PARAM_CARD_READER_STATUS = 7,
  SAP_PARAM_STATUS_CHANGE = 8,
};
inline constexpr uint8_t SAP_MAX_PARAM_ID = 8;
inline constexpr uint8_t SAP_MAX_PARAMS = 2;

struct sap_param {
  uint8_t id;
  uint32_t value;  // fixed-length parameters
  BT_HDR* p_buf;   // variable ones: the bytes at offset, len octets
};

struct sap_msg {
  uint8_t msg_id;
  uint8_t param_count;
  sap_param params[SAP_MAX_PARAMS];
};

enum sap_parse_result : uint8_t { SAP_PARSE_OK = 0, SAP_PARSE_MORE = 1, SAP_PARSE_INVALID = 2, SAP_PARSE_ERROR = 3 };

struct sap_parse_state {
  uint8_t state;
  uint8_t param_inx;
  uint8_t len_hi;
  uint32_t length;    // of the value, from the client
  uint32_t padded;    // the value with its padding
  uint32_t count;     // value and padding octets taken
  uint32_t max_param; // the largest value length accepted (0: no limit beyond 16 bits)
  uint8_t refused;    // a parameter's length was over its limit: its value is skipped
  sap_msg msg;
};

// Server states, sub-states and state-machine events.
enum : uint8_t { SAP_ST_NOT_CONN = 0, SAP_ST_IDLE = 1, SAP_ST_BUSY = 2 };
enum : uint8_t { SAP_SUB_NEGOTIATING = 0, SAP_SUB_ACTIVE = 1, SAP_SUB_DISCONNECTING = 2 };
enum : uint8_t {
  SAP_SSM_RFC_OPEN_EVT = 0,
  SAP_SSM_RFC_CLOSE_EVT = 1,
  SAP_SSM_STOP_SERVER_EVT = 2,
  SAP_SSM_SERVER_IND_EVT = 3,
  SAP_SSM_SERVER_RESP_EVT = 4,
  SAP_SSM_CLIENT_REQ_EVT = 5,
  SAP_SSM_INVALID_REQ_EVT = 6,
  SAP_SSM_TIMEOUT_EVT = 7,
};

struct sap_control_block {
  timer_list_ent disc_timer;
  sap_cback p_cback;
  uint16_t port_handle;
  uint8_t running;
  uint8_t scn;
  uint16_t mtu;
  uint8_t state;
  uint8_t substate;
  uint8_t card_status;
  uint16_t max_msg_size;  // negotiated with CONNECT_RESP, 0 before
  sap_parse_state parser;
  uint8_t trace_level;
};
extern sap_control_block sap_cb;

// Parses octets into *p_msg; see sap_parse_result. *p_consumed tells how
// many octets were taken (all of them unless a message completed).
uint8_t sap_util_parse_msg(sap_parse_state* p_ps, const uint8_t* p_data, uint16_t len, uint16_t* p_consumed,
                           sap_msg* p_msg);
void sap_util_reset_parser(sap_parse_state* p_ps);
// Frees the value buffers a message holds.
void sap_util_free_msg(sap_msg* p_msg);
// The formatted message in a buffer (payload at offset, len octets), or null.
BT_HDR* sap_util_fmt_msg(sap_msg* p_msg);
void sap_ssm_execute(uint8_t event, sap_msg* p_msg);

// Port event message of class 0x3A00; the stack task frees it afterwards.
void sap_proc_btu_event(BT_HDR* p_msg);
// Timer type 68.
void sap_process_timeout(timer_list_ent* p_tle);
// RFCOMM event callback of the server port.
void sap_rfc_cback(uint32_t events, uint16_t handle);
