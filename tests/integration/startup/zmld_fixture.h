// Runs the real zmld binary with a private property store and log file.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;



namespace zmld_test {

namespace fs = std::filesystem;

// Upper bound for waiting on a line; a daemon that never writes it fails
// the test instead of hanging it.
constexpr int kWaitLimitMs = 20000;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Text after "TAG: " of each log line with that tag; with pid > 0 only the
// lines of that process.
inline std::vector<std::string> TaggedTexts(const std::string& log, const std::string& tag, pid_t pid = 0) {
  std::vector<std::string> out;
  std::istringstream in(log);
  const std::string marker = " " + tag + ": ";
  for (std::string l; std::getline(in, l);) {
    const size_t p = l.find(marker);
    if (p == std::string::npos) continue;
    if (pid > 0) {
      // "MM-DD HH:MM:SS.mmm  PID  TID P TAG: text"
      std::istringstream fields(l);
      std::string date, time;
      long line_pid = 0;
      fields >> date >> time >> line_pid;
      if (line_pid != pid) continue;
    }
    out.push_back(l.substr(p + marker.size()));
  }
  return out;
}

class ZmldRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zml-zmld-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    props_ = dir_ + "/props";
    log_ = dir_ + "/log";
    ASSERT_EQ(mkdir(props_.c_str(), 0777), 0);
    // Started as root the daemon becomes user 1002: everything it writes
    // must be open to it.
    chmod(dir_.c_str(), 0777);
    chmod(props_.c_str(), 0777);
    const int fd = open(log_.c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0666);
    close(fd);
  }
  void TearDown() override {
    for (pid_t pid : running_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  struct Run {
    pid_t pid = -1;
    std::string out;  // standard output file
    std::string err;  // standard error file
  };

  // Starts zmld with args; with as_uid >= 0 the process starts as that user
  // (the test itself must then be root). extra_env adds NAME=VALUE settings.
  Run Start(const std::vector<std::string>& args, int as_uid = -1, const std::vector<std::string>& extra_env = {}) {
    Run r;
    const int n = runs_++;
    r.out = dir_ + "/out" + std::to_string(n);
    r.err = dir_ + "/err" + std::to_string(n);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, r.out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
    posix_spawn_file_actions_addopen(&fa, 2, r.err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
    std::vector<std::string> words = {binary_};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"ZML_PROPERTY_DIR=" + props_, "ZML_LOG_FILE=" + log_};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "ZML_", 4) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = 0;
    // The daemon's framework-interface socket has one fixed name in the
    // network namespace's abstract socket space: daemons of tests run side
    // by side each get a namespace of their own, with its loopback up. Only
    // one that must reach a tunnel peer listening in this test stays in the
    // test's namespace (one test at a time may do so: see
    // tunnel_peer_in_test_).
    const bool own_net = geteuid() == 0 && !tunnel_peer_in_test_;
    if (as_uid < 0 && !own_net) {
      rc = posix_spawn(&r.pid, binary_.c_str(), &fa, nullptr, argv.data(), envp.data());
    } else {
      r.pid = fork();
      if (r.pid == 0) {
        const int out = open(r.out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
        const int err = open(r.err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
        dup2(out, 1);
        dup2(err, 2);
        if (own_net && (unshare(CLONE_NEWNET) != 0 || !LoopbackUp())) _exit(125);
        if (as_uid >= 0 && (setgid(as_uid) != 0 || setgroups(0, nullptr) != 0 || setuid(as_uid) != 0)) _exit(126);
        execve(binary_.c_str(), argv.data(), envp.data());
        _exit(127);
      }
      rc = r.pid > 0 ? 0 : errno;
    }
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    if (rc == 0) running_.push_back(r.pid);
    return r;
  }

  // Exit status of the process (or -signal), waiting at most the limit.
  std::optional<int> Wait(const Run& r) {
    for (int waited = 0; waited < kWaitLimitMs; waited += 10) {
      int status = 0;
      const pid_t got = waitpid(r.pid, &status, WNOHANG);
      if (got == r.pid) {
        std::erase(running_, r.pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  std::string Log() const { return ReadFile(log_); }

  // Where each thread of a process that did not end is held: every
  // thread's stack as the debugger shows it (empty where no debugger is
  // installed), for the report of a daemon that did not stop.
  static std::string Stacks(pid_t pid) {
    if (access("/usr/bin/gdb", X_OK) != 0) return "";
    const std::string cmd = "timeout 60 /usr/bin/gdb -p " + std::to_string(pid) +
                            " -batch -nx -ex 'info threads' -ex 'thread apply all bt' </dev/null 2>&1";
    std::string out = "\nthreads of " + std::to_string(pid) + ":\n";
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      pclose(f);
    }
    return out;
  }

  // Waits until the log holds a line with the tag holding text (the count-th
  // time), written by the process pid (0: any).
  bool WaitForLog(const std::string& tag, const std::string& text, int count = 1, pid_t pid = 0) const {
    for (int waited = 0; waited < kWaitLimitMs; waited += 10) {
      int seen = 0;
      for (const auto& t : TaggedTexts(Log(), tag, pid)) seen += t.find(text) != std::string::npos;
      if (seen >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits until the run's tick loop started: every task has been created
  // and the signals are taken by the signal thread.
  bool WaitRunning(const Run& r) const { return WaitForLog("GKI_LINUX", "GKI_run", 1, r.pid); }

  std::string Prop(const std::string& name) const { return ReadFile(props_ + "/" + name); }
  void SetProp(const std::string& name, const std::string& value) const {
    std::ofstream(props_ + "/" + name) << value;
    chmod((props_ + "/" + name).c_str(), 0666);
  }
  bool HasProp(const std::string& name) const { return fs::exists(props_ + "/" + name); }

  // Brings the loopback interface of the process's network namespace up.
  static bool LoopbackUp() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return up;
  }

  // Set by a test whose daemon connects to a tunnel peer the test itself
  // listens with: that daemon shares the test's network namespace.
  bool tunnel_peer_in_test_ = false;
  // The program Start runs: the daemon, or a program that starts as it does.
  std::string binary_ = ZMLD_BINARY;
  std::string dir_, props_, log_;
  std::vector<pid_t> running_;
  int runs_ = 0;
};

}  // namespace zmld_test
