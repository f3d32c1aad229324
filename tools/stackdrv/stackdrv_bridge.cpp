// Stack-driver bridge from TCP to RFCOMM: a listener on the loopback address
// of the phone's namespace whose connections are each carried over an
// RFCOMM channel to a peer's server channel, byte for byte both ways, so a
// program that speaks OBEX over TCP reaches an OBEX server over RFCOMM.
//
// One thread accepts; one thread a connection reads the TCP side into a
// bounded queue that the stack task writes to the port as it takes data
// (the reader waits while the queue is full); what the port receives is
// written to the TCP side in the stack task.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stack/btm/btm_sec.h"
#include "stack/goep/goep_api.h"
#include "stack/rfcomm/port_api.h"
#include "tools/stackdrv/stackdrv.h"
#include "tools/stackdrv/stackdrv_int.h"

namespace {

constexpr size_t kMaxBridges = 4;
constexpr size_t kQueueLimit = 64 * 1024;  // TCP bytes waiting for the port
constexpr uint8_t kBridgeServiceIdBase = 90;  // security record of the bridge's channel

struct Bridge {
  bool in_use = false;
  int listen_fd = -1;
  uint16_t tcp_port = 0;
  BD_ADDR peer = {};
  uint8_t scn = 0;
  // Under mu:
  std::mutex mu;
  std::condition_variable cv;
  int conn_fd = -1;       // the accepted TCP connection, owned by its reader
  uint16_t handle = 0;    // the RFCOMM port, 0 when none
  bool up = false;        // the RFCOMM channel is open
  bool closing = false;   // the RFCOMM side is gone: the reader ends
  std::vector<uint8_t> q;  // TCP -> RFCOMM
  uint64_t to_peer = 0, from_peer = 0;
  bool in_pump = false, in_drain = false;  // stack task only
  bool serving = false;   // RFCOMM server side: each connection goes to TCP 127.0.0.1:tcp_port
  uint32_t sdp_handle = 0;
};
Bridge bridges[kMaxBridges];

Bridge* by_handle(uint16_t handle) {
  for (Bridge& b : bridges) {
    if (b.in_use && b.handle == handle && handle != 0) return &b;
  }
  return nullptr;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Stack task: moves queued TCP bytes to the port while it takes them.
// The port may call back from inside a write (its events run in this
// task), so no lock is held across a port call and a nested call returns.
void pump(Bridge& b) {
  if (b.in_pump) return;
  b.in_pump = true;
  uint8_t chunk[4096];
  for (;;) {
    size_t n;
    uint16_t handle;
    {
      std::lock_guard<std::mutex> lock(b.mu);
      if (!b.up || b.q.empty()) break;
      n = std::min<size_t>(b.q.size(), sizeof chunk);
      std::memcpy(chunk, b.q.data(), n);
      handle = b.handle;
    }
    uint16_t took = 0;
    if (PORT_WriteData(handle, chunk, static_cast<uint16_t>(n), &took) != PORT_SUCCESS || took == 0) break;
    std::lock_guard<std::mutex> lock(b.mu);
    b.q.erase(b.q.begin(), b.q.begin() + took);
    b.to_peer += took;
    b.cv.notify_all();
  }
  b.in_pump = false;
  std::lock_guard<std::mutex> lock(b.mu);
  b.cv.notify_all();
}

// Stack task: the port's data to the TCP side.
void drain_port(Bridge& b) {
  if (b.in_drain) return;
  b.in_drain = true;
  uint8_t buf[4096];
  for (;;) {
    uint16_t n = 0;
    if (PORT_ReadData(b.handle, buf, sizeof buf, &n) != PORT_SUCCESS || n == 0) break;
    std::lock_guard<std::mutex> lock(b.mu);
    b.from_peer += n;
    if (b.conn_fd >= 0 && !write_all(b.conn_fd, buf, n)) shutdown(b.conn_fd, SHUT_RDWR);
  }
  b.in_drain = false;
}

void reader(Bridge* b, int fd);

void event_cb(uint32_t code, uint16_t handle) {
  Bridge* b = by_handle(handle);
  if (b == nullptr) return;
  if (code & PORT_EV_RXCHAR) drain_port(*b);
  if (code & (PORT_EV_TXEMPTY | PORT_EV_FC)) pump(*b);
}

void mgmt_cb(uint32_t code, uint16_t handle) {
  Bridge* b = by_handle(handle);
  if (b == nullptr) return;
  const int id = static_cast<int>(b - bridges);
  if (code == PORT_SUCCESS) {
    if (b->serving) {
      // The peer opened the channel: its bytes go to the local TCP server.
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(b->tcp_port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        StackdrvEvent("rfc-bridge-tcp-refused").num("id", id).num("port", b->tcp_port).emit();
        RFCOMM_RemoveConnection(handle);
        return;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      {
        std::lock_guard<std::mutex> lock(b->mu);
        b->conn_fd = fd;
        b->closing = false;
        b->q.clear();
        b->to_peer = b->from_peer = 0;
      }
      std::thread(reader, b, fd).detach();
    }
    {
      std::lock_guard<std::mutex> lock(b->mu);
      b->up = true;
    }
    StackdrvEvent("rfc-bridge-up").num("id", id).num("handle", handle).emit();
    pump(*b);
    return;
  }
  uint64_t to = 0, from = 0;
  {
    std::lock_guard<std::mutex> lock(b->mu);
    b->up = false;
    b->closing = true;
    b->handle = 0;
    to = b->to_peer;
    from = b->from_peer;
    if (b->conn_fd >= 0) shutdown(b->conn_fd, SHUT_RDWR);
    b->cv.notify_all();
  }
  StackdrvEvent("rfc-bridge-closed").num("id", id).num("result", code).num("sent", to).num("received", from).emit();
}

// Reader of one TCP connection; owns and closes its descriptor.
void reader(Bridge* b, int fd) {
  const int id = static_cast<int>(b - bridges);
  uint8_t buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    std::unique_lock<std::mutex> lock(b->mu);
    b->cv.wait(lock, [b] { return b->closing || b->q.size() < kQueueLimit; });
    if (b->closing) break;
    b->q.insert(b->q.end(), buf, buf + r);
    lock.unlock();
    stackdrv_command("rfc-bridge-pump " + std::to_string(id));
  }
  bool was_closing;
  {
    std::lock_guard<std::mutex> lock(b->mu);
    was_closing = b->closing;
    b->conn_fd = -1;
    close(fd);
    b->cv.notify_all();
  }
  // The TCP side ended first: the channel goes too.
  if (!was_closing) stackdrv_command("rfc-bridge-drop " + std::to_string(id));
}

void acceptor(Bridge* b) {
  const int id = static_cast<int>(b - bridges);
  for (;;) {
    const int fd = accept(b->listen_fd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // the listener was shut down
    }
    // One connection at a time: a new one waits until the last one's
    // channel has gone.
    std::unique_lock<std::mutex> lock(b->mu);
    b->cv.wait(lock, [b] { return b->conn_fd < 0 && b->handle == 0; });
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    b->conn_fd = fd;
    b->closing = false;
    b->up = false;
    b->q.clear();
    b->to_peer = b->from_peer = 0;
    lock.unlock();
    StackdrvEvent("rfc-bridge-accept").num("id", id).num("port", b->tcp_port).emit();
    stackdrv_command("rfc-bridge-open " + std::to_string(id));
    std::thread(reader, b, fd).detach();
  }
}

bool id_arg(const StackdrvArgs& a, Bridge** out) {
  uint32_t id = 0;
  if (!a.number(0, 0, kMaxBridges - 1, &id)) return false;
  if (!bridges[id].in_use) return a.fail(1, "no such bridge");
  *out = &bridges[id];
  return true;
}

// rfc-bridge-tcp PORT ADDR SCN (driver thread).
void verb_bridge(const StackdrvArgs& a) {
  uint32_t port = 0, scn = 0;
  BD_ADDR peer;
  if (!a.number(0, 1, 65535, &port) || !a.addr(1, peer) || !a.number(2, 1, 30, &scn)) return;
  Bridge* b = nullptr;
  for (Bridge& x : bridges) {
    if (!x.in_use) {
      b = &x;
      break;
    }
  }
  if (b == nullptr) return stackdrv_error(a.verb(), "no-bridge");
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 2) != 0) {
    if (fd >= 0) close(fd);
    return stackdrv_error(a.verb(), "listen");
  }
  b->in_use = true;
  b->listen_fd = fd;
  b->tcp_port = static_cast<uint16_t>(port);
  bdcpy(b->peer, peer);
  b->scn = static_cast<uint8_t>(scn);
  std::thread(acceptor, b).detach();
  StackdrvEvent("rfc-bridge")
      .num("id", static_cast<uint64_t>(b - bridges))
      .num("port", port)
      .addr("peer", peer)
      .num("scn", scn)
      .emit();
}

// Stack task: the channel for an accepted connection.
void verb_open(const StackdrvArgs& a) {
  Bridge* b = nullptr;
  if (!id_arg(a, &b)) return;
  const int id = static_cast<int>(b - bridges);
  // The bridge authenticates and encrypts the link before it opens the
  // channel, as a file-transfer client does.
  bool ok = BTM_SetSecurityLevel(TRUE, "stack driver bridge", static_cast<uint8_t>(kBridgeServiceIdBase + id),
                                 BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT, 3 /* RFCOMM PSM */,
                                 BTM_SEC_PROTO_RFCOMM, b->scn) != FALSE;

  uint16_t handle = 0;
  if (ok) ok = RFCOMM_CreateConnection(0x1106, b->scn, false, 0, b->peer, &handle, mgmt_cb) == PORT_SUCCESS;
  if (!ok) {
    std::lock_guard<std::mutex> lock(b->mu);
    b->closing = true;
    if (b->conn_fd >= 0) shutdown(b->conn_fd, SHUT_RDWR);
    b->cv.notify_all();
    return stackdrv_error(a.verb(), "connect");
  }
  {
    std::lock_guard<std::mutex> lock(b->mu);
    b->handle = handle;
  }
  PORT_SetEventCallback(handle, event_cb);
  PORT_SetEventMask(handle, PORT_EV_RXCHAR | PORT_EV_TXEMPTY | PORT_EV_FC);
}

void verb_pump(const StackdrvArgs& a) {
  Bridge* b = nullptr;
  if (id_arg(a, &b)) pump(*b);
}

void verb_drop(const StackdrvArgs& a) {
  Bridge* b = nullptr;
  if (!id_arg(a, &b)) return;
  uint16_t handle;
  {
    std::lock_guard<std::mutex> lock(b->mu);
    handle = b->handle;
  }
  if (handle == 0) return;
  RFCOMM_RemoveConnection(handle);
  uint64_t to = 0, from = 0;
  {
    std::lock_guard<std::mutex> lock(b->mu);
    b->up = false;
    b->closing = true;
    b->handle = 0;
    to = b->to_peer;
    from = b->from_peer;
    b->cv.notify_all();
  }
  StackdrvEvent("rfc-bridge-closed").num("id", static_cast<uint64_t>(b - bridges)).num("result", 0).num("sent", to)
      .num("received", from).emit();
}

// Stack task: an RFCOMM server on SCN with a file-transfer record, whose
// connection is carried to the local TCP server on PORT.
void verb_serve(const StackdrvArgs& a) {
  uint32_t scn = 0, port = 0;
  if (!a.number(0, 1, 30, &scn) || !a.number(1, 1, 65535, &port)) return;
  Bridge* b = nullptr;
  for (Bridge& x : bridges) {
    if (!x.in_use) {
      b = &x;
      break;
    }
  }
  if (b == nullptr) return stackdrv_error(a.verb(), "no-bridge");
  const int id = static_cast<int>(b - bridges);
  static constexpr uint16_t kFtpClass = 0x1106;
  static const BD_ADDR kAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint16_t handle = 0;
  if (!BTM_SetSecurityLevel(FALSE, "stack driver bridge", static_cast<uint8_t>(kBridgeServiceIdBase + id), 0,
                            3 /* RFCOMM PSM */, BTM_SEC_PROTO_RFCOMM, scn) ||
      GOEP_Register("Bridge File Transfer", &b->sdp_handle, static_cast<uint8_t>(scn), 1, &kFtpClass, kFtpClass,
                    0x0100) != GOEP_SUCCESS ||
      RFCOMM_CreateConnection(0x1106, static_cast<uint8_t>(scn), true, 0, kAny, &handle, mgmt_cb) != PORT_SUCCESS) {
    return stackdrv_error(a.verb(), "listen");
  }
  b->in_use = true;
  b->serving = true;
  b->tcp_port = static_cast<uint16_t>(port);
  b->scn = static_cast<uint8_t>(scn);
  {
    std::lock_guard<std::mutex> lock(b->mu);
    b->handle = handle;
  }
  PORT_SetEventCallback(handle, event_cb);
  PORT_SetEventMask(handle, PORT_EV_RXCHAR | PORT_EV_TXEMPTY | PORT_EV_FC);
  StackdrvEvent("rfc-bridge-serve").num("id", id).num("scn", scn).num("port", port).emit();
}

constexpr StackdrvRun kStack = StackdrvRun::kStackTask;

const StackdrvVerb bridge_verbs[] = {
    {"rfc-bridge-serve", "SCN PORT",
     "an RFCOMM server on SCN with a file-transfer record; its connection is carried to 127.0.0.1:PORT",
     "rfc-bridge-serve id=N scn=N port=N; rfc-bridge-up id=N handle=N; rfc-bridge-closed ...", 2, 2, kStack,
     verb_serve},
    {"rfc-bridge-tcp", "PORT ADDR SCN",
     "listens on 127.0.0.1:PORT; each connection is carried over RFCOMM to ADDR's channel SCN",
     "rfc-bridge id=N port=N peer=ADDR scn=N; rfc-bridge-accept id=N port=N; rfc-bridge-up id=N handle=N; "
     "rfc-bridge-closed id=N result=N sent=N received=N",
     3, 3, StackdrvRun::kDriver, verb_bridge},
    {"rfc-bridge-open", "ID", "(internal) opens the channel of an accepted connection", "-", 1, 1, kStack,
     verb_open},
    {"rfc-bridge-pump", "ID", "(internal) writes queued TCP bytes to the channel", "-", 1, 1, kStack, verb_pump},
    {"rfc-bridge-drop", "ID", "(internal) closes the channel after the TCP side ended", "-", 1, 1, kStack,
     verb_drop},
};

}  // namespace

const StackdrvVerbTable stackdrv_bridge_verbs = stackdrv_table("rfcomm bridge", bridge_verbs);
