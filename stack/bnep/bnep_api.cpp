// BNEP's API for the profile above it (PAN).
#include <cstring>

#include "stack/bnep/bnep_int.h"
#include "stack/bnep/bnep_trace.h"
#include "stack/btm/btm_sec.h"
#include "stack/btu/btu.h"

namespace {

// Takes the profile's calls, checks them against the connection block and turns them into L2CAP,
// security and frame-building work. BNEP_Register() must succeed before BNEP_Connect(), whose
// handle names the block in the later calls. Connecting is asynchronous: L2CAP and security
// callbacks carry it on, and the result comes through the state callback. Connecting again to a
// connected peer changes the roles, with the old UUIDs kept in the block so that a refusal can put
// them back. Both writes end in send_frame(), which filters, measures, adds the header and passes
// the frame on.
void restore_roles(bnep_bcb* p_bcb) {
  p_bcb->src_uuid = p_bcb->prv_src_uuid;
  p_bcb->dst_uuid = p_bcb->prv_dst_uuid;
}

// The checks and the sending common to both writes; the buffer is consumed.
uint8_t send_frame(bnep_bcb* p_bcb, const uint8_t* p_dest_addr, BT_HDR* p_buf, uint16_t protocol,
                   const uint8_t* p_src_addr, BOOLEAN fw_ext_present) {
  // Frames are refused during a role change too, for the block then leaves the connected state
  // until the exchange is over.
  if (p_bcb->con_state != BNEP_STATE_CONNECTED) {
    GKI_freebuf(p_buf);
    return BNEP_WRONG_STATE;
  }
  // The header choice compares the source with this device's address, so the address is fetched
  // first if it is not yet known.
  bnep_refresh_my_bda();
  uint8_t* p_data = bt_hdr_payload(p_buf);
  if (bnep_is_packet_allowed(p_bcb, p_dest_addr, protocol, fw_ext_present, p_data, p_buf->len) != BNEP_SUCCESS) {
    if (!fw_ext_present) {
      GKI_freebuf(p_buf);
      return BNEP_IGNORE_CMD;
    }
    // Only the extension headers go, for they may carry control messages.
    uint16_t ext_len = 0;
    bool more = true;
    while (more) {
      // The type and length bytes must lie inside the buffer before they are read; a header list
      // that runs past the end drops the whole frame.
      if (ext_len + 2u > p_buf->len) {
        GKI_freebuf(p_buf);
        return BNEP_IGNORE_CMD;
      }
      // The top bit of the type byte says that another header follows, and the second byte counts
      // the bytes after these two. Headers 80 03 x x x and 00 02 y y move ext_len from 0 to 5 and
      // then to 9, where the walk stops.
      more = (p_data[ext_len] & BNEP_EXTENSION_HEADER_BIT) != 0;
      ext_len = static_cast<uint16_t>(ext_len + 2 + p_data[ext_len + 1]);
      if (ext_len > p_buf->len) {
        GKI_freebuf(p_buf);
        return BNEP_IGNORE_CMD;
      }
    }
    // Protocol 0x8100 keeps four bytes after the headers, the last two zeroed: with ext_len 9,
    // bytes 11 and 12 are cleared and the length becomes 13. Other protocols, or fewer than four
    // bytes, go out as protocol 0 with the headers alone.
    if (protocol == 0x8100 && ext_len + 4u <= p_buf->len) {
      p_data[ext_len + 2] = 0;
      p_data[ext_len + 3] = 0;
      p_buf->len = static_cast<uint16_t>(ext_len + 4);
    } else {
      protocol = 0;
      p_buf->len = ext_len;
    }
  }
  // The limit is 20 waiting frames: a queue of 19 still takes this one, a queue of 20 does not.
  if (p_bcb->xmit_q.count > BNEP_MAX_XMITQ_DEPTH - 1) {
    GKI_freebuf(p_buf);
    return BNEP_Q_SIZE_EXCEEDED;
  }
  // The header counts against the channel's MTU as well.
  const uint8_t* p_src = p_src_addr;
  // The leading 1 is the type byte, which the size table leaves out: 15 bytes with both addresses,
  // 9 with one, 3 with none. bnepu_frame_type() may clear the pointer it is given, so it works on
  // a copy and the header builder still gets the caller's source.
  const uint16_t hdr_len = static_cast<uint16_t>(1 + bnep_frame_hdr_sizes[bnepu_frame_type(p_bcb, p_src, p_dest_addr)]);
  // With the 1691 stored at configuration, an uncompressed frame can carry 1676 bytes and a fully
  // compressed one 1688.
  if (p_buf->len + hdr_len > p_bcb->rem_mtu_size) {
    BNEP_TRACE_ERROR("BNEP_Write() frame %d exceeded MTU %d", p_buf->len + hdr_len, p_bcb->rem_mtu_size);
    GKI_freebuf(p_buf);
    return BNEP_MTU_EXCEDED;
  }
  if (!bnepu_build_bnep_hdr(p_bcb, p_buf, protocol, p_src_addr, p_dest_addr, fw_ext_present)) {
    GKI_freebuf(p_buf);
    return BNEP_NO_RESOURCES;
  }
  // The buffer is handed over here and must not be touched again. Success means that the frame was
  // accepted, not that the peer has it.
  bnepu_check_send_packet(p_bcb, p_buf);
  return BNEP_SUCCESS;
}

}  // namespace

uint8_t BNEP_Register(const bnep_reg_rec* p_reg_info) {
  // Only the state callback is required. Without p_conn_ind_cb, bnep_sec_check_complete() accepts
  // incoming setups by itself.
  if (p_reg_info == nullptr || p_reg_info->p_conn_state_cb == nullptr) return BNEP_SECURITY_FAIL;
  bnep_cb.p_conn_state_cb = p_reg_info->p_conn_state_cb;
  bnep_cb.p_conn_ind_cb = p_reg_info->p_conn_ind_cb;
  bnep_cb.p_data_ind_cb = p_reg_info->p_data_ind_cb;
  bnep_cb.p_data_buf_cb = p_reg_info->p_data_buf_cb;
  bnep_cb.p_filter_ind_cb = p_reg_info->p_filter_ind_cb;
  bnep_cb.p_mfilter_ind_cb = p_reg_info->p_mfilter_ind_cb;
  bnep_cb.p_tx_data_flow_cb = p_reg_info->p_tx_data_flow_cb;
  // The registered flag goes up only after L2CAP has taken the PSM, since bnep_l2c_connect_ind()
  // and BNEP_Connect() refuse work without it. A failure here leaves the callbacks stored.
  if (bnep_register_with_l2cap() != BNEP_SUCCESS) return BNEP_SECURITY_FAIL;
  bnep_cb.profile_registered = TRUE;
  return BNEP_SUCCESS;
}

void BNEP_Deregister() {
  // The flag drops first, so that new connections are refused before the callbacks go. This
  // function does not touch the connection blocks itself.
  bnep_cb.profile_registered = FALSE;
  bnep_cb.p_conn_ind_cb = nullptr;
  bnep_cb.p_conn_state_cb = nullptr;
  bnep_cb.p_data_ind_cb = nullptr;
  bnep_cb.p_data_buf_cb = nullptr;
  bnep_cb.p_filter_ind_cb = nullptr;
  bnep_cb.p_mfilter_ind_cb = nullptr;
  L2CA_Deregister(BT_PSM_BNEP);
}

uint8_t BNEP_Connect(const BD_ADDR p_rem_bda, const bt_uuid_rec* src_uuid, const bt_uuid_rec* dst_uuid,
                     uint16_t* p_handle) {
  BNEP_TRACE_API("BNEP_Connect()  BDA: %02x-%02x-%02x-%02x-%02x-%02x", p_rem_bda[0], p_rem_bda[1], p_rem_bda[2],
                 p_rem_bda[3], p_rem_bda[4], p_rem_bda[5]);
  if (!bnep_cb.profile_registered) return BNEP_WRONG_STATE;
  // Both roles must use the same UUID size, 2, 4 or 16 bytes. A 2-byte source with a 16-byte
  // destination is refused before a block is taken.
  if (src_uuid == nullptr || dst_uuid == nullptr || src_uuid->len != dst_uuid->len) return BNEP_CONN_FAILED_UUID_SIZE;
  if (src_uuid->len != 2 && src_uuid->len != 4 && src_uuid->len != 16) return BNEP_CONN_FAILED_UUID_SIZE;
  bnep_bcb* p_bcb = bnepu_find_bcb_by_bd_addr(p_rem_bda);
  bool role_change = false;
  if (p_bcb) {
    // A known peer can only be asked for a role change, and only when no exchange is running, so
    // the roles saved below are those of a working connection.
    if (p_bcb->con_state != BNEP_STATE_CONNECTED) return BNEP_WRONG_STATE;
    p_bcb->prv_src_uuid = p_bcb->src_uuid;
    p_bcb->prv_dst_uuid = p_bcb->dst_uuid;
    role_change = true;
  } else if ((p_bcb = bnepu_allocate_bcb(p_rem_bda)) == nullptr) {
    return BNEP_NO_RESOURCES;
  }
  // Marks this side as the one that asked: config_done() then starts the security check, and a
  // failed connection is reported to the profile.
  p_bcb->con_flags |= BNEP_FLAGS_IS_ORIG;
  p_bcb->src_uuid = *src_uuid;
  p_bcb->dst_uuid = *dst_uuid;
  if (role_change) {
    // The channel is already up, so connecting and configuring are skipped.
    // bnep_sec_check_complete() takes a result only in this state, so the state is set before the
    // request; the handle is stored first as well, in case the check completes inside the call.
    p_bcb->con_state = BNEP_STATE_SEC_CHECKING;
    BNEP_TRACE_EVENT("BNEP initiating security procedures for src uuid 0x%x", bnepu_uuid16(p_bcb->src_uuid));
    if (p_handle) *p_handle = p_bcb->handle;
    btm_sec_mx_access_request(p_bcb->rem_bda, BT_PSM_BNEP, TRUE, 5, bnepu_uuid16(p_bcb->src_uuid),
                              bnep_sec_check_complete, p_bcb);
    return BNEP_SUCCESS;
  }
  p_bcb->con_state = BNEP_STATE_CONN_START;
  const uint16_t cid = L2CA_ConnectReq(BT_PSM_BNEP, p_bcb->rem_bda);
  // A channel id of 0 means failure. The callback runs before the release because its arguments
  // come from the block. The caller hears of it twice, by callback and by return value, and
  // *p_handle stays unwritten.
  if (cid == 0) {
    BNEP_TRACE_ERROR("BNEP - Originate failed");
    if (bnep_cb.p_conn_state_cb) (*bnep_cb.p_conn_state_cb)(p_bcb->handle, p_bcb->rem_bda, BNEP_CONN_FAILED, FALSE);
    bnepu_release_bcb(p_bcb);
    return BNEP_CONN_FAILED;
  }
  // The L2CAP callbacks find the block by this id.
  p_bcb->l2cap_cid = cid;
  btu_start_timer(&p_bcb->conn_timer, TLE_TYPE_BNEP, BNEP_CONN_TIMEOUT);
  if (p_handle) *p_handle = p_bcb->handle;
  return BNEP_SUCCESS;
}

uint8_t BNEP_ConnectResp(uint16_t handle, uint8_t resp) {
  bnep_bcb* p_bcb = bnepu_bcb_by_handle(handle);
  if (p_bcb == nullptr) return BNEP_WRONG_HANDLE;
  // Both tests are needed: an originator waiting for the peer's answer is in the same state but
  // has no received request to answer.
  if (p_bcb->con_state != BNEP_STATE_CONN_SETUP || !(p_bcb->con_flags & BNEP_FLAGS_SETUP_RCVD))
    return BNEP_WRONG_STATE;
  BNEP_TRACE_API("BNEP_ConnectResp()  for handle %d, responce %d", handle, resp);
  if (resp == BNEP_SUCCESS) {
    bnep_send_conn_responce(p_bcb, BNEP_SETUP_CONN_OK);
    p_bcb->con_flags &= ~BNEP_FLAGS_SETUP_RCVD;
    bnep_connected(p_bcb);
  } else {
    // Reasons without a code of their own go out as not allowed; BNEP_CONN_FAILED (5), for
    // example, becomes setup code 4.
    uint16_t code = BNEP_SETUP_CONN_NOT_ALLOWED;
    if (resp == BNEP_CONN_FAILED_SRC_UUID) code = BNEP_SETUP_INVALID_SRC_UUID;
    else if (resp == BNEP_CONN_FAILED_DST_UUID) code = BNEP_SETUP_INVALID_DEST_UUID;
    else if (resp == BNEP_CONN_FAILED_UUID_SIZE) code = BNEP_SETUP_INVALID_UUID_SIZE;
    bnep_send_conn_responce(p_bcb, code);
    p_bcb->con_flags &= ~BNEP_FLAGS_SETUP_RCVD;
    // A refused role change returns to the old roles and the connected state. A refused first
    // connection stays in the setup state.
    if (p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED) {
      restore_roles(p_bcb);
      p_bcb->con_state = BNEP_STATE_CONNECTED;
    }
  }
  // The held extension headers are handled after a refusal as well as after an acceptance. The
  // block lets go of the buffer first, so that it cannot be found there once it is freed.
  if (BT_HDR* p_pend = p_bcb->p_pending_data) {
    p_bcb->p_pending_data = nullptr;
    zml::ByteReader r(bt_hdr_payload(p_pend), p_pend->len);
    bool ok = true;
    bnep_process_ext_headers(p_bcb, r, ok);
    GKI_freebuf(p_pend);
  }
  return BNEP_SUCCESS;
}

uint8_t BNEP_Disconnect(uint16_t handle) {
  bnep_bcb* p_bcb = bnepu_bcb_by_handle(handle);
  if (p_bcb == nullptr || p_bcb->con_state == BNEP_STATE_IDLE) return BNEP_WRONG_HANDLE;
  BNEP_TRACE_API("BNEP_Disconnect()  for handle %d", handle);
  // The channel id must be read before the release. No state callback is made here, and the L2CAP
  // confirm that follows is only traced.
  L2CA_DisconnectReq(p_bcb->l2cap_cid);
  bnepu_release_bcb(p_bcb);
  return BNEP_SUCCESS;
}

uint8_t BNEP_WriteBuf(uint16_t handle, const uint8_t* p_dest_addr, BT_HDR* p_buf, uint16_t protocol,
                      const uint8_t* p_src_addr, BOOLEAN fw_ext_present) {
  // Apart from this null case the buffer is consumed on success and failure alike, so the caller
  // must not free or reuse it.
  if (p_buf == nullptr) return BNEP_NO_RESOURCES;
  bnep_bcb* p_bcb = bnepu_bcb_by_handle(handle);
  if (p_bcb == nullptr || p_dest_addr == nullptr) {
    GKI_freebuf(p_buf);
    return BNEP_WRONG_HANDLE;
  }
  // This limit counts the payload alone; send_frame() measures it again with the header.
  if (p_buf->len > BNEP_MTU_SIZE) {
    BNEP_TRACE_ERROR("BNEP_Write() length %d exceeded MTU %d", p_buf->len, BNEP_MTU_SIZE);
    GKI_freebuf(p_buf);
    return BNEP_MTU_EXCEDED;
  }
  return send_frame(p_bcb, p_dest_addr, p_buf, protocol, p_src_addr, fw_ext_present);
}

uint8_t BNEP_Write(uint16_t handle, const uint8_t* p_dest_addr, const uint8_t* p_data, uint16_t len,
                   uint16_t protocol, const uint8_t* p_src_addr, BOOLEAN fw_ext_present) {
  if (len > BNEP_MTU_SIZE) {
    BNEP_TRACE_ERROR("BNEP_Write() length %d exceeded MTU %d", len, BNEP_MTU_SIZE);
    return BNEP_MTU_EXCEDED;
  }
  bnep_bcb* p_bcb = bnepu_bcb_by_handle(handle);
  // The data is copied below and stays the caller's. It may be null only when len is 0.
  if (p_bcb == nullptr || p_dest_addr == nullptr || (len && p_data == nullptr)) return BNEP_WRONG_HANDLE;
  // A pool-3 buffer with the payload 28 bytes in; the longest payloads,
  // which only a compressed header keeps within the MTU, start nearer the
  // front so that they fit the buffer (the headers still have their room).
  BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (p_buf == nullptr) return BNEP_NO_RESOURCES;
  const size_t cap = GKI_get_buf_size(p_buf) - BT_HDR_SIZE;
  // At least 16 bytes must fit ahead of the payload: 3 for the smallest header with its type byte
  // and 13 for L2CAP.
  if (len + 1u + bnep_frame_hdr_sizes[BNEP_FRAME_COMPRESSED_ETHERNET] + BNEP_L2CAP_ROOM > cap) {
    GKI_freebuf(p_buf);
    return BNEP_MTU_EXCEDED;
  }
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  // 28 is 15 for the largest header plus 13 for L2CAP. A payload that would run past the end from
  // there is placed against the end of the buffer instead, and the check above leaves it 16 bytes
  // or more in front.
  p_buf->offset = static_cast<uint16_t>(size_t(len) + BNEP_MIN_OFFSET <= cap ? BNEP_MIN_OFFSET : cap - len);
  p_buf->len = len;
  if (len) std::memcpy(bt_hdr_payload(p_buf), p_data, len);
  return send_frame(p_bcb, p_dest_addr, p_buf, protocol, p_src_addr, fw_ext_present);
}

uint8_t BNEP_SetProtocolFilters(uint16_t handle, uint16_t num_filters, const uint16_t* p_start_array,
                                const uint16_t* p_end_array) {
  bnep_bcb* p_bcb = bnepu_bcb_by_handle(handle);
  if (p_bcb == nullptr) return BNEP_WRONG_HANDLE;
  // A connection that has been up once may set filters even while a role change is running.
  if (p_bcb->con_state != BNEP_STATE_CONNECTED && !(p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED))
    return BNEP_WRONG_STATE;
  if (num_filters && (p_start_array == nullptr || p_end_array == nullptr)) return BNEP_SET_FILTER_FAIL;
  // The checks come before the copy, so a refusal leaves the stored filters as they were.
  if (num_filters > BNEP_MAX_PROT_FILTERS) return BNEP_TOO_MANY_FILTERS;
  for (uint16_t i = 0; i < num_filters; ++i) {
    p_bcb->sent_prot_filter_start[i] = p_start_array[i];
    p_bcb->sent_prot_filter_end[i] = p_end_array[i];
  }
  // The sender takes the ranges from the block, so list and count must be stored before it runs;
  // bnep_process_timeout() resends from the same copy. A count of 0 is valid and needs no arrays.
  p_bcb->sent_num_filters = num_filters;
  bnepu_send_peer_our_filters(p_bcb);
  return BNEP_SUCCESS;
}

uint8_t BNEP_SetMulticastFilters(uint16_t handle, uint16_t num_filters, const BD_ADDR* p_start_array,
                                 const BD_ADDR* p_end_array) {
  bnep_bcb* p_bcb = bnepu_bcb_by_handle(handle);
  if (p_bcb == nullptr) return BNEP_WRONG_HANDLE;
  if (p_bcb->con_state != BNEP_STATE_CONNECTED && !(p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED))
    return BNEP_WRONG_STATE;
  if (num_filters && (p_start_array == nullptr || p_end_array == nullptr)) return BNEP_SET_FILTER_FAIL;
  if (num_filters > BNEP_MAX_MULTI_FILTERS) return BNEP_TOO_MANY_FILTERS;
  for (uint16_t i = 0; i < num_filters; ++i) {
    // Entry i of both arrays forms one address range, just as with the protocol filters.
    bdcpy(p_bcb->sent_mcast_filter_start[i], p_start_array[i]);
    bdcpy(p_bcb->sent_mcast_filter_end[i], p_end_array[i]);
  }
  p_bcb->sent_mcast_filters = num_filters;
  bnepu_send_peer_our_multi_filters(p_bcb);
  return BNEP_SUCCESS;
}

uint8_t BNEP_GetStatus(uint16_t handle, bnep_status* p_status) {
  if (p_status == nullptr) return BNEP_NO_RESOURCES;
  bnep_bcb* p_bcb = bnepu_bcb_by_handle(handle);
  if (p_bcb == nullptr) return BNEP_WRONG_HANDLE;
  // Other states leave *p_status unwritten, so con_status is 1 whenever the structure has been
  // filled.
  if (p_bcb->con_state != BNEP_STATE_CONNECTED) return BNEP_WRONG_STATE;
  std::memset(p_status, 0, sizeof(*p_status));
  p_status->con_status = 1;
  p_status->l2cap_cid = p_bcb->l2cap_cid;
  bdcpy(p_status->rem_bda, p_bcb->rem_bda);
  p_status->rem_mtu_size = p_bcb->rem_mtu_size;
  p_status->xmit_q_depth = p_bcb->xmit_q.count;
  p_status->sent_num_filters = p_bcb->sent_num_filters;
  p_status->sent_mcast_filters = p_bcb->sent_mcast_filters;
  p_status->rcvd_num_filters = p_bcb->rcvd_num_filters;
  p_status->rcvd_mcast_filters = p_bcb->rcvd_mcast_filters;
  p_status->src_uuid = p_bcb->src_uuid;
  p_status->dst_uuid = p_bcb->dst_uuid;
  return BNEP_SUCCESS;
}

// Null while the device is down or its address reads as zero. The pointer leads into bnep_cb, so
// it must not be freed.
const uint8_t* BNEP_GetMyBdAddr() { return bnep_refresh_my_bda() ? bnep_cb.my_bda : nullptr; }

void bnep_dump_status() {
  const uint8_t* a = bnep_cb.my_bda;
  BNEP_TRACE_DEBUG("BNEP my BD Addr %x.%x.%x.%x.%x.%x", a[0], a[1], a[2], a[3], a[4], a[5]);
  BNEP_TRACE_DEBUG("profile registered %d, trace %d, got_my_bd_addr %d", bnep_cb.profile_registered,
                   bnep_trace_level.load(), bnep_cb.got_my_bd_addr);
  // Idle blocks are printed too. The number shown counts from 0, so handle 1 appears as 0.
  for (uint16_t i = 0; i < BNEP_MAX_CONNECTIONS; ++i) {
    const bnep_bcb& b = bnep_cb.bcb[i];
    BNEP_TRACE_DEBUG("%d state %d, flags 0x%x, cid %d, pfilts %d, mfilts %d, src 0x%x, dst 0x%x, BD %x.%x.%x.%x.%x.%x",
                     i, b.con_state, b.con_flags, b.l2cap_cid, b.rcvd_num_filters, b.rcvd_mcast_filters,
                     bnepu_uuid16(b.src_uuid), bnepu_uuid16(b.dst_uuid), b.rem_bda[0], b.rem_bda[1], b.rem_bda[2],
                     b.rem_bda[3], b.rem_bda[4], b.rem_bda[5]);
  }
}
