// Data: reassembly of received fragments with its discards, the checks of
// a received packet, writes against the MTU and congestion, link quotas,
// segment grants and the round robin among a link's channels.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/gki.h"
#include "stack/btu/btu.h"
#include "tests/unit/l2cap/l2cap_fixture.h"

namespace l2cap_test {
namespace {

// A fragment as the HCI transport has it when its header is in: a pool-3
// buffer holding the 4-byte ACL header; the payload follows into the buffer
// the reassembly returns.
struct Frag {
  uint8_t pb;
  Bytes payload;
};

// Runs fragments through the reassembly helpers as the transport does and
// hands each delivered packet to L2CAP's receive path.
void Reassemble(const std::vector<Frag>& frags, int* delivered) {
  for (const Frag& f : frags) {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    ASSERT_NE(p, nullptr);
    p->event = MSG_CLASS_ACL_RX;
    p->offset = 0;
    p->layer_specific = 0;
    const uint16_t hdr = static_cast<uint16_t>(kHandleA | (f.pb << 12));
    uint8_t* d = bt_hdr_payload(p);
    d[0] = static_cast<uint8_t>(hdr);
    d[1] = static_cast<uint8_t>(hdr >> 8);
    d[2] = static_cast<uint8_t>(f.payload.size());
    d[3] = static_cast<uint8_t>(f.payload.size() >> 8);
    p->len = 4;
    BT_HDR* into = l2cap_link_chk_pkt_start(p);
    if (!into) continue;
    std::memcpy(bt_hdr_payload(into) + into->len, f.payload.data(), f.payload.size());
    into->len = static_cast<uint16_t>(into->len + f.payload.size());
    if (l2cap_link_chk_pkt_end()) {
      ++*delivered;
      l2c_rcv_acl_data(into);
    }
  }
}

Bytes Filled(size_t n, uint8_t v) { return Bytes(n, v); }

// Basic header for CID 0x0040 with the given L2CAP length, then n data bytes.
Bytes Basic(uint16_t l2_len, size_t n) {
  Bytes b;
  b.push_back(static_cast<uint8_t>(l2_len));
  b.push_back(static_cast<uint8_t>(l2_len >> 8));
  b.push_back(0x40);
  b.push_back(0x00);
  for (size_t i = 0; i < n; ++i) b.push_back(0xA5);
  return b;
}

struct ReasmRow {
  const char* name;
  std::vector<Frag> frags;
  int delivered;
  std::vector<std::string> log;
};
// A row prints as its name (so the test names stay the same from build to build).
void PrintTo(const ReasmRow& row, std::ostream* os) { *os << row.name; }

const ReasmRow kReasmRows[] = {
    {"StartAndContinuationMakeOnePacket", {{2, Basic(10, 4)}, {1, Filled(6, 0x5A)}}, 1, {"data_ind 0040 10"}},
    {"StartDiscardsAPartialPacket", {{2, Basic(10, 4)}, {2, Basic(3, 3)}}, 1, {"data_ind 0040 3"}},
    {"ContinuationWithoutStartDropped", {{1, Filled(6, 0x5A)}}, 0, {}},
    {"OverLimitDiscardsBoth", {{2, Basic(1800, 996)}, {1, Filled(700, 1)}, {1, Filled(100, 1)}}, 0, {}},
    {"LengthDisagreeingWithBasicHeaderDropped", {{2, Basic(2, 6)}}, 1, {}},
    {"ContinuationAfterCompletePacketDropped", {{2, Basic(2, 2)}, {1, Filled(2, 1)}}, 1, {"data_ind 0040 2"}},
    // The controller may cut inside the basic header: the first fragment
    // carries one byte, the rest follows.
    {"StartFragmentOfOneByte", {{2, Bytes{0x0A}}, {1, Bytes{0x00, 0x40, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}, 1,
     {"data_ind 0040 10"}},
    {"StartFragmentOfThreeBytes", {{2, Bytes{0x02, 0x00, 0x40}}, {1, Bytes{0x00, 7, 8}}}, 1, {"data_ind 0040 2"}},
};

class ReassemblyTest : public L2capTest, public ::testing::WithParamInterface<ReasmRow> {};

TEST_P(ReassemblyTest, DeliversOnlyWholePackets) {
  const ReasmRow& row = GetParam();
  Register();
  LinkUp(kPeerA, kHandleA);
  OpenChannel(kPeerA, kHandleA);
  int delivered = 0;
  Btu([&] { Reassemble(row.frags, &delivered); });
  EXPECT_EQ(delivered, row.delivered);
  EXPECT_EQ(TakeLog(), row.log);
  Btu([] { EXPECT_EQ(l2cu_find_lcb_by_handle(kHandleA)->p_hcit_rcv_acl, nullptr); });
}

INSTANTIATE_TEST_SUITE_P(Fragments, ReassemblyTest, ::testing::ValuesIn(kReasmRows),
                         [](const ::testing::TestParamInfo<ReasmRow>& i) { return std::string(i.param.name); });

// The stack task releases the link (its Disconnection Complete) while the
// HCI task is between a fragment's start check and its end check, writing
// the payload into the buffer the start check handed it: the buffer stays
// the HCI task's until it is done, the end check drops the packet and the
// transport leaves the buffer, and nothing is delivered or freed twice.
struct ReleaseRow {
  const char* name;
  std::vector<Frag> before;  // fragments fully handled first
  Frag written;              // the fragment being written at the release
};
void PrintTo(const ReleaseRow& row, std::ostream* os) { *os << row.name; }

class ReleaseMidFragmentTest : public L2capTest, public ::testing::WithParamInterface<ReleaseRow> {};

TEST_P(ReleaseMidFragmentTest, ReleaseNeverFreesWhatTheHciTaskWrites) {
  const ReleaseRow& row = GetParam();
  Register();
  LinkUp(kPeerA, kHandleA);
  OpenChannel(kPeerA, kHandleA);
  int delivered = 0;
  Btu([&] { Reassemble(row.before, &delivered); });
  EXPECT_EQ(delivered, 0);
  // The fragment's header is in; its payload is being written.
  BT_HDR* into = nullptr;
  hci_->Run([&] {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    ASSERT_NE(p, nullptr);
    p->event = MSG_CLASS_ACL_RX;
    p->offset = 0;
    p->layer_specific = 0;
    const uint16_t hdr = static_cast<uint16_t>(kHandleA | (row.written.pb << 12));
    uint8_t* d = bt_hdr_payload(p);
    d[0] = static_cast<uint8_t>(hdr);
    d[1] = static_cast<uint8_t>(hdr >> 8);
    d[2] = static_cast<uint8_t>(row.written.payload.size());
    d[3] = static_cast<uint8_t>(row.written.payload.size() >> 8);
    p->len = 4;
    into = l2cap_link_chk_pkt_start(p);
  });
  ASSERT_NE(into, nullptr);
  // The link goes in the stack task.
  controller_->Event(Hex("05 04 00 0100 13 (Disconnection Complete)"));
  TakeLog();
  bool done = true;
  hci_->Run([&] {
    std::memcpy(bt_hdr_payload(into) + into->len, row.written.payload.data(), row.written.payload.size());
    into->len = static_cast<uint16_t>(into->len + row.written.payload.size());
    done = l2cap_link_chk_pkt_end();
  });
  EXPECT_FALSE(done) << "a packet of a released link is never handed on";
  Btu([] {
    EXPECT_EQ(l2cb.p_hcit_orphan, nullptr);
    EXPECT_EQ(l2cb.p_cur_hcit_lcb, nullptr);
  });
}

const ReleaseRow kReleaseRows[] = {
    {"WhileAStartFragmentIsWritten", {}, {2, Basic(10, 4)}},
    {"WhileAContinuationIsWritten", {{2, Basic(10, 4)}}, {1, Filled(3, 0x5A)}},
};
INSTANTIATE_TEST_SUITE_P(Interleaved, ReleaseMidFragmentTest, ::testing::ValuesIn(kReleaseRows),
                         [](const ::testing::TestParamInfo<ReleaseRow>& i) { return std::string(i.param.name); });

// Received packets: each check drops, and routing reaches the channel.
TEST_F(L2capTest, ReceivedPacketChecks) {
  Register();
  LinkUp(kPeerA, kHandleA);
  OpenChannel(kPeerA, kHandleA);
  AclIn(kHandleA, Basic(3, 3));
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"data_ind 0040 3"});
  AclIn(kHandleA, Basic(4, 3));                                  // L2CAP length too long
  AclIn(kHandleA, Hex("0300 4500 aabbcc"));                      // unknown CID
  AclIn(kHandleA, Hex("02"));                                    // shorter than a basic header
  controller_->Acl(zml::test::AclBytes(kHandleA, 1, 0, Basic(3, 3)));  // continuation
  controller_->Acl(zml::test::AclBytes(0x0055, 2, 0, Basic(3, 3)));    // unknown handle
  AclIn(kHandleA, Basic(L2CAP_DEFAULT_MTU + 1, L2CAP_DEFAULT_MTU + 1));  // basic-mode SDU above our MTU
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
  AclIn(kHandleA, Basic(L2CAP_DEFAULT_MTU, L2CAP_DEFAULT_MTU));  // at our MTU
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"data_ind 0040 672"});
  EXPECT_EQ(SentSig(), std::vector<std::string>{});
}

// A connection request for a handle not yet known is held and answered
// once the link comes up.
TEST_F(L2capTest, RequestBeforeConnectionCompleteIsHeld) {
  Register();
  Sig(kHandleA, "02 05 0400 0110 7000");
  Btu([] { EXPECT_EQ(l2cb.rcv_hold_q.count, 1); });
  Btu([] { l2c_link_hci_conn_comp(0, kHandleA, kPeerA); });
  // The information request first, then the held request runs.
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
  Sig(kHandleA, "0b 02 0800 0200 0000 00000000");
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"connect_ind 0040 1001 05"});
}

// Packets for handles not yet known are held only up to a bound.
TEST_F(L2capTest, HoldQueueIsBounded) {
  Register();
  for (int i = 0; i < 20; ++i) Sig(static_cast<uint16_t>(0x0010 + i), "02 05 0400 0110 7000");
  Btu([] { EXPECT_EQ(l2cb.rcv_hold_q.count, 8); });
}

TEST_F(L2capTest, HeldPacketDroppedWhenTheLinkNeverComes) {
  Register();
  Sig(kHandleA, "02 05 0400 0110 7000");
  Seconds(2);
  Btu([] { EXPECT_EQ(l2cb.rcv_hold_q.count, 1); });
  Seconds(2);
  Btu([] { EXPECT_EQ(l2cb.rcv_hold_q.count, 0); });
}

BT_HDR* Sdu(size_t n) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  p->offset = 13;
  p->len = static_cast<uint16_t>(n);
  p->layer_specific = 0;
  std::memset(bt_hdr_payload(p), 0x3C, n);
  return p;
}

// Writes of 1 byte and of the peer's MTU go out; one byte more is refused.
TEST_F(L2capTest, WriteAgainstThePeersMtu) {
  Register();
  LinkUp(kPeerA, kHandleA);
  const uint16_t cid = OpenChannel(kPeerA, kHandleA);
  Btu([&] {
    EXPECT_EQ(L2CA_DataWrite(cid, Sdu(1)), L2CAP_DW_SUCCESS);
    EXPECT_EQ(L2CA_DataWrite(cid, Sdu(L2CAP_DEFAULT_MTU)), L2CAP_DW_SUCCESS);
    EXPECT_EQ(L2CA_DataWrite(cid, Sdu(L2CAP_DEFAULT_MTU + 1)), L2CAP_DW_FAILED);
  });
  const std::vector<std::string> sent = SentAcl();
  ASSERT_EQ(sent.size(), 2u);
  // Handle with boundary 00 (non-flushable value 0x2000), ACL length, basic header.
  EXPECT_EQ(sent[0], H("0120 0500 0100 7000 3c"));
  EXPECT_EQ(sent[1].substr(0, 16), H("0120 5301 a002 7000"));  // ACL length capped at 339
}

// A write the channel cannot send is freed and reported as failed: a
// basic-mode buffer without room for both headers, and a write before our
// direction is configured.
TEST_F(L2capTest, WriteThatIsNotSentFails) {
  Register();
  LinkUp(kPeerA, kHandleA);
  const uint16_t cid = OpenChannel(kPeerA, kHandleA);
  Btu([&] {
    for (uint16_t offset : {4, 7}) {
      BT_HDR* p = Sdu(3);
      p->offset = offset;
      EXPECT_EQ(L2CA_DataWrite(cid, p), L2CAP_DW_FAILED) << offset;
    }
    BT_HDR* p = Sdu(3);
    p->offset = 8;
    EXPECT_EQ(L2CA_DataWrite(cid, p), L2CAP_DW_SUCCESS);
    l2c_ccb* c = l2cu_find_ccb_by_cid(nullptr, cid);
    c->chnl_state = CST_CONFIG;
    c->config_done = IB_CFG_DONE;
    EXPECT_EQ(L2CA_DataWrite(cid, Sdu(3)), L2CAP_DW_FAILED) << "our direction is not configured";
    c->config_done = IB_CFG_DONE | OB_CFG_DONE;
    EXPECT_EQ(L2CA_DataWrite(cid, Sdu(3)), L2CAP_DW_SUCCESS);
    c->chnl_state = CST_W4_L2CAP_DISCONNECT_RSP;
    EXPECT_EQ(L2CA_DataWrite(cid, Sdu(3)), L2CAP_DW_FAILED) << "closing";
    c->chnl_state = CST_OPEN;
  });
  // The one accepted in configuration waits in the channel's queue.
  EXPECT_EQ(SentAcl().size(), 1u);
}

// Congestion on above the channel's quota, off at half of it.
TEST_F(L2capTest, CongestionOnAndOffAtTheThresholds) {
  Register();
  LinkUp(kPeerA, kHandleA);
  const uint16_t cid = OpenChannel(kPeerA, kHandleA);
  Btu([&] {
    l2cu_find_ccb_by_cid(nullptr, cid)->buff_quota = 2;
    l2cb.controller_xmit_window = 0;
    EXPECT_EQ(L2CA_DataWrite(cid, Sdu(10)), L2CAP_DW_SUCCESS);
    EXPECT_EQ(L2CA_DataWrite(cid, Sdu(10)), L2CAP_DW_SUCCESS);
    EXPECT_EQ(L2CA_DataWrite(cid, Sdu(10)), L2CAP_DW_CONGESTED);
    EXPECT_EQ(L2CA_DataWrite(cid, Sdu(10)), L2CAP_DW_FAILED);
  });
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"congestion 0040 1"});
  // Two credits back: two packets leave, one stays queued (= quota / 2).
  controller_->Event(zml::test::NumCompletedPacketsBytes(kHandleA, 2));
  EXPECT_EQ(SentAcl().size(), 2u);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"congestion 0040 0"});
  controller_->Event(zml::test::NumCompletedPacketsBytes(kHandleA, 2));
  EXPECT_EQ(SentAcl().size(), 1u);
}

// Twenty links in turn go down with packets the controller never
// acknowledged: the controller flushed them, so their buffers return to the
// window, and a new link still sends.
TEST_F(L2capTest, CreditsOfALinkThatWentDownReturnToTheWindow) {
  Register();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("link " + std::to_string(i));
    LinkUp(kPeerA, kHandleA);
    const uint16_t cid = OpenChannel(kPeerA, kHandleA);
    Btu([&] {
      for (int k = 0; k < 3; ++k) EXPECT_NE(L2CA_DataWrite(cid, Sdu(20)), L2CAP_DW_FAILED);
    });
    EXPECT_FALSE(SentAcl().empty());
    controller_->Event(Hex("05 04 00 0100 08 (Disconnection Complete: supervision timeout)"));
    TakeLog();
    Btu([] {
      EXPECT_EQ(l2cu_find_lcb_by_handle(kHandleA), nullptr);
      EXPECT_EQ(l2cb.controller_xmit_window, kAclBufs);
    });
  }
  LinkUp(kPeerB, kHandleB);
  const uint16_t cid = OpenChannel(kPeerB, kHandleB);
  Btu([&] { EXPECT_EQ(L2CA_DataWrite(cid, Sdu(5)), L2CAP_DW_SUCCESS); });
  const std::vector<std::string> sent = SentAcl();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], H("0220 0900 0500 7000 3c3c3c3c3c"));
  // A late count for the gone handle never lifts the window above the
  // controller's buffers.
  controller_->Event(zml::test::NumCompletedPacketsBytes(kHandleA, 5));
  Btu([] { EXPECT_LE(l2cb.controller_xmit_window, kAclBufs); });
}

// Link quotas: high-priority links get a fixed share, normal links a share
// each or one round-robin pool; never below zero.
struct QuotaRow {
  const char* name;
  uint16_t bufs;
  std::vector<uint8_t> priorities;
  std::vector<uint16_t> quotas;
  uint16_t rr_quota;
};
void PrintTo(const QuotaRow& row, std::ostream* os) { *os << row.name; }

const QuotaRow kQuotaRows[] = {
    {"OneHighTwoNormal8", 8, {1, 0, 0}, {4, 2, 2}, 0},
    {"FourNormal7", 7, {0, 0, 0, 0}, {2, 2, 2, 1}, 0},
    {"FourNormal3RoundRobin", 3, {0, 0, 0, 0}, {0, 0, 0, 0}, 3},
    {"TwoHighOneNormal5", 5, {1, 1, 0}, {2, 2, 1}, 0},
    {"NoBuffersOneHighOneNormal", 0, {1, 0}, {0, 1}, 0},
    {"NoBuffersTwoHigh", 0, {1, 1}, {0, 0}, 0},
};

class QuotaTest : public L2capTest, public ::testing::WithParamInterface<QuotaRow> {};

TEST_P(QuotaTest, SplitsTheControllersBuffers) {
  const QuotaRow& row = GetParam();
  Btu([&] {
    l2cb.num_lm_acl_bufs = row.bufs;
    std::vector<l2c_lcb*> links;
    for (size_t i = 0; i < row.priorities.size(); ++i) {
      BD_ADDR a = {0, 0, 0, 0, 0, static_cast<uint8_t>(i + 1)};
      l2c_lcb* l = l2cu_allocate_lcb(a, FALSE);
      l->acl_priority = row.priorities[i];
      links.push_back(l);
    }
    l2c_link_adjust_allocation();
    std::vector<uint16_t> got;
    for (l2c_lcb* l : links) got.push_back(l->link_xmit_quota);
    EXPECT_EQ(got, row.quotas);
    EXPECT_EQ(l2cb.round_robin_quota, row.rr_quota);
  });
}

INSTANTIATE_TEST_SUITE_P(Links, QuotaTest, ::testing::ValuesIn(kQuotaRows),
                         [](const ::testing::TestParamInfo<QuotaRow>& i) { return std::string(i.param.name); });

// A 1000-byte packet with 339-byte ACL data needs 3 segments; with 2
// credits 2 are granted, the rest goes after the segments-sent message.
TEST_F(L2capTest, LargePacketGetsTheSegmentsTheCreditsAllow) {
  Register();
  LinkUp(kPeerA, kHandleA);
  const uint16_t cid = OpenChannel(kPeerA, kHandleA);
  BT_HDR* sent_buf = nullptr;
  Btu([&] {
    // The information request of the link's start is still unacknowledged.
    l2cu_find_lcb_by_handle(kHandleA)->sent_not_acked = 0;
    l2cb.controller_xmit_window = 2;
    l2cu_find_ccb_by_cid(nullptr, cid)->peer_cfg.mtu = L2CAP_MTU_SIZE;
    // 992 bytes + basic header + ACL header = 1000.
    EXPECT_EQ(L2CA_DataWrite(cid, Sdu(992)), L2CAP_DW_SUCCESS);
    l2c_lcb* l = l2cu_find_lcb_by_handle(kHandleA);
    EXPECT_EQ(l2cb.controller_xmit_window, 0);
    EXPECT_EQ(l->sent_not_acked, 2);
    EXPECT_TRUE(l->partial_segment_being_sent);
  });
  // The HCI task got it with a grant of 2 segments.
  hci_->Run([&] { sent_buf = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2)); });
  ASSERT_NE(sent_buf, nullptr);
  EXPECT_EQ(sent_buf->len, 1000);
  EXPECT_EQ(sent_buf->layer_specific, 2);
  // The transport returns the remainder (322 bytes after its ACL header).
  Btu([&] {
    sent_buf->offset = static_cast<uint16_t>(sent_buf->offset + 2 * kAclDataLen);
    sent_buf->len = static_cast<uint16_t>(sent_buf->len - 2 * kAclDataLen);
    uint8_t* d = bt_hdr_payload(sent_buf);
    d[0] = static_cast<uint8_t>(kHandleA);
    d[1] = static_cast<uint8_t>(0x10 | (kHandleA >> 8));
    l2c_link_segments_xmitted(sent_buf);
    l2c_lcb* l = l2cu_find_lcb_by_handle(kHandleA);
    EXPECT_FALSE(l->partial_segment_being_sent);
    EXPECT_EQ(l->link_xmit_data_q.count, 1);  // waits for a credit
  });
  controller_->Event(zml::test::NumCompletedPacketsBytes(kHandleA, 2));
  const std::vector<std::string> sent = SentAcl();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 2u * (1000 - 2 * kAclDataLen + 4 - 4));
}

// Priority 0 is served 15 times before priority 2 gets its 5 turns.
TEST_F(L2capTest, RoundRobinServesPriorityZeroFirst) {
  Register();
  LinkUp(kPeerA, kHandleA);
  const uint16_t hi = OpenChannel(kPeerA, kHandleA, 0x0070);
  const uint16_t lo = OpenChannel(kPeerA, kHandleA, 0x0071);
  Btu([&] {
    EXPECT_TRUE(L2CA_SetTxPriority(hi, L2CAP_CHNL_PRIORITY_HIGH));
    EXPECT_TRUE(L2CA_SetTxPriority(lo, L2CAP_CHNL_PRIORITY_LOW));
    l2cb.controller_xmit_window = 0;
    for (int i = 0; i < 20; ++i) {
      EXPECT_NE(L2CA_DataWrite(lo, Sdu(1)), L2CAP_DW_FAILED);
      EXPECT_NE(L2CA_DataWrite(hi, Sdu(1)), L2CAP_DW_FAILED);
    }
    l2cb.num_lm_acl_bufs = 40;
    l2c_link_adjust_allocation();
    l2cb.controller_xmit_window = 20;
    l2c_link_check_send_pkts(l2cu_find_lcb_by_handle(kHandleA), nullptr, nullptr);
  });
  std::string order;
  for (const std::string& s : SentAcl()) order += s.substr(12, 2) == "70" ? 'H' : 'L';
  EXPECT_EQ(order, std::string(15, 'H') + std::string(5, 'L'));
}

}  // namespace
}  // namespace l2cap_test
