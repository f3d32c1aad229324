// Extension table, picture and folder scans, copying and file times.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gallery-jni/fs_scan.h"
#include "tests/unit/gallery-jni/fixtures.h"

using namespace vistrel_test;
using namespace vistrel;

namespace {

// Real files, folders, links and FIFOs are made in a temporary folder, and the scan and copy
// functions are run on them. The fixture resets the extension table and the global cancel flag
// before each test, and its two helpers turn a scan's result into a std::string. Listings are then
// split into items and, where readdir's order could vary, sorted before they are compared. The
// copy tests check the return value together with the bytes left in the destination, since a
// failed copy must not damage what was there.
constexpr char kExtensions[] = "ignored/Ijpg/Ijpeg//Igz/Vmp4/Xraw/V/Iheic";

// An mtime of 0 leaves the time of writing in place. Otherwise the time is set after the content,
// because writing would move it again.
void touch(const std::string& path, time_t mtime = 0) {
  write_file(path, {1, 2, 3});
  if (mtime) {
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
  }
}

// Set the time only for a folder that stays as it is: adding an entry to it later would update its
// modification time.
void folder(const std::string& path, time_t mtime = 0) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  if (mtime) {
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
  }
}

// Splits a listing into its items ("/Ia.jpg" ...) and the trailing count ("/2").
std::vector<std::string> items(const std::string& listing, std::string* count = nullptr) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < listing.size()) {
    // Skips the slash and the character after it, so each round moves on by at least two. For
    // "/Ia.jpg/1" the first item ends at 7, then q starts at 9, the end of the text, and the
    // second item is "/1".
    size_t q = p + 2;
    while (q < listing.size() && listing[q] != '/') ++q;
    out.push_back(listing.substr(p, q - p));
    p = q;
  }
  // A digit after the slash marks the count, as item kinds are letters. Without a count pointer
  // the count stays in the result as an item, and when none is found *count keeps its old value.
  if (count && !out.empty() && out.back().size() > 1 && isdigit(static_cast<unsigned char>(out.back()[1]))) {
    *count = out.back().substr(1);
    out.pop_back();
  }
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class VistrelScan : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_init_extensions(kExtensions);
    s_bCanceled = 0;
  }
  // When the scan fails, *out keeps the text it had before the call.
  bool pictures(const std::string& dir, int flags, std::string* out) {
    StringT s;
    if (!fs_scan_pictures(dir.c_str(), flags, &s)) return false;
    *out = std::string(s.c_str(), s.length());
    return true;
  }
  bool folders(const std::string& dir, int flags, std::string* out) {
    StringT s;
    if (!fs_scan_folders(dir.c_str(), flags, &s)) return false;
    *out = std::string(s.c_str(), s.length());
    return true;
  }
  TempDir dir_;
};

// The shared list also holds malformed parts: text before the first slash, an empty item, an
// unknown kind and a kind without an extension. The entries after them must still be found, and
// letter case must not matter in the list or in the name.
TEST_F(VistrelScan, ExtensionLookup) {
  struct Case {
    const char* list;
    const char* name;
    const char* kind;
  } cases[] = {
      {"/IJPG", "photo.jpg", "/I"},
      {"/IJPG", "photo.jpeg", nullptr},
      {"/Ijpeg", "x.JPEG", "/I"},
      {kExtensions, "archive.tar.gz", "/I"},   // looked up by its last extension
      {kExtensions, "movie.backup", nullptr},  // six characters
      {kExtensions, "clip.MP4", "/V"},
      {kExtensions, ".jpg", "/I"},
      {kExtensions, "noext", nullptr},
      {kExtensions, "trailingdot.", nullptr},
      {kExtensions, "raw.raw", nullptr},       // 'X' items are ignored
      {kExtensions, "x.heic", "/I"},           // four characters: the key's high byte picks the bucket
      {kExtensions, "x.heif", nullptr},
      {"", "photo.jpg", nullptr},
      {"Ijpg", "photo.jpg", nullptr},          // text before the first '/' is ignored
  };
  for (const Case& c : cases) {
    fs_init_extensions(c.list);
    const char* kind = fs_lookup_extension(c.name);
    if (c.kind)
      EXPECT_STREQ(kind, c.kind) << c.list << " " << c.name;
    else
      EXPECT_EQ(kind, nullptr) << c.list << " " << c.name;
  }
}

TEST_F(VistrelScan, PicturesVideosAndFolders) {
  folder(dir_.file("holiday"));
  touch(dir_.file("a.jpg"));
  touch(dir_.file("b.mp4"));
  touch(dir_.file("notes.txt"));
  touch(dir_.file(".hidden.jpg"));
  ASSERT_EQ(symlink("a.jpg", dir_.file("link.jpg").c_str()), 0);
  std::string out, count;
  ASSERT_TRUE(pictures(dir_.path(), kScanSubfolders, &out));
  // The whole text ends in "/2"; items takes that part off into count, so only real items are
  // compared.
  EXPECT_EQ(sorted(items(out, &count)), (std::vector<std::string>{"/Dholiday", "/Ia.jpg", "/Vb.mp4"}));
  EXPECT_EQ(count, "2");  // folders are not counted
  ASSERT_TRUE(pictures(dir_.path() + "/", 0, &out));  // trailing '/' is fine; no folders without 0x01
  EXPECT_EQ(sorted(items(out, &count)), (std::vector<std::string>{"/Ia.jpg", "/Vb.mp4"}));
  ASSERT_TRUE(pictures(dir_.path(), kScanHidden, &out));
  EXPECT_EQ(sorted(items(out, &count)), (std::vector<std::string>{"/I.hidden.jpg", "/Ia.jpg", "/Vb.mp4"}));
  EXPECT_EQ(count, "3");
}

TEST_F(VistrelScan, NoMediaFolderGivesNullOnlyWhenAsked) {
  touch(dir_.file(".nomedia"));
  touch(dir_.file("a.jpg"));
  std::string out;
  // A listed picture is present, so only the marker can make this scan fail.
  EXPECT_FALSE(pictures(dir_.path(), kScanNoMedia, &out));
  ASSERT_TRUE(pictures(dir_.path(), 0, &out));
  EXPECT_EQ(out, "/Ia.jpg/1");
}

TEST_F(VistrelScan, EmptyFolderGivesNullOrEmptyText) {
  std::string out = "x";
  EXPECT_FALSE(pictures(dir_.path(), 0, &out));
  // With kScanSubfolders an empty result is a success and replaces the "x" that the failed call
  // left in out.
  ASSERT_TRUE(pictures(dir_.path(), kScanSubfolders, &out));
  EXPECT_EQ(out, "");
  touch(dir_.file("notes.txt"));
  // A folder whose files all have unlisted extensions counts as empty too.
  EXPECT_FALSE(pictures(dir_.path(), 0, &out));
  EXPECT_FALSE(pictures(dir_.file("missing"), kScanSubfolders, &out));
  EXPECT_FALSE(folders(dir_.path(), 0, &out));
}

TEST_F(VistrelScan, SortedByTime) {
  folder(dir_.file("zeta"));
  folder(dir_.file("alpha"));
  // The three files are made in neither time order, so creation order alone cannot pass for a
  // sort.
  touch(dir_.file("new.jpg"), 3000);
  touch(dir_.file("old.jpg"), 1000);
  touch(dir_.file("mid.mp4"), 2000);
  std::string out, count;
  // 0x11: subfolders first (folder order), then the files oldest first.
  ASSERT_TRUE(pictures(dir_.path(), 0x11, &out));
  std::vector<std::string> v = items(out, &count);
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(sorted({v[0], v[1]}), (std::vector<std::string>{"/Dalpha", "/Dzeta"}));
  EXPECT_EQ(std::vector<std::string>(v.begin() + 2, v.end()),
            (std::vector<std::string>{"/Iold.jpg", "/Vmid.mp4", "/Inew.jpg"}));
  EXPECT_EQ(count, "3");
  // Any other sort bits: newest first.
  for (int flags : {0x20, 0x30, 0xF0}) {
    // These flags lack 0x01, so both folders are left out and the whole text can be compared
    // without sorting.
    ASSERT_TRUE(pictures(dir_.path(), flags, &out));
    EXPECT_EQ(out, "/Inew.jpg/Vmid.mp4/Iold.jpg/3") << flags;
  }
}

TEST_F(VistrelScan, CancelStopsAScanThatChecksIt) {
  for (int i = 0; i < 650; ++i) touch(dir_.file("p" + std::to_string(i) + ".jpg"));
  std::string out, count;
  s_bCanceled = 1;
  EXPECT_FALSE(pictures(dir_.path(), kScanSubfolders, &out));
  ASSERT_TRUE(pictures(dir_.path(), 0, &out));  // without 0x01 the flag is not looked at
  // Called only for the count; the 650 items are dropped.
  items(out, &count);
  EXPECT_EQ(count, "650");
  s_bCanceled = 0;
  ASSERT_TRUE(pictures(dir_.path(), kScanSubfolders, &out));
}

TEST_F(VistrelScan, FoldersFollowLinksAndSort) {
  folder(dir_.file("b"), 2000);
  folder(dir_.file("a"), 3000);
  folder(dir_.file(".secret"), 1000);
  touch(dir_.file("file.jpg"));
  ASSERT_EQ(symlink("b", dir_.file("link-to-b").c_str()), 0);
  ASSERT_EQ(symlink("file.jpg", dir_.file("link-to-file").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir_.file("dangling").c_str()), 0);
  std::string out;
  ASSERT_TRUE(folders(dir_.path(), 0, &out));
  EXPECT_EQ(sorted(items(out)), (std::vector<std::string>{"/Da", "/Db", "/Dlink-to-b"}));
  // The link sorts by its target's time: .secret has 1000, b and link-to-b both 2000, a 3000. The
  // two equal ones may come in either order, so they are compared sorted.
  ASSERT_TRUE(folders(dir_.path(), kScanHidden | 0x10, &out));
  std::vector<std::string> v = items(out);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], "/D.secret");
  EXPECT_EQ(sorted({v[1], v[2]}), (std::vector<std::string>{"/Db", "/Dlink-to-b"}));
  EXPECT_EQ(v[3], "/Da");
}

TEST_F(VistrelScan, CopyFileAndTime) {
  Bytes data(10000);
  // The pattern repeats only after 256 bytes, so most misplaced blocks would show; index 20 gives
  // 260, stored as 4.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
  write_file(dir_.file("src"), data);
  write_file(dir_.file("dst"), Bytes(20000, 9));  // longer: truncated by the copy
  EXPECT_TRUE(fs_copy_file(dir_.file("src").c_str(), dir_.file("dst").c_str()));
  EXPECT_EQ(read_file(dir_.file("dst")), data);
  EXPECT_TRUE(fs_copy_file(dir_.file("src").c_str(), dir_.file("new").c_str()));
  EXPECT_EQ(read_file(dir_.file("new")), data);
  EXPECT_FALSE(fs_copy_file(dir_.file("missing").c_str(), dir_.file("x").c_str()));
  EXPECT_FALSE(fs_copy_file(dir_.file("src").c_str(), dir_.file("no/such/dir").c_str()));
  // A file copied onto itself (by any name) keeps its content.
  ASSERT_EQ(link(dir_.file("src").c_str(), dir_.file("alias").c_str()), 0);
  // A hard link has another name but the same file behind it, so comparing paths is not enough:
  // truncating the destination would empty the source.
  EXPECT_FALSE(fs_copy_file(dir_.file("src").c_str(), dir_.file("alias").c_str()));
  EXPECT_FALSE(fs_copy_file(dir_.file("src").c_str(), dir_.file("src").c_str()));
  EXPECT_EQ(read_file(dir_.file("src")), data);

  touch(dir_.file("t"), 1234567);
  EXPECT_EQ(fs_file_time(dir_.file("t").c_str()), 1234567u);
  EXPECT_EQ(fs_file_time(dir_.file("missing").c_str()), 0u);
}

TEST_F(VistrelScan, CopyThatCannotReadItsSourceLeavesTheDestinationAsItWas) {
  // Sources that are no regular file, or cannot be read: the copy fails at
  // once, without blocking, and the existing destination keeps its bytes.
  const Bytes kept = {'k', 'e', 'e', 'p'};
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  folder(dir_.file("folder"));
  write_file(dir_.file("src"), {1, 2, 3});
  struct Case {
    const char* what;
    std::string from, to;
  } cases[] = {
      {"folder as source", dir_.file("folder"), dir_.file("dst")},
      {"FIFO as source", fifo, dir_.file("dst")},
      {"missing source", dir_.file("missing"), dir_.file("dst")},
      {"FIFO as destination", dir_.file("src"), fifo},
      {"folder as destination", dir_.file("src"), dir_.file("folder")},
  };
  for (const Case& c : cases) {
    // Written anew for each case, so one case cannot affect the next.
    write_file(dir_.file("dst"), kept);
    // Starts as true so that a copy which never reports back in time also fails the check below.
    bool copied = true;
    // The FIFO is passed in every case: if a copy blocks on opening it, the helper releases it and
    // the test fails instead of hanging.
    EXPECT_TRUE(returns_within_deadline([&] { return fs_copy_file(c.from.c_str(), c.to.c_str()); }, fifo, &copied))
        << c.what;
    EXPECT_FALSE(copied) << c.what;
    EXPECT_EQ(read_file(dir_.file("dst")), kept) << c.what;
  }
  // A source its caller may not read (as root, the copy runs as another user).
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the copy as another user";
  // The other user must be able to reach into the folder, or the copy would fail for a reason not
  // under test.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir_.file("src").c_str(), 0600), 0);
  write_file(dir_.file("dst"), kept);
  // The destination is writable for the other user, so only the unreadable source can stop the
  // copy, and a copy that truncated before opening the source would lose the kept bytes.
  ASSERT_EQ(chmod(dir_.file("dst").c_str(), 0666), 0);
  // Giving up root cannot be undone, so it happens in a child process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // _exit skips destructors and exit handlers, so the child does not remove the folder the
    // parent still uses. Status 0 means the copy was refused, 1 that it went through, 2 that the
    // user could not be changed.
    _exit(fs_copy_file(dir_.file("src").c_str(), dir_.file("dst").c_str()) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(dir_.file("dst")), kept);
}

TEST_F(VistrelScan, CopyDescriptorsFromTheirPositions) {
  write_file(dir_.file("src"), {'a', 'b', 'c', 'd', 'e'});
  int from = open(dir_.file("src").c_str(), O_RDONLY);
  int to = open(dir_.file("dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);
  // The copy starts at the descriptor's current position, so from offset 2 of "abcde" only "cde"
  // arrives.
  ASSERT_EQ(lseek(from, 2, SEEK_SET), 2);
  EXPECT_TRUE(fs_copy_fd(from, to));
  EXPECT_FALSE(fs_copy_fd(-1, to));
  EXPECT_FALSE(fs_copy_fd(to, from));  // reading a write-only descriptor fails
  close(from);
  close(to);
  EXPECT_EQ(read_file(dir_.file("dst")), (Bytes{'c', 'd', 'e'}));
}

}  // namespace
