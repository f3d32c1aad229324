// A recording double of what AVCTP and AVRCP call below themselves (L2CAP,
// the security settings, SDP's record and search calls and the trace gate),
// and a fixture that registers AVCTP over it with a fresh kernel, opens
// channels on demand and records every callback.
#pragma once

#include <string>
#include <vector>

#include "stack/avct/avct_int.h"
#include "stack/avrc/avrc_api.h"
#include "tests/support/pool_check.h"

namespace avct_test {

using Bytes = std::vector<uint8_t>;

struct Sent {
  uint16_t lcid;
  Bytes bytes;
};

struct Lower {
  std::vector<Sent> sent;          // every packet given to L2CA_DataWrite
  std::vector<std::string> calls;  // other L2CAP and SDP calls, as text
  uint16_t next_lcid = 0x0041;     // what a connect request returns next (0 refuses)
  uint8_t write_result = L2CAP_DW_SUCCESS;
  bool sdp_ok = true;
  void Reset() { *this = Lower(); }
};
extern Lower lower;

Bytes Hx(const std::string& hex);
std::string Hex(const Bytes& b);

inline constexpr uint16_t kCtrlLcid = 0x0040;
inline constexpr uint16_t kBrLcid = 0x0050;

class AvctTest : public zml::test::KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // The peer opens the control channel on lcid; its configuration names mtu.
  void PeerOpens(uint16_t lcid = kCtrlLcid, uint16_t mtu = 672);
  // A channel this side asked for comes up.
  void ChannelUp(uint16_t lcid, uint16_t mtu = 672);
  void Receive(uint16_t lcid, const Bytes& bytes, bool browse = false);
  void Receive(uint16_t lcid, const std::string& hex) { Receive(lcid, Hx(hex)); }
  std::vector<std::string> SentHex();
  std::vector<Sent> TakeSent();

  static const BD_ADDR kPeer;
  // Control callbacks as "EVT h=H r=R".
  static std::vector<std::string> events;
  // Messages as {handle, label, cr, bytes}.
  struct Msg {
    uint8_t handle, label, cr;
    Bytes bytes;
  };
  static std::vector<Msg> msgs;
  static void Ctrl(uint8_t handle, uint8_t event, uint16_t result, const uint8_t* peer);
  static void MsgCb(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR* p_pkt);
  // An AVCTP connection with this fixture's callbacks.
  uint8_t Conn(uint8_t role, uint16_t pid = 0x110E, uint8_t control = 0, uint16_t expect = AVCT_SUCCESS);
};

}  // namespace avct_test
