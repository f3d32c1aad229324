// UTF-8 (RFC 3629) to and from UTF-16 with surrogate pairs, into fixed
// output capacities, and the plain Latin-1 copies.
#include "stack/obex/obx_api.h"

namespace {

// Lead-byte marks by sequence length 1..4 (entry 0 unused).
constexpr uint8_t utfc_8_first_byte[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
// Sequence length by the top four bits of a lead byte; 0: a continuation
// byte, which cannot start a sequence.
constexpr uint8_t utfc_8_seq_len[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
// Subtracted after accumulating 1..4 bytes (sum = sum * 64 + byte).
constexpr uint32_t utfc_8_offset[4] = {0x00000000, 0x00003080, 0x000E2080, 0x03C82080};

constexpr uint32_t kSurHighStart = 0xD800, kSurHighEnd = 0xDBFF, kSurLowStart = 0xDC00, kSurLowEnd = 0xDFFF;
constexpr uint32_t kSurBase = 0x10000, kMaxLegal = 0x10FFFF;

}  // namespace

uint16_t utfc_8_to_16(uint16_t* p_ucs2, uint16_t ucs2_len, const uint8_t* p_utf8) {
  if (ucs2_len == 0 || !p_ucs2) return 0;
  uint16_t out = 0;
  const uint16_t limit = ucs2_len - 1;  // the terminator always fits
  if (p_utf8) {
    while (*p_utf8 != 0) {
      const uint8_t n = utfc_8_seq_len[*p_utf8 >> 4];
      if (n == 0) {  // stray continuation byte
        ++p_utf8;
        continue;
      }
      // The text must hold all n bytes of the sequence (its terminator ends it).
      bool whole = true;
      for (uint8_t i = 1; i < n; ++i) {
        if (p_utf8[i] == 0) {
          whole = false;
          break;
        }
      }
      if (!whole) break;
      uint32_t v = 0;
      for (uint8_t i = 0; i < n; ++i) v = (v << 6) + p_utf8[i];
      v -= utfc_8_offset[n - 1];
      p_utf8 += n;
      if (v >= kSurHighStart && v <= kSurLowEnd) continue;  // a surrogate written in UTF-8
      if (v <= 0xFFFF) {
        if (out + 1 > limit) break;
        p_ucs2[out++] = static_cast<uint16_t>(v);
      } else if (v < kMaxLegal) {
        if (out + 2 > limit) break;  // a pair is never split
        v -= kSurBase;
        p_ucs2[out++] = static_cast<uint16_t>((v >> 10) + kSurHighStart);
        p_ucs2[out++] = static_cast<uint16_t>((v & 0x3FF) + kSurLowStart);
      }
    }
  }
  p_ucs2[out++] = 0;
  return out;
}

uint16_t utfc_16_to_8(uint8_t* p_utf8, uint16_t utf8_len, const uint16_t* p_ucs2, uint16_t ucs2_len) {
  if (utf8_len == 0 || !p_utf8) return 0;
  uint16_t out = 0;
  const uint16_t limit = utf8_len - 1;
  uint16_t i = 0;
  while (p_ucs2 && i < ucs2_len) {
    uint32_t cp = p_ucs2[i++];
    if (cp >= kSurHighStart && cp <= kSurHighEnd) {
      if (i >= ucs2_len) break;  // the pair's second unit is missing
      const uint32_t low = p_ucs2[i];
      // A high surrogate without its low half is dropped alone: the unit
      // after it is a character of its own and is converted as such.
      if (low < kSurLowStart || low > kSurLowEnd) continue;
      ++i;
      cp = ((cp - kSurHighStart) << 10) + (low - kSurLowStart) + kSurBase;
    }
    if (cp == 0) break;
    const uint8_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (out + n > limit) break;
    for (uint8_t k = n - 1; k > 0; --k) {
      p_utf8[out + k] = static_cast<uint8_t>((cp & 0x3F) | 0x80);
      cp >>= 6;
    }
    p_utf8[out] = static_cast<uint8_t>(cp | utfc_8_first_byte[n]);
    out += n;
  }
  p_utf8[out] = 0;
  return out;
}

uint16_t OBX_CharToWchar(uint16_t* w_str, const char* a_str, uint16_t w_size) {
  if (!w_str || !a_str) return 0;
  uint16_t n = 0;
  while (n < w_size && a_str[n] != 0) {
    w_str[n] = static_cast<uint8_t>(a_str[n]);
    ++n;
  }
  if (n < w_size) w_str[n] = 0;
  return static_cast<uint16_t>(n + 1);
}

void OBX_WcharToChar(char* a_str, const uint16_t* w_str, uint16_t a_size) {
  if (!a_str || !w_str || a_size == 0) return;
  for (uint16_t n = 0; n < a_size; ++n) {
    if (w_str[n] > 0xFF) {
      a_str[0] = 0;  // not Latin-1: the whole text is dropped
      return;
    }
    a_str[n] = static_cast<char>(w_str[n]);
    if (w_str[n] == 0) return;
  }
}
