// What the files of the HCI command flow and event dispatch share:
// the blanking of the copies posted to the application task, and the one
// table of the commands the stack task knows by opcode.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/byte_stream.h"

// Zeroes the secret fields of a command buffer (opcode, parameter length,
// parameters) or of an event buffer whose header and claimed length were
// checked, from the one table of secret fields (decoders/hci_secrets.h).
void btu_blank_cmd_secrets(BT_HDR* p_buf);
void btu_blank_evt_secrets(BT_HDR* p_buf);

// Return parameters (status byte first) of a Command Complete and their length.
using tBTU_CMPL_FN = void (*)(const uint8_t* p, uint16_t len);
// Status of a Command Status; known: the command's copy was found, and
// params reads its parameters (after the parameter-length byte).
using tBTU_STATUS_FN = void (*)(uint8_t status, bool known, zml::ByteReader params);

// Which Command Status answers reach the row's status handler.
enum class tBTU_STATUS_WHEN : uint8_t {
  kFailure,  // a failure status only: an accepted command reports by its own event later
  kAny,      // every status (the power-mode commands)
};

// One row per command opcode the stack task routes: how the controller
// answers it and who receives the answer (Core v2.1 + EDR, Vol 2, Part E,
// 7.1-7.6, for which commands are answered by Command Status).
struct tBTU_OPCODE_ROW {
  uint16_t opcode;
  const char* name;
  bool by_status;  // answered by Command Status; a time-out synthesises a failed status
  tBTU_CMPL_FN on_complete;  // Command Complete handler, or none
  tBTU_STATUS_FN on_status;  // Command Status handler, or none
  tBTU_STATUS_WHEN status_when;
};

// The row of an opcode, or null (vendor-specific opcodes have none: they go
// to the device manager's vendor completion with their callback).
const tBTU_OPCODE_ROW* btu_find_opcode_row(uint16_t opcode);
