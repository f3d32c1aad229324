// The patch-RAM download module with the real file-system call-outs, the
// real loader and the scripted controller in the chip's place: which
// vendor commands a patch file becomes, byte for byte, and how each download
// ends (one completion callback, the file closed, every buffer returned).
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_fs.h"
#include "app/prm/bta_prm_api.h"
#include "app/sys/bta_sys.h"
#include "kernel/gki.h"
#include "tests/unit/bringup/bringup_fixture.h"
#include "transport/qrx700_prm.h"

namespace bringup_test {
namespace {

std::vector<uint8_t> g_done;  // completion statuses
void Done(uint8_t status) { g_done.push_back(status); }

constexpr uint16_t kMinidrv = 0xFC2E;
constexpr uint16_t kWriteRam = 0xFC4C;
constexpr uint16_t kLaunch = 0xFC4E;
constexpr uint8_t kTestAppId = 7;  // any caller but the bring-up's patch download

size_t OpenFds() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

struct Step {
  uint16_t opcode;
  Bytes params;
  uint8_t answer;  // status of the Command Complete
};

struct Case {
  const char* name;
  const char* file;  // name in the test folder
  Bytes content;
  std::vector<Step> steps;  // every command the controller sees, in order
  std::vector<uint8_t> done;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Bytes Seq(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Write-RAM parameters: the address (u32 LSB first) and the bytes.
Bytes Ram(uint32_t addr, const Bytes& data) {
  return Cat({{static_cast<uint8_t>(addr), static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr >> 16),
               static_cast<uint8_t>(addr >> 24)},
              data});
}
const Bytes kLaunchAll = {0xFF, 0xFF, 0xFF, 0xFF};
const Step kMini = {kMinidrv, {}, 0x00};

class PrmTest : public BringupTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    BringupTest::SetUp();
    g_done.clear();
    char tmpl[] = "/tmp/zml-prm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Callers other than the bring-up read below the root set for their id.
    ASSERT_TRUE(btapp_fs_set_root(kTestAppId, dir_.c_str()));
  }
  void TearDown() override {
    btapp_fs_clear_root(kTestAppId);
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
    BringupTest::TearDown();
  }
  void InitStack() override {
    BringupTest::InitStack();
    bta_sys_init();
  }
  std::string Write(const char* name, const Bytes& content) {
    const std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return path;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    files_.push_back(path);
    return path;
  }
  // Lets the stack task handle its application mailbox until it is empty.
  void Route() {
    Btu([] {
      while (auto* p_msg = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) bta_sys_event(p_msg);
    });
  }
  // Starts the download and plays the controller: every command is
  // answered with its step's status, until nothing more is sent.
  std::vector<Cmd> Download(const std::string& path, uint8_t app_id, const std::vector<Step>& steps) {
    Btu([&] { BTA_PatchRam(Done, path.c_str(), app_id, 0); });
    std::vector<Cmd> seen;
    for (int round = 0; round < 64; ++round) {
      Route();
      const std::vector<Cmd> sent = TakeCommands();
      if (sent.empty()) break;
      for (const Cmd& c : sent) {
        const size_t i = seen.size();
        seen.push_back(c);
        const uint8_t status = i < steps.size() ? steps[i].answer : 0x00;
        Complete(c.opcode, {status});
      }
    }
    Route();
    return seen;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_P(PrmTest, PatchFileBecomesTheseCommands) {
  const Case& c = GetParam();
  const std::string path = Write(c.file, c.content);
  const size_t fds = OpenFds();
  const std::vector<Cmd> seen = Download(path, kTestAppId, c.steps);
  ASSERT_EQ(seen.size(), c.steps.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].opcode, c.steps[i].opcode);
    EXPECT_EQ(seen[i].params, c.steps[i].params);
  }
  EXPECT_EQ(g_done, c.done) << "exactly one completion";
  EXPECT_EQ(OpenFds(), fds) << "the patch file is closed";
  uint8_t state = 0xFF;
  Btu([&] { state = bta_prm_cb.state; });
  EXPECT_EQ(state, 0) << "the control block is reset";
}

// HCD records: opcode LSB first, parameter length, parameters.
const Bytes kRec1 = {0x4C, 0xFC, 0x06, 0x00, 0x5D, 0x08, 0x00, 0xAA, 0xBB};
const Bytes kRec2 = {0x4C, 0xFC, 0x05, 0x02, 0x5D, 0x08, 0x00, 0xCC};
const Bytes kLaunchRec = {0x4E, 0xFC, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes kEmptyRec = {0x4C, 0xFC, 0x00};
// A record of 255 parameter bytes: the largest the block buffer holds.
const Bytes kBigRec = Cat({{0x4C, 0xFC, 0xFF}, Ram(0x85D00, Seq(251, 0x10))});

const Bytes kRaw600 = Seq(600, 0x01);
const Bytes kRaw500 = Seq(500, 0x40);

INSTANTIATE_TEST_SUITE_P(
    Files, PrmTest,
    ::testing::Values(
        Case{"HcdRecordsThenTheirOwnLaunch", "a.hcd", Cat({kRec1, kRec2, kLaunchRec}),
             {kMini, {kWriteRam, {0x00, 0x5D, 0x08, 0x00, 0xAA, 0xBB}, 0}, {kWriteRam, {0x02, 0x5D, 0x08, 0x00, 0xCC}, 0},
              {kLaunch, kLaunchAll, 0}},
             {BTA_PRM_SUCCESS}},
        // Without a launch record the module launches once the file is read.
        Case{"HcdWithoutLaunchRecordIsLaunchedAtItsEnd", "b.hcd", Cat({kRec2, kBigRec}),
             {kMini, {kWriteRam, {0x02, 0x5D, 0x08, 0x00, 0xCC}, 0}, {kWriteRam, Ram(0x85D00, Seq(251, 0x10)), 0},
              {kLaunch, kLaunchAll, 0}},
             {BTA_PRM_SUCCESS}},
        // A record without parameters goes to the loader at once and the
        // download goes on past it.
        Case{"HcdZeroLengthRecordIsSentAndTheDownloadGoesOn", "c.hcd", Cat({kEmptyRec, kRec2, kLaunchRec}),
             {kMini, {kWriteRam, {}, 0}, {kWriteRam, {0x02, 0x5D, 0x08, 0x00, 0xCC}, 0}, {kLaunch, kLaunchAll, 0}},
             {BTA_PRM_SUCCESS}},
        Case{"HcdZeroLengthRecordLast", "d.hcd", Cat({kRec2, kEmptyRec}),
             {kMini, {kWriteRam, {0x02, 0x5D, 0x08, 0x00, 0xCC}, 0}, {kWriteRam, {}, 0}, {kLaunch, kLaunchAll, 0}},
             {BTA_PRM_SUCCESS}},
        // A file cut inside a record's parameters: the whole records before
        // it are sent, the cut one is not, the download fails once.
        Case{"HcdTruncatedInsideParametersFails", "e.hcd", Cat({kRec2, {0x4C, 0xFC, 0x08, 0x00, 0x5D, 0x08}}),
             {kMini, {kWriteRam, {0x02, 0x5D, 0x08, 0x00, 0xCC}, 0}},
             {BTA_PRM_FAILURE}},
        Case{"HcdTruncatedInsideHeaderFails", "f.hcd", Cat({kRec2, {0x4C, 0xFC}}),
             {kMini, {kWriteRam, {0x02, 0x5D, 0x08, 0x00, 0xCC}, 0}},
             {BTA_PRM_FAILURE}},
        // The loader launches only after a block: an empty file fails once
        // instead of leaving the bring-up waiting for the launch.
        Case{"EmptyFileFailsInsteadOfStalling", "g.hcd", {}, {kMini}, {BTA_PRM_FAILURE}},
        // Raw files: 250-byte blocks written at the running address.
        Case{"RawShortLastBlock", "patch.bin", kRaw600,
             {kMini,
              {kWriteRam, Ram(0x85D00, Bytes(kRaw600.begin(), kRaw600.begin() + 250)), 0},
              {kWriteRam, Ram(0x85DFA, Bytes(kRaw600.begin() + 250, kRaw600.begin() + 500)), 0},
              {kWriteRam, Ram(0x85EF4, Bytes(kRaw600.begin() + 500, kRaw600.end())), 0},
              {kLaunch, kLaunchAll, 0}},
             {BTA_PRM_SUCCESS}},
        Case{"RawExactMultipleEndsOnTheFileSize", "patch.raw", kRaw500,
             {kMini,
              {kWriteRam, Ram(0x85D00, Bytes(kRaw500.begin(), kRaw500.begin() + 250)), 0},
              {kWriteRam, Ram(0x85DFA, Bytes(kRaw500.begin() + 250, kRaw500.end())), 0},
              {kLaunch, kLaunchAll, 0}},
             {BTA_PRM_SUCCESS}},
        // The suffix is compared case-sensitively: ".HCD" is raw.
        Case{"CapitalSuffixIsRaw", "p.HCD", kRec2, {kMini, {kWriteRam, Ram(0x85D00, kRec2), 0}, {kLaunch, kLaunchAll, 0}},
             {BTA_PRM_SUCCESS}},
        // The controller refuses a block: the loader's failure ends the download.
        Case{"LoaderFailureEndsTheDownload", "h.hcd", Cat({kRec1, kRec2, kLaunchRec}),
             {kMini, {kWriteRam, {0x00, 0x5D, 0x08, 0x00, 0xAA, 0xBB}, 0x12}},
             {BTA_PRM_FAILURE}},
        Case{"RefusedLaunchFails", "i.hcd", kRec2,
             {kMini, {kWriteRam, {0x02, 0x5D, 0x08, 0x00, 0xCC}, 0}, {kLaunch, kLaunchAll, 0x01}},
             {BTA_PRM_FAILURE}}),
    [](const auto& info) { return std::string(info.param.name); });

class PrmOpenTest : public PrmTest {};

TEST_F(PrmOpenTest, MissingFileFailsWithoutStartingTheLoader) {
  const std::vector<Cmd> seen = Download(dir_ + "/missing.hcd", kTestAppId, {});
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(g_done, std::vector<uint8_t>{BTA_PRM_FAILURE});
}

// The bring-up's download opens only files of the firmware folder.
TEST_F(PrmOpenTest, BringupDownloadOutsideTheFirmwareFolderIsRefused) {
  const std::string path = Write("fw.hcd", Cat({kRec2, kLaunchRec}));
  const std::vector<Cmd> seen = Download(path, BTAPP_FS_PRM_APP_ID, {});
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(g_done, std::vector<uint8_t>{BTA_PRM_FAILURE});
}

// Without a path the loader sends its built-in patch; this system carries
// none, so the download fails at once instead of leaving the bring-up waiting.
TEST_F(PrmOpenTest, NoPathAndNoBuiltInPatchFailsAtOnce) {
  Btu([] { BTA_PatchRam(Done, nullptr, kTestAppId, 0); });
  Route();
  EXPECT_TRUE(TakeCommands().empty());
  EXPECT_EQ(g_done, std::vector<uint8_t>{BTA_PRM_FAILURE});
}

// A second start clears what the first left: one callback per download.
TEST_F(PrmOpenTest, NewStartReplacesARunningDownload) {
  const std::string first = Write("one.hcd", Cat({kRec1, kLaunchRec}));
  const std::string second = Write("two.hcd", Cat({kRec2, kLaunchRec}));
  const size_t fds = OpenFds();
  Btu([&] { BTA_PatchRam(Done, first.c_str(), kTestAppId, 0); });
  Route();
  ASSERT_EQ(TakeOpcodes(), std::vector<uint16_t>{kMinidrv});  // first file open, mini-driver asked for
  const std::vector<Cmd> seen = Download(second, kTestAppId, {});
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].opcode, kMinidrv);
  EXPECT_EQ(seen[1].params, (Bytes{0x02, 0x5D, 0x08, 0x00, 0xCC}));
  EXPECT_EQ(g_done, std::vector<uint8_t>{BTA_PRM_SUCCESS});
  EXPECT_EQ(OpenFds(), fds);
}

}  // namespace
}  // namespace bringup_test
