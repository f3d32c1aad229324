// The BtPort tty devices: the handset's driver, or a pseudo-terminal per
// port with the modem lines on a control socket beside it.
#include "platform/btport_dev.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/log.h"

namespace {

constexpr const char* kTag = "BTAPP_DG:";
constexpr int kMaxPorts = 2;

// A slot is in use while master is not -1. Its fields are filled together at the end of open_pty,
// under g_mutex, and reset together by btport_dev_release; master itself belongs to the caller of
// btport_dev_open.
struct PtyPort {
  int master = -1;
  int slave = -1;        // held so the master never sees a hang-up before a user opens the tty
  int listen_fd = -1;    // control socket
  int client_fd = -1;    // its one connected user
  std::string link;      // where the slave is linked
  std::string ctl_path;  // the control socket's path
  std::string line;      // partial line from the user
  // One event is kept at a time: a new line replaces an unanswered one. btport_dev_answer clears
  // it, while reading it does not.
  bool has_event = false;
  tBTPORT_EVENT event{};
};

// Guards g_ports, g_root and the thread's start state. It is not recursive, so it must not be held
// while g_notify runs.
std::mutex g_mutex;
PtyPort g_ports[kMaxPorts];
std::string g_root;  // prefix of node paths (tests)
void (*g_notify)(int) = nullptr;
pthread_t g_thread;
bool g_thread_running = false;
// Atomic because notify_thread tests it without g_mutex.
std::atomic<bool> g_stop{false};
int g_wake = -1;
int g_sig_pipe[2] = {-1, -1};  // kernel backend: descriptors named by SIGUSR1

#define BTPORT_LOG(prio, ...) __android_log_print(prio, kTag, __VA_ARGS__)

std::string node_path(const char* node) { return g_root + node; }

void wake() {
  if (g_wake >= 0) {
    const uint64_t one = 1;
    (void)!write(g_wake, &one, sizeof(one));
  }
}

// SIGUSR1 of the kernel driver: the descriptor that signalled goes to the
// notification thread; nothing else happens in signal context.
void sig_port_status_handler(int, siginfo_t* info, void*) {
  if (g_sig_pipe[1] >= 0) {
    const int fd = info->si_fd;
    const int saved = errno;
    (void)!write(g_sig_pipe[1], &fd, sizeof(fd));
    errno = saved;
  }
}

// Also picks the backend: a descriptor without a slot gives null, and the event calls then go to
// the driver's ioctls.
PtyPort* port_of(int fd) {
  for (auto& p : g_ports)
    if (p.master >= 0 && p.master == fd) return &p;
  return nullptr;
}

void close_client(PtyPort& p) {
  if (p.client_fd >= 0) close(p.client_fd);
  p.client_fd = -1;
  p.line.clear();
}

// One line from the control socket's user; true when it made an event.
bool parse_line(PtyPort& p, const std::string& l) {
  if (l.rfind("lines ", 0) == 0) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(l.c_str() + 6, &end, 0);
    if (end == l.c_str() + 6 || v > 0xFFFF) return false;
    p.event = {BTPORT_EVT_MODEM_CTRL, static_cast<uint16_t>(v)};
    p.has_event = true;
    return true;
  }
  if (l == "status") {
    p.event = {BTPORT_EVT_MODEM_STATUS_REQ, 0};
    p.has_event = true;
    return true;
  }
  return false;
}

void* notify_thread(void*) {
  while (!g_stop.load()) {
    pollfd fds[2 + 2 * kMaxPorts];
    int n = 0;
    fds[n++] = {g_wake, POLLIN, 0};
    fds[n++] = {g_sig_pipe[0], POLLIN, 0};
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      for (auto& p : g_ports) {
        // A free slot or a port without a user puts -1 here, which poll ignores. The entry still
        // keeps its place, so port i is found at 2 + 2 * i and 3 + 2 * i below.
        fds[n++] = {p.listen_fd, POLLIN, 0};
        fds[n++] = {p.client_fd, POLLIN, 0};
      }
    }
    // The mutex is not held while waiting, otherwise opening or releasing a port would block until
    // something arrived. After EINTR the revents are still 0, and the pass does nothing.
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0 && errno != EINTR) break;
    if (g_stop.load()) break;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!read(g_wake, &v, sizeof(v));
    }
    int ready[2 * kMaxPorts + 8];
    int nready = 0;
    if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) {
      int fd;
      // The pipe does not block, so an empty one ends the loop. At most 8 are taken per pass; the
      // rest stay in the pipe and wake the next poll.
      while (nready < 8 && read(g_sig_pipe[0], &fd, sizeof(fd)) == static_cast<ssize_t>(sizeof(fd)))
        ready[nready++] = fd;
    }
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      for (int i = 0; i < kMaxPorts; ++i) {
        PtyPort& p = g_ports[i];
        const pollfd& lf = fds[2 + 2 * i];
        const pollfd& cf = fds[3 + 2 * i];
        // The port may have been released or reopened while poll waited, so a result counts only
        // if the slot still holds the polled descriptor.
        if (lf.fd >= 0 && lf.fd == p.listen_fd && (lf.revents & POLLIN)) {
          const int c = accept4(p.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            // The new user was accepted before the old one is closed, so its descriptor has a
            // different number and the old user's poll result fails the test below.
            close_client(p);  // the newest user of the port is the one served
            p.client_fd = c;
          }
        }
        if (cf.fd >= 0 && cf.fd == p.client_fd && (cf.revents & (POLLIN | POLLHUP | POLLERR))) {
          char buf[128];
          const ssize_t r = read(p.client_fd, buf, sizeof(buf));
          if (r <= 0) {
            close_client(p);
            continue;
          }
          p.line.append(buf, static_cast<size_t>(r));
          if (p.line.size() > 256) p.line.erase(0, p.line.size() - 256);  // a user that never ends a line
          size_t eol;
          // A read may hold several lines or part of one: "status\nlin" makes one event and keeps
          // "lin" for the next read.
          while ((eol = p.line.find('\n')) != std::string::npos) {
            std::string l = p.line.substr(0, eol);
            p.line.erase(0, eol + 1);
            if (!l.empty() && l.back() == '\r') l.pop_back();
            if (parse_line(p, l) && nready < static_cast<int>(sizeof(ready) / sizeof(ready[0])))
              ready[nready++] = p.master;
          }
        }
      }
    }
    // Called without the mutex, because btport_dev_get_event and btport_dev_answer take it and
    // would deadlock if the callback used them.
    for (int i = 0; i < nready; ++i)
      if (g_notify != nullptr) g_notify(ready[i]);
  }
  return nullptr;
}

void start_thread() {
  if (g_thread_running) return;
  // Cleared here so that the thread can be started again after btport_dev_shutdown; the eventfd
  // and pipe of an earlier start are reused.
  g_stop = false;
  if (g_wake < 0) g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_sig_pipe[0] < 0 && pipe2(g_sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_sig_pipe[0] = g_sig_pipe[1] = -1;
  if (pthread_create(&g_thread, nullptr, notify_thread, nullptr) == 0) g_thread_running = true;
}

int open_kernel(const char* node) {
  const int fd = open(node, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct sigaction sa{};
  sa.sa_sigaction = sig_port_status_handler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGUSR1);
  if (sigaction(SIGUSR1, &sa, nullptr) != 0) {
    BTPORT_LOG(ANDROID_LOG_ERROR, "sigaction error");
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETOWN, getpid());
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC);
  // Choosing the signal through F_SETSIG, together with SA_SIGINFO, makes the kernel fill in
  // si_fd, which the handler passes on.
  fcntl(fd, F_SETSIG, SIGUSR1);
  return fd;
}

// The place a node's link goes: the node itself, or where its symbolic link
// points (relative to the node's folder).
std::string link_place(const std::string& node) {
  // With node "/dev/BtPort0", a target "../data/p0" gives "/dev/../data/p0", and "/data/p0" gives
  // g_root + "/data/p0". A node that is missing or is no link makes readlink fail and is used
  // itself.
  char target[256];
  const ssize_t n = readlink(node.c_str(), target, sizeof(target) - 1);
  if (n <= 0) return node;
  target[n] = '\0';
  if (target[0] == '/') return g_root + target;
  return node.substr(0, node.rfind('/') + 1) + target;
}

int open_pty(const char* node) {
  const int idx = std::strcmp(node, BTPORT_DUN_NODE) == 0 ? 0 : 1;
  PtyPort& p = g_ports[idx];
  if (p.master >= 0) return -1;  // already redirected
  const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) {
    BTPORT_LOG(ANDROID_LOG_ERROR, "btport: no pseudo-terminal (%s)", std::strerror(errno));
    return -1;
  }
  char name[64];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof(name)) != 0) {
    close(m);
    return -1;
  }
  const int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    BTPORT_LOG(ANDROID_LOG_ERROR, "btport: cannot open %s (%s)", name, std::strerror(errno));
    close(m);
    return -1;
  }
  // Raw mode stops the line discipline from echoing, translating or gathering lines, so the
  // connection's bytes pass unchanged.
  termios t{};
  if (tcgetattr(s, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
  }
  const std::string place = link_place(node_path(node));
  unlink(place.c_str());
  if (symlink(name, place.c_str()) != 0) {
    BTPORT_LOG(ANDROID_LOG_ERROR, "btport: cannot link %s (%s)", place.c_str(), std::strerror(errno));
    close(s);
    close(m);
    return -1;
  }
  const std::string ctl = place + ".ctl";
  unlink(ctl.c_str());
  const int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: with Linux's 108-byte sun_path, 107 characters
  // are the most that fit.
  if (l < 0 || ctl.size() >= sizeof(a.sun_path)) {
    if (l >= 0) close(l);
    unlink(place.c_str());
    close(s);
    close(m);
    return -1;
  }
  std::memcpy(a.sun_path, ctl.c_str(), ctl.size() + 1);
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(l, 2) != 0) {
    close(l);
    unlink(place.c_str());
    close(s);
    close(m);
    return -1;
  }
  // The tty and its control socket are for the phone's own users (the
  // daemon's user and group).
  chmod(ctl.c_str(), 0660);
  p.master = m;
  p.slave = s;
  p.listen_fd = l;
  p.link = place;
  p.ctl_path = ctl;
  p.has_event = false;
  BTPORT_LOG(ANDROID_LOG_INFO, "btport: %s linked to pseudo-terminal %s (fd %d)", place.c_str(), name, m);
  return m;
}

}  // namespace

int btport_parse_major(FILE* f) {
  if (f == nullptr) return -1;
  char line[80];
  bool in_char = false;
  while (std::fgets(line, 79, f) != nullptr) {
    if (!in_char) {
      if (std::strncmp(line, "Character", 9) == 0) in_char = true;
      continue;
    }
    int major = 0;
    char name[32] = {};
    // After "Character devices:", a line "250 BtPort" gives 250. Lines without a leading number
    // fail the sscanf and are passed over.
    if (std::sscanf(line, "%d %31s", &major, name) == 2 && std::strcmp(name, BTPORT_DRIVER_NAME) == 0) return major;
  }
  return -1;
}

int get_major_number(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  const int major = btport_parse_major(f);
  std::fclose(f);
  return major;
}

void create_dev_nodes() {
  BTPORT_LOG(ANDROID_LOG_INFO, "Creating device nodes...");
  const struct {
    const char* node;
    int minor;
  } nodes[] = {{BTPORT_DUN_NODE, BTPORT_DUN_MINOR}, {BTPORT_SPP_NODE, BTPORT_SPP_MINOR}};
  for (const auto& n : nodes) {
    const int major = get_major_number();
    if (major < 0) {
      BTPORT_LOG(ANDROID_LOG_INFO, "btport_create_node: invalid btport major %d", major);
      continue;
    }
    BTPORT_LOG(ANDROID_LOG_INFO, "btport_create_node: found btport major %d", major);
    const std::string path = node_path(n.node);
    // 0x2180 is S_IFCHR with mode 0600. The device number holds the major above the low 8 bits:
    // major 250 and minor 1 give 64001.
    if (mknod(path.c_str(), 0x2180, static_cast<dev_t>(major * 256 + n.minor)) == 0) {
      BTPORT_LOG(ANDROID_LOG_INFO, "Created device node %s", path.c_str());
      if (chown(path.c_str(), 0, 0) != 0) BTPORT_LOG(ANDROID_LOG_WARN, "btport: chown %s failed", path.c_str());
    }
  }
}

bool btport_dev_kernel() { return get_major_number() >= 0; }

int btport_dev_open(const char* node) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Started before the node is opened, so that the pipe has been set up by the time open_kernel
  // turns on the signal.
  start_thread();
  return btport_dev_kernel() ? open_kernel(node_path(node).c_str()) : open_pty(node);
}

void btport_dev_release(int fd, int* tty_side) {
  if (tty_side != nullptr) *tty_side = -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  PtyPort* p = port_of(fd);
  if (p == nullptr) return;
  close_client(*p);
  if (p->listen_fd >= 0) close(p->listen_fd);
  if (tty_side != nullptr)
    *tty_side = p->slave;
  else if (p->slave >= 0)
    close(p->slave);
  unlink(p->ctl_path.c_str());
  unlink(p->link.c_str());
  *p = PtyPort{};
  // The thread may still be polling descriptors closed here, so it has to build its list again.
  wake();
}

int btport_dev_get_event(int fd, tBTPORT_EVENT* ev) {
  std::lock_guard<std::mutex> lock(g_mutex);
  PtyPort* p = port_of(fd);
  if (p == nullptr) return ioctl(fd, BTPORT_IOCTL_GET_EVENT, ev) < 0 ? -1 : 0;
  if (!p->has_event) return -1;
  *ev = p->event;
  return 0;
}

int btport_dev_answer(int fd, const tBTPORT_STATUS* st) {
  std::lock_guard<std::mutex> lock(g_mutex);
  PtyPort* p = port_of(fd);
  if (p == nullptr) return ioctl(fd, BTPORT_IOCTL_STATUS, st) < 0 ? -1 : 0;
  if (!p->has_event) return -1;
  char line[32];
  if (p->event.type == BTPORT_EVT_MODEM_CTRL)
    std::snprintf(line, sizeof(line), "ok\n");
  else if (st->valid)
    std::snprintf(line, sizeof(line), "status 0x%02x\n", static_cast<unsigned>(st->status & 0xFF));
  else
    std::snprintf(line, sizeof(line), "status none\n");
  // The event counts as answered even when its user has gone, so it is not reported again.
  p->has_event = false;
  if (p->client_fd < 0) return -1;
  const size_t len = std::strlen(line);
  // MSG_NOSIGNAL turns a write to a closed socket into an error instead of SIGPIPE, which would
  // end the process by default.
  return send(p->client_fd, line, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len) ? 0 : -1;
}

void btport_dev_set_notify(void (*notify)(int fd)) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_notify = notify;
}

void btport_dev_shutdown() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_thread_running) return;
    g_stop = true;
    wake();
  }
  // Joined without the mutex, since the thread may need it to reach the g_stop test.
  pthread_join(g_thread, nullptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_thread_running = false;
}

void btport_dev_set_root(const char* root) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_root = root != nullptr ? root : "";
}
