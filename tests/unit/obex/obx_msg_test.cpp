// The path from an OBEX callback to a module message: on every refusal (an
// event or handle the module takes no message for, an empty pool) the
// packet the callback handed over is freed and nothing is posted; otherwise
// exactly one zeroed, filled message carries it. The fixture's pool check
// fails a row whose packet or message is left behind.
#include <gtest/gtest.h>

#include <vector>

#include "stack/obex/obx_msg.h"
#include "tests/support/pool_check.h"

namespace {

// A message large enough to be served only by the big pools, so that a row
// can empty them without touching the pool the packet comes from.
struct BigMsg {
  BT_HDR hdr;
  obx_pkt* p_pkt;
  uint8_t tag;
  uint8_t untouched;
  uint8_t payload[1200];
};

std::vector<void*> g_posted;
void Post(void* p_msg) { g_posted.push_back(p_msg); }

struct MsgCase {
  const char* name;
  bool take;         // the callback has a message for this event
  bool with_packet;  // the callback hands over a packet
  bool empty_pool;   // no buffer of the message's size is left
  bool posted;
};

class ObxMsgTest : public zml::test::KernelTest, public ::testing::WithParamInterface<MsgCase> {
 protected:
  void TearDown() override {
    for (void* p : g_posted) {
      auto* m = static_cast<BigMsg*>(p);
      if (m->p_pkt != nullptr) GKI_freebuf(m->p_pkt);
      GKI_freebuf(m);
    }
    g_posted.clear();
    for (void* p : drained_) GKI_freebuf(p);
    KernelTest::TearDown();
  }
  // Takes every buffer that could serve a message (bounded: the pools are).
  void EmptyPool() {
    for (int i = 0; i < 1000; ++i) {
      void* p = GKI_getbuf(sizeof(BigMsg));
      if (p == nullptr) return;
      drained_.push_back(p);
    }
    FAIL() << "the pools never ran out";
  }
  std::vector<void*> drained_;
};

TEST_P(ObxMsgTest, PacketIsCarriedOrFreed) {
  const MsgCase& c = GetParam();
  obx_pkt* p_pkt = c.with_packet ? static_cast<obx_pkt*>(GKI_getbuf(BT_HDR_SIZE + 16)) : nullptr;
  if (c.with_packet) {
    ASSERT_NE(p_pkt, nullptr);
  }
  if (c.empty_pool) {
    EmptyPool();
  }
  int fills = 0;
  const bool posted = obx_post_cback_msg<BigMsg>(c.take, p_pkt, Post, [&](BigMsg& m) {
    ++fills;
    m.p_pkt = p_pkt;
    m.tag = 0x5A;
  });
  EXPECT_EQ(posted, c.posted);
  EXPECT_EQ(fills, c.posted ? 1 : 0);  // fill runs only for a message that goes out
  ASSERT_EQ(g_posted.size(), c.posted ? 1u : 0u);
  if (c.posted) {
    const auto* m = static_cast<const BigMsg*>(g_posted[0]);
    EXPECT_EQ(m->p_pkt, p_pkt);
    EXPECT_EQ(m->tag, 0x5A);
    EXPECT_EQ(m->untouched, 0);  // the rest of the message is zeroed
  }
  // A refused packet is back in its pool now (the fixture checks all of
  // them at the end; this row's drained buffers are returned first).
  for (void* p : drained_) GKI_freebuf(p);
  drained_.clear();
  if (!c.posted) {
    EXPECT_TRUE(pools_.AllReturned());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ObxMsgTest,
    ::testing::Values(MsgCase{"NotTakenFreesPacket", false, true, false, false},
                      MsgCase{"NotTakenWithoutPacket", false, false, false, false},
                      MsgCase{"EmptyPoolFreesPacket", true, true, true, false},
                      MsgCase{"EmptyPoolWithoutPacket", true, false, true, false},
                      MsgCase{"TakenCarriesPacket", true, true, false, true},
                      MsgCase{"TakenWithoutPacket", true, false, false, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
