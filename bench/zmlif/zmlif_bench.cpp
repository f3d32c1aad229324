// Round trip framework -> daemon -> framework against a bare HCI command.
//
// One air, two phones. On the first the daemon runs; a framework client
// (the zmlctl protocol layer) registers the device-manager command
// subsystem and reads a word of controller memory: control socket, server
// thread, stack task, HCI task, UART, chip model and back as ZMLIF_DM_EVT.
// On the second phone a bare HCI host sends HCI Read BD_ADDR on its UART:
// through the same chip model program to the air and back, and the bare
// vendor memory command (answered by the chip model alone).
//
// A second framework client registers the tunnel and calls the device
// manager's local-information method, answered by its handler through the
// stack task as DTUN_SIG_DM_LOCAL_INFO: the round trip of a tunnel method
// now that a real handler serves it (without a controller command in it).
//
// The four are taken in turn, one of each at a time, so that whatever load
// the machine carries hits them alike; a round is kPerRound of each, its
// ratio the ratio of its medians, and the ratio printed is the median of the
// rounds' ratios (goal: at most 2), with the load average beside it.
// ZMLIF_BENCH_ZMLD names another daemon binary to measure (one built from an
// earlier state, for a comparison).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/zml-if/server/zml_ifs_ids.h"
#include "tools/sandbox/hci_client.h"
#include "tools/sandbox/rig.h"
#include "tools/zmlctl/zmlctl_proto.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 15;
constexpr int kPerRound = 40;
constexpr int kWarmUp = 20;
constexpr uint32_t kRate = 115200;  // the daemon's UART rate without a baud change
constexpr uint32_t kAddr = 0x00200000;
const zmlctl::Bytes kPeekParams = {0x04, 0x00, 0x00, 0x20, 0x00};  // access type 4, address

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string LoadAverage() {
  char b[128] = {};
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  const size_t n = std::fread(b, 1, sizeof(b) - 1, f);
  std::fclose(f);
  std::string s(b, n);
  // The three averages only.
  size_t at = 0;
  for (int i = 0; i < 3 && at != std::string::npos; ++i) at = s.find(' ', at + 1);
  return s.substr(0, at);
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "zmlif_bench: %s\n", why.c_str());
  return 1;
}

// A framework client connected from inside the phone's network namespace.
std::unique_ptr<zmlctl::Client> ConnectInPhone(const zml::rig::Phone& phone, std::string* error) {
  std::unique_ptr<zmlctl::Client> c;
  const std::string ns = "/proc/" + std::to_string(phone.chip_pid()) + "/ns/net";
  std::thread t([&] {
    const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      *error = "cannot enter the phone's network namespace";
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    c = zmlctl::Client::connect(9000, 20000, error);
  });
  t.join();
  return c;
}

}  // namespace

int main() {
  const std::string why = zml::rig::rig_unavailable();
  if (!why.empty()) return Fail(why);
  std::string error;
  auto air = zml::rig::Air::start(&error);
  if (!air) return Fail(error);
  auto daemon_phone = zml::rig::Phone::start(*air, "daemon", {}, &error);
  if (!daemon_phone) return Fail(error);
  auto bare_phone = zml::rig::Phone::start(*air, "bare", {}, &error);
  if (!bare_phone) return Fail(error);
  const char* zmld = std::getenv("ZMLIF_BENCH_ZMLD");
  if (!daemon_phone->run({zmld != nullptr ? zmld : ZMLD_BINARY, "-hb", "0"}, &error)) return Fail(error);
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = daemon_phone->program_log().find("local bdaddr ") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) return Fail("the daemon did not bring the controller up");

  auto client = ConnectInPhone(*daemon_phone, &error);
  if (!client) return Fail(error);
  zmlctl::Msg m;
  if (!client->send(ZMLIF_REGISTER_SUBSYS_REQ, ZMLIF_SUB_DM, {}) || !client->recv(&m, 5000) ||
      m.id != ZMLIF_REGISTER_SUBSYS_RSP || m.params.size() != 2 || m.params[0] != 0)
    return Fail("registration of DM failed");
  auto tunnel = ConnectInPhone(*daemon_phone, &error);
  if (!tunnel) return Fail(error);
  if (!tunnel->send(ZMLIF_REGISTER_SUBSYS_REQ, ZMLIF_SUB_DTUN, {}) || !tunnel->recv(&m, 5000) ||
      m.id != ZMLIF_REGISTER_SUBSYS_RSP || m.params.size() != 2 || m.params[0] != 0)
    return Fail("registration of DTUN failed");
  constexpr uint16_t kGetLocalInfo = 1, kLocalInfoSignal = 39;
  const zmlctl::Bytes local_info = zmlctl::dtun_msg(kGetLocalInfo, {});
  const zmlctl::Bytes cmd = zmlctl::dm_mem_cmd(0x04, kAddr, {});
  auto hci = zml::rig::HciClient::open_uart(bare_phone->uart_path(), kRate, &error);
  if (!hci) return Fail(error);
  std::vector<uint8_t> answer;
  auto us_since = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  auto via_daemon = [&](double* us) {
    const auto t0 = Clock::now();
    if (!client->send(ZMLIF_DM_CMD, ZMLIF_SUB_DM, cmd)) return false;
    do {
      if (!client->recv(&m, 5000)) return false;
    } while (m.id != ZMLIF_DM_EVT);
    *us = us_since(t0);
    return true;
  };
  auto via_tunnel = [&](double* us) {
    const auto t0 = Clock::now();
    if (!tunnel->send(ZMLIF_DTUN_METHOD_CALL, ZMLIF_SUB_DTUN, local_info)) return false;
    do {
      if (!tunnel->recv(&m, 5000)) return false;
    } while (m.id != ZMLIF_DTUN_SIGNAL_EVT || m.params.size() < 2 || (m.params[0] | m.params[1] << 8) != kLocalInfoSignal);
    *us = us_since(t0);
    return true;
  };
  auto bare = [&](uint16_t opcode, const zmlctl::Bytes& params, double* us) {
    const auto t0 = Clock::now();
    if (!hci->command(opcode, params, &answer, 5000)) return false;
    *us = us_since(t0);
    return true;
  };

  const std::string load_before = LoadAverage();
  std::vector<double> all_d, all_b, all_v, all_t, ratios, tunnel_ratios;
  for (int r = -1; r < kRounds; ++r) {  // round -1 warms the paths up
    std::vector<double> d, b, v, tn;
    const int n = r < 0 ? kWarmUp : kPerRound;
    for (int i = 0; i < n; ++i) {
      double t = 0;
      if (!via_daemon(&t)) return Fail("no ZMLIF_DM_EVT");
      d.push_back(t);
      if (!bare(0x1009, {}, &t)) return Fail("no Command Complete for Read BD_ADDR");
      b.push_back(t);
      if (!bare(0xFC0A, kPeekParams, &t)) return Fail("no Command Complete for the vendor command");
      v.push_back(t);
      if (!via_tunnel(&t)) return Fail("no DTUN_SIG_DM_LOCAL_INFO");
      tn.push_back(t);
    }
    if (r < 0) continue;
    ratios.push_back(Median(d) / Median(b));
    tunnel_ratios.push_back(Median(tn) / Median(b));
    all_t.insert(all_t.end(), tn.begin(), tn.end());
    all_d.insert(all_d.end(), d.begin(), d.end());
    all_b.insert(all_b.end(), b.begin(), b.end());
    all_v.insert(all_v.end(), v.begin(), v.end());
  }
  const std::string load_after = LoadAverage();

  const double d = Median(all_d), b = Median(all_b), v = Median(all_v);
  const int samples = kRounds * kPerRound;
  std::printf("framework -> daemon -> framework (DM memory peek): median %.0f us over %d\n", d, samples);
  std::printf("bare HCI Read BD_ADDR through chip model and air:  median %.0f us over %d\n", b, samples);
  std::printf("bare vendor memory peek (chip model alone):        median %.0f us over %d\n", v, samples);
  std::printf("ratio %.2f (goal <= 2; median of %d interleaved rounds, from %.2f to %.2f); "
              "against the bare vendor command %.2f; load average %s before, %s after\n",
              Median(ratios), kRounds, *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), d / v, load_before.c_str(), load_after.c_str());
  std::printf("tunnel method with its handler (local information):  median %.0f us over %d\n", Median(all_t),
              samples);
  std::printf("tunnel ratio %.2f against the bare HCI command (goal <= 2; median of %d rounds, from %.2f to %.2f)\n",
              Median(tunnel_ratios), kRounds, *std::min_element(tunnel_ratios.begin(), tunnel_ratios.end()),
              *std::max_element(tunnel_ratios.begin(), tunnel_ratios.end()));
  daemon_phone->stop_program(10);
  return 0;
}
