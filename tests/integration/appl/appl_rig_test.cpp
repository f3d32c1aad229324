// The APPL task of the real daemon in a phone sandbox, with the chip model
// on its UART and btvirt as the air: the controller comes up, Bluetooth is
// reported enabled, and the task starts the profile modules because the
// activation property says so; switching the property off and on is seen
// on the next HCI event that wakes the task, and SIGTERM disables
// everything before the daemon ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/sandbox/rig.h"

namespace zml::rig {
namespace {

using Lines = std::vector<std::string>;

constexpr int kLimitS = 30;  // bound on waiting for a line (not a timing check)

// An event code no layer handles: its copy still reaches the APPL task.
constexpr const char* kWakeEvent = "inject 04 fe 01 00";

const Lines kModulesOn = {
    "Starting BTA sub modules", "BTAPP_enable_bta(): BTA_ID_DM", "btapp_ag_enable", "btapp_opc_init",
    "btapp_ops_init", "btapp_fts_init", "btapp_av_enable(1)", "btapp_bts_init",
    "btapp_bts_init: initiating BT socket subsystem", "Tossa Init", "btapp_tossa_init",
    "ZML_TestmodeInit", "BTA_DmSetVisibility(0, 0)",
};
const Lines kModulesOff = {
    "BTAPP_disable_bta(): BTA_ID_DM", "btapp_ag_disable", "BTA_OpcDisable", "BTA_OpsDisable", "btapp_fts_disable",
    "btapp_av_enable(0)", "btapp_bts_disable not implemented", "BTAPP_disable_bta(): unsupported id: 38",
};

Lines Concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class ApplRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    air_ = Air::start(&error);
    ASSERT_TRUE(air_) << error;
    phone_ = Phone::start(*air_, "appl", {}, &error);
    ASSERT_TRUE(phone_) << error;
    // Every trace of the application layer and its adapters.
    ASSERT_TRUE(phone_->write_file("/data/property/service.tzel.bt.TRC_BTAPP", "5"));
  }
  void TearDown() override {
    if (!phone_) return;
    phone_->stop_program(10);
    const std::string log = phone_->program_log();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  }

  // Texts of the untagged lines (the application layer's traces) that belong
  // to the APPL task and the module adapters.
  Lines ApplLines() const {
    static const std::regex untagged(R"(^\S+ \S+\s+\d+\s+\d+ [VDIWEF] : (.*)$)");
    static const char* const kPrefixes[] = {
        "Starting BTA", "Stop BTA", "BTAPP_", "btapp_", "BTA_Dm", "BTA_Op", "***** BTA_", "Tossa",
        "ZML_TestmodeInit", "btui_security_cback", "KSV_APPL_SHUTDOWN_EVT",
    };
    Lines out;
    std::istringstream in(phone_->program_log());
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (!std::regex_match(l, m, untagged)) continue;
      const std::string t = m[1].str();
      // Start-up lines race with the setting of the trace levels; the
      // mirror's copies depend on the traffic.
      // The mirror's registration and the adapter's enable details are not
      // the APPL task's sequence.
      if (t.rfind("btapp_hciutils_init IFS", 0) == 0 || t.rfind("btapp_fts_init IFS", 0) == 0 ||
          t.rfind("btapp_dm_enable_bt set", 0) == 0)
        continue;
      // The object-push server's enable and the push-to-share adapter's
      // registration inside their adapters' init.
      if (t == "BTA_OpsEnable" || t.rfind("btapp_tossa_init IFS", 0) == 0) continue;
      if (t.rfind("btapp_hciutils_send", 0) == 0 || t == "btapp_startup" || t == "btapp_dm_init" ||
          t == "btapp_dm_enable_bt")
        continue;
      for (const char* p : kPrefixes) {
        if (t.rfind(p, 0) == 0) {
          out.push_back(t);
          break;
        }
      }
    }
    return out;
  }

  bool WaitLog(const std::string& part, size_t count = 1) const {
    return rig::WaitLog(*phone_, part, std::chrono::seconds(kLimitS), count);
  }

  std::unique_ptr<Air> air_;
  std::unique_ptr<Phone> phone_;
};

TEST_F(ApplRigTest, ModulesFollowTheActivationOnHciWakesAndStopWithTheDaemon) {
  ASSERT_TRUE(phone_->write_file("/data/property/service.tzel.bt.activation", "1"));
  std::string error;
  ASSERT_TRUE(phone_->run({ZMLD_BINARY, "-hb", "0"}, &error)) << error;

  // Device up: the FM receiver and the mirror, then at once the modules.
  ASSERT_TRUE(WaitLog("BTA_DmSetVisibility(0, 0)")) << phone_->program_log();
  EXPECT_EQ(phone_->read_file("/data/property/service.tzel.bt.srv_active"), "1");

  // Off, seen when the next HCI event wakes the task.
  ASSERT_TRUE(phone_->write_file("/data/property/service.tzel.bt.activation", "0"));
  EXPECT_EQ(phone_->control(kWakeEvent), "ok");
  ASSERT_TRUE(WaitLog("BTAPP_disable_bta(): unsupported id: 38")) << phone_->program_log();
  // On again.
  ASSERT_TRUE(phone_->write_file("/data/property/service.tzel.bt.activation", "1"));
  EXPECT_EQ(phone_->control(kWakeEvent), "ok");
  ASSERT_TRUE(WaitLog("BTA_DmSetVisibility(0, 0)", 3)) << phone_->program_log();

  EXPECT_EQ(phone_->stop_program(10), 0) << phone_->program_log();
  const std::string log = phone_->program_log();
  EXPECT_NE(log.find("shutdown_semaphore received for BTAPP termination (no error)"), std::string::npos) << log;
  EXPECT_EQ(log.find("bBtaDisabled is FALSE"), std::string::npos) << log;

  // Device up reaches the APPL task through the adapter's security callback.
  const Lines on = Concat({{"btui_security_cback: BTA_DM_ENABLE_EVT", "btapp_fm_init", "ZML_TestmodeInit",
                            "btapp_hciutils_init"},
                           kModulesOn});
  const Lines off = Concat({{"Stop BTA sub modules:: curent_state: 1", "BTA_DmSetVisibility(0, 0)"}, kModulesOff});
  const Lines stop = Concat({{"KSV_APPL_SHUTDOWN_EVT: Disabling BT...", "BTA_DmSetVisibility(0, 0)",
                              "btapp_fm_disable"},
                             kModulesOff, {"btapp_dm_disable_bt", "btui_security_cback: BTA_DM_DISABLE_EVT"}});
  EXPECT_EQ(ApplLines(), Concat({on, off, kModulesOn, stop})) << log;
}

}  // namespace
}  // namespace zml::rig
