// The capture under its real name: "/mnt/sdcard/" and the local time of
// opening, switched on by the start-up property. Runs in a private mount
// namespace with a scratch /mnt, so it needs root.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "decoders/btsnoopdisp.h"
#include "decoders/btsnoopdisp_int.h"
#include "decoders/ksv_disp.h"
#include "kernel/gki.h"
#include "platform/properties.h"
#include "tests/unit/decoders/capture_reader.h"
#include "tests/unit/decoders/test_frames.h"

namespace {

std::vector<std::string> ListDir(const char* dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    closedir(d);
  }
  return out;
}

// Runs body in a child process with its own mount namespace, in which /mnt is
// an empty scratch file system holding an empty "sdcard" folder. The body
// returns an empty string for success or what went wrong.
void InScratchSdcard(std::string (*body)()) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string err;
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755") != 0 || mkdir("/mnt/sdcard", 0777) != 0) {
      err = "no scratch /mnt";
    } else {
      GKI_init();
      err = body();
    }
    if (write(fds[1], err.data(), err.size()) < 0) _exit(3);
    _exit(err.empty() ? 0 : 1);
  }
  close(fds[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
}

std::string PropertyOpensCaptureNamedAfterTheLocalTime() {
  if (property_set(BTSNOOP_CAPTURE_PROPERTY, "1") != 0) return "property not set";
  const time_t before = time(nullptr);
  if (DispBtSnoopInitFromProperty() != 1) return "capture not opened";
  const time_t after = time(nullptr);
  decoders_test::Frame reset({0x03, 0x0C, 0x00});  // HCI Reset
  DispHciCmd(reset.hdr());
  DispBtSnoopClose();

  const auto names = ListDir("/mnt/sdcard");
  if (names.size() != 1) return "expected one file in /mnt/sdcard, found " + std::to_string(names.size());
  const std::string path = "/mnt/sdcard/" + names[0];
  bool named = false;
  for (time_t t = before; t <= after; ++t) {
    char want[BTSNOOP_PATH_MAX];
    btsnoop_build_path(want, &t);
    named = named || path == want;
  }
  if (!named) return "unexpected name " + path;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) return "mode is not 0600";
  const auto cap = decoders_test::ReadCapture(path);
  if (!cap.header_ok || cap.records.size() != 1 || cap.trailing != 0) return "capture not as written";
  if (cap.records[0].data != std::vector<uint8_t>({0x01, 0x03, 0x0C, 0x00})) return "reset record wrong";
  return "";
}

std::string OpenWithoutTheFolderFailsAndLeavesNothingOpen() {
  if (rmdir("/mnt/sdcard") != 0) return "cannot remove the folder";
  if (DispBtSnoopOpen() != 0) return "open reported success";
  if (DispBtSnoopIsOpen() != 0) return "a capture is open";
  return "";
}

TEST(CapturePath, StartUpPropertyOpensTheCaptureUnderTheTimeOfOpening) {
  InScratchSdcard(PropertyOpensCaptureNamedAfterTheLocalTime);
}

TEST(CapturePath, NoStorageMeansNoCapture) { InScratchSdcard(OpenWithoutTheFolderFailsAndLeavesNothingOpen); }

}  // namespace
