// L2CAP signalling decoder: the commands carried on the signalling channels
// (CID 0x0001 and the LE signalling channel 0x0005) of one HCI ACL packet,
// with configuration options and information responses (Core v4.0, Vol 3,
// Part A, 4 and 5). Frames on other channels and continuation fragments print
// nothing. A field that would lie past the received packet is left out and
// ends the packet's commands; the length check then reports the shortfall.
#include <cstdio>
#include <initializer_list>

#include "decoders/disp_line.h"
#include "decoders/disp_up.h"
#include "decoders/ksv_disp.h"
#include "decoders/rpc_disp.h"

namespace {

using disp_up::IndexName;

// The command code is the index, so the order must not change. Entry 0 is also the text handed to
// IndexName for codes outside the table.
constexpr const char* l2c_disp_evt_name[] = {
    "Unknown event ???",
    "Command Reject",
    "Connection Request",
    "Connection Response",
    "Configuration Request",
    "Configuration Response",
    "Disconnection Request",
    "Disconnection Response",
    "Echo Request",
    "Echo Response",
    "Information Request",
    "Information Response",
    "Create Channel Request",
    "Create Channel Response",
    "Move Channel Request",
    "Move Channel Response",
    "Move Channel Confirm",
    "Move Channel Confirm Response",
    "Connection Parameter Update Request",
    "Connection Parameter Update Response",
};

constexpr const char* strInfoType[] = {"Invalid", "Connectionless MTU", "Ext Features", "Fixed Channels"};

// The option type without its hint bit is the index. The order has to match l2c_option_size and
// the cases in L2CDispConfigOptions.
constexpr const char* strConfigParamType[] = {"Invalid", "MTU", "FTO", "QoS", "FCR", "FCS", "EFS", "EWS"};

constexpr const char* l2c_mode_name[] = {"Basic", "ReTrans", "FlowContrl", "eRTM", "Streaming"};

// Extended feature mask bits of an Information Response, in bit order.
constexpr const char* l2c_ext_feature_name[] = {
    "Flow Control Mode",
    "Retransmission Mode",
    "Bi-directional QoS",
    "Enhanced Retransmission Mode",
    "Streaming Mode",
    "No-FCS-Check Flag Supported",
    "Extended Flow Specification",
    "Fixed Channels",
    "Extended Window Size",
    "UCD Reception",
};

// Fixed channels of the first mask byte: bit, text when set, text when clear.
struct FixedChannelRow {
  uint8_t bit;
  const char* supported;
  const char* unsupported;
};
// Rows print in this order whether their bit is set or not. Bits 0 and 7 have no row and are not
// reported.
constexpr FixedChannelRow l2c_fixed_channel[] = {
    {1, "L2CAP Signaling Channel      (Supported)", "L2CAP Signaling channel      (Unsupported)"},
    {2, "Connectionless reception     (Supported)", "Connectionless reception     (Unsupported)"},
    {3, "AMP Manager Protocol Channel (Supported)", "AMP Manager Protocol Channel (Unsupported)"},
    {4, "ATT Protocol Channel (Supported)", "ATT Protocol Channel (Unsupported)"},
    {5, "ULP Signalling Channel (Supported)", "ULP Signalling Channel (Unsupported)"},
    {6, "SMP Channel (Supported)", "SMP Channel (Unsupported)"},
};

// Bytes a known option's value occupies (after type and length).
constexpr uint8_t l2c_option_size[] = {0, 2, 2, 22, 9, 1, 16, 2};

constexpr uint16_t kL2capSignallingCid = 0x0001;
constexpr uint16_t kL2capLeSignallingCid = 0x0005;

// The length is an int so that callers can pass the result of a subtraction. The test must come
// before the cast, which would turn a negative length into a huge size_t.
void L2CDispArray1(const char* label, const uint8_t* p, int len) {
  if (len <= 0) return;
  disp::rows_line(label, p, static_cast<size_t>(len), disp::RowLabel::kZero);
}

// A u16 field as "%40s : 0x%x"; false when it is not there.
bool Hex16(zml::ByteReader& r, const char* label) {
  // The read comes first and ok() then tells whether the field was there, so a missing field
  // prints no line instead of a false zero.
  uint16_t v = r.le16();
  if (!r.ok()) return false;
  disp::field(label, "0x%x", v);
  return true;
}

// The result lets callers chain fields with && or if, so that decoding a command stops at its
// first missing field.
bool Hex8(zml::ByteReader& r, const char* label) {
  uint8_t v = r.u8();
  if (!r.ok()) return false;
  disp::field(label, "0x%x", v);
  return true;
}

// The options of a configuration request or response, over count bytes.
void L2CDispConfigOptions(zml::ByteReader& r, int count, bool is_request) {
  // count holds the option bytes that the command's length still promises. An MTU option (type 1,
  // length 2) takes 4 of them. A count of zero or below, as from a command too short for its fixed
  // fields, reads no option at all.
  while (count > 0) {
    // Reading through a copy leaves r on the type byte, so the skips further down count from the
    // start of the option and include its two header bytes.
    zml::ByteReader opt = r;  // the option seen from its first byte
    uint8_t type = opt.u8();
    uint8_t len = opt.u8();
    if (!opt.ok()) {
      // A failure in the copy does not reach r. It has to be failed by hand so that the command
      // loop in RPC_DispL2CCmd stops and the length check reports the frame.
      r.fail();
      return;
    }
    // The top bit marks a hint and the other seven give the type: 0x81 is an MTU option (kind 1)
    // sent as a hint.
    uint8_t kind = type & 0x7F;
    bool hint = (type & 0x80) != 0;
    char label[48];
    std::snprintf(label, sizeof label, hint ? "Option (hint) %s" : "Option %s",
                  IndexName(strConfigParamType, kind, strConfigParamType[0]));
    char text[96];
    // Hints and kinds outside 1 to 7 print as raw bytes, sized by the option's own length. For the
    // rest, this test keeps kind a valid index into l2c_option_size.
    if (hint || kind == 0 || kind > 7) {
      const uint8_t* v = opt.view(len);
      if (v == nullptr) {
        r.fail();
        return;
      }
      L2CDispArray1(label, v, len);
      r.skip(2u + len);
    } else {
      zml::ByteReader val = opt;
      // One check covers the whole value, so the reads in the cases below need none of their own.
      // The table has to agree with what each case reads: FCR takes three single bytes and three
      // 16-bit fields, 9 in all.
      if (!val.has(l2c_option_size[kind])) {
        r.fail();
        return;
      }
      switch (kind) {
        case 1:
        case 2:
        case 7: {
          uint16_t v = val.le16();
          // The text after the label is 17 characters (" : ", five digits, a blank and
          // "(0x....)"), so a width of 57 ends the label in column 40, as in the lines of
          // disp::field.
          std::snprintf(text, sizeof text, "%s : %5d (0x%04x)", label, v, v);
          disp::line("%57s", text);
          break;
        }
        case 3: {
          std::snprintf(text, sizeof text, "%s : ", label);
          // The label and " : " in a width of 43 put the colon where field lines have it; the
          // values follow on lines of their own.
          disp::line("%43s", text);
          uint8_t flags = val.u8();
          uint8_t service = val.u8();
          std::snprintf(text, sizeof text, "Flags           %5d", flags);
          disp::line("%52s", text);
          std::snprintf(text, sizeof text, "Service Type    %5d", service);
          disp::line("%52s", text);
          static constexpr const char* kQosWords[] = {"Token Rate      ", "Token Bucket    ", "Peak Bandwidth  ",
                                                      "Latency         ", "Delay Variation "};
          // The five 32-bit words follow each other on the wire in the order of the table. The
          // width fixes the right edge in column 52, so a number of more than five digits pushes
          // its name to the left.
          for (const char* w : kQosWords) {
            std::snprintf(text, sizeof text, "%s%5u", w, val.le32());
            disp::line("%52s", text);
          }
          break;
        }
        case 4: {
          std::snprintf(text, sizeof text, "%s : ", label);
          disp::line("%43s", text);
          // The mode is kept in a variable because its number and its name are both printed. The
          // later calls hold one read each: C++ leaves the order of argument evaluation open, so
          // two reads in one call could swap fields.
          uint8_t mode = val.u8();
          std::snprintf(text, sizeof text, "Mode         %5d(%s)", mode, IndexName(l2c_mode_name, mode, "unknown"));
          disp::line("%52s", text);
          std::snprintf(text, sizeof text, "Tx Win Size  %5d", val.u8());
          disp::line("%52s", text);
          std::snprintf(text, sizeof text, "Max Transmit %5d", val.u8());
          disp::line("%52s", text);
          std::snprintf(text, sizeof text, "Rtrans t-out %5d", val.le16());
          disp::line("%52s", text);
          std::snprintf(text, sizeof text, "Mon t-out    %5d", val.le16());
          disp::line("%52s", text);
          std::snprintf(text, sizeof text, "MPS          %5d", val.le16());
          disp::line("%52s", text);
          break;
        }
        case 5: {
          uint8_t v = val.u8();
          if (v == 0) {
            std::snprintf(text, sizeof text, "%s : %5d (Bypass FCS)", label, v);
            disp::line("%61s", text);
          } else if (v == 1) {
            std::snprintf(text, sizeof text, "%s : %5d (Use FCS)", label, v);
            // In a request the width follows the text, so the label ends in column 40 (58 less 18
            // characters here, 64 less 24 for an unknown value). A response uses 61 for all three
            // texts, which lines up their right edges instead.
            if (is_request) {
              disp::line("%58s", text);
            } else {
              disp::line("%61s", text);
            }
          } else {
            std::snprintf(text, sizeof text, "%s : %5d (Unknown Value)", label, v);
            if (is_request) {
              disp::line("%64s", text);
            } else {
              disp::line("%61s", text);
            }
          }
          break;
        }
        case 6: {
          std::snprintf(text, sizeof text, "%s : ", label);
          disp::line("%43s", text);
          // All six fields are read in wire order before the first is printed: 1 + 1 + 2 + 4 + 4 +
          // 4 bytes make the 16 of the size table.
          uint8_t id = val.u8();
          uint8_t service = val.u8();
          uint16_t max_sdu = val.le16();
          uint32_t inter = val.le32();
          uint32_t latency = val.le32();
          uint32_t flush = val.le32();
          // Each of the six texts is 25 characters long, so the width of 55 starts them all in the
          // same column.
          std::snprintf(text, sizeof text, "Identifier     %10d", id);
          disp::line("%55s", text);
          std::snprintf(text, sizeof text, "Service Type   %10d", service);
          disp::line("%55s", text);
          std::snprintf(text, sizeof text, "Maximum SDU        0x%04x", max_sdu);
          disp::line("%55s", text);
          std::snprintf(text, sizeof text, "SDU Inter-Arr  0x%08x", inter);
          disp::line("%55s", text);
          std::snprintf(text, sizeof text, "Access Latency 0x%08x", latency);
          disp::line("%55s", text);
          std::snprintf(text, sizeof text, "Flush Timeout  0x%08x", flush);
          disp::line("%55s", text);
          break;
        }
      }
      // A known option moves on by its standard size, whatever its length says.
      r.skip(2u + l2c_option_size[kind]);
    }
    if (!r.ok()) return;
    count -= len + 2;
  }
}

// The destination CID and the flags take 4 bytes and the rest is options: a length of 8 leaves 4,
// room for one MTU option. A length below 4 gives a negative count, which reads none.
void L2CDispConfigRequest(zml::ByteReader& r, uint16_t cmd_len) {
  uint16_t dcid = r.le16();
  if (!r.ok()) return;
  disp::field("Destination CID", "%d (0x%04x)", dcid, dcid);
  uint16_t flags = r.le16();
  if (!r.ok()) return;
  // Bit 0 is the continuation flag: when it is set, more options follow in another request.
  disp::field((flags & 1) ? "Flags (not last request)" : "Flags (last request)", "0x%04x", flags);
  L2CDispConfigOptions(r, static_cast<int>(cmd_len) - 4, true);
}

// The result field comes on top of CID and flags, so 6 bytes are taken off the length before the
// options.
void L2CDispConfigResponse(zml::ByteReader& r, uint16_t cmd_len) {
  uint16_t scid = r.le16();
  if (!r.ok()) return;
  disp::field("Source CID", "%d (0x%04x)", scid, scid);
  uint16_t flags = r.le16();
  if (!r.ok()) return;
  disp::field((flags & 1) ? "Flags (not last response)" : "Flags (last response)", "0x%04x", flags);
  uint16_t result = r.le16();
  if (!r.ok()) return;
  disp::field("Result", "%d (0x%04x)", result, result);
  L2CDispConfigOptions(r, static_cast<int>(cmd_len) - 6, false);
}

void L2CDispInformationResponse(zml::ByteReader& r, uint16_t cmd_len) {
  uint16_t type = r.le16();
  if (!r.ok()) return;
  disp::field("InfoType", "%s", IndexName(strInfoType, type, strInfoType[0]));
  uint16_t result = r.le16();
  if (!r.ok()) return;
  disp::field("Result", "0x%x", result);
  // Only a result of 0 (success) is followed by data for the type.
  if (result != 0) return;
  switch (type) {
    case 1:
      Hex16(r, "MTU");
      break;
    case 2: {
      uint32_t mask = r.le32();
      // A mask without bits prints no "Supported" heading, as no feature would follow it.
      if (!r.ok() || mask == 0) break;
      disp::line("%43s", "Supported : ");
      // The table's length bounds the loop, so mask bits past the last name print nothing. A mask
      // of 0x0A has bits 1 and 3 set and lists Retransmission Mode and Enhanced Retransmission
      // Mode.
      for (uint32_t bit = 0; bit < sizeof l2c_ext_feature_name / sizeof l2c_ext_feature_name[0]; ++bit) {
        if (mask & (1u << bit)) disp::line("%43s%s", "", l2c_ext_feature_name[bit]);
      }
      break;
    }
    case 3: {
      // The mask is 8 bytes long and is taken whole, though only its first byte is decoded, so
      // that r ends up behind the field. A first byte of 0x02 shows the signalling channel as
      // supported and the other five as unsupported.
      const uint8_t* mask = r.view(8);
      if (mask == nullptr) break;
      for (const FixedChannelRow& row : l2c_fixed_channel) {
        if (mask[0] & (1u << row.bit)) {
          // "(Unsupported)" is two characters longer than "(Supported)", so widths of 83 and 85
          // start a row's text in the same column either way.
          disp::line("%83s", row.supported);
        } else {
          disp::line("%85s", row.unsupported);
        }
      }
      break;
    }
    default: {
      // Type and result take 4 bytes of the command. The test for n has to come before the cast to
      // size_t.
      int n = static_cast<int>(cmd_len) - 4;
      if (n <= 0) break;
      const uint8_t* data = r.view(static_cast<size_t>(n));
      if (data != nullptr) L2CDispArray1("Data", data, n);
      break;
    }
  }
}

void L2CDispCommandReject(zml::ByteReader& r) {
  uint16_t reason = r.le16();
  if (!r.ok()) return;
  switch (reason) {
    case 0:
      disp::field("Reason", "%s (0x%04x)", "Command Not Understood", reason);
      break;
    case 1: {
      disp::field("Reason", "%s (0x%04x)", "Signalling MTU exceeded", reason);
      uint16_t mtu = r.le16();
      if (r.ok()) disp::field("Max Signalling MTU", "%d", mtu);
      break;
    }
    case 2:
      disp::field("Reason", "%s (0x%04x)", "Invalid CID in request", reason);
      // The two CIDs come in this order, and the remote one is tried only when the local one was
      // there.
      if (Hex16(r, "Local Channel ID")) Hex16(r, "Remote Channel ID");
      break;
    default:
      disp::field("reason", "?? Unknown ?? (%02x)", reason);
      break;
  }
}

// Hex u16 fields in order until one is missing.
void HexFields(zml::ByteReader& r, std::initializer_list<const char*> labels) {
  // The labels have to be in wire order, since each call takes the next two bytes from r.
  for (const char* label : labels) {
    if (!Hex16(r, label)) return;
  }
}

}  // namespace

void RPC_DispL2CCmd(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  if ((ScrProtocolTraceFlag & DISP_TRACE_L2CAP) == 0) return;
  zml::ByteReader acl = disp_up::PayloadReader(p_buf);
  uint16_t handle = acl.le16();
  // The value is not used, but it has to be read to bring the reader to the L2CAP header.
  acl.le16();  // HCI data length
  uint16_t l2c_len = acl.le16();
  uint16_t cid = acl.le16();
  if (!acl.ok()) return;
  // The handle takes the low 12 bits and the packet boundary flag the next two: 0x2001 is handle 1
  // with flag 2.
  uint8_t pb = (handle >> 12) & 0x03;
  // A received start fragment has flag 2, a sent one 0 or 2. A continuation has no L2CAP header,
  // so what was just read as length and CID would be payload; nothing may use them before this
  // test.
  if (is_rcvd ? pb != 2 : (pb != 0 && pb != 2)) return;
  if (cid != kL2capSignallingCid && cid != kL2capLeSignallingCid) return;

  // The early returns lie before the lock and need no unlock. From here on the only way out is the
  // end of the function, and a return added in between would leave the log locked.
  BTDISP_LOCK_LOG();
  // The commands end with the L2CAP payload; the reader ends there too, or at
  // the end of what was received when the packet is shorter.
  size_t avail = acl.remaining();
  zml::ByteReader r = acl.sub(l2c_len < avail ? l2c_len : avail);
  // Kept from before the loop, to work out afterwards how many bytes the commands used.
  const size_t total = r.remaining();
  bool error = false;

  // One frame can carry several commands. Each decoder leaves r where it stopped, and the next
  // pass reads the following command header from there; a failed reader ends the loop.
  while (r.ok() && r.remaining() > 0) {
    uint8_t code = r.u8();
    uint8_t id = r.u8();
    uint16_t len = r.le16();
    if (!r.ok()) break;
    const char* name = IndexName(l2c_disp_evt_name, code, l2c_disp_evt_name[0]);
    if (is_rcvd) {
      disp::line("L2CAP RECV Command.  Name: %s (0x%02x) ID: 0x%02x, Len: %d", name, code, id, len);
    } else {
      disp::line("L2CAP SENT Command.  Name: %s (0x%02x) ID 0x%02x, len %d", name, code, id, len);
    }
    disp::field("Channel ID", "%02x", cid);

    switch (code) {
      case 1:
        L2CDispCommandReject(r);
        break;
      case 2:
        HexFields(r, {"PSM", "Source CID"});
        break;
      case 3:
      // A Create Channel Response has the same four fields as a Connection Response.
      case 13:
        HexFields(r, {"Destination CID", "Source CID", "Result", "Status"});
        break;
      case 4:
        L2CDispConfigRequest(r, len);
        break;
      case 5:
        if (len > p_buf->len) {
          error = true;  // decoding goes on from the command's data
        } else {
          L2CDispConfigResponse(r, len);
        }
        break;
      case 6:
      case 7:
        HexFields(r, {"Destination CID", "Source CID"});
        break;
      case 8:
      case 9: {
        const uint8_t* data = r.view(len);
        if (data != nullptr) L2CDispArray1("Data", data, len);
        break;
      }
      case 10: {
        uint16_t type = r.le16();
        if (r.ok()) disp::field("InfoType", "%s", IndexName(strInfoType, type, strInfoType[0]));
        break;
      }
      case 11:
        L2CDispInformationResponse(r, len);
        break;
      case 12:
        // The controller ID is a single byte, so HexFields, which reads 16-bit fields, cannot take
        // the whole command.
        if (Hex16(r, "PSM") && Hex16(r, "Source CID")) Hex8(r, "Controller ID");
        break;
      case 14:
        if (Hex16(r, "Destination CID")) Hex8(r, "Controller ID");
        break;
      case 15:
        HexFields(r, {"Source CID", "Result"});
        break;
      case 16:
        HexFields(r, {"Initiator CID", "Result"});
        break;
      case 17:
        HexFields(r, {"Initiator CID"});
        break;
      case 18:
        HexFields(r, {"Interval Min", "Interval Max", "Latency", "Timeout"});
        break;
      case 19:
        HexFields(r, {"Status"});
        break;
      default:
        disp::line("Error - Unknown L2CAP command: %u [0x%02x] Length: %d", code, code, len);
        // The error is already reported, so the length message at the end is held back.
        error = true;
        break;
    }
  }

  // A failed reader gives the largest size_t, which no 16-bit length can equal, so a cut field is
  // reported. If the header announces 12 bytes and only 8 came, holding whole commands, reached is
  // 8 and the mismatch is reported too.
  size_t reached = r.ok() ? total - r.remaining() : static_cast<size_t>(-1);
  if (!error && reached != l2c_len) disp::line("ERROR - parameter length wrong for the command op_code");
  disp::bracket();
  BTDISP_UNLOCK_LOG();
}
