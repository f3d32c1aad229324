// One ordered, thread-safe record of the calls a test's stand-ins saw, one
// line per call ("btm_sec_connected 112233445566 0x0001 0x00 0x01"). Every
// stand-in of a test binary writes to its own CallLog; the test compares the
// lines, their content and their order.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/hex.h"

namespace zml::test {

class CallLog {
 public:
  void Note(const std::string& line);
  void Notef(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  std::vector<std::string> Lines() const;
  void Clear();
  // How many lines equal line exactly.
  size_t Count(const std::string& line) const;
  // Called after each line is recorded, outside the record's lock (null: none).
  void SetHook(std::function<void(const std::string&)> hook);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> hook_;
};

}  // namespace zml::test
