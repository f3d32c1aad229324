/*
 * Keeps each formatted trace message with its type in a list guarded by a mutex, which tests
 * clear, copy or search for an exact line, and also passes the text on to the platform log.
 */
#include "tests/unit/kernel/trace_double.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "main/trace.h"
#include "platform/log.h"

namespace {
std::mutex g_mu;
std::vector<kernel_test::TraceLine> g_lines;
}  // namespace

std::atomic<uint8_t> appl_trace_level{2};

void LogMsg(uint32_t type, const char* fmt, ...) {
  char buf[1012];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_lines.push_back({type, buf});
  }
  // Called after the lock is released, so a log sink may read the record without a deadlock.
  __android_log_write(ANDROID_LOG_DEBUG, nullptr, buf);
}

namespace kernel_test {

std::vector<TraceLine> TraceLines() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_lines;
}

void ClearTraceLines() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_lines.clear();
}

bool Traced(uint32_t type, const std::string& text) {
  std::lock_guard<std::mutex> lk(g_mu);
  for (const auto& l : g_lines)
    if (l.type == type && l.text == text) return true;
  return false;
}

void SetApplTraceLevel(uint8_t level) { appl_trace_level = level; }

}  // namespace kernel_test
