// The DLC of each port: its state machine (one handler per state), the
// control messages addressed to a DLC (PN, RPN, MSC, RLS) and the requests
// the port layer drives it with.
#include <cstring>

#include "stack/rfcomm/rfc_int.h"
#include "stack/rfcomm/rfc_trace.h"

namespace {

void Error(rfc_port* p_port, uint8_t event) {
  RFCOMM_TRACE_ERROR("Port error state %d event %d", p_port->rfc_state, event);
}
void Ignored(const char* state, uint8_t event) { RFCOMM_TRACE_WARNING("Port state %s Event ignored %d", state, event); }

// Close-at-once: the multiplexer goes as soon as its last DLC has gone.
void CloseAtOnce(rfc_port* p_port) {
  // Callers set this before they close the port, while it still points to its multiplexer.
  if (p_port->p_mcb) p_port->p_mcb->is_disc_initiator = 1;
}

void SecRequest(rfc_port* p_port, bool is_originator) {
  BD_ADDR bd_addr;
  // The address is copied because the callback may run inside the request and close the port; the
  // copy is still valid for the call after it.
  memcpy(bd_addr, p_port->p_mcb->bd_addr, BD_ADDR_LEN);
  // The shift drops the direction bit, so DLCIs 4 and 5 both ask for server channel 2. A result of
  // 1 means the answer will come later through the callback.
  uint8_t res = btm_sec_mx_access_request(bd_addr, BT_PSM_RFCOMM, is_originator, 3, uint32_t(p_port->dlci >> 1),
                                          rfc_sec_check_complete, p_port);
  // An answer given by the result only (no callback yet) is fed here; a
  // callback that already came has moved the DLC on (or closed the port),
  // so this is ignored then.
  if (res != 1) rfc_sec_check_complete(bd_addr, p_port, res);
}

void StartClose(rfc_port* p_port) {
  rfc_port_timer_start(p_port, 3);
  rfc_send_disc(p_port->p_mcb, p_port->dlci);
  p_port->rfc_state = RFC_STATE_DISC_WAIT_UA;
  // The answers to PN, RPN, MSC and RLS stop the port timer if they are still expected. Forgetting
  // them here keeps a late one from stopping the timer that now guards the wait for UA.
  p_port->expected_rsp = 0;
}

void StateClosed(rfc_port* p_port, uint8_t event, void* p_data) {
  rfc_mcb* p_mcb = p_port->p_mcb;
  switch (event) {
    case RFC_EVENT_SABME:
      // A DLC is arriving, so the multiplexer's timer must not run on: its end in the connected
      // state would send DISC for the whole multiplexer.
      rfc_timer_stop(p_mcb);
      // The state changes before the request because the answer may arrive inside it; SEC_COMPLETE
      // would otherwise reach StateClosed and be ignored. The originating case below keeps the
      // same order.
      p_port->rfc_state = RFC_STATE_TERM_WAIT_SEC_CHECK;
      SecRequest(p_port, false);
      return;
    case RFC_EVENT_OPEN:
      p_port->rfc_state = RFC_STATE_ORIG_WAIT_SEC_CHECK;
      SecRequest(p_port, true);
      return;
    case RFC_EVENT_UA:
      return;
    case RFC_EVENT_DM:
      rfc_port_closed(p_port);
      return;
    case RFC_EVENT_DISC:
      rfc_send_dm(p_mcb, p_port->dlci, false);
      return;
    case RFC_EVENT_UIH:
      GKI_freebuf(p_data);
      rfc_send_dm(p_mcb, p_port->dlci, false);
      return;
    case RFC_EVENT_TIMEOUT:
      Port_TimeOutCloseMux(p_mcb);
      Error(p_port, event);
      return;
    case RFC_EVENT_DATA:
      GKI_freebuf(p_data);
      break;
  }
  Ignored("closed", event);
}

void StateOrigWaitSec(rfc_port* p_port, uint8_t event, void* p_data) {
  rfc_mcb* p_mcb = p_port->p_mcb;
  switch (event) {
    case RFC_EVENT_SEC_COMPLETE:
      // SEC_COMPLETE carries a uint8_t, while ESTABLISH_RSP carries a uint16_t; reading one as the
      // other would give a wrong result.
      if (*static_cast<uint8_t*>(p_data) == 0) {
        rfc_send_sabme(p_mcb, p_port->dlci);
        rfc_port_timer_start(p_port, 60);
        p_port->rfc_state = RFC_STATE_SABME_WAIT_UA;
        return;
      }
      CloseAtOnce(p_port);
      // The failure is reported while the DLCI still leads to this port; closing it comes last
      // because that may free it.
      PORT_DlcEstablishCnf(p_mcb, p_port->dlci, 0, 1);
      rfc_port_closed(p_port);
      return;
    case RFC_EVENT_CLOSE:
      // The pending security request holds this port as its callback data, so it is withdrawn
      // before the port is closed.
      btm_sec_abort_access_req(p_mcb->bd_addr);
      rfc_port_closed(p_port);
      return;
    case RFC_EVENT_DATA:
      RFCOMM_TRACE_ERROR("Port error state Orig Wait Sec event Data");
      GKI_freebuf(p_data);
      return;
    case RFC_EVENT_UIH:
      GKI_freebuf(p_data);
      return;
    case RFC_EVENT_SABME:
    case RFC_EVENT_OPEN:
      Error(p_port, event);
      return;
  }
  Ignored("orig_wait_sec_check", event);
}

void StateTermWaitSec(rfc_port* p_port, uint8_t event, void* p_data) {
  rfc_mcb* p_mcb = p_port->p_mcb;
  switch (event) {
    case RFC_EVENT_SEC_COMPLETE:
      if (*static_cast<uint8_t*>(p_data) == 0) {
        // Permission alone does not open the DLC. The port layer is asked, the state stays as it
        // is, and UA goes out when the answer returns through RFCOMM_DlcEstablishRsp as
        // ESTABLISH_RSP.
        PORT_DlcEstablishInd(p_mcb, p_port->dlci, p_mcb->peer_l2cap_mtu);
        return;
      }
      rfc_send_dm(p_mcb, p_port->dlci, true);
      CloseAtOnce(p_port);
      port_rfc_closed(p_port, PORT_SEC_FAILED);
      return;
    case RFC_EVENT_ESTABLISH_RSP:
      if (*static_cast<uint16_t*>(p_data) == 0) {
        rfc_send_ua(p_mcb, p_port->dlci);
        p_port->rfc_state = RFC_STATE_OPENED;
      } else {
        rfc_send_dm(p_mcb, p_port->dlci, true);
      }
      return;
    case RFC_EVENT_DISC:
      // The peer gave up before it was answered: the check is withdrawn, and the DLC is closed
      // before the port layer hears of the release.
      btm_sec_abort_access_req(p_mcb->bd_addr);
      p_port->rfc_state = RFC_STATE_CLOSED;
      rfc_send_ua(p_mcb, p_port->dlci);
      PORT_DlcReleaseInd(p_mcb, p_port->dlci);
      return;
    case RFC_EVENT_SABME:
      // A repeated SABME needs no second check; the answer to the first one serves both.
      return;
    case RFC_EVENT_DATA:
      RFCOMM_TRACE_ERROR("Port error state Term Wait Sec event Data");
      GKI_freebuf(p_data);
      return;
    case RFC_EVENT_UIH:
      GKI_freebuf(p_data);
      return;
    case RFC_EVENT_OPEN:
    case RFC_EVENT_CLOSE:
      Error(p_port, event);
      return;
  }
  Ignored("term_wait_sec_check", event);
}

void StateSabmeWaitUa(rfc_port* p_port, uint8_t event, void* p_data) {
  rfc_mcb* p_mcb = p_port->p_mcb;
  switch (event) {
    case RFC_EVENT_UA:
      rfc_port_timer_stop(p_port);
      // The DLC is open before the confirmation, since the port layer may send requests from
      // inside it, and OpenedPort turns away a control request until rfc_state is OPENED.
      p_port->rfc_state = RFC_STATE_OPENED;
      PORT_DlcEstablishCnf(p_mcb, p_port->dlci, p_mcb->peer_l2cap_mtu, 0);
      return;
    case RFC_EVENT_DM:
      CloseAtOnce(p_port);
      PORT_DlcEstablishCnf(p_mcb, p_port->dlci, p_mcb->peer_l2cap_mtu, 1);
      rfc_port_closed(p_port);
      return;
    case RFC_EVENT_DISC:
      rfc_send_ua(p_mcb, p_port->dlci);
      PORT_DlcEstablishCnf(p_mcb, p_port->dlci, p_mcb->peer_l2cap_mtu, 1);
      rfc_port_closed(p_port);
      return;
    case RFC_EVENT_SABME:
      // Both sides may send SABME for the same DLC. The peer's is acknowledged and the wait for
      // the UA to our own goes on.
      rfc_send_ua(p_mcb, p_port->dlci);
      return;
    case RFC_EVENT_TIMEOUT:
      p_port->rfc_state = RFC_STATE_CLOSED;
      PORT_DlcEstablishCnf(p_mcb, p_port->dlci, p_mcb->peer_l2cap_mtu, 1);
      return;
    case RFC_EVENT_CLOSE:
      StartClose(p_port);
      return;
    case RFC_EVENT_UIH:
      GKI_freebuf(p_data);
      return;
    case RFC_EVENT_DATA:
      GKI_freebuf(p_data);
      break;
    case RFC_EVENT_OPEN:
    case RFC_EVENT_ESTABLISH_RSP:
      Error(p_port, event);
      return;
  }
  Ignored("sabme_wait_ua", event);
}

void StateOpened(rfc_port* p_port, uint8_t event, void* p_data) {
  rfc_mcb* p_mcb = p_port->p_mcb;
  switch (event) {
    case RFC_EVENT_UIH:
      PORT_DataInd(p_mcb, p_port->dlci, static_cast<BT_HDR*>(p_data));
      return;
    case RFC_EVENT_DATA: {
      auto* p_buf = static_cast<BT_HDR*>(p_data);
      // layer_specific carries the number of credits to send along with the frame, so it is
      // cleared first; a leftover value would otherwise pass for a grant.
      p_buf->layer_specific = 0;
      // Credits due to the peer ride on a data frame shorter than its MTU.
      if (p_mcb->flow == RFC_FC_CREDIT && p_buf->len < p_port->peer_mtu && !p_port->rx.user_fc &&
          p_port->credit_rx_max > p_port->credit_rx) {
        // With credit_rx_max 10 and credit_rx 4 the frame grants 6 and the count returns to 10.
        // The frame must be shorter than the peer's MTU because the credit field takes an octet of
        // it, and nothing is granted while the user holds reception back.
        p_buf->layer_specific = uint16_t(p_port->credit_rx_max - p_port->credit_rx);
        p_port->credit_rx = p_port->credit_rx_max;
      }
      rfc_send_buf_uih(p_mcb, p_port->dlci, p_buf);
      rfc_dec_credit(p_port);
      return;
    }
    case RFC_EVENT_CLOSE:
      StartClose(p_port);
      return;
    case RFC_EVENT_DISC:
      p_port->rfc_state = RFC_STATE_CLOSED;
      rfc_send_ua(p_mcb, p_port->dlci);
      // Data the user has not read yet delays the release report, since reporting it at once could
      // cost the user that data; a short timer bounds the delay.
      if (GKI_queue_is_empty(&p_port->rx.queue)) {
        PORT_DlcReleaseInd(p_mcb, p_port->dlci);
      } else {
        RFCOMM_TRACE_DEBUG("port queue is not empty");
        rfc_port_timer_start(p_port, 3);
      }
      return;
    case RFC_EVENT_DM:
      PORT_DlcReleaseInd(p_mcb, p_port->dlci);
      // The release may already have closed the DLC and freed the port.
      if (p_port->in_use && p_port->rfc_state != RFC_STATE_CLOSED) rfc_port_closed(p_port);
      return;
    case RFC_EVENT_SABME:
      rfc_send_ua(p_mcb, p_port->dlci);
      return;
    case RFC_EVENT_UA:
      return;
    case RFC_EVENT_TIMEOUT:
      // The timer has two uses in this state. With close_after_tx set it bounds the flushing of
      // queued data before a close; otherwise it bounds the peer's answer to a request such as MSC
      // or RPN, and its end is handed to Port_TimeOutCloseMux.
      if (p_port->close_after_tx) {
        // The user's close waited long enough for its queued data: it goes on.
        RFCOMM_TRACE_WARNING("port %u: queued data not sent in time, closing", p_port->inx);
        p_port->close_after_tx = 0;
        StartClose(p_port);
        return;
      }
      Port_TimeOutCloseMux(p_mcb);
      Error(p_port, event);
      return;
    case RFC_EVENT_OPEN:
      Error(p_port, event);
      return;
  }
  Ignored("opened", event);
}

void StateDiscWaitUa(rfc_port* p_port, uint8_t event, void* p_data) {
  rfc_mcb* p_mcb = p_port->p_mcb;
  switch (event) {
    case RFC_EVENT_UA:
      // UA confirms an orderly close, so the multiplexer may go with its last DLC. DM and the
      // timeout below close the port without setting that mark.
      CloseAtOnce(p_port);
      rfc_port_closed(p_port);
      return;
    case RFC_EVENT_DM:
    case RFC_EVENT_TIMEOUT:
      rfc_port_closed(p_port);
      return;
    case RFC_EVENT_SABME:
    case RFC_EVENT_DISC:
      // This DLC is already being closed, so a new SABME is refused and the peer's own DISC gets
      // the same DM; our wait goes on under its timer.
      rfc_send_dm(p_mcb, p_port->dlci, true);
      return;
    case RFC_EVENT_UIH:
      GKI_freebuf(p_data);
      rfc_send_dm(p_mcb, p_port->dlci, false);
      return;
    case RFC_EVENT_DATA:
      GKI_freebuf(p_data);
      return;
    case RFC_EVENT_OPEN:
    case RFC_EVENT_ESTABLISH_RSP:
      Error(p_port, event);
      return;
  }
  Ignored("disc_wait_ua", event);
}

using PortStateFn = void (*)(rfc_port*, uint8_t, void*);
// Indexed by rfc_state, so the order must follow the RFC_STATE values. It differs from the order
// of the handlers above: the wait for UA stands second, before the two security waits.
constexpr PortStateFn kPortStates[] = {StateClosed, StateSabmeWaitUa, StateOrigWaitSec,
                                       StateTermWaitSec, StateOpened, StateDiscWaitUa};

// The port's peer parameters with every masked field replaced by the received one.
port_pars RpnValues(const rfc_port* p_port, const rfc_rx_frame* f) {
  port_pars v{};
  // Without a port the unmasked fields stay zero. With one, a mask of 0x0041 takes the received
  // baud rate and XOFF character and keeps the rest of the stored values.
  if (p_port) v = p_port->peer_port_pars;
  uint16_t m = f->rpn_mask;
  if (m & 0x0001) v.baud_rate = f->rpn_baud;
  if (m & 0x0002) v.byte_size = f->rpn_data_bits;
  if (m & 0x0004) v.stop_bits = f->rpn_stop_bits;
  if (m & 0x0008) v.parity = f->rpn_parity;
  if (m & 0x0010) v.parity_type = f->rpn_parity_type;
  if (m & 0x0020) v.xon_char = f->rpn_xon;
  if (m & 0x0040) v.xoff_char = f->rpn_xoff;
  // The flow control bits share one field, so a single one of them in the mask replaces fc_type as
  // a whole.
  if (m & 0x3F00) v.fc_type = f->rpn_fc_type;
  return v;
}

}  // namespace

// UIH and DATA hand the buffer over with the event: each handler must free it or pass it on, as
// the callers do not touch it again. For other events p_data is null or points to a result that
// lives only for the call. A null port is tolerated because RFCOMM_DlcReleaseReq passes its lookup
// result unchecked.
void rfc_port_sm_execute(rfc_port* p_port, uint8_t event, void* p_data) {
  if (p_port == nullptr) {
    RFCOMM_TRACE_WARNING("NULL port event %d", event);
    return;
  }
  if (p_port->rfc_state < sizeof(kPortStates) / sizeof(kPortStates[0]))
    kPortStates[p_port->rfc_state](p_port, event, p_data);
}

void rfc_process_pn(rfc_mcb* p_mcb, bool is_command, rfc_rx_frame* f) {
  if (is_command) {
    if (p_mcb->state == RFC_MX_STATE_DISC_WAIT_UA) {
      rfc_send_dm(p_mcb, f->dlci, false);
      RFCOMM_TRACE_WARNING("***** MX PN while disconnecting *****");
      return;
    }
    // The peer negotiates a DLC before opening it, so no port need be attached yet; the
    // multiplexer and DLCI are passed on instead of a port.
    PORT_ParNegInd(p_mcb, f->dlci, f->pn_n1, f->pn_cl, f->pn_k);
    return;
  }
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, f->dlci);
  // Responses count only while one is awaited. Clearing the bit makes a duplicate PN response fall
  // out here without touching the timer or confirming twice.
  if (p_port == nullptr || !(p_port->expected_rsp & RFC_RSP_PN)) return;
  p_port->expected_rsp &= ~RFC_RSP_PN;
  rfc_port_timer_stop(p_port);
  PORT_ParNegCnf(p_mcb, f->dlci, f->pn_n1, f->pn_cl, f->pn_k);
}

void rfc_process_rpn(rfc_mcb* p_mcb, bool is_command, bool is_request, rfc_rx_frame* f) {
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, f->dlci);
  if (is_command) {
    // A command without values asks for the current settings and is answered from the stored ones.
    // With no port to read from, it goes on to the port layer like a proposal, with the fields
    // that were not received at zero.
    if (is_request && p_port != nullptr) {
      rfc_send_rpn(p_mcb, f->dlci, false, &p_port->peer_port_pars, 0);
      return;
    }
    port_pars v = RpnValues(p_port, f);
    PORT_PortNegInd(p_mcb, f->dlci, &v, f->rpn_mask);
    return;
  }
  if (p_port == nullptr || !(p_port->expected_rsp & (RFC_RSP_RPN | RFC_RSP_RPN_REPLY))) return;
  rfc_port_timer_stop(p_port);
  port_pars v = RpnValues(p_port, f);
  // This is the answer to RFCOMM_PortNegReq without parameters. If the peer already uses RTR or
  // RTC flow control the negotiation ends here; otherwise RTR is proposed at the end of the
  // function, with the peer's other values kept.
  if (p_port->expected_rsp & RFC_RSP_RPN_REPLY) {
    p_port->expected_rsp &= ~RFC_RSP_RPN_REPLY;
    p_port->peer_port_pars = v;
    if (v.fc_type == RFCOMM_FC_RTR || v.fc_type == RFCOMM_FC_RTC) {
      PORT_PortNegCnf(p_mcb, f->dlci, &v, 0);
      return;
    }
    p_port->peer_port_pars.fc_type = RFCOMM_FC_RTR;
  } else {
    p_port->expected_rsp &= ~RFC_RSP_RPN;
    // The response's mask tells which proposals were accepted, and the whole RTR or RTC mask must
    // be present to count. A peer that accepts neither is taken from RTR to RTC and then to no
    // flow control, one round trip for each proposal.
    if ((f->rpn_mask & RFCOMM_RPN_MASK_RTR) == RFCOMM_RPN_MASK_RTR ||
        (f->rpn_mask & RFCOMM_RPN_MASK_RTC) == RFCOMM_RPN_MASK_RTC) {
      PORT_PortNegCnf(p_mcb, f->dlci, &v, 0);
      return;
    }
    if (p_port->peer_port_pars.fc_type == RFCOMM_FC_RTR) {
      p_port->peer_port_pars.fc_type = RFCOMM_FC_RTC;
      // The bit was cleared for the answer just handled and must be set again, or the answer to
      // this second proposal would be ignored.
      p_port->expected_rsp |= RFC_RSP_RPN;
      rfc_send_rpn(p_mcb, f->dlci, true, &p_port->peer_port_pars, RFCOMM_RPN_MASK_RTC);
      rfc_port_timer_start(p_port, 20);
      return;
    }
    if (p_port->peer_port_pars.fc_type == RFCOMM_FC_RTC) {
      // Neither hardware flow control was accepted: go on without.
      p_port->peer_port_pars.fc_type = 0;
      v.fc_type = 0;
      PORT_PortNegCnf(p_mcb, f->dlci, &v, 0);
    }
    return;
  }
  p_port->expected_rsp |= RFC_RSP_RPN;
  rfc_send_rpn(p_mcb, f->dlci, true, &p_port->peer_port_pars, RFCOMM_RPN_MASK_RTR);
  rfc_port_timer_start(p_port, 20);
}

void rfc_process_msc(rfc_mcb* p_mcb, bool is_command, rfc_rx_frame* f) {
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, f->dlci);
  if (p_port == nullptr) return;
  port_ctrl pars{};
  uint8_t s = f->msc_signals;
  // Signals 0x8C turn on DTR/DSR (0x04), CTS/RTS (0x08) and DCD (0x80), leaving ring off. Bit 0x02
  // is kept apart as the flow control flag, where 1 means the peer cannot take data.
  pars.modem_signal = uint8_t(((s & 0x04) ? PORT_DTRDSR_ON : 0) | ((s & 0x08) ? PORT_CTSRTS_ON : 0) |
                              ((s & 0x40) ? PORT_RING_ON : 0) | ((s & 0x80) ? PORT_DCD_ON : 0));
  pars.fc = (s & 0x02) ? 1 : 0;
  pars.break_signal = f->msc_break_present ? f->msc_break_len : 0;
  pars.discard_buffers = 0;
  pars.break_signal_seq = 1;
  if (is_command) {
    rfc_send_msc(p_mcb, f->dlci, false, &pars);
    // Under credit flow control the credits alone govern sending, so the flag is not acted on.
    // Otherwise the ports hear of it only when it differs from tx.peer_fc, and a repeated MSC has
    // no further effect.
    if (p_mcb->flow != RFC_FC_CREDIT) {
      p_port->peer_ctrl.fc = pars.fc;
      if (pars.fc != p_port->tx.peer_fc) PORT_FlowInd(p_mcb, f->dlci, !pars.fc);
    }
    PORT_ControlInd(p_mcb, f->dlci, &pars);
    return;
  }
  if (!(p_port->expected_rsp & RFC_RSP_MSC)) return;
  p_port->expected_rsp &= ~RFC_RSP_MSC;
  rfc_port_timer_stop(p_port);
  PORT_ControlCnf(p_mcb, f->dlci, &pars);
}

void rfc_process_rls(rfc_mcb* p_mcb, bool is_command, rfc_rx_frame* f) {
  if (is_command) {
    PORT_LineStatusInd(p_mcb, f->dlci, f->rls_status);
    // The response repeats the received status and needs no port, so the peer gets its answer even
    // on a DLCI without one.
    rfc_send_rls(p_mcb, f->dlci, false, f->rls_status);
    return;
  }
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, f->dlci);
  if (p_port == nullptr || !(p_port->expected_rsp & RFC_RSP_RLS)) return;
  p_port->expected_rsp &= ~RFC_RSP_RLS;
  rfc_port_timer_stop(p_port);
}

void rfc_process_nsc(rfc_mcb* /*p_mcb*/, rfc_rx_frame* /*f*/) {}

void rfc_process_test_rsp(rfc_mcb* /*p_mcb*/, BT_HDR* p_buf) { GKI_freebuf(p_buf); }

// Requests from the port layer.

void RFCOMM_DlcEstablishReq(rfc_mcb* p_mcb, uint8_t dlci, uint16_t /*mtu*/) {
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  // Opening needs a connected multiplexer; otherwise the caller gets the same failure confirmation
  // as for a refused DLC, from inside this call.
  if (p_mcb->state != RFC_MX_STATE_CONNECTED) {
    PORT_DlcEstablishCnf(p_mcb, dlci, 0, 1);
    return;
  }
  rfc_port_sm_execute(p_port, RFC_EVENT_OPEN, nullptr);
}

void RFCOMM_DlcEstablishRsp(rfc_mcb* p_mcb, uint8_t dlci, uint16_t /*mtu*/, uint16_t result) {
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  // An acceptance that comes after the multiplexer went down is turned into a release, as no UA
  // can be sent. A refusal still goes to the state machine.
  if (p_mcb->state != RFC_MX_STATE_CONNECTED && result == 0) {
    PORT_DlcReleaseInd(p_mcb, dlci);
    return;
  }
  rfc_port_sm_execute(p_port, RFC_EVENT_ESTABLISH_RSP, &result);
}

void RFCOMM_DlcReleaseReq(rfc_mcb* p_mcb, uint8_t dlci) {
  rfc_port_sm_execute(port_find_mcb_dlci_port(p_mcb, dlci), RFC_EVENT_CLOSE, nullptr);
}

void RFCOMM_DataReq(rfc_mcb* p_mcb, uint8_t dlci, BT_HDR* p_buf) {
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) {
    // The buffer belongs to this function from the call on, so it is freed when no port is left to
    // take it.
    GKI_freebuf(p_buf);
    return;
  }
  rfc_port_sm_execute(p_port, RFC_EVENT_DATA, p_buf);
}

void RFCOMM_ParNegReq(rfc_mcb* p_mcb, uint8_t dlci, uint16_t mtu) {
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  if (p_mcb->state != RFC_MX_STATE_CONNECTED) {
    p_port->error = PORT_PAR_NEG_FAILED;
    return;
  }
  uint8_t cl = 0, k = 0;
  if (p_mcb->flow == RFC_FC_UNDECIDED || p_mcb->flow == RFC_FC_CREDIT) {
    // The PN field for initial credits holds at most 7. With credit_rx_max 10 the peer starts with
    // 7 and the other 3 follow later; with 5 it gets all 5. Once another flow control is settled
    // for the multiplexer, cl and k stay 0.
    p_port->credit_rx = p_port->credit_rx_max < 7 ? p_port->credit_rx_max : 7;
    cl = RFCOMM_PN_CL_CREDIT_REQ;
    k = uint8_t(p_port->credit_rx);
  }
  // The expected bit is set before the frame goes out, since rfc_process_pn discards a response
  // that nobody awaits.
  p_port->expected_rsp |= RFC_RSP_PN;
  rfc_send_pn(p_mcb, dlci, true, mtu, cl, k);
  rfc_port_timer_start(p_port, 20);
}

void RFCOMM_ParNegRsp(rfc_mcb* p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k) {
  if (p_mcb->state != RFC_MX_STATE_CONNECTED) return;
  rfc_send_pn(p_mcb, dlci, false, mtu, cl, k);
}

void RFCOMM_PortNegReq(rfc_mcb* p_mcb, uint8_t dlci, const port_pars* p_pars) {
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  if (p_mcb->state != RFC_MX_STATE_CONNECTED) {
    PORT_PortNegCnf(p_mcb, dlci, nullptr, 1);
    return;
  }
  // Null parameters ask the peer for its values, and the answer is then handled as RPN_REPLY in
  // rfc_process_rpn; otherwise the values are a proposal covering the full mask.
  p_port->expected_rsp |= p_pars ? RFC_RSP_RPN : RFC_RSP_RPN_REPLY;
  rfc_send_rpn(p_mcb, dlci, true, p_pars, RFCOMM_RPN_MASK_ALL);
  rfc_port_timer_start(p_port, 20);
}

void RFCOMM_PortNegRsp(rfc_mcb* p_mcb, uint8_t dlci, const port_pars* p_pars, uint16_t param_mask) {
  if (p_mcb->state != RFC_MX_STATE_CONNECTED) return;
  rfc_send_rpn(p_mcb, dlci, false, p_pars, param_mask);
}

namespace {
rfc_port* OpenedPort(rfc_mcb* p_mcb, uint8_t dlci) {
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  // Both layers must agree that the port is open: state is the port layer's view and rfc_state
  // that of the DLC. Control, flow and line status requests made outside that window are dropped
  // without a report.
  if (p_port == nullptr || p_port->state != PORT_STATE_OPENED || p_port->rfc_state != RFC_STATE_OPENED)
    return nullptr;
  return p_port;
}
}  // namespace

void RFCOMM_ControlReq(rfc_mcb* p_mcb, uint8_t dlci, const port_ctrl* p_pars) {
  rfc_port* p_port = OpenedPort(p_mcb, dlci);
  if (p_port == nullptr) return;
  p_port->port_ctrl_state |= PORT_CTRL_REQ_SENT;
  p_port->expected_rsp |= RFC_RSP_MSC;
  rfc_send_msc(p_mcb, dlci, true, p_pars);
  rfc_port_timer_start(p_port, 20);
}

void RFCOMM_FlowReq(rfc_mcb* p_mcb, uint8_t dlci, bool enable) {
  rfc_port* p_port = OpenedPort(p_mcb, dlci);
  if (p_port == nullptr) return;
  // The flag has the opposite sense of enable: allowing the peer to send clears it, and stopping
  // the peer sets it.
  p_port->local_ctrl.fc = !enable;
  p_port->expected_rsp |= RFC_RSP_MSC;
  rfc_send_msc(p_mcb, dlci, true, &p_port->local_ctrl);
  rfc_port_timer_start(p_port, 20);
}

void RFCOMM_LineStatusReq(rfc_mcb* p_mcb, uint8_t dlci, uint8_t status) {
  rfc_port* p_port = OpenedPort(p_mcb, dlci);
  if (p_port == nullptr) return;
  p_port->expected_rsp |= RFC_RSP_RLS;
  rfc_send_rls(p_mcb, dlci, true, status);
  rfc_port_timer_start(p_port, 20);
}
