// A flood of connections from another local user, for tests of the
// framework-interface sockets (a server-level test and a phone's daemon).
#pragma once

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace zml::test {

// A local process of another user that connects to a framework-interface
// socket over and over for the given time, closing each connection at once
// (in the given network namespace, else in this process's). The number of
// connections it made comes back when it ends.
class ConnFlood {
 public:
  ConnFlood(int port, uid_t uid, int duration_ms, int netns_fd = -1) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const int n = std::snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "tzel.bt.zmlif.%d", port);
    const socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    if (pipe(result_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only system calls in the child of a threaded process.
      close(result_[0]);
      if (netns_fd >= 0 && setns(netns_fd, CLONE_NEWNET) != 0) _exit(2);
      if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, uid, uid, uid) != 0 ||
          syscall(SYS_setresuid, uid, uid, uid) != 0)
        _exit(2);
      timespec end;
      clock_gettime(CLOCK_MONOTONIC, &end);
      end.tv_sec += duration_ms / 1000;
      uint64_t made = 0;
      for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) break;
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) _exit(3);
        const timeval limit{1, 0};  // a connect waiting for room in the backlog gives up
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        if (connect(s, reinterpret_cast<const sockaddr*>(&addr), alen) == 0) ++made;
        close(s);
      }
      const ssize_t w = write(result_[1], &made, sizeof(made));
      _exit(w == sizeof(made) ? 0 : 4);
    }
    close(result_[1]);
    result_[1] = -1;
  }
  ~ConnFlood() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (result_[0] >= 0) close(result_[0]);
  }
  bool started() const { return pid_ > 0; }
  bool running() const {
    int st;
    return pid_ > 0 && waitpid(pid_, &st, WNOHANG) == 0;
  }
  // The connections it made, once it has ended by itself (-1: it did not
  // end within the limit, or failed).
  int64_t wait(int limit_ms) {
    pollfd p{result_[0], POLLIN, 0};
    uint64_t made = 0;
    if (poll(&p, 1, limit_ms) != 1 || read(result_[0], &made, sizeof(made)) != sizeof(made)) return -1;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? static_cast<int64_t>(made) : -1;
  }

 private:
  pid_t pid_ = -1;
  int result_[2] = {-1, -1};
};

}  // namespace zml::test
