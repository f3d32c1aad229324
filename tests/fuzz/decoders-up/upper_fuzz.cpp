// Fuzz target of one family of the decoders above HCI (chosen at build time
// by ZML_FUZZ_FAMILY): the frame is placed at the very end of its buffer, so
// the sanitizer catches a read one byte past it, and the lines the decoder
// writes must keep the family's frame form (the bracketed decoders open and
// close with "--", the L2CAP and AMP decoders end with one "--").
//
// Input: byte 0 chooses the direction (bit 0: received), bit 1 the HID
// control channel or the SDP continued flag, bits 2-3 the AVCTP/AVDTP
// channel kind (layer_specific 0..3); the rest is the frame.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "decoders/rpc_disp.h"
#include "platform/log.h"

namespace {

enum Family { kL2cap, kSdp, kRfcomm, kObex, kAvdtp, kAvct, kBnep, kHid, kTcs, kAmp };

std::vector<std::string> g_lines;
constexpr size_t kPrefix = 13;  // ScrLog's "hh:mm:ss.mmm "

void Sink(int prio, const char* tag, const char* text) {
  if (tag != nullptr || text == nullptr || prio != ANDROID_LOG_INFO) return;
  const size_t n = std::strlen(text);
  g_lines.emplace_back(n >= kPrefix ? text + kPrefix : text);
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "decoder output fault: %s\n", what);
  for (const std::string& l : g_lines) std::fprintf(stderr, "  [%s]\n", l.c_str());
  __builtin_trap();
}

void CheckForm(Family family) {
  int brackets = 0;
  for (const std::string& l : g_lines) brackets += (l == "--");
  switch (family) {
    case kSdp:
      if (g_lines.size() < 2 || g_lines.front() != "--" || g_lines.back() != "--") Fail("unbalanced SDP bracket");
      break;
    case kL2cap:
    case kAmp:
      if (!g_lines.empty() && (g_lines.back() != "--" || brackets != 1)) Fail("closing line missing or doubled");
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("ZML_LOG_FILE", "/dev/null", 1);
  platform_log_set_sink(Sink);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t flags = data[0];
  const size_t len = size - 1;
  // The payload ends exactly where the allocation ends.
  std::vector<uint8_t> mem(sizeof(BT_HDR) + len);
  auto* hdr = reinterpret_cast<BT_HDR*>(mem.data());
  hdr->event = 0;
  hdr->len = static_cast<uint16_t>(len);
  hdr->offset = 0;
  hdr->layer_specific = (flags >> 2) & 3;
  if (len) std::memcpy(mem.data() + sizeof(BT_HDR), data + 1, len);
  uint8_t* payload = mem.data() + sizeof(BT_HDR);
  const BOOLEAN rcvd = (flags & 1) ? TRUE : FALSE;
  const BOOLEAN second = (flags & 2) ? TRUE : FALSE;
  static uint8_t peer[6] = {1, 2, 3, 4, 5, 6};

  g_lines.clear();
  const Family family = static_cast<Family>(ZML_FUZZ_FAMILY);
  switch (family) {
    case kL2cap:
      RPC_DispL2CCmd(hdr, rcvd);
      break;
    case kSdp:
      if (flags & 0x10) {
        // The reassembled list reads only its own bytes.
        std::vector<uint8_t> list(payload, payload + len);
        RPC_DispSdpFullList(list.data(), static_cast<uint16_t>(list.size()), rcvd);
      } else {
        RPC_DispSdp(hdr, rcvd, second);
      }
      break;
    case kRfcomm:
      RPC_DispRFCOMMFrame(hdr, rcvd);
      break;
    case kObex:
      RPC_DispObxMsg(hdr, static_cast<uint8_t>((rcvd ? 0x80 : 0) | ((flags >> 2) % 20)));
      break;
    case kAvdtp:
      if (len <= 100) RPC_DispAvdtMsg(hdr, rcvd);
      break;
    case kAvct:
      RPC_DispAvct(hdr, rcvd);
      break;
    case kBnep:
      RPC_DispBnep(hdr, rcvd);
      break;
    case kHid:
      RPC_DispHidFrame(hdr, rcvd, second);
      break;
    case kTcs:
      RPC_DispTcsMsg(hdr, rcvd);
      break;
    case kAmp:
      RPC_DispAMPFrame(hdr, rcvd, peer);
      break;
  }
  CheckForm(family);
  return 0;
}
