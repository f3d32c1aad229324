// The daemon boots against the emulated controller with the protocol trace
// on; every HCI command and event it decoded into its log carries the values
// tshark reads from the chip model's capture of the same packets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/properties.h"
#include "tests/integration/decoders/trace_compare.h"
#include "tools/sandbox/rig.h"

namespace {

constexpr uid_t kBluetoothUid = 1002;

TEST(DecodedValues, BringUpTraceAgreesWithTsharkOnTheChipModelsCapture) {
  const std::string why = zml::rig::rig_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "no tshark";
  const std::string zmld = ZML_ZMLD_PATH;
  if (access(zmld.c_str(), X_OK) != 0) GTEST_SKIP() << "no daemon built at " << zmld;

  std::string err;
  auto air = zml::rig::Air::start(&err);
  ASSERT_TRUE(air) << err;
  auto phone = zml::rig::Phone::start(*air, "trace", {}, &err);
  ASSERT_TRUE(phone) << err;

  // Per-layer trace levels are read at start-up; the protocol trace at level
  // 1 decodes HCI commands, events and data.
  const std::string store = phone->property_dir();
  setenv("ZML_PROPERTY_DIR", store.c_str(), 1);
  ASSERT_EQ(0, property_set("service.tzel.bt.TRC_BTAPP", "2"));
  ASSERT_EQ(0, property_set("service.tzel.bt.TRC_PROTOCOL", "1"));
  for (const auto& e : std::filesystem::directory_iterator(store))
    if (chown(e.path().c_str(), kBluetoothUid, kBluetoothUid) != 0) ADD_FAILURE() << "chown " << e.path();
  unsetenv("ZML_PROPERTY_DIR");

  ASSERT_TRUE(phone->run({zmld}, &err)) << err;
  // The bring-up ends with Read Local Supported Features (among the last of
  // the reset sequence); wait for it, then until the capture stops growing
  // (guards against a hang, not timing checks).
  ASSERT_TRUE(phone->wait_command(0x1003, 1, 60)) << phone->program_log();
  std::vector<zml::chipmodel::BtsnoopRecord> chip;
  size_t last = 0;
  for (int stable = 0, i = 0; i < 300 && stable < 10; ++i) {
    usleep(100000);
    chip.clear();
    std::string read_err;
    if (!phone->read_capture(&chip, &read_err)) continue;
    stable = chip.size() == last ? stable + 1 : 0;
    last = chip.size();
  }
  phone->stop_program(10);
  const std::string log = phone->program_log();

  const auto decoded = decoders_test::ParseDecodedFrames(log);
  ASSERT_FALSE(decoded.empty()) << "nothing decoded in the daemon's log:\n" << log;
  std::string read_why;
  const auto captured = decoders_test::ReadCapturedFrames(phone->capture_path(), &read_why);
  ASSERT_FALSE(captured.empty()) << read_why;

  const decoders_test::Comparison cmp = decoders_test::CompareFrames(decoded, captured);
  for (const std::string& m : cmp.mismatches) ADD_FAILURE() << m;
  EXPECT_EQ(decoded.size(), cmp.frames_compared) << "every decoded command and event found in the capture";
  EXPECT_GT(cmp.fields_compared, decoded.size()) << "field values were compared, not only headers";
}

}  // namespace
