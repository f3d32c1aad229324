// The HCI task run as kernel task 0 over the scripted serial port: start-up
// handshake, packet and control messages of its mailbox, the quick timer
// list, and the report of a transport that did not open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/gki.h"
#include "main/trace.h"
#include "tests/support/pool_check.h"
#include "tests/unit/transport/transport_doubles.h"
#include "transport/hcisu.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace transport_test;

std::atomic<int> g_cback_status{-1};
std::atomic<int> g_cback_count{0};
void Cback(int status) {
  g_cback_status = status;
  ++g_cback_count;
}

bool WaitUntil(const std::function<bool()>& cond) {
  // A guard against a hang, not a timing check.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    GKI_delay(10);
  }
  return cond();
}

size_t CountCalls(const std::string& c) {
  size_t n = 0;
  for (const auto& x : Calls()) n += x == c;
  return n;
}

bool HasCall(const std::string& c) {
  for (const auto& x : Calls())
    if (x == c) return true;
  return false;
}

class HciTaskTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ResetAll();
    g_cback_status = -1;
    g_cback_count = 0;
    appl_trace_level = 5;
  }
  void Start() {
    stack_ = std::make_unique<zml::test::KernelTask>(BTU_TASK, "BTU");
    p_hcisu_if = &hcisu_h4;
    p_hcisu_cfg = &ksv_hcisu_h4_cfg;
    ASSERT_EQ(GKI_create_task(ksv_hcisu_task, HCI_TASK, "HCI", nullptr, 0), GKI_SUCCESS);
    uint16_t evt = 0;
    stack_->Run([&] { evt = GKI_wait(HCISU_STARTUP_EVT, 10000); });
    ASSERT_TRUE(evt & HCISU_STARTUP_EVT) << "stack task not woken";
  }
  void Stop() {
    zml::test::LogCapture log;
    GKI_send_event(HCI_TASK, GKI_EVT_SHUTDOWN);
    ASSERT_TRUE(log.WaitFor("hcisu_task EXIT"));
  }
  void TearDown() override {
    if (!stopped_) Stop();
    Drain();
    stack_.reset();
    appl_trace_level = 2;
    KernelTest::TearDown();
  }
  // Everything queued before is handled once the task has run this marker.
  void Sync() {
    const size_t before = CountCalls("HCILP_WakeupHost");
    ksv_hcisu_lp_wakeup_host();
    ASSERT_TRUE(WaitUntil([&] { return CountCalls("HCILP_WakeupHost") > before; }));
  }
  std::vector<std::pair<uint16_t, Bytes>> Drain() {
    std::vector<std::pair<uint16_t, Bytes>> out;
    if (!stack_) return out;
    stack_->Run([&] {
      while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
        const uint8_t* d = bt_hdr_payload(p);
        out.emplace_back(p->event, Bytes(d, d + p->len));
        GKI_freebuf(p);
      }
    });
    return out;
  }

  std::unique_ptr<zml::test::KernelTask> stack_;
  bool stopped_ = false;
};

BT_HDR* Cmd(const Bytes& payload) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE + 8 + payload.size()));
  p->offset = 8;
  p->len = static_cast<uint16_t>(payload.size());
  p->layer_specific = 0;
  memcpy(bt_hdr_payload(p), payload.data(), payload.size());
  return p;
}

TEST_F(HciTaskTest, OpensTransportWakesStackAndClosesWithPowerOffOnStop) {
  Start();
  EXPECT_TRUE(SerialIsOpenNow());
  Stop();
  stopped_ = true;
  EXPECT_EQ(SerialCloseCount(), 1);
  // Power first, then BT_WAKE to level 0.
  std::vector<std::string> upio;
  for (const auto& c : Calls())
    if (c.rfind("UPIO_Set", 0) == 0) upio.push_back(c);
  EXPECT_EQ(upio, (std::vector<std::string>{"UPIO_Set 4 4 0", "UPIO_Set 4 1 0"}));
}

TEST_F(HciTaskTest, TransportThatDidNotOpenReportsControllerDown) {
  SerialOpenFails(true);
  zml::test::LogCapture log;
  Start();
  // The task reports the failure after it woke the stack task: its marker
  // is handled only once the report has been posted.
  Sync();
  auto msgs = Drain();
  // A Hardware Error event: code 0x10, one parameter byte.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].first, 0x1000);
  EXPECT_EQ(msgs[0].second, (Bytes{0x10, 0x01, 0x00}));
  EXPECT_TRUE(log.Contains("controller transport did not open"));
  // Nothing is received from a port that never opened.
  SerialFeed({0x04, 0x13, 0x00});
  GKI_send_event(HCI_TASK, HCISU_SERIAL_EVT);
  Sync();
  EXPECT_TRUE(Drain().empty());
}

TEST_F(HciTaskTest, ReceivedBytesArePostedToTheStackTask) {
  Start();
  SerialFeed({0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});  // Command Complete for Reset
  GKI_send_event(HCI_TASK, HCISU_SERIAL_EVT);
  Sync();
  auto msgs = Drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].first, 0x1000);
}

TEST_F(HciTaskTest, SentPacketsPassTheirGatesAndOnlyControllerZeroIsWritten) {
  Start();
  zml::test::LogCapture log;
  ksv_hcisu_send(Cmd({0x03, 0x0C, 0x00}), 0x2000);              // Reset to controller 0
  ksv_hcisu_send(Cmd({0x03, 0x0C, 0x00}), 0x2001);              // to an alternate controller
  ksv_hcisu_send(Cmd({0x01, 0x20, 0x01, 0x00, 0x55}), 0x2100);  // ACL
  ksv_hcisu_send(Cmd({0x02, 0x00, 0x01, 0x66}), 0x2200);        // SCO
  ksv_hcisu_send(Cmd({0x00}), 0x2C00);                          // diagnostic
  BT_HDR* direct = Cmd({0x03, 0x0C, 0x00});                     // posted without the sender
  direct->event = 0x2101;
  GKI_send_msg(HCI_TASK, TASK_MBOX_2, direct);
  Sync();

  auto w = SerialWrites();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0], (Bytes{0x01, 0x03, 0x0C, 0x00}));
  EXPECT_EQ(w[1], (Bytes{0x02, 0x01, 0x20, 0x01, 0x00, 0x55}));
  EXPECT_EQ(w[2], (Bytes{0x03, 0x02, 0x00, 0x01, 0x66}));
  EXPECT_EQ(w[3], (Bytes{0x07, 0x00}));
  EXPECT_EQ(log.Matching("HCIS: AMP not included. Discarding AMP message.").size(), 2u);

  std::vector<std::pair<std::string, int>> gates;
  for (const auto& g : GateCalls()) gates.emplace_back(g.gate, g.dir);
  EXPECT_EQ(gates, (std::vector<std::pair<std::string, int>>{{"DispHciCmd", -1},
                                                              {"DispHciCmd", -1},
                                                              {"DispL2CCmd", 0},
                                                              {"DispHciAclData", 0},
                                                              {"DispHciScoData", 0}}));
}

// A packet sent while the HCI task is idle is written by the sending task
// itself (no hand-off to the HCI task); while the HCI task handles a
// message, packets sent meanwhile wait behind it and go out in order.
TEST_F(HciTaskTest, IdleTransportIsWrittenByTheSenderAndABusyOneKeepsTheOrder) {
  Start();
  stack_->Run([] { ksv_hcisu_send(Cmd({0x03, 0x0C, 0x00}), 0x2000); });
  // Written when the send returned, by the stack task.
  ASSERT_EQ(SerialWrites().size(), 1u);
  EXPECT_EQ(SerialWriters(), (std::vector<uint8_t>{BTU_TASK}));

  // The HCI task is held inside a control message's callback.
  static std::mutex m;
  static std::condition_variable cv;
  static bool inside = false, release = false;
  inside = release = false;
  ksv_hcisu_reconfig(0x7F, nullptr, [](int) {
    std::unique_lock<std::mutex> l(m);
    inside = true;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(10), [] { return release; });
  });
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [] { return inside; }));
  }
  stack_->Run([] {
    ksv_hcisu_send(Cmd({0x01, 0x10, 0x00}), 0x2000);            // Read Local Version
    ksv_hcisu_send(Cmd({0x01, 0x20, 0x01, 0x00, 0x55}), 0x2100);  // ACL
  });
  EXPECT_EQ(SerialWrites().size(), 1u);  // nothing overtook the message
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  Sync();
  // Idle again: the stack task writes itself once more.
  stack_->Run([] { ksv_hcisu_send(Cmd({0x09, 0x10, 0x00}), 0x2000); });
  Sync();
  const auto w = SerialWrites();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[1], (Bytes{0x01, 0x01, 0x10, 0x00}));
  EXPECT_EQ(w[2], (Bytes{0x02, 0x01, 0x20, 0x01, 0x00, 0x55}));
  EXPECT_EQ(w[3], (Bytes{0x01, 0x09, 0x10, 0x00}));
  const auto by = SerialWriters();
  EXPECT_EQ(by[1], HCI_TASK);
  EXPECT_EQ(by[2], HCI_TASK);
  EXPECT_EQ(by[3], BTU_TASK);
}

TEST_F(HciTaskTest, ControlMessagesReachTheirHandlers) {
  Start();
  hcilp_sleep_cfg rec{};
  rec.sleep_mode = 1;
  struct Case {
    const char* name;
    std::function<void()> send;
    std::string call;  // expected handler call ("" none)
    int cback;         // expected callback status (-1 none)
  } cases[] = {
      {"baud index out of the table", [] { ksv_hcisu_update_baud_rate(16, 0, Cback); }, "HCIUTIL_UpdateBaudRate 16", 1},
      {"baud index in the table", [] { ksv_hcisu_update_baud_rate(10, 0, Cback); }, "HCIUTIL_UpdateBaudRate 10", -1},
      {"sleep enable with record", [&] { ksv_hcisu_lp_enable(&rec, Cback); }, "HCILP_Enable mode 1 port 0", -1},
      {"sleep enable without record", [] { ksv_hcisu_lp_enable(nullptr, Cback); }, "HCILP_Enable none", -1},
      {"sleep disable", [] { ksv_hcisu_lp_disable(Cback); }, "HCILP_Disable", -1},
      {"app sleeping", [] { ksv_hcisu_lp_app_sleeping(); }, "HCILP_AppSleeping", -1},
      {"allow device sleep", [] { ksv_hcisu_lp_allow_bt_device_sleep(); }, "HCILP_AllowBTDeviceSleep", -1},
      {"reconfigure sleep", [&] { ksv_hcisu_reconfig(0, &rec, Cback); }, "HCILP_Enable mode 1 port 0", -1},
      {"unknown serial operation", [] { ksv_hcisu_userial_oper(Cback, 0, 2, 0); }, "", 1},
      {"code not in the table",
       [] {
         BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE));
         memset(p, 0, BT_HDR_SIZE);
         p->event = 0x50FF;
         GKI_send_msg(HCI_TASK, TASK_MBOX_2, p);
       },
       "", -1},
  };
  for (auto& c : cases) {
    ClearCalls();
    g_cback_status = -1;
    g_cback_count = 0;
    c.send();
    Sync();
    auto calls = Calls();
    if (c.call.empty()) {
      EXPECT_EQ(calls.size(), 1u) << c.name;  // only the marker
    } else {
      ASSERT_GE(calls.size(), 1u) << c.name;
      EXPECT_EQ(calls[0], c.call) << c.name;
    }
    EXPECT_EQ(g_cback_status.load(), c.cback) << c.name;
  }
}

TEST_F(HciTaskTest, SerialCloseOperationPowersOffOnlyWithOption1) {
  Start();
  struct Case {
    uint8_t option;
    std::vector<std::string> upio;
  } cases[] = {
      {0, {}},
      {1, {"UPIO_Set 4 4 0", "UPIO_Set 4 1 0"}},
  };
  int closes = SerialCloseCount();
  for (const auto& c : cases) {
    ClearCalls();
    ksv_hcisu_userial_oper(Cback, 0, 1, c.option);
    Sync();
    std::vector<std::string> upio;
    for (const auto& x : Calls())
      if (x.rfind("UPIO_Set", 0) == 0) upio.push_back(x);
    EXPECT_EQ(upio, c.upio) << int(c.option);
    EXPECT_EQ(SerialCloseCount(), ++closes);
    EXPECT_EQ(g_cback_status.load(), 1);
  }
}

TEST_F(HciTaskTest, QuickTimerStartedFromTheStackTaskExpiresInTheHciTask) {
  Start();
  // Let the task's first ticks stop its timer 2 (its list is empty).
  for (int i = 0; i < 3; ++i) GKI_timer_update(1);
  Sync();
  timer_list_ent tle;
  GKI_init_timer_list_entry(&tle);
  stack_->Run([&] { ksv_hcisu_start_quick_timer(&tle, TLE_TYPE_HCILP_SLEEP, 2); });
  Sync();  // 0x500A handled: timer 2 runs again
  ASSERT_TRUE(WaitUntil([] {
    GKI_timer_update(1);
    return HasCall("hcilp_do_allow_dev_sleep");
  }));
  GKI_disable();
  EXPECT_EQ(hcisu_quick_timer_queue.p_first, nullptr);
  GKI_enable();
}

TEST_F(HciTaskTest, StoppingTheLastQuickEntryFromTheStackTaskLeavesTheStackTimerRunning) {
  Start();
  timer_list_ent tle;
  GKI_init_timer_list_entry(&tle);
  uint16_t evt = 0;
  stack_->Run([&] {
    GKI_start_timer(TIMER_2, 1, TRUE);  // the stack task's own quick timer
    ksv_hcisu_start_quick_timer(&tle, TLE_TYPE_HCILP_SLEEP, 5);
    ksv_hcisu_stop_quick_timer(&tle);  // empties the HCI task's list
  });
  // The HCI task handles the start and stop messages on its own thread, so
  // tick until the stack task's repeating timer has fired (bounded), rather
  // than assuming where those messages land between two ticks.
  for (int tick = 0; tick < 20 && !(evt & TIMER_2_EVT_MASK); ++tick) {
    GKI_timer_update(1);
    stack_->Run([&] { evt |= GKI_wait(TIMER_2_EVT_MASK, 50); });
  }
  EXPECT_TRUE(evt & TIMER_2_EVT_MASK);
  stack_->Run([] { GKI_stop_timer(TIMER_2); });
  GKI_disable();
  EXPECT_EQ(hcisu_quick_timer_queue.p_first, nullptr);
  GKI_enable();
  // The timer messages are freed by the HCI task on its own thread: give it
  // time to take them before the fixture counts the pools.
  for (int i = 0; i < 200 && !pools_.AllReturned(); ++i) GKI_delay(10);
}

}  // namespace
