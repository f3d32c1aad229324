/*
 * Runs a decoder on a frame in guarded memory, collects the lines it writes and compares them with
 * the expected ones. A table row goes either through Decode and SameLines for an exact match, or
 * to the shared harness, which repeats the call on shortened frames. The other functions build
 * input bytes and expected lines; they keep no state, so tables can combine them freely.
 */
#include "tests/unit/decoders_up/log_capture.h"

#include <cstdio>

namespace decoders_up_test {

std::vector<std::string> Decode(const Bytes& bytes, const Call& call, uint16_t layer_specific) {
  zml::test::GuardedFrame frame(bytes, 0, layer_specific);
  zml::test::DecoderLines lines;
  call(frame.hdr());
  return lines.Take();
}

::testing::AssertionResult SameLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // Only the common part is compared first, so the first differing line is reported before a
  // difference in count.
  size_t n = std::min(got.size(), want.size());
  for (size_t i = 0; i < n; ++i) {
    if (got[i] != want[i]) {
      return ::testing::AssertionFailure() << "line " << i << "\n   got: [" << got[i] << "]\n  want: [" << want[i]
                                           << "]";
    }
  }
  if (got.size() != want.size()) {
    auto f = ::testing::AssertionFailure() << "got " << got.size() << " lines, want " << want.size();
    for (size_t i = n; i < got.size(); ++i) f << "\n  extra: [" << got[i] << "]";
    for (size_t i = n; i < want.size(); ++i) f << "\n  missing: [" << want[i] << "]";
    return f;
  }
  return ::testing::AssertionSuccess();
}

void ExpectCases(const std::vector<GoldenCase>& cases) {
  for (const GoldenCase& c : cases) {
    EXPECT_TRUE(SameLines(Decode(c.bytes, c.call, c.layer_specific), c.lines)) << c.name;
  }
}

void ExpectCutsOf(const std::vector<GoldenCase>& cases, const zml::test::CutRules& rules) {
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Call call = c.call;
    const uint16_t ls = c.layer_specific;
    zml::test::ExpectEveryCutStaysInside(
        [call, ls](zml::test::GuardedFrame& f) {
          // The harness makes the frames itself, so the field is set on each one before the
          // decoder sees it.
          f.hdr()->layer_specific = ls;
          call(f.hdr());
        },
        c.bytes, rules);
  }
}

std::string F(const std::string& label, const std::string& value) {
  // Labels of up to 60 characters fit with the separator; the value is appended outside the buffer
  // and is not limited by it.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%40s : ", label.c_str());
  return buf + value;
}

// 41 blanks and ": " put the text in the column where F puts its value.
std::string C(const std::string& text) { return std::string(41, ' ') + ": " + text; }

std::string R(int width, const std::string& text) {
  // The width is a minimum, so longer text is kept, up to 255 characters.
  char buf[256];
  std::snprintf(buf, sizeof buf, "%*s", width, text.c_str());
  return buf;
}

std::vector<std::string> Dump(const std::string& title, const Bytes& bytes) {
  std::vector<std::string> out;
  if (!title.empty()) out.push_back(title);
  if (bytes.empty()) return out;
  std::string head = "      ";
  char buf[16];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(buf, sizeof buf, "%02x ", i);
    head += buf;
  }
  out.push_back(head);
  for (size_t row = 0; row < bytes.size(); row += 16) {
    std::snprintf(buf, sizeof buf, "%04x: ", static_cast<unsigned>(row));
    std::string line = buf;
    std::string chars;
    for (size_t i = 0; i < 16; ++i) {
      if (row + i < bytes.size()) {
        std::snprintf(buf, sizeof buf, "%02x ", bytes[row + i]);
        line += buf;
        uint8_t b = bytes[row + i];
        chars += (b < 0x20 || b > 0x7E) ? '.' : static_cast<char>(b);
      } else {
        // Blanks for missing bytes keep the characters of a short last row aligned.
        line += "   ";
      }
    }
    out.push_back(line + chars);
  }
  return out;
}

std::vector<std::string> Lines(std::initializer_list<std::vector<std::string>> groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.insert(out.end(), g.begin(), g.end());
  return out;
}

Bytes Seq(size_t n, uint8_t first) {
  Bytes out;
  // The cast wraps: Seq(3, 0xFF) gives FF 00 01.
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(first + i));
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    for (uint8_t b : p) out.push_back(b);
  }
  return out;
}

}  // namespace decoders_up_test
