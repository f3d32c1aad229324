// The real zmld binary with a private property store and log file, driven
// as the framework drives it: the activation property set with the store's
// own files and SIGUSR2 to switch the stack on or off. The controller is
// absent here (no UART outside the phone sandbox), so Bluetooth comes up
// only through the soft on signal; the APPL task's lines in the log show
// which modules it started and stopped.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/startup/zmld_fixture.h"

namespace {

using zmld_test::TaggedTexts;
using Lines = std::vector<std::string>;

class ZmldApplTest : public zmld_test::ZmldRunTest {
 protected:
  void SetUp() override {
    ZmldRunTest::SetUp();
    // Every trace of the application layer, its adapters included.
    SetProp("service.tzel.bt.TRC_BTAPP", "5");
  }

  // The APPL task's and the adapters' lines (they carry no tag) of the run,
  // without the HCI mirror's copies, whose number depends on the controller,
  // the trace-level setting, and the start-up event's lines: the stack task
  // sends that event just before it sets the trace levels, so they are
  // written or not depending on which task runs first.
  Lines ApplLines(const Run& r) const {
    static const char* const kPrefixes[] = {
        "KSV_APPL_", "Starting BTA", "Stop BTA", "BTAPP_", "btapp_", "BTA_", "***** BTA_", "Tossa",
        "ZML_TestmodeInit", "btui_security_cback",
    };
    Lines out;
    for (const auto& t : TaggedTexts(Log(), "", r.pid)) {
      if (t.rfind("btapp_hciutils_send", 0) == 0 || t.rfind("BTA_SysSetTraceLevel", 0) == 0) continue;
      // The mirror's registration and the adapter's enable details.
      if (t.rfind("btapp_hciutils_init IFS", 0) == 0 || t.rfind("btapp_fts_init IFS", 0) == 0 ||
          t.rfind("btapp_dm_enable_bt set", 0) == 0)
        continue;
      // The object-push server's enable and the push-to-share adapter's
      // registration inside their adapters' init.
      if (t == "BTA_OpsEnable" || t.rfind("btapp_tossa_init IFS", 0) == 0) continue;
      if (t.rfind("KSV_APPL_STARTUP_EVT", 0) == 0 || t == "btapp_startup" || t == "btapp_dm_init" ||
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

  // Sets the activation property and signals the daemon; waits until the
  // APPL task has written the line that ends the step (the count-th time).
  // Waits until the stack task has set the trace levels: from then on every
  // line of the APPL task is written.
  void WaitTraceLevels(const Run& r) const {
    ASSERT_TRUE(WaitRunning(r)) << Log();
    ASSERT_TRUE(WaitForLog("", "BTA_SysSetTraceLevel( id:40, level:5 )", 1, r.pid)) << Log();
  }

  void Switch(const Run& r, const char* activation, const std::string& last_line, int count) {
    SetProp("service.tzel.bt.activation", activation);
    ASSERT_EQ(kill(r.pid, SIGUSR2), 0);
    ASSERT_TRUE(WaitForLog("", last_line, count, r.pid)) << Log();
  }

  void StopCleanly(const Run& r) {
    ASSERT_EQ(kill(r.pid, SIGTERM), 0);
    ASSERT_EQ(Wait(r), std::optional<int>(0)) << Log();
    const auto server = TaggedTexts(Log(), "ZML-SERVER", r.pid);
    bool released = false;
    for (const auto& t : server) {
      released |= t == "ksv_main_terminate_handler: ksv_appl_cb.shutdown_semaphore received for BTAPP "
                       "termination (no error)";
      EXPECT_EQ(t.find("bBtaDisabled is FALSE"), std::string::npos);
    }
    EXPECT_TRUE(released) << Log();
    EXPECT_TRUE(WaitForLog("ZML-KSV_APPL", "KSV_appl_task is exiting.", 1, r.pid));
  }
};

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
const Lines kBluetoothOff = {"btapp_dm_disable_bt", "btui_security_cback: BTA_DM_DISABLE_EVT"};

Lines Concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(ZmldApplTest, SoftOnOffTogglesTheModulesAndBluetoothWithTheActivation) {
  SetProp("service.tzel.bt.soft_onoff", "1");
  const Run r = Start({});
  WaitTraceLevels(r);

  // Soft on: the mirror, then the configured modules; no FM receiver.
  Switch(r, "1", "BTA_DmSetVisibility(0, 0)", 1);
  EXPECT_EQ(Prop("service.tzel.bt.srv_active"), "1");
  // Soft off: the modules stop as the property says, then the shutdown
  // event stops them again with Bluetooth.
  Switch(r, "0", "btui_security_cback: BTA_DM_DISABLE_EVT", 1);
  // Soft on again: the task still follows the property.
  Switch(r, "1", "BTA_DmSetVisibility(0, 0)", 4);

  const Lines soft_off = Concat({{"Stop BTA sub modules:: curent_state: 1", "BTA_DmSetVisibility(0, 0)"},
                                 kModulesOff,
                                 {"KSV_APPL_SHUTDOWN_EVT: Disabling BT...", "BTA_DmSetVisibility(0, 0)"},
                                 kModulesOff, kBluetoothOff});
  EXPECT_EQ(ApplLines(r), Concat({{"btapp_hciutils_init"}, kModulesOn, soft_off, {"btapp_hciutils_init"},
                                  kModulesOn}))
      << Log();
  EXPECT_EQ(kill(r.pid, 0), 0) << "soft off does not end the process";
  StopCleanly(r);
}

TEST_F(ZmldApplTest, InNormalModeTheShutdownEventEndsTheActivationFollowing) {
  const Run r = Start({});
  WaitTraceLevels(r);

  // Enabled with the activation on: the FM receiver, the mirror, the modules.
  Switch(r, "1", "BTA_DmSetVisibility(0, 0)", 1);
  EXPECT_EQ(Prop("service.tzel.bt.srv_active"), "1");
  // Off: the modules stop, then the shutdown event disables the FM
  // receiver, the modules and Bluetooth.
  Switch(r, "0", "btui_security_cback: BTA_DM_DISABLE_EVT", 1);
  // On again: Bluetooth is reported enabled once more (FM and mirror), but
  // the modules are not started again after a shutdown in normal mode.
  // (The mirror's init ends with its registration trace, once per enable;
  // the file-transfer server and push-to-share adapters' inits wrote one
  // each at the first.)
  Switch(r, "1", "ZML_IF_RegisterSubSystem result", 4);

  const Lines fm_on = {"btapp_fm_init", "ZML_TestmodeInit", "btapp_hciutils_init"};
  const Lines off = Concat({{"Stop BTA sub modules:: curent_state: 1", "BTA_DmSetVisibility(0, 0)"}, kModulesOff,
                            {"KSV_APPL_SHUTDOWN_EVT: Disabling BT...", "BTA_DmSetVisibility(0, 0)",
                             "btapp_fm_disable"},
                            kModulesOff, kBluetoothOff});
  EXPECT_EQ(ApplLines(r), Concat({fm_on, kModulesOn, off, fm_on})) << Log();
  StopCleanly(r);
}

}  // namespace
