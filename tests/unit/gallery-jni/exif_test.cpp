// EXIF reader and orientation rewriter on JPEG files written by the tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "gallery-jni/exif_parser.h"
#include "tests/unit/gallery-jni/fixtures.h"

using namespace vistrel_test;
using vistrel::ExifParser;
using vistrel::ExifTag;

namespace {

// "Exif", two zero bytes.
const Bytes kExifHead = {'E', 'x', 'i', 'f', 0, 0};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Big-endian block: IFD0 with one entry, orientation 6.
const Bytes kMotorolaOrientation6 = cat({kExifHead, {
    0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,  // "MM", 42, IFD0 at 8
    0x00, 0x01,                                      // one entry
    0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,  // 0x0112 orientation, SHORT, count 1
    0x00, 0x06, 0x00, 0x00,                          //   value 6
    0x00, 0x00, 0x00, 0x00,                          // no next directory
}});

// Little-endian block with an orientation of 3.
const Bytes kIntelOrientation3 = cat({kExifHead, {
    'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,    // "II", 42, IFD0 at 8
    0x01, 0x00,                                      // one entry
    0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00,  // orientation, SHORT, 1
    0x03, 0x00, 0x00, 0x00,                          //   value 3
    0x00, 0x00, 0x00, 0x00,                          // no next directory
}});

// Little-endian block without orientation: IFD0 holds Make (ASCII "Cam", count 4
// inline) and a GPS pointer; the GPS directory holds latitude ref "N" and the
// latitude 12/1, 30/1, 4500/100.
const Bytes kIntelMakeAndGps = cat({kExifHead, {
    'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,    // "II", 42, IFD0 at 8
    0x02, 0x00,                                      // 2 entries
    0x0F, 0x01, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00,  // 0x010F Make, ASCII, 4
    'C', 'a', 'm', 0x00,                             //   "Cam"
    0x25, 0x88, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,  // 0x8825 GPS pointer, LONG, 1
    0x26, 0x00, 0x00, 0x00,                          //   GPS directory at 38
    0x00, 0x00, 0x00, 0x00,                          // no next directory
    // offset 38: GPS directory
    0x02, 0x00,                                      // 2 entries
    0x01, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00,  // 0x0001 latitude ref, ASCII, 2
    'N', 0x00, 0x00, 0x00,                           //   "N"
    0x02, 0x00, 0x05, 0x00, 0x03, 0x00, 0x00, 0x00,  // 0x0002 latitude, RATIONAL, 3
    0x44, 0x00, 0x00, 0x00,                          //   values at 68
    0x00, 0x00, 0x00, 0x00,                          // no next directory
    // offset 68: three rationals
    0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // 12/1
    0x1E, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // 30/1
    0x94, 0x11, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00,  // 4500/100
}});

class VistrelExifFile : public ::testing::Test {
 protected:
  std::string Write(const Bytes& jpeg, const std::string& name = "p.jpg") {
    std::string p = dir_.file(name);
    write_file(p, jpeg);
    return p;
  }
  TempDir dir_;
};

TEST_F(VistrelExifFile, OrientationReadsAsDegreesInEitherByteOrder) {
  struct Case {
    const Bytes* block;
    bool big;
    int orientation;
    int degrees;
  } cases[] = {
      {&kMotorolaOrientation6, true, 6, 90},
      {&kIntelOrientation3, false, 3, 180},
  };
  for (const Case& c : cases) {
    ExifParser p;
    ASSERT_TRUE(p.OpenPath(Write(make_jpeg(24, 16, {app1(*c.block)})).c_str(), true));
    EXPECT_EQ(p.big_endian(), c.big);
    EXPECT_EQ(p.orientation(), c.orientation);
    EXPECT_EQ(p.Degrees(), c.degrees);
    EXPECT_EQ(p.ImageSize(), int64_t(24) | (int64_t(16) << 32));
    // The orientation tag is used, not listed.
    EXPECT_EQ(p.Find(vistrel::kTagOrientation, false), nullptr);
    EXPECT_EQ(p.descriptor(), -1);
  }
}

TEST_F(VistrelExifFile, OrientationOutsideOneToEightReadsAsZeroDegrees) {
  for (uint8_t v : {uint8_t(0), uint8_t(9), uint8_t(0xFF)}) {
    Bytes b = kMotorolaOrientation6;
    b[6 + 8 + 2 + 9] = v;  // low byte of the orientation value
    ExifParser p;
    ASSERT_TRUE(p.OpenPath(Write(make_jpeg(8, 8, {app1(b)})).c_str(), true));
    EXPECT_EQ(p.orientation(), 0) << int(v);
    EXPECT_EQ(p.Degrees(), 0);
  }
}

TEST_F(VistrelExifFile, ExifAfterXmpSegmentIsFound) {
  Bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e', '.', 'c', 'o', 'm', 0};
  ExifParser p;
  ASSERT_TRUE(p.OpenPath(Write(make_jpeg(8, 8, {app1(xmp), app1(kMotorolaOrientation6)})).c_str(), true));
  EXPECT_EQ(p.Degrees(), 90);
  // EXIF position: SOI, the XMP segment (4 + 20 bytes), FF E1 and length.
  EXPECT_EQ(p.exif_position(), 2u + 24 + 4);
}

TEST_F(VistrelExifFile, SixteenFillBytesEndTheScan) {
  for (int fills : {15, 16}) {
    Bytes seg = app1(kMotorolaOrientation6);
    seg.insert(seg.begin(), size_t(fills - 1), 0xFF);  // the marker's own 0xFF is the last fill byte
    ExifParser p;
    EXPECT_EQ(p.OpenPath(Write(make_jpeg(8, 8, {seg})).c_str(), true), fills == 15) << fills;
  }
}

TEST_F(VistrelExifFile, ScanGivesUpAfterSixtyFiveSegments) {
  for (int comments : {63, 65}) {
    std::vector<Bytes> segs(size_t(comments), segment(0xFE, {'x'}));
    segs.push_back(app1(kMotorolaOrientation6));
    ExifParser p;
    EXPECT_EQ(p.OpenPath(Write(make_jpeg(8, 8, segs)).c_str(), true), comments == 63) << comments;
  }
}

TEST_F(VistrelExifFile, WritableOpenNeedsTheStartOfScan) {
  Bytes jpeg = make_jpeg(8, 8);
  ExifParser with_scan;
  EXPECT_TRUE(with_scan.OpenPath(Write(jpeg, "a.jpg").c_str(), false));
  EXPECT_GE(with_scan.descriptor(), 0);
  EXPECT_EQ(with_scan.exif_position(), 0u);
  // Cut before the start of scan: an EXIF block alone does not make it writable.
  Bytes cut = make_jpeg(8, 8, {app1(kMotorolaOrientation6)});
  const uint8_t sos[] = {0xFF, 0xDA};
  cut.erase(std::search(cut.begin(), cut.end(), sos, sos + 2), cut.end());
  ExifParser without_scan;
  EXPECT_FALSE(without_scan.OpenPath(Write(cut, "b.jpg").c_str(), false));
  ExifParser read_only;
  EXPECT_TRUE(read_only.OpenPath(dir_.file("b.jpg").c_str(), true));
  // The scan ended rather than stopped, so the orientation is reset.
  EXPECT_EQ(read_only.orientation(), 0);
}

TEST_F(VistrelExifFile, ImageSizeIsZeroWithoutFrameHeader) {
  Bytes jpeg = {0xFF, 0xD8};
  Bytes a = app1(kMotorolaOrientation6);
  jpeg.insert(jpeg.end(), a.begin(), a.end());
  Bytes s = segment(0xDA, {1, 1, 0, 0, 63, 0});
  jpeg.insert(jpeg.end(), s.begin(), s.end());
  ExifParser p;
  ASSERT_TRUE(p.OpenPath(Write(jpeg).c_str(), true));
  EXPECT_EQ(p.ImageSize(), 0);
}

TEST_F(VistrelExifFile, NotAJpegIsRefused) {
  ExifParser p;
  EXPECT_FALSE(p.OpenPath(Write({0x89, 'P', 'N', 'G'}).c_str(), true));
  EXPECT_FALSE(p.OpenPath(dir_.file("missing.jpg").c_str(), true));
}

TEST_F(VistrelExifFile, ValuesOfEveryType) {
  // Little-endian IFD0 with one entry per value kind; long values follow at 8 + 2 + 12 * 9 + 4 = 122.
  const Bytes block = cat({kExifHead, {
      'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,    // "II", 42, IFD0 at 8
      0x09, 0x00,                                      // 9 entries
      0x01, 0x10, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00,  // 0x1001 BYTE 1
      0xC8, 0x00, 0x00, 0x00,                          //   200
      0x02, 0x10, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00,  // 0x1002 SBYTE 1
      0xF0, 0x00, 0x00, 0x00,                          //   0xF0 (first byte, 240)
      0x03, 0x10, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00,  // 0x1003 SSHORT 1
      0xFE, 0xFF, 0x00, 0x00,                          //   -2
      0x04, 0x10, 0x09, 0x00, 0x01, 0x00, 0x00, 0x00,  // 0x1004 SLONG 1
      0x9C, 0xFF, 0xFF, 0xFF,                          //   -100
      0x05, 0x10, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00,  // 0x1005 RATIONAL 1
      0x7A, 0x00, 0x00, 0x00,                          //   at 122
      0x06, 0x10, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00,  // 0x1006 SRATIONAL 1
      0x82, 0x00, 0x00, 0x00,                          //   at 130
      0x07, 0x10, 0x0B, 0x00, 0x01, 0x00, 0x00, 0x00,  // 0x1007 FLOAT 1
      0x00, 0x00, 0x20, 0x40,                          //   2.5
      0x08, 0x10, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00,  // 0x1008 DOUBLE 1
      0x8A, 0x00, 0x00, 0x00,                          //   at 138
      0x09, 0x10, 0x02, 0x00, 0x06, 0x00, 0x00, 0x00,  // 0x1009 ASCII 6
      0x92, 0x00, 0x00, 0x00,                          //   at 146
      0x00, 0x00, 0x00, 0x00,                          // no next directory
      0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,  // 122: 3/4
      0xF9, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,  // 130: -7/0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,  // 138: 1.5
      'H', 'e', 'l', 'l', 'o', 0x00,                   // 146: "Hello", count 6
  }});
  ExifParser p;
  ASSERT_TRUE(p.OpenPath(Write(make_jpeg(8, 8, {app1(block)})).c_str(), true));
  struct IntCase {
    uint16_t tag;
    int64_t value;
  } ints[] = {{0x1001, 200}, {0x1002, 240}, {0x1003, -2}, {0x1004, -100}};
  for (const IntCase& c : ints) {
    const ExifTag* t = p.Find(c.tag, false);
    ASSERT_NE(t, nullptr) << c.tag;
    EXPECT_EQ(p.IntValue(*t), c.value) << c.tag;
  }
  struct RealCase {
    uint16_t tag;
    double value;
  } reals[] = {{0x1005, 0.75}, {0x1006, 0.0}, {0x1007, 2.5}, {0x1008, 1.5}};
  for (const RealCase& c : reals) {
    const ExifTag* t = p.Find(c.tag, false);
    ASSERT_NE(t, nullptr) << c.tag;
    EXPECT_DOUBLE_EQ(p.RealValue(*t), c.value) << c.tag;
  }
  const uint8_t* text;
  size_t len;
  ASSERT_TRUE(p.AsciiValue(*p.Find(0x1009, false), &text, &len));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), len), "Hello");
}

TEST_F(VistrelExifFile, GpsLatitudeGivesDegreesMinutesSeconds) {
  ExifParser p;
  ASSERT_TRUE(p.OpenPath(Write(make_jpeg(8, 8, {app1(kIntelMakeAndGps)})).c_str(), true));
  EXPECT_EQ(p.Find(0x0002, false), nullptr);  // GPS tags only in the GPS list
  const ExifTag* lat = p.Find(0x0002, true);
  ASSERT_NE(lat, nullptr);
  double v[3];
  ASSERT_TRUE(p.ThreeReals(*lat, v));
  EXPECT_DOUBLE_EQ(v[0], 12);
  EXPECT_DOUBLE_EQ(v[1], 30);
  EXPECT_DOUBLE_EQ(v[2], 45);
  // The two-byte ref is too short for three reals; "N" is its text.
  const ExifTag* ref = p.Find(0x0001, true);
  ASSERT_NE(ref, nullptr);
  EXPECT_FALSE(p.ThreeReals(*ref, v));
  const uint8_t* text;
  size_t len;
  ASSERT_TRUE(p.AsciiValue(*ref, &text, &len));
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(text[0], 'N');
}

// Whether a block's tag made it into the parser: the orientation is taken
// out of the list and read into the parser, every other tag stays listed.
bool tag_kept(const ExifParser& p, uint16_t tag) {
  return tag == vistrel::kTagOrientation ? p.orientation() != 0 : p.Find(tag, false) != nullptr;
}

// Hostile and broken blocks: each is read without touching memory outside
// the block (checked under the sanitizer build) and gives the listed result,
// keeping or dropping the named tag.
TEST_F(VistrelExifFile, HostileBlocks) {
  struct Case {
    const char* name;
    Bytes block;
    bool opens;
    uint16_t tag;
    bool kept;
  } cases[] = {
      {"tiff header cut", cat({kExifHead, {'M', 'M', 0x00}}), false, 0x0112, false},
      {"wrong magic", cat({kExifHead, {'M', 'M', 0x00, 0x2B, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0}}), false, 0x0112, false},
      {"ifd0 past end", cat({kExifHead, {'M', 'M', 0, 0x2A, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}}), false,
       0x0112, false},
      {"entries past end", cat({kExifHead, {
           'M', 'M', 0, 0x2A, 0, 0, 0, 8,                   // header
           0x00, 0x05,                                      // 5 entries claimed
           0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,  // only one present
           0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}), false, 0x0112, false},
      {"next offset cut to 1 byte", cat({kExifHead, {
           'M', 'M', 0, 0x2A, 0, 0, 0, 8,                   // header
           0x00, 0x01,                                      // one entry
           0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,  // orientation
           0x00, 0x06, 0x00, 0x00,                          //   6
           0x00}}), false, 0x0112, false},                  // 1 of 4 next-offset bytes
      {"next offset missing", cat({kExifHead, {
           'M', 'M', 0, 0x2A, 0, 0, 0, 8,                   // header
           0x00, 0x01,                                      // one entry
           0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,  // orientation
           0x00, 0x06, 0x00, 0x00}}), true, 0x0112, true},  //   6, block ends with the entries
      {"value offset past end", cat({kExifHead, {
           'M', 'M', 0, 0x2A, 0, 0, 0, 8,                   // header
           0x00, 0x01,                                      // one entry
           0x01, 0x0F, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10,  // Make, ASCII, 16
           0x00, 0x00, 0xFF, 0xF0,                          //   at 65520
           0x00, 0x00, 0x00, 0x00}}), true, 0x010F, false}, // entry dropped, block kept
      {"huge count", cat({kExifHead, {
           'M', 'M', 0, 0x2A, 0, 0, 0, 8,                   // header
           0x00, 0x01,                                      // one entry
           0x01, 0x0F, 0x00, 0x05, 0x40, 0x00, 0x00, 0x00,  // RATIONAL x 2^30 (8 GiB; 0 in 32 bits)
           0x00, 0x00, 0x00, 0x08,                          //   at 8
           0x00, 0x00, 0x00, 0x00}}), true, 0x010F, false},
      {"count x size wraps to a size inside the block", cat({kExifHead, {
           'M', 'M', 0, 0x2A, 0, 0, 0, 8,                   // header
           0x00, 0x01,                                      // one entry
           0x01, 0x0F, 0x00, 0x05, 0x20, 0x00, 0x00, 0x01,  // RATIONAL x (2^29 + 1): 8 in 32 bits
           0x00, 0x00, 0x00, 0x08,                          //   at 8
           0x00, 0x00, 0x00, 0x00}}), true, 0x010F, false},
      {"type above 12", cat({kExifHead, {
           'M', 'M', 0, 0x2A, 0, 0, 0, 8,                   // header
           0x00, 0x01,                                      // one entry
           0x01, 0x0F, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x01,  // type 13
           0x00, 0x00, 0x00, 0x00,                          //
           0x00, 0x00, 0x00, 0x00}}), true, 0x010F, false},
      {"type far above 12", cat({kExifHead, {
           'M', 'M', 0, 0x2A, 0, 0, 0, 8,                   // header
           0x00, 0x01,                                      // one entry
           0x01, 0x0F, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x02,  // type 65535, count 2
           0x00, 0x00, 0x00, 0x00,                          //
           0x00, 0x00, 0x00, 0x00}}), true, 0x010F, false},
      // A directory met again is skipped; what was read stays.
      {"ifd0 next points to itself", cat({kExifHead, {
           'M', 'M', 0, 0x2A, 0, 0, 0, 8,                   // header
           0x00, 0x01,                                      // one entry
           0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,  // orientation
           0x00, 0x06, 0x00, 0x00,                          //   6
           0x00, 0x00, 0x00, 0x08}}), true, 0x0112, true},  // next directory: IFD0 again
      {"exif pointer loops to ifd0", cat({kExifHead, {
           'M', 'M', 0, 0x2A, 0, 0, 0, 8,                   // header
           0x00, 0x02,                                      // two entries
           0x01, 0x0F, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04,  // Make, ASCII, 4
           'C', 'a', 'm', 0x00,                             //   "Cam"
           0x87, 0x69, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01,  // Exif pointer, LONG
           0x00, 0x00, 0x00, 0x08,                          //   IFD0
           0x00, 0x00, 0x00, 0x00}}), true, 0x010F, true},
      {"gps pointer loops to ifd0", cat({kExifHead, {
           'M', 'M', 0, 0x2A, 0, 0, 0, 8,                   // header
           0x00, 0x02,                                      // two entries
           0x01, 0x0F, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04,  // Make, ASCII, 4
           'C', 'a', 'm', 0x00,                             //   "Cam"
           0x88, 0x25, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01,  // GPS pointer, LONG
           0x00, 0x00, 0x00, 0x08,                          //   IFD0
           0x00, 0x00, 0x00, 0x00}}), true, 0x010F, true},
      {"nested directory cut is skipped", cat({kExifHead, {
           'M', 'M', 0, 0x2A, 0, 0, 0, 8,                   // header
           0x00, 0x01,                                      // one entry
           0x87, 0x69, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01,  // Exif pointer
           0x00, 0x00, 0x00, 0x1A,                          //   at 26
           0x00, 0x00, 0x00, 0x00,                          // no next directory
           0x00, 0x09}}), true, 0x8769, false},             // 26: 9 entries, none present
  };
  for (const Case& c : cases) {
    ExifParser p;
    EXPECT_EQ(p.OpenPath(Write(make_jpeg(8, 8, {app1(c.block)})).c_str(), true), c.opens) << c.name;
    EXPECT_EQ(tag_kept(p, c.tag), c.kept) << c.name;
    if (!c.opens) {
      EXPECT_EQ(p.exif_position(), 0u) << c.name;
    }
  }
  // The entry with a value past the end and the one with type 13 are dropped.
  ExifParser p;
  ASSERT_TRUE(p.OpenPath(Write(make_jpeg(8, 8, {app1(cases[6].block)})).c_str(), true));
  EXPECT_EQ(p.Find(0x010F, false), nullptr);
}

TEST_F(VistrelExifFile, DirectoryReferencedTwiceIsReadOnce) {
  // IFD0 and IFD1 both point at one Exif directory; IFD1 also carries the
  // thumbnail. Everything is read, the shared directory's tags once.
  const Bytes block = cat({kExifHead, {
      'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,    // "II", 42, IFD0 at 8
      0x02, 0x00,                                      // 8: IFD0, 2 entries
      0x0F, 0x01, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00,  // Make, ASCII, 4
      'C', 'a', 'm', 0x00,                             //   "Cam"
      0x69, 0x87, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,  // Exif pointer
      0x26, 0x00, 0x00, 0x00,                          //   at 38
      0x38, 0x00, 0x00, 0x00,                          // IFD1 at 56
      0x01, 0x00,                                      // 38: Exif directory, 1 entry
      0x27, 0x88, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00,  // ISO, SHORT, 1
      0x64, 0x00, 0x00, 0x00,                          //   100
      0x00, 0x00, 0x00, 0x00,                          // no next directory
      0x03, 0x00,                                      // 56: IFD1, 3 entries
      0x69, 0x87, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,  // Exif pointer
      0x26, 0x00, 0x00, 0x00,                          //   at 38 again
      0x01, 0x02, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,  // thumbnail offset
      0x62, 0x00, 0x00, 0x00,                          //   98
      0x02, 0x02, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,  // thumbnail length
      0x04, 0x00, 0x00, 0x00,                          //   4
      0x38, 0x00, 0x00, 0x00,                          // next: IFD1 itself
      0xFF, 0xD8, 0xFF, 0xD9,                          // 98: thumbnail
  }});
  const std::string path = Write(make_jpeg(8, 8, {app1(block)}));
  ExifParser p;
  ASSERT_TRUE(p.OpenPath(path.c_str(), true));
  ASSERT_NE(p.Find(0x010F, false), nullptr);
  ASSERT_NE(p.Find(0x8827, false), nullptr);
  EXPECT_EQ(p.IntValue(*p.Find(0x8827, false)), 100);
  EXPECT_EQ(std::count_if(p.main_tags()->begin(), p.main_tags()->end(),
                          [](const ExifTag& t) { return t.tag == 0x8827; }), 1);
  const uint8_t* thumb;
  size_t len;
  ASSERT_TRUE(p.Thumbnail(&thumb, &len));
  EXPECT_EQ(Bytes(thumb, thumb + len), (Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
  // exiftool, as the independent reader, finds the same values.
  if (have_exiftool()) {
    EXPECT_EQ(run("exiftool -n -s3 -Make -ISO -ThumbnailLength '" + path + "' | tr '\\n' ' '"), "Cam 100 4 ");
  }
}

TEST_F(VistrelExifFile, DirectoriesBeyondTheBoundAreNotWalked) {
  // IFD0 points at 40 distinct Exif directories of one tag each: those up to
  // the bound are read, the rest skipped, and the block is kept.
  constexpr int kDirs = 40;
  Bytes tiff = {'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, kDirs, 0x00};
  const uint32_t first = 8 + 2 + 12 * kDirs + 4;
  for (int i = 0; i < kDirs; ++i) {
    const uint32_t at = first + 18 * uint32_t(i);
    tiff.insert(tiff.end(), {0x69, 0x87, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, uint8_t(at), uint8_t(at >> 8), 0, 0});
  }
  tiff.insert(tiff.end(), {0, 0, 0, 0});
  for (int i = 0; i < kDirs; ++i)
    tiff.insert(tiff.end(), {0x01, 0x00, uint8_t(i), 0x90, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, uint8_t(i), 0, 0, 0,
                             0, 0, 0, 0});
  ExifParser p;
  ASSERT_TRUE(p.OpenPath(Write(make_jpeg(8, 8, {app1(cat({kExifHead, tiff}))})).c_str(), true));
  EXPECT_EQ(p.main_tags()->count(), size_t(vistrel::kMaxExifDirectories - 1));
  EXPECT_NE(p.Find(0x9000, false), nullptr);
  EXPECT_EQ(p.Find(0x9000 + kDirs - 1, false), nullptr);
}

TEST_F(VistrelExifFile, SegmentLengthPastEndOfFile) {
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE1, 0x40, 0x00};  // APP1 claiming 16382 bytes
  jpeg.insert(jpeg.end(), kMotorolaOrientation6.begin(), kMotorolaOrientation6.end());
  ExifParser p;
  EXPECT_FALSE(p.OpenPath(Write(jpeg).c_str(), true));
  Bytes tiny = {0xFF, 0xD8, 0xFF};  // cut inside the first marker
  EXPECT_FALSE(p.OpenPath(Write(tiny, "t.jpg").c_str(), true));
}

TEST_F(VistrelExifFile, ThumbnailIsBoundedByTheBlock) {
  struct Case {
    uint32_t offset, length;
    bool present;
    uint32_t kept;
  } cases[] = {
      {38, 4, true, 4},     // inside
      {38, 400, true, 6},   // cut to the block's end (TIFF size 44)
      {44, 4, false, 0},    // starts at the end
      {0xFFFFFFF0u, 32, false, 0},
  };
  for (const Case& c : cases) {
    Bytes block = cat({kExifHead, {
        'M', 'M', 0, 0x2A, 0, 0, 0, 8,                   // header
        0x00, 0x02,                                      // 2 entries
        0x02, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01,  // thumbnail offset, LONG
        uint8_t(c.offset >> 24), uint8_t(c.offset >> 16), uint8_t(c.offset >> 8), uint8_t(c.offset),
        0x02, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01,  // thumbnail length, LONG
        uint8_t(c.length >> 24), uint8_t(c.length >> 16), uint8_t(c.length >> 8), uint8_t(c.length),
        0x00, 0x00, 0x00, 0x00,                          // no next directory
        0xFF, 0xD8, 0xFF, 0xD9, 0xAA, 0xBB,              // 38: thumbnail bytes
    }});
    ExifParser p;
    ASSERT_TRUE(p.OpenPath(Write(make_jpeg(8, 8, {app1(block)})).c_str(), true));
    const uint8_t* data;
    size_t len;
    ASSERT_EQ(p.Thumbnail(&data, &len), c.present) << c.offset;
    if (c.present) {
      EXPECT_EQ(len, c.kept);
      EXPECT_EQ(data[0], 0xFF);
      EXPECT_EQ(data[1], 0xD8);
    }
  }
}

// ---- Rewriting ----

int entry_value_be(const Bytes& f, size_t at) { return (f[at] << 8) | f[at + 1]; }

TEST_F(VistrelExifFile, SetDegreesWritesTheOrientationInPlace) {
  struct Case {
    int degrees;
    int orientation;
  } cases[] = {{90, 6}, {180, 3}, {270, 8}, {0, 1}, {-90, 8}, {450, 6}, {45, 1}, {360, 1}, {-450, 1}, {-270, 6}};
  const Bytes jpeg = make_jpeg(16, 8, {app1(kMotorolaOrientation6)});
  // File offset of the orientation value: SOI, FF E1 + length, "Exif\0\0", header, count, tag/type/count.
  const size_t value_at = 2 + 4 + 6 + 8 + 2 + 8;
  for (const Case& c : cases) {
    const std::string path = Write(jpeg);
    ExifParser p;
    ASSERT_TRUE(p.OpenPath(path.c_str(), false));
    ASSERT_TRUE(p.SetDegrees(c.degrees)) << c.degrees;
    EXPECT_EQ(p.orientation(), c.orientation);
    const Bytes after = read_file(path);
    ASSERT_EQ(after.size(), jpeg.size());
    EXPECT_EQ(entry_value_be(after, value_at), c.orientation) << c.degrees;
    // Only the value bytes changed.
    Bytes expect = jpeg;
    expect[value_at] = after[value_at];
    expect[value_at + 1] = after[value_at + 1];
    EXPECT_EQ(after, expect) << c.degrees;
    // A second write through the same parser lands in the same place.
    ASSERT_TRUE(p.SetDegrees(180));
    EXPECT_EQ(entry_value_be(read_file(path), value_at), 3);
  }
}

TEST_F(VistrelExifFile, ReadOnlyParserDoesNotRewrite) {
  const Bytes jpeg = make_jpeg(8, 8, {app1(kMotorolaOrientation6)});
  const std::string path = Write(jpeg);
  ExifParser p;
  ASSERT_TRUE(p.OpenPath(path.c_str(), true));
  EXPECT_FALSE(p.SetDegrees(180));
  EXPECT_EQ(read_file(path), jpeg);
}

TEST_F(VistrelExifFile, FileWithoutOrientationGainsOneInARebuiltBlock) {
  const Bytes jpeg = make_jpeg(16, 8, {app1(kIntelMakeAndGps)});
  const std::string path = Write(jpeg);
  ExifParser p;
  ASSERT_TRUE(p.OpenPath(path.c_str(), false));
  ASSERT_TRUE(p.SetDegrees(270));
  const Bytes after = read_file(path);
  // IFD0 gains the orientation entry: 12 bytes more.
  EXPECT_EQ(after.size(), jpeg.size() + 12);
  EXPECT_EQ(without_exif_segment(after), without_exif_segment(jpeg));
  // The parser's view matches a fresh read of the file.
  EXPECT_EQ(p.orientation(), 8);
  ExifParser fresh;
  ASSERT_TRUE(fresh.OpenPath(path.c_str(), true));
  EXPECT_EQ(fresh.orientation(), 8);
  EXPECT_EQ(fresh.block_size(), p.block_size());
  EXPECT_EQ(0, std::memcmp(fresh.block(), p.block(), p.block_size()));
  const uint8_t* text;
  size_t len;
  for (const ExifParser* q : {&p, &fresh}) {
    ASSERT_NE(q->Find(0x010F, false), nullptr);
    ASSERT_TRUE(q->AsciiValue(*q->Find(0x010F, false), &text, &len));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), len), "Cam");
    double v[3];
    ASSERT_NE(q->Find(0x0002, true), nullptr);
    ASSERT_TRUE(q->ThreeReals(*q->Find(0x0002, true), v));
    EXPECT_DOUBLE_EQ(v[2], 45);
  }
  // The rebuilt block has its orientation entry, so the next write is in place.
  ASSERT_TRUE(p.SetDegrees(90));
  EXPECT_EQ(read_file(path).size(), after.size());
  ExifParser again;
  ASSERT_TRUE(again.OpenPath(path.c_str(), true));
  EXPECT_EQ(again.Degrees(), 90);
}

TEST_F(VistrelExifFile, FileWithoutExifGainsAnApp1AfterStartOfImage) {
  const Bytes jpeg = make_jpeg(16, 8);
  const std::string path = Write(jpeg);
  ExifParser p;
  ASSERT_TRUE(p.OpenPath(path.c_str(), false));
  ASSERT_TRUE(p.SetDegrees(90));
  const Bytes after = read_file(path);
  // APP1 head (4) + "Exif\0\0" (6) + TIFF header (8) + one-entry IFD0 (2 + 12 + 4).
  ASSERT_EQ(after.size(), jpeg.size() + 36);
  EXPECT_EQ(after[2], 0xFF);
  EXPECT_EQ(after[3], 0xE1);
  EXPECT_EQ((after[4] << 8) | after[5], 34);
  EXPECT_EQ(Bytes(after.begin() + 38, after.end()), Bytes(jpeg.begin() + 2, jpeg.end()));
  ExifParser fresh;
  ASSERT_TRUE(fresh.OpenPath(path.c_str(), true));
  EXPECT_EQ(fresh.Degrees(), 90);
  EXPECT_FALSE(fresh.big_endian());
  EXPECT_EQ(fresh.exif_position(), 6u);
}

TEST_F(VistrelExifFile, RebuildKeepsModeAndDescriptor) {
  const std::string path = Write(make_jpeg(8, 8));
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ExifParser p;
  ASSERT_TRUE(p.OpenPath(path.c_str(), false));
  const int fd = p.descriptor();
  ASSERT_TRUE(p.SetDegrees(180));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The kept descriptor now refers to the rewritten file, still close-on-exec.
  EXPECT_EQ(p.descriptor(), fd);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  struct stat fst;
  ASSERT_EQ(fstat(fd, &fst), 0);
  EXPECT_EQ(fst.st_ino, st.st_ino);
  EXPECT_EQ(fst.st_size, st.st_size);
  // No temporary file is left behind.
  EXPECT_EQ(run("ls -A '" + dir_.path() + "' | wc -l"), "1");
}

TEST_F(VistrelExifFile, FailedRewriteLeavesTheFileUntouched) {
  // The file's folder is renamed after opening: the rewritten file cannot be
  // put in place, and the original stays as it was.
  TempDir other;
  const std::string sub = other.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const Bytes jpeg = make_jpeg(8, 8, {app1(kIntelMakeAndGps)});
  write_file(sub + "/p.jpg", jpeg);
  ExifParser p;
  ASSERT_TRUE(p.OpenPath((sub + "/p.jpg").c_str(), false));
  ASSERT_EQ(rename(sub.c_str(), other.file("moved").c_str()), 0);
  EXPECT_FALSE(p.SetDegrees(90));
  EXPECT_EQ(read_file(other.file("moved/p.jpg")), jpeg);
  EXPECT_EQ(run("ls -A '" + other.file("moved") + "'"), "p.jpg");
}

TEST_F(VistrelExifFile, GrowingRewriteNeedsThePathToStillNameTheOpenFile) {
  // The picture is moved away after opening; its old name then holds another
  // file or nothing. The rewrite fails and leaves both as they were.
  const Bytes jpeg = make_jpeg(16, 8, {app1(kIntelMakeAndGps)});
  const Bytes other = {'o', 't', 'h', 'e', 'r'};
  for (bool new_file : {true, false}) {
    TempDir dir;
    const std::string path = dir.file("p.jpg");
    write_file(path, jpeg);
    ExifParser p;
    ASSERT_TRUE(p.OpenPath(path.c_str(), false));
    ASSERT_EQ(rename(path.c_str(), dir.file("moved.jpg").c_str()), 0);
    if (new_file) write_file(path, other);
    EXPECT_FALSE(p.SetDegrees(90)) << new_file;
    EXPECT_EQ(read_file(dir.file("moved.jpg")), jpeg) << new_file;
    EXPECT_EQ(run("ls -A '" + dir.path() + "' | sort | tr '\\n' ' '"), new_file ? "moved.jpg p.jpg " : "moved.jpg ")
        << new_file;
    if (new_file) {
      EXPECT_EQ(read_file(path), other);
    }
    EXPECT_EQ(p.orientation(), 0) << new_file;
  }
}

TEST_F(VistrelExifFile, OnlyRegularFilesAreOpenedAndNothingBlocks) {
  const std::string fifo = dir_.file("fifo.jpg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(mkdir(dir_.file("dir.jpg").c_str(), 0755), 0);
  for (const std::string& path : {fifo, dir_.file("dir.jpg")}) {
    for (bool read_only : {true, false}) {
      bool opened = true;
      ExifParser p;
      EXPECT_TRUE(returns_within_deadline([&] { return p.OpenPath(path.c_str(), read_only); }, fifo, &opened))
          << path << " read-only " << read_only;
      EXPECT_FALSE(opened) << path << " read-only " << read_only;
      EXPECT_EQ(p.descriptor(), -1) << path;
    }
  }
}

TEST_F(VistrelExifFile, BlockTooLargeForOneSegmentIsRefusedBeforeWriting) {
  // Two ASCII entries share one 40000-byte value: rebuilt, each needs its own
  // copy, which does not fit a 16-bit segment length.
  Bytes block = cat({kExifHead, {
      'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,    // "II", 42, IFD0 at 8
      0x02, 0x00,                                      // 2 entries
      0x0E, 0x01, 0x02, 0x00, 0x40, 0x9C, 0x00, 0x00,  // 0x010E ASCII, 40000
      0x26, 0x00, 0x00, 0x00,                          //   at 38
      0x31, 0x01, 0x02, 0x00, 0x40, 0x9C, 0x00, 0x00,  // 0x0131 ASCII, 40000
      0x26, 0x00, 0x00, 0x00,                          //   at 38 as well
      0x00, 0x00, 0x00, 0x00,                          // no next directory
  }});
  block.resize(block.size() + 40000, 'x');
  const Bytes jpeg = make_jpeg(8, 8, {app1(block)});
  const std::string path = Write(jpeg);
  ExifParser p;
  ASSERT_TRUE(p.OpenPath(path.c_str(), false));
  size_t size;
  EXPECT_EQ(p.BuildRebuiltBlock(6, &size), nullptr);
  EXPECT_FALSE(p.SetDegrees(90));
  EXPECT_EQ(read_file(path), jpeg);
}

TEST_F(VistrelExifFile, RebuiltBlockDropsThumbnailThatNoLongerFits) {
  // IFD0: thumbnail offset and length, no orientation; thumbnail of 6 bytes.
  Bytes block = cat({kExifHead, {
      'M', 'M', 0, 0x2A, 0, 0, 0, 8,                   // header
      0x00, 0x02,                                      // 2 entries
      0x02, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01,  // thumbnail offset
      0x00, 0x00, 0x00, 0x26,                          //   38
      0x02, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01,  // thumbnail length
      0x00, 0x00, 0x00, 0x06,                          //   6
      0x00, 0x00, 0x00, 0x00,                          // no next directory
      0xFF, 0xD8, 0x01, 0x02, 0xFF, 0xD9,              // 38: thumbnail
  }});
  for (size_t padding : {size_t(0), size_t(12)}) {
    Bytes b = block;
    b.resize(b.size() + padding, 0);  // room the rebuilt block may use
    ExifParser p;
    ASSERT_TRUE(p.OpenPath(Write(make_jpeg(8, 8, {app1(b)})).c_str(), false));
    ASSERT_TRUE(p.SetDegrees(90));
    const uint8_t* data;
    size_t len;
    // Rebuilt: 14 + 2 + 12 x 3 + 4 + 6 = 62 bytes; the old block has 50 or 62.
    EXPECT_EQ(p.Thumbnail(&data, &len), padding == 12) << padding;
    EXPECT_EQ(p.block_size(), padding == 12 ? 62u : 50u);
  }
}

TEST(VistrelGrowFile, MovesTheTailAndRefusesBadArguments) {
  TempDir dir;
  struct Case {
    size_t size;
    int64_t pos, n;
    bool ok;
  } cases[] = {
      {10000, 100, 10, true},   // overlapping chunks
      {10000, 0, 5000, true},
      {100, 100, 7, true},      // nothing to move
      {100, 101, 7, false},     // past the end
      {100, 10, 0, false},
      {100, 10, -4, false},
  };
  for (const Case& c : cases) {
    Bytes data(c.size);
    for (size_t i = 0; i < c.size; ++i) data[i] = uint8_t(i * 7 + i / 251);
    const std::string path = dir.file("g");
    write_file(path, data);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vistrel::GrowFile(fd, c.pos, c.n), c.ok) << c.pos << "+" << c.n;
    if (c.ok) {
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.pos);
    }
    close(fd);
    const Bytes after = read_file(path);
    if (!c.ok) {
      EXPECT_EQ(after, data);
      continue;
    }
    if (size_t(c.pos) == c.size) {
      EXPECT_EQ(after, data);
      continue;
    }
    ASSERT_EQ(after.size(), c.size + size_t(c.n));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.pos, after.begin()));
    EXPECT_TRUE(std::equal(data.begin() + c.pos, data.end(), after.begin() + c.pos + c.n));
  }
}

}  // namespace
