// The datagram link to the cellular modem's data resource. On a handset it is
// a Phonet datagram socket (address family 35) bound to the network device
// "qolnet0" and to the modem's data resource 0x39, which is also the
// destination of every send. Where no Phonet device exists (as on a build
// machine) the same datagrams go over an AF_UNIX datagram socket to a modem
// simulator whose socket path the setting PLATFORM_MODEM_PROP_LINK names.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr int PLATFORM_AF_PHONET = 35;
inline constexpr const char* PLATFORM_MODEM_DEVICE = "qolnet0";
inline constexpr size_t PLATFORM_MODEM_IFNAME_LEN = 16;  // the SO_BINDTODEVICE name field
inline constexpr uint8_t PLATFORM_MODEM_RESOURCE = 0x39;
inline constexpr int PLATFORM_MODEM_RCVBUF = 262144;
// "phonet" (the default) for the Phonet socket, or the absolute path of the
// modem simulator's AF_UNIX datagram socket.
inline constexpr const char* PLATFORM_MODEM_PROP_LINK = "service.tzel.bt.modem_link";

enum class tPLATFORM_MODEM_BACKEND { kPhonet, kUnix };

// The step of the open that failed.
enum class tPLATFORM_MODEM_STEP { kOk, kSocket, kBindDevice, kBind, kRcvBuf, kConfig };

struct tPLATFORM_MODEM_LINK {
  int fd = -1;
  tPLATFORM_MODEM_BACKEND backend = tPLATFORM_MODEM_BACKEND::kPhonet;
  sockaddr_storage dest{};  // the modem address (bind address too for Phonet)
  socklen_t dest_len = 0;
};

// The 16-byte Phonet address of the modem's data resource: family 35,
// object 0, device 0, resource 0x39, the rest zero.
void platform_modem_phonet_addr(sockaddr_storage* addr, socklen_t* len);

// Opens the link that the setting chooses (tests may pass the setting's value
// in `link_value`; null reads the setting). On failure the socket is closed,
// link->fd stays -1, *err holds the errno of the failed step and the step is
// returned.
tPLATFORM_MODEM_STEP platform_modem_open(tPLATFORM_MODEM_LINK* link, int* err,
                                         const char* link_value = nullptr);
// One datagram to the modem, never waiting: the result of sendto, -1 with
// EAGAIN when the socket takes no more for now (a modem that stops reading
// must not stop the caller).
ssize_t platform_modem_send(const tPLATFORM_MODEM_LINK* link, const void* data, size_t len);
// Waits for one datagram from the modem or for wake_fd to become readable
// (-1: none). Returns the datagram length, 0 for an empty one, -1 with errno
// for a failure, and -2 when wake_fd woke the wait.
ssize_t platform_modem_recv(const tPLATFORM_MODEM_LINK* link, void* buf, size_t size, int wake_fd);
// Closes the socket: 0, or -1 with errno. link->fd is -1 afterwards.
int platform_modem_close(tPLATFORM_MODEM_LINK* link);
