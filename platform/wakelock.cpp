// Wake locks: an in-process record of the locks held and of how often each
// changed, with a log line (tag "WAKELOCK") on every change.
#include "platform/wakelock.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/log.h"

namespace {

// Keeps one record per lock name in a map under one mutex: acquiring marks it held, releasing
// clears the mark, and both raise the change count that the query functions read. Locks do not
// nest, so one release ends two acquires. Records are not erased, so the count outlives a release.
struct LockRecord {
  bool held = false;
  int changes = 0;
};

std::mutex g_mu;
// Callers hold g_mu for as long as they use the map or a reference into it.
std::map<std::string, LockRecord>& records() {
  static std::map<std::string, LockRecord> r;
  return r;
}

constexpr const char* kTag = "WAKELOCK";

}  // namespace

extern "C" {

int acquire_wake_lock(int lock, const char* id) {
  if ((lock != PARTIAL_WAKE_LOCK && lock != FULL_WAKE_LOCK) || id == nullptr || id[0] == '\0') return -1;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    LockRecord& r = records()[id];
    r.held = true;
    ++r.changes;
  }
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "acquire %s (%s)", id,
                      lock == PARTIAL_WAKE_LOCK ? "partial" : "full");
  return 0;
}

int release_wake_lock(const char* id) {
  if (id == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = records().find(id);
    // Releasing an unknown or already released name fails and leaves the count as it was.
    if (it == records().end() || !it->second.held) return -1;
    it->second.held = false;
    ++it->second.changes;
  }
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "release %s", id);
  return 0;
}

int platform_wake_lock_held(const char* id) {
  if (id == nullptr) return 0;
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = records().find(id);
  return (it != records().end() && it->second.held) ? 1 : 0;
}

int platform_wake_lock_changes(const char* id) {
  if (id == nullptr) return 0;
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = records().find(id);
  return it != records().end() ? it->second.changes : 0;
}

}  // extern "C"
