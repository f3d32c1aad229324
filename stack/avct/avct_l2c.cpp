// AVCTP's L2CAP callbacks: the control channel (PSM 0x17, basic mode) and the
// browsing channel (PSM 0x1B, enhanced retransmission), turned into events of
// the link and browse machines.
#include <cstring>

#include "stack/avct/avct_int.h"
#include "stack/avct/avct_trace.h"

// Positional: the order must match the fields of l2c_appl_callbacks. Null entries are events this
// layer does not handle.
const l2c_appl_callbacks avct_l2c_appl = {
    avct_l2c_connect_ind_cback,    avct_l2c_connect_cfm_cback, nullptr,
    avct_l2c_config_ind_cback,     avct_l2c_config_cfm_cback,  avct_l2c_disconnect_ind_cback,
    avct_l2c_disconnect_cfm_cback, nullptr,                    avct_l2c_data_ind_cback,
    avct_l2c_congestion_ind_cback, nullptr};

const l2c_appl_callbacks avct_l2c_br_appl = {
    avct_l2c_br_connect_ind_cback,    avct_l2c_br_connect_cfm_cback, nullptr,
    avct_l2c_br_config_ind_cback,     avct_l2c_br_config_cfm_cback,  avct_l2c_br_disconnect_ind_cback,
    avct_l2c_br_disconnect_cfm_cback, nullptr,                       avct_l2c_br_data_ind_cback,
    avct_l2c_br_congestion_ind_cback, nullptr};

// Used both when answering a peer's connect and when bcb_chnl_open connects, so the channel has
// the same settings whichever side starts it.
const l2c_ertm_info avct_l2c_br_etm_opt = {L2CAP_FCR_ERTM_MODE, 0x08, GKI_POOL_ID_3, GKI_POOL_ID_3, GKI_POOL_ID_3,
                                           GKI_POOL_ID_3};
const l2c_fcr_options avct_l2c_br_fcr_opts_def = {L2CAP_FCR_ERTM_MODE, 10, 20, 2000, 12000, 0};

namespace {

// The zeroed structure leaves the other options absent, so the MTU is the one thing requested.
void ctrl_config_req(uint16_t lcid) {
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = avct_cb.mtu;
  AVCT_TRACE_DEBUG("avct_l2c snd Cfg Req");
  L2CA_ConfigReq(lcid, &cfg);
}

void br_config_req(uint16_t lcid) {
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = avct_cb.mtu_br;
  cfg.fcr_present = TRUE;
  cfg.fcr = avct_l2c_br_fcr_opts_def;
  L2CA_ConfigReq(lcid, &cfg);
}

// True when a connection bound to this link has AVCT_PASSIVE, which decides a connect collision in
// the peer's favour; AVCT_CONTROL by itself does not count.
bool is_ct(const avct_lcb* p_lcb) {
  for (const avct_ccb& c : avct_cb.ccb) {
    if (c.allocated && c.p_lcb == p_lcb) {
      AVCT_TRACE_DEBUG("avct_l2c_is_ct control:x%x", c.cc.control);
      if (c.cc.control & AVCT_PASSIVE) return true;
    }
  }
  return false;
}

void ll_close(avct_lcb* p_lcb, uint16_t result) {
  avct_lcb_evt ev{};
  ev.result = result;
  // Set before the event: its row may end in lcb_dealloc clearing the block, after which p_lcb
  // must not be written.
  p_lcb->ch_state = AVCT_CH_IDLE;
  avct_lcb_event(p_lcb, AVCT_LCB_LL_CLOSE_EVT, &ev);
}

void br_ll_close(avct_bcb* p_bcb, uint16_t result) {
  avct_lcb_evt ev{};
  ev.result = result;
  p_bcb->ch_state = AVCT_CH_IDLE;
  avct_bcb_event(p_bcb, AVCT_LCB_LL_CLOSE_EVT, &ev);
}

}  // namespace

// ------------------------------------------------------------ control channel

void avct_l2c_connect_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t, uint8_t id) {
  uint16_t result = L2CAP_CONN_OK;
  avct_lcb* p_lcb = avct_lcb_by_bd(bd_addr);
  // Accepted without asking whether a connection wants this peer; lcb_open_ind settles that and
  // closes a link nobody takes.
  if (p_lcb == nullptr) {
    p_lcb = avct_lcb_alloc(bd_addr);
    if (p_lcb == nullptr) result = L2CAP_CONN_NO_RESOURCES;
  } else if (is_ct(p_lcb) && p_lcb->ch_state != AVCT_CH_OPEN) {
    // Both sides connected at once: the peer's channel is taken, ours is
    // dropped once its confirmation comes.
    p_lcb->conflict_lcid = p_lcb->ch_lcid;
  } else {
    // A peer has one control channel, so a further one is refused.
    result = L2CAP_CONN_NO_RESOURCES;
  }
  // The accept goes out before the configuration request, as L2CAP configures a channel only once
  // it is connected.
  L2CA_ConnectRsp(bd_addr, id, lcid, result, 0);
  if (result != L2CAP_CONN_OK) return;
  p_lcb->ch_state = AVCT_CH_CFG;
  p_lcb->ch_flags = 0;
  // In a collision the block changes channels here: with ours 0x41 and the peer's 0x42,
  // conflict_lcid holds 0x41 and ch_lcid becomes 0x42. The machine stays in its opening state, and
  // bound connections are confirmed when 0x42 opens.
  p_lcb->ch_lcid = lcid;
  ctrl_config_req(lcid);
}

void avct_l2c_connect_cfm_cback(uint16_t lcid, uint16_t result) {
  avct_lcb* p_lcb = avct_lcb_by_lcid(lcid);
  if (p_lcb == nullptr) return;
  // avct_lcb_by_lcid also matches the losing channel. It must be sorted out before the state
  // check, which could return early and leave that channel connected.
  if (p_lcb->conflict_lcid == lcid) {
    // The channel that lost the collision.
    if (result == L2CAP_CONN_OK) L2CA_DisconnectReq(lcid);
    p_lcb->conflict_lcid = 0;
    return;
  }
  if (p_lcb->ch_state != AVCT_CH_CONN) return;
  if (result != L2CAP_CONN_OK) {
    ll_close(p_lcb, result);
    return;
  }
  p_lcb->ch_state = AVCT_CH_CFG;
  p_lcb->ch_flags = 0;
  ctrl_config_req(lcid);
}

void avct_l2c_config_ind_cback(uint16_t lcid, l2c_cfg_info* p_cfg) {
  avct_lcb* p_lcb = avct_lcb_by_lcid(lcid);
  if (p_lcb == nullptr || p_lcb->ch_lcid != lcid) return;
  // This limits what is sent to the peer, not what is received. A missing or zero MTU means
  // L2CAP's default.
  p_lcb->peer_mtu = (p_cfg->mtu_present && p_cfg->mtu) ? p_cfg->mtu : L2CAP_DEFAULT_MTU;
  p_cfg->result = L2CAP_CFG_OK;
  // The request structure is reused as the answer, so its options are switched off to send a plain
  // acceptance.
  p_cfg->mtu_present = FALSE;
  p_cfg->flush_to_present = FALSE;
  p_cfg->qos_present = FALSE;
  p_cfg->fcr_present = FALSE;
  p_cfg->fcs_present = FALSE;
  p_cfg->ext_flow_spec_present = FALSE;
  L2CA_ConfigRsp(lcid, p_cfg);
  // Each direction is configured on its own, and they may finish in either order. Whichever
  // callback sets the second flag (0x01 and 0x02 together) opens the channel.
  p_lcb->ch_flags |= AVCT_L2C_CFG_IND_DONE;
  if (p_lcb->ch_state == AVCT_CH_CFG && (p_lcb->ch_flags & AVCT_L2C_CFG_CFM_DONE)) {
    p_lcb->ch_state = AVCT_CH_OPEN;
    avct_lcb_event(p_lcb, AVCT_LCB_LL_OPEN_EVT, nullptr);
  }
}

void avct_l2c_config_cfm_cback(uint16_t lcid, l2c_cfg_info* p_cfg) {
  avct_lcb* p_lcb = avct_lcb_by_lcid(lcid);
  if (p_lcb == nullptr || p_lcb->ch_lcid != lcid || p_lcb->ch_state != AVCT_CH_CFG) return;
  if (p_cfg->result != L2CAP_CFG_OK) {
    AVCT_TRACE_ERROR("ERROR avct_l2c_config_cfm_cback L2CA_DisconnectReq %d ", p_lcb->ch_state);
    // Kept so that the disconnect confirmation reports why configuration failed instead of the
    // result of the disconnect.
    p_lcb->ch_result = p_cfg->result;
    L2CA_DisconnectReq(lcid);
    return;
  }
  p_lcb->ch_flags |= AVCT_L2C_CFG_CFM_DONE;
  if (p_lcb->ch_flags & AVCT_L2C_CFG_IND_DONE) {
    p_lcb->ch_state = AVCT_CH_OPEN;
    avct_lcb_event(p_lcb, AVCT_LCB_LL_OPEN_EVT, nullptr);
  }
}

void avct_l2c_disconnect_ind_cback(uint16_t lcid, BOOLEAN ack_needed) {
  // Answered before the lookup, so the peer gets its response even when no block knows the
  // channel.
  if (ack_needed) L2CA_DisconnectRsp(lcid);
  avct_lcb* p_lcb = avct_lcb_by_lcid(lcid);
  if (p_lcb == nullptr) return;
  // The end of the losing channel leaves the link and its connections alone.
  if (p_lcb->conflict_lcid == lcid) {
    p_lcb->conflict_lcid = 0;
    return;
  }
  ll_close(p_lcb, AVCT_RESULT_FAIL);
}

void avct_l2c_disconnect_cfm_cback(uint16_t lcid, uint16_t result) {
  avct_lcb* p_lcb = avct_lcb_by_lcid(lcid);
  if (p_lcb == nullptr) return;
  if (p_lcb->conflict_lcid == lcid) {
    p_lcb->conflict_lcid = 0;
    return;
  }
  ll_close(p_lcb, p_lcb->ch_result ? p_lcb->ch_result : result);
}

void avct_l2c_data_ind_cback(uint16_t lcid, BT_HDR* p_buf) {
  avct_lcb* p_lcb = avct_lcb_by_lcid(lcid);
  // The lookup also accepts the losing channel of a collision; its data must not enter the live
  // channel's reassembly.
  if (p_lcb == nullptr || p_lcb->ch_lcid != lcid) {
    AVCT_TRACE_ERROR("ERROR -> avct_l2c_data_ind_cback drop buffer");
    GKI_freebuf(p_buf);
    return;
  }
  avct_lcb_evt ev{};
  ev.p_buf = p_buf;
  avct_lcb_event(p_lcb, AVCT_LCB_LL_MSG_EVT, &ev);
}

void avct_l2c_congestion_ind_cback(uint16_t lcid, BOOLEAN is_congested) {
  avct_lcb* p_lcb = avct_lcb_by_lcid(lcid);
  if (p_lcb == nullptr || p_lcb->ch_lcid != lcid) return;
  avct_lcb_evt ev{};
  ev.cong = is_congested;
  avct_lcb_event(p_lcb, AVCT_LCB_LL_CONG_EVT, &ev);
}

// ------------------------------------------------------------ browsing channel

void avct_l2c_br_connect_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t, uint8_t id) {
  avct_lcb* p_lcb = avct_lcb_by_bd(bd_addr);
  avct_bcb* p_bcb = avct_bcb_by_lcb(p_lcb);
  // Browsing needs a control link to the same peer, and the block beside that link must be free. A
  // null link gives a null block, so one test covers both.
  if (p_bcb == nullptr || p_bcb->allocated != 0) {
    L2CA_ErtmConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_RESOURCES, 0, &avct_l2c_br_etm_opt);
    return;
  }
  p_bcb->allocated = avct_lcb_num(p_lcb);
  L2CA_ErtmConnectRsp(bd_addr, id, lcid, L2CAP_CONN_OK, 0, &avct_l2c_br_etm_opt);
  p_bcb->ch_state = AVCT_CH_CFG;
  p_bcb->ch_flags = 0;
  p_bcb->ch_lcid = lcid;
  // Stands until the peer's configuration request brings its own value.
  p_bcb->peer_mtu = L2CAP_DEFAULT_MTU;
  br_config_req(lcid);
}

void avct_l2c_br_connect_cfm_cback(uint16_t lcid, uint16_t result) {
  avct_bcb* p_bcb = avct_bcb_by_lcid(lcid);
  if (p_bcb == nullptr || p_bcb->ch_state != AVCT_CH_CONN) return;
  if (result != L2CAP_CONN_OK) {
    br_ll_close(p_bcb, result);
    return;
  }
  p_bcb->ch_state = AVCT_CH_CFG;
  p_bcb->ch_flags = 0;
  br_config_req(lcid);
}

void avct_l2c_br_config_ind_cback(uint16_t lcid, l2c_cfg_info* p_cfg) {
  avct_bcb* p_bcb = avct_bcb_by_lcid(lcid);
  if (p_bcb == nullptr) return;
  const uint16_t peer = (p_cfg->mtu_present && p_cfg->mtu) ? p_cfg->mtu : L2CAP_DEFAULT_MTU;
  const uint16_t use = peer > AVCT_MAX_BROWSE_MTU ? AVCT_MAX_BROWSE_MTU : peer;
  AVCT_TRACE_DEBUG("avct_l2c_br_config_ind_cback peer_mtu:%d use:%d", peer, use);
  p_cfg->qos_present = FALSE;
  p_cfg->flush_to_present = FALSE;
  // An MTU of 200 is refused with 335 proposed, 1000 is taken as it is, and 2000 is accepted as
  // 1691 with that value in the answer. After a refusal the done flag is not set, so the channel
  // waits for a new request.
  if (use < AVCT_MIN_BROWSE_MTU) {
    p_cfg->result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
    p_cfg->mtu_present = TRUE;
    p_cfg->mtu = AVCT_MIN_BROWSE_MTU;
    L2CA_ConfigRsp(lcid, p_cfg);
    return;
  }
  p_bcb->peer_mtu = use;
  p_cfg->result = L2CAP_CFG_OK;
  p_cfg->mtu_present = use != peer;
  p_cfg->mtu = use;
  L2CA_ConfigRsp(lcid, p_cfg);
  p_bcb->ch_flags |= AVCT_L2C_CFG_IND_DONE;
  if (p_bcb->ch_state == AVCT_CH_CFG && (p_bcb->ch_flags & AVCT_L2C_CFG_CFM_DONE)) {
    p_bcb->ch_state = AVCT_CH_OPEN;
    avct_bcb_event(p_bcb, AVCT_LCB_LL_OPEN_EVT, nullptr);
  }
}

void avct_l2c_br_config_cfm_cback(uint16_t lcid, l2c_cfg_info* p_cfg) {
  avct_bcb* p_bcb = avct_bcb_by_lcid(lcid);
  if (p_bcb == nullptr || p_bcb->ch_state != AVCT_CH_CFG) return;
  if (p_cfg->result != L2CAP_CFG_OK) {
    AVCT_TRACE_ERROR("ERROR avct_l2c_br_config_cfm_cback L2CA_DisconnectReq %d ", p_bcb->ch_state);
    // Reported by the disconnect confirmation in place of its own result.
    p_bcb->ch_result = p_cfg->result;
    L2CA_DisconnectReq(lcid);
    return;
  }
  p_bcb->ch_flags |= AVCT_L2C_CFG_CFM_DONE;
  if (p_bcb->ch_flags & AVCT_L2C_CFG_IND_DONE) {
    p_bcb->ch_state = AVCT_CH_OPEN;
    avct_bcb_event(p_bcb, AVCT_LCB_LL_OPEN_EVT, nullptr);
  }
}

void avct_l2c_br_disconnect_ind_cback(uint16_t lcid, BOOLEAN ack_needed) {
  if (ack_needed) L2CA_DisconnectRsp(lcid);
  if (avct_bcb* p_bcb = avct_bcb_by_lcid(lcid)) br_ll_close(p_bcb, AVCT_RESULT_FAIL);
}

void avct_l2c_br_disconnect_cfm_cback(uint16_t lcid, uint16_t result) {
  if (avct_bcb* p_bcb = avct_bcb_by_lcid(lcid)) br_ll_close(p_bcb, p_bcb->ch_result ? p_bcb->ch_result : result);
}

void avct_l2c_br_data_ind_cback(uint16_t lcid, BT_HDR* p_buf) {
  avct_bcb* p_bcb = avct_bcb_by_lcid(lcid);
  if (p_bcb == nullptr) {
    AVCT_TRACE_ERROR("ERROR -> avct_l2c_br_data_ind_cback drop buffer");
    GKI_freebuf(p_buf);
    return;
  }
  // The machine owns the buffer from here: the open state handles it, the others free it.
  avct_lcb_evt ev{};
  ev.p_buf = p_buf;
  avct_bcb_event(p_bcb, AVCT_LCB_LL_MSG_EVT, &ev);
}

void avct_l2c_br_congestion_ind_cback(uint16_t lcid, BOOLEAN is_congested) {
  avct_bcb* p_bcb = avct_bcb_by_lcid(lcid);
  if (p_bcb == nullptr) return;
  avct_lcb_evt ev{};
  ev.cong = is_congested;
  avct_bcb_event(p_bcb, AVCT_LCB_LL_CONG_EVT, &ev);
}
