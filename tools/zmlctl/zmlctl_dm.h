// zmlctl's device-manager verbs: power, name, visibility, scanning, pairing
// with prompts or an agent policy, bonds, services and device identification,
// spoken as tunnel method calls on the DTUN subsystem, with the daemon's
// tunnel signals decoded into readable lines.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/zmlctl/zmlctl_proto.h"

namespace zmlctl {

struct DmDevice {
  std::string name;
  uint32_t cod = 0;
  int rssi = 0;
  bool bonded = false;
};

class DmVerbs {
 public:
  // client: connects on first use (null on failure); timeout_ms bounds each wait.
  // port: the control port, for the mirror's own connection.
  DmVerbs(std::function<Client*()> client, int timeout_ms, int port)
      : client_(std::move(client)), timeout_ms_(timeout_ms), port_(port) {}
  // A timed discoverability still running is handed to a helper process.
  ~DmVerbs();
  // Ends a timed discoverability whose time has come (zmlctl's idle hook).
  void tick();

  // Agent policy for prompts: "" asks on the terminal, "auto" accepts (with
  // the PIN), "refuse" refuses every request.
  void set_agent(const std::string& agent, const std::string& pin) {
    agent_ = agent;
    pin_ = pin;
  }
  // Runs a device-manager verb: 0 success, 1 refused or failed, 2 usage
  // error; -1 when the verb is none of these.
  int run(const std::vector<std::string>& w);
  // A message that arrived outside a verb: answers prompts and prints the
  // signal decoded; false when it is no tunnel signal.
  bool on_message(const Msg& m);
  // Verbs and known addresses, for completion.
  std::vector<std::string> completions() const;
  static std::vector<std::string> verbs();
  std::vector<std::string> addresses() const;

  static const char kHelp[];

  // The RFCOMM channel of a 16-bit service UUID in a peer's records: the
  // channel, 0 when the peer has none, -1 when no answer came.
  int remote_channel(const uint8_t addr[6], const Uuid& uuid);

  // The tunnel for the verbs of other profiles on the same connection: a
  // method call, and the wait for a signal (every signal on the way is
  // handled and printed). Signals the device-manager verbs do not know go
  // to on_other_signal.
  bool method(uint16_t id, const Bytes& params);
  // Waits for a signal for which done() holds, handling every signal on the
  // way; false on time-out. A prompt asked on the way is answered by a line
  // of standard input read beside the daemon's messages, and withdrawn at
  // the deadline.
  bool wait(const std::function<bool(uint16_t id, const Bytes& p)>& done, int timeout_ms);
  std::function<void(uint16_t id, const Bytes& p)> on_other_signal;
  std::function<void(uint16_t id, const Bytes& p)> on_av_signal;  // the AV event (AvVerbs)

 private:
  using Clock = std::chrono::steady_clock;
  using Done = std::function<bool(uint16_t id, const Bytes& p)>;
  bool ensure_dtun();
  // Prints a signal, answers prompts, remembers devices.
  void handle(uint16_t id, const Bytes& p);

  // A question of the daemon waiting for its typed answer: a PIN, a
  // confirmation or an authorization (sig 0: none).
  struct Prompt {
    uint16_t sig = 0;
    uint8_t addr[6] = {};
    std::string at;
    uint8_t service = 0;
    Clock::time_point until{};
  };
  Prompt prompt_;
  void ask(uint16_t sig, const uint8_t addr[6], uint8_t service, const std::string& question);
  // Answers the prompt with a typed line; no answer (end of input, the
  // deadline) refuses.
  void answer(const std::string& line);
  void refuse_unanswered(const char* why);
  void withdraw_prompt(const std::string& addr, const char* why);
  void reply_pin(const uint8_t addr[6], const std::string& pin);
  void reply_authorization(const uint8_t addr[6], uint8_t service, uint8_t rsp, const char* how);
  // Reads the daemon's messages (and standard input while a prompt waits)
  // until done() holds, or (settle) no prompt waits any longer, or the end;
  // messages not for the tunnel go to *others when given, else are dropped.
  bool pump(const Done& done, Clock::time_point end, bool settle, std::vector<Msg>* others);
  std::string pin_refused_;  // the peer whose PIN this zmlctl refused last

  // Bonded devices as this daemon knows them, kept in the phone's settings
  // store: a new zmlctl shows the bonds and classes earlier ones saw.
  void load_store();
  void store_device(const std::string& at);
  std::string instance_;  // the daemon's process id and start time

  std::function<Client*()> client_;
  int timeout_ms_;
  bool registered_ = false;
  std::string agent_;
  std::string pin_ = "0000";
  std::map<std::string, DmDevice> devices_;
  std::vector<std::string> order_;  // addresses in the order found
  std::string local_addr_;
  bool in_power_on_ = false;  // power on asks for the address and prints it itself
  bool in_services_ = false;  // services prints the query's answers as its table
  // Links the daemon reported up and not yet down, by address.
  std::vector<std::string> links_;
  // The end of a timed discoverability (0: none), kept while zmlctl runs;
  // the helper process that keeps it after zmlctl ended.
  std::chrono::steady_clock::time_point disc_until_{};
  int disc_timer_pid_ = 0;
  void hand_over_discoverable_timer();
  void cancel_discoverable_timer();
  void drain_mirror();
  int port_;
  std::unique_ptr<Client> mirror_;  // the HCI mirror's connection
  Bytes mirror_filter_;
};

// The AV verbs (zmlctl_av.cpp): the framework's A2DP service spoken through
// the device manager's tunnel.
class AvVerbs {
 public:
  AvVerbs(DmVerbs* dm, int timeout_ms);
  // "av connect ADDR", "av disconnect", "av start", "av suspend", "av
  // status", "av play FILE", "rc keys"; -1 when the verb is none of these.
  int run(const std::vector<std::string>& w);
  static const char kHelp[];

 private:
  void handle_av(uint16_t id, const Bytes& p);
  // The tunnel's calls, through the device manager's connection.
  bool method(uint16_t id, const Bytes& params) { return dm_->method(id, params); }
  bool wait(const std::function<bool(uint16_t id, const Bytes& p)>& done, int timeout_ms) {
    return dm_->wait(done, timeout_ms);
  }
  DmVerbs* dm_;
  int timeout_ms_;
  std::string av_peer_;  // the peer of the last AV event
  std::string av_state_;  // what the AV events said last ("": none seen)
};

// "AA:BB:CC:DD:EE:FF" from six bytes and back.
std::string addr_text(const uint8_t* a);
bool parse_addr(const std::string& s, uint8_t out[6]);
// Readable major device class of a class of device.
std::string cod_text(uint32_t cod);

}  // namespace zmlctl
