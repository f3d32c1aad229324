// Two phones on one air, each running the stack driver: B listens on a
// server channel, A connects to it over a fresh ACL link; one byte and a
// frame-sized block go each way, modem signals reach the other side, and a
// close from A ends the connection on both with the normal result.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/phone_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;  // bound on one answer
constexpr int kLinkMs = 30000;  // bound on a page plus the RFCOMM set-up
constexpr uint8_t kConnRequest = 0x04;

// Command Complete events for Write Scan Enable in a phone's capture.
class RfcommRigTest : public PhoneRigTest<> {
 protected:
  // Reads from the port until count bytes came; their hex.
  std::string ReadAll(StackDriver* d, const std::string& handle, size_t count) {
    std::string got, line;
    while (got.size() < count * 2) {
      if (!d->command("rfc-read " + handle + " 4096", "^rfc-data handle=" + handle + " ", kLineMs, &line)) break;
      std::string b = event_field(line, "bytes");
      if (b != "-") {
        got += b;
      } else if (!d->wait("^rfc-event handle=" + handle + " ", kLinkMs)) {
        break;
      }
    }
    return got;
  }

  // Status fields of a port.
  size_t Status(StackDriver* d, const std::string& h, const char* key) {
    std::string line;
    if (!d->command("rfc-status " + h, "^rfc-status handle=" + h + " ", kLineMs, &line)) return SIZE_MAX;
    return std::stoul(event_field(line, key));
  }
  // Writes count bytes of the pattern, in as many writes as the port's queue needs.
  bool WriteAll(StackDriver* d, const std::string& h, size_t count, uint8_t start) {
    std::string line;
    size_t done = 0;
    while (done < count) {
      const size_t n = count - done;
      if (!d->command("rfc-write-pattern " + h + " " + std::to_string(n) + " " + std::to_string(uint8_t(start + done)),
                      "^rfc-written handle=" + h + " ", kLineMs, &line))
        return false;
      const size_t took = std::stoul(event_field(line, "count"));
      done += took;
      if (took == 0 && !d->wait("^rfc-event handle=" + h + " ", kLinkMs)) return false;
    }
    return true;
  }
};

TEST_F(RfcommRigTest, ClientReachesServerChannelDataBothWaysAndClose) {
  std::string addr_a, addr_b, line;
  StackDriver* a = StartPhone("a", &addr_a);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(a && b);
  const int scan_before = ScanEnableAnswers(ReadCapture(*phones_[1]));
  ASSERT_TRUE(b->command("connectable 1", "^connectable mode=1$", kLineMs));
  // Page scan is on once the controller has answered the new Write Scan Enable.
  ASSERT_TRUE(WaitCapture(*phones_[1], kLinkMs, [scan_before](const auto& recs) { return ScanEnableAnswers(recs) > scan_before; }));
  ASSERT_TRUE(b->command("rfc-listen 3", "^rfc-listen handle=", kLineMs, &line));
  const std::string hb = event_field(line, "handle");
  ASSERT_TRUE(a->command("rfc-connect " + addr_b + " 3", "^rfc-connect handle=", kLineMs, &line));
  const std::string ha = event_field(line, "handle");
  // B's security manager accepts the page.
  ASSERT_TRUE(WaitCapture(*phones_[1], kLinkMs, [](const auto& recs) { return FindEvent(recs, 0, kConnRequest) >= 0; }));
  ASSERT_TRUE(a->wait("^rfc-mgmt handle=" + ha + " result=0$", kLinkMs)) << phones_[0]->program_log();
  ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + hb + " result=0$", kLinkMs)) << phones_[1]->program_log();

  // One byte, then a block of the frame size, each way.
  ASSERT_TRUE(a->command("rfc-status " + ha, "^rfc-status ", kLineMs, &line));
  const size_t frame = std::stoul(event_field(line, "peer_mtu"));
  ASSERT_GT(frame, 0u);
  struct Dir {
    StackDriver* from;
    std::string hfrom;
    StackDriver* to;
    std::string hto;
  };
  for (const Dir& d : {Dir{a, ha, b, hb}, Dir{b, hb, a, ha}}) {
    for (size_t n : {size_t(1), frame}) {
      ASSERT_TRUE(d.from->command("rfc-write-pattern " + d.hfrom + " " + std::to_string(n) + " 7",
                                  "^rfc-written handle=" + d.hfrom + " count=" + std::to_string(n) + "$", kLineMs));
      EXPECT_EQ(ReadAll(d.to, d.hto, n), HexPattern(n, 7)) << n;
    }
  }

  // A drops RTS; B is told CTS changed (now off) and reads the peer's signals without it.
  ASSERT_TRUE(a->command("rfc-control " + ha + " 4", "^rfc-control ", kLineMs));
  ASSERT_TRUE(b->wait("^rfc-event handle=" + hb + " events=0x00008$", kLineMs));
  ASSERT_TRUE(b->command("rfc-modem " + hb, "^rfc-modem ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "signals"), "0x09") << line;

  ASSERT_TRUE(a->command("rfc-close " + ha, "^rfc-close ", kLineMs));
  ASSERT_TRUE(a->wait("^rfc-mgmt handle=" + ha + " result=19$", kLinkMs)) << phones_[0]->program_log();
  ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + hb + " result=19$", kLinkMs)) << phones_[1]->program_log();
}

TEST_F(RfcommRigTest, SecondDlcCreditFlowHoldsAndReleasesDataAndServerCloses) {
  std::string addr_a, addr_b, line;
  StackDriver* a = StartPhone("a", &addr_a);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(a && b);
  const int scan_before = ScanEnableAnswers(ReadCapture(*phones_[1]));
  ASSERT_TRUE(b->command("connectable 1", "^connectable mode=1$", kLineMs));
  // Page scan is on once the controller has answered the new Write Scan Enable.
  ASSERT_TRUE(WaitCapture(*phones_[1], kLinkMs, [scan_before](const auto& recs) { return ScanEnableAnswers(recs) > scan_before; }));
  ASSERT_TRUE(b->command("rfc-listen 3", "^rfc-listen handle=", kLineMs, &line));
  const std::string hb = event_field(line, "handle");
  ASSERT_TRUE(b->command("rfc-listen 5", "^rfc-listen handle=", kLineMs, &line));
  const std::string hb2 = event_field(line, "handle");
  ASSERT_TRUE(a->command("rfc-connect " + addr_b + " 3", "^rfc-connect handle=", kLineMs, &line));
  const std::string ha = event_field(line, "handle");
  ASSERT_TRUE(WaitCapture(*phones_[1], kLinkMs, [](const auto& recs) { return FindEvent(recs, 0, kConnRequest) >= 0; }));
  ASSERT_TRUE(a->wait("^rfc-mgmt handle=" + ha + " result=0$", kLinkMs)) << phones_[0]->program_log();
  ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + hb + " result=0$", kLinkMs));

  // A second DLC on the same multiplexer.
  ASSERT_TRUE(a->command("rfc-connect " + addr_b + " 5", "^rfc-connect handle=", kLineMs, &line));
  const std::string ha2 = event_field(line, "handle");
  ASSERT_TRUE(a->wait("^rfc-mgmt handle=" + ha2 + " result=0$", kLinkMs)) << phones_[0]->program_log();
  ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + hb2 + " result=0$", kLinkMs));

  // B's reader stops: A's data is held once the 7 credits B granted are
  // used, so of 7 frames and 3000 bytes more at least 3000 stay at A.
  const size_t frame = Status(a, ha2, "peer_mtu");
  const size_t total = 7 * frame + 3000;
  ASSERT_TRUE(b->command("rfc-flow " + hb2 + " 0", "^rfc-flow ", kLineMs));
  ASSERT_TRUE(WriteAll(a, ha2, total, 0));
  size_t held = 0, arrived = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLinkMs);
  // Until every byte is either queued at A or received at B (each look is a round trip).
  do {
    held = Status(a, ha2, "tx");
    arrived = Status(b, hb2, "rx");
  } while (held + arrived != total && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(held + arrived, total);
  EXPECT_GE(held, 3000u);
  EXPECT_LE(arrived, 7 * frame);
  ASSERT_TRUE(b->command("rfc-flow " + hb2 + " 1", "^rfc-flow ", kLineMs));
  EXPECT_EQ(ReadAll(b, hb2, total), HexPattern(total, 0));
  EXPECT_EQ(Status(a, ha2, "tx"), 0u);

  // 100 kB more in pieces of 10000 on the same DLC.
  for (int piece = 0; piece < 10; ++piece) {
    const uint8_t start = uint8_t(piece * 10000 + 1);
    ASSERT_TRUE(WriteAll(a, ha2, 10000, start));
    ASSERT_EQ(ReadAll(b, hb2, 10000), HexPattern(10000, start)) << piece;
  }

  // B closes the second DLC; the first still carries data.
  ASSERT_TRUE(b->command("rfc-close " + hb2, "^rfc-close ", kLineMs));
  ASSERT_TRUE(a->wait("^rfc-mgmt handle=" + ha2 + " result=19$", kLinkMs));
  ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + hb2 + " result=19$", kLinkMs));
  ASSERT_TRUE(WriteAll(b, hb, 5, 3));
  EXPECT_EQ(ReadAll(a, ha, 5), HexPattern(5, 3));
  ASSERT_TRUE(b->command("rfc-close " + hb, "^rfc-close ", kLineMs));
  ASSERT_TRUE(a->wait("^rfc-mgmt handle=" + ha + " result=19$", kLinkMs));
  ASSERT_TRUE(b->wait("^rfc-mgmt handle=" + hb + " result=19$", kLinkMs));
}

// Both phones open a multiplexer towards each other at once over one link:
// however the two L2CAP connections meet, one side ends as initiator and
// the other as acceptor, and both client ports reach the other's channel.
TEST_F(RfcommRigTest, BothSidesOpenTheMultiplexerAtOnce) {
  std::string addr_a, addr_b, line;
  StackDriver* a = StartPhone("a", &addr_a);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(a && b);
  // The phones bond first: the air's controllers, unlike real ones, do not
  // resolve two pairings that both hosts start on one link at the same
  // moment, but run both interleaved until one fails. With the keys stored,
  // each side's security check only authenticates and encrypts the link.
  ASSERT_TRUE(a->command("sec-register", "^sec-register", kLineMs));
  ASSERT_TRUE(b->command("sec-register", "^sec-register", kLineMs));
  Link(a, b, addr_a, addr_b);
  ASSERT_TRUE(a->command("sec-bond " + addr_b, "^sec-bond bdaddr=" + addr_b + " status=1$", kLineMs));
  ASSERT_TRUE(a->wait("^sec-confirm-request bdaddr=" + addr_b + " ", kLinkMs)) << phones_[0]->program_log();
  ASSERT_TRUE(b->wait("^sec-confirm-request bdaddr=" + addr_a + " ", kLinkMs)) << phones_[1]->program_log();
  ASSERT_TRUE(a->command("sec-confirm " + addr_b + " 1", "^sec-confirm ", kLineMs));
  ASSERT_TRUE(b->command("sec-confirm " + addr_a + " 1", "^sec-confirm ", kLineMs));
  ASSERT_TRUE(a->wait("^sec-auth-complete bdaddr=" + addr_b + " status=0$", kLinkMs)) << phones_[0]->program_log();
  ASSERT_TRUE(b->wait("^sec-link-key bdaddr=" + addr_a + " ", kLinkMs)) << phones_[1]->program_log();
  // The bonding's link goes when the bonding ends; a new one carries the test.
  ASSERT_TRUE(a->wait("^acl-down bdaddr=" + addr_b + " ", kLinkMs)) << phones_[0]->program_log();
  ASSERT_TRUE(b->wait("^acl-down bdaddr=" + addr_a + " ", kLinkMs)) << phones_[1]->program_log();
  Link(a, b, addr_a, addr_b);

  ASSERT_TRUE(a->command("rfc-listen 3", "^rfc-listen handle=", kLineMs, &line));
  const std::string la = event_field(line, "handle");
  ASSERT_TRUE(b->command("rfc-listen 3", "^rfc-listen handle=", kLineMs, &line));
  const std::string lb = event_field(line, "handle");
  ASSERT_TRUE(a->send("rfc-connect " + addr_b + " 3"));
  ASSERT_TRUE(b->send("rfc-connect " + addr_a + " 3"));
  ASSERT_TRUE(a->wait("^rfc-connect handle=", kLineMs, &line));
  const std::string ca = event_field(line, "handle");
  ASSERT_TRUE(b->wait("^rfc-connect handle=", kLineMs, &line));
  const std::string cb = event_field(line, "handle");
  // The collision wait is 2 to 11 s; each side's client and server port come up.
  for (StackDriver* d : {a, b}) {
    ASSERT_TRUE(d->wait("^rfc-mgmt handle=[0-9]+ result=0$", 40000)) << phones_[0]->program_log() << phones_[1]->program_log();
    ASSERT_TRUE(d->wait("^rfc-mgmt handle=[0-9]+ result=0$", 40000)) << phones_[0]->program_log() << phones_[1]->program_log();
  }
  // Each client's bytes reach the other side's server port.
  ASSERT_TRUE(WriteAll(a, ca, 4, 0x40));
  EXPECT_EQ(ReadAll(b, lb, 4), HexPattern(4, 0x40));
  ASSERT_TRUE(WriteAll(b, cb, 4, 0x50));
  EXPECT_EQ(ReadAll(a, la, 4), HexPattern(4, 0x50));
}

}  // namespace
}  // namespace zml::rig
