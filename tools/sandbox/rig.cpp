// The rig from a test process. Airs and phones are started and stopped by
// the zml-air and zml-phone launchers, run as commands whose output becomes
// the error text; a launcher ties what it starts to this process, so that
// an air and its phones go away should a test die. What a phone has (its
// files, logs, pid files, capture) is read through its directory on the
// host; the chip model's control socket takes one line and answers one, and
// the phone's network namespace is entered by a helper thread alone.
#include "tools/sandbox/rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "kernel/byte_stream.h"
#include "tools/chipmodel/h4_framer.h"
#include "tools/common/tool_text.h"

#ifndef ZML_RIG_SANDBOX_DIR
#error "ZML_RIG_SANDBOX_DIR must name the launcher directory"
#endif
#ifndef ZML_RIG_CHIPMODEL
#error "ZML_RIG_CHIPMODEL must name the chip model program"
#endif

namespace zml::rig {
namespace {

// Launcher commands go through run_command(), and everything else is learned from files and
// sockets under one temporary directory, which Air::start() creates and in which each phone has a
// subdirectory. A Phone must therefore be destroyed before its Air, whose destructor removes the
// whole tree. Both objects exist before their launcher runs, so a failed start is cleaned up by
// the destructor. Nothing signals a change in a log, a status file or a command count, so the
// waiting functions poll until a limit.
std::string launcher(const char* name) { return std::string(ZML_RIG_SANDBOX_DIR) + "/" + name; }

// A file that is missing or cannot be read gives an empty string, and callers treat it like an
// empty file.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Pid and path files may end in a newline, which would spoil the paths built from their contents.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Being set is enough; even an empty value keeps the directories.
bool keep_dirs() { return std::getenv("ZML_RIG_KEEP") != nullptr; }

}  // namespace

// Returns the exit status, or -1 when the command could not be started or was ended by a signal.
// Output holds stdout and stderr together and is filled in after a failure too, which is where the
// error texts come from.
int run_command(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  int pipefd[2];
  // Both ends close on exec, but the copies dup2 makes on 1 and 2 do not, so the command holds the
  // pipe only as its output.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    // The command must not read from the test's own input.
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails; 127 is the shell's status for a command not found. _exit
    // avoids running the parent's exit handlers and flushing its stdio buffers a second time.
    _exit(127);
  }
  // While this process held the write end, the read loop would never see the end of the output.
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  // The launchers leave background processes that do not hold this pipe.
  while ((n = read(pipefd[0], buf, sizeof(buf))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, size_t(n));
  }
  close(pipefd[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a command with much output would block on a full pipe
  // and never exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An empty string means the rig can run; otherwise the text says what is lacking.
std::string rig_unavailable() {
  if (geteuid() != 0) return "the rig needs root (namespaces)";
  // command -v is built into the shell, hence sh -c. The first missing tool makes the whole line
  // fail.
  if (run_command({"sh", "-c", "command -v btvirt && command -v unshare && command -v nsenter"}, nullptr) != 0)
    return "btvirt, unshare or nsenter missing (see tools/packages.txt)";
  if (access(ZML_RIG_CHIPMODEL, X_OK) != 0) return std::string("no chip model at ") + ZML_RIG_CHIPMODEL;
  return "";
}

std::unique_ptr<Air> Air::start(std::string* error) {
  // mkdtemp writes the final name over the X's, so this has to be an array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/zml-rig-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *error = std::string("mkdtemp: ") + strerror(errno);
    return nullptr;
  }
  // Made before the launcher runs, so that the error return below stops what did start and removes
  // the directory.
  std::unique_ptr<Air> air(new Air(tmpl));
  std::string out;
  // The air and its phones go away by themselves should this process die.
  if (run_command({launcher("zml-air"), "start", air->dir_, "--owner", std::to_string(getpid())}, &out) != 0) {
    *error = "zml-air start: " + out;
    return nullptr;
  }
  return air;
}

bool Air::running() const {
  const std::string pid = trim(slurp(dir_ + "/btvirt.pid"));
  if (pid.empty()) return false;
  // A zombie has ended too: its state letter in /proc/PID/stat is Z.
  const std::string stat = slurp("/proc/" + pid + "/stat");
  // The name in parentheses may itself hold spaces or parentheses, so the last ") " is the one
  // that counts. In "812 (btvirt) S 1" it is at 11 and the state letter at 13. A process that is
  // gone leaves stat empty and nothing is found.
  const size_t close = stat.rfind(") ");
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

Air::~Air() {
  // The processes are stopped first, since they use files in the directory removed next.
  run_command({launcher("zml-air"), "stop", dir_}, nullptr);
  if (!keep_dirs()) {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::unique_ptr<Phone> Phone::start(Air& air, const std::string& name, const PhoneOptions& o,
                                    std::string* error) {
  // As with the air, the object comes first, so its destructor runs the stop command if the start
  // fails.
  std::unique_ptr<Phone> phone(new Phone(air.dir() + "/phone-" + name));
  std::vector<std::string> argv = {launcher("zml-phone"), "start", phone->dir_, "--air", air.dir(),
                                   "--chipmodel", ZML_RIG_CHIPMODEL, "--owner", std::to_string(getpid())};
  if (o.line == PhoneOptions::Line::kTunnel) argv.push_back("--tunnel");
  if (o.line == PhoneOptions::Line::kTunnelConnect) argv.push_back("--tunnel-connect");
  if (o.bthid) argv.push_back("--bthid");
  if (o.btport) argv.push_back("--btport");
  // Each chip argument gets a --chip of its own and keeps its place in the order.
  for (const auto& a : o.chip_args) {
    argv.push_back("--chip");
    argv.push_back(a);
  }
  std::string out;
  if (run_command(argv, &out) != 0) {
    *error = "zml-phone start: " + out;
    return nullptr;
  }
  return phone;
}

// The directory stays, so logs and capture can still be read until the air removes it.
Phone::~Phone() { run_command({launcher("zml-phone"), "stop", dir_}, nullptr); }

// The two parts are simply joined, so phone_path has to begin with a slash: "/data/x" becomes dir_
// + "/fs/data/x".
std::string Phone::fs(const std::string& phone_path) const { return dir_ + "/fs" + phone_path; }

bool Phone::write_file(const std::string& phone_path, const std::string& data) const {
  // Replaces an existing file but creates no directories; a missing parent makes the result false.
  std::ofstream f(fs(phone_path), std::ios::binary | std::ios::trunc);
  f << data;
  return bool(f);
}

std::string Phone::read_file(const std::string& phone_path) const { return slurp(fs(phone_path)); }
std::string Phone::uart_path() const { return trim(slurp(dir_ + "/pty")); }
std::string Phone::chip_log() const { return slurp(dir_ + "/chipmodel.log"); }
std::string Phone::program_log() const { return slurp(dir_ + "/daemon.log"); }

// Without a pid file this is 0, where program_pid() gives -1.
int Phone::chip_pid() const { return std::atoi(slurp(dir_ + "/chipmodel.pid").c_str()); }

// True means the launcher exited with 0. How the program itself ends is read later from
// daemon.status, by wait_program() or stop_program().
bool Phone::run(const std::vector<std::string>& argv, std::string* error, const std::vector<std::string>& binds) {
  std::vector<std::string> cmd = {launcher("zml-phone"), "run", dir_};
  for (const auto& b : binds) {
    cmd.push_back("--bind");
    cmd.push_back(b);
  }
  // The program's words go last, after the --bind options meant for the launcher.
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  std::string out;
  if (run_command(cmd, &out) != 0) {
    *error = "zml-phone run: " + out;
    return false;
  }
  return true;
}

bool Phone::program_running() const {
  const std::string pid = trim(slurp(dir_ + "/daemon.pid"));
  // Judged by files alone: a pid has been written and no exit status yet. Unlike Air::running(),
  // this does not look at the process.
  return !pid.empty() && !std::filesystem::exists(dir_ + "/daemon.status");
}

int Phone::exec(const std::vector<std::string>& argv, std::string* output) const {
  std::vector<std::string> cmd = {launcher("zml-phone"), "exec", dir_};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return run_command(cmd, output);
}

int Phone::program_pid() const {
  const std::string pid = trim(slurp(dir_ + "/daemon.pid"));
  return pid.empty() ? -1 : std::atoi(pid.c_str());
}

int Phone::stop_program(int seconds) {
  // The launcher's own result is ignored. The answer is the status file, and -1 says that none was
  // written.
  run_command({launcher("zml-phone"), "stop-daemon", dir_, std::to_string(seconds)}, nullptr);
  const std::string st = trim(slurp(dir_ + "/daemon.status"));
  return st.empty() ? -1 : std::atoi(st.c_str());
}

int Phone::wait_program(int seconds) const {
  const std::string path = dir_ + "/daemon.status";
  std::string st;
  // Fifty looks of 20 ms make a second, so 3 seconds are 150 looks. With 0 there is no look at all
  // and the result is -1.
  for (int i = 0; i < seconds * 50; ++i) {
    st = trim(slurp(path));
    // Waits for content and not just for the file, which may exist before the status is in it.
    if (!st.empty()) break;
    usleep(20000);
  }
  return st.empty() ? -1 : std::atoi(st.c_str());
}

// Each call makes a connection of its own. An empty result stands for any failure: no socket, a
// path too long, no listener or no reply.
std::string Phone::control(const std::string& line) const {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = dir_ + "/chipmodel.sock";
  // The path must leave room for a terminating zero, which the zeroed sa supplies after the
  // memcpy.
  if (fd < 0 || path.size() >= sizeof(sa.sun_path)) {
    if (fd >= 0) close(fd);
    return "";
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return "";
  }
  const std::string l = line + "\n";
  std::string reply;
  // The newline ends the request. The reply may come in pieces, so reading goes on until it has a
  // newline or the other side closes.
  if (write(fd, l.data(), l.size()) == ssize_t(l.size())) {
    char buf[1024];
    ssize_t n;
    while (reply.find('\n') == std::string::npos && (n = read(fd, buf, sizeof(buf))) > 0) reply.append(buf, size_t(n));
  }
  close(fd);
  return trim(reply);
}

std::map<std::string, std::string> Phone::state() const {
  std::map<std::string, std::string> m;
  const std::vector<std::string> words = tools::split_words(control("state"));
  // An empty map means that the chip model gave no answer or one that is not ok.
  if (words.empty() || words[0] != "ok") return m;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Splits at the first equals sign and skips words without one: "ok a=1 b=x=y c" gives a as "1"
    // and b as "x=y".
    const size_t eq = word.find('=');
    if (eq != std::string::npos) m[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return m;
}

// The network namespace is a property of a thread: a helper thread joins the
// phone's, makes the socket and hands it back; the socket keeps the namespace.
int Phone::in_phone_net(const std::function<int()>& make) const {
  // The thread writes this by reference, so it may be read only after the join. It stays -1 if the
  // namespace cannot be opened or joined, for instance when there is no chip model pid.
  int result = -1;
  const std::string ns = "/proc/" + std::to_string(chip_pid()) + "/ns/net";
  std::thread t([&] {
    int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) result = make();
    close(nsfd);
  });
  // Threads of a process share their descriptors, so the socket made in the thread stays usable
  // after it ends.
  t.join();
  return result;
}

int Phone::connect_tcp(uint16_t port) const {
  return in_phone_net([port] {
    // Up to 50 tries 20 ms apart, about a second, give a program in the phone time to start
    // listening. Each try takes a new socket, because one whose connect failed cannot portably be
    // used again. The caller owns the descriptor returned.
    for (int attempt = 0; attempt < 50; ++attempt) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      // This is the phone's loopback and not the host's, since the socket is made inside the
      // phone's namespace.
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return fd;
      if (fd >= 0) close(fd);
      usleep(20000);
    }
    return -1;
  });
}

int Phone::listen_tcp(uint16_t port) const {
  return in_phone_net([port] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets the port be bound again while connections of an earlier listener are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() is caught here as well; the setsockopt before it then merely fails. On
    // success the caller owns a socket that already queues connections.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 4) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    return fd;
  });
}

bool Phone::wait_command(uint16_t opcode, unsigned count, int seconds) const {
  char line[24];
  std::snprintf(line, sizeof(line), "count %04x", opcode);
  // The <= gives one look even with 0 seconds; 2 seconds give 101.
  for (int i = 0; i <= seconds * 50; ++i) {
    const std::string reply = control(line);
    // Asks for at least count, so commands that arrive between two looks cannot make the wait miss
    // its mark. For 0x0c03 the line is "count 0c03", and a reply of "ok 2" satisfies a count of 1
    // or 2.
    if (reply.rfind("ok ", 0) == 0 && std::strtoul(reply.c_str() + 3, nullptr, 10) >= count) return true;
    usleep(20000);
  }
  return false;
}

std::vector<uint16_t> commands_sent(const std::vector<chipmodel::BtsnoopRecord>& records) {
  std::vector<uint16_t> ops;
  for (const auto& r : records) {
    // Four bytes are the shortest command: type, opcode and length. Events, data and whatever the
    // controller sent are passed over.
    if (r.dir != chipmodel::Direction::kToController || r.packet.size() < 4 || r.packet[0] != chipmodel::kH4Command)
      continue;
    // Starts after the type byte, so 01 03 0c 00 yields 0x0c03. Repeated commands stay in the
    // list, in the order of the capture.
    ByteReader rd(r.packet.data() + 1, r.packet.size() - 1);
    ops.push_back(rd.le16());
  }
  return ops;
}

bool Phone::read_capture(std::vector<chipmodel::BtsnoopRecord>* out, std::string* error) const {
  // The chip model may be writing a record as this reads.
  return chipmodel::read_btsnoop(capture_path(), out, error, /*live=*/true);
}

// Helpers of the rig tests.

std::string ReadAll(const std::string& path) { return slurp(path); }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Moving on by one character counts overlapping matches: "aa" is found twice in "aaa". An empty
  // part matches at every position and at the end.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool WaitFor(const std::function<std::string()>& read, const std::string& part, std::chrono::milliseconds limit,
             size_t count, std::string* text) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string got = read();
    // The text is read and tested before the clock is looked at, so even a limit of 0 gets one
    // look.
    const bool found = Count(got, part) >= count;
    // Handed over after a time-out too, so that a test can show what was there instead.
    if (text) *text = std::move(got);
    if (found) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool WaitFile(const std::string& path, const std::string& part, std::string* text, std::chrono::milliseconds limit,
              size_t count) {
  // A file that does not exist yet reads as empty, so this also waits for it to appear.
  return WaitFor([&] { return slurp(path); }, part, limit, count, text);
}

bool WaitFiles(const std::vector<std::string>& paths, const std::string& part, std::string* text,
               std::chrono::milliseconds limit, size_t count) {
  return WaitFor(
      [&] {
        std::string all;
        // The count applies to the files together: one match in each of two files satisfies a
        // count of 2.
        for (const std::string& path : paths) all += slurp(path);
        return all;
      },
      part, limit, count, text);
}

bool WaitLog(const Phone& phone, const std::string& part, std::chrono::milliseconds limit, size_t count) {
  return WaitFor([&] { return phone.program_log(); }, part, limit, count);
}

std::string ControllerOf(const std::string& zmlctl_output) {
  // Takes the first match only, and only with upper-case digits. Being static, the expression is
  // compiled once.
  static const std::regex re("Controller ([0-9A-F:]{17})");
  std::smatch m;
  return std::regex_search(zmlctl_output, m, re) ? m[1].str() : "";
}

std::vector<std::string> ZmlctlArgv(const Phone& phone, const std::string& zmlctl, int timeout_ms,
                                    const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {launcher("zml-phone"), "exec", phone.dir(), "env",
                                   "ZML_PROPERTY_DIR=" + phone.property_dir()};
  // env takes NAME=VALUE words up to the first word that is not one, so these must come before the
  // program. A later setting of the same name wins, which lets a caller replace ZML_PROPERTY_DIR.
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {zmlctl, "--wait", "10000"});
  // A timeout_ms of 0 or less leaves the option out.
  if (timeout_ms > 0) argv.insert(argv.end(), {"--timeout", std::to_string(timeout_ms)});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

FILE* StartBackground(const std::vector<std::string>& argv, const std::string& out, const std::string& in,
                      const std::string& err) {
  std::string cmd;
  for (const std::string& a : argv) {
    cmd += '\'';
    // Within single quotes the shell takes everything literally except the quote itself, which is
    // closed, escaped and reopened: it's becomes 'it'\''s'.
    for (char c : a) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += "' ";
  }
  // The file names reach the shell unquoted, so they must be plain words. With an input file the
  // command reads that; without one it reads what the caller writes to the stream.
  if (!in.empty()) cmd += "<" + in + " ";
  // 2>&1 has to follow the output redirection, or stderr would go to the old stdout.
  cmd += ">" + out + (err.empty() ? " 2>&1" : " 2>" + err);
  // The caller ends the stream with pclose, which waits for the command and gives its status.
  return popen(cmd.c_str(), "w");
}

}  // namespace zml::rig
