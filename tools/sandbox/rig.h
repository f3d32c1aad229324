// The test rig from C++: airs (one emulated radio each) and phones in them
// (a chip model, and optionally a program such as the daemon in the phone
// sandbox), driven through the zml-air and zml-phone launchers. Needs root.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/chipmodel/btsnoop.h"

namespace zml::rig {

// Runs a program, waits for it and returns its exit status (-1 when it could
// not run or was killed); its standard output and error go to output.
int run_command(const std::vector<std::string>& argv, std::string* output);

// Empty when the rig can run here, else why not (not root, btvirt missing).
std::string rig_unavailable();

// The opcodes of the commands the host sent, in order, from a capture.
std::vector<uint16_t> commands_sent(const std::vector<chipmodel::BtsnoopRecord>& records);

class Air {
 public:
  // A new air in a fresh directory under /tmp.
  static std::unique_ptr<Air> start(std::string* error);
  ~Air();  // stops the air and removes its directory (kept when ZML_RIG_KEEP is set)
  Air(const Air&) = delete;
  Air& operator=(const Air&) = delete;

  const std::string& dir() const { return dir_; }
  // Whether the emulated radio still runs. It can end under a test: the
  // emulator crashes when an inquiry of its ends (by its length or by a
  // cancel) in the same wake-up as its inquiry-result poll falls due, which
  // a loaded machine makes likely; every phone's commands then time out.
  bool running() const;

 private:
  explicit Air(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

struct PhoneOptions {
  enum class Line { kUart, kTunnel, kTunnelConnect };
  Line line = Line::kUart;
  std::vector<std::string> chip_args;  // extra options of the chip model
  bool bthid = false;
  bool btport = false;  // DIR/fs/dev/btport, where the daemon links the BtPort ttys
};

class Phone {
 public:
  static std::unique_ptr<Phone> start(Air& air, const std::string& name, const PhoneOptions& options,
                                      std::string* error);
  ~Phone();  // stops the program and the chip model
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  const std::string& dir() const { return dir_; }
  // Host path of a path in the phone's tree ("/system/bin/x.hcd" -> DIR/fs/system/bin/x.hcd).
  std::string fs(const std::string& phone_path) const;
  bool write_file(const std::string& phone_path, const std::string& data) const;
  // The phone's property store (its /data/property): ZML_PROPERTY_DIR for getprop and setprop.
  std::string property_dir() const { return fs("/data/property"); }
  std::string read_file(const std::string& phone_path) const;
  // Host path of the pseudo-terminal that the phone sees as /dev/ttyHS0.
  std::string uart_path() const;
  std::string capture_path() const { return dir_ + "/capture.btsnoop"; }
  std::string chip_log() const;
  std::string program_log() const;

  // Starts a program (argv[0] a host path) in the phone sandbox; extra host
  // paths to make visible inside may be given.
  bool run(const std::vector<std::string>& argv, std::string* error,
           const std::vector<std::string>& binds = {});
  bool program_running() const;
  // Process id of the program started last (the sandboxed program itself),
  // or -1.
  int program_pid() const;
  // SIGTERM, SIGKILL after seconds; the program's exit status (as the shell
  // reports it: 128 + signal when killed), -1 when unknown.
  int stop_program(int seconds = 10);
  // Waits up to seconds for the program to end by itself; its exit status, or
  // -1 when it is still running.
  int wait_program(int seconds) const;

  // Runs a command in the phone's network namespace (host files, as
  // zml-phone exec) and waits for it; its exit status, its output in output.
  int exec(const std::vector<std::string>& argv, std::string* output) const;

  // One line to the chip model's control socket; its reply without the line
  // end, or "" when there was none.
  std::string control(const std::string& line) const;
  // The chip model's "state" reply as key/value pairs.
  std::map<std::string, std::string> state() const;

  // A TCP connection to port on the phone's loopback (inside its network
  // namespace), or -1.
  int connect_tcp(uint16_t port) const;
  // A listening TCP socket on port of the phone's loopback, or -1.
  int listen_tcp(uint16_t port) const;
  // The capture so far (a record still being written is left for the next read).
  bool read_capture(std::vector<chipmodel::BtsnoopRecord>* out, std::string* error) const;
  // Waits up to seconds until the host has sent the command at least count
  // times (by the chip model's count); false when it did not.
  bool wait_command(uint16_t opcode, unsigned count, int seconds) const;
  int chip_pid() const;

 private:
  explicit Phone(std::string dir) : dir_(std::move(dir)) {}
  int in_phone_net(const std::function<int()>& make) const;
  std::string dir_;
};

// Helpers of the rig tests. They live here, in the namespace the rig tests
// open, so that a test calls them unqualified; a test that still has a copy
// of its own (as a fixture member or in its unnamed namespace) keeps
// compiling, its own copy being found first. A deadline is a duration (a
// bare number does not convert), so no copy taking fewer arguments clashes.

// The whole file (empty when it cannot be read).
std::string ReadAll(const std::string& path);
// How many times part occurs in text, overlapping occurrences included.
size_t Count(const std::string& text, const std::string& part);
// Polls read() every 50 ms until what it returns holds part at least count
// times, up to limit after the first read (read once more at the deadline);
// the last text read in *text when text is given.
bool WaitFor(const std::function<std::string()>& read, const std::string& part, std::chrono::milliseconds limit,
             size_t count = 1, std::string* text = nullptr);
// The same over a file, over what several files hold together, and over a
// phone's program log.
bool WaitFile(const std::string& path, const std::string& part, std::string* text, std::chrono::milliseconds limit,
              size_t count = 1);
bool WaitFiles(const std::vector<std::string>& paths, const std::string& part, std::string* text,
               std::chrono::milliseconds limit, size_t count = 1);
bool WaitLog(const Phone& phone, const std::string& part, std::chrono::milliseconds limit, size_t count = 1);
// The controller address zmlctl printed ("Controller XX:XX:XX:XX:XX:XX"), or "".
std::string ControllerOf(const std::string& zmlctl_output);
// zmlctl in the phone's sandbox, the phone's property store its own:
// zml-phone exec DIR env ZML_PROPERTY_DIR=... [env...] ZMLCTL --wait 10000
// [--timeout timeout_ms] args (timeout_ms 0: zmlctl's own timeout).
std::vector<std::string> ZmlctlArgv(const Phone& phone, const std::string& zmlctl, int timeout_ms,
                                    const std::vector<std::string>& args, const std::vector<std::string>& env = {});
// Starts argv in the background through the shell (each word quoted), its standard input a pipe
// the caller holds (or the file in, when given), its output to out and its
// errors to err (to out when err is empty); nullptr when it did not start. The
// caller ends it with pclose.
FILE* StartBackground(const std::vector<std::string>& argv, const std::string& out, const std::string& in = "",
                      const std::string& err = "");

}  // namespace zml::rig
