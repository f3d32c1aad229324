// Text from a peer or a client (a device name, a service name) put into a
// log line: each control character becomes '.', so the text can neither
// start a log line of its own nor send escapes to a terminal. Bytes from
// 0x80 up pass as they are (names are UTF-8). The copy is cut at the first
// NUL, at max_len bytes, or at the storage of N - 1 bytes.
#pragma once

#include <cstddef>

namespace zml {

template <size_t N = 249>
class LogText {
 public:
  explicit LogText(const char* text, size_t max_len = N - 1) {
    size_t n = 0;
    if (text != nullptr) {
      for (; n < max_len && n < N - 1 && text[n] != '\0'; ++n) {
        const unsigned char c = static_cast<unsigned char>(text[n]);
        buf_[n] = (c < 0x20 || c == 0x7F) ? '.' : static_cast<char>(c);
      }
    }
    buf_[n] = '\0';
  }
  const char* c_str() const { return buf_; }

 private:
  char buf_[N];
};

}  // namespace zml
