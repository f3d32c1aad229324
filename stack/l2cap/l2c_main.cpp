// L2CAP in its least form: the controller-credit counts and the entry points
// the stack task and its HCI event dispatch call. Each records its call in
// L2CAP's debug trace; received data is freed; links that come up or go
// down are told to the device manager. The links, channels and
// signalling fill them in.
#include "stack/l2cap/l2c_int.h"

#include "stack/btm/btm_cb.h"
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

// Until the links are built, a link that comes up or goes down is only
// told to the device manager, which keeps its record: master when this side
// paged the peer (the paging gate's last address), else slave.
BOOLEAN l2c_link_hci_conn_comp(uint8_t status, uint16_t handle, const uint8_t* p_bda) {
  L2CAP_TRACE_DEBUG("l2c_link_hci_conn_comp %u 0x%x", status, handle);
  if (status != 0 || p_bda == nullptr) return FALSE;
  if (btm_bda_to_acl(p_bda)) return TRUE;  // the security manager recorded it already
  const bool paged = bdcmp(btm_cb.connecting_bda, p_bda) == 0;
  btm_acl_created(p_bda, nullptr, nullptr, handle, paged ? HCI_ROLE_MASTER : HCI_ROLE_SLAVE);
  return TRUE;
}
BOOLEAN l2c_link_hci_disc_comp(uint16_t handle, uint8_t reason) {
  L2CAP_TRACE_DEBUG("l2c_link_hci_disc_comp 0x%x %u", handle, reason);
  tACL_CONN* p = nullptr;
  const uint8_t i = btm_handle_to_acl_index(handle);
  if (i < MAX_L2CAP_LINKS) p = &btm_cb.acl_db[i];
  if (p == nullptr) return FALSE;
  btm_cb.acl_disc_reason = reason;
  BD_ADDR bda;
  bdcpy(bda, p->remote_addr);
  btm_acl_removed(bda);
  return TRUE;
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
