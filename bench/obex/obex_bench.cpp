// OBEX PUT goodput against RFCOMM goodput on the same air.
//
// Two phones run the stack driver and are linked once. RFCOMM: A opens a
// channel to B with the frame size OBEX asks for (its receive MTU plus 1) and
// writes 1 MB as fast as the port takes it while B reads and drops it; the
// time runs from the first write until B has everything. OBEX: B runs a
// server on another channel, A connects and PUTs a 1 MB file of its card
// directory; the time runs from the PUT until the server's final answer. The
// two alternate in five runs, so that a change in the machine's load falls on
// both; the ratio of their medians is printed (goal >= 0.8) with the load
// average beside it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "tools/sandbox/rig.h"
#include "tools/sandbox/stackdrv_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using zml::rig::event_field;
constexpr uint32_t kTotal = 1 << 20;
constexpr int kLineMs = 10000;
constexpr int kTransferMs = 300000;
constexpr int kRuns = 5;
// A connect placed while the peer's multiplexer is still closing after the
// previous run is refused; it is placed again.
constexpr int kConnectAttempts = 3;
constexpr const char* kFrame = "8081";  // OBEX's receive MTU 8080 plus 1

int Fail(const std::string& why) {
  std::fprintf(stderr, "obex_bench: %s\n", why.c_str());
  return 1;
}

double Seconds(Clock::time_point t0, Clock::time_point t1) { return std::chrono::duration<double>(t1 - t0).count(); }

// Which step of a run failed (for the report).
int failed_step = 0;
double Failed(int step) {
  failed_step = step;
  return 0;
}

// Bytes per second of 1 MB over a fresh RFCOMM channel; 0 on failure.
double RfcommRate(zml::rig::StackDriver* a, zml::rig::StackDriver* b, const std::string& addr_b) {
  std::string line;
  if (!b->command(std::string("rfc-listen 3 ") + kFrame, "^rfc-listen handle=", kLineMs, &line)) return Failed(1);
  const std::string hb = event_field(line, "handle");
  std::string ha;
  for (int attempt = 0; attempt < kConnectAttempts && ha.empty(); ++attempt) {
    if (!a->command("rfc-connect " + addr_b + " 3 " + kFrame, "^rfc-connect handle=", kLineMs, &line)) return Failed(2);
    const std::string h = event_field(line, "handle");
    if (!a->wait("^rfc-mgmt handle=" + h + " result=", kTransferMs, &line)) return Failed(3);
    if (event_field(line, "result") == "0") ha = h;
  }
  if (ha.empty() || !b->wait("^rfc-mgmt handle=" + hb + " result=0$", kLineMs)) return Failed(4);
  const std::string n = std::to_string(kTotal);
  if (!b->command("rfc-sink " + hb + " " + n, "^rfc-sink ", kLineMs)) return Failed(5);
  const auto t0 = Clock::now();
  if (!a->command("rfc-send " + ha + " " + n, "^rfc-send ", kLineMs)) return Failed(6);
  if (!b->wait("^rfc-sunk handle=" + hb + " count=" + n + "$", kTransferMs)) return Failed(7);
  const auto t1 = Clock::now();
  a->wait("^rfc-sent handle=" + ha + " ", kLineMs);
  a->command("rfc-close " + ha, "^rfc-close ", kLineMs);
  b->wait("^rfc-mgmt handle=" + hb + " result=", kLineMs);
  b->command("rfc-remove-server " + hb, "^rfc-remove-server ", kLineMs);
  return kTotal / Seconds(t0, t1);
}

// Bytes per second of a 1 MB OBEX PUT over a fresh connection; 0 on failure.
double ObexRate(zml::rig::StackDriver* a, zml::rig::StackDriver* b, const std::string& addr_b, int* packets) {
  std::string line;
  std::string h;
  for (int attempt = 0; attempt < kConnectAttempts && h.empty(); ++attempt) {
    if (!a->command("obx-connect " + addr_b + " 5 -", "^obx-connect handle=", kLineMs, &line)) return Failed(8);
    const std::string c = event_field(line, "handle");
    if (!a->wait("^obx-cl-(connect|close) handle=" + c + "( |$)", kTransferMs, &line)) return Failed(9);
    if (line.find(" rsp=0x20 ") != std::string::npos) h = c;
  }
  if (h.empty()) return Failed(10);
  const auto t0 = Clock::now();
  if (!a->command("obx-put " + h + " bench.bin", "^obx-put ", kLineMs)) return Failed(11);
  if (!a->wait("^obx-cl-put handle=" + h + " rsp=0x20 ", kTransferMs, &line)) return Failed(12);
  const auto t1 = Clock::now();
  *packets = std::stoi(event_field(line, "packets"));
  if (event_field(line, "sent") != std::to_string(kTotal)) return Failed(13);
  a->command("obx-disconnect " + h, "^obx-disconnect ", kLineMs);
  a->wait("^obx-cl-close handle=" + h + "$", kTransferMs);
  b->wait("^obx-sr-close ", kLineMs);
  return kTotal / Seconds(t0, t1);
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
  std::string object(kTotal, '\0');
  for (uint32_t i = 0; i < kTotal; ++i) object[i] = static_cast<char>(i * 7 + (i >> 9));
  if (!pa->write_file("/mnt/sdcard/bench.bin", object)) return Fail("cannot write the object");

  std::string addr_a, addr_b;
  auto a = zml::rig::StackDriver::start(*pa, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
  auto b = zml::rig::StackDriver::start(*pb, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
  if (!a || !b || !a->wait_up(30000, &addr_a) || !b->wait_up(30000, &addr_b)) return Fail("drivers not up " + error);
  // The link stays up between runs while a channel of the server is open.
  if (!b->command("connectable 1", "^connectable ", kLineMs) ||
      !b->command("obx-server 5 - 0", "^obx-server handle=", kLineMs))
    return Fail("server not started");

  std::vector<double> rfcs, obxs;
  int packets = 0;
  for (int run = 0; run < kRuns; ++run) {
    const double r = RfcommRate(a.get(), b.get(), addr_b);
    const double o = ObexRate(a.get(), b.get(), addr_b, &packets);
    if (r <= 0 || o <= 0) return Fail("transfer failed in run " + std::to_string(run + 1) + " at step " + std::to_string(failed_step));
    std::fprintf(stderr, "run %d: RFCOMM %.0f bytes/s, OBEX PUT %.0f bytes/s\n", run + 1, r, o);
    rfcs.push_back(r);
    obxs.push_back(o);
  }
  const double rfc = zml::bench::Median(rfcs), obx = zml::bench::Median(obxs);
  std::printf("RFCOMM, frame size %s:               %.0f bytes/s\n", kFrame, rfc);
  std::printf("OBEX PUT, MTU 8080 (%d packets):   %.0f bytes/s, ratio %.2f (goal >= 0.8; load average %s)\n",
              packets, obx, obx / rfc, zml::bench::LoadAverage().c_str());
  return 0;
}
