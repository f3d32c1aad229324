/*
 * Captures what a decoder logs and checks it against expected lines, with the input frame placed
 * directly before an inaccessible page. A DecoderLines object redirects the log to a static sink,
 * which fills file-level buffers under a mutex, so only one such object may live at a time. Both
 * check functions follow the same path: build a GuardedFrame, run the decoder on it, then take the
 * lines. Mismatches are reported as non-fatal test failures, so the remaining rows or cuts still
 * run.
 */
#include "tests/support/decoder_golden.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <sstream>

#include "platform/log.h"

namespace zml::test {

namespace {

// Guards the three variables below. They are file-level because the sink is a static function and
// gets no object to write to.
std::mutex g_mu;
std::vector<std::string> g_lines;
std::vector<std::string> g_all;
bool g_active = false;

// ScrLog's prefix: "hh:mm:ss.mmm ".
bool HasTimePrefix(const char* t) {
  // A 'd' matches one digit, and other characters match themselves. The terminator check in the
  // loop keeps a short text from being read past its end.
  static const char kShape[] = "dd:dd:dd.ddd ";
  for (size_t i = 0; i < sizeof kShape - 1; ++i) {
    if (t[i] == '\0') return false;
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != kShape[i]) return false;
  }
  return true;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::ostringstream o;
  for (const auto& l : lines) o << "  [" << l << "]\n";
  return o.str();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<uint8_t> HexBytes(std::string_view hex) {
  std::vector<uint8_t> out;
  // First digit of a pair in progress, or -1 when none is. For "0e" it becomes 0, then 0 << 4 | 14
  // gives 0x0e.
  int high = -1;
  for (char ch : hex) {
    if (ch == ' ' || ch == '-' || ch == ':' || ch == '|' || ch == '\n') {
      if (high >= 0) ADD_FAILURE() << "odd hex digit before a separator in: " << hex;
      continue;
    }
    const int v = HexValue(ch);
    if (v < 0) {
      ADD_FAILURE() << "not a hex digit '" << ch << "' in: " << hex;
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) ADD_FAILURE() << "odd number of hex digits in: " << hex;
  return out;
}

// ---------------------------------------------------------------------------
// DecoderLines

DecoderLines::DecoderLines() {
  if (const char* f = getenv("ZML_LOG_FILE")) {
    had_log_file_ = true;
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    saved_log_file_ = f;
  }
  setenv("ZML_LOG_FILE", "/dev/null", 1);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_lines.clear();
    g_all.clear();
    g_active = true;
  }
  // Installed last, so the first line to arrive finds empty buffers and an active capture.
  platform_log_set_sink(&DecoderLines::Sink);
}

DecoderLines::~DecoderLines() {
  platform_log_set_sink(nullptr);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_active = false;
  }
  if (had_log_file_) {
    setenv("ZML_LOG_FILE", saved_log_file_.c_str(), 1);
  } else {
    unsetenv("ZML_LOG_FILE");
  }
}

void DecoderLines::Sink(int prio, const char* tag, const char* text) {
  std::lock_guard<std::mutex> lk(g_mu);
  // Drops a line from a thread that was already in the sink when the destructor cleared the flag.
  if (!g_active) return;
  const char* t = text != nullptr ? text : "";
  // Recorded before the tag and priority are looked at, so All() also returns tagged lines, with
  // time prefixes still in place.
  g_all.emplace_back(t);
  if (tag != nullptr) return;  // decoder lines are untagged
  if (prio == ANDROID_LOG_INFO) {
    if (!HasTimePrefix(t)) {
      // Kept with a marker instead of dropped, so a missing prefix shows up as a mismatch in the
      // comparison.
      g_lines.emplace_back(std::string("<no time prefix> ") + t);
      return;
    }
    // 13 is the length of the prefix HasTimePrefix has just matched, its trailing blank included.
    g_lines.emplace_back(t + 13);
  } else {
    g_lines.emplace_back(t);
  }
}

std::vector<std::string> DecoderLines::Take() {
  std::lock_guard<std::mutex> lk(g_mu);
  std::vector<std::string> out;
  // The swap empties g_lines in the same locked step, so no line is lost or returned twice. g_all
  // is left alone.
  out.swap(g_lines);
  return out;
}

std::vector<std::string> DecoderLines::All() const {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_all;
}

// ---------------------------------------------------------------------------
// GuardedFrame

GuardedFrame::GuardedFrame(const std::vector<uint8_t>& payload, uint16_t event, uint16_t layer_specific) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t n = payload.size();
  // Header, up to 7 bytes of padding that keeps the header aligned, payload.
  const size_t need = sizeof(BT_HDR) + 8 + n;
  // Rounds up to whole pages, and one more page is added for the guard. With 4096-byte pages a
  // need of 100 gives one data page and a mapping of 8192 bytes.
  const size_t data_pages = (need + page - 1) / page;
  map_len_ = (data_pages + 1) * page;
  map_ = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    ADD_FAILURE() << "mmap failed";
    // Gives hdr() a valid empty header after a failed mapping. With map_ null, the destructor
    // unmaps nothing.
    static BT_HDR empty{};
    hdr_ = &empty;
    return;
  }
  uint8_t* guard = static_cast<uint8_t*>(map_) + data_pages * page;
  mprotect(guard, page, PROT_NONE);
  // The payload is aligned to its end, not its start: its last byte is the last accessible one. An
  // empty payload starts at the guard itself.
  uint8_t* data = guard - n;
  // The header starts on an 8-byte boundary; the gap up to the payload is
  // its offset (headroom).
  uintptr_t h = reinterpret_cast<uintptr_t>(data) - sizeof(BT_HDR);
  // Clearing the low three bits moves the header down by 0 to 7 bytes. An address ending in 0xf5
  // becomes 0xf0, which leaves a gap of 5 before the payload.
  h &= ~static_cast<uintptr_t>(7);
  hdr_ = reinterpret_cast<BT_HDR*>(h);
  // Fills the gap with a non-zero pattern, so a decoder that ignores the offset does not read
  // harmless-looking zeros.
  std::memset(hdr_, 0xEE, static_cast<size_t>(guard - reinterpret_cast<uint8_t*>(hdr_)));
  hdr_->event = event;
  hdr_->len = static_cast<uint16_t>(n);
  hdr_->offset = static_cast<uint16_t>(data - reinterpret_cast<uint8_t*>(hdr_ + 1));
  hdr_->layer_specific = layer_specific;
  // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
  if (n != 0) std::memcpy(data, payload.data(), n);
}

GuardedFrame::~GuardedFrame() {
  if (map_ != nullptr) munmap(map_, map_len_);
}

// ---------------------------------------------------------------------------
// Golden table and cuts

void ExpectGolden(const FrameDecoder& decode, const std::vector<GoldenRow>& rows) {
  for (const GoldenRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> bytes = HexBytes(row.hex);
    // A new capture for each row starts with empty buffers, so lines cannot carry over from the
    // row before.
    DecoderLines lines;
    {
      GuardedFrame f(bytes, row.event);
      decode(f);
    }
    const std::vector<std::string> got = lines.Take();
    EXPECT_EQ(row.lines, got) << "row \"" << row.name << "\" printed:\n" << Joined(got);
  }
}

namespace {

// Each line of cut is a line of whole (or its leading part), in order, or
// one of the allowed extra lines.
bool LinesOfWhole(const std::vector<std::string>& cut, const std::vector<std::string>& whole,
                  const std::vector<std::string>& extra, std::string& why) {
  // Never moves back, which enforces the order. With whole A, B, C and cut B, A, the B uses up A
  // and B, so the search for A starts at C and fails.
  size_t j = 0;
  for (const std::string& l : cut) {
    bool allowed = false;
    for (const std::string& e : extra) allowed = allowed || e == l;
    if (allowed) continue;
    bool found = false;
    while (j < whole.size()) {
      const std::string& w = whole[j++];
      // An empty line has to match an empty line exactly, since it would otherwise count as the
      // leading part of any line.
      if (w == l || (!l.empty() && w.compare(0, l.size(), l) == 0)) {
        found = true;
        break;
      }
    }
    if (!found) {
      why = "line not printed for the whole frame: [" + l + "]";
      return false;
    }
  }
  return true;
}

}  // namespace

void ExpectEveryCutStaysInside(const FrameDecoder& decode, const std::vector<uint8_t>& frame,
                               const CutRules& rules) {
  std::vector<std::string> whole;
  {
    DecoderLines lines;
    GuardedFrame f(frame, rules.event);
    decode(f);
    whole = lines.Take();
  }
  // Includes both ends: k = 0 decodes an empty payload, and k = frame.size() decodes the whole
  // frame again.
  for (size_t k = 0; k <= frame.size(); ++k) {
    const std::vector<uint8_t> cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(k));
    DecoderLines lines;
    {
      GuardedFrame f(cut, rules.event);
      decode(f);
    }
    const std::vector<std::string> got = lines.Take();
    if (rules.brackets && !got.empty() && got.front() == "--") {
      // The size check matters when "--" is the only line, because it would then be both front and
      // back.
      EXPECT_TRUE(got.size() >= 2 && got.back() == "--")
          << "cut at " << k << " of " << frame.size() << " opens a bracket it does not close:\n" << Joined(got);
    }
    // The full-length run is exempt, as nothing is missing from it.
    if (rules.cuts_report && k < frame.size()) {
      bool reported = false;
      for (const std::string& l : got)
        for (const std::string& e : rules.extra_lines) reported = reported || l == e;
      EXPECT_TRUE(reported) << "cut at " << k << " of " << frame.size() << " is not reported:\n" << Joined(got);
    }
    std::string why;
    if (rules.lines_of_whole && !LinesOfWhole(got, whole, rules.extra_lines, why)) {
      ADD_FAILURE() << "cut at " << k << " of " << frame.size() << ": " << why << "\ncut printed:\n"
                    << Joined(got) << "whole printed:\n" << Joined(whole);
    }
  }
}

}  // namespace zml::test
