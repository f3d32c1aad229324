// L2CAP goodput against the raw ACL relay rate through the same air.
//
// Four phones on one air. Two run the stack driver: A links to B, opens a
// basic-mode channel and writes 60 kB in SDUs of the MTU (672, then 1691);
// the time runs from the first write until B has everything. Two are bare HCI
// hosts: one pages the other and sends the same number of payload bytes as
// ACL packets of the controller's data length, as fast as the controller's
// buffer credits allow. The ratio of the two rates is printed (goal >= 0.8).
// Then the same 60 kB over an enhanced-retransmission channel in SDUs of
// 1691 bytes, printed as a ratio to basic mode with MTU 1691 on the same air.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/sandbox/hci_client.h"
#include "tools/sandbox/rig.h"
#include "tools/sandbox/stackdrv_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kTotal = 60000;
constexpr uint32_t kRate = 115200;
constexpr int kLineMs = 10000;

int Fail(const std::string& why) {
  std::fprintf(stderr, "l2cap_bench: %s\n", why.c_str());
  return 1;
}

std::string HciOrder(const std::string& addr) {
  std::string out;
  for (int i = 5; i >= 0; --i) out += addr.substr(static_cast<size_t>(i) * 3, 2);
  return out;
}


// Bytes per second of 60 kB over an L2CAP channel with this MTU; 0 on failure.
double L2capRate(zml::rig::StackDriver* a, zml::rig::StackDriver* b, const std::string& addr_b, uint16_t psm,
                 uint32_t mtu) {
  using zml::rig::event_field;
  std::string line;
  char reg[64];
  std::snprintf(reg, sizeof reg, "l2cap-register 0x%04x %u", psm, mtu);
  if (!a->command(reg, "^l2cap-registered ", kLineMs) || !b->command(reg, "^l2cap-registered ", kLineMs)) return 0;
  char conn[64];
  std::snprintf(conn, sizeof conn, " 0x%04x", psm);
  if (!a->command("l2cap-connect " + addr_b + conn, "^l2cap-connecting ", kLineMs, &line)) return 0;
  const std::string cid_a = event_field(line, "cid");
  if (!b->wait("^l2cap-incoming ", kLineMs, &line)) return 0;
  const std::string cid_b = event_field(line, "cid");
  if (!a->wait("^l2cap-config-cfm cid=" + cid_a + " ", kLineMs) ||
      !b->wait("^l2cap-config-cfm cid=" + cid_b + " ", kLineMs))
    return 0;
  const uint32_t sdus = (kTotal + mtu - 1) / mtu;
  const std::string write = "l2cap-write " + cid_a + " fill " + std::to_string(mtu) + " 1";
  const auto t0 = Clock::now();
  uint32_t sent = 0;
  while (sent < sdus) {
    if (!a->command(write, "^l2cap-write ", kLineMs, &line)) return 0;
    if (event_field(line, "accepted") == "1") {
      ++sent;
      continue;
    }
    if (!a->wait("^l2cap-congestion cid=" + cid_a + " on=0", kLineMs)) return 0;
  }
  const std::string want = std::to_string(sdus * mtu);
  for (int i = 0; i < 100000; ++i) {
    if (!b->command("l2cap-read " + cid_b + " keep", "^l2cap-read ", kLineMs, &line)) return 0;
    if (event_field(line, "bytes") == want) break;
  }
  const auto t1 = Clock::now();
  if (event_field(line, "bytes") != want) return 0;
  b->command("l2cap-read " + cid_b, "^l2cap-read ", kLineMs);
  a->command("l2cap-disconnect " + cid_a, "^l2cap-disconnected ", kLineMs);
  return sdus * mtu / std::chrono::duration<double>(t1 - t0).count();
}

// Bytes per second of 60 kB over an enhanced-retransmission channel in SDUs
// of sdu_len bytes (no loss on the air); 0 on failure.
double ErtmRate(zml::rig::StackDriver* a, zml::rig::StackDriver* b, const std::string& addr_b, uint16_t psm,
                uint32_t sdu_len) {
  using zml::rig::event_field;
  std::string line;
  char reg[96];
  std::snprintf(reg, sizeof reg, "ertm-register 0x%04x ertm mtu=%u win=20", psm, sdu_len);
  if (!a->command(reg, "^ertm-registered ", kLineMs) || !b->command(reg, "^ertm-registered ", kLineMs)) return 0;
  char conn[64];
  std::snprintf(conn, sizeof conn, " 0x%04x", psm);
  if (!a->command("ertm-connect " + addr_b + conn, "^ertm-connecting ", kLineMs, &line)) return 0;
  const std::string cid_a = event_field(line, "cid");
  if (!b->wait("^ertm-incoming ", kLineMs, &line)) return 0;
  const std::string cid_b = event_field(line, "cid");
  if (!a->wait("^ertm-open cid=" + cid_a + " mode=ertm ", kLineMs) ||
      !b->wait("^ertm-open cid=" + cid_b + " mode=ertm ", kLineMs))
    return 0;
  const uint32_t sdus = (kTotal + sdu_len - 1) / sdu_len;
  const auto t0 = Clock::now();
  if (!a->command("ertm-write " + cid_a + " " + std::to_string(sdu_len) + " " + std::to_string(sdus), "^ertm-write ",
                  kLineMs))
    return 0;
  const std::string want = std::to_string(sdus);
  for (int i = 0; i < 100000; ++i) {
    if (!b->command("ertm-read " + cid_b, "^ertm-read ", kLineMs, &line)) return 0;
    if (event_field(line, "sdus") == want) break;
  }
  const auto t1 = Clock::now();
  if (event_field(line, "sdus") != want || event_field(line, "bad") != "0") return 0;
  return sdus * sdu_len / std::chrono::duration<double>(t1 - t0).count();
}

// Bytes per second of the same payload as raw ACL between two bare hosts.
// Records which step of the raw relay failed.
double Step(std::string* error, int step) {
  *error += " (raw relay step " + std::to_string(step) + ")";
  return 0;
}

double RawRate(zml::rig::Phone& pa, zml::rig::Phone& pb, std::string* error) {
  auto a = zml::rig::HciClient::open_uart(pa.uart_path(), kRate, error);
  auto b = zml::rig::HciClient::open_uart(pb.uart_path(), kRate, error);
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
  const uint16_t acl_len = static_cast<uint16_t>(bs[1] | bs[2] << 8);
  int credits = bs[4] | bs[5] << 8;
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
  const uint16_t handle = static_cast<uint16_t>(ev[4] | ev[5] << 8);
  if (!b->wait_event(0x03, &ev, 20000)) return Step(error, 12);
  const uint32_t n = (kTotal + acl_len - 1) / acl_len;
  std::vector<uint8_t> pkt = {0x02, static_cast<uint8_t>(handle), static_cast<uint8_t>(0x20 | (handle >> 8)),
                              static_cast<uint8_t>(acl_len), static_cast<uint8_t>(acl_len >> 8)};
  pkt.resize(5 + acl_len, 0x5A);
  const auto t0 = Clock::now();
  uint32_t sent = 0, got = 0;
  std::fprintf(stderr, "raw relay: handle 0x%04x, %u-byte packets, %d credits\n", handle, acl_len, credits);
  const uint32_t want = n * acl_len;
  while (got < want) {
    while (credits > 0 && sent < n) {
      if (!a->send_raw(pkt)) return Step(error, 13);
      --credits;
      ++sent;
    }
    std::vector<uint8_t> p;
    if (b->read_packet(&p, 1) && p.size() >= 5 && p[0] == 0x02) got += static_cast<uint32_t>(p.size() - 5);
    if (a->read_packet(&p, 1) && p.size() >= 8 && p[0] == 0x04 && p[1] == 0x13) credits += p[6] | p[7] << 8;
    if (Clock::now() - t0 > std::chrono::seconds(120)) {
      *error += " sent " + std::to_string(sent) + " got " + std::to_string(got) + " credits " + std::to_string(credits);
      return Step(error, 14);
    }
  }
  const auto t1 = Clock::now();
  return want / std::chrono::duration<double>(t1 - t0).count();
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
  auto ra = zml::rig::Phone::start(*air, "raw-a", {}, &error);
  auto rb = zml::rig::Phone::start(*air, "raw-b", {}, &error);
  if (!pa || !pb || !ra || !rb) return Fail(error);

  const double raw = RawRate(*ra, *rb, &error);
  if (raw <= 0) return Fail("raw ACL relay failed " + error);

  std::string addr_a, addr_b;
  auto a = zml::rig::StackDriver::start(*pa, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
  auto b = zml::rig::StackDriver::start(*pb, ZML_STACKDRV_BINARY, {"-hb", "0"}, 30000, &error);
  if (!a || !b || !a->wait_up(30000, &addr_a) || !b->wait_up(30000, &addr_b)) return Fail("drivers not up " + error);
  if (!b->command("connectable 1", "^connectable ", kLineMs) || !a->command("acl-watch", "^acl-watch ", kLineMs) ||
      !a->command("acl-connect " + addr_b, "^acl-connect ", kLineMs))
    return Fail("page not started");
  // B accepts by raw HCI once the request is there (tried until A's link is up).
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    b->command("hci 0x0409 " + HciOrder(addr_a) + "01", "^hci-sent ", kLineMs);
    up = a->wait("^acl-up bdaddr=" + addr_b + " ", 200);
  }
  if (!up) return Fail("no link");

  const double r672 = L2capRate(a.get(), b.get(), addr_b, 0x1001, 672);
  const double r1691 = L2capRate(a.get(), b.get(), addr_b, 0x1003, 1691);
  const double ertm1691 = ErtmRate(a.get(), b.get(), addr_b, 0x1005, 1691);
  if (r672 <= 0 || r1691 <= 0) return Fail("L2CAP transfer failed");
  if (ertm1691 <= 0) return Fail("L2CAP enhanced retransmission transfer failed");
  std::printf("raw ACL relay between bare hosts:   %.0f bytes/s\n", raw);
  std::printf("L2CAP basic mode, MTU 672:           %.0f bytes/s, ratio %.2f (goal >= 0.8)\n", r672, r672 / raw);
  std::printf("L2CAP basic mode, MTU 1691:          %.0f bytes/s, ratio %.2f (goal >= 0.8)\n", r1691, r1691 / raw);
  std::printf("L2CAP enhanced retransmission, SDU 1691 (no loss): %.0f bytes/s, ratio to basic mode %.2f\n",
              ertm1691, ertm1691 / r1691);
  return 0;
}
