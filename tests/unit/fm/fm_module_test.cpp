// The FM receiver module over doubles that stand where the stack stands:
// the device manager's vendor command (each 0xFC15 answered by the chip
// model's FM core, or refused for want of a buffer), the interrupt events
// the core raises, the stack task's quick timers and the system manager's
// mailbox. What is tested: one command in flight at a time, completions
// matched to the command outstanding, and operations that fail ending at
// once with their status, the ring emptied and the module usable again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/fm/bta_fm_int.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_dev.h"
#include "stack/btu/btu.h"
#include "tests/support/pool_check.h"
#include "tests/support/pool_hog.h"
#include "tools/chipmodel/fm_core.h"

// ---------------------------------------------------------------------------
// Doubles

std::atomic<uint8_t> appl_trace_level{0};
void LogMsg(uint32_t, const char*, ...) {}

namespace {

struct Sent {
  std::vector<uint8_t> params;
  tBTM_VSC_CMPL_CB cb;
};
std::deque<Sent> g_sent;         // commands the module sent, not yet answered
std::vector<std::vector<uint8_t>> g_history;
std::deque<BT_HDR*> g_mbox;       // the system manager's mailbox
const tBTA_SYS_REG* g_reg;
tBTM_VS_EVT_CB g_vse;
uint16_t g_lmp_subversion;
bool g_refuse_send;              // BTM_VendorSpecificCommand finds no buffer
std::vector<timer_list_ent*> g_timers;

struct Report {
  uint8_t event;
  tBTA_FM_EVT_DATA rec;
};
std::vector<Report> g_reports;
void cback(uint8_t event, void* p) {
  Report r{event, {}};
  if (p) std::memcpy(&r.rec, p, event == BTA_FM_SEARCH_EVT ? sizeof(tBTA_FM_SEARCH_DATA) : sizeof(r.rec));
  g_reports.push_back(r);
}

}  // namespace

void bta_sys_register(uint8_t, const tBTA_SYS_REG* p_reg) { g_reg = p_reg; }
void bta_sys_sendmsg(void* p) { g_mbox.push_back(static_cast<BT_HDR*>(p)); }
uint8_t BTM_VendorSpecificCommand(uint16_t opcode, uint8_t len, const uint8_t* p, tBTM_VSC_CMPL_CB cb) {
  if (g_refuse_send) return BTM_NO_RESOURCES;
  EXPECT_EQ(opcode, FM_VSC_I2C);
  g_sent.push_back({std::vector<uint8_t>(p, p + len), cb});
  g_history.push_back(g_sent.back().params);
  return BTM_CMD_STARTED;
}
uint8_t BTM_RegisterForVSEvents(tBTM_VS_EVT_CB cb, BOOLEAN on) {
  g_vse = on ? cb : nullptr;
  return BTM_SUCCESS;
}
uint8_t BTM_ReadLocalVersion(tBTM_VERSION_INFO* v) {
  *v = {};
  v->lmp_subversion = g_lmp_subversion;
  return BTM_SUCCESS;
}
void btu_start_quick_timer(timer_list_ent* p_tle, uint16_t, uint32_t) {
  for (auto* t : g_timers)
    if (t == p_tle) return;
  g_timers.push_back(p_tle);
}
void btu_stop_quick_timer(timer_list_ent* p_tle) {
  for (size_t i = 0; i < g_timers.size(); ++i)
    if (g_timers[i] == p_tle) g_timers.erase(g_timers.begin() + long(i));
}
bool btu_post_call(tBTU_CALL fn, const void* args, uint16_t len) {
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(args), static_cast<const uint8_t*>(args) + len);
  fn(copy.data());
  return true;
}
uint8_t bta_fm_co_init(uint8_t) { return 0; }
void bta_fm_co_close() {}
std::vector<std::vector<uint8_t>> g_rds;  // each RDS buffer handed to the decoder
uint8_t bta_fm_co_rds_data(const uint8_t* p, uint16_t len) {
  g_rds.emplace_back(p, p + len);
  return 0;
}

namespace {

class FmModuleTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g_sent.clear();
    g_history.clear();
    g_reports.clear();
    g_rds.clear();
    g_timers.clear();
    g_refuse_send = false;
    g_lmp_subversion = 0x1234;
    std::memset(&bta_fm_cb, 0, sizeof(bta_fm_cb));
    p_bta_fm_cfg->enable_delay = 0;
    char path[] = "/tmp/zml-fm-module-XXXXXX";
    const int fd = mkstemp(path);
    const char band[] = "station 98.1\n  rssi 40\nstation 99.5\n  rssi 45\n  pi C201\n";
    ASSERT_GT(write(fd, band, sizeof band - 1), 0);
    close(fd);
    std::string error;
    ASSERT_TRUE(fm_.load(path, &error)) << error;
    unlink(path);
  }
  void TearDown() override {
    Run();
    for (BT_HDR* p : g_mbox) GKI_freebuf(p);
    g_mbox.clear();
    KernelTest::TearDown();
  }
  // Handles every posted message, answers each command from the FM core
  // when answering, delivers the core's interrupts, until all is quiet.
  void Run(bool answer = true) {
    for (int guard = 0; guard < 10000; ++guard) {
      if (!g_mbox.empty()) {
        BT_HDR* p = g_mbox.front();
        g_mbox.pop_front();
        if (g_reg->evt_hdlr(p)) GKI_freebuf(p);
        continue;
      }
      if (answer && !g_sent.empty()) {
        Sent s = g_sent.front();
        g_sent.pop_front();
        now_ += 1;
        std::string note;
        const std::vector<uint8_t> ret = fm_.command(s.params.data(), s.params.size(), now_, &note);
        tBTM_VSC_CMPL c{FM_VSC_I2C, uint16_t(ret.size()), ret.data()};
        s.cb(&c);
        continue;
      }
      now_ += 50;
      fm_.tick(now_);
      const auto events = fm_.take_events();
      if (events.empty()) return;
      for (const auto& e : events)
        if (g_vse) g_vse(uint8_t(e.size() - 3), e.data() + 3);
    }
    ADD_FAILURE() << "the module did not come to rest";
  }
  void Enable(uint8_t features = 0x11) {
    BTA_FmEnable(features, cback, 1);
    Run();
    ASSERT_FALSE(g_reports.empty());
    ASSERT_EQ(g_reports.back().event, BTA_FM_ENABLE_EVT);
    ASSERT_EQ(g_reports.back().rec.status, 0);
    g_reports.clear();
    g_history.clear();
  }
  zml::chipmodel::FmCore fm_;
  uint64_t now_ = 1000;
  int next_id_ = -1;
};

TEST_F(FmModuleTest, EnableWritesRdsOnAndReportsAfterTheAudioControl) {
  BTA_FmEnable(0x11, cback, 1);  // region 1, RDS
  Run();
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, BTA_FM_ENABLE_EVT);
  EXPECT_EQ(g_reports[0].rec.status, 0);
  ASSERT_GE(g_history.size(), 3u);
  EXPECT_EQ(g_history[0], (std::vector<uint8_t>{I2C_FM_REG_RDS_SYS, 0, 3}));
  EXPECT_EQ(g_history[1], (std::vector<uint8_t>{I2C_FM_REG_RDS_CTL0, 0, 2}));
  // The last access is the audio control (region audio bits 0 + 0x1D).
  EXPECT_EQ(g_history.back(), (std::vector<uint8_t>{I2C_FM_REG_AUD_CTL0, 0, 0x1D, 0x00}));
  EXPECT_EQ(bta_fm_cb.state, BTA_FM_ACTIVE_ST);
}

TEST_F(FmModuleTest, CommandsGoOneAtATimeEachAfterThePreviousCompletion) {
  Enable();
  BTA_FmTuneFreq(9810);
  // Only the first access goes out while nothing answers.
  Run(false);
  EXPECT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_history.size(), 1u);
  Run();
  ASSERT_FALSE(g_reports.empty());
  EXPECT_EQ(g_reports.back().event, BTA_FM_TUNE_EVT);
  EXPECT_EQ(g_reports.back().rec.status, 0);
  EXPECT_EQ(g_reports.back().rec.freq, 9810);
  EXPECT_EQ(g_reports.back().rec.rssi, 40);
}

TEST_F(FmModuleTest, CompletionForAnotherRegisterFailsTheOperation) {
  Enable();
  BTA_FmMute(1);
  Run(false);
  ASSERT_EQ(g_sent.size(), 1u);
  Sent s = g_sent.front();
  g_sent.pop_front();
  const uint8_t wrong[] = {0x00, I2C_FM_REG_RSSI, 0x00};  // echo of a register not outstanding
  tBTM_VSC_CMPL c{FM_VSC_I2C, sizeof wrong, wrong};
  s.cb(&c);
  Run();
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, BTA_FM_MUTE_AUD_EVT);
  EXPECT_EQ(g_reports[0].rec.status, BTA_FM_ERR_VSC);
  EXPECT_TRUE(bta_fm_vcmd_empty());
}

TEST_F(FmModuleTest, CommandTimeoutStatusFailsTheOperation) {
  Enable();
  BTA_FmVolumeControl(100);
  Run(false);
  ASSERT_EQ(g_sent.size(), 1u);
  Sent s = g_sent.front();
  g_sent.pop_front();
  const uint8_t timeout[] = {0x1F};  // what the stack reports when the chip never answered
  tBTM_VSC_CMPL c{FM_VSC_I2C, sizeof timeout, timeout};
  s.cb(&c);
  Run();
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, BTA_FM_VOLUME_EVT);
  EXPECT_EQ(g_reports[0].rec.status, BTA_FM_ERR_VSC);
  EXPECT_EQ(bta_fm_cb.state, BTA_FM_ACTIVE_ST);
}

TEST_F(FmModuleTest, RefusedSendFailsTheOperationAtOnceAndTheModuleGoesOn) {
  Enable();
  BTA_FmTuneFreq(9810);
  g_refuse_send = true;
  {
    // No buffer anywhere: the completion cannot be posted either, and still
    // the tune is reported at once, with no timer left to end it.
    zml::test::PoolHog hog = zml::test::PoolHog::Size(1);
    ASSERT_FALSE(g_mbox.empty());
    BT_HDR* p = g_mbox.front();
    g_mbox.pop_front();
    if (g_reg->evt_hdlr(p)) GKI_freebuf(p);
  }
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, BTA_FM_TUNE_EVT);
  EXPECT_EQ(g_reports[0].rec.status, BTA_FM_ERR_VSC);
  EXPECT_TRUE(g_history.empty());
  EXPECT_TRUE(bta_fm_vcmd_empty());
  EXPECT_EQ(bta_fm_cb.state, BTA_FM_ACTIVE_ST);
  g_refuse_send = false;
  g_reports.clear();
  Run();
  BTA_FmTuneFreq(9950);
  Run();
  ASSERT_FALSE(g_reports.empty());
  EXPECT_EQ(g_reports.back().event, BTA_FM_TUNE_EVT);
  EXPECT_EQ(g_reports.back().rec.status, 0);
  EXPECT_EQ(g_reports.back().rec.freq, 9950);
}

TEST_F(FmModuleTest, SixteenthQueuedCommandIsRefusedLikeAFailedOne) {
  Enable();
  bta_fm_cb.pending_evt = BTA_FM_MUTE_AUD_EVT;
  bta_fm_cb.state = BTA_FM_BUSY_ST;
  for (int i = 0; i < 15; ++i) bta_fm_vnd_cmd_write_1b(I2C_FM_REG_AUD_PAUS, uint8_t(i), 0);
  EXPECT_FALSE(bta_fm_vcmd_empty());
  EXPECT_TRUE(g_reports.empty());
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_AUD_PAUS, 15, 0);  // the sixteenth
  bta_fm_run_due_cmpl(&bta_fm_cb);
  Run();
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].rec.status, BTA_FM_ERR_VSC);
  EXPECT_EQ(g_history.size(), 1u);  // only the first went out
}

TEST_F(FmModuleTest, TuneOutOfRangeTouchesNoRegister) {
  Enable();
  for (uint16_t f : {uint16_t(6399), uint16_t(10810), uint16_t(8740)}) {
    BTA_FmTuneFreq(f);
    Run();
    ASSERT_FALSE(g_reports.empty());
    EXPECT_EQ(g_reports.back().rec.status, BTA_FM_ERR_FREQ_RANGE) << f;
  }
  EXPECT_TRUE(g_history.empty());
}

TEST_F(FmModuleTest, SecondTuneIsQueuedAndAThirdIsBusy) {
  Enable();
  BTA_FmTuneFreq(9810);
  BTA_FmTuneFreq(9950);
  BTA_FmTuneFreq(9810);
  Run();
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[0].rec.status, BTA_FM_ERR_BUSY);  // the third, at once
  EXPECT_EQ(g_reports[1].rec.freq, 9810);
  EXPECT_EQ(g_reports[2].rec.freq, 9950);
  EXPECT_EQ(g_reports[2].rec.status, 0);
}

TEST_F(FmModuleTest, SettingsWithBadValuesAnswerAtOnce) {
  Enable();
  const uint32_t before = p_bta_fm_cfg->poll_interval;
  EXPECT_EQ(BTA_FmSetSignalNotifSetting(0), BTA_FM_ERR_BAD_PARAM);
  EXPECT_EQ(p_bta_fm_cfg->poll_interval, before);
  const uint8_t snr = 32;
  EXPECT_EQ(BTA_FmSetSchCriteria(1, &snr), BTA_FM_ERR_BAD_PARAM);
  BTA_FmConfigBlendSoftMuteParams(nullptr);
  EXPECT_TRUE(g_mbox.empty());
  BTA_FmVolumeControl(257);
  Run();
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].rec.status, BTA_FM_ERR_BAD_PARAM);
  EXPECT_TRUE(g_history.empty());
}

// Requests that come while others run, each as the framework could send
// them back to back: a queued disable is never lost behind a later request
// and a request that another replaces is answered busy. Each row gives the
// requests and every report, in order, with its status.
struct QueueRow {
  const char* name;
  std::vector<std::function<void()>> requests;
  std::vector<std::pair<uint8_t, uint8_t>> reports;  // event, status
  uint8_t final_state;
};
void PrintTo(const QueueRow& r, std::ostream* os) { *os << r.name; }

class FmQueueTest : public FmModuleTest, public ::testing::WithParamInterface<QueueRow> {};

TEST_P(FmQueueTest, EveryRequestIsAnsweredAndAQueuedDisableRuns) {
  const QueueRow& row = GetParam();
  Enable();
  for (const auto& r : row.requests) r();
  Run();
  std::vector<std::pair<uint8_t, uint8_t>> got;
  for (const Report& r : g_reports)
    if (r.event != BTA_FM_SEARCH_EVT) got.push_back({r.event, r.rec.status});
  EXPECT_EQ(got, row.reports);
  EXPECT_EQ(bta_fm_cb.state, row.final_state);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FmQueueTest,
    ::testing::Values(
        // The disable aborts the search; the mute after it is refused.
        QueueRow{"DisableDuringASearchWinsOverALaterMute",
                 {[] { BTA_FmSearchFreq(BTA_FM_SCAN_UP, 0, nullptr); }, [] { BTA_FmDisable(); },
                  [] { BTA_FmMute(1); }},
                 {{BTA_FM_MUTE_AUD_EVT, BTA_FM_ERR_BUSY}, {BTA_FM_SEARCH_CMPL_EVT, BTA_FM_SCAN_ABORT},
                  {BTA_FM_DISABLE_EVT, 0}},
                 BTA_FM_IDLE_ST},
        // The queued tune gives way to the disable and is answered.
        QueueRow{"DisableReplacingAQueuedTuneAnswersTheTune",
                 {[] { BTA_FmTuneFreq(9810); }, [] { BTA_FmTuneFreq(9950); }, [] { BTA_FmDisable(); }},
                 {{BTA_FM_TUNE_EVT, BTA_FM_ERR_BUSY}, {BTA_FM_TUNE_EVT, 0}, {BTA_FM_DISABLE_EVT, 0}},
                 BTA_FM_IDLE_ST},
        QueueRow{"SecondDisableBehindAQueuedOneIsAnsweredBusy",
                 {[] { BTA_FmTuneFreq(9810); }, [] { BTA_FmDisable(); }, [] { BTA_FmDisable(); }},
                 {{BTA_FM_DISABLE_EVT, BTA_FM_ERR_BUSY}, {BTA_FM_TUNE_EVT, 0}, {BTA_FM_DISABLE_EVT, 0}},
                 BTA_FM_IDLE_ST}),
    [](const auto& info) { return std::string(info.param.name); });

// A tune to each edge of each region's band is taken, one channel beyond
// either edge is refused without touching the chip.
struct EdgeRow {
  const char* name;
  uint8_t region;
  uint16_t low, high;  // 10 kHz units
};
void PrintTo(const EdgeRow& r, std::ostream* os) { *os << r.name; }
class FmEdgeTest : public FmModuleTest, public ::testing::WithParamInterface<EdgeRow> {};

TEST_P(FmEdgeTest, TunesToEachEdgeAndNotBeyond) {
  const EdgeRow& row = GetParam();
  Enable(uint8_t(0x10 | row.region));
  const struct {
    uint16_t freq;
    uint8_t status;
  } tunes[] = {{row.low, 0}, {row.high, 0}, {uint16_t(row.high + 10), BTA_FM_ERR_FREQ_RANGE},
               {uint16_t(row.low - 10), BTA_FM_ERR_FREQ_RANGE}};
  for (const auto& t : tunes) {
    g_reports.clear();
    g_history.clear();
    BTA_FmTuneFreq(t.freq);
    Run();
    ASSERT_EQ(g_reports.size(), 1u) << t.freq;
    EXPECT_EQ(g_reports[0].event, BTA_FM_TUNE_EVT);
    EXPECT_EQ(g_reports[0].rec.status, t.status) << t.freq;
    if (t.status == 0) {
      EXPECT_EQ(g_reports[0].rec.freq, t.freq);
      EXPECT_NE(fm_.control({"fm-state"}, now_).find("fm_freq=" + std::to_string(t.freq) + " "), std::string::npos);
    } else {
      EXPECT_TRUE(g_history.empty()) << t.freq;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Regions, FmEdgeTest,
                         ::testing::Values(EdgeRow{"Europe", 0, 8750, 10800}, EdgeRow{"Us", 1, 8750, 10800},
                                           EdgeRow{"Japan", 2, 7600, 9000}, EdgeRow{"Wide", 3, 6580, 10800},
                                           EdgeRow{"World", 4, 7600, 10800}),
                         [](const auto& info) { return std::string(info.param.name); });

// An RDS read hands the decoder every block the chip gave, the last of a
// full read (79 blocks before the end marker) included: the blocks of two
// reads in a row follow each other A, B, C, D without a gap.
TEST_F(FmModuleTest, RdsReadsHandOverEveryBlockUpToTheEndMarker) {
  Enable();
  BTA_FmTuneFreq(9950);  // the station with RDS
  Run();
  for (const uint64_t ms : {uint64_t(600), uint64_t(20000), uint64_t(1)}) {
    now_ += ms;
    fm_.tick(now_);
    const std::string st = fm_.control({"fm-state"}, now_);
    const size_t in_fifo = std::stoul(st.substr(st.find("fifo=") + 5));
    g_rds.clear();
    BTA_FmReadRDS();
    Run();
    ASSERT_EQ(g_rds.size(), 1u) << ms;
    EXPECT_EQ(g_rds[0].size(), 3 * std::min<size_t>(in_fifo, 79)) << ms << " " << st;
    // Right after a full read the next read goes on where it stopped.
    if (ms == 1 && !g_rds[0].empty()) {
      EXPECT_EQ(g_rds[0][0] >> 4, next_id_ & 3);
    }
    for (size_t i = 3; i < g_rds[0].size(); i += 3)
      EXPECT_EQ((g_rds[0][i] >> 4) & 3, ((g_rds[0][i - 3] >> 4) + 1) & 3) << ms << " block " << i / 3;
    if (!g_rds[0].empty()) {
      const size_t last = g_rds[0].size() - 3;
      EXPECT_NE(g_rds[0][last], 0x7C);  // the end marker is cut, the block before it kept
      next_id_ = (g_rds[0][last] >> 4) + 1;
    }
  }
}

// A combined search between two frequencies with several candidates
// reports every station in between, then completes.
TEST_F(FmModuleTest, CombinedSearchReportsEveryStationBetweenStartAndEnd) {
  Enable();
  BTA_FmComboSearch(9700, 10000, 0, BTA_FM_SCAN_UP, 0, 1, nullptr);
  // The chip's steps take their time: on until the search is over.
  Run();
  for (int i = 0; i < 200 && bta_fm_cb.state != BTA_FM_ACTIVE_ST; ++i) Run();
  std::vector<uint16_t> found;
  for (const Report& r : g_reports)
    if (r.event == BTA_FM_SEARCH_EVT) found.push_back(reinterpret_cast<const tBTA_FM_SEARCH_DATA*>(&r.rec)->freq);
  EXPECT_EQ(found, (std::vector<uint16_t>{9810, 9950}));
  ASSERT_FALSE(g_reports.empty());
  EXPECT_EQ(g_reports.back().event, BTA_FM_SEARCH_CMPL_EVT);
  EXPECT_EQ(bta_fm_cb.state, BTA_FM_ACTIVE_ST);
  EXPECT_EQ(bta_fm_cb.combo_sch, 0);
}

// The AF decision at each audio-quality poll, as a table: the polls' RSSI
// and SNR, the thresholds, and the poll at which a jump is first asked for.
struct DecisionRow {
  const char* name;
  uint8_t rssi, snr;   // every poll
  uint8_t margin;      // af_margin set before the first poll
  int first_jump;      // 1-based poll, 0 for none within 20
};
void PrintTo(const DecisionRow& r, std::ostream* os) { *os << r.name; }

class FmAfDecisionTest : public FmModuleTest, public ::testing::WithParamInterface<DecisionRow> {};

TEST_P(FmAfDecisionTest, FirstJumpAtThePoll) {
  const DecisionRow& row = GetParam();
  tBTA_FM_AF_PARAM p{};
  p.pi_code = 0xC201;
  p.af_list.num_af = 1;
  p.af_list.af_type[0] = BTA_RDS_AF_TYPE_FM;
  p.af_list.af_freq[0] = 9950;
  p.rssi_thresh = 90;
  p.snr_thresh = 10;
  p.snr_tolerance = 5;
  bta_fm_af_switch(&bta_fm_cb, true, &p);
  BTA_FmsetMargin(10, 10, 180);
  BTA_FMclearMargin();
  af_margin = row.margin;
  int first = 0;
  for (int poll = 1; poll <= 20 && first == 0; ++poll)
    if (bta_fm_af_jump_decision(&bta_fm_cb, row.rssi, row.snr)) first = poll;
  EXPECT_EQ(first, row.first_jump);
}

INSTANTIATE_TEST_SUITE_P(
    Polls, FmAfDecisionTest,
    ::testing::Values(DecisionRow{"GoodSignalNeverJumps", 40, 30, 0, 0},
                      DecisionRow{"PoorSnrJumpsAfterTheTolerance", 40, 2, 0, 5},
                      DecisionRow{"PoorRssiWithoutSnrJumpsAfterTen", 120, 0, 0, 10},
                      DecisionRow{"RightAfterAnAttemptTheMarginHoldsOff", 40, 2, 1, 9 + 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FmModuleTest, BlockErrorsAboveSixtyPercentStartTheBerTimerWhoseExpiryJumpsToTheAf) {
  Enable();
  BTA_FmTuneFreq(9810);
  Run();
  g_reports.clear();
  tBTA_FM_AF_PARAM p{};
  p.pi_code = 0xC201;
  p.af_list.num_af = 1;
  p.af_list.af_type[0] = BTA_RDS_AF_TYPE_FM;
  p.af_list.af_freq[0] = 9950;
  p.rssi_thresh = 90;
  bta_fm_af_switch(&bta_fm_cb, true, &p);
  auto ber_timer_running = [] {
    for (auto* t : g_timers)
      if (t == &bta_fm_cb.af_cb.ber_timer) return true;
    return false;
  };
  // Uncorrectable blocks: the filtered rate climbs from 30 % past 60 %.
  std::vector<uint8_t> bad(240);
  for (size_t i = 0; i < bad.size(); i += 3) bad[i] = 0x0C;
  std::vector<uint8_t> good(240, 0);
  bta_fm_af_ber_filter(&bta_fm_cb, good.data(), uint16_t(good.size()));
  EXPECT_FALSE(ber_timer_running());
  bta_fm_af_ber_filter(&bta_fm_cb, bad.data(), uint16_t(bad.size()));
  EXPECT_TRUE(ber_timer_running());
  // Its expiry: the jump, to the AF with the station's PI, while the RSSI is good.
  timer_list_ent* t = &bta_fm_cb.af_cb.ber_timer;
  btu_stop_quick_timer(t);
  reinterpret_cast<timer_cback>(t->param)(t);
  Run();
  ASSERT_FALSE(g_reports.empty());
  EXPECT_EQ(g_reports.back().event, BTA_FM_AF_JMP_EVT);
  EXPECT_EQ(g_reports.back().rec.status, 0);
  EXPECT_EQ(g_reports.back().rec.freq, 9950);
  EXPECT_EQ(bta_fm_cb.state, BTA_FM_ACTIVE_ST);
}

}  // namespace
