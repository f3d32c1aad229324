// Kernel tasks: creation, ids and names, events and waiting, the kernel
// lock, and shutdown.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/gki.h"
#include "kernel/gki_int.h"
#include "platform/wakelock.h"
#include "tests/support/pool_check.h"

namespace {

using zml::test::KernelTask;
using zml::test::KernelTest;
using zml::test::LogCapture;

// Checks the life of kernel tasks: creating and naming them, sending them events, waiting with
// masks and timeouts, and stopping them in order. Work is handed to a task through a helper that
// runs a lambda inside it, while the tests of shutdown create tasks with their own entry
// functions. Some tests read the kernel's control block directly, either to time a step against
// another thread or to recover a message. The remaining tests cover the nesting of the kernel
// lock, the wake lock and the text of trace lines and time stamps.
class TaskTest : public KernelTest {};

TEST_F(TaskTest, TaskIdsAndNamesFromTasksAndOtherThreads) {
  KernelTask hci(HCI_TASK, "HCI");
  KernelTask appl(APPL_TASK, "APPL");
  uint8_t hci_id = 0xEE, appl_id = 0xEE;
  std::string own_name;
  hci.Run([&] { hci_id = GKI_get_taskid(); });
  appl.Run([&] {
    appl_id = GKI_get_taskid();
    // GKI_MAX_TASKS is no task's id; passed here it asks for the name of the caller. A thread that
    // is no kernel task gets "BAD", as the second half shows.
    own_name = GKI_map_taskname(GKI_MAX_TASKS);
  });
  EXPECT_EQ(hci_id, HCI_TASK);
  EXPECT_EQ(appl_id, APPL_TASK);
  EXPECT_EQ(own_name, "APPL");

  uint8_t other_thread_id = 0;
  std::string other_thread_name;
  std::thread t([&] {
    other_thread_id = GKI_get_taskid();
    other_thread_name = GKI_map_taskname(GKI_MAX_TASKS);
  });
  t.join();
  EXPECT_EQ(other_thread_id, GKI_INVALID_TASK);
  EXPECT_EQ(other_thread_name, "BAD");
  EXPECT_EQ(GKI_get_taskid(), GKI_INVALID_TASK);

  struct NameCase {
    uint8_t id;
    const char* name;
  };
  const NameCase names[] = {{HCI_TASK, "HCI"}, {APPL_TASK, "APPL"}, {7, "BAD"}, {0xFF, "BAD"}};
  for (const auto& c : names) EXPECT_STREQ(GKI_map_taskname(c.id), c.name) << int(c.id);
}

// Valid ids run from 0 to 5, so 6 is the first one refused, both for creating a task and for
// sending it an event.
TEST_F(TaskTest, CreatingTaskSixFails) {
  LogCapture log;
  EXPECT_EQ(GKI_create_task([](uint32_t) {}, 6, "X", nullptr, 0), GKI_FAILURE);
  EXPECT_TRUE(log.Contains("Error! task ID > max task allowed", "GKI_LINUX"));
  EXPECT_EQ(GKI_send_event(6, 1), GKI_FAILURE);
}

TEST_F(TaskTest, CreationIsLogged) {
  // Capturing starts before the task is created, or its creation lines would be missed.
  LogCapture log;
  KernelTask task(AVR_TASK, "AVR");
  uint8_t id = 0;
  task.Run([&] { id = GKI_get_taskid(); });  // the task's entry has run by now
  EXPECT_EQ(id, AVR_TASK);
  EXPECT_TRUE(log.Contains("GKI creating JOINABLE task 4", "GKI_LINUX"));
  EXPECT_TRUE(log.Contains("Leaving GKI_create_task", "GKI_LINUX"));
  EXPECT_TRUE(log.Contains("gki_task_entry task_id=4", "GKI_LINUX"));
}

TEST_F(TaskTest, LowestTaskIdFiveRunsWithDefaultPolicy) {
  LogCapture log;
  KernelTask task(5, "LOW");
  uint8_t id = 0;
  // Reading the id inside the task proves that the thread runs, beyond the policy line being
  // logged.
  task.Run([&] { id = GKI_get_taskid(); });
  EXPECT_EQ(id, 5);
  EXPECT_TRUE(log.Contains("PBS SQL lowest priority task", "GKI_LINUX"));
}

// What one GKI_wait returns, given the events sent before it.
struct WaitCase {
  const char* name;
  uint16_t sent;      // events sent before the wait
  uint16_t mask;      // mask of the wait
  uint32_t timeout;   // ms
  uint16_t result;    // returned
  uint16_t left;      // still pending afterwards (read with a second wait on all bits)
};

// With 0x0300 sent and a mask of 0x0100, the wait returns 0x0100 and 0x0200 stays pending. A
// result of 0 can mean a timeout or an event outside the mask; the second wait tells them apart,
// giving 0 for the timeout and 0x0200 for the other event.
TEST_F(TaskTest, WaitReturnsPendingEventsOfItsMaskAndKeepsTheRest) {
  const WaitCase cases[] = {
      {"pending event is returned without waiting", 0x0100, 0x0100, 0, 0x0100, 0},
      {"only bits of the mask are returned", 0x0300, 0x0100, 0, 0x0100, 0x0200},
      {"several bits at once", 0x0130, 0xFFFF, 0, 0x0130, 0},
      {"an event outside the mask ends the wait with 0", 0x0200, 0x0100, 1000, 0, 0x0200},
      {"timeout with nothing sent gives 0", 0, 0x0100, 20, 0, 0},
  };
  KernelTask task(BTU_TASK, "BTU");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skipped for the timeout case, where the task must have nothing sent to it.
    if (c.sent) GKI_send_event(BTU_TASK, c.sent);
    uint16_t result = 0xDEAD, left = 0xDEAD;
    task.Run([&] {
      result = GKI_wait(c.mask, c.timeout);
      // Collects every other pending bit, which also clears them for the next case. kCommandEvent
      // and the stop event are left out so that neither can appear in left. The 1 ms limit ends
      // the wait when nothing is pending.
      left = GKI_wait(static_cast<uint16_t>(~KernelTask::kCommandEvent & ~GKI_EVT_SHUTDOWN), 1);
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(TaskTest, MessageForAnotherMaskEndsTheWaitWithNothingAndStaysPending) {
  KernelTask task(BTU_TASK, "BTU");
  uint16_t first = 0xDEAD, second = 0xDEAD;
  void* msg = nullptr;
  // Sends only once the task has published its mask, so that the message normally arrives during
  // the wait and not before it.
  std::thread sender([&] {
    while (gki_cb.task[BTU_TASK].waiting_mask.load() != 0x0100) std::this_thread::yield();
    GKI_send_msg(BTU_TASK, TASK_MBOX_1, GKI_getbuf(8));
  });
  task.Run([&] {
    // Woken by the mailbox event, which is not in its mask (the limit only
    // covers a message that came before the wait began).
    first = GKI_wait(0x0100, 10000);
    // The first wait did not consume the mailbox bit, so it is still pending here.
    second = GKI_wait(TASK_MBOX_1_EVT_MASK, 0);
    msg = GKI_read_mbox(TASK_MBOX_1);
  });
  sender.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, TASK_MBOX_1_EVT_MASK);
  ASSERT_NE(msg, nullptr);
  GKI_freebuf(msg);
}

// One message yields its event twice. A task that took the bit but left the message unread is thus
// told again after its next wait.
TEST_F(TaskTest, MailboxHoldingMessagesSetsItsBitAfterAWait) {
  KernelTask task(BTU_TASK, "BTU");
  void* msg = GKI_getbuf(8);
  GKI_send_msg(BTU_TASK, TASK_MBOX_3, msg);
  uint16_t taken = 0, again = 0;
  void* got = nullptr;
  task.Run([&] {
    taken = GKI_wait(TASK_MBOX_3_EVT_MASK, 0);  // consumes the bit; the message stays
    // A wait for something else sets the bit again from the mailbox itself.
    GKI_send_event(BTU_TASK, 0x0100);
    GKI_wait(0x0100, 0);
    // The limit makes a missing bit show up as 0 instead of a test that hangs.
    again = GKI_wait(TASK_MBOX_3_EVT_MASK, 1);
    got = GKI_read_mbox(TASK_MBOX_3);
  });
  EXPECT_EQ(taken, TASK_MBOX_3_EVT_MASK);
  EXPECT_EQ(again, TASK_MBOX_3_EVT_MASK);
  EXPECT_EQ(got, msg);
  GKI_freebuf(got);
}

struct DeadlineCase {
  timespec now;
  uint32_t ms;
  timespec deadline;
};

// From {5, 600000000}, 1500 ms adds 1 s and 500000000 ns; the sum of 1100000000 ns carries one
// second, giving {7, 100000000}. The last case, 4000000000 ms, is above the signed 32-bit range
// and must still come out as 4000000 s.
TEST(GkiWaitDeadline, TimeoutIsAddedToTheMonotonicTimeWithCarry) {
  const DeadlineCase cases[] = {
      {{5, 0}, 1500, {6, 500000000}},
      {{5, 600000000}, 1500, {7, 100000000}},
      {{5, 999999999}, 1, {6, 999999}},
      {{5, 0}, 999, {5, 999000000}},
      {{5, 1}, 4000000000u, {4000005, 1}},
  };
  for (const auto& c : cases) {
    timespec d = gki_deadline_after(c.now, c.ms);
    EXPECT_EQ(d.tv_sec, c.deadline.tv_sec) << c.ms;
    EXPECT_EQ(d.tv_nsec, c.deadline.tv_nsec) << c.ms;
  }
}

TEST_F(TaskTest, ShutdownStopsTasksFromTheHighestIdAndJoinsThem) {
  // The entry function is a lambda without captures, so it can reach only static data. Statics
  // outlive one run of the test, hence the clear() below.
  static std::mutex mu;
  static std::vector<int> stopped;
  stopped.clear();
  auto entry = [](uint32_t) {
    // Any event ends the wait, including the one for the message sent below, so the task keeps
    // waiting until the stop bit is among those returned.
    for (;;) {
      if (GKI_wait(0xFFFF, 0) & GKI_EVT_SHUTDOWN) break;
    }
    std::lock_guard<std::mutex> lk(mu);
    stopped.push_back(GKI_get_taskid());
  };
  const char* names[] = {"HCI", "BTU", "APPL", "SBC", "AVR"};
  for (uint8_t id = 0; id < 5; ++id) ASSERT_EQ(GKI_create_task(entry, id, names[id], nullptr, 0), GKI_SUCCESS);

  // A message left in a mailbox is not processed and stays with the task.
  void* left_behind = GKI_getbuf(8);
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, left_behind);

  LogCapture log;
  GKI_shutdown();
  // Reading without the lock is fine here, because GKI_shutdown has joined all the tasks that
  // write to the vector.
  EXPECT_EQ(stopped, (std::vector<int>{4, 3, 2, 1, 0}));  // each joined before the next stops
  for (uint8_t id = 0; id < 5; ++id) {
    EXPECT_EQ(gki_cb.task[id].state.load(), TASK_DEAD);
    EXPECT_TRUE(log.Contains("GKI_exit_task " + std::to_string(id) + " done", "GKI_LINUX"));
  }
  EXPECT_TRUE(log.Contains("gki_task task_id=0 terminating", "GKI_LINUX"));

  // Recover the message left in the stopped task's mailbox for the books.
  auto* hdr = gki_cb.task[BTU_TASK].mbox_first[0];
  // The mailbox points to the header, while the test holds the data address BUFFER_HDR_SIZE bytes
  // further on. A mismatch ends the test before hdr is dereferenced.
  ASSERT_EQ(reinterpret_cast<uint8_t*>(hdr) + BUFFER_HDR_SIZE, left_behind);
  // Does by hand what a mailbox read would do, detaching the buffer and marking it unlinked, so
  // that it can be freed like any other.
  gki_cb.task[BTU_TASK].mbox_first[0] = nullptr;
  hdr->status = BUF_STATUS_UNLINKED;
  GKI_freebuf(left_behind);
}

TEST_F(TaskTest, StoppedTaskDoesNotWaitEvenForAMaskWithoutTheStopEvent) {
  static std::atomic<bool> go{false};
  static std::atomic<uint16_t> result{0};
  go = false;
  result = 0;
  ASSERT_EQ(GKI_create_task(
                [](uint32_t) {
                  while (!go.load()) std::this_thread::yield();
                  result = GKI_wait(TASK_MBOX_0_EVT_MASK, 0);
                },
                SBC_TASK, "SBC", nullptr, 0),
            GKI_SUCCESS);
  // Shutdown joins the task, and the task spins until go is set. Called on this thread, it would
  // never return, so it gets a thread of its own.
  std::thread stopper([] { GKI_shutdown(); });
  // Let the task reach its wait only after it was marked stopped.
  while (gki_cb.task[SBC_TASK].state.load() != TASK_DEAD) std::this_thread::yield();
  go = true;
  stopper.join();
  EXPECT_EQ(result.load(), GKI_EVT_SHUTDOWN);
}

// A thread with no task behind it has nothing to wait on. Getting the stop event lets a loop that
// ends on that bit finish instead of waiting forever.
TEST_F(TaskTest, WaitOutsideAKernelTaskReturnsTheStopEvent) {
  EXPECT_EQ(GKI_wait(0xFFFF, 0), GKI_EVT_SHUTDOWN);
}

TEST_F(TaskTest, ShutdownWithoutTasksReleasesTheTickWakeLock) {
  gki_system_tick_start_stop_cback(TRUE);
  // Without the lock being held first, the checks after the shutdown would prove nothing.
  ASSERT_TRUE(platform_wake_lock_held(GKI_WAKE_LOCK_NAME));
  LogCapture log;
  GKI_shutdown();
  EXPECT_FALSE(platform_wake_lock_held(GKI_WAKE_LOCK_NAME));
  EXPECT_FALSE(g_GkiTimerWakeLockOn.load());
  EXPECT_TRUE(log.Contains("GKI_shutdown :  release_wake_lock(tzel_zmld)", "GKI_LINUX"));

  LogCapture again;
  GKI_shutdown();  // nothing more to release
  EXPECT_FALSE(again.Contains("release_wake_lock"));
}

// The inner braces end the task's helper object before the shutdown. Afterwards an event to the
// stopped task is still accepted, whereas a message is refused and its buffer freed, so the thread
// does not free p.
TEST_F(TaskTest, KernelStaysUsableForOtherThreadsAfterShutdown) {
  { KernelTask task(BTU_TASK, "BTU"); }
  GKI_shutdown();
  std::thread late([] {
    EXPECT_EQ(GKI_send_event(BTU_TASK, 0x0100), GKI_SUCCESS);  // a stopped task: harmless
    void* p = GKI_getbuf(100);
    EXPECT_NE(p, nullptr);
    GKI_send_msg(BTU_TASK, 0, p);  // refused and freed
  });
  late.join();
}

TEST_F(TaskTest, KernelLockNestsWithinOneThreadAndExcludesOthers) {
  GKI_disable();
  GKI_disable();
  // Tries the mutex from a new thread, because the holder itself could lock it again. trylock
  // reports a held mutex at once instead of blocking, and a lock that was obtained is released
  // before the thread ends.
  auto other_can_lock = [] {
    int r = -1;
    std::thread t([&] {
      r = pthread_mutex_trylock(&gki_cb.kernel_mutex);
      if (r == 0) pthread_mutex_unlock(&gki_cb.kernel_mutex);
    });
    t.join();
    return r == 0;
  };
  // Two GKI_disable calls need two GKI_enable calls: the depth goes from 2 to 1, still closed to
  // others, and then to 0.
  EXPECT_FALSE(other_can_lock());
  GKI_enable();
  EXPECT_FALSE(other_can_lock());  // still held once
  GKI_enable();
  EXPECT_TRUE(other_can_lock());
}

TEST_F(TaskTest, TraceOnlyEntryPointsWriteTheirLines) {
  LogCapture log;
  GKI_sched_lock();
  GKI_sched_unlock();
  EXPECT_EQ(GKI_suspend_task(2), GKI_SUCCESS);
  EXPECT_EQ(GKI_resume_task(2), GKI_SUCCESS);
  // Fails because 6 is out of range, yet it still writes both its start and its done line.
  EXPECT_EQ(GKI_isend_event(GKI_MAX_TASKS, 1), GKI_FAILURE);
  std::vector<std::string> texts;
  for (const auto& l : log.Matching("", "GKI_LINUX")) texts.push_back(l.text);
  // Compares the whole list, so an extra, missing or reordered line fails too.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "GKI_sched_lock", "GKI_sched_unlock", "GKI_suspend_task 2 - NOT implemented",
                       "GKI_suspend_task 2 done", "GKI_resume_task 2 - NOT implemented",
                       "GKI_resume_task 2 done", "GKI_isend_event 6 1", "GKI_isend_event 6 1 done"}));
}

TEST_F(TaskTest, KernelTraceIsCutTo255Characters) {
  LogCapture log;
  GKI_TRACE("%s", std::string(400, 'x').c_str());
  auto lines = log.Matching("xxx", "GKI_LINUX");
  // The text must stay one line that is cut, not split, and lines[0] may only be read if it
  // exists.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.size(), 255u);
}

TEST_F(TaskTest, TimeStampHasTwelveCharactersWithSeparators) {
  char ts[16];
  // The filler is neither a digit, a colon nor the terminator, so a checked position that was not
  // written fails. The text has the form 09:41:07:35: plus a terminator, so a caller needs at
  // least 13 bytes.
  std::memset(ts, 'Z', sizeof ts);
  GKI_get_time_stamp(ts);
  EXPECT_EQ(ts[12], '\0');
  for (int i : {2, 5, 8, 11}) EXPECT_EQ(ts[i], ':') << i;
  for (int i : {3, 4, 6, 7, 9, 10}) {  // minutes, seconds and hundredths are decimal digits
    EXPECT_GE(ts[i], '0');
    EXPECT_LE(ts[i], '9');
  }
  // Positions 3 and 6 hold the tens of minutes and seconds, which end at 59.
  EXPECT_LE(ts[3], '5');
  EXPECT_LE(ts[6], '5');
}

}  // namespace
