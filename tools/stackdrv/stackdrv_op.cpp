// The TCP-to-RFCOMM bridge of the stack driver: an OBEX program of this
// machine (obexftp over TCP) reaches a peer's RFCOMM server channel through
// this phone. The verb opens the RFCOMM connection and a TCP listener on the
// phone's loopback; the first TCP client's bytes go to the channel and the
// channel's bytes back to it. A thread reads the TCP side and posts what it
// read to the stack task, which alone writes the port.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "kernel/gki.h"
#include "stack/btm/btm_sec.h"
#include "stack/btu/btu.h"
#include "stack/rfcomm/port_api.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

constexpr uint16_t kBridgeMsgClass = 0x7E00;
constexpr uint16_t kChunk = 900;  // bytes of TCP data per message
constexpr uint8_t kBridgeServiceId = 59;

struct Bridge {
  uint16_t handle = 0;           // RFCOMM port
  std::atomic<int> listen_fd{-1};
  std::atomic<int> client_fd{-1};
  std::deque<uint8_t> pending;  // TCP bytes the port has not taken yet (stack task)
  bool connected = false;
  bool range = false;
};
Bridge g;

// The port's write reports its events (TXEMPTY) from inside the call: the
// flush is not entered again from there.
bool g_flushing = false;
void flush_pending() {
  if (g_flushing) return;
  g_flushing = true;
  while (!g.pending.empty() && g.handle != 0) {
    uint8_t buf[kChunk];
    const uint16_t n = static_cast<uint16_t>(std::min<size_t>(g.pending.size(), sizeof(buf)));
    std::copy_n(g.pending.begin(), n, buf);
    uint16_t written = 0;
    if (PORT_WriteData(g.handle, buf, n, &written) != PORT_SUCCESS || written == 0) break;
    g.pending.erase(g.pending.begin(), g.pending.begin() + written);
  }
  g_flushing = false;
}

// Stack task: TCP bytes for the port, or (length 0) the TCP side's end.
void on_msg(BT_HDR* p) {
  const uint8_t* d = bt_hdr_payload(p);
  if (p->len == 0) {
    // The TCP client left: the bridge ends, and a new one may start.
    if (g.handle) RFCOMM_RemoveConnection(g.handle);
    g.handle = 0;
    g.pending.clear();
    const int lfd = g.listen_fd.exchange(-1);
    if (lfd >= 0) close(lfd);
    StackdrvEvent("rfc-bridge-tcp-closed").emit();
  } else {
    g.pending.insert(g.pending.end(), d, d + p->len);
    flush_pending();
  }
  GKI_freebuf(p);
}

int on_data(uint16_t, void* p_data, uint16_t len) {
  const int fd = g.client_fd.load();
  const auto* p = static_cast<const uint8_t*>(p_data);
  for (uint16_t done = 0; fd >= 0 && done < len;) {
    const ssize_t w = send(fd, p + done, len - done, MSG_NOSIGNAL);
    if (w <= 0) break;
    done = static_cast<uint16_t>(done + w);
  }
  return 0;
}

void on_event(uint32_t code, uint16_t) {
  if (code & (PORT_EV_TXEMPTY | PORT_EV_FC | PORT_EV_FCS)) flush_pending();
}

void on_mgmt(uint32_t code, uint16_t handle) {
  StackdrvEvent("rfc-bridge-port").num("handle", handle).num("result", code).emit();
  if (code != PORT_SUCCESS && handle == g.handle) {
    g.handle = 0;
    const int fd = g.client_fd.exchange(-1);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
}

void reader() {
  const int lfd = g.listen_fd.load();
  const int fd = accept(lfd, nullptr, nullptr);
  if (fd < 0) return;
  g.client_fd = fd;
  StackdrvEvent("rfc-bridge-tcp-connected").emit();
  uint8_t buf[kChunk];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint32_t>(sizeof(BT_HDR) + kChunk)));
    if (p == nullptr) break;
    p->event = kBridgeMsgClass;
    p->offset = 0;
    p->layer_specific = 0;
    p->len = n > 0 ? static_cast<uint16_t>(n) : 0;
    if (n > 0) std::memcpy(bt_hdr_payload(p), buf, static_cast<size_t>(n));
    GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
    if (n <= 0) break;
  }
  g.client_fd = -1;
  close(fd);
}

void verb_bridge(const StackdrvArgs& a) {
  BD_ADDR bda;
  uint32_t scn = 0, port = 0;
  if (!a.addr(0, bda) || !a.number(1, 1, 30, &scn) || !a.number(2, 1024, 65535, &port)) return;
  if (g.handle != 0 || g.listen_fd >= 0) {
    stackdrv_error(a.verb(), "busy");
    return;
  }
  if (!g.range) {
    GKI_disable();
    btu_register_event_range(kBridgeMsgClass, on_msg);
    GKI_enable();
    g.range = true;
  }
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(lfd, 1) != 0) {
    if (lfd >= 0) close(lfd);
    stackdrv_error(a.verb(), "tcp");
    return;
  }
  BTM_SetSecurityLevel(TRUE, "stack driver bridge", kBridgeServiceId, 0, 3 /* RFCOMM PSM */, BTM_SEC_PROTO_RFCOMM,
                       scn);
  uint16_t h = 0;
  const int rc = RFCOMM_CreateConnection(0x1105, static_cast<uint8_t>(scn), false, 0, bda, &h, on_mgmt);
  if (rc != PORT_SUCCESS) {
    close(lfd);
    stackdrv_error(a.verb(), static_cast<uint64_t>(rc));
    return;
  }
  g.handle = h;
  PORT_SetDataCallback(h, on_data);
  PORT_SetEventCallback(h, on_event);
  PORT_SetEventMask(h, PORT_EV_TXEMPTY | PORT_EV_FC | PORT_EV_FCS);
  g.listen_fd = lfd;
  std::thread(reader).detach();
  StackdrvEvent("rfc-bridge").num("handle", h).num("scn", scn).num("port", port).emit();
}

constexpr StackdrvVerb kVerbs[] = {
    {"rfc-bridge", "ADDR SCN PORT",
     "connect RFCOMM channel SCN of ADDR and bridge it to the first TCP client of 127.0.0.1:PORT",
     "rfc-bridge, rfc-bridge-port, rfc-bridge-tcp-connected, rfc-bridge-tcp-closed", 3, 3, StackdrvRun::kStackTask,
     verb_bridge},
};

}  // namespace

const StackdrvVerbTable stackdrv_op_verbs = stackdrv_table("object push bridge", kVerbs);
