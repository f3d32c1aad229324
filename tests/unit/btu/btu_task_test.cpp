// The stack task: start-up handshake and initialisation order, dispatch of
// mailbox 0 by message class, the one-second and quick timer lists with
// their dispatch by timer type, registered timers and message classes.
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/gki.h"
#include "stack/btu/btu.h"
#include "stack/btu/btu_trace.h"
#include "tests/support/pool_hog.h"
#include "tests/unit/btu/btu_fixture.h"

namespace btu_test {
namespace {

// Plays the stack task by hand. Its own loop does not run here, so a message posted to mailbox 0
// stays there until a test reads it, and quick ticks happen just when a test asks for them.
class TaskTest : public BtuTest {
 protected:
  // The call record without the sleep notes, so that tests can compare the handlers reached with
  // an exact list.
  std::vector<std::string> Routed() {
    std::vector<std::string> out;
    for (const std::string& s : Calls())
      if (s != "ksv_hcisu_lp_allow_bt_device_sleep") out.push_back(s);
    return out;
  }
  // Handles what the stack task's mailbox 0 holds now.
  void RunMbox0() {
    // Reads until the mailbox is empty, which GKI_read_mbox reports as null. A message posted by a
    // handler during the loop is handled in the same run. Each buffer belongs to
    // btu_process_mbox_msg once it is passed on.
    Btu([] {
      while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) btu_process_mbox_msg(p);
    });
  }
  // Each call of the handler counts as one tick of the quick list, so Quick(3) uses up a count of
  // 3 at once, without any real time passing.
  void Quick(int n) {
    Btu([n] {
      for (int i = 0; i < n; ++i) btu_process_quick_timer_evt();
    });
  }
};

// Sends one message of each class with the same four payload bytes. The number 4 in an expected
// line is thus the payload length, a1 is its first byte, and a value such as 0x3a00 is the event
// itself.
TEST_F(TaskTest, EachMessageClassReachesItsHandler) {
  struct Row {
    uint16_t event;
    std::vector<std::string> routed;
  };
  const std::vector<Row> rows = {
      {0x1100, {"l2c_rcv_acl_data 4"}},
      {0x1200, {"btm_route_sco_data 4"}},
      {0x1900, {"l2c_link_segments_xmitted 4"}},
      {0x3100, {"obx_cl_proc_evt a1"}},
      {0x3200, {"obx_sr_proc_evt a1"}},
      {0x3A00, {"sap_proc_btu_event 0x3a00"}},
      {0x6100, {"bpp_pr_proc_event 0x6100"}},
      {0x6200, {"bpp_snd_proc_event 0x6200"}},
      {0x6300, {"bip_proc_btu_event 0x6300"}},
      {0x6385, {"bip_proc_btu_event 0x6385"}},  // the low byte selects block and command
      {0x3E00, {}},                              // starts kernel timer 0
      {0x3F00, {}},                              // starts kernel timer 2
      {0x1300, {}},                              // nobody registered: freed
      {0x4000, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.event);
    ClearCalls();
    Btu([&] { btu_process_mbox_msg(MakeMsg(r.event, {0xA1, 0xA2, 0xA3, 0xA4})); });
    EXPECT_EQ(Routed(), r.routed);
  }
  // Buffers the stack task frees are checked by the fixture's pool check.
}

// The buffer is handed on, not copied: the address taken before dispatch must be the one found in
// the application task's mailbox. After btu_process_mbox_msg the stack task no longer owns it, so
// the test compares the pointer and does not read through it.
TEST_F(TaskTest, HciEventIsProcessedThenArrivesAsTheSameBufferAtTheApplicationTask) {
  BT_HDR* sent = nullptr;
  Btu([&] {
    sent = MakeMsg(0x1000, {0x01, 0x01, 0x00});
    btu_process_mbox_msg(sent);
  });
  EXPECT_EQ(Routed(), (std::vector<std::string>{"btm_process_inq_complete 0x00"}));
  const std::vector<Msg> appl = TakeAppl();
  ASSERT_EQ(appl.size(), 1u);
  EXPECT_EQ(appl[0].ptr, sent);
}

// Atomic because the handlers count in the stack task while the test body resets and reads the
// values outside it.
std::atomic<int> g_handler_a{0};
std::atomic<int> g_handler_b{0};
// A registered handler takes over the message and has to free it. Without the GKI_freebuf the pool
// check would fail the test.
void HandlerA(BT_HDR* p) {
  ++g_handler_a;
  GKI_freebuf(p);
}
void HandlerB(BT_HDR* p) {
  ++g_handler_b;
  GKI_freebuf(p);
}

// The second registration takes over the slot of the first, so a single deregistration is enough
// to make the class unknown again. HandlerB sees just the message sent between the two.
TEST_F(TaskTest, RegisteringAClassTwiceKeepsOneSlotWithTheSecondHandler) {
  g_handler_a = 0;
  g_handler_b = 0;
  Btu([] {
    btu_register_event_range(0x4000, HandlerA);
    btu_register_event_range(0x4000, HandlerB);
    int slots = 0;
    // Counts a slot only if it has a callback, since the range value alone does not show that a
    // slot is in use.
    for (const tBTU_EVENT_REG& r : btu_cb.event_reg) slots += (r.event_cb && r.event_range == 0x4000);
    EXPECT_EQ(slots, 1);
    btu_process_mbox_msg(MakeMsg(0x4000, {}));
    btu_deregister_event_range(0x4000);
    for (const tBTU_EVENT_REG& r : btu_cb.event_reg) EXPECT_EQ(r.event_cb, nullptr);
    btu_process_mbox_msg(MakeMsg(0x4000, {}));  // freed again
  });
  EXPECT_EQ(g_handler_a, 0);
  EXPECT_EQ(g_handler_b, 1);
}

// The loop runs from 0x4000 to 0x4500 in steps of 0x100, which fills six slots. Class 0x4600 finds
// none, so its message is freed like that of any unregistered class and HandlerA stays at 0.
TEST_F(TaskTest, SeventhClassRegistrationIsIgnored) {
  g_handler_a = 0;
  Btu([] {
    for (uint16_t c = 0x4000; c < 0x4600; c += 0x100) btu_register_event_range(c, HandlerB);
    btu_register_event_range(0x4600, HandlerA);
    btu_process_mbox_msg(MakeMsg(0x4600, {}));
    for (uint16_t c = 0x4000; c < 0x4600; c += 0x100) btu_deregister_event_range(c);
  });
  EXPECT_EQ(g_handler_a, 0);
}

// Calls posted from other threads run in the stack task, in posting order,
// on their own copy of the argument block; a call too large for any buffer
// or with no function is refused and nothing is queued.
std::vector<std::string> g_posted;
// Copies 15 bytes whatever the length of the text, so the posted block must be at least that
// large. The zeroed 16th byte ends the string. The task id is taken at run time and shows where
// the call was executed.
void RecordCall(void* p_args) {
  char text[16] = {};
  std::memcpy(text, p_args, sizeof text - 1);
  g_posted.push_back(std::string(text) + (GKI_get_taskid() == BTU_TASK ? " in stack task" : " elsewhere"));
}

// The block is overwritten between the two posts, so a stored pointer instead of a copy would
// record "second" twice.
TEST_F(TaskTest, PostedCallsRunInTheStackTaskInOrderOnTheirOwnCopy) {
  g_posted.clear();
  char args[15] = "first";
  ASSERT_TRUE(btu_post_call(RecordCall, args, sizeof args));
  std::strcpy(args, "second");  // the first call keeps what was posted
  ASSERT_TRUE(btu_post_call(RecordCall, args, sizeof args));
  EXPECT_FALSE(btu_post_call(nullptr, args, sizeof args));
  // A null block is refused when a length is given with it, as there would be nothing to copy.
  EXPECT_FALSE(btu_post_call(RecordCall, nullptr, 4));
  EXPECT_FALSE(btu_post_call(RecordCall, args, 0xFFFF));
  EXPECT_TRUE(g_posted.empty()) << "nothing runs on the posting thread";
  RunMbox0();
  EXPECT_EQ(g_posted, (std::vector<std::string>{"first in stack task", "second in stack task"}));
}

// The hog empties the pool that serves a message header, the call record and 4 argument bytes,
// which is the size this post needs. The caller must learn of the failure from the return value.
TEST_F(TaskTest, PostedCallWithoutABufferIsRefused) {
  zml::test::PoolHog hog = zml::test::PoolHog::Size(sizeof(BT_HDR) + sizeof(tBTU_CALL) + 4);
  char args[4] = "x";
  EXPECT_FALSE(btu_post_call(RecordCall, args, sizeof args));
}

struct TimerRow {
  uint16_t type;
  std::string routed;  // empty: no call
};

// Together with the entry pointer this shows how often the routine ran and which entry it was
// given.
std::atomic<int> g_cback_calls{0};
timer_list_ent* g_cback_entry = nullptr;
void CbackRoutine(timer_list_ent* p) {
  ++g_cback_calls;
  g_cback_entry = p;
}

// Walks the one-second list through its timer types. The number in an expected line is the entry's
// type, which is how a layer with several timers tells them apart.
TEST_F(TaskTest, ExpiredEntryIsDispatchedByItsType) {
  const std::vector<TimerRow> rows = {
      {1, "btm_dev_timeout 1"},        {2, "l2c_process_timeout 2"},     {3, "l2c_process_timeout 3"},
      {4, "l2c_process_timeout 4"},    {8, "btm_discovery_timeout"},     {9, "btm_acl_timeout 9"},
      {10, "btm_inq_rmt_name_failed"}, {11, "rfcomm_process_timeout 11"}, {12, "rfcomm_process_timeout 12"},
      {50, "bnep_process_timeout 50"}, {51, "obx_cl_timeout 51"},        {52, "obx_sr_timeout 52"},
      {61, "avdt_process_timeout 61"}, {62, "avdt_process_timeout 62"},  {63, "avdt_process_timeout 63"},
      {64, "avdt_process_timeout 64"}, {66, "hidh_proc_repage_timeout 66"}, {68, "sap_process_timeout 68"},
      {78, "l2c_process_timeout 78"},  {79, "l2c_process_timeout 79"},   {150, ""},
      {200, ""},  // type 200 without a registration: dropped
  };
  for (const TimerRow& r : rows) {
    SCOPED_TRACE(r.type);
    // The entry is a local variable and the list links to it directly, so it has to be off the
    // list before the row ends. The in_use check at the end of the row makes sure of that, also
    // for types that reach no handler.
    timer_list_ent tle{};
    ClearCalls();
    Btu([&] { btu_start_timer(&tle, r.type, 1); });
    Seconds(1);
    EXPECT_EQ(Routed(), r.routed.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.routed});
    EXPECT_FALSE(tle.in_use);
  }

  // Type 5: the SDP connection held in the parameter word.
  timer_list_ent sdp{};
  int ccb = 0;
  // The parameter word is an integer, so the pointer goes through uintptr_t. The double prints
  // what it receives with the address, which proves that the handler got the connection and not
  // the timer entry.
  sdp.param = reinterpret_cast<uintptr_t>(&ccb);
  ClearCalls();
  Btu([&] { btu_start_timer(&sdp, TLE_TYPE_SDP, 1); });
  Seconds(1);
  char expect[64];
  snprintf(expect, sizeof(expect), "sdp_conn_timeout %p", static_cast<void*>(&ccb));
  EXPECT_EQ(Routed(), (std::vector<std::string>{expect}));

  // Type 22: the routine held in the parameter word, called with the entry.
  timer_list_ent cb{};
  cb.param = reinterpret_cast<uintptr_t>(&CbackRoutine);
  g_cback_calls = 0;
  // A count of 2 shows that the routine does not run early: nothing after the first second,
  // exactly one call after the next.
  Btu([&] { btu_start_timer(&cb, TLE_TYPE_CBACK, 2); });
  Seconds(1);
  EXPECT_EQ(g_cback_calls, 0);
  Seconds(1);
  EXPECT_EQ(g_cback_calls, 1);
  EXPECT_EQ(g_cback_entry, &cb);
}

// Starting a listed entry again must neither list it twice nor add to its old count. Entry a goes
// from 5 to 2 and so overtakes b with 3. After two seconds just a has fired, b has one second left
// and is stopped, and five more seconds bring no call.
TEST_F(TaskTest, RestartReplacesTheCountAndStopRemovesTheEntry) {
  timer_list_ent a{};
  timer_list_ent b{};
  Btu([&] {
    btu_start_timer(&a, TLE_TYPE_BTM_ACL, 5);
    btu_start_timer(&b, TLE_TYPE_BTM_DEV_CTL, 3);
    btu_start_timer(&a, TLE_TYPE_BTM_ACL, 2);  // restarted: 2 s from now
    EXPECT_EQ(btu_remaining_time(&a), 2u);
    EXPECT_EQ(btu_remaining_time(&b), 3u);
  });
  Seconds(2);
  EXPECT_EQ(Routed(), (std::vector<std::string>{"btm_acl_timeout 9"}));
  Btu([&] { btu_stop_timer(&b); });
  ClearCalls();
  Seconds(5);
  EXPECT_TRUE(Routed().empty());
  // An empty list shows that both ways out, expiry and stop, unlink the entry.
  Btu([] { EXPECT_EQ(btu_cb.timer_queue.p_first, nullptr); });
}

std::atomic<int> g_reg_calls{0};
void RegisteredCb(timer_list_ent*) { ++g_reg_calls; }
// Adds 100 where RegisteredCb adds 1, so the total tells not only how many calls there were but
// which callback made them.
void OtherCb(timer_list_ent*) { g_reg_calls += 100; }

// There are two slots, and each belongs to an entry rather than to a type. Registering ssp twice
// uses one slot, second takes the other, and third is turned away without being started.
TEST_F(TaskTest, RegisteredTimerFiresItsCallbackAndAThirdEntryStartsNothing) {
  timer_list_ent ssp{};
  timer_list_ent second{};
  timer_list_ent third{};
  g_reg_calls = 0;
  Btu([&] {
    btu_register_timer(&ssp, TLE_TYPE_BTAPP_SSP, 2, OtherCb);
    btu_register_timer(&ssp, TLE_TYPE_BTAPP_SSP, 2, RegisteredCb);  // same entry: callback replaced
    btu_register_timer(&second, 201, 10, OtherCb);
    btu_register_timer(&third, 202, 1, OtherCb);  // both slots held by other entries
    EXPECT_FALSE(third.in_use);
  });
  Seconds(2);
  // A total of 1 means that the replacement ran once. The callback it replaced would have made it
  // 100.
  EXPECT_EQ(g_reg_calls, 1);
  Btu([&] {
    // Deregistering also stops the timer, which still had 8 of its 10 seconds to run.
    btu_deregister_timer(&second);
    EXPECT_FALSE(second.in_use);
    btu_deregister_timer(&ssp);
    btu_register_timer(&third, 202, 1, RegisteredCb);  // a slot is free again
  });
  Seconds(1);
  // One more call, from third. The timer of ssp does not repeat after it has expired.
  EXPECT_EQ(g_reg_calls, 2);
  Btu([&] { btu_deregister_timer(&third); });
}

// The kernel timers behind both lists belong to the stack task, so another task cannot start them
// itself and sends a start request instead. The events are collected to show that exactly one
// request is posted for each list, 0x3E00 for the one-second list and 0x3F00 for the quick list.
TEST_F(TaskTest, TimerStartedFromAnotherTaskIsStartedByMessage) {
  timer_list_ent cb{};
  cb.param = reinterpret_cast<uintptr_t>(&CbackRoutine);
  g_cback_calls = 0;
  appl_->Run([&] { btu_start_timer(&cb, TLE_TYPE_CBACK, 2); });
  // The stack task's mailbox holds the start request of kernel timer 0.
  std::vector<uint16_t> events;
  Btu([&] {
    while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
      events.push_back(p->event);
      btu_process_mbox_msg(p);
    }
  });
  EXPECT_EQ(events, (std::vector<uint16_t>{0x3E00}));
  Seconds(2);
  EXPECT_EQ(g_cback_calls, 1);

  // The same for the quick list.
  timer_list_ent q{};
  appl_->Run([&] { btu_start_quick_timer(&q, TLE_TYPE_L2CAP_CHNL, 1); });
  events.clear();
  Btu([&] {
    while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
      events.push_back(p->event);
      btu_process_mbox_msg(p);
    }
  });
  EXPECT_EQ(events, (std::vector<uint16_t>{0x3F00}));
  ClearCalls();
  Quick(1);
  EXPECT_EQ(Routed(), (std::vector<std::string>{"l2c_process_timeout 3"}));
}

// With every buffer of that size held, the start request cannot be posted. The entry must still be
// listed, so that it expires with the next seconds counted on the list.
TEST_F(TaskTest, ForeignStartWithoutABufferStillListsTheEntry) {
  zml::test::PoolHog held = zml::test::PoolHog::Size(BT_HDR_SIZE);
  timer_list_ent tle{};
  appl_->Run([&] { btu_start_timer(&tle, TLE_TYPE_BTM_ACL, 1); });
  // Released before the stack task runs again, so that the shortage affects the foreign start
  // alone.
  held.Release();
  EXPECT_TRUE(tle.in_use);
  RunMbox0();  // no start message came
  Seconds(1);
  EXPECT_EQ(Routed(), (std::vector<std::string>{"btm_acl_timeout 9"}));
}

// Types 1 and 5 have handlers on the one-second list but none here, so they expire without a call.
// For each type nothing may happen on the first two ticks of three.
TEST_F(TaskTest, QuickListServesOnlyItsOwnTypes) {
  const std::vector<TimerRow> rows = {
      {3, "l2c_process_timeout 3"}, {78, "l2c_process_timeout 78"}, {74, "hcilp_do_allow_dev_sleep"}, {1, ""}, {5, ""},
  };
  for (const TimerRow& r : rows) {
    SCOPED_TRACE(r.type);
    timer_list_ent tle{};
    ClearCalls();
    Btu([&] { btu_start_quick_timer(&tle, r.type, 3); });
    Quick(2);
    EXPECT_TRUE(Routed().empty());
    Quick(1);
    EXPECT_EQ(Routed(), r.routed.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.routed});
    EXPECT_FALSE(tle.in_use);
    // An entry of an unserved type must be unlinked as well, or the list would never become empty.
    Btu([] { EXPECT_EQ(btu_cb.quick_timer_queue.p_first, nullptr); });
  }
}

// The callback can run in the stack task as well as in the test body, which calls GKI_timer_update
// itself, so access to the list of changes is locked.
std::mutex g_tick_mu;
std::vector<bool> g_tick_changes;
void TickChange(BOOLEAN start) {
  std::lock_guard<std::mutex> lk(g_tick_mu);
  g_tick_changes.push_back(start != 0);
}
// Returns a copy made under the lock, so the comparison does not read the vector while it may be
// changing.
std::vector<bool> TickChanges() {
  std::lock_guard<std::mutex> lk(g_tick_mu);
  return g_tick_changes;
}

// The kernel tick starts with the first running task timer and stops some
// ticks after the last one stopped, so it shows whether the stack task's
// kernel timers run.
TEST_F(TaskTest, KernelTimersRunOnlyWhileTheirListsHoldEntries) {
  struct Row {
    const char* name;
    std::function<void(timer_list_ent*, uint16_t)> start;
    // Calls the expiry handler of the row's list directly, in place of the kernel timer that would
    // trigger it.
    std::function<void()> tick;
  };
  const std::vector<Row> rows = {
      {"one-second list", [](timer_list_ent* p, uint16_t t) { btu_start_timer(p, t, 1); },
       [] { btu_process_timer_evt(); }},
      {"quick list", [](timer_list_ent* p, uint16_t t) { btu_start_quick_timer(p, t, 1); },
       [] { btu_process_quick_timer_evt(); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      std::lock_guard<std::mutex> lk(g_tick_mu);
      g_tick_changes.clear();
    }
    GKI_timer_queue_register_callback(TickChange);
    timer_list_ent first{};
    timer_list_ent second{};
    Btu([&] {
      r.start(&first, TLE_TYPE_L2CAP_CHNL);
      r.start(&second, TLE_TYPE_L2CAP_CHNL);
      // The second entry is stopped through both functions because the rows use different lists,
      // and the call for the list it is not on must change nothing. The first entry is still
      // listed, so the kernel timer has to go on: one start and no stop is recorded.
      btu_stop_timer(&second);
      btu_stop_quick_timer(&second);
    });
    EXPECT_EQ(TickChanges(), (std::vector<bool>{true}));
    Btu([&] { r.tick(); });  // the last entry expires: the kernel timer stops at this tick
    EXPECT_FALSE(first.in_use);
    // The kernel delays stopping its tick, so the loop makes one update more than that delay
    // before the stop is expected.
    for (int i = 0; i <= GKI_DELAY_STOP_SYS_TICK; ++i) GKI_timer_update(1);
    EXPECT_EQ(TickChanges(), (std::vector<bool>{true, false}));
    GKI_timer_queue_register_callback(nullptr);
  }
}

TEST_F(TaskTest, InitialValuesOfTheControlBlock) {
  Btu([] {
    EXPECT_EQ(BTU_AclPktSize(), 676);
    EXPECT_EQ(btu_cb.hci_cmd_cb[0].cmd_window, 1);
    EXPECT_EQ(btu_trace_level.load(), 2);
  });
}

// The real task body, started as kernel task 1.
class StartupTest : public zml::test::KernelTest {
 protected:
  // Built on the plain kernel fixture because the real btu_task is to occupy task 1, where the
  // other tests put a test task. The doubles are reset before KSV_Init, so the record starts
  // empty.
  void SetUp() override {
    KernelTest::SetUp();
    ResetAll();
    appl_ = std::make_unique<zml::test::KernelTask>(APPL_TASK, "APPL");
    KSV_Init();
  }
  void TearDown() override {
    // The application task is removed while the kernel is still running, before the base class
    // takes it down.
    appl_.reset();
    KernelTest::TearDown();
  }
  std::unique_ptr<zml::test::KernelTask> appl_;
};

// Other layers must not be touched until the HCI task reports ready. The test checks that the
// record is empty before the event, then waits for the signal that initialisation is finished
// before reading it.
TEST_F(StartupTest, NoLayerIsInitialisedBeforeTheHciTaskSignalsAndThenAllInOrder) {
  ASSERT_EQ(GKI_create_task(btu_task, BTU_TASK, "BTU", nullptr, 0), GKI_SUCCESS);
  // A message for the application layer posted before the handshake.
  BT_HDR* early = MakeMsg(0x0105, {});
  GKI_send_msg(BTU_TASK, TASK_MBOX_2, early);
  EXPECT_TRUE(Calls().empty());

  GKI_send_event(BTU_TASK, BTU_HCI_RDY_EVT);
  uint16_t got = 0;
  // The wait has a limit, so a start-up that never completes leaves got at 0 and fails the test
  // instead of hanging it.
  appl_->Run([&] { got = GKI_wait(0x0100, 10000); });
  EXPECT_EQ(got, 0x0100);

  const std::vector<std::string> init_order = {
      "btm_init", "l2c_init", "sdp_init", "btm_discovery_db_init", "RFCOMM_Init", "DUN_Init", "OBX_Init",
      "BIP_Init", "BTA_BicInit", "GOEP_Init", "BPP_Init", "BNEP_Init", "PAN_Init", "A2D_Init", "AVRC_Init",
      "GAP_Init", "SAP_Init", "HID_HostInit", "bta_sys_init"};
  std::vector<std::string> calls = Calls();
  // Guards the iterator arithmetic below. Only the start of the record is compared, since the
  // early message may already have added its line by then.
  ASSERT_GE(calls.size(), init_order.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + init_order.size()), init_order);

  // The early message was kept and reaches the system manager afterwards.
  for (int i = 0; i < 100 && Calls().back() != "bta_sys_event 0x0105"; ++i) GKI_delay(20);
  // The task runs on its own, so the loop above looks up to 100 times with a delay in between.
  // This line then reports the failure if the message never came through.
  EXPECT_EQ(Calls().back(), "bta_sys_event 0x0105");
}

}  // namespace
}  // namespace btu_test
