// Goodput of one L2CAP basic-mode channel between two phones running the
// stack driver: A opens a channel to B and writes 60 kB in SDUs of the MTU;
// the time runs from the first write until B has everything. Shared by the
// L2CAP benchmark and the benchmarks that compare a layer above with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/sandbox/stackdrv_client.h"

namespace zml::bench {

inline constexpr uint32_t kL2capBenchBytes = 60000;
inline constexpr int kL2capBenchLineMs = 10000;  // bound on one answer

// Bytes per second of 60 kB over an L2CAP channel with this MTU; 0 on failure.
inline double L2capRate(zml::rig::StackDriver* a, zml::rig::StackDriver* b, const std::string& addr_b,
                        uint16_t psm, uint32_t mtu) {
  using zml::rig::event_field;
  std::string line;
  char reg[64];
  std::snprintf(reg, sizeof reg, "l2cap-register 0x%04x %u", psm, mtu);
  if (!a->command(reg, "^l2cap-registered ", kL2capBenchLineMs) ||
      !b->command(reg, "^l2cap-registered ", kL2capBenchLineMs))
    return 0;
  char conn[64];
  std::snprintf(conn, sizeof conn, " 0x%04x", psm);
  if (!a->command("l2cap-connect " + addr_b + conn, "^l2cap-connecting ", kL2capBenchLineMs, &line)) return 0;
  const std::string cid_a = event_field(line, "cid");
  if (!b->wait("^l2cap-incoming ", kL2capBenchLineMs, &line)) return 0;
  const std::string cid_b = event_field(line, "cid");
  if (!a->wait("^l2cap-config-cfm cid=" + cid_a + " ", kL2capBenchLineMs) ||
      !b->wait("^l2cap-config-cfm cid=" + cid_b + " ", kL2capBenchLineMs))
    return 0;
  const uint32_t sdus = (kL2capBenchBytes + mtu - 1) / mtu;
  const std::string write = "l2cap-write " + cid_a + " fill " + std::to_string(mtu) + " 1";
  const auto t0 = std::chrono::steady_clock::now();
  uint32_t sent = 0;
  while (sent < sdus) {
    if (!a->command(write, "^l2cap-write ", kL2capBenchLineMs, &line)) return 0;
    if (event_field(line, "accepted") == "1") {
      ++sent;
      continue;
    }
    if (!a->wait("^l2cap-congestion cid=" + cid_a + " on=0", kL2capBenchLineMs)) return 0;
  }
  const std::string want = std::to_string(sdus * mtu);
  for (int i = 0; i < 100000; ++i) {
    if (!b->command("l2cap-read " + cid_b + " keep", "^l2cap-read ", kL2capBenchLineMs, &line)) return 0;
    if (event_field(line, "bytes") == want) break;
  }
  const auto t1 = std::chrono::steady_clock::now();
  if (event_field(line, "bytes") != want) return 0;
  b->command("l2cap-read " + cid_b, "^l2cap-read ", kL2capBenchLineMs);
  a->command("l2cap-disconnect " + cid_a, "^l2cap-disconnected ", kL2capBenchLineMs);
  return sdus * mtu / std::chrono::duration<double>(t1 - t0).count();
}

// B connectable, A pages B and B's security manager accepts. A page sent
// before B's controller has page scan on times out, so it is sent again
// until the link is up (five tries). True when the link is up.
inline bool LinkPhones(zml::rig::StackDriver* a, zml::rig::StackDriver* b, const std::string& addr_b) {
  const int kLineMs = kL2capBenchLineMs;
  if (!b->command("connectable 1", "^connectable ", kLineMs) || !a->command("acl-watch", "^acl-watch ", kLineMs))
    return false;
  for (int i = 0; i < 5; ++i) {
    if (!a->command("acl-connect " + addr_b, "^acl-connect ", kLineMs)) return false;
    if (a->wait("^acl-up bdaddr=" + addr_b + " ", 2 * kLineMs)) return true;
  }
  return false;
}

}  // namespace zml::bench
