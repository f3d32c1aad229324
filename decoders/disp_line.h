// The line formatter every protocol decoder writes through: one bounded
// cursor over the frame, and the shared line forms (field lines with their
// label right-aligned in 40 columns, continuation lines, byte rows, reversed
// multi-byte values, addresses, the frame bracket, the hex dump).
//
// Output: each line is formatted into a buffer on the caller's stack and
// written with one ScrLog call (INFO priority, untagged, local-time prefix);
// dumps go through scru_dump_hex (DEBUG priority). Nothing here allocates or
// keeps state, so decoders may run on any thread at once. Tests read the
// lines through the handset log's sink (tests/support/decoder_golden.h).
//
// Reading: a decoder reads every field through a DispCursor. The cursor
// reads only the bytes the caller's buffer holds and the frame's own length
// field allows; a field that would run past them is not printed (a byte array
// shows the bytes that are there) and every later field is not read either.
// The cursor still counts the nominal size of every field it was asked for,
// so the final length check ("position reached against the end the length
// field gives") works as it does on a whole frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/byte_stream.h"

namespace disp {

// Column of the colon in field lines: labels are right-aligned in 40 columns.
inline constexpr int kLabelWidth = 40;
// Prefix of a continuation line: 41 blanks, ":" and a blank, so that its
// colon stands under the colon of the field lines.
inline constexpr const char kContinuation[] = "                                         : ";
inline constexpr size_t kContinuationLen = sizeof kContinuation - 1;
// Bytes per row of a labelled byte array.
inline constexpr size_t kRowBytes = 16;
// Longest text of one line (what ScrLog writes after its time prefix).
inline constexpr size_t kLineMax = 1010;

// ---------------------------------------------------------------------------
// One line built part after part, cut (never overrun) at kLineMax.
class LineBuf {
 public:
  LineBuf() { buf_[0] = '\0'; }
  LineBuf(const LineBuf&) = delete;
  LineBuf& operator=(const LineBuf&) = delete;

  // Appends formatted text; what does not fit is dropped.
  LineBuf& add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Starts a field line: the label right-aligned in 40 columns and " : ".
  LineBuf& label(const char* label);
  // Starts a continuation line (kContinuation).
  LineBuf& cont();
  const char* c_str() const { return buf_; }
  size_t size() const { return len_; }
  // Writes the line and empties the buffer.
  void emit();

 private:
  char buf_[kLineMax + 1];
  size_t len_ = 0;
};

// Writes one whole line.
void line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The frame bracket "--", first and last line of a bracketed frame.
void bracket();
// "%40s : " and the formatted value.
void field(const char* label, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A continuation line: kContinuation and the formatted text.
void cont(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The label line of a secret or of a field whose value is not shown: "%40s : ".
void label_only(const char* label);

// Value lines of the shared forms.
void u8_line(const char* label, uint8_t v);    // "%40s : %u (0x%02x)"
void s8_line(const char* label, uint8_t v);    // "%40s : %d (0x%02x)"
void u16_line(const char* label, uint16_t v);  // "%40s : %u (0x%04x)"
void u32_line(const char* label, uint32_t v);  // "%40s : %u (0x%08x)"
void text_line(const char* label, const char* text);  // "%40s : %s"

// How the rows after the first of a byte array are labelled.
enum class RowLabel : uint8_t {
  kCount,  // the number of bytes already shown, "%02X" ("10", "20", ...)
  kZero,   // the text "0"
};
// A byte array: "%40s : " and "%02x " per byte, kRowBytes a row; no line for
// a length of 0.
void rows_line(const char* label, const uint8_t* p, size_t n, RowLabel later = RowLabel::kCount);
// One line: "%40s : " and "%02x " per byte from the last byte to the first
// (a little-endian value wider than four bytes shown as one number).
void reversed_line(const char* label, const uint8_t* p, size_t n);
// Device address, most significant byte first: "%02x-%02x-%02x-%02x-%02x-%02x"
// from 6 bytes in wire order.
void bd_addr_line(const char* label, const uint8_t* p);
// Class of device or LAP, most significant byte first: "%02x-%02x-%02x".
void class_line(const char* label, const uint8_t* p);
// The hex dump of scru_dump_hex (title line, then rows at DEBUG priority).
void dump_hex(const char* title, const uint8_t* p, size_t n);

// ---------------------------------------------------------------------------
// Bounded cursor over one frame.
class DispCursor {
 public:
  // p/avail: what the caller's buffer holds; declared: the length the frame's
  // own length field gives (bytes beyond it are not part of the frame and
  // are never read).
  DispCursor(const uint8_t* p, size_t avail, size_t declared)
      : r_(p, avail < declared ? avail : declared), declared_(declared) {}
  // A frame whose length is what the buffer holds.
  DispCursor(const uint8_t* p, size_t avail) : DispCursor(p, avail, avail) {}

  // False once a field ran past the readable bytes.
  bool ok() const { return r_.ok(); }
  // Nominal position: the sizes of every field asked for, read or not.
  size_t pos() const { return pos_; }
  size_t declared() const { return declared_; }
  // Bytes still readable (0 after a field ran short).
  size_t remaining() const { return r_.remaining(); }
  // Nominal bytes left before the declared end (0 when past it).
  size_t left() const { return pos_ < declared_ ? declared_ - pos_ : 0; }
  // True when every field was read and they end exactly at the declared end:
  // the decoders' length check.
  bool at_declared_end() const { return ok() && pos_ == declared_; }
  // Next readable byte (null after a field ran short).
  const uint8_t* cursor() const { return r_.ok() ? r_.cursor() : nullptr; }

  // Each reads one field, advancing the nominal position by its size; on a
  // short field the value is 0 and the result false.
  bool u8(uint8_t& v);
  bool le16(uint16_t& v);
  bool le32(uint32_t& v);
  // The next n bytes as a whole field, or null when they are not all there.
  const uint8_t* take(size_t n);
  // Up to n bytes: got is set to what is there (all n, or the rest of the
  // frame, after which the cursor has run short).
  const uint8_t* take_upto(size_t n, size_t& got);
  // Passes over n bytes.
  bool skip(size_t n) { return take(n) != nullptr || n == 0; }

 private:
  zml::ByteReader r_;
  size_t declared_;
  size_t pos_ = 0;
};

// Field formatters: each reads its field through the cursor and prints its
// line when the field is there; the value read (0 when it was not) is
// returned for decoders that use it (counts, lengths, codes).
uint8_t put_u8(DispCursor& c, const char* label);
uint8_t put_s8(DispCursor& c, const char* label);
uint16_t put_u16(DispCursor& c, const char* label);
uint32_t put_u32(DispCursor& c, const char* label);
void put_bd_addr(DispCursor& c, const char* label);
void put_class(DispCursor& c, const char* label);
// n bytes as a byte array; the bytes that are there when the frame is short.
void put_rows(DispCursor& c, const char* label, size_t n, RowLabel later = RowLabel::kCount);
// n bytes shown as one little-endian number (reversed_line).
void put_reversed(DispCursor& c, const char* label, size_t n);
// A secret of n bytes (key, PIN, passkey, numeric value, OOB hash or
// randomizer): the label line only, printed when the whole field is there;
// the bytes are never read into the line.
void put_secret(DispCursor& c, const char* label, size_t n);

}  // namespace disp
