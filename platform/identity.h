// Process identity and capabilities: thin wrappers around the system calls
// the daemon makes at start to leave root for its own user. Each returns 0,
// or -1 with errno set, so callers can check every step.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the effective user is root.
int platform_is_root(void);

// Keeps (1) or drops (0) the permitted capabilities across a user change
// (prctl PR_SET_KEEPCAPS).
int platform_keep_caps(int keep);

// Changes the real, effective and saved user.
int platform_set_uid(uid_t uid);

// Changes the real, effective and saved group (needs CAP_SETGID).
int platform_set_gid(gid_t gid);

// Sets this process's effective, permitted and inheritable capability sets
// (one 32-bit word each, capability header version 0x19980330).
int platform_set_caps(uint32_t effective, uint32_t permitted, uint32_t inheritable);

// Reads them back (any pointer may be null).
int platform_get_caps(uint32_t* effective, uint32_t* permitted, uint32_t* inheritable);

// Replaces the supplementary groups.
int platform_set_groups(const gid_t* groups, size_t count);

int platform_chown(const char* path, uid_t owner, gid_t group);
int platform_chmod(const char* path, mode_t mode);

#ifdef __cplusplus
}
#endif
