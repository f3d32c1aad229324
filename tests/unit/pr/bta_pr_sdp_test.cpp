// Printing module: document formats read from a basic-printing record's
// text and an object-push record's list, and the IEEE 1284 device id.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/pr/bta_pr_int.h"
#include "kernel/gki.h"
#include "tests/support/pool_check.h"

namespace {

using zml::test::KernelTest;

class PrFormats : public KernelTest {
 protected:
  void TearDown() override {
    if (bta_pr_cb.p_other_fmts) GKI_freebuf(bta_pr_cb.p_other_fmts);
    bta_pr_cb.p_other_fmts = nullptr;
    KernelTest::TearDown();
  }
};

TEST_F(PrFormats, PrintingRecordTextGivesFormatBitsVersionsAndOtherFormats) {
  char text[] = "application/PDF,text/plain,image/gif:89a,Foo/Bar,application/vnd.pwg-xhtml-print+xml:1.0";
  const uint32_t bits = bta_pr_get_xhtml_doc_fmts(text, static_cast<uint16_t>(std::strlen(text)));
  EXPECT_EQ(bits, (1u << 7) | (1u << 6) | (1u << 25) | (1u << 11) | (1u << 0));
  EXPECT_STREQ(bta_pr_cb.gif_ver, "89a");
  EXPECT_EQ(bta_pr_cb.xhtml_xml, 1);
  ASSERT_NE(bta_pr_cb.p_other_fmts, nullptr);
  EXPECT_STREQ(bta_pr_cb.p_other_fmts, "foo/bar");
  // XHTML then goes out in its "+xml" form.
  EXPECT_STREQ(bta_pr_mime_of(BTA_PR_XHTML_FMT, 0), "application/vnd.pwg-xhtml-print+xml");
}

TEST(PrOppFormats, ListValuesGiveFormatBits) {
  struct Case {
    std::vector<uint8_t> list;
    uint32_t bits;
  } cases[] = {
      {{1}, 1u << 1},
      {{2, 3, 4}, (1u << 1) | (1u << 2) | (1u << 3)},
      {{5, 6, 7}, (1u << 4) | (1u << 5)},
      {{1, 0xFF}, 0xFFFFFFFFu},
      {{}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bta_pr_get_opp_doc_fmts(c.list.data(), static_cast<uint16_t>(c.list.size())), c.bits);
}

TEST(Pr1284, DeviceIdIsKeptWhenBothLengthsGiveTheSameText) {
  auto value = [](uint16_t embedded, const std::string& text) {
    std::string v;
    v += static_cast<char>(embedded >> 8);
    v += static_cast<char>(embedded & 0xFF);
    v += text;
    return v;
  };
  tBTA_PR_1284 rec;
  const std::string id = "MFG:Acme;MDL:P1;";
  // Lengths that agree.
  std::string v = value(static_cast<uint16_t>(id.size() + 2), id);
  bta_pr_parse_1284_str(&rec, reinterpret_cast<const uint8_t*>(v.data()), static_cast<uint16_t>(v.size()));
  EXPECT_EQ(std::string(rec.text), id);
  // A longer embedded length, the text ending within the attribute: kept.
  v = value(200, id + std::string(1, '\0'));
  bta_pr_parse_1284_str(&rec, reinterpret_cast<const uint8_t*>(v.data()), static_cast<uint16_t>(v.size()));
  EXPECT_EQ(std::string(rec.text), id);
  // A shorter embedded length that cuts the text: the readings differ.
  v = value(6, id);
  bta_pr_parse_1284_str(&rec, reinterpret_cast<const uint8_t*>(v.data()), static_cast<uint16_t>(v.size()));
  EXPECT_EQ(std::string(rec.text), "");
  bta_pr_parse_1284_str(&rec, nullptr, 0);
  EXPECT_EQ(rec.len, 0);
}

}  // namespace
