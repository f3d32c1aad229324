// The handset log: priorities and entry points of the system log library.
// Lines are written in logcat's threadtime form (date, time, pid, tid,
// priority letter, tag, text) to standard error, or to the file named by the
// environment setting ZML_LOG_FILE.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT,
  ANDROID_LOG_VERBOSE,
  ANDROID_LOG_DEBUG,
  ANDROID_LOG_INFO,
  ANDROID_LOG_WARN,
  ANDROID_LOG_ERROR,
  ANDROID_LOG_FATAL,
  ANDROID_LOG_SILENT,
} android_LogPriority;

int __android_log_write(int prio, const char* tag, const char* text);
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Tests: every line written is also handed to the sink (one call per line, in
// the writer's thread). Pass null to remove it.
typedef void (*platform_log_sink_fn)(int prio, const char* tag, const char* text);
void platform_log_set_sink(platform_log_sink_fn sink);

#ifdef __cplusplus
}
#endif
