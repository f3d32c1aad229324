// Time from a framework's pairing request to its bonded signal, against the
// same bonding through the stack driver.
//
// One air, four phones. Two run zmld; a framework client in each (the
// zmlctl protocol layer, as zmlctl speaks it) registers the tunnel: A sends
// DTUN_METHOD_DM_CREATE_BONDING for B and the clock stops at A's
// DTUN_SIG_DM_AUTH_COMP with status 0; both clients confirm the simple
// pairing (or answer the PIN) as soon as they are asked. The other two run
// the stack driver: A's "bta-bond" to its "bta-auth-complete ... success=1",
// both confirming at once. After each pairing both sides remove the bond
// (the link dropped first), so every pairing starts from the same state.
//
// The two are taken in turn, one of each a round; the ratio printed is the
// median of the rounds' ratios (goal: at most 1.2), with the load average.
// Two series: peers that never met (pairing by PIN, since the initiator does
// not know yet that the peer supports simple pairing), and peers that just
// ran a service query (simple pairing). In the second the responder's
// confirmation request waits 1 s in the adapter before it reaches the
// framework (that side is not the one bonding), as the adapter is meant to.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/zml-if/server/zml_ifs_ids.h"
#include "bench/bench_stats.h"
#include "tools/sandbox/rig.h"
#include "tools/sandbox/stackdrv_client.h"
#include "tools/zmlctl/zmlctl_proto.h"

namespace {

using Clock = std::chrono::steady_clock;
using zmlctl::Bytes;
constexpr int kRounds = 7;
constexpr int kStepMs = 30000;  // bound on one pairing or removal step

enum : uint16_t {
  M_GET_LOCAL_INFO = 1,
  M_GET_ALL_REMOTE_SERVICES = 6,
  M_CREATE_BONDING = 7,
  M_REMOVE_BONDING = 8,
  M_PIN_REPLY = 9,
  M_SET_MODE = 12,
  M_SSP_CONFIRM_REPLY = 16,
  S_LOCAL_INFO = 39,
  S_RMT_SERVICES = 45,
  S_PIN_REQ = 46,
  S_AUTH_COMP = 48,
  S_LINK_DOWN = 51,
  S_SSP_CFM_REQ = 52,
};

int Fail(const std::string& why) {
  std::fprintf(stderr, "dm_pair_bench: %s\n", why.c_str());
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

struct Signal {
  int side;  // 0 A, 1 B
  uint16_t id;
  Bytes p;
};

// The two framework sides: methods out, signals in, prompts answered.
class Framework {
 public:
  bool Start(zml::rig::Phone& a, zml::rig::Phone& b, std::string* error) {
    c_[0] = ConnectInPhone(a, error);
    if (!c_[0]) return false;
    c_[1] = ConnectInPhone(b, error);
    if (!c_[1]) return false;
    for (auto& c : c_) {
      zmlctl::Msg m;
      if (!c->send(ZMLIF_REGISTER_SUBSYS_REQ, ZMLIF_SUB_DTUN, {}) || !c->recv(&m, 5000) ||
          m.id != ZMLIF_REGISTER_SUBSYS_RSP || m.params.size() < 2 || m.params[0] != 0) {
        *error = "tunnel registration failed";
        return false;
      }
    }
    return true;
  }
  char prompt[2] = {0, 0};  // the kind of the last prompt answered: 'S' simple pairing, 'P' PIN
  bool Method(int side, uint16_t id, const Bytes& p) {
    return c_[side]->send(ZMLIF_DTUN_METHOD_CALL, ZMLIF_SUB_DTUN, zmlctl::dtun_msg(id, p));
  }
  // Handles signals of both sides (answering prompts) until done() holds.
  bool WaitFor(const std::function<bool(const Signal&)>& done, int deadline_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(deadline_ms);
    for (;;) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) return false;
      pollfd p[2] = {{c_[0]->fd(), POLLIN, 0}, {c_[1]->fd(), POLLIN, 0}};
      if (poll(p, 2, left) < 0) return false;
      for (int side = 0; side < 2; ++side) {
        if (!(p[side].revents & (POLLIN | POLLHUP))) continue;
        zmlctl::Msg m;
        while (c_[side]->recv(&m, 0)) {
          if (m.id != ZMLIF_DTUN_SIGNAL_EVT || m.params.size() < 4) continue;
          Signal s{side, static_cast<uint16_t>(m.params[0] | m.params[1] << 8), Bytes(m.params.begin() + 4, m.params.end())};
          Answer(s);
          if (done(s)) return true;
        }
        if (c_[side]->closed()) return false;
      }
    }
  }

 private:
  void Answer(const Signal& s) {
    if (s.p.size() < 6) return;
    Bytes addr(s.p.begin(), s.p.begin() + 6);
    if (s.id == S_SSP_CFM_REQ) {
      prompt[s.side] = 'S';
      addr.push_back(1);
      Method(s.side, M_SSP_CONFIRM_REPLY, addr);
    } else if (s.id == S_PIN_REQ) {
      prompt[s.side] = 'P';
      addr.push_back(4);
      for (int i = 0; i < 4; ++i) addr.push_back('0');
      Method(s.side, M_PIN_REPLY, addr);
    }
  }
  std::unique_ptr<zmlctl::Client> c_[2];
};

Bytes AddrBytes(const std::string& text) {
  Bytes b;
  for (size_t i = 0; i + 1 < text.size(); i += 3) b.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return b;
}
std::string AddrText(const uint8_t* a) {
  char s[18];
  std::snprintf(s, sizeof(s), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return s;
}

}  // namespace

int main() {
  const std::string why = zml::rig::rig_unavailable();
  if (!why.empty()) return Fail(why);
  std::string error;
  auto air = zml::rig::Air::start(&error);
  if (!air) return Fail(error);
  std::unique_ptr<zml::rig::Phone> p[4];
  const char* names[4] = {"za", "zb", "sa", "sb"};
  for (int i = 0; i < 4; ++i) {
    p[i] = zml::rig::Phone::start(*air, names[i], {}, &error);
    if (!p[i]) return Fail(error);
  }

  // ---- framework side: zmld in za and zb
  for (int i = 0; i < 2; ++i)
    if (!p[i]->run({ZMLD_BINARY, "-hb", "0"}, &error)) return Fail(error);
  for (int i = 0; i < 2; ++i) {
    bool up = false;
    for (int k = 0; k < 1200 && !up; ++k) {
      up = p[i]->program_log().find("local bdaddr ") != std::string::npos;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) return Fail("zmld did not come up in " + std::string(names[i]));
  }
  Framework fw;
  if (!fw.Start(*p[0], *p[1], &error)) return Fail(error);
  std::string fw_addr[2];
  for (int side = 0; side < 2; ++side) {
    // Connectable (B must answer the page), then the local address.
    if (!fw.Method(side, M_SET_MODE, {1}) || !fw.Method(side, M_GET_LOCAL_INFO, {})) return Fail("method not sent");
    if (!fw.WaitFor([&](const Signal& s) {
          if (s.side != side || s.id != S_LOCAL_INFO || s.p.size() < 6) return false;
          fw_addr[side] = AddrText(s.p.data());
          return true;
        }, kStepMs))
      return Fail("no local address from zmld");
  }
  // The scan write of B's connectable mode goes out from the APPL task.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // ---- reference: the stack driver in sa and sb
  std::unique_ptr<zml::rig::StackDriver> d[2];
  std::string sd_addr[2];
  for (int i = 0; i < 2; ++i) {
    d[i] = zml::rig::StackDriver::start(*p[2 + i], ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
    if (!d[i] || !d[i]->wait_up(30000, &sd_addr[i])) return Fail("driver not up " + error);
    if (!d[i]->command("bta-enable", "^bta-enable status=0$", 5000) ||
        !d[i]->wait("^bta-enabled bdaddr=", kStepMs))
      return Fail("bta-enable failed");
  }
  if (!d[1]->command("bta-visibility 0 1", "^bta-visibility ", 5000)) return Fail("bta-visibility failed");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const Bytes fw_b = AddrBytes(fw_addr[1]);
  const Bytes fw_a = AddrBytes(fw_addr[0]);
  auto pair_fw = [&](bool ssp, double* us, char* how) {
    if (ssp) {
      // A service query first: the link it opens tells each side the other's
      // simple-pairing support, so the bonding after it pairs that way.
      if (!fw.Method(0, M_GET_ALL_REMOTE_SERVICES, fw_b) ||
          !fw.WaitFor([&](const Signal& s) { return s.side == 0 && s.id == S_RMT_SERVICES; }, kStepMs) ||
          !fw.WaitFor([&](const Signal& s) { return s.side == 0 && s.id == S_LINK_DOWN; }, kStepMs))
        return Fail("no service answer or link down from zmld") == 0;
      fw.WaitFor([&](const Signal& s) { return s.side == 1 && s.id == S_LINK_DOWN; }, 2000);
    }
    fw.prompt[0] = 0;
    Bytes bond = fw_b;
    bond.push_back(0);
    bond.push_back(0);
    const auto t0 = Clock::now();
    if (!fw.Method(0, M_CREATE_BONDING, bond)) return Fail("bonding not sent") == 0;
    uint8_t status = 0xFF;
    if (!fw.WaitFor([&](const Signal& s) {
          if (s.side != 0 || s.id != S_AUTH_COMP || s.p.size() < 9) return false;
          status = s.p[0];
          return true;
        }, kStepMs))
      return Fail("no bonded signal from zmld") == 0;
    *us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    *how = fw.prompt[0];
    if (status != 0) return Fail("zmld pairing failed with status " + std::to_string(status)) == 0;
    // Clean start for the next pairing: A removes B (the link goes first),
    // then B removes A.
    if (!fw.Method(0, M_REMOVE_BONDING, bond)) return false;
    if (!fw.WaitFor([&](const Signal& s) { return s.side == 0 && s.id == S_LINK_DOWN; }, kStepMs))
      return Fail("no link down after the removal") == 0;
    Bytes rb = fw_a;
    rb.push_back(0);
    rb.push_back(0);
    fw.WaitFor([&](const Signal& s) { return s.side == 1 && s.id == S_LINK_DOWN; }, 2000);
    return fw.Method(1, M_REMOVE_BONDING, rb);
  };
  auto seen = [&] {
    std::string out;
    for (int i = 0; i < 2; ++i)
      for (const std::string& l : d[i]->lines()) out += std::string(i ? "B: " : "A: ") + l + "\n";
    return out;
  };
  auto pair_sd = [&](bool ssp, double* us, char* how) {
    const std::string a = sd_addr[0], b = sd_addr[1];
    if (ssp) {
      if (!d[0]->command("bta-discover " + b + " 0x1FFFFFFF", "^bta-discover ", 5000) ||
          !d[0]->wait("^bta-search-cmpl$", kStepMs) || !d[0]->wait("^bta-link-down bdaddr=" + b, kStepMs))
        return Fail("no discovery or link down on the driver; lines:\n" + seen()) == 0;
      d[1]->wait("^bta-link-down bdaddr=" + a, 2000);
    }
    *how = 0;
    // Lines of the last pairing (a second completion report, busy levels)
    // are not this one's.
    for (auto& di : d)
      while (di->wait("", 0)) {
      }
    const auto t0 = Clock::now();
    if (!d[0]->send("bta-bond " + b)) return false;
    // Answer whichever prompt each side gets, as soon as it comes.
    bool done = false;
    bool answered[2] = {false, false};
    std::string line;
    const auto end = Clock::now() + std::chrono::milliseconds(kStepMs);
    while (!done && Clock::now() < end) {
      for (int i = 0; i < 2; ++i) {
        if (answered[i]) continue;
        const std::string peer = i == 0 ? b : a;
        if (d[i]->wait("^bta-confirm-request bdaddr=" + peer + " ", 1)) {
          d[i]->send("bta-confirm " + peer + " 1");
          answered[i] = true;
          if (i == 0) *how = 'S';
        } else if (d[i]->wait("^bta-pin-request bdaddr=" + peer + " ", 0)) {
          d[i]->send("bta-pin " + peer + " 0000");
          answered[i] = true;
          if (i == 0) *how = 'P';
        }
      }
      done = d[0]->wait("^bta-auth-complete bdaddr=" + b + " ", 1, &line);
    }
    *us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (!done) return Fail("no bta-auth-complete from the driver; lines:\n" + seen()) == 0;
    if (line.find("success=1") == std::string::npos) return Fail("driver pairing failed: " + line) == 0;
    if (!d[0]->command("acl-disconnect " + b, "^acl-disconnect ", 5000) ||
        !d[0]->wait("^bta-link-down bdaddr=" + b, kStepMs))
      return Fail("no link down on the driver; lines:\n" + seen()) == 0;
    d[1]->wait("^bta-link-down bdaddr=" + a, 2000);
    if (!d[0]->command("bta-remove " + b, "^bta-remove bdaddr=" + b + " status=0$", 5000) ||
        !d[1]->command("bta-remove " + a, "^bta-remove bdaddr=" + a + " status=", 5000))
      return Fail("removal refused; lines:\n" + seen()) == 0;
    return true;
  };

  auto kind = [](char c) { return c == 'S' ? "simple pairing" : c == 'P' ? "PIN" : "no prompt"; };
  // Two series: peers that never met (the bonding pages a device whose
  // features are not known yet: pairing by PIN), and peers that just ran a
  // service query (simple pairing, both sides confirming).
  for (const bool ssp : {false, true}) {
    const std::string load_before = zml::bench::LoadAverage();
    std::vector<double> all_fw, all_sd, ratios;
    char how_fw = 0, how_sd = 0;
    std::printf("%s\n", ssp ? "== after a service query" : "== peers that never met");
    for (int r = -1; r < kRounds; ++r) {  // round -1 warms both paths up
      double tf = 0, ts = 0;
      if (!pair_fw(ssp, &tf, &how_fw)) return 1;
      if (!pair_sd(ssp, &ts, &how_sd)) return 1;
      if (r < 0) continue;
      all_fw.push_back(tf);
      all_sd.push_back(ts);
      ratios.push_back(tf / ts);
      std::printf("round %d: framework %.1f ms (%s), stack driver %.1f ms (%s)\n", r + 1, tf / 1000, kind(how_fw),
                  ts / 1000, kind(how_sd));
      std::fflush(stdout);
    }
    const std::string load_after = zml::bench::LoadAverage();
    std::printf("framework pairing (CREATE_BONDING to AUTH_COMP): median %.1f ms over %d\n",
                zml::bench::Median(all_fw) / 1000, kRounds);
    std::printf("stack driver bonding (bta-bond to bta-auth-complete): median %.1f ms over %d\n",
                zml::bench::Median(all_sd) / 1000, kRounds);
    std::printf("ratio %.2f (goal <= 1.2; median of %d interleaved rounds, from %.2f to %.2f); load average %s "
                "before, %s after\n",
                zml::bench::Median(ratios), kRounds, *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), load_before.c_str(), load_after.c_str());
    std::fflush(stdout);
  }
  for (int i = 0; i < 2; ++i) p[i]->stop_program(10);
  return 0;
}
