// HID, TCS and AMP manager decoders: golden lines from each one's edge
// cases, secrets shown by label only; every cut.
#include <gtest/gtest.h>

#include "decoders/rpc_disp.h"
#include "tests/unit/decoders_up/log_capture.h"

namespace decoders_up_test {
namespace {

// Both flags are captured by value, so the returned call stays valid after Hid returns and can be
// kept in a table and run many times. In the expected lines rcvd chooses between RECV and SENT,
// and ctrl between "HID Control" and "HID Data".
Call Hid(bool rcvd, bool ctrl) {
  return [rcvd, ctrl](BT_HDR* p) { RPC_DispHidFrame(p, rcvd ? TRUE : FALSE, ctrl ? TRUE : FALSE); };
}

std::vector<GoldenCase> HidCases() {
  // An empty list of lines is a real expectation, because the comparison also checks the count:
  // DATA on the interrupt channel fails if it prints even one line. The DATC frame carries twenty
  // bytes after its first one, and the expected line stops at 0f, the sixteenth. SET_IDLE without
  // its rate still prints its name, with the padding blanks at the end.
  return {
      {"received handshake on the control channel", {0x00}, Hid(true, true),
       {"HID Control RECV - Handshake   Result:Success"}},
      {"sent SET_PROTOCOL boot mode", {0x70}, Hid(false, true), {"HID Control SENT - SetProtocol type:Boot Mode"}},
      {"DATA on the interrupt channel prints nothing", {0xA1, 0x01, 0x02}, Hid(true, false), {}},
      {"DATC shows at most 16 bytes",
       Cat({{0xB1}, Seq(20)}),
       Hid(false, false),
       {"HID Data    SENT - DataC       type:Input     00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "}},
      {"handshake with parameter 5", {0x05}, Hid(true, true), {"HID Control RECV - Handshake   Result:????"}},
      {"zero-length frame on the interrupt channel", {}, Hid(false, false), {"SENT Zero length Data    HID packet"}},
      {"GET_REPORT with report id and buffer size",
       {0x49, 0x02, 0x40, 0x00},
       Hid(false, true),
       {"HID Control SENT - GetReport   buf size follows report ID type:Input     Report ID:2 BuffSize:64"}},
      {"SET_IDLE without its rate", {0x90}, Hid(false, true), {"HID Control SENT - SetIdle     "}},
      {"control with an unknown parameter", {0x1F}, Hid(false, true), {"HID Control SENT - Control     code:??Unknown??"}},
  };
}

// FALSE is the sent direction and gives the "TCS SENT" prefix that every row of the table expects.
// The received direction is run by the test of the configuration keys.
const auto kTcsSent = [](BT_HDR* p) { RPC_DispTcsMsg(p, FALSE); };

// The first byte is the message type, and the Len of the header line counts the whole frame, so 05
// C0 01 A1 gives 4. Elements come in several shapes: A1 stands alone, C0 has one value byte, and
// 0B or 70 is followed by a length byte. Clock Offset is low-numbered too but has no length byte:
// 00 12 34 is the value 0x1234, high byte first, or 4660.
std::vector<GoldenCase> TcsCases() {
  // One key fills 16 bytes, and an entry is 2 number bytes, 6 address bytes and the key, 24 in
  // all. Two entries make the element length 0x30, or 48, and with type, element id and length
  // byte the frame has 51 bytes. The expected key lines have an empty value, so a single printed
  // key byte fails the comparison.
  const Bytes key(16, 0x5A);
  // Wrong lengths still print what is there. The bearer element has length 11, one byte of link
  // type and ten more, where link type 1 expects 23, so the warning is followed by the raw bytes.
  // The calling number claims 5 bytes but only 81 00 61 are left; these are shown first and the
  // bad length is reported after them.
  return {
      {"SETUP with call class and send complete",
       {0x05, 0xC0, 0x01, 0xA1},
       kTcsSent,
       {"TCS SENT Msg  Name: SETUP (0x05)  Len: 4", F("IE", "Call Class (0xc0)"), F("Class Value", "1 (0x01)"),
        F("IE", "Send Complete (0xa1)")}},
      {"bearer capability of the wrong length",
       Cat({{0x05, 0x02, 0x0B, 0x01}, Seq(10)}),
       kTcsSent,
       {"TCS SENT Msg  Name: SETUP (0x05)  Len: 14", F("IE", "Bearer Capability (0x02) Len: 11"),
        F("Link Type", "1 (0x01)"), "TCS - warning - bearer cap type: 1 exp len: 23  actual: 10",
        F("Contents", "00 01 02 03 04 05 06 07 08 09 ")}},
      {"last element runs past the end",
       {0x00, 0x04, 0x05, 0x81, 0x00, 'a'},
       kTcsSent,
       {"TCS SENT Msg  Name: ALERTING (0x00)  Len: 6", F("IE", "Calling Number (0x04)  Len: 5"),
        F("Type/Plan", "129 (0x81)"), F("Presentation", "0 (0x00)"), F("Number", "61 "), "TCS - warning - bad len"}},
      {"configuration data with two entries hides the keys",
       Cat({{0x40, 0x01, 0x30, 0x00, 0x01}, Seq(6, 0xA0), key, {0x00, 0x02}, Seq(6, 0xB0), key}),
       kTcsSent,
       {"TCS SENT Msg  Name: CL_INFO (0x40)  Len: 51", F("IE", "Configuration Data (0x01) Len: 48"),
        F("Entry 1 Number", "00 01 "), F("Entry 1 Address", "a0 a1 a2 a3 a4 a5 "), F("Entry 1 Key", ""),
        F("Entry 2 Number", "00 02 "), F("Entry 2 Address", "b0 b1 b2 b3 b4 b5 "), F("Entry 2 Key", "")}},
      {"clock offset and unknown elements of each class",
       {0x99, 0x00, 0x12, 0x34, 0xD0, 0x07, 0x90, 0x70, 0x02, 0xAA, 0xBB},
       kTcsSent,
       {"TCS SENT Msg  Name: ?? Unknown ?? (0x99)  Len: 11", F("IE", "Clock Offset (0x00)"),
        F("Offset Value", "4660 (0x1234)"), F("IE", "???? Unknown ????  (0xd0)"), F("Contents", "07 "),
        F("IE", "???? Unknown ????  (0x90)"), F("IE", "???? Unknown ????  (0x70)  Len: 2"), F("Contents", "aa bb ")}},
  };
}

// The address is printed from index 0 upwards, and AmpHead has the same address as fixed text, so
// the two must be changed together.
uint8_t g_peer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const auto kAmpRcvd = [](BT_HDR* p) { RPC_DispAMPFrame(p, TRUE, g_peer); };
const auto kAmpSent = [](BT_HDR* p) { RPC_DispAMPFrame(p, FALSE, g_peer); };

std::string AmpHead(const char* dir, const char* name, int id, int len) {
  char buf[160];
  // dir is turned into a string because == on two char pointers would compare addresses and not
  // the text. The direction decides the preposition: "from" for received frames, "to" for sent
  // ones.
  std::snprintf(buf, sizeof buf, "%s    - %30s ID:%d len:%d %s BDA 00-11-22-33-44-55", dir, name, id, len,
                std::string(dir) == "AMP RECV" ? "from" : "to");
  return buf;
}

// A command starts with code, identifier and a 16-bit parameter length, low byte first, so 03 01
// 0A 00 is code 3, ID 1, length 10. The discover response spends 4 of those bytes on MTU and mask
// and 3 on each controller, which gives two controllers. With length 9 only 2 bytes are left after
// the first controller, so the length error appears in place of the second.
std::vector<GoldenCase> AmpCases() {
  // Each case ends with exactly one "--", and an error line comes before it. An unknown code
  // prints its own error and no length error, even when it has a parameter byte, as code 14 does.
  // The association has length 42, two bytes for controller and status and 40 of data, shown as
  // rows of 16, 16 and 8; rows after the first carry the label "0".
  return {
      {"discover response with two controllers",
       {0x03, 0x01, 0x0A, 0x00, 0x9B, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01},
       kAmpRcvd,
       {AmpHead("AMP RECV", "AMP Discover response", 1, 10), F("MTU/MPS", "667"), F("Extended features mask", "0"),
        F("Controller 0", "ID:0 Type:BR/EDR (0) Status:1"), F("Controller 1", "ID:1 Type:802.11 (1) Status:1"), "--"}},
      {"unknown command",
       {0x20, 0x01, 0x00, 0x00},
       kAmpSent,
       {AmpHead("AMP SENT", "????", 1, 0), "Error - Unknown AMP protocol command: 32 [0x20] Length: 0", "--"}},
      {"get info response",
       {0x07, 0x02, 0x12, 0x00, 0x01, 0x00, 0x10, 0x27, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x20, 0x00},
       kAmpRcvd,
       {AmpHead("AMP RECV", "AMP Get Info response", 2, 18), F("Controller ID", "1"), F("Status", "Success (0)"),
        F("Total Bandwidth", "10000"), F("Max Guaranteed Bandwidth", "1000"), F("Min Latency", "100"),
        F("PAL Capabilities", "0x0001"), F("AMP Assoc Size", "32"), "--"}},
      {"change notify with a byte left over",
       {0x04, 0x03, 0x04, 0x00, 0x01, 0xFF, 0x00, 0x09},
       kAmpRcvd,
       {AmpHead("AMP RECV", "AMP Change notify", 3, 4), F("Controller 0", "ID:1 Type:fake AMP PAL (255) Status:0"),
        "ERROR - parameter length wrong for the command op_code", "--"}},
      {"command reject with reason data",
       {0x01, 0x04, 0x04, 0x00, 0x00, 0x00, 0xAA, 0xBB},
       kAmpSent,
       {AmpHead("AMP SENT", "AMP Command Reject", 4, 4), F("Reason", "Command Not Recognized (0x0000)"),
        F("Reason Data", "aa bb "), "--"}},
      {"change response of length 0", {0x05, 0x06, 0x00, 0x00}, kAmpRcvd,
       {AmpHead("AMP RECV", "AMP Change response", 6, 0), "--"}},
      {"discover response of length 9: one controller, then the length error",
       {0x03, 0x01, 0x09, 0x00, 0x9B, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01},
       kAmpRcvd,
       {AmpHead("AMP RECV", "AMP Discover response", 1, 9), F("MTU/MPS", "667"), F("Extended features mask", "0"),
        F("Controller 0", "ID:0 Type:BR/EDR (0) Status:1"), "ERROR - parameter length wrong for the command op_code",
        "--"}},
      {"command reject of length 5",
       {0x01, 0x07, 0x05, 0x00, 0x00, 0x00, 0x0A, 0x0B, 0x0C},
       kAmpRcvd,
       {AmpHead("AMP RECV", "AMP Command Reject", 7, 5), F("Reason", "Command Not Recognized (0x0000)"),
        F("Reason Data", "0a 0b 0c "), "--"}},
      {"association of 40 bytes in rows of 16",
       Cat({{0x09, 0x08, 0x2A, 0x00, 0x01, 0x00}, Seq(40)}),
       kAmpRcvd,
       {AmpHead("AMP RECV", "AMP Get AMP Assoc response", 8, 42), F("Controller ID", "1"), F("Status", "Success (0)"),
        F("AMP ASSOC", "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "),
        F("0", "10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f "), F("0", "20 21 22 23 24 25 26 27 "), "--"}},
      {"code 0", {0x00, 0x09, 0x00, 0x00}, kAmpRcvd,
       {AmpHead("AMP RECV", "????", 9, 0), "Error - Unknown AMP protocol command: 0 [0x00] Length: 0", "--"}},
      {"code 14", {0x0E, 0x09, 0x01, 0x00, 0x00}, kAmpRcvd,
       {AmpHead("AMP RECV", "????", 9, 1), "Error - Unknown AMP protocol command: 14 [0x0e] Length: 1", "--"}},
      {"get info request of length 2", {0x06, 0x0A, 0x02, 0x00, 0x01, 0x00}, kAmpSent,
       {AmpHead("AMP SENT", "AMP Get Info request", 10, 2), F("Controller ID", "1"),
        "ERROR - parameter length wrong for the command op_code", "--"}},
      {"create physical link response",
       {0x0B, 0x05, 0x03, 0x00, 0x01, 0x02, 0x03},
       kAmpRcvd,
       {AmpHead("AMP RECV", "AMP Create Physical Link response", 5, 3), F("Local Controller ID", "1"),
        F("Remote Controller ID", "2"), F("Status", "Create Collision (3)"), "--"}},
  };
}

TEST(HidDecoder, GoldenLines) { ExpectCases(HidCases()); }

// Runs the same frames again, shortened, and looks at where the decoder reads and not at exact
// lines.
TEST(HidDecoder, EveryCutStaysInside) {
  zml::test::CutRules rules;
  rules.brackets = false;
  // A cut can print a line that the whole frame does not: the DATC frame cut to nothing gives the
  // "Zero length" line, and a shorter cut shows fewer bytes.
  rules.lines_of_whole = false;
  ExpectCutsOf(HidCases(), rules);
}

TEST(TcsDecoder, GoldenLines) { ExpectCases(TcsCases()); }

TEST(TcsDecoder, EveryCutStaysInside) {
  zml::test::CutRules rules;
  // TCS output has no closing line; the header line is followed by element lines only.
  rules.brackets = false;
  rules.lines_of_whole = false;  // the header carries the cut's length
  ExpectCutsOf(TcsCases(), rules);
}

// The link keys of configuration data never reach a line.
TEST(TcsDecoder, ConfigurationKeysNeverPrinted) {
  // The first half of the key is printable and the second half repeats one value, so a leak from
  // either half has a recognizable hex form.
  const Bytes key = {'L', 'I', 'N', 'K', 'K', 'E', 'Y', '!', 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3};
  // The element length 0x18 is 24, one full entry: number, six address bytes and the 16-byte key.
  const Bytes msg = Cat({{0x40, 0x01, 0x18, 0x00, 0x01}, Seq(6, 0xA0), key});
  // The collector has to exist before the decoder runs, so that it receives the lines of the call.
  zml::test::DecoderLines all;
  zml::test::GuardedFrame frame(msg);
  RPC_DispTcsMsg(frame.hdr(), TRUE);
  // The number and address bytes contain neither pattern, so a match can come only from the key.
  // That the key label itself is printed is checked by the golden table.
  for (const std::string& line : all.All()) {
    EXPECT_EQ(line.find("c3 c3"), std::string::npos) << line;
    EXPECT_EQ(line.find("4c 49"), std::string::npos) << line;
  }
}

TEST(AmpDecoder, GoldenLines) { ExpectCases(AmpCases()); }

TEST(AmpDecoder, EveryCutStaysInsideAndClosesOnce) {
  zml::test::CutRules rules;
  rules.brackets = false;  // only the closing line
  rules.lines_of_whole = false;  // a cut command header shows the zeros it could not read
  ExpectCutsOf(AmpCases(), rules);
}

// A command cut inside its parameters prints the fields that are there,
// then the length error and the closing line.
TEST(AmpDecoder, CutParametersEndWithTheLengthError) {
  // The header announces 0x12, or 18, parameter bytes but only four follow. Controller and status
  // are complete; 10 27 is half of the four-byte bandwidth, so that field is left out and not
  // shown with a partial value. The header line still gives the announced 18.
  const Bytes info = {0x07, 0x02, 0x12, 0x00, 0x01, 0x00, 0x10, 0x27};
  EXPECT_TRUE(SameLines(Decode(info, kAmpRcvd),
                        {AmpHead("AMP RECV", "AMP Get Info response", 2, 18), F("Controller ID", "1"),
                         F("Status", "Success (0)"), "ERROR - parameter length wrong for the command op_code", "--"}));
}

}  // namespace
}  // namespace decoders_up_test
