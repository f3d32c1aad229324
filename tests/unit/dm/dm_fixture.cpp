/*
 * Runs the module under test inside a stack task and steers it from the test thread. Work goes in
 * through InTask or Pump, and messages posted meanwhile are drained by RouteMailbox in the same
 * task run, so the effects are visible when the helper returns. Events sent to the two callbacks
 * are copied into shared records behind one mutex. Kernel time moves in RunUntil, which drives the
 * ticks itself.
 */
#include "tests/unit/dm/dm_fixture.h"

#include <cstring>
#include <mutex>

#include "app/sys/bta_sys_int.h"
#include "kernel/gki.h"
#include "main/trace.h"

namespace dm_test {
namespace {
std::mutex g_mu;
std::vector<SecEvt> g_sec;
std::vector<SearchEvt> g_search;
}  // namespace

// Hands out the live record, so a test can clear it; the lock does not cover the reference, so use
// it between task runs.
std::vector<SecEvt>& SecEvents() { return g_sec; }
std::vector<SearchEvt>& SearchEvents() { return g_search; }

void SecCback(uint8_t event, tBTA_DM_SEC* p_data) {
  std::lock_guard<std::mutex> lk(g_mu);
  SecEvt e{};
  e.event = event;
  e.has_data = p_data != nullptr;
  // Without data the copy stays zeroed, and has_data tells that from data that is all zero.
  if (p_data) std::memcpy(&e.data, p_data, sizeof(e.data));
  g_sec.push_back(e);
}

void SearchCback(uint8_t event, tBTA_DM_SEARCH* p_data) {
  std::lock_guard<std::mutex> lk(g_mu);
  SearchEvt e{};
  e.event = event;
  if (p_data) std::memcpy(&e.data, p_data, sizeof(e.data));
  g_search.push_back(e);
}

std::vector<uint8_t> SecEventCodes() {
  std::lock_guard<std::mutex> lk(g_mu);
  std::vector<uint8_t> out;
  for (const auto& e : g_sec) out.push_back(e.event);
  return out;
}

std::vector<uint8_t> SearchEventCodes() {
  std::lock_guard<std::mutex> lk(g_mu);
  std::vector<uint8_t> out;
  for (const auto& e : g_search) out.push_back(e.event);
  return out;
}

void DmTest::SetUp() {
  KernelTest::SetUp();
  ResetDoubles();
  g_sec.clear();
  g_search.clear();
  hw_.clear();
  task_ = std::make_unique<zml::test::KernelTask>(BTU_TASK, "BTU");
  ASSERT_TRUE(task_->created());
  task_->Run([] {
    bta_sys_init();
    appl_trace_level = BT_TRACE_LEVEL_DEBUG + 1;
    bta_dm_cb_reset(false);
    bta_dm_search_cb_reset();
  });
}

void DmTest::TearDown() {
  task_->Run([this] {
    bta_dm_cb_reset(false);
    bta_dm_search_cb_reset();
    RouteMailbox();
    while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) GKI_freebuf(p);
  });
  // The task ends before the kernel it runs on is torn down.
  task_.reset();
  KernelTest::TearDown();
}

void DmTest::RouteMailbox() {
  // Reads until the mailbox is empty, so messages posted by a handler are routed in the same call.
  while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) {
    // The high byte of an event is its module id: 0x0003 gives 0.
    if ((p->event >> 8) == BTA_ID_SYS) {
      hw_.push_back({p->event, reinterpret_cast<tBTA_SYS_HW_MSG*>(p)->hw_module});
      GKI_freebuf(p);
    } else {
      bta_sys_event(p);
    }
  }
}

void DmTest::InTask(const std::function<void()>& fn) {
  task_->Run([&] {
    fn();
    RouteMailbox();
  });
}

void DmTest::Pump() {
  task_->Run([this] { RouteMailbox(); });
}

bool DmTest::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  // The kernel's tick is driven here, one 100 ms tick per turn, so the
  // module's delays count real kernel ticks without the test waiting for them.
  bool held = false;
  task_->Run([&] {
    // Whole ticks only: 3000 ms gives 30, 250 ms gives 2.
    const uint32_t max_ticks = static_cast<uint32_t>(deadline.count() / GKI_TICK_MS);
    for (uint32_t t = 0;; ++t) {
      RouteMailbox();
      if (pred()) {
        held = true;
        return;
      }
      // Tested after pred, so the effects of the last tick still count.
      if (t >= max_ticks) return;
      GKI_timer_update(1);
      const uint16_t evt = GKI_wait(TIMER_1_EVT_MASK, 1);
      if (evt & TIMER_1_EVT_MASK) bta_sys_timer_update();
    }
  });
  return held;
}

void DmTest::StackUp() {
  ASSERT_EQ(BTA_EnableBluetooth(SecCback), BTA_SUCCESS);
  // The enable request is served before the stack is reported up by hand, because hardware
  // messages are only recorded.
  Pump();
  InTask([] { bta_dm_sys_hw_cback(1); });
}

void DmTest::LinkReport(uint8_t event, const uint8_t* peer, uint8_t new_role, uint8_t hci_status) {
  InTask([&] {
    tBTM_BL_EVENT_DATA d{};
    d.event = event;
    d.p_bda = peer;
    d.new_role = new_role;
    d.hci_status = hci_status;
    bta_dm_bl_change_cback(&d);
  });
}

uint32_t DmTest::Ticks() { return GKI_get_tick_count(); }

// Each entry holds its delay after the one before: with 500 and 1500 queued, the second has 2000
// left.
int32_t DmTest::RemainingMsInTask(const timer_list_ent* p_tle) {
  int32_t sum = 0;
  for (const timer_list_ent* t = bta_sys_cb.ptim_cb.timer_queue.p_first; t != nullptr; t = t->p_next) {
    sum += t->ticks;
    if (t == p_tle) return sum;
  }
  return -1;
}

int32_t DmTest::RemainingMs(const timer_list_ent* p_tle) {
  int32_t left = -1;
  task_->Run([&] { left = RemainingMsInTask(p_tle); });
  return left;
}

}  // namespace dm_test
