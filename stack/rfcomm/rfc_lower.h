// What RFCOMM calls below itself: L2CAP's upper interface and the device
// manager's per-channel security check.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/l2cap/l2c_api.h"

using tBTM_SEC_CALLBACK = void (*)(const BD_ADDR bd_addr, void* p_ref_data, uint8_t result);
// 0 granted, 1 started (answer by callback), other values refused.
uint8_t btm_sec_mx_access_request(const BD_ADDR bd_addr, uint16_t psm, BOOLEAN is_originator, uint32_t mx_proto_id,
                                  uint32_t mx_chan_id, tBTM_SEC_CALLBACK p_callback, void* p_ref_data);
void btm_sec_abort_access_req(const BD_ADDR bd_addr);
