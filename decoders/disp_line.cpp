// The shared line forms of the protocol decoders and their bounded cursor.
#include "decoders/disp_line.h"

#include <cstdarg>
#include <cstdio>

#include "main/scru.h"
#include "main/trace.h"

namespace disp {

// Both sides are 43: 41 blanks, the colon and a blank against a 40-column label and " : ".
static_assert(kContinuationLen == kLabelWidth + 3, "continuation colon stands under the field colon");
static_assert(kLineMax == SCRLOG_TEXT_MAX, "a line is what ScrLog writes after its prefix");

namespace {

// Control characters become "." before a line is written, as the HCI
// decoders do with a peer's name: text from a peer (service names,
// attribute values, media titles) holding a line end or an escape must not
// start a log line of its own or change the terminal.
void scrub(char* s) {
  for (; *s != '\0'; ++s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters.
    // The cast keeps UTF-8 text intact.
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c < 0x20 || c == 0x7F) *s = '.';
  }
}

// The 0 says that the arguments come as a va_list, so the compiler checks the format string alone.
void vline(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
void vline(const char* fmt, va_list ap) {
  char buf[kLineMax + 1];
  // After a formatting error the buffer's content is not reliable, so an empty line is written.
  if (std::vsnprintf(buf, sizeof buf, fmt, ap) < 0) buf[0] = '\0';
  scrub(buf);
  // The text goes in as an argument, never as the format, so a "%" in it is printed as it is.
  ScrLog(0, "%s", buf);
}

}  // namespace

// ---------------------------------------------------------------------------
// LineBuf

LineBuf& LineBuf::add(const char* fmt, ...) {
  if (len_ >= kLineMax) return *this;
  va_list ap;
  va_start(ap, fmt);
  // The result is the length the whole text would have had. With 1000 characters in the buffer and
  // 20 to add, 10 are written and len_ is cut back from 1020 to 1010. A negative result leaves
  // len_ as it was.
  const int n = std::vsnprintf(buf_ + len_, sizeof buf_ - len_, fmt, ap);
  va_end(ap);
  if (n > 0) {
    len_ += static_cast<size_t>(n);
    if (len_ > kLineMax) len_ = kLineMax;  // vsnprintf cut it and terminated it there
  }
  return *this;
}

// The width is a minimum: a label of more than 40 characters is printed in full and moves the
// colon to the right.
LineBuf& LineBuf::label(const char* label) { return add("%*s : ", kLabelWidth, label != nullptr ? label : ""); }

LineBuf& LineBuf::cont() { return add("%s", kContinuation); }

void LineBuf::emit() {
  // Scrubbing happens here and not in add, so c_str() returns the text as it was added.
  scrub(buf_);
  ScrLog(0, "%s", buf_);
  len_ = 0;
  buf_[0] = '\0';
}

// ---------------------------------------------------------------------------
// Whole lines

void line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vline(fmt, ap);
  va_end(ap);
}

void bracket() { ScrLog(0, "--"); }

void field(const char* label, const char* fmt, ...) {
  LineBuf b;
  b.label(label);
  // A va_list cannot be passed on to add, which takes its arguments directly, so the value is
  // formatted here first. After the 43 columns of the label, 967 characters of it fit on the line.
  char value[kLineMax + 1];
  va_list ap;
  va_start(ap, fmt);
  if (std::vsnprintf(value, sizeof value, fmt, ap) < 0) value[0] = '\0';
  va_end(ap);
  b.add("%s", value);
  b.emit();
}

void cont(const char* fmt, ...) {
  LineBuf b;
  b.cont();
  char value[kLineMax + 1];
  va_list ap;
  va_start(ap, fmt);
  if (std::vsnprintf(value, sizeof value, fmt, ap) < 0) value[0] = '\0';
  va_end(ap);
  b.add("%s", value);
  b.emit();
}

// The temporary lives until the end of the full expression, so emit still has a valid buffer.
void label_only(const char* label) { LineBuf().label(label).emit(); }

void u8_line(const char* label, uint8_t v) { field(label, "%u (0x%02x)", v, v); }

// The cast shows the byte as signed: 0xFF prints as "-1 (0xff)".
void s8_line(const char* label, uint8_t v) { field(label, "%d (0x%02x)", static_cast<int8_t>(v), v); }

void u16_line(const char* label, uint16_t v) { field(label, "%u (0x%04x)", v, v); }

void u32_line(const char* label, uint32_t v) { field(label, "%u (0x%08x)", v, v); }

void text_line(const char* label, const char* text) { field(label, "%s", text != nullptr ? text : ""); }

void rows_line(const char* label, const uint8_t* p, size_t n, RowLabel later) {
  if (p == nullptr) return;
  // 20 bytes make two rows: the label with 16 bytes, then the row at offset 16, labelled "10" or
  // "0", with the last 4.
  for (size_t row = 0; row < n; row += kRowBytes) {
    LineBuf b;
    if (row == 0) {
      b.label(label);
    } else if (later == RowLabel::kCount) {
      char shown[16];
      std::snprintf(shown, sizeof shown, "%02X", static_cast<unsigned>(row));
      b.label(shown);
    } else {
      b.label("0");
    }
    const size_t end = n - row < kRowBytes ? n : row + kRowBytes;
    for (size_t i = row; i < end; ++i) b.add("%02x ", p[i]);
    b.emit();
  }
}

void reversed_line(const char* label, const uint8_t* p, size_t n) {
  if (p == nullptr) return;
  LineBuf b;
  b.label(label);
  // i runs from n down to 1 and indexes i - 1, because an unsigned counter could not go below 0 to
  // end the loop. Bytes 01 02 03 print as "03 02 01".
  for (size_t i = n; i > 0; --i) b.add("%02x ", p[i - 1]);
  b.emit();
}

void bd_addr_line(const char* label, const uint8_t* p) {
  if (p == nullptr) return;
  field(label, "%02x-%02x-%02x-%02x-%02x-%02x", p[5], p[4], p[3], p[2], p[1], p[0]);
}

void class_line(const char* label, const uint8_t* p) {
  if (p == nullptr) return;
  field(label, "%02x-%02x-%02x", p[2], p[1], p[0]);
}

void dump_hex(const char* title, const uint8_t* p, size_t n) {
  // scru_dump_hex counts in an int; a frame never holds more than 64 KiB.
  const int len = n > 0xFFFF ? 0xFFFF : static_cast<int>(n);
  // A null pointer goes along with a length of 0, whatever n says.
  scru_dump_hex(p, title, p != nullptr ? len : 0);
}

// ---------------------------------------------------------------------------
// DispCursor

bool DispCursor::u8(uint8_t& v) {
  // The position moves before the read and also when the read fails, since it counts the bytes
  // asked for.
  pos_ += 1;
  v = r_.u8();
  return r_.ok();
}

bool DispCursor::le16(uint16_t& v) {
  pos_ += 2;
  v = r_.le16();
  return r_.ok();
}

bool DispCursor::le32(uint32_t& v) {
  pos_ += 4;
  v = r_.le32();
  return r_.ok();
}

const uint8_t* DispCursor::take(size_t n) {
  pos_ += n;
  return r_.view(n);
}

const uint8_t* DispCursor::take_upto(size_t n, size_t& got) {
  // The full n is counted even when fewer bytes are there: asking for 20 with 8 left gives got 8
  // and moves the position by 20.
  pos_ += n;
  got = 0;
  if (!r_.ok()) return nullptr;
  if (r_.remaining() >= n) {
    got = n;
    return r_.view(n);
  }
  got = r_.remaining();
  // The rest has to be fetched before fail(), after which the reader gives nothing more.
  const uint8_t* p = r_.view(got);
  r_.fail();
  return p;
}

// ---------------------------------------------------------------------------
// Field formatters

uint8_t put_u8(DispCursor& c, const char* label) {
  // Starts at 0, and a short field leaves it 0, so a count or length that is missing reads as
  // none.
  uint8_t v = 0;
  if (c.u8(v)) u8_line(label, v);
  return v;
}

uint8_t put_s8(DispCursor& c, const char* label) {
  uint8_t v = 0;
  if (c.u8(v)) s8_line(label, v);
  return v;
}

uint16_t put_u16(DispCursor& c, const char* label) {
  uint16_t v = 0;
  if (c.le16(v)) u16_line(label, v);
  return v;
}

uint32_t put_u32(DispCursor& c, const char* label) {
  uint32_t v = 0;
  if (c.le32(v)) u32_line(label, v);
  return v;
}

// On a short frame take returns null, for which bd_addr_line prints nothing; put_class and
// put_reversed rely on the same test.
void put_bd_addr(DispCursor& c, const char* label) { bd_addr_line(label, c.take(6)); }

void put_class(DispCursor& c, const char* label) { class_line(label, c.take(3)); }

void put_rows(DispCursor& c, const char* label, size_t n, RowLabel later) {
  size_t got = 0;
  const uint8_t* p = c.take_upto(n, got);
  // After an earlier failure p is null and got is 0, so no row is printed.
  rows_line(label, p, got, later);
}

void put_reversed(DispCursor& c, const char* label, size_t n) { reversed_line(label, c.take(n), n); }

void put_secret(DispCursor& c, const char* label, size_t n) {
  // The bytes are passed over and the pointer is only compared. A field of 0 bytes still gets its
  // label, provided no earlier field ran short.
  if (c.take(n) != nullptr || (n == 0 && c.ok())) label_only(label);
}

}  // namespace disp
