// BNEP blocks, frame headers, the peer's filters and the control messages
// (Bluetooth Network Encapsulation Protocol 1.0, sections 2 and 3). Every
// length that comes from the peer goes through zml::ByteReader.
#include <cstring>

#include "decoders/ksv_disp.h"
#include "stack/bnep/bnep_int.h"
#include "stack/bnep/bnep_trace.h"
#include "stack/btm/btm_sec.h"
#include "stack/btu/btu.h"

namespace {

// Does nothing when no callback is registered. Handle and address are read from the block, so a
// failed setup has to be reported before the block is released.
void conn_state(bnep_bcb* p_bcb, uint8_t result, BOOLEAN is_role_change) {
  if (bnep_cb.p_conn_state_cb) (*bnep_cb.p_conn_state_cb)(p_bcb->handle, p_bcb->rem_bda, result, is_role_change);
}

// A role change moves con_state out of CONNECTED, but the completed flag stays set. Testing both
// keeps filter messages working while new roles are being negotiated.
bool is_connected_once(const bnep_bcb* p_bcb) {
  return p_bcb->con_state == BNEP_STATE_CONNECTED || (p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED);
}

// A control message in a fresh buffer, sent (or queued) at once.
void send_ctrl(bnep_bcb* p_bcb, const uint8_t* msg, size_t len, const char* no_buf_text) {
  BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  // Without a buffer the message is traced and lost, and the caller is not told. The filter
  // senders therefore go on to arm their timer even in this case.
  if (p_buf == nullptr) {
    BNEP_TRACE_ERROR("%s", no_buf_text);
    return;
  }
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  // The offset must be set before the copy, because bt_hdr_payload uses it to find where the
  // payload starts.
  p_buf->offset = BNEP_CTRL_OFFSET;
  p_buf->len = static_cast<uint16_t>(len);
  std::memcpy(bt_hdr_payload(p_buf), msg, len);
  bnepu_check_send_packet(p_bcb, p_buf);
}

// Undoes a role change by putting back the UUID pair that was saved before the change.
void restore_roles(bnep_bcb* p_bcb) {
  p_bcb->src_uuid = p_bcb->prv_src_uuid;
  p_bcb->dst_uuid = p_bcb->prv_dst_uuid;
}

// Checks the state, reads both UUIDs and hands the decision to the security check, whose callback
// gets the block. The caller must have verified that p_uuids holds 2 * len bytes; the value of len
// itself is checked here.
void process_setup_request(bnep_bcb* p_bcb, uint8_t len, const uint8_t* p_uuids) {
  if (p_bcb->con_state != BNEP_STATE_CONN_SETUP && p_bcb->con_state != BNEP_STATE_SEC_CHECKING &&
      p_bcb->con_state != BNEP_STATE_CONNECTED) {
    BNEP_TRACE_ERROR("BNEP - setup request in bad state %d", p_bcb->con_state);
    bnep_send_conn_responce(p_bcb, BNEP_SETUP_CONN_NOT_ALLOWED);
    return;
  }
  // During the first setup the originator refuses a request from the other side. Once connected,
  // either side may ask for a role change, so the originator flag no longer matters.
  if ((p_bcb->con_flags & BNEP_FLAGS_IS_ORIG) && p_bcb->con_state != BNEP_STATE_CONNECTED) {
    BNEP_TRACE_ERROR("BNEP - setup request when we are originator");
    bnep_send_conn_responce(p_bcb, BNEP_SETUP_CONN_NOT_ALLOWED);
    return;
  }
  // A repeat that arrives while the first request is pending gets no reply, and the UUIDs already
  // stored stay as they are.
  if (p_bcb->con_flags & BNEP_FLAGS_SETUP_RCVD) {
    BNEP_TRACE_DEBUG("BNEP - Duplicate Setup message received while doing security check");
    return;
  }
  // The roles in force are saved before the requested pair overwrites them further down;
  // restore_roles depends on this copy.
  if (p_bcb->con_state == BNEP_STATE_CONNECTED) {
    p_bcb->prv_src_uuid = p_bcb->src_uuid;
    p_bcb->prv_dst_uuid = p_bcb->dst_uuid;
  }
  zml::ByteReader r(p_uuids, 2u * len);
  bt_uuid_rec dst{}, src{};
  dst.len = src.len = len;
  if (len == 2) {
    dst.uu.uuid16 = r.be16();
    src.uu.uuid16 = r.be16();
    // The peer's destination is our source, so the comparison is crosswise. With our source 0x1116
    // and destination 0x1115, the bytes 11 16 11 15 ask for the roles already in force and are
    // accepted without another security check.
    if (p_bcb->con_state == BNEP_STATE_CONNECTED && p_bcb->src_uuid.len == 2 && p_bcb->dst_uuid.len == 2 &&
        p_bcb->src_uuid.uu.uuid16 == dst.uu.uuid16 && p_bcb->dst_uuid.uu.uuid16 == src.uu.uuid16) {
      bnep_send_conn_responce(p_bcb, BNEP_SETUP_CONN_OK);
      return;
    }
  } else if (len == 4) {
    dst.uu.uuid32 = r.be32();
    src.uu.uuid32 = r.be32();
  } else if (len == 16) {
    r.bytes(dst.uu.uuid128, 16);
    r.bytes(src.uu.uuid128, 16);
  } else {
    BNEP_TRACE_ERROR("BNEP - Bad UID len %d in ConnReq", len);
    bnep_send_conn_responce(p_bcb, BNEP_SETUP_INVALID_UUID_SIZE);
    return;
  }
  // The pair is stored from our point of view: what the peer calls destination becomes our source,
  // and the reverse.
  p_bcb->src_uuid = dst;
  p_bcb->dst_uuid = src;
  // State and flag are set before the security request, so a callback that runs inside that call
  // already finds them in place.
  p_bcb->con_state = BNEP_STATE_SEC_CHECKING;
  p_bcb->con_flags |= BNEP_FLAGS_SETUP_RCVD;
  BNEP_TRACE_EVENT("BNEP initiating security check for incoming call for uuid 0x%x", bnepu_uuid16(p_bcb->src_uuid));
  btm_sec_mx_access_request(p_bcb->rem_bda, BT_PSM_BNEP, FALSE, 5, bnepu_uuid16(p_bcb->src_uuid),
                            bnep_sec_check_complete, p_bcb);
}

// Handles the answer to our own setup request, both for a new connection and for a role change. A
// refusal ends the former but leaves the latter connected with its old roles.
void process_setup_response(bnep_bcb* p_bcb, uint16_t resp_code) {
  if (p_bcb->con_state != BNEP_STATE_CONN_SETUP) {
    BNEP_TRACE_ERROR("BNEP - setup response in bad state %d", p_bcb->con_state);
    return;
  }
  if (!(p_bcb->con_flags & BNEP_FLAGS_IS_ORIG)) {
    BNEP_TRACE_ERROR("BNEP - setup response when we are not originator");
    return;
  }
  if (resp_code == BNEP_SETUP_CONN_OK) {
    bnep_connected(p_bcb);
    return;
  }
  // A response code without a case of its own is reported as the general BNEP_CONN_FAILED.
  uint8_t result = BNEP_CONN_FAILED;
  if (resp_code == BNEP_SETUP_INVALID_DEST_UUID) result = BNEP_CONN_FAILED_DST_UUID;
  else if (resp_code == BNEP_SETUP_INVALID_SRC_UUID) result = BNEP_CONN_FAILED_SRC_UUID;
  else if (resp_code == BNEP_SETUP_INVALID_UUID_SIZE) result = BNEP_CONN_FAILED_UUID_SIZE;
  // The completed flag shows that this was a role change on a working connection. The link is
  // kept, the old roles return and the response timer is stopped.
  if (p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED) {
    BNEP_TRACE_EVENT("BNEP - role change response is %d", resp_code);
    restore_roles(p_bcb);
    p_bcb->con_state = BNEP_STATE_CONNECTED;
    // If the flag stayed set, the next setup request from the peer would be dropped as a
    // duplicate.
    p_bcb->con_flags &= ~BNEP_FLAGS_SETUP_RCVD;
    btu_stop_timer(&p_bcb->conn_timer);
    p_bcb->re_transmit = 0;
    conn_state(p_bcb, result, TRUE);
    return;
  }
  BNEP_TRACE_ERROR("BNEP - setup response %d is not OK", resp_code);
  // The order matters: the disconnect needs the channel id and the report needs handle and
  // address, so the block is released last. bnep_data_ind later recognises the release by the idle
  // state.
  L2CA_DisconnectReq(p_bcb->l2cap_cid);
  conn_state(p_bcb, result, FALSE);
  bnepu_release_bcb(p_bcb);
}

// The response code goes out high byte first, as the 16-bit fields of BNEP do.
void send_filter_rsp(bnep_bcb* p_bcb, uint8_t type, uint16_t code) {
  const uint8_t msg[] = {BNEP_FRAME_CONTROL, type, uint8_t(code >> 8), uint8_t(code)};
  send_ctrl(p_bcb, msg, sizeof(msg), "BNEP - no buffer filter rsp");
}

// Reads the whole list into local arrays before touching the block, so a list with one bad range
// leaves the previous filters in force. An empty list is valid and sets the count to 0, which lets
// every protocol pass.
void process_filter_set(bnep_bcb* p_bcb, const uint8_t* p_list, uint16_t len) {
  if (!is_connected_once(p_bcb)) {
    BNEP_TRACE_EVENT("BNEP received filter set in state %d, ignored", p_bcb->con_state);
    return;
  }
  // One range takes four bytes, a 16-bit start and a 16-bit end. A length of 6 would leave half a
  // range and is refused.
  if (len % 4) {
    send_filter_rsp(p_bcb, BNEP_FILTER_NET_TYPE_RESPONSE_MSG, BNEP_FILTER_CRL_BAD_RANGE);
    return;
  }
  const uint16_t count = len / 4;
  // This limit also bounds the writes into the local arrays and the arrays in the block.
  if (count > BNEP_MAX_PROT_FILTERS) {
    send_filter_rsp(p_bcb, BNEP_FILTER_NET_TYPE_RESPONSE_MSG, BNEP_FILTER_CRL_MAX_REACHED);
    return;
  }
  uint16_t start[BNEP_MAX_PROT_FILTERS], end[BNEP_MAX_PROT_FILTERS];
  zml::ByteReader r(p_list, len);
  for (uint16_t i = 0; i < count; ++i) {
    start[i] = r.be16();
    end[i] = r.be16();
    // Equal ends are valid and select a single protocol; a range such as 0x0806 to 0x0800 is
    // refused.
    if (start[i] > end[i]) {
      send_filter_rsp(p_bcb, BNEP_FILTER_NET_TYPE_RESPONSE_MSG, BNEP_FILTER_CRL_BAD_RANGE);
      return;
    }
  }
  // The callback gets the list as it came, in network byte order. The pointer leads into the
  // received frame, not to a copy.
  if (bnep_cb.p_filter_ind_cb)
    (*bnep_cb.p_filter_ind_cb)(p_bcb->handle, TRUE, BNEP_SUCCESS, len, const_cast<uint8_t*>(p_list));
  for (uint16_t i = 0; i < count; ++i) {
    p_bcb->rcvd_prot_filter_start[i] = start[i];
    p_bcb->rcvd_prot_filter_end[i] = end[i];
  }
  p_bcb->rcvd_num_filters = count;
  send_filter_rsp(p_bcb, BNEP_FILTER_NET_TYPE_RESPONSE_MSG, BNEP_FILTER_CRL_OK);
}

// Works like process_filter_set, but on pairs of six-byte addresses, hence the 12 bytes per range.
// Here too the block changes after the whole list has passed its checks.
void process_multi_filter_set(bnep_bcb* p_bcb, const uint8_t* p_list, uint16_t len) {
  if (!is_connected_once(p_bcb)) {
    BNEP_TRACE_EVENT("BNEP received multicast filter set in state %d, ignored", p_bcb->con_state);
    return;
  }
  if (len % 12) {
    send_filter_rsp(p_bcb, BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG, BNEP_FILTER_CRL_BAD_RANGE);
    return;
  }
  if (len > 12 * BNEP_MAX_MULTI_FILTERS) {
    send_filter_rsp(p_bcb, BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG, BNEP_FILTER_CRL_MAX_REACHED);
    return;
  }
  const uint16_t count = len / 12;
  BD_ADDR start[BNEP_MAX_MULTI_FILTERS], end[BNEP_MAX_MULTI_FILTERS];
  bool block_all = false;
  zml::ByteReader r(p_list, len);
  for (uint16_t i = 0; i < count; ++i) {
    r.bytes(start[i], BD_ADDR_LEN);
    r.bytes(end[i], BD_ADDR_LEN);
    // memcmp compares from the first byte on, which orders addresses as big-endian numbers.
    // bnep_is_packet_allowed uses the same ordering.
    if (std::memcmp(start[i], end[i], BD_ADDR_LEN) > 0) {
      send_filter_rsp(p_bcb, BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG, BNEP_FILTER_CRL_BAD_RANGE);
      return;
    }
    // A range whose two ends are both zero asks for all multicast to be blocked, whatever other
    // ranges the list holds.
    if (bd_addr_is_zero(start[i]) && bd_addr_is_zero(end[i])) block_all = true;
  }
  for (uint16_t i = 0; i < count; ++i) {
    bdcpy(p_bcb->rcvd_mcast_filter_start[i], start[i]);
    bdcpy(p_bcb->rcvd_mcast_filter_end[i], end[i]);
  }
  // 0xFFFF is a marker, not a count. bnep_is_packet_allowed tests for it before using the value as
  // a loop limit, and then matches no range.
  p_bcb->rcvd_mcast_filters = block_all ? 0xFFFF : count;
  send_filter_rsp(p_bcb, BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG, BNEP_FILTER_CRL_OK);
  if (bnep_cb.p_mfilter_ind_cb)
    (*bnep_cb.p_mfilter_ind_cb)(p_bcb->handle, TRUE, BNEP_SUCCESS, len, const_cast<uint8_t*>(p_list));
}

// The flag names the filter request being answered. A response with no such request pending is
// ignored, so it can neither stop the timer nor reach the callback.
void process_filter_rsp(bnep_bcb* p_bcb, uint8_t flag, uint16_t code, tBNEP_FILTER_IND_CB cb) {
  if (!is_connected_once(p_bcb) || !(p_bcb->con_flags & flag)) {
    BNEP_TRACE_ERROR("BNEP - filter response in state %d flags 0x%x, ignored", p_bcb->con_state, p_bcb->con_flags);
    return;
  }
  btu_stop_timer(&p_bcb->conn_timer);
  p_bcb->re_transmit = 0;
  p_bcb->con_flags &= ~flag;
  // FALSE marks an answer to our own filters, where TRUE stands for filters set by the peer. There
  // is no list to pass on, hence the zero length and null pointer.
  if (cb) (*cb)(p_bcb->handle, FALSE, code == BNEP_FILTER_CRL_OK ? BNEP_SUCCESS : BNEP_SET_FILTER_FAIL, 0, nullptr);
}

// Control extension headers whose control type is unknown, on a frame
// dropped before the connection is complete.
void answer_unknown_ext_controls(bnep_bcb* p_bcb, zml::ByteReader r) {
  // The reader was passed by value, so walking the headers here does not move the caller's
  // position.
  bool more = true;
  while (more && r.has(2)) {
    const uint8_t ext_type = r.u8();
    const uint8_t ext_len = r.u8();
    zml::ByteReader ext(r.view(ext_len), ext_len);
    // The check comes before ext is read: when the stated length exceeds the frame, the view is
    // not usable.
    if (!r.ok()) return;
    more = (ext_type & BNEP_EXTENSION_HEADER_BIT) != 0;
    if ((ext_type & 0x7F) != BNEP_EXTENSION_FILTER_CONTROL || !ext.has(1)) continue;
    const uint8_t ctrl = ext.u8();
    // Control types up to the highest known one are dropped silently here, since the frame came
    // too early to act on them.
    if (ctrl > BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG) bnep_send_command_not_understood(p_bcb, ctrl);
  }
}

}  // namespace

// Shortens a UUID to 16 bits: 0x00001116 gives 0x1116, and a 128-bit UUID starting 00 00 11 16
// gives the same from bytes 2 and 3. The other bytes are ignored, so distinct long UUIDs can give
// the same result.
uint16_t bnepu_uuid16(const bt_uuid_rec& u) {
  if (u.len == 2) return u.uu.uuid16;
  if (u.len == 4) return static_cast<uint16_t>(u.uu.uuid32);
  return static_cast<uint16_t>((u.uu.uuid128[2] << 8) | u.uu.uuid128[3]);
}

// Idle blocks must be skipped because a released block keeps its old channel id until it is
// allocated again.
bnep_bcb* bnepu_find_bcb_by_cid(uint16_t cid) {
  for (bnep_bcb& b : bnep_cb.bcb)
    if (b.con_state != BNEP_STATE_IDLE && b.l2cap_cid == cid) return &b;
  return nullptr;
}

bnep_bcb* bnepu_find_bcb_by_bd_addr(const BD_ADDR p_bda) {
  for (bnep_bcb& b : bnep_cb.bcb)
    if (b.con_state != BNEP_STATE_IDLE && bdcmp(b.rem_bda, p_bda) == 0) return &b;
  return nullptr;
}

// Handles start at 1, so handle 1 is bcb[0] and 0 is invalid. The state is not checked: the block
// returned may be idle.
bnep_bcb* bnepu_bcb_by_handle(uint16_t handle) {
  if (handle < 1 || handle > BNEP_MAX_CONNECTIONS) return nullptr;
  return &bnep_cb.bcb[handle - 1];
}

// Takes the first idle block, or returns null when none is left. The handle follows from the
// position in the array, which is what bnepu_bcb_by_handle relies on.
bnep_bcb* bnepu_allocate_bcb(const BD_ADDR p_rem_bda) {
  for (uint16_t i = 0; i < BNEP_MAX_CONNECTIONS; ++i) {
    bnep_bcb& b = bnep_cb.bcb[i];
    if (b.con_state != BNEP_STATE_IDLE) continue;
    // Clearing the whole block loses no buffer, because bnepu_release_bcb has already freed the
    // pending data and emptied the queue.
    std::memset(&b, 0, sizeof(b));
    // The timer carries the address of its block, so a timeout can be traced back to the
    // connection.
    b.conn_timer.param = reinterpret_cast<uintptr_t>(&b);
    bdcpy(b.rem_bda, p_rem_bda);
    b.handle = static_cast<uint16_t>(i + 1);
    GKI_init_q(&b.xmit_q);
    return &b;
  }
  return nullptr;
}

// Frees what the block owns and marks it idle for reuse. It neither closes the channel nor reports
// anything; that is up to the caller. The timer is stopped first so that it cannot run on into the
// next use of the block.
void bnepu_release_bcb(bnep_bcb* p_bcb) {
  btu_stop_timer(&p_bcb->conn_timer);
  p_bcb->con_state = BNEP_STATE_IDLE;
  if (p_bcb->p_pending_data) GKI_freebuf(p_bcb->p_pending_data);
  p_bcb->p_pending_data = nullptr;
  while (void* p = GKI_dequeue(&p_bcb->xmit_q)) GKI_freebuf(p);
}

// The destination UUID goes first, then the source. One length byte covers both, so the two UUIDs
// must have the same size. The longest message is 3 + 2 * 16 = 35 bytes; with 16-bit UUIDs it is
// 7.
void bnep_send_conn_req(bnep_bcb* p_bcb) {
  uint8_t msg[3 + 32];
  zml::ByteWriter w(msg, sizeof(msg));
  w.u8(BNEP_FRAME_CONTROL);
  w.u8(BNEP_SETUP_CONNECTION_REQUEST_MSG);
  w.u8(static_cast<uint8_t>(p_bcb->dst_uuid.len));
  if (p_bcb->dst_uuid.len == 2) {
    w.be16(p_bcb->dst_uuid.uu.uuid16);
    w.be16(p_bcb->src_uuid.uu.uuid16);
  } else if (p_bcb->dst_uuid.len == 4) {
    w.be32(p_bcb->dst_uuid.uu.uuid32);
    w.be32(p_bcb->src_uuid.uu.uuid32);
  } else {
    w.bytes(p_bcb->dst_uuid.uu.uuid128, 16);
    w.bytes(p_bcb->src_uuid.uu.uuid128, 16);
  }
  send_ctrl(p_bcb, msg, w.written(), "BNEP - not able to send connection request");
}

void bnep_send_conn_responce(bnep_bcb* p_bcb, uint16_t resp_code) {
  const uint8_t msg[] = {BNEP_FRAME_CONTROL, BNEP_SETUP_CONNECTION_RESPONSE_MSG, uint8_t(resp_code >> 8),
                         uint8_t(resp_code)};
  send_ctrl(p_bcb, msg, sizeof(msg), "BNEP - not able to send connection response");
}

// Returns the peer's control code to it. This answers unknown types as well as several known types
// whose message is cut short.
void bnep_send_command_not_understood(bnep_bcb* p_bcb, uint8_t cmd_code) {
  const uint8_t msg[] = {BNEP_FRAME_CONTROL, BNEP_CONTROL_COMMAND_NOT_UNDERSTOOD, cmd_code};
  send_ctrl(p_bcb, msg, sizeof(msg), "BNEP - not able to send command not understood");
}

// The 16-bit field counts the bytes of the list, not its ranges: two ranges give 8 and a message
// of 12 bytes. With no filters an empty list is sent.
void bnepu_send_peer_our_filters(bnep_bcb* p_bcb) {
  uint8_t msg[4 + 4 * BNEP_MAX_PROT_FILTERS];
  zml::ByteWriter w(msg, sizeof(msg));
  w.u8(BNEP_FRAME_CONTROL);
  w.u8(BNEP_FILTER_NET_TYPE_SET_MSG);
  w.be16(static_cast<uint16_t>(4 * p_bcb->sent_num_filters));
  for (uint16_t i = 0; i < p_bcb->sent_num_filters && i < BNEP_MAX_PROT_FILTERS; ++i) {
    w.be16(p_bcb->sent_prot_filter_start[i]);
    w.be16(p_bcb->sent_prot_filter_end[i]);
  }
  send_ctrl(p_bcb, msg, w.written(), "BNEP - no buffer send filters");
  // process_filter_rsp ignores the answer unless this flag is set. The timer covers the case that
  // no answer comes.
  p_bcb->con_flags |= BNEP_FLAGS_FILTER_RESP_PEND;
  btu_start_timer(&p_bcb->conn_timer, TLE_TYPE_BNEP, BNEP_FILTER_SET_TIMEOUT);
}

// The multicast counterpart of bnepu_send_peer_our_filters, with its own pending flag but the same
// timer. One range gives a list length of 12 and a message of 16 bytes.
void bnepu_send_peer_our_multi_filters(bnep_bcb* p_bcb) {
  uint8_t msg[4 + 12 * BNEP_MAX_MULTI_FILTERS];
  zml::ByteWriter w(msg, sizeof(msg));
  w.u8(BNEP_FRAME_CONTROL);
  w.u8(BNEP_FILTER_MULTI_ADDR_SET_MSG);
  w.be16(static_cast<uint16_t>(12 * p_bcb->sent_mcast_filters));
  for (uint16_t i = 0; i < p_bcb->sent_mcast_filters && i < BNEP_MAX_MULTI_FILTERS; ++i) {
    w.bytes(p_bcb->sent_mcast_filter_start[i], BD_ADDR_LEN);
    w.bytes(p_bcb->sent_mcast_filter_end[i], BD_ADDR_LEN);
  }
  send_ctrl(p_bcb, msg, w.written(), "BNEP - no buffer to send multicast filters");
  p_bcb->con_flags |= BNEP_FLAGS_MULTI_RESP_PEND;
  btu_start_timer(&p_bcb->conn_timer, TLE_TYPE_BNEP, BNEP_FILTER_SET_TIMEOUT);
}

// Takes over p_buf in every case: it is freed, queued or handed to L2CAP. The caller must not
// touch it afterwards and is not told which happened.
void bnepu_check_send_packet(bnep_bcb* p_bcb, BT_HDR* p_buf) {
  if (p_bcb->con_flags & BNEP_FLAGS_L2CAP_CONGESTED) {
    // With the queue full, the new buffer is the one dropped; those already waiting keep their
    // place and order.
    if (p_bcb->xmit_q.count >= BNEP_MAX_XMITQ_DEPTH) {
      BNEP_TRACE_EVENT("BNEP - congested, dropping buf, CID: 0x%x", p_bcb->l2cap_cid);
      GKI_freebuf(p_buf);
    } else {
      GKI_enqueue(&p_bcb->xmit_q, p_buf);
    }
    return;
  }
  // This has to precede the write, after which the buffer is no longer ours.
  DispBnep(p_buf, FALSE);
  L2CA_DataWrite(p_bcb->l2cap_cid, p_buf);
}

// True means the message was read completely and r stands right behind it, even if a handler
// refused or ignored its content. False means that r gives no usable position for what follows.
bool bnep_process_control_packet(bnep_bcb* p_bcb, zml::ByteReader& r, bool is_ext) {
  const uint8_t control_type = r.u8();
  if (!r.ok()) return false;
  switch (control_type) {
    case BNEP_CONTROL_COMMAND_NOT_UNDERSTOOD: {
      const uint8_t t = r.u8();
      if (!r.ok()) return false;
      BNEP_TRACE_ERROR("BNEP Received Cmd not understood for ctl pkt type: %d", t);
      return true;
    }
    case BNEP_SETUP_CONNECTION_REQUEST_MSG: {
      const uint8_t len = r.u8();
      // Checks that both UUIDs lie inside the frame, for example 32 bytes for a length of 16. An
      // odd length such as 3 can pass here and is refused by process_setup_request.
      const uint8_t* p_uuids = r.view(2u * len);
      if (!r.ok()) {
        BNEP_TRACE_ERROR("BNEP Received Setup message with bad length");
        bnep_send_command_not_understood(p_bcb, control_type);
        return false;
      }
      // Inside an extension header a setup message is read, so that parsing can go on, but it has
      // no effect.
      if (!is_ext) process_setup_request(p_bcb, len, p_uuids);
      return true;
    }
    case BNEP_SETUP_CONNECTION_RESPONSE_MSG: {
      const uint16_t code = r.be16();
      if (!r.ok()) {
        BNEP_TRACE_ERROR("BNEP Received Setup response with bad length");
        bnep_send_command_not_understood(p_bcb, control_type);
        return false;
      }
      if (!is_ext) process_setup_response(p_bcb, code);
      return true;
    }
    case BNEP_FILTER_NET_TYPE_SET_MSG:
    case BNEP_FILTER_MULTI_ADDR_SET_MSG: {
      const uint16_t len = r.be16();
      // The view ties the peer's length to the bytes really present, so the filter handlers can
      // rely on len.
      const uint8_t* p_list = r.view(len);
      if (!r.ok()) {
        BNEP_TRACE_ERROR(control_type == BNEP_FILTER_NET_TYPE_SET_MSG
                             ? "BNEP Received Filter set message with bad length"
                             : "BNEP Received Multicast Filter Set message with bad length");
        bnep_send_command_not_understood(p_bcb, control_type);
        return false;
      }
      if (control_type == BNEP_FILTER_NET_TYPE_SET_MSG)
        process_filter_set(p_bcb, p_list, len);
      else
        process_multi_filter_set(p_bcb, p_list, len);
      return true;
    }
    case BNEP_FILTER_NET_TYPE_RESPONSE_MSG:
    case BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG: {
      const uint16_t code = r.be16();
      if (!r.ok()) {
        BNEP_TRACE_ERROR("BNEP Received filter response with bad length");
        bnep_send_command_not_understood(p_bcb, control_type);
        return false;
      }
      if (control_type == BNEP_FILTER_NET_TYPE_RESPONSE_MSG)
        process_filter_rsp(p_bcb, BNEP_FLAGS_FILTER_RESP_PEND, code, bnep_cb.p_filter_ind_cb);
      else
        process_filter_rsp(p_bcb, BNEP_FLAGS_MULTI_RESP_PEND, code, bnep_cb.p_mfilter_ind_cb);
      return true;
    }
    default:
      BNEP_TRACE_ERROR("BNEP - bad ctl pkt type: %d", control_type);
      bnep_send_command_not_understood(p_bcb, control_type);
      // Its length is unknown: inside an extension header the rest of that
      // header is skipped by the caller; in a control frame nothing follows
      // that could be parsed.
      return false;
  }
}

// Handles control extensions until the chain ends or an extension of another type appears. In the
// latter case it returns true with r back at the start of that header. The caller sets ok to true
// beforehand; it is cleared here when the frame is cut short or the connection has ended.
bool bnep_process_ext_headers(bnep_bcb* p_bcb, zml::ByteReader& r, bool& ok) {
  bool more = true;
  while (more) {
    const zml::ByteReader at = r;
    const uint8_t ext_type = r.u8();
    const uint8_t ext_len = r.u8();
    const uint8_t* p_ext = r.view(ext_len);
    if (!r.ok()) {
      BNEP_TRACE_ERROR("BNEP - extension header length %d beyond the frame", ext_len);
      ok = false;
      return false;
    }
    more = (ext_type & BNEP_EXTENSION_HEADER_BIT) != 0;
    if ((ext_type & 0x7F) != BNEP_EXTENSION_FILTER_CONTROL) {
      BNEP_TRACE_EVENT("Data extension type 0x%x found", ext_type);
      // Given 80 03 04 00 00 01 02 AA BB, the first header is handled and r is put back to the 01,
      // so the receiver gets the second header whole.
      r = at;
      return true;
    }
    zml::ByteReader ext(p_ext, ext_len);
    // A malformed message ends only its own header: the header's length
    // byte still says where the next one starts.
    if (ext.remaining()) bnep_process_control_packet(p_bcb, ext, true);
    // A control message ends a connection that failed its setup.
    if (p_bcb->con_state == BNEP_STATE_IDLE) {
      ok = false;
      return false;
    }
  }
  // The last header had no continuation bit, so r now stands at the first byte of the payload.
  return false;
}

// Owns p_buf: each path frees it or passes it to p_data_buf_cb. Control frames are dealt with
// first and end here; what remains is a data frame, whose header is removed before delivery.
void bnep_data_ind(bnep_bcb* p_bcb, BT_HDR* p_buf) {
  const uint16_t frame_len = p_buf->len;
  zml::ByteReader r(bt_hdr_payload(p_buf), frame_len);
  const uint8_t type_byte = r.u8();
  const bool ext = (type_byte & BNEP_EXTENSION_HEADER_BIT) != 0;
  const uint8_t type = type_byte & 0x7F;
  // The type must be checked before it serves as an index into bnep_frame_hdr_sizes.
  if (!r.ok() || type > BNEP_FRAME_COMPRESSED_ETHERNET_DEST_ONLY) {
    BNEP_TRACE_EVENT("BNEP - rcvd frame, unknown type: 0x%02x", type_byte);
    GKI_freebuf(p_buf);
    return;
  }
  // The table leaves out the type byte, so equality is already too short. A general Ethernet
  // header has 6 + 6 + 2 = 14 bytes, which makes 15 the shortest frame of that type.
  if (frame_len > BNEP_MTU_SIZE || frame_len <= bnep_frame_hdr_sizes[type]) {
    BNEP_TRACE_EVENT("BNEP - rcvd frame, bad len: %d  type: 0x%02x", frame_len, type_byte);
    GKI_freebuf(p_buf);
    return;
  }

  if (p_bcb->con_state != BNEP_STATE_CONNECTED && !(p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED) &&
      type != BNEP_FRAME_CONTROL) {
    BNEP_TRACE_DEBUG("BNEP - Ignored L2CAP data while in state: %d, CID: 0x%x", p_bcb->con_state,
                     p_bcb->l2cap_cid);
    if (ext) {
      zml::ByteReader rest = r;
      // Skips the fixed header, since the extension headers begin behind it.
      rest.view(bnep_frame_hdr_sizes[type]);
      if (rest.ok()) answer_unknown_ext_controls(p_bcb, rest);
    }
    GKI_freebuf(p_buf);
    return;
  }

  if (type == BNEP_FRAME_CONTROL) {
    // Both facts are taken before the message is processed, because processing moves the reader
    // and may change the state.
    const bool was_setup_req = r.has(1) && r.cursor()[0] == BNEP_SETUP_CONNECTION_REQUEST_MSG;
    const bool before_complete =
        p_bcb->con_state != BNEP_STATE_CONNECTED && !(p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED);
    if (!bnep_process_control_packet(p_bcb, r, false) || p_bcb->con_state == BNEP_STATE_IDLE || !ext) {
      GKI_freebuf(p_buf);
      return;
    }
    // The flag shows that the request is still waiting for its answer. A role change does not come
    // here, as its connection was complete before.
    if (was_setup_req && before_complete && (p_bcb->con_flags & BNEP_FLAGS_SETUP_RCVD)) {
      // Kept until the profile has answered the setup request.
      const uint16_t rest = static_cast<uint16_t>(r.remaining());
      BT_HDR* p_pend = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(BT_HDR_SIZE + rest)));
      if (p_pend) {
        // A repeated setup request may bring its own extensions; they replace the ones kept
        // earlier, whose buffer would otherwise be lost.
        if (p_bcb->p_pending_data) GKI_freebuf(p_bcb->p_pending_data);
        p_pend->event = 0;
        p_pend->offset = 0;
        p_pend->layer_specific = 0;
        p_pend->len = rest;
        r.bytes(bt_hdr_payload(p_pend), rest);
        p_bcb->p_pending_data = p_pend;
      }
      GKI_freebuf(p_buf);
      return;
    }
    bool ok = true;
    // The test for remaining bytes keeps an empty rest from being treated as a header that is cut
    // short.
    while (ok && r.remaining() && bnep_process_ext_headers(p_bcb, r, ok)) {
      // A data extension behind a control frame carries nothing to deliver:
      // skip it and go on with the headers after it.
      const uint8_t ext_type = r.u8();
      const uint8_t ext_len = r.u8();
      r.view(ext_len);
      if (!r.ok() || !(ext_type & BNEP_EXTENSION_HEADER_BIT)) break;
    }
    GKI_freebuf(p_buf);
    return;
  }

  // Compressed frames omit addresses that both ends know. The defaults are our address as
  // destination and the peer's as source; those present in the frame overwrite them.
  BD_ADDR dst, src;
  bdcpy(dst, bnep_cb.my_bda);
  bdcpy(src, p_bcb->rem_bda);
  if (type == BNEP_FRAME_GENERAL_ETHERNET || type == BNEP_FRAME_COMPRESSED_ETHERNET_DEST_ONLY)
    r.bytes(dst, BD_ADDR_LEN);
  if (type == BNEP_FRAME_GENERAL_ETHERNET || type == BNEP_FRAME_COMPRESSED_ETHERNET_SRC_ONLY)
    r.bytes(src, BD_ADDR_LEN);
  const uint16_t protocol = r.be16();
  bool fw_ext_present = false;
  bool ok = r.ok();
  if (ok && ext) fw_ext_present = bnep_process_ext_headers(p_bcb, r, ok);
  if (!ok || p_bcb->con_state == BNEP_STATE_IDLE) {
    BNEP_TRACE_EVENT("BNEP - rcvd frame, bad len: %d  type: 0x%02x", frame_len, type_byte);
    GKI_freebuf(p_buf);
    return;
  }
  // Counts the type byte, the header and the control extensions already handled. A 60-byte general
  // frame without extensions gives 15, leaving 45 bytes. If another extension was found, the data
  // starts at its header.
  const uint16_t used = static_cast<uint16_t>(frame_len - r.remaining());
  p_buf->offset = static_cast<uint16_t>(p_buf->offset + used);
  p_buf->len = static_cast<uint16_t>(r.remaining());
  // This callback takes over the buffer. The other one is lent a pointer, which becomes invalid
  // when the buffer is freed after the call.
  if (bnep_cb.p_data_buf_cb) {
    (*bnep_cb.p_data_buf_cb)(p_bcb->handle, src, dst, protocol, p_buf, fw_ext_present);
  } else if (bnep_cb.p_data_ind_cb) {
    (*bnep_cb.p_data_ind_cb)(p_bcb->handle, src, dst, protocol, bt_hdr_payload(p_buf), p_buf->len, fw_ext_present);
    GKI_freebuf(p_buf);
  } else {
    GKI_freebuf(p_buf);
  }
}

// Applies the filters received from the peer to a frame we are about to send. Without filters
// everything passes; otherwise protocol and multicast address must both be accepted.
uint8_t bnep_is_packet_allowed(bnep_bcb* p_bcb, const uint8_t* p_dest_addr, uint16_t protocol,
                               BOOLEAN fw_ext_present, const uint8_t* p_data, uint16_t len) {
  if (p_bcb->rcvd_num_filters) {
    uint16_t proto = protocol;
    // 0x8100 marks a VLAN tag, so the filter looks at the protocol inside. Data beginning 00 05 08
    // 00 is judged as 0x0800.
    if (protocol == 0x8100) {
      zml::ByteReader r(p_data, len);
      // Extension headers stand ahead of the tag in p_data and have to be passed over first.
      if (fw_ext_present) {
        bool more = true;
        while (more && r.ok()) {
          const uint8_t t = r.u8();
          r.view(r.u8());
          more = (t & BNEP_EXTENSION_HEADER_BIT) != 0;
        }
      }
      r.be16();  // tag control field
      proto = r.be16();
      // Data too short to hold the inner protocol counts as protocol 0, which passes if a range
      // includes 0.
      if (!r.ok()) proto = 0;
    }
    bool in_range = false;
    for (uint16_t i = 0; i < p_bcb->rcvd_num_filters && i < BNEP_MAX_PROT_FILTERS; ++i)
      if (proto >= p_bcb->rcvd_prot_filter_start[i] && proto <= p_bcb->rcvd_prot_filter_end[i]) in_range = true;
    if (!in_range) {
      BNEP_TRACE_DEBUG("Ignoring protocol 0x%x in BNEP data write", proto);
      return BNEP_IGNORE_CMD;
    }
  }
  // The lowest bit of the first byte marks group addresses, broadcast among them. Unicast
  // destinations skip this test.
  if ((p_dest_addr[0] & 0x01) && p_bcb->rcvd_mcast_filters) {
    bool in_range = false;
    if (p_bcb->rcvd_mcast_filters != 0xFFFF) {
      for (uint16_t i = 0; i < p_bcb->rcvd_mcast_filters && i < BNEP_MAX_MULTI_FILTERS; ++i)
        if (std::memcmp(p_bcb->rcvd_mcast_filter_start[i], p_dest_addr, BD_ADDR_LEN) <= 0 &&
            std::memcmp(p_bcb->rcvd_mcast_filter_end[i], p_dest_addr, BD_ADDR_LEN) >= 0)
          in_range = true;
    }
    if (!in_range) {
      BNEP_TRACE_DEBUG("Ignoring multicast address %x.%x.%x.%x.%x.%x in BNEP data write", p_dest_addr[0],
                       p_dest_addr[1], p_dest_addr[2], p_dest_addr[3], p_dest_addr[4], p_dest_addr[5]);
      return BNEP_IGNORE_CMD;
    }
  }
  return BNEP_SUCCESS;
}

// A source equal to ours is set to null through the reference, so the caller writes no source
// address and its header matches the type returned. A null source counts as our own from the
// start.
uint8_t bnepu_frame_type(const bnep_bcb* p_bcb, const uint8_t*& p_src_addr, const uint8_t* p_dest_addr) {
  if (p_src_addr && bdcmp(p_src_addr, bnep_cb.my_bda) == 0) p_src_addr = nullptr;
  const bool with_dst = bdcmp(p_dest_addr, p_bcb->rem_bda) != 0;
  if (p_src_addr && with_dst) return BNEP_FRAME_GENERAL_ETHERNET;
  if (p_src_addr) return BNEP_FRAME_COMPRESSED_ETHERNET_SRC_ONLY;
  if (with_dst) return BNEP_FRAME_COMPRESSED_ETHERNET_DEST_ONLY;
  return BNEP_FRAME_COMPRESSED_ETHERNET;
}

// Puts the header in front of the payload, moving the payload back when there is too little
// headroom. On false the buffer is unchanged and still belongs to the caller.
bool bnepu_build_bnep_hdr(bnep_bcb* p_bcb, BT_HDR* p_buf, uint16_t protocol, const uint8_t* p_src_addr,
                          const uint8_t* p_dest_addr, BOOLEAN fw_ext_present) {
  const uint8_t type = bnepu_frame_type(p_bcb, p_src_addr, p_dest_addr);
  const bool with_dst = type == BNEP_FRAME_GENERAL_ETHERNET || type == BNEP_FRAME_COMPRESSED_ETHERNET_DEST_ONLY;
  const uint16_t hdr_len = static_cast<uint16_t>(1 + bnep_frame_hdr_sizes[type]);
  if (p_buf->offset < hdr_len + BNEP_L2CAP_ROOM) {
    const size_t cap = GKI_get_buf_size(p_buf);
    const size_t room = cap - BT_HDR_SIZE - p_buf->len;  // headroom the buffer can give
    // The first condition catches a payload larger than the buffer, where the unsigned subtraction
    // for room would have wrapped to a huge value.
    if (cap < BT_HDR_SIZE + size_t(p_buf->len) || room < size_t(hdr_len) + BNEP_L2CAP_ROOM) return false;
    // BNEP_MIN_OFFSET must be at least BNEP_L2CAP_ROOM plus the longest header, 15 bytes, or the
    // capped offset would not leave enough space.
    const uint16_t new_offset = static_cast<uint16_t>(room < BNEP_MIN_OFFSET ? room : BNEP_MIN_OFFSET);
    // Old and new position may overlap, hence memmove. The offset is updated afterwards because
    // bt_hdr_payload still has to find the old position.
    std::memmove(reinterpret_cast<uint8_t*>(p_buf + 1) + new_offset, bt_hdr_payload(p_buf), p_buf->len);
    p_buf->offset = new_offset;
  }
  p_buf->offset = static_cast<uint16_t>(p_buf->offset - hdr_len);
  p_buf->len = static_cast<uint16_t>(p_buf->len + hdr_len);
  // The writer gets exactly hdr_len bytes: 1 + 6 + 6 + 2 = 15 with both addresses, 3 with none.
  // Destination, source and protocol follow in the order bnep_data_ind reads them.
  zml::ByteWriter w(bt_hdr_payload(p_buf), hdr_len);
  w.u8(static_cast<uint8_t>(type | (fw_ext_present ? BNEP_EXTENSION_HEADER_BIT : 0)));
  if (with_dst) w.bytes(p_dest_addr, BD_ADDR_LEN);
  if (p_src_addr) w.bytes(p_src_addr, BD_ADDR_LEN);
  w.be16(protocol);
  return true;
}
