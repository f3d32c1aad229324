/*
 * Turns a btsnoop file's bytes into a header verdict, the whole records and a count of leftover
 * bytes.
 */
#include "tests/unit/decoders/capture_reader.h"

#include <fstream>
#include <iterator>

#include "kernel/byte_stream.h"

namespace decoders_test {

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Capture ParseCapture(const std::vector<uint8_t>& bytes) {
  Capture cap;
  zml::ByteReader r(bytes.data(), bytes.size());
  uint8_t ident[8];
  r.bytes(ident, sizeof ident);
  const uint32_t version = r.be32();
  const uint32_t datalink = r.be32();
  if (!r.ok()) {
    cap.trailing = bytes.size();
    return cap;
  }
  // The explicit length 8 keeps the closing NUL in the comparison. A mismatch only clears the
  // flag; records are still parsed.
  cap.header_ok = std::string(reinterpret_cast<char*>(ident), 8) == std::string("btsnoop\0", 8) && version == 1 &&
                  datalink == 1002;
  while (r.remaining() > 0) {
    // Each record is read through a copy, and r moves on only once it is whole, so a cut record
    // counts in full as trailing.
    zml::ByteReader rec = r;
    CaptureRecord c;
    c.orig_len = rec.be32();
    c.incl_len = rec.be32();
    c.flags = rec.be32();
    c.drops = rec.be32();
    c.timestamp = rec.be64();
    c.data.resize(c.incl_len);
    if (!rec.ok() || !rec.bytes(c.data.data(), c.incl_len)) break;
    cap.records.push_back(std::move(c));
    r = rec;
  }
  cap.trailing = r.remaining();
  return cap;
}

}  // namespace decoders_test
