// Round trip framework -> daemon -> framework against a bare HCI command.
//
// One air, two phones. On the first the daemon runs; a framework client
// (the zmlctl protocol layer) registers the device-manager command
// subsystem and reads a word of controller memory again and again: control
// socket, server thread, stack task, HCI task, UART, chip model and back as
// ZMLIF_DM_EVT. On the second phone a bare HCI host sends the same vendor
// command on its UART to the same chip model program at the same rate. The
// ratio of the two median round trips is printed (goal: at most 2).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
constexpr int kRounds = 300;
constexpr int kWarmUp = 20;
constexpr uint32_t kRate = 115200;  // the daemon's UART rate without a baud change
constexpr uint32_t kAddr = 0x00200000;
const zmlctl::Bytes kPeekParams = {0x04, 0x00, 0x00, 0x20, 0x00};  // access type 4, address

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  if (!daemon_phone->run({ZMLD_BINARY, "-hb", "0"}, &error)) return Fail(error);
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = daemon_phone->program_log().find("Bluetooth enabled: controller") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) return Fail("the daemon did not bring the controller up");

  auto client = ConnectInPhone(*daemon_phone, &error);
  if (!client) return Fail(error);
  zmlctl::Msg m;
  if (!client->send(ZMLIF_REGISTER_SUBSYS_REQ, ZMLIF_SUB_DM, {}) || !client->recv(&m, 5000) ||
      m.id != ZMLIF_REGISTER_SUBSYS_RSP || m.params.size() != 2 || m.params[0] != 0)
    return Fail("registration of DM failed");
  const zmlctl::Bytes cmd = zmlctl::dm_mem_cmd(0x04, kAddr, {});
  std::vector<double> via_daemon;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    const auto t0 = Clock::now();
    if (!client->send(ZMLIF_DM_CMD, ZMLIF_SUB_DM, cmd)) return Fail("send failed");
    do {
      if (!client->recv(&m, 5000)) return Fail("no ZMLIF_DM_EVT");
    } while (m.id != ZMLIF_DM_EVT);
    const auto t1 = Clock::now();
    if (i >= kWarmUp) via_daemon.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }

  auto hci = zml::rig::HciClient::open_uart(bare_phone->uart_path(), kRate, &error);
  if (!hci) return Fail(error);
  std::vector<uint8_t> answer;
  std::vector<double> bare;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    const auto t0 = Clock::now();
    if (!hci->command(0xFC0A, kPeekParams, &answer, 5000)) return Fail("no Command Complete");
    const auto t1 = Clock::now();
    if (i >= kWarmUp) bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }

  const double d = Median(via_daemon), b = Median(bare);
  std::printf("framework -> daemon -> framework (DM memory peek): median %.0f us over %d rounds\n", d, kRounds);
  std::printf("bare HCI vendor command on the UART:              median %.0f us over %d rounds\n", b, kRounds);
  std::printf("ratio %.2f (goal <= 2)\n", d / b);
  daemon_phone->stop_program(10);
  return 0;
}
