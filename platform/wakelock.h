// Wake locks: the record of held locks. Each change is logged (tag "WAKELOCK")
// and can be read back by tests.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum { PARTIAL_WAKE_LOCK = 1, FULL_WAKE_LOCK = 2 };

int acquire_wake_lock(int lock, const char* id);  // 0 on success, -1 on a bad argument
int release_wake_lock(const char* id);           // 0 on success, -1 when the lock is not held

// Tests: 1 when the named lock is held, else 0; and the number of acquire/release
// changes seen since start.
int platform_wake_lock_held(const char* id);
int platform_wake_lock_changes(const char* id);

#ifdef __cplusplus
}
#endif
