// HDLC-like framing of PPP (RFC 1662): the 16-bit frame check sequence, byte
// stuffing with every control character escaped (the map in force before
// LCP has negotiated another), and a deframer fed a byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zml::ppp {

inline constexpr uint8_t kFlag = 0x7E;
inline constexpr uint8_t kEsc = 0x7D;
inline constexpr uint8_t kEscXor = 0x20;
inline constexpr uint16_t kProtoLcp = 0xC021;
inline constexpr uint8_t kLcpConfigureRequest = 1;
inline constexpr uint8_t kLcpConfigureAck = 2;
inline constexpr uint8_t kLcpTerminateRequest = 5;
inline constexpr uint8_t kLcpTerminateAck = 6;

// FCS-16 over n bytes, starting from fcs (0xFFFF for a new frame).
uint16_t fcs16(uint16_t fcs, const uint8_t* p, size_t n);

// One frame on the wire: flag, address FF, control 03, protocol, info, FCS,
// flag, with the control characters, the flag and the escape byte escaped.
std::vector<uint8_t> frame(uint16_t protocol, const std::vector<uint8_t>& info);
// An LCP packet (code, id, options) as a frame.
std::vector<uint8_t> lcp_frame(uint8_t code, uint8_t id, const std::vector<uint8_t>& options);

struct Frame {
  uint16_t protocol = 0;
  std::vector<uint8_t> info;  // after the protocol, before the FCS
  bool fcs_ok = false;
};

// Collects frames from a byte stream.
class Deframer {
 public:
  // Feeds bytes; every complete frame (address, control, protocol, info,
  // FCS checked) is appended to out.
  void feed(const uint8_t* p, size_t n, std::vector<Frame>* out);

 private:
  std::vector<uint8_t> cur_;
  bool esc_ = false;
  bool in_frame_ = false;
};

}  // namespace zml::ppp
