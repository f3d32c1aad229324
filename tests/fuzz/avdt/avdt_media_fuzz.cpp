// Fuzz target of AVDTP's media and reporting receive path: packets of any
// content on a streaming sink's media and reporting channels, plain RTP with
// CSRC lists, extensions and padding, or multiplexed AL-PDUs reassembled
// into the application's media buffer, with reports among them.
//
// Input:
//   byte 0  0 plain media to the data callback, 1 plain media into the
//           media buffer, 2 reporting channel besides, 3 multiplexing
//           (media and reporting on one channel, fragments reassembled);
//   then    records: a byte n and n bytes of one packet, on the media
//           channel for even n and on the reporting channel for odd n.
// Afterwards every channel is lost and every pool must be back to its count.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/avdt/avdt_fuzz_rig.h"
#include "tests/fuzz/hci/fuzz_guard.h"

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
  const uint8_t mode = data[0] & 0x03;
  const uint16_t psc = mode == 2 ? AVDT_PSC_REPORT : mode == 3 ? (AVDT_PSC_REPORT | AVDT_PSC_MUX) : 0;
  avdt_fuzz::Setup(true, psc, mode != 0);
  size_t i = 1;
  int records = 0;
  while (i < size && records++ < 64) {
    const uint8_t n = data[i++];
    const size_t take = n < size - i ? n : size - i;
    avdt_fuzz::Deliver((n & 1) && mode == 2 ? avdt_fuzz::kReport : avdt_fuzz::kMedia, data + i, take);
    i += take;
  }
  avdt_fuzz::Teardown();
  g_pools.CheckAllReturned();
  return 0;
}
