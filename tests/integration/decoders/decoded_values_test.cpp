// The daemon boots against the emulated controller with the protocol trace
// on; every HCI command and event it decoded into its log carries the values
// tshark reads from the chip model's capture of the same packets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/properties.h"
#include "tests/integration/decoders/trace_compare.h"
#include "tools/sandbox/rig.h"

namespace {

constexpr uid_t kBluetoothUid = 1002;

// A phone whose daemon has come up with the protocol trace on.
struct TracedPhone {
  std::unique_ptr<zml::rig::Air> air;
  std::unique_ptr<zml::rig::Phone> phone;
  std::string skip;  // why the rig cannot run here
};

TracedPhone StartTracedPhone(const char* name) {
  TracedPhone t;
  t.skip = zml::rig::rig_unavailable();
  if (!t.skip.empty()) return t;
  if (access("/usr/bin/tshark", X_OK) != 0) {
    t.skip = "no tshark";
    return t;
  }
  const std::string zmld = ZML_ZMLD_PATH;
  if (access(zmld.c_str(), X_OK) != 0) {
    t.skip = "no daemon built at " + zmld;
    return t;
  }
  std::string err;
  t.air = zml::rig::Air::start(&err);
  EXPECT_TRUE(t.air) << err;
  if (!t.air) return t;
  t.phone = zml::rig::Phone::start(*t.air, name, {}, &err);
  EXPECT_TRUE(t.phone) << err;
  if (!t.phone) return t;

  // Per-layer trace levels are read at start-up; the protocol trace at level
  // 1 decodes HCI commands, events and data.
  const std::string store = t.phone->property_dir();
  setenv("ZML_PROPERTY_DIR", store.c_str(), 1);
  EXPECT_EQ(0, property_set("service.tzel.bt.TRC_BTAPP", "2"));
  EXPECT_EQ(0, property_set("service.tzel.bt.TRC_PROTOCOL", "1"));
  for (const auto& e : std::filesystem::directory_iterator(store))
    if (chown(e.path().c_str(), kBluetoothUid, kBluetoothUid) != 0) ADD_FAILURE() << "chown " << e.path();
  unsetenv("ZML_PROPERTY_DIR");

  EXPECT_TRUE(t.phone->run({zmld}, &err)) << err;
  // The reset sequence reads the local features near its end; wait for it
  // (a guard against a hang, not a timing check).
  EXPECT_TRUE(t.phone->wait_command(0x1003, 1, 60)) << t.phone->program_log();
  return t;
}

// Waits (a guard against a hang) until the chip model's capture stops growing.
void WaitForQuietWire(const zml::rig::Phone& phone) {
  std::vector<zml::chipmodel::BtsnoopRecord> chip;
  size_t last = 0;
  for (int stable = 0, i = 0; i < 300 && stable < 10; ++i) {
    usleep(100000);
    chip.clear();
    std::string read_err;
    if (!phone.read_capture(&chip, &read_err)) continue;
    stable = chip.size() == last ? stable + 1 : 0;
    last = chip.size();
  }
}

void ExpectLogAgreesWithCapture(const std::string& log, const zml::rig::Phone& phone) {
  const auto decoded = decoders_test::ParseDecodedFrames(log);
  ASSERT_FALSE(decoded.empty()) << "nothing decoded in the daemon's log:\n" << log;
  std::string read_why;
  const auto captured = decoders_test::ReadCapturedFrames(phone.capture_path(), &read_why);
  ASSERT_FALSE(captured.empty()) << read_why;
  const decoders_test::Comparison cmp = decoders_test::CompareFrames(decoded, captured);
  for (const std::string& m : cmp.mismatches) ADD_FAILURE() << m;
  EXPECT_EQ(decoded.size(), cmp.frames_compared) << "every decoded command and event found in the capture";
  EXPECT_GT(cmp.fields_compared, decoded.size()) << "field values were compared, not only headers";
}

TEST(DecodedValues, BringUpTraceAgreesWithTsharkOnTheChipModelsCapture) {
  TracedPhone t = StartTracedPhone("trace");
  if (!t.skip.empty()) GTEST_SKIP() << t.skip;
  ASSERT_TRUE(t.phone);
  WaitForQuietWire(*t.phone);
  t.phone->stop_program(10);
  ExpectLogAgreesWithCapture(t.phone->program_log(), *t.phone);
}

// Pairing events from the controller, each secret made of 0xd7 bytes: the
// daemon decodes them with their labels and no secret byte, and their other
// values still agree with tshark's reading of the wire.
TEST(DecodedValues, InjectedPairingEventsShowNoSecretInAnyDecodedLine) {
  TracedPhone t = StartTracedPhone("pairing");
  if (!t.skip.empty()) GTEST_SKIP() << t.skip;
  ASSERT_TRUE(t.phone);
  WaitForQuietWire(*t.phone);

  std::string k;
  for (int i = 0; i < 16; ++i) k += "d7";
  const std::string addr = "665544332211";
  const std::vector<std::pair<std::string, std::string>> events = {
      {"HCI_Link_Key_Notification", "041817" + addr + k + "04"},
      {"HCI_Return_Link_Keys", "041517" "01" + addr + k},
      {"HCI_User_Passkey_Notification", "043b0a" + addr + "d7d7d7d7"},
      {"HCI_User_Confirmation_Request", "04330a" + addr + "d7d7d7d7"},
  };
  for (const auto& [name, hex] : events) EXPECT_EQ("ok", t.phone->control("inject " + hex)) << name;
  // Wait (a guard against a hang) until the last one was decoded.
  std::string log;
  for (int i = 0; i < 200; ++i) {
    log = t.phone->program_log();
    if (log.find("Name: HCI_User_Confirmation_Request") != std::string::npos) break;
    usleep(50000);
  }
  WaitForQuietWire(*t.phone);
  t.phone->stop_program(10);
  log = t.phone->program_log();

  for (const auto& [name, hex] : events)
    EXPECT_NE(std::string::npos, log.find("Name: " + name)) << name << " was not decoded";
  // The decoder lines: untagged INFO lines with ScrLog's time prefix.
  std::istringstream in(log);
  std::string line;
  size_t decoder_lines = 0;
  while (std::getline(in, line)) {
    static const std::regex kDecoderLine(R"( I : \d\d:\d\d:\d\d\.\d\d\d (.*)$)");
    std::smatch m;
    if (!std::regex_search(line, m, kDecoderLine)) continue;
    ++decoder_lines;
    std::string text = m[1].str();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(std::string::npos, text.find("d7")) << line;
    EXPECT_EQ(std::string::npos, text.find("3621246935")) << line;  // 0xd7d7d7d7 in decimal
  }
  EXPECT_GT(decoder_lines, events.size() * 4);
  ExpectLogAgreesWithCapture(log, *t.phone);
}

}  // namespace
