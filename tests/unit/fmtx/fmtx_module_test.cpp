// The FM transmitter module over doubles that stand where the stack stands:
// the device manager's vendor command (each 0xFC82 answered by the chip
// model's FM transmitter core, or refused for want of a buffer), the
// interrupts the core raises, the system manager's mailbox, hardware users
// and application timers (fired by the test). The RDS groups the core would
// broadcast are decoded by the receiver's RDS decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/fm/bta_rds_api.h"
#include "app/fmtx/bta_fmtx_int.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_dev.h"
#include "tests/support/pool_check.h"
#include "tools/chipmodel/fmtx_core.h"

// ---------------------------------------------------------------------------
// Doubles

std::atomic<uint8_t> appl_trace_level{0};
void LogMsg(uint32_t, const char*, ...) {}

namespace {

// A command waiting for its answer. The parameters are copied because the caller's pointer is only
// given for the duration of the call; cb is what Run calls with the core's answer.
struct Sent {
  std::vector<uint8_t> params;
  tBTM_VSC_CMPL_CB cb;
};
std::deque<Sent> g_sent;  // commands sent, not yet answered
// The parameters of each command accepted, in order. Refused commands are not entered, and reads
// are entered along with writes, so tests that care about writes filter on the second byte.
std::vector<std::vector<uint8_t>> g_history;
// Messages posted and not yet handled. Each entry is a GKI buffer that Run or TearDown must free,
// unless the module's handler keeps it.
std::deque<BT_HDR*> g_mbox;
const tBTA_SYS_REG* g_reg;
tBTM_VS_EVT_CB g_vse;
tBTA_SYS_HW_CBACK g_hw;
std::vector<uint16_t> g_hw_requests;  // hardware enable (0) and disable (3) requests
long g_refuse_from = -1;              // the n-th command on (0-based) finds no buffer
// Length of the run of refused commands: with g_refuse_from = 5 and a count of 2, commands 5 and 6
// are refused and command 7 goes through.
long g_refuse_count = 0;
// Counts every command tried, refused ones included, and so gives the index that the refusal
// window is measured against.
long g_commands = 0;
std::map<timer_list_ent*, uint16_t> g_timers;  // running application timers and their events
std::vector<uint32_t> g_timer_ms;

// A flat copy of any of the three report layouts. Fields that the event's own layout lacks stay
// zero.
struct Report {
  uint8_t event;
  uint8_t status;
  uint32_t value;
  uint8_t rssi, aud_det;
  std::vector<tBTA_FMTX_CHNL> list;
  uint16_t count;
};
std::vector<Report> g_reports;

// The event decides what p points to, so it has to be examined before the cast. The data is copied
// here because tests look at it long after the callback has returned.
void cback(uint8_t event, void* p) {
  Report r{event, 0, 0, 0, 0, {}, 0};
  if (event == BTA_FMTX_INTF_EVT) {
    auto* d = static_cast<tBTA_FMTX_INTF_DATA*>(p);
    r.status = d->status;
    r.rssi = d->rssi;
    r.aud_det = d->aud_det;
  } else if (event == BTA_FMTX_BCHNL_EVT) {
    auto* d = static_cast<tBTA_FMTX_BCHNL_DATA*>(p);
    r.status = d->status;
    r.count = d->count;
    // A report may come without a list, as for a scan that found the module busy. The count is
    // recorded on its own, so a test can see both.
    if (d->p_list) r.list.assign(d->p_list, d->p_list + d->count);
  } else {
    auto* d = static_cast<tBTA_FMTX_EVT_DATA*>(p);
    r.status = d->status;
    r.value = d->value;
  }
  g_reports.push_back(r);
}

}  // namespace

void bta_sys_register(uint8_t, const tBTA_SYS_REG* p_reg) { g_reg = p_reg; }
void bta_sys_sendmsg(void* p) { g_mbox.push_back(static_cast<BT_HDR*>(p)); }
void bta_sys_hw_register(uint8_t, tBTA_SYS_HW_CBACK cb) { g_hw = cb; }
void bta_sys_hw_unregister(uint8_t) { g_hw = nullptr; }
// Nothing expires by itself. The entry's address is the key, so starting a running timer again
// replaces its event and does not add a second one.
void bta_sys_start_timer(timer_list_ent* p_tle, uint16_t type, int32_t ms) {
  g_timers[p_tle] = type;
  g_timer_ms.push_back(uint32_t(ms));
}
void bta_sys_stop_timer(timer_list_ent* p_tle) { g_timers.erase(p_tle); }
uint8_t BTM_VendorSpecificCommand(uint16_t opcode, uint8_t len, const uint8_t* p, tBTM_VSC_CMPL_CB cb) {
  EXPECT_EQ(opcode, FMTX_VSC_I2C);
  // The second parameter byte is 0 for a write and non-zero for a read. A read has exactly three
  // bytes: register, direction and count.
  EXPECT_EQ(len, p[1] ? 3 : len);  // a read carries its count only
  const long n = g_commands++;
  // A refused command keeps neither its parameters nor its callback, so no completion will follow.
  // The module must settle its own count of outstanding commands from the return value.
  if (g_refuse_from >= 0 && n >= g_refuse_from && n < g_refuse_from + g_refuse_count) return BTM_NO_RESOURCES;
  g_sent.push_back({std::vector<uint8_t>(p, p + len), cb});
  g_history.push_back(g_sent.back().params);
  return BTM_CMD_STARTED;
}
uint8_t BTM_RegisterForVSEvents(tBTM_VS_EVT_CB cb, BOOLEAN on) {
  g_vse = on ? cb : nullptr;
  return BTM_SUCCESS;
}

namespace {
std::vector<uint8_t> g_co;  // call-outs: enable 'e', disable 'd', path 'p', rds init 'r'
}
uint8_t bta_fmtx_co_enable(uint8_t) { g_co.push_back('e'); return 0; }
uint8_t bta_fmtx_co_disable() { g_co.push_back('d'); return 0; }
uint8_t bta_fmtx_co_aud_path(uint8_t) { g_co.push_back('p'); return 0; }
uint8_t bta_fmtx_co_rds_init(uint8_t mode) { g_co.push_back('r'); return mode; }

namespace {

using zml::chipmodel::FmtxCore;

// What the receiver's decoder makes of the groups.
struct Decoded {
  // Names and texts are kept in order of arrival. The codes below go into sets, so a comparison
  // with a single-element set also proves that no other value was ever decoded.
  std::vector<std::string> ps, rt;
  std::set<int> pty, pi;
  std::set<std::string> af;
};
// The decoder's callback has no context argument, so Decode points this at its result before it
// registers the callback.
Decoded* g_dec;
void rds_cback(uint8_t event, void* p, uint8_t) {
  switch (event) {
    // The length is given explicitly, which keeps padding spaces: a seven-letter name arrives as
    // eight characters.
    case BTA_RDS_PS_EVT: g_dec->ps.emplace_back(static_cast<char*>(p), 8); break;
    case BTA_RDS_RT_EVT: {
      auto* r = static_cast<tBTA_RDS_RT*>(p);
      // Texts still being assembled are skipped, so rt holds whole texts only.
      if (r->complete) g_dec->rt.emplace_back(r->p_text);
      break;
    }
    case BTA_RDS_TPY_EVT: g_dec->pty.insert(static_cast<tBTA_RDS_PTY*>(p)->pty); break;
    case BTA_RDS_PI_EVT: g_dec->pi.insert(*static_cast<uint16_t*>(p)); break;
    case BTA_RDS_AF_EVT: {
      auto* af = static_cast<tBTA_RDS_AF_CB*>(p);
      std::string s;
      // A list becomes one string, each frequency followed by a space, so a list with 9950 alone
      // is "9950 ".
      for (int i = 0; i < af->list.num_af; ++i) s += std::to_string(af->list.af_freq[i]) + " ";
      g_dec->af.insert(s);
      break;
    }
    default: break;
  }
}

// Runs the real module against the core in a closed loop. An API call posts to g_mbox, Run hands
// the message to the module, the module's commands queue in g_sent, and their answers and the
// core's interrupts may post again. Time passes only when a test calls Fire.
class FmtxModuleTest : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g_sent.clear();
    g_history.clear();
    g_reports.clear();
    g_timers.clear();
    g_timer_ms.clear();
    g_hw_requests.clear();
    g_co.clear();
    g_refuse_from = -1;
    g_refuse_count = 0;
    g_commands = 0;
    g_hw = nullptr;
    // The module's state is global and would carry over from the test before. The pending
    // operation is set by name afterwards, so that zero is not relied on to mean none.
    std::memset(&bta_fmtx_cb, 0, sizeof(bta_fmtx_cb));
    bta_fmtx_cb.pending_op = BTA_FMTX_OP_NONE;
    bta_fmtx_init_fm_cb = nullptr;
    // An enable without a callback keeps the earlier one, so a callback left from another test
    // would still be used if it were not cleared here.
    bta_fmtx_p_cback = nullptr;
  }
  void TearDown() override {
    // Lets the work in progress finish first, which frees most buffers the normal way. What the
    // module or the mailbox still holds is then freed by hand, before the base class's TearDown.
    Run();
    if (bta_fmtx_cb.p_queued) GKI_freebuf(bta_fmtx_cb.p_queued);
    if (bta_fmtx_cb.p_chnl_list) GKI_freebuf(bta_fmtx_cb.p_chnl_list);
    bta_fmtx_cb.p_queued = nullptr;
    bta_fmtx_cb.p_chnl_list = nullptr;
    for (BT_HDR* p : g_mbox) GKI_freebuf(p);
    g_mbox.clear();
    KernelTest::TearDown();
  }
  // Handles every posted message, answers each command from the core,
  // delivers the core's interrupts, until all is quiet (timers stay).
  void Run(bool answer = true) {
    // Each pass does one thing: a message if there is one, else one command answer, else the
    // interrupts. An interrupt is thus delivered only after the waiting answers, unless answers
    // are held back with Run(false). The limit turns an endless exchange into a failure.
    for (int guard = 0; guard < 100000; ++guard) {
      if (!g_mbox.empty()) {
        BT_HDR* p = g_mbox.front();
        g_mbox.pop_front();
        // The high byte of an event names the subsystem it is for; 0 is the system manager, which
        // is not present here. The request is noted and answered with "hardware on" if a callback
        // is registered.
        if ((p->event >> 8) == 0) {  // a hardware request to the system manager
          g_hw_requests.push_back(p->event);
          GKI_freebuf(p);
          if (g_hw) g_hw(BTA_SYS_HW_ON_EVT);
          continue;
        }
        // The handler returns true when the caller is to free the message. On false the module has
        // kept it, for instance as its queued request, and freeing it here would leave p_queued
        // dangling.
        if (g_reg->evt_hdlr(p)) GKI_freebuf(p);
        continue;
      }
      if (answer && !g_sent.empty()) {
        Sent s = g_sent.front();
        g_sent.pop_front();
        std::string note;
        // Has to live until the callback returns, because the completion below only points into
        // it.
        const std::vector<uint8_t> ret = core_.command(s.params.data(), s.params.size(), &note);
        tBTM_VSC_CMPL c{FMTX_VSC_I2C, uint16_t(ret.size()), ret.data()};
        s.cb(&c);
        continue;
      }
      // With no message, no answer to give and no interrupt, nothing more can happen. After a
      // delivery the loop goes round again, since the module may have posted messages or sent
      // commands.
      const auto events = core_.take_events();
      if (events.empty()) return;
      // The callback gets each event from its fourth byte on, with the length reduced by the same
      // three bytes.
      for (const auto& e : events)
        if (g_vse) g_vse(uint8_t(e.size() - 3), e.data() + 3);
    }
    ADD_FAILURE() << "the module did not come to rest";
  }
  // Expires the running timer of that event, as the timer list would.
  bool Fire(uint16_t event) {
    for (auto it = g_timers.begin(); it != g_timers.end(); ++it) {
      if (it->second != event) continue;
      // Removed before the message is handled, because the handler may start the same timer again,
      // and that new entry must survive.
      g_timers.erase(it);
      auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
      std::memset(p, 0, sizeof(*p));
      p->event = event;
      g_mbox.push_back(p);
      Run();
      return true;
    }
    // No such timer was running. Tests use this both as a failure and as the end of a loop that
    // steps through the pauses of a scan.
    return false;
  }
  bool Running(uint16_t event) const {
    for (const auto& [t, e] : g_timers)
      if (e == event) return true;
    return false;
  }
  // Brings the module to the active state with cback as its callback, then forgets the reports and
  // commands of the enable so a test counts only its own. g_commands and g_co are not reset. A
  // failed ASSERT here leaves only this helper, not the calling test.
  void Enable() {
    BTA_FmtxEnable(cback);
    Run();
    ASSERT_TRUE(Fire(BTA_FMTX_ENABLE_TOUT_EVT));
    ASSERT_EQ(g_reports.size(), 1u);
    ASSERT_EQ(g_reports[0].event, BTA_FMTX_ENABLE_EVT);
    ASSERT_EQ(g_reports[0].status, 0);
    g_reports.clear();
    g_history.clear();
  }
  const Report& Last() {
    // Returned when there is no report, so the caller's comparisons can still run after the
    // failure has been recorded.
    static Report none{};
    if (g_reports.empty()) {
      ADD_FAILURE() << "no report";
      return none;
    }
    return g_reports.back();
  }
  // Feeds the given number of cycles of the core's RDS blocks to the receiver's decoder, in pieces
  // of at most 240 bytes. The reset before decoding keeps text or codes of an earlier call out of
  // this result.
  Decoded Decode(size_t cycles) {
    Decoded d;
    g_dec = &d;
    BTA_FmRDSInitDecoder();
    EXPECT_EQ(BTA_FmRDSRegister(0, 0x3FFFF, rds_cback, 1), BTA_RDS_OK);
    BTA_FmRDSResetDecoder(1);
    const std::vector<uint8_t> b = core_.rds_blocks(cycles);
    for (size_t at = 0; at < b.size(); at += 240)
      BTA_FmRDSDecode(1, b.data() + at, uint16_t(std::min<size_t>(240, b.size() - at)));
    return d;
  }
  // Builds the argument of a radio text update. The API takes a bare pointer without a length, so
  // the buffer has the full update size even for a short text. The text must fit the structure's
  // field; it is not checked here.
  static std::vector<uint8_t> Rt(const char* text, uint8_t ab = 0) {
    tBTA_FMTX_RDS_RT rt{};
    const size_t n = std::strlen(text);
    std::memcpy(rt.text, text, n);
    rt.len = uint8_t(n);
    rt.ab_flag = ab;
    std::vector<uint8_t> v(BTA_FMTX_UPD_DATA_LEN);
    std::memcpy(v.data(), &rt, sizeof(rt));
    return v;
  }
  // A 16-bit update value, low byte first: 9950 is 0x26DE and gives DE 26, with the rest of the
  // full-size buffer zero.
  static std::vector<uint8_t> U16(uint16_t x) {
    std::vector<uint8_t> v(BTA_FMTX_UPD_DATA_LEN);
    v[0] = uint8_t(x);
    v[1] = uint8_t(x >> 8);
    return v;
  }
  // Encoder mode with PS, PTY and PI.
  void StartEncoder(const char* ps, uint8_t pty, uint16_t pi) {
    // Radio text and alternative frequency are left zero, so tests add them by separate updates.
    // The name must fit the structure's text field.
    tBTA_FMTX_RDS_PARAMS prm{};
    std::memcpy(prm.ps.text, ps, std::strlen(ps));
    prm.ps.len = uint8_t(std::strlen(ps));
    prm.ps.disp_size = 8;
    prm.pty = pty;
    prm.pi = pi;
    BTA_FmtxRdsInit(BTA_FMTX_RDS_ENCODER, &prm);
    Run();
    ASSERT_EQ(Last().event, BTA_FMTX_RDS_INIT_EVT);
    ASSERT_EQ(Last().status, 0);
    ASSERT_EQ(Last().value, BTA_FMTX_RDS_ENCODER);
  }
  // gtest builds a new fixture for each test, so registers, RSSI values and planned failures do
  // not pass from one test to the next.
  FmtxCore core_;
};

TEST_F(FmtxModuleTest, EnableHoldsTheHardwareSetsTheChipUpAndReportsOnceTheWritesAreBack) {
  BTA_FmtxEnable(cback);
  Run();
  EXPECT_EQ(g_hw_requests, std::vector<uint16_t>{BTA_SYS_API_ENABLE_EVT});
  EXPECT_TRUE(g_reports.empty());  // the enable delay runs
  ASSERT_TRUE(Fire(BTA_FMTX_ENABLE_TOUT_EVT));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, BTA_FMTX_ENABLE_EVT);
  EXPECT_EQ(g_reports[0].status, 0);
  // Each entry is register, 0 for write, value. The comparison covers the whole history, so an
  // additional command, a read or a different order fails too.
  const std::vector<std::vector<uint8_t>> want = {
      {0xAB, 0, 1}, {0xA3, 0, 0x05}, {0x6D, 0, 1}, {0xD4, 0, 0xFF}, {0xD3, 0, 0x1C}, {0x72, 0, 0x14}, {0x63, 0, 0}};
  EXPECT_EQ(g_history, want);
  EXPECT_EQ(g_co, std::vector<uint8_t>{'e'});
  EXPECT_EQ(bta_fmtx_cb.state, BTA_FMTX_ACTIVE_ST);

  // A second enable while on is answered busy; disable ends in IDLE and
  // lets go of the hardware.
  BTA_FmtxEnable(nullptr);
  Run();
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[1].event, BTA_FMTX_ENABLE_EVT);
  EXPECT_EQ(g_reports[1].status, BTA_FMTX_BUSY);
  EXPECT_EQ(bta_fmtx_cb.state, BTA_FMTX_ACTIVE_ST);
  BTA_FmtxDisable();
  Run();
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[2].event, BTA_FMTX_DISABLE_EVT);
  EXPECT_EQ(g_reports[2].status, 0);
  EXPECT_EQ(g_hw_requests.back(), BTA_SYS_API_DISABLE_EVT);
  EXPECT_EQ(bta_fmtx_cb.state, BTA_FMTX_IDLE_ST);
  // The module has also given up its registration for vendor events, so a late interrupt no longer
  // reaches it.
  EXPECT_EQ(g_vse, nullptr);

  // An enable without a callback after one with it keeps the earlier one.
  g_reports.clear();
  BTA_FmtxEnable(nullptr);
  Run();
  ASSERT_TRUE(Fire(BTA_FMTX_ENABLE_TOUT_EVT));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, BTA_FMTX_ENABLE_EVT);
}

// Frequencies are in units of 10 kHz, so 8750 is 87.5 MHz. As the row names tell, bw_idx 0, 1 and
// 2 stand for steps of 50, 100 and 200 kHz.
struct FreqRow {
  const char* name;
  uint8_t bw_idx;
  uint16_t freq;
  uint8_t status;
};
void PrintTo(const FreqRow& r, std::ostream* os) { *os << r.name; }
class FmtxFreqTest : public FmtxModuleTest, public ::testing::WithParamInterface<FreqRow> {};

TEST_P(FmtxFreqTest, FrequencyOnTheGridIsSetAndReadBackElseStatus3) {
  const FreqRow& row = GetParam();
  Enable();
  // Index 1 is the step in force after the enable, so those rows also test that default.
  if (row.bw_idx != 1) {
    BTA_FmtxConfig(BTA_FMTX_CFG_TP_BW, row.bw_idx);
    Run();
    ASSERT_EQ(Last().event, BTA_FMTX_CFG_EVT);
    ASSERT_EQ(Last().status, 0);
  }
  // Sets a frequency that is valid for all three steps, (9810 - 8750) / 20 = 53, so that a refused
  // row has a known value to keep.
  BTA_FmtxSetFreq(9810);
  Run();
  ASSERT_EQ(Last().value, 9810u);
  g_reports.clear();
  BTA_FmtxSetFreq(row.freq);
  Run();
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, BTA_FMTX_SET_FREQ_EVT);
  EXPECT_EQ(g_reports[0].status, row.status);
  // The report carries the frequency the chip reads back (or the one kept).
  EXPECT_EQ(g_reports[0].value, row.status == 0 ? row.freq : 9810u);
  // Asks the chip model itself: a refused frequency must not have reached the transmitter.
  EXPECT_EQ(core_.freq10(), row.status == 0 ? row.freq : 9810u);
  // Neither outcome may leave the interrupt time-out running, or it would later end some other
  // operation.
  EXPECT_FALSE(Running(BTA_FMTX_FLAG_TOUT_EVT));
}

// The grid starts at the low end of the band and not at zero: 8760 is 10 above 8750, half a 200
// kHz step, and is refused, although it is a multiple of 20. With 50 kHz steps 8755 is exactly one
// step up.
INSTANTIATE_TEST_SUITE_P(Grid, FmtxFreqTest,
                         ::testing::Values(FreqRow{"BandLow", 1, 8750, 0}, FreqRow{"OneStepUp", 1, 8760, 0},
                                           FreqRow{"BandHigh", 1, 10800, 0}, FreqRow{"OffGrid100k", 1, 8755, 3},
                                           FreqRow{"AboveBand", 1, 10810, 3}, FreqRow{"BelowBand", 1, 8740, 3},
                                           FreqRow{"OnGrid50k", 0, 8755, 0}, FreqRow{"OffGrid200k", 2, 8760, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FmtxModuleTest, EncodedGroupsDecodeToThePsRtPtyPiAndAfGiven) {
  Enable();
  BTA_FmtxSetFreq(9810);
  Run();
  BTA_FmtxPower(1);
  Run();
  ASSERT_EQ(Last().event, BTA_FMTX_POWER_EVT);
  EXPECT_EQ(Last().value, 1u);
  EXPECT_TRUE(core_.transmitting());
  StartEncoder("ZMLTEST", 10, 0xC0DE);
  const std::vector<uint8_t> rt = Rt("Broadcast from the handset");
  BTA_FmtxRdsAutoUpdate(BTA_FMTX_RDST_RT, rt.data());
  Run();
  ASSERT_EQ(Last().event, BTA_FMTX_RDS_UPD_EVT);
  EXPECT_EQ(Last().status, 0);
  EXPECT_EQ(Last().value, BTA_FMTX_RDST_RT);
  const std::vector<uint8_t> af = U16(9950);
  BTA_FmtxRdsAutoUpdate(BTA_FMTX_RDST_AF, af.data());
  Run();
  EXPECT_EQ(Last().status, 0);
  EXPECT_EQ(Last().value, BTA_FMTX_RDST_AF);
  // The AF register holds (f - low + 10) / 10.
  EXPECT_NE(std::find(g_history.begin(), g_history.end(), std::vector<uint8_t>{0xA8, 0, (9950 - 8750 + 10) / 10}),
            g_history.end());

  // Checks the broadcast from the receiver's side, so an error in packing a group shows up even if
  // the register writes look plausible.
  const Decoded d = Decode(12);
  ASSERT_FALSE(d.ps.empty());
  // The seven letters are filled up with a space to the eight characters of a programme service
  // name.
  EXPECT_EQ(d.ps.back(), "ZMLTEST ");
  ASSERT_FALSE(d.rt.empty());
  EXPECT_EQ(d.rt.back(), "Broadcast from the handset");
  EXPECT_EQ(d.pty, std::set<int>{10});
  EXPECT_EQ(d.pi, std::set<int>{0xC0DE});
  EXPECT_EQ(d.af, std::set<std::string>{"9950 "});

  // A PTY update changes block B of every group from the next commit on.
  std::vector<uint8_t> upd(BTA_FMTX_UPD_DATA_LEN);
  upd[0] = 3;
  BTA_FmtxRdsAutoUpdate(BTA_FMTX_RDST_PTY, upd.data());
  Run();
  // Decode starts from a reset decoder, so the old type 10 would show up here only if the core
  // still broadcast it.
  EXPECT_EQ(Decode(4).pty, std::set<int>{3});
}

TEST_F(FmtxModuleTest, RadioTextAbFlagTogglesWithEachNewText) {
  Enable();
  StartEncoder("ZMLTEST", 1, 0x1234);
  std::vector<bool> flags;
  std::vector<std::string> texts = {"First text", "Second text", "Third"};
  std::vector<std::string> decoded;
  for (const std::string& t : texts) {
    // The flag passed in the request is 0 each time, so the change seen below is the module's own
    // doing. A receiver needs it to tell a new text from a repetition.
    const std::vector<uint8_t> rt = Rt(t.c_str());
    BTA_FmtxRdsAutoUpdate(BTA_FMTX_RDST_RT, rt.data());
    Run();
    ASSERT_EQ(Last().status, 0);
    bool seen = false, flag = false;
    // The second word of a group has the group type in its top four bits, and in a radio text
    // group bit 4 is the A/B flag. A word 0x2410 would be type 2 with the flag set.
    for (const auto& g : core_.groups())
      if ((g.w[1] >> 12) == 2) {
        seen = true;
        flag = (g.w[1] & 0x10) != 0;
      }
    ASSERT_TRUE(seen);
    flags.push_back(flag);
    const Decoded d = Decode(4);
    ASSERT_FALSE(d.rt.empty());
    decoded.push_back(d.rt.back());
  }
  EXPECT_NE(flags[0], flags[1]);
  EXPECT_NE(flags[1], flags[2]);
  EXPECT_EQ(decoded, texts);

  // An empty text stops it (commit 2), then the update's commit 1: no 2A group.
  g_history.clear();
  const std::vector<uint8_t> none = Rt("");
  BTA_FmtxRdsAutoUpdate(BTA_FMTX_RDST_RT, none.data());
  Run();
  std::vector<std::vector<uint8_t>> writes;
  for (const auto& h : g_history)
    if (h[1] == 0) writes.push_back(h);
  // Reads are filtered out above, so these two are the only writes of the update, and their order
  // matters.
  EXPECT_EQ(writes, (std::vector<std::vector<uint8_t>>{{0xB1, 0, 2}, {0xB1, 0, 1}}));
  for (const auto& g : core_.groups()) EXPECT_NE(g.w[1] >> 12, 2);
}

TEST_F(FmtxModuleTest, RawBlockIsWrittenFromItsEndAndBroadcastInOrder) {
  Enable();
  // Raw data outside raw mode: status 1.
  std::vector<uint8_t> raw(296 + 4);
  // Multiplying by 7 modulo 256 gives 256 different bytes before the pattern repeats, so misplaced
  // or swapped bytes are noticed.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 7 + 1);
  BTA_FmtxRdsRawData(uint16_t(raw.size()), raw.data());
  Run();
  ASSERT_EQ(Last().event, BTA_FMTX_RDS_CMPL_EVT);
  EXPECT_EQ(Last().status, BTA_FMTX_FAIL);

  BTA_FmtxRdsInit(BTA_FMTX_RDS_RAW, nullptr);
  Run();
  ASSERT_EQ(Last().event, BTA_FMTX_RDS_INIT_EVT);
  ASSERT_EQ(Last().status, 0);
  g_history.clear();
  BTA_FmtxRdsRawData(uint16_t(raw.size()), raw.data());
  Run();
  ASSERT_EQ(Last().event, BTA_FMTX_RDS_CMPL_EVT);
  EXPECT_EQ(Last().status, 0);
  // 300 bytes: bytes 47-299 first, then bytes 0-46.
  ASSERT_GE(g_history.size(), 2u);
  // A command's length is one byte, so at most 255 parameters fit: register, direction and 253
  // bytes of data. Of 300 bytes the last 253 start at index 47, and the first 47 are left for the
  // second command.
  std::vector<uint8_t> tail = {0x80, 0}, head = {0x80, 0};
  tail.insert(tail.end(), raw.begin() + 47, raw.end());
  head.insert(head.end(), raw.begin(), raw.begin() + 47);
  EXPECT_EQ(g_history[0], tail);
  EXPECT_EQ(g_history[1], head);
  ASSERT_EQ(core_.groups().size(), 37u);  // 8 bytes a group, the 4 left over unused
  // The first byte of each pair is the high one: the data starts 01 08, so the first word of group
  // 0 must be 0x0108.
  for (size_t g = 0; g < 37; ++g)
    for (size_t k = 0; k < 4; ++k)
      ASSERT_EQ(core_.groups()[g].w[k], uint16_t(raw[8 * g + 2 * k] << 8 | raw[8 * g + 2 * k + 1])) << g;
}

TEST_F(FmtxModuleTest, EncoderStartWithoutParametersSendsTheDefaultPiAndPtyAndNoPs) {
  Enable();
  BTA_FmtxRdsInit(BTA_FMTX_RDS_ENCODER, nullptr);
  Run();
  ASSERT_EQ(Last().event, BTA_FMTX_RDS_INIT_EVT);
  EXPECT_EQ(Last().status, 0);
  std::vector<std::vector<uint8_t>> writes;
  for (const auto& h : g_history)
    if (h[1] == 0 && h[0] != 0xBB) writes.push_back(h);  // the interrupt mask aside
  EXPECT_EQ(writes, (std::vector<std::vector<uint8_t>>{{0xA4, 0, 0x01, 0x00}, {0xA6, 0, 0x00}, {0xAA, 0, 0x01},
                                                        {0xB1, 0, 0x01}}));
  // The 'e' comes from Enable, which does not clear the call-outs; the encoder start adds the 'r'.
  EXPECT_EQ(g_co, (std::vector<uint8_t>{'e', 'r'}));
}

TEST_F(FmtxModuleTest, ScanForNoChannelsCoversTheBandAndReportsNoList) {
  Enable();
  BTA_FmtxBestChnls(0, 0);
  // No timer is fired here, so the scan has to finish without a pause between segments.
  Run();
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, BTA_FMTX_BCHNL_EVT);
  EXPECT_EQ(g_reports[0].status, 0);
  EXPECT_EQ(g_reports[0].count, 0);
  EXPECT_TRUE(g_reports[0].list.empty());
  EXPECT_EQ(bta_fmtx_cb.scan_active, 0);
}

TEST_F(FmtxModuleTest, BestChannelScanPicksTheQuietestChannelsOfTheRssiMap) {
  Enable();
  // A larger RSSI value means a quieter channel, so 40 everywhere is a busy band and the channels
  // set below stand out as free.
  core_.set_noise(40);  // a crowded band
  core_.set_rssi(9010, 110);
  core_.set_rssi(10650, 118);  // the quietest
  core_.set_rssi(8800, 100);
  core_.set_rssi(10800, 95);
  BTA_FmtxBestChnls(3, 1);  // narrow segments of 15 channels
  Run();
  std::vector<std::pair<uint16_t, uint16_t>> segments;
  // Collects a start written to register 0x77 directly followed by an end written to 0x79, both
  // low byte first. It then clears the history, so each call sees only the segments since the
  // last. The bound is i + 1 because size() - 1 would wrap on an empty history.
  auto seg = [&] {
    for (size_t i = 0; i + 1 < g_history.size(); ++i)
      if (g_history[i][0] == 0x77 && g_history[i][1] == 0 && g_history[i + 1][0] == 0x79)
        segments.push_back({uint16_t(g_history[i][2] | g_history[i][3] << 8),
                            uint16_t(g_history[i + 1][2] | g_history[i + 1][3] << 8)});
    g_history.clear();
  };
  // The first segment was scanned inside Run; each later one waits for the pause timer, which the
  // loop fires.
  seg();
  while (Fire(BTA_FMTX_INT_SCAN_EVT)) seg();
  ASSERT_FALSE(segments.empty());
  // Fifteen channels 10 apart run from 8750 to 8890, and the next segment starts one step further
  // on.
  EXPECT_EQ(segments[0], (std::pair<uint16_t, uint16_t>{8750, 8890}));
  EXPECT_EQ(segments[1], (std::pair<uint16_t, uint16_t>{8900, 9040}));
  // The band has (10800 - 8750) / 10 + 1 = 206 channels, which is not a multiple of 15, so the
  // last segment is cut off at the band's end.
  EXPECT_EQ(segments.back().second, 10800);
  ASSERT_EQ(g_reports.size(), 1u);
  const Report& r = g_reports[0];
  EXPECT_EQ(r.event, BTA_FMTX_BCHNL_EVT);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.count, 3);
  ASSERT_EQ(r.list.size(), 3u);
  // Sorted by quietness, not by frequency: 118, 110, 100. The fourth candidate, 10800 with 95,
  // falls out because three were asked for.
  EXPECT_EQ(r.list[0].freq, 10650);
  EXPECT_EQ(r.list[0].rssi, 118);
  EXPECT_EQ(r.list[1].freq, 9010);
  EXPECT_EQ(r.list[2].freq, 8800);
  EXPECT_EQ(bta_fmtx_cb.scan_active, 0);
  EXPECT_EQ(bta_fmtx_cb.p_chnl_list, nullptr);

  // Without the narrow flag one segment covers the band.
  g_reports.clear();
  g_history.clear();
  BTA_FmtxBestChnls(1, 0);
  Run();
  // The list still holds the segments of the narrow scan and would spoil the comparison below.
  segments.clear();
  seg();
  EXPECT_FALSE(Running(BTA_FMTX_INT_SCAN_EVT));
  EXPECT_EQ(segments, (std::vector<std::pair<uint16_t, uint16_t>>{{8750, 10800}}));
  ASSERT_EQ(g_reports.size(), 1u);
  ASSERT_EQ(g_reports[0].list.size(), 1u);
  EXPECT_EQ(g_reports[0].list[0].freq, 10650);
}

TEST_F(FmtxModuleTest, SecondScanIsAnsweredBusyAndTheRunningScanGoesOn) {
  Enable();
  core_.set_noise(50);
  core_.set_rssi(10000, 120);
  BTA_FmtxBestChnls(2, 1);
  Run();
  ASSERT_TRUE(Running(BTA_FMTX_INT_SCAN_EVT));  // in the pause after the first segment
  const uint16_t start = bta_fmtx_cb.scan_start, end = bta_fmtx_cb.scan_end;
  // Asks for other values than the running scan, so overwriting its settings would show in
  // num_chnl, which must still be 2.
  BTA_FmtxBestChnls(5, 0);
  Run();
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, BTA_FMTX_BCHNL_EVT);
  EXPECT_EQ(g_reports[0].status, BTA_FMTX_BUSY);
  EXPECT_EQ(g_reports[0].count, 0);
  EXPECT_EQ(bta_fmtx_cb.scan_active, 1);
  EXPECT_EQ(bta_fmtx_cb.scan_start, start);
  EXPECT_EQ(bta_fmtx_cb.scan_end, end);
  EXPECT_EQ(bta_fmtx_cb.num_chnl, 2);
  EXPECT_TRUE(Running(BTA_FMTX_INT_SCAN_EVT));
  // Fire does all the work, including Run; the loop ends when the scan no longer starts its pause
  // timer.
  while (Fire(BTA_FMTX_INT_SCAN_EVT)) {
  }
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[1].status, 0);
  ASSERT_EQ(g_reports[1].list.size(), 2u);
  EXPECT_EQ(g_reports[1].list[0].freq, 10000);
}

TEST_F(FmtxModuleTest, AbortInThePauseReportsTheChannelsFoundSoFar) {
  Enable();
  core_.set_noise(60);
  core_.set_rssi(8800, 100);
  core_.set_rssi(10000, 120);  // never reached
  BTA_FmtxBestChnls(2, 1);
  Run();
  BTA_FmtxAbortChnlScan();
  Run();
  // The abort does not report by itself. The scan ends, and reports, when its pause expires.
  EXPECT_TRUE(g_reports.empty());
  ASSERT_TRUE(Fire(BTA_FMTX_INT_SCAN_EVT));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].status, 0);
  ASSERT_EQ(g_reports[0].list.size(), 2u);
  // Only the first segment, 8750 to 8890, was measured. It contains 8800 with 100, and the second
  // place goes to a channel at the general level of 60.
  EXPECT_EQ(g_reports[0].list[0].freq, 8800);
  EXPECT_EQ(g_reports[0].list[1].rssi, 60);
  EXPECT_EQ(bta_fmtx_cb.scan_active, 0);
}

TEST_F(FmtxModuleTest, FailedScanStepEndsTheScanAndANewOneStarts) {
  Enable();
  // Only one read is made to fail, so the scan started further down finds a working chip.
  core_.fail(0xFF, 0x0C, 1);  // the segment's RSSI read
  BTA_FmtxBestChnls(2, 1);
  Run();
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].status, BTA_FMTX_VSC_FAIL);
  EXPECT_TRUE(g_reports[0].list.empty());
  EXPECT_EQ(bta_fmtx_cb.scan_active, 0);
  EXPECT_FALSE(Running(BTA_FMTX_INT_SCAN_EVT));
  BTA_FmtxBestChnls(2, 0);
  Run();
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[1].status, 0);
  EXPECT_EQ(g_reports[1].list.size(), 2u);
}

TEST_F(FmtxModuleTest, InterferenceIsReportedWhenTheChannelsRssiRises) {
  Enable();
  BTA_FmtxSetFreq(9810);
  Run();
  g_reports.clear();
  // Sets a quiet channel first, so the drop to 35 further down is a clear rise in signal.
  core_.set_noise(100);
  BTA_FmtxGetIntfNotif(1);
  Run();
  EXPECT_TRUE(g_reports.empty());  // answered by the measurements that follow
  ASSERT_TRUE(Fire(BTA_FMTX_NOTF_TOUT_EVT));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, BTA_FMTX_INTF_EVT);
  EXPECT_EQ(g_reports[0].status, 0);
  EXPECT_EQ(g_reports[0].rssi, 100);
  // An RSSI measurement has no audio result and gives 0xFF here; real audio bits come only with
  // the interrupt tested below.
  EXPECT_EQ(g_reports[0].aud_det, 0xFF);
  // Another station comes up on 98.1 MHz.
  core_.set_rssi(9810, 35);
  ASSERT_TRUE(Fire(BTA_FMTX_NOTF_TOUT_EVT));
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[1].rssi, 35);
  EXPECT_TRUE(Running(BTA_FMTX_NOTF_TOUT_EVT));
  // Mask 0 stops the measurement.
  BTA_FmtxGetIntfNotif(0);
  Run();
  EXPECT_FALSE(Running(BTA_FMTX_NOTF_TOUT_EVT));

  // Audio detection: the chip's interrupt reports the bits with the last RSSI.
  BTA_FmtxGetIntfNotif(2);
  Run();
  // No timer is fired: the core raises an interrupt and Run delivers it. The total of three
  // reports also shows that neither the stop nor the new mask was answered by a report of its own.
  core_.set_audio(1);
  Run();
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[2].event, BTA_FMTX_INTF_EVT);
  EXPECT_EQ(g_reports[2].aud_det, 1);
}

// Requests that find the module busy: the request, the request that keeps it
// busy (or queued behind), the event and status of the answer.
struct BusyRow {
  const char* name;
  int setup;  // 0 a frequency change pending (TXPG), 1 frequency pending and a disable queued (QUEUE)
  // A lambda without captures converts to this plain function pointer, so a request can use only
  // static data such as kRaw.
  void (*request)();
  uint8_t event;
};
void PrintTo(const BusyRow& r, std::ostream* os) { *os << r.name; }
class FmtxBusyTest : public FmtxModuleTest, public ::testing::WithParamInterface<BusyRow> {};

TEST_P(FmtxBusyTest, RequestFindingTheModuleBusyIsAnsweredWithStatus5) {
  const BusyRow& row = GetParam();
  Enable();
  // Raw mode is set up beforehand, so the raw data row fails for being busy and not for being in
  // the wrong mode.
  BTA_FmtxRdsInit(BTA_FMTX_RDS_RAW, nullptr);
  Run();
  g_reports.clear();
  BTA_FmtxSetFreq(9000);
  // Handles the request but leaves its commands unanswered in g_sent, which holds the module in
  // the middle of the frequency change.
  Run(false);  // the channel set is pending
  if (row.setup == 1) {
    // A scan may wait behind a frequency change, but there is only one place to wait; the row's
    // request then finds it taken.
    BTA_FmtxBestChnls(1, 1);  // queued
    Run(false);
    ASSERT_EQ(bta_fmtx_cb.state, BTA_FMTX_QUEUE_ST);
  } else {
    ASSERT_EQ(bta_fmtx_cb.state, BTA_FMTX_TXPG_ST);
  }
  row.request();
  Run(false);
  // Exactly one report means that the busy answer came at once, while the pending and the queued
  // operation have said nothing yet.
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, row.event);
  EXPECT_EQ(g_reports[0].status, BTA_FMTX_BUSY);
  // The pending frequency change still completes.
  Run();
  // The last frequency report decides. In the row that sends a second frequency, the busy answer
  // comes first and makes this false, and the completion of 9000 then makes it true.
  bool freq = false;
  for (const auto& r : g_reports)
    if (r.event == BTA_FMTX_SET_FREQ_EVT) freq = r.status == 0 && r.value == 9000;
  EXPECT_TRUE(freq);
}

// Serves as two raw groups of 8 bytes and as the 16 chirp coefficients.
const uint8_t kRaw[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// With the queue free, the first six requests are refused and not made to wait. The last four are
// tried with the queue occupied.
INSTANTIATE_TEST_SUITE_P(
    Table, FmtxBusyTest,
    ::testing::Values(BusyRow{"EnableInTxpg", 0, [] { BTA_FmtxEnable(nullptr); }, BTA_FMTX_ENABLE_EVT},
                      BusyRow{"PowerInTxpg", 0, [] { BTA_FmtxPower(1); }, BTA_FMTX_POWER_EVT},
                      BusyRow{"ConfigInTxpg", 0, [] { BTA_FmtxConfig(2, 1); }, BTA_FMTX_CFG_EVT},
                      BusyRow{"MuteInTxpg", 0, [] { BTA_FmtxMute(1); }, BTA_FMTX_MUTE_EVT},
                      BusyRow{"UpdateInTxpg", 0,
                              [] {
                                const uint8_t d[BTA_FMTX_UPD_DATA_LEN] = {};
                                BTA_FmtxRdsAutoUpdate(BTA_FMTX_RDST_PI, d);
                              },
                              BTA_FMTX_RDS_UPD_EVT},
                      BusyRow{"ChirpInTxpg", 0, [] { BTA_FmtxAudioChirp(1, nullptr); }, BTA_FMTX_CHIRP_EVT},
                      BusyRow{"FreqInQueue", 1, [] { BTA_FmtxSetFreq(9100); }, BTA_FMTX_SET_FREQ_EVT},
                      BusyRow{"ScanInQueue", 1, [] { BTA_FmtxBestChnls(1, 0); }, BTA_FMTX_BCHNL_EVT},
                      BusyRow{"RawInQueue", 1, [] { BTA_FmtxRdsRawData(sizeof kRaw, kRaw); }, BTA_FMTX_RDS_CMPL_EVT},
                      BusyRow{"ChirpInQueue", 1, [] { BTA_FmtxAudioChirp(2, kRaw); }, BTA_FMTX_CHIRP_EVT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FmtxModuleTest, DisableDuringAFrequencyChangeRunsAfterTheFrequencyReport) {
  Enable();
  BTA_FmtxSetFreq(9000);
  Run(false);
  // Unlike most requests, a disable that finds a frequency change pending is kept and carried out
  // later, so no busy report appears.
  BTA_FmtxDisable();
  Run();
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[0].event, BTA_FMTX_SET_FREQ_EVT);
  EXPECT_EQ(g_reports[0].value, 9000u);
  EXPECT_EQ(g_reports[1].event, BTA_FMTX_DISABLE_EVT);
  EXPECT_EQ(bta_fmtx_cb.state, BTA_FMTX_IDLE_ST);
}

// Register commands the device manager refuses (no buffer) are not counted:
// the operation still completes, with status 2, at once and not after the
// 10 s interrupt time-out.
struct RefuseRow {
  const char* name;
  long from, count;  // commands of the request refused (0-based within it)
  void (*request)();
  uint8_t event;
};
void PrintTo(const RefuseRow& r, std::ostream* os) { *os << r.name; }
class FmtxRefuseTest : public FmtxModuleTest, public ::testing::WithParamInterface<RefuseRow> {};

TEST_P(FmtxRefuseTest, RefusedCommandCompletesTheOperationWithStatus2) {
  const RefuseRow& row = GetParam();
  Enable();
  // The window is moved by the commands already issued during the enable. With from = 2 and count
  // = 1, only the third command of this request is refused.
  g_refuse_from = g_commands + row.from;
  g_refuse_count = row.count;
  row.request();
  Run();
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, row.event);
  EXPECT_EQ(g_reports[0].status, BTA_FMTX_VSC_FAIL);
  // A refused command that was still counted would leave this above zero, and the module would
  // wait for an answer that cannot come.
  EXPECT_EQ(bta_fmtx_cb.cmd_cnt, 0);
  EXPECT_EQ(bta_fmtx_cb.state, BTA_FMTX_ACTIVE_ST);
  EXPECT_FALSE(Running(BTA_FMTX_FLAG_TOUT_EVT));
  // The module serves the next request.
  g_refuse_from = -1;
  BTA_FmtxMute(0);
  Run();
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[1].event, BTA_FMTX_MUTE_EVT);
  EXPECT_EQ(g_reports[1].status, 0);
}

// A frequency change sends three commands, and the third causes the interrupt that normally
// completes it. Refusing that one leaves two answers but no interrupt. Refusing all three leaves
// no answer at all, so the module must complete without any outside event.
INSTANTIATE_TEST_SUITE_P(
    Table, FmtxRefuseTest,
    ::testing::Values(RefuseRow{"OnlyWrite", 0, 1, [] { BTA_FmtxPower(1); }, BTA_FMTX_POWER_EVT},
                      RefuseRow{"ChannelSetAwaitingInterrupt", 2, 1, [] { BTA_FmtxSetFreq(9000); },
                                BTA_FMTX_SET_FREQ_EVT},
                      RefuseRow{"WholeFrequencyChange", 0, 3, [] { BTA_FmtxSetFreq(9000); }, BTA_FMTX_SET_FREQ_EVT},
                      RefuseRow{"ChirpMiddleCoefficient", 3, 1, [] { BTA_FmtxAudioChirp(1, kRaw); },
                                BTA_FMTX_CHIRP_EVT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FmtxModuleTest, FailedAndMissingChipAnswers) {
  // A register failing in the middle of the enable: ENABLE with status 2
  // once the remaining commands are back.
  core_.fail(0xD4, 0x0C, 1);
  BTA_FmtxEnable(cback);
  Run();
  ASSERT_TRUE(Fire(BTA_FMTX_ENABLE_TOUT_EVT));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].status, BTA_FMTX_VSC_FAIL);
  // The write after the failed register is still sent: an error is remembered for the report and
  // does not cut the sequence short.
  EXPECT_EQ(g_history.back(), (std::vector<uint8_t>{0x63, 0, 0}));
  // No channel-set interrupt: the 10 s time-out reports status 4.
  g_reports.clear();
  const tBTM_VS_EVT_CB vse = g_vse;
  // Without this callback Run takes the core's interrupts and drops them, while commands are still
  // answered. It is saved and put back because the module itself registers it only during the
  // enable.
  g_vse = nullptr;
  BTA_FmtxSetFreq(9000);
  Run();
  EXPECT_TRUE(g_reports.empty());
  ASSERT_TRUE(Fire(BTA_FMTX_FLAG_TOUT_EVT));
  g_vse = vse;
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, BTA_FMTX_SET_FREQ_EVT);
  EXPECT_EQ(g_reports[0].status, BTA_FMTX_FLAG_TOUT);
  // An unknown configuration type: CFG with status 1 at once.
  BTA_FmtxConfig(7, 0);
  Run();
  EXPECT_EQ(Last().event, BTA_FMTX_CFG_EVT);
  EXPECT_EQ(Last().status, BTA_FMTX_FAIL);
  // The report's value is the refused type, which tells the caller which setting it refers to.
  EXPECT_EQ(Last().value, 7u);
}

}  // namespace
