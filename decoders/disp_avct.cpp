// AVCTP and AV/C decoder (AVCTP 1.4, 6.1: packet header by packet type;
// AV/C Digital Interface Command Set 1.0, 5: frame header; AV/C Panel
// Subunit 1.1: pass-through operations; UNIT INFO and SUBUNIT INFO). Vendor
// dependent operands go to the AVRCP metadata decoder, browsing-channel
// packets to the browsing decoder.
#include "decoders/disp_avrcp.h"
#include "decoders/disp_line.h"
#include "decoders/disp_up.h"
#include "decoders/ksv_disp.h"
#include "decoders/rpc_disp.h"

namespace {

using disp_up::CodeName;
using disp_up::FixedFields;
using disp_up::IndexName;
using disp_up::NameOf;

// Turns one AVCTP packet into log lines, working inward from the transport header through the AV/C
// frame to the operands. RPC_DispAvct takes the log lock, splits the first byte, dumps
// continuation and end fragments and passes browsing-channel messages to avctdisp_browse. Other
// messages are split into code, subunit and opcode, and the opcode picks an operand decoder, which
// gets a view that starts just after it. These decoders keep no state between packets and print
// while RPC_DispAvct holds the lock.
constexpr const char* avctdisp_cr[] = {"COMMAND", "RESPONSE"};
constexpr const char* avctdisp_pkt_type[] = {"SINGLE", "START", "CONT", "END"};
// Header bytes by packet type: SINGLE has the first byte and a two-byte pid, START puts the nop
// byte between them, CONT and END have the first byte alone. RPC_DispAvct uses the entry both as
// the minimum packet size and as the offset of the message.
constexpr uint8_t avctdisp_pkt_type_len[] = {3, 4, 1, 1};
constexpr const char* avctdisp_avrc_cmd_type[] = {
    "CONTROL",  "STATUS",   "SPECIFIC INQUIRY", "NOTIFY",        "GENERAL INQUIRY",    "RESERVED",
    "RESERVED", "RESERVED", "NOT IMPLEMENTED",  "ACCEPTED",      "REJECTED",           "IN TRANSITION",
    "IMPLEMENTED/STABLE", "CHANGED", "RESERVED", "INTERIM",
};
constexpr const char* avctdisp_avrc_pass_state[] = {"PRESS", "RELEASE"};

constexpr CodeName avctdisp_subunit_type_names[] = {
    {0, "MONITOR"}, {1, "AUDIO"},          {2, "PRINTER"},        {3, "DISC"},          {4, "TAPE RECORDER/PLAYER"},
    {5, "TUNER"},   {6, "CA"},             {7, "CAMERA"},         {9, "PANEL"},         {10, "BULLETIN BOARD"},
    {11, "CAMERA STORAGE"}, {28, "VENDOR UNIQUE"}, {30, "SUBUNIT TYPE EXT."}, {31, "UNIT"},
};

constexpr CodeName avctdisp_pass_op_names[] = {
    {0x00, "SELECT"},        {0x01, "UP"},
    {0x02, "DOWN"},          {0x03, "LEFT"},
    {0x04, "RIGHT"},         {0x05, "RIGHT-UP"},
    {0x06, "RIGHT-DOWN"},    {0x07, "LEFT-UP"},
    {0x08, "LEFT-DOWN"},     {0x09, "ROOT MENU"},
    {0x0A, "SETUP MENU"},    {0x0B, "CONTENTS MENU"},
    {0x0C, "FAVORITE MENU"}, {0x0D, "EXIT"},
    {0x20, "0"},             {0x21, "1"},
    {0x22, "2"},             {0x23, "3"},
    {0x24, "4"},             {0x25, "5"},
    {0x26, "6"},             {0x27, "7"},
    {0x28, "8"},             {0x29, "9"},
    {0x2A, "DOT"},           {0x2B, "ENTER"},
    {0x2C, "CLEAR"},         {0x30, "CHANNEL UP"},
    {0x31, "CHANNEL DOWN"},  {0x32, "PREVIOUS CHANNEL"},
    {0x33, "SOUND SELECT"},  {0x34, "INPUT SELECT"},
    {0x35, "DISPLAY INFORMATION"}, {0x36, "HELP"},
    {0x37, "PAGE UP"},       {0x38, "PAGE DOWN"},
    {0x40, "POWER"},         {0x41, "VOLUME UP"},
    {0x42, "VOLUME DOWN"},   {0x43, "MUTE"},
    {0x44, "PLAY"},          {0x45, "STOP"},
    {0x46, "PAUSE"},         {0x47, "RECORD"},
    {0x48, "REWIND"},        {0x49, "FAST FORWARD"},
    {0x4A, "EJECT"},         {0x4B, "FORWARD"},
    {0x4C, "BACKWARD"},      {0x50, "ANGLE"},
    {0x51, "SUBPICTURE"},    {0x71, "F1"},
    {0x72, "F2"},            {0x73, "F3"},
    {0x74, "F4"},            {0x75, "F5"},
    {0x7E, "VENDOR UNIQUE"},
};

// Also decides what gets decoded: a message whose opcode has no name here is dumped raw, so a new
// opcode needs an entry in this table as well as a case in RPC_DispAvct.
constexpr CodeName avctdisp_opcode_names[] = {
    {0x00, "VENDOR DEPENDENT"}, {0x30, "UNIT INFO"}, {0x31, "SUBUNIT INFO"}, {0x7C, "PASS THROUGH"},
};
constexpr uint8_t kOpVendor = 0x00;
constexpr uint8_t kOpUnitInfo = 0x30;
constexpr uint8_t kOpSubunitInfo = 0x31;
constexpr uint8_t kOpPassThrough = 0x7C;
constexpr uint8_t kRspStable = 12;
constexpr uint8_t kOpVendorUnique = 0x7E;
constexpr uint16_t kBrowsingChannel = 2;

void Dump(const char* title, const FixedFields& f, size_t off) {
  // Comes before the subtraction because f.size() - off is unsigned and would wrap to a huge
  // length for an offset past the end.
  if (!f.has(off, 0)) return;
  disp::dump_hex(title, f.ptr(off, f.size() - off), f.size() - off);
}

const char* avctdisp_avrc_subunit_type(uint8_t type) { return NameOf(avctdisp_subunit_type_names, type, "?UNKNOWN?"); }

void avctdisp_unit_info(const FixedFields& ops, uint8_t code) {
  // The company ID takes operands 2 to 4, so five bytes are the least that can be decoded.
  if (ops.size() <= 4) {
    disp::line("           Bad length!");
    return;
  }
  // Operands are split into fields for response code 12 alone; a command or another response has
  // them dumped raw.
  if (code == kRspStable) {
    disp::line("                     operand[0] : 0x%02x", ops.u8(0));
    disp::line("                      unit_type : 0x%02x (%s)", ops.u8(1) >> 3, avctdisp_avrc_subunit_type(ops.u8(1) >> 3));
    disp::line("                           unit : %d", ops.u8(1) & 7);
    disp::line("                     company_id : 0x%06x", ops.be24(2));
  } else {
    Dump(nullptr, ops, 0);
  }
}

void avctdisp_subunit_info(const FixedFields& ops, uint8_t code) {
  if (ops.size() <= 4) {
    disp::line("           Bad length!");
    return;
  }
  disp::line("                           page : %d", (ops.u8(0) >> 4) & 7);
  disp::line("                 extension_code : %d", ops.u8(0) & 7);
  if (code == kRspStable) {
    disp::line("                   subunit_type : 0x%02x (%s)", ops.u8(1) >> 3,
               avctdisp_avrc_subunit_type(ops.u8(1) >> 3));
    disp::line("                 max_subunit_id : %d", ops.u8(1) & 7);
    // Operand 1 is already printed as a subunit entry, so this dump starts at 2. The other branch
    // starts at 1, since only the page byte has been decoded there.
    Dump(nullptr, ops, 2);
  } else {
    Dump(nullptr, ops, 1);
  }
}

void avctdisp_passthrough(const FixedFields& ops) {
  if (ops.size() <= 1) {
    disp::line("           Bad length!");
    return;
  }
  // Bit 7 is the key state and the low seven bits are the operation: 0xC4 prints operation 0x44
  // (PLAY) with state 1 (RELEASE).
  const uint8_t op = ops.u8(0) & 0x7F;
  const uint8_t state = ops.u8(0) >> 7;
  const uint8_t data_len = ops.u8(1);
  disp::line("                   operation_id : 0x%02x (%s)", op, NameOf(avctdisp_pass_op_names, op, "?UNKNOWN?"));
  disp::line("                 keypress state : %d (%s)", state, avctdisp_avrc_pass_state[state]);
  disp::line("                         length : %d", data_len);
  // The size is at least 2 here, so the unsigned subtraction cannot wrap.
  if (data_len != ops.size() - 2) {
    disp::line("           Length mismatch!");
  } else if (data_len != 0) {
    Dump(nullptr, ops, 2);
  }
  // Runs even after a length mismatch, because has() goes by the bytes present and not by
  // data_len. The company ID takes operands 2 to 4 and the direction operands 5 and 6.
  if (op == kOpVendorUnique) {
    if (ops.has(2, 3)) disp::line("                     Company ID : 0x%06x", ops.be24(2));
    if (ops.has(5, 2)) {
      const uint16_t vu = ops.be16(5);
      disp::line("            Navigation direction: [0x%x] - %s", vu,
                 vu == 0 ? "Next Group" : (vu == 1 ? "Previous Group" : "?????"));
    }
  }
}

}  // namespace

// Each return below the lock has to release it first; a new early exit must do the same.
void RPC_DispAvct(BT_HDR* p_buf, BOOLEAN is_rcvd) {
  const FixedFields pkt = disp_up::PayloadFields(p_buf);
  const char* dir = is_rcvd ? "RECV" : "SEND";
  BTDISP_LOCK_LOG();
  // Label in bits 7-4, packet type in 3-2, command or response in 1. 0x12 gives label 1, SINGLE,
  // RESPONSE.
  const uint8_t b0 = pkt.u8(0);
  const uint8_t label = b0 >> 4;
  const uint8_t type = (b0 >> 2) & 3;
  const uint8_t cr = (b0 >> 1) & 1;
  if (pkt.has(0)) {
    // Bit 0 is labelled ipid in SINGLE and START packets and rfa in the other two, hence two
    // formats for the same arguments.
    disp::line(type <= 1 ? "AVCTP %s - %s %s label:%d type:%d c/r:%d ipid:%d"
                         : "AVCTP %s - %s %s label:%d type:%d c/r:%d rfa:%d",
               dir, avctdisp_cr[cr], avctdisp_pkt_type[type], label, type, cr, b0 & 1);
  }
  if (pkt.size() < avctdisp_pkt_type_len[type]) {
    disp::line("AVCTP %s - Bad length!", dir);
    BTDISP_UNLOCK_LOG();
    return;
  }
  const size_t remaining = pkt.size() - avctdisp_pkt_type_len[type];
  // Later fragments have neither pid nor AV/C header, so nothing after the first byte can be split
  // into fields.
  if (type >= 2) {
    Dump("Fragment data", pkt, 1);
    BTDISP_UNLOCK_LOG();
    return;
  }
  if (type == 1) {
    disp::line("                            nop : 0x%02x", pkt.u8(1));
    disp::line("                            pid : 0x%04x", pkt.be16(2));
  } else {
    disp::line("                            pid : 0x%04x", pkt.be16(1));
  }
  // An AV/C frame needs three bytes for code, subunit and opcode; with fewer, the output ends at
  // the pid.
  if (remaining <= 2) {
    BTDISP_UNLOCK_LOG();
    return;
  }
  const FixedFields msg = pkt.from(avctdisp_pkt_type_len[type]);
  // Has to precede the AV/C split: a browsing PDU starts with its own ID and length and has no
  // code, subunit or opcode.
  if (p_buf->layer_specific == kBrowsingChannel) {
    avctdisp_browse(msg, cr);
    BTDISP_UNLOCK_LOG();
    return;
  }
  const uint8_t code = msg.u8(0) & 0x0F;
  // Type in the upper five bits, ID in the lower three: 0x48 is type 9 (PANEL) with ID 0.
  const uint8_t subunit_type = msg.u8(1) >> 3;
  const uint8_t subunit_id = msg.u8(1) & 7;
  const uint8_t opcode = msg.u8(2);
  const char* op_name = NameOf(avctdisp_opcode_names, opcode, nullptr);
  if (op_name == nullptr) {
    Dump("AVRCP Command/Response Message Info:", msg, 0);
  } else {
    disp::line("AVRCP %s -             opcode : 0x%02x (%s)", dir, opcode, op_name);
    if (code <= 7) {
      disp::line("                          ctype : 0x%02x (%s)", code, avctdisp_avrc_cmd_type[code]);
    } else {
      disp::line("                       response : 0x%02x (%s)", code, avctdisp_avrc_cmd_type[code]);
    }
    disp::line("                   subunit_type : 0x%02x (%s)", subunit_type, avctdisp_avrc_subunit_type(subunit_type));
    disp::line("                     subunit_id : 0x%02x", subunit_id);
    const FixedFields ops = msg.from(3);
    switch (opcode) {
      case kOpVendor:
        // The packet type goes along because a START packet holds just part of the operands, and
        // the vendor decoder then must not report a length mismatch.
        avctdisp_vendor(ops, code, type);
        break;
      case kOpUnitInfo:
        avctdisp_unit_info(ops, code);
        break;
      case kOpSubunitInfo:
        avctdisp_subunit_info(ops, code);
        break;
      case kOpPassThrough:
        avctdisp_passthrough(ops);
        break;
      default:
        break;
    }
  }
  disp::bracket();
  BTDISP_UNLOCK_LOG();
}
