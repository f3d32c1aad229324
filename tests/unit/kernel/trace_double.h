// Stand-ins for the trace entry points the kernel uses (LogMsg and the
// application trace level), recording what the kernel traced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kernel_test {

struct TraceLine {
  uint32_t type;
  std::string text;
};

std::vector<TraceLine> TraceLines();
void ClearTraceLines();
bool Traced(uint32_t type, const std::string& text);  // exact text
void SetApplTraceLevel(uint8_t level);

}  // namespace kernel_test
