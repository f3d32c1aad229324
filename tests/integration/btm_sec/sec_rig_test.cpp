// Two phones on one air bond by secure simple pairing, each running the
// stack driver: just works between devices without input or output,
// numeric comparison that both accept, and one that the peer refuses. Each
// bonding ends with a link key of the expected type on both sides, and the
// capture holds no byte of it; a second link authenticates with the stored
// key without pairing again. No key or numeric value on either line reaches
// a daemon's capture or log.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/integration/btm_sec/sec_rig.h"

namespace zml::rig {
namespace {

constexpr int kLineMs = 10000;  // bound on one answer
constexpr int kPairMs = 30000;  // bound on a page and a pairing

constexpr uint16_t kLinkKeyReply = 0x040B;

struct BondRow {
  const char* what;
  int io_a, io_b;
  int accept_b;  // B's answer to the numeric comparison
  int just_works;
  int status;    // A's authentication result
  int key_type;  // -1: no key
};

void PrintTo(const BondRow& r, std::ostream* os) { *os << r.what; }

using SecRigTest = SecRigBase<::testing::TestWithParam<BondRow>>;

TEST_P(SecRigTest, BondBySimplePairing) {
  const BondRow& r = GetParam();
  std::string addr_a, addr_b, line;
  StackDriver* a = StartPhone("a", &addr_a);
  StackDriver* b = StartPhone("b", &addr_b);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->command("sec-io-cap " + std::to_string(r.io_a), "^sec-io-cap ", kLineMs));
  ASSERT_TRUE(b->command("sec-io-cap " + std::to_string(r.io_b), "^sec-io-cap ", kLineMs));
  ASSERT_TRUE(MakeConnectable(b, *phones_[1], kLineMs, kPairMs));
  // A links first and bonds on the link: the air's controllers report no
  // host features during a name request, which a bonding without a link
  // would take as a peer without simple pairing.
  ASSERT_TRUE(a->command("acl-watch", "^acl-watch ", kLineMs));
  ASSERT_TRUE(a->command("acl-connect " + addr_b, "^acl-connect ", kLineMs));
  ASSERT_TRUE(a->wait("^acl-up bdaddr=" + addr_b + " ", kPairMs)) << phones_[0]->program_log();
  ASSERT_TRUE(a->command("sec-bond " + addr_b, "^sec-bond bdaddr=" + addr_b + " ", kLineMs, &line));
  ASSERT_EQ(event_field(line, "status"), "1") << line << "\n" << phones_[0]->program_log();

  // Both are asked to compare (just works too: the user is told).
  ASSERT_TRUE(a->wait("^sec-confirm-request bdaddr=" + addr_b + " ", kPairMs, &line)) << phones_[0]->program_log();
  EXPECT_EQ(event_field(line, "just_works"), std::to_string(r.just_works)) << line;
  ASSERT_TRUE(b->wait("^sec-confirm-request bdaddr=" + addr_a + " ", kPairMs, &line)) << phones_[1]->program_log();
  EXPECT_EQ(event_field(line, "just_works"), std::to_string(r.just_works)) << line;
  ASSERT_TRUE(a->command("sec-confirm " + addr_b + " 1", "^sec-confirm ", kLineMs));
  ASSERT_TRUE(b->command("sec-confirm " + addr_a + " " + std::to_string(r.accept_b), "^sec-confirm ", kLineMs));

  ASSERT_TRUE(a->wait("^sec-auth-complete bdaddr=" + addr_b + " ", kPairMs, &line)) << phones_[0]->program_log();
  if (r.status == 0) {
    EXPECT_EQ(event_field(line, "status"), "0") << line;
  } else {
    EXPECT_NE(event_field(line, "status"), "0") << line;
  }
  if (r.key_type >= 0) {
    ASSERT_TRUE(a->wait("^sec-link-key bdaddr=" + addr_b + " ", kPairMs, &line));
    EXPECT_EQ(event_field(line, "type"), std::to_string(r.key_type)) << line;
    ASSERT_TRUE(b->wait("^sec-link-key bdaddr=" + addr_a + " ", kPairMs, &line));
    EXPECT_EQ(event_field(line, "type"), std::to_string(r.key_type)) << line;
  } else {
    const std::vector<std::string>& seen = a->lines();
    for (const std::string& l : seen) EXPECT_EQ(l.find("sec-link-key bdaddr"), std::string::npos) << l;
  }
  if (r.key_type < 0) return;

  // The link goes (by itself too, on the timer after the bonding); a second
  // one authenticates with the stored keys.
  ASSERT_TRUE(LinkGoes(a, addr_b, kLineMs, kPairMs)) << phones_[0]->program_log();
  ASSERT_TRUE(a->command("sec-service 1 secure 20 0x0010 0x1001 0 0", "^sec-service ", kLineMs));
  ASSERT_TRUE(a->command("acl-connect " + addr_b, "^acl-connect ", kLineMs));
  ASSERT_TRUE(a->wait("^acl-up bdaddr=" + addr_b + " ", kPairMs)) << phones_[0]->program_log();
  ASSERT_TRUE(a->command("sec-access " + addr_b + " 0x1001 1", "^sec-access-request ", kLineMs));
  ASSERT_TRUE(a->wait("^sec-access bdaddr=" + addr_b + " result=0$", kPairMs)) << phones_[0]->program_log();
  // The controller's Link Key Request was answered with the stored key.
  EXPECT_FALSE(CommandsIn(ReadCapture(*phones_[0]), kLinkKeyReply).empty());
  size_t confirms = 0;
  for (const std::string& l : a->lines()) confirms += l.rfind("sec-confirm-request", 0) == 0 ? 1 : 0;
  EXPECT_EQ(confirms, 1u) << "no second pairing";

  // The slow check last, where it cannot race the stack's timers: the keys
  // (and numeric values) on the lines reach neither daemon's capture nor
  // its log.
  ASSERT_TRUE(a->command("sync", "^sync ", kLineMs));
  ASSERT_TRUE(b->command("sync", "^sync ", kLineMs));
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "phone a" : "phone b");
    ExpectNoSecrets(*phones_[i], SecretsOnTheLine(*phones_[i], {"bthci_evt.link_key"}));
  }
  ExpectNoSecrets(*phones_[0], SecretsOnTheLine(*phones_[0], {"bthci_cmd.link_key"}));
}

std::string RowName(const ::testing::TestParamInfo<BondRow>& i) {
  static const char* const names[] = {"JustWorks", "NumericComparison", "PeerRefuses"};
  return names[i.index];
}

INSTANTIATE_TEST_SUITE_P(
    Methods, SecRigTest,
    ::testing::Values(BondRow{"just works, no input or output", 3, 3, 1, 1, 0, 4},
                      BondRow{"numeric comparison accepted by both", 1, 1, 1, 0, 0, 5},
                      BondRow{"numeric comparison refused by the peer", 1, 1, 0, 0, 1, -1}),
    RowName);

}  // namespace
}  // namespace zml::rig
