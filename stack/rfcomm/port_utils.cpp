// Port allocation, defaults, MTU and credit limits, release and re-arm,
// look-ups, and the flow state told to the writer.
#include <algorithm>
#include <cstring>

#include "stack/rfcomm/rfc_int.h"
#include "stack/rfcomm/rfc_trace.h"

// The last value is rx_char1: at 0, PORT_DataInd looks for no event character until the user sets
// one.
const port_pars default_port_pars = {3, 3, 0, 0, 0, 0, 0x11, 0x13, 0};

namespace {
constexpr BD_ADDR kBdAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

void FreeQueue(rfc_port_q* q) {
  while (void* p = GKI_dequeue(&q->queue)) GKI_freebuf(p);
  q->queue_size = 0;
}
}  // namespace

// Searches from the slot after the last one given out and wraps around, so a handle just freed is
// not handed out again at once. Returns nullptr when all slots are in use.
rfc_port* port_allocate_port(uint8_t dlci, const BD_ADDR bd_addr) {
  int yy = rfc_cb.last_port + 1;
  for (int n = 0; n < MAX_RFC_PORTS; ++n, ++yy) {
    if (yy >= MAX_RFC_PORTS) yy = 0;
    rfc_port* p_port = &rfc_cb.port[yy];
    if (p_port->in_use) continue;
    memset(p_port, 0, sizeof(*p_port));
    // The queues must be initialised before port_set_defaults, which empties them.
    GKI_init_q(&p_port->tx.queue);
    GKI_init_q(&p_port->rx.queue);
    p_port->in_use = 1;
    // Handles count from 1, so that 0 in a multiplexer's port_inx can mean "no port".
    p_port->inx = uint8_t(yy + 1);
    p_port->dlci = dlci;
    memcpy(p_port->bd_addr, bd_addr, BD_ADDR_LEN);
    port_set_defaults(p_port);
    rfc_cb.last_port = uint8_t(yy);
    return p_port;
  }
  return nullptr;
}

// Resets the settings and state of one connection. The management and data callbacks, uuid, scn
// and mtu are left alone, which lets a listening port keep them when it is re-armed.
void port_set_defaults(rfc_port* p_port) {
  p_port->ev_mask = 0;
  p_port->p_callback = nullptr;
  p_port->port_ctrl_state = 0;
  p_port->error = 0;
  p_port->line_status = 0;
  p_port->rx_flag_ev_pending = 0;
  p_port->close_after_tx = 0;
  p_port->peer_mtu = RFCOMM_DEFAULT_MTU;
  p_port->user_port_pars = default_port_pars;
  p_port->peer_port_pars = default_port_pars;
  p_port->credit_tx = 0;
  p_port->credit_rx = 0;
  memset(&p_port->local_ctrl, 0, sizeof(p_port->local_ctrl));
  memset(&p_port->peer_ctrl, 0, sizeof(p_port->peer_ctrl));
  FreeQueue(&p_port->rx);
  FreeQueue(&p_port->tx);
  p_port->rx.peer_fc = p_port->rx.user_fc = 0;
  p_port->tx.peer_fc = p_port->tx.user_fc = 0;
}

// Derives the receive limits from the mtu, counting 0 as the default. An mtu of 1000 gives 10, 4
// and 15, all at their caps; 5000 gives 3, 1 and 5, so large frames take no more memory.
void port_select_mtu(rfc_port* p_port) {
  RFCOMM_TRACE_DEBUG("port_select_mtu application selected %d", p_port->mtu);
  uint16_t mtu = p_port->mtu ? p_port->mtu : RFCOMM_DEFAULT_MTU;
  p_port->credit_rx_max = uint16_t(std::min(16720 / mtu, 10));
  p_port->credit_rx_low = uint16_t(std::min(6688 / mtu, 4));
  p_port->rx_buf_critical = uint16_t(std::min(25080 / mtu, 15));
  RFCOMM_TRACE_DEBUG("port_select_mtu credit_rx_max %d, credit_rx_low %d, rx_buf_critical %d",
                     p_port->credit_rx_max, p_port->credit_rx_low, p_port->rx_buf_critical);
}

void port_release_port(rfc_port* p_port) {
  GKI_disable();
  FreeQueue(&p_port->rx);
  FreeQueue(&p_port->tx);
  GKI_enable();
  p_port->state = PORT_STATE_CLOSED;
  // With the DLC still up, only the queues are freed. The slot stays taken until a later call
  // finds rfc_state closed.
  if (p_port->rfc_state != RFC_STATE_CLOSED) return;
  RFCOMM_TRACE_DEBUG("rfc_port_closed DONE");
  if (rfc_mcb* p_mcb = p_port->p_mcb) {
    // The entry is cleared only if it still names this port, as another port may have taken the
    // DLCI.
    if (p_mcb->port_inx[p_port->dlci] == p_port->inx) p_mcb->port_inx[p_port->dlci] = 0;
    p_port->p_mcb = nullptr;
    rfc_check_mcb_active(p_mcb);
  }
  rfc_port_timer_stop(p_port);
  if (!p_port->keep_port_handle) {
    RFCOMM_TRACE_DEBUG("port_release_port:Clean-up handle:%d", p_port->inx);
    memset(p_port, 0, sizeof(*p_port));
    GKI_init_q(&p_port->tx.queue);
    GKI_init_q(&p_port->rx.queue);
    return;
  }
  RFCOMM_TRACE_DEBUG("port_release_port:Initialize handle:%d", p_port->inx);
  // port_set_defaults wipes these three, so they are carried over it for the next connection.
  port_pars user = p_port->user_port_pars;
  uint32_t mask = p_port->ev_mask;
  port_callback* p_cb = p_port->p_callback;
  port_set_defaults(p_port);
  p_port->user_port_pars = user;
  p_port->ev_mask = mask;
  p_port->p_callback = p_cb;
  // Negotiation may have lowered mtu to suit the last peer, so the user's own value is put back.
  p_port->mtu = p_port->keep_mtu;
  // This state together with is_server makes port_rfc_closed treat the port as listening.
  p_port->state = PORT_STATE_OPENING;
  p_port->p_mcb = nullptr;
  p_port->local_ctrl.modem_signal = p_port->default_signal_state;
  p_port->dlci = uint8_t(p_port->scn * 2);
  p_port->expected_rsp = 0;
  memcpy(p_port->bd_addr, kBdAny, BD_ADDR_LEN);
}

rfc_mcb* port_find_mcb(const BD_ADDR bd_addr) {
  // Idle entries are skipped because they may still hold the address of an earlier peer.
  for (auto& mcb : rfc_cb.mcb)
    if (mcb.state != RFC_MX_STATE_IDLE && memcmp(mcb.bd_addr, bd_addr, BD_ADDR_LEN) == 0) return &mcb;
  return nullptr;
}

rfc_port* port_find_mcb_dlci_port(rfc_mcb* p_mcb, uint8_t dlci) {
  // The DLCI comes from the peer and indexes port_inx, so it is checked against the array's range
  // first.
  if (p_mcb == nullptr || dlci > RFCOMM_MAX_DLCI) return nullptr;
  uint8_t inx = p_mcb->port_inx[dlci];
  if (inx == 0 || inx > MAX_RFC_PORTS) return nullptr;
  return &rfc_cb.port[inx - 1];
}

// Finds a port without a multiplexer. A port waiting on 6 also matches DLCI 7, and its dlci is
// then raised to 7, so a successful search can change the port.
rfc_port* port_find_dlci_port(uint8_t dlci) {
  for (auto& port : rfc_cb.port) {
    if (!port.in_use || port.p_mcb != nullptr) continue;
    if (port.dlci == dlci) return &port;
    if ((dlci & 0x01) && port.dlci == dlci - 1) {
      port.dlci++;
      return &port;
    }
  }
  return nullptr;
}

rfc_port* port_find_port(uint8_t dlci, const BD_ADDR bd_addr) {
  for (auto& port : rfc_cb.port)
    if (port.in_use && port.dlci == dlci && memcmp(port.bd_addr, bd_addr, BD_ADDR_LEN) == 0) return &port;
  return nullptr;
}

// A flow event carries the port's flow state as it stands when the event is
// given, whatever the changes that were collected into it: a peer's credits
// that open the flow and run out again in one pass must reach the user as
// "flow off", or the user writes on into a port that no longer sends.
void port_deliver(rfc_port* p_port, uint32_t events) {
  // A port the user has closed reports nothing more while its data drains.
  if (p_port->close_after_tx) return;
  if (events & PORT_EV_FC) events = (events & ~PORT_EV_FCS) | (p_port->tx.user_fc ? 0 : PORT_EV_FCS);
  events &= p_port->ev_mask;
  // The callback may close the port, so callers must check in_use before relying on it again.
  if (events && p_port->p_callback) p_port->p_callback(events, p_port->inx);
}

// Reports only a change of state, so repeated calls return 0. An eleventh queued buffer gives
// PORT_EV_FC alone; back at ten, with the peer ready, it gives PORT_EV_FC and PORT_EV_FCS.
uint32_t port_flow_control_user(rfc_port* p_port) {
  bool stop = p_port->tx.peer_fc || p_port->p_mcb == nullptr || !p_port->p_mcb->peer_ready ||
              p_port->tx.queue_size > 16720 || p_port->tx.queue.count > 10;
  if (stop == bool(p_port->tx.user_fc)) return 0;
  p_port->tx.user_fc = stop;
  return stop ? PORT_EV_FC : (PORT_EV_FC | PORT_EV_FCS);
}
