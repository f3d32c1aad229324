// The pairing timer on two phones, one row per waiting state: phone A's
// bonding stops in the state because its user does not answer, or because
// A's chip model withholds the events that would move it on, and the
// daemon's answer when the timer runs out is checked in A's capture and in
// the driver's events.
//  - waiting for the link of a bonding that creates it: the Connection
//    Complete (and the PIN Code Request of the link's authentication) are
//    withheld; the bonding ends as cancelled and authentication enable is
//    restored;
//  - waiting for the user's PIN: PIN Code Request Negative Reply and status
//    8 (the peer timed out) to the application;
//  - waiting for the user's numeric comparison: User Confirmation Request
//    Negative Reply; the controller then reports the failure;
//  - waiting for the peer to drop the link after it refused pairing (B has
//    pairing off): the air's controller reports that refusal as an
//    authentication failure and drops the link itself, so A's chip model
//    withholds the air's Simple Pairing Complete, Authentication Complete
//    and Disconnection Complete and reports the refusal as a controller
//    that keeps the link does (Simple Pairing Complete, status 0x18 pairing
//    not allowed); after 2 seconds A disconnects with reason 5
//    (authentication failure).
// (The air's controllers never ask for or show a passkey: with a keyboard
// on either side they ask both users to confirm a value of 0, or, keyboard
// responding to a display-only initiator, repeat the initiator's IO
// Capability Request; the passkey state is left to the unit tests.)
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/integration/btm_sec/sec_rig.h"

namespace zml::rig {
namespace {

constexpr int kPairMs = 30000;     // bound on a pairing step
constexpr int kTimeoutMs = 60000;  // bound on the 35 s pairing timer

enum class Wait { kLink, kPin, kConfirm, kDisconnect };

struct TimeoutRow {
  const char* what;
  Wait wait;
  uint16_t answer;    // the command A sends when its timer runs out
  const char* event;  // the driver's event line then (a regular expression), if any
};

void PrintTo(const TimeoutRow& r, std::ostream* os) { *os << r.what; }

using SecTimeoutRigTest = SecRigBase<::testing::TestWithParam<TimeoutRow>>;

// The parameters of the count-th command with the opcode in the phone's
// capture, once there is one.
bool WaitCommand(const Phone& p, uint16_t opcode, size_t count, int deadline_ms, Bytes* params) {
  return WaitCapture(p, deadline_ms, [&](const std::vector<chipmodel::BtsnoopRecord>& recs) {
    const std::vector<Bytes> c = CommandsIn(recs, opcode);
    if (c.size() < count) return false;
    *params = c[count - 1];
    return true;
  });
}

TEST_P(SecTimeoutRigTest, PairingTimerEndsTheWait) {
  const TimeoutRow& r = GetParam();
  std::string addr_a, addr_b, line;
  PhoneOptions opt_a, opt_b;
  if (r.wait == Wait::kLink) opt_a.chip_args = {"--withhold-event", "03", "--withhold-event", "16"};
  if (r.wait == Wait::kDisconnect)
    opt_a.chip_args = {"--withhold-event", "36", "--withhold-event", "06", "--withhold-event", "05"};
  if (r.wait == Wait::kLink || r.wait == Wait::kPin) opt_b.chip_args = {"--legacy"};
  StackDriver* a = StartPhone("a", &addr_a, opt_a);
  StackDriver* b = StartPhone("b", &addr_b, opt_b);
  ASSERT_TRUE(a && b);
  if (r.wait == Wait::kConfirm) {
    ASSERT_TRUE(a->command("sec-io-cap 1", "^sec-io-cap ", kRigLineMs));
    ASSERT_TRUE(b->command("sec-io-cap 1", "^sec-io-cap ", kRigLineMs));
  }
  if (r.wait == Wait::kDisconnect) {
    ASSERT_TRUE(b->command("sec-pairable 0 0", "^sec-pairable allow=0 ", kRigLineMs));
  }

  if (r.wait == Wait::kLink) {
    // A bonding without a link, with the PIN given: A reads B's name, takes
    // B as a peer without simple pairing and pages it itself.
    ASSERT_TRUE(MakeConnectable(b, *phones_[1], kRigLineMs, kRigLinkMs));
    ASSERT_TRUE(a->command("sec-bond " + addr_b + " 8W3kQz", "^sec-bond bdaddr=" + addr_b + " status=1$", kRigLineMs));
    Bytes page;
    ASSERT_TRUE(WaitCommand(*phones_[0], 0x0405, 1, kPairMs, &page)) << phones_[0]->program_log();
    ASSERT_TRUE(WaitCapture(*phones_[0], kPairMs, [](const auto& recs) {
      return !CommandsIn(recs, 0x0C20).empty();  // authentication enable on for the page
    }));
  } else {
    Link(a, b, addr_a, addr_b);
    ASSERT_TRUE(a->command("sec-bond " + addr_b, "^sec-bond bdaddr=" + addr_b + " status=1$", kRigLineMs));
  }
  switch (r.wait) {
    case Wait::kPin:
      ASSERT_TRUE(a->wait("^sec-pin-request bdaddr=" + addr_b + " ", kPairMs)) << phones_[0]->program_log();
      break;
    case Wait::kConfirm:
      ASSERT_TRUE(a->wait("^sec-confirm-request bdaddr=" + addr_b + " ", kPairMs)) << phones_[0]->program_log();
      ASSERT_TRUE(b->wait("^sec-confirm-request bdaddr=" + addr_a + " ", kPairMs)) << phones_[1]->program_log();
      ASSERT_TRUE(b->command("sec-confirm " + addr_a + " 1", "^sec-confirm ", kRigLineMs));
      break;
    case Wait::kDisconnect: {
      // B refused; A's controller reports it.
      ASSERT_TRUE(WaitCapture(*phones_[0], kPairMs, [](const auto& recs) {
        return !CommandsIn(recs, 0x042B).empty();  // A answered its IO capability request
      }));
      ASSERT_TRUE(WaitCapture(*phones_[1], kPairMs, [](const auto& recs) {
        return !CommandsIn(recs, 0x0434).empty();  // B's negative reply
      }));
      std::string hci_b;  // B's address in HCI order
      for (int i = 5; i >= 0; --i) hci_b += addr_b.substr(size_t(i) * 3, 2);
      ASSERT_EQ(phones_[0]->control("inject 04 36 07 18 " + hci_b), "ok");
      ASSERT_TRUE(a->wait("^sec-sp-complete bdaddr=" + addr_b + " status=10$", kPairMs)) << phones_[0]->program_log();
      break;
    }
    default:
      break;
  }
  // Nothing answers; the timer does.
  const size_t before = CommandsIn(ReadCapture(*phones_[0]), r.answer).size();
  Bytes params;
  ASSERT_TRUE(WaitCommand(*phones_[0], r.answer, before + 1, kTimeoutMs, &params)) << phones_[0]->program_log();
  if (r.event) {
    ASSERT_TRUE(a->wait(r.event, kTimeoutMs, &line)) << phones_[0]->program_log();
  }
  switch (r.wait) {
    case Wait::kLink:
      EXPECT_EQ(params, Bytes{0x00}) << "authentication enable restored (off)";
      break;
    case Wait::kDisconnect:
      ASSERT_EQ(params.size(), 3u);
      EXPECT_EQ(params[2], 0x05) << "reason authentication failure";
      break;
    default:
      ASSERT_EQ(params.size(), 6u) << "the peer's address";
      break;
  }
  // The pairing is over: A may bond again.
  if (r.wait != Wait::kDisconnect && r.wait != Wait::kLink) {
    ASSERT_TRUE(a->command("sec-bond " + addr_b, "^sec-bond bdaddr=" + addr_b + " ", kRigLineMs, &line));
    EXPECT_NE(event_field(line, "status"), "6") << "still pairing";
  }
}

std::string RowName(const ::testing::TestParamInfo<TimeoutRow>& i) {
  static const char* const names[] = {"WaitPinReq", "WaitLocalPin", "WaitNumConfirm", "WaitDisconnect"};
  return names[i.index];
}

INSTANTIATE_TEST_SUITE_P(
    States, SecTimeoutRigTest,
    ::testing::Values(
        TimeoutRow{"waiting for the bonding's link", Wait::kLink, 0x0C20, "^sec-bond-cancel status=0$"},
        TimeoutRow{"waiting for the user's PIN", Wait::kPin, 0x040E, "^sec-auth-complete bdaddr=.* status=8$"},
        TimeoutRow{"waiting for the user's confirmation", Wait::kConfirm, 0x042D,
                   "^sec-auth-complete bdaddr=.* status=[1-9][0-9]*$"},
        TimeoutRow{"waiting for the peer that refused to drop the link", Wait::kDisconnect, 0x0406,
                   nullptr}),
    RowName);

}  // namespace
}  // namespace zml::rig
