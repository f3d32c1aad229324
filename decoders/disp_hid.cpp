// HID frame decoder (HID 1.0, 7.4: transaction header and the transactions
// of the control and interrupt channels): one line per frame. DATA frames
// print nothing.
#include <cstdio>

#include "decoders/disp_line.h"
#include "decoders/disp_up.h"
#include "decoders/rpc_disp.h"

namespace {

// Each table's last entry stands for every index at or past it.
constexpr const char* hid_str_transaction[] = {
    "Handshake  ", "Control    ", "????       ", "????       ", "GetReport  ", "SetReport  ", "GetProtocol",
    "SetProtocol", "GetIdle    ", "SetIdle    ", "Data       ", "DataC      ", "Unknown    ",
};
constexpr const char* hid_str_handshake_result[] = {
    "Success", "Not Ready", "Error Invalid ReportID", "Error Unsupported Request", "Error Invalid Parameter",
    "????",    "????",      "????",                   "????",                      "????",
    "????",    "????",      "????",                   "????",                      "Error Unknown",
    "Error Fatal", "??Unknown??",
};
constexpr const char* hid_str_control_param[] = {"Noop",         "Hard Reset",           "Soft Reset", "Suspend",
                                                  "Exit Suspend", "Virtual Cable Unplug", "??Unknown??"};
constexpr const char* hid_str_proto_type[] = {"Boot Mode", "Report", "??Unknown??"};
constexpr const char* hid_str_report_type[] = {"Other    ", "Input    ", "Output   ", "Feature  ", "??Unknown"};

// N is deduced from the array, so a table can grow without a length to keep in step. A transaction
// type of 15 against the 13 names reads entry 12, "Unknown".
template <size_t N>
const char* Clamped(const char* const (&table)[N], unsigned index) {
  return table[index < N ? index : N - 1];
}

// Values of the header's high nibble. GetProtocol (6) has no constant here: it takes the default
// case and prints its name without details.
enum : uint8_t {
  kHandshake = 0,
  kControl = 1,
  kGetReport = 4,
  kSetReport = 5,
  kSetProtocol = 7,
  kGetIdle = 8,
  kSetIdle = 9,
  kData = 10,
  kDataC = 11,
};
// Counts payload bytes after the header, as the loop that uses it starts at index 1.
constexpr size_t kMaxBytesShown = 16;

}  // namespace

void RPC_DispHidFrame(BT_HDR* p_buf, BOOLEAN is_rcvd, BOOLEAN is_ctrl_chnl) {
  const disp_up::FixedFields p = disp_up::PayloadFields(p_buf);
  const char* chan = is_ctrl_chnl ? "Control" : "Data   ";
  const char* dir = is_rcvd ? "RECV" : "SENT";
  // An empty frame has no header byte, so this test must come before p.u8(0).
  if (p.size() == 0) {
    disp::line("%s Zero length %s HID packet", dir, chan);
    return;
  }
  // One byte packs both values: 0x53 is type 5 (SetReport) with param 3 (Feature).
  const uint8_t hdr = p.u8(0);
  const uint8_t type = hdr >> 4;
  const uint8_t param = hdr & 0x0F;
  disp::LineBuf details;
  switch (type) {
    case kHandshake:
      details.add("Result:%s", Clamped(hid_str_handshake_result, param));
      break;
    case kControl:
      details.add("code:%s", Clamped(hid_str_control_param, param));
      break;
    case kGetReport:
      // Bit 3 announces a buffer size and the low two bits give the report type: header 0x4B is a
      // GetReport with buffer size for a Feature report. The mask keeps the index at 3 or below,
      // so Clamped is not needed.
      details.add("%s type:%s ", (param & 0x08) ? "buf size follows report ID" : "host allocated buffer",
                  hid_str_report_type[param & 0x03]);
      if (p.size() > 1) details.add("Report ID:%d ", p.u8(1));
      // The size is sent low byte first: 0x40 0x01 gives 320.
      if (p.size() == 4) details.add("BuffSize:%d", p.u8(2) | (p.u8(3) << 8));
      break;
    case kSetReport:
    case kDataC:
      details.add("type:%s ", Clamped(hid_str_report_type, param));
      for (size_t i = 1; i < p.size() && i <= kMaxBytesShown; ++i) details.add("%02x ", p.u8(i));
      break;
    case kSetProtocol:
      details.add("type:%s", Clamped(hid_str_proto_type, param));
      break;
    case kGetIdle:
    case kSetIdle:
      if (p.size() > 1) details.add("Rate:%d", p.u8(1));
      break;
    case kData:
      return;
    default:
      break;
  }
  // A LineBuf starts as an empty string, so a type that added no details still prints its line.
  disp::line("HID %s %s - %s %s", chan, dir, Clamped(hid_str_transaction, type), details.c_str());
}
