// Two phones on one air bond by legacy PIN. Phone B's chip model reports a
// controller without Secure Simple Pairing, so B's host never enables it and
// the pair falls back to PIN pairing: both users enter the same PIN, or
// different ones, which fails on both sides. A good bonding ends with a
// combination key on both sides, and a second link authenticates with the
// stored key without pairing again. No PIN or key reaches either daemon's
// capture or log.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/integration/btm_sec/sec_rig.h"

namespace zml::rig {
namespace {

constexpr int kPairMs = 30000;  // bound on a pairing step
constexpr uint16_t kLinkKeyReply = 0x040B;

struct PinRow {
  const char* what;
  bool legacy_a;  // A's chip without simple pairing too
  const char* pin_a;
  const char* pin_b;
  bool success;
  int key_a, key_b;  // key types the two sides store
};

void PrintTo(const PinRow& r, std::ostream* os) { *os << r.what; }

// The link goes; a second one authenticates with the stored keys: the
// controller's Link Key Request is answered with the key, no user is asked.
void SecondLinkUsesTheStoredKey(StackDriver* a, StackDriver* b, const Phone& pa, const std::string& addr_b,
                                const char* asked) {
  // The link goes (by itself too, on the timer after the bonding).
  ASSERT_TRUE(LinkGoes(a, addr_b, kRigLineMs, kPairMs)) << pa.program_log();
  const size_t replies = CommandsIn(ReadCapture(pa), kLinkKeyReply).size();
  // (A fixed PSM: a dynamic one is left to the upper layer with a peer
  // without simple pairing.)
  ASSERT_TRUE(a->command("sec-service 1 secure 20 0x0010 0x0021 0 0", "^sec-service ", kRigLineMs));
  ASSERT_TRUE(a->command("acl-connect " + addr_b, "^acl-connect ", kRigLineMs));
  ASSERT_TRUE(a->wait("^acl-up bdaddr=" + addr_b + " ", kPairMs)) << pa.program_log();
  ASSERT_TRUE(a->command("sec-access " + addr_b + " 0x0021 1", "^sec-access-request ", kRigLineMs));
  ASSERT_TRUE(a->wait("^sec-access bdaddr=" + addr_b + " result=0$", kPairMs)) << pa.program_log();
  EXPECT_GT(CommandsIn(ReadCapture(pa), kLinkKeyReply).size(), replies) << "the stored key answered";
  for (StackDriver* d : {a, b}) {
    size_t n = 0;
    for (const std::string& l : d->lines()) n += l.rfind(asked, 0) == 0 ? 1 : 0;
    EXPECT_EQ(n, 1u) << "no second pairing";
  }
}

std::string RowName(const ::testing::TestParamInfo<PinRow>& i) {
  static const char* const names[] = {"BothLegacySamePin", "SamePin", "WrongPin"};
  return names[i.index];
}

using SecPinRigTest = SecRigBase<::testing::TestWithParam<PinRow>>;

TEST_P(SecPinRigTest, BondByLegacyPin) {
  const PinRow& r = GetParam();
  std::string addr_a, addr_b, line;
  PhoneOptions legacy;
  legacy.chip_args = {"--legacy"};
  StackDriver* a = StartPhone("a", &addr_a, r.legacy_a ? legacy : PhoneOptions{});
  StackDriver* b = StartPhone("b", &addr_b, legacy);
  ASSERT_TRUE(a && b);
  // A legacy chip's host leaves simple pairing off: it never writes the mode.
  EXPECT_TRUE(CommandsIn(ReadCapture(*phones_[1]), 0x0C56).empty());
  EXPECT_EQ(CommandsIn(ReadCapture(*phones_[0]), 0x0C56).empty(), r.legacy_a);
  for (StackDriver* d : {a, b}) ASSERT_TRUE(d->command("sec-register", "^sec-register ", kRigLineMs));
  Link(a, b, addr_a, addr_b);

  ASSERT_TRUE(a->command("sec-bond " + addr_b, "^sec-bond bdaddr=" + addr_b + " ", kRigLineMs, &line));
  ASSERT_EQ(event_field(line, "status"), "1") << line;
  // Both users are asked for the PIN and enter theirs.
  ASSERT_TRUE(a->wait("^sec-pin-request bdaddr=" + addr_b + " ", kPairMs)) << phones_[0]->program_log();
  ASSERT_TRUE(a->command("sec-pin " + addr_b + " " + r.pin_a, "^sec-pin bdaddr=.* given=1$", kRigLineMs));
  ASSERT_TRUE(b->wait("^sec-pin-request bdaddr=" + addr_a + " ", kPairMs)) << phones_[1]->program_log();
  ASSERT_TRUE(b->command("sec-pin " + addr_a + " " + r.pin_b, "^sec-pin bdaddr=.* given=1$", kRigLineMs));

  ASSERT_TRUE(a->wait("^sec-auth-complete bdaddr=" + addr_b + " ", kPairMs, &line)) << phones_[0]->program_log();
  if (r.success) {
    EXPECT_EQ(event_field(line, "status"), "0") << line;
    // A combination key on both sides (the air's controller of a host
    // with simple pairing on reports every key as type 4).
    ASSERT_TRUE(a->wait("^sec-link-key bdaddr=" + addr_b + " ", kPairMs, &line)) << phones_[0]->program_log();
    EXPECT_EQ(event_field(line, "type"), std::to_string(r.key_a)) << line;
    ASSERT_TRUE(b->wait("^sec-link-key bdaddr=" + addr_a + " ", kPairMs, &line)) << phones_[1]->program_log();
    EXPECT_EQ(event_field(line, "type"), std::to_string(r.key_b)) << line;
  } else {
    // Authentication failure (0x05) on the side that asked for it, which
    // then drops the link of the failed bonding; the other side's
    // controller reports nothing of the failure, its pairing ends with the
    // link: the disconnection reason (0x13, the remote user ended it).
    EXPECT_EQ(event_field(line, "status"), "5") << line;
    ASSERT_TRUE(b->wait("^sec-auth-complete bdaddr=" + addr_a + " ", kPairMs, &line)) << phones_[1]->program_log();
    EXPECT_EQ(event_field(line, "status"), "19") << line;
    for (StackDriver* d : {a, b})
      for (const std::string& l : d->lines()) EXPECT_EQ(l.find("sec-link-key bdaddr"), std::string::npos) << l;
  }
  if (r.success) SecondLinkUsesTheStoredKey(a, b, *phones_[0], addr_b, "sec-pin-request");
  // The slow check last, where it cannot race the stack's timers.
  ASSERT_TRUE(a->command("sync", "^sync ", kRigLineMs));
  ASSERT_TRUE(b->command("sync", "^sync ", kRigLineMs));
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "phone a" : "phone b");
    std::set<std::string> secrets = SecretsOnTheLine(*phones_[i], {"bthci_cmd.pin_code"});
    EXPECT_EQ(secrets.count(i == 0 ? r.pin_a : r.pin_b), 1u) << "tshark reads the PIN on the line";
    ExpectNoSecrets(*phones_[i], secrets, r.success);
  }
}

INSTANTIATE_TEST_SUITE_P(Pin, SecPinRigTest,
                         ::testing::Values(PinRow{"both legacy, same PIN", true, "8W3kQz", "8W3kQz", true, 0, 0},
                                           PinRow{"A with simple pairing, same PIN", false, "8W3kQz", "8W3kQz",
                                                  true, 4, 0},
                                           PinRow{"different PINs", false, "8W3kQz", "5551", false, -1, -1}),
                         RowName);

}  // namespace
}  // namespace zml::rig
