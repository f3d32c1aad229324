// Lines the XML tests' stand-in for the stack trace recorded.
#pragma once

#include <string>
#include <vector>

namespace xmltest {
std::vector<std::string> TraceLines();
void ClearTraceLines();
}  // namespace xmltest
