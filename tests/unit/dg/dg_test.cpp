// The data-gateway module's handler and state machine, without a stack
// task: what the module posts goes nowhere and is freed, so the pool
// accounting of each test sees every buffer the code under test took. The
// call-outs are the test's: the pull data paths, as the adapter asks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/dg/bta_dg_int.h"
#include "stack/rfcomm/port_api.h"
#include "tests/support/pool_check.h"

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
  tBTA_DG_SCB& scb = bta_dg_cb.scb[1];
  scb.in_use = 1;
  scb.state = BTA_DG_OPENING_ST;
  scb.service = BTA_DG_SERVICE_SPP;
  scb.app_id = 3;
  scb.dealloc = 1;
  scb.scn = 0;  // no channel: RFCOMM refuses
  tBTA_DG_DATA data{};
  bta_dg_sm_execute(&scb, BTA_DG_DISC_OK_EVT, &data);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].first, BTA_DG_CLOSE_EVT);
  EXPECT_EQ(g_events[0].second.close.handle, 2);
  EXPECT_EQ(g_events[0].second.close.app_id, 3);
  EXPECT_FALSE(scb.in_use);
}

}  // namespace
