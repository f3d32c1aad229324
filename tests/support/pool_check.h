// Test support around the task kernel:
//  - PoolAccounting: the free count of every pool at one moment, and a check
//    that every buffer taken since was returned;
//  - KernelTest: a GoogleTest fixture that starts a fresh kernel, fails the
//    test when a pool buffer was not returned, and stops the kernel;
//  - KernelTask: a real kernel task that runs test code on request, for code
//    that must run inside a task (mailbox reads, per-task timers, waits);
//  - LogCapture: the lines written to the handset log while it lives.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/gki.h"

namespace zml::test {

class PoolAccounting {
 public:
  PoolAccounting() { Snapshot(); }
  void Snapshot();
  // Success when every pool has as many free buffers as at the snapshot;
  // otherwise names each pool and how many of its buffers are missing.
  ::testing::AssertionResult AllReturned() const;

 private:
  std::array<uint16_t, GKI_NUM_TOTAL_BUF_POOLS> free_{};
};

// Fixture: GKI_init in SetUp, then the pool snapshot; TearDown first checks
// that the buffers came back, then stops every task (GKI_shutdown).
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  PoolAccounting pools_;
};

// A kernel task that runs closures on request. The task's loop waits only
// for its own command event and the stop event, so mailbox and timer events
// stay pending for the code it runs (which may call GKI_wait itself).
class KernelTask {
 public:
  static constexpr uint16_t kCommandEvent = EVENT_MASK(APPL_EVT_6);

  KernelTask(uint8_t task_id, const char* name = "TEST");
  ~KernelTask();  // ends the task's loop; GKI_shutdown joins the thread
  KernelTask(const KernelTask&) = delete;
  KernelTask& operator=(const KernelTask&) = delete;

  bool created() const { return created_; }
  uint8_t id() const { return id_; }
  // Runs fn in the task and returns when it has finished.
  void Run(const std::function<void()>& fn);

 private:
  static void Entry(uint32_t);
  void Loop();

  uint8_t id_;
  bool created_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool job_done_ = true;
  bool quit_ = false;
  bool loop_ended_ = false;
};

struct LogLine {
  int prio;
  std::string tag;
  std::string text;
};

// Records every line written to the handset log (one capture at a time).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const;
  // Lines whose text contains the given part (and, when tag is given, whose tag equals it).
  std::vector<LogLine> Matching(const std::string& part, const char* tag = nullptr) const;
  bool Contains(const std::string& part, const char* tag = nullptr) const {
    return !Matching(part, tag).empty();
  }
  void Clear();
  // Waits until a line containing part was written; false when none came
  // within the limit (a guard against a hang, not a timing check).
  bool WaitFor(const std::string& part, int limit_ms = 10000) const;

 private:
  static void Sink(int prio, const char* tag, const char* text);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LogLine> lines_;
};

}  // namespace zml::test
