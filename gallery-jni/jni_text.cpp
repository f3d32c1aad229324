/*
 * Converts bytes to modified UTF-8 in one forward pass, choosing a branch by the lead byte and
 * checking that continuation bytes lie within len before reading them. A byte that fits no branch
 * is replaced alone, so scanning resumes at the very next byte.
 */
#include "gallery-jni/jni_text.h"

#include <cstdint>

namespace vistrel {
namespace {

bool put3(uint32_t c, StringT* out) {
  const char b[3] = {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
  return out->add(b, 3);
}

bool cont(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool to_modified_utf8(const char* text, size_t len, StringT* out) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  size_t i = 0;
  while (i < len) {
    const uint8_t b = p[i];
    if (b == 0) {
      if (!out->add("\xC0\x80", 2)) return false;
      ++i;
    } else if (b < 0x80) {
      size_t j = i;
      while (j < len && p[j] != 0 && p[j] < 0x80) ++j;
      if (!out->add(text + i, long(j - i))) return false;
      i = j;
    } else if (b >= 0xC2 && b <= 0xDF && i + 1 < len && cont(p[i + 1])) {
      if (!out->add(text + i, 2)) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF && i + 2 < len && cont(p[i + 1]) && cont(p[i + 2]) &&
               !(b == 0xE0 && p[i + 1] < 0xA0)) {
      // Surrogates already encoded as three bytes pass through, since modified UTF-8 uses that
      // form; E0 followed by a byte below A0 is overlong and is replaced.
      if (!out->add(text + i, 3)) return false;
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4 && i + 3 < len && cont(p[i + 1]) && cont(p[i + 2]) && cont(p[i + 3]) &&
               !(b == 0xF0 && p[i + 1] < 0x90) && !(b == 0xF4 && p[i + 1] >= 0x90)) {
      const uint32_t c = (uint32_t(b & 0x07) << 18) | (uint32_t(p[i + 1] & 0x3F) << 12) |
                         (uint32_t(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
      // F0 9F 98 80 gives c = 0x1F600 and v = 0xF600, so D83D and DE00 are written, six bytes in
      // all.
      const uint32_t v = c - 0x10000;
      if (!put3(0xD800 | (v >> 10), out) || !put3(0xDC00 | (v & 0x3FF), out)) return false;
      i += 4;
    } else {
      if (!put3(0xFFFD, out)) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace vistrel
