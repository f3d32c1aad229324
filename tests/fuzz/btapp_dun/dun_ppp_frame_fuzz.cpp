// Fuzz target of the PPP frame check of the dial-up emulator on a heap block
// of exactly the input's size (a read past the block is caught), against a
// model written here from the framing (RFC 1662): the first flag byte with
// eight bytes from it on, the protocol after an escaped or plain control
// field, the LCP code at offset 7 with the escape bit removed.
#include <cstdint>
#include <vector>

#include "adaptation/btapp/btapp_dg_dun_int.h"
#include "tests/fuzz/hci/fuzz_guard.h"

namespace {

tDUN_PPP_CHECK Model(const std::vector<uint8_t>& b) {
  tDUN_PPP_CHECK c;
  for (size_t at = 0; at + 8 <= b.size(); ++at) {
    if (b[at] != 0x7E) continue;
    c.escaped = b[at + 2] == 0x7D;
    const size_t p = at + (c.escaped ? 4 : 3);
    c.protocol = static_cast<uint16_t>((b[p] << 8) | b[p + 1]);
    const uint8_t code = b[at + 7] ^ 0x20;
    if (c.protocol != 0xC021) {
      c.kind = tDUN_PPP_FRAME::kOtherProtocol;
    } else {
      c.lcp_code = code;
      c.kind = code == 1 ? tDUN_PPP_FRAME::kConfigure : code == 5 ? tDUN_PPP_FRAME::kTerminate : tDUN_PPP_FRAME::kOtherLcp;
    }
    return c;
  }
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hci_fuzz::GuardInit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> block(data, data + size);
  const tDUN_PPP_CHECK got = dun_ppp_frame_check(block.empty() ? nullptr : block.data(), block.size());
  const tDUN_PPP_CHECK want = Model(block);
  if (got.kind != want.kind || got.escaped != want.escaped || got.protocol != want.protocol ||
      got.lcp_code != want.lcp_code)
    hci_fuzz::Fail("frame check differs from the framing");
  return 0;
}
