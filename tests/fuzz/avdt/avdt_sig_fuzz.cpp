// Fuzz target of AVDTP's signalling receive path: packets of any content on
// the peer's signalling channel, with this side as acceptor (idle or with a
// stream streaming) or as initiator with commands of its own in flight, the
// upper layer accepting or refusing configurations, timers firing and
// channels closing between packets.
//
// Input:
//   byte 0  bits 0-1: 0 acceptor, 1 acceptor streaming, 2 initiator with a
//           Discover and a Set Configuration in flight, 3 as 1 with
//           reporting; bit 2: the upper layer refuses configurations (0xC3);
//   then    records: a byte n < 0xF0 and n bytes of one signalling packet;
//           0xFF fires one running timer; 0xFE closes the media channel;
//           0xFD toggles the signalling channel's congestion; 0xFC makes
//           this side send Start, Suspend, Close and a delay report on the
//           sink's stream.
// Afterwards every channel is lost and every pool must be back to its count.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/avdt/avdt_fuzz_rig.h"
#include "tests/fuzz/hci/fuzz_guard.h"

namespace {
hci_fuzz::PoolCounts g_pools;
avdt_sep_info g_seps[3];
avdt_cfg g_caps, g_cfg;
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
  avdt_fuzz::Setup(mode == 1 || mode == 3, mode == 3 ? AVDT_PSC_REPORT : 0);
  avdt_fuzz::g_answer = (data[0] & 0x04) ? 0xC3 : 0;
  if (mode == 2) {
    AVDT_DiscoverReq(avdt_test::AvdtTest::kPeer, g_seps, 3, avdt_fuzz::Ctrl);
    g_cfg = avdt_cb.scb[0].cs.cfg;
    AVDT_OpenReq(1, avdt_test::AvdtTest::kPeer, 1, &g_cfg);
  }
  bool cong = false;
  size_t i = 1;
  int records = 0;
  while (i < size && records++ < 64) {
    const uint8_t n = data[i++];
    if (n == 0xFF) {
      if (!avdt_fuzz::lower.timers.empty()) {
        timer_list_ent* t = avdt_fuzz::lower.timers.begin()->first;
        avdt_fuzz::lower.timers.erase(avdt_fuzz::lower.timers.begin());
        t->in_use = 0;
        avdt_process_timeout(t);
      }
      continue;
    }
    if (n == 0xFE) {
      avdt_l2c_disconnect_ind_cback(avdt_fuzz::kMedia, TRUE);
      continue;
    }
    if (n == 0xFD) {
      cong = !cong;
      avdt_l2c_congestion_ind_cback(avdt_fuzz::kSig, cong);
      continue;
    }
    if (n == 0xFC) {
      uint8_t h = 2;
      AVDT_StartReq(&h, 1);
      AVDT_SuspendReq(&h, 1);
      AVDT_DelayReport(2, 1, 100);
      AVDT_CloseReq(2);
      AVDT_GetCapReq(avdt_test::AvdtTest::kPeer, 1, &g_caps, avdt_fuzz::Ctrl);
      continue;
    }
    if (n >= 0xF0) continue;
    const size_t take = n < size - i ? n : size - i;
    avdt_fuzz::Deliver(avdt_fuzz::kSig, data + i, take);
    i += take;
  }
  avdt_fuzz::Teardown();
  g_pools.CheckAllReturned();
  return 0;
}
