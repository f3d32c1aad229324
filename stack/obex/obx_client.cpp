// OBEX client: one state machine per client (a transition table per state),
// requests with their prefix and Connection Id, response intake with the
// mismatch rule, partial writes and the locally answered ABORT.
#include <array>
#include <cstring>
#include <initializer_list>

#include "kernel/byte_stream.h"
#include "stack/obex/obx_int.h"
#include "stack/rfcomm/port_api.h"
#include "stack/obex/obx_trace.h"

namespace {

// Drives an OBEX client session from API request to application callback. Request functions go
// through send_req, which prepends the opcode, length and fixed fields and feeds an event to
// obx_csm_event; received packets enter through obx_cl_proc_pkt, which records the response code
// and feeds the same function. obx_csm_event looks up the state and event, moves the state, runs
// the action and then reports the event the action may have left in api_evt. These steps share the
// session's obx_cl_cb, so that block and its port have to exist before a CONNECT is sent.
enum : uint8_t {
  CA_SND_REQ, CA_NOTIFY, CA_CONNECT_ERROR, CA_STATE, CA_CLOSE_PORT, CA_CONNECT_FAIL, CA_DISCNT_REQ,
  CA_START_TIMER, CA_FAIL_RSP, CA_SND_PART, CA_SAVE_REQ, CA_NONE = 0xFF
};

// An entry with used false makes obx_csm_event drop the event and free its packet. The flag is
// separate from action because CA_NONE is also a valid choice: ABORT_REQ in OP_UNAUTH runs no
// action but still moves to CONNECTED. A next of 0 leaves the state as it is.
struct SmPair {
  uint8_t action = CA_NONE;
  uint8_t next = 0;
  bool used = false;
};
using SmTable = std::array<std::array<SmPair, OBX_MAX_CEVT>, OBX_CS_MAX>;
// A row may list several events that share an action and a next state, as DISCNT_REQ_SENT does for
// FAIL_CFM, DISCNT_REQ and TIMEOUT; sm_table expands it into one entry per event.
struct SmRow {
  uint8_t state;
  std::initializer_list<uint8_t> events;
  uint8_t action;
  uint8_t next;
};

#define S(x) OBX_CS_##x
#define E(x) OBX_##x##_CEVT
// The next state is entered before the action runs, so an action sees the new state in
// p_cb->state. Next is 0 where the action chooses the state by its return value or still needs the
// old one, as CA_FAIL_RSP does to pick the event it reports.
const SmRow kRows[] = {
    {S(NOT_CONNECTED), {E(CONNECT_REQ)}, CA_SND_REQ, S(CONNECT_REQ_SENT)},
    {S(NOT_CONNECTED), {E(TX_EMPTY)}, CA_CLOSE_PORT, S(NOT_CONNECTED)},
    {S(CONNECT_REQ_SENT), {E(OK_CFM)}, CA_NOTIFY, 0},
    {S(CONNECT_REQ_SENT), {E(FAIL_CFM)}, CA_CONNECT_FAIL, S(UNAUTH)},
    {S(CONNECT_REQ_SENT), {E(DISCNT_REQ)}, CA_DISCNT_REQ, 0},
    {S(CONNECT_REQ_SENT), {E(TIMEOUT)}, CA_CLOSE_PORT, S(NOT_CONNECTED)},
    {S(UNAUTH), {E(CONNECT_REQ)}, CA_SND_REQ, S(CONNECT_REQ_SENT)},
    {S(UNAUTH), {E(DISCNT_REQ)}, CA_CLOSE_PORT, S(NOT_CONNECTED)},
    {S(CONNECTED), {E(DISCNT_REQ)}, CA_SND_REQ, S(DISCNT_REQ_SENT)},
    {S(CONNECTED), {E(PUT_REQ)}, CA_SND_REQ, S(PUT_REQ_SENT)},
    {S(CONNECTED), {E(GET_REQ)}, CA_SND_REQ, S(GET_REQ_SENT)},
    {S(CONNECTED), {E(SETPATH_REQ)}, CA_SND_REQ, S(SETPATH_REQ_SENT)},
    {S(CONNECTED), {E(ABORT_REQ)}, CA_NOTIFY, S(CONNECTED)},
    {S(DISCNT_REQ_SENT), {E(OK_CFM)}, CA_NOTIFY, S(NOT_CONNECTED)},
    {S(DISCNT_REQ_SENT), {E(CONT_CFM)}, CA_START_TIMER, S(DISCNT_REQ_SENT)},
    {S(DISCNT_REQ_SENT), {E(FAIL_CFM), E(DISCNT_REQ), E(TIMEOUT)}, CA_CLOSE_PORT, S(NOT_CONNECTED)},
    {S(OP_UNAUTH), {E(PUT_REQ)}, CA_SND_REQ, S(PUT_REQ_SENT)},
    {S(OP_UNAUTH), {E(GET_REQ)}, CA_SND_REQ, S(GET_REQ_SENT)},
    {S(OP_UNAUTH), {E(SETPATH_REQ)}, CA_SND_REQ, S(SETPATH_REQ_SENT)},
    {S(OP_UNAUTH), {E(ABORT_REQ)}, CA_NONE, S(CONNECTED)},
    {S(OP_UNAUTH), {E(DISCNT_REQ)}, CA_CLOSE_PORT, S(NOT_CONNECTED)},
    {S(SETPATH_REQ_SENT), {E(OK_CFM)}, CA_NOTIFY, 0},
    {S(SETPATH_REQ_SENT), {E(FAIL_CFM)}, CA_FAIL_RSP, 0},
    {S(SETPATH_REQ_SENT), {E(DISCNT_REQ)}, CA_SND_REQ, S(DISCNT_REQ_SENT)},
    {S(ABORT_REQ_SENT), {E(OK_CFM)}, CA_NOTIFY, 0},
    {S(ABORT_REQ_SENT), {E(CONT_CFM)}, CA_START_TIMER, S(ABORT_REQ_SENT)},
    {S(ABORT_REQ_SENT), {E(FAIL_CFM)}, CA_NOTIFY, S(CONNECTED)},
    {S(ABORT_REQ_SENT), {E(DISCNT_REQ)}, CA_SND_REQ, S(DISCNT_REQ_SENT)},
    {S(PUT_REQ_SENT), {E(OK_CFM)}, CA_NOTIFY, 0},
    {S(PUT_REQ_SENT), {E(CONT_CFM)}, CA_NOTIFY, S(PUT)},
    {S(PUT_REQ_SENT), {E(FAIL_CFM)}, CA_FAIL_RSP, 0},
    {S(PUT_REQ_SENT), {E(ABORT_REQ)}, CA_SND_REQ, S(ABORT_REQ_SENT)},
    {S(PUT_REQ_SENT), {E(DISCNT_REQ)}, CA_SND_REQ, S(DISCNT_REQ_SENT)},
    {S(GET_REQ_SENT), {E(OK_CFM)}, CA_NOTIFY, 0},
    {S(GET_REQ_SENT), {E(CONT_CFM)}, CA_NOTIFY, S(GET)},
    {S(GET_REQ_SENT), {E(FAIL_CFM)}, CA_FAIL_RSP, 0},
    {S(GET_REQ_SENT), {E(ABORT_REQ)}, CA_SND_REQ, S(ABORT_REQ_SENT)},
    {S(GET_REQ_SENT), {E(DISCNT_REQ)}, CA_SND_REQ, S(DISCNT_REQ_SENT)},
    {S(PUT), {E(PUT_REQ)}, CA_SND_REQ, S(PUT_REQ_SENT)},
    {S(PUT), {E(ABORT_REQ)}, CA_SND_REQ, S(ABORT_REQ_SENT)},
    {S(PUT), {E(DISCNT_REQ)}, CA_SND_REQ, S(DISCNT_REQ_SENT)},
    {S(GET), {E(GET_REQ)}, CA_SND_REQ, S(GET_REQ_SENT)},
    {S(GET), {E(ABORT_REQ)}, CA_SND_REQ, S(ABORT_REQ_SENT)},
    {S(GET), {E(DISCNT_REQ)}, CA_SND_REQ, S(DISCNT_REQ_SENT)},
    {S(PARTIAL_SENT), {E(FCS_SET)}, CA_SND_PART, 0},
    {S(PARTIAL_SENT), {E(ABORT_REQ)}, CA_SAVE_REQ, S(PARTIAL_SENT)},
    {S(PARTIAL_SENT), {E(DISCNT_REQ)}, CA_CLOSE_PORT, S(NOT_CONNECTED)},
};
#undef S
#undef E

// The table is filled on the first call and then shared by all clients, so it must hold nothing
// that belongs to one session.
const SmTable& sm_table() {
  static const SmTable table = [] {
    SmTable t{};
    // Port closure and the internal return to saved_state have to work in every live state, so
    // they are set here and not in kRows. The rows are applied afterwards and would override them.
    // State 0 is skipped because obx_csm_event rejects OBX_CS_NULL before the lookup.
    for (uint8_t s = 1; s < OBX_CS_MAX; ++s) {
      t[s][OBX_PORT_CLOSE_CEVT] = {CA_CONNECT_ERROR, OBX_CS_NOT_CONNECTED, true};
      t[s][OBX_STATE_CEVT] = {CA_STATE, 0, true};
    }
    for (const SmRow& r : kRows) {
      for (uint8_t e : r.events) t[r.state][e] = {r.action, r.next, true};
    }
    return t;
  }();
  return table;
}

// The event reported for a response, by the state it arrives in.
constexpr uint8_t kStateToEvent[OBX_CS_MAX] = {
    0, OBX_DISCONNECT_RSP_EVT, OBX_CONNECT_RSP_EVT, 0, OBX_ABORT_RSP_EVT, OBX_DISCONNECT_RSP_EVT, 0,
    OBX_SETPATH_RSP_EVT, OBX_ABORT_RSP_EVT, OBX_PUT_RSP_EVT, OBX_GET_RSP_EVT, OBX_PUT_RSP_EVT, OBX_GET_RSP_EVT, 0};

// Indexed by state number, so a new state needs its name at the matching position;
// obx_cl_get_state_name checks the index against OBX_CS_MAX and not against the size of this
// array.
constexpr const char* kStateNames[] = {"NULL", "NOT_CONN", "CONN_RS", "UNAUTH", "CONN", "DISCNT_RS", "OP_UNAUTH",
                                       "SETPATH_RS", "ABORT_RS", "PUT_RS", "GET_RS", "PUT", "GET", "PART"};
constexpr const char* kEventNames[] = {"CONN_R", "DISCNT_R", "PUT_R", "GET_R", "SETPATH_R", "ABORT_R", "OK_C",
                                       "CONT_C", "FAIL_C", "PORT_CLS", "TX_EMPTY", "FCS_SET", "STATE", "TIMEOUT"};

void free_pkt(obx_pkt* p) {
  if (p) GKI_freebuf(p);
}

// Hands p_pkt to the callback, which owns it from then on; without a callback it is freed here.
// param is copied and cleared together with rsp_code before the call, so that values stored by a
// request made from inside the callback are not wiped afterwards.
void report(obx_cl_cb* p_cb, uint8_t evt, uint8_t code, obx_pkt* p_pkt) {
  const obx_evt_param param = p_cb->param;
  std::memset(&p_cb->param, 0, sizeof p_cb->param);
  p_cb->rsp_code = 0;
  if (p_cb->p_cback) {
    p_cb->p_cback(p_cb->ll_cb.handle, static_cast<obx_api_evt>(evt), code, param, p_pkt);
  } else {
    free_pkt(p_pkt);
  }
}

uint8_t ca_snd_req(obx_cl_cb* p_cb, obx_pkt* p_pkt) {
  if (!p_pkt) return 0;
  const uint8_t opcode = obx_pkt_start(p_pkt)[0];
  // Remembered for ca_notify, which judges the response by it: a request without the final bit may
  // only be answered with CONTINUE.
  p_cb->final = (opcode & OBX_FINAL) ? 1 : 0;
  OBEX_TRACE_DEBUG("obx_ca_snd_req rsp_code: 0x%x final:%d", opcode, p_cb->final);
  // The copy has to be taken before sending, because p_pkt is handed to the lower layer through
  // p_txmsg. The block holds a single saved request, so the previous one is freed first.
  free_pkt(p_cb->p_saved_req);
  p_cb->p_saved_req = obx_dup_pkt(p_pkt);
  p_cb->ll_cb.p_txmsg = p_pkt;
  obx_trace_pkt(p_pkt, false);
  // A false result means only part of the packet went out. For a PUT from CONNECTED the state is
  // already PUT_REQ_SENT here; that goes into saved_state, the client waits in PARTIAL_SENT, and
  // ca_snd_part brings it back to PUT_REQ_SENT when the rest is written.
  if (p_cb->ll_cb.snd_msg && !p_cb->ll_cb.snd_msg(&p_cb->ll_cb)) {
    p_cb->saved_state = p_cb->state;
    return OBX_CS_PARTIAL_SENT;
  }
  return 0;
}

// The rows that use this action name NOT_CONNECTED as next, so the state has already changed when
// close_port is called.
uint8_t ca_close_port(obx_cl_cb* p_cb, obx_pkt* p_pkt) {
  free_pkt(p_pkt);
  if (p_cb->ll_cb.close_port) p_cb->ll_cb.close_port(&p_cb->ll_cb);
  return 0;
}

// Turns a response into a callback. It either reports at once and returns 0, or leaves the event
// in api_evt and returns CONNECTED so that obx_csm_event reports after the state change. Where it
// reports itself, api_evt must stay 0, or the same packet would be delivered twice.
uint8_t ca_notify(obx_cl_cb* p_cb, obx_pkt* p_pkt) {
  const uint8_t state = p_cb->state;
  const uint8_t e = kStateToEvent[state];
  const uint8_t code = p_cb->rsp_code;
  // Request kinds are numbered below OBX_CONNECT_RSP_EVT. This tells an ABORT request that is to
  // be answered locally from a real response arriving in the same state.
  const bool is_rsp = p_pkt && p_pkt->event >= OBX_CONNECT_RSP_EVT;
  // Two mismatches end the session: CONTINUE after a final PUT, and anything other than CONTINUE
  // after a non-final request. For example, OK in reply to a PUT sent with final 0 gets here.
  if (is_rsp && ((code == OBX_RSP_CONTINUE && p_cb->final && state == OBX_CS_PUT) ||
                 (!p_cb->final && code != OBX_RSP_CONTINUE))) {
    OBEX_TRACE_ERROR("final:%d on the request mismatch the responde code:0x%x", p_cb->final, code);
    // Moving to NOT_CONNECTED through the STATE event comes first, so the callback runs in that
    // state and the TX_EMPTY event below finds the row that closes the port.
    p_cb->saved_state = OBX_CS_NOT_CONNECTED;
    obx_csm_event(p_cb, OBX_STATE_CEVT, nullptr);
    report(p_cb, e, code, p_pkt);
    obx_csm_event(p_cb, OBX_TX_EMPTY_CEVT, nullptr);
    return 0;
  }
  if (state == OBX_CS_CONNECTED && !is_rsp) {
    // An ABORT with no operation running: answered here with the profile's packet.
    report(p_cb, OBX_ABORT_RSP_EVT, 0, p_pkt);
    return 0;
  }
  if (e == 0) {
    free_pkt(p_pkt);
    return 0;
  }
  // Reached when DISCONNECT was answered with OK, since that row has already set NOT_CONNECTED.
  // The application hears of the response before TX_EMPTY closes the port.
  if (state == OBX_CS_NOT_CONNECTED) {
    report(p_cb, e, code, p_pkt);
    obx_csm_event(p_cb, OBX_TX_EMPTY_CEVT, nullptr);
    return 0;
  }
  // obx_cl_proc_pkt replaces an OK by this code when the server's digest does not match. The state
  // is still CONNECT_REQ_SENT, so the DISCNT_REQ event leads to ca_discnt_req, which sees
  // auth_state 2 and sends a DISCONNECT.
  if (state == OBX_CS_CONNECT_REQ_SENT && code == OBX_RSP_FAILED_AUTH) {
    report(p_cb, OBX_CONNECT_RSP_EVT, code, p_pkt);
    obx_csm_event(p_cb, OBX_DISCNT_REQ_CEVT, nullptr);
    return 0;
  }
  // The operation goes on, so the state must stay PUT or GET; falling through would return
  // CONNECTED and end it.
  if ((state == OBX_CS_PUT || state == OBX_CS_GET) && code == OBX_RSP_CONTINUE) {
    report(p_cb, e, code, p_pkt);
    return 0;
  }
  p_cb->api_evt = e;
  return OBX_CS_CONNECTED;
}

// obx_cl_free_cb releases the block, so the callback, handle and param are copied out first.
// Nothing may touch p_cb after this action, which is why obx_csm_event returns straight after it.
uint8_t ca_connect_error(obx_cl_cb* p_cb, obx_pkt* p_pkt) {
  obx_cl_cback* p_cback = p_cb->p_cback;
  const obx_handle h = p_cb->ll_cb.handle;
  const obx_evt_param param = p_cb->param;
  obx_cl_free_cb(p_cb);
  if (p_cback) {
    p_cback(h, OBX_CLOSE_IND_EVT, 0, param, p_pkt);
  } else {
    free_pkt(p_pkt);
  }
  return 0;
}

bool has_challenge_401(const obx_cl_cb* p_cb, const obx_pkt* p_pkt) {
  return p_pkt && p_cb->rsp_code == OBX_RSP_UNAUTHORIZED && OBX_CheckHdr(p_pkt, OBX_HI_CHALLENGE);
}

// A 401 with a challenge keeps the client in UNAUTH: a copy of the packet stays in p_auth and the
// original is reported as OBX_PASSWORD_EVT, after which a new CONNECT_REQ is accepted. With any
// other failure the application gets the connect response, then DISCNT_REQ in UNAUTH closes the
// port.
uint8_t ca_connect_fail(obx_cl_cb* p_cb, obx_pkt* p_pkt) {
  if (has_challenge_401(p_cb, p_pkt)) {
    free_pkt(p_cb->p_auth);
    p_cb->p_auth = obx_dup_pkt(p_pkt);
    p_cb->api_evt = OBX_PASSWORD_EVT;
    return 0;
  }
  report(p_cb, OBX_CONNECT_RSP_EVT, p_cb->rsp_code, p_pkt);
  obx_csm_event(p_cb, OBX_DISCNT_REQ_CEVT, nullptr);
  return 0;
}

// With auth_state 2 the server has accepted the connection but failed its digest, so a DISCONNECT
// is sent. Otherwise no connection has been agreed and closing the port is enough. The packet
// passed in is freed on both paths.
uint8_t ca_discnt_req(obx_cl_cb* p_cb, obx_pkt* p_pkt) {
  if (p_cb->auth_state == 2) {
    free_pkt(p_pkt);
    // Eight bytes hold the largest case: opcode 1, length 2, header id 1 and Connection Id 4.
    uint8_t prefix[8];
    zml::ByteWriter w(prefix, sizeof prefix);
    w.u8(OBX_REQ_DISCONNECT);
    w.be16(0);
    if (p_cb->conn_id != OBX_INVALID_CONN_ID) {
      w.u8(OBX_HI_CONN_ID);
      w.be32(p_cb->conn_id);
    }
    p_cb->auth_state = 0;
    obx_pkt* p = obx_prepend_msg(nullptr, prefix, static_cast<uint16_t>(w.written()));
    if (!p) return OBX_CS_NOT_CONNECTED;
    p->event = OBX_DISCONNECT_REQ_EVT;
    const uint8_t r = ca_snd_req(p_cb, p);
    return r ? r : static_cast<uint8_t>(OBX_CS_DISCNT_REQ_SENT);
  }
  free_pkt(p_pkt);
  if (p_cb->ll_cb.close_port) p_cb->ll_cb.close_port(&p_cb->ll_cb);
  p_cb->auth_state = 0;
  return OBX_CS_NOT_CONNECTED;
}

// Only a 401 with a challenge leads to OP_UNAUTH, from where the operation can be sent again;
// other failures end it and return to CONNECTED. p_pkt is not freed because obx_csm_event reports
// it through api_evt.
uint8_t ca_fail_rsp(obx_cl_cb* p_cb, obx_pkt* p_pkt) {
  if (has_challenge_401(p_cb, p_pkt)) {
    free_pkt(p_cb->p_auth);
    p_cb->p_auth = obx_dup_pkt(p_pkt);
    p_cb->api_evt = OBX_PASSWORD_EVT;
    return OBX_CS_OP_UNAUTH;
  }
  p_cb->api_evt = kStateToEvent[p_cb->state];
  return OBX_CS_CONNECTED;
}

// Continues a partial write. While snd_msg still returns false nothing changes and the next
// FCS_SET tries again. Once it succeeds, the STATE event restores saved_state.
uint8_t ca_snd_part(obx_cl_cb* p_cb, obx_pkt* p_pkt) {
  free_pkt(p_pkt);
  if (!p_cb->ll_cb.snd_msg || p_cb->ll_cb.snd_msg(&p_cb->ll_cb)) {
    obx_csm_event(p_cb, OBX_STATE_CEVT, nullptr);
    // A request held back during the write is replayed only after the state is restored, because
    // its row depends on that state. An ABORT has event 6 and becomes client event 5 again, the
    // reverse of the + 1 in send_req. p_next_req is cleared first, as the packet now belongs to
    // the event.
    if (obx_pkt* p_next = p_cb->p_next_req) {
      p_cb->p_next_req = nullptr;
      obx_csm_event(p_cb, static_cast<uint8_t>(p_next->event - 1), p_next);
    }
  }
  return 0;
}

// Takes ownership of the packet until ca_snd_part replays it. There is one slot, so a second ABORT
// during the same partial write replaces the first.
uint8_t ca_save_req(obx_cl_cb* p_cb, obx_pkt* p_pkt) {
  if (p_cb->p_next_req) OBEX_TRACE_WARNING("free next req: 0x%x", p_cb->p_next_req->event);
  free_pkt(p_cb->p_next_req);
  p_cb->p_next_req = p_pkt;
  return 0;
}

// Each action takes charge of p_pkt: it frees, forwards or stores it, or sets api_evt and leaves
// it alive for obx_csm_event. The return value is the state to enter, with 0 for no change.
uint8_t run_action(uint8_t a, obx_cl_cb* p_cb, obx_pkt* p_pkt) {
  switch (a) {
    case CA_SND_REQ: return ca_snd_req(p_cb, p_pkt);
    case CA_NOTIFY: return ca_notify(p_cb, p_pkt);
    case CA_CONNECT_ERROR: return ca_connect_error(p_cb, p_pkt);
    case CA_STATE: free_pkt(p_pkt); return p_cb->saved_state;
    case CA_CLOSE_PORT: return ca_close_port(p_cb, p_pkt);
    case CA_CONNECT_FAIL: return ca_connect_fail(p_cb, p_pkt);
    case CA_DISCNT_REQ: return ca_discnt_req(p_cb, p_pkt);
    case CA_START_TIMER: free_pkt(p_pkt); obx_start_timer(&p_cb->ll_cb); return 0;
    case CA_FAIL_RSP: return ca_fail_rsp(p_cb, p_pkt);
    case CA_SND_PART: return ca_snd_part(p_cb, p_pkt);
    case CA_SAVE_REQ: return ca_save_req(p_cb, p_pkt);
    default: free_pkt(p_pkt); return 0;
  }
}

// Prefix (opcode, length, Connection Id where it belongs) and the event.
uint8_t send_req(obx_handle handle, uint8_t opcode, uint8_t event, obx_pkt* p_pkt, const uint8_t* p_extra,
                 uint8_t extra_len) {
  obx_cl_cb* p_cb = obx_cl_get_cb(handle);
  if (!p_cb) {
    free_pkt(p_pkt);
    return OBX_BAD_HANDLE;
  }
  // Twelve bytes cover opcode and length (3), up to four fixed bytes from p_extra and a five-byte
  // Connection Id header. SETPATH, for example, needs 3 + 2 + 5 = 10.
  uint8_t prefix[12];
  zml::ByteWriter w(prefix, sizeof prefix);
  w.u8(opcode);
  w.be16(0);
  if (extra_len) w.bytes(p_extra, extra_len);
  // Has to be read before the event moves the state. PUT and GET carry the Connection Id only in
  // the first packet of an operation; a PUT continued from the PUT state goes without it.
  const bool first_of_op = p_cb->state == OBX_CS_CONNECTED || p_cb->state == OBX_CS_OP_UNAUTH;
  const uint8_t op = opcode & ~OBX_FINAL;
  const bool wants_id = op == (OBX_REQ_DISCONNECT & ~OBX_FINAL) || opcode == OBX_REQ_ABORT ||
                        op == (OBX_REQ_SETPATH & ~OBX_FINAL) ||
                        ((op == OBX_REQ_PUT || op == OBX_REQ_GET) && first_of_op);
  if (p_cb->conn_id != OBX_INVALID_CONN_ID && wants_id) {
    w.u8(OBX_HI_CONN_ID);
    w.be32(p_cb->conn_id);
  }
  p_pkt = obx_prepend_msg(p_pkt, prefix, static_cast<uint16_t>(w.written()));
  if (!p_pkt) return OBX_NO_RESOURCES;
  // The packet kind is the client event plus one, since kind 0 marks a packet under construction.
  // Header readers use the kind to find the first header.
  p_pkt->event = static_cast<uint16_t>(event + 1);
  obx_csm_event(p_cb, event, p_pkt);
  return OBX_SUCCESS;
}

}  // namespace

const char* obx_cl_get_state_name(uint8_t state) { return state < OBX_CS_MAX ? kStateNames[state] : "Unknown"; }
const char* obx_cl_get_event_name(uint8_t event) { return event < OBX_MAX_CEVT ? kEventNames[event] : "Unknown"; }

// Consumes p_pkt on every path. Actions may call this function again for the same client, so the
// outer call relies on them returning 0 when a nested event has already settled the state.
void obx_csm_event(obx_cl_cb* p_cb, uint8_t event, obx_pkt* p_pkt) {
  const uint8_t state = p_cb->state;
  if (state == OBX_CS_NULL || state >= OBX_CS_MAX || event >= OBX_MAX_CEVT) {
    OBEX_TRACE_WARNING("Invalid state: %d", state);
    free_pkt(p_pkt);
    return;
  }
  OBEX_TRACE_DEBUG("Client Handle 0x%x, State: %s, event: %s", p_cb->ll_cb.handle, obx_cl_get_state_name(state),
                   obx_cl_get_event_name(event));
  const SmPair pair = sm_table()[state][event];
  if (!pair.used) {
    OBEX_TRACE_WARNING("Ignore event %s(%d) in state %s(%d)", obx_cl_get_event_name(event), event,
                       obx_cl_get_state_name(state), state);
    free_pkt(p_pkt);
    return;
  }
  if (pair.next && pair.next != state) {
    p_cb->prev_state = state;
    p_cb->state = pair.next;
  }
  if (pair.action != CA_NONE) {
    const uint8_t r = run_action(pair.action, p_cb, p_pkt);
    if (pair.action == CA_CONNECT_ERROR) return;  // the block is freed
    if (r) {
      p_cb->prev_state = p_cb->state;
      p_cb->state = r;
    }
  }
  // An action that sets api_evt must not have freed p_pkt, because it is delivered here, after the
  // state change. Both fields are cleared before the callback so that a nested event does not
  // report them a second time.
  if (p_cb->api_evt) {
    const uint8_t evt = p_cb->api_evt;
    const uint8_t code = p_cb->rsp_code;
    p_cb->api_evt = 0;
    p_cb->rsp_code = 0;
    report(p_cb, evt, code, p_pkt);
  } else if (pair.action == CA_NONE) {
    free_pkt(p_pkt);
  }
}

// Prepares a received packet for the state machine: it takes the event from layer_specific, stores
// the response code without its final bit and sets the packet kind before any header is read.
void obx_cl_proc_pkt(obx_cl_cb* p_cb, obx_pkt* p_pkt) {
  const uint8_t evt = static_cast<uint8_t>(p_pkt->layer_specific);
  p_pkt->layer_specific = 0;
  const uint8_t code = obx_pkt_start(p_pkt)[0];
  p_cb->rsp_code = code & ~OBX_FINAL;
  // The response kinds other than CONNECT have their headers at offset 3, so this one kind serves
  // the header walk for all of them. A CONNECT response needs its own, since its headers start at
  // 7.
  p_pkt->event = OBX_PUT_RSP_EVT;
  if (p_cb->state == OBX_CS_CONNECT_REQ_SENT) {
    p_pkt->event = OBX_CONNECT_RSP_EVT;
    zml::ByteReader r(obx_pkt_start(p_pkt), p_pkt->len);
    // Skips opcode, length, version and flags (1 + 2 + 1 + 1) to reach the MTU. One that cannot be
    // read or is zero becomes OBX_MIN_MTU, and one above OBX_MAX_MTU is cut down to it.
    r.skip(5);
    uint16_t mtu = r.be16();
    if (!r.ok() || mtu == 0) mtu = OBX_MIN_MTU;
    if (mtu > OBX_MAX_MTU) mtu = OBX_MAX_MTU;
    p_cb->param.conn = {};
    p_cb->param.conn.handle = p_cb->ll_cb.handle;
    p_cb->param.conn.mtu = mtu;
    bdcpy(p_cb->param.conn.peer_addr, p_cb->peer_addr);
    p_cb->ll_cb.tx_mtu = mtu;
    uint32_t cid = 0;
    if (OBX_Read4ByteHdr(p_pkt, OBX_HI_CONN_ID, &cid)) {
      p_cb->conn_id = cid;
      OBEX_TRACE_DEBUG("Connection ID: 0x%x", cid);
    }
  }
  obx_trace_pkt(p_pkt, true);
  // auth_state 1 means the server still has to prove itself. Its digest is looked up under tag 0
  // and compared with the first OBX_DIGEST_SIZE bytes of p_auth; a missing header, a missing
  // p_auth or a wrong length counts as failure.
  if (p_cb->auth_state == 1 && p_cb->rsp_code == OBX_RSP_OK) {
    p_cb->auth_state = 0;
    obx_triplet t[3];
    uint8_t n = 3;
    bool good = false;
    if (p_cb->p_auth && OBX_ReadTriplet(p_pkt, OBX_HI_AUTH_RSP, t, &n)) {
      const uint8_t i = obx_read_triplet(t, n, 0);
      good = i < n && t[i].len == OBX_DIGEST_SIZE &&
             std::memcmp(t[i].p_array, obx_pkt_start(p_cb->p_auth), OBX_DIGEST_SIZE) == 0;
    }
    if (!good) {
      OBEX_TRACE_ERROR("Failed - server does not provide good digest");
      p_cb->auth_state = 2;
      p_cb->rsp_code = OBX_RSP_FAILED_AUTH;
    }
  }
  // Must come after the comparison above, which reads p_auth. While auth_state is still 1 the
  // buffer is kept for a later OK.
  if (p_cb->p_auth && p_cb->auth_state != 1) {
    GKI_freebuf(p_cb->p_auth);
    p_cb->p_auth = nullptr;
  }
  obx_csm_event(p_cb, evt, p_pkt);
}

// The CONNECT request: version 1.0, no flags, the client's receive MTU.
static uint8_t send_connect(obx_cl_cb* p_cb, obx_pkt* p_pkt) {
  uint8_t fixed[4];
  zml::ByteWriter w(fixed, sizeof fixed);
  w.u8(0x10);  // OBEX version 1.0
  w.u8(0);
  w.be16(p_cb->ll_cb.rx_mtu);
  return send_req(p_cb->ll_cb.handle, OBX_REQ_CONNECT, OBX_CONNECT_REQ_CEVT, p_pkt, fixed, 4);
}

// API ---------------------------------------------------------------------

uint8_t OBX_ConnectReq(const BD_ADDR bd_addr, uint8_t scn, uint16_t mtu, obx_cl_cback* p_cback,
                       obx_handle* p_handle, obx_pkt* p_pkt) {
  // *p_handle is read as well as written: a known handle reuses its block, otherwise a new one is
  // allocated. Set it to a defined value before the call.
  obx_cl_cb* p_cb = p_handle ? obx_cl_get_cb(*p_handle) : nullptr;
  if (!p_cb) {
    p_cb = obx_cl_alloc_cb();
    if (!p_cb) {
      free_pkt(p_pkt);
      return OBX_NO_RESOURCES;
    }
  }
  // With a port already open only the CONNECT is sent, which is how a client in UNAUTH repeats it
  // after a password request.
  if (p_cb->ll_cb.port_handle == 0) {
    p_cb->p_cback = p_cback;
    p_cb->state = OBX_CS_NOT_CONNECTED;
    p_cb->ll_cb.rx_mtu = mtu;
    if (bd_addr) bdcpy(p_cb->peer_addr, bd_addr);
    if (obx_open_port(&p_cb->ll_cb, bd_addr, scn) != OBX_SUCCESS) {
      OBEX_TRACE_ERROR("Error opening port for scn: %d", scn);
      obx_cl_free_cb(p_cb);
      free_pkt(p_pkt);
      return OBX_NO_RESOURCES;
    }
  }
  if (p_handle) *p_handle = p_cb->ll_cb.handle;
  return send_connect(p_cb, p_pkt);
}

uint8_t OBX_AllocSession(const void* /*p_opt*/, uint8_t scn, const uint16_t* p_psm, obx_cl_cback* p_cback,
                         obx_handle* p_handle) {
  OBEX_TRACE_API("OBX_AllocSession scn: %d, psm:0x%x", scn, p_psm ? *p_psm : 0);
  if (!p_handle) return OBX_BAD_PARAMS;
  obx_cl_cb* p_cb = obx_cl_get_cb(*p_handle);
  if (!p_cb) p_cb = obx_cl_alloc_cb();
  if (!p_cb) return OBX_NO_RESOURCES;
  if (scn == 0) {
    obx_cl_free_cb(p_cb);
    return OBX_NO_RESOURCES;
  }
  p_cb->rsp_code = scn;  // before the connection: the channel to open
  p_cb->p_cback = p_cback;
  p_cb->state = OBX_CS_NOT_CONNECTED;
  *p_handle = p_cb->ll_cb.handle;
  return OBX_SUCCESS;
}

uint8_t OBX_CreateSession(const BD_ADDR bd_addr, uint16_t mtu, const void* /*p_opt*/, uint32_t /*unused*/,
                          obx_handle handle, obx_pkt* p_pkt) {
  OBEX_TRACE_API("OBX_CreateSession handle: 0x%x", handle);
  obx_cl_cb* p_cb = obx_cl_get_cb(handle);
  // Only a block fresh from OBX_AllocSession or back in NOT_CONNECTED is accepted, as rsp_code is
  // read below as the channel number.
  if (!p_cb || p_cb->state != OBX_CS_NOT_CONNECTED) {
    OBEX_TRACE_ERROR("bad state: %d", p_cb ? p_cb->state : 0);
    free_pkt(p_pkt);
    return OBX_NO_RESOURCES;
  }
  if (p_cb->ll_cb.port_handle == 0) {
    const uint8_t scn = p_cb->rsp_code;
    p_cb->ll_cb.rx_mtu = mtu;
    if (bd_addr) bdcpy(p_cb->peer_addr, bd_addr);
    const uint8_t rc = scn ? obx_open_port(&p_cb->ll_cb, bd_addr, scn) : static_cast<uint8_t>(OBX_NO_RESOURCES);
    if (rc != OBX_SUCCESS) {
      OBEX_TRACE_ERROR("Error opening port for scn: %d", scn);
      obx_cl_free_cb(p_cb);
      free_pkt(p_pkt);
      return rc;
    }
    // From here on rsp_code carries response codes again, so the channel number must not remain in
    // it.
    p_cb->rsp_code = 0;
  }
  send_connect(p_cb, p_pkt);
  return OBX_SUCCESS;
}

// Succeeds only while PORT_CheckConnection confirms the connection; the address and lcid it fills
// in are not passed on.
uint8_t OBX_GetPortHandle(obx_handle handle, uint16_t* p_port_handle) {
  obx_cl_cb* p_cb = obx_cl_get_cb(handle);
  if (!p_cb) return OBX_BAD_HANDLE;
  BD_ADDR bda;
  uint16_t lcid = 0;
  if (p_cb->ll_cb.port_handle == 0 || PORT_CheckConnection(p_cb->ll_cb.port_handle, bda, &lcid) != PORT_SUCCESS)
    return OBX_NO_RESOURCES;
  if (p_port_handle) *p_port_handle = p_cb->ll_cb.port_handle;
  return OBX_SUCCESS;
}

// A DISCONNECT packet goes out from CONNECTED and while a response or the next packet of an
// operation is awaited. In UNAUTH, OP_UNAUTH and PARTIAL_SENT the port is closed without one.
uint8_t OBX_DisconnectReq(obx_handle handle, obx_pkt* p_pkt) {
  return send_req(handle, OBX_REQ_DISCONNECT, OBX_DISCNT_REQ_CEVT, p_pkt, nullptr, 0);
}
uint8_t OBX_PutReq(obx_handle handle, bool final, obx_pkt* p_pkt) {
  return send_req(handle, static_cast<uint8_t>(OBX_REQ_PUT | (final ? OBX_FINAL : 0)), OBX_PUT_REQ_CEVT, p_pkt,
                  nullptr, 0);
}
uint8_t OBX_GetReq(obx_handle handle, bool final, obx_pkt* p_pkt) {
  OBEX_TRACE_API("OBX_GetReq final: 0x%x", final);
  return send_req(handle, static_cast<uint8_t>(OBX_REQ_GET | (final ? OBX_FINAL : 0)), OBX_GET_REQ_CEVT, p_pkt,
                  nullptr, 0);
}
// Only the two low flag bits are passed on and the constants byte is zero. These two bytes are why
// SETPATH headers start at offset 5.
uint8_t OBX_SetPathReq(obx_handle handle, uint8_t flags, obx_pkt* p_pkt) {
  const uint8_t fixed[2] = {static_cast<uint8_t>(flags & 3), 0};
  return send_req(handle, OBX_REQ_SETPATH, OBX_SETPATH_REQ_CEVT, p_pkt, fixed, 2);
}
// The effect depends on the state: sent during a PUT or GET, held back during a partial write,
// answered locally in CONNECTED, and in OP_UNAUTH dropped with a return to CONNECTED.
uint8_t OBX_AbortReq(obx_handle handle, obx_pkt* p_pkt) {
  return send_req(handle, OBX_REQ_ABORT, OBX_ABORT_REQ_CEVT, p_pkt, nullptr, 0);
}
