// The audio-gateway verbs of zmlctl: the framework's headset and hands-free
// service on two connections of their own (subsystems AG and SCO) and the
// AG data channel, printing every AT line the peer sends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/zmlctl/zmlctl_proto.h"

namespace zmlctl {

class AgVerbs {
 public:
  AgVerbs(int port, int wait_ms, int timeout_ms) : port_(port), wait_ms_(wait_ms), timeout_ms_(timeout_ms) {}
  ~AgVerbs();
  // Runs an "ag ..." verb: 0 success, 1 failure, 2 usage; -1 when it is not one.
  int run(const std::vector<std::string>& w);
  static const char kHelp[];

 private:
  bool ensure(std::unique_ptr<Client>* c, uint16_t sub);
  bool wait_msg(Client* c, uint16_t id, Msg* out, int timeout_ms);
  void pump(int timeout_ms, Client* except = nullptr);
  void print_lines();
  bool wait_line(const std::string& part, int timeout_ms);
  Bytes addr_lsb() const;

  int port_, wait_ms_, timeout_ms_;
  std::unique_ptr<Client> ag_, sco_;
  int data_fd_ = -1;
  int listen_fd_ = -1;  // our data listener for an incoming connection
  std::string rx_;                  // bytes of the data channel not yet printed
  std::vector<std::string> lines_;  // AT lines from the peer not yet waited for
  uint8_t peer_[6] = {};
  uint16_t chan_ = 0;
};

}  // namespace zmlctl
