// Recording stand-ins for everything the stack task calls outside its own
// directory: the device manager, L2CAP, the other protocol layers'
// initialisation and time-outs, the application layer's system manager and
// the HCI task's senders. Each call is written to one ordered record as a
// line ("btm_sec_connected 112233445566 0x0001 0x00 0x01"), addresses most
// significant byte first, so a test compares what was called, with what,
// and in which order.
//
// ksv_hcisu_send behaves as the HCI task's own: it posts the packet to
// mailbox 2 of the HCI task, where a test reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace btu_test {

std::vector<std::string> Calls();
void ClearCalls();
void Note(const std::string& line);

// What L2CAP answers for Disconnection Complete (TRUE: it knew the handle).
void SetL2cDiscResult(bool known);
// Device up (state 5) or not; the device state of a reset in progress is 0.
void SetDeviceState(uint8_t state);

void ResetAll();

std::string Hex(const uint8_t* p, size_t n);

}  // namespace btu_test
