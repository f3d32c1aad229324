// The gateway's SCO machine as a table of (state, event) -> (device-manager
// calls, next state), then the paths through it: eSCO retried as SCO, the
// peer's requests, moving the link between two connections; and two
// service blocks side by side: a result to every open block, an incoming
// connection on one block while the other opens to a peer, and disable.
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/ag/ag_fixture.h"

namespace ag_test {
namespace {

constexpr uint32_t kFeatures = 0x101E7;

struct ScoRow {
  const char* name;
  uint8_t state;
  bool current;         // the block owns the link
  uint8_t event;
  int remove_status;  // BTM_RemoveSco's answer
  const char* calls;      // the calls in order, "" none
  uint8_t next;
};
std::ostream& operator<<(std::ostream& os, const ScoRow& r) { return os << r.name; }

constexpr uint8_t kStarted = 1, kDone = 0;
const ScoRow kScoRows[] = {
    {"ShutdownListen", BTA_AG_SCO_SHUTDOWN_ST, false, BTA_AG_SCO_LISTEN_E, kStarted,
     "BTM_CreateSco orig=0|BTM_RegForEScoEvts", BTA_AG_SCO_LISTEN_ST},
    {"ShutdownOpenIgnored", BTA_AG_SCO_SHUTDOWN_ST, false, BTA_AG_SCO_OPEN_E, kStarted, "", BTA_AG_SCO_SHUTDOWN_ST},
    {"ListenOpenRemovesThenOriginatesEsco", BTA_AG_SCO_LISTEN_ST, false, BTA_AG_SCO_OPEN_E, kDone,
     "BTM_RemoveSco|BTM_SetEScoMode 2 types=0x038f|BTM_CreateSco orig=1 types=0x038f", BTA_AG_SCO_OPENING_ST},
    {"ListenShutdownAlone", BTA_AG_SCO_LISTEN_ST, true, BTA_AG_SCO_SHUTDOWN_E, kDone, "BTM_RemoveSco",
     BTA_AG_SCO_SHUTDOWN_ST},
    {"ListenConnClosedListensAgain", BTA_AG_SCO_LISTEN_ST, false, BTA_AG_SCO_CONN_CLOSE_E, kStarted,
     "BTM_CreateSco orig=0", BTA_AG_SCO_LISTEN_ST},
    {"ListenCloseIgnored", BTA_AG_SCO_LISTEN_ST, false, BTA_AG_SCO_CLOSE_E, kStarted, "", BTA_AG_SCO_LISTEN_ST},
    {"OpeningClose", BTA_AG_SCO_OPENING_ST, true, BTA_AG_SCO_CLOSE_E, kStarted, "", BTA_AG_SCO_OPEN_CL_ST},
    {"OpeningConnOpened", BTA_AG_SCO_OPENING_ST, true, BTA_AG_SCO_CONN_OPEN_E, kStarted, "", BTA_AG_SCO_OPEN_ST},
    {"OpeningConnClosed", BTA_AG_SCO_OPENING_ST, true, BTA_AG_SCO_CONN_CLOSE_E, kStarted, "BTM_CreateSco orig=0",
     BTA_AG_SCO_LISTEN_ST},
    // The block still holds the index of the link being set up: its listen
    // is refused ("Already In Use") and the machine waits in LISTEN.
    {"OpeningShutdownCurrentListens", BTA_AG_SCO_OPENING_ST, true, BTA_AG_SCO_SHUTDOWN_E, kStarted, "",
     BTA_AG_SCO_LISTEN_ST},
    {"OpenClOpen", BTA_AG_SCO_OPEN_CL_ST, true, BTA_AG_SCO_OPEN_E, kStarted, "", BTA_AG_SCO_OPENING_ST},
    {"OpenClConnOpenedRemoved", BTA_AG_SCO_OPEN_CL_ST, true, BTA_AG_SCO_CONN_OPEN_E, kStarted, "BTM_RemoveSco",
     BTA_AG_SCO_CLOSING_ST},
    {"OpenClConnClosed", BTA_AG_SCO_OPEN_CL_ST, true, BTA_AG_SCO_CONN_CLOSE_E, kStarted, "", BTA_AG_SCO_LISTEN_ST},
    {"OpenClShutdownCurrent", BTA_AG_SCO_OPEN_CL_ST, true, BTA_AG_SCO_SHUTDOWN_E, kStarted, "",
     BTA_AG_SCO_SHUTTING_ST},
    {"OpenCloseStarted", BTA_AG_SCO_OPEN_ST, true, BTA_AG_SCO_CLOSE_E, kStarted, "BTM_RemoveSco",
     BTA_AG_SCO_CLOSING_ST},
    {"OpenCloseNothingToRemove", BTA_AG_SCO_OPEN_ST, true, BTA_AG_SCO_CLOSE_E, kDone, "BTM_RemoveSco",
     BTA_AG_SCO_OPEN_ST},
    {"OpenShutdownCurrent", BTA_AG_SCO_OPEN_ST, true, BTA_AG_SCO_SHUTDOWN_E, kStarted, "BTM_RemoveSco",
     BTA_AG_SCO_SHUTTING_ST},
    {"OpenConnClosed", BTA_AG_SCO_OPEN_ST, true, BTA_AG_SCO_CONN_CLOSE_E, kStarted, "BTM_CreateSco orig=0",
     BTA_AG_SCO_LISTEN_ST},
    {"OpenListenCurrentIgnored", BTA_AG_SCO_OPEN_ST, true, BTA_AG_SCO_LISTEN_E, kStarted, "", BTA_AG_SCO_OPEN_ST},
    {"ClosingOpen", BTA_AG_SCO_CLOSING_ST, true, BTA_AG_SCO_OPEN_E, kStarted, "", BTA_AG_SCO_CLOSE_OP_ST},
    {"ClosingConnClosed", BTA_AG_SCO_CLOSING_ST, true, BTA_AG_SCO_CONN_CLOSE_E, kStarted, "BTM_CreateSco orig=0",
     BTA_AG_SCO_LISTEN_ST},
    {"ClosingShutdownCurrent", BTA_AG_SCO_CLOSING_ST, true, BTA_AG_SCO_SHUTDOWN_E, kStarted, "",
     BTA_AG_SCO_SHUTTING_ST},
    {"CloseOpConnClosedOriginates", BTA_AG_SCO_CLOSE_OP_ST, true, BTA_AG_SCO_CONN_CLOSE_E, kStarted,
     "BTM_SetEScoMode 2|BTM_CreateSco orig=1", BTA_AG_SCO_OPENING_ST},
    {"CloseOpClose", BTA_AG_SCO_CLOSE_OP_ST, true, BTA_AG_SCO_CLOSE_E, kStarted, "", BTA_AG_SCO_CLOSING_ST},
    {"CloseOpShutdown", BTA_AG_SCO_CLOSE_OP_ST, true, BTA_AG_SCO_SHUTDOWN_E, kStarted, "", BTA_AG_SCO_SHUTTING_ST},
    {"CloseXferClose", BTA_AG_SCO_CLOSE_XFER_ST, true, BTA_AG_SCO_CLOSE_E, kStarted, "", BTA_AG_SCO_CLOSING_ST},
    {"CloseXferShutdown", BTA_AG_SCO_CLOSE_XFER_ST, true, BTA_AG_SCO_SHUTDOWN_E, kStarted, "",
     BTA_AG_SCO_SHUTTING_ST},
    {"ShuttingConnOpenedRemoved", BTA_AG_SCO_SHUTTING_ST, true, BTA_AG_SCO_CONN_OPEN_E, kStarted, "BTM_RemoveSco",
     BTA_AG_SCO_SHUTTING_ST},
    {"ShuttingConnClosedAlone", BTA_AG_SCO_SHUTTING_ST, true, BTA_AG_SCO_CONN_CLOSE_E, kStarted, "",
     BTA_AG_SCO_SHUTDOWN_ST},
    {"OpenXferClose", BTA_AG_SCO_OPEN_XFER_ST, true, BTA_AG_SCO_CLOSE_E, kStarted, "BTM_RemoveSco",
     BTA_AG_SCO_CLOSING_ST},
    {"OpenXferShutdown", BTA_AG_SCO_OPEN_XFER_ST, true, BTA_AG_SCO_SHUTDOWN_E, kStarted, "BTM_RemoveSco",
     BTA_AG_SCO_SHUTTING_ST},
};

// The device-manager calls among the recorded ones, joined by '|'.
std::string BtmCalls() {
  std::string out;
  for (const auto& c : D().calls) {
    if (c.rfind("BTM_", 0) != 0 || c.rfind("BTM_SetSecurityLevel", 0) == 0) continue;
    if (!out.empty()) out += "|";
    out += c;
  }
  D().calls.clear();
  return out;
}

class AgScoTableTest : public AgTest, public ::testing::WithParamInterface<ScoRow> {};

TEST_P(AgScoTableTest, CallsAndNextState) {
  const ScoRow& r = GetParam();
  const uint16_t h = Register(0x40, kFeatures);
  tBTA_AG_SCB* scb = Scb(h);
  scb->peer_version = BTA_AG_VERSION_1_5;
  scb->conn_service = BTA_AG_HFP;
  scb->svc_conn = TRUE;
  const bool listening_or_shut = r.state == BTA_AG_SCO_SHUTDOWN_ST || r.state == BTA_AG_SCO_LISTEN_ST;
  // A link that closed took the block's index with it (bta_ag_sco_conn_close).
  scb->sco_idx =
      r.state == BTA_AG_SCO_SHUTDOWN_ST || r.event == BTA_AG_SCO_CONN_CLOSE_E ? BTM_INVALID_SCO_INDEX : 0;
  bta_ag_cb.sco.state = r.state;
  bta_ag_cb.sco.cur_idx = 0;
  bta_ag_cb.sco.p_curr_scb = r.current ? scb : nullptr;
  if (listening_or_shut && !r.current) bta_ag_cb.sco.p_curr_scb = nullptr;
  D().remove_sco_status = r.remove_status;
  D().calls.clear();
  bta_ag_sco_event(scb, r.event);
  const std::string calls = BtmCalls();
  // Each expected call, in order, is a prefix of one recorded call.
  size_t at = 0;
  std::string want = r.calls;
  while (!want.empty()) {
    const size_t bar = want.find('|');
    const std::string w = want.substr(0, bar);
    const size_t f = calls.find(w, at);
    EXPECT_NE(f, std::string::npos) << w << " in " << calls;
    if (f != std::string::npos) at = f + w.size();
    want = bar == std::string::npos ? "" : want.substr(bar + 1);
  }
  if (r.calls[0] == '\0') {
    EXPECT_EQ(calls, "");
  }
  EXPECT_STREQ(bta_ag_sco_state_name(bta_ag_cb.sco.state), bta_ag_sco_state_name(r.next));
  bta_ag_cb.sco.p_curr_scb = nullptr;
  bta_ag_cb.sco.p_xfer_scb = nullptr;
}

INSTANTIATE_TEST_SUITE_P(StateEvent, AgScoTableTest, ::testing::ValuesIn(kScoRows),
                         [](const auto& info) { return std::string(info.param.name); });

class AgScoTest : public AgTest {
 protected:
  // Block h with an HFP 1.5 connection from peer and its service level up.
  uint16_t Connect(uint16_t h, const uint8_t* peer) {
    const uint16_t port = Incoming(h, BTA_AG_HFP, peer);
    Scb(h)->peer_version = BTA_AG_VERSION_1_5;
    Peer(port, "AT+CMER=3,0,0,1\r");
    EXPECT_TRUE(Scb(h)->svc_conn);
    TakeEvents();
    D().calls.clear();
    return port;
  }
  bool HasEvent(const std::vector<std::pair<uint8_t, tBTA_AG>>& ev, uint8_t e, uint16_t handle) {
    for (const auto& p : ev)
      if (p.first == e && p.second.hdr.handle == handle) return true;
    return false;
  }
};

// HFP 1.5 with the default packet types: eSCO first; when it fails, one
// retry as SCO without an audio-close report in between; then the link.
TEST_F(AgScoTest, EscoFailureRetriedAsScoWithoutCloseReport) {
  const uint16_t h = Register(0x40, kFeatures);
  Connect(h, kPeer);
  BTA_AgAudioOpen(h);
  Pump();
  EXPECT_NE(BtmCalls().find("BTM_SetEScoMode 2 types=0x038f|BTM_CreateSco orig=1 types=0x038f"), std::string::npos);
  EXPECT_TRUE(Scb(h)->retry_with_sco_only);
  ScoDown();  // the eSCO set-up failed
  const std::string retry = BtmCalls();
  EXPECT_NE(retry.find("BTM_SetEScoMode 0"), std::string::npos) << retry;
  EXPECT_NE(retry.find("BTM_CreateSco orig=1"), std::string::npos) << retry;
  EXPECT_FALSE(HasEvent(TakeEvents(), BTA_AG_AUDIO_CLOSE_EVT, h));
  EXPECT_FALSE(Scb(h)->retry_with_sco_only);
  ScoUp();
  EXPECT_TRUE(HasEvent(TakeEvents(), BTA_AG_AUDIO_OPEN_EVT, h));
  EXPECT_EQ(bta_ag_cb.sco.state, BTA_AG_SCO_OPEN_ST);
  EXPECT_EQ(bta_ag_sco_current_handle(), h);
  EXPECT_TRUE(bta_ag_sco_handle_is_open(h));
  // The link's end after the retry is reported.
  ScoDown();
  EXPECT_TRUE(HasEvent(TakeEvents(), BTA_AG_AUDIO_CLOSE_EVT, h));
  EXPECT_EQ(bta_ag_cb.sco.state, BTA_AG_SCO_LISTEN_ST);
}

// The peer's (e)SCO request: refused without a service-level connection
// (reason 0x0D), accepted with the eSCO defaults when listening.
TEST_F(AgScoTest, PeerRequestRefusedWithoutServiceLevelAcceptedWithIt) {
  const uint16_t h = Register(0x40, kFeatures);
  const uint16_t port = Incoming(h, BTA_AG_HFP);
  ASSERT_NE(port, 0);
  Scb(h)->svc_conn = FALSE;
  bdcpy(D().sco_addr, kPeer);
  tBTM_ESCO_EVT_DATA req{};
  req.conn_evt.sco_inx = 0;
  req.conn_evt.link_type = BTM_LINK_TYPE_ESCO;
  D().calls.clear();
  bta_ag_esco_connreq_cback(BTM_ESCO_CONN_REQ_EVT, &req);
  EXPECT_NE(BtmCalls().find("BTM_EScoConnRsp 0 status=0x0d"), std::string::npos);
  Scb(h)->svc_conn = TRUE;
  bta_ag_esco_connreq_cback(BTM_ESCO_CONN_REQ_EVT, &req);
  EXPECT_NE(BtmCalls().find("BTM_EScoConnRsp 0 status=0x00 types=0x033f"), std::string::npos);
  EXPECT_EQ(bta_ag_cb.sco.state, BTA_AG_SCO_OPENING_ST);
  EXPECT_TRUE(bta_ag_sco_handle_is_opening(h));
  EXPECT_TRUE(bta_ag_sco_handle_is_opening(0));
  EXPECT_FALSE(bta_ag_sco_handle_is_opening(2));
}

// Two connections: audio on the second while the first owns an open SCO
// removes the first's link; once it is down the first listens again and the
// second originates. A result for every open block reaches both.
TEST_F(AgScoTest, SecondConnectionTakesTheLinkOver) {
  const uint16_t h1 = Register(0x60, kFeatures);
  const uint16_t h2 = Register(0x60, kFeatures);
  ASSERT_EQ(h2, 2);
  const uint16_t p1 = Connect(h1, kPeer);
  const uint16_t p2 = Connect(h2, kPeer2);
  BTA_AgAudioOpen(h1);
  Pump();
  ScoUp();
  ASSERT_EQ(bta_ag_cb.sco.state, BTA_AG_SCO_OPEN_ST);
  TakeEvents();
  D().calls.clear();
  D().next_sco_idx = 0;
  BTA_AgAudioOpen(h2);
  Pump();
  EXPECT_EQ(bta_ag_cb.sco.state, BTA_AG_SCO_CLOSE_XFER_ST);
  EXPECT_NE(BtmCalls().find("BTM_RemoveSco 0"), std::string::npos);
  ScoDown();
  EXPECT_EQ(bta_ag_cb.sco.state, BTA_AG_SCO_OPENING_ST);
  EXPECT_EQ(bta_ag_sco_current_handle(), h2);
  const auto ev = TakeEvents();
  EXPECT_TRUE(HasEvent(ev, BTA_AG_AUDIO_CLOSE_EVT, h1));
  bool xfer_state = false;
  for (const auto& s : D().audio_states) xfer_state |= s.first == h1 && s.second == BTA_AG_CO_AUD_STATE_OFF_XFER;
  EXPECT_TRUE(xfer_state) << "the first connection's audio is closed for the transfer";

  tBTA_AG_RES_DATA d{};
  d.num = 5;
  BTA_AgResult(BTA_AG_HANDLE_ALL, BTA_AG_SPK_RES, &d);
  Pump();
  EXPECT_EQ(Written(p1), "\r\n+VGS: 5\r\n");
  EXPECT_EQ(Written(p2), "\r\n+VGS: 5\r\n");
  // An unallocated handle reaches nobody.
  BTA_AgResult(3, BTA_AG_SPK_RES, &d);
  Pump();
  EXPECT_EQ(Written(p1), "");
}

// Block 1 opens to a peer while block 2 accepts another peer's connection:
// block 1's servers are closed during its opening (a late success on one is
// ignored), both end up open, and each peer is found by its address.
TEST_F(AgScoTest, OutgoingAndIncomingConnectionsSideBySide) {
  const uint16_t h1 = Register(0x60, kFeatures);
  const uint16_t h2 = Register(0x60, kFeatures);
  const uint16_t old_server = Scb(h1)->serv_handle[BTA_AG_HFP];
  port_callback* old_mgmt = D().mgmt[old_server];
  BTA_AgOpen(h1, kPeer, 0, 0x60);
  Pump();
  const sdp_disc_cmpl_cb h1_sdp = D().sdp_cb;
  EXPECT_EQ(Scb(h1)->state, BTA_AG_OPENING_ST);
  EXPECT_TRUE(bta_ag_is_server_closed(Scb(h1)));
  // Meanwhile the other peer connects to block 2.
  const uint16_t p2 = Incoming(h2, BTA_AG_HFP, kPeer2);
  ASSERT_NE(p2, 0);
  EXPECT_EQ(Scb(h2)->state, BTA_AG_OPEN_ST);
  // A success for block 1's closed server is ignored.
  old_mgmt(PORT_SUCCESS, old_server);
  Pump();
  EXPECT_EQ(Scb(h1)->state, BTA_AG_OPENING_ST);
  // Discovery finds the hands-free record on channel 7.
  D().sdp_has_record = true;
  D().sdp_record_uuid = UUID_SERVCLASS_HF_HANDSFREE;
  D().sdp_scn = 7;
  D().sdp_version = 0x0105;
  D().sdp_features = 0x001F;
  ASSERT_NE(h1_sdp, nullptr);
  D().calls.clear();
  h1_sdp(SDP_SUCCESS);
  Pump();
  EXPECT_NE(Calls().find("RFCOMM_CreateConnection uuid=0x111f scn=7 server=0"), std::string::npos);
  const uint16_t p1 = Scb(h1)->conn_handle;
  D().mgmt[p1](PORT_SUCCESS, p1);
  Pump();
  EXPECT_EQ(Scb(h1)->state, BTA_AG_OPEN_ST);
  EXPECT_EQ(Scb(h1)->peer_features, 0x001F);
  EXPECT_EQ(Scb(h1)->peer_version, 0x0105);
  EXPECT_EQ(bta_ag_idx_by_bdaddr(kPeer), h1);
  EXPECT_EQ(bta_ag_idx_by_bdaddr(kPeer2), h2);
  const auto ev = TakeEvents();
  bool opened1 = false;
  for (const auto& e : ev)
    if (e.first == BTA_AG_OPEN_EVT && e.second.open.hdr.handle == h1)
      opened1 = e.second.open.status == BTA_AG_SUCCESS && e.second.open.service_id == BTA_HFP_SERVICE_ID;
  EXPECT_TRUE(opened1);
}

// A headset-only peer: the hands-free search finds nothing, the gateway
// searches for the headset (0x1131, then 0x1108) and reports failure when
// neither is there.
TEST_F(AgScoTest, OpenFallsBackFromHandsFreeToHeadsetThenFails) {
  const uint16_t h = Register(0x60, kFeatures);
  BTA_AgOpen(h, kPeer, 0, 0x60);
  Pump();
  std::string c = Calls();
  EXPECT_NE(c.find("SDP search 0x111e"), std::string::npos) << c;
  D().sdp_cb(SDP_NO_RECS_MATCH);
  Pump();
  c = Calls();
  EXPECT_NE(c.find("SDP search 0x1131"), std::string::npos) << c;
  D().sdp_cb(SDP_NO_RECS_MATCH);
  Pump();
  c = Calls();
  EXPECT_NE(c.find("SDP search 0x1108"), std::string::npos) << c;
  D().sdp_cb(SDP_NO_RECS_MATCH);
  Pump();
  EXPECT_EQ(Scb(h)->state, BTA_AG_INIT_ST);
  bool failed = false;
  for (const auto& e : TakeEvents())
    if (e.first == BTA_AG_OPEN_EVT) failed = e.second.open.status == BTA_AG_FAIL_SDP;
  EXPECT_TRUE(failed);
  EXPECT_FALSE(bta_ag_is_server_closed(Scb(h))) << "the servers listen again";
}

// The hands-free unit that never completes the service level: the timer
// reports it after its time-out.
TEST_F(AgScoTest, ServiceLevelAfterTimeout) {
  const uint16_t h = Register(0x40, kFeatures);
  Incoming(h, BTA_AG_HFP);
  EXPECT_NE(Calls().find("timer start 0x0514 5000"), std::string::npos);
  TakeEvents();
  bta_ag_timer_cback(&Scb(h)->act_timer);
  Pump();
  bool conn = false;
  for (const auto& e : TakeEvents()) conn |= e.first == BTA_AG_CONN_EVT;
  EXPECT_TRUE(conn);
}

// Disable deregisters every block: an idle block at once, an open one after
// its connection closed; records go with the last block that used them.
TEST_F(AgScoTest, DisableClosesOpenBlocksAndFreesIdleOnes) {
  const uint16_t h1 = Register(0x60, kFeatures);
  const uint16_t h2 = Register(0x60, kFeatures);
  const uint16_t p2 = Incoming(h2, BTA_AG_HFP);
  D().calls.clear();
  BTA_AgDisable();
  Pump();
  EXPECT_FALSE(bta_ag_cb.scb[h1 - 1].in_use);
  EXPECT_TRUE(bta_ag_cb.scb[h2 - 1].in_use);
  EXPECT_EQ(Scb(h2)->state, BTA_AG_CLOSING_ST);
  EXPECT_NE(Calls().find("RFCOMM_RemoveConnection " + std::to_string(p2)), std::string::npos);
  D().mgmt[p2](PORT_CLOSED, p2);
  Pump();
  EXPECT_FALSE(bta_ag_cb.scb[h2 - 1].in_use);
  // An event for a freed block is dropped.
  BTA_AgAudioOpen(h2);
  Pump();
}

}  // namespace
}  // namespace ag_test
