// zmlctl's printing verbs: print a file on a peer printer by the service
// the daemon's candidate list chooses (or the one given), with progress
// lines and one closing line, and the capabilities of a printer. They speak
// on a connection of their own registered as the PR subsystem, so that they
// mix with the device-manager verbs in one run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/zmlctl/zmlctl_proto.h"

namespace zmlctl {

class PrVerbs {
 public:
  PrVerbs(int timeout_ms, int port, int wait_ms) : timeout_ms_(timeout_ms), port_(port), wait_ms_(wait_ms) {}
  // 0 success, 1 refused or failed, 2 usage error; -1 when the verb is none of these.
  int run(const std::vector<std::string>& w);
  static const char kHelp[];

 private:
  bool ensure_pr();
  bool send(uint16_t id, const Bytes& params);
  int print(const std::vector<std::string>& w);
  int caps(const std::vector<std::string>& w);

  int timeout_ms_;
  int port_;
  int wait_ms_;
  std::unique_ptr<Client> client_;
  bool enabled_ = false;
};

// Document format and MIME type the printing client is given for a file name.
struct PrFormat {
  uint8_t format;
  const char* mime;
};
PrFormat pr_format_of(const std::string& path);
// Readable close status.
const char* pr_status_text(uint8_t status);

}  // namespace zmlctl
