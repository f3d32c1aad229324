// The hardware on/off state machine as a table: (state, active users,
// event, hardware module) -> what it calls out, which hardware callbacks and
// module disable functions it runs, what it posts, the next state and the
// users left; with the hardware call-outs answering inside the call or
// later. Then the GPS user through the whole machine, and the connection
// hooks' fan-out. The real device manager runs behind the scripted
// controller, so the reset the machine starts is the HCI Reset it sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/gps/bta_gps_api.h"
#include "app/sys/bta_sys.h"
#include "app/sys/bta_sys_int.h"
#include "app/sys/utl.h"
#include "kernel/gki.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_int.h"
#include "stack/btm/btm_sco.h"
#include "tests/support/pool_check.h"
#include "tests/unit/bringup/bringup_fixture.h"

namespace {

std::vector<std::string> g_log;
void Log(const std::string& s) { g_log.push_back(s); }

enum class Answer { kSync, kLate };
Answer g_answer = Answer::kSync;

}  // namespace

// The hardware call-outs: each owes one answer, given inside the call or
// left for the test to give later.
void bta_sys_hw_co_enable(uint8_t module) {
  Log("co_enable " + std::to_string(module));
  if (g_answer == Answer::kSync) bta_sys_hw_ci_enabled(module);
}
void bta_sys_hw_co_disable(uint8_t module) {
  Log("co_disable " + std::to_string(module));
  if (g_answer == Answer::kSync) bta_sys_hw_ci_disabled(module);
}

namespace bringup_test {
namespace {

constexpr uint16_t kHciReset = 0x0C03;

template <int kModule>
void HwCback(uint8_t event) {
  Log("hw" + std::to_string(kModule) + (event == BTA_SYS_HW_ON_EVT ? " on" : " off"));
}
template <int kId>
void DisableFn() {
  Log("disable " + std::to_string(kId));
}
BOOLEAN FreeAll(BT_HDR*) { return TRUE; }
constexpr tBTA_SYS_REG kReg1 = {FreeAll, DisableFn<1>};
constexpr tBTA_SYS_REG kReg5 = {FreeAll, DisableFn<5>};
constexpr tBTA_SYS_REG kReg34 = {FreeAll, DisableFn<34>};
constexpr tBTA_SYS_REG kReg4 = {FreeAll, DisableFn<4>};

// A posted message by what it asks for.
std::string Name(const BT_HDR* p) {
  const uint16_t e = p->event;
  const uint16_t m = reinterpret_cast<const tBTA_SYS_HW_MSG*>(p)->hw_module;
  const std::string mod = " " + std::to_string(m);
  // A hardware user's own request, posted by its API function.
  if (e == 0x0100 || (e == BTA_SYS_API_ENABLE_EVT && m == BTA_SYS_HW_BLUETOOTH)) return "bt-enable";
  if (e == 0x0101 || (e == BTA_SYS_API_DISABLE_EVT && m == BTA_SYS_HW_BLUETOOTH)) return "bt-disable";
  switch (e) {
    case 0x1F00: return "fm-enable";
    case 0x1F01: return "fm-disable";
    case 0x2000: return "fmtx-enable";
    case 0x2001: return "fmtx-disable";
    case 0x2200: return "gps-enable";
    case 0x2201: return "gps-disable";
    case BTA_SYS_API_ENABLE_EVT: return "api-enable" + mod;
    case BTA_SYS_EVT_ENABLED_EVT: return "hw-enabled" + mod;
    case BTA_SYS_EVT_STACK_ENABLED_EVT: return "stack-enabled" + mod;
    case BTA_SYS_API_DISABLE_EVT: return "api-disable" + mod;
    case BTA_SYS_EVT_DISABLED_EVT: return "hw-disabled" + mod;
    case BTA_SYS_ERROR_EVT: return "error" + mod;
    default: {
      char b[16];
      std::snprintf(b, sizeof(b), "0x%04x", e);
      return b;
    }
  }
}

using Strings = std::vector<std::string>;
constexpr uint8_t OFF = BTA_SYS_HW_OFF, STARTING = BTA_SYS_HW_STARTING, ON = BTA_SYS_HW_ON,
                  STOPPING = BTA_SYS_HW_STOPPING;
constexpr uint32_t BT = 1u << BTA_SYS_HW_BLUETOOTH, FM = 1u << BTA_SYS_HW_FMRX, FMTX = 1u << BTA_SYS_HW_FMTX,
                   GPS = 1u << BTA_SYS_HW_GPS;

class SysHwTest : public BringupTest {
 protected:
  void SetUp() override {
    g_log.clear();
    g_answer = Answer::kSync;
    BringupTest::SetUp();
  }
  void InitStack() override {
    BringupTest::InitStack();
    bta_sys_init();
  }
  // Modules 1, 5 and 34 registered with disable functions, 4 registered and
  // deregistered; hardware callbacks for modules 1, 2 and 4.
  void RegisterUsers() {
    Btu([] {
      bta_sys_register(1, &kReg1);
      bta_sys_register(5, &kReg5);
      bta_sys_register(34, &kReg34);
      bta_sys_register(4, &kReg4);
      bta_sys_deregister(4);
      bta_sys_hw_register(BTA_SYS_HW_BLUETOOTH, HwCback<1>);
      bta_sys_hw_register(BTA_SYS_HW_FMRX, HwCback<2>);
      bta_sys_hw_register(BTA_SYS_HW_GPS, HwCback<4>);
    });
  }
  void Post(uint16_t event, uint16_t module) {
    Btu([&] {
      auto* p = static_cast<tBTA_SYS_HW_MSG*>(GKI_getbuf(sizeof(tBTA_SYS_HW_MSG)));
      ASSERT_NE(p, nullptr);
      *p = {};
      p->hdr.event = event;
      p->hw_module = module;
      bta_sys_event(&p->hdr);
    });
  }
  // Takes what the stack task's application mailbox holds, unhandled.
  Strings Posted() {
    Strings out;
    Btu([&] {
      while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) {
        out.push_back(Name(p));
        GKI_freebuf(p);
      }
    });
    return out;
  }
  // Lets the stack task handle its application mailbox until it is empty.
  void Route() {
    Btu([] {
      while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) bta_sys_event(p);
    });
  }
  uint8_t State() {
    uint8_t s = 0;
    Btu([&] { s = bta_sys_cb.state; });
    return s;
  }
  uint32_t Mask() {
    uint32_t m = 0;
    Btu([&] { m = bta_sys_cb.active_mask; });
    return m;
  }
  // The reset the machine started, as the controller saw it.
  bool ResetSent() {
    bool reset = false;
    for (uint16_t op : TakeOpcodes()) reset = reset || op == kHciReset;
    return reset;
  }
};

struct Row {
  const char* name;
  uint8_t state;
  uint32_t mask;
  uint16_t event;
  uint16_t module;
  Answer answer;
  Strings calls;  // call-outs, callbacks, disable functions, "reset", in order
  Strings posts;
  uint8_t next;
  uint32_t mask_after;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class SysHwRowTest : public SysHwTest, public ::testing::WithParamInterface<Row> {};

TEST_P(SysHwRowTest, StateEventGivesTheseActionsAndNextState) {
  const Row& r = GetParam();
  RegisterUsers();
  g_answer = r.answer;
  Btu([&] {
    bta_sys_cb.state = r.state;
    bta_sys_cb.active_mask = r.mask;
  });
  g_log.clear();
  Post(r.event, r.module);
  Strings calls = g_log;
  if (ResetSent()) calls.push_back("reset");
  EXPECT_EQ(calls, r.calls);
  EXPECT_EQ(Posted(), r.posts);
  EXPECT_EQ(State(), r.next);
  EXPECT_EQ(Mask(), r.mask_after);
}

const Strings kAllOn = {"hw1 on", "hw2 on", "hw4 on"};
const Strings kAllOff = {"hw1 off", "hw2 off", "hw4 off"};
Strings Plus(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
constexpr Answer S = Answer::kSync, L = Answer::kLate;

INSTANTIATE_TEST_SUITE_P(
    Table, SysHwRowTest,
    ::testing::Values(
        // OFF
        Row{"OffEnableSwitchesOnAnsweredAtOnce", OFF, 0, BTA_SYS_API_ENABLE_EVT, 1, S, {"co_enable 1"},
            {"hw-enabled 1"}, STARTING, BT},
        Row{"OffEnableAnsweredLater", OFF, 0, BTA_SYS_API_ENABLE_EVT, 4, L, {"co_enable 4"}, {}, STARTING, GPS},
        Row{"OffHardwareEnabled", OFF, 0, BTA_SYS_EVT_ENABLED_EVT, 1, S, {}, {}, STARTING, 0},
        Row{"OffDeviceUpOnlyMovesToOn", OFF, 0, BTA_SYS_EVT_STACK_ENABLED_EVT, 1, S, {}, {}, ON, 0},
        Row{"OffDisableTellsEveryUserHardwareOff", OFF, 0, BTA_SYS_API_DISABLE_EVT, 4, S, kAllOff, {}, OFF, 0},
        Row{"OffHardwareDisabled", OFF, 0, BTA_SYS_EVT_DISABLED_EVT, 1, S, {}, {}, OFF, 0},
        Row{"OffError", OFF, 0, BTA_SYS_ERROR_EVT, 1, S, {}, {}, OFF, 0},
        // STARTING
        Row{"StartingEnableIsIgnored", STARTING, BT, BTA_SYS_API_ENABLE_EVT, 4, S, {}, {}, STARTING, BT},
        Row{"StartingHardwareEnabledResets", STARTING, BT, BTA_SYS_EVT_ENABLED_EVT, 1, S, {"reset"}, {}, STARTING,
            BT},
        Row{"StartingDeviceUpTellsEveryUserStackUp", STARTING, BT, BTA_SYS_EVT_STACK_ENABLED_EVT, 1, S, kAllOn, {},
            ON, BT},
        Row{"StartingDisable", STARTING, BT, BTA_SYS_API_DISABLE_EVT, 1, S, {}, {}, STOPPING, BT},
        // The hardware went off while a new enable waited: everyone hears
        // of it, then the hardware is switched on again for the module named.
        Row{"StartingHardwareDisabledSwitchesOnAgain", STARTING, 0, BTA_SYS_EVT_DISABLED_EVT, 1, S,
            Plus(kAllOff, {"co_enable 1"}), {"hw-enabled 1"}, STARTING, BT},
        Row{"StartingErrorRestartsUsers", STARTING, BT, BTA_SYS_ERROR_EVT, 1, S, {}, {"bt-disable", "bt-enable"}, ON,
            BT},
        // ON
        Row{"OnEnableRepeatsStackUpOnly", ON, BT, BTA_SYS_API_ENABLE_EVT, 4, S, kAllOn, {}, ON, BT},
        Row{"OnHardwareEnabled", ON, BT, BTA_SYS_EVT_ENABLED_EVT, 1, S, {}, {}, ON, BT},
        Row{"OnDeviceUp", ON, BT, BTA_SYS_EVT_STACK_ENABLED_EVT, 1, S, {}, {}, ON, BT},
        // One user of two lets go: its modules are disabled, only its own
        // callback hears hardware off, the hardware stays on.
        Row{"OnDisableByOneOfTwoUsers", ON, BT | GPS, BTA_SYS_API_DISABLE_EVT, 4, S, {"disable 34", "hw4 off"}, {},
            ON, BT},
        Row{"OnDisableByLastUserSwitchesOff", ON, BT, BTA_SYS_API_DISABLE_EVT, 1, S,
            {"disable 1", "disable 5", "co_disable 1"}, {"hw-disabled 1"}, STOPPING, 0},
        Row{"OnDisableByLastUserAnsweredLater", ON, BT, BTA_SYS_API_DISABLE_EVT, 1, L,
            {"disable 1", "disable 5", "co_disable 1"}, {}, STOPPING, 0},
        Row{"OnHardwareDisabledIsAnError", ON, BT, BTA_SYS_EVT_DISABLED_EVT, 1, S, {}, {"bt-disable", "bt-enable"},
            ON, BT},
        // Every user that held the hardware: all disables, then all enables,
        // each in module order.
        Row{"OnErrorRestartsEveryUserInOrder", ON, BT | FM | FMTX | GPS, BTA_SYS_ERROR_EVT, 1, S, {},
            {"bt-disable", "fm-disable", "fmtx-disable", "gps-disable", "bt-enable", "fm-enable", "fmtx-enable",
             "gps-enable"},
            ON, BT | FM | FMTX | GPS},
        Row{"OnErrorWithBluetoothAndGps", ON, BT | GPS, BTA_SYS_ERROR_EVT, 1, S, {},
            {"bt-disable", "gps-disable", "bt-enable", "gps-enable"}, ON, BT | GPS},
        // A module past the callback table is logged and ignored.
        Row{"OnDisableOfUnknownModuleIndexesNothing", ON, BT, BTA_SYS_API_DISABLE_EVT, 9, S, {}, {}, ON, BT},
        Row{"OnUnknownEventIsIgnored", ON, BT, 0x0009, 1, S, {}, {}, ON, BT},
        // STOPPING
        Row{"StoppingEnableWaitsForTheOff", STOPPING, 0, BTA_SYS_API_ENABLE_EVT, 1, S, {}, {}, STARTING, 0},
        Row{"StoppingHardwareEnabledResets", STOPPING, 0, BTA_SYS_EVT_ENABLED_EVT, 1, S, {"reset"}, {}, STOPPING, 0},
        // The device-status messages name Bluetooth, so the disable action
        // these rows run has a real module to switch off.
        Row{"StoppingDeviceUpTellsUsersThenSwitchesOff", STOPPING, BT, BTA_SYS_EVT_STACK_ENABLED_EVT, 1, S,
            Plus(kAllOn, {"disable 1", "disable 5", "co_disable 1"}), {"hw-disabled 1"}, STOPPING, 0},
        Row{"StoppingDisable", STOPPING, 0, BTA_SYS_API_DISABLE_EVT, 1, S, {}, {}, STOPPING, 0},
        Row{"StoppingHardwareDisabledTellsEveryUserOff", STOPPING, 0, BTA_SYS_EVT_DISABLED_EVT, 1, S, kAllOff, {},
            OFF, 0},
        Row{"StoppingErrorSwitchesOff", STOPPING, BT, BTA_SYS_ERROR_EVT, 1, S,
            {"disable 1", "disable 5", "co_disable 1"}, {"hw-disabled 1"}, STOPPING, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The device-status reports name Bluetooth as their hardware module.
TEST_F(SysHwTest, DeviceStatusMessagesNameBluetooth) {
  Btu([] {
    bta_sys_hw_btm_cback(BTM_DEV_STATUS_UP);
    bta_sys_hw_btm_cback(BTM_DEV_STATUS_DOWN);
  });
  EXPECT_EQ(Posted(), (Strings{"stack-enabled 1", "error 1"}));
}

// The first user's bring-up with the hardware answer coming later from
// another thread: nothing is reset until it comes; then the reset, the
// device-up report and the stack-up callback follow.
TEST_F(SysHwTest, LateHardwareAnswerFromAnotherThreadStartsTheReset) {
  RegisterUsers();
  g_answer = Answer::kLate;
  Post(BTA_SYS_API_ENABLE_EVT, BTA_SYS_HW_BLUETOOTH);
  Route();
  EXPECT_EQ(g_log, Strings{"co_enable 1"});
  EXPECT_FALSE(ResetSent());
  EXPECT_EQ(State(), STARTING);

  bta_sys_hw_ci_enabled(BTA_SYS_HW_BLUETOOTH);  // the test thread is no kernel task
  Route();
  EXPECT_TRUE(ResetSent());
  Btu([] { bta_sys_hw_btm_cback(BTM_DEV_STATUS_UP); });
  Route();
  EXPECT_EQ(g_log, (Strings{"co_enable 1", "hw1 on", "hw2 on", "hw4 on"}));
  EXPECT_EQ(State(), ON);
}

// An answer given inside the call-out is still one message, handled after
// the handler returned: exactly one reset.
TEST_F(SysHwTest, AnswerInsideTheCallOutIsHandledOnce) {
  RegisterUsers();
  Post(BTA_SYS_API_ENABLE_EVT, BTA_SYS_HW_BLUETOOTH);
  EXPECT_EQ(State(), STARTING);
  Route();
  const std::vector<uint16_t> ops = TakeOpcodes();
  EXPECT_EQ(ops, std::vector<uint16_t>{kHciReset});
  Route();
  EXPECT_TRUE(TakeOpcodes().empty());
}

// A disable while the hardware is being switched off, then an enable: the
// off answer tells everyone, then the hardware comes on again.
TEST_F(SysHwTest, EnableDuringStopSwitchesOnAgainAfterTheOff) {
  RegisterUsers();
  g_answer = Answer::kLate;
  Btu([] {
    bta_sys_cb.state = BTA_SYS_HW_ON;
    bta_sys_cb.active_mask = 1u << BTA_SYS_HW_BLUETOOTH;
  });
  Post(BTA_SYS_API_DISABLE_EVT, BTA_SYS_HW_BLUETOOTH);
  Post(BTA_SYS_API_ENABLE_EVT, BTA_SYS_HW_BLUETOOTH);
  EXPECT_EQ(State(), STARTING);
  g_log.clear();
  g_answer = Answer::kSync;
  bta_sys_hw_ci_disabled(BTA_SYS_HW_BLUETOOTH);
  Route();
  EXPECT_EQ(g_log, Plus(kAllOff, {"co_enable 1"}));
  EXPECT_TRUE(ResetSent());
  EXPECT_EQ(Mask(), 1u << BTA_SYS_HW_BLUETOOTH);
}

TEST_F(SysHwTest, DisableRunsRegisteredModulesOfTheHardwareModuleInIdOrder) {
  RegisterUsers();
  zml::test::LogCapture log;
  Btu([] {
    bta_sys_disable(BTA_SYS_HW_BLUETOOTH);
    bta_sys_disable(BTA_SYS_HW_GPS);
    bta_sys_disable(BTA_SYS_HW_FMRX);  // nothing registered under 31
    bta_sys_disable(7);
  });
  EXPECT_EQ(g_log, (Strings{"disable 1", "disable 5", "disable 34"}));
  EXPECT_TRUE(log.Contains("bta_sys_disable: unkown module"));
}

// Out-of-range ids and hardware modules are logged and ignored.
TEST_F(SysHwTest, RegistrationOutsideTheTablesIsIgnored) {
  zml::test::LogCapture log;
  Btu([] {
    bta_sys_register(BTA_ID_MAX, &kReg1);
    bta_sys_hw_register(BTA_SYS_MAX_HW_MODULES, HwCback<1>);
    bta_sys_hw_unregister(200);
    bta_sys_deregister(255);
  });
  EXPECT_FALSE(bta_sys_is_register(BTA_ID_MAX));
  EXPECT_TRUE(log.Contains("bta_sys_register: module id 41 out of range"));
  EXPECT_TRUE(log.Contains("bta_sys_hw_register: hardware module 6 out of range"));
}

// ---------------------------------------------------------------------------
// GPS through the whole machine.

std::vector<std::string> g_gps;
void GpsCback(uint8_t event, void* p_data) {
  std::string s = event == BTA_GPS_ENABLED_EVT ? "enabled" : "disabled";
  if (p_data) s += " " + std::to_string(*static_cast<uint8_t*>(p_data));
  g_gps.push_back(s);
}
void OtherGpsCback(uint8_t, void*) { g_gps.push_back("other"); }

class GpsTest : public SysHwTest {
 protected:
  void SetUp() override {
    g_gps.clear();
    SysHwTest::SetUp();
    Btu([] { bta_gps_cb.p_cback = nullptr; });
  }
  // Device up as the device manager reports it.
  void DeviceUp() {
    Btu([] { bta_sys_hw_btm_cback(BTM_DEV_STATUS_UP); });
    Route();
  }
};

TEST_F(GpsTest, EnableAloneSwitchesTheHardwareOnAndReportsEnabled) {
  Btu([] { EXPECT_EQ(BTA_GpsEnable(GpsCback), BTA_SUCCESS); });
  Route();
  EXPECT_EQ(g_log, Strings{"co_enable 4"});
  EXPECT_TRUE(ResetSent());
  EXPECT_TRUE(g_gps.empty());
  DeviceUp();
  EXPECT_EQ(g_gps, Strings{"enabled 0"});
  EXPECT_EQ(Mask(), 1u << BTA_SYS_HW_GPS);
  // The callback unregistered itself after the stack-up report.
  tBTA_SYS_HW_CBACK left = nullptr;
  Btu([&] { left = bta_sys_cb.hw_cback[BTA_SYS_HW_GPS]; });
  EXPECT_EQ(left, nullptr);
}

TEST_F(GpsTest, EnableWithoutCallbackKeepsTheEarlierOne) {
  Btu([] { BTA_GpsEnable(GpsCback); });
  Route();
  DeviceUp();
  Btu([] { BTA_GpsEnable(nullptr); });
  Route();
  EXPECT_EQ(g_gps, (Strings{"enabled 0", "enabled 0"}));
}

TEST_F(GpsTest, DisableWhileBluetoothHoldsTheHardwareReportsDisabledAtOnce) {
  Btu([] { BTA_GpsEnable(GpsCback); });  // registers module 34; its request is dropped below
  Posted();
  Btu([] {
    bta_sys_cb.state = BTA_SYS_HW_ON;
    bta_sys_cb.active_mask = (1u << BTA_SYS_HW_BLUETOOTH) | (1u << BTA_SYS_HW_GPS);
    bta_gps_cb.p_cback = GpsCback;
  });
  Btu([] { BTA_GpsDisable(); });
  Route();
  EXPECT_EQ(g_gps, Strings{"disabled"});
  EXPECT_EQ(State(), ON);
  EXPECT_EQ(Mask(), 1u << BTA_SYS_HW_BLUETOOTH);
  EXPECT_TRUE(g_log.empty()) << "no call-out while Bluetooth holds the hardware";
}

TEST_F(GpsTest, UnknownEventIsLoggedAndFreed) {
  zml::test::LogCapture log;
  Btu([] {
    bta_sys_register(BTA_ID_GPS, &kReg1);  // replaced by the GPS record below
    BTA_GpsDisable();
  });
  Btu([] {
    BTA_GpsEnable(OtherGpsCback);
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
    *p = {};
    p->event = 0x2207;
    bta_sys_sendmsg(p);
  });
  Route();
  EXPECT_TRUE(log.Contains("bta_gps_sm_execute: unknown event 0x2207"));
}

// ---------------------------------------------------------------------------
// Connection hooks.

const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};

std::string Peer(const BD_ADDR p) { return p == nullptr ? "-" : (bdcmp(p, kPeer) == 0 ? "P" : "?"); }
void Rm(uint8_t code, uint8_t id, uint8_t app, const BD_ADDR p) {
  Log("rm " + std::to_string(code) + " " + std::to_string(id) + " " + std::to_string(app) + " " + Peer(p));
}
void Pm(uint8_t code, uint8_t id, uint8_t app, const BD_ADDR p) {
  Log("pm " + std::to_string(code) + " " + std::to_string(id) + " " + std::to_string(app) + " " + Peer(p));
}
void Sco(uint8_t code, uint8_t count, uint8_t app, const BD_ADDR p) {
  Log("sco " + std::to_string(code) + " " + std::to_string(count) + " " + std::to_string(app) + " " + Peer(p));
}
void Role(uint8_t code, uint8_t role, uint8_t status, const BD_ADDR p) {
  Log("role " + std::to_string(code) + " " + std::to_string(role) + " " + std::to_string(status) + " " + Peer(p));
}
void Policy(uint8_t code, uint8_t id, uint16_t bits, const BD_ADDR p) {
  Log("policy " + std::to_string(code) + " " + std::to_string(id) + " " + std::to_string(bits) + " " + Peer(p));
}
void Eir(uint16_t uuid, BOOLEAN add) { Log("eir " + std::to_string(uuid) + (add ? " add" : " remove")); }

struct HookCase {
  const char* name;
  void (*call)();
  bool sco_up;  // an SCO link is up while the call runs
  Strings hooks;
};
void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class SysHookTest : public SysHwTest, public ::testing::WithParamInterface<HookCase> {};

TEST_P(SysHookTest, NotificationReachesTheseHooksInThisOrder) {
  const HookCase& c = GetParam();
  Btu([&] {
    bta_sys_rm_register(Rm);
    bta_sys_pm_register(Pm);
    bta_sys_sco_register(Sco);
    bta_sys_role_chg_register(Role);
    bta_sys_policy_register(Policy);
    bta_sys_eir_register(Eir);
    btm_cb.sco_cb.sco_db[0].state = c.sco_up ? SCO_ST_CONNECTED : 0;
    c.call();
    btm_cb.sco_cb.sco_db[0].state = 0;
  });
  EXPECT_EQ(g_log, c.hooks);
}

INSTANTIATE_TEST_SUITE_P(
    Fanout, SysHookTest,
    ::testing::Values(
        HookCase{"ConnOpenRoleManagerFirst", [] { bta_sys_conn_open(18, 2, kPeer); }, false,
                 {"rm 0 18 2 P", "pm 0 18 2 P"}},
        HookCase{"ConnClose", [] { bta_sys_conn_close(5, 1, kPeer); }, false, {"rm 1 5 1 P", "pm 1 5 1 P"}},
        HookCase{"AppOpenPowerManagerOnly", [] { bta_sys_app_open(8, 3, kPeer); }, false, {"pm 2 8 3 P"}},
        HookCase{"AppClose", [] { bta_sys_app_close(8, 3, kPeer); }, false, {"pm 3 8 3 P"}},
        HookCase{"ScoOpenScoHookFirstWithCountOne", [] { bta_sys_sco_open(4, 1, kPeer); }, false,
                 {"sco 4 1 1 P", "pm 4 4 1 P"}},
        HookCase{"ScoOpenByAudioGatewayPowerManagerOnly", [] { bta_sys_sco_open(BTA_ID_AG, 1, kPeer); }, false,
                 {"pm 4 5 1 P"}},
        HookCase{"ScoCloseReportsLinksLeft", [] { bta_sys_sco_close(4, 1, kPeer); }, true,
                 {"sco 5 1 1 P", "pm 5 4 1 P"}},
        HookCase{"ScoCloseNoLinkLeft", [] { bta_sys_sco_close(4, 1, kPeer); }, false, {"sco 5 0 1 P", "pm 5 4 1 P"}},
        HookCase{"ScoCloseByAudioGateway", [] { bta_sys_sco_close(BTA_ID_AG, 1, kPeer); }, true, {"pm 5 5 1 P"}},
        HookCase{"ScoUseScoHookOnly", [] { bta_sys_sco_use(18, 0, kPeer); }, false, {"sco 4 1 0 P"}},
        HookCase{"ScoUnuse", [] { bta_sys_sco_unuse(18, 0, kPeer); }, true, {"sco 5 1 0 P"}},
        HookCase{"Idle", [] { bta_sys_idle(18, 1, kPeer); }, false, {"rm 6 18 1 P", "pm 6 18 1 P"}},
        HookCase{"Busy", [] { bta_sys_busy(18, 1, kPeer); }, false, {"rm 7 18 1 P", "pm 7 18 1 P"}},
        HookCase{"SetPolicy", [] { bta_sys_set_policy(18, 0x0005, kPeer); }, false, {"policy 16 18 5 P"}},
        HookCase{"ClearPolicy", [] { bta_sys_clear_policy(18, 0x0004, kPeer); }, false, {"policy 17 18 4 P"}},
        HookCase{"SetDefaultPolicyNoPeer", [] { bta_sys_set_default_policy(5, 0x0001); }, false,
                 {"policy 18 5 1 -"}},
        HookCase{"ClearDefaultPolicyNoPeer", [] { bta_sys_clear_default_policy(5, 0x0001); }, false,
                 {"policy 19 5 1 -"}},
        HookCase{"RoleChange", [] { bta_sys_notify_role_chg(kPeer, 1, 0x00); }, false, {"role 20 1 0 P"}},
        HookCase{"AddUuid", [] { bta_sys_add_uuid(0x111F); }, false, {"eir 4383 add"}},
        HookCase{"RemoveUuid", [] { bta_sys_remove_uuid(0x1112); }, false, {"eir 4370 remove"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SysHwTest, WithoutHooksNotificationsDoNothing) {
  Btu([] {
    bta_sys_conn_open(18, 1, kPeer);
    bta_sys_sco_open(4, 1, kPeer);
    bta_sys_sco_close(4, 1, kPeer);
    bta_sys_set_default_policy(5, 1);
    bta_sys_notify_role_chg(kPeer, 0, 0);
    bta_sys_add_uuid(0x1101);
  });
  EXPECT_TRUE(g_log.empty());
}

// ---------------------------------------------------------------------------
// Class of device: read, changed by command, written to the controller.

struct CodCase {
  const char* name;
  uint8_t cmd;
  tUTL_COD rec;
  bool accepted;
  Bytes cod;              // the class afterwards, most significant byte first
  uint16_t rec_service;   // the record's service field afterwards
};
void PrintTo(const CodCase& c, std::ostream* os) { *os << c.name; }

class UtlCodTest : public SysHwTest, public ::testing::WithParamInterface<CodCase> {};

TEST_P(UtlCodTest, CommandChangesTheseFields) {
  const CodCase& c = GetParam();
  // Service 0x5A00 (bits 9, 11, 12, 14), major 0x02, minor 0x0C.
  Btu([] {
    const DEV_CLASS start = {0x5A, 0x02, 0x0C};
    std::memcpy(btm_cb.devcb.dev_class, start, DEV_CLASS_LEN);
    btm_cb.devcb.state = BTM_DEV_STATE_READY;
  });
  tUTL_COD rec = c.rec;
  BOOLEAN ok = FALSE;
  Btu([&] { ok = utl_set_device_class(&rec, c.cmd); });
  EXPECT_EQ(ok != 0, c.accepted);
  Bytes now(3);
  Btu([&] { std::memcpy(now.data(), btm_cb.devcb.dev_class, DEV_CLASS_LEN); });
  EXPECT_EQ(now, c.cod);
  EXPECT_EQ(rec.service, c.rec_service);
  const std::vector<Cmd> sent = TakeCommands();
  if (c.accepted) {
    // Write Class of Device carries the class least significant byte first.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode, 0x0C24);
    EXPECT_EQ(sent[0].params, (Bytes{c.cod[2], c.cod[1], c.cod[0]}));
    Complete(0x0C24, {0x00});
  } else {
    EXPECT_TRUE(sent.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, UtlCodTest,
    ::testing::Values(CodCase{"MajorMinor", 1, {0x04, 0x01, 0xFFFF}, true, {0x5A, 0x01, 0x04}, 0xFFFF},
                      CodCase{"SetServiceClearsLowBits", 2, {0, 0, 0x003F}, true, {0x5A, 0x22, 0x0C}, 0x0020},
                      CodCase{"ClearService", 4, {0, 0, 0x401F}, true, {0x1A, 0x02, 0x0C}, 0x4000},
                      CodCase{"MajorMinorAndSetService", 8, {0x10, 0x05, 0x8000}, true, {0xDA, 0x05, 0x10}, 0x8000},
                      CodCase{"ReplaceAll", 10, {0x08, 0x1F, 0x2000}, true, {0x20, 0x1F, 0x08}, 0x2000},
                      CodCase{"UnknownCommandChangesNothing", 3, {0x08, 0x1F, 0x2000}, false, {0x5A, 0x02, 0x0C},
                              0x2000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bringup_test
