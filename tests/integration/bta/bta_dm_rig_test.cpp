// Two phones on one air, each running the application layer's device
// management through the stack driver's bta-* verbs: enable (with the
// controller reset of the hardware machine), search with inquiry, names and
// services, UUID discovery with the RFCOMM channel, bonding by simple
// pairing and by PIN, signal strength, disable with the links dropped,
// cancel during inquiry, power management on a link seen in the chip
// model's capture, and the EIR that B writes as A receives it. No PIN,
// passkey or key reaches a daemon's capture or log.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/integration/btm_sec/sec_rig.h"

namespace zml::rig {
namespace {

constexpr int kStepMs = 30000;    // bound on one search, page or pairing step
constexpr int kSearchMs = 90000;  // bound on a whole search with SDP and the link-drop waits
constexpr uint16_t kWriteEir = 0x0C52;
constexpr uint16_t kSniffMode = 0x0803;
constexpr uint16_t kExitSniffMode = 0x0804;
constexpr uint8_t kModeChange = 0x14;

class BtaDmRigTest : public SecRigBase<> {
 protected:
  // Starts a phone and enables Bluetooth through the module: the enabled
  // report carries the phone's address.
  StackDriver* Enabled(const std::string& name, std::string* addr, const PhoneOptions& options = {},
                       const std::string& before = "") {
    StackDriver* d = StartPhone(name, addr, options);
    if (!d) return nullptr;
    if (!before.empty()) {
      EXPECT_TRUE(d->command(before, "^" + before.substr(0, before.find(' ')) + " ", kRigLineMs));
    }
    EXPECT_TRUE(d->command("bta-enable", "^bta-enable status=0$", kRigLineMs));
    EXPECT_TRUE(d->wait("^bta-enabled bdaddr=" + *addr + " status=0$", kRigUpMs)) << PhoneOf(d).program_log();
    return d;
  }
  static size_t IndexOf(StackDriver* d, const std::string& prefix) {
    const auto& l = d->lines();
    for (size_t i = 0; i < l.size(); ++i)
      if (l[i].rfind(prefix, 0) == 0) return i;
    return std::string::npos;
  }
};

TEST_F(BtaDmRigTest, SearchBondBySimplePairingSignalStrengthAndDisable) {
  std::string addr_a, addr_b, line;
  StackDriver* a = Enabled("a", &addr_a);
  StackDriver* b = Enabled("b", &addr_b);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->command("sdp-add-spp 5 Serial", "^sdp-added ", kRigLineMs));
  ASSERT_TRUE(b->command("bta-visibility 2 1", "^bta-visibility ", kRigLineMs));

  // All services: device identification and one query over L2CAP.
  ASSERT_TRUE(a->command("bta-search 0x1FFFFFFF 4", "^bta-search ", kRigLineMs));
  ASSERT_TRUE(a->wait("^bta-inq-res bdaddr=" + addr_b + " ", kStepMs)) << phones_[0]->program_log();
  ASSERT_TRUE(a->wait("^bta-inq-cmpl num=", kStepMs));
  ASSERT_TRUE(a->wait("^bta-disc-res bdaddr=" + addr_b + " ", kSearchMs, &line)) << phones_[0]->program_log();
  const uint32_t services = std::stoul(event_field(line, "services"));
  EXPECT_TRUE(services & (1u << 0)) << line;  // the device-id record B made at stack up
  EXPECT_TRUE(services & (1u << 1)) << line;  // B's serial port
  EXPECT_EQ(event_field(line, "result"), "0") << line;
  ASSERT_TRUE(a->wait("^bta-search-cmpl$", kSearchMs)) << phones_[0]->program_log();

  ASSERT_TRUE(a->command("bta-discover-uuid " + addr_b + " 0x1101", "^bta-discover-uuid ", kRigLineMs));
  ASSERT_TRUE(a->wait("^bta-disc-res bdaddr=" + addr_b + " .* result=8$", kSearchMs, &line))
      << phones_[0]->program_log();  // 3 + channel 5
  ASSERT_TRUE(a->wait("^bta-search-cmpl$", kSearchMs));

  ASSERT_TRUE(a->command("bta-bond " + addr_b, "^bta-bond ", kRigLineMs));
  ASSERT_TRUE(a->wait("^bta-confirm-request bdaddr=" + addr_b + " ", kStepMs)) << phones_[0]->program_log();
  ASSERT_TRUE(b->wait("^bta-confirm-request bdaddr=" + addr_a + " ", kStepMs)) << phones_[1]->program_log();
  ASSERT_TRUE(a->command("bta-confirm " + addr_b + " 1", "^bta-confirm ", kRigLineMs));
  ASSERT_TRUE(b->command("bta-confirm " + addr_a + " 1", "^bta-confirm ", kRigLineMs));
  ASSERT_TRUE(a->wait("^bta-auth-complete bdaddr=" + addr_b + " success=1 ", kStepMs, &line))
      << phones_[0]->program_log();
  EXPECT_EQ(event_field(line, "key_present"), "1") << line;
  ASSERT_TRUE(b->wait("^bta-auth-complete bdaddr=" + addr_a + " success=1 ", kStepMs)) << phones_[1]->program_log();
  ASSERT_TRUE(a->wait("^bta-link-up bdaddr=" + addr_b + "$", kStepMs));

  ASSERT_TRUE(a->command("bta-sig-strength 1 0 1", "^bta-sig-strength-req ", kRigLineMs));
  ASSERT_TRUE(a->wait("^bta-sig-strength bdaddr=" + addr_b + " mask=1 ", kStepMs)) << phones_[0]->program_log();

  // Disable: the link is dropped (after 5000 ms), then the hardware goes off.
  ASSERT_TRUE(a->command("bta-disable", "^bta-disable status=0$", kRigLineMs));
  ASSERT_TRUE(a->wait("^bta-link-down bdaddr=" + addr_b + " ", kStepMs)) << phones_[0]->program_log();
  ASSERT_TRUE(a->wait("^bta-disabled links=0$", kStepMs)) << phones_[0]->program_log();
  ASSERT_TRUE(a->command("bta-state", "^bta-state active=0 links=0 ", kRigLineMs));

  const auto secrets = SecretsOnTheLine(*phones_[0], {"bthci_evt.link_key"});
  ExpectNoSecrets(*phones_[0], secrets);
  ExpectNoSecrets(*phones_[1], secrets);
}

TEST_F(BtaDmRigTest, CancelDuringInquiryGivesCancelledThenComplete) {
  std::string addr_a;
  StackDriver* a = Enabled("a", &addr_a);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->command("bta-search 0 8", "^bta-search ", kRigLineMs));
  ASSERT_TRUE(a->command("bta-search-cancel", "^bta-search-cancel$", kRigLineMs));
  ASSERT_TRUE(a->wait("^bta-search-cmpl$", kStepMs)) << phones_[0]->program_log();
  const size_t cancelled = IndexOf(a, "bta-search-cancelled");
  ASSERT_NE(cancelled, std::string::npos);
  EXPECT_LT(cancelled, IndexOf(a, "bta-search-cmpl"));
  EXPECT_EQ(IndexOf(a, "bta-inq-cmpl"), std::string::npos);
}

TEST_F(BtaDmRigTest, BondByPinWithAPeerWithoutSimplePairing) {
  std::string addr_a, addr_b, line;
  PhoneOptions legacy;
  legacy.chip_args = {"--legacy"};
  StackDriver* a = Enabled("a", &addr_a);
  StackDriver* b = Enabled("b", &addr_b, legacy);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->command("bta-visibility 0 1", "^bta-visibility ", kRigLineMs));
  ASSERT_TRUE(a->command("bta-bond " + addr_b, "^bta-bond ", kRigLineMs));
  // The PIN requests reach the users with the peer's name (read first when
  // the device manager had none).
  ASSERT_TRUE(a->wait("^bta-pin-request bdaddr=" + addr_b + " ", kStepMs)) << phones_[0]->program_log();
  ASSERT_TRUE(a->command("bta-pin " + addr_b + " 4821", "^bta-pin bdaddr=.* accept=1$", kRigLineMs));
  ASSERT_TRUE(b->wait("^bta-pin-request bdaddr=" + addr_a + " ", kStepMs)) << phones_[1]->program_log();
  ASSERT_TRUE(b->command("bta-pin " + addr_a + " 4821", "^bta-pin bdaddr=.* accept=1$", kRigLineMs));
  ASSERT_TRUE(a->wait("^bta-auth-complete bdaddr=" + addr_b + " success=1 ", kStepMs, &line))
      << phones_[0]->program_log();
  ASSERT_TRUE(b->wait("^bta-auth-complete bdaddr=" + addr_a + " success=1 ", kStepMs)) << phones_[1]->program_log();
  const auto secrets = SecretsOnTheLine(*phones_[0], {"bthci_cmd.pin_code"});
  EXPECT_TRUE(secrets.count("4821")) << "the PIN passed on the line";
  ExpectNoSecrets(*phones_[0], secrets);
  ExpectNoSecrets(*phones_[1], secrets);
}

TEST_F(BtaDmRigTest, BsEirAsAReceivesItEqualsWhatBWrote) {
  std::string addr_a, addr_b, line;
  StackDriver* a = Enabled("a", &addr_a);
  StackDriver* b = Enabled("b", &addr_b);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->command("bta-name Pocket-B", "^bta-name ", kRigLineMs));
  ASSERT_TRUE(b->command("bta-eir-add 1 0a0b0c", "^bta-eir-add type=1 ok=1$", kRigLineMs));
  ASSERT_TRUE(b->command("bta-visibility 2 1", "^bta-visibility ", kRigLineMs));
  // B's last EIR write holds its name and the maker block.
  const std::vector<uint8_t> maker = {0x0a, 0x0b, 0x0c};
  std::vector<uint8_t> written;
  ASSERT_TRUE(WaitCapture(*phones_[1], kStepMs, [&](const auto& recs) {
    const auto w = CommandsIn(recs, kWriteEir);
    if (w.empty() || w.back().size() != 241) return false;
    written.assign(w.back().begin() + 1, w.back().end());  // after the FEC byte
    return std::search(written.begin(), written.end(), maker.begin(), maker.end()) != written.end();
  }));
  ASSERT_TRUE(a->command("bta-search 0 4", "^bta-search ", kRigLineMs));
  ASSERT_TRUE(a->wait("^bta-inq-res bdaddr=" + addr_b + " .*eir=", kStepMs, &line)) << phones_[0]->program_log();
  std::string hex;
  static const char* kHex = "0123456789abcdef";
  for (uint8_t c : written) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  EXPECT_EQ(event_field(line, "eir"), hex);
  EXPECT_NE(hex.find("0a0b0c"), std::string::npos);
  ASSERT_TRUE(a->wait("^bta-search-cmpl$", kSearchMs));
}

TEST_F(BtaDmRigTest, RoleChangeThenIdleLinkGoesToSniffAndBusyBringsItBack) {
  std::string addr_a, addr_b;
  StackDriver* a = Enabled("a", &addr_a);
  StackDriver* b = Enabled("b", &addr_b);
  ASSERT_TRUE(a && b);
  // B pages A: on A only the module follows the link and asks for its
  // power modes (the driver's own link verbs, with their power-mode
  // client, run on B).
  std::vector<chipmodel::BtsnoopRecord> recs;
  std::string error;
  const int scans = phones_[0]->read_capture(&recs, &error) ? ScanEnableAnswers(recs) : 0;
  ASSERT_TRUE(a->command("bta-visibility 0 1", "^bta-visibility ", kRigLineMs));
  ASSERT_TRUE(WaitCapture(*phones_[0], kStepMs, [scans](const auto& r) { return ScanEnableAnswers(r) > scans; }));
  ASSERT_TRUE(b->command("acl-connect " + addr_a, "^acl-connect ", kRigLineMs));
  ASSERT_TRUE(a->wait("^bta-link-up bdaddr=" + addr_b + "$", kStepMs)) << phones_[0]->program_log();
  // A was paged (slave); its switch to master is reported as a role change.
  ASSERT_TRUE(a->command("bta-role-switch " + addr_b + " 0", "^bta-role-switch bdaddr=" + addr_b + " status=1$",
                         kRigLineMs));
  ASSERT_TRUE(a->wait("^bta-role bdaddr=" + addr_b + " role=0$", kStepMs)) << phones_[0]->program_log();
  // An object-push client: active while open, sniff 5000 ms after idle.
  ASSERT_TRUE(a->command("bta-conn open 6 0 " + addr_b, "^bta-conn ", kRigLineMs));
  ASSERT_TRUE(a->command("bta-conn idle 6 0 " + addr_b, "^bta-conn ", kRigLineMs));
  auto in_mode = [](uint8_t mode) {
    return [mode](const std::vector<chipmodel::BtsnoopRecord>& recs) {
      const auto ev = EventsIn(recs, kModeChange);
      return !ev.empty() && ev.back().size() >= 4 && ev.back()[0] == 0 && ev.back()[3] == mode;
    };
  };
  ASSERT_TRUE(WaitCapture(*phones_[0], kStepMs, in_mode(2))) << phones_[0]->program_log();
  const auto sniff = CommandsIn(ReadCapture(*phones_[0]), kSniffMode);
  ASSERT_FALSE(sniff.empty());
  ASSERT_GE(sniff.back().size(), 10u);
  EXPECT_EQ(sniff.back()[2] | sniff.back()[3] << 8, 800);  // parameter set 0: max 800 slots
  EXPECT_EQ(sniff.back()[4] | sniff.back()[5] << 8, 400);
  // Data flows: the profile reports busy and the link is active again.
  ASSERT_TRUE(a->command("bta-conn busy 6 0 " + addr_b, "^bta-conn ", kRigLineMs));
  ASSERT_TRUE(WaitCapture(*phones_[0], kStepMs, in_mode(0))) << phones_[0]->program_log();
  EXPECT_FALSE(CommandsIn(ReadCapture(*phones_[0]), kExitSniffMode).empty());
}

}  // namespace
}  // namespace zml::rig
