// The device manager's discovery and SCO areas in their least form: the
// entry points the stack task and its HCI event dispatch call. Each entry
// point records its call in the device manager's debug trace; the areas
// fill them in. Received SCO data is freed.
#include <cstring>

#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_int.h"
#include "stack/btm/btm_trace.h"
#include "stack/btu/btu.h"

#define BTM_RECORD(...) BTM_TRACE_DEBUG(__VA_ARGS__)

void btm_discovery_db_init() { BTM_RECORD("btm_discovery_db_init"); }

void btm_discovery_timeout() { BTM_RECORD("btm_discovery_timeout"); }

void btm_route_sco_data(BT_HDR* p_msg) { GKI_freebuf(p_msg); }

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
