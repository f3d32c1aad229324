// The PPP helper of the dial-up PPP mode, run by the daemon as
//   tzel_bt_helper pppd LOCAL:REMOTE [DATA-SOCKET-NAME]
// With a data socket name the PPP data goes over that framework data socket
// (abstract namespace); without one, over the dial-up BtPort tty
// "/dev/BtPort0".
//
// Where the kernel offers /dev/ppp and Debian's pppd is installed, the helper
// connects the data channel to pppd's standard input and output and becomes
// pppd. Elsewhere it stands in for the daemon: it answers each LCP
// Configure-Request with a Configure-Ack of the same options and each
// Terminate-Request with a Terminate-Ack, and keeps a record of what it was
// given and what it carried in a file beside its own executable
// ("<path>.rec"): its arguments, its environment, its open descriptors, which
// daemon ran, and every frame both ways. When a file "<path>.ignore-term"
// exists beside it, it stands for a daemon that hangs: it ignores SIGTERM and
// does nothing more until it is killed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/local_socket.h"
#include "ppp_hdlc.h"

extern char** environ;

namespace {

volatile sig_atomic_t g_term = 0;
void on_term(int) { g_term = 1; }

FILE* g_rec = nullptr;

void rec(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void rec(const char* fmt, ...) {
  if (!g_rec) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(g_rec, fmt, ap);
  va_end(ap);
  std::fputc('\n', g_rec);
  std::fflush(g_rec);
}

std::string hex(const std::vector<uint8_t>& v) {
  std::string s;
  char b[4];
  for (uint8_t c : v) {
    std::snprintf(b, sizeof(b), "%02x", c);
    s += b;
  }
  return s;
}

void record_fds(int skip) {
  std::string list;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  const int dfd = dirfd(d);
  std::vector<int> fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == dfd || fd == skip) continue;
    fds.push_back(fd);
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) list += " " + std::to_string(fd);
  rec("fds:%s", list.c_str());
}

int connect_data(const char* name) {
  // The daemon set the data listener up when the connection opened; a short
  // retry covers a listener that is still being armed.
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    const int fd = socket_local_client(name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    if (fd >= 0) return fd;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 10 || g_term) return -1;
    usleep(50 * 1000);
  }
}

bool write_all(int fd, const std::vector<uint8_t>& v) {
  size_t off = 0;
  while (off < v.size()) {
    const ssize_t w = write(fd, v.data() + off, v.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

[[noreturn]] void run_pppd(const char* addrs, const char* sock) {
  rec("daemon: pppd");
  const char* tty = "/dev/BtPort0";
  if (sock) {
    const int fd = connect_data(sock);
    if (fd < 0) {
      rec("data channel: cannot connect to %s: %s", sock, std::strerror(errno));
      _exit(1);
    }
    dup2(fd, 0);
    dup2(fd, 1);
    if (fd > 1) close(fd);
    const char* args[] = {"pppd", "notty", "nodetach", addrs, nullptr};
    execv("/usr/sbin/pppd", const_cast<char* const*>(args));
  } else {
    const char* args[] = {"pppd", tty, "nodetach", addrs, nullptr};
    execv("/usr/sbin/pppd", const_cast<char* const*>(args));
  }
  rec("daemon: pppd did not start: %s", std::strerror(errno));
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  char exe[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n > 0) {
    const std::string path = std::string(exe, static_cast<size_t>(n)) + ".rec";
    g_rec = std::fopen(path.c_str(), "a");
  }
  for (int i = 0; i < argc; ++i) rec("argv[%d]: %s", i, argv[i]);
  for (char** e = environ; e && *e; ++e) rec("env: %s", *e);
  record_fds(g_rec ? fileno(g_rec) : -1);
  if (argc < 3 || std::strcmp(argv[1], "pppd") != 0) {
    rec("usage: tzel_bt_helper pppd LOCAL:REMOTE [DATA-SOCKET-NAME]");
    return 2;
  }
  const char* addrs = argv[2];
  const char* sock = argc > 3 ? argv[3] : nullptr;

  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  if (n > 0 && access((std::string(exe, static_cast<size_t>(n)) + ".ignore-term").c_str(), F_OK) == 0) {
    signal(SIGTERM, SIG_IGN);
    rec("ignoring SIGTERM");
    for (;;) pause();
  }

  if (access("/dev/ppp", R_OK | W_OK) == 0 && access("/usr/sbin/pppd", X_OK) == 0) run_pppd(addrs, sock);

  rec("daemon: stand-in (no /dev/ppp or no /usr/sbin/pppd)");
  const int fd = sock ? connect_data(sock) : open("/dev/BtPort0", O_RDWR | O_NOCTTY);
  if (fd < 0) {
    rec("data channel: cannot open %s: %s", sock ? sock : "/dev/BtPort0", std::strerror(errno));
    return 1;
  }
  rec("data channel: %s", sock ? sock : "/dev/BtPort0");

  zml::ppp::Deframer deframer;
  uint8_t buf[4096];
  while (!g_term) {
    pollfd pfd{fd, POLLIN, 0};
    const int r = poll(&pfd, 1, 200);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    const ssize_t got = read(fd, buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      rec("data channel closed");
      return 0;
    }
    std::vector<zml::ppp::Frame> frames;
    deframer.feed(buf, static_cast<size_t>(got), &frames);
    for (const auto& f : frames) {
      rec("frame: protocol %04x info %s fcs %s", f.protocol, hex(f.info).c_str(), f.fcs_ok ? "ok" : "bad");
      if (!f.fcs_ok || f.protocol != zml::ppp::kProtoLcp || f.info.size() < 4) continue;
      const uint8_t code = f.info[0];
      const uint8_t id = f.info[1];
      const std::vector<uint8_t> options(f.info.begin() + 4, f.info.end());
      if (code == zml::ppp::kLcpConfigureRequest) {
        write_all(fd, zml::ppp::lcp_frame(zml::ppp::kLcpConfigureAck, id, options));
        rec("sent: Configure-Ack id %u", id);
      } else if (code == zml::ppp::kLcpTerminateRequest) {
        write_all(fd, zml::ppp::lcp_frame(zml::ppp::kLcpTerminateAck, id, {}));
        rec("sent: Terminate-Ack id %u", id);
      }
    }
  }
  rec("stopped by SIGTERM");
  return 0;
}
