// Discoverability and connectability: the command bytes of each accepted
// argument set, the refusal of each out-of-range one (nothing sent), the
// limited-discoverable bit of the class of device, the scan types and the
// inquiry mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/btm/btm_cb.h"
#include "tests/unit/btm/btm_fixture.h"

namespace btm_test {
namespace {

// Compares return codes and exact command lists for the calls that set the scan modes, scan
// activity, scan types and inquiry mode. The table runs one call per row, chosen by this enum,
// from a known scan activity that InitStack writes, so a missing activity command means that the
// stack saw no change. The three tests after the table make several calls in a row and check what
// carries over between them, such as the other scan's stored mode and the class of device.
enum class Call { kDisc, kConn };

// The window comes before the interval here, but the commands carry the interval first. Zero for
// both selects the defaults, interval 0x800 and window 0x12.
struct ScanRow {
  const char* name;
  Call call;
  uint16_t mode, window, interval;
  uint8_t result;
  std::vector<std::string> commands;  // hex, in order
};

class ScanTest : public BtmTest, public ::testing::WithParamInterface<ScanRow> {
 protected:
  void InitStack() override {
    BtmTest::InitStack();
    // The scan settings after a Reset.
    tBTM_INQUIRY_VARS& v = btm_cb.btm_inq_vars;
    // The inquiry scan interval 0x1000 differs from the default 0x800, so making the device
    // discoverable with defaults writes the activity. The page scan values equal the defaults, so
    // the connectable row with zeros sends the scan enable alone. Set after the base class, so
    // that its initialisation cannot overwrite them.
    v.inq_scan_window = 0x12;
    v.inq_scan_period = 0x1000;
    v.page_scan_window = 0x12;
    v.page_scan_period = 0x800;
  }
};

TEST_P(ScanTest, ArgumentsGiveTheseCommandsOrThisRefusal) {
  const ScanRow& row = GetParam();
  Btu([&] {
    const uint8_t r = row.call == Call::kDisc ? BTM_SetDiscoverability(row.mode, row.window, row.interval)
                                              : BTM_SetConnectability(row.mode, row.window, row.interval);
    // The result is checked together with the commands below, because a refused row must also
    // leave the command list empty.
    EXPECT_EQ(r, row.result);
  });
  std::vector<std::string> want;
  for (const std::string& c : row.commands) want.push_back(H(c));
  EXPECT_EQ(Sent(), want);
}

// The parameter is a bit mask: 01 is inquiry scan, 02 is page scan, and 03 would be both.
const char* kScanOff = "1a0c 01 00";
const char* kScanPage = "1a0c 01 02";
const char* kScanInq = "1a0c 01 01";

// The window may be 0x11 to 0x1000, the interval 0x12 to 0x1000, and the window may not exceed the
// interval. The refused rows sit just outside: window 0x10, interval 0x11 and interval 0x1001.
// GeneralSameActivity repeats the values from InitStack, so its 1e0c command is absent although
// the access code and scan enable are still written. NonDiscoverable writes no access code but
// does write the default activity.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanTest,
    ::testing::Values(
        ScanRow{"GeneralWithDefaults", Call::kDisc, 2, 0, 0, BTM_SUCCESS,
                {"3a0c 04 01 338b9e (GIAC)", "1e0c 04 0008 (interval) 1200 (window)", kScanInq}},
        ScanRow{"GeneralSameActivityIsNotRewritten", Call::kDisc, 2, 0x12, 0x1000, BTM_SUCCESS,
                {"3a0c 04 01 338b9e", kScanInq}},
        ScanRow{"LimitedWritesBothCodesLimitedFirst", Call::kDisc, 1, 0, 0, BTM_SUCCESS,
                {"3a0c 07 02 008b9e (LIAC) 338b9e (GIAC)", "1e0c 04 0008 1200", kScanInq,
                 "240c 03 002000 (class: limited discoverable)"}},
        ScanRow{"NonDiscoverable", Call::kDisc, 0, 0, 0, BTM_SUCCESS, {"1e0c 04 0008 1200", kScanOff}},
        ScanRow{"EdgesAccepted", Call::kDisc, 2, 0x11, 0x1000, BTM_SUCCESS,
                {"3a0c 04 01 338b9e", "1e0c 04 0010 1100", kScanInq}},
        ScanRow{"DiscModeAboveGeneral", Call::kDisc, 3, 0, 0, BTM_ILLEGAL_VALUE, {}},
        ScanRow{"DiscWindowBelowMinimum", Call::kDisc, 2, 0x10, 0x800, BTM_ILLEGAL_VALUE, {}},
        ScanRow{"DiscWindowAboveMaximum", Call::kDisc, 2, 0x1001, 0x1001, BTM_ILLEGAL_VALUE, {}},
        ScanRow{"DiscIntervalBelowMinimum", Call::kDisc, 2, 0x11, 0x11, BTM_ILLEGAL_VALUE, {}},
        ScanRow{"DiscIntervalAboveMaximum", Call::kDisc, 2, 0x12, 0x1001, BTM_ILLEGAL_VALUE, {}},
        ScanRow{"DiscWindowLargerThanInterval", Call::kDisc, 1, 0x200, 0x100, BTM_ILLEGAL_VALUE, {}},
        ScanRow{"ConnectableWithDefaults", Call::kConn, 1, 0, 0, BTM_SUCCESS, {kScanPage}},
        ScanRow{"ConnectableNewActivity", Call::kConn, 1, 0x24, 0x400, BTM_SUCCESS,
                {"1c0c 04 0004 (interval) 2400 (window)", kScanPage}},
        ScanRow{"NonConnectable", Call::kConn, 0, 0, 0, BTM_SUCCESS, {kScanOff}},
        ScanRow{"ConnModeAboveConnectable", Call::kConn, 2, 0, 0, BTM_ILLEGAL_VALUE, {}},
        ScanRow{"ConnWindowBelowMinimum", Call::kConn, 1, 0x10, 0x800, BTM_ILLEGAL_VALUE, {}},
        ScanRow{"ConnIntervalAboveMaximum", Call::kConn, 1, 0x12, 0x1001, BTM_ILLEGAL_VALUE, {}},
        ScanRow{"ConnWindowLargerThanInterval", Call::kConn, 1, 0x801, 0x800, BTM_ILLEGAL_VALUE, {}}),
    [](const ::testing::TestParamInfo<ScanRow>& info) { return std::string(info.param.name); });

// Uses the fixture without a table row, so GetParam() must not be called here or in the tests
// below.
TEST_F(ScanTest, BothScansFollowTheOtherStoredModeAndLimitedBitComesBackOff) {
  Btu([] {
    EXPECT_EQ(BTM_SetConnectability(1, 0, 0), BTM_SUCCESS);
    EXPECT_EQ(BTM_SetDiscoverability(1, 0, 0), BTM_SUCCESS);
  });
  // Page scan is already on when discoverability is set, so the scan enable becomes 02 | 01 = 03
  // and not 01. The limited mode also sets its bit in the class of device.
  EXPECT_EQ(Sent(), (std::vector<std::string>{H(kScanPage), H("3a0c 07 02 008b9e 338b9e"), H("1e0c 04 0008 1200"),
                                              H("1a0c 01 03"), H("240c 03 002000")}));
  Btu([] {
    // Window 0x12 and interval 0x800 are what the previous call stored, so no activity command
    // follows; leaving limited mode writes the class again with the bit cleared.
    EXPECT_EQ(BTM_SetDiscoverability(2, 0x12, 0x800), BTM_SUCCESS);
    // Null pointers are accepted when only the mode is wanted.
    EXPECT_EQ(BTM_ReadDiscoverability(nullptr, nullptr), 2);
    uint16_t w = 0, i = 0;
    EXPECT_EQ(BTM_ReadConnectability(&w, &i), 1);
    EXPECT_EQ(w, 0x12);
    EXPECT_EQ(i, 0x800);
  });
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("3a0c 04 01 338b9e"), H("1a0c 01 03"), H("240c 03 000000")}));
}

TEST_F(ScanTest, ScanModesNeedTheDeviceFarEnoughUp) {
  Btu([] {
    // In this state the two scan calls answer BTM_DEV_RESET while the inquiry mode call answers
    // BTM_WRONG_MODE, and none of them sends anything.
    btm_cb.devcb.state = BTM_DEV_STATE_WAIT_AFTER_RESET;
    EXPECT_EQ(BTM_SetDiscoverability(2, 0, 0), BTM_DEV_RESET);
    EXPECT_EQ(BTM_SetConnectability(1, 0, 0), BTM_DEV_RESET);
    EXPECT_EQ(BTM_SetInquiryMode(2), BTM_WRONG_MODE);
  });
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ScanTest, InquiryModeAndScanTypesNeedTheirFeatures) {
  Btu([] {
    EXPECT_EQ(BTM_SetInquiryMode(3), BTM_ILLEGAL_VALUE);
    EXPECT_EQ(BTM_SetInquiryMode(2), BTM_SUCCESS);
    EXPECT_EQ(BTM_SetPageScanType(1), BTM_SUCCESS);
    EXPECT_EQ(BTM_SetPageScanType(1), BTM_SUCCESS);  // stored: nothing sent
    EXPECT_EQ(BTM_SetInquiryScanType(2), BTM_ILLEGAL_VALUE);
    // Cleared after the successful calls, so the same BTM_SetInquiryMode(2) that worked above is
    // now refused because of the features.
    btm_cb.devcb.local_features[3] = 0x00;  // no RSSI results, no interlaced scans
    btm_cb.devcb.local_features[6] = 0x00;  // no extended inquiry response
    EXPECT_EQ(BTM_SetInquiryMode(1), BTM_MODE_UNSUPPORTED);
    EXPECT_EQ(BTM_SetInquiryMode(2), BTM_MODE_UNSUPPORTED);
    EXPECT_EQ(BTM_SetInquiryScanType(1), BTM_MODE_UNSUPPORTED);
    // The accepted range is -70 to 20, and both neighbours, -71 and 21, are refused.
    EXPECT_EQ(BTM_WriteInquiryTxPower(-71), BTM_ILLEGAL_VALUE);
    EXPECT_EQ(BTM_WriteInquiryTxPower(21), BTM_ILLEGAL_VALUE);
    EXPECT_EQ(BTM_WriteInquiryTxPower(-70), BTM_SUCCESS);
  });
  // Three commands remain from all the calls: the refused ones and the repeated page scan type
  // sent nothing. As a signed byte, -70 is 256 - 70 = 186, or 0xba.
  EXPECT_EQ(Sent(), (std::vector<std::string>{H("450c 01 02"), H("470c 01 01"), H("590c 01 ba (-70 dBm)")}));
}

}  // namespace
}  // namespace btm_test
