// Text, address and hex conversions.
#include "main/scru.h"

#include <cstdio>
#include <cstring>

#include "kernel/byte_stream.h"
#include "platform/log.h"

namespace {

// Converts between text and binary values: hexadecimal text to integers, addresses and class
// bytes, bytes back to text, and escape sequences to raw bytes. The text readers check their
// digits before they store a result, and they share one digit decoder, while the writers index the
// digit tables by nibble. No state is kept between calls, so each result depends only on the
// arguments and goes to storage the caller provides. The dump functions build each line in a local
// buffer and send it to the platform log.
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

// Event field of a Command Complete event message.
constexpr uint16_t kHciCommandCompleteEvt = 0x000E;
// Bytes of a Command Complete payload in front of its opcode: event code,
// parameter length, number of HCI command packets (Core v2.1, Vol 2, Part E, 7.7.14).
constexpr size_t kCmdCmplOpcodeOffset = 3;

// The width of the header, the row step and the line buffer all derive from this value.
constexpr int kDumpRowBytes = 16;

// With n of 0 this returns true, so a caller that must refuse empty text has to test the length
// itself.
bool all_hex_digits(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (scru_hex_digit_value(p[i]) < 0) return false;
  return true;
}

// Reads exactly 2 * n hexadecimal digits (and nothing after them) into n bytes.
bool read_hex_bytes_exact(const char* p_ascii, uint8_t* out, size_t n) {
  if (p_ascii == nullptr) return false;
  // The length is compared first, so the digit check and the loop below stay inside the text. An
  // address needs exactly 12 characters, so separators such as colons make it fail.
  if (std::strlen(p_ascii) != 2 * n || !all_hex_digits(p_ascii, 2 * n)) return false;
  // The first digit of each pair is the high nibble: "1F" gives 1 << 4 | 15 = 0x1F.
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>(scru_hex_digit_value(p_ascii[2 * i]) << 4 | scru_hex_digit_value(p_ascii[2 * i + 1]));
  return true;
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int scru_hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Letters continue after the decimal digits: 'A' gives 10 and 'F' gives 15.
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

BOOLEAN scru_ascii_2_uint(const char* p_ascii, uint8_t size, void* p_uint) {
  // The size is checked before any parsing, so the last branch below can only mean 4 bytes.
  if (p_uint == nullptr || (size != 1 && size != 2 && size != 4)) return FALSE;
  uint32_t value = 0;
  if (p_ascii != nullptr) {
    if (!all_hex_digits(p_ascii, std::strlen(p_ascii))) return FALSE;
    // Digits beyond the eighth push the earliest ones out of the 32 bits; no overflow is reported.
    for (const char* p = p_ascii; *p != '\0'; ++p) value = value << 4 | static_cast<uint32_t>(scru_hex_digit_value(*p));
  }
  // A smaller size keeps the low bits: "12345" with size 2 stores 0x2345. The copy goes through
  // memcpy, so p_uint needs no particular alignment, and the bytes land in the host's own order.
  if (size == 1) {
    const uint8_t v = static_cast<uint8_t>(value);
    std::memcpy(p_uint, &v, sizeof v);
  } else if (size == 2) {
    const uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(p_uint, &v, sizeof v);
  } else {
    std::memcpy(p_uint, &value, sizeof value);
  }
  return TRUE;
}

BOOLEAN scru_ascii_2_bdaddr(const char* p_ascii, BD_ADDR bd_addr) {
  uint8_t tmp[BD_ADDR_LEN];
  if (!read_hex_bytes_exact(p_ascii, tmp, BD_ADDR_LEN)) return FALSE;
  std::memcpy(bd_addr, tmp, BD_ADDR_LEN);
  return TRUE;
}

BOOLEAN scru_ascii_2_dev_class(const char* p_ascii, DEV_CLASS dev_class) {
  uint8_t tmp[DEV_CLASS_LEN];
  if (!read_hex_bytes_exact(p_ascii, tmp, DEV_CLASS_LEN)) return FALSE;
  std::memcpy(dev_class, tmp, DEV_CLASS_LEN);
  return TRUE;
}

void scru_bdaddr_2_ascii(const BD_ADDR bd_addr, char* p_ascii) { scru_hex_2_ascii(bd_addr, BD_ADDR_LEN, p_ascii); }

int scru_ascii_2_hex(const char* p_ascii, int max, uint8_t* p_hex) {
  if (max <= 0 || p_ascii == nullptr || p_hex == nullptr) return 0;
  size_t chars = std::strlen(p_ascii);
  // The product is computed in size_t, since doubling a large max could overflow an int.
  const size_t wanted = 2 * static_cast<size_t>(max);
  // Cutting the length before the digit check means that characters past the part to be read
  // cannot make the call fail.
  if (chars > wanted) chars = wanted;
  if (chars == 0 || !all_hex_digits(p_ascii, chars)) return 0;
  int count = 0;
  for (size_t i = 0; i < chars; i += 2) {
    const int hi = scru_hex_digit_value(p_ascii[i]);
    // An odd digit count leaves the last byte without a low digit, and 0 takes its place: "ABC"
    // with max 4 writes AB C0 and returns 2.
    const int lo = (i + 1 < chars) ? scru_hex_digit_value(p_ascii[i + 1]) : 0;
    p_hex[count++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return count;
}

void scru_hex_2_ascii(const uint8_t* p_hex, int n, char* p_ascii) {
  if (p_ascii == nullptr) return;
  int pos = 0;
  // A null p_hex or an n of 0 or less skips the loop, leaving an empty, terminated string.
  for (int i = 0; p_hex != nullptr && i < n; ++i) {
    p_ascii[pos++] = kUpperDigits[p_hex[i] >> 4];
    p_ascii[pos++] = kUpperDigits[p_hex[i] & 0x0F];
  }
  p_ascii[pos] = '\0';
}

void scru_hex_2_string(const uint8_t* p_hex, int n, char* p_ascii) {
  if (p_ascii == nullptr) return;
  int pos = 0;
  for (int i = 0; p_hex != nullptr && i < n; ++i) {
    p_ascii[pos++] = '\\';
    p_ascii[pos++] = 'x';
    p_ascii[pos++] = kUpperDigits[p_hex[i] >> 4];
    p_ascii[pos++] = kUpperDigits[p_hex[i] & 0x0F];
  }
  p_ascii[pos] = '\0';
}

// Walks the text once, with i reading and n counting the bytes written. Translated bytes go
// through put alone, while literal characters go through plain, which also records that a
// terminator is due. So "\x41\x42" yields two bytes and returns 2, but "A\x42" yields 'A', 0x42
// and a terminator and returns 3.
uint16_t scru_translate_and_copy_string(const char* p_text, uint8_t* p_out) {
  if (p_out == nullptr) return 0;
  if (p_text == nullptr || p_text[0] == '\0') {
    p_out[0] = '\0';
    return 1;
  }
  // The result counts the bytes written in 16 bits: the content stops one
  // byte short of that limit, so the terminator always fits and the count
  // never wraps back over the start of the output.
  constexpr size_t kContentMax = UINT16_MAX - 1;
  size_t n = 0;
  bool copied_plain = false;
  auto put = [&](unsigned v) {
    if (n < kContentMax) p_out[n++] = static_cast<uint8_t>(v);
  };
  auto plain = [&](char c) {
    put(static_cast<uint8_t>(c));
    copied_plain = true;
  };

  size_t i = 0;
  while (p_text[i] != '\0' && n < kContentMax) {
    const char c = p_text[i];
    if (c != '\\') {
      plain(c);
      ++i;
      continue;
    }
    const char next = p_text[i + 1];
    if (next == '\0') {  // escape cut off by the end of the text
      plain('\\');
      break;
    }
    // At most two decimal digits belong to the escape: "\101" becomes the byte 10 followed by a
    // literal '1'.
    if (is_decimal_digit(next)) {
      unsigned v = static_cast<unsigned>(next - '0');
      i += 2;
      if (is_decimal_digit(p_text[i])) {
        v = v * 10 + static_cast<unsigned>(p_text[i] - '0');
        ++i;
      }
      put(v % 256);
      continue;
    }
    if (next == 'x' || next == 'X') {
      const char h = p_text[i + 2];
      if (h == '\0') {  // cut off after the x
        plain('\\');
        plain(next);
        break;
      }
      const int hv = scru_hex_digit_value(h);
      if (hv >= 0) {
        unsigned v = static_cast<unsigned>(hv);
        i += 3;
        // This may read the terminator, which is no hexadecimal digit, so "\x4" at the end of the
        // text gives the byte 4 and the loop then ends.
        const int lv = scru_hex_digit_value(p_text[i]);
        if (lv >= 0) {
          v = v << 4 | static_cast<unsigned>(lv);
          ++i;
        }
        put(v);
        continue;
      }
      // No hexadecimal digit: backslash, 'x', that character and the next one as they are.
      plain('\\');
      plain('x');
      plain(h);
      // The fourth character is tested before it is copied, so that i never moves past the
      // terminator.
      if (p_text[i + 3] == '\0') break;
      plain(p_text[i + 3]);
      i += 4;
      continue;
    }
    plain('\\');
    plain(next);
    i += 2;
  }
  // Text made only of translated escapes gets no terminator, so a caller must rely on the returned
  // count rather than on strlen.
  if (copied_plain) p_out[n++] = '\0';
  return static_cast<uint16_t>(n);
}

void scru_flip_bda(BD_ADDR dst, const BD_ADDR src) {
  uint8_t tmp[BD_ADDR_LEN];
  // The reversal goes through a temporary because, with dst equal to src, writing directly would
  // overwrite bytes still to be read.
  for (size_t i = 0; i < BD_ADDR_LEN; ++i) tmp[i] = src[BD_ADDR_LEN - 1 - i];
  std::memcpy(dst, tmp, BD_ADDR_LEN);
}

BOOLEAN scru_hci_flow_control_event(const BT_HDR* p_msg) {
  if (p_msg == nullptr || p_msg->event != kHciCommandCompleteEvt) return FALSE;
  zml::ByteReader r(bt_hdr_payload(p_msg), p_msg->len);
  r.skip(kCmdCmplOpcodeOffset);
  const uint16_t opcode = r.le16();
  // The reader's status is tested along with the opcode, so a payload that ends early is not taken
  // for opcode 0.
  return (r.ok() && opcode == 0) ? TRUE : FALSE;
}

void dumpbin(const uint8_t* p_data, int len) {
  if (p_data == nullptr || len <= 0) return;
  // Offset (6) + 16 columns of 3 + 16 characters + terminator.
  char line[6 + kDumpRowBytes * 3 + kDumpRowBytes + 1];

  int pos = std::snprintf(line, sizeof line, "      ");
  for (int i = 0; i < kDumpRowBytes; ++i) pos += std::snprintf(line + pos, sizeof line - pos, "%02x ", i);
  __android_log_write(ANDROID_LOG_DEBUG, nullptr, line);

  for (int row = 0; row < len; row += kDumpRowBytes) {
    const int in_row = (len - row < kDumpRowBytes) ? len - row : kDumpRowBytes;
    // The offset is masked to four hexadecimal digits to keep the column width fixed; it starts
    // again at 0000 after 65536 bytes.
    pos = std::snprintf(line, sizeof line, "%04x: ", row & 0xFFFF);
    for (int i = 0; i < kDumpRowBytes; ++i) {
      if (i < in_row) {
        const uint8_t b = p_data[row + i];
        line[pos++] = kLowerDigits[b >> 4];
        line[pos++] = kLowerDigits[b & 0x0F];
        line[pos++] = ' ';
      } else {
        // Missing bytes in a short last row are filled with three blanks each, so the character
        // column stays aligned with the rows above.
        line[pos++] = ' ';
        line[pos++] = ' ';
        line[pos++] = ' ';
      }
    }
    for (int i = 0; i < in_row; ++i) {
      const uint8_t b = p_data[row + i];
      // Bytes outside 0x20 to 0x7E are shown as a dot, which keeps control characters, including a
      // zero that would end the line early, out of the text.
      line[pos++] = (b < 0x20 || b > 0x7E) ? '.' : static_cast<char>(b);
    }
    line[pos] = '\0';
    __android_log_write(ANDROID_LOG_DEBUG, nullptr, line);
  }
}

void scru_dump_hex(const uint8_t* p_data, const char* p_title, int len) {
  if (p_title != nullptr && p_title[0] != '\0') __android_log_write(ANDROID_LOG_DEBUG, nullptr, p_title);
  dumpbin(p_data, len);
}
