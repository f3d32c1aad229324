// What the server, the data-socket wrapper and the tunnel share inside the
// framework-interface unit: the server control block, its mutex, the
// wake-up, the local events and the unit's log output.
#pragma once

#include <sys/select.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>

#include "adaptation/zml-if/server/zml_ifs.h"

// Changed under activeset_mutex; the handles and flags are atomic so that a
// sender finds its socket without that mutex, which the server thread holds
// while it scans its sockets and runs the callbacks.
struct tZMLIF_SUB_CB {
  std::atomic<int> client_handle;                     // single client, -1 when none
  std::atomic<int> client_handles[ZMLIF_MAX_CLIENTS];  // multi-client slots, -1 free
  std::atomic<uint8_t> flags;                          // ZMLIF_SUB_FLAG_MULTI
  uint8_t registered_id;                  // the subsystem's id once registered, 0 otherwise
  tZMLIF_DATA_CB data_cb;
  tZMLIF_CTRL_CB ctrl_cb;
};
inline constexpr uint8_t ZMLIF_SUB_FLAG_MULTI = 0x01;

// One control connection: a new connection until its registration, then an
// attached client. The server thread never waits for one client: it reads
// what a ready socket holds without waiting and gathers the message here,
// so a slow or silent client holds nobody up. A message begun must be whole
// (its discarded excess included) within ZMLIF_CLIENT_TIMEOUT_MS, and a new
// connection must have sent its registration request by then; else the
// connection is closed (an attached client detached).
struct tZMLIF_CONN {
  int fd;             // -1: slot free
  bool attached;      // registered as a client of sub
  uint16_t sub;
  uint16_t have;      // bytes of the current message in its buffer
  uint32_t excess;    // bytes of an oversized message still to discard
  int64_t deadline;   // monotonic ms by which the message begun must be whole; 0: none
  bool leaving;       // unregistered with control bytes still queued: closed once they are written
};
// New connections and attached clients together: every single-client
// subsystem and two full multi-client subsystems, and a few registrations
// under way. A connection past them is refused.
inline constexpr int ZMLIF_MAX_CONNS = 48;
inline constexpr int ZMLIF_CLIENT_TIMEOUT_MS = 2000;

struct tZMLIF_SERVER_CB {
  std::atomic<uint8_t> state{ZMLIF_STATE_STOPPED};
  fd_set active_set;
  fd_set read_set;
  int max_fd = -1;
  int signal_fds[2] = {-1, -1};
  int ctrl_listen_fd = -1;
  pthread_t server_thread{};
  bool thread_started = false;  // server_thread was created and is not joined yet
  uint8_t ctrl_rx_buf[ZMLIF_CTRL_RX_BUF_SIZE];  // the message being delivered
  tZMLIF_SUB_CB sub_cb[ZMLIF_SUB_MAX];
  tZMLIF_CONN conns[ZMLIF_MAX_CONNS];           // the server thread's own
  // Each connection's message as it is gathered, apart from the records so
  // that a buffer's memory is touched only once its connection uses it.
  uint8_t conn_buf[ZMLIF_MAX_CONNS][ZMLIF_CTRL_RX_BUF_SIZE];
};
extern tZMLIF_SERVER_CB zml_ifs_cb;
// Guards the watched set, the wrapper's lists and the subsystem table;
// recursive, since callbacks run inside the server's scan may change them.
extern std::recursive_mutex activeset_mutex;

// One byte to the wake-up socket, so the select starts over with the new set.
void zml_if_wakeup();
// Adds a descriptor to the watched set (raising max_fd) / removes it.
void zml_if_watch_fd(int fd);
void zml_if_unwatch_fd(int fd);

// Delivers a local event to the subsystem's control callback.
void zml_if_notify_local_event(int handle, uint16_t sub, uint16_t id, void* params, uint16_t len);
void zml_if_notify_rx_buf_pending(int handle, uint16_t sub, int data_handle, uint8_t* buf, uint32_t size);
// The handle a control callback of the subsystem is given for its client:
// the client's socket for a multi-client subsystem, else the subsystem id.
int zml_if_client_handle(uint16_t sub, int fd);

// Bound of a client's queue of control bytes its socket has not taken yet
// (on top of what the socket itself holds, some hundreds of messages). A
// burst the framework may leave unread for a while stays far below it: a
// whole inquiry (at most 40 devices, each found and named twice, under
// 300 bytes a signal) is under 24 kB; RDS updates at the fastest group rate
// (40 a second, under 90 bytes each) would take more than a minute to fill
// it. A client past it is not reading at all: it is disconnected.
inline constexpr uint32_t ZMLIF_CTRLQ_MAX = 256 * 1024;

// One whole control message to a client, never waiting: written at once when
// the socket takes it, else queued whole behind what is queued already, and
// written by the server thread as the socket has room (order kept). A client
// whose queue would pass ZMLIF_CTRLQ_MAX gets no more: its queue is freed,
// the socket shut down, one line logged, and the server thread detaches it.
// With client_of a subsystem, nothing is sent unless fd is still a client of
// it when the send lock is taken (the client may have been detached since
// the sender looked up its descriptor). 0 when the message was written or
// queued, else 1.
int zml_if_ctrl_tx(int fd, const void* data, size_t len, int client_of = -1);
// Control bytes queued for the socket (for the tests).
uint32_t zml_if_ctrl_queued(int fd);

// Log output: progress lines to standard output ("FUNC: text"), errors to
// standard error ("##### ERROR : FUNC:  text #####"), each one write.
void zml_ifs_log(const char* func, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void zml_ifs_err(const char* func, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
#define ZMLIF_LOG(...) zml_ifs_log(__func__, __VA_ARGS__)
#define ZMLIF_ERR(...) zml_ifs_err(__func__, __VA_ARGS__)
// Subsystem id check of every operation that takes one.
#define ZMLIF_CHECK_SUB(sub, ret)                                   \
  do {                                                              \
    if ((sub) >= ZMLIF_SUB_MAX) {                                   \
      zml_ifs_err(__func__, "%s :: invalid subsystem [%d]", __func__, (sub)); \
      return ret;                                                   \
    }                                                               \
  } while (0)

// Abstract socket name of a port: "tzel.bt.zmlif.PORT".
void zml_if_socket_name(char* out, size_t size, int port);

// Data-socket wrapper, called by the server.
void wrp_sock_init();
void wrp_monitor_data_fds(const fd_set* ready);
void wrp_close_all();
void ws_del_sub_listeners(uint16_t sub);
void wrp_add_to_active_set(int data_handle);

// Data-channel writer: a channel's descriptor is known to it from its setup
// until just before its close; wrp_tx_stop ends the writer thread.
void wrp_tx_open(int fd, uint16_t sub, bool external);
void wrp_tx_close(int fd);
// The peer's close: true when bytes are still queued and the writer now owns
// the descriptor (it closes it once they are written, or at the drain time);
// false when the caller closes it at once. tty_side (a pseudo-terminal
// channel's descriptor of its tty side, or -1) is the writer's from the call
// on: the channel then also waits until the tty's program has read what the
// tty holds, and the writer closes it with the channel.
bool wrp_tx_close_drain(int fd, int tty_side = -1);
// The drain time (ZMLIF_TX_DRAIN_MS unless a test sets another).
void wrp_tx_set_drain_ms(uint32_t ms);
void wrp_tx_stop();

// Refused connections (a peer not let in, no room for it): logged at a
// bounded rate, per interval the first of each user in full and the rest as
// one count when the interval is over (see zml_ifs_peer.cpp).
inline constexpr int ZMLIF_REFUSAL_LOG_INTERVAL_MS = 10000;
// Counts a refusal for another reason than the peer's credentials (the
// reason is logged when this refusal is the one logged in full).
void zml_if_refused_conn(const char* why, int fd);
// Reports the count of an interval that is over; the milliseconds until the
// open interval's count is due, -1 when none is open.
int zml_if_refusals_due(int64_t now);

// Tunnel, called by the server's shutdown.
void dtun_server_stop();
