// Blanking of pairing secrets in HCI packets: link keys, PINs, passkeys,
// numeric-comparison values and out-of-band hash and randomizer values are
// replaced by zero bytes of the same length in every copy of a packet that
// leaves the stack (capture file, HCI mirror, decoder lines). The packet keeps
// its length and every other byte, so tools still parse it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// H4 packet types of the packets that can carry secrets.
inline constexpr uint8_t HCI_SECRET_PKT_COMMAND = 0x01;
inline constexpr uint8_t HCI_SECRET_PKT_EVENT = 0x04;

// The one table of where secrets sit in HCI packets; every copy that leaves
// the stack is blanked from it (the capture file here, the HCI mirror copies
// of the stack task).
enum class HciSecretWhere : uint8_t {
  kCommand,          // the parameters of a command with this opcode
  kEvent,            // the parameters of an event with this code
  kCommandComplete,  // the return parameters of a Command Complete for this opcode
};

enum class HciSecretLayout : uint8_t {
  kFixed,         // one field at a fixed offset of the parameters
  kRepeatedKeys,  // a count byte, then count entries of address (6) + link key (16)
  kAmpKey,        // handle (1), key length (1), key type (1), key (key length)
};

struct HciSecretRow {
  HciSecretWhere where;
  uint16_t code;  // opcode or event code
  HciSecretLayout layout;
  uint8_t offset;  // kFixed: where the field starts in the (return) parameters
  uint8_t len;     // kFixed: its length
  const char* name;
};

std::span<const HciSecretRow> hci_secret_rows();

// Zeroes the secret fields of one HCI packet held in a copy the caller owns.
// pkt points at the first byte after the H4 type (the opcode or the event
// code); only the len bytes given are looked at or changed, so a packet cut
// short is blanked as far as it goes. Packets of other types, and commands
// and events without secrets, are left as they are. Returns the number of
// bytes zeroed.
size_t hci_blank_secrets(uint8_t h4_type, uint8_t* pkt, size_t len);

// Copies len bytes of the packet at src to dst (room for len bytes, not
// overlapping src) and blanks the copy; src is never changed.
size_t hci_blank_secrets_copy(uint8_t h4_type, const uint8_t* src, size_t len, uint8_t* dst);
