// The multiplexer state machine of one peer (DLCI 0): L2CAP connect and
// configure, SABME/UA, DISC, with one handler per state.
#include <cstring>

#include "stack/rfcomm/rfc_int.h"
#include "stack/rfcomm/rfc_trace.h"

namespace {

void Error(rfc_mcb* p_mcb, uint8_t event) { RFCOMM_TRACE_ERROR("Mx error state %d event %d", p_mcb->state, event); }
void Ignored(rfc_mcb* p_mcb, uint8_t event) {
  RFCOMM_TRACE_EVENT("RFCOMM MX ignored - evt:%d in state:%d", event, p_mcb->state);
}

// The multiplexer we were opening did not come up: its channel goes and the
// ports waiting for it are told.
void StartFailed(rfc_mcb* p_mcb) {
  // The order matters: the disconnect needs the channel id in the block, and PORT_StartCnf with a
  // failure may release that block. The state is idle before either call, so anything they trigger
  // finds the opening already ended.
  p_mcb->state = RFC_MX_STATE_IDLE;
  L2CA_DisconnectReq(p_mcb->lcid);
  PORT_StartCnf(p_mcb, 1);
}

// The L2CAP channel under the multiplexer is gone: its ports close.
void LinkGone(rfc_mcb* p_mcb) {
  p_mcb->state = RFC_MX_STATE_IDLE;
  PORT_CloseInd(p_mcb);
}

// The channel we accepted after a collision went before the multiplexer
// came up: the peer's collision wait ran out together with ours, so it gave
// up that very channel (its own request) while we gave up ours, and each
// side was left accepting a channel the other had dropped. Our ports still
// want the peer: start again as initiator, on the even DLCIs, so that the
// new attempts collide afresh and new waits decide. A few times at most.
bool RetryAfterCrossedCollision(rfc_mcb* p_mcb) {
  // rfc_mx_become_acceptor leaves pending_lcid set, so a nonzero value in an acceptor marks a role
  // taken after a collision. StateWaitSabme clears it when SABME arrives, which ends the right to
  // retry.
  if (p_mcb->pending_lcid == 0 || p_mcb->is_initiator || p_mcb->collision_retries >= RFC_COLLISION_RETRIES)
    return false;
  p_mcb->collision_retries++;
  RFCOMM_TRACE_WARNING("RFCOMM MX collision: peer dropped LCID(0x%x) we accepted, connecting again (%d)", p_mcb->lcid,
                       p_mcb->collision_retries);
  rfc_timer_stop(p_mcb);
  // The old channel id is unmapped while the block still holds it; lcid is zeroed further down and
  // the mapping could not be found from the block then.
  rfc_save_lcid_mcb(nullptr, p_mcb->lcid);
  for (int dlci = 1; dlci <= RFCOMM_MAX_DLCI; dlci += 2) {
    // port_inx holds the port's number plus one, with 0 for a free slot. An entry of 3 on DLCI 5
    // moves to DLCI 4 and rfc_cb.port[2] gets dlci 4. A port whose even slot is taken stays where
    // it is.
    if (p_mcb->port_inx[dlci] == 0 || p_mcb->port_inx[dlci - 1] != 0) continue;
    const uint8_t inx = p_mcb->port_inx[dlci];
    p_mcb->port_inx[dlci] = 0;
    p_mcb->port_inx[dlci - 1] = inx;
    rfc_cb.port[inx - 1].dlci = uint8_t(dlci - 1);
    RFCOMM_TRACE_DEBUG("RFCOMM MX - DLCI:%d -> %d", dlci, dlci - 1);
  }
  p_mcb->pending_lcid = 0;
  p_mcb->pending_id = 0;
  p_mcb->lcid = 0;
  p_mcb->is_initiator = 1;
  p_mcb->local_cfg_sent = 0;
  p_mcb->peer_cfg_rcvd = 0;
  // StateIdle is the handler that turns START_REQ into a new L2CAP request, so the state must be
  // idle before the event is fed. The configuration flags were cleared above, or ConfigComplete
  // would count the old channel's exchange for the new one.
  p_mcb->state = RFC_MX_STATE_IDLE;
  rfc_timer_start(p_mcb, 60);
  rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_START_REQ, nullptr);
  return true;
}

void SendConfigReq(rfc_mcb* p_mcb) {
  l2c_cfg_info cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.mtu_present = true;
  cfg.mtu = RFCOMM_L2CAP_MTU;
  L2CA_ConfigReq(p_mcb->lcid, &cfg);
}

// The peer's configuration: its MTU bounds our frames; accepted as it came.
void AnswerConfigInd(rfc_mcb* p_mcb, l2c_cfg_info* p_cfg) {
  // Six octets are set aside for RFCOMM's own framing, so a peer MTU of 672 leaves 666. An absent
  // MTU, or one of 6 or less, would leave nothing or wrap around in 16 bits, and the default is
  // taken instead.
  p_mcb->peer_l2cap_mtu =
      (p_cfg->mtu_present && p_cfg->mtu > 6) ? uint16_t(p_cfg->mtu - 6) : RFCOMM_DEFAULT_PEER_FRAME;
  // The peer's own structure goes back as the response: with the option flags cleared and result 0
  // it accepts the proposal without repeating any of these options.
  p_cfg->mtu_present = false;
  p_cfg->qos_present = false;
  p_cfg->flush_to_present = false;
  p_cfg->result = 0;
  L2CA_ConfigRsp(p_mcb->lcid, p_cfg);
}

// Runs after each half of the configuration and acts when both are done, in whichever order they
// came. The initiator then sends SABME on DLCI 0 and waits for UA, while the acceptor waits for
// the peer's SABME; the timer started here bounds either wait.
void ConfigComplete(rfc_mcb* p_mcb) {
  if (!p_mcb->local_cfg_sent || !p_mcb->peer_cfg_rcvd) return;
  if (p_mcb->is_initiator) {
    p_mcb->state = RFC_MX_STATE_SABME_WAIT_UA;
    rfc_send_sabme(p_mcb, 0);
  } else {
    p_mcb->state = RFC_MX_STATE_WAIT_SABME;
  }
  rfc_timer_start(p_mcb, 20);
}

void StateIdle(rfc_mcb* p_mcb, uint8_t event, void* p_data) {
  switch (event) {
    case RFC_EVENT_DISC:
      rfc_send_dm(p_mcb, 0, true);
      return;
    case RFC_EVENT_UIH:
      rfc_send_dm(p_mcb, 0, false);
      return;
    case RFC_MX_EVENT_START_REQ: {
      // The default stands until the peer's configuration arrives and AnswerConfigInd replaces it,
      // so a value from an earlier channel to this peer is not carried over.
      p_mcb->peer_l2cap_mtu = RFCOMM_DEFAULT_PEER_FRAME;
      uint16_t lcid = L2CA_ConnectReq(BT_PSM_RFCOMM, p_mcb->bd_addr);
      if (lcid == 0) {
        PORT_StartCnf(p_mcb, 1);
        return;
      }
      p_mcb->lcid = lcid;
      // The L2CAP callbacks find the multiplexer by channel id alone, so without this mapping the
      // connect confirmation would be dropped as unknown.
      rfc_save_lcid_mcb(p_mcb, lcid);
      p_mcb->state = RFC_MX_STATE_WAIT_CONN_CNF;
      return;
    }
    case RFC_MX_EVENT_CONN_IND:
      // p_data points to the L2CAP request id, and lcid must already hold the peer's channel;
      // RFCOMM_ConnectInd and rfc_mx_become_acceptor both set it first. The channel is accepted
      // before our configuration request goes out on it.
      rfc_timer_start(p_mcb, 120);
      L2CA_ConnectRsp(p_mcb->bd_addr, *static_cast<uint8_t*>(p_data), p_mcb->lcid, 0, 0);
      p_mcb->state = RFC_MX_STATE_CONFIGURE;
      SendConfigReq(p_mcb);
      return;
    case RFC_MX_EVENT_START_RSP:
    case RFC_MX_EVENT_CONN_CNF:
    case RFC_MX_EVENT_CONF_CNF:
    case RFC_MX_EVENT_CONF_IND:
      Error(p_mcb, event);
      return;
    case RFC_EVENT_UA:
    case RFC_EVENT_DM:
      return;
  }
  Ignored(p_mcb, event);
}

void StateWaitConnCnf(rfc_mcb* p_mcb, uint8_t event, void* p_data) {
  switch (event) {
    case RFC_MX_EVENT_CONN_CNF: {
      uint16_t result = *static_cast<uint16_t*>(p_data);
      if (result != 0) {
        p_mcb->state = RFC_MX_STATE_IDLE;
        PORT_StartCnf(p_mcb, result);
        return;
      }
      p_mcb->state = RFC_MX_STATE_CONFIGURE;
      SendConfigReq(p_mcb);
      return;
    }
    case RFC_MX_EVENT_CONF_IND:
      AnswerConfigInd(p_mcb, static_cast<l2c_cfg_info*>(p_data));
      // The peer may configure before our connect confirmation is handled. Its half is only
      // recorded here; our request goes out with CONN_CNF, and the confirmation of that request
      // completes the pair in StateConfigure.
      p_mcb->peer_cfg_rcvd = 1;
      return;
    case RFC_EVENT_TIMEOUT:
      // With a channel pending, this is the end of the collision wait and not a failure: our own
      // attempt is dropped and the peer's channel taken. The disconnect and the unmapping come
      // first because rfc_mx_become_acceptor overwrites lcid.
      p_mcb->state = RFC_MX_STATE_IDLE;
      L2CA_DisconnectReq(p_mcb->lcid);
      if (p_mcb->pending_lcid == 0) {
        PORT_CloseInd(p_mcb);
        return;
      }
      RFCOMM_TRACE_DEBUG("RFCOMM MX retry as acceptor in collision case - evt:%d in state:%d", event,
                         p_mcb->state);
      rfc_save_lcid_mcb(nullptr, p_mcb->lcid);
      rfc_mx_become_acceptor(p_mcb);
      return;
    case RFC_MX_EVENT_START_REQ:
      Error(p_mcb, event);
      return;
    case RFC_MX_EVENT_DISC_IND:
      LinkGone(p_mcb);
      return;
  }
  Ignored(p_mcb, event);
}

void StateConfigure(rfc_mcb* p_mcb, uint8_t event, void* p_data) {
  switch (event) {
    case RFC_MX_EVENT_CONF_CNF: {
      auto* p_cfg = static_cast<l2c_cfg_info*>(p_data);
      if (p_cfg->result != 0) {
        if (p_mcb->is_initiator) {
          // The channel goes first: telling the ports releases the block,
          // and with it the channel id the disconnect needs.
          L2CA_DisconnectReq(p_mcb->lcid);
          PORT_StartCnf(p_mcb, p_cfg->result);
        }
        rfc_release_multiplexer_channel(p_mcb);
        return;
      }
      p_mcb->local_cfg_sent = 1;
      ConfigComplete(p_mcb);
      return;
    }
    case RFC_MX_EVENT_CONF_IND:
      AnswerConfigInd(p_mcb, static_cast<l2c_cfg_info*>(p_data));
      p_mcb->peer_cfg_rcvd = 1;
      ConfigComplete(p_mcb);
      return;
    case RFC_EVENT_TIMEOUT:
      StartFailed(p_mcb);
      return;
    case RFC_MX_EVENT_START_REQ:
    case RFC_MX_EVENT_CONN_CNF:
      Error(p_mcb, event);
      return;
    case RFC_MX_EVENT_DISC_IND:
      // A true result means a new attempt is already under way on the same block, so the ports
      // must not be told that the link is gone.
      if (RetryAfterCrossedCollision(p_mcb)) return;
      LinkGone(p_mcb);
      return;
  }
  Ignored(p_mcb, event);
}

void StateSabmeWaitUa(rfc_mcb* p_mcb, uint8_t event, void* /*p_data*/) {
  switch (event) {
    case RFC_EVENT_UA:
      rfc_timer_stop(p_mcb);
      p_mcb->state = RFC_MX_STATE_CONNECTED;
      p_mcb->peer_ready = 1;
      PORT_StartCnf(p_mcb, 0);
      return;
    case RFC_EVENT_DM:
      // DM ends the wait early, so the timer is still running and has to be stopped; the timeout
      // enters below with it already run out. New configuration events after both halves were done
      // also count as a failed start.
      rfc_timer_stop(p_mcb);
      [[fallthrough]];
    case RFC_EVENT_TIMEOUT:
    case RFC_MX_EVENT_CONF_CNF:
    case RFC_MX_EVENT_CONF_IND:
      StartFailed(p_mcb);
      return;
    case RFC_MX_EVENT_START_REQ:
    case RFC_MX_EVENT_CONN_CNF:
      Error(p_mcb, event);
      return;
    case RFC_MX_EVENT_DISC_IND:
      LinkGone(p_mcb);
      return;
  }
  Ignored(p_mcb, event);
}

void StateWaitSabme(rfc_mcb* p_mcb, uint8_t event, void* p_data) {
  switch (event) {
    case RFC_EVENT_SABME:
      // After a collision our own ports are waiting for this multiplexer, so SABME is answered at
      // once and they are told it is up. Otherwise the port layer is asked through PORT_StartInd,
      // and its answer comes back as START_RSP while the state stays here.
      if (p_mcb->pending_lcid) {
        p_mcb->pending_lcid = 0;
        rfc_send_ua(p_mcb, 0);
        rfc_timer_stop(p_mcb);
        p_mcb->state = RFC_MX_STATE_CONNECTED;
        p_mcb->peer_ready = 1;
        PORT_StartCnf(p_mcb, 0);
        return;
      }
      rfc_timer_stop(p_mcb);
      PORT_StartInd(p_mcb);
      return;
    case RFC_MX_EVENT_START_RSP:
      if (*static_cast<uint16_t*>(p_data) != 0) {
        rfc_send_dm(p_mcb, 0, true);
        return;
      }
      rfc_send_ua(p_mcb, 0);
      p_mcb->peer_ready = 1;
      p_mcb->state = RFC_MX_STATE_CONNECTED;
      // A client port created while the peer was still opening this
      // multiplexer waits for it: its parameter negotiation starts now.
      for (uint8_t inx : p_mcb->port_inx) {
        // PORT_StartCnf takes the multiplexer and not a single port, so one occupied slot is
        // reason enough for one call.
        if (inx != 0) {
          PORT_StartCnf(p_mcb, 0);
          break;
        }
      }
      return;
    case RFC_EVENT_TIMEOUT:
    case RFC_MX_EVENT_CONF_CNF:
    case RFC_MX_EVENT_CONF_IND:
      p_mcb->state = RFC_MX_STATE_IDLE;
      L2CA_DisconnectReq(p_mcb->lcid);
      PORT_CloseInd(p_mcb);
      return;
    case RFC_MX_EVENT_DISC_IND:
      LinkGone(p_mcb);
      return;
  }
  Ignored(p_mcb, event);
}

void StateConnected(rfc_mcb* p_mcb, uint8_t event, void* /*p_data*/) {
  switch (event) {
    case RFC_EVENT_DISC:
      rfc_send_ua(p_mcb, 0);
      // Only the side that opened the multiplexer takes the L2CAP channel down; an acceptor
      // answers UA and leaves the channel to the peer.
      if (p_mcb->is_initiator) L2CA_DisconnectReq(p_mcb->lcid);
      PORT_CloseInd(p_mcb);
      return;
    case RFC_EVENT_TIMEOUT:
    case RFC_MX_EVENT_CLOSE_REQ:
      rfc_timer_start(p_mcb, 3);
      p_mcb->state = RFC_MX_STATE_DISC_WAIT_UA;
      rfc_send_disc(p_mcb, 0);
      return;
    case RFC_MX_EVENT_DISC_IND:
      LinkGone(p_mcb);
      return;
  }
  Ignored(p_mcb, event);
}

void StateDiscWaitUa(rfc_mcb* p_mcb, uint8_t event, void* /*p_data*/) {
  switch (event) {
    case RFC_EVENT_UA:
    case RFC_EVENT_DM:
    case RFC_EVENT_TIMEOUT: {
      L2CA_DisconnectReq(p_mcb->lcid);
      // A START_REQ that came during the closing has set restart_required. The block is then kept
      // and a new channel opened as initiator, whichever role it had before; commands still queued
      // for the old channel are freed and the configuration starts afresh.
      if (!p_mcb->restart_required) {
        rfc_release_multiplexer_channel(p_mcb);
        return;
      }
      uint16_t lcid = L2CA_ConnectReq(BT_PSM_RFCOMM, p_mcb->bd_addr);
      if (lcid == 0) {
        PORT_StartCnf(p_mcb, 1);
        return;
      }
      p_mcb->lcid = lcid;
      rfc_save_lcid_mcb(p_mcb, lcid);
      while (void* p = GKI_dequeue(&p_mcb->cmd_q)) GKI_freebuf(p);
      rfc_timer_start(p_mcb, 60);
      p_mcb->state = RFC_MX_STATE_WAIT_CONN_CNF;
      p_mcb->is_initiator = 1;
      p_mcb->restart_required = 0;
      p_mcb->local_cfg_sent = 0;
      p_mcb->peer_cfg_rcvd = 0;
      return;
    }
    case RFC_EVENT_DISC:
      rfc_send_ua(p_mcb, 0);
      return;
    case RFC_EVENT_UIH:
      rfc_send_dm(p_mcb, 0, false);
      return;
    case RFC_MX_EVENT_START_REQ:
      p_mcb->restart_required = 1;
      return;
    case RFC_MX_EVENT_CLOSE_REQ:
      return;
    case RFC_MX_EVENT_DISC_IND:
      LinkGone(p_mcb);
      return;
  }
  Ignored(p_mcb, event);
}

using MxStateFn = void (*)(rfc_mcb*, uint8_t, void*);
// Indexed by the multiplexer's state, so the order must follow the RFC_MX_STATE values; a new
// state needs its handler at the matching place.
constexpr MxStateFn kMxStates[] = {StateIdle,      StateWaitConnCnf, StateConfigure, StateSabmeWaitUa,
                                   StateWaitSabme, StateConnected,   StateDiscWaitUa};

}  // namespace

// What p_data points to depends on the event: a uint8_t id for CONN_IND, a uint16_t result for
// CONN_CNF and START_RSP, an l2c_cfg_info for the configuration events. Callers pass addresses of
// locals, so a handler must not keep the pointer.
void rfc_mx_sm_execute(rfc_mcb* p_mcb, uint8_t event, void* p_data) {
  if (p_mcb->state < sizeof(kMxStates) / sizeof(kMxStates[0])) kMxStates[p_mcb->state](p_mcb, event, p_data);
}

// Callers must have unmapped our own channel first, since lcid is replaced here. The state is set
// to idle so that the CONN_IND fed at the end reaches StateIdle, which accepts the pending channel
// under the saved id.
void rfc_mx_become_acceptor(rfc_mcb* p_mcb) {
  p_mcb->is_initiator = 0;
  p_mcb->state = RFC_MX_STATE_IDLE;
  p_mcb->lcid = p_mcb->pending_lcid;
  p_mcb->local_cfg_sent = 0;
  p_mcb->peer_cfg_rcvd = 0;
  rfc_save_lcid_mcb(p_mcb, p_mcb->lcid);
  // As acceptor the peer's server channels are reached on odd DLCIs.
  for (int dlci = RFCOMM_MAX_DLCI - 1; dlci >= 0; dlci -= 2) {
    if ((dlci & 1) || p_mcb->port_inx[dlci] == 0) continue;
    uint8_t inx = p_mcb->port_inx[dlci];
    p_mcb->port_inx[dlci] = 0;
    // A port on DLCI 4 moves to 5: the server channel, the upper bits, stays 2 and only the
    // direction bit changes. Table and port must change together, or frames and requests would use
    // different DLCIs.
    p_mcb->port_inx[dlci + 1] = inx;
    rfc_cb.port[inx - 1].dlci = uint8_t(dlci + 1);
    RFCOMM_TRACE_DEBUG("RFCOMM MX - DLCI:%d -> %d", dlci, dlci + 1);
  }
  uint8_t id = p_mcb->pending_id;
  rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_CONN_IND, &id);
}

void RFCOMM_StartReq(rfc_mcb* p_mcb) { rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_START_REQ, nullptr); }

void RFCOMM_StartRsp(rfc_mcb* p_mcb, uint16_t result) { rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_START_RSP, &result); }

void rfc_process_fcon(rfc_mcb* p_mcb, bool is_command) {
  if (!is_command) return;
  rfc_cb.peer_rx_disabled = 0;
  rfc_send_fcon(p_mcb, false);
  // Two brakes hold the ports back: the peer's flow-off and L2CAP congestion. Releasing one
  // restarts them only if the other is off, so FCON during congestion leaves them stopped until
  // rfc_process_l2cap_congestion reports the end.
  if (!p_mcb->l2cap_congested) PORT_FlowInd(p_mcb, 0, true);
}

void rfc_process_fcoff(rfc_mcb* p_mcb, bool is_command) {
  if (!is_command) return;
  rfc_cb.peer_rx_disabled = 1;
  if (!p_mcb->l2cap_congested) PORT_FlowInd(p_mcb, 0, false);
  rfc_send_fcoff(p_mcb, false);
}

void rfc_process_l2cap_congestion(rfc_mcb* p_mcb, bool is_congested) {
  p_mcb->l2cap_congested = is_congested;
  // Waiting multiplexer commands are tried before the ports resume, so that new user data does not
  // get ahead of them.
  if (!is_congested) rfc_check_send_cmd(p_mcb, nullptr);
  if (!rfc_cb.peer_rx_disabled) PORT_FlowInd(p_mcb, 0, !is_congested);
}
