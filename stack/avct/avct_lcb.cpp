// AVCTP's link and browse blocks: the one state table both run, the link
// actions (control channel, with fragmentation and reassembly) and the browse
// actions (browsing channel, single packets only), and the lookups.
#include <cstring>

#include "decoders/ksv_disp.h"
#include "kernel/byte_stream.h"
#include "stack/avct/avct_int.h"
#include "stack/avct/avct_trace.h"
#include "stack/btm/btm_sec.h"

namespace {

// Equals the number of actions, so the dispatcher's range check skips it.
constexpr uint8_t X = AVCT_LCB_IGNORE;
using Row = uint8_t[3];

// {action, action, next state} per event.
constexpr uint8_t avct_lcb_st_idle[AVCT_LCB_NUM_EVENTS][3] = {
    {AVCT_CHNL_OPEN, X, LCB_OPENING_ST},  {AVCT_UNBIND_DISC, X, LCB_IDLE_ST},
    {AVCT_DISCARD_MSG, X, LCB_IDLE_ST},   {X, X, LCB_IDLE_ST},
    {AVCT_OPEN_IND, X, LCB_OPEN_ST},      {AVCT_CLOSE_IND, AVCT_DEALLOC, LCB_IDLE_ST},
    {AVCT_FREE_MSG_IND, X, LCB_IDLE_ST},  {X, X, LCB_IDLE_ST}};
// Binding does nothing here because the caller has already tied the connection to the block; it
// gets its confirmation when the channel opens. If the channel closes instead, the open has failed
// and the block is released.
constexpr uint8_t avct_lcb_st_opening[AVCT_LCB_NUM_EVENTS][3] = {
    {X, X, LCB_OPENING_ST},                 {AVCT_UNBIND_DISC, X, LCB_OPENING_ST},
    {AVCT_DISCARD_MSG, X, LCB_OPENING_ST},  {AVCT_CHNL_DISC, X, LCB_CLOSING_ST},
    {AVCT_OPEN_IND, X, LCB_OPEN_ST},        {AVCT_OPEN_FAIL, AVCT_DEALLOC, LCB_IDLE_ST},
    {AVCT_FREE_MSG_IND, X, LCB_OPENING_ST}, {AVCT_CONG_IND, X, LCB_OPENING_ST}};
// A close from below in this state came without a local request, so it is an indication; a local
// close passes through the closing state first.
constexpr uint8_t avct_lcb_st_open[AVCT_LCB_NUM_EVENTS][3] = {
    {AVCT_BIND_CONN, X, LCB_OPEN_ST}, {AVCT_CHK_DISC, X, LCB_OPEN_ST},
    {AVCT_SEND_MSG, X, LCB_OPEN_ST},  {AVCT_CHNL_DISC, X, LCB_CLOSING_ST},
    {X, X, LCB_OPEN_ST},              {AVCT_CLOSE_IND, AVCT_DEALLOC, LCB_IDLE_ST},
    {AVCT_MSG_IND, X, LCB_OPEN_ST},   {AVCT_CONG_IND, X, LCB_OPEN_ST}};
// A closing channel takes no new bindings. Unbinding is ignored, since the close confirmation
// settles the connections anyway.
constexpr uint8_t avct_lcb_st_closing[AVCT_LCB_NUM_EVENTS][3] = {
    {AVCT_BIND_FAIL, X, LCB_CLOSING_ST},    {X, X, LCB_CLOSING_ST},
    {AVCT_DISCARD_MSG, X, LCB_CLOSING_ST},  {X, X, LCB_CLOSING_ST},
    {X, X, LCB_CLOSING_ST},                 {AVCT_CLOSE_CFM, AVCT_DEALLOC, LCB_IDLE_ST},
    {AVCT_FREE_MSG_IND, X, LCB_CLOSING_ST}, {X, X, LCB_CLOSING_ST}};
// Indexed by state, then event; both machines share it and differ in their action arrays. For
// example, an unbind in the open state runs AVCT_CHK_DISC and stays open unless that action raises
// a close.
constexpr const uint8_t (*avct_lcb_st_tbl[AVCT_LCB_NUM_STATES])[3] = {avct_lcb_st_idle, avct_lcb_st_opening,
                                                                       avct_lcb_st_open, avct_lcb_st_closing};

constexpr const char* avct_lcb_st_str[] = {"LCB_IDLE_ST", "LCB_OPENING_ST", "LCB_OPEN_ST", "LCB_CLOSING_ST"};
constexpr const char* avct_lcb_evt_str[] = {"UL_BIND_EVT",   "UL_UNBIND_EVT", "UL_MSG_EVT",  "INT_CLOSE_EVT",
                                            "LL_OPEN_EVT",   "LL_CLOSE_EVT",  "LL_MSG_EVT",  "LL_CONG_EVT"};

// Runs the callback synchronously, so it may call back into the API and change connection blocks
// before this returns.
void report(avct_ccb* p_ccb, uint8_t event, uint16_t result, const uint8_t* bd_addr) {
  if (p_ccb->cc.p_ctrl_cback) p_ccb->cc.p_ctrl_cback(avct_ccb_to_idx(p_ccb), event, result, bd_addr);
}

// Puts the packet header before the payload (the buffer has the headroom).
void put_hdr(BT_HDR* p_buf, uint8_t label, uint8_t pkt_type, uint8_t cr, const uint8_t* extra, uint8_t extra_len) {
  // The offset moves back over the header before the payload pointer is taken, so p points at the
  // header. Label 3 in the start packet of a command gives 3 << 4 | 1 << 2 | 0 = 0x34.
  const uint8_t n = uint8_t(1 + extra_len);
  p_buf->offset = uint16_t(p_buf->offset - n);
  p_buf->len = uint16_t(p_buf->len + n);
  uint8_t* p = bt_hdr_payload(p_buf);
  p[0] = uint8_t(label << 4 | pkt_type << 2 | (cr & 0x03));
  if (extra_len) std::memcpy(p + 1, extra, extra_len);
}

// A message whose buffer has too little headroom for a header of n bytes
// and L2CAP's: copied into one that has it.
BT_HDR* with_headroom(BT_HDR* p_buf, uint16_t n) {
  // Callers must go on with the returned pointer: it is the old buffer, or a copy with the old one
  // freed, or null with the old one freed.
  if (p_buf->offset >= n) return p_buf;
  BT_HDR* p_new = static_cast<BT_HDR*>(GKI_getbuf(uint16_t(BT_HDR_SIZE + AVCT_MSG_OFFSET + p_buf->len)));
  if (p_new == nullptr) {
    GKI_freebuf(p_buf);
    return nullptr;
  }
  *p_new = *p_buf;
  p_new->offset = AVCT_MSG_OFFSET;
  std::memcpy(bt_hdr_payload(p_new), bt_hdr_payload(p_buf), p_buf->len);
  GKI_freebuf(p_buf);
  return p_new;
}

constexpr uint16_t kL2cHeadroom = 13;

void write_ctrl(avct_lcb* p_lcb, BT_HDR* p_buf) {
  p_buf->layer_specific = AVCT_DATA_CTRL;
  // While congested, packets wait in tx_q so their order holds; lcb_cong_ind sends them later.
  if (p_lcb->cong) {
    GKI_enqueue(&p_lcb->tx_q, p_buf);
    return;
  }
  DispAvct(p_buf, FALSE);
  // A congested result does not put the buffer back: L2CAP has taken it, and the flag holds back
  // the next ones.
  if (L2CA_DataWrite(p_lcb->ch_lcid, p_buf) == L2CAP_DW_CONGESTED) p_lcb->cong = TRUE;
}

// The 3-byte answer to a command for a PID nobody serves.
BT_HDR* invalid_pid_rsp(uint8_t label, uint16_t pid, uint16_t layer_specific) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(AVCT_CMD_POOL_ID));
  if (p == nullptr) return nullptr;
  p->offset = AVCT_MSG_OFFSET;
  p->len = 0;
  p->event = 0;
  p->layer_specific = layer_specific;
  // PIDs travel high byte first. Label 5 and PID 0x110E give the bytes 53 11 0E.
  const uint8_t pid_be[2] = {uint8_t(pid >> 8), uint8_t(pid)};
  put_hdr(p, label, AVCT_PKT_TYPE_SINGLE, AVCT_REJ, pid_be, 2);
  return p;
}

// Delivers a whole message (single-packet header first) to the connection of
// its PID; the answer to an unknown PID is handed back for the caller's
// channel. Takes the buffer.
BT_HDR* deliver(avct_lcb* p_lcb, BT_HDR* p_buf, uint16_t layer_specific) {
  zml::ByteReader r(bt_hdr_payload(p_buf), p_buf->len);
  const uint8_t b0 = r.u8();
  const uint16_t pid = r.be16();
  if (!r.ok()) {
    GKI_freebuf(p_buf);
    return nullptr;
  }
  const uint8_t label = b0 >> 4;
  const uint8_t cr_ipid = b0 & 0x03;
  // Of the four values, 1 is neither a command, a response nor a reject: it would be a command
  // marked as having an invalid PID.
  if (cr_ipid == 1) {
    AVCT_TRACE_WARNING("Invalid cr_ipid");
    GKI_freebuf(p_buf);
    return nullptr;
  }
  avct_ccb* p_ccb = avct_lcb_has_pid(p_lcb, pid);
  if (p_ccb != nullptr && p_ccb->cc.p_msg_cback != nullptr) {
    // The callee gets the message without its 3-byte header and owns the buffer, so nothing here
    // touches it after the callback.
    p_buf->offset = uint16_t(p_buf->offset + 3);
    p_buf->len = uint16_t(p_buf->len - 3);
    p_buf->layer_specific = layer_specific;
    p_ccb->cc.p_msg_cback(avct_ccb_to_idx(p_ccb), label, cr_ipid, p_buf);
    return nullptr;
  }
  AVCT_TRACE_WARNING("No ccb for PID=%x", pid);
  GKI_freebuf(p_buf);
  // Only a command is answered; rejecting a response or a reject would answer an answer.
  if (cr_ipid != AVCT_CMD) return nullptr;
  return invalid_pid_rsp(label, pid, layer_specific);
}

// ------------------------------------------------------------ link actions

void lcb_chnl_open(avct_lcb* p_lcb, avct_lcb_evt*) {
  BTM_SetOutService(p_lcb->peer_addr, AVCT_SEC_SERVICE_CTRL, 0);
  p_lcb->ch_state = AVCT_CH_CONN;
  const uint16_t lcid = L2CA_ConnectReq(AVCT_PSM, p_lcb->peer_addr);
  if (lcid == 0) {
    // The machine already stands in its opening state, so this close runs lcb_open_fail and the
    // release of the block. p_lcb may be cleared when it returns and must not be used further.
    avct_lcb_evt ev{};
    ev.result = AVCT_RESULT_FAIL;
    avct_lcb_event(p_lcb, AVCT_LCB_LL_CLOSE_EVT, &ev);
    return;
  }
  p_lcb->ch_lcid = lcid;
}

void lcb_chnl_disc(avct_lcb* p_lcb, avct_lcb_evt*) { L2CA_DisconnectReq(p_lcb->ch_lcid); }

void lcb_open_ind(avct_lcb* p_lcb, avct_lcb_evt*) {
  bool bound = false;
  // Connections already bound are initiators waiting for their confirmation. Unbound acceptors are
  // adopted, one for each PID: of two with the same PID the first in the table wins and the second
  // stays free for another link.
  for (avct_ccb& c : avct_cb.ccb) {
    if (!c.allocated) continue;
    if (c.p_lcb == p_lcb) {
      bound = true;
      L2CA_SetTxPriority(p_lcb->ch_lcid, L2CAP_CHNL_PRIORITY_HIGH);
      report(&c, AVCT_CONNECT_CFM_EVT, 0, p_lcb->peer_addr);
    } else if (c.p_lcb == nullptr && c.cc.role == AVCT_ACP && avct_lcb_has_pid(p_lcb, c.cc.pid) == nullptr) {
      bound = true;
      // Bound before the report, so that the callback can send at once; the machine is already in
      // the open state.
      c.p_lcb = p_lcb;
      L2CA_SetTxPriority(p_lcb->ch_lcid, L2CAP_CHNL_PRIORITY_HIGH);
      report(&c, AVCT_CONNECT_IND_EVT, 0, p_lcb->peer_addr);
    }
  }
  if (!bound) avct_lcb_event(p_lcb, AVCT_LCB_INT_CLOSE_EVT, nullptr);
}

void lcb_open_fail(avct_lcb* p_lcb, avct_lcb_evt* p_data) {
  const uint16_t result = p_data ? p_data->result : AVCT_RESULT_FAIL;
  for (avct_ccb& c : avct_cb.ccb) {
    if (c.allocated && c.p_lcb == p_lcb) avct_ccb_dealloc(&c, AVCT_CONNECT_CFM_EVT, result, p_lcb->peer_addr);
  }
}

void close_links(avct_lcb* p_lcb, avct_lcb_evt* p_data, bool cfm) {
  // The peer address is still there for the reports because the block is released by the row's
  // second action, after this one.
  const uint16_t result = p_data ? p_data->result : 0;
  for (avct_ccb& c : avct_cb.ccb) {
    if (!c.allocated || c.p_lcb != p_lcb) continue;
    if (cfm && c.ch_close) {
      // The connection whose removal closed the link goes with it, whatever
      // its role.
      c.ch_close = FALSE;
      avct_ccb_dealloc(&c, AVCT_DISCONNECT_CFM_EVT, result, p_lcb->peer_addr);
      continue;
    }
    const uint8_t event = AVCT_DISCONNECT_IND_EVT;
    // An initiator's connection ends with its link, while an acceptor keeps its handle and waits
    // unbound for the next link.
    if (c.cc.role == AVCT_INT) {
      avct_ccb_dealloc(&c, event, result, p_lcb->peer_addr);
    } else {
      c.p_lcb = nullptr;
      report(&c, event, result, p_lcb->peer_addr);
    }
  }
}
void lcb_close_ind(avct_lcb* p_lcb, avct_lcb_evt* p_data) { close_links(p_lcb, p_data, false); }
void lcb_close_cfm(avct_lcb* p_lcb, avct_lcb_evt* p_data) { close_links(p_lcb, p_data, true); }

void lcb_bind_conn(avct_lcb* p_lcb, avct_lcb_evt* p_data) {
  p_data->p_ccb->p_lcb = p_lcb;
  report(p_data->p_ccb, AVCT_CONNECT_CFM_EVT, 0, p_lcb->peer_addr);
}
void lcb_bind_fail(avct_lcb*, avct_lcb_evt* p_data) {
  avct_ccb_dealloc(p_data->p_ccb, AVCT_CONNECT_CFM_EVT, AVCT_RESULT_FAIL, nullptr);
}
void lcb_unbind_disc(avct_lcb*, avct_lcb_evt* p_data) {
  // An opening link goes on without this connection. If none is left when it opens, lcb_open_ind
  // closes it.
  avct_ccb_dealloc(p_data->p_ccb, AVCT_DISCONNECT_CFM_EVT, 0, nullptr);
}

void lcb_chk_disc(avct_lcb* p_lcb, avct_lcb_evt* p_data) {
  avct_ccb* p_ccb = p_data->p_ccb;
  if (p_ccb->p_bcb != nullptr) {
    avct_lcb_evt ev{};
    ev.p_ccb = p_ccb;
    avct_bcb_event(p_ccb->p_bcb, AVCT_LCB_UL_UNBIND_EVT, &ev);
  }
  if (avct_lcb_last_ccb(p_lcb, p_ccb)) {
    AVCT_TRACE_WARNING("closing");
    // Marks the connection whose removal closes the link; close_links then confirms the disconnect
    // to it and frees it. It must be set before the event, and the connection stays allocated
    // until the confirmation.
    p_ccb->ch_close = TRUE;
    avct_lcb_event(p_lcb, AVCT_LCB_INT_CLOSE_EVT, nullptr);
  } else {
    AVCT_TRACE_WARNING("dealloc ccb");
    avct_ccb_dealloc(p_ccb, AVCT_DISCONNECT_CFM_EVT, 0, p_lcb->peer_addr);
  }
}

void lcb_send_msg(avct_lcb* p_lcb, avct_lcb_evt* p_data) {
  BT_HDR* p_msg = p_data->ul_msg.p_buf;
  const uint8_t label = p_data->ul_msg.label;
  const uint8_t cr = p_data->ul_msg.cr;
  const uint16_t pid = p_data->ul_msg.p_ccb->cc.pid;
  const uint8_t pid_be[2] = {uint8_t(pid >> 8), uint8_t(pid)};
  const uint16_t mtu = p_lcb->peer_mtu;
  // A start packet has a 4-byte header, so 5 is the least MTU that carries message bytes in it.
  if (mtu < 5) {
    GKI_freebuf(p_msg);
    return;
  }
  // The single header takes 3 bytes: with an MTU of 48, up to 45 bytes go out whole and 46 or more
  // are split.
  if (p_msg->len < mtu - 2) {
    p_msg = with_headroom(p_msg, kL2cHeadroom + 3);
    if (p_msg == nullptr) return;
    put_hdr(p_msg, label, AVCT_PKT_TYPE_SINGLE, cr, pid_be, 2);
    write_ctrl(p_lcb, p_msg);
    return;
  }
  // Start packet: peer MTU - 4 bytes; continue and end: peer MTU - 1.
  const uint32_t rest = p_msg->len - (mtu - 4u);
  // Rounds up the packets after the start. For 100 bytes at MTU 48, 44 go in the start and 56 are
  // left; 1 + (56 + 46) / 47 = 3 packets carry 44, 47 and 9 bytes.
  const uint32_t nosp = 1 + (rest + (mtu - 1u) - 1) / (mtu - 1u);
  if (nosp > 0xFF) {
    AVCT_TRACE_ERROR("avct_lcb_send_msg cannot alloc buffer!!");
    GKI_freebuf(p_msg);
    return;
  }
  // The packets are gathered here and sent after the last one is ready, so a failed allocation
  // does not leave the peer with part of a message.
  gki_buf_q q;
  GKI_init_q(&q);
  uint16_t left = p_msg->len;
  for (uint32_t i = 0; i + 1 < nosp; ++i) {
    const uint16_t n = uint16_t(i == 0 ? mtu - 4 : mtu - 1);
    const uint32_t size = BT_HDR_SIZE + uint32_t(mtu) + 21;
    BT_HDR* p = size <= 0xFFFF ? static_cast<BT_HDR*>(GKI_getbuf(uint16_t(size))) : nullptr;
    if (p == nullptr) {
      AVCT_TRACE_ERROR("avct_lcb_send_msg cannot alloc buffer!!");
      while (void* b = GKI_dequeue(&q)) GKI_freebuf(b);
      GKI_freebuf(p_msg);
      return;
    }
    p->event = 0;
    p->offset = kL2cHeadroom + 4;
    p->len = n;
    std::memcpy(bt_hdr_payload(p), bt_hdr_payload(p_msg), n);
    // The source shrinks from the front, leaving just the tail for the end packet.
    p_msg->offset = uint16_t(p_msg->offset + n);
    p_msg->len = uint16_t(p_msg->len - n);
    left = uint16_t(left - n);
    if (i == 0) {
      const uint8_t extra[3] = {uint8_t(nosp), pid_be[0], pid_be[1]};
      put_hdr(p, label, AVCT_PKT_TYPE_START, cr, extra, 3);
    } else {
      put_hdr(p, label, AVCT_PKT_TYPE_CONT, cr, nullptr, 0);
    }
    GKI_enqueue(&q, p);
  }
  // The message buffer carries the end.
  p_msg = with_headroom(p_msg, kL2cHeadroom + 1);
  if (p_msg == nullptr) {
    while (void* b = GKI_dequeue(&q)) GKI_freebuf(b);
    return;
  }
  put_hdr(p_msg, label, AVCT_PKT_TYPE_END, cr, nullptr, 0);
  // Goes in last; if congestion sets in while sending, write_ctrl moves the rest to tx_q in the
  // same order.
  GKI_enqueue(&q, p_msg);
  while (BT_HDR* p = static_cast<BT_HDR*>(GKI_dequeue(&q))) write_ctrl(p_lcb, p);
}

void lcb_msg_ind(avct_lcb* p_lcb, avct_lcb_evt* p_data) {
  BT_HDR* p_buf = p_data->p_buf;
  p_buf->layer_specific = AVCT_DATA_CTRL;
  DispAvct(p_buf, TRUE);
  p_buf = avct_lcb_msg_asmbl(p_lcb, p_buf);
  if (p_buf == nullptr) return;
  if (BT_HDR* p_rsp = deliver(p_lcb, p_buf, AVCT_DATA_CTRL)) write_ctrl(p_lcb, p_rsp);
}

void lcb_cong_ind(avct_lcb* p_lcb, avct_lcb_evt* p_data) {
  const bool cong = p_data && p_data->cong;
  p_lcb->cong = cong;
  if (!cong) {
    // Sends the backlog in order until it is empty or L2CAP reports congestion again; the
    // remainder waits for the next uncongested event.
    while (!p_lcb->cong) {
      BT_HDR* p = static_cast<BT_HDR*>(GKI_dequeue(&p_lcb->tx_q));
      if (p == nullptr) break;
      DispAvct(p, FALSE);
      if (L2CA_DataWrite(p_lcb->ch_lcid, p) == L2CAP_DW_CONGESTED) p_lcb->cong = TRUE;
    }
  }
  for (avct_ccb& c : avct_cb.ccb) {
    if (c.allocated && c.p_lcb == p_lcb)
      report(&c, cong ? AVCT_CONG_IND_EVT : AVCT_UNCONG_IND_EVT, 0, p_lcb->peer_addr);
  }
}

void lcb_discard_msg(avct_lcb*, avct_lcb_evt* p_data) {
  AVCT_TRACE_WARNING("Dropping msg");
  GKI_freebuf(p_data->ul_msg.p_buf);
}

void lcb_free_msg_ind(avct_lcb*, avct_lcb_evt* p_data) {
  if (p_data && p_data->p_buf) GKI_freebuf(p_data->p_buf);
}

void lcb_dealloc(avct_lcb* p_lcb, avct_lcb_evt*) {
  // A callback earlier in this row may have asked for a new connection to the same peer, which
  // reuses this block and starts it opening again. The block is then kept.
  for (const avct_ccb& c : avct_cb.ccb) {
    if (c.allocated && c.p_lcb == p_lcb) {
      AVCT_TRACE_DEBUG("avct_lcb_dealloc used by ccb: %d", avct_ccb_to_idx(&c));
      return;
    }
  }
  AVCT_TRACE_DEBUG("avct_lcb_dealloc now");
  avct_lcb_dealloc_blk(p_lcb);
}

// ------------------------------------------------------------ browse actions

avct_lcb* link_of(const avct_bcb* p_bcb) { return avct_lcb_by_bcb(p_bcb); }
const uint8_t* peer_of(const avct_bcb* p_bcb) {
  const avct_lcb* p = link_of(p_bcb);
  return p ? p->peer_addr : nullptr;
}

void bcb_chnl_open(avct_bcb* p_bcb, avct_lcb_evt*) {
  avct_lcb* p_lcb = link_of(p_bcb);
  p_bcb->ch_state = AVCT_CH_CONN;
  // The comma expression sets the service before connecting. A missing link yields 0 and so shares
  // the failure path of a refused connect request.
  const uint16_t lcid = p_lcb ? (BTM_SetOutService(p_lcb->peer_addr, AVCT_SEC_SERVICE_BROWSE, 0),
                                 L2CA_ErtmConnectReq(AVCT_BR_PSM, p_lcb->peer_addr, &avct_l2c_br_etm_opt))
                              : 0;
  if (lcid == 0) {
    avct_lcb_evt ev{};
    ev.result = AVCT_RESULT_FAIL;
    avct_bcb_event(p_bcb, AVCT_LCB_LL_CLOSE_EVT, &ev);
    return;
  }
  p_bcb->ch_lcid = lcid;
}

void bcb_chnl_disc(avct_bcb* p_bcb, avct_lcb_evt*) { L2CA_DisconnectReq(p_bcb->ch_lcid); }

void bcb_send(avct_bcb* p_bcb, BT_HDR* p_msg, uint8_t label, uint8_t cr, uint16_t pid) {
  // This channel has no fragmentation: at a peer MTU of 335 the longest message is 332 bytes, and
  // a longer one is dropped with a trace.
  if (p_msg->len >= p_bcb->peer_mtu - 2 || p_bcb->peer_mtu < 3) {
    AVCT_TRACE_ERROR("avct_bcb_send_msg msg len (%d) exceeds peer mtu(%d-%d)!!", p_msg->len, p_bcb->peer_mtu, 3);
    GKI_freebuf(p_msg);
    return;
  }
  p_msg = with_headroom(p_msg, kL2cHeadroom + 3);
  if (p_msg == nullptr) return;
  const uint8_t pid_be[2] = {uint8_t(pid >> 8), uint8_t(pid)};
  put_hdr(p_msg, label, AVCT_PKT_TYPE_SINGLE, cr, pid_be, 2);
  p_msg->layer_specific = AVCT_DATA_BROWSE;
  DispAvct(p_msg, FALSE);
  L2CA_DataWrite(p_bcb->ch_lcid, p_msg);
}

void bcb_send_msg(avct_bcb* p_bcb, avct_lcb_evt* p_data) {
  bcb_send(p_bcb, p_data->ul_msg.p_buf, p_data->ul_msg.label, p_data->ul_msg.cr, p_data->ul_msg.p_ccb->cc.pid);
}

// Runs when the browsing channel is not open. In the idle state the bind event below opens the
// channel and bcb_open_ind then sends the kept message; while opening, the event does nothing and
// the message simply waits.
void bcb_discard_msg(avct_bcb* p_bcb, avct_lcb_evt* p_data) {
  BT_HDR* p_msg = p_data->ul_msg.p_buf;
  avct_ccb* p_ccb = p_data->ul_msg.p_ccb;
  avct_lcb* p_lcb = p_ccb->p_lcb;
  if (p_lcb == nullptr) {
    AVCT_TRACE_WARNING("save msg in control block: no link");
    GKI_freebuf(p_msg);
    return;
  }
  AVCT_TRACE_DEBUG("save msg in control block");
  // There is room for one message, so a newer one replaces the older.
  if (p_bcb->p_tx_msg) GKI_freebuf(p_bcb->p_tx_msg);
  // The label and C/R ride in the kept buffer's event word.
  p_msg->event = uint16_t(p_data->ul_msg.label << 8 | p_data->ul_msg.cr);
  p_bcb->p_tx_msg = p_msg;
  p_bcb->allocated = avct_lcb_num(p_lcb);
  p_ccb->p_bcb = p_bcb;
  avct_lcb_evt ev{};
  ev.p_ccb = p_ccb;
  avct_bcb_event(p_bcb, AVCT_LCB_UL_BIND_EVT, &ev);
}

void bcb_open_ind(avct_bcb* p_bcb, avct_lcb_evt*) {
  avct_lcb* p_lcb = link_of(p_bcb);
  avct_ccb* p_first = nullptr;
  // Openers already point at the block and get a confirmation. Acceptors must have asked for
  // browsing and share the same control link; they get an indication.
  for (avct_ccb& c : avct_cb.ccb) {
    if (!c.allocated) continue;
    if (c.p_bcb == p_bcb) {
      report(&c, AVCT_BROWSE_CONN_CFM_EVT, 0, peer_of(p_bcb));
    } else if (c.p_bcb == nullptr && c.cc.role == AVCT_ACP && (c.allocated & AVCT_ALOC_BCB) && p_lcb &&
               c.p_lcb == p_lcb) {
      c.p_bcb = p_bcb;
      report(&c, AVCT_BROWSE_CONN_IND_EVT, 0, peer_of(p_bcb));
    } else {
      continue;
    }
    if (p_first == nullptr) p_first = &c;
  }
  if (p_first == nullptr) avct_bcb_event(p_bcb, AVCT_LCB_INT_CLOSE_EVT, nullptr);
  BT_HDR* p_msg = p_bcb->p_tx_msg;
  // Ownership leaves the block here, so bcb_dealloc cannot free the message a second time.
  p_bcb->p_tx_msg = nullptr;
  if (p_msg == nullptr) return;
  if (p_first == nullptr) {
    GKI_freebuf(p_msg);
    return;
  }
  avct_lcb_evt ev{};
  ev.ul_msg.p_buf = p_msg;
  ev.ul_msg.p_ccb = p_first;
  ev.ul_msg.label = uint8_t(p_msg->event >> 8);
  ev.ul_msg.cr = uint8_t(p_msg->event);
  p_msg->event = 0;
  avct_bcb_event(p_bcb, AVCT_LCB_UL_MSG_EVT, &ev);
}

void bcb_open_fail(avct_bcb* p_bcb, avct_lcb_evt* p_data) {
  const uint16_t result = p_data ? p_data->result : AVCT_RESULT_FAIL;
  // Unlike a failed control link, this leaves the connection allocated; just its browsing side is
  // detached.
  for (avct_ccb& c : avct_cb.ccb) {
    if (!c.allocated || c.p_bcb != p_bcb) continue;
    c.p_bcb = nullptr;
    report(&c, AVCT_BROWSE_CONN_CFM_EVT, result, peer_of(p_bcb));
  }
}

void bcb_close_ind(avct_bcb* p_bcb, avct_lcb_evt* p_data) {
  const uint16_t result = p_data ? p_data->result : 0;
  for (avct_ccb& c : avct_cb.ccb) {
    if (!c.allocated || c.p_bcb != p_bcb) continue;
    c.p_bcb = nullptr;
    // avct_ccb_dealloc leaves this shape, no link but a browse block, for a connection that has
    // already ended; it is freed without a report.
    if (c.p_lcb == nullptr) {
      c = avct_ccb{};
      continue;
    }
    report(&c, c.cc.role == AVCT_ACP ? AVCT_BROWSE_DISCONN_IND_EVT : AVCT_BROWSE_DISCONN_CFM_EVT, result,
           peer_of(p_bcb));
  }
}

void bcb_close_cfm(avct_bcb* p_bcb, avct_lcb_evt* p_data) {
  const uint16_t result = p_data ? p_data->result : 0;
  // bcb_chk_disc sets ch_close when a removal takes the last user off the channel, so the
  // disconnect is then a confirmation.
  const uint8_t event = p_bcb->ch_close ? AVCT_BROWSE_DISCONN_CFM_EVT : AVCT_BROWSE_DISCONN_IND_EVT;
  for (avct_ccb& c : avct_cb.ccb) {
    if (!c.allocated || c.p_bcb != p_bcb) continue;
    c.p_bcb = nullptr;
    if (c.p_lcb == nullptr) {
      c = avct_ccb{};  // its control link went first: freed silently
      continue;
    }
    report(&c, event, result, peer_of(p_bcb));
  }
}

void bcb_msg_ind(avct_bcb* p_bcb, avct_lcb_evt* p_data) {
  BT_HDR* p_buf = p_data->p_buf;
  p_buf->layer_specific = AVCT_DATA_BROWSE;
  DispAvct(p_buf, TRUE);
  avct_lcb* p_lcb = link_of(p_bcb);
  // The length is tested first so that an empty packet's payload is not read; the check below then
  // drops it.
  const uint8_t type = p_buf->len ? (bt_hdr_payload(p_buf)[0] >> 2) & 0x03 : 0;
  if (p_lcb == nullptr || p_buf->len < 3 || type != AVCT_PKT_TYPE_SINGLE) {
    AVCT_TRACE_WARNING("Pkt type=%d - fragmentation not allowed. drop it", type);
    GKI_freebuf(p_buf);
    return;
  }
  if (BT_HDR* p_rsp = deliver(p_lcb, p_buf, AVCT_DATA_BROWSE)) {
    DispAvct(p_rsp, FALSE);
    L2CA_DataWrite(p_bcb->ch_lcid, p_rsp);
  }
}

void bcb_cong_ind(avct_bcb* p_bcb, avct_lcb_evt* p_data) {
  // Connections are told of congestion and must hold back by themselves; nothing is queued here.
  const bool cong = p_data && p_data->cong;
  for (avct_ccb& c : avct_cb.ccb) {
    if (c.allocated && c.p_bcb == p_bcb)
      report(&c, cong ? AVCT_BROWSE_CONG_IND_EVT : AVCT_BROWSE_UNCONG_IND_EVT, 0, peer_of(p_bcb));
  }
}

void bcb_bind_conn(avct_bcb* p_bcb, avct_lcb_evt* p_data) {
  p_data->p_ccb->p_bcb = p_bcb;
  report(p_data->p_ccb, AVCT_BROWSE_CONN_CFM_EVT, 0, peer_of(p_bcb));
}
void bcb_bind_fail(avct_bcb* p_bcb, avct_lcb_evt* p_data) {
  p_data->p_ccb->p_bcb = nullptr;
  report(p_data->p_ccb, AVCT_BROWSE_CONN_CFM_EVT, AVCT_RESULT_FAIL, peer_of(p_bcb));
}
void bcb_unbind_disc(avct_bcb* p_bcb, avct_lcb_evt* p_data) {
  p_data->p_ccb->p_bcb = nullptr;
  report(p_data->p_ccb, AVCT_BROWSE_DISCONN_CFM_EVT, 0, peer_of(p_bcb));
}
void bcb_chk_disc(avct_bcb* p_bcb, avct_lcb_evt* p_data) {
  // The last user closes the channel and keeps its pointer until bcb_close_cfm reports the end; an
  // earlier one is detached at once.
  if (avct_bcb_last_ccb(p_bcb, p_data->p_ccb)) {
    AVCT_TRACE_WARNING("b closing");
    p_bcb->ch_close = TRUE;
    avct_bcb_event(p_bcb, AVCT_LCB_INT_CLOSE_EVT, nullptr);
  } else {
    AVCT_TRACE_WARNING("b unbind_disc");
    bcb_unbind_disc(p_bcb, p_data);
  }
}

void bcb_dealloc(avct_bcb* p_bcb, avct_lcb_evt*) {
  // Unlike lcb_dealloc, this clears the block even when connections point at it, so those pointers
  // are removed first.
  for (avct_ccb& c : avct_cb.ccb) {
    if (c.allocated && c.p_bcb == p_bcb) c.p_bcb = nullptr;
  }
  if (p_bcb->p_tx_msg) GKI_freebuf(p_bcb->p_tx_msg);
  *p_bcb = avct_bcb{};
}

void bcb_free_msg_ind(avct_bcb*, avct_lcb_evt* p_data) {
  if (p_data && p_data->p_buf) GKI_freebuf(p_data->p_buf);
}

using LcbAction = void (*)(avct_lcb*, avct_lcb_evt*);
using BcbAction = void (*)(avct_bcb*, avct_lcb_evt*);
// Table rows hold indexes into this array and the browse one, so both must follow the order of the
// action enum.
constexpr LcbAction avct_lcb_action[AVCT_LCB_NUM_ACTIONS] = {
    lcb_chnl_open, lcb_chnl_disc, lcb_send_msg,  lcb_open_ind,    lcb_open_fail, lcb_close_ind,
    lcb_close_cfm, lcb_msg_ind,   lcb_cong_ind,  lcb_bind_conn,   lcb_bind_fail, lcb_unbind_disc,
    lcb_chk_disc,  lcb_discard_msg, lcb_dealloc, lcb_free_msg_ind};
constexpr BcbAction avct_bcb_action[AVCT_LCB_NUM_ACTIONS] = {
    bcb_chnl_open, bcb_chnl_disc, bcb_send_msg,  bcb_open_ind,    bcb_open_fail, bcb_close_ind,
    bcb_close_cfm, bcb_msg_ind,   bcb_cong_ind,  bcb_bind_conn,   bcb_bind_fail, bcb_unbind_disc,
    bcb_chk_disc,  bcb_discard_msg, bcb_dealloc, bcb_free_msg_ind};

}  // namespace

const char* avct_lcb_evt_name(uint8_t event) { return event < AVCT_LCB_NUM_EVENTS ? avct_lcb_evt_str[event] : "?"; }
const char* avct_lcb_st_name(uint8_t state) { return state < AVCT_LCB_NUM_STATES ? avct_lcb_st_str[state] : "?"; }

void avct_lcb_event(avct_lcb* p_lcb, uint8_t event, avct_lcb_evt* p_data) {
  if (event >= AVCT_LCB_NUM_EVENTS || p_lcb->state >= AVCT_LCB_NUM_STATES) return;
  AVCT_TRACE_EVENT("LCB lcb=%d event=%s state=%s", p_lcb->allocated, avct_lcb_evt_str[event],
                   avct_lcb_st_str[p_lcb->state]);
  const uint8_t* row = avct_lcb_st_tbl[p_lcb->state][event];
  // Stored before the actions run, since they raise further events that must meet the new state. A
  // refused connect goes from idle to opening and, by the nested close, back to idle; storing
  // opening afterwards would leave the block stuck.
  p_lcb->state = row[2];
  // row points into a constant table, so it stays valid when an action clears the block.
  for (int i = 0; i < 2; ++i) {
    if (row[i] < AVCT_LCB_NUM_ACTIONS) avct_lcb_action[row[i]](p_lcb, p_data);
  }
}

void avct_bcb_event(avct_bcb* p_bcb, uint8_t event, avct_lcb_evt* p_data) {
  if (event >= AVCT_LCB_NUM_EVENTS || p_bcb->state >= AVCT_LCB_NUM_STATES) return;
  AVCT_TRACE_EVENT("BCB lcb=%d event=%s state=%s", p_bcb->allocated, avct_lcb_evt_str[event],
                   avct_lcb_st_str[p_bcb->state]);
  const uint8_t* row = avct_lcb_st_tbl[p_bcb->state][event];
  p_bcb->state = row[2];
  for (int i = 0; i < 2; ++i) {
    if (row[i] < AVCT_LCB_NUM_ACTIONS) avct_bcb_action[row[i]](p_bcb, p_data);
  }
}

// Start: the first byte, the number of packets and the PID; continue and
// end: the first byte. The message is rebuilt in a buffer of its own as one
// single packet would have carried it. The announced number of packets is
// held against what arrives: a continue where the end is due, or an end
// before it, loses the message.
BT_HDR* avct_lcb_msg_asmbl(avct_lcb* p_lcb, BT_HDR* p_buf) {
  zml::ByteReader r(bt_hdr_payload(p_buf), p_buf->len);
  const uint8_t b0 = r.u8();
  const uint8_t pkt_type = (b0 >> 2) & 0x03;
  // The least lengths are 3, 4, 1 and 1 bytes by packet type, so the header reads below stay
  // inside the packet.
  if (!r.ok() || p_buf->len < avct_lcb_pkt_type_len[pkt_type]) {
    AVCT_TRACE_WARNING("Bad length during reassembly");
    GKI_freebuf(p_buf);
    return nullptr;
  }
  if (pkt_type == AVCT_PKT_TYPE_SINGLE) {
    // A peer that starts a new message has given up the old one, so the partial message is freed.
    if (p_lcb->p_rx_msg != nullptr) {
      AVCT_TRACE_WARNING("Got single during reassembly");
      GKI_freebuf(p_lcb->p_rx_msg);
      p_lcb->p_rx_msg = nullptr;
    }
    return p_buf;
  }
  if (pkt_type == AVCT_PKT_TYPE_START) {
    if (p_lcb->p_rx_msg != nullptr) {
      AVCT_TRACE_WARNING("Got start during reassembly");
      GKI_freebuf(p_lcb->p_rx_msg);
      p_lcb->p_rx_msg = nullptr;
    }
    const uint8_t nosp = r.u8();
    const uint8_t* pid = r.view(2);
    const size_t data = r.remaining();
    // A split message has a start and an end, so a count below 2 is refused. The buffer comes from
    // a fixed pool, and its size bounds the whole message; the announced count is not used to size
    // it.
    BT_HDR* p_rx = nosp >= 2 && pid ? static_cast<BT_HDR*>(GKI_getpoolbuf(AVCT_REASSEMBLY_POOL_ID)) : nullptr;
    if (p_rx == nullptr) {
      AVCT_TRACE_WARNING("Start of %d packets dropped", nosp);
      GKI_freebuf(p_buf);
      return nullptr;
    }
    const size_t cap = GKI_get_buf_size(p_rx) - BT_HDR_SIZE;
    p_rx->event = 0;
    p_rx->layer_specific = p_buf->layer_specific;
    p_rx->offset = AVCT_MSG_OFFSET - 3;
    if (p_rx->offset + 3 + data > cap) {
      AVCT_TRACE_WARNING("Fragmented message to big!");
      GKI_freebuf(p_rx);
      GKI_freebuf(p_buf);
      return nullptr;
    }
    uint8_t* d = bt_hdr_payload(p_rx);
    // Clearing the type bits makes this a single packet's first byte, which deliver() expects:
    // 0x34 becomes 0x30.
    d[0] = uint8_t(b0 & ~0x0C);
    d[1] = pid[0];
    d[2] = pid[1];
    std::memcpy(d + 3, r.cursor(), data);
    p_rx->len = uint16_t(3 + data);
    GKI_freebuf(p_buf);
    p_lcb->p_rx_msg = p_rx;
    // Of 3 announced packets 2 are still to come; the continue brings this to 1, the value the end
    // needs.
    p_lcb->rx_left = uint8_t(nosp - 1);
    return nullptr;
  }
  BT_HDR* p_rx = p_lcb->p_rx_msg;
  if (p_rx == nullptr) {
    AVCT_TRACE_WARNING("Pkt type=%d out of order", pkt_type);
    GKI_freebuf(p_buf);
    return nullptr;
  }
  const bool count_ok = pkt_type == AVCT_PKT_TYPE_END ? p_lcb->rx_left == 1 : p_lcb->rx_left > 1;
  const size_t data = r.remaining();
  const size_t cap = GKI_get_buf_size(p_rx) - BT_HDR_SIZE;
  // The count and the room are checked before copying; a failure loses the whole message, as a gap
  // could not be filled.
  if (!count_ok || size_t(p_rx->offset) + p_rx->len + data > cap) {
    AVCT_TRACE_WARNING(count_ok ? "Fragmented message to big!" : "Pkt type=%d against the number of packets",
                       pkt_type);
    GKI_freebuf(p_rx);
    p_lcb->p_rx_msg = nullptr;
    GKI_freebuf(p_buf);
    return nullptr;
  }
  std::memcpy(bt_hdr_payload(p_rx) + p_rx->len, r.cursor(), data);
  p_rx->len = uint16_t(p_rx->len + data);
  p_lcb->rx_left--;
  GKI_freebuf(p_buf);
  if (pkt_type == AVCT_PKT_TYPE_END) {
    // The caller owns the message now; clearing the pointer keeps avct_lcb_dealloc_blk from
    // freeing it.
    p_lcb->p_rx_msg = nullptr;
    return p_rx;
  }
  return nullptr;
}

// ---------------------------------------------------------------- lookups

avct_lcb* avct_lcb_alloc(const BD_ADDR bd_addr) {
  for (uint8_t i = 0; i < AVCT_NUM_LINKS; ++i) {
    avct_lcb& l = avct_cb.lcb[i];
    if (l.allocated) continue;
    l = avct_lcb{};
    // The number is the index plus 1, so it is nonzero and doubles as the in-use mark;
    // avct_lcb_num gives the same value.
    l.allocated = uint8_t(i + 1);
    l.peer_mtu = L2CAP_DEFAULT_MTU;
    std::memcpy(l.peer_addr, bd_addr, BD_ADDR_LEN);
    GKI_init_q(&l.tx_q);
    return &l;
  }
  AVCT_TRACE_WARNING("Out of lcbs");
  return nullptr;
}

void avct_lcb_dealloc_blk(avct_lcb* p_lcb) {
  if (p_lcb->p_rx_msg) GKI_freebuf(p_lcb->p_rx_msg);
  while (void* p = GKI_dequeue(&p_lcb->tx_q)) GKI_freebuf(p);
  *p_lcb = avct_lcb{};
  GKI_init_q(&p_lcb->tx_q);
}

avct_lcb* avct_lcb_by_bd(const BD_ADDR bd_addr) {
  for (avct_lcb& l : avct_cb.lcb) {
    if (l.allocated && std::memcmp(l.peer_addr, bd_addr, BD_ADDR_LEN) == 0) return &l;
  }
  AVCT_TRACE_DEBUG("No lcb for addr %02x-%02x-%02x-%02x-%02x-%02x", bd_addr[0], bd_addr[1], bd_addr[2], bd_addr[3],
                   bd_addr[4], bd_addr[5]);
  return nullptr;
}

avct_lcb* avct_lcb_by_lcid(uint16_t lcid) {
  for (avct_lcb& l : avct_cb.lcb) {
    // 0 stands for no channel and must not match the zeroed fields. The losing channel of a
    // collision matches too, so callers compare with ch_lcid where that matters.
    if (l.allocated && lcid != 0 && (l.ch_lcid == lcid || l.conflict_lcid == lcid)) return &l;
  }
  AVCT_TRACE_WARNING("No lcb for lcid %x", lcid);
  return nullptr;
}

avct_ccb* avct_lcb_has_pid(const avct_lcb* p_lcb, uint16_t pid) {
  for (avct_ccb& c : avct_cb.ccb) {
    if (c.allocated && c.p_lcb == p_lcb && c.cc.pid == pid) return &c;
  }
  return nullptr;
}

bool avct_lcb_last_ccb(const avct_lcb* p_lcb, const avct_ccb* p_ccb_last) {
  for (const avct_ccb& c : avct_cb.ccb) {
    AVCT_TRACE_DEBUG("%x: aloc:%d, lcb:0x%x/0x%x, ccb:0x%x/0x%x", avct_ccb_to_idx(&c), c.allocated,
                     unsigned(reinterpret_cast<uintptr_t>(c.p_lcb)), unsigned(reinterpret_cast<uintptr_t>(p_lcb)),
                     unsigned(reinterpret_cast<uintptr_t>(&c)), unsigned(reinterpret_cast<uintptr_t>(p_ccb_last)));
    if (c.allocated && c.p_lcb == p_lcb && &c != p_ccb_last) return false;
  }
  return true;
}

avct_bcb* avct_bcb_by_lcid(uint16_t lcid) {
  for (avct_bcb& b : avct_cb.bcb) {
    if (b.allocated && lcid != 0 && b.ch_lcid == lcid) return &b;
  }
  AVCT_TRACE_WARNING("No bcb for lcid %x", lcid);
  return nullptr;
}

uint8_t avct_lcb_num(const avct_lcb* p_lcb) { return uint8_t(p_lcb - avct_cb.lcb + 1); }

avct_bcb* avct_bcb_by_lcb(const avct_lcb* p_lcb) {
  if (p_lcb == nullptr || !p_lcb->allocated) return nullptr;
  // Link and browse blocks pair by index. The block is returned whether in use or not, so callers
  // check allocated where they need a free one.
  return &avct_cb.bcb[p_lcb - avct_cb.lcb];
}

avct_lcb* avct_lcb_by_bcb(const avct_bcb* p_bcb) {
  // Goes by position, not by the number in allocated, and gives null once the link block is
  // released.
  avct_lcb* p = &avct_cb.lcb[p_bcb - avct_cb.bcb];
  return p->allocated ? p : nullptr;
}

// Connections bound to the link but without browsing do not count.
bool avct_bcb_last_ccb(const avct_bcb* p_bcb, const avct_ccb* p_ccb_last) {
  for (const avct_ccb& c : avct_cb.ccb) {
    if (c.allocated && c.p_bcb == p_bcb && &c != p_ccb_last) return false;
  }
  return true;
}
