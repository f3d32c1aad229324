// The shared line forms of the decoders, their bounded cursor, and the
// golden-log harness itself (that it catches a read past the frame, an
// unclosed bracket and a line the whole frame does not print).
#include "decoders/disp_line.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/decoder_golden.h"

namespace {

using zml::test::DecoderLines;
using zml::test::GuardedFrame;
using zml::test::HexBytes;

// Each byte equals its own index, so a printed value shows the offset it was read from. The 34
// bytes make two full rows of 16 and a third row of 2.
const uint8_t kBytes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
                          0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
                          0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21};

// Builds the expected left part of a line: the text right-aligned in 40 columns, then " : ".
// "Reason" has 6 letters and so gets 34 spaces in front. The text may be at most 40 characters,
// since the unsigned subtraction would wrap beyond that.
std::string Label(const char* text) {
  std::string s(40 - std::string(text).size(), ' ');
  return s + text + " : ";
}

// One printing call and the exact lines it must give. An empty list means the call must print
// nothing at all.
struct FormCase {
  const char* name;
  std::function<void()> print;
  std::vector<std::string> lines;
};

// Expected values are written out by hand rather than computed. The signed byte 0xC4 is 196 - 256
// = -60, an address starting at kBytes + 1 comes out last byte first, and the labels of later rows
// are hexadecimal counts: 16 bytes shown gives "10", 32 gives "20".
TEST(DispLine, SharedFormsPrintAsTheConventionsGive) {
  const std::vector<FormCase> cases = {
      {"u8", [] { disp::u8_line("Reason", 0x13); }, {Label("Reason") + "19 (0x13)"}},
      {"s8 negative", [] { disp::s8_line("RSSI", 0xC4); }, {Label("RSSI") + "-60 (0xc4)"}},
      {"u16", [] { disp::u16_line("Connection Handle", 0x0041); }, {Label("Connection Handle") + "65 (0x0041)"}},
      {"u32", [] { disp::u32_line("Token Rate", 0xFFFFFFFF); }, {Label("Token Rate") + "4294967295 (0xffffffff)"}},
      {"text", [] { disp::text_line("Filter Type", "Clear All (0)"); }, {Label("Filter Type") + "Clear All (0)"}},
      {"label only", [] { disp::label_only("Link Key"); }, {Label("Link Key")}},
      {"address reversed", [] { disp::bd_addr_line("BD Addr", kBytes + 1); }, {Label("BD Addr") + "06-05-04-03-02-01"}},
      {"class reversed", [] { disp::class_line("Device Class", kBytes + 1); }, {Label("Device Class") + "03-02-01"}},
      {"value wider than 4 bytes", [] { disp::reversed_line("Event Mask", kBytes, 8); },
       {Label("Event Mask") + "07 06 05 04 03 02 01 00 "}},
      {"no row for an empty array", [] { disp::rows_line("Data", kBytes, 0); }, {}},
      {"one full row", [] { disp::rows_line("Data", kBytes, 16); },
       {Label("Data") + "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "}},
      {"later rows count the bytes shown", [] { disp::rows_line("Data", kBytes, 34); },
       {Label("Data") + "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ",
        Label("10") + "10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f ", Label("20") + "20 21 "}},
      {"later rows labelled 0", [] { disp::rows_line("LMP Features", kBytes, 17, disp::RowLabel::kZero); },
       {Label("LMP Features") + "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ", Label("0") + "10 "}},
      {"continuation", [] { disp::cont("%s", "Enable Sniff Mode"); },
       {std::string(41, ' ') + ": Enable Sniff Mode"}},
      {"bracket", [] { disp::bracket(); }, {"--"}},
      {"built line", [] { disp::LineBuf b; b.label("Packet Type").add("0x%04x", 0x18).add(" ( ").add("DM1 "); b.emit(); },
       {Label("Packet Type") + "0x0018 ( DM1 "}},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderLines lines;
    c.print();
    // Whole vectors are compared, so a missing line, an extra one or a stray trailing space fails
    // the case.
    EXPECT_EQ(c.lines, lines.Take());
  }
}

// Ties the two forms to each other and not just to a literal. The field's colon follows 40 label
// columns and one space, so it sits at index 41, and a continuation has to start with 41 spaces to
// match.
TEST(DispLine, ContinuationColonStandsUnderTheFieldColon) {
  DecoderLines lines;
  disp::u8_line("X", 1);
  disp::cont("%s", "y");
  const auto got = lines.Take();
  // The size is asserted, not expected, because the lines below index both entries and must not
  // run if one is missing.
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(got[0].find(':'), got[1].find(':'));
  EXPECT_EQ(40u, got[0].find(':') - 1);
}

TEST(DispLine, ALineLongerThanTheLogLineIsCutNotOverrun) {
  DecoderLines lines;
  disp::LineBuf b;
  // Offers 400 pieces of 3 characters, 1200 in all, which is more than the buffer takes. The size
  // must stop at exactly kLineMax, and the emitted line must have that same length.
  for (int i = 0; i < 400; ++i) b.add("%02x ", i & 0xFF);
  EXPECT_EQ(disp::kLineMax, b.size());
  b.emit();
  const auto got = lines.Take();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(disp::kLineMax, got[0].size());
}

TEST(DispLine, DumpGoesThroughTheHexDumpRows) {
  DecoderLines lines;
  disp::dump_hex("Data", kBytes, 3);
  const auto got = lines.Take();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("Data", got[0]);
  // Finding the text at position 0 checks only how the row starts, so whatever follows the three
  // bytes is left open. The line between the title and this row is counted but not compared.
  EXPECT_EQ(0u, got[2].find("0000: 00 01 02 "));
}

// Once a field does not fit, the cursor stays short: later fields print nothing and return 0 even
// if bytes remain. The position still grows by each nominal size, here 2 + 2 + 1 = 5, so it can be
// compared with the declared length of 6.
TEST(DispCursor, ShortFieldIsNotPrintedAndTheNominalPositionStillCounts) {
  // declared 6, the buffer holds 3: u16 fits, the next u16 does not.
  const uint8_t b[] = {0x41, 0x00, 0x13};
  DecoderLines lines;
  disp::DispCursor c(b, sizeof b, 6);
  EXPECT_EQ(0x0041, disp::put_u16(c, "Connection Handle"));
  EXPECT_EQ(0, disp::put_u16(c, "Timeout"));
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(0, disp::put_u8(c, "Reason"));  // a byte is left, but the cursor has run short
  EXPECT_EQ(5u, c.pos());
  EXPECT_FALSE(c.at_declared_end());
  EXPECT_EQ((std::vector<std::string>{Label("Connection Handle") + "65 (0x0041)"}), lines.Take());
}

// The declared end counts as reached only when the position equals the declared length and no read
// failed. With 2 bytes available and 4 declared, four reads bring the position to 4, yet the last
// two failed, so the answer is still false.
TEST(DispCursor, LengthCheckCases) {
  const uint8_t b[] = {1, 2, 3, 4};
  struct Case {
    const char* name;
    size_t avail, declared;
    size_t fields;  // bytes of u8 fields read
    bool at_end;
  };
  const Case cases[] = {
      {"exact", 4, 4, 4, true},
      {"fields short of the declared end", 4, 4, 3, false},
      {"fields past the declared end", 4, 3, 4, false},
      {"declared longer than the buffer, fields fill the declared length", 2, 4, 4, false},
      {"declared 0, nothing read", 4, 0, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    disp::DispCursor c(b, k.avail, k.declared);
    uint8_t v;
    // The results are ignored on purpose, as the loop must go on after a failed read for the
    // position to reach the requested count.
    for (size_t i = 0; i < k.fields; ++i) c.u8(v);
    EXPECT_EQ(k.at_end, c.at_declared_end());
    EXPECT_EQ(k.fields, c.pos());
  }
}

// The buffer has 4 bytes but only 2 are declared, so 2 is the limit. take is all or nothing and
// gives null for 3, while take_upto hands out the 2 it has and marks the cursor short.
TEST(DispCursor, BytesBeyondTheDeclaredLengthAreNeverRead) {
  const uint8_t b[] = {1, 2, 3, 4};
  disp::DispCursor c(b, sizeof b, 2);
  EXPECT_EQ(nullptr, c.take(3));
  disp::DispCursor d(b, sizeof b, 2);
  // Starts at a value no correct call could give, so the check below proves that take_upto wrote
  // the count.
  size_t got = 9;
  EXPECT_EQ(b, d.take_upto(4, got));
  EXPECT_EQ(2u, got);
  EXPECT_FALSE(d.ok());
}

// Unlike a numeric field, a short array is still printed as far as it goes: 3 of 20 bytes appear,
// and the position moves on by the full 20.
TEST(DispCursor, ShortByteArrayShowsTheBytesThatAreThere) {
  DecoderLines lines;
  disp::DispCursor c(kBytes, 3, 20);
  disp::put_rows(c, "Association Data Fragment", 20);
  EXPECT_EQ((std::vector<std::string>{Label("Association Data Fragment") + "00 01 02 "}), lines.Take());
  EXPECT_EQ(20u, c.pos());
}

// The frame holds a 16-byte key and one type byte. Comparing every line proves that no key byte
// reaches the log, and the type reading as 7 proves that the cursor skipped exactly 16.
TEST(DispCursor, SecretPrintsItsLabelOnlyAndAdvancesPastIt) {
  const std::vector<uint8_t> b = HexBytes("a1a2a3a4 a5a6a7a8 a9aaabac adaeafb0 07");
  DecoderLines lines;
  disp::DispCursor c(b.data(), b.size());
  disp::put_secret(c, "Link Key", 16);
  disp::put_u8(c, "Key Type");
  const auto got = lines.Take();
  EXPECT_EQ((std::vector<std::string>{Label("Link Key"), Label("Key Type") + "7 (0x07)"}), got);
  EXPECT_TRUE(c.at_declared_end());
}

// The failure messages the code under test reported, without failing this test.
std::vector<std::string> FailuresOf(const std::function<void()>& fn) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // Failures raised here go to results for as long as the reporter lives. Leaving the inner
    // scope puts the normal reporter back before the messages are copied out. Only failures from
    // the calling thread are caught.
    fn();
  }
  std::vector<std::string> out;
  for (int i = 0; i < results.size(); ++i) out.emplace_back(results.GetTestPartResult(i).message());
  return out;
}

// ---------------------------------------------------------------------------
// The harness catches the faults it is there for.

TEST(DecoderGolden, GuardedFrameCatchesAReadOnePastTheFrame) {
  // The threadsafe style runs the test program anew for the death check, so the child does not
  // inherit a copy of threads' locks in an unknown state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<uint8_t> b = {0x03, 0x0c, 0x00};
  // Index len() is the first byte past the payload. The volatile target keeps the compiler from
  // dropping a read whose value is never used.
  EXPECT_DEATH(
      {
        GuardedFrame f(b);
        volatile uint8_t x = f.payload()[f.len()];
        (void)x;
      },
      "");
  GuardedFrame f(b);
  EXPECT_EQ(0x0c, f.payload()[f.len() - 2]);  // the last byte itself is readable
  // Placing the payload against the guard must not cost the header its 8-byte alignment.
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(f.hdr()) % 8);
}

TEST(DecoderGolden, CutRunnerFindsAnUnclosedBracketAndAStrangeLine) {
  // Prints "--" and one line per byte, but forgets the closing bracket when
  // the frame is shorter than 3 bytes, and prints a line of its own at 1.
  auto faulty = [](GuardedFrame& f) {
    disp::bracket();
    for (uint16_t i = 0; i < f.len(); ++i) disp::u8_line("Byte", f.payload()[i]);
    if (f.len() == 1) disp::line("surprise");
    if (f.len() >= 3) disp::bracket();
  };
  const std::vector<std::string> failures = FailuresOf([&] { zml::test::ExpectEveryCutStaysInside(faulty, {1, 2, 3}, {}); });
  EXPECT_EQ(4u, failures.size());  // cuts 0, 1 and 2 unclosed; cut 1 also a strange line
  // The count alone could be reached by other failures, so the messages are searched for both
  // faults. The first text also pins down which cut is named.
  bool unclosed = false, strange = false;
  for (const auto& f : failures) {
    unclosed = unclosed || f.find("cut at 2 of 3 opens a bracket it does not close") != std::string::npos;
    strange = strange || f.find("[surprise]") != std::string::npos;
  }
  EXPECT_TRUE(unclosed);
  EXPECT_TRUE(strange);
  // A decoder that keeps the rules passes.
  auto sound = [](GuardedFrame& f) {
    disp::bracket();
    for (uint16_t i = 0; i < f.len(); ++i) disp::u8_line("Byte", f.payload()[i]);
    disp::bracket();
  };
  // Closing the bracket at every length, including 0, is enough to leave the failure list empty.
  EXPECT_TRUE(FailuresOf([&] { zml::test::ExpectEveryCutStaysInside(sound, {1, 2, 3}, {}); }).empty());
}

// The first table matches and must stay silent. In the second, the byte 06 prints "6 (0x06)"
// against an expected 5, and the macro wants exactly one non-fatal failure whose message contains
// the row's name.
TEST(DecoderGolden, GoldenTableNamesTheRowThatDiffers) {
  auto dec = [](GuardedFrame& f) { disp::u8_line("Byte", f.payload()[0]); };
  zml::test::ExpectGolden(dec, {{"right", "05", {Label("Byte") + "5 (0x05)"}}});
  EXPECT_NONFATAL_FAILURE(zml::test::ExpectGolden(dec, {{"wrong row", "06", {Label("Byte") + "5 (0x05)"}}}),
                          "wrong row");
}

}  // namespace
