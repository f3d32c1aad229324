// The channel state machine as a table: (state, event) → (PDU sent, callback,
// next state), and every outgoing failure path ending in exactly one
// connect confirmation with its result.
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "stack/btu/btu.h"
#include "tests/unit/l2cap/l2cap_fixture.h"

namespace l2cap_test {
namespace {

// Negative, so it cannot equal a channel state, which is held in a uint8_t.
constexpr int kFreed = -1;

// Selects the payload passed with the event: a disconnect reason byte, a connection info with a
// status or result, an empty configuration, or none. The digits are hexadecimal except in kSec10,
// which stands for decimal 10.
enum class Data { kNone, kReason13, kReason08, kStatus04, kStatus0B, kResult0, kResult1, kResult2, kCfg, kSec10 };

// One event given to a block placed directly in a state, with what must come of it. Sent is
// compared with the first byte of the signalling PDU in hex; callback leaves out the CID because
// it is known only once the block is allocated.
struct CsmRow {
  const char* name;
  uint8_t state;
  uint16_t event;
  Data data;
  Sec sec;            // what a security check started by the event answers
  const char* sent;   // signalling code sent ("" none)
  const char* callback;  // log line without the CID ("" none)
  int next;           // next state, or kFreed
};
// A row prints as its name (so the test names stay the same from build to build).
void PrintTo(const CsmRow& row, std::ostream* os) { *os << row.name; }

// The codes in the sent column are 02 connection request, 03 its response, 04 configuration
// request, 06 disconnection request and 07 its response. A result of eeee is the one given for a
// time-out. Rows sharing state and event differ in payload or security answer: a link loss with
// reason 13 while waiting for the response sends the channel back to closed, while reason 08 ends
// it.
const CsmRow kRows[] = {
    {"ClosedLinkUpChecksAndSendsRequest", CST_CLOSED, L2CEVT_LP_CONNECT_CFM, Data::kNone, Sec::kGrant, "02", "",
     CST_W4_L2CAP_CONNECT_RSP},
    {"ClosedLinkUpCheckStarted", CST_CLOSED, L2CEVT_LP_CONNECT_CFM, Data::kNone, Sec::kStart, "", "",
     CST_ORIG_W4_SEC_COMP},
    {"ClosedLinkFailed", CST_CLOSED, L2CEVT_LP_CONNECT_CFM_NEG, Data::kStatus04, Sec::kGrant, "", "connect_cfm 0004",
     kFreed},
    {"ClosedLinkAlreadyExistsWaits", CST_CLOSED, L2CEVT_LP_CONNECT_CFM_NEG, Data::kStatus0B, Sec::kGrant, "", "",
     CST_CLOSED},
    {"ClosedLinkLost", CST_CLOSED, L2CEVT_LP_DISCONNECT_IND, Data::kReason08, Sec::kGrant, "", "disconnect_ind 0",
     kFreed},
    {"ClosedSecurityFails", CST_CLOSED, L2CEVT_SEC_COMP_NEG, Data::kSec10, Sec::kGrant, "", "connect_cfm 0003", kFreed},
    {"ClosedPeerRequestPending", CST_CLOSED, L2CEVT_L2CAP_CONNECT_REQ, Data::kNone, Sec::kStart, "03", "",
     CST_TERM_W4_SEC_COMP},
    {"ClosedPeerRequestGranted", CST_CLOSED, L2CEVT_L2CAP_CONNECT_REQ, Data::kNone, Sec::kGrant, "", "connect_ind",
     CST_W4_L2CA_CONNECT_RSP},
    {"ClosedUpperDisconnect", CST_CLOSED, L2CEVT_L2CA_DISCONNECT_REQ, Data::kNone, Sec::kGrant, "", "", kFreed},
    {"ClosedTimeout", CST_CLOSED, L2CEVT_TIMEOUT, Data::kNone, Sec::kGrant, "", "connect_cfm eeee", kFreed},
    {"OrigSecurityPasses", CST_ORIG_W4_SEC_COMP, L2CEVT_SEC_COMP, Data::kNone, Sec::kGrant, "02", "",
     CST_W4_L2CAP_CONNECT_RSP},
    {"OrigSecurityFails", CST_ORIG_W4_SEC_COMP, L2CEVT_SEC_COMP_NEG, Data::kSec10, Sec::kGrant, "",
     "connect_cfm 0005", kFreed},
    {"OrigLinkLost", CST_ORIG_W4_SEC_COMP, L2CEVT_LP_DISCONNECT_IND, Data::kReason08, Sec::kGrant, "",
     "disconnect_ind 0", kFreed},
    {"OrigUpperDisconnect", CST_ORIG_W4_SEC_COMP, L2CEVT_L2CA_DISCONNECT_REQ, Data::kNone, Sec::kGrant, "", "",
     kFreed},
    {"TermSecurityPasses", CST_TERM_W4_SEC_COMP, L2CEVT_SEC_COMP, Data::kNone, Sec::kGrant, "", "connect_ind",
     CST_W4_L2CA_CONNECT_RSP},
    {"TermSecurityFailsRefuses", CST_TERM_W4_SEC_COMP, L2CEVT_SEC_COMP_NEG, Data::kSec10, Sec::kGrant, "03", "",
     kFreed},
    {"TermPeerDisconnects", CST_TERM_W4_SEC_COMP, L2CEVT_L2CAP_DISCONNECT_REQ, Data::kNone, Sec::kGrant, "07", "",
     kFreed},
    {"TermTimeoutDropsLink", CST_TERM_W4_SEC_COMP, L2CEVT_TIMEOUT, Data::kNone, Sec::kGrant, "", "",
     CST_TERM_W4_SEC_COMP},
    {"W4RspAccepted", CST_W4_L2CAP_CONNECT_RSP, L2CEVT_L2CAP_CONNECT_RSP, Data::kResult0, Sec::kGrant, "",
     "connect_cfm 0000", CST_CONFIG},
    {"W4RspPending", CST_W4_L2CAP_CONNECT_RSP, L2CEVT_L2CAP_CONNECT_RSP_PND, Data::kResult1, Sec::kGrant, "",
     "connect_pnd", CST_W4_L2CAP_CONNECT_RSP},
    {"W4RspRefused", CST_W4_L2CAP_CONNECT_RSP, L2CEVT_L2CAP_CONNECT_RSP_NEG, Data::kResult2, Sec::kGrant, "",
     "connect_cfm 0002", kFreed},
    {"W4RspFirstPeerLossKept", CST_W4_L2CAP_CONNECT_RSP, L2CEVT_LP_DISCONNECT_IND, Data::kReason13, Sec::kGrant, "",
     "", CST_CLOSED},
    {"W4RspOtherLossEnds", CST_W4_L2CAP_CONNECT_RSP, L2CEVT_LP_DISCONNECT_IND, Data::kReason08, Sec::kGrant, "",
     "disconnect_ind 0", kFreed},
    {"W4RspInfoSendsRequest", CST_W4_L2CAP_CONNECT_RSP, L2CEVT_L2CAP_INFO_RSP, Data::kNone, Sec::kGrant, "02", "",
     CST_W4_L2CAP_CONNECT_RSP},
    {"W4RspTimeout", CST_W4_L2CAP_CONNECT_RSP, L2CEVT_TIMEOUT, Data::kNone, Sec::kGrant, "", "connect_cfm eeee",
     kFreed},
    {"W4UpperAccepts", CST_W4_L2CA_CONNECT_RSP, L2CEVT_L2CA_CONNECT_RSP, Data::kNone, Sec::kGrant, "03", "",
     CST_CONFIG},
    {"W4UpperPending", CST_W4_L2CA_CONNECT_RSP, L2CEVT_L2CA_CONNECT_RSP, Data::kResult1, Sec::kGrant, "03", "",
     CST_W4_L2CA_CONNECT_RSP},
    {"W4UpperRefuses", CST_W4_L2CA_CONNECT_RSP, L2CEVT_L2CA_CONNECT_RSP_NEG, Data::kResult2, Sec::kGrant, "03", "",
     kFreed},
    {"W4UpperTimeout", CST_W4_L2CA_CONNECT_RSP, L2CEVT_TIMEOUT, Data::kNone, Sec::kGrant, "03", "disconnect_ind 0",
     kFreed},
    {"ConfigPeerRequest", CST_CONFIG, L2CEVT_L2CAP_CONFIG_REQ, Data::kCfg, Sec::kGrant, "", "config_ind 0",
     CST_CONFIG},
    {"ConfigUpperRequest", CST_CONFIG, L2CEVT_L2CA_CONFIG_REQ, Data::kCfg, Sec::kGrant, "04", "", CST_CONFIG},
    {"ConfigPeerAcceptsAfterOurAnswerOpens", CST_CONFIG, L2CEVT_L2CAP_CONFIG_RSP, Data::kCfg, Sec::kGrant, "",
     "config_cfm 0", CST_OPEN},
    {"ConfigPeerDisconnects", CST_CONFIG, L2CEVT_L2CAP_DISCONNECT_REQ, Data::kNone, Sec::kGrant, "",
     "disconnect_ind 1", CST_W4_L2CA_DISCONNECT_RSP},
    {"ConfigUpperDisconnects", CST_CONFIG, L2CEVT_L2CA_DISCONNECT_REQ, Data::kNone, Sec::kGrant, "06", "",
     CST_W4_L2CAP_DISCONNECT_RSP},
    {"ConfigTimeout", CST_CONFIG, L2CEVT_TIMEOUT, Data::kNone, Sec::kGrant, "06", "disconnect_ind 0", kFreed},
    {"OpenPeerDisconnects", CST_OPEN, L2CEVT_L2CAP_DISCONNECT_REQ, Data::kNone, Sec::kGrant, "", "disconnect_ind 1",
     CST_W4_L2CA_DISCONNECT_RSP},
    {"OpenUpperDisconnects", CST_OPEN, L2CEVT_L2CA_DISCONNECT_REQ, Data::kNone, Sec::kGrant, "06", "",
     CST_W4_L2CAP_DISCONNECT_RSP},
    {"OpenReconfigure", CST_OPEN, L2CEVT_L2CA_CONFIG_REQ, Data::kCfg, Sec::kGrant, "04", "", CST_CONFIG},
    {"OpenPeerReconfigures", CST_OPEN, L2CEVT_L2CAP_CONFIG_REQ, Data::kCfg, Sec::kGrant, "", "config_ind 0",
     CST_CONFIG},
    {"OpenLinkLost", CST_OPEN, L2CEVT_LP_DISCONNECT_IND, Data::kReason08, Sec::kGrant, "", "disconnect_ind 0",
     kFreed},
    {"DiscRspArrives", CST_W4_L2CAP_DISCONNECT_RSP, L2CEVT_L2CAP_DISCONNECT_RSP, Data::kNone, Sec::kGrant, "",
     "disconnect_cfm 0000", kFreed},
    {"DiscRspCrossedByPeerRequest", CST_W4_L2CAP_DISCONNECT_RSP, L2CEVT_L2CAP_DISCONNECT_REQ, Data::kNone,
     Sec::kGrant, "07", "disconnect_cfm 0000", kFreed},
    {"DiscRspTimeout", CST_W4_L2CAP_DISCONNECT_RSP, L2CEVT_TIMEOUT, Data::kNone, Sec::kGrant, "",
     "disconnect_cfm eeee", kFreed},
    {"UpperDiscRsp", CST_W4_L2CA_DISCONNECT_RSP, L2CEVT_L2CA_DISCONNECT_RSP, Data::kNone, Sec::kGrant, "07", "",
     kFreed},
    {"UpperDiscRspTimeout", CST_W4_L2CA_DISCONNECT_RSP, L2CEVT_TIMEOUT, Data::kNone, Sec::kGrant, "07",
     "disconnect_ind 0", kFreed},
};

class CsmTableTest : public L2capTest, public ::testing::WithParamInterface<CsmRow> {};

// Builds a channel block by hand in the state of the row, runs the one event on the BTU task and
// collects three results: the codes sent, the callbacks logged and the state afterwards. The block
// does not pass through earlier states, so fields an action reads have to be filled in here.
TEST_P(CsmTableTest, EventGivesPduCallbackAndNextState) {
  const CsmRow& row = GetParam();
  Register();
  LinkUp(kPeerA, kHandleA);
  // Set before the event runs, because a security check started by it may be answered while the
  // event is still being handled.
  Security().answer = row.sec;
  uint16_t cid = 0;
  int next = kFreed;
  Btu([&] {
    l2c_lcb* l = l2cu_find_lcb_by_handle(kHandleA);
    l2c_ccb* c = l2cu_allocate_ccb(l, 0);
    c->p_rcb = l2cu_find_rcb_by_psm(kPsm);
    // Stands for a CID the peer has already given, so that PDUs naming both ends can be built even
    // in rows that start in a late state.
    c->remote_cid = 0x0070;
    c->chnl_state = row.state;
    c->local_id = 5;
    c->remote_id = 7;
    // The peer's configuration request was already answered, so a
    // successful response opens the channel.
    if (row.event == L2CEVT_L2CAP_CONFIG_RSP) c->config_done = IB_CFG_DONE;
    cid = c->local_cid;
    // The payloads are locals of this lambda and live until it returns, which covers the whole
    // call of l2c_csm_execute.
    uint8_t reason = row.data == Data::kReason13 ? 0x13 : 0x08;
    l2c_conn_info ci{};
    bdcpy(ci.bd_addr, kPeerA);
    // Security failures use status 10, the existing-link row 0x0B, and the others 0x04, which the
    // failed-link row expects back as connect_cfm 0004.
    ci.status = row.data == Data::kStatus0B ? 0x0B : row.data == Data::kSec10 ? 10 : 0x04;
    ci.remote_cid = 0x0070;
    ci.l2cap_result = row.data == Data::kResult1 ? 1 : row.data == Data::kResult2 ? 2 : 0;
    l2c_cfg_info cfg{};
    void* data = nullptr;
    switch (row.data) {
      case Data::kNone:
        break;
      case Data::kReason13:
      case Data::kReason08:
        data = &reason;
        break;
      case Data::kCfg:
        data = &cfg;
        break;
      // The remaining kinds, status, result and kSec10, share the connection info filled in above.
      default:
        data = &ci;
    }
    l2c_csm_execute(c, row.event, data);
    // Blocks live in the fixed pool of l2cb, so the pointer can still be read after the event
    // released the block; in_use then tells a freed block from one in a state.
    next = c->in_use ? c->chnl_state : kFreed;
  });
  std::vector<std::string> codes;
  // SentSig gives each PDU as hex text, whose first two digits are the code.
  for (const std::string& s : SentSig()) codes.push_back(s.substr(0, 2));
  controller_->Discard();
  if (*row.sent) {
    EXPECT_EQ(codes, std::vector<std::string>{row.sent});
  } else {
    // The message after the check is evaluated only on failure, when codes has at least one
    // element, so front is not called on an empty list.
    EXPECT_TRUE(codes.empty()) << codes.front();
  }
  std::vector<std::string> want;
  if (*row.callback) {
    std::string cb = row.callback;
    // The CID goes in after the first word: with CID 0x0040, "connect_cfm 0004" becomes
    // "connect_cfm 0040 0004". A callback without a space, such as "connect_pnd", gets it at the
    // end.
    const size_t sp = cb.find(' ');
    char cid_hex[8];
    std::snprintf(cid_hex, sizeof(cid_hex), "%04x", cid);
    want.push_back(sp == std::string::npos ? cb + " " + cid_hex
                                           : cb.substr(0, sp) + " " + cid_hex + cb.substr(sp));
  }
  // The log is compared as a whole, so an extra callback fails the row as much as a missing one.
  // The 16 characters kept of a connect_ind are its 11 letters, a space and the four CID digits.
  std::vector<std::string> got = TakeLog();
  // connect_ind carries more than the CID: compare its start only.
  if (!want.empty() && want[0].rfind("connect_ind", 0) == 0 && got.size() == 1) got[0] = got[0].substr(0, 16);
  EXPECT_EQ(got, want);
  EXPECT_EQ(next, row.next);
}

// Row names become test names, so each must be unique and consist of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(States, CsmTableTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<CsmRow>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Outgoing failures: each ends in one connect confirmation and a free block.

enum class Failure { kPeerRefuses, kNoResponse, kSecurityDeniedAtOnce, kSecurityDeniedLater, kPageFails, kNoMode };
// A way for an outgoing connection to fail and the result its confirmation must carry.
struct FailureRow {
  const char* name;
  Failure failure;
  uint16_t result;
};
void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

class ConnectFailureTest : public L2capTest, public ::testing::WithParamInterface<FailureRow> {};

// Sends a real connect request through the upper interface and then brings about the failure of
// the row. Security denied at once, or no permitted mode, already fails inside the request; the
// other cases need a further event from the peer, the clock, the security check or the controller.
TEST_P(ConnectFailureTest, GivesExactlyOneConfirmation) {
  const FailureRow& row = GetParam();
  Register();
  // The page failure needs a peer without a link, so that the request itself has to start one.
  if (row.failure != Failure::kPageFails) LinkUp(kPeerA, kHandleA);
  // The answer has to be in place before the request, which starts the check.
  if (row.failure == Failure::kSecurityDeniedAtOnce) Security().answer = Sec::kDeny;
  if (row.failure == Failure::kSecurityDeniedLater) Security().answer = Sec::kStart;
  uint16_t cid = 0;
  Btu([&] {
    l2c_ertm_info info{L2CAP_FCR_BASIC_MODE, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    // With no mode allowed there is nothing left to propose, and the connection ends with result
    // 0xFF before anything is asked of the peer.
    if (row.failure == Failure::kNoMode) info.allowed_modes = 0;
    cid = L2CA_ErtmConnectReq(kPsm, kPeerA, &info);
  });
  // A CID is returned even when the connection has already failed inside the call; the failure is
  // told by the confirmation, not by a return of 0.
  ASSERT_NE(cid, 0);
  controller_->Pump();
  std::vector<std::string> sent = SentSig();
  switch (row.failure) {
    case Failure::kPeerRefuses:
      // The request must be there, because the response has to repeat its identifier, taken from
      // hex digits 2 and 3 of the PDU. The response carries only the low byte of our CID beside a
      // fixed zero, so it fits CIDs below 0x0100.
      ASSERT_EQ(sent.size(), 1u);
      // Connection response: destination 0, source = our CID, result 2.
      Sig(kHandleA, Bytes{0x03, static_cast<uint8_t>(std::stoi(sent[0].substr(2, 2), nullptr, 16)), 0x08, 0x00, 0x00,
                          0x00, static_cast<uint8_t>(cid), 0x00, 0x02, 0x00, 0x00, 0x00});
      break;
    case Failure::kNoResponse:
      // Long enough for the wait for the response to run out, which gives result 0xEEEE.
      Seconds(60);
      break;
    case Failure::kSecurityDeniedLater:
      // Completes the pending check with status 10. Denied at this later point the channel ends
      // with result 5, while a denial at once gives 3.
      Btu([] { Security().pending_cb(Security().pending_bda, Security().pending_ref, 10); });
      break;
    case Failure::kPageFails:
      // Reports the page as failed with status 0x04, which comes back as the result of the
      // confirmation.
      Btu([] { l2c_link_hci_conn_comp(0x04, 0xFFFF, kPeerA); });
      break;
    default:
      break;
  }
  controller_->Discard();
  char want[32];
  std::snprintf(want, sizeof(want), "connect_cfm %04x %04x", cid, row.result);
  // Comparing the whole log is what proves there is exactly one confirmation; a second one or an
  // added disconnect_ind would fail.
  EXPECT_EQ(TakeLog(), std::vector<std::string>{want});
  Btu([cid] { EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, cid), nullptr); });
}

// The results repeat what the state table expects for the same failures, here reached through the
// whole connect path.
INSTANTIATE_TEST_SUITE_P(Paths, ConnectFailureTest,
                         ::testing::Values(FailureRow{"PeerRefuses", Failure::kPeerRefuses, 2},
                                           FailureRow{"NoResponse", Failure::kNoResponse, 0xEEEE},
                                           FailureRow{"SecurityDeniedAtOnce", Failure::kSecurityDeniedAtOnce, 3},
                                           FailureRow{"SecurityDeniedLater", Failure::kSecurityDeniedLater, 5},
                                           FailureRow{"PageFails", Failure::kPageFails, 4},
                                           FailureRow{"NoMode", Failure::kNoMode, 0xFF}),
                         [](const ::testing::TestParamInfo<FailureRow>& i) { return std::string(i.param.name); });

// A whole outgoing channel: connect, configure both ways, open.
TEST_F(L2capTest, OutgoingChannelOpensWhenBothDirectionsAreConfigured) {
  Register();
  LinkUp(kPeerA, kHandleA);
  uint16_t cid = 0;
  // The request is little-endian: code 02, id 03, length 4, PSM 0x1001 and our CID 0x0040.
  Btu([&] { cid = L2CA_ConnectReq(kPsm, kPeerA); });
  // The first request on a link after the information request carries id 3.
  EXPECT_EQ(SentSig(), std::vector<std::string>{H("02 03 0400 0110 4000")});
  // The acceptance repeats id 3 and names the peer's CID 0x0070 before ours, then result 0 and
  // status 0. From here on our PDUs are addressed to 0x0070.
  Sig(kHandleA, "03 03 0800 7000 4000 0000 0000");
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"connect_cfm 0040 0000"});
  // Our request takes the next id, 4. Its MTU option is type 01, length 2, value e803, which is
  // 0x03E8 or 1000.
  Btu([&] {
    l2c_cfg_info cfg{};
    cfg.mtu_present = TRUE;
    cfg.mtu = 1000;
    EXPECT_TRUE(L2CA_ConfigReq(cid, &cfg));
  });
  EXPECT_EQ(SentSig(), std::vector<std::string>{H("04 04 0800 7000 0000 0102 e803")});
  // The peer's request (MTU 500), then its answer to ours.
  Sig(kHandleA, "04 09 0800 4000 0000 0102 f401");
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"config_ind 0040 0"});
  // A zeroed response means success. It must repeat the peer's id 9, not our own numbering, since
  // each side numbers its requests by itself.
  Btu([&] {
    l2c_cfg_info rsp{};
    EXPECT_TRUE(L2CA_ConfigRsp(cid, &rsp));
  });
  EXPECT_EQ(SentSig(), std::vector<std::string>{H("05 09 0600 7000 0000 0000")});
  // Answers our request by its id 4. With the peer's request already accepted this is the second
  // direction, and the channel opens.
  Sig(kHandleA, "05 04 0600 4000 0000 0000");
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"config_cfm 0040 0"});
  Btu([&] {
    l2c_ccb* c = l2cu_find_ccb_by_cid(nullptr, cid);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->chnl_state, CST_OPEN);
    // The peer's f401 read as little-endian is 0x01F4, or 500.
    EXPECT_EQ(c->peer_cfg.mtu, 500);
  });
}

// An outgoing channel closed before the peer answered its request: a late
// acceptance is met with our disconnection request (the peer would
// otherwise sit configuring a channel we forgot, and both upper layers
// wait for its time-out), a late refusal just ends the block; the upper
// layer hears of neither, only the confirmation of its own disconnect.
TEST_F(L2capTest, ChannelClosedBeforeTheAnswerIsDisconnectedWhenThePeerAcceptsIt) {
  Register();
  LinkUp(kPeerA, kHandleA);
  uint16_t cid = 0;
  Btu([&] { cid = L2CA_ConnectReq(kPsm, kPeerA); });
  EXPECT_EQ(SentSig(), std::vector<std::string>{H("02 03 0400 0110 4000")});
  // Nothing can be sent yet: a disconnection request has to name the CID of the peer, which is
  // known only from its response.
  Btu([&] { EXPECT_TRUE(L2CA_DisconnectReq(cid)); });
  EXPECT_TRUE(SentSig().empty());
  // The peer's acceptance (its CID 0x0070), then its configuration request.
  Sig(kHandleA, "03 03 0800 7000 4000 0000 0000");
  // The acceptance has supplied CID 0x0070, so the delayed request goes out with the next id, 4,
  // naming the peer's CID and then ours.
  EXPECT_EQ(SentSig(), std::vector<std::string>{H("06 04 0400 7000 4000")});
  // The peer starts to configure before it has seen the disconnection request. The upper layer
  // must not get a config_ind for a channel it has closed.
  Sig(kHandleA, "04 09 0800 4000 0000 0102 f401");
  EXPECT_TRUE(TakeLog().empty());
  // The response repeats id 4; only now is the disconnect confirmed and the block freed.
  Sig(kHandleA, "07 04 0400 7000 4000");
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"disconnect_cfm 0040 0000"});
  Btu([&] { EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, cid), nullptr); });

  // The same closed early, then refused: nothing goes out, nothing is told.
  Btu([&] { cid = L2CA_ConnectReq(kPsm, kPeerA); });
  // The identifiers have moved on since the first part, so the one to repeat is read from the
  // request itself.
  const std::vector<std::string> req = SentSig();
  ASSERT_EQ(req.size(), 1u);
  Btu([&] { EXPECT_TRUE(L2CA_DisconnectReq(cid)); });
  // Code 03, the request's id, length 8, no CID of the peer's, ours, result 4.
  char rsp[64];
  // The CID is written low byte first, so 0x0040 becomes 4000.
  std::snprintf(rsp, sizeof(rsp), "03 %s 0800 0000 %02x%02x 0400 0000", req[0].substr(2, 2).c_str(), cid & 0xFF,
                cid >> 8);
  Sig(kHandleA, rsp);
  EXPECT_TRUE(SentSig().empty());
  EXPECT_TRUE(TakeLog().empty());
  Btu([&] { EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, cid), nullptr); });
}

// Deregistration disconnects every channel of the registration on every
// link, not only the first of each link.
TEST_F(L2capTest, DeregistrationDisconnectsEveryChannelOnEveryLink) {
  Register();
  LinkUp(kPeerA, kHandleA);
  LinkUp(kPeerB, kHandleB);
  OpenChannel(kPeerA, kHandleA, 0x0070);
  OpenChannel(kPeerA, kHandleA, 0x0071);
  OpenChannel(kPeerB, kHandleB, 0x0072);
  Btu([] { L2CA_Deregister(kPsm); });
  std::vector<std::string> codes;
  // Keeps the code (digits 0 and 1) and the destination CID (digits 8 to 11), leaving out id and
  // length: "067000" is a disconnection request to CID 0x0070. Two channels on the first link show
  // that the walk goes on after the first hit.
  for (const std::string& s : SentSig()) codes.push_back(s.substr(0, 2) + s.substr(8, 4));
  // Disconnection requests to each peer CID.
  EXPECT_EQ(codes, (std::vector<std::string>{"067000", "067100", "067200"}));
  Btu([] {
    for (const l2c_ccb& c : l2cb.ccb_pool) {
      // The channels stay in use until the peer responds, but with the registration gone their
      // pointer to it must be null, or a later callback would go through a released registration.
      if (!c.in_use) continue;
      EXPECT_EQ(c.chnl_state, CST_W4_L2CAP_DISCONNECT_RSP);
      EXPECT_EQ(c.p_rcb, nullptr);
    }
  });
}

// A link made for a connection request goes again when no channel block
// is free for it.
TEST_F(L2capTest, ConnectReqReleasesTheLinkItMadeWhenNoChannelIsFree) {
  Register();
  LinkUp(kPeerA, kHandleA);
  // The loop takes blocks on the existing link until allocation returns null. The request to the
  // second peer then cannot get a channel, so it must return 0 and also give back the link block
  // it took for that peer.
  Btu([] {
    l2c_lcb* l = l2cu_find_lcb_by_handle(kHandleA);
    while (l2cu_allocate_ccb(l, 0)) {
    }
    EXPECT_EQ(L2CA_ErtmConnectReq(kPsm, kPeerB, nullptr), 0);
    EXPECT_EQ(l2cu_find_lcb_by_bd_addr(kPeerB), nullptr);
  });
  // No page went out for it.
  for (const zml::test::SentPacket& p : controller_->TakeSent())
    EXPECT_NE(zml::test::OpcodeOf(p.bytes), 0x0405) << zml::test::ToHex(p.bytes);
}

// The outgoing connect waits for the information exchange; a peer that
// never answers releases it after 3 s.
TEST_F(L2capTest, ConnectRequestWaitsForTheInformationResponse) {
  Register();
  Btu([] { EXPECT_NE(L2CA_ConnectReq(kPsm, kPeerA), 0); });
  // Taken out here so that it does not mix with the signalling checked below.
  controller_->TakeSent();  // Create Connection
  // Completes the link with status 0. The PDU that follows is an information request with id 2 for
  // type 2, the extended features.
  Btu([] { l2c_link_hci_conn_comp(0, kHandleA, kPeerA); });
  // Only the information request goes out.
  EXPECT_EQ(SentSig(), std::vector<std::string>{H("0a 02 0200 0200")});
  // No information response is given, so the time passing is what releases the connection request,
  // which carries the next id, 3.
  Seconds(3);
  EXPECT_EQ(SentSig(), std::vector<std::string>{H("02 03 0400 0110 4000")});
}

}  // namespace
}  // namespace l2cap_test
