// Host time per FM tune against the chip model's register round trip.
//
// One air, two phones with the same band. On the first the daemon runs and a
// framework client tunes between two stations (ZMLIF_FM_TUNE); for each tune
// the chip model's capture gives the time from the receiver's first register
// access of the tune (the frequency write) to the answer of its last (the
// frequency read) and how many accesses the tune took. On the second phone a
// bare HCI host sends one register read (0xFC15, RSSI) on its UART and waits
// for the answer: the round trip of one access through the same kind of line
// and chip model. The two are taken in turn, a round is kPerRound of each,
// its ratio (tune time / accesses) / round trip, and the ratio printed is the
// median of the rounds' ratios (goal: at most 1.5), with the load average.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "tools/chipmodel/btsnoop.h"
#include "tools/sandbox/hci_client.h"
#include "tools/sandbox/rig.h"
#include "tools/zmlctl/zmlctl_proto.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 7;
constexpr int kPerRound = 6;
constexpr uint32_t kRate = 115200;
constexpr uint16_t kFmI2c = 0xFC15;
constexpr uint16_t kSubFm = 5, kFmEnable = 4362, kFmTune = 4364, kRegister = 4097, kRegisterRsp = 4098;
constexpr const char* kBand = "tune-ms 0\nstation 98.1\n  rssi 40\nstation 99.5\n  rssi 45\n";

int Fail(const std::string& why) {
  std::fprintf(stderr, "fm_bench: %s\n", why.c_str());
  return 1;
}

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

bool Wait(zmlctl::Client& c, uint16_t id, zmlctl::Msg* m) {
  for (;;) {
    if (!c.recv(m, 10000)) return false;
    if (m->id == id) return true;
  }
}

// A register access in the capture: {reg, read flag} of a 0xFC15 command
// (host to chip) or of its Command Complete (chip to host).
bool Access(const zml::chipmodel::BtsnoopRecord& r, bool* command, uint8_t* reg, uint8_t* rf) {
  const auto& p = r.packet;
  if (p.size() >= 6 && p[0] == 0x01 && (p[1] | p[2] << 8) == kFmI2c) {
    *command = true;
    *reg = p[4];
    *rf = p[5];
    return true;
  }
  if (p.size() >= 9 && p[0] == 0x04 && p[1] == 0x0E && (p[4] | p[5] << 8) == kFmI2c) {
    *command = false;
    *reg = p[7];
    *rf = p[8];
    return true;
  }
  return false;
}

}  // namespace

int main() {
  const std::string why = zml::rig::rig_unavailable();
  if (!why.empty()) return Fail(why);
  char path[] = "/tmp/zml-fm-bench-XXXXXX";
  const int bfd = mkstemp(path);
  if (bfd < 0 || write(bfd, kBand, std::char_traits<char>::length(kBand)) < 0) return Fail("band file");
  close(bfd);
  std::string error;
  auto air = zml::rig::Air::start(&error);
  if (!air) return Fail(error);
  zml::rig::PhoneOptions o;
  o.chip_args = {"--band", path};
  auto daemon_phone = zml::rig::Phone::start(*air, "daemon", o, &error);
  if (!daemon_phone) return Fail(error);
  auto bare_phone = zml::rig::Phone::start(*air, "bare", o, &error);
  if (!bare_phone) return Fail(error);
  if (!daemon_phone->run({ZMLD_BINARY, "-hb", "0"}, &error)) return Fail(error);
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = daemon_phone->program_log().find("BTAPP_FM: Registered IFS") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) return Fail("the daemon did not start its FM adapter");
  auto client = ConnectInPhone(*daemon_phone, &error);
  if (!client) return Fail(error);
  zmlctl::Msg m;
  if (!client->send(kRegister, kSubFm, {}) || !Wait(*client, kRegisterRsp, &m)) return Fail("FM registration");
  if (!client->send(kFmEnable, kSubFm, {0x01}) || !Wait(*client, kFmEnable, &m)) return Fail("FM enable");
  auto hci = zml::rig::HciClient::open_uart(bare_phone->uart_path(), kRate, &error);
  if (!hci) return Fail(error);
  std::vector<uint8_t> answer;
  if (!hci->command(kFmI2c, {0x00, 0x00, 0x01}, &answer, 5000)) return Fail("bare FM power on");

  size_t seen = 0;  // capture records already looked at
  auto tune = [&](uint16_t f10, double* us, int* accesses) {
    if (!client->send(kFmTune, kSubFm, {uint8_t(f10), uint8_t(f10 >> 8)}) || !Wait(*client, kFmTune, &m)) return false;
    std::vector<zml::chipmodel::BtsnoopRecord> recs;
    if (!daemon_phone->read_capture(&recs, &error)) return false;
    uint64_t start = 0, end = 0;
    int n = 0;
    for (size_t i = seen; i < recs.size(); ++i) {
      bool cmd;
      uint8_t reg, rf;
      if (!Access(recs[i], &cmd, &reg, &rf)) continue;
      if (cmd && reg == 0x0A && rf == 0) {  // the frequency write starts the tune
        start = recs[i].timestamp_us;
        n = 0;
      }
      if (cmd && start) ++n;
      if (!cmd && start && reg == 0x0A && rf == 1) end = recs[i].timestamp_us;  // the frequency read ends it
    }
    seen = recs.size();
    if (!start || !end || end < start || n == 0) return false;
    *us = double(end - start);
    *accesses = n;
    return true;
  };
  auto bare = [&](double* us) {
    const auto t0 = Clock::now();
    if (!hci->command(kFmI2c, {0x0F, 0x01, 0x01}, &answer, 5000)) return false;
    *us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    return true;
  };

  const std::string load_before = zml::bench::LoadAverage();
  std::vector<double> ratios, all_t, all_b;
  int accesses = 0;
  for (int r = -1; r < kRounds; ++r) {  // round -1 warms the paths up
    std::vector<double> per_access, b;
    for (int i = 0; i < kPerRound; ++i) {
      double t = 0;
      int n = 0;
      if (!tune(i % 2 ? 9950 : 9810, &t, &n)) return Fail("a tune without its register accesses in the capture");
      per_access.push_back(t / n);
      all_t.push_back(t);
      accesses = n;
      if (!bare(&t)) return Fail("no answer to the bare register read");
      b.push_back(t);
    }
    if (r < 0) continue;
    ratios.push_back(zml::bench::Median(per_access) / zml::bench::Median(b));
    all_b.insert(all_b.end(), b.begin(), b.end());
  }
  unlink(path);
  std::printf("tune (first to last register access, %d accesses): median %.0f us over %zu\n", accesses,
              zml::bench::Median(all_t), all_t.size());
  std::printf("bare register read through a chip model:          median %.0f us over %zu\n",
              zml::bench::Median(all_b), all_b.size());
  std::printf("ratio per register access (goal <= 1.5): %.2f; load average %s before, %s after\n",
              zml::bench::Median(ratios), load_before.c_str(), zml::bench::LoadAverage().c_str());
  return 0;
}
