// The serial port of the transport capture tests.
#pragma once

#include <cstdint>
#include <vector>

namespace decoders_test {
// Bytes the controller sends, read by the H4 receive path.
void WireFeed(const std::vector<uint8_t>& bytes);
// Every write the transport made, in order.
std::vector<std::vector<uint8_t>> WireWrites();
// Empties the queue and the writes; sets the controller's ACL packet size.
void WireReset(uint16_t acl_pkt_size);
}  // namespace decoders_test
