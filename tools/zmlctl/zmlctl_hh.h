// zmlctl's HID host verbs on the HH subsystem: devices added with their
// descriptors, connected, disconnected, unplugged and sent output reports,
// with the daemon's HH events decoded into readable lines. What the daemon
// reports of a device (its information event) is kept in a small store, as
// the framework keeps it, so that "hid add" can give it back after a restart.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/zmlctl/zmlctl_proto.h"

namespace zmlctl {

struct HidDevice {
  uint16_t attr_mask = 0;
  uint8_t sub_class = 0x40;  // keyboard
  uint8_t app_id = 2;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint16_t version = 0;
  uint8_t ctry_code = 0;
  Bytes dscp;
  std::string state = "added";  // as last seen: added, connected, disconnected, unplugged
};

class HhVerbs {
 public:
  // client: connects on first use (null on failure); timeout_ms bounds each wait.
  HhVerbs(std::function<Client*()> client, int timeout_ms);

  // Runs a "hid" verb: 0 success, 1 refused or failed, 2 usage error; -1
  // when the verb is no "hid" verb.
  int run(const std::vector<std::string>& w);
  // An HH event that arrived outside a verb: printed; false when it is none.
  bool on_message(const Msg& m);

  static const char kHelp[];

 private:
  bool ensure_hh();
  bool send(uint16_t id, const Bytes& params);
  // Waits for an HH event for which done() holds, printing each on the way.
  bool wait(const std::function<bool(const Msg&)>& done, int timeout_ms, Msg* out = nullptr);
  void handle(const Msg& m);
  void load();
  void save() const;

  std::function<Client*()> client_;
  int timeout_ms_;
  bool registered_ = false;
  std::string store_path_;
  std::map<std::string, HidDevice> devices_;
};

// The readable line of an HH event (empty when m is none).
std::string hh_event_text(const Msg& m);

}  // namespace zmlctl
