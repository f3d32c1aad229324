// Connection notification hooks: profile modules report their connections,
// SCO use, busy and idle states, link-policy needs and service UUIDs here;
// each report goes to the component that registered the matching hook (the
// device manager's role, power and policy managers, the AV module, the
// extended inquiry response), or nowhere when none did. Stack task only.
#include "app/sys/bta_sys.h"
#include "app/sys/bta_sys_int.h"
#include "kernel/gki.h"
#include "main/trace.h"
#include "stack/btm/btm_sco.h"

namespace {

// A hook may be registered from another thread (the EIR hook by the
// Bluetooth enable request), so slots are written and read under the
// kernel mutex; the hook itself runs outside it.
template <typename T>
void bta_sys_hook_store(T& slot, T p_cback) {
  GKI_disable();
  slot = p_cback;
  GKI_enable();
}

template <typename T>
T bta_sys_hook_load(const T& slot) {
  GKI_disable();
  T p_cback = slot;
  GKI_enable();
  return p_cback;
}

}  // namespace

void bta_sys_rm_register(tBTA_SYS_CONN_CBACK p_cback) { bta_sys_hook_store(bta_sys_cb.prm_cb, p_cback); }
void bta_sys_pm_register(tBTA_SYS_CONN_CBACK p_cback) { bta_sys_hook_store(bta_sys_cb.ppm_cb, p_cback); }
void bta_sys_policy_register(tBTA_SYS_POLICY_CBACK p_cback) { bta_sys_hook_store(bta_sys_cb.p_policy_cb, p_cback); }
void bta_sys_sco_register(tBTA_SYS_CONN_CBACK p_cback) { bta_sys_hook_store(bta_sys_cb.p_sco_cb, p_cback); }
void bta_sys_role_chg_register(tBTA_SYS_CONN_CBACK p_cback) { bta_sys_hook_store(bta_sys_cb.p_role_cb, p_cback); }
void bta_sys_eir_register(tBTA_SYS_EIR_CBACK p_cback) { bta_sys_hook_store(bta_sys_cb.eir_cb, p_cback); }

namespace {

void bta_sys_rm(uint8_t code, uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) {
  if (auto p_cback = bta_sys_hook_load(bta_sys_cb.prm_cb)) p_cback(code, id, app_id, peer_addr);
}
void bta_sys_pm(uint8_t code, uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) {
  if (auto p_cback = bta_sys_hook_load(bta_sys_cb.ppm_cb)) p_cback(code, id, app_id, peer_addr);
}
// The SCO hook gets the number of SCO links in place of the module id.
void bta_sys_sco(uint8_t code, uint8_t count, uint8_t app_id, const BD_ADDR peer_addr) {
  if (auto p_cback = bta_sys_hook_load(bta_sys_cb.p_sco_cb)) p_cback(code, count, app_id, peer_addr);
}
void bta_sys_policy(uint8_t code, uint8_t id, uint16_t policy, const BD_ADDR peer_addr) {
  if (auto p_cback = bta_sys_hook_load(bta_sys_cb.p_policy_cb)) p_cback(code, id, policy, peer_addr);
}

}  // namespace

// The role manager hears of a connection before the power manager.
void bta_sys_conn_open(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) {
  bta_sys_rm(BTA_SYS_CONN_OPEN, id, app_id, peer_addr);
  bta_sys_pm(BTA_SYS_CONN_OPEN, id, app_id, peer_addr);
}

void bta_sys_conn_close(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) {
  bta_sys_rm(BTA_SYS_CONN_CLOSE, id, app_id, peer_addr);
  bta_sys_pm(BTA_SYS_CONN_CLOSE, id, app_id, peer_addr);
}

void bta_sys_app_open(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) {
  bta_sys_pm(BTA_SYS_APP_OPEN, id, app_id, peer_addr);
}

void bta_sys_app_close(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) {
  bta_sys_pm(BTA_SYS_APP_CLOSE, id, app_id, peer_addr);
}

// The audio gateway's own SCO links are not reported to the SCO hook (the AV
// module, which suspends streaming for the others' SCO use).
void bta_sys_sco_open(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) {
  if (id != BTA_ID_AG) bta_sys_sco(BTA_SYS_SCO_OPEN, 1, app_id, peer_addr);
  bta_sys_pm(BTA_SYS_SCO_OPEN, id, app_id, peer_addr);
}

void bta_sys_sco_close(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) {
  if (id != BTA_ID_AG) bta_sys_sco(BTA_SYS_SCO_CLOSE, BTM_GetNumScoLinks(), app_id, peer_addr);
  bta_sys_pm(BTA_SYS_SCO_CLOSE, id, app_id, peer_addr);
}

void bta_sys_sco_use(uint8_t, uint8_t app_id, const BD_ADDR peer_addr) {
  bta_sys_sco(BTA_SYS_SCO_OPEN, 1, app_id, peer_addr);
}

void bta_sys_sco_unuse(uint8_t, uint8_t app_id, const BD_ADDR peer_addr) {
  bta_sys_sco(BTA_SYS_SCO_CLOSE, BTM_GetNumScoLinks(), app_id, peer_addr);
}

void bta_sys_idle(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) {
  bta_sys_rm(BTA_SYS_CONN_IDLE, id, app_id, peer_addr);
  bta_sys_pm(BTA_SYS_CONN_IDLE, id, app_id, peer_addr);
}

void bta_sys_busy(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) {
  bta_sys_rm(BTA_SYS_CONN_BUSY, id, app_id, peer_addr);
  bta_sys_pm(BTA_SYS_CONN_BUSY, id, app_id, peer_addr);
}

void bta_sys_set_policy(uint8_t id, uint16_t policy, const BD_ADDR peer_addr) {
  bta_sys_policy(BTA_SYS_PLCY_SET, id, policy, peer_addr);
}

void bta_sys_clear_policy(uint8_t id, uint16_t policy, const BD_ADDR peer_addr) {
  bta_sys_policy(BTA_SYS_PLCY_CLR, id, policy, peer_addr);
}

void bta_sys_set_default_policy(uint8_t id, uint16_t policy) {
  bta_sys_policy(BTA_SYS_PLCY_DEF_SET, id, policy, nullptr);
}

void bta_sys_clear_default_policy(uint8_t id, uint16_t policy) {
  bta_sys_policy(BTA_SYS_PLCY_DEF_CLR, id, policy, nullptr);
}

void bta_sys_notify_role_chg(const BD_ADDR peer_addr, uint8_t new_role, uint8_t hci_status) {
  if (auto p_cback = bta_sys_hook_load(bta_sys_cb.p_role_cb))
    p_cback(BTA_SYS_ROLE_CHANGE, new_role, hci_status, peer_addr);
}

void bta_sys_add_uuid(uint16_t uuid16) {
  if (auto p_cback = bta_sys_hook_load(bta_sys_cb.eir_cb)) p_cback(uuid16, TRUE);
}

void bta_sys_remove_uuid(uint16_t uuid16) {
  if (auto p_cback = bta_sys_hook_load(bta_sys_cb.eir_cb)) p_cback(uuid16, FALSE);
}
