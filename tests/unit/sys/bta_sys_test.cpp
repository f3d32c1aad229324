/*
 * Checks how the bta_sys layer routes messages, posts hardware events and runs its timer list, and
 * then checks the text and address helpers of utl. The SysTest fixture creates a kernel task on
 * BTU_TASK, and the tests pass lambdas to its Run so that posting, draining and timer updates
 * happen in that task's context. Handlers record what they saw in file-wide variables, and the
 * drain helpers copy mailbox 2 into vectors which the test body compares once Run has returned.
 * Buffers come from the kernel pools, so a test that keeps a message has to free it itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "app/sys/bta_sys.h"
#include "app/sys/utl.h"
#include "kernel/gki_int.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_dev.h"
#include "tests/support/hci_packets.h"
#include "tests/support/pool_check.h"
#include "tests/support/pool_hog.h"

namespace {

using zml::test::KernelTask;
using zml::test::KernelTest;
using zml::test::LogCapture;

// What the module handlers saw.
std::vector<uint16_t> g_seen;
// Message held back by KeepingHandler. The test owns it from then on and must pass it to
// GKI_freebuf, or the pool check after it fails.
BT_HDR* g_kept = nullptr;

// Returning TRUE hands the buffer back to bta_sys_event, which frees it. The handler must not free
// it as well.
BOOLEAN FreeingHandler(BT_HDR* p_msg) {
  g_seen.push_back(p_msg->event);
  return TRUE;
}
// Returning FALSE tells bta_sys_event to leave the buffer alone, so the pointer stored here stays
// valid after the call.
BOOLEAN KeepingHandler(BT_HDR* p_msg) {
  g_seen.push_back(p_msg->event);
  g_kept = p_msg;
  return FALSE;
}
constexpr tBTA_SYS_REG kFreeingReg = {FreeingHandler, nullptr};
constexpr tBTA_SYS_REG kKeepingReg = {KeepingHandler, nullptr};

BT_HDR* NewMsg(uint16_t event) { return zml::test::MakeHdrMsg(event); }

// Copy of the two fields under test, so the buffer can go back to its pool before anything is
// compared.
struct Posted {
  uint16_t event;
  uint16_t hw_module;
};

// Drains the running task's mailbox 2 (call inside the task).
std::vector<Posted> DrainHwMsgs() {
  std::vector<Posted> out;
  // A null from GKI_read_mbox ends the loop. The cast reads hw_module behind the header, so this
  // suits a mailbox that holds nothing but tBTA_SYS_HW_MSG messages.
  while (auto* p = static_cast<tBTA_SYS_HW_MSG*>(GKI_read_mbox(TASK_MBOX_2))) {
    out.push_back({p->hdr.event, p->hw_module});
    GKI_freebuf(p);
  }
  return out;
}
// Reads just the common header, so it works for hardware messages and for expired timer entries
// alike.
std::vector<uint16_t> DrainEvents() {
  std::vector<uint16_t> out;
  while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) {
    out.push_back(p->event);
    GKI_freebuf(p);
  }
  return out;
}

class SysTest : public KernelTest {
 protected:
  // The kernel has to be up before a task can be created, and bta_sys_init runs inside that task.
  // The globals outlive a test, so they are reset here.
  void SetUp() override {
    KernelTest::SetUp();
    g_seen.clear();
    g_kept = nullptr;
    task_ = std::make_unique<KernelTask>(BTU_TASK, "BTU");
    ASSERT_TRUE(task_->created());
    task_->Run([] { bta_sys_init(); });
  }
  // Undoes SetUp in reverse order: leftover messages are freed while the task can still read its
  // mailbox, then the task goes, then the kernel.
  void TearDown() override {
    task_->Run([] { DrainEvents(); });
    task_.reset();
    KernelTest::TearDown();
  }
  std::unique_ptr<KernelTask> task_;
};

TEST_F(SysTest, InitSetsTraceLevelAndInstallsDeviceStatusCallback) {
  appl_trace_level = 5;
  task_->Run([] { bta_sys_init(); });
  EXPECT_EQ(appl_trace_level.load(), 2);
  // Registering returns the callback that was installed before, so passing null is a way to read
  // it. The line after the check puts it back.
  tBTM_DEV_STATUS_CB installed = BTM_RegisterForDeviceStatusNotif(nullptr);
  EXPECT_EQ(installed, &bta_sys_hw_btm_cback);
  BTM_RegisterForDeviceStatusNotif(installed);
}

TEST_F(SysTest, MessagesRouteByModuleIdInTheHighByte) {
  struct Case {
    uint16_t event;
    bool reaches_handler;
    bool kept;
    const char* warning;  // expected warning or null
  };
  // The high byte of the event is the module id: 0x0503 goes to module 5, 0x2800 to module 40.
  // 0x2900 gives 41 and 0xFF01 gives 255, which have no slot and end in the warning.
  const Case cases[] = {
      {0x0503, true, false, nullptr},                            // registered, handler frees
      {0x1201, true, true, nullptr},                             // registered, handler keeps
      {0x2800, true, false, nullptr},                            // highest id
      {0x0700, false, false, "BTA got unregistered event id 7"},  // nothing registered
      {0x2900, false, false, "BTA got unregistered event id 41"},  // first id past the table
      {0xFF01, false, false, "BTA got unregistered event id 255"},
  };
  task_->Run([] {
    bta_sys_register(0x05, &kFreeingReg);
    bta_sys_register(0x12, &kKeepingReg);
    bta_sys_register(0x28, &kFreeingReg);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    g_seen.clear();
    g_kept = nullptr;
    LogCapture log;
    // Has to exist before NewMsg takes a buffer, since AllReturned is judged against the state of
    // the pools at this point.
    zml::test::PoolAccounting pools;
    task_->Run([&] { bta_sys_event(NewMsg(c.event)); });
    EXPECT_EQ(g_seen, c.reaches_handler ? std::vector<uint16_t>{c.event} : std::vector<uint16_t>{});
    // For a kept message the pools must first be one buffer short, and are complete again after
    // the test frees it. In the other cases bta_sys_event has to free the buffer, also when no
    // handler was found.
    if (c.kept) {
      ASSERT_NE(g_kept, nullptr);
      EXPECT_FALSE(pools.AllReturned()) << "a kept message must not be freed";
      GKI_freebuf(g_kept);
    }
    EXPECT_TRUE(pools.AllReturned());
    if (c.warning) {
      EXPECT_TRUE(log.Contains(c.warning));
    } else {
      EXPECT_FALSE(log.Contains("unregistered"));
    }
  }
}

// Deregistering changes what bta_sys_is_register reports but does not stop routing: event 0x0601
// sent afterwards still reaches the handler of module 6.
TEST_F(SysTest, DeregisteredModuleStillReceivesItsMessages) {
  task_->Run([] {
    bta_sys_register(0x06, &kFreeingReg);
    bta_sys_deregister(0x06);
    EXPECT_FALSE(bta_sys_is_register(0x06));
    bta_sys_event(NewMsg(0x0601));
  });
  EXPECT_EQ(g_seen, std::vector<uint16_t>{0x0601});
}

TEST_F(SysTest, HardwareCallInsPostTheirEventWithTheModule) {
  std::vector<Posted> got;
  task_->Run([&] {
    bta_sys_hw_ci_enabled(BTA_SYS_HW_BLUETOOTH);
    bta_sys_hw_ci_disabled(BTA_SYS_HW_GPS);
    got = DrainHwMsgs();
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, 0x0001);
  EXPECT_EQ(got[0].hw_module, BTA_SYS_HW_BLUETOOTH);
  EXPECT_EQ(got[1].event, 0x0004);
  EXPECT_EQ(got[1].hw_module, BTA_SYS_HW_GPS);
}

// Calls the device status callback directly. Up posts event 0x0002 and down posts 0x0005, while a
// command time-out leaves the mailbox empty.
TEST_F(SysTest, DeviceStatusReportsPostStackUpOrErrorAndIgnoreTimeOut) {
  struct Case {
    uint8_t status;
    std::vector<uint16_t> events;
  };
  const Case cases[] = {
      {BTM_DEV_STATUS_UP, {0x0002}},
      {BTM_DEV_STATUS_DOWN, {0x0005}},
      {BTM_DEV_STATUS_CMD_TOUT, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::vector<uint16_t> got;
    task_->Run([&] {
      bta_sys_hw_btm_cback(c.status);
      got = DrainEvents();
    });
    EXPECT_EQ(got, c.events);
  }
}

TEST_F(SysTest, NothingIsPostedWhenNoBufferIsFree) {
  zml::test::PoolHog held = zml::test::PoolHog::Size(sizeof(tBTA_SYS_HW_MSG));
  // Without at least one buffer taken, the empty mailbox below would prove nothing about a failed
  // allocation.
  ASSERT_GT(held.held(), 0u);
  std::vector<uint16_t> got;
  task_->Run([&] {
    bta_sys_hw_ci_enabled(BTA_SYS_HW_BLUETOOTH);
    bta_sys_hw_ci_disabled(BTA_SYS_HW_BLUETOOTH);
    bta_sys_hw_btm_cback(BTM_DEV_STATUS_UP);
    got = DrainEvents();
  });
  held.Release();
  EXPECT_TRUE(got.empty());
}

// Entries started with no time left expire at the next update whatever the
// tick count did; one with a long time-out stays on the list.
TEST_F(SysTest, TimerUpdateExpiresEntriesOnlyWhileTimersRun) {
  // Static because the callback is a plain function pointer, so its lambda cannot capture a local.
  // It keeps its content between runs in one process, hence the clear.
  static std::vector<timer_list_ent*> called;
  called.clear();
  // The timer list links these objects themselves, so an entry still on the list must be stopped
  // before this struct goes out of scope.
  struct Entries {
    timer_list_ent posted{}, with_cback{}, silent{}, later{};
  } e;
  e.with_cback.p_cback = [](timer_list_ent* p) { called.push_back(p); };
  std::vector<uint16_t> got;
  task_->Run([&] {
    // Three entries are due at once and differ in outcome: the first posts 0x1234, the second
    // calls its callback in place of posting 0x2222, and the third has event 0 and posts nothing.
    bta_sys_start_timer(&e.posted, 0x1234, 0);
    bta_sys_start_timer(&e.with_cback, 0x2222, 0);
    bta_sys_start_timer(&e.silent, 0, 0);
    bta_sys_start_timer(&e.later, 0x3333, 600000);
    bta_sys_timer_update();
    got = DrainEvents();
  });
  EXPECT_EQ(got, std::vector<uint16_t>{0x1234});  // callback entry not posted, event 0 dropped
  EXPECT_EQ(called, std::vector<timer_list_ent*>{&e.with_cback});
  EXPECT_FALSE(e.posted.in_use);
  EXPECT_TRUE(e.later.in_use);

  // Stopped timers: an entry due now is no longer processed.
  task_->Run([&] {
    bta_sys_stop_timer(&e.later);
    bta_sys_disable_timers();
    bta_sys_start_timer(&e.posted, 0x4444, 0);
    bta_sys_timer_update();
    got = DrainEvents();
    // The update skipped this entry, so it is still linked. It is taken off here because it lives
    // on the test's stack.
    bta_sys_stop_timer(&e.posted);
  });
  EXPECT_TRUE(got.empty());
}

// The second start takes over the entry while it is still on the list. One update then yields
// 0x5555 alone, and neither 0x1111 nor its ten-minute time-out survives.
TEST_F(SysTest, RestartingAnEntryReplacesItsEventAndTimeout) {
  timer_list_ent e{};
  std::vector<uint16_t> got;
  task_->Run([&] {
    bta_sys_start_timer(&e, 0x1111, 600000);
    bta_sys_start_timer(&e, 0x5555, 0);
    bta_sys_timer_update();
    got = DrainEvents();
  });
  EXPECT_EQ(got, std::vector<uint16_t>{0x5555});
  EXPECT_FALSE(e.in_use);
}

// The list drives the stack task's kernel timer 1 (10 ticks, repeating) only
// while it holds an entry. Entries expire in the order of their expiry, not
// of their start; two due in the same update are handled in that order.
TEST_F(SysTest, TimerListRunsKernelTimerOneAndExpiresInListOrder) {
  static std::vector<std::string> order;
  order.clear();
  struct Entries {
    timer_list_ent late{}, early{}, middle{}, a{}, b{};
  } e;
  // Records the number given to bta_sys_start_timer as its second argument, which the entry
  // carries in type. That makes the expiry order readable as text.
  auto note = [](timer_list_ent* p) { order.push_back(std::to_string(p->type)); };
  e.late.p_cback = note;
  e.middle.p_cback = note;
  e.a.p_cback = note;
  e.b.p_cback = note;
  // Takes both values under GKI_disable so that they belong to the same moment, and copies them
  // before the lock is released.
  auto kernel_timer = [] {
    GKI_disable();
    const int32_t reload = gki_cb.task[BTU_TASK].timer_reload[TIMER_1];
    const int32_t count = gki_cb.task[BTU_TASK].timer_count[TIMER_1];
    GKI_enable();
    return std::make_pair(reload, count);
  };
  std::vector<uint16_t> posted;
  // Started in the order 2500, 1000, 1500 ms. With one update a second, the 1000 ms entry expires
  // in the first round, the 1500 ms one in the second and the 2500 ms one in the third, so the
  // callbacks note 2 and then 3.
  task_->Run([&] {
    bta_sys_start_timer(&e.late, 3, 2500);
    bta_sys_start_timer(&e.early, 0x0107, 1000);  // posted on expiry
    bta_sys_start_timer(&e.middle, 2, 1500);
  });
  EXPECT_EQ(kernel_timer().first, 10);
  for (int second = 0; second < 3; ++second) {
    GKI_timer_update(10);  // one second of kernel ticks
    task_->Run([&] {
      bta_sys_timer_update();
      for (uint16_t ev : DrainEvents()) posted.push_back(ev);
    });
  }
  EXPECT_EQ(posted, std::vector<uint16_t>{0x0107});
  EXPECT_EQ(order, (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(kernel_timer().second, 0) << "the last expiry stops kernel timer 1";

  // Two entries due in the same update: the one started second expires first.
  order.clear();
  task_->Run([&] {
    bta_sys_start_timer(&e.a, 10, 1800);
    bta_sys_start_timer(&e.b, 11, 1200);
  });
  // Twenty ticks are two seconds, which covers both 1800 and 1200 ms before a single update runs.
  GKI_timer_update(20);
  task_->Run([] { bta_sys_timer_update(); });
  EXPECT_EQ(order, (std::vector<std::string>{"11", "10"}));

  // Stopping the last running entry stops the kernel timer too.
  task_->Run([&] { bta_sys_start_timer(&e.a, 10, 5000); });
  EXPECT_NE(kernel_timer().second, 0);
  task_->Run([&] { bta_sys_stop_timer(&e.a); });
  EXPECT_EQ(kernel_timer().second, 0);
}

// Module enable functions register from their own threads while the stack
// task routes: the table slots are written and read under the kernel mutex
// (a sanitizer build with thread checking sees no race here).
TEST_F(SysTest, RegistrationFromAnotherThreadWhileTheStackTaskRoutes) {
  static std::atomic<int> handled{0};
  handled = 0;
  static constexpr tBTA_SYS_REG kCounting = {[](BT_HDR*) -> BOOLEAN {
                                               handled.fetch_add(1);
                                               return TRUE;
                                             },
                                             nullptr};
  static void (*const kHw)(uint8_t) = [](uint8_t) {};
  // Registered before the other thread starts, so the first routed event already finds its
  // handler.
  task_->Run([] { bta_sys_register(0x0A, &kCounting); });
  constexpr int kRounds = 200;
  // Writes the slot of module 0x0A again with the same value and never deregisters it, so each
  // routed event must be handled whatever the interleaving. Module 0x0B and the FMTX hardware slot
  // add further writes next to the reads.
  std::thread other([] {
    for (int i = 0; i < kRounds; ++i) {
      bta_sys_register(0x0A, &kCounting);
      bta_sys_deregister(0x0B);
      bta_sys_hw_register(BTA_SYS_HW_FMTX, kHw);
      bta_sys_hw_unregister(BTA_SYS_HW_FMTX);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    task_->Run([] {
      bta_sys_event(NewMsg(0x0A01));
      bta_sys_disable(BTA_SYS_HW_FMTX);
      (void)bta_sys_is_register(0x0A);
    });
  }
  // The thread must be joined before the test ends. The handler runs in the stack task, once for
  // each round.
  other.join();
  EXPECT_EQ(handled.load(), kRounds);
}

struct Str2IntCase {
  const char* text;
  int16_t value;
};
// A result of -1 means the text was rejected, so the text "-1" cannot be told from an error. 32767
// is the largest int16_t, and 32768 is refused rather than wrapped.
TEST(UtlTest, Str2IntAcceptsOnlyLeadingBlanksAndDigitsUpTo32767) {
  const Str2IntCase cases[] = {
      {" 42", 42}, {"42", 42},     {"0", 0},      {"32767", 32767}, {"42 ", -1}, {"32768", -1},
      {"", -1},    {"   ", -1},   {"-1", -1},    {"4x2", -1},      {"+5", -1},  {"99999999999", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(utl_str2int(c.text), c.value) << '"' << c.text << '"';
}

// The result is 0 when the text starts with the word, 1 when the text ends too early ("at" for
// ATD) and -1 at a differing character ("ATX"). Lower case in the text matches the capitals of the
// word.
TEST(UtlTest, StrucmpIsACapitalPrefixMatch) {
  struct Case {
    const char* word;
    const char* text;
    int result;
  };
  const Case cases[] = {
      {"ATD", "atd123", 0}, {"ATD", "ATD", 0}, {"ATD", "at", 1}, {"ATD", "ATX", -1},
      {"ATD", "", 1},       {"", "x", 0},      {"AT+", "at+", 0}, {"ATD", "aTd", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(utl_strucmp(c.word, c.text), c.result) << c.word << " / " << c.text;
}

TEST(UtlTest, ItoaWritesDecimalWithoutLeadingZeros) {
  struct Case {
    uint16_t value;
    const char* text;
  };
  const Case cases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {12345, "12345"}, {65535, "65535"}};
  for (const auto& c : cases) {
    char buf[8];
    // Filling the buffer with a visible character keeps a stray zero byte from standing in for the
    // terminator that utl_itoa must write. The longest result, 65535, needs six of the eight
    // bytes.
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(utl_itoa(c.value, buf), std::strlen(c.text));
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(UtlTest, IntAndDialStringCharacterSets) {
  struct Case {
    const char* text;
    bool is_int;
    bool is_dial;
  };
  // An empty string passes both checks, and so does the semicolon. The dial set adds characters
  // such as *, #, + and the letters A to C, but not D, a space or a minus sign.
  const Case cases[] = {
      {"", true, true},          {"0123456789", true, true}, {"12;34", true, true}, {"*#+", false, true},
      {"ABC", false, true},      {"D", false, false},        {"a", false, false},   {"12 3", false, false},
      {"+4930123", false, true}, {"-", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utl_isintstr(c.text) != 0, c.is_int) << c.text;
    EXPECT_EQ(utl_isdialstr(c.text) != 0, c.is_dial) << c.text;
  }
}

TEST(UtlTest, AddressHelpers) {
  BD_ADDR a = {1, 2, 3, 4, 5, 6};
  BD_ADDR b;
  bdcpy(b, a);
  EXPECT_EQ(bdcmp(a, b), 0);
  b[5] = 0;  // smaller: still -1, not a sign
  EXPECT_EQ(bdcmp(a, b), -1);
  b[5] = 9;
  EXPECT_EQ(bdcmp(a, b), -1);
  EXPECT_EQ(bdcmpany(a), -1);
  bdsetany(a);
  EXPECT_EQ(bdcmpany(a), 0);
  const BD_ADDR zero = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bdcmp(bd_addr_null, zero), 0);
}

TEST_F(SysTest, FreebufFreesAndClearsOnce) {
  zml::test::PoolAccounting pools;
  void* p = GKI_getbuf(10);
  ASSERT_NE(p, nullptr);
  utl_freebuf(&p);
  EXPECT_EQ(p, nullptr);
  // The first call set the pointer to null, so a second call on it finds no buffer and the pool
  // count stays balanced.
  utl_freebuf(&p);  // nothing left to free
  EXPECT_TRUE(pools.AllReturned());
}

}  // namespace
