// The modem datagram path: a dial-up connection bridged straight to the
// cellular modem's data resource. The open call-out opens the modem socket
// and starts a reader thread that queues everything the modem sends for the
// peer (throttled against the receive queue by a high and a low water mark,
// the modem's first CONNECT result rewritten to a fixed speed); the tx-path
// call-out sends everything the peer sends to the modem; the framework's
// radio interface reports the modem's RS-232 control lines, which go to the
// peer. One socket and one reader serve the whole daemon, so the path serves
// one dial-up connection at a time; a second one is refused.
//
// Sends to the modem never wait: a modem that stops reading must not stop
// the stack task that carries the peer's data. The tx path sends a datagram
// at once (non-blocking) when nothing is queued and the socket takes it;
// otherwise the datagram goes, whole, into a bounded queue that a small
// writer thread of this path sends in order as the socket takes more. At
// SMD_TXQ_HIGH queued bytes the tx path leaves the peer's data in the port
// and flows it off; at SMD_TXQ_LOW the writer hands the restart to the stack
// task. The writer and the tx path share the queue under tx_mu, under which
// only non-blocking calls are made.
//
// The reader is stopped by a stop flag and a wake-up (an eventfd that its
// every wait also watches), never by a signal: SIGUSR1 is the BtPort
// driver's notification signal and a signal handler cannot end a thread
// safely.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "adaptation/btapp/btapp_dg_dun_int.h"
#include "main/trace.h"
#include "platform/log.h"
#include "platform/modem_link.h"

namespace {

constexpr const char* kTag = "BTA_SC_CO:";
constexpr int kReaderPriority = 80;
constexpr uint32_t kBusyPauseMs = 100;
constexpr uint32_t kNoBufferPauseMs = 500;
constexpr const char kConnect[] = "\r\nCONNECT";
constexpr size_t kConnectLen = 9;
constexpr const char kConnectRevised[] = "\r\nCONNECT 115200\r\n";
constexpr size_t kConnectRevisedLen = 18;
constexpr const char kStars[] = "****************************************************";  // 52

struct tSMD_CB {
  tPLATFORM_MODEM_LINK link;  // link.fd is the modem socket, -1 when closed
  pthread_t p_th{};
  bool thread_started = false;
  uint8_t owner = 0;  // app id the path serves, 0 when free
  uint8_t smd_read_buf[SMD_READ_BUF_SIZE] = {};
  std::atomic<uint8_t> bt_dun_parse_connect{0};
  std::atomic<int> flow_state{SMD_FLOW_READING};
  sem_t dun_high_water_mark_sem;
  bool sem_ready = false;
  std::mutex flow_mu;  // makes the reader's stop and the rx path's release one step each
  std::atomic<bool> stop{false};
  int wake_fd = -1;
  uint32_t prev_smd_status = 0;
  // The writer and its queue (under tx_mu).
  std::mutex tx_mu;
  uint8_t tx_ring[SMD_TXQ_MAX] = {};
  uint32_t tx_head = 0, tx_len = 0;
  bool tx_want_ready = false;  // the port was held: call back at the low mark
  uint32_t tx_dropped = 0;
  pthread_t tx_th{};
  bool tx_started = false;
  bool tx_stop = false;
  int tx_wake_fd = -1;
};

tSMD_CB smd_cb;

const char* flow_name(int state) { return state == SMD_FLOW_STOPPED ? "Flow ON" : "Flow OFF"; }

int queue_count(gki_buf_q* q) {
  GKI_disable();
  const int n = q ? q->count : 0;
  GKI_enable();
  return n;
}

// Waits ms milliseconds or until the stop is asked; true when asked.
bool pause_or_stop(uint32_t ms) {
  if (smd_cb.stop.load()) return true;
  pollfd pfd{smd_cb.wake_fd, POLLIN, 0};
  for (;;) {
    const int n = poll(&pfd, 1, static_cast<int>(ms));
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return smd_cb.stop.load();
}

void sem_reset() {
  if (!smd_cb.sem_ready) {
    sem_init(&smd_cb.dun_high_water_mark_sem, 0, 0);
    smd_cb.sem_ready = true;
    return;
  }
  while (sem_trywait(&smd_cb.dun_high_water_mark_sem) == 0) {
  }
}

// High-water check after the reader queued a buffer. The stop and the
// recount happen under the flow mutex that flow_dec also takes, so a release
// that came before the reader stopped is seen and the reader reads on.
void flow_inc(uint8_t app_id, int count) {
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "flow_inc: q count = %d %s", count, flow_name(smd_cb.flow_state));
  {
    std::lock_guard<std::mutex> lk(smd_cb.flow_mu);
    if (count <= SMD_HIGH_WATER || smd_cb.flow_state != SMD_FLOW_READING) return;
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s", kStars);
    __android_log_print(ANDROID_LOG_INFO, kTag, "Above the High Water Mark - stop reading, q count = %d", count);
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s", kStars);
    smd_cb.flow_state = SMD_FLOW_STOPPED;
    const int now = queue_count(btapp_dun_hooks()->rx_queue(app_id));
    if (now <= SMD_LOW_WATER) {
      // The rx path drained the queue before the stop took effect.
      smd_cb.flow_state = SMD_FLOW_READING;
      return;
    }
  }
  while (sem_wait(&smd_cb.dun_high_water_mark_sem) != 0 && errno == EINTR) {
  }
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s: got dun_high_water_mark_sem", "flow_inc");
}

// Opens the modem socket as the link setting says: the socket, or -1.
int open_socket(const char* link_value) {
  __android_log_print(ANDROID_LOG_INFO, kTag, "%s: channel %d", "open_socket", 57);
  int err = 0;
  const tPLATFORM_MODEM_STEP step = platform_modem_open(&smd_cb.link, &err, link_value);
  const char* why = std::strerror(err);
  switch (step) {
    case tPLATFORM_MODEM_STEP::kOk:
      return smd_cb.link.fd;
    case tPLATFORM_MODEM_STEP::kSocket:
    case tPLATFORM_MODEM_STEP::kConfig:
      __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: Can't open socket. %s.", "open_socket", why);
      break;
    case tPLATFORM_MODEM_STEP::kBindDevice:
      __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: Can't setsockopt(SO_BINDTODEVICE) to %s. %s.", "open_socket",
                          PLATFORM_MODEM_DEVICE, why);
      break;
    case tPLATFORM_MODEM_STEP::kBind:
      __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: Can't bind. %s.", "open_socket", why);
      break;
    case tPLATFORM_MODEM_STEP::kRcvBuf:
      __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: Can't setsockopt(SO_RCVBUFFORCE) to %d. %s.", "open_socket",
                          PLATFORM_MODEM_RCVBUF, why);
      break;
  }
  errno = err;
  return -1;
}

void* smd_monitor(void* arg) {
  const uint8_t app_id = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(arg));
  tBTAPP_DUN_HOOKS* h = btapp_dun_hooks();
  __android_log_print(ANDROID_LOG_INFO, kTag, "%s: start", "smd_monitor");
  const uint16_t mtu = h->mtu(app_id);
  // A zero frame size cannot carry anything: take the largest receive.
  const size_t cap = mtu == 0 ? SMD_READ_MAX : std::min<size_t>(mtu, SMD_READ_MAX);
  __android_log_print(ANDROID_LOG_INFO, kTag, "%s: mtu_size=%d", "smd_monitor", static_cast<int>(cap));
  size_t remaining = 0;
  size_t pos = 0;

  while (!smd_cb.stop.load()) {
    gki_buf_q* q = h->rx_queue(app_id);
    if (queue_count(q) > SMD_HIGH_WATER) {
      __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s: Let's give some time to the stack to handle previous Rx data",
                          "smd_monitor");
      if (pause_or_stop(kBusyPauseMs)) break;
    }
    auto* p_buf = static_cast<BT_HDR*>(GKI_getbuf(SMD_MSG_BUF_SIZE));
    if (!p_buf) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "FAIL TO GET GKI BUFFER");
      if (pause_or_stop(kNoBufferPauseMs)) break;
      continue;
    }
    if (remaining == 0) {
      const ssize_t got = platform_modem_recv(&smd_cb.link, smd_cb.smd_read_buf, SMD_READ_MAX, smd_cb.wake_fd);
      if (got == -2) {
        GKI_freebuf(p_buf);
        break;
      }
      if (got < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: recvfrom failed smdport_fd = %d", "smd_monitor",
                            smd_cb.link.fd);
        GKI_freebuf(p_buf);
        continue;
      }
      if (got == 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "NO VALIND DATA READ FROM SMD PORT");
        GKI_freebuf(p_buf);
        continue;
      }
      size_t n = static_cast<size_t>(got);
      std::memset(smd_cb.smd_read_buf + n, 0, sizeof(smd_cb.smd_read_buf) - n);
      uint8_t done = smd_cb.bt_dun_parse_connect.load();
      if (!done && n >= kConnectLen &&
          strncasecmp(reinterpret_cast<const char*>(smd_cb.smd_read_buf), kConnect, kConnectLen) == 0) {
        // The buffer holds zero bytes after the datagram, so it reads as text.
        __android_log_print(ANDROID_LOG_INFO, kTag, "Got AT Result : %s, revised AT Result: %s",
                            reinterpret_cast<const char*>(smd_cb.smd_read_buf), kConnectRevised);
      }
      n = smd_rewrite_connect(smd_cb.smd_read_buf, n, sizeof(smd_cb.smd_read_buf), &done);
      smd_cb.bt_dun_parse_connect = done;
      __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s: read=%d", "smd_monitor", static_cast<int>(n));
      remaining = n;
      pos = 0;
    }
    p_buf->event = 0;
    p_buf->layer_specific = 0;
    p_buf->offset = SMD_MSG_OFFSET;
    const size_t len = std::min(cap, remaining);
    p_buf->len = static_cast<uint16_t>(len);
    std::memcpy(bt_hdr_payload(p_buf), smd_cb.smd_read_buf + pos, len);
    pos += len;
    remaining -= len;
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s: send=%d, remains=%d, smd_read_buf_ptr=0x%08x", "smd_monitor",
                        static_cast<int>(len), static_cast<int>(remaining), static_cast<unsigned>(pos));
    GKI_enqueue(q, p_buf);
    h->ci_rx_ready(h->port_handle(app_id));
    flow_inc(app_id, queue_count(q));
    if (remaining == 0) pos = 0;
  }
  __android_log_print(ANDROID_LOG_INFO, kTag, "%s: exit", "smd_monitor");
  return nullptr;
}

// ---- The writer ----

void ring_copy_in(const uint8_t* p, uint32_t n) {
  uint32_t at = (smd_cb.tx_head + smd_cb.tx_len) % SMD_TXQ_MAX;
  for (uint32_t done = 0; done < n;) {
    const uint32_t run = std::min(n - done, SMD_TXQ_MAX - at);
    std::memcpy(smd_cb.tx_ring + at, p + done, run);
    done += run;
    at = (at + run) % SMD_TXQ_MAX;
  }
  smd_cb.tx_len += n;
}

void ring_copy_out(uint32_t from, uint8_t* p, uint32_t n) {
  uint32_t at = from % SMD_TXQ_MAX;
  for (uint32_t done = 0; done < n;) {
    const uint32_t run = std::min(n - done, SMD_TXQ_MAX - at);
    std::memcpy(p + done, smd_cb.tx_ring + at, run);
    done += run;
    at = (at + run) % SMD_TXQ_MAX;
  }
}

// Sends queued datagrams, in order, until the socket takes no more or the
// queue is empty (tx_mu held). A datagram the socket refuses for another
// reason is dropped, logged, so that it cannot hold the queue.
void tx_flush_locked() {
  static uint8_t out[0x10000];
  while (smd_cb.tx_len > 0 && smd_cb.link.fd >= 0) {
    uint8_t hdr[2];
    ring_copy_out(smd_cb.tx_head, hdr, 2);
    const uint32_t n = static_cast<uint32_t>(hdr[0] | (hdr[1] << 8));
    ring_copy_out(smd_cb.tx_head + 2, out, n);
    if (platform_modem_send(&smd_cb.link, out, n) < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: sendto failed for fd = %d, %s", "smd_writer", smd_cb.link.fd,
                          std::strerror(errno));
    }
    smd_cb.tx_head = (smd_cb.tx_head + 2 + n) % SMD_TXQ_MAX;
    smd_cb.tx_len -= 2 + n;
  }
  if (smd_cb.tx_len == 0) smd_cb.tx_head = 0;
}

void tx_wake() {
  const uint64_t one = 1;
  if (smd_cb.tx_wake_fd >= 0) (void)!write(smd_cb.tx_wake_fd, &one, sizeof(one));
}

void* smd_writer(void*) {
  for (;;) {
    pollfd fds[2] = {{smd_cb.tx_wake_fd, POLLIN, 0}, {-1, POLLOUT, 0}};
    {
      std::lock_guard<std::mutex> lk(smd_cb.tx_mu);
      if (smd_cb.tx_stop) break;
      if (smd_cb.tx_len > 0) fds[1].fd = smd_cb.link.fd;
    }
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: poll failed, %s", "smd_writer", std::strerror(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!read(smd_cb.tx_wake_fd, &v, sizeof(v));
    }
    uint8_t ready_app = 0;
    {
      std::lock_guard<std::mutex> lk(smd_cb.tx_mu);
      if (smd_cb.tx_stop) break;
      if (fds[1].fd >= 0 && fds[1].revents != 0) tx_flush_locked();
      if (smd_cb.tx_want_ready && smd_cb.tx_len <= SMD_TXQ_LOW) {
        smd_cb.tx_want_ready = false;
        ready_app = smd_cb.owner;
      }
    }
    if (ready_app != 0) {
      __android_log_print(ANDROID_LOG_INFO, kTag, "%s: modem queue drained, app id %d flows again", "smd_writer",
                          ready_app);
      btapp_dun_hooks()->modem_tx_ready(ready_app);
    }
  }
  return nullptr;
}

bool tx_start() {
  if (smd_cb.tx_wake_fd < 0) smd_cb.tx_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (smd_cb.tx_wake_fd < 0) return false;
  std::lock_guard<std::mutex> lk(smd_cb.tx_mu);
  smd_cb.tx_head = smd_cb.tx_len = 0;
  smd_cb.tx_want_ready = false;
  smd_cb.tx_dropped = 0;
  smd_cb.tx_stop = false;
  if (pthread_create(&smd_cb.tx_th, nullptr, smd_writer, nullptr) != 0) return false;
  pthread_setname_np(smd_cb.tx_th, "smd-tx");
  smd_cb.tx_started = true;
  return true;
}

// Ends the writer; what is still queued for the modem goes with the
// connection.
void tx_stop() {
  {
    std::lock_guard<std::mutex> lk(smd_cb.tx_mu);
    if (!smd_cb.tx_started) return;
    smd_cb.tx_stop = true;
    tx_wake();
  }
  pthread_join(smd_cb.tx_th, nullptr);
  std::lock_guard<std::mutex> lk(smd_cb.tx_mu);
  smd_cb.tx_started = false;
  if (smd_cb.tx_len > 0)
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s: %u queued bytes for the modem dropped", "smd_writer",
                        smd_cb.tx_len);
  smd_cb.tx_head = smd_cb.tx_len = 0;
  smd_cb.tx_want_ready = false;
}

void smd_close_socket() {
  const int fd = smd_cb.link.fd;
  if (platform_modem_close(&smd_cb.link) == 0) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "SMD port closed successfully, smdport_fd: %x", static_cast<unsigned>(fd));
  } else {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "FAIL TO CLOSE SMD port");
  }
  smd_cb.link.fd = -1;
}

bool is_dun_app(uint8_t app_id) {
  return app_id >= BTUI_DG_DUN_FIRST_APP && app_id <= BTUI_DG_DUN_LAST_APP;
}

}  // namespace

size_t smd_rewrite_connect(uint8_t* data, size_t len, size_t room, uint8_t* done) {
  if (*done || len < kConnectLen || room < kConnectRevisedLen) return len;
  if (strncasecmp(reinterpret_cast<const char*>(data), kConnect, kConnectLen) != 0) return len;
  *done = 1;
  // The whole datagram becomes the revised result: what followed the CONNECT
  // result in it is dropped, and zero bytes follow it as after any receive.
  std::memcpy(data, kConnectRevised, kConnectRevisedLen);
  if (len > kConnectRevisedLen) std::memset(data + kConnectRevisedLen, 0, len - kConnectRevisedLen);
  return kConnectRevisedLen;
}

void btapp_dg_smd_new_connection() { smd_cb.bt_dun_parse_connect = 0; }

bool smd_open_with_link(uint8_t app_id, const char* link_value) {
  if (smd_cb.link.fd >= 0 || smd_cb.owner != 0) {
    __android_log_print(ANDROID_LOG_WARN, kTag,
                        "%s: modem path busy with app id %d, dial-up connection on app id %d refused",
                        "btapp_dg_smd_open", smd_cb.owner, app_id);
    btapp_dun_hooks()->close_app(app_id);
    return false;
  }
  const int fd = open_socket(link_value);
  if (fd < 0) {
    const int err = errno;
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: Phonet socket open failed errno=%d fd=%d", "btapp_dg_smd_open",
                        err, fd);
    __android_log_print(ANDROID_LOG_ERROR, kTag, "open failed(): %s", std::strerror(err));
    return false;
  }
  __android_log_print(ANDROID_LOG_INFO, kTag, "%s: Phonet socket fd=%d", "btapp_dg_smd_open", fd);
  if (!tx_start()) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: modem writer not started", "btapp_dg_smd_open");
    smd_close_socket();
    return false;
  }
  sem_reset();
  // A connection that ended while the reader was stopped must not leave the
  // next one without its throttle.
  smd_cb.flow_state = SMD_FLOW_READING;
  smd_cb.stop = false;
  if (smd_cb.wake_fd < 0) smd_cb.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  uint64_t drain = 0;
  while (read(smd_cb.wake_fd, &drain, sizeof(drain)) > 0) {
  }
  smd_cb.owner = app_id;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  const int rc = pthread_create(&smd_cb.p_th, &attr, smd_monitor, reinterpret_cast<void*>(uintptr_t{app_id}));
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "!!! FAILED pthread_create !!!");
    smd_cb.thread_started = false;
    return true;  // the socket stays open; the close call-out closes it
  }
  smd_cb.thread_started = true;
  sched_param param{};
  int policy = 0;
  pthread_getschedparam(smd_cb.p_th, &policy, &param);
  param.sched_priority = kReaderPriority;
  const int prc = pthread_setschedparam(smd_cb.p_th, SCHED_FIFO, &param);
  if (prc != 0) {
    // Real-time priority needs a capability the daemon may not hold.
    __android_log_print(ANDROID_LOG_WARN, kTag, "%s: SCHED_FIFO %d not set: %s", "btapp_dg_smd_open", kReaderPriority,
                        std::strerror(prc));
  }
  return true;
}

bool btapp_dg_smd_open(uint8_t app_id) {
  if (!is_dun_app(app_id)) {
    APPL_TRACE_ERROR("btapp_dg_smd_open: invalid app_id (%d)", app_id);
    return false;
  }
  const int n = app_id - BTUI_DG_DUN_FIRST_APP;
  const bool ppp = dun_ppp_mode();
  dun_ppp_open(n, ppp);
  if (ppp) return true;  // the emulator answers; no modem
  return smd_open_with_link(app_id, nullptr);
}

void btapp_dg_smd_send(uint8_t app_id, BT_HDR* p_buf) {
  if (!is_dun_app(app_id) || !p_buf) return;
  const int n = app_id - BTUI_DG_DUN_FIRST_APP;
  if (dun_ppp_port_active(n)) {
    dun_ppp_peer_data(n, p_buf);
    return;
  }
  if (smd_cb.link.fd < 0 || smd_cb.owner != app_id) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "bta_dg_co_tx_path,  read_len: %d", p_buf->len);
    return;
  }
  if (p_buf->len == 0) return;
  const uint8_t* data = bt_hdr_payload(p_buf);
  const uint32_t len = p_buf->len;
  std::lock_guard<std::mutex> lk(smd_cb.tx_mu);
  if (smd_cb.tx_len == 0) {
    // Nothing queued: the datagram goes now if the socket takes it.
    if (platform_modem_send(&smd_cb.link, data, len) >= 0) return;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: sendto failed for fd = %d, %s", "btapp_dg_smd_send",
                          smd_cb.link.fd, std::strerror(errno));
      return;
    }
  }
  if (!smd_cb.tx_started || 2 + len > SMD_TXQ_MAX - smd_cb.tx_len) {
    // A producer that does not hold at the high mark: refused, counted.
    if (smd_cb.tx_dropped++ % 256 == 0)
      __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: modem queue full (%u bytes), %u bytes dropped (%u so far)",
                          "btapp_dg_smd_send", smd_cb.tx_len, len, smd_cb.tx_dropped);
    return;
  }
  const bool was_empty = smd_cb.tx_len == 0;
  const uint8_t hdr[2] = {static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8)};
  ring_copy_in(hdr, 2);
  ring_copy_in(data, len);
  if (was_empty) tx_wake();
}

bool btapp_dg_smd_tx_full(uint8_t app_id) {
  std::lock_guard<std::mutex> lk(smd_cb.tx_mu);
  if (smd_cb.owner != app_id || smd_cb.owner == 0 || smd_cb.tx_len < SMD_TXQ_HIGH) return false;
  if (!smd_cb.tx_want_ready)
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s: modem queue full (%u bytes), app id %d held", "btapp_dg_smd_send",
                        smd_cb.tx_len, app_id);
  smd_cb.tx_want_ready = true;
  return true;
}

uint32_t smd_tx_queued() {
  std::lock_guard<std::mutex> lk(smd_cb.tx_mu);
  return smd_cb.tx_len;
}

void btapp_dg_smd_stop(uint8_t app_id) {
  if (smd_cb.owner != app_id) return;  // the path serves another connection (or none)
  if (smd_cb.link.fd >= 0 || smd_cb.thread_started) {
    if (smd_cb.thread_started) {
      smd_cb.stop = true;
      const uint64_t one = 1;
      if (write(smd_cb.wake_fd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "Error cancelling thread %d, error = %d", 0, errno);
      }
      // A reader stopped at the high-water mark waits on the semaphore.
      sem_post(&smd_cb.dun_high_water_mark_sem);
      pthread_join(smd_cb.p_th, nullptr);
      smd_cb.thread_started = false;
      __android_log_print(ANDROID_LOG_INFO, kTag, "Joined smd monitor thread ");
    }
    tx_stop();
    smd_close_socket();
  }
  smd_cb.owner = 0;
}

void flow_dec(uint8_t app_id, int q_count) {
  if (app_id != smd_cb.owner || smd_cb.owner == 0) return;
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "flow_dec: q count = %d %s", q_count, flow_name(smd_cb.flow_state));
  std::lock_guard<std::mutex> lk(smd_cb.flow_mu);
  if (q_count <= SMD_LOW_WATER && smd_cb.flow_state == SMD_FLOW_STOPPED) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s", kStars);
    __android_log_print(ANDROID_LOG_INFO, kTag, "Under the High Water Mark - start reading, q count = %d", q_count);
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s", kStars);
    smd_cb.flow_state = SMD_FLOW_READING;
    sem_post(&smd_cb.dun_high_water_mark_sem);
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s: post dun_high_water_mark_sem", "flow_dec");
  }
}

void process_flow_ctrl_evt(uint32_t signals, uint32_t mask) {
  __android_log_print(ANDROID_LOG_INFO, kTag, "process_flow_ctrl_evt: signals = 0x%02x, mask = 0x%02x", signals, mask);
  smd_handle_ril_flow_ctrl_req(SMD_RIL_APP_ID, signals, mask);
}

void smd_handle_ril_flow_ctrl_req(uint8_t app_id, uint32_t signals, uint32_t mask) {
  __android_log_print(ANDROID_LOG_INFO, kTag, "smd_handle_ril_flow_ctrl_req: mask = 0x%02x", mask);
  if (mask == smd_cb.prev_smd_status) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "No change on RS232 control signals");
    return;
  }
  static constexpr struct {
    uint8_t bit;
    const char* name;
  } kLines[] = {
      {BTAPP_DG_SIG_DTRDSR, "DG_RIL_FLOW_CTRL_SIGNAL_DTRDSR"},
      {BTAPP_DG_SIG_RTSCTS, "DG_RIL_FLOW_CTRL_SIGNAL_RTSCTS"},
      {BTAPP_DG_SIG_RI, "DG_RIL_FLOW_CTRL_SIGNAL_RI"},
      {BTAPP_DG_SIG_CD, "DG_RIL_FLOW_CTRL_SIGNAL_CD"},
  };
  tBTAPP_DUN_HOOKS* h = btapp_dun_hooks();
  for (const auto& line : kLines) {
    if (!(signals & line.bit)) continue;
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s: %s", "smd_handle_ril_flow_ctrl_req", line.name);
    if ((mask & line.bit) != (smd_cb.prev_smd_status & line.bit)) {
      h->ci_control(h->port_handle(app_id), line.bit, static_cast<uint8_t>(mask & line.bit));
    }
  }
  smd_cb.prev_smd_status = mask;
}

int smd_flow_state() { return smd_cb.flow_state; }
int smd_port_fd() { return smd_cb.link.fd; }
uint8_t smd_owner_app_id() { return smd_cb.owner; }
uint32_t smd_prev_status() { return smd_cb.prev_smd_status; }
void smd_reset_for_test() {
  if (smd_cb.owner) btapp_dg_smd_stop(smd_cb.owner);
  smd_cb.prev_smd_status = 0;
  smd_cb.flow_state = SMD_FLOW_READING;
  smd_cb.bt_dun_parse_connect = 0;
}
