// zmlctl's file-transfer server verbs: enable, disable and close the FTP
// server of the FTPS subsystem on a connection of their own, print its
// events by name, and answer its access requests on the terminal or by the
// agent policy; and the FTP client verbs (connect, list, change and make
// folders, put, get and remove files, disconnect) on the same connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/zmlctl/zmlctl_proto.h"

namespace zmlctl {

class FtpsVerbs {
 public:
  FtpsVerbs(int port, int wait_ms, int timeout_ms) : port_(port), wait_ms_(wait_ms), timeout_ms_(timeout_ms) {}
  void set_agent(const std::string& agent) { agent_ = agent; }
  // 0 success, 1 refused or failed, 2 usage error; -1 when the verb is none of these.
  int run(const std::vector<std::string>& w);
  static const char kHelp[];

 private:
  bool ensure();
  bool wait_for(uint16_t id, Msg* out, int timeout_ms);
  void handle(const Msg& m);
  int run_client(const std::vector<std::string>& w);
  // Sends a client request and waits for its answer event, answering an
  // authentication request on the way; the answer's status byte, or -1.
  int request(uint16_t id, const Bytes& params, uint16_t answer, Msg* out = nullptr);
  void answer_auth(const Msg& m);
  void print_listing(const std::string& xml);
  std::string password_, userid_;
  bool have_password_ = false;
  std::string listing_;
  bool progress_shown_ = false;
  int port_, wait_ms_, timeout_ms_;
  std::string agent_;
  std::unique_ptr<Client> client_;
};

}  // namespace zmlctl
