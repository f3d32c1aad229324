// The daemon's HCI command flow as the chip model saw it on the UART: no
// command is written while the controller's command window is closed, and a
// command queued behind a slow answer goes out only after that answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tools/chipmodel/btsnoop.h"
#include "tools/sandbox/rig.h"

namespace zml::rig {
namespace {

constexpr const char* kUpLine = "Bluetooth enabled";
constexpr int kUpLimitS = 30;  // bound on waiting for the device to come up (not a timing check)

// Opcodes and event codes (Core v2.1, Vol 2, Part E, 7).
constexpr uint16_t kReadVer = 0x1001, kReadAddr = 0x1009;
constexpr uint8_t kH4Command = 0x01, kH4Event = 0x04;
constexpr uint8_t kCmdComplete = 0x0E, kCmdStatus = 0x0F;

class BtuRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    air_ = Air::start(&error);
    ASSERT_TRUE(air_) << error;
  }
  void TearDown() override {
    if (phone_) phone_->stop_program(10);
  }

  bool StartDaemon(const std::vector<std::string>& chip_args) {
    PhoneOptions o;
    o.chip_args = chip_args;
    std::string error;
    phone_ = Phone::start(*air_, "p", o, &error);
    EXPECT_TRUE(phone_) << error;
    if (!phone_) return false;
    if (!phone_->write_file("/data/property/persist.service.tzel.bt.mac", "001122334455")) return false;
    const bool ok = phone_->run({ZMLD_BINARY, "-hb", "0"}, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  bool WaitLog(const std::string& part, int limit_s) {
    return rig::WaitLog(*phone_, part, std::chrono::seconds(limit_s));
  }

  std::vector<chipmodel::BtsnoopRecord> Capture() {
    std::vector<chipmodel::BtsnoopRecord> recs;
    std::string error;
    EXPECT_TRUE(phone_->read_capture(&recs, &error)) << error;
    return recs;
  }

  static uint16_t Le16(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint16_t>(p[at] | p[at + 1] << 8);
  }

  std::unique_ptr<Air> air_;
  std::unique_ptr<Phone> phone_;
};

// Read Local Version and Read BD_ADDR are queued together; the controller's
// answer to the first comes late, so the second must wait for it.
TEST_F(BtuRigTest, CommandsNeverOutrunTheControllersWindow) {
  ASSERT_TRUE(StartDaemon({"--delay", "1001:400"}));
  ASSERT_TRUE(WaitLog(kUpLine, kUpLimitS)) << phone_->program_log();

  int window = 1;  // the host may send one command before the controller's first answer
  int commands = 0;
  bool version_answered = false;
  bool addr_sent = false;
  for (const auto& r : Capture()) {
    const std::vector<uint8_t>& p = r.packet;
    if (r.dir == chipmodel::Direction::kToController && p.size() >= 4 && p[0] == kH4Command) {
      const uint16_t opcode = Le16(p, 1);
      EXPECT_GT(window, 0) << "command 0x" << std::hex << opcode << " written with the window closed";
      --window;
      ++commands;
      if (opcode == kReadAddr) {
        addr_sent = true;
        EXPECT_TRUE(version_answered) << "Read BD_ADDR went out before Read Local Version was answered";
      }
    } else if (r.dir == chipmodel::Direction::kToHost && p.size() >= 3 && p[0] == kH4Event) {
      // Num_HCI_Command_Packets of Command Complete (first parameter) and
      // Command Status (second parameter).
      if (p[1] == kCmdComplete && p.size() >= 6) {
        window = p[3];
        if (Le16(p, 4) == kReadVer) version_answered = true;
      } else if (p[1] == kCmdStatus && p.size() >= 7) {
        window = p[4];
      }
    }
  }
  EXPECT_GT(commands, 8);
  EXPECT_TRUE(addr_sent);
}

}  // namespace
}  // namespace zml::rig
