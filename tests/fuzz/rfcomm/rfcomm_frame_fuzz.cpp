// Fuzz target of RFCOMM's receive path: frames of any content and length as
// L2CAP hands them up, on a channel with no multiplexer, on an accepted
// channel still waiting for the peer's SABME, or on a connected multiplexer
// with an open DLC (credit-based or with the TS 07.10 flow bit).
//
// Input:
//   byte 0  0 no multiplexer, 1 accepted and configured (waiting for
//           SABME), 2 connected with a credit-based DLC on DLCI 2,
//           3 connected with a flow-bit DLC on DLCI 2;
//   then    records: a byte n and n bytes of one received frame; n = 0xFF
//           instead fires one running timer; n = 0xFE reads the port.
// Afterwards the channel is lost, every port is removed, and every pool
// must be back to its free count.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/gki.h"
#include "stack/rfcomm/rfc_trace.h"
#include "tests/fuzz/hci/fuzz_guard.h"
#include "tests/unit/rfcomm/rfc_lower_double.h"

namespace {

hci_fuzz::PoolCounts g_pools;
using rfc_test::Bytes;
using rfc_test::lower;
using rfc_test::PeerFrame;

void Noop(uint32_t, uint16_t) {}

void Deliver(const uint8_t* p, size_t n) {
  BT_HDR* b = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (b == nullptr) return;
  b->offset = 8;
  b->len = uint16_t(n);
  b->layer_specific = 0;
  memcpy(bt_hdr_payload(b), p, n);
  RFCOMM_BufDataInd(0x40, b);
}

void Receive(const Bytes& f) { Deliver(f.data(), f.size()); }

void Setup(uint8_t mode, uint16_t* p_handle) {
  lower.Reset();
  RFCOMM_Init();
  rfcomm_trace_level = 0;
  if (mode == 0) return;
  uint16_t h = 0;
  RFCOMM_CreateConnection(0x1101, 1, true, 0, rfc_test::RfcTest::kPeer, &h, Noop);
  *p_handle = h;
  RFCOMM_ConnectInd(rfc_test::RfcTest::kPeer, 0x40, 3, 1);
  l2c_cfg_info cfg{};
  cfg.mtu_present = 1;
  cfg.mtu = 1691;
  RFCOMM_ConfigInd(0x40, &cfg);
  l2c_cfg_info cnf{};
  RFCOMM_ConfigCnf(0x40, &cnf);
  if (mode == 1) return;
  Receive(PeerFrame(0, true, 0x3F, {}));
  uint8_t cl = mode == 2 ? 0xF0 : 0x00;
  Receive(PeerFrame(0, true, 0xEF, rfc_test::MxMsg(0x80, true, {2, cl, 0, 0, 0xE8, 0x03, 0, 7})));
  Receive(PeerFrame(2, true, 0x3F, {}));
  Receive(PeerFrame(0, true, 0xEF, rfc_test::MxMsg(0xE0, true, {0x0B, 0x8D})));
}

void Teardown() {
  RFCOMM_DisconnectInd(0x40, 0);
  for (uint16_t h = 1; h <= MAX_RFC_PORTS; ++h) RFCOMM_RemoveServer(h);
  for (auto& port : rfc_cb.port) {
    while (void* p = GKI_dequeue(&port.tx.queue)) GKI_freebuf(p);
    while (void* p = GKI_dequeue(&port.rx.queue)) GKI_freebuf(p);
  }
  for (auto& mcb : rfc_cb.mcb)
    while (void* p = GKI_dequeue(&mcb.cmd_q)) GKI_freebuf(p);
  lower.timers.clear();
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
  uint16_t handle = 0;
  Setup(data[0] & 0x03, &handle);
  size_t i = 1;
  int records = 0;
  while (i < size && records++ < 64) {
    uint8_t n = data[i++];
    if (n == 0xFF) {
      if (!lower.timers.empty()) {
        timer_list_ent* t = lower.timers.begin()->first;
        lower.timers.erase(lower.timers.begin());
        rfcomm_process_timeout(t);
      }
      continue;
    }
    if (n == 0xFE) {
      uint8_t out[256];
      uint16_t got = 0;
      if (handle) PORT_ReadData(handle, out, sizeof(out), &got);
      continue;
    }
    size_t take = n < size - i ? n : size - i;
    Deliver(data + i, take);
    i += take;
  }
  Teardown();
  g_pools.CheckAllReturned();
  return 0;
}
