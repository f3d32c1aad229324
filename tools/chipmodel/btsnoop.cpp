// Writing and reading the chip model's btsnoop captures. The writer flushes
// every record, so that a test, tshark or btmon can read a capture while the
// model still runs; the reader therefore takes a last record cut short as
// not yet written when asked to read a live capture, and as damage
// otherwise. A record's length is checked against the largest H4 packet
// before its bytes are taken.
#include "tools/chipmodel/btsnoop.h"

#include <array>
#include <cstring>

#include "kernel/byte_stream.h"
#include "tools/chipmodel/h4_framer.h"

namespace zml::chipmodel {
namespace {

constexpr uint8_t kMagic[8] = {'b', 't', 's', 'n', 'o', 'o', 'p', 0};
constexpr size_t kFileHeaderLen = 16;
constexpr size_t kRecordHeaderLen = 24;
constexpr uint32_t kFlagReceived = 0x01;
constexpr uint32_t kFlagCommandOrEvent = 0x02;
constexpr uint32_t kMaxRecordLen = 1 + 4 + 65535;

}  // namespace

BtsnoopWriter::~BtsnoopWriter() { close(); }

bool BtsnoopWriter::open(const std::string& path) {
  close();
  f_ = std::fopen(path.c_str(), "wb");
  if (!f_) return false;
  std::array<uint8_t, kFileHeaderLen> h{};
  ByteWriter w(h.data(), h.size());
  w.bytes(kMagic, sizeof(kMagic));
  w.be32(kBtsnoopVersion);
  w.be32(kBtsnoopDatalinkH4);
  if (std::fwrite(h.data(), 1, h.size(), f_) != h.size()) {
    close();
    return false;
  }
  std::fflush(f_);
  return true;
}

bool BtsnoopWriter::write(Direction dir, const uint8_t* packet, size_t len, uint64_t unix_us) {
  if (!f_ || len == 0 || len > kMaxRecordLen) return false;
  uint32_t flags = dir == Direction::kToHost ? kFlagReceived : 0;
  if (packet[0] == kH4Command || packet[0] == kH4Event) flags |= kFlagCommandOrEvent;
  std::array<uint8_t, kRecordHeaderLen> h{};
  ByteWriter w(h.data(), h.size());
  w.be32(static_cast<uint32_t>(len));  // original length
  w.be32(static_cast<uint32_t>(len));  // included length
  w.be32(flags);
  w.be32(0);  // cumulative drops
  const uint64_t ts = unix_us + kBtsnoopUnixEpochUs;
  w.be32(static_cast<uint32_t>(ts >> 32));
  w.be32(static_cast<uint32_t>(ts));
  const bool ok = std::fwrite(h.data(), 1, h.size(), f_) == h.size() &&
                  std::fwrite(packet, 1, len, f_) == len;
  std::fflush(f_);
  return ok;
}

void BtsnoopWriter::close() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

bool read_btsnoop(const std::string& path, std::vector<BtsnoopRecord>* out, std::string* error, bool live) {
  out->clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = "cannot open " + path;
    return false;
  }
  std::vector<uint8_t> data;
  uint8_t chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) data.insert(data.end(), chunk, chunk + n);
  std::fclose(f);

  ByteReader r(data.data(), data.size());
  uint8_t magic[8];
  r.bytes(magic, sizeof(magic));
  const uint32_t version = r.be32();
  const uint32_t datalink = r.be32();
  if (!r.ok() || std::memcmp(magic, kMagic, sizeof(magic)) != 0) {
    *error = "not a btsnoop file";
    return false;
  }
  if (version != kBtsnoopVersion || datalink != kBtsnoopDatalinkH4) {
    *error = "unexpected version or datalink";
    return false;
  }
  while (r.remaining() > 0) {
    const uint32_t orig = r.be32();
    const uint32_t incl = r.be32();
    const uint32_t flags = r.be32();
    r.be32();  // drops
    const uint64_t ts = r.be64();
    if (!r.ok()) {
      if (live) return true;  // the last record is still being written
      *error = "truncated record header";
      return false;
    }
    if (incl > orig || incl == 0 || incl > kMaxRecordLen) {
      *error = "bad record length";
      return false;
    }
    const uint8_t* p = r.view(incl);
    if (!p) {
      if (live) return true;
      *error = "truncated record";
      return false;
    }
    BtsnoopRecord rec;
    rec.dir = (flags & kFlagReceived) ? Direction::kToHost : Direction::kToController;
    rec.flags = flags;
    rec.timestamp_us = ts - kBtsnoopUnixEpochUs;
    rec.packet.assign(p, p + incl);
    out->push_back(std::move(rec));
  }
  return true;
}

}  // namespace zml::chipmodel
