// Minimal stand-in for the platform log and property store, used only while
// the platform library is not part of the build. Properties are files in
// the directory named by ZML_PROPERTY_DIR (read at every call), with the
// store's limits: names under 32 characters, values up to 91.
#include <stdlib.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/log.h"
#include "platform/properties.h"

namespace {
std::atomic<platform_log_sink_fn> g_sink{nullptr};

bool path_for(const char* key, std::string* path) {
  const char* dir = getenv("ZML_PROPERTY_DIR");
  if (dir == nullptr || key == nullptr || std::strlen(key) >= PROPERTY_KEY_MAX || std::strchr(key, '/')) return false;
  *path = std::string(dir) + "/" + key;
  return true;
}
}  // namespace

extern "C" {

int __android_log_write(int prio, const char* tag, const char* text) {
  if (auto sink = g_sink.load()) sink(prio, tag, text);
  return 1;
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return __android_log_write(prio, tag, buf);
}

void platform_log_set_sink(platform_log_sink_fn sink) { g_sink = sink; }

int property_get(const char* key, char* value, const char* default_value) {
  std::string path, text;
  bool found = false;
  if (path_for(key, &path)) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
      found = true;
    }
  }
  if (!found) text = default_value ? default_value : "";
  std::snprintf(value, PROPERTY_VALUE_MAX, "%s", text.c_str());
  return static_cast<int>(std::strlen(value));
}

int property_set(const char* key, const char* value) {
  std::string path;
  if (!path_for(key, &path) || value == nullptr || std::strlen(value) >= PROPERTY_VALUE_MAX) return -1;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << value;
  return out ? 0 : -1;
}

}  // extern "C"
