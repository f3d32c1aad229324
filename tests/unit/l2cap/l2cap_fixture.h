// Fixture of the L2CAP tests: the scripted stack fixture with the real
// device manager, command flow and L2CAP. The device is up with every
// feature, 8 controller ACL buffers of 339 bytes and a wide command window.
// Links come up through L2CAP's connection-complete entry with the
// information exchange answered; the security check is scripted; every
// callback of the test registration is logged.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/bt_types.h"
#include "stack/l2cap/l2c_int.h"
#include "tests/support/hci_packets.h"
#include "tests/support/scripted_controller.h"

namespace l2cap_test {

using zml::test::Bytes;
using zml::test::Hex;

inline constexpr BD_ADDR kPeerA = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
inline constexpr BD_ADDR kPeerB = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
inline constexpr uint16_t kHandleA = 0x0001;
inline constexpr uint16_t kHandleB = 0x0002;
inline constexpr uint16_t kPsm = 0x1001;
inline constexpr uint16_t kAclDataLen = 339;
inline constexpr uint16_t kAclBufs = 8;

// What the scripted security check answers.
enum class Sec { kGrant, kStart, kDeny };
struct SecurityScript {
  Sec answer = Sec::kGrant;
  // A started check's completion, to be given by the test.
  tBTM_SEC_CALLBACK pending_cb = nullptr;
  void* pending_ref = nullptr;
  BD_ADDR pending_bda = {};
  int requests = 0;
};
SecurityScript& Security();

// Lines such as "connect_cfm 0040 0003" in the order the callbacks ran.
std::vector<std::string>& Log();
const l2c_appl_callbacks& Callbacks();

class L2capTest : public zml::test::ScriptedStackTest {
 protected:
  void InitStack() override;
  void TearDown() override;

  void Btu(const std::function<void()>& fn) { btu_->Run(fn); }
  // A link up through L2CAP with the information exchange answered
  // (extended features 0): the link block is connected and idle.
  void LinkUp(const BD_ADDR bda, uint16_t handle);
  // Signalling bytes (commands) to the stack on the link's CID 1.
  void Sig(uint16_t handle, const Bytes& cmds, zml::test::SourceLoc where = zml::test::SourceLoc::current());
  void Sig(uint16_t handle, std::string_view hex, zml::test::SourceLoc where = zml::test::SourceLoc::current()) {
    Sig(handle, Hex(hex), where);
  }
  // ACL payload (basic header and data) to the stack.
  void AclIn(uint16_t handle, const Bytes& l2cap, zml::test::SourceLoc where = zml::test::SourceLoc::current());
  // The signalling commands (code onward, hex) the stack sent since the last call.
  std::vector<std::string> SentSig(zml::test::SourceLoc where = zml::test::SourceLoc::current());
  // Every ACL packet the stack sent since the last call, as hex.
  std::vector<std::string> SentAcl(zml::test::SourceLoc where = zml::test::SourceLoc::current());
  // The test registration on kPsm.
  void Register();
  // An open channel on the link (configuration done both ways, peer CID 0x0070).
  uint16_t OpenChannel(const BD_ADDR bda, uint16_t handle, uint16_t remote_cid = 0x0070);
  std::vector<std::string> TakeLog();
};

std::string H(std::string_view text);

}  // namespace l2cap_test
