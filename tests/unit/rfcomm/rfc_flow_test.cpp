// The multiplexer, the DLC and the port layer driven end to end through the
// L2CAP double: opening as client and as server, flow control by credits and
// by the flow bit, every close path with its result, the collision of two
// multiplexer openings, and the port API's limits.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/unit/rfcomm/rfc_lower_double.h"

namespace rfc_test {
namespace {

std::vector<std::pair<int, uint16_t>> g_mgmt;
std::vector<uint32_t> g_events;
void Mgmt(uint32_t code, uint16_t handle) { g_mgmt.emplace_back(int(code), handle); }
void Events(uint32_t code, uint16_t) { g_events.push_back(code); }

// A frame as text: "SABME 2", "UA 0", "DM 4 F", "UIH 2 len 10 cr 3",
// "PN cmd 2 cl f0 k 7 n1 1685", "MSC rsp 2 sig 8d", "RPN cmd 2 mask 0c00", "NSC 43", "CREDIT 2 6".
std::string Describe(const Bytes& f) {
  char t[96];
  uint8_t dlci = f[0] >> 2, ctrl = f[1];
  size_t hdr = (f[2] & 1) ? 3 : 4;
  switch (ctrl & 0xEF) {
    case RFCOMM_SABME: snprintf(t, sizeof(t), "SABME %u", dlci); return t;
    case RFCOMM_UA: snprintf(t, sizeof(t), "UA %u", dlci); return t;
    case RFCOMM_DISC: snprintf(t, sizeof(t), "DISC %u", dlci); return t;
    case RFCOMM_DM: snprintf(t, sizeof(t), "DM %u%s", dlci, (ctrl & 0x10) ? " F" : ""); return t;
    default: break;
  }
  size_t len = (hdr == 3) ? (f[2] >> 1) : ((f[2] >> 1) | (f[3] << 7));
  if (dlci != 0) {
    int credits = (ctrl == 0xFF) ? f[hdr] : -1;
    if (credits >= 0 && len == 0) {
      snprintf(t, sizeof(t), "CREDIT %u %d", dlci, credits);
    } else if (credits >= 0) {
      snprintf(t, sizeof(t), "UIH %u len %zu cr %d", dlci, len, credits);
    } else {
      snprintf(t, sizeof(t), "UIH %u len %zu", dlci, len);
    }
    return t;
  }
  const uint8_t* m = f.data() + hdr;
  const char* kind = (m[0] & 0x02) ? "cmd" : "rsp";
  switch (m[0] & 0xFC) {
    case RFCOMM_MX_PN:
      snprintf(t, sizeof(t), "PN %s %u cl %02x k %u n1 %u", kind, m[2], m[3], m[9], m[6] | (m[7] << 8));
      return t;
    case RFCOMM_MX_MSC: snprintf(t, sizeof(t), "MSC %s %u sig %02x", kind, m[2] >> 2, m[3]); return t;
    case RFCOMM_MX_RPN:
      if ((m[1] >> 1) == 1) snprintf(t, sizeof(t), "RPN %s %u query", kind, m[2] >> 2);
      else snprintf(t, sizeof(t), "RPN %s %u fc %02x mask %02x%02x", kind, m[2] >> 2, m[5], m[9], m[8]);
      return t;
    case RFCOMM_MX_RLS: snprintf(t, sizeof(t), "RLS %s %u st %02x", kind, m[2] >> 2, m[3]); return t;
    case RFCOMM_MX_NSC: snprintf(t, sizeof(t), "NSC %02x", m[2]); return t;
    case RFCOMM_MX_FCON: snprintf(t, sizeof(t), "FCON %s", kind); return t;
    case RFCOMM_MX_FCOFF: snprintf(t, sizeof(t), "FCOFF %s", kind); return t;
    default: snprintf(t, sizeof(t), "MX %02x", m[0]); return t;
  }
}

class FlowTest : public RfcTest {
 public:
  using RfcTest::Fire;
  void SetUp() override {
    RfcTest::SetUp();
    g_mgmt.clear();
    g_events.clear();
  }
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const Bytes& f : TakeSent()) out.push_back(Describe(f));
    return out;
  }
  rfc_mcb* Mcb() { return &rfc_cb.mcb[rfc_cb.last_mux]; }
  rfc_port* Port(uint16_t h) { return &rfc_cb.port[h - 1]; }
  // Frames from the peer; `peer_init` says whether the peer opened the multiplexer.
  void FromPeer(uint8_t dlci, uint8_t control, const Bytes& info = {}, int credits = -1) {
    bool is_cmd = control == 0x3F || control == 0x53 || (control & 0xEF) == 0xEF;
    bool cr = peer_init_ ? is_cmd : !is_cmd;
    Receive(0x40, PeerFrame(dlci, cr, control, info, credits));
  }
  void MxFromPeer(uint8_t type, bool is_command, const Bytes& value) { FromPeer(0, 0xEF, MxMsg(type, is_command, value)); }
  void Config() {
    l2c_cfg_info cfg{};
    cfg.mtu_present = 1;
    cfg.mtu = 1691;
    RFCOMM_ConfigInd(0x40, &cfg);
    l2c_cfg_info cnf{};
    RFCOMM_ConfigCnf(0x40, &cnf);
  }
  static Bytes PnValue(uint8_t dlci, uint8_t cl, uint16_t n1, uint8_t k) {
    return {dlci, cl, 0, 0, uint8_t(n1), uint8_t(n1 >> 8), 0, k};
  }
  // A client port on server channel 1 up to an open DLC, MSC exchanged.
  uint16_t OpenClient(uint8_t cl = 0xE0, uint8_t k = 7, uint16_t uuid = 0x1101, uint16_t mtu = 0) {
    uint16_t h = 0;
    EXPECT_EQ(RFCOMM_CreateConnection(uuid, 1, false, mtu, kPeer, &h, Mgmt), PORT_SUCCESS);
    PORT_SetEventCallback(h, Events);
    PORT_SetEventMask(h, 0x3FFFF);
    RFCOMM_ConnectCnf(0x40, 0);
    Config();
    FromPeer(0, 0x73);  // UA to our SABME
    MxFromPeer(0x80, false, PnValue(2, cl, Port(h)->mtu, k));
    FromPeer(2, 0x73);  // UA to the DLC's SABME
    MxFromPeer(0xE0, true, {0x0B, 0x8D});
    MxFromPeer(0xE0, false, {0x0B, 0x8D});
    lower.sent.clear();
    lower.calls.clear();
    g_events.clear();
    return h;
  }
  // A server port on channel 1 that the peer (initiator) opens; MSC exchanged.
  uint16_t OpenServer(uint8_t cl = 0xF0, uint8_t k = 7) {
    uint16_t h = 0;
    EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 1, true, 0, kPeer, &h, Mgmt), PORT_SUCCESS);
    PORT_SetEventCallback(h, Events);
    PORT_SetEventMask(h, 0x3FFFF);
    peer_init_ = true;
    RFCOMM_ConnectInd(kPeer, 0x40, 3, 7);
    Config();
    FromPeer(0, 0x3F);
    MxFromPeer(0x80, true, PnValue(2, cl, 1000, k));
    FromPeer(2, 0x3F);
    MxFromPeer(0xE0, true, {0x0B, 0x8D});
    MxFromPeer(0xE0, false, {0x0B, 0x8D});
    lower.sent.clear();
    lower.calls.clear();
    g_events.clear();
    return h;
  }
  bool peer_init_ = false;
};

TEST_F(FlowTest, ClientOpensMultiplexerThenDlcThenExchangesModemStatus) {
  uint16_t h = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1, false, 0, kPeer, &h, Mgmt), PORT_SUCCESS);
  EXPECT_EQ(h, 2);  // the first port after start-up
  EXPECT_EQ(lower.calls, (std::vector<std::string>{"ConnectReq 3"}));
  lower.calls.clear();
  RFCOMM_ConnectCnf(0x40, 0);
  EXPECT_EQ(lower.calls, (std::vector<std::string>{"ConfigReq 0x40 mtu 1691"}));
  Config();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SABME 0"}));
  EXPECT_EQ(Mcb()->state, RFC_MX_STATE_SABME_WAIT_UA);
  FromPeer(0, 0x73);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"PN cmd 2 cl f0 k 7 n1 1685"}));
  lower.calls.clear();
  MxFromPeer(0x80, false, PnValue(2, 0xE0, 1000, 5));
  EXPECT_EQ(lower.calls, (std::vector<std::string>{"SecReq psm 3 orig 1 proto 3 chan 1"}));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SABME 2"}));
  EXPECT_EQ(Mcb()->flow, RFC_FC_CREDIT);
  EXPECT_EQ(Port(h)->peer_mtu, 1000);
  EXPECT_EQ(Port(h)->credit_tx, 5);
  FromPeer(2, 0x73);
  EXPECT_EQ(g_mgmt, (std::vector<std::pair<int, uint16_t>>{{PORT_SUCCESS, h}}));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"MSC cmd 2 sig 8d"}));
  MxFromPeer(0xE0, true, {0x0B, 0x8D});
  EXPECT_EQ(Sent(), (std::vector<std::string>{"MSC rsp 2 sig 8d"}));
  MxFromPeer(0xE0, false, {0x0B, 0x8D});
  EXPECT_EQ(Port(h)->port_ctrl_state & 0x07, 0x07);
  uint16_t n = 0;
  uint8_t data[3] = {1, 2, 3};
  ASSERT_EQ(PORT_WriteData(h, data, 3, &n), PORT_SUCCESS);
  EXPECT_EQ(n, 3);
  // Our credits ride on the first data frame: max 9 for MTU 1685, 7 granted in PN.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"UIH 2 len 3 cr 2"}));
}

// Data written before the peer's modem status is queued; a write after the
// peer's status but before the confirmation of ours goes behind it, never
// ahead of it: the bytes reach the peer in the order they were written.
TEST_F(FlowTest, DataWrittenBeforeTheModemStatusExchangeEndsKeepsItsOrder) {
  uint16_t h = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1, false, 0, kPeer, &h, Mgmt), PORT_SUCCESS);
  RFCOMM_ConnectCnf(0x40, 0);
  Config();
  FromPeer(0, 0x73);
  MxFromPeer(0x80, false, PnValue(2, 0xE0, 1000, 5));
  FromPeer(2, 0x73);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SABME 0", "PN cmd 2 cl f0 k 7 n1 1685", "SABME 2", "MSC cmd 2 sig 8d"}));
  // A whole frame's worth (the peer's MTU) before any modem status came.
  const std::vector<uint8_t> first(1000, 0x11), second(7, 0x22);
  uint16_t n = 0;
  ASSERT_EQ(PORT_WriteData(h, first.data(), uint16_t(first.size()), &n), PORT_SUCCESS);
  EXPECT_EQ(n, 1000);
  EXPECT_TRUE(Sent().empty());
  MxFromPeer(0xE0, true, {0x0B, 0x8D});  // the peer's status; ours not yet confirmed
  ASSERT_EQ(PORT_WriteData(h, second.data(), uint16_t(second.size()), &n), PORT_SUCCESS);
  EXPECT_EQ(n, 7);
  MxFromPeer(0xE0, false, {0x0B, 0x8D});
  std::vector<std::string> data;
  for (const std::string& f : Sent())
    if (f.rfind("UIH 2 ", 0) == 0) data.push_back(f.substr(0, f.find(" cr")));
  EXPECT_EQ(data, (std::vector<std::string>{"UIH 2 len 1000", "UIH 2 len 7"}));
}

TEST_F(FlowTest, ServerAcceptsThePeersMultiplexerAndDlc) {
  uint16_t h = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1, true, 0, kPeer, &h, Mgmt), PORT_SUCCESS);
  peer_init_ = true;
  RFCOMM_ConnectInd(kPeer, 0x40, 3, 7);
  EXPECT_EQ(lower.calls, (std::vector<std::string>{"ConnectRsp id 7 lcid 0x40 result 0", "ConfigReq 0x40 mtu 1691"}));
  Config();
  EXPECT_EQ(Mcb()->state, RFC_MX_STATE_WAIT_SABME);
  FromPeer(0, 0x3F);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"UA 0"}));
  MxFromPeer(0x80, true, PnValue(2, 0xF0, 1000, 3));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"PN rsp 2 cl e0 k 7 n1 1000"}));
  lower.calls.clear();
  FromPeer(2, 0x3F);
  EXPECT_EQ(lower.calls, (std::vector<std::string>{"SecReq psm 3 orig 0 proto 3 chan 1"}));
  // Our modem status goes out with the DLC: a peer may wait for it before its own.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"UA 2", "MSC cmd 2 sig 8d"}));
  EXPECT_EQ(g_mgmt, (std::vector<std::pair<int, uint16_t>>{{PORT_SUCCESS, h}}));
  MxFromPeer(0xE0, true, {0x0B, 0x8D});
  EXPECT_EQ(Sent(), (std::vector<std::string>{"MSC rsp 2 sig 8d"}));
  MxFromPeer(0xE0, false, {0x0B, 0x8D});
  uint16_t n = 0;
  uint8_t data[2] = {4, 5};
  PORT_WriteData(h, data, 2, &n);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"UIH 2 len 2 cr 2"}));
}

// The peer's PN decides the multiplexer's flow: only CL 0xF0 asks for
// credits; a reserved value is no request, and such a DLC's data frames
// carry no credit octet.
struct PnRow {
  uint8_t peer_cl;
  const char* answer;
  const char* data_frame;
};
class PeerPn : public FlowTest, public ::testing::WithParamInterface<PnRow> {};
TEST_P(PeerPn, OnlyTheCreditRequestTurnsCreditFlowOn) {
  const PnRow& r = GetParam();
  uint16_t h = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1, true, 0, kPeer, &h, Mgmt), PORT_SUCCESS);
  peer_init_ = true;
  RFCOMM_ConnectInd(kPeer, 0x40, 3, 7);
  Config();
  FromPeer(0, 0x3F);
  lower.sent.clear();
  MxFromPeer(0x80, true, PnValue(2, r.peer_cl, 1000, 3));
  EXPECT_EQ(Sent(), (std::vector<std::string>{r.answer}));
  FromPeer(2, 0x3F);
  MxFromPeer(0xE0, true, {0x0B, 0x8D});
  MxFromPeer(0xE0, false, {0x0B, 0x8D});
  lower.sent.clear();
  uint16_t n = 0;
  uint8_t data[2] = {4, 5};
  PORT_WriteData(h, data, 2, &n);
  EXPECT_EQ(Sent(), (std::vector<std::string>{r.data_frame}));
}
INSTANTIATE_TEST_SUITE_P(Rfc, PeerPn,
                         ::testing::Values(PnRow{0xF0, "PN rsp 2 cl e0 k 7 n1 1000", "UIH 2 len 2 cr 2"},
                                           PnRow{0x00, "PN rsp 2 cl 00 k 0 n1 1000", "UIH 2 len 2"},
                                           PnRow{0xB0, "PN rsp 2 cl 00 k 0 n1 1000", "UIH 2 len 2"},
                                           PnRow{0xE0, "PN rsp 2 cl 00 k 0 n1 1000", "UIH 2 len 2"}),
                         [](const ::testing::TestParamInfo<PnRow>& i) {
                           char t[16];
                           snprintf(t, sizeof(t), "Cl%02X", i.param.peer_cl);
                           return std::string(t);
                         });

TEST_F(FlowTest, CreditsGrantedWhenTheReaderHasConsumedDownToTheLowMark) {
  uint16_t h = OpenServer();
  ASSERT_EQ(Port(h)->credit_rx, 7);
  ASSERT_EQ(Port(h)->credit_rx_max, 9);
  for (int i = 0; i < 7; ++i) FromPeer(2, 0xEF, Bytes(10, uint8_t(i)));
  EXPECT_TRUE(Sent().empty());
  std::vector<std::string> after;
  for (int i = 0; i < 4; ++i) {
    BT_HDR* p = nullptr;
    ASSERT_EQ(PORT_Read(h, &p), PORT_SUCCESS);
    ASSERT_NE(p, nullptr);
    GKI_freebuf(p);
    after.push_back(std::to_string(i) + ":" + (Sent().empty() ? "-" : "credit"));
  }
  // Credits 7 → 3 (the low mark) after the 4th read: 6 granted, back at 9.
  EXPECT_EQ(after, (std::vector<std::string>{"0:-", "1:-", "2:-", "3:credit"}));
  EXPECT_EQ(Port(h)->credit_rx, 9);
}

TEST_F(FlowTest, CreditFrameCarriesTheGrantedCount) {
  uint16_t h = OpenServer();
  for (int i = 0; i < 4; ++i) FromPeer(2, 0xEF, Bytes(10, 1));
  uint8_t buf[64];
  uint16_t n = 0;
  ASSERT_EQ(PORT_ReadData(h, buf, sizeof(buf), &n), PORT_SUCCESS);
  EXPECT_EQ(n, 40);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"CREDIT 2 6"}));
}

TEST_F(FlowTest, ZeroCreditsHoldDataUntilTheFirstCreditFrame) {
  uint16_t h = OpenClient(0xE0, 0);
  uint16_t n = 0;
  uint8_t data[5] = {};
  PORT_WriteData(h, data, 5, &n);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Port(h)->tx.queue_size, 5u);
  FromPeer(2, 0xFF, {}, 2);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"UIH 2 len 5 cr 2"}));
  EXPECT_EQ(Port(h)->credit_tx, 1);
}

// The peer's credits run out: the frames beyond them wait in the port's
// queue, and the next credits frame sends exactly as many as it grants.
TEST_F(FlowTest, DataBeyondThePeersCreditsWaitsForItsNextCredits) {
  uint16_t h = OpenClient(0xE0, 2);
  uint8_t byte = 0x5A;
  uint16_t n = 0;
  // Two writes use the two credits; the third and fourth wait, joined in one buffer.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(PORT_WriteData(h, &byte, 1, &n), PORT_SUCCESS);
    EXPECT_EQ(n, 1);
  }
  EXPECT_EQ(Sent(), (std::vector<std::string>{"UIH 2 len 1 cr 2", "UIH 2 len 1"}));
  EXPECT_EQ(Port(h)->credit_tx, 0);
  EXPECT_TRUE(Port(h)->tx.peer_fc);
  EXPECT_EQ(Port(h)->tx.queue_size, 2u);
  FromPeer(2, 0xFF, {}, 1);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"UIH 2 len 2"}));
  EXPECT_EQ(Port(h)->credit_tx, 0);
  EXPECT_EQ(Port(h)->tx.queue_size, 0u);
}

// Credits a peer grants without end stop at the counter's top instead of
// wrapping round to a few.
TEST_F(FlowTest, PeersCreditsAreCappedNotWrapped) {
  uint16_t h = OpenClient(0xE0, 7);
  for (int i = 0; i < 258; ++i) FromPeer(2, 0xFF, {}, 255);
  EXPECT_EQ(Port(h)->credit_tx, 0xFFFF);  // the top of the 16-bit count
  uint8_t data[3] = {1, 2, 3};
  uint16_t n = 0;
  ASSERT_EQ(PORT_WriteData(h, data, 3, &n), PORT_SUCCESS);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"UIH 2 len 3 cr 2"}));
}

TEST_F(FlowTest, FrameOfPeerMtuCarriesNoCredits) {
  uint16_t h = OpenClient(0xE0, 7, 0x1101, 100);
  ASSERT_EQ(Port(h)->peer_mtu, 100);
  std::vector<uint8_t> data(100, 0x42);
  uint16_t n = 0;
  PORT_WriteData(h, data.data(), 100, &n);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"UIH 2 len 100"}));
}

TEST_F(FlowTest, FlowBitSetOnTheEleventhBufferAndClearedWhenReadDown) {
  uint16_t h = OpenServer(0x00, 0);
  ASSERT_EQ(Mcb()->flow, RFC_FC_TS710);
  for (int i = 0; i < 10; ++i) FromPeer(2, 0xEF, Bytes(10, 1));
  EXPECT_TRUE(Sent().empty());
  FromPeer(2, 0xEF, Bytes(10, 1));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"MSC cmd 2 sig 8f"}));
  for (int i = 0; i < 7; ++i) {
    BT_HDR* p = nullptr;
    PORT_Read(h, &p);
    GKI_freebuf(p);
  }
  EXPECT_TRUE(Sent().empty());  // 4 buffers left
  BT_HDR* p = nullptr;
  PORT_Read(h, &p);
  GKI_freebuf(p);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"MSC cmd 2 sig 8d"}));
}

TEST_F(FlowTest, PeersFcoffStopsWritersAndFconDrainsTheirQueues) {
  uint16_t h = OpenClient();
  MxFromPeer(0x60, true, {});
  EXPECT_EQ(Sent(), (std::vector<std::string>{"FCOFF rsp"}));
  EXPECT_EQ(g_events, (std::vector<uint32_t>{PORT_EV_FC}));
  uint16_t n = 0;
  uint8_t data[4] = {};
  PORT_WriteData(h, data, 4, &n);
  EXPECT_TRUE(Sent().empty());
  g_events.clear();
  MxFromPeer(0xA0, true, {});
  EXPECT_EQ(Sent(), (std::vector<std::string>{"FCON rsp", "UIH 2 len 4 cr 2"}));
  EXPECT_EQ(g_events, (std::vector<uint32_t>{PORT_EV_FC | PORT_EV_FCS | PORT_EV_TXCHAR | PORT_EV_TXEMPTY}));
}

// The user's view of the flow is the state its last flow event gave. Credits
// that open the flow and run out again in the same pass, and a write that
// sends queued buffers and so changes the flow, must both leave that view
// equal to the port's own state: a user that thinks the flow is on writes
// into a port that holds its data back until the port drops it.
TEST_F(FlowTest, TheUsersFlowViewFollowsCreditsThatComeAndRunOut) {
  uint16_t h = OpenClient(0xE0, 2);
  bool view_on = true;
  auto follow = [&] {
    for (uint32_t e : g_events)
      if (e & PORT_EV_FC) view_on = (e & PORT_EV_FCS) != 0;
    g_events.clear();
    return view_on == !Port(h)->tx.user_fc;
  };
  auto write = [&] {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(RFCOMM_DATA_POOL_ID));
    ASSERT_NE(p, nullptr);
    p->offset = RFCOMM_DATA_OFFSET;
    p->len = 10;
    std::memset(bt_hdr_payload(p), 0x33, 10);
    ASSERT_EQ(PORT_Write(h, p), PORT_SUCCESS);
  };
  for (int i = 0; i < 4; ++i) write();  // two go out on the two credits, two wait
  EXPECT_TRUE(follow());
  EXPECT_FALSE(view_on);
  FromPeer(2, 0xFF, {}, 1);  // one credit: one buffer out, the flow stops again
  EXPECT_EQ(Sent().size(), 3u);
  EXPECT_TRUE(follow()) << "the port holds data back while its user was told to write";
  EXPECT_FALSE(view_on);
  FromPeer(2, 0xFF, {}, 5);  // enough for the last one and more
  EXPECT_TRUE(follow());
  EXPECT_TRUE(view_on);
  EXPECT_EQ(Port(h)->tx.queue_size, 0u);
}

struct CloseRow {
  const char* name;
  std::function<void(FlowTest*, uint16_t)> act;
  int result;
  std::vector<std::string> frames;
  friend void PrintTo(const CloseRow& r, std::ostream* os) { *os << r.name; }
};

class ClosePaths : public FlowTest, public ::testing::WithParamInterface<CloseRow> {};

TEST_P(ClosePaths, ManagementCallbackGetsTheResult) {
  const CloseRow& row = GetParam();
  uint16_t h = OpenClient();
  g_mgmt.clear();
  row.act(this, h);
  EXPECT_EQ(g_mgmt, (std::vector<std::pair<int, uint16_t>>{{row.result, h}}));
  EXPECT_EQ(Sent(), row.frames);
  EXPECT_FALSE(rfc_cb.port[h - 1].in_use);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc, ClosePaths,
    ::testing::Values(
        CloseRow{"UserCloseAfterUa",
                 [](FlowTest* t, uint16_t h) {
                   RFCOMM_RemoveConnection(h);
                   t->FromPeer(2, 0x73);
                 },
                 PORT_CLOSED, {"DISC 2", "DISC 0"}},
        CloseRow{"UserCloseUnansweredDisc",
                 [](FlowTest* t, uint16_t h) {
                   RFCOMM_RemoveConnection(h);
                   t->Fire(&t->Port(h)->rfc_tle);
                 },
                 PORT_CLOSED, {"DISC 2"}},
        CloseRow{"PeerDisc", [](FlowTest* t, uint16_t) { t->FromPeer(2, 0x53); }, PORT_CLOSED, {"UA 2"}},
        CloseRow{"PeerDm", [](FlowTest* t, uint16_t) { t->FromPeer(2, 0x1F); }, PORT_CLOSED, {}},
        CloseRow{"PeerDiscOfMultiplexer", [](FlowTest* t, uint16_t) { t->FromPeer(0, 0x53); },
                 PORT_PEER_CONNECTION_FAILED, {"UA 0"}},
        CloseRow{"L2capChannelLost", [](FlowTest*, uint16_t) { RFCOMM_DisconnectInd(0x40, 1); },
                 PORT_PEER_CONNECTION_FAILED, {}},
        CloseRow{"UnansweredRls",
                 [](FlowTest* t, uint16_t h) {
                   PORT_SendError(h, 0x02);
                   t->Fire(&t->Port(h)->rfc_tle);
                 },
                 PORT_PEER_TIMEOUT, {"RLS cmd 2 st 03"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A user close while the port still holds written data that waits for the
// peer's modem status: the data goes out as soon as the DLC may carry it, and
// the DISC after it. Without an answer the close goes on when its timer ends.
TEST_F(FlowTest, UserCloseSendsQueuedDataBeforeTheDisc) {
  uint16_t h = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1, false, 0, kPeer, &h, Mgmt), PORT_SUCCESS);
  RFCOMM_ConnectCnf(0x40, 0);
  Config();
  FromPeer(0, 0x73);
  MxFromPeer(0x80, false, PnValue(2, 0xE0, 1000, 5));
  FromPeer(2, 0x73);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SABME 0", "PN cmd 2 cl f0 k 7 n1 1685", "SABME 2", "MSC cmd 2 sig 8d"}));
  const uint8_t one[3] = {'o', 'n', 'e'};
  uint16_t n = 0;
  ASSERT_EQ(PORT_WriteData(h, one, 3, &n), PORT_SUCCESS);
  ASSERT_EQ(n, 3);
  g_mgmt.clear();
  ASSERT_EQ(RFCOMM_RemoveConnection(h), PORT_SUCCESS);
  EXPECT_TRUE(Sent().empty());
  ASSERT_EQ(lower.timers.count(&Port(h)->rfc_tle), 1u);
  EXPECT_GT(lower.timers[&Port(h)->rfc_tle], 0u);
  // The closed port takes no more writes.
  EXPECT_EQ(PORT_WriteData(h, one, 3, &n), PORT_CLOSED);
  EXPECT_EQ(n, 0);
  MxFromPeer(0xE0, true, {0x0B, 0x8D});
  MxFromPeer(0xE0, false, {0x0B, 0x8D});
  EXPECT_EQ(Sent(), (std::vector<std::string>{"MSC rsp 2 sig 8d", "UIH 2 len 3 cr 2", "DISC 2"}));
  EXPECT_TRUE(g_mgmt.empty());
  FromPeer(2, 0x73);
  EXPECT_EQ(g_mgmt, (std::vector<std::pair<int, uint16_t>>{{PORT_CLOSED, h}}));
  EXPECT_FALSE(Port(h)->in_use);
}

TEST_F(FlowTest, UserCloseWithDataThePeerNeverTakesGoesOnAfterItsTimer) {
  uint16_t h = OpenClient(0xE0, 0);  // no credits from the peer: the data cannot go
  const uint8_t one[3] = {'o', 'n', 'e'};
  uint16_t n = 0;
  ASSERT_EQ(PORT_WriteData(h, one, 3, &n), PORT_SUCCESS);
  EXPECT_TRUE(Sent().empty());
  g_mgmt.clear();
  ASSERT_EQ(RFCOMM_RemoveConnection(h), PORT_SUCCESS);
  EXPECT_TRUE(Sent().empty());
  Fire(&Port(h)->rfc_tle);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"DISC 2"}));
  FromPeer(2, 0x73);
  EXPECT_EQ(g_mgmt, (std::vector<std::pair<int, uint16_t>>{{PORT_CLOSED, h}}));
  EXPECT_FALSE(Port(h)->in_use);
}

TEST_F(FlowTest, PeerDiscWithUnreadDataReleasesAfterItsTimer) {
  uint16_t h = OpenClient();
  FromPeer(2, 0xEF, {1, 2});
  g_mgmt.clear();
  FromPeer(2, 0x53);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"UA 2"}));
  EXPECT_TRUE(g_mgmt.empty());
  ASSERT_EQ(lower.timers[&Port(h)->rfc_tle], 3u);
  Fire(&Port(h)->rfc_tle);
  EXPECT_EQ(g_mgmt, (std::vector<std::pair<int, uint16_t>>{{PORT_PEER_TIMEOUT, h}}));
}

TEST_F(FlowTest, RefusedOpenAndRefusedSecurityGiveStartFailed) {
  uint16_t h = 0;
  lower.next_lcid = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1, false, 0, kPeer, &h, Mgmt), PORT_SUCCESS);
  EXPECT_EQ(g_mgmt, (std::vector<std::pair<int, uint16_t>>{{PORT_START_FAILED, h}}));
  EXPECT_FALSE(Port(h)->in_use);
  g_mgmt.clear();
  lower.next_lcid = 0x40;
  lower.sec_result = 10;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1, false, 0, kPeer, &h, Mgmt), PORT_SUCCESS);
  RFCOMM_ConnectCnf(0x40, 0);
  Config();
  FromPeer(0, 0x73);
  MxFromPeer(0x80, false, PnValue(2, 0xE0, 1000, 5));
  EXPECT_EQ(g_mgmt, (std::vector<std::pair<int, uint16_t>>{{PORT_START_FAILED, h}}));
  // The multiplexer goes at once with its last DLC refused.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SABME 0", "PN cmd 2 cl f0 k 7 n1 1685", "DISC 0"}));
}

// Our side opened L2CAP and the peer refused our configuration: the
// channel is disconnected by its own id before the block goes.
TEST_F(FlowTest, RefusedConfigurationDisconnectsTheChannelItOpened) {
  uint16_t h = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1, false, 0, kPeer, &h, Mgmt), PORT_SUCCESS);
  RFCOMM_ConnectCnf(0x40, 0);
  lower.calls.clear();
  l2c_cfg_info refused{};
  refused.result = 1;
  RFCOMM_ConfigCnf(0x40, &refused);
  EXPECT_EQ(lower.calls, (std::vector<std::string>{"DisconnectReq 0x40"}));
  EXPECT_EQ(g_mgmt, (std::vector<std::pair<int, uint16_t>>{{PORT_START_FAILED, h}}));
  EXPECT_FALSE(Port(h)->in_use);
  EXPECT_EQ(Mcb()->state, RFC_MX_STATE_IDLE);
}

// The peer opens a second L2CAP channel while our multiplexer to it stands
// idle: the channel is refused and the multiplexer keeps its idle timer.
TEST_F(FlowTest, RefusedSecondChannelLeavesTheIdleTimerRunning) {
  OpenClient();
  FromPeer(2, 0x53);  // the last DLC goes: 2 s until the multiplexer closes
  TakeSent();
  ASSERT_EQ(lower.timers.count(&Mcb()->tle), 1u);
  lower.calls.clear();
  RFCOMM_ConnectInd(kPeer, 0x41, 3, 9);
  EXPECT_EQ(lower.calls, (std::vector<std::string>{"ConnectRsp id 9 lcid 0x41 result 4"}));
  ASSERT_EQ(lower.timers.count(&Mcb()->tle), 1u);
  EXPECT_EQ(lower.timers[&Mcb()->tle], 2u);
  Fire(&Mcb()->tle);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"DISC 0"}));
}

// A client port made while the peer is still opening the multiplexer to us
// negotiates its DLC as soon as the multiplexer is up, on the odd DLCI of
// the acceptor, with its own timer.
TEST_F(FlowTest, ClientPortMadeWhileThePeerOpensTheMultiplexerSendsItsPn) {
  peer_init_ = true;
  RFCOMM_ConnectInd(kPeer, 0x40, 3, 7);
  Config();
  ASSERT_EQ(Mcb()->state, RFC_MX_STATE_WAIT_SABME);
  uint16_t h = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1, false, 0, kPeer, &h, Mgmt), PORT_SUCCESS);
  EXPECT_EQ(Port(h)->dlci, 3);
  EXPECT_TRUE(Sent().empty());
  FromPeer(0, 0x3F);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"UA 0", "PN cmd 3 cl f0 k 7 n1 1685"}));
  ASSERT_EQ(lower.timers.count(&Port(h)->rfc_tle), 1u);
  EXPECT_EQ(lower.timers[&Port(h)->rfc_tle], 20u);
}

TEST_F(FlowTest, ServerRefusedBySecurityKeepsListeningAndReportsNothing) {
  uint16_t h = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1, true, 0, kPeer, &h, Mgmt), PORT_SUCCESS);
  lower.sec_result = 10;
  peer_init_ = true;
  RFCOMM_ConnectInd(kPeer, 0x40, 3, 7);
  Config();
  FromPeer(0, 0x3F);
  FromPeer(2, 0x3F);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"UA 0", "DM 2 F", "DISC 0"}));
  EXPECT_TRUE(g_mgmt.empty());
  EXPECT_TRUE(Port(h)->in_use);
  EXPECT_EQ(Port(h)->state, PORT_STATE_OPENING);
  EXPECT_EQ(Port(h)->p_mcb, nullptr);
}

TEST_F(FlowTest, UnknownDlciFramesDrawDm) {
  OpenClient();
  FromPeer(6, 0xEF, {1});
  FromPeer(6, 0x53);
  FromPeer(6, 0x3F);
  FromPeer(6, 0x73);  // a response is dropped
  EXPECT_EQ(Sent(), (std::vector<std::string>{"DM 6", "DM 6 F", "DM 6 F"}));
}

TEST_F(FlowTest, DialUpPortFallsBackFromRtrToRtcToNone) {
  uint16_t h = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1103, 1, false, 0, kPeer, &h, Mgmt), PORT_SUCCESS);
  RFCOMM_ConnectCnf(0x40, 0);
  Config();
  FromPeer(0, 0x73);
  MxFromPeer(0x80, false, PnValue(2, 0xE0, 1000, 5));
  TakeSent();
  FromPeer(2, 0x73);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"RPN cmd 2 query"}));
  Bytes values{0x0B, 3, 3, 0, 0x11, 0x13, 0x7F, 0x3F};
  MxFromPeer(0x90, false, values);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"RPN cmd 2 fc 0c mask 0c00"}));
  values[6] = 0x00, values[7] = 0x00;
  MxFromPeer(0x90, false, values);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"RPN cmd 2 fc 30 mask 3000"}));
  MxFromPeer(0x90, false, values);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"MSC cmd 2 sig 0d"}));
  EXPECT_EQ(Port(h)->peer_port_pars.fc_type, 0);
}

TEST_F(FlowTest, CollisionLostToTheTimerRetriesAsAcceptorOnOddDlci) {
  uint16_t h = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1, false, 0, kPeer, &h, Mgmt), PORT_SUCCESS);
  EXPECT_EQ(Port(h)->dlci, 2);
  lower.calls.clear();
  RFCOMM_ConnectInd(kPeer, 0x41, 3, 9);
  EXPECT_TRUE(lower.calls.empty());  // held back
  uint32_t wait = lower.timers[&Mcb()->tle];
  EXPECT_GE(wait, 2u);
  EXPECT_LE(wait, 11u);
  Fire(&Mcb()->tle);
  EXPECT_EQ(lower.calls, (std::vector<std::string>{"DisconnectReq 0x40", "ConnectRsp id 9 lcid 0x41 result 0",
                                                   "ConfigReq 0x41 mtu 1691"}));
  EXPECT_EQ(Port(h)->dlci, 3);
  EXPECT_FALSE(Mcb()->is_initiator);
  l2c_cfg_info cfg{};
  RFCOMM_ConfigInd(0x41, &cfg);
  RFCOMM_ConfigCnf(0x41, &cfg);
  peer_init_ = true;
  Receive(0x41, PeerFrame(0, true, 0x3F, {}));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"UA 0", "PN cmd 3 cl f0 k 7 n1 1685"}));
}

// Both collision waits ran out together: each side dropped its own channel
// and accepted the other's, which the other had just dropped, so the
// channel we accepted goes before it is configured. The port still wants
// the peer: the multiplexer connects again as initiator (the port back on
// its even DLCI), collides afresh and this time wins by its confirmation;
// after a few such rounds the port is told the open failed.
TEST_F(FlowTest, CollisionWhoseWaitsRanOutTogetherConnectsAgain) {
  uint16_t h = 0;
  lower.next_lcid = 0x44;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1, false, 0, kPeer, &h, Mgmt), PORT_SUCCESS);
  RFCOMM_ConnectInd(kPeer, 0x41, 3, 9);
  Fire(&Mcb()->tle);
  EXPECT_EQ(Port(h)->dlci, 3);
  lower.calls.clear();
  lower.next_lcid = 0x40;
  RFCOMM_DisconnectInd(0x41, true);
  EXPECT_EQ(lower.calls, (std::vector<std::string>{"DisconnectRsp 0x41", "ConnectReq 3"}));
  EXPECT_EQ(Port(h)->dlci, 2);
  EXPECT_TRUE(Mcb()->is_initiator);
  EXPECT_EQ(Mcb()->state, RFC_MX_STATE_WAIT_CONN_CNF);
  EXPECT_TRUE(g_mgmt.empty());
  // The new attempts cross again; our confirmation comes first this time.
  RFCOMM_ConnectInd(kPeer, 0x43, 3, 10);
  lower.calls.clear();
  RFCOMM_ConnectCnf(0x40, 0);
  EXPECT_EQ(lower.calls, (std::vector<std::string>{"ConnectRsp id 10 lcid 0x43 result 4", "ConfigReq 0x40 mtu 1691"}));
  Config();
  TakeSent();
  FromPeer(0, 0x73);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"PN cmd 2 cl f0 k 7 n1 1685"}));
}

TEST_F(FlowTest, CollisionsThatKeepCrossingEndTheOpen) {
  uint16_t h = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1, false, 0, kPeer, &h, Mgmt), PORT_SUCCESS);
  uint16_t lcid = 0x40;  // channel ids from 0x004A on are never mapped
  for (int round = 0; round <= RFC_COLLISION_RETRIES; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(g_mgmt.empty());
    RFCOMM_ConnectInd(kPeer, uint16_t(lcid + 1), 3, uint8_t(9 + round));
    Fire(&Mcb()->tle);
    lower.next_lcid = uint16_t(lcid + 2);
    RFCOMM_DisconnectInd(uint16_t(lcid + 1), true);
    lcid = uint16_t(lcid + 2);
  }
  ASSERT_EQ(g_mgmt.size(), 1u);
  EXPECT_NE(g_mgmt[0].first, int(PORT_SUCCESS));
}

TEST_F(FlowTest, CollisionWonByOurConfirmationRefusesThePeers) {
  uint16_t h = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1, false, 0, kPeer, &h, Mgmt), PORT_SUCCESS);
  RFCOMM_ConnectInd(kPeer, 0x41, 3, 9);
  lower.calls.clear();
  RFCOMM_ConnectCnf(0x40, 0);
  EXPECT_EQ(lower.calls, (std::vector<std::string>{"ConnectRsp id 9 lcid 0x41 result 4", "ConfigReq 0x40 mtu 1691"}));
  EXPECT_EQ(Port(h)->dlci, 2);
  // The collision wait no longer runs: the configuration has the start's
  // own bound, and the port opens once it is done.
  EXPECT_EQ(lower.timers[&Mcb()->tle], 60u);
  Config();
  TakeSent();
  FromPeer(0, 0x73);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"PN cmd 2 cl f0 k 7 n1 1685"}));
  EXPECT_TRUE(g_mgmt.empty());
}

TEST_F(FlowTest, SecondPortOnTheSameMultiplexerUsesItsOwnDlci) {
  uint16_t h1 = OpenClient();
  uint16_t h2 = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 3, false, 0, kPeer, &h2, Mgmt), PORT_SUCCESS);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"PN cmd 6 cl f0 k 7 n1 1685"}));
  uint16_t h3 = 0;
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 1, false, 0, kPeer, &h3, Mgmt), PORT_ALREADY_OPENED);
  MxFromPeer(0x80, false, PnValue(6, 0xE0, 500, 3));
  FromPeer(6, 0x73);
  EXPECT_EQ(Port(h2)->state, PORT_STATE_OPENED);
  EXPECT_EQ(Port(h1)->state, PORT_STATE_OPENED);
  TakeSent();
  FromPeer(6, 0xEF, {9, 9});
  uint16_t n1 = 0, n2 = 0;
  PORT_GetRxQueueCnt(h1, &n1);
  PORT_GetRxQueueCnt(h2, &n2);
  EXPECT_EQ(n1, 0);
  EXPECT_EQ(n2, 2);
}

TEST_F(FlowTest, IdleMultiplexerIsClosedTwoSecondsAfterItsLastDlc) {
  uint16_t h = OpenClient();
  FromPeer(2, 0x53);
  TakeSent();
  ASSERT_EQ(lower.timers[&Mcb()->tle], 2u);
  Fire(&Mcb()->tle);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"DISC 0"}));
  FromPeer(0, 0x73);
  EXPECT_EQ(lower.calls.back(), "DisconnectReq 0x40");
  EXPECT_EQ(Mcb()->state, RFC_MX_STATE_IDLE);
  (void)h;
}

// Port API.

TEST_F(FlowTest, HandlesAreGivenRoundRobinAndWrapAfterThirty) {
  std::vector<uint16_t> got;
  for (int i = 0; i < 30; ++i) {
    uint16_t h = 0;
    ASSERT_EQ(RFCOMM_CreateConnection(0x1101, uint8_t(1 + i % 30), true, 0, kPeer, &h, Mgmt), PORT_SUCCESS);
    got.push_back(h);
  }
  EXPECT_EQ(got.front(), 2);
  EXPECT_EQ(got[28], 30);
  EXPECT_EQ(got.back(), 1);
  uint16_t h = 0;
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 5, true, 0, kPeer, &h, Mgmt), PORT_NO_RESOURCES);
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 0, true, 0, kPeer, &h, Mgmt), PORT_INVALID_SCN);
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 31, true, 0, kPeer, &h, Mgmt), PORT_INVALID_SCN);
  RFCOMM_RemoveServer(7);
  EXPECT_FALSE(Port(7)->in_use);
  // A listening server port takes no data: nothing is counted as written.
  uint8_t data[4] = {1, 2, 3, 4};
  uint16_t n = 9;
  EXPECT_EQ(PORT_WriteData(8, data, 4, &n), PORT_CLOSED);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(RFCOMM_RemoveServer(31), PORT_BAD_HANDLE);
  EXPECT_EQ(PORT_Control(31, 1), PORT_BAD_HANDLE);
  EXPECT_EQ(PORT_Control(7, 1), PORT_NOT_OPENED);
}

// Both multiplexer blocks are taken: a client port to a third peer is
// refused with 6, and no handle of the freed slot is handed back.
TEST_F(FlowTest, ClientPortWithoutAMultiplexerGetsNoHandle) {
  const BD_ADDR a = {1, 1, 1, 1, 1, 1}, b = {2, 2, 2, 2, 2, 2}, c = {3, 3, 3, 3, 3, 3};
  uint16_t ha = 0, hb = 0, hc = 77;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1, false, 0, a, &ha, Mgmt), PORT_SUCCESS);
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1, false, 0, b, &hb, Mgmt), PORT_SUCCESS);
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 1, false, 0, c, &hc, Mgmt), PORT_NO_RESOURCES);
  EXPECT_EQ(hc, 0);
  int in_use = 0;
  for (const rfc_port& p : rfc_cb.port) in_use += p.in_use ? 1 : 0;
  EXPECT_EQ(in_use, 2);
}

struct MtuRow {
  uint16_t asked, mtu, rx_max, rx_low, critical;
};
class MtuRule : public FlowTest, public ::testing::WithParamInterface<MtuRow> {};
TEST_P(MtuRule, MtuAndCreditLimits) {
  const MtuRow& r = GetParam();
  uint16_t h = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1, false, r.asked, kPeer, &h, Mgmt), PORT_SUCCESS);
  EXPECT_EQ(Port(h)->mtu, r.mtu);
  EXPECT_EQ(Port(h)->credit_rx_max, r.rx_max);
  EXPECT_EQ(Port(h)->credit_rx_low, r.rx_low);
  EXPECT_EQ(Port(h)->rx_buf_critical, r.critical);
}
INSTANTIATE_TEST_SUITE_P(Rfc, MtuRule,
                         ::testing::Values(MtuRow{0, 1685, 9, 3, 14}, MtuRow{4000, 1685, 9, 3, 14},
                                           MtuRow{3000, 1685, 9, 3, 14}, MtuRow{500, 500, 10, 4, 15},
                                           MtuRow{400, 400, 10, 4, 15}, MtuRow{127, 127, 10, 4, 15},
                                           MtuRow{1011, 1011, 10, 4, 15}));

TEST_F(FlowTest, WriteDataSplitsAtThePeerMtuAndJoinsSmallWrites) {
  uint16_t h = OpenClient(0xE0, 0);  // no credits: everything queues
  Port(h)->peer_mtu = 1000;
  std::vector<uint8_t> data(5000, 0x33);
  uint16_t n = 0;
  ASSERT_EQ(PORT_WriteData(h, data.data(), 5000, &n), PORT_SUCCESS);
  EXPECT_EQ(n, 5000);
  EXPECT_EQ(Port(h)->tx.queue.count, 5);
  // A small write that does not fit the last buffer opens a sixth; the next joins it.
  PORT_WriteData(h, data.data(), 10, &n);
  PORT_WriteData(h, data.data(), 10, &n);
  EXPECT_EQ(Port(h)->tx.queue.count, 6);
  EXPECT_EQ(Port(h)->tx.queue_size, 5020u);
}

TEST_F(FlowTest, WriteRefusedWhenTheQueueIsFull) {
  uint16_t h = OpenClient(0xE0, 0);
  for (int i = 0; i < 16; ++i) {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    p->offset = RFCOMM_DATA_OFFSET;
    p->len = 1;
    ASSERT_EQ(PORT_Write(h, p), PORT_SUCCESS);
  }
  g_events.clear();
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  p->offset = RFCOMM_DATA_OFFSET;
  p->len = 1;
  EXPECT_EQ(PORT_Write(h, p), PORT_SUCCESS);
  EXPECT_EQ(Port(h)->tx.queue.count, 16);
  EXPECT_EQ(g_events, (std::vector<uint32_t>{PORT_EV_ERR, PORT_EV_ERR}));
}

TEST_F(FlowTest, ReadDataTakesWholeBuffersThenPartOfTheNext) {
  uint16_t h = OpenClient();
  FromPeer(2, 0xEF, Bytes(4, 1));
  FromPeer(2, 0xEF, Bytes(20, 2));
  uint8_t out[10];
  uint16_t n = 0;
  ASSERT_EQ(PORT_ReadData(h, out, 10, &n), PORT_SUCCESS);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(Port(h)->rx.queue.count, 1);
  EXPECT_EQ(Port(h)->rx.queue_size, 14u);
  EXPECT_EQ(Bytes(out, out + 10), (Bytes{1, 1, 1, 1, 2, 2, 2, 2, 2, 2}));
}

TEST_F(FlowTest, ModemSignalChangeSendsOneMsc) {
  uint16_t h = OpenClient();
  PORT_Control(h, PORT_SET_RI);
  PORT_Control(h, PORT_SET_RI);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"MSC cmd 2 sig cd"}));
  PORT_Control(h, PORT_BREAK);
  auto s = TakeSent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0][2], 0x0B);  // three value octets: the break octet is there
  MxFromPeer(0xE0, true, {0x0B, 0x01});
  uint8_t sig = 0xFF;
  PORT_GetModemStatus(h, &sig);
  EXPECT_EQ(sig, 0);
  EXPECT_NE(g_events.back() & (PORT_EV_DSR | PORT_EV_CTS | PORT_EV_RLSD), 0u);
}

TEST_F(FlowTest, LineErrorBlocksReadingUntilCleared) {
  uint16_t h = OpenClient();
  MxFromPeer(0x50, true, {0x0B, 0x05});
  EXPECT_EQ(Sent(), (std::vector<std::string>{"RLS rsp 2 st 05"}));
  BT_HDR* p = nullptr;
  EXPECT_EQ(PORT_Read(h, &p), PORT_LINE_ERR);
  uint16_t errors = 0;
  port_status st{};
  PORT_ClearError(h, &errors, &st);
  EXPECT_EQ(errors, 0x04);
  EXPECT_EQ(PORT_Read(h, &p), PORT_SUCCESS);
}

}  // namespace
}  // namespace rfc_test
