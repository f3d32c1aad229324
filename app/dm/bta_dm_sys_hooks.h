// The system manager's connection hooks as the device-management module
// uses them: the hook types, their registration and the notifications the
// module itself raises.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// Role-manager, power-manager, SCO and role-change hooks: (code, module id
// or count, application id or value, peer or null).
using tBTA_SYS_CONN_CBACK = void (*)(uint8_t status, uint8_t id, uint8_t app_id, const uint8_t* peer_addr);
// Link-policy hook: (code 16..19, module id, policy bits, peer or null).
using tBTA_SYS_CONN_SCO_CBACK = tBTA_SYS_CONN_CBACK;
using tBTA_SYS_POLICY_CBACK = void (*)(uint8_t status, uint8_t id, uint16_t policy, const uint8_t* peer_addr);
// EIR hook: (16-bit UUID, true to add).
using tBTA_SYS_EIR_CBACK = void (*)(uint16_t uuid16, BOOLEAN adding);

void bta_sys_rm_register(tBTA_SYS_CONN_CBACK p_cback);
void bta_sys_pm_register(tBTA_SYS_CONN_CBACK p_cback);
void bta_sys_policy_register(tBTA_SYS_POLICY_CBACK p_cback);
void bta_sys_eir_register(tBTA_SYS_EIR_CBACK p_cback);
void bta_sys_notify_role_chg(const uint8_t* peer_addr, uint8_t new_role, uint8_t hci_status);
void bta_sys_add_uuid(uint16_t uuid16);
void bta_sys_remove_uuid(uint16_t uuid16);
