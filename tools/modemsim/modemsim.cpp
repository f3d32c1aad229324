// zml-modemsim: a cellular modem's data resource as seen through the modem
// datagram link, on an AF_UNIX datagram socket. In command mode it answers
// each AT command line (ended by CR or LF) with a result; a dial answers with
// a CONNECT result carrying a speed and switches to data mode, in which every
// datagram is echoed to its sender unchanged, until a datagram of "+++"
// alone returns to command mode. Every datagram both ways is written to the
// log file, one line each ("< " received, "> " sent, printable text as it
// stands, other bytes as \xNN), so that tests can read what the modem saw.
//
//   zml-modemsim --socket PATH [--log FILE] [--connect TEXT]
//                [--burst COUNT SIZE] [--stdin-owner]
//
// --connect gives the dial's result text (default "CONNECT 7200000").
// --burst makes a dial also send COUNT data datagrams of SIZE bytes each
// (bytes 0, 1, 2, ... modulo 251) right after the CONNECT result.
// --stdin-owner ends the simulator when its standard input reaches its end
// (the pipe of the program that started it closed).
// The socket file is made writable by everyone (the daemon runs as its own
// user) and removed at SIGTERM or SIGINT.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

FILE* g_log = nullptr;

void log_datagram(char dir, const uint8_t* p, size_t n) {
  if (!g_log) return;
  std::string line(1, dir);
  line += ' ';
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      line += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      line += hex;
    }
  }
  std::fprintf(g_log, "%s\n", line.c_str());
  std::fflush(g_log);
}

struct Modem {
  int fd = -1;
  bool data_mode = false;
  std::string line;  // command text not yet ended
  std::string connect_text = "CONNECT 7200000";
  int burst_count = 0;
  int burst_size = 0;
  sockaddr_un peer{};
  socklen_t peer_len = 0;

  void send(const uint8_t* p, size_t n) {
    if (sendto(fd, p, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer), peer_len) < 0) {
      std::fprintf(stderr, "zml-modemsim: sendto: %s\n", std::strerror(errno));
      return;
    }
    log_datagram('>', p, n);
  }
  void send(const std::string& s) { send(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

  void command(std::string cmd) {
    while (!cmd.empty() && (cmd.back() == ' ')) cmd.pop_back();
    if (cmd.empty()) return;
    std::string up;
    for (char c : cmd) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (up.compare(0, 2, "AT") != 0) {
      send("\r\nERROR\r\n");
      return;
    }
    if (up.compare(0, 3, "ATD") == 0) {
      send("\r\n" + connect_text + "\r\n");
      data_mode = true;
      for (int i = 0; i < burst_count; ++i) {
        std::vector<uint8_t> d(static_cast<size_t>(burst_size));
        for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>((k + static_cast<size_t>(i)) % 251);
        send(d.data(), d.size());
      }
      return;
    }
    if (up == "ATI") {
      send("\r\nzml modem simulator\r\n\r\nOK\r\n");
      return;
    }
    send("\r\nOK\r\n");
  }

  void datagram(const uint8_t* p, size_t n) {
    log_datagram('<', p, n);
    if (data_mode) {
      if (n == 3 && std::memcmp(p, "+++", 3) == 0) {
        data_mode = false;
        send("\r\nOK\r\n");
        return;
      }
      send(p, n);
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      const char c = static_cast<char>(p[i]);
      if (c == '\r' || c == '\n') {
        std::string cmd;
        cmd.swap(line);
        command(cmd);
        if (data_mode) return;  // the rest of a dial's datagram is not commands
      } else if (line.size() < 512) {
        line += c;
      }
    }
  }
};

void usage() {
  std::fprintf(stderr,
               "usage: zml-modemsim --socket PATH [--log FILE] [--connect TEXT] [--burst COUNT SIZE] [--stdin-owner]\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = nullptr;
  const char* log_path = nullptr;
  bool stdin_owner = false;
  Modem m;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      path = argv[++i];
    } else if (a == "--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else if (a == "--connect" && i + 1 < argc) {
      m.connect_text = argv[++i];
    } else if (a == "--stdin-owner") {
      stdin_owner = true;
    } else if (a == "--burst" && i + 2 < argc) {
      m.burst_count = std::atoi(argv[++i]);
      m.burst_size = std::atoi(argv[++i]);
      if (m.burst_count < 0 || m.burst_size < 1 || m.burst_size > 65000) {
        usage();
        return 2;
      }
    } else {
      usage();
      return 2;
    }
  }
  if (!path) {
    usage();
    return 2;
  }
  if (log_path) {
    g_log = std::fopen(log_path, "a");
    if (!g_log) {
      std::fprintf(stderr, "zml-modemsim: %s: %s\n", log_path, std::strerror(errno));
      return 1;
    }
  }
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof(sun.sun_path)) {
    std::fprintf(stderr, "zml-modemsim: socket path too long\n");
    return 2;
  }
  std::strcpy(sun.sun_path, path);
  m.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m.fd < 0) {
    std::perror("zml-modemsim: socket");
    return 1;
  }
  unlink(path);
  if (bind(m.fd, reinterpret_cast<const sockaddr*>(&sun), sizeof(sun)) < 0) {
    std::fprintf(stderr, "zml-modemsim: bind %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  chmod(path, 0666);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::printf("zml-modemsim: listening on %s\n", path);
  std::fflush(stdout);

  std::vector<uint8_t> buf(65536);
  while (!g_stop) {
    pollfd pfd[2] = {{m.fd, POLLIN, 0}, {stdin_owner ? 0 : -1, POLLIN, 0}};
    const int n = poll(pfd, 2, 200);
    if (n <= 0) continue;
    if (pfd[1].revents) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
    if (!pfd[0].revents) continue;
    sockaddr_un from{};
    socklen_t from_len = sizeof(from);
    const ssize_t got = recvfrom(m.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "zml-modemsim: recvfrom: %s\n", std::strerror(errno));
      break;
    }
    m.peer = from;
    m.peer_len = from_len;
    m.datagram(buf.data(), static_cast<size_t>(got));
  }
  unlink(path);
  if (g_log) std::fclose(g_log);
  return 0;
}
