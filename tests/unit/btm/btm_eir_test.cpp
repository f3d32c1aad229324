// Extended inquiry response: the element walk, the service mask built from
// received data (16-, 32- and 128-bit lists, complete and incomplete, the
// base-UUID normalisation), truncated and overlong elements, and the UUID
// list and service helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/btm/btm_cb.h"
#include "tests/support/hci_packets.h"

namespace {

using zml::test::Bytes;
using zml::test::Hex;

struct EirRow {
  const char* name;
  const char* eir;                 // received data
  // Given in the order of BTM_EIR_UUID_LKUP_TBL, not of the data, because the test collects them
  // by walking that table. Complete16 carries 0x1106 before 0x1105 but expects 0x1105 first.
  std::vector<uint16_t> services;  // bits set in the mask, in table order
  // Expected eir_complete_list. In the rows it is 1 only where a complete 16-bit list (type 03)
  // was read; the complete 32-bit and 128-bit lists leave it 0.
  uint8_t complete;
};

class EirParseTest : public ::testing::TestWithParam<EirRow> {};

TEST_P(EirParseTest, ServiceMaskFromReceivedData) {
  const EirRow& row = GetParam();
  const Bytes eir = Hex(row.eir);
  tBTM_INQ_RESULTS res{};
  btm_set_eir_uuid(eir.data(), eir.size(), &res);
  std::vector<uint16_t> got;
  for (uint16_t u : BTM_EIR_UUID_LKUP_TBL)
    if (BTM_HasEirService(res.eir_uuid, u)) got.push_back(u);
  EXPECT_EQ(got, row.services);
  EXPECT_EQ(res.eir_complete_list, row.complete);
}

// An element is a length, a type and data, the length counting the type but not itself.
// TruncatedUuidIsIgnored has length 4, so three data bytes: one UUID and a stray 06 that is
// dropped. ElementRunningPastTheDataEndsTheWalk claims 9 bytes with only 3 left, so its 0x1106 is
// not taken while the earlier 0x1105 stays. For 128-bit UUIDs the last four bytes, little-endian,
// must fit 16 bits once the rest matches the base: 0e110000 is 0x110E, while 0e110100 is 0x1110E
// and sets nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, EirParseTest,
    ::testing::Values(
        EirRow{"Complete16", "05 03 0611 (OPP server? 0x1106) 0511 (0x1105)", {0x1105, 0x1106}, 1},
        EirRow{"Incomplete16", "03 02 1e11 (HFP 0x111e)", {0x111E}, 0},
        EirRow{"CompleteWinsOverIncomplete", "03 02 0111 03 03 0211", {0x1102}, 1},
        EirRow{"Complete32SkipsZeroAndLargeValues",
               "0d 05 0b110000 (0x110b) 00000000 (zero) 0b110100 (above 16 bits)", {0x110B}, 0},
        EirRow{"Incomplete32", "05 04 0a110000", {0x110A}, 0},
        EirRow{"Complete128OnTheBaseUuid", "11 07 fb349b5f80000080001000000e110000", {0x110E}, 0},
        EirRow{"Incomplete128NotOnTheBase", "11 06 fb349b5f80000080001000010e110000", {}, 0},
        EirRow{"Base128WithHighBytesIsNot16Bit", "11 07 fb349b5f80000080001000000e110100", {}, 0},
        EirRow{"NameThenList", "05 09 41424344 (name ABCD) 03 03 1f11", {0x111F}, 1},
        EirRow{"ZeroLengthEndsTheWalk", "00 03 03 0611", {}, 0},
        EirRow{"ElementRunningPastTheDataEndsTheWalk", "03 02 0511 09 03 0611", {0x1105}, 0},
        EirRow{"TruncatedUuidIsIgnored", "04 03 0511 06", {0x1105}, 1},
        EirRow{"UnknownUuidSetsNoBit", "03 03 ffee", {}, 1}),
    [](const ::testing::TestParamInfo<EirRow>& info) { return std::string(info.param.name); });

TEST(EirWalkTest, ElementWhoseTypeLiesBeyondTheAreaIsNotLookedAt) {
  // 240 bytes: one filler element of 239 bytes (length 238 = 0xEE, type
  // 0xFF, 237 data bytes) leaves one byte: a length with no type after it.
  Bytes eir(240, 0x00);
  eir[0] = 0xEE;
  eir[1] = 0xFF;
  // The last of the 240 bytes reads as a length of 3 whose type would sit at index 240, one past
  // the end.
  eir[239] = 0x03;
  uint8_t len = 0xAA;
  EXPECT_EQ(BTM_CheckEirData(eir.data(), 0x03, &len), nullptr);
  // Not found overwrites the 0xAA put in beforehand with 0. For the filler element below, the
  // reported length leaves out the type byte: 238 - 1 = 237 = 0xED.
  EXPECT_EQ(len, 0);
  EXPECT_NE(BTM_CheckEirData(eir.data(), 0xFF, &len), nullptr);
  EXPECT_EQ(len, 0xED);
}

TEST(EirWalkTest, UuidListsInTheirWidths) {
  Bytes eir(240, 0);
  const Bytes data = Hex("05 03 0611 0511  09 05 78563412 21436587  11 06 00112233445566778899aabbccddeeff");
  std::copy(data.begin(), data.end(), eir.begin());
  uint8_t num = 0;
  uint8_t list[64] = {};
  // The element holds two 16-bit UUIDs and there is room for one. The type still says complete, as
  // it describes the received element and not the cut.
  EXPECT_EQ(BTM_GetEirUuidList(eir.data(), 2, &num, list, 1), BTM_EIR_COMPLETE_16BITS_UUID_TYPE);
  EXPECT_EQ(num, 1) << "cut to the caller's room";
  uint16_t u16;
  std::memcpy(&u16, list, 2);
  EXPECT_EQ(u16, 0x1106);
  EXPECT_EQ(BTM_GetEirUuidList(eir.data(), 4, &num, list, 8), BTM_EIR_COMPLETE_32BITS_UUID_TYPE);
  ASSERT_EQ(num, 2);
  uint32_t u32[2];
  std::memcpy(u32, list, 8);
  EXPECT_EQ(u32[0], 0x12345678u);
  EXPECT_EQ(u32[1], 0x87654321u);
  EXPECT_EQ(BTM_GetEirUuidList(eir.data(), 16, &num, list, 8), BTM_EIR_MORE_128BITS_UUID_TYPE);
  ASSERT_EQ(num, 1);
  EXPECT_EQ(Bytes(list, list + 16), Hex("ffeeddccbbaa99887766554433221100")) << "most significant first";
  // 3 is not a UUID width, so the type is 0 and the count is set back to 0.
  EXPECT_EQ(BTM_GetEirUuidList(eir.data(), 3, &num, list, 8), 0);
  EXPECT_EQ(num, 0);
}

TEST(EirServiceTest, SupportedServicesStopAtTheRoomGiven) {
  uint32_t mask[2] = {};
  BTM_AddEirService(mask, 0x1101);
  BTM_AddEirService(mask, 0x111F);
  BTM_AddEirService(mask, 0x1402);  // bit 45, second word
  BTM_AddEirService(mask, 0xBEEF);  // not in the table: ignored
  uint8_t out[8] = {};
  uint8_t* p = out;
  uint8_t num = 0;
  // Three known services and room for two: the list is marked incomplete, and p moves on by two
  // bytes for each UUID written.
  EXPECT_EQ(BTM_GetEirSupportedServices(mask, &p, 2, &num), BTM_EIR_MORE_16BITS_UUID_TYPE);
  EXPECT_EQ(num, 2);
  EXPECT_EQ(p - out, 4);
  EXPECT_EQ(Bytes(out, out + 4), Hex("0111 1f11"));
  p = out;
  EXPECT_EQ(BTM_GetEirSupportedServices(mask, &p, 3, &num), BTM_EIR_COMPLETE_16BITS_UUID_TYPE);
  EXPECT_EQ(Bytes(out, out + 6), Hex("0111 1f11 0214"));
  BTM_RemoveEirService(mask, 0x111F);
  EXPECT_FALSE(BTM_HasEirService(mask, 0x111F));
  EXPECT_TRUE(BTM_HasEirService(mask, 0x1402));

  tBTM_INQ_RESULTS res{};
  res.eir_uuid[0] = mask[0];
  res.eir_uuid[1] = mask[1];
  EXPECT_EQ(BTM_HasInquiryEirService(&res, 0x1101), BTM_EIR_FOUND);
  EXPECT_EQ(BTM_HasInquiryEirService(&res, 0x1105), BTM_EIR_UNKNOWN) << "incomplete list";
  // A missing service proves something only when the list is complete, so the same query turns
  // from unknown into not found.
  res.eir_complete_list = TRUE;
  EXPECT_EQ(BTM_HasInquiryEirService(&res, 0x1105), BTM_EIR_NOT_FOUND);
}

}  // namespace
