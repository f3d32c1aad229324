// BNEP's control block, its L2CAP callbacks, the security check that guards
// the setup exchange, and the connection and address-poll timers.
#include <cstring>

#include "decoders/ksv_disp.h"
#include "stack/bnep/bnep_int.h"
#include "stack/bnep/bnep_trace.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_sec.h"
#include "stack/btu/btu.h"

// Carries a connection from the opening of its L2CAP channel to the connected state and down
// again. Either side may open the channel; both configurations must finish before the security
// check and the setup exchange, and bnep_connected() ends the sequence. The L2CAP callbacks find
// their block by channel id and move con_state, which later steps test. One timer per block drives
// retries and ends stalled connections, while a separate one polls for the local address. Where a
// failure is reported, that comes before the block is released, because the report reads the
// block.
bnep_control_block bnep_cb;

namespace {

constexpr uint32_t BTM_SEC_PROTO_BNEP = 5;

void send_config_req(bnep_bcb* p_bcb) { L2CA_ConfigReq(p_bcb->l2cap_cid, &bnep_cb.l2cap_cfg); }

// The block goes along as the reference, and bnep_sec_check_complete() receives it with the
// result.
void start_sec_check(bnep_bcb* p_bcb, BOOLEAN is_originator) {
  btm_sec_mx_access_request(p_bcb->rem_bda, BT_PSM_BNEP, is_originator, BTM_SEC_PROTO_BNEP,
                            bnepu_uuid16(p_bcb->src_uuid), bnep_sec_check_complete, p_bcb);
}

// Without a registered callback the report is dropped.
void conn_state(bnep_bcb* p_bcb, uint8_t result, BOOLEAN is_role_change) {
  if (bnep_cb.p_conn_state_cb) (*bnep_cb.p_conn_state_cb)(p_bcb->handle, p_bcb->rem_bda, result, is_role_change);
}

// Both configurations done: the setup exchange starts.
void config_done(bnep_bcb* p_bcb) {
  // The two directions may finish in either order, so both config callbacks come here and only the
  // later one gets past this test.
  if ((p_bcb->con_flags & (BNEP_FLAGS_HIS_CFG_DONE | BNEP_FLAGS_MY_CFG_DONE)) !=
      (BNEP_FLAGS_HIS_CFG_DONE | BNEP_FLAGS_MY_CFG_DONE))
    return;
  p_bcb->con_state = BNEP_STATE_SEC_CHECKING;
  // The security stage gets a limit of 200 in place of the 20 used for connecting.
  btu_start_timer(&p_bcb->conn_timer, TLE_TYPE_BNEP, BNEP_HOST_TIMEOUT);
  // The accepting side starts nothing here; its check has to wait for the peer's setup request.
  if (p_bcb->con_flags & BNEP_FLAGS_IS_ORIG) {
    BNEP_TRACE_EVENT("BNEP initiating security procedures for src uuid 0x%x", bnepu_uuid16(p_bcb->src_uuid));
    start_sec_check(p_bcb, TRUE);
  }
}

// Undoes a role change that was refused or failed its security check.
void restore_roles(bnep_bcb* p_bcb) {
  p_bcb->src_uuid = p_bcb->prv_src_uuid;
  p_bcb->dst_uuid = p_bcb->prv_dst_uuid;
}

// Compares addresses, so a timer that belongs to no block gives null.
bnep_bcb* bcb_of_timer(timer_list_ent* p_tle) {
  for (bnep_bcb& b : bnep_cb.bcb)
    if (&b.conn_timer == p_tle) return &b;
  return nullptr;
}

}  // namespace

void BNEP_Init() {
  // Zero is the idle state, so this marks all blocks free, but it releases no buffers or channels
  // they hold.
  std::memset(&bnep_cb, 0, sizeof(bnep_cb));
  BNEP_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
  bnep_cb.trace_level = BT_TRACE_LEVEL_WARNING;
  // The device may not be up yet, so the local address is polled for.
  btu_start_timer(&bnep_cb.bnep_tle, TLE_TYPE_BNEP, BNEP_ADDR_POLL_SEC);
}

uint8_t bnep_register_with_l2cap() {
  bnep_cb.l2cap_cfg = l2c_cfg_info{};
  // The present flags tell L2CAP which of the fields below count.
  bnep_cb.l2cap_cfg.mtu_present = TRUE;
  bnep_cb.l2cap_cfg.mtu = BNEP_MTU_SIZE;
  bnep_cb.l2cap_cfg.flush_to_present = TRUE;
  bnep_cb.l2cap_cfg.flush_to = 0xFFFF;
  // The table lives in bnep_cb rather than on the stack, so the pointer given to L2CAP stays valid
  // after the return.
  bnep_cb.reg_info = l2c_appl_callbacks{};
  bnep_cb.reg_info.connect_ind = bnep_l2c_connect_ind;
  bnep_cb.reg_info.connect_cfm = bnep_l2c_connect_cfm;
  bnep_cb.reg_info.config_ind = bnep_l2c_config_ind;
  bnep_cb.reg_info.config_cfm = bnep_l2c_config_cfm;
  bnep_cb.reg_info.disconnect_ind = bnep_l2c_disconnect_ind;
  bnep_cb.reg_info.disconnect_cfm = bnep_l2c_disconnect_cfm;
  bnep_cb.reg_info.data_ind = bnep_l2c_data_ind;
  bnep_cb.reg_info.congestion_status = bnep_l2c_congestion_ind;
  if (!L2CA_Register(BT_PSM_BNEP, &bnep_cb.reg_info)) {
    BNEP_TRACE_ERROR("BNEP - Registration failed");
    return BNEP_SECURITY_FAIL;
  }
  return BNEP_SUCCESS;
}

void bnep_l2c_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t, uint8_t l2cap_id) {
  bnep_bcb* p_bcb = bnepu_find_bcb_by_bd_addr(bd_addr);
  // The tests run left to right, so a block is taken only when the profile is registered and the
  // peer has none yet. A second channel from the same peer is refused, as is one for which no
  // block can be had.
  if (!bnep_cb.profile_registered || p_bcb || (p_bcb = bnepu_allocate_bcb(bd_addr)) == nullptr) {
    L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_NO_PSM, 0);
    return;
  }
  p_bcb->con_state = BNEP_STATE_CFG_SETUP;
  p_bcb->l2cap_cid = l2cap_cid;
  L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_OK, 0);
  send_config_req(p_bcb);
  btu_start_timer(&p_bcb->conn_timer, TLE_TYPE_BNEP, BNEP_CONN_TIMEOUT);
  BNEP_TRACE_EVENT("BNEP - Rcvd L2CAP conn ind, CID: 0x%x", l2cap_cid);
}

void bnep_l2c_connect_cfm(uint16_t l2cap_cid, uint16_t result) {
  bnep_bcb* p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  if (p_bcb == nullptr) {
    BNEP_TRACE_WARNING("BNEP - Rcvd conn cnf for unknown CID 0x%x", l2cap_cid);
    return;
  }
  // A good confirm counts only for a channel this side is opening. In another state it is treated
  // like an error and the block is released.
  if (p_bcb->con_state == BNEP_STATE_CONN_START && result == L2CAP_CONN_OK) {
    p_bcb->con_state = BNEP_STATE_CFG_SETUP;
    send_config_req(p_bcb);
    btu_start_timer(&p_bcb->conn_timer, TLE_TYPE_BNEP, BNEP_CONN_TIMEOUT);
    return;
  }
  BNEP_TRACE_WARNING("BNEP - Rcvd conn cnf with error: 0x%x  CID 0x%x", result, l2cap_cid);
  if (p_bcb->con_flags & BNEP_FLAGS_IS_ORIG) conn_state(p_bcb, BNEP_CONN_FAILED, FALSE);
  bnepu_release_bcb(p_bcb);
}

void bnep_l2c_config_ind(uint16_t l2cap_cid, l2c_cfg_info* p_cfg) {
  bnep_bcb* p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  if (p_bcb == nullptr) {
    BNEP_TRACE_WARNING("BNEP - Rcvd L2CAP cfg ind, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  l2c_cfg_info rsp{};
  // A peer offering 672, or no MTU, is answered with 1691 as the value to use. Its configuration
  // is not marked done, so setup waits until an acceptable request comes.
  if (!p_cfg->mtu_present || p_cfg->mtu < BNEP_MTU_SIZE) {
    BNEP_TRACE_WARNING("BNEP - Rcvd cfg ind with bad MTU %d, CID: 0x%x", p_cfg->mtu_present ? p_cfg->mtu : 0,
                       l2cap_cid);
    rsp.result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
    rsp.mtu_present = TRUE;
    rsp.mtu = BNEP_MTU_SIZE;
    L2CA_ConfigRsp(l2cap_cid, &rsp);
    return;
  }
  // A larger offer is not taken up: a peer offering 2000 still gets frames of at most 1691 bytes.
  p_bcb->rem_mtu_size = BNEP_MTU_SIZE;
  rsp.result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(l2cap_cid, &rsp);
  p_bcb->con_flags |= BNEP_FLAGS_HIS_CFG_DONE;
  config_done(p_bcb);
}

void bnep_l2c_config_cfm(uint16_t l2cap_cid, l2c_cfg_info* p_cfg) {
  bnep_bcb* p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  if (p_bcb == nullptr) {
    BNEP_TRACE_WARNING("BNEP - Rcvd L2CAP cfg cfm, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  // There is no second proposal; an answer other than OK ends the connection.
  if (p_cfg->result != L2CAP_CFG_OK) {
    if (p_bcb->con_flags & BNEP_FLAGS_IS_ORIG) conn_state(p_bcb, BNEP_CONN_FAILED_CFG, FALSE);
    L2CA_DisconnectReq(p_bcb->l2cap_cid);
    bnepu_release_bcb(p_bcb);
    return;
  }
  p_bcb->con_flags |= BNEP_FLAGS_MY_CFG_DONE;
  config_done(p_bcb);
}

void bnep_l2c_disconnect_ind(uint16_t l2cap_cid, BOOLEAN ack_needed) {
  // Answered before the lookup, so that a channel without a block is acknowledged too.
  if (ack_needed) L2CA_DisconnectRsp(l2cap_cid);
  bnep_bcb* p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  if (p_bcb == nullptr) {
    BNEP_TRACE_WARNING("BNEP - Rcvd L2CAP disc, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  BNEP_TRACE_EVENT("BNEP - Rcvd L2CAP disc, CID: 0x%x", l2cap_cid);
  // A connection lost during a role change is no longer in the connected state, so it is reported
  // as BNEP_CONN_FAILED. An incoming one that never completed goes without a report.
  if (p_bcb->con_state == BNEP_STATE_CONNECTED)
    conn_state(p_bcb, BNEP_CONN_DISCONNECTED, FALSE);
  else if (p_bcb->con_flags & (BNEP_FLAGS_IS_ORIG | BNEP_FLAGS_CONN_COMPLETED))
    conn_state(p_bcb, BNEP_CONN_FAILED, FALSE);
  bnepu_release_bcb(p_bcb);
}

void bnep_l2c_disconnect_cfm(uint16_t l2cap_cid, uint16_t result) {
  BNEP_TRACE_EVENT("BNEP - Rcvd L2CAP disc cfm, CID: 0x%x, Result 0x%x", l2cap_cid, result);
}

void bnep_l2c_congestion_ind(uint16_t l2cap_cid, BOOLEAN is_congested) {
  bnep_bcb* p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  if (p_bcb == nullptr) {
    BNEP_TRACE_WARNING("BNEP - Rcvd L2CAP cong, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  if (is_congested) {
    p_bcb->con_flags |= BNEP_FLAGS_L2CAP_CONGESTED;
    if (bnep_cb.p_tx_data_flow_cb) (*bnep_cb.p_tx_data_flow_cb)(p_bcb->handle, BNEP_TX_FLOW_OFF);
    return;
  }
  p_bcb->con_flags &= ~BNEP_FLAGS_L2CAP_CONGESTED;
  if (bnep_cb.p_tx_data_flow_cb) (*bnep_cb.p_tx_data_flow_cb)(p_bcb->handle, BNEP_TX_FLOW_ON);
  // L2CAP may report congestion again while a frame is being written, so the flag is read before
  // each one and the rest stay queued in order.
  while (!(p_bcb->con_flags & BNEP_FLAGS_L2CAP_CONGESTED)) {
    BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_dequeue(&p_bcb->xmit_q));
    if (p_buf == nullptr) break;
    // Displayed before the write, which gives the buffer away.
    DispBnep(p_buf, FALSE);
    L2CA_DataWrite(l2cap_cid, p_buf);
  }
}

void bnep_l2c_data_ind(uint16_t l2cap_cid, BT_HDR* p_buf) {
  DispBnep(p_buf, TRUE);
  // A compressed header leaves out this device's address: it must be known.
  bnep_refresh_my_bda();
  bnep_bcb* p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  if (p_bcb == nullptr) {
    BNEP_TRACE_WARNING("BNEP - Rcvd L2CAP data, unknown CID: 0x%x", l2cap_cid);
    GKI_freebuf(p_buf);
    return;
  }
  bnep_data_ind(p_bcb, p_buf);
}

void bnep_connected(bnep_bcb* p_bcb) {
  // Must be read before the flag is set below, or a first connection would be reported as a role
  // change.
  const BOOLEAN is_role_change = (p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED) ? TRUE : FALSE;
  p_bcb->con_state = BNEP_STATE_CONNECTED;
  p_bcb->con_flags |= BNEP_FLAGS_CONN_COMPLETED;
  p_bcb->con_flags &= ~BNEP_FLAGS_SETUP_RCVD;
  // Left running, the timer would close the new connection, for bnep_process_timeout() drops a
  // connected block that has no filter answer pending.
  btu_stop_timer(&p_bcb->conn_timer);
  // Filter requests use the same counter and so start with all their retries.
  p_bcb->re_transmit = 0;
  conn_state(p_bcb, BNEP_SUCCESS, is_role_change);
}

void bnep_sec_check_complete(const BD_ADDR, void* p_ref_data, uint8_t result) {
  bnep_bcb* p_bcb = nullptr;
  // The reference is only compared, not followed, until it matches a block in use, so a late
  // result for a released block is dropped.
  for (bnep_bcb& b : bnep_cb.bcb)
    if (&b == p_ref_data && b.con_state != BNEP_STATE_IDLE) p_bcb = &b;
  if (p_bcb == nullptr) return;
  if (p_bcb->con_state != BNEP_STATE_SEC_CHECKING) {
    BNEP_TRACE_WARNING("BNEP Connection in wrong state %d when security is completed", p_bcb->con_state);
    return;
  }
  const bool is_role_change = (p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED) != 0;

  // One callback serves both directions. A received setup request means that the peer asked and
  // waits for an answer.
  if (p_bcb->con_flags & BNEP_FLAGS_SETUP_RCVD) {
    if (result == BTM_SUCCESS) {
      if (bnep_cb.p_conn_ind_cb) {
        // Set before the callback, because the profile may answer from inside it and
        // BNEP_ConnectResp() insists on this state.
        p_bcb->con_state = BNEP_STATE_CONN_SETUP;
        (*bnep_cb.p_conn_ind_cb)(p_bcb->handle, p_bcb->rem_bda, &p_bcb->dst_uuid, &p_bcb->src_uuid,
                                 is_role_change ? TRUE : FALSE);
      } else {
        // With nobody to ask, the request is accepted at once, and held extension headers are then
        // handled as in BNEP_ConnectResp().
        bnep_send_conn_responce(p_bcb, BNEP_SETUP_CONN_OK);
        bnep_connected(p_bcb);
        if (BT_HDR* p_pend = p_bcb->p_pending_data) {
          p_bcb->p_pending_data = nullptr;
          zml::ByteReader r(bt_hdr_payload(p_pend), p_pend->len);
          bool ok = true;
          bnep_process_ext_headers(p_bcb, r, ok);
          GKI_freebuf(p_pend);
        }
      }
      return;
    }
    bnep_send_conn_responce(p_bcb, BNEP_SETUP_CONN_NOT_ALLOWED);
    // A failed check costs an existing connection only the role change, while a new connection is
    // closed.
    if (is_role_change) {
      restore_roles(p_bcb);
      p_bcb->con_state = BNEP_STATE_CONNECTED;
      p_bcb->con_flags &= ~BNEP_FLAGS_SETUP_RCVD;
    } else {
      L2CA_DisconnectReq(p_bcb->l2cap_cid);
      bnepu_release_bcb(p_bcb);
    }
    return;
  }

  if (result == BTM_SUCCESS) {
    // In this state a timeout makes bnep_process_timeout() send the request again.
    p_bcb->con_state = BNEP_STATE_CONN_SETUP;
    bnep_send_conn_req(p_bcb);
    btu_start_timer(&p_bcb->conn_timer, TLE_TYPE_BNEP, BNEP_CONN_TIMEOUT);
    return;
  }
  // The connection stays up with its old roles; only the change is reported as failed.
  if (is_role_change) {
    conn_state(p_bcb, BNEP_SECURITY_FAIL, TRUE);
    p_bcb->con_state = BNEP_STATE_CONNECTED;
    restore_roles(p_bcb);
  } else {
    L2CA_DisconnectReq(p_bcb->l2cap_cid);
    conn_state(p_bcb, BNEP_SECURITY_FAIL, FALSE);
    bnepu_release_bcb(p_bcb);
  }
}

bool bnep_refresh_my_bda() {
  // Once known, the address is not read again until BNEP_Init() clears the flag.
  if (bnep_cb.got_my_bd_addr) return true;
  if (!BTM_IsDeviceUp()) return false;
  BTM_GetLocalDeviceAddr(bnep_cb.my_bda);
  // A zero address counts as not yet known, so the poll goes on.
  bnep_cb.got_my_bd_addr = bd_addr_is_zero(bnep_cb.my_bda) ? FALSE : TRUE;
  return bnep_cb.got_my_bd_addr;
}

void bnep_process_timeout(timer_list_ent* p_tle) {
  if (p_tle == &bnep_cb.bnep_tle) {
    // The poll starts itself again only until the address is known.
    if (!bnep_refresh_my_bda()) btu_start_timer(&bnep_cb.bnep_tle, TLE_TYPE_BNEP, BNEP_ADDR_POLL_SEC);
    return;
  }
  bnep_bcb* p_bcb = bcb_of_timer(p_tle);
  if (p_bcb == nullptr || p_bcb->con_state == BNEP_STATE_IDLE) return;
  const bool is_orig = (p_bcb->con_flags & BNEP_FLAGS_IS_ORIG) != 0;

  if (p_bcb->con_state == BNEP_STATE_CONN_SETUP) {
    if (is_orig) {
      // The old count is tested, so values 0, 1 and 2 each send the request again. The fourth
      // timeout finds 3 and gives up, after four requests in all.
      if (p_bcb->re_transmit++ < BNEP_MAX_RETRANSMITS) {
        bnep_send_conn_req(p_bcb);
        btu_start_timer(&p_bcb->conn_timer, TLE_TYPE_BNEP, BNEP_CONN_TIMEOUT);
        return;
      }
      L2CA_DisconnectReq(p_bcb->l2cap_cid);
      conn_state(p_bcb, BNEP_CONN_FAILED, FALSE);
    } else {
      // The side that was asked has nothing to resend, so the connection is dropped without a
      // report.
      L2CA_DisconnectReq(p_bcb->l2cap_cid);
    }
    bnepu_release_bcb(p_bcb);
    return;
  }
  if (p_bcb->con_state == BNEP_STATE_CONNECTED &&
      (p_bcb->con_flags & (BNEP_FLAGS_FILTER_RESP_PEND | BNEP_FLAGS_MULTI_RESP_PEND))) {
    // Both filter kinds share one counter: with both answers pending, a timeout resends both and
    // uses up one retry.
    if (p_bcb->re_transmit++ < BNEP_MAX_RETRANSMITS) {
      if (p_bcb->con_flags & BNEP_FLAGS_FILTER_RESP_PEND) bnepu_send_peer_our_filters(p_bcb);
      if (p_bcb->con_flags & BNEP_FLAGS_MULTI_RESP_PEND) bnepu_send_peer_our_multi_filters(p_bcb);
      return;
    }
    L2CA_DisconnectReq(p_bcb->l2cap_cid);
    // An unanswered filter request ends the whole connection, and the profile sees
    // BNEP_SET_FILTER_FAIL as the reason.
    conn_state(p_bcb, BNEP_SET_FILTER_FAIL, FALSE);
    bnepu_release_bcb(p_bcb);
    return;
  }
  // Reached by blocks stalled in connecting, configuration or the security check. These get no
  // retry, and only the side that asked is told.
  BNEP_TRACE_EVENT("BNEP - CCB timeout in state: %d  CID: 0x%x", p_bcb->con_state, p_bcb->l2cap_cid);
  L2CA_DisconnectReq(p_bcb->l2cap_cid);
  if (is_orig) conn_state(p_bcb, BNEP_CONN_FAILED, FALSE);
  bnepu_release_bcb(p_bcb);
}
