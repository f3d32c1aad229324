// Device records, service records and the access checks: the table of
// decisions, the multiplexer queue, encryption and the collision retry.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "stack/btu/btu.h"
#include "tests/support/pool_hog.h"
#include "tests/unit/btm/btm_sec_fixture.h"

namespace btm_test {
namespace {

// Addresses are held in the order they are written. HCI packets carry them reversed, which is why
// the expected commands below spell this peer 554433221100.
const BD_ADDR kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint16_t kHandle = 0x0001;

// Gives a distinct address for each n up to 65535, with n in the last two bytes, high byte first:
// n = 500 (0x01F4) gives 00:22:00:00:01:F4. The second byte, 0x22, keeps these addresses apart
// from kPeer.
void AddrN(int n, BD_ADDR out) {
  const BD_ADDR base = {0x00, 0x22, 0x00, 0x00, 0x00, 0x00};
  bdcpy(out, base);
  out[4] = static_cast<uint8_t>(n >> 8);
  out[5] = static_cast<uint8_t>(n);
}

using DevRecTest = SecTest;

// Fills the table, then tries the two ways in. BTM_SecAddDevice fails on a full table although
// half the records have no key, while btm_find_or_alloc_dev and btm_sec_alloc_dev make room by
// giving up a record. The victim is the oldest one without a key, and a bonded one only when no
// other is left.
TEST_F(DevRecTest, FullTableReusesTheOldestRecordWithoutAKeyAndAddNeverEvicts) {
  Btu([] {
    const LINK_KEY key = {1};
    for (int i = 0; i < BTM_SEC_MAX_DEVICE_RECORDS; ++i) {
      BD_ADDR a;
      AddrN(i, a);
      // Every even peer is bonded; the oldest is peer 0 (bonded), then 1.
      ASSERT_TRUE(BTM_SecAddDevice(a, nullptr, "", nullptr, nullptr, i % 2 == 0 ? key : nullptr, 4, 0));
    }
    BD_ADDR extra;
    AddrN(500, extra);
    EXPECT_FALSE(BTM_SecAddDevice(extra, nullptr, "x", nullptr, nullptr, nullptr, 0, 0)) << "add never evicts";
    EXPECT_EQ(btm_find_dev(extra), nullptr);

    // The 101st peer reuses peer 1, the oldest record without a key.
    tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(extra);
    ASSERT_NE(p, nullptr);
    BD_ADDR a0, a1;
    // Peers 0 and 1 tell the two rules apart: going by age alone would evict peer 0, going by age
    // among the unbonded evicts peer 1.
    AddrN(0, a0);
    AddrN(1, a1);
    EXPECT_NE(btm_find_dev(a0), nullptr) << "the bonded oldest peer stays";
    EXPECT_EQ(btm_find_dev(a1), nullptr);

    // With every record bonded the oldest of all goes.
    for (tBTM_SEC_DEV_REC& r : btm_cb.sec.sec_dev_rec) r.sec_flags |= BTM_SEC_LINK_KEY_KNOWN;
    BD_ADDR extra2;
    AddrN(501, extra2);
    // Peer 1 is already gone, so peer 0 is now the oldest of an entirely bonded table and has to
    // go. Peer 2, the next in age, must survive, which shows that a single record is freed.
    btm_sec_alloc_dev(extra2);
    EXPECT_EQ(btm_find_dev(a0), nullptr);
    BD_ADDR a2;
    AddrN(2, a2);
    EXPECT_NE(btm_find_dev(a2), nullptr);
  });
}

// The oldest record without a key belongs to a live link with an access
// request pending: a full table reuses the next one, never that record.
TEST_F(DevRecTest, FullTableNeverReusesTheRecordOfALiveLink) {
  Btu([] {
    for (int i = 0; i < BTM_SEC_MAX_DEVICE_RECORDS; ++i) {
      BD_ADDR a;
      AddrN(i, a);
      ASSERT_TRUE(BTM_SecAddDevice(a, nullptr, "", nullptr, nullptr, nullptr, 0, 0));
    }
    BD_ADDR a0, a1;
    AddrN(0, a0);
    AddrN(1, a1);
    tBTM_SEC_DEV_REC* live = btm_find_dev(a0);
    // Without these two fields peer 0 would be the victim, being the oldest of a table in which no
    // record has a key.
    live->hci_handle = kHandle;
    live->p_callback = CbAccess;
    BD_ADDR extra;
    AddrN(600, extra);
    ASSERT_NE(btm_find_or_alloc_dev(extra), nullptr);
    // Comparing with the saved pointer also shows that the record still sits in its old slot,
    // which a mere null check would not.
    EXPECT_EQ(btm_find_dev(a0), live) << "the live link's record stays";
    EXPECT_EQ(live->p_callback, CbAccess);
    EXPECT_EQ(btm_find_dev(a1), nullptr) << "the next oldest is reused";
    // The handle and the callback were planted without a real link, so no disconnection will clear
    // them and the test takes them back itself.
    live->p_callback = nullptr;
    live->hci_handle = BTM_SEC_INVALID_HANDLE;
  });
}

TEST_F(DevRecTest, AddWithEmptyNameLeavesItUnknownAndDeleteWhileConnectedIsRefused) {
  Btu([] { EXPECT_TRUE(BTM_SecAddDevice(kPeer, nullptr, "", nullptr, nullptr, nullptr, 0, 0)); });
  Btu([] { EXPECT_FALSE(btm_find_dev(kPeer)->sec_flags & BTM_SEC_NAME_KNOWN); });
  LinkUp(kPeer, kHandle, HCI_ROLE_MASTER);
  Btu([] {
    // A peer with a live link cannot be deleted, and the refused call must leave the record in
    // place. The same call succeeds below, once btm_acl_removed has ended the link.
    EXPECT_FALSE(BTM_SecDeleteDevice(kPeer));
    EXPECT_NE(btm_find_dev(kPeer), nullptr);
    btm_acl_removed(kPeer);
  });
  // Throws away the commands recorded so far, so that the next Sent() holds only what the deletion
  // sends.
  Sent();
  // The expected bytes are opcode 0x0C12 (Delete Stored Link Key) low byte first, length 7, the
  // reversed address, and 00 for "this address only" rather than all keys.
  Btu([] { EXPECT_TRUE(BTM_SecDeleteDevice(kPeer)); });
  // The controller's stored key of the peer goes too.
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("120c 07 554433221100 00")}));
  Btu([] {
    EXPECT_EQ(btm_find_dev(kPeer), nullptr);
    // Deleting an unknown peer reports failure, so a second deletion is not silently accepted.
    EXPECT_FALSE(BTM_SecDeleteDevice(kPeer));
    // The test feeds no completion event for the delete command, so the callback slot is emptied
    // by hand.
    btm_cb.devcb.p_stored_link_key_cmpl_cb = nullptr;
  });
}

using ServRecTest = SecTest;

// Modes 4 and 5 must both read back as BTM_SEC_MODE_SP and send the same two commands, the second
// of which turns debug mode off. Debug mode goes on only through the separate
// btm_sec_set_ssp_debug_mode call.
TEST_F(SecTest, SecurityModeNeverSwitchesDebugModeOnOnlyTestModeDoes) {
  for (uint8_t mode : {uint8_t{4}, uint8_t{5}}) {
    SCOPED_TRACE(mode);
    Btu([mode] {
      BTM_SetSecurityMode(mode);
      EXPECT_EQ(BTM_GetSecurityMode(), BTM_SEC_MODE_SP);
    });
    EXPECT_EQ(Sent(), (std::vector<std::string>{H("560c 01 01 (simple pairing on)"), H("0418 01 00 (debug off)")}));
  }
  Btu([] { EXPECT_EQ(btm_sec_set_ssp_debug_mode(TRUE), BTM_SUCCESS); });
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("0418 01 01 (debug on)")}));
  // Turns debug mode off again and drops the command this sends, so neither outlasts the test.
  Btu([] { btm_sec_set_ssp_debug_mode(FALSE); });
  Sent();
}

// Checks how the requested flags are turned into the stored ones. In the first row 0x0010
// (outgoing authentication) gains 0x2000 (outgoing MITM) and 0x0080 (in use), giving 0x2090. In
// the fifth, 0x0020 (outgoing encryption) gains 0x0010 and 0x0080, giving 0x00B0. In the last,
// 0x0007 holds incoming bits only, so an outgoing call stores just 0x0080.
TEST_F(ServRecTest, FlagAlgebraOfTheSetSecurityLevelCall) {
  Btu([] {
    struct Row {
      const char* what;
      uint8_t mode;
      // TRUE registers the outgoing side, FALSE the incoming one. It decides which half of the
      // flags is kept.
      BOOLEAN orig;
      uint16_t flags;
      uint16_t psm;
      uint16_t stored;
    };
    const Row rows[] = {
        {"mode 4 outgoing authentication on PSM 5 adds MITM", 4, TRUE, 0x0010, 5, 0x2090},
        {"not on RFCOMM", 4, TRUE, 0x0010, 3, 0x0090},
        {"incoming on PSM 5 adds incoming MITM", 4, FALSE, 0x0002, 5, 0x1082},
        {"mode 2 adds no MITM", 2, TRUE, 0x0010, 5, 0x0090},
        {"encryption adds authentication outgoing", 2, TRUE, 0x0020, 5, 0x00B0},
        {"encryption adds authentication incoming", 2, FALSE, 0x0004, 5, 0x0086},
        {"incoming bits of an outgoing call are dropped", 2, TRUE, 0x0007, 5, 0x0080},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.what);
      // Empties the whole table, so that each registration lands in slot 0, the slot read below.
      BTM_SecClrService(0);
      // The mode is written directly, because BTM_SetSecurityMode would also send commands to the
      // controller.
      btm_cb.security_mode = r.mode;
      ASSERT_TRUE(BTM_SetSecurityLevel(r.orig, "svc", 7, r.flags, r.psm, 0, 0));
      EXPECT_EQ(btm_cb.sec.sec_serv_rec[0].security_flags, r.stored);
    }
  });
}

TEST_F(ServRecTest, SameServiceUpdatesInPlaceTheTwentyFifthIsRefusedAndIdsOutsideTheMaskToo) {
  Btu([] {
    ASSERT_TRUE(BTM_SetSecurityLevel(FALSE, "same", 5, 0x0002, 0x11, 0, 0));
    // Same name, id and PSM as the line above but the other direction: the call must extend the
    // existing record, so the count below stays at one.
    ASSERT_TRUE(BTM_SetSecurityLevel(TRUE, "same", 5, 0x0010, 0x11, 0, 0));
    int used = 0;
    for (const tBTM_SEC_SERV_REC& s : btm_cb.sec.sec_serv_rec) used += (s.security_flags & BTM_SEC_IN_USE) ? 1 : 0;
    EXPECT_EQ(used, 1);
    // Starts at 1 because "same" already holds a record. The ids begin at 11 and differ from each
    // other, since equal ones would update a record instead of filling a new one.
    for (int i = 1; i < BTM_SEC_MAX_SERVICE_RECORDS; ++i)
      ASSERT_TRUE(BTM_SetSecurityLevel(FALSE, "svc", static_cast<uint8_t>(i + 10), 0, 0x13, 0, 0));
    EXPECT_FALSE(BTM_SetSecurityLevel(FALSE, "one more", 90, 0, 0x15, 0, 0));
    // Makes room again, so that the last refusal can only come from the id and not from a full
    // table. Ids are valid up to BTM_SEC_MAX_SERVICES - 1.
    BTM_SecClrService(0);
    EXPECT_TRUE(BTM_SetSecurityLevel(FALSE, "last id", BTM_SEC_MAX_SERVICES - 1, 0, 0x15, 0, 0));
    EXPECT_FALSE(BTM_SetSecurityLevel(FALSE, "outside", BTM_SEC_MAX_SERVICES, 0, 0x15, 0, 0));
  });
}

// One row of the access decisions: the setting, the peer, the request, and
// what must follow.
struct AccessRow {
  const char* what;
  uint8_t mode;
  uint8_t sm4;        // the peer's simple-pairing state
  uint8_t sec_flags;  // what the link already has (beside in use)
  // TRUE when this side opens the channel. It selects both the direction of the registration and
  // that of the request.
  BOOLEAN orig;
  // 0x0F is special: the test registers no service for it, which gives the "no service record"
  // case.
  uint16_t psm;
  uint16_t flags;  // service flags as registered
  bool second_service;  // another record on the same PSM (a multiplexer)
  uint8_t service_id;
  // Trust mask to copy into the peer's record, one bit per service id; null leaves the record's
  // mask as it is.
  const uint32_t* trust;
  // False removes the application's authorize callback, so a request that really needs
  // authorization must fail.
  bool authorize_cb;
  // What the access request returns. It can differ from the code passed to the callback: the SDP
  // row returns 0 but reports 17.
  uint8_t result;
  // Opcodes of the commands sent, high digits first: 0419 asks for the remote name, 0411
  // authenticates, 0413 sets encryption. The strings given to H() are wire bytes instead, low byte
  // first.
  std::vector<std::string> ops;
  // Application callbacks in the order they came. It is empty where the request is still pending.
  std::vector<std::string> log;
};

// gtest finds this overload by its name and prints the row's description when a case fails,
// instead of a dump of the struct's bytes.
void PrintTo(const AccessRow& r, std::ostream* os) { *os << r.what; }

const uint32_t kAllTrusted[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
// Service 70 falls in the third word: 70 - 64 = 6, so the bit is 0x40. A lookup that stopped at
// the first two words would miss it.
const uint32_t kTrust70[3] = {0, 0, 1u << (70 - 64)};

class AccessTest : public SecTest, public ::testing::WithParamInterface<AccessRow> {};

// Registers the row's service, puts the peer's record in the row's state, makes one request and
// then compares three things: the return value, the commands sent and the callbacks made.
TEST_P(AccessTest, L2capAccessRequest) {
  const AccessRow& r = GetParam();
  Btu([&] {
    btm_cb.security_mode = r.mode;
    if (!r.authorize_cb) btm_cb.sec.api.p_authorize_callback = nullptr;
    if (r.psm != 0x0F) {
      // Registered in mode 2 so that the flags are stored as given.
      btm_cb.security_mode = BTM_SEC_MODE_SERVICE;
      ASSERT_TRUE(BTM_SetSecurityLevel(r.orig, "svc", r.service_id, r.flags, r.psm, 0, 0));
      if (r.second_service) {
        // The different multiplexer protocol and channel (3 and 2) make this a second record on
        // the same PSM rather than an update of the first.
        ASSERT_TRUE(BTM_SetSecurityLevel(r.orig, "svc2", 9, r.flags, r.psm, 3, 2));
      }
      // The request itself must be judged in the row's own mode.
      btm_cb.security_mode = r.mode;
    }
    tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(kPeer);
    p->sm4 = r.sm4;
    // The flags are added, not assigned, because the fresh record already carries its in-use bit
    // and would lose it.
    p->sec_flags |= r.sec_flags;
    // The copy length comes from the record's field, so the trust arrays above must be at least as
    // large as trusted_mask.
    if (r.trust) std::memcpy(p->trusted_mask, r.trust, sizeof(p->trusted_mask));
    EXPECT_EQ(btm_sec_l2cap_access_req(kPeer, r.psm, kHandle, r.orig, CbAccess, nullptr), r.result);
  });
  EXPECT_EQ(Ops(), r.ops);
  EXPECT_EQ(TakeLog(), r.log);
}

constexpr uint8_t NAME = BTM_SEC_NAME_KNOWN, AUTH = BTM_SEC_AUTHENTICATED, ENC = BTM_SEC_ENCRYPTED;
constexpr uint8_t SSP = BTM_SM4_TRUE, LEGACY = BTM_SM4_KNOWN, UNKNOWN = BTM_SM4_UNKNOWN;

// Result 0 is success and 1 means started, with the callback still to come. The two "features
// unknown: held" rows return 1 yet send no command, as the request waits for the peer's features.
// Tests are named by index because gtest does not allow the spaces of the descriptions in a name.
INSTANTIATE_TEST_SUITE_P(
    Decisions, AccessTest,
    ::testing::Values(
        AccessRow{"SDP is granted without security", 4, UNKNOWN, 0, FALSE, 1, 0, false, 1, nullptr, true, 0, {},
                  {"access 17"}},
        AccessRow{"no service record", 2, LEGACY, NAME, FALSE, 0x0F, 0, false, 1, nullptr, true, 4, {}, {"access 4"}},
        AccessRow{"nothing required", 2, LEGACY, NAME, FALSE, 0x19, 0, false, 1, nullptr, true, 0, {}, {"access 0"}},
        AccessRow{"name unknown is read first", 2, LEGACY, 0, FALSE, 0x19, 0x0002, false, 1, nullptr, true, 1,
                  {"0419"}, {}},
        AccessRow{"acceptor authentication", 2, LEGACY, NAME, FALSE, 0x19, 0x0002, false, 1, nullptr, true, 1,
                  {"0411"}, {}},
        AccessRow{"acceptor encryption after authentication", 2, LEGACY, NAME | AUTH, FALSE, 0x19, 0x0006, false, 1,
                  nullptr, true, 1, {"0413"}, {}},
        AccessRow{"originator bits do not bind an acceptor", 2, LEGACY, NAME, FALSE, 0x19, 0x0010, false, 1, nullptr,
                  true, 0, {}, {"access 0"}},
        AccessRow{"mode 4 originator, features unknown: held", 4, UNKNOWN, NAME, TRUE, 0x19, 0, false, 1, nullptr,
                  true, 1, {}, {}},
        AccessRow{"mode 4 acceptor, features unknown: held", 4, UNKNOWN, NAME, FALSE, 0x19, 0, false, 1, nullptr,
                  true, 1, {}, {}},
        AccessRow{"mode 4 originator to an SSP peer authenticates", 4, SSP, NAME, TRUE, 0x19, 0, false, 1, nullptr,
                  true, 1, {"0411"}, {}},
        AccessRow{"mode 4 acceptor: the SSP peer should have secured the link", 4, SSP, NAME, FALSE, 0x19, 0, false,
                  1, nullptr, true, 0, {}, {"access 15"}},
        AccessRow{"mode 4 acceptor on a secured link goes on", 4, SSP, NAME | AUTH | ENC, FALSE, 0x19, 0, false, 1,
                  nullptr, true, 0, {}, {"access 0"}},
        AccessRow{"mode 4 legacy peer: nothing added", 4, LEGACY, NAME, TRUE, 0x19, 0, false, 1, nullptr, true, 0, {},
                  {"access 0"}},
        AccessRow{"RFCOMM of a legacy peer is left to the multiplexer", 4, LEGACY, NAME, FALSE, 3, 0x0002, true, 1,
                  nullptr, true, 0, {}, {"access 0"}},
        AccessRow{"dynamic PSM originator in legacy mode is left to the upper layer", 2, LEGACY, NAME, TRUE, 0x1001,
                  0x0010, false, 1, nullptr, true, 0, {}, {"access 0"}},
        AccessRow{"authorization without a callback", 2, LEGACY, NAME, FALSE, 0x19, 0x0001, false, 5, nullptr, false,
                  4, {}, {"access 4"}},
        AccessRow{"authorization asks the application", 2, LEGACY, NAME, FALSE, 0x19, 0x0001, false, 5, nullptr,
                  true, 0, {}, {"authorize svc id 5 orig 0", "access 0"}},
        AccessRow{"all-ones trust skips authorization", 2, LEGACY, NAME, FALSE, 0x19, 0x0001, false, 5, kAllTrusted,
                  false, 0, {}, {"access 0"}},
        AccessRow{"trust of a service id above 64 is honoured", 2, LEGACY, NAME, FALSE, 0x19, 0x0001, false, 70,
                  kTrust70, false, 0, {}, {"access 0"}}),
    [](const ::testing::TestParamInfo<AccessRow>& i) { return "row" + std::to_string(i.index); });

// The key-upgrade check of a multiplexer request that asks for protection
// against a man in the middle, on a link authenticated with a stored key:
// an unauthenticated key that the two IO capabilities could have made
// authenticated is given up (the application asked first) and the link
// authenticates again; any other key serves.
struct UpgradeRow {
  const char* what;
  uint8_t key_type;
  uint8_t peer_io;
  // 0x0010 asks for outgoing authentication, 0x2000 for MITM protection on top of it.
  uint16_t flags;  // the service's outgoing flags
  // Whether the stored key must be given up and the link authenticated again.
  bool upgrade;
};

void PrintTo(const UpgradeRow& r, std::ostream* os) { *os << r.what; }

class UpgradeTest : public SecTest, public ::testing::WithParamInterface<UpgradeRow> {};

// Makes one multiplexer request on an authenticated link. If the key serves, the request is
// granted at once; if not, the test plays the controller's part through the key request and the IO
// capability request of the new authentication.
TEST_P(UpgradeTest, KeyUpgradeCheck) {
  const UpgradeRow& r = GetParam();
  LinkUp(kPeer, kHandle, HCI_ROLE_MASTER);
  Btu([&] {
    btm_cb.security_mode = BTM_SEC_MODE_SERVICE;
    ASSERT_TRUE(BTM_SetSecurityLevel(TRUE, "mux", 12, r.flags, 3, BTM_SEC_PROTO_RFCOMM, 5));
    btm_cb.security_mode = BTM_SEC_MODE_SP;
    tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(kPeer);
    p->hci_handle = kHandle;
    p->sm4 = BTM_SM4_TRUE;
    // With AUTHENTICATED already set the request would normally pass, so anything started below is
    // due to the key's type alone.
    p->sec_flags |= BTM_SEC_NAME_KNOWN | BTM_SEC_AUTHENTICATED | BTM_SEC_LINK_KEY_KNOWN;
    p->link_key_type = r.key_type;
    p->rmt_io_caps = r.peer_io;
    const uint8_t rc = btm_sec_mx_access_request(kPeer, 3, TRUE, BTM_SEC_PROTO_RFCOMM, 5, CbAccess, nullptr);
    EXPECT_EQ(rc, r.upgrade ? BTM_CMD_STARTED : BTM_SUCCESS);
    EXPECT_EQ((p->sm4 & BTM_SM4_UPGRADE) != 0, r.upgrade);
    // The key must count as unknown from here on, otherwise the new authentication would simply
    // run with the old one.
    EXPECT_EQ((p->sec_flags & BTM_SEC_LINK_KEY_KNOWN) == 0, r.upgrade);
  });
  if (r.upgrade) {
    EXPECT_EQ(Ops(), (std::vector<std::string>{"0411"}));
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"sp upgrade"}));
    // The controller asks for the key: the application has none to give;
    // then the IO capabilities, answered with MITM general bonding.
    Event("17 06 " + HciAddr(kPeer));
    EXPECT_EQ(Ops(), (std::vector<std::string>{"040c"}));
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"link key request"}));
    Event("31 06 " + HciAddr(kPeer));
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // After the address come this side's capability (01, display with yes/no), 00 for no
    // out-of-band data, and 05 for general bonding with MITM protection.
    EXPECT_EQ(sent[0], H("2b04 09 " + HciAddr(kPeer) + " 01 00 05"));
    EXPECT_TRUE(TakeLog().empty()) << "the application is not asked again";
    Btu([] {
      // The upgrade mark lasts only until the capability reply, so it cannot affect a later
      // pairing.
      EXPECT_FALSE(btm_find_dev(kPeer)->sm4 & BTM_SM4_UPGRADE);
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    });
  } else {
    EXPECT_TRUE(Ops().empty());
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"access 0"}));
  }
  // In the upgraded case the authentication never completes and the request is still pending, so
  // its callback and state are cleared by hand before the link is removed.
  Btu([] {
    btm_find_dev(kPeer)->p_callback = nullptr;
    btm_find_dev(kPeer)->sec_state = BTM_SEC_STATE_IDLE;
    if (btm_bda_to_acl(kPeer)) btm_acl_removed(kPeer);
  });
}

// The first row is the only one that upgrades. Each of the others changes one value of it (key
// type, peer capability or flags), so each condition is shown to be necessary.
INSTANTIATE_TEST_SUITE_P(
    Keys, UpgradeTest,
    ::testing::Values(
        UpgradeRow{"unauthenticated key, both display yes/no: upgraded", BTM_LKEY_TYPE_UNAUTH_COMB, BTM_IO_CAP_IO,
                   0x2010, true},
        UpgradeRow{"authenticated key serves", 5, BTM_IO_CAP_IO, 0x2010, false},
        UpgradeRow{"a peer without input or output could not do better", BTM_LKEY_TYPE_UNAUTH_COMB, BTM_IO_CAP_NONE,
                   0x2010, false},
        UpgradeRow{"no protection asked", BTM_LKEY_TYPE_UNAUTH_COMB, BTM_IO_CAP_IO, 0x0010, false}),
    [](const ::testing::TestParamInfo<UpgradeRow>& i) { return "row" + std::to_string(i.index); });

TEST_F(SecTest, BusyRecordWaitsUnlessTheLinkAlreadySatisfiesTheRequest) {
  Btu([] {
    btm_cb.security_mode = BTM_SEC_MODE_SERVICE;
    ASSERT_TRUE(BTM_SetSecurityLevel(FALSE, "svc", 1, 0x0002, 0x19, 0, 0));
    tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(kPeer);
    p->sec_flags |= BTM_SEC_NAME_KNOWN;
    // A pairing in progress makes the security code busy, so a request that still needs work has
    // to wait.
    btm_cb.sec.pairing_state = BTM_PAIR_STATE_WAIT_AUTH_COMPLETE;
    EXPECT_EQ(btm_sec_l2cap_access_req(kPeer, 0x19, kHandle, FALSE, CbAccess, nullptr), BTM_CMD_STARTED);
    EXPECT_TRUE(btm_cb.sec.sec_req_pending);
    // The pairing is still running, but the link now has all that the service asks for, so the
    // same request is granted straight away.
    p->sec_flags |= BTM_SEC_AUTHENTICATED;
    EXPECT_EQ(btm_sec_l2cap_access_req(kPeer, 0x19, kHandle, FALSE, CbAccess, nullptr), BTM_SUCCESS);
    btm_cb.sec.pairing_state = BTM_PAIR_STATE_IDLE;
  });
  // The single entry belongs to the second request. The first one is still waiting and has not
  // been answered.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"access 0"}));
}

TEST_F(SecTest, SecondMultiplexerRequestIsQueuedAndDroppedWhenTheLinkIsGone) {
  LinkUp(kPeer, kHandle, HCI_ROLE_MASTER);
  Btu([] {
    btm_cb.security_mode = BTM_SEC_MODE_SERVICE;
    ASSERT_TRUE(BTM_SetSecurityLevel(FALSE, "one", 11, 0x0002, 3, 3, 1));
    ASSERT_TRUE(BTM_SetSecurityLevel(FALSE, "two", 12, 0x0002, 3, 3, 2));
    tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(kPeer);
    p->sec_flags |= BTM_SEC_NAME_KNOWN;
    p->hci_handle = kHandle;
    EXPECT_EQ(btm_sec_mx_access_request(kPeer, 3, FALSE, 3, 1, CbAccess, nullptr), BTM_CMD_STARTED);
    // Started here means queued: the authentication of the first request is still running, and
    // only one 0411 is sent for both.
    EXPECT_EQ(btm_sec_mx_access_request(kPeer, 3, FALSE, 3, 2, CbAccess, nullptr), BTM_CMD_STARTED);
    EXPECT_FALSE(GKI_queue_is_empty(&btm_cb.sec.sec_pending_q));
    // Channel 7 was never registered. The request fails at once instead of being queued behind the
    // first, and its callback gets 4.
    EXPECT_EQ(btm_sec_mx_access_request(kPeer, 3, FALSE, 3, 7, CbAccess, nullptr), BTM_NO_RESOURCES)
        << "no such service";
  });
  EXPECT_EQ(Ops(), (std::vector<std::string>{"0411"}));
  // The first completes; the second runs (and is satisfied by now).
  Event("06 03 00 0100 (Authentication Complete, success)");
  // The 4 is the refused channel 7, reported while the authentication was running; the two zeros
  // are the first request and then the queued one.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"access 4", "access 0", "access 0"}));
  Btu([] {
    EXPECT_TRUE(GKI_queue_is_empty(&btm_cb.sec.sec_pending_q));
    // Busy again, and the link drops before the first completes: the queued
    // request goes without an answer.
    tBTM_SEC_DEV_REC* p = btm_find_dev(kPeer);
    // Takes the authentication away again, so that the next request has to start one and the
    // request after it is queued.
    p->sec_flags &= static_cast<uint8_t>(~BTM_SEC_AUTHENTICATED);
    EXPECT_EQ(btm_sec_mx_access_request(kPeer, 3, FALSE, 3, 1, CbAccess, nullptr), BTM_CMD_STARTED);
    EXPECT_EQ(btm_sec_mx_access_request(kPeer, 3, FALSE, 3, 2, CbAccess, nullptr), BTM_CMD_STARTED);
    btm_acl_removed(kPeer);
    btm_sec_disconnected(kHandle, 0x13);
    // Runs the queue by hand after the link is gone; this must discard the entry rather than start
    // it.
    btm_sec_check_pending_reqs();
    EXPECT_TRUE(GKI_queue_is_empty(&btm_cb.sec.sec_pending_q));
  });
  Sent();
  // Neither the request in progress nor the queued one may call back.
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(SecTest, MultiplexerRequestThatCannotBeQueuedFails) {
  Btu([] {
    btm_cb.security_mode = BTM_SEC_MODE_SERVICE;
    ASSERT_TRUE(BTM_SetSecurityLevel(FALSE, "one", 11, 0, 3, 3, 1));
    // The service asks for nothing, so it is this state that forces the request towards the queue.
    btm_cb.sec.pairing_state = BTM_PAIR_STATE_WAIT_AUTH_COMPLETE;
    // Uses up the buffers of the queue entry's size, so that the entry cannot be allocated. The
    // failure is then reported twice, by the return value and by the callback with 3.
    zml::test::PoolHog hog = zml::test::PoolHog::Size(sizeof(tBTM_SEC_QUEUE_ENTRY));
    EXPECT_EQ(btm_sec_mx_access_request(kPeer, 3, FALSE, 3, 1, CbAccess, nullptr), BTM_NO_RESOURCES);
    hog.Release();
    btm_cb.sec.pairing_state = BTM_PAIR_STATE_IDLE;
  });
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"access 3"}));
}

TEST_F(SecTest, AcceptorResumesAfterThePeersEncryptionChange) {
  LinkUp(kPeer, kHandle, HCI_ROLE_SLAVE);
  Btu([] {
    btm_cb.security_mode = BTM_SEC_MODE_SERVICE;
    ASSERT_TRUE(BTM_SetSecurityLevel(FALSE, "svc", 1, 0, 0x19, 0, 0));
    btm_cb.security_mode = BTM_SEC_MODE_SP;
    tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(kPeer);
    p->sm4 = BTM_SM4_TRUE;
    p->sec_flags |= BTM_SEC_NAME_KNOWN;
    // The acceptor does not secure the link itself. It answers the request at once, with 15 in the
    // callback, and leaves the record waiting for the peer to turn encryption on.
    EXPECT_EQ(btm_sec_l2cap_access_req(kPeer, 0x19, kHandle, FALSE, CbAccess, nullptr), BTM_SUCCESS);
    EXPECT_EQ(p->sec_state, BTM_SEC_STATE_DELAY_FOR_ENC);
  });
  Event("08 04 00 0100 01 (Encryption Change: on)");
  Btu([] {
    const tBTM_SEC_DEV_REC* p = btm_find_dev(kPeer);
    EXPECT_EQ(p->sec_state, BTM_SEC_STATE_IDLE);
    EXPECT_EQ(p->p_callback, nullptr);
    // For a simple-pairing peer, encryption also counts as proof of authentication, so one event
    // sets both flags.
    EXPECT_EQ(p->sec_flags & (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED), BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED);
  });
  // There is only the answer from the request itself; the encryption change puts the record back
  // to idle without a second callback.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"access 15"}));
}

TEST_F(SecTest, EncryptionFailureReportsFailedAndCollisionsRetryOnlyInsideTheWindow) {
  LinkUp(kPeer, kHandle, HCI_ROLE_MASTER);
  Btu([] {
    tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(kPeer);
    p->sec_flags |= BTM_SEC_NAME_KNOWN | BTM_SEC_AUTHENTICATED;
    p->hci_handle = kHandle;
    EXPECT_EQ(BTM_SetEncryption(kPeer, CbAccess, nullptr), BTM_CMD_STARTED);
    // The second call finds the first still encrypting. It is refused with BTM_BUSY and its
    // callback hears 2 at once, so in the log below this comes before the 10 of the failed first
    // call.
    EXPECT_EQ(BTM_SetEncryption(kPeer, CbAccess, nullptr), BTM_BUSY);
  });
  EXPECT_EQ(Ops(), (std::vector<std::string>{"0413"}));
  Event("08 04 05 0100 00 (Encryption Change: failure)");
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"access 2", "access 10"}));

  // A collision inside the window retries after 2 s.
  Btu([] { EXPECT_EQ(BTM_SetEncryption(kPeer, CbAccess, nullptr), BTM_CMD_STARTED); });
  Ops();
  Event("08 04 23 0100 00 (Encryption Change: LMP transaction collision)");
  Seconds(2);
  EXPECT_EQ(Ops(), (std::vector<std::string>{"0413"})) << "retried";
  // A collision 50 or more ticks after the first of the series is ignored.
  Btu([] { btm_cb.sec.collision_start_time = GKI_get_tick_count() - 60; });
  Event("08 04 23 0100 00");
  // One second more than the retry delay, so a retry set off by mistake would have been sent by
  // now.
  Seconds(3);
  EXPECT_TRUE(Ops().empty());
  Btu([] {
    // The ignored collision left the request unanswered, so its callback is removed before the
    // link goes down.
    btm_find_dev(kPeer)->p_callback = nullptr;
    btm_acl_removed(kPeer);
  });
  Sent();
}

// The controller refuses Set Connection Encryption: the record that is
// encrypting hears the failure, and the next request is not busy, whether
// the command's parameters came back with the refusal or not.
TEST_F(SecTest, RefusedSetEncryptionAnswersTheEncryptingRecord) {
  LinkUp(kPeer, kHandle, HCI_ROLE_MASTER);
  // The second pass reuses the record of the first, so it can start only if the first refusal
  // really left the record idle.
  for (const bool with_params : {true, false}) {
    SCOPED_TRACE(with_params ? "with the command's parameters" : "without them");
    Btu([] {
      // An unconnected record first in the table would take a refusal
      // matched by the invalid handle.
      BD_ADDR other;
      AddrN(7, other);
      btm_find_or_alloc_dev(other);
      tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(kPeer);
      p->sec_flags |= BTM_SEC_NAME_KNOWN | BTM_SEC_AUTHENTICATED;
      p->hci_handle = kHandle;
      EXPECT_EQ(BTM_SetEncryption(kPeer, CbAccess, nullptr), BTM_CMD_STARTED);
    });
    EXPECT_EQ(Ops(), (std::vector<std::string>{"0413"}));
    // A Command Status with an error is matched to the command that was sent. The other branch
    // calls the handler directly with the invalid handle, so the record has to be found by its
    // encrypting state.
    if (with_params)
      Status(0x0C, 0x0413);
    else
      Btu([] { btm_sec_encrypt_change(BTM_SEC_INVALID_HANDLE, 0x0C, 0); });
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"access 10"}));
    Btu([] {
      EXPECT_EQ(btm_find_dev(kPeer)->sec_state, BTM_SEC_STATE_IDLE);
      EXPECT_EQ(btm_find_dev(kPeer)->p_callback, nullptr);
    });
  }
  Btu([] { btm_acl_removed(kPeer); });
  Sent();
}

// A failed Connection Complete ("connection exists") for a peer whose link
// is up leaves its record's pending access request and handle alone.
TEST_F(SecTest, FailedConnectionToAConnectedPeerLeavesItsRecord) {
  LinkUp(kPeer, kHandle, HCI_ROLE_MASTER);
  Btu([] {
    tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(kPeer);
    p->sec_flags |= BTM_SEC_NAME_KNOWN | BTM_SEC_AUTHENTICATED;
    p->hci_handle = kHandle;
    EXPECT_EQ(BTM_SetEncryption(kPeer, CbAccess, nullptr), BTM_CMD_STARTED);
    // 0x0B is the HCI error for a connection that already exists. The invalid handle that comes
    // with it must not overwrite the real one.
    btm_sec_connected(kPeer, BTM_SEC_INVALID_HANDLE, 0x0B, 0);
    EXPECT_EQ(p->hci_handle, kHandle);
    EXPECT_EQ(p->sec_state, BTM_SEC_STATE_ENCRYPTING);
  });
  EXPECT_TRUE(TakeLog().empty()) << "the pending request is not ended";
  // The real encryption result still reaches the callback, which shows that the pending request
  // survived the failed connection.
  Event("08 04 00 0100 01 (Encryption Change: on)");
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"access 0"}));
  Btu([] { btm_acl_removed(kPeer); });
  Sent();
}

// A connection that fails before it is up ends the pending access request:
// result 8 (device timeout) when the peer never answered, 10 otherwise.
TEST_F(SecTest, FailedConnectionEndsTheAccessRequestWithTimeoutOrFailure) {
  struct Row {
    uint8_t hci_status;
    int result;
  };
  const Row rows[] = {{0x04 /* page timeout */, 8},           {0x08 /* connection timeout */, 8},
                      {0x22 /* LMP response timeout */, 8},   {0x0D /* refused: resources */, 10},
                      {0x0F /* refused: address */, 10}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.hci_status));
    Btu([&] {
      tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(kPeer);
      // Stands in for a pending request. It is planted anew for each row, since the failure before
      // it has ended the last one.
      p->p_callback = CbAccess;
      btm_sec_connected(kPeer, BTM_SEC_INVALID_HANDLE, r.hci_status, 0);
    });
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"access " + std::to_string(r.result)}));
  }
  Sent();
}

TEST_F(SecTest, IncomingConnectionRejectRules) {
  struct Row {
    const char* what;
    bool only_paired;
    bool paired;
    bool bonding_with_it;
    bool rejected;
  };
  const Row rows[] = {
      {"accepted", false, false, false, false},
      {"connect-only-paired refuses a stranger", true, false, false, true},
      {"connect-only-paired lets a paired peer in", true, true, false, false},
      {"the peer this side is bonding with", false, false, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Btu([&] {
      BTM_SetPairableMode(TRUE, r.only_paired ? TRUE : FALSE);
      // Drops the record left by the row before, so that the key flag of a paired row cannot make
      // the next peer look paired.
      if (tBTM_SEC_DEV_REC* p = btm_find_dev(kPeer)) btm_sec_free_dev(p);
      if (r.paired) btm_find_or_alloc_dev(kPeer)->sec_flags |= BTM_SEC_LINK_KEY_AUTHED;
      if (r.bonding_with_it) {
        // Three things together mean "this side is bonding with that peer": a pairing state other
        // than idle, the flag that this side started it, and the matching address.
        btm_cb.sec.pairing_state = BTM_PAIR_STATE_WAIT_PIN_REQ;
        btm_cb.sec.pairing_flags = BTM_PAIR_FLAGS_WE_STARTED_DD;
        bdcpy(btm_cb.sec.pairing_bda, kPeer);
      }
    });
    Event("04 0a 554433221100 0c025a 01 (Connection Request, ACL)");
    // A rejection is opcode 0x040A with reason 0x0F, unacceptable address. An acceptance is
    // 0x0409, with 01 to stay in the slave role.
    if (r.rejected)
      EXPECT_EQ(Sent(), (std::vector<std::string>{H("0a04 07 554433221100 0f")}));
    else
      EXPECT_EQ(Sent(), (std::vector<std::string>{H("0904 07 554433221100 01")}));
    Btu([&] {
      if (r.bonding_with_it) {
        // The refusal is remembered in the pairing flags, so that the bonding code can tell that
        // it turned the peer's own connection away.
        EXPECT_TRUE(btm_cb.sec.pairing_flags & BTM_PAIR_FLAGS_REJECTED_CONNECT);
      }
      btm_cb.sec.pairing_state = BTM_PAIR_STATE_IDLE;
      btm_cb.sec.pairing_flags = 0;
    });
  }
}

}  // namespace
}  // namespace btm_test
