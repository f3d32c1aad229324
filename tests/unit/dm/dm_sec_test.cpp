// Security and bonding: the security callbacks' results and upper events,
// requests parked until the peer's name is read, the trusted mask, the
// answers of the API and the just-works override scoped to its peer.
#include <cstring>
#include <string>

#include "tests/unit/dm/dm_fixture.h"

namespace dm_test {
namespace {

using Lines = std::vector<std::string>;
constexpr uint8_t kDc[3] = {0x5A, 0x02, 0x0C};
// Must stay different from every event code in the table, because the test takes it to mean that
// the event log is empty.
constexpr uint8_t kNone = 0xFF;

// One call of a security callback with the value it must return and the event it must raise. The
// call member is a plain function pointer, so the lambdas in the table cannot capture anything.
struct SecCase {
  const char* name;
  bool with_cback;
  uint8_t (*call)(const tBTM_APPL_INFO*);
  uint8_t result;
  uint8_t upper_event;  // kNone: nothing reaches the upper layer
};

// The name is not empty, so the request goes up at once and does not wait for a name read. The id
// is the device manager's, which the upper event may carry translated.
uint8_t Authorize(const tBTM_APPL_INFO* s, uint8_t btm_id) {
  return s->p_authorize_callback(kPeerA, kDc, "Phone", "svc", btm_id, FALSE);
}
// The address is written through io_req and the name through cfm_req, so a case relies on its own
// event's record having these fields at the same place. The rest is zero.
uint8_t Sp(const tBTM_APPL_INFO* s, uint8_t event) {
  tBTM_SP_EVT_DATA d;
  std::memset(&d, 0, sizeof(d));
  bdcpy(d.io_req.bd_addr, kPeerA);
  std::strcpy(d.cfm_req.bd_name, "Phone");
  return s->p_sp_callback(event, &d);
}

// Result and event are checked separately because neither implies the other: result 1 goes with a
// question passed up, but also with an I/O capability response that raises nothing. The socket
// services are probed at their edges: 52 and 64 are asked, while 50 and 65 are refused with 11.
const SecCase kSecCases[] = {
    {"AuthorizeKnownServiceAsksTheUser", true, [](auto s) { return Authorize(s, 6); }, 1, BTA_DM_AUTHORIZE_EVT},
    {"AuthorizeSocketServiceAsksTheUser", true, [](auto s) { return Authorize(s, 55); }, 1, BTA_DM_AUTHORIZE_EVT},
    {"AuthorizeUnknownServiceIsRefused", true, [](auto s) { return Authorize(s, 50); }, 11, kNone},
    {"AuthorizeFirstSocketServiceAsksTheUser", true, [](auto s) { return Authorize(s, 52); }, 1, BTA_DM_AUTHORIZE_EVT},
    {"AuthorizeLastSocketServiceAsksTheUser", true, [](auto s) { return Authorize(s, 64); }, 1, BTA_DM_AUTHORIZE_EVT},
    {"AuthorizeAboveTheSocketServicesIsRefused", true, [](auto s) { return Authorize(s, 65); }, 11, kNone},
    {"AuthorizeWithoutCallbackIsRefused", false, [](auto s) { return Authorize(s, 6); }, 11, kNone},
    {"PinWithNameIsAsked", true, [](auto s) { return s->p_pin_callback(kPeerA, kDc, "Phone"); }, 1,
     BTA_DM_PIN_REQ_EVT},
    {"PinWithoutCallbackIsRefused", false, [](auto s) { return s->p_pin_callback(kPeerA, kDc, "Phone"); }, 11,
     kNone},
    {"NewLinkKeyCompletesAuthentication", true,
     [](auto s) {
       const LINK_KEY k = {1};
       return s->p_link_key_callback(kPeerA, kDc, "Phone", k, 4);
     },
     1, BTA_DM_AUTH_CMPL_EVT},
    {"SpecialLinkKeyIsItsOwnEvent", true,
     [](auto s) {
       const LINK_KEY k = {1};
       // Only the key type differs from the case before: type 4 completes the authentication,
       // while 0x80 raises the special key event.
       return s->p_link_key_callback(kPeerA, kDc, "Phone", k, 0x80);
     },
     1, BTA_DM_SPECIAL_KEY_EVT},
    {"LinkKeyRequestIsRefused", true,
     [](auto s) {
       // Left unset on purpose: the callback is expected to refuse, and the test does not read the
       // key.
       LINK_KEY k;
       return s->p_link_key_req_callback(kPeerA, k);
     },
     11, kNone},
    {"AuthenticationSuccessReportsNothing", true,
     [](auto s) { return s->p_auth_complete_callback(kPeerA, kDc, "Phone", 0); }, 0, kNone},
    {"AuthenticationFailureReportsTheStatus", true,
     [](auto s) { return s->p_auth_complete_callback(kPeerA, kDc, "Phone", 5); }, 0, BTA_DM_AUTH_CMPL_EVT},
    {"IoCapabilityRequestIsAnswered", true, [](auto s) { return Sp(s, BTM_SP_IO_REQ_EVT); }, 0, kNone},
    {"IoCapabilityResponseIsTold", true, [](auto s) { return Sp(s, BTM_SP_IO_RSP_EVT); }, 1, kNone},
    {"ConfirmationIsAsked", true, [](auto s) { return Sp(s, BTM_SP_CFM_REQ_EVT); }, 1, BTA_DM_SP_CFM_REQ_EVT},
    {"PasskeyNotificationIsShown", true, [](auto s) { return Sp(s, BTM_SP_KEY_NOTIF_EVT); }, 1,
     BTA_DM_SP_KEY_NOTIF_EVT},
    {"PasskeyRequestIsRefused", true, [](auto s) { return Sp(s, BTM_SP_KEY_REQ_EVT); }, 11, kNone},
    {"KeypressIsPassedOn", true, [](auto s) { return Sp(s, BTM_SP_KEYPRESS_EVT); }, 1, BTA_DM_SP_KEYPRESS_EVT},
    {"PairingCompleteReportsNothing", true, [](auto s) { return Sp(s, BTM_SP_COMPLT_EVT); }, 1, kNone},
    {"LinkKeyUpgradeAsksTheCallOut", true, [](auto s) { return Sp(s, BTM_SP_UPGRADE_EVT); }, 1, kNone},
    {"UnknownPairingEventIsRefused", true, [](auto s) { return Sp(s, 7); }, 11, kNone},
    {"PairingWithoutCallbackIsRefused", false, [](auto s) { return Sp(s, BTM_SP_CFM_REQ_EVT); }, 11, kNone},
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SecCase. Without it a failure would print the raw bytes of the row.
void PrintTo(const SecCase& c, std::ostream* os) { *os << c.name; }

class DmSecTable : public DmTest, public ::testing::WithParamInterface<SecCase> {};

TEST_P(DmSecTable, ResultAndUpperEvent) {
  const SecCase& c = GetParam();
  StackUp();
  // Fatal, because the row's call goes through this pointer.
  ASSERT_NE(Security(), nullptr);
  task_->Run([&] {
    // Removed only after the stack is up, and on the task, where the callbacks use it. The row
    // then shows what the security callbacks answer with nobody to ask.
    if (!c.with_cback) bta_dm_cb.p_sec_cback = nullptr;
  });
  SecEvents().clear();
  uint8_t result = 0;
  InTask([&] { result = c.call(Security()); });
  EXPECT_EQ(result, c.result);
  if (c.upper_event == kNone) {
    EXPECT_TRUE(SecEvents().empty());
  } else {
    // Comparing the whole list also catches a second, unwanted event.
    ASSERT_EQ(SecEventCodes(), std::vector<uint8_t>{c.upper_event});
  }
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Callbacks, DmSecTable, ::testing::ValuesIn(kSecCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DmTest, UpperEventRecordsCarryTheirFields) {
  StackUp();
  SecEvents().clear();
  InTask([] {
    Authorize(Security(), 7);   // file transfer: service id 8
    Authorize(Security(), 60);  // a socket service keeps the device manager's id
    Security()->p_auth_complete_callback(kPeerA, kDc, "Phone", 5);
    const LINK_KEY k = {0xA1, 0xA2};
    Security()->p_link_key_callback(kPeerA, kDc, "Phone", k, 4);
  });
  // Fatal because the checks below index the log. The events stand in the order of the four calls
  // above.
  ASSERT_EQ(SecEvents().size(), 4u);
  EXPECT_EQ(SecEvents()[0].data.authorize.service, BTA_FTP_SERVICE_ID);
  EXPECT_STREQ(reinterpret_cast<const char*>(SecEvents()[0].data.authorize.bd_name), "Phone");
  EXPECT_EQ(SecEvents()[1].data.authorize.service, 60);
  EXPECT_EQ(SecEvents()[2].data.auth_cmpl.success, 0);
  EXPECT_EQ(SecEvents()[2].data.auth_cmpl.fail_reason, 5);
  // A new link key counts as a successful authentication and brings the key along, whereas the
  // failure before it carries the status 5 as its reason.
  EXPECT_EQ(SecEvents()[3].data.auth_cmpl.success, 1);
  EXPECT_EQ(SecEvents()[3].data.auth_cmpl.key_present, 1);
  EXPECT_EQ(SecEvents()[3].data.auth_cmpl.key_type, 4);
  EXPECT_EQ(SecEvents()[3].data.auth_cmpl.key[0], 0xA1);
}

TEST_F(DmTest, RequestsWithoutANameWaitForTheNameRead) {
  StackUp();
  SecEvents().clear();
  Calls().Clear();
  uint8_t result = 0;
  // An empty name means the name is unknown. The result is 1, the same as for a named peer, but
  // the question is held back until the name read ends.
  InTask([&] { result = Security()->p_pin_callback(kPeerA, kDc, ""); });
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(SecEvents().empty());
  EXPECT_EQ(Calls().Lines(), (Lines{"BTM_ReadRemoteDeviceName 00aa01020042"}));
  InTask([] {
    tBTM_REMOTE_DEV_NAME n{};
    std::strcpy(reinterpret_cast<char*>(n.remote_bd_name), "Car Kit");
    RemoteNameCb()(&n);
  });
  ASSERT_EQ(SecEventCodes(), std::vector<uint8_t>{BTA_DM_PIN_REQ_EVT});
  EXPECT_STREQ(reinterpret_cast<const char*>(SecEvents()[0].data.pin_req.bd_name), "Car Kit");
  // The name callback brings no device class, so this one must have been kept from the parked
  // request.
  EXPECT_EQ(Hex(SecEvents()[0].data.pin_req.dev_class, 3), "5a020c");

  // A confirmation parks its value and flags with it.
  SecEvents().clear();
  InTask([&] {
    tBTM_SP_EVT_DATA d;
    std::memset(&d, 0, sizeof(d));
    // Another peer than in the PIN request, so anything left over from that one would show in the
    // address.
    bdcpy(d.cfm_req.bd_addr, kPeerB);
    d.cfm_req.num_val = 123456;
    d.cfm_req.just_works = 1;
    // The two authentication requirements differ, so a swap of local and remote would be noticed.
    d.cfm_req.loc_auth_req = 3;
    d.cfm_req.rmt_auth_req = 5;
    result = Security()->p_sp_callback(BTM_SP_CFM_REQ_EVT, &d);
  });
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(SecEvents().empty());
  InTask([] {
    tBTM_REMOTE_DEV_NAME failed{};
    failed.status = BTM_REM_NAME_FAILED;
    RemoteNameCb()(&failed);
  });
  ASSERT_EQ(SecEventCodes(), std::vector<uint8_t>{BTA_DM_SP_CFM_REQ_EVT});
  const auto& cfm = SecEvents()[0].data.cfm_req;
  EXPECT_EQ(Hex(cfm.bd_addr, 6), "00aa01030042");
  EXPECT_EQ(cfm.bd_name[0], 0);  // the failed read lets the question through unnamed
  EXPECT_EQ(cfm.num_val, 123456u);
  EXPECT_EQ(cfm.just_works, 1);
  EXPECT_EQ(cfm.loc_auth_req, 3);
  EXPECT_EQ(cfm.rmt_auth_req, 5);

  // A name read that cannot start reports at once with an empty name.
  SecEvents().clear();
  // The name read now fails to start, so no name callback will come. The event has to be there
  // when the PIN callback returns, or the question would be lost.
  A().read_remote_name = BTM_BUSY;
  InTask([&] { result = Security()->p_pin_callback(kPeerA, kDc, ""); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(SecEventCodes(), std::vector<uint8_t>{BTA_DM_PIN_REQ_EVT});
}

// Fills the stack below the caller with a pattern, so a record left partly
// unwritten shows it.
__attribute__((noinline)) void PoisonStack() {
  // Volatile keeps the compiler from dropping writes to an array that is not read again, and
  // noinline gives the array a frame of its own below the caller's.
  volatile uint8_t junk[8192];
  for (auto& b : junk) b = 0xA5;
}

TEST_F(DmTest, PasskeyNotificationRecordHasNoUndefinedBytes) {
  StackUp();
  SecEvents().clear();
  InTask([] {
    // Has to run in the same task call, just before the callback, so that the callback's frames
    // fall on the bytes filled here.
    PoisonStack();
    tBTM_SP_EVT_DATA d;
    std::memset(&d, 0, sizeof(d));
    bdcpy(d.key_notif.bd_addr, kPeerA);
    std::strcpy(d.key_notif.bd_name, "Phone");
    d.key_notif.passkey = 654321;
    Security()->p_sp_callback(BTM_SP_KEY_NOTIF_EVT, &d);
  });
  ASSERT_EQ(SecEventCodes(), std::vector<uint8_t>{BTA_DM_SP_KEY_NOTIF_EVT});
  const auto* bytes = reinterpret_cast<const uint8_t*>(&SecEvents()[0].data);
  EXPECT_EQ(SecEvents()[0].data.key_notif.passkey, 654321u);
  // The event data is a union and this event fills only its own member. The bytes behind that
  // member, up to the size of the whole union, must be zero as well.
  for (size_t i = sizeof(tBTA_DM_SP_KEY_NOTIF); i < sizeof(tBTA_DM_SEC); ++i) ASSERT_EQ(bytes[i], 0) << i;
  // "Phone" takes five bytes and its terminator one, so the rest of the name field starts at
  // offset 6. From there to the passkey everything must be zero, including any padding in between.
  const size_t name_end = offsetof(tBTA_DM_SP_KEY_NOTIF, bd_name) + 6;
  for (size_t i = name_end; i < offsetof(tBTA_DM_SP_KEY_NOTIF, passkey); ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST_F(DmTest, TrustedServicesBecomeDeviceManagerServiceBits) {
  // Object push (id 7 -> 6), hands-free (id 6 -> 29) and audio sink (id 18 -> 37).
  const tBTA_SERVICE_MASK services =
      (1u << BTA_OPP_SERVICE_ID) | (1u << BTA_HFP_SERVICE_ID) | (1u << BTA_A2DP_SERVICE_ID);
  StackUp();
  Calls().Clear();
  // The two calls differ in the trust argument, 1 here and 0 below. The second also passes no
  // device class, which is recorded as dc=none.
  BTA_DmAddDevice(kPeerA, kDc, nullptr, services, 1, 0, 1);
  BTA_DmAddDevice(kPeerB, nullptr, nullptr, services, 0, 0, 1);  // not trusted: no bits
  Pump();
  // The mask is an array of 32-bit words. Bits 6 and 29 give 0x40 + 0x20000000 = 0x20000040 in the
  // first word, and bit 37 is bit 5 of the second word, 0x20.
  EXPECT_EQ(Calls().Lines(),
            (Lines{"BTM_SecAddDevice 00aa01020042 dc=5a020c tm=20000040,00000020,00000000 key=none kt=0 io=1",
                   "BTM_SecAddDevice 00aa01030042 dc=none tm=00000000,00000000,00000000 key=none kt=0 io=1"}));

  // Granting with trust adds the service's bit to the mask the device has.
  Calls().Clear();
  // The mask the device manager holds for the peer, with the object push bit set. Each reply
  // starts from it.
  A().trusted["00aa01020042"] = {0x40, 0, 0};
  BTA_DmAuthorizeReply(kPeerA, BTA_FTP_SERVICE_ID, BTA_DM_AUTH_PERM);
  BTA_DmAuthorizeReply(kPeerA, BTA_FTP_SERVICE_ID, BTA_DM_AUTH_TEMP);
  BTA_DmAuthorizeReply(kPeerA, BTA_FTP_SERVICE_ID, BTA_DM_AUTH_FAIL);
  Pump();
  // File transfer is device manager id 7, bit 0x80, so the permanent grant sends 0x40 | 0x80 =
  // 0xC0. The temporary grant succeeds with the mask as it was, and the refusal sends result 11,
  // also without a new bit.
  EXPECT_EQ(Calls().Lines(), (Lines{"BTM_DeviceAuthorized 00aa01020042 0 tm=000000c0,00000000,00000000",
                                    "BTM_DeviceAuthorized 00aa01020042 0 tm=00000040,00000000,00000000",
                                    "BTM_DeviceAuthorized 00aa01020042 11 tm=00000040,00000000,00000000"}));
}

TEST_F(DmTest, AnswersReachTheDeviceManager) {
  StackUp();
  Calls().Clear();
  const uint8_t pin[4] = {'0', '0', '0', '0'};
  BTA_DmPinReply(kPeerA, 1, 4, pin);
  // A refusal drops the PIN even though the caller passes one, so the recorded reply has len=0 and
  // pin=none.
  BTA_DmPinReply(kPeerA, 0, 4, pin);
  BTA_DmConfirm(kPeerA, 1);
  BTA_DmConfirm(kPeerA, 0);
  BTA_DmPasskeyCancel(kPeerA);
  Pump();
  EXPECT_EQ(Calls().Lines(), (Lines{
                                 "BTM_PINCodeReply 00aa01020042 0 len=4 pin=given tm=00000000,00000000,00000000",
                                 "BTM_PINCodeReply 00aa01020042 11 len=0 pin=none tm=00000000,00000000,00000000",
                                 "BTM_ConfirmReqReply 0 00aa01020042",
                                 "BTM_ConfirmReqReply 11 00aa01020042",
                                 "BTM_PasskeyReqReply 11 00aa01020042",
                             }));
}

TEST_F(DmTest, BondOutcomesThatComeAtOnceAreReported) {
  struct Row {
    uint8_t btm_result;
    bool reported;
    uint8_t success;
  };
  // A started bonding reports nothing yet, since its outcome comes later through the security
  // callbacks. The other results are final and must be reported at once, because no callback will
  // follow them.
  const Row rows[] = {{BTM_CMD_STARTED, false, 0}, {BTM_SUCCESS, true, 1}, {BTM_BUSY, true, 0},
                      {BTM_NOT_AUTHENTICATED, true, 0}};
  StackUp();
  // BTA_DmBond takes only an address, so the name in the report has to come from the device
  // manager's stored names.
  A().dev_names["00aa01020042"] = "Headset";
  for (const Row& r : rows) {
    SecEvents().clear();
    A().sec_bond = r.btm_result;
    BTA_DmBond(kPeerA);
    Pump();
    // Fatal, as the row's checks read the first event. The cast prints the result as a number and
    // not as a character.
    ASSERT_EQ(SecEvents().size(), r.reported ? 1u : 0u) << int(r.btm_result);
    if (!r.reported) continue;
    EXPECT_EQ(SecEvents()[0].event, BTA_DM_AUTH_CMPL_EVT);
    EXPECT_EQ(SecEvents()[0].data.auth_cmpl.success, r.success);
    // The reason is 1 in the successful row too, so it means something only when success is 0.
    EXPECT_EQ(SecEvents()[0].data.auth_cmpl.fail_reason, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(SecEvents()[0].data.auth_cmpl.bd_name), "Headset");
  }
  // A cancel the device manager refuses reports failure.
  SecEvents().clear();
  A().bond_cancel = BTM_UNKNOWN_ADDR;
  BTA_DmBondCancel(kPeerA);
  Pump();
  ASSERT_EQ(SecEventCodes(), std::vector<uint8_t>{BTA_DM_BOND_CANCEL_CMPL_EVT});
  EXPECT_EQ(SecEvents()[0].data.bond_cancel_cmpl.result, 1);
}

// Asks as the stack does at the start of a pairing and returns the requirement the callback wrote
// into the record. It calls the callback directly, so it has to run on the task.
uint8_t IoReqAuth(const uint8_t* peer) {
  tBTM_SP_EVT_DATA d;
  std::memset(&d, 0, sizeof(d));
  bdcpy(d.io_req.bd_addr, peer);
  Security()->p_sp_callback(BTM_SP_IO_REQ_EVT, &d);
  return d.io_req.auth_req;
}

TEST_F(DmTest, JustWorksOverrideAppliesOnlyToItsPeerAndEndsWithThePairing) {
  StackUp();
  task_->Run([] {
    const uint8_t normal = IoReqAuth(kPeerA);
    // The override can be seen only if the usual answer differs from it.
    EXPECT_NE(normal, BTM_AUTH_SP_NO);
    bta_dm_set_just_works(kPeerA);
    // B is asked while A's override is set, and A is asked after it: the request of another peer
    // must neither get the override nor use it up.
    EXPECT_EQ(IoReqAuth(kPeerB), normal);  // another peer pairs as usual
    EXPECT_EQ(IoReqAuth(kPeerA), BTM_AUTH_SP_NO);
    // The pairing with the peer ends: the override is gone.
    Security()->p_auth_complete_callback(kPeerA, kDc, "Phone", 5);
    EXPECT_EQ(IoReqAuth(kPeerA), normal);

    // Cleared also by a completed pairing and by the link going down.
    bta_dm_set_just_works(kPeerA);
    tBTM_SP_EVT_DATA d;
    std::memset(&d, 0, sizeof(d));
    // The end of a pairing is matched by address, so the completion record has to name the peer.
    bdcpy(d.complt.bd_addr, kPeerA);
    Security()->p_sp_callback(BTM_SP_COMPLT_EVT, &d);
    EXPECT_EQ(IoReqAuth(kPeerA), normal);
  });
  // Set again because the completed pairing has just cleared it. The link reports are made from
  // outside the task, so this part cannot stay in the block above.
  task_->Run([] { bta_dm_set_just_works(kPeerA); });
  LinkReport(BTM_BL_CONN_EVT, kPeerA);
  LinkReport(BTM_BL_DISCN_EVT, kPeerA);
  // The usual value was local to the first block, so this checks only that the override is gone.
  task_->Run([] { EXPECT_NE(IoReqAuth(kPeerA), BTM_AUTH_SP_NO); });
  // And by a disable.
  task_->Run([] { bta_dm_set_just_works(kPeerA); });
  BTA_DisableBluetooth();
  Pump();
  // The callbacks are asked once more after the disable, since an override that outlived it would
  // apply to a pairing after the next enable.
  task_->Run([] { EXPECT_NE(IoReqAuth(kPeerA), BTM_AUTH_SP_NO); });
}

}  // namespace
}  // namespace dm_test
