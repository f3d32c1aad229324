// The tools' shared text helpers, by a table of lines and numbers each tool
// reads: what is one word, what is a number in which base, and a number out
// of range told from text that is no number.
#include "tools/common/tool_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zml::tools {
namespace {

struct SplitCase {
  const char* line;
  WordRules rules;
  std::vector<std::string> words;
};

TEST(ToolText, SplitWordsByWhiteSpaceQuotesAndComments) {
  const SplitCase cases[] = {
      {"", {}, {}},
      {"  power on  ", {}, {"power", "on"}},
      {"a\tb\r\n", {}, {"a", "b"}},                       // a line end is no part of the last word
      {"a \"b c\" d", {}, {"a", "\"b", "c\"", "d"}},      // quotes are plain text without the rule
      {"a \"b c\" d", {.quotes = true}, {"a", "b c", "d"}},
      {"a \"\" d", {.quotes = true}, {"a", "", "d"}},
      {"a \"b", {.quotes = true}, {"\"unterminated"}},
      {"rds on # the rest", {.comments = true}, {"rds", "on"}},
      {"rds o#n", {.comments = true}, {"rds", "o#n"}},    // only at the start of a word
      {"# all", {}, {"#", "all"}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(split_words(c.line, c.rules), c.words) << '"' << c.line << '"';
}

struct NumberCase {
  const char* text;
  int64_t lo, hi;
  int base;
  NumberRead want;
  int64_t value;
};

TEST(ToolText, ReadNumberTellsRangeFromFormatInEachBase) {
  const NumberCase cases[] = {
      {"42", 0, 100, 10, NumberRead::kOk, 42},
      {"101", 0, 100, 10, NumberRead::kOutOfRange, 0},
      {"-24", -24, 0, 10, NumberRead::kOk, -24},
      {"-25", -24, 0, 10, NumberRead::kOutOfRange, 0},
      {"", 0, 100, 10, NumberRead::kNotNumber, 0},
      {"4x", 0, 100, 10, NumberRead::kNotNumber, 0},
      {"0x10", 0, 100, 10, NumberRead::kNotNumber, 0},
      {"ff", 0, 0xFFFF, 16, NumberRead::kOk, 0xFF},
      {"0x10", 0, 100, 0, NumberRead::kOk, 16},
      {"010", 0, 100, 0, NumberRead::kOk, 8},             // strtol's base: a leading 0 is octal
      {"010", 0, 100, kDecimalOrHex, NumberRead::kOk, 10},
      {"0X1f", 0, 100, kDecimalOrHex, NumberRead::kOk, 31},
      {"0x", 0, 100, kDecimalOrHex, NumberRead::kNotNumber, 0},
      {"99999999999999999999", 0, 100, 10, NumberRead::kNotNumber, 0},  // overflow is no number
  };
  for (const NumberCase& c : cases) {
    int64_t v = -1;
    EXPECT_EQ(read_number_as(c.text, c.lo, c.hi, &v, c.base), c.want) << '"' << c.text << "\" base " << c.base;
    EXPECT_EQ(v, c.want == NumberRead::kOk ? c.value : -1) << '"' << c.text << '"';
  }
  uint16_t small = 7;
  EXPECT_TRUE(read_number("0xFFFF", 0, 0xFFFF, &small, 0));
  EXPECT_EQ(small, 0xFFFF);
  EXPECT_FALSE(read_number("0x10000", 0, 0xFFFF, &small, 0));
  EXPECT_EQ(small, 0xFFFF);
}

TEST(ToolText, HexBytesSeparatorAndCase) {
  const uint8_t b[] = {0x0a, 0xb1, 0x00};
  EXPECT_EQ(hex_bytes(b, 3), "0a b1 00");
  EXPECT_EQ(hex_bytes(b, 3, "", true), "0AB100");
  EXPECT_EQ(hex_bytes(b, 0), "");
}

}  // namespace
}  // namespace zml::tools
