// RFCOMM decoder: header line, credits, data dumps, multiplexer commands and
// the five error lines; every cut.
#include <gtest/gtest.h>

#include "decoders/rpc_disp.h"
#include "tests/unit/decoders_up/log_capture.h"

namespace decoders_up_test {
namespace {

// The second argument is the direction: TRUE puts RECV in the header line, FALSE puts SENT. Each
// golden case carries one of the two wrappers beside its bytes, so where a header line is
// expected, its word has to match the wrapper chosen.
const auto kRcvd = [](BT_HDR* p) { RPC_DispRFCOMMFrame(p, TRUE); };
const auto kSent = [](BT_HDR* p) { RPC_DispRFCOMMFrame(p, FALSE); };

// A UIH frame on DLCI 0 carrying one multiplexer command (type, value),
// with the FCS octet.
Bytes Mx(uint8_t type, const Bytes& value) {
  // A one-octet length keeps the count in its upper seven bits and sets bit 0 (EA) to say that no
  // second octet follows. The two MSC value octets give (2 << 1) | 1 = 0x05. A value may have at
  // most 125 octets here, because the frame's own length counts two more and must also fit in
  // seven bits.
  Bytes info = Cat({{type, uint8_t((value.size() << 1) | 1)}, value});
  // The outer length counts type, length and value: MSC makes 4 octets, so the octet is 0x09 and
  // the header line says len:4. The closing 0x70 can stay constant because the FCS of a UIH frame
  // covers only address and control, which are the same for each command built here.
  return Cat({{0x03, 0xEF, uint8_t((info.size() << 1) | 1)}, info, {0x70}});
}

// The error rows differ in how far decoding gets. A bad address or outer length yields the error
// line alone: 0x09 claims 4 octets where 1 is left before the FCS. Errors inside a multiplexer
// command come after the header line, since the frame around them is sound: command length 0x07
// claims 3 octets, yet only 0x0B follows it.
std::vector<GoldenCase> Cases() {
  // An address octet splits into DLCI, C/R and EA, so 0x11 is DLCI 4 with cr:0 and 0x13 the same
  // DLCI with cr:1; scn is the DLCI halved. The credit octet after the length is not counted in
  // it: 0x07 means the three data octets alone. The length pair 0x00, 0x01 has EA clear in its
  // first octet and means 1 << 7 = 128.
  return {
      {"received SABME on DLCI 0",
       {0x03, 0x3F, 0x01, 0x1C},
       kRcvd,
       {"RFCOMM RECV    -  SABME dlci: 0 [d:0, scn: 0] cr:1 pf:1 len:0 "}},
      {"UIH data with a credit on DLCI 4",
       {0x11, 0xFF, 0x07, 0x05, 'a', 'b', 'c', 0x9A},
       kRcvd,
       Lines({{"RFCOMM RECV    -    UIH dlci: 4 [d:0, scn: 2] cr:0 pf:1 len:3 credit:5"}, Dump("", {'a', 'b', 'c'})})},
      {"sent UIH data with a two-octet length",
       Cat({{0x13, 0xEF, 0x00, 0x01}, Seq(128), {0x40}}),
       kSent,
       Lines({{"RFCOMM SENT    -    UIH dlci: 4 [d:0, scn: 2] cr:1 pf:0 len:128 "}, Dump("", Seq(128))})},
      {"MSC command",
       Mx(0xE3, {0x0B, 0x8D}),
       kSent,
       {"RFCOMM SENT    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:4 ",
        "       Mx Ctrl -    MSC dlci: 2 [d:0, scn: 1] cr:1 pf:0 len:4",
        "       Signals -    EA:1 FC:0 RTC:1 RTR:1 IC:0 DV:1"}},
      {"PN command",
       Mx(0x83, {0x04, 0xF0, 0x07, 0x00, 0x7F, 0x00, 0x00, 0x03}),
       kSent,
       {"RFCOMM SENT    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:10 ",
        "       Mx Ctrl -     PN dlci: 4 [d:0, scn: 2] cr:1 pf:0 len:10", "   DLCI Bits (D) - 0x04",
        "  Frame Type (I) - Use UIH frames, 0x0", " Conv Layer (CL) - 15", "    Priority (P) - 7",
        "   Ack Timer (T) - 0", "  Max Frame (N1) - 127", "  Num xmits (N2) - 0", "    Win Size (K) - 3"}},
      {"RPN query of one byte",
       Mx(0x93, {0x0B}),
       kRcvd,
       {"RFCOMM RECV    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:3 ",
        "       Mx Ctrl -    RPN dlci: 2 [d:0, scn: 1] cr:1 pf:0 len:3"}},
      {"RPN with settings",
       Mx(0x93, {0x0B, 0x07, 0x1B, 0x03, 0x11, 0x13, 0x7F, 0x3F}),
       kRcvd,
       {"RFCOMM RECV    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:10 ",
        "       Mx Ctrl -    RPN dlci: 2 [d:0, scn: 1] cr:1 pf:0 len:10",
        "     B D S P T - 115200, 8 bits, 1 stop bit, parity, even",
        "           FLC - XON/XOFF on input, XON/XOFF on output, ", "     XON, XOFF - 0x11, 0x13",
        "            PM - bit rate, data bits, stop bits, Parity, parity type, XON char, XOFF char, XON/XOFF on input, "
        "XON/XOFF on output, RTR on input, RTR on output, RTC on input, RTC on output, "}},
      {"RLS with an overrun",
       Mx(0x53, {0x0B, 0x03}),
       kRcvd,
       Lines({{"RFCOMM RECV    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:4 ",
               "       Mx Ctrl -    RLS dlci: 2 [d:0, scn: 1] cr:1 pf:0 len:4", "       Line err(s) -  Overrun, ",
               "                      (L1: 1, L2: 1, L3: 0, L4: 0)"},
              Dump("", {0x03})})},
      {"TEST command dumps its value",
       Mx(0x23, {0x01, 0x02}),
       kRcvd,
       Lines({{"RFCOMM RECV    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:4 ",
               "       Mx Ctrl -   TEST         cr:1 pf:0 len:4"},
              Dump("", {0x01, 0x02})})},
      {"FCON has no DLCI",
       Mx(0xA1, {}),
       kRcvd,
       {"RFCOMM RECV    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:2 ",
        "       Mx Ctrl -   FCON         cr:0 pf:0 len:2"}},
      {"address without EA", {0x02, 0x3F, 0x01, 0x1C}, kRcvd, {"EA in Address must be set to 1"}},
      {"length octet claims more than the frame holds",
       {0x11, 0xEF, 0x09, 'a', 0x00},
       kRcvd,
       {"Received data length(1) is not matched length indicator(4)"}},
      {"type octet without EA",
       {0x03, 0xEF, 0x05, 0xE0, 0x05, 0x70},
       kRcvd,
       {"RFCOMM RECV    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:2 ",
        "Unexpected subsequent type field octet:0x05"}},
      {"command length that disagrees with the frame",
       {0x03, 0xEF, 0x07, 0xE3, 0x07, 0x0B, 0x70},
       kRcvd,
       {"RFCOMM RECV    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:3 ",
        "Received data length(1) is not matched 2nd length indicator(3)"}},
      {"second command length octet without EA",
       {0x03, 0xEF, 0x09, 0xE3, 0x00, 0x00, 0x0B, 0x70},
       kRcvd,
       {"RFCOMM RECV    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:4 ",
        "Unexpected 2nd subsequent length field octet:0x0B"}},
  };
}

TEST(RfcommDecoder, GoldenLines) { ExpectCases(Cases()); }

TEST(RfcommDecoder, EveryCutStaysInside) {
  zml::test::CutRules rules;
  // RFCOMM output has no opening and closing "--" lines, so there is no pair to balance; the SDP
  // tests leave this rule at its default.
  rules.brackets = false;
  rules.lines_of_whole = false;  // a cut frame gives the length line with its own count
  ExpectCutsOf(Cases(), rules);
}

}  // namespace
}  // namespace decoders_up_test
