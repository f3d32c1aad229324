// Goodput of RFCOMM sockets against the RFCOMM benchmark on the same air.
//
// One air holds four phones: two run the stack driver with one RFCOMM DLC
// between them (the RFCOMM benchmark's measure: 60 kB written as fast as the
// port takes them, timed until the receiving port has them all), and two
// run zmld with their socket layers played by zmlctl: B listens under a
// UUID and copies what comes to nothing, A finds the channel by the UUID,
// connects and pipes a megabyte from a file through its data port (B
// answers one byte when it has them all). The socket figure runs from B's first byte
// to its last, as B's zmlctl reports it. Rounds alternate the two; the
// median of five rounds of each and their ratio are printed (goal >= 0.85)
// with the load average beside them.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "bench/l2cap/l2cap_rate.h"
#include "tools/sandbox/rig.h"
#include "tools/sandbox/stackdrv_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using zml::rig::event_field;
constexpr uint32_t kRfcommBytes = zml::bench::kL2capBenchBytes;
constexpr uint32_t kSocketBytes = 1 << 20;
constexpr int kLineMs = zml::bench::kL2capBenchLineMs;
constexpr int kRounds = 5;

int Fail(const std::string& why) {
  std::fprintf(stderr, "bts_bench: %s\n", why.c_str());
  return 1;
}

double RfcommRate(zml::rig::StackDriver* a, const std::string& ha, zml::rig::StackDriver* b, const std::string& hb) {
  const std::string n = std::to_string(kRfcommBytes);
  if (!b->command("rfc-sink " + hb + " " + n, "^rfc-sink ", kLineMs)) return 0;
  const auto t0 = Clock::now();
  if (!a->command("rfc-send " + ha + " " + n, "^rfc-send ", kLineMs)) return 0;
  if (!b->wait("^rfc-sunk handle=" + hb + " count=" + n + "$", 6 * kLineMs)) return 0;
  const auto t1 = Clock::now();
  a->wait("^rfc-sent handle=" + ha + " ", kLineMs);
  return kRfcommBytes / std::chrono::duration<double>(t1 - t0).count();
}

std::string Zmlctl(const zml::rig::Phone& p, const std::string& args) {
  return std::string("'") + ZML_SANDBOX_DIR + "/zml-phone' exec '" + p.dir() + "' env ZML_PROPERTY_DIR=" +
         p.property_dir() + " '" + ZMLCTL_BINARY + "' --wait 10000 --timeout 30000 --agent auto " + args;
}

std::string ReadFile(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

// Bytes per second of a megabyte from A's data port to B's; 0 on failure.
double SocketRate(const zml::rig::Phone& za, const zml::rig::Phone& zb, const std::string& addr_b, int round) {
  const std::string err = zb.dir() + "/bench-" + std::to_string(round) + ".err";
  const std::string listen = Zmlctl(zb, "sock listen 0xABCD \\; sock cat 1 " + std::to_string(kSocketBytes) + " \\; sock send 1 k") +
                             " </dev/null >/dev/null 2>" + err + " &";
  if (std::system(listen.c_str()) != 0) return 0;
  std::smatch m;
  std::string text;
  // B's notices go to standard output, which is discarded: the connect is
  // tried again until B's channel is served.
  const std::string send =
      Zmlctl(za, "sock connect " + addr_b + " 0xABCD \\; sock cat 1 1") + " <'" + za.fs("/data/bench.bin") +
      "' >/dev/null 2>&1";
  bool sent = false;
  for (int attempt = 0; attempt < 20 && !sent; ++attempt) {
    sent = std::system(send.c_str()) == 0;
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!sent) return 0;
  static const std::regex re("received in ([0-9.]+) s");
  for (int i = 0; i < 1200; ++i) {
    text = ReadFile(err);
    if (std::regex_search(text, m, re)) {
      const double s = std::stod(m[1].str());
      return s > 0 ? kSocketBytes / s : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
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
  auto za = zml::rig::Phone::start(*air, "za", {}, &error);
  auto zb = zml::rig::Phone::start(*air, "zb", {}, &error);
  if (!pa || !pb || !za || !zb) return Fail(error);
  std::string addr_a, addr_b, line;
  auto a = zml::rig::StackDriver::start(*pa, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
  auto b = zml::rig::StackDriver::start(*pb, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
  if (!a || !b || !a->wait_up(30000, &addr_a) || !b->wait_up(30000, &addr_b)) return Fail("drivers not up " + error);
  if (!zml::bench::LinkPhones(a.get(), b.get(), addr_b)) return Fail("no link");
  if (!b->command("rfc-listen 3", "^rfc-listen handle=", kLineMs, &line)) return Fail("no server port");
  const std::string hb = event_field(line, "handle");
  if (!a->command("rfc-connect " + addr_b + " 3", "^rfc-connect handle=", kLineMs, &line))
    return Fail("no client port");
  const std::string ha = event_field(line, "handle");
  if (!a->wait("^rfc-mgmt handle=" + ha + " result=0$", 30000) ||
      !b->wait("^rfc-mgmt handle=" + hb + " result=0$", 30000))
    return Fail("DLC not up");

  for (auto* p : {za.get(), zb.get()})
    if (!p->run({ZMLD_BINARY, "-hb", "0"}, &error)) return Fail(error);
  std::string zaddr_b;
  for (auto* p : {za.get(), zb.get()}) {
    std::string out;
    for (int i = 0; i < 200 && p->program_log().find("local bdaddr ") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string on = Zmlctl(*p, "power on \\; connectable on") + " 2>&1";
    FILE* f = popen(on.c_str(), "r");
    if (!f) return Fail("zmlctl");
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    if (pclose(f) != 0) return Fail("power on: " + out);
    std::smatch m;
    if (p == zb.get() && std::regex_search(out, m, std::regex("Controller ([0-9A-F:]{17})"))) zaddr_b = m[1].str();
  }
  if (zaddr_b.empty()) return Fail("no address of B");
  std::string data(kSocketBytes, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  if (!za->write_file("/data/bench.bin", data)) return Fail("no data file");
  // zmlctl in the phone runs as the phone's user.
  ::chmod(za->fs("/data/bench.bin").c_str(), 0644);

  std::vector<double> rfcomm, sockets;
  for (int round = 0; round < kRounds; ++round) {
    const double r = RfcommRate(a.get(), ha, b.get(), hb);
    const double s = SocketRate(*za, *zb, zaddr_b, round);
    if (r <= 0) return Fail("RFCOMM transfer failed");
    if (s <= 0) return Fail("socket transfer failed");
    std::fprintf(stderr, "round %d: RFCOMM %.0f bytes/s, sockets %.0f bytes/s\n", round + 1, r, s);
    rfcomm.push_back(r);
    sockets.push_back(s);
  }
  for (auto* p : {za.get(), zb.get()}) p->stop_program(10);
  const double r = zml::bench::Median(rfcomm), s = zml::bench::Median(sockets);
  std::printf("RFCOMM DLC (stack driver), 60 kB:    %.0f bytes/s\n", r);
  std::printf("RFCOMM sockets (zmld data ports), 1 MB: %.0f bytes/s, ratio %.2f (goal >= 0.85; load average %s)\n", s,
              s / r, zml::bench::LoadAverage().c_str());
  return 0;
}
