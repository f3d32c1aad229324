// AVDTP media and reporting path: the RTP media header on sending (RFC 3550,
// 5.1), one packet held while the media channel is congested, received media
// packets for sink endpoints (plain, or multiplexed AL-PDUs reassembled into
// the application's media buffer; AVDTP v1.2, 7.3), and the reports of the
// reporting channel (RFC 3550, 6.4 and 6.5). Every header a peer sends is
// read through the bounded reader and checked against the bytes received.
#include <cstring>

#include "kernel/byte_stream.h"
#include "stack/avdt/avdt_int.h"
#include "stack/avdt/avdt_trace.h"

namespace {

// Version 2 sits in the top two bits. The zero bits below it announce no padding, no extension and
// no CSRCs, so the header written on sending is 12 bytes long.
constexpr uint8_t kRtpVersion = 0x80;
constexpr uint16_t kRtpSeqOffset = 2;  // the sequence number's place in the RTP header

// Reports the outcome of a write to the application: 0 when it was handed to L2CAP,
// AVDT_WRITE_FAIL when it was dropped or refused. The address is null when the stream has no
// channel.
void write_cfm(avdt_scb* p_scb, uint8_t err) {
  if (p_scb->cs.p_ctrl_cback == nullptr) return;
  avdt_ctrl ctrl{};
  ctrl.hdr.err_code = err;
  p_scb->cs.p_ctrl_cback(avdt_scb_to_hdl(p_scb), p_scb->p_ccb ? p_scb->p_ccb->peer_addr : nullptr,
                         AVDT_EVT_WRITE_CFM, &ctrl);
}

}  // namespace

void avdt_scb_free_frags(avdt_scb* p_scb) {
  while (void* p = GKI_dequeue(&p_scb->frag_q)) GKI_freebuf(p);
  // frag_off has two roles. While sending, it counts the frame bytes not yet cut into fragments;
  // while receiving multiplexed media, it is the write position in the media buffer. Clearing it
  // together with p_next_frag stops more fragments being cut from an abandoned frame.
  p_scb->frag_off = 0;
  p_scb->p_next_frag = nullptr;
}

// Cuts the caller's frame into buffers on p_frag_q and moves *pp_data and *p_data_len past the
// bytes copied. It stops early when L2CAP is full or buffers run out, so the caller must keep the
// remainder and call again; the return value counts the buffers built.
uint8_t avdt_scb_queue_frags(avdt_scb* p_scb, uint8_t** pp_data, uint32_t* p_data_len, gki_buf_q* p_frag_q,
                             bool first) {
  avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_type(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb);
  if (p_tbl == nullptr) return 0;
  // Flushing no buffer tells how many wait in L2CAP.
  const uint16_t queued = L2CA_FlushChannel(p_tbl->lcid, 0);
  if (queued >= AVDT_MAX_FRAG_COUNT) return 0;
  const uint32_t room = AVDT_MAX_FRAG_COUNT - queued;
  // One buffer becomes one L2CAP packet, and the headers added later use the offset space. With an
  // MTU of 672 and an offset of 20, a fragment takes 652 frame bytes, unless AVDT_MAX_FRAG_BUF
  // sets a lower limit.
  uint32_t size = uint32_t(p_tbl->peer_mtu) + BT_HDR_SIZE;
  if (size > AVDT_MAX_FRAG_BUF) size = AVDT_MAX_FRAG_BUF;
  uint8_t built = 0;
  while (*p_data_len > 0 && built < room) {
    // The first fragment of a frame needs room for the media header as well as the AL header. A
    // refill passes first as false, so its fragments count as continuations.
    const uint16_t off = (first && built == 0) ? AVDT_MEDIA_FRAG_OFFSET : AVDT_MEDIA_CONT_OFFSET;
    if (size <= BT_HDR_SIZE + off) break;
    BT_HDR* p_frag = static_cast<BT_HDR*>(GKI_getbuf(size));
    if (p_frag == nullptr) {
      AVDT_TRACE_WARNING("avdt_scb_queue_frags len=%d(out of GKI buffers)", int(*p_data_len));
      break;
    }
    const uint32_t cap = size - BT_HDR_SIZE - off;
    const uint32_t n = *p_data_len < cap ? *p_data_len : cap;
    p_frag->offset = off;
    p_frag->len = uint16_t(n);
    p_frag->event = 0;
    // With 1000 bytes to go and 400 per fragment, the values are 1000, 600 and 200. They go out as
    // AL lengths, from which the receiver can notice a missing fragment.
    p_frag->layer_specific = uint16_t(*p_data_len);  // frame bytes from this fragment on
    std::memcpy(bt_hdr_payload(p_frag), *pp_data, n);
    *pp_data += n;
    *p_data_len -= n;
    GKI_enqueue(p_frag_q, p_frag);
    ++built;
  }
  return built;
}

namespace {

// Multiplexing AL header of a fragment (AVDTP v1.2, 7.3.2): TSID, the
// fragmentation bit, a 16-bit length.
void add_al_header(avdt_scb* p_scb, BT_HDR* p_frag, bool cont, uint16_t al_len) {
  p_frag->offset = uint16_t(p_frag->offset - 3);
  p_frag->len = uint16_t(p_frag->len + 3);
  uint8_t* p = bt_hdr_payload(p_frag);
  // The low bits 01 announce a 16-bit length, which avdt_scb_hdl_pkt_frag reads as case 1. TSID 2
  // on a continuation gives 0x10 | 0x04 | 1 = 0x15.
  p[0] = uint8_t(p_scb->curr_cfg.mux_tsid_media << 3 | (cont ? 0x04 : 0) | 1);
  p[1] = uint8_t(al_len >> 8);
  p[2] = uint8_t(al_len);
}

void hdl_write_req_frag(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  if (!GKI_queue_is_empty(&p_scb->frag_q)) {
    AVDT_TRACE_WARNING("*** Dropped media packet; congested");
    while (void* p = GKI_dequeue(&p_scb->frag_q)) GKI_freebuf(p);
  }
  // The rest of the frame is not copied here: the pointer and count refer to the application's
  // memory, which must stay valid until avdt_scb_chk_snd_pkt has cut it all up.
  p_scb->p_next_frag = p_data->apiwrite.p_data;
  p_scb->frag_off = p_data->apiwrite.data_len;
  bool first = true;
  while (BT_HDR* p_frag = static_cast<BT_HDR*>(GKI_dequeue(&p_data->apiwrite.frag_q))) {
    if (first) {
      p_frag->offset = uint16_t(p_frag->offset - AVDT_MEDIA_HDR_SIZE);
      p_frag->len = uint16_t(p_frag->len + AVDT_MEDIA_HDR_SIZE);
      zml::ByteWriter w(bt_hdr_payload(p_frag), AVDT_MEDIA_HDR_SIZE);
      w.u8(0x80);
      w.u8(p_data->apiwrite.m_pt);
      w.be16(p_scb->media_seq);
      w.be32(p_data->apiwrite.time_stamp);
      w.be32(uint32_t(p_scb->curr_cfg.codec_info[1] | p_scb->curr_cfg.codec_info[2]));
      p_scb->media_seq++;
      // The length covers the whole frame, not this fragment: 1000 frame bytes with a 12-byte
      // media header announce 1012. The media header has to be in place first, because the AL
      // header goes in front of it.
      add_al_header(p_scb, p_frag, false, uint16_t(p_frag->layer_specific + AVDT_MEDIA_HDR_SIZE));
      first = false;
    } else {
      add_al_header(p_scb, p_frag, true, p_frag->layer_specific);
    }
    GKI_enqueue(&p_scb->frag_q, p_frag);
  }
}

}  // namespace

// Takes over the buffers of a write request and only stores them; avdt_scb_chk_snd_pkt does the
// sending. A frame that arrives as fragments goes to frag_q, a whole packet to p_pkt.
void avdt_scb_hdl_write_req(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  if (p_scb->suspend_sent) {
    // After this side's suspend command a packet would reach the peer
    // behind it, where the suspended stream drops it.
    avdt_scb_free_pkt(p_scb, p_data);
    return;
  }
  if (!GKI_queue_is_empty(&p_data->apiwrite.frag_q)) {
    hdl_write_req_frag(p_scb, p_data);
    return;
  }
  BT_HDR* p_buf = p_data->apiwrite.p_buf;
  // A single whole packet is held at a time. A newer one displaces it, and the application is told
  // of that loss before the new packet is stored.
  if (p_scb->p_pkt != nullptr) {
    AVDT_TRACE_WARNING("Dropped media packet; congested");
    GKI_freebuf(p_scb->p_pkt);
    p_scb->p_pkt = nullptr;
    write_cfm(p_scb, AVDT_WRITE_FAIL);
  }
  if (p_buf == nullptr) return;
  // Without this test the subtraction below would wrap the 16-bit offset and the header would be
  // written far outside the buffer.
  if (p_buf->offset < AVDT_MEDIA_HDR_SIZE) {
    AVDT_TRACE_ERROR("media packet without room for its header (offset %d)", p_buf->offset);
    GKI_freebuf(p_buf);
    write_cfm(p_scb, AVDT_WRITE_FAIL);
    return;
  }
  p_buf->offset = uint16_t(p_buf->offset - AVDT_MEDIA_HDR_SIZE);
  p_buf->len = uint16_t(p_buf->len + AVDT_MEDIA_HDR_SIZE);
  // The sequence number is written when the packet goes to L2CAP (see
  // send_media_pkt): a packet held here may still be dropped unsent.
  zml::ByteWriter w(bt_hdr_payload(p_buf), AVDT_MEDIA_HDR_SIZE);
  w.u8(kRtpVersion);
  w.u8(p_data->apiwrite.m_pt);
  w.be16(0);
  w.be32(p_data->apiwrite.time_stamp);
  w.be32(uint32_t(p_scb->curr_cfg.codec_info[1] | p_scb->curr_cfg.codec_info[2]));
  p_scb->p_pkt = p_buf;
}

namespace {

// The RTP sequence number counts the packets sent (RFC 3550, 5.1): a packet
// takes the next number as it is handed to L2CAP, and gives it back when
// L2CAP refuses it.
uint8_t send_media_pkt(avdt_scb* p_scb, BT_HDR* p_pkt) {
  zml::ByteWriter w(bt_hdr_payload(p_pkt) + kRtpSeqOffset, 2);
  w.be16(p_scb->media_seq);
  p_scb->media_seq++;
  const uint8_t res = avdt_ad_write_req(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb, p_pkt);
  // A congested result still means that L2CAP took the packet, so its number stays used. If number
  // 40 is refused, the next packet goes out as 40 and the peer sees no gap.
  if (res == L2CAP_DW_FAILED) p_scb->media_seq--;
  return res;
}

}  // namespace

// Sends what avdt_scb_hdl_write_req stored, as far as congestion allows. Fragments are sent in a
// loop and topped up from the rest of the frame; a whole packet is sent once and its result
// reported at once.
void avdt_scb_chk_snd_pkt(avdt_scb* p_scb, avdt_scb_evt*) {
  if (p_scb->p_pkt == nullptr && (!GKI_queue_is_empty(&p_scb->frag_q) || p_scb->frag_off != 0)) {
    // A fragmented frame: fragments go until L2CAP is congested.
    uint8_t res = L2CAP_DW_SUCCESS;
    uint32_t sent = 0;
    while (!p_scb->cong) {
      BT_HDR* p_frag = static_cast<BT_HDR*>(GKI_dequeue(&p_scb->frag_q));
      if (p_frag == nullptr) break;
      res = avdt_ad_write_req(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb, p_frag);
      ++sent;
      if (res == L2CAP_DW_CONGESTED) {
        p_scb->cong = TRUE;
        AVDT_TRACE_DEBUG("avdt/l2c congested!!");
      }
    }
    if (p_scb->frag_off != 0 && (res == L2CAP_DW_SUCCESS || GKI_queue_is_empty(&p_scb->frag_q))) {
      gki_buf_q more;
      GKI_init_q(&more);
      const uint8_t built = avdt_scb_queue_frags(p_scb, &p_scb->p_next_frag, &p_scb->frag_off, &more, false);
      while (BT_HDR* p_frag = static_cast<BT_HDR*>(GKI_dequeue(&more))) {
        add_al_header(p_scb, p_frag, true, p_frag->layer_specific);
        GKI_enqueue(&p_scb->frag_q, p_frag);
      }
      if (p_scb->frag_off == 0) p_scb->p_next_frag = nullptr;
      if (built > 0) {
        // The fresh fragments are not sent in this pass. They wait in frag_q while the stream
        // machine gets the current congestion state, and success is not reported yet because the
        // frame is unfinished.
        avdt_evt ev{};
        ev.llcong = p_scb->cong;
        avdt_scb_event(p_scb, AVDT_SCB_TC_CONG_EVT, &ev);
        return;
      }
    }
    // A fragmented frame is confirmed once, when no bytes are left to cut, no fragment waits and
    // this call sent something.
    if (p_scb->frag_off == 0 && GKI_queue_is_empty(&p_scb->frag_q) && sent > 0) write_cfm(p_scb, 0);
    return;
  }
  if (p_scb->cong || p_scb->p_pkt == nullptr) return;
  BT_HDR* p_pkt = p_scb->p_pkt;
  p_scb->p_pkt = nullptr;
  const uint8_t res = send_media_pkt(p_scb, p_pkt);
  if (res == L2CAP_DW_CONGESTED) p_scb->cong = TRUE;
  // A packet L2CAP refused was not sent: say so rather than report success.
  write_cfm(p_scb, res == L2CAP_DW_FAILED ? AVDT_WRITE_FAIL : 0);
}

void avdt_scb_free_pkt(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  AVDT_TRACE_WARNING("Dropped media packet");
  if (p_data && p_data->apiwrite.p_buf) GKI_freebuf(p_data->apiwrite.p_buf);
  if (p_data) {
    while (void* p = GKI_dequeue(&p_data->apiwrite.frag_q)) GKI_freebuf(p);
  }
  write_cfm(p_scb, AVDT_WRITE_FAIL);
}

void avdt_scb_clr_pkt(avdt_scb* p_scb, avdt_scb_evt*) {
  if (avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_type(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb)) {
    // What L2CAP flushes was numbered but never reaches the peer: the
    // newest packets, so their numbers go back and the next packet sent
    // follows the last one that went out. (Fragments of a multiplexed frame
    // share one number and are not counted back.)
    const uint16_t waiting = L2CA_FlushChannel(p_tbl->lcid, 0);
    // If 5 packets wait and 1 is left after the flush, 4 were discarded and media_seq goes from
    // 100 back to 96.
    const uint16_t left = L2CA_FlushChannel(p_tbl->lcid, 0xFFFF);
    if (GKI_queue_is_empty(&p_scb->frag_q) && p_scb->frag_off == 0 && left < waiting)
      p_scb->media_seq = uint16_t(p_scb->media_seq - (waiting - left));
  }
  bool dropped = false;
  if (p_scb->p_pkt) {
    AVDT_TRACE_DEBUG("Dropped stored media packet");
    GKI_freebuf(p_scb->p_pkt);
    p_scb->p_pkt = nullptr;
    dropped = true;
  } else if (!GKI_queue_is_empty(&p_scb->frag_q)) {
    AVDT_TRACE_DEBUG("Dropped fragments queue");
    avdt_scb_free_frags(p_scb);
    dropped = true;
  }
  // Just the packet or frame held here is reported as failed. Packets flushed out of L2CAP were
  // already confirmed when they were handed over.
  if (dropped) write_cfm(p_scb, AVDT_WRITE_FAIL);
}

void avdt_scb_drop_pkt(avdt_scb*, avdt_scb_evt* p_data) {
  AVDT_TRACE_WARNING("Dropped incoming media packet");
  if (p_data && p_data->p_pkt) GKI_freebuf(p_data->p_pkt);
}

// Decodes one report, passes it to the application and returns the position after the bytes it
// used. With no callback, an unknown type or a short report it returns the end of the data, so a
// caller walking the buffer stops.
const uint8_t* avdt_scb_hdl_report(avdt_scb* p_scb, const uint8_t* p, uint32_t len) {
  if (p_scb->cs.p_report_cback == nullptr) return p + len;
  zml::ByteReader r(p, len);
  r.u8();
  const uint8_t pt = r.u8();
  r.skip(2);  // length: taken from the transport
  const uint32_t ssrc = r.be32();
  avdt_report_data rpt{};
  switch (pt) {
    case AVDT_RTCP_PT_SR:
      rpt.sr.ntp_sec = r.be32();
      rpt.sr.ntp_frac = r.be32();
      rpt.sr.rtp_time = r.be32();
      rpt.sr.pkt_count = r.be32();
      rpt.sr.octet_count = r.be32();
      break;
    case AVDT_RTCP_PT_RR:
      rpt.rr.frag_lost = r.u8();
      rpt.rr.packet_lost = r.be24();
      rpt.rr.seq_num_rcvd = r.be32();
      rpt.rr.jitter = r.be32();
      rpt.rr.lsr = r.be32();
      rpt.rr.dlsr = r.be32();
      break;
    case AVDT_RTCP_PT_SDES: {
      const uint8_t item = r.u8();
      const uint8_t item_len = r.u8();
      const uint8_t* text = r.view(item_len);
      if (!r.ok()) break;
      if (item == AVDT_RTCP_SDES_CNAME) {
        // The name points into the received packet, which is freed after this call, so the
        // callback must copy what it wants to keep.
        rpt.cname = const_cast<uint8_t*>(text);
      } else {
        AVDT_TRACE_WARNING(" - SDES SSRC=0x%08x sc=%d %d len=%d %s", ssrc, 0, item, item_len, "");
        return p + (len - r.remaining());
      }
      break;
    }
    default:
      AVDT_TRACE_ERROR("Bad Report pkt - packet type: %d", pt);
      return p + len;
  }
  // The reads above are not checked one by one. This single test catches any that ran past the
  // end, before the callback sees the values.
  if (!r.ok()) {
    AVDT_TRACE_WARNING("Report too short for its type %d", pt);
    return p + len;
  }
  p_scb->cs.p_report_cback(avdt_scb_to_hdl(p_scb), pt, &rpt);
  return p + (len - r.remaining());
}

namespace {

// Parses the RTP header at the start of [p, p + len): its length including
// CSRCs and extension, the padding, and the fields the callbacks get.
struct RtpInfo {
  uint32_t hdr_len;
  uint32_t pad;
  // Holds the marker in bit 7 and the payload type below it. The media callback gets them
  // separately, the data callback gets the byte whole.
  uint8_t m_pt;
  uint16_t seq;
  uint32_t ts;
};
bool parse_rtp(const uint8_t* p, uint32_t len, RtpInfo* info) {
  zml::ByteReader r(p, len);
  const uint8_t o = r.u8();
  info->m_pt = r.u8();
  info->seq = r.be16();
  info->ts = r.be32();
  r.skip(4);
  const uint32_t csrc = o & 0x0F;
  r.skip(4 * csrc);
  // Two CSRCs and an extension of 3 words give 12 + 8 + 4 + 12 = 36 bytes.
  uint32_t hdr = 12 + 4 * csrc;
  if (o & 0x10) {
    r.skip(2);
    const uint16_t words = r.be16();
    hdr += 4 + 4u * words;
  }
  if (!r.ok() || len < hdr) return false;
  // The last byte of a padded packet holds the padding length. The test above has shown that the
  // packet is at least 12 bytes long, so reading it stays in bounds.
  info->pad = (o & 0x20) ? p[len - 1] : 0;
  if (len < hdr + info->pad) return false;
  info->hdr_len = hdr;
  return true;
}

}  // namespace

// Strips header and padding from a plain packet. The data callback, when set, takes over the
// buffer; otherwise the payload is copied for the media callback, if it fits, and the buffer is
// freed here.
void avdt_scb_hdl_pkt_no_frag(avdt_scb* p_scb, BT_HDR* p_pkt) {
  RtpInfo rtp{};
  uint8_t* p = bt_hdr_payload(p_pkt);
  if (!parse_rtp(p, p_pkt->len, &rtp)) {
    AVDT_TRACE_WARNING("Got bad media packet");
    GKI_freebuf(p_pkt);
    return;
  }
  p_pkt->offset = uint16_t(p_pkt->offset + rtp.hdr_len);
  p_pkt->len = uint16_t(p_pkt->len - rtp.hdr_len - rtp.pad);
  if (p_scb->cs.p_data_cback) {
    p_pkt->layer_specific = rtp.seq;
    p_scb->cs.p_data_cback(avdt_scb_to_hdl(p_scb), p_pkt, rtp.ts, rtp.m_pt);
    return;
  }
  if (p_scb->cs.p_media_cback && p_scb->p_media_buf && p_pkt->len < p_scb->media_buf_len) {
    std::memcpy(p_scb->p_media_buf, bt_hdr_payload(p_pkt), p_pkt->len);
    p_scb->cs.p_media_cback(avdt_scb_to_hdl(p_scb), p_scb->p_media_buf, p_pkt->len, rtp.ts, rtp.seq,
                            rtp.m_pt & 0x7F, rtp.m_pt >> 7);
  }
  GKI_freebuf(p_pkt);
}

// Walks the AL-PDUs in one packet and collects media fragments in p_media_buf across calls. A PDU
// that breaks a rule ends the walk, so the rest of the packet is dropped with it.
void avdt_scb_hdl_pkt_frag(avdt_scb* p_scb, BT_HDR* p_pkt) {
  zml::ByteReader r(bt_hdr_payload(p_pkt), p_pkt->len);
  while (r.remaining() > 3) {
    const uint8_t b = r.u8();
    uint8_t tsid = b >> 3;
    const bool frag = (b & 0x04) != 0;
    const uint8_t lcode = b & 0x03;
    // TSID 0 means that the real TSID follows in a byte of its own.
    if (tsid == 0) tsid = r.u8();
    uint32_t al_len;
    switch (lcode) {
      case 1: al_len = r.be16(); break;
      case 2: al_len = r.u8(); break;
      case 3: al_len = r.u8() + 256u; break;
      default: al_len = uint32_t(r.remaining()); break;
    }
    if (!r.ok()) break;
    // The AL length counts what remains of the frame, which may run on into later packets, so the
    // part present here can be shorter.
    const uint32_t frag_len = al_len < r.remaining() ? al_len : uint32_t(r.remaining());
    const uint8_t* p_frag = r.view(frag_len);
    if (tsid == p_scb->curr_cfg.mux_tsid_media) {
      if (p_scb->p_media_buf == nullptr || p_scb->cs.p_media_cback == nullptr) {
        AVDT_TRACE_WARNING("NULL p_media_buf or p_media_cback");
        break;
      }
      if (!frag) {
        // A start discards any frame still unfinished. Its AL length becomes the expected size of
        // the new one.
        p_scb->frag_off = 0;
        p_scb->frag_org_len = al_len;
        if (al_len < 12) {
          AVDT_TRACE_WARNING("bad al_len: %d(<12)", int(al_len));
          break;
        }
        if (al_len >= p_scb->media_buf_len) {
          AVDT_TRACE_WARNING("bad al_len: %d(>%d)", int(al_len), int(p_scb->media_buf_len));
          break;
        }
      } else {
        if (p_scb->frag_off == 0) {
          AVDT_TRACE_WARNING("frag_off=0");
          break;
        }
        if (p_scb->frag_off >= p_scb->frag_org_len) {
          AVDT_TRACE_WARNING("common sanity frag_off:%d frag_org_len:%d media_buf_len:%d", int(p_scb->frag_off),
                             int(p_scb->frag_org_len), int(p_scb->media_buf_len));
          break;
        }
        // After 412 of 1012 bytes the next fragment must announce 600. Any other value means that
        // a fragment was lost or belongs to another frame.
        if (al_len != p_scb->frag_org_len - p_scb->frag_off) {
          AVDT_TRACE_WARNING("al_len:%d != (frag_org_len:%d - frag_off:%d) %d", int(al_len),
                             int(p_scb->frag_org_len), int(p_scb->frag_off),
                             int(p_scb->frag_org_len - p_scb->frag_off));
          break;
        }
      }
      // The fragment must stay inside the frame and the media buffer.
      if (p_scb->frag_off + frag_len > p_scb->frag_org_len) break;
      AVDT_TRACE_DEBUG("Received fragment org_len=%d off=%d al_len=%d frag_len=%d", int(p_scb->frag_org_len),
                       int(p_scb->frag_off), int(al_len), int(frag_len));
      std::memcpy(p_scb->p_media_buf + p_scb->frag_off, p_frag, frag_len);
      p_scb->frag_off += frag_len;
      if (p_scb->frag_off == p_scb->frag_org_len) {
        RtpInfo rtp{};
        if (!parse_rtp(p_scb->p_media_buf, p_scb->frag_off, &rtp) || rtp.hdr_len >= p_scb->frag_off) {
          AVDT_TRACE_WARNING("length check frag_off:%d", int(p_scb->frag_off));
        } else {
          const uint32_t payload = p_scb->frag_off - rtp.hdr_len - rtp.pad;
          AVDT_TRACE_DEBUG("Received last fragment header=%d len=%d", int(rtp.hdr_len), int(payload));
          p_scb->cs.p_media_cback(avdt_scb_to_hdl(p_scb), p_scb->p_media_buf + rtp.hdr_len, payload, rtp.ts,
                                  rtp.seq, rtp.m_pt & 0x7F, rtp.m_pt >> 7);
        }
        // Back at 0, a further continuation is refused until a new start arrives.
        p_scb->frag_off = 0;
      }
    } else if ((p_scb->curr_cfg.psc_mask & AVDT_PSC_REPORT) && tsid == p_scb->curr_cfg.mux_tsid_report) {
      avdt_scb_hdl_report(p_scb, p_frag, frag_len);
    } else {
      AVDT_TRACE_WARNING("bad tsid: %d, mux_tsid_media:%d", tsid, p_scb->curr_cfg.mux_tsid_media);
      break;
    }
  }
  if (r.remaining() > 0 && r.remaining() <= 3) AVDT_TRACE_WARNING("*** Got bad media packet");
  GKI_freebuf(p_pkt);
}

// Routes a received packet and ends its ownership. The channel type has to be read from
// layer_specific here, because avdt_scb_hdl_pkt_no_frag later reuses that field for the sequence
// number.
void avdt_scb_hdl_pkt(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  BT_HDR* p_pkt = p_data->p_pkt;
  if (p_scb->curr_cfg.psc_mask & AVDT_PSC_MUX) {
    avdt_scb_hdl_pkt_frag(p_scb, p_pkt);
    return;
  }
  if (p_pkt->layer_specific == AVDT_CHAN_REPORT) {
    avdt_scb_hdl_report(p_scb, bt_hdr_payload(p_pkt), p_pkt->len);
    GKI_freebuf(p_pkt);
    return;
  }
  avdt_scb_hdl_pkt_no_frag(p_scb, p_pkt);
}
