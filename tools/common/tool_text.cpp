// The tools' shared text helpers.
#include "tools/common/tool_text.h"

#include <cerrno>
#include <cstdlib>

namespace zml::tools {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::vector<std::string> split_words(const std::string& line, WordRules rules) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    // A '#' inside a word, as in a#b, stays part of it, since this test runs only at a word's
    // start.
    if (i >= line.size() || (rules.comments && line[i] == '#')) break;
    if (rules.quotes && line[i] == '"') {
      // The text after the closing quote starts a new word: "a b"c gives a b and c, and "" gives
      // an empty word.
      const size_t j = line.find('"', i + 1);
      // Words already gathered are dropped. With quotes on, no word read normally can start with a
      // quote, so the marker is unambiguous.
      if (j == std::string::npos) return {"\"unterminated"};
      w.push_back(line.substr(i + 1, j - i - 1));
      i = j + 1;
      continue;
    }
    size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    w.push_back(line.substr(i, j - i));
    i = j;
  }
  return w;
}

NumberRead read_number_as(const std::string& s, int64_t lo, int64_t hi, int64_t* out, int base) {
  if (s.empty()) return NumberRead::kNotNumber;
  // A bare 0x stays decimal and fails at the x, as does -0x10, whose first character is the sign.
  if (base == kDecimalOrHex) base = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? 16 : 10;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, base);
  // A value too big for long long sets errno, so it gives kNotNumber, not kOutOfRange.
  if (errno != 0 || end == s.c_str() || *end != '\0') return NumberRead::kNotNumber;
  if (v < lo || v > hi) return NumberRead::kOutOfRange;
  *out = v;
  return NumberRead::kOk;
}

std::string hex_bytes(const uint8_t* p, size_t n, const char* sep, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += sep;
    s += digits[p[i] >> 4];
    s += digits[p[i] & 0x0F];
  }
  return s;
}

}  // namespace zml::tools
