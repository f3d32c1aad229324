// GAP connection-oriented channels: a byte-stream or buffer channel over one
// L2CAP channel per connection block, server (waits for one peer) or client,
// with its own PSM and security record. GAP registers one shared callback
// record with L2CAP per PSM in use and tells channels apart by their local
// channel id.
#include <algorithm>
#include <cstring>

#include "stack/gap/gap_int.h"
#include "stack/gap/gap_trace.h"

namespace {

// Any of these bits in a client's security argument makes GAP_ConnOpen leave
// GAP_CCB_FLAGS_SEC_DONE clear, so the access check must finish before the channel opens.
constexpr uint16_t kBtSecOutgoingMask = BTM_SEC_OUT_AUTHORIZE | BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT;
// A server that passes this address accepts any peer, as with a null pointer; a client that passes
// it is refused.
constexpr BD_ADDR kBdAddrAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kDefaultPool = 0xFF;  // L2CAP's default FCR pools
// Bound of a channel's receive queue, as RFCOMM bounds a port's: what the
// application has not read holds at most this many bytes and buffers.
constexpr uint32_t kRxMaxBytes = 25080;
// Buffers of 1672 bytes reach both limits together (15 * 1672 = 25080); larger ones meet the byte
// limit first, smaller ones the buffer limit.
constexpr uint16_t kRxMaxBufs = 15;

// Idle blocks are skipped because a released block keeps its old channel id until it is allocated
// again.
gap_conn_cb* gap_find_ccb_by_cid(uint16_t cid) {
  for (gap_conn_cb& c : gap_cb.conn.ccb_pool)
    if (c.con_state != GAP_CCB_STATE_IDLE && c.connection_id == cid) return &c;
  return nullptr;
}

// A handle is the block's index in the pool. After a release it finds nothing until the block is
// taken again, and then it names the new channel.
gap_conn_cb* gap_find_ccb_by_handle(uint16_t handle) {
  if (handle >= GAP_MAX_CONNECTIONS) return nullptr;
  gap_conn_cb* p = &gap_cb.conn.ccb_pool[handle];
  return p->con_state != GAP_CCB_STATE_IDLE ? p : nullptr;
}

// Takes the first idle block and wipes it. The block stays idle until the caller sets con_state,
// so GAP_ConnOpen can give up before that point without a release, and a second call would return
// the same block.
gap_conn_cb* gap_allocate_ccb() {
  for (uint16_t i = 0; i < GAP_MAX_CONNECTIONS; ++i) {
    gap_conn_cb& c = gap_cb.conn.ccb_pool[i];
    if (c.con_state == GAP_CCB_STATE_IDLE) {
      std::memset(&c, 0, sizeof(c));
      c.gap_handle = i;
      c.rem_mtu_size = L2CAP_MTU_SIZE;
      return &c;
    }
  }
  return nullptr;
}

void free_queue(gki_buf_q* q) {
  while (!GKI_queue_is_empty(q)) GKI_freebuf(GKI_dequeue(q));
}

// Releases a block; the last block of a PSM takes its security records and
// its L2CAP registration with it.
void gap_release_ccb(gap_conn_cb* p_ccb) {
  p_ccb->rx_queue_size = 0;
  free_queue(&p_ccb->rx_queue);
  free_queue(&p_ccb->tx_queue);
  // Idle must be set before the scan, or the block would count itself as a user of the PSM. With
  // two blocks on one PSM, the first release stops at the other block and the second reaches the
  // calls below.
  p_ccb->con_state = GAP_CCB_STATE_IDLE;
  for (const gap_conn_cb& c : gap_cb.conn.ccb_pool)
    if (c.con_state != GAP_CCB_STATE_IDLE && c.psm == p_ccb->psm) return;
  BTM_SecClrService(p_ccb->service_id);
  L2CA_Deregister(p_ccb->psm);
}

// Called whenever a flag is set, because the two configuration directions and the security check
// may finish in any order; the last one opens the channel.
void gap_checks_con_flags(gap_conn_cb* p_ccb) {
  GAP_TRACE_EVENT("gap_checks_con_flags conn_flags:0x%x", p_ccb->con_flags);
  // A server starts with 0x08; the peer's configuration makes it 0x0A, which is not enough, and
  // its own adds 0x04 for 0x0E, which opens. A client also carries 0x01 and ends at 0x0F, where
  // the mask removes that bit.
  if ((p_ccb->con_flags & GAP_CCB_FLAGS_CONN_DONE) != GAP_CCB_FLAGS_CONN_DONE) return;
  if (p_ccb->con_state == GAP_CCB_STATE_CONNECTED) return;  // a reconfiguration: opened once
  // The state changes before the callback, so the application can already write from inside it.
  p_ccb->con_state = GAP_CCB_STATE_CONNECTED;
  p_ccb->p_callback(p_ccb->gap_handle, GAP_EVT_CONN_OPENED);
}

// Passes queued buffers to L2CAP until it is congested or refuses one.
uint16_t gap_send_queue(gap_conn_cb* p_ccb) {
  BT_HDR* p_buf;
  // Congestion is tested first, so that no buffer leaves the queue while L2CAP is congested.
  while (!p_ccb->is_congested && (p_buf = static_cast<BT_HDR*>(GKI_dequeue(&p_ccb->tx_queue))) != nullptr) {
    const uint8_t status = L2CA_DataWrite(p_ccb->connection_id, p_buf);
    // The buffer is not put back, as L2CAP has taken it and only asks for a pause;
    // gap_congestion_ind restarts the queue.
    if (status == L2CAP_DW_CONGESTED) {
      p_ccb->is_congested = TRUE;
      break;
    }
    if (status != L2CAP_DW_SUCCESS) return GAP_ERR_BAD_STATE;
  }
  return GAP_SUCCESS;
}

// May run inside the gap_connect_cfm call that starts the check. Success then only adds a flag,
// since our own configuration is still outstanding.
void gap_sec_check_complete(const BD_ADDR, void* p_ref_data, uint8_t res) {
  auto* p_ccb = static_cast<gap_conn_cb*>(p_ref_data);
  GAP_TRACE_EVENT("gap_sec_check_complete conn_state:%d, conn_flags:0x%x, status:%d", p_ccb->con_state,
                  p_ccb->con_flags, res);
  if (p_ccb->con_state == GAP_CCB_STATE_IDLE) return;
  if (res == BTM_SUCCESS) {
    p_ccb->con_flags |= GAP_CCB_FLAGS_SEC_DONE;
    gap_checks_con_flags(p_ccb);
    return;
  }
  // L2CAP reports the end of a channel this side disconnects only to a
  // disconnect confirmation, which GAP does not register: the block is
  // closed here, or its user would never hear of the failure.
  L2CA_DisconnectReq(p_ccb->connection_id);
  // The callback runs before the release, so the handle still resolves to its block while the
  // application handles the event.
  p_ccb->p_callback(p_ccb->gap_handle, GAP_EVT_CONN_CLOSED);
  gap_release_ccb(p_ccb);
}

// ---------------------------------------------------------------- L2CAP callbacks

void gap_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t psm, uint8_t l2cap_id) {
  gap_conn_cb* p_ccb = nullptr;
  // The first match in pool order wins, so a server open to any peer is chosen over a later block
  // that names this very address.
  for (gap_conn_cb& c : gap_cb.conn.ccb_pool) {
    if (c.con_state == GAP_CCB_STATE_LISTENING && c.psm == psm &&
        (!c.rem_addr_specified || bdcmp(bd_addr, c.rem_dev_address) == 0)) {
      p_ccb = &c;
      break;
    }
  }
  if (!p_ccb) {
    GAP_TRACE_WARNING("*******");
    GAP_TRACE_WARNING("WARNING: GAP Conn Indication for Unexpected Bd Addr...Disconnecting");
    GAP_TRACE_WARNING("*******");
    // The channel is refused in the connection response: a disconnection
    // request before any response would leave the peer waiting for its
    // connection timer.
    L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_SECURITY_BLOCK, 0);
    return;
  }
  // Leaving the listening state ties the block to this peer; another indication on the PSM needs
  // another listening block.
  p_ccb->con_state = GAP_CCB_STATE_CFG_SETUP;
  bdcpy(p_ccb->rem_dev_address, bd_addr);
  // Stored before the calls to L2CAP below, because the later callbacks find the block by this id.
  p_ccb->connection_id = l2cap_cid;
  L2CA_ErtmConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_OK, L2CAP_CONN_OK, &p_ccb->ertm_info);
  GAP_TRACE_EVENT("GAP_CONN - Rcvd L2CAP conn ind, CID: 0x%x", p_ccb->connection_id);
  L2CA_ConfigReq(l2cap_cid, &p_ccb->cfg);
}

void gap_connect_cfm(uint16_t l2cap_cid, uint16_t result) {
  gap_conn_cb* p_ccb = gap_find_ccb_by_cid(l2cap_cid);
  // GAP_ConnOpen stores the channel id only after its connect call returns, so a confirmation from
  // inside that call matches no block by id and is traced through p_opening.
  if (!p_ccb && gap_cb.conn.p_opening && gap_cb.conn.p_opening->connection_id == 0) {
    // The connect call of GAP_ConnOpen failed inside: that open fails, and
    // its caller, who has no handle yet, learns it from the result.
    p_ccb = gap_cb.conn.p_opening;
    GAP_TRACE_WARNING("GAP_CONN - connect of CID 0x%x failed at once: 0x%x", l2cap_cid, result);
    gap_release_ccb(p_ccb);
    return;
  }
  if (!p_ccb) return;
  // A good result in any other state falls through to the close below, like a failure.
  if (result == L2CAP_CONN_OK && p_ccb->con_state == GAP_CCB_STATE_CONN_SETUP) {
    // The security check starts only for a channel that came up: one left
    // running for a released block would complete on whatever block takes
    // its place.
    if (!(p_ccb->con_flags & GAP_CCB_FLAGS_SEC_DONE))
      btm_sec_mx_access_request(p_ccb->rem_dev_address, p_ccb->psm, TRUE, 0, 0, gap_sec_check_complete, p_ccb);
    // A check that failed at once has closed the block already.
    if (p_ccb->con_state == GAP_CCB_STATE_IDLE) return;
    p_ccb->con_state = GAP_CCB_STATE_CFG_SETUP;
    L2CA_ConfigReq(l2cap_cid, &p_ccb->cfg);
    return;
  }
  p_ccb->p_callback(p_ccb->gap_handle, GAP_EVT_CONN_CLOSED);
  gap_release_ccb(p_ccb);
}

void gap_config_ind(uint16_t l2cap_cid, l2c_cfg_info* p_cfg) {
  gap_conn_cb* p_ccb = gap_find_ccb_by_cid(l2cap_cid);
  if (!p_ccb) return;
  uint16_t local_mtu_size = L2CAP_MTU_SIZE;
  // In ERTM mode the limit follows the transmit pool: buffers of 1000 bytes would give 1000 - 21 =
  // 979.
  if (p_ccb->cfg.fcr.mode == L2CAP_FCR_ERTM_MODE)
    local_mtu_size = static_cast<uint16_t>(GKI_get_pool_bufsize(p_ccb->ertm_info.user_tx_pool_id) -
                                           GAP_ERTM_MTU_OVERHEAD);
  // With a limit of 979, an offer of 672 gives 672, while 2000 or no offer gives 979.
  // GAP_ConnWriteData cuts its buffers to this size.
  p_ccb->rem_mtu_size = (p_cfg->mtu_present && p_cfg->mtu <= local_mtu_size) ? p_cfg->mtu : local_mtu_size;
  p_cfg->result = L2CAP_CFG_OK;
  // The peer's request structure is reused as the response, so its options are cleared to keep
  // them from being echoed back.
  p_cfg->mtu_present = FALSE;
  p_cfg->flush_to_present = FALSE;
  p_cfg->fcs_present = FALSE;
  L2CA_ConfigRsp(l2cap_cid, p_cfg);
  // The peer reconfigures an open channel: L2CAP reopens it only when our
  // direction is configured again too.
  if (p_ccb->con_state == GAP_CCB_STATE_CONNECTED) L2CA_ConfigReq(l2cap_cid, &p_ccb->cfg);
  p_ccb->con_flags |= GAP_CCB_FLAGS_HIS_CFG_DONE;
  gap_checks_con_flags(p_ccb);
}

void gap_config_cfm(uint16_t l2cap_cid, l2c_cfg_info* p_cfg) {
  gap_conn_cb* p_ccb = gap_find_ccb_by_cid(l2cap_cid);
  if (!p_ccb) return;
  // A refused configuration is final: there is no second proposal, and the application sees the
  // channel close.
  if (p_cfg->result != L2CAP_CFG_OK) {
    p_ccb->p_callback(p_ccb->gap_handle, GAP_EVT_CONN_CLOSED);
    gap_release_ccb(p_ccb);
    return;
  }
  p_ccb->con_flags |= GAP_CCB_FLAGS_MY_CFG_DONE;
  // Keeps the confirmed mode, by which gap_config_ind picks the MTU limit and GAP_ConnWriteData
  // the buffer pool.
  p_ccb->cfg.fcr.mode = p_ccb->cfg.fcr_present ? p_cfg->fcr.mode : L2CAP_FCR_BASIC_MODE;
  gap_checks_con_flags(p_ccb);
}

void gap_disconnect_ind(uint16_t l2cap_cid, BOOLEAN ack_needed) {
  GAP_TRACE_EVENT("GAP_CONN - Rcvd L2CAP disc, CID: 0x%x", l2cap_cid);
  // Answered before the lookup, so the peer gets its response even when no block holds this
  // channel.
  if (ack_needed) L2CA_DisconnectRsp(l2cap_cid);
  gap_conn_cb* p_ccb = gap_find_ccb_by_cid(l2cap_cid);
  if (!p_ccb) return;
  p_ccb->p_callback(p_ccb->gap_handle, GAP_EVT_CONN_CLOSED);
  gap_release_ccb(p_ccb);
}

void gap_data_ind(uint16_t l2cap_cid, BT_HDR* p_msg) {
  gap_conn_cb* p_ccb = gap_find_ccb_by_cid(l2cap_cid);
  if (!p_ccb || p_ccb->con_state != GAP_CCB_STATE_CONNECTED) {
    GKI_freebuf(p_msg);
    return;
  }
  // At 24000 queued bytes a buffer of 1080 still fits (25080), while one of 1100 is dropped. The
  // channel stays open and the application gets no event for the loss.
  if (p_ccb->rx_queue_size + p_msg->len > kRxMaxBytes || p_ccb->rx_queue.count >= kRxMaxBufs) {
    GAP_TRACE_WARNING("GAP_CONN - receive queue full (%u bytes, %u buffers): %u bytes dropped", p_ccb->rx_queue_size,
                      p_ccb->rx_queue.count, p_msg->len);
    GKI_freebuf(p_msg);
    return;
  }
  // The block owns the buffer from here. Queue and byte count are both updated before the
  // callback, which may read at once.
  GKI_enqueue(&p_ccb->rx_queue, p_msg);
  p_ccb->rx_queue_size += p_msg->len;
  p_ccb->p_callback(p_ccb->gap_handle, GAP_EVT_CONN_DATA_AVAIL);
}

void gap_congestion_ind(uint16_t lcid, BOOLEAN is_congested) {
  GAP_TRACE_EVENT("GAP_CONN - Rcvd L2CAP Is Congested (%d), CID: 0x%x", is_congested, lcid);
  gap_conn_cb* p_ccb = gap_find_ccb_by_cid(lcid);
  if (!p_ccb) return;
  p_ccb->is_congested = is_congested;
  // The application hears first; what it writes inside the callback joins the tail of tx_queue, so
  // older buffers still go out before it.
  p_ccb->p_callback(p_ccb->gap_handle, is_congested ? GAP_EVT_CONN_CONGESTED : GAP_EVT_CONN_UNCONGESTED);
  if (!is_congested) gap_send_queue(p_ccb);
}

// Queues buf (consumed) on an open channel and sends what L2CAP takes.
uint16_t gap_queue_and_send(gap_conn_cb* p_ccb, BT_HDR* p_buf) {
  // Passing through the queue keeps the order behind buffers held back by congestion, so success
  // can also mean queued and not yet sent.
  GKI_enqueue(&p_ccb->tx_queue, p_buf);
  return gap_send_queue(p_ccb);
}

}  // namespace

void gap_conn_init() {
  l2c_appl_callbacks& r = gap_cb.conn.reg_info;
  // Callbacks not set below stay null; GAP_ConnOpen chooses connect_ind anew for each open.
  r = l2c_appl_callbacks{};
  r.connect_ind = gap_connect_ind;
  r.connect_cfm = gap_connect_cfm;
  r.config_ind = gap_config_ind;
  r.config_cfm = gap_config_cfm;
  r.disconnect_ind = gap_disconnect_ind;
  r.data_ind = gap_data_ind;
  r.congestion_status = gap_congestion_ind;
}

uint16_t GAP_ConnOpen(const char* p_serv_name, uint8_t service_id, BOOLEAN is_server, const BD_ADDR p_rem_bda,
                      uint16_t psm, const l2c_cfg_info* p_cfg, uint16_t security, uint8_t chan_mode_mask,
                      gap_conn_callback p_cb) {
  GAP_TRACE_EVENT("GAP_CONN - Open Request");
  gap_conn_cb* p_ccb = gap_allocate_ccb();
  if (!p_ccb) return GAP_INVALID_HANDLE;
  if (p_rem_bda) {
    if (bdcmp(p_rem_bda, kBdAddrAny) != 0) p_ccb->rem_addr_specified = TRUE;
    bdcpy(p_ccb->rem_dev_address, p_rem_bda);
  } else if (!is_server) {
    return GAP_INVALID_HANDLE;  // the block was never marked in use
  }
  if (!is_server && !p_ccb->rem_addr_specified) {
    GAP_TRACE_ERROR("GAP ERROR: Client must specify a remote BD ADDR to connect to!");
    return GAP_INVALID_HANDLE;
  }
  if (p_cfg) p_ccb->cfg = *p_cfg;
  p_ccb->p_callback = p_cb;

  gap_cb.conn.reg_info.connect_ind = is_server ? gap_connect_ind : nullptr;
  // The PSM that L2CAP returns is kept instead of the requested one, and security, connect and
  // release use it.
  p_ccb->psm = L2CA_Register(psm, &gap_cb.conn.reg_info);
  if (p_ccb->psm == 0) {
    GAP_TRACE_ERROR("GAP_ConnOpen: Failure registering PSM 0x%04x", psm);
    return GAP_INVALID_HANDLE;
  }
  // From here the block counts as in use, so that its release sees it.
  p_ccb->con_state = is_server ? GAP_CCB_STATE_LISTENING : GAP_CCB_STATE_CONN_SETUP;

  p_ccb->service_id = service_id;
  // From here a failure has to go through gap_release_ccb, because the PSM is already registered.
  if (!BTM_SetSecurityLevel(is_server ? FALSE : TRUE, p_serv_name, service_id, security, p_ccb->psm, 0, 0)) {
    GAP_TRACE_ERROR("GAP_CONN - Security Error");
    gap_release_ccb(p_ccb);
    return GAP_INVALID_HANDLE;
  }

  p_ccb->ertm_info = l2c_ertm_info{L2CAP_FCR_BASIC_MODE, 0, HCI_ACL_POOL_ID, HCI_ACL_POOL_ID, kDefaultPool,
                                   kDefaultPool};
  if (p_ccb->cfg.fcr_present) p_ccb->ertm_info.preferred_mode = p_ccb->cfg.fcr.mode;
  p_ccb->ertm_info.allowed_modes = chan_mode_mask ? chan_mode_mask : 0x01;

  if (is_server) {
    p_ccb->con_flags |= GAP_CCB_FLAGS_SEC_DONE;  // L2CAP checks incoming channels before the indication
    return p_ccb->gap_handle;
  }
  p_ccb->con_flags = GAP_CCB_FLAGS_IS_ORIG;
  // Without an outgoing security bit the check counts as done, and gap_connect_cfm starts none.
  if ((security & kBtSecOutgoingMask) == 0) p_ccb->con_flags |= GAP_CCB_FLAGS_SEC_DONE;
  gap_cb.conn.p_opening = p_ccb;
  const uint16_t cid = L2CA_ErtmConnectReq(p_ccb->psm, p_ccb->rem_dev_address, &p_ccb->ertm_info);
  gap_cb.conn.p_opening = nullptr;
  // Tested before the channel id, because the block has already been released and must not be
  // released twice.
  if (p_ccb->con_state == GAP_CCB_STATE_IDLE) return GAP_INVALID_HANDLE;  // failed inside the call
  if (cid == 0) {
    gap_release_ccb(p_ccb);
    return GAP_INVALID_HANDLE;
  }
  p_ccb->connection_id = cid;
  return p_ccb->gap_handle;
}

uint16_t GAP_ConnClose(uint16_t gap_handle) {
  gap_conn_cb* p_ccb = gap_find_ccb_by_handle(gap_handle);
  GAP_TRACE_EVENT("GAP_CONN - close  handle: 0x%x", gap_handle);
  if (!p_ccb) return GAP_ERR_BAD_HANDLE;
  if (p_ccb->con_state != GAP_CCB_STATE_LISTENING) L2CA_DisconnectReq(p_ccb->connection_id);
  // The caller gets no closed event for its own close, since later callbacks no longer find the
  // block.
  gap_release_ccb(p_ccb);
  return GAP_SUCCESS;
}

// Reads across buffer borders and leaves the rest queued. With buffers of 100 and 50 bytes and
// max_len 120, the first is copied and freed, then 20 bytes come from the second, whose offset
// moves up by 20 and whose len drops to 30; the byte count goes from 150 to 30.
uint16_t GAP_ConnReadData(uint16_t gap_handle, uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  gap_conn_cb* p_ccb = gap_find_ccb_by_handle(gap_handle);
  if (!p_ccb) return GAP_ERR_BAD_HANDLE;
  *p_len = 0;
  GKI_disable();
  if (GKI_queue_is_empty(&p_ccb->rx_queue)) {
    GKI_enable();
    return GAP_NO_DATA_AVAIL;
  }
  while (max_len) {
    auto* p_buf = static_cast<BT_HDR*>(GKI_getfirst(&p_ccb->rx_queue));
    if (!p_buf) break;
    const uint16_t copy_len = std::min(p_buf->len, max_len);
    // With a null p_data the bytes are still counted and taken off the queue, which discards them.
    if (copy_len && p_data) {
      std::memcpy(p_data, reinterpret_cast<uint8_t*>(p_buf + 1) + p_buf->offset, copy_len);
      p_data += copy_len;
    }
    max_len = static_cast<uint16_t>(max_len - copy_len);
    *p_len = static_cast<uint16_t>(*p_len + copy_len);
    if (p_buf->len > copy_len) {
      p_buf->offset = static_cast<uint16_t>(p_buf->offset + copy_len);
      p_buf->len = static_cast<uint16_t>(p_buf->len - copy_len);
      break;
    }
    // An empty buffer also ends up here, so it cannot hold up the queue.
    GKI_freebuf(GKI_dequeue(&p_ccb->rx_queue));
  }
  p_ccb->rx_queue_size -= *p_len;
  GKI_enable();
  GAP_TRACE_EVENT("GAP_ConnReadData - rx_queue_size left=%u  *p_len=%u", p_ccb->rx_queue_size, *p_len);
  return GAP_SUCCESS;
}

// The count is in bytes, not buffers.
uint16_t GAP_GetRxQueueCnt(uint16_t gap_handle, uint32_t* p_rx_queue_count) {
  gap_conn_cb* p_ccb = gap_find_ccb_by_handle(gap_handle);
  if (!p_ccb || p_ccb->con_state != GAP_CCB_STATE_CONNECTED) return GAP_INVALID_HANDLE;
  *p_rx_queue_count = p_ccb->rx_queue_size;
  return GAP_SUCCESS;
}

uint16_t GAP_ConnBTRead(uint16_t gap_handle, BT_HDR** pp_buf) {
  gap_conn_cb* p_ccb = gap_find_ccb_by_handle(gap_handle);
  if (!p_ccb) return GAP_ERR_BAD_HANDLE;
  auto* p_buf = static_cast<BT_HDR*>(GKI_dequeue(&p_ccb->rx_queue));
  *pp_buf = p_buf;
  if (!p_buf) return GAP_NO_DATA_AVAIL;
  // After a partial GAP_ConnReadData, len covers only the unread rest, so the count stays exact.
  // The buffer now belongs to the caller.
  p_ccb->rx_queue_size -= p_buf->len;
  return GAP_SUCCESS;
}

// Consumes p_buf on each path, errors included, so the caller must not touch it afterwards.
uint16_t GAP_ConnBTWrite(uint16_t gap_handle, BT_HDR* p_buf) {
  gap_conn_cb* p_ccb = gap_find_ccb_by_handle(gap_handle);
  if (!p_ccb) {
    GKI_freebuf(p_buf);
    return GAP_ERR_BAD_HANDLE;
  }
  if (p_ccb->con_state != GAP_CCB_STATE_CONNECTED) {
    GKI_freebuf(p_buf);
    return GAP_ERR_BAD_STATE;
  }
  if (p_buf->offset < GAP_DATA_BUF_OFFSET) {  // no room for the L2CAP and HCI headers
    GKI_freebuf(p_buf);
    return GAP_ERR_BUF_OFFSET;
  }
  return gap_queue_and_send(p_ccb, p_buf);
}

// Cuts the data into buffers and queues them all before sending. With a remote MTU of 672 and
// enough room, 1500 bytes become 672, 672 and 156.
uint16_t GAP_ConnWriteData(uint16_t gap_handle, const uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  gap_conn_cb* p_ccb = gap_find_ccb_by_handle(gap_handle);
  *p_len = 0;
  if (!p_ccb) return GAP_ERR_BAD_HANDLE;
  if (p_ccb->con_state != GAP_CCB_STATE_CONNECTED) return GAP_ERR_BAD_STATE;
  const uint8_t pool =
      p_ccb->cfg.fcr.mode == L2CAP_FCR_ERTM_MODE ? p_ccb->ertm_info.user_tx_pool_id : HCI_ACL_POOL_ID;
  uint16_t status = GAP_SUCCESS;
  while (max_len) {
    auto* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(pool));
    if (!p_buf) {
      status = GAP_ERR_CONGESTED;
      break;
    }
    // Never more than the remote MTU, nor more than the buffer holds.
    const uint32_t room = GKI_get_buf_size(p_buf) > BT_HDR_SIZE + GAP_DATA_BUF_OFFSET
                              ? GKI_get_buf_size(p_buf) - BT_HDR_SIZE - GAP_DATA_BUF_OFFSET
                              : 0;
    const uint16_t len = static_cast<uint16_t>(std::min<uint32_t>({max_len, p_ccb->rem_mtu_size, room}));
    // A zero length would never lower max_len, so the loop has to stop here.
    if (len == 0) {
      GKI_freebuf(p_buf);
      status = GAP_ERR_CONGESTED;
      break;
    }
    p_buf->offset = GAP_DATA_BUF_OFFSET;
    p_buf->len = len;
    p_buf->event = GAP_DATA_BUF_EVENT;
    p_buf->layer_specific = 0;
    std::memcpy(reinterpret_cast<uint8_t*>(p_buf + 1) + p_buf->offset, p_data, len);
    p_data += len;
    max_len = static_cast<uint16_t>(max_len - len);
    *p_len = static_cast<uint16_t>(*p_len + len);
    GKI_enqueue(&p_ccb->tx_queue, p_buf);
  }
  // Also runs after a buffer shortage, so the pieces already queued go out. *p_len counts queued
  // bytes, and after GAP_ERR_CONGESTED the caller can continue from there.
  const uint16_t sent = gap_send_queue(p_ccb);
  return status != GAP_SUCCESS ? status : sent;
}

uint16_t GAP_ConnReconfig(uint16_t gap_handle, const l2c_cfg_info* p_cfg) {
  gap_conn_cb* p_ccb = gap_find_ccb_by_handle(gap_handle);
  if (!p_ccb) return GAP_ERR_BAD_HANDLE;
  if (!p_cfg) return GAP_ERR_BAD_HANDLE;
  p_ccb->cfg = *p_cfg;
  // In other states the settings are only stored. An open channel stays connected during the
  // exchange, so it reports no second open event.
  if (p_ccb->con_state == GAP_CCB_STATE_CONNECTED) L2CA_ConfigReq(p_ccb->connection_id, &p_ccb->cfg);
  return GAP_SUCCESS;
}

uint16_t GAP_ConnSetIdleTimeout(uint16_t gap_handle, uint16_t timeout) {
  gap_conn_cb* p_ccb = gap_find_ccb_by_handle(gap_handle);
  if (!p_ccb) return GAP_ERR_BAD_HANDLE;
  return L2CA_SetIdleTimeout(p_ccb->connection_id, timeout, FALSE) ? GAP_SUCCESS : GAP_ERR_BAD_HANDLE;
}

const uint8_t* GAP_ConnGetRemoteAddr(uint16_t gap_handle) {
  gap_conn_cb* p_ccb = gap_find_ccb_by_handle(gap_handle);
  // The pointer leads into the block, so its content changes once the block is reused.
  if (p_ccb && p_ccb->con_state > GAP_CCB_STATE_LISTENING) return p_ccb->rem_dev_address;
  return nullptr;
}

uint16_t GAP_ConnGetRemMtuSize(uint16_t gap_handle) {
  gap_conn_cb* p_ccb = gap_find_ccb_by_handle(gap_handle);
  return p_ccb ? p_ccb->rem_mtu_size : 0;
}

uint16_t GAP_ConnGetL2CAPCid(uint16_t gap_handle) {
  gap_conn_cb* p_ccb = gap_find_ccb_by_handle(gap_handle);
  return p_ccb ? p_ccb->connection_id : 0;
}
