// Fuzz target of AVRCP's message parser and receive path: AV/C frames of any
// content handed to AVRCP as AVCTP messages (command, response or invalid
// PID) on a connection with any control flags, and to the bare parser;
// every pointer the parser hands out is read over the length it gives.
//
// Input:
//   byte 0  bits 0-1: the connection's control flags; bits 2-3: the C/R of
//           every frame (0 command, 1 response, 2 from the frame's own
//           first byte);
//   then    records: a byte n and n bytes of one AV/C frame.
// Every answer AVRCP sends must be a whole AV/C frame behind an AVCTP
// header; afterwards every pool must be back to its count.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/avct/avct_fuzz_rig.h"

namespace {
hci_fuzz::PoolCounts g_pools;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hci_fuzz::GuardInit();
  GKI_init();
  g_pools.Snapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  avct_fuzz::Setup(data[0] & 3, 672, false);
  const uint8_t cr_mode = (data[0] >> 2) & 3;
  size_t i = 1;
  int records = 0;
  while (i < size && records++ < 64) {
    const uint8_t n = data[i++];
    const size_t take = n < size - i ? n : size - i;
    const uint8_t* f = data + i;
    i += take;
    avrc_msg m;
    if (avrc_parse_frame(f, uint16_t(take), &m) == AVRC_PARSE_OK) {
      if (m.hdr.opcode == AVRC_OP_PASS_THRU && m.pass.p_pass_data) hci_fuzz::Touch(m.pass.p_pass_data, m.pass.pass_len);
      if (m.hdr.opcode == AVRC_OP_VENDOR && m.vendor.p_vendor_data)
        hci_fuzz::Touch(m.vendor.p_vendor_data, m.vendor.vendor_len);
    }
    uint8_t cr = cr_mode == 0 ? AVCT_CMD : cr_mode == 1 ? AVCT_RSP : (take ? (f[0] & 0x03) : 0);
    if (cr == 1) cr = AVCT_CMD;
    // The frame behind an AVCTP single-packet header on the control channel.
    uint8_t pkt[3 + 256];
    pkt[0] = uint8_t(((records & 0x0F) << 4) | cr);
    pkt[1] = 0x11;
    pkt[2] = 0x0E;
    if (take) memcpy(pkt + 3, f, take);
    avct_fuzz::Deliver(avct_fuzz::kCtrl, pkt, 3 + take, false);
    for (const avct_test::Sent& s : avct_fuzz::lower.sent) {
      if (s.bytes.size() < 6 || s.bytes[1] != 0x11 || s.bytes[2] != 0x0E || (s.bytes[0] & 0x0E) != 0x02)
        hci_fuzz::Fail("an answer that is no whole AV/C response");
    }
    avct_fuzz::lower.sent.clear();
    if (cr == AVCT_REJ) {
      // The connection went: open it again for the next frame.
      avct_fuzz::Teardown();
      avct_fuzz::Setup(data[0] & 3, 672, false);
    }
  }
  avct_fuzz::Teardown();
  g_pools.CheckAllReturned();
  return 0;
}
