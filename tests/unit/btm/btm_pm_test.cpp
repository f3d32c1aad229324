// Power modes against the scripted controller: the merge of two clients'
// requests (matrix, ranges, incompatible ranges, FORCE), one command at a
// time with stored requests sent after the pending Command Status,
// subrating stored on a parked link and sent once with the next sniff,
// leaving and re-entering sniff for a FORCE range, the client status
// callbacks and the reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_int.h"
#include "tests/unit/btm/btm_fixture.h"

namespace btm_test {
namespace {

// Checks how power mode requests turn into HCI commands and client callbacks. A request made with
// Set() either sends a command, is stored, or needs nothing, and its return code says which.
// Status() then plays the Command Status that frees the way for the next stored request, and
// Event() plays the Mode Change (event 14) that moves a link to its new mode; a step such as
// leaving park before sniff needs both. The fixture brings up kPeer on handle 1 and registers
// client 0, and the tests that need a second link put kPeer2 on handle 2.
const BD_ADDR kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const BD_ADDR kPeer2 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
std::vector<std::string> g_log;

// Logs the last address byte in decimal, so kPeer (0x55) reads "pm 85". In the expectations below,
// status 0 and 2 follow Mode Changes to active and sniff, 5 an accepted command, 6 a failed one
// and 4 a subrating event.
void PmCb(const BD_ADDR bda, uint8_t status, uint16_t value, uint8_t hci_status) {
  g_log.push_back("pm " + std::to_string(bda[5]) + " status " + std::to_string(status) + " value " +
                  std::to_string(value) + " hci " + std::to_string(hci_status));
}

// The maximum comes before the minimum. The default attempt 4 and timeout 1 are the trailing 0400
// 0100 in the expected Sniff Mode commands.
tBTM_PM_PWR_MD Md(uint8_t mode, uint16_t max, uint16_t min, uint16_t attempt = 4, uint16_t timeout = 1) {
  return tBTM_PM_PWR_MD{max, min, attempt, timeout, mode};
}

// The link comes up before the registration, and client 0 alone has a callback, so the lines in
// g_log are those sent to client 0.
class PmTest : public BtmTest {
 protected:
  void SetUp() override {
    BtmTest::SetUp();
    g_log.clear();
    LinkUp(kPeer, 0x0001, HCI_ROLE_MASTER);
    Btu([this] { ASSERT_EQ(BTM_PmRegister(BTM_PM_REG_SET | BTM_PM_REG_NOTIF, &id0_, PmCb), BTM_SUCCESS); });
  }
  // Registers without BTM_PM_REG_NOTIF, which is why a null callback is accepted. Kept out of
  // SetUp because a second client changes how requests merge.
  void Register1() {
    Btu([this] { ASSERT_EQ(BTM_PmRegister(BTM_PM_REG_SET, &id1_, nullptr), BTM_SUCCESS); });
  }
  // Returns the immediate answer: BTM_CMD_STARTED when a command went out, BTM_CMD_STORED when the
  // request has to wait, BTM_SUCCESS when the link already satisfies it.
  uint8_t Set(uint8_t id, const BD_ADDR bda, tBTM_PM_PWR_MD md) {
    uint8_t r = 0xFF;
    BD_ADDR a;
    bdcpy(a, bda);
    Btu([&] { r = BTM_SetPowerMode(id, a, &md); });
    return r;
  }
  uint8_t id0_ = 0xFF;
  uint8_t id1_ = 0xFF;
};

struct MergeRow {
  const char* name;
  tBTM_PM_PWR_MD client1;  // asked first
  tBTM_PM_PWR_MD client0;  // asked second
  uint8_t result;          // of the second request
  std::vector<std::string> sent;
};

class PmMergeTest : public PmTest, public ::testing::WithParamInterface<MergeRow> {};

TEST_P(PmMergeTest, TwoClientsMergeIntoOneSetting) {
  const MergeRow& row = GetParam();
  Register1();
  // A registered client that has not asked for anything counts as wanting active mode, so the
  // first request waits until client 0 agrees to a low-power mode.
  EXPECT_EQ(Set(id1_, kPeer, row.client1), BTM_CMD_STORED) << "client 0 still wants the link active";
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Set(id0_, kPeer, row.client0), row.result);
  std::vector<std::string> want;
  for (const std::string& s : row.sent) want.push_back(H(s));
  EXPECT_EQ(Sent(), want);
}

// When the modes differ, the preferred mode's own range is used. Equal modes are intersected:
// 600..200 and 800..400 give the smaller maximum 600 and the larger minimum 400, with attempt
// max(2, 6) = 6 and timeout max(8, 3) = 8. Ranges 300..200 and 800..400 would give maximum 300
// below minimum 400, so nothing is sent. A FORCE request skips the merge and goes out with its own
// range.
INSTANTIATE_TEST_SUITE_P(
    Table, PmMergeTest,
    ::testing::Values(
        MergeRow{"SniffIsPreferredToPark", Md(BTM_PM_MD_PARK, 100, 50), Md(BTM_PM_MD_SNIFF, 800, 400),
                 BTM_CMD_STARTED, {"0308 0a 0100 2003 (max 800) 9001 (min 400) 0400 0100"}},
        MergeRow{"ParkIsPreferredToHold", Md(BTM_PM_MD_PARK, 200, 100), Md(BTM_PM_MD_HOLD, 1000, 500),
                 BTM_CMD_STARTED, {"0508 06 0100 c800 6400 (Park State 200/100)"}},
        MergeRow{"TwoSniffRangesCombine", Md(BTM_PM_MD_SNIFF, 600, 200, 2, 8), Md(BTM_PM_MD_SNIFF, 800, 400, 6, 3),
                 BTM_CMD_STARTED, {"0308 0a 0100 5802 (600) 9001 (400) 0600 0800 (the larger attempt and timeout)"}},
        MergeRow{"DisjointSniffRangesKeepTheLinkActive", Md(BTM_PM_MD_SNIFF, 300, 200),
                 Md(BTM_PM_MD_SNIFF, 800, 400), BTM_CMD_STORED, {}},
        MergeRow{"ForceWins", Md(BTM_PM_MD_SNIFF, 800, 400), Md(BTM_PM_MD_SNIFF | BTM_PM_MD_FORCE, 100, 50),
                 BTM_CMD_STARTED, {"0308 0a 0100 6400 3200 0400 0100"}}),
    [](const ::testing::TestParamInfo<MergeRow>& info) { return std::string(info.param.name); });

TEST_F(PmTest, RequestWhileAnotherLinkHasACommandPendingIsSentAfterItsStatus) {
  LinkUp(kPeer2, 0x0002, HCI_ROLE_MASTER);
  EXPECT_EQ(Set(id0_, kPeer, Md(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0308 0a 0100 2003 9001 0400 0100")}));
  EXPECT_EQ(Set(id0_, kPeer2, Md(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STORED);
  EXPECT_TRUE(Sent().empty()) << "one mode command at a time";
  // Opcode 0x0803 is accepted for the first link; this answer, not the later Mode Change, lets the
  // second link's stored request go.
  Status(0x00, 0x0803);
  EXPECT_EQ(g_log, (std::vector<std::string>{"pm 85 status 5 value 0 hci 0"}));
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0308 0a 0200 2003 9001 0400 0100")}));
  Event("14 06 00 0100 02 2003 (sniff, interval 800)");
  EXPECT_EQ(g_log.back(), "pm 85 status 2 value 800 hci 0");
  uint8_t mode = 0xFF;
  Btu([&] { EXPECT_EQ(BTM_ReadPowerMode(kPeer, &mode), BTM_SUCCESS); });
  EXPECT_EQ(mode, BTM_PM_MD_SNIFF);
  // The interval of 800 lies within 400..900, so no command is needed, and the call succeeds
  // although the second link's command is still unanswered.
  EXPECT_EQ(Set(id0_, kPeer, Md(BTM_PM_MD_SNIFF, 900, 400)), BTM_SUCCESS) << "already in range";
}

TEST_F(PmTest, RequestStoredForALinkThatWentDownIsNotSent) {
  LinkUp(kPeer2, 0x0002, HCI_ROLE_MASTER);
  EXPECT_EQ(Set(id0_, kPeer, Md(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  EXPECT_EQ(Set(id0_, kPeer2, Md(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STORED);
  Sent();
  // The link goes down while its request is stored. The Command Status for the other link must
  // then find nothing left to send.
  Btu([] { btm_acl_removed(kPeer2); });
  Status(0x00, 0x0803);
  EXPECT_TRUE(Sent().empty()) << "nothing for the link that is gone";
  // A new link in the same entry starts active with nothing stored.
  const BD_ADDR peer3 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x77};
  LinkUp(peer3, 0x0003, HCI_ROLE_MASTER);
  uint8_t mode = 0xFF;
  Btu([&] { EXPECT_EQ(BTM_ReadPowerMode(peer3, &mode), BTM_SUCCESS); });
  EXPECT_EQ(mode, BTM_PM_MD_ACTIVE);
}

// The link whose command is pending goes down: the answer to that command
// still lets another link's stored request go out.
TEST_F(PmTest, StoredRequestOfAnotherLinkGoesWhenThePendingLinkDrops) {
  LinkUp(kPeer2, 0x0002, HCI_ROLE_MASTER);
  EXPECT_EQ(Set(id0_, kPeer, Md(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  EXPECT_EQ(Set(id0_, kPeer2, Md(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STORED);
  Sent();
  Btu([] { btm_acl_removed(kPeer); });
  // The answer arrives for a link that no longer exists, yet it must still end the wait, or the
  // stored request for kPeer2 would stay stuck.
  Status(0x00, 0x0803);
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Ten hex digits cover the opcode, the length and the handle, which is enough to identify the
  // link.
  EXPECT_EQ(sent[0].substr(0, 10), H("0308 0a 0200")) << "Sniff Mode for the other link";
}

// A FORCE request stored in the first slot still wins when the stored
// requests are sent; a forced hold, like any hold, lasts once.
TEST_F(PmTest, StoredForceInTheFirstSlotWinsAndAForcedHoldLastsOnce) {
  Register1();
  LinkUp(kPeer2, 0x0002, HCI_ROLE_MASTER);
  // Keeps a command pending on the other link so that both requests for kPeer below are stored and
  // get merged later, when the answer comes.
  EXPECT_EQ(Set(id0_, kPeer2, Md(BTM_PM_MD_SNIFF | BTM_PM_MD_FORCE, 800, 400)), BTM_CMD_STARTED);
  Sent();
  EXPECT_EQ(Set(id1_, kPeer, Md(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STORED);
  // The range 100..50 does not overlap client 1's 800..400, so without FORCE the merge would leave
  // the link active and send nothing.
  EXPECT_EQ(Set(id0_, kPeer, Md(BTM_PM_MD_SNIFF | BTM_PM_MD_FORCE, 100, 50)), BTM_CMD_STORED);
  Status(0x00, 0x0803);
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0308 0a 0100 6400 (max 100) 3200 (min 50) 0400 0100")}));
  Status(0x00, 0x0803);

  // A forced hold on the second link: its end makes the request active.
  Event("14 06 00 0200 00 0000 (the second link active)");
  Sent();
  EXPECT_EQ(Set(id0_, kPeer2, Md(BTM_PM_MD_HOLD | BTM_PM_MD_FORCE, 1000, 500)), BTM_CMD_STARTED);
  Sent();
  Status(0x00, 0x0801);
  Event("14 06 00 0200 01 e803 (hold)");
  Event("14 06 00 0200 00 0000 (active again)");
  // Entry 1 belongs to the second link. If its request still said hold, returning to active would
  // put the link on hold again.
  Btu([this] {
    EXPECT_EQ(btm_cb.pm_mode_db[1].req_mode[id0_].mode, BTM_PM_MD_ACTIVE) << "the hold does not come back";
  });
  Sent();
}

TEST_F(PmTest, FailedModeCommandIsReportedAndTheNextStoredOneTried) {
  LinkUp(kPeer2, 0x0002, HCI_ROLE_MASTER);
  EXPECT_EQ(Set(id0_, kPeer, Md(BTM_PM_MD_HOLD, 1000, 500)), BTM_CMD_STARTED);
  EXPECT_EQ(Set(id0_, kPeer2, Md(BTM_PM_MD_PARK, 200, 100)), BTM_CMD_STORED);
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0108 06 0100 e803 f401 (Hold Mode)")}));
  Status(0x0C, 0x0801);
  // For a refused command the HCI code is passed on unchanged in the last argument, 0x0C being 12,
  // and the value stays 0.
  EXPECT_EQ(g_log, (std::vector<std::string>{"pm 85 status 6 value 0 hci 12"}));
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0508 06 0200 c800 6400")}));
}

TEST_F(PmTest, SubratingStoredOnAParkedLinkGoesOutOnceWithTheNextSniff) {
  Event("14 06 00 0100 03 (park) 6400");
  g_log.clear();
  Btu([] {
    // Subrating cannot go out while the link is parked, so the parameters are kept. The second
    // call names a peer without a link and is refused.
    EXPECT_EQ(BTM_SetSsrParams(kPeer, 0x0320, 0x0002, 0x0004), BTM_CMD_STORED);
    EXPECT_EQ(BTM_SetSsrParams(kPeer2, 1, 1, 1), BTM_UNKNOWN_ADDR);
  });
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Set(id0_, kPeer, Md(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  // Park cannot change to sniff directly. The request reports started, but the first command
  // leaves park and the sniff request waits for the Mode Change to active.
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0608 02 0100 (Exit Park State first)")}));
  Status(0x00, 0x0806);
  Event("14 06 00 0100 00 (active) 0000");
  // The stored subrating goes ahead of the Sniff Mode command: 0x0320 is sent as 2003, then 2 and
  // 4.
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("1108 08 0100 2003 0200 0400 (Sniff Subrating)"),
                                              H("0308 0a 0100 2003 9001 0400 0100")}));
  Status(0x00, 0x0803);
  Event("14 06 00 0100 02 2003");
  Event("14 06 00 0100 00 0000");
  EXPECT_EQ(Set(id0_, kPeer, Md(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0308 0a 0100 2003 9001 0400 0100")})) << "subrating sent once";
  // Subrating event: in effect when the receive latency differs from the interval.
  g_log.clear();
  // Both latencies are 0x0640, or 1600, which matches no interval set in this test, so the
  // callback gets value 1.
  Event("2e 0b 00 0100 4006 4006 0200 0400");
  EXPECT_EQ(g_log, (std::vector<std::string>{"pm 85 status 4 value 1 hci 0"}));
}

TEST_F(PmTest, ForceRangeOutsideTheCurrentIntervalLeavesAndReentersSniff) {
  Event("14 06 00 0100 02 2003 (sniff, interval 800)");
  g_log.clear();
  // The current interval of 800 equals the upper limit of the range, and the limits are inclusive,
  // so even a forced request needs no command.
  EXPECT_EQ(Set(id0_, kPeer, Md(BTM_PM_MD_SNIFF | BTM_PM_MD_FORCE, 800, 700)), BTM_SUCCESS);
  // The interval 800 is outside 400..200, and it is not changed in place: the link leaves sniff
  // first and enters it again with the new range after the Mode Change.
  EXPECT_EQ(Set(id0_, kPeer, Md(BTM_PM_MD_SNIFF | BTM_PM_MD_FORCE, 400, 200)), BTM_CMD_STARTED);
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0408 02 0100 (Exit Sniff Mode)")}));
  Status(0x00, 0x0804);
  Event("14 06 00 0100 00 0000");
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0308 0a 0100 9001 c800 0400 0100")}));
  // Status 5 acknowledges the Exit Sniff command and status 0 reports active. The new Sniff Mode
  // command has no answer yet and so adds no line.
  EXPECT_EQ(g_log, (std::vector<std::string>{"pm 85 status 5 value 0 hci 0", "pm 85 status 0 value 0 hci 0"}));
}

TEST_F(PmTest, RefusalsAndRegistration) {
  Btu([this] {
    EXPECT_EQ(BTM_SetPowerMode(id0_, kPeer, nullptr), BTM_ILLEGAL_VALUE);
    tBTM_PM_PWR_MD bad = Md(7, 10, 5);
    EXPECT_EQ(BTM_SetPowerMode(id0_, kPeer, &bad), BTM_ILLEGAL_VALUE);
    tBTM_PM_PWR_MD sniff = Md(BTM_PM_MD_SNIFF, 800, 400);
    EXPECT_EQ(BTM_SetPowerMode(id0_, kPeer2, &sniff), BTM_UNKNOWN_ADDR);
    // Clears the sniff mode bit in the local features, after which the same request that would
    // otherwise be valid is refused as unsupported.
    btm_cb.devcb.local_features[0] &= static_cast<uint8_t>(~0x80);
    EXPECT_EQ(BTM_SetPowerMode(id0_, kPeer, &sniff), BTM_MODE_UNSUPPORTED);
    tBTM_PM_PWR_MD active = Md(BTM_PM_MD_ACTIVE, 0, 0);
    // The link is already active, so the request succeeds without a command.
    EXPECT_EQ(BTM_SetPowerMode(id0_, kPeer, &active), BTM_SUCCESS);
    uint8_t id = 0;
    // Asking for notifications requires a callback. The next two calls show that there are two
    // client slots: client 0 holds one, this registration takes the other, and a third gets
    // BTM_NO_RESOURCES.
    EXPECT_EQ(BTM_PmRegister(BTM_PM_REG_NOTIF, &id, nullptr), BTM_ILLEGAL_VALUE);
    EXPECT_EQ(BTM_PmRegister(BTM_PM_REG_SET, &id, nullptr), BTM_SUCCESS);
    EXPECT_EQ(BTM_PmRegister(BTM_PM_REG_SET, &id, nullptr), BTM_NO_RESOURCES);
    // The ids are the slot numbers 0 and 1, so 2 is out of range for deregistering.
    id = 2;
    EXPECT_EQ(BTM_PmRegister(BTM_PM_DEREG, &id, nullptr), BTM_ILLEGAL_VALUE);
    id = 1;
    EXPECT_EQ(BTM_PmRegister(BTM_PM_DEREG, &id, nullptr), BTM_SUCCESS);
  });
  EXPECT_TRUE(Sent().empty());
}

TEST_F(PmTest, ResetTellsTheClientWhoseCommandWasPending) {
  EXPECT_EQ(Set(id0_, kPeer, Md(BTM_PM_MD_SNIFF, 800, 400)), BTM_CMD_STARTED);
  Sent();
  Btu([] { btm_pm_reset(); });
  // A reset reports failure with a reason in the value and hci 0, whereas a refused command has
  // value 0 and the HCI code in hci.
  EXPECT_EQ(g_log, (std::vector<std::string>{"pm 85 status 6 value 12 hci 0"}));
  Btu([] { EXPECT_EQ(btm_cb.pm_reg_db[0].mask, 0) << "clients register again"; });
}

}  // namespace
}  // namespace btm_test
