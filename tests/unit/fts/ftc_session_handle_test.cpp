// The file-transfer client's event entry against messages of an earlier
// OBEX session: a close or time-out that names another handle than the one
// the client holds leaves the state and the user alone (and its packet is
// freed), while the same message of the current session acts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/ftc/bta_ftc_int.h"
#include "kernel/gki.h"
#include "tests/support/pool_check.h"

namespace {

std::vector<tBTA_FTC_EVT> g_events;
void Cback(tBTA_FTC_EVT event, tBTA_FTC*) { g_events.push_back(event); }

constexpr uint16_t kCurrent = 0x0082, kEarlier = 0x0081;

struct StaleCase {
  const char* name;
  uint8_t state;
  uint16_t event;
  uint8_t obx_oper;
  uint8_t state_after_current;  // what the message does when it is the session's own
};
void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class FtcSessionHandle : public zml::test::KernelTest, public ::testing::WithParamInterface<StaleCase> {
 protected:
  void SetUp() override {
    zml::test::KernelTest::SetUp();
    g_events.clear();
    std::memset(&bta_ftc_cb, 0, sizeof(bta_ftc_cb));
    bta_ftc_cb.is_enabled = TRUE;
    bta_ftc_cb.p_cback = Cback;
    bta_ftc_cb.fd = BTA_FS_INVALID_FD;
    bta_ftc_cb.bic_handle = BTA_FTC_NO_BIC;
  }
  void TearDown() override {
    bta_sys_stop_timer(&bta_ftc_cb.timer);
    std::memset(&bta_ftc_cb, 0, sizeof(bta_ftc_cb));
    zml::test::KernelTest::TearDown();
  }
  // Posts one OBEX message (with a packet) for handle h as the OBEX
  // callback would, and frees the message as the system task does.
  void Deliver(uint16_t event, uint16_t h) {
    auto* p = static_cast<tBTA_FTC_OBX_EVT*>(GKI_getbuf(sizeof(tBTA_FTC_OBX_EVT)));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0, sizeof(*p));
    p->hdr.event = event;
    p->handle = h;
    p->p_pkt = static_cast<obx_pkt*>(GKI_getbuf(100));
    bta_ftc_hdl_event(&p->hdr);
    GKI_freebuf(p);
  }
};

TEST_P(FtcSessionHandle, EventOfAnEarlierSessionIsDropped) {
  const StaleCase& c = GetParam();
  bta_ftc_cb.state = c.state;
  bta_ftc_cb.obx_oper = c.obx_oper;
  bta_ftc_cb.obx_handle = kCurrent;
  Deliver(c.event, kEarlier);
  EXPECT_EQ(bta_ftc_cb.state, c.state);
  EXPECT_EQ(bta_ftc_cb.obx_oper, c.obx_oper);
  EXPECT_TRUE(g_events.empty());

  // The session's own message acts.
  Deliver(c.event, kCurrent);
  EXPECT_EQ(bta_ftc_cb.state, c.state_after_current);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtcSessionHandle,
    ::testing::Values(StaleCase{"CloseWhileConnecting", BTA_FTC_W4_CONN_ST, BTA_FTC_OBX_CLOSE_EVT, FTC_OP_NONE,
                                BTA_FTC_IDLE_ST},
                      StaleCase{"CloseWhileConnected", BTA_FTC_CONN_ST, BTA_FTC_OBX_CLOSE_EVT, FTC_OP_NONE,
                                BTA_FTC_IDLE_ST},
                      StaleCase{"TimeoutDuringAnOperation", BTA_FTC_CONN_ST, BTA_FTC_OBX_TOUT_EVT, FTC_OP_GET_LIST,
                                BTA_FTC_IDLE_ST}),
    [](const ::testing::TestParamInfo<StaleCase>& i) { return i.param.name; });

}  // namespace
