// Exact listings of a fixture tree: the items come in the folder's own order
// (as readdir gives it), each entry of the tree has a known fate under every
// combination of the subfolder and hidden flags, and a few extension lists
// whose items repeat or run long.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gallery-jni/fs_scan.h"
#include "tests/unit/gallery-jni/fixtures.h"

using namespace vistrel_test;
using namespace vistrel;

namespace {

// The expected listing is put together from a table that gives each entry's item under each flag
// set, and is compared with the scan's text character for character. Before a fixture test runs,
// the extension table is set, the tree is made in a fresh temporary folder and readdir's order is
// recorded. The two listing tests walk that order and look up each name in the table, so they need
// no sorting. The other tests cover the global cancel flag, the .nomedia marker and extension
// lookup alone.
enum class Type { kFile, kFolder, kLink, kFifo };

struct Entry {
  const char* name;
  Type type;
  const char* target;  // links only
  // Item of the picture scan for flags 0, 0x01, 0x02, 0x03 ("" = not listed).
  const char* pictures[4];
  // Item of the folder scan for flags 0 and 0x02.
  const char* folders[2];
};

// A link is absent from every picture scan, even link.jpg, which points at a listed picture, while
// the folder scan lists a link whose target is a folder. Type goes before extension: dir.jpg is
// listed as a folder and pipe.jpg not at all. The name .jpg counts as hidden, so it needs 0x02.
const Entry kTree[] = {
    {"holiday", Type::kFolder, nullptr, {"", "/Dholiday", "", "/Dholiday"}, {"/Dholiday", "/Dholiday"}},
    {".thumbs", Type::kFolder, nullptr, {"", "", "", "/D.thumbs"}, {"", "/D.thumbs"}},
    {"dir.jpg", Type::kFolder, nullptr, {"", "/Ddir.jpg", "", "/Ddir.jpg"}, {"/Ddir.jpg", "/Ddir.jpg"}},
    {"a.jpg", Type::kFile, nullptr, {"/Ia.jpg", "/Ia.jpg", "/Ia.jpg", "/Ia.jpg"}, {"", ""}},
    {"B.MP4", Type::kFile, nullptr, {"/VB.MP4", "/VB.MP4", "/VB.MP4", "/VB.MP4"}, {"", ""}},
    {"c.Jpeg", Type::kFile, nullptr, {"/Ic.Jpeg", "/Ic.Jpeg", "/Ic.Jpeg", "/Ic.Jpeg"}, {"", ""}},
    {"archive.tar.gz", Type::kFile, nullptr, {"/Iarchive.tar.gz", "/Iarchive.tar.gz", "/Iarchive.tar.gz", "/Iarchive.tar.gz"}, {"", ""}},
    {"movie.backup", Type::kFile, nullptr, {"", "", "", ""}, {"", ""}},
    {"notes.txt", Type::kFile, nullptr, {"", "", "", ""}, {"", ""}},
    {"noext", Type::kFile, nullptr, {"", "", "", ""}, {"", ""}},
    {".hidden.jpg", Type::kFile, nullptr, {"", "", "/I.hidden.jpg", "/I.hidden.jpg"}, {"", ""}},
    {".jpg", Type::kFile, nullptr, {"", "", "/I.jpg", "/I.jpg"}, {"", ""}},
    {"link.jpg", Type::kLink, "a.jpg", {"", "", "", ""}, {"", ""}},
    {"linkdir", Type::kLink, "holiday", {"", "", "", ""}, {"/Dlinkdir", "/Dlinkdir"}},
    {".hiddenlink", Type::kLink, "holiday", {"", "", "", ""}, {"", "/D.hiddenlink"}},
    {"dangling.jpg", Type::kLink, "nowhere", {"", "", "", ""}, {"", ""}},
    {"pipe.jpg", Type::kFifo, nullptr, {"", "", "", ""}, {"", ""}},
};

// A target is relative to the folder holding the link, and symlink does not check that it exists,
// so dangling.jpg can be made. A failed ASSERT leaves only this function, so the caller must check
// for fatal failures.
void make(const TempDir& dir, const Entry& e) {
  const std::string path = dir.file(e.name);
  switch (e.type) {
    case Type::kFile: write_file(path, {0x42}); break;
    case Type::kFolder: ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << e.name; break;
    case Type::kLink: ASSERT_EQ(symlink(e.target, path.c_str()), 0) << e.name; break;
    case Type::kFifo: ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << e.name; break;
  }
}

// Names of the folder in the order readdir returns them.
std::vector<std::string> folder_order(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) return names;
  while (const dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  return names;
}

class VistrelListing : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_init_extensions("/Ijpg/Ijpeg/Igz/Vmp4");
    s_bCanceled = 0;
    for (const Entry& e : kTree) ASSERT_NO_FATAL_FAILURE(make(dir_, e));
    for (const Entry& e : kTree) by_name_[e.name] = &e;
    // Read after the last entry is made, as a new entry may change the order readdir gives.
    order_ = folder_order(dir_.path());
  }
  // The flag is global, so a test that stops early with it set would otherwise leave it set for
  // tests outside this fixture.
  void TearDown() override { s_bCanceled = 0; }

  TempDir dir_;
  std::map<std::string, const Entry*> by_name_;
  std::vector<std::string> order_;
};

TEST_F(VistrelListing, PictureScanListsEntriesInFolderOrder) {
  // Index i is also the column in Entry::pictures, so the two orders must stay alike.
  const int flag_sets[4] = {0, kScanSubfolders, kScanHidden, kScanSubfolders | kScanHidden};
  for (int i = 0; i < 4; ++i) {
    std::string expected;
    int count = 0;
    for (const std::string& name : order_) {
      if (name == "." || name == "..") continue;
      const char* item = by_name_.at(name)->pictures[i];
      expected += item;
      // Folders are listed but not counted. With flags 0 the count is 4 (a.jpg, B.MP4, c.Jpeg,
      // archive.tar.gz); 0x02 adds .hidden.jpg and .jpg and makes it 6.
      if (item[0] && item[1] != 'D') ++count;
    }
    expected += "/" + std::to_string(count);
    StringT out;
    ASSERT_TRUE(fs_scan_pictures(dir_.path().c_str(), flag_sets[i], &out)) << flag_sets[i];
    EXPECT_EQ(std::string(out.c_str(), out.length()), expected) << "flags " << flag_sets[i];
  }
}

TEST_F(VistrelListing, FolderScanListsFoldersAndLinksToThemInFolderOrder) {
  const int flag_sets[2] = {0, kScanHidden};
  // No count is appended here: a folder listing ends with its last item.
  for (int i = 0; i < 2; ++i) {
    std::string expected;
    for (const std::string& name : order_)
      if (name != "." && name != "..") expected += by_name_.at(name)->folders[i];
    StringT out;
    ASSERT_TRUE(fs_scan_folders(dir_.path().c_str(), flag_sets[i], &out)) << flag_sets[i];
    EXPECT_EQ(std::string(out.c_str(), out.length()), expected) << "flags " << flag_sets[i];
  }
}

TEST_F(VistrelListing, CancelFlagStaysSetAndLeavesFolderScansAlone) {
  // Enough entries for the picture scan to look at the flag.
  const std::string big = dir_.file("big");
  ASSERT_EQ(mkdir(big.c_str(), 0755), 0);
  for (int i = 0; i < 320; ++i) write_file(big + "/p" + std::to_string(i) + ".jpg", {1});
  ASSERT_EQ(mkdir((big + "/sub").c_str(), 0755), 0);
  fs_init_extensions("/Ijpg");
  s_bCanceled = 1;
  StringT out;
  EXPECT_FALSE(fs_scan_pictures(big.c_str(), kScanSubfolders, &out));
  EXPECT_FALSE(fs_scan_pictures(big.c_str(), kScanSubfolders | 0x10, &out));  // the flag is not consumed
  ASSERT_TRUE(fs_scan_folders(big.c_str(), 0, &out));  // folder scans never look at it
  EXPECT_EQ(std::string(out.c_str(), out.length()), "/Dsub");
  s_bCanceled = 0;
  StringT again;
  ASSERT_TRUE(fs_scan_pictures(big.c_str(), kScanSubfolders, &again));
  const std::string text(again.c_str(), again.length());
  // The text after the last slash is the count, which leaves out the folder sub.
  EXPECT_EQ(text.substr(text.rfind('/')), "/320");
}

TEST_F(VistrelListing, NoMediaWinsOverTheEmptyText) {
  write_file(dir_.file("holiday/.nomedia"), {});
  StringT out;
  EXPECT_FALSE(fs_scan_pictures(dir_.file("holiday").c_str(), kScanNoMedia | kScanSubfolders, &out));
  // The folder holds nothing but the marker, so without kScanNoMedia there are no items, and
  // kScanSubfolders turns that into success with an empty text, not "/0".
  ASSERT_TRUE(fs_scan_pictures(dir_.file("holiday").c_str(), kScanSubfolders, &out));
  EXPECT_EQ(out.length(), 0);
}

TEST(VistrelExtensions, RepeatedAndLongItems) {
  struct Case {
    const char* list;
    const char* name;
    const char* kind;
  } cases[] = {
      {"/Ijpg/Vjpg", "photo.jpg", "/I"},   // the first entry of a key wins
      {"/Vjpg/Ijpg", "photo.jpg", "/V"},
      {"/Ijpegxyz", "x.jpeg", "/I"},       // only the first four characters count
      {"/Ijpegxyz", "x.jpegx", nullptr},  // a five-character extension is never listed
      {"/Iheic/Vheif/Iavif", "a.HEIF", "/V"},
      {"/Iheic/Vheif/Iavif", "a.avif", "/I"},
      {"/Iheic/Vheif/Iavif", "a.heix", nullptr},
  };
  // Each row relies on the call replacing the earlier table: the second row could not give /V if
  // the first row's jpg entry were still there, since the first entry wins.
  for (const Case& c : cases) {
    fs_init_extensions(c.list);
    const char* kind = fs_lookup_extension(c.name);
    if (c.kind)
      EXPECT_STREQ(kind, c.kind) << c.list << " " << c.name;
    else
      EXPECT_EQ(kind, nullptr) << c.list << " " << c.name;
  }
}

}  // namespace
