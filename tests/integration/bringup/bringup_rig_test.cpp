// Controller bring-up of the real daemon, from HCI Reset to device up, as the
// chip model saw it on the UART: baud changes, the local-name read, the patch
// chosen from the firmware folder and downloaded, the address write and the
// device manager's reset sequence; withheld answers and a later reset.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tools/chipmodel/btsnoop.h"
#include "tools/sandbox/rig.h"

namespace zml::rig {
namespace {

using Ops = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

constexpr const char* kUpLine = "Bluetooth enabled";
constexpr int kUpLimitS = 60;  // bound on waiting for the device to come up (not a timing check)

// Opcodes (Core v2.1, Vol 2, Part E, 7; vendor-specific 0xFCxx of the chip).
constexpr uint16_t kReset = 0x0C03, kReadName = 0x0C14, kHostBuf = 0x0C33;
constexpr uint16_t kReadVer = 0x1001, kReadFeat = 0x1003, kReadBuf = 0x1005, kReadAddr = 0x1009;
constexpr uint16_t kBaud = 0xFC18, kClock = 0xFC45, kMinidrv = 0xFC2E, kWriteRam = 0xFC4C, kLaunch = 0xFC4E;
constexpr uint16_t kWriteAddr = 0xFC01, kMakerFeat = 0xFC6E, kPcmParam = 0xFC1D, kCfgVer = 0xFC79;
constexpr uint16_t kWriteInqMode = 0x0C45;

constexpr uint16_t kSspMode = 0x0C56, kEventMask = 0x0C01;

// The reset sequence after the post-reset step. The air's controllers have
// simple pairing, RSSI and extended inquiry results but no interlaced
// scans: device up writes the security settings (simple pairing on, the
// event mask) and the inquiry mode and leaves both scan types.
// The application layer's enable settings (class of device, page time-out,
// local name) follow the device manager's own chain.
constexpr uint16_t kWriteClass = 0x0C24, kPageTimeout = 0x0C18, kChangeName = 0x0C13;
const Ops kTail = {kReadBuf,  kHostBuf, kReadVer,   kReadAddr,     kMakerFeat,  kReadFeat,    kPcmParam,
                   kSspMode,  kEventMask, kWriteInqMode, kWriteClass, kPageTimeout, kChangeName, kCfgVer};

Ops Join(Ops head, const Ops& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Patch files: one write-RAM record (address 0x00085D00, 4 bytes), then the launch record.
const std::string kPatch("\x4c\xfc\x08\x00\x5d\x08\x00\xde\xad\xbe\xef\x4e\xfc\x04\xff\xff\xff\xff", 18);
// Two write-RAM records and the launch record.
const std::string kOtherPatch(
    "\x4c\xfc\x05\x00\x5d\x08\x00\x01\x4c\xfc\x05\x01\x5d\x08\x00\x02\x4e\xfc\x04\xff\xff\xff\xff", 23);
// A whole record, then one that claims 8 parameter bytes where 3 remain.
const std::string kTruncatedPatch("\x4c\xfc\x05\x00\x5d\x08\x00\x01\x4c\xfc\x08\x00\x5d\x08", 14);
// A write-RAM record without parameters, then the launch record.
const std::string kEmptyRecordPatch("\x4c\xfc\x00\x4e\xfc\x04\xff\xff\xff\xff", 10);

struct Variant {
  const char* name;
  std::vector<std::string> args;                // zmld's command line
  std::map<std::string, std::string> files;     // phone path -> content
  Ops expected;
  std::string rate;                             // the chip's UART rate at the end
  std::vector<std::string> log_lines;           // lines the daemon must have written
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class BringupRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    air_ = Air::start(&error);
    ASSERT_TRUE(air_) << error;
  }
  void TearDown() override {
    if (!phone_) return;
    phone_->stop_program(10);
    // A memory fault of the daemon (sanitizer builds) fails the test that ran it.
    const std::string log = phone_->program_log();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  }

  // A phone whose configured device address is 00:11:22:33:44:55.
  bool StartPhone(const PhoneOptions& o = {}) {
    std::string error;
    phone_ = Phone::start(*air_, "p", o, &error);
    EXPECT_TRUE(phone_) << error;
    if (!phone_) return false;
    // The application trace at debug level, so the bring-up's debug lines are written.
    return phone_->write_file("/data/property/persist.service.tzel.bt.mac", "001122334455") &&
           phone_->write_file("/data/property/service.tzel.bt.TRC_BTAPP", "5");
  }

  bool RunDaemon(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZMLD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string error;
    const bool ok = phone_->run(argv, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  bool WaitLog(const std::string& part, int limit_s, size_t count = 1) {
    return rig::WaitLog(*phone_, part, std::chrono::seconds(limit_s), count);
  }

  // The commands once the host has gone quiet: the device-up line comes
  // before the last maker queries, so the capture is read when it stops
  // growing (bounded wait).
  Ops Settled() {
    // The last command of the reset sequence first (bounded wait): a pause of
    // a loaded machine inside the sequence must not pass for the end of it.
    phone_->wait_command(kCfgVer, 1, 30);
    Ops last = Sent();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      Ops now = Sent();
      if (now == last) return now;
      last = std::move(now);
    }
    return last;
  }

  Ops Sent() {
    std::vector<chipmodel::BtsnoopRecord> recs;
    std::string error;
    EXPECT_TRUE(phone_->read_capture(&recs, &error)) << error;
    return commands_sent(recs);
  }

  // Parameters of every command with this opcode, in order.
  std::vector<Bytes> Params(uint16_t opcode) {
    std::vector<chipmodel::BtsnoopRecord> recs;
    std::string error;
    EXPECT_TRUE(phone_->read_capture(&recs, &error)) << error;
    std::vector<Bytes> out;
    for (const auto& r : recs) {
      const Bytes& p = r.packet;
      if (p.size() >= 4 && p[0] == 0x01 && (p[1] | p[2] << 8) == opcode) out.emplace_back(p.begin() + 4, p.end());
    }
    return out;
  }

  static std::string Hex(const Ops& ops) {
    std::string s;
    char b[8];
    for (uint16_t op : ops) {
      std::snprintf(b, sizeof(b), "%04x ", op);
      s += b;
    }
    return s;
  }

  std::unique_ptr<Air> air_;
  std::unique_ptr<Phone> phone_;
};

class BringupVariantTest : public BringupRigTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(BringupVariantTest, CommandSequenceFromResetToDeviceUp) {
  const Variant& v = GetParam();
  ASSERT_TRUE(StartPhone());
  for (const auto& [path, data] : v.files) ASSERT_TRUE(phone_->write_file(path, data)) << path;
  ASSERT_TRUE(RunDaemon(v.args));
  ASSERT_TRUE(WaitLog(kUpLine, kUpLimitS)) << phone_->program_log();
  const Ops sent = Settled();
  EXPECT_EQ(sent, v.expected) << "sent:     " << Hex(sent) << "\nexpected: " << Hex(v.expected);
  const auto st = phone_->state();
  EXPECT_EQ(st.at("rate"), v.rate);
  EXPECT_EQ(st.at("bdaddr"), "00:11:22:33:44:55") << "the address is written in every variant";
  const std::string log = phone_->program_log();
  for (const std::string& line : v.log_lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

const std::map<std::string, std::string> kNamedPatch = {{"/system/bin/QRX7001_demo.hcd", kPatch},
                                                        {"/system/bin/patchfile.hcd", kOtherPatch}};

INSTANTIATE_TEST_SUITE_P(
    Variants, BringupVariantTest,
    ::testing::Values(
        // Default rate 921600 and a patch found by the chip's name prefix.
        Variant{"NameMatchedPatch",
                {},
                kNamedPatch,
                Join({kReset, kBaud, kReadName, kMinidrv, kWriteRam, kLaunch, kBaud, kWriteAddr}, kTail),
                "921600",
                {"Downloading patchfile /system/bin/QRX7001_demo.hcd"}},
        // No baud change at all.
        Variant{"NoBaud",
                {"-hb", "0"},
                kNamedPatch,
                Join({kReset, kReadName, kMinidrv, kWriteRam, kLaunch, kWriteAddr}, kTail),
                "115200",
                {}},
        // Above 3 Mb/s the chip's UART first switches to its 48 MHz clock, each time.
        Variant{"Baud4000000",
                {"-hb", "4000000"},
                kNamedPatch,
                Join({kReset, kClock, kBaud, kReadName, kMinidrv, kWriteRam, kLaunch, kClock, kBaud, kWriteAddr},
                     kTail),
                "4000000",
                {}},
        // An unsupported rate is dropped for good: no change before or after the patch.
        Variant{"UnsupportedBaud",
                {"-hb", "115201"},
                kNamedPatch,
                Join({kReset, kReadName, kMinidrv, kWriteRam, kLaunch, kWriteAddr}, kTail),
                "115200",
                {"Unsupported baud rate: 115201"}},
        // A rate the host's UART cannot reopen at is refused before the chip is
        // asked; the bring-up goes on at the present rate.
        Variant{"BaudTheHostCannotReopen",
                {"-hb", "1500000"},
                kNamedPatch,
                Join({kReset, kReadName, kMinidrv, kWriteRam, kLaunch, kWriteAddr}, kTail),
                "115200",
                {}},
        // The override wins over the name match.
        Variant{"OverridePatch",
                {"-pf", "/system/bin/patchfile.hcd"},
                kNamedPatch,
                Join({kReset, kBaud, kReadName, kMinidrv, kWriteRam, kWriteRam, kLaunch, kBaud, kWriteAddr}, kTail),
                "921600",
                {"patchfile over-ride /system/bin/patchfile.hcd"}},
        // No file by that name: no download, no second baud change; the address is still written.
        Variant{"MissingPatchFile",
                {"-pf", "/system/bin/missing.hcd"},
                kNamedPatch,
                Join({kReset, kBaud, kReadName, kWriteAddr}, kTail),
                "921600",
                {"Unable to open patchfile. Skipping patchfile download."}},
        // No match by name: the default file.
        Variant{"DefaultPatchFile",
                {},
                {{"/system/bin/patchfile.hcd", kOtherPatch}},
                Join({kReset, kBaud, kReadName, kMinidrv, kWriteRam, kWriteRam, kLaunch, kBaud, kWriteAddr}, kTail),
                "921600",
                {"Could not open /system/bin/QRX7001*.hcd. Using default patchfile..."}},
        // A path that leaves the firmware folder is refused.
        Variant{"PatchOutsideFirmwareFolderRefused",
                {"-pf", "/system/bin/../../data/evil.hcd"},
                {{"/data/evil.hcd", kPatch}},
                Join({kReset, kBaud, kReadName, kWriteAddr}, kTail),
                "921600",
                {"is not a file inside /system/bin: refused"}},
        // A truncated record fails the download after the whole record before it.
        Variant{"TruncatedPatchFails",
                {"-pf", "/system/bin/cut.hcd"},
                {{"/system/bin/cut.hcd", kTruncatedPatch}},
                Join({kReset, kBaud, kReadName, kMinidrv, kWriteRam, kWriteAddr}, kTail),
                "921600",
                {"ksv_main_patchram_cback: status=1"}},
        // A record without parameters is sent as it stands, not waited on: this
        // chip refuses a write-RAM without an address, which ends the download.
        Variant{"EmptyRecordIsSentNotStalled",
                {"-pf", "/system/bin/empty.hcd"},
                {{"/system/bin/empty.hcd", kEmptyRecordPatch}},
                Join({kReset, kBaud, kReadName, kMinidrv, kWriteRam, kWriteAddr}, kTail),
                "921600",
                {"ksv_main_patchram_cback: status=1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A daemon stopped and started again in one phone comes up each time, also
// when the one before was killed and left the controller at the rate it
// had set: start-up cycles the controller's power, and the chip model
// follows the phone's rfkill switch (off: back at its power-on rate).
class RestartRigTest : public BringupRigTest, public ::testing::WithParamInterface<int> {};

TEST_P(RestartRigTest, DaemonRestartedInOnePhoneComesUpEachTime) {
  const int sig = GetParam();
  ASSERT_TRUE(StartPhone());
  constexpr int kRestarts = 5;
  for (int start = 0; start <= kRestarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    ASSERT_TRUE(RunDaemon({}));
    ASSERT_TRUE(WaitLog(kUpLine, kUpLimitS, static_cast<size_t>(start) + 1))
        << phone_->program_log() << phone_->chip_log();
    // Up at the raised rate, as every start leaves it.
    EXPECT_EQ(phone_->state()["rate"], "921600");
    if (sig == SIGTERM) {
      EXPECT_EQ(phone_->stop_program(10), 0) << phone_->program_log();
    } else {
      ASSERT_GT(phone_->program_pid(), 0);
      ASSERT_EQ(kill(phone_->program_pid(), SIGKILL), 0);
      EXPECT_EQ(phone_->wait_program(10), 128 + SIGKILL);
    }
  }
  EXPECT_GE(std::stoi(phone_->state()["power_offs"]), kRestarts) << phone_->chip_log();
}

INSTANTIATE_TEST_SUITE_P(Stops, RestartRigTest, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Sigterm" : "Sigkill");
                         });

// A second start in a phone whose daemon runs is refused before it touches
// anything, whatever property store the second one would use: the first
// keeps its pid file and its line, and a stop still stops it.
TEST_F(BringupRigTest, SecondStartInARunningPhoneIsRefusedBeforeTouchingIt) {
  ASSERT_TRUE(StartPhone());
  ASSERT_TRUE(RunDaemon({}));
  ASSERT_TRUE(WaitLog(kUpLine, kUpLimitS)) << phone_->program_log();
  const int first = phone_->program_pid();
  ASSERT_GT(first, 0);
  const std::string zmld = ZMLD_BINARY;
  std::string error;
  EXPECT_FALSE(phone_->run({"/usr/bin/env", "ZML_PROPERTY_DIR=/data", zmld}, &error,
                           {zmld.substr(0, zmld.rfind('/'))}));
  EXPECT_NE(error.find("already runs"), std::string::npos) << error;
  EXPECT_EQ(phone_->program_pid(), first);
  EXPECT_TRUE(phone_->program_running());
  EXPECT_EQ(phone_->stop_program(10), 0) << phone_->program_log();
  EXPECT_NE(kill(first, 0), 0) << "the first daemon still runs";
}

// A second daemon in the phone that does not go through zml-phone (its own
// property store, so it is not refused as a second instance) cannot take
// the tunnel from the first: the chip keeps the line of the daemon that has
// it open.
TEST_F(BringupRigTest, SecondDaemonDoesNotTakeTheTunnelFromTheFirst) {
  PhoneOptions o;
  o.line = PhoneOptions::Line::kTunnel;
  ASSERT_TRUE(StartPhone(o));
  ASSERT_TRUE(RunDaemon({"-hwtun", "127.0.0.1"}));
  ASSERT_TRUE(WaitLog(kUpLine, kUpLimitS)) << phone_->program_log();
  // The first daemon's connection (it reconnected at each rate change).
  const std::string first = phone_->state()["connections"];

  const std::string other = phone_->dir() + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0777), 0);
  ASSERT_EQ(chmod(other.c_str(), 0777), 0);
  std::string out;
  ASSERT_EQ(phone_->exec({"sh", "-c",
                          "ZML_PROPERTY_DIR=" + other + " ZML_LOG_FILE=" + other + "/log " ZMLD_BINARY
                          " -hwtun 127.0.0.1 </dev/null >/dev/null 2>&1 & echo $!"},
                         &out),
            0)
      << out;
  const int second = std::atoi(out.c_str());
  ASSERT_GT(second, 0) << out;
  bool refused = false;
  for (int i = 0; i < kUpLimitS * 20 && !refused; ++i) {
    refused = phone_->chip_log().find("a second connection while connection " + first + " is open: refused") !=
              std::string::npos;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(second, SIGKILL);
  EXPECT_TRUE(refused) << phone_->chip_log();
  EXPECT_EQ(phone_->state()["connections"], first) << phone_->chip_log();
  EXPECT_TRUE(phone_->program_running());
  EXPECT_EQ(phone_->stop_program(10), 0) << phone_->program_log();
}

TEST_F(BringupRigTest, PatchRecordsReachTheChipAsTheyStandInTheFile) {
  ASSERT_TRUE(StartPhone());
  ASSERT_TRUE(phone_->write_file("/system/bin/QRX7001_demo.hcd", kPatch));
  ASSERT_TRUE(RunDaemon({}));
  ASSERT_TRUE(WaitLog(kUpLine, kUpLimitS)) << phone_->program_log();
  EXPECT_EQ(Params(kWriteRam), (std::vector<Bytes>{{0x00, 0x5D, 0x08, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}}));
  EXPECT_EQ(Params(kLaunch), (std::vector<Bytes>{{0xFF, 0xFF, 0xFF, 0xFF}}));
  // 921600 as u32 little-endian after two zero bytes; the address in controller byte order.
  EXPECT_EQ(Params(kBaud), (std::vector<Bytes>(2, {0x00, 0x00, 0x00, 0x10, 0x0E, 0x00})));
  EXPECT_EQ(Params(kWriteAddr), (std::vector<Bytes>{{0x55, 0x44, 0x33, 0x22, 0x11, 0x00}}));
  EXPECT_EQ(phone_->control("peek 0x85d00 4"), "ok de ad be ef");
  EXPECT_EQ(phone_->state().at("launches"), "1");
}

// A raw patch file (any name but *.hcd) goes to the chip in 250-byte RAM
// writes at the running address, then the launch; the chip's memory holds
// the file byte for byte.
TEST_F(BringupRigTest, RawPatchReachesTheChipMemoryInBlocks) {
  std::string raw(600, '\0');
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 7 + 1);
  ASSERT_TRUE(StartPhone());
  ASSERT_TRUE(phone_->write_file("/system/bin/raw.bin", raw));
  ASSERT_TRUE(RunDaemon({"-pf", "/system/bin/raw.bin"}));
  ASSERT_TRUE(WaitLog(kUpLine, kUpLimitS)) << phone_->program_log();
  const Ops sent = Settled();
  EXPECT_EQ(sent, Join({kReset, kBaud, kReadName, kMinidrv, kWriteRam, kWriteRam, kWriteRam, kLaunch, kBaud, kWriteAddr},
                       kTail))
      << Hex(sent);
  const std::vector<Bytes> writes = Params(kWriteRam);
  ASSERT_EQ(writes.size(), 3u);
  const uint32_t addrs[] = {0x85D00, 0x85DFA, 0x85EF4};
  const size_t lens[] = {250, 250, 100};
  size_t at = 0;
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes want = {static_cast<uint8_t>(addrs[i]), static_cast<uint8_t>(addrs[i] >> 8),
                  static_cast<uint8_t>(addrs[i] >> 16), static_cast<uint8_t>(addrs[i] >> 24)};
    want.insert(want.end(), raw.begin() + at, raw.begin() + at + lens[i]);
    at += lens[i];
    EXPECT_EQ(writes[i], want);
  }
  // The last four bytes of the file, where the chip keeps them.
  char expect_peek[32];
  std::snprintf(expect_peek, sizeof(expect_peek), "ok %02x %02x %02x %02x", static_cast<uint8_t>(raw[596]),
                static_cast<uint8_t>(raw[597]), static_cast<uint8_t>(raw[598]), static_cast<uint8_t>(raw[599]));
  EXPECT_EQ(phone_->control("peek 0x85f54 4"), expect_peek);
  EXPECT_EQ(phone_->state().at("launches"), "1");
}

TEST_F(BringupRigTest, PatchLinkOutOfTheFirmwareFolderIsRefused) {
  ASSERT_TRUE(StartPhone());
  ASSERT_TRUE(phone_->write_file("/data/evil.hcd", kPatch));
  // Inside the sandbox the link points at /data/evil.hcd; a link that stays
  // inside the folder is followed.
  ASSERT_EQ(symlink("/data/evil.hcd", phone_->fs("/system/bin/QRX7001_out.hcd").c_str()), 0);
  ASSERT_TRUE(RunDaemon({}));
  ASSERT_TRUE(WaitLog(kUpLine, kUpLimitS)) << phone_->program_log();
  const Ops sent = Settled();
  EXPECT_EQ(sent, Join({kReset, kBaud, kReadName, kWriteAddr}, kTail)) << Hex(sent);
  EXPECT_NE(phone_->program_log().find("is not a file inside /system/bin: refused"), std::string::npos);
  EXPECT_EQ(phone_->state().at("launches"), "0");
}

TEST_F(BringupRigTest, PatchLinkInsideTheFirmwareFolderIsFollowed) {
  ASSERT_TRUE(StartPhone());
  ASSERT_TRUE(phone_->write_file("/system/bin/real.hcd", kPatch));
  ASSERT_EQ(symlink("/system/bin/real.hcd", phone_->fs("/system/bin/QRX7001_in.hcd").c_str()), 0);
  ASSERT_TRUE(RunDaemon({}));
  ASSERT_TRUE(WaitLog(kUpLine, kUpLimitS)) << phone_->program_log();
  EXPECT_EQ(phone_->state().at("launches"), "1");
}

TEST_F(BringupRigTest, LocalNameNotAnsweredFallsBackToTheDefaultPatchFile) {
  PhoneOptions o;
  o.chip_args = {"--withhold", "0c14"};
  ASSERT_TRUE(StartPhone(o));
  for (const auto& [path, data] : kNamedPatch) ASSERT_TRUE(phone_->write_file(path, data)) << path;
  ASSERT_TRUE(RunDaemon({}));
  // The name read gives up after 3 s; its command copy times out after 8 s.
  ASSERT_TRUE(WaitLog(kUpLine, kUpLimitS)) << phone_->program_log();
  const Ops sent = Settled();
  EXPECT_EQ(sent, Join({kReset, kBaud, kReadName, kMinidrv, kWriteRam, kWriteRam, kLaunch, kBaud, kWriteAddr}, kTail))
      << Hex(sent);
  EXPECT_NE(phone_->program_log().find("Unable to determine chip id.  Using default patchfile..."), std::string::npos);
}

TEST_F(BringupRigTest, LowPowerModeSwitchesControllerSleepOnAfterDeviceUp) {
  ASSERT_TRUE(StartPhone());
  ASSERT_TRUE(RunDaemon({"-hb", "0", "-lpm", "1"}));
  ASSERT_TRUE(WaitLog(kUpLine, kUpLimitS)) << phone_->program_log();
  ASSERT_TRUE(phone_->wait_command(0xFC27, 1, 10)) << phone_->program_log();
  // Sleep mode 1, idle thresholds 2 and 2, both wake polarities 1, sleep
  // during SCO and combined mode allowed, then zeros.
  EXPECT_EQ(Params(0xFC27), (std::vector<Bytes>{{0x01, 0x02, 0x02, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00}}));
  for (int i = 0; i < 100 && phone_->state().at("sleep_mode") != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(phone_->state().at("sleep_mode"), "1");
  const Ops sent = Settled();
  const auto at = std::find(sent.begin(), sent.end(), 0xFC27);
  ASSERT_NE(at, sent.end());
  EXPECT_NE(std::find(sent.begin(), at, kReadFeat), at) << "sleep is switched on once the device is up";
}

TEST_F(BringupRigTest, ResetAfterEnableSkipsTheBringUpChain) {
  ASSERT_TRUE(StartPhone());
  ASSERT_TRUE(phone_->write_file("/system/bin/QRX7001_demo.hcd", kPatch));
  ASSERT_TRUE(RunDaemon({}));
  ASSERT_TRUE(WaitLog(kUpLine, kUpLimitS)) << phone_->program_log();
  // Let the last maker query finish before the next reset.
  ASSERT_TRUE(phone_->wait_command(kCfgVer, 1, 10));
  const Ops first = Settled();
  // Hardware Error of a device that was up: reported down and reset again.
  EXPECT_EQ(phone_->control("inject 04 10 01 00"), "ok");
  ASSERT_TRUE(WaitLog("device status 0 (up)", kUpLimitS, 2)) << phone_->program_log();
  ASSERT_TRUE(phone_->wait_command(kCfgVer, 2, 10));
  const Ops all = Settled();
  ASSERT_GT(all.size(), first.size());
  const Ops second(all.begin() + static_cast<long>(first.size()), all.end());
  // The application layer writes its settings again as soon as the device
  // is reset, in between the device manager's chain: compared apart.
  const auto is_setting = [](uint16_t op) { return op == kWriteClass || op == kPageTimeout || op == kChangeName; };
  // The configuration-version query is sent from the PCM query's answer; on
  // this reset, which the application layer runs beside, it can overtake the
  // settings that follow the feature read: its place is checked apart.
  Ops chain, settings, want_chain;
  for (uint16_t op : second)
    if (op != kCfgVer) (is_setting(op) ? settings : chain).push_back(op);
  for (uint16_t op : Join({kReset}, kTail))
    if (!is_setting(op) && op != kCfgVer) want_chain.push_back(op);
  EXPECT_EQ(chain, want_chain) << Hex(second);
  const auto pcm = std::find(second.begin(), second.end(), kPcmParam);
  EXPECT_EQ(std::count(second.begin(), second.end(), kCfgVer), 1) << Hex(second);
  EXPECT_NE(std::find(pcm, second.end(), kCfgVer), second.end()) << "after the PCM query: " << Hex(second);
  EXPECT_EQ(settings.size(), 3u) << Hex(second);
  EXPECT_NE(phone_->program_log().find("device status 1 (down)"), std::string::npos);
}

TEST_F(BringupRigTest, FeatureReadWithheldFourTimesResetsTheControllerAndTimeOutsAreReported) {
  PhoneOptions o;
  o.chip_args = {"--withhold", "1003:4"};
  ASSERT_TRUE(StartPhone(o));
  ASSERT_TRUE(RunDaemon({"-hb", "0"}));
  // Each withheld answer ends in the 8-second command time-out: over half a
  // minute unloaded, so the bound leaves room for a loaded sanitizer run.
  ASSERT_TRUE(WaitLog(kUpLine, 180)) << phone_->program_log();
  const Ops sent = Settled();
  size_t resets = 0, feats_before_second = 0;
  for (uint16_t op : sent) {
    if (op == kReset) ++resets;
    if (op == kReadFeat && resets == 1) ++feats_before_second;
  }
  EXPECT_EQ(resets, 2u) << Hex(sent);
  EXPECT_EQ(feats_before_second, 4u) << Hex(sent);
  EXPECT_NE(phone_->program_log().find("device status 2 (command timeout)"), std::string::npos);
  EXPECT_NE(phone_->program_log().find("command timeout. opcode=0x1003"), std::string::npos);
  // After the new reset the sequence runs through to the end.
  const Ops tail(sent.end() - static_cast<long>(kTail.size()), sent.end());
  EXPECT_EQ(tail, kTail) << Hex(sent);
}

}  // namespace
}  // namespace zml::rig
