// Text, address and hex conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "main/scru.h"
#include "platform/log.h"
#include "tests/unit/config/cfg_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Result = std::optional<Bytes>;  // nullopt: the text was refused

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Takes int so that values such as 0xFE can be listed without a narrowing error; each one is cut
// to a byte here.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
// Marks a refusal that wrote to the output anyway.
const Bytes kTouched = B("output written on refusal");

// The value stored by scru_ascii_2_uint, most significant byte first.
Result Uint(const char* text, uint8_t size) {
  uint8_t out[4];
  // The 0xAA fill is a marker: after a refusal any other value shows that the converter wrote to
  // the output before failing.
  std::memset(out, 0xAA, sizeof out);
  if (!scru_ascii_2_uint(text, size, out)) {
    for (uint8_t b : out)
      if (b != 0xAA) return kTouched;
    return std::nullopt;
  }
  // Rebuilds the number from the way it is stored. For size 2, "123" is stored as 23 01, which
  // gives 0x0123 here and {0x01, 0x23} after the loop below. Size 4 is copied in the host's byte
  // order.
  uint32_t v = 0;
  if (size == 1) v = out[0];
  if (size == 2) v = static_cast<uint32_t>(out[0] | out[1] << 8) & 0xFFFF;
  if (size == 4) std::memcpy(&v, out, 4);
  Bytes be;
  for (int i = size - 1; i >= 0; --i) be.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return be;
}

// N is given by the caller and F is deduced, so one body serves the converters that fill a
// fixed-size array and report success. A refusal must leave all N bytes at the marker value,
// otherwise kTouched is returned and the comparison with nullopt fails.
template <size_t N, typename F>
Result Fixed(F fn, const char* text) {
  uint8_t out[N];
  std::memset(out, 0xAA, N);
  if (!fn(text, out)) {
    for (uint8_t b : out)
      if (b != 0xAA) return kTouched;
    return std::nullopt;
  }
  return Bytes(out, out + N);
}
Result Bda(const char* text) { return Fixed<6>(scru_ascii_2_bdaddr, text); }
Result DevClass(const char* text) { return Fixed<3>(scru_ascii_2_dev_class, text); }

// The converter reports a count instead of success, so a refusal shows as an empty result, not
// nullopt. "A?" gives 0 even though its first digit is valid, and the check from index n on then
// covers the whole buffer. The cases must stay within 16 output bytes.
Result Hex(const char* text, int max) {
  uint8_t out[16];
  std::memset(out, 0xAA, sizeof out);
  const int n = scru_ascii_2_hex(text, max, out);
  for (size_t i = static_cast<size_t>(n); i < sizeof out; ++i)
    if (out[i] != 0xAA) return kTouched;
  return Bytes(out, out + n);
}

// The returned count includes the terminator only when one was added. Text made of escapes alone
// has none, so "\x41" gives one byte, while "A\x42\67" gives A, B, C and a zero. Empty and null
// text give a single zero.
Result Translate(const char* text) {
  uint8_t out[64];
  std::memset(out, 0xAA, sizeof out);
  const uint16_t n = scru_translate_and_copy_string(text, out);
  return Bytes(out, out + n);
}

// B(out) reads up to the first zero, so the result is right only if the writer terminated its
// text. Each input byte takes two characters here and four in HexToString, which bounds the inputs
// the 64-character buffers can hold.
Result HexToAscii(const Bytes& in) {
  char out[64];
  scru_hex_2_ascii(in.data(), static_cast<int>(in.size()), out);
  return B(out);
}
Result HexToString(const Bytes& in) {
  char out[64];
  scru_hex_2_string(in.data(), static_cast<int>(in.size()), out);
  return B(out);
}
Result BdaToAscii(const Bytes& in) {
  // Twelve digits and the terminator.
  char out[13];
  scru_bdaddr_2_ascii(in.data(), out);
  return B(out);
}
Result Flip(const Bytes& in) {
  uint8_t out[6];
  scru_flip_bda(out, in.data());
  return Bytes(out, out + 6);
}

// Holds the conversion as a callable so that functions with different signatures fit one table. In
// want, nullopt means refused, while an empty byte list means accepted with no output.
struct Vector {
  const char* what;
  std::function<Result()> run;
  Result want;
};

TEST(ScruTest, ConversionVectors) {
  // The size argument limits what is stored, not how much text is accepted: "123456789" with size
  // 4 drops the leading digit and keeps 0x23456789. An odd digit count in the pairs converter
  // fills the high half of the last byte, so "ABC" ends in 0xC0. In the escapes, at most two
  // decimal digits are taken, so "\255" is byte 25 followed by the character 5.
  const Vector vectors[] = {
      // Hexadecimal text to a number of 1, 2 or 4 bytes.
      {"uint 1F size 1", [] { return Uint("1F", 1); }, B({0x1F})},
      {"uint lower case", [] { return Uint("aB", 1); }, B({0xAB})},
      {"uint 123 size 1 keeps the low byte", [] { return Uint("123", 1); }, B({0x23})},
      {"uint 123 size 2", [] { return Uint("123", 2); }, B({0x01, 0x23})},
      {"uint DEADbeef size 4", [] { return Uint("DEADbeef", 4); }, B({0xDE, 0xAD, 0xBE, 0xEF})},
      {"uint nine digits size 4", [] { return Uint("123456789", 4); }, B({0x23, 0x45, 0x67, 0x89})},
      {"uint empty text", [] { return Uint("", 1); }, B({0x00})},
      {"uint null text", [] { return Uint(nullptr, 2); }, B({0x00, 0x00})},
      {"uint size 3 stores nothing", [] { return Uint("12", 3); }, std::nullopt},
      {"uint non-hex digit", [] { return Uint("1G", 1); }, std::nullopt},
      {"uint leading blank", [] { return Uint(" 5", 1); }, std::nullopt},
      {"uint 0x prefix", [] { return Uint("0x10", 1); }, std::nullopt},
      {"uint sign", [] { return Uint("-1", 1); }, std::nullopt},
      // Device addresses: exactly 12 digits.
      {"bdaddr", [] { return Bda("0011AABBCCDD"); }, B({0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD})},
      {"bdaddr lower case", [] { return Bda("0011aabbccdd"); }, B({0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD})},
      {"bdaddr 11 digits", [] { return Bda("0011AABBCCD"); }, std::nullopt},
      {"bdaddr 13 digits", [] { return Bda("0011AABBCCDDE"); }, std::nullopt},
      {"bdaddr with colons", [] { return Bda("00:11:22:33:44:55"); }, std::nullopt},
      {"bdaddr non-hex digit", [] { return Bda("0011AABBCCDG"); }, std::nullopt},
      {"bdaddr empty", [] { return Bda(""); }, std::nullopt},
      {"bdaddr null", [] { return Bda(nullptr); }, std::nullopt},
      // Class of device: exactly 6 digits.
      {"dev class", [] { return DevClass("5A020C"); }, B({0x5A, 0x02, 0x0C})},
      {"dev class 4 digits", [] { return DevClass("5A02"); }, std::nullopt},
      {"dev class non-hex digit", [] { return DevClass("5A020Z"); }, std::nullopt},
      // Pairs of digits to bytes.
      {"hex ABC max 10", [] { return Hex("ABC", 10); }, B({0xAB, 0xC0})},
      {"hex stops at max", [] { return Hex("010203", 2); }, B({0x01, 0x02})},
      {"hex reads only up to max", [] { return Hex("01zz", 1); }, B({0x01})},
      {"hex empty", [] { return Hex("", 5); }, B({})},
      {"hex null", [] { return Hex(nullptr, 5); }, B({})},
      {"hex max 0", [] { return Hex("AB", 0); }, B({})},
      {"hex max negative", [] { return Hex("AB", -1); }, B({})},
      {"hex non-hex digit", [] { return Hex("A?", 4); }, B({})},
      // Escapes.
      {"translate mixed", [] { return Translate("A\\x42\\67"); }, B({'A', 'B', 'C', 0})},
      {"translate one escape only", [] { return Translate("\\x41"); }, B({'A'})},
      {"translate one hex digit", [] { return Translate("\\7\\x7"); }, B({7, 7})},
      {"translate two decimal digits at most", [] { return Translate("\\255"); }, B({25, '5', 0})},
      {"translate upper-case X", [] { return Translate("\\X4a"); }, B({0x4A})},
      {"translate unknown escape", [] { return Translate("\\q"); }, B({'\\', 'q', 0})},
      {"translate x without digit", [] { return Translate("\\xZY"); }, B({'\\', 'x', 'Z', 'Y', 0})},
      {"translate X without digit", [] { return Translate("\\XzY!"); }, B({'\\', 'x', 'z', 'Y', '!', 0})},
      {"translate x without digit at end", [] { return Translate("\\xZ"); }, B({'\\', 'x', 'Z', 0})},
      {"translate backslash at end", [] { return Translate("ab\\"); }, B({'a', 'b', '\\', 0})},
      {"translate x at end", [] { return Translate("\\x"); }, B({'\\', 'x', 0})},
      {"translate empty", [] { return Translate(""); }, B({0})},
      {"translate null", [] { return Translate(nullptr); }, B({0})},
      // Writers.
      {"hex to ascii", [] { return HexToAscii(B({0x01, 0xFE, 0xa0})); }, B("01FEA0")},
      {"hex to ascii empty", [] { return HexToAscii(B({})); }, B("")},
      {"hex to string", [] { return HexToString(B({0x01, 0xFE})); }, B("\\x01\\xFE")},
      {"bdaddr to ascii", [] { return BdaToAscii(B({0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD})); }, B("0011AABBCCDD")},
      {"flip", [] { return Flip(B({1, 2, 3, 4, 5, 6})); }, B({6, 5, 4, 3, 2, 1})},
  };
  // The label is the only thing that tells the rows apart in a failure message, since the loop
  // runs in a single test.
  for (const Vector& v : vectors) EXPECT_EQ(v.run(), v.want) << v.what;
}

// Text of count copies of unit after first.
std::string Repeat(const std::string& first, const std::string& unit, size_t count) {
  std::string t = first;
  for (size_t i = 0; i < count; ++i) t += unit;
  return t;
}

// The result counts in 16 bits: a translation never writes more bytes than
// the result can count, so the result is always the bytes written and an
// overlong text is cut, never wrapped back over the start of the output.
TEST(ScruTest, TranslationOfAnOverlongTextStopsAtTheCountsLimit) {
  struct Case {
    const char* what;
    std::string text;
    uint16_t want_n;  // content bytes plus the terminator, if any
    bool terminated;
  };
  // All three rows end with 65534 content bytes. Plain text adds a terminator and returns 65535;
  // escapes alone add none and return 65534. The last row has 1 + 0xFFFD characters, exactly the
  // content limit, so nothing is cut there.
  const Case cases[] = {
      {"plain text", Repeat("B", "a", 69999), 0xFFFF, true},
      {"escapes only", Repeat("\\x42", "\\x61", 69999), 0xFFFE, false},
      {"plain text that just fits", Repeat("B", "a", 0xFFFD), 0xFFFF, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Large enough for the whole uncut translation, so a write past the limit lands inside the
    // vector and is caught by the marker check below instead of corrupting memory.
    std::vector<uint8_t> out(c.text.size() + 1, 0xAA);
    const uint16_t n = scru_translate_and_copy_string(c.text.c_str(), out.data());
    ASSERT_EQ(n, c.want_n);
    EXPECT_EQ(out[0], 'B');
    // The last counted byte is the terminator for plain text and content for escapes. Byte 0 must
    // still be 'B', which a count that wrapped and restarted at the beginning would have
    // overwritten with 'a'.
    EXPECT_EQ(out[n - 1], c.terminated ? 0 : 'a');
    EXPECT_EQ(out[n - 2], 'a');
    // ASSERT stops at the first stray byte; EXPECT could print thousands of failures for one
    // overrun.
    for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAA) << "byte " << i << " written";
  }
}

TEST(ScruTest, AddressTextRoundTripsAndFlipsInPlace) {
  BD_ADDR a;
  ASSERT_TRUE(scru_ascii_2_bdaddr("43250A0B0C0D", a));
  char text[13];
  scru_bdaddr_2_ascii(a, text);
  EXPECT_STREQ(text, "43250A0B0C0D");
  // Source and destination are the same array, so the function must not overwrite a byte it has
  // yet to read. A plain forward copy would give 0D 0C 0B 0B 0C 0D.
  scru_flip_bda(a, a);
  const BD_ADDR flipped = {0x0D, 0x0C, 0x0B, 0x0A, 0x25, 0x43};
  EXPECT_EQ(0, std::memcmp(a, flipped, 6));
}

TEST(ScruTest, FlowControlEventIsCommandCompleteWithOpcodeZero) {
  struct Case {
    const char* what;
    uint16_t event;
    uint16_t offset;
    Bytes payload;
    BOOLEAN want;
  };
  // The opcode sits in payload bytes 3 and 4, low byte first, so 0x0C03 appears as 03 0C. Both the
  // event field and the opcode must match, and a four-byte payload is refused because half the
  // opcode is absent.
  const Case cases[] = {
      {"credit update", 0x000E, 0,
       B({0x0E,          // event code: Command Complete
          0x03,          // parameter length
          0x01,          // command packets allowed
          0x00, 0x00}),  // opcode 0x0000 (no command)
       TRUE},
      {"credit update behind headroom", 0x000E, 4, B({0x0E, 0x03, 0x05, 0x00, 0x00}), TRUE},
      {"completion of HCI Reset", 0x000E, 0,
       B({0x0E, 0x04, 0x01,
          0x03, 0x0C,  // opcode 0x0C03
          0x00}),      // status
       FALSE},
      {"other message class", 0x1000, 0, B({0x0E, 0x03, 0x01, 0x00, 0x00}), FALSE},
      {"opcode cut off", 0x000E, 0, B({0x0E, 0x03, 0x01, 0x00}), FALSE},
      {"empty", 0x000E, 0, B({}), FALSE},
  };
  for (const Case& c : cases) {
    // The header is overlaid on raw bytes, so the array needs BT_HDR's alignment. The 32 extra
    // bytes hold the offset and the payload together.
    alignas(BT_HDR) uint8_t storage[sizeof(BT_HDR) + 32];
    std::memset(storage, 0, sizeof storage);  // bytes past len are zero: a reader past the end would see opcode 0
    auto* hdr = reinterpret_cast<BT_HDR*>(storage);
    hdr->event = c.event;
    // Must be set before the payload is copied, because bt_hdr_payload is given nothing but the
    // header to find the place.
    hdr->offset = c.offset;
    hdr->len = static_cast<uint16_t>(c.payload.size());
    if (!c.payload.empty()) std::memcpy(bt_hdr_payload(hdr), c.payload.data(), c.payload.size());
    EXPECT_EQ(scru_hci_flow_control_event(hdr), c.want) << c.what;
  }
  EXPECT_FALSE(scru_hci_flow_control_event(nullptr));
}

// Uses a recorder of its own without ConfigTest, since dumping needs no property store. The
// recorder is a member, so each test starts with no lines.
class DumpTest : public ::testing::Test {
 protected:
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& l : log_.Lines()) {
      // Priority and missing tag are checked here for each dumped line, so the tests need to
      // compare only the text.
      EXPECT_EQ(l.prio, ANDROID_LOG_DEBUG);
      EXPECT_FALSE(l.has_tag);
      out.push_back(l.text);
    }
    return out;
  }
  cfg_test::LogRecorder log_;
};

// Twenty bytes make a row of 16 and a row of 4. The short row is padded by 12 missing bytes at
// three characters each, which keeps the text column aligned. Bytes 0x01, 0x1F, 0x7F and 0xFF
// print as dots, while 0x20 and 0x7E print as themselves.
TEST_F(DumpTest, TwentyBytesGiveHeaderFullRowAndPaddedRow) {
  const uint8_t data[20] = {'H', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r',
                            'l', 'd', '!', 0x01, 0x7F, 0x20, 'A', 0x1F, 0x7E, 0xFF};
  dumpbin(data, 20);
  const std::vector<std::string> want = {
      "      00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ",
      "0000: 48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 01 7f 20 Hello, world!.. ",
      "0010: 41 1f 7e ff " + std::string(12 * 3, ' ') + "A.~.",
  };
  EXPECT_EQ(Texts(), want);
}

TEST_F(DumpTest, NothingForEmptyInputAndTitleOnlyWhenGiven) {
  const uint8_t one[1] = {0xAB};
  dumpbin(one, 0);
  dumpbin(one, -3);
  EXPECT_TRUE(Texts().empty());

  scru_dump_hex(one, "", 1);
  scru_dump_hex(one, nullptr, 1);
  scru_dump_hex(one, "title", 1);
  const std::string header = "      00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ";
  const std::string row = "0000: ab " + std::string(15 * 3, ' ') + ".";
  // An empty title and a null title both add no line, so the three calls give 2 + 2 + 3 lines. The
  // header is repeated for each call.
  const std::vector<std::string> want = {header, row, header, row, "title", header, row};
  EXPECT_EQ(Texts(), want);
}

TEST_F(DumpTest, OffsetsWrapAt65536) {
  std::vector<uint8_t> data(65536 + 16, 'z');
  dumpbin(data.data(), static_cast<int>(data.size()));
  const auto lines = Texts();
  // One header and 65552 / 16 = 4097 rows. Row k is at index k + 1, so index 4096 has offset 4095
  // * 16 = 0xfff0 and index 4097 is the first past the four-digit range. ASSERT also protects the
  // indexing below.
  ASSERT_EQ(lines.size(), 1u + 4097u);
  EXPECT_EQ(lines[4096].substr(0, 6), "fff0: ");
  EXPECT_EQ(lines[4097].substr(0, 6), "0000: ");
}

}  // namespace
