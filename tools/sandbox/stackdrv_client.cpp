// The test side of the stack driver and of the air's peer programs. A
// driver is reached through its local socket; its greeting tells a live
// driver from a socket file an earlier run left. Event lines are read into a
// list that each wait searches; a line that matched once is taken, so two
// waits for the same event see two lines, and every wait ends at its
// deadline. A peer program is started with a control socket and ends with
// the test process.
#include "tools/sandbox/stackdrv_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace zml::rig {
namespace {

// Deadlines in this file are absolute readings of this steady clock, so setting the wall clock
// cannot stretch or cut a wait, and nested waits can share one budget.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Makes one attempt and returns a descriptor the caller must close, or -1. Callers treat -1 as
// "not yet" and retry until their own deadline.
int try_connect(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path needs a zero byte after it, which the cleared sockaddr_un supplies; a path that fills
  // sun_path would leave no room for it.
  if (path.size() >= sizeof sa.sun_path) return -1;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  // Close-on-exec keeps this connection out of peers started later by PeerProcess::start; an
  // inherited copy would hold it open after the StackDriver closed its own.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<StackDriver> StackDriver::start(Phone& phone, const std::string& driver,
                                                const std::vector<std::string>& args, int deadline_ms,
                                                std::string* error) {
  // A socket left by an earlier run must not be mistaken for this one's.
  ::unlink(phone.fs("/tmp/zml-stackdrv.sock").c_str());
  std::vector<std::string> argv = {driver};
  argv.insert(argv.end(), args.begin(), args.end());
  // The unlink has to come before this: once the driver runs, the same path may already be its new
  // socket.
  if (!phone.run(argv, error)) return nullptr;
  return connect(phone, deadline_ms, error);
}

std::unique_ptr<StackDriver> StackDriver::connect(const Phone& phone, int deadline_ms, std::string* error) {
  const std::string path = phone.fs("/tmp/zml-stackdrv.sock");
  const long long until = now_ms() + deadline_ms;
  for (;;) {
    const int fd = try_connect(path);
    if (fd >= 0) {
      std::unique_ptr<StackDriver> d(new StackDriver(fd));
      // The greeting tells a live driver from a stale socket file.
      if (d->wait("^hello ", static_cast<int>(std::max(0LL, until - now_ms())))) return d;
      if (error) *error = "no greeting on " + path;
      return nullptr;
    }
    // Tested after the attempt, so a deadline of 0 still tries once.
    if (now_ms() >= until) break;
    // A driver that died at startup is reported at once with its log instead of using up the whole
    // deadline.
    if (!phone.program_running()) {
      if (error) *error = "the driver ended: " + phone.program_log();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (error) *error = "no driver socket at " + path + "\n" + phone.program_log();
  return nullptr;
}

// Works as connect does, but with no Phone to ask whether the program still runs, so a peer that
// died early shows only as a timeout.
std::unique_ptr<StackDriver> StackDriver::connect_socket(const std::string& path, int deadline_ms,
                                                         std::string* error) {
  const long long until = now_ms() + deadline_ms;
  for (;;) {
    const int fd = try_connect(path);
    if (fd >= 0) {
      std::unique_ptr<StackDriver> d(new StackDriver(fd));
      if (d->wait("^hello ", static_cast<int>(std::max(0LL, until - now_ms())))) return d;
      if (error) *error = "no greeting on " + path;
      return nullptr;
    }
    if (now_ms() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (error) *error = "nothing listens at " + path;
  return nullptr;
}

StackDriver::~StackDriver() {
  if (fd_ >= 0) close(fd_);
}

bool StackDriver::send(const std::string& line) {
  const std::string l = line + "\n";
  size_t at = 0;
  while (at < l.size()) {
    // The kernel may accept part of the line, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return; without it SIGPIPE would kill the test process.
    const ssize_t n = ::send(fd_, l.data() + at, l.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Does at most one poll and one read, then splits whole lines off partial_. True means the
// connection is not known to have ended, not that a line came: a timeout or an interrupted call
// also gives true, so callers check the clock themselves.
bool StackDriver::pump(long long until_ms) {
  if (closed_) return false;
  const long long left = until_ms - now_ms();
  pollfd p{fd_, POLLIN, 0};
  const int r = poll(&p, 1, static_cast<int>(left < 0 ? 0 : left));
  if (r <= 0) return true;
  char buf[4096];
  const ssize_t n = read(fd_, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  partial_.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = partial_.find('\n')) != std::string::npos) {
    // lines_ and taken_ grow together and share indexes. If "up bdad" arrives first and
    // "dr=1\nok\n" next, the first read adds no line and the second adds two.
    lines_.push_back(partial_.substr(0, nl));
    taken_.push_back(false);
    partial_.erase(0, nl + 1);
  }
  return true;
}

// With "up", "ok", "up" in the list, two waits for "^up" take entries 0 and 2, and "ok" stays for
// another wait. Lines already read are searched before the clock is looked at, so a deadline of 0
// can still succeed.
bool StackDriver::wait(const std::string& pattern, int deadline_ms, std::string* line) {
  const std::regex re(pattern);
  const long long until = now_ms() + deadline_ms;
  size_t looked = 0;  // lines before this index did not match
  for (;;) {
    for (size_t i = looked; i < lines_.size(); ++i) {
      if (!taken_[i] && std::regex_search(lines_[i], re)) {
        taken_[i] = true;
        if (line) *line = lines_[i];
        return true;
      }
    }
    looked = lines_.size();
    if (now_ms() >= until || !pump(until)) {
      // A last look at what the final read brought.
      for (size_t i = looked; i < lines_.size(); ++i) {
        if (!taken_[i] && std::regex_search(lines_[i], re)) {
          taken_[i] = true;
          if (line) *line = lines_[i];
          return true;
        }
      }
      return false;
    }
  }
}

// An untaken line from before the send can satisfy the wait too, so the pattern should be one that
// earlier events do not match.
bool StackDriver::command(const std::string& line, const std::string& pattern, int deadline_ms, std::string* answer) {
  return send(line) && wait(pattern, deadline_ms, answer);
}

bool StackDriver::wait_up(int deadline_ms, std::string* bdaddr) {
  std::string line;
  // The greeting says up=1 when the device was up before this connection.
  for (size_t i = 0; i < lines_.size(); ++i) {
    // Looks at the greeting regardless of taken_, because connecting has already taken it. A
    // device that was up by then may send no further up line, so its address is asked for instead.
    if (lines_[i].rfind("hello ", 0) == 0 && event_field(lines_[i], "up") == "1") {
      if (!command("address", "^address ", deadline_ms, &line)) return false;
      if (bdaddr) *bdaddr = event_field(line, "bdaddr");
      return true;
    }
  }
  if (!wait("^up ", deadline_ms, &line)) return false;
  if (bdaddr) *bdaddr = event_field(line, "bdaddr");
  return true;
}

// Returns the live list: a later wait or pump may add to it and invalidate references to its
// elements.
const std::vector<std::string>& StackDriver::lines() {
  while (!closed_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    if (!pump(now_ms())) break;
  }
  return lines_;
}

// Lines that arrive meanwhile are kept for later waits.
bool StackDriver::wait_closed(int deadline_ms) {
  const long long until = now_ms() + deadline_ms;
  while (!closed_ && now_ms() < until) pump(until);
  return closed_;
}

// Returns as soon as the fork succeeds, before the peer listens; connect_socket on control_path()
// does the waiting. A binary that cannot be executed shows later as exit status 127.
std::unique_ptr<PeerProcess> PeerProcess::start(const Air& air, const std::string& binary, const std::string& name,
                                                std::string* error) {
  const std::string control = air.dir() + "/peer-" + name + ".sock";
  const std::string log = air.dir() + "/peer-" + name + ".log";
  const std::string radio = air.dir() + "/tmp/bt-server-bredr";
  ::unlink(control.c_str());
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    if (error) *error = std::string("fork: ") + strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    // The peer ends with the test process.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // id reveals that.
    if (getppid() != parent) _exit(1);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) _exit(127);
    // The duplicates on 0, 1 and 2 do not inherit close-on-exec, so they survive execl while in
    // and out close.
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execl(binary.c_str(), binary.c_str(), "--air", radio.c_str(), "--control", control.c_str(),
          static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  return std::unique_ptr<PeerProcess>(new PeerProcess(pid, control, log));
}

PeerProcess::~PeerProcess() {
  // A status means the child has been reaped and its pid may belong to another process, so no
  // signal may be sent.
  if (status_ >= 0) return;
  kill(pid_, SIGTERM);
  if (wait_exit(5000) < 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string PeerProcess::log() const {
  std::ifstream f(log_);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The child can be reaped once, so its status is kept for later calls. Death by SIGTERM gives 128
// + 15 = 143; -1 stands for still running or for a failed waitpid.
int PeerProcess::wait_exit(int deadline_ms) {
  if (status_ >= 0) return status_;
  const long long until = now_ms() + deadline_ms;
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
      return status_;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (now_ms() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string event_field(const std::string& line, const std::string& key) {
  // The leading space keeps key "addr" from matching inside "bdaddr=", and means a field at the
  // very start of the line is not found.
  const std::string k = " " + key + "=";
  const size_t at = line.find(k);
  if (at == std::string::npos) return "";
  const size_t start = at + k.size();
  if (start < line.size() && line[start] == '"') {
    std::string v;
    for (size_t i = start + 1; i < line.size(); ++i) {
      // A backslash makes the next character literal, so a quoted value can hold quotes: "a\"b c"
      // yields a"b c.
      if (line[i] == '\\' && i + 1 < line.size()) {
        v += line[++i];
        continue;
      }
      if (line[i] == '"') break;
      v += line[i];
    }
    return v;
  }
  // An unquoted value runs to the next space or the line's end: in "up a=1 b=2", key a starts at
  // 5, the space is at 6, and the result is "1".
  const size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace zml::rig
