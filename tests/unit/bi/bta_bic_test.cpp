// Imaging client module: whether an image fits a peer's capabilities, and
// the release of an XML result with its arrays.
#include <gtest/gtest.h>

#include <cstring>

#include "app/bi/bta_bic_api.h"
#include "kernel/gki.h"
#include "tests/support/pool_check.h"

namespace {

using zml::test::KernelTest;

// Tests the match of an image descriptor against a peer's capabilities, and the release of a
// capabilities record taken from the kernel pools. Desc fills a zeroed descriptor, so pairs left
// out read as 0, and the format table is run against one record whose preferred flag is then taken
// away. The release test relies on its fixture to notice a buffer that is still held.
bip_img_desc Desc(const char* enc, uint16_t w, uint16_t h, uint16_t w2 = 0, uint16_t h2 = 0) {
  bip_img_desc d{};
  std::strncpy(d.encoding, enc, sizeof(d.encoding) - 1);
  d.width = w;
  d.height = h;
  d.width2 = w2;
  d.height2 = h2;
  return d;
}

TEST(BicImageFormat, ImagesAreCheckedAgainstThePreferredFormatAndTheList) {
  bip_img_desc formats[] = {Desc("GIF", 320, 240), Desc("BMP", 0, 0)};
  bip_img_caps caps{};
  caps.preferred = Desc("JPEG", 0, 0, 640, 680);
  caps.elem_flags = BIP_CAPS_PREF;
  caps.p_img_fmts = formats;
  caps.num_img_fmts = 2;
  struct Case {
    const char* what;
    bip_img_desc img;
    uint8_t fits;
  } cases[] = {
      {"JPEG above the preferred range's first pair", Desc("JPEG", 800, 600, 9, 9), 1},
      {"JPEG of width 0", Desc("JPEG", 0, 600), 0},
      {"GIF of the listed fixed pixel", Desc("GIF", 320, 240), 1},
      {"GIF of another pixel", Desc("GIF", 321, 240), 0},
      {"BMP of any pixel (an empty pixel is an open range)", Desc("BMP", 1, 1), 1},
      {"PNG, not offered", Desc("PNG", 100, 100), 0},
  };
  for (Case& c : cases) {
    EXPECT_EQ(BTA_BicCheckImageFormat(&caps, &c.img, sizeof(c.img)), c.fits) << c.what;
    // The check writes to the image passed in: the 9 by 9 second pair of the first case must come
    // back as 0.
    EXPECT_EQ(c.img.width2, 0) << "the image's second pair is cleared";
  }
  // Without the preferred flag only the list counts.
  caps.elem_flags = 0;
  // This pixel passed in the table through the preferred format; the list holds just GIF and BMP,
  // so it now fails.
  bip_img_desc jpeg = Desc("JPEG", 800, 600);
  EXPECT_EQ(BTA_BicCheckImageFormat(&caps, &jpeg, sizeof(jpeg)), 0);
  EXPECT_EQ(BTA_BicCheckImageFormat(nullptr, &jpeg, sizeof(jpeg)), 1);
  EXPECT_EQ(BTA_BicCheckImageFormat(&caps, nullptr, 0), 0);
}

// The fixture fails the test when a buffer is not returned.
class BicFreeXml : public KernelTest {};

TEST_F(BicFreeXml, ResultAndItsArraysGoBackToThePools) {
  void* rec = GKI_getbuf(sizeof(bip_img_caps));
  ASSERT_NE(rec, nullptr);
  std::memset(rec, 0, sizeof(bip_img_caps));
  auto* caps = static_cast<bip_img_caps*>(rec);
  // The array is a pool buffer of its own, so releasing the record alone would leave it held.
  caps->p_img_fmts = static_cast<bip_img_desc*>(GKI_getbuf(4 * sizeof(bip_img_desc)));
  caps->num_img_fmts = 4;
  BTA_BicFreeXmlData(BTA_BIC_CAPS_EVT, &rec);
  EXPECT_EQ(rec, nullptr);
}

}  // namespace
