// The port layer's side towards RFCOMM: opening the multiplexer and DLC of a
// port, every indication and confirmation from the multiplexer and the DLC,
// received data, flow control towards the peer and from it, and the close
// paths that end in the management callback.
#include <algorithm>
#include <cstring>

#include "stack/rfcomm/rfc_int.h"
#include "stack/rfcomm/rfc_trace.h"

namespace {

// The port of a DLCI on this multiplexer, else a listening port for it,
// which is then entered in the port map.
rfc_port* PortOrListener(rfc_mcb* p_mcb, uint8_t dlci) {
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  // The map is tried first, so the parameter negotiation and the later connection request for one
  // DLCI reach the same port.
  if (p_port != nullptr) return p_port;
  p_port = port_find_dlci_port(dlci);
  if (p_port != nullptr) {
    p_mcb->port_inx[dlci] = p_port->inx;
    // Once p_mcb is set, port_find_dlci_port no longer offers this port, so a listening port
    // serves one connection until it is unlinked again.
    p_port->p_mcb = p_mcb;
  }
  return p_port;
}

// Marks the line as failed and drops the peer's DTR/DSR, RTS/CTS and DCD but leaves RI, adding the
// change events to *p_events. Signals 0x0F become 0x04, which gives DSR, CTS and RLSD, as far as
// the event mask admits them, without their "on" companions.
void PeerSignalsLost(rfc_port* p_port, uint32_t* p_events) {
  p_port->line_status |= LINE_STATUS_FAILED;
  uint8_t old = p_port->peer_ctrl.modem_signal;
  p_port->peer_ctrl.modem_signal &= uint8_t(~(PORT_DTRDSR_ON | PORT_CTSRTS_ON | PORT_DCD_ON));
  *p_events |= port_get_signal_changes(p_port, old, p_port->peer_ctrl.modem_signal);
}

}  // namespace

// Starts the connection and returns before it is up: PORT_SUCCESS means that the attempt is under
// way, and the outcome comes through the management callback. On PORT_NO_RESOURCES the port has
// already gone through port_release_port.
int port_open_continue(rfc_port* p_port) {
  RFCOMM_TRACE_EVENT("port_open_continue");
  rfc_mcb* p_mcb = rfc_alloc_multiplexer_channel(p_port->bd_addr, true);
  if (p_mcb == nullptr) {
    RFCOMM_TRACE_WARNING("port_open_continue no mx channel");
    port_release_port(p_port);
    return PORT_NO_RESOURCES;
  }
  // The link and the map entry are set before any request goes out, because PORT_StartCnf finds
  // its ports by p_mcb and PORT_ParNegCnf finds the port through the map.
  p_port->p_mcb = p_mcb;
  p_mcb->port_inx[p_port->dlci] = p_port->inx;
  port_select_mtu(p_port);
  if (p_mcb->state == RFC_MX_STATE_CONNECTED) {
    RFCOMM_ParNegReq(p_mcb, p_port->dlci, p_port->mtu);
  } else if (p_mcb->state == RFC_MX_STATE_IDLE || p_mcb->state == RFC_MX_STATE_DISC_WAIT_UA) {
    RFCOMM_StartReq(p_mcb);
  } else {
    // Nothing is sent yet. When the channel comes up, PORT_StartCnf negotiates for the ports
    // linked to it, this one included.
    RFCOMM_TRACE_DEBUG("port_open_continue: mx state(%d) mx channel is openning", p_mcb->state);
  }
  return PORT_SUCCESS;
}

// Answers 0 as soon as one slot of the port table has no multiplexer or already uses this one, and
// 1 when all slots are tied to other multiplexers.
void PORT_StartInd(rfc_mcb* p_mcb) {
  for (auto& port : rfc_cb.port) {
    if (port.p_mcb == nullptr || port.p_mcb == p_mcb) {
      RFCOMM_StartRsp(p_mcb, 0);
      return;
    }
  }
  RFCOMM_StartRsp(p_mcb, 1);
}

void PORT_StartCnf(rfc_mcb* p_mcb, uint16_t result) {
  RFCOMM_TRACE_EVENT("PORT_StartCnf result:%d", result);
  bool any = false;
  for (auto& port : rfc_cb.port) {
    if (!port.in_use || port.p_mcb != p_mcb) continue;
    any = true;
    if (result == 0) {
      // Several ports may have been opened while the channel was starting, so the loop goes on and
      // negotiates a DLC for each of them.
      RFCOMM_ParNegReq(p_mcb, port.dlci, port.mtu);
      continue;
    }
    RFCOMM_TRACE_WARNING("PORT_StartCnf failed result:%d", result);
    // The port's error field keeps the finer cause, a page timeout for result 4, while the
    // management callback below gets PORT_START_FAILED in both cases.
    port.error = result == 4 ? PORT_PAGE_TIMEOUT : PORT_START_FAILED;
    rfc_release_multiplexer_channel(p_mcb);
    p_mcb->port_inx[port.dlci] = 0;
    port.p_mcb = nullptr;
    port_deliver(&port, PORT_EV_CONNECT_ERR);
    if (port.p_mgmt_callback) port.p_mgmt_callback(PORT_START_FAILED, port.inx);
    port_release_port(&port);
  }
  // No port uses this channel any more, for instance because its user gave up during the start, so
  // the channel is looked at for closing.
  if (!any) rfc_check_mcb_active(p_mcb);
}

// Answers a peer that wants to set up a DLC, taking a listening port if the DLCI has none yet. The
// smaller mtu wins: a port at 990 and a request for 672 leave both mtu and peer_mtu at 672.
// Without a port the peer gets a DM.
void PORT_ParNegInd(rfc_mcb* p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k) {
  rfc_port* p_port = PortOrListener(p_mcb, dlci);
  if (p_port == nullptr) {
    rfc_send_dm(p_mcb, dlci, false);
    rfc_check_mcb_active(p_mcb);
    RFCOMM_TRACE_EVENT("PORT_ParNegInd: port not found");
    return;
  }
  memcpy(p_port->bd_addr, p_mcb->bd_addr, BD_ADDR_LEN);
  // Runs before the mtu is lowered to the peer's value, so the credit and buffer limits follow
  // from the port's own mtu.
  port_select_mtu(p_port);
  p_port->mtu = std::min(mtu, p_port->mtu);
  p_port->peer_mtu = p_port->mtu;
  // Only the convergence layer 0xF asks for credit-based flow (RFCOMM 1.1,
  // 5.5.3); any other value is answered with 0 and the TS 07.10 flow bit, so
  // that a peer that never asked for credits gets no credit octets.
  const bool credit_req = cl == RFCOMM_PN_CL_CREDIT_REQ;
  // The flow scheme belongs to the whole multiplexer: the first DLC to negotiate settles it, and
  // later ones find it decided.
  if (p_mcb->flow == RFC_FC_UNDECIDED) {
    p_mcb->flow = credit_req ? RFC_FC_CREDIT : RFC_FC_TS710;
  }
  if (!credit_req || p_mcb->flow == RFC_FC_TS710) {
    RFCOMM_ParNegRsp(p_mcb, dlci, p_port->mtu, 0, 0);
    return;
  }
  port_get_credits(p_port, k);
  // The opening grant is at most 7 credits even where the limit is 10; a port with a limit of 3
  // grants 3. The same number goes into the response, so both sides start from one count.
  p_port->credit_rx = std::min<uint16_t>(p_port->credit_rx_max, 7);
  RFCOMM_ParNegRsp(p_mcb, dlci, p_port->mtu, RFCOMM_PN_CL_CREDIT_RSP, uint8_t(p_port->credit_rx));
}

void PORT_ParNegCnf(rfc_mcb* p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k) {
  RFCOMM_TRACE_EVENT("PORT_ParNegCnf dlci:%d mtu:%d cl: %d k: %d", dlci, mtu, cl, k);
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  if (p_mcb->flow == RFC_FC_UNDECIDED) p_mcb->flow = cl == RFCOMM_PN_CL_CREDIT_RSP ? RFC_FC_CREDIT : RFC_FC_TS710;
  p_port->mtu = std::min(mtu, p_port->mtu);
  p_port->peer_mtu = p_port->mtu;
  if (p_mcb->flow == RFC_FC_CREDIT) port_get_credits(p_port, k);
  // Only a port that is still opening goes on to connect. For an open one the negotiation just
  // updates mtu and credits.
  if (p_port->state == PORT_STATE_OPENING) RFCOMM_DlcEstablishReq(p_mcb, dlci, p_port->mtu);
}

void PORT_DlcEstablishInd(rfc_mcb* p_mcb, uint8_t dlci, uint16_t mtu) {
  RFCOMM_TRACE_EVENT("PORT_DlcEstablishInd dlci:%d mtu:%d", dlci, mtu);
  rfc_port* p_port = PortOrListener(p_mcb, dlci);
  if (p_port == nullptr) {
    RFCOMM_DlcEstablishRsp(p_mcb, dlci, 0, 1);
    return;
  }
  // An mtu of 0 means that none was given, and a larger one never raises the negotiated value.
  if (mtu && mtu < p_port->peer_mtu) p_port->peer_mtu = mtu;
  rfc_timer_stop(p_mcb);
  RFCOMM_DlcEstablishRsp(p_mcb, dlci, p_port->mtu, 0);
  port_deliver(p_port, PORT_EV_CONNECTED);
  if (p_port->p_mgmt_callback) p_port->p_mgmt_callback(PORT_SUCCESS, p_port->inx);
  p_port->state = PORT_STATE_OPENED;
  // Each side sends its modem status before data (RFCOMM 1.1, 6.5.2); a
  // peer that waits for ours first would otherwise never get data from us.
  if (p_port->in_use && !(p_port->port_ctrl_state & PORT_CTRL_REQ_SENT))
    RFCOMM_ControlReq(p_mcb, dlci, &p_port->local_ctrl);
}

void PORT_DlcEstablishCnf(rfc_mcb* p_mcb, uint8_t dlci, uint16_t mtu, uint16_t result) {
  RFCOMM_TRACE_EVENT("PORT_DlcEstablishCnf dlci:%d mtu:%d result:%d", dlci, mtu, result);
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  if (result != 0) {
    p_port->error = PORT_START_FAILED;
    // This releases the port or puts it back to listening, so it must not be used as a connected
    // port afterwards.
    port_rfc_closed(p_port, PORT_START_FAILED);
    return;
  }
  if (mtu && mtu < p_port->peer_mtu) p_port->peer_mtu = mtu;
  rfc_timer_stop(p_mcb);
  port_deliver(p_port, PORT_EV_CONNECTED);
  if (p_port->p_mgmt_callback) p_port->p_mgmt_callback(PORT_SUCCESS, p_port->inx);
  p_port->state = PORT_STATE_OPENED;
  // For these two uuids the port negotiation goes first and PORT_PortNegCnf sends the modem status
  // after it; the others send the modem status at once. Data waits for that exchange in both
  // cases.
  if (p_port->uuid == 0x1103 || p_port->uuid == 0x1111) {
    RFCOMM_PortNegReq(p_mcb, dlci, nullptr);
  } else {
    RFCOMM_ControlReq(p_mcb, dlci, &p_port->local_ctrl);
  }
}

void PORT_PortNegInd(rfc_mcb* p_mcb, uint8_t dlci, const port_pars* p_pars, uint16_t param_mask) {
  RFCOMM_TRACE_EVENT("PORT_PortNegInd");
  rfc_port* p_port = PortOrListener(p_mcb, dlci);
  if (p_port == nullptr) {
    RFCOMM_PortNegRsp(p_mcb, dlci, p_pars, 0);
    return;
  }
  // The peer's settings are recorded and accepted as they are: the response repeats its values and
  // its full mask. Without a port the mask in the response is 0, which accepts none of them.
  p_port->peer_port_pars = *p_pars;
  RFCOMM_PortNegRsp(p_mcb, dlci, p_pars, param_mask);
}

void PORT_PortNegCnf(rfc_mcb* p_mcb, uint8_t dlci, const port_pars* /*p_pars*/, uint16_t result) {
  RFCOMM_TRACE_EVENT("PORT_PortNegCnf");
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) {
    RFCOMM_TRACE_WARNING("PORT_PortNegCnf no port");
    return;
  }
  if (result != 0) {
    p_port->error = PORT_PORT_NEG_FAILED;
    // The release request goes first, while the port is still linked to the multiplexer.
    // port_rfc_closed then ends the port at once without waiting for the peer's answer.
    RFCOMM_DlcReleaseReq(p_mcb, dlci);
    port_rfc_closed(p_port, PORT_PORT_NEG_FAILED);
    return;
  }
  if (!(p_port->port_ctrl_state & PORT_CTRL_REQ_SENT)) {
    RFCOMM_ControlReq(p_mcb, dlci, &p_port->local_ctrl);
  } else {
    RFCOMM_TRACE_WARNING("PORT_PortNegCnf Control Already sent");
  }
}

// Takes the peer's modem status, one half of the exchange that must finish before data flows. The
// other half is the confirmation of our own status in PORT_ControlCnf; whichever comes last starts
// the transmit queue.
void PORT_ControlInd(rfc_mcb* p_mcb, uint8_t dlci, const port_ctrl* p_pars) {
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  // The changes are worked out before peer_ctrl is overwritten, since the old signals are lost
  // after that.
  uint32_t events = port_get_signal_changes(p_port, p_port->peer_ctrl.modem_signal, p_pars->modem_signal);
  p_port->peer_ctrl = *p_pars;
  if (p_port->port_ctrl_state & PORT_CTRL_REQ_SENT) {
    if (!(p_port->port_ctrl_state & PORT_CTRL_IND_RECEIVED)) {
      events |= PORT_EV_CONNECTED;
      p_port->port_ctrl_state |= PORT_CTRL_IND_RECEIVED;
      if (p_port->port_ctrl_state & PORT_CTRL_REQ_CONFIRMED) events |= port_rfc_send_tx_data(p_port);
    }
  } else {
    // The peer spoke first, so our status goes out now. PORT_EV_CONNECTED then comes from
    // PORT_ControlCnf, which finds PORT_CTRL_IND_RECEIVED set.
    RFCOMM_ControlReq(p_mcb, dlci, &p_port->local_ctrl);
  }
  p_port->port_ctrl_state |= PORT_CTRL_IND_RECEIVED | PORT_CTRL_IND_RESPONDED;
  if (p_pars->break_signal) events |= PORT_EV_BREAK;
  RFCOMM_TRACE_EVENT("PORT_ControlInd DTR_DSR : %d, RTS_CTS : %d, RI : %d, DCD : %d",
                     (p_pars->modem_signal & PORT_DTRDSR_ON) != 0, (p_pars->modem_signal & PORT_CTSRTS_ON) != 0,
                     (p_pars->modem_signal & PORT_RING_ON) != 0, (p_pars->modem_signal & PORT_DCD_ON) != 0);
  port_deliver(p_port, events);
  // Sending may have emptied the queue of a port that waits to close. The user's callback may also
  // have released the port just before, which port_close_if_drained checks through in_use.
  port_close_if_drained(p_port);
}

void PORT_ControlCnf(rfc_mcb* p_mcb, uint8_t dlci, const port_ctrl* /*p_pars*/) {
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  uint32_t events = 0;
  if (!(p_port->port_ctrl_state & PORT_CTRL_REQ_CONFIRMED)) {
    p_port->port_ctrl_state |= PORT_CTRL_REQ_CONFIRMED;
    if (p_port->port_ctrl_state & PORT_CTRL_IND_RECEIVED) events = PORT_EV_CONNECTED | port_rfc_send_tx_data(p_port);
  } else if (p_port->port_ctrl_state & PORT_CTRL_IND_RECEIVED) {
    events = port_rfc_send_tx_data(p_port);
  }
  port_deliver(p_port, events);
  port_close_if_drained(p_port);
}

void PORT_LineStatusInd(rfc_mcb* p_mcb, uint8_t dlci, uint8_t line_status) {
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  // Status bits add up in the port, while the events tell only of this indication. A status of
  // 0x0A, frame error and overrun, gives PORT_EV_OVERRUN and PORT_EV_ERR.
  p_port->line_status |= line_status;
  uint32_t events = 0;
  if (line_status & LINE_STATUS_OVERRUN) events |= PORT_EV_OVERRUN;
  if (line_status & LINE_STATUS_ERR) events |= PORT_EV_BREAK;
  if (line_status & 0xFC) events |= PORT_EV_ERR;
  port_deliver(p_port, events);
}

// Takes over p_buf: it is freed here or ends up in the receive queue. A port with a data callback
// bypasses the queue, so its credit is counted as used at once, and the callback may use the
// payload only until it returns.
void PORT_DataInd(rfc_mcb* p_mcb, uint8_t dlci, BT_HDR* p_buf) {
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  RFCOMM_TRACE_EVENT("PORT_DataInd with data length %d", p_buf->len);
  if (p_port == nullptr) {
    GKI_freebuf(p_buf);
    return;
  }
  if (p_port->p_data_callback) {
    port_flow_control_peer(p_port, true, 1);
    p_port->p_data_callback(p_port->inx, bt_hdr_payload(p_buf), p_buf->len);
    GKI_freebuf(p_buf);
    return;
  }
  // The hard limit lies above the level at which the peer is told to stop, so data already on its
  // way still fits. Beyond 25080 bytes or rx_buf_critical buffers the new buffer is dropped, and
  // the peer is told of the overrun.
  if (p_port->rx.queue_size + p_buf->len > 25080 || p_port->rx.queue.count >= p_port->rx_buf_critical) {
    RFCOMM_TRACE_EVENT("PORT_DataInd. Buffer over run. Dropping the buffer");
    GKI_freebuf(p_buf);
    RFCOMM_LineStatusReq(p_mcb, dlci, LINE_STATUS_OVERRUN);
    return;
  }
  bool rx_char1 = false;
  // The payload is searched only if the user set an event character and asked for PORT_EV_RXFLAG,
  // and before queueing, because the buffer belongs to the queue afterwards.
  uint8_t c = p_port->user_port_pars.rx_char1;
  if (c != 0 && (p_port->ev_mask & PORT_EV_RXFLAG) && p_buf->len > 0)
    rx_char1 = memchr(bt_hdr_payload(p_buf), c, p_buf->len) != nullptr;
  GKI_disable();
  GKI_enqueue(&p_port->rx.queue, p_buf);
  p_port->rx.queue_size += p_buf->len;
  GKI_enable();
  port_flow_control_peer(p_port, false, 0);
  // While the user holds the flow, data is queued silently; a seen event character is remembered
  // in rx_flag_ev_pending so that it is not lost.
  if (p_port->rx.user_fc) {
    if (rx_char1) p_port->rx_flag_ev_pending = 1;
    return;
  }
  port_deliver(p_port, PORT_EV_RXCHAR | (rx_char1 ? PORT_EV_RXFLAG : 0));
}

// DLCI 0 stands for the whole multiplexer and changes peer_ready for all its open ports; another
// DLCI changes one port only.
void PORT_FlowInd(rfc_mcb* p_mcb, uint8_t dlci, bool enable_data) {
  RFCOMM_TRACE_EVENT("PORT_FlowInd fc:%d", enable_data);
  if (dlci != 0) {
    rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
    if (p_port == nullptr) return;
    p_port->tx.peer_fc = !enable_data;
    // The flow state is worked out separately because port_rfc_send_tx_data returns at once on an
    // empty queue, and a writer waiting for "flow on" would then hear nothing.
    uint32_t events = port_flow_control_user(p_port) | port_rfc_send_tx_data(p_port);
    port_deliver(p_port, events);
    port_close_if_drained(p_port);
    return;
  }
  p_mcb->peer_ready = enable_data;
  for (auto& port : rfc_cb.port) {
    if (!port.in_use || port.p_mcb != p_mcb || port.rfc_state != RFC_STATE_OPENED) continue;
    uint32_t events = port_flow_control_user(&port) | port_rfc_send_tx_data(&port);
    port_deliver(&port, events);
    port_close_if_drained(&port);
  }
}

void PORT_DlcReleaseInd(rfc_mcb* p_mcb, uint8_t dlci) {
  RFCOMM_TRACE_EVENT("PORT_DlcReleaseInd");
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) return;
  port_rfc_closed(p_port, PORT_CLOSED);
}

void PORT_CloseInd(rfc_mcb* p_mcb) {
  RFCOMM_TRACE_EVENT("PORT_CloseInd");
  for (auto& port : rfc_cb.port)
    if (port.in_use && port.p_mcb == p_mcb) port_rfc_closed(&port, PORT_PEER_CONNECTION_FAILED);
  // Comes after the loop, since port_rfc_closed still needs the multiplexer to clear each port's
  // map entry.
  rfc_release_multiplexer_channel(p_mcb);
}

void Port_TimeOutCloseMux(rfc_mcb* p_mcb) {
  RFCOMM_TRACE_EVENT("Port_TimeOutCloseMux");
  for (auto& port : rfc_cb.port)
    if (port.in_use && port.p_mcb == p_mcb) port_rfc_closed(&port, PORT_PEER_TIMEOUT);
}

void port_start_control(rfc_port* p_port) {
  if (p_port->p_mcb) RFCOMM_ControlReq(p_port->p_mcb, p_port->dlci, &p_port->local_ctrl);
}

void port_start_par_neg(rfc_port* p_port) {
  if (p_port->p_mcb) RFCOMM_PortNegReq(p_port->p_mcb, p_port->dlci, &p_port->user_port_pars);
}

// Sets the number of buffers the peer lets us send. With k at 0 the port starts blocked, and data
// waits in its queue until the peer opens the flow.
void port_get_credits(rfc_port* p_port, uint8_t k) {
  p_port->credit_tx = k;
  if (k == 0) p_port->tx.peer_fc = 1;
}

void port_start_close(rfc_port* p_port) {
  uint32_t events = 0;
  PeerSignalsLost(p_port, &events);
  events |= PORT_EV_CONNECT_ERR | PORT_EV_ERR;
  // The events go out before close_after_tx is set, because port_deliver is silent from then on.
  port_deliver(p_port, events);
  // Data the port already took from the user is sent before the DISC (the
  // DLC may still wait for the peer's modem status or credits); the drain
  // timer bounds the wait, and the close then goes on without it.
  if (p_port->p_mcb != nullptr && p_port->rfc_state == RFC_STATE_OPENED && p_port->tx.queue.count > 0) {
    RFCOMM_TRACE_EVENT("port_start_close: %u bytes queued, DISC after them", p_port->tx.queue_size);
    p_port->close_after_tx = 1;
    rfc_port_timer_start(p_port, PORT_CLOSE_DRAIN_TIMEOUT);
    return;
  }
  if (p_port->p_mcb != nullptr && p_port->rfc_state != RFC_STATE_CLOSED) {
    // The port stays allocated while the DLC is being released. Only a port without a live DLC is
    // reported closed and released right here.
    RFCOMM_DlcReleaseReq(p_port->p_mcb, p_port->dlci);
    return;
  }
  if (p_port->p_mgmt_callback) p_port->p_mgmt_callback(PORT_CLOSED, p_port->inx);
  port_release_port(p_port);
}

void port_close_if_drained(rfc_port* p_port) {
  if (!p_port->in_use || !p_port->close_after_tx || p_port->tx.queue.count > 0) return;
  p_port->close_after_tx = 0;
  rfc_port_timer_stop(p_port);
  if (p_port->p_mcb != nullptr && p_port->rfc_state == RFC_STATE_OPENED)
    RFCOMM_DlcReleaseReq(p_port->p_mcb, p_port->dlci);
}

// Ends a port whose DLC is gone, with res as the result for the user. A port in PORT_STATE_CLOSING
// gets the management callback but no events, and one already in PORT_STATE_CLOSED gets neither.
void port_rfc_closed(rfc_port* p_port, uint8_t res) {
  rfc_mcb* p_mcb = p_port->p_mcb;
  if (p_port->state == PORT_STATE_OPENING && p_port->is_server) {
    // A listening port whose DLC failed before it opened keeps listening.
    RFCOMM_TRACE_EVENT("port_rfc_closed in OPENING state ignored");
    rfc_port_timer_stop(p_port);
    p_port->rfc_state = RFC_STATE_CLOSED;
    if (p_mcb != nullptr) {
      if (p_mcb->port_inx[p_port->dlci] == p_port->inx) p_mcb->port_inx[p_port->dlci] = 0;
      p_port->p_mcb = nullptr;
      rfc_check_mcb_active(p_mcb);
    }
    // Undoes the step to the odd DLCI made by port_find_dlci_port, so 7 becomes 6 again and the
    // port matches both directions.
    p_port->dlci &= 0xFE;
    return;
  }
  bool notify = p_port->state != PORT_STATE_CLOSED;
  if (p_port->state != PORT_STATE_CLOSED && p_port->state != PORT_STATE_CLOSING) {
    uint32_t events = 0;
    PeerSignalsLost(p_port, &events);
    events |= PORT_EV_CONNECT_ERR;
    RFCOMM_TRACE_EVENT("port_rfc_closed state:%d sending events:%x", p_port->state, events);
    port_deliver(p_port, events);
  }
  if (notify && p_port->p_mgmt_callback) p_port->p_mgmt_callback(res, p_port->inx);
  // Must be set before port_release_port, which otherwise keeps the slot and its multiplexer link.
  p_port->rfc_state = RFC_STATE_CLOSED;
  port_release_port(p_port);
}

// Each changed signal gives its event, plus the "on" companion if it is now set; RI has no
// companion. Going from 0x03 to 0x09 changes 0x0A: CTS for the signal lost, RLSD and RLSDS for DCD
// gained.
uint32_t port_get_signal_changes(rfc_port* p_port, uint8_t old_signals, uint8_t signal) {
  uint8_t changed = old_signals ^ signal;
  uint32_t events = 0;
  if (changed & PORT_DTRDSR_ON) events |= PORT_EV_DSR | ((signal & PORT_DTRDSR_ON) ? PORT_EV_DSRS : 0);
  if (changed & PORT_CTSRTS_ON) events |= PORT_EV_CTS | ((signal & PORT_CTSRTS_ON) ? PORT_EV_CTSS : 0);
  if (changed & PORT_RING_ON) events |= PORT_EV_RING;
  if (changed & PORT_DCD_ON) events |= PORT_EV_RLSD | ((signal & PORT_DCD_ON) ? PORT_EV_RLSDS : 0);
  return events & p_port->ev_mask;
}

uint32_t port_rfc_send_tx_data(rfc_port* p_port) {
  uint32_t events = 0;
  if (p_port->tx.queue_size == 0) return 0;
  // Tested again before each buffer, since sending can use up the last credit and block the port
  // halfway through the queue.
  while (!p_port->tx.peer_fc && p_port->p_mcb && p_port->p_mcb->peer_ready) {
    GKI_disable();
    BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_dequeue(&p_port->tx.queue));
    if (p_buf) p_port->tx.queue_size -= p_buf->len;
    GKI_enable();
    if (p_buf == nullptr) break;
    events |= PORT_EV_TXCHAR;
    RFCOMM_TRACE_DEBUG("Sending RFCOMM_DataReq tx.queue_size=%u", p_port->tx.queue_size);
    RFCOMM_DataReq(p_port->p_mcb, p_port->dlci, p_buf);
    if (p_port->tx.queue_size == 0) {
      events |= PORT_EV_TXEMPTY;
      break;
    }
  }
  return (events | port_flow_control_user(p_port)) & p_port->ev_mask;
}

// With enable false, called after queueing, it checks whether the peer must stop; with enable true
// it accounts for count buffers consumed and lets the peer go on.
void port_flow_control_peer(rfc_port* p_port, bool enable, uint16_t count) {
  rfc_mcb* p_mcb = p_port->p_mcb;
  if (p_mcb == nullptr) return;
  if (p_mcb->flow == RFC_FC_CREDIT) {
    if (!enable) {
      // Nothing is sent here: a peer on credits stops by itself when they run out.
      if (p_port->rx.queue.count >= p_port->credit_rx_max) p_port->rx.peer_fc = 1;
      return;
    }
    p_port->credit_rx = p_port->credit_rx > count ? uint16_t(p_port->credit_rx - count) : 0;
    // Credits go back in batches to save frames. With limits 10 and 4 and an opening grant of 7,
    // the third buffer brings credit_rx to 4, so 6 credits are sent and the count is 10 again.
    // While the user holds the flow the count only falls.
    if (p_port->credit_rx <= p_port->credit_rx_low && !p_port->rx.user_fc &&
        p_port->credit_rx_max > p_port->credit_rx) {
      rfc_send_credit(p_mcb, p_port->dlci, uint8_t(p_port->credit_rx_max - p_port->credit_rx));
      p_port->rx.peer_fc = 0;
      p_port->credit_rx = p_port->credit_rx_max;
    }
    return;
  }
  if (!enable) {
    if ((p_port->rx.queue_size > 16720 || p_port->rx.queue.count > 10) && !p_port->rx.peer_fc) {
      RFCOMM_TRACE_EVENT("PORT_DataInd Data reached HW. Sending FC set.");
      p_port->rx.peer_fc = 1;
      RFCOMM_FlowReq(p_mcb, p_port->dlci, false);
    }
    return;
  }
  // Both bytes and buffers must fall well below the stop level, so the peer is not switched on and
  // off around one value. If the user still holds the flow, only the flag is cleared.
  if (p_port->rx.peer_fc && p_port->rx.queue_size <= 6687 && p_port->rx.queue.count <= 3) {
    p_port->rx.peer_fc = 0;
    if (!p_port->rx.user_fc) RFCOMM_FlowReq(p_mcb, p_port->dlci, true);
  }
}
