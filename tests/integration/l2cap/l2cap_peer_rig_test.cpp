// L2CAP basic mode against the independent peer on one air: the phone opens
// a channel to the peer's echoing PSM and the peer one to the phone's PSM;
// each is configured both ways, carries data in both directions and is
// closed, once from each side; the peer's echo request is answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/integration/l2cap/l2cap_capture.h"
#include "tests/integration/stackdrv/peer_rig.h"
#include "tests/integration/stackdrv/rig_checks.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 15000;  // bound on one answer over the air
constexpr uint8_t kConnRequest = 0x04;

class L2capPeerRigTest : public PhonePeerRigTest<> {
 protected:
  void SetUp() override {
    PhonePeerRigTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    drv_ = StartPhone("p", &phone_addr_);
    ASSERT_TRUE(drv_);
    phone_ = &PhoneOf(drv_);
    peer_ = StartPeer("x", &peer_addr_);
    ASSERT_TRUE(peer_);
  }
  // Every line the peer printed so far, for failure messages.
  std::string PeerLines() {
    std::string all;
    for (const auto& l : peer_->lines()) all += l + "\n";
    return all;
  }
  // Waits until bytes have arrived on the phone's channel; their first bytes.
  std::string PhoneRead(const std::string& cid, size_t bytes) {
    std::string line;
    if (!drv_->command("l2cap-expect " + cid + " " + std::to_string(bytes), "^l2cap-expect ", kLineMs) ||
        !drv_->wait("^l2cap-received cid=" + cid + " ", kLineMs) ||
        !drv_->command("l2cap-read " + cid, "^l2cap-read ", kLineMs, &line))
      return "";
    return event_field(line, "head");
  }

  Phone* phone_ = nullptr;
  StackDriver* drv_ = nullptr;
  StackDriver* peer_ = nullptr;
  std::string peer_addr_, phone_addr_;
};

TEST_F(L2capPeerRigTest, PhoneOpensThePeersPsmConfiguresMovesDataAndCloses) {
  std::string line;
  ASSERT_TRUE(peer_->command("l2cap-server 4099 echo", "^l2cap-server psm=4099 mode=echo$", kLineMs));
  ASSERT_TRUE(peer_->command("scan page", "^cmd opcode=0x0c1a status=0x00$", kLineMs));
  ASSERT_TRUE(drv_->command("l2cap-register 0x1003 700", "^l2cap-registered psm=0x1003 mtu=700$", kLineMs));
  ASSERT_TRUE(drv_->command("l2cap-connect " + peer_addr_ + " 4099", "^l2cap-connecting ", kLineMs, &line));
  const std::string cid = event_field(line, "cid");
  ASSERT_TRUE(drv_->wait("^l2cap-connected cid=" + cid + " result=0x0000$", kLineMs))
      << phone_->program_log() << PeerLog(peer_);
  ASSERT_TRUE(peer_->wait("^l2cap-conn handle=[0-9]+ psm=4099 ", kLineMs, &line));
  const std::string ph = event_field(line, "handle");
  const std::string pcid = event_field(line, "cid");
  // The peer asked nothing (its request carries no option): the phone sends
  // at most the default MTU; the peer took the phone's 700.
  ASSERT_TRUE(drv_->wait("^l2cap-config-ind cid=" + cid + "$", kLineMs)) << PeerLines();
  ASSERT_TRUE(drv_->wait("^l2cap-config-cfm cid=" + cid + " result=0 our_mtu=700 peer_mtu=672$", kLineMs))
      << phone_->program_log();

  // Phone to peer, and the peer's echo back to the phone.
  ASSERT_TRUE(drv_->command("l2cap-write " + cid + " 0102030405", "^l2cap-write ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "result"), "1") << line;
  ASSERT_TRUE(peer_->wait("^data handle=" + ph + " cid=" + pcid + " psm=4099 len=5 bytes=0102030405$", kLineMs))
      << PeerLog(peer_);
  EXPECT_EQ(PhoneRead(cid, 5), "0102030405");
  // One SDU of the peer's MTU goes; one byte more is refused.
  ASSERT_TRUE(drv_->command("l2cap-write " + cid + " fill 672", "^l2cap-write ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "result"), "1") << line;
  ASSERT_TRUE(peer_->wait("^data handle=" + ph + " cid=" + pcid + " psm=4099 len=672 ", kLineMs)) << PeerLog(peer_);
  ASSERT_TRUE(drv_->command("l2cap-write " + cid + " fill 673", "^l2cap-write ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "result"), "0") << line;

  // The phone closes; the peer's server is told.
  ASSERT_TRUE(drv_->command("l2cap-disconnect " + cid, "^l2cap-disconnected cid=" + cid + " result=0x0000$", kLineMs));
  ASSERT_TRUE(peer_->wait("^l2cap-disconn psm=4099$", kLineMs));
  CaptureClean(phone_->capture_path());
}

TEST_F(L2capPeerRigTest, PeerOpensThePhonesPsmEchoesAndCloses) {
  std::string line;
  ASSERT_TRUE(drv_->command("l2cap-register 0x1001 800", "^l2cap-registered psm=0x1001 mtu=800$", kLineMs));
  ASSERT_TRUE(MakeConnectable(drv_, *phone_, kLineMs, kLineMs));
  ASSERT_TRUE(peer_->command("connect " + phone_addr_, "^connecting", kLineMs));
  ASSERT_TRUE(WaitCapture(*phone_, kLineMs, [](const auto& recs) { return FindEvent(recs, 0, kConnRequest) >= 0; }))
      << PeerLines();
  ASSERT_TRUE(peer_->wait("^conn handle=", kLineMs, &line)) << phone_->chip_log();
  const std::string ph = event_field(line, "handle");

  ASSERT_TRUE(peer_->command("l2cap-connect " + ph + " 4097", "^l2cap-connecting ", kLineMs, &line));
  const std::string scid = event_field(line, "scid");
  ASSERT_TRUE(drv_->wait("^l2cap-incoming bdaddr=" + peer_addr_ + " cid=0x[0-9a-f]+ psm=0x1001 ", kLineMs, &line))
      << phone_->program_log();
  const std::string cid = event_field(line, "cid");
  // The phone may answer "pending" first while its security check runs (a
  // loaded machine makes that likely); the peer reports only the first
  // answer to its request, and configures the channel once the final
  // success came, which the phone's configuration lines below show.
  ASSERT_TRUE(peer_->wait("^l2cap-connected handle=" + ph + " psm=4097 cid=" + cid + " result=[01]$", kLineMs))
      << PeerLog(peer_) << phone_->program_log();
  // The peer's first request on a link is an echo request of its own (see
  // its l2cap-connect); the phone answered it before the connection request.
  ASSERT_TRUE(peer_->wait("^l2cap-echo-rsp handle=" + ph + " ", kLineMs));
  ASSERT_TRUE(drv_->wait("^l2cap-config-ind cid=" + cid + "$", kLineMs)) << PeerLines();
  ASSERT_TRUE(drv_->wait("^l2cap-config-cfm cid=" + cid + " result=0 our_mtu=800 peer_mtu=672$", kLineMs))
      << phone_->program_log();

  // Peer to phone and phone to peer.
  ASSERT_TRUE(peer_->command("send " + ph + " " + cid + " a1b2c3d4", "^sent ", kLineMs));
  EXPECT_EQ(PhoneRead(cid, 4), "a1b2c3d4");
  ASSERT_TRUE(drv_->command("l2cap-write " + cid + " 0badcafe", "^l2cap-write ", kLineMs, &line));
  EXPECT_EQ(event_field(line, "result"), "1") << line;
  ASSERT_TRUE(peer_->wait("^data handle=" + ph + " cid=" + cid + " psm=4097 len=4 bytes=0badcafe$", kLineMs))
      << PeerLog(peer_);

  // The peer's echo request is answered with its identifier; the phone
  // sends no data back (the data of a response is optional).
  ASSERT_TRUE(peer_->command("l2cap-echo " + ph + " 00112233", "^l2cap-echo handle=" + ph + " len=4$", kLineMs));
  ASSERT_TRUE(peer_->wait("^l2cap-echo-rsp handle=" + ph + " ident=[0-9]+ data=-$", kLineMs, &line))
      << PeerLines() << phone_->program_log();

  // The peer closes; the phone is told and answers.
  ASSERT_TRUE(peer_->command("l2cap-disconnect " + ph + " " + cid, "^l2cap-disconnecting ", kLineMs));
  ASSERT_TRUE(drv_->wait("^l2cap-disconnect-ind cid=" + cid + " ack=1$", kLineMs)) << phone_->program_log();
  ASSERT_TRUE(peer_->wait("^l2cap-disconn-rsp handle=" + ph + " dcid=" + cid + " scid=" + scid + "$", kLineMs));
  CaptureClean(phone_->capture_path());
}

// A configuration request carrying a 200-byte unknown option: the phone's
// answer (the option echoed, "unknown options") is larger than one
// controller buffer and goes as segments each telling its own length, so
// the controller's credits come back and the peer's next echo request is
// answered.
TEST_F(L2capPeerRigTest, LargeUnknownOptionIsAnsweredAndTheLinkStillSends) {
  std::string line;
  ASSERT_TRUE(drv_->command("l2cap-register 0x1001 800", "^l2cap-registered psm=0x1001 mtu=800$", kLineMs));
  ASSERT_TRUE(MakeConnectable(drv_, *phone_, kLineMs, kLineMs));
  ASSERT_TRUE(peer_->command("connect " + phone_addr_, "^connecting", kLineMs));
  ASSERT_TRUE(peer_->wait("^conn handle=", kLineMs, &line)) << phone_->chip_log();
  const std::string ph = event_field(line, "handle");
  ASSERT_TRUE(peer_->command("l2cap-connect " + ph + " 4097", "^l2cap-connecting ", kLineMs, &line));
  ASSERT_TRUE(drv_->wait("^l2cap-incoming bdaddr=" + peer_addr_ + " cid=0x[0-9a-f]+ psm=0x1001 ", kLineMs, &line))
      << phone_->program_log();
  const std::string cid = event_field(line, "cid");
  ASSERT_TRUE(drv_->wait("^l2cap-config-cfm cid=" + cid + " result=0 ", kLineMs)) << phone_->program_log();

  // Configuration request (identifier 0x60) for the phone's CID, flags 0,
  // one option of type 0x20 (not a hint) with 200 bytes.
  const unsigned long c = std::stoul(cid, nullptr, 16);
  char head[64];
  std::snprintf(head, sizeof(head), "0460ce00%02lx%02lx000020c8", c & 0xFF, c >> 8);
  std::string req = head;
  for (int i = 0; i < 200; ++i) req += "5a";
  ASSERT_TRUE(peer_->command("send " + ph + " 1 " + req, "^sent ", kLineMs));
  // The phone's answer, larger than one buffer, leaves the host.
  auto host_acl = [](const chipmodel::BtsnoopRecord& r) {
    return r.dir == chipmodel::Direction::kToController && r.packet.size() >= 5 && r.packet[0] == 0x02;
  };
  ASSERT_TRUE(WaitCapture(*phone_, kLineMs, [&](const auto& recs) {
    size_t total = 0;
    for (const auto& r : recs)
      if (host_acl(r)) total = std::max(total, r.packet.size());
    return total > 100;
  })) << phone_->program_log();

  ASSERT_TRUE(peer_->command("l2cap-echo " + ph + " 0a0b", "^l2cap-echo handle=" + ph + " len=2$", kLineMs));
  ASSERT_TRUE(peer_->wait("^l2cap-echo-rsp handle=" + ph + " ", kLineMs))
      << PeerLines() << phone_->program_log();
  // Every ACL segment the phone sent tells its own length.
  for (const auto& r : ReadCapture(*phone_)) {
    if (!host_acl(r)) continue;
    EXPECT_EQ(size_t(r.packet[3] | r.packet[4] << 8), r.packet.size() - 5);
  }
}

}  // namespace
}  // namespace zml::rig
