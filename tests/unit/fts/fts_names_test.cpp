// The file-transfer server's refusal of peer names that would not stay one
// plain name inside the current folder, its file-status answers, and the
// adapter's access-request layout byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_fts.h"
#include "app/fts/bta_fts_int.h"

namespace {

// The name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores; text is what the check is given and plain the answer it must return.
struct NameCase {
  const char* name;
  const char* text;
  bool plain;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class FtsNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(FtsNameTest, OnlyPlainNamesJoinTheFolder) {
  EXPECT_EQ(bta_fts_name_is_plain(GetParam().text) == TRUE, GetParam().plain) << GetParam().text;
}

// The Unicode literal is split because a hex escape takes every hex digit that follows: joined,
// the b of "bung" would be read into \x9c. "a..b" passes while ".." fails, so dots are refused
// only when they make up the whole name.
INSTANTIATE_TEST_SUITE_P(Names, FtsNameTest,
                         ::testing::Values(NameCase{"Plain", "file.txt", true},
                                           NameCase{"Unicode", "\xc3\x9c" "bung.txt", true},
                                           NameCase{"MarkupCharacters", "a&b<c>.txt", true},
                                           NameCase{"DotsInside", "a..b", true},
                                           NameCase{"Empty", "", false},
                                           NameCase{"Dot", ".", false},
                                           NameCase{"DotDot", "..", false},
                                           NameCase{"UpAndOut", "../x", false},
                                           NameCase{"Absolute", "/etc/passwd", false},
                                           NameCase{"Separator", "a/b", false},
                                           NameCase{"Backslash", "a\\b", false},
                                           NameCase{"ControlCharacter", "a\nb", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The codes are OBEX responses without the final bit, so success is 0x20 and not 0xA0. The end of
// a directory shares 0x50 with a general failure.
TEST(FtsStatusTest, FileStatusesMapToTheirResponses) {
  EXPECT_EQ(bta_fts_fs_status_to_obx(BTA_FS_CO_OK), 0x20);
  EXPECT_EQ(bta_fts_fs_status_to_obx(BTA_FS_CO_FAIL), 0x50);
  EXPECT_EQ(bta_fts_fs_status_to_obx(BTA_FS_CO_EACCES), 0x41);
  EXPECT_EQ(bta_fts_fs_status_to_obx(BTA_FS_CO_ENOTEMPTY), 0x4C);
  EXPECT_EQ(bta_fts_fs_status_to_obx(BTA_FS_CO_EODIR), 0x50);
}

TEST(FtsAdapterTest, AccessRequestLayout) {
  tBTA_FTS_ACCESS acc{};
  char path[] = "/mnt/sdcard/a.txt";
  acc.p_name = path;
  acc.size = 0x01020304;
  acc.oper = BTA_FT_OPER_PUT;
  const uint8_t addr[6] = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
  std::memcpy(acc.bd_addr, addr, 6);
  // A name longer than the field, with a multi-byte letter cut by it.
  std::string dev(31, 'n');
  // The 31 one-byte letters fill offsets 12 to 42, so the first byte of this two-byte letter would
  // land on 43, the last byte before the path. That byte must come out as 0.
  dev += "\xc3\x9c";
  std::snprintf(acc.dev_name, sizeof(acc.dev_name), "%s", dev.c_str());
  uint8_t out[128];
  const uint16_t n = btapp_fts_build_access(out, sizeof(out), &acc);
  // The path starts at 44 and sizeof counts its NUL, so n is 44 + 18 = 62. That is why the 50-byte
  // buffer below yields 0 and not a shortened path.
  ASSERT_EQ(n, 44 + sizeof(path));
  EXPECT_EQ(out[0], BTA_FT_OPER_PUT);
  EXPECT_EQ(out[1], 0);
  // The size goes out low byte first: 0x01020304 becomes 04 03 02 01.
  EXPECT_EQ(std::vector<uint8_t>(out + 2, out + 6), (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(std::vector<uint8_t>(out + 6, out + 12), std::vector<uint8_t>(addr, addr + 6));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 12), 31), std::string(31, 'n'));
  EXPECT_EQ(out[12 + 31], 0) << "the cut letter is not sent half";
  EXPECT_STREQ(reinterpret_cast<char*>(out + 44), path);
  // No room: nothing.
  EXPECT_EQ(btapp_fts_build_access(out, 50, &acc), 0);
}

}  // namespace
