// AVCTP's API and its connection blocks.
#include <cstring>

#include "stack/avct/avct_int.h"
#include "stack/avct/avct_trace.h"
#include "stack/btm/btm_sec.h"

// Handles are indexes into ccb, and lcb[i] and bcb[i] belong to the same peer, so entries must
// keep their places.
avct_cb_t avct_cb;

void AVCT_Register(uint16_t mtu, uint16_t mtu_br, uint8_t sec_mask) {
  AVCT_TRACE_API("AVCT_Register");
  L2CA_Register(AVCT_PSM, &avct_l2c_appl);
  L2CA_Register(AVCT_BR_PSM, &avct_l2c_br_appl);
  BTM_SetSecurityLevel(TRUE, "", AVCT_SEC_SERVICE_CTRL, sec_mask, AVCT_PSM, 0, 0);
  BTM_SetSecurityLevel(FALSE, "", AVCT_SEC_SERVICE_CTRL, sec_mask, AVCT_PSM, 0, 0);
  BTM_SetSecurityLevel(TRUE, "", AVCT_SEC_SERVICE_BROWSE, sec_mask, AVCT_BR_PSM, 0, 0);
  BTM_SetSecurityLevel(FALSE, "", AVCT_SEC_SERVICE_BROWSE, sec_mask, AVCT_BR_PSM, 0, 0);
  // Drops what an earlier registration left in the table, so old handles end here. The queues are
  // initialised after the memset, which would otherwise overwrite them.
  std::memset(&avct_cb, 0, sizeof(avct_cb));
  for (avct_lcb& l : avct_cb.lcb) GKI_init_q(&l.tx_q);
  // Too small a value is raised to the floor: 40 becomes 48, 100 stays 100. The configuration
  // requests announce these two values to the peer.
  avct_cb.mtu = mtu < AVCT_MIN_CONTROL_MTU ? AVCT_MIN_CONTROL_MTU : mtu;
  avct_cb.mtu_br = mtu_br < AVCT_MIN_BROWSE_MTU ? AVCT_MIN_BROWSE_MTU : mtu_br;
  AVCT_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
  avct_cb.trace_level = BT_TRACE_LEVEL_WARNING;
}

void AVCT_Deregister() {
  AVCT_TRACE_API("AVCT_Deregister");
  L2CA_Deregister(AVCT_PSM);
  L2CA_Deregister(AVCT_BR_PSM);
}

// An initiator joins the peer's link block or gets a new one; an acceptor stays unbound until
// lcb_open_ind adopts it. The outcome of an open comes through the control callback, possibly
// before this returns, so the handle is written first.
uint16_t AVCT_CreateConn(uint8_t* p_handle, const avct_conn_rec* p_cc, const BD_ADDR peer_addr) {
  AVCT_TRACE_API("AVCT_CreateConn: %d, control:%d", p_cc->role, p_cc->control);
  avct_ccb* p_ccb = avct_ccb_alloc(p_cc);
  if (p_ccb == nullptr) return AVCT_NO_RESOURCES;
  *p_handle = avct_ccb_to_idx(p_ccb);
  if (p_cc->role != AVCT_INT) return AVCT_SUCCESS;
  avct_lcb* p_lcb = avct_lcb_by_bd(peer_addr);
  if (p_lcb == nullptr) {
    p_lcb = avct_lcb_alloc(peer_addr);
    if (p_lcb == nullptr) {
      avct_ccb_dealloc(p_ccb, 0xFF, 0, nullptr);
      return AVCT_NO_RESOURCES;
    }
  } else if (avct_lcb_has_pid(p_lcb, p_cc->pid) != nullptr) {
    // deliver() finds a connection by its PID within the link, so a PID may appear once per link.
    // Event 0xFF suppresses the callback, as the return value tells the caller.
    avct_ccb_dealloc(p_ccb, 0xFF, 0, nullptr);
    return AVCT_PID_IN_USE;
  }
  // While the link is opening the bind event has no action, so this pointer is what lets
  // lcb_open_ind find and confirm the connection.
  p_ccb->p_lcb = p_lcb;
  avct_lcb_evt ev{};
  ev.p_ccb = p_ccb;
  avct_lcb_event(p_lcb, AVCT_LCB_UL_BIND_EVT, &ev);
  return AVCT_SUCCESS;
}

uint16_t AVCT_RemoveConn(uint8_t handle) {
  AVCT_TRACE_API("AVCT_RemoveConn");
  avct_ccb* p_ccb = avct_ccb_by_idx(handle);
  if (p_ccb == nullptr) return AVCT_BAD_HANDLE;
  // An unbound connection has no channel to wait for and is freed at once without a callback. A
  // bound one is left to the link machine, which may first have to close the channel.
  if (p_ccb->p_lcb == nullptr) {
    avct_ccb_dealloc(p_ccb, 0xFF, 0, nullptr);
    return AVCT_SUCCESS;
  }
  avct_lcb_evt ev{};
  ev.p_ccb = p_ccb;
  avct_lcb_event(p_ccb->p_lcb, AVCT_LCB_UL_UNBIND_EVT, &ev);
  return AVCT_SUCCESS;
}

uint16_t AVCT_CreateBrowse(uint8_t handle, uint8_t role) {
  AVCT_TRACE_API("AVCT_CreateBrowse: %d", role);
  avct_ccb* p_ccb = avct_ccb_by_idx(handle);
  if (p_ccb == nullptr) return AVCT_BAD_HANDLE;
  // Set before the role check because an acceptor's part ends here: bcb_open_ind later attaches
  // flagged acceptors to a channel the peer opens.
  p_ccb->allocated |= AVCT_ALOC_BCB;
  if (role == AVCT_ACP) return AVCT_SUCCESS;
  if (p_ccb->p_lcb == nullptr) return AVCT_NOT_OPEN;
  avct_bcb* p_bcb = avct_bcb_by_lcb(p_ccb->p_lcb);
  if (p_bcb == nullptr) return AVCT_NOT_OPEN;
  p_bcb->allocated = avct_lcb_num(p_ccb->p_lcb);
  p_ccb->p_bcb = p_bcb;
  avct_lcb_evt ev{};
  ev.p_ccb = p_ccb;
  avct_bcb_event(p_bcb, AVCT_LCB_UL_BIND_EVT, &ev);
  return AVCT_SUCCESS;
}

uint16_t AVCT_RemoveBrowse(uint8_t handle) {
  AVCT_TRACE_API("AVCT_RemoveBrowse");
  avct_ccb* p_ccb = avct_ccb_by_idx(handle);
  if (p_ccb == nullptr) return AVCT_BAD_HANDLE;
  // The browsing flag stays set, so a later browse message can open the channel again.
  if (p_ccb->p_bcb != nullptr) {
    avct_lcb_evt ev{};
    ev.p_ccb = p_ccb;
    avct_bcb_event(p_ccb->p_bcb, AVCT_LCB_UL_UNBIND_EVT, &ev);
  }
  return AVCT_SUCCESS;
}

uint16_t AVCT_GetPeerMtu(uint8_t handle) {
  avct_ccb* p_ccb = avct_ccb_by_idx(handle);
  return (p_ccb && p_ccb->p_lcb) ? p_ccb->p_lcb->peer_mtu : L2CAP_DEFAULT_MTU;
}

uint16_t AVCT_GetBrowseMtu(uint8_t handle) {
  avct_ccb* p_ccb = avct_ccb_by_idx(handle);
  return (p_ccb && p_ccb->p_bcb) ? p_ccb->p_bcb->peer_mtu : AVCT_MIN_BROWSE_MTU;
}

// Success means the machine took the buffer, not that it was sent; outside the open state a
// control message is dropped.
uint16_t AVCT_MsgReq(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR* p_msg) {
  AVCT_TRACE_API("AVCT_MsgReq");
  if (p_msg == nullptr) return AVCT_NO_RESOURCES;
  avct_ccb* p_ccb = avct_ccb_by_idx(handle);
  if (p_ccb == nullptr) {
    GKI_freebuf(p_msg);
    return AVCT_BAD_HANDLE;
  }
  if (p_ccb->p_lcb == nullptr) {
    GKI_freebuf(p_msg);
    return AVCT_NOT_OPEN;
  }
  avct_lcb_evt ev{};
  ev.ul_msg.p_buf = p_msg;
  ev.ul_msg.p_ccb = p_ccb;
  ev.ul_msg.label = label;
  ev.ul_msg.cr = cr;
  if (p_msg->layer_specific == AVCT_DATA_BROWSE) {
    avct_bcb* p_bcb = p_ccb->p_bcb;
    // Without a channel yet, the peer's browse block still gets the message: bcb_discard_msg keeps
    // it and opens the channel.
    if (p_bcb == nullptr && (p_ccb->allocated & AVCT_ALOC_BCB)) p_bcb = avct_bcb_by_lcb(p_ccb->p_lcb);
    if (p_bcb == nullptr) {
      GKI_freebuf(p_msg);
      return AVCT_BAD_HANDLE;
    }
    avct_bcb_event(p_bcb, AVCT_LCB_UL_MSG_EVT, &ev);
  } else {
    avct_lcb_event(p_ccb->p_lcb, AVCT_LCB_UL_MSG_EVT, &ev);
  }
  return AVCT_SUCCESS;
}

// ---------------------------------------------------------------- connection blocks

avct_ccb* avct_ccb_alloc(const avct_conn_rec* p_cc) {
  for (avct_ccb& c : avct_cb.ccb) {
    if (c.allocated) continue;
    c = avct_ccb{};
    c.allocated = AVCT_ALOC_LCB;
    c.cc = *p_cc;
    return &c;
  }
  AVCT_TRACE_WARNING("Out of ccbs");
  return nullptr;
}

void avct_ccb_dealloc(avct_ccb* p_ccb, uint8_t event, uint16_t result, const uint8_t* bd_addr) {
  // Copied out first because the block is cleared before the callback runs, which lets the
  // callback allocate a new connection in the same slot.
  const avct_ctrl_cback p_cback = p_ccb->cc.p_ctrl_cback;
  const uint8_t handle = avct_ccb_to_idx(p_ccb);
  if (p_ccb->p_bcb == nullptr) {
    *p_ccb = avct_ccb{};
  } else {
    // The browse block goes first; the connection keeps it until then.
    avct_lcb_evt ev{};
    ev.p_ccb = p_ccb;
    avct_bcb* p_bcb = p_ccb->p_bcb;
    // A cleared link pointer tells the browse close handlers to free this block once their channel
    // is gone.
    p_ccb->p_lcb = nullptr;
    avct_bcb_event(p_bcb, AVCT_LCB_UL_UNBIND_EVT, &ev);
    // Kept only while its browsing channel closes; freed silently then.
    if (p_ccb->p_bcb == nullptr) *p_ccb = avct_ccb{};
  }
  if (event != 0xFF && p_cback != nullptr) p_cback(handle, event, result, bd_addr);
}

uint8_t avct_ccb_to_idx(const avct_ccb* p_ccb) { return uint8_t(p_ccb - avct_cb.ccb); }

avct_ccb* avct_ccb_by_idx(uint8_t idx) {
  if (idx >= AVCT_NUM_CONN) {
    AVCT_TRACE_WARNING("No ccb for idx %d", idx);
    return nullptr;
  }
  avct_ccb* p = &avct_cb.ccb[idx];
  if (!p->allocated) {
    AVCT_TRACE_WARNING("ccb %d not allocated", idx);
    return nullptr;
  }
  return p;
}
