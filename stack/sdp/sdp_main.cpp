// SDP connections: the control block, registration on PSM 1, the channel
// blocks through connection, configuration, data and release, and the
// channel timer.
#include <cstring>

#include "stack/btu/btu.h"
#include "stack/l2cap/l2c_api.h"
#include "stack/sdp/sdp_int.h"
#include "stack/sdp/sdp_trace.h"

// Carries each SDP channel from L2CAP connection to release, for both the querying and the
// answering role. The L2CAP callbacks find their channel block by CID, and SDP_FLAGS_IS_ORIG
// decides whether a finished channel goes to the client or the server code. A channel counts as
// connected only once both configuration directions are done, in either order. sdp_init must run
// first, because the configuration template and callback table it fills in sdp_cb are what later
// connections rely on.
sdp_cb_t sdp_cb;

namespace {

void sdp_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t psm, uint8_t l2cap_id);
void sdp_connect_cfm(uint16_t l2cap_cid, uint16_t result);
void sdp_config_ind(uint16_t l2cap_cid, l2c_cfg_info* p_cfg);
void sdp_config_cfm(uint16_t l2cap_cid, l2c_cfg_info* p_cfg);
void sdp_disconnect_ind(uint16_t l2cap_cid, BOOLEAN ack_needed);
void sdp_disconnect_cfm(uint16_t l2cap_cid, uint16_t result);
void sdp_data_ind(uint16_t l2cap_cid, BT_HDR* p_msg);

// Reached from whichever configuration callback completes second. An accepted channel gets its
// inactivity timer here, while an originated one is handed straight to the client code.
void sdp_connected(sdp_ccb* p_ccb) {
  p_ccb->con_state = SDP_STATE_CONNECTED;
  if (p_ccb->con_flags & SDP_FLAGS_IS_ORIG)
    sdp_disc_connected(p_ccb);
  else
    btu_start_timer(&p_ccb->timer_entry, TLE_TYPE_SDP, SDP_INACT_TIMEOUT);
}

void sdp_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t, uint8_t l2cap_id) {
  sdp_ccb* p_ccb = sdpu_allocate_ccb();
  if (!p_ccb) {
    // Every channel block is taken: refuse at once, so that L2CAP releases
    // its channel block instead of holding it until the peer gives up.
    SDP_TRACE_WARNING("SDP - no spare CCB for peer's connection, CID: 0x%x", l2cap_cid);
    L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_NO_RESOURCES, 0);
    return;
  }
  // The block skips SDP_STATE_CONN_SETUP because accepting completes the connection. The CID must
  // be stored before configuration starts, as the configuration callbacks find the block by it.
  p_ccb->con_state = SDP_STATE_CFG_SETUP;
  bdcpy(p_ccb->device_address, bd_addr);
  p_ccb->connection_id = l2cap_cid;
  L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, 0, 0);
  // A local copy is passed, so the template shared by all channels stays out of the call's reach.
  l2c_cfg_info cfg = sdp_cb.l2cap_my_cfg;
  L2CA_ConfigReq(l2cap_cid, &cfg);
}

// Folds L2CAP connect results into the API's status codes; a value not listed becomes
// SDP_CONN_FAILED, so the caller always gets an error from here.
uint16_t conn_result_to_status(uint16_t result) {
  switch (result) {
    case 0x05: case 0x06: case 0x0E: case 0x18: case 0x29: return SDP_SECURITY_ERR;
    case 0x0F: return SDP_CONN_REJECTED;
    default: return SDP_CONN_FAILED;
  }
}

void sdp_connect_cfm(uint16_t l2cap_cid, uint16_t result) {
  sdp_ccb* p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (!p_ccb) {
    SDP_TRACE_WARNING("SDP - Rcvd conn cnf for unknown CID 0x%x", l2cap_cid);
    return;
  }
  if (result == 0 && p_ccb->con_state == SDP_STATE_CONN_SETUP) {
    p_ccb->con_state = SDP_STATE_CFG_SETUP;
    l2c_cfg_info cfg = sdp_cb.l2cap_my_cfg;
    L2CA_ConfigReq(l2cap_cid, &cfg);
    return;
  }
  SDP_TRACE_WARNING("SDP - Rcvd conn cnf with error: 0x%x  CID 0x%x", result, l2cap_cid);
  // The callback is saved first because the block must not be read after its release. Calling it
  // last also lets it start a new query with this block already given back.
  sdp_disc_cmpl_cb cb = p_ccb->p_cb;
  sdpu_release_ccb(p_ccb);
  if (cb) cb(conn_result_to_status(result));
}

void sdp_config_ind(uint16_t l2cap_cid, l2c_cfg_info* p_cfg) {
  sdp_ccb* p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (!p_ccb) {
    SDP_TRACE_WARNING("SDP - Rcvd L2CAP cfg ind, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  // Only basic mode is accepted. The refusal names that mode and leaves SDP_FLAGS_HIS_CFG_DONE
  // clear, so the channel cannot become connected until a later request from the peer is accepted.
  if (p_cfg->fcr_present && p_cfg->fcr.mode != L2CAP_FCR_BASIC_MODE) {
    SDP_TRACE_DEBUG("sdp_config_ind(CONFIG) -> Please try again with BASIC mode");
    p_cfg->fcr.mode = L2CAP_FCR_BASIC_MODE;
    p_cfg->result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
    p_cfg->mtu_present = FALSE;
    p_cfg->flush_to_present = FALSE;
    L2CA_ConfigRsp(l2cap_cid, p_cfg);
    SDP_TRACE_WARNING("SDP - Rcvd cfg ind, Unacceptable Parameters sent cfg cfm, CID: 0x%x", l2cap_cid);
    return;
  }
  // Caps the peer's MTU at SDP_MTU_SIZE and uses that cap when none is given: 600 or absent gives
  // 256, 100 stays 100, and 20 is raised to 48 by the check below.
  p_ccb->rem_mtu_size = (!p_cfg->mtu_present || p_cfg->mtu > SDP_MTU_SIZE) ? SDP_MTU_SIZE : p_cfg->mtu;
  // No L2CAP channel has an MTU below 48 (Core v2.1, Vol 3, Part A, 5.1);
  // the response sizes are computed from it.
  if (p_ccb->rem_mtu_size < L2CAP_MIN_MTU) p_ccb->rem_mtu_size = L2CAP_MIN_MTU;
  p_cfg->mtu_present = FALSE;
  p_cfg->flush_to_present = FALSE;
  p_cfg->result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(l2cap_cid, p_cfg);
  p_ccb->con_flags |= SDP_FLAGS_HIS_CFG_DONE;
  if (p_ccb->con_flags & SDP_FLAGS_MY_CFG_DONE) sdp_connected(p_ccb);
}

void sdp_config_cfm(uint16_t l2cap_cid, l2c_cfg_info* p_cfg) {
  sdp_ccb* p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (!p_ccb) {
    SDP_TRACE_WARNING("SDP - Rcvd L2CAP cfg cfm, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  // A refusal that carries a retransmission mode is answered by a new request without that option;
  // a refusal for another reason ends the connection with SDP_CFG_FAILED.
  if (p_cfg->result == L2CAP_CFG_OK) {
    p_ccb->con_flags |= SDP_FLAGS_MY_CFG_DONE;
    if (p_ccb->con_flags & SDP_FLAGS_HIS_CFG_DONE) sdp_connected(p_ccb);
  } else if (p_cfg->fcr_present) {
    l2c_cfg_info cfg = sdp_cb.l2cap_my_cfg;
    cfg.fcr_present = FALSE;
    L2CA_ConfigReq(l2cap_cid, &cfg);
  } else {
    sdp_disconnect(p_ccb, SDP_CFG_FAILED);
  }
}

void sdp_disconnect_ind(uint16_t l2cap_cid, BOOLEAN ack_needed) {
  sdp_ccb* p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (!p_ccb) {
    SDP_TRACE_WARNING("SDP - Rcvd L2CAP disc, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  if (ack_needed) L2CA_DisconnectRsp(l2cap_cid);
  sdp_disc_cmpl_cb cb = p_ccb->p_cb;
  // The state must be read before the release. A peer that closes a connected channel yields
  // SDP_SUCCESS, whereas a close during setup yields SDP_CONN_FAILED.
  uint16_t status = p_ccb->con_state == SDP_STATE_CONNECTED ? SDP_SUCCESS : SDP_CONN_FAILED;
  sdpu_release_ccb(p_ccb);
  if (cb) cb(status);
}

void sdp_disconnect_cfm(uint16_t l2cap_cid, uint16_t) {
  sdp_ccb* p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (!p_ccb) {
    SDP_TRACE_WARNING("SDP - Rcvd L2CAP disc cfm, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  sdp_disc_cmpl_cb cb = p_ccb->p_cb;
  // This is the result sdp_disconnect stored when it asked for the disconnect.
  uint16_t reason = p_ccb->disconnect_reason;
  sdpu_release_ccb(p_ccb);
  if (cb) cb(reason);
}

void sdp_data_ind(uint16_t l2cap_cid, BT_HDR* p_msg) {
  sdp_ccb* p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (!p_ccb) {
    SDP_TRACE_WARNING("SDP - Rcvd L2CAP data, unknown CID: 0x%x", l2cap_cid);
  } else if (p_ccb->con_state != SDP_STATE_CONNECTED) {
    SDP_TRACE_WARNING("SDP - Ignored L2CAP data while in state: %d, CID: 0x%x", p_ccb->con_state, l2cap_cid);
  } else if (p_ccb->con_flags & SDP_FLAGS_IS_ORIG) {
    sdp_disc_server_rsp(p_ccb, p_msg);
  } else {
    sdp_server_handle_client_req(p_ccb, p_msg);
  }
  // The message is freed here on every path, dropped or handled, so the client and server handlers
  // must neither free it nor keep pointers into it.
  GKI_freebuf(p_msg);
}

}  // namespace

void sdp_init() {
  // Clears the local record database along with the channel blocks, so records have to be added
  // after this call.
  sdp_cb = sdp_cb_t{};
  sdp_cb.l2cap_my_cfg.mtu_present = TRUE;
  sdp_cb.l2cap_my_cfg.mtu = SDP_MTU_SIZE;
  sdp_cb.l2cap_my_cfg.flush_to_present = TRUE;
  sdp_cb.l2cap_my_cfg.flush_to = 0xFFFF;
  sdp_cb.max_attr_list_size = SDP_MAX_ATTR_LIST_BYTES;
  sdp_cb.max_recs_per_search = SDP_MAX_DISC_SERVER_RECS;

  // Security is registered once per role, and a failure returns before L2CA_Register, leaving the
  // PSM unregistered.
  if (!BTM_SetSecurityLevel(FALSE, "Service Discovery", 0, 0, SDP_PSM, 0, 0)) {
    SDP_TRACE_ERROR("Security Registration Server failed");
    return;
  }
  if (!BTM_SetSecurityLevel(TRUE, "Service Discovery", 0, 0, SDP_PSM, 0, 0)) {
    SDP_TRACE_ERROR("Security Registration for Client failed");
    return;
  }
  sdp_cb.reg_info.connect_ind = sdp_connect_ind;
  sdp_cb.reg_info.connect_cfm = sdp_connect_cfm;
  sdp_cb.reg_info.config_ind = sdp_config_ind;
  sdp_cb.reg_info.config_cfm = sdp_config_cfm;
  sdp_cb.reg_info.disconnect_ind = sdp_disconnect_ind;
  sdp_cb.reg_info.disconnect_cfm = sdp_disconnect_cfm;
  sdp_cb.reg_info.data_ind = sdp_data_ind;
  if (!L2CA_Register(SDP_PSM, &sdp_cb.reg_info)) SDP_TRACE_ERROR("SDP Registration failed");
}

sdp_ccb* sdp_conn_originate(const BD_ADDR p_bd_addr) {
  sdp_ccb* p_ccb = sdpu_allocate_ccb();
  if (!p_ccb) {
    SDP_TRACE_WARNING("SDP - no spare CCB for orig");
    return nullptr;
  }
  // This flag later routes connection completion and incoming data to the client code.
  p_ccb->con_flags |= SDP_FLAGS_IS_ORIG;
  p_ccb->con_state = SDP_STATE_CONN_SETUP;
  bdcpy(p_ccb->device_address, p_bd_addr);
  uint16_t cid = L2CA_ConnectReq(SDP_PSM, p_bd_addr);
  if (cid == 0) {
    SDP_TRACE_WARNING("SDP - Originate failed");
    sdpu_release_ccb(p_ccb);
    return nullptr;
  }
  p_ccb->connection_id = cid;
  return p_ccb;
}

void sdp_disconnect(sdp_ccb* p_ccb, uint16_t reason) {
  // The query ends here: a response that still arrives before the
  // disconnect confirmation is dropped, and the result stays this one.
  p_ccb->disc_state = SDP_DISC_ENDED;
  if (p_ccb->connection_id != 0) {
    L2CA_DisconnectReq(p_ccb->connection_id);
    p_ccb->disconnect_reason = reason;
  }
  // With the connection still being set up, the block is released and the result reported at once,
  // so the caller must not touch p_ccb afterwards. In later states the block lives on until
  // sdp_disconnect_cfm reports the stored reason.
  if (p_ccb->con_state == SDP_STATE_CONN_SETUP) {
    sdp_disc_cmpl_cb cb = p_ccb->p_cb;
    sdpu_release_ccb(p_ccb);
    if (cb) cb(reason);
  }
}

void sdp_conn_timeout(void* p) {
  auto* p_ccb = static_cast<sdp_ccb*>(p);
  if (!p_ccb) return;
  SDP_TRACE_EVENT("SDP - CCB timeout in state: %d  CID: 0x%x", p_ccb->con_state, p_ccb->connection_id);
  // The block is released without waiting for the confirmation, so the CID has to be used before
  // that.
  L2CA_DisconnectReq(p_ccb->connection_id);
  sdp_disc_cmpl_cb cb = p_ccb->p_cb;
  sdpu_release_ccb(p_ccb);
  if (cb) cb(SDP_CONN_FAILED);
}

uint16_t sdp_set_max_attr_list_size(uint16_t max_size) {
  // Keeps the list size at least 16 bytes below the local MTU and returns the value in force: with
  // an MTU of 256, 240 is kept, while 241 or more becomes 240.
  if (max_size >= sdp_cb.l2cap_my_cfg.mtu - 15) max_size = static_cast<uint16_t>(sdp_cb.l2cap_my_cfg.mtu - 16);
  sdp_cb.max_attr_list_size = max_size;
  return max_size;
}

void SDP_SetIdleTimeout(const BD_ADDR, uint16_t) {}
