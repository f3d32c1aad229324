/*
 * Appends lines to a record under one mutex and passes each new line to an optional hook after
 * releasing the lock, so the hook may itself use the log.
 */
#include "tests/support/call_log.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace zml::test {

void CallLog::Note(const std::string& line) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(line);
    // Copied under the lock, so a concurrent SetHook cannot replace the function while it runs.
    hook = hook_;
  }
  if (hook) hook(line);
}

void CallLog::Notef(const char* fmt, ...) {
  // Holds 511 characters and the terminator; vsnprintf cuts longer text.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  Note(buf);
}

std::vector<std::string> CallLog::Lines() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

void CallLog::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  lines_.clear();
}

size_t CallLog::Count(const std::string& line) const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (const std::string& l : lines_) n += l == line;
  return n;
}

void CallLog::SetHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lk(mu_);
  hook_ = std::move(hook);
}

}  // namespace zml::test
