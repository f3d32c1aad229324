// zmld in a phone, its framework side played by zmlctl's FM transmitter
// verbs, the chip model's FM transmitter core behind vendor command 0xFC82:
// the RDS groups the core broadcasts, read from its control socket and fed
// to the receiver's RDS decoder, give back the PS, RT, PTY and AF set; the
// best-channel scan finds the quietest channels of the core's RSSI map; the
// interference notification follows the transmit channel's RSSI; a second
// scan is answered busy, and when the client that asked it detaches, the
// first client gets its scan's result.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/fm/bta_rds_api.h"
#include "tools/sandbox/rig.h"

std::atomic<uint8_t> appl_trace_level{0};
void LogMsg(uint32_t, const char*, ...) {}

namespace zml::rig {
namespace {

constexpr const char* kLauncher = ZML_SANDBOX_DIR "/zml-phone";
constexpr int kLimitS = 60;  // bound on each wait (not a timing check)

class FmtxRig {
 public:
  bool start(std::string* error) {
    air_ = Air::start(error);
    if (!air_) return false;
    phone_ = Phone::start(*air_, "fmtx", PhoneOptions{}, error);
    if (!phone_) return false;
    if (!phone_->run({ZMLD_BINARY, "-hb", "0"}, error)) return false;
    return WaitFor([&] { return phone_->program_log().find("Registered subsystem [FMTX]") != std::string::npos; });
  }
  template <typename F>
  bool WaitFor(F cond) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kLimitS);
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  int Zmlctl(const std::vector<std::string>& verbs, std::string* out) const {
    std::vector<std::string> argv = {kLauncher, "exec", phone_->dir(), ZMLCTL_BINARY, "--wait", "10000",
                                     "--timeout", "20000"};
    argv.insert(argv.end(), verbs.begin(), verbs.end());
    return run_command(argv, out);
  }
  std::string State(const std::string& key) const {
    const std::string s = phone_->control("fmtx-state");
    const std::regex re(key + "=([^ ]*)");
    std::smatch m;
    return std::regex_search(s, m, re) ? m[1].str() : "";
  }
  Phone& phone() { return *phone_; }
  int Stop() { return phone_->stop_program(10); }

 private:
  std::unique_ptr<Air> air_;
  std::unique_ptr<Phone> phone_;
};

// What the receiver's decoder makes of the groups.
struct Decoded {
  std::vector<std::string> ps, rt;
  std::set<int> pty;
  std::set<std::string> af;
};
Decoded* g_dec;
void rds_cback(uint8_t event, void* p, uint8_t) {
  switch (event) {
    case BTA_RDS_PS_EVT: g_dec->ps.emplace_back(static_cast<char*>(p), 8); break;
    case BTA_RDS_RT_EVT:
      if (static_cast<tBTA_RDS_RT*>(p)->complete) g_dec->rt.emplace_back(static_cast<tBTA_RDS_RT*>(p)->p_text);
      break;
    case BTA_RDS_TPY_EVT: g_dec->pty.insert(static_cast<tBTA_RDS_PTY*>(p)->pty); break;
    case BTA_RDS_AF_EVT: {
      auto* af = static_cast<tBTA_RDS_AF_CB*>(p);
      std::string s;
      for (int i = 0; i < af->list.num_af; ++i) s += std::to_string(af->list.af_freq[i]) + " ";
      g_dec->af.insert(s);
      break;
    }
    default: break;
  }
}

// "ok N AAAABBBBCCCCDDDD ..." from fmtx-groups, decoded as a receiver would
// decode the broadcast: blocks {id, hi, lo}, the cycle repeated.
Decoded DecodeGroups(const std::string& reply, size_t* groups) {
  Decoded d;
  std::istringstream in(reply);
  std::string ok, word;
  size_t n = 0;
  in >> ok >> n;
  std::vector<uint8_t> cycle;
  while (in >> word) {
    for (int k = 0; k < 4; ++k) {
      const uint16_t v = uint16_t(std::strtoul(word.substr(size_t(4 * k), 4).c_str(), nullptr, 16));
      cycle.insert(cycle.end(), {uint8_t(k << 4), uint8_t(v >> 8), uint8_t(v)});
    }
  }
  *groups = n;
  g_dec = &d;
  BTA_FmRDSInitDecoder();
  BTA_FmRDSRegister(0, 0x3FFFF, rds_cback, 1);
  BTA_FmRDSResetDecoder(1);
  std::vector<uint8_t> all;
  for (int c = 0; c < 12; ++c) all.insert(all.end(), cycle.begin(), cycle.end());
  for (size_t at = 0; at < all.size(); at += 240)
    BTA_FmRDSDecode(1, all.data() + at, uint16_t(std::min<size_t>(240, all.size() - at)));
  return d;
}

std::vector<std::string> Lines(const std::string& out, const std::string& prefix) {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) v.push_back(l);
  return v;
}

class FmtxRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(rig_.start(&error)) << error << rig_.phone().program_log();
  }
  void TearDown() override {
    if (!rig_unavailable().empty() || HasFatalFailure()) return;
    EXPECT_EQ(rig_.Stop(), 0);
    const std::string log = rig_.phone().program_log();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  }
  std::string Ok(const std::vector<std::string>& verbs) {
    std::string out;
    EXPECT_EQ(rig_.Zmlctl(verbs, &out), 0) << out;
    return out;
  }
  FmtxRig rig_;
};

TEST_F(FmtxRigTest, BroadcastRdsDecodesToThePsRtPtyAndAfSet) {
  const std::string out = Ok({"fmtx", "on", ";", "fmtx", "freq", "98.1", ";", "fmtx", "power", "-6", ";", "fmtx",
                              "ps", "ZMLTEST", ";", "fmtx", "rt", "Hello from the handset", ";", "fmtx", "pty", "10",
                              ";", "fmtx", "af", "99.5"});
  EXPECT_NE(out.find("FM transmitter on"), std::string::npos) << out;
  EXPECT_NE(out.find("Transmitting on 98.1 MHz"), std::string::npos) << out;
  EXPECT_NE(out.find("Transmitter on (status 0)"), std::string::npos) << out;
  EXPECT_EQ(rig_.State("fmtx_freq"), "9810");
  EXPECT_EQ(rig_.State("transmitting"), "1");
  EXPECT_EQ(rig_.State("pa"), "0x13");  // -6 dB is 0x12, and on
  EXPECT_EQ(rig_.State("rds_mode"), "1");
  size_t groups = 0;
  Decoded d = DecodeGroups(rig_.phone().control("fmtx-groups"), &groups);
  EXPECT_GT(groups, 4u);
  ASSERT_FALSE(d.ps.empty());
  EXPECT_EQ(d.ps.back(), "ZMLTEST ");
  ASSERT_FALSE(d.rt.empty());
  EXPECT_EQ(d.rt.back(), "Hello from the handset");
  EXPECT_EQ(d.pty, std::set<int>{10});
  EXPECT_EQ(d.af, std::set<std::string>{"9950 "});

  // A new text flips the A/B flag, and the decoder takes the new text whole.
  const std::string ab = rig_.State("rt_ab");
  Ok({"fmtx", "rt", "Second text"});
  EXPECT_NE(rig_.State("rt_ab"), ab);
  d = DecodeGroups(rig_.phone().control("fmtx-groups"), &groups);
  ASSERT_FALSE(d.rt.empty());
  EXPECT_EQ(d.rt.back(), "Second text");

  // Off the channel grid: refused with status 3, the frequency kept.
  std::string bad;
  EXPECT_EQ(rig_.Zmlctl({"fmtx", "freq", "98.15"}, &bad), 1);
  EXPECT_NE(bad.find("Frequency refused: status 3 (on 98.1 MHz)"), std::string::npos) << bad;
  EXPECT_NE(Ok({"fmtx", "off"}).find("FM transmitter off (status 0)"), std::string::npos);
  EXPECT_EQ(rig_.State("transmitting"), "0");
}

TEST_F(FmtxRigTest, ScanPicksTheQuietestChannelsOfTheRssiMap) {
  for (const char* c : {"fmtx-noise 40", "fmtx-rssi 107.0 118", "fmtx-rssi 90.1 110", "fmtx-rssi 95.5 100"})
    ASSERT_EQ(rig_.phone().control(c), "ok");
  const std::string out = Ok({"fmtx", "on", ";", "fmtx", "scan", "3"});
  EXPECT_NE(out.find("Best channels: 3 (status 0)\n  107.0 MHz rssi -118 dBm\n  90.1 MHz rssi -110 dBm\n"
                     "  95.5 MHz rssi -100 dBm"),
            std::string::npos)
      << out;
  EXPECT_EQ(rig_.State("page"), "1");  // back in the transmitter context
}

TEST_F(FmtxRigTest, SecondScanIsBusyAndAfterItsClientLeavesTheFirstGetsTheResult) {
  ASSERT_EQ(rig_.phone().control("fmtx-rssi 100.0 120"), "ok");
  std::string first_out;
  int first_rc = -1;
  std::thread first([&] { first_rc = rig_.Zmlctl({"fmtx", "on", ";", "fmtx", "scan", "2"}, &first_out); });
  const bool scanning = rig_.WaitFor([&] { return std::atoi(rig_.State("scans").c_str()) >= 1; });
  std::string second_out;
  const int second_rc = scanning ? rig_.Zmlctl({"fmtx", "scan", "4", "wide"}, &second_out) : -1;
  first.join();
  ASSERT_TRUE(scanning) << first_out;
  EXPECT_EQ(second_rc, 1) << second_out;
  EXPECT_NE(second_out.find("Best channels: 0 (status 5)"), std::string::npos) << second_out;
  // The second client has gone: the events go to the first again, which
  // gets its own scan's list (two channels, 100.0 MHz quietest).
  EXPECT_EQ(first_rc, 0) << first_out;
  EXPECT_NE(first_out.find("Best channels: 2 (status 0)\n  100.0 MHz rssi -120 dBm"), std::string::npos)
      << first_out;
}

TEST_F(FmtxRigTest, InterferenceNotificationFollowsTheChannelsRssi) {
  ASSERT_EQ(rig_.phone().control("fmtx-noise 90"), "ok");
  std::string out;
  int rc = -1;
  std::thread t([&] {
    rc = rig_.Zmlctl({"fmtx", "on", ";", "fmtx", "freq", "98.1", ";", "fmtx", "notify", "1", ";", "fmtx", "expect",
                      "Interference: rssi -35", "40"},
                     &out);
  });
  // Once the first measurement has run, a station comes up on the channel.
  const bool measured = rig_.WaitFor([&] { return std::atoi(rig_.State("scans").c_str()) >= 1; });
  if (measured) rig_.phone().control("fmtx-rssi 98.1 35");
  t.join();
  ASSERT_TRUE(measured);
  EXPECT_EQ(rc, 0) << out;
  const std::vector<std::string> l = Lines(out, "Interference:");
  ASSERT_GE(l.size(), 2u) << out;
  EXPECT_EQ(l.front(), "Interference: rssi -90 dBm audio 0xFF (status 0)");
  EXPECT_EQ(l.back(), "Interference: rssi -35 dBm audio 0xFF (status 0)");
}

}  // namespace
}  // namespace zml::rig
