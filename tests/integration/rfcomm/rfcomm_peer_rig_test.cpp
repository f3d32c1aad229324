// RFCOMM against the independent peer on an air: the phone connects to the
// peer's echoing server channel and gets its bytes back (both ways); the
// peer connects to the phone's listening channel and bytes go both ways.
// Each ends with the close the other side reports.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/integration/stackdrv/peer_rig.h"
#include "tests/integration/stackdrv/rig_checks.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 15000;  // bound on one answer over the air
constexpr uint8_t kConnRequest = 0x04;

class RfcommPeerRigTest : public PhonePeerRigTest<> {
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

  // Fields of tshark's reading of a capture, one line per frame that matches.
  std::vector<std::string> Tshark(const std::string& filter, const std::vector<std::string>& fields) {
    std::vector<std::string> argv{"tshark", "-r", phone_->capture_path(), "-Y", filter, "-T", "fields"};
    for (const auto& f : fields) argv.insert(argv.end(), {"-e", f});
    std::string out;
    EXPECT_EQ(run_command(argv, &out), 0) << out;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      if (nl == std::string::npos) nl = out.size();
      std::string l = out.substr(at, nl - at);
      if (!l.empty() && l.find("Running as user") == std::string::npos) lines.push_back(l);
      at = nl + 1;
    }
    return lines;
  }
  // The phone's UIH frames with information on a DLCI: "PF data=HEX credits=present|none".
  std::vector<std::string> PhoneFramesOnDlci(int dlci) {
    std::vector<std::string> out;
    for (const std::string& l :
         Tshark("hci_h4.direction == 0 && btrfcomm.dlci == " + std::to_string(dlci) +
                    " && btrfcomm.frame_type == 0xef && btrfcomm.len > 0",
                {"btrfcomm.pf", "data.data", "btrfcomm.credits"})) {
      std::vector<std::string> f;
      size_t at = 0;
      for (size_t tab; (tab = l.find('\t', at)) != std::string::npos; at = tab + 1)
        f.push_back(l.substr(at, tab - at));
      f.push_back(l.substr(at));
      f.resize(3);
      out.push_back(std::string(f[0] == "0x01" ? "1" : "0") + " data=" + f[1] +
                    " credits=" + (f[2].empty() ? "none" : "present"));
    }
    return out;
  }
  // Whether the peer's PN for the DLCI asked for credit-based flow (the
  // convergence layer 0xF).
  bool PeerAskedCreditFlow(int dlci) {
    for (const std::string& cl : Tshark("hci_h4.direction == 1 && btrfcomm.mcc.cmd == 0x20 && btrfcomm.mcc.cr == 1 && "
                                        "btrfcomm.mcc.dlci == " + std::to_string(dlci),
                                        {"btrfcomm.pn.cl"}))
      if (cl == "0x0f") return true;
    return false;
  }

  Phone* phone_ = nullptr;
  StackDriver* drv_ = nullptr;
  StackDriver* peer_ = nullptr;
  std::string peer_addr_, phone_addr_;
};

TEST_F(RfcommPeerRigTest, PhoneConnectsToThePeersChannelAndGetsItsBytesEchoed) {
  std::string line;
  ASSERT_TRUE(peer_->command("rfcomm-server 4", "^rfcomm-server channel=4 ", kLineMs));
  ASSERT_TRUE(peer_->command("scan page", "^cmd opcode=0x0c1a status=0x00$", kLineMs));
  ASSERT_TRUE(drv_->command("rfc-connect " + peer_addr_ + " 4", "^rfc-connect handle=", kLineMs, &line));
  const std::string h = event_field(line, "handle");
  ASSERT_TRUE(drv_->wait("^rfc-mgmt handle=" + h + " result=0$", kLineMs)) << phone_->program_log() << PeerLog(peer_);
  ASSERT_TRUE(peer_->wait("^rfcomm-conn .*channel=4 .*status=ok$", kLineMs));
  ASSERT_TRUE(drv_->command("rfc-write " + h + " 0102030405", "^rfc-written handle=" + h + " count=5$", kLineMs));
  ASSERT_TRUE(peer_->wait("^rfcomm-data .*bytes=0102030405$", kLineMs)) << PeerLog(peer_);
  EXPECT_EQ(PhoneRead(h, 5), "0102030405");
  ASSERT_TRUE(drv_->command("rfc-close " + h, "^rfc-close ", kLineMs));
  ASSERT_TRUE(drv_->wait("^rfc-mgmt handle=" + h + " result=19$", kLineMs)) << phone_->program_log();
}

TEST_F(RfcommPeerRigTest, PeerConnectsToThePhonesChannelDataBothWays) {
  std::string line;
  // Page scan is on once the controller has answered the new Write Scan Enable.
  ASSERT_TRUE(MakeConnectable(drv_, *phone_, kLineMs, kLineMs));
  ASSERT_TRUE(drv_->command("rfc-listen 6", "^rfc-listen handle=", kLineMs, &line));
  const std::string h = event_field(line, "handle");
  ASSERT_TRUE(peer_->command("connect " + phone_addr_, "^connecting", kLineMs));
  // The phone's security manager accepts the page.
  ASSERT_TRUE(WaitCapture(*phone_, kLineMs, [](const auto& recs) { return FindEvent(recs, 0, kConnRequest) >= 0; }))
      << [this] {
           std::string all;
           for (const auto& l : peer_->lines()) all += l + "\n";
           return all;
         }();
  ASSERT_TRUE(peer_->wait("^conn handle=", kLineMs, &line)) << phone_->chip_log();
  const std::string ph = event_field(line, "handle");
  ASSERT_TRUE(peer_->command("rfcomm-connect " + ph + " 6", "^rfcomm-connecting ", kLineMs));
  ASSERT_TRUE(peer_->wait("^rfcomm-conn .*channel=6 .*status=ok$", kLineMs)) << PeerLog(peer_) << phone_->program_log();
  ASSERT_TRUE(drv_->wait("^rfc-mgmt handle=" + h + " result=0$", kLineMs)) << phone_->program_log();
  ASSERT_TRUE(peer_->command("rfcomm-send " + ph + " 6 a1b2c3", "^rfcomm-sent ", kLineMs));
  EXPECT_EQ(PhoneRead(h, 3), "a1b2c3");
  ASSERT_TRUE(drv_->command("rfc-write " + h + " 0d0e0f", "^rfc-written handle=" + h + " count=3$", kLineMs));
  ASSERT_TRUE(peer_->wait("^rfcomm-data .*channel=6 len=3 ", kLineMs, &line)) << PeerLog(peer_);
  // tshark reads the phone's frame as RFCOMM 1.1, 6.5.2 lays it out: the three
  // bytes as information, a credit octet after the length exactly when P/F
  // is set, and P/F set only when the peer asked for credit-based flow in its
  // PN. The peer's own parse is compared only on a frame without credits:
  // its receive path takes a credit octet for data.
  const std::vector<std::string> frames = PhoneFramesOnDlci(12);
  ASSERT_EQ(frames.size(), 1u);
  const bool credit_flow = PeerAskedCreditFlow(12);
  EXPECT_EQ(frames[0], credit_flow ? "1 data=0d0e0f credits=present" : "0 data=0d0e0f credits=none") << credit_flow;
  if (!credit_flow) {
    EXPECT_EQ(event_field(line, "bytes"), "0d0e0f") << line;
  }
  // The peer drops the link: the phone's port closes with the multiplexer gone.
  ASSERT_TRUE(peer_->command("disconnect " + ph, "^disconnect", kLineMs));
  ASSERT_TRUE(drv_->wait("^rfc-mgmt handle=" + h + " result=16$", kLineMs)) << phone_->program_log();
}

}  // namespace
}  // namespace zml::rig
