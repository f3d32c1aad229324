// OBEX engine internals shared by its modules, and the entry points the
// stack task calls.
#pragma once

#include "kernel/gki.h"
#include "stack/obex/obx_api.h"

void OBX_Init();
// Port events posted as messages of class 0x3100 (client) and 0x3200 (server);
// p_data is the message payload. The stack task frees the message afterwards.
void obx_cl_proc_evt(void* p_data);
void obx_sr_proc_evt(void* p_data);
// Transport timers (timer types 51 and 52).
void obx_cl_timeout(timer_list_ent* p_tle);
void obx_sr_timeout(timer_list_ent* p_tle);

// Packet helpers.
void obx_access_rsp_code(obx_pkt* p_pkt, uint8_t* p_rsp_code);
void obx_adjust_packet_len(obx_pkt* p_pkt);
// Value of the Application Parameters item with tag 6 (object offset) as a
// big-endian 32-bit number; 0 when absent or larger.
uint32_t obx_read_obj_offset(const obx_triplet* p_trip, uint8_t num);
// Index of the first item with the tag, or num when none.
uint8_t obx_read_triplet(const obx_triplet* p_trip, uint8_t num, uint8_t tag);

// Limits.
inline constexpr uint8_t OBX_NUM_CLIENTS = 8, OBX_NUM_SERVERS = 12, OBX_NUM_SR_SESSIONS = 26;
inline constexpr uint8_t OBX_MAX_PORTS = 30;
inline constexpr uint32_t OBX_DEFAULT_TIMEOUT = 60, OBX_DISC_TIMEOUT = 5;
inline constexpr uint16_t OBX_CL_HANDLE_MASK = 0x80, OBX_RX_MTU_FLAG = 0x40;
inline constexpr uint32_t OBX_INVALID_CONN_ID = 0xFFFFFFFF;
inline constexpr uint8_t OBX_BAD_SM_EVT = 0xFF;
inline constexpr uint8_t OBX_CUR_OP_NONE = 0x7F;
inline constexpr uint8_t OBX_SRMP_GET_OPTION = 0x20, OBX_SRMP_MERGING = 0x80;
inline constexpr uint16_t OBX_MAX_MERGED_LEN = 8105;

// Port event bits posted to the stack task.
inline constexpr uint32_t OBX_PORT_EV_DATA = 0x1, OBX_PORT_EV_TXEMPTY = 0x4, OBX_PORT_EV_CONNECTED = 0x200,
                          OBX_PORT_EV_CONNECT_ERR = 0x8000, OBX_PORT_EV_FC = 0x10000, OBX_PORT_EV_FCS = 0x20000;

struct obx_port_cb;
using obx_close_port_fn = void(obx_port_cb* p_pcb);
using obx_snd_msg_fn = bool(obx_port_cb* p_pcb);  // true: the packet was written whole

// Bookkeeping of a packet under reassembly.
struct obx_rx_state {
  uint16_t expected;  // packet length, 0 until known
  uint8_t code;       // opcode or response code as received, 0 until verified
  uint8_t sm_evt;     // the state-machine event it maps to
};

struct obx_port_cb {
  obx_handle handle;
  uint16_t port_handle;
  uint16_t tx_mtu;
  uint16_t rx_mtu;
  timer_list_ent tle;
  obx_close_port_fn* close_port;
  obx_snd_msg_fn* snd_msg;
  obx_pkt* p_txmsg;
  obx_pkt* p_rxmsg;
  obx_rx_state rx;
  bool rx_closed;  // the connection was closed for a bad packet: nothing more is read from it
};

struct obx_cl_cb {
  obx_cl_cback* p_cback;
  obx_pkt* p_next_req;
  obx_pkt* p_saved_req;
  obx_pkt* p_auth;  // the Unauthorized response, or (auth_state 1) the expected digest
  obx_port_cb ll_cb;
  uint32_t conn_id;
  BD_ADDR peer_addr;
  obx_evt_param param;
  uint8_t api_evt;
  uint8_t state, saved_state, prev_state;
  uint8_t rsp_code;
  uint8_t final;
  uint8_t auth_state;
};

struct obx_auth_rec {
  uint8_t nonce[OBX_NONCE_SIZE];  // the last challenge's nonce
  uint8_t auth_option;
  uint8_t realm_len;
  uint8_t realm_charset;
  uint8_t realm[OBX_MAX_REALM_LEN];
};

struct obx_sr_cb {
  obx_sr_cback* p_cback;
  obx_target target;
  obx_auth_rec* p_auth;
  uint8_t sess[OBX_MAX_SR_SESSION];
  uint8_t scn;
  uint8_t num_sess;
};

struct obx_sr_scb {
  obx_pkt* p_saved_req;
  obx_pkt* p_next_req;
  obx_pkt* p_pending_rsp;  // an abort response waiting behind a partly written CONTINUE
  obx_port_cb ll_cb;
  uint32_t conn_id;
  BD_ADDR peer_addr;
  uint8_t state, prev_state, saved_state;
  obx_handle srv_handle;
  uint8_t api_evt;
  obx_evt_param param;
  uint8_t srmp;
  uint8_t cur_op;
};

struct obx_cb_t {
  obx_sr_cb server[OBX_NUM_SERVERS];
  uint32_t next_conn_id;
  obx_sr_scb sr_sess[OBX_NUM_SR_SESSIONS];
  obx_cl_cb client[OBX_NUM_CLIENTS];
  obx_port_cb* p_temp_pcb;
  uint8_t next_ind;
  obx_handle hdl_map[OBX_MAX_PORTS];
  uint32_t timeout_val;
  uint8_t num_client, num_server, num_sr_sess;
};
extern obx_cb_t obx_cb;

// Client states and events.
enum : uint8_t {
  OBX_CS_NULL, OBX_CS_NOT_CONNECTED, OBX_CS_SESSION_REQ_SENT, OBX_CS_CONNECT_REQ_SENT = OBX_CS_SESSION_REQ_SENT,
  OBX_CS_UNAUTH, OBX_CS_CONNECTED, OBX_CS_DISCNT_REQ_SENT, OBX_CS_OP_UNAUTH, OBX_CS_SETPATH_REQ_SENT,
  OBX_CS_ABORT_REQ_SENT, OBX_CS_PUT_REQ_SENT, OBX_CS_GET_REQ_SENT, OBX_CS_PUT, OBX_CS_GET, OBX_CS_PARTIAL_SENT,
  OBX_CS_MAX
};
enum : uint8_t {
  OBX_CONNECT_REQ_CEVT, OBX_DISCNT_REQ_CEVT, OBX_PUT_REQ_CEVT, OBX_GET_REQ_CEVT, OBX_SETPATH_REQ_CEVT,
  OBX_ABORT_REQ_CEVT, OBX_OK_CFM_CEVT, OBX_CONT_CFM_CEVT, OBX_FAIL_CFM_CEVT, OBX_PORT_CLOSE_CEVT,
  OBX_TX_EMPTY_CEVT, OBX_FCS_SET_CEVT, OBX_STATE_CEVT, OBX_TIMEOUT_CEVT, OBX_MAX_CEVT
};
// Server states and events.
enum : uint8_t {
  OBX_SS_NULL, OBX_SS_NOT_CONNECTED, OBX_SS_CONN_INDICATED, OBX_SS_WAIT_AUTH, OBX_SS_AUTH_INDICATED,
  OBX_SS_CONNECTED, OBX_SS_DISCNT_INDICATED, OBX_SS_SETPATH_INDICATED, OBX_SS_ABORT_INDICATED,
  OBX_SS_PUT_INDICATED, OBX_SS_GET_INDICATED, OBX_SS_PUT_TRANSACTION, OBX_SS_GET_TRANSACTION,
  OBX_SS_PARTIAL_SENT, OBX_SS_WAIT_CLOSE, OBX_SS_MAX
};
enum : uint8_t {
  OBX_CONNECT_REQ_SEVT, OBX_DISCNT_REQ_SEVT, OBX_PUT_REQ_SEVT, OBX_GET_REQ_SEVT, OBX_SETPATH_REQ_SEVT,
  OBX_ABORT_REQ_SEVT, OBX_CONNECT_CFM_SEVT, OBX_DISCNT_CFM_SEVT, OBX_PUT_CFM_SEVT, OBX_GET_CFM_SEVT,
  OBX_SETPATH_CFM_SEVT, OBX_ABORT_CFM_SEVT, OBX_PORT_CLOSE_SEVT, OBX_FCS_SET_SEVT, OBX_STATE_SEVT,
  OBX_TIMEOUT_SEVT, OBX_BAD_REQ_SEVT, OBX_TX_EMPTY_SEVT, OBX_MAX_SEVT
};

// Control blocks.
obx_cl_cb* obx_cl_alloc_cb();
obx_cl_cb* obx_cl_get_cb(obx_handle handle);
void obx_cl_free_cb(obx_cl_cb* p_cb);
obx_handle obx_sr_alloc_cb(const obx_sr_start_rec* p_start);
obx_sr_cb* obx_sr_get_cb(obx_handle handle);
obx_sr_scb* obx_sr_get_scb(obx_handle handle);
void obx_sr_free_cb(obx_handle handle);
void obx_sr_free_scb(obx_sr_scb* p_scb);
uint32_t obx_sr_get_next_conn_id();
obx_port_cb* obx_port_handle_2cb(uint16_t port_handle);

// Transport.
uint8_t obx_open_port(obx_port_cb* p_pcb, const BD_ADDR bd_addr, uint8_t scn);
void obx_close_port(obx_port_cb* p_pcb);
bool obx_rfc_snd_msg(obx_port_cb* p_pcb);
void obx_start_timer(obx_port_cb* p_pcb);
void obx_stop_timer(obx_port_cb* p_pcb);
void obx_free_buf(obx_port_cb* p_pcb);
obx_pkt* obx_dup_pkt(const obx_pkt* p_pkt);
void obx_rfc_cback(uint32_t code, uint16_t port_handle);
void obx_rfc_mgmt_cback(uint32_t code, uint16_t port_handle);
uint8_t obx_verify_request(uint8_t opcode);
uint8_t obx_verify_response(uint8_t code);

// Client and server machines.
void obx_csm_event(obx_cl_cb* p_cb, uint8_t event, obx_pkt* p_pkt);
void obx_cl_proc_pkt(obx_cl_cb* p_cb, obx_pkt* p_pkt);
void obx_ssm_event(obx_sr_scb* p_scb, uint8_t event, obx_pkt* p_pkt);
void obx_sr_proc_pkt(obx_sr_scb* p_scb, obx_pkt* p_pkt);
const char* obx_cl_get_state_name(uint8_t state);
const char* obx_cl_get_event_name(uint8_t event);
const char* obx_sr_get_state_name(uint8_t state);
const char* obx_sr_get_event_name(uint8_t event);
obx_pkt* obx_prepend_msg(obx_pkt* p_pkt, const uint8_t* p_data, uint16_t data_len);

// Hands a packet to the OBEX trace gate; received packets are marked.
void obx_trace_pkt(obx_pkt* p_pkt, bool received);

// Authentication.
// False when the system's random source gives no bytes.
bool obx_fill_nonce(uint8_t nonce[OBX_NONCE_SIZE]);
obx_pkt* obx_unauthorize_rsp(obx_sr_cb* p_cb, obx_sr_scb* p_scb, obx_pkt* p_pkt);
uint8_t obx_copy_and_rm_auth_hdrs(const obx_pkt* p_src, obx_pkt* p_dest, const uint8_t* p_hi);
