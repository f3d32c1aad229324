// The bring-up chain after HCI Reset with the real device manager, command
// flow and loader: which rate the HCI task is asked for, the clock-source
// command, the skip after Bluetooth was enabled, and the address write.
// The HCI task's reconfiguration is a stand-in that records its record and
// reports the change done.
#include <gtest/gtest.h>

#include <cstring>

#include "main/ksv_appl_cfg.h"
#include "main/ksv_bringup.h"
#include "main/ksv_main.h"
#include "stack/btm/btm_dev.h"
#include "tests/unit/bringup/bringup_fixture.h"
#include "transport/hcisu.h"

namespace {
std::string g_recfg;
}  // namespace

// The APPL task's block lives with the start-up code, which this test does
// not link; the chain reads its stack state.
ksv_appl_cb_t ksv_appl_cb;

void ksv_hcisu_reconfig(uint32_t type, const void* p_rec, tHCISU_CMPL_CBACK p_cback) {
  const auto* r = static_cast<const hcisu_baud_recfg*>(p_rec);
  g_recfg = "type " + std::to_string(type) + " baud " + std::to_string(r->baud) + " clock " +
            std::to_string(r->uart_clock);
  if (p_cback) p_cback(0);
}

namespace bringup_test {
namespace {

struct BaudCase {
  const char* name;
  uint32_t baud;
  std::vector<uint16_t> before_name;  // commands sent before Read Local Name
  std::string recfg;                  // what the HCI task was asked for
  uint32_t baud_after;                // configured baud afterwards
};

class ChainTest : public BringupTest, public ::testing::WithParamInterface<BaudCase> {
 protected:
  void SetUp() override {
    BringupTest::SetUp();
    ksv_appl_cfg_reset();
    ksv_appl_cb.stack_state = KSV_STACK_STATE_IDLE;
    g_recfg.clear();
  }
  void TearDown() override {
    ksv_appl_cfg_reset();
    BringupTest::TearDown();
  }
};

TEST_P(ChainTest, BaudIsRaisedBeforeTheNameIsRead) {
  ksv_appl_cfg.baud = GetParam().baud;
  Btu([] { BTM_DeviceReset(nullptr); });
  EXPECT_EQ(TakeOpcodes(), std::vector<uint16_t>{0x0C03});
  Complete(0x0C03, {0x00});
  std::vector<uint16_t> ops = TakeOpcodes();
  for (uint16_t op : GetParam().before_name) {
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.front(), op);
    Complete(op, {0x00});
    ops.erase(ops.begin());
    const std::vector<uint16_t> more = TakeOpcodes();
    ops.insert(ops.end(), more.begin(), more.end());
  }
  EXPECT_EQ(ops, std::vector<uint16_t>{0x0C14});
  EXPECT_EQ(g_recfg, GetParam().recfg);
  EXPECT_EQ(ksv_appl_cfg.baud, GetParam().baud_after);
}

INSTANTIATE_TEST_SUITE_P(
    Bauds, ChainTest,
    ::testing::Values(BaudCase{"NoChange", 0, {}, "", 0},
                      BaudCase{"Unsupported", 115201, {}, "", 0},
                      BaudCase{"At3000000NoClockSource", 3000000, {}, "type 256 baud 14 clock 24000000", 3000000},
                      BaudCase{"At4000000ClockSourceFirst", 4000000, {0xFC45}, "type 256 baud 15 clock 48000000",
                               4000000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChainTest, ResetAfterBluetoothWasEnabledContinuesAtOnce) {
  ksv_appl_cb.stack_state = KSV_STACK_STATE_ENABLED;
  Btu([] { BTM_DeviceReset(nullptr); });
  EXPECT_EQ(TakeOpcodes(), std::vector<uint16_t>{0x0C03});
  Complete(0x0C03, {0x00});
  EXPECT_EQ(TakeOpcodes(), std::vector<uint16_t>{0x1005});
  EXPECT_TRUE(g_recfg.empty());
}

TEST_F(ChainTest, NoPatchFileThenTheAddressIsWrittenInControllerOrderAndTheResetContinues) {
  ksv_appl_cfg.baud = 0;
  // A file that cannot be taken: no download.
  std::snprintf(ksv_appl_cfg.patchfile, sizeof(ksv_appl_cfg.patchfile), "%s", "/system/bin/none-such.hcd");
  const BD_ADDR addr = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(ksv_appl_cfg.local_addr, addr, BD_ADDR_LEN);
  Btu([] { BTM_DeviceReset(nullptr); });
  TakeOpcodes();
  Complete(0x0C03, {0x00});
  EXPECT_EQ(TakeOpcodes(), std::vector<uint16_t>{0x0C14});
  Bytes name(249, 0);
  std::memcpy(name.data() + 1, "QRX7001", 7);
  Complete(0x0C14, name);
  const std::vector<Cmd> sent = TakeCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0xFC01);
  EXPECT_EQ(sent[0].params, (Bytes{0x55, 0x44, 0x33, 0x22, 0x11, 0x00}));
  Complete(0xFC01, {0x0C});  // the result is not looked at
  EXPECT_EQ(TakeOpcodes(), std::vector<uint16_t>{0x1005});
}

}  // namespace
}  // namespace bringup_test
