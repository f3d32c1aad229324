// The vendor-specific command helpers: opcode and parameter bytes each one
// hands to the command flow, and what it returns.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "stack/btm/btm_api.h"
#include "tests/unit/bringup/bringup_fixture.h"
#include "transport/ksv_vsc.h"

namespace bringup_test {
namespace {

// Each table row pairs a helper call with the opcode, parameter bytes and return value it must
// produce. The parameterized test makes the call inside Btu, then drains the sent commands with
// TakeCommands and compares the single one it expects. No controller answer is fed back, so this
// empty callback serves only as a non-null argument. The attenuation table needs a filled struct
// and gets its own test.
void Done(tBTM_VSC_CMPL*) {}

struct HelperCase {
  const char* name;
  // Arguments are bound inside the row, so helpers with different signatures share one test body.
  std::function<uint8_t()> call;
  uint16_t opcode;
  Bytes params;
  // 1 in the rows that pass Done, 0 in the PCM mute rows, which pass no callback.
  uint8_t result;
};

class VscHelperTest : public BringupTest, public ::testing::WithParamInterface<HelperCase> {};

TEST_P(VscHelperTest, PacksItsParametersLittleEndian) {
  // 0xFF matches no row's expected result, so a call that never ran fails the comparison.
  uint8_t result = 0xFF;
  Btu([&] { result = GetParam().call(); });
  EXPECT_EQ(result, GetParam().result);
  const std::vector<Cmd> sent = TakeCommands();
  // Must stop the test here, because sent[0] on an empty vector is undefined behaviour.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, GetParam().opcode);
  EXPECT_EQ(sent[0].params, GetParam().params);
}

const uint8_t kFeatures[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kAddr[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
// The leading count claims 12 pairs and 24 bytes follow, one pair more than the helper is expected
// to send.
const uint8_t kReprog[] = {12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

// Address 0x85D00 goes out low byte first as 00 5D 08 00. Those 4 bytes plus 251 of data make 255,
// the most an HCI command's one-byte parameter length can express.
Bytes WriteRam300() {
  Bytes b = {0x00, 0x5D, 0x08, 0x00};
  for (int i = 0; i < 251; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}
uint8_t CallWriteRam300() {
  static uint8_t data[300];
  for (int i = 0; i < 300; ++i) data[i] = static_cast<uint8_t>(i);
  return ksv_vsc_write_ram(0x85D00, 300, data, Done);
}
// The count is lowered along with the data: 11, then 11 * 2 = 22 bytes.
Bytes Reprog11() {
  Bytes b = {11};
  for (int i = 1; i <= 22; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Helpers, VscHelperTest,
    ::testing::Values(
        HelperCase{"PeekBluerf", [] { return ksv_vsc_super_peek_bluerf(0x33, Done); }, 0xFC0A, {0x01, 0x33}, 1},
        HelperCase{"PokeBluerf", [] { return ksv_vsc_super_poke_bluerf(0x33, 0x44, Done); }, 0xFC0A,
                   {0x02, 0x33, 0x44}, 1},
        HelperCase{"PeekArmmem", [] { return ksv_vsc_super_peek_armmem(0x00200000, Done); }, 0xFC0A,
                   {0x04, 0x00, 0x00, 0x20, 0x00}, 1},
        HelperCase{"PokeArmmem", [] { return ksv_vsc_super_poke_armmem(0x00200000, 1, Done); }, 0xFC0A,
                   {0x05, 0x00, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00}, 1},
        HelperCase{"WriteLocalFeatures", [] { return ksv_vsc_write_local_features(kFeatures, Done); }, 0xFC0B,
                   {1, 2, 3, 4, 5, 6, 7, 8}, 1},
        HelperCase{"EncryptionKeySize", [] { return QRX7XX_set_encryption_key_size(0x1234, Done); }, 0xFC16,
                   {0x34, 0x12}, 1},
        HelperCase{"UartClock0SentAs1", [] { return QRX7XX_write_uart_clock_setting(0, Done); }, 0xFC45, {0x01}, 1},
        HelperCase{"UartClock3SentAs1", [] { return QRX7XX_write_uart_clock_setting(3, Done); }, 0xFC45, {0x01}, 1},
        HelperCase{"UartClock2", [] { return QRX7XX_write_uart_clock_setting(2, Done); }, 0xFC45, {0x02}, 1},
        HelperCase{"BdAddrAsGiven", [] { return QRX7XX_set_bd_addr(kAddr, Done); }, 0xFC01,
                   {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}, 1},
        HelperCase{"WriteRamCutTo251", CallWriteRam300, 0xFC4C, WriteRam300(), 1},
        HelperCase{"ReadRam", [] { return ksv_vsc_read_ram(0x85D00, 16, Done); }, 0xFC4D,
                   {0x00, 0x5D, 0x08, 0x00, 0x10}, 1},
        HelperCase{"RfReprogrammingAtMost11", [] { return QRX7XX_write_rf_reprogramming_table(kReprog, Done); },
                   0xFC3C, Reprog11(), 1},
        HelperCase{"PcmMuteWithoutCallback", [] { return QRX7XX_set_pcm_mute(TRUE, TRUE); }, 0xFC5E, {0x03}, 0},
        HelperCase{"PcmEnableOnly", [] { return QRX7XX_set_pcm_mute(TRUE, FALSE); }, 0xFC5E, {0x01}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BringupTest, RfAttenuationTableSendsBothListsAfterTheirCounts) {
  tKSV_RF_ATTEN_TABLE t{};
  // Counts are in entries of two bytes, so 2 and 1 here mean 4 and 2 bytes in the lists.
  t.num_a = 2;
  t.num_b = 1;
  const uint8_t a[] = {0x11, 0x12, 0x21, 0x22};
  const uint8_t b[] = {0x31, 0x32};
  std::memcpy(t.list_a, a, sizeof(a));
  std::memcpy(t.list_b, b, sizeof(b));
  Btu([&] { EXPECT_EQ(QRX7XX_write_rf_attenuation_table(&t, Done), 1); });
  const std::vector<Cmd> sent = TakeCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0xFC43);
  // List b follows directly after the counted part of list a, with no padding between them.
  EXPECT_EQ(sent[0].params, (Bytes{0x02, 0x01, 0x11, 0x12, 0x21, 0x22, 0x31, 0x32}));
}

}  // namespace
}  // namespace bringup_test
