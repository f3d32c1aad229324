// Test mode's byte layouts: the framework's 23-byte transmit/receive request
// read field by field, carried through the APPL message record unchanged,
// the test state each mode word names, and no vendor command for a state
// that is no radio test.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "adaptation/btapp/zml_test.h"

namespace {

// mode 0x41, byte 4 = 0x7E, address 55:44:33:22:11:00 least significant
// first, u16 0xABCD, bytes 13..20 = 11..88, u16 0x0102.
const std::vector<uint8_t> kRequest = {0x41, 0x00, 0x00, 0x00, 0x7E, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xCD,
                                       0xAB, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x02, 0x01};

TEST(ZmlTestLayout, RequestIsReadFieldByFieldAndSurvivesTheMessageRecord) {
  tZML_TST_TXRX_REC rec{};
  ASSERT_TRUE(zml_tst_parse_txrx(kRequest.data(), kRequest.size(), &rec));
  EXPECT_EQ(rec.mode, 0x41u);
  EXPECT_EQ(rec.b4, 0x7E);
  const uint8_t peer[BD_ADDR_LEN] = {0x55, 0x44, 0x33, 0x22, 0x11, 0x00};  // most significant first
  EXPECT_EQ(std::vector<uint8_t>(rec.peer, rec.peer + BD_ADDR_LEN), std::vector<uint8_t>(peer, peer + BD_ADDR_LEN));
  EXPECT_EQ(rec.w11, 0xABCD);
  EXPECT_EQ(rec.b[0], 0x11);
  EXPECT_EQ(rec.b[7], 0x88);
  EXPECT_EQ(rec.w21, 0x0102);

  uint8_t msg[ZML_TST_TXRX_MSG_LEN];
  zml_tst_pack_txrx(rec, msg);
  // The record's offsets: address most significant first at 5, the first
  // u16 at 12, the request's bytes 13 to 20 at 14.
  EXPECT_EQ(msg[5], 0x55);
  EXPECT_EQ(msg[10], 0x00);
  EXPECT_EQ(msg[12], 0xCD);
  EXPECT_EQ(msg[14], 0x11);
  EXPECT_EQ(msg[22], 0x02);
  tZML_TST_TXRX_REC back{};
  ASSERT_TRUE(zml_tst_unpack_txrx(msg, sizeof msg, &back));
  uint16_t op1 = 0, op2 = 0;
  uint8_t p1[ZML_TST_VSC_MAX_PARAMS], p2[ZML_TST_VSC_MAX_PARAMS];
  const size_t n1 = zml_tst_vsc_params(ZML_TST_ST_RX_TEST, rec, &op1, p1);
  const size_t n2 = zml_tst_vsc_params(ZML_TST_ST_RX_TEST, back, &op2, p2);
  EXPECT_EQ(n1, 14u);
  EXPECT_EQ(std::vector<uint8_t>(p1, p1 + n1), std::vector<uint8_t>(p2, p2 + n2));
  EXPECT_EQ(op2, ZML_TST_VSC_RX_TEST);
}

TEST(ZmlTestLayout, ShortRequestsAndRecordsAreRefused) {
  tZML_TST_TXRX_REC rec{};
  EXPECT_FALSE(zml_tst_parse_txrx(kRequest.data(), kRequest.size() - 1, &rec));
  uint8_t msg[ZML_TST_TXRX_MSG_LEN] = {};
  EXPECT_FALSE(zml_tst_unpack_txrx(msg, sizeof msg - 1, &rec));
}

TEST(ZmlTestLayout, ModeWordsNameTheirStatesAndOnlyRadioTestsHaveACommand) {
  struct Case {
    uint32_t mode;
    uint8_t state;
    size_t params;  // vendor parameter bytes for kRequest's fields (byte 15 is not 1, byte 18 above 7), 0: none
  };
  const Case cases[] = {
      {0x01, ZML_TST_ST_IDLE, 0},     {0x11, ZML_TST_ST_DUT, 0},     {0x21, ZML_TST_ST_TX_CARRIER, 2},
      {0x31, ZML_TST_ST_TX_TEST, 14}, {0x41, ZML_TST_ST_RX_TEST, 14}, {0x51, ZML_TST_ST_COUNT, 0},
      {0xFFFFFFF1u, ZML_TST_ST_COUNT, 0},
  };
  tZML_TST_TXRX_REC rec{};
  ASSERT_TRUE(zml_tst_parse_txrx(kRequest.data(), kRequest.size(), &rec));
  for (const Case& c : cases) {
    EXPECT_EQ(zml_tst_state_of_mode(c.mode), c.state) << std::hex << c.mode;
    uint16_t op = 0xFFFF;
    uint8_t p[ZML_TST_VSC_MAX_PARAMS];
    EXPECT_EQ(zml_tst_vsc_params(c.state, rec, &op, p), c.params) << std::hex << c.mode;
    if (c.params == 0) {
      EXPECT_EQ(op, 0) << std::hex << c.mode;
    }
    if (c.state < ZML_TST_ST_COUNT) {
      EXPECT_EQ(zml_state_to_mode_map[c.state], c.mode);
    }
  }
}

}  // namespace
