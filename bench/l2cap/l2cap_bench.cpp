// L2CAP goodput against the raw ACL relay rate through the same air.
//
// Four phones on one air. Two run the stack driver: A links to B, opens a
// basic-mode channel and writes 60 kB in SDUs of the MTU (672, then 1691),
// as many per driver command as the channel takes before it congests; the
// time runs from the first write until B reports it has everything. Two are bare HCI
// hosts: one pages the other and sends the same number of payload bytes as
// ACL packets of the controller's data length, as fast as the controller's
// buffer credits allow. The ratio of the two rates is printed (goal >= 0.8).
// The same 60 kB over an enhanced-retransmission channel in SDUs of 1691
// bytes runs in the same rounds, printed as a ratio to basic mode with MTU
// 1691 on the same air (goal >= 0.9). The load average is printed beside.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "bench/l2cap/l2cap_rate.h"
#include "tools/sandbox/hci_client.h"
#include "tools/sandbox/rig.h"
#include "tools/sandbox/stackdrv_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kTotal = zml::bench::kL2capBenchBytes;
constexpr uint32_t kRate = 115200;
constexpr int kRounds = 7;
constexpr int kLineMs = zml::bench::kL2capBenchLineMs;

int Fail(const std::string& why) {
  std::fprintf(stderr, "l2cap_bench: %s\n", why.c_str());
  return 1;
}


// An enhanced-retransmission channel from A to B, opened once for all rounds.
struct ErtmChannel {
  std::string cid_a, cid_b;
  uint32_t sdu_len = 0;
  uint32_t written = 0;  // SDUs written on it so far (B counts them all)
};

bool OpenErtm(zml::rig::StackDriver* a, zml::rig::StackDriver* b, const std::string& addr_b, uint16_t psm,
              uint32_t sdu_len, ErtmChannel* ch) {
  using zml::rig::event_field;
  std::string line;
  char reg[96];
  std::snprintf(reg, sizeof reg, "ertm-register 0x%04x ertm mtu=%u win=20", psm, sdu_len);
  if (!a->command(reg, "^ertm-registered ", kLineMs) || !b->command(reg, "^ertm-registered ", kLineMs)) return false;
  char conn[64];
  std::snprintf(conn, sizeof conn, " 0x%04x", psm);
  if (!a->command("ertm-connect " + addr_b + conn, "^ertm-connecting ", kLineMs, &line)) return false;
  ch->cid_a = event_field(line, "cid");
  if (!b->wait("^ertm-incoming ", kLineMs, &line)) return false;
  ch->cid_b = event_field(line, "cid");
  ch->sdu_len = sdu_len;
  return a->wait("^ertm-open cid=" + ch->cid_a + " mode=ertm ", kLineMs) &&
         b->wait("^ertm-open cid=" + ch->cid_b + " mode=ertm ", kLineMs);
}

// Bytes per second of 60 kB over the channel in SDUs of its length (no loss
// on the air), from the first write until B reports the last SDU in (no
// polling while the data flows); 0 on failure.
double ErtmRate(zml::rig::StackDriver* a, zml::rig::StackDriver* b, ErtmChannel& ch) {
  using zml::rig::event_field;
  std::string line;
  const uint32_t sdus = (kTotal + ch.sdu_len - 1) / ch.sdu_len;
  const uint32_t want = ch.written + sdus;
  if (!b->command("ertm-expect " + ch.cid_b + " " + std::to_string(want), "^ertm-expect ", kLineMs)) return 0;
  const auto t0 = Clock::now();
  if (!a->command("ertm-write " + ch.cid_a + " " + std::to_string(ch.sdu_len) + " " + std::to_string(sdus),
                  "^ertm-write ", kLineMs))
    return 0;
  if (!b->wait("^ertm-received cid=" + ch.cid_b + " ", kLineMs, &line)) return 0;
  const auto t1 = Clock::now();
  ch.written = want;
  if (event_field(line, "sdus") != std::to_string(want) || event_field(line, "bad") != "0") return 0;
  // Everything acknowledged before the next transfer starts.
  if (!a->wait("^ertm-sent cid=" + ch.cid_a + " ", kLineMs)) return 0;
  return sdus * ch.sdu_len / std::chrono::duration<double>(t1 - t0).count();
}

// Bytes per second of the same payload as raw ACL between two bare hosts.
// Records which step of the raw relay failed.
bool Step(std::string* error, int step) {
  *error += " (raw relay step " + std::to_string(step) + ")";
  return false;
}

// Two bare hosts linked by raw HCI.
struct RawLink {
  std::unique_ptr<zml::rig::HciClient> a, b;
  uint16_t handle = 0;
  uint16_t acl_len = 0;
  int credits = 0, total_credits = 0;
};

bool RawSetup(zml::rig::Phone& pa, zml::rig::Phone& pb, RawLink* l, std::string* error) {
  l->a = zml::rig::HciClient::open_uart(pa.uart_path(), kRate, error);
  l->b = zml::rig::HciClient::open_uart(pb.uart_path(), kRate, error);
  auto& a = l->a;
  auto& b = l->b;
  if (!a || !b) return Step(error, 1);
  std::vector<uint8_t> ev;
  if (!a->command(0x0C03, {}, &ev, 5000) || !b->command(0x0C03, {}, &ev, 5000)) return Step(error, 2);
  if (!b->command(0x1009, {}, &ev, 5000)) return Step(error, 3);
  std::vector<uint8_t> bd_b = zml::rig::command_complete_return(ev);
  if (bd_b.size() < 7) return Step(error, 4);
  bd_b.erase(bd_b.begin());  // status
  if (!b->command(0x0C1A, {0x02}, &ev, 5000)) return Step(error, 5);  // page scan
  if (!a->command(0x1005, {}, &ev, 5000)) return Step(error, 6);
  const std::vector<uint8_t> bs = zml::rig::command_complete_return(ev);
  if (bs.size() < 8) return Step(error, 7);
  l->acl_len = static_cast<uint16_t>(bs[1] | bs[2] << 8);
  l->credits = l->total_credits = bs[4] | bs[5] << 8;
  std::vector<uint8_t> cc = bd_b;
  for (uint8_t v : {uint8_t{0x18}, uint8_t{0xCC}, uint8_t{0x01}, uint8_t{0x00}, uint8_t{0x00}, uint8_t{0x00},
                    uint8_t{0x00}})
    cc.push_back(v);
  if (!a->command(0x0405, cc, &ev, 5000)) return Step(error, 8);
  if (!b->wait_event(0x04, &ev, 20000) || ev.size() < 9) return Step(error, 9);
  std::vector<uint8_t> acc(ev.begin() + 3, ev.begin() + 9);
  acc.push_back(0x01);
  if (!b->command(0x0409, acc, &ev, 5000)) return Step(error, 10);
  if (!a->wait_event(0x03, &ev, 20000) || ev.size() < 6 || ev[3] != 0) return Step(error, 11);
  l->handle = static_cast<uint16_t>(ev[4] | ev[5] << 8);
  if (!b->wait_event(0x03, &ev, 20000)) return Step(error, 12);
  std::fprintf(stderr, "raw relay: handle 0x%04x, %u-byte packets, %d credits\n", l->handle, l->acl_len, l->credits);
  return true;
}

// Bytes per second of the same payload as ACL packets of the controller's
// data length, as fast as the credits allow; 0 on failure.
double RawRate(RawLink& l, std::string* error) {
  const uint32_t n = (kTotal + l.acl_len - 1) / l.acl_len;
  std::vector<uint8_t> pkt = {0x02, static_cast<uint8_t>(l.handle), static_cast<uint8_t>(0x20 | (l.handle >> 8)),
                              static_cast<uint8_t>(l.acl_len), static_cast<uint8_t>(l.acl_len >> 8)};
  pkt.resize(5 + l.acl_len, 0x5A);
  const auto t0 = Clock::now();
  uint32_t sent = 0, got = 0;
  const uint32_t want = n * l.acl_len;
  auto credits_back = [&](const std::vector<uint8_t>& p) {
    if (p.size() >= 8 && p[0] == 0x04 && p[1] == 0x13) l.credits += p[6] | p[7] << 8;
  };
  while (got < want) {
    while (l.credits > 0 && sent < n) {
      if (!l.a->send_raw(pkt)) return Step(error, 13);
      --l.credits;
      ++sent;
    }
    std::vector<uint8_t> p;
    if (l.b->read_packet(&p, 1) && p.size() >= 5 && p[0] == 0x02) got += static_cast<uint32_t>(p.size() - 5);
    if (l.a->read_packet(&p, 1)) credits_back(p);
    if (Clock::now() - t0 > std::chrono::seconds(120)) {
      *error += " sent " + std::to_string(sent) + " got " + std::to_string(got) + " credits " + std::to_string(l.credits);
      return Step(error, 14);
    }
  }
  const auto t1 = Clock::now();
  // Every credit back before the next round.
  for (int i = 0; i < 1000 && l.credits < l.total_credits; ++i) {
    std::vector<uint8_t> p;
    if (l.a->read_packet(&p, 10)) credits_back(p);
  }
  return want / std::chrono::duration<double>(t1 - t0).count();
}

using zml::bench::LoadAverage;
using zml::bench::Median;

}  // namespace

int main() {
  const std::string why = zml::rig::rig_unavailable();
  if (!why.empty()) return Fail(why);
  std::string error;
  auto air = zml::rig::Air::start(&error);
  if (!air) return Fail(error);
  auto pa = zml::rig::Phone::start(*air, "a", {}, &error);
  auto pb = zml::rig::Phone::start(*air, "b", {}, &error);
  auto ra = zml::rig::Phone::start(*air, "raw-a", {}, &error);
  auto rb = zml::rig::Phone::start(*air, "raw-b", {}, &error);
  if (!pa || !pb || !ra || !rb) return Fail(error);

  RawLink raw_link;
  if (!RawSetup(*ra, *rb, &raw_link, &error)) return Fail("raw ACL relay failed " + error);

  std::string addr_a, addr_b;
  auto a = zml::rig::StackDriver::start(*pa, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
  auto b = zml::rig::StackDriver::start(*pb, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
  if (!a || !b || !a->wait_up(30000, &addr_a) || !b->wait_up(30000, &addr_b)) return Fail("drivers not up " + error);
  if (!zml::bench::LinkPhones(a.get(), b.get(), addr_b)) return Fail("no link");

  zml::bench::Channel c672, c1691;
  if (!zml::bench::OpenChannel(a.get(), b.get(), addr_b, 0x1001, 672, &c672) ||
      !zml::bench::OpenChannel(a.get(), b.get(), addr_b, 0x1003, 1691, &c1691))
    return Fail("no L2CAP channel");
  ErtmChannel e1691;
  if (!OpenErtm(a.get(), b.get(), addr_b, 0x1005, 1691, &e1691)) return Fail("no enhanced-retransmission channel");

  // Rounds of the four transfers one after the other, so that a change in
  // the machine's load falls on all of them; the medians are compared, and
  // the enhanced-retransmission ratio is also taken per round (against the
  // basic-mode transfer right before it).
  std::printf("load average before: %s\n", LoadAverage().c_str());
  std::vector<double> raw, r672, r1691, rertm, ertm_ratio;
  for (int round = 0; round < kRounds; ++round) {
    raw.push_back(RawRate(raw_link, &error));
    r672.push_back(zml::bench::L2capRate(a.get(), b.get(), c672));
    r1691.push_back(zml::bench::L2capRate(a.get(), b.get(), c1691));
    rertm.push_back(ErtmRate(a.get(), b.get(), e1691));
    if (raw.back() <= 0) return Fail("raw ACL relay failed " + error);
    if (r672.back() <= 0 || r1691.back() <= 0) return Fail("L2CAP transfer failed");
    if (rertm.back() <= 0) return Fail("L2CAP enhanced retransmission transfer failed");
    ertm_ratio.push_back(rertm.back() / r1691.back());
  }
  const double m_raw = Median(raw), m672 = Median(r672), m1691 = Median(r1691), mertm = Median(rertm);
  std::printf("medians of %d interleaved rounds of %u bytes each (load average now %s)\n", kRounds, kTotal,
              LoadAverage().c_str());
  std::printf("raw ACL relay between bare hosts:   %.0f bytes/s\n", m_raw);
  std::printf("L2CAP basic mode, MTU 672:           %.0f bytes/s, ratio %.2f (goal >= 0.8)\n", m672, m672 / m_raw);
  std::printf("L2CAP basic mode, MTU 1691:          %.0f bytes/s, ratio %.2f (goal >= 0.8)\n", m1691, m1691 / m_raw);
  std::printf(
      "L2CAP enhanced retransmission, SDU 1691 (no loss): %.0f bytes/s, ratio to basic mode %.2f "
      "(median of the rounds' ratios %.2f; goal >= 0.9)\n",
      mertm, mertm / m1691, Median(ertm_ratio));
  std::string stats;
  if (a->command("ertm-stats " + e1691.cid_a, "^ertm-stats ", kLineMs, &stats))
    std::printf("sender's frame counters: %s\n", stats.c_str());
  return 0;
}
