// zmlctl's data-gateway verbs: the framework's serial-port (SPP) and
// dial-up (DUN) services, each subsystem on a control connection of its
// own, with the connection's data port opened as a stream socket.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/zmlctl/zmlctl_proto.h"

namespace zmlctl {

class DgVerbs {
 public:
  using Words = std::vector<std::string>;
  DgVerbs(int port, int timeout_ms, std::function<void()> drain_main)
      : port_(port), timeout_ms_(timeout_ms), drain_main_(std::move(drain_main)) {}
  ~DgVerbs();
  // Runs "dg ...": 0 success, 1 failed, 2 usage error.
  int run(const Words& w);

  static const char kHelp[];

 private:
  struct Conn {
    uint16_t sub = 0;
    std::unique_ptr<Client> client;
  };
  bool ensure(Conn* c);
  bool send(Conn* c, uint16_t id, const Bytes& params);
  // Waits on both connections for a message for which done() holds,
  // handling each on the way; false on time-out or a closed connection.
  bool wait(const std::function<bool(const Msg&)>& done, int timeout_ms);
  void handle(const Msg& m);
  int listen(const Words& w);
  int connect(const Words& w);
  int close_conn(const Words& w);
  int cat(uint64_t count);
  int hold(const std::string& path, int timeout_ms);
  bool open_data();

  int port_;
  int timeout_ms_;
  std::function<void()> drain_main_;
  Conn spp_{13, nullptr};
  Conn dun_{11, nullptr};
  // The open connection: its subsystem, app id, redirection and data socket.
  bool open_ = false;
  bool closed_seen_ = false;
  uint16_t open_sub_ = 0;
  uint8_t open_app_ = 0;
  uint8_t redirected_ = 0;
  int data_fd_ = -1;
  // While cat copies: the count of bytes it received, which the close event
  // adds the data socket's last bytes to.
  uint64_t* cat_received_ = nullptr;
  Bytes held_;  // the one buffer a hold read, which a cat that follows starts with
  uint8_t last_app_ = 0;  // the app id of the last listen or connect
  FILE* info_ = stdout;
};

}  // namespace zmlctl
