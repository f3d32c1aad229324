// A recording double of what BNEP calls below itself (L2CAP, the security
// check, the device manager's address, the stack task's timers and the trace
// gate), and a fixture that registers a profile over it with a fresh kernel
// and records every callback.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "stack/bnep/bnep_int.h"
#include "tests/support/pool_check.h"

namespace bnep_test {

using Bytes = std::vector<uint8_t>;

struct Lower {
  std::vector<std::string> sent;          // hex of every packet given to L2CA_DataWrite
  std::vector<std::string> calls;         // other L2CAP and security calls, as text
  uint16_t next_lcid = 0x0041;            // what L2CA_ConnectReq returns next (0 refuses)
  uint8_t sec_result = 0;                 // what the security check answers at once
  std::map<timer_list_ent*, uint32_t> timers;  // running timers and their seconds
  void Reset() { *this = Lower(); }
};
extern Lower lower;

Bytes Hx(const std::string& hex);
std::string Hex(const uint8_t* p, size_t n);

inline constexpr uint16_t kLcid = 0x0040;

class BnepTest : public zml::test::KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // The peer opens the channel; its configuration names mtu.
  void PeerOpens(uint16_t lcid = kLcid, uint16_t mtu = 1691);
  // The peer opens the channel and completes a setup as PANU asking for NAP.
  uint16_t PeerConnected(uint16_t lcid = kLcid);
  void Receive(uint16_t lcid, const std::string& hex);
  std::vector<std::string> Sent();
  void Fire(timer_list_ent* p_tle);

  static const BD_ADDR kPeer;
  static const BD_ADDR kMine;
  static std::vector<std::string> events;  // callbacks as text
  static uint8_t answer;                   // the profile's answer to a connect indication
};

}  // namespace bnep_test
