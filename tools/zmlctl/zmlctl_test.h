// zmlctl's test-mode verbs: the factory and certification requests of the
// framework's TEST subsystem (device under test, the maker's radio tests,
// leaving a test, the HCI capture switch, trace levels and raw stack
// commands), on a connection of their own registered as TEST. Receive-test
// reports the daemon forwards print as they come.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/zmlctl/zmlctl_proto.h"

namespace zmlctl {

class TestVerbs {
 public:
  TestVerbs(int timeout_ms, int port, int wait_ms) : timeout_ms_(timeout_ms), port_(port), wait_ms_(wait_ms) {}
  // 0 success, 1 refused or failed, 2 usage error; -1 when the verb is no test verb.
  int run(const std::vector<std::string>& w);
  static const char kHelp[];

 private:
  bool ensure();
  bool send(uint16_t id, const Bytes& params);
  // Waits for message id (and, for command answers, its command word),
  // printing forwarded reports on the way.
  bool wait(uint16_t id, Msg* out, int timeout_ms, uint32_t cmd_word = 0, bool match_word = false);
  bool enable();
  int radio(const std::vector<std::string>& w);
  int command(uint32_t word, const Bytes& data);
  int leave();
  int reports(const std::vector<std::string>& w);
  bool print_report(const Msg& m);

  int timeout_ms_;
  int port_;
  int wait_ms_;
  std::unique_ptr<Client> client_;
  unsigned reports_seen_ = 0;
};

}  // namespace zmlctl
