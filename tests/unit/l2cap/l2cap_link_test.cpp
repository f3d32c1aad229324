// Links and the link-level API: the idle time-out after the last channel,
// the timer after bonding, ping and its time-out, fixed channels, local
// loopback, the wait for a parked link, the flush time-out (conversion and the controller command, by
// the API and by our configuration request) and the desired role.
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/gki.h"
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_int.h"
#include "stack/btm/btm_pm.h"
#include "stack/btu/btu.h"
#include "tests/support/pool_hog.h"
#include "tests/unit/l2cap/l2cap_fixture.h"

namespace l2cap_test {
namespace {

constexpr uint16_t kDisconnect = 0x0406;
constexpr uint16_t kWriteFlushTimeout = 0x0C28;
constexpr uint16_t kAcceptConn = 0x0409;
constexpr uint16_t kCreateConn = 0x0405;

// The HCI commands with this opcode the stack sent since the last call (their
// parameters as hex); every other packet is dropped.
class LinkTest : public L2capTest {
 protected:
  std::vector<std::string> Sent(uint16_t opcode) {
    std::vector<std::string> out;
    for (const zml::test::SentPacket& p : controller_->TakeSent()) {
      if ((p.event & 0xFF00) != MSG_CLASS_HCI_CMD_TX || p.bytes.size() < 3) continue;
      if ((p.bytes[0] | p.bytes[1] << 8) != opcode) continue;
      out.push_back(zml::test::ToHex(Bytes(p.bytes.begin() + 3, p.bytes.end())));
    }
    return out;
  }
  uint8_t LinkState(uint16_t handle) {
    uint8_t st = 0xFF;
    Btu([&] {
      if (l2c_lcb* l = l2cu_find_lcb_by_handle(handle)) st = l->link_state;
    });
    return st;
  }
  // Releases the channel (the link's last dynamic one).
  void Release(uint16_t cid) {
    Btu([cid] { l2cu_release_ccb(l2cu_find_ccb_by_cid(nullptr, cid)); });
  }
};

// ---------------------------------------------------------------------------
// Idle time-out after the last dynamic channel.

struct IdleRow {
  const char* name;
  uint16_t timeout;
  int disconnect_after;  // seconds; -1 never
};
// A row prints as its name (so the test names stay the same from build to build).
void PrintTo(const IdleRow& row, std::ostream* os) { *os << row.name; }

class IdleTest : public LinkTest, public ::testing::WithParamInterface<IdleRow> {};

TEST_P(IdleTest, LastChannelGoneDisconnectsAfterTheIdleTimeout) {
  const IdleRow& row = GetParam();
  Register();
  LinkUp(kPeerA, kHandleA);
  const uint16_t cid = OpenChannel(kPeerA, kHandleA);
  Btu([&] { EXPECT_TRUE(L2CA_SetIdleTimeoutByBdAddr(kPeerA, row.timeout)); });
  Release(cid);
  if (row.disconnect_after == 0) {
    EXPECT_EQ(Sent(kDisconnect), std::vector<std::string>{"010013"});
    EXPECT_EQ(LinkState(kHandleA), LST_DISCONNECTING);
    return;
  }
  const int quiet = row.disconnect_after < 0 ? 200 : row.disconnect_after - 1;
  Seconds(quiet);
  EXPECT_TRUE(Sent(kDisconnect).empty()) << "too early";
  EXPECT_EQ(LinkState(kHandleA), LST_CONNECTED);
  if (row.disconnect_after < 0) {
    Btu([] { EXPECT_EQ(btu_remaining_time(&l2cu_find_lcb_by_handle(kHandleA)->timer_entry), 0u) << "timer stopped"; });
    return;
  }
  Seconds(1);
  EXPECT_EQ(Sent(kDisconnect), std::vector<std::string>{"010013"});
  EXPECT_EQ(LinkState(kHandleA), LST_DISCONNECTING);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, IdleTest,
                         ::testing::Values(IdleRow{"FourSeconds", 4, 4}, IdleRow{"Zero", 0, 0},
                                           IdleRow{"Never", 0xFFFF, -1}),
                         [](const ::testing::TestParamInfo<IdleRow>& i) { return std::string(i.param.name); });

// A channel that comes before the idle time-out keeps the link.
TEST_F(LinkTest, ChannelOpenedBeforeTheIdleTimeoutKeepsTheLink) {
  Register();
  LinkUp(kPeerA, kHandleA);
  Btu([] { L2CA_SetIdleTimeoutByBdAddr(kPeerA, 4); });
  Release(OpenChannel(kPeerA, kHandleA));
  Seconds(2);
  OpenChannel(kPeerA, kHandleA, 0x0071);
  Seconds(10);
  EXPECT_TRUE(Sent(kDisconnect).empty());
  EXPECT_EQ(LinkState(kHandleA), LST_CONNECTED);
}

// ---------------------------------------------------------------------------
// After bonding.

TEST_F(LinkTest, PostBondTimerDisconnectsAnIdleLinkAfterThreeSeconds) {
  LinkUp(kPeerA, kHandleA);
  BOOLEAN handled = FALSE;
  Btu([&] {
    l2cu_update_lcb_4_bonding(kPeerA, TRUE);
    handled = l2cu_start_post_bond_timer(kHandleA);
  });
  EXPECT_TRUE(handled);
  Btu([] { EXPECT_FALSE(l2cu_find_lcb_by_handle(kHandleA)->is_bonding); });
  Seconds(2);
  EXPECT_TRUE(Sent(kDisconnect).empty());
  Seconds(1);
  EXPECT_EQ(Sent(kDisconnect), std::vector<std::string>{"010013"});
  EXPECT_EQ(LinkState(kHandleA), LST_DISCONNECTING);
}

TEST_F(LinkTest, PostBondWithIdleTimeoutZeroDisconnectsAtOnce) {
  LinkUp(kPeerA, kHandleA);
  BOOLEAN handled = FALSE;
  Btu([&] {
    l2cu_find_lcb_by_handle(kHandleA)->idle_timeout = 0;
    handled = l2cu_start_post_bond_timer(kHandleA);
  });
  EXPECT_TRUE(handled);
  EXPECT_EQ(Sent(kDisconnect), std::vector<std::string>{"010013"});
  EXPECT_EQ(LinkState(kHandleA), LST_DISCONNECTING);
}

TEST_F(LinkTest, PostBondLeavesALinkWithChannelsAndUnknownHandles) {
  Register();
  LinkUp(kPeerA, kHandleA);
  OpenChannel(kPeerA, kHandleA);
  Btu([] {
    EXPECT_FALSE(l2cu_start_post_bond_timer(kHandleA));
    EXPECT_FALSE(l2cu_start_post_bond_timer(0x0777));
  });
  Seconds(10);
  EXPECT_TRUE(Sent(kDisconnect).empty());
}

// A link being bonded is not dropped when its last channel goes.
TEST_F(LinkTest, BondingLinkIgnoresTheIdleTimeout) {
  Register();
  LinkUp(kPeerA, kHandleA);
  const uint16_t cid = OpenChannel(kPeerA, kHandleA);
  Btu([] {
    L2CA_SetIdleTimeoutByBdAddr(kPeerA, 0);
    l2cu_update_lcb_4_bonding(kPeerA, TRUE);
  });
  Release(cid);
  EXPECT_TRUE(Sent(kDisconnect).empty());
  EXPECT_EQ(LinkState(kHandleA), LST_CONNECTED);
}

// ---------------------------------------------------------------------------
// Ping.

std::vector<int>& PingResults() {
  static std::vector<int> r;
  return r;
}
void ping_cb(uint8_t result) { PingResults().push_back(result); }

TEST_F(LinkTest, PingAnsweredOnceSecondRefusedTimeoutAfterThirtySeconds) {
  PingResults().clear();
  LinkUp(kPeerA, kHandleA);
  Btu([] {
    EXPECT_TRUE(L2CA_Ping(kPeerA, ping_cb));
    EXPECT_FALSE(L2CA_Ping(kPeerA, ping_cb)) << "a second ping while one is pending";
  });
  std::vector<std::string> sig = SentSig();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0].substr(0, 2), "08");
  EXPECT_EQ(sig[0].substr(4), "0000") << "no data";
  // The answer (any identifier) reports 0.
  Sig(kHandleA, "09 77 0000");
  Btu([] { EXPECT_EQ(PingResults(), std::vector<int>{0}); });

  // Unanswered: 2 after 30 s, not before; the link stays (no channels: it
  // goes on its idle time-out).
  Btu([] { EXPECT_TRUE(L2CA_Ping(kPeerA, ping_cb)); });
  SentSig();
  Seconds(29);
  Btu([] { EXPECT_EQ(PingResults().size(), 1u); });
  Seconds(1);
  Btu([] { EXPECT_EQ(PingResults(), (std::vector<int>{0, 2})); });
}

// The link's timer, the pending ping's and the send retry each keep their
// own deadline: a send retry neither cuts a ping's 30 s short nor stands in
// for the idle time-out of a link set never to idle.
void ParkState(uint8_t state) {
  for (uint8_t i = 0; i < MAX_L2CAP_LINKS; ++i)
    if (btm_cb.acl_db[i].in_use && bdcmp(btm_cb.acl_db[i].remote_addr, kPeerA) == 0)
      btm_cb.pm_mode_db[i].state = state;
}

TEST_F(LinkTest, SendRetryLeavesThePingItsThirtySeconds) {
  PingResults().clear();
  Register();
  LinkUp(kPeerA, kHandleA);
  const uint16_t cid = OpenChannel(kPeerA, kHandleA);
  Btu([&] {
    EXPECT_TRUE(L2CA_Ping(kPeerA, ping_cb));
    // A parked link with data waiting starts the 2 s send retry.
    ParkState(BTM_PM_MD_PARK);
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    p->offset = 13;
    p->len = 1;
    p->layer_specific = 0;
    bt_hdr_payload(p)[0] = 0x42;
    EXPECT_EQ(L2CA_DataWrite(cid, p), L2CAP_DW_SUCCESS);
    ParkState(BTM_PM_MD_ACTIVE);
  });
  controller_->TakeSent();
  Seconds(2);
  EXPECT_EQ(SentAcl().size(), 1u) << "sent on the retry";
  Btu([] { EXPECT_TRUE(PingResults().empty()) << "the retry is no ping time-out"; });
  Seconds(27);
  Btu([] { EXPECT_TRUE(PingResults().empty()); });
  Seconds(1);
  Btu([] { EXPECT_EQ(PingResults(), std::vector<int>{2}); });
}

TEST_F(LinkTest, SendRetryNeverDisconnectsALinkSetNeverToIdle) {
  Register();
  LinkUp(kPeerA, kHandleA);
  const uint16_t cid = OpenChannel(kPeerA, kHandleA);
  Btu([&] { EXPECT_TRUE(L2CA_SetIdleTimeoutByBdAddr(kPeerA, L2CAP_NO_IDLE_TIMEOUT)); });
  Release(cid);
  // No controller buffer free: the answer to the peer's echo waits for the retry.
  Btu([] { l2cb.controller_xmit_window = 0; });
  Sig(kHandleA, "08 31 0000");
  Btu([] { EXPECT_EQ(l2cu_find_lcb_by_handle(kHandleA)->link_xmit_data_q.count, 1); });
  Seconds(3);
  EXPECT_TRUE(Sent(kDisconnect).empty());
  EXPECT_EQ(LinkState(kHandleA), LST_CONNECTED);
  Btu([] { l2cb.controller_xmit_window = kAclBufs; });
}

// A peer that answers our echo request with a Command Reject has answered:
// the ping ends at once and its timer never ends the channels.
TEST_F(LinkTest, CommandRejectOfOurEchoEndsThePing) {
  PingResults().clear();
  Register();
  LinkUp(kPeerA, kHandleA);
  OpenChannel(kPeerA, kHandleA);
  Btu([] { EXPECT_TRUE(L2CA_Ping(kPeerA, ping_cb)); });
  const std::vector<std::string> sig = SentSig();
  ASSERT_EQ(sig.size(), 1u);
  const std::string id = sig[0].substr(2, 2);
  Sig(kHandleA, "01 " + id + " 0200 0000 (Command Reject: not understood)");
  Btu([] { EXPECT_EQ(PingResults(), std::vector<int>{0}); });
  Seconds(31);
  Btu([] {
    EXPECT_EQ(PingResults(), std::vector<int>{0});
    EXPECT_NE(l2cu_find_ccb_by_cid(nullptr, 0x0040), nullptr) << "the channel stays open";
  });
  EXPECT_TRUE(Sent(kDisconnect).empty());
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(LinkTest, PingWithoutLinkPagesThenEchoes) {
  PingResults().clear();
  Btu([] { EXPECT_TRUE(L2CA_Ping(kPeerA, ping_cb)); });
  const std::vector<std::string> pages = Sent(kCreateConn);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].substr(0, 12), "554433221100");
  Btu([] { l2c_link_hci_conn_comp(0, kHandleA, kPeerA); });
  controller_->Pump();
  bool echo = false;
  for (const std::string& s : SentSig()) echo = echo || s.substr(0, 2) == "08";
  EXPECT_TRUE(echo) << "echo request after the connection";
  Sig(kHandleA, "09 05 0000");
  Btu([] { EXPECT_EQ(PingResults(), std::vector<int>{0}); });
}

// ---------------------------------------------------------------------------
// Fixed channels.

struct FixedLog {
  std::vector<std::string> lines;
};
FixedLog& Fixed() {
  static FixedLog f;
  return f;
}
void fixed_link(const BD_ADDR, BOOLEAN connected, uint8_t reason) {
  Fixed().lines.push_back("link " + std::to_string(connected) + " " + std::to_string(reason));
}
void fixed_data(const BD_ADDR, BT_HDR* p) {
  Fixed().lines.push_back("data " + zml::test::ToHex(Bytes(bt_hdr_payload(p), bt_hdr_payload(p) + p->len)));
  GKI_freebuf(p);
}

TEST_F(LinkTest, FixedChannelConnectsSendsReceivesAndIsRemoved) {
  Fixed() = FixedLog{};
  l2c_fixed_chnl_reg reg{};
  reg.link_cb = fixed_link;
  reg.data_cb = fixed_data;
  reg.default_idle_tout = 0xFFFF;
  Btu([&] { EXPECT_TRUE(L2CA_RegisterFixedChannel(L2CAP_FIRST_FIXED_CHNL, &reg)); });
  // Link up; the peer announces fixed channels, then signalling and CID 3.
  Btu([] { l2c_link_hci_conn_comp(0, kHandleA, kPeerA); });
  controller_->Pump();
  SentSig();
  Sig(kHandleA, "0b 02 0800 0200 0000 80000000");
  std::vector<std::string> sig = SentSig();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0].substr(0, 2) + sig[0].substr(8), "0a0300") << "information request for the fixed channels";
  const std::string id = sig[0].substr(2, 2);
  Sig(kHandleA, Hex("0b" + id + "0c00 0300 0000 0a00000000000000"));
  controller_->Discard();
  Fixed().lines.clear();

  Btu([] {
    EXPECT_TRUE(L2CA_ConnectFixedChnl(L2CAP_FIRST_FIXED_CHNL, kPeerA));
    EXPECT_FALSE(L2CA_ConnectFixedChnl(0x0004, kPeerA)) << "not registered";
    EXPECT_FALSE(L2CA_ConnectFixedChnl(0x0007, kPeerA)) << "not a fixed channel";
  });
  Btu([] { EXPECT_EQ(Fixed().lines, std::vector<std::string>{"link 1 0"}); });

  // Sending: a basic frame on CID 3.
  Btu([] {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    p->offset = 13;
    p->len = 2;
    bt_hdr_payload(p)[0] = 0xAB;
    bt_hdr_payload(p)[1] = 0xCD;
    EXPECT_TRUE(L2CA_SendFixedChnlData(L2CAP_FIRST_FIXED_CHNL, kPeerA, p));
  });
  controller_->Pump();
  EXPECT_EQ(SentAcl(), std::vector<std::string>{"012006000200" "0300" "abcd"});

  // Receiving on CID 3 goes to the registration's data callback.
  AclIn(kHandleA, Hex("0300 0300 112233"));
  Btu([] { EXPECT_EQ(Fixed().lines.back(), "data 112233"); });

  Btu([] {
    EXPECT_TRUE(L2CA_RemoveFixedChnl(L2CAP_FIRST_FIXED_CHNL, kPeerA));
    EXPECT_FALSE(L2CA_RemoveFixedChnl(L2CAP_FIRST_FIXED_CHNL, kPeerA)) << "already removed";
  });
  Btu([] { l2cb.fixed_reg[0] = l2c_fixed_chnl_reg{}; });
}

TEST_F(LinkTest, FixedChannelThePeerDoesNotAnnounceIsRefused) {
  l2c_fixed_chnl_reg reg{};
  reg.link_cb = fixed_link;
  reg.data_cb = fixed_data;
  Btu([&] { EXPECT_TRUE(L2CA_RegisterFixedChannel(L2CAP_FIRST_FIXED_CHNL, &reg)); });
  LinkUp(kPeerA, kHandleA);  // extended features 0: no fixed channels
  Btu([] {
    EXPECT_FALSE(L2CA_ConnectFixedChnl(L2CAP_FIRST_FIXED_CHNL, kPeerA));
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    p->offset = 13;
    p->len = 1;
    // Refused: the buffer stays with the caller.
    EXPECT_FALSE(L2CA_SendFixedChnlData(L2CAP_FIRST_FIXED_CHNL, kPeerA, p));
    GKI_freebuf(p);
    l2cb.fixed_reg[0] = l2c_fixed_chnl_reg{};
  });
  EXPECT_TRUE(SentAcl().empty());
}

// ---------------------------------------------------------------------------
// Local loopback.

TEST_F(LinkTest, LocalLoopbackChannelIsOpenAtOnceWithoutAnyPdu) {
  Register();
  uint16_t cid = 0;
  const BD_ADDR loop = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  Btu([&] {
    cid = L2CA_LocalLoopbackReq(kPsm, 0x0055, loop);
    EXPECT_EQ(L2CA_LocalLoopbackReq(0x1234, 0x0056, kPeerB), 0) << "unregistered PSM";
  });
  ASSERT_NE(cid, 0);
  Btu([&] {
    const l2c_ccb* c = l2cu_find_ccb_by_cid(nullptr, cid);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->chnl_state, CST_OPEN);
    EXPECT_EQ(c->remote_cid, cid);
    EXPECT_EQ(c->config_done & (IB_CFG_DONE | OB_CFG_DONE), IB_CFG_DONE | OB_CFG_DONE);
    EXPECT_EQ(c->p_lcb->handle, 0x0055);
    EXPECT_EQ(c->p_lcb->link_state, LST_CONNECTED);
  });
  EXPECT_TRUE(controller_->TakeSent().empty()) << "no PDU, no command";
  // Data written goes out on the given handle to the channel's own CID.
  Btu([&] {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    p->offset = 13;
    p->len = 1;
    bt_hdr_payload(p)[0] = 0x42;
    EXPECT_EQ(L2CA_DataWrite(cid, p), L2CAP_DW_SUCCESS);
  });
  controller_->Pump();
  char cid_le[8];
  std::snprintf(cid_le, sizeof cid_le, "%02x%02x", cid & 0xFF, cid >> 8);
  const std::vector<std::string> acl = SentAcl();
  ASSERT_EQ(acl.size(), 1u);
  EXPECT_EQ(acl[0].substr(0, 2), "55") << acl[0];
  EXPECT_EQ(acl[0].substr(4), std::string("0500" "0100") + cid_le + "42");
}

// ---------------------------------------------------------------------------
// Power mode: a parked link with data queued is asked to go active and the
// sending is tried again 2 s later.

TEST_F(LinkTest, ParkedLinkIsAskedActiveAndSendsTwoSecondsLater) {
  Register();
  LinkUp(kPeerA, kHandleA);
  const uint16_t cid = OpenChannel(kPeerA, kHandleA);
  auto pm_state = [](uint8_t state) {
    for (uint8_t i = 0; i < MAX_L2CAP_LINKS; ++i)
      if (btm_cb.acl_db[i].in_use && bdcmp(btm_cb.acl_db[i].remote_addr, kPeerA) == 0)
        btm_cb.pm_mode_db[i].state = state;
  };
  Btu([&] {
    pm_state(BTM_PM_MD_PARK);
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    p->offset = 13;
    p->len = 1;
    p->layer_specific = 0;
    bt_hdr_payload(p)[0] = 0x42;
    EXPECT_EQ(L2CA_DataWrite(cid, p), L2CAP_DW_SUCCESS);
  });
  controller_->Pump();
  bool exit_park = false, acl = false;
  for (const zml::test::SentPacket& p : controller_->TakeSent()) {
    acl = acl || (p.event & 0xFF00) == MSG_CLASS_ACL_TX;
    exit_park = exit_park || ((p.event & 0xFF00) == MSG_CLASS_HCI_CMD_TX && p.bytes.size() >= 2 &&
                              (p.bytes[0] | p.bytes[1] << 8) == 0x0806);
  }
  EXPECT_TRUE(exit_park) << "Exit Park Mode asked";
  EXPECT_FALSE(acl) << "nothing sent while parked";
  Btu([&] { pm_state(BTM_PM_MD_ACTIVE); });
  Seconds(1);
  EXPECT_TRUE(SentAcl().empty());
  Seconds(1);
  EXPECT_EQ(SentAcl().size(), 1u) << "sent on the retry";
}

// ---------------------------------------------------------------------------
// Flush time-out.

struct FlushRow {
  const char* name;
  uint16_t ms;
  bool accepted;
  const char* slots;  // written, hex little-endian; "" none
  uint16_t stored;
};
void PrintTo(const FlushRow& row, std::ostream* os) { *os << row.name; }

class FlushTest : public LinkTest, public ::testing::WithParamInterface<FlushRow> {};

TEST_P(FlushTest, ConvertsToSlotsAndWritesTheController) {
  const FlushRow& row = GetParam();
  LinkUp(kPeerA, kHandleA);
  Btu([&] { EXPECT_EQ(L2CA_SetFlushTimeout(kPeerA, row.ms), row.accepted); });
  const std::vector<std::string> sent = Sent(kWriteFlushTimeout);
  if (*row.slots) {
    EXPECT_EQ(sent, std::vector<std::string>{std::string("0100") + row.slots});
  } else {
    EXPECT_TRUE(sent.empty());
  }
  Btu([&] { EXPECT_EQ(l2cu_find_lcb_by_handle(kHandleA)->link_flush_tout, row.stored); });
}

INSTANTIATE_TEST_SUITE_P(Values, FlushTest,
                         ::testing::Values(FlushRow{"ZeroIsInfinite", 0, true, "", 0xFFFF},
                                           FlushRow{"OneIsOneSlot", 1, true, "0100", 1},
                                           FlushRow{"Hundred", 100, true, "a000", 100},
                                           FlushRow{"LargestWritten", 1279, true, "ff07", 1279},
                                           FlushRow{"TooLargeRefused", 1280, false, "", 0xFFFF},
                                           FlushRow{"InfiniteUnchanged", 0xFFFF, true, "", 0xFFFF}),
                         [](const ::testing::TestParamInfo<FlushRow>& i) { return std::string(i.param.name); });

TEST_F(LinkTest, FlushTimeoutForEveryLinkAndForNone) {
  LinkUp(kPeerA, kHandleA);
  LinkUp(kPeerB, kHandleB);
  const BD_ADDR any = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Btu([&] { EXPECT_TRUE(L2CA_SetFlushTimeout(any, 1)); });
  EXPECT_EQ(Sent(kWriteFlushTimeout), (std::vector<std::string>{"01000100", "02000100"}));
  Btu([&] { EXPECT_TRUE(L2CA_SetFlushTimeout(kPeerA, 1)); });
  EXPECT_TRUE(Sent(kWriteFlushTimeout).empty()) << "unchanged";
  const BD_ADDR nobody = {0x00, 0x11, 0x22, 0x33, 0x44, 0x77};
  Btu([&] { EXPECT_FALSE(L2CA_SetFlushTimeout(nobody, 10)); });
}

// Our configuration request's flush time-out lowers the link's and is
// written when below 1280 ms.
TEST_F(LinkTest, ConfigRequestFlushTimeoutLowersTheLinksValue) {
  Register();
  LinkUp(kPeerA, kHandleA);
  const uint16_t cid = OpenChannel(kPeerA, kHandleA);
  Btu([&] {
    l2c_cfg_info cfg{};
    cfg.flush_to_present = TRUE;
    cfg.flush_to = 1500;
    EXPECT_TRUE(L2CA_ConfigReq(cid, &cfg));
  });
  EXPECT_TRUE(Sent(kWriteFlushTimeout).empty()) << "1500 ms is recorded, not written";
  Btu([] { EXPECT_EQ(l2cu_find_lcb_by_handle(kHandleA)->link_flush_tout, 1500); });
  Btu([&] {
    l2c_cfg_info cfg{};
    cfg.flush_to_present = TRUE;
    cfg.flush_to = 100;
    EXPECT_TRUE(L2CA_ConfigReq(cid, &cfg));
  });
  EXPECT_EQ(Sent(kWriteFlushTimeout), std::vector<std::string>{"0100a000"});
  Btu([] { EXPECT_EQ(l2cu_find_lcb_by_handle(kHandleA)->link_flush_tout, 100); });
}

// ---------------------------------------------------------------------------
// Desired role.

struct RoleRow {
  const char* name;
  uint8_t value;
  uint8_t role;           // returned and in force
  BOOLEAN disallow;       // after the call (from FALSE)
};
void PrintTo(const RoleRow& row, std::ostream* os) { *os << row.name; }

class RoleTest : public LinkTest, public ::testing::WithParamInterface<RoleRow> {};

TEST_P(RoleTest, SetsRoleAndSwitchPermission) {
  const RoleRow& row = GetParam();
  Btu([&] {
    l2cb.desire_role = 1;
    l2cb.disallow_switch = FALSE;
    if (row.value & 0x80 && !(row.value & 0x40)) l2cb.disallow_switch = TRUE;  // so the call must clear it
    EXPECT_EQ(L2CA_SetDesireRole(row.value), row.role);
    EXPECT_EQ(l2cb.desire_role, row.role);
    EXPECT_EQ(l2cb.disallow_switch, row.disallow);
  });
}

INSTANTIATE_TEST_SUITE_P(Values, RoleTest,
                         ::testing::Values(RoleRow{"AllowSwitchKeepsRole", 0x80, 1, FALSE},
                                           RoleRow{"ForbidSwitch", 0x40, 1, TRUE},
                                           RoleRow{"BothBitsChangeNothing", 0xC0, 1, FALSE},
                                           RoleRow{"Master", 0x00, 0, FALSE},
                                           RoleRow{"Slave", 0x01, 1, FALSE},
                                           RoleRow{"LargerValueKeepsRole", 0x05, 1, FALSE}),
                         [](const ::testing::TestParamInfo<RoleRow>& i) { return std::string(i.param.name); });

// The desired role answers an incoming connection from a peer that can
// switch roles; one that cannot is accepted as slave; with another link up
// the answer is master whatever the wish.
// The link priority goes to a controller of the maker (the company_id
// setting, 0xFFFF by default) as its vendor command 0xFC57: 3 bytes (handle,
// 0xFF high or 0x00 normal), or with HCI version 3 the handle of a high link
// or 0xFFFF. An unchanged priority sends nothing, and after a role switch
// only a high link is told again. Any other controller gets no command; the
// priority still steers the quotas.
TEST_F(LinkTest, AclPriorityVendorCommandGoesToTheMakersController) {
  constexpr uint16_t kVsc = 0xFC57;
  LinkUp(kPeerA, kHandleA);
  Btu([] {
    btm_cb.devcb.local_version.manufacturer = 0xFFFF;
    btm_cb.devcb.local_version.hci_version = 4;
    EXPECT_TRUE(L2CA_SetAclPriority(kPeerA, L2CAP_PRIORITY_HIGH));
    EXPECT_TRUE(L2CA_SetAclPriority(kPeerA, L2CAP_PRIORITY_HIGH));
    l2cu_set_acl_priority(kPeerA, L2CAP_PRIORITY_HIGH, TRUE);
    EXPECT_TRUE(L2CA_SetAclPriority(kPeerA, L2CAP_PRIORITY_NORMAL));
    l2cu_set_acl_priority(kPeerA, L2CAP_PRIORITY_NORMAL, TRUE);
  });
  EXPECT_EQ(Sent(kVsc), (std::vector<std::string>{"0100ff", "0100ff", "010000"}));
  Btu([] {
    btm_cb.devcb.local_version.hci_version = 3;
    EXPECT_TRUE(L2CA_SetAclPriority(kPeerA, L2CAP_PRIORITY_HIGH));
    EXPECT_TRUE(L2CA_SetAclPriority(kPeerA, L2CAP_PRIORITY_NORMAL));
    EXPECT_FALSE(L2CA_SetAclPriority(kPeerB, L2CAP_PRIORITY_HIGH)) << "no link";
  });
  EXPECT_EQ(Sent(kVsc), (std::vector<std::string>{"0100", "ffff", "ffff"}));
  Btu([] {
    btm_cb.devcb.local_version.manufacturer = 0x000F;
    EXPECT_TRUE(L2CA_SetAclPriority(kPeerA, L2CAP_PRIORITY_HIGH));
    EXPECT_EQ(l2cu_find_lcb_by_handle(kHandleA)->acl_priority, L2CAP_PRIORITY_HIGH);
    EXPECT_FALSE(L2CA_SetAclPriority(kPeerB, L2CAP_PRIORITY_HIGH));
  });
  EXPECT_TRUE(Sent(kVsc).empty()) << "another maker's controller";
}

// A channel opened while its link disconnects waits for a new page; when
// that page cannot be queued the channel's user hears of it.
TEST_F(LinkTest, ChannelWaitingForARestartThatCannotBeQueuedIsTold) {
  Register();
  LinkUp(kPeerA, kHandleA);
  uint16_t cid = 0;
  Btu([&] {
    l2cu_find_lcb_by_handle(kHandleA)->link_state = LST_DISCONNECTING;
    cid = L2CA_ConnectReq(kPsm, kPeerA);
    ASSERT_NE(cid, 0);
    zml::test::PoolHog hog = zml::test::PoolHog::Pool(HCI_CMD_POOL_ID);
    l2c_link_hci_disc_comp(kHandleA, 0x13);
  });
  char want[32];
  std::snprintf(want, sizeof(want), "connect_cfm %04x 0007", cid);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{want});
  Btu([&] {
    EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, cid), nullptr);
    EXPECT_EQ(l2cu_find_lcb_by_bd_addr(kPeerA), nullptr);
  });
  controller_->TakeSent();
}

// Connection Complete with status 0x09 (no more connections) while another
// link without channels is on its way down: the new link waits, its
// channel with it, and pages again when that link's disconnection completes.
TEST_F(LinkTest, NoMoreConnectionsHoldsThePageUntilALinkGoes) {
  Register();
  LinkUp(kPeerA, kHandleA);
  uint16_t cid = 0;
  Btu([&] {
    l2cu_find_lcb_by_handle(kHandleA)->link_role = HCI_ROLE_MASTER;  // no role switch asked first
    cid = L2CA_ConnectReq(kPsm, kPeerB);
  });
  ASSERT_NE(cid, 0);
  EXPECT_EQ(Sent(kCreateConn).size(), 1u);
  Btu([] { l2c_link_hci_conn_comp(0x09, 0xFFFF, kPeerB); });
  Btu([] {
    const l2c_lcb* l = l2cu_find_lcb_by_bd_addr(kPeerB);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->link_state, LST_CONNECT_HOLDING);
  });
  EXPECT_TRUE(Sent(kCreateConn).empty()) << "no page while held";
  EXPECT_TRUE(TakeLog().empty()) << "the channel waits";
  controller_->Event(Hex("05 04 00 0100 13 (Disconnection Complete of the idle link)"));
  const std::vector<std::string> pages = Sent(kCreateConn);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].substr(0, 12), "664433221100");
  Btu([&] {
    const l2c_lcb* l = l2cu_find_lcb_by_bd_addr(kPeerB);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->link_state, LST_CONNECTING);
    EXPECT_NE(l2cu_find_ccb_by_cid(nullptr, cid), nullptr);
  });
}

// A Connection Complete failing with "connection exists" for a peer whose
// link is up leaves that link, its channel and its data path alone.
TEST_F(LinkTest, FailedConnectionCompleteForAConnectedPeerLeavesTheLink) {
  Register();
  LinkUp(kPeerA, kHandleA);
  const uint16_t cid = OpenChannel(kPeerA, kHandleA);
  Btu([] { l2c_link_hci_conn_comp(0x0B, 0xFFFF, kPeerA); });
  EXPECT_EQ(LinkState(kHandleA), LST_CONNECTED);
  EXPECT_TRUE(TakeLog().empty()) << "no channel is told anything";
  AclIn(kHandleA, Hex("0300 4000 aabbcc"));
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"data_ind 0040 3"});
  Btu([&] { EXPECT_NE(l2cu_find_ccb_by_cid(nullptr, cid), nullptr); });
}

TEST_F(LinkTest, IncomingConnectionAcceptedWithTheDesiredRole) {
  Btu([] {
    tBTM_SEC_DEV_REC* rec = btm_find_or_alloc_dev(kPeerA);
    std::memset(rec->features, 0xFF, sizeof(rec->features));
    L2CA_SetDesireRole(0);
    EXPECT_TRUE(l2c_link_hci_conn_req(kPeerA));
  });
  EXPECT_EQ(Sent(kAcceptConn), std::vector<std::string>{"55443322110000"});
  Btu([] { l2cu_release_lcb(l2cu_find_lcb_by_bd_addr(kPeerA)); });
  Btu([] {
    L2CA_SetDesireRole(1);
    EXPECT_TRUE(l2c_link_hci_conn_req(kPeerA));
  });
  EXPECT_EQ(Sent(kAcceptConn), std::vector<std::string>{"55443322110001"});
  Btu([] { l2cu_release_lcb(l2cu_find_lcb_by_bd_addr(kPeerA)); });
  Btu([] {
    L2CA_SetDesireRole(0);
    EXPECT_TRUE(l2c_link_hci_conn_req(kPeerB));
  });
  EXPECT_EQ(Sent(kAcceptConn), std::vector<std::string>{"66443322110001"}) << "cannot switch: slave";
  Btu([] { l2cu_release_lcb(l2cu_find_lcb_by_bd_addr(kPeerB)); });
  Btu([] { L2CA_SetDesireRole(1); });
  LinkUp(kPeerA, kHandleA);
  Btu([] { EXPECT_TRUE(l2c_link_hci_conn_req(kPeerB)); });
  EXPECT_EQ(Sent(kAcceptConn), std::vector<std::string>{"66443322110000"}) << "another link is up: master";
}

}  // namespace
}  // namespace l2cap_test
