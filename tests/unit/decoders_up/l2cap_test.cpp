// L2CAP signalling decoder: golden lines per command, option and
// information type; frames that are not decoded; length errors; every cut.
#include <gtest/gtest.h>

#include "decoders/rpc_disp.h"
#include "tests/unit/decoders_up/log_capture.h"

namespace decoders_up_test {
namespace {

// An HCI ACL packet: handle with flags, data length, L2CAP length (the
// payload's unless given) and channel, then the payload.
std::vector<uint8_t> Acl(uint16_t handle_flags, uint16_t cid, const std::vector<uint8_t>& payload, int l2c_len = -1) {
  // Any negative l2c_len means that the payload's own size is used, so 0 can still be passed as an
  // explicit length. The override changes the L2CAP length alone. With a payload of 6 bytes and
  // l2c_len 8 the L2CAP header promises 8 bytes while the ACL length stays at 10, the bytes really
  // present, which is how a frame that ends too early is made.
  uint16_t len = l2c_len < 0 ? static_cast<uint16_t>(payload.size()) : static_cast<uint16_t>(l2c_len);
  // The four 16-bit fields are written low byte first, and the ACL length is 4 larger than the
  // payload because it also covers the L2CAP length and channel. Acl(0x2001, 1, kConfigReq) has a
  // payload of 23 bytes and starts with 01 20 1B 00 17 00 01 00. In 0x2001 the low 12 bits are
  // handle 1 and bits 12 and 13 hold the packet boundary flag, here 2.
  std::vector<uint8_t> out = {uint8_t(handle_flags), uint8_t(handle_flags >> 8), uint8_t(payload.size() + 4),
                              uint8_t((payload.size() + 4) >> 8), uint8_t(len), uint8_t(len >> 8), uint8_t(cid),
                              uint8_t(cid >> 8)};
  for (uint8_t b : payload) out.push_back(b);
  return out;
}

// The direction changes more than the word RECV or SENT. Received commands are expected with "ID:
// 0x02, Len: 19" and sent ones with "ID 0x01, len 4", so expected lines cannot be copied from one
// direction to the other.
const auto kRcvd = [](BT_HDR* p) { RPC_DispL2CCmd(p, TRUE); };
const auto kSent = [](BT_HDR* p) { RPC_DispL2CCmd(p, FALSE); };

// Code 4, ID 2 and length 0x13, or 19: two bytes of channel, two of flags, a 4-byte MTU option and
// an 11-byte FCR option. A0 02 is 0x02A0, or 672; the last three words are 2000, 1000 and 1008.
// Two further cases send the same bytes as a continuation fragment and on channel 0x40. As the
// content is known to decode, their silence can come only from the flag or the channel.
const std::vector<uint8_t> kConfigReq = {0x04, 0x02, 0x13, 0x00, 0x40, 0x00, 0x00, 0x00, 0x01, 0x02, 0xa0, 0x02,
                                         0x04, 0x09, 0x03, 0x0a, 0x03, 0xd0, 0x07, 0xe8, 0x03, 0xf0, 0x03};

// A decoded packet ends with one "--" however many commands it holds. The connection case packs an
// 8-byte request and a 12-byte response into one payload; each gets its own header and Channel ID
// line, and the closing line comes once after both. Packets that are not decoded print nothing,
// not even the closing line. Channel 5 is decoded like channel 1.
std::vector<GoldenCase> Cases() {
  // Bit masks are printed as names: 0x98 is 0x80 + 0x10 + 0x08 and gives three feature lines.
  // Fixed channels 0x06 sets bits 1 and 2, so two channels are supported and the rest are listed
  // as unsupported. Option type 0x81 is the MTU type 1 with the hint bit 0x80, and its value is
  // shown as the raw bytes 34 12, not as a number. One spare byte after a complete command is
  // enough for the length error, but an unknown code prints its own error instead.
  return {
      {"config request with MTU and FCR",
       Acl(0x2001, 1, kConfigReq),
       kRcvd,
       {"L2CAP RECV Command.  Name: Configuration Request (0x04) ID: 0x02, Len: 19", F("Channel ID", "01"),
        F("Destination CID", "64 (0x0040)"), F("Flags (last request)", "0x0000"),
        R(57, "Option MTU :   672 (0x02a0)"), R(43, "Option FCR : "), R(52, "Mode             3(eRTM)"),
        R(52, "Tx Win Size     10"), R(52, "Max Transmit     3"), R(52, "Rtrans t-out  2000"),
        R(52, "Mon t-out     1000"), R(52, "MPS           1008"), "--"}},
      {"sent connection request and response in one packet",
       Acl(0x0001, 1, {0x02, 0x01, 0x04, 0x00, 0x01, 0x00, 0x40, 0x00, 0x03, 0x01, 0x08, 0x00, 0x41, 0x00, 0x40, 0x00,
                       0x00, 0x00, 0x00, 0x00}),
       kSent,
       {"L2CAP SENT Command.  Name: Connection Request (0x02) ID 0x01, len 4", F("Channel ID", "01"),
        F("PSM", "0x1"), F("Source CID", "0x40"),
        "L2CAP SENT Command.  Name: Connection Response (0x03) ID 0x01, len 8", F("Channel ID", "01"),
        F("Destination CID", "0x41"), F("Source CID", "0x40"), F("Result", "0x0"), F("Status", "0x0"), "--"}},
      {"information response with extended features 0x98",
       Acl(0x2001, 1, {0x0b, 0x03, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x98, 0x00, 0x00, 0x00}),
       kRcvd,
       {"L2CAP RECV Command.  Name: Information Response (0x0b) ID: 0x03, Len: 8", F("Channel ID", "01"),
        F("InfoType", "Ext Features"), F("Result", "0x0"), R(43, "Supported : "), R(71, "Enhanced Retransmission Mode"),
        R(57, "Streaming Mode"), R(57, "Fixed Channels"), "--"}},
      {"information response with flow control mode only",
       Acl(0x2001, 1, {0x0b, 0x03, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}),
       kRcvd,
       {"L2CAP RECV Command.  Name: Information Response (0x0b) ID: 0x03, Len: 8", F("Channel ID", "01"),
        F("InfoType", "Ext Features"), F("Result", "0x0"), R(43, "Supported : "), R(60, "Flow Control Mode"), "--"}},
      {"information response with fixed channels",
       Acl(0x2001, 1, {0x0b, 0x04, 0x0c, 0x00, 0x03, 0x00, 0x00, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0}),
       kRcvd,
       {"L2CAP RECV Command.  Name: Information Response (0x0b) ID: 0x04, Len: 12", F("Channel ID", "01"),
        F("InfoType", "Fixed Channels"), F("Result", "0x0"), R(83, "L2CAP Signaling Channel      (Supported)"),
        R(83, "Connectionless reception     (Supported)"), R(85, "AMP Manager Protocol Channel (Unsupported)"),
        R(85, "ATT Protocol Channel (Unsupported)"), R(85, "ULP Signalling Channel (Unsupported)"),
        R(85, "SMP Channel (Unsupported)"), "--"}},
      {"information response with a failure result ends the command",
       Acl(0x2001, 1, {0x0b, 0x05, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00}),
       kRcvd,
       {"L2CAP RECV Command.  Name: Information Response (0x0b) ID: 0x05, Len: 4", F("Channel ID", "01"),
        F("InfoType", "Connectionless MTU"), F("Result", "0x1"), "--"}},
      {"command reject for an invalid CID",
       Acl(0x2001, 1, {0x01, 0x07, 0x06, 0x00, 0x02, 0x00, 0x40, 0x00, 0x41, 0x00}),
       kRcvd,
       {"L2CAP RECV Command.  Name: Command Reject (0x01) ID: 0x07, Len: 6", F("Channel ID", "01"),
        F("Reason", "Invalid CID in request (0x0002)"), F("Local Channel ID", "0x40"),
        F("Remote Channel ID", "0x41"), "--"}},
      {"command reject with signalling MTU exceeded",
       Acl(0x2001, 1, {0x01, 0x07, 0x04, 0x00, 0x01, 0x00, 0x30, 0x00}),
       kRcvd,
       {"L2CAP RECV Command.  Name: Command Reject (0x01) ID: 0x07, Len: 4", F("Channel ID", "01"),
        F("Reason", "Signalling MTU exceeded (0x0001)"), F("Max Signalling MTU", "48"), "--"}},
      {"echo request data in rows of 16 with the continuation label 0",
       Acl(0x2001, 1, {0x08, 0x09, 0x12, 0x00, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}),
       kRcvd,
       {"L2CAP RECV Command.  Name: Echo Request (0x08) ID: 0x09, Len: 18", F("Channel ID", "01"),
        F("Data", "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "), F("0", "10 11 "), "--"}},
      {"config response with FCS, hinted option and the response widths",
       Acl(0x2001, 1, {0x05, 0x0a, 0x0d, 0x00, 0x41, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x01, 0x01, 0x81, 0x02,
                       0x34, 0x12}),
       kRcvd,
       {"L2CAP RECV Command.  Name: Configuration Response (0x05) ID: 0x0a, Len: 13", F("Channel ID", "01"),
        F("Source CID", "65 (0x0041)"), F("Flags (not last response)", "0x0001"), F("Result", "0 (0x0000)"),
        R(61, "Option FCS :     1 (Use FCS)"), F("Option (hint) MTU", "34 12 "), "--"}},
      {"unknown command code suppresses the length error",
       Acl(0x2001, 1, {0x1f, 0x01, 0x00, 0x00}),
       kRcvd,
       {"L2CAP RECV Command.  Name: Unknown event ??? (0x1f) ID: 0x01, Len: 0", F("Channel ID", "01"),
        "Error - Unknown L2CAP command: 31 [0x1f] Length: 0", "--"}},
      {"L2CAP length one byte longer than the commands",
       Acl(0x2001, 1, {0x06, 0x01, 0x04, 0x00, 0x40, 0x00, 0x41, 0x00, 0x00}),
       kRcvd,
       {"L2CAP RECV Command.  Name: Disconnection Request (0x06) ID: 0x01, Len: 4", F("Channel ID", "01"),
        F("Destination CID", "0x40"), F("Source CID", "0x41"), "ERROR - parameter length wrong for the command op_code",
        "--"}},
      {"L2CAP length past the received bytes leaves out the missing field",
       Acl(0x2001, 1, {0x06, 0x01, 0x04, 0x00, 0x40, 0x00}, 8),
       kRcvd,
       {"L2CAP RECV Command.  Name: Disconnection Request (0x06) ID: 0x01, Len: 4", F("Channel ID", "01"),
        F("Destination CID", "0x40"), "ERROR - parameter length wrong for the command op_code", "--"}},
      {"LE signalling connection parameter update",
       Acl(0x2001, 5, {0x12, 0x01, 0x08, 0x00, 0x06, 0x00, 0x0c, 0x00, 0x00, 0x00, 0xc8, 0x00}),
       kRcvd,
       {"L2CAP RECV Command.  Name: Connection Parameter Update Request (0x12) ID: 0x01, Len: 8",
        F("Channel ID", "05"), F("Interval Min", "0x6"), F("Interval Max", "0xc"), F("Latency", "0x0"),
        F("Timeout", "0xc8"), "--"}},
      {"config request with QoS, EFS, FTO and EWS",
       Acl(0x2001, 1, {0x04, 0x03, 0x39, 0x00, 0x40, 0x00, 0x01, 0x00,
                       // QoS: flags, service type, five 32-bit words
                       0x03, 0x16, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x10, 0x27, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
                       // EFS: identifier, service type, max SDU, inter-arrival, latency, flush timeout
                       0x06, 0x10, 0x01, 0x01, 0xa0, 0x02, 0x10, 0x27, 0x00, 0x00, 0x20, 0x4e, 0x00, 0x00, 0xff, 0xff,
                       0xff, 0xff,
                       // FTO, EWS
                       0x02, 0x02, 0xff, 0xff, 0x07, 0x02, 0x3f, 0x00, 0x05, 0x01, 0x07}),
       kRcvd,
       {"L2CAP RECV Command.  Name: Configuration Request (0x04) ID: 0x03, Len: 57", F("Channel ID", "01"),
        F("Destination CID", "64 (0x0040)"), F("Flags (not last request)", "0x0001"), R(43, "Option QoS : "),
        R(52, "Flags               0"), R(52, "Service Type        1"), R(52, "Token Rate      4294967295"),
        R(52, "Token Bucket      256"), R(52, "Peak Bandwidth      0"), R(52, "Latency         10000"),
        R(52, "Delay Variation 4294967295"), R(43, "Option EFS : "), R(55, "Identifier              1"),
        R(55, "Service Type            1"), R(55, "Maximum SDU        0x02a0"), R(55, "SDU Inter-Arr  0x00002710"),
        R(55, "Access Latency 0x00004e20"), R(55, "Flush Timeout  0xffffffff"),
        R(57, "Option FTO : 65535 (0xffff)"), R(57, "Option EWS :    63 (0x003f)"),
        R(64, "Option FCS :     7 (Unknown Value)"), "--"}},
      {"received continuation fragment prints nothing", Acl(0x1001, 1, kConfigReq), kRcvd, {}},
      {"data channel prints nothing", Acl(0x2001, 0x40, kConfigReq), kRcvd, {}},
      {"sent start of a non-flushable packet (pb 0) is decoded",
       Acl(0x0001, 1, {0x0a, 0x02, 0x02, 0x00, 0x02, 0x00}),
       kSent,
       {"L2CAP SENT Command.  Name: Information Request (0x0a) ID 0x02, len 2", F("Channel ID", "01"),
        F("InfoType", "Ext Features"), "--"}},
  };
}

// Lines are compared as whole strings, so the column widths given to R are part of what is tested,
// not only the values.
TEST(L2capDecoder, GoldenLines) { ExpectCases(Cases()); }

// Shortens each packet of the table, including those with two commands or many options, so that
// the input ends inside headers, options and multi-byte fields. The two cases that print nothing
// take part as well.
TEST(L2capDecoder, EveryCutStaysInsideAndClosesOnce) {
  zml::test::CutRules rules;
  // The packets of the table are mostly complete and so do not have this line among their expected
  // ones, while a cut inside a command's parameters can add it. It therefore has to be allowed
  // explicitly. lines_of_whole keeps its default here, unlike in the HID, TCS, AMP and OBEX tests.
  rules.extra_lines = {"ERROR - parameter length wrong for the command op_code"};
  rules.brackets = false;  // only the closing line is printed
  ExpectCutsOf(Cases(), rules);
}

}  // namespace
}  // namespace decoders_up_test
