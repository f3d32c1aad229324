// Enhanced retransmission and streaming frames against the scripted
// controller: a table of received frames (control fields, SAR values, good
// and bad FCS, short frames, sequence numbers outside the window) with what
// the channel does (deliver, drop, answer with an S-frame, disconnect), the
// FCS of known frames, segmentation of a sent SDU, and the channel mode
// negotiation cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stack/btm/btm_acl.h"
#include "stack/btu/btu.h"
#include "stack/l2cap/l2c_int.h"
#include "tests/support/pool_hog.h"
#include "tests/unit/l2cap/l2cap_fixture.h"

namespace l2cap_test {
namespace {

constexpr uint16_t kRemoteCid = 0x0070;

// One received frame: control word, payload, whether its FCS is right, and
// whether it is cut (bytes taken off its end after the FCS was computed).
struct In {
  uint16_t ctrl;
  Bytes payload;
  bool good_fcs = true;
  size_t cut = 0;
};

Bytes FrameBytes(uint16_t cid, const In& in) {
  Bytes f;
  const uint16_t len = static_cast<uint16_t>(2 + in.payload.size() + 2);
  f.push_back(static_cast<uint8_t>(len));
  f.push_back(static_cast<uint8_t>(len >> 8));
  f.push_back(static_cast<uint8_t>(cid));
  f.push_back(static_cast<uint8_t>(cid >> 8));
  f.push_back(static_cast<uint8_t>(in.ctrl));
  f.push_back(static_cast<uint8_t>(in.ctrl >> 8));
  f.insert(f.end(), in.payload.begin(), in.payload.end());
  uint16_t fcs = l2c_fcr_crc16(f.data(), f.size());
  if (!in.good_fcs) fcs ^= 0x0100;
  f.push_back(static_cast<uint8_t>(fcs));
  f.push_back(static_cast<uint8_t>(fcs >> 8));
  f.resize(f.size() - in.cut);
  // The basic header names what is left.
  const uint16_t left = static_cast<uint16_t>(f.size() - 4);
  f[0] = static_cast<uint8_t>(left);
  f[1] = static_cast<uint8_t>(left >> 8);
  return f;
}

Bytes Payload(size_t n, uint8_t first = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}
Bytes Start(uint16_t sdu_len, size_t n) {
  Bytes b{static_cast<uint8_t>(sdu_len), static_cast<uint8_t>(sdu_len >> 8)};
  Bytes p = Payload(n);
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

uint16_t I(uint8_t tx_seq, uint8_t sar, uint8_t req_seq = 0) {
  return static_cast<uint16_t>((sar << 14) | (req_seq << 8) | (tx_seq << 1));
}
uint16_t S(uint8_t fn, uint8_t req_seq, uint16_t pf = 0) {
  return static_cast<uint16_t>((req_seq << 8) | (fn << 2) | 1 | pf);
}

enum class End { kOpen, kDisconnected };

struct Row {
  const char* name;
  uint8_t mode;
  std::vector<In> frames;
  std::vector<std::string> log;        // callbacks, in order
  uint32_t dropped;                    // frames the channel dropped
  std::vector<uint16_t> s_frames;      // control words of the S-frames it sent
  End end;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class FcrFrameTest : public L2capTest, public ::testing::WithParamInterface<Row> {
 protected:
  uint16_t Channel(uint8_t mode) {
    LinkUp(kPeerA, kHandleA);
    Register();
    const uint16_t cid = OpenChannel(kPeerA, kHandleA, kRemoteCid);
    Btu([&] {
      l2c_ccb* c = l2cu_find_ccb_by_cid(nullptr, cid);
      c->peer_cfg.fcr.mode = mode;
      c->our_cfg.fcr.mode = mode;
      c->peer_cfg.fcr.tx_win_sz = 10;
      c->our_cfg.fcr.tx_win_sz = 10;
      c->peer_cfg.fcr.max_transmit = 3;
      c->fcrb.max_held_acks = 3;
      c->max_rx_mtu = 1000;
      c->tx_mps = 300;
      c->peer_cfg.mtu = 1000;
    });
    controller_->Discard();
    return cid;
  }
  // Control words of the S-frames sent on the channel since the last call.
  std::vector<uint16_t> SentS() {
    std::vector<uint16_t> out;
    for (const zml::test::SentPacket& p : controller_->TakeSent()) {
      if ((p.event & 0xFF00) != MSG_CLASS_ACL_TX || p.bytes.size() < 10) continue;
      if (p.bytes[6] != static_cast<uint8_t>(kRemoteCid) || p.bytes[7] != 0) continue;
      const uint16_t ctrl = static_cast<uint16_t>(p.bytes[8] | (p.bytes[9] << 8));
      if (ctrl & 1) out.push_back(ctrl);
    }
    return out;
  }
};

TEST_P(FcrFrameTest, ReceivedFrame) {
  const Row& row = GetParam();
  const uint16_t cid = Channel(row.mode);
  TakeLog();
  for (const In& in : row.frames) AclIn(kHandleA, FrameBytes(cid, in));
  controller_->Pump();
  std::vector<std::string> log = TakeLog();
  std::vector<std::string> want;
  for (const std::string& l : row.log) want.push_back(l);
  EXPECT_EQ(log, want);
  const std::vector<uint16_t> sent = SentS();
  EXPECT_EQ(sent, row.s_frames);
  Btu([&] {
    const l2c_fcr_stats* s = l2c_fcr_get_stats(cid);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->frames_dropped, row.dropped);
    l2c_ccb* c = l2cu_find_ccb_by_cid(nullptr, cid);
    EXPECT_EQ(c != nullptr, row.end == End::kOpen);
  });
}

const Row kRows[] = {
    {"UnsegmentedDelivered", L2CAP_FCR_ERTM_MODE, {{I(0, 0), Payload(5)}}, {"data_ind 0040 5"}, 0, {}, End::kOpen},
    {"BadFcsDropped", L2CAP_FCR_ERTM_MODE, {{I(0, 0), Payload(5), false}}, {}, 1, {}, End::kOpen},
    {"ZeroLengthDropped", L2CAP_FCR_ERTM_MODE, {{I(0, 0), {}, true, 4}}, {}, 1, {}, End::kOpen},
    {"ShorterThanControlAndFcsDropped", L2CAP_FCR_ERTM_MODE, {{I(0, 0), {}, true, 1}}, {}, 1, {}, End::kOpen},
    {"TruncatedIFrameFailsFcs", L2CAP_FCR_ERTM_MODE, {{I(0, 0), Payload(9), true, 3}}, {}, 1, {}, End::kOpen},
    {"StartThenEndDelivered", L2CAP_FCR_ERTM_MODE,
     {{I(0, L2CAP_FCR_START_SDU), Start(7, 4)}, {I(1, L2CAP_FCR_CONT_SDU), Payload(2)},
      {I(2, L2CAP_FCR_END_SDU), Payload(1)}},
     {"data_ind 0040 7"}, 0, {S(L2CAP_FCR_SUP_RR, 3)}, End::kOpen},
    {"SduLengthAboveMtuDisconnects", L2CAP_FCR_ERTM_MODE, {{I(0, L2CAP_FCR_START_SDU), Start(1001, 4)}},
     {"disconnect_ind 0040 0"}, 0, {}, End::kDisconnected},
    {"StartWithoutSduLengthDisconnects", L2CAP_FCR_ERTM_MODE, {{I(0, L2CAP_FCR_START_SDU), Payload(1)}},
     {"disconnect_ind 0040 0"}, 0, {}, End::kDisconnected},
    {"EndWithoutStartDisconnects", L2CAP_FCR_ERTM_MODE, {{I(0, L2CAP_FCR_END_SDU), Payload(3)}},
     {"disconnect_ind 0040 0"}, 0, {}, End::kDisconnected},
    {"SduLongerThanAnnouncedDisconnects", L2CAP_FCR_ERTM_MODE,
     {{I(0, L2CAP_FCR_START_SDU), Start(5, 4)}, {I(1, L2CAP_FCR_END_SDU), Payload(3)}},
     {"disconnect_ind 0040 0"}, 0, {}, End::kDisconnected},
    {"EndShortOfAnnouncedDisconnects", L2CAP_FCR_ERTM_MODE,
     {{I(0, L2CAP_FCR_START_SDU), Start(9, 4)}, {I(1, L2CAP_FCR_END_SDU), Payload(3)}},
     {"disconnect_ind 0040 0"}, 0, {}, End::kDisconnected},
    {"OneMissingFrameSendsSrej", L2CAP_FCR_ERTM_MODE, {{I(1, 0), Payload(2)}}, {}, 0,
     {S(L2CAP_FCR_SUP_SREJ, 0)}, End::kOpen},
    {"HeldFrameDeliveredAfterTheGap", L2CAP_FCR_ERTM_MODE, {{I(1, 0), Payload(2)}, {I(0, 0), Payload(3)}},
     {"data_ind 0040 3", "data_ind 0040 2"}, 0, {S(L2CAP_FCR_SUP_SREJ, 0), S(L2CAP_FCR_SUP_RR, 2)}, End::kOpen},
    {"TwoMissingFramesSendRej", L2CAP_FCR_ERTM_MODE, {{I(2, 0), Payload(2)}}, {}, 1, {S(L2CAP_FCR_SUP_REJ, 0)},
     End::kOpen},
    {"TxSeqOutsideWindowDisconnects", L2CAP_FCR_ERTM_MODE, {{I(30, 0), Payload(2)}}, {"disconnect_ind 0040 0"}, 1,
     {}, End::kDisconnected},
    {"TxSeqBehindWithinWindowDropped", L2CAP_FCR_ERTM_MODE,
     {{I(0, 0), Payload(2)}, {I(1, 0), Payload(2)}, {I(60, 0), Payload(2)}},
     {"data_ind 0040 2", "data_ind 0040 2"}, 1, {}, End::kOpen},
    // Window 10 with frame 0 expected: 54 is 10 behind (a duplicate at the
    // window's edge), 53 is 11 behind (an invalid TxSeq).
    {"TxSeqBehindAtTheWindowEdgeDropped", L2CAP_FCR_ERTM_MODE, {{I(54, 0), Payload(2)}}, {}, 1, {}, End::kOpen},
    {"TxSeqBehindPastTheWindowDisconnects", L2CAP_FCR_ERTM_MODE, {{I(53, 0), Payload(2)}},
     {"disconnect_ind 0040 0"}, 1, {}, End::kDisconnected},
    {"DuplicateDropped", L2CAP_FCR_ERTM_MODE, {{I(0, 0), Payload(2)}, {I(0, 0), Payload(2)}}, {"data_ind 0040 2"},
     1, {}, End::kOpen},
    {"ReqSeqBeyondSentFramesDisconnects", L2CAP_FCR_ERTM_MODE, {{S(L2CAP_FCR_SUP_RR, 5), {}}},
     {"disconnect_ind 0040 0"}, 0, {}, End::kDisconnected},
    {"SFrameWithPayloadIgnored", L2CAP_FCR_ERTM_MODE, {{S(L2CAP_FCR_SUP_RR, 0), Payload(3)}}, {}, 0, {},
     End::kOpen},
    {"PollAnsweredWithFinal", L2CAP_FCR_ERTM_MODE, {{S(L2CAP_FCR_SUP_RR, 0, L2CAP_FCR_P_BIT), {}}}, {}, 0,
     {S(L2CAP_FCR_SUP_RR, 0, L2CAP_FCR_F_BIT)}, End::kOpen},
    {"StreamGapDiscardsPartialSdu", L2CAP_FCR_STREAM_MODE,
     {{I(0, L2CAP_FCR_START_SDU), Start(8, 4)}, {I(2, L2CAP_FCR_END_SDU), Payload(4)},
      {I(3, L2CAP_FCR_START_SDU), Start(6, 3)}, {I(4, L2CAP_FCR_END_SDU), Payload(3)}},
     {"data_ind 0040 6"}, 0, {}, End::kOpen},
    {"StreamSFrameDropped", L2CAP_FCR_STREAM_MODE, {{S(L2CAP_FCR_SUP_RR, 0), {}}}, {}, 1, {}, End::kOpen},
    {"StreamBadFcsDropped", L2CAP_FCR_STREAM_MODE, {{I(0, 0), Payload(4), false}}, {}, 1, {}, End::kOpen},
    {"StreamSduAboveMtuDropped", L2CAP_FCR_STREAM_MODE, {{I(0, L2CAP_FCR_START_SDU), Start(2000, 4)}}, {}, 0, {},
     End::kOpen},
};

INSTANTIATE_TEST_SUITE_P(Frames, FcrFrameTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------

class FcrSendTest : public FcrFrameTest {};

// The SDU length is held against the MTU we announced, not only against
// what the receive buffers could take.
TEST_F(FcrSendTest, SduLengthAboveOurMtuDisconnects) {
  const uint16_t cid = Channel(L2CAP_FCR_ERTM_MODE);
  Btu([&] {
    l2c_ccb* c = l2cu_find_ccb_by_cid(nullptr, cid);
    c->our_cfg.mtu_present = TRUE;
    c->our_cfg.mtu = 500;
  });
  TakeLog();
  AclIn(kHandleA, FrameBytes(cid, {I(0, L2CAP_FCR_START_SDU), Start(500, 4)}));
  AclIn(kHandleA, FrameBytes(cid, {I(1, L2CAP_FCR_END_SDU), Payload(496)}));
  controller_->Pump();
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"data_ind 0040 500"});
  AclIn(kHandleA, FrameBytes(cid, {I(2, L2CAP_FCR_START_SDU), Start(501, 4)}));
  controller_->Pump();
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"disconnect_ind 0040 0"});
}

TEST(FcrCrcTest, KnownValuesAndEveryByteCovered) {
  // CRC-16 with the reflected polynomial 0xA001 and initial value 0.
  const Bytes digits = Hex("31 32 33 34 35 36 37 38 39");
  EXPECT_EQ(l2c_fcr_crc16(digits.data(), digits.size()), 0xBB3D);
  EXPECT_EQ(l2c_fcr_crc16(nullptr, 0), 0x0000);
  // Flipping any byte of a frame changes its FCS.
  Bytes f = Hex("0e 00 40 00 00 40 0a 00 01 02 03 04 05 06 07 08");
  const uint16_t good = l2c_fcr_crc16(f.data(), f.size());
  for (size_t i = 0; i < f.size(); ++i) {
    f[i] ^= 0x01;
    EXPECT_NE(l2c_fcr_crc16(f.data(), f.size()), good) << i;
    f[i] ^= 0x01;
  }
}

TEST_F(FcrSendTest, SduCutToTheMpsAsStartContinuationEnd) {
  const uint16_t cid = Channel(L2CAP_FCR_ERTM_MODE);
  Btu([&] {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    ASSERT_NE(p, nullptr);
    p->offset = 13;
    p->len = 800;
    p->layer_specific = 0;
    p->event = 0;
    for (uint16_t i = 0; i < p->len; ++i) bt_hdr_payload(p)[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(L2CA_DataWrite(cid, p), L2CAP_DW_SUCCESS);
  });
  controller_->Pump();
  // tx_mps 300: a start frame (SDU length 800, 300 bytes), a continuation
  // (300) and an end (200), TxSeq 0, 1, 2, each with the FCS of its bytes.
  std::vector<std::vector<uint8_t>> frames;
  for (const zml::test::SentPacket& p : controller_->TakeSent())
    if ((p.event & 0xFF00) == MSG_CLASS_ACL_TX && p.bytes.size() > 10 && p.bytes[6] == kRemoteCid)
      frames.emplace_back(p.bytes.begin() + 4, p.bytes.end());
  ASSERT_EQ(frames.size(), 3u);
  const uint16_t want_ctrl[] = {I(0, L2CAP_FCR_START_SDU), I(1, L2CAP_FCR_CONT_SDU), I(2, L2CAP_FCR_END_SDU)};
  const size_t want_len[] = {4 + 2 + 2 + 300 + 2, 4 + 2 + 300 + 2, 4 + 2 + 200 + 2};
  for (size_t i = 0; i < 3; ++i) {
    const std::vector<uint8_t>& f = frames[i];
    ASSERT_EQ(f.size(), want_len[i]) << i;
    EXPECT_EQ(f[0] | (f[1] << 8), static_cast<int>(f.size() - 4)) << i;
    EXPECT_EQ(static_cast<uint16_t>(f[4] | (f[5] << 8)), want_ctrl[i]) << i;
    EXPECT_EQ(l2c_fcr_crc16(f.data(), f.size() - 2), f[f.size() - 2] | (f[f.size() - 1] << 8)) << i;
  }
  EXPECT_EQ(frames[0][6] | (frames[0][7] << 8), 800);
  EXPECT_EQ(frames[1][6], 44) << "the continuation goes on at byte 300";
  Btu([&] {
    l2c_ccb* c = l2cu_find_ccb_by_cid(nullptr, cid);
    EXPECT_EQ(c->fcrb.unacked_q.count, 3u) << "copies wait for the acknowledgement";
  });
  // An RR acknowledging all three frees the copies.
  AclIn(kHandleA, FrameBytes(cid, {S(L2CAP_FCR_SUP_RR, 3), {}}));
  controller_->Pump();
  Btu([&] {
    l2c_ccb* c = l2cu_find_ccb_by_cid(nullptr, cid);
    EXPECT_EQ(c->fcrb.unacked_q.count, 0u);
    EXPECT_EQ(c->fcrb.ack_seq_rx, 3);
  });
}

// An SDU with more headroom than the retransmission pool's buffers leave:
// the kept copy of its frame still has room for the FCS a retransmission
// appends.
TEST_F(FcrSendTest, KeptFrameHasRoomForTheFcsOfItsRetransmission) {
  const uint16_t cid = Channel(L2CAP_FCR_ERTM_MODE);
  const uint16_t pool_size = GKI_get_pool_bufsize(GKI_POOL_ID_2);
  const uint16_t len = 500;
  // Frame (basic header, control, payload) at the SDU's offset less 6: the
  // copy at that offset would fill the pool-2 buffer to its last byte.
  const uint16_t offset = static_cast<uint16_t>(pool_size - BT_HDR_SIZE - (len + 6) + 6);
  Btu([&] {
    l2c_ccb* c = l2cu_find_ccb_by_cid(nullptr, cid);
    c->ertm_info.fcr_tx_pool_id = GKI_POOL_ID_2;
    c->tx_mps = 600;
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    ASSERT_NE(p, nullptr);
    p->offset = offset;
    p->len = len;
    p->layer_specific = 0;
    p->event = 0;
    std::memset(bt_hdr_payload(p), 0x77, len);
    EXPECT_EQ(L2CA_DataWrite(cid, p), L2CAP_DW_SUCCESS);
    ASSERT_EQ(c->fcrb.unacked_q.count, 1u);
    auto* kept = static_cast<BT_HDR*>(GKI_getfirst(&c->fcrb.unacked_q));
    EXPECT_LE(size_t{kept->offset} + kept->len + 2 + BT_HDR_SIZE, GKI_get_buf_size(kept))
        << "the FCS of a retransmission lands inside the buffer";
    EXPECT_GE(kept->offset, 4) << "room for the ACL header";
  });
  controller_->TakeSent();
}

// A channel whose segments come from pool 3 waits while that pool is more
// than 90 % used, and sends once it has room again.
TEST_F(FcrSendTest, NewFramesWaitWhilePoolThreeIsNearlyFull) {
  const uint16_t cid = Channel(L2CAP_FCR_ERTM_MODE);
  Btu([&] {
    l2c_ccb* c = l2cu_find_ccb_by_cid(nullptr, cid);
    c->ertm_info.fcr_tx_pool_id = GKI_POOL_ID_3;
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    ASSERT_NE(p, nullptr);
    p->offset = 13;
    p->len = 20;
    p->layer_specific = 0;
    p->event = 0;
    std::memset(bt_hdr_payload(p), 0x44, p->len);
    zml::test::PoolHog hog = zml::test::PoolHog::Pool(GKI_POOL_ID_3);
    ASSERT_GT(GKI_poolutilization(GKI_POOL_ID_3), 90);
    EXPECT_EQ(L2CA_DataWrite(cid, p), L2CAP_DW_SUCCESS);
    EXPECT_EQ(c->xmit_hold_q.count, 1u) << "waits in the channel";
    hog.Release();
    l2c_link_check_send_pkts(c->p_lcb, nullptr, nullptr);
    EXPECT_EQ(c->xmit_hold_q.count, 0u);
    EXPECT_EQ(c->fcrb.unacked_q.count, 1u);
  });
  std::vector<std::string> frames;
  for (const zml::test::SentPacket& p : controller_->TakeSent())
    if ((p.event & 0xFF00) == MSG_CLASS_ACL_TX && p.bytes.size() > 10 && p.bytes[6] == kRemoteCid)
      frames.push_back(zml::test::ToHex(p.bytes));
  EXPECT_EQ(frames.size(), 1u);
}

// Our sending MPS: the peer's when below one baseband packet's payload
// (the largest ACL packet less 10 bytes of headers), else the largest
// multiple of that payload within the peer's MPS, so that no I-frame
// needs a short extra baseband packet.
TEST_F(FcrSendTest, OutgoingMpsFollowsTheBasebandPacket) {
  const uint16_t cid = Channel(L2CAP_FCR_ERTM_MODE);
  Btu([&] {
    l2c_ccb* c = l2cu_find_ccb_by_cid(nullptr, cid);
    const uint16_t pkt = btm_get_max_packet_size(kPeerA);
    ASSERT_EQ(pkt, 1021) << "3-DH5 on this link";
    struct Row {
      uint16_t peer_mps, tx_mps;
    };
    for (const Row& r : {Row{100, 100}, Row{1010, 1010}, Row{1011, 1011}, Row{1012, 1011}, Row{2100, 2022}, Row{3033, 3033}}) {
      c->peer_cfg.fcr.mps = r.peer_mps;
      l2cu_adjust_out_mps(c);
      EXPECT_EQ(c->tx_mps, r.tx_mps) << r.peer_mps;
    }
  });
}

// A segment is cut a little short of the MPS when its frame then fills
// whole ACL packets: SDU 1691 at MPS 1010 over 339-byte ACL packets leaves as
// a start frame of exactly three packets and an end frame of three (the full
// MPS would take four and three).
TEST_F(FcrSendTest, SegmentsFillWholeAclPackets) {
  const uint16_t cid = Channel(L2CAP_FCR_ERTM_MODE);
  constexpr uint16_t kSdu = 1691;
  Btu([&] {
    l2c_ccb* c = l2cu_find_ccb_by_cid(nullptr, cid);
    c->tx_mps = 1010;
    c->peer_cfg.mtu = kSdu;
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    ASSERT_NE(p, nullptr);
    p->offset = 13;
    p->len = kSdu;
    p->layer_specific = 0;
    p->event = 0;
    for (uint16_t i = 0; i < p->len; ++i) bt_hdr_payload(p)[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(L2CA_DataWrite(cid, p), L2CAP_DW_SUCCESS);
  });
  controller_->Pump();
  // The frames as handed to the transport, which cuts them into ACL packets.
  std::vector<size_t> frames;
  for (const zml::test::SentPacket& p : controller_->TakeSent())
    if ((p.event & 0xFF00) == MSG_CLASS_ACL_TX && p.bytes.size() > 10 && p.bytes[6] == kRemoteCid)
      frames.push_back(p.bytes.size() - 4);
  // Start: basic header, control, SDU length, 1007 bytes, FCS; end: basic
  // header, control, 684 bytes, FCS.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], 4 + 2 + 2 + 1007 + 2u);
  EXPECT_EQ(frames[0], 3u * kAclDataLen) << "the start frame fills three ACL packets";
  EXPECT_EQ(frames[1], 4 + 2 + 684 + 2u);
  size_t packets = 0;
  for (size_t f : frames) packets += (f + kAclDataLen - 1) / kAclDataLen;
  EXPECT_EQ(packets, 6u);
}

TEST_F(FcrSendTest, MaxTransmitEndsTheChannelAtTheFourthTimeoutAndRnrHoldsRetransmission) {
  const uint16_t cid = Channel(L2CAP_FCR_ERTM_MODE);
  Btu([&] {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    ASSERT_NE(p, nullptr);
    p->offset = 13;
    p->len = 10;
    p->layer_specific = 0;
    p->event = 0;
    EXPECT_EQ(L2CA_DataWrite(cid, p), L2CAP_DW_SUCCESS);
  });
  controller_->Pump();
  controller_->Discard();
  // The peer is busy: its RNR stops the retransmission timer.
  AclIn(kHandleA, FrameBytes(cid, {S(L2CAP_FCR_SUP_RNR, 0), {}}));
  controller_->Pump();
  Btu([&] {
    l2c_ccb* c = l2cu_find_ccb_by_cid(nullptr, cid);
    EXPECT_TRUE(c->fcrb.remote_busy);
    EXPECT_FALSE(c->fcrb.retx_timer_ent.in_use);
    EXPECT_TRUE(l2c_fcr_is_flow_controlled(c));
  });
  TakeLog();
  // Maximum transmit 3: three time-outs poll, the fourth ends the channel.
  for (int i = 1; i <= 4; ++i) {
    Btu([&] {
      l2c_ccb* c = l2cu_find_ccb_by_cid(nullptr, cid);
      ASSERT_NE(c, nullptr) << i;
      l2c_csm_execute(c, L2CEVT_TIMEOUT, nullptr);
    });
    controller_->Pump();
    const std::vector<uint16_t> polls = SentS();
    if (i < 4) {
      EXPECT_EQ(polls, std::vector<uint16_t>{S(L2CAP_FCR_SUP_RR, 0, L2CAP_FCR_P_BIT)}) << i;
      EXPECT_TRUE(TakeLog().empty()) << i;
    }
  }
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"disconnect_ind 0040 0"});
}

// ---------------------------------------------------------------------------
// Channel mode negotiation.

class FcrModeTest : public L2capTest {
 protected:
  l2c_ccb* Ccb(uint8_t preferred, uint8_t allowed, uint32_t peer_features) {
    LinkUp(kPeerA, kHandleA);
    Register();
    const uint16_t cid = OpenChannel(kPeerA, kHandleA, kRemoteCid);
    l2c_ccb* c = nullptr;
    Btu([&] {
      c = l2cu_find_ccb_by_cid(nullptr, cid);
      c->chnl_state = CST_CONFIG;
      c->config_done = 0;
      c->ertm_info.preferred_mode = preferred;
      c->ertm_info.allowed_modes = allowed;
      c->p_lcb->peer_ext_fea = peer_features;
      c->max_rx_mtu = 1691;
      c->our_cfg.fcr.mode = preferred;
      c->our_cfg.fcr.tx_win_sz = 10;
      c->our_cfg.fcr.max_transmit = 3;
    });
    return c;
  }
  static l2c_cfg_info Req(uint8_t mode, uint16_t mps = 0) {
    l2c_cfg_info cfg{};
    cfg.fcr_present = TRUE;
    cfg.fcr.mode = mode;
    cfg.fcr.tx_win_sz = 10;
    cfg.fcr.max_transmit = 3;
    cfg.fcr.mps = mps;
    return cfg;
  }
};

TEST_F(FcrModeTest, OurRequestFallsBackToWhatThePeerCanDo) {
  struct Case {
    uint32_t features;
    uint8_t mode;
  };
  l2c_ccb* c = Ccb(L2CAP_FCR_STREAM_MODE, 0x19, 0x18);
  for (const Case k : {Case{0x18, L2CAP_FCR_STREAM_MODE}, Case{0x08, L2CAP_FCR_ERTM_MODE},
                       Case{0x00, L2CAP_FCR_BASIC_MODE}}) {
    Btu([&] {
      c->ertm_info.allowed_modes = 0x19;
      c->p_lcb->peer_ext_fea = k.features;
      l2c_cfg_info cfg = Req(L2CAP_FCR_STREAM_MODE);
      EXPECT_TRUE(l2c_fcr_adj_our_req_options(c, &cfg));
      EXPECT_EQ(cfg.fcr.mode, k.mode) << k.features;
      EXPECT_EQ(cfg.fcr_present != 0, k.mode != L2CAP_FCR_BASIC_MODE) << k.features;
    });
  }
}

TEST_F(FcrModeTest, OurMpsDefaultedCappedOrRefused) {
  l2c_ccb* c = Ccb(L2CAP_FCR_ERTM_MODE, 0x19, 0x18);
  Btu([&] {
    l2c_cfg_info cfg = Req(L2CAP_FCR_ERTM_MODE, 1685);
    EXPECT_TRUE(l2c_fcr_adj_our_req_options(c, &cfg));
    EXPECT_EQ(cfg.fcr.mps, 1679);
    cfg = Req(L2CAP_FCR_ERTM_MODE, 0);
    EXPECT_TRUE(l2c_fcr_adj_our_req_options(c, &cfg));
    EXPECT_EQ(cfg.fcr.mps, 1010);
    cfg = Req(L2CAP_FCR_ERTM_MODE, 1700);
    EXPECT_FALSE(l2c_fcr_adj_our_req_options(c, &cfg));
    cfg = Req(L2CAP_FCR_ERTM_MODE, 100);
    cfg.mtu_present = TRUE;
    cfg.mtu = 1692;
    EXPECT_FALSE(l2c_fcr_adj_our_req_options(c, &cfg)) << "MTU above the receive buffers";
  });
}

// The peer's request judged against our preference: accept (1), counter-
// propose once (0, our mode in the record) or disconnect (2).
struct PeerRow {
  const char* name;
  uint8_t preferred;
  uint8_t allowed;
  uint8_t peer_mode;
  uint8_t first;
  uint8_t counter_mode;  // when first is 0
  uint8_t second;        // the same request again
};

void PrintTo(const PeerRow& r, std::ostream* os) { *os << r.name; }

class FcrPeerReqTest : public FcrModeTest, public ::testing::WithParamInterface<PeerRow> {};

TEST_P(FcrPeerReqTest, Judged) {
  const PeerRow& r = GetParam();
  l2c_ccb* c = Ccb(r.preferred, r.allowed, 0x18);
  Btu([&] {
    l2c_cfg_info cfg = Req(r.peer_mode);
    EXPECT_EQ(l2c_fcr_process_peer_cfg_req(c, &cfg), r.first);
    if (r.first == L2CAP_PEER_CFG_UNACCEPTABLE) {
      EXPECT_TRUE(cfg.fcr_present);
      EXPECT_EQ(cfg.fcr.mode, r.counter_mode);
    }
    cfg = Req(r.peer_mode);
    EXPECT_EQ(l2c_fcr_process_peer_cfg_req(c, &cfg), r.second);
  });
}

const PeerRow kPeerRows[] = {
    {"BasicAccepted", L2CAP_FCR_ERTM_MODE, 0x19, L2CAP_FCR_BASIC_MODE, 1, 0, 1},
    {"BasicNotAllowedDisconnects", L2CAP_FCR_ERTM_MODE, 0x08, L2CAP_FCR_BASIC_MODE, 2, 0, 2},
    {"OurModeAccepted", L2CAP_FCR_ERTM_MODE, 0x19, L2CAP_FCR_ERTM_MODE, 1, 0, 1},
    {"FlowControlModeCounteredOnceThenDisconnected", L2CAP_FCR_ERTM_MODE, 0x19, 2, 0, L2CAP_FCR_ERTM_MODE, 2},
    {"StreamCounteredWithErtm", L2CAP_FCR_ERTM_MODE, 0x19, L2CAP_FCR_STREAM_MODE, 0, L2CAP_FCR_ERTM_MODE, 2},
    {"ErtmCounteredWithBasic", L2CAP_FCR_BASIC_MODE, 0x01, L2CAP_FCR_ERTM_MODE, 0, L2CAP_FCR_BASIC_MODE, 2},
    {"ErtmAcceptedWhenPreferringStream", L2CAP_FCR_STREAM_MODE, 0x19, L2CAP_FCR_ERTM_MODE, 1, 0, 1},
    {"ErtmNotAllowedWhenPreferringStream", L2CAP_FCR_STREAM_MODE, 0x11, L2CAP_FCR_ERTM_MODE, 2, 0, 2},
};

INSTANTIATE_TEST_SUITE_P(Modes, FcrPeerReqTest, ::testing::ValuesIn(kPeerRows),
                         [](const ::testing::TestParamInfo<PeerRow>& i) { return std::string(i.param.name); });

TEST_F(FcrModeTest, ErtmAnswerCarriesTimeoutsMpsAndOurWindow) {
  l2c_ccb* c = Ccb(L2CAP_FCR_ERTM_MODE, 0x19, 0x18);
  Btu([&] {
    l2c_cfg_info cfg = Req(L2CAP_FCR_ERTM_MODE, 0);
    cfg.fcr.tx_win_sz = 63;
    cfg.mtu_present = TRUE;
    cfg.mtu = 900;
    ASSERT_EQ(l2c_fcr_process_peer_cfg_req(c, &cfg), L2CAP_PEER_CFG_OK);
    l2c_cfg_info rsp{};
    l2c_fcr_adj_our_rsp_options(c, &rsp);
    EXPECT_TRUE(rsp.fcr_present);
    EXPECT_EQ(rsp.fcr.mode, L2CAP_FCR_ERTM_MODE);
    EXPECT_EQ(rsp.fcr.mps, 900) << "MPS 0 becomes the peer's MTU";
    EXPECT_EQ(rsp.fcr.mon_tout, 12000);
    EXPECT_EQ(rsp.fcr.rtrans_tout, 2000);
    EXPECT_EQ(rsp.fcr.tx_win_sz, 10) << "the peer's window lowered to ours";
  });
}

TEST_F(FcrModeTest, RefusalsFallFromStreamToErtmToBasic) {
  l2c_ccb* c = Ccb(L2CAP_FCR_STREAM_MODE, 0x19, 0x18);
  controller_->Discard();
  Btu([&] {
    l2c_cfg_info neg = Req(L2CAP_FCR_ERTM_MODE);
    neg.result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
    EXPECT_TRUE(l2c_fcr_renegotiate_chan(c, &neg));
    EXPECT_EQ(c->our_cfg.fcr.mode, L2CAP_FCR_ERTM_MODE);
  });
  std::vector<std::string> sig = SentSig();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0].substr(0, 2), "04") << "a new configuration request";
  Btu([&] {
    l2c_cfg_info neg = Req(L2CAP_FCR_STREAM_MODE);
    neg.result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
    EXPECT_TRUE(l2c_fcr_renegotiate_chan(c, &neg));
    EXPECT_EQ(c->our_cfg.fcr.mode, L2CAP_FCR_BASIC_MODE);
    EXPECT_EQ(neg.result, L2CAP_CFG_FAILED_NO_REASON) << "the tries are used up";
    // A refusal naming our own mode again is left to the caller.
    l2c_cfg_info same = Req(L2CAP_FCR_BASIC_MODE);
    same.result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
    EXPECT_FALSE(l2c_fcr_renegotiate_chan(c, &same));
  });
}

}  // namespace
}  // namespace l2cap_test
