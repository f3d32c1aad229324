// The EXIF reader and rewriter against exiftool as an independent checker:
// fixtures are made by exiftool from a JPEG the test writes, values read by
// the parser must agree with what exiftool reports, and after a rotation
// exiftool must read the new orientation with the picture data unchanged.
#include <cmath>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "gallery-jni/exif_parser.h"
#include "tests/unit/gallery-jni/fixtures.h"

using namespace vistrel_test;
using vistrel::ExifParser;
using vistrel::ExifTag;

namespace {

// Gives each test its own folder, a small thumbnail file and helpers that ask the same question of
// both sides: Tag and Validate go through the exiftool program, Ascii and Real through the parser.
// Make has to run before either side is asked, as it creates the picture they read.
class VistrelExiftoolCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so machines without exiftool report a skip
    // and not a failure.
    if (!have_exiftool()) GTEST_SKIP() << "exiftool not installed";
    write_file(dir_.file("thumb.jpg"), make_jpeg(8, 8));
  }
  // Writes a fresh 40x24 JPEG and has exiftool add the tags in `args`.
  std::string Make(const std::string& name, const std::string& args) {
    const std::string path = dir_.file(name);
    write_file(path, make_jpeg(40, 24));
    int st = 0;
    // The cd lets the relative name thumb.jpg in kTags resolve, and -overwrite_original keeps
    // exiftool from leaving a backup copy beside the picture.
    run("cd '" + dir_.path() + "' && exiftool -q -overwrite_original " + args + " '" + path + "' 2>&1", &st);
    // ASSERT_EQ can't be used in a function that returns a value, so a failure is recorded here
    // and the test carries on.
    EXPECT_EQ(st, 0) << args;
    return path;
  }
  // With -n values come as plain numbers and with -s3 without tag names, which allows direct
  // string comparison. A missing tag gives empty text.
  std::string Tag(const std::string& path, const std::string& tag) {
    return run("exiftool -n -s3 -" + tag + " '" + path + "'");
  }
  std::string Validate(const std::string& path) {
    return run("exiftool -q -q -validate -warning -a '" + path + "'");
  }
  std::string Ascii(const ExifParser& p, uint16_t tag, bool gps = false) {
    const ExifTag* t = p.Find(tag, gps);
    const uint8_t* text;
    size_t len;
    if (!t || !p.AsciiValue(*t, &text, &len)) return "";
    return std::string(reinterpret_cast<const char*>(text), len);
  }
  // NAN equals nothing, so a missing tag fails the comparison, where 0 could match atof of empty
  // text.
  double Real(const ExifParser& p, uint16_t tag, bool gps = false) {
    const ExifTag* t = p.Find(tag, gps);
    return t ? p.RealValue(*t) : NAN;
  }
  TempDir dir_;
};

// Orientation is left out on purpose: tests that need it add it themselves, and the rebuild test
// depends on its absence.
const char kTags[] =
    "-Make=Tester -Model='Bench 1' -ExposureTime=0.004 -FNumber=2.8 -ISO=200 "
    "-DateTimeOriginal='2024:05:06 07:08:09' -GPSLatitude=48.8566 -GPSLatitudeRef=N "
    "-GPSLongitude=2.3522 -GPSLongitudeRef=E -GPSAltitude=35.5 '-ThumbnailImage<=thumb.jpg'";

TEST_F(VistrelExiftoolCheck, ValuesAgreeInBothByteOrders) {
  for (const char* order : {"II", "MM"}) {
    // The -n makes exiftool take 6 as the raw orientation value and not as a description to look
    // up.
    const std::string path =
        Make(std::string("v") + order + ".jpg", std::string("-ExifByteOrder=") + order + " -Orientation=6 -n " + kTags);
    ExifParser p;
    ASSERT_TRUE(p.OpenPath(path.c_str(), true)) << order;
    EXPECT_EQ(p.big_endian(), std::string(order) == "MM");
    EXPECT_EQ(std::to_string(p.width()), Tag(path, "ImageWidth"));
    EXPECT_EQ(std::to_string(p.height()), Tag(path, "ImageHeight"));
    EXPECT_EQ(std::to_string(p.orientation()), Tag(path, "Orientation"));
    EXPECT_EQ(p.Degrees(), 90);
    EXPECT_EQ(Ascii(p, 0x010F), Tag(path, "Make"));
    EXPECT_EQ(Ascii(p, 0x0110), Tag(path, "Model"));
    EXPECT_EQ(Ascii(p, 0x9003), Tag(path, "DateTimeOriginal"));
    EXPECT_DOUBLE_EQ(Real(p, 0x829A), std::atof(Tag(path, "ExposureTime").c_str()));
    EXPECT_DOUBLE_EQ(Real(p, 0x829D), std::atof(Tag(path, "FNumber").c_str()));
    const ExifTag* iso = p.Find(0x8827, false);
    ASSERT_NE(iso, nullptr);
    EXPECT_EQ(std::to_string(p.IntValue(*iso)), Tag(path, "ISO"));
    EXPECT_EQ(Ascii(p, 0x0001, true), Tag(path, "GPSLatitudeRef"));
    double lat[3], lon[3];
    ASSERT_TRUE(p.ThreeReals(*p.Find(0x0002, true), lat));
    ASSERT_TRUE(p.ThreeReals(*p.Find(0x0004, true), lon));
    // The parser gives degrees, minutes and seconds, exiftool one decimal number: 48 + 51/60 +
    // 23.76/3600 = 48.8566. The tolerance allows for rounding in the stored fractions.
    EXPECT_NEAR(lat[0] + lat[1] / 60 + lat[2] / 3600, std::atof(Tag(path, "GPSLatitude").c_str()), 1e-6);
    EXPECT_NEAR(lon[0] + lon[1] / 60 + lon[2] / 3600, std::atof(Tag(path, "GPSLongitude").c_str()), 1e-6);
    EXPECT_DOUBLE_EQ(Real(p, 0x0006, true), std::atof(Tag(path, "GPSAltitude").c_str()));
    const uint8_t* thumb;
    size_t len;
    ASSERT_TRUE(p.Thumbnail(&thumb, &len));
    EXPECT_EQ(Bytes(thumb, thumb + len), read_file(dir_.file("thumb.jpg")));
    // The image goes through a file so that its binary bytes can be compared whole. The parser's
    // thumbnail is thus checked against both the source file and exiftool's own extraction.
    run("exiftool -b -ThumbnailImage '" + path + "' > '" + dir_.file("out.jpg") + "'");
    EXPECT_EQ(Bytes(thumb, thumb + len), read_file(dir_.file("out.jpg")));
  }
}

TEST_F(VistrelExiftoolCheck, RotationInPlaceIsWhatExiftoolReads) {
  for (const char* order : {"II", "MM"}) {
    const std::string path =
        Make(std::string("r") + order + ".jpg", std::string("-ExifByteOrder=") + order + " -Orientation=6 -n " + kTags);
    // Read once, before the first rotation: the cases all rewrite the same file one after another,
    // so each is compared with the starting state and gradual damage would show.
    const Bytes before = read_file(path);
    const std::string warnings = Validate(path);
    struct Case {
      int degrees;
      const char* orientation;
    } cases[] = {{270, "8"}, {180, "3"}, {0, "1"}, {-270, "6"}};
    // The last case, -270, is the same turn as 90 and brings back orientation 6, the value the
    // file began with.
    for (const Case& c : cases) {
      ExifParser p;
      // Passing false opens the file for writing, which SetDegrees needs. A new parser per case
      // also has to find the orientation written by the one before.
      ASSERT_TRUE(p.OpenPath(path.c_str(), false));
      ASSERT_TRUE(p.SetDegrees(c.degrees));
      EXPECT_EQ(Tag(path, "Orientation"), c.orientation) << order << " " << c.degrees;
      const Bytes after = read_file(path);
      EXPECT_EQ(after.size(), before.size());
      EXPECT_EQ(without_exif_segment(after), without_exif_segment(before));
      EXPECT_EQ(Tag(path, "Make"), "Tester");
    }
    // Compared with the earlier warnings and not with empty text, because the fixture may draw
    // warnings of its own. A new one would point to the rewrite.
    EXPECT_EQ(Validate(path), warnings) << order;
  }
}

TEST_F(VistrelExiftoolCheck, RebuiltBlockKeepsTagsGpsAndThumbnail) {
  for (const char* order : {"II", "MM"}) {
    const std::string path = Make(std::string("n") + order + ".jpg", std::string("-ExifByteOrder=") + order + " " + kTags);
    // Guards the premise of the test: with an orientation entry present, SetDegrees would
    // overwrite its value in place and the block would not be rebuilt.
    ASSERT_EQ(Tag(path, "Orientation"), "");
    const Bytes before = read_file(path);
    ExifParser p;
    ASSERT_TRUE(p.OpenPath(path.c_str(), false));
    ASSERT_TRUE(p.SetDegrees(90));
    EXPECT_EQ(Tag(path, "Orientation"), "6") << order;
    EXPECT_EQ(without_exif_segment(read_file(path)), without_exif_segment(before));
    EXPECT_EQ(Tag(path, "Make"), "Tester");
    EXPECT_EQ(Tag(path, "Model"), "Bench 1");
    EXPECT_EQ(Tag(path, "ISO"), "200");
    EXPECT_EQ(Tag(path, "GPSLatitudeRef"), "N");
    EXPECT_NEAR(std::atof(Tag(path, "GPSLatitude").c_str()), 48.8566, 1e-6);
    // The parser that did the rewrite must still report the right size afterwards, without being
    // opened again.
    EXPECT_EQ(std::to_string(p.width()), Tag(path, "ImageWidth"));
    // A second parser reads the result from disk, so the checks below don't rest on what p holds
    // in memory.
    ExifParser fresh;
    ASSERT_TRUE(fresh.OpenPath(path.c_str(), true));
    EXPECT_EQ(fresh.Degrees(), 90);
    const uint8_t* thumb;
    size_t len;
    // The rebuilt block holds every main tag in IFD0, the thumbnail's two tags
    // included; exiftool names an image referenced from IFD0 "OtherImage".
    ASSERT_TRUE(fresh.Thumbnail(&thumb, &len));
    EXPECT_EQ(Bytes(thumb, thumb + len), read_file(dir_.file("thumb.jpg")));
    run("exiftool -b -OtherImage '" + path + "' > '" + dir_.file("out.jpg") + "'");
    EXPECT_EQ(Bytes(thumb, thumb + len), read_file(dir_.file("out.jpg")));
  }
}

TEST_F(VistrelExiftoolCheck, FileWithoutExifGainsOrientation) {
  const std::string path = dir_.file("plain.jpg");
  write_file(path, make_jpeg(40, 24));
  const Bytes before = read_file(path);
  ExifParser p;
  ASSERT_TRUE(p.OpenPath(path.c_str(), false));
  ASSERT_TRUE(p.SetDegrees(180));
  EXPECT_EQ(Tag(path, "Orientation"), "3");
  // The helper leaves out the EXIF segment, so the added one doesn't count and all other bytes
  // must match.
  EXPECT_EQ(without_exif_segment(read_file(path)), without_exif_segment(before));
  // Only the tags a camera would add are missing; the structure itself is sound.
  EXPECT_EQ(run("exiftool -q -q -validate -warning -a '" + path + "' | grep -v -e 'Missing required' -e '^Validate'"), "");
}

}  // namespace
