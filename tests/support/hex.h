// Lowercase hex of bytes for test expectations and failure messages, in the
// two forms the tests compare against: joined ("0a1b") and spaced ("0a 1b").
// Header only, so that any test (unit, rig or fuzz) can use it without a
// library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zml::test {

// Joined: two digits a byte, no separators.
inline std::string HexString(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 0x0F];
  }
  return s;
}
inline std::string HexString(const std::vector<uint8_t>& b) { return HexString(b.data(), b.size()); }
inline std::string HexString(std::string_view bytes) {
  return HexString(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Spaced: two digits a byte, one space between bytes.
inline std::string HexSpaced(const uint8_t* p, size_t n) {
  std::string s = HexString(p, n), out;
  out.reserve(n ? 3 * n - 1 : 0);
  for (size_t i = 0; i < s.size(); i += 2) {
    if (i) out += ' ';
    out.append(s, i, 2);
  }
  return out;
}
inline std::string HexSpaced(const std::vector<uint8_t>& b) { return HexSpaced(b.data(), b.size()); }

}  // namespace zml::test
