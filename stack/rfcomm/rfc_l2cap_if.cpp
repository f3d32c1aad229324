// RFCOMM's side of L2CAP: registration on PSM 3, the channel callbacks, and
// the dispatch of every received frame to the multiplexer or a port's DLC.
#include <cstring>

#include "decoders/ksv_disp.h"
#include "stack/rfcomm/rfc_int.h"
#include "stack/rfcomm/rfc_trace.h"

rfc_cb_t rfc_cb;

void RFCOMM_Init() {
  memset(&rfc_cb, 0, sizeof(rfc_cb));
  rfcomm_trace_level = BT_TRACE_LEVEL_INITIAL;
  rfc_cb.last_mux = MAX_BD_CONNECTIONS;
  for (auto& port : rfc_cb.port) GKI_init_q(&port.tx.queue), GKI_init_q(&port.rx.queue);
  for (auto& mcb : rfc_cb.mcb) GKI_init_q(&mcb.cmd_q);
  rfcomm_l2cap_if_init();
}

void rfcomm_l2cap_if_init() {
  l2c_appl_callbacks* p = &rfc_cb.reg_info;
  p->connect_ind = RFCOMM_ConnectInd;
  p->connect_cfm = RFCOMM_ConnectCnf;
  p->connect_pnd = nullptr;
  p->config_ind = RFCOMM_ConfigInd;
  p->config_cfm = RFCOMM_ConfigCnf;
  p->disconnect_ind = RFCOMM_DisconnectInd;
  p->disconnect_cfm = nullptr;
  p->qos_violation_ind = RFCOMM_QoSViolationInd;
  p->data_ind = RFCOMM_BufDataInd;
  p->congestion_status = RFCOMM_CongestionStatusInd;
  p->tx_complete = nullptr;
  L2CA_Register(BT_PSM_RFCOMM, p);
}

void RFCOMM_ConnectInd(const BD_ADDR bd_addr, uint16_t lcid, uint16_t /*psm*/, uint8_t id) {
  // A multiplexer to this peer that is up or opening keeps its timer: only
  // a collision takes the peer's channel, any other second channel is
  // refused below without touching the multiplexer in use.
  rfc_mcb* p_mcb = port_find_mcb(bd_addr);
  if (p_mcb == nullptr) p_mcb = rfc_alloc_multiplexer_channel(bd_addr, false);
  if (p_mcb != nullptr && p_mcb->state == RFC_MX_STATE_IDLE) {
    rfc_save_lcid_mcb(p_mcb, lcid);
    p_mcb->lcid = lcid;
    rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_CONN_IND, &id);
    return;
  }
  if (p_mcb != nullptr && p_mcb->state == RFC_MX_STATE_WAIT_CONN_CNF && p_mcb->is_initiator) {
    // Both sides opened L2CAP at once: hold the peer's channel and let the
    // first of our confirmation and a short random wait decide.
    p_mcb->pending_lcid = lcid;
    p_mcb->pending_id = id;
    RFCOMM_TRACE_DEBUG("RFCOMM_ConnectInd start timer for collision, initiator's LCID(0x%x), acceptor's LCID(0x%x)",
                       p_mcb->lcid, lcid);
    rfc_timer_start(p_mcb, rfc_collision_wait());
    return;
  }
  rfc_save_lcid_mcb(nullptr, lcid);
  L2CA_ConnectRsp(bd_addr, id, lcid, 4, 0);
}

void RFCOMM_ConnectCnf(uint16_t lcid, uint16_t result) {
  rfc_mcb* p_mcb = rfc_find_lcid_mcb(lcid);
  if (p_mcb == nullptr) {
    RFCOMM_TRACE_ERROR("RFCOMM_ConnectCnf LCID:0x%x", lcid);
    return;
  }
  if (p_mcb->pending_lcid) {
    if (result == 0) {
      RFCOMM_TRACE_DEBUG("RFCOMM_ConnectCnf peer gave up pending LCID(0x%x)", p_mcb->pending_lcid);
      L2CA_ConnectRsp(p_mcb->bd_addr, p_mcb->pending_id, p_mcb->pending_lcid, 4, 0);
      p_mcb->pending_lcid = 0;
      // The collision is settled: its short wait must not run on into the
      // configuration (where its end would fail the start it just won, when
      // the peer's answer and our own wait come within moments of each
      // other); the start gets the bound it had before the collision.
      rfc_timer_start(p_mcb, 60);
    } else {
      RFCOMM_TRACE_DEBUG("RFCOMM_ConnectCnf retry as acceptor on pending LCID(0x%x)", p_mcb->pending_lcid);
      rfc_save_lcid_mcb(nullptr, p_mcb->lcid);
      rfc_mx_become_acceptor(p_mcb);
      return;
    }
  }
  rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_CONN_CNF, &result);
}

void RFCOMM_ConfigInd(uint16_t lcid, l2c_cfg_info* p_cfg) {
  rfc_mcb* p_mcb = rfc_find_lcid_mcb(lcid);
  if (p_mcb == nullptr) {
    RFCOMM_TRACE_ERROR("RFCOMM_ConfigInd LCID:0x%x", lcid);
    return;
  }
  rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_CONF_IND, p_cfg);
}

void RFCOMM_ConfigCnf(uint16_t lcid, l2c_cfg_info* p_cfg) {
  rfc_mcb* p_mcb = rfc_find_lcid_mcb(lcid);
  if (p_mcb == nullptr) {
    RFCOMM_TRACE_ERROR("RFCOMM_ConfigCnf no MCB LCID:0x%x", lcid);
    return;
  }
  rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_CONF_CNF, p_cfg);
}

void RFCOMM_QoSViolationInd(const BD_ADDR /*bd_addr*/) {}

void RFCOMM_DisconnectInd(uint16_t lcid, BOOLEAN ack_needed) {
  if (ack_needed) L2CA_DisconnectRsp(lcid);
  rfc_mcb* p_mcb = rfc_find_lcid_mcb(lcid);
  if (p_mcb == nullptr) {
    RFCOMM_TRACE_WARNING("RFCOMM_DisconnectInd LCID:0x%x", lcid);
    return;
  }
  rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_DISC_IND, nullptr);
}

void RFCOMM_BufDataInd(uint16_t lcid, BT_HDR* p_buf) {
  DispRFCOMMFrame(p_buf, TRUE);
  rfc_mcb* p_mcb = rfc_find_lcid_mcb(lcid);
  if (p_mcb == nullptr) {
    RFCOMM_TRACE_WARNING("RFCOMM_BufDataInd LCID:0x%x", lcid);
    GKI_freebuf(p_buf);
    return;
  }
  rfc_rx_frame* f = &rfc_cb.rx_frame;
  uint8_t event = rfc_parse_data(p_mcb, f, p_buf);
  if (event == RFC_EVENT_BAD_FRAME) {
    GKI_freebuf(p_buf);
    return;
  }
  if (f->dlci == 0) {
    if (event == RFC_EVENT_UIH) {
      rfc_process_mx_message(p_mcb, p_buf);
      return;
    }
    rfc_mx_sm_execute(p_mcb, event, nullptr);
    GKI_freebuf(p_buf);
    return;
  }
  rfc_port* p_port = port_find_mcb_dlci_port(p_mcb, f->dlci);
  if (p_port == nullptr || p_port->p_mcb != p_mcb) {
    if (event == RFC_EVENT_SABME) {
      p_port = port_find_dlci_port(f->dlci);
      if (p_port != nullptr) {
        p_mcb->port_inx[f->dlci] = p_port->inx;
        p_port->p_mcb = p_mcb;
        GKI_freebuf(p_buf);
        rfc_port_sm_execute(p_port, RFC_EVENT_SABME, nullptr);
        return;
      }
      rfc_send_dm(p_mcb, f->dlci, true);
    } else {
      // A command draws DM with F copying its P; responses are dropped.
      bool is_command = event == RFC_EVENT_DISC || event == RFC_EVENT_UIH;
      if (is_command && f->cr == (p_mcb->is_initiator ? 0 : 1)) rfc_send_dm(p_mcb, f->dlci, f->pf != 0);
    }
    GKI_freebuf(p_buf);
    return;
  }
  uint8_t credit = f->credit;
  if (event == RFC_EVENT_UIH) {
    if (p_buf->len > 0) {
      rfc_port_sm_execute(p_port, RFC_EVENT_UIH, p_buf);
    } else {
      GKI_freebuf(p_buf);
    }
    if (credit != 0) rfc_inc_credit(p_port, credit);
    return;
  }
  GKI_freebuf(p_buf);
  rfc_port_sm_execute(p_port, event, nullptr);
}

void RFCOMM_CongestionStatusInd(uint16_t lcid, BOOLEAN is_congested) {
  rfc_mcb* p_mcb = rfc_find_lcid_mcb(lcid);
  if (p_mcb == nullptr) {
    RFCOMM_TRACE_ERROR("RFCOMM_CongestionStatusInd dropped LCID:0x%x", lcid);
    return;
  }
  RFCOMM_TRACE_EVENT("RFCOMM_CongestionStatusInd LCID:0x%x", lcid);
  rfc_process_l2cap_congestion(p_mcb, is_congested);
}
