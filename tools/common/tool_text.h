// Text helpers the tools share (the chip model, zmlctl, the stack driver,
// the sandbox's programs): the word splitter of their command lines, the
// number reader of their arguments and the hex formatter of their logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zml::tools {

struct WordRules {
  bool quotes = false;    // "quoted text" is one word; an unterminated quote gives the one word "\"unterminated"
  bool comments = false;  // '#' at the start of a word ends the line
};

// The words of a line, separated by white space (space, tab, CR, LF, VT, FF).
std::vector<std::string> split_words(const std::string& line, WordRules rules = {});

// The base of a number that is hexadecimal with 0x and decimal otherwise
// (base 0 reads as strtol does: 0x hexadecimal, a leading 0 octal, else
// decimal).
constexpr int kDecimalOrHex = -1;

enum class NumberRead { kOk, kNotNumber, kOutOfRange };

// A number in [lo, hi] written in base; the whole text must be the number
// (leading white space and a sign aside: a tool that refuses signs checks
// for them first). *out is set only when it is kOk.
NumberRead read_number_as(const std::string& s, int64_t lo, int64_t hi, int64_t* out, int base = 10);

// The same, whether it read.
inline bool read_number(const std::string& s, int64_t lo, int64_t hi, int64_t* out, int base = 10) {
  return read_number_as(s, lo, hi, out, base) == NumberRead::kOk;
}

// The same into any integer type, the range within that type.
template <typename T>
bool read_number(const std::string& s, int64_t lo, int64_t hi, T* out, int base = 10) {
  int64_t v = 0;
  if (!read_number(s, lo, hi, &v, base)) return false;
  *out = static_cast<T>(v);
  return true;
}

// Two hex digits a byte, sep between bytes ("0a 1b" by default).
std::string hex_bytes(const uint8_t* p, size_t n, const char* sep = " ", bool upper = false);

}  // namespace zml::tools
