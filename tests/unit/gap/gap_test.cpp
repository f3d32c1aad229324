// GAP against the scripted controller with the real device manager and
// L2CAP: the result conversion, the request checks, class-of-device editing,
// and connection-oriented channels (one registration per PSM, the server's
// address check, writes cut at the peer's MTU, partial reads, congestion).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/gki.h"
#include "stack/btm/btm_cb.h"
#include "stack/gap/gap_api.h"
#include "stack/gap/gap_int.h"
#include "tests/unit/l2cap/l2cap_fixture.h"

namespace l2cap_test {
namespace {

constexpr uint16_t kGapPsm = 0x1001;

std::vector<std::string>& Events() {
  static std::vector<std::string> e;
  return e;
}

void conn_cb(uint16_t handle, uint16_t event) {
  char line[32];
  std::snprintf(line, sizeof(line), "%u %04x", handle, event);
  Events().push_back(line);
}

class GapTest : public L2capTest {
 protected:
  void InitStack() override {
    L2capTest::InitStack();
    Events().clear();
    GAP_Init();
  }
  void TearDown() override {
    Btu([] {
      for (uint16_t h = 0; h < GAP_MAX_CONNECTIONS; ++h) GAP_ConnClose(h);
    });
    L2capTest::TearDown();
  }

  uint16_t Open(BOOLEAN is_server, const uint8_t* bda, const l2c_cfg_info* cfg = nullptr, uint16_t security = 0) {
    uint16_t h = GAP_INVALID_HANDLE;
    Btu([&] { h = GAP_ConnOpen("test", 40, is_server, bda, kGapPsm, cfg, security, 0, conn_cb); });
    return h;
  }

  std::vector<std::string> TakeEvents() {
    std::vector<std::string> out;
    Btu([&] { out.swap(Events()); });
    return out;
  }

  // The peer opens a channel (its CID scid) to the server; returns what the
  // stack sent in answer.
  std::vector<std::string> PeerConnects(uint16_t handle, uint8_t id, uint16_t scid) {
    char cmd[40];
    std::snprintf(cmd, sizeof(cmd), "02 %02x 0400 %02x%02x %02x%02x", id, kGapPsm & 0xFF, kGapPsm >> 8,
                  scid & 0xFF, scid >> 8);
    Sig(handle, cmd);
    return SentSig();
  }

  // A server channel opened by kPeerA, the peer's MTU mtu; returns the GAP handle.
  uint16_t OpenServerChannel(uint16_t mtu) {
    const uint16_t h = Open(TRUE, nullptr);
    EXPECT_NE(h, GAP_INVALID_HANDLE);
    LinkUp(kPeerA, kHandleA);
    const std::vector<std::string> sent = PeerConnects(kHandleA, 0x05, 0x0070);
    // Our answer, then our configuration request (its identifier echoed below).
    uint8_t cfg_id = 0;
    for (const std::string& s : sent)
      if (s.rfind("04", 0) == 0) cfg_id = static_cast<uint8_t>(std::stoul(s.substr(2, 2), nullptr, 16));
    EXPECT_NE(cfg_id, 0);
    char cmd[64];
    std::snprintf(cmd, sizeof(cmd), "04 06 0800 4000 0000 0102 %02x%02x", mtu & 0xFF, mtu >> 8);
    Sig(kHandleA, cmd);
    std::snprintf(cmd, sizeof(cmd), "05 %02x 0600 4000 0000 0000", cfg_id);
    Sig(kHandleA, cmd);
    SentSig();
    return h;
  }

  // L2CAP payload lengths of the data packets sent on the peer's CID 0x0070.
  std::vector<size_t> SentDataLengths() {
    std::vector<size_t> out;
    for (const std::string& hex : SentAcl()) {
      Bytes b = Hex(hex);
      if (b.size() >= 8 && b[6] == 0x70 && b[7] == 0x00) out.push_back(size_t(b[4] | (b[5] << 8)));
    }
    return out;
  }
};

// ---------------------------------------------------------------- conversion

struct ConvRow {
  uint8_t btm;
  uint16_t gap;
};

void PrintTo(const ConvRow& r, std::ostream* os) { *os << int(r.btm); }

class GapConversionTest : public ::testing::TestWithParam<ConvRow> {};

TEST_P(GapConversionTest, DeviceManagerResultBecomesGapStatus) {
  EXPECT_EQ(gap_convert_btm_status(GetParam().btm), GetParam().gap);
}

INSTANTIATE_TEST_SUITE_P(Table, GapConversionTest,
                         ::testing::Values(ConvRow{0, 0x0000}, ConvRow{1, 0x010B}, ConvRow{2, 0x0103},
                                           ConvRow{3, 0x0114}, ConvRow{4, 0x0109}, ConvRow{5, 0x0109},
                                           ConvRow{6, 0x010C}, ConvRow{7, 0x010D}, ConvRow{8, 0x0115},
                                           ConvRow{9, 0x0114}, ConvRow{17, 0x0114}, ConvRow{255, 0x0114}),
                         [](const ::testing::TestParamInfo<ConvRow>& i) {
                           return "Btm" + std::to_string(i.param.btm);
                         });

// ---------------------------------------------------------------- wrappers

// Inquiry parameters refused before the device manager is asked (no block is
// taken): a bad mode, durations outside 1..48, and periodic delays out of order.
TEST_F(GapTest, InquiryParametersAreCheckedFirst) {
  Btu([] {
    tBTM_INQ_PARMS p{};
    p.mode = 2;
    p.duration = 4;
    EXPECT_EQ(GAP_StartInquiry(&p, nullptr, nullptr), GAP_ERR_ILL_MODE);
    p.mode = BTM_GENERAL_INQUIRY;
    p.duration = 0;
    EXPECT_EQ(GAP_StartInquiry(&p, nullptr, nullptr), GAP_ERR_ILL_INQ_TIME);
    p.duration = 49;
    EXPECT_EQ(GAP_StartInquiry(&p, nullptr, nullptr), GAP_ERR_ILL_INQ_TIME);
    p.duration = 10;
    EXPECT_EQ(GAP_StartPeriodicInquiry(&p, 10, 20, nullptr), GAP_ERR_ILL_INQ_TIME);  // duration not below minimum
    EXPECT_EQ(GAP_StartPeriodicInquiry(&p, 20, 20, nullptr), GAP_ERR_ILL_INQ_TIME);  // minimum not below maximum
    p.duration = 1;
    EXPECT_EQ(GAP_StartPeriodicInquiry(&p, 1, 5, nullptr), GAP_ERR_ILL_INQ_TIME);    // minimum below 2
    EXPECT_FALSE(gap_is_service_busy(GAP_EVT_INQUIRY_COMPLETE_EVT));
    EXPECT_EQ(GAP_SetPairableMode(7, FALSE), GAP_ERR_ILL_MODE);
    EXPECT_EQ(GAP_ReadLocalDeviceInfo(), GAP_ERR_NOT_SUPPORTED);
  });
}

// A request the device manager refuses frees its block at once.
TEST_F(GapTest, RefusedRequestFreesItsBlock) {
  Btu([] {
    // Discovery of every peer with an empty inquiry database: unknown address.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(GAP_StartDiscovery(nullptr), GAP_BAD_BD_ADDR);
    EXPECT_FALSE(gap_is_service_busy(GAP_EVT_DISCOVERY_COMPLETE_EVT));
    EXPECT_FALSE(gap_cb.blk[0].in_use || gap_cb.blk[1].in_use);
  });
}

struct CodRow {
  const char* name;
  uint8_t cmd;
  gap_cod_fields given;
  uint16_t status;
  DEV_CLASS expect;  // from the starting class 0x20 0x04 0x0C (service 0x2000, major 4, minor 0x0C)
};

void PrintTo(const CodRow& r, std::ostream* os) { *os << r.name; }

class GapCodTest : public GapTest, public ::testing::WithParamInterface<CodRow> {};

TEST_P(GapCodTest, ClassOfDeviceEditing) {
  const CodRow& row = GetParam();
  Btu([&] {
    const DEV_CLASS start = {0x20, 0x04, 0x0C};
    std::memcpy(btm_cb.devcb.dev_class, start, DEV_CLASS_LEN);
    gap_cod_fields f = row.given;
    EXPECT_EQ(GAP_SetDeviceClass(&f, row.cmd), row.status);
    EXPECT_EQ(0, std::memcmp(btm_cb.devcb.dev_class, row.expect, DEV_CLASS_LEN))
        << std::hex << int(btm_cb.devcb.dev_class[0]) << " " << int(btm_cb.devcb.dev_class[1]) << " "
        << int(btm_cb.devcb.dev_class[2]);
    gap_cod_fields back{};
    EXPECT_EQ(GAP_ReadDeviceClass(&back), GAP_SUCCESS);
    EXPECT_EQ(back.service, uint16_t((row.expect[0] << 8) | (row.expect[1] & 0xE0)));
    EXPECT_EQ(back.major, row.expect[1] & 0x1F);
    EXPECT_EQ(back.minor, row.expect[2] & 0xFC);
  });
  controller_->Discard();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, GapCodTest,
    ::testing::Values(CodRow{"MajorMinor", 1, {0x14, 0x02, 0xFFFF}, 0, {0x20, 0x02, 0x14}},
                      CodRow{"AddService", 2, {0, 0, 0x4020}, 0, {0x60, 0x24, 0x0C}},
                      CodRow{"RemoveServiceKeepsClass", 4, {0, 0, 0x2000}, 0, {0x00, 0x04, 0x0C}},
                      CodRow{"AddServiceAndClass", 8, {0x08, 0x01, 0x0040}, 0, {0x20, 0x41, 0x08}},
                      CodRow{"All", 10, {0x04, 0x05, 0x8000}, 0, {0x80, 0x05, 0x04}},
                      CodRow{"UnknownCommand", 3, {0x04, 0x05, 0x8000}, GAP_ERR_ILL_PARM, {0x20, 0x04, 0x0C}}),
    [](const ::testing::TestParamInfo<CodRow>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- channels

// Two servers on one PSM share L2CAP's one registration; it stays until the
// last block of the PSM is released.
TEST_F(GapTest, TwoServersOnOnePsmShareOneRegistration) {
  const uint16_t h1 = Open(TRUE, nullptr);
  const uint16_t h2 = Open(TRUE, nullptr);
  ASSERT_NE(h1, GAP_INVALID_HANDLE);
  ASSERT_NE(h2, GAP_INVALID_HANDLE);
  EXPECT_NE(h1, h2);
  auto registrations = [this] {
    int n = 0;
    Btu([&] {
      for (const l2c_rcb& r : l2cb.rcb_pool)
        if (r.in_use && r.psm == kGapPsm) ++n;
    });
    return n;
  };
  EXPECT_EQ(registrations(), 1);
  Btu([&] { EXPECT_EQ(GAP_ConnClose(h1), GAP_SUCCESS); });
  EXPECT_EQ(registrations(), 1);
  // Both servers answered incoming channels: the second serves the next peer.
  LinkUp(kPeerA, kHandleA);
  EXPECT_FALSE(PeerConnects(kHandleA, 0x05, 0x0070).empty());
  Btu([&] { EXPECT_EQ(GAP_ConnGetL2CAPCid(h2), 0x0040); });
  Btu([&] { EXPECT_EQ(GAP_ConnClose(h2), GAP_SUCCESS); });
  EXPECT_EQ(registrations(), 0);
  Btu([&] { EXPECT_EQ(GAP_ConnClose(h2), GAP_ERR_BAD_HANDLE); });
}

// A server that names its peer disconnects a channel from any other address
// and keeps listening for the one it named.
TEST_F(GapTest, IncomingConnectionFromUnexpectedAddressIsDisconnected) {
  const uint16_t h = Open(TRUE, kPeerB);
  ASSERT_NE(h, GAP_INVALID_HANDLE);
  LinkUp(kPeerA, kHandleA);
  const std::vector<std::string> sent = PeerConnects(kHandleA, 0x05, 0x0070);
  // Refused at once in the connection response (result 3, security block),
  // so the peer does not wait for its connection timer; no configuration.
  EXPECT_EQ(sent, std::vector<std::string>{H("03 05 0800 4000 7000 0300 0000")});
  Btu([&] {
    EXPECT_EQ(gap_cb.conn.ccb_pool[h].con_state, GAP_CCB_STATE_LISTENING);
    EXPECT_EQ(GAP_ConnGetRemoteAddr(h), nullptr);
  });
  // The named peer is served.
  LinkUp(kPeerB, kHandleB);
  PeerConnects(kHandleB, 0x06, 0x0071);
  Btu([&] {
    EXPECT_EQ(gap_cb.conn.ccb_pool[h].con_state, GAP_CCB_STATE_CFG_SETUP);
    ASSERT_NE(GAP_ConnGetRemoteAddr(h), nullptr);
    EXPECT_EQ(0, bdcmp(GAP_ConnGetRemoteAddr(h), kPeerB));
  });
}

// A write larger than the peer's MTU leaves as several packets of at most
// the MTU; bytes accepted counts them all.
TEST_F(GapTest, WriteLargerThanTheMtuIsSplit) {
  const uint16_t h = OpenServerChannel(100);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{std::to_string(h) + " 0100"});
  Btu([&] { EXPECT_EQ(GAP_ConnGetRemMtuSize(h), 100); });
  std::vector<uint8_t> data(250);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  Btu([&] {
    uint16_t n = 0;
    EXPECT_EQ(GAP_ConnWriteData(h, data.data(), uint16_t(data.size()), &n), GAP_SUCCESS);
    EXPECT_EQ(n, 250);
  });
  EXPECT_EQ(SentDataLengths(), (std::vector<size_t>{100, 100, 50}));
}

// Reading 5 bytes from one queued 8-byte buffer leaves 3 for the next read.
TEST_F(GapTest, PartialReadLeavesTheRemainder) {
  const uint16_t h = OpenServerChannel(672);
  TakeEvents();
  AclIn(kHandleA, Hex("0800 4000 0102030405060708"));
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{std::to_string(h) + " 0102"});
  Btu([&] {
    uint8_t buf[16] = {};
    uint16_t n = 0;
    uint32_t queued = 0;
    EXPECT_EQ(GAP_ConnReadData(h, buf, 5, &n), GAP_SUCCESS);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(0, std::memcmp(buf, "\x01\x02\x03\x04\x05", 5));
    EXPECT_EQ(GAP_GetRxQueueCnt(h, &queued), GAP_SUCCESS);
    EXPECT_EQ(queued, 3u);
    EXPECT_EQ(GAP_ConnReadData(h, buf, 16, &n), GAP_SUCCESS);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(0, std::memcmp(buf, "\x06\x07\x08", 3));
    EXPECT_EQ(GAP_ConnReadData(h, buf, 16, &n), GAP_NO_DATA_AVAIL);
  });
}

// While L2CAP reports congestion, writes are queued; relief sends them.
TEST_F(GapTest, CongestedWritesAreSentOnRelief) {
  const uint16_t h = OpenServerChannel(672);
  TakeEvents();
  const uint16_t cid = 0x0040;
  Btu([&] { gap_cb.conn.reg_info.congestion_status(cid, TRUE); });
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{std::to_string(h) + " 0103"});
  const uint8_t data[10] = {};
  Btu([&] {
    uint16_t n = 0;
    EXPECT_EQ(GAP_ConnWriteData(h, data, sizeof(data), &n), GAP_SUCCESS);
    EXPECT_EQ(n, 10);
  });
  EXPECT_TRUE(SentDataLengths().empty());
  Btu([&] { gap_cb.conn.reg_info.congestion_status(cid, FALSE); });
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{std::to_string(h) + " 0104"});
  EXPECT_EQ(SentDataLengths(), std::vector<size_t>{10});
}

// A client whose security check fails once L2CAP connected is disconnected
// and reported closed, and its block is free again.
TEST_F(GapTest, FailedClientSecurityCheckClosesTheBlock) {
  LinkUp(kPeerA, kHandleA);
  const uint16_t h = Open(FALSE, kPeerA, nullptr, BTM_SEC_OUT_AUTHENTICATE);
  ASSERT_NE(h, GAP_INVALID_HANDLE);
  EXPECT_EQ(SentSig(), std::vector<std::string>{H("02 03 0400 0110 4000")});
  // Without its service record the check fails at once.
  Btu([] { BTM_SecClrService(40); });
  Sig(kHandleA, "03 03 0800 7000 4000 0000 0000");
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{std::to_string(h) + " 0101"});
  const std::vector<std::string> sent = SentSig();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().substr(0, 2), "06") << ::testing::PrintToString(sent);
  Btu([&] {
    EXPECT_EQ(gap_cb.conn.ccb_pool[h].con_state, GAP_CCB_STATE_IDLE);
    EXPECT_EQ(l2cu_find_rcb_by_psm(gap_cb.conn.ccb_pool[h].psm), nullptr);
  });
}

// A client whose connect fails inside the L2CAP call (the security check
// refusing at once) gets no handle: no block stays waiting, and no later
// close can reach another user's channel of the same id.
TEST_F(GapTest, ClientWhoseConnectFailsAtOnceGetsNoHandle) {
  LinkUp(kPeerA, kHandleA);
  Security().answer = Sec::kDeny;
  EXPECT_EQ(Open(FALSE, kPeerA), GAP_INVALID_HANDLE);
  EXPECT_TRUE(TakeEvents().empty());
  Btu([] {
    for (const gap_conn_cb& c : gap_cb.conn.ccb_pool) EXPECT_EQ(c.con_state, GAP_CCB_STATE_IDLE);
    EXPECT_EQ(gap_cb.conn.p_opening, nullptr);
  });
  Security().answer = Sec::kGrant;
  SentSig();
}

// The peer reconfigures an open channel: GAP answers and sends its own
// request again, so the channel reopens (without a second "opened") and
// writes go out.
TEST_F(GapTest, PeerReconfigurationOfAnOpenChannelReopensIt) {
  const uint16_t h = OpenServerChannel(672);
  TakeEvents();
  Sig(kHandleA, "04 07 0800 4000 0000 0102 c800 (MTU 200)");
  uint8_t cfg_id = 0;
  bool answered = false;
  for (const std::string& s : SentSig()) {
    if (s.rfind("05", 0) == 0) answered = true;
    if (s.rfind("04", 0) == 0) cfg_id = static_cast<uint8_t>(std::stoul(s.substr(2, 2), nullptr, 16));
  }
  EXPECT_TRUE(answered);
  ASSERT_NE(cfg_id, 0) << "our own request goes again";
  char cmd[48];
  std::snprintf(cmd, sizeof(cmd), "05 %02x 0600 4000 0000 0000", cfg_id);
  Sig(kHandleA, cmd);
  EXPECT_TRUE(TakeEvents().empty()) << "opened only once";
  const uint8_t data[10] = {};
  Btu([&] {
    uint16_t n = 0;
    EXPECT_EQ(GAP_ConnWriteData(h, data, sizeof(data), &n), GAP_SUCCESS);
    EXPECT_EQ(GAP_ConnGetRemMtuSize(h), 200);
  });
  EXPECT_EQ(SentDataLengths(), std::vector<size_t>{10});
}

// A peer that sends faster than the application reads fills the receive
// queue only up to its bound; what comes above it is dropped.
TEST_F(GapTest, ReceiveQueueIsBounded) {
  const uint16_t h = OpenServerChannel(672);
  TakeEvents();
  Bytes sdu = Hex("5802 4000");
  sdu.resize(4 + 600, 0x33);
  for (int i = 0; i < 60; ++i) AclIn(kHandleA, sdu);
  Btu([&] {
    uint32_t queued = 0;
    EXPECT_EQ(GAP_GetRxQueueCnt(h, &queued), GAP_SUCCESS);
    EXPECT_LE(queued, 25080u);
    EXPECT_LE(gap_cb.conn.ccb_pool[h].rx_queue.count, 15);
    EXPECT_GT(queued, 0u);
  });
  // Once read, the channel takes data again.
  Btu([&] {
    uint8_t buf[700];
    uint16_t n = 0;
    while (GAP_ConnReadData(h, buf, sizeof(buf), &n) == GAP_SUCCESS && n) {
    }
  });
  TakeEvents();
  AclIn(kHandleA, sdu);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{std::to_string(h) + " 0102"});
}

// A client needs a real peer address; writes and reads need an open channel.
TEST_F(GapTest, ClientWithoutAddressAndClosedChannelAreRefused) {
  const BD_ADDR any = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Open(FALSE, nullptr), GAP_INVALID_HANDLE);
  EXPECT_EQ(Open(FALSE, any), GAP_INVALID_HANDLE);
  const uint16_t h = Open(TRUE, nullptr);
  Btu([&] {
    uint16_t n = 7;
    uint8_t b = 0;
    uint32_t q = 99;
    EXPECT_EQ(GAP_ConnWriteData(h, &b, 1, &n), GAP_ERR_BAD_STATE);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(GAP_GetRxQueueCnt(h, &q), GAP_INVALID_HANDLE);
    EXPECT_EQ(q, 99u);
    EXPECT_EQ(GAP_ConnReadData(7, &b, 1, &n), GAP_ERR_BAD_HANDLE);
  });
}

}  // namespace
}  // namespace l2cap_test
