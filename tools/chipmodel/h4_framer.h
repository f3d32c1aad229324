// H4 framing of an HCI byte stream (Core v2.1, Vol 4, Part A): one packet-type
// byte, then the packet with its own header and length. The framer takes bytes
// in chunks of any size and hands out whole packets; a type byte it does not know or a
// length beyond its limits is treated as line noise and skipped one byte at a
// time until a plausible packet starts again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zml::chipmodel {

enum H4Type : uint8_t {
  kH4Command = 0x01,
  kH4Acl = 0x02,
  kH4Sco = 0x03,
  kH4Event = 0x04,
};

// Largest ACL payload the framer accepts; longer claims are taken as noise.
constexpr size_t kH4MaxAclPayload = 4096;

class H4Framer {
 public:
  // Called with each whole packet, type byte first.
  using Sink = std::function<void(const uint8_t* packet, size_t len)>;

  explicit H4Framer(Sink sink) : sink_(std::move(sink)) {}

  void feed(const uint8_t* p, size_t n);
  // Drops a partly received packet (the line was reopened).
  size_t reset();
  // Bytes skipped while looking for the start of a packet.
  size_t discarded() const { return discarded_; }
  size_t pending() const { return buf_.size(); }

  // Total length (type byte included) of the packet at p, 0 when more bytes are
  // needed to tell, or -1 when p cannot start a packet.
  static long packet_length(const uint8_t* p, size_t n);

 private:
  Sink sink_;
  std::vector<uint8_t> buf_;
  size_t discarded_ = 0;
};

}  // namespace zml::chipmodel
