// Stand-ins for the stack's trace entry points, so the XML tests link the
// kernel without the start-up code; the lines are kept for the tests.
#include "tests/unit/xml/trace_double.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex g_mu;
std::vector<std::string> g_lines;
}  // namespace

std::atomic<uint8_t> appl_trace_level{2};

void LogMsg(uint32_t, const char* fmt, ...) {
  char buf[1012];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lk(g_mu);
  g_lines.push_back(buf);
}

uint8_t BTAPP_SetTraceLevel(uint8_t level) { return level == 0xFF ? 2 : level; }

namespace xmltest {

std::vector<std::string> TraceLines() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_lines;
}

void ClearTraceLines() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_lines.clear();
}

}  // namespace xmltest
