// Channel-mode hooks in their basic-mode form. The enhanced-retransmission
// and streaming modes replace these definitions (each is weak) with the
// frame handling and the mode negotiation; until then every channel runs in
// basic mode and a peer asking for another mode is answered with basic.
#include "stack/btu/btu.h"
#include "stack/l2cap/l2c_int.h"
#include "stack/l2cap/l2c_trace.h"

#define L2C_FCR_HOOK __attribute__((weak))

L2C_FCR_HOOK BOOLEAN l2c_fcr_chk_chan_modes(l2c_ccb* p_ccb) {
  // Basic mode is always possible when the caller allows it.
  return (p_ccb->ertm_info.allowed_modes & 0x01) ? TRUE : FALSE;
}

L2C_FCR_HOOK BOOLEAN l2c_fcr_adj_our_req_options(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg) {
  if (p_cfg->fcr_present && p_cfg->fcr.mode != L2CAP_FCR_BASIC_MODE) {
    if (!(p_ccb->ertm_info.allowed_modes & 0x01)) return FALSE;
    p_cfg->fcr = l2c_fcr_options{};
  }
  p_ccb->our_cfg.fcr.mode = L2CAP_FCR_BASIC_MODE;
  return TRUE;
}

L2C_FCR_HOOK void l2c_fcr_adj_our_rsp_options(l2c_ccb*, l2c_cfg_info* p_cfg) {
  if (p_cfg->fcr_present && p_cfg->fcr.mode == L2CAP_FCR_BASIC_MODE) p_cfg->fcr_present = FALSE;
}

// The peer's mode: basic is accepted; any other mode is answered with
// basic (unacceptable parameters).
L2C_FCR_HOOK uint8_t l2c_fcr_process_peer_cfg_req(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg) {
  if (!p_cfg->fcr_present || p_cfg->fcr.mode == L2CAP_FCR_BASIC_MODE) {
    p_ccb->peer_cfg.fcr.mode = L2CAP_FCR_BASIC_MODE;
    p_ccb->peer_cfg.fcr_present = p_cfg->fcr_present;
    return L2CAP_PEER_CFG_OK;
  }
  p_cfg->fcr = l2c_fcr_options{};
  p_cfg->fcr_present = TRUE;
  return L2CAP_PEER_CFG_UNACCEPTABLE;
}

L2C_FCR_HOOK BOOLEAN l2c_fcr_renegotiate_chan(l2c_ccb*, l2c_cfg_info*) { return FALSE; }

L2C_FCR_HOOK void l2c_fcr_cleanup(l2c_ccb* p_ccb) {
  l2c_fcrb& f = p_ccb->fcrb;
  btu_stop_quick_timer(&f.ack_timer_ent);
  btu_stop_quick_timer(&f.retx_timer_ent);
  if (f.rx_sdu) GKI_freebuf(f.rx_sdu);
  for (gki_buf_q* q : {&f.unacked_q, &f.srej_hold_q, &f.retx_q})
    while (!GKI_queue_is_empty(q)) GKI_freebuf(GKI_dequeue(q));
  const uintptr_t param = reinterpret_cast<uintptr_t>(p_ccb);
  f = l2c_fcrb{};
  f.ack_timer_ent.param = param;
  f.ack_timer_ent.ticks = GKI_TIMER_ENTRY_IDLE;
  f.retx_timer_ent.param = param;
  f.retx_timer_ent.ticks = GKI_TIMER_ENTRY_IDLE;
}

L2C_FCR_HOOK void l2c_fcr_proc_pdu(l2c_ccb*, BT_HDR* p_buf) { GKI_freebuf(p_buf); }
L2C_FCR_HOOK void l2c_fcr_proc_tout(l2c_ccb*) {}
L2C_FCR_HOOK void l2c_fcr_proc_ack_tout(l2c_ccb*) {}
L2C_FCR_HOOK void l2c_fcr_start_timer(l2c_ccb*) {}
L2C_FCR_HOOK BOOLEAN l2c_fcr_is_flow_controlled(l2c_ccb*) { return FALSE; }
L2C_FCR_HOOK BT_HDR* l2c_fcr_get_next_xmit_sdu_seg(l2c_ccb* p_ccb, uint16_t) {
  return static_cast<BT_HDR*>(GKI_dequeue(&p_ccb->xmit_hold_q));
}
