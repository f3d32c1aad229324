// Fuzz target of BNEP's receive path: frames of any content on a peer's
// channel, from before its setup request (control frames only) through the
// connected state, with this side's filter sets in flight, the profile
// refusing or accepting, timers firing and congestion between frames.
//
// Input:
//   byte 0  bit 0: the profile refuses setups; bit 1: start connected (a
//           setup already done); bit 2: own filters sent first;
//   then    records: a byte n < 0xF0 and n bytes of one frame; 0xFF fires
//           one running timer; 0xFE toggles congestion; 0xFD writes a
//           frame to the peer (through the peer's filters).
// Afterwards the channel is lost and every pool must be back to its count.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stack/bnep/bnep_int.h"
#include "stack/bnep/bnep_trace.h"
#include "tests/fuzz/hci/fuzz_guard.h"
#include "tests/unit/bnep/bnep_lower_double.h"

namespace {

hci_fuzz::PoolCounts g_pools;
bool g_refuse = false;
constexpr uint16_t kLcid = 0x40;

void ConnInd(uint16_t handle, const BD_ADDR, bt_uuid_rec* r, bt_uuid_rec* l, BOOLEAN) {
  hci_fuzz::Touch(reinterpret_cast<const uint8_t*>(r), sizeof(*r));
  hci_fuzz::Touch(reinterpret_cast<const uint8_t*>(l), sizeof(*l));
  BNEP_ConnectResp(handle, g_refuse ? BNEP_CONN_FAILED_DST_UUID : BNEP_SUCCESS);
}
void State(uint16_t, const BD_ADDR, uint8_t, BOOLEAN) {}
void DataBuf(uint16_t, const uint8_t* src, const uint8_t* dst, uint16_t, BT_HDR* p, BOOLEAN) {
  hci_fuzz::Touch(src, 6);
  hci_fuzz::Touch(dst, 6);
  hci_fuzz::Touch(bt_hdr_payload(p), p->len);
  GKI_freebuf(p);
}
void Filt(uint16_t, BOOLEAN, uint8_t, uint16_t n, uint8_t* p) {
  if (p) hci_fuzz::Touch(p, n);
}

void Deliver(const uint8_t* p, size_t n) {
  BT_HDR* b = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (b == nullptr) return;
  if (n > 1600) n = 1600;
  b->offset = 8;
  b->len = uint16_t(n);
  b->layer_specific = 0;
  b->event = 0;
  if (n) memcpy(bt_hdr_payload(b), p, n);
  bnep_l2c_data_ind(kLcid, b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hci_fuzz::GuardInit();
  GKI_init();
  g_pools.Snapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bnep_test::lower.Reset();
  BNEP_Init();
  BNEP_SetTraceLevel(0);
  bnep_test::lower.timers.clear();
  bdcpy(bnep_cb.my_bda, bnep_test::BnepTest::kMine);
  bnep_cb.got_my_bd_addr = TRUE;
  const bnep_reg_rec reg{ConnInd, State, nullptr, DataBuf, nullptr, Filt, Filt};
  BNEP_Register(&reg);
  g_refuse = (data[0] & 1) != 0;
  bnep_l2c_connect_ind(bnep_test::BnepTest::kPeer, kLcid, BT_PSM_BNEP, 1);
  l2c_cfg_info cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = 1691;
  bnep_l2c_config_ind(kLcid, &cfg);
  l2c_cfg_info ok{};
  bnep_l2c_config_cfm(kLcid, &ok);
  if (data[0] & 2) {
    const bool refuse = g_refuse;
    g_refuse = false;
    const uint8_t setup[] = {0x01, 0x01, 0x02, 0x11, 0x16, 0x11, 0x15};
    Deliver(setup, sizeof(setup));
    g_refuse = refuse;
  }
  if (data[0] & 4) {
    const uint16_t s[] = {0x0800}, e[] = {0x0806};
    BNEP_SetProtocolFilters(1, 1, s, e);
    const BD_ADDR ms[] = {{1, 0, 0x5E, 0, 0, 0}}, me[] = {{1, 0, 0x5E, 0x7F, 0xFF, 0xFF}};
    BNEP_SetMulticastFilters(1, 1, ms, me);
  }
  bool cong = false;
  size_t i = 1;
  int records = 0;
  while (i < size && records++ < 64) {
    const uint8_t n = data[i++];
    if (n == 0xFF) {
      if (!bnep_test::lower.timers.empty()) {
        timer_list_ent* t = bnep_test::lower.timers.begin()->first;
        bnep_test::lower.timers.erase(bnep_test::lower.timers.begin());
        t->in_use = 0;
        bnep_process_timeout(t);
      }
      continue;
    }
    if (n == 0xFE) {
      cong = !cong;
      bnep_l2c_congestion_ind(kLcid, cong);
      continue;
    }
    if (n == 0xFD) {
      const uint8_t payload[] = {0x81, 0x00, 0x00, 0x05, 0x86, 0xDD, 0x00};
      const BD_ADDR mcast = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
      BNEP_Write(1, mcast, payload, sizeof(payload), 0x8100, nullptr, FALSE);
      BNEP_Write(1, bnep_test::BnepTest::kPeer, payload, sizeof(payload), 0x86DD, nullptr, TRUE);
      continue;
    }
    if (n >= 0xF0) continue;
    const size_t take = n < size - i ? n : size - i;
    Deliver(data + i, take);
    i += take;
  }
  bnep_l2c_disconnect_ind(kLcid, FALSE);
  for (bnep_bcb& b : bnep_cb.bcb)
    if (b.con_state != BNEP_STATE_IDLE) bnepu_release_bcb(&b);
  bnep_test::lower.timers.clear();
  bnep_test::lower.sent.clear();
  g_pools.CheckAllReturned();
  return 0;
}
