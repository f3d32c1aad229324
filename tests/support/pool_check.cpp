/*
 * Counts pool buffers around a test, runs test closures inside kernel tasks and collects log
 * lines. A closure passes from the test thread to a task through one job slot under a mutex: a
 * kernel event wakes the task and a condition variable reports the end. The slot holds a single
 * job, so one thread at a time may call Run. Log lines arrive through a static sink that looks up
 * the current capture.
 */
#include "tests/support/pool_check.h"

#include <atomic>
#include <chrono>

#include "platform/log.h"

namespace zml::test {

void PoolAccounting::Snapshot() {
  for (uint8_t i = 0; i < GKI_NUM_TOTAL_BUF_POOLS; ++i) free_[i] = GKI_poolfreecount(i);
}

::testing::AssertionResult PoolAccounting::AllReturned() const {
  std::string missing;
  for (uint8_t i = 0; i < GKI_NUM_TOTAL_BUF_POOLS; ++i) {
    uint16_t now = GKI_poolfreecount(i);
    // A count that rose fails too: with 10 free at the snapshot, 8 now reports 2 and 12 now
    // reports -2.
    if (now != free_[i]) {
      missing += " pool " + std::to_string(i) + ": " + std::to_string(int(free_[i]) - int(now)) +
                 " buffer(s) not returned;";
    }
  }
  if (missing.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pool buffers leaked:" << missing;
}

void KernelTest::SetUp() {
  GKI_init();
  pools_.Snapshot();
}

void KernelTest::TearDown() {
  EXPECT_TRUE(pools_.AllReturned());
  GKI_shutdown();
}

namespace {
KernelTask* g_task_for_id[GKI_MAX_TASKS];
}

KernelTask::KernelTask(uint8_t task_id, const char* name) : id_(task_id) {
  if (task_id >= GKI_MAX_TASKS) return;
  // Registered before the task is created, because the new thread may enter Entry at once and
  // finds its object only through this table.
  g_task_for_id[task_id] = this;
  created_ = GKI_create_task(&KernelTask::Entry, task_id, name, nullptr, 0) == GKI_SUCCESS;
  // One round trip: the task thread is in its loop (and has written its start
  // line) before the test goes on, so its start never interleaves with what
  // the test logs.
  if (created_) Run([] {});
}

KernelTask::~KernelTask() {
  if (!created_) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    quit_ = true;
  }
  GKI_send_event(id_, kCommandEvent);
  std::unique_lock<std::mutex> lk(mu_);
  // The loop notifies with mu_ held, so this wait cannot return, and the members cannot be
  // destroyed, before that notify is done. A loop already ended by the kernel's stop event
  // satisfies it at once.
  cv_.wait(lk, [this] { return loop_ended_; });
  g_task_for_id[id_] = nullptr;
}

void KernelTask::Run(const std::function<void()>& fn) {
  if (!created_) {
    ADD_FAILURE() << "kernel task " << int(id_) << " was not created";
    return;
  }
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (loop_ended_) {
      ADD_FAILURE() << "kernel task " << int(id_) << " has stopped";
      return;
    }
    job_ = fn;
    job_done_ = false;
  }
  GKI_send_event(id_, kCommandEvent);
  std::unique_lock<std::mutex> lk(mu_);
  // loop_ended_ is part of the condition so that a task stopped before it takes the job does not
  // leave the caller waiting.
  cv_.wait(lk, [this] { return job_done_ || loop_ended_; });
}

void KernelTask::Entry(uint32_t) {
  uint8_t id = GKI_get_taskid();
  if (id < GKI_MAX_TASKS && g_task_for_id[id]) g_task_for_id[id]->Loop();
}

void KernelTask::Loop() {
  for (;;) {
    uint16_t evt = GKI_wait(kCommandEvent | GKI_EVT_SHUTDOWN, 0);
    std::function<void()> job;
    bool quit;
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit = quit_ || (evt & GKI_EVT_SHUTDOWN);
      // A command event with no open job leaves this empty and the loop waits again. The copy lets
      // the closure run without mu_ held.
      if (!job_done_) job = job_;
    }
    if (job && !quit) {
      job();
      std::lock_guard<std::mutex> lk(mu_);
      job_done_ = true;
      job_ = nullptr;
      cv_.notify_all();
    }
    if (quit) break;
  }
  std::lock_guard<std::mutex> lk(mu_);
  loop_ended_ = true;
  job_done_ = true;
  cv_.notify_all();
}

namespace {
// The capture in force; the sink and the capture's end both hold the mutex,
// so a line written by another thread never reaches a capture that ended.
std::mutex g_capture_mu;
LogCapture* g_capture = nullptr;
}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lk(g_capture_mu);
    g_capture = this;
  }
  platform_log_set_sink(&LogCapture::Sink);
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lk(g_capture_mu);
  // An older capture that ends after a newer one began must leave the newer in force.
  if (g_capture == this) g_capture = nullptr;
}

void LogCapture::Sink(int prio, const char* tag, const char* text) {
  // Lock order is g_capture_mu, then the capture's mu_.
  std::lock_guard<std::mutex> glk(g_capture_mu);
  LogCapture* self = g_capture;
  if (!self) return;
  std::lock_guard<std::mutex> lk(self->mu_);
  self->lines_.push_back(LogLine{prio, tag ? tag : "", text ? text : ""});
  self->cv_.notify_all();
}

bool LogCapture::WaitFor(const std::string& part, int limit_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  // Lines recorded before the call count as well, since the condition is tested before the first
  // sleep.
  return cv_.wait_for(lk, std::chrono::milliseconds(limit_ms), [&] {
    for (const auto& l : lines_)
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  });
}

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

std::vector<LogLine> LogCapture::Matching(const std::string& part, const char* tag) const {
  std::vector<LogLine> out;
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& l : lines_) {
    if (tag && l.tag != tag) continue;
    if (l.text.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  lines_.clear();
}

}  // namespace zml::test
