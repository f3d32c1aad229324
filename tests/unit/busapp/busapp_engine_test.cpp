// The push-to-share engine's state machine over recording doubles of what
// it drives (the object-push client and server, the "BUS" GAP channels, the
// device manager's search, EIR and just-works override, the system
// manager's posting and timers): a push is granted only from the peer the
// engine paired with and only once the hash exchange is done; the
// just-works override is set for that peer alone and is off again on every
// way out of the exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "app/busapp/bta_busapp_api.h"
#include "app/dm/bta_dm_api.h"
#include "app/op/bta_op_api.h"
#include "app/sys/bta_sys.h"
#include "kernel/gki.h"
#include "stack/btm/btm_api.h"
#include "stack/gap/gap_api.h"
#include "tests/support/pool_check.h"

namespace {

constexpr BD_ADDR kLocal = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};   // greater than kLocal: the peer connects
constexpr BD_ADDR kThird = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
constexpr uint16_t kAcceptor = 0x11, kInitiator = 0x22;

struct Access {
  tBTA_OP_OPER oper;
  uint8_t access;
  std::string name;
};

// What the doubles saw and what they answer.
struct World {
  const tBTA_SYS_REG* reg = nullptr;
  std::deque<BT_HDR*> mbox;
  timer_list_ent* timer = nullptr;
  tBTA_OPC_CBACK opc_cback = nullptr;
  tBTA_OPS_CBACK ops_cback = nullptr;
  tBTA_DM_SEARCH_CBACK search_cback = nullptr;
  gap_conn_callback gap_cback = nullptr;
  bool opc_idle = true, ops_listen = true, ops_idle = false;
  bool gap_open_fails = false;
  bool jw_on = false;
  std::vector<std::string> jw;  // "set ADDR" / "reset", in order
  std::vector<Access> access;
  std::vector<uint8_t> rx;  // what GAP_ConnReadData hands out
  std::vector<uint8_t> events;
  std::vector<std::string> calls;
  void Reset() { *this = World(); }
} g;

std::string Addr(const uint8_t* a) {
  char t[20];
  std::snprintf(t, sizeof(t), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return t;
}

void Cback(uint8_t event, tBTA_BUSAPP*) { g.events.push_back(event); }

}  // namespace

// ---------------------------------------------------------------- doubles
void bta_sys_register(uint8_t, const tBTA_SYS_REG* p_reg) { g.reg = p_reg; }
void bta_sys_deregister(uint8_t) { g.reg = nullptr; }
void bta_sys_sendmsg(void* p) { g.mbox.push_back(static_cast<BT_HDR*>(p)); }
void bta_sys_start_timer(timer_list_ent* p, uint16_t, int32_t) {
  p->in_use = 1;
  g.timer = p;
}
void bta_sys_stop_timer(timer_list_ent* p) { p->in_use = 0; }

void bta_dm_set_just_works(const BD_ADDR a) {
  g.jw_on = true;
  g.jw.push_back("set " + (a ? Addr(a) : std::string("null")));
}
void bta_dm_reset_just_works() {
  if (g.jw_on) g.jw.push_back("reset");
  g.jw_on = false;
}
bool bta_dm_eir_add_tzel_spec(uint8_t, uint8_t, const uint8_t*) { return true; }
bool bta_dm_eir_remove_tzel_spec(uint8_t, uint8_t, const uint8_t*) { return true; }
void BTA_DmSearch(const tBTA_DM_INQ*, tBTA_SERVICE_MASK, tBTA_DM_SEARCH_CBACK p_cback) { g.search_cback = p_cback; }
void BTA_DmSearchCancel() { g.calls.push_back("search cancel"); }
uint8_t BTA_DmGetCachedRemoteName(const BD_ADDR, bt_dev_name p_name) {
  std::snprintf(reinterpret_cast<char*>(p_name), 16, "Phone B");
  return 0;
}
const uint8_t* BTA_CheckEirData(const uint8_t* p_eir, uint8_t type, uint8_t* p_len) {
  // Length, type, data fields up to a zero length.
  for (const uint8_t* p = p_eir; p[0] != 0; p += p[0] + 1) {
    if (p[1] == type) {
      *p_len = static_cast<uint8_t>(p[0] - 1);
      return p + 2;
    }
  }
  return nullptr;
}
void BTM_GetLocalDeviceAddr(BD_ADDR a) { bdcpy(a, kLocal); }

uint16_t GAP_ConnOpen(const char*, uint8_t, BOOLEAN is_server, const BD_ADDR, uint16_t, const l2c_cfg_info*, uint16_t,
                      uint8_t, gap_conn_callback p_cb) {
  if (g.gap_open_fails) return GAP_INVALID_HANDLE;
  g.gap_cback = p_cb;
  return is_server ? kAcceptor : kInitiator;
}
uint16_t GAP_ConnClose(uint16_t h) {
  g.calls.push_back("gap close " + std::to_string(h));
  return GAP_SUCCESS;
}
uint16_t GAP_ConnReadData(uint16_t, uint8_t* p, uint16_t max_len, uint16_t* p_len) {
  *p_len = static_cast<uint16_t>(std::min<size_t>(max_len, g.rx.size()));
  std::memcpy(p, g.rx.data(), *p_len);
  return GAP_SUCCESS;
}
uint16_t GAP_ConnWriteData(uint16_t h, const uint8_t*, uint16_t, uint16_t* p_len) {
  g.calls.push_back("gap write " + std::to_string(h));
  *p_len = 0;
  return GAP_SUCCESS;
}
const uint8_t* GAP_ConnGetRemoteAddr(uint16_t) { return kPeer; }
uint16_t GAP_GetRemoteDeviceName(const BD_ADDR, gap_callback) { return GAP_CMD_INITIATED; }

void bta_opc_get_config(tBTA_OPC_CONFIG* p) { *p = tBTA_OPC_CONFIG{}; }
void bta_opc_internal_enable(uint8_t, uint8_t, tBTA_OPC_CBACK p_cback, uint8_t, uint8_t, bool) {
  g.opc_cback = p_cback;
}
void bta_opc_internal_disable() {}
void bta_opc_internal_connect(const BD_ADDR a) { g.calls.push_back("opc connect " + Addr(a)); }
bool bta_opc_is_idle_state() { return g.opc_idle; }
void BTA_OpcEnable(uint8_t, tBTA_OPC_CBACK p_cback, uint8_t, uint8_t, uint8_t) { g.opc_cback = p_cback; }
void BTA_OpcDisable() {}
void BTA_OpcClose() { g.calls.push_back("opc close"); }
void BTA_OpcPush(const BD_ADDR, tBTA_OP_FMT, const char*) {}
void bta_ops_get_config(tBTA_OPS_CONFIG* p) { *p = tBTA_OPS_CONFIG{}; }
void bta_ops_internal_enable(uint8_t, tBTA_OP_FMT_MASK, const char*, tBTA_OPS_CBACK p_cback, uint8_t, uint8_t, bool) {
  g.ops_cback = p_cback;
  g.ops_idle = false;
  g.ops_listen = true;
}
void bta_ops_internal_disable() {
  g.ops_listen = false;
  g.ops_idle = true;
}
bool bta_ops_is_idle_state() { return g.ops_idle; }
bool bta_ops_is_listen_state() { return g.ops_listen; }
void BTA_OpsClose() { g.calls.push_back("ops close"); }
void BTA_OpsAccessRsp(tBTA_OP_OPER oper, uint8_t access, const char* p_name) {
  g.access.push_back({oper, access, p_name ? p_name : ""});
}
// The object-push modules' name rule: the last component, never empty, "."
// or "..", and no control character anywhere.
const char* bta_op_safe_name(const char* p) {
  if (p == nullptr) return nullptr;
  for (const char* q = p; *q; ++q)
    if (static_cast<unsigned char>(*q) < 0x20 || *q == 0x7F) return nullptr;
  const char* s = std::strrchr(p, '/');
  s = s ? s + 1 : p;
  if (*s == 0 || std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0) return nullptr;
  return s;
}

namespace {

class BusappEngine : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g.Reset();
    ASSERT_EQ(BTA_BusAppRegister(5, Cback, "com.example.share", "/sdcard/share", 0), BTA_BUSAPP_OK);
  }
  void TearDown() override {
    // Every way through ends registered or not at all; the engine lets go.
    if (g.reg) {
      BTA_BusAppDeregister(5);
      Pump();
      if (g.reg) g.reg->disable();
    }
    Pump();
    KernelTest::TearDown();
  }

 public:
  static void Pump() {
    while (!g.mbox.empty()) {
      BT_HDR* p = g.mbox.front();
      g.mbox.pop_front();
      if (g.reg) g.reg->evt_hdlr(p);
      GKI_freebuf(p);
    }
  }
  static void Gap(uint16_t handle, uint16_t event) {
    g.gap_cback(handle, event);
    Pump();
  }
  static void OpsEvent(uint8_t event) {
    g.ops_cback(event, nullptr);
    Pump();
  }
  static void OpcEvent(uint8_t event) {
    g.opc_cback(event, nullptr);
    Pump();
  }
  // A hash-exchange message as the peer sends it, with our own hash.
  static void PeerSends(uint8_t type, uint32_t hash) {
    uint8_t m[77];
    g.rx.assign(m, m + bta_busapp_build_msg(type, hash, nullptr, 0, m));
  }
  static uint32_t Hash() { return bta_busapp_get_hash("com.example.share"); }
  // Active connect: both object-push modules taken over and enabled, the
  // record advertised and the search running.
  static void ActiveSearch() {
    BTA_BusAppActiveConnect(5, 10);
    Pump();
    OpcEvent(BTA_OPC_ENABLE_EVT);
    OpsEvent(BTA_OPS_ENABLE_EVT);
    ASSERT_NE(g.search_cback, nullptr);
  }
  // The search finds the peer by its record: the engine waits for the peer
  // (the greater address) to open the BUS channel.
  static void FindPeer() {
    const uint32_t h = Hash();
    uint8_t eir[] = {9, 0xFF, 0xFF, 0xFF, 0x00, 0x04, uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16), uint8_t(h >> 24),
                     0};
    tBTA_DM_SEARCH s{};
    bdcpy(s.inq_res.bd_addr, kPeer);
    s.inq_res.p_eir = eir;
    g.search_cback(BTA_DM_INQ_RES_EVT, &s);
    Pump();
  }
  // The peer opened the BUS channel and sent its request: W4 connection.
  static void ExchangeDone() {
    Gap(kAcceptor, GAP_EVT_CONN_OPENED);
    PeerSends(6, Hash());
    Gap(kAcceptor, GAP_EVT_CONN_DATA_AVAIL);
  }
  static Access Ask(const BD_ADDR from, tBTA_OP_OPER oper, const char* name) {
    tBTA_OPS d{};
    d.access.p_name = name;
    d.access.oper = oper;
    bdcpy(d.access.bd_addr, from);
    g.access.clear();
    g.ops_cback(BTA_OPS_ACCESS_EVT, &d);
    EXPECT_EQ(g.access.size(), 1u);
    return g.access.empty() ? Access{} : g.access.back();
  }
  static void ExpectOnlyThePeersOverrideAndOffAtTheEnd() {
    EXPECT_FALSE(g.jw_on);
    for (const std::string& s : g.jw) EXPECT_TRUE(s == "reset" || s == "set " + Addr(kPeer)) << s;
  }
};

TEST_F(BusappEngine, PushIsGrantedOnlyFromThePairedPeerOnceTheExchangeIsDone) {
  ActiveSearch();
  FindPeer();
  Gap(kAcceptor, GAP_EVT_CONN_OPENED);
  // Hash not yet proven: even the peer is refused.
  EXPECT_EQ(Ask(kPeer, BTA_OP_OPER_PUSH, "early.jpg").access, BTA_OP_ACCESS_FORBID);
  PeerSends(6, Hash());
  Gap(kAcceptor, GAP_EVT_CONN_DATA_AVAIL);
  ASSERT_NE(std::find(g.calls.begin(), g.calls.end(), "opc connect " + Addr(kPeer)), g.calls.end());

  struct Row {
    const char* what;
    const uint8_t* from;
    tBTA_OP_OPER oper;
    const char* name;
    uint8_t access;
    const char* path;
  };
  const Row rows[] = {
      {"peer's push", kPeer, BTA_OP_OPER_PUSH, "pic.jpg", BTA_OP_ACCESS_ALLOW, "/sdcard/share/pic.jpg"},
      {"peer's push keeps the last component", kPeer, BTA_OP_OPER_PUSH, "a/b/pic.jpg", BTA_OP_ACCESS_ALLOW,
       "/sdcard/share/pic.jpg"},
      {"peer's push of '..'", kPeer, BTA_OP_OPER_PUSH, "..", BTA_OP_ACCESS_FORBID, nullptr},
      {"peer's pull", kPeer, BTA_OP_OPER_PULL, "", BTA_OP_ACCESS_FORBID, nullptr},
      {"third device's push", kThird, BTA_OP_OPER_PUSH, "pic.jpg", BTA_OP_ACCESS_FORBID, nullptr},
      {"third device's pull", kThird, BTA_OP_OPER_PULL, "", BTA_OP_ACCESS_FORBID, nullptr},
  };
  for (const char* state : {"w4 connection", "connected"}) {
    if (std::string(state) == "connected") {
      OpcEvent(BTA_OPC_OPEN_EVT);
      OpsEvent(BTA_OPS_OPEN_EVT);
      ASSERT_EQ(g.events.back(), BTA_BUSAPP_CONNECTED_EVT);
    }
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(state) + ": " + r.what);
      const Access a = Ask(r.from, r.oper, r.name);
      EXPECT_EQ(a.access, r.access);
      if (r.path) {
        EXPECT_EQ(a.name, r.path);
      }
    }
  }
  // Back to registered after the pair parts: the old peer is refused too.
  BTA_BusAppDisconnect(5);
  Pump();
  OpcEvent(BTA_OPC_CLOSE_EVT);
  OpsEvent(BTA_OPS_CLOSE_EVT);
  ASSERT_EQ(g.events.back(), BTA_BUSAPP_DISCONNECTED_EVT);
  ExpectOnlyThePeersOverrideAndOffAtTheEnd();
}

// Every way out of the exchange once the override is on for the found peer
// turns it off, and it was never set for anyone else.
struct ExitRow {
  const char* name;
  void (*exit)();
};
void PrintTo(const ExitRow& row, std::ostream* os) { *os << row.name; }
class BusappOverrideExit : public BusappEngine, public ::testing::WithParamInterface<ExitRow> {};

TEST_P(BusappOverrideExit, OverrideIsForThePeerAloneAndEndsOnThisExit) {
  ActiveSearch();
  FindPeer();
  ASSERT_TRUE(g.jw_on);
  ASSERT_EQ(g.jw, std::vector<std::string>{"set " + Addr(kPeer)});
  GetParam().exit();
  ExpectOnlyThePeersOverrideAndOffAtTheEnd();
}

INSTANTIATE_TEST_SUITE_P(
    Exits, BusappOverrideExit,
    ::testing::Values(
        ExitRow{"ChannelOpens", [] { BusappEngine::Gap(kAcceptor, GAP_EVT_CONN_OPENED); }},
        ExitRow{"ChannelLostBeforeItOpened", [] { BusappEngine::Gap(kAcceptor, GAP_EVT_CONN_CLOSED); }},
        ExitRow{"WaitEndsAndOurChannelCannotOpen",
                [] {
                  g.gap_open_fails = true;
                  g.timer->p_cback(g.timer);
                  BusappEngine::Pump();
                }},
        ExitRow{"WaitEndsThenOurChannelIsLost",
                [] {
                  g.timer->p_cback(g.timer);
                  BusappEngine::Pump();
                  BusappEngine::Gap(kInitiator, GAP_EVT_CONN_CLOSED);
                }},
        ExitRow{"Deregistration",
                [] {
                  BTA_BusAppDeregister(5);
                  BusappEngine::Pump();
                }},
        ExitRow{"WrongHashAfterOurChannelOpened",
                [] {
                  g.timer->p_cback(g.timer);
                  BusappEngine::Pump();
                  BusappEngine::PeerSends(0x80, BusappEngine::Hash() ^ 1);
                  BusappEngine::Gap(kInitiator, GAP_EVT_CONN_DATA_AVAIL);
                }},
        ExitRow{"ObjectPushNeverComesUp",
                [] {
                  BusappEngine::ExchangeDone();
                  g.timer->p_cback(g.timer);
                  BusappEngine::Pump();
                  // The server never opened; the client's close ends it.
                  BusappEngine::OpcEvent(BTA_OPC_CLOSE_EVT);
                  EXPECT_EQ(g.events.back(), BTA_BUSAPP_DISCONNECTED_EVT);
                }}),
    [](const ::testing::TestParamInfo<ExitRow>& i) { return std::string(i.param.name); });

// Connecting to a chosen device (find, then connect): the override is for
// that device and ends with the exchange.
TEST_F(BusappEngine, ConnectToAChosenDeviceScopesTheOverrideToIt) {
  g.opc_idle = true;
  BD_ADDR chosen;
  bdcpy(chosen, kPeer);
  BTA_BusAppConnect(5, chosen);
  Pump();
  OpcEvent(BTA_OPC_ENABLE_EVT);
  EXPECT_EQ(g.jw, std::vector<std::string>{"set " + Addr(kPeer)});
  Gap(kInitiator, GAP_EVT_CONN_CLOSED);
  EXPECT_EQ(g.events.back(), BTA_BUSAPP_ERROR_EVT);
  ExpectOnlyThePeersOverrideAndOffAtTheEnd();
}

}  // namespace
