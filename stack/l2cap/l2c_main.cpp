// L2CAP's receive side: the reassembly helpers of the HCI task, the checks
// and routing of every received ACL packet, the signalling decoder with the
// configuration options, the information exchange, the packets held for a
// handle not yet known, and the timer dispatch.
#include <cstring>

#include "kernel/byte_stream.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_cb.h"
#include "stack/btu/btu.h"
#include "stack/l2cap/l2c_int.h"
#include "stack/l2cap/l2c_trace.h"

tL2C_CB l2cb;

namespace {

constexpr uint16_t kHoldTimeout = 2;
// Packets held for handles not yet known: a connection request or two per
// link coming up; more is a peer (or controller) flooding the queue.
constexpr uint16_t kMaxHeld = 8;

// Size of each known option's value (Core v2.1, Vol 3, Part A, 5), by type.
constexpr uint8_t kOptionLen[7] = {0, 2, 2, 22, 9, 1, 16};

enum class ParseResult { kOk, kUnknownOptions, kMalformed };

// Reads the options of a configuration request or response into cfg. In a
// request, unknown non-hint options add their size to *rej_len. Every
// option must fit in the data and a known option's length must be its
// type's size.
ParseResult parse_options(zml::ByteReader& r, l2c_cfg_info& cfg, bool is_request, uint16_t* rej_len) {
  ParseResult res = ParseResult::kOk;
  while (r.remaining() > 0) {
    const uint8_t type = r.u8();
    const uint8_t len = r.u8();
    zml::ByteReader v(r.view(len), len);
    if (!r.ok()) return ParseResult::kMalformed;
    const uint8_t t = type & 0x7F;
    if (t >= 1 && t <= 6) {
      if (len != kOptionLen[t]) return ParseResult::kMalformed;
      switch (t) {
        case L2CAP_CFG_TYPE_MTU:
          cfg.mtu_present = TRUE;
          cfg.mtu = v.le16();
          break;
        case L2CAP_CFG_TYPE_FLUSH_TOUT:
          cfg.flush_to_present = TRUE;
          cfg.flush_to = v.le16();
          break;
        case L2CAP_CFG_TYPE_QOS:
          cfg.qos_present = TRUE;
          cfg.qos.qos_flags = v.u8();
          cfg.qos.service_type = v.u8();
          cfg.qos.token_rate = v.le32();
          cfg.qos.token_bucket_size = v.le32();
          cfg.qos.peak_bandwidth = v.le32();
          cfg.qos.latency = v.le32();
          cfg.qos.delay_variation = v.le32();
          break;
        case L2CAP_CFG_TYPE_FCR:
          cfg.fcr_present = TRUE;
          cfg.fcr.mode = v.u8();
          cfg.fcr.tx_win_sz = v.u8();
          cfg.fcr.max_transmit = v.u8();
          cfg.fcr.rtrans_tout = v.le16();
          cfg.fcr.mon_tout = v.le16();
          cfg.fcr.mps = v.le16();
          break;
        case L2CAP_CFG_TYPE_FCS:
          cfg.fcs_present = TRUE;
          cfg.fcs = v.u8();
          break;
        case L2CAP_CFG_TYPE_EXT_FLOW:
          cfg.ext_flow_spec_present = TRUE;
          cfg.ext_flow_spec.id = v.u8();
          cfg.ext_flow_spec.stype = v.u8();
          cfg.ext_flow_spec.max_sdu_size = v.le16();
          cfg.ext_flow_spec.sdu_inter_time = v.le32();
          cfg.ext_flow_spec.access_latency = v.le32();
          cfg.ext_flow_spec.flush_timeout = v.le32();
          break;
      }
    } else if (is_request && !(type & L2CAP_CFG_OPTION_HINT)) {
      *rej_len = static_cast<uint16_t>(*rej_len + len + 2);
      res = ParseResult::kUnknownOptions;
    }
  }
  return res;
}

void notify_info_rsp(l2c_lcb* p_lcb) {
  l2c_conn_info ci{};
  bdcpy(ci.bd_addr, p_lcb->remote_bd_addr);
  for (l2c_ccb* p = p_lcb->ccb_queue.p_first_ccb; p;) {
    l2c_ccb* next = p->p_next_ccb;
    l2c_csm_execute(p, L2CEVT_L2CAP_INFO_RSP, &ci);
    p = next;
  }
}

}  // namespace

void l2c_init() {
  l2cb = tL2C_CB{};
  for (int i = 0; i < MAX_L2CAP_CHANNELS; ++i) {
    l2cb.ccb_pool[i].p_next_ccb = i + 1 < MAX_L2CAP_CHANNELS ? &l2cb.ccb_pool[i + 1] : nullptr;
    l2cb.ccb_pool[i].local_cid = static_cast<uint16_t>(L2CAP_BASE_APPL_CID + i);
  }
  l2cb.p_free_ccb_first = &l2cb.ccb_pool[0];
  l2cb.p_free_ccb_last = &l2cb.ccb_pool[MAX_L2CAP_CHANNELS - 1];
  l2cb.l2cap_trace_level = BT_TRACE_LEVEL_INITIAL;
  l2cb.desire_role = HCI_ROLE_SLAVE;
  l2cb.non_flushable_pbf = 0x2000;
  l2cb.idle_timeout = 4;
  l2cb.dyn_psm = 0x0FFF;
  l2cb.rcv_hold_tle.ticks = GKI_TIMER_ENTRY_IDLE;
  GKI_init_q(&l2cb.rcv_hold_q);
}

// ---------------------------------------------------------------------------
// Reassembly in the HCI task's receive path. A fragment arrives here with
// its 4-byte ACL header only; the transport then reads its payload into
// the buffer returned.

namespace {
// Frees a partial packet the stack task released while this task was
// filling it (l2cu_release_lcb); the HCI task calls it when it is done
// with the buffer.
void free_hcit_orphan() {
  GKI_disable();
  BT_HDR* p = l2cb.p_hcit_orphan;
  l2cb.p_hcit_orphan = nullptr;
  GKI_enable();
  if (p) {
    L2CAP_TRACE_WARNING("L2CAP - partial packet of a released link dropped");
    GKI_freebuf(p);
  }
}
}  // namespace

BT_HDR* l2cap_link_chk_pkt_start(BT_HDR* p_buf) {
  p_buf->layer_specific = 0;
  free_hcit_orphan();
  GKI_disable();
  l2cb.p_cur_hcit_lcb = nullptr;
  zml::ByteReader r(bt_hdr_payload(p_buf), p_buf->len);
  const uint16_t hdr = r.le16();
  const uint16_t acl_len = r.le16();
  l2c_lcb* p_lcb = r.ok() ? l2cu_find_lcb_by_handle(static_cast<uint16_t>(hdr & 0x0FFF)) : nullptr;
  if (!p_lcb) {
    GKI_enable();
    return p_buf;
  }
  const uint16_t pb = static_cast<uint16_t>((hdr >> 12) & 0x3);
  if (pb != L2CAP_PKT_CONTINUE) {
    if (p_lcb->p_hcit_rcv_acl) {
      L2CAP_TRACE_WARNING("L2CAP - dropping incomplete pkt");
      GKI_freebuf(p_lcb->p_hcit_rcv_acl);
    }
    p_lcb->p_hcit_rcv_acl = p_buf;
    l2cb.p_cur_hcit_lcb = p_lcb;
    GKI_enable();
    return p_buf;
  }
  BT_HDR* p_part = p_lcb->p_hcit_rcv_acl;
  if (!p_part) {
    GKI_enable();
    L2CAP_TRACE_WARNING("L2CAP - continuation with no start, dropped");
    GKI_freebuf(p_buf);
    return nullptr;
  }
  uint8_t* part = bt_hdr_payload(p_part);
  zml::ByteReader pr(part, p_part->len);
  pr.skip(2);
  const uint16_t part_len = pr.le16();
  const uint16_t frag_payload = static_cast<uint16_t>(p_buf->len > 4 ? p_buf->len - 4 : 0);
  const uint32_t room = GKI_get_buf_size(p_part) - BT_HDR_SIZE - p_part->offset - p_part->len;
  if (uint32_t{part_len} + acl_len < L2CAP_MAX_REASSEMBLY && pr.ok() && frag_payload <= room) {
    if (frag_payload) std::memcpy(part + p_part->len, bt_hdr_payload(p_buf) + 4, frag_payload);
    const uint16_t total = static_cast<uint16_t>(part_len + acl_len);
    part[2] = static_cast<uint8_t>(total);
    part[3] = static_cast<uint8_t>(total >> 8);
    p_part->len = static_cast<uint16_t>(p_part->len + frag_payload);
    l2cb.p_cur_hcit_lcb = p_lcb;
    GKI_enable();
    GKI_freebuf(p_buf);
    return p_part;
  }
  p_lcb->p_hcit_rcv_acl = nullptr;
  GKI_enable();
  L2CAP_TRACE_WARNING("L2CAP - dropping too long pkt BufLen: %d  total_len: %d  hci_len: %d", p_part->len,
                      part_len, acl_len);
  GKI_freebuf(p_part);
  GKI_freebuf(p_buf);
  return nullptr;
}

bool l2cap_link_chk_pkt_end() {
  GKI_disable();
  if (BT_HDR* orphan = l2cb.p_hcit_orphan) {
    // The link went while this fragment was written: the packet goes, and
    // the transport leaves the buffer to L2CAP as it does a partial one.
    l2cb.p_hcit_orphan = nullptr;
    GKI_enable();
    L2CAP_TRACE_WARNING("L2CAP - partial packet of a released link dropped");
    GKI_freebuf(orphan);
    return false;
  }
  l2c_lcb* p_lcb = l2cb.p_cur_hcit_lcb;
  if (!p_lcb || !p_lcb->in_use || !p_lcb->p_hcit_rcv_acl) {
    GKI_enable();
    return true;
  }
  BT_HDR* p = p_lcb->p_hcit_rcv_acl;
  zml::ByteReader r(bt_hdr_payload(p), p->len);
  r.skip(2);
  const uint16_t acl_len = r.le16();
  const uint16_t l2_len = r.le16();
  bool done;
  if (!r.ok()) {
    // The basic header is not complete yet: the controller may cut a packet
    // anywhere (Core v2.1 + EDR, Vol 2, Part E, 5.4.2), so its rest follows
    // in continuations.
    done = false;
  } else {
    done = uint32_t{l2_len} + 8 <= p->len || uint32_t{acl_len} + 4 > uint32_t{l2_len} + 8;
  }
  if (done) p_lcb->p_hcit_rcv_acl = nullptr;
  // This task is done writing: a release from now on may free the partial
  // packet itself.
  l2cb.p_cur_hcit_lcb = nullptr;
  GKI_enable();
  return done;
}

// ---------------------------------------------------------------------------
// Received packets.

void l2c_rcv_acl_data(BT_HDR* p_msg) {
  zml::ByteReader r(bt_hdr_payload(p_msg), p_msg->len);
  const uint16_t hdr = r.le16();
  const uint16_t handle = static_cast<uint16_t>(hdr & 0x0FFF);
  const uint16_t pb = static_cast<uint16_t>((hdr >> 12) & 0x3);
  const uint16_t acl_len = r.le16();
  if (!r.ok()) {
    L2CAP_TRACE_WARNING("L2CAP - got incorrect hci header");
    GKI_freebuf(p_msg);
    return;
  }
  if (pb == L2CAP_PKT_CONTINUE) {
    L2CAP_TRACE_WARNING("L2CAP - expected pkt start or complete, got: %d", pb);
    GKI_freebuf(p_msg);
    return;
  }
  zml::ByteReader peek(r.cursor(), r.remaining());
  peek.skip(2);
  const uint16_t peek_cid = peek.le16();
  const uint8_t peek_code = peek.u8();

  l2c_lcb* p_lcb = l2cu_find_lcb_by_handle(handle);
  if (!p_lcb) {
    if (peek.ok() && peek_cid == L2CAP_SIGNALLING_CID && p_msg->layer_specific == 0 &&
        (peek_code == L2CAP_CMD_INFO_REQ || peek_code == L2CAP_CMD_CONN_REQ) && l2cb.rcv_hold_q.count >= kMaxHeld) {
      L2CAP_TRACE_WARNING("L2CAP - hold queue full (%u): ACL for unknown handle:%d dropped", l2cb.rcv_hold_q.count,
                          handle);
      GKI_freebuf(p_msg);
      return;
    }
    if (peek.ok() && peek_cid == L2CAP_SIGNALLING_CID && p_msg->layer_specific == 0 &&
        (peek_code == L2CAP_CMD_INFO_REQ || peek_code == L2CAP_CMD_CONN_REQ)) {
      L2CAP_TRACE_WARNING("L2CAP - holding ACL for unknown handle:%d ls:%d cid:%d opcode:%d cur count:%d", handle,
                          p_msg->layer_specific, peek_cid, peek_code, l2cb.rcv_hold_q.count);
      p_msg->layer_specific = 2;
      GKI_enqueue(&l2cb.rcv_hold_q, p_msg);
      if (l2cb.rcv_hold_q.count == 1) btu_start_timer(&l2cb.rcv_hold_tle, TLE_TYPE_L2CAP_HOLD, kHoldTimeout);
      return;
    }
    L2CAP_TRACE_ERROR("L2CAP - rcvd ACL for unknown handle:%d ls:%d cid:%d opcode:%d cur count:%d", handle,
                      p_msg->layer_specific, peek_cid, peek_code, l2cb.rcv_hold_q.count);
    GKI_freebuf(p_msg);
    return;
  }

  // The ACL length must be what the buffer holds, and hold a basic header
  // whose length agrees with it.
  if (acl_len < L2CAP_PKT_OVERHEAD || acl_len != r.remaining()) {
    L2CAP_TRACE_WARNING("L2CAP - got incorrect hci header");
    GKI_freebuf(p_msg);
    return;
  }
  const uint16_t l2_len = r.le16();
  const uint16_t cid = r.le16();
  if (l2_len != acl_len - L2CAP_PKT_OVERHEAD) {
    L2CAP_TRACE_WARNING("L2CAP - bad length in pkt. Exp: %d  Act: %d", l2_len, acl_len - L2CAP_PKT_OVERHEAD);
    GKI_freebuf(p_msg);
    return;
  }
  l2c_ccb* p_ccb = nullptr;
  if (cid >= L2CAP_BASE_APPL_CID) {
    p_ccb = l2cu_find_ccb_by_cid(p_lcb, cid);
    if (!p_ccb) {
      L2CAP_TRACE_WARNING("L2CAP - unknown CID: 0x%04x", cid);
      GKI_freebuf(p_msg);
      return;
    }
  }
  // The buffer now starts at the payload.
  p_msg->offset = static_cast<uint16_t>(p_msg->offset + 8);
  p_msg->len = l2_len;

  if (cid == L2CAP_SIGNALLING_CID) {
    process_l2cap_cmd(p_lcb, bt_hdr_payload(p_msg), l2_len);
    GKI_freebuf(p_msg);
  } else if (cid == L2CAP_CONNECTIONLESS_CID) {
    zml::ByteReader pr(bt_hdr_payload(p_msg), p_msg->len);
    L2CAP_TRACE_DEBUG("GOT CONNECTIONLESS DATA PSM:%d", pr.le16());
    GKI_freebuf(p_msg);
  } else if (cid >= L2CAP_FIRST_FIXED_CHNL && cid <= L2CAP_LAST_FIXED_CHNL &&
             l2cb.fixed_reg[cid - L2CAP_FIRST_FIXED_CHNL].data_cb) {
    const int slot = cid - L2CAP_FIRST_FIXED_CHNL;
    if (!p_lcb->p_fixed_ccbs[slot] &&
        !l2cu_initialize_fixed_ccb(p_lcb, cid, &l2cb.fixed_reg[slot].fixed_chnl_opts)) {
      GKI_freebuf(p_msg);
      return;
    }
    l2c_ccb* f = p_lcb->p_fixed_ccbs[slot];
    if (f->peer_cfg.fcr.mode != L2CAP_FCR_BASIC_MODE) l2c_fcr_proc_pdu(f, p_msg);
    else l2cb.fixed_reg[slot].data_cb(p_lcb->remote_bd_addr, p_msg);
  } else if (p_ccb) {
    if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) {
      // Basic mode: an SDU above the MTU we announced is dropped.
      const uint16_t our_mtu = p_ccb->our_cfg.mtu_present ? p_ccb->our_cfg.mtu : L2CAP_DEFAULT_MTU;
      if (l2_len > our_mtu) {
        L2CAP_TRACE_WARNING("L2CAP - CID: 0x%04x  SDU len: %u  larger than our MTU: %u, dropped", cid, l2_len,
                            our_mtu);
        GKI_freebuf(p_msg);
        return;
      }
      l2c_csm_execute(p_ccb, L2CEVT_L2CAP_DATA, p_msg);
    } else if (p_ccb->chnl_state == CST_CONFIG || p_ccb->chnl_state == CST_OPEN) {
      l2c_fcr_proc_pdu(p_ccb, p_msg);
    } else {
      GKI_freebuf(p_msg);
    }
  } else {
    GKI_freebuf(p_msg);
  }
}

// ---------------------------------------------------------------------------
// Signalling.

namespace {

void sig_cmd_reject(l2c_lcb* p_lcb, uint8_t id, zml::ByteReader& r) {
  const uint16_t reason = r.le16();
  if (p_lcb->p_echo_rsp_cb && id == p_lcb->echo_id) {
    // The peer answered our echo request, though with a reject: it is
    // there, and the ping ends now instead of on its timer.
    tL2CA_ECHO_RSP_CB cb = p_lcb->p_echo_rsp_cb;
    p_lcb->p_echo_rsp_cb = nullptr;
    btu_stop_timer(&p_lcb->echo_timer_entry);
    L2CAP_TRACE_WARNING("L2CAP - echo request rejected, reason: %d", reason);
    cb(L2CAP_PING_RESULT_OK);
    return;
  }
  if (reason == L2CAP_CMD_REJ_MTU_EXCEEDED) {
    L2CAP_TRACE_WARNING("L2CAP - MTU rej Handle: %d MTU: %d", p_lcb->handle, r.le16());
  } else if (reason == L2CAP_CMD_REJ_INVALID_CID) {
    const uint16_t rcid = r.le16();
    const uint16_t lcid = r.le16();
    if (!r.ok()) return;
    l2c_ccb* c = l2cu_find_ccb_by_cid(p_lcb, lcid);
    if (c && c->remote_cid == rcid) {
      L2CAP_TRACE_WARNING("L2CAP - rej with CID invalid, LCID: 0x%04x RCID: 0x%04x", lcid, rcid);
      l2c_csm_execute(c, L2CEVT_LP_DISCONNECT_IND, nullptr);
    }
  } else if (reason == L2CAP_CMD_REJ_NOT_UNDERSTOOD) {
    if (p_lcb->w4_info_rsp) {
      btu_stop_timer(&p_lcb->info_timer_entry);
      p_lcb->w4_info_rsp = FALSE;
      notify_info_rsp(p_lcb);
    }
  }
}

void sig_conn_req(l2c_lcb* p_lcb, uint8_t id, zml::ByteReader& r) {
  const uint16_t psm = r.le16();
  const uint16_t rcid = r.le16();
  if (rcid < L2CAP_BASE_APPL_CID) {
    // Core v2.1, Vol 3, Part A, 2.1: a connection-oriented channel's
    // endpoint is a dynamic CID; 0x0000 is never a destination.
    L2CAP_TRACE_WARNING("L2CAP - rcvd conn req with invalid source CID: 0x%04x", rcid);
    l2cu_reject_connection(p_lcb, rcid, id, L2CAP_CONN_INVALID_SOURCE_CID);
    return;
  }
  l2c_rcb* p_rcb = l2cu_find_rcb_by_psm(psm);
  if (!p_rcb) {
    L2CAP_TRACE_WARNING("L2CAP - rcvd conn req for unknown PSM: %d", psm);
    l2cu_reject_connection(p_lcb, rcid, id, L2CAP_CONN_NO_PSM);
    return;
  }
  if (!p_rcb->api.connect_ind) {
    L2CAP_TRACE_WARNING("L2CAP - rcvd conn req for outgoing-only connection PSM: %d", psm);
    l2cu_reject_connection(p_lcb, rcid, id, L2CAP_CONN_NO_PSM);
    return;
  }
  l2c_ccb* c = l2cu_allocate_ccb(p_lcb, 0);
  if (!c) {
    L2CAP_TRACE_ERROR("L2CAP - unable to allocate CCB");
    l2cu_reject_connection(p_lcb, rcid, id, L2CAP_CONN_NO_RESOURCES);
    return;
  }
  c->remote_id = id;
  c->p_rcb = p_rcb;
  c->remote_cid = rcid;
  l2c_csm_execute(c, L2CEVT_L2CAP_CONNECT_REQ, nullptr);
}

void sig_conn_rsp(l2c_lcb* p_lcb, uint8_t id, zml::ByteReader& r) {
  l2c_conn_info ci{};
  ci.remote_cid = r.le16();
  const uint16_t lcid = r.le16();
  ci.l2cap_result = r.le16();
  ci.l2cap_status = r.le16();
  l2c_ccb* c = l2cu_find_ccb_by_cid(p_lcb, lcid);
  if (!c) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for conn rsp, LCID: %d RCID: %d", lcid, ci.remote_cid);
    return;
  }
  if (c->local_id != id) {
    L2CAP_TRACE_WARNING("L2CAP - con rsp - bad ID. Exp: %d Got: %d", c->local_id, id);
    return;
  }
  const uint16_t ev = ci.l2cap_result == L2CAP_CONN_OK        ? L2CEVT_L2CAP_CONNECT_RSP
                      : ci.l2cap_result == L2CAP_CONN_PENDING ? L2CEVT_L2CAP_CONNECT_RSP_PND
                                                              : L2CEVT_L2CAP_CONNECT_RSP_NEG;
  l2c_csm_execute(c, ev, &ci);
}

void sig_config_req(l2c_lcb* p_lcb, uint8_t id, zml::ByteReader& r) {
  const uint16_t lcid = r.le16();
  l2c_cfg_info cfg{};
  cfg.flags = r.le16();
  const uint8_t* opts = r.cursor();
  const uint16_t opts_len = static_cast<uint16_t>(r.remaining());
  uint16_t rej_len = 0;
  const ParseResult pr = parse_options(r, cfg, true, &rej_len);
  l2c_ccb* c = l2cu_find_ccb_by_cid(p_lcb, lcid);
  if (!c) {
    L2CAP_TRACE_WARNING("L2CAP - rcvd cfg req for unknown CID: 0x%04x", lcid);
    // Core v2.1, Vol 3, Part A, 4.1: the reject names the disputed
    // channel, our endpoint first; the request carries no source CID.
    l2cu_send_peer_cmd_reject(p_lcb, L2CAP_CMD_REJ_INVALID_CID, id, lcid, 0);
    return;
  }
  if (pr == ParseResult::kMalformed) {
    L2CAP_TRACE_WARNING("L2CAP - cfg req CID: 0x%04x with a malformed option", lcid);
    l2cu_send_peer_cmd_reject(p_lcb, L2CAP_CMD_REJ_NOT_UNDERSTOOD, id, 0, 0);
    return;
  }
  c->remote_id = id;
  if (pr == ParseResult::kUnknownOptions) {
    l2cu_send_peer_config_rej(c, opts, opts_len, rej_len);
  } else {
    l2c_csm_execute(c, L2CEVT_L2CAP_CONFIG_REQ, &cfg);
  }
}

void sig_config_rsp(l2c_lcb* p_lcb, uint8_t id, zml::ByteReader& r) {
  const uint16_t lcid = r.le16();
  l2c_cfg_info cfg{};
  cfg.flags = r.le16();
  cfg.result = r.le16();
  const ParseResult pr = parse_options(r, cfg, false, nullptr);
  l2c_ccb* c = l2cu_find_ccb_by_cid(p_lcb, lcid);
  if (!c) {
    L2CAP_TRACE_WARNING("L2CAP - rcvd cfg rsp for unknown CID: 0x%04x", lcid);
    return;
  }
  if (c->local_id != id) {
    L2CAP_TRACE_WARNING("L2CAP - cfg rsp - bad ID. Exp: %d Got: %d", c->local_id, id);
    return;
  }
  if (pr == ParseResult::kMalformed) {
    L2CAP_TRACE_WARNING("L2CAP - cfg rsp CID: 0x%04x with a malformed option", lcid);
    l2cu_send_peer_cmd_reject(p_lcb, L2CAP_CMD_REJ_NOT_UNDERSTOOD, id, 0, 0);
    return;
  }
  const uint16_t ev = (cfg.result == L2CAP_CFG_OK || cfg.result == L2CAP_CFG_PENDING)
                          ? L2CEVT_L2CAP_CONFIG_RSP
                          : L2CEVT_L2CAP_CONFIG_RSP_NEG;
  l2c_csm_execute(c, ev, &cfg);
}

void sig_disc_req(l2c_lcb* p_lcb, uint8_t id, zml::ByteReader& r) {
  const uint16_t lcid = r.le16();
  const uint16_t rcid = r.le16();
  l2c_ccb* c = l2cu_find_ccb_by_cid(p_lcb, lcid);
  if (!c) {
    // Not our channel: rejected as an invalid CID, naming both endpoints.
    L2CAP_TRACE_WARNING("L2CAP - rcvd disc req for unknown CID: 0x%04x", lcid);
    l2cu_send_peer_cmd_reject(p_lcb, L2CAP_CMD_REJ_INVALID_CID, id, lcid, rcid);
  } else if (c->remote_cid == rcid) {
    c->remote_id = id;
    l2c_csm_execute(c, L2CEVT_L2CAP_DISCONNECT_REQ, nullptr);
  }
}

void sig_disc_rsp(l2c_lcb* p_lcb, uint8_t id, zml::ByteReader& r) {
  const uint16_t rcid = r.le16();
  const uint16_t lcid = r.le16();
  l2c_ccb* c = l2cu_find_ccb_by_cid(p_lcb, lcid);
  if (c && c->remote_cid == rcid && c->local_id == id) l2c_csm_execute(c, L2CEVT_L2CAP_DISCONNECT_RSP, nullptr);
}

void sig_echo_req(l2c_lcb* p_lcb, uint8_t id, zml::ByteReader&) {
  l2cu_send_peer_echo_rsp(p_lcb, id, nullptr, 0);
}

void sig_echo_rsp(l2c_lcb* p_lcb, uint8_t, zml::ByteReader&) {
  if (tL2CA_ECHO_RSP_CB cb = p_lcb->p_echo_rsp_cb) {
    p_lcb->p_echo_rsp_cb = nullptr;
    btu_stop_timer(&p_lcb->echo_timer_entry);
    cb(L2CAP_PING_RESULT_OK);
  }
}

void sig_info_req(l2c_lcb* p_lcb, uint8_t id, zml::ByteReader& r) {
  l2cu_send_peer_info_rsp(p_lcb, id, r.le16());
}

void sig_info_rsp(l2c_lcb* p_lcb, uint8_t, zml::ByteReader& r) {
  if (p_lcb->w4_info_rsp) {
    btu_stop_timer(&p_lcb->info_timer_entry);
    p_lcb->w4_info_rsp = FALSE;
  }
  const uint16_t info_type = r.le16();
  const uint16_t result = r.le16();
  if (info_type < 8) p_lcb->info_rx_bits = static_cast<uint8_t>(p_lcb->info_rx_bits | (1u << info_type));
  if (info_type == L2CAP_EXTENDED_FEATURES_INFO_TYPE && result == 0 && r.has(4)) {
    p_lcb->peer_ext_fea = r.le32();
    if (p_lcb->peer_ext_fea & L2CAP_EXTFEA_FIXED_CHNLS) {
      l2cu_send_peer_info_req(p_lcb, L2CAP_FIXED_CHANNELS_INFO_TYPE);
      return;
    }
    l2cu_process_fixed_chnl_resp(p_lcb);
  } else if (info_type == L2CAP_FIXED_CHANNELS_INFO_TYPE) {
    if (result == 0 && r.has(8)) r.bytes(p_lcb->peer_chnl_mask, 8);
    l2cu_process_fixed_chnl_resp(p_lcb);
  }
  notify_info_rsp(p_lcb);
}

// One row per signalling command this side handles (Core v2.1, Vol 3,
// Part A, 4.1-4.11): its code, name, the bytes of fixed fields its data must
// hold, and its handler. The dispatcher checks the length before any handler
// runs; a handler reads the data through the bounded reader it is given.
using tL2C_SIG_FN = void (*)(l2c_lcb* p_lcb, uint8_t id, zml::ByteReader& r);

struct tL2C_SIG_ROW {
  uint8_t code;
  const char* name;
  uint16_t min_len;
  tL2C_SIG_FN handler;
};

constexpr tL2C_SIG_ROW l2c_sig_tbl[] = {
    {L2CAP_CMD_REJECT, "Command Reject", 2, sig_cmd_reject},
    {L2CAP_CMD_CONN_REQ, "Connection Request", 4, sig_conn_req},
    {L2CAP_CMD_CONN_RSP, "Connection Response", 8, sig_conn_rsp},
    {L2CAP_CMD_CONFIG_REQ, "Configuration Request", 4, sig_config_req},
    {L2CAP_CMD_CONFIG_RSP, "Configuration Response", 6, sig_config_rsp},
    {L2CAP_CMD_DISC_REQ, "Disconnection Request", 4, sig_disc_req},
    {L2CAP_CMD_DISC_RSP, "Disconnection Response", 4, sig_disc_rsp},
    {L2CAP_CMD_ECHO_REQ, "Echo Request", 0, sig_echo_req},
    {L2CAP_CMD_ECHO_RSP, "Echo Response", 0, sig_echo_rsp},
    {L2CAP_CMD_INFO_REQ, "Information Request", 2, sig_info_req},
    {L2CAP_CMD_INFO_RSP, "Information Response", 4, sig_info_rsp},
};

// The row of a command code, or nullptr for a code this side does not handle.
constexpr const tL2C_SIG_ROW* l2c_sig_row(uint8_t code) {
  for (const tL2C_SIG_ROW& row : l2c_sig_tbl)
    if (row.code == code) return &row;
  return nullptr;
}

}  // namespace

void process_l2cap_cmd(l2c_lcb* p_lcb, const uint8_t* p, uint16_t pkt_len) {
  zml::ByteReader pkt(p, pkt_len);
  while (pkt.remaining() >= L2CAP_CMD_OVERHEAD) {
    const uint8_t code = pkt.u8();
    const uint8_t id = pkt.u8();
    const uint16_t cmd_len = pkt.le16();
    const uint8_t* data = pkt.view(cmd_len);
    if (!data) {
      L2CAP_TRACE_WARNING("Command len bad  pkt_len: %d  cmd_len: %d  code: %d", pkt_len, cmd_len, code);
      return;
    }
    zml::ByteReader r(data, cmd_len);
    const tL2C_SIG_ROW* row = l2c_sig_row(code);
    if (!row) {
      L2CAP_TRACE_WARNING("L2CAP - bad cmd code: %d", code);
      l2cu_send_peer_cmd_reject(p_lcb, L2CAP_CMD_REJ_NOT_UNDERSTOOD, id, 0, 0);
      return;
    }
    if (cmd_len < row->min_len) {
      // Too short for its fixed fields: not understood. A short Command
      // Reject is not answered, so two sides never trade rejects.
      L2CAP_TRACE_WARNING("L2CAP - cmd code: %d (%s)  len: %d shorter than its fields", code, row->name, cmd_len);
      if (code != L2CAP_CMD_REJECT) l2cu_send_peer_cmd_reject(p_lcb, L2CAP_CMD_REJ_NOT_UNDERSTOOD, id, 0, 0);
      continue;
    }
    row->handler(p_lcb, id, r);
    // The handler may have released the link.
    if (!p_lcb->in_use) return;
  }
}

// ---------------------------------------------------------------------------
// Packets held for a handle not yet known.

void l2c_process_held_packets(BOOLEAN timed_out) {
  if (GKI_queue_is_empty(&l2cb.rcv_hold_q)) return;
  if (!timed_out) {
    btu_stop_timer(&l2cb.rcv_hold_tle);
    L2CAP_TRACE_WARNING("L2CAP HOLD CONTINUE");
  } else {
    L2CAP_TRACE_WARNING("L2CAP HOLD TIMEOUT");
  }
  // Take out what goes now first: re-submitting may hold nothing again
  // (the counter is no longer 0) but must not see this list change.
  gki_buf_q again;
  GKI_init_q(&again);
  for (BT_HDR* p = static_cast<BT_HDR*>(GKI_getfirst(&l2cb.rcv_hold_q)); p;) {
    BT_HDR* next = static_cast<BT_HDR*>(GKI_getnext(p));
    bool go = !timed_out;
    if (timed_out) {
      if (p->layer_specific == 0 || --p->layer_specific == 0) go = true;
    }
    if (go) {
      GKI_remove_from_queue(&l2cb.rcv_hold_q, p);
      p->layer_specific = 0xFFFF;
      GKI_enqueue(&again, p);
    }
    p = next;
  }
  while (BT_HDR* p = static_cast<BT_HDR*>(GKI_dequeue(&again))) l2c_rcv_acl_data(p);
  if (!GKI_queue_is_empty(&l2cb.rcv_hold_q)) btu_start_timer(&l2cb.rcv_hold_tle, TLE_TYPE_L2CAP_HOLD, kHoldTimeout);
}

void l2c_info_timeout(l2c_lcb* p_lcb) {
  if (!p_lcb->w4_info_rsp) return;
  for (l2c_ccb* p = p_lcb->ccb_queue.p_first_ccb; p; p = p->p_next_ccb) {
    if (p->chnl_state == CST_ORIG_W4_SEC_COMP || p->chnl_state == CST_TERM_W4_SEC_COMP) {
      btu_start_timer(&p_lcb->info_timer_entry, TLE_TYPE_L2CAP_INFO, L2CAP_WAIT_INFO_RSP_TOUT);
      return;
    }
  }
  p_lcb->w4_info_rsp = FALSE;
  if (p_lcb->link_state != LST_NO_LINK && p_lcb->link_state != LST_DISCONNECTING && p_lcb->ccb_queue.p_first_ccb)
    notify_info_rsp(p_lcb);
}

void l2c_process_timeout(timer_list_ent* p_tle) {
  switch (p_tle->type) {
    case TLE_TYPE_L2CAP_LINK: {
      // A link has three timers of this type; each keeps its own deadline.
      l2c_lcb* p_lcb = reinterpret_cast<l2c_lcb*>(p_tle->param);
      if (p_tle == &p_lcb->echo_timer_entry)
        l2c_link_echo_timeout(p_lcb);
      else if (p_tle == &p_lcb->send_retry_entry)
        l2c_link_send_retry_timeout(p_lcb);
      else
        l2c_link_timeout(p_lcb);
      break;
    }
    case TLE_TYPE_L2CAP_CHNL:
      l2c_csm_execute(reinterpret_cast<l2c_ccb*>(p_tle->param), L2CEVT_TIMEOUT, nullptr);
      break;
    case TLE_TYPE_L2CAP_HOLD:
      l2c_process_held_packets(TRUE);
      break;
    case TLE_TYPE_L2CAP_FCR_ACK:
      l2c_csm_execute(reinterpret_cast<l2c_ccb*>(p_tle->param), L2CEVT_ACK_TIMEOUT, nullptr);
      break;
    case TLE_TYPE_L2CAP_INFO:
      l2c_info_timeout(reinterpret_cast<l2c_lcb*>(p_tle->param));
      break;
    default:
      break;
  }
}
