// zmlctl's FM transmitter verbs: on and off, frequency, power, mute, the RDS
// items (PS, RT, PTY, AF, PI), the best-channel scan and the interference
// notification, spoken as the framework's FMTX subsystem messages, with the
// transmitter's events printed as they come.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/zmlctl/zmlctl_proto.h"

namespace zmlctl {

class FmtxVerbs {
 public:
  FmtxVerbs(std::function<Client*()> client, int timeout_ms) : client_(std::move(client)), timeout_ms_(timeout_ms) {}
  // 0 success, 1 refused or failed, 2 usage error; -1 when the words are no FM transmitter verb.
  int run(const std::vector<std::string>& w);
  // Prints an FMTX message that arrived; false when it is none.
  bool on_message(const Msg& m);
  static const char kHelp[];

 private:
  bool ensure_fmtx();
  bool send(uint16_t id, const Bytes& params);
  // Waits for message id (and, for the RDS events, that module event),
  // printing what comes on the way; false on time-out.
  bool wait(uint16_t id, Msg* out, int timeout_ms, int rds_event = -1);
  int rds_update(uint8_t type, const Bytes& data);
  std::function<Client*()> client_;
  int timeout_ms_;
  bool registered_ = false;
  bool rds_started_ = false;
  std::vector<std::string> seen_;  // lines printed in this session
  std::string expect_;
  bool expect_met_ = false;
};

}  // namespace zmlctl
