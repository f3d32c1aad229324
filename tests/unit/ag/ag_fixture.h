// The fixture of the audio-gateway unit tests: it plays the stack task, so
// posted messages run through the module's handler in order, and offers the
// steps of a connection.
#pragma once

#include "tests/support/pool_check.h"
#include "tests/unit/ag/ag_doubles.h"

namespace ag_test {

class AgTest : public zml::test::KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs every posted message through the module.
  void Pump();
  // Registers a block for these services; its handle.
  uint16_t Register(uint32_t services, uint32_t features);
  // An incoming connection on the block's server of the profile (0 HSP, 1
  // HFP) from kPeer; the port handle.
  uint16_t Incoming(uint16_t handle, uint8_t profile, const uint8_t* peer = nullptr);
  // The peer sends text on the port; what the gateway wrote back.
  std::string Peer(uint16_t port, const std::string& text);
  std::string Written(uint16_t port);
  tBTA_AG_SCB* Scb(uint16_t handle) { return &bta_ag_cb.scb[handle - 1]; }
  // The callback events since the last call, as "EVENT[:num]" words.
  std::vector<std::pair<uint8_t, tBTA_AG>> TakeEvents();
  // The controller reports the link up (down) to the gateway.
  void ScoUp(uint16_t idx = 0);
  void ScoDown(uint16_t idx = 0);
};

}  // namespace ag_test
