// The SIM access server (SIM Access Profile 1.1, server role): the server
// port, the byte-at-a-time parser of the client's messages with their
// validation, the server state machine with its sub-states, formatting of
// the module's answers in place, and the 2-second disconnect timer. RFCOMM
// port events reach the stack task as messages of class 0x3A00.
#include <cstring>

#include "kernel/byte_stream.h"
#include "main/trace.h"
#include "stack/btu/btu.h"
#include "stack/rfcomm/port_api.h"
#include "stack/sap/sap_int.h"
#include "stack/sap/sap_lower.h"

// One control block means one server port and one client at a time. Static storage starts zeroed,
// so the parser's buffer pointers are null even before SAP_Init first frees them.
sap_control_block sap_cb;

namespace {

// The comparison is strict: a level 4 line needs trace_level 5 and a level 2 line needs 3. At the
// starting level 2 only SAP_TRACE_ERR gets through.
#define SAP_TRACE(lvl, ...)                                  \
  do {                                                       \
    if (sap_cb.trace_level > (lvl)) APPL_TRACE_DEBUG(__VA_ARGS__); \
  } while (0)
#define SAP_TRACE_ERR(...)                                   \
  do {                                                       \
    if (sap_cb.trace_level >= 1) APPL_TRACE_ERROR(__VA_ARGS__); \
  } while (0)

constexpr uint16_t UUID_SERVCLASS_SERIAL_PORT = 0x1101;
constexpr uint16_t UUID_PROTOCOL_RFCOMM = 0x0003;
constexpr uint16_t UUID_PROTOCOL_L2CAP = 0x0100;
constexpr uint16_t UUID_SERVCLASS_PUBLIC_BROWSE_GROUP = 0x1002;
constexpr uint16_t UUID_SERVCLASS_SAP = 0x112D;
constexpr uint16_t UUID_SERVCLASS_GENERIC_TELEPHONY = 0x1204;
constexpr uint16_t SAP_PROFILE_VERSION = 0x0102;
constexpr uint16_t ATTR_ID_SERVICE_NAME = 0x0100;
constexpr uint16_t ATTR_ID_BROWSE_GROUP_LIST = 0x0005;
constexpr uint8_t TEXT_STR_DESC_TYPE = 4;
constexpr size_t SAP_MAX_SERVICE_NAME = 21;
constexpr uint8_t BTM_SEC_SERVICE_SAP = 40;
constexpr uint16_t SAP_SEC_PSM = 3;
constexpr uint32_t SAP_SEC_PROTO_RFCOMM = 3;
constexpr BD_ADDR kAnyAddr = {0, 0, 0, 0, 0, 0};
// sap_proc_btu_event acts on CONNECTED, CONNECT_ERR and RXCHAR; the other events in the mask are
// posted as well but change nothing.
constexpr uint32_t SAP_PORT_EV_MASK = PORT_EV_RXCHAR | PORT_EV_TXEMPTY | PORT_EV_CONNECTED | PORT_EV_CONNECT_ERR |
                                      PORT_EV_FC | PORT_EV_FCS;
// The chunk size does not limit messages: sap_cb.parser keeps its place between reads, so a
// message may span several chunks.
constexpr uint16_t SAP_READ_CHUNK = 64;
constexpr uint32_t SAP_DISC_TIMEOUT_SEC = 2;
// Room for the longest run of headers before a data value: 4 octets of message header, 8 for a
// ResultCode with its padding, 4 for the data parameter's own header.
constexpr uint16_t SAP_MSG_BUF_HEADROOM = 16;
constexpr uint16_t SAP_MAX_VALUE = 0xFFFF;

// Indexed directly by message id, so the order must follow the enum from 0 to 18.
constexpr const char* sap_util_msgid_str[] = {"CONNECT_REQ",
                                              "CONNECT_RESP",
                                              "DISCONNECT_REQ",
                                              "DISCONNECT_RESP",
                                              "DISCONNECT_IND",
                                              "TRANSFER_APDU_REQ",
                                              "TRANSFER_APDU_RESP",
                                              "TRANSFER_ATR_REQ",
                                              "TRANSFER_ATR_RESP",
                                              "POWER_SIM_OFF_REQ",
                                              "POWER_SIM_OFF_RESP",
                                              "POWER_SIM_ON_REQ",
                                              "POWER_SIM_ON_RESP",
                                              "RESET_SIM_REQ",
                                              "RESET_SIM_RESP",
                                              "TRANSFER_CARD_READER_STATUS_REQ",
                                              "TRANSFER_CARD_READER_STATUS_RESP",
                                              "STATUS_IND",
                                              "ERROR_RESP"};
constexpr const char* sap_ssm_st_str_tbl[] = {"NOT_CONN", "IDLE", "BUSY"};
constexpr const char* sap_ssm_substate_str_tbl[] = {"NEGOTIATING", "ACTIVE", "DISCONNECTING"};
constexpr const char* sap_ssm_execute_str_tbl[] = {
    "SAP_SSM_RFC_OPEN_EVT",    "SAP_SSM_RFC_CLOSE_EVT",  "SAP_SSM_STOP_SERVER_EVT", "SAP_SSM_SERVER_IND_EVT",
    "SAP_SSM_SERVER_RESP_EVT", "SAP_SSM_CLIENT_REQ_EVT", "SAP_SSM_INVALID_REQ_EVT", "SAP_SSM_TIMEOUT_EVT"};

const char* msgid_str(uint8_t id) { return id <= SAP_ERROR_RESP ? sap_util_msgid_str[id] : "UNKNOWN"; }

// Value length of each parameter id; 0 = variable.
constexpr uint8_t sap_util_param_len[SAP_MAX_PARAM_ID + 1] = {2, 1, 1, 1, 0, 0, 0, 1, 1};

constexpr uint8_t SAP_EVT_NONE = 0xFF;
// The two numberings differ in order, so the mapping is spelled out: POWER_SIM_OFF_REQ is id 9 but
// event 7, POWER_SIM_ON_REQ is id 11 but event 6. is_request relies on this switch too, so an id
// added here also counts as a request.
uint8_t msgid2evt(uint8_t id) {
  switch (id) {
    case SAP_CONNECT_REQ: return SAP_CONNECT_REQ_EVT;
    case SAP_DISCONNECT_REQ: return SAP_DISCONNECT_REQ_EVT;
    case SAP_TRANSFER_APDU_REQ: return SAP_TRANSFER_APDU_REQ_EVT;
    case SAP_TRANSFER_ATR_REQ: return SAP_TRANSFER_ATR_REQ_EVT;
    case SAP_POWER_SIM_OFF_REQ: return SAP_POWER_SIM_OFF_REQ_EVT;
    case SAP_POWER_SIM_ON_REQ: return SAP_POWER_SIM_ON_REQ_EVT;
    case SAP_RESET_SIM_REQ: return SAP_RESET_SIM_REQ_EVT;
    case SAP_TRANSFER_CARD_READER_STATUS_REQ: return SAP_TRANSFER_CARD_READER_STATUS_REQ_EVT;
    default: return SAP_EVT_NONE;
  }
}

bool is_request(uint8_t id) { return msgid2evt(id) != SAP_EVT_NONE; }

// Relies on the numbering, in which the response to a request has the next id: 0 gives 1, 5 gives
// 6, 15 gives 16.
uint8_t req2rsp(uint8_t id) { return is_request(id) ? static_cast<uint8_t>(id + 1) : static_cast<uint8_t>(SAP_ERROR_RESP); }

// True for ids 4, 5 and 6. The bound comes first because it guards the table lookup.
bool is_variable(uint8_t param_id) { return param_id <= SAP_MAX_PARAM_ID && sap_util_param_len[param_id] == 0; }

// Rounds up to a multiple of 4: 0 stays 0, 5 gives 8, 8 stays 8. In 32 bits 0xFFFF gives 0x10000
// instead of wrapping to 0.
uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

// The largest value length a client may send: it must fit 16 bits, the
// negotiated maximum message size and, with the buffer's header, the
// largest pool. The RFCOMM MTU is no limit: the parser takes a message
// across as many frames as it comes in.
uint32_t max_value_len() {
  uint32_t limit = SAP_MAX_VALUE;
  // Until a size is agreed max_msg_size is 0 and sets no limit; only the 16-bit and pool limits
  // hold then.
  if (sap_cb.max_msg_size && sap_cb.max_msg_size < limit) limit = sap_cb.max_msg_size;
  uint32_t pool = 0;
  for (uint8_t i = 0; i < GKI_NUM_TOTAL_BUF_POOLS; ++i) {
    const uint32_t s = GKI_get_pool_bufsize(i);
    if (s > pool) pool = s;
  }
  // Without the test, a largest pool smaller than the header would underflow to a huge room.
  const uint32_t room = pool > BT_HDR_SIZE ? pool - BT_HDR_SIZE : 0;
  // The padded value must fit the buffer.
  const uint32_t pool_limit = room & ~3u;
  // Because the room was rounded down, the padding fits as well: with room for 654 octets the
  // limit is 652, while a value of 653 would pad to 656.
  if (pool_limit < limit) limit = pool_limit;
  return limit;
}

// Checks the parameters a complete message carries.
bool sap_util_validate_msg(const sap_msg& m) {
  auto one = [&](uint8_t param_id) { return m.param_count == 1 && m.params[0].id == param_id; };
  switch (m.msg_id) {
    case SAP_CONNECT_REQ: return one(SAP_PARAM_MAX_MSG_SIZE);
    case SAP_TRANSFER_APDU_REQ: return one(SAP_PARAM_COMMAND_APDU) && m.params[0].p_buf != nullptr;
    case SAP_DISCONNECT_REQ:
    case SAP_TRANSFER_ATR_REQ:
    case SAP_POWER_SIM_OFF_REQ:
    case SAP_POWER_SIM_ON_REQ:
    case SAP_RESET_SIM_REQ:
    case SAP_TRANSFER_CARD_READER_STATUS_REQ: return m.param_count == 0;
    // Ids that are not requests pass here; sap_ssm_req_evt answers them with ERROR_RESP.
    default: return true;
  }
}

void start_disc_timer() {
  SAP_TRACE(4, "Starting disconnection timer");
  // Bounds the wait for the connection to close after the last message. Expiry arrives in
  // sap_process_timeout; a close before that stops the timer through sap_sact_rfc_close.
  btu_start_timer(&sap_cb.disc_timer, TLE_TYPE_SAP, SAP_DISC_TIMEOUT_SEC);
}
void stop_disc_timer() {
  SAP_TRACE(4, "Stopping disconnection timer");
  btu_stop_timer(&sap_cb.disc_timer);
}

sap_msg make_msg(uint8_t id) {
  // The zeroing matters: null buffers let sap_util_free_msg run on the message at any time, and
  // params[0].value reads 0 when no parameter was added.
  sap_msg m{};
  m.msg_id = id;
  return m;
}
void add_param(sap_msg& m, uint8_t id, uint32_t value, BT_HDR* p_buf = nullptr) {
  // A parameter beyond the second is dropped and its p_buf does not pass to the message, so
  // callers must add two at most.
  if (m.param_count >= SAP_MAX_PARAMS) return;
  m.params[m.param_count++] = sap_param{id, value, p_buf};
}

// Formats and sends the message; the buffer (the message's own or a new
// one) is freed afterwards. TRUE when it was written to the port.
bool sap_util_fmt_and_send_msg(sap_msg* p_msg) {
  const uint8_t id = p_msg->msg_id;
  // Formatting takes a value buffer out of p_msg even when it fails, so the caller's later
  // sap_util_free_msg finds null and does not free it twice.
  BT_HDR* p = sap_util_fmt_msg(p_msg);
  if (!p) {
    SAP_TRACE_ERR("Unable to allocate buffer for outgoing message (MsgID %i)", id);
    return false;
  }
  SAP_TRACE(4, "Sending SIM Access %s message.", msgid_str(id));
  uint16_t written = 0;
  PORT_WriteData(sap_cb.port_handle, reinterpret_cast<uint8_t*>(p + 1) + p->offset, p->len, &written);
  GKI_freebuf(p);
  return true;
}

void send_error_resp() {
  sap_msg m = make_msg(SAP_ERROR_RESP);
  sap_util_fmt_and_send_msg(&m);
}

// The response of a request refused in place, with one parameter of id 1
// (ConnectionStatus "unable to establish" for CONNECT_RESP, ResultCode-like
// value 1 otherwise).
void send_refusal(uint8_t req_id) {
  // For POWER_SIM_ON_REQ (11) the octets sent are 0C 01 00 00, 01 00 00 01, 01 00 00 00.
  sap_msg m = make_msg(req2rsp(req_id));
  add_param(m, SAP_PARAM_CONNECTION_STATUS, 1);
  sap_util_fmt_and_send_msg(&m);
}

void callback(uint8_t evt, void* p_data) {
  if (sap_cb.p_cback) sap_cb.p_cback(evt, p_data);
}

// A request reaches the module: its event, with the MaxMsgSize or the
// command APDU buffer (which passes to the module).
void to_module(sap_msg* p_msg) {
  const uint8_t evt = msgid2evt(p_msg->msg_id);
  if (p_msg->msg_id == SAP_CONNECT_REQ) {
    // The module gets a pointer to this local, so it must read the size before the callback
    // returns.
    uint16_t size = static_cast<uint16_t>(p_msg->params[0].value);
    callback(evt, &size);
  } else if (p_msg->msg_id == SAP_TRANSFER_APDU_REQ) {
    BT_HDR* p = p_msg->params[0].p_buf;
    // Clearing the pointer hands the buffer over; otherwise sap_ssm_req_evt would free it while
    // the module holds it.
    p_msg->params[0].p_buf = nullptr;
    if (sap_cb.p_cback)
      sap_cb.p_cback(evt, p);
    else
      GKI_freebuf(p);
  } else {
    callback(evt, nullptr);
  }
}

void sap_sact_rfc_open(sap_msg* p_msg);
void sap_sact_rfc_close(sap_msg*) {
  // A timer left running could expire during the next client's connection and remove that one. The
  // size limit and a value received in part are cleared for the same reason, before the module
  // hears of the close.
  stop_disc_timer();
  sap_cb.substate = SAP_SUB_NEGOTIATING;
  sap_cb.max_msg_size = 0;
  sap_util_reset_parser(&sap_cb.parser);
  callback(SAP_RFC_CLOSE_EVT, nullptr);
}
void sap_sact_server_stop(sap_msg*) {
  // From here on server_msg drops the module's messages and sap_process_timeout ignores an expiry.
  // The state itself changes only with the RFC_CLOSE event.
  sap_cb.running = FALSE;
  RFCOMM_RemoveServer(sap_cb.port_handle);
}
void sap_sact_timeout(sap_msg*) {
  // The server port re-arms itself when its connection is removed: it is
  // the one port a returning client reaches and the one events come from.
  RFCOMM_RemoveConnection(sap_cb.port_handle);
}
void sap_sact_ind(sap_msg* p_msg) {
  // The id must be tested as well as the value, since a STATUS_IND may also carry 1. Other
  // disconnection types leave the sub-state alone and start no timer.
  const bool immediate = p_msg->msg_id == SAP_DISCONNECT_IND && p_msg->params[0].value == 1;
  if (sap_util_fmt_and_send_msg(p_msg) && immediate) {
    sap_cb.substate = SAP_SUB_DISCONNECTING;
    start_disc_timer();
  }
}
void sap_sact_resp(sap_msg* p_msg) {
  // The state is already IDLE again here, because sap_ssm_execute lets a response through only
  // from BUSY and changes the state first. The sub-state decides which ids may go out.
  const uint8_t id = p_msg->msg_id;
  switch (sap_cb.substate) {
    case SAP_SUB_NEGOTIATING: {
      if (id != SAP_CONNECT_RESP && id != SAP_DISCONNECT_RESP) {
        SAP_TRACE_ERR("Sending MsgID %i not permitted in negotiating state.", id);
        sap_util_free_msg(p_msg);
        return;
      }
      // The status must be the first parameter, as SAP_ConnectRsp adds it. For a DISCONNECT_RESP
      // this reads 0 and is not used.
      const uint32_t status = p_msg->params[0].value;
      const bool sent = sap_util_fmt_and_send_msg(p_msg);
      // Statuses 0 and 4 accept the client. With another status the sub-state stays NEGOTIATING,
      // so the client may send a new CONNECT_REQ. Only 0 is followed by a STATUS_IND, with the
      // card status that SAP_ConnectRsp stored.
      if (id == SAP_CONNECT_RESP && (status == 0 || status == 4)) {
        sap_cb.substate = SAP_SUB_ACTIVE;
        if (status == 0) {
          sap_msg ind = make_msg(SAP_STATUS_IND);
          add_param(ind, SAP_PARAM_STATUS_CHANGE, sap_cb.card_status);
          sap_util_fmt_and_send_msg(&ind);
        }
      }
      // If no buffer was available for the response, the sub-state stays as it was and no timer
      // starts.
      if (id == SAP_DISCONNECT_RESP && sent) {
        sap_cb.substate = SAP_SUB_DISCONNECTING;
        start_disc_timer();
      }
      return;
    }
    case SAP_SUB_ACTIVE:
      if (sap_util_fmt_and_send_msg(p_msg) && id == SAP_DISCONNECT_RESP) {
        sap_cb.substate = SAP_SUB_DISCONNECTING;
        start_disc_timer();
      }
      return;
    default:
      SAP_TRACE_ERR("Sending MsgID %i not permitted in disconnecting state.", id);
      sap_util_free_msg(p_msg);
      return;
  }
}
void sap_sact_idle_req(sap_msg* p_msg) {
  const uint8_t id = p_msg->msg_id;
  switch (sap_cb.substate) {
    case SAP_SUB_NEGOTIATING:
      // The state is BUSY by now and stays so while the module prepares its answer.
      if (id == SAP_CONNECT_REQ || id == SAP_DISCONNECT_REQ) {
        to_module(p_msg);
        return;
      }
      SAP_TRACE(4, "Client sent invalid message (MsgID=%i) while in negotiating state.", id);
      send_refusal(id);
      sap_util_free_msg(p_msg);
      // The module never saw this request and will not answer it, so this event takes the state
      // from BUSY back to IDLE. Without it the next request would be treated as if one were still
      // pending.
      sap_ssm_execute(SAP_SSM_INVALID_REQ_EVT, nullptr);
      return;
    case SAP_SUB_ACTIVE:
      // A CONNECT_REQ on an accepted connection gets no answer: the state returns to IDLE and
      // sap_ssm_req_evt frees the message.
      if (id == SAP_CONNECT_REQ) {
        SAP_TRACE(4, "Client sent CONNECT_REQ in active sub-state.");
        sap_ssm_execute(SAP_SSM_INVALID_REQ_EVT, nullptr);
        return;
      }
      to_module(p_msg);
      return;
    default:
      SAP_TRACE(4, "Client sent invalid message (MsgID %i) in disconnecting state.", id);
      sap_util_free_msg(p_msg);
      return;
  }
}
void sap_sact_busy_req(sap_msg* p_msg) {
  const uint8_t id = p_msg->msg_id;
  switch (sap_cb.substate) {
    case SAP_SUB_NEGOTIATING: sap_sact_idle_req(p_msg); return;
    case SAP_SUB_ACTIVE:
      // These three may overtake a request still pending at the module. Others are refused on the
      // spot: a second TRANSFER_APDU_REQ gets a TRANSFER_APDU_RESP with value 1, while the first
      // stays pending and the state stays BUSY.
      if (id == SAP_DISCONNECT_REQ || id == SAP_POWER_SIM_OFF_REQ || id == SAP_RESET_SIM_REQ) {
        to_module(p_msg);
        return;
      }
      send_refusal(id);
      sap_util_free_msg(p_msg);
      return;
    default:
      SAP_TRACE(4, "Client sent invalid message (MsgID %i) in disconnecting state.", id);
      sap_util_free_msg(p_msg);
      return;
  }
}

using sap_sact_fn = void (*)(sap_msg*);
// The order must match the action enum below, whose values index this array.
constexpr sap_sact_fn sap_sact[] = {sap_sact_rfc_open, sap_sact_rfc_close, sap_sact_server_stop, sap_sact_ind,
                                    sap_sact_resp,     sap_sact_idle_req,  sap_sact_busy_req,    sap_sact_timeout};
// NONE has no function in sap_sact: its value 8 is one past the end, so sap_ssm_execute must
// return before the lookup.
enum : uint8_t { RFC_OPEN, RFC_CLOSE, SERVER_STOP, IND, RESP, IDLE_REQ, BUSY_REQ, TIMEOUT, NONE };

struct sap_st_entry {
  uint8_t action;
  uint8_t next;
};
// Entries in the three tables follow the order of the SAP_SSM_* events. Without a client only an
// open and a stop act; a close is ignored, so a failed connection attempt is not reported to the
// module as a close.
constexpr sap_st_entry sap_ssm_st_not_conn_table[] = {
    {RFC_OPEN, SAP_ST_IDLE}, {NONE, SAP_ST_NOT_CONN},        {SERVER_STOP, SAP_ST_NOT_CONN}, {NONE, SAP_ST_NOT_CONN},
    {NONE, SAP_ST_NOT_CONN}, {NONE, SAP_ST_NOT_CONN}, {NONE, SAP_ST_NOT_CONN}, {NONE, SAP_ST_NOT_CONN}};
// A client request makes the server BUSY. A response is ignored here because no request is
// pending, and server_msg then frees it.
constexpr sap_st_entry sap_ssm_st_idle_table[] = {
    {NONE, SAP_ST_IDLE},     {RFC_CLOSE, SAP_ST_NOT_CONN}, {SERVER_STOP, SAP_ST_IDLE}, {IND, SAP_ST_IDLE},
    {NONE, SAP_ST_IDLE},     {IDLE_REQ, SAP_ST_BUSY},      {NONE, SAP_ST_IDLE},        {TIMEOUT, SAP_ST_IDLE}};
// A response and INVALID_REQ both lead back to IDLE, the latter without an action. Indications go
// out without ending the pending request.
constexpr sap_st_entry sap_ssm_st_busy_table[] = {
    {NONE, SAP_ST_BUSY},     {RFC_CLOSE, SAP_ST_NOT_CONN}, {SERVER_STOP, SAP_ST_BUSY}, {IND, SAP_ST_BUSY},
    {RESP, SAP_ST_IDLE},     {BUSY_REQ, SAP_ST_BUSY},      {NONE, SAP_ST_IDLE},        {TIMEOUT, SAP_ST_BUSY}};
constexpr const sap_st_entry* sap_sr_st_tbl[] = {sap_ssm_st_not_conn_table, sap_ssm_st_idle_table,
                                                 sap_ssm_st_busy_table};

// Filled by sap_proc_btu_event just before the open event, since sap_ssm_execute can pass an
// action nothing but a sap_msg.
BD_ADDR g_open_bda;
void sap_sact_rfc_open(sap_msg*) {
  sap_cb.substate = SAP_SUB_NEGOTIATING;
  sap_cb.max_msg_size = 0;
  sap_util_reset_parser(&sap_cb.parser);
  callback(SAP_RFC_OPEN_EVT, g_open_bda);
}

uint8_t sap_rfc_open() {
  // The handle is written straight into sap_cb, where the two calls below and the handle check in
  // sap_proc_btu_event read it.
  if (RFCOMM_CreateConnection(UUID_SERVCLASS_SERIAL_PORT, sap_cb.scn, true, sap_cb.mtu, kAnyAddr,
                              &sap_cb.port_handle, nullptr) != PORT_SUCCESS)
    return SAP_ERR_RFCOMM;
  PORT_SetEventCallback(sap_cb.port_handle, sap_rfc_cback);
  PORT_SetEventMask(sap_cb.port_handle, SAP_PORT_EV_MASK);
  return SAP_SUCCESS;
}

// A client message in: requests to the state machine, anything else
// answered with ERROR_RESP.
void sap_ssm_req_evt(sap_msg* p_msg) {
  // ERROR_RESP is not a request id, so callers that pass a message made with it use this branch to
  // send one ERROR_RESP, whatever the state.
  if (!is_request(p_msg->msg_id)) {
    SAP_TRACE(4, "Received invalid message (MsgID %i)", p_msg->msg_id);
    sap_util_free_msg(p_msg);
    send_error_resp();
    return;
  }
  sap_ssm_execute(SAP_SSM_CLIENT_REQ_EVT, p_msg);
  sap_util_free_msg(p_msg);  // whatever the actions did not hand on
}

void server_msg(uint8_t event, sap_msg* p_msg) {
  // The message's buffers belong to this function even when the server is not running, so callers
  // must not touch them afterwards.
  if (!sap_cb.running) {
    sap_util_free_msg(p_msg);
    return;
  }
  sap_ssm_execute(event, p_msg);
  sap_util_free_msg(p_msg);  // not sent: ignored by the table or refused
}

}  // namespace

void sap_util_reset_parser(sap_parse_state* p_ps) {
  // Frees a value received in part. The length fields need no reset, as each parameter sets them
  // before they are used.
  sap_util_free_msg(&p_ps->msg);
  p_ps->state = 0;
  p_ps->param_inx = 0;
  p_ps->refused = 0;
}

void sap_util_free_msg(sap_msg* p_msg) {
  if (!p_msg) return;
  for (sap_param& prm : p_msg->params) {
    if (prm.p_buf) GKI_freebuf(prm.p_buf);
    // Nulling lets a second call find nothing to free; a refused message is freed in the action
    // and again in sap_ssm_req_evt or server_msg.
    prm.p_buf = nullptr;
  }
}

// States: 0 message id, 1 parameter count, 2 and 3 skipped octets, 4 parameter id, 5 skipped, 6
// and 7 length, 8 value with padding, 9 error. All progress lives in *ps, so a message may break
// off at any octet and go on in the next call. A CONNECT_REQ for 276 is 00 01 00 00, 00 00 00 02,
// 01 14 00 00: it completes at the twelfth octet, and what follows is left for the next call.
uint8_t sap_util_parse_msg(sap_parse_state* ps, const uint8_t* p_data, uint16_t len, uint16_t* p_consumed,
                           sap_msg* p_msg) {
  zml::ByteReader r(p_data, len);
  uint8_t result = SAP_PARSE_MORE;
  bool complete = false;
  while (!complete && r.has(1)) {
    const uint8_t b = r.u8();
    sap_msg& m = ps->msg;
    switch (ps->state) {
      case 0:
        sap_util_free_msg(&m);
        m = sap_msg{};
        m.msg_id = b;
        ps->param_inx = 0;
        ps->refused = 0;
        ps->state = 1;
        break;
      case 1:
        // The bound also keeps param_inx inside params[], which has two elements.
        if (b > SAP_MAX_PARAMS) {
          SAP_TRACE(4, "Parsing error: number of parameters invalid (%i)", b);
          ps->state = 9;
        } else {
          m.param_count = b;
          ps->state = 2;
        }
        break;
      case 2: ps->state = 3; break;
      case 3:
        if (m.param_count == 0)
          complete = true;
        else
          ps->state = 4;
        break;
      case 4:
        // Later lookups in sap_util_param_len use this id as the index and depend on the check.
        if (b > SAP_MAX_PARAM_ID) {
          SAP_TRACE(4, "Parsing error: invalid param type (%i)", b);
          ps->state = 9;
        } else {
          m.params[ps->param_inx] = sap_param{b, 0, nullptr};
          ps->state = 5;
        }
        break;
      case 5: ps->state = 6; break;
      case 6:
        ps->len_hi = b;
        ps->state = 7;
        break;
      case 7: {
        sap_param& prm = m.params[ps->param_inx];
        // Computed in 32 bits: a length near 0xFFFF must not wrap the
        // buffer size below the octets that follow.
        ps->length = (uint32_t(ps->len_hi) << 8) | b;
        ps->padded = pad4(ps->length);
        ps->count = 0;
        // A length over its limit still tells where the message ends: the
        // value and its padding are passed over without being stored, and
        // the message is refused once at its end (a value that came in
        // several reads must not be read as further messages). Nothing of a
        // refused message is stored.
        if (is_variable(prm.id)) {
          if (ps->length > max_value_len()) {
            SAP_TRACE(4, "Parsing error: invalid param len (%i)", static_cast<int>(ps->length));
            ps->refused = 1;
          } else if (!ps->refused) {
            // The buffer has room for the padding because state 8 stores it along with the value,
            // while p->len keeps the real length: for 5 octets the room is 8 and len is 5.
            BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(ps->padded + BT_HDR_SIZE));
            if (p) {
              p->event = 0;
              p->len = static_cast<uint16_t>(ps->length);
              p->offset = 0;
              p->layer_specific = 0;
            } else {
              SAP_TRACE_ERR("Unable to allocate buffer for incoming message parameter.");
            }
            // With a null buffer the value is still counted through, so the parser stays in step
            // with the stream, and validation refuses the message at its end.
            prm.p_buf = p;
          }
        } else if (ps->padded > pad4(sap_util_param_len[prm.id])) {
          SAP_TRACE(4, "Parsing error: invalid param len (%i)", static_cast<int>(ps->length));
          ps->refused = 1;
        }
        // State 8 takes an octet before it counts, so for an empty value it would swallow the
        // first octet of whatever comes next.
        if (ps->padded == 0) {
          // No value octets follow.
          if (++ps->param_inx == m.param_count)
            complete = true;
          else
            ps->state = 4;
        } else {
          ps->state = 8;
        }
        break;
      }
      case 8: {
        sap_param& prm = m.params[ps->param_inx];
        if (ps->refused) {
          // passed over
        } else if (is_variable(prm.id)) {
          if (prm.p_buf) reinterpret_cast<uint8_t*>(prm.p_buf + 1)[ps->count] = b;
        } else if (ps->count < ps->length) {
          // Most significant octet first: 01 14 gives 1, then 0x0114 = 276. The two padding octets
          // fail the count test and are only counted.
          prm.value = (prm.value << 8) | b;
        }
        if (++ps->count == ps->padded) {
          if (++ps->param_inx == m.param_count)
            complete = true;
          else
            ps->state = 4;
        }
        break;
      }
      default: result = SAP_PARSE_ERROR; break;
    }
    if (ps->state == 9) result = SAP_PARSE_ERROR;
  }
  // State 9 lasts until sap_util_reset_parser, because after a bad count or parameter id the end
  // of the message cannot be found.
  if (ps->state == 9) {
    // Every further octet of the call is consumed.
    r.skip(r.remaining());
    result = SAP_PARSE_ERROR;
  }
  *p_consumed = static_cast<uint16_t>(len - r.remaining());
  // The caller receives the buffers with SAP_PARSE_INVALID as well as with SAP_PARSE_OK and must
  // free them in both cases.
  if (complete) {
    *p_msg = ps->msg;
    ps->msg = sap_msg{};  // the buffers now belong to *p_msg
    ps->state = 0;
    result = !ps->refused && sap_util_validate_msg(*p_msg) ? SAP_PARSE_OK : SAP_PARSE_INVALID;
    ps->refused = 0;
  }
  return result;
}

BT_HDR* sap_util_fmt_msg(sap_msg* p_msg) {
  BT_HDR* p = nullptr;
  const uint8_t id = p_msg->msg_id;
  sap_param* var = nullptr;
  // The variable parameter must be the last one: the header size below counts all fixed parameters
  // as lying before the data, and the data is not moved.
  for (uint8_t i = 0; i < p_msg->param_count; ++i)
    if (is_variable(p_msg->params[i].id)) var = &p_msg->params[i];
  if (var && var->p_buf) {
    // In place: the headers go into the headroom SAP_GetMsgBuf left.
    uint16_t head = 4;
    // For a ResultCode and data this gives 4, plus 4 + 4 for the code, plus 4 for the data's
    // header, in all 16; an offset of 16 then becomes 0.
    for (uint8_t i = 0; i < p_msg->param_count; ++i)
      head = static_cast<uint16_t>(head + 4 + (&p_msg->params[i] == var ? 0 : pad4(sap_util_param_len[p_msg->params[i].id])));
    p = var->p_buf;
    var->p_buf = nullptr;
    // Checks both ends: the headers must fit before the data and up to 3 octets of padding behind
    // it. On failure the data is freed.
    if (p->offset < head || GKI_get_buf_size(p) < BT_HDR_SIZE + p->offset + pad4(p->len)) {
      GKI_freebuf(p);
      return nullptr;
    }
    p->offset = static_cast<uint16_t>(p->offset - head);
  } else {
    // 20 octets hold the largest message of fixed parameters: 4 for its header and 8 for each of
    // two parameters.
    p = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE + 20));
    if (!p) return nullptr;
    p->offset = 0;
    std::memset(p + 1, 0, 20);
  }
  uint8_t* start = reinterpret_cast<uint8_t*>(p + 1) + p->offset;
  const uint16_t data_len = var ? p->len : 0;
  uint8_t* w = start;
  *w++ = id;
  *w++ = p_msg->param_count;
  *w++ = 0;
  *w++ = 0;
  for (uint8_t i = 0; i < p_msg->param_count; ++i) {
    const sap_param& prm = p_msg->params[i];
    *w++ = prm.id;
    *w++ = 0;
    if (&prm == var) {
      *w++ = static_cast<uint8_t>(data_len >> 8);
      *w++ = static_cast<uint8_t>(data_len);
      // The data already lies here, so only the write position moves past it.
      w += data_len;
      for (uint32_t k = data_len; k < pad4(data_len); ++k) *w++ = 0;
    } else {
      const uint8_t n = sap_util_param_len[prm.id];
      *w++ = 0;
      *w++ = n;
      // With n = 2 the shifts are 8 and 0, so 276 is written as 01 14.
      for (int k = n - 1; k >= 0; --k) *w++ = static_cast<uint8_t>(prm.value >> (8 * k));
      for (uint32_t k = n; k < pad4(n); ++k) *w++ = 0;
    }
  }
  // From here len covers headers, data and padding, no longer the data alone.
  p->len = static_cast<uint16_t>(w - start);
  return p;
}

void sap_ssm_execute(uint8_t event, sap_msg* p_msg) {
  if (event > SAP_SSM_TIMEOUT_EVT) {
    SAP_TRACE(4, "sap_ssm unknown evt 0x%x", event);
    return;
  }
  if (sap_cb.state == SAP_ST_NOT_CONN)
    SAP_TRACE(4, "sap_ssm evt=%s st=%s", sap_ssm_execute_str_tbl[event], sap_ssm_st_str_tbl[sap_cb.state]);
  else
    SAP_TRACE(4, "sap_ssm evt=%s st=%s substate=%s", sap_ssm_execute_str_tbl[event], sap_ssm_st_str_tbl[sap_cb.state],
              sap_ssm_substate_str_tbl[sap_cb.substate]);
  const sap_st_entry e = sap_sr_st_tbl[sap_cb.state][event];
  if (e.next != sap_cb.state) {
    SAP_TRACE(4, "sap_ssm state change: from %s to %s", sap_ssm_st_str_tbl[sap_cb.state], sap_ssm_st_str_tbl[e.next]);
    // Set before the action runs, because an action may call sap_ssm_execute again. A refused
    // request goes from IDLE to BUSY here and the nested INVALID_REQ takes it back to IDLE; a
    // state set after the action would undo that.
    sap_cb.state = e.next;
  }
  if (e.action == NONE) {
    SAP_TRACE(4, "sap_ssm ignoring evt %s", sap_ssm_execute_str_tbl[event]);
    return;
  }
  sap_sact[e.action](p_msg);
}

void sap_rfc_cback(uint32_t events, uint16_t handle) {
  // 16 octets hold the header and 8 of payload: the event bits and the widened port handle, 4
  // octets each in host order, as sap_proc_btu_event reads them.
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(16));
  if (!p) {
    SAP_TRACE_ERR("Unable to allocate message buffer for RFCOMM event.");
    return;
  }
  p->event = MSG_CLASS_SAP_PORT;
  p->len = 8;
  p->offset = 0;
  p->layer_specific = 0;
  const uint32_t h = handle;
  std::memcpy(reinterpret_cast<uint8_t*>(p + 1), &events, 4);
  std::memcpy(reinterpret_cast<uint8_t*>(p + 1) + 4, &h, 4);
  // The state machine runs in the stack task, not in this callback, so it shares one task with the
  // SAP_* calls that use sap_cb.
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
}

void sap_proc_btu_event(BT_HDR* p_msg) {
  zml::ByteReader r(reinterpret_cast<const uint8_t*>(p_msg + 1) + p_msg->offset, p_msg->len);
  if (!r.has(8)) return;
  uint32_t events = 0;
  uint32_t handle = 0;
  std::memcpy(&events, r.cursor(), 4);
  std::memcpy(&handle, r.cursor() + 4, 4);
  // An event still queued for an earlier port must not act on the present one.
  if (handle != sap_cb.port_handle) {
    SAP_TRACE_ERR("Event 0x%x of port %u, not of the server port %u", static_cast<unsigned>(events),
                  static_cast<unsigned>(handle), static_cast<unsigned>(sap_cb.port_handle));
    return;
  }
  // Must come before RXCHAR: the open resets the parser, so octets read first would be lost.
  if (events & PORT_EV_CONNECTED) {
    uint16_t lcid = 0;
    // Cleared first, so that a lookup that writes nothing does not leave an earlier client's
    // address for the module.
    std::memset(g_open_bda, 0, BD_ADDR_LEN);
    PORT_CheckConnection(sap_cb.port_handle, g_open_bda, &lcid);
    sap_ssm_execute(SAP_SSM_RFC_OPEN_EVT, nullptr);
  }
  if (events & PORT_EV_CONNECT_ERR) sap_ssm_execute(SAP_SSM_RFC_CLOSE_EVT, nullptr);
  if (!(events & PORT_EV_RXCHAR)) return;

  bool parse_error = false;
  uint8_t chunk[SAP_READ_CHUNK];
  for (;;) {
    uint16_t got = 0;
    if (PORT_ReadData(sap_cb.port_handle, chunk, SAP_READ_CHUNK, &got) != PORT_SUCCESS) break;
    if (got > SAP_READ_CHUNK) got = SAP_READ_CHUNK;
    uint16_t at = 0;
    while (at < got) {
      uint16_t used = 0;
      sap_msg m{};
      const uint8_t res = sap_util_parse_msg(&sap_cb.parser, chunk + at, static_cast<uint16_t>(got - at), &used, &m);
      // One chunk may hold the end of one message and the start of the next, so parsing resumes
      // after the octets used.
      at = static_cast<uint16_t>(at + used);
      if (res == SAP_PARSE_OK) {
        SAP_TRACE(4, "Received SIM Access %s message.", msgid_str(m.msg_id));
        sap_ssm_req_evt(&m);
      } else if (res == SAP_PARSE_INVALID) {
        SAP_TRACE(4, "Error: received SIM Access %s message with invalid params", msgid_str(m.msg_id));
        // The buffers must go before m is overwritten, or their pointers would be lost.
        sap_util_free_msg(&m);
        m = make_msg(SAP_ERROR_RESP);
        sap_ssm_req_evt(&m);
      } else if (res == SAP_PARSE_ERROR) {
        parse_error = true;
      }
      if (used == 0) break;
    }
    // A short read means that the port is drained. After a full chunk there may be more; if not,
    // the next read returns 0 octets and ends the loop.
    if (got < SAP_READ_CHUNK) break;
  }
  // Done after draining the port: the parser stays in state 9 and swallows the rest, so a broken
  // stream gets one ERROR_RESP and not one per chunk.
  if (parse_error) {
    sap_util_reset_parser(&sap_cb.parser);
    sap_msg m = make_msg(SAP_ERROR_RESP);
    sap_ssm_req_evt(&m);
  }
}

void sap_process_timeout(timer_list_ent*) {
  SAP_TRACE(4, "Disconnection timer expired");
  // The timer that SAP_StopServer starts through its DISCONNECT_IND may still expire after the
  // port was removed; there is no connection left to end then.
  if (sap_cb.running) sap_ssm_execute(SAP_SSM_TIMEOUT_EVT, nullptr);
}

void SAP_Init() {
  // Must precede the clearing of the block, which would lose the pointers.
  sap_util_free_msg(&sap_cb.parser.msg);
  sap_cb = sap_control_block{};
  sap_cb.trace_level = 2;
}

uint8_t SAP_AddRecord(const char* p_service_name, uint8_t scn, uint32_t sdp_handle) {
  // The &= does not short-circuit: after a failure the remaining attributes are still tried, and
  // one failure is enough for SAP_ERR_RECORD.
  bool ok = true;
  const sdp_protocol_elem protos[2] = {{UUID_PROTOCOL_L2CAP, 0, {0, 0}}, {UUID_PROTOCOL_RFCOMM, 1, {scn, 0}}};
  ok &= SDP_AddProtocolList(sdp_handle, 2, protos);
  const uint16_t classes[2] = {UUID_SERVCLASS_SAP, UUID_SERVCLASS_GENERIC_TELEPHONY};
  ok &= SDP_AddServiceClassIdList(sdp_handle, 2, classes);
  ok &= SDP_AddProfileDescriptorList(sdp_handle, UUID_SERVCLASS_SAP, SAP_PROFILE_VERSION);
  if (p_service_name) {
    // A longer name is cut at 21 octets; the length passed on does not count the terminator.
    const size_t n = strnlen(p_service_name, SAP_MAX_SERVICE_NAME);
    ok &= SDP_AddAttribute(sdp_handle, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(n),
                           reinterpret_cast<const uint8_t*>(p_service_name));
  }
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  ok &= SDP_AddUuidSequence(sdp_handle, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
  return ok ? SAP_SUCCESS : SAP_ERR_RECORD;
}

uint8_t SAP_StartServer(const sap_server_cfg* p_cfg) {
  if (sap_cb.running) return SAP_ERR_RUNNING;
  sap_cb.p_cback = p_cfg->p_cback;
  sap_cb.mtu = p_cfg->mtu;
  sap_cb.scn = p_cfg->scn;
  // Registered before the port opens, so that no client reaches the port ahead of its security
  // setting.
  if (!BTM_SetSecurityLevel(FALSE, p_cfg->p_service_name, BTM_SEC_SERVICE_SAP, p_cfg->sec_mask, SAP_SEC_PSM,
                            SAP_SEC_PROTO_RFCOMM, p_cfg->scn))
    return SAP_ERR_SECURITY;
  const uint8_t r = sap_rfc_open();
  if (r != SAP_SUCCESS) return r;
  // Set last: after a failure above it is still FALSE, and the server can be started again.
  sap_cb.running = TRUE;
  return SAP_SUCCESS;
}

void SAP_StopServer() {
  if (!sap_cb.running) return;
  // Must come before the stop, which removes the port and makes server_msg drop messages. Without
  // a client the state table ignores it.
  SAP_DisconnectInd(1);
  sap_ssm_execute(SAP_SSM_STOP_SERVER_EVT, nullptr);
}

BT_HDR* SAP_GetMsgBuf(uint16_t length) {
  SAP_TRACE(2, "SAP_GetMsgBuf");
  // The 24 octets are the 8 of the header and the 16 of headroom. The caller writes its data at
  // the offset and hands the buffer to one of the SAP_Transfer* calls, which takes it over.
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(uint32_t(length) + 24));
  if (!p) return nullptr;
  p->event = 0;
  p->len = length;
  p->offset = SAP_MSG_BUF_HEADROOM;
  p->layer_specific = 0;
  return p;
}

void SAP_ConnectRsp(uint8_t status, uint16_t max_msg_size, uint8_t card_status) {
  sap_cb.card_status = card_status;
  if (!sap_cb.running) return;
  SAP_TRACE(2, "SAP_ConnectRsp");
  // From now on max_value_len holds the client's variable values to this size.
  if (status == 0 && max_msg_size) sap_cb.max_msg_size = max_msg_size;
  sap_msg m = make_msg(SAP_CONNECT_RESP);
  add_param(m, SAP_PARAM_CONNECTION_STATUS, status);
  if (status == 2 || status == 3) add_param(m, SAP_PARAM_MAX_MSG_SIZE, max_msg_size);
  server_msg(SAP_SSM_SERVER_RESP_EVT, &m);
}

void SAP_DisconnectRsp() {
  SAP_TRACE(2, "SAP_DisconnectRsp");
  sap_msg m = make_msg(SAP_DISCONNECT_RESP);
  server_msg(SAP_SSM_SERVER_RESP_EVT, &m);
}

void SAP_DisconnectInd(uint8_t type) {
  SAP_TRACE(2, "SAP_DisconnectInd");
  sap_msg m = make_msg(SAP_DISCONNECT_IND);
  add_param(m, SAP_PARAM_DISCONNECTION_TYPE, type);
  server_msg(SAP_SSM_SERVER_IND_EVT, &m);
}

void SAP_StatusInd(uint8_t status) {
  SAP_TRACE(2, "SAP_StatusInd");
  sap_msg m = make_msg(SAP_STATUS_IND);
  add_param(m, SAP_PARAM_STATUS_CHANGE, status);
  server_msg(SAP_SSM_SERVER_IND_EVT, &m);
}

void SAP_TransferApduReq(BT_HDR* p_buf) {
  SAP_TRACE(2, "SAP_TransferApduReq");
  if (!p_buf) return;
  sap_msg m = make_msg(SAP_TRANSFER_APDU_REQ);
  add_param(m, SAP_PARAM_COMMAND_APDU, 0, p_buf);
  // Goes out as an indication, so it neither needs a pending request nor ends one.
  server_msg(SAP_SSM_SERVER_IND_EVT, &m);
}

namespace {
void result_with_data(uint8_t msg_id, uint8_t data_param, uint8_t result, BT_HDR* p_buf) {
  sap_msg m = make_msg(msg_id);
  add_param(m, SAP_PARAM_RESULT_CODE, result);
  // Data is sent only with result 0. Otherwise the client gets the code alone and the buffer is
  // freed here, so p_buf is used up in either case.
  if (result == 0 && p_buf) {
    add_param(m, data_param, 0, p_buf);
  } else if (p_buf) {
    GKI_freebuf(p_buf);
  }
  server_msg(SAP_SSM_SERVER_RESP_EVT, &m);
}
void result_only(uint8_t msg_id, uint8_t result) {
  sap_msg m = make_msg(msg_id);
  add_param(m, SAP_PARAM_RESULT_CODE, result);
  server_msg(SAP_SSM_SERVER_RESP_EVT, &m);
}
}  // namespace

void SAP_TransferApduRsp(uint8_t result, BT_HDR* p_buf) {
  SAP_TRACE(2, "SAP_TransferApduRsp");
  // The buffer passes to this call even when the server is stopped.
  if (!sap_cb.running) {
    if (p_buf) GKI_freebuf(p_buf);
    return;
  }
  result_with_data(SAP_TRANSFER_APDU_RESP, SAP_PARAM_RESPONSE_APDU, result, p_buf);
}
void SAP_TransferAtrRsp(uint8_t result, BT_HDR* p_buf) {
  SAP_TRACE(2, "SAP_TransferAtrRsp");
  if (!sap_cb.running) {
    if (p_buf) GKI_freebuf(p_buf);
    return;
  }
  result_with_data(SAP_TRANSFER_ATR_RESP, SAP_PARAM_ATR, result, p_buf);
}
void SAP_PowerSimOffRsp(uint8_t result) {
  SAP_TRACE(2, "SAP_PowerSimOffRsp");
  result_only(SAP_POWER_SIM_OFF_RESP, result);
}
void SAP_PowerSimOnRsp(uint8_t result) {
  SAP_TRACE(2, "SAP_PowerSimOnRsp");
  result_only(SAP_POWER_SIM_ON_RESP, result);
}
void SAP_ResetSimRsp(uint8_t result) {
  SAP_TRACE(2, "SAP_ResetSimRsp");
  result_only(SAP_RESET_SIM_RESP, result);
}
void SAP_CardReaderStatusRsp(uint8_t result, uint8_t status) {
  SAP_TRACE(2, "SAP_CardStatusRsp");
  sap_msg m = make_msg(SAP_TRANSFER_CARD_READER_STATUS_RESP);
  add_param(m, SAP_PARAM_RESULT_CODE, result);
  // Added whatever the result is. With two fixed parameters the message fills the 20 octets that
  // sap_util_fmt_msg reserves.
  add_param(m, SAP_PARAM_CARD_READER_STATUS, status);
  server_msg(SAP_SSM_SERVER_RESP_EVT, &m);
}
