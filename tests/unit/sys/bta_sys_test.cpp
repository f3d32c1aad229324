#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/sys/bta_sys.h"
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
BT_HDR* g_kept = nullptr;

BOOLEAN FreeingHandler(BT_HDR* p_msg) {
  g_seen.push_back(p_msg->event);
  return TRUE;
}
BOOLEAN KeepingHandler(BT_HDR* p_msg) {
  g_seen.push_back(p_msg->event);
  g_kept = p_msg;
  return FALSE;
}
constexpr tBTA_SYS_REG kFreeingReg = {FreeingHandler, nullptr};
constexpr tBTA_SYS_REG kKeepingReg = {KeepingHandler, nullptr};

BT_HDR* NewMsg(uint16_t event) { return zml::test::MakeHdrMsg(event); }

struct Posted {
  uint16_t event;
  uint16_t hw_module;
};

// Drains the running task's mailbox 2 (call inside the task).
std::vector<Posted> DrainHwMsgs() {
  std::vector<Posted> out;
  while (auto* p = static_cast<tBTA_SYS_HW_MSG*>(GKI_read_mbox(TASK_MBOX_2))) {
    out.push_back({p->hdr.event, p->hw_module});
    GKI_freebuf(p);
  }
  return out;
}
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
  void SetUp() override {
    KernelTest::SetUp();
    g_seen.clear();
    g_kept = nullptr;
    task_ = std::make_unique<KernelTask>(BTU_TASK, "BTU");
    ASSERT_TRUE(task_->created());
    task_->Run([] { bta_sys_init(); });
  }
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
    zml::test::PoolAccounting pools;
    task_->Run([&] { bta_sys_event(NewMsg(c.event)); });
    EXPECT_EQ(g_seen, c.reaches_handler ? std::vector<uint16_t>{c.event} : std::vector<uint16_t>{});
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
  static std::vector<timer_list_ent*> called;
  called.clear();
  struct Entries {
    timer_list_ent posted{}, with_cback{}, silent{}, later{};
  } e;
  e.with_cback.p_cback = [](timer_list_ent* p) { called.push_back(p); };
  std::vector<uint16_t> got;
  task_->Run([&] {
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
    bta_sys_stop_timer(&e.posted);
  });
  EXPECT_TRUE(got.empty());
}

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

}  // namespace
