// The framework side of the framework-interface protocol, as a framework
// service speaks it: a control connection to the daemon, whole control
// messages both ways, the tunnel's method framing and the device-manager
// commands, and a readable description of every message the daemon sends.
#pragma once

#include <cstdint>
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

 private:
  explicit Client(int fd) : fd_(fd) {}
  bool take_message(Msg* m);
  int fd_;
  bool closed_ = false;
  Bytes in_;
};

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
