/*
 * Turns annotated hex text into bytes, and builds HCI packets and kernel messages from such bytes.
 * Both text functions share one parser, which reports bad input as a non-fatal test failure and
 * carries on, so a caller still gets the bytes that could be read. The packet builders write
 * 16-bit fields low byte first and derive length fields from the data given. Messages come from
 * kernel buffers, which pass to the caller.
 */
#include "tests/support/hci_packets.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zml::test {

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '_' || c == ':' || c == ',' || c == '|';
}

// Parses text into bytes and mask; wildcards allowed only when mask is given.
void parse(std::string_view text, Bytes* bytes, Bytes* mask) {
  size_t i = 0;
  int high = -1;  // first digit of a pair in progress
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '(') {
      while (i < text.size() && text[i] != ')') ++i;
      // Steps past the closing bracket. Without one, i ends up beyond the text and the outer loop
      // stops.
      ++i;
      continue;
    }
    if (is_separator(c)) {
      if (high >= 0) {
        ADD_FAILURE() << "hex text: odd digit before position " << i << " in \"" << text << "\"";
        // Drops the lone digit, so the pairs after the separator stay aligned.
        high = -1;
      }
      ++i;
      continue;
    }
    // Accepted only where a pair would start. Without a mask, '?' falls through and is reported as
    // a stray character.
    if (c == '?' && mask && high < 0 && i + 1 < text.size() && text[i + 1] == '?') {
      bytes->push_back(0);
      mask->push_back(0x00);
      i += 2;
      continue;
    }
    const int d = hex_digit(c);
    if (d < 0) {
      ADD_FAILURE() << "hex text: '" << c << "' at position " << i << " in \"" << text << "\"";
      ++i;
      continue;
    }
    if (high < 0) {
      high = d;
    } else {
      bytes->push_back(static_cast<uint8_t>(high << 4 | d));
      // One mask byte for each value byte keeps the two vectors equally long, so they can be
      // compared index by index.
      if (mask) mask->push_back(0xFF);
      high = -1;
    }
    ++i;
  }
  if (high >= 0) ADD_FAILURE() << "hex text: odd digit at the end of \"" << text << "\"";
}
}  // namespace

Bytes Hex(std::string_view text) {
  Bytes b;
  parse(text, &b, nullptr);
  return b;
}

void PatternHex(std::string_view text, Bytes* bytes, Bytes* mask) {
  // The parser only appends, so old contents of the outputs have to go first.
  bytes->clear();
  mask->clear();
  parse(text, bytes, mask);
}

std::string ToHex(const Bytes& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += kDigits[v >> 4];
    s += kDigits[v & 0x0F];
  }
  return s;
}

BT_HDR* MakeMsg(uint16_t event, const Bytes& payload, uint16_t offset, uint8_t pool_id) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(pool_id));
  if (!p) return nullptr;
  // The buffer must hold header, headroom and payload together. If it does not, it goes back to
  // its pool before null is returned, so nothing leaks.
  if (GKI_get_buf_size(p) < BT_HDR_SIZE + offset + payload.size()) {
    GKI_freebuf(p);
    return nullptr;
  }
  p->event = event;
  // Set before the copy below, because bt_hdr_payload is given only the header to find the payload
  // from.
  p->offset = offset;
  p->layer_specific = 0;
  p->len = static_cast<uint16_t>(payload.size());
  if (!payload.empty()) std::memcpy(bt_hdr_payload(p), payload.data(), payload.size());
  return p;
}

BT_HDR* MakeHdrMsg(uint16_t event, uint16_t layer_specific) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE));
  if (!p) return nullptr;
  *p = BT_HDR{event, 0, 0, layer_specific};
  return p;
}

Bytes Payload(const BT_HDR* p) {
  const uint8_t* d = bt_hdr_payload(p);
  return Bytes(d, d + p->len);
}

Bytes EventBytes(uint8_t code, const Bytes& params) {
  Bytes b{code, static_cast<uint8_t>(params.size())};
  b.insert(b.end(), params.begin(), params.end());
  return b;
}

Bytes CommandCompleteBytes(uint16_t opcode, const Bytes& ret, uint8_t credits) {
  // Opcode 0x0c03 with the single return byte 00 and one credit gives 01 03 0c 00, and EventBytes
  // puts 0e 04 in front.
  Bytes params{credits, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
  params.insert(params.end(), ret.begin(), ret.end());
  return EventBytes(0x0E, params);
}

Bytes CommandStatusBytes(uint8_t status, uint16_t opcode, uint8_t credits) {
  return EventBytes(0x0F, {status, credits, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)});
}

Bytes NumCompletedPacketsBytes(uint16_t handle, uint16_t count) {
  // The leading 0x01 is the number of handles reported, followed by one handle and its count.
  return EventBytes(0x13, {0x01, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8),
                           static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)});
}

Bytes CommandBytes(uint16_t opcode, const Bytes& params) {
  Bytes b{static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(params.size())};
  b.insert(b.end(), params.begin(), params.end());
  return b;
}

Bytes AclBytes(uint16_t handle, uint8_t pb_flag, uint8_t bc_flag, const Bytes& data) {
  // The handle takes the low 12 bits, pb_flag bits 12 and 13, bc_flag bits 14 and 15. Handle
  // 0x002a with flags 2 and 0 gives 0x202a, sent as 2a 20. The masks keep an oversized value out
  // of its neighbours' bits.
  const uint16_t word = static_cast<uint16_t>((handle & 0x0FFF) | (pb_flag & 3) << 12 | (bc_flag & 3) << 14);
  Bytes b{static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(data.size()),
          static_cast<uint8_t>(data.size() >> 8)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

uint16_t OpcodeOf(const Bytes& cmd) {
  if (cmd.size() < 2) return 0;
  // Reverses the byte order CommandBytes writes: 03 0c reads back as 0x0c03.
  return static_cast<uint16_t>(cmd[0] | cmd[1] << 8);
}

}  // namespace zml::test
