// Identity and capability calls. The capability calls go through the raw
// system calls with the version-1 (32-bit) header.
#include "platform/identity.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {

int platform_is_root(void) { return geteuid() == 0 ? 1 : 0; }

// The kept set is only the permitted one: leaving user 0 still clears the effective set, so
// platform_set_caps must raise it again after platform_set_uid.
int platform_keep_caps(int keep) { return prctl(PR_SET_KEEPCAPS, keep ? 1 : 0, 0, 0, 0) == 0 ? 0 : -1; }

int platform_set_uid(uid_t uid) { return setuid(uid) == 0 ? 0 : -1; }

// Setting all three ids in one call leaves no saved group to switch back to. It belongs before the
// user change, which can take CAP_SETGID away.
int platform_set_gid(gid_t gid) { return setresgid(gid, gid, gid) == 0 ? 0 : -1; }

// Replaces all three sets rather than adding to them. Bit n stands for capability n, so
// CAP_NET_ADMIN (12) is 0x1000, and capabilities from 32 up cannot be expressed.
int platform_set_caps(uint32_t effective, uint32_t permitted, uint32_t inheritable) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_1;  // 0x19980330
  header.pid = 0;                                // this process
  __user_cap_data_struct data{};
  data.effective = effective;
  data.permitted = permitted;
  data.inheritable = inheritable;
  return syscall(SYS_capset, &header, &data) == 0 ? 0 : -1;
}

int platform_get_caps(uint32_t* effective, uint32_t* permitted, uint32_t* inheritable) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_1;
  header.pid = 0;
  __user_cap_data_struct data{};
  // On failure the caller's words stay untouched.
  if (syscall(SYS_capget, &header, &data) != 0) return -1;
  if (effective) *effective = data.effective;
  if (permitted) *permitted = data.permitted;
  if (inheritable) *inheritable = data.inheritable;
  return 0;
}

// A count of 0 drops every supplementary group.
int platform_set_groups(const gid_t* groups, size_t count) { return setgroups(count, groups) == 0 ? 0 : -1; }

int platform_chown(const char* path, uid_t owner, gid_t group) { return chown(path, owner, group) == 0 ? 0 : -1; }

int platform_chmod(const char* path, mode_t mode) { return chmod(path, mode) == 0 ? 0 : -1; }

}  // extern "C"
