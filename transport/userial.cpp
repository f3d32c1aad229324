// Serial driver: tty in raw mode with RTS/CTS, or the TCP tunnel, with a read
// thread that queues received bytes for the HCI task.
#include "transport/userial.h"

#include <arpa/inet.h>
#include <poll.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel/gki.h"
#include "main/trace.h"
#include "main/zml_cfg.h"
#include "platform/log.h"
#include "transport/hcisu.h"

char userial_dev[USERIAL_DEV_MAX + 1] = "/dev/ttyHS0";
const char* bthwtun_addr = BTHWTUN_DEFAULT_ADDR;
uint16_t bthwtun_port = BTHWTUN_DEFAULT_PORT;

const uint32_t userial_baud_tbl[USERIAL_NUM_BAUDS] = {
    300,    600,    1200,   2400,   9600,    19200,   57600,   115200,
    230400, 460800, 921600, 1000000, 1500000, 2000000, 3000000, 4000000,
};

namespace {

// The transport's progress and error lines go to the log under one tag, like
// every other line of the daemon (never to the standard streams).
constexpr const char* kUserialTag = "USERIAL";
#define USERIAL_LOG(prio, ...) __android_log_print((prio), kUserialTag, __VA_ARGS__)
#define USERIAL_LOG_ERRNO(what) USERIAL_LOG(ANDROID_LOG_ERROR, "%s: %s", (what), strerror(errno))

// Termios speed of each baud index; 0 marks an index the tty refuses.
constexpr speed_t kNoSpeed = 0;
constexpr speed_t baud_to_userial_idx_tbl[USERIAL_NUM_BAUDS] = {
    kNoSpeed, B600,    B1200,   kNoSpeed, B9600,    B19200,   B57600,   B115200,
    B230400,  B460800, B921600, B1000000, kNoSpeed, B2000000, B3000000, B4000000,
};

// The termios table refuses exactly the indexes the driver says it refuses.
constexpr bool speeds_match_supported_bauds() {
  for (uint8_t i = 0; i < USERIAL_NUM_BAUDS; ++i)
    if ((baud_to_userial_idx_tbl[i] != kNoSpeed) != bool(USERIAL_BaudSupported(i))) return false;
  return true;
}
static_assert(speeds_match_supported_bauds());

// Supported features by number (0..39).
constexpr uint8_t USERIAL_Feature_tbl[USERIAL_NUM_FEATURES] = {
    1, 1, 1, 1, 0, 0, 1, 1, 0, 1,  // 0-9
    1, 1, 1, 0, 0, 0, 1, 0, 1, 1,  // 10-19
    1, 1, 1, 1, 1, 1, 0, 1, 0, 1,  // 20-29
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1,  // 30-39
};

constexpr int kListenRcvBuf = 16384;
constexpr int kListenSndBuf = 2048;
constexpr uint32_t kRetryDelayMs = 1000;
constexpr uint32_t kNoBufferDelayMs = 100;
constexpr uint32_t kBaudChangeDelayMs = 50;

struct tLINUX_CB {
  std::atomic<int> sock{-1};  // tty or tunnel socket; -1 when closed
  tUSERIAL_CBACK p_cback = nullptr;
  uint8_t port = 0;
  tUSERIAL_OPEN_CFG open_cfg{};
  std::atomic<bool> bt_wake_asserted{false};
  std::atomic<bool> is_socket{false};  // the tunnel: writes must not raise SIGPIPE
  pthread_t read_thread{};
  bool read_thread_running = false;
};

tLINUX_CB linux_cb;
// Held across a whole USERIAL_Write and across the close of the descriptor
// (and its setting at open): a baud change closes and reopens the port in the
// stack task while the HCI task may be writing, and a write must never go on
// with a number the close released (another file may take it).
std::mutex port_mutex;
gki_buf_q Userial_in_q;
// Partly consumed buffer, taken off the queue. Read in the HCI task and
// freed by a close, which a baud change runs in the stack task: both hold
// the kernel lock while they touch it.
BT_HDR* p_userial_cur = nullptr;
int signal_fds[2] = {-1, -1};     // [0] read by the thread, [1] written by close
int listen_fd = -1;               // tunnel listener, kept across reopenings

bool create_signal_fds() {
  if (signal_fds[0] >= 0) return true;
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, signal_fds) < 0) {
    APPL_TRACE_ERROR("USERIAL: socketpair failed: %s", strerror(errno));
    signal_fds[0] = signal_fds[1] = -1;
    return false;
  }
  return true;
}

// Removes a wake byte that no thread consumed (a thread that ended on its own).
void drain_signal_fd() {
  if (signal_fds[0] < 0) return;
  uint8_t b;
  while (recv(signal_fds[0], &b, 1, MSG_DONTWAIT) > 0) {
  }
}

// Issues a controller-driver request on the descriptor. A descriptor without
// the driver (a pseudo-terminal, the tunnel socket) refuses it: that is logged
// and the caller goes on.
int userial_driver_ioctl(int fd, unsigned long request, void* arg) {
  if (fd < 0) return -1;
  int rc = ioctl(fd, request, arg);
  if (rc < 0)
    APPL_TRACE_DEBUG("USERIAL: driver ioctl 0x%04lx not served: %s", request, strerror(errno));
  return rc;
}

void userial_io_init_bt_wake(int fd) {
  userial_driver_ioctl(fd, USERIAL_IOCTL_BT_WAKE_ASSERT, nullptr);
  int state = 1;
  if (userial_driver_ioctl(fd, USERIAL_IOCTL_BT_WAKE_GET_ST, &state) == 0 && state == 0) {
    APPL_TRACE_DEBUG(
        "\n***userial_io_init_bt_wake(): Ooops, asserted BT_WAKE signal, but still got BT_WAKE state == to %d\n",
        state);
  }
  linux_cb.bt_wake_asserted = true;
}

int open_tty(const char* dev, speed_t speed, uint16_t fmt) {
  APPL_TRACE_DEBUG("%s opening %s", "USERIAL_Open", dev);
  int fd = open(dev, O_RDWR | O_NOCTTY);
  if (fd < 0) {
    APPL_TRACE_ERROR("%s unable to open %s", "USERIAL_Open", dev);
    return -1;
  }
  tcflush(fd, TCIOFLUSH);
  termios t{};
  tcgetattr(fd, &t);
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CSIZE | PARENB);
  t.c_cflag |= CS8 | CRTSCTS;
  if (fmt & USERIAL_STOPBITS_2)
    t.c_cflag |= CSTOPB;
  else
    t.c_cflag &= ~CSTOPB;
  tcsetattr(fd, TCSANOW, &t);
  tcflush(fd, TCIOFLUSH);
  cfsetospeed(&t, speed);
  cfsetispeed(&t, speed);
  tcsetattr(fd, TCSANOW, &t);
  userial_io_init_bt_wake(fd);
  return fd;
}

// A write to the tunnel socket whose peer has gone fails with EPIPE instead
// of ending the daemon with SIGPIPE.
ssize_t userial_write_fd(int fd, const uint8_t* p, size_t n, bool is_socket) {
  return is_socket ? send(fd, p, n, MSG_NOSIGNAL) : write(fd, p, n);
}

// Writes all n bytes to the tunnel socket; prints as it goes.
void write_n(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = userial_write_fd(fd, p, n, true);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        USERIAL_LOG_ERRNO("write");
        continue;
      }
      return;
    }
    if (w == 0) {
      USERIAL_LOG(ANDROID_LOG_ERROR, "ERR: write_n() 000000");
      USERIAL_LOG(ANDROID_LOG_INFO, "write_n 000000");
      return;
    }
    if (static_cast<size_t>(w) < n) {
      USERIAL_LOG(ANDROID_LOG_INFO, "write_n segmentation");
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// A kernel task that waits for a tunnel peer stops waiting once it is asked to
// stop; any other thread waits as long as it takes.
bool caller_may_wait() {
  uint8_t task = GKI_get_taskid();
  return task == GKI_INVALID_TASK || GKI_task_running(task);
}

int wsock_connect(const char* addr, uint16_t port) {
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      USERIAL_LOG_ERRNO("socket error");
      return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
      // Not a dotted address: nothing to connect to; the open retries.
      USERIAL_LOG(ANDROID_LOG_INFO, "Connecting to [%s:%d]", addr, port);
      errno = EINVAL;
      USERIAL_LOG_ERRNO("connect");
      close(fd);
      return -1;
    }
    USERIAL_LOG(ANDROID_LOG_INFO, "Connecting to [%s:%d]", addr, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      USERIAL_LOG(ANDROID_LOG_INFO, "Connected (%d)", fd);
      return fd;
    }
    USERIAL_LOG_ERRNO("connect");
    // A socket whose connect failed is not reused.
    close(fd);
    if (!caller_may_wait()) return -1;
    GKI_delay(kRetryDelayMs);
    if (!caller_may_wait()) return -1;
  }
}

int wsock_listen(uint16_t port) {
  USERIAL_LOG(ANDROID_LOG_INFO, "Starting listener");
  if (listen_fd < 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      USERIAL_LOG(ANDROID_LOG_ERROR, "Listener not created: listen fd %d", fd);
      return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int size = kListenRcvBuf;
    USERIAL_LOG(ANDROID_LOG_INFO, "setsockopt(SOL_SOCKET,SO_RCVBUF): %d", size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    size = kListenSndBuf;
    USERIAL_LOG(ANDROID_LOG_INFO, "setsockopt(SOL_SOCKET,SO_SNDBUF): %d", size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int got = 0;
    socklen_t size_n = sizeof got;
    int res = getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &size_n);
    USERIAL_LOG(ANDROID_LOG_INFO, "listen sock %d: SO_RCVBUF: %d, res: %d, size_n: %d", fd, got, res, static_cast<int>(size_n));
    size_n = sizeof got;
    res = getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &size_n);
    USERIAL_LOG(ANDROID_LOG_INFO, "listen sock %d: SO_SNDBUF: %d, res: %d, size_n: %d", fd, got, res, static_cast<int>(size_n));

    // The listener binds the loopback address unless a setting names another.
    char bind_addr[INET_ADDRSTRLEN + 1] = {};
    zml_cfg_get_hwtun_bind_addr(bind_addr, sizeof bind_addr);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, bind_addr, &sa.sin_addr) != 1) sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(fd, 1) < 0) {
      USERIAL_LOG_ERRNO("bind");
      close(fd);
      USERIAL_LOG(ANDROID_LOG_ERROR, "Listener not created: listen fd %d", -1);
      return -1;
    }
    listen_fd = fd;
  } else {
    USERIAL_LOG(ANDROID_LOG_INFO, "Listener already created");
  }
  // Wait for the peer in one-second steps, so a stopping HCI task is not held
  // in accept.
  for (;;) {
    pollfd pfd{listen_fd, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(kRetryDelayMs));
    if (r > 0) break;
    if (r < 0 && errno != EINTR) break;
    if (!caller_may_wait()) return -1;
  }
  int fd = accept(listen_fd, nullptr, nullptr);
  if (fd < 0) {
    USERIAL_LOG_ERRNO("accept");
    return -1;
  }
  USERIAL_LOG(ANDROID_LOG_INFO, "Connected (%d)", fd);
  return fd;
}

void* userial_read_thread(void*) {
  int fd = linux_cb.sock.load();
  int result = 0;
  for (;;) {
    BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_ACL_POOL_ID));
    if (!p_buf) {
      // While no buffer is free the stop request is still heard: the port's
      // close waits for this thread, and the stop must need no buffer.
      pollfd stop{signal_fds[0], POLLIN, 0};
      if (poll(&stop, 1, static_cast<int>(kNoBufferDelayMs)) > 0 && (stop.revents & POLLIN)) {
        uint8_t b;
        (void)!read(signal_fds[0], &b, 1);
        APPL_TRACE_DEBUG("userial_read_thread(): stop requested while no buffer was free, exiting");
        return nullptr;
      }
      APPL_TRACE_WARNING("userial_read_thread(): GKI_getbuf --- 0 no more buffers\n");
      continue;
    }
    // The read never runs past the buffer, whatever its pool's size.
    uint16_t room = static_cast<uint16_t>(GKI_get_buf_size(p_buf) - BT_HDR_SIZE);
    if (room > USERIAL_READ_MAX) room = USERIAL_READ_MAX;

    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    FD_SET(signal_fds[0], &fds);
    int maxfd = fd > signal_fds[0] ? fd : signal_fds[0];
    int n = select(maxfd + 1, &fds, nullptr, nullptr, nullptr);
    if (n < 0 && errno == EINTR) {
      GKI_freebuf(p_buf);
      continue;
    }
    if (n > 0 && FD_ISSET(signal_fds[0], &fds)) {
      APPL_TRACE_DEBUG("socket signaled");
      uint8_t b;
      (void)!read(signal_fds[0], &b, 1);
      APPL_TRACE_DEBUG("socket signal reseted");
      result = -1;
    } else if (n < 0) {
      APPL_TRACE_ERROR("select failed\n");
      result = 0;
    } else {
      p_buf->offset = 0;
      p_buf->layer_specific = 0;
      p_buf->event = 0;
      ssize_t r = read(fd, reinterpret_cast<uint8_t*>(p_buf + 1), room);
      if (r == 0) APPL_TRACE_DEBUG("read() returned 0!");
      result = static_cast<int>(r);
    }
    if (result >= 1) {
      p_buf->len = static_cast<uint16_t>(result);
      GKI_enqueue(&Userial_in_q, p_buf);
      ksv_hcisu_rx_ready();
      continue;
    }
    APPL_TRACE_DEBUG("my_read return size <=0:%d, exiting userial_read_thread", result);
    GKI_freebuf(p_buf);
    return nullptr;
  }
}

uint16_t userial_tunnel_port() {
  // A port given on the command line wins over the configuration property.
  if (bthwtun_port != BTHWTUN_DEFAULT_PORT) return bthwtun_port;
  int port = zml_cfg_get_hwtun_port();
  if (port <= 0 || port > 0xFFFF) return BTHWTUN_DEFAULT_PORT;
  return static_cast<uint16_t>(port);
}

void userial_change_rate(uint8_t baud) {
  USERIAL_LOG(ANDROID_LOG_INFO, "userial_change_rate: Closing UART Port");
  APPL_TRACE_DEBUG("userial_change_rate: Closing UART Port\n");
  USERIAL_Close(linux_cb.port);
  GKI_delay(kBaudChangeDelayMs);
  linux_cb.open_cfg.baud = baud;
  APPL_TRACE_DEBUG("userial_change_rate: Attempting to reopen the UART Port at 0x%08x\n",
                   static_cast<unsigned>(USERIAL_GetLineSpeed(baud)));
  APPL_TRACE_DEBUG("userial_change_rate: Attempting to reopen the UART Port at %i\n",
                   static_cast<int>(USERIAL_GetLineSpeed(baud)));
  tUSERIAL_OPEN_CFG cfg = linux_cb.open_cfg;
  USERIAL_Open(linux_cb.port, &cfg, linux_cb.p_cback);
}

}  // namespace

void USERIAL_Init(void*) {
  APPL_TRACE_DEBUG("USERIAL_Init");
  linux_cb.p_cback = nullptr;
  linux_cb.sock = -1;
  GKI_init_q(&Userial_in_q);
  p_userial_cur = nullptr;
}

void USERIAL_Open(uint8_t port, const tUSERIAL_OPEN_CFG* p_cfg, tUSERIAL_CBACK p_cback) {
  if (!p_cfg) return;
  APPL_TRACE_DEBUG("USERIAL_Open( port: %d, baud: %d", port, p_cfg->baud);
  if (port > MAX_SERIAL_PORT) {
    APPL_TRACE_ERROR("Port > MAX_SERIAL_PORT\n");
    return;
  }
  if (!USERIAL_BaudSupported(p_cfg->baud)) {
    APPL_TRACE_ERROR("USERIAL_Open: unsupported baud idx %i", p_cfg->baud);
    return;
  }
  const uint16_t fmt = p_cfg->fmt;
  const bool has_data_bits =
      fmt & (USERIAL_DATABITS_5 | USERIAL_DATABITS_6 | USERIAL_DATABITS_7 | USERIAL_DATABITS_8);
  const bool has_parity = fmt & (USERIAL_PARITY_NONE | USERIAL_PARITY_EVEN | USERIAL_PARITY_ODD);
  const bool has_stop = fmt & (USERIAL_STOPBITS_1 | USERIAL_STOPBITS_2);
  if (!has_data_bits || !has_parity || !has_stop) {
    APPL_TRACE_ERROR("USERIAL_Open: bad line format 0x%04x", fmt);
    return;
  }
  if (linux_cb.sock >= 0) {
    APPL_TRACE_WARNING("USERIAL_Open: port already open");
    return;
  }
  if (!create_signal_fds()) return;

  const char* dev = userial_dev;
  int fd;
  if (strcmp(dev, USERIAL_HWTUN_DEV) != 0) {
    fd = open_tty(dev, baud_to_userial_idx_tbl[p_cfg->baud], fmt);
    if (fd < 0) return;
  } else {
    APPL_TRACE_DEBUG("Connecting BT HW tunnel at %s\n", bthwtun_addr);
    for (;;) {
      fd = bthw_client_open(bthwtun_addr, userial_tunnel_port(), userial_baud_tbl[p_cfg->baud]);
      if (fd >= 0) break;
      if (!caller_may_wait()) {
        APPL_TRACE_ERROR("USERIAL_Open: tunnel not reached before the stop");
        return;
      }
      GKI_delay(kRetryDelayMs);
    }
  }
  {
    std::lock_guard<std::mutex> hold(port_mutex);
    linux_cb.is_socket = strcmp(dev, USERIAL_HWTUN_DEV) == 0;
    linux_cb.sock = fd;
  }
  linux_cb.p_cback = p_cback;
  linux_cb.port = port;
  linux_cb.open_cfg = *p_cfg;

  drain_signal_fd();
  if (pthread_create(&linux_cb.read_thread, nullptr, userial_read_thread, nullptr) != 0) {
    USERIAL_LOG(ANDROID_LOG_ERROR, "pthread_create failed!");
    linux_cb.read_thread_running = false;
  } else {
    linux_cb.read_thread_running = true;
    int policy;
    sched_param param{};
    if (pthread_getschedparam(linux_cb.read_thread, &policy, &param) == 0) {
      param.sched_priority = 90;
      pthread_setschedparam(linux_cb.read_thread, SCHED_FIFO, &param);
    }
  }
  APPL_TRACE_DEBUG("Leaving USERIAL_Open");
}

uint16_t USERIAL_Read(uint8_t, uint8_t* p_data, uint16_t len) {
  uint16_t copied = 0;
  GKI_disable();
  while (copied < len) {
    if (!p_userial_cur) {
      p_userial_cur = static_cast<BT_HDR*>(GKI_dequeue(&Userial_in_q));
      if (!p_userial_cur) break;
    }
    uint16_t take = len - copied;
    if (take > p_userial_cur->len) take = p_userial_cur->len;
    memcpy(p_data + copied, bt_hdr_payload(p_userial_cur), take);
    copied = static_cast<uint16_t>(copied + take);
    p_userial_cur->offset = static_cast<uint16_t>(p_userial_cur->offset + take);
    p_userial_cur->len = static_cast<uint16_t>(p_userial_cur->len - take);
    if (p_userial_cur->len == 0) {
      GKI_freebuf(p_userial_cur);
      p_userial_cur = nullptr;
    }
  }
  GKI_enable();
  return copied;
}

uint16_t USERIAL_Write(uint8_t, const uint8_t* p_data, uint16_t len) {
  std::lock_guard<std::mutex> hold(port_mutex);
  int fd = linux_cb.sock.load();
  const bool is_socket = linux_cb.is_socket.load();
  uint16_t done = 0;
  if (fd < 0) return 0;
  while (done < len) {
    ssize_t w = userial_write_fd(fd, p_data + done, len - done, is_socket);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      APPL_TRACE_WARNING("%s: len=%u ret=%d error=%d", "USERIAL_Write", static_cast<unsigned>(len - done),
                         static_cast<int>(w), errno);
      break;
    }
    if (w < len - done)
      APPL_TRACE_WARNING("%s: len=%u ret=%d error=%d", "USERIAL_Write", static_cast<unsigned>(len - done),
                         static_cast<int>(w), errno);
    if (w == 0) break;
    done = static_cast<uint16_t>(done + w);
  }
  return done;
}

void USERIAL_Close(uint8_t) {
  if (linux_cb.read_thread_running) {
    if (signal_fds[1] >= 0) {
      uint8_t b = 1;
      (void)!write(signal_fds[1], &b, 1);
    }
    int rc = pthread_join(linux_cb.read_thread, nullptr);
    if (rc != 0) APPL_TRACE_ERROR("pthread_join() FAILED: result: %d", rc);
    linux_cb.read_thread_running = false;
  }
  drain_signal_fd();
  APPL_TRACE_DEBUG("USERIAL_Close");
  {
    // Waits for a write in progress to finish first.
    std::lock_guard<std::mutex> hold(port_mutex);
    int fd = linux_cb.sock.exchange(-1);
    userial_driver_ioctl(fd, USERIAL_IOCTL_BT_WAKE_DEASSERT, nullptr);
    linux_cb.bt_wake_asserted = false;
    if (fd >= 0 && close(fd) < 0) USERIAL_LOG_ERRNO("close");
  }
  GKI_disable();
  if (p_userial_cur) {
    GKI_freebuf(p_userial_cur);
    p_userial_cur = nullptr;
  }
  while (void* p = GKI_dequeue(&Userial_in_q)) GKI_freebuf(p);
  GKI_enable();
}

void USERIAL_Ioctl(uint8_t port, uint8_t op, tUSERIAL_IOCTL_DATA* p_data) {
  if (op == USERIAL_OP_BAUD_WR) {
    if (!p_data) return;
    APPL_TRACE_DEBUG("USERIAL_Ioctl: Received USERIAL_OP_BAUD_WR on port: %d, ioctl baud%i\n", port,
                     p_data->baud);
    linux_cb.port = port;
    userial_change_rate(p_data->baud);  // the close and the open take the port lock
    return;
  }
  // The driver requests below act on the open descriptor: a close cannot
  // release it under them.
  std::lock_guard<std::mutex> hold(port_mutex);
  int fd = linux_cb.sock.load();
  switch (op) {
    case USERIAL_OP_SCO_UP:
    case USERIAL_OP_SCO_DOWN: {
      if (!p_data) return;
      const bool up = op == USERIAL_OP_SCO_UP;
      APPL_TRACE_DEBUG(up ? "USERIAL_Ioctl: Received USERIAL_OP_SCO_UP ioctl\n"
                          : "USERIAL_Ioctl: Received USERIAL_OP_SCO_DOWN ioctl\n");
      struct __attribute__((packed)) {
        uint16_t handle;
        uint8_t route;
      } arg{p_data->sco_handle, up ? USERIAL_SCO_ROUTE_UP : USERIAL_SCO_ROUTE_DOWN};
      userial_driver_ioctl(fd, up ? USERIAL_IOCTL_SCO_UP : USERIAL_IOCTL_SCO_DOWN, &arg);
      break;
    }
    case USERIAL_IO_BT_WAKE_ASSERT:
      if (!linux_cb.bt_wake_asserted.exchange(true)) {
        USERIAL_LOG(ANDROID_LOG_INFO, "##### USERIAL_Ioctl: BT_Wake, USERIAL_IO_BT_WAKE_ASSERT ####");
        userial_driver_ioctl(fd, USERIAL_IOCTL_BT_WAKE_ASSERT, nullptr);
      }
      break;
    case USERIAL_IO_BT_WAKE_DEASSERT:
      if (linux_cb.bt_wake_asserted.exchange(false)) {
        USERIAL_LOG(ANDROID_LOG_INFO, "##### USERIAL_Ioctl: BT_Sleep, USERIAL_IO_BT_WAKE_DEASSERT ####");
        userial_driver_ioctl(fd, USERIAL_IOCTL_BT_WAKE_DEASSERT, nullptr);
      }
      break;
    case USERIAL_IO_BT_WAKE_GET_ST: {
      int state = 0;
      if (userial_driver_ioctl(fd, USERIAL_IOCTL_BT_WAKE_GET_ST, &state) == 0)
        linux_cb.bt_wake_asserted = state != 0;
      if (p_data)
        p_data->value = linux_cb.bt_wake_asserted ? 1 : 0;
      else {
        USERIAL_LOG(ANDROID_LOG_ERROR, "USERIAL_Ioctl: USERIAL_IO_BT_WAKE_GET_ST: no place for the result");
      }
      break;
    }
    default:
      break;
  }
}

void userial_close_port() { USERIAL_Close(linux_cb.port); }

uint32_t USERIAL_GetLineSpeed(uint8_t baud) { return baud < USERIAL_NUM_BAUDS ? userial_baud_tbl[baud] : 0; }

uint8_t USERIAL_Feature(uint8_t feature) {
  return feature < USERIAL_NUM_FEATURES ? USERIAL_Feature_tbl[feature] : 0;
}

void USERIAL_ReadBuf(uint8_t, BT_HDR**) {}
BOOLEAN USERIAL_WriteBuf(uint8_t, BT_HDR*) { return 0; }

BOOLEAN USERIAL_IsOpen() { return linux_cb.sock.load() >= 0; }

int bthw_client_open(const char* addr, uint16_t port, uint32_t baud) {
  if (!addr) return -1;
  USERIAL_LOG(ANDROID_LOG_INFO, "bthw_client_open :: (%s:%d) @ %d baud", addr, port, static_cast<int>(baud));
  int fd = strcmp(addr, BTHWTUN_LISTEN_ADDR) == 0 ? wsock_listen(port) : wsock_connect(addr, port);
  if (fd < 0) return fd;
  const uint8_t rate[4] = {static_cast<uint8_t>(baud), static_cast<uint8_t>(baud >> 8),
                           static_cast<uint8_t>(baud >> 16), static_cast<uint8_t>(baud >> 24)};
  write_n(fd, rate, sizeof rate);
  return fd;
}

void UTIMER_Init(void*) {}
void UTIMER_Start(uint8_t, uint32_t) {}
void UTIMER_Stop(uint8_t) {}
void UTIMER_Read(uint8_t, uint32_t* p_out) {
  if (p_out) *p_out = 0;
}
uint8_t UTIMER_Feature() { return 0; }
