// A recording double of what RFCOMM calls below itself (L2CAP's upper calls,
// the security check, the stack task's timers and the trace gate), and a
// fixture that starts RFCOMM over it with a fresh kernel.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "stack/rfcomm/rfc_int.h"
#include "tests/support/pool_check.h"

namespace rfc_test {

using Bytes = std::vector<uint8_t>;

struct Lower {
  std::vector<Bytes> sent;             // every frame given to L2CA_DataWrite, in order
  std::vector<std::string> calls;      // other L2CAP and security calls, as text
  uint16_t next_lcid = 0x0040;         // what L2CA_ConnectReq returns (0 refuses)
  uint8_t sec_result = 0;              // what the security check answers
  bool sec_deferred = false;           // answer later by SecAnswer()
  void* sec_ref = nullptr;
  bool congest_on_write = false;
  std::map<timer_list_ent*, uint32_t> timers;  // running timers and their seconds
  void Reset() { *this = Lower(); }
};
extern Lower lower;

// Independent bitwise CRC-8 of TS 07.10 (reflected 0x07, preset 0xFF, ones' complement).
uint8_t BitwiseFcs(const Bytes& octets);
// A frame as a peer sends it: address, control, length, [credits], info, FCS.
Bytes PeerFrame(uint8_t dlci, bool cr, uint8_t control, const Bytes& info, int credits = -1);
// A control message (type octet with EA, length, value).
Bytes MxMsg(uint8_t type, bool is_command, const Bytes& value);
std::string Hex(const Bytes& b);

class RfcTest : public zml::test::KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Hands a frame to RFCOMM as received on lcid.
  void Receive(uint16_t lcid, const Bytes& frame);
  // Fires the timer whose entry is given (it must be running).
  void Fire(timer_list_ent* p_tle);
  std::vector<Bytes> TakeSent();

 public:
  static const BD_ADDR kPeer;
};

}  // namespace rfc_test
