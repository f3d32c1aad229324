// RFCOMM against the independent peer on an air: the phone connects to the
// peer's echoing server channel and gets its bytes back (both ways); the
// peer connects to the phone's listening channel and its bytes reach the
// phone. Each ends with the close the other side reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/peer_rig.h"
#include "tests/integration/stackdrv/rig_checks.h"
#include "tools/sandbox/rig.h"
#include "tools/sandbox/stackdrv_client.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 15000;  // bound on one answer over the air
constexpr uint8_t kConnRequest = 0x04;

// Command Complete events for Write Scan Enable in a phone's capture.
int ScanEnableAnswers(const std::vector<chipmodel::BtsnoopRecord>& recs) {
  int n = 0;
  for (int i = FindEvent(recs, 0, 0x0E, 0x0c1a); i >= 0; i = FindEvent(recs, size_t(i) + 1, 0x0E, 0x0c1a)) ++n;
  return n;
}

class RfcommPeerRigTest : public PeerRigTest {
 protected:
  // Reads from the phone's port until count bytes came; their hex.
  std::string PhoneRead(const std::string& h, size_t count) {
    std::string got, line;
    while (got.size() < count * 2) {
      if (!drv_->command("rfc-read " + h, "^rfc-data handle=" + h + " ", kLineMs, &line)) break;
      const std::string b = event_field(line, "bytes");
      if (b != "-") got += b;
      else if (!drv_->wait("^rfc-event handle=" + h + " ", kLineMs)) break;
    }
    return got;
  }
};

TEST_F(RfcommPeerRigTest, PhoneConnectsToThePeersChannelAndGetsItsBytesEchoed) {
  std::string line;
  ASSERT_TRUE(peer_->command("rfcomm-server 4", "^rfcomm-server channel=4 ", kLineMs));
  ASSERT_TRUE(peer_->command("scan page", "^cmd opcode=0x0c1a status=0x00$", kLineMs));
  ASSERT_TRUE(drv_->command("rfc-connect " + peer_addr_ + " 4", "^rfc-connect handle=", kLineMs, &line));
  const std::string h = event_field(line, "handle");
  ASSERT_TRUE(drv_->wait("^rfc-mgmt handle=" + h + " result=0$", kLineMs)) << phone_->program_log() << proc_->log();
  ASSERT_TRUE(peer_->wait("^rfcomm-conn .*channel=4 .*status=ok$", kLineMs));
  ASSERT_TRUE(drv_->command("rfc-write " + h + " 0102030405", "^rfc-written handle=" + h + " count=5$", kLineMs));
  ASSERT_TRUE(peer_->wait("^rfcomm-data .*bytes=0102030405$", kLineMs)) << proc_->log();
  EXPECT_EQ(PhoneRead(h, 5), "0102030405");
  ASSERT_TRUE(drv_->command("rfc-close " + h, "^rfc-close ", kLineMs));
  ASSERT_TRUE(drv_->wait("^rfc-mgmt handle=" + h + " result=19$", kLineMs)) << phone_->program_log();
}

TEST_F(RfcommPeerRigTest, PeerConnectsToThePhonesChannelAndItsBytesArrive) {
  std::string line;
  const int scan_before = ScanEnableAnswers(ReadCapture(*phone_));
  ASSERT_TRUE(drv_->command("connectable 1", "^connectable mode=1$", kLineMs));
  // Page scan is on once the controller has answered the new Write Scan Enable.
  ASSERT_TRUE(WaitCapture(*phone_, kLineMs, [scan_before](const auto& recs) { return ScanEnableAnswers(recs) > scan_before; }));
  ASSERT_TRUE(drv_->command("rfc-listen 6", "^rfc-listen handle=", kLineMs, &line));
  const std::string h = event_field(line, "handle");
  ASSERT_TRUE(peer_->command("connect " + phone_addr_, "^connecting", kLineMs));
  // The phone's security manager accepts the page.
  ASSERT_TRUE(WaitCapture(*phone_, kLineMs, [](const auto& recs) { return FindEvent(recs, 0, kConnRequest) >= 0; }))
      << PeerLines();
  ASSERT_TRUE(peer_->wait("^conn handle=", kLineMs, &line)) << phone_->chip_log();
  const std::string ph = event_field(line, "handle");
  ASSERT_TRUE(peer_->command("rfcomm-connect " + ph + " 6", "^rfcomm-connecting ", kLineMs));
  ASSERT_TRUE(peer_->wait("^rfcomm-conn .*channel=6 .*status=ok$", kLineMs)) << proc_->log() << phone_->program_log();
  ASSERT_TRUE(drv_->wait("^rfc-mgmt handle=" + h + " result=0$", kLineMs)) << phone_->program_log();
  ASSERT_TRUE(peer_->command("rfcomm-send " + ph + " 6 a1b2c3", "^rfcomm-sent ", kLineMs));
  EXPECT_EQ(PhoneRead(h, 3), "a1b2c3");
  // The peer drops the link: the phone's port closes with the multiplexer gone.
  ASSERT_TRUE(peer_->command("disconnect " + ph, "^disconnect", kLineMs));
  ASSERT_TRUE(drv_->wait("^rfc-mgmt handle=" + h + " result=16$", kLineMs)) << phone_->program_log();
}

}  // namespace
}  // namespace zml::rig
