// SDP decoder: PDU headers and fixed fields, the data-element walk with
// attribute and UUID names, the class-dependent and version attributes, the
// HID report descriptor, continuation states, list errors; every cut.
#include <gtest/gtest.h>

#include "decoders/rpc_disp.h"
#include "tests/unit/decoders_up/log_capture.h"

namespace decoders_up_test {
namespace {

// The second argument selects "Rcvd" or "Sent" in the PDU line. The third marks a continued
// exchange, in which an attribute list is printed as raw bytes instead of being walked: the same
// profile list response is decoded into elements through kRcvd and into one "List Data ..." line
// through kContinued.
const auto kRcvd = [](BT_HDR* p) { RPC_DispSdp(p, TRUE, FALSE); };
const auto kSent = [](BT_HDR* p) { RPC_DispSdp(p, FALSE, FALSE); };
const auto kContinued = [](BT_HDR* p) { RPC_DispSdp(p, TRUE, TRUE); };
// The full-list decoder reads the list from the buffer's payload.
const auto kFullList = [](BT_HDR* p) {
  // No PDU header is read on this path, so the bytes of a full-list case begin directly with the
  // list's own descriptor, normally 0x35, and the output has "Full Attribute List:" where the PDU
  // line would be.
  RPC_DispSdpFullList(bt_hdr_payload(p), p->len, TRUE);
};

// A PDU: id, transaction 1, parameter length, parameters.
Bytes Pdu(uint8_t id, const Bytes& params) {
  // SDP numbers are big-endian, so the high length byte goes first; 85 parameter bytes give 0x00,
  // 0x55. The length is taken from params and thus agrees with them, which is why the case with a
  // length of 254 and no parameters spells out its five header bytes by hand.
  return Cat({{id, 0x00, 0x01, uint8_t(params.size() >> 8), uint8_t(params.size())}, params});
}

// The level is the nesting depth and the index the position within that sequence, both counted
// from 1. An attribute id and its value are separate elements, so a list with one attribute has
// entries 1.1 and 1.2, and whatever is inside the value starts at 2.1.
std::string Entry(int level, int index) {
  return R(20, "Sequence entry") + " : " + std::to_string(level) + "." + std::to_string(index);
}
// The descriptor byte holds the element type in its upper five bits and a size code in its lower
// three. For 0x35 that is 0x35 >> 3 = 6, a sequence, and 0x35 & 7 = 5, which says the length is in
// the next byte.
std::string DD(const std::string& v) { return F("Data Descriptor(Type/Size)", v); }
const std::string kSeq8 = "0x35 [Data_Ele_Seq (0x06)/In next byte (0x05)]";
// Size codes 0, 1 and 2 mean 1, 2 and 4 data bytes with no length byte, so such a descriptor is
// followed by its value and never by a "Length" line.
const std::string kU16 = "0x09 [Uint (0x01)/2 bytes (0x01)]";
const std::string kU8 = "0x08 [Uint (0x01)/1 byte (0x00)]";
const std::string kUuid16 = "0x19 [UUID (0x03)/2 bytes (0x01)]";

Bytes Handles(int n) {
  Bytes out;
  // Handle i is 0x00010000 + i in big-endian order. Only the last byte varies, so values stay
  // distinct for n up to 256.
  for (int i = 0; i < n; ++i) out.insert(out.end(), {0x00, 0x01, 0x00, uint8_t(i)});
  return out;
}

// Here n is the number of handles shown, not the number sent. The decoder prints at most 12, so
// responses with 20 and with 14 handles both expect HandleLines(12). It still has to step over the
// rest: with 14 handles the continuation state begins after 56 bytes, not after 48.
std::vector<std::string> HandleLines(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    char v[32];
    // The longest text %u and %08x can give here is 23 characters plus the terminator, so 32 bytes
    // are enough.
    std::snprintf(v, sizeof v, "%u (0x%08x)", 0x10000u + i, 0x10000u + i);
    out.push_back(F("Handle: " + std::to_string(i), v));
  }
  return out;
}

// Each length counts all that follows inside its sequence: 6 for the UUID and the version, 8 with
// the inner header, 13 with the attribute id and one more header. Attribute id 9 is what turns the
// number after the UUID into a version, so 0x0100 is expected as "(01.00) " and not as a UINT
// value.
const Bytes kProfileList = {0x35, 0x0d, 0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x08, 0x09, 0x01, 0x00};

Bytes HidList() {
  // The four lengths below depend on these 50 bytes: 0x32 is the text itself, 0x36 adds its header
  // and the type element (54), 0x38 one sequence header (56), and 0x3d another header plus the
  // attribute id (61). Resizing the text means changing all four.
  Bytes text = Seq(50, 0x05);
  return Cat({{0x35, 0x3d, 0x09, 0x02, 0x06, 0x35, 0x38, 0x35, 0x36, 0x08, 0x22, 0x25, 0x32}, text});
}

std::vector<GoldenCase> Cases() {
  const Bytes hid = HidList();
  // This must stay the same sequence as in HidList(), because the expected rows are formatted from
  // this copy and not from the bytes in hid.
  const Bytes text = Seq(50, 0x05);
  // Formats n bytes as one expected row, keeping the space after the last byte as the decoder
  // does. Capturing by reference is fine since rows is called only while the returned vector is
  // being built.
  auto rows = [&](size_t from, size_t n) {
    std::string s;
    char b[4];
    // There is no bounds check, so the calls must stay within the 50 bytes; 0 to 19, 20 to 39 and
    // 40 to 49 use them exactly.
    for (size_t i = from; i < from + n; ++i) {
      std::snprintf(b, sizeof b, "%02x ", text[i]);
      s += b;
    }
    return s;
  };
  // The meaning of some ids depends on what came earlier in the same list: 0x0200 is
  // ATTR_ID_OBX_OVR_L2CAP_PSM after class 0x1105 but SPEC_ID after 0x1200, so the class list must
  // precede it. Error rows differ in where the byte dump starts. A wrong descriptor type shows the
  // bytes after the descriptor, while a bad sequence length starts with the length byte, 0x20. The
  // UUID that claims 4 bytes with 2 left ends the output after its descriptor line.
  return {
      {"invalid PDU id between two bracket lines",
       Pdu(9, {}),
       kRcvd,
       {"--", "Rcvd SDP message.  INVALID PDU Id: 9  Trans: 1 Param Len: 0", "--"}},
      {"error response",
       Pdu(1, {0x00, 0x03}),
       kRcvd,
       {"--", "Rcvd SDP message.  PDU Id: ERROR_RESPONSE  (Hex: 0x01) Trans: 1 Param Len: 2",
        F("Error code", "3 (0x0003)"), "--"}},
      {"service search request",
       Pdu(2, {0x35, 0x03, 0x19, 0x11, 0x01, 0x00, 0x05, 0x00}),
       kSent,
       {"--", "Sent SDP message.  PDU Id: SERVICE_SEARCH_REQ  (Hex: 0x02) Trans: 1 Param Len: 8",
        "Service Search Pattern:", DD(kSeq8), F("Length", "3 (0x03)"), Entry(1, 1), DD(kUuid16),
        F("UUID value", "4353 (0x1101) SERVCLASS_SERIAL_PORT"), F("Max Service Record Count", "5 (0x0005)"),
        F("Continuation State Len", "0 (0x00)"), "--"}},
      {"search pattern that is not a sequence",
       Pdu(2, {0x19, 0x11, 0x01, 0x00, 0x05, 0x00}),
       kSent,
       {"--", "Sent SDP message.  PDU Id: SERVICE_SEARCH_REQ  (Hex: 0x02) Trans: 1 Param Len: 6",
        "Service Search Pattern:", DD(kUuid16), "Wrong descriptor type", F("Next few bytes", "11 01 00 05 00 "),
        "--"}},
      {"sequence longer than the parameters",
       Pdu(2, {0x35, 0x20, 0x19, 0x11, 0x01, 0x00, 0x05, 0x00}),
       kSent,
       {"--", "Sent SDP message.  PDU Id: SERVICE_SEARCH_REQ  (Hex: 0x02) Trans: 1 Param Len: 8",
        "Service Search Pattern:", DD(kSeq8), F("Length", "32 (0x20)"), "Bad sequence length",
        F("Next few bytes", "20 19 11 01 00 05 00 "), "--"}},
      {"service search response with 20 handles shows 12",
       Pdu(3, Cat({{0x00, 0x14, 0x00, 0x14}, Handles(20), {0x00}})),
       kRcvd,
       Lines({{"--", "Rcvd SDP message.  PDU Id: SERVICE_SEARCH_RSP  (Hex: 0x03) Trans: 1 Param Len: 85",
               F("Total Service Record Count", "20 (0x0014)"), F("Current Service Record Count", "20 (0x0014)")},
              HandleLines(12),
              {F("Continuation State Len", "0 (0x00)"), "--"}})},
      {"the continuation state after more than 12 handles is read after all of them",
       Pdu(3, Cat({{0x00, 0x14, 0x00, 0x0E}, Handles(14), {0x02, 0xab, 0xcd}})),
       kRcvd,
       Lines({{"--", "Rcvd SDP message.  PDU Id: SERVICE_SEARCH_RSP  (Hex: 0x03) Trans: 1 Param Len: 63",
               F("Total Service Record Count", "20 (0x0014)"), F("Current Service Record Count", "14 (0x000e)")},
              HandleLines(12),
              {F("Continuation State Len", "2 (0x02)"), F("Cont. State Data", "ab cd "), "--"}})},
      {"attribute request in id mode",
       Pdu(4, {0x00, 0x01, 0x00, 0x00, 0x00, 0x40, 0x35, 0x06, 0x09, 0x00, 0x01, 0x09, 0x00, 0x04, 0x00}),
       kSent,
       {"--", "Sent SDP message.  PDU Id: SERVICE_ATTR_REQ  (Hex: 0x04) Trans: 1 Param Len: 15",
        F("Service Record Handle", "65536 (0x00010000)"), F("Max Attribute Len", "64 (0x0040)"), DD(kSeq8),
        F("Length", "6 (0x06)"), "Requested Attribute ID List:", Entry(1, 1), DD(kU16),
        F("UINT value", "1 (0x0001) ATTR_ID_SERVICE_CLASS_ID_LIST"), Entry(1, 2), DD(kU16),
        F("UINT value", "4 (0x0004) ATTR_ID_PROTOCOL_DESC_LIST"), F("Continuation State Len", "0 (0x00)"), "--"}},
      {"profile descriptor list names the UUID and shows the version",
       Pdu(5, Cat({{0x00, 0x0f}, kProfileList, {0x00}})),
       kRcvd,
       {"--", "Rcvd SDP message.  PDU Id: SERVICE_ATTR_RSP  (Hex: 0x05) Trans: 1 Param Len: 18",
        F("Attribute List Byte Count", "15 (0x000f)"), DD(kSeq8), F("Length", "13 (0x0d)"), Entry(1, 1), DD(kU16),
        F("UINT value", "9 (0x0009) ATTR_ID_BT_PROFILE_DESC_LIST"), Entry(1, 2), DD(kSeq8), F("Length", "8 (0x08)"),
        Entry(2, 1), DD(kSeq8), F("Length", "6 (0x06)"), Entry(3, 1), DD(kUuid16),
        F("UUID value", "4360 (0x1108) SERVCLASS_HEADSET"), Entry(3, 2), DD(kU16), F("Version", "(01.00) "),
        F("Continuation State Len", "0 (0x00)"), "--"}},
      {"class list sets the class that names attribute 0x0200 (OBEX)",
       Pdu(5, {0x00, 0x10, 0x35, 0x0e, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x05, 0x09, 0x02, 0x00, 0x09, 0x10,
               0x05, 0x00}),
       kRcvd,
       {"--", "Rcvd SDP message.  PDU Id: SERVICE_ATTR_RSP  (Hex: 0x05) Trans: 1 Param Len: 19",
        F("Attribute List Byte Count", "16 (0x0010)"), DD(kSeq8), F("Length", "14 (0x0e)"), Entry(1, 1), DD(kU16),
        F("UINT value", "1 (0x0001) ATTR_ID_SERVICE_CLASS_ID_LIST"), Entry(1, 2), DD(kSeq8),
        F("Length", "3 (0x03)"), Entry(2, 1), DD(kUuid16), F("UUID value", "4357 (0x1105) SERVCLASS_OBEX_OBJECT_PUSH"),
        Entry(1, 3), DD(kU16), F("UINT value", "512 (0x0200) ATTR_ID_OBX_OVR_L2CAP_PSM"), Entry(1, 4), DD(kU16),
        F("UINT value", "4101 (0x1005)"), F("Continuation State Len", "0 (0x00)"), "--"}},
      {"continued search-attribute response shows the first list bytes",
       Pdu(7, Cat({{0x00, 0x10}, Seq(16, 0x30), {0x02, 0xab, 0xcd}})),
       kRcvd,
       {"--", "Rcvd SDP message.  PDU Id: SERVICE_SEARCH_ATTR_RSP  (Hex: 0x07) Trans: 1 Param Len: 21",
        F("Attribute Lists Byte Count", "16 (0x0010)"),
        F("List Data ...", "30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f "),
        F("Continuation State Len", "2 (0x02)"), F("Cont. State Data", "ab cd "), "--"}},
      {"a continued exchange also shows only the first list bytes",
       Pdu(5, Cat({{0x00, 0x0f}, kProfileList, {0x00}})),
       kContinued,
       {"--", "Rcvd SDP message.  PDU Id: SERVICE_ATTR_RSP  (Hex: 0x05) Trans: 1 Param Len: 18",
        F("Attribute List Byte Count", "15 (0x000f)"),
        F("List Data ...", "35 0d 09 00 09 35 08 35 06 19 11 08 09 01 00 "),
        F("Continuation State Len", "0 (0x00)"), "--"}},
      {"service search attribute request and response",
       Pdu(6, {0x35, 0x03, 0x19, 0x11, 0x2F, 0x00, 0x40, 0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x00}),
       kSent,
       {"--", "Sent SDP message.  PDU Id: SERVICE_SEARCH_ATTR_REQ  (Hex: 0x06) Trans: 1 Param Len: 15", DD(kSeq8),
        F("Length", "3 (0x03)"), "Service Search Pattern:", Entry(1, 1), DD(kUuid16),
        F("UUID value", "4399 (0x112f) SERVCLASS_PBAP_PSE"), F("Max Attribute Byte Count", "64 (0x0040)"),
        "Requested Attribute ID List:", DD(kSeq8), F("Length", "5 (0x05)"), Entry(1, 1),
        DD("0x0a [Uint (0x01)/4 bytes (0x02)]"), F("UINT value", "65535 (0x0000ffff)"),
        F("Continuation State Len", "0 (0x00)"), "--"}},
      {"search attribute response: lists of attribute lists",
       Pdu(7, {0x00, 0x0c, 0x35, 0x0a, 0x35, 0x08, 0x09, 0x00, 0x00, 0x0a, 0x00, 0x01, 0x00, 0x05, 0x00}),
       kRcvd,
       {"--", "Rcvd SDP message.  PDU Id: SERVICE_SEARCH_ATTR_RSP  (Hex: 0x07) Trans: 1 Param Len: 15",
        F("Attribute Lists Byte Count", "12 (0x000c)"), "Attribute Lists:", DD(kSeq8), F("Length", "10 (0x0a)"),
        Entry(1, 1), DD(kSeq8), F("Length", "8 (0x08)"), Entry(2, 1), DD(kU16),
        F("UINT value", "0 (0x0000) ATTR_ID_SERVICE_RECORD_HDL"), Entry(2, 2), DD("0x0a [Uint (0x01)/4 bytes (0x02)]"),
        F("UINT value", "65541 (0x00010005)"), F("Continuation State Len", "0 (0x00)"), "--"}},
      {"device identification: class 0x1200 names 0x0200 and shows versions",
       {0x35, 0x14, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x12, 0x00, 0x09, 0x02, 0x00, 0x09, 0x01, 0x03, 0x09, 0x02,
        0x03, 0x09, 0x02, 0x10},
       kFullList,
       {"--", "Full Attribute List:", DD(kSeq8), F("Length", "20 (0x14)"), Entry(1, 1), DD(kU16),
        F("UINT value", "1 (0x0001) ATTR_ID_SERVICE_CLASS_ID_LIST"), Entry(1, 2), DD(kSeq8), F("Length", "3 (0x03)"),
        Entry(2, 1), DD(kUuid16), F("UUID value", "4608 (0x1200) SERVCLASS_PNP_INFORMATION"), Entry(1, 3), DD(kU16),
        F("UINT value", "512 (0x0200) SPEC_ID"), Entry(1, 4), DD(kU16), F("Version", "(01.03) "), Entry(1, 5),
        DD(kU16), F("UINT value", "515 (0x0203) DI_PRODUCT_VERSION"), Entry(1, 6), DD(kU16),
        F("Version", "(02.10) "), "--"}},
      {"parameter length above 253",
       {0x05, 0x00, 0x01, 0x00, 0xfe},
       kRcvd,
       {"--", "Rcvd SDP message.  PDU Id: SERVICE_ATTR_RSP  (Hex: 0x05) Trans: 1 Param Len: 254", "Bad param length",
        "--"}},
      {"HID descriptor list: named report type and the descriptor in rows of 20",
       hid,
       kFullList,
       {"--", "Full Attribute List:", DD(kSeq8), F("Length", "61 (0x3d)"), Entry(1, 1), DD(kU16),
        F("UINT value", "518 (0x0206) ATTR_ID_HID_DESCRIPTOR_LIST"), Entry(1, 2), DD(kSeq8), F("Length", "56 (0x38)"),
        Entry(2, 1), DD(kSeq8), F("Length", "54 (0x36)"), Entry(3, 1), DD(kU8), F("UINT value", "34 (0x22) (Report)"),
        Entry(3, 2), DD("0x25 [Text_Str (0x04)/In next byte (0x05)]"), F("Length", "50 (0x32)"),
        F("Report Desc", rows(0, 20)), F("", rows(20, 20)), F("", rows(40, 10)), "--"}},
      {"language base list",
       {0x35, 0x0e, 0x09, 0x00, 0x06, 0x35, 0x09, 0x09, 0x65, 0x6e, 0x09, 0x00, 0x6a, 0x09, 0x01, 0x00},
       kFullList,
       {"--", "Full Attribute List:", DD(kSeq8), F("Length", "14 (0x0e)"), Entry(1, 1), DD(kU16),
        F("UINT value", "6 (0x0006) ATTR_ID_LANGUAGE_BASE_ATTR_ID_LIST"), Entry(1, 2), DD(kSeq8),
        F("Length", "9 (0x09)"), Entry(2, 1), DD(kU16), F("Language", "en"), Entry(2, 2), DD(kU16),
        F("Character encoding", "UTF-8"), Entry(2, 3), DD(kU16),
        F("UINT value", "256 (0x0100) PRIMARY_LANGUAGE_BASE_ID"), "--"}},
      {"text shown from its third byte when the first is not printable; a URL with its control byte as \".\"",
       {0x35, 0x0d, 0x25, 0x04, 0x00, 0x02, 'o', 'k', 0x45, 0x03, 0x01, 'a', 'b', 0x28, 0x01},
       kFullList,
       {"--", "Full Attribute List:", DD(kSeq8), F("Length", "13 (0x0d)"), Entry(1, 1),
        DD("0x25 [Text_Str (0x04)/In next byte (0x05)]"), F("Length", "4 (0x04)"),
        F("Text_String value", "ok  (len: 2)"), Entry(1, 2), DD("0x45 [Url (0x08)/In next byte (0x05)]"),
        F("Length", "3 (0x03)"), F("URL value", ".ab  (len: 3)"), Entry(1, 3),
        DD("0x28 [Boolean (0x05)/1 byte (0x00)]"), F("Boolean value", "1 (0x01)"), "--"}},
      {"a peer's text with a line end and an escape shows them as \".\"",
       {0x35, 0x0a, 0x09, 0x01, 0x00, 0x25, 0x05, 'a', '\n', 'b', 0x1b, 'c'},
       kFullList,
       {"--", "Full Attribute List:", DD(kSeq8), F("Length", "10 (0x0a)"), Entry(1, 1), DD(kU16),
        F("UINT value", "256 (0x0100) ATTR_ID_SERVICE_NAME"), Entry(1, 2),
        DD("0x25 [Text_Str (0x04)/In next byte (0x05)]"), F("Length", "5 (0x05)"),
        F("Text_String value", "a.b.c  (len: 5)"), "--"}},
      {"full list that is not a sequence",
       {0x09, 0x00, 0x01, 0x01},
       kFullList,
       {"--", "Full Attribute List:", DD(kU16), "Wrong descriptor type", F("Next few bytes", "00 01 01 "), "--"}},
      {"service name text and invalid lengths",
       {0x35, 0x0e, 0x09, 0x01, 0x00, 0x25, 0x03, 'F', 'T', 'P', 0x09, 0x01, 0x01, 0x1a, 0x00, 0x01},
       kFullList,
       {"--", "Full Attribute List:", DD(kSeq8), F("Length", "14 (0x0e)"), Entry(1, 1), DD(kU16),
        F("UINT value", "256 (0x0100) ATTR_ID_SERVICE_NAME"), Entry(1, 2),
        DD("0x25 [Text_Str (0x04)/In next byte (0x05)]"), F("Length", "3 (0x03)"),
        F("Text_String value", "FTP  (len: 3)"), Entry(1, 3), DD(kU16),
        F("UINT value", "257 (0x0101) ATTR_ID_SERVICE_DESCRIPTION"), Entry(1, 4),
        DD("0x1a [UUID (0x03)/4 bytes (0x02)]"), "--"}},
  };
}

TEST(SdpDecoder, GoldenLines) { ExpectCases(Cases()); }

TEST(SdpDecoder, EveryCutStaysInsideAndBracketsBalance) {
  // The bracket rule keeps its default because each whole case here opens and closes with "--".
  zml::test::CutRules rules;
  rules.lines_of_whole = false;  // a cut list is shown as bytes, not elements
  ExpectCutsOf(Cases(), rules);
}

// Nesting far deeper than any record stays within the walk's depth limit.
TEST(SdpDecoder, DeepNestingIsShownAsBytes) {
  Bytes list;
  // Each pair is a sequence header with a one-byte length, 400 bytes in all. Lengths are filled in
  // afterwards because they depend on the final size: the pair at offset 300 gets 98, and the last
  // one gets 0, an empty sequence.
  for (int i = 0; i < 200; ++i) list.insert(list.end(), {0x35, 0x00});
  // Give each sequence the length of what follows it.
  for (size_t i = 0; i < list.size(); i += 2) list[i + 1] = static_cast<uint8_t>(list.size() - i - 2 > 255 ? 255 : list.size() - i - 2);
  // The full-list path is needed for this size, since a PDU with more than 253 parameter bytes
  // ends at "Bad param length" before any element is walked.
  std::vector<std::string> lines = Decode(list, kFullList);
  // This stops the test before front() and back() are called on an empty vector. Requiring two
  // lines also keeps a lone "--" from passing as both the opening and the closing bracket.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "--");
  // Only the outer pair is compared, so the depth at which the walk gives up can change without
  // breaking this test.
  EXPECT_EQ(lines.back(), "--");
}

}  // namespace
}  // namespace decoders_up_test
