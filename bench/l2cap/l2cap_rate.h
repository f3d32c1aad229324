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

// A configured channel from A to B.
struct Channel {
  std::string cid_a, cid_b;
  uint32_t mtu = 0;
};

// Registers psm on both sides and opens A's channel to B with this MTU.
inline bool OpenChannel(zml::rig::StackDriver* a, zml::rig::StackDriver* b, const std::string& addr_b, uint16_t psm,
                        uint32_t mtu, Channel* ch) {
  using zml::rig::event_field;
  const int kLineMs = kL2capBenchLineMs;
  std::string line;
  char reg[64];
  std::snprintf(reg, sizeof reg, "l2cap-register 0x%04x %u", psm, mtu);
  if (!a->command(reg, "^l2cap-registered ", kLineMs) || !b->command(reg, "^l2cap-registered ", kLineMs)) return false;
  char conn[64];
  std::snprintf(conn, sizeof conn, " 0x%04x", psm);
  if (!a->command("l2cap-connect " + addr_b + conn, "^l2cap-connecting ", kLineMs, &line)) return false;
  ch->cid_a = event_field(line, "cid");
  if (!b->wait("^l2cap-incoming ", kLineMs, &line)) return false;
  ch->cid_b = event_field(line, "cid");
  ch->mtu = mtu;
  return a->wait("^l2cap-config-cfm cid=" + ch->cid_a + " ", kLineMs) &&
         b->wait("^l2cap-config-cfm cid=" + ch->cid_b + " ", kLineMs);
}

// Bytes per second of 60 kB in SDUs of the channel's MTU; 0 on failure.
inline double L2capRate(zml::rig::StackDriver* a, zml::rig::StackDriver* b, const Channel& ch) {
  using zml::rig::event_field;
  const int kLineMs = kL2capBenchLineMs;
  std::string line;
  const uint32_t sdus = (kL2capBenchBytes + ch.mtu - 1) / ch.mtu;
  const std::string want = std::to_string(sdus * ch.mtu);
  // B reports when everything is in (no polling while the data flows).
  if (!b->command("l2cap-expect " + ch.cid_b + " " + want, "^l2cap-expect ", kLineMs)) return 0;
  const std::string write = "l2cap-write " + ch.cid_a + " fill " + std::to_string(ch.mtu) + " ";
  const auto t0 = std::chrono::steady_clock::now();
  uint32_t sent = 0;
  // Each command writes what is left until the channel refuses (congested);
  // the next starts at the relief.
  while (sent < sdus) {
    if (!a->command(write + std::to_string(sdus - sent), "^l2cap-write ", kLineMs, &line)) return 0;
    sent += static_cast<uint32_t>(std::stoul(event_field(line, "accepted")));
    if (sent < sdus && event_field(line, "result") != "1" &&
        !a->wait("^l2cap-congestion cid=" + ch.cid_a + " on=0", kLineMs))
      return 0;
  }
  if (!b->wait("^l2cap-received cid=" + ch.cid_b + " ", kLineMs, &line)) return 0;
  const auto t1 = std::chrono::steady_clock::now();
  if (event_field(line, "bytes") != want) return 0;
  b->command("l2cap-read " + ch.cid_b, "^l2cap-read ", kLineMs);
  return sdus * ch.mtu / std::chrono::duration<double>(t1 - t0).count();
}

// One channel opened for one transfer and closed again; 0 on failure.
inline double L2capRate(zml::rig::StackDriver* a, zml::rig::StackDriver* b, const std::string& addr_b,
                        uint16_t psm, uint32_t mtu) {
  Channel ch;
  if (!OpenChannel(a, b, addr_b, psm, mtu, &ch)) return 0;
  const double rate = L2capRate(a, b, ch);
  a->command("l2cap-disconnect " + ch.cid_a, "^l2cap-disconnected ", kL2capBenchLineMs);
  return rate;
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
