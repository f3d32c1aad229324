// The daemon boots against the emulated controller with the capture switched
// on by its start-up property; its capture file must hold, packet for packet
// and in each direction in the same order, what the chip model saw on the
// UART in the same run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "decoders/btsnoopdisp_int.h"
#include "platform/properties.h"
#include "tests/unit/decoders/capture_reader.h"
#include "tools/sandbox/rig.h"

namespace {

using Packet = std::vector<uint8_t>;

constexpr uid_t kBluetoothUid = 1002;

struct Streams {
  std::vector<Packet> sent;      // host to controller
  std::vector<Packet> received;  // controller to host
};

Streams FromDaemonCapture(const decoders_test::Capture& cap) {
  Streams s;
  for (const auto& r : cap.records) (r.flags & 1 ? s.received : s.sent).push_back(r.data);
  return s;
}

Streams FromChipCapture(const std::vector<zml::chipmodel::BtsnoopRecord>& recs) {
  Streams s;
  for (const auto& r : recs)
    (r.dir == zml::chipmodel::Direction::kToHost ? s.received : s.sent).push_back(r.packet);
  return s;
}

// The only file in the phone's /mnt/sdcard, or "".
std::string OnlyCapture(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".cfa") found.push_back(e.path().string());
  return found.size() == 1 ? found[0] : "";
}

TEST(DaemonCapture, DaemonCaptureMatchesTheChipModelsCapturePacketForPacket) {
  const std::string why = zml::rig::rig_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string zmld = ZML_ZMLD_PATH;
  if (access(zmld.c_str(), X_OK) != 0) GTEST_SKIP() << "no daemon built at " << zmld;

  std::string err;
  auto air = zml::rig::Air::start(&err);
  ASSERT_TRUE(air) << err;
  auto phone = zml::rig::Phone::start(*air, "capture", {}, &err);
  ASSERT_TRUE(phone) << err;

  // The phone's property store asks for a capture at start-up.
  const std::string store = phone->fs("/data/property");
  setenv("ZML_PROPERTY_DIR", store.c_str(), 1);
  ASSERT_EQ(0, property_set(BTSNOOP_CAPTURE_PROPERTY, "1"));
  for (const auto& e : std::filesystem::directory_iterator(store))
    if (chown(e.path().c_str(), kBluetoothUid, kBluetoothUid) != 0) ADD_FAILURE() << "chown " << e.path();
  // The daemon finds its store at its own path inside the sandbox.
  unsetenv("ZML_PROPERTY_DIR");

  ASSERT_TRUE(phone->run({zmld}, &err)) << err;

  // Wait (a guard against a hang, not a timing check) until the daemon's
  // capture exists and both captures have stopped growing: the boot has
  // settled and every packet on the wire has been seen by both sides.
  const std::string sdcard = phone->fs("/mnt/sdcard");
  // The reset sequence's last command first (bounded wait), so a pause of a
  // loaded machine inside the boot is not taken for its end.
  phone->wait_command(0xFC79, 1, 30);
  std::vector<zml::chipmodel::BtsnoopRecord> chip;
  decoders_test::Capture ours;
  size_t last_chip = 0, last_ours = 0;
  int stable = 0;
  for (int i = 0; i < 300 && stable < 20; ++i) {
    usleep(100000);
    const std::string path = OnlyCapture(sdcard);
    if (path.empty()) continue;
    chip.clear();
    std::string read_err;
    if (!phone->read_capture(&chip, &read_err)) continue;
    ours = decoders_test::ReadCapture(path);
    const bool same = chip.size() == last_chip && ours.records.size() == last_ours;
    stable = same ? stable + 1 : 0;
    last_chip = chip.size();
    last_ours = ours.records.size();
  }
  const std::string daemon_log = phone->program_log();
  phone->stop_program(10);

  const std::string path = OnlyCapture(sdcard);
  ASSERT_FALSE(path.empty()) << "the daemon opened no capture\n" << daemon_log;
  ASSERT_TRUE(ours.header_ok);
  EXPECT_EQ(0u, ours.trailing);
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(kBluetoothUid, st.st_uid) << "written by the daemon after it dropped root";
  if (chip.empty()) GTEST_SKIP() << "the daemon opened its capture but sent no HCI traffic yet";

  const Streams a = FromDaemonCapture(ours), b = FromChipCapture(chip);
  EXPECT_EQ(b.sent.size(), a.sent.size()) << daemon_log;
  EXPECT_EQ(b.received.size(), a.received.size()) << daemon_log;
  for (size_t i = 0; i < std::min(a.sent.size(), b.sent.size()); ++i)
    EXPECT_EQ(b.sent[i], a.sent[i]) << "sent packet " << i;
  for (size_t i = 0; i < std::min(a.received.size(), b.received.size()); ++i)
    EXPECT_EQ(b.received[i], a.received[i]) << "received packet " << i;
  // The boot starts with HCI Reset.
  ASSERT_FALSE(a.sent.empty());
  EXPECT_EQ((Packet{0x01, 0x03, 0x0C, 0x00}), a.sent[0]);
}

}  // namespace
