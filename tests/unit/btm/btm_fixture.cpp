/*
 * Puts the stack into a ready state for the device-manager tests and wraps the scripted
 * controller's traffic in short calls. InitStack initialises the modules and then writes the
 * controller's features, version and packet types straight into btm_cb, so no start-up exchange is
 * needed. Tests feed events in through Complete, Status and LinkUp and take the resulting commands
 * out with Sent, which returns what was sent since its last call.
 */
#include "tests/unit/btm/btm_fixture.h"

#include <cstring>

#include "kernel/gki.h"
#include "stack/btm/btm_int.h"
#include "stack/btu/btu.h"
#include "stack/l2cap/l2c_int.h"

namespace btm_test {

std::string H(std::string_view text) { return zml::test::ToHex(Hex(text)); }

void BtmTest::InitStack() {
  Security() = SecurityStandIn{};
  KSV_Init();
  btm_init();
  l2cb = tL2C_CB{};
  btm_cb.devcb.state = BTM_DEV_STATE_READY;
  // Service-level security without simple pairing: a link's establishment
  // does not wait for the peer's host features.
  btm_cb.security_mode = BTM_SEC_MODE_SERVICE;
  std::memcpy(btm_cb.devcb.local_features, kAllFeatures, sizeof(kAllFeatures));
  btm_cb.devcb.local_version.hci_version = 4;
  btm_cb.devcb.btm_acl_pkt_types_supported = 0xCC18;
  btm_cb.btm_def_link_policy = 0x000F;
  btm_pm_reset();
  // Opens the command window by hand. Complete and Status repeat the same value, since their
  // events carry a window of their own.
  btu_cb.hci_cmd_cb[0].cmd_window = kWideWindow;
}

void BtmTest::TearDown() {
  Btu([] {
    btm_inq_db_reset();
    btm_acl_reset_paging();
  });
  ScriptedStackTest::TearDown();
}

std::vector<std::string> BtmTest::Sent(zml::test::SourceLoc where) {
  std::vector<std::string> out;
  for (const zml::test::SentPacket& p : controller_->TakeSent(where)) out.push_back(zml::test::ToHex(p.bytes));
  return out;
}

void BtmTest::Complete(uint16_t opcode, const Bytes& ret, zml::test::SourceLoc where) {
  controller_->Event(zml::test::CommandCompleteBytes(opcode, ret, kWideWindow), where);
}

void BtmTest::Status(uint8_t status, uint16_t opcode, zml::test::SourceLoc where) {
  controller_->Event(zml::test::CommandStatusBytes(status, opcode, kWideWindow), where);
}

void BtmTest::Seconds(int n) {
  Btu([n] {
    // One call of the timer handler stands for one second.
    for (int i = 0; i < n; ++i) btu_process_timer_evt();
  });
}

void BtmTest::LinkUp(const BD_ADDR bda, uint16_t handle, uint8_t role, const uint8_t features[8]) {
  BD_ADDR a;
  bdcpy(a, bda);
  Btu([&] { btm_acl_created(a, nullptr, nullptr, handle, role); });
  // Read Remote Supported Features Complete: status, handle, features.
  Bytes params = {0x00, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8)};
  for (int i = 0; i < 8; ++i) params.push_back(features[i]);
  Event(zml::test::EventBytes(0x0B, params));
  // Takes away the commands of the establishment, so that a test's first Sent() holds only what
  // the test itself caused.
  Sent();
}

}  // namespace btm_test
