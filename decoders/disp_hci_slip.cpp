// The three-wire UART transport packet decoder (Core v4.0, Vol 4, Part D):
// SLIP un-escaping, the packet header, link-control messages with their
// configuration field, the data integrity check and any extra bytes. Every
// wire byte is read through the remaining count, never past it.
#include <cstdio>

#include "decoders/disp_hci_int.h"
#include "decoders/ksv_disp.h"
#include "decoders/rpc_disp.h"

namespace {

// Prints one SLIP-framed packet of the three-wire UART transport as readable text.
// RPC_DispSlipPacket strips the frame delimiters and then reads header, payload, integrity bytes
// and leftovers in wire order, through one cursor and one remaining count that decode_slip_bytes
// and dump_slip_data advance. Because the fields share that cursor, each must be consumed in full
// before the next is read. Lengths in the header count un-escaped bytes, while the remaining count
// is in wire bytes.
constexpr uint8_t kSlipDelimiter = 0xC0;
constexpr uint8_t kSlipEscape = 0xDB;
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;
constexpr size_t kSlipHdrLen = 4;
constexpr uint8_t kLinkControlType = 15;
constexpr size_t kDumpRow = 16;

constexpr const char* kPacketTypeNames[16] = {
    "Acknowledgement", "HCI Command", "HCI ACL Data", "HCI Synchronous Data", "HCI Event", "Reserve", "Reserve",
    "Reserve",         "Reserve",     "Reserve",      "Reserve",              "Reserve",   "Reserve", "Reserve",
    "Vendor Specific", "Link Control"};

// The text is a printf format that receives the value, so each row needs exactly one conversion
// for an unsigned number.
struct LinkMsg {
  uint16_t value;
  const char* line;
};
constexpr LinkMsg kLinkMsgs[] = {
    {0x7E01, "  Payload   : 0x%04X(SYNC)"},         {0x7D02, "  Payload   : 0x%04X(SYNC RESPONSE)"},
    {0xFC03, "  Payload   : 0x%04X(CONFIG)"},       {0x7B04, "  Payload   : 0x%04X(CONFIG RESPONSE)"},
    {0xFA05, "  Payload   : 0x%04X(WAKEUP)"},       {0xF906, "  Payload   : 0x%04X(WOKEN)"},
    {0x7807, "  Payload   : 0x%04X(SLEEP)"},
};
constexpr uint16_t kConfig = 0xFC03;
constexpr uint16_t kConfigResponse = 0x7B04;

// How many bytes the wire bytes stand for once un-escaped: an escape and
// the byte after it are one byte.
size_t slip_unescaped_len(const uint8_t* p, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < n; ++i, ++count) {
    if (p[i] == kSlipEscape && i + 1 < n) ++i;
  }
  return count;
}

}  // namespace

// Appends up to max un-escaped bytes, so the caller sets *produced to its starting value first. It
// returns 1 for a byte that may not occur inside a packet and 0 otherwise, including when the
// input runs out; a caller must compare *produced with max to detect a short read. The cursor
// moves on even when the result is 1.
int decode_slip_bytes(const uint8_t** src, size_t* remaining, uint8_t* dst, size_t* produced, size_t max,
                      BOOLEAN oof_flow_ctrl) {
  while (*produced < max && *remaining > 0) {
    uint8_t b = **src;
    ++*src;
    --*remaining;
    if (b == kSlipDelimiter) return 1;
    // With flow control on, these two values are signals on the line; as data they arrive escaped,
    // as DB DE and DB DF.
    if (oof_flow_ctrl && (b == kXon || b == kXoff)) return 1;
    if (b == kSlipEscape) {
      if (*remaining == 0) return 1;
      const uint8_t e = **src;
      ++*src;
      --*remaining;
      if (e == 0xDC) {
        b = 0xC0;
      } else if (e == 0xDD) {
        b = 0xDB;
      } else if (oof_flow_ctrl && e == 0xDE) {
        b = kXon;
      } else if (oof_flow_ctrl && e == 0xDF) {
        b = kXoff;
      } else {
        return 1;
      }
    }
    dst[(*produced)++] = b;
  }
  return 0;
}

// The count is in un-escaped bytes. For 20 bytes the first row asks for 16 and the second for 4. A
// decoding error ends the dump before its row is printed, whereas a short row is printed first and
// then reported.
int dump_slip_data(const uint8_t** src, size_t* remaining, const char* title, size_t count, BOOLEAN oof_flow_ctrl) {
  disp::line("%s:", title);
  for (size_t off = 0; off < count; off += kDumpRow) {
    uint8_t row[kDumpRow];
    size_t n = 0;
    const size_t want = count - off < kDumpRow ? count - off : kDumpRow;
    if (decode_slip_bytes(src, remaining, row, &n, want, oof_flow_ctrl) != 0) return 1;
    char hex[kDumpRow * 3 + 1];
    char text[kDumpRow + 1];
    for (size_t i = 0; i < kDumpRow; ++i) {
      if (i < n) {
        // Each call writes three characters and a terminator, which the next call overwrites; the
        // last terminator lands in the extra byte of the buffer.
        std::snprintf(hex + 3 * i, 4, "%02x ", row[i]);
        text[i] = (row[i] >= 0x20 && row[i] <= 0x7A) ? static_cast<char>(row[i]) : '.';
      } else {
        std::snprintf(hex + 3 * i, 4, "   ");
        text[i] = '.';
      }
    }
    text[kDumpRow] = '\0';
    disp::line("   %04x : %s : %s", static_cast<unsigned>(off), hex, text);
    if (n < want) {
      disp::line("Payload is shorter than payload length");
      return 1;
    }
  }
  return 0;
}

void RPC_DispSlipPacket(uint8_t* p_data, uint16_t len, BOOLEAN is_rcvd, BOOLEAN oof_flow_ctrl) {
  // Tested before the lock is taken, so this return has nothing to release.
  if ((ScrProtocolTraceFlag & DISP_TRACE_HCI) == 0) return;
  BTDISP_LOCK_LOG();
  disp::bracket();
  disp::line("%s", is_rcvd ? "RCVD SLIP" : "SENT SLIP");
  const uint8_t* p = p_data;
  // A null pointer counts as an empty packet and ends in the message about a short header.
  size_t left = p_data != nullptr ? len : 0;
  if (left > 0 && p[0] == kSlipDelimiter) {
    ++p;
    --left;
  }
  // The count is tested again because a packet of one delimiter is already empty here, and p[left
  // - 1] would lie before the buffer.
  if (left > 0 && p[left - 1] == kSlipDelimiter) --left;
  bool failed = false;
  // Runs once; break leads to the shared ending, so the closing bracket and the unlock are reached
  // from each exit.
  do {
    uint8_t hdr[kSlipHdrLen];
    size_t n = 0;
    if (decode_slip_bytes(&p, &left, hdr, &n, kSlipHdrLen, oof_flow_ctrl) != 0) {
      failed = true;
      break;
    }
    if (n < kSlipHdrLen) {
      disp::line("SLIP packet(%d bytes) is too short for header(4 bytes)", len);
      break;
    }
    const bool integrity = (hdr[0] >> 6) & 1;
    const uint8_t type = hdr[1] & 0x0F;
    // The length has 12 bits, with the low four in the upper half of the second byte: 0x2F and
    // 0x01 give 2 | 0x10 = 18, and type 15.
    const size_t payload_len = static_cast<size_t>(hdr[1] >> 4) | static_cast<size_t>(hdr[2]) << 4;
    disp::line("  Seq Number: %d", hdr[0] & 0x07);
    disp::line("  Ack Number: %d", (hdr[0] >> 3) & 0x07);
    disp::line("  Integrity : %d", integrity ? 1 : 0);
    disp::line("  Reliable  : %d", (hdr[0] >> 7) & 1);
    disp::line("  PacketType: %d(%s)", type, kPacketTypeNames[type]);
    disp::line("  PayloadLen: %d(0x%03X)", static_cast<int>(payload_len), static_cast<unsigned>(payload_len));
    disp::line("  Hdr Chksum: 0x%02X", hdr[3]);
    if (type == kLinkControlType && payload_len >= 2) {
      uint8_t m[2];
      size_t mn = 0;
      if (decode_slip_bytes(&p, &left, m, &mn, 2, oof_flow_ctrl) != 0 || mn < 2) {
        failed = true;
        break;
      }
      // Low byte first: 01 7E on the wire is 0x7E01, SYNC.
      const uint16_t msg = static_cast<uint16_t>(m[0] | m[1] << 8);
      const char* form = "  Payload   : 0x%04X(UNKNOWN)";
      for (const LinkMsg& lm : kLinkMsgs)
        if (lm.value == msg) form = lm.line;
      disp::line(form, msg);
      size_t rest = payload_len - 2;
      // The configuration byte is optional and counts towards the payload, so rest drops by one
      // once it is read.
      if ((msg == kConfig || msg == kConfigResponse) && rest > 0) {
        uint8_t cfg = 0;
        size_t cn = 0;
        if (decode_slip_bytes(&p, &left, &cfg, &cn, 1, oof_flow_ctrl) != 0 || cn < 1) {
          failed = true;
          break;
        }
        --rest;
        disp::line("            : Window Size  : %d", cfg & 0x07);
        disp::line("            : OOF Flow Ctrl: %d", (cfg >> 3) & 1);
        disp::line("            : Integrity    : %d", (cfg >> 4) & 1);
        disp::line("            : Version      : %d", (cfg >> 5) & 0x07);
      }
      if (rest > 0 && dump_slip_data(&p, &left, "  Extra byte:", rest, oof_flow_ctrl) != 0) {
        failed = true;
        break;
      }
    } else if (payload_len != 0) {
      if (dump_slip_data(&p, &left, "  Payload   ", payload_len, oof_flow_ctrl) != 0) {
        failed = true;
        break;
      }
    }
    if (integrity) {
      uint8_t crc[2];
      size_t cn = 0;
      if (decode_slip_bytes(&p, &left, crc, &cn, 2, oof_flow_ctrl) != 0) {
        failed = true;
        break;
      }
      if (cn < 2) {
        disp::line("SLIP packet(%d bytes) is too short for data integrity(2 bytes)", len);
        break;
      }
      // High byte first, unlike the link-control message above.
      disp::line("  Data CRC  : 0x%04X", crc[0] << 8 | crc[1]);
    }
    // The bytes after the packet counted un-escaped, as the dump reads them.
    if (left > 0 && dump_slip_data(&p, &left, "  Extra byte:", slip_unescaped_len(p, left), oof_flow_ctrl) != 0)
      failed = true;
  } while (false);
  if (failed) disp::line("SLIP packet decode fail (length=%d)", len);
  disp::bracket();
  BTDISP_UNLOCK_LOG();
}
