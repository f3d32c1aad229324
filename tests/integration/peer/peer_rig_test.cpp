// The independent peer on an air: a phone running the stack driver pages it
// with raw HCI and the peer accepts; what the peer sends on an L2CAP channel
// id reaches the phone's HCI layer (the daemon's own capture) and the chip
// model's capture. Two peers against each other show the peer's own verbs.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/peer_rig.h"
#include "tests/integration/stackdrv/rig_checks.h"
#include "tools/chipmodel/btsnoop.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 15000;  // bound on one answer over the air

// "00:AA:01:00:00:42" -> the address in HCI order, as hex digits.
std::string HciAddrHex(const std::string& text) {
  unsigned b[6];
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return "";
  char out[13];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x%02x%02x", b[5], b[4], b[3], b[2], b[1], b[0]);
  return out;
}

// ACL data packets received from the controller (type byte first) in a capture.
std::vector<Bytes> AclReceived(const std::vector<chipmodel::BtsnoopRecord>& recs) {
  std::vector<Bytes> out;
  for (const auto& r : recs)
    if (r.dir == chipmodel::Direction::kToHost && !r.packet.empty() && r.packet[0] == 0x02) out.push_back(r.packet);
  return out;
}

// An ACL packet for the handle carrying one whole L2CAP frame (Core v2.1,
// Vol 3, Part A, 3.1) on cid with this payload.
bool CarriesFrame(const Bytes& acl, uint16_t handle, uint16_t cid, const Bytes& payload) {
  if (acl.size() < 9) return false;
  const uint16_t h = (acl[1] | acl[2] << 8) & 0x0FFF;
  const uint16_t len = acl[3] | acl[4] << 8;
  const uint16_t l2len = acl[5] | acl[6] << 8;
  const uint16_t l2cid = acl[7] | acl[8] << 8;
  return h == handle && len == acl.size() - 5 && l2len == payload.size() && l2cid == cid &&
         Bytes(acl.begin() + 9, acl.end()) == payload;
}

class PeerRigTest : public PhonePeerRigTest<> {
 protected:
  // The daemon's own capture shows what its HCI layer got.
  void Prepare(Phone& p) override { EXPECT_TRUE(p.write_file("/data/property/service.tzel.bt.hci_capture", "1")); }
};

TEST_F(PeerRigTest, PhonePagesThePeerAndSeesTheDataItSends) {
  std::string phone_addr, peer_addr;
  StackDriver* drv = StartPhone("p", &phone_addr);
  ASSERT_TRUE(drv);
  Phone& phone = PhoneOf(drv);
  StackDriver* peer = StartPeer("x", &peer_addr);
  ASSERT_TRUE(peer);
  ASSERT_FALSE(peer_addr.empty());
  ASSERT_TRUE(peer->command("scan page", "^cmd opcode=0x0c1a status=0x00$", kLineMs));

  // Create Connection: address, packet types 0xCC18, page scan repetition
  // R1, reserved, clock offset 0, role switch allowed.
  ASSERT_TRUE(drv->command("hci 0x0405 " + HciAddrHex(peer_addr) + "18cc0100000001", "^hci-sent opcode=0x0405 ",
                            kLineMs));
  std::string conn;
  ASSERT_TRUE(peer->wait("^conn handle=", kLineMs, &conn)) << phone.chip_log();
  const std::string peer_handle = event_field(conn, "handle");

  // The phone's side of the link: its Connection Complete in the chip model's capture.
  // The phone's event may trail the peer's line: the capture is read until
  // it is there.
  int phone_handle = -1;
  EXPECT_TRUE(WaitCapture(phone, kLineMs, [&phone_handle](const auto& recs) {
    for (const Bytes& ev : EventsIn(recs, 0x03))
      if (ev.size() >= 3 && ev[0] == 0x00) phone_handle = ev[1] | (ev[2] << 8);
    return phone_handle >= 0;
  }));
  ASSERT_GE(phone_handle, 0) << phone.chip_log();

  const Bytes payload = {0xC0, 0xFF, 0xEE, 0x01, 0x02};
  ASSERT_TRUE(peer->command("send " + peer_handle + " 0x0041 c0ffee0102", "^sent handle=" + peer_handle + " cid=0x0041 len=5$",
                            kLineMs));

  // The daemon's HCI layer received the frame whole (bounded wait for its capture record).
  bool in_daemon = false;
  std::string daemon_capture;
  for (int i = 0; !in_daemon && i < 200; ++i) {
    daemon_capture = DaemonCapture(phone);
    std::vector<chipmodel::BtsnoopRecord> recs;
    std::string err;
    if (!daemon_capture.empty() && chipmodel::read_btsnoop(daemon_capture, &recs, &err))
      for (const Bytes& acl : AclReceived(recs)) in_daemon = in_daemon || CarriesFrame(acl, phone_handle, 0x0041, payload);
    if (!in_daemon) {
      ASSERT_TRUE(drv->command("sync", "^sync ", kLineMs));
    }
  }
  EXPECT_TRUE(in_daemon) << "daemon capture: " << daemon_capture << "\n" << phone.program_log();

  bool in_chip = false;
  for (const Bytes& acl : AclReceived(ReadCapture(phone)))
    in_chip = in_chip || CarriesFrame(acl, phone_handle, 0x0041, payload);
  EXPECT_TRUE(in_chip);
  ExpectCaptureClean(phone.capture_path());
  if (!daemon_capture.empty()) ExpectCaptureClean(daemon_capture);
}

// The peer's own verbs against a second peer: pages, an L2CAP echo server
// and a counting one, an RFCOMM echo channel, bad lines.
TEST_F(PeerRigTest, TwoPeersConnectAndEchoOverL2capAndRfcomm) {
  std::string addr_a, addr_b;
  StackDriver* a = StartPeer("a", &addr_a);
  StackDriver* b = StartPeer("b", &addr_b);
  ASSERT_TRUE(a && b);
  EXPECT_NE(addr_a, addr_b);

  struct Step {
    StackDriver* who;
    std::string line;
    std::string answer;
  };
  const std::vector<Step> setup = {
      {a, "scan on", "^cmd opcode=0x0c1a status=0x00$"},
      {a, "l2cap-server 4097 echo", "^l2cap-server psm=4097 mode=echo$"},
      {a, "l2cap-server 4099 count", "^l2cap-server psm=4099 mode=count$"},
      {a, "rfcomm-server 5", "^rfcomm-server channel=5 mode=echo$"},
      {a, "frobnicate", "^error parse verb=\"frobnicate\" reason=unknown-verb$"},
      {a, "send 1", "^error parse verb=send args=1 reason=arguments$"},
      {a, "io-cap 4", "^error parse verb=io-cap arg=1 reason=range$"},
      {a, "connect 00:AA:01", "^error parse verb=connect arg=1 reason=address$"},
      {a, "send 1 0x0040 abc", "^error parse verb=send arg=3 reason=hex$"},
      {a, "pin 0000", "^pin len=4$"},
      {b, "connect " + addr_a, "^connecting bdaddr=" + addr_a + "$"},
  };
  for (const Step& s : setup) {
    SCOPED_TRACE(s.line);
    ASSERT_TRUE(s.who->command(s.line, s.answer, kLineMs));
  }
  std::string line;
  ASSERT_TRUE(b->wait("^conn handle=", kLineMs, &line));
  const std::string hb = event_field(line, "handle");
  ASSERT_TRUE(a->wait("^conn handle=", kLineMs, &line));
  const std::string ha = event_field(line, "handle");

  // Echo server: b's data comes back whole.
  ASSERT_TRUE(b->command("l2cap-connect " + hb + " 4097", "^l2cap-connected handle=" + hb + " psm=4097 cid=0x[0-9a-f]+ result=0$",
                         kLineMs, &line));
  const std::string cid = event_field(line, "cid");
  ASSERT_TRUE(a->wait("^l2cap-conn handle=" + ha + " psm=4097 ", kLineMs));
  ASSERT_TRUE(b->command("send " + hb + " " + cid + " 0102030405", "^sent ", kLineMs));
  EXPECT_TRUE(a->wait("^data handle=" + ha + " cid=0x[0-9a-f]+ psm=4097 len=5 bytes=0102030405$", kLineMs));
  EXPECT_TRUE(b->wait("^data handle=" + hb + " cid=0x[0-9a-f]+ psm=4097 len=5 bytes=0102030405$", kLineMs));

  // Counting server: the totals add up.
  ASSERT_TRUE(b->command("l2cap-connect " + hb + " 4099", "^l2cap-connected handle=" + hb + " psm=4099 cid=0x[0-9a-f]+ result=0$",
                         kLineMs, &line));
  const std::string ccid = event_field(line, "cid");
  ASSERT_TRUE(b->command("send " + hb + " " + ccid + " 00112233", "^sent ", kLineMs));
  ASSERT_TRUE(b->command("send " + hb + " " + ccid + " 445566", "^sent ", kLineMs));
  EXPECT_TRUE(a->wait("^count handle=" + ha + " cid=0x[0-9a-f]+ psm=4099 len=3 total=7$", kLineMs));

  // A PSM without a server is refused (result 2: PSM not supported).
  EXPECT_TRUE(b->command("l2cap-connect " + hb + " 4101", "^l2cap-connected handle=" + hb + " psm=4101 cid=0x[0-9a-f]+ result=2$",
                         kLineMs));

  // RFCOMM echo channel.
  ASSERT_TRUE(b->command("rfcomm-connect " + hb + " 5", "^rfcomm-connecting ", kLineMs));
  ASSERT_TRUE(b->wait("^rfcomm-conn handle=" + hb + " channel=5 cid=0x[0-9a-f]+ status=ok$", kLineMs))
      << PeerLog(b);
  ASSERT_TRUE(b->command("rfcomm-send " + hb + " 5 68656c6c6f", "^rfcomm-sent ", kLineMs));
  EXPECT_TRUE(a->wait("^rfcomm-data handle=" + ha + " channel=5 len=5 bytes=68656c6c6f$", kLineMs));
  EXPECT_TRUE(b->wait("^rfcomm-data handle=" + hb + " channel=5 len=5 bytes=68656c6c6f$", kLineMs));

  // Disconnect: both sides see the link go. The asking side's reason would
  // be 0x16 (terminated by local host, Core v2.1, Vol 2, Part E, 7.1.6); the
  // emulated radio reports the reason asked on both sides.
  ASSERT_TRUE(b->command("disconnect " + hb, "^disconnecting handle=" + hb + " reason=0x13$", kLineMs));
  EXPECT_TRUE(b->wait("^disconn handle=" + hb + " status=0x00 reason=0x1[36]$", kLineMs));
  EXPECT_TRUE(a->wait("^disconn handle=" + ha + " status=0x00 reason=0x13$", kLineMs));

  ASSERT_TRUE(b->command("quit", "^bye$", kLineMs));
  EXPECT_TRUE(b->wait_closed(kLineMs));
  EXPECT_EQ(PeerOf(b).wait_exit(kLineMs), 0);
}

// Pairing between two peers: a PIN both know, then simple pairing accepted
// and refused by the answering side's user confirmation.
TEST_F(PeerRigTest, TwoPeersPairWithAPinAndWithSimplePairing) {
  struct Case {
    const char* what;
    std::vector<std::string> a_setup, b_setup;
    std::string b_result;  // pattern of b's Authentication Complete
  };
  const std::vector<Case> cases = {
      {"PIN", {"pin 1234"}, {"pin 1234"}, "status=0x00$"},
      {"PINs differ", {"pin 1234"}, {"pin 9999"}, "status=0x(05|06)$"},
      {"simple pairing", {"ssp on", "io-cap 1"}, {"ssp on", "io-cap 1"}, "status=0x00$"},
      {"confirmation refused", {"ssp on", "io-cap 1", "confirm reject"}, {"ssp on", "io-cap 1"}, "status=0x(05|06|0e|18)$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StopPeers();
    std::string addr_a, addr_b, line;
    StackDriver* a = StartPeer(std::string("a") + std::to_string(&c - cases.data()), &addr_a);
    StackDriver* b = StartPeer(std::string("b") + std::to_string(&c - cases.data()), &addr_b);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->command("scan on", "^cmd opcode=0x0c1a status=0x00$", kLineMs));
    for (const auto& l : c.a_setup) ASSERT_TRUE(a->command(l, "^[a-z-]+ ", kLineMs)) << l;
    for (const auto& l : c.b_setup) ASSERT_TRUE(b->command(l, "^[a-z-]+ ", kLineMs)) << l;
    ASSERT_TRUE(b->command("connect " + addr_a, "^connecting ", kLineMs));
    ASSERT_TRUE(b->wait("^conn handle=", kLineMs, &line));
    const std::string hb = event_field(line, "handle");
    ASSERT_TRUE(b->command("auth " + hb, "^auth handle=" + hb + "$", kLineMs));
    EXPECT_TRUE(b->wait("^auth-complete handle=" + hb + " " + c.b_result, kLineMs))
        << PeerLog(a) << "\n---\n" << PeerLog(b);
    // A pairing that worked leaves both sides with a new key and the link encrypted.
    if (c.b_result == std::string("status=0x00$")) {
      for (StackDriver* d : {a, b}) {
        EXPECT_TRUE(d->wait("^link-key bdaddr=" + (d == a ? addr_b : addr_a) + " type=", kLineMs));
        EXPECT_TRUE(d->wait("^encrypt-change handle=[0-9]+ status=0x00 enabled=1$", kLineMs));
      }
    }
    // A PIN or a confirmation value never shows in a line.
    for (StackDriver* d : {a, b}) {
      const std::string log = PeerLog(d);
      EXPECT_EQ(log.find("1234"), std::string::npos) << log;
      EXPECT_EQ(log.find("9999"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace zml::rig
