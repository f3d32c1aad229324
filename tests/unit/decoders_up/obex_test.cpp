// OBEX decoder: opcodes and responses, fixed fields, the header loop with
// its encoding checks, triplets with the digest hidden, the connection-id
// to service map; every cut.
#include <gtest/gtest.h>

#include "decoders/disp_obex.h"
#include "decoders/rpc_disp.h"
#include "tests/unit/decoders_up/log_capture.h"

namespace decoders_up_test {
namespace {

// disp_type tells the decoder what kind of packet it gets, apart from the packet's own code byte,
// and bit 0x80 marks it as received. Obx(kRcvd | 12) is printed as type 12 with RECV, Obx(4) as
// type 4 with SEND.
Call Obx(uint8_t disp_type) {
  return [disp_type](BT_HDR* p) { RPC_DispObxMsg(p, disp_type); };
}
constexpr uint8_t kRcvd = 0x80;

// An OBEX packet: code, then the length of the whole packet, then the rest.
Bytes Packet(uint8_t code, const Bytes& rest) {
  // The length field counts the code and its own two bytes as well, high byte first, so
  // Packet(0xA0, {}) is A0 00 03.
  const size_t n = rest.size() + 3;
  return Cat({{code, uint8_t(n >> 8), uint8_t(n)}, rest});
}

// One value row as the decoder prints it: count, bytes, characters.
std::string Row(size_t shown, const Bytes& bytes) {
  // shown is the number of value bytes printed in earlier rows, in decimal: the second row of a
  // 12-byte name starts with "10: ". The hex digits are upper case here, unlike those of Dump.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d: ", static_cast<int>(shown));
  std::string hex = buf;
  std::string chars;
  // A row holds ten bytes and anything beyond them is ignored, so the caller splits longer values
  // and passes each slice with its own offset.
  for (size_t i = 0; i < 10; ++i) {
    if (i < bytes.size()) {
      std::snprintf(buf, sizeof buf, "%02X ", bytes[i]);
      hex += buf;
      chars += (bytes[i] >= 32 && bytes[i] <= 126) ? static_cast<char>(bytes[i]) : '.';
    } else {
      hex += "   ";
    }
  }
  // The hex part always has 34 characters, because missing bytes become blanks, and gets 19 more
  // in front. The characters are right-aligned too, so "bob" has seven blanks before it.
  return R(53, hex) + "  " + R(10, chars);
}

std::string L20(const std::string& label, const std::string& value) { return R(20, label) + " : " + value; }
// Stands between the fixed fields and the first header; a packet without headers has the other
// line in its place.
const std::string kHeaders = R(20, "--- Headers") + " ---";
const std::string kNoHeaders = R(20, "--- No Headers") + " ---";

// n counts the triplets of one header from 1. With a single digit the text before the colon is 13
// + 1 + 2 + 4, or 20 columns, in line with L20. An empty name leaves a blank at the end of the
// line, which is part of the expected text.
std::string Tag(int n, int tag, const std::string& name) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%13s%1d):%4s : %3d (0x%02X) %s", "(", n, "Tag", tag, tag, name.c_str());
  return buf;
}
std::string TagLen(int len) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%20s : %3d (0x%02X)", "len", len, len);
  return buf;
}

const Bytes kPbapTarget = {0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8,
                           0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

// The top two bits of a header id give the encoding: 0x01 is text with a length, 0x4E bytes with a
// length, 0x97 a single byte and 0xC4 four bytes. The id 0x41 is NAME with encoding 1, so it is
// refused and the loop stops; the connection id behind it is not printed.
std::vector<GoldenCase> Cases() {
  const Bytes name = {0, 'h', 0, 'e', 0, 'l', 0, 'l', 0, 'o', 0, 0};
  const Bytes digest = Seq(16, 0xA0);
  // The printed length differs by header. NAME has 0x0F and shows 12, without the three bytes of
  // id and length, but headers made of triplets show the whole: AUTH RESPONSE has 0x1A and shows
  // 26, which is 3 + 2 + 16 + 2 + 3. A body that claims 0x20 shows 29 although only two bytes
  // arrived, and its row holds just those two.
  return {
      {"PUT with a Unicode name",
       Packet(0x02, Cat({{0x01, 0x00, 0x0F}, name})),
       Obx(4),
       {"DispObxMsg with type 4(put_req)", "OBX SEND OBX_PUT Request (0x02)", L20("Packet length", "18 (0x0012)"),
        kHeaders, L20("NAME", "length 12"), Row(0, Bytes(name.begin(), name.begin() + 10)), Row(10, {0, 0})}},
      {"OK response",
       Packet(0xA0, {}),
       Obx(kRcvd | 12),
       {"DispObxMsg with type 12(rsp)", "OBX RECV Response code OBX_RSP_OK  (0xa0)", L20("Packet length", "3 (0x0003)"),
        kNoHeaders}},
      {"See Other response",
       Packet(0xB3, {}),
       Obx(kRcvd | 12),
       {"DispObxMsg with type 12(rsp)", "OBX RECV Response code OBX_RSP_SEE_OTHER  (0xb3)",
        L20("Packet length", "3 (0x0003)"), kNoHeaders}},
      {"unknown response code",
       Packet(0xEF, {}),
       Obx(kRcvd | 12),
       {"DispObxMsg with type 12(rsp)", "OBX RECV Bad or corrupt (0xef)", L20("Packet length", "3 (0x0003)"),
        kNoHeaders}},
      {"TIME as a four-byte header",
       Packet(0x02, {0xC4, 0x00, 0x00, 0x00, 0x05}),
       Obx(4),
       {"DispObxMsg with type 4(put_req)", "OBX SEND OBX_PUT Request (0x02)", L20("Packet length", "8 (0x0008)"),
        kHeaders, L20("TIME", "5 (0x00000005)")}},
      {"authentication response hides the digest",
       Packet(0x02, Cat({{0x4E, 0x00, 0x1A, 0x00, 0x10}, digest, {0x01, 0x03, 'b', 'o', 'b'}})),
       Obx(4),
       {"DispObxMsg with type 4(put_req)", "OBX SEND OBX_PUT Request (0x02)", L20("Packet length", "29 (0x001d)"),
        kHeaders, L20("AUTH RESPONSE", "length 26"), Tag(1, 0, "(Digest)"), TagLen(16), Tag(2, 1, "(UserId)"),
        TagLen(3), Row(0, {'b', 'o', 'b'})}},
      {"authentication challenge shows its nonce and options",
       Packet(0xC1, Cat({{0x4D, 0x00, 0x18, 0x00, 0x10}, Seq(16, 0x41), {0x01, 0x01, 0x01}})),
       Obx(kRcvd | 12),
       {"DispObxMsg with type 12(rsp)", "OBX RECV Response code OBX_RSP_UNAUTHORIZED  (0xc1)",
        L20("Packet length", "27 (0x001b)"), kHeaders, L20("AUTH CHALLENGE", "length 24"), Tag(1, 0, "(Nonce)"),
        TagLen(16), Row(0, Seq(10, 0x41)), Row(10, Seq(6, 0x4B)), Tag(2, 1, "(Options)"), TagLen(1), Row(0, {0x01})}},
      {"SETPATH flags",
       {0x85, 0x00, 0x05, 0x02, 0x00},
       Obx(6),
       {"DispObxMsg with type 6(setpath_req)", "OBX SEND OBX_SET_PATH Request (0x85)", L20("Packet length", "5 (0x0005)"),
        L20("Backup", "FALSE"), L20("Don't create", "TRUE"), kNoHeaders}},
      {"header in the wrong encoding ends the headers",
       Packet(0x02, {0x41, 0x00, 0x04, 0x00, 0xCB, 0, 0, 0, 1}),
       Obx(4),
       {"DispObxMsg with type 4(put_req)", "OBX SEND OBX_PUT Request (0x02)", L20("Packet length", "12 (0x000c)"),
        kHeaders, "NAME Header is in wrong encoding 1. Should be of type UNI Code"}},
      {"unknown header id",
       Packet(0x02, {0x19, 0x00, 0x03}),
       Obx(4),
       {"DispObxMsg with type 4(put_req)", "OBX SEND OBX_PUT Request (0x02)", L20("Packet length", "6 (0x0006)"),
        kHeaders, R(20, "BAD HEADER ID") + ": 0x19"}},
      {"user header, SRM and session parameters",
       Packet(0x87, {0x70, 0x00, 0x05, 0xAB, 0xCD, 0x97, 0x01, 0x52, 0x00, 0x06, 0x05, 0x01, 0x00}),
       Obx(2),
       {"DispObxMsg with type 2(session_req)", "OBX SEND OBX_SESSION Request (0x87)",
        L20("Packet length", "16 (0x0010)"), kHeaders, R(16, "USER") + " (1) : BYTE SEQ", L20("id: 0x70", "length 2"),
        Row(0, {0xAB, 0xCD}), L20("SRM", "(0x01) Enable"), L20("SESS_PARAM", "length 6"), Tag(1, 5, "(SessionOpcode)"),
        TagLen(1), L20("00", "00 (CreateSession)")}},
      {"permission header",
       Packet(0x02, {0xD6, 0x00, 0x07, 0x03, 0x81}),
       Obx(4),
       {"DispObxMsg with type 4(put_req)", "OBX SEND OBX_PUT Request (0x02)", L20("Packet length", "8 (0x0008)"),
        kHeaders, L20("PERMISSION", "(0x00) Reserved"), L20("PERMISSION", "User (0x07): RWD"),
        L20("PERMISSION", "Group (0x03): RW"), L20("PERMISSION", "Other (0x81): RM")}},
      {"body that runs past the packet",
       Packet(0x02, {0x48, 0x00, 0x20, 'a', 'b'}),
       Obx(4),
       {"DispObxMsg with type 4(put_req)", "OBX SEND OBX_PUT Request (0x02)", L20("Packet length", "8 (0x0008)"),
        kHeaders, L20("BODY", "length 29"), Row(0, {'a', 'b'})}},
      {"application parameters of an unknown connection carry no names",
       Packet(0x83, {0xCB, 0x00, 0x00, 0x00, 0x07, 0x4C, 0x00, 0x07, 0x04, 0x02, 0x00, 0x0A}),
       Obx(5),
       {"DispObxMsg with type 5(get_req)", "OBX SEND Final OBX_GET Request (0x83)", L20("Packet length", "15 (0x000f)"),
        kHeaders, L20("CONNECTION ID", "7 (0x00000007)"), L20("APP PARAMS", "length 7"), Tag(1, 4, ""), TagLen(2),
        Row(0, {0x00, 0x0A})}},
  };
}

TEST(ObexDecoder, GoldenLines) { ExpectCases(Cases()); }

TEST(ObexDecoder, EveryCutStaysInside) {
  zml::test::CutRules rules;
  rules.brackets = false;
  // A cut straight after the fixed fields leaves a packet without headers, which prints this line
  // although the whole packet does not.
  rules.extra_lines = {kNoHeaders};
  rules.lines_of_whole = false;  // cut rows are shorter rows with other padding
  ExpectCutsOf(Cases(), rules);
}

// The phone-book service learned from a connect response names the
// application parameters of a later packet on the same connection.
TEST(ObexDecoder, ConnectResponseTeachesTheServiceOfItsConnection) {
  // The map from connection to service outlives a single decode, so it is emptied first and the
  // test does not depend on what ran before it.
  RPC_DispObxResetMap();
  // Connection id 1, then application parameters with one triplet: tag 4, length 2, value 00 0A.
  const Bytes get = Packet(0x83, {0xCB, 0x00, 0x00, 0x00, 0x01, 0x4C, 0x00, 0x07, 0x04, 0x02, 0x00, 0x0A});
  std::vector<std::string> before = Decode(get, Obx(5));
  // The size is unsigned, so the subtraction below would wrap on fewer than three lines; the
  // assertion stops the test before that.
  ASSERT_GE(before.size(), 3u);
  // The triplet is the last thing printed and takes three lines, name, length and value, so its
  // name is third from the end. It is empty while the service is unknown.
  EXPECT_EQ(before[before.size() - 3], Tag(1, 4, ""));

  // The four bytes after the packet length are the fixed fields of a connect response, and headers
  // start at 0xCB. The packet has to carry both connection id 1 and the 16-byte target, whose
  // header length 0x13 is 3 + 16, since the map links the two.
  const Bytes rsp = Packet(0xA0, Cat({{0x10, 0x00, 0xFF, 0xFF, 0xCB, 0x00, 0x00, 0x00, 0x01, 0x4A, 0x00, 0x13},
                                      kPbapTarget}));
  // Type 9 is used in place of the general response type 12, because the code 0xA0 alone does not
  // show that a connect is being answered.
  std::vector<std::string> learned = Decode(rsp, Obx(kRcvd | 9));
  EXPECT_TRUE(std::find(learned.begin(), learned.end(), "who") != learned.end());
  EXPECT_TRUE(std::find(learned.begin(), learned.end(), "bip7") != learned.end());

  // The bytes are the same as in the first decode, so the name that now appears can come only from
  // the map.
  std::vector<std::string> after = Decode(get, Obx(5));
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[after.size() - 3], Tag(1, 4, "(MaxListCount)"));

  // Another connection id is still unknown.
  const Bytes other = Packet(0x83, {0xCB, 0x00, 0x00, 0x00, 0x02, 0x4C, 0x00, 0x07, 0x04, 0x02, 0x00, 0x0A});
  // Only the connection id differs, 2 in place of 1, which shows that the service is kept per
  // connection.
  std::vector<std::string> unknown = Decode(other, Obx(5));
  ASSERT_GE(unknown.size(), 3u);
  EXPECT_EQ(unknown[unknown.size() - 3], Tag(1, 4, ""));
  RPC_DispObxResetMap();
}

// An imaging target is kept as imaging: the phone-book check that follows
// the imaging and printing targets does not overwrite a match.
TEST(ObexDecoder, ImagingTargetIsNotOverwrittenByThePhoneBookCheck) {
  RPC_DispObxResetMap();
  const Bytes image_push = {0xE3, 0x3D, 0x95, 0x45, 0x83, 0x74, 0x4A, 0xD7,
                            0x9E, 0xC5, 0xC1, 0x6B, 0xE3, 0x1E, 0xDE, 0x8E};
  const Bytes rsp = Packet(0xA0, Cat({{0x10, 0x00, 0xFF, 0xFF, 0xCB, 0x00, 0x00, 0x00, 0x03, 0x4A, 0x00, 0x13},
                                      image_push}));
  // The lines are dropped on purpose; the call matters for the entry it makes for connection 3.
  Decode(rsp, Obx(kRcvd | 9));
  // The same connection id 3, with tag 1, length 1 and value 5; the name printed for the tag shows
  // which service was kept.
  const Bytes get = Packet(0x83, {0xCB, 0x00, 0x00, 0x00, 0x03, 0x4C, 0x00, 0x06, 0x01, 0x01, 0x05});
  std::vector<std::string> lines = Decode(get, Obx(5));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], Tag(1, 1, "(NbReturnedHandles)"));
  RPC_DispObxResetMap();
}

// The digest's bytes never reach a line, whatever the value holds.
TEST(ObexDecoder, DigestBytesNeverPrinted) {
  // All 16 bytes are printable, so a leak would be readable in the character column as well as in
  // hex.
  const Bytes digest = {'S', 'E', 'C', 'R', 'E', 'T', 'D', 'I', 'G', 'E', 'S', 'T', '0', '1', '2', '3'};
  // The header length 0x15 is 21: three bytes of id and length, two of tag and size, and the
  // 16-byte digest.
  const Bytes pkt = Packet(0x02, Cat({{0x4E, 0x00, 0x15, 0x00, 0x10}, digest}));
  zml::test::DecoderLines all;
  zml::test::GuardedFrame frame(pkt);
  RPC_DispObxMsg(frame.hdr(), 4);
  // Both forms are searched. "SECRET" fits within one ten-byte row, so a row break cannot split
  // it, and 53 45 43 has no letter digits, so the case of the hex output does not matter.
  for (const std::string& line : all.All()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("53 45 43"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace decoders_up_test
