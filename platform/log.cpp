// The handset log, written as logcat's threadtime lines:
//   "MM-DD HH:MM:SS.mmm  PID  TID P TAG: text"
// to standard error, or appended to the file named by ZML_LOG_FILE. A text
// of several lines gives one log line each (trailing line ends dropped), and
// everything one call writes goes out in a single write, so lines of
// different threads or processes never interleave.
#include "platform/log.h"

#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Longest text of one call (the rest is cut), and the buffer of
// __android_log_print, as the handset's log library has them.
constexpr size_t kTextMax = 4068;
constexpr size_t kPrintBuf = 1024;
// Room for the header of one line.
constexpr size_t kHeaderMax = 128;
// One call's output: a header per line plus the text.
constexpr size_t kOutMax = 16384;

std::atomic<platform_log_sink_fn> g_sink{nullptr};

// The log file in use: the path it was opened for and its descriptor.
std::mutex g_file_mu;
std::string g_file_path;
int g_file_fd = -1;

char prio_letter(int prio) {
  switch (prio) {
    case ANDROID_LOG_VERBOSE: return 'V';
    case ANDROID_LOG_DEBUG: return 'D';
    case ANDROID_LOG_INFO: return 'I';
    case ANDROID_LOG_WARN: return 'W';
    case ANDROID_LOG_ERROR: return 'E';
    case ANDROID_LOG_FATAL: return 'F';
    case ANDROID_LOG_SILENT: return 'S';
    default: return '?';
  }
}

void write_out(const char* p, size_t len) {
  std::lock_guard<std::mutex> lk(g_file_mu);
  const char* path = getenv("ZML_LOG_FILE");
  int fd = STDERR_FILENO;
  if (path != nullptr && path[0] != '\0') {
    if (g_file_fd < 0 || g_file_path != path) {
      if (g_file_fd >= 0) close(g_file_fd);
      g_file_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      g_file_path = g_file_fd >= 0 ? path : "";
    }
    if (g_file_fd >= 0) fd = g_file_fd;
  }
  while (len > 0) {
    const ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
}

// The process and thread ids of the header, asked of the system once per
// process and thread rather than on every line (two system calls less per
// line on every path that logs); a fork child asks again.
std::atomic<int> g_pid{0};
thread_local long t_tid = 0;
std::once_flag g_atfork_once;

void forget_ids_in_child() {
  g_pid.store(0, std::memory_order_relaxed);
  t_tid = 0;
}

int cached_pid() {
  int pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    std::call_once(g_atfork_once, [] { pthread_atfork(nullptr, nullptr, forget_ids_in_child); });
    pid = static_cast<int>(getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

long cached_tid() {
  if (t_tid == 0) t_tid = static_cast<long>(syscall(SYS_gettid));
  return t_tid;
}

}  // namespace

extern "C" {

int __android_log_write(int prio, const char* tag_in, const char* text) {
  // An untagged line prints an empty tag; the sink sees the null.
  const char* tag = tag_in != nullptr ? tag_in : "";
  if (text == nullptr) text = "(null)";

  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char header[kHeaderMax];
  const int header_len = std::snprintf(header, sizeof header, "%02d-%02d %02d:%02d:%02d.%03ld %5d %5ld %c %s: ",
                                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                       ts.tv_nsec / 1000000, cached_pid(), cached_tid(), prio_letter(prio), tag);
  const size_t hlen = header_len < 0 ? 0 : std::min(static_cast<size_t>(header_len), sizeof header - 1);

  size_t text_len = strnlen(text, kTextMax);
  while (text_len > 0 && (text[text_len - 1] == '\n' || text[text_len - 1] == '\r')) --text_len;

  // On the stack, not thread-local: a thread-local array is cleared in
  // every thread at its start, making kOutMax bytes of each thread resident
  // whether it logs or not; of a stack array only what is written is.
  char out[kOutMax];
  size_t used = 0;
  size_t pos = 0;
  do {
    const char* nl = static_cast<const char*>(std::memchr(text + pos, '\n', text_len - pos));
    const size_t line_end = nl != nullptr ? static_cast<size_t>(nl - text) : text_len;
    const size_t line_len = line_end - pos;
    if (used + hlen + line_len + 1 > sizeof out) break;
    std::memcpy(out + used, header, hlen);
    used += hlen;
    std::memcpy(out + used, text + pos, line_len);
    used += line_len;
    out[used++] = '\n';
    pos = line_end + 1;
  } while (pos < text_len);
  write_out(out, used);

  if (platform_log_sink_fn sink = g_sink.load()) sink(prio, tag_in, text);
  return static_cast<int>(used);
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char buf[kPrintBuf];
  buf[0] = '\0';
  if (fmt != nullptr) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
  }
  return __android_log_write(prio, tag, buf);
}

void platform_log_set_sink(platform_log_sink_fn sink) { g_sink.store(sink); }

}  // extern "C"
