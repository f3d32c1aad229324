// Per-task timers driven by calling the tick update directly, the tick's
// stop after ten idle ticks with its wake lock, and delta-ordered timer lists.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/gki.h"
#include "kernel/gki_int.h"
#include "platform/wakelock.h"
#include "tests/support/pool_check.h"
#include "tests/unit/kernel/trace_double.h"

namespace {

using kernel_test::Traced;
using zml::test::KernelTask;
using zml::test::KernelTest;
using zml::test::LogCapture;

// Takes the given events from a task's event word.
uint16_t TakeEvents(uint8_t task, uint16_t mask) {
  gki_task_cb& t = gki_cb.task[task];
  pthread_mutex_lock(&t.evt_mutex);
  // Only bits inside the mask are taken and cleared; other events stay pending. With event 0x0030
  // and mask 0x0010 the call returns 0x0010 and leaves 0x0020. Reading and clearing under one hold
  // of the mutex keeps a bit set in between from being lost.
  uint16_t got = static_cast<uint16_t>(t.event & mask);
  t.event = static_cast<uint16_t>(t.event & ~got);
  pthread_mutex_unlock(&t.evt_mutex);
  return got;
}

bool WakeLockHeld() { return platform_wake_lock_held(GKI_WAKE_LOCK_NAME) != 0; }

// Runs the timers of two kernel tasks while the test thread plays the tick by calling
// GKI_timer_update itself, so expiry depends on the number of updates and not on real time. Timer
// calls go through Start and Stop because GKI_start_timer ignores a caller that is no kernel task.
class TimerTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    kernel_test::SetApplTraceLevel(2);
    // The trace record is one global list, so lines left from earlier work would otherwise satisfy
    // Traced in this test.
    kernel_test::ClearTraceLines();
    // What the tick loop registers when it starts.
    GKI_timer_queue_register_callback(gki_system_tick_start_stop_cback);
    btu_ = std::make_unique<KernelTask>(BTU_TASK, "BTU");
    hci_ = std::make_unique<KernelTask>(HCI_TASK, "HCI");
  }
  void TearDown() override {
    // The two tasks go first, while the base fixture is still up, in reverse of the set-up order.
    btu_.reset();
    hci_.reset();
    KernelTest::TearDown();
  }
  // The lambda holds references to the parameters, so this relies on Run finishing the call before
  // it returns. The tests rely on it too: they look at timer state directly after Start.
  void Start(KernelTask& task, uint8_t tnum, int32_t ticks, bool repeat) {
    task.Run([&] { GKI_start_timer(tnum, ticks, repeat ? TRUE : FALSE); });
  }
  void Stop(KernelTask& task, uint8_t tnum) {
    task.Run([&] { GKI_stop_timer(tnum); });
  }
  // Gives n updates of one tick each, not one update of n ticks. The difference matters, because a
  // timer fires at an update: with steps of 3 a 5-tick timer fires at tick 6.
  static void Ticks(int n) {
    for (int i = 0; i < n; ++i) GKI_timer_update(1);
  }
  // A run_cond of 1 means the tick is running; it leaves that value once the idle countdown has
  // run out.
  bool TickRunning() const { return gki_cb.run_cond.load() == 1; }

  std::unique_ptr<KernelTask> btu_;
  std::unique_ptr<KernelTask> hci_;
};

// One timer, the number of single-tick updates to give it, and the updates at which it has to
// fire. The updates run past the last expected firing, so a one-shot that fires again is noticed.
struct FireCase {
  const char* name;
  int32_t ticks;
  bool repeat;
  int updates;
  std::vector<int> fire_at;  // update numbers at which the event is sent
};

// Starts one timer per case and records the number of each update after which its event is
// pending. A count of zero or below is treated as 1, hence the firing at update 1 for both 0 and
// -7.
TEST_F(TimerTest, TimerFiresAtItsTickAndRepeatsWithItsPeriod) {
  const FireCase cases[] = {
      {"zero ticks run one tick", 0, false, 5, {1}},
      {"negative ticks run one tick", -7, false, 5, {1}},
      {"one-shot", 3, false, 12, {3}},
      {"repeating every tick", 1, true, 4, {1, 2, 3, 4}},
      {"repeating every 10 ticks", 10, true, 35, {10, 20, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(*btu_, TIMER_0, c.ticks, c.repeat);
    std::vector<int> fired;
    for (int i = 1; i <= c.updates; ++i) {
      GKI_timer_update(1);
      // Mask 0x0070 covers the events of all three task timers. Taking them after each update is
      // what ties a firing to its update; a bit left pending would be seen again at the next one.
      if (TakeEvents(BTU_TASK, 0x0070)) fired.push_back(i);
    }
    EXPECT_EQ(fired, c.fire_at);
    // Without this a repeating timer would run on into the next case.
    Stop(*btu_, TIMER_0);
  }
}

// Periods 2 and 3 coincide at ticks 6 and 12, where one update has to set both bits in the same
// event word. The 7-tick one-shot must stay silent at tick 14, where a repeating one would fire
// again.
TEST_F(TimerTest, TimersOfOneTaskCountIndependently) {
  Start(*btu_, TIMER_0, 2, true);
  Start(*btu_, TIMER_1, 3, true);
  Start(*btu_, TIMER_2, 7, false);
  std::vector<int> fired[3];
  for (int i = 1; i <= 14; ++i) {
    GKI_timer_update(1);
    uint16_t evt = TakeEvents(BTU_TASK, 0x0070);
    if (evt & TIMER_0_EVT_MASK) fired[0].push_back(i);
    if (evt & TIMER_1_EVT_MASK) fired[1].push_back(i);
    if (evt & TIMER_2_EVT_MASK) fired[2].push_back(i);
  }
  EXPECT_EQ(fired[0], (std::vector<int>{2, 4, 6, 8, 10, 12, 14}));
  EXPECT_EQ(fired[1], (std::vector<int>{3, 6, 9, 12}));
  EXPECT_EQ(fired[2], (std::vector<int>{7}));
}

// Ticks are counted from the first start. Three have passed when the second timer starts with 5,
// so it is due at 3 + 5 = 8, before the 10 of the timer that was already running.
TEST_F(TimerTest, TimerStartedLateFiresAtItsOwnTick) {
  Start(*btu_, TIMER_0, 10, false);
  Ticks(3);
  Start(*hci_, TIMER_2, 5, false);  // 8 ticks after the first one's start
  int btu_at = 0, hci_at = 0;
  // The loop goes on past both expiries, and each variable keeps the last update that fired, so an
  // unwanted second firing shows up as a wrong number.
  for (int i = 4; i <= 15; ++i) {
    GKI_timer_update(1);
    if (TakeEvents(BTU_TASK, TIMER_0_EVT_MASK)) btu_at = i;
    if (TakeEvents(HCI_TASK, TIMER_2_EVT_MASK)) hci_at = i;
  }
  EXPECT_EQ(hci_at, 8);
  EXPECT_EQ(btu_at, 10);
}

// The reverse of the previous case: the later timer is the longer one. It starts after 2 ticks
// with 10 and is due at 12, and the 4-tick timer must keep its own expiry at 4 although a longer
// count was added during its countdown.
TEST_F(TimerTest, LongerTimerStartedLateDoesNotDelayTheRunningOne) {
  Start(*btu_, TIMER_0, 4, false);
  Ticks(2);
  Start(*hci_, TIMER_0, 10, false);
  int btu_at = 0, hci_at = 0;
  for (int i = 3; i <= 14; ++i) {
    GKI_timer_update(1);
    if (TakeEvents(BTU_TASK, TIMER_0_EVT_MASK)) btu_at = i;
    if (TakeEvents(HCI_TASK, TIMER_0_EVT_MASK)) hci_at = i;
  }
  EXPECT_EQ(btu_at, 4);
  EXPECT_EQ(hci_at, 12);
}

// A timer started in the middle of a countdown has the ticks already elapsed added to its count.
// INT32_MAX + 3 would overflow, so the stored count must be held at INT32_MAX; a wrapped, negative
// count could make the timer look expired.
TEST_F(TimerTest, LongestTimerStartedMidCountdownIsHeldAtTheLimit) {
  Start(*btu_, TIMER_0, 10, false);
  Ticks(3);
  Start(*btu_, TIMER_1, INT32_MAX, false);  // plus the 3 elapsed ticks would not fit
  EXPECT_EQ(gki_cb.task[BTU_TASK].timer_count[TIMER_1], INT32_MAX);
  std::vector<int> fired;
  for (int i = 4; i <= 12; ++i) {
    GKI_timer_update(1);
    uint16_t evt = TakeEvents(BTU_TASK, 0x0070);
    // Packs update number and event bits into one int, so a wrong tick and a wrong timer both fail
    // the comparison. The bits lie within 0x0070 and cannot run into the number stored above them.
    if (evt) fired.push_back(i * 0x100 + evt);
  }
  EXPECT_EQ(fired, std::vector<int>{10 * 0x100 + TIMER_0_EVT_MASK});
  // TIMER_0 has expired as a one-shot, so it is TIMER_1 that still has to count as running.
  EXPECT_TRUE(gki_timers_is_timer_running());
}

// With updates of 3 ticks a 5-tick timer has 2 ticks left after the first update and is overdue
// after the second. Updates 3 and 4 show that it does not fire again.
TEST_F(TimerTest, UpdateOfSeveralTicksFiresAtTheFirstUpdateOnOrAfterExpiry) {
  Start(*btu_, TIMER_0, 5, false);
  std::vector<int> fired;
  for (int i = 1; i <= 4; ++i) {
    GKI_timer_update(3);
    if (TakeEvents(BTU_TASK, TIMER_0_EVT_MASK)) fired.push_back(i);
  }
  EXPECT_EQ(fired, std::vector<int>{2});  // tick 6 is the first update past tick 5
}

TEST_F(TimerTest, TickCountAdvancesByTheTicksOfEachUpdate) {
  uint32_t before = GKI_get_tick_count();
  GKI_timer_update(1);
  GKI_timer_update(4);
  // The unsigned difference stays right even if the tick count wraps between the two reads.
  EXPECT_EQ(GKI_get_tick_count() - before, 5u);
  EXPECT_EQ(GKI_get_os_tick_count(), GKI_get_tick_count());
}

TEST_F(TimerTest, TimersAreOnlyForKernelTasksAndTheirThreeNumbers) {
  GKI_start_timer(TIMER_0, 5, FALSE);  // the test thread is no kernel task
  Start(*btu_, 3, 5, false);           // no timer 3
  EXPECT_FALSE(gki_timers_is_timer_running());
  EXPECT_FALSE(WakeLockHeld());
  // No trace line means that neither call reached the point where the tick is started.
  EXPECT_TRUE(kernel_test::TraceLines().empty());
  // Stopping from a thread that is no kernel task has nothing to check afterwards; the call just
  // has to return.
  GKI_stop_timer(TIMER_0);
}

TEST_F(TimerTest, TickStopsTenIdleTicksAfterTheLastTimerAndRestartsWithTheNext) {
  // The count may already include changes from earlier tests, so the end of the test compares
  // against this value.
  const int changes_before = platform_wake_lock_changes(GKI_WAKE_LOCK_NAME);
  Start(*btu_, TIMER_0, 10, true);
  EXPECT_TRUE(Traced(GKI_TRC_TICK, ">>> START GKI_timer_update(), wake_lock_count:1"));
  EXPECT_TRUE(WakeLockHeld());
  EXPECT_TRUE(TickRunning());
  Ticks(25);
  // The 10-tick timer fired at ticks 10 and 20, but an event is a single bit, so one take clears
  // both. It has to be cleared here for the later check that nothing fired after the stop.
  EXPECT_EQ(TakeEvents(BTU_TASK, TIMER_0_EVT_MASK), TIMER_0_EVT_MASK);

  Stop(*btu_, TIMER_0);
  // Gives the nine idle ticks during which tick and wake lock must both stay on; the tenth, after
  // the loop, turns them off.
  for (int i = 1; i < GKI_DELAY_STOP_SYS_TICK; ++i) {
    GKI_timer_update(1);
    ASSERT_TRUE(TickRunning()) << "idle tick " << i;
    ASSERT_TRUE(WakeLockHeld()) << "idle tick " << i;
  }
  GKI_timer_update(1);
  EXPECT_FALSE(TickRunning());
  EXPECT_FALSE(WakeLockHeld());
  EXPECT_FALSE(g_GkiTimerWakeLockOn.load());
  EXPECT_TRUE(Traced(GKI_TRC_TICK, ">>> STOP GKI_timer_update(), wake_lock_count:0"));
  EXPECT_EQ(TakeEvents(BTU_TASK, TIMER_0_EVT_MASK), 0);

  // Another task and another timer number restart the tick, since it is shared by the tasks and
  // not tied to the timer that ran last.
  Start(*hci_, TIMER_1, 3, false);
  EXPECT_TRUE(Traced(GKI_TRC_TICK, ">>> START GKI_timer_update(), wake_lock_count:1"));
  EXPECT_TRUE(TickRunning());
  EXPECT_TRUE(WakeLockHeld());
  Ticks(3);
  EXPECT_EQ(TakeEvents(HCI_TASK, TIMER_1_EVT_MASK), TIMER_1_EVT_MASK);
  EXPECT_EQ(platform_wake_lock_changes(GKI_WAKE_LOCK_NAME) - changes_before, 3);  // held, released, held
}

// The stop begins the ten-tick countdown and 5 of its ticks pass. If the new start did not cancel
// it, the tick would end 5 ticks into the next 20; the 30-tick timer is still counting throughout
// them.
TEST_F(TimerTest, TimerStartedDuringTheIdleTicksCancelsTheStop) {
  Start(*btu_, TIMER_0, 2, false);
  Stop(*btu_, TIMER_0);
  Ticks(5);
  Start(*btu_, TIMER_1, 30, false);
  Ticks(20);
  EXPECT_TRUE(TickRunning());
  EXPECT_TRUE(WakeLockHeld());
  int starts = 0;
  for (const auto& l : kernel_test::TraceLines()) {
    EXPECT_EQ(l.text.find(">>> STOP"), std::string::npos);
    if (l.text.find(">>> START") != std::string::npos) ++starts;
  }
  EXPECT_EQ(starts, 1);  // the tick never stopped, so it was not started again
}

// The idle countdown begins when a timer is stopped, not when a one-shot runs out. After 40 ticks,
// far beyond 2 + 10, the countdown is still 0 and the wake lock still held, so a task must call
// GKI_stop_timer to let the tick end.
TEST_F(TimerTest, ExpiredOneShotTimerDoesNotStopTheTick) {
  Start(*btu_, TIMER_0, 2, false);
  Ticks(40);
  EXPECT_EQ(TakeEvents(BTU_TASK, TIMER_0_EVT_MASK), TIMER_0_EVT_MASK);
  EXPECT_TRUE(TickRunning());
  EXPECT_TRUE(WakeLockHeld());
  EXPECT_EQ(gki_cb.OSTicksTilStop, 0);
}

// The debug lines of start and stop appear at application trace level 5 and are absent at 4 and 2.
// The record is cleared for each case, because the texts are the same every time.
TEST_F(TimerTest, TimerDebugLinesFollowTheApplicationTraceLevel) {
  struct Case {
    uint8_t level;
    bool written;
  };
  for (const Case c : {Case{2, false}, Case{4, false}, Case{5, true}}) {
    kernel_test::SetApplTraceLevel(c.level);
    kernel_test::ClearTraceLines();
    Start(*btu_, TIMER_0, 10, true);
    Stop(*btu_, TIMER_0);
    EXPECT_EQ(Traced(GKI_TRC_DEBUG, "GKI_start_timer: tnum=0, ticks=10, is_continuous=1"), c.written)
        << int(c.level);
    EXPECT_EQ(Traced(GKI_TRC_DEBUG, "GKI_stop_timer: task_id=1, tnum=0"), c.written) << int(c.level);
  }
}

TEST_F(TimerTest, StoppedTickLoopSuspendsAndResumesOnTheNextStart) {
  Start(*btu_, TIMER_0, 5, false);
  Stop(*btu_, TIMER_0);
  // Leaves the countdown one tick short, so that the single gki_tick_once below is the one that
  // stops the tick.
  Ticks(GKI_DELAY_STOP_SYS_TICK - 1);
  ASSERT_TRUE(TickRunning());

  LogCapture log;
  // Runs on a thread of its own because it blocks once the tick has stopped.
  std::thread tick([] { gki_tick_once(); });  // the tenth idle tick stops it
  // Waiting for this line makes sure the thread has reached the suspension before the next timer
  // starts; otherwise the start could come first and nothing would be resumed.
  ASSERT_TRUE(log.WaitFor(">>> SUSPENDED GKI_timer_update()"));
  Start(*hci_, TIMER_0, 5, false);
  // The join returns only because the start above woke the loop; without a wake-up the test would
  // hang here.
  tick.join();
  EXPECT_TRUE(log.Contains(">>> RESTARTED GKI_timer_update(): run_cond: 1"));
  EXPECT_TRUE(WakeLockHeld());
}

TEST_F(TimerTest, TickIsNeverLeftStoppedUnderARunningTimerWhileTicksRace) {
  // The tick thread runs its updates freely while a task starts and stops a
  // timer at varying phases of the ten-tick stop countdown. Right after each
  // start the tick must be running; a stop decided by the tick thread may
  // never overtake the start.
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done.load()) GKI_timer_update(1);
  });
  int stopped_under_timer = 0;
  btu_->Run([&] {
    unsigned phase = 1;
    for (int i = 0; i < 5000; ++i) {
      GKI_start_timer(TIMER_0, 50, FALSE);
      // Both fields are read between GKI_disable and GKI_enable so that they are judged as one
      // state, without a tick update changing them between the two reads.
      GKI_disable();
      if (!gki_cb.system_tick_running || gki_cb.run_cond.load() != 1) ++stopped_under_timer;
      GKI_enable();
      GKI_stop_timer(TIMER_0);
      // A generator with a fixed start value, so each run uses the same waits. The upper bits pick
      // 0 to 399 yields, since the low bits of such a generator repeat quickly: phase 1 becomes
      // 1103527590, which shifted by 16 is 16838, giving 38 yields.
      phase = phase * 1103515245u + 12345u;
      for (unsigned spin = (phase >> 16) % 400; spin > 0; --spin) std::this_thread::yield();
    }
  });
  // Set after the task has finished its rounds; the ticker leaves its loop at the next check.
  done = true;
  ticker.join();
  EXPECT_EQ(stopped_under_timer, 0);
}

// ---------------------------------------------------------------------------
// Timer lists
// ---------------------------------------------------------------------------
class TimerListTest : public ::testing::Test {
 protected:
  // The table tests call this again for each case, so it must bring back the starting state by
  // itself: a fresh kernel block without registered lists, an empty list and idle entries.
  void SetUp() override {
    GKI_init();
    GKI_init_timer_list(&q_);
    for (auto& e : ent_) GKI_init_timer_list_entry(&e);
  }
  // The ticks field changes its meaning here: it goes in as the time until expiry and is rewritten
  // by the insertion as the delta to the entry before. Adding 10 and then 20 leaves 10 in both
  // entries.
  void Add(int i, int32_t ticks) {
    ent_[i].ticks = ticks;
    GKI_add_to_timer_list(&q_, &ent_[i]);
  }
  // (entry index, delta) from first to last, checking the back links too.
  std::vector<std::pair<int, int32_t>> Walk() {
    std::vector<std::pair<int, int32_t>> out;
    timer_list_ent* prev = nullptr;
    for (timer_list_ent* p = q_.p_first; p; p = p->p_next) {
      EXPECT_EQ(p->p_prev, prev);
      EXPECT_TRUE(p->in_use);
      // The index comes from pointer subtraction, so it is valid only for entries of ent_.
      out.emplace_back(static_cast<int>(p - ent_), p->ticks);
      prev = p;
    }
    // For an empty list prev is still null, so the last pointer has to be null as well.
    EXPECT_EQ(q_.p_last, prev);
    return out;
  }
  timer_list_q q_;
  timer_list_ent ent_[6];
};

using DeltaList = std::vector<std::pair<int, int32_t>>;

struct AddCase {
  const char* name;
  std::vector<int32_t> ticks;  // added in this order as entries 0, 1, ...
  DeltaList expected;             // (entry, delta), first to last
  int32_t total;
};

// For 30, 10, 20: entry 1 goes in front and cuts entry 0 to 20; entry 2 then passes the first 10,
// takes the remaining 10 as its delta and cuts entry 0 to 10. An equal expiry goes before the
// entry it matches, except that one equal to the total is appended with delta 0.
TEST_F(TimerListTest, EntriesAreInsertedInExpiryOrderAsDeltas) {
  const std::vector<AddCase> cases = {
      {"single", {5}, {{0, 5}}, 5},
      {"zero ticks", {0}, {{0, 0}}, 0},
      {"30, 10, 20", {30, 10, 20}, {{1, 10}, {2, 10}, {0, 10}}, 30},
      {"equal to the first goes before it", {10, 30, 10}, {{2, 10}, {0, 0}, {1, 20}}, 30},
      {"equal to the total goes last", {10, 30, 30}, {{0, 10}, {1, 20}, {2, 0}}, 30},
      {"equal to a middle entry goes before it", {10, 20, 30, 20}, {{0, 10}, {3, 10}, {1, 0}, {2, 10}}, 30},
      {"between two", {20, 10, 15}, {{1, 10}, {2, 5}, {0, 5}}, 20},
      {"negative ticks are not added", {10, -1}, {{0, 10}}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (size_t i = 0; i < c.ticks.size(); ++i) Add(static_cast<int>(i), c.ticks[i]);
    EXPECT_EQ(Walk(), c.expected);
    // The total is the sum of the deltas, which is also the time until the last entry expires.
    EXPECT_EQ(q_.last_ticks, c.total);
    // Adding up the deltas as far as an entry must give back the ticks it was added with. Going
    // through the expected entries leaves out the one rejected for negative ticks.
    for (const auto& [i, d] : c.expected) {
      (void)d;
      EXPECT_EQ(GKI_get_remaining_ticks(&q_, &ent_[i]), c.ticks[i]) << "entry " << i;
    }
  }
}

struct RemoveCase {
  const char* name;
  int remove;
  DeltaList expected;
  int32_t total;
};

// Removing the middle entry passes its delta 10 to entry 2, which becomes 20, so entry 2 still
// expires at 30 and the total stands. The last entry has no successor to take its delta, so there
// the total falls from 30 to 20.
TEST_F(TimerListTest, RemovalGivesTheDeltaToTheNextEntryAndIdlesTheEntry) {
  // Entries 0, 1, 2 expiring at 10, 20 and 30.
  const RemoveCase cases[] = {
      {"middle", 1, {{0, 10}, {2, 20}}, 30},
      {"first", 0, {{1, 20}, {2, 10}}, 30},
      {"last", 2, {{0, 10}, {1, 10}}, 20},
      {"entry not in use", 3, {{0, 10}, {1, 10}, {2, 10}}, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Add(0, 10);
    Add(1, 20);
    Add(2, 30);
    GKI_remove_from_timer_list(&q_, &ent_[c.remove]);
    EXPECT_EQ(Walk(), c.expected);
    EXPECT_EQ(q_.last_ticks, c.total);
    EXPECT_FALSE(ent_[c.remove].in_use);
    EXPECT_EQ(ent_[c.remove].ticks, GKI_TIMER_ENTRY_IDLE);
    EXPECT_EQ(ent_[c.remove].p_next, nullptr);
    EXPECT_EQ(ent_[c.remove].p_prev, nullptr);
  }
}

// A list counts in GKI_timer_queue_empty while it has entries; taking out its last one must also
// unregister it, or the kernel would still see a timer queue in use.
TEST_F(TimerListTest, RemovingTheOnlyEntryEmptiesAndUnregistersTheList) {
  Add(0, 7);
  EXPECT_FALSE(GKI_timer_queue_empty());
  GKI_remove_from_timer_list(&q_, &ent_[0]);
  EXPECT_EQ(q_.p_first, nullptr);
  EXPECT_EQ(q_.p_last, nullptr);
  EXPECT_EQ(q_.last_ticks, 0);
  EXPECT_TRUE(GKI_timer_queue_empty());
  GKI_remove_from_timer_list(&q_, nullptr);  // nothing happens
  GKI_remove_from_timer_list(&q_, &ent_[0]);
}

TEST_F(TimerListTest, EntriesOfAnotherListLeaveThisListUnchanged) {
  timer_list_q other;
  GKI_init_timer_list(&other);
  Add(0, 10);
  Add(1, 20);
  Add(2, 30);
  timer_list_ent foreign[3];
  for (int i = 0; i < 3; ++i) {
    GKI_init_timer_list_entry(&foreign[i]);
    // Expiries 5, 10 and 15 fall within the range of this list, so an entry wrongly handled as its
    // own would disturb the deltas or the total.
    foreign[i].ticks = 5 * (i + 1);
    GKI_add_to_timer_list(&other, &foreign[i]);
  }
  for (auto& f : foreign) GKI_remove_from_timer_list(&q_, &f);
  EXPECT_EQ(Walk(), (DeltaList{{0, 10}, {1, 10}, {2, 10}}));
  EXPECT_EQ(q_.last_ticks, 30);
  // The other list stays consistent: its deltas still add up to its total.
  int32_t sum = 0;
  for (timer_list_ent* p = other.p_first; p; p = p->p_next) sum += p->ticks;
  EXPECT_EQ(sum, other.last_ticks);
  EXPECT_EQ(other.last_ticks, 15);
}

struct UpdateCase {
  const char* name;
  std::vector<int32_t> ticks;  // absolute expiries added as entries 0, 1, ...
  int remove;                  // entry removed before the update, -1 none
  int32_t elapsed;
  uint16_t expired;
  DeltaList expected;
  int32_t total;
};

// First case: removing entry 2 leaves deltas 10 and 20. Of the 15 elapsed ticks the head uses 10,
// and the other 5 cut the next delta to 15, so one entry has expired. Ticks left over after the
// last entry are dropped, which keeps the total from going below 0.
TEST_F(TimerListTest, UpdateCountsExpiredHeadEntries) {
  const std::vector<UpdateCase> cases = {
      {"after removing the middle", {30, 10, 20}, 2, 15, 1, {{1, 0}, {0, 15}}, 15},
      {"exactly the first expiry", {10, 20}, -1, 10, 1, {{0, 0}, {1, 10}}, 10},
      {"covering all", {5, 10}, -1, 10, 2, {{0, 0}, {1, 0}}, 0},
      {"beyond all: the total stays at 0", {5, 10}, -1, 25, 2, {{0, 0}, {1, 0}}, 0},
      {"nothing expires", {10}, -1, 3, 0, {{0, 7}}, 7},
      {"zero elapsed counts an entry already at 0", {0, 4}, -1, 0, 1, {{0, 0}, {1, 4}}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (size_t i = 0; i < c.ticks.size(); ++i) Add(static_cast<int>(i), c.ticks[i]);
    if (c.remove >= 0) GKI_remove_from_timer_list(&q_, &ent_[c.remove]);
    // The update counts expired entries but leaves them linked with delta 0; taking them out is
    // the caller's job.
    EXPECT_EQ(GKI_update_timer_list(&q_, c.elapsed), c.expired);
    EXPECT_EQ(Walk(), c.expected);
    EXPECT_EQ(q_.last_ticks, c.total);
  }
}

// Deltas are 5 and 3. After 5 ticks the first is at 0; after 3 more both are, and both are
// counted. A caller that does not remove what it has handled is told of it again.
TEST_F(TimerListTest, ExpiredHeadEntriesCountAgainUntilRemoved) {
  Add(0, 5);
  Add(1, 8);
  EXPECT_EQ(GKI_update_timer_list(&q_, 5), 1);
  EXPECT_EQ(GKI_update_timer_list(&q_, 3), 2);  // the first has not been removed
  GKI_remove_from_timer_list(&q_, &ent_[0]);
  EXPECT_EQ(GKI_update_timer_list(&q_, 0), 1);
}

// A result of 0 does not tell a failed lookup from an entry that is due now, so the trace text is
// checked too. An entry in no list and one active in another list give different messages.
TEST_F(TimerListTest, RemainingTicksOfIdleOrForeignEntriesIsZeroWithAnError) {
  kernel_test::ClearTraceLines();
  Add(0, 12);
  EXPECT_EQ(GKI_get_remaining_ticks(&q_, &ent_[0]), 12);
  EXPECT_EQ(GKI_get_remaining_ticks(&q_, &ent_[1]), 0);
  EXPECT_TRUE(Traced(GKI_TRC_TIMER_LIST, "GKI_get_remaining_ticks: timer entry is not active"));

  timer_list_q other;
  GKI_init_timer_list(&other);
  ent_[2].ticks = 3;
  GKI_add_to_timer_list(&other, &ent_[2]);
  EXPECT_EQ(GKI_get_remaining_ticks(&q_, &ent_[2]), 0);
  EXPECT_TRUE(Traced(GKI_TRC_TIMER_LIST, "GKI_get_remaining_ticks: No timer entry in the list"));
}

TEST_F(TimerListTest, OnlyThreeListsAreRegistered) {
  timer_list_q lists[4];
  timer_list_ent ents[4];
  for (int i = 0; i < 4; ++i) {
    GKI_init_timer_list(&lists[i]);
    GKI_init_timer_list_entry(&ents[i]);
    ents[i].ticks = 1;
    GKI_add_to_timer_list(&lists[i], &ents[i]);
    EXPECT_TRUE(ents[i].in_use);  // the fourth list works, unregistered
  }
  EXPECT_EQ(gki_cb.timer_queues[0], &lists[0]);
  EXPECT_EQ(gki_cb.timer_queues[2], &lists[2]);
  // The fourth list keeps its entry. That the queue still reads as empty shows that only
  // registered lists are looked at.
  for (int i = 0; i < 3; ++i) GKI_remove_from_timer_list(&lists[i], &ents[i]);
  EXPECT_TRUE(GKI_timer_queue_empty());
}

}  // namespace
