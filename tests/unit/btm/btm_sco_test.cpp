// SCO and eSCO links against the scripted controller: set-up, change and
// removal from each side with the packet types the masks give, incoming
// requests accepted with the defaults or rejected when the defaults allow
// no type of the requested kind, the peer without EDR eSCO, the wait for
// the ACL link to leave sniff and for a role change, the HV3 rule, the
// disconnection reason, and the bytes of the wide-band and PCM routing
// vendor commands with the codec rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_int.h"
#include "main/zml_cfg.h"
#include "stack/btm/btm_sco.h"
#include "tests/unit/btm/btm_fixture.h"

namespace btm_test {
namespace {

const BD_ADDR kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const BD_ADDR kCarKit = {0x00, 0x14, 0x9A, 0x33, 0x44, 0x55};
std::vector<std::string> g_log;

void ConnCb(uint16_t inx) { g_log.push_back("conn " + std::to_string(inx)); }
void DiscCb(uint16_t inx) { g_log.push_back("disc " + std::to_string(inx)); }
void EscoCb(uint8_t event, tBTM_ESCO_EVT_DATA* p) {
  if (event == BTM_ESCO_CHG_EVT)
    g_log.push_back("chg rx " + std::to_string(p->chg_evt.rx_pkt_len) + " tx " + std::to_string(p->chg_evt.tx_pkt_len));
  else
    g_log.push_back("req type " + std::to_string(p->conn_evt.link_type));
}

std::vector<std::string> Hs(std::initializer_list<const char*> texts) {
  std::vector<std::string> out;
  for (const char* t : texts) out.push_back(H(t));
  return out;
}

class ScoTest : public BtmTest {
 protected:
  void SetUp() override {
    BtmTest::SetUp();
    g_log.clear();
    Btu([] {
      btm_cb.sco_cb.esco_supported = TRUE;
      btm_cb.devcb.btm_sco_pkt_types_supported = 0x003F;
    });
  }
  uint8_t Create(const BD_ADDR bda, BOOLEAN orig, uint16_t types = 0) {
    uint8_t r = 0xFF;
    Btu([&] { r = BTM_CreateSco(bda, orig, types, &inx_, ConnCb, DiscCb); });
    return r;
  }
  uint16_t State() {
    uint16_t s = 0;
    Btu([&] { s = btm_cb.sco_cb.sco_db[0].state; });
    return s;
  }
  uint16_t inx_ = 0;
};

// Synchronous Connection Complete of handle 0x0080 from kPeer, eSCO.
const char* kEscoUp = "2c 11 00 8000 554433221100 02 0c 02 3c00 3c00 02";

TEST_F(ScoTest, OutgoingEscoSetUpChangedAndRemovedByUs) {
  LinkUp(kPeer, 0x0001, HCI_ROLE_MASTER);
  ASSERT_EQ(Create(kPeer, TRUE), BTM_CMD_STARTED);
  EXPECT_EQ(inx_, 0);
  EXPECT_EQ(Sent(), Hs({"2804 11 0100 401f0000 401f0000 0a00 6000 01 3f00 (defaults, HV1-3 EV3-5)"}));
  EXPECT_EQ(State(), SCO_ST_CONNECTING);

  Event(kEscoUp);
  EXPECT_EQ(g_log, (std::vector<std::string>{"conn 0"}));
  Btu([] {
    EXPECT_EQ(BTM_ReadScoHandle(0), 0x0080);
    tBTM_ESCO_DATA d;
    EXPECT_EQ(BTM_ReadEScoLinkParms(0, &d), BTM_SUCCESS);
    EXPECT_EQ(d.link_type, BTM_LINK_TYPE_ESCO);
    EXPECT_EQ(d.rx_pkt_len, 0x3c);
    EXPECT_EQ(BTM_RegForEScoEvts(0, EscoCb), BTM_SUCCESS);
  });

  Btu([] {
    tBTM_CHG_ESCO_PARAMS p = {0x0008, 0x0038, 2};
    EXPECT_EQ(BTM_ChangeEScoLinkParms(0, &p), BTM_CMD_STARTED);
    EXPECT_EQ(p.packet_types, 0x0038) << "the types actually requested are written back";
  });
  EXPECT_EQ(Sent(), Hs({"2804 11 8000 401f0000 401f0000 0800 6000 02 3800 (EV3-5 on the SCO handle)"}));
  Event("2d 09 00 8000 06 04 1e00 1e00 (Synchronous Connection Changed)");
  EXPECT_EQ(g_log.back(), "chg rx 30 tx 30");

  Btu([] { EXPECT_EQ(BTM_RemoveSco(0), BTM_CMD_STARTED); });
  EXPECT_EQ(Sent(), Hs({"0604 03 8000 13 (Disconnect, remote user ended)"}));
  EXPECT_EQ(State(), SCO_ST_DISCONNECTING);
  Event("05 04 00 8000 16 (Disconnection Complete, local host ended)");
  EXPECT_EQ(g_log.back(), "disc 0");
  EXPECT_EQ(State(), SCO_ST_UNUSED);
  Btu([] {
    EXPECT_EQ(BTM_ReadScoDiscReason(), 0x16);
    EXPECT_EQ(BTM_ReadScoDiscReason(), BTM_INVALID_SCO_DISC_REASON);
    EXPECT_EQ(BTM_ReadScoHandle(0), BTM_INVALID_HCI_HANDLE);
  });
}

TEST_F(ScoTest, IncomingEscoAcceptedWithDefaultsAndRemovedByThePeer) {
  LinkUp(kPeer, 0x0001, HCI_ROLE_SLAVE);
  ASSERT_EQ(Create(kPeer, FALSE), BTM_CMD_STARTED);
  EXPECT_EQ(State(), SCO_ST_LISTENING);
  EXPECT_TRUE(Sent().empty());
  Event("04 0a 554433221100 200402 02 (Connection Request, eSCO)");
  EXPECT_EQ(Sent(), Hs({"2904 15 554433221100 401f0000 401f0000 0a00 6000 01 3f00 (Accept Synchronous)"}));
  EXPECT_EQ(State(), SCO_ST_CONNECTING);
  Event(kEscoUp);
  EXPECT_EQ(g_log, (std::vector<std::string>{"conn 0"}));
  Btu([] { EXPECT_EQ(BTM_GetNumScoLinks(), 1); });
  Event("05 04 00 8000 13 (the peer ended it)");
  EXPECT_EQ(g_log, (std::vector<std::string>{"conn 0", "disc 0"}));
  Btu([] {
    EXPECT_EQ(BTM_GetNumScoLinks(), 0);
    EXPECT_EQ(BTM_ReadScoDiscReason(), 0x13);
  });
}

// An SCO link on an SCO-only request: the HV types with the EDR bits, then
// changed with Change Connection Packet Type in the ACL-style positions.
TEST_F(ScoTest, ScoLinkChangedWithShiftedHvBits) {
  LinkUp(kPeer, 0x0001, HCI_ROLE_SLAVE);
  ASSERT_EQ(Create(kPeer, FALSE), BTM_CMD_STARTED);
  Event("04 0a 554433221100 200402 00 (Connection Request, SCO)");
  EXPECT_EQ(Sent(), Hs({"2904 15 554433221100 401f0000 401f0000 0a00 6000 01 c703 (HV1-3 and no EDR)"}));
  Event("2c 11 00 8100 554433221100 00 00 00 3c00 3c00 02");
  Btu([] { EXPECT_EQ(BTM_SetScoPacketTypes(0, 0x0006), BTM_CMD_STARTED); });
  EXPECT_EQ(Sent(), Hs({"0f04 04 8100 c000 (HV2 HV3 shifted)"}));
  Event("05 04 00 8100 13");
  EXPECT_EQ(g_log, (std::vector<std::string>{"conn 0", "disc 0"}));
}

struct RejectRow {
  const char* name;
  uint16_t default_types;  // set with BTM_SetEScoMode, eSCO mode
  bool listening;
  const char* request;  // Connection Request
  const char* sent;
};

class ScoRejectTest : public ScoTest, public ::testing::WithParamInterface<RejectRow> {};

TEST_P(ScoRejectTest, IncomingRequestAnswered) {
  const RejectRow& row = GetParam();
  LinkUp(kPeer, 0x0001, HCI_ROLE_SLAVE);
  Btu([&] {
    tBTM_ESCO_PARAMS p = {8000, 8000, 10, 0x0060, row.default_types, 1};
    BTM_SetEScoMode(BTM_LINK_TYPE_ESCO, &p);
  });
  if (row.listening) {
    ASSERT_EQ(Create(kPeer, FALSE), BTM_CMD_STARTED);
  }
  Event(row.request);
  EXPECT_EQ(Sent(), Hs({row.sent}));
  if (row.listening) {
    EXPECT_EQ(State(), std::string(row.sent).rfind("2a04", 0) == 0 ? SCO_ST_LISTENING : SCO_ST_CONNECTING)
        << "a rejected request leaves the listener listening";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScoRejectTest,
    ::testing::Values(
        RejectRow{"EscoWithNoEscoDefaults", 0x03C0, true, "04 0a 554433221100 200402 02",
                  "2a04 07 554433221100 0d (Reject Synchronous, limited resources)"},
        RejectRow{"ScoWithNoHvDefaults", 0x0038, true, "04 0a 554433221100 200402 00",
                  "2a04 07 554433221100 0d"},
        RejectRow{"NobodyListening", 0x003F, false, "04 0a 554433221100 200402 02", "2a04 07 554433221100 0d"},
        RejectRow{"EscoWithEscoDefaults", 0x0038, true, "04 0a 554433221100 200402 02",
                  "2904 15 554433221100 401f0000 401f0000 0a00 6000 01 3800"}),
    [](const ::testing::TestParamInfo<RejectRow>& i) { return std::string(i.param.name); });

TEST_F(ScoTest, PeerWithoutEdrEscoGetsEveryEdrTypeExcluded) {
  uint8_t features[8];
  std::copy(kAllFeatures, kAllFeatures + 8, features);
  features[5] &= ~0x60;  // no EDR eSCO 2 Mb/s nor 3 Mb/s
  LinkUp(kPeer, 0x0001, HCI_ROLE_MASTER, features);
  ASSERT_EQ(Create(kPeer, TRUE), BTM_CMD_STARTED);
  EXPECT_EQ(Sent(), Hs({"2804 11 0100 401f0000 401f0000 0a00 6000 01 ff03 (0x003F and all four EDR bits)"}));
  Btu([] { BTM_RemoveSco(0); });
}

TEST_F(ScoTest, SniffingLinkIsUnsniffedFirst) {
  LinkUp(kPeer, 0x0001, HCI_ROLE_MASTER);
  Event("14 06 00 0100 02 2000 (Mode Change: sniff)");
  Sent();
  ASSERT_EQ(Create(kPeer, TRUE), BTM_CMD_STARTED);
  EXPECT_EQ(State(), SCO_ST_PEND_UNPARK);
  // On its way up it counts as a link (a page meanwhile allows no role switch).
  Btu([] { EXPECT_EQ(BTM_GetNumScoLinks(), 1); });
  EXPECT_EQ(Sent(), Hs({"0408 02 0100 (Exit Sniff Mode)"}));
  Event("14 06 00 0100 00 0000 (Mode Change: active)");
  EXPECT_EQ(Sent(), Hs({"2804 11 0100 401f0000 401f0000 0a00 6000 01 3f00"}));
  EXPECT_EQ(State(), SCO_ST_CONNECTING);
}

TEST_F(ScoTest, RoleSwitchPendingRetriesAfterTheRoleChange) {
  LinkUp(kPeer, 0x0001, HCI_ROLE_MASTER);
  ASSERT_EQ(Create(kPeer, TRUE), BTM_CMD_STARTED);
  Sent();
  Event("2c 11 32 8000 554433221100 02 00 00 0000 0000 02 (role switch pending)");
  EXPECT_EQ(State(), SCO_ST_PEND_ROLECHANGE);
  EXPECT_TRUE(g_log.empty());
  Event("12 08 00 554433221100 01 (Role Change: slave)");
  EXPECT_EQ(Sent(), Hs({"2804 11 0100 401f0000 401f0000 0a00 6000 01 3f00"}));
  EXPECT_EQ(State(), SCO_ST_CONNECTING);
  Event("2c 11 04 8000 554433221100 02 00 00 0000 0000 02 (page timeout)");
  EXPECT_EQ(g_log, (std::vector<std::string>{"disc 0"}));
  EXPECT_EQ(State(), SCO_ST_UNUSED);
}

struct CarKitRow {
  const char* name;
  bool incoming;
  const char* complete;  // Synchronous Connection Complete
  const char* change;    // the command that follows it
};
class ScoCarKitTest : public ScoTest, public ::testing::WithParamInterface<CarKitRow> {};

// The link is changed to HV3 only right after it connects, with the command
// of the link's own type, also after an earlier link of the other type.
TEST_P(ScoCarKitTest, LinkChangedToHv3Only) {
  const CarKitRow& row = GetParam();
  LinkUp(kCarKit, 0x0001, HCI_ROLE_SLAVE);
  // An earlier incoming SCO link leaves its type in the block.
  ASSERT_EQ(Create(kCarKit, FALSE), BTM_CMD_STARTED);
  Event("04 0a 5544339a1400 200402 00");
  Event("2c 11 00 8100 5544339a1400 00 00 00 3c00 3c00 02");
  Event("05 04 00 8100 13");
  Sent();
  ASSERT_EQ(Create(kCarKit, row.incoming ? FALSE : TRUE), BTM_CMD_STARTED);
  if (row.incoming) Event("04 0a 5544339a1400 200402 02");
  Sent();
  Event(row.complete);
  EXPECT_EQ(Sent(), Hs({row.change}));
  Btu([] { BTM_RemoveSco(0); });
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScoCarKitTest,
    ::testing::Values(CarKitRow{"IncomingEsco", true, "2c 11 00 8000 5544339a1400 02 0c 02 3c00 3c00 02",
                                "2804 11 8000 401f0000 401f0000 0a00 6000 01 0400 (HV3 only)"},
                      CarKitRow{"OutgoingEsco", false, "2c 11 00 8000 5544339a1400 02 0c 02 3c00 3c00 02",
                                "2804 11 8000 401f0000 401f0000 0a00 6000 01 0400"},
                      CarKitRow{"OutgoingSco", false, "2c 11 00 8000 5544339a1400 00 00 00 3c00 3c00 02",
                                "0f04 04 8000 8000 (HV3 in the ACL-style position)"}),
    [](const ::testing::TestParamInfo<CarKitRow>& i) { return std::string(i.param.name); });

TEST_F(ScoTest, RemoveBeforeConnectedClearsWithoutCommand) {
  LinkUp(kPeer, 0x0001, HCI_ROLE_MASTER);
  ASSERT_EQ(Create(kPeer, TRUE), BTM_CMD_STARTED);
  Sent();
  EXPECT_EQ(Create(kPeer, TRUE), BTM_BUSY);
  Btu([] {
    EXPECT_EQ(BTM_RemoveSco(0), BTM_SUCCESS);
    EXPECT_EQ(BTM_RemoveSco(0), BTM_UNKNOWN_ADDR);
  });
  EXPECT_TRUE(Sent().empty());
  const BD_ADDR other = {0x00, 0x11, 0x22, 0x33, 0x44, 0x99};
  EXPECT_EQ(Create(other, TRUE), BTM_UNKNOWN_ADDR) << "no ACL link to that peer";
}

// The ACL link under a SCO link goes: the SCO block is free again and its
// user told (disconnection callback), and a new SCO link can be set up;
// another peer's ACL loss leaves it.
TEST_F(ScoTest, AclLossEndsTheScoLinkOnIt) {
  LinkUp(kPeer, 0x0001, HCI_ROLE_MASTER);
  ASSERT_EQ(Create(kPeer, TRUE), BTM_CMD_STARTED);
  Sent();
  const BD_ADDR other = {0x00, 0x11, 0x22, 0x33, 0x44, 0x99};
  Btu([&] { btm_sco_acl_removed(other); });
  EXPECT_EQ(State(), SCO_ST_CONNECTING) << "another peer's link";
  Btu([] { btm_sco_acl_removed(kPeer); });
  EXPECT_EQ(State(), SCO_ST_UNUSED);
  EXPECT_EQ(g_log, (std::vector<std::string>{"disc 0"}));
  Btu([] { EXPECT_EQ(BTM_GetNumScoLinks(), 0); });
  EXPECT_EQ(Create(kPeer, TRUE), BTM_CMD_STARTED) << "not busy";
  Sent();
  Btu([] { BTM_RemoveSco(0); });
}

struct CodecStep {
  uint16_t codec;
  uint8_t result;
  const char* sent;  // nullptr: nothing
};

// From narrow band to wide band and back; an unknown codec is refused and
// does not take the place of the wide-band setting, so the next narrow-band
// request still switches the routing back.
TEST_F(ScoTest, PcmRoutingFollowsTheCodec) {
  const CodecStep steps[] = {
      {1, BTM_SUCCESS, nullptr},
      {2, BTM_SUCCESS, "6dfc 04 00010101 (wide band)"},
      {2, BTM_SUCCESS, nullptr},
      {7, BTM_ILLEGAL_VALUE, nullptr},
      {1, BTM_SUCCESS, "6dfc 04 00010001 (narrow band)"},
      {0, BTM_SUCCESS, nullptr},
      {2, BTM_SUCCESS, "6dfc 04 00010101"},
      {0, BTM_SUCCESS, "6dfc 04 00010001"},
  };
  for (const CodecStep& s : steps) {
    SCOPED_TRACE("codec " + std::to_string(s.codec));
    Btu([&] { EXPECT_EQ(BTM_ConfigI2SPCM(s.codec), s.result); });
    if (s.sent)
      EXPECT_EQ(Sent(), Hs({s.sent}));
    else
      EXPECT_TRUE(Sent().empty());
  }
  Btu([] {
    EXPECT_EQ(BTM_SetWBSCodec(2), BTM_SUCCESS);
    EXPECT_EQ(BTM_SetWBSCodec(1), BTM_SUCCESS);
  });
  EXPECT_EQ(Sent(), Hs({"7efc 03 010200", "7efc 01 00"}));
}

struct SlotRow {
  const char* name;
  bool makers_controller;
  uint8_t hci_version;
  bool one_slot;
};
class ScoSlotTest : public ScoTest, public ::testing::WithParamInterface<SlotRow> {};

// On the maker's own controller with HCI version 3 every ACL link is held
// at 1-slot packets while the voice link is set up, and gets its types back
// when the voice link goes.
TEST_P(ScoSlotTest, OneSlotAclRule) {
  const SlotRow& row = GetParam();
  LinkUp(kPeer, 0x0001, HCI_ROLE_MASTER);
  Btu([&] {
    const uint16_t maker = zml_cfg_get_company_id();
    btm_cb.devcb.local_version.manufacturer = row.makers_controller ? maker : static_cast<uint16_t>(maker ^ 1);
    btm_cb.devcb.local_version.hci_version = row.hci_version;
  });
  ASSERT_EQ(Create(kPeer, TRUE), BTM_CMD_STARTED);
  const std::string setup = H("2804 11 0100 401f0000 401f0000 0a00 6000 01 3f00");
  if (row.one_slot)
    EXPECT_EQ(Sent(), (std::vector<std::string>{H("0f04 04 0100 1833 (1-slot ACL types)"), setup}));
  else
    EXPECT_EQ(Sent(), (std::vector<std::string>{setup}));
  Event(kEscoUp);
  Event("05 04 00 8000 13");
  if (row.one_slot)
    EXPECT_EQ(Sent(), (std::vector<std::string>{H("0f04 04 0100 18cc (the types before)")}));
  else
    EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(g_log, (std::vector<std::string>{"conn 0", "disc 0"}));
}

INSTANTIATE_TEST_SUITE_P(Table, ScoSlotTest,
                         ::testing::Values(SlotRow{"MakersVersion3", true, 3, true},
                                           SlotRow{"MakersVersion4", true, 4, false},
                                           SlotRow{"OtherMakerVersion3", false, 3, false}),
                         [](const ::testing::TestParamInfo<SlotRow>& i) { return std::string(i.param.name); });

// A controller without eSCO: Add SCO Connection with the HV bits in the
// ACL-style positions, and the default mode falls back to SCO.
TEST_F(ScoTest, ControllerWithoutEscoAddsAnScoConnection) {
  LinkUp(kPeer, 0x0001, HCI_ROLE_MASTER);
  Btu([] {
    btm_cb.sco_cb.esco_supported = FALSE;
    btm_cb.devcb.btm_sco_pkt_types_supported = 0x0007;
    BTM_SetEScoMode(BTM_LINK_TYPE_ESCO, nullptr);
    tBTM_ESCO_PARAMS p;
    EXPECT_EQ(btm_read_def_esco_mode(&p), BTM_LINK_TYPE_SCO);
    EXPECT_EQ(p.packet_types, 0x0007);
    EXPECT_EQ(BTM_RegForEScoEvts(0, EscoCb), BTM_MODE_UNSUPPORTED);
  });
  ASSERT_EQ(Create(kPeer, TRUE), BTM_CMD_STARTED);
  EXPECT_EQ(Sent(), Hs({"0704 04 0100 e000 (HV1-3 shifted)"}));
  Btu([] { BTM_RemoveSco(0); });
}

TEST_F(ScoTest, ReceivedScoDataIsFreed) {
  Btu([] {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + 64));
    ASSERT_NE(p, nullptr);
    btm_route_sco_data(p);
  });
  // The fixture's pool check at the end shows the buffer came back.
}

}  // namespace
}  // namespace btm_test
