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
    return rig::WaitLog(*phone_, text, std::chrono::seconds(kLimitS));
  }
  // zmlctl with these verbs (";" between them); its exit status and output.
  int Zmlctl(const std::vector<std::string>& verbs, std::string* out) const {
    if (!phone_) return -1;  // the phone never started: the test has failed already
    std::vector<std::string> argv = {kLauncher, "exec", phone_->dir(), ZMLCTL_BINARY, "--wait", "10000",
                                     "--timeout", "20000"};
    argv.insert(argv.end(), verbs.begin(), verbs.end());
    return run_command(argv, out);
  }
  // The chip model's fm-state as key/value pairs.
  std::string FmState(const std::string& key) const {
    if (!phone_) return "";
    const std::string s = phone_->control("fm-state");
    const std::regex re(key + "=([^ ]*)");
    std::smatch m;
    return std::regex_search(s, m, re) ? m[1].str() : "";
  }
  Phone& phone() { return *phone_; }
  // The daemon's log, or nothing when the phone never started.
  std::string log() const { return phone_ ? phone_->program_log() : std::string(); }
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
    ASSERT_TRUE(rig_.start(o, &error)) << error << rig_.log();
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

// After a tune or a seek with RDS on, the chip has the standing interrupt
// mask (the RDS waterline) again by the time the operation is reported: the
// operation armed its own mask, and nothing else gives the waterline back
// before the 10 s RDS read.
TEST_F(FmRigTest, TuneAndSeekGiveTheRdsInterruptBackWhenTheyEnd) {
  Start();
  Ok({"fm", "on", "1", ";", "fm", "tune", "98.1", ";", "fm", "rds", "on", ";", "fm", "expect", "PS: \"ZML", "ONE",
      "30"});
  EXPECT_EQ(rig_.FmState("mask"), "0x0200");
  const std::string tuned = Ok({"fm", "tune", "94.0"});
  EXPECT_NE(tuned.find("Tuned 94.0 MHz"), std::string::npos) << tuned;
  EXPECT_EQ(rig_.FmState("mask"), "0x0200");
  const std::string sought = Ok({"fm", "seek", "up"});
  EXPECT_NE(sought.find("Search complete 98.1 MHz"), std::string::npos) << sought;
  EXPECT_EQ(rig_.FmState("mask"), "0x0200");
  // The waterline interrupts bring the station's name.
  Ok({"fm", "expect", "PS: \"ZML", "ONE", "30"});
}

// A PTY seek that no station on the band answers, with a station on the
// band's top edge: the seek wraps there and ends once it is past where it
// began, back on its start frequency with status 2.
TEST_F(FmRigTest, PtySeekWithNoMatchEndsBackAtItsStart) {
  FmRigOptions o;
  o.band = "rds-rate 40\nstation 89.1\n  rssi 50\n  pi C301\n  pty 3\n  ps \"LOW\"\n"
           "station 98.1\n  rssi 40\n  pi C201\n  pty 5\n  ps \"MID\"\n"
           "station 108.0\n  rssi 45\n  pi C401\n  pty 3\n  ps \"TOP\"\n";
  Start(o);
  Ok({"fm", "on", "1", ";", "fm", "tune", "98.1"});
  std::string out;
  EXPECT_EQ(rig_.Zmlctl({"fm", "seek", "up", "pty", "9"}, &out), 1) << out;
  EXPECT_NE(out.find("Search complete 98.1 MHz rssi -40 dBm status 2"), std::string::npos) << out;
  EXPECT_EQ(rig_.FmState("fm_freq"), "9810");
  // The receiver takes requests again.
  EXPECT_NE(Ok({"fm", "tune", "89.1"}).find("Tuned 89.1 MHz"), std::string::npos);
}

// A list of two alternatives (a count and one pair of codes) is reported
// like a longer one.
TEST_F(FmRigTest, TwoEntryAlternativeListIsReported) {
  FmRigOptions o;
  o.band = "rds-rate 40\nstation 98.1\n  rssi 40\n  pi C201\n  ps \"ZML ONE\"\n  af A 99.5 101.2\n";
  Start(o);
  const std::string out =
      Ok({"fm", "on", "1", ";", "fm", "tune", "98.1", ";", "fm", "rds", "on", ";", "fm", "expect", "AF:", "30"});
  const auto af = Lines(out, "AF:");
  ASSERT_FALSE(af.empty()) << out;
  EXPECT_EQ(af.back(), "AF: 99.5 101.2") << out;
}

// With the receiver off every request is answered at once, refused busy.
struct OffRow {
  const char* name;
  std::vector<std::string> verbs;
  const char* answer;
};
void PrintTo(const OffRow& r, std::ostream* os) { *os << r.name; }
class FmOffRigTest : public FmRigTest, public ::testing::WithParamInterface<OffRow> {};

TEST_P(FmOffRigTest, RequestIsRefusedAtOnce) {
  Start();
  std::string out;
  EXPECT_EQ(rig_.Zmlctl(GetParam().verbs, &out), 1) << out;
  EXPECT_NE(out.find(GetParam().answer), std::string::npos) << out;
  EXPECT_EQ(rig_.FmState("power"), "0");
  // The receiver is enabled as ever afterwards.
  EXPECT_NE(Ok({"fm", "on", "1"}).find("FM on"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FmOffRigTest,
    ::testing::Values(OffRow{"Seek", {"fm", "seek", "up"}, "status 10"},
                      OffRow{"Tune", {"fm", "tune", "98.1"}, "Tune failed: status 10"},
                      OffRow{"Volume", {"fm", "volume", "100"}, "(status 10)"},
                      OffRow{"Mute", {"fm", "mute", "on"}, "(status 10)"},
                      OffRow{"Rds", {"fm", "rds", "on"}, "(status 10)"},
                      OffRow{"Disable", {"fm", "off"}, "FM off (status 10)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A station's name and text with control bytes (ESC [2J clears a terminal,
// BEL rings it, a line feed would start a forged line) are printed escaped.
TEST_F(FmRigTest, BroadcastTextIsPrintedWithItsControlBytesEscaped) {
  FmRigOptions o;
  o.band = "rds-rate 40\nstation 98.1\n  rssi 40\n  pi C201\n  ps \"OK\x1b[2J\x07\"\n"
           "  group C201 2001 0A41 4243\n";  // radio text segment 1: LF A B C
  Start(o);
  const std::string out =
      Ok({"fm", "on", "1", ";", "fm", "tune", "98.1", ";", "fm", "rds", "on", ";", "fm", "expect", "PS:", "30", ";",
          "fm", "expect", "RT:", "60"});
  EXPECT_NE(out.find("PS: \"OK\\x1b[2J\\x07 \""), std::string::npos) << out;
  EXPECT_NE(out.find("RT: \"    \\x0aABC\""), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_EQ(rig_.phone().program_log().find('\x1b'), std::string::npos);
}

// The receiver's RDS interrupts (one every few groups at 40 groups a
// second) come on the same event as the transmitter's: the transmitter's
// enable delay still ends, and a second enable is answered busy.
TEST_F(FmRigTest, TransmitterEnablesWhileTheReceiverTakesRds) {
  Start();
  Ok({"fm", "on", "1", ";", "fm", "tune", "98.1", ";", "fm", "rds", "on", ";", "fm", "expect", "PS: \"ZML", "ONE",
      "30"});
  const std::string out = Ok({"fmtx", "on"});
  EXPECT_NE(out.find("FM transmitter on"), std::string::npos) << out;
  std::string again;
  EXPECT_EQ(rig_.Zmlctl({"fmtx", "on"}, &again), 1) << again;
  EXPECT_NE(again.find("FM transmitter enable failed: status 5"), std::string::npos) << again;
  EXPECT_NE(Ok({"fmtx", "off"}).find("FM transmitter off (status 0)"), std::string::npos);
}

// A PTY seek over stations of another PTY while the transmitter measures
// interference: the transmitter's interrupts make the receiver read its
// flags, where the RDS waterline stands (RDS is on for each station's
// check); only the armed block-B match counts, so the seek ends on the
// station with the PTY asked for.
TEST_F(FmRigTest, PtySeekIgnoresTheTransmittersInterrupts) {
  FmRigOptions o;
  o.band = "rds-rate 40\n";
  for (int i = 0; i < 16; ++i) {
    char b[96];
    std::snprintf(b, sizeof b, "station %.1f\n  rssi 50\n  pi C3%02X\n  pty 3\n  ps \"OTHER\"\n", 88.1 + 0.4 * i, i);
    o.band += b;
  }
  o.band += "station 98.1\n  rssi 40\n  pi C201\n  pty 5\n  ps \"WANTED\"\n";
  Start(o);
  Ok({"fm", "on", "1", ";", "fm", "tune", "87.9"});
  // The transmitter's client measures every 5 s for the length of the seek.
  std::string tx_out;
  std::thread tx([&] {
    rig_.Zmlctl({"fmtx", "on", ";", "fmtx", "freq", "107.0", ";", "fmtx", "notify", "1", ";", "fmtx", "watch", "30"},
                &tx_out);
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kLimitS);
  while (rig_.phone().control("fmtx-state").find("fmtx_freq=10700") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string out = Ok({"fm", "seek", "up", "pty", "5"});
  tx.join();
  EXPECT_NE(tx_out.find("Interference:"), std::string::npos) << tx_out;
  EXPECT_NE(out.find("Search complete 98.1 MHz rssi -40 dBm status 0"), std::string::npos) << out;
  EXPECT_EQ(rig_.FmState("fm_freq"), "9810");
  // The transmitter did measure (and interrupt) while the seek ran.
  const std::string state = rig_.phone().control("fmtx-state");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(state, m, std::regex("scans=([0-9]+)"))) << state;
  EXPECT_GE(std::stoi(m[1]), 2) << state;
}

// Band files that describe what a chip would show, and what the daemon must
// make of each: a station that sends only version-B groups (PS in 0B, block
// C labelled C'; RT in 2B), a noise channel strong enough for the search
// threshold, and a region-3 station whose carrier is offset from the
// channel (the seek ends on the carrier).
struct BandRow {
  const char* name;
  const char* band;
  std::vector<std::string> verbs;
  std::vector<std::string> lines;  // printed, in any order
  const char* fm_freq;             // where the chip is left
};
void PrintTo(const BandRow& r, std::ostream* os) { *os << r.name; }
class FmBandRigTest : public FmRigTest, public ::testing::WithParamInterface<BandRow> {};

TEST_P(FmBandRigTest, DaemonShowsWhatTheBandGives) {
  const BandRow& row = GetParam();
  FmRigOptions o;
  o.band = row.band;
  Start(o);
  const std::string out = Ok(row.verbs);
  for (const std::string& l : row.lines) EXPECT_NE(out.find(l + "\n"), std::string::npos) << l << "\n" << out;
  EXPECT_EQ(rig_.FmState("fm_freq"), row.fm_freq);
}

INSTANTIATE_TEST_SUITE_P(
    Bands, FmBandRigTest,
    ::testing::Values(
        BandRow{"VersionBGroupsOnly",
                "rds-rate 40\nstation 98.1\n  rssi 40\n  pi C201\n  ps \"ONLY 0B\"\n  rt \"Text in 2B\"\n"
                "  groups 0B 2B\n",
                {"fm", "on", "1", ";", "fm", "tune", "98.1", ";", "fm", "rds", "on", ";", "fm", "expect", "PS:", "30",
                 ";", "fm", "expect", "RT:", "60"},
                {"PS: \"ONLY 0B \"", "RT: \"Text in 2B\""},
                "9810"},
        BandRow{"SeekStopsOnAStrongNoiseChannel",
                "noise-at 95.0 60\nstation 89.1\n  rssi 50\nstation 98.1\n  rssi 40\n",
                {"fm", "on", "1", ";", "fm", "tune", "89.1", ";", "fm", "seek", "up"},
                {"Search complete 95.0 MHz rssi -60 dBm status 0"},
                "9500"},
        BandRow{"RegionThreeCarrierOffset",
                "station 66.0\n  rssi 40\n  cos 30\n",
                {"fm", "on", "3", ";", "fm", "seek", "up"},
                {"Search complete 66.0 MHz rssi -40 dBm status 0"},
                "6603"}),
    [](const auto& info) { return std::string(info.param.name); });

// A station whose signal fades (its RSSI drops; the SNR follows, as no SNR
// is given) is left for its alternative with the same PI.
TEST_F(FmRigTest, AfJumpOnAnRssiDrop) {
  FmRigOptions o;
  o.band = "rds-rate 40\nstation 98.1\n  rssi 40\n  pi C201\n  ps \"ZML ONE\"\n  af A 99.5\n"
           "station 99.5\n  rssi 45\n  pi C201\n  ps \"ZML ONE\"\n";
  Start(o);
  Ok({"fm", "on", "1", ";", "fm", "tune", "98.1", ";", "fm", "rds", "on", ";", "fm", "af", "on", ";", "fm",
      "expect", "AF:", "30"});
  EXPECT_EQ(rig_.phone().control("fm-set 98.1 rssi 110"), "ok");
  const std::string out = Ok({"fm", "expect", "AF jump 99.5 MHz rssi -45 dBm", "150"});
  EXPECT_EQ(rig_.FmState("fm_freq"), "9950");
  EXPECT_EQ(rig_.FmState("af_ok"), "1");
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
