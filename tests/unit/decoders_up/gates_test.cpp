// The upper-layer decoders behind their trace gates: which protocol-trace
// levels reach each decoder, the inner mask that three of them do not test,
// HID decoded at every level that turns tracing on, and the 100-byte limit
// of AVDTP.
#include <gtest/gtest.h>

#include "decoders/ksv_disp.h"
#include "main/trace.h"
#include "tests/unit/decoders_up/log_capture.h"

namespace decoders_up_test {
namespace {

struct GateRow {
  const char* gate;
  Bytes frame;
  Call call;
  bool at_level_2;  // decoded with HCI-only tracing
  bool at_level_3;
  uint16_t layer_specific = 0;
};

uint8_t g_peer[6] = {0, 1, 2, 3, 4, 5};

std::vector<GateRow> Rows() {
  return {
      {"DispL2CCmd", {0x01, 0x20, 0x0A, 0x00, 0x06, 0x00, 0x01, 0x00, 0x0A, 0x01, 0x02, 0x00, 0x02, 0x00},
       [](BT_HDR* p) { DispL2CCmd(p, DISP_DIR_RCVD); }, false, true},
      {"DispRFCOMMFrame", {0x03, 0x3F, 0x01, 0x1C}, [](BT_HDR* p) { DispRFCOMMFrame(p, DISP_DIR_RCVD); }, false, true},
      {"DispSdp", {0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03}, [](BT_HDR* p) { DispSdp(p, DISP_DIR_RCVD, FALSE); },
       false, true},
      {"DispSdpFullList", {0x35, 0x03, 0x09, 0x00, 0x01},
       [](BT_HDR* p) { DispSdpFullList(bt_hdr_payload(p), p->len, DISP_DIR_RCVD); }, true, true},
      {"DispTcsMsg", {0x05, 0xA1}, [](BT_HDR* p) { DispTcsMsg(p, DISP_DIR_SENT); }, false, true},
      {"DispObxMsg", {0xA0, 0x00, 0x03}, [](BT_HDR* p) { DispObxMsg(p, 0x80 | 12); }, false, true},
      {"DispAMPFrame", {0x05, 0x01, 0x00, 0x00}, [](BT_HDR* p) { DispAMPFrame(p, DISP_DIR_RCVD, g_peer); }, false,
       true},
      {"DispBnep", {0x01, 0x04, 0x00, 0x00}, [](BT_HDR* p) { DispBnep(p, DISP_DIR_RCVD); }, false, true},
      {"DispAvct", {0x00, 0x11, 0x0E, 0x00, 0x48, 0x7C, 0x44, 0x00}, [](BT_HDR* p) { DispAvct(p, DISP_DIR_SENT); },
       false, true},
      {"DispAvdtMsg", {0x10, 0x02, 0x04}, [](BT_HDR* p) { DispAvdtMsg(p, DISP_DIR_SENT); }, false, true},
      {"DispHidFrame", {0x00}, [](BT_HDR* p) { DispHidFrame(p, DISP_DIR_RCVD, TRUE); }, true, true},
  };
}

class UpperGates : public ::testing::Test {
 protected:
  void TearDown() override { KSV_SetProtocolTrace(0); }
};

TEST_F(UpperGates, LevelsReachTheDecoders) {
  for (const GateRow& row : Rows()) {
    SCOPED_TRACE(row.gate);
    KSV_SetProtocolTrace(3);
    EXPECT_EQ(!Decode(row.frame, row.call, row.layer_specific).empty(), row.at_level_3);
    KSV_SetProtocolTrace(2);
    EXPECT_EQ(!Decode(row.frame, row.call, row.layer_specific).empty(), row.at_level_2);
    KSV_SetProtocolTrace(0);
    EXPECT_TRUE(Decode(row.frame, row.call, row.layer_specific).empty());
  }
}

TEST_F(UpperGates, AvdtpPacketsLongerThan100BytesAreNotDecoded) {
  KSV_SetProtocolTrace(3);
  // A media packet without an adaptation-layer header: RTP header, then payload.
  Bytes media = {0x80, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};
  media.resize(100, 0x55);
  const auto gate = [](BT_HDR* p) { DispAvdtMsg(p, DISP_DIR_SENT); };
  EXPECT_FALSE(Decode(media, gate, 1).empty());
  media.push_back(0x55);
  EXPECT_TRUE(Decode(media, gate, 1).empty());
}

}  // namespace
}  // namespace decoders_up_test
