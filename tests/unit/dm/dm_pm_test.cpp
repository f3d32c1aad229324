// Power management (profile reports to power-mode and link-policy calls with
// their delays on the kernel's tick), role management and link policy.
#include <string>

#include "tests/unit/dm/dm_fixture.h"

namespace dm_test {
namespace {

using Lines = std::vector<std::string>;
constexpr uint8_t kPeerC[6] = {0x00, 0xAA, 0x01, 0x04, 0x00, 0x42};
constexpr uint8_t kPeerD[6] = {0x00, 0xAA, 0x01, 0x05, 0x00, 0x42};
const std::string kSniff0 = "BTM_SetPowerMode 1 00aa01020042 mode=0x02 max=800 min=400";
const std::string kActive = "BTM_SetPowerMode 1 00aa01020042 mode=0x00 max=0 min=0";

class DmPmTest : public DmTest {
 protected:
  void SetUp() override {
    DmTest::SetUp();
    StackUp();
    LinkReport(BTM_BL_CONN_EVT, kPeerA);
    Calls().Clear();
  }
  void Report(uint8_t status, uint8_t id, uint8_t app_id, const uint8_t* peer = kPeerA) {
    InTask([&] { bta_dm_pm_cback(status, id, app_id, peer); });
  }
  void ModeReport(uint8_t status, uint8_t hci_status, const uint8_t* peer = kPeerA) {
    InTask([&] {
      tBTA_DM_MSG m{};
      bdcpy(m.pm_status.bd_addr, peer);
      m.pm_status.status = status;
      m.pm_status.hci_status = hci_status;
      bta_dm_pm_btm_status(&m);
    });
  }
  int ActiveTimers() {
    int n = 0;
    task_->Run([&] {
      for (const auto& t : bta_dm_cb.pm_timer) n += t.active;
    });
    return n;
  }
  // Lets the kernel tick until line is recorded; the ticks it took.
  uint32_t TicksUntil(const std::string& line) {
    const uint32_t t0 = Ticks();
    EXPECT_TRUE(RunUntil([&] { return Calls().Count(line) > 0; }, std::chrono::seconds(10))) << line;
    return Ticks() - t0;
  }
};

TEST_F(DmPmTest, AudioGatewaySniffsAfterFiveSecondsAndScoForcesActiveWithHoldOnly) {
  Report(BTA_SYS_CONN_OPEN, BTA_ID_AG, 1);
  EXPECT_TRUE(Calls().Lines().empty());  // policy unchanged, mode delayed
  EXPECT_EQ(ActiveTimers(), 1);
  EXPECT_GE(TicksUntil(kSniff0), 50u);
  task_->Run([] { EXPECT_EQ(bta_dm_conn_srvcs.count, 1); });

  Calls().Clear();
  Report(BTA_SYS_SCO_OPEN, BTA_ID_AG, 1);
  EXPECT_EQ(Calls().Lines(), (Lines{"BTM_SetLinkPolicy 00aa01020042 0x0002", kActive}));

  // SCO closes: full policy back, sniff set 0 after its delay.
  Calls().Clear();
  Report(BTA_SYS_SCO_CLOSE, BTA_ID_AG, 1);
  EXPECT_EQ(Calls().Lines(), (Lines{"BTM_SetLinkPolicy 00aa01020042 0x000f"}));
  EXPECT_GE(TicksUntil(kSniff0), 50u);
}

TEST_F(DmPmTest, PushClientActiveWhileBusyAndSniffsWhenIdleWhileServerStaysActive) {
  Report(BTA_SYS_CONN_BUSY, BTA_ID_OPC, 0);
  EXPECT_EQ(Calls().Lines(), (Lines{"BTM_SetLinkPolicy 00aa01020042 0x0002", kActive}));
  Calls().Clear();
  Report(BTA_SYS_CONN_IDLE, BTA_ID_OPC, 0);
  EXPECT_EQ(Calls().Lines(), (Lines{"BTM_SetLinkPolicy 00aa01020042 0x000f"}));
  EXPECT_GE(TicksUntil(kSniff0), 50u);

  // The push server's idle state asks for active: strongest wins, at once.
  Calls().Clear();
  Report(BTA_SYS_CONN_IDLE, BTA_ID_OPS, 0);
  EXPECT_EQ(Calls().Lines(), (Lines{"BTM_SetLinkPolicy 00aa01020042 0x000f", kActive}));
}

TEST_F(DmPmTest, AFailedSniffIsNotAskedForAgainOnThatLink) {
  Report(BTA_SYS_CONN_OPEN, BTA_ID_AV, 0);  // spec 4: sniff only, after 5000 ms
  EXPECT_GE(TicksUntil("BTM_SetPowerMode 1 00aa01020042 mode=0x02 max=800 min=400"), 50u);
  Calls().Clear();
  ModeReport(BTM_PM_MD_ACTIVE, 0x0C);  // the sniff attempt failed
  Report(BTA_SYS_CONN_IDLE, BTA_ID_AV, 0);
  EXPECT_EQ(ActiveTimers(), 0);
  EXPECT_FALSE(RunUntil([] { return Calls().Count(kSniff0) > 0; }, std::chrono::seconds(6)));
  task_->Run([] { EXPECT_EQ(bta_dm_find_peer_device(kPeerA)->pm_mode_failed, BTA_DM_PM_SNIFF); });
}

TEST_F(DmPmTest, OnlyThreeDelaysRunAtOnce) {
  for (const uint8_t* p : {kPeerB, kPeerC, kPeerD}) LinkReport(BTM_BL_CONN_EVT, p);
  for (const uint8_t* p : {kPeerA, kPeerB, kPeerC}) Report(BTA_SYS_CONN_OPEN, BTA_ID_AG, 1, p);
  EXPECT_EQ(ActiveTimers(), 3);
  Report(BTA_SYS_CONN_OPEN, BTA_ID_AG, 1, kPeerD);
  EXPECT_EQ(ActiveTimers(), 3);
  task_->Run([] {
    for (const auto& t : bta_dm_cb.pm_timer) EXPECT_NE(bdcmp(t.peer_bdaddr, kPeerD), 0);
    EXPECT_EQ(bta_dm_conn_srvcs.count, 4);
  });
}

TEST_F(DmPmTest, ClosingTheOnlyServiceAsksForNoMode) {
  Report(BTA_SYS_CONN_OPEN, BTA_ID_AG, 1);
  Calls().Clear();
  Report(BTA_SYS_CONN_CLOSE, BTA_ID_AG, 1);
  EXPECT_EQ(ActiveTimers(), 0);  // the pending delay went with the service
  EXPECT_TRUE(Calls().Lines().empty());
  task_->Run([] { EXPECT_EQ(bta_dm_conn_srvcs.count, 0); });
}

TEST_F(DmPmTest, SniffReportsAndSubratingFollowTheLink) {
  Report(BTA_SYS_CONN_BUSY, BTA_ID_OPC, 0);
  Report(BTA_SYS_CONN_IDLE, BTA_ID_OPC, 0);
  TicksUntil(kSniff0);
  ModeReport(BTM_PM_MD_SNIFF, 0);
  task_->Run([] { EXPECT_EQ(bta_dm_find_peer_device(kPeerA)->info & 0x07, BTA_DM_DI_INT_SNIFF); });
  // Back to active after a low-power mode while subrating: the subrating set
  // of the link's services is written.
  task_->Run([] {
    auto* p = bta_dm_find_peer_device(kPeerA);
    p->info |= BTA_DM_DI_USE_SSR;
  });
  ModeReport(BTM_PM_MD_PARK, 0);
  Calls().Clear();
  ModeReport(BTM_PM_MD_ACTIVE, 0);
  EXPECT_EQ(Calls().Count("BTM_SetSsrParams 00aa01020042 1200 2 2"), 1u);
}

TEST_F(DmPmTest, HidLinkLeavesSniffWhileScoRuns) {
  LinkReport(BTM_BL_CONN_EVT, kPeerB);
  Report(BTA_SYS_CONN_OPEN, BTA_ID_HH, 0, kPeerB);
  Report(BTA_SYS_CONN_OPEN, BTA_ID_AG, 1, kPeerA);
  Calls().Clear();
  Report(BTA_SYS_SCO_OPEN, BTA_ID_AG, 1, kPeerA);
  EXPECT_EQ(Calls().Count("BTM_SetPowerMode 1 00aa01030042 mode=0x00 max=0 min=0"), 1u);
  EXPECT_EQ(Calls().Count("BTM_SetLinkPolicy 00aa01030042 0x000b"), 1u);
  Calls().Clear();
  Report(BTA_SYS_SCO_CLOSE, BTA_ID_AG, 1, kPeerA);
  EXPECT_EQ(Calls().Count("BTM_SetLinkPolicy 00aa01030042 0x000f"), 1u);
}

// A link's entries go when the link goes, whatever their last report (the
// socket profiles never report a close): the peer's next link follows only
// its new services, another peer's entry and delay stay.
struct StaleCase {
  const char* name;
  uint8_t id, app_id, status;  // the last report before the link went
};
void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }
class DmPmLinkDownTest : public DmPmTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(DmPmLinkDownTest, NextLinkOfThePeerFollowsOnlyItsNewServices) {
  const StaleCase& c = GetParam();
  LinkReport(BTM_BL_CONN_EVT, kPeerB);
  Report(BTA_SYS_CONN_OPEN, BTA_ID_AG, 1, kPeerB);  // B's sniff delay runs
  Report(c.status, c.id, c.app_id);
  task_->Run([] { EXPECT_EQ(bta_dm_conn_srvcs.count, 2); });
  LinkReport(BTM_BL_DISCN_EVT, kPeerA);
  task_->Run([] {
    ASSERT_EQ(bta_dm_conn_srvcs.count, 1);
    EXPECT_EQ(bdcmp(bta_dm_conn_srvcs.conn_srvc[0].peer_bdaddr, kPeerB), 0);
    for (const auto& t : bta_dm_cb.pm_timer) {
      if (t.active) {
        EXPECT_EQ(bdcmp(t.peer_bdaddr, kPeerB), 0);
      }
    }
  });
  EXPECT_EQ(ActiveTimers(), 1);

  // A headset on A's next link sniffs after its delay, never held active.
  LinkReport(BTM_BL_CONN_EVT, kPeerA);
  Calls().Clear();
  Report(BTA_SYS_CONN_OPEN, BTA_ID_AG, 1);
  EXPECT_EQ(Calls().Count(kActive), 0u);
  EXPECT_GE(TicksUntil(kSniff0), 50u);
  EXPECT_EQ(Calls().Count(kActive), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Stale, DmPmLinkDownTest,
    ::testing::Values(StaleCase{"SocketAfterDataArrived", BTA_ID_JV_PM1, 0xFF, BTA_SYS_APP_OPEN},
                      StaleCase{"SocketIdleWithItsDelay", BTA_ID_JV_PM2, 0xFF, BTA_SYS_CONN_IDLE},
                      StaleCase{"PushServerIdle", BTA_ID_OPS, 0, BTA_SYS_CONN_IDLE},
                      StaleCase{"DataGatewayOpen", BTA_ID_DG, 0, BTA_SYS_CONN_OPEN}),
    [](const auto& info) { return std::string(info.param.name); });

// Many peers, one socket each, one after the other: the table of five
// entries never fills, and power management still takes a new service.
TEST_F(DmPmTest, SocketEntriesOfGoneLinksNeverFillTheTable) {
  for (uint8_t i = 0; i < 2 * BTA_DM_NUM_CONN_SRVS; ++i) {
    SCOPED_TRACE(i);
    const uint8_t peer[6] = {0x00, 0xAA, 0x01, static_cast<uint8_t>(0x20 + i), 0x00, 0x42};
    LinkReport(BTM_BL_CONN_EVT, peer);
    Report(BTA_SYS_APP_OPEN, BTA_ID_JV_PM1, 0xFF, peer);
    task_->Run([] { EXPECT_EQ(bta_dm_conn_srvcs.count, 1); });
    LinkReport(BTM_BL_DISCN_EVT, peer);
  }
  task_->Run([] { EXPECT_EQ(bta_dm_conn_srvcs.count, 0); });
  Calls().Clear();
  Report(BTA_SYS_CONN_OPEN, BTA_ID_AG, 1);
  EXPECT_EQ(ActiveTimers(), 1);
  EXPECT_GE(TicksUntil(kSniff0), 50u);
}

// ---------------------------------------------------------------- roles and policy

TEST_F(DmTest, APeerPreferringMasterIsSwitchedEvenAlone) {
  StackUp();
  const uint8_t hcb[6] = {0x00, 0x12, 0xEE, 0x01, 0x02, 0x03};
  const uint8_t other[6] = {0x00, 0x12, 0xEE, 0x09, 0x09, 0x09};
  A().dev_names["0012ee010203"] = "HCB-700";
  A().dev_names["0012ee090909"] = "Other";
  Calls().Clear();
  LinkReport(BTM_BL_CONN_EVT, hcb);
  EXPECT_EQ(Calls().Lines(), (Lines{"L2CA_SetDesireRole 0", "BTM_SwitchRole 0012ee010203 0"}));
  LinkReport(BTM_BL_DISCN_EVT, hcb);
  Calls().Clear();
  LinkReport(BTM_BL_CONN_EVT, other);
  EXPECT_EQ(Calls().Lines(), (Lines{"L2CA_SetDesireRole 1"}));
}

TEST_F(DmTest, ASecondPeerWhileAvStreamsMakesBothLinksMaster) {
  StackUp();
  LinkReport(BTM_BL_CONN_EVT, kPeerA);
  InTask([] { bta_dm_rm_cback(BTA_SYS_CONN_BUSY, BTA_ID_AV, 1, kPeerA); });
  Calls().Clear();
  LinkReport(BTM_BL_CONN_EVT, kPeerB);
  EXPECT_EQ(Calls().Lines(), (Lines{"L2CA_SetDesireRole 0", "BTM_SwitchRole 00aa01020042 0",
                                    "BTM_SwitchRole 00aa01030042 0"}));
  // A role change to slave on the AV link asks for master again and takes
  // role switch out of its policy.
  Calls().Clear();
  LinkReport(BTM_BL_ROLE_CHG_EVT, kPeerA, 1, 0);
  EXPECT_EQ(Calls().Lines()[0], "BTM_SwitchRole 00aa01020042 0");
  EXPECT_EQ(Calls().Lines()[1], "BTM_SetLinkPolicy 00aa01020042 0x000e");
  EXPECT_EQ(SecEvents().back().event, BTA_DM_ROLE_CHG_EVT);
  EXPECT_EQ(SecEvents().back().data.role_chg.new_role, 1);
}

TEST_F(DmTest, RoleSwitchStaysOffUntilEveryBlockingModuleLetsGo) {
  StackUp();
  Calls().Clear();
  InTask([] {
    bta_dm_policy_cback(BTA_SYS_PLCY_DEF_CLR, BTA_ID_AV, 0, nullptr);
    bta_dm_policy_cback(BTA_SYS_PLCY_DEF_CLR, BTA_ID_AG, 0, nullptr);
    bta_dm_policy_cback(BTA_SYS_PLCY_DEF_SET, BTA_ID_AV, 0, nullptr);
  });
  EXPECT_EQ(Calls().Lines(), (Lines{"BTM_SetDefaultLinkPolicy 0x000e", "BTM_SetDefaultLinkPolicy 0x000e"}));
  InTask([] { bta_dm_policy_cback(BTA_SYS_PLCY_DEF_SET, BTA_ID_AG, 0, nullptr); });
  EXPECT_EQ(Calls().Lines().back(), "BTM_SetDefaultLinkPolicy 0x000f");
}

TEST_F(DmTest, LinkPolicyRequestsChangeThePeersPolicy) {
  StackUp();
  LinkReport(BTM_BL_CONN_EVT, kPeerA);
  Calls().Clear();
  BTA_DmLinkPolicy(kPeerA, 0x0004, 0);  // clear sniff: back to active too
  BTA_DmLinkPolicy(kPeerA, 0x0004, 1);
  BTA_DmLinkPolicy(kPeerB, 0x0004, 0);  // unknown peer: nothing
  Pump();
  EXPECT_EQ(Calls().Lines(), (Lines{"BTM_SetLinkPolicy 00aa01020042 0x000b", kActive,
                                    "BTM_SetLinkPolicy 00aa01020042 0x000f"}));
}

}  // namespace
}  // namespace dm_test
