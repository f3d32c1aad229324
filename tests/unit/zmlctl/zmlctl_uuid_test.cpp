// Service UUIDs as a person writes them on zmlctl's command line.
#include <gtest/gtest.h>

#include <string>

#include "tools/zmlctl/zmlctl_proto.h"

namespace zmlctl {
namespace {

struct UuidCase {
  const char* text;
  bool ok;
  uint16_t short16;    // 0: no short form
  const char* back;    // uuid_text of the parsed UUID
};

class UuidTextTest : public ::testing::TestWithParam<UuidCase> {};

TEST_P(UuidTextTest, ParsesAndWritesBack) {
  const UuidCase& c = GetParam();
  Uuid u;
  ASSERT_EQ(parse_uuid(c.text, &u), c.ok) << c.text;
  if (!c.ok) return;
  EXPECT_EQ(u.short16, c.short16);
  EXPECT_EQ(uuid_text(u), c.back);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UuidTextTest,
    ::testing::Values(UuidCase{"0x1101", true, 0x1101, "0x1101"}, UuidCase{"0XABCD", true, 0xABCD, "0xABCD"},
                      // The base UUID's 128-bit form of a short UUID is that short UUID.
                      UuidCase{"00001105-0000-1000-8000-00805f9b34fb", true, 0x1105, "0x1105"},
                      // Off the base UUID by one byte: a UUID of its own.
                      UuidCase{"00001105-0000-1000-8000-00805f9b34fc", true, 0, "00001105-0000-1000-8000-00805F9B34FC"},
                      UuidCase{"9a3f0c21-5b7e-4d11-a6c2-3e8f00d1e5b7", true, 0, "9A3F0C21-5B7E-4D11-A6C2-3E8F00D1E5B7"},
                      UuidCase{"0x0", false, 0, ""}, UuidCase{"0x10000", false, 0, ""}, UuidCase{"4353", false, 0, ""},
                      UuidCase{"00000000-0000-0000-0000-000000000000", false, 0, ""},
                      UuidCase{"9a3f0c21-5b7e-4d11-a6c2-3e8f00d1e5b", false, 0, ""},
                      UuidCase{"9a3f0c21-5b7e-4d11-a6c2-3e8f00d1e5bg", false, 0, ""},
                      UuidCase{"9a3f0c215b7e-4d11-a6c2-3e8f00d1e5b77", false, 0, ""}));

TEST(UuidBytes, TheLongFormIsMostSignificantByteFirst) {
  Uuid u;
  ASSERT_TRUE(parse_uuid("0x1101", &u));
  const uint8_t want[16] = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00,
                            0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  EXPECT_EQ(std::string(u.be, u.be + 16), std::string(want, want + 16));
}

}  // namespace
}  // namespace zmlctl
