// Identity and capability calls, run for real in a child process: the child
// leaves root for another user and keeps exactly the capabilities asked for.
// Needs root.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/identity.h"

namespace {

// Runs fn in a child; returns its exit status (255 for a signal).
template <typename F>
int InChild(F fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST(IdentityTest, RootKeepsTheGivenCapabilitiesAcrossTheUserChange) {
  if (!platform_is_root()) GTEST_SKIP() << "needs root";
  constexpr uint32_t kCaps = 0x00823440;
  const int rc = InChild([] {
    if (platform_keep_caps(1) != 0) return 1;
    if (platform_set_uid(1002) != 0) return 2;
    if (getuid() != 1002 || geteuid() != 1002) return 3;
    if (platform_set_caps(kCaps, kCaps, kCaps) != 0) return 4;
    const gid_t groups[] = {3002, 3003, 3001, 1000, 9998, 1015};
    if (platform_set_groups(groups, 6) != 0) return 5;  // needs CAP_SETGID, kept above
    if (platform_set_gid(1002) != 0) return 10;           // so does the group change
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (getresgid(&rgid, &egid, &sgid) != 0 || rgid != 1002 || egid != 1002 || sgid != 1002) return 11;
    uint32_t e = 0, p = 0, i = 0;
    if (platform_get_caps(&e, &p, &i) != 0) return 6;
    if (e != kCaps || p != kCaps || i != kCaps) return 7;
    // The kernel keeps the list sorted; the members are what counts.
    gid_t got[16];
    if (getgroups(16, got) != 6) return 8;
    std::sort(got, got + 6);
    const gid_t want[] = {1000, 1015, 3001, 3002, 3003, 9998};
    if (!std::equal(got, got + 6, want)) return 9;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(IdentityTest, WithoutKeepCapsTheCapabilitiesAreGoneAndCannotReturn) {
  if (!platform_is_root()) GTEST_SKIP() << "needs root";
  const int rc = InChild([] {
    if (platform_keep_caps(0) != 0) return 1;
    if (platform_set_uid(1002) != 0) return 2;
    // Raising a capability that the permitted set lost fails.
    if (platform_set_caps(0x00823440, 0x00823440, 0) == 0) return 3;
    const gid_t groups[] = {3002};
    if (platform_set_groups(groups, 1) == 0) return 4;
    if (platform_set_gid(1002) == 0) return 5;  // without CAP_SETGID the group stays
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(IdentityTest, NonRootCannotBecomeAnotherUser) {
  if (!platform_is_root()) GTEST_SKIP() << "needs root to set up a non-root child";
  const int rc = InChild([] {
    if (platform_set_uid(1002) != 0) return 1;
    if (platform_set_uid(0) == 0) return 2;
    if (platform_is_root()) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
