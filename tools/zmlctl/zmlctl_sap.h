// zmlctl's SIM access verbs: enable and disable the SIM access server of the
// SAPS subsystem on a connection of their own, and play the framework's SIM:
// the module's SIM requests are answered from a SIM file (a fixed ATR, the
// response of each command APDU, the results of power and reset), and every
// event is printed by name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/zmlctl/zmlctl_proto.h"

namespace zmlctl {

// What the SIM answers, read from a file of lines (# starts a comment):
//   atr HEX                 the answer to reset
//   apdu COMMAND RESPONSE   the response to a command APDU; COMMAND is the
//                           whole command in hex, a prefix of it ending in
//                           '*', or '*' alone (any command); first match wins
//   apdu COMMAND error N    the SAP result code N instead of a response
//   reset|on|off N          the result of a SIM reset, power on, power off
struct SimFile {
  Bytes atr;
  struct Answer {
    Bytes command;
    bool prefix = false;
    uint16_t result = 0;
    Bytes response;
  };
  std::vector<Answer> apdus;
  uint16_t reset_result = 0, on_result = 0, off_result = 0;

  // false with the line and reason in *error.
  bool parse(const std::string& text, std::string* error);
  // The answer to a command, or null.
  const Answer* find(const Bytes& command) const;
};

class SapVerbs {
 public:
  SapVerbs(int port, int wait_ms, int timeout_ms) : port_(port), wait_ms_(wait_ms), timeout_ms_(timeout_ms) {}
  // 0 success, 1 refused or failed, 2 usage error; -1 when the verb is none of these.
  int run(const std::vector<std::string>& w);
  static const char kHelp[];

 private:
  bool ensure();
  bool wait_for(uint16_t id, uint16_t or_id, Msg* out, int timeout_ms);
  void handle(const Msg& m);
  // Prints one line and keeps it.
  void say(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void answer(uint16_t id, uint16_t result, const Bytes& data, bool with_data);
  int port_, wait_ms_, timeout_ms_;
  std::unique_ptr<Client> client_;
  SimFile sim_;
  std::string last_;  // what handle printed last, for serve's end condition
};

}  // namespace zmlctl
