// Blanking of pairing secrets in HCI packets: link keys, PINs, passkeys,
// numeric-comparison values and out-of-band hash and randomizer values are
// replaced by zero bytes of the same length in every copy of a packet that
// leaves the stack (capture file, HCI mirror, decoder lines). The packet keeps
// its length and every other byte, so tools still parse it.
#pragma once

#include <cstddef>
#include <cstdint>

// H4 packet types of the packets that can carry secrets.
inline constexpr uint8_t HCI_SECRET_PKT_COMMAND = 0x01;
inline constexpr uint8_t HCI_SECRET_PKT_EVENT = 0x04;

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
