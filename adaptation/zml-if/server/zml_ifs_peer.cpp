// Who may speak the framework-interface protocol. The sockets live in the
// abstract namespace, which any local process can reach; each connection's
// peer is checked with its kernel-given credentials before a byte of it is
// read.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "adaptation/zml-if/server/zml_ifs_int.h"
#include "platform/properties.h"

namespace {

// Refusals are logged at a bounded rate, since any local process can
// connect as often as it likes: in each ZMLIF_REFUSAL_LOG_INTERVAL_MS the
// first refusal of each user (of the first kRefusedUsersLogged) is logged in
// full, the others are counted and reported as one line when the interval is
// over. The lock is a leaf: nothing else is taken and nothing waits while it
// is held.
std::mutex refusal_mutex;
constexpr unsigned kNoUid = ~0u;  // a refusal not tied to a peer's uid
constexpr int kRefusedUsersLogged = 8;
struct {
  int64_t interval_end = 0;  // monotonic ms; 0: no interval open
  uint32_t counted = 0;      // refusals of the interval not logged in full
  unsigned users[kRefusedUsersLogged] = {};  // logged in full in this interval
  int user_count = 0;
  unsigned last_uid = 0;
  uint64_t total = 0;
  char bad_setting[PROPERTY_VALUE_MAX] = {};  // the setting whose bad words were last reported
} refusals;

int64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reports the count of an interval that is over (refusal_mutex held).
void report_counted(int64_t now) {
  if (refusals.interval_end == 0 || now < refusals.interval_end) return;
  if (refusals.counted > 0 && refusals.last_uid != kNoUid)
    ZMLIF_ERR("%u more connections refused in the last %d s (the last from uid %u)", refusals.counted,
              ZMLIF_REFUSAL_LOG_INTERVAL_MS / 1000, refusals.last_uid);
  else if (refusals.counted > 0)
    ZMLIF_ERR("%u more connections refused in the last %d s", refusals.counted, ZMLIF_REFUSAL_LOG_INTERVAL_MS / 1000);
  refusals.interval_end = 0;
  refusals.counted = 0;
  refusals.user_count = 0;
}

// True when this refusal is to be logged in full; else it was counted.
bool refusal_logged(unsigned uid) {
  std::lock_guard<std::mutex> lock(refusal_mutex);
  const int64_t now = mono_ms();
  report_counted(now);
  ++refusals.total;
  refusals.last_uid = uid;
  if (refusals.interval_end == 0) refusals.interval_end = now + ZMLIF_REFUSAL_LOG_INTERVAL_MS;
  bool seen = false;
  for (int i = 0; i < refusals.user_count && !seen; ++i) seen = refusals.users[i] == uid;
  if (!seen && refusals.user_count < kRefusedUsersLogged) {
    refusals.users[refusals.user_count++] = uid;
    return true;
  }
  ++refusals.counted;
  return false;
}

// True when the setting lists the uid (kind 'u') or gid (kind 'g').
bool listed(const char* setting, char kind, unsigned long id) {
  const char* p = setting;
  while (*p != '\0') {
    while (*p == ',' || *p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    const char* word = p;
    while (*p != '\0' && *p != ',' && *p != ' ' && *p != '\t') ++p;
    const size_t n = static_cast<size_t>(p - word);
    if (n > 4 && word[1] == 'i' && word[2] == 'd' && word[3] == ':' && (word[0] == 'u' || word[0] == 'g')) {
      char digits[16];
      const size_t dn = n - 4;
      if (dn < sizeof(digits)) {
        std::memcpy(digits, word + 4, dn);
        digits[dn] = '\0';
        char* end = nullptr;
        errno = 0;
        const unsigned long v = std::strtoul(digits, &end, 10);
        if (errno == 0 && end != digits && *end == '\0' && digits[0] != '-') {
          if (word[0] == kind && v == id) return true;
          continue;
        }
      }
    }
    // Said once per value of the setting, not at every connection.
    std::lock_guard<std::mutex> lock(refusal_mutex);
    if (std::strcmp(refusals.bad_setting, setting) != 0) {
      ZMLIF_ERR("%s: ignoring \"%.*s\"", ZMLIF_PROP_PEERS, static_cast<int>(n), word);
      if (*p == '\0') std::snprintf(refusals.bad_setting, sizeof(refusals.bad_setting), "%s", setting);
    }
  }
  return false;
}

}  // namespace

bool zml_if_peer_allowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    const int e = errno;
    if (refusal_logged(kNoUid)) ZMLIF_ERR("refused peer on fd %d: no credentials (%s)", fd, std::strerror(e));
    return false;
  }
  if (cred.uid == 0 || cred.uid == geteuid()) return true;
  char setting[PROPERTY_VALUE_MAX];
  property_get(ZMLIF_PROP_PEERS, setting, ZMLIF_PEERS_DEFAULT);
  if (listed(setting, 'u', cred.uid) || listed(setting, 'g', cred.gid)) return true;
  if (refusal_logged(cred.uid))
    ZMLIF_ERR("refused peer uid %u (gid %u, pid %d) on fd %d", static_cast<unsigned>(cred.uid),
              static_cast<unsigned>(cred.gid), static_cast<int>(cred.pid), fd);
  return false;
}

void zml_if_refused_conn(const char* why, int fd) {
  if (refusal_logged(kNoUid)) ZMLIF_ERR("fd %d refused: %s", fd, why);
}

int zml_if_refusals_due(int64_t now) {
  std::lock_guard<std::mutex> lock(refusal_mutex);
  report_counted(now);
  if (refusals.interval_end == 0) return -1;
  return static_cast<int>(refusals.interval_end - now);
}

uint64_t ZML_IF_RefusedConnections() {
  std::lock_guard<std::mutex> lock(refusal_mutex);
  return refusals.total;
}

bool zml_if_same_peer(int fd, int other_fd) {
  ucred a{}, b{};
  socklen_t la = sizeof(a), lb = sizeof(b);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &a, &la) != 0 || la != sizeof(a) ||
      getsockopt(other_fd, SOL_SOCKET, SO_PEERCRED, &b, &lb) != 0 || lb != sizeof(b)) {
    ZMLIF_ERR("refused peer on fd %d: no credentials (%s)", fd, std::strerror(errno));
    return false;
  }
  if (a.uid == b.uid && a.gid == b.gid) return true;
  ZMLIF_ERR("refused peer uid %u (gid %u, pid %d) on fd %d: the client on fd %d is uid %u (gid %u)",
            static_cast<unsigned>(a.uid), static_cast<unsigned>(a.gid), static_cast<int>(a.pid), fd, other_fd,
            static_cast<unsigned>(b.uid), static_cast<unsigned>(b.gid));
  return false;
}
