// H4 framing: the receive state machine fed from a scripted serial port, and
// the writes of outgoing packets with their type byte and ACL segments.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/btu/btu_trace.h"
#include "tests/support/hci_packets.h"
#include "tests/support/pool_check.h"
#include "tests/support/pool_hog.h"
#include "tests/unit/transport/transport_doubles.h"
#include "transport/hcisu.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace transport_test;

struct Delivered {
  uint16_t event;
  Bytes data;
  bool operator==(const Delivered& o) const { return event == o.event && data == o.data; }
};

class H4Test : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ResetAll();
    stack_ = std::make_unique<zml::test::KernelTask>(BTU_TASK, "BTU");
    hcisu_h4_init(BTU_TASK, HCI_TASK, HCISU_SERIAL_EVT);
    tHCISU_H4_CFG cfg = ksv_hcisu_h4_cfg;
    ASSERT_TRUE(hcisu_h4_open(&cfg));
  }
  void TearDown() override {
    Drain();
    stack_.reset();
    KernelTest::TearDown();
  }

  // Feeds the bytes and runs the receive machine once.
  void Feed(const Bytes& b) {
    SerialFeed(b);
    hcisu_h4_handle_event(HCISU_SERIAL_EVT);
  }
  void FeedByteByByte(const Bytes& b) {
    for (uint8_t x : b) Feed({x});
  }
  // Messages in the stack task's mailbox 0, freed after copying.
  std::vector<Delivered> Drain() {
    std::vector<Delivered> out;
    stack_->Run([&] {
      while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
        const uint8_t* d = bt_hdr_payload(p);
        out.push_back({p->event, Bytes(d, d + p->len)});
        GKI_freebuf(p);
      }
    });
    return out;
  }

  std::unique_ptr<zml::test::KernelTask> stack_;
};

// One stream with every delivered packet type.
const Bytes kMixedStream = {
    0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00,  // event: Command Complete, len 4, Reset, status 0
    0x02, 0x01, 0x20, 0x03, 0x00,              // ACL: handle 0x001 start, len 3
    0xAA, 0xBB, 0xCC,                          //   data
    0x03, 0x02, 0x00, 0x02, 0x11, 0x22,        // SCO: handle 0x002, len 2, data
    0x04, 0x1B, 0x00,                          // event 0x1B with no parameters
};

const std::vector<Delivered> kMixedExpected = {
    {0x1000, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}},
    {0x1100, {0x01, 0x20, 0x03, 0x00, 0xAA, 0xBB, 0xCC}},
    {0x1200, {0x02, 0x00, 0x02, 0x11, 0x22}},
    {0x1000, {0x1B, 0x00}},
};

TEST_F(H4Test, PacketsFedWholeAreDeliveredWithoutTypeByte) {
  Feed(kMixedStream);
  EXPECT_EQ(Drain(), kMixedExpected);
}

TEST_F(H4Test, PacketsFedByteByByteMatchPacketsFedWhole) {
  FeedByteByByte(kMixedStream);
  EXPECT_EQ(Drain(), kMixedExpected);
}

TEST_F(H4Test, EveryReceivedPacketPassesItsTraceGateOnce) {
  Feed(kMixedStream);
  Drain();
  std::vector<std::pair<std::string, int>> got;
  for (const auto& g : GateCalls()) got.emplace_back(g.gate, g.dir);
  const std::vector<std::pair<std::string, int>> want = {
      {"DispHciEvt", -1}, {"DispHciAclData", 1}, {"DispL2CCmd", 1}, {"DispHciScoData", 1}, {"DispHciEvt", -1},
  };
  EXPECT_EQ(got, want);
}

TEST_F(H4Test, UnknownTypeBytesAreDroppedAndTheNextValidTypeResynchronises) {
  zml::test::LogCapture log;
  Feed({
      0x01, 0x05, 0x06,  // a command type byte and two unknown bytes: each dropped
      0x04, 0x13, 0x00,  // event 0x13, no parameters
  });
  EXPECT_EQ(Drain(), (std::vector<Delivered>{{0x1000, {0x13, 0x00}}}));
  EXPECT_EQ(log.Matching("Unknown HCI message type drop this byte").size(), 3u);
}

TEST_F(H4Test, AclLongerThanItsBufferIsSkippedBeforeL2capSeesIt) {
  int l2cap_starts = 0;
  SetL2capStart([&](BT_HDR* p) {
    ++l2cap_starts;
    return p;
  });
  zml::test::LogCapture log;
  Bytes s = {0x02, 0x01, 0x20, 0xA5, 0x06};  // ACL, handle 0x001 start, len 1701: beyond a pool-3 buffer
  s.insert(s.end(), 1701, 0x5A);
  s.insert(s.end(), {0x04, 0x13, 0x00});  // event 0x13 right after
  Feed(s);
  EXPECT_EQ(Drain(), (std::vector<Delivered>{{0x1000, {0x13, 0x00}}}));
  EXPECT_EQ(l2cap_starts, 0);
  EXPECT_TRUE(log.Contains("HCIS: Invalid length for incoming HCI message."));
}

TEST_F(H4Test, PacketWithoutBufferIsSkippedExactly) {
  // Take every buffer an event could come from (pool 2 and the pools it falls back to).
  zml::test::PoolHog held = zml::test::PoolHog::Pool(GKI_POOL_ID_2);
  zml::test::LogCapture log;
  Feed({
      0x04, 0x0E, 0x04, 0x01, 0x02, 0x03, 0x04,  // event, len 4: header and payload skipped
      0x04, 0x0F, 0x00,                          // event with no parameters: back to the type byte
  });
  held.Release();
  Feed({0x04, 0x13, 0x01, 0x07});  // event 0x13, len 1, 0x07
  EXPECT_EQ(Drain(), (std::vector<Delivered>{{0x1000, {0x13, 0x01, 0x07}}}));
  EXPECT_EQ(log.Matching("HCIS: Unable to allocate buffer for incoming HCI message.").size(), 2u);
}

TEST_F(H4Test, DiagnosticPacketReachesOnlyItsGate) {
  Bytes s = {0x07};
  for (int i = 0; i < 63; ++i) s.push_back(static_cast<uint8_t>(i));  // fixed 63-byte body
  s.insert(s.end(), {0x04, 0x13, 0x00});
  Feed(s);
  EXPECT_EQ(Drain(), (std::vector<Delivered>{{0x1000, {0x13, 0x00}}}));
  auto gates = GateCalls();
  ASSERT_FALSE(gates.empty());
  EXPECT_EQ(gates[0].gate, "DispLMDiagEvent");
  EXPECT_EQ(gates[0].len, 63);
}

TEST_F(H4Test, AclFragmentsAreJoinedIntoThePacketL2capHolds) {
  BT_HDR* partial = nullptr;
  // L2CAP double: a start fragment becomes the partial packet; a
  // continuation's header is folded into it (ACL length grows).
  SetL2capStart([&](BT_HDR* p) -> BT_HDR* {
    uint8_t* d = bt_hdr_payload(p);
    const bool start = (d[1] & 0x30) == 0x20;
    if (start) {
      partial = p;
      return p;
    }
    if (!partial) {
      GKI_freebuf(p);
      return nullptr;
    }
    uint8_t* h = bt_hdr_payload(partial);
    uint16_t acl_len = static_cast<uint16_t>(h[2] | h[3] << 8);
    acl_len = static_cast<uint16_t>(acl_len + (d[2] | d[3] << 8));
    h[2] = static_cast<uint8_t>(acl_len);
    h[3] = static_cast<uint8_t>(acl_len >> 8);
    GKI_freebuf(p);
    return partial;
  });
  // Complete once 4 data bytes have arrived.
  SetL2capEnd([&] { return partial && partial->len >= 8; });
  Feed({
      0x02, 0x01, 0x20, 0x02, 0x00, 0x11, 0x22,  // ACL start, len 2
      0x02, 0x01, 0x10, 0x02, 0x00, 0x33, 0x44,  // ACL continuation, len 2
  });
  EXPECT_EQ(Drain(), (std::vector<Delivered>{{0x1100, {0x01, 0x20, 0x04, 0x00, 0x11, 0x22, 0x33, 0x44}}}));
}

TEST_F(H4Test, EmptyAclFragmentStillAsksL2capWhetherThePacketIsComplete) {
  BT_HDR* held = nullptr;
  SetL2capStart([&](BT_HDR* p) { return held = p; });
  int ends = 0;
  SetL2capEnd([&] {
    ++ends;
    return false;  // L2CAP keeps the start as its partial packet
  });
  Feed({0x02, 0x01, 0x20, 0x00, 0x00});  // ACL start with no data
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(Drain().empty());
  ASSERT_NE(held, nullptr);
  GKI_freebuf(held);
}

TEST_F(H4Test, FragmentRefusedByL2capIsSkipped) {
  SetL2capStart([](BT_HDR* p) -> BT_HDR* {
    GKI_freebuf(p);
    return nullptr;
  });
  Feed({
      0x02, 0x01, 0x10, 0x02, 0x00, 0x04, 0x13,  // continuation without a start: refused; 04 13 is payload
      0x04, 0x13, 0x00,                          // event 0x13
  });
  EXPECT_EQ(Drain(), (std::vector<Delivered>{{0x1000, {0x13, 0x00}}}));
}

// --- Sending -------------------------------------------------------------

// Headroom 8 by default: room for the H4 type byte in front of the packet.
BT_HDR* MakeMsg(uint16_t event, const Bytes& payload, uint16_t offset = 8, uint16_t ls = 0) {
  BT_HDR* p = zml::test::MakeMsg(event, payload, offset);
  if (p) p->layer_specific = ls;
  return p;
}

TEST_F(H4Test, OutgoingPacketsGetTheirTypeByteInOneWrite) {
  struct Case {
    uint16_t event;
    uint16_t offset;
    uint8_t type;
  } cases[] = {
      {0x2000, 0, 0x01},  // command built at offset 0: type byte over the header's last byte
      {0x2200, 8, 0x03},  // SCO
      {0x2C00, 8, 0x07},  // diagnostic
      {0x2100, 8, 0x02},  // ACL that fits one controller buffer
  };
  for (const auto& c : cases) {
    ResetAll();
    hcisu_h4_send(MakeMsg(c.event, {0x03, 0x0C, 0x00}, c.offset));
    auto w = SerialWrites();
    ASSERT_EQ(w.size(), 1u) << std::hex << c.event;
    EXPECT_EQ(w[0], (Bytes{c.type, 0x03, 0x0C, 0x00}));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"HCILP_WakeupBTDevice", "HCILP_IsTxDoneCplted 1"}));
  }
}

// ACL packet of handle 0x0001 (first segment flags 10) with n data bytes 0, 1, 2, ...
Bytes AclPacket(uint16_t data_len) {
  Bytes b = {0x01, 0x20, static_cast<uint8_t>(data_len), static_cast<uint8_t>(data_len >> 8)};
  for (uint16_t i = 0; i < data_len; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

TEST_F(H4Test, LongAclIsCutIntoControllerSizedSegments) {
  constexpr uint16_t D = 27;  // controller ACL data length
  struct Case {
    const char* name;
    uint32_t pkt_size;
    uint16_t data_len;
    std::vector<size_t> write_sizes;            // each including its type byte
    std::vector<std::pair<uint16_t, uint16_t>> headers;  // handle word, length of each segment
  } cases[] = {
      {"two full segments and a short one", D + 4, 2 * D + 10, {D + 5, D + 5, 15},
       {{0x2001, 2 * D + 10}, {0x1001, D}, {0x1001, 10}}},
      {"exactly one controller buffer", D + 4, D, {D + 5}, {{0x2001, D}}},
      {"one byte over", D + 4, D + 1, {D + 5, 6}, {{0x2001, D + 1}, {0x1001, 1}}},
      {"controller without data room: sent whole", 4, 10, {15}, {{0x2001, 10}}},
      // Packet sizes past 16 bits (data length 0xFFFC and up): every packet fits.
      {"controller data length 0xFFFF", 0xFFFF + 4, 100, {105}, {{0x2001, 100}}},
  };
  for (const auto& c : cases) {
    ResetAll();
    SetAclPktSize(c.pkt_size);
    const Bytes pkt = AclPacket(c.data_len);
    hcisu_h4_send(MakeMsg(0x2100, pkt));
    auto w = SerialWrites();
    ASSERT_EQ(w.size(), c.write_sizes.size()) << c.name;
    Bytes data;
    for (size_t i = 0; i < w.size(); ++i) {
      EXPECT_EQ(w[i].size(), c.write_sizes[i]) << c.name << " write " << i;
      EXPECT_EQ(w[i][0], 0x02) << c.name;
      EXPECT_EQ(w[i][1] | w[i][2] << 8, c.headers[i].first) << c.name << " write " << i;
      EXPECT_EQ(w[i][3] | w[i][4] << 8, c.headers[i].second) << c.name << " write " << i;
      data.insert(data.end(), w[i].begin() + 5, w[i].end());
    }
    EXPECT_EQ(data, Bytes(pkt.begin() + 4, pkt.end())) << c.name;
  }
}

TEST_F(H4Test, GrantedSegmentsSentThenRestReturnedToL2cap) {
  constexpr uint16_t D = 27;
  SetAclPktSize(D + 4);
  const Bytes pkt = AclPacket(2 * D + 10);
  hcisu_h4_send(MakeMsg(0x2100, pkt, 8, /*segments granted*/ 2));
  auto w = SerialWrites();
  ASSERT_EQ(w.size(), 2u);
  auto msgs = Drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].event, 0x1900);
  // The returned packet starts at the third segment's header: continuation, 10 bytes.
  Bytes rest = {0x01, 0x10, 0x0A, 0x00};
  rest.insert(rest.end(), pkt.end() - 10, pkt.end());
  EXPECT_EQ(msgs[0].data, rest);
  // No completed transmission is reported for a packet still partly queued.
  for (const auto& call : Calls()) EXPECT_NE(call, "HCILP_IsTxDoneCplted 1");
}

// --- Reconfiguration -----------------------------------------------------

std::vector<int> g_cbacks;
void RecordCback(int status) { g_cbacks.push_back(status); }

TEST_F(H4Test, ReconfigurationByType) {
  hcilp_sleep_cfg sleep_on{};
  sleep_on.port = 9;
  sleep_on.sleep_mode = 1;
  hcilp_sleep_cfg sleep_off{};
  hcisu_baud_recfg bad_baud{16, 24000000};
  struct Case {
    const char* name;
    uint32_t type;
    void* rec;
    int baud_result;
    std::vector<std::string> calls;
    std::vector<int> cbacks;
  } cases[] = {
      {"sleep without record", 0, nullptr, -1, {"HCILP_Enable none"}, {}},
      {"sleep mode 0 disables", 0, &sleep_off, -1, {"HCILP_Disable"}, {}},
      {"sleep mode 1 takes the transport's port", 0, &sleep_on, -1, {"HCILP_Enable mode 1 port 0"}, {}},
      {"baud change started", 0x100, new hcisu_baud_recfg{10, 24000000}, -1, {"HCIUTIL_UpdateBaudRate 10"}, {}},
      {"baud change not started is a failure", 0x100, &bad_baud, -1, {"HCIUTIL_UpdateBaudRate 16"}, {1}},
      {"other type", 0x200, nullptr, -1, {}, {0}},
  };
  for (auto& c : cases) {
    ClearCalls();
    g_cbacks.clear();
    SetBaudUpdateResult(c.baud_result);
    hcisu_h4_recfg(c.type, c.rec, RecordCback);
    EXPECT_EQ(Calls(), c.calls) << c.name;
    EXPECT_EQ(g_cbacks, c.cbacks) << c.name;
  }
  delete static_cast<hcisu_baud_recfg*>(cases[3].rec);
}

}  // namespace
