// BNEP decoder with the Ethernet payload decoders: packet types, control
// messages, extension headers, the 802.1P tag, IPv4 with ICMP, UDP, DHCP
// and TCP, ARP; every cut.
#include <gtest/gtest.h>

#include "decoders/rpc_disp.h"
#include "tests/unit/decoders_up/log_capture.h"

namespace decoders_up_test {
namespace {

// Sends BNEP frames through RPC_DispBnep and lists the log lines expected from the BNEP header
// down to the innermost payload. Frames are assembled from layers: Ipv4() wraps a UDP or TCP part,
// Dhcp() fills a UDP part, and Cat() puts the BNEP header in front. IpLines() and ArpLines() give
// the matching text for those layers, so a builder and its lines have to change together. Cases()
// joins both sides into one table, which is used once with whole frames and once with shortened
// ones.
const auto kRcvd = [](BT_HDR* p) { RPC_DispBnep(p, TRUE); };
// FALSE makes the head line read SENT, where TRUE above makes it RECV.
const auto kSent = [](BT_HDR* p) { RPC_DispBnep(p, FALSE); };

// The length field 0x001E is 30: 20 bytes of IP header, 8 of ICMP header and the two letters,
// which come out as "68 69 ". The nine-byte cut case also takes its start from here, so editing
// the first bytes changes two cases.
const Bytes kIcmpEcho = {0x45, 0x00, 0x00, 0x1E, 0x00, 0x01, 0x00, 0x00, 0x40, 0x01, 0xB9, 0x7D, 0xC0, 0xA8, 0x00, 0x01,
                         0xC0, 0xA8, 0x00, 0x02, 0x08, 0x00, 0xF7, 0xFE, 0x00, 0x01, 0x00, 0x00, 'h', 'i'};
// 28 bytes: hardware type 1, protocol 0x0800, address sizes 6 and 4, operation 1, then the
// sender's and target's address pairs. The target hardware address is zero because a request is
// asking for it. ArpLines() spells out these same values.
const Bytes kArpRequest = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44,
                           0x55, 0x0A, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x02};

// An IPv4 header (20 bytes) for the protocol, then the rest.
Bytes Ipv4(uint8_t proto, const Bytes& rest) {
  // The length covers header and payload and is stored high byte first: a 252-byte UDP part gives
  // 272, stored as 0x01 0x10. The field has 16 bits, so rest must not exceed 65515 bytes or the
  // stored length wraps. The checksum stays zero.
  const size_t total = 20 + rest.size();
  return Cat({{0x45, 0x00, uint8_t(total >> 8), uint8_t(total), 0x12, 0x34, 0x40, 0x00, 0x40, proto, 0x00, 0x00, 10, 0,
               0, 1, 10, 0, 0, 2},
              rest});
}

// Expected text for a header made by Ipv4(). The caller passes total as header plus payload, for
// example 20 + 12 = 32 for the port 53 case, and it must equal what Ipv4() stored. The fragment
// word 0x4000 is expected as the plain number 16384, flags included. With an empty name the
// protocol value still ends in two blanks, as the protocol 50 case needs.
std::vector<std::string> IpLines(uint8_t proto, const char* name, size_t total) {
  char t[32], p[32];
  std::snprintf(t, sizeof t, "%zu (0x%04zx)", total, total);
  std::snprintf(p, sizeof p, "%d  %s", proto, name);
  return {F("IP Header       Len/Ver", "69 (0x45)"), F("Type of Service", "0 (0x00)"), F("Total Length", t),
          F("IP Id", "4660 (0x1234)"), F("Fragment Offset", "16384 (0x4000)"), F("Time to Live", "64 (0x40)"),
          F("Protocol", p), F("Checksum", "0 (0x0000)"), F("Source IP Addr", "10.0.0.1"),
          F("Dest IP Addr", "10.0.0.2")};
}

// The lines for kArpRequest, shared by the three cases that end in it: after a data extension,
// after a control extension and after an 802.1P tag. The hardware address rows keep their trailing
// blank.
std::vector<std::string> ArpLines() {
  return {F("Hw Type", "1 (0x0001)"), F("Protocol Type", "2048 (0x0800)"), F("Hardware Addr Len", "6 (0x06)"),
          F("Protocol Addr Len", "4 (0x04)"), F("Op Code", "1 (ARP Request)"),
          F("Sender Hw Addr", "02 11 22 33 44 55 "), F("Sender IP Addr", "10.0.0.1"),
          F("Target Hw Addr", "00 00 00 00 00 00 "), F("Target IP Addr", "10.0.0.2")};
}

// Every byte becomes two lower-case hex digits and a blank, so {0x68, 0x69} gives "68 69 " with
// the last blank kept. Empty input gives an empty string.
std::string RowOf(const Bytes& b) {
  std::string s;
  // Room for two digits, the blank and the terminating zero; anything smaller would make snprintf
  // drop the blank.
  char x[4];
  for (uint8_t v : b) {
    std::snprintf(x, sizeof x, "%02x ", v);
    s += x;
  }
  return s;
}

Bytes Dhcp() {
  Bytes m(240 + 4, 0);
  m[0] = 1;
  m[1] = 1;
  m[2] = 6;
  m[4] = 0xDE;
  m[5] = 0xAD;
  m[6] = 0xBE;
  m[7] = 0xEF;
  // The hardware address field is 16 bytes wide, from 28 to 43. Only six are filled, A0 to A5, but
  // the expected row shows all sixteen.
  for (int i = 0; i < 6; ++i) m[28 + i] = uint8_t(0xA0 + i);
  m[236] = 0x63;
  m[237] = 0x82;
  m[238] = 0x53;
  m[239] = 0x63;
  // Option 53, the message type, with length 1 and value 1, then the end marker 0xFF. The expected
  // Options row starts at 236, so it holds the cookie as well as these four bytes.
  m[240] = 53;
  m[241] = 1;
  m[242] = 1;
  m[243] = 0xFF;
  return m;
}

std::vector<GoldenCase> Cases() {
  // Counts up from 0x40. The extension is longer than the 16 bytes expected in its "Next few
  // bytes" row, so the case shows that the row stops early while decoding resumes after all 20.
  const Bytes ext20 = Seq(20, 0x40);
  const Bytes dhcp = Dhcp();
  // Source port 68, destination port 67, then a length that includes the 8-byte UDP header: 244 +
  // 8 = 252, or 0x00FC.
  const Bytes udp67 = Cat({{0x00, 0x44, 0x00, 0x43, uint8_t((dhcp.size() + 8) >> 8), uint8_t(dhcp.size() + 8), 0, 0},
                           dhcp});
  // The length 0x000C is the 8-byte header plus four payload bytes, which are expected only as a
  // plain hex row.
  const Bytes udp53 = {0x04, 0x00, 0x00, 0x35, 0x00, 0x0C, 0x00, 0x00, 0xAB, 0xCD, 0x01, 0x00};
  char udp67_len[32];
  std::snprintf(udp67_len, sizeof udp67_len, "%zu (0x%04zx)", dhcp.size() + 8, dhcp.size() + 8);
  // In the type byte the top bit announces extension headers and the rest is the packet type, so
  // 0x82 is type 2 with Ext: 1. "Len" counts the whole frame: 5 + 20 + 28 = 53 for the data
  // extension case. Range lists give their size in bytes, so 0x000C holds one pair of 6-byte
  // addresses and 0x0008 two pairs of 2-byte protocols. Nine bytes of IPv4 end with the time to
  // live at offset 8, so no Protocol line follows. In 16-byte UUIDs each 32-bit group loses its
  // leading zeros: 00010203 shows as 10203.
  return {
      {"received General Ethernet carrying an ICMP echo",
       Cat({{0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x08, 0x00}, kIcmpEcho}),
       kRcvd,
       {"BNEP RECV Packet: General Ethernet (0x00)  Ext: 0  Len: 45", F("Dst Addr", "00 11 22 33 44 55 "),
        F("Src Addr", "02 11 22 33 44 55 "), F("Protocol", "0x0800  IPv4"), F("IP Header       Len/Ver", "69 (0x45)"),
        F("Type of Service", "0 (0x00)"), F("Total Length", "30 (0x001e)"), F("IP Id", "1 (0x0001)"),
        F("Fragment Offset", "0 (0x0000)"), F("Time to Live", "64 (0x40)"), F("Protocol", "1  ICMP"),
        F("Checksum", "47485 (0xb97d)"), F("Source IP Addr", "192.168.0.1"), F("Dest IP Addr", "192.168.0.2"),
        F("ICMP Header    Type", "8 (0x08)"), F("Flags", "0 (0x00)"), F("Checksum", "63486 (0xf7fe)"),
        F("ID", "1 (0x0001)"), F("Sequence", "0 (0x0000)"), F("Next few bytes", "68 69 ")}},
      {"connection request with 2-byte UUIDs",
       {0x01, 0x01, 0x02, 0x11, 0x16, 0x11, 0x15},
       kSent,
       {"BNEP SENT Packet: Control Msg (0x01)  Ext: 0  Len: 7", F("Command", "Connection request (1)"),
        F("UUID Size", "2 (0x02)"), F("Dest UUID", "4374 (0x1116)"), F("Src UUID", "4373 (0x1115)")}},
      {"connection request with 16-byte UUIDs",
       Cat({{0x01, 0x01, 0x10}, Seq(16, 0), Seq(16, 0x10)}),
       kSent,
       {"BNEP SENT Packet: Control Msg (0x01)  Ext: 0  Len: 35", F("Command", "Connection request (1)"),
        F("UUID Size", "16 (0x10)"), F("Dest UUID", "0x 10203.4050607.8090a0b.c0d0e0f"),
        F("Src UUID", "0x 10111213.14151617.18191a1b.1c1d1e1f")}},
      {"multicast set with one range",
       {0x01, 0x05, 0x00, 0x0C, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
       kRcvd,
       {"BNEP RECV Packet: Control Msg (0x01)  Ext: 0  Len: 16", F("Command", "Multicast set (5)"),
        F("Number of Addr Ranges", "1"), F("Range 1  Start", "010203040506   End: 0A0B0C0D0E0F")}},
      {"filter set with two ranges",
       {0x01, 0x03, 0x00, 0x08, 0x08, 0x00, 0x08, 0x06, 0x86, 0xDD, 0x86, 0xDD},
       kRcvd,
       {"BNEP RECV Packet: Control Msg (0x01)  Ext: 0  Len: 12", F("Command", "Filter set (3)"),
        F("Number of Protocol Ranges", "2"), F("Range 1  Start", "0x0800   End: 0x0806"),
        F("Range 2  Start", "0x86dd   End: 0x86dd")}},
      {"filter response Max Reached",
       {0x01, 0x04, 0x00, 0x03},
       kRcvd,
       {"BNEP RECV Packet: Control Msg (0x01)  Ext: 0  Len: 4", F("Command", "Filter resp (4)"),
        F("Response Code", "Max Reached (3)")}},
      {"compressed Ethernet with a 20-byte data extension",
       Cat({{0x82, 0x08, 0x06, 0x01, 0x14}, ext20, kArpRequest}),
       kSent,
       Lines({{"BNEP SENT Packet: Compressed Ethernet (0x02)  Ext: 1  Len: 53", F("Protocol", "0x0806  ARP"), "---",
               "--- Extension header begin ---", F("Data extension type", "1 (0x01)"),
               F("Extension Length", "20 (0x14)"), F("Next few bytes", RowOf(Seq(16, 0x40))),
               "--- Extension header end ---", "---"},
              ArpLines()})},
      {"control extension header",
       Cat({{0x83, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x08, 0x06, 0x00, 0x03, 0x04, 0x00, 0x00}, kArpRequest}),
       kRcvd,
       Lines({{"BNEP RECV Packet: Compressed Ethernet Src (0x03)  Ext: 1  Len: 42", F("Src Addr", "02 11 22 33 44 55 "),
               F("Protocol", "0x0806  ARP"), "---", "--- Extension header begin ---", R(40, "Control extension header"),
               F("Extension Length", "3 (0x03)"), F("Command", "Filter resp (4)"), F("Response Code", "OK (0)"),
               "--- Extension header end ---", "---"},
              ArpLines()})},
      {"802.1P tag, then the inner protocol",
       Cat({{0x02, 0x81, 0x00, 0x0A, 0xBC, 0x08, 0x06}, kArpRequest}),
       kSent,
       Lines({{"BNEP SENT Packet: Compressed Ethernet (0x02)  Ext: 0  Len: 35", F("Protocol", "0x8100  802.1P"),
               F("802.1P header bytes", "0A.BC"), F("Protocol", "0x0806  ARP")},
              ArpLines()})},
      {"unknown packet type", {0x09, 0x01, 0x02}, kSent, {"BNEP SENT Packet: ?? Unknown ?? (0x09)  Ext: 0  Len: 3"}},
      {"IPv4 cut after nine bytes",
       Cat({{0x02, 0x08, 0x00}, Bytes(kIcmpEcho.begin(), kIcmpEcho.begin() + 9)}),
       kSent,
       {"BNEP SENT Packet: Compressed Ethernet (0x02)  Ext: 0  Len: 12", F("Protocol", "0x0800  IPv4"),
        F("IP Header       Len/Ver", "69 (0x45)"), F("Type of Service", "0 (0x00)"), F("Total Length", "30 (0x001e)"),
        F("IP Id", "1 (0x0001)"), F("Fragment Offset", "0 (0x0000)"), F("Time to Live", "64 (0x40)")}},
      {"UDP to port 67 carries DHCP",
       Cat({{0x02, 0x08, 0x00}, Ipv4(17, udp67)}),
       kSent,
       Lines({{"BNEP SENT Packet: Compressed Ethernet (0x02)  Ext: 0  Len: 275", F("Protocol", "0x0800  IPv4")},
              IpLines(17, "UDP", 20 + udp67.size()),
              {F("UDP Header    Source Port", "68 (0x0044)"), F("Dest Port", "67 (0x0043)"), F("UDP Length", udp67_len),
               F("Checksum", "0 (0x0000)"), F("DHCP       Request", "1 (0x01)"), F("H/w type", "1 (0x01)"),
               F("H/w Addr Length", "6 (0x06)"), F("Hops", "0 (0x00)"), F("XID", "3735928559 (0xdeadbeef)"),
               F("Seconds", "0 (0x0000)"), F("Flags", "0 (0x0000)"), F("Client IP Addr", "0.0.0.0"),
               F("Your IP Addr", "0.0.0.0"), F("Next Server IP Addr", "0.0.0.0"),
               F("Relay Agent IP Addr", "0.0.0.0"), F("Client Hw Addr", RowOf(Bytes(dhcp.begin() + 28, dhcp.begin() + 44))),
               F("Server Host Name", RowOf(Bytes(16, 0))), F("Boot File Name", RowOf(Bytes(16, 0))),
               F("Options", RowOf(Bytes(dhcp.begin() + 236, dhcp.end()))),
               F("Next few bytes", RowOf(Bytes(dhcp.begin(), dhcp.begin() + 16)))}})},
      {"UDP to port 53",
       Cat({{0x02, 0x08, 0x00}, Ipv4(17, udp53)}),
       kSent,
       Lines({{"BNEP SENT Packet: Compressed Ethernet (0x02)  Ext: 0  Len: 35", F("Protocol", "0x0800  IPv4")},
              IpLines(17, "UDP", 32),
              {F("UDP Header    Source Port", "1024 (0x0400)"), F("Dest Port", "53 (0x0035)"),
               F("UDP Length", "12 (0x000c)"), F("Checksum", "0 (0x0000)"), F("Next few bytes", "ab cd 01 00 ")}})},
      {"TCP segment",
       Cat({{0x02, 0x08, 0x00},
            Ipv4(6, {0x00, 0x50, 0x04, 0x00, 0, 0, 0, 1, 0, 0, 0, 2, 0x50, 0x12, 0x10, 0x00, 0, 0, 0, 0, 'x'})}),
       kSent,
       Lines({{"BNEP SENT Packet: Compressed Ethernet (0x02)  Ext: 0  Len: 44", F("Protocol", "0x0800  IPv4")},
              IpLines(6, "TCP", 41),
              {F("TCP Header    Source Port", "80 (0x0050)"), F("Dest Port", "1024 (0x0400)"),
               F("Sequence", "1 (0x0001)"), F("Ack", "2 (0x0002)"), F("Offset", "80 (0x50)"), F("Flags", "18 (0x12)"),
               F("Window", "4096 (0x1000)"), F("Checksum", "0 (0x0000)"), F("Urgent Ptr", "0 (0x0000)"),
               F("Next few bytes", "78 ")}})},
      {"protocol 50 has no name",
       Cat({{0x02, 0x08, 0x00}, Ipv4(50, {0x01, 0x02})}),
       kSent,
       Lines({{"BNEP SENT Packet: Compressed Ethernet (0x02)  Ext: 0  Len: 25", F("Protocol", "0x0800  IPv4")},
              IpLines(50, "", 22),
              {F("Next few bytes", "01 02 ")}})},
  };
}

TEST(BnepDecoder, GoldenLines) { ExpectCases(Cases()); }

// Cuts can fall inside any layer, such as an extension header or the DHCP options, where a length
// field read earlier promises more than the frame still holds.
TEST(BnepDecoder, EveryCutStaysInside) {
  zml::test::CutRules rules;
  rules.brackets = false;
  // The ICMP frame prints "Len: 45" when whole, for instance, and a cut has fewer bytes to count.
  rules.lines_of_whole = false;  // the head line carries the cut's length
  ExpectCutsOf(Cases(), rules);
}

}  // namespace
}  // namespace decoders_up_test
