// Event-line formatting, the argument readers and the output sinks of the
// stack driver.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "tools/stackdrv/stackdrv.h"
#include "tools/common/tool_text.h"
#include "tools/stackdrv/stackdrv_int.h"

namespace {

// Guards the client list and also serialises output: stackdrv_write_line holds it through stdout
// and all the sends, so lines from different threads cannot mix.
std::mutex out_mutex;
std::vector<int> out_clients;  // under out_mutex

// Writes all of line or fails.
bool write_all(int fd, const char* p, size_t n, bool is_socket) {
  // Both calls may take part of the buffer, so p and n advance by what was accepted until nothing
  // is left.
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process. It is a socket flag, so stdout goes through write.
    const ssize_t w = is_socket ? send(fd, p, n, MSG_NOSIGNAL) : write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress could loop for ever.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

// Takes either case and gives -1 for anything else. Callers test for a negative value before they
// shift the digits together.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sinks

void stackdrv_add_client(int fd) {
  std::lock_guard<std::mutex> lock(out_mutex);
  out_clients.push_back(fd);
}

// Harmless for a descriptor that stackdrv_write_line has already dropped, because nothing then
// matches. It leaves the descriptor open.
void stackdrv_remove_client(int fd) {
  std::lock_guard<std::mutex> lock(out_mutex);
  out_clients.erase(std::remove(out_clients.begin(), out_clients.end(), fd), out_clients.end());
}

void stackdrv_write_line(const std::string& line) {
  // Text and newline are joined in one buffer before the lock is taken, which keeps the allocation
  // outside the locked section.
  const std::string whole = line + "\n";
  std::lock_guard<std::mutex> lock(out_mutex);
  // One write a line: the log shares the file when both go to one place.
  write_all(STDOUT_FILENO, whole.data(), whole.size(), false);
  // A client that cannot take a line (gone, or stuck past its send time-out)
  // stops getting lines; the reader thread closes it.
  for (auto it = out_clients.begin(); it != out_clients.end();) {
    if (write_all(*it, whole.data(), whole.size(), true)) {
      ++it;
    } else {
      // shutdown ends the traffic but keeps the descriptor number taken, so it cannot be reused
      // while the reader thread still holds it. A read blocked there wakes up.
      shutdown(*it, SHUT_RDWR);
      it = out_clients.erase(it);
    }
  }
}

// ---------------------------------------------------------------------------
// Event lines

StackdrvEvent::StackdrvEvent(std::string_view word) : line_(word) {}

// Starts each field with a space, since the line already holds the event word: "pan-watch"
// followed by handle 3 becomes "pan-watch handle=3".
void StackdrvEvent::key(const char* k) {
  line_ += ' ';
  line_ += k;
  line_ += '=';
}

StackdrvEvent& StackdrvEvent::num(const char* k, uint64_t value) {
  key(k);
  line_ += std::to_string(value);
  return *this;
}

StackdrvEvent& StackdrvEvent::code8(const char* k, uint8_t value) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02x", value);
  key(k);
  line_ += b;
  return *this;
}

// Four digits with leading zeros: 0x800 prints as 0x0800. That is six characters and the
// terminator, within the eight of b.
StackdrvEvent& StackdrvEvent::code16(const char* k, uint16_t value) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04x", value);
  key(k);
  line_ += b;
  return *this;
}

std::string stackdrv_format_addr(const uint8_t* a) {
  // Six pairs and five colons make 17 characters, plus the terminator.
  char b[18];
  std::snprintf(b, sizeof b, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return b;
}

StackdrvEvent& StackdrvEvent::addr(const char* k, const uint8_t* bd_addr) {
  key(k);
  line_ += stackdrv_format_addr(bd_addr);
  return *this;
}

StackdrvEvent& StackdrvEvent::bytes(const char* k, const uint8_t* p, size_t len) {
  key(k);
  // An empty value prints as "-" so that the field is not blank; StackdrvArgs::hex reads "-" back
  // as no bytes. With len 0, p is not read and may be null.
  if (len == 0) line_ += '-';
  for (size_t i = 0; i < len; ++i) {
    line_ += kHex[p[i] >> 4];
    line_ += kHex[p[i] & 0x0F];
  }
  return *this;
}

StackdrvEvent& StackdrvEvent::text(const char* k, std::string_view value) {
  key(k);
  line_ += '"';
  for (const char c : value) {
    // char may be signed, and a byte such as 0xC3 would then be negative: it would pass for a
    // control character and give a bad index into kHex. Unsigned, it prints as \xc3.
    const auto u = static_cast<unsigned char>(c);
    // Quotes and backslashes are escaped so that a reader can find the closing quote and undo the
    // \x escapes without ambiguity.
    if (c == '"' || c == '\\') {
      line_ += '\\';
      line_ += c;
    } else if (u < 0x20 || u >= 0x7F) {
      line_ += "\\x";
      line_ += kHex[u >> 4];
      line_ += kHex[u & 0x0F];
    } else {
      line_ += c;
    }
  }
  line_ += '"';
  return *this;
}

// Adds the value as it stands, without quotes or escapes, so it suits fixed words. Text that may
// hold spaces or quotes belongs in text().
StackdrvEvent& StackdrvEvent::word(const char* k, std::string_view value) {
  key(k);
  line_ += value;
  return *this;
}

void StackdrvEvent::emit() { stackdrv_write_line(line_); }

void stackdrv_error(std::string_view verb, uint64_t status) { StackdrvEvent("error").word("verb", verb).num("status", status).emit(); }

void stackdrv_error(std::string_view verb, const char* status) {
  StackdrvEvent("error").word("verb", verb).word("status", status).emit();
}

// ---------------------------------------------------------------------------
// Argument readers

bool StackdrvArgs::fail(size_t i, const char* reason) const {
  // i counts from 0, while the printed argument number counts from 1. The false result lets a
  // reader report and leave in one statement.
  StackdrvEvent("error parse").word("verb", verb_).num("arg", i + 1).word("reason", reason).emit();
  return false;
}

bool StackdrvArgs::addr(size_t i, BD_ADDR out) const {
  if (i >= words_.size()) return fail(i, "missing");
  const std::string& w = words_[i];
  size_t at = 0;
  for (size_t b = 0; b < BD_ADDR_LEN; ++b) {
    // A colon is optional before each byte but the first, so 001A7D000001 and 00:1A:7D:00:00:01
    // give the same address.
    if (b > 0 && at < w.size() && w[at] == ':') ++at;
    if (at + 2 > w.size()) return fail(i, "address");
    const int hi = hex_digit(w[at]), lo = hex_digit(w[at + 1]);
    if (hi < 0 || lo < 0) return fail(i, "address");
    out[b] = static_cast<uint8_t>(hi << 4 | lo);
    at += 2;
  }
  // Rejects anything after the sixth byte. On failure, out may already hold some of the bytes, so
  // callers must not use it.
  if (at != w.size()) return fail(i, "address");
  return true;
}

bool StackdrvArgs::number32(size_t i, uint32_t lo, uint32_t hi, uint32_t* out) const {
  if (i >= words_.size()) return fail(i, "missing");
  const std::string& w = words_[i];
  // Signs are refused here because the result is unsigned. Twelve characters leave room for the
  // largest values, 4294967295 and 0xFFFFFFFF, at ten each.
  if (w.empty() || w.size() > 12 || w[0] == '-' || w[0] == '+') return fail(i, "number");
  // 64 signed bits hold the whole uint32_t range, so the cast after a successful read loses
  // nothing. On failure, *out keeps its old value.
  int64_t v = 0;
  switch (zml::tools::read_number_as(w, lo, hi, &v, zml::tools::kDecimalOrHex)) {
    case zml::tools::NumberRead::kOk:
      *out = static_cast<uint32_t>(v);
      return true;
    case zml::tools::NumberRead::kOutOfRange:
      return fail(i, "range");
    case zml::tools::NumberRead::kNotNumber:
      break;
  }
  return fail(i, "number");
}

bool StackdrvArgs::hex(size_t i, size_t max, std::vector<uint8_t>* out) const {
  out->clear();
  if (i >= words_.size()) return fail(i, "missing");
  const std::string& w = words_[i];
  if (w == "-") return true;
  size_t at = 0;
  while (at < w.size()) {
    // Colons may stand anywhere between pairs but not inside one: "01:02" gives two bytes, while
    // "0:1" fails on its second character.
    if (w[at] == ':') {
      ++at;
      continue;
    }
    if (at + 1 >= w.size()) return fail(i, "hex");
    const int h = hex_digit(w[at]), l = hex_digit(w[at + 1]);
    if (h < 0 || l < 0) return fail(i, "hex");
    // Checked just before a byte is added, so exactly max bytes pass and one more fails. Bytes
    // read before a failure stay in out.
    if (out->size() >= max) return fail(i, "too-long");
    out->push_back(static_cast<uint8_t>(h << 4 | l));
    at += 2;
  }
  return true;
}

// Accepts a single path component: '/' is outside the allowed set, and "." and ".." are refused,
// so a name joined to a directory cannot lead out of it. kVisible also refuses a leading dot and
// names over kStackdrvMaxName.
bool stackdrv_plain_name(std::string_view n, StackdrvNameRule rule) {
  if (n.empty() || n == "." || n == "..") return false;
  if (rule == StackdrvNameRule::kVisible && (n.size() > kStackdrvMaxName || n[0] == '.')) return false;
  for (const char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool StackdrvArgs::file_name(size_t i, StackdrvNameRule rule) const {
  if (i >= words_.size()) return fail(i, "missing");
  // fail runs just when the name is refused, and its false becomes the result.
  return stackdrv_plain_name(words_[i], rule) || fail(i, "name");
}

// Joins the words from i on with single spaces; an i past the end gives an empty string.
std::string StackdrvArgs::rest(size_t i) const {
  std::string s;
  for (size_t k = i; k < words_.size(); ++k) {
    if (!s.empty()) s += ' ';
    s += words_[k];
  }
  return s;
}
