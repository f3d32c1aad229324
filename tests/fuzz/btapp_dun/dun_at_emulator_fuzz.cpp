// Fuzz target of the AT modem emulator of the dial-up PPP mode: the input is
// cut into blocks (a length byte before each), each block, copied to a heap
// block of exactly its size so that a read past it is caught, goes to the
// emulator of a DUN port the input chooses, with or without a call active.
// Each block gets at most one reply, one of the emulator's own, CD is raised
// only with a CONNECT, and every pool buffer comes back.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/btapp_dun/dun_fuzz_hooks.h"
#include "tests/fuzz/hci/fuzz_guard.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hci_fuzz::GuardInit();
  GKI_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  hci_fuzz::PoolCounts pools;
  pools.Snapshot();
  dun_fuzz::Reset();
  const int n = data[0] % BTAPP_DUN_NUM_PORTS;
  dun_fuzz::S().call_active = (data[0] & 0x80) != 0;
  gki_buf_q* q = &dun_fuzz::S().q[n + BTUI_DG_DUN_FIRST_APP];
  size_t i = 1;
  while (i < size) {
    const size_t want = data[i++];
    const size_t len = want < size - i ? want : size - i;
    std::vector<uint8_t> block(data + i, data + i + len);
    i += len;
    const int before_q = q->count;
    const int before_cd = dun_fuzz::S().cd_raised;
    const int r = fake_modem(n, block.empty() ? nullptr : block.data(), static_cast<uint16_t>(block.size()));
    if (r != 0 && r != 1) hci_fuzz::Fail("result other than 0 or 1");
    const int replies = q->count - before_q;
    if (replies > 1) hci_fuzz::Fail("more than one reply to a block");
    std::string reply;
    if (replies == 1) {
      auto* p = static_cast<BT_HDR*>(q->p_last);
      reply.assign(reinterpret_cast<const char*>(bt_hdr_payload(p)), p->len);
      if (reply != "\r\nOK\r\n" && reply != "\r\nCONNECT\r\n" && reply != "\r\nBUSY\r\n" && reply != "CLIENTSERVER\r")
        hci_fuzz::Fail("a reply the emulator does not give");
      if ((reply == "\r\nCONNECT\r\n" || reply == "CLIENTSERVER\r") != (r == 1))
        hci_fuzz::Fail("connected result without the connect reply");
    }
    if ((dun_fuzz::S().cd_raised - before_cd == 1) != (reply == "\r\nCONNECT\r\n"))
      hci_fuzz::Fail("CD raised without CONNECT");
    if (block.empty() && replies != 0) hci_fuzz::Fail("an empty block answered");
    if (q->count > 64) dun_fuzz::Flush();
  }
  dun_fuzz::Flush();
  pools.CheckAllReturned();
  return 0;
}
