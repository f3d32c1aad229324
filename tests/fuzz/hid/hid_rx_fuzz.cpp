// Fuzz target of the HID host's receive path: frames of any content on the
// control and interrupt channels of a connected device, with configuration,
// congestion, disconnect and timer events and reports sent between them.
//
// Input:
//   byte 0  the peer's MTU for the host's sending (any value, as a
//           configuration may carry);
//   then    records: a byte n < 0xF0, a channel byte (bit 0: interrupt)
//           and n bytes of one frame; 0xFF fires one running timer; 0xFE
//           toggles congestion; 0xFD sends a report of the next byte's
//           length; 0xFC loses the interrupt channel.
// Afterwards the device is removed and every pool must be back to its count.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stack/hid/hidh_int.h"
#include "tests/fuzz/hci/fuzz_guard.h"
#include "tests/unit/hid/hidh_lower_double.h"

namespace {

hci_fuzz::PoolCounts g_pools;
const BD_ADDR kDev = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

void Cb(uint8_t, uint8_t, uint32_t, BT_HDR* p) {
  if (p) {
    hci_fuzz::Touch(bt_hdr_payload(p), p->len);
    GKI_freebuf(p);
  }
}

void Deliver(uint16_t cid, const uint8_t* p, size_t n) {
  BT_HDR* b = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (b == nullptr) return;
  b->offset = 8;
  b->len = uint16_t(n);
  b->layer_specific = 0;
  b->event = 0;
  if (n) memcpy(bt_hdr_payload(b), p, n);
  hidh_l2c_data_ind(cid, b);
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
  hid_test::lower = hid_test::Lower();
  HID_HostInit();
  HID_HostSetTraceLevel(0);
  HID_HostRegister(Cb);
  uint8_t h = 0;
  HID_HostAddDev(kDev, HID_NORMALLY_CONNECTABLE, &h);
  HID_HostOpenDev(h);
  hidh_l2c_connect_cfm(0x41, L2CAP_CONN_OK);
  hidh_l2c_connect_cfm(0x42, L2CAP_CONN_OK);
  for (uint16_t cid : {0x41, 0x42}) {
    l2c_cfg_info c{};
    c.mtu_present = TRUE;
    c.mtu = data[0];
    hidh_l2c_config_ind(cid, &c);
    l2c_cfg_info ok{};
    hidh_l2c_config_cfm(cid, &ok);
  }
  bool cong = false;
  size_t i = 1;
  int records = 0;
  while (i < size && records++ < 64) {
    const uint8_t n = data[i++];
    if (n == 0xFF) {
      if (!hid_test::lower.timers.empty()) {
        timer_list_ent* t = hid_test::lower.timers.begin()->first;
        hid_test::lower.timers.erase(hid_test::lower.timers.begin());
        hidh_proc_repage_timeout(t);
      }
      continue;
    }
    if (n == 0xFE) {
      cong = !cong;
      hidh_l2c_congestion_ind(0x42, cong);
      continue;
    }
    if (n == 0xFD) {
      const uint16_t len = uint16_t(i < size ? data[i++] * 6u : 0);  // within a pool-3 buffer
      BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
      if (p) {
        p->offset = 20;
        p->len = len;
        std::memset(bt_hdr_payload(p), 0x5A, len);
        HID_HostWriteDev(h, HID_TRANS_DATA, 2, 0, 0, p);
      }
      HID_HostWriteDev(h, HID_TRANS_GET_REPORT, 0x09, 0x0140, 3, nullptr);
      continue;
    }
    if (n == 0xFC) {
      hidh_l2c_disconnect_ind(0x42, TRUE);
      continue;
    }
    if (n >= 0xF0 || i >= size) continue;
    const uint16_t cid = (data[i++] & 1) ? 0x42 : 0x41;
    const size_t take = n < size - i ? n : size - i;
    Deliver(cid, data + i, take);
    i += take;
  }
  HID_HostRemoveDev(h);
  hidh_l2c_disconnect_cfm(0x41, 0);
  hidh_l2c_disconnect_cfm(0x42, 0);
  hid_test::lower.timers.clear();
  g_pools.CheckAllReturned();
  return 0;
}
