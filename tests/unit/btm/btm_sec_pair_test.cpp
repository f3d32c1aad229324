// Pairing against the scripted controller: legacy PIN, simple pairing by
// numeric comparison, just works and passkey entry, link keys and the
// authentication result, and the pairing timer of each state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "stack/btm/btm_dev.h"
#include "stack/btu/btu.h"
#include "tests/unit/btm/btm_sec_fixture.h"

namespace btm_test {
namespace {

// Drives the stack's pairing state machine with HCI events written as hex and checks three things
// after each step: the opcodes sent, the lines the application callbacks logged, and the pairing
// state. Most tests begin with Linked, which gives the peer a link and a device record, then feed
// events and answer in the user's place through the BTM reply calls. Access to btm_cb goes through
// Btu. Ops and Sent drain one shared queue and TakeLog empties the log, so each check covers what
// happened since the last drain and the order of these calls matters.
const BD_ADDR kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::string kA = "554433221100";  // kPeer in HCI order
// Written low byte first in events and commands, so handle 0x0001 appears as 0100 in the hex
// strings.
constexpr uint16_t kHandle = 0x0001;

class PairTest : public SecTest {
 protected:
  // A link to the peer, its name known, as the peer's connection would leave it.
  void Linked(uint8_t sm4) {
    // The link comes first; the record then gets the same handle, so that events carrying a handle
    // lead to this peer. Tests that loop call Linked again for the same peer and rework its
    // record.
    LinkUp(kPeer, kHandle, HCI_ROLE_SLAVE);
    Btu([sm4] {
      tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(kPeer);
      p->hci_handle = kHandle;
      // With the name known, a PIN request or a new key reaches the application at once; without
      // it a key is held back until the name arrives.
      p->sec_flags |= BTM_SEC_NAME_KNOWN;
      std::strcpy(p->sec_bd_name, "peer");
      // Picks the kind of pairing: the PIN tests pass BTM_SM4_KNOWN, the simple pairing tests
      // BTM_SM4_TRUE.
      p->sm4 = sm4;
    });
  }
  uint8_t State() {
    uint8_t s = 0;
    Btu([&] { s = btm_cb.sec.pairing_state; });
    return s;
  }
  // The link is removed first, because that may change the state or send commands; the state is
  // then forced to idle and the queue emptied before the base class stops the timers.
  void TearDown() override {
    Btu([] {
      // The timeout and device-down tests never bring up a link, so there may be nothing to
      // remove.
      if (btm_bda_to_acl(kPeer)) btm_acl_removed(kPeer);
      btm_cb.sec.pairing_state = BTM_PAIR_STATE_IDLE;
    });
    Sent();
    SecTest::TearDown();
  }
};

TEST_F(PairTest, LegacyPinFromThePeerAskedOfTheUserAndAnswered) {
  Linked(BTM_SM4_KNOWN);
  // Events start with the event code and the parameter length: 0x16, then 6 for the address alone.
  Event("16 06 " + kA + " (PIN Code Request)");
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"pin request name peer"}));
  Btu([] {
    const uint8_t pin[4] = {'1', '2', '3', '4'};
    BTM_PINCodeReply(kPeer, BTM_SUCCESS, 4, pin, nullptr);
  });
  // Ops turns the low-byte-first opcode round: 0d04 on the wire reads 040d, PIN Code Request
  // Reply. 040e is its negative form.
  EXPECT_EQ(Ops(), (std::vector<std::string>{"040d"}));
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
  // The peer asks again: the same PIN.
  Event("16 06 " + kA);
  EXPECT_EQ(Ops(), (std::vector<std::string>{"040d"}));
  // The key arrives (combination key), the peer started: pairing ends.
  Event("18 17 " + kA + " 000102030405060708090a0b0c0d0e0f 00 (Link Key Notification, combination)");
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
  // The whole log since the first prompt is compared, so a second "pin request" line would show
  // that the repeated request had reached the user again. The order counts too: here the result
  // comes before the key.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"auth complete 0", "new link key type 0"}));
  Btu([] {
    const tBTM_SEC_DEV_REC* p = btm_find_dev(kPeer);
    EXPECT_TRUE(p->sec_flags & BTM_SEC_LINK_KEY_KNOWN);
    EXPECT_TRUE(p->sec_flags & BTM_SEC_LINK_KEY_AUTHED);
  });
  // The next Link Key Request is answered with the stored key.
  Event("17 06 " + kA);
  EXPECT_EQ(Ops(), (std::vector<std::string>{"040b"}));
}

// 0 and 17 are the nearest lengths outside the valid range. The PIN array holds 17 bytes so that
// the longer length still stays inside it.
TEST_F(PairTest, PinOutsideOneToSixteenIsARefusal) {
  for (uint8_t len : {uint8_t{0}, uint8_t{17}}) {
    SCOPED_TRACE(len);
    Linked(BTM_SM4_KNOWN);
    Event("16 06 " + kA);
    TakeLog();
    Btu([len] {
      const uint8_t pin[17] = {'1'};
      BTM_PINCodeReply(kPeer, BTM_SUCCESS, len, pin, nullptr);
      // 0x0E is the HCI error for a connection rejected for security reasons.
      EXPECT_EQ(btm_cb.acl_disc_reason, 0x0E);
    });
    EXPECT_EQ(Ops(), (std::vector<std::string>{"040e"})) << "negative reply";
    // Ends this round's pairing so that the PIN request of the next length starts from idle.
    Btu([] { btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE); });
  }
}

TEST_F(PairTest, FixedPinAnswersAtOnceAndAKeyboardThatConnectedIsRefused) {
  Linked(BTM_SM4_KNOWN);
  Btu([] {
    const uint8_t pin[4] = {'0', '0', '0', '0'};
    btm_cb.pin_type = BTM_PIN_TYPE_FIXED;
    btm_cb.pin_code_len = 4;
    std::memcpy(btm_cb.pin_code, pin, 4);
  });
  Event("16 06 " + kA);
  EXPECT_EQ(Ops(), (std::vector<std::string>{"040d"}));
  EXPECT_TRUE(TakeLog().empty()) << "the user is not asked";
  Btu([] {
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    // Back to a variable PIN; with the fixed one still set, the request could be answered from
    // pin_code and the keyboard rule would not show.
    btm_cb.pin_type = BTM_PIN_TYPE_VARIABLE;
    tBTM_SEC_DEV_REC* p = btm_find_dev(kPeer);
    // Says that the peer made the connection, which together with the keyboard class is the
    // refused case.
    p->is_originator = FALSE;
    p->dev_class[1] = 0x05;  // peripheral
    p->dev_class[2] = 0x40;  // keyboard
  });
  Event("16 06 " + kA);
  EXPECT_EQ(Ops(), (std::vector<std::string>{"040e"}));
}

// Numeric comparison and just works: the just-works flag from the IO
// capabilities and requirements, the answer without a callback.
struct CfmRow {
  const char* what;
  // HCI IO capability codes: 0 display only, 1 display with yes/no, 2 keyboard only, 3 no input or
  // output.
  uint8_t local_io;
  uint8_t peer_io;
  // Authentication requirements as sent by the peer; bit 0 asks for MITM protection, so 0x05 asks
  // for it and 0x04 does not.
  uint8_t peer_auth;
  bool callback;
  // Compared in the rows with a callback; the others are judged by auto_answer.
  uint8_t just_works;
  std::string auto_answer;  // opcode sent without a callback, "" with one
};

// Lets gtest name the row in a failure report, since the test names carry just the row's index.
void PrintTo(const CfmRow& r, std::ostream* os) { *os << r.what; }

class ConfirmTest : public PairTest, public ::testing::WithParamInterface<CfmRow> {};

TEST_P(ConfirmTest, UserConfirmation) {
  const CfmRow& r = GetParam();
  Linked(BTM_SM4_TRUE);
  Btu([&] {
    // Clears the registered entry in btm_cb; SetUp registers all callbacks again for the next
    // test.
    if (!r.callback) btm_cb.sec.api.p_sp_callback = nullptr;
    // The capability is set in both places because CbSp overwrites the stack's value with the one
    // in Answers, while a row without the callback has just loc_io_caps to go by.
    Answers().io_cap = r.local_io;
    btm_cb.devcb.loc_io_caps = r.local_io;
  });
  char rsp[64];
  // The length 9 is six address bytes, IO capability, the out-of-band flag (00, no data) and the
  // authentication requirements.
  std::snprintf(rsp, sizeof(rsp), "32 09 %s %02x 00 %02x", kA.c_str(), r.peer_io, r.peer_auth);
  Event(rsp);  // IO Capability Response: the peer starts
  // A response that arrives before any request from the controller marks the pairing as started by
  // the peer.
  EXPECT_EQ(State(), BTM_PAIR_STATE_INCOMING_SSP);
  Event("31 06 " + kA + " (IO Capability Request)");
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // 2b04 is opcode 0x042b, IO Capability Request Reply; its parameters are checked in the bonding
  // test further down.
  EXPECT_EQ(sent[0].substr(0, 4), "2b04");
  // The numeric value is little-endian: 40e20100 is 0x0001E240, or 123456.
  Event("33 0a " + kA + " 40e20100 (User Confirmation Request)");
  if (r.callback) {
    const auto log = TakeLog();
    ASSERT_FALSE(log.empty());
    // Looks at the last line alone, as the IO capability exchange has logged lines before it.
    EXPECT_EQ(log.back(), "sp confirm just_works " + std::to_string(r.just_works));
    EXPECT_TRUE(Ops().empty()) << "the user answers";
    EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_NUMERIC_CONFIRM);
    Btu([] { BTM_ConfirmReqReply(BTM_SUCCESS, kPeer); });
    EXPECT_EQ(Ops(), (std::vector<std::string>{"042c"}));
  } else {
    EXPECT_EQ(Ops(), (std::vector<std::string>{r.auto_answer}));
  }
  // Holds for a negative reply as well: the pairing stays open until the controller reports the
  // result.
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
  Event("36 07 00 " + kA + " (Simple Pairing Complete)");
  Event("18 17 " + kA + " 000102030405060708090a0b0c0d0e0f 04 (Link Key Notification, unauthenticated)");
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
}

// Just works is 0 when one side asks for MITM and both can display and confirm: IO 1 and 1 with
// 0x05. The same capabilities with 0x04 give 1, and so does a side with IO 0 or 3 even with 0x05.
// Without a callback, just works is accepted (042c) and a real comparison refused (042d). The
// descriptions contain spaces, which gtest does not allow in test names, hence the index.
INSTANTIATE_TEST_SUITE_P(
    Pairs, ConfirmTest,
    ::testing::Values(CfmRow{"both display yes/no, peer asks MITM", 1, 1, 0x05, true, 0, ""},
                      CfmRow{"both display yes/no, nobody asks MITM", 1, 1, 0x04, true, 1, ""},
                      CfmRow{"no IO on the peer", 1, 3, 0x05, true, 1, ""},
                      CfmRow{"display only here", 0, 1, 0x05, true, 1, ""},
                      CfmRow{"just works without a callback is accepted", 3, 3, 0x00, false, 1, "042c"},
                      CfmRow{"comparison without a callback is refused", 1, 1, 0x05, false, 0, "042d"}),
    [](const ::testing::TestParamInfo<CfmRow>& i) { return "row" + std::to_string(i.index); });

TEST_F(PairTest, ConfirmationRejectedSendsTheNegativeReplyWithReasonSecurity) {
  Linked(BTM_SM4_TRUE);
  Event("32 09 " + kA + " 01 00 05");
  Event("31 06 " + kA);
  // Drops the IO capability reply so that the next check sees the confirmation's answer alone.
  Sent();
  Event("33 0a " + kA + " 40e20100");
  Btu([] {
    BTM_ConfirmReqReply(BTM_ERR_PROCESSING, kPeer);
    EXPECT_EQ(btm_cb.acl_disc_reason, 0x0E);
  });
  EXPECT_EQ(Ops(), (std::vector<std::string>{"042d"}));
  // A confirmation from another peer while this one pairs is refused.
  Event("33 0a 665544332211 40e20100");
  EXPECT_EQ(Ops(), (std::vector<std::string>{"042d"}));
}

TEST_F(PairTest, PasskeyAboveSixDigitsIsRefusedAndAValidOneSent) {
  // The limit from both sides: 999999 is the largest six-digit passkey, 1000000 the first value
  // above it.
  for (uint32_t key : {1000000u, 999999u}) {
    SCOPED_TRACE(key);
    Linked(BTM_SM4_TRUE);
    Event("32 09 " + kA + " 02 00 05");
    Event("31 06 " + kA);
    Sent();
    Event("34 06 " + kA + " (User Passkey Request)");
    EXPECT_EQ(State(), BTM_PAIR_STATE_KEY_ENTRY);
    Btu([key] { BTM_PasskeyReqReply(BTM_SUCCESS, kPeer, key); });
    // 042e is User Passkey Request Reply, 042f its negative form.
    EXPECT_EQ(Ops(), (std::vector<std::string>{key > 999999 ? "042f" : "042e"}));
    Btu([] { btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE); });
    TakeLog();
  }
}

TEST_F(PairTest, IoCapabilityRequestDuringAnotherPairingOrWithPairingDisabled) {
  Linked(BTM_SM4_TRUE);
  Btu([] {
    // Written directly, so no pairing timer is involved; the pairing address must differ from
    // kPeer for the request to count as coming during another pairing.
    btm_cb.sec.pairing_state = BTM_PAIR_STATE_WAIT_LOCAL_PIN;
    BD_ADDR other = {9, 9, 9, 9, 9, 9};
    bdcpy(btm_cb.sec.pairing_bda, other);
  });
  Event("31 06 " + kA);
  // Opcode 0x0434 is the negative reply to the IO Capability Request; its 7 bytes are the address
  // and the reason.
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("3404 07 " + kA + " 38 (host busy pairing)")}));
  Btu([] {
    // The other pairing is ended first, so that the second refusal comes from the pairable mode.
    btm_cb.sec.pairing_state = BTM_PAIR_STATE_IDLE;
    BTM_SetPairableMode(FALSE, FALSE);
  });
  Event("31 06 " + kA);
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("3404 07 " + kA + " 18 (pairing not allowed)")}));
}

TEST_F(PairTest, ChangedCombinationKeyKeepsTheTypeAndAKeyWaitsForTheName) {
  // A bare record, unlike the one Linked makes: no name, no handle.
  Btu([] { btm_find_or_alloc_dev(kPeer); });
  Event("18 17 " + kA + " 000102030405060708090a0b0c0d0e0f 05 (authenticated combination)");
  EXPECT_TRUE(TakeLog().empty()) << "held until the name is known";
  Btu([] { EXPECT_TRUE(btm_find_dev(kPeer)->link_key_not_sent); });
  LinkUp(kPeer, kHandle, HCI_ROLE_SLAVE);
  Btu([] { btm_find_dev(kPeer)->hci_handle = kHandle; });
  // The length 0xff is 255: status, six address bytes and a 248-byte name field. "peer" with its
  // terminator takes 5 bytes, and the 243 left are zeros of two hex digits each.
  Event("07 ff 00 " + kA + " 7065657200" + std::string(2 * 243, '0') + " (Remote Name Request Complete)");
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"new link key type 5", "auth complete 0"}));
  Event("18 17 " + kA + " 0f0e0d0c0b0a09080706050403020100 06 (changed combination key)");
  // Type 6 says that the key changed, not how strong it is, so the record and the callback keep
  // type 5 from the first key.
  Btu([] { EXPECT_EQ(btm_find_dev(kPeer)->link_key_type, 5); });
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"auth complete 0", "new link key type 5"}));
}

TEST_F(PairTest, MissingKeyIsForgottenAndAuthenticationRetriedOnce) {
  Linked(BTM_SM4_TRUE);
  Btu([] {
    tBTM_SEC_DEV_REC* p = btm_find_dev(kPeer);
    p->sec_flags |= BTM_SEC_LINK_KEY_KNOWN;
    // Puts the record in the middle of an authentication for an access request, with CbAccess
    // waiting for the outcome.
    p->sec_state = BTM_SEC_STATE_AUTHENTICATING;
    p->security_required = BTM_SEC_IN_AUTHENTICATE;
    p->p_callback = CbAccess;
  });
  // Length 3, status 06, then the handle.
  Event("06 03 06 0100 (Authentication Complete: key missing)");
  EXPECT_EQ(Ops(), (std::vector<std::string>{"0411"})) << "authenticates once more";
  // The stored key is given up before the retry, as the peer no longer has its half.
  Btu([] { EXPECT_FALSE(btm_find_dev(kPeer)->sec_flags & BTM_SEC_LINK_KEY_KNOWN); });
  EXPECT_TRUE(TakeLog().empty());
  Event("06 03 06 0100");
  EXPECT_TRUE(Ops().empty()) << "only one retry";
  // The requester hears nothing about the first failure and gets one result after the second.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"access 10"}));
}

// The pairing timer: what each state does after 35 seconds.
struct TimeoutRow {
  const char* what;
  uint8_t state;
  // Opcodes sent when the timer runs out; empty when the stack just gives up.
  std::vector<std::string> ops;
  std::vector<std::string> log;
  uint8_t state_after;
};

void PrintTo(const TimeoutRow& r, std::ostream* os) { *os << r.what; }

class PairTimeoutTest : public PairTest, public ::testing::WithParamInterface<TimeoutRow> {};

TEST_P(PairTimeoutTest, PairingTimer) {
  const TimeoutRow& r = GetParam();
  Btu([&] {
    btm_find_or_alloc_dev(kPeer);
    bdcpy(btm_cb.sec.pairing_bda, kPeer);
    // Entering the state through this function starts the timer; the address is set beforehand
    // because the timeout handling needs to know the peer.
    btm_sec_change_pairing_state(r.state);
  });
  // 34 seconds of silence and then one more pin the limit to 35.
  Seconds(34);
  EXPECT_TRUE(Ops().empty()) << "not before 35 s";
  Seconds(1);
  EXPECT_EQ(Ops(), r.ops);
  EXPECT_EQ(TakeLog(), r.log);
  EXPECT_EQ(State(), r.state_after);
}

// A PIN timeout refuses the request, reports the failure and goes idle. Confirmation and passkey
// timeouts send the negative reply but keep their state and report nothing yet. Waiting for the
// result has no request to answer, so it just goes idle.
INSTANTIATE_TEST_SUITE_P(
    States, PairTimeoutTest,
    ::testing::Values(
        TimeoutRow{"waiting for the user's PIN", BTM_PAIR_STATE_WAIT_LOCAL_PIN, {"040e"}, {"auth complete 8"},
                   BTM_PAIR_STATE_IDLE},
        TimeoutRow{"waiting for the user's confirmation", BTM_PAIR_STATE_WAIT_NUMERIC_CONFIRM, {"042d"}, {},
                   BTM_PAIR_STATE_WAIT_NUMERIC_CONFIRM},
        TimeoutRow{"waiting for the user's passkey", BTM_PAIR_STATE_KEY_ENTRY, {"042f"}, {}, BTM_PAIR_STATE_KEY_ENTRY},
        TimeoutRow{"waiting for the result", BTM_PAIR_STATE_WAIT_AUTH_COMPLETE, {}, {}, BTM_PAIR_STATE_IDLE}),
    [](const ::testing::TestParamInfo<TimeoutRow>& i) { return "row" + std::to_string(i.index); });

// Simple Pairing Complete "pairing not allowed": the peer gets 2 s to take
// the link down itself, then this side does.
TEST_F(PairTest, PairingNotAllowedWaitsTwoSecondsForThePeersDisconnect) {
  Linked(BTM_SM4_TRUE);
  Btu([] {
    bdcpy(btm_cb.sec.pairing_bda, kPeer);
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
  });
  Event("36 07 18 " + kA + " (Simple Pairing Complete: pairing not allowed)");
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_DISCONNECT);
  TakeLog();
  Seconds(1);
  EXPECT_TRUE(Ops().empty()) << "the peer's time to disconnect";
  Seconds(1);
  // Compared in full, not by opcode, so that the handle and the reason 05 are checked too.
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0604 03 0100 05 (Disconnect: authentication failure)")}));
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
}

// A disconnection asked while this side bonds with the peer waits for the
// bonding's end; once the bonding is over it goes at once.
TEST_F(PairTest, DisconnectWhileBondingIsDeferred) {
  Linked(BTM_SM4_TRUE);
  Btu([] {
    EXPECT_EQ(BTM_SecBond(kPeer, 0, nullptr, nullptr), BTM_CMD_STARTED);
    // The bonding sent Delete Stored Link Key, and the test feeds no completion for it, so the
    // pending callback is cleared by hand.
    btm_cb.devcb.p_stored_link_key_cmpl_cb = nullptr;
  });
  Ops();
  Btu([] {
    // Besides returning busy, the call sets a flag in pairing_flags that remembers the wish to
    // disconnect.
    EXPECT_EQ(btm_sec_disconnect(kHandle, 0x13), BTM_BUSY);
    EXPECT_TRUE(btm_cb.sec.pairing_flags & BTM_PAIR_FLAGS_DISC_WHEN_DONE);
  });
  EXPECT_TRUE(Ops().empty()) << "no Disconnect during the bonding";
  Btu([] {
    // Both the global pairing state and the record's own state are set to idle before asking
    // again, since the bonding had been using both.
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    btm_find_dev(kPeer)->sec_state = BTM_SEC_STATE_IDLE;
    EXPECT_EQ(btm_sec_disconnect(kHandle, 0x13), BTM_CMD_STARTED);
  });
  EXPECT_EQ(Ops(), (std::vector<std::string>{"0406"}));
}

TEST_F(PairTest, SecondBondWhilePairingIsRefusedAndBondToAnAuthenticatedLinkIsDone) {
  Linked(BTM_SM4_TRUE);
  Btu([] {
    // An already authenticated link needs no pairing: success comes at once and nothing is sent,
    // so the opcodes below belong to the second call.
    btm_find_dev(kPeer)->sec_flags |= BTM_SEC_AUTHENTICATED;
    EXPECT_EQ(BTM_SecBond(kPeer, 0, nullptr, nullptr), BTM_SUCCESS);
    btm_find_dev(kPeer)->sec_flags &= static_cast<uint8_t>(~BTM_SEC_AUTHENTICATED);
    EXPECT_EQ(BTM_SecBond(kPeer, 0, nullptr, nullptr), BTM_CMD_STARTED);
    // The pairing begun by the call before is still running, and even the same peer is refused.
    EXPECT_EQ(BTM_SecBond(kPeer, 0, nullptr, nullptr), BTM_WRONG_MODE);
    btm_cb.devcb.p_stored_link_key_cmpl_cb = nullptr;
  });
  // Delete Stored Link Key, then Authentication Requested on the link.
  EXPECT_EQ(Ops(), (std::vector<std::string>{"0c12", "0411"}));
  EXPECT_EQ(State(), BTM_PAIR_STATE_WAIT_PIN_REQ);
  // The peer's IO capability request in this bonding: dedicated bonding with MITM.
  Event("31 06 " + kA);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // After the address come IO capability 01, no out-of-band data and requirements 03; the "orig 1"
  // logged below shows that this side started it.
  EXPECT_EQ(sent[0], H("2b04 09 " + kA + " 01 00 03"));
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"sp io request auth 3 orig 1"}));
}

// The controller refuses Authentication Requested of a bonding while an
// unconnected bonded record is in the table: the refusal ends this bonding
// (the record that is authenticating), not the other peer's, whether the
// command's parameters came back with the refusal or not.
class AuthRefusedTest : public PairTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AuthRefusedTest, RefusalEndsTheBondingThatIsAuthenticating) {
  const bool with_params = GetParam();
  const BD_ADDR other = {0x00, 0x99, 0x88, 0x77, 0x66, 0x55};
  Btu([&] {
    const LINK_KEY key = {1};
    // Has a stored key but never gets a link; the refusal must leave it idle, which is checked at
    // the end.
    ASSERT_TRUE(BTM_SecAddDevice(other, nullptr, "other", nullptr, nullptr, key, 4, 0));
  });
  Linked(BTM_SM4_TRUE);
  Btu([] {
    EXPECT_EQ(BTM_SecBond(kPeer, 0, nullptr, nullptr), BTM_CMD_STARTED);
    btm_cb.devcb.p_stored_link_key_cmpl_cb = nullptr;
  });
  EXPECT_EQ(Ops(), (std::vector<std::string>{"0c12", "0411"}));
  TakeLog();
  // With the parameters, the refusal comes as a command status for Authentication Requested
  // (0x0411). Without them, the completion is called with an invalid handle, so the bonding must
  // be found by other means than the handle.
  if (with_params)
    Status(0x0C, 0x0411);
  else
    Btu([] { btm_sec_auth_complete(BTM_SEC_INVALID_HANDLE, 0x0C); });
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
  // 12 is the refusal's status 0x0C in decimal.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"auth complete 12"}));
  Btu([&] {
    EXPECT_NE(btm_find_dev(kPeer)->sec_state, BTM_SEC_STATE_AUTHENTICATING);
    EXPECT_EQ(btm_find_dev(other)->sec_state, BTM_SEC_STATE_IDLE);
    // Shows that no trace of the refused bonding blocks a new one; what this new one sends is
    // drained below.
    EXPECT_NE(BTM_SecBond(kPeer, 0, nullptr, nullptr), BTM_WRONG_MODE) << "a new bonding is not refused as busy";
    btm_cb.devcb.p_stored_link_key_cmpl_cb = nullptr;
  });
  Sent();
}

INSTANTIATE_TEST_SUITE_P(Refused, AuthRefusedTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("WithTheCommandsParameters") : std::string("WithoutThem");
                         });

// A car kit (audio, hands-free or car audio) gets no PIN asked ahead: the
// controller is set to authenticate every link instead (once); any other
// class, and its minor class without the audio major, gets the PIN asked.
TEST_F(PairTest, CarKitClassSkipsThePinPrefetch) {
  struct Row {
    const char* what;
    uint8_t dc[3];
    bool carkit;
  };
  // The second byte holds the major class: 0x04 is audio, 0x02 phone. The third holds the minor
  // class in its upper six bits: 0x08 is hands-free, 0x20 car audio. The low two bits do not
  // count, so 0x23 is treated as 0x20.
  const Row rows[] = {
      {"audio, hands-free", {0x20, 0x04, 0x08}, true},
      {"audio, car audio", {0x20, 0x04, 0x20}, true},
      {"audio, car audio, low bits set", {0x20, 0x04, 0x23}, true},
      {"audio, headset", {0x20, 0x04, 0x04}, false},
      {"phone with the hands-free minor bits", {0x20, 0x02, 0x08}, false},
  };
  // Carried across the rows: the first car kit expects the write (0c20), the two after it expect
  // none.
  bool auth_enable_written = false;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    BOOLEAN got = TRUE;
    Btu([&] {
      tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(kPeer);
      std::memcpy(p->dev_class, r.dc, 3);
      // Flags and state are reset around each call so that no row inherits the pairing of the one
      // before.
      btm_cb.sec.pairing_flags = 0;
      got = btm_sec_check_prefetch_pin(p);
      btm_cb.sec.pairing_state = BTM_PAIR_STATE_IDLE;
    });
    EXPECT_EQ(got, r.carkit ? FALSE : TRUE);
    const std::vector<std::string> ops = Ops();
    const bool wrote = std::find(ops.begin(), ops.end(), "0c20") != ops.end();
    if (r.carkit) {
      EXPECT_EQ(wrote, !auth_enable_written) << "Write Authentication Enable once";
      auth_enable_written = true;
      EXPECT_TRUE(TakeLog().empty());
    } else {
      EXPECT_FALSE(wrote);
      // The name is empty because this record was made without Linked.
      EXPECT_EQ(TakeLog(), (std::vector<std::string>{"pin request name "}));
    }
  }
}

// The controller goes down (gone, or reset) while a bonding reads the
// peer's name before any link exists: the pairing ends, its timer with it.
class DeviceDownTest : public PairTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeviceDownTest, ControllerGoingDownEndsThePairing) {
  const bool absent = GetParam();
  Btu([] {
    // Without a link or a known name the bonding starts by reading the peer's name, so the
    // controller goes down at the earliest stage.
    EXPECT_EQ(BTM_SecBond(kPeer, 0, nullptr, nullptr), BTM_CMD_STARTED);
    btm_cb.devcb.p_stored_link_key_cmpl_cb = nullptr;
  });
  // Delete Stored Link Key, then the name read that learns the peer's support.
  EXPECT_EQ(Ops(), (std::vector<std::string>{"0c12", "0419"}));
  ASSERT_EQ(State(), BTM_PAIR_STATE_GET_REM_NAME);
  Btu([absent] {
    if (absent) {
      btm_dev_absent();
    } else {
      BTM_DeviceReset(nullptr);
    }
  });
  EXPECT_EQ(State(), BTM_PAIR_STATE_IDLE);
  Btu([] {
    // An address of all FF is what pairing_bda holds when nobody is being paired.
    static constexpr BD_ADDR none = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(btm_cb.sec.pairing_bda, none, BD_ADDR_LEN), 0);
    EXPECT_EQ(btm_cb.sec.pairing_flags, 0);
    EXPECT_FALSE(btm_cb.sec.pairing_tle.in_use) << "the pairing timer runs on";
    // The reset path may leave this timer running, and SecTest's own TearDown stops just the
    // pairing and collision timers.
    btu_stop_timer(&btm_cb.devcb.reset_timer);
  });
  const std::vector<std::string> ops = Ops();
  if (!absent) {
    // 0c03 is the HCI Reset command, expected when the device is reset; for a controller that is
    // gone the opcodes are not compared.
    EXPECT_EQ(ops, (std::vector<std::string>{"0c03"}));
  }
  // The pairing ends silently: no authentication result reaches the application.
  EXPECT_TRUE(TakeLog().empty());
}

INSTANTIATE_TEST_SUITE_P(Down, DeviceDownTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("ControllerGone") : std::string("ControllerReset");
                         });

}  // namespace
}  // namespace btm_test
