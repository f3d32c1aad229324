// The FM transmitter adapter over doubles of the framework-interface server
// and the module's API: each request's checks and conversions (the calls
// the module receives, or none for a refused request), the event blocks
// built from the module's callback, and which attached client gets them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_fmtx.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "adaptation/zml-if/server/zml_ifs_ids.h"
#include "app/fmtx/bta_fmtx_api.h"

std::atomic<uint8_t> appl_trace_level{0};
void LogMsg(uint32_t, const char*, ...) {}

namespace {
// One formatted line for each API call the doubles below receive, so a test compares both the
// number of calls and their converted arguments as text.
std::vector<std::string> g_calls;
struct SentMsg {
  int handle;
  uint16_t id;
  std::vector<uint8_t> p;
};
std::vector<SentMsg> g_sent;
// The length the server double reports for the current request. The control callback gets only a
// pointer, so a test sets this before it calls g_ctrl.
uint16_t g_param_len;
// The adapter's control callback, caught when it registers. Tests call it in the server's place,
// for requests as well as for attach and detach.
tZMLIF_CTRL_CB g_ctrl;
// Both integers are handed to snprintf whatever the format uses; arguments beyond the format's
// conversions are ignored, so one helper serves calls with none, one or two values.
void call(const char* fmt, int a = 0, int b = 0) {
  char s[64];
  std::snprintf(s, sizeof s, fmt, a, b);
  g_calls.emplace_back(s);
}
}  // namespace

int ZML_IF_RegisterSubSystemMultiClnt(uint16_t sub, tZMLIF_DATA_CB, tZMLIF_CTRL_CB cb) {
  EXPECT_EQ(sub, ZMLIF_SUB_FMTX);
  g_ctrl = cb;
  return 0;
}
uint16_t ZML_IF_CtrlParamLen() { return g_param_len; }
int ZML_IF_CtrlSend(int handle, uint16_t sub, uint16_t id, const void* p, uint16_t len) {
  EXPECT_EQ(sub, ZMLIF_SUB_FMTX);
  // The block is copied, so the tests can examine it after the adapter's own buffer has gone or
  // been reused.
  g_sent.push_back({handle, id, std::vector<uint8_t>(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + len)});
  return 0;
}
void BTA_FmtxEnable(tBTA_FMTX_CBACK) { call("enable"); }
void BTA_FmtxDisable() { call("disable"); }
void BTA_FmtxPower(uint8_t on) { call("power %d", on); }
void BTA_FmtxSetFreq(uint16_t f) { call("freq %d", f); }
void BTA_FmtxConfig(uint8_t t, uint8_t v) { call("cfg %d 0x%02x", t, v); }
void BTA_FmtxMute(uint8_t m) { call("mute %d", m); }
void BTA_FmtxGetIntfNotif(uint8_t m) { call("intf %d", m); }
void BTA_FmtxBestChnls(uint8_t n, uint8_t o) { call("bchnl %d %d", n, o); }
void BTA_FmtxRdsInit(uint8_t mode, const tBTA_FMTX_RDS_PARAMS* p) {
  // The null and non-null cases give different lines: "rdsinit 1" without parameters, "rdsinit 1
  // pi 0xc0de" with them. That way a row also proves which pointer the adapter passed.
  call(p ? "rdsinit %d pi 0x%04x" : "rdsinit %d", mode, p ? p->pi : 0);
}
void BTA_FmtxRdsAutoUpdate(uint8_t type, const uint8_t* d) { call("rdsupd %d %d", type, d[0]); }
void BTA_FmtxRdsRawData(uint16_t len, const uint8_t*) { call("raw %d", len); }
void BTA_FmtxAbortChnlScan() { call("abort"); }
// Records the last of the 16 coefficients, which shows that the adapter's pointer starts just
// after the mode byte; -1 stands for a null pointer.
void BTA_FmtxAudioChirp(uint8_t mode, const uint8_t* c) { call("chirp %d %d", mode, c ? c[15] : -1); }

namespace {

struct ReqRow {
  const char* name;
  uint16_t id;
  std::vector<uint8_t> params;
  const char* want;  // "" none
};
// Makes gtest print a failing row by its name and not as a dump of its bytes.
void PrintTo(const ReqRow& r, std::ostream* os) { *os << r.name; }
class FmtxAdapterReqTest : public ::testing::TestWithParam<ReqRow> {
 protected:
  // Every line the adapter writes goes through the log, none to standard output.
  void SetUp() override { testing::internal::CaptureStdout(); }
  void TearDown() override {
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "every line of the adapter is a log line";
  }
};

// Builds the five parameter bytes of a configuration request: the type, then the value as 32 bits,
// low byte first. For -6 the value bytes are FA FF FF FF.
std::vector<uint8_t> cfg(uint8_t type, int32_t v) {
  const uint32_t x = uint32_t(v);
  return {type, uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
}

TEST_P(FmtxAdapterReqTest, RequestBecomesOneApiCallOrNone) {
  const ReqRow& row = GetParam();
  btapp_fmtx_init();
  ASSERT_NE(g_ctrl, nullptr);
  // Cleared after the init, so that only calls caused by the request itself are counted.
  g_calls.clear();
  std::vector<uint8_t> p = row.params;
  // The length is taken before the padding is added. A frequency request of one byte, 0x52,
  // therefore reports length 1 although an 0xEE follows, and an adapter that ignored the length
  // would pass on 0xEE52.
  g_param_len = uint16_t(p.size());
  p.resize(p.size() + 8, 0xEE);  // what follows in the receive buffer is not the request's
  g_ctrl(7, row.id, p.data());
  if (*row.want == 0) {
    // The streamed part is evaluated only when the expectation fails, so front() is not reached on
    // an empty list.
    EXPECT_TRUE(g_calls.empty()) << g_calls.front();
  } else {
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], row.want);
  }
}

// Limits are tested in pairs where they matter: -24 dB is taken and -25 refused, volume 3 is taken
// and 4 refused. Multi-byte values arrive low byte first, so 0x52, 0x26 is 0x2652 = 9810. Some
// values are adjusted and not refused: a scan for 200 channels becomes 40, and mask 5 loses bit 2
// and becomes 1, while mask 4 has nothing left and is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, FmtxAdapterReqTest,
    ::testing::Values(
        ReqRow{"PowerMinus6dB", ZMLIF_FMTX_CONFIG, cfg(0, -6), "cfg 0 0x12"},
        ReqRow{"Power0dB", ZMLIF_FMTX_CONFIG, cfg(0, 0), "cfg 0 0x00"},
        ReqRow{"PowerMinus24dB", ZMLIF_FMTX_CONFIG, cfg(0, -24), "cfg 0 0xff"},
        ReqRow{"PowerMinus25dBRefused", ZMLIF_FMTX_CONFIG, cfg(0, -25), ""},
        ReqRow{"PowerPlus1dBRefused", ZMLIF_FMTX_CONFIG, cfg(0, 1), ""},
        ReqRow{"AudioMode0IsStereoBit", ZMLIF_FMTX_CONFIG, cfg(1, 0), "cfg 1 0x02"},
        ReqRow{"AudioMode1", ZMLIF_FMTX_CONFIG, cfg(1, 1), "cfg 1 0x00"},
        ReqRow{"Volume3", ZMLIF_FMTX_CONFIG, cfg(2, 3), "cfg 2 0x03"},
        ReqRow{"Volume4Refused", ZMLIF_FMTX_CONFIG, cfg(2, 4), ""},
        ReqRow{"Region2Refused", ZMLIF_FMTX_CONFIG, cfg(3, 2), ""},
        ReqRow{"Bandwidth2", ZMLIF_FMTX_CONFIG, cfg(4, 2), "cfg 4 0x02"},
        ReqRow{"Preemphasis2", ZMLIF_FMTX_CONFIG, cfg(5, 2), "cfg 5 0x20"},
        ReqRow{"AudioPath3Refused", ZMLIF_FMTX_CONFIG, cfg(6, 3), ""},
        ReqRow{"ConfigType7Refused", ZMLIF_FMTX_CONFIG, cfg(7, 0), ""},
        ReqRow{"ConfigShortRefused", ZMLIF_FMTX_CONFIG, {0, 0xFA}, ""},
        ReqRow{"Mute0Mutes", ZMLIF_FMTX_SETMUTE, {0}, "mute 1"},
        ReqRow{"Mute1Unmutes", ZMLIF_FMTX_SETMUTE, {1}, "mute 0"},
        ReqRow{"Mute3", ZMLIF_FMTX_SETMUTE, {3}, "mute 4"},
        ReqRow{"Mute4Refused", ZMLIF_FMTX_SETMUTE, {4}, ""},
        ReqRow{"Mask5BecomesRssi", ZMLIF_FMTX_INTF_NOTIF, {0x05}, "intf 1"},
        ReqRow{"Mask4Refused", ZMLIF_FMTX_INTF_NOTIF, {0x04}, ""},
        ReqRow{"Mask0Stops", ZMLIF_FMTX_INTF_NOTIF, {0}, "intf 0"},
        ReqRow{"Scan200For40", ZMLIF_FMTX_SEARCH_BEST_CHANS, {200, 1}, "bchnl 40 1"},
        ReqRow{"Scan41For40", ZMLIF_FMTX_SEARCH_BEST_CHANS, {41, 0}, "bchnl 40 0"},
        ReqRow{"Scan40Kept", ZMLIF_FMTX_SEARCH_BEST_CHANS, {40, 1}, "bchnl 40 1"},
        ReqRow{"Frequency", ZMLIF_FMTX_TXFREQ, {0x52, 0x26}, "freq 9810"},
        ReqRow{"FrequencyShortRefused", ZMLIF_FMTX_TXFREQ, {0x52}, ""},
        ReqRow{"PowerOn", ZMLIF_FMTX_TXPOWER, {1}, "power 1"},
        ReqRow{"Chirp", ZMLIF_FMTX_AUDIO_CHIRP, {2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "chirp 2 15"},
        ReqRow{"ChirpShortRefused", ZMLIF_FMTX_AUDIO_CHIRP, {2, 0, 1}, ""},
        ReqRow{"RdsInitWithoutParams", ZMLIF_FMTX_RDS_INIT, {1}, "rdsinit 1"},
        ReqRow{"RdsInitWithParams", ZMLIF_FMTX_RDS_INIT,
               {1, 'Z', 'M', 'L', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 8, 5, 0xDE, 0xC0},
               "rdsinit 1 pi 0xc0de"},
        ReqRow{"RdsUpdatePty", ZMLIF_FMTX_RDS_UPDATE, {5, 9}, "rdsupd 5 9"},
        ReqRow{"RdsRaw", ZMLIF_FMTX_RDS_RAW, {1, 2, 3, 4, 5, 6, 7, 8}, "raw 8"},
        ReqRow{"Abort", ZMLIF_FMTX_ABORT_SEARCH, {}, "abort"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FmtxAdapterEvents, EventsGoToTheLastAttachedClientStillAttached) {
  btapp_fmtx_init();
  g_sent.clear();
  tBTA_FMTX_EVT_DATA d{};
  d.value = 1;
  fmtx_api_cback(BTA_FMTX_POWER_EVT, &d);
  EXPECT_TRUE(g_sent.empty());  // nobody attached: dropped
  g_param_len = 4;
  // Client 12 attaches last and gets the first event. Once it detaches, the next event falls back
  // to 11, and after 11 has gone the last one is dropped, which leaves two blocks sent.
  g_ctrl(11, ZMLIF_SUBSYSTEM_ATTACHED, nullptr);
  g_ctrl(12, ZMLIF_SUBSYSTEM_ATTACHED, nullptr);
  fmtx_api_cback(BTA_FMTX_POWER_EVT, &d);
  g_ctrl(12, ZMLIF_SUBSYSTEM_DETACHED, nullptr);
  fmtx_api_cback(BTA_FMTX_POWER_EVT, &d);
  g_ctrl(11, ZMLIF_SUBSYSTEM_DETACHED, nullptr);
  fmtx_api_cback(BTA_FMTX_POWER_EVT, &d);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0].handle, 12);
  EXPECT_EQ(g_sent[1].handle, 11);
  EXPECT_EQ(g_sent[0].id, ZMLIF_FMTX_POWER_EVT);
  ASSERT_EQ(g_sent[0].p.size(), 323u);
  EXPECT_EQ(g_sent[0].p[1], 1);
}

TEST(FmtxAdapterEvents, BestChannelBlockHoldsAtMost40Channels) {
  btapp_fmtx_init();
  g_ctrl(5, ZMLIF_SUBSYSTEM_ATTACHED, nullptr);
  g_sent.clear();
  std::vector<tBTA_FMTX_CHNL> list(45);
  // Frequencies rise and RSSI values fall with the index, so each entry is recognisable by its
  // place: entry 39 is 9140 with 81, and entries 40 to 44 must not appear.
  for (size_t i = 0; i < list.size(); ++i) list[i] = {uint16_t(8750 + 10 * i), uint8_t(120 - i), 0};
  tBTA_FMTX_BCHNL_DATA b{};
  b.count = 45;
  b.p_list = list.data();
  fmtx_api_cback(BTA_FMTX_BCHNL_EVT, &b);
  ASSERT_EQ(g_sent.size(), 1u);
  const std::vector<uint8_t>& p = g_sent[0].p;
  // Three bytes of status and count, 40 frequency fields of four bytes from offset 3 and 40 RSSI
  // fields of four bytes from offset 163 would make 323; the block ends one byte earlier. The last
  // RSSI field starts at 163 + 156 = 319 and so has bytes 319 to 321.
  ASSERT_EQ(p.size(), 322u);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1] | p[2] << 8, 40);
  EXPECT_EQ(p[3] | p[4] << 8, 8750);
  EXPECT_EQ(p[3 + 4 * 39] | p[4 + 4 * 39] << 8, 8750 + 390);
  EXPECT_EQ(p[163], 120);
  EXPECT_EQ(p[163 + 4 * 39], 120 - 39);  // the last field travels with its three low bytes
  // Leaves no client attached behind this test, since the adapter's client list outlives a single
  // test.
  g_ctrl(5, ZMLIF_SUBSYSTEM_DETACHED, nullptr);
}

}  // namespace
