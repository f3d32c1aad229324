// zmlctl's Bluetooth-socket verbs: RFCOMM sockets through the daemon's BTS
// subsystem, on a control connection of their own, with each socket's data
// port opened as a real stream socket.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/zmlctl/zmlctl_proto.h"

namespace zmlctl {

class SockVerbs {
 public:
  using Words = std::vector<std::string>;
  // dm_run runs a device-manager verb (add-record); remote_channel finds a
  // peer's RFCOMM channel of a UUID (-1 no answer, 0 none).
  SockVerbs(int port, int timeout_ms, std::function<int(const Words&)> dm_run,
            std::function<int(const uint8_t* addr, const Uuid& uuid)> remote_channel, std::function<void()> drain_main)
      : port_(port), timeout_ms_(timeout_ms), dm_run_(std::move(dm_run)),
        remote_channel_(std::move(remote_channel)), drain_main_(std::move(drain_main)) {}
  ~SockVerbs();
  // Runs "sock ...": 0 success, 1 failed, 2 usage error.
  int run(const Words& w);
  // True while a socket of this zmlctl listens under the framework channel
  // rc_chan (the channel a service record names).
  bool serves(uint32_t rc_chan) const;

  static const char kHelp[];

 private:
  struct Sock {
    int id = 0;
    bool listening = false;
    int port = 0;
    int scn = 0;
    uint32_t rc_chan = 0;  // the framework's channel of a listener
    int data_fd = -1;
    uint32_t handle = 0xFFFFFFFF;
    std::string peer;
    Bytes inbox;        // received bytes not yet shown
    bool gone = false;  // the daemon reported the connection down
    // A connection indicated to a listener and not yet accepted.
    bool pending = false;
    uint32_t pending_handle = 0;
    std::string pending_peer;
  };

  bool ensure();
  bool send(uint16_t id, const Bytes& params);
  // Waits for a message for which done() holds, handling each on the way;
  // false on time-out or a closed connection.
  bool wait(const std::function<bool(const Msg&)>& done, int timeout_ms);
  void handle(const Msg& m);
  Sock* find(const std::string& word);
  // Reads what the data socket holds into the inbox; false at its end.
  bool pump(Sock* s);
  int listen(const Words& w);
  int accept(Sock* s, int timeout_ms);
  int connect(const Words& w);
  int send_data(Sock* s, const Bytes& data);
  int recv(Sock* s, size_t count);
  int close_sock(Sock* s);
  int cat(Sock* s, uint64_t count);
  int hold(Sock* s, const std::string& path, int timeout_ms);

  int port_;
  int timeout_ms_;
  std::function<int(const Words&)> dm_run_;
  std::function<int(const uint8_t*, const Uuid&)> remote_channel_;
  // Handles what the main connection holds (pairing prompts of the agent).
  std::function<void()> drain_main_;
  std::unique_ptr<Client> client_;
  std::map<int, Sock> socks_;
  int next_id_ = 1;
  FILE* info_ = stdout;  // where notices go (standard error while cat copies)
};

}  // namespace zmlctl
