// A SIM access client for the rig tests, written here from the messages of
// the SIM Access Profile (v1.1, 5.1 and 5.2), spoken over the stack driver's
// RFCOMM verbs: messages encoded to the hex the driver writes, and taken
// whole off the bytes it reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/byte_stream.h"
#include "tools/sandbox/stackdrv_client.h"

namespace zml::rig::sap {

// Message and parameter ids.
constexpr uint8_t kConnectReq = 0x00, kConnectResp = 0x01, kDisconnectReq = 0x02, kDisconnectResp = 0x03,
                  kDisconnectInd = 0x04;
constexpr uint8_t kTransferApduReq = 0x05, kTransferApduResp = 0x06, kTransferAtrReq = 0x07,
                  kTransferAtrResp = 0x08, kPowerSimOffReq = 0x09, kPowerSimOffResp = 0x0A, kPowerSimOnReq = 0x0B,
                  kPowerSimOnResp = 0x0C, kResetSimReq = 0x0D, kResetSimResp = 0x0E, kStatusInd = 0x11;
constexpr uint8_t kMaxMsgSize = 0x00, kConnectionStatus = 0x01, kResultCode = 0x02, kDisconnectionType = 0x03,
                  kCommandApdu = 0x04,
                  kResponseApdu = 0x05, kAtr = 0x06, kStatusChange = 0x08;

struct SapParam {
  uint8_t id;
  std::vector<uint8_t> value;
};
struct SapMsg {
  uint8_t id;
  std::vector<SapParam> params;
};

// Header {id, count, 2 reserved}; each parameter {id, reserved, length
// (big-endian), value, padding to a multiple of 4}.
inline std::string Encode(const SapMsg& m) {
  std::vector<uint8_t> b{m.id, uint8_t(m.params.size()), 0, 0};
  for (const SapParam& p : m.params) {
    b.insert(b.end(), {p.id, 0, uint8_t(p.value.size() >> 8), uint8_t(p.value.size())});
    b.insert(b.end(), p.value.begin(), p.value.end());
    while (b.size() % 4) b.push_back(0);
  }
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

inline std::vector<uint8_t> FromHex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Takes the first whole message off the front of buf; false while incomplete.
inline bool Decode(std::vector<uint8_t>* buf, SapMsg* out) {
  zml::ByteReader r(buf->data(), buf->size());
  SapMsg m{};
  m.id = r.u8();
  const uint8_t count = r.u8();
  r.skip(2);
  for (uint8_t i = 0; i < count && r.ok(); ++i) {
    SapParam p{};
    p.id = r.u8();
    r.skip(1);
    const uint16_t len = r.be16();
    p.value.resize(len);
    r.bytes(p.value.data(), len);
    r.skip((4 - len % 4) % 4);
    m.params.push_back(p);
  }
  if (!r.ok()) return false;
  buf->erase(buf->begin(), buf->begin() + long(buf->size() - r.remaining()));
  *out = m;
  return true;
}

// The next message the server sent on the driver's port h (id 0xFF when none
// came within the deadlines); rx keeps what arrived beyond it.
inline SapMsg Next(StackDriver* d, const std::string& h, std::vector<uint8_t>* rx, int line_ms, int link_ms) {
  SapMsg m{0xFF, {}};
  std::string line;
  while (!Decode(rx, &m)) {
    if (!d->command("rfc-read " + h + " 4096", "^rfc-data handle=" + h + " ", line_ms, &line)) break;
    const std::string b = event_field(line, "bytes");
    if (b != "-") {
      const std::vector<uint8_t> more = FromHex(b);
      rx->insert(rx->end(), more.begin(), more.end());
    } else if (!d->wait("^rfc-event handle=" + h + " ", link_ms)) {
      break;
    }
  }
  return m;
}

}  // namespace zml::rig::sap
