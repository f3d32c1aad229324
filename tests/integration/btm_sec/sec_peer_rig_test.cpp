// The phone bonds with the independent peer (a host this project did not
// write) on one air: legacy PIN pairing with the right and a wrong PIN, and
// simple pairing with the peer's IO capability display-yes/no and
// no-input-no-output, and the peer refusing the comparison. Each ends with
// the authentication result and, on success, a link key of the expected
// type; the daemon's capture holds no byte of a key or PIN.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/integration/btm_sec/sec_rig.h"
#include "tests/integration/stackdrv/peer_rig.h"
#include "tests/integration/stackdrv/rig_checks.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;  // bound on one answer
constexpr int kPairMs = 30000;  // bound on a page and a pairing

struct PeerRow {
  const char* what;
  bool ssp;
  const char* peer_pin;  // legacy: the peer's PIN
  const char* phone_pin;
  int peer_io;            // simple pairing: the peer's IO capability
  const char* peer_confirm;
  int just_works;
  bool success;
  int key_type;  // -1: not checked
};

void PrintTo(const PeerRow& r, std::ostream* os) { *os << r.what; }

class SecPeerRigTest : public PhonePeerRigTest<::testing::TestWithParam<PeerRow>> {
 protected:
  // The daemon's own capture shows what its HCI layer sent and got.
  void Prepare(Phone& p) override { EXPECT_TRUE(p.write_file("/data/property/service.tzel.bt.hci_capture", "1")); }
};

TEST_P(SecPeerRigTest, BondWithTheIndependentPeer) {
  const PeerRow& r = GetParam();
  std::string error, line, phone_addr, peer_addr;
  StackDriver* drv = StartPhone("p", &phone_addr);
  ASSERT_TRUE(drv);
  Phone& phone = PhoneOf(drv);
  StackDriver* ctl = StartPeer("x", &peer_addr);
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(ctl->command(std::string("ssp ") + (r.ssp ? "on" : "off"), "^ssp mode=", kLineMs));
  if (r.ssp) {
    ASSERT_TRUE(ctl->command("io-cap " + std::to_string(r.peer_io), "^io-cap value=", kLineMs));
    ASSERT_TRUE(ctl->command(std::string("confirm ") + r.peer_confirm, "^confirm ", kLineMs));
  } else {
    ASSERT_TRUE(ctl->command(std::string("pin ") + r.peer_pin, "^pin len=", kLineMs));
  }
  ASSERT_TRUE(ctl->command("scan page", "^cmd opcode=0x0c1a status=0x00$", kLineMs));

  ASSERT_TRUE(drv->command("sec-io-cap 1", "^sec-io-cap ", kLineMs));
  ASSERT_TRUE(drv->command("acl-watch", "^acl-watch ", kLineMs));
  ASSERT_TRUE(drv->command("acl-connect " + peer_addr, "^acl-connect ", kLineMs));
  ASSERT_TRUE(drv->wait("^acl-up bdaddr=" + peer_addr + " ", kPairMs)) << phone.program_log();
  ASSERT_TRUE(drv->command("sec-bond " + peer_addr + " " + (r.ssp ? "-" : r.phone_pin),
                            "^sec-bond bdaddr=" + peer_addr + " status=1$", kLineMs));
  if (r.ssp) {
    ASSERT_TRUE(drv->wait("^sec-confirm-request bdaddr=" + peer_addr + " ", kPairMs, &line)) << phone.program_log();
    EXPECT_EQ(event_field(line, "just_works"), std::to_string(r.just_works)) << line;
    ASSERT_TRUE(drv->command("sec-confirm " + peer_addr + " 1", "^sec-confirm ", kLineMs));
  }
  ASSERT_TRUE(drv->wait("^sec-auth-complete bdaddr=" + peer_addr + " ", kPairMs, &line)) << phone.program_log();
  if (r.success) {
    EXPECT_EQ(event_field(line, "status"), "0") << line;
    ASSERT_TRUE(drv->wait("^sec-link-key bdaddr=" + peer_addr + " ", kPairMs, &line)) << phone.program_log();
    // (The air's controllers report a legacy key as type 4 too.)
    if (r.key_type >= 0) {
      EXPECT_EQ(event_field(line, "type"), std::to_string(r.key_type)) << line;
    }
  } else {
    EXPECT_NE(event_field(line, "status"), "0") << line;
  }

  // The daemon's capture: PIN replies and keys blanked.
  ASSERT_TRUE(drv->command("sync", "^sync ", kLineMs));
  const std::string path = DaemonCapture(phone);
  ASSERT_FALSE(path.empty());
  std::vector<chipmodel::BtsnoopRecord> recs;
  ASSERT_TRUE(chipmodel::read_btsnoop(path, &recs, &error)) << error;
  size_t pin_replies = 0;
  for (const auto& rec : recs) {
    const Bytes& p = rec.packet;
    if (p.size() >= 4 && p[0] == 0x01 && (p[1] | p[2] << 8) == 0x040D) {
      ASSERT_EQ(p.size(), 4u + 23u);
      EXPECT_EQ(Bytes(p.begin() + 11, p.end()), Bytes(16, 0)) << "PIN in the capture";
      ++pin_replies;
    }
    if (p.size() >= 3 && p[0] == 0x04 && p[1] == 0x18) {
      ASSERT_EQ(p.size(), 3u + 23u);
      EXPECT_EQ(Bytes(p.begin() + 9, p.begin() + 25), Bytes(16, 0)) << "link key in the capture";
    }
  }
  // Legacy rows answered the peer's PIN request with the PIN given to the bonding.
  EXPECT_EQ(pin_replies > 0, !r.ssp);
  // Nor does the daemon's log hold the PIN; tshark finds every secret
  // field of the daemon's capture blanked, and none of the line's secrets.
  if (!r.ssp) {
    EXPECT_EQ(phone.program_log().find(r.phone_pin), std::string::npos) << "PIN in the daemon log";
  }
  const std::set<std::string> secrets = SecretsOnTheLine(phone);
  if (!r.ssp) {
    EXPECT_EQ(secrets.count(r.phone_pin), 1u) << "tshark reads the PIN on the line";
  }
  ExpectNoSecrets(phone, secrets, r.success);
}

std::string RowName(const ::testing::TestParamInfo<PeerRow>& i) {
  static const char* const names[] = {"LegacyPin", "LegacyWrongPin", "SspDisplayYesNo", "SspNoInputNoOutput",
                                      "PeerRejectsConfirmation"};
  return names[i.index];
}

INSTANTIATE_TEST_SUITE_P(
    Peer, SecPeerRigTest,
    ::testing::Values(PeerRow{"legacy PIN", false, "7Qz9xK", "7Qz9xK", 0, "", 0, true, -1},
                      PeerRow{"legacy PIN, wrong", false, "0000", "7Qz9xK", 0, "", 0, false, -1},
                      PeerRow{"display yes/no", true, "", "", 1, "accept", 0, true, 5},
                      PeerRow{"no input, no output", true, "", "", 3, "accept", 1, true, 4},
                      PeerRow{"the peer refuses", true, "", "", 1, "reject", 0, false, -1}),
    RowName);

}  // namespace
}  // namespace zml::rig
