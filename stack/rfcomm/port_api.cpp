// The port API: opening and closing client and server ports, callbacks,
// settings, modem signals, reading, writing, purging and status.
#include <algorithm>
#include <cstring>

#include "stack/rfcomm/rfc_int.h"
#include "stack/rfcomm/rfc_trace.h"

namespace {

// Both limits are tested before a buffer is added, so the queue may end one buffer past them: with
// 15 buffers waiting a sixteenth is still taken, and the next is refused.
constexpr uint32_t kTxMaxBytes = 25080, kTxMaxBufs = 15;

// The port of a handle, or the result that refuses the call.
rfc_port* PortOf(uint16_t handle, int* p_result) {
  // Handles count from 1 and slots from 0, so handle 1 is port[0]. Zero never names a port, which
  // lets RFCOMM_CreateConnection use it for "no handle".
  if (handle == 0 || handle > MAX_RFC_PORTS) {
    *p_result = PORT_BAD_HANDLE;
    return nullptr;
  }
  rfc_port* p_port = &rfc_cb.port[handle - 1];
  // A slot that is in use but closed is refused as well. A port still opening passes, so callbacks
  // and settings can be given before the channel is up.
  if (!p_port->in_use || p_port->state == PORT_STATE_CLOSED) {
    *p_result = PORT_NOT_OPENED;
    return nullptr;
  }
  *p_result = PORT_SUCCESS;
  return p_port;
}

// True when data may go straight out: the peer has not stopped us, the multiplexer and the channel
// are up, and the modem status exchange is done both ways. Both control bits must be set, since
// either one alone means half an exchange. The p_mcb test has to stay ahead of the peer_ready test
// that dereferences it.
bool DlcReady(const rfc_port* p_port) {
  return !p_port->tx.peer_fc && p_port->p_mcb && p_port->p_mcb->peer_ready && p_port->rfc_state == RFC_STATE_OPENED &&
         (p_port->port_ctrl_state & (PORT_CTRL_REQ_SENT | PORT_CTRL_IND_RECEIVED)) ==
             (PORT_CTRL_REQ_SENT | PORT_CTRL_IND_RECEIVED);
}


// Queues or sends one buffer; the events that sending queued buffers gave
// (a flow change among them) are added to *p_events for the caller to deliver.
int port_write(rfc_port* p_port, BT_HDR* p_buf, uint32_t* p_events) {
  // A server port with no open channel has no peer to send to. As on every path here, the buffer
  // is used up: sent, queued or freed, so callers must not touch it after the call.
  if (p_port->is_server && p_port->rfc_state != RFC_STATE_OPENED) {
    GKI_freebuf(p_buf);
    return PORT_CLOSED;
  }
  if (DlcReady(p_port)) {
    if (p_port->tx.queue.count == 0) {
      RFCOMM_TRACE_DEBUG("PORT_Write : Data is being sent");
      RFCOMM_DataReq(p_port->p_mcb, p_port->dlci, p_buf);
      return PORT_SUCCESS;
    }
    // Buffers queued before the channel was ready (the peer's modem status
    // came before the confirmation of ours) are still waiting: this one goes
    // behind them and the queue is sent in order, never this one first.
    GKI_disable();
    // The buffer and its byte count change together under GKI_disable, so nothing sees a queue
    // whose size does not match its contents. The lock is released before sending starts.
    GKI_enqueue(&p_port->tx.queue, p_buf);
    p_port->tx.queue_size += p_buf->len;
    GKI_enable();
    *p_events |= port_rfc_send_tx_data(p_port);
    return PORT_SUCCESS;
  }
  // Reached only while the channel cannot send. This bounds what a stalled peer can make us hold.
  if (p_port->tx.queue_size > kTxMaxBytes || p_port->tx.queue.count > kTxMaxBufs) {
    RFCOMM_TRACE_WARNING("PORT_Write: Queue size: %u", p_port->tx.queue_size);
    GKI_freebuf(p_buf);
    port_deliver(p_port, PORT_EV_ERR);
    return PORT_TX_FULL;
  }
  RFCOMM_TRACE_DEBUG("PORT_Write : Data is enqued. flow disabled %d peer_ready %d state %d ctrl_state %x",
                     p_port->tx.peer_fc, p_port->p_mcb ? p_port->p_mcb->peer_ready : 0, p_port->rfc_state,
                     p_port->port_ctrl_state);
  GKI_enqueue(&p_port->tx.queue, p_buf);
  p_port->tx.queue_size += p_buf->len;
  return PORT_CMD_PENDING;
}

}  // namespace

// Sets up a port for a client or a server. A server only fills in its slot and waits; a client
// goes on to port_open_continue, whose result is returned. The handle is written before that call,
// so it is already valid if the open reports back while still running.
int RFCOMM_CreateConnection(uint16_t uuid, uint8_t scn, bool is_server, uint16_t mtu, const BD_ADDR bd_addr,
                            uint16_t* p_handle, port_callback* p_mgmt_cb) {
  RFCOMM_TRACE_API("RFCOMM_CreateConnection() called SCN: %d is_server:%d mtu:%d", scn, is_server, mtu);
  RFCOMM_TRACE_API("RFCOMM_CreateConnection()  BDA: %02x-%02x-%02x-%02x-%02x-%02x", bd_addr[0], bd_addr[1],
                   bd_addr[2], bd_addr[3], bd_addr[4], bd_addr[5]);
  *p_handle = 0;
  if (scn == 0 || scn > MAX_RFC_PORTS) {
    RFCOMM_TRACE_ERROR("RFCOMM_CreateConnection - invalid SCN");
    return PORT_INVALID_SCN;
  }
  rfc_mcb* p_mcb = port_find_mcb(bd_addr);
  // The DLCI is the channel number shifted left, with a low bit that depends on which side started
  // the multiplexer. For scn 3 a server, a first connection or the initiator uses 6; a client on a
  // multiplexer the peer started uses 7.
  uint8_t dlci = (p_mcb == nullptr || is_server || p_mcb->is_initiator) ? uint8_t(scn * 2) : uint8_t(scn * 2 + 1);
  if (!is_server) {
    rfc_port* p_old = port_find_port(dlci, bd_addr);
    // Only a client port on the same DLCI and address blocks a new client. A server port found
    // there does not count as already open.
    if (p_old != nullptr && !p_old->is_server) {
      RFCOMM_TRACE_ERROR("RFCOMM_CreateConnection - already opened state:%d, RFC state:%d, MCB state:%d",
                         p_old->state, p_old->rfc_state, p_old->p_mcb ? p_old->p_mcb->state : 0);
      return PORT_ALREADY_OPENED;
    }
  }
  rfc_port* p_port = port_allocate_port(dlci, bd_addr);
  if (p_port == nullptr) {
    RFCOMM_TRACE_WARNING("RFCOMM_CreateConnection - no resources");
    return PORT_NO_RESOURCES;
  }
  // The two listed services start with DCD off; all others start with it on. This becomes the
  // first local modem signal below.
  p_port->default_signal_state =
      (uuid == 0x1103 || uuid == 0x1111) ? uint8_t(PORT_DTRDSR_ON | PORT_CTSRTS_ON)
                                         : uint8_t(PORT_DTRDSR_ON | PORT_CTSRTS_ON | PORT_DCD_ON);
  *p_handle = p_port->inx;
  p_port->state = PORT_STATE_OPENING;
  p_port->uuid = uuid;
  p_port->scn = scn;
  p_port->is_server = is_server;
  // Zero or a value above the maximum is replaced by RFCOMM_MAX_MTU and not refused, so the caller
  // gets no error for it.
  p_port->mtu = (mtu >= 1 && mtu <= RFCOMM_MAX_MTU) ? mtu : RFCOMM_MAX_MTU;
  if (is_server) {
    // The MTU is saved apart from the working value, because a server slot outlives a single
    // connection and needs the figure it was created with.
    p_port->keep_port_handle = 1;
    p_port->keep_mtu = p_port->mtu;
  }
  p_port->p_mgmt_callback = p_mgmt_cb;
  p_port->local_ctrl.modem_signal = p_port->default_signal_state;
  p_port->local_ctrl.fc = 0;
  memcpy(p_port->bd_addr, bd_addr, BD_ADDR_LEN);
  if (is_server) return PORT_SUCCESS;
  const int rc = port_open_continue(p_port);
  // A refused open has released the slot: its handle is no one's.
  if (rc != PORT_SUCCESS) *p_handle = 0;
  return rc;
}

int RFCOMM_RemoveServer(uint16_t handle) {
  if (handle == 0 || handle > MAX_RFC_PORTS) {
    RFCOMM_TRACE_ERROR("RFCOMM_RemoveServer() BAD handle:%d", handle);
    return PORT_BAD_HANDLE;
  }
  rfc_port* p_port = &rfc_cb.port[handle - 1];
  // Cleared ahead of the state check, so the user hears nothing through this callback during the
  // close, and even a port that is not open loses it. Removing a port twice returns success both
  // times.
  p_port->p_mgmt_callback = nullptr;
  if (!p_port->in_use || p_port->state == PORT_STATE_CLOSED) {
    RFCOMM_TRACE_EVENT("RFCOMM_RemoveServer() Not opened:%d", handle);
    return PORT_SUCCESS;
  }
  // Must be dropped before port_start_close, so that the close runs on a port no longer marked to
  // keep its handle.
  p_port->keep_port_handle = 0;
  p_port->state = PORT_STATE_CLOSING;
  port_start_close(p_port);
  return PORT_SUCCESS;
}

// Unlike RFCOMM_RemoveServer, this leaves the management callback and keep_port_handle as they
// are, so a server port closed here is still marked to keep its handle.
int RFCOMM_RemoveConnection(uint16_t handle) {
  if (handle == 0 || handle > MAX_RFC_PORTS) {
    RFCOMM_TRACE_ERROR("RFCOMM_RemoveConnection() BAD handle:%d", handle);
    return PORT_BAD_HANDLE;
  }
  rfc_port* p_port = &rfc_cb.port[handle - 1];
  if (!p_port->in_use || p_port->state == PORT_STATE_CLOSED) {
    RFCOMM_TRACE_EVENT("RFCOMM_RemoveConnection() Not opened:%d", handle);
    return PORT_SUCCESS;
  }
  p_port->state = PORT_STATE_CLOSING;
  port_start_close(p_port);
  return PORT_SUCCESS;
}

// PortOf fills res whether it finds the port or not, so this and the next two setters return it as
// it stands and store nothing when the handle is refused.
int PORT_SetEventCallback(uint16_t handle, port_callback* p_port_cb) {
  int res;
  if (rfc_port* p = PortOf(handle, &res)) p->p_callback = p_port_cb;
  return res;
}

int PORT_SetDataCallback(uint16_t handle, port_data_callback* p_cb) {
  int res;
  if (rfc_port* p = PortOf(handle, &res)) p->p_data_callback = p_cb;
  return res;
}

int PORT_SetEventMask(uint16_t handle, uint32_t mask) {
  int res;
  if (rfc_port* p = PortOf(handle, &res)) p->ev_mask = mask;
  return res;
}

int PORT_CheckConnection(uint16_t handle, BD_ADDR bd_addr, uint16_t* p_lcid) {
  int res;
  rfc_port* p = PortOf(handle, &res);
  if (p == nullptr) return res;
  // A port that exists but is not fully connected gives PORT_LINE_ERR, and the caller's outputs
  // stay unwritten. Past this point p_mcb is not null.
  if (p->p_mcb == nullptr || !p->p_mcb->peer_ready || p->rfc_state != RFC_STATE_OPENED) return PORT_LINE_ERR;
  memcpy(bd_addr, p->p_mcb->bd_addr, BD_ADDR_LEN);
  if (p_lcid) *p_lcid = p->p_mcb->lcid;
  return PORT_SUCCESS;
}

int PORT_SetState(uint16_t handle, const port_pars* p_settings) {
  int res;
  rfc_port* p = PortOf(handle, &res);
  if (p == nullptr) return res;
  // Any pending line error blocks the settings until PORT_ClearError removes it.
  if (p->line_status) return PORT_LINE_ERR;
  // Read before the settings are overwritten, or the comparison below would never see a change.
  // Only a new baud rate starts a negotiation with the peer; changes to other fields are just
  // stored.
  uint8_t old_baud = p->user_port_pars.baud_rate;
  p->user_port_pars = *p_settings;
  if (old_baud != p_settings->baud_rate) port_start_par_neg(p);
  return PORT_SUCCESS;
}

int PORT_GetState(uint16_t handle, port_pars* p_settings) {
  int res;
  rfc_port* p = PortOf(handle, &res);
  if (p == nullptr) return res;
  if (p->line_status) return PORT_LINE_ERR;
  *p_settings = p->user_port_pars;
  return PORT_SUCCESS;
}

int PORT_Control(uint16_t handle, uint8_t signal) {
  int res;
  rfc_port* p = PortOf(handle, &res);
  if (p == nullptr) return res;
  uint8_t old = p->local_ctrl.modem_signal;
  // A break lasts for one call: clearing it here keeps a later signal change from sending the
  // earlier break again.
  p->local_ctrl.break_signal = 0;
  switch (signal) {
    case PORT_SET_CTSRTS: p->local_ctrl.modem_signal |= PORT_CTSRTS_ON; break;
    case PORT_CLR_CTSRTS: p->local_ctrl.modem_signal &= uint8_t(~PORT_CTSRTS_ON); break;
    case PORT_SET_DTRDSR: p->local_ctrl.modem_signal |= PORT_DTRDSR_ON; break;
    case PORT_CLR_DTRDSR: p->local_ctrl.modem_signal &= uint8_t(~PORT_DTRDSR_ON); break;
    case PORT_SET_RI: p->local_ctrl.modem_signal |= PORT_RING_ON; break;
    case PORT_CLR_RI: p->local_ctrl.modem_signal &= uint8_t(~PORT_RING_ON); break;
    case PORT_SET_DCD: p->local_ctrl.modem_signal |= PORT_DCD_ON; break;
    case PORT_CLR_DCD: p->local_ctrl.modem_signal &= uint8_t(~PORT_DCD_ON); break;
    case PORT_BREAK: p->local_ctrl.break_signal = 1; break;
    default: break;
  }
  // Setting a signal that is already set sends nothing, while a break is sent each time. An
  // unknown signal falls through the switch unchanged and still returns success. Without a
  // multiplexer the new state is only stored.
  if (signal == PORT_BREAK || old != p->local_ctrl.modem_signal) {
    if (p->p_mcb) {
      port_start_control(p);
      uint8_t s = p->local_ctrl.modem_signal;
      RFCOMM_TRACE_EVENT("PORT_Control DTR_DSR : %d, RTS_CTS : %d, RI : %d, DCD : %d", (s & PORT_DTRDSR_ON) != 0,
                         (s & PORT_CTSRTS_ON) != 0, (s & PORT_RING_ON) != 0, (s & PORT_DCD_ON) != 0);
    }
  }
  return PORT_SUCCESS;
}

int PORT_FlowControl(uint16_t handle, bool enable) {
  RFCOMM_TRACE_API("PORT_FlowControl() handle:%d enable: %d", handle, enable);
  int res;
  rfc_port* p = PortOf(handle, &res);
  if (p == nullptr) return res;
  if (p->p_mcb == nullptr) return PORT_NOT_OPENED;
  p->rx.user_fc = !enable;
  // With credits, enabling acts at once through port_flow_control_peer, while disabling only sets
  // user_fc. Without credits, the state travels as the fc bit of the modem status.
  if (p->p_mcb->flow == RFC_FC_CREDIT) {
    if (enable) port_flow_control_peer(p, true, 0);
  } else {
    uint8_t old_fc = p->local_ctrl.fc;
    // Either reason to stop keeps fc at 1. If the user enables flow while rx.peer_fc is still 1,
    // fc stays 1 and nothing is sent.
    p->local_ctrl.fc = (p->rx.user_fc | p->rx.peer_fc) ? 1 : 0;
    if (old_fc != p->local_ctrl.fc) port_start_control(p);
  }
  // Data may have been queued while the user had flow off. The event is raised now so that the
  // user comes to read it, along with a held-back flag event, which is reported once.
  if (enable && p->rx.queue_size != 0) {
    uint32_t events = PORT_EV_RXCHAR;
    if (p->rx_flag_ev_pending) {
      p->rx_flag_ev_pending = 0;
      events |= PORT_EV_RXFLAG;
    }
    port_deliver(p, events);
  }
  return PORT_SUCCESS;
}

int PORT_GetModemStatus(uint16_t handle, uint8_t* p_signal) {
  int res;
  rfc_port* p = PortOf(handle, &res);
  if (p == nullptr) return res;
  *p_signal = p->peer_ctrl.modem_signal;
  RFCOMM_TRACE_API("PORT_GetModemStatus() handle:%d signal:%x", handle, *p_signal);
  return PORT_SUCCESS;
}

int PORT_GetQueueStatus(uint16_t handle, port_status* p_status) {
  int res;
  rfc_port* p = PortOf(handle, &res);
  if (p == nullptr) return res;
  p_status->in_queue_size = uint16_t(p->rx.queue_size);
  p_status->out_queue_size = uint16_t(p->tx.queue_size);
  p_status->mtu_size = p->peer_mtu;
  p_status->flags = 0;
  // The flags are inverted: a bit is set when the peer's signal is off. A peer with only DTR/DSR
  // on gives 0x1 | 0x4 = 0x5, and 0 means all three are on.
  if (!(p->peer_ctrl.modem_signal & PORT_CTSRTS_ON)) p_status->flags |= 0x1;
  if (!(p->peer_ctrl.modem_signal & PORT_DTRDSR_ON)) p_status->flags |= 0x2;
  if (!(p->peer_ctrl.modem_signal & PORT_DCD_ON)) p_status->flags |= 0x4;
  return PORT_SUCCESS;
}

int PORT_ClearError(uint16_t handle, uint16_t* p_errors, port_status* p_status) {
  int res;
  rfc_port* p = PortOf(handle, &res);
  if (p == nullptr) return res;
  *p_errors = p->line_status;
  // The caller gets the errors as they were before clearing. LINE_STATUS_FAILED survives, so after
  // a failed line PORT_Read and PORT_Write go on returning PORT_LINE_ERR.
  p->line_status &= LINE_STATUS_FAILED;
  return PORT_GetQueueStatus(handle, p_status);
}

int PORT_SendError(uint16_t handle, uint8_t errors) {
  int res;
  rfc_port* p = PortOf(handle, &res);
  if (p == nullptr) return res;
  if (p->p_mcb == nullptr) return PORT_NOT_OPENED;
  RFCOMM_LineStatusReq(p->p_mcb, p->dlci, errors);
  return PORT_SUCCESS;
}

int PORT_GetRxQueueCnt(uint16_t handle, uint16_t* p_count) {
  int res;
  rfc_port* p = PortOf(handle, &res);
  if (p == nullptr) return res;
  if (p->line_status) return PORT_LINE_ERR;
  *p_count = uint16_t(p->rx.queue_size);
  return PORT_SUCCESS;
}

int PORT_Purge(uint16_t handle, uint8_t purge_flags) {
  int res;
  rfc_port* p = PortOf(handle, &res);
  if (p == nullptr) return res;
  if (purge_flags & PORT_PURGE_RXCLEAR) {
    GKI_disable();
    // Taken before the loop empties the queue, because port_flow_control_peer needs the number of
    // buffers freed. An empty queue makes no call.
    uint16_t count = p->rx.queue.count;
    while (void* b = GKI_dequeue(&p->rx.queue)) GKI_freebuf(b);
    p->rx.queue_size = 0;
    GKI_enable();
    if (count) port_flow_control_peer(p, true, count);
  }
  if (purge_flags & PORT_PURGE_TXCLEAR) {
    GKI_disable();
    while (void* b = GKI_dequeue(&p->tx.queue)) GKI_freebuf(b);
    p->tx.queue_size = 0;
    GKI_enable();
    // Runs after the queue is emptied and unlocked, so the flow state is worked out from the new
    // size. PORT_EV_TXEMPTY is raised even if nothing was queued.
    port_deliver(p, port_flow_control_user(p) | PORT_EV_TXEMPTY);
  }
  return PORT_SUCCESS;
}

// Hands over one whole buffer, which the caller then owns and must free. An empty queue is not an
// error: it gives PORT_SUCCESS with a null buffer.
int PORT_Read(uint16_t handle, BT_HDR** pp_buf) {
  int res;
  *pp_buf = nullptr;
  rfc_port* p = PortOf(handle, &res);
  if (p == nullptr) return res;
  if (p->line_status) return PORT_LINE_ERR;
  GKI_disable();
  BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_dequeue(&p->rx.queue));
  if (p_buf) p->rx.queue_size -= p_buf->len;
  GKI_enable();
  if (p_buf) port_flow_control_peer(p, true, 1);
  *pp_buf = p_buf;
  return PORT_SUCCESS;
}

// Works like PORT_Read but ignores line_status and does not update the peer's flow control, so
// data received before a line error can still be drained.
int PORT_ReadRemaining(uint16_t handle, BT_HDR** pp_buf) {
  int res;
  *pp_buf = nullptr;
  rfc_port* p = PortOf(handle, &res);
  if (p == nullptr) return res;
  GKI_disable();
  BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_dequeue(&p->rx.queue));
  if (p_buf) p->rx.queue_size -= p_buf->len;
  GKI_enable();
  *pp_buf = p_buf;
  return PORT_SUCCESS;
}

int PORT_ReadData(uint16_t handle, uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  int res;
  *p_len = 0;
  rfc_port* p = PortOf(handle, &res);
  if (p == nullptr) return res;
  if (p->line_status) return PORT_LINE_ERR;
  if (GKI_queue_is_empty(&p->rx.queue)) return PORT_SUCCESS;
  uint16_t count = 0;
  GKI_disable();
  while (max_len) {
    BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_getfirst(&p->rx.queue));
    if (p_buf == nullptr) break;
    // With max_len 100 and buffers of 60 and 80 bytes, the first pass takes 60 and frees that
    // buffer; the second takes 40 and leaves 40 behind a moved offset. A buffer of zero length is
    // freed and the loop goes on.
    uint16_t take = std::min(max_len, p_buf->len);
    memcpy(p_data, bt_hdr_payload(p_buf), take);
    p_data += take;
    *p_len = uint16_t(*p_len + take);
    max_len = uint16_t(max_len - take);
    p->rx.queue_size -= take;
    if (take == p_buf->len) {
      GKI_freebuf(GKI_dequeue(&p->rx.queue));
      count++;
    } else {
      p_buf->offset = uint16_t(p_buf->offset + take);
      p_buf->len = uint16_t(p_buf->len - take);
    }
  }
  GKI_enable();
  RFCOMM_TRACE_DEBUG("PORT_ReadData queue:%u returned:%d", p->rx.queue_size, *p_len);
  // Flow control counts whole buffers, so a partly read one is reported only by the call that
  // finishes it.
  if (count) port_flow_control_peer(p, true, count);
  return PORT_SUCCESS;
}

int PORT_Write(uint16_t handle, BT_HDR* p_buf) {
  RFCOMM_TRACE_API("PORT_Write() handle:%d", handle);
  int res;
  rfc_port* p = PortOf(handle, &res);
  if (p == nullptr) {
    // The port takes the buffer even when it refuses the call, so the caller must not free it on
    // an error.
    GKI_freebuf(p_buf);
    return res;
  }
  if (p->line_status) {
    RFCOMM_TRACE_WARNING("PORT_Write: Data dropped line_status:0x%x", p->line_status);
    GKI_freebuf(p_buf);
    return PORT_LINE_ERR;
  }
  uint32_t events = 0;
  int rc = port_write(p, p_buf, &events);
  events |= port_flow_control_user(p);
  // A full queue does not show in the return value, only as PORT_EV_ERR. A buffer left waiting
  // (PORT_CMD_PENDING) adds no event of its own here.
  if (rc == PORT_TX_FULL) events |= PORT_EV_ERR;
  else if (rc == PORT_SUCCESS) events |= PORT_EV_TXCHAR | PORT_EV_TXEMPTY;
  port_deliver(p, events);
  return PORT_SUCCESS;
}

// Copies the caller's bytes into frames and may take fewer than asked while still returning
// PORT_SUCCESS, so callers must check *p_len and offer the rest again later.
int PORT_WriteData(uint16_t handle, const uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  int res;
  *p_len = 0;
  rfc_port* p = PortOf(handle, &res);
  if (p == nullptr) {
    RFCOMM_TRACE_WARNING("PORT_WriteData() no port state:%d", 0);
    return res;
  }
  // A port the user closed sends only what it took before the close.
  if (p->close_after_tx) return PORT_CLOSED;
  if (max_len == 0 || p->peer_mtu == 0) {
    RFCOMM_TRACE_ERROR("PORT_WriteData() peer_mtu:%d", p->peer_mtu);
    return PORT_UNKNOWN_ERROR;
  }
  uint16_t frame_max = std::min(p->peer_mtu, RFCOMM_MAX_MTU);
  // A small write joins the last queued buffer when it still fits a frame.
  GKI_disable();
  if (BT_HDR* p_last = static_cast<BT_HDR*>(p->tx.queue.p_last)) {
    size_t cap = GKI_get_buf_size(p_last) - BT_HDR_SIZE;
    // The write joins whole or not at all. With frame_max 600 and 500 bytes queued, 100 more fit
    // and 101 do not. The second test keeps one spare byte after the data within the buffer. The
    // lock stops the last buffer from being dequeued during the copy.
    if (size_t(p_last->len) + max_len <= frame_max &&
        size_t(p_last->offset) + p_last->len + max_len + 1 <= cap) {
      memcpy(bt_hdr_payload(p_last) + p_last->len, p_data, max_len);
      p_last->len = uint16_t(p_last->len + max_len);
      p->tx.queue_size += max_len;
      *p_len = max_len;
      GKI_enable();
      return PORT_SUCCESS;
    }
  }
  GKI_enable();
  uint32_t events = 0;
  int rc = PORT_SUCCESS;
  while (max_len) {
    // These limits are lower than those in port_write, so the loop stops and leaves the rest to
    // the caller before a buffer would be refused as too many. An exhausted pool ends it the same
    // way.
    if (p->tx.queue_size > 16720 || p->tx.queue.count > 10) break;
    BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(RFCOMM_DATA_POOL_ID));
    if (p_buf == nullptr) break;
    p_buf->offset = RFCOMM_DATA_OFFSET;
    p_buf->layer_specific = handle;
    // A write of 1500 bytes with frame_max 600 goes out as 600, 600 and 300.
    uint16_t length = std::min(max_len, frame_max);
    p_buf->len = length;
    memcpy(bt_hdr_payload(p_buf), p_data, length);
    RFCOMM_TRACE_DEBUG("PORT_WriteData %d bytes", length);
    rc = port_write(p, p_buf, &events);
    if (rc != PORT_SUCCESS && rc != PORT_CMD_PENDING) break;  // the buffer was freed: nothing taken
    *p_len = uint16_t(*p_len + length);
    p_data += length;
    max_len = uint16_t(max_len - length);
    if (rc == PORT_SUCCESS) events |= PORT_EV_TXCHAR;
  }
  // A server port that is only listening takes nothing: the write fails.
  if (rc == PORT_CLOSED && *p_len == 0) return PORT_CLOSED;
  // Raised only when all the data was taken and the last buffer did not have to wait in the queue.
  if (max_len == 0 && rc != PORT_CMD_PENDING) events |= PORT_EV_TXEMPTY;
  port_deliver(p, events | port_flow_control_user(p));
  return PORT_SUCCESS;
}

int PORT_Test(uint16_t handle, const uint8_t* p_data, uint16_t len) {
  int res;
  rfc_port* p = PortOf(handle, &res);
  if (p == nullptr) return res;
  if (p->p_mcb == nullptr) return PORT_NOT_OPENED;
  if (len > p->mtu) return PORT_UNKNOWN_ERROR;
  BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(RFCOMM_CMD_POOL_ID));
  if (p_buf == nullptr) return PORT_NO_MEM;
  // The pattern, its headers and the FCS must fit the command buffer.
  if (size_t(RFCOMM_TEST_OFFSET) + len + 1 > size_t(GKI_get_buf_size(p_buf)) - BT_HDR_SIZE) {
    GKI_freebuf(p_buf);
    return PORT_UNKNOWN_ERROR;
  }
  p_buf->offset = RFCOMM_TEST_OFFSET;
  p_buf->len = len;
  memcpy(bt_hdr_payload(p_buf), p_data, len);
  // The test goes to the multiplexer and not to this port's channel, and the buffer is handed over
  // with it, so it is not freed here.
  rfc_send_test(p->p_mcb, true, p_buf);
  return PORT_SUCCESS;
}
