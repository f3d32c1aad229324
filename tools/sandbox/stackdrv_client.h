// A phone running the stack driver (zml-stackdrv), from a test: send a
// command line, wait with a deadline for an event line that matches a
// pattern, collect the lines seen. Every wait ends at its deadline.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tools/sandbox/rig.h"

namespace zml::rig {

class StackDriver {
 public:
  // Starts the driver (a host path) in the phone with zmld's command line and
  // connects to its socket (the phone's /tmp/zml-stackdrv.sock), waiting at
  // most deadline_ms for the socket.
  static std::unique_ptr<StackDriver> start(Phone& phone, const std::string& driver,
                                            const std::vector<std::string>& args, int deadline_ms,
                                            std::string* error);
  // Connects to a driver already running in the phone.
  static std::unique_ptr<StackDriver> connect(const Phone& phone, int deadline_ms, std::string* error);
  // Connects to any program that speaks the driver's line protocol (a
  // greeting line "hello ...", then command and event lines) on a local
  // socket: the independent peer's control socket.
  static std::unique_ptr<StackDriver> connect_socket(const std::string& path, int deadline_ms, std::string* error);
  ~StackDriver();
  StackDriver(const StackDriver&) = delete;
  StackDriver& operator=(const StackDriver&) = delete;

  bool send(const std::string& line);
  // The first line not yet taken by a wait that matches pattern (std::regex,
  // searched anywhere in the line); lines before it stay for later waits.
  // False when none came before the deadline (or the driver went away).
  bool wait(const std::string& pattern, int deadline_ms, std::string* line = nullptr);
  // Sends the line, then waits as wait does.
  bool command(const std::string& line, const std::string& pattern, int deadline_ms, std::string* answer = nullptr);
  // Waits until the device is up; its address from the up line.
  bool wait_up(int deadline_ms, std::string* bdaddr = nullptr);
  // Reads what has arrived without waiting; every line seen so far.
  const std::vector<std::string>& lines();
  // Waits until the driver closes the connection (it ended).
  bool wait_closed(int deadline_ms);

 private:
  explicit StackDriver(int fd) : fd_(fd) {}
  // Reads what arrives until the deadline (ms since the epoch of the steady
  // clock) or one read; false when the connection ended.
  bool pump(long long until_ms);
  int fd_;
  bool closed_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
  std::vector<bool> taken_;
};

// The independent peer (zml-peer) on an air: its own controller of the air,
// a control socket in the air's directory, its output in a log there. It is
// stopped when the object goes (and when the test process ends).
class PeerProcess {
 public:
  static std::unique_ptr<PeerProcess> start(const Air& air, const std::string& binary, const std::string& name,
                                            std::string* error);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  const std::string& control_path() const { return control_; }
  std::string log() const;
  // Waits for the process to end; its exit status, or -1 when it still runs.
  int wait_exit(int deadline_ms);

 private:
  PeerProcess(int pid, std::string control, std::string log) : pid_(pid), control_(std::move(control)), log_(std::move(log)) {}
  int pid_;
  int status_ = -1;
  std::string control_;
  std::string log_;
};

// The value of key in an event line ("up bdaddr=00:AA:.." -> "00:AA:.."), or "".
std::string event_field(const std::string& line, const std::string& key);

}  // namespace zml::rig
