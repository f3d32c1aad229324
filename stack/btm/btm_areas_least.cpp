// Least forms of what the bring-up calls in device-manager areas and L2CAP
// that are not built yet. Each is weak, so the area's own definition takes
// its place when the area joins; until then each records its call in the
// device manager's debug trace and changes nothing, except that the
// controller's ACL buffer count reaches L2CAP's credit counts.
#include <cstring>

#include "stack/btm/btm_areas.h"
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_trace.h"
#include "stack/l2cap/l2c_int.h"
#include "transport/hcisu_int.h"
#include "stack/btu/hcidefs.h"
#include "stack/btu/hcimsgs.h"

#define BTM_LEAST __attribute__((weak))
#define BTM_LEAST_RECORD(...) BTM_TRACE_DEBUG(__VA_ARGS__)

BTM_LEAST void btm_sco_init() { BTM_LEAST_RECORD("btm_sco_init"); }

BTM_LEAST void btm_discovery_db_reset() { BTM_LEAST_RECORD("btm_discovery_db_reset"); }

// What the ACL area and security ask of SCO and L2CAP: no SCO link; L2CAP
// accepts an incoming link as slave and pages for a bonding with the
// device manager's packet types.
BTM_LEAST void l2cu_resubmit_pending_sec_req(const BD_ADDR) { BTM_LEAST_RECORD("l2cu_resubmit_pending_sec_req"); }
BTM_LEAST uint8_t BTM_GetNumScoLinks() { return 0; }
BTM_LEAST BOOLEAN btm_sco_link_up_to(const BD_ADDR) { return FALSE; }
BTM_LEAST void btm_sco_chk_pend_rolechange(uint16_t hci_handle) {
  BTM_LEAST_RECORD("btm_sco_chk_pend_rolechange 0x%x", hci_handle);
}

BTM_LEAST void l2cu_device_reset() { BTM_LEAST_RECORD("l2cu_device_reset"); }
BTM_LEAST void l2c_link_processs_num_bufs(uint16_t num_lm_acl_bufs) {
  l2cb.num_lm_acl_bufs = num_lm_acl_bufs;
  l2cb.controller_xmit_window = num_lm_acl_bufs;
}
BTM_LEAST void l2cu_set_non_flushable_pbf(BOOLEAN is_supported) {
  BTM_LEAST_RECORD("l2cu_set_non_flushable_pbf %u", is_supported);
}


struct tL2C_LCB {
  BD_ADDR bd_addr;
};
namespace {
tL2C_LCB least_bonding_lcb;
}
BTM_LEAST BOOLEAN l2c_link_hci_conn_req(const BD_ADDR bd_addr) {
  return btsnd_hcic_accept_conn(bd_addr, HCI_ROLE_SLAVE);
}
BTM_LEAST void l2cu_update_lcb_4_bonding(const BD_ADDR, BOOLEAN is_bonding) {
  BTM_LEAST_RECORD("l2cu_update_lcb_4_bonding %u", is_bonding);
}
BTM_LEAST BOOLEAN l2cu_start_post_bond_timer(uint16_t handle) {
  BTM_LEAST_RECORD("l2cu_start_post_bond_timer 0x%x", handle);
  return FALSE;
}
BTM_LEAST tL2C_LCB* l2cu_allocate_lcb(const BD_ADDR p_bd_addr, BOOLEAN) {
  bdcpy(least_bonding_lcb.bd_addr, p_bd_addr);
  return &least_bonding_lcb;
}
BTM_LEAST BOOLEAN l2cu_create_conn(tL2C_LCB* p_lcb) {
  return btm_sec_create_conn(p_lcb->bd_addr, btm_cb.devcb.btm_acl_pkt_types_supported, 1, 0, 0, 1);
}
BTM_LEAST void l2cu_release_lcb(tL2C_LCB*) {}
