// The AV module over stand-ins of the layers below: registration and its
// records, the stream machine (state x event -> calls, reports, next state),
// the outgoing open with a refused endpoint, a peer's configuration refused
// by the categories or by the codec, start refused and retried, suspend and
// reconfigure, the link lost in every state, the remote control's answers,
// metadata responses without a lost buffer, the SBC helpers and the
// registration sharing. Every test ends with every pool buffer returned.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/ar/bta_ar_api.h"
#include "app/av/bta_av_int.h"
#include "app/av/bta_av_sbc.h"
#include "app/sys/utl.h"
#include "tests/support/pool_check.h"
#include "tests/unit/av/av_doubles.h"
#include "stack/btm/btm_acl.h"

namespace av_test {
namespace {

const BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr const char* kPeerHex = "00aa01010042";
constexpr uint8_t kHndl = 0x41;
// Sink capabilities: every SBC option, 44.1 kHz only or 48 kHz only.
constexpr uint8_t kCaps44[AVDT_CODEC_SIZE] = {6, 0, 0, 0x2F, 0xFF, 2, 53};
constexpr uint8_t kCaps48[AVDT_CODEC_SIZE] = {6, 0, 0, 0x1F, 0xFF, 2, 53};

struct Report {
  uint8_t event;
  tBTA_AV data;
};
std::vector<Report> g_reports;
void Cback(uint8_t event, tBTA_AV* p) {
  Report r{event, {}};
  if (p) r.data = *p;
  g_reports.push_back(r);
}

bool Has(const std::string& line) {
  for (const std::string& l : Calls().Lines())
    if (l == line) return true;
  return false;
}
bool HasPrefix(const std::string& prefix) {
  for (const std::string& l : Calls().Lines())
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}
const Report* Last(uint8_t event) {
  for (auto it = g_reports.rbegin(); it != g_reports.rend(); ++it)
    if (it->event == event) return &*it;
  return nullptr;
}

class AvTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ResetDoubles();
    g_reports.clear();
    bta_av_cb_reset();
    bta_ar_init();
    pools_.Snapshot();
  }
  void TearDown() override {
    // Deregistering both slots frees the blocks; what is left posted goes too.
    for (uint8_t h = 1; h <= BTA_AV_NUM_STRS; ++h) {
      if (bta_av_cb.p_scb[h - 1] == nullptr) continue;
      bta_av_cb.p_scb[h - 1]->deregistring = 1;
      bta_av_cb.p_scb[h - 1]->state = BTA_AV_INIT_SST;
      tBTA_AV_HDR_MSG msg{};
      msg.hdr.layer_specific = h;
      bta_av_ssm_execute(bta_av_cb.p_scb[h - 1], BTA_AV_API_CLOSE_EVT, reinterpret_cast<tBTA_AV_DATA*>(&msg));
    }
    utl_freebuf(reinterpret_cast<void**>(&bta_av_cb.p_disc_db));
    ResetDoubles();
    KernelTest::TearDown();
  }

  // Runs every posted message through the module, as the system manager does.
  void Pump() {
    for (int guard = 0; guard < 1000 && !Posted().empty(); ++guard) {
      BT_HDR* p = Posted().front();
      Posted().pop_front();
      if ((p->event >> 8) == BTA_ID_AV) bta_av_hdl_event(p);
      GKI_freebuf(p);
    }
  }
  // Expires a running timer as the timer service does.
  void Fire(timer_list_ent* p_tle) {
    ASSERT_TRUE(Timers().count(p_tle)) << "timer not running";
    Timers().erase(p_tle);
    if (p_tle->p_cback) {
      p_tle->p_cback(p_tle);
    } else {
      auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(tBTA_AV_STR_MSG)));
      std::memset(p, 0, sizeof(tBTA_AV_STR_MSG));
      p->event = p_tle->type;
      bta_sys_sendmsg(p);
    }
    Pump();
  }

  tBTA_AV_SCB* Scb() { return bta_av_cb.p_scb[0]; }

  void EnableAndRegister(uint16_t features = BTA_AV_FEAT_RCTG | BTA_AV_FEAT_RCCT | BTA_AV_FEAT_VENDOR |
                                             BTA_AV_FEAT_METADATA) {
    BTA_AvEnable(0, features, Cback);
    BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Phone Audio", 7);
    Pump();
    ASSERT_NE(Scb(), nullptr);
  }

  // An AVDTP event for stream 0 through its control callback.
  void Evt(uint8_t event, avdt_ctrl* p_data, uint8_t handle = 1) {
    bta_av_dt_cback[0](handle, kPeer, event, p_data);
    Pump();
  }
  void AvdtErr(uint8_t event, uint8_t err) {
    avdt_ctrl d{};
    d.hdr.err_code = err;
    Evt(event, &d);
  }

  // The outgoing open up to the capabilities of the first endpoint.
  void OpenToDiscovery(const std::vector<avdt_sep_info>& seps) {
    BTA_AvOpen(kPeer, kHndl, FALSE, 0);
    Pump();
    ASSERT_TRUE(Has(std::string("A2D_FindService 110b ") + kPeerHex));
    a2d_service_info info{};
    info.avdt_version = 0x0102;
    bta_av_a2d_sdp_cback(TRUE, &info);
    Pump();
    ASSERT_TRUE(Has(std::string("AVDT_ConnectReq ") + kPeerHex));
    AvdtErr(AVDT_EVT_CONNECT_IND, 0);
    ASSERT_NE(Avdt().p_sep_info, nullptr);
    for (size_t i = 0; i < seps.size(); ++i) Avdt().p_sep_info[i] = seps[i];
    avdt_ctrl d{};
    d.discover_cfm.num_seps = static_cast<uint8_t>(seps.size());
    Evt(AVDT_EVT_DISCOVER_CFM, &d);
  }
  // Answers the pending capabilities request with codec caps.
  void Caps(const uint8_t* codec) {
    ASSERT_NE(Avdt().p_getcap, nullptr);
    avdt_cfg* p = Avdt().p_getcap;
    std::memset(p, 0, sizeof(*p));
    std::memcpy(p->codec_info, codec, AVDT_CODEC_SIZE);
    p->num_codec = 1;
    p->psc_mask = AVDT_PSC_TRANS;
    Avdt().p_getcap = nullptr;
    AvdtErr(AVDT_EVT_GETCAP_CFM, 0);
  }
  void OpenToOpen() {
    OpenToDiscovery({{0, 1, AVDT_MEDIA_AUDIO, AVDT_TSEP_SNK}});
    Caps(kCaps44);
    avdt_ctrl d{};
    d.open_cfm.peer_mtu = 672;
    Evt(AVDT_EVT_OPEN_CFM, &d);
    ASSERT_EQ(Scb()->state, BTA_AV_OPEN_SST);
  }
  void Started() {
    BTA_AvStart();
    Pump();
    AvdtErr(AVDT_EVT_START_CFM, 0);
    ASSERT_EQ(Scb()->started, 1);
  }
};

// ---------------------------------------------------------------------------
// Registration

TEST_F(AvTest, RegistrationMakesTheRecordsOnceAndAThirdStreamIsRefused) {
  EnableAndRegister();
  BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Second", 7);
  BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Third", 7);
  BTA_AvRegister(BTA_AV_CHNL_VIDEO, "Video", 7);
  Pump();
  std::vector<uint8_t> status;
  for (const Report& r : g_reports)
    if (r.event == BTA_AV_REGISTER_EVT) status.push_back(r.data.registr.status);
  EXPECT_EQ(status, (std::vector<uint8_t>{0, 0, 4, 4}));
  EXPECT_EQ(Calls().Count("AVDT_Register 672 6 4 10 0"), 1u);
  EXPECT_EQ(Calls().Count("bta_sys_add_uuid 110a"), 1u);
  EXPECT_TRUE(HasPrefix("AVRC_AddRecord 110c \"AV Remote Control Target\" 1 "));
  EXPECT_EQ(Calls().Count("AVCT_Register 48 1008"), 1u);
  EXPECT_TRUE(HasPrefix("A2D_AddRecord 110a \"Phone Audio\" 1 "));
  // Reconfigure and security are not offered; one SBC endpoint per stream.
  EXPECT_TRUE(Has("AVDT_CreateStream 1 psc=0002 nsc=0006 mtu=668 06000021150235"));
  EXPECT_EQ(bta_av_cb.p_scb[1]->hndl, 0x42);
  EXPECT_EQ(bta_av_hndl_to_scb(0x43), nullptr);
  EXPECT_EQ(bta_av_hndl_to_scb(0x40), nullptr);
  // The listening remote control exists once.
  EXPECT_EQ(Calls().Count("AVRC_Open 0 role=1 control=3 000000000000"), 1u);

  // The records go with the last stream.
  BTA_AvDeregister(0x41);
  Pump();
  EXPECT_FALSE(HasPrefix("AVDT_Deregister"));
  BTA_AvDeregister(0x42);
  Pump();
  EXPECT_EQ(Calls().Count("AVDT_Deregister"), 1u);
  EXPECT_EQ(Calls().Count("AVCT_Deregister"), 1u);
  EXPECT_EQ(Calls().Count("bta_sys_remove_uuid 110a"), 1u);
  EXPECT_EQ(bta_av_cb.p_scb[0], nullptr);
}

// A video stream (channel 0x80) takes the first free slot and the handle
// 0x8N, gets the video call-outs' endpoint (video source, video MTU and flush
// time-out) and the Video Source record with its UUID; a second video stream
// is refused; the record and the UUID go with the video stream, AVDTP with
// the last stream of either kind.
TEST_F(AvTest, AVideoStreamRegistersItsEndpointAndRecordBesideAnAudioStream) {
  BTA_AvEnable(0, BTA_AV_FEAT_RCTG | BTA_AV_FEAT_RCCT, Cback);
  BTA_AvRegister(BTA_AV_CHNL_VIDEO, "Video", 7);
  BTA_AvRegister(BTA_AV_CHNL_VIDEO, "Second video", 7);
  BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Audio", 7);
  Pump();
  std::vector<std::pair<uint8_t, uint8_t>> regs;  // hndl, status
  for (const Report& r : g_reports)
    if (r.event == BTA_AV_REGISTER_EVT) regs.emplace_back(r.data.registr.hndl, r.data.registr.status);
  EXPECT_EQ(regs, (std::vector<std::pair<uint8_t, uint8_t>>{{0x81, 0}, {0, 4}, {0x42, 0}}));
  ASSERT_NE(bta_av_hndl_to_scb(0x81), nullptr);
  EXPECT_EQ(bta_av_hndl_to_scb(0x81)->chnl, BTA_AV_CHNL_VIDEO);
  EXPECT_EQ(bta_av_cb.reg_video, 0x01);
  EXPECT_EQ(bta_av_cb.reg_audio, 0x02);
  // AVDTP and the remote-control target once, for the first stream (video).
  EXPECT_EQ(Calls().Count("AVDT_Register 672 6 4 10 0"), 1u);
  EXPECT_EQ(Calls().Count("AVCT_Register 48 1008"), 1u);
  // The video endpoint: H.263 baseline level 10, a source of video media.
  EXPECT_TRUE(Has("AVDT_CreateStream 1 psc=0002 nsc=0006 mtu=1008 03100180000000"));
  EXPECT_EQ(Avdt().media_type[1], BTA_AV_MEDIA_VIDEO);
  EXPECT_EQ(Avdt().flush_to[1], 600);
  EXPECT_EQ(Avdt().media_type[2], AVDT_MEDIA_AUDIO);
  const uint32_t rec = bta_av_cb.sdp_vdp_handle;
  ASSERT_NE(rec, 0u);
  char line[96];
  std::snprintf(line, sizeof(line), "SDP_AddServiceClassIdList %x 1303", rec);
  EXPECT_TRUE(Has(line));
  std::snprintf(line, sizeof(line), "SDP_AddProtocolList %x 0100:0019 0019:0102", rec);
  EXPECT_TRUE(Has(line));
  std::snprintf(line, sizeof(line), "SDP_AddProfileDescriptorList %x 1305 0100", rec);
  EXPECT_TRUE(Has(line));
  EXPECT_EQ(Calls().Count("bta_sys_add_uuid 1303"), 1u);
  EXPECT_EQ(Calls().Count("bta_sys_add_uuid 110a"), 1u);

  BTA_AvDeregister(0x81);
  Pump();
  std::snprintf(line, sizeof(line), "SDP_DeleteRecord %x", rec);
  EXPECT_TRUE(Has(line));
  EXPECT_TRUE(Has("bta_sys_remove_uuid 1303"));
  EXPECT_TRUE(Has("AVDT_RemoveStream 1"));
  EXPECT_FALSE(HasPrefix("AVDT_Deregister"));
  EXPECT_FALSE(Has("bta_sys_remove_uuid 110a"));
  EXPECT_EQ(bta_av_cb.reg_video, 0);
  BTA_AvDeregister(0x42);
  Pump();
  EXPECT_EQ(Calls().Count("AVDT_Deregister"), 1u);
}

// A video stream's open searches the peer's Video Sink record (a failed
// search ends the open with the SDP status and frees the search for the
// next open), then takes the peer's video sink endpoint only, configures it
// through the video call-outs, opens, starts with the video flush time-out
// and closes; the audio counters stay untouched.
TEST_F(AvTest, AVideoStreamOpensOnThePeersVideoSinkStartsAndCloses) {
  BTA_AvEnable(0, 0, Cback);
  BTA_AvRegister(BTA_AV_CHNL_VIDEO, "Video", 7);
  Pump();
  ASSERT_NE(Scb(), nullptr);
  ASSERT_EQ(Scb()->hndl, 0x81);

  // No Video Sink record on the peer.
  BTA_AvOpen(kPeer, 0x81, FALSE, 0);
  Pump();
  EXPECT_TRUE(Has("SDP_InitDiscoveryDb 1304"));
  EXPECT_TRUE(Has(std::string("SDP_ServiceSearchAttributeRequest ") + kPeerHex));
  EXPECT_FALSE(HasPrefix("A2D_FindService"));
  ASSERT_NE(Search().cback, nullptr);
  Search().cback(SDP_SUCCESS);
  Pump();
  const Report* r = Last(BTA_AV_OPEN_EVT);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data.open.status, BTA_AV_FAIL_SDP);
  EXPECT_EQ(Scb()->state, BTA_AV_INIT_SST);

  // The record is there now: the open goes on to the peer's endpoints.
  g_reports.clear();
  Calls().Clear();
  Search() = SdpSearch{};
  Search().video_sink_found = true;
  BTA_AvOpen(kPeer, 0x81, FALSE, 0);
  Pump();
  ASSERT_NE(Search().cback, nullptr) << "the failed search was not released";
  Search().cback(SDP_SUCCESS);
  Pump();
  EXPECT_EQ(Scb()->avdt_version, 0x0102);
  ASSERT_TRUE(Has(std::string("AVDT_ConnectReq ") + kPeerHex));
  AvdtErr(AVDT_EVT_CONNECT_IND, 0);
  ASSERT_NE(Avdt().p_sep_info, nullptr);
  const std::vector<avdt_sep_info> seps = {{0, 1, AVDT_MEDIA_AUDIO, AVDT_TSEP_SNK}, {0, 2, BTA_AV_MEDIA_VIDEO, AVDT_TSEP_SNK}};
  for (size_t i = 0; i < seps.size(); ++i) Avdt().p_sep_info[i] = seps[i];
  avdt_ctrl d{};
  d.discover_cfm.num_seps = 2;
  Evt(AVDT_EVT_DISCOVER_CFM, &d);
  EXPECT_TRUE(Has("vco_disc_res 81 2 1"));
  EXPECT_FALSE(HasPrefix("co_disc_res"));
  const uint8_t kSinkCaps[AVDT_CODEC_SIZE] = {3, 0x10, 0x01, 0xE0};  // H.263 baseline, levels 10, 20, 30
  Caps(kSinkCaps);
  EXPECT_TRUE(Has("vco_getconfig 81 type=1 seid=2 031001e0"));
  EXPECT_TRUE(Has("AVDT_OpenReq 1 2 03100180000000"));
  d = {};
  d.open_cfm.peer_mtu = 1008;
  Evt(AVDT_EVT_OPEN_CFM, &d);
  ASSERT_EQ(Scb()->state, BTA_AV_OPEN_SST);
  r = Last(BTA_AV_OPEN_EVT);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data.open.status, BTA_AV_SUCCESS);
  EXPECT_EQ(r->data.open.chnl, BTA_AV_CHNL_VIDEO);
  EXPECT_EQ(r->data.open.hndl, 0x81);
  EXPECT_TRUE(Has("vco_open 81 mtu=668"));
  EXPECT_EQ(bta_av_cb.conn_video, 0x01);
  EXPECT_EQ(bta_av_cb.conn_audio, 0);
  EXPECT_EQ(bta_av_cb.audio_open_cnt, 0);

  Started();
  EXPECT_TRUE(Has("L2CA_SetFlushTimeout 600"));
  EXPECT_TRUE(Has("vco_start 81"));
  EXPECT_EQ(bta_av_cb.video_streams, 0x01);
  EXPECT_EQ(bta_av_cb.audio_streams, 0);
  r = Last(BTA_AV_START_EVT);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data.start.chnl, BTA_AV_CHNL_VIDEO);
  EXPECT_EQ(r->data.start.status, 0);

  BTA_AvClose(0x81);
  Pump();
  EXPECT_TRUE(Has("AVDT_CloseReq 1"));
  AvdtErr(AVDT_EVT_CLOSE_CFM, 0);
  EXPECT_TRUE(Has(std::string("AVDT_DisconnectReq ") + kPeerHex));
  bta_av_dt_cback[0](0, kPeer, AVDT_EVT_DISCONNECT_IND, nullptr);
  Pump();
  EXPECT_EQ(Scb()->state, BTA_AV_INIT_SST);
  EXPECT_TRUE(Has("vco_close 81"));
  EXPECT_EQ(bta_av_cb.video_streams, 0);
  EXPECT_EQ(bta_av_cb.conn_video, 0);
  ASSERT_NE(Last(BTA_AV_CLOSE_EVT), nullptr);
  EXPECT_EQ(Last(BTA_AV_CLOSE_EVT)->data.close.chnl, BTA_AV_CHNL_VIDEO);
}

// A peer configures the video endpoint: the video call-outs are asked and
// their answer goes to the peer.
TEST_F(AvTest, APeersConfigurationOfTheVideoEndpointGoesToTheVideoCallOuts) {
  BTA_AvEnable(0, 0, Cback);
  BTA_AvRegister(BTA_AV_CHNL_VIDEO, "Video", 7);
  Pump();
  ASSERT_NE(Scb(), nullptr);
  avdt_ctrl c{};
  c.hdr.err_param = 1;  // the peer opened the signalling channel
  bta_av_conn_cback(0, kPeer, AVDT_EVT_CONNECT_IND, &c);
  Pump();
  ASSERT_EQ(Scb()->state, BTA_AV_INCOMING_SST);
  avdt_cfg cfg{};
  cfg.num_codec = 1;
  cfg.psc_mask = AVDT_PSC_TRANS;
  const uint8_t kConfig[AVDT_CODEC_SIZE] = {3, 0x10, 0x01, 0x80};
  std::memcpy(cfg.codec_info, kConfig, AVDT_CODEC_SIZE);
  avdt_ctrl d{};
  d.config_ind.hdr.label = 5;
  d.config_ind.p_cfg = &cfg;
  d.config_ind.int_seid = 3;
  Evt(AVDT_EVT_CONFIG_IND, &d);
  EXPECT_TRUE(Has("vco_setconfig 81 1 seid=3 03100180"));
  EXPECT_FALSE(HasPrefix("co_setconfig"));
  bta_av_ci_setconfig(0x81, 0, 0, 0, nullptr, FALSE);
  Pump();
  EXPECT_TRUE(Has("AVDT_ConfigRsp 1 5 00 0"));
}

// ---------------------------------------------------------------------------
// Opening

TEST_F(AvTest, AnEndpointWhoseConfigurationFailsIsNeverChosen) {
  EnableAndRegister();
  // SEP 1 cannot be served (48 kHz only); the call-out hands back the stale
  // index of that refused endpoint with the configuration of SEP 2.
  TestCodec().getconfig_answer = {{1, A2D_FAIL}, {2, 0}};
  TestCodec().stale_idx = 0;
  OpenToDiscovery({{0, 1, AVDT_MEDIA_AUDIO, AVDT_TSEP_SNK}, {0, 2, AVDT_MEDIA_AUDIO, AVDT_TSEP_SNK}});
  EXPECT_TRUE(Has("AVDT_GetCapReq 1"));
  Caps(kCaps48);
  EXPECT_TRUE(Has("AVDT_GetCapReq 2"));
  Caps(kCaps44);
  EXPECT_EQ(Avdt().open_seid, 2);
  EXPECT_EQ(Scb()->sep_info[Scb()->sep_info_idx].seid, 2);
  EXPECT_EQ(0, std::memcmp(Avdt().open_cfg.codec_info, kCaps44, 4));
  avdt_ctrl d{};
  d.open_cfm.peer_mtu = 672;
  Evt(AVDT_EVT_OPEN_CFM, &d);
  const Report* r = Last(BTA_AV_OPEN_EVT);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data.open.status, 0);
  EXPECT_EQ(r->data.open.edr, 3);
  EXPECT_TRUE(Has("co_open 41 mtu=660"));
  EXPECT_EQ(Scb()->cong, 1) << "no media before the start";
}

TEST_F(AvTest, OpenEndsWithItsFailureWhenNoEndpointCanBeServed) {
  EnableAndRegister();
  TestCodec().getconfig_answer = {{1, A2D_FAIL}};
  OpenToDiscovery({{0, 1, AVDT_MEDIA_AUDIO, AVDT_TSEP_SNK}, {0, 2, AVDT_MEDIA_AUDIO, AVDT_TSEP_SRC}});
  Caps(kCaps48);
  // The source endpoint is skipped: the walk ends, the open fails.
  EXPECT_FALSE(Has("AVDT_GetCapReq 2"));
  EXPECT_EQ(Scb()->state, BTA_AV_CLOSING_SST);
  EXPECT_TRUE(Has(std::string("AVDT_DisconnectReq ") + kPeerHex));
  Evt(AVDT_EVT_DISCONNECT_IND, nullptr);
  EXPECT_EQ(Scb()->state, BTA_AV_INIT_SST);
  const Report* r = Last(BTA_AV_OPEN_EVT);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data.open.status, BTA_AV_FAIL_STREAM);
}

TEST_F(AvTest, SearchFailureReportsTheOpenWithSdpStatus) {
  EnableAndRegister();
  SetSdpStart(false);
  BTA_AvOpen(kPeer, kHndl, FALSE, 0);
  Pump();
  EXPECT_EQ(Scb()->state, BTA_AV_INIT_SST);
  const Report* r = Last(BTA_AV_OPEN_EVT);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data.open.status, BTA_AV_FAIL_SDP);
}

// A peer's configuration: categories beyond the own ones are refused with
// 0x29; a configuration the codec refuses is answered with its error; both
// leave the stream in INIT.
struct PeerConfigRow {
  const char* name;
  uint16_t psc;
  uint8_t codec_err;  // the codec's answer (0 accepts)
  const char* config_rsp;
  uint8_t state;
};
void PrintTo(const PeerConfigRow& r, std::ostream* os) { *os << r.name; }
class PeerConfigTest : public AvTest, public ::testing::WithParamInterface<PeerConfigRow> {};

TEST_P(PeerConfigTest, ThePeersConfigurationIsAnswered) {
  const PeerConfigRow& row = GetParam();
  EnableAndRegister();
  avdt_ctrl c{};
  c.hdr.err_param = 1;  // the peer opened the signalling channel
  bta_av_conn_cback(0, kPeer, AVDT_EVT_CONNECT_IND, &c);
  Pump();
  ASSERT_EQ(Scb()->state, BTA_AV_INCOMING_SST);
  avdt_cfg cfg{};
  std::memcpy(cfg.codec_info, kCaps44, AVDT_CODEC_SIZE);
  cfg.codec_info[3] = 0x21;
  cfg.num_codec = 1;
  cfg.psc_mask = row.psc;
  avdt_ctrl d{};
  d.config_ind.hdr.label = 5;
  d.config_ind.p_cfg = &cfg;
  d.config_ind.int_seid = 3;
  Evt(AVDT_EVT_CONFIG_IND, &d);
  if (HasPrefix("co_setconfig")) {
    bta_av_ci_setconfig(kHndl, row.codec_err, row.codec_err ? AVDT_CAT_CODEC : 0, 0, nullptr, FALSE);
    Pump();
  }
  EXPECT_TRUE(Has(row.config_rsp)) << row.name;
  EXPECT_EQ(Scb()->state, row.state) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, PeerConfigTest,
                         ::testing::Values(PeerConfigRow{"accepted", AVDT_PSC_TRANS, 0, "AVDT_ConfigRsp 1 5 00 0",
                                                         BTA_AV_INCOMING_SST},
                                           PeerConfigRow{"reporting_not_offered", AVDT_PSC_TRANS | AVDT_PSC_REPORT, 0,
                                                         "AVDT_ConfigRsp 1 5 29 0", BTA_AV_INIT_SST},
                                           PeerConfigRow{"codec_refuses", AVDT_PSC_TRANS, 0xC4,
                                                         "AVDT_ConfigRsp 1 5 c4 7", BTA_AV_INIT_SST}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AvTest, APeerWhoseConfigurationWasRefusedMayConfigureAgain) {
  EnableAndRegister();
  avdt_ctrl c{};
  c.hdr.err_param = 1;
  bta_av_conn_cback(0, kPeer, AVDT_EVT_CONNECT_IND, &c);
  Pump();
  avdt_cfg cfg{};
  std::memcpy(cfg.codec_info, kCaps44, AVDT_CODEC_SIZE);
  cfg.num_codec = 1;
  cfg.psc_mask = AVDT_PSC_TRANS;
  avdt_ctrl d{};
  d.config_ind.hdr.label = 1;
  d.config_ind.p_cfg = &cfg;
  Evt(AVDT_EVT_CONFIG_IND, &d);
  bta_av_ci_setconfig(kHndl, 0xC4, AVDT_CAT_CODEC, 0, nullptr, FALSE);
  Pump();
  ASSERT_TRUE(Has("AVDT_ConfigRsp 1 1 c4 7"));
  ASSERT_EQ(Scb()->state, BTA_AV_INIT_SST);
  // The signalling channel is still up: the next configuration is the
  // codec's to answer, not refused as out of state.
  d.config_ind.hdr.label = 2;
  Evt(AVDT_EVT_CONFIG_IND, &d);
  EXPECT_FALSE(Has("AVDT_ConfigRsp 1 2 31 0"));
  bta_av_ci_setconfig(kHndl, 0, 0, 0, nullptr, FALSE);
  Pump();
  EXPECT_TRUE(Has("AVDT_ConfigRsp 1 2 00 0"));
  EXPECT_EQ(Scb()->state, BTA_AV_INCOMING_SST);
}

// ---------------------------------------------------------------------------
// Streaming

TEST_F(AvTest, StartRefusedByThePeerIsAskedAgainOnTheNextStart) {
  EnableAndRegister();
  OpenToOpen();
  BTA_AvStart();
  Pump();
  EXPECT_EQ(Calls().Count("AVDT_StartReq 1 1"), 1u);
  AvdtErr(AVDT_EVT_START_CFM, AVDT_ERR_BAD_STATE);
  const Report* r = Last(BTA_AV_START_EVT);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data.start.status, BTA_AV_FAIL);
  EXPECT_EQ(Scb()->started, 0);
  // The next start asks the peer again rather than reporting a start that
  // never happened.
  BTA_AvStart();
  Pump();
  EXPECT_EQ(Calls().Count("AVDT_StartReq 1 1"), 2u);
  EXPECT_FALSE(HasPrefix("co_start"));
}

TEST_F(AvTest, MediaFlowsOnePacketPerWriteConfirmation) {
  EnableAndRegister();
  OpenToOpen();
  Started();
  EXPECT_TRUE(Has("co_start 41"));
  for (int i = 0; i < 3; ++i) TestCodec().media.push_back(MediaBuf(100));
  bta_av_ci_src_data_ready(BTA_AV_CHNL_AUDIO);
  Pump();
  EXPECT_EQ(Calls().Count("AVDT_WriteReq 1 ts=1000 pt=60 len=100"), 1u);
  bta_av_ci_src_data_ready(BTA_AV_CHNL_AUDIO);  // congested: nothing more
  Pump();
  EXPECT_EQ(Calls().Count("AVDT_WriteReq 1 ts=1000 pt=60 len=100"), 1u);
  AvdtErr(AVDT_EVT_WRITE_CFM, 0);
  EXPECT_EQ(Calls().Count("AVDT_WriteReq 1 ts=1000 pt=60 len=100"), 2u);
  // Stop: the codec stops, what is left stays with the codec.
  BTA_AvStop(FALSE);
  Pump();
  EXPECT_TRUE(Has("co_stop 41"));
  EXPECT_NE(Last(BTA_AV_STOP_EVT), nullptr);
}

TEST_F(AvTest, SuspendThenReconfigureInPlace) {
  EnableAndRegister();
  OpenToOpen();
  Started();
  const uint8_t codec[AVDT_CODEC_SIZE] = {6, 0, 0, 0x21, 0x15, 2, 32};
  BTA_AvReconfig(kHndl, TRUE, Scb()->sep_info_idx, codec, 0, nullptr);
  Pump();
  EXPECT_EQ(Scb()->state, BTA_AV_RCFG_SST);
  EXPECT_TRUE(Has("AVDT_SuspendReq 1 1"));
  avdt_ctrl s{};
  Evt(AVDT_EVT_SUSPEND_CFM, &s);
  EXPECT_TRUE(Has("AVDT_ReconfigReq 1 06000021150220"));
  avdt_ctrl rc{};
  Evt(AVDT_EVT_RECONFIG_CFM, &rc);
  EXPECT_EQ(Scb()->state, BTA_AV_OPEN_SST);
  const Report* r = Last(BTA_AV_RECONFIG_EVT);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data.reconfig.status, 0);
  EXPECT_EQ(Scb()->cfg.codec_info[6], 32) << "the stream's configuration is the new one";
  // A later suspend of a peer that refused suspend is reported at once.
  Started();
  BTA_AvStop(TRUE);
  Pump();
  AvdtErr(AVDT_EVT_SUSPEND_CFM, AVDT_ERR_BAD_STATE);
  EXPECT_EQ(Scb()->suspend_sup, 0);
  Started();
  const size_t suspends = Calls().Count("AVDT_SuspendReq 1 1");
  BTA_AvStop(TRUE);
  Pump();
  EXPECT_EQ(Calls().Count("AVDT_SuspendReq 1 1"), suspends);
  const Report* sr = Last(BTA_AV_SUSPEND_EVT);
  ASSERT_NE(sr, nullptr);
  EXPECT_EQ(sr->data.suspend.initiator, 1);
  EXPECT_EQ(sr->data.suspend.status, 0);
}

TEST_F(AvTest, MediaQueuedWhenAStartWaitsForARoleSwitchIsNotLost) {
  EnableAndRegister();
  OpenToOpen();
  Started();
  ASSERT_EQ(Scb()->q_tag, BTA_AV_Q_TAG_STREAM);
  GKI_enqueue(&Scb()->q_info.a2d, MediaBuf(10));
  // Two audio links and this side slave: the next start waits for a switch
  // to master, and the union stops holding the media queue.
  SetRole(HCI_ROLE_SLAVE);
  bta_av_cb.conn_audio = 0x03;
  bta_av_start_ok(Scb(), nullptr);
  EXPECT_EQ(Scb()->q_tag, BTA_AV_Q_TAG_START);
  EXPECT_TRUE(Has("BTM_SwitchRole 0"));
  bta_av_cb.conn_audio = 0x01;
  // The fixture's pool check finds the queued buffer if it was lost.
}

TEST_F(AvTest, ScoSuspendsTheStartedStreamAndItsEndStartsItAgain) {
  EnableAndRegister();
  OpenToOpen();
  Started();
  bta_av_sco_chg_cback(BTA_SYS_SCO_OPEN, 1, 0, kPeer);
  Pump();
  EXPECT_TRUE(Has("AVDT_SuspendReq 1 1"));
  EXPECT_EQ(Scb()->sco_suspend, 1);
  AvdtErr(AVDT_EVT_SUSPEND_CFM, 0);
  bta_av_sco_chg_cback(BTA_SYS_SCO_CLOSE, 0, 0, kPeer);
  Pump();
  EXPECT_EQ(Calls().Count("AVDT_StartReq 1 1"), 2u);
}

// The signalling channel lost in each state: the stream is back in INIT,
// the upper layer hears of it once, and no buffer is left behind.
struct LinkLostRow {
  const char* name;
  uint8_t state;
  uint8_t report;
};
void PrintTo(const LinkLostRow& r, std::ostream* os) { *os << r.name; }
class LinkLostTest : public AvTest, public ::testing::WithParamInterface<LinkLostRow> {};

TEST_P(LinkLostTest, LinkLostEndsTheStream) {
  const LinkLostRow& row = GetParam();
  EnableAndRegister();
  switch (row.state) {
    case BTA_AV_INCOMING_SST: {
      avdt_ctrl c{};
      c.hdr.err_param = 1;
      bta_av_conn_cback(0, kPeer, AVDT_EVT_CONNECT_IND, &c);
      Pump();
      break;
    }
    case BTA_AV_OPENING_SST:
      OpenToDiscovery({{0, 1, AVDT_MEDIA_AUDIO, AVDT_TSEP_SNK}});
      break;
    case BTA_AV_OPEN_SST:
      OpenToOpen();
      Started();
      TestCodec().media.push_back(MediaBuf(50));
      break;
    case BTA_AV_RCFG_SST: {
      OpenToOpen();
      const uint8_t codec[AVDT_CODEC_SIZE] = {6, 0, 0, 0x21, 0x15, 2, 32};
      BTA_AvReconfig(kHndl, TRUE, 0, codec, 0, nullptr);
      Pump();
      break;
    }
    case BTA_AV_CLOSING_SST:
      OpenToOpen();
      BTA_AvClose(kHndl);
      Pump();
      break;
  }
  ASSERT_EQ(Scb()->state, row.state) << row.name;
  g_reports.clear();
  const size_t conn_closes = Calls().Count(std::string("bta_sys_conn_close 18 7 ") + kPeerHex);
  // AVDTP tells the stream's callback, which tells the link's too. While
  // reconfiguring, the stream reconnects up to seven times before it gives up.
  const int losses = row.state == BTA_AV_RCFG_SST ? 8 : 1;
  for (int i = 0; i < losses && Scb()->state != BTA_AV_INIT_SST; ++i) {
    bta_av_dt_cback[0](0, kPeer, AVDT_EVT_DISCONNECT_IND, nullptr);
    Pump();
  }
  EXPECT_EQ(Scb()->state, BTA_AV_INIT_SST) << row.name;
  if (row.state == BTA_AV_RCFG_SST) {
    EXPECT_EQ(Calls().Count(std::string("AVDT_ConnectReq ") + kPeerHex), 1u + 6u);
    ASSERT_NE(Last(BTA_AV_RECONFIG_EVT), nullptr);
    EXPECT_EQ(Last(BTA_AV_RECONFIG_EVT)->data.reconfig.status, BTA_AV_RCFG_FAIL_RECONNECT);
  }
  size_t n = 0;
  for (const Report& r : g_reports) n += r.event == row.report;
  if (row.report == 0xFF) {
    EXPECT_TRUE(g_reports.empty()) << row.name;
  } else {
    EXPECT_EQ(n, 1u) << row.name;
  }
  if (row.report == BTA_AV_OPEN_EVT) {
    EXPECT_EQ(Last(BTA_AV_OPEN_EVT)->data.open.status, BTA_AV_FAIL_STREAM);
  }
  if (row.state != BTA_AV_INCOMING_SST) {
    EXPECT_EQ(Calls().Count(std::string("bta_sys_conn_close 18 7 ") + kPeerHex), conn_closes + 1) << row.name;
  }
  EXPECT_EQ(Scb()->started, 0);
  EXPECT_EQ(Scb()->p_cap, nullptr);
  EXPECT_EQ(bta_av_cb.conn_audio, 0);
  EXPECT_EQ(bta_av_cb.audio_open_cnt, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, LinkLostTest,
                         ::testing::Values(LinkLostRow{"incoming", BTA_AV_INCOMING_SST, 0xFF},
                                           LinkLostRow{"opening", BTA_AV_OPENING_SST, BTA_AV_OPEN_EVT},
                                           LinkLostRow{"open", BTA_AV_OPEN_SST, BTA_AV_CLOSE_EVT},
                                           LinkLostRow{"rcfg", BTA_AV_RCFG_SST, BTA_AV_CLOSE_EVT},
                                           LinkLostRow{"closing", BTA_AV_CLOSING_SST, BTA_AV_CLOSE_EVT}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The stream machine: events a state does not take change nothing.

struct IgnoredRow {
  const char* name;
  uint8_t state;
  uint16_t event;
};
void PrintTo(const IgnoredRow& r, std::ostream* os) { *os << r.name; }
class IgnoredEventTest : public AvTest, public ::testing::WithParamInterface<IgnoredRow> {};

TEST_P(IgnoredEventTest, EventIsDroppedWithoutACall) {
  const IgnoredRow& row = GetParam();
  EnableAndRegister();
  Scb()->state = row.state;
  Calls().Clear();
  tBTA_AV_STR_MSG msg{};
  msg.hdr.event = row.event;
  msg.hdr.layer_specific = kHndl;
  bta_av_ssm_execute(Scb(), row.event, reinterpret_cast<tBTA_AV_DATA*>(&msg));
  Pump();
  EXPECT_EQ(Scb()->state, row.state);
  EXPECT_TRUE(Calls().Lines().empty()) << Calls().Lines().front();
  EXPECT_TRUE(g_reports.size() == 2u);  // enable and register only
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IgnoredEventTest,
    ::testing::Values(IgnoredRow{"start_in_init", BTA_AV_INIT_SST, BTA_AV_AP_START_EVT},
                      IgnoredRow{"start_in_opening", BTA_AV_OPENING_SST, BTA_AV_AP_START_EVT},
                      IgnoredRow{"start_in_rcfg", BTA_AV_RCFG_SST, BTA_AV_AP_START_EVT},
                      IgnoredRow{"data_in_incoming", BTA_AV_INCOMING_SST, BTA_AV_SRC_DATA_READY_EVT},
                      IgnoredRow{"reconfig_in_opening", BTA_AV_OPENING_SST, BTA_AV_API_RECONFIG_EVT},
                      IgnoredRow{"write_cfm_in_closing", BTA_AV_CLOSING_SST, BTA_AV_STR_WRITE_CFM_EVT},
                      IgnoredRow{"open_in_open", BTA_AV_OPEN_SST, BTA_AV_API_OPEN_EVT}),
    [](const auto& info) { return std::string(info.param.name); });

// The machine's rows: (state, event) -> the call the actions make and the
// next state, on a stream whose peer's link is up.
struct RowCase {
  const char* name;
  uint8_t state;
  uint16_t event;
  const char* call;  // a line the actions must log
  uint8_t next;
  bool started = false;
};
void PrintTo(const RowCase& r, std::ostream* os) { *os << r.name; }
class TransitionTest : public AvTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(TransitionTest, RowRunsItsActions) {
  const RowCase& row = GetParam();
  EnableAndRegister();
  tBTA_AV_SCB* p = Scb();
  bdcpy(p->peer_addr, kPeer);
  p->avdt_handle = 1;
  p->state = row.state;
  bta_av_cb.conn_lcb = 0x01;
  bdcpy(bta_av_cb.lcb[0].addr, kPeer);
  bta_av_cb.lcb[0].lidx = 1;
  if (row.started) {
    p->started = 1;
    p->suspend_sup = 1;
  }
  Calls().Clear();
  avdt_cfg cfg{};
  cfg.num_codec = 1;
  std::memcpy(cfg.codec_info, kCaps44, AVDT_CODEC_SIZE);
  tBTA_AV_STR_MSG msg{};
  msg.hdr.event = row.event;
  msg.hdr.layer_specific = kHndl;
  msg.handle = 1;
  msg.msg.hdr.label = 6;
  msg.msg.delay_rpt_cmd.delay = 150;
  msg.cfg = cfg;
  bdcpy(msg.bd_addr, kPeer);
  if (row.event == BTA_AV_AP_STOP_EVT) {
    auto* stop = reinterpret_cast<tBTA_AV_API_STOP*>(&msg);
    stop->suspend = 1;
    stop->flush = 0;
  }
  bta_av_ssm_execute(p, row.event, reinterpret_cast<tBTA_AV_DATA*>(&msg));
  Pump();
  EXPECT_TRUE(Has(row.call)) << row.name << ": " << ::testing::PrintToString(Calls().Lines());
  EXPECT_EQ(Scb()->state, row.next) << row.name;
  bta_av_cb.conn_lcb = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TransitionTest,
    ::testing::Values(
        RowCase{"open_start", BTA_AV_OPEN_SST, BTA_AV_AP_START_EVT, "AVDT_StartReq 1 1", BTA_AV_OPEN_SST},
        RowCase{"open_stop_suspends", BTA_AV_OPEN_SST, BTA_AV_AP_STOP_EVT, "AVDT_SuspendReq 1 1", BTA_AV_OPEN_SST, true},
        RowCase{"open_close", BTA_AV_OPEN_SST, BTA_AV_API_CLOSE_EVT, "AVDT_CloseReq 1", BTA_AV_CLOSING_SST},
        RowCase{"opening_close", BTA_AV_OPENING_SST, BTA_AV_API_CLOSE_EVT, "AVDT_CloseReq 1", BTA_AV_CLOSING_SST},
        RowCase{"incoming_close", BTA_AV_INCOMING_SST, BTA_AV_API_CLOSE_EVT, "AVDT_DisconnectReq 00aa01010042",
                BTA_AV_CLOSING_SST},
        RowCase{"rcfg_close", BTA_AV_RCFG_SST, BTA_AV_API_CLOSE_EVT, "AVDT_DisconnectReq 00aa01010042",
                BTA_AV_CLOSING_SST},
        RowCase{"closing_closed", BTA_AV_CLOSING_SST, BTA_AV_STR_CLOSE_EVT, "AVDT_DisconnectReq 00aa01010042",
                BTA_AV_CLOSING_SST},
        RowCase{"closing_opened_closes", BTA_AV_CLOSING_SST, BTA_AV_STR_OPEN_OK_EVT, "AVDT_CloseReq 1",
                BTA_AV_CLOSING_SST},
        RowCase{"open_config_refused", BTA_AV_OPEN_SST, BTA_AV_STR_CONFIG_IND_EVT, "AVDT_ConfigRsp 1 6 31 0",
                BTA_AV_OPEN_SST},
        RowCase{"closing_security_refused", BTA_AV_CLOSING_SST, BTA_AV_STR_SECURITY_IND_EVT,
                "AVDT_SecurityRsp 1 6 31 0", BTA_AV_CLOSING_SST},
        RowCase{"open_security_not_supported", BTA_AV_OPEN_SST, BTA_AV_STR_SECURITY_IND_EVT,
                "AVDT_SecurityRsp 1 6 19 0", BTA_AV_OPEN_SST},
        RowCase{"opening_connected_discovers", BTA_AV_OPENING_SST, BTA_AV_AVDT_CONNECT_EVT,
                "AVDT_DiscoverReq 00aa01010042 20", BTA_AV_OPENING_SST},
        RowCase{"open_delay_report", BTA_AV_OPEN_SST, BTA_AV_AVDT_DELAY_RPT_EVT, "co_delay 41 150", BTA_AV_OPEN_SST},
        RowCase{"open_rc_request_searches", BTA_AV_OPEN_SST, BTA_AV_API_RC_OPEN_EVT,
                "AVRC_FindService 110e 00aa01010042", BTA_AV_OPEN_SST},
        RowCase{"opening_config_moves_to_incoming", BTA_AV_OPENING_SST, BTA_AV_STR_CONFIG_IND_EVT,
                "co_setconfig 41 0 seid=0 0600002fff0235", BTA_AV_INCOMING_SST},
        RowCase{"closing_record_found_ends", BTA_AV_CLOSING_SST, BTA_AV_SDP_DISC_OK_EVT,
                "bta_sys_conn_close 18 7 00aa01010042", BTA_AV_INIT_SST}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AvTest, ConfigurationIndicationMovesTheIncomingStateToTheConfiguredStream) {
  EnableAndRegister();
  BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Second", 7);
  Pump();
  bta_av_cb.p_scb[0]->state = BTA_AV_INCOMING_SST;
  avdt_cfg cfg{};
  std::memcpy(cfg.codec_info, kCaps44, AVDT_CODEC_SIZE);
  cfg.codec_info[3] = 0x21;
  cfg.num_codec = 1;
  cfg.psc_mask = AVDT_PSC_TRANS;
  avdt_ctrl d{};
  d.config_ind.p_cfg = &cfg;
  bta_av_dt_cback[1](2, kPeer, AVDT_EVT_CONFIG_IND, &d);
  Pump();
  EXPECT_EQ(bta_av_cb.p_scb[0]->state, BTA_AV_INIT_SST);
  EXPECT_EQ(bta_av_cb.p_scb[1]->state, BTA_AV_INCOMING_SST);
  EXPECT_TRUE(HasPrefix("co_setconfig 42 "));
}

// A peer that opens the signalling channel and configures the stream
// itself is a new peer: a local stop with suspend asks it to suspend (the
// block's flags are those of a new peer, not the zeroes of a new block).
TEST_F(AvTest, APeerThatConnectedFirstIsAskedToSuspend) {
  EnableAndRegister();
  avdt_ctrl c{};
  c.hdr.err_param = 1;  // the peer opened the signalling channel
  bta_av_conn_cback(0, kPeer, AVDT_EVT_CONNECT_IND, &c);
  Pump();
  ASSERT_EQ(Scb()->state, BTA_AV_INCOMING_SST);
  avdt_cfg cfg{};
  std::memcpy(cfg.codec_info, kCaps44, AVDT_CODEC_SIZE);
  cfg.codec_info[3] = 0x21;
  cfg.num_codec = 1;
  cfg.psc_mask = AVDT_PSC_TRANS;
  avdt_ctrl d{};
  d.config_ind.hdr.label = 5;
  d.config_ind.p_cfg = &cfg;
  d.config_ind.int_seid = 3;
  Evt(AVDT_EVT_CONFIG_IND, &d);
  bta_av_ci_setconfig(kHndl, 0, 0, 0, nullptr, FALSE);
  Pump();
  ASSERT_TRUE(Has("AVDT_ConfigRsp 1 5 00 0"));
  d = {};
  d.open_ind.peer_mtu = 672;
  Evt(AVDT_EVT_OPEN_IND, &d);
  ASSERT_EQ(Scb()->state, BTA_AV_OPEN_SST);
  AvdtErr(AVDT_EVT_START_IND, 0);
  ASSERT_EQ(Scb()->started, 1);
  BTA_AvStop(TRUE);
  Pump();
  EXPECT_TRUE(Has("AVDT_SuspendReq 1 1"));
  EXPECT_EQ(Last(BTA_AV_SUSPEND_EVT), nullptr) << "reported before the peer answered";
  AvdtErr(AVDT_EVT_SUSPEND_CFM, 0);
  ASSERT_NE(Last(BTA_AV_SUSPEND_EVT), nullptr);
  EXPECT_EQ(Last(BTA_AV_SUSPEND_EVT)->data.suspend.status, 0);
}

TEST_F(AvTest, SuspendConfirmationCarriesInitiatorOneAndIndicationZero) {
  EnableAndRegister();
  OpenToOpen();
  Started();
  BTA_AvStop(TRUE);
  Pump();
  AvdtErr(AVDT_EVT_SUSPEND_CFM, 0);
  EXPECT_EQ(Last(BTA_AV_SUSPEND_EVT)->data.suspend.initiator, 1);
  AvdtErr(AVDT_EVT_START_IND, 0);
  AvdtErr(AVDT_EVT_SUSPEND_IND, 0);
  EXPECT_EQ(Last(BTA_AV_SUSPEND_EVT)->data.suspend.initiator, 0);
}

TEST_F(AvTest, LocalOpenDuringThePeersConnectionIsHeldAndReplayedWhenThePeerDoesNotConfigure) {
  EnableAndRegister();
  avdt_ctrl c{};
  c.hdr.err_param = 1;
  bta_av_conn_cback(0, kPeer, AVDT_EVT_CONNECT_IND, &c);
  Pump();
  ASSERT_EQ(Scb()->state, BTA_AV_INCOMING_SST);
  ASSERT_TRUE(Timers().count(&bta_av_cb.acp_sig_tmr));
  // The signalling-pending report comes at once and again every 8 s.
  ASSERT_NE(Last(BTA_AV_PENDING_EVT), nullptr);
  ASSERT_TRUE(Timers().count(&bta_av_cb.sig_tmr));
  EXPECT_EQ(Timers()[&bta_av_cb.sig_tmr].ms, 8000);
  g_reports.clear();
  Fire(&bta_av_cb.sig_tmr);
  EXPECT_NE(Last(BTA_AV_PENDING_EVT), nullptr);
  // A local open within the 2 s is held.
  BTA_AvOpen(kPeer, kHndl, FALSE, 0);
  Pump();
  EXPECT_EQ(Scb()->state, BTA_AV_INCOMING_SST);
  EXPECT_FALSE(HasPrefix("A2D_FindService"));
  // The peer does not configure: the held open runs as an outgoing open.
  Fire(&bta_av_cb.acp_sig_tmr);
  EXPECT_EQ(Scb()->state, BTA_AV_OPENING_SST);
  EXPECT_TRUE(Has(std::string("A2D_FindService 110b ") + kPeerHex));
}

TEST_F(AvTest, ConfigurationBeforeTheCollisionTimerDropsTheHeldOpen) {
  EnableAndRegister();
  avdt_ctrl c{};
  c.hdr.err_param = 1;
  bta_av_conn_cback(0, kPeer, AVDT_EVT_CONNECT_IND, &c);
  Pump();
  BTA_AvOpen(kPeer, kHndl, FALSE, 0);
  Pump();
  avdt_cfg cfg{};
  std::memcpy(cfg.codec_info, kCaps44, AVDT_CODEC_SIZE);
  cfg.codec_info[3] = 0x21;
  cfg.num_codec = 1;
  cfg.psc_mask = AVDT_PSC_TRANS;
  avdt_ctrl d{};
  d.config_ind.p_cfg = &cfg;
  Evt(AVDT_EVT_CONFIG_IND, &d);
  EXPECT_FALSE(Timers().count(&bta_av_cb.acp_sig_tmr));
  EXPECT_EQ(Scb()->coll_mask, 0);
  EXPECT_FALSE(HasPrefix("A2D_FindService"));
}

TEST_F(AvTest, OpenWaitsForTheRoleSwitchOfTheOtherStreamsLink) {
  EnableAndRegister();
  BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Second", 7);
  Pump();
  // Stream 1 is connected over a link where this side is slave.
  tBTA_AV_SCB* other = bta_av_cb.p_scb[1];
  const BD_ADDR peer2 = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
  bdcpy(other->peer_addr, peer2);
  bta_av_cb.conn_audio = 0x02;
  bta_av_cb.audio_open_cnt = 1;
  SetRole(HCI_ROLE_SLAVE);
  BTA_AvOpen(kPeer, kHndl, FALSE, 0);
  Pump();
  EXPECT_TRUE(Has("BTM_SwitchRole 0"));
  EXPECT_EQ(Scb()->q_tag, BTA_AV_Q_TAG_OPEN);
  EXPECT_TRUE(Scb()->wait & BTA_AV_WAIT_ROLE_SW_RES_OPEN);
  EXPECT_FALSE(HasPrefix("A2D_FindService"));
  // The switch succeeds: the saved open goes on.
  SetRole(HCI_ROLE_MASTER);
  bta_av_sys_rs_cback(BTA_SYS_ROLE_CHANGE, HCI_ROLE_MASTER, 0, peer2);
  Pump();
  EXPECT_TRUE(Has(std::string("A2D_FindService 110b ") + kPeerHex));
  bta_av_cb.conn_audio = 0;
  bta_av_cb.audio_open_cnt = 0;
}

// The first open of a new block, over a link where this side is slave, with
// master wanted: the role of the link to the peer being opened is asked and
// its switch requested before the search starts.
TEST_F(AvTest, TheFirstOpenAsksForMasterOnThePeersLink) {
  EnableAndRegister(BTA_AV_FEAT_RCTG | BTA_AV_FEAT_MASTER);
  SetRole(HCI_ROLE_SLAVE);
  BTA_AvOpen(kPeer, kHndl, FALSE, 0);
  Pump();
  EXPECT_TRUE(Has(std::string("BTM_SwitchRole ") + kPeerHex + " 0"));
  EXPECT_TRUE(Scb()->wait & BTA_AV_WAIT_ROLE_SW_RES_START);
  EXPECT_FALSE(HasPrefix("A2D_FindService"));
  // The link reports this side master: the saved open goes on.
  SetRole(HCI_ROLE_MASTER);
  bta_av_sys_rs_cback(BTA_SYS_ROLE_CHANGE, HCI_ROLE_MASTER, 0, kPeer);
  Pump();
  EXPECT_TRUE(Has(std::string("A2D_FindService 110b ") + kPeerHex));
  EXPECT_EQ(bta_av_cb.rs_idx, 0);
}

// The switch on the peer's own link fails: the held open ends with the role
// status instead of waiting for ever.
TEST_F(AvTest, AFailedSwitchOnThePeersLinkFailsTheOpen) {
  EnableAndRegister(BTA_AV_FEAT_RCTG | BTA_AV_FEAT_MASTER);
  SetRole(HCI_ROLE_SLAVE);
  BTA_AvOpen(kPeer, kHndl, FALSE, 0);
  Pump();
  ASSERT_TRUE(Has(std::string("BTM_SwitchRole ") + kPeerHex + " 0"));
  bta_av_sys_rs_cback(BTA_SYS_ROLE_CHANGE, HCI_ROLE_SLAVE, 0x13, kPeer);
  Pump();
  const Report* r = Last(BTA_AV_OPEN_EVT);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data.open.status, BTA_AV_FAIL_ROLE);
  EXPECT_EQ(bdcmp(r->data.open.bd_addr, kPeer), 0);
  EXPECT_EQ(Scb()->state, BTA_AV_INIT_SST);
  EXPECT_FALSE(HasPrefix("A2D_FindService"));
}

TEST_F(AvTest, FailedRoleSwitchFailsTheOpenWithRoleStatus) {
  EnableAndRegister();
  BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Second", 7);
  Pump();
  const BD_ADDR peer2 = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
  bdcpy(bta_av_cb.p_scb[1]->peer_addr, peer2);
  bta_av_cb.conn_audio = 0x02;
  bta_av_cb.audio_open_cnt = 1;
  SetRole(HCI_ROLE_SLAVE);
  BTA_AvOpen(kPeer, kHndl, FALSE, 0);
  Pump();
  bta_av_sys_rs_cback(BTA_SYS_ROLE_CHANGE, HCI_ROLE_SLAVE, 0x13, peer2);
  Pump();
  const Report* r = Last(BTA_AV_OPEN_EVT);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data.open.status, BTA_AV_FAIL_ROLE);
  EXPECT_EQ(Scb()->state, BTA_AV_INIT_SST);
  bta_av_cb.conn_audio = 0;
  bta_av_cb.audio_open_cnt = 0;
}

TEST_F(AvTest, DisableClosesTheRemoteControlAndDeregistersTheStreams) {
  EnableAndRegister();
  OpenToOpen();
  BTA_AvDisable();
  Pump();
  EXPECT_TRUE(Has("bta_sys_deregister 18"));
  EXPECT_TRUE(Has("AVRC_Close 0"));
  EXPECT_TRUE(Has("AVDT_CloseReq 1"));
  // The close confirmation takes the signalling channel down; its loss ends
  // the stream and with it the registration.
  AvdtErr(AVDT_EVT_CLOSE_CFM, 0);
  EXPECT_TRUE(Has(std::string("AVDT_DisconnectReq ") + kPeerHex));
  bta_av_dt_cback[0](0, kPeer, AVDT_EVT_DISCONNECT_IND, nullptr);
  Pump();
  EXPECT_EQ(bta_av_cb.p_scb[0], nullptr);
  EXPECT_TRUE(Has("AVDT_RemoveStream 1"));
  EXPECT_TRUE(Has("AVDT_Deregister"));
  EXPECT_EQ(bta_av_cb.features, 0);
  EXPECT_NE(Last(BTA_AV_CLOSE_EVT), nullptr);
}

// ---------------------------------------------------------------------------
// Remote control

struct RcRow {
  const char* name;
  uint8_t ctype;
  uint8_t op;
  const char* answer;  // "" when none
  uint8_t report;      // 0xFF when none
};
void PrintTo(const RcRow& r, std::ostream* os) { *os << r.name; }
class RcMsgTest : public AvTest, public ::testing::WithParamInterface<RcRow> {};

TEST_P(RcMsgTest, PassThroughIsAnsweredAndReported) {
  const RcRow& row = GetParam();
  EnableAndRegister();
  bta_av_rc_ctrl_cback(0, AVRC_OPEN_IND_EVT, 0, kPeer);
  Pump();
  ASSERT_EQ(bta_av_cb.state, BTA_AV_OPEN_ST);
  g_reports.clear();
  avrc_msg m{};
  m.pass.hdr = {row.ctype, AVRC_SUB_PANEL, 0, AVRC_OP_PASS_THRU};
  m.pass.op_id = row.op;
  m.pass.state = AVRC_STATE_PRESS;
  bta_av_rc_msg_cback(0, 3, AVRC_OP_PASS_THRU, &m);
  Pump();
  if (row.answer[0]) {
    EXPECT_TRUE(Has(row.answer)) << row.name;
  } else {
    EXPECT_FALSE(HasPrefix("AVRC_PassRsp")) << row.name;
  }
  if (row.report == 0xFF) {
    EXPECT_TRUE(g_reports.empty()) << row.name;
  } else {
    ASSERT_EQ(g_reports.size(), 1u) << row.name;
    EXPECT_EQ(g_reports[0].event, row.report);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RcMsgTest,
    ::testing::Values(RcRow{"play", AVRC_CMD_CTRL, 0x44, "AVRC_PassRsp 0 3 ctype=09 op=44", BTA_AV_REMOTE_CMD_EVT},
                      RcRow{"backward", AVRC_CMD_CTRL, 0x4C, "AVRC_PassRsp 0 3 ctype=09 op=4c", BTA_AV_REMOTE_CMD_EVT},
                      RcRow{"volume_up", AVRC_CMD_CTRL, 0x41, "AVRC_PassRsp 0 3 ctype=08 op=41", 0xFF},
                      RcRow{"vendor_unique", AVRC_CMD_CTRL, 0x7E, "AVRC_PassRsp 0 3 ctype=08 op=7e", 0xFF},
                      RcRow{"status", AVRC_CMD_STATUS, 0x44, "AVRC_PassRsp 0 3 ctype=0a op=44", 0xFF},
                      RcRow{"accepted_answer", AVRC_RSP_ACCEPT, 0x44, "", BTA_AV_REMOTE_RSP_EVT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AvTest, ARemoteControlOnlyPeerIsBoundToItsStreamWhenItOpensOne) {
  EnableAndRegister();
  // The peer opens AVRCP on the listening channel, with no stream: LCB 3
  // and a feature search by the block's handle.
  bta_av_rc_ctrl_cback(0, AVRC_OPEN_IND_EVT, 0, kPeer);
  Pump();
  EXPECT_EQ(bta_av_cb.lcb[2].lidx, BTA_AV_RC_LIDX_ONLY);
  EXPECT_EQ(bta_av_cb.rcb[0].lidx, BTA_AV_RC_LIDX_ONLY);
  EXPECT_EQ(bta_av_cb.disc, BTA_AV_RC_DISC_RCB | 0);
  const Report* r = Last(BTA_AV_RC_OPEN_EVT);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data.rc_open.peer_features, BTA_AV_FEAT_RCCT);
  // Then it opens a stream: the channel belongs to the stream.
  OpenToOpen();
  EXPECT_EQ(Scb()->rc_handle, 0);
  EXPECT_EQ(bta_av_cb.rcb[0].shdl, 1);
  EXPECT_EQ(bta_av_cb.lcb[2].lidx, 0) << "LCB 3 freed";
  // Closing the stream closes its remote control and listens again.
  bta_av_dt_cback[0](0, kPeer, AVDT_EVT_DISCONNECT_IND, nullptr);
  Pump();
  EXPECT_TRUE(Has("AVRC_Close 0"));
  EXPECT_NE(bta_av_cb.rc_acp_handle, BTA_AV_RC_HANDLE_NONE);
}

TEST_F(AvTest, VendorCommandsAreReportedOnlyWithTheVendorFeature) {
  for (const bool vendor : {true, false}) {
    SCOPED_TRACE(vendor ? "with" : "without");
    bta_av_cb_reset();
    for (tBTA_AV_SCB*& p : bta_av_cb.p_scb) p = nullptr;
    ResetDoubles();
    g_reports.clear();
    BTA_AvEnable(0, BTA_AV_FEAT_RCTG | (vendor ? BTA_AV_FEAT_VENDOR : 0), Cback);
    Pump();
    bta_av_rc_ctrl_cback(1, AVRC_OPEN_IND_EVT, 0, kPeer);
    Pump();
    bta_av_cb.rcb[1].handle = 1;
    const uint8_t data[3] = {1, 2, 3};
    avrc_msg m{};
    m.vendor.hdr = {AVRC_CMD_CTRL, AVRC_SUB_PANEL, 0, AVRC_OP_VENDOR};
    m.vendor.company_id = 0x123456;
    m.vendor.p_vendor_data = data;
    m.vendor.vendor_len = 3;
    bta_av_rc_msg_cback(1, 2, AVRC_OP_VENDOR, &m);
    Pump();
    const Report* r = Last(BTA_AV_VENDOR_CMD_EVT);
    if (vendor) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->data.vendor_cmd.len, 3);
      EXPECT_FALSE(HasPrefix("AVRC_VendorRsp"));
    } else {
      EXPECT_EQ(r, nullptr);
      EXPECT_TRUE(Has("AVRC_VendorRsp 1 2 ctype=08 co=123456"));
    }
  }
}

TEST_F(AvTest, MetadataResponsesLoseNoBufferOnAnyPath) {
  EnableAndRegister(BTA_AV_FEAT_RCTG | BTA_AV_FEAT_RCCT | BTA_AV_FEAT_METADATA);
  const auto send = [this](uint8_t handle, int n) {
    for (int i = 0; i < n; ++i) {
      BT_HDR* p = MediaBuf(20);
      BTA_AvMetaRsp(handle, 1, AVRC_RSP_IMPL_STBL, p);
      Pump();
    }
  };
  zml::test::PoolAccounting pools;
  send(0, 10000);  // remote-control machine in INIT: freed
  EXPECT_TRUE(pools.AllReturned());
  bta_av_rc_ctrl_cback(0, AVRC_OPEN_IND_EVT, 0, kPeer);
  Pump();  // the feature search keeps its database
  pools.Snapshot();
  send(0, 10000);  // open: sent through AVRCP, which takes it
  send(3, 10);     // a block not in use
  send(9, 10);     // no block at all
  BTA_AvMetaCmd(0, 1, AVRC_CMD_STATUS, MediaBuf(20));
  Pump();
  EXPECT_TRUE(pools.AllReturned());
}

// ---------------------------------------------------------------------------
// SBC helpers

TEST(AvSbcTest, UpSamplingRepeatsAndCarriesItsPosition) {
  // Equal rates: 16-bit stereo passes unchanged.
  bta_av_sbc_init_up_sample(44100, 44100, 16, 2);
  const int16_t in[6] = {1, -1, 2, -2, 3, -3};
  int16_t out[12] = {};
  uint32_t used = 0;
  EXPECT_EQ(bta_av_sbc_up_sample(in, out, sizeof(in), sizeof(out), &used), 12);
  EXPECT_EQ(used, sizeof(in));
  EXPECT_EQ(0, std::memcmp(in, out, sizeof(in)));
  // 8-bit mono at half the rate: each sample twice, both channels.
  bta_av_sbc_init_up_sample(22050, 44100, 8, 1);
  const uint8_t in8[2] = {0x80 + 1, 0x80 - 2};
  int16_t out8[8] = {};
  EXPECT_EQ(bta_av_sbc_up_sample(in8, out8, 2, sizeof(out8), &used), 16);
  EXPECT_EQ(used, 2u);
  const int16_t want8[8] = {256, 256, 256, 256, -512, -512, -512, -512};
  EXPECT_EQ(0, std::memcmp(out8, want8, sizeof(want8)));
  // The destination fills mid-repeat: the next call writes the last frame again first.
  bta_av_sbc_init_up_sample(22050, 44100, 16, 2);
  const int16_t in2[2] = {7, 8};
  int16_t out2[2] = {};
  EXPECT_EQ(bta_av_sbc_up_sample(in2, out2, 4, 4, &used), 4);
  int16_t out3[8] = {};
  EXPECT_GT(bta_av_sbc_up_sample(in2, out3, 0, 16, &used), 0);
  EXPECT_EQ(out3[0], 7);
  EXPECT_EQ(out3[1], 8);
  EXPECT_EQ(bta_av_sbc_ups_cb.cur_pos, 0) << "no input read: position reset";
  // No converter set: nothing.
  bta_av_sbc_ups_cb.p_act = nullptr;
  EXPECT_EQ(bta_av_sbc_up_sample(in, out, sizeof(in), sizeof(out), &used), 0);
  EXPECT_EQ(used, 0u);
}

TEST(AvSbcTest, ConfigurationChecksAgainstCapabilityAndPreference) {
  const a2d_sbc_cie cap = {0x20, 0x01, 0x10, 0x04, 0x01, 53, 2};
  struct Row {
    uint8_t info[AVDT_CODEC_SIZE];
    uint8_t want;
  };
  const Row rows[] = {
      {{6, 0, 0, 0x21, 0x15, 2, 53}, 0},     {{6, 0, 0, 0x21, 0x15, 1, 53}, 0xCB},
      {{6, 0, 0, 0x11, 0x15, 2, 53}, 0xC4},  {{6, 0, 0, 0x22, 0x15, 2, 53}, 0xC6},
      {{6, 0, 0, 0x21, 0x25, 2, 53}, 0xDD},  {{6, 0, 0, 0x21, 0x19, 2, 53}, 0xC8},
      {{6, 0, 0, 0x21, 0x16, 2, 53}, 0xCA},  {{6, 0, 0, 0x21, 0x15, 2, 54}, 0xCE},
  };
  for (const Row& r : rows) EXPECT_EQ(bta_av_sbc_cfg_in_cap(r.info, &cap), r.want) << int(r.want);
  const a2d_sbc_cie low_min = {0x20, 0x01, 0x10, 0x04, 0x01, 53, 3};
  const uint8_t min2[AVDT_CODEC_SIZE] = {6, 0, 0, 0x21, 0x15, 2, 53};
  EXPECT_EQ(bta_av_sbc_cfg_in_cap(min2, &low_min), 0xCC);

  // A joint-stereo preference against a mono-only peer: 10, peer unchanged.
  uint8_t mono[AVDT_CODEC_SIZE] = {6, 0, 0, 0x28, 0xFF, 2, 53};
  uint8_t copy[AVDT_CODEC_SIZE];
  std::memcpy(copy, mono, sizeof(copy));
  EXPECT_EQ(bta_av_sbc_cfg_for_cap(mono, &cap, &cap), A2D_FAIL);
  EXPECT_EQ(0, std::memcmp(mono, copy, sizeof(copy)));
  // A peer's 250 is lowered to 53; a peer's 35 stays.
  uint8_t wide[AVDT_CODEC_SIZE] = {6, 0, 0, 0xFF, 0xFF, 2, 250};
  EXPECT_EQ(bta_av_sbc_cfg_for_cap(wide, &cap, &cap), 0);
  const uint8_t want[7] = {6, 0, 0, 0x21, 0x15, 2, 53};
  EXPECT_EQ(0, std::memcmp(wide, want, 7));
  uint8_t narrow[AVDT_CODEC_SIZE] = {6, 0, 0, 0xFF, 0xFF, 2, 35};
  EXPECT_EQ(bta_av_sbc_cfg_for_cap(narrow, &cap, &cap), 0);
  EXPECT_EQ(narrow[6], 35);
}

// ---------------------------------------------------------------------------
// Registration sharing

class ArTest : public AvTest {};

TEST_F(ArTest, ProtocolsAndRecordsAreSharedByBothUsers) {
  const avdt_reg_params reg = {672, 6, 4, 10, 0};
  bta_ar_reg_avdt(&reg, bta_av_conn_cback, BTA_ID_AV);
  bta_ar_reg_avdt(&reg, bta_av_conn_cback, BTA_ID_AV2);
  bta_ar_reg_avdt(&reg, bta_av_conn_cback, 20);  // not served
  EXPECT_EQ(Calls().Count("AVDT_Register 672 6 4 10 0"), 1u);
  bta_ar_dereg_avdt(BTA_ID_AV);
  EXPECT_EQ(Calls().Count("AVDT_Deregister"), 0u);
  bta_ar_dereg_avdt(BTA_ID_AV2);
  EXPECT_EQ(Calls().Count("AVDT_Deregister"), 1u);

  // Controller categories merged into attribute 0x0311.
  bta_ar_reg_avrc(UUID_SERVCLASS_AV_REMOTE_CONTROL, nullptr, nullptr, 0x0002, BTA_ID_AV);
  const uint32_t ct = bta_ar_cb.sdp_ct_handle;
  bta_ar_reg_avrc(UUID_SERVCLASS_AV_REMOTE_CONTROL, nullptr, nullptr, 0x0001, BTA_ID_AV2);
  char line[64];
  std::snprintf(line, sizeof(line), "SDP_AddAttribute %x 0311 0003", ct);
  EXPECT_TRUE(Has(line));
  bta_ar_dereg_avrc(UUID_SERVCLASS_AV_REMOTE_CONTROL, BTA_ID_AV);
  std::snprintf(line, sizeof(line), "SDP_AddAttribute %x 0311 0001", ct);
  EXPECT_TRUE(Has(line));
  EXPECT_EQ(bta_ar_cb.sdp_ct_handle, ct);

  // The target record belongs to its first owner.
  bta_ar_reg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, "T", nullptr, 1, BTA_ID_AV);
  const uint32_t tg = bta_ar_cb.sdp_tg_handle;
  bta_ar_reg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, "T2", nullptr, 1, BTA_ID_AV2);
  bta_ar_dereg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, BTA_ID_AV2);
  EXPECT_EQ(bta_ar_cb.sdp_tg_handle, tg);
  bta_ar_dereg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, BTA_ID_AV);
  EXPECT_EQ(bta_ar_cb.sdp_tg_handle, 0u);
  // Categories 0 make no record.
  const size_t adds = Calls().Lines().size();
  bta_ar_reg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, "T", nullptr, 0, BTA_ID_AV);
  EXPECT_EQ(Calls().Lines().size(), adds);
}

}  // namespace
}  // namespace av_test
