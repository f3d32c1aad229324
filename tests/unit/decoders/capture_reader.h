// Reads a btsnoop capture back with every field as the file holds it, for the
// capture writer's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace decoders_test {

struct CaptureRecord {
  uint32_t orig_len;
  uint32_t incl_len;
  uint32_t flags;
  uint32_t drops;
  uint64_t timestamp;
  std::vector<uint8_t> data;  // incl_len bytes, H4 type first
};

struct Capture {
  bool header_ok = false;  // "btsnoop\0", version 1, datalink 1002
  std::vector<CaptureRecord> records;
  size_t trailing = 0;  // bytes after the last whole record
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);
Capture ParseCapture(const std::vector<uint8_t>& bytes);
inline Capture ReadCapture(const std::string& path) { return ParseCapture(ReadFileBytes(path)); }

}  // namespace decoders_test
