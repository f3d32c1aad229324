// The lines the decoders write, as a test sees them: every log line written
// while a LogCapture lives is kept, ScrLog lines without their time prefix,
// hex-dump lines (debug priority) with "D " in front.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/bt_types.h"

namespace decoders_up_test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Take();
};

// Runs the call with the bytes in a buffer of exactly their size (so a read
// past them is caught by the sanitizer) and returns the lines it wrote.
std::vector<std::string> Decode(const std::vector<uint8_t>& bytes, const std::function<void(BT_HDR*)>& call,
                                uint16_t layer_specific = 0);

// One golden case: a frame, how it is decoded, and the lines expected.
struct GoldenCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::function<void(BT_HDR*)> call;
  std::vector<std::string> lines;
  uint16_t layer_specific = 0;
};

// Compares lines with the expected ones and explains the first difference.
::testing::AssertionResult SameLines(const std::vector<std::string>& got, const std::vector<std::string>& want);

// Decodes the frame cut to every length below its own; each run must stay
// inside its bytes (sanitizer) and, for decoders that bracket their output,
// print as many "--" lines as the check wants (0 to skip the check).
void CutEverywhere(const std::vector<uint8_t>& bytes, const std::function<void(BT_HDR*)>& call,
                   int brackets, uint16_t layer_specific = 0);

// "%40s : " with the label: the start of a field line.
std::string F(const std::string& label, const std::string& value);
// A continuation line: 43 characters up to and including ": ".
std::string C(const std::string& text);

}  // namespace decoders_up_test
