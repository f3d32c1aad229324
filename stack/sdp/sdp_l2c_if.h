// What SDP calls below it: L2CAP's upper API, and the security manager's
// service records (declared here until its header is in the tree; same
// name and signature).
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/l2cap/l2c_api.h"

BOOLEAN BTM_SetSecurityLevel(BOOLEAN is_originator, const char* p_name, uint8_t service_id, uint16_t sec_level,
                             uint16_t psm, uint32_t mx_proto_id, uint32_t mx_chan_id);
