// Least forms of what L2CAP calls in the security and SCO areas of the
// device manager that are not built yet. Each is weak, so the area's own
// definition takes its place when it joins: every access is granted at
// once, a disconnection goes straight to the controller, and no SCO link
// exists.
#include "stack/btu/hcimsgs.h"
#include "stack/l2cap/l2c_int.h"
#include "stack/l2cap/l2c_trace.h"

#define L2C_LEAST __attribute__((weak))

L2C_LEAST uint8_t btm_sec_l2cap_access_req(const BD_ADDR bd_addr, uint16_t psm, uint16_t, BOOLEAN is_originator,
                                           tBTM_SEC_CALLBACK p_callback, void* p_ref_data) {
  L2CAP_TRACE_DEBUG("btm_sec_l2cap_access_req psm 0x%04x orig %u", psm, is_originator);
  if (p_callback) p_callback(bd_addr, p_ref_data, 0);
  return 0;
}
L2C_LEAST void btm_sec_abort_access_req(const BD_ADDR) {}
L2C_LEAST uint8_t btm_sec_clr_service_by_psm(uint16_t) { return 0; }
L2C_LEAST uint8_t btm_sec_disconnect(uint16_t handle, uint8_t reason) {
  return btsnd_hcic_disconnect(handle, reason) ? 1 : 3;
}
L2C_LEAST void btm_remove_sco_links(const BD_ADDR) {}
L2C_LEAST void btm_sco_acl_removed(const BD_ADDR) {}
L2C_LEAST BOOLEAN btm_is_sco_active_by_bdaddr(const BD_ADDR) { return FALSE; }
L2C_LEAST BOOLEAN btm_dev_support_switch(const BD_ADDR) { return FALSE; }
