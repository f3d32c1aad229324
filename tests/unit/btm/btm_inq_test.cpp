// Inquiry and remote names against the scripted controller: the filter and
// inquiry commands, result processing (repeats, RSSI updates, the maximum
// count with the host's own cancel, the full database), refused starts that
// leave no busy state behind, and remote-name requests with their guard.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_int.h"
#include "stack/btu/btu.h"
#include "stack/btu/hcimsgs.h"
#include "tests/support/pool_hog.h"
#include "tests/unit/btm/btm_fixture.h"

namespace btm_test {
namespace {

// Plays both sides of an inquiry: the tests call the stack inside Btu(), answer as the controller
// with Complete, Status and Event, and then compare two records. One is the list from Sent(),
// which holds the commands sent since the previous Sent() as plain hex; the other is g_log, where
// the four callbacks below write one line per call. Order matters in both, so a test that does not
// care about earlier output calls Sent() or clears g_log before the step it checks. Most inquiry
// tests begin with StartInquiry, which leaves the stack with an Inquiry command sent and no
// results yet.
std::vector<std::string> g_log;

// Prints the bytes in stored order, so {00,11,22,33,44,01} gives "001122334401". Events and
// commands carry the same address reversed, as 014433221100; keep the two forms apart when adding
// expectations.
std::string Addr(const uint8_t* a) {
  char s[16];
  std::snprintf(s, sizeof(s), "%02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return s;
}

// The " eir" suffix is added when the stack passes a non-null EIR pointer, which lets a test tell
// an extended result from a plain RSSI one.
void ResultCb(tBTM_INQ_RESULTS* r, const uint8_t* eir) {
  g_log.push_back("result " + Addr(r->remote_bd_addr) + " rssi " + std::to_string(r->rssi) +
                  (eir ? " eir" : ""));
}
// The status is logged in decimal and is the stack's own code, not the HCI one: an HCI refusal
// with 0x0C (12) appears as "complete 10 0".
void CmplCb(void* p) {
  const tBTM_INQUIRY_CMPL* c = static_cast<tBTM_INQUIRY_CMPL*>(p);
  g_log.push_back("complete " + std::to_string(c->status) + " " + std::to_string(c->num_resp));
}
// "db add" also covers an entry that was updated: a device reported again with a stronger RSSI
// logs a second "db add" for the same address.
void ChangeCb(void* p, BOOLEAN is_new) {
  g_log.push_back(std::string(is_new ? "db add " : "db remove ") +
                  Addr(static_cast<tBTM_INQ_INFO*>(p)->results.remote_bd_addr));
}
// The text is built from the reported length, not from a terminating zero, because a name that
// fills the whole field may have none.
void NameCb(void* p) {
  const tBTM_REMOTE_DEV_NAME* n = static_cast<tBTM_REMOTE_DEV_NAME*>(p);
  g_log.push_back("name " + std::to_string(n->status) + " " + std::to_string(n->length) + " '" +
                  std::string(reinterpret_cast<const char*>(n->remote_bd_name), n->length) + "'");
}

// One response of an Inquiry Result with RSSI: the address 00:11:22:33:44:nn,
// page-scan repetition mode R1, class 0x5A020C, clock offset 0x1234.
std::string RssiResponse(uint8_t last, int8_t rssi) {
  char s[80];
  // The cast keeps the RSSI at two hex digits: -60 becomes c4. Without it the negative value would
  // be widened to int and printed as ffffffc4, making the response three bytes too long.
  std::snprintf(s, sizeof(s), "%02x4433221100 01 00 0c025a 3412 %02x", last, static_cast<uint8_t>(rssi));
  return s;
}
// An Inquiry Result with RSSI event holding the responses.
Bytes RssiEvent(const std::vector<std::pair<uint8_t, int8_t>>& responses) {
  std::string hex;
  for (const auto& r : responses) hex += RssiResponse(r.first, r.second);
  Bytes params = Hex(hex);
  // The response count goes in front of the responses. Each response is 14 bytes (6 address, 1
  // repetition mode, 1 reserved, 3 class, 2 clock offset, 1 RSSI), so two of them give 02 followed
  // by 28 bytes.
  params.insert(params.begin(), static_cast<uint8_t>(responses.size()));
  return zml::test::EventBytes(0x22, params);
}

// Adds the database-change callback to the base fixture, so additions and evictions land in g_log
// between the result lines and their relative order can be checked.
class InqTest : public BtmTest {
 protected:
  void SetUp() override {
    BtmTest::SetUp();
    // The log is a namespace-level variable and outlives a single test, so it is emptied before
    // ChangeCb can write to it.
    g_log.clear();
    Btu([] { BTM_InquiryRegisterForChanges(ChangeCb); });
  }
  void TearDown() override {
    // Unregisters while the stack is still there to take the call, hence before the base class
    // tears it down.
    Btu([] { BTM_InquiryRegisterForChanges(nullptr); });
    BtmTest::TearDown();
  }
  // Starts a general inquiry without filter and answers the filter step;
  // checks the two commands.
  void StartInquiry(uint8_t max_resps, uint8_t report_dup) {
    // Value initialisation leaves filter_cond_type at 0, no filter, so the filter step consists of
    // the clearing command alone.
    tBTM_INQ_PARMS parms{};
    parms.mode = BTM_GENERAL_INQUIRY;
    parms.duration = 5;
    parms.max_resps = max_resps;
    parms.report_dup = report_dup;
    Btu([&] { EXPECT_EQ(BTM_StartInquiry(&parms, ResultCb, CmplCb), BTM_CMD_STARTED); });
    EXPECT_EQ(Sent(), (std::vector<std::string>{H("050c 02 01 (inquiry result) 00 (all devices)")}));
    // The Inquiry command is held back until the filter command is answered; without this Complete
    // the second Sent() would be empty.
    Complete(0x0C05, {0x00});
    // The last byte stays 00 even when max_resps is 2 or 3: the limit is not handed to the
    // controller. The stack counts the responses itself and sends Inquiry Cancel when the count is
    // reached.
    EXPECT_EQ(Sent(), (std::vector<std::string>{H("0104 05 338b9e (GIAC) 05 (duration) 00 (no limit)")}));
  }
};

// With a filter condition the start takes three commands, and each answer to 0x0C05 releases the
// next: clear the filter, set the condition, send the Inquiry.
TEST_F(InqTest, FilterConditionIsClearedThenSetBeforeTheInquiry) {
  tBTM_INQ_PARMS parms{};
  parms.mode = BTM_LIMITED_INQUIRY;
  parms.duration = 8;
  parms.filter_cond_type = BTM_FILTER_COND_DEVICE_CLASS;
  // The class and mask are given most significant byte first and sent reversed: 5A 02 0C goes out
  // as 0c025a and FF FF FC as fcffff.
  const uint8_t cond[6] = {0x5A, 0x02, 0x0C, 0xFF, 0xFF, 0xFC};  // class, then mask
  std::memcpy(parms.filter_cond, cond, sizeof(cond));
  Btu([&] { EXPECT_EQ(BTM_StartInquiry(&parms, ResultCb, CmplCb), BTM_CMD_STARTED); });
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("050c 02 01 00")}));
  Complete(0x0C05, {0x00});
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{H("050c 08 01 (inquiry result) 01 (class) 0c025a (class) fcffff (mask)")}));
  Complete(0x0C05, {0x00});
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0104 05 008b9e (LIAC) 08 00")}));
  Btu([] { EXPECT_EQ(BTM_IsInquiryActive(), BTM_LIMITED_INQUIRY_ACTIVE); });
  // The controller's own Inquiry Complete ends the inquiry here, so the completion callback comes
  // straight from this event, with no responses counted.
  Event("01 01 00 (Inquiry Complete, success)");
  EXPECT_EQ(g_log, (std::vector<std::string>{"complete 0 0"}));
  Btu([] { EXPECT_EQ(BTM_IsInquiryActive(), 0); });
}

// One inquiry and its expected trace. The outer vector of events lists HCI events, the inner one
// the responses packed into that event as pairs of last address byte and RSSI, so a row can place
// a repeat in the same event or in a later one.
struct ResultRow {
  const char* name;
  uint8_t max_resps;
  uint8_t report_dup;
  std::vector<std::vector<std::pair<uint8_t, int8_t>>> events;
  std::vector<std::string> log;         // callbacks, in order
  std::vector<std::string> after;       // commands the results made the stack send
};

class InqResultTest : public InqTest, public ::testing::WithParamInterface<ResultRow> {};

TEST_P(InqResultTest, ResultsAreReportedAsTheRulesSay) {
  const ResultRow& row = GetParam();
  StartInquiry(row.max_resps, row.report_dup);
  for (const auto& ev : row.events) Event(RssiEvent(ev));
  // The rows are compared without H(), so their commands must already be plain lower-case hex.
  EXPECT_EQ(Sent(), row.after);
  EXPECT_EQ(g_log, row.log);
}

// Opcode 0x0402 with its low byte first, then a parameter length of zero.
const std::string kCancel = "020400";  // Inquiry Cancel

// With report_dup set, a known device is reported again if its RSSI rose: -60 then -50 gives a
// second result, while -60 again or -70 gives none. With report_dup clear the rise to -50 is
// dropped as well. In the last row max_resps is 2, so devices 01 and 02 are reported, one cancel
// goes out, and both 03 from the same event and 04 from the next event are ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, InqResultTest,
    ::testing::Values(
        ResultRow{"DuplicateReportedOnce", 0, 1,
                  {{{0x01, -60}}, {{0x01, -60}}, {{0x01, -70}}},
                  {"result 001122334401 rssi -60", "db add 001122334401"},
                  {}},
        ResultRow{"RssiRiseWithUpdateFlagReportedAgain", 0, 1,
                  {{{0x01, -60}}, {{0x01, -50}}},
                  {"result 001122334401 rssi -60", "db add 001122334401", "result 001122334401 rssi -50",
                   "db add 001122334401"},
                  {}},
        ResultRow{"RssiRiseWithoutUpdateFlagIsARepeat", 0, 0,
                  {{{0x01, -60}}, {{0x01, -50}}},
                  {"result 001122334401 rssi -60", "db add 001122334401"},
                  {}},
        ResultRow{"RepeatInTheSameEventIsDropped", 0, 1,
                  {{{0x01, -60}, {0x02, -61}, {0x01, -60}}},
                  {"result 001122334401 rssi -60", "db add 001122334401", "result 001122334402 rssi -61",
                   "db add 001122334402"},
                  {}},
        ResultRow{"MaximumCountCancelsAndStopsTheEvent", 2, 1,
                  {{{0x01, -60}, {0x02, -61}, {0x03, -62}}, {{0x04, -63}}},
                  {"result 001122334401 rssi -60", "db add 001122334401", "result 001122334402 rssi -61",
                   "db add 001122334402"},
                  {kCancel}}),
    [](const ::testing::TestParamInfo<ResultRow>& info) { return std::string(info.param.name); });

// Reaching the maximum does not finish the inquiry by itself. The stack stays active after sending
// the cancel, and the Command Complete for 0x0402 triggers the completion callback. Four responses
// arrive but the count is 3, because the fourth is past the limit.
TEST_F(InqTest, CancelAfterTheMaximumCompletesWithTheCountOnItsAnswer) {
  StartInquiry(3, 0);
  Event(RssiEvent({{0x01, -60}, {0x02, -61}, {0x03, -62}, {0x04, -63}}));
  EXPECT_EQ(Sent(), (std::vector<std::string>{kCancel}));
  Btu([] { EXPECT_NE(BTM_IsInquiryActive(), 0) << "the inquiry ends with its cancel's answer"; });
  Complete(0x0402, {0x00});
  ASSERT_FALSE(g_log.empty());
  EXPECT_EQ(g_log.back(), "complete 0 3");
  Btu([] { EXPECT_EQ(BTM_IsInquiryActive(), 0); });
}

TEST_F(InqTest, FortyFirstDeviceEvictsTheOldestEntry) {
  StartInquiry(0, 0);
  // Fills the database with last address bytes 1 up to BTM_INQ_DB_SIZE. The newcomer used below
  // ends in 0x41, which is 65, so the size must stay under 65 or that device would count as a
  // repeat instead of a new one.
  for (uint8_t i = 1; i <= BTM_INQ_DB_SIZE; ++i) Event(RssiEvent({{i, -60}}));
  Btu([] {
    EXPECT_EQ(BTM_ReadNumInqDbEntries(), BTM_INQ_DB_SIZE);
    // Make device 8's report the oldest one.
    for (tINQ_DB_ENT& e : btm_cb.btm_inq_vars.inq_db) e.time_of_resp = 1000;
    // With the other entries set to 1000 and this one to 10, only the age can single out device 8;
    // it is neither the first nor the last one added, so choosing by position would fail the test.
    for (tINQ_DB_ENT& e : btm_cb.btm_inq_vars.inq_db)
      if (e.inq_info.results.remote_bd_addr[5] == 0x08) e.time_of_resp = 10;
  });
  // Filling the database logged a result and an add for each device; they are dropped so that the
  // next comparison sees the eviction alone.
  g_log.clear();
  Event(RssiEvent({{0x41, -55}}));
  // The evicted entry is announced before the new device's result, and the result comes before its
  // "db add".
  EXPECT_EQ(g_log, (std::vector<std::string>{"db remove 001122334408", "result 001122334441 rssi -55",
                                             "db add 001122334441"}));
  // The neighbour 07 must still be found and the count must be unchanged, which shows that exactly
  // one entry made room.
  Btu([] {
    const BD_ADDR gone = {0x00, 0x11, 0x22, 0x33, 0x44, 0x08};
    const BD_ADDR kept = {0x00, 0x11, 0x22, 0x33, 0x44, 0x07};
    EXPECT_EQ(BTM_InqDbRead(gone), nullptr);
    EXPECT_NE(BTM_InqDbRead(kept), nullptr);
    EXPECT_EQ(BTM_ReadNumInqDbEntries(), BTM_INQ_DB_SIZE);
  });
}

// The responses arrive as -80, -40, -60 and are read back as -40, -60, -80, strongest first, once
// Inquiry Complete has been handled.
TEST_F(InqTest, ResultsAreSortedByRssiWhenTheInquiryCompletes) {
  StartInquiry(0, 0);
  Event(RssiEvent({{0x01, -80}, {0x02, -40}, {0x03, -60}}));
  Event("01 01 00");
  Btu([] {
    std::vector<int> order;
    // BTM_InqNextResult takes the entry just visited and returns null after the last one, which
    // ends the walk.
    for (tBTM_INQ_INFO* p = BTM_InqFirstResult(); p; p = BTM_InqNextResult(p)) order.push_back(p->results.rssi);
    EXPECT_EQ(order, (std::vector<int>{-40, -60, -80}));
  });
}

TEST_F(InqTest, ShortResponseIsDroppedWithoutReadingPastTheEvent) {
  StartInquiry(0, 0);
  // An Extended Inquiry Result is checked only for its fixed 15 bytes by the
  // dispatcher; this one claims two responses, the second is cut short.
  Event(zml::test::EventBytes(0x2F, Hex("02 014433221100 01 00 0c025a 3412 c4 (no EIR) 02443322")));
  // The first response is complete and is reported with RSSI c4, which is -60. The second has 4 of
  // its 14 bytes and must leave neither a result nor a database entry.
  EXPECT_EQ(g_log, (std::vector<std::string>{"result 001122334401 rssi -60 eir", "db add 001122334401"}));
}

// One start that must fail, with the code it returns. When exhaust_command_pool is set, the
// arguments are valid and the failure comes from having no buffer for the filter command.
struct RefusalRow {
  const char* name;
  tBTM_INQ_PARMS parms;
  bool exhaust_command_pool;
  uint8_t result;
};

class InqRefusalTest : public InqTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(InqRefusalTest, RefusedStartLeavesNoBusyState) {
  const RefusalRow& row = GetParam();
  {
    // The hog lives in an inner block so that its buffers are back before StartInquiry below,
    // which needs them for its own commands.
    zml::test::PoolHog hog;
    if (row.exhaust_command_pool) hog = zml::test::PoolHog::Pool(HCI_CMD_POOL_ID);
    Btu([&] { EXPECT_EQ(BTM_StartInquiry(&row.parms, ResultCb, CmplCb), row.result); });
  }
  // Both flags are checked because the start passes through the filter step: a leftover in either
  // one could block later inquiries.
  Btu([] {
    EXPECT_EQ(BTM_IsInquiryActive(), 0);
    EXPECT_FALSE(btm_cb.btm_inq_vars.inqfilt_active);
  });
  // Drops whatever the refused start may have left, since StartInquiry compares the complete list
  // of sent commands.
  Sent();
  StartInquiry(0, 0);  // accepted, not answered busy
}

// Leaves max_resps and report_dup at 0; tests that need another duration overwrite it afterwards.
tBTM_INQ_PARMS Parms(uint8_t mode, uint8_t filter) {
  tBTM_INQ_PARMS p{};
  p.mode = mode;
  p.duration = 5;
  p.filter_cond_type = filter;
  return p;
}

// The first two rows are turned down for their arguments while the pool is free. The third has
// acceptable arguments and differs in the exhausted pool, so its result comes from the missing
// buffer.
INSTANTIATE_TEST_SUITE_P(Table, InqRefusalTest,
                         ::testing::Values(RefusalRow{"ModeAboveLimited", Parms(2, 0), false, BTM_ILLEGAL_VALUE},
                                           RefusalRow{"FilterTypeAboveAddress", Parms(0, 3), false,
                                                      BTM_ILLEGAL_VALUE},
                                           RefusalRow{"FilterCommandNotBuilt", Parms(0, 0), true,
                                                      BTM_NO_RESOURCES}),
                         [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

TEST_F(InqTest, InquiryRefusedByTheControllerEndsWithFailureAndAllowsTheNext) {
  StartInquiry(0, 0);
  // A failed Command Status means that no Inquiry Complete event will follow, so the stack has to
  // end the inquiry and call back at this point.
  Status(0x0C, 0x0401);  // Command Disallowed
  EXPECT_EQ(g_log, (std::vector<std::string>{"complete 10 0"}));
  Btu([] { EXPECT_EQ(BTM_IsInquiryActive(), 0); });
  // Repeats the whole start sequence; it would get BTM_BUSY if the refused inquiry had left its
  // state behind.
  StartInquiry(0, 0);
}

TEST_F(InqTest, SecondInquiryIsBusyAndCancelSendsInquiryCancel) {
  StartInquiry(0, 0);
  tBTM_INQ_PARMS parms = Parms(0, 0);
  Btu([&] {
    EXPECT_EQ(BTM_StartInquiry(&parms, ResultCb, CmplCb), BTM_BUSY);
    // A cancel by the caller clears the active state at once, before the controller has answered.
    // This differs from the cancel at the maximum count, which stays active until the answer and
    // then calls back.
    EXPECT_EQ(BTM_CancelInquiry(), BTM_SUCCESS);
    EXPECT_EQ(BTM_IsInquiryActive(), 0);
  });
  EXPECT_EQ(Sent(), (std::vector<std::string>{kCancel}));
  // The late answer to the cancel must not be taken for the end of an inquiry, which would produce
  // a completion line.
  Complete(0x0402, {0x00});
  EXPECT_TRUE(g_log.empty()) << "a cancelled inquiry has no completion callback";
}

// The maximum delay comes before the minimum, as in BTM_SetPeriodicInquiryMode and in the command
// bytes.
struct PeriodicRow {
  const char* name;
  uint8_t mode, duration;
  uint16_t max_delay, min_delay;
  uint8_t result;
};

class PeriodicArgsTest : public InqTest, public ::testing::WithParamInterface<PeriodicRow> {};

TEST_P(PeriodicArgsTest, PeriodsAndDurationAreChecked) {
  const PeriodicRow& row = GetParam();
  tBTM_INQ_PARMS parms = Parms(row.mode, 0);
  parms.duration = row.duration;
  Btu([&] { EXPECT_EQ(BTM_SetPeriodicInquiryMode(&parms, row.max_delay, row.min_delay, ResultCb), row.result); });
  // A refused call must stop before the filter step, so there is no command at all and no active
  // state to undo.
  if (row.result != BTM_CMD_STARTED) {
    EXPECT_TRUE(Sent().empty());
    Btu([] { EXPECT_EQ(BTM_IsInquiryActive(), 0); });
    return;
  }
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("050c 02 01 00")}));
  Complete(0x0C05, {0x00});
  char want[64];
  // Builds the nine parameter bytes with 16-bit values low byte first. The accepted row (maximum
  // 10, minimum 6, duration 4) gives 0a00 0600 338b9e 04 00.
  std::snprintf(want, sizeof want, "0304 09 %02x%02x %02x%02x 338b9e %02x 00", row.max_delay & 0xFF,
                row.max_delay >> 8, row.min_delay & 0xFF, row.min_delay >> 8, row.duration);
  EXPECT_EQ(Sent(), (std::vector<std::string>{H(want)}));
  Btu([] {
    EXPECT_EQ(BTM_IsInquiryActive(), BTM_PERIODIC_INQUIRY_ACTIVE | BTM_GENERAL_INQUIRY_ACTIVE);
    // BTM_SUCCESS here does not mean that the inquiry stopped: the state is still non-zero
    // afterwards, and BTM_CancelPeriodicInquiry is what clears it.
    EXPECT_EQ(BTM_CancelInquiry(), BTM_SUCCESS) << "a periodic inquiry is not cancelled this way";
    EXPECT_NE(BTM_IsInquiryActive(), 0);
    EXPECT_EQ(BTM_CancelPeriodicInquiry(), BTM_SUCCESS);
    EXPECT_EQ(BTM_IsInquiryActive(), 0);
  });
  // The single command shows that the earlier BTM_CancelInquiry sent nothing.
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0404 00 (Exit Periodic Inquiry Mode)")}));
}

// The accepted row shows the required order, duration below minimum below maximum: 4 < 6 < 10.
// DurationAbove48 uses delays of 60 and 100 so that the order holds and the limit of 48 alone
// refuses it. A minimum of 1 leaves no room for a non-zero duration below it, and 0xFFFF leaves
// none for a larger maximum, so those two rows break the order as well.
INSTANTIATE_TEST_SUITE_P(
    Table, PeriodicArgsTest,
    ::testing::Values(PeriodicRow{"Accepted", 0, 4, 10, 6, BTM_CMD_STARTED},
                      PeriodicRow{"ModeAboveLimited", 2, 4, 10, 6, BTM_ILLEGAL_VALUE},
                      PeriodicRow{"ZeroDuration", 0, 0, 10, 6, BTM_ILLEGAL_VALUE},
                      PeriodicRow{"DurationAbove48", 0, 49, 100, 60, BTM_ILLEGAL_VALUE},
                      PeriodicRow{"DurationNotBelowMinimum", 0, 6, 10, 6, BTM_ILLEGAL_VALUE},
                      PeriodicRow{"MinimumOfOne", 0, 1, 10, 1, BTM_ILLEGAL_VALUE},
                      PeriodicRow{"MinimumFFFF", 0, 4, 0xFFFF, 0xFFFF, BTM_ILLEGAL_VALUE},
                      PeriodicRow{"MaximumNotAboveMinimum", 0, 4, 6, 6, BTM_ILLEGAL_VALUE}),
    [](const ::testing::TestParamInfo<PeriodicRow>& info) { return std::string(info.param.name); });

TEST_F(InqTest, SimplePairingStopsTheInquiryUntilCleared) {
  // The flag has to be set for btm_inq_stop_on_ssp to act; with it clear the call leaves a running
  // inquiry alone.
  Btu([] { btm_cb.btm_inq_vars.no_inc_ssp = TRUE; });
  StartInquiry(0, 0);
  Btu([] { btm_inq_stop_on_ssp(); });
  EXPECT_EQ(Sent(), (std::vector<std::string>{kCancel}));
  Complete(0x0402, {0x00});
  // Unlike a cancel by the caller, a stop for simple pairing does report completion, once the
  // controller has answered the cancel.
  EXPECT_EQ(g_log, (std::vector<std::string>{"complete 0 0"}));
  tBTM_INQ_PARMS parms = Parms(0, 0);
  // No inquiry is active now, yet the start is still refused: the block lasts until
  // btm_inq_clear_ssp, not until the inquiry ends.
  Btu([&] { EXPECT_EQ(BTM_StartInquiry(&parms, ResultCb, CmplCb), BTM_BUSY) << "simple pairing runs"; });
  EXPECT_TRUE(Sent().empty());
  Btu([] { btm_inq_clear_ssp(); });
  StartInquiry(0, 0);
}

TEST_F(InqTest, SimplePairingDuringTheFilterStepEndsTheInquiryAtOnce) {
  Btu([] { btm_cb.btm_inq_vars.no_inc_ssp = TRUE; });
  tBTM_INQ_PARMS parms = Parms(0, 0);
  Btu([&] { EXPECT_EQ(BTM_StartInquiry(&parms, ResultCb, CmplCb), BTM_CMD_STARTED); });
  Sent();
  // The filter command is still unanswered, so there is no Inquiry to cancel. Its answer then
  // finds simple pairing running and ends the start with a failure line instead of sending the
  // Inquiry.
  Btu([] { btm_inq_stop_on_ssp(); });
  Complete(0x0C05, {0x00});
  EXPECT_TRUE(Sent().empty()) << "no Inquiry while simple pairing runs";
  EXPECT_EQ(g_log, (std::vector<std::string>{"complete 10 0"}));
  Btu([] {
    btm_inq_clear_ssp();
    EXPECT_EQ(BTM_IsInquiryActive(), 0);
  });
}

TEST_F(InqTest, WithoutTheNoIncomingFlagSimplePairingLeavesTheInquiry) {
  StartInquiry(0, 0);
  Btu([] {
    btm_inq_stop_on_ssp();
    EXPECT_EQ(BTM_IsInquiryActive(), BTM_GENERAL_INQUIRY_ACTIVE);
  });
  // Neither a cancel nor any other command may go out, and the inquiry must still count as active.
  EXPECT_TRUE(Sent().empty());
}

// ---------------------------------------------------------------------------
// Remote names.

TEST_F(InqTest, NameRequestUsesTheInquiryRecordAndDeliversTheName) {
  StartInquiry(0, 0);
  Event(RssiEvent({{0x01, -60}}));
  const BD_ADDR peer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
  Btu([&] { EXPECT_EQ(BTM_ReadRemoteDeviceName(peer, NameCb), BTM_CMD_STARTED); });
  // The repetition mode and clock offset come from the inquiry result: offset 0x1234 with the
  // valid bit 0x8000 added is 0x9234, sent as 3492.
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("1904 0a 014433221100 01 (R1) 00 (mode) 3492 (offset, valid)")}));
  // One name request at a time: a second is refused even for the same peer.
  Btu([&] { EXPECT_EQ(BTM_ReadRemoteDeviceName(peer, NameCb), BTM_BUSY); });
  g_log.clear();
  Bytes params = Hex("00 014433221100");
  const std::string name = "Phone B";
  params.insert(params.end(), name.begin(), name.end());
  // Seven bytes of status and address are followed by the fixed 248-byte name field. The zero
  // padding is what ends the name, giving the reported length 7 for "Phone B".
  params.resize(7 + 248, 0);
  Event(zml::test::EventBytes(0x07, params));
  EXPECT_EQ(g_log, (std::vector<std::string>{"name 0 7 'Phone B'"}));
}

TEST_F(InqTest, NameRequestToTheCarKitPrefixUsesR2) {
  const BD_ADDR kit = {0x00, 0x1F, 0x65, 0x01, 0x02, 0x03};
  Btu([&] {
    // Fills a database entry by hand with repetition mode 1, so that the 02 in the command can be
    // seen to override the stored value because of the address prefix.
    btm_cb.btm_inq_vars.inq_db[0].in_use = TRUE;
    bdcpy(btm_cb.btm_inq_vars.inq_db[0].inq_info.results.remote_bd_addr, kit);
    btm_cb.btm_inq_vars.inq_db[0].inq_info.results.page_scan_rep_mode = 1;
    EXPECT_EQ(BTM_ReadRemoteDeviceName(kit, NameCb), BTM_CMD_STARTED);
  });
  // The entry's clock offset is zero, but it comes from a record, so the valid bit is still set:
  // 0x8000, sent as 0080.
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("1904 0a 030201651f00 02 (R2) 00 0080")}));
  Btu([] { BTM_CancelRemoteDeviceName(); });
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("1a04 06 030201651f00")}));
  // The cancelled request still ends through the controller's name event. Its failure status 02
  // reaches the callback as status 9 with an empty name.
  Event(zml::test::EventBytes(0x07, Hex("02 (no connection) 030201651f00")));
  EXPECT_EQ(g_log, (std::vector<std::string>{"name 9 0 ''"}));
}

TEST_F(InqTest, NameLongerThanTheFieldIsCutAndTimeoutFails) {
  const BD_ADDR peer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x02};
  Btu([&] { EXPECT_EQ(BTM_ReadRemoteDeviceName(peer, NameCb), BTM_CMD_STARTED); });
  // Without an inquiry record the request falls back to R1 and an offset of 0000, without the
  // valid bit.
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("1904 0a 024433221100 01 00 0000")}));
  Status(0x00, 0x0419);
  // 248 name bytes without a terminating zero.
  Bytes params = Hex("00 024433221100");
  params.resize(7 + 248, 'n');
  Event(zml::test::EventBytes(0x07, params));
  ASSERT_EQ(g_log.size(), 1u);
  // With no terminating zero the length must stop at the field size of 248. The prefix is enough
  // here; the rest of the line is the 248 letters.
  EXPECT_EQ(g_log[0].substr(0, 10), "name 0 248");

  g_log.clear();
  Btu([&] { EXPECT_EQ(BTM_ReadRemoteDeviceName(peer, NameCb), BTM_CMD_STARTED); });
  Sent();
  Status(0x00, 0x0419);  // pending: the answer never comes
  // Checks both sides of the limit: one second before the timeout nothing is logged, and the next
  // second delivers the failure.
  Seconds(BTM_RMT_NAME_TIMEOUT - 1);
  EXPECT_TRUE(g_log.empty());
  Seconds(1);
  EXPECT_EQ(g_log, (std::vector<std::string>{"name 9 0 ''"}));
  Btu([&] { EXPECT_EQ(BTM_ReadRemoteDeviceName(peer, NameCb), BTM_CMD_STARTED) << "not busy after the timeout"; });
  Sent();
}

TEST_F(InqTest, NameRequestNotSentLeavesNothingPending) {
  const BD_ADDR peer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x04};
  {
    zml::test::PoolHog hog = zml::test::PoolHog::Pool(HCI_CMD_POOL_ID);
    Btu([&] { EXPECT_EQ(BTM_ReadRemoteDeviceName(peer, NameCb), BTM_NO_RESOURCES); });
  }
  // Waits out the full guard time: a guard started for the unsent request would log a "name 9"
  // line here.
  Seconds(BTM_RMT_NAME_TIMEOUT);
  EXPECT_TRUE(g_log.empty()) << "no callback for a request never sent";
  Btu([&] { EXPECT_EQ(BTM_ReadRemoteDeviceName(peer, NameCb), BTM_CMD_STARTED) << "not busy"; });
  Sent();
  Status(0x00, 0x0419);
}

TEST_F(InqTest, NameRequestRefusedByTheControllerFailsAtOnce) {
  const BD_ADDR peer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x03};
  Btu([&] { EXPECT_EQ(BTM_ReadRemoteDeviceName(peer, NameCb), BTM_CMD_STARTED); });
  Sent();
  // After a failed Command Status no name event will come, so the callback must run now and not
  // wait for the guard.
  Status(0x0C, 0x0419);
  EXPECT_EQ(g_log, (std::vector<std::string>{"name 9 0 ''"}));
}

// A refused name request of another origin (the security manager asking a
// connected peer) leaves the application's request to another peer pending.
TEST_F(InqTest, RefusalOfAnotherPeersNameRequestLeavesTheApplicationsPending) {
  const BD_ADDR peer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x03};
  const BD_ADDR other = {0x00, 0x11, 0x22, 0x33, 0x44, 0x04};
  Btu([&] { EXPECT_EQ(BTM_ReadRemoteDeviceName(peer, NameCb), BTM_CMD_STARTED); });
  LinkUp(other, 0x0005, HCI_ROLE_MASTER);
  // Sends the HCI command directly, as another part of the stack would, so the application's
  // request state knows nothing of it.
  Btu([&] { EXPECT_TRUE(btsnd_hcic_rmt_name_req(other, 1, 0, 0)); });
  EXPECT_EQ(Sent().size(), 1u) << "a connected peer's name request is no page";
  Status(0x00, 0x0419);  // the application's, accepted
  // A Command Status carries the opcode but no address, and both commands share 0x0419. The stack
  // has to match the answers to the requests by order: the first belongs to the application, the
  // second to the other peer.
  Status(0x0C, 0x0419);  // the other, refused
  EXPECT_TRUE(g_log.empty()) << "the application's request is still pending";
  Bytes params = Hex("00 034433221100");
  const std::string name = "Phone C";
  params.insert(params.end(), name.begin(), name.end());
  params.resize(7 + 248, 0);
  // The name event does carry the address, and it completes the application's request as if the
  // refusal had not happened.
  Event(zml::test::EventBytes(0x07, params));
  EXPECT_EQ(g_log, (std::vector<std::string>{"name 0 7 'Phone C'"}));
  Btu([&] { btm_acl_removed(other); });
  Sent();
}

}  // namespace
}  // namespace btm_test
