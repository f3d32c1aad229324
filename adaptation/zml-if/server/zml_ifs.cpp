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

#include <time.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "adaptation/zml-if/server/zml_ifs_int.h"
#include "kernel/byte_stream.h"
#include "platform/local_socket.h"
#include "platform/log.h"

tZMLIF_SERVER_CB zml_ifs_cb;
std::recursive_mutex activeset_mutex;

namespace {

// Serialises the server's start and stop: a stop (the daemon's SIGTERM on the
// signal thread) and a module's start (the APPL task) may come at once, and
// only one of them may own the server thread at a time. It is held while the
// stop joins the thread, which only waits for the thread's next wake-up; the
// thread itself never takes it (its callbacks' starts answer at once).
std::mutex lifecycle_mutex;
// Set on the server thread only.
thread_local bool on_server_thread = false;

// Sends on one socket never interleave: one lock per descriptor number
// (every watched descriptor is below FD_SETSIZE).
std::array<std::mutex, FD_SETSIZE> send_locks;

thread_local uint16_t rx_param_len;  // see ZML_IF_CtrlParamLen

// A socket whose client stopped reading: a control send found its queue full
// (see tCTRL_TXQ) and shut it down. The server thread detaches that client
// at its next pass.
std::array<std::atomic<bool>, FD_SETSIZE> tx_stalled;

// Control sends never wait for a client. A message goes to the socket at
// once when nothing is queued for it and the socket takes it (the usual
// case, as fast as a plain send); whatever the socket does not take is kept
// whole, in order, in the client's queue, and the server thread writes it
// as the socket has room (it watches the sockets of queued clients for
// writability in its select). The sender may be the stack task, the APPL
// task, an adapter's task or the server thread inside a callback that holds
// activeset_mutex: none of them ever waits on a socket that a client
// controls. A client whose queue would pass ZMLIF_CTRLQ_MAX does not read
// what it is sent: it is disconnected as a framework sees a dead client
// (one log line, its queue freed), never left with a message missing from
// the middle of its stream. A client that unregisters with bytes still
// queued gets them, its answer last, before its socket closes (within
// ZMLIF_CLIENT_TIMEOUT_MS). Guarded by the descriptor's send lock.
struct tCTRL_TXQ {
  std::unique_ptr<uint8_t[]> ring;  // ZMLIF_CTRLQ_MAX bytes, taken when first needed
  uint32_t head = 0;                // first queued byte
  uint32_t len = 0;                 // queued bytes
};
std::array<tCTRL_TXQ, FD_SETSIZE> ctrl_txq;

void ctrl_txq_free(tCTRL_TXQ& q) {
  q.ring.reset();
  q.head = q.len = 0;
}

// One non-blocking send: bytes taken, 0 when the socket is full, -1 on
// failure (errno set).
ssize_t ctrl_nb_send(int fd, const uint8_t* p, size_t n) {
  for (;;) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) return w;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

// Control messages dropped because no client was attached to receive them:
// all of them, and per subsystem since its last client attached (reported
// once when the next one attaches).
std::atomic<uint64_t> absent_drops{0};
std::array<std::atomic<uint32_t>, ZMLIF_SUB_MAX> absent_drops_of{};

void count_absent(int sub) {
  ++absent_drops;
  if (sub >= 0 && sub < ZMLIF_SUB_MAX) ++absent_drops_of[sub];
}

// At most this many connections are taken from the control listener in one
// pass, so that a flood of connections never starves the clients already
// attached; the rest wait in the backlog for the next pass.
constexpr int kAcceptsPerPass = 64;
// Messages of a closed client served at most at once before a registration.
constexpr int kReapServesMax = 256;

// Where the excess of an oversized message is read to be dropped.
uint8_t excess_sink[ZMLIF_RX_MAX_LEN];

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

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
  return zml_if_ctrl_tx(fd, msg, w.written());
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

// The listener is non-blocking: the server thread takes connections until
// the backlog is empty and never waits in an accept.
int zml_if_ctrl_listen() {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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

// ---------------------------------------------------------------------------
// Control connections

void detach_client(uint16_t sub, int fd, bool drain = false);

tZMLIF_CONN* conn_of(int fd) {
  for (tZMLIF_CONN& c : zml_ifs_cb.conns) {
    if (c.fd == fd) return &c;
  }
  return nullptr;
}

uint8_t* conn_buf(const tZMLIF_CONN* c) { return zml_ifs_cb.conn_buf[c - zml_ifs_cb.conns]; }

// Frees what was queued for a socket about to be closed (under its send
// lock, so that no sender is writing into the queue meanwhile).
void ctrl_txq_drop(int fd) {
  std::lock_guard<std::mutex> send(send_locks[fd]);
  ctrl_txq_free(ctrl_txq[fd]);
}

void conn_release(tZMLIF_CONN* c) {
  c->fd = -1;
  c->attached = false;
  c->have = 0;
  c->excess = 0;
  c->deadline = 0;
  c->leaving = false;
}

// A connection that never became a client: unwatched and closed.
void drop_new_conn(tZMLIF_CONN* c) {
  const int fd = c->fd;
  ZMLIF_ERR("Client registration failed, disconnecting socket... (%d)", fd);
  zml_if_unwatch_fd(fd);
  ctrl_txq_drop(fd);
  close(fd);
  conn_release(c);
}

// The end of a connection for whatever reason: a client is detached, a new
// connection closed.
void drop_conn(tZMLIF_CONN* c) {
  if (c->attached)
    detach_client(c->sub, c->fd);
  else
    drop_new_conn(c);
}

void serve_conn(tZMLIF_CONN* c);

// True when the peer of the socket has closed its end (or the socket
// failed): whatever it sent before is all there to be read.
bool peer_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// An attached client whose peer has closed, but whose end this pass has not
// served yet (it came after the wait, or its slot comes later in the scan),
// is served now up to its end: a new client after it is then not judged
// busy because of a client that is gone. True when it was detached.
bool reap_gone_client(int fd) {
  if (fd < 0 || !peer_gone(fd)) return false;
  tZMLIF_CONN* c = conn_of(fd);
  if (c == nullptr || !c->attached) return false;
  // Each serve reads one message or reaches the end; the bound only guards
  // against a socket that says it is closed and still has no end to read.
  for (int i = 0; i < kReapServesMax && c->fd == fd; ++i) serve_conn(c);
  return c->fd != fd;
}

// Says once, as a client attaches, how many messages for its subsystem were
// dropped while it had none.
void report_absent_drops(uint16_t sub) {
  const uint32_t n = absent_drops_of[sub].exchange(0);
  if (n > 0) ZMLIF_LOG("%u messages for %s were dropped while no client was attached", n, sub2str[sub]);
}

// Registration: the first message of a new connection, in ctrl_rx_buf.
void process_new_conn(tZMLIF_CONN* c, uint16_t id, uint16_t len) {
  const int fd = c->fd;
  const uint16_t sub = rx_subsystem(len);
  if (id != ZMLIF_REGISTER_SUBSYS_REQ) {
    ZMLIF_ERR("error : protocol error [%x]", id);
    send_registration_rsp(fd, ZMLIF_REG_PROTOCOL_ERROR);
    drop_new_conn(c);
    return;
  }
  if (sub >= ZMLIF_SUB_MAX) {
    ZMLIF_ERR("error : invalid sub system");
    send_registration_rsp(fd, ZMLIF_REG_INVALID_SUBSYSTEM);
    drop_new_conn(c);
    return;
  }
  tZMLIF_SUB_CB& cb = zml_ifs_cb.sub_cb[sub];
  if (cb.registered_id != sub || sub == ZMLIF_SUB_NONE) {
    ZMLIF_ERR("error : subsystem not registered");
    send_registration_rsp(fd, ZMLIF_REG_NOT_REGISTERED);
    drop_new_conn(c);
    return;
  }
  if (cb.flags & ZMLIF_SUB_FLAG_MULTI) {
    int slot = -1;
    for (int i = 0; i < ZMLIF_MAX_CLIENTS && slot < 0; ++i) {
      if (cb.client_handles[i] < 0) slot = i;
    }
    for (int i = 0; i < ZMLIF_MAX_CLIENTS && slot < 0; ++i) {
      if (reap_gone_client(cb.client_handles[i]) && cb.client_handles[i] < 0) slot = i;
    }
    if (slot < 0) {
      ZMLIF_ERR("no available handles");
      ZMLIF_ERR("error : subsystem busy");
      send_registration_rsp(fd, ZMLIF_REG_BUSY);
      drop_new_conn(c);
      return;
    }
    cb.client_handles[slot] = fd;
    c->attached = true;
    c->sub = sub;
    ZMLIF_LOG("######## Attached client subsystem %s (%d) ########", sub2str[sub], fd);
    report_absent_drops(sub);
    tZMLIF_CLIENT_EVT evt{static_cast<uint32_t>(fd)};
    zml_if_notify_local_event(fd, sub, ZMLIF_SUBSYSTEM_ATTACHED, &evt, sizeof(evt));
  } else {
    if (cb.client_handle >= 0 && !reap_gone_client(cb.client_handle)) {
      ZMLIF_ERR("error : subsystem busy");
      send_registration_rsp(fd, ZMLIF_REG_BUSY);
      drop_new_conn(c);
      return;
    }
    cb.client_handle = fd;
    c->attached = true;
    c->sub = sub;
    ZMLIF_LOG("######## Attached client subsystem %s (%d) ########", sub2str[sub], fd);
    report_absent_drops(sub);
  }
  send_registration_rsp(fd, ZMLIF_REG_SUCCESS);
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

// A client's descriptor is closed and its handle cleared under the
// descriptor's send lock: a control send from another task, which found the
// descriptor through the handle, is then either done before the close or
// finds the handle cleared (see still_client), and never sends to a closed
// descriptor or to a new connection that was given the same number. No
// sender ever waits for room in the socket, so the lock is held only as long
// as a non-blocking send; the socket is shut down first all the same, so
// that its client sees the end at once. What was still queued for it goes
// with it.
void close_client_fd(int fd, std::atomic<int>* handle) {
  shutdown(fd, SHUT_RDWR);
  std::lock_guard<std::mutex> send(send_locks[fd]);
  ctrl_txq_free(ctrl_txq[fd]);
  close(fd);
  *handle = -1;
}

// The end of a client that unregistered while control bytes were still
// queued for it (its answer among them): nobody sends to it any more, but
// the descriptor stays open, unread, until the server thread has written
// the queue or ZMLIF_CLIENT_TIMEOUT_MS has passed; its number is taken
// meanwhile, so no later connection gets it. False when nothing was queued
// (the caller closes it at once).
bool leave_client_fd(int fd, std::atomic<int>* handle) {
  tZMLIF_CONN* c = conn_of(fd);
  std::lock_guard<std::mutex> send(send_locks[fd]);
  if (c == nullptr || ctrl_txq[fd].len == 0) return false;
  *handle = -1;
  c->attached = false;
  c->leaving = true;
  c->have = 0;
  c->excess = 0;
  c->deadline = now_ms() + ZMLIF_CLIENT_TIMEOUT_MS;
  return true;
}

bool still_client(uint16_t sub, int fd) {
  const tZMLIF_SUB_CB& cb = zml_ifs_cb.sub_cb[sub];
  if (cb.flags & ZMLIF_SUB_FLAG_MULTI) {
    for (const auto& h : cb.client_handles)
      if (h == fd) return true;
    return false;
  }
  return cb.client_handle == fd;
}

// With drain (an unregistration), what is still queued for the client is
// written before its descriptor closes (see leave_client_fd).
void detach_client(uint16_t sub, int fd, bool drain) {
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
    if (!(drain && leave_client_fd(fd, &cb.client_handles[slot]))) close_client_fd(fd, &cb.client_handles[slot]);
  } else {
    if (cb.client_handle != fd) {
      ZMLIF_ERR("invalid ctrl fd %d (sub %d)", fd, sub);
      return;
    }
    zml_if_unwatch_fd(fd);
    if (!(drain && leave_client_fd(fd, &cb.client_handle))) close_client_fd(fd, &cb.client_handle);
  }
  tZMLIF_CONN* c = conn_of(fd);
  if (c != nullptr && !c->leaving) conn_release(c);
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

// One message from an attached client, in ctrl_rx_buf.
void zml_ifs_check_fd(uint16_t sub, int fd, uint16_t id, uint16_t len) {
  if (id == ZMLIF_UNREGISTER_SUBSYS_REQ) {
    uint16_t attached_sub = 0;
    const uint16_t named = rx_subsystem(len);
    if (client_sub_of(fd, &attached_sub) && attached_sub == named) {
      send_unregistration_rsp(fd, ZMLIF_REG_SUCCESS);
      detach_client(sub, fd, true);
      return;
    }
    send_unregistration_rsp(fd, ZMLIF_UNREG_NOT_ATTACHED);
  } else {
    zml_if_ctrl_rx(sub, fd, id, len);
  }
}

// A whole message gathered in the connection's buffer: copied to the
// receive buffer with the head's len field holding the length kept, the
// bytes after it cleared (a handler never sees a former message's bytes),
// and handled. An oversized message is delivered capped at ZMLIF_RX_MAX_LEN
// bytes after the first four; the rest of it is discarded as it arrives.
void deliver(tZMLIF_CONN* c, uint16_t claimed) {
  const uint16_t kept = claimed > ZMLIF_RX_MAX_LEN ? ZMLIF_RX_MAX_LEN : claimed;
  uint8_t* buf = zml_ifs_cb.ctrl_rx_buf;
  std::memcpy(buf, conn_buf(c), ZMLIF_HDR_START + kept);
  std::memset(buf + ZMLIF_HDR_START + kept, 0, sizeof(zml_ifs_cb.ctrl_rx_buf) - ZMLIF_HDR_START - kept);
  zml::ByteReader r(buf, ZMLIF_HDR_START);
  const uint16_t id = r.le16();
  if (claimed > kept) {
    ZMLIF_ERR("[ZML_IFS] ERROR rx pkt size too big, truncate data (%d out of %d)", ZMLIF_RX_MAX_LEN, claimed);
    buf[2] = static_cast<uint8_t>(kept);
    buf[3] = static_cast<uint8_t>(kept >> 8);
  }
  c->have = 0;
  c->excess = static_cast<uint32_t>(claimed - kept);
  if (c->excess == 0) c->deadline = 0;  // else the excess runs against the same deadline
  if (c->attached)
    zml_ifs_check_fd(c->sub, c->fd, id, kept);
  else
    process_new_conn(c, id, kept);
}

// Reads what the ready socket holds, without waiting, up to the end of one
// message (or of the excess being discarded); handles that message when it
// is whole. A closed or failed socket ends the connection.
void serve_conn(tZMLIF_CONN* c) {
  const int fd = c->fd;
  if (tx_stalled[fd]) {
    drop_conn(c);  // a stuck client (logged when it was cut off)
    return;
  }
  for (;;) {
    uint8_t* into;
    size_t want;
    if (c->excess > 0) {
      into = excess_sink;
      want = c->excess < sizeof(excess_sink) ? c->excess : sizeof(excess_sink);
    } else {
      size_t whole = ZMLIF_HDR_START;
      if (c->have >= ZMLIF_HDR_START) {
        zml::ByteReader r(conn_buf(c) + 2, 2);
        const uint16_t claimed = r.le16();
        whole += claimed > ZMLIF_RX_MAX_LEN ? ZMLIF_RX_MAX_LEN : claimed;
      }
      into = conn_buf(c) + c->have;
      want = whole - c->have;
    }
    const ssize_t n = want > 0 ? recv(fd, into, want, MSG_DONTWAIT) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0 && want > 0) {
      if (n == 0)
        ZMLIF_LOG("socket disconnected.");
      else
        ZMLIF_ERR("failed (%s)", std::strerror(errno));
      drop_conn(c);
      return;
    }
    if (c->excess > 0) {
      c->excess -= static_cast<uint32_t>(n);
      if (c->excess == 0) {
        c->deadline = 0;
        return;  // the stream is aligned again; the next message in the next pass
      }
      continue;
    }
    if (c->have == 0 && c->deadline == 0) c->deadline = now_ms() + ZMLIF_CLIENT_TIMEOUT_MS;
    c->have = static_cast<uint16_t>(c->have + n);
    if (c->have < ZMLIF_HDR_START) continue;
    zml::ByteReader r(conn_buf(c) + 2, 2);
    const uint16_t claimed = r.le16();
    const uint16_t kept = claimed > ZMLIF_RX_MAX_LEN ? ZMLIF_RX_MAX_LEN : claimed;
    if (c->have < ZMLIF_HDR_START + kept) continue;
    deliver(c, claimed);
    return;  // one message per socket and pass
  }
}

// Closes the descriptors of clients that left whose queue is written (or
// failed), or whose time is over.
void end_leaving_conns(int64_t now) {
  for (tZMLIF_CONN& c : zml_ifs_cb.conns) {
    if (c.fd < 0 || !c.leaving) continue;
    std::lock_guard<std::mutex> send(send_locks[c.fd]);
    tCTRL_TXQ& q = ctrl_txq[c.fd];
    if (q.len > 0 && now < c.deadline) continue;
    if (q.len > 0)
      ZMLIF_ERR("client fd %d left with %u control bytes it did not read within %d ms, dropped", c.fd, q.len,
                ZMLIF_CLIENT_TIMEOUT_MS);
    ctrl_txq_free(q);
    close(c.fd);
    conn_release(&c);
  }
}

// Connections whose message (or registration) is overdue are ended.
void expire_conns(int64_t now) {
  end_leaving_conns(now);
  for (tZMLIF_CONN& c : zml_ifs_cb.conns) {
    if (c.fd < 0 || c.deadline == 0 || now < c.deadline) continue;
    if (c.attached)
      ZMLIF_ERR("client fd %d: message not whole within %d ms, detached", c.fd, ZMLIF_CLIENT_TIMEOUT_MS);
    else
      ZMLIF_ERR("fd %d: no registration within %d ms", c.fd, ZMLIF_CLIENT_TIMEOUT_MS);
    drop_conn(&c);
  }
}

// Milliseconds until the earliest deadline, -1 for none.
int next_deadline_in(int64_t now) {
  int64_t first = 0;
  for (const tZMLIF_CONN& c : zml_ifs_cb.conns) {
    if (c.fd >= 0 && c.deadline != 0 && (first == 0 || c.deadline < first)) first = c.deadline;
  }
  if (first == 0) return -1;
  return first > now ? static_cast<int>(first - now) : 0;
}

void monitor_ctrl_fds() {
  for (tZMLIF_CONN& c : zml_ifs_cb.conns) {
    if (c.fd >= 0 && FD_ISSET(c.fd, &zml_ifs_cb.read_set)) {
      FD_CLR(c.fd, &zml_ifs_cb.read_set);
      serve_conn(&c);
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
  // Connections that never registered.
  for (tZMLIF_CONN& c : zml_ifs_cb.conns) {
    if (c.fd < 0) continue;
    zml_if_unwatch_fd(c.fd);
    ctrl_txq_drop(c.fd);
    close(c.fd);
    conn_release(&c);
  }
}

// The sockets with queued control bytes, to be watched for room; false
// when there are none.
bool queued_ctrl_fds(fd_set* room) {
  FD_ZERO(room);
  bool any = false;
  for (const tZMLIF_CONN& c : zml_ifs_cb.conns) {
    if (c.fd < 0) continue;
    std::lock_guard<std::mutex> send(send_locks[c.fd]);
    if (ctrl_txq[c.fd].len == 0) continue;
    FD_SET(c.fd, room);
    any = true;
  }
  return any;
}

// Writes the queues of the sockets that have room, in order, until each
// socket is full or its queue empty; never waits. A socket that fails (its
// client went away) loses its queue; its end is seen by the read.
void flush_ctrl_fds(const fd_set* room) {
  for (const tZMLIF_CONN& c : zml_ifs_cb.conns) {
    if (c.fd < 0 || !FD_ISSET(c.fd, room)) continue;
    std::lock_guard<std::mutex> send(send_locks[c.fd]);
    tCTRL_TXQ& q = ctrl_txq[c.fd];
    while (q.len > 0) {
      const uint32_t run = q.head + q.len <= ZMLIF_CTRLQ_MAX ? q.len : ZMLIF_CTRLQ_MAX - q.head;
      const ssize_t w = ctrl_nb_send(c.fd, q.ring.get() + q.head, run);
      if (w < 0) {
        ZMLIF_ERR("client fd %d: send failed (%s), %u queued bytes dropped", c.fd, std::strerror(errno), q.len);
        ctrl_txq_free(q);
        break;
      }
      if (w == 0) break;
      q.head = (q.head + static_cast<uint32_t>(w)) % ZMLIF_CTRLQ_MAX;
      q.len -= static_cast<uint32_t>(w);
      if (q.len == 0) q.head = 0;
    }
  }
}

// Takes what the control listener holds, without waiting (the listener is
// non-blocking: an empty backlog ends the drain) and without the server's
// mutex, which the stack task and the adapters take. A refused peer is
// closed unread at once, counted, and logged at a bounded rate; an allowed
// one gets a connection slot and is marked ready, so that its registration
// (which has usually come with it) is handled in this pass, after the
// clients already attached.
void accept_ctrl_conns(fd_set* ready) {
  for (int taken = 0; taken < kAcceptsPerPass;) {
    const int fd = accept4(zml_ifs_cb.ctrl_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) ZMLIF_ERR("accept failed (%s)", std::strerror(errno));
      return;
    }
    ++taken;
    // select cannot watch a descriptor past its set; such a connection is
    // turned away before it is used.
    if (fd >= FD_SETSIZE) {
      zml_if_refused_conn("descriptor beyond the watched set", fd);
      close(fd);
      continue;
    }
    if (!zml_if_peer_allowed(fd)) {
      close(fd);
      continue;
    }
    tZMLIF_CONN* c = conn_of(-1);
    if (c == nullptr) {
      zml_if_refused_conn("all control connections are in use", fd);
      close(fd);
      continue;
    }
    ZMLIF_LOG("[CTRL] Client connected (%d)", fd);
    c->fd = fd;
    c->attached = false;
    c->have = 0;
    c->excess = 0;
    // The registration request must come within the limit.
    c->deadline = now_ms() + ZMLIF_CLIENT_TIMEOUT_MS;
    tx_stalled[fd] = false;
    ctrl_txq_drop(fd);  // empty already: every close frees its socket's queue
    zml_if_watch_fd(fd);
    FD_SET(fd, ready);
  }
}

void main_server_thread_run() {
  if (zml_ifs_cb.state == ZMLIF_STATE_SHUTTING_DOWN) {
    ZMLIF_LOG("ZML-IF server start cancelled");
    return;
  }
  // A stop that came before the thread ran wins: it sees no running server.
  uint8_t starting = ZMLIF_STATE_STARTING;
  if (!zml_ifs_cb.state.compare_exchange_strong(starting, ZMLIF_STATE_RUNNING)) {
    ZMLIF_LOG("ZML-IF server start cancelled");
    return;
  }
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
    // The set select fills is this thread's own: other threads change the
    // shared sets under the mutex while the select waits, and a change
    // written into the set select was filling could bring back the bit of
    // a descriptor that is not ready (a listener with nothing to accept).
    fd_set ready;
    fd_set room;
    int max_fd;
    {
      std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
      ready = zml_ifs_cb.active_set;
      max_fd = zml_ifs_cb.max_fd;
    }
    // The wait ends at the earliest deadline of a connection's message, or
    // when the count of refused connections is due.
    const int64_t before = now_ms();
    int wait_ms = next_deadline_in(before);
    const int refusals_due = zml_if_refusals_due(before);
    if (refusals_due >= 0 && (wait_ms < 0 || refusals_due < wait_ms)) wait_ms = refusals_due;
    timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
    const bool queued = queued_ctrl_fds(&room);
    const int n = select(max_fd + 1, &ready, queued ? &room : nullptr, nullptr, wait_ms >= 0 ? &tv : nullptr);
    if (n < 0) {
      if (errno != EINTR) ZMLIF_ERR("select err %s", std::strerror(errno));
      continue;
    }
    // Queued control bytes go out first, without the mutex: the sockets
    // with room take what they can.
    if (n > 0 && queued) flush_ctrl_fds(&room);
    // New connections are taken before the mutex, and the pass goes on to
    // the other sockets: a flood on the listener starves no client.
    if (n > 0 && FD_ISSET(ls, &ready)) {
      FD_CLR(ls, &ready);
      accept_ctrl_conns(&ready);
    }
    std::lock_guard<std::recursive_mutex> lock(activeset_mutex);
    zml_ifs_cb.read_set = ready;
    expire_conns(now_ms());
    if (n == 0) continue;
    const int wake = zml_ifs_cb.signal_fds[0];
    if (wake >= 0 && FD_ISSET(wake, &zml_ifs_cb.read_set)) {
      uint8_t b[64];
      // Every wake-up written so far: they only ask for a new pass.
      ssize_t r = recv(wake, b, sizeof(b), MSG_DONTWAIT);
      (void)r;
      if (zml_ifs_cb.state != ZMLIF_STATE_RUNNING) {
        ZMLIF_LOG("bt shutdown while waiting for select");
        break;
      }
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
  on_server_thread = true;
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

int zml_if_ctrl_tx(int fd, const void* data, size_t len, int client_of) {
  if (fd < 0 || fd >= FD_SETSIZE) {
    ZMLIF_ERR("failed : %s (%d)", "bad descriptor", fd);
    return 1;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  int err = 0;
  bool stuck = false;
  bool first_queued = false;
  uint32_t queued = 0;
  {
    std::lock_guard<std::mutex> lock(send_locks[fd]);
    if (client_of >= 0 && !still_client(static_cast<uint16_t>(client_of), fd)) {
      count_absent(client_of);  // detached since it was looked up: a quiet drop
      return 1;
    }
    // A client cut off as stuck, not yet detached: gone for every sender.
    if (tx_stalled[fd]) {
      count_absent(client_of);
      return 1;
    }
    tCTRL_TXQ& q = ctrl_txq[fd];
    size_t done = 0;
    if (q.len == 0) {
      // Nothing queued: what the socket takes now goes at once.
      const ssize_t n = ctrl_nb_send(fd, p, len);
      if (n < 0)
        err = errno;
      else
        done = static_cast<size_t>(n);
    }
    if (err == 0 && done < len) {
      const size_t rest = len - done;
      queued = q.len;
      if (rest > ZMLIF_CTRLQ_MAX - q.len) {
        // A stuck client: its end sees the close after what reached its
        // socket, and the server thread detaches it at its next pass.
        stuck = true;
        ctrl_txq_free(q);
        tx_stalled[fd] = true;
        shutdown(fd, SHUT_RDWR);
      } else {
        // The rest of the message follows its first bytes and comes before
        // every later message: boundaries and order are those of the calls.
        if (!q.ring) q.ring = std::make_unique<uint8_t[]>(ZMLIF_CTRLQ_MAX);
        const uint32_t tail = (q.head + q.len) % ZMLIF_CTRLQ_MAX;
        const size_t first = rest <= ZMLIF_CTRLQ_MAX - tail ? rest : ZMLIF_CTRLQ_MAX - tail;
        std::memcpy(q.ring.get() + tail, p + done, first);
        if (first < rest) std::memcpy(q.ring.get(), p + done + first, rest - first);
        first_queued = q.len == 0;
        q.len += static_cast<uint32_t>(rest);
      }
    }
  }
  if (stuck) {
    ZMLIF_ERR("client fd %d does not read what is sent to it (%u bytes queued), disconnected", fd, queued);
    zml_if_wakeup();
    return 1;
  }
  if (err != 0) {
    ZMLIF_ERR("failed : %s (%d)", std::strerror(err), fd);
    return 1;
  }
  // The server thread watches the socket for room from its next pass on.
  if (first_queued && !on_server_thread) zml_if_wakeup();
  return 0;
}

uint32_t zml_if_ctrl_queued(int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return 0;
  std::lock_guard<std::mutex> lock(send_locks[fd]);
  return ctrl_txq[fd].len;
}

uint16_t ZML_IF_CtrlParamLen() { return rx_param_len; }

uint64_t ZML_IF_AbsentClientDrops() { return absent_drops; }

uint8_t ZML_IF_ServerState() { return zml_ifs_cb.state; }

int ZML_IF_ServerInit() {
  // A start asked from the server thread (a client's message handled there)
  // finds the server running; it must not wait for a stop that joins it.
  if (on_server_thread) return ZMLIF_ALREADY_STARTED;
  std::lock_guard<std::mutex> life(lifecycle_mutex);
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
  for (tZMLIF_CONN& c : zml_ifs_cb.conns) conn_release(&c);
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
  std::unique_lock<std::mutex> life(lifecycle_mutex);
  // A server whose thread has not reached its loop yet is stopped as well:
  // the thread sees the stop and ends at once.
  uint8_t state = zml_ifs_cb.state;
  while ((state == ZMLIF_STATE_RUNNING || state == ZMLIF_STATE_STARTING) &&
         !zml_ifs_cb.state.compare_exchange_weak(state, ZMLIF_STATE_SHUTTING_DOWN)) {
  }
  if (state != ZMLIF_STATE_RUNNING && state != ZMLIF_STATE_STARTING) {
    ZMLIF_LOG("ZML-IF server never started, ignore shutdown request");
    return 1;
  }
  zml_if_wakeup();
  ZMLIF_LOG("ZML-IF Server shutting down...");
  if (zml_ifs_cb.thread_started) {
    if (pthread_join(zml_ifs_cb.server_thread, nullptr) != 0) ZMLIF_ERR("Failed to join main_server_thread");
    zml_ifs_cb.thread_started = false;
  }
  zml_ifs_cb.state = ZMLIF_STATE_STOPPED;
  life.unlock();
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
  // The descriptor, and the subsystem whose client it must still be when
  // the message goes out: a multi-client subsystem's handle is its client's
  // descriptor; any other handle names the subsystem whose one client gets
  // the message (the head's subsystem may differ, as for tunnel signals).
  int fd;
  int owner = -1;
  if (zml_ifs_cb.sub_cb[sub].flags & ZMLIF_SUB_FLAG_MULTI) {
    fd = handle;
    owner = sub;
  } else if (handle >= 0 && handle < ZMLIF_SUB_MAX) {
    fd = zml_ifs_cb.sub_cb[handle].client_handle;
    owner = handle;
  } else if (handle < 0) {
    fd = -1;  // the sender's subsystem never registered (its start did not run)
  } else {
    ZMLIF_ERR("%s: no subsystem of handle %d", dump_msg_id(id), handle);
    return 1;
  }
  // No client attached (FM updates with no FM client, signals with no
  // tunnel client): the message is dropped and counted, without a line per
  // message; the caller learns it from the result.
  if (fd < 0 || (owner >= 0 && !still_client(static_cast<uint16_t>(owner), fd))) {
    count_absent(owner);
    return 1;
  }
  uint8_t msg[ZMLIF_HDR_SIZE + ZMLIF_TX_MAX_PARAMS];
  zml::ByteWriter w(msg, sizeof(msg));
  w.le16(id);
  w.le16(static_cast<uint16_t>(len + 2));
  w.le16(sub);
  if (len > 0 && params != nullptr) w.bytes(params, len);
  else if (len > 0) w.fill(0, len);
  ZMLIF_LOG("[ZML_IFS CTRL] send %s (%s) %d pbytes (hdl %d)", dump_msg_id(id), sub2str[sub], len, fd);
  return zml_if_ctrl_tx(fd, msg, w.written(), owner);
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
