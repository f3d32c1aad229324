// The APPL task in a kernel of its own, with a stand-in stack task that
// collects what is posted to it. The least forms of the adapters log each
// call, so the log shows which modules were started and stopped, and in
// which order.
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_dm_int.h"
#include "app/dm/bta_dm_api.h"
#include "app/av/bta_av_int.h"
#include "app/dm/bta_dm_int.h"
#include "app/sys/bta_sys.h"
#include "kernel/gki.h"
#include "main/ksv_appl_cfg.h"
#include "main/ksv_appl_task.h"
#include "main/ksv_main.h"
#include "main/trace.h"
#include "main/zml_cfg.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "stack/btu/btu.h"
#include "tests/support/hci_packets.h"
#include "tests/support/pool_check.h"
#include "transport/hcisu.h"

namespace {

using zml::test::KernelTask;
using zml::test::KernelTest;
using zml::test::LogCapture;
using Lines = std::vector<std::string>;

// A message nobody handles: the task logs it, which tells the test that
// everything sent before it has been handled.
constexpr uint16_t kMarkerEvt = 0x0300;
// The same on mailbox 1: a message class that is neither HCI event nor command.
constexpr uint16_t kMbox1MarkerClass = 0x7F00;
const std::string kMbox1Unhandled = "KSV_appl_task():TASK_MBOX_1: unhandled event: x";

std::string Hex(unsigned v) {
  char s[16];
  std::snprintf(s, sizeof s, "%x", v);
  return s;
}

class ApplTaskTest : public KernelTest {
 protected:
  void SetUp() override {
    // Start-up starts the framework-interface server, whose socket has one
    // fixed name per network namespace: each test process takes a namespace
    // of its own (as root; otherwise the cases must not run side by side).
    if (geteuid() == 0 && unshare(CLONE_NEWNET) != 0) ADD_FAILURE() << "no network namespace: " << strerror(errno);
    char tmpl[] = "/tmp/zml-appl-props-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    props_dir_ = tmpl;
    setenv("ZML_PROPERTY_DIR", props_dir_.c_str(), 1);
    KernelTest::SetUp();
    ksv_appl_cfg_reset();
    appl_trace_level = BT_TRACE_LEVEL_DEBUG;
    bBtaDisabled = FALSE;
    // An enable an earlier case reported must not make this one wait for a
    // disable report that no module sends here.
    btapp_dm_bt_enabled = false;
    ASSERT_EQ(ksv_create_semaphore(&ksv_appl_cb.shutdown_semaphore), 0);
    POLL_INTERVAL_NSEC = 1;
    stack_ = std::make_unique<KernelTask>(BTU_TASK, "BTU");
    ASSERT_TRUE(stack_->created());
    // Application-layer requests reach the stack task through the system
    // manager, which records the task at its initialisation.
    stack_->Run([] {
      bta_sys_init();
      appl_trace_level = BT_TRACE_LEVEL_DEBUG;
    });
    ASSERT_EQ(GKI_create_task(KSV_appl_task, APPL_TASK, "APPL", nullptr, 0), GKI_SUCCESS);
  }

  void TearDown() override {
    Posted();  // the stand-in stack task gives back what it was sent
    stack_.reset();
    KernelTest::TearDown();
    ksv_destroy_semaphore(&ksv_appl_cb.shutdown_semaphore);
    appl_trace_level = BT_TRACE_LEVEL_INITIAL;
    unsetenv("ZML_PROPERTY_DIR");
    std::error_code ec;
    std::filesystem::remove_all(props_dir_, ec);
  }

  // Waits until the task has handled everything sent so far. Mailbox 0 is
  // emptied before mailbox 1 in a pass, so a check of mailbox 1 ends with a
  // marker of its own.
  void Settle() {
    const uint16_t seq = ++seq_;
    BT_HDR* p = zml::test::MakeHdrMsg(kMarkerEvt, seq);
    ASSERT_NE(p, nullptr);
    GKI_send_msg(APPL_TASK, TASK_MBOX_0, p);
    ASSERT_TRUE(log_.WaitFor(MarkerText(seq))) << "the APPL task did not answer";
  }

  void SettleMailboxOne() {
    const uint16_t event = kMbox1MarkerClass | (++seq_ & 0xFF);
    BT_HDR* p = zml::test::MakeHdrMsg(event);
    ASSERT_NE(p, nullptr);
    GKI_send_msg(APPL_TASK, TASK_MBOX_1, p);
    ASSERT_TRUE(log_.WaitFor(kMbox1Unhandled + Hex(event))) << "the APPL task did not answer";
  }

  void Send(uint16_t evt) {
    GKI_send_event(APPL_TASK, evt);
    Settle();
  }

  static std::string MarkerText(uint16_t seq) {
    return "[btapp] Unknown MBOX0 event: x" + Hex(kMarkerEvt) + " with layer: x" + Hex(seq);
  }

  // The lines of the task and the adapters (no tag) since the last call,
  // markers left out.
  Lines Take() {
    Lines out;
    for (const auto& l : log_.Lines()) {
      if (!l.tag.empty() || l.text.rfind("[btapp] Unknown MBOX0 event: x" + Hex(kMarkerEvt), 0) == 0 ||
          l.text.rfind(kMbox1Unhandled + Hex(kMbox1MarkerClass >> 8), 0) == 0)
        continue;
      // The registration traces of the mirror and the HID host adapter follow
      // their init lines; their results depend on earlier enables of the
      // same process.
      if (l.text.rfind("btapp_hciutils_init IFS init result", 0) == 0 ||
          l.text.rfind("btapp_fts_init IFS init result", 0) == 0 ||
          l.text.rfind("ZML_IF_RegisterSubSystem result", 0) == 0 ||
          l.text.rfind("BTAPP_HH: btapp_hh_init: ZML_IF_RegisterSubSystem result", 0) == 0)
        continue;
      // The object-push and push-to-share adapters' own steps inside their
      // init (the server's enable included).
      if (l.text == "**** Starting DTUN [OPC] Interface ****" || l.text.rfind("OPS Supported Formats", 0) == 0 ||
          l.text == "BTA_OpsEnable" || l.text.rfind("btapp_tossa_init IFS init result", 0) == 0)
        continue;
      out.push_back(l.text);
    }
    log_.Clear();
    return out;
  }

  static constexpr uint16_t kOpsEnableEvt = 0x070D;
  // Event words of the messages posted to the stack task's application
  // mailbox since the last call (the other mailboxes are emptied too).
  std::vector<uint16_t> Posted() {
    std::vector<uint16_t> events;
    if (!stack_) return events;
    stack_->Run([this, &events] {
      for (uint8_t mbox = 0; mbox < NUM_TASK_MBOX; ++mbox) {
        while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(mbox))) {
          // The object-push server's enable, posted by its adapter's init.
          if (mbox == TASK_MBOX_2 && p->event != kOpsEnableEvt) {
            events.push_back(p->event);
            if (p->event == BTA_DM_API_SET_VISIBILITY_EVT) {
              const auto* v = reinterpret_cast<const tBTA_DM_API_SET_VISIBILITY*>(p);
              EXPECT_EQ(v->disc_mode, 0);
              if (!framework_mode_) {
                EXPECT_EQ(v->conn_mode, 0);
              }
            }
          }
          GKI_freebuf(p);
        }
      }
    });
    return events;
  }

  static void SetActivation(const char* value) { ASSERT_EQ(property_set(ZML_CFG_PROP_ACTIVATION, value), 0); }
  static void SetSoftOnOff(const char* value) { ASSERT_EQ(property_set(ZML_CFG_PROP_SOFT_ONOFF, value), 0); }
  static std::string Prop(const char* name) {
    char v[PROPERTY_VALUE_MAX];
    property_get(name, v, "");
    return v;
  }

  // Start-up and enable in normal mode, activation off: state 1.
  void BringUp() {
    Send(KSV_APPL_STARTUP_EVT | KSV_APPL_ENABLED_EVT);
    ASSERT_EQ(ksv_appl_cb.stack_state.load(), KSV_STACK_STATE_ENABLED);
    Take();
    Posted();
  }

  // The framework's scan mode as its adapter hands it to this task (the
  // mode the framework asked for, applied from the APPL task).
  void FrameworkSetsMode(uint8_t mode) {
    framework_mode_ = true;
    btapp_curr_set_mode = mode;
    BT_HDR* p = zml::test::MakeMsg(BTAPP_DM_SEC_EVT, {mode});
    ASSERT_NE(p, nullptr);
    p->layer_specific = BTAPP_DM_SET_MODE_EVT;
    GKI_send_msg(APPL_TASK, TASK_MBOX_0, p);
    Settle();
  }

  LogCapture log_;
  bool framework_mode_ = false;  // a connectable mode is expected on the stack's mailbox
  std::unique_ptr<KernelTask> stack_;
  std::string props_dir_;
  uint16_t seq_ = 0;
};

// What the default module mask starts and stops (ids 1, 5, 6, 7, 8, 18, 24,
// 26 and 38).
const Lines kDefaultEnable = {
    "BTAPP_enable_bta(): BTA_ID_DM", "btapp_ag_enable", "btapp_opc_init", "btapp_ops_init",
    "btapp_fts_init", "btapp_av_enable(1)", "btapp_bts_init", "btapp_bts_init: initiating BT socket subsystem",
    "Tossa Init", "btapp_tossa_init",
};
const Lines kDefaultDisable = {
    "BTAPP_disable_bta(): BTA_ID_DM", "btapp_ag_disable", "BTA_OpcDisable", "BTA_OpsDisable",
    "btapp_fts_disable", "btapp_av_enable(0)", "btapp_bts_disable not implemented",
    "BTAPP_disable_bta(): unsupported id: 38",
};

Lines Concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string MaskLine(int i, uint32_t w) {
  char s[48];
  std::snprintf(s, sizeof s, "bta_module_state[%d]: x%08x", i, w);
  return s;
}

TEST_F(ApplTaskTest, ActivationOneZeroOneStartsAndStopsTheConfiguredModulesInIdOrder) {
  struct Case {
    const char* what;
    uint32_t mask[2];
    Lines enable;                  // module actions of the enable walk
    Lines disable;                 // module actions of the disable walk
    std::vector<uint16_t> posted;  // disable requests to the stack task, after the visibility request
    std::vector<uint16_t> enable_posted = {};  // enable requests, before the visibility request
  };
  const Case cases[] = {
      {"default mask", {KSV_DEFAULT_MODULE_MASK_0, KSV_DEFAULT_MODULE_MASK_1},
       {"BTAPP_enable_bta(): BTA_ID_DM", "btapp_ag_enable", "btapp_opc_init", "btapp_ops_init", "btapp_fts_init",
        "btapp_av_enable(1)", "btapp_bts_init", "btapp_bts_init: initiating BT socket subsystem", "Tossa Init",
        "btapp_tossa_init"},
       {"BTAPP_disable_bta(): BTA_ID_DM", "btapp_ag_disable", "BTA_OpcDisable", "BTA_OpsDisable",
        "btapp_fts_disable", "btapp_av_enable(0)", "btapp_bts_disable not implemented",
        "BTAPP_disable_bta(): unsupported id: 38"},
       // The audio gateway deregisters and disables, the AV module disables;
       // the gateway enabled and registered, the AV module enabled.
       {0x0501, 0x0519, 0x0601, 0x0700, 0x0800, BTA_AV_API_DISABLE_EVT},
       {0x0518, 0x0500, BTA_AV_API_ENABLE_EVT}},
      // Ids 4, 12, 17 and 23.
      {"data gateway, printing, SIM access, HID host", {0x00821010, 0},
       {"btapp_dg_init", "Port redirection enable 0", "BTA_DgEnable", "btapp_pr_init", "btapp_sc_init",
        "BTAPP_HH: btapp_hh_init"},
       {"btapp_dg_disable", "BTA_DgDisable", "***** BTA_PrDisable() *****", "btapp_sc_disable", "btapp_hh_disable"},
       // The data gateway disables, then printing; the data gateway enabled.
       {0x0412, 0x0C00},
       {0x0413}},
      // Bit 0 of word 0 stands for no module; ids 24 and 28 do nothing; the
      // FM ids 31 and 32 act only with the FM flag; word 1 ends at id 40.
      {"silent bits", {0x91000001, 0xFFFFFE01}, {}, {}, {}, {}},
      // Ids 2, 3, 9 and 40 have no module here.
      {"unsupported ids", {0x0000020C, 0x00000100},
       {"BTAPP_enable_bta(): unsupported id: 2", "BTAPP_enable_bta(): unsupported id: 3",
        "BTAPP_enable_bta(): unsupported id: 9", "BTAPP_enable_bta(): unsupported id: 40"},
       {"BTAPP_disable_bta(): unsupported id: 2", "BTAPP_disable_bta(): unsupported id: 3",
        "BTAPP_disable_bta(): unsupported id: 9", "BTAPP_disable_bta(): unsupported id: 40"},
       {},
       {}},
  };
  BringUp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ksv_appl_cfg.module_mask[0] = c.mask[0];
    ksv_appl_cfg.module_mask[1] = c.mask[1];
    const Lines mask_lines = {MaskLine(0, c.mask[0]), MaskLine(1, c.mask[1])};
    for (int round = 0; round < 2; ++round) {
      SetActivation("1");
      Settle();
      EXPECT_EQ(Take(), Concat({{"Starting BTA sub modules"}, mask_lines, c.enable,
                                {"ZML_TestmodeInit", "BTA_DmSetVisibility(0, 0)"}}));
      std::vector<uint16_t> enabled = c.enable_posted;
      enabled.push_back(BTA_DM_API_SET_VISIBILITY_EVT);
      EXPECT_EQ(Posted(), enabled);
      EXPECT_EQ(ksv_appl_cb.stack_state.load(), KSV_STACK_STATE_PROFILES_STARTED);

      SetActivation("0");
      Settle();
      EXPECT_EQ(Take(), Concat({{"Stop BTA sub modules:: curent_state: 1", "BTA_DmSetVisibility(0, 0)"},
                                mask_lines, c.disable}));
      std::vector<uint16_t> posted = {BTA_DM_API_SET_VISIBILITY_EVT};
      posted.insert(posted.end(), c.posted.begin(), c.posted.end());
      EXPECT_EQ(Posted(), posted);
      EXPECT_EQ(ksv_appl_cb.stack_state.load(), KSV_STACK_STATE_ENABLED);
    }
  }
}

TEST_F(ApplTaskTest, StartupThenEnableStartsFmAndMirrorAndActivationWaitsForIt) {
  SetActivation("1");
  Send(KSV_APPL_STARTUP_EVT);
  // Bluetooth is being enabled; the activation alone starts nothing yet.
  const Lines startup = {"KSV_APPL_STARTUP_EVT: Enabling BT...", "btapp_startup", "btapp_dm_init",
                         "btapp_dm_enable_bt"};
  EXPECT_EQ(Take(), startup);
  EXPECT_EQ(ksv_appl_cb.stack_state.load(), KSV_STACK_STATE_IDLE);
  EXPECT_EQ(Prop(ZML_CFG_PROP_SRV_ACTIVE), "");

  // The adapter's callback reports Bluetooth enabled.
  btui_security_cback(BTA_DM_ENABLE_EVT, nullptr);
  Settle();
  const Lines fm_start = {MaskLine(0, 0x80000000), MaskLine(1, 0), "btapp_fm_init", "ZML_TestmodeInit"};
  EXPECT_EQ(Take(), Concat({{"btui_security_cback: BTA_DM_ENABLE_EVT",
                             "btapp_dm_enable_bt set btui_cfg.sp_auth_req = BTA_AUTH_SPGB_NO"},
                            fm_start, {"btapp_hciutils_init"},
                            {"Starting BTA sub modules", MaskLine(0, KSV_DEFAULT_MODULE_MASK_0),
                             MaskLine(1, KSV_DEFAULT_MODULE_MASK_1)},
                            kDefaultEnable, {"ZML_TestmodeInit", "BTA_DmSetVisibility(0, 0)"}}));
  EXPECT_EQ(Prop(ZML_CFG_PROP_SRV_ACTIVE), "1");
  EXPECT_EQ(ksv_appl_cb.stack_state.load(), KSV_STACK_STATE_PROFILES_STARTED);

  // A second enable report in another state changes nothing.
  Send(KSV_APPL_ENABLED_EVT);
  EXPECT_EQ(Take(), Lines{});
  EXPECT_EQ(ksv_appl_cb.stack_state.load(), KSV_STACK_STATE_PROFILES_STARTED);
}

TEST_F(ApplTaskTest, StartupAndEnableTogetherRunStartupFirst) {
  SetActivation("0");
  Send(KSV_APPL_STARTUP_EVT | KSV_APPL_ENABLED_EVT);
  const Lines want = {"KSV_APPL_STARTUP_EVT: Enabling BT...", "btapp_startup", "btapp_dm_init", "btapp_dm_enable_bt",
                      MaskLine(0, 0x80000000), MaskLine(1, 0), "btapp_fm_init", "ZML_TestmodeInit",
                      "btapp_hciutils_init"};
  EXPECT_EQ(Take(), want);
  EXPECT_EQ(ksv_appl_cb.stack_state.load(), KSV_STACK_STATE_ENABLED);
}

// The framework switches on and makes the device connectable while the
// daemon still brings the controller up: the profiles' start, which comes
// later, resets the device to invisible and then applies the framework's
// mode again, so the device stays connectable. A mode set once the profiles
// run is applied once.
TEST_F(ApplTaskTest, ModeTheFrameworkSetBeforeTheProfilesStartOutlastsTheirStart) {
  SetActivation("1");
  Send(KSV_APPL_STARTUP_EVT);
  Take();
  FrameworkSetsMode(1);  // connectable
  EXPECT_EQ(Take(), (Lines{"BTAPP_DmHandleEvents: x201", "BTA_DmSetVisibility(0, 1)"}));

  btui_security_cback(BTA_DM_ENABLE_EVT, nullptr);
  Settle();
  Lines lines = Take();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Starting BTA sub modules"), lines.end());
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{"BTA_DmSetVisibility(0, 0)", "BTA_DmSetVisibility(0, 1)"}));
  EXPECT_EQ(ksv_appl_cb.stack_state.load(), KSV_STACK_STATE_PROFILES_STARTED);

  FrameworkSetsMode(0);
  EXPECT_EQ(Take(), (Lines{"BTAPP_DmHandleEvents: x201", "BTA_DmSetVisibility(0, 0)"}));
  Send(TASK_MBOX_0_EVT_MASK);  // another pass: nothing is applied again
  EXPECT_EQ(Take(), Lines{});
}

TEST_F(ApplTaskTest, ActivationIsReadOnlyWhenAnEventWakesTheTask) {
  BringUp();
  // Switched on and off again while the task sleeps: never seen.
  SetActivation("1");
  SetActivation("0");
  Settle();
  EXPECT_EQ(Take(), Lines{});
  EXPECT_EQ(ksv_appl_cb.stack_state.load(), KSV_STACK_STATE_ENABLED);

  // Switched on; the next HCI event copy wakes the task, which reads the
  // property again before it passes the copy on.
  SetActivation("1");
  BT_HDR* p = zml::test::MakeMsg(MSG_CLASS_HCI_EVT, zml::test::Hex("0e 04 (Command Complete, 4 parameter bytes)"
                                                                  "01 (one command allowed)"
                                                                  "030c (opcode HCI_Reset)"
                                                                  "00 (status success)"));
  ASSERT_NE(p, nullptr);
  GKI_send_msg(APPL_TASK, TASK_MBOX_1, p);
  ASSERT_TRUE(log_.WaitFor("btapp_hciutils_sendhcievent"));
  const Lines lines = Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Starting BTA sub modules");
  EXPECT_EQ(lines.back(), "btapp_hciutils_sendhcievent: x0e, 4 bytes");
  EXPECT_EQ(ksv_appl_cb.stack_state.load(), KSV_STACK_STATE_PROFILES_STARTED);
}

TEST_F(ApplTaskTest, ShutdownDisablesModulesThenBluetoothAndReleasesTheWait) {
  BringUp();
  SetActivation("1");
  Settle();
  Take();
  Posted();

  Send(KSV_APPL_SHUTDOWN_EVT);
  EXPECT_EQ(Take(), Concat({{"KSV_APPL_SHUTDOWN_EVT: Disabling BT...", "BTA_DmSetVisibility(0, 0)",
                             MaskLine(0, 0x80000000), MaskLine(1, 0), "btapp_fm_disable",
                             MaskLine(0, KSV_DEFAULT_MODULE_MASK_0), MaskLine(1, KSV_DEFAULT_MODULE_MASK_1)},
                            kDefaultDisable,
                            // The module never reported the enable here (no
                            // stack task): the adapter reports the disable itself.
                            {"btapp_dm_disable_bt", "btui_security_cback: BTA_DM_DISABLE_EVT"}}));
  // The device-management module is still asked to disable.
  EXPECT_EQ(Posted(), (std::vector<uint16_t>{BTA_DM_API_SET_VISIBILITY_EVT, 0x0501, 0x0519, 0x0601, 0x0700, 0x0800,
                                              BTA_AV_API_DISABLE_EVT, BTA_DM_API_DISABLE_EVT}));
  EXPECT_TRUE(bBtaDisabled.load());
  // The disable report was given: the wait ends at once (the limit only
  // guards against a hang).
  EXPECT_EQ(ksv_wait_semaphore(&ksv_appl_cb.shutdown_semaphore, KSV_SHUTDOWN_WAIT_MS), 0);
  EXPECT_EQ(ksv_appl_cb.stack_state.load(), KSV_STACK_STATE_IDLE);
  EXPECT_EQ(POLL_INTERVAL_NSEC.load(), 58049846);

  // In normal mode the activation is followed no more: an enable report
  // still sets state 1, but the modules stay stopped.
  Send(KSV_APPL_ENABLED_EVT);
  SetActivation("0");
  Settle();
  SetActivation("1");
  Settle();
  for (const auto& l : Take()) EXPECT_EQ(l.find("BTA sub modules"), std::string::npos) << l;
  EXPECT_EQ(ksv_appl_cb.stack_state.load(), KSV_STACK_STATE_ENABLED);
}

TEST_F(ApplTaskTest, ShutdownWhileModulesAreStoppedStillDisablesBluetooth) {
  BringUp();
  Send(KSV_APPL_SHUTDOWN_EVT);
  const Lines lines = Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "btui_security_cback: BTA_DM_DISABLE_EVT");
  EXPECT_TRUE(bBtaDisabled.load());
  EXPECT_EQ(ksv_wait_semaphore(&ksv_appl_cb.shutdown_semaphore, KSV_SHUTDOWN_WAIT_MS), 0);
}

TEST_F(ApplTaskTest, SoftOffAndOnKeepFollowingTheActivation) {
  SetSoftOnOff("1");
  SetActivation("1");
  Send(KSV_APPL_STARTUP_EVT);
  // No adapter start-up in soft on/off mode, only the enable.
  EXPECT_EQ(Take(), (Lines{"KSV_APPL_STARTUP_EVT: Enabling BT...", "btapp_dm_enable_bt"}));

  const Lines modules_on = Concat({{"Starting BTA sub modules", MaskLine(0, KSV_DEFAULT_MODULE_MASK_0),
                                    MaskLine(1, KSV_DEFAULT_MODULE_MASK_1)},
                                   kDefaultEnable, {"ZML_TestmodeInit", "BTA_DmSetVisibility(0, 0)"}});
  // Soft on: no FM receiver, the mirror, then the modules.
  Send(KSV_APPL_ENABLED_EVT);
  EXPECT_EQ(Take(), Concat({{"btapp_hciutils_init"}, modules_on}));
  EXPECT_EQ(Prop(ZML_CFG_PROP_SRV_ACTIVE), "1");

  // Soft off: FM untouched, modules and Bluetooth disabled.
  SetActivation("0");
  Send(KSV_APPL_SHUTDOWN_EVT);
  EXPECT_EQ(Take(), Concat({{"Stop BTA sub modules:: curent_state: 1", "BTA_DmSetVisibility(0, 0)",
                             MaskLine(0, KSV_DEFAULT_MODULE_MASK_0), MaskLine(1, KSV_DEFAULT_MODULE_MASK_1)},
                            kDefaultDisable,
                            {"KSV_APPL_SHUTDOWN_EVT: Disabling BT...", "BTA_DmSetVisibility(0, 0)",
                             MaskLine(0, KSV_DEFAULT_MODULE_MASK_0), MaskLine(1, KSV_DEFAULT_MODULE_MASK_1)},
                            kDefaultDisable,
                            // Never reported enabled by the module: the adapter reports the disable itself.
                            {"btapp_dm_disable_bt", "btui_security_cback: BTA_DM_DISABLE_EVT"}}));
  EXPECT_TRUE(bBtaDisabled.load());
  EXPECT_EQ(ksv_appl_cb.stack_state.load(), KSV_STACK_STATE_IDLE);

  // Soft on again: the polling still runs, so the modules start again.
  SetActivation("1");
  Send(KSV_APPL_ENABLED_EVT);
  EXPECT_EQ(Take(), Concat({{"btapp_hciutils_init"}, modules_on}));
  EXPECT_EQ(ksv_appl_cb.stack_state.load(), KSV_STACK_STATE_PROFILES_STARTED);
  // The stack is enabled again: the soft off's disable report is stale and
  // must not end a later shutdown's wait before the new disable.
  EXPECT_FALSE(bBtaDisabled.load());
  EXPECT_EQ(ksv_wait_semaphore(&ksv_appl_cb.shutdown_semaphore, 50), ETIMEDOUT);
}

// One relayed or test message to mailbox 0 and what the task logs for it.
TEST_F(ApplTaskTest, MailboxZeroMessagesGoToTheirHandlersAndAreFreed) {
  struct Case {
    uint16_t event;
    uint16_t layer;
    const char* line;  // null: nothing logged
  };
  const Case cases[] = {
      {0x0201, 0, "BTAPP_DmHandleEvents: x201"},
      {0x0202, 0, "BTAPP_DmHandleEvents: x202"},
      {0x0205, 0, "BTAPP_AgHandleEvents: x205"},
      {0x0212, 0, "BTAPP_AvHandleEvents: x212"},
      {0x0800, 7, "ZML_TstHandleTestModeEvent(event:x800, layer_specific: x7)"},
      {0x0801, 0, "KSV_TstHandleHciCbackEvent(event: x801, layer_specific: x0)"},
      {0x0200, 1, "[btapp] Unknown BTAPP_APPL_MAIL_EVT event: x200 with layer: x1"},
      {0x0203, 0x22, "[btapp] Unknown BTAPP_APPL_MAIL_EVT event: x203 with layer: x22"},
      {0x02FF, 0, "[btapp] Unknown BTAPP_APPL_MAIL_EVT event: x2ff with layer: x0"},
      {0x0802, 0, nullptr},
      {0x08FF, 0, nullptr},
      {0x0900, 3, "[btapp] Unknown MBOX0 event: x900 with layer: x3"},
      {0x1000, 0, "[btapp] Unknown MBOX0 event: x1000 with layer: x0"},
  };
  BringUp();
  for (const auto& c : cases) {
    BT_HDR* p = zml::test::MakeHdrMsg(c.event, c.layer);
    ASSERT_NE(p, nullptr);
    GKI_send_msg(APPL_TASK, TASK_MBOX_0, p);
    Settle();
    EXPECT_EQ(Take(), c.line ? Lines{c.line} : Lines{}) << Hex(c.event);
  }
  // The fixture checks that every message came back to its pool.
}

TEST_F(ApplTaskTest, MailboxOneCopiesReachTheMirrorWithTheirOwnLengths) {
  struct Case {
    const char* what;
    uint16_t event;
    uint16_t offset;
    std::vector<uint8_t> bytes;
    const char* line;
  };
  const Case cases[] = {
      {"received event", 0x1000, 0,
       {0x0E, 0x04,  // Command Complete, 4 parameter bytes
        0x01, 0x03, 0x0C, 0x00},
       "btapp_hciutils_sendhcievent: x0e, 4 bytes"},
      {"received event behind headroom", 0x1001, 5,
       {0x13, 0x05,  // Number Of Completed Packets, 5 parameter bytes
        0x01, 0x01, 0x00, 0x02, 0x00},
       "btapp_hciutils_sendhcievent: x13, 5 bytes"},
      {"sent command", 0x2000, 0,
       {0x03, 0x0C,  // opcode HCI_Reset, little-endian
        0x00},       // no parameters
       "btapp_hciutils_sendhcicommand: x0c03, 0 bytes"},
      {"sent command with parameters", 0x2001, 2,
       {0x1A, 0x0C,  // Write Scan Enable
        0x01, 0x03},
       "btapp_hciutils_sendhcicommand: x0c1a, 1 bytes"},
      // The length byte claims more than the copy holds: not passed on.
      {"event shorter than its length", 0x1000, 0,
       {0x0E, 0x0A,  // Command Complete, claims 10 parameter bytes
        0x01, 0x03},
       "KSV_appl_task():TASK_MBOX_1: short HCI event x0e"},
      {"command shorter than its length", 0x2000, 0,
       {0x05, 0x04,  // Create Connection
        0x0D,        // claims 13 parameter bytes
        0x00},
       "KSV_appl_task():TASK_MBOX_1: short HCI command x0405"},
      {"empty event", 0x1000, 0, {}, "KSV_appl_task():TASK_MBOX_1: short HCI event x00"},
      {"other class", 0x1300, 0, {0x01, 0x02}, "KSV_appl_task():TASK_MBOX_1: unhandled event: x1300"},
  };
  BringUp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BT_HDR* p = zml::test::MakeMsg(c.event, c.bytes, c.offset);
    ASSERT_NE(p, nullptr);
    GKI_send_msg(APPL_TASK, TASK_MBOX_1, p);
    SettleMailboxOne();
    EXPECT_EQ(Take(), Lines{c.line});
  }
}

TEST_F(ApplTaskTest, StopEventEndsTheTaskWithItsExitLine) {
  GKI_send_event(APPL_TASK, GKI_EVT_SHUTDOWN | KSV_APPL_STARTUP_EVT);
  ASSERT_TRUE(log_.WaitFor("KSV_appl_task is exiting."));
  EXPECT_TRUE(log_.Contains("KSV_appl_task is exiting.", KSV_APPL_LOG_TAG));
  EXPECT_FALSE(log_.Contains("KSV_APPL_STARTUP_EVT"));
}

}  // namespace

namespace {

// Controller sleep switched through the HCI task: what the HCI task finds
// in its control mailbox.
class ApplSleepSwitchTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ksv_appl_cfg_reset();
    hci_ = std::make_unique<KernelTask>(HCI_TASK, "HCI");
    ASSERT_TRUE(hci_->created());
  }
  void TearDown() override {
    Received();
    hci_.reset();
    KernelTest::TearDown();
    hcisu_h4_cb.port = saved_port_;
  }

  struct Control {
    uint16_t event;
    std::vector<uint8_t> rec;  // the sleep-mode record of an enable request
  };
  // The HCI task's control messages since the last call. An enable request
  // carries, after its header, a byte that says a record follows, then the
  // record.
  std::vector<Control> Received() {
    std::vector<Control> out;
    hci_->Run([&out] {
      while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) {
        Control c{p->event, {}};
        if (p->event == HCISU_CTRL_LP_ENABLE_EVT) {
          const auto* b = reinterpret_cast<const uint8_t*>(p + 1);
          EXPECT_EQ(b[0], 1) << "no record";
          c.rec.assign(b + 1, b + 1 + sizeof(hcilp_sleep_cfg));
        }
        out.push_back(c);
        GKI_freebuf(p);
      }
    });
    return out;
  }

  std::unique_ptr<KernelTask> hci_;
  uint8_t saved_port_ = hcisu_h4_cb.port;
};

TEST_F(ApplSleepSwitchTest, ModeSelectsDisableOrAFilledSleepRecord) {
  struct Case {
    uint8_t mode;
    uint8_t bt_wake_polarity, host_wake_polarity;
    std::vector<Control> want;
  };
  const Case cases[] = {
      {0, 1, 1, {{HCISU_CTRL_LP_DISABLE_EVT, {}}}},
      {1, 1, 1,
       {{HCISU_CTRL_LP_ENABLE_EVT,
         {
             2,     // port of the H4 transport
             1,     // sleep mode 1
             2, 2,  // host and controller idle thresholds
             1, 1,  // BT_WAKE and HOST_WAKE polarities
             1,     // sleep allowed during SCO
             1,     // combined sleep mode
             0, 0, 0,
         }}}},
      // Every other mode asks for sleep mode 0; the polarities come from
      // the configuration.
      {2, 0, 1, {{HCISU_CTRL_LP_ENABLE_EVT, {2, 0, 2, 2, 0, 1, 1, 1, 0, 0, 0}}}},
      {7, 1, 0, {{HCISU_CTRL_LP_ENABLE_EVT, {2, 0, 2, 2, 1, 0, 1, 1, 0, 0, 0}}}},
  };
  hcisu_h4_cb.port = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ksv_appl_cfg.bt_wake_polarity = c.bt_wake_polarity;
    ksv_appl_cfg.host_wake_polarity = c.host_wake_polarity;
    EXPECT_EQ(btapp_HCILP_Enable(c.mode, nullptr), TRUE);
    const auto got = Received();
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].event, c.want[i].event);
      EXPECT_EQ(got[i].rec, c.want[i].rec);
    }
  }
}

TEST_F(ApplSleepSwitchTest, EnabledReportSwitchesSleepOnOnlyWithLowPowerModeOne) {
  KernelTask appl(APPL_TASK, "APPL");
  for (uint8_t lpm : {0, 1, 2}) {
    SCOPED_TRACE(lpm);
    ksv_appl_cfg.lpm = lpm;
    btui_security_cback(BTA_DM_ENABLE_EVT, nullptr);
    // Only the HCI task's sleep controls count here: the enabled report
    // also posts the local name and the stored devices to the stack.
    std::vector<Control> got;
    for (const Control& c : Received())
      if ((c.event & 0xFF00) == (HCISU_CTRL_LP_ENABLE_EVT & 0xFF00)) got.push_back(c);
    if (lpm == 1) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].event, HCISU_CTRL_LP_ENABLE_EVT);
      EXPECT_EQ(got[0].rec.at(1), 1) << "sleep mode";
    } else {
      EXPECT_TRUE(got.empty());
    }
    // The APPL task is told that Bluetooth is enabled.
    uint16_t evt = 0;
    appl.Run([&evt] { evt = GKI_wait(KSV_APPL_ENABLED_EVT, 1000); });
    EXPECT_EQ(evt, KSV_APPL_ENABLED_EVT);
  }
}

}  // namespace
