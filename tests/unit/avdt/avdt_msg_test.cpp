// AVDTP signalling against the wire format of AVDTP v1.2, section 8: each
// command a peer sends and the answer this side gives, byte for byte; each
// malformed or ill-timed command and the error code that answers it; each
// command this side builds through the API and how the peer's answers reach
// the caller; fragmentation and reassembly of long messages; and the
// procedures' failures (no buffer, time-outs, the signalling channel lost).
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/pool_hog.h"
#include "tests/unit/avdt/avdt_lower_double.h"

namespace avdt_test {
namespace {

constexpr const char* kCaps = "06 00 00 ff ff 02 35";  // SBC, every option, bitpool 2..53
constexpr const char* kConfigCmd = "40 03 04 04 01 00 07 06 00 00 21 15 02 35";
constexpr uint16_t kMediaLcid = 0x0042;
const std::vector<std::string> kConfigured = {kConfigCmd};
const std::vector<std::string> kOpen = {kConfigCmd, "50 06 04", "MEDIA"};
const std::vector<std::string> kStreaming = {kConfigCmd, "50 06 04", "MEDIA", "60 07 04"};

struct AcpCase {
  const char* name;
  std::vector<std::string> before;  // peer messages first ("MEDIA": the peer connects the media channel)
  const char* cmd;                  // the peer's command
  const char* answer;               // this side's answer, "" for none
  uint8_t config_answer = 0;        // the upper layer's answer to a configuration
};

// Labels: the command under test carries label 10 (0xa0); the answers carry it back.
const AcpCase kAcpCases[] = {
    // Every command, well formed, in a state that takes it.
    {"Discover", {}, "a0 01", "a2 01 04 08"},
    {"DiscoverOfAConfiguredEndpoint", kConfigured, "a0 01", "a2 01 06 08"},
    {"GetCapabilitiesLeavesOutDelayReporting", {}, "a0 02 04", "a2 02 01 00 07 06 00 00 ff ff 02 35"},
    {"GetAllCapabilities", {}, "a0 0c 04", "a2 0c 01 00 07 06 00 00 ff ff 02 35 08 00"},
    {"SetConfiguration", {}, "a0 03 04 04 01 00 07 06 00 00 21 15 02 35 08 00", "a2 03"},
    {"SetConfigurationRefusedByTheUpperLayer", {}, "a0 03 04 04 01 00 07 06 00 00 31 15 02 35", "a3 03 00 c3", 0xc3},
    {"GetConfiguration", kConfigured, "a0 04 04", "a2 04 01 00 07 06 00 00 21 15 02 35"},
    {"GetConfigurationWithEveryCategoryItKeeps",
     {"40 03 04 04 01 00 02 00 04 02 02 00 06 05 80 08 18 10 20 07 06 00 00 21 15 02 35 08 00"}, "a0 04 04",
     "a2 04 01 00 02 00 07 06 00 00 21 15 02 35 04 02 02 00 06 05 80 08 18 10 20 08 00"},
    {"Open", kConfigured, "a0 06 04", "a2 06"},
    {"Start", kOpen, "a0 07 04", "a2 07"},
    {"Suspend", kStreaming, "a0 09 04", "a2 09"},
    {"Reconfigure", kOpen, "a0 05 04 07 06 00 00 21 15 02 20", "a2 05"},
    {"Close", kOpen, "a0 08 04", "a2 08"},
    {"Abort", kOpen, "a0 0a 04", "a2 0a"},
    {"AbortOfAnIdleEndpoint", {}, "a0 0a 04", "a2 0a"},
    {"SecurityControl", kConfigured, "a0 0b 04 de ad", "a2 0b de ad"},
    {"DelayReport", kConfigured, "a0 0d 04 01 2c", "a2 0d"},
    // Lengths and SEIDs.
    {"GetCapabilitiesTooLong", {}, "a0 02 04 00", "a3 02 11"},
    {"GetCapabilitiesWithoutSeid", {}, "a0 02", "a3 02 11"},
    {"GetCapabilitiesOfAnUnknownSeid", {}, "a0 02 0c", "a3 02 12"},
    {"SetConfigurationTooShort", {}, "a0 03 04", "a3 03 00 11"},
    {"SetConfigurationWithIntSeidZero", {}, "a0 03 04 00 01 00 07 06 00 00 21 15 02 35", "a3 03 00 12"},
    {"DelayReportTooShort", kConfigured, "a0 0d 04 01", "a3 0d 11"},
    {"StartOfFourStreams", kOpen, "a0 07 04 04 04 04", "a3 07 00 11"},
    {"StartOfAnUnknownSeid", kOpen, "a0 07 08", "a3 07 08 12"},
    {"SecurityControlWithoutSeid", kConfigured, "a0 0b", "a3 0b 11"},
    // Service categories.
    {"UnknownCategory", {}, "a0 03 04 04 09 00", "a3 03 09 17"},
    {"CategoryZero", {}, "a0 03 04 04 00 00", "a3 03 00 17"},
    {"ElementRunsPastTheMessage", {}, "a0 03 04 04 07 06 00 00", "a3 03 07 11"},
    {"OneByteLeftOver", {}, "a0 03 04 04 01 00 07 06 00 00 21 15 02 35 01", "a3 03 07 18"},
    {"MediaTransportWithALength", {}, "a0 03 04 04 01 01 00 07 06 00 00 21 15 02 35", "a3 03 01 23"},
    {"ReportingWithALength", {}, "a0 03 04 04 02 01 00", "a3 03 02 11"},
    {"CodecTooShort", {}, "a0 03 04 04 07 01 00", "a3 03 07 80"},
    {"ContentProtectionTooShort", {}, "a0 03 04 04 04 01 00", "a3 03 04 27"},
    {"HeaderCompressionTooLong", {}, "a0 03 04 04 05 02 00 00", "a3 03 05 26"},
    {"RecoveryOfAnotherType", {}, "a0 03 04 04 03 03 02 02 02", "a3 03 03 22"},
    {"RecoveryWindowZero", {}, "a0 03 04 04 03 03 01 00 02", "a3 03 03 25"},
    {"MultiplexingOfTheWrongLength", {}, "a0 03 04 04 01 00 06 05 00 08 08 10 10", "a3 03 06 28"},
    {"ConfigurationWithoutCodec", {}, "a0 03 04 04 01 00", "a3 03 01 1a"},
    {"ConfigurationWithRecovery", {}, "a0 03 04 04 01 00 03 03 01 02 02 07 06 00 00 21 15 02 35", "a3 03 07 1a"},
    {"ConfigurationOfAnotherCodecType", {}, "a0 03 04 04 01 00 07 06 00 01 21 15 02 35", "a3 03 07 29"},
    {"ReconfigureWithATransportCategory", kOpen, "a0 05 04 01 00 07 06 00 00 21 15 02 20", "a3 05 07 1a"},
    // States.
    {"SetConfigurationOfAConfiguredEndpoint", kConfigured, "a0 03 04 04 07 06 00 00 21 15 02 35", "a3 03 00 13"},
    {"OpenOfAnIdleEndpoint", {}, "a0 06 04", "a3 06 31"},
    {"StartOfAConfiguredEndpoint", kConfigured, "a0 07 04", "a3 07 04 31"},
    {"SuspendOfAnOpenEndpoint", kOpen, "a0 09 04", "a3 09 04 31"},
    {"CloseOfAnIdleEndpoint", {}, "a0 08 04", "a3 08 31"},
    {"GetConfigurationOfAnIdleEndpoint", {}, "a0 04 04", "a3 04 31"},
    {"ReconfigureOfAnIdleEndpoint", {}, "a0 05 04 07 06 00 00 21 15 02 20", "a3 05 00 14"},
    {"DelayReportOfAnIdleEndpoint", {}, "a0 0d 04 01 2c", "a3 0d 31"},
    // Signals and message types this side does not take.
    {"UnknownSignalGetsAGeneralReject", {}, "a0 3f", "a1 3f"},
    {"SignalZeroGetsAGeneralReject", {}, "a0 00", "a1 00"},
    {"MalformedAbortIsNotAnswered", kOpen, "a0 0a", ""},
    {"ResponseWithAnUnknownSignalIsDropped", {}, "a2 3f", ""},
    {"GeneralRejectIsDropped", {}, "a1 01", ""},
    {"ResponseWithoutACommandIsDropped", {}, "a2 01 04 08", ""},
    {"PacketOfOneByteIsDropped", {}, "a0", ""},
};

class AcceptorTest : public AvdtTest, public testing::WithParamInterface<AcpCase> {};

TEST_P(AcceptorTest, AnswersAsTheWireFormatSays) {
  const AcpCase& c = GetParam();
  ASSERT_EQ(Endpoint(AVDT_TSEP_SNK, kCaps, AVDT_PSC_TRANS | AVDT_PSC_DELAY_RPT), 1);
  PeerOpensSignalling();
  config_answer = c.config_answer;
  for (const std::string& m : c.before) {
    if (m == "MEDIA") {
      PeerConnects(kMediaLcid);
    } else {
      Receive(kSigLcid, m);
    }
  }
  const std::vector<std::string> before = SentHex();
  for (const std::string& s : before) ASSERT_EQ(s[1], '2') << "a set-up step was refused: " << s;
  Receive(kSigLcid, c.cmd);
  const std::vector<std::string> sent = SentHex();
  if (c.answer[0] == '\0') {
    EXPECT_TRUE(sent.empty()) << sent[0];
  } else {
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], c.answer);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, AcceptorTest, testing::ValuesIn(kAcpCases),
                         [](const testing::TestParamInfo<AcpCase>& i) { return std::string(i.param.name); });

// A peer that keeps sending commands while it reads none of the answers (the
// signalling channel stays congested) holds at most one answer per
// transaction label in our queue; the rest get none, and the pool the
// signalling shares keeps its buffers. Once the channel drains, the queued
// answers go out in order and the next command is answered again.
TEST_F(AvdtTest, AnswersWaitingOnACongestedChannelAreBounded) {
  ASSERT_EQ(Endpoint(AVDT_TSEP_SNK, kCaps), 1);
  PeerOpensSignalling();
  lower.write_result = L2CAP_DW_CONGESTED;
  Receive(kSigLcid, "00 01");  // the first answer is sent and congests the channel
  ASSERT_EQ(SentHex(), std::vector<std::string>{"02 01 04 08"});
  const uint16_t free_before = GKI_poolfreecount(AVDT_CMD_POOL_ID);
  for (int i = 0; i < 100; ++i) {
    const uint8_t label = static_cast<uint8_t>(i & 0x0F);
    Receive(kSigLcid, Bytes{static_cast<uint8_t>(label << 4), 0x01});
  }
  EXPECT_TRUE(SentHex().empty());
  EXPECT_EQ(avdt_cb.ccb[0].rsp_q.count, AVDT_MAX_QUEUED_RSP);
  EXPECT_EQ(free_before - GKI_poolfreecount(AVDT_CMD_POOL_ID), AVDT_MAX_QUEUED_RSP);

  lower.write_result = L2CAP_DW_SUCCESS;
  avdt_l2c_congestion_ind_cback(kSigLcid, FALSE);
  const std::vector<std::string> sent = SentHex();
  ASSERT_EQ(sent.size(), AVDT_MAX_QUEUED_RSP);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i][0], "0123456789abcdef"[i]) << sent[i];
  EXPECT_EQ(avdt_cb.ccb[0].rsp_q.count, 0u);
  Receive(kSigLcid, "30 01");
  EXPECT_EQ(SentHex(), std::vector<std::string>{"32 01 04 08"});
}

// A packet fed to the signalling channel of the initiator's test below.
class InitiatorTest : public AvdtTest {
 protected:
  void SetUp() override {
    AvdtTest::SetUp();
    ASSERT_EQ(Endpoint(AVDT_TSEP_SRC, kCaps), 1);
  }
  // The signalling channel this side asked for (0x41) comes up.
  void SigUp() {
    ChannelUp(0x0041);
    events.clear();
  }
  std::string Last() {
    std::vector<std::string> s = SentHex();
    return s.empty() ? "" : s.back();
  }
};

TEST_F(InitiatorTest, BuildsEachCommandAndTakesThePeersAnswers) {
  avdt_sep_info seps[4]{};
  avdt_cfg caps{};
  EXPECT_EQ(AVDT_DiscoverReq(kPeer, seps, 4, [](uint8_t h, const uint8_t*, uint8_t e, avdt_ctrl* p) {
              char t[64];
              snprintf(t, sizeof(t), "DISCOVER e=%u h=%u err=0x%02x n=%u", e, h, p->hdr.err_code, p->discover_cfm.num_seps);
              events.push_back(t);
            }),
            AVDT_SUCCESS);
  // The command waits for the channel.
  EXPECT_TRUE(SentHex().empty());
  SigUp();
  EXPECT_EQ(Last(), "00 01");
  Receive(0x41, "02 01 04 08 08 00");
  ASSERT_EQ(events, std::vector<std::string>{"DISCOVER e=0 h=0 err=0x00 n=2"});
  EXPECT_EQ(seps[0].seid, 1);
  EXPECT_EQ(seps[0].tsep, AVDT_TSEP_SNK);
  EXPECT_EQ(seps[1].seid, 2);
  EXPECT_EQ(seps[1].tsep, AVDT_TSEP_SRC);

  auto getcap_cb = [](uint8_t, const uint8_t*, uint8_t, avdt_ctrl* p) {
    events.push_back("GETCAP err=" + std::to_string(p->hdr.err_code) + " psc=" +
                     std::to_string(p->getcap_cfm.p_cfg->psc_mask));
  };
  events.clear();
  EXPECT_EQ(AVDT_GetCapReq(kPeer, 1, &caps, getcap_cb), AVDT_SUCCESS);
  EXPECT_EQ(Last(), "10 02 04");
  // Delay reporting in a Get Capabilities answer is not kept.
  Receive(0x41, "12 02 01 00 07 06 00 00 ff ff 02 35 08 00");
  EXPECT_EQ(events, std::vector<std::string>{"GETCAP err=0 psc=2"});
  EXPECT_EQ(Hex(Bytes(caps.codec_info, caps.codec_info + 7)), kCaps);
  events.clear();
  EXPECT_EQ(AVDT_GetAllCapReq(kPeer, 1, &caps, getcap_cb), AVDT_SUCCESS);
  EXPECT_EQ(Last(), "20 0c 04");
  Receive(0x41, "22 0c 01 00 07 06 00 00 ff ff 02 35 08 00");
  EXPECT_EQ(events, std::vector<std::string>{"GETCAP err=0 psc=258"});

  // Set Configuration, then Open without an upper-layer call, then the media channel.
  avdt_cfg cfg{};
  const Bytes c = Hx("06 00 00 21 15 02 35");
  memcpy(cfg.codec_info, c.data(), c.size());
  cfg.num_codec = 1;
  cfg.psc_mask = AVDT_PSC_TRANS;
  events.clear();
  EXPECT_EQ(AVDT_OpenReq(1, kPeer, 1, &cfg), AVDT_SUCCESS);
  EXPECT_EQ(Last(), "30 03 04 04 01 00 07 06 00 00 21 15 02 35");
  Receive(0x41, "32 03");
  EXPECT_EQ(Last(), "40 06 04");
  lower.calls.clear();
  Receive(0x41, "42 06");
  EXPECT_EQ(lower.calls, std::vector<std::string>{"ConnectReq 25 -> 0x42"});
  ChannelUp(kMediaLcid, 895);
  EXPECT_EQ(events, std::vector<std::string>{"OPEN_CFM h=1 err=0x00"});

  events.clear();
  EXPECT_EQ(AVDT_DelayReport(1, 1, 300), AVDT_SUCCESS);
  EXPECT_EQ(Last(), "50 0d 04 01 2c");
  Receive(0x41, "52 0d");
  uint8_t h = 1;
  EXPECT_EQ(AVDT_StartReq(&h, 1), AVDT_SUCCESS);
  EXPECT_EQ(Last(), "60 07 04");
  Receive(0x41, "62 07");
  EXPECT_EQ(events, (std::vector<std::string>{"DELAY_REPORT_CFM h=1 err=0x00", "START_CFM h=1 err=0x00"}));

  // A media packet gets its RTP header: version 2, m_pt, sequence, time stamp, SSRC 0.
  events.clear();
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE + AVDT_MEDIA_OFFSET + 3));
  p->offset = AVDT_MEDIA_OFFSET;
  p->len = 3;
  memcpy(bt_hdr_payload(p), Hx("05 aa bb").data(), 3);
  EXPECT_EQ(AVDT_WriteReq(1, p, 0x1000, 0x60), AVDT_SUCCESS);
  std::vector<Sent> s = TakeSent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].lcid, kMediaLcid);
  EXPECT_EQ(Hex(s[0].bytes), "80 60 00 00 00 00 10 00 00 00 00 00 05 aa bb");
  EXPECT_EQ(events, std::vector<std::string>{"WRITE_CFM h=1 err=0x00"});

  events.clear();
  EXPECT_EQ(AVDT_SuspendReq(&h, 1), AVDT_SUCCESS);
  EXPECT_EQ(Last(), "70 09 04");
  Receive(0x41, "72 09");
  avdt_cfg re{};
  const Bytes r = Hx("06 00 00 21 15 02 20");
  memcpy(re.codec_info, r.data(), r.size());
  re.num_codec = 1;
  EXPECT_EQ(AVDT_ReconfigReq(1, &re), AVDT_SUCCESS);
  EXPECT_EQ(Last(), "80 05 04 07 06 00 00 21 15 02 20");
  Receive(0x41, "82 05");
  EXPECT_EQ(avdt_cb.scb[0].curr_cfg.codec_info[6], 0x20);
  uint8_t data[2] = {1, 2};
  EXPECT_EQ(AVDT_SecurityReq(1, data, 2), AVDT_SUCCESS);
  EXPECT_EQ(Last(), "90 0b 04 01 02");
  Receive(0x41, "92 0b 01 02");
  EXPECT_EQ(events, (std::vector<std::string>{"SUSPEND_CFM h=1 err=0x00", "RECONFIG_CFM h=1 err=0x00",
                                              "SECURITY_CFM h=1 err=0x00"}));

  // Close: the media channel goes after the accept, then the stream is closed.
  events.clear();
  EXPECT_EQ(AVDT_CloseReq(1), AVDT_SUCCESS);
  EXPECT_EQ(Last(), "a0 08 04");
  lower.calls.clear();
  Receive(0x41, "a2 08");
  EXPECT_EQ(lower.calls, std::vector<std::string>{"DisconnectReq 0x42"});
  avdt_l2c_disconnect_cfm_cback(kMediaLcid, 0);
  EXPECT_EQ(events, std::vector<std::string>{"CLOSE_CFM h=1 err=0x00"});

  // Abort of an open stream.
  events.clear();
  EXPECT_EQ(AVDT_OpenReq(1, kPeer, 1, &cfg), AVDT_SUCCESS);
  Receive(0x41, "b2 03");
  Receive(0x41, "c2 06");
  ChannelUp(0x43);
  EXPECT_EQ(AVDT_AbortReq(1), AVDT_SUCCESS);
  EXPECT_EQ(Last(), "d0 0a 04");
  Receive(0x41, "d2 0a");
  avdt_l2c_disconnect_cfm_cback(0x43, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"OPEN_CFM h=1 err=0x00", "CLOSE_CFM h=1 err=0x00"}));
}

// The RTP sequence number counts the packets sent (RFC 3550, 5.1): a packet
// that never leaves, because L2CAP flushed it at a suspend, refused it, or a
// newer one replaced it while the channel was congested, takes no number, so
// the peer sees no gap in the numbers of what it gets.
class MediaSeqTest : public AvdtTest {};

TEST_F(MediaSeqTest, SequenceNumbersCountOnlyThePacketsSent) {
  AvdtTest& f = *this;
  ASSERT_EQ(f.Endpoint(AVDT_TSEP_SRC, kCaps), 1);
  f.PeerOpensSignalling();
  for (const std::string& m : kStreaming) {
    if (m == "MEDIA") {
      f.PeerConnects(kMediaLcid);
    } else {
      f.Receive(kSigLcid, m);
    }
  }
  f.TakeSent();
  // Writes a packet; the sequence numbers of what reached L2CAP.
  auto write = [&f] {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE + AVDT_MEDIA_OFFSET + 1));
    p->offset = AVDT_MEDIA_OFFSET;
    p->len = 1;
    *bt_hdr_payload(p) = 0x01;
    EXPECT_EQ(AVDT_WriteReq(1, p, 0, 0x60), AVDT_SUCCESS);
    std::vector<unsigned> seqs;
    for (const Sent& s : f.TakeSent()) {
      if (s.lcid == kMediaLcid && s.bytes.size() >= 4) seqs.push_back(unsigned(s.bytes[2]) << 8 | s.bytes[3]);
    }
    return seqs;
  };
  using U = std::vector<unsigned>;
  EXPECT_EQ(write(), U{0});
  EXPECT_EQ(write(), U{1});
  EXPECT_EQ(write(), U{2});
  // Packets 1 and 2 still wait in L2CAP when the peer suspends: they are
  // flushed, and after the restart the next packet sent is 1.
  lower.queued = 2;
  f.Receive(kSigLcid, "70 09 04");
  EXPECT_EQ(f.SentHex(), std::vector<std::string>{"72 09"});
  f.Receive(kSigLcid, "80 07 04");
  EXPECT_EQ(f.SentHex(), std::vector<std::string>{"82 07"});
  EXPECT_EQ(write(), U{1});
  // The channel congests with packet 2; of the two written meanwhile the
  // newer replaces the older, unsent, and goes out as 3 once it clears.
  lower.write_result = L2CAP_DW_CONGESTED;
  EXPECT_EQ(write(), U{2});
  lower.write_result = L2CAP_DW_SUCCESS;
  EXPECT_EQ(write(), U{});
  EXPECT_EQ(write(), U{});
  avdt_l2c_congestion_ind_cback(kMediaLcid, FALSE);
  std::vector<unsigned> after;
  for (const Sent& s : f.TakeSent()) after.push_back(unsigned(s.bytes[2]) << 8 | s.bytes[3]);
  EXPECT_EQ(after, U{3});
  // A packet L2CAP refuses is not on the air and leaves its number free.
  lower.write_result = L2CAP_DW_FAILED;
  EXPECT_EQ(write(), U{});
  lower.write_result = L2CAP_DW_SUCCESS;
  EXPECT_EQ(write(), U{4});

  // This side suspends with packets 3 and 4 still waiting in L2CAP. The
  // signalling channel goes ahead of the media channel, so what still waits
  // would reach the peer after the suspend command, where a suspended stream
  // drops it: it is flushed before the command goes, its numbers given back.
  lower.queued = 2;
  const uint8_t h = 1;
  ASSERT_EQ(AVDT_SuspendReq(&h, 1), AVDT_SUCCESS);
  EXPECT_EQ(lower.queued, 0u) << "media left behind the suspend command";
  const std::vector<Sent> cmd = f.TakeSent();
  ASSERT_EQ(cmd.size(), 1u);
  EXPECT_EQ(cmd[0].lcid, kSigLcid);
  ASSERT_EQ(cmd[0].bytes.size(), 3u);
  EXPECT_EQ(cmd[0].bytes[1], 0x09);
  // Whatever still waited goes out now, behind the command, before the
  // peer's answer comes; nor does a packet written meanwhile go.
  lower.queued = 0;
  EXPECT_EQ(write(), U{}) << "media sent behind the suspend command";
  f.Receive(kSigLcid, Hex(Bytes{uint8_t((cmd[0].bytes[0] & 0xF0) | 0x02), 0x09}));
  ASSERT_EQ(avdt_cb.scb[0].state, AVDT_SCB_OPEN_ST);
  ASSERT_EQ(AVDT_StartReq(&h, 1), AVDT_SUCCESS);
  const std::vector<Sent> start = f.TakeSent();
  ASSERT_EQ(start.size(), 1u);
  f.Receive(kSigLcid, Hex(Bytes{uint8_t((start[0].bytes[0] & 0xF0) | 0x02), 0x07}));
  ASSERT_EQ(avdt_cb.scb[0].state, AVDT_SCB_STREAM_ST);
  EXPECT_EQ(write(), U{3});
  // A suspend the peer refuses leaves the stream streaming, and media goes.
  ASSERT_EQ(AVDT_SuspendReq(&h, 1), AVDT_SUCCESS);
  const std::vector<Sent> again = f.TakeSent();
  ASSERT_EQ(again.size(), 1u);
  f.Receive(kSigLcid, Hex(Bytes{uint8_t((again[0].bytes[0] & 0xF0) | 0x03), 0x09, 0x04, 0x31}));
  ASSERT_EQ(avdt_cb.scb[0].state, AVDT_SCB_STREAM_ST);
  EXPECT_EQ(write(), U{4});
}

TEST_F(InitiatorTest, RejectsReachTheCallerWithTheirErrorCode) {
  avdt_cfg cfg{};
  const Bytes c = Hx("06 00 00 21 15 02 35");
  memcpy(cfg.codec_info, c.data(), c.size());
  cfg.num_codec = 1;
  cfg.psc_mask = AVDT_PSC_TRANS;
  EXPECT_EQ(AVDT_OpenReq(1, kPeer, 1, &cfg), AVDT_SUCCESS);
  SigUp();
  EXPECT_EQ(Last(), "00 03 04 04 01 00 07 06 00 00 21 15 02 35");
  // A reject with the wrong label is not for this command.
  Receive(0x41, "13 03 07 29");
  EXPECT_TRUE(events.empty());
  // A reject too short for its fields, or naming no error, is dropped.
  Receive(0x41, "03 03 07");
  Receive(0x41, "03 03 07 00");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(avdt_cb.scb[0].state, AVDT_SCB_IDLE_ST);
  EXPECT_NE(avdt_cb.ccb[0].p_curr_cmd, nullptr);
  Receive(0x41, "03 03 07 29");
  EXPECT_EQ(events, std::vector<std::string>{"OPEN_CFM h=1 err=0x29"});
  EXPECT_EQ(avdt_cb.scb[0].state, AVDT_SCB_IDLE_ST);
  // A bare reject (header and signal only) is the command not understood.
  events.clear();
  EXPECT_EQ(AVDT_OpenReq(1, kPeer, 1, &cfg), AVDT_SUCCESS);
  Receive(0x41, "13 03");
  EXPECT_EQ(events, std::vector<std::string>{"OPEN_CFM h=1 err=0x19"});
}

TEST_F(InitiatorTest, RemovingAnOpenStreamClosesItAndFreesItsBlock) {
  avdt_cfg cfg = avdt_cb.scb[0].cs.cfg;
  ASSERT_EQ(AVDT_OpenReq(1, kPeer, 1, &cfg), AVDT_SUCCESS);
  SigUp();
  Receive(0x41, "02 03");
  Receive(0x41, "12 06");
  ChannelUp(0x42);
  EXPECT_EQ(avdt_cb.scb[0].state, AVDT_SCB_OPEN_ST);
  SentHex();
  events.clear();
  EXPECT_EQ(AVDT_RemoveStream(1), AVDT_SUCCESS);
  EXPECT_EQ(Last(), "20 08 04");
  EXPECT_TRUE(avdt_cb.scb[0].allocated);
  Receive(0x41, "22 08");
  avdt_l2c_disconnect_cfm_cback(0x42, 0);
  EXPECT_EQ(events, std::vector<std::string>{"CLOSE_CFM h=1 err=0x00"});
  EXPECT_FALSE(avdt_cb.scb[0].allocated);
}

TEST_F(InitiatorTest, LongMessagesAreCutToThePeersMtu) {
  avdt_cfg cfg{};
  cfg.codec_info[0] = 6;
  cfg.num_codec = 1;
  // Configure the stream with the peer, whose signalling MTU is 30.
  EXPECT_EQ(AVDT_OpenReq(1, kPeer, 1, &cfg), AVDT_SUCCESS);
  ChannelUp(0x41, 30);
  Receive(0x41, "02 03");
  SentHex();
  // Security Control with 39 bytes of data is a 40-byte message.
  uint8_t data[39];
  for (int i = 0; i < 39; ++i) data[i] = uint8_t(i);
  EXPECT_EQ(AVDT_SecurityReq(1, data, 39), AVDT_SUCCESS);
  std::vector<Sent> s = TakeSent();
  EXPECT_TRUE(s.empty());  // the Open is in flight: the command waits
  Receive(0x41, "12 06");
  ChannelUp(0x42);
  s = TakeSent();
  ASSERT_EQ(s.size(), 2u);
  // Start: label 2, start packet, command; NOSP 2; signal; 27 bytes.
  EXPECT_EQ(s[0].bytes.size(), 30u);
  EXPECT_EQ(Hex(Bytes(s[0].bytes.begin(), s[0].bytes.begin() + 5)), "24 02 0b 04 00");
  // End: 1 header byte and the last 13 bytes.
  EXPECT_EQ(s[1].bytes.size(), 14u);
  EXPECT_EQ(s[1].bytes[0], 0x2c);
  EXPECT_EQ(s[1].bytes[13], 38);
  // With an MTU of 48 the same message is one single packet.
  events.clear();
  avdt_cb.ad.tc_tbl[0].peer_mtu = 48;
  Receive(0x41, "22 0b");
  EXPECT_EQ(AVDT_SecurityReq(1, data, 39), AVDT_SUCCESS);
  s = TakeSent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].bytes.size(), 42u);
  EXPECT_EQ(Hex(Bytes(s[0].bytes.begin(), s[0].bytes.begin() + 3)), "30 0b 04");
}

TEST_F(InitiatorTest, FragmentedMessagesAreReassembled) {
  avdt_cfg all{};
  avdt_cfg* p_cfg = &all;
  ASSERT_EQ(AVDT_GetAllCapReq(kPeer, 1, p_cfg, nullptr), AVDT_SUCCESS);
  SigUp();
  EXPECT_EQ(Last(), "00 0c 04");
  // A continue without a start is dropped; then start, continue, end.
  Receive(0x41, "08 00 00");
  Receive(0x41, "06 03 0c 01 00 07");
  Receive(0x41, "0a 06 00 00");
  Receive(0x41, "0e ff ff 02 35 08 00");
  EXPECT_EQ(p_cfg->psc_mask, AVDT_PSC_TRANS | AVDT_PSC_DELAY_RPT);
  EXPECT_EQ(Hex(Bytes(p_cfg->codec_info, p_cfg->codec_info + 7)), kCaps);
  EXPECT_FALSE(avdt_cb.ccb[0].proc_busy);
  // A start during a reassembly starts it again.
  events.clear();
  avdt_cfg caps2{};
  ASSERT_EQ(AVDT_GetCapReq(kPeer, 1, &caps2, nullptr), AVDT_SUCCESS);
  EXPECT_EQ(Last(), "10 02 04");
  Receive(0x41, "16 03 02 01 00 07");
  Receive(0x41, "16 03 02 01 00 07 06");
  Receive(0x41, "1e 00 00 ff ff 02 35");
  EXPECT_EQ(caps2.num_codec, 1);
  EXPECT_EQ(caps2.codec_info[6], 0x35);
}

TEST_F(InitiatorTest, AnAnswerToAnotherCommandNeverFillsTheRequestersRecord) {
  struct {
    avdt_sep_info seps[1];
    uint8_t guard[96];
  } store{};
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, store.seps, 1, nullptr), AVDT_SUCCESS);
  SigUp();
  EXPECT_EQ(Last(), "00 01");
  // A Get All Capabilities answer with the Discover's label and 80 bytes of
  // content protection: not for the command in flight, dropped unread.
  std::string rsp = "02 0c 04 50";
  for (int i = 0; i < 80; ++i) rsp += " ee";
  Receive(0x41, rsp);
  for (uint8_t b : store.guard) ASSERT_EQ(b, 0);
  EXPECT_EQ(store.seps[0].seid, 0);
  EXPECT_TRUE(avdt_cb.ccb[0].proc_busy);
  Receive(0x41, "02 01 04 08");
  EXPECT_EQ(store.seps[0].seid, 1);
  EXPECT_FALSE(avdt_cb.ccb[0].proc_busy);
}

TEST_F(InitiatorTest, DiscoverWithoutABufferEndsAtOnceAndLeavesThePeerFree) {
  std::vector<std::string> seen;
  static std::vector<std::string>* s_seen;
  s_seen = &seen;
  avdt_sep_info seps[2]{};
  auto cb = [](uint8_t, const uint8_t*, uint8_t e, avdt_ctrl* p) {
    s_seen->push_back(std::to_string(e) + "/" + std::to_string(p->hdr.err_code));
  };
  {
    zml::test::PoolHog hog = zml::test::PoolHog::Pool(AVDT_CMD_POOL_ID);
    EXPECT_EQ(AVDT_DiscoverReq(kPeer, seps, 2, cb), AVDT_SUCCESS);
    avdt_cfg caps{};
    EXPECT_EQ(AVDT_GetCapReq(kPeer, 1, &caps, cb), AVDT_SUCCESS);
  }
  // Both failed with "no resources" and neither leaves the requester busy.
  EXPECT_EQ(seen, (std::vector<std::string>{"0/129", "1/129"}));
  EXPECT_FALSE(avdt_cb.ccb[0].proc_busy);
  EXPECT_EQ(AVDT_DiscoverReq(kPeer, seps, 2, cb), AVDT_SUCCESS);
  SigUp();
  EXPECT_EQ(Last(), "00 01");
}

TEST_F(InitiatorTest, CommandsFailOnTheirTimerAndWhenTheChannelCloses) {
  avdt_sep_info seps[2]{};
  static std::vector<std::string>* s_ev = &events;
  auto cb = [](uint8_t, const uint8_t*, uint8_t e, avdt_ctrl* p) {
    s_ev->push_back("proc " + std::to_string(e) + "/" + std::to_string(p->hdr.err_code));
  };
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps, 2, cb), AVDT_SUCCESS);
  SigUp();
  // A second procedure while one is outstanding is busy.
  avdt_cfg caps{};
  EXPECT_EQ(AVDT_GetCapReq(kPeer, 1, &caps, cb), AVDT_BUSY);
  EXPECT_EQ(lower.timers[&avdt_cb.ccb[0].timer], 4u);  // the response timer
  Fire(&avdt_cb.ccb[0].timer);
  EXPECT_EQ(events, std::vector<std::string>{"proc 0/8"});

  // One command in flight and two queued: the channel closes, three failures in order.
  avdt_cfg cfg{};
  cfg.codec_info[0] = 6;
  cfg.num_codec = 1;
  events.clear();
  ASSERT_EQ(AVDT_OpenReq(1, kPeer, 1, &cfg), AVDT_SUCCESS);
  EXPECT_EQ(lower.timers[&avdt_cb.ccb[0].timer], 6u);  // the retransmission timer
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, seps, 2, cb), AVDT_SUCCESS);
  ASSERT_EQ(Endpoint(AVDT_TSEP_SRC, kCaps), 2);
  ASSERT_EQ(AVDT_OpenReq(2, kPeer, 2, &cfg), AVDT_SUCCESS);
  EXPECT_EQ(avdt_cb.ccb[0].cmd_q.count, 2u);
  avdt_l2c_disconnect_ind_cback(0x41, TRUE);
  EXPECT_EQ(events, (std::vector<std::string>{"OPEN_CFM h=1 err=0x07", "proc 0/7", "OPEN_CFM h=2 err=0x07",
                                              "DISCONNECT_IND h=0 err=0x00"}));
  EXPECT_FALSE(avdt_cb.ccb[0].allocated);
}

}  // namespace
}  // namespace avdt_test
