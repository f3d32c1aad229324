// The file-system call-outs on a real folder tree: every path stays inside
// the root set for the caller's application id (no "..", no link in the
// folder part leading out, no link as the last component), the recursive
// delete never follows a link, writes are whole or fail, listing times are
// UTC, and the answers come back as call-in messages with the caller's event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_fs.h"
#include "app/fs/bta_fs_api.h"
#include "app/sys/bta_sys.h"
#include "kernel/gki.h"
#include "tests/support/pool_check.h"

namespace {

using zml::test::KernelTask;
using zml::test::KernelTest;

// SetUp gives a root to this id alone, so kApp + 1 serves as an id that has none.
constexpr uint8_t kApp = 4;
constexpr uint16_t kEvt = 0x0806;

// A file that cannot be opened reads as "", so a deleted canary fails its comparison just as an
// emptied one does.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}
bool Exists(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself: a link counts as existing even when its target is gone, and a
  // link that was deleted counts as gone even when its target remains.
  return lstat(path.c_str(), &st) == 0;
}

// The defaults mark "no message arrived": event 0 matches none of the events the tests send, so a
// missing answer fails the checks rather than looking like a success.
struct Answer {
  uint16_t event = 0;
  uint16_t status = 0xFFFF;
  int32_t fd = -1;
  uint32_t size = 0;
};

// Reads the one answer the call-out posted (inside the task).
Answer TakeOpen() {
  Answer a;
  // GKI_read_mbox takes from the mailbox of the task that calls it, so this must run inside
  // task_->Run. The cast relies on the open answer being the next message waiting.
  if (auto* p = static_cast<tBTA_FS_CI_OPEN_EVT*>(GKI_read_mbox(TASK_MBOX_2))) {
    // The fields are copied out first because the message buffer belongs to the reader and is
    // given back on the next line.
    a = {p->hdr.event, p->status, p->fd, p->file_size};
    GKI_freebuf(p);
  }
  return a;
}
// The counterpart of TakeOpen for directory answers. It fills in only event and status; fd and
// size keep their defaults.
Answer TakeStatus() {
  Answer a;
  if (auto* p = static_cast<tBTA_FS_CI_GETDIR_EVT*>(GKI_read_mbox(TASK_MBOX_2))) {
    a.event = p->hdr.event;
    a.status = p->status;
    GKI_freebuf(p);
  }
  return a;
}

// Each test gets a fresh tree under /tmp: a root with three links leading out of it, and two
// folders beside it whose canary files have known contents. Code under test runs on the BTU task
// whenever its answer comes back through a mailbox.
class FsCoTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    task_ = std::make_unique<KernelTask>(BTU_TASK, "BTU");
    ASSERT_TRUE(task_->created());
    task_->Run([] { bta_sys_init(); });
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zml-fsco-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    root_ = top_ + "/root";
    outside_ = top_ + "/outside";
    // A sibling whose name begins with the root's: inside the root by a
    // comparison of the first characters alone.
    sibling_ = root_ + "-sibling";
    ASSERT_EQ(mkdir(root_.c_str(), 0770), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0770), 0);
    ASSERT_EQ(mkdir(sibling_.c_str(), 0770), 0);
    ASSERT_EQ(mkdir((sibling_ + "/deep").c_str(), 0770), 0);
    WriteAll(sibling_ + "/canary", "sibling canary");
    ASSERT_EQ(mkdir((outside_ + "/deep").c_str(), 0770), 0);
    WriteAll(outside_ + "/canary", "canary");
    WriteAll(outside_ + "/deep/canary", "deep canary");
    // The three links cover different ways out: a folder, a file as the last component, and a
    // folder whose resolved path still begins with the root's text. For example, root/sib/new
    // resolves to root-sibling/new.
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/out").c_str()), 0);
    ASSERT_EQ(symlink((outside_ + "/canary").c_str(), (root_ + "/canary-link").c_str()), 0);
    ASSERT_EQ(symlink(sibling_.c_str(), (root_ + "/sib").c_str()), 0);
    ASSERT_TRUE(btapp_fs_set_root(kApp, root_.c_str()));
    // The access rule reads the owner bits of what the daemon's user owns.
    if (geteuid() == 0) {
      // The sibling too: only the root check may keep a call out of it.
      const std::string cmd = "chown -R -h 1002:1002 '" + root_ + "' '" + sibling_ + "'";
      // Only root may give files to another user, so otherwise the tree stays with the user
      // running the test, and the tests that depend on ownership skip themselves. With -h the
      // links change owner and their targets do not, so outside_ is left as it was.
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
  }
  void TearDown() override {
    // Teardown runs against the order of SetUp: the root goes first, then leftover messages are
    // freed while the task that owns the mailbox still exists, then the task, and the kernel last.
    btapp_fs_clear_root(kApp);
    task_->Run([] {
      while (void* p = GKI_read_mbox(TASK_MBOX_2)) GKI_freebuf(p);
    });
    task_.reset();
    KernelTest::TearDown();
    const std::string cmd = "rm -rf '" + top_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Covers changed or deleted canaries, and a folder removed from or a file created in the
  // sibling. It does not look for outside_/new or outside_/deep themselves; the escape test adds
  // those checks.
  void ExpectOutsideUntouched() {
    EXPECT_EQ(ReadAll(outside_ + "/canary"), "canary");
    EXPECT_EQ(ReadAll(outside_ + "/deep/canary"), "deep canary");
    EXPECT_EQ(ReadAll(sibling_ + "/canary"), "sibling canary");
    EXPECT_FALSE(Exists(sibling_ + "/new"));
    EXPECT_TRUE(Exists(sibling_ + "/deep"));
  }
  Answer Open(const std::string& path, int flags) {
    Answer a;
    // The call and the reading of its answer share one Run, so the message is posted to and taken
    // from the same task's mailbox. The lambda fills a by reference, so Run has to finish it
    // before returning.
    task_->Run([&] {
      bta_fs_co_open(path.c_str(), flags, 0, kEvt, kApp);
      a = TakeOpen();
    });
    return a;
  }
  // Held by pointer so that the task can be created after KernelTest::SetUp and destroyed before
  // KernelTest::TearDown.
  std::unique_ptr<KernelTask> task_;
  std::string top_, root_, outside_, sibling_;
};

// ---------------------------------------------------------------------------
// Confinement: each path below is refused by every call-out that takes it,
// and nothing outside the root changes.

enum class Op { kOpenRead, kOpenCreate, kAccess, kMkdir, kUnlink, kRmdir };
// One refused call. The rel text starts with "/" or is empty, the empty one naming the root
// itself, because it is appended to root_ without a separator.
struct EscapeCase {
  const char* name;
  Op op;
  const char* rel;  // appended to the root
  uint16_t status;
};
// GoogleTest finds this by argument lookup and prints the case's name in its output instead of the
// raw bytes of the struct.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class FsCoEscapeTest : public FsCoTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(FsCoEscapeTest, PathOutsideRootIsRefusedAndNothingOutsideChanges) {
  const EscapeCase& c = GetParam();
  const std::string path = root_ + c.rel;
  uint16_t status = 0xFFFF;
  switch (c.op) {
    case Op::kOpenRead: {
      const Answer a = Open(path, BTA_FS_O_RDONLY);
      // A refusal must still be answered with the caller's event; a caller that got no message
      // would wait for one.
      EXPECT_EQ(a.event, kEvt);
      EXPECT_EQ(a.fd, BTA_FS_INVALID_FD);
      status = a.status;
      break;
    }
    case Op::kOpenCreate: {
      // These flags make an escape visible either way: an existing target such as the canary would
      // be emptied, and a missing one such as outside/new would appear.
      const Answer a = Open(path, BTA_FS_O_RDWR | BTA_FS_O_CREAT | BTA_FS_O_TRUNC);
      EXPECT_EQ(a.fd, BTA_FS_INVALID_FD);
      status = a.status;
      break;
    }
    // This call and the three below return their status directly, so they run on the test's own
    // thread without a mailbox.
    case Op::kAccess: {
      BOOLEAN is_dir = TRUE;
      status = bta_fs_co_access(path.c_str(), BTA_FS_ACC_EXIST, &is_dir, kApp);
      break;
    }
    case Op::kMkdir:
      status = bta_fs_co_mkdir(path.c_str(), kApp);
      break;
    case Op::kUnlink:
      status = bta_fs_co_unlink(path.c_str(), kApp);
      break;
    case Op::kRmdir:
      status = bta_fs_co_rmdir(path.c_str(), kApp);
      break;
  }
  EXPECT_EQ(status, c.status);
  ExpectOutsideUntouched();
  // A refusal code alone is not enough: a call could create or remove something and still report
  // an error, so the disk is checked as well.
  EXPECT_FALSE(Exists(outside_ + "/new"));
  EXPECT_TRUE(Exists(outside_ + "/deep"));
}

// The expected codes differ on purpose. Making a folder through a link and removing a link as if
// it were a folder give BTA_FS_CO_FAIL; the other rows give BTA_FS_CO_EACCES. In the sibling rows
// "/../root-sibling/canary" resolves to a path that shares the root's full text but continues with
// "-" where a path inside would have "/".
INSTANTIATE_TEST_SUITE_P(
    Paths, FsCoEscapeTest,
    ::testing::Values(
        EscapeCase{"ReadUpAndOut", Op::kOpenRead, "/../outside/canary", BTA_FS_CO_EACCES},
        EscapeCase{"ReadThroughFolderLink", Op::kOpenRead, "/out/canary", BTA_FS_CO_EACCES},
        EscapeCase{"ReadLastComponentLink", Op::kOpenRead, "/canary-link", BTA_FS_CO_EACCES},
        EscapeCase{"CreateUpAndOut", Op::kOpenCreate, "/../outside/new", BTA_FS_CO_EACCES},
        EscapeCase{"TruncateThroughLink", Op::kOpenCreate, "/canary-link", BTA_FS_CO_EACCES},
        EscapeCase{"CreateThroughFolderLink", Op::kOpenCreate, "/out/new", BTA_FS_CO_EACCES},
        EscapeCase{"AccessUpAndOut", Op::kAccess, "/../outside/canary", BTA_FS_CO_EACCES},
        EscapeCase{"AccessLastComponentLink", Op::kAccess, "/out", BTA_FS_CO_EACCES},
        EscapeCase{"MkdirThroughFolderLink", Op::kMkdir, "/out/new", BTA_FS_CO_FAIL},
        EscapeCase{"UnlinkUpAndOut", Op::kUnlink, "/../outside/canary", BTA_FS_CO_EACCES},
        EscapeCase{"UnlinkThroughFolderLink", Op::kUnlink, "/out/canary", BTA_FS_CO_EACCES},
        EscapeCase{"RmdirUpAndOut", Op::kRmdir, "/../outside/deep", BTA_FS_CO_EACCES},
        EscapeCase{"RmdirThroughFolderLink", Op::kRmdir, "/out/deep", BTA_FS_CO_EACCES},
        EscapeCase{"RmdirOfFolderLink", Op::kRmdir, "/out", BTA_FS_CO_FAIL},
        EscapeCase{"RmdirOfRoot", Op::kRmdir, "", BTA_FS_CO_EACCES},
        EscapeCase{"RmdirDotDot", Op::kRmdir, "/..", BTA_FS_CO_EACCES},
        EscapeCase{"ReadInSiblingWithTheRootsPrefix", Op::kOpenRead, "/../root-sibling/canary", BTA_FS_CO_EACCES},
        EscapeCase{"CreateInSiblingWithTheRootsPrefix", Op::kOpenCreate, "/../root-sibling/new", BTA_FS_CO_EACCES},
        EscapeCase{"CreateThroughLinkToTheSibling", Op::kOpenCreate, "/sib/new", BTA_FS_CO_EACCES},
        EscapeCase{"AccessInSiblingWithTheRootsPrefix", Op::kAccess, "/../root-sibling/canary", BTA_FS_CO_EACCES},
        EscapeCase{"UnlinkInSiblingWithTheRootsPrefix", Op::kUnlink, "/../root-sibling/canary", BTA_FS_CO_EACCES},
        EscapeCase{"RmdirInSiblingWithTheRootsPrefix", Op::kRmdir, "/../root-sibling/deep", BTA_FS_CO_EACCES}));

// The path lies inside kApp's root, so only the id 5 can cause the refusal. The code is
// BTA_FS_CO_FAIL here, not the BTA_FS_CO_EACCES used for most paths outside a root.
TEST_F(FsCoTest, AppIdWithoutRootIsRefused) {
  WriteAll(root_ + "/f", "x");
  BOOLEAN is_dir;
  EXPECT_EQ(bta_fs_co_access((root_ + "/f").c_str(), BTA_FS_ACC_EXIST, &is_dir, kApp + 1), BTA_FS_CO_FAIL);
  EXPECT_EQ(bta_fs_co_unlink((root_ + "/f").c_str(), kApp + 1), BTA_FS_CO_FAIL);
  EXPECT_TRUE(Exists(root_ + "/f"));
}

TEST_F(FsCoTest, RecursiveDeleteRemovesLinksNotWhatTheyPointAt) {
  if (geteuid() != 0) GTEST_SKIP() << "the tree must belong to the daemon's user";
  const std::string dir = root_ + "/tree";
  ASSERT_EQ(mkdir(dir.c_str(), 0770), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0770), 0);
  WriteAll(dir + "/sub/file", "data");
  // The folder link sits one level down and the file link at the top, so the delete meets a link
  // both during recursion and in the folder it was given.
  ASSERT_EQ(symlink(outside_.c_str(), (dir + "/sub/to-outside").c_str()), 0);
  ASSERT_EQ(symlink((outside_ + "/canary").c_str(), (dir + "/canary").c_str()), 0);
  // Ownership is set after the tree is complete; entries made later would still belong to root.
  ASSERT_EQ(std::system(("chown -R -h 1002:1002 '" + dir + "'").c_str()), 0);
  EXPECT_EQ(bta_fs_co_rmdir(dir.c_str(), kApp), BTA_FS_CO_OK);
  EXPECT_FALSE(Exists(dir));
  ExpectOutsideUntouched();
  // The link beside the deleted folder must survive, which shows that the delete stayed within the
  // folder it was given.
  EXPECT_TRUE(Exists(root_ + "/out"));
}

TEST_F(FsCoTest, InsideRootEveryCallWorks) {
  if (geteuid() != 0) GTEST_SKIP() << "the tree must belong to the daemon's user";
  BOOLEAN is_dir = FALSE;
  EXPECT_EQ(bta_fs_co_access(root_.c_str(), BTA_FS_ACC_EXIST, &is_dir, kApp), BTA_FS_CO_OK);
  EXPECT_TRUE(is_dir);
  EXPECT_EQ(bta_fs_co_mkdir((root_ + "/d").c_str(), kApp), BTA_FS_CO_OK);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 0100 is the owner's execute bit, which on a folder is the permission to enter it.
  EXPECT_EQ(st.st_mode & 0100, 0100u) << "the folder can be entered";
  // Through ".." that stays inside the root.
  const Answer a = Open(root_ + "/d/../d/f", BTA_FS_O_RDWR | BTA_FS_O_CREAT | BTA_FS_O_TRUNC);
  ASSERT_EQ(a.status, BTA_FS_CO_OK);
  ASSERT_GE(a.fd, 0);
  // fstat on the returned descriptor examines the very file that was opened, without resolving the
  // path again.
  ASSERT_EQ(fstat(a.fd, &st), 0);
  // The mask 0117 joins owner execute 0100, group execute 0010 and everything for others 0007.
  // Mode 0660 passes; 0644 would fail, since 0644 & 0117 is 0004.
  EXPECT_EQ(st.st_mode & 0117, 0u) << "no execution, nothing for others";
  EXPECT_EQ(bta_fs_co_close(a.fd, kApp), BTA_FS_CO_OK);
  EXPECT_EQ(bta_fs_co_access((root_ + "/d/f").c_str(), BTA_FS_ACC_EXIST, &is_dir, kApp), BTA_FS_CO_OK);
  // The earlier call on the root left is_dir TRUE, so FALSE here proves that the call writes it
  // for files too.
  EXPECT_FALSE(is_dir);
  EXPECT_EQ(bta_fs_co_unlink((root_ + "/d").c_str(), kApp), BTA_FS_CO_FAIL) << "a folder is no file";
  EXPECT_EQ(bta_fs_co_unlink((root_ + "/d/f").c_str(), kApp), BTA_FS_CO_OK);
  // The same unlink a second time finds no file, and that is a failure rather than a silent
  // success.
  EXPECT_EQ(bta_fs_co_unlink((root_ + "/d/f").c_str(), kApp), BTA_FS_CO_FAIL);
  EXPECT_EQ(bta_fs_co_rmdir((root_ + "/d").c_str(), kApp), BTA_FS_CO_OK);
  EXPECT_EQ(bta_fs_co_access((root_ + "/d").c_str(), BTA_FS_ACC_EXIST, &is_dir, kApp), BTA_FS_CO_FAIL);
}

TEST_F(FsCoTest, OpenOfFolderIsRefused) {
  ASSERT_EQ(mkdir((root_ + "/d").c_str(), 0770), 0);
  // Read-only matters: the system's own open accepts a folder in this mode, so the refusal has to
  // come from the call-out's own check.
  const Answer a = Open(root_ + "/d", BTA_FS_O_RDONLY);
  EXPECT_EQ(a.status, BTA_FS_CO_FAIL);
  EXPECT_EQ(a.fd, BTA_FS_INVALID_FD);
}

// ---------------------------------------------------------------------------

struct FlagCase {
  int bta;
  int sys;
};
class FsCoFlagTest : public ::testing::TestWithParam<FlagCase> {};
TEST_P(FsCoFlagTest, OpenFlagsConvert) { EXPECT_EQ(bta_fs_convert_bta_oflags(GetParam().bta), GetParam().sys); }
// The low two bits select the access mode, with 3 treated like 2. Comparing rows gives the rest:
// 0x0100 creates, 0x0200 is exclusive and 0x1000 truncates, so 0x1102 becomes O_RDWR | O_CREAT |
// O_TRUNC. The last row shows that the bits in 0x00FC are ignored.
INSTANTIATE_TEST_SUITE_P(Flags, FsCoFlagTest,
                         ::testing::Values(FlagCase{0x0000, O_RDONLY}, FlagCase{0x0001, O_WRONLY},
                                           FlagCase{0x0002, O_RDWR}, FlagCase{0x0003, O_RDWR},
                                           FlagCase{0x1102, O_RDWR | O_CREAT | O_TRUNC},
                                           FlagCase{0x0301, O_WRONLY | O_CREAT | O_EXCL},
                                           FlagCase{0x00FC, O_RDONLY}));

// ---------------------------------------------------------------------------

TEST_F(FsCoTest, ShortWriteIsReportedAsFailure) {
  // A file-size limit makes the system write only part of the data.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // A write past the file-size limit raises SIGXFSZ, whose default action ends the process. With
  // the signal ignored, the write returns an error the code can report.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  const Answer a = Open(root_ + "/big", BTA_FS_O_RDWR | BTA_FS_O_CREAT | BTA_FS_O_TRUNC);
  ASSERT_GE(a.fd, 0);
  std::vector<uint8_t> data(400, 0x5A);
  Answer w1, w2;
  task_->Run([&] {
    // Only the soft limit is lowered. The hard limit keeps its old value, because an unprivileged
    // process could not raise it again.
    struct rlimit lim = {100, old_limit.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lim);
    bta_fs_co_write(a.fd, data.data(), 60, 0x0804, 0, kApp);   // fits
    auto* p1 = static_cast<tBTA_FS_CI_WRITE_EVT*>(GKI_read_mbox(TASK_MBOX_2));
    // The first write ended at offset 60, so the limit of 100 leaves room for 40 of these 100
    // bytes. The system then reports a short count, not an error, and that must not pass as
    // success.
    bta_fs_co_write(a.fd, data.data(), 100, 0x0804, 0, kApp);  // only 40 bytes fit
    auto* p2 = static_cast<tBTA_FS_CI_WRITE_EVT*>(GKI_read_mbox(TASK_MBOX_2));
    // The limit holds for the whole process, so it is lifted before anything else gets a chance to
    // write to a file.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    if (p1 != nullptr) {
      w1 = {p1->hdr.event, p1->status, p1->fd, 0};
      GKI_freebuf(p1);
    }
    if (p2 != nullptr) {
      w2 = {p2->hdr.event, p2->status, p2->fd, 0};
      GKI_freebuf(p2);
    }
  });
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(w1.event, 0x0804);
  EXPECT_EQ(w1.status, BTA_FS_CO_OK);
  EXPECT_EQ(w2.status, BTA_FS_CO_FAIL);
  EXPECT_EQ(w2.fd, a.fd);
  bta_fs_co_close(a.fd, kApp);
}

TEST_F(FsCoTest, ReadAnswersOkThenEndOfFile) {
  WriteAll(root_ + "/f", std::string(10, 'a'));
  const Answer a = Open(root_ + "/f", BTA_FS_O_RDONLY);
  ASSERT_EQ(a.status, BTA_FS_CO_OK);
  EXPECT_EQ(a.size, 10u);
  // Eight bytes against a file of ten: the first read fills the buffer and the second gets the
  // remaining two.
  uint8_t buf[8];
  std::vector<std::pair<uint16_t, uint16_t>> got;  // status, count
  task_->Run([&] {
    for (int i = 0; i < 2; ++i) {
      bta_fs_co_read(a.fd, buf, sizeof(buf), 0x0805, 0, kApp);
      if (auto* p = static_cast<tBTA_FS_CI_READ_EVT*>(GKI_read_mbox(TASK_MBOX_2))) {
        got.emplace_back(p->status, p->num_read);
        GKI_freebuf(p);
      }
    }
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(BTA_FS_CO_OK, uint16_t{8}));
  // The end-of-file answer still carries data, so a caller has to take num_read bytes before it
  // stops.
  EXPECT_EQ(got[1], std::make_pair(BTA_FS_CO_EOF, uint16_t{2}));
  bta_fs_co_close(a.fd, kApp);
}

// Without a browse list a listing offers folders only; their times are UTC
// with the "Z" that says so; links are never offered; the first entry waits
// for the adapter's answer.
TEST_F(FsCoTest, ListingOffersFoldersWithUtcTimes) {
  ASSERT_EQ(mkdir((root_ + "/music").c_str(), 0770), 0);
  WriteAll(root_ + "/file.txt", "x");
  const time_t when = 1700000000;  // 2023-11-14T22:13:20Z
  struct timespec ts[2] = {{when, 0}, {when, 0}};
  // utimensat sets the access and modification times but cannot set the inode change time, so the
  // crtime expected below has to come from one of the two set here.
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/music").c_str(), ts, 0), 0);
  char name[257];
  tBTA_FS_DIRENT entry{};
  // The caller supplies the name buffer and each entry overwrites it, which is why the loop copies
  // the name into a string.
  entry.p_name = name;
  std::vector<std::string> names;
  std::vector<std::string> times;
  bool first_answered = true;
  uint16_t last = 0;
  task_->Run([&] {
    bta_fs_co_getdirentry(root_.c_str(), TRUE, &entry, 0xFFFF, kApp);
    // The call with TRUE starts the listing without posting anything; the entries arrive through
    // the calls with FALSE below.
    first_answered = GKI_read_mbox(TASK_MBOX_2) != nullptr;
    // Three entries and the end answer need four rounds. The bound of 20 keeps a listing that does
    // not end from hanging the test.
    for (int i = 0; i < 20; ++i) {
      bta_fs_co_getdirentry(root_.c_str(), FALSE, &entry, 0xFFFF, kApp);
      const Answer s = TakeStatus();
      EXPECT_EQ(s.event, BTA_FTS_CI_DIRENTRY_EVT);
      last = s.status;
      // The end answer carries no new entry, so the loop leaves before the old name could be
      // recorded again.
      if (s.status != BTA_FS_CO_OK) break;
      names.push_back(name);
      times.push_back(entry.crtime);
    }
  });
  EXPECT_FALSE(first_answered);
  EXPECT_EQ(last, BTA_FS_CO_EODIR);
  // The entry carries the open listing's handle from call to call, and it must be cleared once the
  // end is reached.
  EXPECT_EQ(entry.p_handle, nullptr);
  std::vector<std::string> sorted = names;
  // The order of entries in a directory is unspecified, so the names are sorted before comparison.
  // The root also holds file.txt and three links, and none of them may appear.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{".", "..", "music"}));
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "music") {
      EXPECT_EQ(times[i], "20231114T221320Z");
    }
  }
}

}  // namespace
