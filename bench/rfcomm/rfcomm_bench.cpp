// RFCOMM goodput against L2CAP basic-mode goodput on the same air.
//
// Two phones run the stack driver on one air; A links to B. Each round
// measures, on that link, an L2CAP basic-mode channel (MTU 1691, the MTU
// RFCOMM configures for its multiplexer) carrying 60 kB in SDUs of the MTU,
// and one RFCOMM DLC carrying the same 60 kB written as fast as the port
// takes them; B's port hands what arrives to a counter, as a reader that
// keeps up would. Both times run from the first write until B has
// everything. The rounds alternate the two, so that a change in the
// machine's load falls on both; the median of five rounds of each and their
// ratio are printed (goal >= 0.8) with the load average beside them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "bench/l2cap/l2cap_rate.h"
#include "tools/sandbox/rig.h"
#include "tools/sandbox/stackdrv_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using zml::rig::event_field;
constexpr uint32_t kTotal = zml::bench::kL2capBenchBytes;
constexpr int kLineMs = zml::bench::kL2capBenchLineMs;
constexpr int kRounds = 5;

int Fail(const std::string& why) {
  std::fprintf(stderr, "rfcomm_bench: %s\n", why.c_str());
  return 1;
}

// Bytes per second of 60 kB over the open DLC from A's port ha to B's port
// hb: B's driver reads what arrives as the port reports it and says when all
// is in, A's writes as fast as the port takes; 0 on failure.
double RfcommRate(zml::rig::StackDriver* a, const std::string& ha, zml::rig::StackDriver* b, const std::string& hb) {
  const std::string n = std::to_string(kTotal);
  if (!b->command("rfc-sink " + hb + " " + n, "^rfc-sink ", kLineMs)) return 0;
  const auto t0 = Clock::now();
  if (!a->command("rfc-send " + ha + " " + n, "^rfc-send ", kLineMs)) return 0;
  if (!b->wait("^rfc-sunk handle=" + hb + " count=" + n + "$", 6 * kLineMs)) return 0;
  const auto t1 = Clock::now();
  a->wait("^rfc-sent handle=" + ha + " ", kLineMs);
  return kTotal / std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main() {
  const std::string why = zml::rig::rig_unavailable();
  if (!why.empty()) return Fail(why);
  std::string error;
  auto air = zml::rig::Air::start(&error);
  if (!air) return Fail(error);
  auto pa = zml::rig::Phone::start(*air, "a", {}, &error);
  auto pb = zml::rig::Phone::start(*air, "b", {}, &error);
  if (!pa || !pb) return Fail(error);
  std::string addr_a, addr_b, line;
  auto a = zml::rig::StackDriver::start(*pa, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
  auto b = zml::rig::StackDriver::start(*pb, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
  if (!a || !b || !a->wait_up(30000, &addr_a) || !b->wait_up(30000, &addr_b)) return Fail("drivers not up " + error);
  if (!zml::bench::LinkPhones(a.get(), b.get(), addr_b)) return Fail("no link");

  // The DLC stays open through every round; it keeps the link up between
  // the L2CAP channels.
  if (!b->command("rfc-listen 3", "^rfc-listen handle=", kLineMs, &line)) return Fail("no server port");
  const std::string hb = event_field(line, "handle");
  if (!a->command("rfc-connect " + addr_b + " 3", "^rfc-connect handle=", kLineMs, &line))
    return Fail("no client port");
  const std::string ha = event_field(line, "handle");
  if (!a->wait("^rfc-mgmt handle=" + ha + " result=0$", 30000) ||
      !b->wait("^rfc-mgmt handle=" + hb + " result=0$", 30000))
    return Fail("DLC not up");
  if (!a->command("rfc-status " + ha, "^rfc-status ", kLineMs, &line)) return Fail("no status");
  const std::string frame = event_field(line, "peer_mtu");

  std::vector<double> l2cap, rfcomm;
  for (int round = 0; round < kRounds; ++round) {
    const double l = zml::bench::L2capRate(a.get(), b.get(), addr_b, static_cast<uint16_t>(0x1001 + 2 * round), 1691);
    const double r = RfcommRate(a.get(), ha, b.get(), hb);
    if (l <= 0) return Fail("L2CAP transfer failed");
    if (r <= 0) return Fail("RFCOMM transfer failed");
    std::fprintf(stderr, "round %d: L2CAP %.0f bytes/s, RFCOMM %.0f bytes/s\n", round + 1, l, r);
    l2cap.push_back(l);
    rfcomm.push_back(r);
  }
  const double l = zml::bench::Median(l2cap), r = zml::bench::Median(rfcomm);
  std::printf("L2CAP basic mode, MTU 1691:          %.0f bytes/s\n", l);
  std::printf("RFCOMM, frame size %s:             %.0f bytes/s, ratio %.2f (goal >= 0.8; load average %s)\n",
              frame.c_str(), r, r / l, zml::bench::LoadAverage().c_str());
  return 0;
}
