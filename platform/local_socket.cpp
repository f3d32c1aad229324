// Local sockets in the Linux abstract namespace: the address is AF_UNIX with
// a zero byte first, then the name (no terminator counted).
#include "platform/local_socket.h"

#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

// Connections that may wait for an accept.
constexpr int kListenBacklog = 4;

// Fills addr for name; returns its length, or -1 with errno set.
int make_addr(const char* name, int namespace_id, sockaddr_un* addr, socklen_t* len) {
  if (name == nullptr || namespace_id != ANDROID_SOCKET_NAMESPACE_ABSTRACT) {
    errno = EINVAL;
    return -1;
  }
  const size_t name_len = std::strlen(name);
  // One byte of sun_path goes to the leading zero; with Linux's 108 bytes a name can have at most
  // 107 characters.
  if (name_len + 1 > sizeof addr->sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  addr->sun_path[0] = '\0';
  // In the abstract namespace every byte inside the length is part of the name, so the length must
  // be exact: "abc" gives 2 + 1 + 3 = 6. Counting the padding would name a different socket.
  std::memcpy(addr->sun_path + 1, name, name_len);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_len);
  return 0;
}

}  // namespace

extern "C" {

int socket_local_server_bind(int s, const char* name, int namespace_id) {
  sockaddr_un addr;
  socklen_t len;
  if (make_addr(name, namespace_id, &addr, &len) != 0) return -1;
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) return -1;
  int type = 0;
  socklen_t type_len = sizeof type;
  // Only connection-based types can listen; a datagram socket is ready once bound.
  if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && (type == SOCK_STREAM || type == SOCK_SEQPACKET)) {
    // On failure s stays open and still belongs to the caller.
    if (listen(s, kListenBacklog) != 0) return -1;
  }
  return s;
}

int socket_local_client_connect(int fd, const char* name, int namespace_id, int /*type*/) {
  sockaddr_un addr;
  socklen_t len;
  if (make_addr(name, namespace_id, &addr, &len) != 0) return -1;
  int rc;
  do {
    // A signal during the wait restarts the connect with the same address.
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? fd : -1;
}

int socket_local_client(const char* name, int namespace_id, int type) {
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (socket_local_client_connect(fd, name, namespace_id, type) < 0) {
    // close may overwrite errno, so the connect's error is kept across it.
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // extern "C"
