// Stand-in decoders for the gate tests: each call is recorded with the
// arguments the gate passed on.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace decoders_test {

// One decoder call. Arguments a decoder does not take keep their "none"
// value (-1 or null).
struct SpyCall {
  std::string name;
  const void* frame = nullptr;  // the buffer, or the attribute list
  int len = -1;                 // the attribute list's length
  int rcvd = -1;                // direction flag
  int continued = -1;           // SDP: one fragment of a longer list
  int disp_type = -1;           // OBEX display type
  const uint8_t* peer = nullptr;  // AMP peer address
  int ctrl = -1;                // HID control channel

  bool operator==(const SpyCall& o) const {
    return name == o.name && frame == o.frame && len == o.len && rcvd == o.rcvd && continued == o.continued &&
           disp_type == o.disp_type && peer == o.peer && ctrl == o.ctrl;
  }
};
std::ostream& operator<<(std::ostream& os, const SpyCall& c);

// The decoders' names, in call order.
std::vector<std::string> DecoderCalls();
// The calls with their arguments, in call order.
std::vector<SpyCall> DecoderCallRecords();
void ClearDecoderCalls();
// Called with the decoder's name at each call (null: none).
void SetDecoderHook(std::function<void(const std::string&)> hook);
}  // namespace decoders_test
