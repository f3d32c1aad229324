// UTF-8 <-> UTF-16 conversion with fixed capacities, surrogate pairs and
// malformed input, and the Latin-1 copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/obex/obx_api.h"

namespace {

// One row of the UTF-8 to UTF-16 table. The length of units is also the expected return value, so
// the count includes the terminator and is 0 when the capacity is 0.
struct To16Case {
  const char* name;
  std::string utf8;
  uint16_t capacity;
  std::vector<uint16_t> units;  // terminator included
};

class Utf8To16 : public ::testing::TestWithParam<To16Case> {};

TEST_P(Utf8To16, ProducesUnitsWithinCapacity) {
  const To16Case& c = GetParam();
  // The two extra units past the stated capacity keep a marker value, so a write just beyond the
  // limit shows up as a changed marker and still lands inside the vector.
  std::vector<uint16_t> out(c.capacity + 2, 0xEEEE);
  const uint16_t n = utfc_8_to_16(out.data(), c.capacity, reinterpret_cast<const uint8_t*>(c.utf8.c_str()));
  ASSERT_EQ(n, c.units.size());
  for (size_t i = 0; i < c.units.size(); ++i) EXPECT_EQ(out[i], c.units[i]) << "unit " << i;
  for (size_t i = c.capacity; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEEEE) << "written past capacity at " << i;
}

// In PairNeverSplit, 'a' takes one of three units, and the pair plus the terminator would need
// three more, so the output ends after 'a' with a count of 2. A character placed right after a hex
// escape must not be a hex digit, or the escape would absorb it.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8To16,
    ::testing::Values(
        To16Case{"Ascii", "A", 2, {0x0041, 0x0000}},
        To16Case{"CapacityOneOnlyTerminator", "A", 1, {0x0000}},
        To16Case{"CapacityZeroWritesNothing", "A", 0, {}},
        To16Case{"TwoByte", "\xC3\xA9", 4, {0x00E9, 0x0000}},
        To16Case{"ThreeByte", "\xE2\x82\xAC", 4, {0x20AC, 0x0000}},
        To16Case{"FourByteSurrogatePair", "\xF0\x9F\x98\x80", 3, {0xD83D, 0xDE00, 0x0000}},
        To16Case{"PairNeverSplit", "a\xF0\x9F\x98\x80", 3, {0x0061, 0x0000}},
        To16Case{"SurrogateInUtf8Dropped", "\xED\xA0\x80z", 4, {0x007A, 0x0000}},
        To16Case{"StrayContinuationSkipped", "\x80q", 4, {0x0071, 0x0000}},
        To16Case{"TruncatedSequenceEnds", "b\xE2\x82", 4, {0x0062, 0x0000}},
        To16Case{"CapacityCutsText", "abcdef", 4, {0x61, 0x62, 0x63, 0x0000}}),
    [](const auto& info) { return info.param.name; });

// The count convention differs from To16Case: size includes room for the terminator, but bytes and
// the return value leave it out. SizeCutsText converts three units with size 3 and expects two
// bytes.
struct To8Case {
  const char* name;
  std::vector<uint16_t> units;
  uint16_t size;
  std::vector<uint8_t> bytes;  // without the terminator
};

class Utf16To8 : public ::testing::TestWithParam<To8Case> {};

TEST_P(Utf16To8, ProducesBytesWithinSize) {
  const To8Case& c = GetParam();
  std::vector<uint8_t> out(c.size + 2, 0xEE);
  const uint16_t n = utfc_16_to_8(out.data(), c.size, c.units.data(), static_cast<uint16_t>(c.units.size()));
  ASSERT_EQ(n, c.bytes.size());
  for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(out[i], c.bytes[i]) << "byte " << i;
  // With size 0 not even a terminator may be written; the marker loop below covers that case.
  if (c.size) {
    EXPECT_EQ(out[n], 0) << "terminator";
  }
  for (size_t i = c.size; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "written past size at " << i;
}

// In NoRoomForMultiByte, 'a' takes one of three bytes and the terminator another, which leaves one
// byte for a three-byte character, so that character is dropped whole.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf16To8,
    ::testing::Values(To8Case{"Pair", {0xD83D, 0xDE00}, 8, {0xF0, 0x9F, 0x98, 0x80}},
                      // A lone high surrogate goes alone: the character after it stays.
                      To8Case{"LoneHighDroppedNextKept", {0xD83D, 0x0041}, 8, {0x41}},
                      To8Case{"LoneHighBeforeAPair", {0xD83D, 0xD83D, 0xDE00}, 8, {0xF0, 0x9F, 0x98, 0x80}},
                      To8Case{"LoneLowEncodedAsIs", {0xDC00}, 8, {0xED, 0xB0, 0x80}},
                      To8Case{"HighAsLastUnitEnds", {0x0061, 0xD83D}, 8, {0x61}},
                      To8Case{"SizeCutsText", {0x61, 0x62, 0x63}, 3, {0x61, 0x62}},
                      To8Case{"NoRoomForMultiByte", {0x61, 0x20AC}, 3, {0x61}},
                      To8Case{"ZeroUnitEnds", {0x61, 0x0000, 0x62}, 8, {0x61}},
                      To8Case{"TwoByte", {0x00E9}, 8, {0xC3, 0xA9}},
                      To8Case{"SizeZero", {0x61}, 0, {}}),
    [](const auto& info) { return info.param.name; });

TEST(Utf, RoundTripOfMixedText) {
  const char* text = "Foto \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80.jpg";
  uint16_t u16[64];
  const uint16_t n = utfc_8_to_16(u16, 64, reinterpret_cast<const uint8_t*>(text));
  uint8_t back[128];
  // n counts the terminator, so the zero unit is passed in as well; conversion stops there and m
  // covers the text alone. For this text n is 18 and m is 23.
  const uint16_t m = utfc_16_to_8(back, sizeof back, u16, n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), m), text);
}

// The return value counts a terminator whether or not one was written: "ab" with room for 8 and
// "abcd" cut at 2 both give 3. A caller can't tell from it that the output is terminated.
TEST(Latin1, CharToWcharCountsAndTerminator) {
  uint16_t w[8];
  std::fill(std::begin(w), std::end(w), 0xEEEE);
  EXPECT_EQ(OBX_CharToWchar(w, "ab", 8), 3);
  EXPECT_EQ(w[0], 'a');
  EXPECT_EQ(w[2], 0);
  // Refilled because the first call left a zero in w[2], which would hide whether the cut copy
  // writes there.
  std::fill(std::begin(w), std::end(w), 0xEEEE);
  EXPECT_EQ(OBX_CharToWchar(w, "abcd", 2), 3);  // cut at the count: no terminator written
  EXPECT_EQ(w[2], 0xEEEE);
  EXPECT_EQ(OBX_CharToWchar(w, "ab", 0), 1);
  EXPECT_EQ(OBX_CharToWchar(nullptr, "ab", 2), 0);
}

// One unit above 0xFF empties the whole result; the valid letters around it are not kept.
TEST(Latin1, WcharToCharDropsTextOutsideLatin1) {
  char a[8] = "zzzzzzz";
  const uint16_t mixed[] = {0x0061, 0x0100, 0x0062, 0};
  OBX_WcharToChar(a, mixed, 8);
  EXPECT_STREQ(a, "");
  // 0x00E9 fits Latin-1 and becomes the single byte 0xE9, unlike the two bytes utfc_16_to_8 gives
  // for it.
  const uint16_t plain[] = {0x0061, 0x00E9, 0};
  OBX_WcharToChar(a, plain, 8);
  EXPECT_STREQ(a, "a\xE9");
}

}  // namespace
