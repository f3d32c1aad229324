// The data-gateway module's handler and state machine, without a stack
// task: what the module posts goes nowhere and is freed, so the pool
// accounting of each test sees every buffer the code under test took. The
// call-outs are the test's: the pull data paths, as the adapter asks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_dg_rx.h"
#include "app/dg/bta_dg_int.h"
#include "app/sys/bta_sys_int.h"
#include "stack/rfcomm/port_api.h"
#include "tests/support/pool_check.h"
#include "tests/support/pool_hog.h"

// Call-outs of the module.
uint8_t bta_dg_co_init(uint16_t, uint8_t) { return BTA_DG_RX_PULL | BTA_DG_TX_PULL; }
void bta_dg_co_open(uint16_t, uint8_t, uint8_t, uint16_t) {}
void bta_dg_co_close(uint16_t, uint8_t) {}
void bta_dg_co_tx_write(uint16_t, uint8_t, const uint8_t*, uint16_t) {}
void bta_dg_co_tx_writebuf(uint16_t, uint8_t, BT_HDR* p_buf) { GKI_freebuf(p_buf); }
void bta_dg_co_tx_path(uint16_t, uint8_t) {}
void bta_dg_co_rx_path(uint16_t, uint8_t, uint16_t) {}
void bta_dg_co_rx_flow(uint16_t, uint8_t, uint8_t) {}
void bta_dg_co_control(uint16_t, uint8_t, uint8_t, uint8_t) {}

namespace {

std::vector<std::pair<uint8_t, tBTA_DG>> g_events;
void record(uint8_t event, tBTA_DG* p) { g_events.push_back({event, p != nullptr ? *p : tBTA_DG{}}); }

class DgModule : public zml::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g_events.clear();
    auto* p = static_cast<tBTA_DG_API_ENABLE*>(GKI_getbuf(sizeof(tBTA_DG_API_ENABLE)));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0, sizeof(*p));
    p->hdr.event = BTA_DG_API_ENABLE_EVT;
    p->p_cback = record;
    EXPECT_TRUE(bta_dg_hdl_event(&p->hdr));
    GKI_freebuf(p);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].first, BTA_DG_ENABLE_EVT);
    g_events.clear();
  }
  void TearDown() override {
    std::memset(&bta_dg_cb, 0, sizeof(bta_dg_cb));
    KernelTest::TearDown();
  }
  // A serial-port client's block while its connection is being set up.
  static tBTA_DG_SCB& OpeningClient(int index, uint8_t app_id) {
    tBTA_DG_SCB& scb = bta_dg_cb.scb[index];
    scb.in_use = 1;
    scb.state = BTA_DG_OPENING_ST;
    scb.service = BTA_DG_SERVICE_SPP;
    scb.app_id = app_id;
    scb.dealloc = 1;
    return scb;
  }
  // A message of the handler; freed as the system manager frees it.
  static void Deliver(uint16_t event, uint16_t layer_specific) {
    auto* p = static_cast<tBTA_DG_RFC_EVT*>(GKI_getbuf(sizeof(tBTA_DG_RFC_EVT)));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0, sizeof(*p));
    p->hdr.event = event;
    p->hdr.layer_specific = layer_specific;
    p->code = PORT_EV_RXCHAR | PORT_EV_TXEMPTY | PORT_EV_FC;
    if (bta_dg_hdl_event(&p->hdr)) GKI_freebuf(p);
  }
};

// Port-addressed messages for handles outside the port map (or unmapped)
// are dropped; a receive buffer among them is freed, never written.
TEST_F(DgModule, PortHandlesOutsideTheMapAreRefused) {
  const uint16_t events[] = {BTA_DG_CI_TX_READY_EVT,    BTA_DG_CI_RX_READY_EVT, BTA_DG_CI_TX_FLOW_EVT,
                             BTA_DG_CI_RX_WRITEBUF_EVT, BTA_DG_CI_CONTROL_EVT,  BTA_DG_RFC_OPEN_EVT,
                             BTA_DG_RFC_CLOSE_EVT,      BTA_DG_RFC_PORT_EVT};
  const uint16_t handles[] = {0, BTA_DG_PORT_MAP_SIZE + 1, 0xFFFF, 7};
  // A block whose port map entry points beyond the table of blocks.
  bta_dg_cb.port_map[6] = BTA_DG_NUM_CONN + 1;
  for (uint16_t e : events)
    for (uint16_t h : handles) Deliver(e, h);
  EXPECT_TRUE(g_events.empty());
  for (const auto& scb : bta_dg_cb.scb) EXPECT_FALSE(scb.in_use);
}

// A receive buffer for a known port goes through the state machine: with the
// pull data path it is not the port's to write, and it is freed once.
TEST_F(DgModule, ReceiveBufferOfAKnownPortIsFreedOnce) {
  tBTA_DG_SCB& scb = bta_dg_cb.scb[0];
  scb.in_use = 1;
  scb.port_handle = 3;
  scb.state = BTA_DG_OPEN_ST;
  scb.data_path = BTA_DG_RX_PULL | BTA_DG_TX_PULL;
  bta_dg_cb.port_map[2] = 1;
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(3));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0, sizeof(*p));
  p->offset = 18;
  p->len = 10;
  bta_dg_ci_rx_writebuf(3, p);  // no stack task: the post frees it
  auto* q = static_cast<BT_HDR*>(GKI_getpoolbuf(3));
  ASSERT_NE(q, nullptr);
  std::memset(q, 0, sizeof(*q));
  q->event = BTA_DG_CI_RX_WRITEBUF_EVT;
  q->layer_specific = 3;
  if (bta_dg_hdl_event(q)) GKI_freebuf(q);  // kept by the module when it says so
  EXPECT_EQ(scb.state, BTA_DG_OPEN_ST);
}

// A client whose RFCOMM connect is refused reports CLOSE and gives its block
// back instead of staying in OPENING.
TEST_F(DgModule, RefusedConnectReportsCloseAndFreesTheBlock) {
  tBTA_DG_SCB& scb = OpeningClient(1, 3);
  scb.scn = 0;  // no channel: RFCOMM refuses
  tBTA_DG_DATA data{};
  bta_dg_sm_execute(&scb, BTA_DG_DISC_OK_EVT, &data);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].first, BTA_DG_CLOSE_EVT);
  EXPECT_EQ(g_events[0].second.close.handle, 2);
  EXPECT_EQ(g_events[0].second.close.app_id, 3);
  EXPECT_FALSE(scb.in_use);
}


// A peer that accepts the connection and disconnects at once: the port's
// open and close reach the module one after the other, before its task has
// run the open. The framework hears of the open and then of the close; it
// is never told that the connection failed while the open follows unseen.
TEST_F(DgModule, ACloseRightAfterTheOpenIsReportedAfterIt) {
  zml::test::KernelTask task(BTU_TASK, "BTU");
  ASSERT_TRUE(task.created());
  const uint8_t saved_task = bta_sys_cb.task_id;
  bta_sys_cb.task_id = BTU_TASK;
  tBTA_DG_SCB& scb = OpeningClient(0, 2);
  scb.port_handle = 4;
  bta_dg_cb.port_map[3] = 1;
  bta_dg_mgmt_cback(PORT_SUCCESS, 4);
  bta_dg_mgmt_cback(PORT_CLOSED, 4);
  // The module's task takes its mailbox as the system manager does.
  task.Run([] {
    while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(p_bta_sys_cfg->mbox)))
      if (bta_dg_hdl_event(p)) GKI_freebuf(p);
  });
  bta_sys_cb.task_id = saved_task;
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].first, BTA_DG_OPEN_EVT);
  EXPECT_EQ(g_events[0].second.open.app_id, 2);
  EXPECT_EQ(g_events[1].first, BTA_DG_CLOSE_EVT);
  EXPECT_FALSE(scb.in_use);
}

using DgRx = zml::test::KernelTest;

std::vector<BT_HDR*> Take(uint8_t** area, uint8_t* buf, uint32_t len, uint16_t mtu) {
  std::vector<BT_HDR*> out;
  btapp_dg_take_rx(area, buf, len, mtu, [&](BT_HDR* p) { out.push_back(p); });
  return out;
}

// Data the wrapper read into its own shared buffer (no dedicated buffer set
// up, or one it no longer holds) is copied into pool buffers cut to the
// peer's frame size; none of them points into the wrapper's memory.
TEST_F(DgRx, SharedBufferDataIsCopiedIntoPoolBuffers) {
  std::vector<uint8_t> shared(2048);
  for (size_t i = 0; i < shared.size(); ++i) shared[i] = static_cast<uint8_t>(i * 7 + 1);
  struct {
    uint16_t mtu;
    std::vector<uint16_t> lens;
  } cases[] = {{1000, {1000, 1000, 48}}, {0, {BTAPP_DG_RX_ROOM, 2048 - BTAPP_DG_RX_ROOM}}, {2000, {1686, 362}}};
  for (const auto& c : cases) {
    uint8_t* area = nullptr;
    const std::vector<BT_HDR*> got = Take(&area, shared.data(), 2048, c.mtu);
    std::vector<uint16_t> lens;
    std::vector<uint8_t> joined;
    for (BT_HDR* h : got) {
      lens.push_back(h->len);
      EXPECT_EQ(h->offset, BTAPP_DG_RX_OFFSET);
      const uint8_t* d = btapp_dg_rx_area(h);
      EXPECT_FALSE(d >= shared.data() && d < shared.data() + shared.size());
      joined.insert(joined.end(), d, d + h->len);
      GKI_freebuf(h);
    }
    EXPECT_EQ(lens, c.lens) << "mtu " << c.mtu;
    EXPECT_EQ(joined, shared) << "mtu " << c.mtu;
  }
}

// Data in the dedicated buffer goes on as that buffer, and the adapter
// forgets it (the wrapper must be given a new one); a dedicated buffer the
// data is not in (the wrapper used its shared one) stays the adapter's.
TEST_F(DgRx, DedicatedBufferIsHandedOnItself) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(BTAPP_DG_RX_POOL));
  ASSERT_NE(p, nullptr);
  uint8_t* area = btapp_dg_rx_area(p);
  std::memcpy(area, "hello", 5);
  std::vector<uint8_t> other(5, 'x');
  std::vector<BT_HDR*> got = Take(&area, other.data(), 5, 1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0], p);
  EXPECT_EQ(area, btapp_dg_rx_area(p));
  GKI_freebuf(got[0]);
  got = Take(&area, area, 5, 1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], p);
  EXPECT_EQ(area, nullptr);
  EXPECT_EQ(p->len, 5);
  EXPECT_EQ(std::memcmp(btapp_dg_rx_area(p), "hello", 5), 0);
  GKI_freebuf(p);
}

// With no pool buffer left the bytes are dropped, nothing is handed on.
TEST_F(DgRx, NoBufferLeftDropsTheData) {
  std::vector<uint8_t> shared(300, 1);
  uint8_t* area = nullptr;
  zml::test::PoolHog hog = zml::test::PoolHog::Pool(BTAPP_DG_RX_POOL);
  EXPECT_TRUE(Take(&area, shared.data(), 300, 100).empty());
}

}  // namespace
