// btsnoop capture files (version 1) with the H4 datalink (1002): every record
// holds the packet with its H4 type byte, and flags that say which way it went
// (bit 0: 0 host to controller, 1 controller to host) and whether it is a
// command or event (bit 1 set) or data (bit 1 clear).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zml::chipmodel {

constexpr uint32_t kBtsnoopVersion = 1;
constexpr uint32_t kBtsnoopDatalinkH4 = 1002;
// Microseconds from midnight, 1 January of year 0 to the Unix epoch.
constexpr uint64_t kBtsnoopUnixEpochUs = 0x00dcddb30f2f8000ULL;

enum class Direction : uint8_t { kToController = 0, kToHost = 1 };

class BtsnoopWriter {
 public:
  BtsnoopWriter() = default;
  ~BtsnoopWriter();
  BtsnoopWriter(const BtsnoopWriter&) = delete;
  BtsnoopWriter& operator=(const BtsnoopWriter&) = delete;

  // Creates (truncates) the file and writes the header.
  bool open(const std::string& path);
  // Appends one H4 packet (type byte first) and flushes it to the file, so a
  // reader sees every record as soon as it crossed the line.
  bool write(Direction dir, const uint8_t* packet, size_t len, uint64_t unix_us);
  void close();
  bool is_open() const { return f_ != nullptr; }

 private:
  std::FILE* f_ = nullptr;
};

struct BtsnoopRecord {
  Direction dir;
  uint32_t flags;
  uint64_t timestamp_us;  // since the Unix epoch
  std::vector<uint8_t> packet;  // H4 type byte first
};

// Reads a whole capture; false (with a reason) when the header or any record is
// malformed or the file ends inside a record. A live capture (one the chip
// model is still writing) may end inside its last record: a reader can see
// a record's first page before the rest of the write lands, so with live
// the records before it are returned and the read succeeds.
bool read_btsnoop(const std::string& path, std::vector<BtsnoopRecord>* out, std::string* error,
                  bool live = false);

}  // namespace zml::chipmodel
