// Name lookups of the HCI decoders. Each returns a constant text, or null
// where a value has no name (the caller prints the name-less form).
#pragma once

#include <cstddef>
#include <cstdint>

namespace hcidisp {

struct CodeName {
  uint16_t code;
  const char* name;
};
struct BitName {
  uint8_t byte;  // octet of the mask
  uint8_t bit;
  const char* name;
};

// HCI status and error codes 0x00 to 0x39.
const char* status_name(uint8_t code);
// Link modes 0 to 3.
const char* mode_name(uint8_t mode);
const char* io_capability_name(uint8_t v);
// Authentication requirements 0 to 5, keypress types 0 to 4, early-loss
// reasons 0 to 4, extended flow spec service types 0 to 2, AMP controller
// status 0 to 6 and AMP controller types 0 to 2, as printed after the value.
const char* mitm_name(uint8_t v);
const char* keypress_name(uint8_t v);
const char* early_loss_name(uint8_t v);
const char* ext_flow_spec_name(uint8_t v);
const char* amp_status_name(uint8_t v);
const char* amp_ctrl_type_name(uint8_t v);
// Link key types of the Link Key Notification event.
const char* link_key_type_name(uint8_t v);
// Event names by code, for the codes the decoder looks up (0x00 to 0x4D).
const char* event_name(uint8_t code);
inline constexpr uint8_t kLastNamedEvent = 0x4D;
// Command names by opcode (vendor-specific opcodes have none).
const char* command_name(uint16_t opcode);
// Company names by company identifier: this build carries none.
const char* company_name(uint16_t id);

// Bit-name tables walked in order.
struct BitNames {
  const BitName* rows;
  size_t count;
};
BitNames lmp_feature_names();
BitNames supported_command_names();

// Extended inquiry response data types ("Unknown Type" for the others).
const char* eir_type_name(uint8_t type);
// Service class name of a 16-bit UUID, or null.
const char* service_class_name(uint16_t uuid);
// The Bluetooth Base UUID, 00000000-0000-1000-8000-00805F9B34FB, least
// significant byte first.
extern const uint8_t kBaseUuidLe[16];

}  // namespace hcidisp
