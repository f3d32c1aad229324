// Stand-ins for what the HCI transport calls outside its own directory (the
// stack task's ACL size and quick-list routine, L2CAP's reassembly checks,
// the sleep-mode service, the trace gates, the power lines) and a scripted
// serial port, so the H4 framing and the HCI task can be driven and watched
// byte by byte.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/bt_types.h"
#include "transport/hcilp.h"

namespace transport_test {

// Serial port double: bytes waiting to be read, and every write as it was made.
void SerialFeed(const std::vector<uint8_t>& bytes);
std::vector<std::vector<uint8_t>> SerialWrites();
// The kernel task that made each write, in the same order.
std::vector<uint8_t> SerialWriters();
size_t SerialPending();
void SerialReset();
bool SerialOpenFails(bool fail);  // next opens fail; returns previous
int SerialCloseCount();
bool SerialIsOpenNow();

// One call of a trace gate.
struct GateCall {
  std::string gate;
  uint16_t event;
  int dir;  // -1 when the gate has no direction
  uint16_t len;
  uint8_t task;  // kernel task that called it (GKI_INVALID_TASK: another thread)
};
std::vector<GateCall> GateCalls();

// Sleep-mode and power-line calls, in order ("HCILP_Enable", "UPIO_Set 4 4 0", ...).
std::vector<std::string> Calls();
void ClearCalls();
void Note(const std::string& call);

// Stack and L2CAP behaviour.
void SetAclPktSize(uint32_t size);
// Replaces L2CAP's start check (default: returns the fragment) and end check
// (default: complete).
void SetL2capStart(std::function<BT_HDR*(BT_HDR*)> fn);
void SetL2capEnd(std::function<bool()> fn);
// Result of HCIUTIL_UpdateBaudRate (default: FALSE for an index above 15).
void SetBaudUpdateResult(int result);  // -1: by index

void ResetAll();

}  // namespace transport_test
