// The FTP client adapter's request checks: each request's layout with its
// texts terminated inside the message and within the module's limits (a
// longer one refused, never cut into another name), and local paths taken
// inside the card folder without being cut short.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_ftc.h"
#include "app/ftc/bta_ftc_int.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a request body: the bytes of head, then each text followed by a zero byte. Texts({""},
// {1}) gives 1, 0 and Texts({"a", "b"}) gives 'a', 0, 'b', 0.
Bytes Texts(std::initializer_list<std::string> parts, Bytes head = {}) {
  for (const std::string& t : parts) {
    head.insert(head.end(), t.begin(), t.end());
    head.push_back(0);
  }
  return head;
}

// An accepted row fills a and b and leaves why null; a refused row does the reverse.
struct ReqCase {
  const char* name;
  uint16_t id;
  Bytes params;
  bool ok;
  const char* why;  // the reason of a refusal
  const char* a;    // first text of an accepted one
  const char* b;
};
void PrintTo(const ReqCase& c, std::ostream* os) { *os << c.name; }

class FtcRequestTest : public ::testing::TestWithParam<ReqCase> {};

TEST_P(FtcRequestTest, LayoutAndLengthsChecked) {
  const ReqCase& c = GetParam();
  tBTAPP_FTC_REQ q;
  const char* why = nullptr;
  const bool ok = btapp_ftc_parse(c.id, c.params.data(), static_cast<uint16_t>(c.params.size()), &q, &why);
  // When the outcome is not the expected one, the parser's own reason is printed with the failure.
  ASSERT_EQ(ok, c.ok) << (why ? why : "");
  if (!ok) {
    // The exact reason is compared, so a request refused by a different check than the intended
    // one still fails the test.
    EXPECT_STREQ(why, c.why);
    return;
  }
  // A request that carries no text must yield "" here and not a null pointer, since EXPECT_STREQ
  // tells the two apart.
  EXPECT_STREQ(q.p_a, c.a);
  EXPECT_STREQ(q.p_b, c.b);
}

// The four strings form two boundary pairs, the longest accepted length and one byte more. They
// live at namespace scope because rows keep c_str() pointers into them, which must stay valid
// while the tests run.
const std::string kName256(256, 'n');
const std::string kName257(257, 'n');
// The slash counts towards the length: 1 + 293 is 294 bytes, and the next constant has 295.
const std::string kPath294 = "/" + std::string(293, 'p');
const std::string kPath295 = "/" + std::string(294, 'p');

// Leftover and missing bytes get different reasons. A remove request holding "a" and "b" is "too
// long", as the second text follows a complete request, while a put request with one text reports
// "text without terminator", as its second text has no zero byte to find.
INSTANTIATE_TEST_SUITE_P(
    Requests, FtcRequestTest,
    ::testing::Values(
        ReqCase{"EnableEmpty", ZMLIF_FTC_ENABLE, {}, true, nullptr, "", ""},
        ReqCase{"EnableWithBytes", ZMLIF_FTC_ENABLE, {1}, false, "too long", nullptr, nullptr},
        ReqCase{"OpenAddress", ZMLIF_FTC_OPEN, {1, 2, 3, 4, 5, 6}, true, nullptr, "", ""},
        ReqCase{"OpenShort", ZMLIF_FTC_OPEN, {1, 2, 3, 4, 5}, false, "too short", nullptr, nullptr},
        ReqCase{"OpenLong", ZMLIF_FTC_OPEN, {1, 2, 3, 4, 5, 6, 7}, false, "too long", nullptr, nullptr},
        ReqCase{"ListCurrent", ZMLIF_FTC_LIST, Texts({""}), true, nullptr, "", ""},
        ReqCase{"ListNoText", ZMLIF_FTC_LIST, {}, false, "text without terminator", nullptr, nullptr},
        ReqCase{"MkdirUnterminated", ZMLIF_FTC_MKDIR, {'a', 'b'}, false, "text without terminator", nullptr,
                nullptr},
        ReqCase{"RemoveLongestName", ZMLIF_FTC_REMOVE, Texts({kName256}), true, nullptr, kName256.c_str(), ""},
        ReqCase{"RemoveNameTooLong", ZMLIF_FTC_REMOVE, Texts({kName257}), false, "text too long", nullptr, nullptr},
        ReqCase{"RemoveBytesAfterText", ZMLIF_FTC_REMOVE, Texts({"a", "b"}), false, "too long", nullptr, nullptr},
        ReqCase{"ChdirParent", ZMLIF_FTC_CHDIR, Texts({""}, {1}), true, nullptr, "", ""},
        ReqCase{"ChdirNoFlag", ZMLIF_FTC_CHDIR, {}, false, "too short", nullptr, nullptr},
        ReqCase{"PutBoth", ZMLIF_FTC_PUT, Texts({"a.bin", "b.bin"}), true, nullptr, "a.bin", "b.bin"},
        ReqCase{"PutLongestPath", ZMLIF_FTC_PUT, Texts({kPath294, ""}), true, nullptr, kPath294.c_str(), ""},
        ReqCase{"PutPathTooLong", ZMLIF_FTC_PUT, Texts({kPath295, ""}), false, "text too long", nullptr, nullptr},
        ReqCase{"PutNameMissing", ZMLIF_FTC_PUT, Texts({"a.bin"}), false, "text without terminator", nullptr,
                nullptr},
        ReqCase{"GetBoth", ZMLIF_FTC_GET, Texts({"r.bin", "l.bin"}), true, nullptr, "r.bin", "l.bin"},
        ReqCase{"GetLocalTooLong", ZMLIF_FTC_GET, Texts({"r.bin", kPath295}), false, "text too long", nullptr,
                nullptr},
        ReqCase{"AuthLongestPassword", ZMLIF_FTC_AUTH_RSP, Texts({std::string(16, 'k'), "Guest"}), true, nullptr,
                "kkkkkkkkkkkkkkkk", "Guest"},
        ReqCase{"AuthPasswordTooLong", ZMLIF_FTC_AUTH_RSP, Texts({std::string(17, 'k'), ""}), false,
                "text too long", nullptr, nullptr},
        ReqCase{"AnEvent", ZMLIF_FTC_PUT_EVT, {0}, false, "not a request", nullptr, nullptr}));

TEST(FtcLocalPathTest, RelativeInRootAbsoluteKeptTooLongRefused) {
  // One byte beyond the longest path leaves room for the terminator.
  char out[BTA_FTC_PATH_MAX + 1];
  ASSERT_TRUE(btapp_ftc_local_path("/mnt/sdcard", "a/b.bin", out, sizeof(out)));
  EXPECT_STREQ(out, "/mnt/sdcard/a/b.bin");
  ASSERT_TRUE(btapp_ftc_local_path("/mnt/sdcard", "/mnt/sdcard/x", out, sizeof(out)));
  EXPECT_STREQ(out, "/mnt/sdcard/x");
  // An empty name is refused instead of yielding the folder itself.
  EXPECT_FALSE(btapp_ftc_local_path("/mnt/sdcard", "", out, sizeof(out)));
  // "/mnt/sdcard/" and 282 bytes is the longest path the module takes.
  EXPECT_TRUE(btapp_ftc_local_path("/mnt/sdcard", std::string(282, 'x').c_str(), out, sizeof(out)));
  // "/mnt/sdcard/" has 12 characters, so 12 + 282 is 294 and fills the buffer up to its
  // terminator. The 283 bytes below would need one more and must be refused, not shortened.
  EXPECT_EQ(std::strlen(out), size_t{BTA_FTC_PATH_MAX});
  EXPECT_FALSE(btapp_ftc_local_path("/mnt/sdcard", std::string(283, 'x').c_str(), out, sizeof(out)));
}

}  // namespace
