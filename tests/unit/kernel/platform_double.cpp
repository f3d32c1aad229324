// Minimal stand-in for the platform log and wake-lock record, used only
// while the platform library is not part of the build.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/log.h"
#include "platform/wakelock.h"

namespace {
std::atomic<platform_log_sink_fn> g_sink{nullptr};
std::mutex g_mu;
// Held is a flag and not a count, so one release ends it however often the lock was acquired.
std::map<std::string, std::pair<int, int>> g_locks;  // held, changes
}  // namespace

extern "C" {

int __android_log_write(int prio, const char* tag, const char* text) {
  // The sink is loaded once, so it cannot turn null between the check and the call when another
  // thread replaces it.
  if (auto sink = g_sink.load()) sink(prio, tag, text);
  std::fprintf(stderr, "%d %s: %s\n", prio, tag ? tag : "", text ? text : "");
  return 1;
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut to 1023 characters.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return __android_log_write(prio, tag, buf);
}

void platform_log_set_sink(platform_log_sink_fn sink) { g_sink = sink; }

int acquire_wake_lock(int lock, const char* id) {
  if ((lock != PARTIAL_WAKE_LOCK && lock != FULL_WAKE_LOCK) || !id) return -1;
  std::lock_guard<std::mutex> lk(g_mu);
  auto& e = g_locks[id];
  e.first = 1;
  // A repeated acquire counts as a change too.
  ++e.second;
  return 0;
}

int release_wake_lock(const char* id) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_locks.find(id ? id : "");
  // Releasing a lock that is unknown or not held fails and adds no change, so the count covers
  // successful calls only.
  if (it == g_locks.end() || !it->second.first) return -1;
  it->second.first = 0;
  ++it->second.second;
  return 0;
}

int platform_wake_lock_held(const char* id) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_locks.find(id ? id : "");
  return it != g_locks.end() && it->second.first;
}

int platform_wake_lock_changes(const char* id) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_locks.find(id ? id : "");
  return it == g_locks.end() ? 0 : it->second.second;
}

}  // extern "C"
