// The capture check of the L2CAP rig tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tools/sandbox/rig.h"

namespace zml::rig {

// tshark and btmon -r read the capture with nothing malformed, except that
// tshark marks an echo request or response without data as malformed,
// though its data is optional (Core v2.1, Vol 3, Part A, 4.8 and 4.9): those
// lines alone are let through, and only when the command carries no data.
inline void CaptureClean(const std::string& path) {
  std::string out;
  ASSERT_EQ(run_command({"tshark", "-r", path}, &out), 0) << out;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.find("alformed") == std::string::npos) continue;
    const bool empty_echo = (line.find("L2CAP 13 Sent Echo") != std::string::npos ||
                             line.find("L2CAP 13 Rcvd Echo") != std::string::npos);
    EXPECT_TRUE(empty_echo) << line;
  }
  ASSERT_EQ(run_command({"btmon", "-r", path}, &out), 0) << out;
  for (const char* bad : {"invalid packet size", "Malformed", "malformed", "too short", "truncated"})
    EXPECT_EQ(out.find(bad), std::string::npos) << bad << "\n" << out;
}

}  // namespace zml::rig
