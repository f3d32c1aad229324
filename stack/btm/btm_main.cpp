// The device manager's areas other than device control in their least form:
// the entry points the stack task and its HCI event dispatch call. Each
// entry point records its call in the device manager's debug trace; the
// discovery, SCO and security areas fill them in. Received SCO data is
// freed.
#include <cstring>

#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_int.h"
#include "stack/btm/btm_trace.h"
#include "stack/btu/btu.h"

#define BTM_RECORD(...) BTM_TRACE_DEBUG(__VA_ARGS__)

void btm_route_sco_data(BT_HDR* p_msg) { GKI_freebuf(p_msg); }

void btm_create_conn_cancel_complete(const uint8_t*, uint16_t len) { BTM_RECORD("btm_create_conn_cancel_complete %u", len); }

void btm_sco_chk_pend_unpark(uint8_t hci_status, uint16_t hci_handle) {
  BTM_RECORD("btm_sco_chk_pend_unpark %u 0x%x", hci_status, hci_handle);
}
BOOLEAN btm_is_sco_active(uint16_t) { return FALSE; }
void btm_esco_proc_conn_chg(uint8_t status, uint16_t handle, uint8_t, uint8_t, uint16_t, uint16_t) {
  BTM_RECORD("btm_esco_proc_conn_chg %u 0x%x", status, handle);
}
void btm_sco_connected(uint8_t hci_status, const uint8_t*, uint16_t hci_handle, tBTM_ESCO_DATA*) {
  BTM_RECORD("btm_sco_connected %u 0x%x", hci_status, hci_handle);
}
void btm_sco_conn_req(const BD_ADDR, const DEV_CLASS, uint8_t link_type) { BTM_RECORD("btm_sco_conn_req %u", link_type); }
BOOLEAN btm_sco_removed(uint16_t hci_handle, uint8_t reason) {
  BTM_RECORD("btm_sco_removed 0x%x %u", hci_handle, reason);
  return FALSE;
}

void btm_sec_connected(const BD_ADDR, uint16_t handle, uint8_t status, uint8_t enc_mode) {
  BTM_RECORD("btm_sec_connected 0x%x %u %u", handle, status, enc_mode);
  // The page ended: the next queued page may go out.
  btm_acl_resubmit_page();
}
void btm_sec_conn_req(const BD_ADDR, const DEV_CLASS) { BTM_RECORD("btm_sec_conn_req"); }
void btm_sec_disconnected(uint16_t handle, uint8_t reason) { BTM_RECORD("btm_sec_disconnected 0x%x %u", handle, reason); }
void btm_sec_auth_complete(uint16_t handle, uint8_t status) { BTM_RECORD("btm_sec_auth_complete 0x%x %u", handle, status); }
void btm_sec_encrypt_change(uint16_t handle, uint8_t status, uint8_t encr_enable) {
  BTM_RECORD("btm_sec_encrypt_change 0x%x %u %u", handle, status, encr_enable);
}
void btm_sec_mkey_comp_event(uint16_t handle, uint8_t status, uint8_t key_flg) {
  BTM_RECORD("btm_sec_mkey_comp_event 0x%x %u %u", handle, status, key_flg);
}
void btm_sec_rmt_name_request_complete(const uint8_t*, const uint8_t*, uint8_t status) {
  BTM_RECORD("btm_sec_rmt_name_request_complete %u", status);
}
void btm_sec_pin_code_request(const BD_ADDR) { BTM_RECORD("btm_sec_pin_code_request"); }
void btm_sec_link_key_request(const BD_ADDR) { BTM_RECORD("btm_sec_link_key_request"); }
void btm_sec_link_key_notification(const BD_ADDR, const LINK_KEY, uint8_t key_type) {
  BTM_RECORD("btm_sec_link_key_notification type %u", key_type);
}
void btm_sec_update_clock_offset(uint16_t handle, uint16_t clock_offset) {
  BTM_RECORD("btm_sec_update_clock_offset 0x%x %u", handle, clock_offset);
}
void btm_sec_rmt_host_support_feat_evt(const uint8_t*, uint16_t len) { BTM_RECORD("btm_sec_rmt_host_support_feat_evt %u", len); }
void btm_io_capabilities_req(const uint8_t*, uint16_t len) { BTM_RECORD("btm_io_capabilities_req %u", len); }
void btm_io_capabilities_rsp(const uint8_t*, uint16_t len) { BTM_RECORD("btm_io_capabilities_rsp %u", len); }
void btm_proc_sp_req_evt(uint8_t event, const uint8_t*, uint16_t len) { BTM_RECORD("btm_proc_sp_req_evt %u %u", event, len); }
void btm_simple_pair_complete(const uint8_t*, uint16_t len) { BTM_RECORD("btm_simple_pair_complete %u", len); }
void btm_keypress_notif_evt(const uint8_t*, uint16_t len) { BTM_RECORD("btm_keypress_notif_evt %u", len); }

