// Checks the rig's integration tests share: a capture must read cleanly in
// tshark and btmon; commands and events found in a capture.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/chipmodel/btsnoop.h"
#include "tools/sandbox/rig.h"

namespace zml::rig {

using Bytes = std::vector<uint8_t>;

// tshark and btmon -r read the capture with nothing malformed; returns
// btmon's text (for further checks).
inline std::string ExpectCaptureClean(const std::string& path) {
  std::string out;
  if (run_command({"sh", "-c", "command -v tshark"}, nullptr) != 0) {
    ADD_FAILURE() << "tshark missing (Debian package tshark)";
  } else {
    EXPECT_EQ(run_command({"tshark", "-r", path}, &out), 0) << out;
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("malformed"), std::string::npos) << out;
  }
  EXPECT_EQ(run_command({"btmon", "-r", path}, &out), 0) << out;
  for (const char* bad : {"invalid packet size", "Malformed", "malformed", "too short", "truncated"})
    EXPECT_EQ(out.find(bad), std::string::npos) << bad << "\n" << out;
  return out;
}

inline std::vector<chipmodel::BtsnoopRecord> ReadCapture(const Phone& p) {
  std::vector<chipmodel::BtsnoopRecord> recs;
  std::string error;
  EXPECT_TRUE(p.read_capture(&recs, &error)) << error;
  return recs;
}

// Return parameters of the last Command Complete for opcode in the capture.
inline bool CompleteIn(const std::vector<chipmodel::BtsnoopRecord>& recs, uint16_t opcode, Bytes* ret) {
  bool found = false;
  for (const auto& r : recs) {
    const Bytes& p = r.packet;
    if (p.size() >= 6 && p[0] == 0x04 && p[1] == 0x0E && (p[4] | p[5] << 8) == opcode) {
      *ret = Bytes(p.begin() + 6, p.end());
      found = true;
    }
  }
  return found;
}

// Every event with the code that the controller sent, parameters only.
inline std::vector<Bytes> EventsIn(const std::vector<chipmodel::BtsnoopRecord>& recs, uint8_t code) {
  std::vector<Bytes> out;
  for (const auto& r : recs) {
    const Bytes& p = r.packet;
    if (p.size() >= 3 && p[0] == 0x04 && p[1] == code) out.emplace_back(p.begin() + 3, p.end());
  }
  return out;
}

}  // namespace zml::rig
