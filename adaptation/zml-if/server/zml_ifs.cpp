// The framework-interface server: control socket, registration, control
// receive with the size cap, detach, local events and sends.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "adaptation/zml-if/server/zml_ifs_int.h"
#include "kernel/byte_stream.h"
#include "platform/local_socket.h"
#include "platform/log.h"

tZMLIF_SERVER_CB zml_ifs_cb;
std::recursive_mutex activeset_mutex;

namespace {

// Sends on one socket never interleave: one lock per descriptor number
// (every watched descriptor is below FD_SETSIZE).
std::array<std::mutex, FD_SETSIZE> send_locks;

// How long a new connection may take to send its registration request
// before the server gives up on it (the server reads it before it goes
// back to its wait).
constexpr int kRegistrationTimeoutMs = 2000;

thread_local uint16_t rx_param_len;  // see ZML_IF_CtrlParamLen

void vlog(int fd, const char* prefix, const char* func, const char* sep, const char* suffix, const char* fmt,
          va_list ap) {
  char line[512];
  int n = std::snprintf(line, sizeof(line), "%s%s%s", prefix, func, sep);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(line)) {
    const int m = std::vsnprintf(line + n, sizeof(line) - n, fmt, ap);
    if (m > 0) n += m;
  }
  if (static_cast<size_t>(n) >= sizeof(line) - std::strlen(suffix) - 1) n = sizeof(line) - std::strlen(suffix) - 2;
  std::snprintf(line + n, sizeof(line) - n, "%s", suffix);
  // Progress and error lines are log lines (threadtime, to the log file when
  // one is set), never bare output on the standard streams.
  __android_log_write(fd == 2 ? ANDROID_LOG_ERROR : ANDROID_LOG_INFO, "ZML-IF", line);
}

// Reads exactly len bytes; false on end of stream, error or time-out.
bool read_full(int fd, uint8_t* p, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = recv(fd, p + got, len - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0)
      ZMLIF_LOG("socket disconnected.");
    else
      ZMLIF_ERR("failed (%s)", std::strerror(errno));
    return false;
  }
  return true;
}

// Reads one control message into ctrl_rx_buf: the head's first four bytes,
// then len bytes, at most ZMLIF_RX_MAX_LEN of them; the rest is discarded
// after delivery (*excess). The head's len field in the buffer holds the
// length kept. The bytes after what was read are cleared, so a handler
// never sees a former message's bytes.
bool read_ctrl_msg(int fd, uint16_t* id, uint16_t* len, uint32_t* excess) {
  uint8_t* buf = zml_ifs_cb.ctrl_rx_buf;
  if (!read_full(fd, buf, ZMLIF_HDR_START)) return false;
  zml::ByteReader r(buf, ZMLIF_HDR_START);
  *id = r.le16();
  uint16_t l = r.le16();
  *excess = 0;
  if (l > ZMLIF_RX_MAX_LEN) {
    ZMLIF_ERR("[ZML_IFS] ERROR rx pkt size too big, truncate data (%d out of %d)", ZMLIF_RX_MAX_LEN, l);
    *excess = l - ZMLIF_RX_MAX_LEN;
    l = ZMLIF_RX_MAX_LEN;
    buf[2] = static_cast<uint8_t>(l);
    buf[3] = static_cast<uint8_t>(l >> 8);
  }
  if (!read_full(fd, buf + ZMLIF_HDR_START, l)) return false;
  std::memset(buf + ZMLIF_HDR_START + l, 0, sizeof(zml_ifs_cb.ctrl_rx_buf) - ZMLIF_HDR_START - l);
  *len = l;
  return true;
}

// Reads and drops the excess of a truncated message, in chunks that fit the
// buffer.
bool discard_excess(int fd, uint32_t excess) {
  uint8_t* buf = zml_ifs_cb.ctrl_rx_buf;
  while (excess > 0) {
    const uint32_t n = excess < ZMLIF_RX_MAX_LEN ? excess : ZMLIF_RX_MAX_LEN;
    if (!read_full(fd, buf, n)) return false;
    excess -= n;
  }
  return true;
}

// The subsystem field of the message in the buffer (0xFFFF, invalid, when
// the message is too short to hold it).
uint16_t rx_subsystem(uint16_t len) {
  zml::ByteReader r(zml_ifs_cb.ctrl_rx_buf + ZMLIF_HDR_START, len);
  const uint16_t sub = r.le16();
  return r.ok() ? sub : 0xFFFF;
}

int send_reg_answer(int fd, uint16_t id, uint16_t status) {
  uint8_t msg[ZMLIF_HDR_SIZE + 2];
  zml::ByteWriter w(msg, sizeof(msg));
  w.le16(id);
  w.le16(4);  // subsystem field and status
  w.le16(ZMLIF_SUB_CTRL);
  w.le16(status);
  return zml_if_tx(fd, msg, w.written(), false);
}

int send_registration_rsp(int fd, uint16_t status) {
  ZMLIF_LOG("status %d (fd %d)", status, fd);
  return send_reg_answer(fd, ZMLIF_REGISTER_SUBSYS_RSP, status);
}

int send_unregistration_rsp(int fd, uint16_t status) {
  ZMLIF_LOG("status %d (fd %d)", status, fd);
  return send_reg_answer(fd, ZMLIF_UNREGISTER_SUBSYS_RSP, status);
}

void create_signal_sockets() {
  if (zml_ifs_cb.signal_fds[0] >= 0) return;  // created once, kept for restarts
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, zml_ifs_cb.signal_fds) != 0) {
    ZMLIF_ERR("create_signal_sockets:socketpair failed: %s", std::strerror(errno));
    zml_ifs_cb.signal_fds[0] = zml_ifs_cb.signal_fds[1] = -1;
    return;
  }
  // A wake-up never blocks its writer, however many are pending.
  for (int fd : zml_ifs_cb.signal_fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int zml_if_ctrl_listen() {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  char name[64];
  zml_if_socket_name(name, sizeof(name), ZMLIF_CTRL_PORT);
  if (s >= FD_SETSIZE || socket_local_server_bind(s, name, ANDROID_SOCKET_NAMESPACE_ABSTRACT) < 0 ||
      listen(s, ZMLIF_LISTEN_BACKLOG) < 0) {
    const int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}

void detach_client(uint16_t sub, int fd);

// Registration of a new connection; true when the socket became a client.
bool process_new_conn(int fd) {
  // The first message is awaited only so long.
  timeval tv{kRegistrationTimeoutMs / 1000, (kRegistrationTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  uint16_t id = 0, len = 0;
  uint32_t excess = 0;
  if (!read_ctrl_msg(fd, &id, &len, &excess) || !discard_excess(fd, excess)) return false;
  tv = timeval{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  const uint16_t sub = rx_subsystem(len);
  if (id != ZMLIF_REGISTER_SUBSYS_REQ) {
    ZMLIF_ERR("error : protocol error [%x]", id);
    send_registration_rsp(fd, ZMLIF_REG_PROTOCOL_ERROR);
    return false;
  }
  if (sub >= ZMLIF_SUB_MAX) {
    ZMLIF_ERR("error : invalid sub system");
    send_registration_rsp(fd, ZMLIF_REG_INVALID_SUBSYSTEM);
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  tZMLIF_SUB_CB& cb = zml_ifs_cb.sub_cb[sub];
  if (cb.registered_id != sub || sub == ZMLIF_SUB_NONE) {
    ZMLIF_ERR("error : subsystem not registered");
    send_registration_rsp(fd, ZMLIF_REG_NOT_REGISTERED);
    return false;
  }
  if (cb.flags & ZMLIF_SUB_FLAG_MULTI) {
    int slot = -1;
    for (int i = 0; i < ZMLIF_MAX_CLIENTS && slot < 0; ++i) {
      if (cb.client_handles[i] < 0) slot = i;
    }
    if (slot < 0) {
      ZMLIF_ERR("no available handles");
      ZMLIF_ERR("error : subsystem busy");
      send_registration_rsp(fd, ZMLIF_REG_BUSY);
      return false;
    }
    cb.client_handles[slot] = fd;
    ZMLIF_LOG("######## Attached client subsystem %s (%d) ########", sub2str[sub], fd);
    tZMLIF_CLIENT_EVT evt{static_cast<uint32_t>(fd)};
    zml_if_notify_local_event(fd, sub, ZMLIF_SUBSYSTEM_ATTACHED, &evt, sizeof(evt));
  } else {
    if (cb.client_handle >= 0) {
      ZMLIF_ERR("error : subsystem busy");
      send_registration_rsp(fd, ZMLIF_REG_BUSY);
      return false;
    }
    cb.client_handle = fd;
    ZMLIF_LOG("######## Attached client subsystem %s (%d) ########", sub2str[sub], fd);
  }
  send_registration_rsp(fd, ZMLIF_REG_SUCCESS);
  return true;
}

// The subsystem and slot state of a socket attached as a client.
bool client_sub_of(int fd, uint16_t* sub) {
  for (uint16_t s = 0; s < ZMLIF_SUB_MAX; ++s) {
    const tZMLIF_SUB_CB& cb = zml_ifs_cb.sub_cb[s];
    if (cb.flags & ZMLIF_SUB_FLAG_MULTI) {
      for (int h : cb.client_handles) {
        if (h == fd) {
          *sub = s;
          return true;
        }
      }
    } else if (cb.client_handle == fd) {
      *sub = s;
      return true;
    }
  }
  return false;
}

void detach_client(uint16_t sub, int fd) {
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  ZMLIF_LOG("########  Detached client subsystem (%s) fd %d ########", sub2str[sub], fd);
  tZMLIF_SUB_CB& cb = zml_ifs_cb.sub_cb[sub];
  if (cb.flags & ZMLIF_SUB_FLAG_MULTI) {
    int slot = -1;
    for (int i = 0; i < ZMLIF_MAX_CLIENTS; ++i) {
      if (cb.client_handles[i] == fd) slot = i;
    }
    if (slot < 0) {
      ZMLIF_ERR("find failed (%d)", fd);
      ZMLIF_ERR("invalid ctrl fd %d (sub %d)", fd, sub);
      return;
    }
    zml_if_unwatch_fd(fd);
    ZMLIF_LOG("close handle");
    close(fd);
    cb.client_handles[slot] = -1;
  } else {
    if (cb.client_handle != fd) {
      ZMLIF_ERR("invalid ctrl fd %d (sub %d)", fd, sub);
      return;
    }
    zml_if_unwatch_fd(fd);
    close(fd);
    cb.client_handle = -1;
  }
  ws_del_sub_listeners(sub);
  tZMLIF_CLIENT_EVT evt{static_cast<uint32_t>(fd)};
  zml_if_notify_local_event(fd, sub, ZMLIF_SUBSYSTEM_DETACHED, &evt, sizeof(evt));
}

void zml_if_ctrl_rx(uint16_t sub, int fd, uint16_t id, uint16_t len) {
  const tZMLIF_CTRL_CB cb = zml_ifs_cb.sub_cb[sub].ctrl_cb;
  if (cb == nullptr) return;
  rx_param_len = len >= 2 ? static_cast<uint16_t>(len - 2) : 0;
  cb(zml_if_client_handle(sub, fd), id, zml_ifs_cb.ctrl_rx_buf + ZMLIF_HDR_SIZE);
}

// One message from an attached client.
void zml_ifs_check_fd(uint16_t sub, int fd) {
  uint16_t id = 0, len = 0;
  uint32_t excess = 0;
  if (!read_ctrl_msg(fd, &id, &len, &excess)) {
    detach_client(sub, fd);
    return;
  }
  if (id == ZMLIF_UNREGISTER_SUBSYS_REQ) {
    uint16_t attached_sub = 0;
    const uint16_t named = rx_subsystem(len);
    if (client_sub_of(fd, &attached_sub) && attached_sub == named) {
      send_unregistration_rsp(fd, ZMLIF_REG_SUCCESS);
      detach_client(sub, fd);
      return;
    }
    send_unregistration_rsp(fd, ZMLIF_UNREG_NOT_ATTACHED);
  } else {
    zml_if_ctrl_rx(sub, fd, id, len);
  }
  // The callback may have detached the client; then the socket is gone.
  uint16_t still = 0;
  if (excess > 0 && client_sub_of(fd, &still) && !discard_excess(fd, excess)) detach_client(still, fd);
}

void monitor_ctrl_fds() {
  for (uint16_t sub = 0; sub < ZMLIF_SUB_MAX; ++sub) {
    tZMLIF_SUB_CB& cb = zml_ifs_cb.sub_cb[sub];
    if (cb.flags & ZMLIF_SUB_FLAG_MULTI) {
      for (int i = 0; i < ZMLIF_MAX_CLIENTS; ++i) {
        const int fd = cb.client_handles[i];
        if (fd >= 0 && FD_ISSET(fd, &zml_ifs_cb.read_set)) {
          FD_CLR(fd, &zml_ifs_cb.read_set);
          zml_ifs_check_fd(sub, fd);
        }
      }
    } else {
      const int fd = cb.client_handle;
      if (fd >= 0 && FD_ISSET(fd, &zml_ifs_cb.read_set)) {
        FD_CLR(fd, &zml_ifs_cb.read_set);
        zml_ifs_check_fd(sub, fd);
      }
    }
  }
}

void close_all_open_sockets() {
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  wrp_close_all();
  for (uint16_t sub = 0; sub < ZMLIF_SUB_MAX; ++sub) {
    tZMLIF_SUB_CB& cb = zml_ifs_cb.sub_cb[sub];
    if (cb.flags & ZMLIF_SUB_FLAG_MULTI) {
      for (int i = 0; i < ZMLIF_MAX_CLIENTS; ++i) {
        if (cb.client_handles[i] >= 0) detach_client(sub, cb.client_handles[i]);
      }
    } else if (cb.client_handle >= 0) {
      detach_client(sub, cb.client_handle);
    }
  }
}

void accept_ctrl_conn() {
  const int fd = accept4(zml_ifs_cb.ctrl_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    ZMLIF_ERR("accept failed (%s)", std::strerror(errno));
    return;
  }
  ZMLIF_LOG("[CTRL] Client connected (%d)", fd);
  // select cannot watch a descriptor past its set; such a connection is
  // turned away before it is used.
  if (fd >= FD_SETSIZE || !zml_if_peer_allowed(fd)) {
    close(fd);
    return;
  }
  if (!process_new_conn(fd)) {
    ZMLIF_ERR("Client registration failed, disconnecting socket... (%d)", fd);
    close(fd);
    return;
  }
  zml_if_watch_fd(fd);
}

void main_server_thread_run() {
  if (zml_ifs_cb.state == ZMLIF_STATE_SHUTTING_DOWN) {
    ZMLIF_LOG("ZML-IF server start cancelled");
    return;
  }
  zml_ifs_cb.state = ZMLIF_STATE_RUNNING;
  const int ls = zml_if_ctrl_listen();
  if (ls < 0) {
    ZMLIF_ERR("critical error :: main ctrl channel listen failed: %s", std::strerror(errno));
    close_all_open_sockets();
    zml_ifs_cb.state = ZMLIF_STATE_STOPPED;
    std::exit(1);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
    zml_ifs_cb.ctrl_listen_fd = ls;
    zml_if_watch_fd(ls);
  }
  while (zml_ifs_cb.state == ZMLIF_STATE_RUNNING) {
    int max_fd;
    {
      std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
      zml_ifs_cb.read_set = zml_ifs_cb.active_set;
      max_fd = zml_ifs_cb.max_fd;
    }
    const int n = select(max_fd + 1, &zml_ifs_cb.read_set, nullptr, nullptr, nullptr);
    if (n == 0) continue;
    if (n < 0) {
      if (errno != EINTR) ZMLIF_ERR("select err %s", std::strerror(errno));
      continue;
    }
    const int wake = zml_ifs_cb.signal_fds[0];
    if (wake >= 0 && FD_ISSET(wake, &zml_ifs_cb.read_set)) {
      uint8_t b;
      ssize_t r = read(wake, &b, 1);
      (void)r;
      if (zml_ifs_cb.state != ZMLIF_STATE_RUNNING) {
        ZMLIF_LOG("bt shutdown while waiting for select");
        break;
      }
    }
    std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
    if (FD_ISSET(ls, &zml_ifs_cb.read_set)) {
      accept_ctrl_conn();
      continue;  // the others stay readable and are served in the next pass
    }
    wrp_monitor_data_fds(&zml_ifs_cb.read_set);
    monitor_ctrl_fds();
  }
  close_all_open_sockets();
  {
    std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
    zml_if_unwatch_fd(ls);
    close(ls);
    zml_ifs_cb.ctrl_listen_fd = -1;
  }
  ZMLIF_LOG("ZML-IF server thread terminating...");
  zml_ifs_cb.state = ZMLIF_STATE_STOPPED;
}

void* main_server_thread(void*) {
  main_server_thread_run();
  return nullptr;
}

int register_sub(uint16_t sub, bool multi, tZMLIF_DATA_CB data_cb, tZMLIF_CTRL_CB ctrl_cb) {
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  tZMLIF_SUB_CB& cb = zml_ifs_cb.sub_cb[sub];
  if (cb.registered_id != 0) {
    ZMLIF_ERR("register failed");
    return 1;
  }
  cb.data_cb = data_cb;
  cb.ctrl_cb = ctrl_cb;
  cb.client_handle = -1;
  for (auto& h : cb.client_handles) h = -1;
  cb.flags = multi ? ZMLIF_SUB_FLAG_MULTI : 0;
  cb.registered_id = static_cast<uint8_t>(sub);
  return 0;
}

}  // namespace

void zml_ifs_log(const char* func, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(1, "", func, ": ", "", fmt, ap);
  va_end(ap);
}

void zml_ifs_err(const char* func, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(2, "##### ERROR : ", func, ":  ", " #####", fmt, ap);
  va_end(ap);
}

void zml_if_socket_name(char* out, size_t size, int port) { std::snprintf(out, size, "%s.%d", ZMLIF_SOCKET_BASE, port); }

void zml_if_wakeup() {
  const int fd = zml_ifs_cb.signal_fds[1];
  if (fd < 0) return;
  const uint8_t b = 1;
  ssize_t r = write(fd, &b, 1);
  (void)r;
}

void zml_if_watch_fd(int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return;
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  FD_SET(fd, &zml_ifs_cb.active_set);
  if (fd > zml_ifs_cb.max_fd) zml_ifs_cb.max_fd = fd;
  zml_if_wakeup();
}

void zml_if_unwatch_fd(int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return;
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  FD_CLR(fd, &zml_ifs_cb.active_set);
  FD_CLR(fd, &zml_ifs_cb.read_set);
  zml_if_wakeup();
}

int zml_if_client_handle(uint16_t sub, int fd) {
  return (zml_ifs_cb.sub_cb[sub].flags & ZMLIF_SUB_FLAG_MULTI) ? fd : sub;
}

void zml_if_notify_local_event(int handle, uint16_t sub, uint16_t id, void* params, uint16_t len) {
  ZMLIF_LOG("Notify local event %s", dump_msg_id(id));
  zml_if_wakeup();
  tZMLIF_CTRL_CB cb;
  tZMLIF_DATA_CB data_cb;
  {
    std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
    cb = zml_ifs_cb.sub_cb[sub].ctrl_cb;
    data_cb = zml_ifs_cb.sub_cb[sub].data_cb;
  }
  if (cb != nullptr) {
    const uint16_t saved = rx_param_len;
    rx_param_len = len;
    cb(zml_if_client_handle(sub, handle), id, static_cast<uint8_t*>(params));
    rx_param_len = saved;
  }
  if (id == ZMLIF_DATA_CHAN_IND && data_cb != nullptr) {
    const auto* ind = static_cast<const tZMLIF_DATA_CHAN_EVT*>(params);
    wrp_add_to_active_set(static_cast<int>(ind->handle));
  }
}

void zml_if_notify_rx_buf_pending(int handle, uint16_t sub, int data_handle, uint8_t* buf, uint32_t size) {
  ZMLIF_LOG("rx buffer pending, notify user (0x%lx %u)", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(buf)),
            size);
  tZMLIF_RX_BUF_PENDING_EVT evt{static_cast<uint32_t>(data_handle), buf, size};
  zml_if_notify_local_event(handle, sub, ZMLIF_DISC_RX_BUF_PENDING, &evt, sizeof(evt));
}

int zml_if_tx(int fd, const void* data, size_t len, bool external) {
  if (fd < 0 || fd >= FD_SETSIZE) {
    ZMLIF_ERR("failed : %s (%d)", "bad descriptor", fd);
    return 1;
  }
  ssize_t n;
  {
    std::lock_guard<std::mutex> lock(send_locks[fd]);
    do {
      n = external ? write(fd, data, len) : send(fd, data, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
  }
  if (n != static_cast<ssize_t>(len)) {
    ZMLIF_ERR("failed : %s (%d)", n < 0 ? std::strerror(errno) : "short write", static_cast<int>(n));
    return 1;
  }
  return 0;
}

uint16_t ZML_IF_CtrlParamLen() { return rx_param_len; }

uint8_t ZML_IF_ServerState() { return zml_ifs_cb.state; }

int ZML_IF_ServerInit() {
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  if (zml_ifs_cb.state != ZMLIF_STATE_STOPPED) return ZMLIF_ALREADY_STARTED;
  // A thread of an earlier run has ended; it is joined before a new one.
  if (zml_ifs_cb.thread_started) {
    pthread_join(zml_ifs_cb.server_thread, nullptr);
    zml_ifs_cb.thread_started = false;
  }
  wrp_sock_init();
  FD_ZERO(&zml_ifs_cb.active_set);
  FD_ZERO(&zml_ifs_cb.read_set);
  create_signal_sockets();
  zml_ifs_cb.max_fd = zml_ifs_cb.signal_fds[0];
  if (zml_ifs_cb.signal_fds[0] >= 0) FD_SET(zml_ifs_cb.signal_fds[0], &zml_ifs_cb.active_set);
  for (tZMLIF_SUB_CB& cb : zml_ifs_cb.sub_cb) {
    cb.client_handle = -1;
    for (auto& h : cb.client_handles) h = -1;
    cb.flags = 0;
    cb.registered_id = 0;
    cb.data_cb = nullptr;
    cb.ctrl_cb = nullptr;
  }
  zml_ifs_cb.state = ZMLIF_STATE_STARTING;
  const int rc = pthread_create(&zml_ifs_cb.server_thread, nullptr, main_server_thread, nullptr);
  if (rc != 0) {
    ZMLIF_ERR("pthread_create : %s", std::strerror(rc));
  } else {
    zml_ifs_cb.thread_started = true;
    pthread_setname_np(zml_ifs_cb.server_thread, "zmlif");
  }
  return 0;
}

int ZML_IF_ServerShutdown() {
  if (zml_ifs_cb.state != ZMLIF_STATE_RUNNING) {
    ZMLIF_LOG("ZML-IF server never started, ignore shutdown request");
    return 1;
  }
  zml_ifs_cb.state = ZMLIF_STATE_SHUTTING_DOWN;
  zml_if_wakeup();
  ZMLIF_LOG("ZML-IF Server shutting down...");
  if (zml_ifs_cb.thread_started) {
    if (pthread_join(zml_ifs_cb.server_thread, nullptr) != 0) ZMLIF_ERR("Failed to join main_server_thread");
    zml_ifs_cb.thread_started = false;
  }
  ZMLIF_LOG("ZML-IF Server shutdown complete.");
  dtun_server_stop();
  return 0;
}

int ZML_IF_RegisterSubSystem(int* handle, uint16_t sub, tZMLIF_DATA_CB data_cb, tZMLIF_CTRL_CB ctrl_cb) {
  ZMLIF_CHECK_SUB(sub, 0);
  ZMLIF_LOG("Registered subsystem [%s]", sub2str[sub]);
  if (register_sub(sub, false, data_cb, ctrl_cb) != 0) return 1;
  if (handle != nullptr) *handle = sub;
  return 0;
}

int ZML_IF_RegisterSubSystemMultiClnt(uint16_t sub, tZMLIF_DATA_CB data_cb, tZMLIF_CTRL_CB ctrl_cb) {
  ZMLIF_CHECK_SUB(sub, 0);
  ZMLIF_LOG("Registered subsystem [%s]", sub2str[sub]);
  return register_sub(sub, true, data_cb, ctrl_cb);
}

int ZML_IF_UnregisterSubSystem(uint16_t sub) {
  ZMLIF_CHECK_SUB(sub, 0);
  ZMLIF_LOG("Unregistered subsystem [%s]", sub2str[sub]);
  std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
  tZMLIF_SUB_CB& cb = zml_ifs_cb.sub_cb[sub];
  if (cb.data_cb == nullptr && cb.ctrl_cb == nullptr) {
    ZMLIF_ERR("unregister failed");
    return 1;
  }
  cb.client_handle = -1;
  cb.registered_id = 0;
  cb.data_cb = nullptr;
  cb.ctrl_cb = nullptr;
  return 0;
}

int ZML_IF_CtrlSend(int handle, uint16_t sub, uint16_t id, const void* params, uint16_t len) {
  ZMLIF_CHECK_SUB(sub, 0);
  if (len > ZMLIF_TX_MAX_PARAMS) {
    ZMLIF_ERR("%s: %d parameter bytes, at most %d are sent", dump_msg_id(id), len, ZMLIF_TX_MAX_PARAMS);
    return 1;
  }
  int fd;
  if (zml_ifs_cb.sub_cb[sub].flags & ZMLIF_SUB_FLAG_MULTI) {
    fd = handle;
  } else if (handle >= 0 && handle < ZMLIF_SUB_MAX) {
    fd = zml_ifs_cb.sub_cb[handle].client_handle;
  } else {
    fd = -1;
  }
  uint8_t msg[ZMLIF_HDR_SIZE + ZMLIF_TX_MAX_PARAMS];
  zml::ByteWriter w(msg, sizeof(msg));
  w.le16(id);
  w.le16(static_cast<uint16_t>(len + 2));
  w.le16(sub);
  if (len > 0 && params != nullptr) w.bytes(params, len);
  else if (len > 0) w.fill(0, len);
  ZMLIF_LOG("[ZML_IFS CTRL] send %s (%s) %d pbytes (hdl %d)", dump_msg_id(id), sub2str[sub], len, fd);
  return zml_if_tx(fd, msg, w.written(), false);
}

int ZML_IF_SendMsgNoParams(int handle, uint16_t sub, uint16_t id) {
  ZMLIF_CHECK_SUB(sub, 0);
  return ZML_IF_CtrlSend(handle, sub, id, nullptr, 0);
}

namespace {

int send_addr_value(int handle, uint16_t sub, uint16_t id, const uint8_t* bd_addr, uint16_t value) {
  uint8_t p[8];
  zml::ByteWriter w(p, sizeof(p));
  w.bytes(bd_addr, 6);
  w.le16(value);
  return ZML_IF_CtrlSend(handle, sub, id, p, sizeof(p));
}

int send_two_words(int handle, uint16_t sub, uint16_t id, uint16_t a, uint16_t b) {
  uint8_t p[4];
  zml::ByteWriter w(p, sizeof(p));
  w.le16(a);
  w.le16(b);
  return ZML_IF_CtrlSend(handle, sub, id, p, sizeof(p));
}

int send_value_zeros(int handle, uint16_t sub, uint16_t id, uint16_t value) {
  uint8_t p[8];
  zml::ByteWriter w(p, sizeof(p));
  w.le16(value);
  w.fill(0, 6);
  return ZML_IF_CtrlSend(handle, sub, id, p, sizeof(p));
}

}  // namespace

int ZMLIF_AG_ConnectReq(int handle, const uint8_t* bd_addr, uint16_t value) {
  return send_addr_value(handle, ZMLIF_SUB_AG, ZMLIF_CONNECT_REQ, bd_addr, value);
}
int ZMLIF_AG_ConnectInd(int handle, const uint8_t* bd_addr, uint16_t value) {
  return send_addr_value(handle, ZMLIF_SUB_AG, ZMLIF_CONNECT_IND, bd_addr, value);
}
int ZMLIF_AG_ConnectRsp(int handle, uint16_t status, uint16_t value) {
  return send_two_words(handle, ZMLIF_SUB_AG, ZMLIF_CONNECT_RSP, status, value);
}
int ZMLIF_AG_DisconnectRsp(int handle, uint16_t value) {
  return send_value_zeros(handle, ZMLIF_SUB_AG, ZMLIF_DISCONNECT_RSP, value);
}
int ZMLIF_AG_DisconnectInd(int handle, uint16_t value) {
  return send_value_zeros(handle, ZMLIF_SUB_AG, ZMLIF_DISCONNECT_IND, value);
}
int ZMLIF_SCO_ConnectRsp(int handle, uint16_t status, uint16_t value) {
  return send_two_words(handle, ZMLIF_SUB_SCO, ZMLIF_CONNECT_RSP, status, value);
}
int ZMLIF_ConnectRsp(int handle, uint16_t sub, uint16_t status, uint16_t value) {
  return send_two_words(handle, sub, ZMLIF_CONNECT_RSP, status, value);
}
