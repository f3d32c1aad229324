// The one owner of every write to a data channel: framework data sockets,
// external descriptors (the BtPort ttys) and the PPP helper's socket.
//
// Why: the reader of such a descriptor is another process that may stop
// reading at any time. A blocking write from the stack task or the APPL
// task would then stop every link, profile and client of the daemon. So no
// caller of ZML_IF_SendData ever waits: the bytes are written at once when
// the channel's queue is empty and the descriptor takes them (a
// non-blocking write, which keeps the common case as fast as a plain send),
// and whatever it does not take goes into the channel's bounded queue. The
// writer thread of this unit waits (poll) for the channels with queued bytes
// to become writable and writes them in order, non-blocking.
//
// Flow control back to the peer: a producer asks ZML_IF_DataTxFull before it
// takes the next buffer from its RFCOMM port. Past ZMLIF_TXQ_HIGH queued
// bytes the answer is yes: the producer leaves the data in its port and
// turns the port's flow off (no further credits to the peer). When the queue
// has drained to ZMLIF_TXQ_LOW the writer thread calls the subsystem's ready
// callback, which hands the restart to the producer's own task. The bytes
// thus stay in order, none is lost or repeated. ZMLIF_TXQ_MAX bounds the
// queue against a producer that does not ask; past it a send fails, counted.
//
// Descriptors: every channel is known here from the moment its descriptor
// is set up (wrp_tx_open) until just before it is closed (wrp_tx_close, under
// the same lock as every write), and carries a generation. A write therefore
// never reaches a closed descriptor or a later channel that was given the
// same number, and bytes queued for a channel go with it. The handles the
// adapters and the framework see are unchanged.
//
// A channel the peer closed (wrp_tx_close_drain) keeps its descriptor here
// while bytes are still queued for it: the reader gets the peer's last bytes,
// then the end of the channel. The writer thread closes it when the queue is
// empty, when the descriptor fails, or when the drain time is over, so that
// a reader that never reads again holds neither the descriptor nor the queue
// for ever. Its number stays taken meanwhile, so no later channel gets it.
// A close the framework side asks for drops what is queued.
//
// A pseudo-terminal (a BtPort tty) needs more: closing its master hangs the
// tty up, and the kernel then discards the input the tty's program has not
// read yet, although the writer wrote it. For such a channel the drain also
// holds a descriptor of the tty side and closes the master only once the
// program has read all the tty holds (or at the same drain time). No event
// tells when the program reads, so the writer thread asks the tty side at
// each ZMLIF_TX_TTY_PROBE_MS (without any lock; only it touches a draining
// channel's descriptors): its count of unread input, after a zero-time poll,
// which has the kernel move what the pty still buffers into the tty first.
// A read the program makes while the tty is asked can hide the rest for a
// moment (the kernel moves it on once that read returns), so the tty counts
// as read only when two probes in a row find nothing.
//
// Locks: tx_mutex guards the channel table; it is taken inside the server's
// activeset_mutex (the wrapper opens and closes channels under it) and never
// the other way round. Only non-blocking calls are made under it. The ready
// callbacks run without it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "adaptation/zml-if/server/zml_ifs_int.h"
#include "adaptation/zml-if/server/zml_ifs_wrapper.h"

namespace {

struct tTX_CHAN {
  bool open = false;
  bool external = false;
  bool dead = false;        // the descriptor failed: nothing more is written
  bool want_ready = false;  // the producer was told to hold: call it back at the low mark
  bool draining = false;    // the channel is closed: the descriptor closes once the queue is written
  uint16_t sub = 0;
  uint32_t gen = 0;
  std::unique_ptr<uint8_t[]> ring;  // ZMLIF_TXQ_MAX bytes, taken when first needed
  uint32_t head = 0;                // first queued byte
  uint32_t len = 0;                 // queued bytes
  uint32_t dropped = 0;             // sends refused for lack of room
  std::chrono::steady_clock::time_point drain_until{};
  // A draining pseudo-terminal: the writer's descriptor of its tty side, the
  // tty's unread input when last asked, the probes in a row that found none,
  // and when to ask next.
  int tty_side = -1;
  int tty_unread = 0;
  uint8_t tty_clean = 0;
  std::chrono::steady_clock::time_point tty_probe_at{};
};

std::mutex tx_mutex;
tTX_CHAN tx_chan[FD_SETSIZE];
int tx_max_fd = -1;
uint32_t tx_next_gen = 0;

std::atomic<tZMLIF_TX_READY_CB> ready_cb[ZMLIF_SUB_MAX];
std::atomic<uint32_t> drain_ms{ZMLIF_TX_DRAIN_MS};

pthread_t tx_thread{};
bool tx_thread_running = false;  // under tx_mutex
bool tx_stop = false;            // under tx_mutex
int tx_wake_fd = -1;

void tx_wake() {
  if (tx_wake_fd < 0) return;
  const uint64_t one = 1;
  (void)!write(tx_wake_fd, &one, sizeof(one));
}

// One non-blocking write: bytes taken, 0 when the descriptor is full, -1 on
// failure (errno set).
ssize_t nb_write(int fd, const tTX_CHAN& ch, const uint8_t* p, size_t n) {
  for (;;) {
    const ssize_t w = ch.external ? write(fd, p, n) : send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w >= 0) return w;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

void reset(tTX_CHAN& ch) {
  ch.open = ch.external = ch.dead = ch.want_ready = ch.draining = false;
  ch.sub = 0;
  ch.ring.reset();
  ch.head = ch.len = 0;
  ch.dropped = 0;
  if (ch.tty_side >= 0) close(ch.tty_side);
  ch.tty_side = -1;
  ch.tty_unread = 0;
  ch.tty_clean = 0;
}

// The input a tty's program has not read yet, as the tty side gives it: its
// count, then (when none) a zero-time poll, which first has the kernel move
// into the tty what the pty still buffers, then the count again (a program
// that reads in blocks of several bytes is not shown readable for fewer).
// 0 when the tty side cannot be asked: nothing more can be read from it.
int tty_unread(int tty) {
  int n = 0;
  if (ioctl(tty, FIONREAD, &n) != 0) return 0;
  if (n > 0) return n;
  pollfd p{tty, POLLIN, 0};
  int rc;
  while ((rc = poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  if (rc < 0 || (p.revents & (POLLERR | POLLNVAL))) return 0;
  if (ioctl(tty, FIONREAD, &n) != 0) return 0;
  return n > 0 ? n : (p.revents & POLLIN) ? 1 : 0;
}

// True when a draining channel has given its reader everything: its queue is
// written and, for a tty, its program has read what the tty holds.
bool drained(const tTX_CHAN& ch) {
  return ch.len == 0 && (ch.tty_side < 0 || ch.tty_clean >= ZMLIF_TX_TTY_CLEAN_PROBES);
}

void mark_dead(int fd, tTX_CHAN& ch, int err) {
  if (!ch.dead) ZMLIF_ERR("data channel %d: write failed (%s), %u queued bytes dropped", fd, std::strerror(err), ch.len);
  ch.dead = true;
  ch.ring.reset();
  ch.head = ch.len = 0;
}

// Writes queued bytes until the descriptor is full or the queue empty
// (tx_mutex held).
void flush(int fd, tTX_CHAN& ch) {
  while (ch.len > 0 && !ch.dead) {
    const uint32_t run = ch.head + ch.len <= ZMLIF_TXQ_MAX ? ch.len : ZMLIF_TXQ_MAX - ch.head;
    const ssize_t w = nb_write(fd, ch, ch.ring.get() + ch.head, run);
    if (w < 0) {
      mark_dead(fd, ch, errno);
      return;
    }
    if (w == 0) return;
    ch.head = (ch.head + static_cast<uint32_t>(w)) % ZMLIF_TXQ_MAX;
    ch.len -= static_cast<uint32_t>(w);
    if (ch.len == 0) ch.head = 0;
  }
}

// Closes a draining channel whose queue is written, whose descriptor failed
// or whose drain time is over (tx_mutex held).
void end_drain(int fd, tTX_CHAN& ch, std::chrono::steady_clock::time_point now) {
  if (!ch.draining) return;
  if (!drained(ch) && !ch.dead && now < ch.drain_until) return;
  if (ch.len > 0 && !ch.dead)
    ZMLIF_ERR("data channel %d: close drain timed out, %u queued bytes dropped", fd, ch.len);
  else if (!drained(ch) && !ch.dead)
    ZMLIF_ERR("data channel %d: close drain timed out, %d bytes unread in the tty dropped", fd, ch.tty_unread);
  else
    ZMLIF_LOG("data channel %d: drained, closed", fd);
  reset(ch);
  ++ch.gen;
  close(fd);
}

void* tx_thread_main(void*) {
  struct Ready {
    uint16_t sub;
    int fd;
  };
  struct Probe {
    int fd;
    int tty;
    uint32_t gen;
    int unread;
  };
  static pollfd pfds[FD_SETSIZE + 1];
  static uint32_t gens[FD_SETSIZE + 1];
  static Ready ready[FD_SETSIZE];
  static Probe probes[FD_SETSIZE];
  auto ms_until = [](std::chrono::steady_clock::time_point t, std::chrono::steady_clock::time_point now) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1);
  };
  for (;;) {
    nfds_t n = 0;
    pfds[n++] = {tx_wake_fd, POLLIN, 0};
    int timeout = -1;  // until the earliest drain deadline or tty probe
    size_t nprobes = 0;
    {
      std::lock_guard<std::mutex> lock(tx_mutex);
      if (tx_stop) break;
      const auto now = std::chrono::steady_clock::now();
      for (int fd = 0; fd <= tx_max_fd; ++fd) {
        tTX_CHAN& ch = tx_chan[fd];
        if (ch.open && ch.draining) {
          end_drain(fd, ch, now);
          if (ch.open) {
            int left = ms_until(ch.drain_until, now);
            // A written queue of a tty: its unread input is asked for when due.
            if (ch.len == 0 && ch.tty_side >= 0 && !ch.dead) {
              if (now >= ch.tty_probe_at) {
                probes[nprobes++] = {fd, ch.tty_side, ch.gen, 0};
                ch.tty_probe_at = now + std::chrono::milliseconds(ZMLIF_TX_TTY_PROBE_MS);
              }
              left = std::min(left, ms_until(ch.tty_probe_at, now));
            }
            if (timeout < 0 || left < timeout) timeout = left;
          }
        }
        if (!ch.open || ch.dead || ch.len == 0) continue;
        gens[n] = ch.gen;
        pfds[n++] = {fd, POLLOUT, 0};
      }
    }
    if (nprobes > 0) {
      // Without the lock: the tty sides of draining channels are touched by
      // this thread alone.
      for (size_t i = 0; i < nprobes; ++i) probes[i].unread = tty_unread(probes[i].tty);
      std::lock_guard<std::mutex> lock(tx_mutex);
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < nprobes; ++i) {
        tTX_CHAN& ch = tx_chan[probes[i].fd];
        if (!ch.open || ch.gen != probes[i].gen || !ch.draining) continue;
        ch.tty_unread = probes[i].unread;
        if (probes[i].unread > 0)
          ch.tty_clean = 0;
        else if (ch.tty_clean < ZMLIF_TX_TTY_CLEAN_PROBES)
          ++ch.tty_clean;
        end_drain(probes[i].fd, ch, now);
      }
      continue;  // the set is built anew
    }
    if (poll(pfds, n, timeout) < 0 && errno != EINTR) {
      ZMLIF_ERR("poll failed (%s)", std::strerror(errno));
      continue;
    }
    if (pfds[0].revents & POLLIN) {
      uint64_t v;
      (void)!read(tx_wake_fd, &v, sizeof(v));
    }
    size_t nready = 0;
    {
      std::lock_guard<std::mutex> lock(tx_mutex);
      for (nfds_t i = 1; i < n; ++i) {
        if (pfds[i].revents == 0) continue;
        const int fd = pfds[i].fd;
        tTX_CHAN& ch = tx_chan[fd];
        // The channel polled may have been closed, and its number given to
        // another, since the set was built.
        if (!ch.open || ch.gen != gens[i]) continue;
        if (pfds[i].revents & POLLNVAL)
          mark_dead(fd, ch, EBADF);
        else
          flush(fd, ch);
        if (ch.draining) {
          end_drain(fd, ch, std::chrono::steady_clock::now());
          continue;
        }
        if (ch.want_ready && (ch.dead || ch.len <= ZMLIF_TXQ_LOW)) {
          ch.want_ready = false;
          ready[nready++] = {ch.sub, fd};
        }
      }
    }
    for (size_t i = 0; i < nready; ++i) {
      const tZMLIF_TX_READY_CB cb = ready_cb[ready[i].sub].load();
      if (cb != nullptr) cb(ready[i].fd);
    }
  }
  return nullptr;
}

// Starts the writer thread when it is not running (tx_mutex held).
void start_thread_locked() {
  if (tx_thread_running) return;
  if (tx_wake_fd < 0) tx_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (tx_wake_fd < 0) {
    ZMLIF_ERR("eventfd failed (%s)", std::strerror(errno));
    return;
  }
  tx_stop = false;
  const int rc = pthread_create(&tx_thread, nullptr, tx_thread_main, nullptr);
  if (rc != 0) {
    ZMLIF_ERR("pthread_create : %s", std::strerror(rc));
    return;
  }
  pthread_setname_np(tx_thread, "zmlif-tx");
  tx_thread_running = true;
}

}  // namespace

void wrp_tx_open(int fd, uint16_t sub, bool external) {
  if (fd < 0 || fd >= FD_SETSIZE) return;
  // A tty's writes must not block either; its reads (the server thread's,
  // after select) take what is there as before.
  if (external) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  }
  std::lock_guard<std::mutex> lock(tx_mutex);
  tTX_CHAN& ch = tx_chan[fd];
  reset(ch);
  ch.open = true;
  ch.external = external;
  ch.sub = sub < ZMLIF_SUB_MAX ? sub : 0;
  ch.gen = ++tx_next_gen;
  if (fd > tx_max_fd) tx_max_fd = fd;
  start_thread_locked();
}

void wrp_tx_close(int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return;
  std::lock_guard<std::mutex> lock(tx_mutex);
  tTX_CHAN& ch = tx_chan[fd];
  if (!ch.open) return;
  if (ch.len > 0) ZMLIF_LOG("data channel %d closed with %u bytes unwritten", fd, ch.len);
  reset(ch);
  ++ch.gen;
  tx_wake();
}

bool wrp_tx_close_drain(int fd, int tty_side) {
  if (fd < 0 || fd >= FD_SETSIZE) {
    if (tty_side >= 0) close(tty_side);
    return false;
  }
  std::lock_guard<std::mutex> lock(tx_mutex);
  tTX_CHAN& ch = tx_chan[fd];
  if (!ch.open) {
    if (tty_side >= 0) close(tty_side);
    return false;
  }
  // A tty drains while its program may still have input to read, which the
  // writer thread finds out (it asks without holding the lock).
  if ((ch.len == 0 && tty_side < 0) || ch.dead || !tx_thread_running) {
    if (ch.len > 0) ZMLIF_LOG("data channel %d closed with %u bytes unwritten", fd, ch.len);
    reset(ch);
    if (tty_side >= 0) close(tty_side);
    ++ch.gen;
    tx_wake();
    return false;
  }
  if (tty_side >= 0)
    ZMLIF_LOG("data channel %d: closed by the peer, %u queued bytes and the tty's unread input drain first", fd,
              ch.len);
  else
    ZMLIF_LOG("data channel %d: closed by the peer, %u queued bytes drain first", fd, ch.len);
  ch.draining = true;
  ch.want_ready = false;  // nobody produces for it any more
  const auto now = std::chrono::steady_clock::now();
  ch.drain_until = now + std::chrono::milliseconds(drain_ms.load());
  ch.tty_side = tty_side;
  ch.tty_unread = 0;
  ch.tty_clean = 0;
  ch.tty_probe_at = now;
  tx_wake();
  return true;
}

void wrp_tx_set_drain_ms(uint32_t ms) { drain_ms = ms; }

void wrp_tx_stop() {
  pthread_t t;
  {
    std::lock_guard<std::mutex> lock(tx_mutex);
    if (!tx_thread_running) return;
    tx_stop = true;
    tx_thread_running = false;
    t = tx_thread;
    tx_wake();
  }
  pthread_join(t, nullptr);
  // Channels still draining end with the writer.
  std::lock_guard<std::mutex> lock(tx_mutex);
  for (int fd = 0; fd <= tx_max_fd; ++fd) {
    tTX_CHAN& ch = tx_chan[fd];
    if (!ch.open || !ch.draining) continue;
    reset(ch);
    ++ch.gen;
    close(fd);
  }
}

void ZML_IF_SetTxReadyCb(uint16_t sub, tZMLIF_TX_READY_CB cb) {
  ZMLIF_CHECK_SUB(sub, );
  ready_cb[sub] = cb;
}

int ZML_IF_SendData(int data_handle, const void* data, uint32_t len) {
  if (data_handle < 0 || data_handle >= FD_SETSIZE) return 1;
  const auto* p = static_cast<const uint8_t*>(data);
  std::lock_guard<std::mutex> lock(tx_mutex);
  tTX_CHAN& ch = tx_chan[data_handle];
  if (!ch.open || ch.dead || ch.draining) return 1;
  if (len == 0) return 0;
  if (ch.len == 0) {
    // Nothing queued: what the descriptor takes now goes at once.
    const ssize_t w = nb_write(data_handle, ch, p, len);
    if (w < 0) {
      mark_dead(data_handle, ch, errno);
      return 1;
    }
    p += w;
    len -= static_cast<uint32_t>(w);
    if (len == 0) return 0;
  }
  if (len > ZMLIF_TXQ_MAX - ch.len) {
    // A producer that does not hold at the high mark: refused, counted, and
    // logged at the first and then every 256th refusal.
    if (ch.dropped++ % 256 == 0)
      ZMLIF_ERR("data channel %d: queue full (%u bytes), %u bytes dropped (%u sends so far)", data_handle, ch.len, len,
                ch.dropped);
    return 1;
  }
  if (!ch.ring) ch.ring = std::make_unique<uint8_t[]>(ZMLIF_TXQ_MAX);
  const bool was_empty = ch.len == 0;
  uint32_t tail = (ch.head + ch.len) % ZMLIF_TXQ_MAX;
  const uint32_t first = len <= ZMLIF_TXQ_MAX - tail ? len : ZMLIF_TXQ_MAX - tail;
  std::memcpy(ch.ring.get() + tail, p, first);
  if (first < len) std::memcpy(ch.ring.get(), p + first, len - first);
  ch.len += len;
  if (was_empty) tx_wake();  // the writer thread watches it from now on
  return 0;
}

bool ZML_IF_DataTxFull(int data_handle) {
  if (data_handle < 0 || data_handle >= FD_SETSIZE) return false;
  std::lock_guard<std::mutex> lock(tx_mutex);
  tTX_CHAN& ch = tx_chan[data_handle];
  if (!ch.open || ch.dead || ch.draining || ch.len < ZMLIF_TXQ_HIGH) return false;
  ch.want_ready = true;
  return true;
}

uint32_t ZML_IF_DataTxQueued(int data_handle) {
  if (data_handle < 0 || data_handle >= FD_SETSIZE) return 0;
  std::lock_guard<std::mutex> lock(tx_mutex);
  const tTX_CHAN& ch = tx_chan[data_handle];
  return ch.open ? ch.len : 0;
}
