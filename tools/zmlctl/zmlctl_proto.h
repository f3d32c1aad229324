// The framework side of the framework-interface protocol, as a framework
// service speaks it: a control connection to the daemon, whole control
// messages both ways, the tunnel's method framing and the device-manager
// commands, and a readable description of every message the daemon sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zmlctl {

using Bytes = std::vector<uint8_t>;

struct Msg {
  uint16_t id = 0;
  uint16_t len = 0;  // the head's len field
  uint16_t sub = 0;  // 0xFFFF when the message is too short to hold it
  Bytes params;
  Bytes raw;  // the whole message as received
};

// --raw: every message sent and received on any connection is traced on
// standard error as one line, "> NAME sub=SUB raw: HEX" or "< ...", whatever
// verb sends or reads it (standard output may carry a socket's data).
void set_raw_trace(bool on);

// A routine run while any client waits for a message (every 200 ms at
// most) and between verbs: zmlctl's own timers. Not re-entered.
void set_idle_hook(std::function<void()> hook);
void run_idle_hook();

class Client {
 public:
  // Connects to "tzel.bt.zmlif.PORT" in the abstract namespace, trying again
  // until wait_ms have passed; null with the reason on failure.
  static std::unique_ptr<Client> connect(int port, int wait_ms, std::string* error);
  // A client on a socket that is connected already (taken over, closed on
  // destruction).
  static std::unique_ptr<Client> adopt(int fd) { return std::unique_ptr<Client>(new Client(fd)); }
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const { return fd_; }
  bool send(uint16_t id, uint16_t sub, const Bytes& params);
  bool send_raw(const Bytes& bytes);
  // The next whole message; false on time-out, or with closed() true when
  // the daemon closed the connection. A time-out of 0 takes what has
  // arrived without waiting.
  bool recv(Msg* m, int timeout_ms);
  bool closed() const { return closed_; }
  // Gives messages back, in their order, to the next recv calls: a prompt
  // that read the connection while another verb waits on it keeps what was
  // not its own for that verb.
  void unread(std::vector<Msg> msgs) {
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) back_.push_front(std::move(*it));
  }
  // The process id of the daemon at the other end (SO_PEERCRED), 0 unknown.
  int peer_pid() const;

 private:
  explicit Client(int fd) : fd_(fd) {}
  bool take_message(Msg* m);
  int fd_;
  bool closed_ = false;
  Bytes in_;
  std::deque<Msg> back_;
};

// Standard input a line at a time, shared by the verb loop of a pipe and the
// prompts, so that a line meant as a prompt's answer is never taken by a
// buffered reader of the verbs; a prompt polls fd 0 beside the daemon's
// connection and reads only what has arrived.
class Input {
 public:
  static Input& get();
  enum Result { kLine, kEof, kNone };
  // A whole line when one has arrived (a last line without its end counts at
  // end of file); kEof at end of file; kNone when no whole line is here.
  Result take(std::string* line);
  // Reads what has arrived on fd 0 (call it when poll says it is readable).
  void fill();
  bool at_eof() const { return eof_ && buf_.empty(); }
  // What was read and not yet taken as a line (the data a copy sends first).
  std::string take_buffered() {
    std::string s;
    s.swap(buf_);
    return s;
  }
  // The next line, waiting as long as it takes; false at end of file.
  bool next(std::string* line);

 private:
  std::string buf_;
  bool eof_ = false;
};

// The copy that the socket and data-gateway verbs run between a connected
// data socket and zmlctl's standard input and output: the socket's bytes go
// to standard output, standard input's to the socket (one read in flight at
// a time, so a peer that stops reading stops the input). It ends when count
// bytes came in (0: no count) and the input is done, when the socket closes
// (*fd set to -1, by the copy or by on_control), or when idle_ms pass with
// nothing to read or write. on_control runs every round, for the messages of
// the connections in control_fds.
struct DataPump {
  enum Result { kDone, kTimedOut, kOutputFailed };
  int* fd = nullptr;
  uint64_t count = 0;
  int idle_ms = 30000;
  std::vector<int> control_fds;
  std::function<void()> on_control;
  uint64_t sent = 0, received = 0;
  std::chrono::steady_clock::time_point first_in{}, last_in{};  // the first and last byte received
  Result run();
};

// Registers the connection as the client of subsystem sub and waits for the
// answer to that registration (messages that come before it are kept for the
// next recv). Returns the answer's status (0 accepted), or -1 when none came
// within timeout_ms; *why says in words why it was not accepted.
int register_subsystem(Client* c, uint16_t sub, int timeout_ms, std::string* why);
// register_subsystem that prints why on standard error ("the daemon refused
// the WHAT registration: ..."); true when accepted.
bool register_or_say(Client* c, uint16_t sub, int timeout_ms, const char* what);

// A whole control message: head {id, params + 2, sub}, then the parameters.
Bytes build_msg(uint16_t id, uint16_t sub, const Bytes& params);
// A tunnel message {id, len, params}.
Bytes dtun_msg(uint16_t id, const Bytes& params);
// ZMLIF_DM_CMD parameters.
Bytes dm_mem_cmd(uint8_t access_type, uint32_t addr, const Bytes& data);
Bytes dm_sec_mode_cmd(uint16_t sub_cmd);

// "NAME sub=SUB field=value ..." for a received message.
std::string describe(const Msg& m);
std::string hex(const uint8_t* p, size_t n);
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// Parsers of command-line words; false when the word is none.
bool parse_number(const std::string& w, uint32_t max, uint32_t* out);  // decimal or 0x hex
// A phone path as this program sees it: below ZMLCTL_PHONE_ROOT when it is
// set (a program beside a sandboxed daemon that does not share its file
// system), else as it stands.
std::string phone_path(const std::string& p);
bool parse_subsystem(const std::string& w, uint16_t* out);            // name (any case) or number
bool parse_msg_id(const std::string& w, uint16_t* out);               // name or number
bool parse_dtun_id(const std::string& w, uint16_t* out);              // name or number
bool parse_hex(const std::vector<std::string>& words, size_t from, Bytes* out);  // "0a 0b" or "0a0b"

// A service UUID as written on the command line: "0xNNNN" (16-bit) or the
// 36-character form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx". be holds the
// 128-bit form, most significant byte first; short16 is set (non-zero) when
// the UUID lies on the Bluetooth base UUID with a 16-bit short form.
struct Uuid {
  uint8_t be[16] = {};
  uint16_t short16 = 0;
};
bool parse_uuid(const std::string& w, Uuid* out);
std::string uuid_text(const Uuid& u);  // "0xNNNN" for a short form, else the 36-character form

}  // namespace zmlctl
