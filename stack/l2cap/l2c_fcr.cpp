// Enhanced retransmission mode and streaming mode of L2CAP channels (Core
// v3.0, Vol 3, Part A, 3.3 and 8): the SDUs queued on a channel go out as
// numbered I-frames cut to the peer's MPS; copies wait in unacked_q until
// the peer acknowledges them and are sent again on REJ, SREJ, a poll answer
// or a time-out. Received I-frames and S-frames are checked (length, FCS,
// sequence numbers), acknowledged, put back in order after a selective
// reject and reassembled into SDUs no longer than the receive MTU. Streaming
// mode uses the same frames without acknowledgement or retransmission.
//
// Everything runs in the stack task; the acknowledgement timer and the
// retransmission/monitor timer are on its 100 ms quick list.
//
// Any call that can end the channel (l2cu_disconnect_chnl releases the
// channel block at once) is followed by a check of in_use before the block
// is touched again.
#include <algorithm>
#include <array>

#include "kernel/byte_stream.h"
#include "stack/btu/btu.h"
#include "stack/l2cap/l2c_int.h"
#include "stack/l2cap/l2c_trace.h"

namespace {

// Sizes of the frame fields that the code adds and strips by hand. An I-frame on air is basic
// header, control, SDU length (start segments only), payload and FCS (when in use), in that order.
constexpr uint16_t kCtrlLen = 2;
constexpr uint16_t kSduLenLen = 2;
constexpr uint16_t kFcsLen = 2;
constexpr uint16_t kRetxHeadroom = 8;              // ACL header and spare before a kept frame
constexpr uint16_t kSegHeadroom = 15;              // ACL header, basic header, control, SDU length and spare
constexpr uint16_t kFrameHdr = L2CAP_PKT_OVERHEAD + kCtrlLen;  // basic header and control
constexpr uint32_t kAckTicks = 2;                   // acknowledgement timer: 200 ms
constexpr uint32_t kPollAnswerTicks = 10;           // monitor restart after answering an early poll
// Cannot be mistaken for a real TxSeq, since sequence numbers are six bits wide and end at 63.
constexpr uint8_t kRetransmitAll = 255;
// Time-outs (ms) of our positive answers, also used when the configuration named none.
constexpr uint16_t kRetransTout = 2000;
constexpr uint16_t kMonitorTout = 12000;

// Indexed directly with the two-bit SAR field of a control word, so the order of the strings must
// follow the field values 0 to 3.
constexpr const char* SAR_types[] = {"Unsegmented", "Start", "End", "Continuation"};
// Indexed with the two-bit supervisory function field; the order must follow its values 0 to 3.
constexpr const char* SUP_types[] = {"RR", "REJ", "RNR", "SREJ"};

// Builds the byte-wise CRC-16 table for the bit-reversed polynomial 0xA001, low bit first, at
// compile time. For i = 1 the first step gives 0xA001 and the seven steps after it end at 0xC0C1.
constexpr std::array<uint16_t, 256> make_crctab() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 1) ? (c >> 1) ^ 0xA001 : c >> 1);
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> crctab = make_crctab();

// Forward distance from b to a around the sequence ring, never negative. With six-bit numbers
// seq_diff(2, 62) is 4, and seq_diff(62, 2) is 60, so the order of the arguments matters.
uint8_t seq_diff(uint8_t a, uint8_t b) { return static_cast<uint8_t>((a - b) & L2CAP_FCR_SEQ_MODULO); }
uint8_t seq_next(uint8_t a) { return static_cast<uint8_t>((a + 1) & L2CAP_FCR_SEQ_MODULO); }

// The FCS goes away only when both low bits are set; one bit alone keeps it.
// l2c_fcr_process_peer_cfg_req sets 0x02 when the peer asks for no FCS.
bool use_fcs(const l2c_ccb* p_ccb) { return (p_ccb->no_fcs_bits & 0x03) != 0x03; }
// The mode is read from peer_cfg, so it is the one l2c_fcr_process_peer_cfg_req accepted, not the
// one we asked for.
bool ertm(const l2c_ccb* p_ccb) { return p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_ERTM_MODE; }

// The 4 bytes in front of a received PDU's payload are its basic header
// (the receive path keeps them in the buffer when it skips them).
uint8_t* frame_start(BT_HDR* p) { return bt_hdr_payload(p) - L2CAP_PKT_OVERHEAD; }

uint16_t read_le16(const uint8_t* p) {
  zml::ByteReader r(p, 2);
  return r.le16();
}
void write_le16(uint8_t* p, uint16_t v) {
  zml::ByteWriter w(p, 2);
  w.le16(v);
}

// Appends the FCS over the whole frame (basic header on); the buffer holds
// room for it (clone and segment sizes keep 8 spare bytes).
void add_fcs(BT_HDR* p) {
  uint8_t* d = bt_hdr_payload(p);
  // The checksum covers the length field of the basic header, so that field must already count
  // these two bytes before this runs. Anything written into the frame later would invalidate the
  // FCS.
  write_le16(d + p->len, l2c_fcr_crc16(d, p->len));
  p->len = static_cast<uint16_t>(p->len + kFcsLen);
}

// A segment cut short of the MPS so that its frame (header bytes hdr on)
// fills whole HCI ACL packets of the controller: a frame of the full MPS
// would leave a short last packet, and every packet costs one controller
// buffer however full it is. Kept at the MPS when the frame fits one packet
// or the cut would take more than a quarter of the segment.
uint16_t fill_acl_packets(uint16_t mps, uint16_t hdr) {
  // Example with packets of 310 bytes, an MPS of 1000 and 10 header bytes: the frame is 1010,
  // whole packets hold 930, the cut of 80 is within 250, so the result is 920. With packets of 600
  // the cut would be 410 and the MPS stays 1000.
  const uint32_t d = btu_cb.hcit_acl_data_size;
  const uint32_t frame = uint32_t(mps) + hdr;
  if (d == 0 || frame <= d) return mps;
  const uint32_t whole = frame / d * d;
  // The first test keeps the subtraction below from giving an empty or wrapped segment.
  if (whole <= hdr || frame - whole > mps / 4) return mps;
  return static_cast<uint16_t>(whole - hdr);
}

// Checks the FCS of a received PDU over its basic header, control and
// payload, and removes it. The caller has checked that the PDU holds it.
bool check_and_strip_fcs(BT_HDR* p) {
  // The length is cut first so that the FCS lies just behind the payload and outside the range
  // checked. It stays cut on a mismatch too, so a caller that gets false can only drop the PDU.
  p->len = static_cast<uint16_t>(p->len - kFcsLen);
  const uint16_t got = read_le16(bt_hdr_payload(p) + p->len);
  return l2c_fcr_crc16(frame_start(p), p->len + L2CAP_PKT_OVERHEAD) == got;
}

// Stricter than the in_use test: a block that is still in use but has left CST_OPEN fails as well,
// and nothing more should be acknowledged on it.
bool channel_open(const l2c_ccb* p_ccb) { return p_ccb->in_use && p_ccb->chnl_state == CST_OPEN; }

// Takes ownership of the buffer and counts it. Used for received frames whose channel block is
// still valid.
void drop(l2c_ccb* p_ccb, BT_HDR* p) {
  ++p_ccb->fcr_stats.frames_dropped;
  GKI_freebuf(p);
}

// While we are busy the acknowledgement goes out as RNR, because an RR would tell the peer to go
// on sending.
void send_rr_or_rnr(l2c_ccb* p_ccb, uint16_t pf) {
  l2c_fcr_send_S_frame(p_ccb, p_ccb->fcrb.local_busy ? L2CAP_FCR_SUP_RNR : L2CAP_FCR_SUP_RR, pf);
}

// Completes a frame for sending: the F bit owed, TxSeq (new frames), ReqSeq,
// the FCS and the retransmission timer.
void prepare_I_frame(l2c_ccb* p_ccb, BT_HDR* p_buf, bool is_retransmission) {
  l2c_fcrb& f = p_ccb->fcrb;
  uint8_t* ctrl_p = bt_hdr_payload(p_buf) + L2CAP_PKT_OVERHEAD;
  // An F bit owed to a poll rides on the next I-frame, and clearing the flag here is what keeps
  // process_s_frame from answering the same poll again with an S-frame.
  const uint16_t f_bit = f.final_owed ? L2CAP_FCR_F_BIT : 0;
  f.final_owed = FALSE;
  uint16_t ctrl;
  if (is_retransmission) {
    // A resent frame keeps its TxSeq and SAR bits from the stored control word, while F and ReqSeq
    // are wiped because they describe the moment of sending and have to be filled in anew.
    ctrl = static_cast<uint16_t>(read_le16(ctrl_p) & ~(L2CAP_FCR_F_BIT | L2CAP_FCR_REQ_SEQ_BITS));
  } else {
    // layer_specific already holds the SAR bits in their control word position. An unsegmented
    // frame with TxSeq 5 and a ReqSeq of 9 added below gives 0x090A.
    ctrl = static_cast<uint16_t>((p_buf->layer_specific & L2CAP_FCR_SAR_BITS) | (f.tx_seq_next << L2CAP_FCR_TX_SEQ_SHIFT));
    f.tx_seq_next = seq_next(f.tx_seq_next);
  }
  if (ertm(p_ccb)) {
    ctrl = static_cast<uint16_t>(ctrl | f_bit | (f.rx_seq_expected << L2CAP_FCR_REQ_SEQ_SHIFT));
    // The ReqSeq in this frame acknowledges what was received so far, so a pending delayed
    // acknowledgement is no longer needed. Streaming frames carry neither ReqSeq nor F.
    f.ack_seq_sent = f.rx_seq_expected;
    btu_stop_quick_timer(&f.ack_timer_ent);
  }
  // The control word has to be final before the FCS is computed over it.
  write_le16(ctrl_p, ctrl);
  if (use_fcs(p_ccb)) add_fcs(p_buf);
  if (ertm(p_ccb)) l2c_fcr_start_timer(p_ccb);
  if (is_retransmission) ++p_ccb->fcr_stats.i_frames_resent;
  else ++p_ccb->fcr_stats.i_frames_sent;
}

// ReqSeq of a received frame: frees what it acknowledges. False when it
// names more frames than are outstanding (the channel is then gone).
bool process_reqseq(l2c_ccb* p_ccb, uint16_t ctrl) {
  l2c_fcrb& f = p_ccb->fcrb;
  const uint8_t req_seq = static_cast<uint8_t>((ctrl & L2CAP_FCR_REQ_SEQ_BITS) >> L2CAP_FCR_REQ_SEQ_SHIFT);
  // Number of frames newly acknowledged. If the last ReqSeq was 62 and this one is 1, n is 3 and
  // frames 62, 63 and 0 are freed; with only two frames outstanding the peer is out of step and
  // the channel ends.
  const uint8_t n = seq_diff(req_seq, f.ack_seq_rx);
  if (n > f.unacked_q.count) {
    L2CAP_TRACE_ERROR("L2CAP eRTM Frame BAD Req_Seq - ctrl_word: 0x%04x  req_seq 0x%02x  last_rx_ack: 0x%02x  QCount: %u",
                      ctrl, req_seq, f.ack_seq_rx, f.unacked_q.count);
    l2cu_disconnect_chnl(p_ccb);
    return false;
  }
  f.ack_seq_rx = req_seq;
  if (n > 0) {
    // Any progress by the peer starts the transmit count again, so max_transmit limits tries
    // without progress, not tries in total.
    f.num_tries = 0;
    uint16_t sdus = 0;
    for (uint8_t i = 0; i < n; ++i) {
      auto* p = static_cast<BT_HDR*>(GKI_dequeue(&f.unacked_q));
      const uint8_t sar = static_cast<uint8_t>((p->layer_specific & L2CAP_FCR_SAR_BITS) >> L2CAP_FCR_SAR_SHIFT);
      // tx_complete counts SDUs, not frames, so only the frame that finishes an SDU is counted: an
      // unsegmented one or an end segment.
      if (sar == L2CAP_FCR_UNSEG_SDU || sar == L2CAP_FCR_END_SDU) ++sdus;
      GKI_freebuf(p);
    }
    // The time-out must start afresh for the frames that remain, and l2c_fcr_start_timer leaves a
    // running timer alone, so it is stopped first. During wait_ack the same entry runs as the
    // monitor timer and must go on.
    if (!f.wait_ack) l2c_fcr_stop_timer(p_ccb);
    if (p_ccb->p_rcb && p_ccb->p_rcb->api.tx_complete && sdus) {
      // 0xFFFF replaces the count when nothing is left unacknowledged or waiting, which tells the
      // user that the channel has drained.
      if (GKI_queue_is_empty(&f.unacked_q) && GKI_queue_is_empty(&p_ccb->xmit_hold_q)) sdus = 0xFFFF;
      p_ccb->p_rcb->api.tx_complete(p_ccb->local_cid, sdus);
      // The callback may have closed the channel; the caller must then not touch the block, only
      // free its buffer.
      if (!p_ccb->in_use) return false;
    }
  }
  if (!GKI_queue_is_empty(&f.unacked_q)) l2c_fcr_start_timer(p_ccb);
  return true;
}

// Queues copies of unacknowledged frames for sending again: all of them
// (tx_seq 255) or the one with that TxSeq. False when the channel was ended
// because the maximum transmit count was reached.
bool retransmit_i_frames(l2c_ccb* p_ccb, uint8_t tx_seq) {
  l2c_fcrb& f = p_ccb->fcrb;
  const uint8_t max = p_ccb->peer_cfg.fcr.max_transmit;
  // A limit of 0 means no limit. With max 3 and no acknowledgement in between, rounds start at
  // num_tries 0, 1 and 2, and the next one ends the channel. l2c_fcr_proc_tout adds to the same
  // counter.
  if (!GKI_queue_is_empty(&f.unacked_q) && max != 0 && f.num_tries >= max) {
    L2CAP_TRACE_EVENT("Max Tries Exceeded:  (last_acq: %d  CID: 0x%04x  num_tries: %u (max: %u) ack_q_count: %u",
                      f.ack_seq_rx, p_ccb->local_cid, f.num_tries, max, f.unacked_q.count);
    l2cu_disconnect_chnl(p_ccb);
    return false;
  }
  if (tx_seq == kRetransmitAll) {
    // Frames of this channel still waiting in the link's queue go too.
    l2c_lcb* p_lcb = p_ccb->p_lcb;
    if (p_lcb) {
      auto* p = static_cast<BT_HDR*>(GKI_getfirst(&p_lcb->link_xmit_data_q));
      while (p) {
        // The successor is read before the removal, which unlinks p.
        auto* next = static_cast<BT_HDR*>(GKI_getnext(p));
        if (p->event == p_ccb->local_cid && p->layer_specific == 0) {
          GKI_remove_from_queue(&p_lcb->link_xmit_data_q, p);
          GKI_freebuf(p);
        }
        p = next;
      }
    }
    while (!GKI_queue_is_empty(&f.retx_q)) GKI_freebuf(GKI_dequeue(&f.retx_q));
    // Copies are queued oldest first, so the peer receives them in sequence. The originals stay in
    // unacked_q until a ReqSeq frees them.
    for (auto* p = static_cast<BT_HDR*>(GKI_getfirst(&f.unacked_q)); p; p = static_cast<BT_HDR*>(GKI_getnext(p))) {
      BT_HDR* c = l2c_fcr_clone_buf(p, p->offset, p->len, p_ccb->ertm_info.fcr_tx_pool_id);
      // Stopping at the first failure keeps retx_q a run without gaps from the oldest frame;
      // skipping one would only make the peer reject what follows.
      if (!c) break;
      c->layer_specific = p->layer_specific;
      GKI_enqueue(&f.retx_q, c);
    }
  } else {
    BT_HDR* found = nullptr;
    for (auto* p = static_cast<BT_HDR*>(GKI_getfirst(&f.unacked_q)); p && !found;
         p = static_cast<BT_HDR*>(GKI_getnext(p))) {
      // The kept copies start at their basic header, so the control word with the TxSeq lies right
      // behind it.
      const uint16_t ctrl = read_le16(bt_hdr_payload(p) + L2CAP_PKT_OVERHEAD);
      if (((ctrl & L2CAP_FCR_TX_SEQ_BITS) >> L2CAP_FCR_TX_SEQ_SHIFT) == tx_seq) found = p;
    }
    // A request for a frame we no longer hold is ignored: the channel stays up and no try is
    // counted.
    if (!found) {
      L2CAP_TRACE_ERROR("retransmit_i_frames() UNKNOWN seq: %u  q_count: %u", tx_seq, f.unacked_q.count);
      return true;
    }
    BT_HDR* c = l2c_fcr_clone_buf(found, found->offset, found->len, p_ccb->ertm_info.fcr_tx_pool_id);
    if (c) {
      c->layer_specific = found->layer_specific;
      GKI_enqueue(&f.retx_q, c);
    }
  }
  // The copies leave through l2c_fcr_get_next_xmit_sdu_seg, which takes retx_q before new data and
  // gives each copy a current ReqSeq and FCS.
  l2c_link_check_send_pkts(p_ccb->p_lcb, nullptr, nullptr);
  if (!GKI_queue_is_empty(&f.unacked_q)) {
    // One round counts as one try however many frames it queued.
    ++f.num_tries;
    l2c_fcr_start_timer(p_ccb);
  }
  return true;
}

// Hands a complete SDU up: the channel state machine for a dynamic channel,
// the fixed channel's data callback otherwise.
void deliver_sdu(l2c_ccb* p_ccb, BT_HDR* p) {
  ++p_ccb->fcr_stats.sdus_delivered;
  // The buffer belongs to the receiver from here on, and the receiver may close the channel, so
  // callers look at the channel again before they use it.
  if (p_ccb->local_cid >= L2CAP_BASE_APPL_CID) {
    l2c_csm_execute(p_ccb, L2CEVT_L2CAP_DATA, p);
    return;
  }
  // Signed on purpose: a CID below the first fixed channel gives a negative slot, which the range
  // test turns away. Without a registered callback the SDU is freed.
  const int slot = p_ccb->local_cid - L2CAP_FIRST_FIXED_CHNL;
  if (slot >= 0 && slot < L2CAP_NUM_FIXED_CHNLS && l2cb.fixed_reg[slot].data_cb && p_ccb->p_lcb)
    l2cb.fixed_reg[slot].data_cb(p_ccb->p_lcb->remote_bd_addr, p);
  else
    GKI_freebuf(p);
}

// The largest SDU the channel takes: the MTU we announced (the default
// when we named none), never more than the receive buffers hold.
uint16_t rx_sdu_limit(const l2c_ccb* p_ccb) {
  // For example, an announced MTU of 2000 with receive buffers for 1691 gives a limit of 1691.
  const uint16_t mtu = p_ccb->our_cfg.mtu_present ? p_ccb->our_cfg.mtu : L2CAP_DEFAULT_MTU;
  return std::min(mtu, p_ccb->max_rx_mtu);
}

// Puts a received I-frame payload (control removed) into the SDU; consumes
// the buffer. False on a protocol failure.
bool do_sar_reassembly(l2c_ccb* p_ccb, BT_HDR* p_buf, uint16_t ctrl) {
  // rx_sdu is set exactly while an SDU is open, between its start and its end segment, and the two
  // checks below rest on that. After a false result a partial rx_sdu can remain: process_i_frame
  // ends the channel, process_stream_frame discards it.
  l2c_fcrb& f = p_ccb->fcrb;
  const uint16_t limit = rx_sdu_limit(p_ccb);
  const uint8_t sar = static_cast<uint8_t>((ctrl & L2CAP_FCR_SAR_BITS) >> L2CAP_FCR_SAR_SHIFT);
  if ((sar == L2CAP_FCR_END_SDU || sar == L2CAP_FCR_CONT_SDU) && !f.rx_sdu) {
    L2CAP_TRACE_WARNING("SAR - got unexpected cont or end SDU");
    GKI_freebuf(p_buf);
    return false;
  }
  if ((sar == L2CAP_FCR_UNSEG_SDU || sar == L2CAP_FCR_START_SDU) && f.rx_sdu) {
    L2CAP_TRACE_WARNING("SAR - got unexpected unsegmented or start SDU  Expected len: %u  Got so far: %u",
                        f.sdu_len_expected, f.rx_sdu->len);
    GKI_freebuf(p_buf);
    return false;
  }
  if (sar == L2CAP_FCR_UNSEG_SDU) {
    if (p_buf->len > limit) {
      L2CAP_TRACE_WARNING("SAR - SDU len: %u  larger than MTU: %u", p_buf->len, limit);
      GKI_freebuf(p_buf);
      return false;
    }
    p_buf->layer_specific = 0;
    // The received buffer itself becomes the SDU, without a copy.
    deliver_sdu(p_ccb, p_buf);
    return true;
  }
  zml::ByteReader r(bt_hdr_payload(p_buf), p_buf->len);
  if (sar == L2CAP_FCR_START_SDU) {
    if (!r.has(kSduLenLen)) {
      L2CAP_TRACE_WARNING("SAR start packet too short: %u", p_buf->len);
      GKI_freebuf(p_buf);
      return false;
    }
    f.sdu_len_expected = r.le16();
    // The announced total is checked before a buffer is taken, so an oversized SDU is refused at
    // its first segment.
    if (f.sdu_len_expected > limit) {
      L2CAP_TRACE_WARNING("SAR - SDU len: %u  larger than MTU: %u", f.sdu_len_expected, limit);
      GKI_freebuf(p_buf);
      return false;
    }
    f.rx_sdu = static_cast<BT_HDR*>(GKI_getpoolbuf(p_ccb->ertm_info.user_rx_pool_id));
    if (!f.rx_sdu) {
      L2CAP_TRACE_ERROR("SAR - no buffer for SDU start user_rx_pool_id:%d", p_ccb->ertm_info.user_rx_pool_id);
      GKI_freebuf(p_buf);
      return false;
    }
    f.rx_sdu->event = 0;
    f.rx_sdu->offset = 4;
    f.rx_sdu->len = 0;
    f.rx_sdu->layer_specific = 0;
    // The limit above compares with the configured MTU; this one compares with the real size of
    // the buffer obtained, counting the buffer header and the offset.
    if (f.rx_sdu->offset + f.sdu_len_expected + BT_HDR_SIZE > GKI_get_buf_size(f.rx_sdu)) {
      L2CAP_TRACE_WARNING("SAR - SDU len: %u  larger than MTU: %u", f.sdu_len_expected, p_ccb->max_rx_mtu);
      GKI_freebuf(f.rx_sdu);
      // The pointer must be cleared along with the free, since l2c_fcr_cleanup and discard_rx_sdu
      // free whatever it still names.
      f.rx_sdu = nullptr;
      GKI_freebuf(p_buf);
      return false;
    }
  }
  // In a start segment the reader has already passed the SDU length, so a payload of 1000 bytes
  // adds 998 to the SDU.
  const size_t piece = r.remaining();
  // Checked before the copy, so segments that add up to more than the announced length cannot
  // write past it. The buffer was sized for that length only.
  if (f.rx_sdu->len + piece > f.sdu_len_expected) {
    L2CAP_TRACE_WARNING("SAR - SDU len exceeded  Type: %u   Lengths: %u %u %u", sar, static_cast<unsigned>(piece),
                        f.rx_sdu->len, f.sdu_len_expected);
    GKI_freebuf(p_buf);
    return false;
  }
  r.bytes(bt_hdr_payload(f.rx_sdu) + f.rx_sdu->len, piece);
  f.rx_sdu->len = static_cast<uint16_t>(f.rx_sdu->len + piece);
  GKI_freebuf(p_buf);
  if (sar == L2CAP_FCR_END_SDU) {
    // The end segment must bring the SDU to exactly the announced length; a short SDU is refused,
    // not delivered.
    if (f.rx_sdu->len != f.sdu_len_expected) {
      L2CAP_TRACE_WARNING("SAR - SDU end rcvd but SDU incomplete: %u %u %u", static_cast<unsigned>(piece),
                          f.rx_sdu->len, f.sdu_len_expected);
      return false;
    }
    BT_HDR* sdu = f.rx_sdu;
    // Detached before delivery: the receiver may close the channel, and l2c_fcr_cleanup would
    // otherwise free an SDU already handed over.
    f.rx_sdu = nullptr;
    deliver_sdu(p_ccb, sdu);
  }
  return true;
}

void discard_rx_sdu(l2c_fcrb& f) {
  if (f.rx_sdu) GKI_freebuf(f.rx_sdu);
  f.rx_sdu = nullptr;
}

// An S-frame (control already checked and ReqSeq processed).
void process_s_frame(l2c_ccb* p_ccb, BT_HDR* p_buf, uint16_t ctrl) {
  l2c_fcrb& f = p_ccb->fcrb;
  ++p_ccb->fcr_stats.s_frames_rcvd;
  // Extra bytes in an S-frame are only logged; the control word is still obeyed.
  if (p_buf->len != 0) L2CAP_TRACE_WARNING("Incorrect S-frame Length (%d)", p_buf->len);
  GKI_freebuf(p_buf);
  const uint8_t req_seq = static_cast<uint8_t>((ctrl & L2CAP_FCR_REQ_SEQ_BITS) >> L2CAP_FCR_REQ_SEQ_SHIFT);
  const uint8_t fn = static_cast<uint8_t>((ctrl & L2CAP_FCR_SUP_BITS) >> L2CAP_FCR_SUP_SHIFT);
  L2CAP_TRACE_DEBUG("process_s_frame ctrl_word: 0x%04x  %s", ctrl, SUP_types[fn]);
  // A poll obliges us to answer with F. The answer may travel on an I-frame sent while this
  // function runs, or on the S-frame at the end. Clearing rej_sent allows a new REJ if frames are
  // still missing.
  if (ctrl & L2CAP_FCR_P_BIT) {
    f.rej_sent = FALSE;
    f.final_owed = TRUE;
  }
  bool ok = true;
  switch (fn) {
    case L2CAP_FCR_SUP_RNR:
      f.remote_busy = TRUE;
      // A busy peer would drop resent frames, so the retransmission time-out is not left running
      // against it. RR, REJ and SREJ clear remote_busy again.
      l2c_fcr_stop_timer(p_ccb);
      break;
    case L2CAP_FCR_SUP_SREJ:
      f.remote_busy = FALSE;
      // Here ReqSeq names the one frame wanted, and only that frame is queued again.
      ok = retransmit_i_frames(p_ccb, req_seq);
      break;
    case L2CAP_FCR_SUP_REJ:
      f.remote_busy = FALSE;
      ok = retransmit_i_frames(p_ccb, kRetransmitAll);
      break;
    default: {
      const bool was_busy = f.remote_busy;
      f.remote_busy = FALSE;
      // An RR asks for a resend in two cases: it answers our poll, or it ends a busy period in
      // which frames may have been lost. process_reqseq ran before, so only frames still
      // unacknowledged go again.
      if ((ctrl & L2CAP_FCR_F_BIT) || was_busy) ok = retransmit_i_frames(p_ccb, kRetransmitAll);
      break;
    }
  }
  if (!ok || !p_ccb->in_use) return;
  // Tested again because an I-frame sent by the retransmission above may already have carried the
  // F bit.
  if (f.final_owed) {
    // While a frame is missing the answer is an SREJ, which repeats the request for it; otherwise
    // it reports our busy state.
    const uint8_t answer = f.srej_sent ? L2CAP_FCR_SUP_SREJ : f.local_busy ? L2CAP_FCR_SUP_RNR : L2CAP_FCR_SUP_RR;
    l2c_fcr_send_S_frame(p_ccb, answer, L2CAP_FCR_F_BIT);
    f.final_owed = FALSE;
  }
}

// An I-frame of enhanced retransmission mode (control removed); consumes
// the buffer. delay_ack allows the acknowledgement to wait for the timer.
void process_i_frame(l2c_ccb* p_ccb, BT_HDR* p_buf, uint16_t ctrl, bool delay_ack) {
  l2c_fcrb& f = p_ccb->fcrb;
  const uint8_t tx_seq = static_cast<uint8_t>((ctrl & L2CAP_FCR_TX_SEQ_BITS) >> L2CAP_FCR_TX_SEQ_SHIFT);
  // F on an I-frame is the peer's answer to our poll. What its ReqSeq did not acknowledge is taken
  // as lost and sent again.
  if (ctrl & L2CAP_FCR_F_BIT) {
    if (!retransmit_i_frames(p_ccb, kRetransmitAll) || !p_ccb->in_use) {
      GKI_freebuf(p_buf);
      return;
    }
  }
  // While we are busy, only the expected frame is still taken. Anything else is dropped without
  // starting a recovery, and the peer is reminded with RNR.
  if (tx_seq != f.rx_seq_expected && f.local_busy) {
    L2CAP_TRACE_WARNING("Dropping bad I-Frame since we flowed off, tx_seq:%u", tx_seq);
    l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_RNR, 0);
    drop(p_ccb, p_buf);
    return;
  }
  // This comes before rx_seq_expected moves. The dropped frame therefore remains the expected one
  // and the peer's own recovery sends it again.
  if (GKI_poolfreecount(p_ccb->ertm_info.user_rx_pool_id) == 0) {
    L2CAP_TRACE_ERROR("L2CAP CID: 0x%04x  Dropping I-Frame seq: %u  User RX Pool: %u  (Size: %u)  has no free buffers!!",
                      p_ccb->local_cid, tx_seq, p_ccb->ertm_info.user_rx_pool_id,
                      GKI_poolcount(p_ccb->ertm_info.user_rx_pool_id));
    drop(p_ccb, p_buf);
    return;
  }
  if (tx_seq != f.rx_seq_expected) {
    // With frame 10 expected and a window of 10: TxSeq 12 gives 2, a gap; TxSeq 8 gives 62 but
    // lies only 2 behind, a duplicate; TxSeq 30 gives 20 and lies 44 behind, which fits neither
    // and ends the channel.
    const uint8_t lost = seq_diff(tx_seq, f.rx_seq_expected);
    if (lost >= p_ccb->our_cfg.fcr.tx_win_sz) {
      // Behind the expected frame by at most the window: a frame received
      // before, dropped. Neither ahead nor behind within the window: the
      // sequence state of the two sides disagrees and the channel ends
      // (an invalid TxSeq, Core v3.0, Vol 3, Part A, 8).
      if (seq_diff(f.rx_seq_expected, tx_seq) <= p_ccb->our_cfg.fcr.tx_win_sz) {
        L2CAP_TRACE_WARNING("process_i_frame() Dropping Duplicate Frame tx_seq:%u  ExpectedTxSeq %u", tx_seq,
                            f.rx_seq_expected);
        drop(p_ccb, p_buf);
        return;
      }
      L2CAP_TRACE_ERROR("process_i_frame() CID: 0x%04x  invalid tx_seq:%u  ExpectedTxSeq %u  win_sz:%u",
                        p_ccb->local_cid, tx_seq, f.rx_seq_expected, p_ccb->our_cfg.fcr.tx_win_sz);
      ++p_ccb->fcr_stats.frames_dropped;
      GKI_freebuf(p_buf);
      l2cu_disconnect_chnl(p_ccb);
      return;
    }
    if (f.srej_sent) {
      auto* last = static_cast<BT_HDR*>(f.srej_hold_q.p_last);
      // During an SREJ recovery frames are held only in unbroken order after the last one held.
      // With 6 and 7 held, 8 is kept and 9 is refused.
      const uint8_t next_srej = last ? seq_next(static_cast<uint8_t>(last->layer_specific)) : f.rx_seq_expected;
      if (tx_seq == next_srej && f.srej_hold_q.count < p_ccb->our_cfg.fcr.tx_win_sz) {
        BT_HDR* keep = p_buf;
        // Frames may be held for a whole round trip, so they move to the receive pool of the
        // channel and the original buffer is returned at once. If that pool is GKI_POOL_ID_3 the
        // frame is kept as it is.
        if (p_ccb->ertm_info.fcr_rx_pool_id != GKI_POOL_ID_3) {
          keep = l2c_fcr_clone_buf(p_buf, p_buf->offset, p_buf->len, p_ccb->ertm_info.fcr_rx_pool_id);
          GKI_freebuf(p_buf);
          if (!keep) {
            // The frame is lost to us, but no REJ goes out while the SREJ is pending.
            // l2c_fcr_proc_pdu sends it after the held frames have been processed.
            f.rej_needed = TRUE;
            return;
          }
        }
        // The control word travels with the frame; TxSeq in the low bits.
        keep->layer_specific = tx_seq;
        keep->event = ctrl;
        GKI_enqueue(&f.srej_hold_q, keep);
      } else {
        L2CAP_TRACE_WARNING(
            "process_i_frame() CID: 0x%04x  frame dropped in Srej Sent next_srej:%u  hold_q.count:%u  win_sz:%u",
            p_ccb->local_cid, next_srej, f.srej_hold_q.count, p_ccb->our_cfg.fcr.tx_win_sz);
        f.rej_needed = TRUE;
        drop(p_ccb, p_buf);
      }
      return;
    }
    // The REJ already asked for everything from the expected frame on, so later frames are dropped
    // without a second REJ until that frame arrives.
    if (f.rej_sent) {
      drop(p_ccb, p_buf);
      return;
    }
    // One missing frame is asked for by SREJ, more than one by REJ. With 5 expected, frame 6 is
    // held and SREJ 5 goes out; frame 7 is dropped and REJ 5 makes the peer resend 5, 6 and 7.
    if (lost > 1) {
      drop(p_ccb, p_buf);
      f.rej_sent = TRUE;
      l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_REJ, 0);
    } else {
      p_buf->layer_specific = tx_seq;
      p_buf->event = ctrl;
      GKI_enqueue(&f.srej_hold_q, p_buf);
      f.srej_sent = TRUE;
      // The SREJ names the missing frame: the expected TxSeq goes out as ReqSeq.
      l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_SREJ, 0);
    }
    // l2c_fcr_send_S_frame returns before it stops this timer when it gets no buffer, hence the
    // stop here.
    if (p_ccb->in_use) btu_stop_quick_timer(&f.ack_timer_ent);
    return;
  }
  // The expected frame ends either kind of recovery. Clearing srej_sent is also the signal for
  // l2c_fcr_proc_pdu to process the held frames.
  f.rej_sent = FALSE;
  f.srej_sent = FALSE;
  // Advanced before delivery, so that an I-frame the user sends from its callback already
  // acknowledges this frame.
  f.rx_seq_expected = seq_next(f.rx_seq_expected);
  if (!do_sar_reassembly(p_ccb, p_buf, ctrl)) {
    if (!p_ccb->in_use) return;
    L2CAP_TRACE_ERROR("process_i_frame() CID: 0x%04x  reassembly failed", p_ccb->local_cid);
    l2cu_disconnect_chnl(p_ccb);
    return;
  }
  if (!channel_open(p_ccb)) return;
  // Frames received but not yet acknowledged. With 12 expected and 9 last sent it is 3: a
  // max_held_acks of 5 lets them wait, one of 3 sends the acknowledgement now. Zero means
  // something sent during delivery has already covered them.
  const uint8_t k = seq_diff(f.rx_seq_expected, f.ack_seq_sent);
  if (k == 0) return;
  if (delay_ack && k < f.max_held_acks && !f.local_busy) {
    // A running timer is not restarted, so the first unacknowledged frame sets the deadline and
    // steady traffic cannot push it back.
    if (!f.ack_timer_ent.in_use) btu_start_quick_timer(&f.ack_timer_ent, TLE_TYPE_L2CAP_FCR_ACK, kAckTicks);
    return;
  }
  // Data is ready to go and the window is open, so the next I-frame carries the ReqSeq and a
  // separate RR would be wasted.
  if (!GKI_queue_is_empty(&p_ccb->xmit_hold_q) && !l2c_fcr_is_flow_controlled(p_ccb)) return;
  // With frames still held, l2c_fcr_proc_pdu processes them next and acknowledges the whole run
  // afterwards.
  if (GKI_queue_is_empty(&f.srej_hold_q)) send_rr_or_rnr(p_ccb, 0);
}

// A frame of a streaming-mode channel.
void process_stream_frame(l2c_ccb* p_ccb, BT_HDR* p_buf) {
  l2c_fcrb& f = p_ccb->fcrb;
  // A damaged frame is simply dropped. rx_seq_expected stays put, so the loss is counted when the
  // next good frame shows the gap.
  if (use_fcs(p_ccb) && !check_and_strip_fcs(p_buf)) {
    L2CAP_TRACE_WARNING("Rx L2CAP PDU: CID: 0x%04x  BAD FCS", p_ccb->local_cid);
    drop(p_ccb, p_buf);
    return;
  }
  const uint16_t ctrl = read_le16(bt_hdr_payload(p_buf));
  p_buf->offset = static_cast<uint16_t>(p_buf->offset + kCtrlLen);
  p_buf->len = static_cast<uint16_t>(p_buf->len - kCtrlLen);
  if (ctrl & L2CAP_FCR_S_FRAME_BIT) {
    L2CAP_TRACE_WARNING("Rx L2CAP PDU: CID: 0x%04x  BAD S-frame in streaming mode  ctrl_word: 0x%04x",
                        p_ccb->local_cid, ctrl);
    drop(p_ccb, p_buf);
    return;
  }
  const uint8_t tx_seq = static_cast<uint8_t>((ctrl & L2CAP_FCR_TX_SEQ_BITS) >> L2CAP_FCR_TX_SEQ_SHIFT);
  // Nothing is requested again in this mode. Expecting 3 and getting 6 counts three lost frames,
  // and the SDU under construction goes, because a piece of it may be missing.
  if (tx_seq != f.rx_seq_expected) {
    L2CAP_TRACE_WARNING("Rx L2CAP PDU: CID: 0x%04x  Lost frames Exp: %u  Got: %u  p_rx_sdu: 0x%08x",
                        p_ccb->local_cid, f.rx_seq_expected, tx_seq,
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(f.rx_sdu)));
    p_ccb->fcr_stats.frames_lost += seq_diff(tx_seq, f.rx_seq_expected);
    discard_rx_sdu(f);
  }
  // Taken from the received frame, not from the old expectation, which puts the receiver back in
  // step after a loss.
  f.rx_seq_expected = seq_next(tx_seq);
  if (!do_sar_reassembly(p_ccb, p_buf, ctrl)) {
    // Unlike in enhanced retransmission mode, a failed reassembly costs only the SDU and the
    // channel stays open. Later segments of a broken SDU are refused until a new one starts.
    if (p_ccb->in_use) discard_rx_sdu(p_ccb->fcrb);
  }
}

uint32_t timer_ticks(uint16_t ms, uint16_t fallback) {
  // The quick list counts in steps of 100 ms: 2000 ms gives 20 ticks, 250 ms gives 2, and 50 ms is
  // raised to 1 so that the timer still runs.
  const uint32_t t = (ms ? ms : fallback) / 100u;
  return t ? t : 1;
}

}  // namespace

// Used for both sending and checking. An empty range returns the initial value.
uint16_t l2c_fcr_crc16(const uint8_t* p, size_t n) {
  uint16_t crc = L2CAP_FCR_INIT_CRC;
  for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ crctab[(crc ^ p[i]) & 0xFF]);
  return crc;
}

// The CID gives the place in the channel pool directly. The result points at the live counters,
// not at a copy, and CIDs outside the dynamic range give null.
const l2c_fcr_stats* l2c_fcr_get_stats(uint16_t local_cid) {
  if (local_cid < L2CAP_BASE_APPL_CID || local_cid >= L2CAP_BASE_APPL_CID + MAX_L2CAP_CHANNELS) return nullptr;
  return &l2cb.ccb_pool[local_cid - L2CAP_BASE_APPL_CID].fcr_stats;
}

void l2c_fcr_cleanup(l2c_ccb* p_ccb) {
  l2c_fcrb& f = p_ccb->fcrb;
  // The timers must leave the quick list before their entries are overwritten below.
  btu_stop_quick_timer(&f.ack_timer_ent);
  btu_stop_quick_timer(&f.retx_timer_ent);
  if (f.rx_sdu) GKI_freebuf(f.rx_sdu);
  for (gki_buf_q* q : {&f.unacked_q, &f.srej_hold_q, &f.retx_q})
    while (!GKI_queue_is_empty(q)) GKI_freebuf(GKI_dequeue(q));
  const uintptr_t param = reinterpret_cast<uintptr_t>(p_ccb);
  // Resets the sequence numbers, flags and queue heads in one go. That is allowed only because the
  // queues and rx_sdu were emptied first; the buffers would otherwise be lost.
  f = l2c_fcrb{};
  // The block just cleared also held the timers' link back to their channel, so the param and the
  // idle mark are put back for the next use.
  f.ack_timer_ent.param = param;
  f.ack_timer_ent.ticks = GKI_TIMER_ENTRY_IDLE;
  f.retx_timer_ent.param = param;
  f.retx_timer_ent.ticks = GKI_TIMER_ENTRY_IDLE;
}

// new_offset is the headroom in the new buffer; the data is read from the source's own offset and
// the source is left unchanged. Returns null on failure, with nothing allocated.
BT_HDR* l2c_fcr_clone_buf(BT_HDR* p_buf, uint16_t new_offset, uint16_t no_of_bytes, uint8_t pool) {
  // Copies may not use the last tenth of this pool, which keeps some buffers for its other users.
  if (pool == GKI_POOL_ID_3 && GKI_poolutilization(GKI_POOL_ID_3) > 90) {
    L2CAP_TRACE_ERROR("L2CAP - failed to clone buffer on HCI_ACL_POOL_ID Utilization: %u",
                      GKI_poolutilization(GKI_POOL_ID_3));
    return nullptr;
  }
  // Counts the buffer header, headroom and data, but no tail. A caller that adds an FCS afterwards
  // must have left room for it.
  if (uint32_t{new_offset} + no_of_bytes + BT_HDR_SIZE > GKI_get_pool_bufsize(pool)) {
    L2CAP_TRACE_ERROR("L2CAP - failed to clone buffer, Pool: %u  size %u too large", pool,
                      static_cast<unsigned>(new_offset + no_of_bytes));
    return nullptr;
  }
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(pool));
  if (!p) {
    L2CAP_TRACE_ERROR("L2CAP - failed to clone buffer, Pool: %u  Count: %u", pool, GKI_poolfreecount(pool));
    return nullptr;
  }
  p->event = p_buf->event;
  p->offset = new_offset;
  p->len = no_of_bytes;
  p->layer_specific = p_buf->layer_specific;
  std::copy_n(bt_hdr_payload(p_buf), no_of_bytes, bt_hdr_payload(p));
  return p;
}

// New frames stop when the peer is busy or a full window is unacknowledged: with a window of 10
// the eleventh frame waits. Streaming mode has no acknowledgements and is never held back here.
BOOLEAN l2c_fcr_is_flow_controlled(l2c_ccb* p_ccb) {
  if (!ertm(p_ccb)) return FALSE;
  return p_ccb->fcrb.remote_busy || p_ccb->fcrb.unacked_q.count >= p_ccb->peer_cfg.fcr.tx_win_sz ? TRUE : FALSE;
}

void l2c_fcr_start_timer(l2c_ccb* p_ccb) {
  l2c_fcrb& f = p_ccb->fcrb;
  // One entry serves as retransmission timer and as monitor timer, chosen by wait_ack. A running
  // timer is kept, so a caller that changes its purpose or wants the full time again stops it
  // first.
  if (f.retx_timer_ent.in_use) return;
  const uint32_t ticks = f.wait_ack ? timer_ticks(p_ccb->our_cfg.fcr.mon_tout, kMonitorTout)
                                    : timer_ticks(p_ccb->our_cfg.fcr.rtrans_tout, kRetransTout);
  btu_start_quick_timer(&f.retx_timer_ent, TLE_TYPE_L2CAP_CHNL, ticks);
}

void l2c_fcr_stop_timer(l2c_ccb* p_ccb) { btu_stop_quick_timer(&p_ccb->fcrb.retx_timer_ent); }

void l2c_fcr_send_S_frame(l2c_ccb* p_ccb, uint16_t function_code, uint16_t pf_bit) {
  if (!p_ccb->p_lcb || p_ccb->chnl_state != CST_OPEN) return;
  l2c_fcrb& f = p_ccb->fcrb;
  if (pf_bit == L2CAP_FCR_P_BIT) {
    // wait_ack is set before the timer restarts so that the monitor time is chosen. This precedes
    // the buffer request: if the poll cannot be built, the time-out still comes and tries again.
    f.wait_ack = TRUE;
    l2c_fcr_stop_timer(p_ccb);
    l2c_fcr_start_timer(p_ccb);
  }
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(L2CAP_CMD_POOL_ID));
  if (!p) {
    L2CAP_TRACE_ERROR("l2c_fcr_send_S_frame(No Resources) cid 0x%04x, Type: 0x%4x", p_ccb->local_cid, function_code);
    return;
  }
  const bool fcs = use_fcs(p_ccb);
  p->event = 0;
  p->layer_specific = 0;
  p->offset = 13;  // room for the ACL header (and the transport's own bytes)
  p->len = static_cast<uint16_t>(kFrameHdr);
  // ReqSeq is the next frame expected, which acknowledges up to the one before in an RR and names
  // the missing frame in a REJ or SREJ. An RR with F while 5 is expected gives 0x0581.
  const uint16_t ctrl = static_cast<uint16_t>((f.rx_seq_expected << L2CAP_FCR_REQ_SEQ_SHIFT) | L2CAP_FCR_S_FRAME_BIT |
                                              (function_code << L2CAP_FCR_SUP_SHIFT) | pf_bit);
  zml::ByteWriter w(bt_hdr_payload(p), kFrameHdr);
  // The length counts what follows the basic header: 2 bytes, or 4 with an FCS.
  w.le16(static_cast<uint16_t>(kCtrlLen + (fcs ? kFcsLen : 0)));
  w.le16(p_ccb->remote_cid);
  w.le16(ctrl);
  if (fcs) add_fcs(p);
  if (function_code == L2CAP_FCR_SUP_REJ || function_code == L2CAP_FCR_SUP_SREJ)
    L2CAP_TRACE_WARNING("L2CAP eRTM Tx S-frame  CID: 0x%04x  ctrl_word: 0x%04x  Type: %s  ReqSeq: %u  P: %u  F: %u",
                        p_ccb->local_cid, ctrl, SUP_types[function_code & 3], f.rx_seq_expected,
                        (pf_bit & L2CAP_FCR_P_BIT) ? 1 : 0, (pf_bit & L2CAP_FCR_F_BIT) ? 1 : 0);
  else
    L2CAP_TRACE_DEBUG("L2CAP eRTM Tx S-frame  CID: 0x%04x  ctrl_word: 0x%04x  Type: %s  ReqSeq: %u  P: %u  F: %u",
                      p_ccb->local_cid, ctrl, SUP_types[function_code & 3], f.rx_seq_expected,
                      (pf_bit & L2CAP_FCR_P_BIT) ? 1 : 0, (pf_bit & L2CAP_FCR_F_BIT) ? 1 : 0);
  ++p_ccb->fcr_stats.s_frames_sent;
  l2cu_set_acl_hci_header(p, p_ccb);
  f.ack_seq_sent = f.rx_seq_expected;
  btu_stop_quick_timer(&f.ack_timer_ent);
  l2c_link_check_send_pkts(p_ccb->p_lcb, p_ccb, p);
}

BT_HDR* l2c_fcr_get_next_xmit_sdu_seg(l2c_ccb* p_ccb, uint16_t) {
  l2c_fcrb& f = p_ccb->fcrb;
  // Retransmissions go before new data, since the peer is waiting for them. They are complete
  // frames, so only the control word and the FCS are renewed.
  if (auto* p = static_cast<BT_HDR*>(GKI_dequeue(&f.retx_q))) {
    prepare_I_frame(p_ccb, p, true);
    p->event = p_ccb->local_cid;
    return p;
  }
  auto* sdu = static_cast<BT_HDR*>(GKI_getfirst(&p_ccb->xmit_hold_q));
  if (!sdu) return nullptr;
  const bool fcs = use_fcs(p_ccb);
  // A cut segment is built in a buffer of the FCR transmit pool with its
  // headroom and the FCS after it.
  const uint16_t seg_room =
      static_cast<uint16_t>(GKI_get_pool_bufsize(p_ccb->ertm_info.fcr_tx_pool_id) - BT_HDR_SIZE - kSegHeadroom - kFcsLen);
  // The lower bound of 1 guarantees that a cut always shortens the SDU; the upper one keeps a
  // segment within the pool buffer even if the peer's MPS is larger.
  uint16_t mps = std::clamp<uint16_t>(p_ccb->tx_mps, 1, seg_room);
  BT_HDR* frame = nullptr;
  uint8_t sar = 0;
  if (sdu->len > mps) {
    // event is the marker on a queued SDU: 0 until its start segment is cut, the local CID
    // afterwards. An SDU of 2500 with an MPS of 1000 goes out as start 1000, continuation 1000 and
    // end 500 when no cut for ACL packets applies.
    const bool first = sdu->event == 0;
    mps = fill_acl_packets(mps, static_cast<uint16_t>(kFrameHdr + (first ? kSduLenLen : 0) + (fcs ? kFcsLen : 0)));
    const uint16_t hdr = static_cast<uint16_t>(kFrameHdr + (first ? kSduLenLen : 0));
    frame = l2c_fcr_clone_buf(sdu, kSegHeadroom, mps, p_ccb->ertm_info.fcr_tx_pool_id);
    if (!frame) {
      L2CAP_TRACE_ERROR("L2CAP - cannot get buffer, for segmentation, pool: %u", p_ccb->ertm_info.fcr_tx_pool_id);
      // The SDU has not been changed yet, so a later call tries the same segment again.
      return nullptr;
    }
    const uint16_t full_len = first ? sdu->len : 0;
    if (first) sdu->event = p_ccb->local_cid;
    sar = first ? L2CAP_FCR_START_SDU : L2CAP_FCR_CONT_SDU;
    // The SDU stays at the head of xmit_hold_q and just loses the bytes already copied, so its
    // segments follow each other without another SDU between them.
    sdu->offset = static_cast<uint16_t>(sdu->offset + mps);
    sdu->len = static_cast<uint16_t>(sdu->len - mps);
    // The headers grow backwards into the headroom of 15: a start segment begins at offset 7, a
    // continuation at 9.
    frame->offset = static_cast<uint16_t>(frame->offset - hdr);
    frame->len = static_cast<uint16_t>(frame->len + hdr);
    // The start segment announces the length of the whole SDU, taken before the cut, because the
    // receiver sizes its buffer from it.
    if (first) write_le16(bt_hdr_payload(frame) + kFrameHdr, full_len);
  } else {
    GKI_dequeue(&p_ccb->xmit_hold_q);
    sar = sdu->event == 0 ? L2CAP_FCR_UNSEG_SDU : L2CAP_FCR_END_SDU;
    // The frame is built in the SDU's own buffer when it has the headroom
    // (and room at the end for the FCS), in a copy otherwise.
    if (sdu->offset < kFrameHdr + L2CAP_PKT_OVERHEAD ||
        sdu->offset + sdu->len + kFcsLen + BT_HDR_SIZE > GKI_get_buf_size(sdu)) {
      frame = l2c_fcr_clone_buf(sdu, kSegHeadroom, sdu->len, p_ccb->ertm_info.fcr_tx_pool_id);
      if (!frame) {
        // Back to the head, not the tail, so that the order of SDUs and of the segments of this
        // one is kept.
        GKI_enqueue_head(&p_ccb->xmit_hold_q, sdu);
        L2CAP_TRACE_ERROR("L2CAP - cannot get buffer, for segmentation, pool: %u", p_ccb->ertm_info.fcr_tx_pool_id);
        return nullptr;
      }
      GKI_freebuf(sdu);
    } else {
      frame = sdu;
    }
    frame->offset = static_cast<uint16_t>(frame->offset - kFrameHdr);
    frame->len = static_cast<uint16_t>(frame->len + kFrameHdr);
  }
  // Basic header: the length after it (control, SDU length, payload, FCS).
  write_le16(bt_hdr_payload(frame), static_cast<uint16_t>(frame->len - L2CAP_PKT_OVERHEAD + (fcs ? kFcsLen : 0)));
  write_le16(bt_hdr_payload(frame) + 2, p_ccb->remote_cid);
  // prepare_I_frame reads the SAR bits from here, and the clone carries them into unacked_q, where
  // process_reqseq uses them to count finished SDUs.
  frame->layer_specific = static_cast<uint16_t>(sar << L2CAP_FCR_SAR_SHIFT);
  frame->event = p_ccb->local_cid;
  L2CAP_TRACE_DEBUG("L2CAP eRTM Tx I-frame  CID: 0x%04x  SAR: %s  len: %u", p_ccb->local_cid, SAR_types[sar],
                    frame->len);
  prepare_I_frame(p_ccb, frame, false);
  if (ertm(p_ccb)) {
    // The copy leaves the FCS out, since a retransmission changes F and ReqSeq and computes a new
    // one.
    const uint16_t body = static_cast<uint16_t>(frame->len - (fcs ? kFcsLen : 0));
    // The copy keeps only the headroom a retransmission needs, so that its
    // FCS, added when it goes again, lies inside its buffer whatever
    // headroom the SDU came with.
    const uint16_t copy_offset = std::min<uint16_t>(frame->offset, kRetxHeadroom);
    BT_HDR* copy = l2c_fcr_clone_buf(frame, copy_offset, body, p_ccb->ertm_info.fcr_tx_pool_id);
    if (!copy) {
      L2CAP_TRACE_ERROR("L2CAP - no buffer for xmit cloning, CID: 0x%04x  Pool: %u  Count: %u", p_ccb->local_cid,
                        p_ccb->ertm_info.fcr_tx_pool_id, GKI_poolfreecount(p_ccb->ertm_info.fcr_tx_pool_id));
      // The TxSeq is already used, so the frame cannot be taken back. It is kept as the
      // unacknowledged copy itself and nothing is sent now; the timer started by prepare_I_frame
      // leads to a poll, and the answer brings the frame out as a retransmission.
      frame->len = body;
      GKI_enqueue(&f.unacked_q, frame);
      return nullptr;
    }
    GKI_enqueue(&f.unacked_q, copy);
  }
  return frame;
}

void l2c_fcr_proc_pdu(l2c_ccb* p_ccb, BT_HDR* p_buf) {
  l2c_fcrb& f = p_ccb->fcrb;
  const bool fcs = use_fcs(p_ccb);
  // Must come before any read: it proves that control word and FCS are present and that the basic
  // header needed for the checksum still lies in front of the payload.
  if (p_buf->len < kCtrlLen + (fcs ? kFcsLen : 0) || p_buf->offset < L2CAP_PKT_OVERHEAD) {
    L2CAP_TRACE_WARNING("Rx L2CAP PDU: CID: 0x%04x  Len too short: %u", p_ccb->local_cid, p_buf->len);
    drop(p_ccb, p_buf);
    return;
  }
  if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_STREAM_MODE) {
    process_stream_frame(p_ccb, p_buf);
    return;
  }
  if (fcs && !check_and_strip_fcs(p_buf)) {
    L2CAP_TRACE_WARNING("Rx L2CAP PDU: CID: 0x%04x  BAD FCS", p_ccb->local_cid);
    drop(p_ccb, p_buf);
    return;
  }
  uint16_t ctrl = read_le16(bt_hdr_payload(p_buf));
  p_buf->offset = static_cast<uint16_t>(p_buf->offset + kCtrlLen);
  p_buf->len = static_cast<uint16_t>(p_buf->len - kCtrlLen);
  const bool s_frame = ctrl & L2CAP_FCR_S_FRAME_BIT;
  L2CAP_TRACE_DEBUG("Rx L2CAP PDU: CID: 0x%04x  ctrl_word: 0x%04x  %s  len: %u", p_ccb->local_cid, ctrl,
                    s_frame ? SUP_types[(ctrl & L2CAP_FCR_SUP_BITS) >> L2CAP_FCR_SUP_SHIFT]
                            : SAR_types[(ctrl & L2CAP_FCR_SAR_BITS) >> L2CAP_FCR_SAR_SHIFT],
                    p_buf->len);

  // After our poll only a frame with F counts. Others are dropped whole, with neither ReqSeq nor
  // payload used, because they may have been sent before the peer saw the poll.
  if (f.wait_ack) {
    if (ctrl & L2CAP_FCR_F_BIT) {
      f.wait_ack = FALSE;
      // With frames still outstanding the count is kept, so polls and the retransmissions they
      // lead to share one limit.
      if (GKI_queue_is_empty(&f.unacked_q)) f.num_tries = 0;
      l2c_fcr_stop_timer(p_ccb);
      if (s_frame) ctrl = static_cast<uint16_t>(ctrl & ~L2CAP_FCR_P_BIT);
    } else {
      // Both sides may poll at the same moment. Ours is still open, but the peer gets its answer,
      // since otherwise each would wait for the other. The monitor then runs for one more second.
      if (s_frame && (ctrl & L2CAP_FCR_P_BIT)) {
        const uint8_t answer = f.srej_sent ? L2CAP_FCR_SUP_SREJ : f.local_busy ? L2CAP_FCR_SUP_RNR : L2CAP_FCR_SUP_RR;
        l2c_fcr_send_S_frame(p_ccb, answer, L2CAP_FCR_F_BIT);
        if (p_ccb->in_use) {
          l2c_fcr_stop_timer(p_ccb);
          btu_start_quick_timer(&f.retx_timer_ent, TLE_TYPE_L2CAP_CHNL, kPollAnswerTicks);
        }
      }
      drop(p_ccb, p_buf);
      return;
    }
  }
  // An SREJ without P names a frame to resend; its ReqSeq acknowledges nothing.
  const bool srej_no_p = s_frame && ((ctrl & L2CAP_FCR_SUP_BITS) >> L2CAP_FCR_SUP_SHIFT) == L2CAP_FCR_SUP_SREJ &&
                         !(ctrl & L2CAP_FCR_P_BIT);
  // On failure the channel block is already gone and only the received buffer is left to free.
  if (!srej_no_p && !process_reqseq(p_ccb, ctrl)) {
    GKI_freebuf(p_buf);
    return;
  }
  if (s_frame) process_s_frame(p_ccb, p_buf, ctrl);
  else process_i_frame(p_ccb, p_buf, ctrl, true);
  if (!p_ccb->in_use) return;

  // Runs once the missing frame has arrived. With 6, 7 and 8 held and 5 just accepted, the loop
  // takes them in order, 9 becomes the expected frame, and an RR at the end acknowledges whatever
  // was not acknowledged on the way.
  if (channel_open(p_ccb) && !f.local_busy && !f.srej_sent && !GKI_queue_is_empty(&f.srej_hold_q)) {
    // The list is moved to a local queue because process_i_frame may start a new recovery and hold
    // frames in srej_hold_q again.
    gki_buf_q held = f.srej_hold_q;
    GKI_init_q(&f.srej_hold_q);
    while (auto* p = static_cast<BT_HDR*>(GKI_dequeue(&held))) {
      // If an upcall closes the channel half way, the rest has to be freed here, because
      // l2c_fcr_cleanup cannot see the local queue.
      if (!channel_open(p_ccb)) {
        GKI_freebuf(p);
        continue;
      }
      const uint16_t held_ctrl = p->event;
      p->event = 0;
      process_i_frame(p_ccb, p, held_ctrl, true);
      // A frame was refused during the SREJ recovery. Now that the held ones are in, a REJ asks
      // for everything from the expected frame on.
      if (p_ccb->in_use && f.rej_needed) {
        f.rej_needed = FALSE;
        f.rej_sent = TRUE;
        l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_REJ, 0);
      }
    }
    if (!p_ccb->in_use) return;
    if (!f.local_busy && !f.rej_sent && !f.srej_sent && f.ack_seq_sent != f.rx_seq_expected)
      l2c_fcr_send_S_frame(p_ccb, L2CAP_FCR_SUP_RR, 0);
  }
  if (!p_ccb->in_use) return;
  // Acknowledgements may have opened the window, so waiting data is offered to the link. Nothing
  // new starts while a poll is unanswered.
  if ((!GKI_queue_is_empty(&f.retx_q) || !GKI_queue_is_empty(&p_ccb->xmit_hold_q)) && !f.wait_ack &&
      !l2c_fcr_is_flow_controlled(p_ccb))
    l2c_link_check_send_pkts(p_ccb->p_lcb, nullptr, nullptr);
}

void l2c_fcr_proc_tout(l2c_ccb* p_ccb) {
  l2c_fcrb& f = p_ccb->fcrb;
  L2CAP_TRACE_DEBUG("l2c_fcr_proc_tout:  CID: 0x%04x  num_tries: %u (max: %u)  wait_ack: %u  ack_q_count: %u",
                    p_ccb->local_cid, f.num_tries, p_ccb->peer_cfg.fcr.max_transmit, f.wait_ack, f.unacked_q.count);
  const uint8_t max = p_ccb->peer_cfg.fcr.max_transmit;
  // With max 3 the time-outs at num_tries 0, 1 and 2 go on, and the one at 3 ends the channel. A
  // max of 0 never ends it.
  if (max != 0 && f.num_tries + 1 > max) {
    l2cu_disconnect_chnl(p_ccb);
    return;
  }
  ++f.num_tries;
  // A time-out sends a poll and no data. The F answer tells through its ReqSeq what arrived, and
  // only the rest is then sent again.
  if (!f.srej_sent && !f.rej_sent) send_rr_or_rnr(p_ccb, L2CAP_FCR_P_BIT);
}

void l2c_fcr_proc_ack_tout(l2c_ccb* p_ccb) {
  l2c_fcrb& f = p_ccb->fcrb;
  // The acknowledgement may have gone out on another frame since the timer was started, and then
  // nothing is sent.
  if (p_ccb->chnl_state == CST_OPEN && !f.wait_ack && f.ack_seq_sent != f.rx_seq_expected) send_rr_or_rnr(p_ccb, 0);
}

// ---------------------------------------------------------------------------
// Channel mode negotiation (Core v3.0, Vol 3, Part A, 5.4).

namespace {
constexpr uint16_t kDefaultMps = 1010;
constexpr uint16_t kMpsCap = 1679;
constexpr uint32_t kExtFeaErtm = 0x08;
constexpr uint32_t kExtFeaStream = 0x10;
// Each bit is 1 shifted by the mode number: basic 0, enhanced retransmission 3, streaming 4.
constexpr uint8_t kAllowBasic = 0x01, kAllowErtm = 0x08, kAllowStream = 0x10;

}  // namespace

uint8_t l2c_fcr_chk_chan_modes(l2c_ccb* p_ccb) {
  // Without a link the peer counts as having no features, so only basic mode can remain. The
  // narrowing is stored: allowed_modes 0x19 with only the 0x08 feature becomes 0x09 for the rest
  // of the negotiation.
  const uint32_t fea = p_ccb->p_lcb ? p_ccb->p_lcb->peer_ext_fea : 0;
  if (!(fea & kExtFeaErtm)) p_ccb->ertm_info.allowed_modes &= static_cast<uint8_t>(~kAllowErtm);
  if (!(fea & kExtFeaStream)) p_ccb->ertm_info.allowed_modes &= static_cast<uint8_t>(~kAllowStream);
  if (!p_ccb->ertm_info.allowed_modes)
    L2CAP_TRACE_WARNING("L2CAP - Peer does not support our desired channel types");
  return p_ccb->ertm_info.allowed_modes;
}

BOOLEAN l2c_fcr_adj_our_req_options(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg) {
  l2c_ertm_info& e = p_ccb->ertm_info;
  if (p_cfg->fcr.mode != e.preferred_mode) {
    L2CAP_TRACE_WARNING("l2c_fcr_adj_our_req_options - preferred_mode (%d), does not match mode (%d)",
                        e.preferred_mode, p_cfg->fcr.mode);
    p_cfg->fcr.mode = e.preferred_mode;
  }
  if (e.allowed_modes == kAllowBasic) {
    if (p_cfg->fcr_present && p_cfg->fcr.mode != L2CAP_FCR_BASIC_MODE)
      L2CAP_TRACE_WARNING("l2c_fcr_adj_our_req_options (mode %d): ERROR: No FCR options set using BASIC mode",
                          p_cfg->fcr.mode);
    p_cfg->fcr.mode = L2CAP_FCR_BASIC_MODE;
  }
  // Without an FCR option, or in a reconfiguration, the mode is not negotiated, and the checks
  // below do not apply.
  if (!p_cfg->fcr_present || (p_ccb->config_done & RECONFIG_FLAG)) {
    p_ccb->our_cfg.fcr_present = FALSE;
    return TRUE;
  }
  if (!l2c_fcr_chk_chan_modes(p_ccb)) {
    l2cu_disconnect_chnl(p_ccb);
    return FALSE;
  }
  if (e.allowed_modes == kAllowBasic) {
    p_cfg->fcr.mode = L2CAP_FCR_BASIC_MODE;
    p_cfg->fcr_present = FALSE;
    p_cfg->fcs_present = FALSE;
    p_cfg->ext_flow_spec_present = FALSE;
  } else {
    // The order of the two tests matters: streaming falls back to enhanced retransmission first,
    // and that result is then tested itself and may fall further to basic.
    if (p_cfg->fcr.mode == L2CAP_FCR_STREAM_MODE && !(e.allowed_modes & kAllowStream)) {
      L2CAP_TRACE_DEBUG("L2C CFG: mode is STREAM, but peer does not support; Try ERTM");
      p_cfg->fcr.mode = L2CAP_FCR_ERTM_MODE;
    }
    if (p_cfg->fcr.mode == L2CAP_FCR_ERTM_MODE && !(e.allowed_modes & kAllowErtm)) {
      L2CAP_TRACE_DEBUG("L2C CFG: mode is ERTM, but peer does not support; Try BASIC");
      p_cfg->fcr.mode = L2CAP_FCR_BASIC_MODE;
    }
  }
  if (p_cfg->fcr.mode == L2CAP_FCR_ERTM_MODE || p_cfg->fcr.mode == L2CAP_FCR_STREAM_MODE) {
    // These two refusals return FALSE with the channel still up, whereas the FALSE after the mode
    // check means that the channel was ended.
    if (p_cfg->mtu_present && p_cfg->mtu > p_ccb->max_rx_mtu) {
      L2CAP_TRACE_WARNING("L2CAP - MTU: %u  larger than buf size: %u", p_cfg->mtu, p_ccb->max_rx_mtu);
      return FALSE;
    }
    if (p_cfg->fcr.mps > p_ccb->max_rx_mtu) {
      L2CAP_TRACE_WARNING("L2CAP - MPS  %u  invalid  MTU: %u", p_cfg->fcr.mps, p_ccb->max_rx_mtu);
      return FALSE;
    }
    if (p_cfg->fcr.mps >= kMpsCap + 1) p_cfg->fcr.mps = kMpsCap;
    if (p_cfg->fcr.mps == 0) p_cfg->fcr.mps = kDefaultMps;
  } else {
    p_cfg->fcs_present = FALSE;
    p_cfg->ext_flow_spec_present = FALSE;
  }
  // Stored only after the adjustments, so our_cfg holds what is really requested.
  p_ccb->our_cfg.fcr = p_cfg->fcr;
  p_ccb->our_cfg.fcr_present = p_cfg->fcr_present;
  return TRUE;
}

uint8_t l2c_fcr_process_peer_cfg_req(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg) {
  l2c_ertm_info& e = p_ccb->ertm_info;
  if (p_ccb->p_lcb) p_ccb->p_lcb->w4_info_rsp = FALSE;
  // A request without the FCR option asks for basic mode.
  const uint8_t peer_mode = p_cfg->fcr_present ? p_cfg->fcr.mode : L2CAP_FCR_BASIC_MODE;
  bool counter = false;
  if (peer_mode == L2CAP_FCR_BASIC_MODE) {
    // Basic mode gets no counter-proposal: it is either allowed or the channel cannot be agreed.
    if (!(e.allowed_modes & kAllowBasic)) return L2CAP_PEER_CFG_DISCONNECT;
  } else if (peer_mode == e.preferred_mode) {
    // accepted
  } else if ((peer_mode != L2CAP_FCR_ERTM_MODE && peer_mode != L2CAP_FCR_STREAM_MODE) ||
             e.preferred_mode == L2CAP_FCR_ERTM_MODE) {
    // The peer's request is overwritten with our own wishes, so that the same structure can go
    // back as the counter-proposal.
    p_cfg->fcr.mode = e.preferred_mode;
    p_cfg->fcr.tx_win_sz = p_ccb->our_cfg.fcr.tx_win_sz;
    p_cfg->fcr.max_transmit = p_ccb->our_cfg.fcr.max_transmit;
    counter = true;
  } else if (e.preferred_mode == L2CAP_FCR_BASIC_MODE) {
    p_cfg->fcr = l2c_fcr_options{};
    p_ccb->our_cfg.fcr.rtrans_tout = 0;
    p_ccb->our_cfg.fcr.mon_tout = 0;
    p_ccb->our_cfg.fcr.mps = 0;
    counter = true;
  } else if (peer_mode == L2CAP_FCR_ERTM_MODE && (e.allowed_modes & kAllowErtm)) {
    // We prefer streaming; the peer's enhanced retransmission is allowed.
  } else {
    return L2CAP_PEER_CFG_DISCONNECT;
  }
  if (counter) {
    // One counter-proposal per channel. A second mode mismatch ends the attempt, so two sides that
    // insist on different modes cannot go round for ever.
    if (p_ccb->mode_unacc_answered) return L2CAP_PEER_CFG_DISCONNECT;
    p_ccb->mode_unacc_answered = TRUE;
    p_cfg->fcr_present = TRUE;
    return L2CAP_PEER_CFG_UNACCEPTABLE;
  }
  p_ccb->rsp_fcr_needed = FALSE;
  if (p_cfg->fcr_present && p_cfg->fcr.mode != L2CAP_FCR_BASIC_MODE) {
    if (p_cfg->fcs_present) {
      p_ccb->peer_cfg.fcs = p_cfg->fcs;
      p_ccb->peer_cfg_bits |= L2CAP_CH_CFG_MASK_FCS;
      if (p_cfg->fcs == 0) p_ccb->no_fcs_bits |= 0x02;
    }
    const uint16_t peer_mtu = p_cfg->mtu_present ? p_cfg->mtu : L2CAP_DEFAULT_MTU;
    // A segment larger than the peer's MTU makes no sense, so the MTU replaces it: an MPS of 1500
    // with an MTU of 1000 becomes 1000. A changed value must be reported in the response.
    if (p_cfg->fcr.mps == 0 || p_cfg->fcr.mps > peer_mtu) {
      p_cfg->fcr.mps = peer_mtu;
      p_ccb->rsp_fcr_needed = TRUE;
    }
    const uint16_t pool_max = static_cast<uint16_t>(GKI_get_pool_bufsize(e.fcr_tx_pool_id) - 25);
    if (p_cfg->fcr.mps > pool_max) {
      L2CAP_TRACE_DEBUG("CFG: Overriding MPS to %d (orig %d)", pool_max, p_cfg->fcr.mps);
      p_cfg->fcr.mps = pool_max;
      p_ccb->rsp_fcr_needed = TRUE;
    }
    // In this mode the response carries the option even when nothing was changed, since it names
    // our time-outs.
    if (p_cfg->fcr.mode == L2CAP_FCR_ERTM_MODE) p_ccb->rsp_fcr_needed = TRUE;
  }
  // From here on peer_cfg decides the mode, window and transmit limit of the channel. The early
  // returns above leave it as it was.
  p_ccb->peer_cfg.fcr = p_cfg->fcr;
  p_ccb->peer_cfg.fcr_present = p_cfg->fcr_present;
  if (p_cfg->fcr_present) p_ccb->peer_cfg_bits |= L2CAP_CH_CFG_MASK_FCR;
  return L2CAP_PEER_CFG_OK;
}

void l2c_fcr_adj_monitor_retran_timeout(l2c_ccb* p_ccb) {
  // Written to our_cfg, where both the configuration response and l2c_fcr_start_timer read them.
  // Other modes have no such timers and announce 0.
  l2c_fcr_options& o = p_ccb->our_cfg.fcr;
  if (o.mode == L2CAP_FCR_ERTM_MODE) {
    o.mon_tout = kMonitorTout;
    o.rtrans_tout = kRetransTout;
  } else {
    o.mon_tout = 0;
    o.rtrans_tout = 0;
  }
  L2CAP_TRACE_DEBUG("l2c_fcr_adj_monitor_retran_timeout: mon_tout:%d, rtrans_tout:%d", o.mon_tout, o.rtrans_tout);
}

void l2c_fcr_adj_our_rsp_options(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg) {
  p_cfg->fcr_present = p_ccb->rsp_fcr_needed;
  if (!p_ccb->rsp_fcr_needed) return;
  l2c_fcr_adj_monitor_retran_timeout(p_ccb);
  // The answer never grants more than our own window: a peer asking for 32 against our 10 gets 10.
  // The value is stored in peer_cfg because l2c_fcr_is_flow_controlled counts against it.
  if (p_ccb->peer_cfg.fcr.tx_win_sz > p_ccb->our_cfg.fcr.tx_win_sz) {
    L2CAP_TRACE_DEBUG("%s: adjusting requested tx_win_sz from %i to %i", "l2c_fcr_adj_our_rsp_options",
                      p_ccb->peer_cfg.fcr.tx_win_sz, p_ccb->our_cfg.fcr.tx_win_sz);
    p_ccb->peer_cfg.fcr.tx_win_sz = p_ccb->our_cfg.fcr.tx_win_sz;
  }
  p_cfg->fcr.mode = p_ccb->peer_cfg.fcr.mode;
  p_cfg->fcr.tx_win_sz = p_ccb->peer_cfg.fcr.tx_win_sz;
  p_cfg->fcr.max_transmit = p_ccb->peer_cfg.fcr.max_transmit;
  p_cfg->fcr.rtrans_tout = p_ccb->our_cfg.fcr.rtrans_tout;
  p_cfg->fcr.mon_tout = p_ccb->our_cfg.fcr.mon_tout;
  p_cfg->fcr.mps = p_ccb->peer_cfg.fcr.mps;
}

BOOLEAN l2c_fcr_renegotiate_chan(l2c_ccb* p_ccb, l2c_cfg_info* p_cfg) {
  l2c_ertm_info& e = p_ccb->ertm_info;
  const uint8_t our_mode = p_ccb->our_cfg.fcr.mode;
  // Acts only on a refusal that names a different mode; in other cases FALSE leaves the response
  // to the caller.
  if (!p_cfg->fcr_present || (p_ccb->config_done & RECONFIG_FLAG) || p_cfg->result != L2CAP_CFG_UNACCEPTABLE_PARAMS ||
      p_cfg->fcr.mode == our_mode)
    return FALSE;
  if (p_ccb->fcr_cfg_tries > 0) --p_ccb->fcr_cfg_tries;
  if (p_ccb->fcr_cfg_tries == 0) {
    p_cfg->result = L2CAP_CFG_FAILED_NO_REASON;
    L2CAP_TRACE_WARNING("l2c_fcr_renegotiate_chan (Max retries exceeded)");
  }
  uint8_t next = 0xFF;
  // The mode only moves downwards: streaming to enhanced retransmission if the peer proposes it,
  // otherwise streaming or enhanced retransmission to basic. A refused basic request has nothing
  // below it and ends the channel.
  if (our_mode == L2CAP_FCR_STREAM_MODE && p_cfg->fcr.mode == L2CAP_FCR_ERTM_MODE && (e.allowed_modes & kAllowErtm)) {
    L2CAP_TRACE_DEBUG("l2c_fcr_renegotiate_chan(Trying ERTM)");
    next = L2CAP_FCR_ERTM_MODE;
  } else if ((our_mode == L2CAP_FCR_STREAM_MODE || our_mode == L2CAP_FCR_ERTM_MODE) && (e.allowed_modes & kAllowBasic)) {
    L2CAP_TRACE_DEBUG("l2c_fcr_renegotiate_chan(Trying Basic)");
    next = L2CAP_FCR_BASIC_MODE;
  } else {
    L2CAP_TRACE_WARNING("L2C CFG:  Channels incompatible (local %d, peer %d)", our_mode, p_cfg->fcr.mode);
    l2cu_disconnect_chnl(p_ccb);
    return FALSE;
  }
  p_ccb->our_cfg.fcr.mode = next;
  p_ccb->our_cfg.fcr_present = TRUE;
  if (next == L2CAP_FCR_BASIC_MODE) {
    // Basic mode frames have no FCS, so the options that belong to the other modes are withdrawn
    // from the new request.
    p_ccb->our_cfg.fcs_present = FALSE;
    p_ccb->our_cfg.ext_flow_spec_present = FALSE;
    if (p_cfg->mtu_present && p_cfg->mtu > L2CAP_MTU_SIZE) {
      L2CAP_TRACE_WARNING("L2CAP - adjust MTU: %u too large", p_cfg->mtu);
      p_cfg->mtu = L2CAP_MTU_SIZE;
    }
    if (p_ccb->our_cfg.mtu_present && p_ccb->our_cfg.mtu > L2CAP_MTU_SIZE) p_ccb->our_cfg.mtu = L2CAP_MTU_SIZE;
  }
  l2c_cfg_info req = p_ccb->our_cfg;
  l2cu_process_our_cfg_req(p_ccb, &req);
  l2cu_send_peer_config_req(p_ccb, &req);
  // The new request needs its own time to be answered, so the configuration timer is started
  // again. TRUE tells the caller that negotiation goes on.
  btu_start_timer(&p_ccb->timer_entry, TLE_TYPE_L2CAP_CHNL, L2CAP_CHNL_CFG_TIMEOUT);
  return TRUE;
}
