/*
 * Opens a datagram socket to the modem and moves single datagrams over it. The setting's value
 * picks a Phonet socket or an AF_UNIX one, and either way the open fills link->dest, which every
 * later send uses, so sending and receiving do not care which backend is active. Each failing step
 * goes through one helper that records errno and closes the socket. Receiving blocks in poll, and
 * a second descriptor lets another thread end that wait.
 */
#include "platform/modem_link.h"

#include <errno.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/properties.h"

void platform_modem_phonet_addr(sockaddr_storage* addr, socklen_t* len) {
  // sa_family_t family, u8 object, u8 device, u8 resource, zero to 16 bytes.
  std::memset(addr, 0, sizeof(*addr));
  // The fields are placed by byte: family in 0 and 1, object in 2, device in 3, resource in 4.
  auto* b = reinterpret_cast<uint8_t*>(addr);
  const sa_family_t family = PLATFORM_AF_PHONET;
  std::memcpy(b, &family, sizeof(family));
  b[sizeof(family) + 0] = 0;  // object
  b[sizeof(family) + 1] = 0;  // device
  b[sizeof(family) + 2] = PLATFORM_MODEM_RESOURCE;
  *len = 16;
}

namespace {

// errno is copied before close can change it. It also serves failures that come before a socket
// exists, as fd is then -1 and nothing is closed.
tPLATFORM_MODEM_STEP fail(tPLATFORM_MODEM_LINK* link, tPLATFORM_MODEM_STEP step, int* err) {
  *err = errno;
  if (link->fd >= 0) close(link->fd);
  link->fd = -1;
  return step;
}

tPLATFORM_MODEM_STEP open_phonet(tPLATFORM_MODEM_LINK* link, int* err) {
  link->backend = tPLATFORM_MODEM_BACKEND::kPhonet;
  platform_modem_phonet_addr(&link->dest, &link->dest_len);
  link->fd = socket(PLATFORM_AF_PHONET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (link->fd < 0) return fail(link, tPLATFORM_MODEM_STEP::kSocket, err);
  char ifname[PLATFORM_MODEM_IFNAME_LEN] = {};
  std::strncpy(ifname, PLATFORM_MODEM_DEVICE, sizeof(ifname) - 1);
  if (setsockopt(link->fd, SOL_SOCKET, SO_BINDTODEVICE, ifname, sizeof(ifname)) < 0)
    return fail(link, tPLATFORM_MODEM_STEP::kBindDevice, err);
  if (bind(link->fd, reinterpret_cast<const sockaddr*>(&link->dest), link->dest_len) < 0)
    return fail(link, tPLATFORM_MODEM_STEP::kBind, err);
  const int size = PLATFORM_MODEM_RCVBUF;
  // Unlike SO_RCVBUF, the FORCE form may exceed the system's limit, but it needs CAP_NET_ADMIN;
  // without it the whole open fails here.
  if (setsockopt(link->fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) < 0)
    return fail(link, tPLATFORM_MODEM_STEP::kRcvBuf, err);
  return tPLATFORM_MODEM_STEP::kOk;
}

// The simulator's socket is the destination; this end binds an autobound
// abstract name so that the simulator's answers find their way back.
tPLATFORM_MODEM_STEP open_unix(tPLATFORM_MODEM_LINK* link, const char* path, int* err) {
  link->backend = tPLATFORM_MODEM_BACKEND::kUnix;
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  const size_t n = std::strlen(path);
  // The path must leave room for its terminator, which dest_len counts: "/tmp/m" gives 2 + 6 + 1 =
  // 9.
  if (n == 0 || n >= sizeof(sun.sun_path)) {
    errno = ENAMETOOLONG;
    return fail(link, tPLATFORM_MODEM_STEP::kConfig, err);
  }
  std::memcpy(sun.sun_path, path, n);
  std::memset(&link->dest, 0, sizeof(link->dest));
  std::memcpy(&link->dest, &sun, sizeof(sun));
  link->dest_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
  link->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (link->fd < 0) return fail(link, tPLATFORM_MODEM_STEP::kSocket, err);
  // No network device to bind to on this backend.
  sockaddr_un self{};
  self.sun_family = AF_UNIX;
  // Passing only the size of the family field is what makes Linux choose the abstract name.
  if (bind(link->fd, reinterpret_cast<const sockaddr*>(&self), sizeof(sa_family_t)) < 0)
    return fail(link, tPLATFORM_MODEM_STEP::kBind, err);
  // SO_RCVBUFFORCE needs CAP_NET_ADMIN, which the daemon does not keep here.
  const int size = PLATFORM_MODEM_RCVBUF;
  // The kernel silently caps this size at its limit, so success does not mean that the full amount
  // was granted.
  if (setsockopt(link->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) < 0)
    return fail(link, tPLATFORM_MODEM_STEP::kRcvBuf, err);
  return tPLATFORM_MODEM_STEP::kOk;
}

}  // namespace

tPLATFORM_MODEM_STEP platform_modem_open(tPLATFORM_MODEM_LINK* link, int* err, const char* link_value) {
  char value[PROPERTY_VALUE_MAX] = {};
  if (!link_value) {
    property_get(PLATFORM_MODEM_PROP_LINK, value, "phonet");
    link_value = value;
  }
  // Any earlier descriptor is overwritten without being closed, so an open link has to be closed
  // before it is opened again.
  link->fd = -1;
  *err = 0;
  if (link_value[0] == '/') return open_unix(link, link_value, err);
  if (std::strcmp(link_value, "phonet") != 0 && link_value[0] != '\0') {
    errno = EINVAL;
    return fail(link, tPLATFORM_MODEM_STEP::kConfig, err);
  }
  return open_phonet(link, err);
}

ssize_t platform_modem_send(const tPLATFORM_MODEM_LINK* link, const void* data, size_t len) {
  return sendto(link->fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&link->dest),
                link->dest_len);
}

ssize_t platform_modem_recv(const tPLATFORM_MODEM_LINK* link, void* buf, size_t size, int wake_fd) {
  // With no wake_fd, poll is told of one entry and the second is ignored.
  pollfd fds[2] = {{link->fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    const int n = poll(fds, wake_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // The wake is checked first, so a datagram that arrived together with it stays queued for the
    // next call. Nothing is read from wake_fd here: until the caller drains it, each call returns
    // -2 again.
    if (wake_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return -2;
    // Any event counts, not just POLLIN, so that recvfrom can report a pending socket error.
    if (!fds[0].revents) continue;
    const ssize_t got = recvfrom(link->fd, buf, size, MSG_DONTWAIT, nullptr, nullptr);
    // Readiness can prove false by the time of the read; MSG_DONTWAIT then returns at once and the
    // loop goes back to poll, where wake_fd is still watched. A datagram longer than size is cut
    // and its rest lost.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    return got;
  }
}

int platform_modem_close(tPLATFORM_MODEM_LINK* link) {
  if (link->fd < 0) return 0;
  const int rc = close(link->fd);
  // Cleared even when close reports an error, because Linux has released the number by then; a
  // second call just returns 0.
  link->fd = -1;
  return rc;
}
