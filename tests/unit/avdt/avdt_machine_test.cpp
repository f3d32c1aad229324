// The stream machine as a table (state x event -> what is sent, what the
// endpoint is told, the next state), the channel machine's paths (opening on
// demand, the idle time-out, reconnection, congestion, the retransmission
// timer), the adaptation layer's tables and its refusals, the media path's
// header checks, and the API's argument checks.
#include <gtest/gtest.h>

#include <cstring>

#include "stack/btu/btu.h"
#include "tests/unit/avdt/avdt_lower_double.h"

namespace avdt_test {
namespace {

// An SBC element of length 6 with every option bit set and a bitpool range of 2 to 53 (0x35).
constexpr const char* kCaps = "06 00 00 ff ff 02 35";
// Kept apart from the signalling channel's 0x40. It appears in the table's expected calls as 0x42.
constexpr uint16_t kMediaLcid = 0x0042;

// Selects which part of avdt_evt the test fills in. With kNone the machine is handed a null
// pointer instead of an event.
enum class Data { kNone, kMsg, kWrite, kTcOpen, kTcClose, kMediaPkt };

struct ScbCase {
  const char* name;
  uint8_t handle;  // 1 source, 2 sink
  uint8_t state;
  // Decides between a confirmation and an indication: the same channel-open event gives OPEN_CFM
  // to the initiator and OPEN_IND to the acceptor.
  uint8_t role;
  uint8_t event;
  Data data;
  uint8_t sig;  // signal of a message event
  uint8_t next;
  std::vector<std::string> sent;    // packets, hex
  std::vector<std::string> events;  // control callbacks
  std::vector<std::string> calls;   // L2CAP calls
};

using S = std::vector<std::string>;
// In the packets the first octet is the label in the high half and the message type in the low
// half (0 command, 2 accept, 3 reject), and the second is the signal. "53 06 31" therefore rejects
// Open under label 5 with error 0x31, wrong state, and "00 06 04" sends Open to endpoint 1, whose
// number is shifted up two bits. A rejected Set Configuration has one more octet, the 00 before
// its error.
const ScbCase kScbCases[] = {
    {"IdleRefusesOpen", 1, AVDT_SCB_IDLE_ST, 0, AVDT_SCB_MSG_OPEN_CMD_EVT, Data::kMsg, 6, AVDT_SCB_IDLE_ST,
     S{"53 06 31"}, S{}, S{}},
    {"IdleReconfigureIsAnError", 1, AVDT_SCB_IDLE_ST, 0, AVDT_SCB_API_RECONFIG_REQ_EVT, Data::kMsg, 0,
     AVDT_SCB_IDLE_ST, S{}, S{"RECONFIG_CFM h=1 err=0x31"}, S{}},
    {"IdleDropsWrites", 1, AVDT_SCB_IDLE_ST, 0, AVDT_SCB_API_WRITE_REQ_EVT, Data::kWrite, 0, AVDT_SCB_IDLE_ST, S{},
     S{"WRITE_CFM h=1 err=0x31"}, S{}},
    {"ConfiguredSendsOpen", 1, AVDT_SCB_CONF_ST, 0, AVDT_SCB_API_OPEN_REQ_EVT, Data::kMsg, 0, AVDT_SCB_CONF_ST,
     S{"00 06 04"}, S{}, S{}},
    {"ConfiguredCloseIsAnAbort", 1, AVDT_SCB_CONF_ST, 0, AVDT_SCB_API_CLOSE_REQ_EVT, Data::kNone, 0,
     AVDT_SCB_CONF_ST, S{"00 0a 04"}, S{}, S{}},
    {"ConfiguredAcceptsOpen", 1, AVDT_SCB_CONF_ST, 0, AVDT_SCB_MSG_OPEN_CMD_EVT, Data::kMsg, 6, AVDT_SCB_OPENING_ST,
     S{"52 06"}, S{}, S{}},
    {"ConfiguredLosesTheSignallingChannel", 1, AVDT_SCB_CONF_ST, 0, AVDT_SCB_CC_CLOSE_EVT, Data::kNone, 0,
     AVDT_SCB_IDLE_ST, S{}, S{"CLOSE_IND h=1 err=0x00"}, S{}},
    {"OpeningInitiatorIsOpen", 1, AVDT_SCB_OPENING_ST, AVDT_OPEN_INT, AVDT_SCB_TC_OPEN_EVT, Data::kTcOpen, 0,
     AVDT_SCB_OPEN_ST, S{}, S{"OPEN_CFM h=1 err=0x00"}, S{}},
    {"OpeningAcceptorIsOpen", 1, AVDT_SCB_OPENING_ST, AVDT_OPEN_ACP, AVDT_SCB_TC_OPEN_EVT, Data::kTcOpen, 0,
     AVDT_SCB_OPEN_ST, S{}, S{"OPEN_IND h=1 err=0x00"}, S{}},
    {"OpeningTimesOutWithAbort", 1, AVDT_SCB_OPENING_ST, AVDT_OPEN_INT, AVDT_SCB_TC_TOUT_EVT, Data::kNone, 0,
     AVDT_SCB_CLOSING_ST, S{"00 0a 04"}, S{}, S{}},
    {"OpeningSetConfigurationIsAnError", 1, AVDT_SCB_OPENING_ST, 0, AVDT_SCB_API_SETCONFIG_REQ_EVT, Data::kMsg, 0,
     AVDT_SCB_OPENING_ST, S{}, S{"OPEN_CFM h=1 err=0x31"}, S{}},
    {"OpenSendsClose", 1, AVDT_SCB_OPEN_ST, 0, AVDT_SCB_API_CLOSE_REQ_EVT, Data::kNone, 0, AVDT_SCB_CLOSING_ST,
     S{"00 08 04"}, S{}, S{}},
    {"OpenStarts", 1, AVDT_SCB_OPEN_ST, 0, AVDT_SCB_MSG_START_CMD_EVT, Data::kMsg, 7, AVDT_SCB_STREAM_ST, S{},
     S{"START_IND h=1 err=0x00"}, S{}},
    {"OpenAcceptsClose", 1, AVDT_SCB_OPEN_ST, 0, AVDT_SCB_MSG_CLOSE_CMD_EVT, Data::kMsg, 8, AVDT_SCB_CLOSING_ST,
     S{"52 08"}, S{}, S{}},
    {"OpenLosesItsMediaChannel", 1, AVDT_SCB_OPEN_ST, AVDT_OPEN_ACP, AVDT_SCB_TC_CLOSE_EVT, Data::kTcClose, 0,
     AVDT_SCB_IDLE_ST, S{}, S{"CLOSE_IND h=1 err=0x00"}, S{}},
    {"OpenDropsWrites", 1, AVDT_SCB_OPEN_ST, 0, AVDT_SCB_API_WRITE_REQ_EVT, Data::kWrite, 0, AVDT_SCB_OPEN_ST, S{},
     S{"WRITE_CFM h=1 err=0x31"}, S{}},
    {"OpenDropsReceivedMedia", 2, AVDT_SCB_OPEN_ST, 0, AVDT_SCB_TC_DATA_EVT, Data::kMediaPkt, 0, AVDT_SCB_OPEN_ST,
     S{}, S{}, S{}},
    {"StreamingSendsMedia", 1, AVDT_SCB_STREAM_ST, 0, AVDT_SCB_API_WRITE_REQ_EVT, Data::kWrite, 0,
     AVDT_SCB_STREAM_ST, S{"80 60 00 00 00 00 00 00 00 00 00 00 05 aa"}, S{"WRITE_CFM h=1 err=0x00"}, S{}},
    {"StreamingReceivesMedia", 2, AVDT_SCB_STREAM_ST, 0, AVDT_SCB_TC_DATA_EVT, Data::kMediaPkt, 0,
     AVDT_SCB_STREAM_ST, S{}, S{}, S{}},
    {"StreamingSuspendsAndFlushes", 1, AVDT_SCB_STREAM_ST, 0, AVDT_SCB_MSG_SUSPEND_CMD_EVT, Data::kMsg, 9,
     AVDT_SCB_OPEN_ST, S{}, S{"SUSPEND_IND h=1 err=0x00"}, S{"Flush 0x42 65535"}},
    {"StreamingAborts", 1, AVDT_SCB_STREAM_ST, 0, AVDT_SCB_API_ABORT_REQ_EVT, Data::kNone, 0, AVDT_SCB_CLOSING_ST,
     S{"00 0a 04"}, S{}, S{"Flush 0x42 65535"}},
    {"StreamingLosesTheSignallingChannel", 1, AVDT_SCB_STREAM_ST, 0, AVDT_SCB_CC_CLOSE_EVT, Data::kNone, 0,
     AVDT_SCB_CLOSING_ST, S{}, S{}, S{"DisconnectReq 0x42"}},
    {"StreamingReconfigureIsAnError", 1, AVDT_SCB_STREAM_ST, 0, AVDT_SCB_API_RECONFIG_REQ_EVT, Data::kMsg, 0,
     AVDT_SCB_STREAM_ST, S{}, S{"RECONFIG_CFM h=1 err=0x31"}, S{}},
    {"ClosingInitiatorIsClosed", 1, AVDT_SCB_CLOSING_ST, AVDT_CLOSE_INT, AVDT_SCB_TC_CLOSE_EVT, Data::kTcClose, 0,
     AVDT_SCB_IDLE_ST, S{}, S{"CLOSE_CFM h=1 err=0x00"}, S{}},
    {"ClosingRefusesSetConfiguration", 1, AVDT_SCB_CLOSING_ST, 0, AVDT_SCB_MSG_SETCONFIG_CMD_EVT, Data::kMsg, 3,
     AVDT_SCB_CLOSING_ST, S{"53 03 00 31"}, S{}, S{}},
    {"ClosingClosesItsChannelOnTheAccept", 1, AVDT_SCB_CLOSING_ST, AVDT_CLOSE_INT, AVDT_SCB_MSG_CLOSE_RSP_EVT,
     Data::kMsg, 8, AVDT_SCB_CLOSING_ST, S{}, S{}, S{"DisconnectReq 0x42"}},
    {"OpenAbortAcceptedIsIdle", 1, AVDT_SCB_OPEN_ST, 0, AVDT_SCB_MSG_ABORT_RSP_EVT, Data::kMsg, 10, AVDT_SCB_IDLE_ST,
     S{}, S{}, S{}},
};

// The fixture is already a gtest test class, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second testing::Test base.
class StreamMachineTest : public AvdtTest, public testing::WithParamInterface<ScbCase> {};

// Puts the endpoint into the row's state by writing its control block, not by signalling, so that
// each row tests one transition alone. What a real stream would have by then, namely its peer, its
// configuration and its media channel, has to be set up by hand to match.
TEST_P(StreamMachineTest, StateAndEventGiveTheTableRow) {
  const ScbCase& c = GetParam();
  // The rows name handles 1 and 2 and the test indexes the endpoint table with handle - 1, so
  // these numbers must hold before going on.
  ASSERT_EQ(Endpoint(AVDT_TSEP_SRC, kCaps), 1);
  ASSERT_EQ(Endpoint(AVDT_TSEP_SNK, kCaps), 2);
  PeerOpensSignalling();
  // Opening the channel leaves a CONNECT_IND behind. Packets and events are cleared so that the
  // final comparisons see what the row's event caused.
  TakeSent();
  events.clear();
  avdt_ccb* p_ccb = &avdt_cb.ccb[0];
  avdt_scb* p_scb = &avdt_cb.scb[c.handle - 1];
  p_scb->state = c.state;
  p_scb->role = c.role;
  if (c.state != AVDT_SCB_IDLE_ST) {
    p_scb->in_use = TRUE;
    p_scb->p_ccb = p_ccb;
    // The peer's endpoint number, which shows up shifted left by two as the 04 in the expected
    // commands.
    p_scb->peer_seid = 1;
    p_scb->curr_cfg = p_scb->cs.cfg;
  }
  // Relies on the numeric order of the states: idle and configured come below opening and have no
  // media channel yet, while opening and those above it have one.
  if (c.state >= AVDT_SCB_OPENING_ST) {
    // The media channel of the stream.
    avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_alloc(p_ccb);
    // Each handle has two channel numbers, 2h - 1 for media and 2h for reporting, so the source's
    // media channel is 1 and the sink's is 3.
    p_tbl->tcid = uint8_t(2 * c.handle - 1);
    p_tbl->state = c.state == AVDT_SCB_OPENING_ST ? AVDT_AD_ST_CFG : AVDT_AD_ST_OPEN;
    p_tbl->lcid = kMediaLcid;
    // The channel has to be found both ways: from its L2CAP id to the table entry, and from the
    // channel number to the L2CAP id and handle. The Flush and DisconnectReq rows need the id
    // 0x42.
    ASSERT_TRUE(avdt_ad_set_lcid(kMediaLcid, p_tbl));
    avdt_cb.ad.rt_tbl[0][p_tbl->tcid] = {kMediaLcid, c.handle};
  }
  lower.calls.clear();
  avdt_cfg cfg = p_scb->cs.cfg;
  avdt_evt ev{};
  BT_HDR* p = nullptr;
  switch (c.data) {
    case Data::kMsg:
      ev.msg.hdr.sig_id = c.sig;
      // The label the answers must repeat, hence the 5 that starts "52 06" and "53 06 31".
      ev.msg.hdr.label = 5;
      ev.msg.hdr.ccb_idx = 0;
      ev.msg.hdr.seid = c.handle;
      ev.msg.p_cfg = &cfg;
      break;
    case Data::kWrite:
      p = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE + AVDT_MEDIA_OFFSET + 2));
      // The offset leaves room for AVDTP to put the media header in front of the payload within
      // the same buffer. In the streaming row 12 octets are added before "05 aa".
      p->offset = AVDT_MEDIA_OFFSET;
      p->len = 2;
      memcpy(bt_hdr_payload(p), Hx("05 aa").data(), 2);
      ev.apiwrite.p_buf = p;
      ev.apiwrite.m_pt = 0x60;
      break;
    case Data::kTcOpen:
      ev.tc.type = AVDT_CHAN_MEDIA;
      ev.tc.chan_type = AVDT_CHAN_MEDIA;
      ev.tc.peer_mtu = 672;
      ev.tc.lcid = kMediaLcid;
      break;
    case Data::kTcClose:
      // For a close this field holds the state the channel was in, not a channel type as in the
      // open event above.
      ev.tc.type = AVDT_AD_ST_OPEN;
      ev.tc.tcid = uint8_t(2 * c.handle - 1);
      ev.tc.chan_type = AVDT_CHAN_MEDIA;
      break;
    case Data::kMediaPkt: {
      // A 12-octet media header followed by two octets of payload. The streaming sink should
      // deliver "05 aa" alone.
      const Bytes pkt = Hx("80 60 00 07 00 00 00 10 00 00 00 00 05 aa");
      p = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE + 8 + pkt.size()));
      p->offset = 8;
      p->len = uint16_t(pkt.size());
      p->layer_specific = AVDT_CHAN_MEDIA;
      memcpy(bt_hdr_payload(p), pkt.data(), pkt.size());
      ev.p_pkt = p;
      break;
    }
    case Data::kNone:
      break;
  }
  avdt_scb_event(p_scb, c.event, c.data == Data::kNone ? nullptr : &ev);
  EXPECT_EQ(p_scb->state, c.next) << avdt_scb_st_name(p_scb->state);
  // These are exact comparisons, so a row with an empty list also proves that nothing was sent,
  // reported or called.
  EXPECT_EQ(SentHex(), c.sent);
  EXPECT_EQ(events, c.events);
  EXPECT_EQ(lower.calls, c.calls);
  const bool receives = c.data == Data::kMediaPkt && c.state == AVDT_SCB_STREAM_ST;
  ASSERT_EQ(media.size(), receives ? 1u : 0u);
  if (receives) {
    EXPECT_EQ(Hex(media[0]), "05 aa");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamMachineTest, testing::ValuesIn(kScbCases),
                         [](const testing::TestParamInfo<ScbCase>& i) { return std::string(i.param.name); });

class ChannelMachineTest : public AvdtTest {
 protected:
  void SetUp() override {
    AvdtTest::SetUp();
    ASSERT_EQ(Endpoint(AVDT_TSEP_SRC, kCaps), 1);
  }
  // A member, so that it stays in place while the Discover is outstanding. The answer comes in
  // only after the request has returned.
  avdt_sep_info seps_[3]{};
  static void Proc(uint8_t, const uint8_t*, uint8_t e, avdt_ctrl* p) {
    events.push_back("proc " + std::to_string(e) + "/" + std::to_string(p->hdr.err_code));
  }
};

TEST_F(ChannelMachineTest, AnUnusedChannelClosesAfterTheIdleTimeout) {
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps_, 3, Proc), AVDT_SUCCESS);
  EXPECT_EQ(avdt_cb.ccb[0].state, AVDT_CCB_OPENING_ST);
  EXPECT_EQ(lower.calls, S{"ConnectReq 25 -> 0x41"});
  ChannelUp(0x41);
  // Accepts the Discover with one endpoint: 04 is number 1 shifted up two bits, and 08 marks an
  // audio sink.
  Receive(0x41, "02 01 04 08");
  // No stream of this peer: the idle timer runs.
  ASSERT_EQ(lower.timers.count(&avdt_cb.ccb[0].timer), 1u);
  EXPECT_EQ(avdt_cb.ccb[0].timer.type, TLE_TYPE_AVDT_CCB_IDLE);
  EXPECT_EQ(lower.timers[&avdt_cb.ccb[0].timer], 10u);
  lower.calls.clear();
  Fire(&avdt_cb.ccb[0].timer);
  EXPECT_EQ(avdt_cb.ccb[0].state, AVDT_CCB_CLOSING_ST);
  EXPECT_EQ(lower.calls, S{"DisconnectReq 0x41"});
  // Drops what opening and discovery reported, so the comparison shows that closing gives a single
  // DISCONNECT_IND.
  events.clear();
  avdt_l2c_disconnect_cfm_cback(0x41, 0);
  EXPECT_FALSE(avdt_cb.ccb[0].allocated);
  EXPECT_EQ(events, S{"DISCONNECT_IND h=0 err=0x00"});
}

// A request made while the channel is going down is kept, not refused. The reconn flag makes the
// disconnect confirmation open a new channel, 0x42 here, and the Discover goes out once that is
// up.
TEST_F(ChannelMachineTest, ARequestWhileClosingReopensTheChannel) {
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps_, 3, Proc), AVDT_SUCCESS);
  ChannelUp(0x41);
  Receive(0x41, "02 01 04 08");
  ASSERT_EQ(AVDT_DisconnectReq(kPeer, nullptr), AVDT_SUCCESS);
  EXPECT_EQ(avdt_cb.ccb[0].state, AVDT_CCB_CLOSING_ST);
  TakeSent();
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps_, 3, Proc), AVDT_SUCCESS);
  EXPECT_TRUE(avdt_cb.ccb[0].reconn);
  lower.calls.clear();
  avdt_l2c_disconnect_cfm_cback(0x41, 0);
  EXPECT_EQ(avdt_cb.ccb[0].state, AVDT_CCB_OPENING_ST);
  EXPECT_EQ(lower.calls, S{"ConnectReq 25 -> 0x42"});
  ChannelUp(0x42);
  const std::vector<Sent> s = TakeSent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].lcid, 0x42);
  // This is the second command to the peer, so its label is 1. The count goes on across the
  // reconnection.
  EXPECT_EQ(Hex(s[0].bytes), "10 01");
}

TEST_F(ChannelMachineTest, CongestionHoldsCommandsUntilItClears) {
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps_, 3, Proc), AVDT_SUCCESS);
  ChannelUp(0x41);
  Receive(0x41, "02 01 04 08");
  avdt_l2c_congestion_ind_cback(0x41, TRUE);
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps_, 3, Proc), AVDT_SUCCESS);
  // Reading the packets also removes them, so the check after the congestion clears sees the held
  // Discover alone.
  EXPECT_TRUE(SentHex().size() == 1);  // only the first Discover went
  avdt_l2c_congestion_ind_cback(0x41, FALSE);
  EXPECT_EQ(SentHex(), S{"10 01"});
}

TEST_F(ChannelMachineTest, ACommandWithoutAnswerFailsOnItsFirstRetransmissionTimeout) {
  avdt_cfg cfg = avdt_cb.scb[0].cs.cfg;
  ASSERT_EQ(AVDT_OpenReq(1, kPeer, 1, &cfg), AVDT_SUCCESS);
  ChannelUp(0x41);
  // One command is outstanding at a time, so this Discover waits behind the unanswered Set
  // Configuration.
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps_, 3, Proc), AVDT_SUCCESS);
  // After the signal 03 come the peer's endpoint and our own, both number 1 written as 04. Then
  // come media transport with length 0 (01 00) and the codec (07) with its length of 6 and its
  // element.
  EXPECT_EQ(SentHex(), S{"00 03 04 04 01 00 07 06 00 00 ff ff 02 35"});
  events.clear();
  // The channel has one timer for both purposes. With a command outstanding it runs as the
  // retransmission timer, not as the idle one of the first test.
  Fire(&avdt_cb.ccb[0].timer);
  EXPECT_EQ(events, S{"OPEN_CFM h=1 err=0x08"});
  // The queued Discover goes next.
  EXPECT_EQ(SentHex(), S{"10 01"});
  EXPECT_EQ(avdt_cb.scb[0].state, AVDT_SCB_IDLE_ST);
}

// The fixture's local address is larger than the peer's, so our own pending channel wins and the
// peer's is turned away with result 4, no resources.
TEST_F(ChannelMachineTest, BothSidesConnectingAtOnceRefusesThePeers) {
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps_, 3, Proc), AVDT_SUCCESS);
  lower.calls.clear();
  avdt_l2c_connect_ind_cback(kPeer, 0x45, AVDT_PSM, 3);
  EXPECT_EQ(lower.calls, S{"ConnectRsp id 3 lcid 0x45 result 4"});
  // A media channel nobody waits for is refused with "no PSM".
  ChannelUp(0x41);
  lower.calls.clear();
  avdt_l2c_connect_ind_cback(kPeer, 0x46, AVDT_PSM, 4);
  EXPECT_EQ(lower.calls, S{"ConnectRsp id 4 lcid 0x46 result 2"});
}

// The same crossing seen from the device with the smaller address: its own
// channel is given up and the peer's takes its place, so the discovery that
// waited for the channel goes out on the peer's and answers its user.
TEST_F(ChannelMachineTest, BothSidesConnectingAtOnceTakesThePeersWhenItsAddressIsLarger) {
  // All zeros is below any peer address, which reverses the outcome of the test above.
  memset(lower.local_addr, 0, BD_ADDR_LEN);
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps_, 3, Proc), AVDT_SUCCESS);
  ASSERT_EQ(lower.calls.back(), "ConnectReq 25 -> 0x41");
  lower.calls.clear();
  avdt_l2c_connect_ind_cback(kPeer, 0x45, AVDT_PSM, 3);
  // The order is part of the check: our own attempt is dropped before the peer's channel is
  // checked, accepted and configured.
  EXPECT_EQ(lower.calls, (S{"DisconnectReq 0x41", "SecReq psm 25 orig 0 proto 7 chan 0",
                            "ConnectRsp id 3 lcid 0x45 result 0", "ConfigReq 0x45 mtu 672"}));
  // Our channel's late answers find nothing of it here.
  avdt_l2c_connect_cfm_cback(0x41, L2CAP_CONN_NO_RESOURCES);
  avdt_l2c_disconnect_cfm_cback(0x41, 0);
  // The connect indication has already been given above, so only the two configuration halves
  // remain and PeerOpensSignalling cannot be used.
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = 672;
  avdt_l2c_config_ind_cback(0x45, &cfg);
  l2c_cfg_info ok{};
  avdt_l2c_config_cfm_cback(0x45, &ok);
  const std::vector<Sent> sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].lcid, 0x45);
  EXPECT_EQ(sent[0].bytes.size(), 2u);
  EXPECT_EQ(sent[0].bytes[1], AVDT_SIG_DISCOVER);
}

TEST_F(ChannelMachineTest, ConfigurationWithoutMtuMeans672AndOpenNeedsBothHalves) {
  avdt_l2c_connect_ind_cback(kPeer, 0x40, AVDT_PSM, 1);
  avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_by_lcid(0x40);
  ASSERT_NE(p_tbl, nullptr);
  // Cleared so that the 672 found later must come from handling the configuration that names no
  // MTU.
  p_tbl->peer_mtu = 0;
  l2c_cfg_info ok{};
  // Our half finishes first here, the reverse of the order in the fixture's helpers, so both
  // orders are covered.
  avdt_l2c_config_cfm_cback(0x40, &ok);
  EXPECT_EQ(avdt_cb.ccb[0].state, AVDT_CCB_IDLE_ST);  // only our half
  l2c_cfg_info none{};
  avdt_l2c_config_ind_cback(0x40, &none);
  EXPECT_EQ(p_tbl->peer_mtu, 672);
  EXPECT_EQ(avdt_cb.ccb[0].state, AVDT_CCB_OPEN_ST);
  EXPECT_EQ(events, S{"CONNECT_IND h=0 err=0x00"});
  EXPECT_EQ(AVDT_GetSignalChannel(0, kPeer), 0x40);
}

TEST_F(ChannelMachineTest, ChannelIdsOutsideTheTableStayUnknown) {
  // A peer's channel id the table cannot hold is refused and nothing is written.
  const avdt_ad before = avdt_cb.ad;
  avdt_l2c_connect_ind_cback(kPeer, 0x0060, AVDT_PSM, 2);
  EXPECT_EQ(lower.calls, S{"ConnectRsp id 2 lcid 0x60 result 4"});
  EXPECT_EQ(memcmp(before.lcid_tbl, avdt_cb.ad.lcid_tbl, sizeof(before.lcid_tbl)), 0);
  EXPECT_FALSE(avdt_cb.ccb[0].allocated);
  EXPECT_EQ(avdt_ad_tc_tbl_by_lcid(0x0060), nullptr);
  // 0x003F is just below 0x0040, the first id used for a channel in these tests, so the lookup is
  // tried on both sides of the table.
  EXPECT_EQ(avdt_ad_tc_tbl_by_lcid(0x003F), nullptr);
  // Data and callbacks on such a channel are dropped (the pool check sees the buffer back).
  Receive(0x0060, "00 01");
  avdt_l2c_disconnect_ind_cback(0x0060, FALSE);
  EXPECT_TRUE(SentHex().empty());
}

TEST_F(ChannelMachineTest, NoFreeTransportChannelFailsTheOpenAsOneClose) {
  PeerOpensSignalling();
  // A Set Configuration under label 4 that picks one option in each field (21 15). The fixture's
  // callback accepts it at once, so the 42 03 is there when Receive returns.
  Receive(kSigLcid, "40 03 04 04 01 00 07 06 00 00 21 15 02 35");
  EXPECT_EQ(SentHex(), S{"42 03"});
  // Every other entry of the transport-channel table is taken.
  for (avdt_tc_entry& t : avdt_cb.ad.tc_tbl) {
    if (t.state == AVDT_AD_ST_UNUSED) {
      // The filler entries carry connection index 1, so lookups for this peer at index 0 do not
      // take them for its channels. They merely leave no entry free.
      t.state = AVDT_AD_ST_IDLE;
      t.ccb_idx = 1;
      t.tcid = 5;
    }
  }
  events.clear();
  // The Open needs a channel entry to wait for the peer's media channel. Without one it is
  // rejected, and the endpoint returns to idle with one CLOSE_IND.
  Receive(kSigLcid, "50 06 04");
  EXPECT_EQ(SentHex(), S{"53 06 81"});
  EXPECT_EQ(events, S{"CLOSE_IND h=1 err=0x00"});
  EXPECT_EQ(avdt_cb.scb[0].state, AVDT_SCB_IDLE_ST);
}

TEST_F(ChannelMachineTest, MediaHeadersAreCheckedAgainstThePacket) {
  ASSERT_EQ(Endpoint(AVDT_TSEP_SNK, kCaps), 2);
  PeerOpensSignalling();
  // The sink is endpoint 2, so its number appears as 08. Configuration, Open, the media channel
  // and Start must come in this order, since media is delivered only while streaming.
  Receive(kSigLcid, "40 03 08 04 01 00 07 06 00 00 21 15 02 35");
  Receive(kSigLcid, "50 06 08");
  PeerConnects(kMediaLcid);
  Receive(kSigLcid, "60 07 08");
  EXPECT_EQ(SentHex(), (S{"42 03", "52 06", "62 07"}));
  // Two CSRCs and an extension of one word: a 28-byte header.
  Receive(kMediaLcid, "92 60 00 01 00 00 00 00 00 00 00 00 11 11 11 11 22 22 22 22 be de 00 01 33 33 33 33 05 aa bb");
  // Padding of 2 bytes (the last byte counts them).
  Receive(kMediaLcid, "a0 60 00 02 00 00 00 00 00 00 00 00 05 cc 00 02");
  // Malformed: CSRCs past the end, an extension past the end, padding past the header.
  Receive(kMediaLcid, "8f 60 00 03 00 00 00 00 00 00 00 00 05");
  Receive(kMediaLcid, "90 60 00 04 00 00 00 00 00 00 00 00 be de 00 09 05");
  Receive(kMediaLcid, "a0 60 00 05 00 00 00 00 00 00 00 00 05 40");
  Receive(kMediaLcid, "80 60 00");
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(Hex(media[0]), "05 aa bb");
  EXPECT_EQ(Hex(media[1]), "05 cc");
}

std::vector<Bytes> g_frames;
void MediaFrame(uint8_t, uint8_t* p, uint32_t len, uint32_t ts, uint16_t seq, uint8_t pt, uint8_t marker) {
  // Copied, because the pointer leads into the media buffer, which the next frame will use again.
  g_frames.emplace_back(p, p + len);
  char t[48];
  snprintf(t, sizeof(t), "frame ts=%u seq=%u pt=%u m=%u", ts, seq, pt, marker);
  AvdtTest::events.push_back(t);
}

// A stream in STREAM on the peer's signalling channel, its media channel on
// lcid with the peer's MTU, configured with multiplexing (media TSID 1).
avdt_scb* MuxStream(uint8_t h, uint16_t lcid, uint16_t peer_mtu) {
  avdt_scb* p_scb = &avdt_cb.scb[h - 1];
  p_scb->state = AVDT_SCB_STREAM_ST;
  p_scb->in_use = TRUE;
  p_scb->p_ccb = &avdt_cb.ccb[0];
  p_scb->peer_seid = 1;
  p_scb->curr_cfg = p_scb->cs.cfg;
  p_scb->curr_cfg.psc_mask |= AVDT_PSC_MUX;
  p_scb->curr_cfg.mux_tsid_media = 1;
  avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_alloc(&avdt_cb.ccb[0]);
  p_tbl->tcid = uint8_t(2 * h - 1);
  p_tbl->state = AVDT_AD_ST_OPEN;
  p_tbl->lcid = lcid;
  p_tbl->peer_mtu = peer_mtu;
  EXPECT_TRUE(avdt_ad_set_lcid(lcid, p_tbl));
  avdt_cb.ad.rt_tbl[0][p_tbl->tcid] = {lcid, h};
  return p_scb;
}

TEST_F(ChannelMachineTest, FragmentedFramesGoAsAlPdusAndAreReassembled) {
  avdt_stream_cfg cs = avdt_cb.scb[0].cs;
  cs.tsep = AVDT_TSEP_SNK;
  cs.p_media_cback = MediaFrame;
  uint8_t h2 = 0;
  ASSERT_EQ(AVDT_CreateStream(&h2, &cs), AVDT_SUCCESS);
  PeerOpensSignalling();
  MuxStream(1, kMediaLcid, 100);
  MuxStream(h2, 0x44, 672);
  // Static, because AVDTP keeps the address and the buffer must outlast the test body until
  // TearDown has run.
  static uint8_t media_buf[512];
  ASSERT_EQ(AVDT_SetMediaBuf(h2, media_buf, sizeof(media_buf)), AVDT_SUCCESS);
  Bytes frame(200);
  // Multiples of 7 modulo 256 do not repeat within 200 octets, so a fragment put in the wrong
  // place cannot go unnoticed.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7);
  events.clear();
  g_frames.clear();
  TakeSent();
  ASSERT_EQ(AVDT_WriteDataReq(1, frame.data(), uint32_t(frame.size()), 0x1234, 96, 1), AVDT_SUCCESS);
  // MTU 100: 74 bytes behind the AL and RTP headers, then 86 and 40 behind AL headers.
  std::vector<Sent> s = TakeSent();
  ASSERT_EQ(s.size(), 3u);
  // The length in each AL header counts the octets still to come, this fragment included: 12 + 200
  // = 212 (d4), then 200 - 74 = 126 (7e), then 126 - 86 = 40 (28). In the first octet 08 is TSID
  // 1, and the added 04 marks a continuation. The e0 joins the marker bit 0x80 with payload type
  // 96.
  EXPECT_EQ(Hex(Bytes(s[0].bytes.begin(), s[0].bytes.begin() + 15)), "09 00 d4 80 e0 00 00 00 00 12 34 00 00 00 00");
  EXPECT_EQ(s[0].bytes.size(), 89u);
  EXPECT_EQ(Hex(Bytes(s[1].bytes.begin(), s[1].bytes.begin() + 3)), "0d 00 7e");
  EXPECT_EQ(s[1].bytes.size(), 89u);
  EXPECT_EQ(Hex(Bytes(s[2].bytes.begin(), s[2].bytes.begin() + 3)), "0d 00 28");
  EXPECT_EQ(s[2].bytes.size(), 43u);
  EXPECT_EQ(events, S{"WRITE_CFM h=1 err=0x00"});
  // The sink puts the AL-PDUs back together into its media buffer.
  events.clear();
  // The source's packets are fed to the sink's channel unchanged. The time stamp 0x1234 comes out
  // as 4660.
  for (const Sent& x : s) Receive(0x44, x.bytes);
  ASSERT_EQ(g_frames.size(), 1u);
  EXPECT_TRUE(g_frames[0] == frame);
  EXPECT_EQ(events, S{"frame ts=4660 seq=0 pt=96 m=1"});
  // A fragment out of place is not taken: a continuation first, a length that does not follow.
  g_frames.clear();
  // The first packet continues a frame that was never begun. The second begins one, and the third
  // then announces 40 octets where 126 are outstanding.
  Receive(0x44, s[1].bytes);
  Receive(0x44, s[0].bytes);
  Receive(0x44, s[2].bytes);
  EXPECT_TRUE(g_frames.empty());
  // With 15 buffers waiting in L2CAP no fragment is built.
  lower.queued = 15;
  EXPECT_EQ(AVDT_WriteDataReq(1, frame.data(), uint32_t(frame.size()), 0, 96, 0), AVDT_OUT_OF_BUFFERS);
  // 0xFFF4 + 12 octets of media header is 0x10000, one more than a 16-bit length can hold. The
  // length is refused before the full queue is considered.
  EXPECT_EQ(AVDT_WriteDataReq(1, frame.data(), 0xFFF4, 0, 96, 0), AVDT_BAD_PARAMS);
  EXPECT_TRUE(TakeSent().empty());
}

std::vector<std::string> g_reports;
void ReportSeen(uint8_t h, uint8_t type, avdt_report_data* p) {
  char t[96];
  if (type == AVDT_RTCP_PT_SR) {
    snprintf(t, sizeof(t), "h=%u SR %u %u %u %u %u", h, p->sr.ntp_sec, p->sr.ntp_frac, p->sr.rtp_time,
             p->sr.pkt_count, p->sr.octet_count);
  } else if (type == AVDT_RTCP_PT_RR) {
    snprintf(t, sizeof(t), "h=%u RR %u %u %u", h, p->rr.frag_lost, p->rr.packet_lost, p->rr.dlsr);
  } else {
    // A received name has no terminating zero. Its length is the octet just before it in the
    // packet, so cname[-1] can be read only for a report that came in, not for one being sent.
    snprintf(t, sizeof(t), "h=%u SDES %.*s", h, int(p->cname[-1]), reinterpret_cast<const char*>(p->cname));
  }
  g_reports.push_back(t);
}

TEST_F(ChannelMachineTest, ReportsAreBuiltForTheirEndpointTypeAndParsedOnReceipt) {
  avdt_stream_cfg cs = avdt_cb.scb[0].cs;
  cs.tsep = AVDT_TSEP_SNK;
  cs.p_report_cback = ReportSeen;
  uint8_t h2 = 0;
  ASSERT_EQ(AVDT_CreateStream(&h2, &cs), AVDT_SUCCESS);
  PeerOpensSignalling();
  for (uint8_t h : {uint8_t(1), h2}) {
    avdt_scb* p_scb = &avdt_cb.scb[h - 1];
    p_scb->state = AVDT_SCB_STREAM_ST;
    p_scb->in_use = TRUE;
    p_scb->p_ccb = &avdt_cb.ccb[0];
    p_scb->curr_cfg = p_scb->cs.cfg;
    p_scb->curr_cfg.psc_mask |= AVDT_PSC_REPORT;
    avdt_tc_entry* p_tbl = avdt_ad_tc_tbl_alloc(&avdt_cb.ccb[0]);
    // The even number makes this the reporting channel. The source gets id 0x45 and the sink 0x46.
    p_tbl->tcid = uint8_t(2 * h);
    p_tbl->state = AVDT_AD_ST_OPEN;
    p_tbl->lcid = uint16_t(0x44 + h);
    ASSERT_TRUE(avdt_ad_set_lcid(p_tbl->lcid, p_tbl));
    avdt_cb.ad.rt_tbl[0][p_tbl->tcid] = {p_tbl->lcid, h};
  }
  TakeSent();
  avdt_report_data sr{};
  sr.sr = {1, 2, 3, 4, 5};
  EXPECT_EQ(AVDT_SendReport(1, AVDT_RTCP_PT_SR, &sr), AVDT_SUCCESS);
  EXPECT_EQ(AVDT_SendReport(1, AVDT_RTCP_PT_RR, &sr), AVDT_BAD_PARAMS);  // a source sends no receiver report
  EXPECT_EQ(AVDT_SendReport(h2, AVDT_RTCP_PT_SR, &sr), AVDT_BAD_PARAMS);
  avdt_report_data rr{};
  rr.rr = {7, 0x1234567, 9, 10, 11, 12};
  EXPECT_EQ(AVDT_SendReport(h2, AVDT_RTCP_PT_RR, &rr), AVDT_SUCCESS);
  // The sender also cuts the value in the caller's own structure: 0x1234567 loses its top digit.
  // On the wire the three octets 23 45 67 follow the 07.
  EXPECT_EQ(rr.rr.packet_lost, 0x234567u);  // 24 bits
  avdt_report_data sdes{};
  static uint8_t name[] = "zmld";
  sdes.cname = name;
  EXPECT_EQ(AVDT_SendReport(h2, AVDT_RTCP_PT_SDES, &sdes), AVDT_SUCCESS);
  EXPECT_EQ(AVDT_SendReport(h2, 203, &sdes), AVDT_BAD_PARAMS);
  std::vector<Sent> s = TakeSent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(Hex(s[0].bytes),
            "80 c8 00 1b 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05");
  EXPECT_EQ(Hex(s[1].bytes),
            "81 c9 00 1b 00 00 00 00 07 23 45 67 00 00 00 09 00 00 00 0a 00 00 00 0b 00 00 00 0c");
  EXPECT_EQ(Hex(s[2].bytes), "81 ca 00 0d 00 00 00 00 01 04 7a 6d 6c 64");
  // The sink parses what arrives on its reporting channel; a short or unknown report is dropped.
  g_reports.clear();
  for (const Sent& x : s) Receive(uint16_t(0x44 + h2), x.bytes);
  // The first of these stops before the sender report's fields are complete, the second announces
  // a name of 9 octets but holds 2, and the third has the unknown type 0xcc.
  Receive(uint16_t(0x44 + h2), "80 c8 00 1b 00 00 00 00 00 00 00 01");
  Receive(uint16_t(0x44 + h2), "81 ca 00 0d 00 00 00 00 01 09 7a 6d");
  Receive(uint16_t(0x44 + h2), "80 cc 00 00 00 00 00 00");
  // 2311527 is 0x234567, the count as cut to 24 bits by the sender.
  EXPECT_EQ(g_reports, (S{"h=2 SR 1 2 3 4 5", "h=2 RR 7 2311527 12", "h=2 SDES zmld"}));
}

TEST_F(ChannelMachineTest, ApiChecksItsArguments) {
  avdt_stream_cfg cs = avdt_cb.scb[0].cs;
  uint8_t h = 0;
  cs.cfg.psc_mask = AVDT_PSC_TRANS | AVDT_PSC_RECOV;
  EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_BAD_PARAMS);
  cs.cfg.psc_mask = AVDT_PSC_TRANS | AVDT_PSC_HDRCMP;
  EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_BAD_PARAMS);
  cs.cfg.psc_mask = AVDT_PSC_TRANS;
  cs.p_ctrl_cback = nullptr;
  EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_BAD_PARAMS);
  cs.p_ctrl_cback = avdt_cb.scb[0].cs.p_ctrl_cback;
  // SetUp created one endpoint, so two more fill the table of three and the next finds no room.
  EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_SUCCESS);
  EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_SUCCESS);
  EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_NO_RESOURCES);
  avdt_cfg caps{};
  // 63 and 0 lie just outside the valid endpoint numbers, 1 to 62.
  EXPECT_EQ(AVDT_GetCapReq(kPeer, 63, &caps, nullptr), AVDT_BAD_PARAMS);
  EXPECT_EQ(AVDT_GetCapReq(kPeer, 0, &caps, nullptr), AVDT_BAD_PARAMS);
  const uint8_t hs[4] = {1, 1, 1, 1};
  EXPECT_EQ(AVDT_StartReq(hs, 0), AVDT_BAD_PARAMS);
  // There are three endpoints at most, so four handles are too many whatever they are.
  EXPECT_EQ(AVDT_StartReq(hs, 4), AVDT_BAD_PARAMS);
  EXPECT_EQ(AVDT_StartReq(hs, 1), AVDT_BAD_HANDLE);  // not bound to a peer
  EXPECT_EQ(AVDT_ConfigRsp(1, 0, 0, 0), AVDT_BAD_HANDLE);
  EXPECT_EQ(AVDT_CloseReq(4), AVDT_BAD_HANDLE);
  EXPECT_EQ(AVDT_DisconnectReq(kPeer, nullptr), AVDT_BAD_PARAMS);
  // 0xFF asks for the level without changing it, so asking twice gives the same answer.
  const uint8_t lvl = AVDT_SetTraceLevel(0xFF);
  EXPECT_EQ(AVDT_SetTraceLevel(0xFF), lvl);
  // Removing an endpoint that is not in use frees it at once.
  EXPECT_EQ(AVDT_RemoveStream(3), AVDT_SUCCESS);
  EXPECT_FALSE(avdt_cb.scb[2].allocated);
}

}  // namespace
}  // namespace avdt_test
