// The PCM listening socket of the A2DP source: created at every successful
// AV open on the path given to the framework in the open notice, closed when
// the AV adapter handles the close.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "adaptation/btapp/btapp_av.h"
#include "main/trace.h"

namespace {
std::atomic<int> pcm_listen_fd{-1};
}  // namespace

void btui_a2dp_init(const BD_ADDR) {
  btui_a2dp_close_listener();  // a listener of an earlier open
  unlink(BTUI_AV_PCM_PATH);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("socket");
    return;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, BTUI_AV_PCM_PATH, sizeof(addr.sun_path) - 1);
  const socklen_t len = static_cast<socklen_t>(std::strlen(BTUI_AV_PCM_PATH) + 2);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) < 0) {
    perror("bind");
    close(fd);
    return;
  }
  if (listen(fd, 3) < 0) {
    perror("listen");
    close(fd);
    return;
  }
  pcm_listen_fd = fd;
  APPL_TRACE_DEBUG("btui_a2dp_init: PCM socket %s listening", BTUI_AV_PCM_PATH);
}

void btui_a2dp_close_listener() {
  const int fd = pcm_listen_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

int btui_a2dp_listen_fd() { return pcm_listen_fd.load(); }
