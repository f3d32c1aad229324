// L2CAP in its least form: the controller-credit counts and the entry points
// the stack task and its HCI event dispatch call. Each records its call in
// L2CAP's debug trace; received data is freed. The links, channels and
// signalling fill them in.
#include "stack/l2cap/l2c_int.h"

#include "stack/l2cap/l2c_trace.h"

tL2C_CB l2cb;

void l2c_init() { l2cb = tL2C_CB{}; }

// The reassembly checks the H4 transport calls for each received ACL fragment
// (under the kernel lock): until the links exist every fragment is passed on
// whole. Weak, so transport tests can put their own doubles in place.
__attribute__((weak)) BT_HDR* l2cap_link_chk_pkt_start(BT_HDR* p_buf) { return p_buf; }
__attribute__((weak)) bool l2cap_link_chk_pkt_end() { return true; }
void l2c_rcv_acl_data(BT_HDR* p_msg) { GKI_freebuf(p_msg); }
void l2c_link_segments_xmitted(BT_HDR* p_msg) { GKI_freebuf(p_msg); }
void l2c_process_timeout(timer_list_ent* p_tle) { L2CAP_TRACE_DEBUG("l2c_process_timeout type %u", p_tle->type); }

BOOLEAN l2c_link_hci_conn_comp(uint8_t status, uint16_t handle, const uint8_t*) {
  L2CAP_TRACE_DEBUG("l2c_link_hci_conn_comp %u 0x%x", status, handle);
  return FALSE;
}
BOOLEAN l2c_link_hci_disc_comp(uint16_t handle, uint8_t reason) {
  L2CAP_TRACE_DEBUG("l2c_link_hci_disc_comp 0x%x %u", handle, reason);
  return FALSE;
}
void l2c_link_role_changed(const uint8_t*, uint8_t new_role, uint8_t hci_status) {
  L2CAP_TRACE_DEBUG("l2c_link_role_changed %u %u", new_role, hci_status);
}
void l2c_pin_code_request(const BD_ADDR) { L2CAP_TRACE_DEBUG("l2c_pin_code_request"); }
void l2c_link_hci_qos_violation(uint16_t handle) { L2CAP_TRACE_DEBUG("l2c_link_hci_qos_violation 0x%x", handle); }
void l2c_link_process_num_completed_pkts(const uint8_t*, uint16_t len) {
  L2CAP_TRACE_DEBUG("l2c_link_process_num_completed_pkts %u", len);
}
uint8_t l2c_link_pkts_rcvd(uint16_t*, uint16_t*) { return 0; }
