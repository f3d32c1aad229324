// What the SIM access server asks of the service database and of the
// security area, with the signatures those layers publish.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

struct sdp_protocol_elem {
  uint16_t protocol_uuid;
  uint16_t num_params;
  uint16_t params[2];
};

bool SDP_AddAttribute(uint32_t handle, uint16_t attr_id, uint8_t attr_type, uint32_t attr_len, const uint8_t* p_val);
bool SDP_AddServiceClassIdList(uint32_t handle, uint16_t num_services, const uint16_t* p_service_uuids);
bool SDP_AddProtocolList(uint32_t handle, uint16_t num_elem, const sdp_protocol_elem* p_elem_list);
bool SDP_AddProfileDescriptorList(uint32_t handle, uint16_t profile_uuid, uint16_t version);
bool SDP_AddUuidSequence(uint32_t handle, uint16_t attr_id, uint16_t num_uuids, const uint16_t* p_uuids);

BOOLEAN BTM_SetSecurityLevel(BOOLEAN is_originator, const char* p_name, uint8_t service_id, uint16_t sec_level,
                             uint16_t psm, uint32_t mx_proto_id, uint32_t mx_chan_id);
