// Least form of the system manager's hooks that device management registers
// and raises, until the system manager carries them: one slot per hook and
// the EIR notifications. Weak, so the system manager's own definitions win.
#include "app/dm/bta_dm_sys_hooks.h"

namespace {
tBTA_SYS_EIR_CBACK bta_sys_least_eir_cback;
}  // namespace

__attribute__((weak)) void bta_sys_rm_register(tBTA_SYS_CONN_CBACK) {}
__attribute__((weak)) void bta_sys_pm_register(tBTA_SYS_CONN_CBACK) {}
__attribute__((weak)) void bta_sys_policy_register(tBTA_SYS_POLICY_CBACK) {}
__attribute__((weak)) void bta_sys_eir_register(tBTA_SYS_EIR_CBACK p_cback) { bta_sys_least_eir_cback = p_cback; }
__attribute__((weak)) void bta_sys_notify_role_chg(const uint8_t*, uint8_t, uint8_t) {}
__attribute__((weak)) void bta_sys_add_uuid(uint16_t uuid16) {
  if (bta_sys_least_eir_cback != nullptr) bta_sys_least_eir_cback(uuid16, TRUE);
}
__attribute__((weak)) void bta_sys_remove_uuid(uint16_t uuid16) {
  if (bta_sys_least_eir_cback != nullptr) bta_sys_least_eir_cback(uuid16, FALSE);
}
