// In-memory system properties and a log that feeds the test sink, used
// while the platform library is not part of the build.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/log.h"
#include "platform/properties.h"
#include "platform/wakelock.h"

namespace {
// Atomic so that log calls can read it without taking g_mu, which guards only g_props.
std::atomic<platform_log_sink_fn> g_sink{nullptr};
std::mutex g_mu;
std::map<std::string, std::string> g_props;
}  // namespace

extern "C" {

int property_get(const char* key, char* value, const char* default_value) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_props.find(key ? key : "");
  // v may point into a string owned by the map, so the lock must stay held until snprintf has
  // copied it.
  const char* v = it != g_props.end() ? it->second.c_str() : (default_value ? default_value : "");
  // An overlong default is cut to fit, and the returned length is that of the cut copy.
  snprintf(value, PROPERTY_VALUE_MAX, "%s", v);
  return static_cast<int>(strlen(value));
}

int property_set(const char* key, const char* value) {
  if (!key || strlen(key) >= PROPERTY_KEY_MAX || (value && strlen(value) >= PROPERTY_VALUE_MAX)) return -1;
  std::lock_guard<std::mutex> lk(g_mu);
  // Erasing on null or empty makes a later property_get fall back to its caller's default.
  if (!value || !*value)
    g_props.erase(key);
  else
    g_props[key] = value;
  return 0;
}

int __android_log_write(int prio, const char* tag, const char* text) {
  // Loaded once, so a sink cleared meanwhile cannot become null between test and call.
  if (auto sink = g_sink.load()) sink(prio, tag, text);
  fprintf(stderr, "%d %s: %s\n", prio, tag ? tag : "", text ? text : "");
  return 1;
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 1023 characters is cut.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return __android_log_write(prio, tag, buf);
}

void platform_log_set_sink(platform_log_sink_fn sink) { g_sink = sink; }

// No lock state is kept: the held query answers 0 even after an acquire.
int acquire_wake_lock(int, const char*) { return 0; }
int release_wake_lock(const char*) { return 0; }
int platform_wake_lock_held(const char*) { return 0; }
int platform_wake_lock_changes(const char*) { return 0; }

}  // extern "C"
