// Round trip framework -> daemon -> framework against a bare HCI command.
//
// One air, two phones. On the first the daemon runs; a framework client
// (the zmlctl protocol layer) registers the device-manager command
// subsystem and reads a word of controller memory again and again: control
// socket, server thread, stack task, HCI task, UART, chip model and back as
// ZMLIF_DM_EVT. On the second phone a bare HCI host sends HCI Read BD_ADDR
// on its UART at the same rate: through the same chip model program to the
// air and back. The ratio of the two median round trips is printed (goal: at
// most 2); the round trip of the bare vendor command (answered by the chip
// model alone) is printed beside it.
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
  auto bare_rounds = [&](uint16_t opcode, const zmlctl::Bytes& params, std::vector<double>* out) {
    for (int i = 0; i < kWarmUp + kRounds; ++i) {
      const auto t0 = Clock::now();
      if (!hci->command(opcode, params, &answer, 5000)) return false;
      const auto t1 = Clock::now();
      if (i >= kWarmUp) out->push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return true;
  };
  std::vector<double> bare, bare_vendor;
  if (!bare_rounds(0x1009, {}, &bare)) return Fail("no Command Complete for Read BD_ADDR");
  if (!bare_rounds(0xFC0A, kPeekParams, &bare_vendor)) return Fail("no Command Complete for the vendor command");

  const double d = Median(via_daemon), b = Median(bare), v = Median(bare_vendor);
  std::printf("framework -> daemon -> framework (DM memory peek): median %.0f us over %d rounds\n", d, kRounds);
  std::printf("bare HCI Read BD_ADDR through chip model and air:  median %.0f us over %d rounds\n", b, kRounds);
  std::printf("bare vendor memory peek (chip model alone):        median %.0f us over %d rounds\n", v, kRounds);
  std::printf("ratio %.2f (goal <= 2); against the bare vendor command %.2f\n", d / b, d / v);
  daemon_phone->stop_program(10);
  return 0;
}
