// AMP manager protocol decoder (Core v3.0+HS, Vol 3, Part E, 3: A2MP
// commands): the head line with the peer's address, each command's
// parameters, the length check against the command's own length field and
// the closing line. The command is read through the formatter's cursor,
// bounded by what the buffer holds and by the command's length.
#include <cstdio>

#include "decoders/disp_line.h"
#include "decoders/disp_up.h"
#include "decoders/ksv_disp.h"
#include "decoders/rpc_disp.h"

namespace {

using disp::DispCursor;
using disp_up::IndexName;

// The index is the command code itself, and slot 0 is a filler so that code 1 lands on its own
// name. The table, the 1 to 13 range check and the switch in RPC_DispAMPFrame must change together
// when a command is added.
constexpr const char* amp_cmd_names[] = {
    "????",
    "AMP Command Reject",
    "AMP Discover request",
    "AMP Discover response",
    "AMP Change notify",
    "AMP Change response",
    "AMP Get Info request",
    "AMP Get Info response",
    "AMP Get AMP Assoc request",
    "AMP Get AMP Assoc response",
    "AMP Create Physical Link request",
    "AMP Create Physical Link response",
    "AMP Disconnect Physical Link request",
    "AMP Disconnect Physical Link response",
};
constexpr const char* amp_controller_type[] = {"BR/EDR", "802.11", "ECMA-368"};
// Lies far beyond the three entries of amp_controller_type, so AMPDispControllerList tests for it
// before the table lookup.
constexpr uint8_t kFakeAmpPal = 255;
constexpr const char* amp_info_status[] = {"Success", "Invalid Controller ID"};
constexpr const char* amp_create_status[] = {"Success",          "Invalid Controller ID", "Can't Start Link Creation",
                                             "Create Collision", "Create Cancelled",      "Link Already Exists",
                                             "Security Violation"};
constexpr const char* amp_disc_status[] = {"Success", "Invalid Controller ID", "Create not in progress"};

// width is in bytes: 1 and 2 are matched, and any other value reads four. A read that fails prints
// nothing, so a truncated command loses lines instead of showing made-up zeros.
void IntField(DispCursor& c, const char* label, int width) {
  if (width == 1) {
    uint8_t v = 0;
    if (c.u8(v)) disp::field(label, "%d", v);
  } else if (width == 2) {
    uint16_t v = 0;
    if (c.le16(v)) disp::field(label, "%d", v);
  } else {
    uint32_t v = 0;
    if (c.le32(v)) disp::field(label, "%d", static_cast<int>(v));
  }
}

// N is deduced from the array, so tables of different lengths can share this code. The raw number
// is printed beside the name, which keeps a status without a name identifiable.
template <size_t N>
void StatusField(DispCursor& c, const char* const (&names)[N]) {
  uint8_t v = 0;
  if (c.u8(v)) disp::field("Status", "%s (%d)", IndexName(names, v, "????"), v);
}

void AMPDispArray1(DispCursor& c, const char* label, size_t n) { disp::put_rows(c, label, n, disp::RowLabel::kZero); }

// count is in bytes, not entries; each entry takes three. A count of 7 prints two controllers and
// leaves one byte unread for the caller's length check to report.
void AMPDispControllerList(DispCursor& c, size_t count) {
  char label[24];
  for (size_t i = 0; i < count / 3; ++i) {
    uint8_t id = 0, type = 0, status = 0;
    if (!c.u8(id) || !c.u8(type) || !c.u8(status)) return;
    const char* name = type == kFakeAmpPal ? "fake AMP PAL" : IndexName(amp_controller_type, type, "????");
    std::snprintf(label, sizeof label, "Controller %u", static_cast<unsigned>(i));
    disp::field(label, "ID:%d Type:%s (%d) Status:%d", id, name, type, status);
  }
}

}  // namespace

// A null peer_addr is shown as all zeros. Once the log lock is taken, each way out has to release
// it, including the early return for an unknown code.
void RPC_DispAMPFrame(BT_HDR* p_buf, BOOLEAN is_rcvd, uint8_t* peer_addr) {
  if ((ScrProtocolTraceFlag & DISP_TRACE_AMP) == 0) return;
  zml::ByteReader head = disp_up::PayloadReader(p_buf);
  const uint8_t code = head.u8();
  const uint8_t id = head.u8();
  const uint16_t length = head.le16();
  static const uint8_t kNoAddr[6] = {};
  const uint8_t* a = peer_addr != nullptr ? peer_addr : kNoAddr;
  BTDISP_LOCK_LOG();
  disp::line("%s    - %30s ID:%d len:%d %s BDA %02x-%02x-%02x-%02x-%02x-%02x", is_rcvd ? "AMP RECV" : "AMP SENT",
             IndexName(amp_cmd_names, code, "????"), id, length, is_rcvd ? "from" : "to", a[0], a[1], a[2], a[3], a[4],
             a[5]);
  // The header reads are checked only here, after the head line, so even a command with a short
  // header leaves a trace in the log.
  if (!head.ok() || code < 1 || code > 13) {
    disp::line("Error - Unknown AMP protocol command: %u [0x%02x] Length: %d", code, code, length);
    disp::bracket();
    BTDISP_UNLOCK_LOG();
    return;
  }
  // The cursor starts after the four header bytes, because length counts the parameters alone.
  DispCursor c(head.cursor(), head.remaining(), length);
  switch (code) {
    case 1: {
      uint16_t reason = 0;
      // Leaves only the switch: the length check, closing line and unlock still run.
      if (!c.le16(reason)) break;
      if (reason == 0) {
        disp::field("Reason", "%s (0x%04x)", "Command Not Recognized", reason);
      } else {
        disp::field("reason", "?? Unknown ?? (%02x)", reason);
      }
      // The guard keeps the unsigned subtraction from wrapping to a huge count; a length of 5
      // leaves 3 data bytes.
      if (length > 2) AMPDispArray1(c, "Reason Data", length - 2u);
      break;
    }
    case 2:
    case 3:
      IntField(c, "MTU/MPS", 2);
      IntField(c, "Extended features mask", 2);
      // Only the response carries controllers after its two 2-byte fields: length 10 leaves 6
      // bytes, two entries.
      if (code == 3 && length >= 4) AMPDispControllerList(c, length - 4u);
      break;
    case 4:
      AMPDispControllerList(c, length);
      break;
    case 5:
      break;
    case 6:
    case 8:
      IntField(c, "Controller ID", 1);
      break;
    // The fields add up to 18 bytes, the only length that passes the closing check.
    case 7: {
      IntField(c, "Controller ID", 1);
      StatusField(c, amp_info_status);
      IntField(c, "Total Bandwidth", 4);
      IntField(c, "Max Guaranteed Bandwidth", 4);
      IntField(c, "Min Latency", 4);
      uint16_t pal = 0;
      if (c.le16(pal)) disp::field("PAL Capabilities", "0x%04x", pal);
      IntField(c, "AMP Assoc Size", 2);
      break;
    }
    case 9:
      IntField(c, "Controller ID", 1);
      StatusField(c, amp_info_status);
      if (length >= 2) AMPDispArray1(c, "AMP ASSOC", length - 2u);
      break;
    case 10:
      IntField(c, "Local Controller ID", 1);
      IntField(c, "Remote Controller ID", 1);
      if (length >= 2) AMPDispArray1(c, "AMP ASSOC", length - 2u);
      break;
    case 11:
      IntField(c, "Local Controller ID", 1);
      IntField(c, "Remote Controller ID", 1);
      StatusField(c, amp_create_status);
      break;
    case 12:
      IntField(c, "Local Controller ID", 1);
      IntField(c, "Remote Controller ID", 1);
      break;
    default:  // 13
      IntField(c, "Local Controller ID", 1);
      IntField(c, "Remote Controller ID", 1);
      StatusField(c, amp_disc_status);
      break;
  }
  // Catches declared bytes that no case consumed, such as code 6 with length 3, where only the
  // one-byte ID is read.
  if (!c.at_declared_end()) disp::line("ERROR - parameter length wrong for the command op_code");
  disp::bracket();
  BTDISP_UNLOCK_LOG();
}
