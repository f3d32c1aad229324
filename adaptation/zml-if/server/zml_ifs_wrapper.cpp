// The data-socket wrapper: fixed socket blocks per subsystem, the list of
// watched data channels and the list of waiting listeners, the BTS dynamic
// port map and the shared receive buffer.
#include "adaptation/zml-if/server/zml_ifs_wrapper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "adaptation/zml-if/server/zml_ifs_int.h"
#include "platform/local_socket.h"

namespace {

constexpr size_t kNameMax = 98;  // longest server name a socket name is made from

struct wsock {
  wsock* dnext;  // ws_data_list links (self-linked when out)
  wsock* dprev;
  wsock* lnext;  // ws_listen_list links
  wsock* lprev;
  int owner;
  int in_use;
  int data_sock;
  int listen_sock;
  int sub;
  uint8_t sub_byte;
  char name[kNameMax + 2];
  int port;
  uint8_t* rx_buf;
  uint32_t rx_buf_size;
  int rx_flow;
  int rx_buf_pending;
  int external;
};

struct tWCB_MAIN {
  wsock blocks[ZMLIF_SUB_MAX][ZMLIF_WSOCK_PER_SUB];
  wsock data_head;    // ws_data_list
  wsock listen_head;  // ws_listen_list
  int port_map[ZMLIF_DYN_PORT_COUNT];
  uint8_t rx_data_buf[ZMLIF_DATA_RX_BUF_SIZE];
};
tWCB_MAIN wcb_main;

// Base ports of the subsystems that have data ports; -1 for the others.
constexpr std::array<int, ZMLIF_SUB_MAX> kBasePort = [] {
  std::array<int, ZMLIF_SUB_MAX> a{};
  for (int& p : a) p = -1;
  a[ZMLIF_SUB_DTUN] = 9001;
  a[ZMLIF_SUB_SPP] = 9002;
  a[ZMLIF_SUB_AG] = 9007;
  a[ZMLIF_SUB_AV] = 9038;
  a[ZMLIF_SUB_FM] = 9039;
  a[ZMLIF_SUB_SCO] = 9040;
  a[ZMLIF_SUB_PBS] = 9041;
  a[ZMLIF_SUB_FTPS] = 9042;
  a[ZMLIF_SUB_DUN] = 9043;
  a[ZMLIF_SUB_HH] = 9046;
  a[ZMLIF_SUB_TEST] = 9047;
  a[ZMLIF_SUB_SAPS] = 9048;
  a[ZMLIF_SUB_BTS] = 9049;
  a[ZMLIF_SUB_AVRC] = 9114;
  return a;
}();

// Blocks are self-linked when out of a list (null before the first init).
bool in_data_list(const wsock* b) { return b->dnext != nullptr && b->dnext != b; }
bool in_listen_list(const wsock* b) { return b->lnext != nullptr && b->lnext != b; }

void data_link(wsock* b) {
  wsock* h = &wcb_main.data_head;
  b->dprev = h->dprev;
  b->dnext = h;
  h->dprev->dnext = b;
  h->dprev = b;
}
void data_unlink(wsock* b) {
  b->dprev->dnext = b->dnext;
  b->dnext->dprev = b->dprev;
  b->dnext = b->dprev = b;
}
void listen_link(wsock* b) {
  wsock* h = &wcb_main.listen_head;
  b->lprev = h->lprev;
  b->lnext = h;
  h->lprev->lnext = b;
  h->lprev = b;
}
void listen_unlink(wsock* b) {
  b->lprev->lnext = b->lnext;
  b->lnext->lprev = b->lprev;
  b->lnext = b->lprev = b;
}

void wrp_wsock_free(wsock* b) {
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  if (in_data_list(b)) data_unlink(b);
  if (in_listen_list(b)) listen_unlink(b);
  b->sub_byte = ZMLIF_SUB_MAX;
  b->sub = ZMLIF_SUB_MAX;
  b->external = 0;
  b->listen_sock = -1;
  b->name[0] = '\0';
  b->rx_flow = 1;
  b->owner = -1;
  b->in_use = 0;
  b->data_sock = -1;
  b->port = 0;
  b->rx_buf = nullptr;
  b->rx_buf_size = 0;
  b->rx_buf_pending = 0;
}

wsock* wrp_take_block(int owner, uint16_t sub) {
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  for (wsock& b : wcb_main.blocks[sub]) {
    if (b.in_use) continue;
    // A block never taken is still all zeros (see wrp_sock_init): it is
    // made a free one here, as it is taken.
    wrp_wsock_free(&b);
    b.in_use = 1;
    b.owner = owner;
    b.dnext = b.dprev = b.lnext = b.lprev = &b;
    b.sub_byte = static_cast<uint8_t>(sub);
    return &b;
  }
  return nullptr;
}

wsock* wrp_sock_create(int owner, uint16_t sub, const char* name, int port, bool listening) {
  wsock* b = wrp_take_block(owner, sub);
  if (b == nullptr) {
    ZMLIF_ERR("wrp_sock_create : out of wsock blocks");
    return nullptr;
  }
  // A listener is non-blocking: the server thread takes a connection only
  // when one is there and never waits in an accept (it holds the mutex
  // while it serves the listeners).
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (listening ? SOCK_NONBLOCK : 0), 0);
  if (s < 0 || s >= FD_SETSIZE) {
    ZMLIF_ERR("socket create failed %s", s < 0 ? std::strerror(errno) : "descriptor beyond the watched set");
    if (s >= 0) close(s);
    wrp_wsock_free(b);
    return nullptr;
  }
  if (listening)
    b->listen_sock = s;
  else
    b->data_sock = s;
  b->port = port;
  b->sub = sub;
  std::snprintf(b->name, sizeof(b->name), "%s", name);
  ZMLIF_LOG("wrp_sock_create : created socket (fd %d)", s);
  return b;
}

wsock* wrp_sock_create_ext(int owner, uint16_t sub, int fd, int port) {
  wsock* b = wrp_take_block(owner, sub);
  if (b == nullptr) {
    ZMLIF_ERR("wrp_sock_create_ext : out of wsock blocks");
    return nullptr;
  }
  b->data_sock = fd;
  b->external = 1;
  wrp_tx_open(fd, sub, true);
  b->port = port;
  b->sub = sub;
  std::snprintf(b->name, sizeof(b->name), "%s", sub2str[sub]);
  ZMLIF_LOG("wrp_sock_create_ext : setup ext fd %d", fd);
  return b;
}

wsock* wrp_find_wsock(int data_handle) {
  if (data_handle < 0) {
    ZMLIF_ERR("%s invalid hdl %d", "wrp_find_wsock", data_handle);
    return nullptr;
  }
  for (auto& row : wcb_main.blocks) {
    for (wsock& b : row) {
      if (b.in_use && b.data_sock == data_handle) return &b;
    }
  }
  return nullptr;
}

wsock* wrp_find_wsock_by_port(uint16_t sub, int port) {
  for (wsock& b : wcb_main.blocks[sub]) {
    if (b.in_use && b.port == port) return &b;
  }
  return nullptr;
}

int wrp_getsubport(const wsock* b) {
  if (b->sub >= ZMLIF_SUB_MAX || kBasePort[b->sub] < 0) return -1;
  return b->port - kBasePort[b->sub];
}

void ws_listener_add(wsock* b) {
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  if (!in_listen_list(b)) listen_link(b);
  zml_if_watch_fd(b->listen_sock);
}

void ws_listener_del(wsock* b) {
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  if (in_listen_list(b)) listen_unlink(b);
  if (b->listen_sock >= 0) {
    zml_if_unwatch_fd(b->listen_sock);
    close(b->listen_sock);
    b->listen_sock = -1;
  }
}

void wrp_remove_active_set(wsock* b) {
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  if (!in_data_list(b)) {
    ZMLIF_LOG("wrp_remove_active_set : %d not in list", b->data_sock);
    return;
  }
  ZMLIF_LOG("delete wsock %d from active list [%x]", b->data_sock, b->port);
  data_unlink(b);
  zml_if_unwatch_fd(b->data_sock);
}

// Closes a block whole (listener and data socket) and releases it. With
// `drain` (the peer closed) the writer keeps a data socket that still has
// bytes queued and closes it when they are written.
void wrp_close_data(wsock* b, bool drain = false, int tty_side = -1) {
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  if (in_data_list(b)) wrp_remove_active_set(b);
  ws_listener_del(b);
  if (b->data_sock >= 0) {
    zml_if_unwatch_fd(b->data_sock);
    if (!drain) {
      wrp_tx_close(b->data_sock);
      close(b->data_sock);
    } else if (!wrp_tx_close_drain(b->data_sock, tty_side)) {
      close(b->data_sock);
    }
    tty_side = -1;  // the writer's now
  }
  if (tty_side >= 0) close(tty_side);
  wrp_wsock_free(b);
}

void wrp_sock_name(char* out, size_t size, int port) { zml_if_socket_name(out, size, port); }

int wrp_sock_bind(wsock* b) {
  if (b->listen_sock < 0) {
    ZMLIF_ERR("wrp_sock_bind : no listening socket available");
    return -1;
  }
  char name[128];
  wrp_sock_name(name, sizeof(name), b->port);
  if (socket_local_server_bind(b->listen_sock, name, ANDROID_SOCKET_NAMESPACE_ABSTRACT) < 0) {
    ZMLIF_ERR("bind failed (%s)", std::strerror(errno));
    return -1;
  }
  return 0;
}

int wrp_sock_listen(wsock* b) {
  if (listen(b->listen_sock, ZMLIF_LISTEN_BACKLOG) < 0) {
    ZMLIF_ERR("listen failed (%s)", std::strerror(errno));
    return -1;
  }
  return 0;
}

int wrp_sock_connect(wsock* b) {
  const size_t n = std::strlen(b->name);
  if (n == 0 || n >= kNameMax) {
    ZMLIF_ERR("ZMLIF_MAKE_LOCAL_SERVER_NAME failed, the name is null or too long!");
    return -1;
  }
  char name[128];
  std::snprintf(name, sizeof(name), "%s.%d", b->name, b->port);
  // The listener is the framework's: the connect never waits for it to
  // accept (a full backlog fails at once), since the caller may be the
  // server thread in a callback, holding the server's mutex, or an
  // adapter's task. The socket's own mode is kept for its later use.
  const int fl = fcntl(b->data_sock, F_GETFL);
  if (fl >= 0) fcntl(b->data_sock, F_SETFL, fl | O_NONBLOCK);
  const int rc = socket_local_client_connect(b->data_sock, name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  const int err = errno;
  if (fl >= 0) fcntl(b->data_sock, F_SETFL, fl);
  if (rc < 0) {
    ZMLIF_ERR("connect failed (%s)", std::strerror(err));
    return -1;
  }
  return 0;
}

// A listener block on the subsystem's port, bound and listening; null on
// failure (nothing stays allocated).
wsock* wrp_setup_data_listener(int handle, uint16_t sub, uint16_t sub_port) {
  wsock* b = wrp_sock_create(handle, sub, ZMLIF_SOCKET_BASE, wrp_getport(sub, sub_port), true);
  if (b == nullptr) return nullptr;
  if (wrp_sock_bind(b) < 0 || wrp_sock_listen(b) < 0) {
    close(b->listen_sock);
    wrp_wsock_free(b);
    return nullptr;
  }
  return b;
}

void notify_data_chan(wsock* b, uint16_t id) {
  const int sub_port = wrp_getsubport(b);
  if (sub_port < 0) {
    ZMLIF_ERR("notify_data_ch_disc : failed to find subport");
    return;
  }
  tZMLIF_DATA_CHAN_EVT evt{static_cast<uint16_t>(sub_port), static_cast<uint32_t>(b->data_sock)};
  zml_if_notify_local_event(b->owner, static_cast<uint16_t>(b->sub), id, &evt, sizeof(evt));
}

// Accepts one connection on the block's listener: the new socket becomes its
// data socket. A connection from a peer that may not use the protocol is
// closed unread and the listener keeps waiting. The listener never blocks:
// with nothing to accept (the connection went away) the result is -1 and
// the listener stays; with `wait`, the caller's thread (never the server
// thread) waits for a connection without any lock.
int wrp_data_accept(wsock* b, bool wait) {
  ZMLIF_LOG("calling accept() listen socket:%d", b->listen_sock);
  int s;
  for (;;) {
    s = accept4(b->listen_sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0 || errno == EINTR || errno == ECONNABORTED) {
      if (s >= 0) break;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ZMLIF_ERR("accept failed (%s)", std::strerror(errno));
      return -1;
    }
    if (!wait) return -1;
    pollfd p{b->listen_sock, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) {
      ZMLIF_ERR("accept failed (%s)", std::strerror(errno));
      return -1;
    }
  }
  if (s >= FD_SETSIZE) {
    zml_if_refused_conn("descriptor beyond the watched set", s);
    close(s);
    return -1;
  }
  if (!zml_if_peer_allowed(s)) {
    close(s);
    return -1;
  }
  b->data_sock = s;
  wrp_tx_open(s, static_cast<uint16_t>(b->sub), false);
  ZMLIF_LOG("[DATA] Connected (%d) [%s]", s, b->name);
  return s;
}

void log_channel(const wsock* b) {
  ZMLIF_LOG("channel [%s] sub %d, data %d, listen %d", b->name, b->sub, b->data_sock, b->listen_sock);
}

// One read on a ready data channel.
void check_data_sock(wsock* b) {
  if (!b->rx_flow) ZMLIF_LOG("warning : received data although flow is off");
  uint8_t* buf = wcb_main.rx_data_buf;
  size_t cap = sizeof(wcb_main.rx_data_buf);
  const bool dedicated = b->rx_buf != nullptr;
  if (dedicated) {
    if (b->rx_buf_size == 0) ZMLIF_LOG("warning : dedicated rx buf is set to 0 bytes");
    buf = b->rx_buf;
    cap = b->rx_buf_size;
  }
  ssize_t n;
  do {
    n = b->external ? read(b->data_sock, buf, cap) : recv(b->data_sock, buf, cap, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n > 0) {
    if (dedicated) b->rx_buf_pending = 0;
    const tZMLIF_DATA_CB cb = zml_ifs_cb.sub_cb[b->sub].data_cb;
    if (cb != nullptr) cb(b->data_sock, buf, static_cast<uint32_t>(n));
    return;
  }
  if (n == 0)
    ZMLIF_LOG("[DATA] Channel disconnected [%s]", b->name);
  else
    ZMLIF_ERR("[DATA] Read error (%s)", std::strerror(errno));
  log_channel(b);
  if (b->rx_buf_pending)
    zml_if_notify_rx_buf_pending(b->owner, static_cast<uint16_t>(b->sub), b->data_sock, b->rx_buf, b->rx_buf_size);
  notify_data_chan(b, ZMLIF_DATA_CH_DISC_IND);
  wrp_close_data(b);
}

}  // namespace

void wrp_sock_init() {
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  wcb_main.data_head.dnext = wcb_main.data_head.dprev = &wcb_main.data_head;
  wcb_main.listen_head.lnext = wcb_main.listen_head.lprev = &wcb_main.listen_head;
  for (int& p : wcb_main.port_map) p = 0;  // wrp_init_dynamicportmapper
  // Only blocks in use are given back; the others are left as they are,
  // all zeros until first taken, so that the pages of the 920 blocks are
  // not made resident at start-up. Every search tests in_use first, and a
  // taken block is reset as it is taken.
  for (auto& row : wcb_main.blocks) {
    for (wsock& b : row) {
      if (!b.in_use) continue;
      b.dnext = b.dprev = b.lnext = b.lprev = &b;  // the lists start empty
      wrp_wsock_free(&b);
    }
  }
}

void wrp_add_to_active_set(int data_handle) {
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  wsock* b = wrp_find_wsock(data_handle);
  if (b == nullptr) {
    ZMLIF_ERR("wrp_add_to_active_set : wsock fd %d not found", data_handle);
    return;
  }
  ZMLIF_LOG("add wsock %d to active list [%x]", data_handle, b->port);
  if (!in_data_list(b)) data_link(b);
  b->rx_flow = 1;
  zml_if_watch_fd(data_handle);
}

void ws_del_sub_listeners(uint16_t sub) {
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  wsock* h = &wcb_main.listen_head;
  for (wsock* b = h->lnext; b != h;) {
    wsock* next = b->lnext;
    if (b->sub == sub) {
      ws_listener_del(b);
      if (b->data_sock < 0) wrp_wsock_free(b);
    }
    b = next;
  }
}

void wrp_close_all() {
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  for (auto& row : wcb_main.blocks) {
    for (wsock& b : row) {
      if (b.in_use) wrp_close_data(&b);  // ws_close_all_active, ws_close_all_listeners
    }
  }
  wrp_tx_stop();
}

void wrp_monitor_data_fds(const fd_set* ready) {
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  // Callbacks may close or open channels during the pass: the ready blocks
  // are noted first, and each is checked again before it is served.
  static wsock* pending[ZMLIF_SUB_MAX * ZMLIF_WSOCK_PER_SUB];
  size_t count = 0;
  wsock* dh = &wcb_main.data_head;
  for (wsock* b = dh->dnext; b != dh && count < std::size(pending); b = b->dnext) {
    if (b->data_sock >= 0 && b->data_sock < FD_SETSIZE && FD_ISSET(b->data_sock, ready)) pending[count++] = b;
  }
  for (size_t i = 0; i < count; ++i) {
    wsock* b = pending[i];
    if (b->in_use && in_data_list(b) && b->data_sock >= 0 && FD_ISSET(b->data_sock, ready)) check_data_sock(b);
  }

  count = 0;
  wsock* lh = &wcb_main.listen_head;
  for (wsock* b = lh->lnext; b != lh && count < std::size(pending); b = b->lnext) {
    // Only a listener with a connection waiting is logged: a pass runs for
    // every wake-up, and a local process that connects to the control socket
    // in a loop would otherwise add a line per listener per connection.
    if (b->listen_sock >= 0 && b->listen_sock < FD_SETSIZE && FD_ISSET(b->listen_sock, ready)) {
      ZMLIF_LOG("check_listener %x (%d, listen %d)", b->port, b->sub, b->listen_sock);
      pending[count++] = b;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    wsock* b = pending[i];
    if (!b->in_use || !in_listen_list(b) || b->listen_sock < 0 || b->data_sock >= 0) continue;
    ZMLIF_LOG("[DATA] Incoming connection on [%s] (%d)", b->name, b->port);
    if (wrp_data_accept(b, false) < 0) continue;
    notify_data_chan(b, ZMLIF_DATA_CHAN_IND);
    ws_del_sub_listeners(static_cast<uint16_t>(b->sub));
  }
}

int wrp_baseport(uint16_t sub) { return sub < ZMLIF_SUB_MAX ? kBasePort[sub] : -1; }

int wrp_getport(uint16_t sub, uint16_t sub_port) {
  if (sub >= ZMLIF_SUB_MAX || kBasePort[sub] < 0) {
    ZMLIF_ERR("unsupported subsystem : %d", sub);
    return ZMLIF_PORT_NONE;
  }
  return kBasePort[sub] + sub_port;
}

int ZML_IF_SetupListener(int handle, uint16_t sub, uint16_t sub_port) {
  ZMLIF_CHECK_SUB(sub, 0);
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  wsock* b = wrp_setup_data_listener(handle, sub, sub_port);
  if (b == nullptr) return 1;
  ZMLIF_LOG("[ZML_IFS] datachannel listener [%s.%d] (fd %d)", b->name, b->port, b->listen_sock);
  ws_listener_add(b);
  zml_if_wakeup();
  return 0;
}

int ZML_IF_CancelListener(int, uint16_t sub, uint16_t sub_port) {
  ZMLIF_CHECK_SUB(sub, 0);
  ZMLIF_LOG("[ZML_IFS] cancel datachannel listener [%s], sub_port %d", sub2str[sub], sub_port);
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  wsock* b = wrp_find_wsock_by_port(sub, wrp_getport(sub, sub_port));
  if (b == nullptr) {
    ZMLIF_LOG("[ZML_IFS] subport not found");
    return 0;
  }
  wrp_close_data(b);
  return 0;
}

int ZML_IF_WaitForDataChan(int* data_handle, int handle, uint16_t sub, uint16_t sub_port) {
  ZMLIF_CHECK_SUB(sub, 0);
  ZMLIF_LOG("[ZML_IFS] waiting for datachannel [%s]", sub2str[sub]);
  wsock* b = wrp_setup_data_listener(handle, sub, sub_port);
  if (b == nullptr) return 1;
  // The accept waits in this thread, without the server's mutex.
  if (wrp_data_accept(b, true) < 0) {
    wrp_close_data(b);
    return 1;
  }
  notify_data_chan(b, ZMLIF_DATA_CHAN_IND);
  ws_del_sub_listeners(sub);
  ws_listener_del(b);
  if (data_handle != nullptr) *data_handle = b->data_sock;
  return 0;
}

int ZML_IF_ConnectDatapath(int handle, int* data_handle, uint16_t sub, uint16_t sub_port) {
  ZMLIF_CHECK_SUB(sub, 0);
  ZMLIF_LOG("[ZML_IFS] connect datapath [%s] on sub port %d", sub2str[sub], sub_port);
  wsock* b = wrp_sock_create(handle, sub, ZMLIF_SOCKET_BASE, wrp_getport(sub, sub_port), false);
  if (b == nullptr) return 1;
  // The framework's listener is a peer like any other. For a subsystem of
  // several clients the handle is the asking client's control socket: the
  // listener reached must be that client's (the names are open to every
  // local program), and the connection is watched only once its adapter
  // turns its flow on, with the buffer it reads into in place.
  const bool multi = (zml_ifs_cb.sub_cb[sub].flags & ZMLIF_SUB_FLAG_MULTI) != 0;
  if (wrp_sock_connect(b) < 0 || !zml_if_peer_allowed(b->data_sock) ||
      (multi && !zml_if_same_peer(b->data_sock, handle))) {
    close(b->data_sock);
    wrp_wsock_free(b);
    return 1;
  }
  wrp_tx_open(b->data_sock, sub, false);
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  if (zml_ifs_cb.sub_cb[sub].data_cb != nullptr && !multi) wrp_add_to_active_set(b->data_sock);
  zml_if_wakeup();
  if (data_handle != nullptr) *data_handle = b->data_sock;
  ZMLIF_LOG("[ZML_IFS] got datapath handle %d", b->data_sock);
  return 0;
}

int ZML_IF_AttachExtFd(int handle, int fd, uint16_t sub, uint16_t sub_port) {
  ZMLIF_CHECK_SUB(sub, 0);
  ZMLIF_LOG("[ZML_IFS] attach ext fd [%s] on sub port %d (ctrl fd %d)", sub2str[sub], sub_port, handle);
  if (fd < 0 || fd >= FD_SETSIZE) return 1;
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  wsock* b = wrp_sock_create_ext(handle, sub, fd, wrp_getport(sub, sub_port));
  if (b == nullptr) return 1;
  notify_data_chan(b, ZMLIF_DATA_CHAN_IND);
  ZMLIF_LOG("[ZML_IFS] attached ext fd %d", fd);
  return 0;
}

namespace {

int disconnect_datapath(int data_handle, bool drain, int tty_side = -1) {
  ZMLIF_LOG("Disconnect datapath on handle %d%s", data_handle, drain ? " (peer closed)" : "");
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  wsock* b = wrp_find_wsock(data_handle);
  if (b == nullptr) {
    ZMLIF_ERR("wsock not found, already disconnected ?");
    if (tty_side >= 0) close(tty_side);
    return 1;
  }
  if (in_data_list(b)) wrp_remove_active_set(b);
  b->rx_flow = 0;
  if (b->rx_buf_pending)
    zml_if_notify_rx_buf_pending(b->owner, static_cast<uint16_t>(b->sub), b->data_sock, b->rx_buf, b->rx_buf_size);
  zml_if_wakeup();
  wrp_close_data(b, drain, tty_side);
  return 0;
}

}  // namespace

int ZML_IF_DisconnectDatapath(int data_handle) { return disconnect_datapath(data_handle, false); }

int ZML_IF_DrainDatapath(int data_handle, int tty_side) { return disconnect_datapath(data_handle, true, tty_side); }

int ZML_IF_SetupRxFlow(int data_handle, int on) {
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  wsock* b = wrp_find_wsock(data_handle);
  if (b == nullptr) {
    ZMLIF_ERR("ZML_IF_SetupRxFlow, could not find wsock");
    return 1;
  }
  if (on) {
    if (!in_data_list(b)) wrp_add_to_active_set(data_handle);
    b->rx_flow = 1;
  } else {
    if (in_data_list(b)) wrp_remove_active_set(b);
    b->rx_flow = 0;
  }
  zml_if_wakeup();
  return 0;
}

int ZML_IF_SetupRxBuf(int data_handle, uint8_t* buf, uint32_t size) {
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  wsock* b = wrp_find_wsock(data_handle);
  if (b == nullptr) {
    ZMLIF_ERR("ZML_IF_SetupRxBuf, could not find wsock");
    return 1;
  }
  b->rx_buf = buf;
  b->rx_buf_size = buf != nullptr ? size : 0;
  b->rx_buf_pending = buf != nullptr ? 1 : 0;
  return 0;
}

int wrp_alloc_dynamicport(uint16_t sub, int owner) {
  if (sub != ZMLIF_SUB_BTS) {
    ZMLIF_ERR("subsystem [%s] does not support dynamic port mapping", zmlif_sub_name(sub));
    return -1;
  }
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  for (int i = 0; i < ZMLIF_DYN_PORT_COUNT; ++i) {
    if (wcb_main.port_map[i] != 0) continue;
    // A free slot holds 0, so an owner value of 0 still marks it taken.
    wcb_main.port_map[i] = owner != 0 ? owner : -1;
    ZMLIF_LOG("allocated port %d (s:%d) (sub %d)", ZMLIF_DYN_PORT_BASE + i, i, sub);
    return ZMLIF_DYN_PORT_BASE + i;
  }
  return -1;
}

void wrp_free_dynamicport(uint16_t sub, int port) {
  if (sub != ZMLIF_SUB_BTS) {
    ZMLIF_ERR("subsystem does not support dynamic port mapping");
    return;
  }
  const int slot = port - ZMLIF_DYN_PORT_BASE;
  if (slot < 0 || slot >= ZMLIF_DYN_PORT_COUNT) return;
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  wcb_main.port_map[slot] = 0;
  ZMLIF_LOG("free dyn port %d (s:%d), sub %d", port, slot, sub);
}

void hex_dump(const char*, const void* data, int count, int limit_to_16) {
  // Formats the lines as a debugging aid would and discards them.
  const auto* p = static_cast<const uint8_t*>(data);
  if (p == nullptr || count <= 0) return;
  if (limit_to_16 && count > 16) count = 16;
  char line[96];
  for (int off = 0; off < count; off += 16) {
    int n = std::snprintf(line, sizeof(line), "%.4x ", off);
    for (int i = off; i < off + 16 && i < count && n < 80; ++i) n += std::snprintf(line + n, sizeof(line) - n, "%02X ", p[i]);
  }
}
