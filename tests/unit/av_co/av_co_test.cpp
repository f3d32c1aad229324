// The AV codec call-outs: the configuration chosen from a sink's endpoints
// (a refused endpoint is never chosen, also when an earlier connection left
// its records behind), a peer's configuration checked against the
// capability with the reconfiguration flag, and media packets with their
// time stamps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <string>

#include "adaptation/btapp/btapp_av.h"
#include "adaptation/btapp/btapp_av_codec.h"
#include "app/av/bta_av_api.h"
#include "main/trace.h"
#include "stack/a2d/a2d_api.h"
#include "tests/support/pool_check.h"
#include "transport/hcilp.h"

// ---------------------------------------------------------------- stand-ins
std::atomic<uint8_t> appl_trace_level{0};
// Tracing is reduced to nothing: the format arguments are dropped unread, so the tests judge
// results and never the trace text.
void LogMsg(uint32_t, const char*, ...) {}
// The application's control block, defined here because the test links without the module that
// owns it. The call-outs keep their chosen codec records in it, which lets a test read the choice
// directly.
tBTUI_AV_CB btui_av_cb;
namespace {
// Packets waiting to be handed out by btui_codec_readbuf. The queue owns them until they are
// popped; after that the receiver has to free them.
std::deque<BT_HDR*> g_packets;
// The last answer given through bta_av_ci_setconfig. Later answers overwrite the fields and only
// calls adds up, so a check has to follow the call it is about.
struct CiSetconfig {
  int calls = 0;
  uint8_t err = 0, category = 0, num_seid = 0, recfg = 0;
  uint8_t seids[4] = {};
} g_ci;
tBTUI_PCM_FORMAT g_format{44100, 2};  // what the engine's settings give
}  // namespace
void btui_codec_init() {}
tBTUI_PCM_FORMAT btui_codec_pcm_format() { return g_format; }
void btui_av_sbc_codec_init(const uint8_t*, uint16_t) {}
void btui_codec_start(uint8_t) {}
void btui_codec_stop() {}
void btui_codec_close() {}
// Hands over the oldest packet together with its ownership. An empty queue gives nullptr, the sign
// that the encoder has nothing ready.
BT_HDR* btui_codec_readbuf(uint8_t) {
  if (g_packets.empty()) return nullptr;
  BT_HDR* p = g_packets.front();
  g_packets.pop_front();
  return p;
}
uint32_t btui_codec_take_dropped_samples() { return 0; }
BOOLEAN btapp_HCILP_Enable(uint8_t, tHCISU_CMPL_CBACK) { return TRUE; }
BOOLEAN HCILP_WakeupBTDevice() { return TRUE; }
void bta_av_ci_setconfig(uint8_t, uint8_t err, uint8_t category, uint8_t num_seid, const uint8_t* p_seid,
                         BOOLEAN recfg) {
  g_ci.calls++;
  g_ci.err = err;
  g_ci.category = category;
  g_ci.num_seid = num_seid;
  // Two bounds: num_seid keeps the loop from touching p_seid when there are no endpoints, and 4
  // keeps a longer list from overrunning seids. num_seid itself is recorded uncut.
  for (uint8_t i = 0; i < num_seid && i < 4; ++i) g_ci.seids[i] = p_seid[i];
  g_ci.recfg = recfg;
}

// The audio call-outs are declared by hand, and outside the unnamed namespace: inside it they
// would name separate local functions and fail to link.
BOOLEAN bta_av_co_audio_init(uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t);
void bta_av_co_audio_disc_res(uint8_t, uint8_t, uint8_t, const BD_ADDR);
uint8_t bta_av_co_audio_getconfig(uint8_t, uint8_t, uint8_t*, uint8_t*, uint8_t, uint8_t*, uint8_t*);
void bta_av_co_audio_setconfig(uint8_t, uint8_t, const uint8_t*, uint8_t, const BD_ADDR, uint8_t, const uint8_t*);
void bta_av_co_audio_open(uint8_t, uint8_t, const uint8_t*, uint16_t);
void bta_av_co_audio_close(uint8_t, uint8_t, uint16_t);
BT_HDR* bta_av_co_audio_src_data_path(uint8_t, uint32_t*, uint32_t*);

namespace {

const BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
// Byte 0 is the count of bytes that follow, so 7 bytes matter and the rest stay zero. In byte 3
// the high half holds the rates and the low half the channel modes: 0x2F is 44.1 kHz (0x20) with
// all four modes (0x0F), and 0x1F below is 48 kHz (0x10) with the same modes.
constexpr uint8_t kCaps44[AVDT_CODEC_SIZE] = {6, 0, 0, 0x2F, 0xFF, 2, 53};
constexpr uint8_t kCaps48[AVDT_CODEC_SIZE] = {6, 0, 0, 0x1F, 0xFF, 2, 53};
// The one setting expected out of kCaps44: 0x2F narrows to 0x21, 44.1 kHz with joint stereo, and
// 0xFF to 0x15, one bit each for blocks, subbands and allocation. The bitpool range 2 to 53 is
// kept.
constexpr uint8_t kChosen[AVDT_CODEC_SIZE] = {6, 0, 0, 0x21, 0x15, 2, 53};

class AvCoTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // The control block is global, so without this a choice recorded by one test would be found by
    // the next.
    std::memset(&btui_av_cb, 0, sizeof(btui_av_cb));
    g_ci = CiSetconfig{};
    uint8_t type = 0, info[AVDT_CODEC_SIZE] = {}, np = 0, prot[AVDT_PROTECT_SIZE];
    ASSERT_TRUE(bta_av_co_audio_init(&type, info, &np, prot, 0));
    // Init is asked index by index; FALSE for index 1 is what ends the list of endpoints.
    EXPECT_FALSE(bta_av_co_audio_init(&type, info, &np, prot, 1)) << "one endpoint only";
    // No stream has been opened at this point, so close has to cope with that.
    bta_av_co_audio_close(0x41, 0, 0);
  }
  void TearDown() override {
    // Normally empty here. Packets remain when a test stops early at a failed assertion, and they
    // have to go back to their pool while the base fixture is still up.
    for (BT_HDR* p : g_packets) GKI_freebuf(p);
    g_packets.clear();
    KernelTest::TearDown();
  }
  // getconfig for the endpoint at idx with the sink's capabilities caps.
  uint8_t GetConfig(const uint8_t* caps, uint8_t idx, uint8_t seid, uint8_t* out) {
    // getconfig works in place: the buffer goes in as the sink's capability and comes back as the
    // configuration. The copy keeps the constant capabilities intact for the next call.
    std::memcpy(out, caps, AVDT_CODEC_SIZE);
    uint8_t np = 0, prot[AVDT_PROTECT_SIZE];
    // idx is passed by the address of this helper's own copy, so a change made to it by the
    // call-out does not reach the test.
    return bta_av_co_audio_getconfig(0x41, 0, out, &idx, seid, &np, prot);
  }
};

TEST_F(AvCoTest, ARefusedEndpointIsNeverChosenNotEvenWithAnEarlierConnectionsRecords) {
  uint8_t cfg[AVDT_CODEC_SIZE];
  // The second round starts with the records of the first still in btui_av_cb, the case in which a
  // stale choice could be mistaken for a fresh one.
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection == 0 ? "first connection" : "second connection");
    // The sink offers 48 kHz only on its first endpoint, 44.1 kHz on its second.
    bta_av_co_audio_disc_res(0x41, 2, 2, kPeer);
    EXPECT_EQ(GetConfig(kCaps48, 0, 1, cfg), A2D_FAIL);
    // The refused call must leave the state as it was: 0 after the clearing in SetUp, 1 in the
    // second round because the first one ended in a choice. The return value alone therefore tells
    // whether this endpoint was taken.
    EXPECT_EQ(btui_av_cb.codec_info_state, connection == 0 ? 0 : 1);
    EXPECT_EQ(GetConfig(kCaps44, 1, 2, cfg), A2D_SUCCESS);
    EXPECT_EQ(0, std::memcmp(cfg, kChosen, 7));
    // The index recorded is that of the endpoint that was accepted, not of the one asked first.
    EXPECT_EQ(btui_av_cb.sep_info_idx, 1);
    EXPECT_EQ(0, std::memcmp(btui_av_cb.cur_codec_info, kChosen, 7));
  }
  // 44.1 kHz first: the first endpoint is chosen at once.
  bta_av_co_audio_disc_res(0x41, 2, 2, kPeer);
  EXPECT_EQ(GetConfig(kCaps44, 0, 1, cfg), A2D_SUCCESS);
  // sep_info_idx was 1 after both rounds, so 0 shows that it is written anew with each choice.
  EXPECT_EQ(btui_av_cb.sep_info_idx, 0);
}

// The upper bitpool limit is the lower of the peer's and the endpoint's own 53: a peer limit of 35
// gives 35, and 250 gives 53. The capabilities set every rate and mode bit, so only the bitpool
// can make a difference.
TEST_F(AvCoTest, BitpoolRangeOfTheChoiceFollowsThePeer) {
  uint8_t cfg[AVDT_CODEC_SIZE];
  const uint8_t caps35[AVDT_CODEC_SIZE] = {6, 0, 0, 0xFF, 0xFF, 2, 35};
  const uint8_t caps250[AVDT_CODEC_SIZE] = {6, 0, 0, 0xFF, 0xFF, 2, 250};
  bta_av_co_audio_disc_res(0x41, 1, 1, kPeer);
  ASSERT_EQ(GetConfig(caps35, 0, 1, cfg), A2D_SUCCESS);
  EXPECT_EQ(cfg[6], 35);
  bta_av_co_audio_disc_res(0x41, 1, 1, kPeer);
  ASSERT_EQ(GetConfig(caps250, 0, 1, cfg), A2D_SUCCESS);
  EXPECT_EQ(cfg[6], 53);
}

// One configuration sent by the peer and the answer it must get. info holds just the 7 bytes that
// count for SBC; the test pads them with zeros to the full codec size.
struct SetconfigRow {
  const char* name;
  uint8_t codec_type;
  uint8_t info[7];
  uint8_t num_protect;
  uint8_t err, category, recfg;
};
// Makes a failing row print its name instead of raw bytes. googletest finds it by
// argument-dependent lookup, so it has to stay in the namespace of the row type.
void PrintTo(const SetconfigRow& r, std::ostream* os) { *os << r.name; }
class AvCoSetconfigTest : public AvCoTest, public ::testing::WithParamInterface<SetconfigRow> {};

TEST_P(AvCoSetconfigTest, ThePeersConfigurationIsAnswered) {
  const SetconfigRow& r = GetParam();
  uint8_t info[AVDT_CODEC_SIZE] = {};
  std::memcpy(info, r.info, sizeof(r.info));
  // The protection pointer is null even in the row with num_protect 1, so the refusal has to come
  // from the count alone.
  bta_av_co_audio_setconfig(0x41, r.codec_type, info, 1, kPeer, r.num_protect, nullptr);
  // Checked first and fatally: with no answer the zeros in g_ci would pass for an accepted
  // configuration.
  ASSERT_EQ(g_ci.calls, 1);
  EXPECT_EQ(g_ci.err, r.err);
  EXPECT_EQ(g_ci.category, r.category);
  EXPECT_EQ(g_ci.recfg, r.recfg);
}

// The first two rows differ only in the upper bitpool, 32 against 53: both are accepted, but the
// second raises the reconfiguration flag. The content protection row repeats the accepted bytes of
// own_range, so num_protect is the only cause of its refusal.
INSTANTIATE_TEST_SUITE_P(
    Rows, AvCoSetconfigTest,
    ::testing::Values(SetconfigRow{"own_range", 0, {6, 0, 0, 0x21, 0x15, 2, 32}, 0, 0, 0, 0},
                      SetconfigRow{"wider_range_needs_reconfiguration", 0, {6, 0, 0, 0x21, 0x15, 2, 53}, 0, 0, 0, 1},
                      SetconfigRow{"48k", 0, {6, 0, 0, 0x11, 0x15, 2, 53}, 0, 0xC4, 7, 1},
                      SetconfigRow{"content_protection", 0, {6, 0, 0, 0x21, 0x15, 2, 32}, 1, 0xE0, 4, 0},
                      SetconfigRow{"not_sbc", 2, {6, 0, 2, 0, 0, 0, 0}, 0, A2D_FAIL, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The endpoint offers the framework's PCM format and nothing else: its
// capability, the choice from a sink that takes every format, and a peer's
// configuration of another rate or mode refused.
struct FormatRow {
  const char* name;
  tBTUI_PCM_FORMAT format;
  uint8_t freq_mode;  // byte 3 of the capability and of the choice
  uint8_t other[7];   // a peer's configuration outside it
  uint8_t other_err;
};
void PrintTo(const FormatRow& r, std::ostream* os) { *os << r.name; }
class AvCoFormatTest : public AvCoTest, public ::testing::WithParamInterface<FormatRow> {
 protected:
  void SetUp() override {
    // Has to precede the base SetUp, which already calls bta_av_co_audio_init and with it builds
    // the capability from this format.
    g_format = GetParam().format;
    AvCoTest::SetUp();
  }
  void TearDown() override {
    // g_format outlives the fixture, and the tests in the other fixtures count on 44.1 kHz stereo.
    g_format = {44100, 2};
    AvCoTest::TearDown();
  }
};

TEST_P(AvCoFormatTest, TheEndpointOffersTheFrameworksPcmFormat) {
  const FormatRow& r = GetParam();
  uint8_t type = 0, info[AVDT_CODEC_SIZE] = {}, np = 0, prot[AVDT_PROTECT_SIZE];
  // Asked again because the capability returned during SetUp went into a local buffer there.
  ASSERT_TRUE(bta_av_co_audio_init(&type, info, &np, prot, 0));
  EXPECT_EQ(info[3], r.freq_mode);
  uint8_t cfg[AVDT_CODEC_SIZE];
  // 0x3F sets both rates and all four channel modes, so whatever narrows the choice must come from
  // the endpoint's own format.
  const uint8_t every[AVDT_CODEC_SIZE] = {6, 0, 0, 0x3F, 0xFF, 2, 53};
  bta_av_co_audio_disc_res(0x41, 1, 1, kPeer);
  ASSERT_EQ(GetConfig(every, 0, 1, cfg), A2D_SUCCESS);
  EXPECT_EQ(cfg[3], r.freq_mode);
  uint8_t own[AVDT_CODEC_SIZE] = {6, 0, 0, r.freq_mode, 0x15, 2, 53};
  bta_av_co_audio_setconfig(0x41, 0, own, 1, kPeer, 0, nullptr);
  EXPECT_EQ(g_ci.err, 0);
  uint8_t other[AVDT_CODEC_SIZE] = {};
  std::memcpy(other, r.other, sizeof(r.other));
  bta_av_co_audio_setconfig(0x41, 0, other, 1, kPeer, 0, nullptr);
  EXPECT_EQ(g_ci.err, r.other_err);
}

// With the rate kept and the mode changed the answer is 0xC6: stereo44 is sent 0x28, where 0x20
// matches but the mode is mono. With another rate it is 0xC4, as when stereo48 is sent 0x21.
INSTANTIATE_TEST_SUITE_P(
    Rows, AvCoFormatTest,
    ::testing::Values(FormatRow{"stereo44", {44100, 2}, 0x21, {6, 0, 0, 0x28, 0x15, 2, 53}, 0xC6},
                      FormatRow{"stereo48", {48000, 2}, 0x11, {6, 0, 0, 0x21, 0x15, 2, 53}, 0xC4},
                      FormatRow{"mono44", {44100, 1}, 0x28, {6, 0, 0, 0x21, 0x15, 2, 53}, 0xC6},
                      FormatRow{"mono48", {48000, 1}, 0x18, {6, 0, 0, 0x28, 0x15, 2, 53}, 0xC4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AvCoTest, TimeStampsAdvanceByTheSamplesOfEachPacket) {
  bta_av_co_audio_open(0x41, 0, kChosen, 660);
  for (int i = 0; i < 2; ++i) {
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + 64));
    // The 26 bytes in front leave room to put the payload header before the data without moving
    // it.
    p->offset = 26;
    p->len = 20;
    p->layer_specific = 7;   // frames
    p->event = 7 * 16 * 8;   // samples
    g_packets.push_back(p);
  }
  uint32_t len = 0, ts = 0;
  // A stamp belongs to the first sample of its packet: the first one gets 0, and its 7 * 16 * 8 =
  // 896 samples count only for the second.
  for (uint32_t want : {0u, 896u}) {
    BT_HDR* p = bta_av_co_audio_src_data_path(0, &len, &ts);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ts, want);
    // The 20 bytes of data plus the one-byte payload header.
    EXPECT_EQ(len, 21u);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(p + 1)[p->offset], 7) << "payload header with the frame count";
    GKI_freebuf(p);
  }
  EXPECT_EQ(bta_av_co_audio_src_data_path(0, &len, &ts), nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Video call-outs: one H.263 baseline endpoint at level 10; a sink's
// capability is served when it holds that codec and level, and a peer's
// configuration is answered at once, taken or refused with the category
// that failed.

namespace {

// Three bytes follow the length: 0x10 for video media, 0x01 for the codec and 0x80, the bit for
// level 10.
constexpr uint8_t kH263[AVDT_CODEC_SIZE] = {3, 0x10, 0x01, 0x80};

struct VideoRow {
  const char* name;
  uint8_t codec_type;
  uint8_t info[4];
  uint8_t num_protect;
  uint8_t getconfig;  // 0 served, 10 not
  uint8_t err, category;
};
void PrintTo(const VideoRow& r, std::ostream* os) { *os << r.name; }
class AvCoVideoTest : public AvCoTest, public ::testing::WithParamInterface<VideoRow> {};

TEST_F(AvCoTest, TheVideoEndpointIsOneH263BaselineSource) {
  // type and np start with values that differ from the expected ones, so the checks below prove
  // that init writes them.
  uint8_t type = 0xFF, info[AVDT_CODEC_SIZE] = {}, np = 7, prot[AVDT_PROTECT_SIZE];
  ASSERT_TRUE(bta_av_co_video_init(&type, info, &np, prot, 0));
  EXPECT_EQ(type, BTA_AV_VIDEO_CT_H263_BASELINE);
  EXPECT_EQ(np, 0);
  // Compares the full size, so the bytes behind the four used ones must come back as zero.
  EXPECT_EQ(0, std::memcmp(info, kH263, AVDT_CODEC_SIZE));
  EXPECT_FALSE(bta_av_co_video_init(&type, info, &np, prot, 1)) << "one endpoint only";
  uint32_t len = 0, ts = 0;
  EXPECT_EQ(bta_av_co_video_src_data_path(BTA_AV_VIDEO_CT_H263_BASELINE, &len, &ts), nullptr);
  EXPECT_EQ(bta_av_vdp_cos.init, &bta_av_co_video_init);
  EXPECT_EQ(bta_av_vdp_cos.setconfig, &bta_av_co_video_setconfig);
}

TEST_P(AvCoVideoTest, TheSinksCapabilityAndThePeersConfigurationAreAnswered) {
  const VideoRow& r = GetParam();
  uint8_t info[AVDT_CODEC_SIZE] = {};
  std::memcpy(info, r.info, sizeof(r.info));
  uint8_t idx = 0, np = 0, prot[AVDT_PROTECT_SIZE];
  EXPECT_EQ(bta_av_co_video_getconfig(0x81, r.codec_type, info, &idx, 1, &np, prot), r.getconfig);
  if (r.getconfig == 0) {
    EXPECT_EQ(0, std::memcmp(info, kH263, AVDT_CODEC_SIZE)) << "level 10 only is configured";
  }
  // getconfig may have replaced info with the chosen configuration, so the peer's bytes are
  // restored before they serve as its request.
  std::memcpy(info, r.info, sizeof(r.info));
  bta_av_co_video_setconfig(0x81, r.codec_type, info, 1, kPeer, r.num_protect, nullptr);
  ASSERT_EQ(g_ci.calls, 1);
  EXPECT_EQ(g_ci.err, r.err);
  EXPECT_EQ(g_ci.category, r.category);
  EXPECT_EQ(g_ci.num_seid, 0);
  EXPECT_EQ(g_ci.recfg, 0);
}

// no_level_octet keeps the 0x80 in its fourth byte but gives a length of 2, so the length has to
// be honoured. content_protection is served by getconfig, which is not told of num_protect, and
// refused only by setconfig.
INSTANTIATE_TEST_SUITE_P(
    Rows, AvCoVideoTest,
    ::testing::Values(VideoRow{"level_10", 1, {3, 0x10, 0x01, 0x80}, 0, 0, 0, 0},
                      VideoRow{"levels_10_20_30", 1, {3, 0x10, 0x01, 0xE0}, 0, 0, 0, 0},
                      VideoRow{"level_20_only", 1, {3, 0x10, 0x01, 0x40}, 0, A2D_FAIL, AVDT_ERR_UNSUP_CFG, 7},
                      VideoRow{"mpeg4", 2, {3, 0x10, 0x02, 0x80}, 0, A2D_FAIL, AVDT_ERR_UNSUP_CFG, 7},
                      VideoRow{"audio_media", 1, {3, 0x00, 0x01, 0x80}, 0, A2D_FAIL, AVDT_ERR_UNSUP_CFG, 7},
                      VideoRow{"no_level_octet", 1, {2, 0x10, 0x01, 0x80}, 0, A2D_FAIL, AVDT_ERR_UNSUP_CFG, 7},
                      VideoRow{"content_protection", 1, {3, 0x10, 0x01, 0x80}, 1, 0, AVDT_ERR_UNSUP_CFG, 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
