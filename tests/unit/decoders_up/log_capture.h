// Helpers of the golden tables of the decoders above HCI, on the shared
// golden-log harness (tests/support/decoder_golden.h): frames given as byte
// vectors built by small protocol helpers, the lines they decode to, and the
// field-line forms to write expected lines with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel/bt_types.h"
#include "tests/support/decoder_golden.h"

namespace decoders_up_test {

using Bytes = std::vector<uint8_t>;
using Call = std::function<void(BT_HDR*)>;

// Runs the call on the bytes in guarded memory (a read past them crashes)
// and returns the lines it wrote.
std::vector<std::string> Decode(const Bytes& bytes, const Call& call, uint16_t layer_specific = 0);

// One golden case: a frame, how it is decoded, and the lines expected.
struct GoldenCase {
  const char* name;
  Bytes bytes;
  Call call;
  std::vector<std::string> lines;
  uint16_t layer_specific = 0;
};

::testing::AssertionResult SameLines(const std::vector<std::string>& got, const std::vector<std::string>& want);

// Every case of the table decodes to its lines.
void ExpectCases(const std::vector<GoldenCase>& cases);

// Every case cut at every length stays inside its bytes and keeps the rules.
void ExpectCutsOf(const std::vector<GoldenCase>& cases, const zml::test::CutRules& rules);

// "%40s : " with the label and the value: a field line.
std::string F(const std::string& label, const std::string& value);
// A continuation line: 41 blanks, ": " and the text.
std::string C(const std::string& text);
// The text right-aligned in width columns.
std::string R(int width, const std::string& text);
// The lines of a hex dump (title line when the title is not empty, the
// column header, then rows of 16 bytes with offset and characters).
std::vector<std::string> Dump(const std::string& title, const Bytes& bytes);
// Lines of several groups one after another.
std::vector<std::string> Lines(std::initializer_list<std::vector<std::string>> groups);
// Bytes 0, 1, 2, ... n - 1 (mod 256) from first.
Bytes Seq(size_t n, uint8_t first = 0);
// Concatenation of byte vectors.
Bytes Cat(std::initializer_list<Bytes> parts);

}  // namespace decoders_up_test
