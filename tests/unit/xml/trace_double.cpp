// Stand-ins for the stack's trace entry points that the kernel calls, so the
// XML tests link the kernel without the start-up code.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

void LogMsg(uint32_t, const char* fmt, ...) {
  char buf[1012];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
}

uint8_t BTAPP_SetTraceLevel(uint8_t level) { return level == 0xFF ? 2 : level; }

#include <atomic>
std::atomic<uint8_t> appl_trace_level{2};
