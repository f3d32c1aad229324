// The AV adapter between the AV module's callback (run in a stand-in stack
// task) and the APPL task (a stand-in that hands each relay to the adapter's
// handler): which relays reach the APPL task and in what order (the held-back
// open), what the adapter asks of the AV module in answer to an event, and
// the peer-suspend mark.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_av.h"
#include "app/av/bta_av_api.h"
#include "app/av/bta_av_int.h"
#include "app/sys/bta_sys.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "tests/support/pool_check.h"

extern uint8_t av_connection_initiator;
extern std::atomic<uint8_t> av_was_suspended_by_hs;

namespace {

using zml::test::KernelTask;
using zml::test::KernelTest;

constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};

class BtappAvTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    appl_trace_level = BT_TRACE_LEVEL_DEBUG;
    stack_ = std::make_unique<KernelTask>(BTU_TASK, "BTU");
    appl_ = std::make_unique<KernelTask>(APPL_TASK, "APPL");
    ASSERT_TRUE(stack_->created() && appl_->created());
    stack_->Run([] { bta_sys_init(); });
    std::memset(&btui_av_cb, 0, sizeof(btui_av_cb));
    av_connection_initiator = 0;
    av_was_suspended_by_hs = 0;
    tBTA_AV reg{};
    reg.registr = {BTA_AV_CHNL_AUDIO, 0x41, 0, 0};
    Callback(BTA_AV_REGISTER_EVT, reg);
  }
  void TearDown() override {
    Relayed();
    Posted();
    appl_.reset();
    stack_.reset();
    KernelTest::TearDown();
    appl_trace_level = BT_TRACE_LEVEL_INITIAL;
  }

  void Callback(uint8_t event, tBTA_AV data) {
    stack_->Run([&] { btui_av_callback(event, &data); });
  }

  // The AV events relayed to the APPL task since the last call, in order,
  // each handled by the adapter's APPL-task handler.
  std::vector<uint16_t> Relayed() {
    std::vector<uint16_t> out;
    appl_->Run([&] {
      while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
        EXPECT_EQ(p->event, BTAPP_AV_EVT);
        out.push_back(p->layer_specific);
        if (BTAPP_AvHandleEvents(p)) GKI_freebuf(p);
      }
    });
    return out;
  }

  // Requests the adapter posted to the AV module since the last call.
  std::vector<uint16_t> Posted() {
    std::vector<uint16_t> out;
    stack_->Run([&] {
      for (uint8_t mbox = 0; mbox < NUM_TASK_MBOX; ++mbox) {
        while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(mbox))) {
          if (mbox == TASK_MBOX_2) out.push_back(p->event);
          GKI_freebuf(p);
        }
      }
    });
    return out;
  }

  static tBTA_AV Open(uint8_t status) {
    tBTA_AV d{};
    d.open.chnl = BTA_AV_CHNL_AUDIO;
    d.open.hndl = 0x41;
    std::memcpy(d.open.bd_addr, kPeer, 6);
    d.open.status = status;
    return d;
  }
  static tBTA_AV Start(uint8_t status, uint8_t suspending) {
    tBTA_AV d{};
    d.start = {BTA_AV_CHNL_AUDIO, 0x41, status, 1, suspending};
    return d;
  }
  static tBTA_AV Close() {
    tBTA_AV d{};
    d.close = {BTA_AV_CHNL_AUDIO, 0x41};
    return d;
  }

  std::unique_ptr<KernelTask> stack_;
  std::unique_ptr<KernelTask> appl_;
};

// The framework learns of an open only with the start, or the close: the
// open relay waits and then goes ahead of the event that released it, once.
TEST_F(BtappAvTest, TheOpenIsHeldBackUntilTheStartOrTheCloseAndRelayedOnce) {
  struct Case {
    const char* what;
    uint8_t event;  // what follows the open
    tBTA_AV data;
    std::vector<uint16_t> relayed;
    uint8_t state;  // the adapter's state after the APPL task handled them
  };
  const Case cases[] = {
      {"start", BTA_AV_START_EVT, Start(0, 0), {BTA_AV_OPEN_EVT, BTA_AV_START_EVT}, BTUI_AV_STATE_STARTED},
      // A start with a suspend pending does not release the open: the APPL
      // task sends the open notice itself and frees the held relay.
      {"start while suspending", BTA_AV_START_EVT, Start(0, 1), {BTA_AV_START_EVT}, BTUI_AV_STATE_SUSPENDING},
      {"close", BTA_AV_CLOSE_EVT, Close(), {BTA_AV_OPEN_EVT, BTA_AV_CLOSE_EVT}, BTUI_AV_STATE_IDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Callback(BTA_AV_OPEN_EVT, Open(0));
    EXPECT_EQ(btui_av_cb.av_state, BTUI_AV_STATE_OPEN);
    EXPECT_EQ(Relayed(), std::vector<uint16_t>{});
    Callback(c.event, c.data);
    EXPECT_EQ(Relayed(), c.relayed);
    EXPECT_EQ(btui_av_cb.av_state, c.state);
    // A later close finds nothing held.
    Callback(BTA_AV_CLOSE_EVT, Close());
    EXPECT_EQ(Relayed(), std::vector<uint16_t>{BTA_AV_CLOSE_EVT});
  }
}

TEST_F(BtappAvTest, AFailedOpenIsRelayedAtOnce) {
  Callback(BTA_AV_OPEN_EVT, Open(BTA_AV_FAIL_SDP));
  EXPECT_EQ(Relayed(), std::vector<uint16_t>{BTA_AV_OPEN_EVT});
  EXPECT_EQ(btui_av_cb.av_state, BTUI_AV_STATE_IDLE);
}

// An incoming connection is answered with an open unless this side asked
// for one itself; a disconnect stops first and closes at the stop event.
TEST_F(BtappAvTest, PendingConnectionsStopAndVendorCommandsAreAnswered) {
  tBTA_AV pend{};
  std::memcpy(pend.pend.bd_addr, kPeer, 6);
  av_connection_initiator = 1;
  Callback(BTA_AV_PENDING_EVT, pend);
  EXPECT_EQ(Posted(), std::vector<uint16_t>{});
  av_connection_initiator = 0;
  Callback(BTA_AV_PENDING_EVT, pend);
  EXPECT_EQ(Posted(), std::vector<uint16_t>{BTA_AV_API_OPEN_EVT});
  EXPECT_EQ(btui_av_cb.av_state, BTUI_AV_STATE_OPENING);

  // A stop outside a disconnect asks nothing.
  btui_av_cb.av_state = BTUI_AV_STATE_STARTED;
  tBTA_AV stop{};
  Callback(BTA_AV_STOP_EVT, stop);
  EXPECT_EQ(Posted(), std::vector<uint16_t>{});
  btui_av_cb.av_state = BTUI_AV_STATE_DISCONNECTING;
  Callback(BTA_AV_STOP_EVT, stop);
  EXPECT_EQ(Posted(), std::vector<uint16_t>{BTA_AV_API_CLOSE_EVT});
  EXPECT_EQ(btui_av_cb.av_state, BTUI_AV_STATE_CLOSING);

  const uint8_t operands[] = {0x10, 0x20, 0x30};
  tBTA_AV v{};
  v.vendor_cmd = {0, sizeof(operands), 7, 0, 0x123456, operands};
  Callback(BTA_AV_VENDOR_CMD_EVT, v);
  EXPECT_EQ(Posted(), std::vector<uint16_t>{BTA_AV_API_VENDOR_RSP_EVT});
}

TEST_F(BtappAvTest, OnlyASuspendByThePeerMarksTheStreamSuspendedByTheHeadset) {
  struct Case {
    uint8_t initiator;
    uint8_t state;
    uint8_t marked;
  };
  const Case cases[] = {
      {0, BTUI_AV_STATE_STARTED, 1},
      {0, BTUI_AV_STATE_SUSPENDING, 0},  // this side asked for it
      {1, BTUI_AV_STATE_STARTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.initiator) * 100 + c.state);
    av_was_suspended_by_hs = 0;
    btui_av_cb.av_state = c.state;
    tBTA_AV s{};
    s.suspend = {BTA_AV_CHNL_AUDIO, 0x41, c.initiator, 0};
    Callback(BTA_AV_SUSPEND_EVT, s);
    EXPECT_EQ(av_was_suspended_by_hs.load(), c.marked);
    EXPECT_EQ(Relayed(), std::vector<uint16_t>{BTA_AV_SUSPEND_EVT});
    EXPECT_EQ(btui_av_cb.av_state, BTUI_AV_STATE_SUSPENDED);
  }
}

}  // namespace
