// Who may speak the framework-interface protocol. The sockets live in the
// abstract namespace, which any local process can reach; each connection's
// peer is checked with its kernel-given credentials before a byte of it is
// read.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "adaptation/zml-if/server/zml_ifs_int.h"
#include "platform/properties.h"

namespace {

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
    ZMLIF_ERR("%s: ignoring \"%.*s\"", ZMLIF_PROP_PEERS, static_cast<int>(n), word);
  }
  return false;
}

}  // namespace

bool zml_if_peer_allowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    ZMLIF_ERR("refused peer on fd %d: no credentials (%s)", fd, std::strerror(errno));
    return false;
  }
  if (cred.uid == 0 || cred.uid == geteuid()) return true;
  char setting[PROPERTY_VALUE_MAX];
  property_get(ZMLIF_PROP_PEERS, setting, ZMLIF_PEERS_DEFAULT);
  if (listed(setting, 'u', cred.uid) || listed(setting, 'g', cred.gid)) return true;
  ZMLIF_ERR("refused peer uid %u (gid %u, pid %d) on fd %d", static_cast<unsigned>(cred.uid),
            static_cast<unsigned>(cred.gid), static_cast<int>(cred.pid), fd);
  return false;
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
