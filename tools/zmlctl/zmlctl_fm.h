// zmlctl's FM receiver verbs: on and off with a region, tune, seek, band
// scan, RDS and AF switching, volume and mute, spoken as the framework's FM
// subsystem messages, with the receiver's reports and the decoded RDS items
// (PS, RT, PTY, CT, AF list) printed as they change.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/zmlctl/zmlctl_proto.h"

namespace zmlctl {

class FmVerbs {
 public:
  FmVerbs(std::function<Client*()> client, int timeout_ms) : client_(std::move(client)), timeout_ms_(timeout_ms) {}
  // 0 success, 1 refused or failed, 2 usage error; -1 when the words are no FM verb.
  int run(const std::vector<std::string>& w);
  // Prints an FM message that arrived; false when it is none.
  bool on_message(const Msg& m);
  static const char kHelp[];

 private:
  bool ensure_fm();
  bool send(uint16_t id, const Bytes& params);
  // Waits for message id, printing what comes on the way; false on time-out.
  bool wait(uint16_t id, Msg* out, int timeout_ms);
  std::function<Client*()> client_;
  int timeout_ms_;
  bool registered_ = false;
  bool rds_on_ = false;
  bool af_on_ = false;
  std::map<uint32_t, std::string> last_item_;  // RDS items printed, by item
  // A tune or search sent and not yet answered: RDS reports until its answer
  // belong to the station before, and are not printed.
  bool tuning_ = false;
  std::string rt_pending_;  // the last radio text that was not known complete
  bool describe_fm(const Msg& m, std::string* line);  // "" for a report that did not change
  std::vector<std::string> seen_;  // reports printed in this session
  std::string expect_;
  bool expect_met_ = false;
};

// "98.1" MHz to 10 kHz units (9810); false when it is no FM frequency.
bool parse_mhz(const std::string& s, uint16_t* f10);

}  // namespace zmlctl
