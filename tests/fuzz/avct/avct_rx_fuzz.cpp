// Fuzz target of AVCTP's receive path with AVRCP above: packets of any
// content on the peer's control and browsing channels, reassembled and
// handed to AVRCP (which answers, rejects or hands up), with congestion,
// this side's own fragmented sends and the channels closing between them.
//
// Input:
//   byte 0  bits 0-1: AVRCP control flags (target, controller); bit 2: the
//           browsing channel is open; bits 3-4: the peer's MTU (48, 100,
//           335, 672);
//   then    records: a byte n < 0xF0 and n bytes of one control packet;
//           0xFE and then n and n bytes: one browsing packet; 0xFD toggles
//           the control channel's congestion; 0xFC sends a 700-byte
//           vendor-dependent response (fragmented); 0xFB loses the control
//           channel and the peer opens it again.
// Afterwards every channel is lost and every pool must be back to its count.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/avct/avct_fuzz_rig.h"

namespace {
hci_fuzz::PoolCounts g_pools;
constexpr uint16_t kMtus[] = {48, 100, 335, 672};
uint8_t g_big[700];
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hci_fuzz::GuardInit();
  GKI_init();
  g_pools.Snapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint16_t mtu = kMtus[(data[0] >> 3) & 3];
  avct_fuzz::Setup(data[0] & 3, mtu, data[0] & 4);
  bool cong = false;
  size_t i = 1;
  int records = 0;
  while (i < size && records++ < 64) {
    uint8_t n = data[i++];
    bool browse = false;
    if (n == 0xFE) {
      if (i >= size) break;
      n = data[i++];
      browse = true;
    } else if (n == 0xFD) {
      cong = !cong;
      avct_l2c_congestion_ind_cback(avct_fuzz::kCtrl, cong);
      continue;
    } else if (n == 0xFC) {
      avrc_msg_vendor m{};
      m.hdr.ctype = AVRC_RSP_IMPL_STBL;
      m.hdr.subunit_type = AVRC_SUB_PANEL;
      m.company_id = AVRC_CO_METADATA;
      m.p_vendor_data = g_big;
      m.vendor_len = sizeof(g_big);
      AVRC_VendorRsp(avct_fuzz::g_handle, uint8_t(records & 0x0F), &m);
      continue;
    } else if (n == 0xFB) {
      avct_l2c_disconnect_ind_cback(avct_fuzz::kCtrl, TRUE);
      avct_fuzz::PeerOpens(mtu);
      continue;
    }
    if (n >= 0xF0) continue;
    const size_t take = n < size - i ? n : size - i;
    avct_fuzz::Deliver(browse ? avct_fuzz::kBrowse : avct_fuzz::kCtrl, data + i, take, browse);
    i += take;
    avct_fuzz::lower.sent.clear();
  }
  avct_fuzz::Teardown();
  g_pools.CheckAllReturned();
  return 0;
}
