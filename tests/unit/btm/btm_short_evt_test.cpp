// Events of a link or an inquiry that are shorter than their fixed fields:
// each is dropped with a log line, nothing is sent, no callback runs and no
// state changes; the same event whole does its work (the control row).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_int.h"
#include "tests/support/pool_check.h"
#include "tests/unit/btm/btm_fixture.h"

namespace btm_test {
namespace {

const BD_ADDR kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
std::vector<std::string> g_log;

void BlCb(const tBTM_BL_EVENT_DATA* e) { g_log.push_back("bl " + std::to_string(e->event)); }
void PmCb(const BD_ADDR, uint8_t status, uint16_t, uint8_t) { g_log.push_back("pm " + std::to_string(status)); }
void NameCb(void* p) { g_log.push_back("name " + std::to_string(static_cast<tBTM_REMOTE_DEV_NAME*>(p)->status)); }
void ResultCb(tBTM_INQ_RESULTS*, const uint8_t*) { g_log.push_back("result"); }

struct ShortRow {
  const char* name;
  const char* whole;  // the event with all its fixed fields
  size_t cut;         // parameter bytes kept of it
  std::string effect; // what the whole event does (first callback), "" when it only sends
  bool sends;         // the whole event makes the stack send a command
};

class ShortEventTest : public BtmTest, public ::testing::WithParamInterface<ShortRow> {
 protected:
  void SetUp() override {
    BtmTest::SetUp();
    g_log.clear();
    Btu([] {
      uint8_t id = 0;
      BTM_PmRegister(BTM_PM_REG_SET | BTM_PM_REG_NOTIF, &id, PmCb);
    });
    // A link whose features are still being read (handle 1), a name request
    // and an inquiry running.
    BD_ADDR a;
    bdcpy(a, kPeer);
    Btu([&] {
      BTM_RegBusyLevelNotif(BlCb, nullptr, BTM_BL_ROLE_CHG_MASK);
      btm_acl_created(a, nullptr, nullptr, 0x0001, HCI_ROLE_MASTER);
      EXPECT_EQ(BTM_ReadRemoteDeviceName(a, NameCb), BTM_CMD_STARTED);
      tBTM_INQ_PARMS parms{};
      parms.duration = 4;
      EXPECT_EQ(BTM_StartInquiry(&parms, ResultCb, nullptr), BTM_CMD_STARTED);
    });
    Complete(0x0C05, {0x00});
    Sent();
  }
  void TearDown() override {
    Btu([] { BTM_RegBusyLevelNotif(nullptr, nullptr, 0); });
    BtmTest::TearDown();
  }
  // The event with only `cut` of its parameter bytes (the length byte says so).
  static Bytes Cut(const Bytes& whole, size_t cut) {
    Bytes ev(whole.begin(), whole.begin() + 2 + static_cast<long>(cut));
    ev[1] = static_cast<uint8_t>(cut);
    return ev;
  }
};

TEST_P(ShortEventTest, ShortEventIsDroppedWholeEventWorks) {
  const ShortRow& row = GetParam();
  const Bytes whole = Hex(row.whole);
  {
    zml::test::LogCapture log;
    Event(Cut(whole, row.cut));
    EXPECT_TRUE(log.Contains("dropped")) << row.name;
  }
  EXPECT_TRUE(g_log.empty()) << g_log.front();
  EXPECT_TRUE(Sent().empty());
  Event(whole);
  if (!row.effect.empty()) {
    ASSERT_FALSE(g_log.empty());
    EXPECT_EQ(g_log.front(), row.effect);
  }
  EXPECT_EQ(!Sent().empty(), row.sends);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShortEventTest,
    ::testing::Values(
        ShortRow{"RemoteNameRequestComplete", "07 07 00 554433221100", 6, "name 0", false},
        ShortRow{"ReadRemoteFeatures", "0b 0b 00 0100 ffffffffffffffff", 10, "bl 0", true},
        ShortRow{"ModeChange", "14 06 00 0100 02 2003", 5, "pm 2", false},
        ShortRow{"RoleChange", "12 08 00 554433221100 01", 7, "bl 3", false},
        ShortRow{"SniffSubrating", "2e 0b 00 0100 4006 4006 0200 0400", 10, "pm 4", false},
        ShortRow{"InquiryResultWithRssi", "22 0f 01 014433221100 01 00 0c025a 3412 c4", 14, "result", false},
        ShortRow{"ExtendedInquiryResult", "2f 0f 01 024433221100 01 00 0c025a 3412 c4", 14, "result", false}),
    [](const ::testing::TestParamInfo<ShortRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace btm_test
