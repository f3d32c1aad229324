// What the HCI transport calls outside itself, for the capture tests that run
// the transport's send and receive paths with the real trace gates: a serial
// port that records every write and reads from a queue, the stack task's ACL
// packet size, L2CAP's reassembly checks (every fragment complete), and a
// controller that never sleeps.
#include "tests/unit/decoders/transport_standins.h"

#include <deque>
#include <mutex>

#include "kernel/gki.h"
#include "stack/btu/btu.h"
#include "transport/hcilp.h"
#include "transport/hcisu_int.h"
#include "transport/upio.h"
#include "transport/userial.h"

namespace {
std::mutex g_mu;
std::deque<uint8_t> g_rx;
std::vector<std::vector<uint8_t>> g_writes;
uint16_t g_acl_pkt_size = 1021;
bool g_open = false;
}  // namespace

namespace decoders_test {
void WireFeed(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_rx.insert(g_rx.end(), bytes.begin(), bytes.end());
}
std::vector<std::vector<uint8_t>> WireWrites() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_writes;
}
void WireReset(uint16_t acl_pkt_size) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_rx.clear();
  g_writes.clear();
  g_acl_pkt_size = acl_pkt_size;
}
}  // namespace decoders_test

char userial_dev[USERIAL_DEV_MAX + 1] = "/dev/ttyHS0";

void USERIAL_Open(uint8_t, const tUSERIAL_OPEN_CFG*, tUSERIAL_CBACK) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_open = true;
}
BOOLEAN USERIAL_IsOpen() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_open ? TRUE : FALSE;
}
uint16_t USERIAL_Read(uint8_t, uint8_t* p_data, uint16_t len) {
  std::lock_guard<std::mutex> lk(g_mu);
  uint16_t n = 0;
  while (n < len && !g_rx.empty()) {
    p_data[n++] = g_rx.front();
    g_rx.pop_front();
  }
  return n;
}
uint16_t USERIAL_Write(uint8_t, const uint8_t* p_data, uint16_t len) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_writes.emplace_back(p_data, p_data + len);
  return len;
}
void USERIAL_Close(uint8_t) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_open = false;
}
void UPIO_Set(uint8_t, uint8_t, uint8_t) {}

uint32_t BTU_AclPktSize() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_acl_pkt_size;
}
void process_quick_timer_evt(timer_list_q*) {}
// Handle 0x0EEE stands for a fragment L2CAP refuses (a continuation with no
// start): it frees the buffer, the transport skips the payload.
BT_HDR* l2cap_link_chk_pkt_start(BT_HDR* p) {
  const uint8_t* d = bt_hdr_payload(p);
  if (p->len >= 2 && ((d[0] | d[1] << 8) & 0x0FFF) == 0x0EEE) {
    GKI_freebuf(p);
    return nullptr;
  }
  return p;
}
bool l2cap_link_chk_pkt_end() { return true; }

BOOLEAN HCILP_Enable(hcilp_sleep_cfg*, tHCISU_CMPL_CBACK) { return FALSE; }
BOOLEAN HCILP_Disable(tHCISU_CMPL_CBACK) { return TRUE; }
BOOLEAN HCILP_WakeupBTDevice() { return TRUE; }
void HCILP_IsTxDoneCplted(BOOLEAN) {}
void HCILP_AllowBTDeviceSleep() {}
void HCILP_AppSleeping() {}
void HCILP_WakeupHost(BT_HDR*) {}
void hcilp_do_allow_dev_sleep() {}
BOOLEAN HCIUTIL_UpdateBaudRate(uint8_t, uint32_t, tHCISU_CMPL_CBACK) { return FALSE; }
