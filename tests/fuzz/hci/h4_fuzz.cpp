// Fuzz target of the H4 receive path: an arbitrary byte stream from the
// controller's UART, handed to the receive state machine in pieces of
// changing size (as the serial driver queues them), with the real trace
// gates and capture writer behind it and an L2CAP stand-in that keeps a
// link's partial packet across fragments as L2CAP's reassembly does.
//
// Input: byte 0 picks the piece sizes; the rest is the stream.
//
// After each input every packet posted to the stack task is checked to be
// whole (its own length field agrees with the bytes delivered) and freed,
// the packet left half-received is dropped, and every pool must be back to
// its free count.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "decoders/btsnoopdisp_int.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "tests/fuzz/hci/fuzz_guard.h"
#include "tests/support/pool_check.h"
#include "transport/hcisu.h"
#include "transport/hcisu_int.h"
#include "transport/userial.h"

namespace {

// The stream of the input being run and how much of it the serial driver
// has queued so far.
const uint8_t* g_rx = nullptr;
size_t g_rx_len = 0;
size_t g_rx_pos = 0;
size_t g_rx_queued = 0;

// L2CAP stand-in: one link's partial packet, and the buffer the last start
// check handed back.
BT_HDR* g_partial = nullptr;
BT_HDR* g_current = nullptr;

constexpr uint16_t kPbMask = 0x3000;
constexpr uint16_t kPbContinuation = 0x1000;
constexpr uint16_t kAclHdrLen = 4;
constexpr uint16_t kL2capHdrLen = 4;

std::unique_ptr<zml::test::KernelTask> g_stack;
hci_fuzz::PoolCounts g_pools;

}  // namespace

// --- Serial port: reads come from the queued part of the stream.
void USERIAL_Open(uint8_t, const tUSERIAL_OPEN_CFG*, tUSERIAL_CBACK) {}
BOOLEAN USERIAL_IsOpen() { return TRUE; }
uint16_t USERIAL_Read(uint8_t, uint8_t* p, uint16_t len) {
  uint16_t n = 0;
  while (n < len && g_rx_pos < g_rx_queued) p[n++] = g_rx[g_rx_pos++];
  return n;
}
uint16_t USERIAL_Write(uint8_t, const uint8_t*, uint16_t len) { return len; }

// --- Sleep mode, baud change, the stack task's ACL size.
BOOLEAN HCILP_Enable(hcilp_sleep_cfg*, tHCISU_CMPL_CBACK) { return TRUE; }
BOOLEAN HCILP_Disable(tHCISU_CMPL_CBACK) { return TRUE; }
BOOLEAN HCILP_WakeupBTDevice() { return TRUE; }
void HCILP_IsTxDoneCplted(BOOLEAN) {}
BOOLEAN HCIUTIL_UpdateBaudRate(uint8_t, uint32_t, tHCISU_CMPL_CBACK) { return TRUE; }
uint32_t BTU_AclPktSize() { return 1021; }

// --- L2CAP's reassembly checks. A start fragment whose L2CAP length asks
// for more bytes than it holds becomes the link's partial packet; a
// continuation is appended to it (its own buffer, holding only its ACL
// header, is freed here); a continuation with no partial packet, and a
// partial packet cut off by a new start, are dropped.
BT_HDR* l2cap_link_chk_pkt_start(BT_HDR* p) {
  zml::ByteReader r(bt_hdr_payload(p), p->len);
  const uint16_t handle = r.le16();
  if ((handle & kPbMask) == kPbContinuation) {
    GKI_freebuf(p);
    g_current = g_partial;
    return g_partial;
  }
  if (g_partial) {
    GKI_freebuf(g_partial);
    g_partial = nullptr;
  }
  g_current = p;
  return p;
}

bool l2cap_link_chk_pkt_end() {
  BT_HDR* p = g_current;
  g_current = nullptr;
  if (!p) __builtin_trap();  // an end check without a start check
  zml::ByteReader r(bt_hdr_payload(p), p->len);
  r.skip(kAclHdrLen);
  const uint16_t l2cap_len = r.le16();
  const bool complete = !r.ok() || p->len >= kAclHdrLen + kL2capHdrLen + l2cap_len;
  if (complete) {
    if (p == g_partial) g_partial = nullptr;
    return true;
  }
  g_partial = p;
  return false;
}

namespace {

// A packet posted to the stack task holds exactly what its header claims.
void CheckDelivered(const BT_HDR* p) {
  zml::ByteReader r(bt_hdr_payload(p), p->len);
  switch (p->event & MSG_CLASS_MASK) {
    case HCISU_MSG_CLASS_HCI_EVT: {
      r.skip(1);
      const uint8_t param_len = r.u8();
      if (!r.ok() || p->len != 2u + param_len) hci_fuzz::Fail("event delivered with a length other than its own");
      break;
    }
    case HCISU_MSG_CLASS_SCO_RX: {
      r.skip(2);
      const uint8_t data_len = r.u8();
      if (!r.ok() || p->len != 3u + data_len) hci_fuzz::Fail("SCO packet delivered with a length other than its own");
      break;
    }
    case HCISU_MSG_CLASS_ACL_RX:
      if (p->len < kAclHdrLen) hci_fuzz::Fail("ACL packet delivered without its header");
      break;
    default:
      hci_fuzz::Fail("message of an unexpected class posted to the stack task");
  }
}

void DrainStack() {
  g_stack->Run([] {
    while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
      CheckDelivered(p);
      GKI_freebuf(p);
    }
  });
}

void Restart() {
  tHCISU_H4_CB& cb = hcisu_h4_cb;
  // A packet half received is dropped; the partial packet L2CAP holds is
  // L2CAP's to free.
  if (cb.p_rcv_msg && cb.p_rcv_msg != g_partial) GKI_freebuf(cb.p_rcv_msg);
  cb.p_rcv_msg = nullptr;
  if (g_partial) GKI_freebuf(g_partial);
  g_partial = nullptr;
  g_current = nullptr;
  hcisu_h4_init(BTU_TASK, HCI_TASK, HCISU_SERIAL_EVT);
  tHCISU_H4_CFG cfg{0, 7, 0x0209, 0};
  if (!hcisu_h4_open(&cfg)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hci_fuzz::GuardInit();
  GKI_init();
  g_stack = std::make_unique<zml::test::KernelTask>(BTU_TASK, "BTU");
  // Every gate runs its decoder and writes the capture record.
  ksv_target_mode = KSV_TARGET_MODE_TRACE;
  ksv_proto_trace_mask = 0xFFFFFFFF;
  if (!btsnoop_open_path("/dev/null")) __builtin_trap();
  Restart();
  g_pools.Snapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pieces = data[0];
  g_rx = data + 1;
  g_rx_len = size - 1;
  g_rx_pos = 0;
  g_rx_queued = 0;
  // Piece sizes 1..16 bytes, or the whole stream at once.
  size_t step_no = 0;
  while (g_rx_queued < g_rx_len) {
    const size_t piece = pieces == 0 ? g_rx_len : 1 + ((pieces >> (step_no++ % 4)) & 0x0F);
    g_rx_queued = g_rx_queued + piece < g_rx_len ? g_rx_queued + piece : g_rx_len;
    hcisu_h4_handle_event(HCISU_SERIAL_EVT);
    if (g_rx_pos != g_rx_queued) hci_fuzz::Fail("queued bytes left unread by the receive machine");
  }
  DrainStack();
  Restart();
  g_pools.CheckAllReturned();
  return 0;
}
