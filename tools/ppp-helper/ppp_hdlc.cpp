/*
 * Builds and parses PPP frames in HDLC-style byte framing. On sending, the checksum is computed
 * over the plain bytes and escaping comes last; on receiving, escapes are undone first and the
 * checksum runs over the restored bytes. The deframer keeps its partial frame between calls, so
 * input may be split anywhere.
 */
#include "ppp_hdlc.h"

namespace zml::ppp {

// Returns the running value without complementing it, so a caller can continue over several
// buffers; frame() inverts the result itself.
uint16_t fcs16(uint16_t fcs, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    fcs ^= p[i];
    for (int b = 0; b < 8; ++b) fcs = (fcs & 1) ? static_cast<uint16_t>((fcs >> 1) ^ 0x8408) : static_cast<uint16_t>(fcs >> 1);
  }
  return fcs;
}

namespace {
void put(std::vector<uint8_t>* out, uint8_t c) {
  if (c < 0x20 || c == kFlag || c == kEsc) {
    out->push_back(kEsc);
    out->push_back(static_cast<uint8_t>(c ^ kEscXor));
  } else {
    out->push_back(c);
  }
}
}  // namespace

std::vector<uint8_t> frame(uint16_t protocol, const std::vector<uint8_t>& info) {
  std::vector<uint8_t> body = {0xFF, 0x03, static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol)};
  body.insert(body.end(), info.begin(), info.end());
  const uint16_t fcs = static_cast<uint16_t>(~fcs16(0xFFFF, body.data(), body.size()));
  body.push_back(static_cast<uint8_t>(fcs & 0xFF));  // least significant byte first
  body.push_back(static_cast<uint8_t>(fcs >> 8));
  std::vector<uint8_t> out = {kFlag};
  for (uint8_t c : body) put(&out, c);
  out.push_back(kFlag);
  return out;
}

std::vector<uint8_t> lcp_frame(uint8_t code, uint8_t id, const std::vector<uint8_t>& options) {
  // The length counts the four header bytes too: 4 option bytes give 8, sent as 00 08.
  const size_t len = 4 + options.size();
  std::vector<uint8_t> info = {code, id, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  info.insert(info.end(), options.begin(), options.end());
  return frame(kProtoLcp, info);
}

void Deframer::feed(const uint8_t* p, size_t n, std::vector<Frame>* out) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (c == kFlag) {
      // Address, control, protocol and FCS at least.
      if (in_frame_ && cur_.size() >= 6) {
        Frame f;
        // Running over the data plus its complemented checksum leaves this constant when intact. A
        // mismatch is still delivered, with fcs_ok false.
        f.fcs_ok = fcs16(0xFFFF, cur_.data(), cur_.size()) == 0xF0B8;
        if (cur_[0] == 0xFF && cur_[1] == 0x03) {
          f.protocol = static_cast<uint16_t>((cur_[2] << 8) | cur_[3]);
          f.info.assign(cur_.begin() + 4, cur_.end() - 2);
          out->push_back(f);
        }
      }
      cur_.clear();
      esc_ = false;
      // One flag both ends a frame and opens the next; bytes before the first flag are ignored.
      in_frame_ = true;
      continue;
    }
    if (!in_frame_) continue;
    if (c == kEsc) {
      esc_ = true;
      continue;
    }
    // Bytes beyond 4096 are dropped, which bounds memory when no flag arrives.
    if (cur_.size() < 4096) cur_.push_back(esc_ ? static_cast<uint8_t>(c ^ kEscXor) : c);
    esc_ = false;
  }
}

}  // namespace zml::ppp
