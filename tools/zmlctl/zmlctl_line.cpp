// zmlctl's line editor (raw terminal mode while a line is read).
#include "tools/zmlctl/zmlctl_line.h"

#include "tools/zmlctl/zmlctl_proto.h"

#include <errno.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

namespace zmlctl {

// Completes the word after the last space. Without a match the line comes back unchanged; one
// match is filled in with a space after it; several extend the word to their common beginning and
// are returned sorted. With "pull" and "put" known, "p" becomes "pu" and both are listed.
Completion complete_line(const std::string& line, const std::vector<std::string>& first_words,
                         const std::vector<std::string>& later_words) {
  const size_t start = line.find_last_of(' ') == std::string::npos ? 0 : line.find_last_of(' ') + 1;
  // The word is the first when nothing but spaces stands before it: "  he" still completes from
  // first_words, while "hid " has an empty second word and takes later_words.
  const bool first = line.find_first_not_of(' ') == std::string::npos || line.find_first_not_of(' ') >= start;
  const std::string word = line.substr(start);
  std::vector<std::string> matches;
  for (const std::string& c : first ? first_words : later_words)
    if (c.compare(0, word.size(), word) == 0 && std::find(matches.begin(), matches.end(), c) == matches.end())
      matches.push_back(c);
  Completion out{line, {}};
  if (matches.empty()) return out;
  if (matches.size() == 1) {
    out.line = line.substr(0, start) + matches[0] + " ";
    return out;
  }
  std::string prefix = matches[0];
  for (const std::string& m : matches) {
    // The prefix can only shrink from match to match, and it never gets shorter than the typed
    // word, with which every match begins.
    size_t k = 0;
    while (k < prefix.size() && k < m.size() && prefix[k] == m[k]) ++k;
    prefix.resize(k);
  }
  out.line = line.substr(0, start) + prefix;
  std::sort(matches.begin(), matches.end());
  out.choices = matches;
  return out;
}

namespace {

// Raw mode for the life of the object: keys one at a time, no echo; output
// processing stays on so that "\n" still returns the carriage.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    // When the descriptor is no terminal, ok_ stays false, no mode is changed and none is
    // restored.
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    // Without ISIG, Ctrl-C arrives as byte 3 for read() to handle; without ICRNL, Enter arrives as
    // a carriage return.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ok_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (ok_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  // A copy would restore the terminal a second time, perhaps while another object holds it in raw
  // mode.
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool ok_ = false;
};

}  // namespace

// Goes on after short writes and interrupted calls; any other failure drops the rest of the text.
void LineEditor::write_out(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(out_, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Returns to column one and clears to the end of the line before writing, so a shortened line
// leaves no old characters behind.
void LineEditor::redraw(const std::string& prompt) { write_out("\r\x1b[K" + prompt + buf_); }

void LineEditor::add_history(const std::string& line) {
  // Empty lines and repeats of the newest entry are not added, but browsing restarts at the end
  // either way.
  if (!line.empty() && (history_.empty() || history_.back() != line)) history_.push_back(line);
  hist_pos_ = history_.size();
}

// buf_ outlives the call: after kOther the caller can print and call again, and the half-typed
// line is drawn anew. The terminal mode is restored on every return.
LineEditor::Result LineEditor::read(const std::string& prompt, int other_fd, std::string* line) {
  RawMode raw(in_);
  hist_pos_ = std::min(hist_pos_, history_.size());
  redraw(prompt);
  for (;;) {
    pollfd p[2] = {{in_, POLLIN, 0}, {other_fd, POLLIN, 0}};
    // zmlctl's own timers run while a person types (or thinks).
    const int n = poll(p, other_fd >= 0 ? 2 : 1, 200);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kEof;
    }
    if (n == 0) {
      run_idle_hook();
      continue;
    }
    // Waiting keys go first; the other descriptor is reported only when no input is ready.
    if (other_fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !(p[0].revents & POLLIN)) {
      write_out("\r\x1b[K");
      return kOther;
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char c;
    const ssize_t got = ::read(in_, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return kEof;
    switch (c) {
      case '\r':
      case '\n':
        write_out("\n");
        *line = buf_;
        buf_.clear();
        hist_pos_ = history_.size();
        return kLine;
      case 4:  // Ctrl-D: end on an empty line
        if (buf_.empty()) {
          write_out("\n");
          return kEof;
        }
        break;
      case 3:  // Ctrl-C: drop the line
        write_out("^C\n");
        buf_.clear();
        hist_pos_ = history_.size();
        redraw(prompt);
        break;
      case 127:
      case 8:  // backspace
        if (!buf_.empty()) {
          buf_.pop_back();
          redraw(prompt);
        }
        break;
      case 21:  // Ctrl-U: clear the line
        buf_.clear();
        redraw(prompt);
        break;
      case 23: {  // Ctrl-W: drop the last word
        while (!buf_.empty() && buf_.back() == ' ') buf_.pop_back();
        while (!buf_.empty() && buf_.back() != ' ') buf_.pop_back();
        redraw(prompt);
        break;
      }
      case '\t': {
        const Completion done = complete_line(buf_, words_(true), words_(false));
        buf_ = done.line;
        if (!done.choices.empty()) {
          std::string list = "\n";
          for (const std::string& s : done.choices) list += s + "  ";
          write_out(list + "\n");
        }
        redraw(prompt);
        break;
      }
      case 27: {  // an escape sequence: the arrow keys browse the history
        char seq[2];
        if (::read(in_, &seq[0], 1) != 1 || ::read(in_, &seq[1], 1) != 1) break;
        if (seq[0] != '[') break;
        // hist_pos_ equal to the history size means the line being typed. It is put aside in
        // saved_ on the first step up and comes back on the last step down.
        if (seq[1] == 'A' && hist_pos_ > 0) {
          if (hist_pos_ == history_.size()) saved_ = buf_;
          buf_ = history_[--hist_pos_];
          redraw(prompt);
        } else if (seq[1] == 'B' && hist_pos_ < history_.size()) {
          ++hist_pos_;
          buf_ = hist_pos_ == history_.size() ? saved_ : history_[hist_pos_];
          redraw(prompt);
        }
        break;
      }
      default:
        // The cast keeps bytes from 128 up, which a signed char would hold as negative numbers and
        // so drop with the control characters.
        if (static_cast<unsigned char>(c) >= 32) {
          buf_.push_back(c);
          write_out(std::string(1, c));
        }
        break;
    }
  }
}

}  // namespace zmlctl
