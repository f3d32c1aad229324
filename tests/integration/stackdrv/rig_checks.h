// Checks the rig's integration tests share: a capture must read cleanly in
// tshark and btmon; the daemon's own capture; commands and events found in a
// capture; the data of the drivers' pattern writes.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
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

// The daemon's own HCI capture (a .cfa file in the phone's /mnt/sdcard,
// written when the phone's hci_capture property is 1), or "" when there is
// none.
inline std::string DaemonCapture(const Phone& p) {
  const std::string dir = p.fs("/mnt/sdcard");
  std::string found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".cfa") == 0) found = dir + "/" + n;
    }
    closedir(d);
  }
  return found;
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

// Every command with this opcode that the host sent, parameters only.
inline std::vector<Bytes> CommandsIn(const std::vector<chipmodel::BtsnoopRecord>& recs, uint16_t opcode) {
  std::vector<Bytes> out;
  for (const auto& r : recs) {
    const Bytes& p = r.packet;
    if (p.size() >= 4 && p[0] == 0x01 && (p[1] | p[2] << 8) == opcode) out.emplace_back(p.begin() + 4, p.end());
  }
  return out;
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

// Reads the phone's capture until pred holds for it or deadline_ms passes;
// whether it held.
inline bool WaitCapture(const Phone& p, int deadline_ms,
                        const std::function<bool(const std::vector<chipmodel::BtsnoopRecord>&)>& pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  for (;;) {
    std::vector<chipmodel::BtsnoopRecord> recs;
    std::string error;
    if (p.read_capture(&recs, &error) && pred(recs)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Index of the first event record at or after from with this code (and, for
// Command Status/Complete, this opcode), or -1.
inline int FindEvent(const std::vector<chipmodel::BtsnoopRecord>& recs, size_t from, uint8_t code, int opcode = -1) {
  for (size_t i = from; i < recs.size(); ++i) {
    const Bytes& p = recs[i].packet;
    if (p.size() < 3 || p[0] != 0x04 || p[1] != code) continue;
    if (opcode >= 0) {
      const size_t at = code == 0x0F ? 5 : 4;  // Command Status: status, credits, opcode
      if (p.size() < at + 2 || (p[at] | p[at + 1] << 8) != opcode) continue;
    }
    return static_cast<int>(i);
  }
  return -1;
}

// How many Write Scan Enable commands the phone's controller has answered.
inline int ScanEnableAnswers(const std::vector<chipmodel::BtsnoopRecord>& recs) {
  constexpr uint8_t kCommandComplete = 0x0E;
  constexpr int kWriteScanEnable = 0x0C1A;
  int n = 0;
  for (int i = FindEvent(recs, 0, kCommandComplete, kWriteScanEnable); i >= 0;
       i = FindEvent(recs, size_t(i) + 1, kCommandComplete, kWriteScanEnable))
    ++n;
  return n;
}

// Whether the last scan write the phone's controller answered turned page
// scan on: a page sent now finds the phone connectable. (A count of answers
// is not enough where the daemon writes the scans itself, as its profile
// start does, so that a later answer may still say "no scans".)
inline bool PageScanOn(const std::vector<chipmodel::BtsnoopRecord>& recs) {
  constexpr int kWriteScanEnable = 0x0C1A;
  std::vector<uint8_t> sent;  // written values not answered yet, oldest first
  bool on = false;
  for (const auto& r : recs) {
    const Bytes& p = r.packet;
    if (p.size() >= 5 && p[0] == 0x01 && (p[1] | p[2] << 8) == kWriteScanEnable) {
      sent.push_back(p[4]);
    } else if (p.size() >= 7 && p[0] == 0x04 && p[1] == 0x0E && (p[4] | p[5] << 8) == kWriteScanEnable &&
               !sent.empty()) {
      if (p[6] == 0) on = (sent.front() & 0x02) != 0;
      sent.erase(sent.begin());
    }
  }
  return on;
}

// Sends a driver command that changes the phone's scans and waits until its
// controller has answered the scan write the command causes, so a page or an
// inquiry sent next finds the scans on (the driver answers when the request
// is posted; a page sent before the write would time out).
template <typename Driver>
bool CommandThenScanWrite(Driver* drv, const Phone& phone, const std::string& command, const std::string& reply,
                          int line_ms, int deadline_ms) {
  std::vector<chipmodel::BtsnoopRecord> recs;
  std::string error;
  const int before = phone.read_capture(&recs, &error) ? ScanEnableAnswers(recs) : 0;
  if (!drv->command(command, reply, line_ms)) return false;
  return WaitCapture(phone, deadline_ms, [before](const auto& r) { return ScanEnableAnswers(r) > before; });
}

// Makes the phone connectable through its driver (see CommandThenScanWrite).
template <typename Driver>
bool MakeConnectable(Driver* drv, const Phone& phone, int line_ms, int deadline_ms) {
  return CommandThenScanWrite(drv, phone, "connectable 1", "^connectable mode=1$", line_ms, deadline_ms);
}

// n bytes of the counting pattern (start + i) & 0xFF as the driver prints
// bytes (lower-case hex), the data of the *-write-pattern verbs.
inline std::string HexPattern(size_t n, uint8_t start) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = uint8_t(start + i);
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

}  // namespace zml::rig
