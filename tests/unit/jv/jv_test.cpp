// The socket module without a peer: requests the API must refuse before
// anything is posted, the result calls' capacities, and the power-management
// profiles (binding, unbinding, forwarding state changes once each).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "app/jv/bta_jv_api.h"
#include "app/jv/bta_jv_int.h"
#include "stack/btm/btm_int.h"
#include "stack/gap/gap_api.h"
#include "stack/gap/gap_int.h"
#include "stack/l2cap/l2c_int.h"
#include "stack/rfcomm/rfc_int.h"
#include "tests/support/pool_check.h"

namespace {

using zml::test::KernelTest;

class JvTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    std::memset(static_cast<void*>(&bta_jv_cb), 0, sizeof(bta_jv_cb));
    for (tBTA_JV_PM_CB& pm : bta_jv_cb.pm_cb) {
      pm.handle = BTA_JV_PM_HANDLE_CLEAR;
      pm.state = BTA_JV_PM_STATE_NONE;
    }
  }
};

struct DiscoveryCase {
  const char* name;
  uint16_t num_uuid;
  uint16_t num_attr;
};

class JvDiscoveryBoundsTest : public JvTest, public ::testing::WithParamInterface<DiscoveryCase> {};

// More UUIDs or attribute ids than the discovery database takes are refused
// at the API: no message is taken from the pools.
TEST_P(JvDiscoveryBoundsTest, RefusedWithoutPosting) {
  const DiscoveryCase& c = GetParam();
  static const BD_ADDR kPeer = {0, 0xAA, 1, 1, 0, 0x42};
  std::vector<bt_uuid_rec> uuids(c.num_uuid);
  for (auto& u : uuids) {
    u.len = 2;
    u.uu.uuid16 = 0x1101;
  }
  std::vector<uint16_t> attrs(c.num_attr, 0x0004);
  EXPECT_EQ(BTA_JvStartDiscovery(kPeer, c.num_uuid, uuids.data(), c.num_attr, attrs.data()), BTA_JV_FAILURE);
}

INSTANTIATE_TEST_SUITE_P(Cases, JvDiscoveryBoundsTest,
                         ::testing::Values(DiscoveryCase{"FourUuids", 4, 0}, DiscoveryCase{"ThirteenAttributes", 1, 13},
                                           DiscoveryCase{"ManyOfBoth", 200, 200}),
                         [](const auto& info) { return std::string(info.param.name); });

// Handles the RFCOMM calls refuse at once: a session byte above 1, a block
// outside 1..30 or free, bits above the session byte.
TEST_F(JvTest, InvalidRfcommHandlesAreRefusedByTheApi) {
  bta_jv_cb.rfc_cb[0].handle = 1;
  bta_jv_cb.rfc_cb[0].p_cback = [](tBTA_JV_EVT, tBTA_JV*) {};
  bta_jv_cb.rfc_cb[0].rfc_hdl[0] = 3;
  bta_jv_cb.port_cb[2] = {1, 3, BTA_JV_ST_CL_OPEN, 0};
  uint8_t data[4] = {};
  for (uint32_t h : {0x0201u, 0x0101u, 0u, 31u, 2u, 0x10001u}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(BTA_JvRfcommWrite(h, 0, data, sizeof(data)), BTA_JV_FAILURE);
    EXPECT_EQ(BTA_JvRfcommClose(h), BTA_JV_FAILURE);
    EXPECT_EQ(BTA_JvRfcommGetPortHdl(h), 0xFFFF);
  }
  EXPECT_EQ(BTA_JvRfcommGetPortHdl(1), 3);
}

// The selected service is copied only into a buffer that holds it whole.
TEST_F(JvTest, ServiceResultNeverCopiesPastTheCapacity) {
  uint8_t raw[10];
  for (int i = 0; i < 10; ++i) raw[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t out[16];
  std::memset(out, 0x55, sizeof(out));
  EXPECT_EQ(BTA_JvServiceResult(out, sizeof(out)), -1);  // nothing selected
  bta_jv_cb.p_sel_raw_data = raw;
  bta_jv_cb.sel_len = sizeof(raw);
  EXPECT_EQ(BTA_JvServiceResult(out, 9), -1);
  EXPECT_EQ(out[0], 0x55);
  EXPECT_EQ(BTA_JvServiceResult(out, 10), 10);
  EXPECT_EQ(std::memcmp(out, raw, 10), 0);
  EXPECT_EQ(out[10], 0x55);
  bta_jv_cb.p_sel_raw_data = nullptr;
}

// The result calls run on the framework's threads while the stack task
// renews the results: searches start (the database cleared and marked as
// the search's; here each then fails to reach the peer) and services are
// selected. Everything the calls read is written under the kernel lock they
// take (the ThreadSanitizer tree reports any other write), and they never
// answer from a database that holds no finished search.
TEST_F(JvTest, ResultCallsBesideTheStackTaskSeeOnlyFinishedResults) {
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> answered{0};
  std::thread reader([&] {
    uint8_t buf[64];
    uint8_t* bufs[1] = {buf};
    const uint16_t caps[1] = {sizeof(buf)};
    while (!stop.load()) {
      if (BTA_JvServiceResult(buf, sizeof(buf)) != -1) answered.fetch_add(1);
      if (BTA_JvGetServicesResult(TRUE, bufs, caps, 1) > 0) answered.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int rounds = 0;
  while ((rounds < 500 || reads.load() < 500) && std::chrono::steady_clock::now() < deadline) {
    tBTA_JV_MSG m{};
    m.start_discovery.hdr.event = BTA_JV_API_START_DISCOVERY_EVT;
    const BD_ADDR peer = {0, 0xAA, 1, 1, 0, 0x42};
    std::memcpy(m.start_discovery.bd_addr, peer, sizeof(peer));
    bta_jv_sm_execute(&m.hdr);
    EXPECT_EQ(bta_jv_cb.sdp_active, BTA_JV_SDP_ACT_NONE);  // the search could not start
    tBTA_JV_MSG sel{};
    sel.service_select.hdr.event = BTA_JV_API_SERVICE_SELECT_EVT;
    sel.service_select.uuid = 0x1101;
    bta_jv_sm_execute(&sel.hdr);
    ++rounds;
  }
  stop.store(true);
  reader.join();
  EXPECT_GE(rounds, 500);
  EXPECT_GE(reads.load(), 500);
  EXPECT_EQ(answered.load(), 0);
}

// ---------------------------------------------------------------- security ids

struct StartEvt {
  tBTA_JV_EVT event;
  tBTA_JV_STATUS status;
  uint8_t sec_id;
};
std::vector<StartEvt> g_starts;

void StartCback(tBTA_JV_EVT event, tBTA_JV* p) {
  if (event == BTA_JV_L2CAP_START_EVT) g_starts.push_back({event, p->l2c_start.status, p->l2c_start.sec_id});
  if (event == BTA_JV_RFCOMM_START_EVT) g_starts.push_back({event, p->rfc_start.status, p->rfc_start.sec_id});
}

// Sockets on the real device manager, L2CAP, GAP and RFCOMM (servers only:
// they need no link).
class JvSecIdTest : public JvTest {
 protected:
  void SetUp() override {
    JvTest::SetUp();
    g_starts.clear();
    btm_init();
    l2c_init();
    RFCOMM_Init();
    GAP_Init();
  }
  void TearDown() override {
    tBTA_JV_MSG m{};
    m.hdr.event = BTA_JV_API_DISABLE_EVT;
    bta_jv_sm_execute(&m.hdr);
    JvTest::TearDown();
  }
  static StartEvt L2capServer(uint16_t psm) {
    tBTA_JV_MSG m{};
    m.l2cap_server.hdr.event = BTA_JV_API_L2CAP_START_SERVER_EVT;
    m.l2cap_server.local_psm = psm;
    m.l2cap_server.rx_mtu = 672;
    m.l2cap_server.p_cback = StartCback;
    return Start(m);
  }
  static StartEvt RfcommServer(uint8_t scn) {
    tBTA_JV_MSG m{};
    m.rfcomm_server.hdr.event = BTA_JV_API_RFCOMM_START_SERVER_EVT;
    m.rfcomm_server.local_scn = scn;
    m.rfcomm_server.max_session = 1;
    m.rfcomm_server.p_cback = StartCback;
    return Start(m);
  }
  static StartEvt Start(tBTA_JV_MSG& m) {
    const size_t before = g_starts.size();
    bta_jv_sm_execute(&m.hdr);
    EXPECT_EQ(g_starts.size(), before + 1);
    return g_starts.size() > before ? g_starts.back() : StartEvt{0, 0xFF, 0xFF};
  }
  static int GapBlocksInUse() {
    int n = 0;
    for (const gap_conn_cb& c : gap_cb.conn.ccb_pool) n += c.con_state != GAP_CCB_STATE_IDLE;
    return n;
  }
};

// Thirteen sockets of both kinds take the security ids 52..64 in order; a
// fourteenth finds none and is refused before GAP is asked (no channel
// block, no registration of its PSM); a freed id is the next one taken.
TEST_F(JvSecIdTest, ThirteenIdsThenRefusalWithoutGapThenAFreedIdAgain) {
  for (int i = 0; i < BTA_JV_NUM_SERVICE_ID; ++i) {
    SCOPED_TRACE(i);
    const StartEvt e = i % 3 == 0 ? L2capServer(static_cast<uint16_t>(0x1001 + 2 * i))
                                  : RfcommServer(static_cast<uint8_t>(1 + i));
    EXPECT_EQ(e.status, BTA_JV_SUCCESS);
    EXPECT_EQ(e.sec_id, BTA_JV_FIRST_SERVICE_ID + i);
  }
  ASSERT_EQ(GapBlocksInUse(), 5);

  constexpr uint16_t kFourteenthPsm = 0x1041;
  const StartEvt refused = L2capServer(kFourteenthPsm);
  EXPECT_EQ(refused.status, BTA_JV_FAILURE);
  EXPECT_EQ(refused.sec_id, 0);
  EXPECT_EQ(GapBlocksInUse(), 5);
  EXPECT_EQ(l2cu_find_rcb_by_psm(kFourteenthPsm), nullptr);
  EXPECT_EQ(RfcommServer(30).status, BTA_JV_FAILURE);

  // The RFCOMM server on channel 5 held id 56: stopped, its id is taken by
  // the next socket.
  tBTA_JV_MSG stop{};
  stop.rfcomm_server.hdr.event = BTA_JV_API_RFCOMM_STOP_SERVER_EVT;
  stop.rfcomm_server.local_scn = 5;
  bta_jv_sm_execute(&stop.hdr);
  const StartEvt again = L2capServer(kFourteenthPsm);
  EXPECT_EQ(again.status, BTA_JV_SUCCESS);
  EXPECT_EQ(again.sec_id, 56);
  EXPECT_EQ(GapBlocksInUse(), 6);
  EXPECT_NE(l2cu_find_rcb_by_psm(kFourteenthPsm), nullptr);
}

// ---------------------------------------------------------------- power management

struct PmCall {
  uint8_t status, id, app_id;
  uint8_t peer0;
};
std::vector<PmCall> g_pm_calls;
std::vector<tBTA_JV_SET_PM_PROFILE> g_pm_events;

void PmHook(uint8_t status, uint8_t id, uint8_t app_id, const BD_ADDR peer) {
  g_pm_calls.push_back({status, id, app_id, peer ? peer[0] : uint8_t{0xEE}});
}
void PmCback(tBTA_JV_EVT event, tBTA_JV* p) {
  if (event == BTA_JV_SET_PM_PROFILE_EVT) g_pm_events.push_back(p->set_pm);
}

class JvPmTest : public JvTest {
 protected:
  void SetUp() override {
    JvTest::SetUp();
    g_pm_calls.clear();
    g_pm_events.clear();
    bta_sys_pm_register(PmHook);
  }
  void TearDown() override {
    bta_sys_pm_register(nullptr);
    JvTest::TearDown();
  }
  static void SetProfile(uint32_t handle, uint8_t app_id) {
    tBTA_JV_MSG m{};
    m.set_pm.hdr.event = BTA_JV_API_SET_PM_PROFILE_EVT;
    m.set_pm.handle = handle;
    m.set_pm.app_id = app_id;
    m.set_pm.p_cback = PmCback;
    bta_jv_sm_execute(&m.hdr);
  }
  static void Notify(uint32_t handle, uint8_t state) {
    tBTA_JV_MSG m{};
    m.change_pm_state.hdr.event = BTA_JV_API_PM_STATE_CHANGE_EVT;
    m.change_pm_state.handle = handle;
    m.change_pm_state.state = state;
    bta_jv_sm_execute(&m.hdr);
  }
};

TEST_F(JvPmTest, TwoProfilesBindAThirdIsRefusedAndUnbindingFreesOne) {
  SetProfile(0x11, BTA_JV_PM_ID_1);
  SetProfile(0x12, BTA_JV_PM_ID_2);
  SetProfile(0x13, BTA_JV_PM_ID_1);
  ASSERT_EQ(g_pm_events.size(), 3u);
  EXPECT_EQ(g_pm_events[0].status, BTA_JV_SUCCESS);
  EXPECT_EQ(g_pm_events[1].status, BTA_JV_SUCCESS);
  EXPECT_EQ(g_pm_events[2].status, BTA_JV_NO_RESOURCE);
  // Unbinding a handle never bound reports 1; a bound one frees its profile.
  SetProfile(0x13, BTA_JV_PM_ID_CLEAR);
  EXPECT_EQ(g_pm_events[3].status, BTA_JV_FAILURE);
  SetProfile(0x11, BTA_JV_PM_ID_CLEAR);
  EXPECT_EQ(g_pm_events[4].status, BTA_JV_SUCCESS);
  SetProfile(0x13, BTA_JV_PM_ID_1);
  EXPECT_EQ(g_pm_events[5].status, BTA_JV_SUCCESS);
  EXPECT_EQ(g_pm_events[5].app_id, BTA_JV_PM_ID_1);
}

TEST_F(JvPmTest, EachStateChangeIsForwardedOnceUnderThePseudoId) {
  SetProfile(0x21, BTA_JV_PM_ID_2);
  Notify(0x21, BTA_SYS_APP_OPEN);
  Notify(0x21, BTA_SYS_APP_OPEN);
  Notify(0x21, BTA_SYS_CONN_IDLE);
  Notify(0x99, BTA_SYS_CONN_BUSY);  // never bound: dropped
  ASSERT_EQ(g_pm_calls.size(), 2u);
  EXPECT_EQ(g_pm_calls[0].status, BTA_SYS_APP_OPEN);
  EXPECT_EQ(g_pm_calls[0].id, BTA_JV_PM_ID_2);
  EXPECT_EQ(g_pm_calls[0].app_id, 0xFF);
  EXPECT_EQ(g_pm_calls[1].status, BTA_SYS_CONN_IDLE);
}

TEST_F(JvPmTest, ApiRefusesUnknownIdsAndStates) {
  EXPECT_EQ(BTA_JVSetPmProfile(1, 41, PmCback), BTA_JV_FAILURE);
  EXPECT_EQ(BTA_JVSetPmProfile(1, 0, PmCback), BTA_JV_FAILURE);
  EXPECT_EQ(BTA_JVNotifyPmStateChange(8, 1), BTA_JV_FAILURE);
}

}  // namespace
