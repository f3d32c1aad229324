// Fixture of the device-manager tests: the scripted stack fixture (kernel
// tasks in the places of the HCI task, the stack task and the APPL task,
// the scripted controller between them) with the real device manager, HCI
// command flow and command builders. The device starts up (state 5) with a
// controller that has every feature and HCI version 4, and a command window
// wide enough that commands go out without answers; the tests read what the
// stack sent and answer with events where the answer matters. Every test
// ends with the controller's check and the pool check.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/bt_types.h"
#include "stack/btm/btm_cb.h"
#include "tests/support/hci_packets.h"
#include "tests/support/scripted_controller.h"

namespace btm_test {

using zml::test::Bytes;
using zml::test::Hex;

// Every LMP feature bit set (Core v2.1, Vol 2, Part C, 3.3).
inline constexpr uint8_t kAllFeatures[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr uint8_t kWideWindow = 16;

// What the stand-ins of the security area report (btm_doubles.cpp).
struct SecurityStandIn {
  bool encrypted = false;
  bool has_record = false;
  uint8_t features[8] = {};
};
SecurityStandIn& Security();

class BtmTest : public zml::test::ScriptedStackTest {
 protected:
  void InitStack() override;
  // Resets the inquiry area and the paging gate (freeing what they hold)
  // before the pool check.
  void TearDown() override;

  void Btu(const std::function<void()>& fn) { btu_->Run(fn); }
  // The commands the stack sent since the last call, as lowercase hex
  // (opcode, length, parameters).
  std::vector<std::string> Sent(zml::test::SourceLoc where = zml::test::SourceLoc::current());
  void Event(const Bytes& bytes, zml::test::SourceLoc where = zml::test::SourceLoc::current()) {
    controller_->Event(bytes, where);
  }
  void Event(std::string_view hex, zml::test::SourceLoc where = zml::test::SourceLoc::current()) {
    controller_->Event(Hex(hex), where);
  }
  // Command Complete with the wide window.
  void Complete(uint16_t opcode, const Bytes& ret, zml::test::SourceLoc where = zml::test::SourceLoc::current());
  // Command Status with the wide window.
  void Status(uint8_t status, uint16_t opcode, zml::test::SourceLoc where = zml::test::SourceLoc::current());
  void Seconds(int n);
  // An ACL link up in the link table (as L2CAP reports it) with its
  // establishment answered: remote features as given.
  void LinkUp(const BD_ADDR bda, uint16_t handle, uint8_t role, const uint8_t features[8] = kAllFeatures);
};

// Lowercase hex of the bytes written as in Hex() (comments allowed).
std::string H(std::string_view text);

}  // namespace btm_test
