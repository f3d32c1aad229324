// A recording double of what AVDTP calls below itself (L2CAP, the security
// check, the stack task's timers and the trace gate), and a fixture that
// registers AVDTP over it with a fresh kernel, records every control
// callback and opens a peer's signalling channel on demand.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "stack/avdt/avdt_int.h"
#include "tests/support/pool_check.h"

namespace avdt_test {

using Bytes = std::vector<uint8_t>;

struct Sent {
  uint16_t lcid;
  Bytes bytes;
};

struct Lower {
  std::vector<Sent> sent;                // every packet given to L2CA_DataWrite
  std::vector<std::string> calls;        // other L2CAP and security calls, as text
  uint16_t next_lcid = 0x0041;           // what L2CA_ConnectReq returns next (0 refuses)
  uint8_t sec_result = 0;                // what the security check answers at once
  uint8_t write_result = L2CAP_DW_SUCCESS;
  uint16_t queued = 0;                   // buffers L2CAP says wait on a channel
  std::map<timer_list_ent*, uint32_t> timers;  // running timers and their seconds
  BD_ADDR local_addr = {0x00, 0x1B, 0xDC, 0x0F, 0x0F, 0x0F};  // above the fixture's peer
  void Reset() { *this = Lower(); }
};
extern Lower lower;

Bytes Hx(const std::string& hex);  // "12 01 04 08" -> bytes
std::string Hex(const Bytes& b);

inline constexpr uint16_t kSigLcid = 0x0040;

class AvdtTest : public zml::test::KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // Registers a stream endpoint; its handle.
  uint8_t Endpoint(uint8_t tsep, const std::string& codec_hex, uint16_t psc = AVDT_PSC_TRANS, uint16_t nsc = 0);
  // The peer opens the signalling channel on lcid (its configuration names mtu).
  void PeerOpensSignalling(uint16_t lcid = kSigLcid, uint16_t mtu = 672);
  // An L2CAP channel this side asked for comes up (connect confirmed, both configurations done).
  void ChannelUp(uint16_t lcid, uint16_t mtu = 672);
  // The peer connects a transport channel on lcid, which comes up.
  void PeerConnects(uint16_t lcid, uint16_t mtu = 672);
  void Receive(uint16_t lcid, const Bytes& bytes);
  void Receive(uint16_t lcid, const std::string& hex) { Receive(lcid, Hx(hex)); }
  std::vector<Sent> TakeSent();
  // The hex of every packet sent since the last call, one string each.
  std::vector<std::string> SentHex();
  void Fire(timer_list_ent* p_tle);

  static const BD_ADDR kPeer;
  // Control callbacks as "EVENT h=H err=0xEE".
  static std::vector<std::string> events;
  // Answers the fixture's callback gives: Set Configuration and Reconfigure
  // accepted with these codes (0 accept).
  static uint8_t config_answer;
  static std::vector<Bytes> media;  // payloads the data callback got
};

}  // namespace avdt_test
