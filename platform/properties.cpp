// System properties kept as one file per name in a directory shared by every
// process of the handset. Writers replace a file whole (temporary file, then
// rename) while holding an exclusive lock on the directory; readers need no
// lock because a rename is atomic.
//
// A read keeps the value it found together with the identity of the file it
// came from (device, inode, size, modification and change times). The next
// read of the name looks at the file with one stat and takes the kept value
// only when that identity is unchanged, so a value written by any process is
// seen at the next read, as if every read opened the file. A change time can
// only move forward with the clock, and a file replaced or edited after the
// read gets a change time at least the time of that change, less the
// timestamp granularity of the file system; a kept value is therefore
// trusted only when its file's change time lies more than kTrustAfterNs
// before the moment the read began (the same rule as a racily clean index
// entry). A value written less than that long ago is read from the file
// every time.
#include "platform/properties.h"

#include "platform/log.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr size_t kValueLenMax = PROPERTY_VALUE_MAX - 1;  // 91
constexpr size_t kNameLenMax = PROPERTY_KEY_MAX - 1;     // 31
constexpr const char kLogTag[] = "zml-properties";

bool name_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Creates dir and its missing parents (mode 0755 before the umask).
bool ensure_dir(const char* dir) {
  struct stat st;
  if (stat(dir, &st) == 0) return S_ISDIR(st.st_mode);
  std::string path(dir);
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads the stored value of a valid name into value (PROPERTY_VALUE_MAX
// bytes). Returns the length, or -1 when the name is not stored; p_st, when
// given, receives the identity of the file the value was read from.
int read_value(int dir_fd, const char* key, char* value, struct stat* p_st = nullptr) {
  // Opened without blocking: a FIFO at the name would otherwise hold the
  // reader until some writer opens it. Only a regular file is a value.
  const int fd = openat(dir_fd, key, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    __android_log_print(ANDROID_LOG_WARN, kLogTag, "%s/%s is no regular file, read as unset", property_store_dir(), key);
    close(fd);
    return -1;
  }
  size_t got = 0;
  while (got < kValueLenMax) {
    const ssize_t n = read(fd, value + got, kValueLenMax - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  value[got] = '\0';
  if (p_st != nullptr) *p_st = st;
  // A value never holds a zero byte; a file edited by hand is cut there.
  return static_cast<int>(std::strlen(value));
}

// ---------------------------------------------------------------------------
// Values read lately, each with the identity of its file.

// Longer than the coarsest timestamp granularity of the file systems a store
// may live on (2 s), plus the lag of the kernel's coarse clock.
constexpr int64_t kTrustAfterNs = 3'000'000'000;
constexpr size_t kCachedValues = 16;
constexpr size_t kPathMax = 512;

struct CachedValue {
  bool used = false;
  bool trusted = false;  // its file's change time was old enough when it was read
  char path[kPathMax] = {};
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  char value[PROPERTY_VALUE_MAX] = {};
  int len = 0;
};

std::mutex cache_mutex;
std::array<CachedValue, kCachedValues> cache;
size_t cache_next = 0;  // the entry a new name takes when every entry is used

int64_t ns_of(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

int64_t realtime_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

bool same_file(const CachedValue& e, const struct stat& st) {
  return e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size && e.mtime.tv_sec == st.st_mtim.tv_sec &&
         e.mtime.tv_nsec == st.st_mtim.tv_nsec && e.ctime.tv_sec == st.st_ctim.tv_sec &&
         e.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

CachedValue* cache_find(const char* path) {
  for (auto& e : cache)
    if (e.used && std::strcmp(e.path, path) == 0) return &e;
  return nullptr;
}

// The kept value of path when its file is still the one it was read from.
int cache_lookup(const char* path, const struct stat& st, char* value) {
  std::lock_guard<std::mutex> lock(cache_mutex);
  const CachedValue* e = cache_find(path);
  if (e == nullptr || !e->trusted || !same_file(*e, st)) return -1;
  std::memcpy(value, e->value, static_cast<size_t>(e->len) + 1);
  return e->len;
}

void cache_store(const char* path, const struct stat& st, const char* value, int len, int64_t read_began_ns) {
  std::lock_guard<std::mutex> lock(cache_mutex);
  CachedValue* e = cache_find(path);
  if (e == nullptr) {
    e = &cache[cache_next];
    cache_next = (cache_next + 1) % cache.size();
    std::memcpy(e->path, path, std::strlen(path) + 1);
    e->used = true;
  }
  e->trusted = ns_of(st.st_ctim) < read_began_ns - kTrustAfterNs && ns_of(st.st_mtim) < read_began_ns - kTrustAfterNs;
  e->dev = st.st_dev;
  e->ino = st.st_ino;
  e->size = st.st_size;
  e->mtime = st.st_mtim;
  e->ctime = st.st_ctim;
  e->len = len;
  std::memcpy(e->value, value, static_cast<size_t>(len) + 1);
}

int open_store(int flags) { return open(property_store_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags); }

// Name of this writer's temporary file: it starts with '.', so it is never a
// valid property name and is skipped by listings.
void temp_name(char* out, size_t n) {
  static std::atomic<unsigned> counter{0};
  std::snprintf(out, n, ".tmp.%d.%ld.%u", static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)),
                counter.fetch_add(1));
}

bool write_all(int fd, const char* p, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" {

const char* property_store_dir(void) {
  const char* dir = getenv("ZML_PROPERTY_DIR");
  return (dir != nullptr && dir[0] != '\0') ? dir : PROPERTY_STORE_DEFAULT_DIR;
}

int property_name_valid(const char* key) {
  if (key == nullptr || key[0] == '\0' || key[0] == '.') return 0;
  size_t len = 0;
  for (const char* p = key; *p != '\0'; ++p, ++len) {
    if (len >= kNameLenMax || !name_char_ok(*p)) return 0;
  }
  return 1;
}

int property_get(const char* key, char* value, const char* default_value) {
  if (value == nullptr) return 0;
  value[0] = '\0';
  int len = -1;
  if (property_name_valid(key)) {
    char path[kPathMax];
    const int n = std::snprintf(path, sizeof path, "%s/%s", property_store_dir(), key);
    const bool cacheable = n > 0 && static_cast<size_t>(n) < sizeof path;
    const int64_t began = realtime_ns();
    struct stat st;
    bool done = false;
    if (cacheable) {
      if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // No such name (or no store): unset, as the open would find it.
        done = errno == ENOENT;
      } else if (S_ISREG(st.st_mode)) {
        len = cache_lookup(path, st, value);
        done = len >= 0;
      }
    }
    if (!done) {
      const int dir_fd = open_store(0);
      if (dir_fd >= 0) {
        struct stat read_st;
        len = read_value(dir_fd, key, value, &read_st);
        close(dir_fd);
        if (len >= 0 && cacheable) cache_store(path, read_st, value, len, began);
      }
    }
  }
  if (len > 0) return len;
  // Unset or empty: the default, cut to the value limit.
  const char* def = default_value != nullptr ? default_value : "";
  const size_t n = std::min(std::strlen(def), kValueLenMax);
  std::memcpy(value, def, n);
  value[n] = '\0';
  return static_cast<int>(n);
}

int property_set(const char* key, const char* value) {
  if (!property_name_valid(key) || value == nullptr || std::strlen(value) > kValueLenMax) return -1;
  if (!ensure_dir(property_store_dir())) return -1;
  const int dir_fd = open_store(0);
  if (dir_fd < 0) return -1;
  while (flock(dir_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(dir_fd);
      return -1;
    }
  }
  char tmp[64];
  temp_name(tmp, sizeof tmp);
  int rc = -1;
  const int fd = openat(dir_fd, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    const bool written = write_all(fd, value, std::strlen(value));
    const bool closed = close(fd) == 0;
    if (written && closed && renameat(dir_fd, tmp, dir_fd, key) == 0) rc = 0;
    if (rc != 0) unlinkat(dir_fd, tmp, 0);
  }
  flock(dir_fd, LOCK_UN);
  close(dir_fd);
  return rc;
}

int property_list(property_list_fn fn, void* cookie) {
  const int dir_fd = open_store(0);
  if (dir_fd < 0) return errno == ENOENT ? 0 : -1;  // no store yet: nothing set
  const int scan_fd = dup(dir_fd);
  DIR* dir = scan_fd >= 0 ? fdopendir(scan_fd) : nullptr;
  if (dir == nullptr) {
    if (scan_fd >= 0) close(scan_fd);
    close(dir_fd);
    return -1;
  }
  std::vector<std::string> names;
  while (const dirent* ent = readdir(dir)) {
    if (property_name_valid(ent->d_name)) names.emplace_back(ent->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  int count = 0;
  for (const auto& name : names) {
    std::array<char, PROPERTY_VALUE_MAX> value{};
    if (read_value(dir_fd, name.c_str(), value.data()) < 0) continue;  // removed meanwhile
    if (fn != nullptr) fn(name.c_str(), value.data(), cookie);
    ++count;
  }
  close(dir_fd);
  return count;
}

}  // extern "C"
