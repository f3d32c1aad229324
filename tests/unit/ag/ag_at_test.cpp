// The gateway's own AT handling over an HFP connection: every command of
// the table, good and malformed, with the bytes the gateway answers and the
// event it reports; then the HSP commands, the bounds of a line, and the
// results and indicators the upper layer sends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/unit/ag/ag_fixture.h"

namespace ag_test {
namespace {

constexpr uint32_t kFeatures = 0x101E7;  // the adapter's features with three-way calling
const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";

struct AtRow {
  const char* name;
  const char* line;
  std::string answer;
  int event;     // -1: none
  int num = -1;  // the event's number, -1: not checked
  const char* str = nullptr;
};

std::ostream& operator<<(std::ostream& os, const AtRow& r) { return os << r.name; }

const std::string kCind =
    "\r\n+CIND: (\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0-3)),(\"signal\",(0-6)),(\"roam\",(0,1)),"
    "(\"battchg\",(0-5)),(\"callheld\",(0-2)),(\"bearer\",(0-7))\r\n";

const AtRow kHfpRows[] = {
    {"BrsfAnswersLocalFeaturesBelow0x800", "AT+BRSF=63\r", "\r\n+BRSF: 487\r\n" + kOk, -1},
    {"BrsfLowerCaseAccepted", "at+brsf=63\r", "\r\n+BRSF: 487\r\n" + kOk, -1},
    {"BrsfOutOfRange", "AT+BRSF=32768\r", kError, -1},
    {"VgsInRange", "AT+VGS=7\r", kOk, BTA_AG_SPK_EVT, 7},
    {"VgsAboveRange", "AT+VGS=16\r", kError, -1},
    {"VgsWithoutValue", "AT+VGS\r", kError, -1},
    {"VgsNotANumber", "AT+VGS=x\r", kError, -1},
    {"VgsTestForm", "AT+VGS=?\r", kError, -1},
    {"VgmInRange", "AT+VGM=15\r", kOk, BTA_AG_MIC_EVT, 15},
    {"CindTestAnswersDescription", "AT+CIND=?\r", kCind + kOk, -1},
    {"CindReadLeftToUpperLayer", "AT+CIND?\r", "", BTA_AG_AT_CIND_EVT},
    {"CindSetRefused", "AT+CIND=1\r", kError, -1},
    {"CmerOpensServiceLevel", "AT+CMER=3,0,0,1\r", kOk, BTA_AG_CONN_EVT},
    {"CmerMissingIndicatorSwitch", "AT+CMER=3,0,0\r", kError, -1},
    {"CmerFifthField", "AT+CMER=3,0,0,1,5\r", kError, -1},
    {"CmerNegativeMode", "AT+CMER=-1,0,0,1\r", kError, -1},
    {"ChldTestWithoutEnhancedCallControlOfPeer", "AT+CHLD=?\r", "\r\n+CHLD: (0,1,2,3,4)\r\n" + kOk, BTA_AG_CONN_EVT},
    {"ChldSetReported", "AT+CHLD=1\r", "", BTA_AG_AT_CHLD_EVT, -1, "1"},
    {"ChldIndexNeedsPeerEnhancedCallControl", "AT+CHLD=12\r", kError, -1},
    {"DialNumber", "ATD5551234;\r", "", BTA_AG_AT_D_EVT, -1, "5551234;"},
    {"DialMemory", "ATD>12;\r", "", BTA_AG_AT_D_EVT, -1, ">12;"},
    {"DialMemoryNotDigits", "ATD>1x\r", kError, -1},
    {"DialVoiceNeedsBothFeatures", "ATDV\r", kError, -1},
    {"DialBadCharacters", "ATDabc\r", kError, -1},
    {"DialEmpty", "ATD\r", kError, -1},
    {"Answer", "ATA\r", kOk, BTA_AG_AT_A_EVT},
    {"AnswerWithArgument", "ATA1\r", kError, -1},
    {"HangUp", "AT+CHUP\r", kOk, BTA_AG_AT_CHUP_EVT},
    {"ClipOn", "AT+CLIP=1\r", kOk, -1},
    {"ClipOutOfRange", "AT+CLIP=2\r", kError, -1},
    {"CcwaOn", "AT+CCWA=1\r", kOk, -1},
    {"CmeeOn", "AT+CMEE=1\r", kOk, -1},
    {"VtsOneCharacter", "AT+VTS=5\r", kOk, BTA_AG_AT_VTS_EVT, -1, "5"},
    {"VtsTwoCharacters", "AT+VTS=55\r", kError, -1},
    {"BinpNeedsVoiceTagFeature", "AT+BINP=1\r", kError, -1},
    {"Bldn", "AT+BLDN\r", "", BTA_AG_AT_BLDN_EVT},
    {"Bvra", "AT+BVRA=1\r", kOk, BTA_AG_AT_BVRA_EVT, 1},
    {"Nrec", "AT+NREC=0\r", kOk, BTA_AG_AT_NREC_EVT, 0},
    {"NrecOnRefused", "AT+NREC=1\r", kError, -1},
    {"Cnum", "AT+CNUM\r", "", BTA_AG_AT_CNUM_EVT},
    {"BtrhRead", "AT+BTRH?\r", "", BTA_AG_AT_BTRH_EVT, 3},
    {"BtrhSet", "AT+BTRH=1\r", "\r\n+BTRH: 1\r\n" + kOk, BTA_AG_AT_BTRH_EVT, 1},
    {"BtrhOutOfRange", "AT+BTRH=3\r", kError, -1},
    {"Clcc", "AT+CLCC\r", "", BTA_AG_AT_CLCC_EVT},
    {"CopsSet", "AT+COPS=3,0\r", kOk, -1},
    {"CopsRead", "AT+COPS?\r", "", BTA_AG_AT_COPS_EVT},
    {"BiaEmptyFieldsKept", "AT+BIA=0,,1\r", kOk, -1},
    {"BiaBadValue", "AT+BIA=2\r", kError, -1},
    {"BiaTwoDigits", "AT+BIA=00\r", kError, -1},
    {"BiaMoreThanTwentyIndicators", "AT+BIA=1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\r", kError, -1},
    {"Cbc", "AT+CBC=50\r", kOk, BTA_AG_AT_CBC_EVT, 50},
    {"CbcOutOfRange", "AT+CBC=101\r", kError, -1},
    {"BccNoAnswer", "AT+BCC\r", "", -1},
    {"BcsNoAnswer", "AT+BCS=1\r", "", -1},
    {"BacNoAnswer", "AT+BAC=1,2\r", "", -1},
    {"UnknownAnsweredError", "AT+XYZ=1\r", kError, -1},
    {"EscapeEndsLineAsUnknown", "AT+VGS=1\x1b", kError, -1},
    {"TwoCharacterLineIgnored", "AT\r", "", -1},
    {"NotAtIgnored", "HELLO\r", "", -1},
    {"EndedByLineFeed", "AT+VGS=3\n", kOk, BTA_AG_SPK_EVT, 3},
};

class AgHfpAtTest : public AgTest, public ::testing::WithParamInterface<AtRow> {
 protected:
  void SetUp() override {
    AgTest::SetUp();
    handle_ = Register(0x60, kFeatures);
    ASSERT_EQ(handle_, 1);
    port_ = Incoming(handle_, BTA_AG_HFP);
    ASSERT_NE(port_, 0);
    ASSERT_EQ(Scb(handle_)->state, BTA_AG_OPEN_ST);
    TakeEvents();
  }
  uint16_t handle_ = 0, port_ = 0;
};

TEST_P(AgHfpAtTest, AnswerAndEvent) {
  const AtRow& r = GetParam();
  EXPECT_EQ(Peer(port_, r.line), r.answer);
  const auto events = TakeEvents();
  if (r.event < 0) {
    EXPECT_TRUE(events.empty()) << "event " << int(events.empty() ? 0 : events[0].first);
    return;
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, r.event);
  if (r.num >= 0) {
    EXPECT_EQ(events[0].second.val.num, r.num);
  }
  if (r.str != nullptr) {
    EXPECT_STREQ(events[0].second.val.str, r.str);
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, AgHfpAtTest, ::testing::ValuesIn(kHfpRows),
                         [](const auto& info) { return std::string(info.param.name); });

using AgAtTest = AgHfpAtTest;

// A line longer than the parser's buffer is answered once with an error and
// skipped to its end; the next line is served as usual.
TEST_F(AgAtTest, OverlongLineAnsweredOnceAndSkipped) {
  const std::string longline = "AT+VGS=" + std::string(2000, '7') + "\r";
  EXPECT_EQ(Peer(port_, longline + "AT+VGS=4\r"), kError + kOk);
  const auto ev = TakeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second.val.num, 4);
}

// A line split over several reads is one command; two commands in one read
// are two.
TEST_F(AgAtTest, LinesAcrossAndWithinReads) {
  EXPECT_EQ(Peer(port_, "AT+V"), "");
  EXPECT_EQ(Peer(port_, "GS=5\rATA\r"), kOk + kOk);
  EXPECT_EQ(TakeEvents().size(), 2u);
}

// With +CMEE on, errors are +CME ERROR codes.
TEST_F(AgAtTest, ExtendedErrorsAfterCmee) {
  EXPECT_EQ(Peer(port_, "AT+CMEE=1\r"), kOk);
  EXPECT_EQ(Peer(port_, "AT+BINP=1\r"), "\r\n+CME ERROR: 4\r\n");
  EXPECT_EQ(Peer(port_, "ATDabc\r"), "\r\n+CME ERROR: 27\r\n");
  EXPECT_EQ(Peer(port_, "AT+VTS=55\r"), "\r\n+CME ERROR: 25\r\n");
  EXPECT_EQ(Peer(port_, "AT+BIA=5\r"), "\r\n+CME ERROR: 21\r\n");
}

// Indicators: nothing before +CMER; call and call set-up follow the
// results; +BIA cannot switch call, call set-up or call held off.
TEST_F(AgAtTest, CallIndicatorsFollowResults) {
  tBTA_AG_RES_DATA d{};
  BTA_AgResult(handle_, BTA_AG_OUT_CALL_ALERT_RES, &d);
  Pump();
  EXPECT_EQ(Written(port_), "") << "no indicators before AT+CMER";
  EXPECT_EQ(Peer(port_, "AT+CMER=3,0,0,1\r"), kOk);
  EXPECT_EQ(Peer(port_, "AT+BIA=0,0,0\r"), kOk);
  BTA_AgResult(handle_, BTA_AG_CALL_CANCEL_RES, &d);
  Pump();
  EXPECT_EQ(Written(port_), "\r\n+CIEV: 2,0\r\n");
  d.ind_id = 3;
  d.ind_value = 1;
  BTA_AgResult(handle_, BTA_AG_IND_RES, &d);
  Pump();
  EXPECT_EQ(Written(port_), "") << "service was switched off by +BIA";
  d.ind_id = 2;
  BTA_AgResult(handle_, BTA_AG_IND_RES, &d);
  Pump();
  EXPECT_EQ(Written(port_), "\r\n+CIEV: 2,1\r\n");
}

// An incoming call with no SCO (no in-band ring here): indicators, RING and
// +CLIP, repeated on the ring timer until answered.
TEST_F(AgAtTest, IncomingCallRingsWithCallerIdUntilAnswered) {
  EXPECT_EQ(Peer(port_, "AT+CMER=3,0,0,1\r"), kOk);
  EXPECT_EQ(Peer(port_, "AT+CLIP=1\r"), kOk);
  Scb(handle_)->inband_enabled = 0;
  tBTA_AG_RES_DATA d{};
  std::snprintf(d.str, sizeof d.str, "\"5551234\"");
  d.num = 300;  // no valid type: 129
  BTA_AgResult(handle_, BTA_AG_IN_CALL_RES, &d);
  Pump();
  EXPECT_EQ(Written(port_), "\r\n+CIEV: 2,1\r\n\r\nRING\r\n\r\n+CLIP: \"5551234\",129\r\n");
  EXPECT_NE(Calls().find("timer start 0x0513 4000"), std::string::npos);
  bta_ag_timer_cback(&Scb(handle_)->act_timer);
  Pump();
  EXPECT_EQ(Written(port_), "\r\nRING\r\n\r\n+CLIP: \"5551234\",129\r\n");
  EXPECT_EQ(Peer(port_, "ATA\r"), kOk);
  tBTA_AG_RES_DATA answered{};
  BTA_AgResult(handle_, BTA_AG_IN_CALL_CONN_RES, &answered);
  Pump();
  EXPECT_EQ(Written(port_), "\r\n+CIEV: 1,1\r\n\r\n+CIEV: 2,0\r\n");
  EXPECT_NE(Calls().find("timer stop 0x0513"), std::string::npos);
}

// A result with a text longer than its field is cut, not read past.
TEST_F(AgAtTest, UnformattedTextResult) {
  tBTA_AG_RES_DATA d{};
  std::memset(d.str, 'x', sizeof d.str);  // no terminator
  d.ok_flag = BTA_AG_OK_DONE;
  BTA_AgResult(handle_, BTA_AG_UNAT_RES, &d);
  Pump();
  EXPECT_EQ(Written(port_), "\r\n" + std::string(BTA_AG_AT_MAX_LEN, 'x') + "\r\n" + kOk);
}

// HSP: the button press, and gains written with an equals sign.
TEST_F(AgTest, HeadsetCommandsAndGains) {
  const uint16_t h = Register(0x20, kFeatures);
  const uint16_t port = Incoming(h, BTA_AG_HSP);
  ASSERT_NE(port, 0);
  TakeEvents();
  EXPECT_EQ(Peer(port, "AT+CKPD=200\r"), kOk);
  auto ev = TakeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, BTA_AG_AT_CKPD_EVT);
  EXPECT_EQ(Peer(port, "AT+CKPD=201\r"), kError);
  EXPECT_EQ(Peer(port, "AT+BRSF=1\r"), kError) << "not a headset command";
  tBTA_AG_RES_DATA d{};
  d.num = 9;
  BTA_AgResult(h, BTA_AG_SPK_RES, &d);
  Pump();
  EXPECT_EQ(Written(port), "\r\n+VGS= 9\r\n");
}

// HSP in-band ringing: an incoming call opens the SCO first; a headset
// older than 1.2 then gets RING once the SCO is up, a 1.2 headset none (it
// rings in band); with the SCO already up, or in-band ringing off, RING
// goes out at once. Only RING: a headset has no caller id.
struct HeadsetRingRow {
  const char* name;
  uint16_t hsp_version;
  uint8_t inband;
  bool sco_first;          // the SCO is up before the call
  const char* before_sco;  // written at the result
  const char* after_sco;   // written when the SCO comes up
};
std::ostream& operator<<(std::ostream& os, const HeadsetRingRow& r) { return os << r.name; }
class AgHeadsetRingTest : public AgTest, public ::testing::WithParamInterface<HeadsetRingRow> {};

TEST_P(AgHeadsetRingTest, IncomingCallRingsAfterTheScoByVersion) {
  const HeadsetRingRow& r = GetParam();
  const uint16_t h = Register(0x20, kFeatures);
  const uint16_t port = Incoming(h, BTA_AG_HSP);
  ASSERT_NE(port, 0);
  Scb(h)->hsp_version = r.hsp_version;
  Scb(h)->inband_enabled = r.inband;
  if (r.sco_first) {
    BTA_AgAudioOpen(h);
    Pump();
    ScoUp();
    Written(port);
  }
  TakeEvents();
  D().calls.clear();
  tBTA_AG_RES_DATA d{};
  std::snprintf(d.str, sizeof d.str, "\"5551234\"");
  BTA_AgResult(h, BTA_AG_IN_CALL_RES, &d);
  Pump();
  EXPECT_EQ(Written(port), r.before_sco);
  const bool opens = r.inband && !r.sco_first;
  EXPECT_EQ(Calls().find("BTM_CreateSco orig=1") != std::string::npos, opens);
  if (opens) {
    ScoUp();
    EXPECT_EQ(Written(port), r.after_sco);
  }
  EXPECT_EQ(Scb(h)->post_sco, BTA_AG_POST_SCO_NONE);
}

const HeadsetRingRow kHeadsetRingRows[] = {
    {"Headset10InBand", BTA_AG_HSP_VERSION_1_0, 1, false, "", "\r\nRING\r\n"},
    {"Headset12InBand", BTA_AG_HSP_VERSION_1_2, 1, false, "", ""},
    {"InBandOff", BTA_AG_HSP_VERSION_1_0, 0, false, "\r\nRING\r\n", ""},
    {"ScoAlreadyUp", BTA_AG_HSP_VERSION_1_0, 1, true, "\r\nRING\r\n", ""},
};
INSTANTIATE_TEST_SUITE_P(Ring, AgHeadsetRingTest, ::testing::ValuesIn(kHeadsetRingRows),
                         [](const auto& info) { return std::string(info.param.name); });

// With the feature for unknown commands they go to the upper layer, which
// answers them.
TEST_F(AgTest, UnknownCommandsToUpperLayer) {
  const uint16_t h = Register(0x40, kFeatures | BTA_AG_FEAT_UNAT);
  const uint16_t port = Incoming(h, BTA_AG_HFP);
  ASSERT_NE(port, 0);
  TakeEvents();
  EXPECT_EQ(Peer(port, "AT+XYZ=1\r"), "");
  const auto ev = TakeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, BTA_AG_AT_UNAT_EVT);
  EXPECT_STREQ(ev[0].second.val.str, "+XYZ=1");
  tBTA_AG_RES_DATA d{};
  std::snprintf(d.str, sizeof d.str, "+XYZ: 1");
  d.ok_flag = BTA_AG_OK_DONE;
  BTA_AgResult(h, BTA_AG_UNAT_RES, &d);
  Pump();
  EXPECT_EQ(Written(port), "\r\n+XYZ: 1\r\n" + kOk);
}

}  // namespace
}  // namespace ag_test

namespace ag_test {
namespace {

// In-band ringing: an incoming call on an HFP connection without SCO opens
// the SCO first and rings once it is up; a call end while the SCO closes
// waits for it, and a new call meanwhile rings after it (post-SCO actions
// 2, 5 and 6).
TEST_F(AgAtTest, InbandRingWaitsForScoAndCallEndWaitsForItsClose) {
  EXPECT_EQ(Peer(port_, "AT+CMER=3,0,0,1\r"), kOk);
  EXPECT_EQ(Peer(port_, "AT+CLIP=1\r"), kOk);
  Scb(handle_)->inband_enabled = 1;
  Scb(handle_)->peer_version = BTA_AG_VERSION_1_5;
  tBTA_AG_RES_DATA d{};
  std::snprintf(d.str, sizeof d.str, "\"5551234\"");
  d.num = 145;
  D().calls.clear();
  BTA_AgResult(handle_, BTA_AG_IN_CALL_RES, &d);
  Pump();
  EXPECT_EQ(Written(port_), "\r\n+CIEV: 2,1\r\n") << "no RING before the SCO is up";
  EXPECT_NE(Calls().find("BTM_CreateSco orig=1"), std::string::npos);
  EXPECT_EQ(Scb(handle_)->post_sco, BTA_AG_POST_SCO_RING);
  ScoUp();
  EXPECT_EQ(Written(port_), "\r\nRING\r\n\r\n+CLIP: \"5551234\",145\r\n");
  // The call ends: the SCO closes first.
  tBTA_AG_RES_DATA none{};
  BTA_AgResult(handle_, BTA_AG_END_CALL_RES, &none);
  Pump();
  EXPECT_EQ(Scb(handle_)->post_sco, BTA_AG_POST_SCO_CALL_END);
  EXPECT_EQ(Written(port_), "");
  // A new call before the SCO is down waits too.
  BTA_AgResult(handle_, BTA_AG_IN_CALL_RES, &d);
  Pump();
  EXPECT_EQ(Scb(handle_)->post_sco, BTA_AG_POST_SCO_CALL_END_INCALL);
  EXPECT_EQ(Written(port_), "");
  ScoDown();
  // The end's indicator (call set-up back to 0), the new call's, and the
  // SCO opened again for its ring.
  EXPECT_EQ(Written(port_), "\r\n+CIEV: 2,0\r\n\r\n+CIEV: 2,1\r\n");
  EXPECT_EQ(Scb(handle_)->post_sco, BTA_AG_POST_SCO_RING);
  EXPECT_EQ(bta_ag_cb.sco.state, BTA_AG_SCO_OPENING_ST);
}

}  // namespace
}  // namespace ag_test
