// zmld in a phone, its framework side played by zmlctl's test-mode verbs
// and its controller by the chip model: device-under-test mode must reach
// the chip with the scan settings, each radio test must send the vendor
// command with the exact parameter bytes its request gives, the receive
// test's reports must reach the framework unchanged, leaving a test must
// reset the controller and bring every module back, the capture switch must
// write a file that tshark and btmon read cleanly, and with the test-mode
// setting off none of it may happen.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
constexpr const char* kPeer = "00:11:22:33:44:55";

class TestModeRig : public ::testing::Test {
 protected:
  void Start(bool allowed) {
    const std::string why = rig_unavailable();
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
    std::string error;
    air_ = Air::start(&error);
    ASSERT_TRUE(air_) << error;
    phone_ = Phone::start(*air_, "tst", {}, &error);
    ASSERT_TRUE(phone_) << error;
    if (allowed) {
      ASSERT_TRUE(phone_->write_file("/data/property/service.tzel.bt.test_mode", "1"));
    }
    ASSERT_TRUE(phone_->run({ZMLD_BINARY, "-hb", "0"}, &error)) << error;
    ASSERT_TRUE(WaitLog("ZML_IF_RegisterSubSystem result = 0 tst_handle")) << phone_->program_log();
  }
  void TearDown() override {
    if (!phone_) return;
    EXPECT_EQ(phone_->stop_program(10), 0);
    const std::string log = phone_->program_log();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  }
  // zmlctl with these verbs (";" between them), as root or as the given
  // user; its exit status and output.
  int Zmlctl(const std::vector<std::string>& verbs, std::string* out, const std::string& uid = "",
             const char* timeout_ms = "20000") const {
    std::vector<std::string> argv = {kLauncher, "exec", phone_->dir()};
    if (!uid.empty()) argv.insert(argv.end(), {"setpriv", "--reuid", uid, "--regid", uid, "--clear-groups"});
    argv.insert(argv.end(), {ZMLCTL_BINARY, "--wait", "10000", "--timeout", timeout_ms});
    argv.insert(argv.end(), verbs.begin(), verbs.end());
    return run_command(argv, out);
  }
  std::string Ok(const std::vector<std::string>& verbs) const {
    std::string out;
    EXPECT_EQ(Zmlctl(verbs, &out), 0) << out << phone_->program_log();
    return out;
  }
  bool WaitLog(const std::string& text, size_t count = 1) const {
    return rig::WaitLog(*phone_, text, std::chrono::seconds(kLimitS), count);
  }
  // One field of the chip model's test-state line.
  std::string Chip(const std::string& key) const {
    const std::string s = phone_->control("test-state");
    const std::regex re(key + "=([^ ]*)");
    std::smatch m;
    return std::regex_search(s, m, re) ? m[1].str() : "";
  }
  bool WaitChip(const std::string& key, const std::string& value) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kLimitS);
    while (std::chrono::steady_clock::now() < end) {
      if (Chip(key) == value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  unsigned Sent(uint16_t opcode) const {
    char b[32];
    std::snprintf(b, sizeof b, "count 0x%04x", opcode);
    const std::string s = phone_->control(b);
    return s.rfind("ok ", 0) == 0 ? unsigned(std::stoul(s.substr(3))) : 0;
  }
  // The chip log's lines from the given text on.
  std::string ChipLogFrom(const std::string& text) const {
    const std::string log = phone_->chip_log();
    const size_t at = log.find(text);
    return at == std::string::npos ? "" : log.substr(at);
  }

  std::unique_ptr<Air> air_;
  std::unique_ptr<Phone> phone_;
};

// The setting is off (its default): nothing takes the controller out of
// normal operation, nothing switches debug pairing or opens a capture.
TEST_F(TestModeRig, EveryTestModeSwitchIsRefusedWhileTheSettingIsOff) {
  Start(false);
  std::string out;
  EXPECT_EQ(Zmlctl({"test", "enable"}, &out), 1);
  EXPECT_NE(out.find("Test mode refused"), std::string::npos) << out;
  EXPECT_EQ(Zmlctl({"test", "dut"}, &out), 1);
  EXPECT_EQ(Zmlctl({"test", "rx", kPeer}, &out), 1);
  EXPECT_EQ(Zmlctl({"test", "capture", "on"}, &out), 1);
  EXPECT_NE(out.find("Capture refused"), std::string::npos) << out;
  EXPECT_EQ(Zmlctl({"test", "ssp-debug", "on"}, &out), 1);
  EXPECT_NE(out.find("Command 0x01001804 status 1"), std::string::npos) << out;
  EXPECT_NE(Ok({"test", "state"}).find("Test mode off, capture off"), std::string::npos);
  EXPECT_TRUE(WaitLog("test mode: enable refused (service.tzel.bt.test_mode is not 1)"));
  EXPECT_TRUE(WaitLog("test mode: capture on refused"));
  EXPECT_TRUE(WaitLog("test mode: simple pairing debug mode refused"));
  EXPECT_EQ(Sent(0x1803), 0u);
  EXPECT_EQ(Sent(0x1804), 0u);
  EXPECT_EQ(Sent(0xFC52), 0u);
  EXPECT_EQ(phone_->program_log().find("profile modules off"), std::string::npos);
  // A client the socket's credential check does not know is not let in at all.
  EXPECT_NE(Zmlctl({"test", "state"}, &out, "4242"), 0) << out;
}

// Device under test: the stack leaves normal operation, the chip sees
// auto-accept, page and inquiry scan and Enable Device Under Test; leaving
// resets the controller and brings the modules back.
TEST_F(TestModeRig, DeviceUnderTestReachesTheChipAndLeavingResetsBackToNormalOperation) {
  Start(true);
  const std::string out = Ok({"test", "dut"});
  EXPECT_NE(out.find("Test mode on"), std::string::npos) << out;
  EXPECT_NE(out.find("Device under test"), std::string::npos) << out;
  // The answer comes once the commands are queued; the chip sees them after.
  ASSERT_TRUE(WaitChip("dut", "1")) << phone_->chip_log();
  const std::string chip = ChipLogFrom("; test: enable device under test");
  ASSERT_FALSE(chip.empty()) << phone_->chip_log();
  const std::string before = phone_->chip_log().substr(0, phone_->chip_log().size() - chip.size());
  // Set Event Filter: connection setup, all devices, auto-accept with role switch off.
  EXPECT_NE(before.rfind("host> 01 05 0c 03 02 00 02"), std::string::npos);
  // Write Scan Enable: inquiry and page scan.
  EXPECT_NE(before.rfind("host> 01 1a 0c 01 03"), std::string::npos);
  EXPECT_TRUE(WaitLog("test mode: controller sleep and profile modules off"));
  EXPECT_NE(Ok({"test", "state"}).find("Test mode on"), std::string::npos);

  const unsigned resets = Sent(0x0C03);
  EXPECT_NE(Ok({"test", "leave"}).find("Test mode off"), std::string::npos);
  EXPECT_GT(Sent(0x0C03), resets);
  EXPECT_EQ(Chip("dut"), "0");
  EXPECT_EQ(Chip("resets"), "1");
  ASSERT_TRUE(WaitLog("test mode: off, normal operation"));
  const std::string log = phone_->program_log();
  const size_t on = log.find("test mode: profile modules on");
  ASSERT_NE(on, std::string::npos) << log;
  EXPECT_LT(log.find("BTM Device Status: BTM_DEV_STATUS_UP"), on);
  // Every module of the configured mask starts again after the reset.
  for (const char* module : {"Registered subsystem [AG]", "Registered subsystem [FTPS]", "Advanced Audio enabled",
                             "Registered subsystem [BTS]", "Tossa Init"})
    EXPECT_NE(log.find(module, on), std::string::npos) << module;
  EXPECT_NE(Ok({"test", "state"}).find("Test mode off"), std::string::npos);
  // Test mode can be taken up again after it was left.
  EXPECT_NE(Ok({"test", "enable"}).find("Test mode on"), std::string::npos);
}

// The requests as the framework sends them: a device-under-test request
// before test mode is enabled is answered 0 and never reaches the chip; a
// second enable is answered 1 again; an unknown mode word and a command on
// an unknown channel get no answer, nor does the audio loopback switch (the
// next answer is the query's).
TEST_F(TestModeRig, FrameworkRequestsGetTheirAnswersAndUnknownOnesNone) {
  Start(true);
  const std::string rsp = "< ZMLIF_TST_SET_TESTMODE_RSP sub=TEST len=6 params=";
  const std::string out =
      Ok({"register", "TEST", ";", "send", "4451", "TEST", "11000000", ";", "recv", ";", "send", "4451", "TEST",
          "01000000", ";", "recv", ";", "send", "4451", "TEST", "01000000", ";", "recv", ";", "send", "4451", "TEST",
          "99000000", ";", "send", "4456", "TEST", "3f0c0002", "0200", "0a14", ";", "send", "4457", "TEST",
          "61000000", ";", "send", "4452", "TEST",
          "ffffffff", ";", "recv"});
  const size_t dut = out.find(rsp + "00 00 00 00");
  const size_t on = out.find(rsp + "01 00 00 00");
  ASSERT_NE(dut, std::string::npos) << out;
  ASSERT_NE(on, std::string::npos) << out;
  EXPECT_LT(dut, on);
  EXPECT_EQ(Count(out, rsp + "01 00 00 00"), 2u) << out;
  const size_t query = out.find("< ZMLIF_TST_GET_TST_STATE_RSP sub=TEST len=6 params=01 00 00 00");
  EXPECT_NE(query, std::string::npos) << out;
  EXPECT_EQ(Count(out, "< "), 5u) << out;  // the registration, four answers
  EXPECT_EQ(Sent(0x1803), 0u);
  EXPECT_EQ(Chip("dut"), "0");
  EXPECT_TRUE(WaitLog("ZML_TstHandleTestModeEvent( mode: x99 ) not supported"));
  EXPECT_TRUE(WaitLog("ZML_HandleApiCommands( cmd: x2000c3f ): unknown channel: x2"));
  // Audio loopback without an audio link: the gateway keeps the setting, the
  // chip is told nothing, the framework gets no answer.
  EXPECT_TRUE(WaitLog("test mode: audio loopback on"));
  EXPECT_EQ(Sent(0xFC24), 0u);
}

// A radio request while another test (or device-under-test mode) runs:
// what runs is left by a controller reset, the new request is answered with
// its failure; test mode stays on, idle, and the next request runs.
struct LeaveCase {
  const char* name;
  std::vector<std::string> first;
  const char* first_answer;
  const char* chip_key;  // the chip model's state of what runs first
  const char* chip_on;
  const char* chip_off;
  std::vector<std::string> second;
  const char* failed_answer;
  const char* ok_answer;
};
class TestModeLeave : public TestModeRig, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(TestModeLeave, RequestDuringATestLeavesItByResetAndIsAnsweredWithItsFailure) {
  const LeaveCase& c = GetParam();
  Start(true);
  EXPECT_NE(Ok(c.first).find(c.first_answer), std::string::npos);
  ASSERT_TRUE(WaitChip(c.chip_key, c.chip_on)) << phone_->chip_log();
  const unsigned tx = Sent(0xFC51), rx = Sent(0xFC52);
  std::string out;
  EXPECT_EQ(Zmlctl(c.second, &out), 1) << out;
  EXPECT_NE(out.find(c.failed_answer), std::string::npos) << out;
  EXPECT_TRUE(WaitLog("test mode: controller reset, test mode idle"));
  EXPECT_EQ(Chip(c.chip_key), c.chip_off);
  EXPECT_EQ(Chip("resets"), "1");
  EXPECT_EQ(Sent(0xFC51), tx);  // the refused request sent nothing
  EXPECT_EQ(Sent(0xFC52), rx);
  EXPECT_NE(Ok({"test", "state"}).find("Test mode on"), std::string::npos);
  EXPECT_NE(Ok(c.second).find(c.ok_answer), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Running, TestModeLeave,
    ::testing::Values(LeaveCase{"TransmitTest", {"test", "tx", kPeer, "b15=1"}, "Test 0x31 status 0", "test", "tx",
                                "none", {"test", "rx", kPeer}, "Test 0x41 status -1", "Test 0x41 status 0"},
                      LeaveCase{"DeviceUnderTest", {"test", "dut"}, "Device under test", "dut", "1", "0",
                                {"test", "tx", kPeer}, "Test 0x31 status -1", "Test 0x31 status 0"}),
    [](const ::testing::TestParamInfo<LeaveCase>& i) { return std::string(i.param.name); });

// Each radio request and the vendor command it must give the chip, byte for
// byte. Requests: mode u32, byte 4, peer address (bytes 5 to 10, least
// significant first), u16 (11, 12), bytes 13 to 20, u16 (21, 22).
struct RadioCase {
  const char* name;
  const char* request;
  const char* answer;  // zmlctl's answer line
  const char* chip;    // the chip model's note with the parameters
};
class TestModeRadio : public TestModeRig, public ::testing::WithParamInterface<RadioCase> {};

TEST_P(TestModeRadio, SendsTheVendorCommandWithTheRequestsBytes) {
  Start(true);
  const RadioCase& c = GetParam();
  std::vector<std::string> verbs = {"test", "request"};
  std::istringstream words(c.request);
  for (std::string w; words >> w;) verbs.push_back(w);
  const std::string out = Ok(verbs);
  EXPECT_NE(out.find(c.answer), std::string::npos) << out;
  EXPECT_NE(phone_->chip_log().find(c.chip), std::string::npos) << phone_->chip_log();
  EXPECT_TRUE(WaitLog("test mode: controller sleep and profile modules off"));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, TestModeRadio,
    ::testing::Values(
        // Carrier with byte 4 set: {byte 4, 0x02}.
        RadioCase{"CarrierOnChannel", "21000000 27 554433221100 0000 0102030405060708 0000",
                  "Test 0x21 status 0", "test: transmit carrier [27 02]"},
        // Carrier with byte 4 zero, byte 14 zero, byte 18 at most 7:
        // {0, b13, b14, b18}.
        RadioCase{"CarrierModulatedShort", "21000000 00 554433221100 0000 0a00cc0d0e07ee0f 0000",
                  "Test 0x21 status 0", "test: transmit carrier [00 0a 00 07]"},
        // Byte 14 non-zero adds byte 16, byte 18 above 7 adds byte 19.
        RadioCase{"CarrierModulatedLong", "21000000 00 554433221100 0000 0a01cc0d0e08990f 0000",
                  "Test 0x21 status 0", "test: transmit carrier [00 0a 01 0d 08 99]"},
        // Transmit: address least significant first, b15, b13 (b15 is 1),
        // b16, b17, b20, u16 of 21/22, b18, b19 (b18 above 7): 15 bytes.
        RadioCase{"TransmitLong", "31000000 00 554433221100 0000 1122012233094455 3412",
                  "Test 0x31 status 0", "test: transmit test [55 44 33 22 11 00 01 11 22 33 55 34 12 09 44]"},
        // b15 not 1 and b18 at most 7: 13 bytes.
        RadioCase{"TransmitShort", "31000000 00 554433221100 0000 1122032233064455 3412",
                  "Test 0x31 status 0", "test: transmit test [55 44 33 22 11 00 03 22 33 55 34 12 06]"},
        // Receive: address, u16 of 11/12, b13, b16, b17, b20, u16 of 21/22: 14 bytes.
        RadioCase{"Receive", "41000000 00 554433221100 cdab 1122334455667788 0201",
                  "Test 0x41 status 0", "test: receive test [55 44 33 22 11 00 cd ab 11 44 55 88 02 01]"}),
    [](const ::testing::TestParamInfo<RadioCase>& i) { return std::string(i.param.name); });

// The receive test's reports reach the framework as the chip sent them;
// leaving the test resets the controller and the reports stop.
TEST_F(TestModeRig, ReceiveTestReportsAreForwardedRawUntilTheTestIsLeft) {
  Start(true);
  const std::string out = Ok({"test", "rx", kPeer, "b13=5", "w11=0x0102", ";", "test", "reports", "2", "20"});
  EXPECT_NE(out.find("Test 0x41 status 0"), std::string::npos) << out;
  // The first two reports the chip sent, as event code and parameters.
  const std::string chip = phone_->chip_log();
  std::vector<std::string> sent;
  const std::regex re("host< 04 (ff) 0a (07 [0-9a-f ]{26}) ; receive-test report");
  for (auto it = std::sregex_iterator(chip.begin(), chip.end(), re); it != std::sregex_iterator() && sent.size() < 2;
       ++it)
    sent.push_back((*it)[1].str() + " " + (*it)[2].str());
  ASSERT_EQ(sent.size(), 2u) << chip;
  EXPECT_NE(out.find("Report: " + sent[0] + "\n"), std::string::npos) << out << sent[0];
  EXPECT_NE(out.find("Report: " + sent[1] + "\n"), std::string::npos) << out << sent[1];
  EXPECT_EQ(sent[0], "ff 07 01 64 00 00 00 02 00 00 00");

  EXPECT_NE(Ok({"test", "leave"}).find("Test mode off"), std::string::npos);
  EXPECT_EQ(Chip("test"), "none");
  EXPECT_TRUE(WaitLog("test mode: off, normal operation"));
}

// Raw stack commands, trace levels and the capture switch; the capture the
// daemon wrote and the chip model's own read cleanly in tshark and btmon.
TEST_F(TestModeRig, RawCommandsTraceAndCaptureSwitch) {
  Start(true);
  std::string out = Ok({"test", "capture", "on", ";", "test", "afh", "10", "20", ";", "test", "ssp-debug",
                        "on", ";", "test", "trace", "3", "5", ";", "test", "dut", ";", "test", "state"});
  EXPECT_NE(out.find("Capture on"), std::string::npos) << out;
  EXPECT_NE(out.find("Command 0x01000C3F status 0"), std::string::npos) << out;
  EXPECT_NE(out.find("Command 0x01001804 status 0"), std::string::npos) << out;
  EXPECT_NE(out.find("Trace level 0xFFFF0305"), std::string::npos) << out;
  EXPECT_NE(out.find("Test mode on, capture on"), std::string::npos) << out;
  // Channels 10 to 20 left out: bits 10 to 20 of the 79-bit map cleared.
  EXPECT_EQ(Chip("afh"), "ff03e0ffffffffffff7f");
  EXPECT_EQ(Chip("ssp_debug"), "1");
  EXPECT_TRUE(WaitLog("test mode: simple pairing debug mode on"));
  out = Ok({"test", "leave", ";", "test", "capture", "off", ";", "test", "state"});
  EXPECT_NE(out.find("Capture off"), std::string::npos) << out;
  EXPECT_NE(out.find("Test mode off, capture off"), std::string::npos) << out;
  EXPECT_TRUE(WaitLog("test mode: capture off"));

  std::vector<std::string> captures;
  for (const auto& e : std::filesystem::directory_iterator(phone_->fs("/mnt/sdcard")))
    if (e.path().extension() == ".cfa") captures.push_back(e.path());
  ASSERT_EQ(captures.size(), 1u);
  captures.push_back(phone_->capture_path());
  for (const std::string& file : captures) {
    std::string text;
    EXPECT_EQ(run_command({"tshark", "-r", file}, &text), 0) << text;
    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
    EXPECT_NE(text.find("Enable Device Under Test Mode"), std::string::npos) << file << text;
    EXPECT_EQ(run_command({"btmon", "-r", file}, &text), 0) << text;
    EXPECT_EQ(text.find("invalid"), std::string::npos) << text;
    EXPECT_NE(text.find("Enable Device Under Test Mode"), std::string::npos) << file;
  }
}

}  // namespace
}  // namespace zml::rig
