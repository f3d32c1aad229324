/*
 * Replaces the transport's outside collaborators with recorders and settable answers. Sleep-mode,
 * baud and power-line calls go as text into one log, which keeps their relative order, while trace
 * gates go into a separate list with the calling task. L2CAP checks and the baud result follow
 * what a test installed, or a default otherwise. ResetAll puts both the recordings and these
 * settings back, the serial double's included.
 */
#include "tests/unit/transport/transport_doubles.h"

#include <cstring>
#include <deque>

#include "decoders/disp_hci.h"
#include "kernel/gki.h"
#include "tests/support/call_log.h"
#include "transport/hcisu_int.h"
#include "transport/upio.h"

namespace {
std::mutex g_mu;
std::vector<transport_test::GateCall> g_gates;
zml::test::CallLog g_calls;
uint32_t g_acl_pkt_size = 676;
std::function<BT_HDR*(BT_HDR*)> g_l2c_start;
std::function<bool()> g_l2c_end;
int g_baud_result = -1;

void note(const std::string& s) { g_calls.Note(s); }
void gate(const char* name, BT_HDR* p, int dir) {
  std::lock_guard<std::mutex> lk(g_mu);
  // Copies the header fields at the time of the call, so the record does not depend on the buffer
  // afterwards; p must not be null.
  g_gates.push_back({name, p->event, dir, p->len, GKI_get_taskid()});
}
}  // namespace

namespace transport_test {
std::vector<GateCall> GateCalls() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_gates;
}
std::vector<std::string> Calls() { return g_calls.Lines(); }
void ClearCalls() {
  g_calls.Clear();
  std::lock_guard<std::mutex> lk(g_mu);
  g_gates.clear();
}
void Note(const std::string& call) { note(call); }
void SetAclPktSize(uint32_t size) { g_acl_pkt_size = size; }
void SetL2capStart(std::function<BT_HDR*(BT_HDR*)> fn) { g_l2c_start = std::move(fn); }
void SetL2capEnd(std::function<bool()> fn) { g_l2c_end = std::move(fn); }
void SetBaudUpdateResult(int result) { g_baud_result = result; }
void ResetAll() {
  ClearCalls();
  g_acl_pkt_size = 676;
  g_l2c_start = nullptr;
  g_l2c_end = nullptr;
  g_baud_result = -1;
  // Takes the serial double's own mutex, a different g_mu, after ClearCalls has released this one.
  SerialReset();
}
}  // namespace transport_test

// Stack task and L2CAP.
uint32_t BTU_AclPktSize() { return g_acl_pkt_size; }

void process_quick_timer_evt(timer_list_q* p_tlq) {
  GKI_disable();
  // Each call advances the list by one tick.
  GKI_update_timer_list(p_tlq, 1);
  std::vector<timer_list_ent*> expired;
  while (p_tlq->p_first && p_tlq->p_first->ticks <= 0) {
    timer_list_ent* p = p_tlq->p_first;
    // Unlinking the head moves p_first on; without it the loop would not end.
    GKI_remove_from_timer_list(p_tlq, p);
    expired.push_back(p);
  }
  GKI_enable();
  // Handlers run after GKI_enable, outside the section that protects the list. Entries of other
  // types are removed without any action.
  for (timer_list_ent* p : expired)
    if (p->type == TLE_TYPE_HCILP_SLEEP) hcilp_do_allow_dev_sleep();
}

// An installed function decides what the caller gets back, null included; with none, the fragment
// passes through unchanged.
BT_HDR* l2cap_link_chk_pkt_start(BT_HDR* p) { return g_l2c_start ? g_l2c_start(p) : p; }
bool l2cap_link_chk_pkt_end() { return g_l2c_end ? g_l2c_end() : true; }

// Sleep mode and baud change.
BOOLEAN HCILP_Enable(hcilp_sleep_cfg* p_cfg, tHCISU_CMPL_CBACK) {
  note(p_cfg ? "HCILP_Enable mode " + std::to_string(p_cfg->sleep_mode) + " port " + std::to_string(p_cfg->port)
             : "HCILP_Enable none");
  return TRUE;
}
BOOLEAN HCILP_Disable(tHCISU_CMPL_CBACK) {
  note("HCILP_Disable");
  return TRUE;
}
BOOLEAN HCILP_WakeupBTDevice() {
  note("HCILP_WakeupBTDevice");
  return TRUE;
}
void HCILP_IsTxDoneCplted(BOOLEAN done) { note(std::string("HCILP_IsTxDoneCplted ") + (done ? "1" : "0")); }
void HCILP_AllowBTDeviceSleep() { note("HCILP_AllowBTDeviceSleep"); }
void HCILP_AppSleeping() { note("HCILP_AppSleeping"); }
void HCILP_WakeupHost(BT_HDR*) { note("HCILP_WakeupHost"); }
void hcilp_do_allow_dev_sleep() { note("hcilp_do_allow_dev_sleep"); }
BOOLEAN HCIUTIL_UpdateBaudRate(uint8_t baud, uint32_t, tHCISU_CMPL_CBACK) {
  note("HCIUTIL_UpdateBaudRate " + std::to_string(baud));
  // A result of 0 forces FALSE and a positive one TRUE, whatever the index. At -1 the index
  // decides: 15 gives TRUE, 16 gives FALSE. The completion callback is not called in either case.
  if (g_baud_result >= 0) return g_baud_result ? TRUE : FALSE;
  return baud <= 15 ? TRUE : FALSE;
}

// Trace gates.
void DispHciCmd(BT_HDR* p) { gate("DispHciCmd", p, -1); }
void DispHciEvt(BT_HDR* p) { gate("DispHciEvt", p, -1); }
// The direction flag is stored as the record's dir, where gates without one store -1.
void DispHciAclData(BT_HDR* p, BOOLEAN d) { gate("DispHciAclData", p, d); }
void DispHciScoData(BT_HDR* p, BOOLEAN d) { gate("DispHciScoData", p, d); }
void DispL2CCmd(BT_HDR* p, BOOLEAN d) { gate("DispL2CCmd", p, d); }
void DispLMDiagEvent(BT_HDR* p) { gate("DispLMDiagEvent", p, -1); }
