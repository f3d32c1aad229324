// The HCI decoders against golden logs: one table of {frame, lines} per
// decoder, seeded with the edge cases of each packet family, then every
// frame of the tables cut at every length in guarded memory; the pairing
// packets never show a secret byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "decoders/disp_hci_int.h"
#include "decoders/ksv_disp.h"
#include "decoders/rpc_disp.h"
#include "main/trace.h"
#include "tests/support/decoder_golden.h"

namespace {

using zml::test::CutRules;
using zml::test::DecoderLines;
using zml::test::GoldenRow;
using zml::test::GuardedFrame;
using zml::test::HexBytes;

// Right-aligns the label in 40 columns, so "Reason" (6 characters) gets 34 spaces before it. The
// std::min matters because the subtraction is unsigned: a label longer than 40 would otherwise
// wrap to a huge space count. Such a label gets no padding and pushes the colon to the right.
std::string L(const std::string& label) { return std::string(40 - std::min<size_t>(40, label.size()), ' ') + label + " : "; }
// A further value under the label above it. The 41 spaces put the colon in the same column as in
// L, whose 40 label columns are followed by one space.
std::string C(const std::string& text) { return std::string(41, ' ') + ": " + text; }

// The two length-error lines come from named constants instead of literals. They are used both as
// expected lines in the tables and as the one extra line that the cut tests allow.
const std::string kCmdErr = kHciCmdLengthError;
const std::string kEvtErr = kHciEvtLengthError;

// Calls the decoder directly, with no trace gate before it, so the tables don't depend on the
// trace settings. The pairing test goes through DispHciCmd and DispHciEvt instead.
void Cmd(GuardedFrame& f) { RPC_DispHciCmd(f.hdr()); }
void Evt(GuardedFrame& f) { RPC_DispHciEvt(f.hdr()); }

// The opcode is given as a number, while the frames carry it low byte first: "030c" in a row is
// 0x0c03 here. The length is the one declared in the frame's third byte, even when the parameters
// are wrong for the command. Ctrl(0) holds for frames built without an explicit event value.
// snprintf would cut a line longer than the buffer, and the comparison would then fail.
std::string CmdHdr(const char* name, uint16_t op, int len) {
  char b[200];
  std::snprintf(b, sizeof b, "SENT Command to HCI. Name: %s  (Hex Code: 0x%04x  Param Len: %d) Ctrl(0)", name, op, len);
  return b;
}
// An event code is a single byte, hence two hex digits where a command shows four. The length is
// the second byte of the frame.
std::string EvtHdr(const char* name, uint8_t code, int len) {
  char b[200];
  std::snprintf(b, sizeof b, "RCVD Event from HCI. Name: %s  (Hex Code: 0x%02x  Param Len: %d) Ctrl(0)", name, code,
                len);
  return b;
}

// A link key, PIN, hash, randomizer or passkey in these frames is made of
// 0xd7 bytes, which nothing else in them holds.
const char* kKey = "d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7";
// The address travels lowest byte first and is printed from the highest, so the six bytes appear
// reversed in the log.
const std::string kAddr = "665544332211";  // 11-22-33-44-55-66

// The table is a function-local static: it is built on the first call, when the namespace-scope
// strings it uses are already initialized, and the returned reference stays valid for both tests
// that read it. Row names are more than labels, because the cut test picks its exceptions by name.
// Renaming a row can therefore change the rules it is checked under.
const std::vector<GoldenRow>& CommandRows() {
  // A frame is the opcode (two bytes, low first), one length byte, then the parameters; spaces
  // just group fields. "0d0804 0100 0500" is opcode 0x080d, 4 bytes, handle 1, policy 0x0005,
  // whose bits 0 and 2 give two continuation lines. In ACL packet types the EDR bits are inverted,
  // a set bit excluding the type: 0xcc18 lists all twelve types, and 0x0000 still lists the six
  // EDR ones. Fields decoded before a length error stay in the expected log.
  static const std::vector<GoldenRow> rows = {
      {"reset", "030c00", {"--", CmdHdr("HCI_Reset", 0x0c03, 0), "--"}},
      {"reset with a stray byte", "030c0100",
       {"--", CmdHdr("HCI_Reset", 0x0c03, 1), "Parameters", kCmdErr, "--"}},
      {"pin code reply, no digits shown",
       "0d0417 665544332211 04 d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7",
       {"--", CmdHdr("HCI_Pin_Code_Request_Reply", 0x040d, 23), "Parameters",
        L("BD_ADDR of pin code device") + "11-22-33-44-55-66", L("PIN Length") + "4 (0x04)", L("PIN Code"), "--"}},
      {"write stored link key, two keys",
       ("110c2d 02 665544332211" + std::string(kKey) + "ccbbaa998877" + kKey),
       {"--", CmdHdr("HCI_Write_Stored_Link_Key", 0x0c11, 45), "Parameters", L("Num Keys") + "2 (0x02)",
        L("BD Addr [1]") + "11-22-33-44-55-66", L("Link Key[1]"), L("BD Addr [2]") + "77-88-99-aa-bb-cc",
        L("Link Key[2]"), "--"}},
      {"vendor command", "4cfc0a 00010203040506070809",
       {"--", CmdHdr("HCI_Vendor_Specific", 0xfc4c, 10), "Parameters",
        L("Vendor Specific Params") + "00 01 02 03 04 05 06 07 08 09 ", "--"}},
      {"named command without a row", "690c00",
       {"--", CmdHdr("HCI_Read_BE_Flush_Tout", 0x0c69, 0), "Error - Unknown HCI command: 3177 [0xc69] Length: 0",
        "--"}},
      {"unknown opcode", "ff0f0100",
       {"--", CmdHdr("?? Unknown ??", 0x0fff, 1), "Parameters", "Error - Unknown HCI command: 4095 [0xfff] Length: 1",
        "--"}},
      {"create connection, every ACL packet type", "05040d 665544332211 18cc 01 00 0000 01",
       {"--", CmdHdr("HCI_Create_Connection", 0x0405, 13), "Parameters",
        L("BD_ADDR of remote device") + "11-22-33-44-55-66",
        L("Packet Types Supported") + "0xcc18 ( 2-DH1 3-DH1 DM1 DH1 2-DH3 3-DH3 DM3 DH3 2-DH5 3-DH5 DM5 DH5 )",
        L("Page Scan Repetition Mode") + "1 (0x01)", L("Page Scan Mode(BT1.1) / Reserved(BT1.2)") + "0 (0x00)",
        L("Clock Offset") + "0 (0x0000)", L("Allow Role Switch") + "1 (0x01)", "--"}},
      {"add SCO connection, SCO packet types", "070404 0100 e000",
       {"--", CmdHdr("HCI_Add_SCO_Connection", 0x0407, 4), "Parameters", L("Connection Handle") + "1 (0x0001)",
        L("Packet Type") + "0x00e0 ( HV1 HV2 HV3 )", "--"}},
      {"change packet type 0: parenthesis left open", "0f0404 0100 0000",
       {"--", CmdHdr("HCI_Change_Connection_Packet_Type", 0x040f, 4), "Parameters",
        L("Connection Handle") + "1 (0x0001)", L("Packet Type") + "0x0000 ( 2-DH1 3-DH1 2-DH3 3-DH3 2-DH5 3-DH5 ",
        "--"}},
      {"setup synchronous connection, eSCO types 0", "280411 0100 401f0000 401f0000 ffff 6000 ff 0000",
       {"--", CmdHdr("HCI_Setup_Synchronous_Connection", 0x0428, 17), "Parameters",
        L("Connection Handle") + "1 (0x0001)", L("Transmit Bandwidth") + "8000 (0x00001f40)",
        L("Receive Bandwidth") + "8000 (0x00001f40)", L("Maximum Latency") + "65535 (0xffff)",
        L("Voice Settings") + "96 (0x0060)", L("Retransmission Effort") + "255 (0xff)",
        L("Packet Types") + "0x0000 ( 2-EV3 3-EV3 2-EV5 3-EV5 ", "--"}},
      {"write link policy", "0d0804 0100 0500",
       {"--", CmdHdr("HCI_Write_Link_Policy_Settings", 0x080d, 4), "Parameters",
        L("Connection Handle") + "1 (0x0001)", L("Link Policy Settings") + "0x0005", C("Enable Master Slave Switch"),
        C("Enable Sniff Mode"), "--"}},
      {"write default link policy 0", "0f0802 0000",
       {"--", CmdHdr("HCI_Write_Default_Link_Policy_Settings", 0x080f, 2), "Parameters",
        L("Default Link Policy Settings") + "0x0000", C("Disable All LM Modes"), "--"}},
      {"event filter: clear all", "050c01 00",
       {"--", CmdHdr("HCI_Set_Event_Filter", 0x0c05, 1), "Parameters", L("Filter Type") + "Clear All (0)", "--"}},
      {"event filter: connection setup from an address", "050c09 02 02 665544332211 02",
       {"--", CmdHdr("HCI_Set_Event_Filter", 0x0c05, 9), "Parameters", L("Filter Type") + "Conn. setup (2)",
        L("Condition Type") + "Accept conn. from specific BD_ADDR (2)", L("BD Addr") + "11-22-33-44-55-66",
        L("Auto accept (1 = no, 2 = yes)") + "2 (0x02)", "--"}},
      {"event filter: unknown type", "050c01 07",
       {"--", CmdHdr("HCI_Set_Event_Filter", 0x0c05, 1), "Parameters", L("Filter Type") + "?? Unknown ?? (7)",
        "--"}},
      {"set event mask", "010c08 ffffffffffff3f00",
       {"--", CmdHdr("HCI_Set_Event_Mask", 0x0c01, 8), "Parameters", L("Event Mask") + "00 3f ff ff ff ff ff ff ",
        "--"}},
      {"user passkey reply, label only", "2e040a 665544332211 d7d7d7d7",
       {"--", CmdHdr("HCI_User_Passkey_Request_Reply", 0x042e, 10), "Parameters",
        L("BD_ADDR of remote") + "11-22-33-44-55-66", L("Numeric Value"), "--"}},
      {"io capability response", "2b0409 665544332211 01 00 03",
       {"--", CmdHdr("HCI_IO_Capability_Response", 0x042b, 9), "Parameters",
        L("BD_ADDR of remote") + "11-22-33-44-55-66", L("IO Capability") + "0x01 [Display Yes/No]",
        L("OOB Data Present Flag") + "0 (0x00)", L("MITM Protection Flag") + "3 (0x03)(DB req)", "--"}},
      {"write local name", ("130cf8 50686f6e65" + std::string(243 * 2, '0')).c_str(),
       {"--", CmdHdr("HCI_Change_Local_Name\\HCI_Write_Local_Name", 0x0c13, 248), "Parameters",
        L("Local Name") + "Phone  (len: 6)", "--"}},
      {"write EIR: no length check", "520c02 01 00",
       {"--", CmdHdr("HCI_Write_Extended_Inquiry_Result", 0x0c52, 2), "Parameters", L("FEC Required") + "1 (0x01)",
        "--"}},
      {"create physical link, AMP key label only", "350405 01 02 03 d7d7",
       {"--", CmdHdr("HCI_Create_Physical_Link", 0x0435, 5), "Parameters", L("Physical Link Handle") + "1 (0x01)",
        L("Link Key Length") + "2 (0x02)", L("Link Key Type") + "3 (0x03)", L("Link Key"), "--"}},
      {"write remote AMP assoc", "0b1408 01 0000 0300 aabbcc",
       {"--", CmdHdr("HCI_Write_Remote_AMP_Assoc", 0x140b, 8), "Parameters", L("Physical Link Handle") + "1 (0x01)",
        L("Length So Far") + "0 (0x0000)", L("AMP Assoc Remaining Length") + "3 (0x0003)",
        L("Association Data Fragment") + "aa bb cc ", "--"}},
      {"disconnect missing its reason", "060402 4000",
       {"--", CmdHdr("HCI_Disconnect", 0x0406, 2), "Parameters", L("Connection Handle") + "64 (0x0040)", kCmdErr,
        "--"}},
      {"host buffer size", "330c07 fd03 40 0800 0100",
       {"--", CmdHdr("HCI_Host_Buffer_Size", 0x0c33, 7), "Parameters", L("Host ACL Pkt Len") + "1021 (0x03fd)",
        L("Host SCO Pkt Len") + "64 (0x40)", L("Host Num ACL Pkts") + "8 (0x0008)",
        L("Host Num SCO Pkts") + "1 (0x0001)", "--"}},
      {"header cut inside the opcode", "03", {"--", kCmdErr, "--"}},
      {"bytes past the declared length are not part of the command", "060402 4000 13",
       {"--", CmdHdr("HCI_Disconnect", 0x0406, 2), "Parameters", L("Connection Handle") + "64 (0x0040)", kCmdErr,
        "--"}},
  };
  return rows;
}

// An event frame is one code byte, one length byte and the parameters. "0504 00 4000 13" is code
// 0x05 with 4 bytes: status 0, handle 0x0040, reason 0x13, printed as 19. In Command Complete the
// parameters start with a packet count and the opcode answered, so "0e04 01 030c 00" has 1 + 2 + 1
// = 4 bytes and reports status 0 for opcode 0x0c03.
const std::vector<GoldenRow>& EventRows() {
  // The reply carries a 64-octet bitmap, one bit for each command. The length 0x44 is 68: packet
  // count 1, opcode 2, status 1, bitmap 64.
  static const std::string kSuppCmds = [] {
    // 128 hex digits make 64 octets. Octet n sits at digits 2n (high half, bits 4 to 7) and 2n + 1
    // (low half, bits 0 to 3), which is how the next lines pick their index.
    std::string m(128, '0');
    m[1] = '1';              // octet 0 bit 0: Inquiry
    m[14 * 2 + 0] = '1';     // octet 14 bit 4 (0x10): Read Local Supported Commands
    // The row expects this command's name before that of octet 14, so the name lines don't follow
    // the order of the octets. The hex dump above them does: its second line starts with this 20.
    m[16 * 2 + 0] = '2';     // octet 16 bit 5 (0x20): Reject Synchronous Connection
    return "0e44 01 0210 00" + m;
  }();
  // The length 0xf5 is 245: packet count 1, opcode 2, status 1, FEC flag 1, and the fixed 240
  // bytes of inquiry response data.
  static const std::string kEir = [] {
    std::string d = "0609 50686f6e65 0303 0b11";  // complete local name "Phone", 16-bit UUID 0x110B
    // The length byte of a structure counts its type and data but not itself. The name, with
    // length 6 for one type byte and five letters, takes 7 bytes; the UUID list, with length 3,
    // takes 4.
    size_t used = 7 + 4;
    // Zero fill up to 240 bytes: 229 bytes, or 458 digits. A zero length byte ends the list of
    // structures, so the fill adds no lines to the expected log. If a structure is added above,
    // the used count must grow with it, or the frame no longer matches its length byte.
    d += std::string((240 - used) * 2, '0');
    return "0ef5 01 510c 00 00" + d;
  }();
  static const std::vector<GoldenRow> rows = {
      {"command status for inquiry", "0f04 00 01 0104",
       {"--", EvtHdr("HCI_Command_Status", 0x0f, 4), "Parameters", L("Status") + "Success (0x00)",
        L("Num HCI Cmd Packets") + "1 (0x01)", L("Cmd Code") + "0x0401  (HCI_Inquiry)", "--"}},
      {"disconnection complete, reason named", "0504 00 4000 13",
       {"--", EvtHdr("HCI_Disconnection_Complete", 0x05, 4), "Parameters", L("Status") + "Success (0x00)",
        L("Connection Handle") + "64 (0x0040)", L("Reason") + "19 (0x13)", C("Remote User Terminated Connection"),
        "--"}},
      {"vendor event", "ff05 0102030405",
       {"--", EvtHdr("HCI_Vendor_Specific", 0xff, 5), "Parameters", L("Parameters") + "01 02 03 04 05 ", "--"}},
      {"unknown event code", "6002 0102", {"--", "Error - Unknown HCI event: 96 [0x60] Length: 2", "--"}},
      {"last table code is not looked up", "4e00", {"--", "Error - Unknown HCI event: 78 [0x4e] Length: 0", "--"}},
      {"code 0 with parameters", "0001 00",
       {"--", EvtHdr("??? Unknown event ???", 0x00, 1), "Parameters", kEvtErr, "--"}},
      {"reserved code with parameters", "2401 00",
       {"--", EvtHdr("Reserved (0x24)", 0x24, 1), "Parameters", kEvtErr, "--"}},
      {"inquiry result, two responders", "021d 02 665544332211 01 02 00 0c025a 3412 ccbbaa998877 00 00 00 040200 0000",
       {"--", EvtHdr("HCI_Inquiry_Result", 0x02, 29), "Parameters", L("Num Responses") + "2 (0x02)",
        L("Responder [1] BD Addr") + "11-22-33-44-55-66", L("Responder [1] Page Scan Rep. Mode") + "1 (0x01)",
        L("Responder [1] Page Scan Period Mode") + "2 (0x02)",
        L("Page Scan Mode(BT1.1) / Reserved(BT1.2)") + "0 (0x00)", L("Responder [1] Class of Device") + "5a-02-0c",
        L("Responder [1] Clock Offset") + "4660 (0x1234)", L("Responder [2] BD Addr") + "77-88-99-aa-bb-cc",
        L("Responder [2] Page Scan Rep. Mode") + "0 (0x00)", L("Responder [2] Page Scan Period Mode") + "0 (0x00)",
        L("Page Scan Mode(BT1.1) / Reserved(BT1.2)") + "0 (0x00)", L("Responder [2] Class of Device") + "00-02-04",
        L("Responder [2] Clock Offset") + "0 (0x0000)", "--"}},
      {"link key notification", ("1817 665544332211" + std::string(kKey) + "05"),
       {"--", EvtHdr("HCI_Link_Key_Notification", 0x18, 23), "Parameters",
        L("BD_ADDR of remote") + "11-22-33-44-55-66", L("Link Key"), L("Key Type") + "Authenticated Combination (0x05)",
        "--"}},
      {"controller text", "ef06 00 48656c6c6f", {"--", "Hello", "--"}},
      {"controller text ends at its zero byte", "ef07 00 4869 00 4142 43", {"--", "Hi", "--"}},
      {"status above the table", "0101 3a",
       {"--", EvtHdr("HCI_Inquiry_Complete", 0x01, 1), "Parameters", L("Status") + "?? Unknown ?? (3a)", "--"}},
      {"remote version, company without a name", "0c08 00 0100 04 ffff 0001",
       {"--", EvtHdr("HCI_Read_Remote_Version_Information_Complete", 0x0c, 8), "Parameters",
        L("Status") + "Success (0x00)", L("Connection Handle") + "1 (0x0001)", L("LMP Version") + "4 (0x04)",
        L("Manufacturer Name") + "65535 (0xffff)", L("LMP Subversion") + "256 (0x0100)", "--"}},
      {"mode change, unknown mode", "1406 00 0100 07 0000",
       {"--", EvtHdr("HCI_Mode_Change", 0x14, 6), "Parameters", L("Status") + "Success (0x00)",
        L("Connection Handle") + "1 (0x0001)", L("Current Mode") + "7 (?? Unknown ?\?)",
        L("Interval (625us units)") + "0 (0x0000)", "--"}},
      {"user confirmation request, value label only", "330a 665544332211 d7d7d7d7",
       {"--", EvtHdr("HCI_User_Confirmation_Request", 0x33, 10), "Parameters",
        L("BD_ADDR of remote") + "11-22-33-44-55-66", L("Numeric Value"), "--"}},
      {"remote features with flow control lag", "0b0b 00 0100 ff1d18 00 00 00 08 80",
       {"--", EvtHdr("HCI_Read_Remote_Supported_Features_Complete", 0x0b, 11), "Parameters",
        L("Status") + "Success (0x00)", L("Connection Handle") + "1 (0x0001)",
        L("LMP Features") + "ff 1d 18 00 00 00 08 80 ", C("3 slot packets"), C("5 slot packets"), C("Encryption"),
        C("Slot offset"), C("Timing accuracy"), C("Role switch"), C("Hold mode"), C("Sniff mode"), C("Park State"),
        C("Channel quality driven data rate (CQDDR)"), C("SCO link"), C("HV2 packets"),
        C("Transparent synchronous data"), C("Flow control lag = 256 bytes"), C("Secure Simple Pairing"),
        C("Extended features"), "--"}},
      {"command complete for reset", "0e04 01 030c 00",
       {"--", EvtHdr("HCI_Command_Complete", 0x0e, 4), "Parameters", L("Num HCI Cmd Packets") + "1 (0x01)",
        L("Cmd Code") + "0x0c03  (HCI_Reset)", L("Status") + "Success (0x00)", "--"}},
      {"command complete for read BD addr", "0e0a 01 0910 00 665544332211",
       {"--", EvtHdr("HCI_Command_Complete", 0x0e, 10), "Parameters", L("Num HCI Cmd Packets") + "1 (0x01)",
        L("Cmd Code") + "0x1009  (HCI_Read_BD_Addr)", L("Status") + "Success (0x00)",
        L("BD Addr") + "11-22-33-44-55-66", "--"}},
      {"command complete for supported commands", kSuppCmds,
       {"--", EvtHdr("HCI_Command_Complete", 0x0e, 68), "Parameters", L("Num HCI Cmd Packets") + "1 (0x01)",
        L("Cmd Code") + "0x1002  (HCI_Read_Local_Supported_Commands)", L("Status") + "Success (0x00)",
        L("Supported Commands") + "01 00 00 00 00 00 00 00 00 00 00 00 00 00 10 00 ",
        L("0") + "20 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ",
        L("0") + "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ",
        L("0") + "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ", C("Inquiry"), C("Reject Synchronous Connection"),
        C("Read Local Supported Commands"), "--"}},
      {"command complete for local OOB data", ("0e24 01 570c 00" + std::string(kKey) + kKey),
       {"--", EvtHdr("HCI_Command_Complete", 0x0e, 36), "Parameters", L("Num HCI Cmd Packets") + "1 (0x01)",
        L("Cmd Code") + "0x0c57  (HCI_Read_Local_OOB_Data)", L("Status") + "Success (0x00)", L("Hash C"),
        L("Randomizer R"), "--"}},
      {"command complete with an extended inquiry response", kEir,
       {"--", EvtHdr("HCI_Command_Complete", 0x0e, 245), "Parameters", L("Num HCI Cmd Packets") + "1 (0x01)",
        L("Cmd Code") + "0x0c51  (HCI_Read_Extended_Inquiry_Result)", L("Status") + "Success (0x00)",
        L("FEC Required") + "0 (0x00)", std::string(15, ' ') + "Extended Inquiry Response",
        L("Complete local name") + "Length = 6, Type = 0x09",
        std::string(39, ' ') + "00: 50 68 6F 6E 65 " + std::string(15, ' ') + "  Phone     ",
        L("Complete list of 16-bit UUIDs") + "Length = 3, Type = 0x03", L("") + " 0x110B AUDIO_SINK", "--"}},
      {"command complete for a vendor command", "0e06 01 20fc 00 0102",
       {"--", EvtHdr("HCI_Command_Complete", 0x0e, 6), "Parameters", L("Num HCI Cmd Packets") + "1 (0x01)",
        L("Cmd Code") + "0xfc20  (HCI_Vendor_Specific)", L("Return Parameters") + "00 01 02 ", "--"}},
      {"command complete for an unknown opcode", "0e04 01 ff0f 00",
       {"--", EvtHdr("HCI_Command_Complete", 0x0e, 4), "Parameters", L("Num HCI Cmd Packets") + "1 (0x01)",
        L("Cmd Code") + "0x0fff  (?? Unknown ?\?)", "Error - Unknown HCI command: 4095 [0xfff]", kEvtErr, "--"}},
      {"command complete for read buffer size", "0e0b 01 0510 00 fd03 40 0800 0100",
       {"--", EvtHdr("HCI_Command_Complete", 0x0e, 11), "Parameters", L("Num HCI Cmd Packets") + "1 (0x01)",
        L("Cmd Code") + "0x1005  (HCI_Read_Buffer_Size)", L("Status") + "Success (0x00)",
        L("HC ACL Data Packet Length") + "1021 (0x03fd)", L("HC Synchronous Data Packet Length") + "64 (0x40)",
        L("HC Total Num ACL Data Packets") + "8 (0x0008)", L("HC Total Num Synchronous Data Packets") + "1 (0x0001)",
        "--"}},
      {"number of completed packets with a count past the end", "1305 03 0100 0100",
       {"--", EvtHdr("HCI_Number_Of_Completed_Packets", 0x13, 5), "Parameters", L("Num Handles") + "3 (0x03)",
        L("Handle [1]") + "1 (0x0001)", L("Num Completed Pkts [1]") + "1 (0x0001)", kEvtErr, "--"}},
      {"header cut inside the code", "0e", {"--", kEvtErr, "--"}},
      {"extended features page 0: lag line where bit 2.3 stands", "0e0e 01 0410 00 00 01 0000000000000800",
       {"--", EvtHdr("HCI_Command_Complete", 0x0e, 14), "Parameters", L("Num HCI Cmd Packets") + "1 (0x01)",
        L("Cmd Code") + "0x1004  (HCI_Read_Local_Extended_Features)", L("Status") + "Success (0x00)",
        L("Page Number") + "0 (0x00)", L("Maximum Page Number") + "1 (0x01)",
        L("Extended LMP Features") + "00 00 00 00 00 00 08 00 ", C("Flow control lag = 0 bytes"),
        C("Secure Simple Pairing (Controller Support)"), "--"}},
      {"host supported features, page 1", "3d0e 665544332211 0100000000000000",
       {"--", EvtHdr("Remote_Host_Supported_Features_Notification", 0x3d, 14), "Parameters",
        L("BD_ADDR of remote") + "11-22-33-44-55-66", L("Extended LMP Features") + "01 00 00 00 00 00 00 00 ",
        C("Secure Simple Pairing (Host Support)"), "--"}},
  };
  return rows;
}

// The tables are used twice, whole here and cut in EveryCutStaysInsideTheFrame, so a row added to
// one gets both checks.
TEST(HciCommandDecoder, GoldenLog) { zml::test::ExpectGolden(Cmd, CommandRows()); }

TEST(HciEventDecoder, GoldenLog) { zml::test::ExpectGolden(Evt, EventRows()); }

TEST(HciCommandDecoder, EveryCutStaysInsideTheFrame) {
  for (const GoldenRow& row : CommandRows()) {
    // Names the row in any failure message, since the failing check is reported from inside a
    // shared helper.
    SCOPED_TRACE(row.name);
    // Rules are built afresh for each row, so an exception made for one can't carry over to the
    // next.
    CutRules rules;
    // A cut can make the decoder report a length error that the whole frame doesn't produce, so
    // that line has to be allowed separately.
    rules.extra_lines = {kCmdErr};
    // As a std::string, so the comparisons below compare text, not pointers. They need the exact
    // row name: a changed name silently falls back to the stricter setting.
    const std::string n = row.name;
    rules.lines_of_whole = n != "write local name";  // a cut name prints its own length
    // Frames whose decoder skips the length check by rule.
    rules.cuts_report = n != "vendor command" && n != "named command without a row" && n != "unknown opcode" &&
                        n != "write EIR: no length check";
    zml::test::ExpectEveryCutStaysInside(Cmd, HexBytes(row.hex), rules);
  }
}

TEST(HciEventDecoder, EveryCutStaysInsideTheFrame) {
  for (const GoldenRow& row : EventRows()) {
    SCOPED_TRACE(row.name);
    CutRules rules;
    // The event decoder has its own length-error text, so the allowed line differs from that of
    // the commands.
    rules.extra_lines = {kEvtErr};
    // The controller's text and the EIR dump rows show what the cut leaves.
    const std::string n = row.name;
    // Matched by part of the name here: "controller text" covers two rows, "extended inquiry" one.
    // A new row whose name holds either phrase gets the looser rule too. The inquiry response row
    // is loosened here but must still report its cuts below.
    rules.lines_of_whole =
        n.find("controller text") == std::string::npos && n.find("extended inquiry") == std::string::npos;
    // Frames whose decoder skips the length check by rule.
    rules.cuts_report = n != "vendor event" && n != "unknown event code" && n != "last table code is not looked up" &&
                        n.find("controller text") == std::string::npos;
    zml::test::ExpectEveryCutStaysInside(Evt, HexBytes(row.hex), rules);
  }
}

// The table rows all expect Ctrl(0); this test covers the other source of that number, the event
// field in the buffer header.
TEST(HciEventDecoder, ControllerNumberComesFromTheBufferEvent) {
  // The collector has to exist before the decoder runs, so that it catches the lines; Take then
  // hands them over.
  DecoderLines lines;
  const auto b = HexBytes("0e04 01 030c 00");
  // The second argument is the event value of the buffer. Its low part, 3, is what the header line
  // must show as Ctrl(3); the packet bytes themselves carry no controller number.
  GuardedFrame f(b, 0x1003);
  RPC_DispHciEvt(f.hdr());
  const auto got = lines.Take();
  // Stops the test before got[1] is read if there are too few lines. The header is at index 1
  // because index 0 holds the opening "--".
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ("RCVD Event from HCI. Name: HCI_Command_Complete  (Hex Code: 0x0e  Param Len: 4) Ctrl(3)", got[1]);
}

// Every pairing command and event that carries a secret, decoded: no line
// holds a byte of it (0xd7) in any form, nor the passkey's decimal value.
TEST(HciDecoders, PairingSecretsNeverReachALine) {
  // A std::string copy, because adding a literal to a plain char pointer doesn't compile, and
  // several packets below start with a literal followed directly by the key.
  const std::string k = kKey;
  // The bytes don't say whether they are a command or an event, so the flag picks the entry point.
  struct Pkt {
    bool is_cmd;
    std::string hex;
  };
  // The length bytes match the contents, so decoding runs past the secret instead of stopping
  // early at a length error. The PIN reply has 0x17 = 23 bytes: address 6, PIN length 1, PIN field
  // 16. Its PIN length is 0x10, so all 16 bytes count as digits. A packet added here must keep
  // 0xd7 out of its other fields, and 215 out of its printed numbers.
  const std::vector<Pkt> pkts = {
      {true, "0b0416 " + kAddr + k},                               // Link Key Request Reply
      {true, "0d0417 " + kAddr + "10" + k},                        // PIN Code Request Reply
      {true, "2e040a " + kAddr + "d7d7d7d7"},                      // User Passkey Request Reply
      {true, "300426 " + kAddr + k + k},                           // Remote OOB Data Request Reply
      {true, "110c17 01 " + kAddr + k},                            // Write Stored Link Key
      {true, "350413 01 10 03" + k},                               // Create Physical Link
      {true, "360413 01 10 05" + k},                               // Accept Physical Link
      {false, "1817 " + kAddr + k + "04"},                         // Link Key Notification
      {false, "1517 01 " + kAddr + k},                             // Return Link Keys
      {false, "3b0a " + kAddr + "d7d7d7d7"},                       // User Passkey Notification
      {false, "330a " + kAddr + "d7d7d7d7"},                       // User Confirmation Request
      {false, "0e24 01 570c 00" + k + k},                          // Read Local OOB Data complete
  };
  // Through the trace gates, as the transport hands the packets over, with
  // the protocol trace on.
  const uint8_t saved_mode = ksv_target_mode.load();
  // Mode and mask are global to the process, so both are read before the trace is switched on and
  // put back afterwards.
  const uint32_t saved_mask = ksv_proto_trace_mask.load();
  // With the gates closed there would be no lines to search, and the search for secrets would pass
  // without having looked at anything.
  KSV_SetProtocolTrace(1);
  DecoderLines lines;
  for (const Pkt& p : pkts) {
    GuardedFrame f(HexBytes(p.hex));
    if (p.is_cmd) {
      DispHciCmd(f.hdr());
    } else {
      DispHciEvt(f.hdr());
    }
  }
  // Restored before the first assertion: ASSERT_GT returns from the test at once when it fails,
  // and a later restore would be skipped, leaving the trace on for the tests that follow.
  ksv_target_mode = saved_mode;
  ksv_proto_trace_mask = saved_mask;
  const auto all = lines.All();
  // Guards against an empty pass. Two brackets and a header are three lines a packet, so twelve
  // packets must give more than 36 lines in total, which shows that parameters were decoded too.
  ASSERT_GT(all.size(), pkts.size() * 3);
  for (const std::string& l : all) {
    std::string lower = l;
    // Lowercasing lets one search find both "d7" and "D7". The lambda takes unsigned char because
    // std::tolower is undefined for negative values, which a plain char above 0x7f can have.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_EQ(std::string::npos, lower.find("d7")) << l;
    // The four bytes are equal, so this one decimal value covers a passkey read in either byte
    // order.
    EXPECT_EQ(std::string::npos, l.find("3621246935")) << l;  // 0xd7d7d7d7
    // One 0xd7 byte in decimal, looked for past the line's time stamp
    // ("HH:MM:SS.mmm "), whose milliseconds can read 215.
    const bool stamped = l.size() >= 13 && l[2] == ':' && l[5] == ':' && l[8] == '.' && l[12] == ' ';
    // The stamp and its trailing space take 13 characters, so the search starts after them; a line
    // without a stamp is searched from its start. The size test comes first in the condition above
    // so that indexes up to 12 exist.
    EXPECT_EQ(std::string::npos, l.find("215", stamped ? 13 : 0)) << l;
  }
}

// ---------------------------------------------------------------------------
// Data decoders

TEST(HciDataDecoders, AclSummaryAndDump) {
  DecoderLines lines;
  // The first word is 0x2041, low byte first: the low 12 bits are handle 0x041, the next two are
  // boundary 2, the top two are broadcast 0. The second word is the length, 10.
  GuardedFrame f(HexBytes("4120 0a00 01020304050607080910"));
  // TRUE marks a received packet and gives "RCVD ... from HCI"; FALSE gives "SENT ... to HCI".
  RPC_DispHciAclData(f.hdr(), TRUE);
  const auto got = lines.Take();
  // Bracket, summary, title, column header, one dump row and bracket. Ten bytes fit in one row,
  // and the exact count shows that no second one follows.
  ASSERT_EQ(6u, got.size());
  EXPECT_EQ("--", got[0]);
  EXPECT_EQ("RCVD ACL Data from HCI. Handle: 0x041  Boundary: 2  Brdcst: 0  Len: 10  Data: 0x01 0x02 0x03 ...", got[1]);
  EXPECT_EQ("Data", got[2]);
  // A result of 0 from find means the row starts with this text. The rest of the row, after the
  // hex bytes, is left unchecked.
  EXPECT_EQ(0u, got[4].find("0000: 01 02 03 04 05 06 07 08 09 10 "));
  EXPECT_EQ("--", got[5]);
}

TEST(HciDataDecoders, ShortAclShowsOnlyItsOwnBytes) {
  DecoderLines lines;
  // One data byte, while the summary has places for three. The two missing ones must show as
  // "0x--" and must not be read from beyond the guarded frame.
  GuardedFrame f(HexBytes("0100 0100 aa"));
  RPC_DispHciAclData(f.hdr(), FALSE);
  const auto got = lines.Take();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ("SENT ACL Data to HCI. Handle: 0x001  Boundary: 0  Brdcst: 0  Len: 1  Data: 0xaa 0x-- 0x-- ...", got[1]);
}

// One packet addressed to several sinks: a common header, one entry for each sink, then the audio
// they share. The decoder has to step over the entries, and over a trailer when there is one, to
// find where the audio starts.
TEST(HciDataDecoders, MultiSinkAvPacketFindsItsAudioPayload) {
  struct Case {
    const char* fcr;
    const char* trailer;
  };
  // The cases differ in the top bit of this byte: with 0x82 two more bytes stand between the sink
  // entries and the audio, with 0x02 none do.
  for (const Case& k : {Case{"02", ""}, Case{"82", "eeee"}}) {
    SCOPED_TRACE(k.fcr);
    // Two sinks, AV length 3; sink entries: handle/flags, ACL len, L2CAP len, CID, control, FCS.
    const std::string hex = std::string("aa0a 1f00 02") + k.fcr + "0300" + "4120 0700 0300 4000 0000 0000" +
                            "4220 0900 0500 4100 0201 3412" + k.trailer + "a1a2a3";
    auto bytes = HexBytes(hex);
    // Writes the real length over the 1f in the string, leaving out the 4 header bytes. Without
    // the trailer it is 4 + 2 * 12 + 3 = 31, which is 0x1f already; with it, 33. Just the low
    // length byte is set, which is enough up to 255 bytes.
    bytes[2] = static_cast<uint8_t>(bytes.size() - 4);
    DecoderLines lines;
    GuardedFrame f(bytes);
    RPC_DispHciAclData(f.hdr(), FALSE);
    const auto got = lines.Take();
    ASSERT_GE(got.size(), 7u);
    EXPECT_EQ(0u, got[1].find("SENT MULTI-AV Data to HCI. Handle: 0x0aaa Len: "));
    // The ACL length covers the 4-byte L2CAP header as well: 7 is 3 + 4 here, and 9 is 5 + 4 for
    // the second sink. This entry is expected without control and FCS, the second one with both.
    EXPECT_EQ("[0] HCI Handle: 0x041  Boundary: 2  Brdcst: 0  Len: 7  L2CAP len:3, cid:0x40", got[2]);
    EXPECT_EQ("[1] HCI Handle: 0x042  Boundary: 2  Brdcst: 0  Len: 9  L2CAP len:5, cid:0x41, control:0x102, fcs:0x1234",
              got[3]);
    EXPECT_EQ("Data", got[4]);
    // The dump must start at the first audio byte in both cases. If the trailer weren't skipped,
    // the second case would start with "ee ee".
    EXPECT_EQ(0u, got[6].find("0000: a1 a2 a3 ")) << got[6];
  }
}

TEST(HciDataDecoders, ScoSummaryAndDumpOf48Bytes) {
  DecoderLines lines;
  // A SCO header has one length byte, not two: handle 6, then 0x30 = 48. The 96 digits make 48
  // bytes of 0x55.
  GuardedFrame f(HexBytes("0600 30" + std::string(96, '5')));
  RPC_DispHciScoData(f.hdr(), TRUE);
  const auto got = lines.Take();
  ASSERT_EQ(8u, got.size());  // bracket, summary, title, column header, 3 rows, bracket
  EXPECT_EQ("RCVD SCO Data from HCI. Handle: 0x006  Len: 48  Data: 0x55 0x55 0x55 ...", got[1]);
  // The third row starts at offset 0x20 = 32 and holds the last 16 of the 48 bytes.
  EXPECT_EQ(0u, got[6].find("0020: 55 "));
}

TEST(HciDataDecoders, EveryCutStaysInside) {
  CutRules rules;
  rules.lines_of_whole = false;  // the summary shows "0x--" for bytes a cut removed
  // The data decoders take a direction flag besides the buffer, so a lambda fixes it to fit the
  // helper's one-argument form. Both directions occur across the three calls.
  zml::test::ExpectEveryCutStaysInside([](GuardedFrame& f) { RPC_DispHciAclData(f.hdr(), TRUE); },
                                       HexBytes("4120 0a00 01020304050607080910"), rules);
  // The form with the trailer, so that cuts fall in the common header, in both sink entries, in
  // the trailer and in the audio.
  auto av = HexBytes("aa0a 1f00 0282 0300 4120 0700 0300 4000 0000 0000 4220 0900 0500 4100 0201 3412 eeee a1a2a3");
  zml::test::ExpectEveryCutStaysInside([](GuardedFrame& f) { RPC_DispHciAclData(f.hdr(), FALSE); }, av, rules);
  zml::test::ExpectEveryCutStaysInside([](GuardedFrame& f) { RPC_DispHciScoData(f.hdr(), FALSE); },
                                       HexBytes("0600 05 0102030405"), rules);
}

// ---------------------------------------------------------------------------
// Three-wire packets

void Slip(GuardedFrame& f, bool oof) { RPC_DispSlipPacket(f.payload(), f.len(), FALSE, oof ? TRUE : FALSE); }

TEST(ThreeWireDecoder, GoldenLog) {
  // A packet is C0, four header bytes, the payload and C0. In "04110100" the first byte is
  // sequence 4 with ack, integrity and reliable all 0. The low half of the second byte is type 1;
  // its high half and the third byte give the length, 1 + (1 << 4) = 17. The fourth byte is the
  // checksum, which these rows expect to be printed without any verdict on it. Lengths in the
  // error lines count raw bytes, delimiters included.
  const std::vector<GoldenRow> rows = {
      {"unreliable SYNC", "c0 002f00d1 017e c0",
       {"--", "SENT SLIP", "  Seq Number: 0", "  Ack Number: 0", "  Integrity : 0", "  Reliable  : 0",
        "  PacketType: 15(Link Control)", "  PayloadLen: 2(0x002)", "  Hdr Chksum: 0xD1", "  Payload   : 0x7E01(SYNC)",
        "--"}},
      {"too short for a header", "c0 010203 c0",
       {"--", "SENT SLIP", "SLIP packet(5 bytes) is too short for header(4 bytes)", "--"}},
      {"invalid escape", "c0 04110000 db00 c0",
       {"--", "SENT SLIP", "  Seq Number: 4", "  Ack Number: 0", "  Integrity : 0", "  Reliable  : 0",
        "  PacketType: 1(HCI Command)", "  PayloadLen: 1(0x001)", "  Hdr Chksum: 0x00", "  Payload   :",
        "SLIP packet decode fail (length=8)", "--"}},
      // An escaped byte counts as one byte: in the payload (across a row
      // boundary) and in the bytes after the packet.
      {"escaped byte ending a row", "c0 04110100 000102030405060708090a0b0c0d0edbdc10 c0",
       {"--", "SENT SLIP", "  Seq Number: 4", "  Ack Number: 0", "  Integrity : 0", "  Reliable  : 0",
        "  PacketType: 1(HCI Command)", "  PayloadLen: 17(0x011)", "  Hdr Chksum: 0x00", "  Payload   :",
        "   0000 : 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e c0  : " + std::string(16, '.'),
        "   0010 : 10 " + std::string(45, ' ') + " : " + std::string(16, '.'), "--"}},
      {"escaped byte after the packet", "c0 04210000 4142 dbdc dbdd c0",
       {"--", "SENT SLIP", "  Seq Number: 4", "  Ack Number: 0", "  Integrity : 0", "  Reliable  : 0",
        "  PacketType: 1(HCI Command)", "  PayloadLen: 2(0x002)", "  Hdr Chksum: 0x00", "  Payload   :",
        "   0000 : 41 42 " + std::string(42, ' ') + " : AB" + std::string(14, '.'), "  Extra byte::",
        "   0000 : c0 db " + std::string(42, ' ') + " : " + std::string(16, '.'), "--"}},
      {"config with its field", "c0 003f0000 03fc 11 c0",
       {"--", "SENT SLIP", "  Seq Number: 0", "  Ack Number: 0", "  Integrity : 0", "  Reliable  : 0",
        "  PacketType: 15(Link Control)", "  PayloadLen: 3(0x003)", "  Hdr Chksum: 0x00",
        "  Payload   : 0xFC03(CONFIG)", "            : Window Size  : 1", "            : OOF Flow Ctrl: 0",
        "            : Integrity    : 1", "            : Version      : 0", "--"}},
  };
  // The escapes in these rows stand for the two framing bytes: DB DC is C0 and DB DD is DB. In the
  // row with 17 payload bytes the pair is the sixteenth, so it must close the first dump row as
  // one "c0" and leave a single byte for the second.
  zml::test::ExpectGolden([](GuardedFrame& f) { Slip(f, false); }, rows);
  // With out-of-frame flow control, DB DE is the byte 0x11.
  zml::test::ExpectGolden([](GuardedFrame& f) { Slip(f, true); },
                          {{"escaped XON", "c0 04140000 dbde c0",
                            {"--", "SENT SLIP", "  Seq Number: 4", "  Ack Number: 0", "  Integrity : 0",
                             "  Reliable  : 0", "  PacketType: 4(HCI Event)", "  PayloadLen: 1(0x001)",
                             "  Hdr Chksum: 0x00", "  Payload   :",
                             "   0000 : 11 " + std::string(45, ' ') + " : " + std::string(16, '.'), "--"}}});
  // The same rows again, cut at every length. The flow control row above is written inline and
  // isn't part of this loop.
  for (const GoldenRow& row : rows) {
    CutRules rules;
    rules.lines_of_whole = false;  // a cut packet reports its own length
    // Some cuts fall between DB and the byte after it, or remove the closing C0, so the decoder
    // meets half an escape or an unfinished packet right at the guarded end.
    zml::test::ExpectEveryCutStaysInside([](GuardedFrame& f) { Slip(f, false); }, HexBytes(row.hex), rules);
  }
}

}  // namespace
