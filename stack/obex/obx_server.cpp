// OBEX server: sessions on one RFCOMM server channel, each with its own
// state machine (a transition table per state), request intake with the
// Target and Connection Id checks, automatic answers, GET merging, and the
// profile's response calls.
#include <array>
#include <cstring>
#include <initializer_list>

#include "kernel/byte_stream.h"
#include "stack/obex/obx_int.h"
#include "stack/obex/obx_trace.h"
#include "stack/rfcomm/port_api.h"

namespace {

enum : uint8_t {
  SA_CLOSE_PORT, SA_CONNECTION_ERROR, SA_STATE, SA_CONNECT_IND, SA_WC_CONN_IND, SA_NC_TO, SA_CONNECT_RSP,
  SA_AUTH_IND, SA_SND_RSP, SA_SAVE_REQ, SA_SND_PART, SA_REJ_REQ, SA_ABORT_RSP, SA_OP_RSP, SA_GET_IND,
  SA_GET_REQ, SA_CLEAN_PORT, SA_NUM, SA_NONE = 0xFF
};

// One cell of the expanded table. A next of 0 leaves the state alone, and used tells a listed pair
// without an action from one that must be ignored.
struct SmPair {
  uint8_t action = SA_NONE;
  uint8_t next = 0;
  bool used = false;
};
using SmTable = std::array<std::array<SmPair, OBX_MAX_SEVT>, OBX_SS_MAX>;

// Compact form of the table: one row gives the same action and next state to several events.
struct SmRow {
  uint8_t state;
  std::initializer_list<uint8_t> events;
  uint8_t action;
  uint8_t next;
};

#define S(x) OBX_SS_##x
#define E(x) OBX_##x##_SEVT
// The transition table (every pair not listed is ignored). PORT_CLS and STATE
// are added for every state below.
const SmRow kRows[] = {
    {S(NOT_CONNECTED), {E(CONNECT_REQ)}, SA_CONNECT_IND, S(CONN_INDICATED)},
    {S(NOT_CONNECTED), {E(DISCNT_REQ), E(PUT_REQ), E(GET_REQ), E(SETPATH_REQ), E(ABORT_REQ), E(BAD_REQ)}, SA_REJ_REQ, 0},
    {S(NOT_CONNECTED), {E(TIMEOUT), E(TX_EMPTY)}, SA_NC_TO, S(NOT_CONNECTED)},
    {S(CONN_INDICATED), {E(CONNECT_CFM)}, SA_CONNECT_RSP, S(CONNECTED)},
    {S(CONN_INDICATED), {E(CONNECT_REQ), E(DISCNT_REQ), E(PUT_REQ), E(GET_REQ), E(SETPATH_REQ), E(ABORT_REQ), E(DISCNT_CFM), E(BAD_REQ)}, SA_CLOSE_PORT, S(NOT_CONNECTED)},
    {S(AUTH_INDICATED), {E(CONNECT_CFM)}, SA_CONNECT_RSP, S(CONNECTED)},
    {S(AUTH_INDICATED), {E(CONNECT_REQ), E(DISCNT_REQ), E(PUT_REQ), E(GET_REQ), E(SETPATH_REQ), E(ABORT_REQ), E(DISCNT_CFM), E(BAD_REQ)}, SA_CLOSE_PORT, S(NOT_CONNECTED)},
    {S(WAIT_AUTH), {E(CONNECT_REQ)}, SA_AUTH_IND, S(AUTH_INDICATED)},
    {S(WAIT_AUTH), {E(DISCNT_REQ), E(PUT_REQ), E(GET_REQ), E(SETPATH_REQ), E(ABORT_REQ), E(DISCNT_CFM), E(TIMEOUT), E(BAD_REQ)}, SA_CLOSE_PORT, S(NOT_CONNECTED)},
    {S(CONNECTED), {E(CONNECT_REQ), E(ABORT_REQ), E(BAD_REQ)}, SA_REJ_REQ, 0},
    {S(CONNECTED), {E(DISCNT_REQ)}, SA_NONE, S(DISCNT_INDICATED)},
    {S(CONNECTED), {E(PUT_REQ)}, SA_NONE, S(PUT_INDICATED)},
    {S(CONNECTED), {E(GET_REQ)}, SA_GET_IND, S(GET_INDICATED)},
    {S(CONNECTED), {E(SETPATH_REQ)}, SA_NONE, S(SETPATH_INDICATED)},
    {S(CONNECTED), {E(DISCNT_CFM)}, SA_CLOSE_PORT, S(NOT_CONNECTED)},
    {S(DISCNT_INDICATED), {E(DISCNT_CFM)}, SA_SND_RSP, S(WAIT_CLOSE)},
    {S(DISCNT_INDICATED), {E(PUT_REQ), E(GET_REQ), E(SETPATH_REQ)}, SA_CLEAN_PORT, S(NOT_CONNECTED)},
    {S(DISCNT_INDICATED), {E(CONNECT_REQ), E(DISCNT_REQ), E(ABORT_REQ), E(TIMEOUT), E(BAD_REQ)}, SA_CLOSE_PORT, S(NOT_CONNECTED)},
    {S(SETPATH_INDICATED), {E(SETPATH_CFM)}, SA_SND_RSP, S(CONNECTED)},
    {S(SETPATH_INDICATED), {E(DISCNT_REQ)}, SA_NONE, S(DISCNT_INDICATED)},
    {S(SETPATH_INDICATED), {E(PUT_REQ), E(GET_REQ), E(SETPATH_REQ)}, SA_CLEAN_PORT, S(NOT_CONNECTED)},
    {S(SETPATH_INDICATED), {E(CONNECT_REQ), E(ABORT_REQ), E(DISCNT_CFM), E(BAD_REQ)}, SA_CLOSE_PORT, S(NOT_CONNECTED)},
    {S(ABORT_INDICATED), {E(ABORT_CFM)}, SA_ABORT_RSP, S(CONNECTED)},
    {S(ABORT_INDICATED), {E(PUT_CFM), E(GET_CFM)}, SA_OP_RSP, S(ABORT_INDICATED)},
    {S(ABORT_INDICATED), {E(DISCNT_REQ)}, SA_NONE, S(DISCNT_INDICATED)},
    {S(ABORT_INDICATED), {E(CONNECT_REQ), E(PUT_REQ), E(GET_REQ), E(SETPATH_REQ), E(ABORT_REQ), E(DISCNT_CFM), E(BAD_REQ)}, SA_CLOSE_PORT, S(NOT_CONNECTED)},
    {S(PUT_INDICATED), {E(PUT_CFM)}, SA_SND_RSP, S(PUT_TRANSACTION)},
    {S(PUT_INDICATED), {E(DISCNT_REQ)}, SA_NONE, S(DISCNT_INDICATED)},
    {S(PUT_INDICATED), {E(ABORT_REQ)}, SA_NONE, S(ABORT_INDICATED)},
    {S(PUT_INDICATED), {E(PUT_REQ), E(GET_REQ), E(SETPATH_REQ)}, SA_CLEAN_PORT, S(NOT_CONNECTED)},
    {S(PUT_INDICATED), {E(CONNECT_REQ), E(DISCNT_CFM), E(BAD_REQ)}, SA_CLOSE_PORT, S(NOT_CONNECTED)},
    {S(GET_INDICATED), {E(GET_CFM)}, SA_SND_RSP, S(GET_TRANSACTION)},
    {S(GET_INDICATED), {E(DISCNT_REQ)}, SA_NONE, S(DISCNT_INDICATED)},
    {S(GET_INDICATED), {E(ABORT_REQ)}, SA_NONE, S(ABORT_INDICATED)},
    {S(GET_INDICATED), {E(PUT_REQ), E(GET_REQ), E(SETPATH_REQ)}, SA_CLEAN_PORT, S(NOT_CONNECTED)},
    {S(GET_INDICATED), {E(CONNECT_REQ), E(DISCNT_CFM), E(BAD_REQ)}, SA_CLOSE_PORT, S(NOT_CONNECTED)},
    {S(PUT_TRANSACTION), {E(PUT_REQ)}, SA_NONE, S(PUT_INDICATED)},
    {S(PUT_TRANSACTION), {E(DISCNT_REQ)}, SA_NONE, S(DISCNT_INDICATED)},
    {S(PUT_TRANSACTION), {E(ABORT_REQ)}, SA_NONE, S(ABORT_INDICATED)},
    {S(PUT_TRANSACTION), {E(CONNECT_REQ), E(GET_REQ), E(SETPATH_REQ), E(DISCNT_CFM), E(BAD_REQ)}, SA_CLOSE_PORT, S(NOT_CONNECTED)},
    {S(GET_TRANSACTION), {E(GET_REQ)}, SA_GET_REQ, S(GET_INDICATED)},
    {S(GET_TRANSACTION), {E(DISCNT_REQ)}, SA_NONE, S(DISCNT_INDICATED)},
    {S(GET_TRANSACTION), {E(ABORT_REQ)}, SA_NONE, S(ABORT_INDICATED)},
    {S(GET_TRANSACTION), {E(CONNECT_REQ), E(PUT_REQ), E(SETPATH_REQ), E(DISCNT_CFM), E(BAD_REQ)}, SA_CLOSE_PORT, S(NOT_CONNECTED)},
    {S(PARTIAL_SENT), {E(FCS_SET)}, SA_SND_PART, 0},
    {S(PARTIAL_SENT), {E(DISCNT_REQ), E(ABORT_REQ)}, SA_SAVE_REQ, 0},
    {S(PARTIAL_SENT), {E(CONNECT_REQ), E(PUT_REQ), E(GET_REQ), E(SETPATH_REQ), E(DISCNT_CFM), E(BAD_REQ)}, SA_CLOSE_PORT, S(NOT_CONNECTED)},
    {S(WAIT_CLOSE), {E(CONNECT_REQ)}, SA_WC_CONN_IND, S(CONN_INDICATED)},
    {S(WAIT_CLOSE), {E(DISCNT_REQ), E(PUT_REQ), E(GET_REQ), E(SETPATH_REQ), E(ABORT_REQ), E(BAD_REQ)}, SA_REJ_REQ, 0},
    {S(WAIT_CLOSE), {E(TIMEOUT)}, SA_NC_TO, S(NOT_CONNECTED)},
};
#undef S
#undef E

// Expands the rows into a dense array on the first call, so that each later event costs one lookup
// by state and event. If two rows named the same pair, the later one would win.
const SmTable& sm_table() {
  static const SmTable table = [] {
    SmTable t{};
    // Starts at 1, so the null state keeps unused cells.
    for (uint8_t s = 1; s < OBX_SS_MAX; ++s) {
      t[s][OBX_PORT_CLOSE_SEVT] = {SA_CONNECTION_ERROR, OBX_SS_NOT_CONNECTED, true};
      t[s][OBX_STATE_SEVT] = {SA_STATE, 0, true};
    }
    for (const SmRow& r : kRows) {
      for (uint8_t e : r.events) t[r.state][e] = {r.action, r.next, true};
    }
    return t;
  }();
  return table;
}

// Indexed by the state's number, so the order must follow the state constants. The event names
// below depend on their constants in the same way.
constexpr const char* kStateNames[] = {"NULL", "NOT_CONN", "CONN_I", "WAIT_AUTH", "AUTH_I", "CONN", "DISCNT_I",
                                       "SETPATH_I", "ABORT_I", "PUT_I", "GET_I", "PUT", "GET", "PART", "WAIT_CLS"};
constexpr const char* kEventNames[] = {"CONN_R", "DISCNT_R", "PUT_R", "GET_R", "SETPATH_R", "ABORT_R",
                                       "CONN_C", "DISCNT_C", "PUT_C", "GET_C", "SETPATH_C", "ABORT_C",
                                       "PORT_CLS", "FCS_SET", "STATE", "TIMEOUT", "BAD_REQ", "TX_EMPTY"};

// The result can be null, so callers test it before they use the callback.
obx_sr_cb* server_of(const obx_sr_scb* p_scb) { return obx_sr_get_cb(p_scb->srv_handle); }

void free_pkt(obx_pkt* p) {
  if (p) GKI_freebuf(p);
}

// A new response packet with a Connection Id header when the session has one.
obx_pkt* own_rsp(obx_sr_scb* p_scb, uint8_t code, uint8_t kind) {
  obx_pkt* p = OBX_HdrInit(p_scb->ll_cb.handle, OBX_MIN_MTU);
  if (!p) return nullptr;
  // The header goes in before the prefix, because obx_prepend_msg computes the packet's length
  // from what is there at that point.
  if (p_scb->conn_id) OBX_Add4ByteHdr(p, OBX_HI_CONN_ID, p_scb->conn_id);
  const uint8_t prefix[3] = {static_cast<uint8_t>(code | OBX_FINAL), 0, 0};
  p = obx_prepend_msg(p, prefix, 3);
  // On failure obx_prepend_msg has already freed the packet, so there is nothing to release here.
  if (p) p->event = kind;
  return p;
}

uint8_t sa_snd_rsp(obx_sr_scb* p_scb, obx_pkt* p_pkt);

// The session's state after writing a response: the partial-write state when
// the port took only part of it.
uint8_t write_rsp(obx_sr_scb* p_scb, obx_pkt* p_pkt, uint8_t next) {
  obx_trace_pkt(p_pkt, false);
  // snd_msg receives just the link block and finds the packet through p_txmsg, so this must be set
  // first.
  p_scb->ll_cb.p_txmsg = p_pkt;
  if (p_scb->ll_cb.snd_msg && !p_scb->ll_cb.snd_msg(&p_scb->ll_cb)) {
    // The intended state waits in saved_state until the rest is written; OBX_STATE_SEVT then makes
    // it current through SA_STATE.
    p_scb->saved_state = next;
    return OBX_SS_PARTIAL_SENT;
  }
  return next;
}

uint8_t sa_snd_rsp(obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  if (!p_pkt) return 0;
  const uint8_t code = obx_pkt_start(p_pkt)[0];
  p_scb->cur_op = OBX_CUR_OP_NONE;
  uint8_t next = p_scb->state;
  // obx_ssm_event has already stored the table's next state, so a PUT answer arrives here in
  // PUT_TRANSACTION. CONTINUE keeps the transaction open for the next packet, while a different
  // code, such as OK, ends it and returns the session to CONNECTED.
  if ((next == OBX_SS_PUT_TRANSACTION || next == OBX_SS_GET_TRANSACTION) &&
      code != (OBX_RSP_CONTINUE | OBX_FINAL)) {
    next = OBX_SS_CONNECTED;
  }
  return write_rsp(p_scb, p_pkt, next);
}

void sa_clean(obx_sr_scb* p_scb) {
  if (p_scb->ll_cb.close_port) p_scb->ll_cb.close_port(&p_scb->ll_cb);
  obx_sr_free_scb(p_scb);
  obx_start_timer(&p_scb->ll_cb);
}

// Returns 0 so that the NOT_CONNECTED state the table stored before the action stands.
uint8_t sa_close_port(obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  free_pkt(p_pkt);
  p_scb->api_evt = 0;  // a request that leads here is not reported
  sa_clean(p_scb);
  return 0;
}

uint8_t sa_connection_error(obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  free_pkt(p_pkt);
  obx_free_buf(&p_scb->ll_cb);
  // Held requests are released too: nothing of a closed connection may answer later.
  if (p_scb->p_saved_req) GKI_freebuf(p_scb->p_saved_req);
  if (p_scb->p_next_req) GKI_freebuf(p_scb->p_next_req);
  p_scb->p_saved_req = p_scb->p_next_req = nullptr;
  p_scb->srmp &= ~OBX_SRMP_MERGING;
  p_scb->cur_op = OBX_CUR_OP_NONE;
  // A nonzero tx_mtu marks a session that has received a CONNECT, since obx_sr_proc_pkt sets it
  // there. A port that closes before a CONNECT is therefore not reported, and clearing the value
  // keeps a second close event from being reported again.
  if (p_scb->ll_cb.tx_mtu != 0) {
    p_scb->ll_cb.tx_mtu = 0;
    obx_stop_timer(&p_scb->ll_cb);
    p_scb->conn_id = 0;
    if (obx_sr_cb* p_cb = server_of(p_scb)) {
      obx_evt_param param{};
      p_cb->p_cback(p_scb->ll_cb.handle, OBX_CLOSE_IND_EVT, param, nullptr);
    }
  }
  return 0;
}

// Target check: the response code for a CONNECT (IrOBEX 1.2, 3.3.1.7 and 2.2.7).
uint8_t verify_target(const obx_sr_cb* p_cb, const obx_sr_scb* p_scb, const obx_pkt* p_pkt) {
  // Zero stands for a missing Connection Id header in all the tests below.
  uint32_t cid = 0;
  OBX_Read4ByteHdr(p_pkt, OBX_HI_CONN_ID, &cid);
  const uint8_t* t = nullptr;
  uint16_t tl = 0;
  const bool has_target = OBX_ReadTargetHdr(p_pkt, &t, &tl, 0);
  const uint16_t L = p_cb->target.len;
  uint8_t rsp;
  // A server with a target accepts a matching Target header, a wildcard setting, or the session's
  // own nonzero id. The test for both headers comes last because it overrides an earlier OK: a
  // matching target with id 0 passes, while the same target with id 5 is a bad request.
  if (L != 0) {
    rsp = (cid != 0 && cid == p_scb->conn_id) ? OBX_RSP_OK : OBX_RSP_SERVICE_UNAVL;
    if (L == OBX_ANY_TARGET || (has_target && tl == L && std::memcmp(t, p_cb->target.target, L) == 0)) {
      rsp = OBX_RSP_OK;
    }
    if (cid != 0 && has_target) rsp = OBX_RSP_BAD_REQUEST;
  } else if (cid != 0) {
    // A server without a target has no use for an id or a nonempty Target. A Target header of
    // length 0 is tolerated and falls through to the size check.
    rsp = has_target ? OBX_RSP_BAD_REQUEST : OBX_RSP_SERVICE_UNAVL;
  } else if (has_target && tl > 0) {
    // The size compared in the next branch is the one obx_sr_proc_pkt took from this CONNECT. A
    // size of 0 was already raised to OBX_MIN_MTU there, so a nonzero smaller value is what gets
    // refused.
    rsp = OBX_RSP_SERVICE_UNAVL;
  } else if (p_scb->ll_cb.tx_mtu < OBX_MIN_MTU) {
    rsp = OBX_RSP_FORBIDDEN;
  } else {
    rsp = OBX_RSP_OK;
  }
  OBEX_TRACE_DEBUG("obx_verify_target rsp: %x, id:%x, code:%x", rsp, cid, rsp);
  return rsp;
}

// The request itself, its first byte replaced by the code, written back.
uint8_t refuse_connect(obx_sr_scb* p_scb, obx_pkt* p_pkt, uint8_t rsp) {
  // Reusing the request's buffer means a refusal needs no allocation. The packet keeps its length
  // and belongs to the send path from here on.
  obx_pkt_start(p_pkt)[0] = static_cast<uint8_t>(rsp | OBX_FINAL);
  p_pkt->event = OBX_CONNECT_RSP_EVT;
  sa_snd_rsp(p_scb, p_pkt);
  return OBX_SS_NOT_CONNECTED;
}

// The checks a CONNECT and its repeat with the authentication answer share:
// the session's server is known and the target matches. Null when the
// packet was dropped or refused; *p_next is then the state to go to.
obx_sr_cb* connect_checks(obx_sr_scb* p_scb, obx_pkt* p_pkt, uint8_t* p_next) {
  obx_sr_cb* p_cb = server_of(p_scb);
  // Cleared first because the callers invoke the profile's callback themselves; left set, it would
  // make obx_ssm_event report the same packet again.
  p_scb->api_evt = 0;
  if (!p_cb) {
    free_pkt(p_pkt);
    *p_next = OBX_SS_NOT_CONNECTED;
    return nullptr;
  }
  const uint8_t rsp = verify_target(p_cb, p_scb, p_pkt);
  if (rsp != OBX_RSP_OK) {
    *p_next = refuse_connect(p_scb, p_pkt, rsp);
    return nullptr;
  }
  return p_cb;
}

// Decides who speaks next on a CONNECT. Either the server challenges the client, or the client's
// own challenge makes the profile supply a password, or the request goes straight to the profile.
// A nonzero return replaces the CONN_INDICATED state set by the table.
uint8_t sa_connect_ind(obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  uint8_t next = OBX_SS_NOT_CONNECTED;
  obx_sr_cb* p_cb = connect_checks(p_scb, p_pkt, &next);
  if (!p_cb) return next;
  // The id must exist before a response is built, because own_rsp and OBX_ConnectRsp read it from
  // the session. An id already assigned is kept, and a server without a target leaves it at 0,
  // which means no Connection Id header.
  if (p_cb->target.len != 0 && p_scb->conn_id == 0) {
    p_scb->conn_id = obx_sr_get_next_conn_id();
    OBEX_TRACE_DEBUG(" **** obx_sr_get_next_conn_id (0x%08x)", p_scb->conn_id);
  }
  // The server's own challenge goes out without calling the profile. The client is expected to
  // repeat its CONNECT, which WAIT_AUTH passes to sa_auth_ind.
  if (p_cb->p_auth) {
    obx_pkt* p_rsp = obx_unauthorize_rsp(p_cb, p_scb, p_pkt);
    if (p_rsp) return write_rsp(p_scb, p_rsp, OBX_SS_WAIT_AUTH);
    return OBX_SS_NOT_CONNECTED;
  }
  if (OBX_CheckHdr(p_pkt, OBX_HI_CHALLENGE)) {
    // The original is handed to the profile by obx_ssm_event through api_evt, so a duplicate is
    // kept for use once the password arrives. A duplicate left from an earlier attempt is released
    // first.
    free_pkt(p_scb->p_saved_req);
    p_scb->p_saved_req = obx_dup_pkt(p_pkt);
    p_scb->api_evt = OBX_PASSWORD_EVT;
    return OBX_SS_AUTH_INDICATED;
  }
  // The profile may answer inside the callback; the state it leaves stands.
  p_cb->p_cback(p_scb->ll_cb.handle, OBX_CONNECT_REQ_EVT, p_scb->param, p_pkt);
  // With api_evt at 0 obx_ssm_event skips its own clearing of the parameters, so it is done here.
  std::memset(&p_scb->param, 0, sizeof p_scb->param);
  return 0;
}

// Handles a peer that connects again on the same port after a disconnect. The profile hears the
// close of the old session before the new request, and because OBX_DisconnectRsp zeroed the id, a
// server with a target assigns a new one.
uint8_t sa_wc_conn_ind(obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  obx_stop_timer(&p_scb->ll_cb);
  if (obx_sr_cb* p_cb = server_of(p_scb)) {
    obx_evt_param param{};
    p_cb->p_cback(p_scb->ll_cb.handle, OBX_CLOSE_IND_EVT, param, nullptr);
  }
  const uint8_t r = sa_connect_ind(p_scb, p_pkt);
  return r;
}

uint8_t sa_nc_to(obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  free_pkt(p_pkt);
  obx_stop_timer(&p_scb->ll_cb);
  BD_ADDR addr;
  // The peer address lookup serves as the test for a port that is still connected. If there is a
  // peer, the port is closed and the id dropped; otherwise nothing but the timer needs stopping.
  if (OBX_GetPeerAddr(p_scb->ll_cb.handle, addr) != 0) {
    if (p_scb->ll_cb.close_port) p_scb->ll_cb.close_port(&p_scb->ll_cb);
    p_scb->conn_id = 0;
  }
  return 0;
}

// The response code overrides the CONNECTED state that the table stored. An OK confirms it, a
// refusal falls back to NOT_CONNECTED, and Unauthorized leads to WAIT_AUTH if it carries a
// challenge. Without that header the client has nothing to answer, so it counts as a plain
// refusal.
uint8_t sa_connect_rsp(obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  if (!p_pkt) return 0;
  const uint8_t code = obx_pkt_start(p_pkt)[0] & ~OBX_FINAL;
  // The duplicate kept for the password step has served its purpose once the CONNECT is answered.
  free_pkt(p_scb->p_saved_req);
  p_scb->p_saved_req = nullptr;
  uint8_t next;
  if (code == OBX_RSP_UNAUTHORIZED && OBX_CheckHdr(p_pkt, OBX_HI_CHALLENGE)) {
    next = OBX_SS_WAIT_AUTH;
  } else if (code == OBX_RSP_OK) {
    next = OBX_SS_CONNECTED;
  } else {
    next = OBX_SS_NOT_CONNECTED;
  }
  // A CONNECT response taken only in part completes through the partial-write
  // state like every other response.
  p_scb->cur_op = OBX_CUR_OP_NONE;
  return write_rsp(p_scb, p_pkt, next);
}

// Processes the repeated CONNECT after a challenge. The table has already moved to AUTH_INDICATED,
// so a profile that answers from inside the callback finds the right state; returning 0 then
// preserves whatever state that answer produced.
uint8_t sa_auth_ind(obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  uint8_t next = OBX_SS_NOT_CONNECTED;
  obx_sr_cb* p_cb = connect_checks(p_scb, p_pkt, &next);
  if (!p_cb) return next;
  if (OBX_CheckHdr(p_pkt, OBX_HI_AUTH_RSP)) {
    free_pkt(p_scb->p_saved_req);
    p_scb->p_saved_req = obx_dup_pkt(p_pkt);
    // The parameter block (the CONNECT's packet length, handle and peer)
    // stays: OBX_Password reports it with OBX_CONNECT_REQ_EVT, also when the
    // profile answers after this callback has returned.
    p_cb->p_cback(p_scb->ll_cb.handle, OBX_PASSWORD_EVT, p_scb->param, p_pkt);
    return 0;
  }
  // Without an authentication response the client is challenged again, but the session drops to
  // NOT_CONNECTED, so the next CONNECT starts from sa_connect_ind.
  obx_pkt* p_rsp = obx_unauthorize_rsp(p_cb, p_scb, p_pkt);
  if (p_rsp) write_rsp(p_scb, p_rsp, OBX_SS_NOT_CONNECTED);
  return OBX_SS_NOT_CONNECTED;
}

// A DISCONNECT or ABORT that arrives while a response is partly written waits here, and
// sa_snd_part replays it. There is one slot, so a newer request replaces the held one. Clearing
// api_evt keeps it from being reported before its turn.
uint8_t sa_save_req(obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  free_pkt(p_scb->p_next_req);
  p_scb->p_next_req = p_pkt;
  p_scb->api_evt = 0;
  return 0;
}

// Continues a partial write when the port can take more. Once the packet is out, the order is
// fixed: a waiting abort response first, then the saved state, then the held request, which must
// be judged in that restored state. If the write is still incomplete, the session stays in
// PARTIAL_SENT.
uint8_t sa_snd_part(obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  free_pkt(p_pkt);
  if (!p_scb->ll_cb.snd_msg || p_scb->ll_cb.snd_msg(&p_scb->ll_cb)) {
    if (obx_pkt* p_rsp = p_scb->p_pending_rsp) {  // the abort response behind a CONTINUE
      p_scb->p_pending_rsp = nullptr;
      // sa_snd_rsp derives its result from the current state, so the saved one is restored first;
      // otherwise it would return PARTIAL_SENT even after a complete write.
      p_scb->state = p_scb->saved_state;
      const uint8_t r = sa_snd_rsp(p_scb, p_rsp);
      if (r == OBX_SS_PARTIAL_SENT) return r;
      p_scb->saved_state = r;
    }
    // This nested event changes the state itself, and the final return of 0 keeps the outer
    // obx_ssm_event from overwriting it.
    obx_ssm_event(p_scb, OBX_STATE_SEVT, nullptr);
    if (obx_pkt* p_next = p_scb->p_next_req) {
      p_scb->p_next_req = nullptr;
      // sa_save_req cleared api_evt, so it is set again for the replay. The packet's event number
      // is one above the state machine's, the same mapping obx_sr_proc_pkt uses.
      p_scb->api_evt = static_cast<uint8_t>(p_next->event);
      obx_ssm_event(p_scb, static_cast<uint8_t>(p_next->event - 1), p_next);
    }
  }
  return 0;
}

// Answers on the server's behalf without involving the profile, for example when a PUT arrives
// before a CONNECT. The table gives these rows no next state, so the session stays where it is
// once the response is written. Without a buffer nothing is sent.
uint8_t sa_rej_req(obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  free_pkt(p_pkt);
  p_scb->api_evt = 0;
  obx_pkt* p = own_rsp(p_scb, OBX_RSP_SERVICE_UNAVL, OBX_PUT_RSP_EVT);
  return p ? sa_snd_rsp(p_scb, p) : 0;
}

// May send two responses in a row. If a PUT is interrupted before the profile answers, cur_op is
// still set, so the PUT gets its CONTINUE first and the ABORT its own answer second. The table has
// already set CONNECTED, and that is the state both writes lead to.
uint8_t sa_abort_rsp(obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  // The aborted GET's merge ends with it: its first packet must not be
  // taken for the start of the next GET.
  if (p_scb->srmp & OBX_SRMP_MERGING) {
    p_scb->srmp &= ~OBX_SRMP_MERGING;
    free_pkt(p_scb->p_saved_req);
    p_scb->p_saved_req = nullptr;
  }
  if (p_scb->cur_op != OBX_CUR_OP_NONE) {
    // The interrupted PUT or GET is still owed its response. When the port
    // takes that CONTINUE only in part, the abort response waits behind it
    // and is written when the partial write completes.
    if (obx_pkt* p_cont = own_rsp(p_scb, OBX_RSP_CONTINUE, OBX_PUT_RSP_EVT)) {
      if (sa_snd_rsp(p_scb, p_cont) == OBX_SS_PARTIAL_SENT) {
        // The slot holds one response, so an older one is released before p_pkt is stored.
        // sa_snd_part takes it from there.
        free_pkt(p_scb->p_pending_rsp);
        p_scb->p_pending_rsp = p_pkt;
        return OBX_SS_PARTIAL_SENT;
      }
    }
  }
  return sa_snd_rsp(p_scb, p_pkt);
}

// The profile may answer the interrupted PUT or GET after the ABORT was indicated. That answer
// goes out and clears cur_op, so sa_abort_rsp won't add a CONTINUE; a second answer is dropped.
// The state remains ABORT_INDICATED throughout.
uint8_t sa_op_rsp(obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  if (p_scb->cur_op != OBX_CUR_OP_NONE) return sa_snd_rsp(p_scb, p_pkt);
  OBEX_TRACE_WARNING("OBX is not waiting for a rsp API!!");
  free_pkt(p_pkt);
  return 0;
}

// Appends the headers of the next GET packet to the first; false when the
// next packet is dropped instead.
bool merge_get_req(obx_sr_scb* p_scb, obx_pkt* p_next) {
  // p_next is consumed on every path, and p_saved_req still points to a valid packet when the
  // result is false.
  obx_pkt* p_first = p_scb->p_saved_req;
  // Three bytes are the opcode and length. A Connection Id directly behind them takes five more
  // and needn't be repeated in the merged packet, so a 20-byte packet that starts with one
  // contributes 12 bytes.
  uint16_t skip = 3;
  const uint8_t* n = obx_pkt_start(p_next);
  if (p_next->len > 3 && n[3] == OBX_HI_CONN_ID) skip = 8;
  // A packet with nothing behind the skipped bytes is dropped too. The limit counts the skipped
  // bytes as well, so it can apply up to eight bytes early.
  if (p_next->len <= skip || uint32_t(p_first->len) + p_next->len > OBX_MAX_MERGED_LEN) {
    free_pkt(p_next);
    return false;
  }
  const uint16_t add = static_cast<uint16_t>(p_next->len - skip);
  // Appending in place needs room for the unused space in front of the data too. With offset 20,
  // length 100 and 50 new bytes, 170 are needed behind the buffer header; a new buffer starts at
  // offset 0 and needs 150.
  const uint32_t need = BT_HDR_SIZE + uint32_t(p_first->offset) + p_first->len + add;
  if (GKI_get_buf_size(p_first) < need) {
    const uint32_t sum = BT_HDR_SIZE + uint32_t(p_first->len) + add;
    // A small total still gets a buffer of the threshold size, which leaves room for further
    // packets of the same GET.
    auto* p_big = static_cast<obx_pkt*>(sum >= OBX_LRG_POOL_THRESHOLD ? GKI_getpoolbuf(GKI_POOL_ID_4)
                                                                      : GKI_getbuf(OBX_LRG_POOL_THRESHOLD));
    if (!p_big || GKI_get_buf_size(p_big) < sum) {
      free_pkt(p_big);
      free_pkt(p_next);
      return false;
    }
    *p_big = *p_first;
    p_big->offset = 0;
    std::memcpy(obx_pkt_start(p_big), obx_pkt_start(p_first), p_first->len);
    GKI_freebuf(p_first);
    // Both pointers move together, because the old packet has just been freed and the next merge
    // starts from p_saved_req.
    p_first = p_scb->p_saved_req = p_big;
  }
  std::memcpy(obx_pkt_start(p_first) + p_first->len, n + skip, add);
  p_first->len = static_cast<uint16_t>(p_first->len + add);
  obx_adjust_packet_len(p_first);
  free_pkt(p_next);
  return true;
}

// A GET that is already final, or one under the option flag, returns with api_evt still set, so
// obx_ssm_event reports it. Otherwise the packet is held as the start of a merge and the client is
// asked for more.
uint8_t sa_get_ind(obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  const bool final = obx_pkt_start(p_pkt)[0] & OBX_FINAL;
  if (final || (p_scb->srmp & OBX_SRMP_GET_OPTION)) return 0;  // reported as it is
  p_scb->srmp |= OBX_SRMP_MERGING;
  free_pkt(p_scb->p_saved_req);
  p_scb->p_saved_req = p_pkt;
  // Must be cleared before OBX_GetRsp, which re-enters obx_ssm_event; that nested call would
  // otherwise hand the response packet to the profile as a request.
  p_scb->api_evt = 0;
  p_scb->state = OBX_SS_GET_INDICATED;
  OBX_GetRsp(p_scb->ll_cb.handle, OBX_RSP_CONTINUE, nullptr);
  // The nested response has moved the session to GET_TRANSACTION, and 0 leaves it there.
  return 0;
}

uint8_t sa_get_req(obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  // Read before merging, because merge_get_req frees the packet.
  const bool final = obx_pkt_start(p_pkt)[0] & OBX_FINAL;
  OBEX_TRACE_DEBUG("obx_sa_get_req srmp:0x%x final:%d", p_scb->srmp, final);
  if (!(p_scb->srmp & OBX_SRMP_MERGING) || !p_scb->p_saved_req) return 0;
  p_scb->api_evt = 0;
  merge_get_req(p_scb, p_pkt);
  if (!final) {
    // GET_INDICATED is the state in which the table accepts the CONTINUE; writing that response
    // leads back to GET_TRANSACTION for the next packet.
    p_scb->state = OBX_SS_GET_INDICATED;
    OBX_GetRsp(p_scb->ll_cb.handle, OBX_RSP_CONTINUE, nullptr);
    return 0;
  }
  // The merge is closed and the pointer dropped before the callback, since the packet then belongs
  // to the profile, which may answer at once.
  p_scb->srmp &= ~OBX_SRMP_MERGING;
  obx_pkt* p_merged = p_scb->p_saved_req;
  p_scb->p_saved_req = nullptr;
  p_merged->event = OBX_GET_REQ_EVT;
  // The held packet began as a non-final GET, so its opcode and the parameter below are both
  // changed to say that the request is complete.
  obx_pkt_start(p_merged)[0] = OBX_REQ_GET | OBX_FINAL;
  p_scb->param.get.final = 1;
  obx_trace_pkt(p_merged, true);
  if (obx_sr_cb* p_cb = server_of(p_scb)) {
    p_cb->p_cback(p_scb->ll_cb.handle, OBX_GET_REQ_EVT, p_scb->param, p_merged);
  } else {
    free_pkt(p_merged);
  }
  std::memset(&p_scb->param, 0, sizeof p_scb->param);
  return 0;
}

uint8_t sa_clean_port(obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  p_scb->api_evt = 0;
  return sa_close_port(p_scb, p_pkt);
}

// An action's result of 0 keeps the current state, and a nonzero one replaces it. Actions that
// consume a request clear api_evt; where it stays set, obx_ssm_event still hands p_pkt to the
// profile.
uint8_t run_action(uint8_t a, obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  switch (a) {
    case SA_CLOSE_PORT: return sa_close_port(p_scb, p_pkt);
    case SA_CONNECTION_ERROR: return sa_connection_error(p_scb, p_pkt);
    case SA_STATE: free_pkt(p_pkt); return p_scb->saved_state;
    case SA_CONNECT_IND: return sa_connect_ind(p_scb, p_pkt);
    case SA_WC_CONN_IND: return sa_wc_conn_ind(p_scb, p_pkt);
    case SA_NC_TO: return sa_nc_to(p_scb, p_pkt);
    case SA_CONNECT_RSP: return sa_connect_rsp(p_scb, p_pkt);
    case SA_AUTH_IND: return sa_auth_ind(p_scb, p_pkt);
    case SA_SND_RSP: return sa_snd_rsp(p_scb, p_pkt);
    case SA_SAVE_REQ: return sa_save_req(p_scb, p_pkt);
    case SA_SND_PART: return sa_snd_part(p_scb, p_pkt);
    case SA_REJ_REQ: return sa_rej_req(p_scb, p_pkt);
    case SA_ABORT_RSP: return sa_abort_rsp(p_scb, p_pkt);
    case SA_OP_RSP: return sa_op_rsp(p_scb, p_pkt);
    case SA_GET_IND: return sa_get_ind(p_scb, p_pkt);
    case SA_GET_REQ: return sa_get_req(p_scb, p_pkt);
    case SA_CLEAN_PORT: return sa_clean_port(p_scb, p_pkt);
    default: free_pkt(p_pkt); return 0;
  }
}

// Common path of the response calls. The packet is consumed on every outcome, including a bad
// handle, so the caller must not free it. Success means the event reached the state machine, which
// may still ignore it in the current state.
uint8_t prepend_rsp(obx_handle shandle, uint8_t event, uint8_t rsp_code, obx_pkt* p_pkt) {
  obx_sr_scb* p_scb = obx_sr_get_scb(shandle);
  if (!p_scb) {
    free_pkt(p_pkt);
    return OBX_BAD_HANDLE;
  }
  const uint8_t prefix[3] = {static_cast<uint8_t>(rsp_code | OBX_FINAL), 0, 0};
  p_pkt = obx_prepend_msg(p_pkt, prefix, 3);
  if (!p_pkt) return OBX_NO_RESOURCES;
  p_pkt->event = static_cast<uint16_t>(event + 1);
  obx_ssm_event(p_scb, event, p_pkt);
  return OBX_SUCCESS;
}

}  // namespace

const char* obx_sr_get_state_name(uint8_t state) { return state < OBX_SS_MAX ? kStateNames[state] : "Unknown"; }
const char* obx_sr_get_event_name(uint8_t event) { return event < OBX_MAX_SEVT ? kEventNames[event] : "Unknown"; }

// Prepends the prefix in front of the headers; a null packet becomes a new
// empty one. The prefix's bytes 1..2 receive the new total length.
obx_pkt* obx_prepend_msg(obx_pkt* p_pkt, const uint8_t* p_data, uint16_t data_len) {
  if (!p_pkt) {
    p_pkt = OBX_HdrInit(0, OBX_MIN_MTU);
    if (!p_pkt) return nullptr;
  }
  // The prefix is written into the unused space before the data. If that is too small the packet
  // is freed, so the caller must drop its own pointer when null comes back.
  if (p_pkt->offset < data_len) {
    GKI_freebuf(p_pkt);
    return nullptr;
  }
  // Moving the start back and growing the length leaves the headers where they are: offset 20 and
  // length 10 become 17 and 13 for a three-byte prefix.
  p_pkt->offset = static_cast<uint16_t>(p_pkt->offset - data_len);
  p_pkt->len = static_cast<uint16_t>(p_pkt->len + data_len);
  std::memcpy(obx_pkt_start(p_pkt), p_data, data_len);
  obx_adjust_packet_len(p_pkt);
  return p_pkt;
}

// Runs one event through the table and then reports the request if api_evt is still set. It is
// re-entered by actions and by profiles that answer inside their callback, so shared fields are
// updated before those calls.
void obx_ssm_event(obx_sr_scb* p_scb, uint8_t event, obx_pkt* p_pkt) {
  const uint8_t state = p_scb->state;
  if (state == OBX_SS_NULL || state >= OBX_SS_MAX || event >= OBX_MAX_SEVT) {
    OBEX_TRACE_WARNING("Invalid state: %d", state);
    free_pkt(p_pkt);
    return;
  }
  OBEX_TRACE_DEBUG("For Server SHandle 0x%x, State: %s, Event: %s", p_scb->ll_cb.handle,
                   obx_sr_get_state_name(state), obx_sr_get_event_name(event));
  const SmPair pair = sm_table()[state][event];
  if (!pair.used) {
    OBEX_TRACE_WARNING("Ignore event %d in state %d", event, state);
    free_pkt(p_pkt);
    // An ignored request must not leave its event number behind, or a later event would report it.
    p_scb->api_evt = 0;
    return;
  }
  // The new state is stored before the action runs, so nested events see it and actions can read
  // it. The action's own result can still override it.
  if (pair.next) p_scb->state = pair.next;
  p_scb->prev_state = state;
  if (pair.action != SA_NONE) {
    const uint8_t r = run_action(pair.action, p_scb, p_pkt);
    if (r) p_scb->state = r;
    OBEX_TRACE_DEBUG("result state = %s", obx_sr_get_state_name(p_scb->state));
  }
  if (p_scb->api_evt) {
    const uint8_t api_evt = p_scb->api_evt;
    // Cleared before the callback, because a response call made inside it comes back through this
    // function and would otherwise report again.
    p_scb->api_evt = 0;
    obx_sr_cb* p_cb = server_of(p_scb);
    if (event >= OBX_DISCNT_REQ_SEVT && event <= OBX_ABORT_REQ_SEVT && p_pkt &&
        OBX_CheckHdr(p_pkt, OBX_HI_CHALLENGE)) {
      // A challenge outside CONNECT is refused with Bad Request, not reported.
      GKI_freebuf(p_pkt);
      // Confirm events lie six above their requests, and packet event numbers one higher still. In
      // the order of kEventNames a PUT request is 2 and its confirm 8, so the packet carries 9.
      // The refusal then passes through the table like a profile's answer.
      if (obx_pkt* p_rsp = own_rsp(p_scb, OBX_RSP_BAD_REQUEST, static_cast<uint8_t>(event + 7))) {
        obx_ssm_event(p_scb, static_cast<uint8_t>(event + 6), p_rsp);
      }
    } else if (api_evt == OBX_PASSWORD_EVT && p_cb) {
      // The CONNECT's parameters stay for OBX_CONNECT_REQ_EVT, which OBX_Password reports.
      p_cb->p_cback(p_scb->ll_cb.handle, OBX_PASSWORD_EVT, p_scb->param, p_pkt);
      return;
    } else if (p_cb) {
      p_cb->p_cback(p_scb->ll_cb.handle, static_cast<obx_api_evt>(api_evt), p_scb->param, p_pkt);
    } else {
      free_pkt(p_pkt);
    }
    std::memset(&p_scb->param, 0, sizeof p_scb->param);
  } else if (pair.action == SA_NONE) {
    // With neither an action nor a report, no one has taken the packet.
    free_pkt(p_pkt);
  }
}

namespace {
// Later packets of a running PUT or GET may leave out the Connection Id, and so may an ABORT in
// any state. PUT and GET are compared without the final bit.
bool is_get_or_put_cont(const obx_sr_scb* p_scb, uint8_t opcode) {
  const uint8_t op = opcode & ~OBX_FINAL;
  return (op == OBX_REQ_PUT && p_scb->state == OBX_SS_PUT_TRANSACTION) ||
         (op == OBX_REQ_GET && p_scb->state == OBX_SS_GET_TRANSACTION) || opcode == OBX_REQ_ABORT;
}
}  // namespace

// Turns a received packet into a state machine event and fills the parameters for the profile.
// api_evt starts as the packet's own event, so a request is reported unless a check or an action
// clears it.
void obx_sr_proc_pkt(obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  std::memset(&p_scb->param, 0, sizeof p_scb->param);
  const uint8_t kind = static_cast<uint8_t>(p_pkt->event);
  p_scb->api_evt = kind;
  const uint8_t opcode = obx_pkt_start(p_pkt)[0];
  uint8_t event = static_cast<uint8_t>(kind - 1);
  p_scb->param.put.final = (opcode & OBX_FINAL) ? 1 : 0;
  if (event == OBX_CONNECT_REQ_SEVT) {
    zml::ByteReader r(obx_pkt_start(p_pkt), p_pkt->len);
    // The five bytes skipped are opcode, length, version and flags; the peer's maximum packet size
    // follows in bytes 5 and 6.
    r.skip(5);
    uint16_t mtu = r.be16();
    if (mtu == 0) mtu = OBX_MIN_MTU;
    if (mtu > OBX_MAX_MTU) mtu = OBX_MAX_MTU;
    if (!r.ok()) mtu = OBX_MIN_MTU;  // a CONNECT shorter than its fixed fields
    p_scb->param.conn = {};
    p_scb->param.conn.handle = p_scb->srv_handle;
    p_scb->param.conn.mtu = mtu;
    bdcpy(p_scb->param.conn.peer_addr, p_scb->peer_addr);
    // Stored before the event runs, because verify_target checks it. It also marks the session as
    // one whose closing must be reported.
    p_scb->ll_cb.tx_mtu = mtu;
  } else {
    uint32_t cid = 0;
    OBX_Read4ByteHdr(p_pkt, OBX_HI_CONN_ID, &cid);
    // Equality also covers a session without an id, where both are 0. With id 7, the first PUT
    // packet must carry 7, but a continuation in PUT_TRANSACTION may omit it; a different nonzero
    // id fails in either case.
    const bool pass = cid == p_scb->conn_id ||
                      (cid == 0 && p_scb->conn_id != 0 && is_get_or_put_cont(p_scb, opcode));
    if (!pass) {
      event = OBX_BAD_REQ_SEVT;
      p_scb->api_evt = 0;
    }
    if (event == OBX_PUT_REQ_SEVT) {
      p_scb->param.put.type = OBX_PT_PUT;
      // A PUT that is complete in its first packet can mean more than storing data. No body at all
      // means delete, and a single End of Body of length 3, just its id and length bytes, means
      // create an empty object.
      if ((opcode & OBX_FINAL) && p_scb->state == OBX_SS_CONNECTED) {
        uint8_t bodies = 0;
        OBX_ReadNumHdrs(p_pkt, &bodies);
        const uint16_t eob = OBX_ReadHdrLen(p_pkt, OBX_HI_BODY_END);
        if (bodies == 0) {
          p_scb->param.put.type = OBX_PT_DELETE;
        } else if (bodies == 1 && eob == 3) {
          p_scb->param.put.type = OBX_PT_CREATE;
        }
        OBEX_TRACE_EVENT("Put request type: %d", p_scb->param.put.type);
      }
    } else if (event == OBX_SETPATH_REQ_SEVT) {
      zml::ByteReader r(obx_pkt_start(p_pkt), p_pkt->len);
      r.skip(3);
      p_scb->param.sp.flags = r.u8();
    }
  }
  // Notes the operation that now awaits a response. An ABORT leaves the value alone so that
  // sa_abort_rsp can still see what it interrupted. It is set before the event because the event
  // may already answer the request and clear it.
  if (event != OBX_ABORT_REQ_SEVT && event != OBX_BAD_REQ_SEVT) p_scb->cur_op = opcode;
  obx_ssm_event(p_scb, event, p_pkt);
  if (event == OBX_CONNECT_REQ_SEVT) {
    // Open one more listening port when every session is busy.
    obx_sr_cb* p_cb = server_of(p_scb);
    if (!p_cb || !p_cb->scn) return;
    OBEX_TRACE_DEBUG("num_sess:%d scn:%d", p_cb->num_sess, p_cb->scn);
    obx_sr_scb* p_free = nullptr;
    for (uint8_t i = 0; i < p_cb->num_sess; ++i) {
      // The sess entries count from 1, hence the subtraction. A session in NOT_CONNECTED ends the
      // search, as it can take the next client.
      obx_sr_scb* s = &obx_cb.sr_sess[p_cb->sess[i] - 1];
      if (s->state == OBX_SS_NOT_CONNECTED) return;
      if (!p_free && s->ll_cb.port_handle == 0) p_free = s;
    }
    if (p_free) {
      p_free->ll_cb.rx_mtu = obx_cb.sr_sess[p_cb->sess[0] - 1].ll_cb.rx_mtu;
      // The state changes when the port opens; after a failure the session stays as it was, and a
      // later CONNECT can try again.
      if (obx_open_port(&p_free->ll_cb, nullptr, p_cb->scn) == OBX_SUCCESS) p_free->state = OBX_SS_NOT_CONNECTED;
    }
  }
}

// API ---------------------------------------------------------------------

uint8_t OBX_StartServer(const obx_sr_start_rec* p_start, obx_handle* p_handle) {
  if (!p_start || !p_handle || !p_start->p_cback) return OBX_BAD_PARAMS;
  if (p_start->max_sessions > OBX_MAX_SR_SESSION) {
    OBEX_TRACE_ERROR("OBX_StartServer bad max_sessions:%d (1-%d)", p_start->max_sessions, OBX_MAX_SR_SESSION);
    return OBX_BAD_PARAMS;
  }
  if (p_start->scn == 0) return OBX_NO_RESOURCES;
  // Handles count from 1, and 0 reports that none was free.
  const obx_handle srv = obx_sr_alloc_cb(p_start);
  if (srv == 0) return OBX_NO_RESOURCES;
  obx_sr_cb* p_cb = &obx_cb.server[srv - 1];
  obx_sr_scb* p_scb0 = &obx_cb.sr_sess[p_cb->sess[0] - 1];
  p_scb0->ll_cb.rx_mtu = p_start->mtu;
  // Just the first session gets a port here; obx_sr_proc_pkt opens the others as clients connect.
  // From this point on each failure must undo what was set up before it.
  if (obx_open_port(&p_scb0->ll_cb, nullptr, p_start->scn) != OBX_SUCCESS) {
    obx_sr_free_cb(srv);
    return OBX_NO_RESOURCES;
  }
  if (p_start->authenticate) {
    auto* p_auth = static_cast<obx_auth_rec*>(GKI_getbuf(sizeof(obx_auth_rec)));
    if (!p_auth) {
      RFCOMM_RemoveServer(p_scb0->ll_cb.port_handle);
      obx_sr_free_cb(srv);
      return OBX_NO_RESOURCES;
    }
    std::memset(p_auth, 0, sizeof *p_auth);
    p_auth->auth_option = p_start->auth_option;
    p_auth->realm_charset = p_start->realm_charset;
    if (p_start->p_realm && p_start->realm_len) {
      p_auth->realm_len = p_start->realm_len < OBX_MAX_REALM_LEN ? p_start->realm_len : OBX_MAX_REALM_LEN;
      std::memcpy(p_auth->realm, p_start->p_realm, p_auth->realm_len);
    }
    p_cb->p_auth = p_auth;
  }
  // Three cases are kept apart: no target record means a server without a target, an empty record
  // accepts whatever target is asked for, and a longer one is cut to OBX_MAX_TARGET_LEN.
  if (!p_start->p_target) {
    p_cb->target.len = 0;
  } else if (p_start->p_target->len == 0) {
    p_cb->target.len = OBX_ANY_TARGET;
  } else {
    p_cb->target.len = p_start->p_target->len < OBX_MAX_TARGET_LEN ? p_start->p_target->len : OBX_MAX_TARGET_LEN;
    std::memcpy(p_cb->target.target, p_start->p_target->target, p_cb->target.len);
  }
  OBEX_TRACE_DEBUG("OBX_StartServer target len:%d, authenticate:%d handle:0x%x", p_cb->target.len,
                   p_start->authenticate, srv);
  p_cb->p_cback = p_start->p_cback;
  // obx_ssm_event drops events in the null state, so the session is enabled once its callback and
  // target are in place.
  p_scb0->state = OBX_SS_NOT_CONNECTED;
  *p_handle = srv;
  return OBX_SUCCESS;
}

uint8_t OBX_StopServer(obx_handle handle) {
  obx_sr_cb* p_cb = obx_sr_get_cb(handle);
  if (!p_cb) return OBX_BAD_HANDLE;
  for (uint8_t i = 0; i < p_cb->num_sess; ++i) {
    obx_sr_scb* p_scb = &obx_cb.sr_sess[p_cb->sess[i] - 1];
    if (p_scb->ll_cb.port_handle == 0) continue;
    // The disconnect response needs the session and its port, so it comes before the port's
    // removal, and the control block is freed after the loop. In CONNECTED the table answers this
    // event by closing the port.
    OBX_DisconnectRsp(p_scb->ll_cb.handle, OBX_RSP_SERVICE_UNAVL, nullptr);
    RFCOMM_RemoveServer(p_scb->ll_cb.port_handle);
  }
  obx_sr_free_cb(handle);
  return OBX_SUCCESS;
}

uint8_t OBX_ConnectRsp(obx_handle shandle, uint8_t rsp_code, obx_pkt* p_pkt) {
  obx_sr_scb* p_scb = obx_sr_get_scb(shandle);
  obx_sr_cb* p_cb = obx_sr_get_cb(shandle);
  if (!p_scb || !p_cb) {
    OBEX_TRACE_ERROR("OBX_ConnectRsp Bad Handle: 0x%x", shandle);
    free_pkt(p_pkt);
    return OBX_BAD_HANDLE;
  }
  // Seven fixed bytes plus five for the Connection Id header make 12. The id is part of the prefix
  // so that it precedes the headers the profile added.
  uint8_t prefix[12];
  zml::ByteWriter w(prefix, sizeof prefix);
  w.u8(static_cast<uint8_t>(rsp_code | OBX_FINAL));
  w.be16(0);
  w.u8(0x10);  // OBEX version 1.0
  w.u8(0);
  w.be16(p_scb->ll_cb.rx_mtu);
  if (rsp_code == OBX_RSP_OK && p_scb->conn_id) {
    w.u8(OBX_HI_CONN_ID);
    w.be32(p_scb->conn_id);
  }
  p_pkt = obx_prepend_msg(p_pkt, prefix, static_cast<uint16_t>(w.written()));
  if (!p_pkt) return OBX_NO_RESOURCES;
  p_pkt->event = OBX_CONNECT_RSP_EVT;
  // OBX_ANY_TARGET is a marker and not a length, so it must be excluded before target.len is used
  // to copy the name. A Who header supplied by the profile is kept.
  if (p_cb->target.len != 0 && p_cb->target.len != OBX_ANY_TARGET && !OBX_CheckHdr(p_pkt, OBX_HI_WHO)) {
    OBX_AddWhoHdr(p_pkt, p_cb->target.target, p_cb->target.len);
    // The header was added after obx_prepend_msg had written the length, so the length is updated
    // again.
    obx_adjust_packet_len(p_pkt);
  }
  obx_ssm_event(p_scb, OBX_CONNECT_CFM_SEVT, p_pkt);
  return OBX_SUCCESS;
}

uint8_t OBX_DisconnectRsp(obx_handle shandle, uint8_t rsp_code, obx_pkt* p_pkt) {
  obx_sr_scb* p_scb = obx_sr_get_scb(shandle);
  const uint8_t r = prepend_rsp(shandle, OBX_DISCNT_CFM_SEVT, rsp_code, p_pkt);
  // Dropped whatever the outcome, so a later CONNECT on this session gets a new id.
  if (p_scb) p_scb->conn_id = 0;
  return r;
}
// Like its siblings, this leaves it to the table whether the response fits the state. A CONTINUE
// keeps the PUT open, and other codes end it.
uint8_t OBX_PutRsp(obx_handle shandle, uint8_t rsp_code, obx_pkt* p_pkt) {
  return prepend_rsp(shandle, OBX_PUT_CFM_SEVT, rsp_code, p_pkt);
}
// The merging code calls this too, to ask the client for the next part of a GET.
uint8_t OBX_GetRsp(obx_handle shandle, uint8_t rsp_code, obx_pkt* p_pkt) {
  return prepend_rsp(shandle, OBX_GET_CFM_SEVT, rsp_code, p_pkt);
}
uint8_t OBX_SetPathRsp(obx_handle shandle, uint8_t rsp_code, obx_pkt* p_pkt) {
  return prepend_rsp(shandle, OBX_SETPATH_CFM_SEVT, rsp_code, p_pkt);
}
// In ABORT_INDICATED this leads to sa_abort_rsp, which first settles an unanswered PUT or GET.
uint8_t OBX_AbortRsp(obx_handle shandle, uint8_t rsp_code, obx_pkt* p_pkt) {
  return prepend_rsp(shandle, OBX_ABORT_CFM_SEVT, rsp_code, p_pkt);
}
