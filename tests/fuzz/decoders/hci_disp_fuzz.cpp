// Fuzz target of the HCI decoders, one family per build (HCI_DISP_FUZZ_CMD,
// _EVT, _DATA, _THREE_WIRE): any bytes, any length, in a buffer that ends
// exactly where the frame does, so a read past it is a sanitizer finding.
//
// Input: for commands and events the packet after its H4 type byte; for
// data, byte 0 bit 0 picks SCO over ACL and bit 1 a received packet, the rest
// is the packet; for three-wire packets byte 0 bit 0 marks a received packet
// and bit 1 out-of-frame flow control, the rest is the wire bytes.
//
// Checks: every frame prints its opening and closing "--" lines and nothing
// outside them; no line is longer than a log line.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "decoders/disp_hci_int.h"
#include "decoders/disp_line.h"
#include "decoders/rpc_disp.h"
#include "platform/log.h"

namespace {

size_t g_lines = 0;
bool g_first_is_bracket = false;
bool g_last_is_bracket = false;
bool g_too_long = false;

void Sink(int, const char* tag, const char* text) {
  if (tag != nullptr || text == nullptr) return;
  // Decoder lines carry ScrLog's 13-character time prefix; dump rows do not.
  const size_t n = strlen(text);
  const bool bracket = n == 15 && std::strcmp(text + 13, "--") == 0;
  if (g_lines == 0) g_first_is_bracket = bracket;
  g_last_is_bracket = bracket;
  if (n > 13 + disp::kLineMax) g_too_long = true;
  ++g_lines;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

// A buffer whose payload is the last n bytes of its allocation.
struct Frame {
  std::unique_ptr<uint8_t[]> mem;
  BT_HDR* hdr;
  Frame(const uint8_t* p, size_t n) : mem(new uint8_t[sizeof(BT_HDR) + n]) {
    hdr = reinterpret_cast<BT_HDR*>(mem.get());
    hdr->event = 0x1000;
    hdr->len = static_cast<uint16_t>(n);
    hdr->offset = 0;
    hdr->layer_specific = 0;
    if (n != 0) std::memcpy(bt_hdr_payload(hdr), p, n);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("ZML_LOG_FILE", "/dev/null", 1);
  platform_log_set_sink(&Sink);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  g_lines = 0;
  g_first_is_bracket = g_last_is_bracket = g_too_long = false;
#if defined(HCI_DISP_FUZZ_CMD)
  Frame f(data, size);
  RPC_DispHciCmd(f.hdr);
#elif defined(HCI_DISP_FUZZ_EVT)
  Frame f(data, size);
  RPC_DispHciEvt(f.hdr);
#elif defined(HCI_DISP_FUZZ_DATA)
  if (size < 1) return 0;
  Frame f(data + 1, size - 1);
  const BOOLEAN rcvd = (data[0] & 2) ? TRUE : FALSE;
  if (data[0] & 1) {
    RPC_DispHciScoData(f.hdr, rcvd);
  } else {
    RPC_DispHciAclData(f.hdr, rcvd);
  }
#elif defined(HCI_DISP_FUZZ_THREE_WIRE)
  if (size < 1) return 0;
  std::unique_ptr<uint8_t[]> wire(new uint8_t[size - 1]);
  if (size > 1) std::memcpy(wire.get(), data + 1, size - 1);
  RPC_DispSlipPacket(wire.get(), static_cast<uint16_t>(size - 1), (data[0] & 1) ? TRUE : FALSE,
                     (data[0] & 2) ? TRUE : FALSE);
#else
#error "pick a decoder family"
#endif
  if (g_lines < 2 || !g_first_is_bracket || !g_last_is_bracket) Fail("frame bracket not balanced");
  if (g_too_long) Fail("a line longer than a log line");
  return 0;
}
