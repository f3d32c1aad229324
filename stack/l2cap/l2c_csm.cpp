// The channel state machine: one handler per channel state decides, per
// event, what goes to the peer, which callback of the registration runs,
// which channel timer runs and the next state. Callbacks are read before the
// block is released and called after, so a callback may open a new channel.
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_pm.h"
#include "stack/btu/btu.h"
#include "stack/btu/hcimsgs.h"
#include "stack/l2cap/l2c_int.h"
#include "stack/l2cap/l2c_trace.h"

namespace {



// Security status that asks for a short wait instead of a refusal: a 2 second channel timer is
// started and the peer gets no answer yet.
constexpr uint8_t BTM_DELAY_CHECK = 15;
// Counts as success: l2c_link_sec_comp turns it into BTM_SUCCESS before choosing the event.
constexpr uint8_t BTM_SUCCESS_NO_SECURITY = 17;
constexpr uint8_t L2CAP_PM_ID = 0x80;

// Asks for active mode (0) so that setting up or closing a channel is not slowed by a low-power
// mode. The outcome is not checked, so the channel goes on even if the request fails.
void set_active(l2c_ccb* p_ccb) {
  tBTM_PM_PWR_MD mode{};
  mode.mode = 0;
  BTM_SetPowerMode(L2CAP_PM_ID, p_ccb->p_lcb->remote_bd_addr, &mode);
}

uint16_t stored_psm(l2c_ccb* p_ccb) { return p_ccb->p_rcb ? p_ccb->p_rcb->psm : 0; }

// Hands the channel block to the security manager as reference data, which comes back through
// l2c_link_sec_comp. That callback may run before this call returns, and it can change the state
// or release the block, so callers must check the block again before using it.
uint8_t sec_req(l2c_ccb* p_ccb, BOOLEAN originator) {
  return btm_sec_l2cap_access_req(p_ccb->p_lcb->remote_bd_addr, stored_psm(p_ccb), p_ccb->p_lcb->handle, originator,
                                  l2c_link_sec_comp, p_ccb);
}

// Only these two events carry a GKI buffer that the handler owns. For other events p_data is not a
// buffer to free, so handlers can pass each event they ignore through here.
void free_data(uint16_t event, void* p_data) {
  if ((event == L2CEVT_L2CAP_DATA || event == L2CEVT_L2CA_DATA_WRITE) && p_data) GKI_freebuf(p_data);
}

// The channel has one timer entry that serves whatever the current state is waiting for. Expiry
// arrives as L2CEVT_TIMEOUT, and its meaning depends on the state at that moment.
void timer(l2c_ccb* p_ccb, uint32_t secs) { btu_start_timer(&p_ccb->timer_entry, TLE_TYPE_L2CAP_CHNL, secs); }

// Connect request after the security check, or a refusal when no mode fits.
void release_cfm(l2c_ccb* p_ccb, uint16_t result) {
  const uint16_t cid = p_ccb->local_cid;
  tL2CA_CONNECT_CFM_CB cfm = p_ccb->p_rcb ? p_ccb->p_rcb->api.connect_cfm : nullptr;
  l2cu_release_ccb(p_ccb);
  if (cfm) cfm(cid, result);
}

// The mode check relies on the peer's features, so callers come here only when no information
// response is outstanding. The block may have been released on return and must not be touched
// afterwards.
void send_conn_req_or_fail(l2c_ccb* p_ccb) {
  if (l2c_fcr_chk_chan_modes(p_ccb)) {
    l2cu_send_peer_connect_req(p_ccb);
    timer(p_ccb, L2CAP_CHNL_CONNECT_TOUT);
  } else {
    release_cfm(p_ccb, L2CAP_CONN_NO_LINK);
  }
}

void release_disc_ind(l2c_ccb* p_ccb) {
  const uint16_t cid = p_ccb->local_cid;
  tL2CA_DISCONNECT_IND_CB ind = p_ccb->p_rcb ? p_ccb->p_rcb->api.disconnect_ind : nullptr;
  l2cu_release_ccb(p_ccb);
  // FALSE tells the upper layer that no disconnect response is expected, because the block is
  // already gone.
  if (ind) ind(cid, FALSE);
}

void release_disc_cfm(l2c_ccb* p_ccb, uint16_t result) {
  const uint16_t cid = p_ccb->local_cid;
  tL2CA_DISCONNECT_CFM_CB cfm = p_ccb->p_rcb ? p_ccb->p_rcb->api.disconnect_cfm : nullptr;
  l2cu_release_ccb(p_ccb);
  if (cfm) cfm(cid, result);
}

// Both directions are configured but ended in different modes, for example ERTM (3) on our side
// and basic (0) on the peer's. The block is released without waiting for the peer's response, so
// the caller has to return at once.
void incompatible_exit(l2c_ccb* p_ccb) {
  l2cu_send_peer_disc_req(p_ccb);
  L2CAP_TRACE_WARNING("L2CAP - Calling Disconnect_Ind_Cb(Incompatible CFG), CID: 0x%04x  No Conf Needed",
                      p_ccb->local_cid);
  release_disc_ind(p_ccb);
}

void open_channel(l2c_ccb* p_ccb) {
  // RECONFIG_FLAG records that the channel has been open. Reconfiguration clears just the IB and
  // OB bits, so this one survives it.
  p_ccb->config_done |= IB_CFG_DONE | OB_CFG_DONE | RECONFIG_FLAG;
  p_ccb->chnl_state = CST_OPEN;
  l2c_link_adjust_chnl_allocation();
  // Ends the configuration time-out. Callers start the ERTM timer after this call, so that it is
  // not stopped here.
  btu_stop_timer(&p_ccb->timer_entry);
}

void closed(l2c_ccb* p_ccb, uint16_t event, void* p_data) {
  // Without a registration there are no callbacks to run and no PSM for the security check, so the
  // event is dropped and any data buffer freed.
  if (!p_ccb->p_rcb) {
    L2CAP_TRACE_EVENT("L2CAP - LCID: 0x%04x  st: CLOSED  evt: %s p_rcb == NULL", p_ccb->local_cid,
                      l2c_csm_get_event_name(event));
    free_data(event, p_data);
    return;
  }
  switch (event) {
    case L2CEVT_LP_CONNECT_CFM:
      // The state is set before the security request because the check may complete inside the
      // call, and its result must then reach the handler of the new state.
      p_ccb->chnl_state = CST_ORIG_W4_SEC_COMP;
      sec_req(p_ccb, TRUE);
      break;
    case L2CEVT_LP_CONNECT_CFM_NEG: {
      const uint8_t status = p_data ? static_cast<l2c_conn_info*>(p_data)->status : 0;
      // 0x0B is the HCI error for an ACL connection that already exists. The block is kept, so a
      // later connect confirmation can still carry the channel on. Other HCI codes are passed to
      // connect_cfm unchanged.
      if (status == 0x0B) {
        L2CAP_TRACE_API("L2CAP - LCID: 0x%04x  st: CLOSED  connection already exists", p_ccb->local_cid);
      } else {
        release_cfm(p_ccb, status);
      }
      break;
    }
    case L2CEVT_LP_DISCONNECT_IND:
      release_disc_ind(p_ccb);
      break;
    // Reached when the check started by an upper layer's connect request completes inside the
    // call, while the channel is still closed.
    case L2CEVT_SEC_COMP:
      p_ccb->chnl_state = CST_W4_L2CAP_CONNECT_RSP;
      // While the peer's information response is outstanding nothing is sent. Its arrival sends
      // the connection request from the next state.
      if (!p_ccb->p_lcb->w4_info_rsp) send_conn_req_or_fail(p_ccb);
      break;
    case L2CEVT_SEC_COMP_NEG:
      release_cfm(p_ccb, L2CAP_CONN_SECURITY_BLOCK);
      break;
    case L2CEVT_L2CAP_CONNECT_REQ:
      set_active(p_ccb);
      p_ccb->chnl_state = CST_TERM_W4_SEC_COMP;
      // A check that finishes at once has already answered the peer or released the block, so
      // "pending" is sent just for one that is still running.
      if (sec_req(p_ccb, FALSE) == BTM_CMD_STARTED) {
        // The check may already have completed and moved the channel on.
        if (p_ccb->in_use && p_ccb->chnl_state == CST_TERM_W4_SEC_COMP)
          l2cu_send_peer_connect_rsp(p_ccb, L2CAP_CONN_PENDING, 0);
      }
      break;
    case L2CEVT_L2CA_CONNECT_REQ:
      set_active(p_ccb);
      // Unlike the link-up case, the state changes after the call. If the check completed inside
      // it, the channel has moved on or been released, and overwriting the state would undo that.
      if (sec_req(p_ccb, TRUE) == BTM_CMD_STARTED && p_ccb->in_use && p_ccb->chnl_state == CST_CLOSED)
        p_ccb->chnl_state = CST_ORIG_W4_SEC_COMP;
      break;
    case L2CEVT_L2CA_DISCONNECT_REQ:
      // No connection request has been sent from this state, so the peer needs no message.
      l2cu_release_ccb(p_ccb);
      break;
    case L2CEVT_TIMEOUT:
      release_cfm(p_ccb, L2CAP_CONN_TIMEOUT);
      break;
    default:
      free_data(event, p_data);
  }
}

void orig_w4_sec(l2c_ccb* p_ccb, uint16_t event, void* p_data) {
  switch (event) {
    case L2CEVT_LP_CONNECT_CFM:
    // The security request is made again, either because the link has now come up or because
    // l2cu_resubmit_pending_sec_req asked for it.
    case L2CEVT_SEC_RE_SEND_CMD:
      sec_req(p_ccb, TRUE);
      break;
    case L2CEVT_LP_DISCONNECT_IND:
      release_disc_ind(p_ccb);
      break;
    case L2CEVT_SEC_COMP:
      p_ccb->chnl_state = CST_W4_L2CAP_CONNECT_RSP;
      if (!p_ccb->p_lcb->w4_info_rsp) send_conn_req_or_fail(p_ccb);
      break;
    case L2CEVT_SEC_COMP_NEG: {
      l2c_lcb* p_lcb = p_ccb->p_lcb;
      // When this is the link's sole channel, the link's idle time-out is set to zero so that it
      // is not held open after the failure. The test has to come before the release, while the
      // block is still queued.
      if (p_lcb->ccb_queue.p_first_ccb == p_ccb && p_lcb->ccb_queue.p_last_ccb == p_ccb) p_lcb->idle_timeout = 0;
      release_cfm(p_ccb, L2CAP_CONN_CLIENT_SEC_FAIL);
      break;
    }
    case L2CEVT_L2CA_DISCONNECT_REQ:
      // The pending request holds this block as its reference data, so it is cancelled before the
      // block is released.
      btm_sec_abort_access_req(p_ccb->p_lcb->remote_bd_addr);
      l2cu_release_ccb(p_ccb);
      break;
    default:
      free_data(event, p_data);
  }
}

// The upper layer has not heard of the channel in this state, since connect_ind runs only after
// the check succeeds. Every release here is therefore made without a callback.
void term_w4_sec(l2c_ccb* p_ccb, uint16_t event, void* p_data) {
  switch (event) {
    case L2CEVT_LP_DISCONNECT_IND:
      btm_sec_abort_access_req(p_ccb->p_lcb->remote_bd_addr);
      l2cu_release_ccb(p_ccb);
      break;
    case L2CEVT_SEC_COMP:
      p_ccb->chnl_state = CST_W4_L2CA_CONNECT_RSP;
      // The peer's features are not known yet, so connect_ind is held back until the information
      // response arrives in the next state. The peer is told to wait meanwhile.
      if (p_ccb->p_lcb->w4_info_rsp) {
        l2cu_send_peer_connect_rsp(p_ccb, L2CAP_CONN_PENDING, 0);
      } else {
        timer(p_ccb, L2CAP_CHNL_CONNECT_TOUT);
        if (p_ccb->p_rcb->api.connect_ind)
          p_ccb->p_rcb->api.connect_ind(p_ccb->p_lcb->remote_bd_addr, p_ccb->local_cid, stored_psm(p_ccb),
                                        p_ccb->remote_id);
      }
      break;
    case L2CEVT_SEC_COMP_NEG:
      if (p_data && static_cast<l2c_conn_info*>(p_data)->status == BTM_DELAY_CHECK) {
        timer(p_ccb, 2);
      } else {
        l2cu_send_peer_connect_rsp(p_ccb, L2CAP_CONN_SECURITY_BLOCK, 0);
        l2cu_release_ccb(p_ccb);
      }
      break;
    case L2CEVT_L2CAP_DISCONNECT_REQ:
      l2cu_send_peer_disc_rsp(p_ccb->p_lcb, p_ccb->remote_id, p_ccb->local_cid, p_ccb->remote_cid);
      btm_sec_abort_access_req(p_ccb->p_lcb->remote_bd_addr);
      l2cu_release_ccb(p_ccb);
      break;
    case L2CEVT_L2CA_DISCONNECT_REQ:
      l2cu_release_ccb(p_ccb);
      break;
    case L2CEVT_TIMEOUT:
      // 0x05 is the HCI reason for an authentication failure, and it ends the whole link, not just
      // this channel. The block stays until the disconnect indication releases it. If the command
      // cannot be sent, it is tried again after 1 second.
      if (!btsnd_hcic_disconnect(p_ccb->p_lcb->handle, 0x05)) {
        L2CAP_TRACE_API("L2CAP - Calling btsnd_hcic_disconnect for handle %i failed", p_ccb->p_lcb->handle);
        timer(p_ccb, 1);
      }
      break;
    case L2CEVT_SEC_RE_SEND_CMD:
      sec_req(p_ccb, FALSE);
      break;
    default:
      free_data(event, p_data);
  }
}

// An outgoing channel the upper layer closed while its connection request
// was still unanswered. The peer may accept it yet, and then holds a channel
// of its own that only our disconnection request ends (Core v2.1, Vol 3,
// Part A, 4.3 and 4.6); forgetting the block at once would leave the peer
// configuring a channel we no longer know until its own time-out. The upper
// layer hears nothing more of it but the confirmation of its disconnect.
void w4_l2cap_con_rsp_closing(l2c_ccb* p_ccb, uint16_t event, void* p_data) {
  auto* ci = static_cast<l2c_conn_info*>(p_data);
  switch (event) {
    case L2CEVT_L2CAP_CONNECT_RSP:
      // The disconnection request needs the peer's CID, which this answer supplies. From the next
      // state the upper layer gets its disconnect confirmation.
      p_ccb->remote_cid = ci->remote_cid;
      l2cu_send_peer_disc_req(p_ccb);
      p_ccb->chnl_state = CST_W4_L2CAP_DISCONNECT_RSP;
      timer(p_ccb, L2CAP_CHNL_DISCONNECT_TOUT);
      break;
    case L2CEVT_L2CAP_CONNECT_RSP_PND:
      p_ccb->remote_cid = ci->remote_cid;
      timer(p_ccb, L2CAP_CHNL_CONNECT_TOUT_EXT);
      break;
    case L2CEVT_L2CAP_CONNECT_RSP_NEG:
    case L2CEVT_LP_DISCONNECT_IND:
    case L2CEVT_TIMEOUT:
    case L2CEVT_L2CAP_INFO_RSP:
      l2cu_release_ccb(p_ccb);
      break;
    default:
      free_data(event, p_data);
  }
}

void w4_l2cap_con_rsp(l2c_ccb* p_ccb, uint16_t event, void* p_data) {
  auto* ci = static_cast<l2c_conn_info*>(p_data);
  // Tested ahead of the switch so that no event can reach connect_cfm or connect_pnd for a channel
  // the upper layer has already closed.
  if (p_ccb->flags & CCB_FLAG_CLOSE_ON_RSP) {
    w4_l2cap_con_rsp_closing(p_ccb, event, p_data);
    return;
  }
  switch (event) {
    case L2CEVT_LP_DISCONNECT_IND: {
      p_ccb->chnl_state = CST_CLOSED;
      const uint8_t reason = p_data ? *static_cast<uint8_t*>(p_data) : 0;
      // 0x13 means the remote user ended the connection. The first such loss keeps the block in
      // the closed state, where a new link confirmation restarts the security check. The flag is
      // set on every loss, so a second one releases the channel.
      const bool keep = !(p_ccb->flags & CCB_FLAG_NO_RETRY) && p_data && reason == 0x13;
      p_ccb->flags |= CCB_FLAG_NO_RETRY;
      if (!keep) release_disc_ind(p_ccb);
      break;
    }
    case L2CEVT_L2CAP_CONNECT_RSP: {
      p_ccb->remote_cid = ci->remote_cid;
      // The state and timer are set before connect_cfm because the callback may request
      // configuration at once, and that request must be handled in the configuration state.
      p_ccb->chnl_state = CST_CONFIG;
      timer(p_ccb, L2CAP_CHNL_CFG_TIMEOUT);
      if (p_ccb->p_rcb->api.connect_cfm) p_ccb->p_rcb->api.connect_cfm(p_ccb->local_cid, L2CAP_CONN_OK);
      break;
    }
    case L2CEVT_L2CAP_CONNECT_RSP_PND:
      // A nonzero remote CID also changes how a later disconnect is handled: the peer's channel
      // can then be named, so a disconnection request goes out at once.
      p_ccb->remote_cid = ci->remote_cid;
      timer(p_ccb, L2CAP_CHNL_CONNECT_TOUT_EXT);
      if (p_ccb->p_rcb->api.connect_pnd) p_ccb->p_rcb->api.connect_pnd(p_ccb->local_cid);
      break;
    case L2CEVT_L2CAP_CONNECT_RSP_NEG:
      release_cfm(p_ccb, ci->l2cap_result);
      break;
    case L2CEVT_L2CAP_INFO_RSP:
      // The connection request held back while the peer's features were unknown goes out now.
      send_conn_req_or_fail(p_ccb);
      break;
    case L2CEVT_L2CA_DISCONNECT_REQ:
      if (p_ccb->remote_cid == 0 && p_ccb->p_lcb->w4_info_rsp) {
        l2cu_release_ccb(p_ccb);  // the request has not gone out yet
      } else if (p_ccb->remote_cid == 0) {
        // Our request is out: wait for its answer with no channel upstairs.
        p_ccb->flags |= CCB_FLAG_CLOSE_ON_RSP;
      } else {
        // A pending answer has already supplied the peer's CID, so the channel can be disconnected
        // without waiting for the final answer.
        l2cu_send_peer_disc_req(p_ccb);
        p_ccb->chnl_state = CST_W4_L2CAP_DISCONNECT_RSP;
        timer(p_ccb, L2CAP_CHNL_DISCONNECT_TOUT);
      }
      break;
    case L2CEVT_TIMEOUT:
      release_cfm(p_ccb, L2CAP_CONN_TIMEOUT);
      break;
    default:
      free_data(event, p_data);
  }
}

void w4_l2ca_con_rsp(l2c_ccb* p_ccb, uint16_t event, void* p_data) {
  auto* ci = static_cast<l2c_conn_info*>(p_data);
  switch (event) {
    case L2CEVT_LP_DISCONNECT_IND:
      release_disc_ind(p_ccb);
      break;
    // Delivers the connect_ind that was held back when the security check finished first.
    case L2CEVT_L2CAP_INFO_RSP:
      timer(p_ccb, L2CAP_CHNL_CONNECT_TOUT);
      if (p_ccb->p_rcb->api.connect_ind)
        p_ccb->p_rcb->api.connect_ind(p_ccb->p_lcb->remote_bd_addr, p_ccb->local_cid, stored_psm(p_ccb),
                                      p_ccb->remote_id);
      break;
    case L2CEVT_L2CA_CONNECT_RSP:
      // A nonzero result here is an interim answer such as "pending": the peer is told, and the
      // channel stays in this state with the longer time-out until the upper layer decides. A
      // missing or zero result accepts the channel.
      if (ci && ci->l2cap_result != 0) {
        l2cu_send_peer_connect_rsp(p_ccb, ci->l2cap_result, ci->l2cap_status);
        timer(p_ccb, L2CAP_CHNL_CONNECT_TOUT_EXT);
      } else {
        l2cu_send_peer_connect_rsp(p_ccb, L2CAP_CONN_OK, 0);
        p_ccb->chnl_state = CST_CONFIG;
        timer(p_ccb, L2CAP_CHNL_CFG_TIMEOUT);
      }
      break;
    case L2CEVT_L2CA_CONNECT_RSP_NEG:
      l2cu_send_peer_connect_rsp(p_ccb, ci ? ci->l2cap_result : L2CAP_CONN_NO_RESOURCES, ci ? ci->l2cap_status : 0);
      l2cu_release_ccb(p_ccb);
      break;
    case L2CEVT_L2CA_DISCONNECT_REQ:
      l2cu_send_peer_disc_req(p_ccb);
      p_ccb->chnl_state = CST_W4_L2CAP_DISCONNECT_RSP;
      timer(p_ccb, L2CAP_CHNL_DISCONNECT_TOUT);
      break;
    case L2CEVT_TIMEOUT:
      // The upper layer did not answer in time, so the peer is refused on its behalf and the upper
      // layer is told that the channel has gone.
      l2cu_send_peer_connect_rsp(p_ccb, L2CAP_CONN_NO_PSM, 0);
      release_disc_ind(p_ccb);
      break;
    default:
      free_data(event, p_data);
  }
}

// OB_CFG_DONE means the peer has answered our request, IB_CFG_DONE that we have answered the
// peer's. The two can finish in either order, and whichever comes second compares the modes and
// opens the channel.
void config(l2c_ccb* p_ccb, uint16_t event, void* p_data) {
  auto* cfg = static_cast<l2c_cfg_info*>(p_data);
  switch (event) {
    case L2CEVT_LP_DISCONNECT_IND:
      release_disc_ind(p_ccb);
      break;
    case L2CEVT_L2CAP_CONFIG_REQ: {
      // An acceptable request goes to the upper layer, which must answer it. One that cannot be
      // reconciled disconnects the channel. For any other result a response is sent straight from
      // cfg, and the upper layer is not involved.
      const uint8_t r = l2cu_process_peer_cfg_req(p_ccb, cfg);
      if (r == L2CAP_PEER_CFG_OK) {
        p_ccb->p_rcb->api.config_ind(p_ccb->local_cid, cfg);
      } else if (r == L2CAP_PEER_CFG_DISCONNECT) {
        l2cu_disconnect_chnl(p_ccb);
      } else {
        l2cu_send_peer_config_rsp(p_ccb, cfg);
      }
      break;
    }
    case L2CEVT_L2CAP_CONFIG_RSP: {
      l2cu_process_peer_cfg_rsp(p_ccb, cfg);
      if (cfg->result != L2CAP_CFG_PENDING) {
        p_ccb->config_done |= OB_CFG_DONE;
        if (p_ccb->config_done & IB_CFG_DONE) {
          if (p_ccb->our_cfg.fcr.mode != p_ccb->peer_cfg.fcr.mode) {
            incompatible_exit(p_ccb);
            // The block has been released, so config_cfm below must not run.
            return;
          }
          open_channel(p_ccb);
          if (p_ccb->fcrb.wait_ack) l2c_fcr_start_timer(p_ccb);
          // Data may be queued as soon as our direction is accepted. This sends what has built up
          // by the time the channel opens.
          l2c_link_check_send_pkts(p_ccb->p_lcb, nullptr, nullptr);
        }
      }
      p_ccb->p_rcb->api.config_cfm(p_ccb->local_cid, cfg);
      break;
    }
    case L2CEVT_L2CAP_CONFIG_RSP_NEG:
      btu_stop_timer(&p_ccb->timer_entry);
      // Renegotiation is tried first, and the upper layer hears of the refusal only if no new
      // proposal can be made.
      if (!l2c_fcr_renegotiate_chan(p_ccb, cfg)) p_ccb->p_rcb->api.config_cfm(p_ccb->local_cid, cfg);
      break;
    case L2CEVT_L2CAP_DISCONNECT_REQ:
      timer(p_ccb, L2CAP_CHNL_DISCONNECT_TOUT);
      // Set before the callback, because the upper layer may send its disconnect response from
      // inside it.
      p_ccb->chnl_state = CST_W4_L2CA_DISCONNECT_RSP;
      p_ccb->p_rcb->api.disconnect_ind(p_ccb->local_cid, TRUE);
      break;
    case L2CEVT_L2CAP_DATA:
      if (p_ccb->local_cid >= L2CAP_BASE_APPL_CID) {
        p_ccb->p_rcb->api.data_ind(p_ccb->local_cid, static_cast<BT_HDR*>(p_data));
      } else {
        // The subtraction is done in int, so CIDs 1 and 2 give slots -2 and -1 and fail the range
        // test. Their data is freed, as is data for a slot without a data callback.
        const int slot = p_ccb->local_cid - L2CAP_FIRST_FIXED_CHNL;
        if (slot >= 0 && slot < L2CAP_NUM_FIXED_CHNLS && l2cb.fixed_reg[slot].data_cb)
          l2cb.fixed_reg[slot].data_cb(p_ccb->p_lcb->remote_bd_addr, static_cast<BT_HDR*>(p_data));
        else
          GKI_freebuf(p_data);
      }
      break;
    case L2CEVT_L2CA_CONFIG_REQ:
      l2cu_process_our_cfg_req(p_ccb, cfg);
      l2cu_send_peer_config_req(p_ccb, cfg);
      timer(p_ccb, L2CAP_CHNL_CFG_TIMEOUT);
      break;
    case L2CEVT_L2CA_CONFIG_RSP: {
      l2cu_process_our_cfg_rsp(p_ccb, cfg);
      // A partial or pending answer is sent, but the peer's direction stays open until a final one
      // follows.
      if ((cfg->flags & 0x0001) || cfg->result == L2CAP_CFG_PENDING) {
        l2cu_send_peer_config_rsp(p_ccb, cfg);
        break;
      }
      p_ccb->peer_cfg_bits &= static_cast<uint16_t>(
          ~(L2CAP_CH_CFG_MASK_MTU | L2CAP_CH_CFG_MASK_QOS | L2CAP_CH_CFG_MASK_FLUSH_TO));
      p_ccb->config_done |= IB_CFG_DONE;
      bool opened = false;
      if (p_ccb->config_done & OB_CFG_DONE) {
        if (p_ccb->our_cfg.fcr.mode != p_ccb->peer_cfg.fcr.mode) {
          incompatible_exit(p_ccb);
          return;
        }
        open_channel(p_ccb);
        opened = true;
      }
      // Sent after the channel is marked open but before any queued data, so that the peer has our
      // answer before the first data packet. The opened flag holds the transmission back until
      // then.
      l2cu_send_peer_config_rsp(p_ccb, cfg);
      if (p_ccb->fcrb.wait_ack) l2c_fcr_start_timer(p_ccb);
      if (opened) l2c_link_check_send_pkts(p_ccb->p_lcb, nullptr, nullptr);
      break;
    }
    case L2CEVT_L2CA_CONFIG_RSP_NEG:
      // IB_CFG_DONE stays clear, so the peer has to make another request, and the configuration
      // time starts afresh for it.
      l2cu_send_peer_config_rsp(p_ccb, cfg);
      timer(p_ccb, L2CAP_CHNL_CFG_TIMEOUT);
      break;
    case L2CEVT_L2CA_DISCONNECT_REQ:
      l2cu_send_peer_disc_req(p_ccb);
      p_ccb->chnl_state = CST_W4_L2CAP_DISCONNECT_RSP;
      timer(p_ccb, L2CAP_CHNL_DISCONNECT_TOUT);
      break;
    case L2CEVT_L2CA_DATA_WRITE:
      // Data written before the peer has accepted our configuration is discarded. After that it is
      // queued, but it is not sent until the channel opens.
      if (p_ccb->config_done & OB_CFG_DONE) l2c_enqueue_peer_data(p_ccb, static_cast<BT_HDR*>(p_data));
      else GKI_freebuf(p_data);
      break;
    case L2CEVT_TIMEOUT:
      l2cu_send_peer_disc_req(p_ccb);
      release_disc_ind(p_ccb);
      break;
    default:
      free_data(event, p_data);
  }
}

void open_state(l2c_ccb* p_ccb, uint16_t event, void* p_data) {
  auto* cfg = static_cast<l2c_cfg_info*>(p_data);
  switch (event) {
    case L2CEVT_LP_DISCONNECT_IND:
      release_disc_ind(p_ccb);
      break;
    case L2CEVT_LP_QOS_VIOLATION_IND:
      if (p_ccb->p_rcb->api.qos_violation_ind) p_ccb->p_rcb->api.qos_violation_ind(p_ccb->p_lcb->remote_bd_addr);
      break;
    case L2CEVT_L2CAP_CONFIG_REQ: {
      // The channel moves to configuration provisionally, so that config_ind and any answer made
      // from inside it see the right state. The saved values let it return to open if the request
      // is answered here without the upper layer.
      const uint8_t old_state = p_ccb->chnl_state;
      const uint8_t old_done = p_ccb->config_done;
      // Both directions are reopened, so our own side must also be configured again before data
      // can flow.
      p_ccb->config_done &= static_cast<uint8_t>(~(IB_CFG_DONE | OB_CFG_DONE));
      p_ccb->chnl_state = CST_CONFIG;
      timer(p_ccb, L2CAP_CHNL_CFG_TIMEOUT);
      const uint8_t r = l2cu_process_peer_cfg_req(p_ccb, cfg);
      if (r == L2CAP_PEER_CFG_OK) {
        p_ccb->p_rcb->api.config_ind(p_ccb->local_cid, cfg);
      } else if (r == L2CAP_PEER_CFG_DISCONNECT) {
        l2cu_disconnect_chnl(p_ccb);
      } else {
        // The request was not taken up: the channel returns to open with its earlier settings, and
        // the configuration timer must not run on there.
        btu_stop_timer(&p_ccb->timer_entry);
        p_ccb->chnl_state = old_state;
        p_ccb->config_done = old_done;
        l2cu_send_peer_config_rsp(p_ccb, cfg);
      }
      break;
    }
    case L2CEVT_L2CAP_DISCONNECT_REQ:
      set_active(p_ccb);
      timer(p_ccb, L2CAP_CHNL_DISCONNECT_TOUT);
      p_ccb->chnl_state = CST_W4_L2CA_DISCONNECT_RSP;
      p_ccb->p_rcb->api.disconnect_ind(p_ccb->local_cid, TRUE);
      break;
    case L2CEVT_L2CAP_DATA:
      p_ccb->p_rcb->api.data_ind(p_ccb->local_cid, static_cast<BT_HDR*>(p_data));
      break;
    case L2CEVT_L2CA_CONFIG_REQ:
      p_ccb->config_done &= static_cast<uint8_t>(~(IB_CFG_DONE | OB_CFG_DONE));
      l2cu_process_our_cfg_req(p_ccb, cfg);
      l2cu_send_peer_config_req(p_ccb, cfg);
      timer(p_ccb, L2CAP_CHNL_CFG_TIMEOUT);
      p_ccb->chnl_state = CST_CONFIG;
      break;
    case L2CEVT_L2CA_DISCONNECT_REQ:
      set_active(p_ccb);
      l2cu_send_peer_disc_req(p_ccb);
      p_ccb->chnl_state = CST_W4_L2CAP_DISCONNECT_RSP;
      timer(p_ccb, L2CAP_CHNL_DISCONNECT_TOUT);
      break;
    case L2CEVT_L2CA_DATA_WRITE:
      l2c_enqueue_peer_data(p_ccb, static_cast<BT_HDR*>(p_data));
      // Queueing alone sends nothing. This call lets the link transmit whatever it can now.
      l2c_link_check_send_pkts(p_ccb->p_lcb, nullptr, nullptr);
      break;
    case L2CEVT_TIMEOUT:
      // In the open state the channel timer serves ERTM retransmission and monitoring, so its
      // expiry means nothing in the other modes.
      if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_ERTM_MODE) l2c_fcr_proc_tout(p_ccb);
      break;
    case L2CEVT_ACK_TIMEOUT:
      l2c_fcr_proc_ack_tout(p_ccb);
      break;
    default:
      free_data(event, p_data);
  }
}

void w4_l2cap_disc_rsp(l2c_ccb* p_ccb, uint16_t event, void* p_data) {
  switch (event) {
    case L2CEVT_LP_DISCONNECT_IND:
    case L2CEVT_TIMEOUT:
      release_disc_cfm(p_ccb, L2CAP_DISC_TIMEOUT);
      break;
    // Both sides asked to disconnect at the same time. The peer's request is answered and taken as
    // proof that it is finished, so its response to ours is not awaited.
    case L2CEVT_L2CAP_DISCONNECT_REQ:
      l2cu_send_peer_disc_rsp(p_ccb->p_lcb, p_ccb->remote_id, p_ccb->local_cid, p_ccb->remote_cid);
      release_disc_cfm(p_ccb, L2CAP_DISC_OK);
      break;
    case L2CEVT_L2CAP_DISCONNECT_RSP:
      release_disc_cfm(p_ccb, L2CAP_DISC_OK);
      break;
    default:
      free_data(event, p_data);
  }
}

void w4_l2ca_disc_rsp(l2c_ccb* p_ccb, uint16_t event, void* p_data) {
  switch (event) {
    // The upper layer was told of the peer's request and may reply with a disconnect request of
    // its own, which counts as the response. It gets no further callback.
    case L2CEVT_L2CA_DISCONNECT_REQ:
    case L2CEVT_L2CA_DISCONNECT_RSP:
      l2cu_send_peer_disc_rsp(p_ccb->p_lcb, p_ccb->remote_id, p_ccb->local_cid, p_ccb->remote_cid);
      l2cu_release_ccb(p_ccb);
      break;
    case L2CEVT_TIMEOUT:
      // The peer is answered on behalf of a silent upper layer. disconnect_ind then runs a second
      // time for this channel, now with FALSE, as it also does when the link drops in this state.
      l2cu_send_peer_disc_rsp(p_ccb->p_lcb, p_ccb->remote_id, p_ccb->local_cid, p_ccb->remote_cid);
      release_disc_ind(p_ccb);
      break;
    case L2CEVT_LP_DISCONNECT_IND:
      release_disc_ind(p_ccb);
      break;
    default:
      free_data(event, p_data);
  }
}

using StateHandler = void (*)(l2c_ccb*, uint16_t, void*);
// Indexed by chnl_state, so the order must match the CST_ values. A new state needs its handler at
// the same position.
constexpr StateHandler kStateHandlers[] = {closed,       orig_w4_sec, term_w4_sec,      w4_l2cap_con_rsp, w4_l2ca_con_rsp,
                                           config,       open_state,  w4_l2cap_disc_rsp, w4_l2ca_disc_rsp};

// Indexed by event number, from 0 to 38. The unknown entries at 9 and 31 keep the later names
// aligned with their events.
constexpr const char* kEventNames[] = {
    "LOWER_LAYER_CONNECT_CFM",     "LOWER_LAYER_CONNECT_CFM_NEG", "LOWER_LAYER_CONNECT_IND",
    "LOWER_LAYER_DISCONNECT_IND",  "LOWER_LAYER_QOS_CFM",         "LOWER_LAYER_QOS_CFM_NEG",
    "LOWER_LAYER_QOS_VIOLATION_IND", "SECURITY_COMPLETE",         "SECURITY_COMPLETE_NEG",
    "???? UNKNOWN EVENT",          "PEER_CONNECT_REQ",            "PEER_CONNECT_RSP",
    "PEER_CONNECT_RSP_PND",        "PEER_CONNECT_RSP_NEG",        "PEER_CONFIG_REQ",
    "PEER_CONFIG_RSP",             "PEER_CONFIG_RSP_NEG",         "PEER_DISCONNECT_REQ",
    "PEER_DISCONNECT_RSP",         "L2CEVT_L2CAP_INFO_RSP",       "PEER_DATA",
    "UPPER_LAYER_CONNECT_REQ",     "UPPER_LAYER_CONNECT_RSP",     "UPPER_LAYER_CONNECT_RSP_NEG",
    "UPPER_LAYER_CONFIG_REQ",      "UPPER_LAYER_CONFIG_RSP",      "UPPER_LAYER_CONFIG_RSP_NEG",
    "UPPER_LAYER_DISCONNECT_REQ",  "UPPER_LAYER_DISCONNECT_RSP",  "UPPER_LAYER_DATA_READ",
    "UPPER_LAYER_DATA_WRITE",      "???? UNKNOWN EVENT",          "TIMEOUT",
    "SEC_RE_SEND_CMD",             "L2CEVT_AMP_MOVE_REQ",         "L2CEVT_AMP_MOVE_RSP",
    "L2CEVT_AMP_MOVE_CFM",         "L2CEVT_AMP_MOVE_CFM_RSP",     "L2CEVT_ACK_TIMEOUT"};

}  // namespace

const char* l2c_csm_get_event_name(uint16_t event) {
  return event < sizeof(kEventNames) / sizeof(kEventNames[0]) ? kEventNames[event] : "???? UNKNOWN EVENT";
}

void l2c_csm_execute(l2c_ccb* p_ccb, uint16_t event, void* p_data) {
  // An event for a released block is dropped here, and a data buffer it carries is freed instead
  // of leaking.
  if (!p_ccb->in_use || p_ccb->chnl_state >= sizeof(kStateHandlers) / sizeof(kStateHandlers[0])) {
    free_data(event, p_data);
    return;
  }
  L2CAP_TRACE_EVENT("L2CAP - LCID: 0x%04x  st: %u  evt: %s", p_ccb->local_cid, p_ccb->chnl_state,
                    l2c_csm_get_event_name(event));
  // The handler may release the block, so nothing may read p_ccb after this call.
  kStateHandlers[p_ccb->chnl_state](p_ccb, event, p_data);
}

void l2c_link_sec_comp(const BD_ADDR p_bda, void* p_ref_data, uint8_t status) {
  if (status == BTM_SUCCESS_NO_SECURITY) status = BTM_SUCCESS;
  l2c_lcb* p_lcb = l2cu_find_lcb_by_bd_addr(p_bda);
  if (!p_lcb) {
    L2CAP_TRACE_WARNING("L2CAP got sec_comp for unknown BD_ADDR");
    return;
  }
  auto* p_ccb = static_cast<l2c_ccb*>(p_ref_data);
  bool found = false;
  // The block may have been released while the check was running, so its pointer is only compared
  // with the link's queue and not read until it is found there.
  for (l2c_ccb* p = p_lcb->ccb_queue.p_first_ccb; p; p = p->p_next_ccb)
    if (p == p_ccb) found = true;
  if (!found || !p_ccb->in_use) return;
  l2c_conn_info ci{};
  bdcpy(ci.bd_addr, p_bda);
  ci.status = status;
  // A delayed check raises no event now, only the 2 second timer. In the incoming security state
  // its expiry disconnects the link.
  if (status == BTM_SUCCESS) l2c_csm_execute(p_ccb, L2CEVT_SEC_COMP, &ci);
  else if (status == BTM_DELAY_CHECK) btu_start_timer(&p_ccb->timer_entry, TLE_TYPE_L2CAP_CHNL, 2);
  else l2c_csm_execute(p_ccb, L2CEVT_SEC_COMP_NEG, &ci);
}

void l2cu_resubmit_pending_sec_req(const BD_ADDR p_bda) {
  auto resubmit = [](l2c_lcb* p_lcb) {
    for (l2c_ccb* p = p_lcb->ccb_queue.p_first_ccb; p;) {
      // Read before the event runs, because the security check may complete at once and take the
      // block off the queue.
      l2c_ccb* next = p->p_next_ccb;
      // Sent to every channel of the link, but just the two states that wait for security act on
      // it. The others ignore it.
      l2c_csm_execute(p, L2CEVT_SEC_RE_SEND_CMD, nullptr);
      p = next;
    }
  };
  // A null address resubmits the requests of every link in use.
  if (p_bda) {
    l2c_lcb* p_lcb = l2cu_find_lcb_by_bd_addr(p_bda);
    if (!p_lcb) {
      L2CAP_TRACE_WARNING("l2cu_resubmit_pending_sec_req - unknown BD_ADDR");
      return;
    }
    resubmit(p_lcb);
  } else {
    for (l2c_lcb& l : l2cb.lcb_pool)
      if (l.in_use) resubmit(&l);
  }
}

void l2cu_disconnect_chnl(l2c_ccb* p_ccb) {
  // Signalling and fixed channels are not set up by a connection request, so a disconnection
  // request does not apply to them.
  if (p_ccb->local_cid < L2CAP_BASE_APPL_CID) {
    L2CAP_TRACE_DEBUG("L2CAP - disconnect_chnl CID: 0x%04x Ignored", p_ccb->local_cid);
    return;
  }
  L2CAP_TRACE_EVENT("L2CAP - disconnect_chnl CID: 0x%04x", p_ccb->local_cid);
  l2cu_send_peer_disc_req(p_ccb);
  // The peer's response is not awaited. The block is gone on return, so callers must not use it
  // again.
  release_disc_ind(p_ccb);
}
