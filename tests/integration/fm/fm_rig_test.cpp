// zmld in a phone, its framework side played by zmlctl's FM verbs, its chip
// model's FM receiver core tuned over a band file: the receiver's reports
// (frequency, RSSI, stations in order, status codes) and the RDS items
// decoded from the groups the chip model sends must be what the band file
// says; AF switching must leave a failing station for the alternative with
// the same PI; chip faults end operations with the vendor-command failure.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/sandbox/rig.h"

namespace zml::rig {
namespace {

constexpr const char* kLauncher = ZML_SANDBOX_DIR "/zml-phone";
constexpr int kLimitS = 60;  // bound on each wait (not a timing check)

// The band of most tests. 98.1 carries every RDS item; its AF list holds a
// station with another PI (102.2) ahead of the right one (99.5) in the order
// the decoder collects it, and two frequencies with no station.
constexpr const char* kBand = R"(rds-rate 40
step-ms 2
noise 100
station 89.1
  rssi 50
  pi C301
  pty 10
  ps "CLASSIC"
station 94.0
  rssi 55
  pi C401
  pty 3
  ps "INFO"
station 98.1
  rssi 40
  snr 30
  pi C201
  pty 5
  tp on
  ps "ZML ONE"
  rt "Hello from the band file"
  rt "Second text, the B one"
  rt-repeat 2
  af A 103.3 99.5 101.2 102.2 104.4
  ct 2026-12-27 08:30 2
  eon C202 ps "OTHER" af 95.0 96.0 pty 3
  rtplus 1 0 5 4 11 6
station 99.5
  rssi 45
  snr 25
  pi C201
  ps "ZML ONE"
  af B 98.1 101.2
station 101.2
  rssi 60
  pi D555
  ps "WRONG PI"
station 102.2
  rssi 50
  pi D556
  ps "WRONG 2"
station 106.0
  rssi 95
  pi C601
  ps "WEAK"
)";

struct FmRigOptions {
  std::string band = kBand;
  std::vector<std::string> chip_args;
};

class FmRig {
 public:
  bool start(const FmRigOptions& o, std::string* error) {
    if (!rig_unavailable().empty()) return false;
    char tmpl[] = "/tmp/zml-fm-band-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return false;
    band_path_ = tmpl;
    const bool ok = write(fd, o.band.data(), o.band.size()) == ssize_t(o.band.size());
    close(fd);
    if (!ok) return false;
    air_ = Air::start(error);
    if (!air_) return false;
    PhoneOptions options;
    options.chip_args = {"--band", band_path_};
    options.chip_args.insert(options.chip_args.end(), o.chip_args.begin(), o.chip_args.end());
    phone_ = Phone::start(*air_, "fm", options, error);
    if (!phone_) return false;
    if (!phone_->run({ZMLD_BINARY, "-hb", "0"}, error)) return false;
    return WaitLog("BTAPP_FM: Registered IFS");
  }
  ~FmRig() {
    if (!band_path_.empty()) unlink(band_path_.c_str());
  }
  bool WaitLog(const std::string& text) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kLimitS);
    while (std::chrono::steady_clock::now() < end) {
      if (phone_->program_log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // zmlctl with these verbs (";" between them); its exit status and output.
  int Zmlctl(const std::vector<std::string>& verbs, std::string* out) const {
    std::vector<std::string> argv = {kLauncher, "exec", phone_->dir(), ZMLCTL_BINARY, "--wait", "10000",
                                     "--timeout", "20000"};
    argv.insert(argv.end(), verbs.begin(), verbs.end());
    return run_command(argv, out);
  }
  // The chip model's fm-state as key/value pairs.
  std::string FmState(const std::string& key) const {
    const std::string s = phone_->control("fm-state");
    const std::regex re(key + "=([^ ]*)");
    std::smatch m;
    return std::regex_search(s, m, re) ? m[1].str() : "";
  }
  Phone& phone() { return *phone_; }
  int Stop() { return phone_->stop_program(10); }

 private:
  std::string band_path_;
  std::unique_ptr<Air> air_;
  std::unique_ptr<Phone> phone_;
};

std::vector<std::string> Lines(const std::string& out, const std::string& prefix) {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) v.push_back(l);
  return v;
}

class FmRigTest : public ::testing::Test {
 protected:
  void Start(const FmRigOptions& o = {}) {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(rig_.start(o, &error)) << error << rig_.phone().program_log();
  }
  void TearDown() override {
    if (!rig_unavailable().empty() || HasFatalFailure()) return;
    EXPECT_EQ(rig_.Stop(), 0);
    const std::string log = rig_.phone().program_log();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  }
  // Runs verbs that must all succeed; their output.
  std::string Ok(const std::vector<std::string>& verbs) {
    std::string out;
    EXPECT_EQ(rig_.Zmlctl(verbs, &out), 0) << out;
    return out;
  }
  FmRig rig_;
};

TEST_F(FmRigTest, EnableWritesThePiMatchTimeoutAndIsReportedWithDefaultSettings) {
  Start();
  Ok({"fm", "on", "1"});
  // The PI-match time-out (5 x 9700) in controller memory, by vendor command 0xFC0A.
  EXPECT_EQ(rig_.phone().control("peek 0x20169C 4"), "ok 74 bd 00 00");
  EXPECT_EQ(rig_.FmState("power"), "3");
  // With the default settings the blend and soft-mute block and the scan step are written.
  EXPECT_NE(rig_.phone().chip_log().find("FM write 0xf9"), std::string::npos);
  EXPECT_NE(rig_.phone().chip_log().find("FM write 0xfd = 64"), std::string::npos);
  // A second enable is refused as busy and the receiver stays on.
  std::string again;
  EXPECT_EQ(rig_.Zmlctl({"fm", "on", "1"}, &again), 1);
  EXPECT_NE(again.find("FM enable failed: status 10"), std::string::npos) << again;
  EXPECT_NE(Ok({"fm", "off"}).find("FM off (status 0)"), std::string::npos);
  EXPECT_EQ(rig_.FmState("power"), "0");
}

// The enable report comes also when blend and soft mute are not configured
// and the scan step setting is neither 0 nor 16: those steps are skipped.
TEST_F(FmRigTest, EnableIsReportedWhenBlendMuteAndScanStepAreNotConfigured) {
  Start();
  ASSERT_TRUE(rig_.phone().write_file("/data/property/service.tzel.fm.set_blndmute", "0"));
  ASSERT_TRUE(rig_.phone().write_file("/data/property/service.tzel.fm.scan_step", "5"));
  EXPECT_NE(Ok({"fm", "on", "1"}).find("FM on"), std::string::npos);
  EXPECT_EQ(rig_.phone().chip_log().find("FM write 0xf9"), std::string::npos);  // no blend block
  EXPECT_EQ(rig_.phone().chip_log().find("FM write 0xfd"), std::string::npos);  // no scan step
}

TEST_F(FmRigTest, TunesToEachStationAndReportsItsRssi) {
  Start();
  const std::string out =
      Ok({"fm", "on", "1", ";", "fm", "tune", "89.1", ";", "fm", "tune", "94.0", ";", "fm", "tune", "98.1", ";",
          "fm", "tune", "99.5", ";", "fm", "tune", "101.2", ";", "fm", "tune", "106.0"});
  EXPECT_EQ(Lines(out, "Tuned"),
            (std::vector<std::string>{"Tuned 89.1 MHz rssi -50 dBm", "Tuned 94.0 MHz rssi -55 dBm",
                                      "Tuned 98.1 MHz rssi -40 dBm", "Tuned 99.5 MHz rssi -45 dBm",
                                      "Tuned 101.2 MHz rssi -60 dBm", "Tuned 106.0 MHz rssi -95 dBm"}))
      << out;
  // A frequency outside the region is refused without touching the chip.
  std::string bad;
  EXPECT_EQ(rig_.Zmlctl({"fm", "tune", "76.0"}, &bad), 1);
  EXPECT_NE(bad.find("Tune failed: status 8"), std::string::npos) << bad;
  EXPECT_EQ(rig_.FmState("fm_freq"), "10600");
}

TEST_F(FmRigTest, SeeksUpAndDownAndWrapsAtTheBandEdges) {
  Start();
  std::string out = Ok({"fm", "on", "1", ";", "fm", "tune", "98.1", ";", "fm", "seek", "up", ";", "fm", "seek",
                        "down", ";", "fm", "seek", "down"});
  EXPECT_EQ(Lines(out, "Search complete"),
            (std::vector<std::string>{"Search complete 99.5 MHz rssi -45 dBm status 0",
                                      "Search complete 98.1 MHz rssi -40 dBm status 0",
                                      "Search complete 94.0 MHz rssi -55 dBm status 0"}))
      << out;
  // Up from the last strong station: nothing up to 108.0 (status 2 at the
  // edge); the next seek up starts again at 87.5 and finds 89.1.
  std::string edge;
  EXPECT_EQ(rig_.Zmlctl({"fm", "tune", "102.2", ";", "fm", "seek", "up"}, &edge), 1);
  EXPECT_NE(edge.find("Search complete 108.0 MHz rssi -"), std::string::npos) << edge;
  EXPECT_NE(edge.find("status 2"), std::string::npos) << edge;
  out = Ok({"fm", "seek", "up"});
  EXPECT_NE(out.find("Search complete 89.1 MHz rssi -50 dBm status 0"), std::string::npos) << out;
  // Down from 89.1: nothing down to 87.5 (status 2 at the edge); the next
  // seek down starts again at 108.0; 106.0 is below the threshold, so the
  // first station down from the top is 102.2.
  EXPECT_EQ(rig_.Zmlctl({"fm", "seek", "down"}, &edge), 1);
  EXPECT_NE(edge.find("Search complete 87.5 MHz rssi -"), std::string::npos) << edge;
  EXPECT_NE(edge.find("status 2"), std::string::npos) << edge;
  out = Ok({"fm", "seek", "down"});
  EXPECT_NE(out.find("Search complete 102.2 MHz rssi -50 dBm status 0"), std::string::npos) << out;
}

TEST_F(FmRigTest, BandScanReportsEveryStationAboveTheThresholdInOrder) {
  Start();
  const std::string out = Ok({"fm", "on", "1", ";", "fm", "scan"});
  // 106.0 (-95 dBm) is below the default threshold (noise floor 93 - 10).
  EXPECT_EQ(Lines(out, "Station"),
            (std::vector<std::string>{"Station 89.1 MHz rssi -50 dBm", "Station 94.0 MHz rssi -55 dBm",
                                      "Station 98.1 MHz rssi -40 dBm", "Station 99.5 MHz rssi -45 dBm",
                                      "Station 101.2 MHz rssi -60 dBm", "Station 102.2 MHz rssi -50 dBm"}))
      << out;
  EXPECT_EQ(Lines(out, "Search complete").size(), 1u) << out;
  EXPECT_NE(out.find("status 0"), std::string::npos) << out;
}

// Chip 0x2222 has no step register: a 50 kHz scan step makes every seek two
// passes, off the 100 kHz grid and then on it.
TEST_F(FmRigTest, EmulatedFiftyKilohertzStepOfChip2222SeeksInTwoPasses) {
  FmRigOptions o;
  o.chip_args = {"--lmp-subversion", "0x2222"};
  Start(o);
  ASSERT_TRUE(rig_.phone().write_file("/data/property/service.tzel.fm.scan_step", "16"));
  const std::string out = Ok({"fm", "on", "1", ";", "fm", "tune", "98.1", ";", "fm", "seek", "up", ";", "fm",
                              "seek", "down", ";", "fm", "tune", "89.1", ";", "fm", "scan"});
  EXPECT_EQ(Lines(out, "Search complete").front(), "Search complete 99.5 MHz rssi -45 dBm status 0") << out;
  EXPECT_NE(out.find("Search complete 98.1 MHz rssi -40 dBm status 0"), std::string::npos) << out;
  EXPECT_NE(out.find("Station 102.2 MHz rssi -50 dBm"), std::string::npos) << out;
  EXPECT_EQ(rig_.phone().chip_log().find("FM write 0xfd"), std::string::npos);  // no step register written
}

TEST_F(FmRigTest, RdsMatchSearchStopsAtTheProgrammeType) {
  Start();
  // Up from 89.1 the first station is 94.0 (PTY 3); 98.1 carries PTY 5.
  const std::string out = Ok({"fm", "on", "1", ";", "fm", "tune", "89.1", ";", "fm", "seek", "up", "pty", "5"});
  EXPECT_NE(out.find("Search complete 98.1 MHz rssi -40 dBm status 0"), std::string::npos) << out;
}

TEST_F(FmRigTest, AbortDuringASearchReportsStatus3) {
  FmRigOptions o;
  o.band = "step-ms 20\nstation 89.1\n  rssi 50\n";  // a slow seek over an empty band
  Start(o);
  const std::string out = Ok({"fm", "on", "1", ";", "fm", "tune", "89.1", ";", "fm", "seek", "up", "abort"});
  EXPECT_NE(out.find("status 3"), std::string::npos) << out;
  // The receiver takes requests again.
  EXPECT_NE(Ok({"fm", "tune", "89.1"}).find("Tuned 89.1 MHz"), std::string::npos);
}

TEST_F(FmRigTest, NoiseFloorFromASweep) {
  Start();
  const std::string out = Ok({"fm", "on", "1", ";", "fm", "nfl", "1"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Noise floor -([0-9]+) dBm"))) << out;
  // The chip's noise is 97 to 104 dB below 0 dBm from channel to channel.
  const int nfl = std::stoi(m[1]);
  EXPECT_GE(nfl, 96) << out;
  EXPECT_LE(nfl, 104) << out;
}

TEST_F(FmRigTest, RdsItemsAreDecodedAsTheBandFileSays) {
  Start();
  const std::string out =
      Ok({"fm", "on", "1", ";", "fm", "tune", "98.1", ";", "fm", "rds", "on", ";", "fm", "expect", "PS:", "\"ZML",
          "ONE", "\"", "30", ";", "fm", "expect", "PTY: 5 Educate", "30", ";", "fm", "expect", "CT: 2026-12-27 08:30 UTC+1.0",
          "30", ";", "fm", "expect", "RT: \"Hello from the band file\"", "30", ";", "fm", "expect",
          "RT: \"Second text, the B one\"", "30", ";", "fm", "expect", "AF:", "30"});
  // A radio text prints once it is complete, never while its segments arrive.
  for (const std::string& rt : Lines(out, "RT:"))
    EXPECT_TRUE(rt.find("RT: \"Hello from the band file\"") != std::string::npos ||
                rt.find("RT: \"Second text, the B one\"") != std::string::npos)
        << rt << "\n" << out;
  const auto af = Lines(out, "AF:");
  ASSERT_FALSE(af.empty()) << out;
  for (const char* f : {"103.3", "99.5", "101.2", "102.2", "104.4"})
    EXPECT_NE(af.back().find(f), std::string::npos) << af.back();
  // Method B: the tuned frequency first, then its alternatives.
  const std::string b = Ok({"fm", "tune", "99.5", ";", "fm", "expect", "AF: 99.5 98.1 101.2", "30"});
  EXPECT_NE(b.find("Tuned 99.5 MHz"), std::string::npos) << b;
}

TEST_F(FmRigTest, RbdsModeNamesTheProgrammeTypeTheNorthAmericanWay) {
  Start();
  Ok({"fm", "on", "1", "rbds", ";", "fm", "tune", "98.1", ";", "fm", "rds", "on", ";", "fm", "expect",
      "PTY: 5 Rock", "30"});
}

TEST_F(FmRigTest, AfJumpLeavesAFadingStationForTheAlternativeWithTheSamePi) {
  Start();
  Ok({"fm", "on", "1", ";", "fm", "tune", "98.1", ";", "fm", "rds", "on", ";", "fm", "af", "on", ";", "fm",
      "expect", "AF:", "30"});
  // The station fades: its SNR drops below the AF threshold for the polls
  // the decision needs; the receiver tries the AFs in their order.
  EXPECT_EQ(rig_.phone().control("fm-set 98.1 snr 2"), "ok");
  const std::string out = Ok({"fm", "expect", "AF jump 99.5 MHz rssi -45 dBm", "60"});
  EXPECT_EQ(rig_.FmState("fm_freq"), "9950");
  EXPECT_EQ(rig_.FmState("af_ok"), "1");
  // 102.2 came first and carries another PI: refused by the chip (reason 2);
  // 104.4 and 103.3 have no station (reason 1).
  EXPECT_EQ(rig_.FmState("af_pi_fail"), "1");
  EXPECT_EQ(rig_.FmState("af_weak_fail"), "2");
}

TEST_F(FmRigTest, WithheldCompletionFailsTheOperationWithTheVendorFailure) {
  Start();
  Ok({"fm", "on", "1", ";", "fm", "tune", "98.1"});
  // The next register access is never answered: the stack's command
  // time-out (status 0x1F) ends the volume setting with status 9.
  EXPECT_EQ(rig_.phone().control("withhold fc15 1"), "ok");
  std::string out;
  EXPECT_EQ(rig_.Zmlctl({"fm", "volume", "100"}, &out), 1);
  EXPECT_NE(out.find("(status 9)"), std::string::npos) << out;
  EXPECT_TRUE(rig_.WaitLog("command timeout. opcode=0xfc15")) << rig_.phone().program_log();
  EXPECT_NE(Ok({"fm", "volume", "100"}).find("Volume 100 (status 0)"), std::string::npos);
}

TEST_F(FmRigTest, FailedRegisterAccessFailsTheOperationButNotTheSearchMethod) {
  Start();
  Ok({"fm", "on", "1", ";", "fm", "tune", "98.1"});
  EXPECT_EQ(rig_.phone().control("fm-fail 0x09 0x0c 1"), "ok");  // the tune command itself
  std::string out;
  EXPECT_EQ(rig_.Zmlctl({"fm", "tune", "99.5"}, &out), 1);
  EXPECT_NE(out.find("Tune failed: status 9"), std::string::npos) << out;
  // A refused search-method write is taken as done: the seek goes on.
  EXPECT_EQ(rig_.phone().control("fm-fail 0xfc 0x0c 1"), "ok");
  EXPECT_NE(Ok({"fm", "tune", "98.1", ";", "fm", "seek", "up"}).find("Search complete 99.5 MHz"), std::string::npos);
}

struct RegionRow {
  const char* name;
  const char* region;
  const char* lmp;  // "" for an ordinary chip
  bool boundary;    // the search boundary register is written
  const char* ctrl; // the FM_CTRL write, "" for none
};

void PrintTo(const RegionRow& r, std::ostream* os) { *os << r.name; }

class FmRegionRigTest : public FmRigTest, public ::testing::WithParamInterface<RegionRow> {};

TEST_P(FmRegionRigTest, EnablesAndTunesOnThePathOfItsChip) {
  const RegionRow& row = GetParam();
  FmRigOptions o;
  if (*row.lmp) o.chip_args = {"--lmp-subversion", row.lmp};
  Start(o);
  const std::string out = Ok({"fm", "on", row.region, ";", "fm", "tune", "89.1"});
  EXPECT_NE(out.find("Tuned 89.1 MHz rssi -50 dBm"), std::string::npos) << out;
  const std::string chip = rig_.phone().chip_log();
  EXPECT_EQ(chip.find("FM write 0xfb") != std::string::npos, row.boundary) << row.name;
  if (*row.ctrl) EXPECT_NE(chip.find(std::string("FM write 0x01 = ") + row.ctrl), std::string::npos) << row.name;
  else EXPECT_EQ(chip.find("FM write 0x01 ="), std::string::npos) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Regions, FmRegionRigTest,
                         ::testing::Values(RegionRow{"Europe", "0", "", true, "02"},
                                           RegionRow{"Japan", "2", "", true, "03"},
                                           RegionRow{"Wide", "3", "", true, ""},
                                           RegionRow{"World410B", "4", "0x410B", false, "02"},
                                           RegionRow{"Us2222", "1", "0x2222", false, "02"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zml::rig
