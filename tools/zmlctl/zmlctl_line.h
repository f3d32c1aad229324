// zmlctl's line editor for a terminal: a prompt, editing at the end of the
// line (typing, backspace, Ctrl-U, Ctrl-W), history with the arrow keys, and
// Tab completion of the first word from the verbs and of later words from
// the known addresses and the verbs' arguments. The terminal is in raw mode
// only while a line is being read, so prompts asked while a verb runs read
// cooked lines as before.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zmlctl {

// Completion of the last word of a line (the cursor is at its end): with one
// candidate the word is completed and a blank added; with several the word
// grows to their common prefix and choices lists them all.
struct Completion {
  std::string line;
  std::vector<std::string> choices;
};
Completion complete_line(const std::string& line, const std::vector<std::string>& first_words,
                         const std::vector<std::string>& later_words);

class LineEditor {
 public:
  // words(first) gives the candidates for the first word (true) or a later one.
  LineEditor(int in_fd, int out_fd, std::function<std::vector<std::string>(bool first)> words)
      : in_(in_fd), out_(out_fd), words_(std::move(words)) {}

  enum Result { kLine, kEof, kOther };
  // Reads one line. When other_fd (>= 0) becomes readable first, returns
  // kOther with the line typed so far kept: the caller prints what arrived
  // and calls read() again, which shows the prompt and that text again.
  Result read(const std::string& prompt, int other_fd, std::string* line);
  void add_history(const std::string& line);
  const std::vector<std::string>& history() const { return history_; }

 private:
  void redraw(const std::string& prompt);
  void write_out(const std::string& s);

  int in_;
  int out_;
  std::function<std::vector<std::string>(bool)> words_;
  std::string buf_;  // the line being edited, kept across kOther
  std::vector<std::string> history_;
  size_t hist_pos_ = 0;  // history_.size() when not browsing
  std::string saved_;    // the line being typed before browsing began
};

}  // namespace zmlctl
