// Multiplexer blocks and their channel map, the timers of multiplexers and
// DLCs, transmit credits, and the security answer for a DLC.
#include <sys/random.h>

#include <cstring>

#include "stack/btu/btu.h"
#include "stack/rfcomm/rfc_int.h"
#include "stack/rfcomm/rfc_trace.h"

rfc_mcb* rfc_alloc_multiplexer_channel(const BD_ADDR bd_addr, bool is_initiator) {
  for (auto& mcb : rfc_cb.mcb) {
    if (mcb.state != RFC_MX_STATE_IDLE && memcmp(mcb.bd_addr, bd_addr, BD_ADDR_LEN) == 0) {
      // The idle-close timer of a connected multiplexer no longer applies.
      if (mcb.state == RFC_MX_STATE_CONNECTED) rfc_timer_stop(&mcb);
      return &mcb;
    }
  }
  int first = rfc_cb.last_mux + 1;
  if (first >= MAX_BD_CONNECTIONS) first = 0;
  for (int n = 0; n < MAX_BD_CONNECTIONS; ++n) {
    int j = (first + n) % MAX_BD_CONNECTIONS;
    rfc_mcb* p_mcb = &rfc_cb.mcb[j];
    if (p_mcb->state != RFC_MX_STATE_IDLE) continue;
    // A block left IDLE by a failed start may still hold queued frames.
    while (void* p = GKI_dequeue(&p_mcb->cmd_q)) GKI_freebuf(p);
    if (p_mcb->tle.in_use) btu_stop_timer(&p_mcb->tle);
    memset(p_mcb, 0, sizeof(*p_mcb));
    memcpy(p_mcb->bd_addr, bd_addr, BD_ADDR_LEN);
    GKI_init_q(&p_mcb->cmd_q);
    p_mcb->is_initiator = is_initiator;
    rfc_timer_start(p_mcb, 60);
    rfc_cb.last_mux = uint8_t(j);
    return p_mcb;
  }
  return nullptr;
}

void rfc_release_multiplexer_channel(rfc_mcb* p_mcb) {
  rfc_timer_stop(p_mcb);
  while (void* p = GKI_dequeue(&p_mcb->cmd_q)) GKI_freebuf(p);
  memset(p_mcb, 0, sizeof(*p_mcb));
  GKI_init_q(&p_mcb->cmd_q);
  p_mcb->state = RFC_MX_STATE_IDLE;
}

void rfc_check_mcb_active(rfc_mcb* p_mcb) {
  for (uint8_t inx : p_mcb->port_inx) {
    if (inx != 0) {
      p_mcb->is_disc_initiator = 0;
      return;
    }
  }
  if (!p_mcb->is_disc_initiator) {
    rfc_timer_start(p_mcb, 2);
    return;
  }
  p_mcb->is_disc_initiator = 0;
  rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_CLOSE_REQ, nullptr);
}

void rfc_save_lcid_mcb(rfc_mcb* p_mcb, uint16_t lcid) {
  if (lcid < L2CAP_LCID_FIRST || lcid >= L2CAP_LCID_FIRST + RFC_LCID_MAP_SIZE) return;
  rfc_cb.p_rfc_lcid_mcb[lcid - L2CAP_LCID_FIRST] = p_mcb;
}

rfc_mcb* rfc_find_lcid_mcb(uint16_t lcid) {
  if (lcid < L2CAP_LCID_FIRST || lcid >= L2CAP_LCID_FIRST + RFC_LCID_MAP_SIZE) {
    RFCOMM_TRACE_ERROR("rfc_find_lcid_mcb LCID:0x%x", lcid);
    return nullptr;
  }
  rfc_mcb* p_mcb = rfc_cb.p_rfc_lcid_mcb[lcid - L2CAP_LCID_FIRST];
  if (p_mcb != nullptr && p_mcb->lcid != lcid) {
    RFCOMM_TRACE_WARNING("rfc_find_lcid_mcb LCID reused LCID:0x%x current:0x%x", lcid, p_mcb->lcid);
    return nullptr;
  }
  return p_mcb;
}

void rfc_timer_start(rfc_mcb* p_mcb, uint16_t timeout) {
  rfc_timer_stop(p_mcb);
  p_mcb->tle.param = reinterpret_cast<uintptr_t>(p_mcb);
  btu_start_timer(&p_mcb->tle, TLE_TYPE_RFCOMM_MCB, timeout);
}

void rfc_timer_stop(rfc_mcb* p_mcb) { btu_stop_timer(&p_mcb->tle); }

// Both sides of a collision draw their wait: a value both derive from the
// same kind of clock (the kernel's tick count, locked to the phase of the
// one-second timer list) lets two stacks give up within one tick of each
// other far more often than chance, so the draw comes from getrandom.
uint16_t rfc_collision_wait() {
  uint8_t b = 0;
  if (getrandom(&b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) b = static_cast<uint8_t>(GKI_get_tick_count());
  return static_cast<uint16_t>((b % 10) + 2);
}

void rfc_port_timer_start(rfc_port* p_port, uint16_t timeout) {
  rfc_port_timer_stop(p_port);
  p_port->rfc_tle.param = reinterpret_cast<uintptr_t>(p_port);
  btu_start_timer(&p_port->rfc_tle, TLE_TYPE_RFCOMM_PORT, timeout);
}

void rfc_port_timer_stop(rfc_port* p_port) { btu_stop_timer(&p_port->rfc_tle); }

void rfcomm_process_timeout(timer_list_ent* p_tle) {
  if (p_tle->type == TLE_TYPE_RFCOMM_MCB) {
    rfc_mx_sm_execute(reinterpret_cast<rfc_mcb*>(p_tle->param), RFC_EVENT_TIMEOUT, nullptr);
  } else if (p_tle->type == TLE_TYPE_RFCOMM_PORT) {
    rfc_port_sm_execute(reinterpret_cast<rfc_port*>(p_tle->param), RFC_EVENT_TIMEOUT, nullptr);
  }
}

void rfc_sec_check_complete(const BD_ADDR /*bd_addr*/, void* p_ref_data, uint8_t res) {
  auto* p_port = static_cast<rfc_port*>(p_ref_data);
  if (!p_port->in_use || (p_port->rfc_state != RFC_STATE_ORIG_WAIT_SEC_CHECK &&
                          p_port->rfc_state != RFC_STATE_TERM_WAIT_SEC_CHECK))
    return;
  rfc_port_sm_execute(p_port, RFC_EVENT_SEC_COMPLETE, &res);
}

void rfc_inc_credit(rfc_port* p_port, uint8_t credit) {
  if (p_port->p_mcb == nullptr || p_port->p_mcb->flow != RFC_FC_CREDIT) return;
  // The count is capped instead of wrapping: a peer that grants credits
  // without end must not turn a large count into a small one.
  const uint32_t sum = uint32_t(p_port->credit_tx) + credit;
  if (sum > RFCOMM_MAX_TX_CREDITS) {
    RFCOMM_TRACE_WARNING("rfc_inc_credit: peer's credits capped at %u", unsigned(RFCOMM_MAX_TX_CREDITS));
    p_port->credit_tx = RFCOMM_MAX_TX_CREDITS;
  } else {
    p_port->credit_tx = uint16_t(sum);
  }
  RFCOMM_TRACE_EVENT("rfc_inc_credit:%d", p_port->credit_tx);
  if (p_port->tx.peer_fc) PORT_FlowInd(p_port->p_mcb, p_port->dlci, true);
}

void rfc_dec_credit(rfc_port* p_port) {
  if (p_port->p_mcb == nullptr || p_port->p_mcb->flow != RFC_FC_CREDIT) return;
  if (p_port->credit_tx > 0) p_port->credit_tx--;
  if (p_port->credit_tx == 0) p_port->tx.peer_fc = 1;
}

void rfc_port_closed(rfc_port* p_port) {
  rfc_mcb* p_mcb = p_port->p_mcb;
  rfc_port_timer_stop(p_port);
  p_port->rfc_state = RFC_STATE_CLOSED;
  if (p_mcb != nullptr) {
    p_mcb->port_inx[p_port->dlci] = 0;
    rfc_check_mcb_active(p_mcb);
  }
  port_rfc_closed(p_port, PORT_CLOSED);
}
