// L2CAP's upper API: registration, channel set-up and answers,
// configuration entry points, data writes, flushing, link settings, ping,
// fixed channels and local loopback.
#include <cstring>

#include "stack/btm/btm_api.h"
#include "stack/btm/btm_cb.h"
#include "stack/btu/btu.h"
#include "stack/btu/hcimsgs.h"
#include "stack/l2cap/l2c_int.h"
#include "stack/l2cap/l2c_trace.h"

namespace {

// Checks calls from upper layers, finds the control blocks they refer to and turns them into
// events for the channel state machine, l2c_csm_execute. A PSM has to be registered first; a
// connect request then looks up that registration, finds or creates the link, and returns the
// local CID by which configuration, data and disconnect calls name the channel. Fixed channels
// take another path: they are found by peer address and slot, and their data is queued without the
// state machine. Links, channels, fixed registrations and defaults all live in the shared l2cb, so
// a block found in one call may be gone by the next and is looked up afresh.
constexpr BD_ADDR kBdAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Packs the first four address bytes for the %08x%04x traces, with bda_lo supplying the last two:
// bytes 1 to 6 print as 010203040506. The cast matters because a[0] would otherwise be promoted to
// int, and a byte of 0x80 or more shifted by 24 does not fit there.
uint32_t bda_hi(const BD_ADDR a) { return (uint32_t(a[0]) << 24) | (a[1] << 16) | (a[2] << 8) | a[3]; }
uint32_t bda_lo(const BD_ADDR a) { return (a[4] << 8) | a[5]; }

// The range test comes first because it keeps the index inside fixed_reg. A slot counts as
// registered only when link_cb is set, which is why L2CA_ConnectFixedChnl can call link_cb without
// testing it again.
bool valid_fixed(uint16_t cid) {
  return cid >= L2CAP_FIRST_FIXED_CHNL && cid <= L2CAP_LAST_FIXED_CHNL &&
         l2cb.fixed_reg[cid - L2CAP_FIRST_FIXED_CHNL].link_cb != nullptr;
}

// A null p leaves the channel's present settings alone, which is how the plain connect calls work.
// Otherwise the settings are copied, so the caller's struct is not needed afterwards.
void apply_ertm_info(l2c_ccb* p_ccb, const l2c_ertm_info* p) {
  if (!p) return;
  p_ccb->ertm_info = *p;
  // A pool id of 0xFF asks for the default pool. It must be replaced before the receive MTU is
  // worked out below, since that looks up the buffer size by user_rx_pool_id; a pool with
  // 1000-byte buffers would give 1000 - 17 = 983.
  for (uint8_t* id : {&p_ccb->ertm_info.user_rx_pool_id, &p_ccb->ertm_info.user_tx_pool_id,
                      &p_ccb->ertm_info.fcr_rx_pool_id, &p_ccb->ertm_info.fcr_tx_pool_id})
    if (*id == 0xFF) *id = GKI_POOL_ID_3;
  p_ccb->max_rx_mtu = static_cast<uint16_t>(GKI_get_pool_bufsize(p_ccb->ertm_info.user_rx_pool_id) - 17);
}

// Takes over p_data whatever the outcome: each refusal frees it here, and an accepted buffer goes
// to the state machine, so the caller must not touch it again. L2CAP_DW_CONGESTED is not a
// refusal; the buffer was accepted, but the channel is now congested.
uint8_t l2c_data_write(uint16_t cid, BT_HDR* p_data, uint16_t flags) {
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (!p_ccb) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_DataWrite, CID: %d", cid);
    GKI_freebuf(p_data);
    return L2CAP_DW_FAILED;
  }
  if (p_data->len > p_ccb->peer_cfg.mtu) {
    L2CAP_TRACE_WARNING("L2CAP - CID: 0x%04x  cannot send message bigger than peer's mtu size", cid);
    GKI_freebuf(p_data);
    return L2CAP_DW_FAILED;
  }
  // A basic-mode buffer needs the headroom of both headers; a write the
  // channel cannot take now (not open, or our direction not configured) is
  // freed and reported as not sent.
  if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE && p_data->offset < L2CAP_PKT_OVERHEAD + L2CAP_ACL_HDR_LEN) {
    L2CAP_TRACE_WARNING("L2CAP - CID: 0x%04x  no room for the headers, offset %u", cid, p_data->offset);
    GKI_freebuf(p_data);
    return L2CAP_DW_FAILED;
  }
  const bool writable = p_ccb->chnl_state == CST_OPEN ||
                        (p_ccb->chnl_state == CST_CONFIG && (p_ccb->config_done & OB_CFG_DONE));
  if (!writable) {
    L2CAP_TRACE_WARNING("L2CAP - CID: 0x%04x  write in state %d dropped", cid, p_ccb->chnl_state);
    GKI_freebuf(p_data);
    return L2CAP_DW_FAILED;
  }
  p_data->layer_specific = flags;
  // While this flag stands, further writes are freed and lost, so a caller told L2CAP_DW_CONGESTED
  // has to hold its data back until the congestion ends.
  if (p_ccb->cong_sent) {
    L2CAP_TRACE_ERROR("L2CAP - CID: 0x%04x cannot send, already congested  xmit_hold_q.count: %u  buff_quota: %u",
                      cid, p_ccb->xmit_hold_q.count, p_ccb->buff_quota);
    GKI_freebuf(p_data);
    return L2CAP_DW_FAILED;
  }
  l2c_csm_execute(p_ccb, L2CEVT_L2CA_DATA_WRITE, p_data);
  // The write may have ended the channel.
  if (p_ccb->in_use && p_ccb->cong_sent) return L2CAP_DW_CONGESTED;
  return L2CAP_DW_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration.

uint16_t L2CA_Register(uint16_t psm, const l2c_appl_callbacks* p_cb_info) {
  L2CAP_TRACE_API("L2CAP - L2CA_Register() called for PSM: 0x%04x", psm);
  // These four callbacks are mandatory. connect_ind may be left out, and for a PSM from 0x1001 up
  // its absence selects the virtual PSM path below.
  if (!p_cb_info || !p_cb_info->config_ind || !p_cb_info->config_cfm || !p_cb_info->disconnect_ind ||
      !p_cb_info->data_ind) {
    L2CAP_TRACE_ERROR("L2CAP - no cb registering PSM: 0x%04x", psm);
    return 0;
  }
  // A valid PSM has an odd low byte and an even high byte. 0x0011 & 0x0101 gives 0x0001 and
  // passes; 0x0010 gives 0 and 0x0101 gives 0x0101, so both are refused.
  if ((psm & 0x0101) != 0x0001) {
    L2CAP_TRACE_ERROR("L2CAP - invalid PSM value, PSM: 0x%04x", psm);
    return 0;
  }
  uint16_t vpsm = psm;
  // A client that accepts no incoming connections gets a virtual PSM, the first free even number
  // from 0x1002. Even numbers fail the test above, so they cannot clash with a real PSM, and
  // several such clients can share one real PSM.
  if (psm >= 0x1001 && !p_cb_info->connect_ind) {
    for (vpsm = 0x1002; vpsm < 0x8000; vpsm = static_cast<uint16_t>(vpsm + 2))
      if (!l2cu_find_rcb_by_psm(vpsm)) break;
  }
  // Registering a PSM that already has a block reuses it and replaces its callbacks, which also
  // takes effect for channels already pointing to that block.
  l2c_rcb* p_rcb = l2cu_find_rcb_by_psm(vpsm);
  if (!p_rcb) p_rcb = l2cu_allocate_rcb(vpsm);
  if (!p_rcb) {
    L2CAP_TRACE_WARNING("L2CAP - no RCB available, PSM: 0x%04x  vPSM: 0x%04x", psm, vpsm);
    return 0;
  }
  p_rcb->api = *p_cb_info;
  p_rcb->real_psm = psm;
  // The caller must keep this value, not the PSM it passed in: L2CA_ErtmConnectReq and
  // L2CA_Deregister look up the registration by it. The real number survives in real_psm.
  return vpsm;
}

// Every channel of the registration, on every link, is disconnected (not
// only a link's first channel), so none keeps the released callbacks.
void L2CA_Deregister(uint16_t psm) {
  L2CAP_TRACE_API("L2CAP - L2CA_Deregister() called for PSM: 0x%04x", psm);
  // Expects the number L2CA_Register returned, which differs from the real PSM when a virtual one
  // was given out.
  l2c_rcb* p_rcb = l2cu_find_rcb_by_psm(psm);
  if (!p_rcb) {
    L2CAP_TRACE_WARNING("L2CAP - PSM: 0x%04x not found for deregistration", psm);
    return;
  }
  for (l2c_lcb& l : l2cb.lcb_pool) {
    if (!l.in_use || l.link_state == LST_DISCONNECTING) continue;
    for (l2c_ccb* c = l.ccb_queue.p_first_ccb; c;) {
      // Read before the state machine runs, because the disconnect may release this channel and
      // its link to the next one.
      l2c_ccb* next = c->p_next_ccb;
      if (c->p_rcb == p_rcb && c->chnl_state != CST_W4_L2CAP_DISCONNECT_RSP &&
          c->chnl_state != CST_W4_L2CA_DISCONNECT_RSP)
        l2c_csm_execute(c, L2CEVT_L2CA_DISCONNECT_REQ, nullptr);
      // Ending the last channel may release the whole link, and the saved next pointer would then
      // no longer belong to it.
      if (!l.in_use) break;
      c = next;
    }
  }
  // A channel left waiting for the peer's disconnect response keeps no
  // pointer to the released registration's callbacks.
  for (l2c_ccb& c : l2cb.ccb_pool)
    if (c.in_use && c.p_rcb == p_rcb) c.p_rcb = nullptr;
  l2cu_release_rcb(p_rcb);
}

// Steps through odd numbers from the last one tried, kept in l2cb.dyn_psm, and starts again at
// 0x1001 once the next step would pass 0xFEFF. The number is not reserved; it becomes taken only
// when the caller passes it to L2CA_Register.
uint16_t L2CA_AllocatePSM() {
  for (;;) {
    if (l2cb.dyn_psm + 2 > 0xFEFF) {
      l2cb.dyn_psm = 0x1001;
    } else {
      l2cb.dyn_psm = static_cast<uint16_t>(l2cb.dyn_psm + 2);
      // Keeps the high byte even, as L2CA_Register demands: 0x10FF + 2 is 0x1101, which has bit
      // 0x0100 set, so it moves on to 0x1201.
      if (l2cb.dyn_psm & 0x0100) l2cb.dyn_psm = static_cast<uint16_t>(l2cb.dyn_psm + 0x0100);
    }
    // Numbers from 0x5AE1 to 0x5AFF are never handed out; the loop steps through them two at a
    // time.
    if (l2cb.dyn_psm >= 0x5AE1 && l2cb.dyn_psm <= 0x5AFF) continue;
    if (!l2cu_find_rcb_by_psm(l2cb.dyn_psm)) return l2cb.dyn_psm;
  }
}

BOOLEAN L2CA_RegisterFixedChannel(uint16_t cid, const l2c_fixed_chnl_reg* p_freg) {
  if (cid < L2CAP_FIRST_FIXED_CHNL || cid > L2CAP_LAST_FIXED_CHNL || !p_freg) {
    L2CAP_TRACE_ERROR("L2CA_RegisterFixedChannel()  Invalid CID: 0x%04x", cid);
    return FALSE;
  }
  // The registration is copied and replaces any earlier one for this CID. Storing one whose
  // link_cb is null makes valid_fixed fail, which stops new connects and sends on the channel but
  // does not remove channels that already exist.
  l2cb.fixed_reg[cid - L2CAP_FIRST_FIXED_CHNL] = *p_freg;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Channels.

uint16_t L2CA_ConnectReq(uint16_t psm, const BD_ADDR bd_addr) { return L2CA_ErtmConnectReq(psm, bd_addr, nullptr); }

// Returns the local CID, or 0 when nothing was started. A non-zero result means only that the
// attempt is under way; the channel still has to be connected and configured before L2CA_DataWrite
// accepts data for it. psm is the number L2CA_Register returned, so it may be a virtual one.
uint16_t L2CA_ErtmConnectReq(uint16_t psm, const BD_ADDR bd_addr, const l2c_ertm_info* p_ertm_info) {
  L2CAP_TRACE_API("L2CA_ErtmConnectReq()  PSM: 0x%04x  BDA: %08x%04x  p_ertm_info: 0x%08lx allowed:0x%x preferred:%d",
                  psm, bda_hi(bd_addr), bda_lo(bd_addr),
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p_ertm_info)),
                  p_ertm_info ? p_ertm_info->allowed_modes : 0, p_ertm_info ? p_ertm_info->preferred_mode : 0);
  if (!BTM_IsDeviceUp()) {
    L2CAP_TRACE_WARNING("L2CAP connect req - BTU not ready");
    return 0;
  }
  l2c_rcb* p_rcb = l2cu_find_rcb_by_psm(psm);
  if (!p_rcb) {
    L2CAP_TRACE_WARNING("L2CAP - no RCB for L2CA_conn_req, PSM: 0x%04x", psm);
    return 0;
  }
  l2c_lcb* p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr);
  bool created = false;
  if (!p_lcb) {
    p_lcb = l2cu_allocate_lcb(bd_addr, FALSE);
    if (!p_lcb) {
      L2CAP_TRACE_WARNING("L2CAP - conn not started for PSM: 0x%04x  p_lcb: 0x%08lx", psm, 0ul);
      return 0;
    }
    // A channel block is made sure of before paging, so that a link made
    // for this request never outlives a request that cannot proceed.
    if (!l2cb.p_free_ccb_first) {
      L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_conn_req, PSM: 0x%04x", psm);
      l2cu_release_lcb(p_lcb);
      return 0;
    }
    if (!l2cu_create_conn(p_lcb)) {
      L2CAP_TRACE_WARNING("L2CAP - conn not started for PSM: 0x%04x  p_lcb: 0x%08lx", psm, 0ul);
      return 0;
    }
    created = true;
  }
  l2c_ccb* p_ccb = l2cu_allocate_ccb(p_lcb, 0);
  if (!p_ccb) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_conn_req, PSM: 0x%04x", psm);
    // Only a link made for this request is released. One that was there before may be carrying
    // other channels.
    if (created) l2cu_release_lcb(p_lcb);
    return 0;
  }
  p_ccb->p_rcb = p_rcb;
  apply_ertm_info(p_ccb, p_ertm_info);
  // Saved before the state machine runs, as that may release the channel block and p_ccb could
  // then no longer be read.
  const uint16_t cid = p_ccb->local_cid;
  // A connected link starts the channel at once, and one being torn down parks it in p_pending_ccb
  // for a later retry. In the remaining link states no event is sent here; the channel stays
  // attached to the link while that is being set up.
  if (p_lcb->link_state == LST_CONNECTED) {
    l2c_csm_execute(p_ccb, L2CEVT_L2CA_CONNECT_REQ, nullptr);
  } else if (p_lcb->link_state == LST_DISCONNECTING) {
    L2CAP_TRACE_DEBUG("L2CAP API - link disconnecting: RETRY LATER");
    p_lcb->p_pending_ccb = p_ccb;
  }
  L2CAP_TRACE_API("L2CAP - L2CA_conn_req(psm: 0x%04x) returned CID: 0x%04x", psm, cid);
  return cid;
}

BOOLEAN L2CA_ConnectRsp(const BD_ADDR bd_addr, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status) {
  return L2CA_ErtmConnectRsp(bd_addr, id, lcid, result, status, nullptr);
}

BOOLEAN L2CA_ErtmConnectRsp(const BD_ADDR bd_addr, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status,
                            const l2c_ertm_info* p_ertm_info) {
  L2CAP_TRACE_API("L2CA_ErtmConnectRsp()  CID: 0x%04x  Result: %d  Status: %d  BDA: %08x%04x  p_ertm_info:0x%08lx",
                  lcid, result, status, bda_hi(bd_addr), bda_lo(bd_addr),
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p_ertm_info)));
  l2c_lcb* p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr);
  if (!p_lcb) {
    L2CAP_TRACE_WARNING("L2CAP - no LCB for L2CA_conn_rsp");
    return FALSE;
  }
  // The search is limited to this peer's link, so a CID belonging to another peer is not answered
  // by mistake.
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(p_lcb, lcid);
  if (!p_ccb) {
    L2CAP_TRACE_ERROR("L2CAP - no CCB for L2CA_conn_rsp");
    return FALSE;
  }
  // remote_id is the identifier of the peer's connect request. The answer must carry the same one,
  // so a late answer to an earlier request is turned away.
  if (p_ccb->remote_id != id) {
    L2CAP_TRACE_ERROR("L2CAP - bad id in L2CA_conn_rsp. Exp: %d  Got: %d", p_ccb->remote_id, id);
    return FALSE;
  }
  apply_ertm_info(p_ccb, p_ertm_info);
  // Plain acceptance carries no data. A pending result uses the same event but brings ci along, so
  // the state machine can tell the two apart by the null pointer; the other results go out as the
  // negative event. ci lives on this stack frame and is valid only during the call.
  if (result == L2CAP_CONN_OK) {
    l2c_csm_execute(p_ccb, L2CEVT_L2CA_CONNECT_RSP, nullptr);
  } else {
    l2c_conn_info ci{};
    ci.l2cap_result = result;
    ci.l2cap_status = status;
    l2c_csm_execute(p_ccb, result == L2CAP_CONN_PENDING ? L2CEVT_L2CA_CONNECT_RSP : L2CEVT_L2CA_CONNECT_RSP_NEG, &ci);
  }
  return TRUE;
}

// p_cfg must not be null and is changed in place: after the call it holds the options as adjusted,
// not always those the caller filled in. TRUE means the request reached the state machine, not
// that the peer agreed.
BOOLEAN L2CA_ConfigReq(uint16_t cid, l2c_cfg_info* p_cfg) {
  L2CAP_TRACE_API("L2CA_ConfigReq()  CID 0x%04x: fcr_present:%d (mode %d) mtu_present:%d (%d)", cid,
                  p_cfg->fcr_present, p_cfg->fcr.mode, p_cfg->mtu_present, p_cfg->mtu);
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (!p_ccb) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_cfg_req, CID: %d", cid);
    return FALSE;
  }
  if (!l2c_fcr_adj_our_req_options(p_ccb, p_cfg)) return FALSE;
  // Without an FCR option the channel counts as basic mode, where the FCS and extended flow
  // options are taken out. The MTU is also capped here, so a larger value is lowered with a
  // warning instead of failing the call.
  if (!p_cfg->fcr_present || p_cfg->fcr.mode == L2CAP_FCR_BASIC_MODE) {
    p_cfg->fcs_present = FALSE;
    p_cfg->ext_flow_spec_present = FALSE;
    if (p_cfg->mtu_present && p_cfg->mtu > L2CAP_MTU_SIZE) {
      L2CAP_TRACE_WARNING("L2CAP - adjust MTU: %u too large", p_cfg->mtu);
      p_cfg->mtu = L2CAP_MTU_SIZE;
    }
  }
  // Stored before the event is run, so our_cfg already holds the new values while the state
  // machine works on the request.
  p_ccb->our_cfg = *p_cfg;
  l2c_csm_execute(p_ccb, L2CEVT_L2CA_CONFIG_REQ, p_cfg);
  return TRUE;
}

BOOLEAN L2CA_ConfigRsp(uint16_t cid, l2c_cfg_info* p_cfg) {
  L2CAP_TRACE_API("L2CA_ConfigRsp()  CID: 0x%04x  Result: %d MTU present:%d Flush TO:%d FCR:%d FCS:%d", cid,
                  p_cfg->result, p_cfg->mtu_present, p_cfg->flush_to_present, p_cfg->fcr_present,
                  p_cfg->fcs_present);
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (!p_ccb) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_cfg_rsp, CID: %d", cid);
    return FALSE;
  }
  if (p_cfg->result == L2CAP_CFG_OK || p_cfg->result == L2CAP_CFG_PENDING) {
    l2c_csm_execute(p_ccb, L2CEVT_L2CA_CONFIG_RSP, p_cfg);
  } else {
    // On a rejection the present flags name the options being refused. Each refused MTU, flush
    // timeout or QoS option loses its bit in peer_cfg_bits, so L2CA_GetCurrentConfig no longer
    // reports it as set by the peer; refusing only the MTU leaves the other two bits alone.
    p_cfg->fcr_present = FALSE;
    if (p_cfg->mtu_present) p_ccb->peer_cfg_bits &= static_cast<uint16_t>(~L2CAP_CH_CFG_MASK_MTU);
    if (p_cfg->flush_to_present) p_ccb->peer_cfg_bits &= static_cast<uint16_t>(~L2CAP_CH_CFG_MASK_FLUSH_TO);
    if (p_cfg->qos_present) p_ccb->peer_cfg_bits &= static_cast<uint16_t>(~L2CAP_CH_CFG_MASK_QOS);
    l2c_csm_execute(p_ccb, L2CEVT_L2CA_CONFIG_RSP_NEG, p_cfg);
  }
  return TRUE;
}

// Hands out pointers into the live channel block, not copies, so they are good only while the
// channel exists, and writing through them alters the channel. Our bits are rebuilt from the
// present flags at each call, while the peer's are kept in the block. Output pointers that are
// null are skipped.
BOOLEAN L2CA_GetCurrentConfig(uint16_t lcid, l2c_cfg_info** pp_our_cfg, uint16_t* p_our_bits,
                              l2c_cfg_info** pp_peer_cfg, uint16_t* p_peer_bits) {
  L2CAP_TRACE_API("L2CA_GetCurrentConfig()  CID: 0x%04x", lcid);
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(nullptr, lcid);
  if (!p_ccb) {
    L2CAP_TRACE_ERROR("No CCB for CID:0x%04x", lcid);
    return FALSE;
  }
  const l2c_cfg_info& o = p_ccb->our_cfg;
  uint16_t bits = 0;
  if (o.mtu_present) bits |= L2CAP_CH_CFG_MASK_MTU;
  if (o.qos_present) bits |= L2CAP_CH_CFG_MASK_QOS;
  if (o.flush_to_present) bits |= L2CAP_CH_CFG_MASK_FLUSH_TO;
  if (o.fcr_present) bits |= L2CAP_CH_CFG_MASK_FCR;
  if (o.fcs_present) bits |= L2CAP_CH_CFG_MASK_FCS;
  if (o.ext_flow_spec_present) bits |= L2CAP_CH_CFG_MASK_EXT_FLOW;
  if (pp_our_cfg) *pp_our_cfg = &p_ccb->our_cfg;
  if (p_our_bits) *p_our_bits = bits;
  if (pp_peer_cfg) *pp_peer_cfg = &p_ccb->peer_cfg;
  if (p_peer_bits) *p_peer_bits = p_ccb->peer_cfg_bits;
  return TRUE;
}

BOOLEAN L2CA_DisconnectReq(uint16_t cid) {
  L2CAP_TRACE_API("L2CA_DisconnectReq()  CID: 0x%04x", cid);
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (!p_ccb) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_disc_req, CID: %d", cid);
    return FALSE;
  }
  // Runs the request through the state machine, which may release p_ccb, so the block is not used
  // afterwards. TRUE tells the caller the channel was found, not that it is already closed.
  l2c_csm_execute(p_ccb, L2CEVT_L2CA_DISCONNECT_REQ, nullptr);
  return TRUE;
}

BOOLEAN L2CA_DisconnectRsp(uint16_t cid) {
  L2CAP_TRACE_API("L2CA_DisconnectRsp()  CID: 0x%04x", cid);
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (!p_ccb) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_disc_rsp, CID: %d", cid);
    return FALSE;
  }
  l2c_csm_execute(p_ccb, L2CEVT_L2CA_DISCONNECT_RSP, nullptr);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Data.

uint8_t L2CA_DataWrite(uint16_t cid, BT_HDR* p_data) {
  L2CAP_TRACE_API("L2CA_DataWrite()  CID: 0x%04x  Len: %d", cid, p_data->len);
  return l2c_data_write(cid, p_data, L2CAP_FLUSHABLE_CH_BASED);
}

uint8_t L2CA_DataWriteEx(uint16_t cid, BT_HDR* p_data, uint16_t flags) {
  L2CAP_TRACE_API("L2CA_DataWriteEx()  CID: 0x%04x  Len: %d Flags:0x%04X", cid, p_data->len, flags);
  return l2c_data_write(cid, p_data, flags);
}

// Drops up to num_to_flush buffers and returns how many remain, with 0 serving as a pure query. In
// basic mode with 2 matching buffers on the link queue and 4 on hold, a request for 5 drops both
// of the first and 3 of the second, reports 3 through tx_complete and returns 1.
uint16_t L2CA_FlushChannel(uint16_t lcid, uint16_t num_to_flush) {
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(nullptr, lcid);
  if (!p_ccb || !p_ccb->p_lcb) {
    L2CAP_TRACE_WARNING("L2CA_FlushChannel()  abnormally returning 0  CID: 0x%04x", lcid);
    return 0;
  }
  l2c_lcb* p_lcb = p_ccb->p_lcb;
  uint16_t flushed_link = 0, flushed_chan = 0;
  if (num_to_flush) {
    L2CAP_TRACE_API("L2CA_FlushChannel (FLUSH)  CID: 0x%04x  NumToFlush: %d  QC: %u  pFirst: 0x%08lx", lcid,
                    num_to_flush, p_ccb->xmit_hold_q.count, 0ul);
  } else {
    L2CAP_TRACE_API("L2CA_FlushChannel (QUERY)  CID: 0x%04x", lcid);
  }
  // The link queue is shared by the link's channels, so a buffer is matched by the CID in its
  // event field. In ERTM mode this queue is left alone and only the channel's own hold queue is
  // cut.
  if (num_to_flush && p_ccb->peer_cfg.fcr.mode != L2CAP_FCR_ERTM_MODE) {
    for (BT_HDR* b = static_cast<BT_HDR*>(GKI_getfirst(&p_lcb->link_xmit_data_q)); b && num_to_flush;) {
      // Fetched before the buffer is unlinked and freed, since its queue links cannot be read
      // after that.
      BT_HDR* next = static_cast<BT_HDR*>(GKI_getnext(b));
      if (b->event == lcid && b->layer_specific == 0) {
        GKI_remove_from_queue(&p_lcb->link_xmit_data_q, b);
        GKI_freebuf(b);
        --num_to_flush;
        ++flushed_link;
      }
      b = next;
    }
  }
  while (num_to_flush && !GKI_queue_is_empty(&p_ccb->xmit_hold_q)) {
    GKI_freebuf(GKI_dequeue(&p_ccb->xmit_hold_q));
    --num_to_flush;
    ++flushed_chan;
  }
  // Reports only buffers dropped from the hold queue, not those taken off the link queue. p_rcb
  // can be null here, because L2CA_Deregister clears it on channels still waiting to close.
  if (flushed_chan && p_ccb->p_rcb && p_ccb->p_rcb->api.tx_complete) p_ccb->p_rcb->api.tx_complete(lcid, flushed_chan);
  uint16_t left = 0;
  for (BT_HDR* b = static_cast<BT_HDR*>(GKI_getfirst(&p_lcb->link_xmit_data_q)); b;
       b = static_cast<BT_HDR*>(GKI_getnext(b)))
    if (b->event == lcid) ++left;
  left = static_cast<uint16_t>(left + p_ccb->xmit_hold_q.count);
  L2CAP_TRACE_API("L2CA_FlushChannel()  flushed: %u + %u,  num_left: %u", flushed_link, flushed_chan, left);
  // The hold queue may have become shorter, so congestion is judged again; otherwise cong_sent
  // could stay set and L2CA_DataWrite would go on refusing data.
  l2cu_check_channel_congestion(p_ccb);
  return left;
}

BOOLEAN L2CA_SetChnlFlushability(uint16_t cid, BOOLEAN is_flushable) {
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (!p_ccb) return FALSE;
  p_ccb->is_flushable = is_flushable;
  return TRUE;
}

// An unknown CID also gives basic mode, so the result cannot be used to find out whether a channel
// exists.
uint8_t L2CA_GetChnlFcrMode(uint16_t lcid) {
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(nullptr, lcid);
  return p_ccb ? p_ccb->peer_cfg.fcr.mode : L2CAP_FCR_BASIC_MODE;
}

BOOLEAN L2CA_SetTxPriority(uint16_t cid, uint8_t priority) {
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (!p_ccb || priority >= L2CAP_NUM_CHNL_PRIORITY) return FALSE;
  l2cu_change_pri_ccb(p_ccb, priority);
  return TRUE;
}

BOOLEAN L2CA_SetChnlDataRate(uint16_t cid, uint8_t tx, uint8_t rx) {
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (!p_ccb) return FALSE;
  p_ccb->tx_data_rate = tx;
  p_ccb->rx_data_rate = rx;
  // Takes no channel argument: the new rates only count once the allocation is worked out again,
  // and that is not limited to this channel.
  l2c_link_adjust_chnl_allocation();
  return TRUE;
}

BOOLEAN L2CA_FlowControl(uint16_t cid, BOOLEAN data_enabled) {
  L2CAP_TRACE_API("L2CA_FlowControl(%d)  CID: 0x%04x", data_enabled, cid);
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (!p_ccb) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_FlowControl, CID: 0x%04x  data_enabled: %d", cid, data_enabled);
    return FALSE;
  }
  // Only ERTM has the supervisory frames that can hold the peer back, so the other modes are
  // refused.
  if (p_ccb->peer_cfg.fcr.mode != L2CAP_FCR_ERTM_MODE) {
    L2CAP_TRACE_EVENT("L2CA_FlowControl()  invalid mode:%d", p_ccb->peer_cfg.fcr.mode);
    return FALSE;
  }
  const BOOLEAN busy = data_enabled ? FALSE : TRUE;
  // Asking for the state already in force succeeds without sending another frame.
  if (p_ccb->fcrb.local_busy == busy) return TRUE;
  p_ccb->fcrb.local_busy = busy;
  // Stopping sends RNR, receiver not ready. Resuming sends RR with the poll bit, which obliges the
  // peer to answer. If the channel is not open or is waiting for an acknowledgement, only
  // local_busy is recorded and no frame goes out from here.
  if (p_ccb->chnl_state == CST_OPEN && !p_ccb->fcrb.wait_ack) {
    if (busy) l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_RNR, 0);
    else l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_RR, L2CAP_FCR_P_BIT);
  }
  return TRUE;
}

BOOLEAN L2CA_SendTestSFrame(uint16_t cid, uint8_t sup_type, uint8_t back_track) {
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (!p_ccb || p_ccb->chnl_state != CST_OPEN || p_ccb->peer_cfg.fcr.mode != L2CAP_FCR_ERTM_MODE) return FALSE;
  // This moves the channel's real receive state, not just the number in the test frame. The
  // constant is used as a mask, so the count wraps: with a mask of 0x3F, 2 - 5 becomes 61.
  p_ccb->fcrb.rx_seq_expected =
      static_cast<uint8_t>((p_ccb->fcrb.rx_seq_expected - back_track) & L2CAP_FCR_SEQ_MODULO);
  // The low two bits choose the supervisory type, while mask 0x90 keeps the poll and final bits,
  // 0x10 and 0x80.
  l2c_fcr_send_S_frame(p_ccb, sup_type & 0x03, sup_type & 0x90);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Links.

BOOLEAN L2CA_SetIdleTimeout(uint16_t cid, uint16_t timeout, BOOLEAN is_global) {
  // The global form changes only the default in l2cb; it writes nothing to links that exist
  // already, and cid is ignored.
  if (is_global) {
    l2cb.idle_timeout = timeout;
    return TRUE;
  }
  l2c_ccb* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (!p_ccb || !p_ccb->p_lcb || p_ccb->p_lcb->link_state != LST_CONNECTED) return FALSE;
  p_ccb->p_lcb->idle_timeout = timeout;
  return TRUE;
}

BOOLEAN L2CA_SetIdleTimeoutByBdAddr(const BD_ADDR bd_addr, uint16_t timeout) {
  // The all-0xFF address stands for every connected link. Unlike the global form of
  // L2CA_SetIdleTimeout, this changes the links themselves and leaves the default as it was.
  if (bdcmp(bd_addr, kBdAny) == 0) {
    for (l2c_lcb& l : l2cb.lcb_pool)
      if (l.in_use && l.link_state == LST_CONNECTED) l.idle_timeout = timeout;
    return TRUE;
  }
  l2c_lcb* p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr);
  if (!p_lcb || p_lcb->link_state != LST_CONNECTED) return FALSE;
  p_lcb->idle_timeout = timeout;
  // A link without dynamic channels may already be idling under the old timeout, so its idle
  // handling is run again with the new one.
  if (!p_lcb->ccb_queue.p_first_ccb) l2cu_no_dynamic_ccbs(p_lcb);
  return TRUE;
}

BOOLEAN L2CA_SetFlushTimeout(const BD_ADDR bd_addr, uint16_t flush_tout) {
  uint16_t slots;
  // 0 and 0xFFFF both mean no automatic flush, stored as 0xFFFF and sent to the controller as 0
  // slots.
  if (flush_tout == 0 || flush_tout == 0xFFFF) {
    flush_tout = 0xFFFF;
    slots = 0;
  } else if (flush_tout == 1) {
    slots = 1;
  } else {
    // Converts milliseconds to slots of 0.625 ms, that is times 8/5, with 3 added for rounding: 10
    // ms gives 83 / 5 = 16. The largest accepted timeout is 1279 ms, giving 2047 slots; 1280 gives
    // 2048 and is refused. 1 ms is handled apart above, as this formula would make it 2 slots.
    const uint32_t s = (uint32_t{flush_tout} * 8 + 3) / 5;
    if (s >= 2048) {
      L2CAP_TRACE_WARNING("WARNING L2CA_SetFlushTimeout timeout(0x%x) is out of range", flush_tout);
      return FALSE;
    }
    slots = static_cast<uint16_t>(s);
  }
  if (bdcmp(bd_addr, kBdAny) != 0) {
    l2c_lcb* p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr);
    if (!p_lcb || p_lcb->link_state != LST_CONNECTED) {
      L2CAP_TRACE_WARNING("WARNING L2CA_SetFlushTimeout No lcb for bd_addr [...;%02x%02x%02x]", bd_addr[3],
                          bd_addr[4], bd_addr[5]);
      return FALSE;
    }
    // The controller already has this value, so no command is sent.
    if (p_lcb->link_flush_tout == flush_tout) return TRUE;
    p_lcb->link_flush_tout = flush_tout;
    L2CAP_TRACE_API("L2CA_SetFlushTimeout 0x%04x ms for bd_addr [...;%02x%02x%02x]", flush_tout, bd_addr[3],
                    bd_addr[4], bd_addr[5]);
    return btsnd_hcic_write_auto_flush_tout(p_lcb->handle, slots);
  }
  for (l2c_lcb& l : l2cb.lcb_pool) {
    if (!l.in_use || l.link_state != LST_CONNECTED || l.link_flush_tout == flush_tout) continue;
    l.link_flush_tout = flush_tout;
    // A failed command ends the loop at once; links handled before it keep the new timeout and
    // later ones are not reached.
    if (!btsnd_hcic_write_auto_flush_tout(l.handle, slots)) return FALSE;
  }
  return TRUE;
}

BOOLEAN L2CA_SetAclPriority(const BD_ADDR bd_addr, uint8_t priority) {
  return l2cu_set_acl_priority(bd_addr, priority, FALSE);
}

uint8_t L2CA_SetDesireRole(uint8_t new_role) {
  L2CAP_TRACE_API("L2CA_SetDesireRole() new:x%x, disallow_switch:%d", new_role, l2cb.disallow_switch);
  // 0x80 allows role switches and 0x40 forbids them; with both bits set neither applies. Such
  // values are above HCI_ROLE_SLAVE, so they leave desire_role alone: one call changes either the
  // switch policy or the role, and 0xC0 merely reads the role back.
  if ((new_role & 0xC0) != 0xC0) {
    if (new_role & 0x80) l2cb.disallow_switch = FALSE;
    if (new_role & 0x40) l2cb.disallow_switch = TRUE;
  }
  if (new_role <= HCI_ROLE_SLAVE) l2cb.desire_role = new_role;
  return l2cb.desire_role;
}

BOOLEAN L2CA_GetPeerFeatures(const BD_ADDR bd_addr, uint32_t* p_ext_feat, uint8_t* p_chnl_mask) {
  l2c_lcb* p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr);
  if (!p_lcb) return FALSE;
  if (p_ext_feat) *p_ext_feat = p_lcb->peer_ext_fea;
  // Copies the whole mask, so p_chnl_mask must point to at least as many bytes as peer_chnl_mask
  // holds.
  if (p_chnl_mask) std::memcpy(p_chnl_mask, p_lcb->peer_chnl_mask, sizeof(p_lcb->peer_chnl_mask));
  return TRUE;
}

BOOLEAN L2CA_Ping(const BD_ADDR p_bd_addr, tL2CA_ECHO_RSP_CB p_callback) {
  L2CAP_TRACE_API("L2CA_Ping()  BDA: %02x-%02x-%02x-%02x-%02x-%02x", p_bd_addr[0], p_bd_addr[1], p_bd_addr[2],
                  p_bd_addr[3], p_bd_addr[4], p_bd_addr[5]);
  if (!BTM_IsDeviceUp()) return FALSE;
  l2c_lcb* p_lcb = l2cu_find_lcb_by_bd_addr(p_bd_addr);
  if (p_lcb) {
    // The link has room for one echo callback, so a second ping is refused while the first is
    // pending.
    if (p_lcb->p_echo_rsp_cb) {
      L2CAP_TRACE_WARNING("L2CAP - rejected second L2CA_ping");
      return FALSE;
    }
    if (p_lcb->link_state == LST_DISCONNECTING) {
      L2CAP_TRACE_WARNING("L2CAP - L2CA_ping rejected - link disconnecting");
      return FALSE;
    }
    // Set before the request is sent, so that an answer finds its callback. On a link still coming
    // up only the callback is stored; no echo is sent and no timer started from here.
    p_lcb->p_echo_rsp_cb = p_callback;
    if (p_lcb->link_state == LST_CONNECTED) {
      l2cu_send_peer_echo_req(p_lcb, nullptr, 0);
      btu_start_timer(&p_lcb->echo_timer_entry, TLE_TYPE_L2CAP_LINK, L2CAP_ECHO_RSP_TOUT);
    }
    return TRUE;
  }
  p_lcb = l2cu_allocate_lcb(p_bd_addr, FALSE);
  if (!p_lcb) {
    L2CAP_TRACE_WARNING("L2CAP - no LCB for L2CA_ping");
    return FALSE;
  }
  if (!l2cu_create_conn(p_lcb)) return FALSE;
  p_lcb->p_echo_rsp_cb = p_callback;
  return TRUE;
}

uint16_t L2CA_LocalLoopbackReq(uint16_t psm, uint16_t handle, const BD_ADDR p_bd_addr) {
  L2CAP_TRACE_API("L2CA_LocalLoopbackReq()  PSM: %d  Handle: 0x%04x", psm, handle);
  if (!BTM_IsDeviceUp()) {
    L2CAP_TRACE_WARNING("L2CAP loop req - BTU not ready");
    return 0;
  }
  l2c_rcb* p_rcb = l2cu_find_rcb_by_psm(psm);
  if (!p_rcb) {
    L2CAP_TRACE_WARNING("L2CAP - no RCB for L2CA_conn_req, PSM: %d", psm);
    return 0;
  }
  l2c_lcb* p_lcb = l2cu_allocate_lcb(p_bd_addr, FALSE);
  if (!p_lcb) {
    L2CAP_TRACE_WARNING("L2CAP - no LCB for L2CA_conn_req");
    return 0;
  }
  GKI_disable();
  // No paging takes place: the link takes the caller's handle and is declared connected straight
  // away.
  p_lcb->handle = handle;
  GKI_enable();
  p_lcb->link_state = LST_CONNECTED;
  l2c_ccb* p_ccb = l2cu_allocate_ccb(p_lcb, 0);
  if (!p_ccb) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_conn_req");
    l2cu_release_lcb(p_lcb);
    return 0;
  }
  p_ccb->p_rcb = p_rcb;
  // Skips connecting and configuring by marking both directions done and the channel open, which
  // is what l2c_data_write asks for. With the remote CID equal to the local one, data looped back
  // by the controller arrives on the channel that sent it.
  p_ccb->config_done = IB_CFG_DONE | OB_CFG_DONE;
  p_ccb->chnl_state = CST_OPEN;
  p_ccb->remote_cid = p_ccb->local_cid;
  return p_ccb->local_cid;
}

// ---------------------------------------------------------------------------
// Fixed channels.

BOOLEAN L2CA_ConnectFixedChnl(uint16_t fixed_cid, const BD_ADDR bd_addr) {
  if (!valid_fixed(fixed_cid)) {
    L2CAP_TRACE_ERROR("L2CA_ConnectFixedChnl()  Invalid CID: 0x%04x", fixed_cid);
    return FALSE;
  }
  if (!BTM_IsDeviceUp()) {
    L2CAP_TRACE_WARNING("L2CA_ConnectFixedChnl(0x%04x) - BTU not ready", fixed_cid);
    return FALSE;
  }
  const int slot = fixed_cid - L2CAP_FIRST_FIXED_CHNL;
  const l2c_fixed_chnl_reg& reg = l2cb.fixed_reg[slot];
  l2c_lcb* p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr);
  // On an existing link the peer's channel mask decides: CID 4 is tested with 1 << 4 = 0x10.
  // link_cb then runs before this function returns, so the caller must be ready for it. On a new
  // link the mask is not tested and TRUE means only that link set-up has begun.
  if (p_lcb) {
    if (!(p_lcb->peer_chnl_mask[0] & (1u << fixed_cid))) {
      L2CAP_TRACE_EVENT("L2CA_ConnectFixedChnl()  CID: 0x%04x  BDA: %08x%04x not supported", fixed_cid,
                        bda_hi(bd_addr), bda_lo(bd_addr));
      return FALSE;
    }
    if (!l2cu_initialize_fixed_ccb(p_lcb, fixed_cid, &reg.fixed_chnl_opts)) {
      L2CAP_TRACE_WARNING("L2CA_ConnectFixedChnl(0x%04x) - LCB but no CCB", fixed_cid);
      return FALSE;
    }
    reg.link_cb(p_lcb->remote_bd_addr, TRUE, 0);
    return TRUE;
  }
  p_lcb = l2cu_allocate_lcb(bd_addr, FALSE);
  if (!p_lcb) {
    L2CAP_TRACE_WARNING("L2CA_ConnectFixedChnl(0x%04x) - no LCB", fixed_cid);
    return FALSE;
  }
  // The channel block is attached before paging starts, so if none is free the link can be dropped
  // with nothing under way.
  if (!l2cu_initialize_fixed_ccb(p_lcb, fixed_cid, &reg.fixed_chnl_opts)) {
    L2CAP_TRACE_WARNING("L2CA_ConnectFixedChnl(0x%04x) - no CCB", fixed_cid);
    l2cu_release_lcb(p_lcb);
    return FALSE;
  }
  return l2cu_create_conn(p_lcb);
}

// Unlike L2CA_DataWrite, this does not free p_buf on failure: each FALSE return comes before the
// buffer is queued and leaves it with the caller. After TRUE it belongs to the queue.
BOOLEAN L2CA_SendFixedChnlData(uint16_t fixed_cid, const BD_ADDR rem_bda, BT_HDR* p_buf) {
  L2CAP_TRACE_API("L2CA_SendFixedChnlData()  CID: 0x%04x  BDA: %08x%04x", fixed_cid, bda_hi(rem_bda),
                  bda_lo(rem_bda));
  if (!valid_fixed(fixed_cid)) {
    L2CAP_TRACE_ERROR("L2CA_SendFixedChnlData()  Invalid CID: 0x%04x", fixed_cid);
    return FALSE;
  }
  if (!BTM_IsDeviceUp()) return FALSE;
  l2c_lcb* p_lcb = l2cu_find_lcb_by_bd_addr(rem_bda);
  if (!p_lcb) {
    L2CAP_TRACE_WARNING("L2CA_SendFixedChnlData(0x%04x) - no LCB", fixed_cid);
    return FALSE;
  }
  if (!(p_lcb->peer_chnl_mask[0] & (1u << fixed_cid))) {
    L2CAP_TRACE_WARNING("L2CA_SendFixedChnlData() - peer does not support fixed chnl: 0x%04x", fixed_cid);
    return FALSE;
  }
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  const int slot = fixed_cid - L2CAP_FIRST_FIXED_CHNL;
  // The channel block is made on the first send, so an earlier L2CA_ConnectFixedChnl is not needed
  // as long as the link exists.
  if (!p_lcb->p_fixed_ccbs[slot] &&
      !l2cu_initialize_fixed_ccb(p_lcb, fixed_cid, &l2cb.fixed_reg[slot].fixed_chnl_opts)) {
    L2CAP_TRACE_WARNING("L2CA_SendFixedChnlData() - no CCB for chnl: 0x%4x", fixed_cid);
    return FALSE;
  }
  // The buffer needs at least 8 bytes of room in front of its data. A channel block made just
  // above stays in place even when this refuses the buffer.
  if (p_buf->offset < 8) return FALSE;
  l2c_enqueue_peer_data(p_lcb->p_fixed_ccbs[slot], p_buf);
  l2c_link_check_send_pkts(p_lcb, nullptr, nullptr);
  // Without dynamic channels nothing else keeps the link in use, so its idle handling is run again
  // after the send.
  if (p_lcb->link_state == LST_CONNECTED && !p_lcb->ccb_queue.p_first_ccb) l2cu_no_dynamic_ccbs(p_lcb);
  return TRUE;
}

BOOLEAN L2CA_RemoveFixedChnl(uint16_t fixed_cid, const BD_ADDR rem_bda) {
  // Checks only the range, not the registration, so a channel can still be removed after its
  // callbacks were cleared.
  if (fixed_cid < L2CAP_FIRST_FIXED_CHNL || fixed_cid > L2CAP_LAST_FIXED_CHNL) return FALSE;
  const int slot = fixed_cid - L2CAP_FIRST_FIXED_CHNL;
  l2c_lcb* p_lcb = l2cu_find_lcb_by_bd_addr(rem_bda);
  if (!p_lcb || !p_lcb->p_fixed_ccbs[slot]) {
    L2CAP_TRACE_WARNING("L2CA_RemoveFixedChnl()  CID: 0x%04x  BDA: %08x%04x not connected", fixed_cid,
                        bda_hi(rem_bda), bda_lo(rem_bda));
    return FALSE;
  }
  l2cu_release_ccb(p_lcb->p_fixed_ccbs[slot]);
  // A null slot is what marks the channel as not connected. Left set, it would let the next send
  // use a released block instead of making a new one.
  p_lcb->p_fixed_ccbs[slot] = nullptr;
  return TRUE;
}

BOOLEAN L2CA_SetFixedChannelTout(const BD_ADDR rem_bda, uint16_t fixed_cid, uint16_t idle_tout) {
  if (fixed_cid < L2CAP_FIRST_FIXED_CHNL || fixed_cid > L2CAP_LAST_FIXED_CHNL) return FALSE;
  l2c_lcb* p_lcb = l2cu_find_lcb_by_bd_addr(rem_bda);
  if (!p_lcb || !p_lcb->p_fixed_ccbs[fixed_cid - L2CAP_FIRST_FIXED_CHNL]) return FALSE;
  p_lcb->p_fixed_ccbs[fixed_cid - L2CAP_FIRST_FIXED_CHNL]->fixed_chnl_idle_tout = idle_tout;
  // Applies the new timeout at once when no dynamic channel holds the link; otherwise it is only
  // stored here.
  if (p_lcb->link_state == LST_CONNECTED && !p_lcb->ccb_queue.p_first_ccb) l2cu_no_dynamic_ccbs(p_lcb);
  return TRUE;
}
