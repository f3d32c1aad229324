// zmlctl's object-push verbs: push a file, pull the peer's business card,
// exchange cards, answer the server's access requests, set the exchange
// folder and the owner card, and build or store cards through the contacts
// bridge; spoken as tunnel methods on the device-manager verbs' connection,
// with the object-push signals decoded into readable lines.
#pragma once

#include <string>
#include <vector>

#include "tools/zmlctl/zmlctl_dm.h"

namespace zmlctl {

class OpVerbs {
 public:
  OpVerbs(DmVerbs* dm, int timeout_ms);
  // 0 success, 1 refused or failed, 2 usage error; -1 when the verb is none of these.
  int run(const std::vector<std::string>& w);
  static const char kHelp[];
  static std::vector<std::string> verbs();  // the first words of these verbs

 private:
  void handle(uint16_t id, const Bytes& p);
  bool ensure_client();
  DmVerbs* dm_;
  int timeout_ms_;
  bool client_enabled_ = false;
  bool client_pulling_ = false;  // the client's transfer is a pull: its progress is received bytes
  bool exchanging_ = false;
  std::string access_policy_;
  uint32_t answered_ = 0;  // "accept" or "reject" while answering requests
};

}  // namespace zmlctl
