// Conversions between text and numbers shared by the start-up code, the
// configuration readers, the adapters and the protocol decoders: hexadecimal
// text to numbers, device addresses and class-of-device values and back, byte
// reversal of addresses, and a hex dump into the log. Nothing here allocates
// or keeps state; callers provide the output storage.
//
// The readers refuse text that holds anything other than hexadecimal digits
// (or, for addresses and classes, that has the wrong number of digits): they
// return FALSE (or 0 bytes) and leave the output untouched.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"

// Value of one hexadecimal digit (0 to 15), or -1 for any other character.
int scru_hex_digit_value(char c);

// Reads hexadecimal digits (any number; each shifts the value left by 4 bits)
// and stores the value in 1, 2 or 4 bytes for size 1, 2 or 4; another size
// stores nothing. A null or empty text gives 0. Returns FALSE, storing
// nothing, for an unknown size or a character that is no hexadecimal digit.
BOOLEAN scru_ascii_2_uint(const char* p_ascii, uint8_t size, void* p_uint);

// 12 hexadecimal digits, two per byte, most significant byte first.
BOOLEAN scru_ascii_2_bdaddr(const char* p_ascii, BD_ADDR bd_addr);
inline constexpr int SCRU_BDADDR_TEXT_LEN = 12;

// 6 hexadecimal digits: the three class-of-device bytes in text order.
BOOLEAN scru_ascii_2_dev_class(const char* p_ascii, DEV_CLASS dev_class);
inline constexpr int SCRU_DEV_CLASS_TEXT_LEN = 6;

// 12 upper-case hexadecimal digits and a terminator (p_ascii holds 13 bytes).
void scru_bdaddr_2_ascii(const BD_ADDR bd_addr, char* p_ascii);

// One byte per pair of hexadecimal digits, at most max bytes, stopping at the
// end of the text; a final single digit gives the byte with that digit as its
// high nibble. Returns the number of bytes written; 0 for max <= 0, an empty
// or null text, or a text holding a character that is no hexadecimal digit
// within the part that would be read.
int scru_ascii_2_hex(const char* p_ascii, int max, uint8_t* p_hex);

// 2n upper-case hexadecimal digits and a terminator (p_ascii holds 2n + 1).
void scru_hex_2_ascii(const uint8_t* p_hex, int n, char* p_ascii);

// "\xHH" per byte (upper-case digits) and a terminator (p_ascii holds 4n + 1).
void scru_hex_2_string(const uint8_t* p_hex, int n, char* p_ascii);

// Copies text, translating the escapes \d and \dd (decimal, modulo 256) and
// \xH and \xHH (hexadecimal). Untranslatable escapes are copied as they are.
// A terminator is written (and counted) when at least one character was
// copied as it is, or for a null or empty text. Returns the bytes written;
// never more than the text's length + 1, so p_out holds that many bytes.
// The count is 16 bits: at most 65534 translated bytes are written (a longer
// text is cut there), plus the terminator.
uint16_t scru_translate_and_copy_string(const char* p_text, uint8_t* p_out);

// The six bytes in reverse order (HCI byte order and back); in and out may be
// the same address.
void scru_flip_bda(BD_ADDR dst, const BD_ADDR src);

// TRUE when the message is a Command Complete event (event field 0x000E)
// whose opcode (payload bytes 3 and 4, little endian) is 0: a pure
// command-credit update. A payload too short to hold the opcode is FALSE.
BOOLEAN scru_hci_flow_control_event(const BT_HDR* p_msg);

// Messages from a peer task that nothing here handles are freed.
inline void scr_process_peer_msg(BT_HDR* p_msg) { GKI_freebuf(p_msg); }

// Hex dump into the log at DEBUG priority, untagged: a header line of column
// numbers, then one line per 16 bytes (offset, bytes, printable characters).
void dumpbin(const uint8_t* p_data, int len);

// A title line at DEBUG priority (unless the title is null or empty), then dumpbin.
void scru_dump_hex(const uint8_t* p_data, const char* p_title, int len);
