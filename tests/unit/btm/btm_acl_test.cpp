// ACL links against the scripted controller: establishment with the remote
// features (and extended features), the default settings applied, packet
// types from the local and peer masks, the largest payload, role switch on
// an encrypted link with the encryption pause, the guarded requests and
// their time-out, the supervision timeout of a slave link, the busy level,
// the paging gate and the server channel map.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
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

// Addresses are held most significant byte first, while HCI packets carry them reversed, so kPeer
// shows up as 554433221100 in the expected commands and events below.
const BD_ADDR kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const BD_ADDR kPeer2 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
// Shared by the callbacks below, which append a line for what they are told. The tests compare the
// whole vector, so the order of notifications is checked along with their content. SetUp clears
// it, and several tests clear it again after LinkUp to drop the entries of the establishment.
std::vector<std::string> g_log;

void BlCb(const tBTM_BL_EVENT_DATA* e) {
  switch (e->event) {
    case BTM_BL_CONN_EVT:
      g_log.push_back("link up");
      break;
    case BTM_BL_DISCN_EVT:
      g_log.push_back("link down");
      break;
    case BTM_BL_UPDATE_EVT:
      g_log.push_back("busy " + std::to_string(e->busy_level));
      break;
    case BTM_BL_ROLE_CHG_EVT:
      g_log.push_back("role event " + std::to_string(e->new_role) + " status " + std::to_string(e->hci_status));
      break;
  }
}
void SwitchCb(void* p) {
  const tBTM_ROLE_SWITCH_CMPL* r = static_cast<tBTM_ROLE_SWITCH_CMPL*>(p);
  g_log.push_back("switch done status " + std::to_string(r->hci_status));
}
void RssiCb(void* p) {
  const tBTM_RSSI_RESULTS* r = static_cast<tBTM_RSSI_RESULTS*>(p);
  g_log.push_back("rssi status " + std::to_string(r->status) + " " + std::to_string(r->rssi));
}

class AclTest : public BtmTest {
 protected:
  void SetUp() override {
    BtmTest::SetUp();
    g_log.clear();
    // Registered before a test creates its link, so the events of the establishment itself reach
    // the log. These two masks are enough for the link-up and link-down entries too, as the first
    // test expects.
    Btu([] { BTM_RegBusyLevelNotif(BlCb, nullptr, BTM_BL_UPDATE_MASK | BTM_BL_ROLE_CHG_MASK); });
  }
  void TearDown() override {
    // A null callback ends the registration before the base TearDown runs, so nothing done there
    // is reported into g_log.
    Btu([] { BTM_RegBusyLevelNotif(nullptr, nullptr, 0); });
    BtmTest::TearDown();
  }
};

TEST_F(AclTest, EstablishedLinkGetsItsDefaultSettingsAfterTheRemoteFeatures) {
  BD_ADDR a;
  bdcpy(a, kPeer);
  Btu([&] { btm_acl_created(a, nullptr, nullptr, 0x0001, HCI_ROLE_MASTER); });
  // The features request is the only command at this point. Packet types, link policy and
  // supervision timeout are held back until its answer arrives, and so is the link-up event.
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("1b04 02 0100 (Read Remote Supported Features)")}));
  EXPECT_TRUE(g_log.empty()) << "no link-up before the features";
  // A short event is dropped: no settings, no link-up.
  Btu([] {
    // Status, handle 0x0001 and two feature bytes: 5 bytes where a full answer has 1 + 2 + 8 = 11.
    // The handler is called directly with the parameters alone, without the event code and length
    // that Event() would include.
    const Bytes shortp = Hex("00 0100 ffff");
    btm_read_remote_features_complete(shortp.data(), static_cast<uint16_t>(shortp.size()));
  });
  EXPECT_TRUE(Sent().empty());
  Event("0b 0b 00 0100 ffffffffffffffff");
  // Parameters are little-endian: 18cc is packet mask 0xCC18, 0f00 is the fixture's default policy
  // 0x000F, and 007d is 0x7D00 = 32000 slots of 0.625 ms, which makes 20 s. The supervision
  // timeout goes out here because the local side is master; the next test has the slave case.
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0f04 04 0100 18cc (packet types)"),
                                              H("0d08 04 0100 0f00 (link policy)"),
                                              H("370c 04 0100 007d (supervision timeout 32000)")}));
  EXPECT_EQ(g_log, (std::vector<std::string>{"link up", "busy 1"}));
  Btu([] {
    EXPECT_TRUE(BTM_IsAclConnectionUp(kPeer));
    EXPECT_EQ(BTM_GetHCIConnHandle(kPeer), 0x0001);
    EXPECT_EQ(BTM_ReadPacketTypes(kPeer), 0xCC18);
    EXPECT_EQ(BTM_GetNumAclLinks(), 1);
  });
  Event("0c 08 00 0100 04 ffff 3412 (Read Remote Version: LMP 4, maker, subversion)");
  Btu([] {
    uint8_t v = 0;
    uint16_t m = 0, s = 0;
    EXPECT_EQ(BTM_ReadRemoteVersion(kPeer, &v, &m, &s), BTM_SUCCESS);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(m, 0xFFFF);
    EXPECT_EQ(s, 0x1234);
    btm_acl_removed(kPeer);
    EXPECT_FALSE(BTM_IsAclConnectionUp(kPeer));
  });
  EXPECT_EQ(g_log, (std::vector<std::string>{"link up", "busy 1", "link down", "busy 0"}));
}

TEST_F(AclTest, SimplePairingPeerIsAskedForExtendedFeaturesFirst) {
  // Overrides the fixture's service-level mode. With mode 4, establishment asks for page 1 of the
  // extended features after the basic ones and finishes only when that page arrives.
  Btu([] { btm_cb.security_mode = 4; });
  BD_ADDR a;
  bdcpy(a, kPeer);
  Btu([&] { btm_acl_created(a, nullptr, nullptr, 0x0002, HCI_ROLE_SLAVE); });
  Sent();
  Event("0b 0b 00 0200 ffffffffffffffff");
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("1c04 03 0200 01 (page 1)")}));
  // Status 00, handle 0x0002, page 1, highest page 1, then eight feature bytes. Bit 0 of the first
  // of them is the host's simple pairing support.
  Event("23 0d 00 0200 01 01 0100000000000000 (host supports simple pairing)");
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0f04 04 0200 18cc"), H("0d08 04 0200 0f00")}))
      << "slave: the supervision timeout waits for a role change";
  EXPECT_EQ(g_log, (std::vector<std::string>{"link up", "busy 1"}));
  // A later role change to master applies it.
  Event("12 08 00 554433221100 00 (master)");
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("370c 04 0200 007d")}));
}

// One case of BTM_SetPacketTypes: the controller's mask, the peer's features and the caller's
// request go in, and the full expected command comes out. In these masks the basic-rate bits
// (0xCC18) mean "may use", while the EDR bits (0x3306) mean "do not use".
struct PktRow {
  const char* name;
  uint8_t hci_version;
  uint16_t local;
  // Must hold at least eight bytes, since the test copies exactly eight of them into the link
  // record.
  Bytes peer_features;
  uint16_t request;
  const char* sent;
};

class PktTypeTest : public AclTest, public ::testing::WithParamInterface<PktRow> {};

TEST_P(PktTypeTest, TypesFromLocalAndPeerMasks) {
  const PktRow& row = GetParam();
  // The link comes up with the fixture's full feature set, and the row's values are written over
  // it afterwards. LinkUp has already taken the establishment commands, so Sent() below sees just
  // the one from BTM_SetPacketTypes.
  LinkUp(kPeer, 0x0003, HCI_ROLE_MASTER);
  Btu([&] {
    btm_cb.devcb.local_version.hci_version = row.hci_version;
    btm_cb.devcb.btm_acl_pkt_types_supported = row.local;
    std::memcpy(btm_bda_to_acl(kPeer)->features, row.peer_features.data(), 8);
    EXPECT_EQ(BTM_SetPacketTypes(kPeer, row.request), BTM_CMD_STARTED);
  });
  EXPECT_EQ(Sent(), (std::vector<std::string>{H(row.sent)}));
}

// How the masks combine: PeerWithoutFiveSlot drops 0xC000 from 0xCC18, giving 0x0C18.
// PeerWithoutEdr drops the same bits and gains the EDR exclusions, 0x0C18 | 0x3306 = 0x3F1E.
// EdrBitsOfTheRequestKept has 0x3318 & 0xCC18 = 0x0018, with the request's own 0x3300 put back.
// PeerWithoutThreeSlotEdr excludes the 3 Mbps types and both three-slot EDR types, 0xCC18 | 0x2304
// = 0xEF1C. OldHostHasNoEdrBits, with HCI version 2, ends at 0xCC18 without exclusions although
// the peer lacks EDR.
INSTANTIATE_TEST_SUITE_P(
    Table, PktTypeTest,
    ::testing::Values(
        PktRow{"PeerWithoutFiveSlot", 4, 0xCC18, Hex("01 00 00 06 80 01 00 00"), 0xCC18, "0f04 04 0300 180c"},
        PktRow{"PeerWithoutEdr", 4, 0xCC18, Hex("01 00 00 00 00 00 00 00"), 0xCC18, "0f04 04 0300 1e3f"},
        PktRow{"EdrBitsOfTheRequestKept", 4, 0xCC18, Hex("03 00 00 06 80 01 00 00"), 0x3318, "0f04 04 0300 1833"},
        PktRow{"PeerWithoutThreeSlotEdr", 4, 0xCC18, Hex("03 00 00 02 00 01 00 00"), 0xCC18, "0f04 04 0300 1cef"},
        PktRow{"OldHostHasNoEdrBits", 2, 0xCC18, Hex("03 00 00 00 00 00 00 00"), 0xFFFF, "0f04 04 0300 18cc"}),
    [](const ::testing::TestParamInfo<PktRow>& info) { return std::string(info.param.name); });

struct MaxRow {
  uint16_t types;
  uint16_t acl_len;
  uint16_t max;
};

TEST_F(AclTest, LargestPayloadFollowsThePacketTypes) {
  LinkUp(kPeer, 0x0004, HCI_ROLE_MASTER);
  // EDR bits say "do not use"; the first allowed type in size order wins.
  const MaxRow rows[] = {
      {0x0018, 1021, 1021}, {0x0018, 1017, 1017}, {0x3018, 1021, 552}, {0xB318, 1021, 339},
      {0x3218, 1021, 367},  {0x731E, 1021, 224},  {0x3B1E, 1021, 183}, {0x370E, 1021, 121},
      {0x331A, 1021, 83},   {0x331C, 1021, 54},   {0x331E, 1021, 27},  {0x330E, 1021, 17},
      {0x3306, 1021, 0},
  };
  for (const MaxRow& r : rows) {
    Btu([&] {
      btm_bda_to_acl(kPeer)->pkt_types_mask = r.types;
      btu_cb.hcit_acl_data_size = r.acl_len;
      EXPECT_EQ(btm_get_max_packet_size(kPeer), r.max) << std::hex << r.types;
    });
  }
  Btu([] {
    const BD_ADDR nobody = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(btm_get_max_packet_size(nobody), 0);
  });
}

// Role switch on an encrypted link whose peer cannot pause encryption: the
// link leaves sniff, encryption goes off, the switch runs, encryption comes
// back, and only then the requester and the role event are told.
TEST_F(AclTest, RoleSwitchOnSniffingEncryptedLinkPausesEncryption) {
  Bytes no_pause(kAllFeatures, kAllFeatures + 8);
  // Clears bit 2 of byte 5, the encryption-pause feature, on the peer's side. With that bit set on
  // both sides the stack sends Switch Role directly, as the next test shows.
  no_pause[5] &= static_cast<uint8_t>(~0x04);
  LinkUp(kPeer, 0x0005, HCI_ROLE_MASTER, no_pause.data());
  Security().encrypted = true;
  // The link must be in sniff before the switch is asked for, because the mode decides the first
  // command: Exit Sniff Mode here, rather than encryption off.
  Event("14 06 00 0500 02 (sniff) 2003");
  Sent();
  g_log.clear();

  Btu([] { EXPECT_EQ(BTM_SwitchRole(kPeer, HCI_ROLE_SLAVE, SwitchCb), BTM_CMD_STARTED); });
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0408 02 0500 (Exit Sniff Mode)")}));
  Btu([] {
    // The progress of the request is kept in the link's switch_role_state, which the checks below
    // follow back to IDLE. A second request made meanwhile is refused with BTM_BUSY and sends
    // nothing.
    EXPECT_EQ(btm_bda_to_acl(kPeer)->switch_role_state, BTM_ACL_SWKEY_STATE_MODE_CHANGE);
    EXPECT_EQ(BTM_SwitchRole(kPeer, HCI_ROLE_SLAVE, SwitchCb), BTM_BUSY);
  });
  // The Command Status just accepts Exit Sniff Mode; the link has left sniff when the Mode Change
  // event that follows says so.
  Status(0x00, 0x0804);
  Event("14 06 00 0500 00 (active) 0000");
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("1304 03 0500 00 (encryption off)")}));
  Btu([] { EXPECT_EQ(btm_bda_to_acl(kPeer)->switch_role_state, BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF); });
  Event("08 04 00 0500 00 (Encryption Change: off)");
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0b08 07 554433221100 01 (Switch Role: slave)")}));
  Btu([] { EXPECT_EQ(btm_bda_to_acl(kPeer)->switch_role_state, BTM_ACL_SWKEY_STATE_SWITCHING); });
  Event("12 08 00 554433221100 01 (Role Change: slave)");
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("1304 03 0500 01 (encryption on)")}));
  EXPECT_TRUE(g_log.empty()) << "nobody is told while encryption is off";
  Event("08 04 00 0500 01 (Encryption Change: on)");
  // The requester's callback comes before the role event. Status 0 is success and role 1 is slave.
  EXPECT_EQ(g_log, (std::vector<std::string>{"switch done status 0", "role event 1 status 0"}));
  Btu([] {
    uint8_t role = 0xFF;
    EXPECT_EQ(BTM_GetRole(kPeer, &role), BTM_SUCCESS);
    EXPECT_EQ(role, HCI_ROLE_SLAVE);
    EXPECT_EQ(btm_bda_to_acl(kPeer)->switch_role_state, BTM_ACL_SWKEY_STATE_IDLE);
    EXPECT_EQ(btm_bda_to_acl(kPeer)->encrypt_state, BTM_ACL_ENCRYPT_STATE_IDLE);
  });
}

TEST_F(AclTest, RoleSwitchWithEncryptionPauseOnBothSidesIsSentDirectly) {
  LinkUp(kPeer, 0x0006, HCI_ROLE_SLAVE);
  Security().encrypted = true;
  g_log.clear();
  Btu([] {
    // Asking for the role the link already has ends at once: no command goes out and SwitchCb is
    // not called, as the command and log checks below show.
    EXPECT_EQ(BTM_SwitchRole(kPeer, HCI_ROLE_SLAVE, SwitchCb), BTM_SUCCESS) << "already slave";
    EXPECT_EQ(BTM_SwitchRole(kPeer, HCI_ROLE_MASTER, SwitchCb), BTM_CMD_STARTED);
  });
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0b08 07 554433221100 00")}));
  // Opcode 0x080B is Switch Role. Status 0x0C is logged as decimal 12, and the role event carries
  // 255 (0xFF) in place of a real role.
  Status(0x0C, 0x080B);  // refused: the requester hears of it with the controller's status
  EXPECT_EQ(g_log, (std::vector<std::string>{"switch done status 12", "role event 255 status 12"}));
  Btu([] {
    // Bit 5 of byte 0 is the local role-switch feature, tested before the address is looked up:
    // without it even kPeer2, which has no link, gets BTM_MODE_UNSUPPORTED. Once the bit is back,
    // the same call gets BTM_UNKNOWN_ADDR.
    btm_cb.devcb.local_features[0] &= static_cast<uint8_t>(~0x20);
    EXPECT_EQ(BTM_SwitchRole(kPeer, HCI_ROLE_MASTER, SwitchCb), BTM_MODE_UNSUPPORTED);
    EXPECT_EQ(BTM_SwitchRole(kPeer2, HCI_ROLE_MASTER, SwitchCb), BTM_MODE_UNSUPPORTED);
    btm_cb.devcb.local_features[0] |= 0x20;
    EXPECT_EQ(BTM_SwitchRole(kPeer2, HCI_ROLE_MASTER, SwitchCb), BTM_UNKNOWN_ADDR);
  });
}

void KeyCb(void* p) {
  g_log.push_back("key done status " + std::to_string(static_cast<tBTM_CHANGE_KEY_CMPL*>(p)->hci_status));
}
void QosCb(void* p) {
  const tBTM_QOS_SETUP_CMPL* q = static_cast<tBTM_QOS_SETUP_CMPL*>(p);
  g_log.push_back("qos status " + std::to_string(q->status) + " rate " + std::to_string(q->flow.token_rate));
}
void PolicyCb(void* p) {
  const tBTM_LNK_POLICY_RESULTS* r = static_cast<tBTM_LNK_POLICY_RESULTS*>(p);
  g_log.push_back("policy status " + std::to_string(r->status) + " " + std::to_string(r->settings));
}

// Takes the same path as the role switch: encryption off, the change itself, encryption on, then
// the callback. Its progress is held in change_key_state, apart from switch_role_state.
TEST_F(AclTest, LinkKeyChangeOnEncryptedLinkPausesEncryption) {
  Bytes no_pause(kAllFeatures, kAllFeatures + 8);
  no_pause[5] &= static_cast<uint8_t>(~0x04);
  LinkUp(kPeer, 0x000B, HCI_ROLE_MASTER, no_pause.data());
  Security().encrypted = true;
  g_log.clear();
  Btu([] { EXPECT_EQ(BTM_ChangeLinkKey(kPeer, KeyCb), BTM_CMD_STARTED); });
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("1304 03 0b00 00 (encryption off)")}));
  Btu([] { EXPECT_EQ(BTM_ChangeLinkKey(kPeer, KeyCb), BTM_BUSY); });
  Event("08 04 00 0b00 00");
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("1504 02 0b00 (Change Connection Link Key)")}));
  Event("09 03 00 0b00 (Change Connection Link Key Complete)");
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("1304 03 0b00 01 (encryption on)")}));
  // The key has changed by now, but KeyCb is held back until encryption is on again, so its caller
  // finds the link encrypted.
  EXPECT_TRUE(g_log.empty());
  Event("08 04 00 0b00 01");
  EXPECT_EQ(g_log, (std::vector<std::string>{"key done status 0"}));
  Btu([] { EXPECT_EQ(btm_bda_to_acl(kPeer)->change_key_state, BTM_ACL_SWKEY_STATE_IDLE); });
}

// A refused encryption pause ends the role switch or link-key change that
// waited for it, with the refusal, whether the controller refuses the
// command (Command Status) or the pause fails (Encryption Change); the next
// request of either kind, to any peer, is then accepted.
struct PauseRefusalRow {
  const char* name;
  bool role_switch;   // else link-key change
  bool by_status;     // else by a failed Encryption Change
};
// A row prints as its name (so the test names stay the same from build to build).
void PrintTo(const PauseRefusalRow& row, std::ostream* os) { *os << row.name; }

class PauseRefusalTest : public AclTest, public ::testing::WithParamInterface<PauseRefusalRow> {};

TEST_P(PauseRefusalTest, RefusedPauseEndsTheRequestWithTheRefusal) {
  const PauseRefusalRow row = GetParam();
  Bytes no_pause(kAllFeatures, kAllFeatures + 8);
  no_pause[5] &= static_cast<uint8_t>(~0x04);
  LinkUp(kPeer, 0x000C, HCI_ROLE_MASTER, no_pause.data());
  Security().encrypted = true;
  g_log.clear();
  Btu([row] {
    if (row.role_switch)
      EXPECT_EQ(BTM_SwitchRole(kPeer, HCI_ROLE_SLAVE, SwitchCb), BTM_CMD_STARTED);
    else
      EXPECT_EQ(BTM_ChangeLinkKey(kPeer, KeyCb), BTM_CMD_STARTED);
  });
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("1304 03 0c00 00 (encryption off)")}));
  // Command Status for opcode 0x0413 (Set Connection Encryption) means the pause never began,
  // while an Encryption Change with status 0c means it was tried and failed. Both must leave the
  // link in the same state.
  if (row.by_status)
    Status(0x0C, 0x0413);
  else
    Event("08 04 0c 0c00 01 (Encryption Change: refused, still on)");
  // Only the requester is told, with 0x0C shown as 12. Unlike a Switch Role that the controller
  // refuses, no role event follows, because the switch itself was never sent.
  EXPECT_EQ(g_log, (std::vector<std::string>{row.role_switch ? "switch done status 12" : "key done status 12"}));
  EXPECT_TRUE(Sent().empty()) << "nothing goes out for a refused pause";
  Btu([] {
    const tACL_CONN* p = btm_bda_to_acl(kPeer);
    EXPECT_EQ(p->switch_role_state, BTM_ACL_SWKEY_STATE_IDLE);
    EXPECT_EQ(p->change_key_state, BTM_ACL_SWKEY_STATE_IDLE);
    EXPECT_EQ(p->encrypt_state, BTM_ACL_ENCRYPT_STATE_IDLE);
    // This pointer sits in btm_cb and not in the link record, so a stale value would outlive this
    // link's request and could hold up requests for other peers.
    EXPECT_EQ(btm_cb.p_switch_role_cb, nullptr);
    EXPECT_EQ(BTM_SwitchRole(kPeer, HCI_ROLE_SLAVE, SwitchCb), BTM_CMD_STARTED);
    EXPECT_EQ(BTM_ChangeLinkKey(kPeer, KeyCb), BTM_CMD_STARTED);
    // The two requests were started just to prove that they are accepted. Clearing their callbacks
    // leaves them nothing to report to later.
    btm_cb.p_switch_role_cb = nullptr;
    btm_cb.p_chg_link_key_cb = nullptr;
  });
  Sent();
}

// Two kinds of request times two ways of refusal; the flags are role_switch and by_status, in that
// order.
INSTANTIATE_TEST_SUITE_P(
    Table, PauseRefusalTest,
    ::testing::Values(PauseRefusalRow{"RoleSwitchCommandRefused", true, true},
                      PauseRefusalRow{"RoleSwitchPauseFailed", true, false},
                      PauseRefusalRow{"LinkKeyCommandRefused", false, true},
                      PauseRefusalRow{"LinkKeyPauseFailed", false, false}),
    [](const ::testing::TestParamInfo<PauseRefusalRow>& i) { return std::string(i.param.name); });

TEST_F(AclTest, LinkKeyChangeWhoseEncryptionOnCannotBeSentEndsFailed) {
  Bytes no_pause(kAllFeatures, kAllFeatures + 8);
  no_pause[5] &= static_cast<uint8_t>(~0x04);
  LinkUp(kPeer, 0x000B, HCI_ROLE_MASTER, no_pause.data());
  Security().encrypted = true;
  g_log.clear();
  Btu([] { EXPECT_EQ(BTM_ChangeLinkKey(kPeer, KeyCb), BTM_CMD_STARTED); });
  Event("08 04 00 0b00 00");
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("1304 03 0b00 00"), H("1504 02 0b00")}));
  Btu([] {
    // The key changed, but no command buffer is left for encryption on.
    zml::test::PoolHog hog = zml::test::PoolHog::Pool(HCI_CMD_POOL_ID);
    // Called directly, in the same run on the stack task as the hog, so the pool is already empty
    // when the handler tries to send encryption on. Status 0x00 says the key change itself
    // succeeded.
    btm_acl_link_key_change(0x000B, 0x00);
  });
  // The request ends as failed even though the key did change, because encryption could not be
  // turned back on. It has to end here: with no command sent, no later event would finish it.
  EXPECT_EQ(g_log, (std::vector<std::string>{"key done status " + std::to_string(HCI_ERR_UNSPECIFIED)}));
  Btu([] {
    EXPECT_EQ(btm_bda_to_acl(kPeer)->change_key_state, BTM_ACL_SWKEY_STATE_IDLE);
    EXPECT_EQ(BTM_ChangeLinkKey(kPeer, KeyCb), BTM_CMD_STARTED) << "not busy for the life of the link";
    btm_cb.p_chg_link_key_cb = nullptr;
  });
  Sent();
}

TEST_F(AclTest, QosAndLinkPolicyRequestsAnswerTheirCallbacks) {
  LinkUp(kPeer, 0x000C, HCI_ROLE_MASTER);
  g_log.clear();
  tBT_FLOW_SPEC flow{};
  flow.service_type = 1;
  flow.token_rate = 1000;
  flow.peak_bandwidth = 2000;
  flow.latency = 3000;
  flow.delay_variation = 4000;
  Btu([&] {
    EXPECT_EQ(BTM_SetQoS(kPeer, &flow, QosCb), BTM_CMD_STARTED);
    // A second QoS request is refused while the first waits for its answer, yet the link-policy
    // read below is accepted, as the two kinds are guarded separately.
    EXPECT_EQ(BTM_SetQoS(kPeer, &flow, QosCb), BTM_BUSY);
    EXPECT_EQ(BTM_ReadLinkPolicy(kPeer, PolicyCb), BTM_CMD_STARTED);
  });
  // Flow values go out as 32-bit little-endian numbers: token rate 1000 = 0x3E8 becomes e8030000.
  // The length 0x14 is 20 bytes: handle 2, flags 1, service type 1 and four values of 4.
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        H("0708 14 0c00 00 (flags) 01 (service type) e8030000 d0070000 b80b0000 a00f0000"),
                        H("0c08 02 0c00")}));
  Event("0d 15 00 0c00 00 01 e8030000 d0070000 b80b0000 a00f0000 (QoS Setup Complete)");
  Complete(0x080C, Hex("00 0c00 0500"));
  EXPECT_EQ(g_log, (std::vector<std::string>{"qos status 0 rate 1000", "policy status 0 5"}));
  // Unanswered, the link-policy request fails with status 10 after its 3 s guard.
  Btu([] { EXPECT_EQ(BTM_ReadLinkPolicy(kPeer, PolicyCb), BTM_CMD_STARTED); });
  Sent();
  Seconds(3);
  EXPECT_EQ(g_log.back(), "policy status 10 0");
}

TEST_F(AclTest, GuardedRequestIsBusyUntilAnsweredOrTimedOut) {
  LinkUp(kPeer, 0x0007, HCI_ROLE_MASTER);
  g_log.clear();
  Btu([] {
    // A request for a peer without a link fails and leaves the guard alone, so the next one, for
    // kPeer, can start.
    EXPECT_EQ(BTM_ReadRSSI(kPeer2, RssiCb), BTM_UNKNOWN_ADDR);
    EXPECT_EQ(BTM_ReadRSSI(kPeer, RssiCb), BTM_CMD_STARTED);
    EXPECT_EQ(BTM_ReadRSSI(kPeer, RssiCb), BTM_BUSY);
  });
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0514 02 0700")}));
  // The RSSI is a signed byte: 0xd8 is 216 unsigned, and 216 - 256 = -40.
  Complete(0x1405, Hex("00 0700 d8 (-40)"));
  EXPECT_EQ(g_log, (std::vector<std::string>{"rssi status 0 -40"}));
  Btu([] { EXPECT_EQ(BTM_ReadRSSI(kPeer, RssiCb), BTM_CMD_STARTED); });
  Sent();
  // Two ticks leave the log at its one earlier entry; the third ends the request with status 10
  // and an RSSI of 0. That frees the guard, so the next read is started.
  Seconds(2);
  EXPECT_EQ(g_log.size(), 1u);
  Seconds(1);
  EXPECT_EQ(g_log.back(), "rssi status 10 0") << "the guard fails the request";
  Btu([] { EXPECT_EQ(BTM_ReadRSSI(kPeer, RssiCb), BTM_CMD_STARTED); });
  Sent();
  Complete(0x1405, Hex("02 (no connection)"));
  EXPECT_EQ(g_log.back(), "rssi status 10 0");
}

TEST_F(AclTest, LinkPolicyIsLimitedToWhatTheControllerHas) {
  LinkUp(kPeer, 0x0008, HCI_ROLE_MASTER);
  Btu([] {
    btm_cb.devcb.local_features[0] &= static_cast<uint8_t>(~0x40);  // no hold
    btm_cb.devcb.local_features[1] &= static_cast<uint8_t>(~0x01);  // no park
    // The policy is an in-out argument. Hold (0x0002) and park (0x0008) are taken out of 0x000F
    // because the controller lacks them, and the caller gets back 0x0005, role switch and sniff.
    // The command carries the reduced value too.
    uint16_t s = 0x000F;
    EXPECT_EQ(BTM_SetLinkPolicy(kPeer, &s), BTM_CMD_STARTED);
    EXPECT_EQ(s, 0x0005);
    uint16_t t = 0x0004;
    EXPECT_EQ(BTM_SetLinkPolicy(kPeer2, &t), BTM_UNKNOWN_ADDR);
  });
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0d08 04 0800 0500")}));
}

TEST_F(AclTest, BusyLevelIsTenWhileInquiringAndTheLinkCountAfter) {
  LinkUp(kPeer, 0x0009, HCI_ROLE_MASTER);
  g_log.clear();
  Btu([] {
    // Six updates give three log entries, because a level is reported only when it changes: 10 for
    // the inquiry, 1 for the link that remains after it, and 0 when that link goes down.
    btm_acl_update_busy_level(BTM_BLI_INQ_EVT);
    btm_acl_update_busy_level(BTM_BLI_PAGE_EVT);
    btm_acl_update_busy_level(BTM_BLI_INQ_DONE_EVT);
    btm_acl_update_busy_level(BTM_BLI_PAGE_DONE_EVT);
    btm_acl_update_busy_level(BTM_BLI_ACL_DOWN_EVT);
    btm_acl_update_busy_level(BTM_BLI_ACL_DOWN_EVT);  // never below 0
    uint8_t level = 0xFF;
    // BlCb has been registered since SetUp, so a second registration gets BTM_BUSY, but the
    // current level is still written through the pointer.
    EXPECT_EQ(BTM_RegBusyLevelNotif(BlCb, &level, BTM_BL_UPDATE_MASK), BTM_BUSY);
    EXPECT_EQ(level, 0);
  });
  EXPECT_EQ(g_log, (std::vector<std::string>{"busy 10", "busy 1", "busy 0"}));
}

TEST_F(AclTest, SecondPageWaitsAndANameRequestToAConnectedPeerGoesOut) {
  LinkUp(kPeer, 0x000A, HCI_ROLE_MASTER);
  const BD_ADDR other1 = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
  const BD_ADDR other2 = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
  Btu([&] {
    // Both connection calls return true although just the first page is sent. The result means
    // that the command was taken, not that it is already on its way.
    EXPECT_TRUE(btsnd_hcic_create_conn(other1, 0xCC18, 1, 0, 0, 1));
    EXPECT_TRUE(btsnd_hcic_create_conn(other2, 0xCC18, 1, 0, 0, 1));
    // Finding a name normally needs a page as well, but kPeer already has a link, so this request
    // goes past the gate while the second connection still waits.
    EXPECT_TRUE(btsnd_hcic_rmt_name_req(kPeer, 1, 0, 0));
  });
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0504 0d 42000101aa00 18cc 01 00 0000 01"),
                                              H("1904 0a 554433221100 01 00 0000")}));
  // Plays the end of the first page: the waiting command goes out and connecting_bda now names
  // other2.
  Btu([] { btm_acl_resubmit_page(); });
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0504 0d 42000201aa00 18cc 01 00 0000 01")}));
  Btu([&] {
    EXPECT_EQ(bdcmp(btm_cb.connecting_bda, other2), 0);
    // With nothing left waiting, the same call clears the paging flag instead of sending.
    btm_acl_resubmit_page();
    EXPECT_FALSE(btm_cb.paging);
  });
}

TEST_F(AclTest, ServerChannelMap) {
  Btu([] {
    // Numbers are handed out in ascending order from 2 to 30, and 0 means that none is left.
    for (uint8_t scn = 2; scn <= 30; ++scn) EXPECT_EQ(BTM_AllocateSCN(), scn);
    EXPECT_EQ(BTM_AllocateSCN(), 0);
    // Claims fail for 0, 1 and 31, which lie outside the range handed out above, and for 5, which
    // is taken. Once freed, 5 can be claimed again.
    EXPECT_FALSE(BTM_TryAllocateSCN(0));
    EXPECT_FALSE(BTM_TryAllocateSCN(1));
    EXPECT_FALSE(BTM_TryAllocateSCN(31));
    EXPECT_FALSE(BTM_TryAllocateSCN(5));
    EXPECT_TRUE(BTM_FreeSCN(5));
    EXPECT_TRUE(BTM_TryAllocateSCN(5));
    EXPECT_TRUE(BTM_FreeSCN(31));
    EXPECT_FALSE(BTM_FreeSCN(32));
    EXPECT_FALSE(BTM_FreeSCN(0));
  });
}

TEST_F(AclTest, FifthLinkIsNotRecordedAndResetTakesEveryLinkDown) {
  // One link more than the table holds. Address and handle differ in each round (last byte 0x70 +
  // i, handle 0x20 + i), so the last link finds the table full instead of replacing an earlier
  // one.
  for (uint8_t i = 0; i < MAX_L2CAP_LINKS + 1; ++i) {
    const BD_ADDR a = {0x00, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(0x70 + i)};
    LinkUp(a, static_cast<uint16_t>(0x20 + i), HCI_ROLE_MASTER);
  }
  Btu([] {
    EXPECT_EQ(BTM_GetNumAclLinks(), MAX_L2CAP_LINKS);
    btm_acl_device_down();
    EXPECT_EQ(BTM_GetNumAclLinks(), 0);
  });
}

}  // namespace
}  // namespace btm_test
