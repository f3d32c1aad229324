// Packets and messages for tests: bytes written as hex with a comment per
// field, the kernel messages that carry them between tasks, and the HCI
// events most answers are made of.
//
// Hex text: pairs of hex digits; blanks, '_', ':', ',' and '|' between them
// are ignored, and so are comments, "// ..." to the end of the line and
// "(...)" anywhere:
//   Hex("030c (HCI_Reset) 00 (no parameters)")
//   Hex("0e 04 // Command Complete, 4 bytes\n"
//       "01    // one more command\n"
//       "030c  // HCI_Reset\n"
//       "00    // success")
// In a pattern (PatternHex) "??" stands for one byte of any value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/bt_types.h"
#include "kernel/gki.h"

namespace zml::test {

using Bytes = std::vector<uint8_t>;

Bytes Hex(std::string_view text);
// Bytes and a mask (0xFF: compared, 0x00: any value) for "??".
void PatternHex(std::string_view text, Bytes* bytes, Bytes* mask);
// "030c00" style, lowercase.
std::string ToHex(const Bytes& b);

// A kernel message from pool_id (default: pool 2, the pool of HCI packets)
// with this event word, headroom and payload; null when no buffer is free
// or the payload does not fit. layer_specific is 0.
BT_HDR* MakeMsg(uint16_t event, const Bytes& payload, uint16_t offset = 0, uint8_t pool_id = GKI_POOL_ID_2);
// A header-only message (any pool that has one) with this event word and
// layer_specific; null when no buffer is free.
BT_HDR* MakeHdrMsg(uint16_t event, uint16_t layer_specific = 0);
// Payload bytes of a message.
Bytes Payload(const BT_HDR* p);

// HCI events as the controller sends them (event code, parameter length,
// parameters; Core v2.1 + EDR, Vol 2, Part E, 5.4.4).
Bytes EventBytes(uint8_t code, const Bytes& params);
// Command Complete (7.7.14): credits, opcode, return parameters.
Bytes CommandCompleteBytes(uint16_t opcode, const Bytes& ret, uint8_t credits = 1);
// Command Status (7.7.15): status, credits, opcode.
Bytes CommandStatusBytes(uint8_t status, uint16_t opcode, uint8_t credits = 1);
// Number Of Completed Packets (7.7.19) for one handle.
Bytes NumCompletedPacketsBytes(uint16_t handle, uint16_t count);
// An HCI command: opcode, parameter length, parameters (5.4.1).
Bytes CommandBytes(uint16_t opcode, const Bytes& params);
// An ACL data packet: handle with packet-boundary and broadcast flags,
// data length, data (5.4.2).
Bytes AclBytes(uint16_t handle, uint8_t pb_flag, uint8_t bc_flag, const Bytes& data);
// Opcode of command bytes (0 when shorter than an opcode).
uint16_t OpcodeOf(const Bytes& cmd);

}  // namespace zml::test
