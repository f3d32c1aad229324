// Device-manager service discovery: a search of one peer, or of every peer
// of the inquiry database in turn, for a set of UUIDs into one discovery
// database, skipping peers whose complete EIR list shows none of them; and
// a simple record for an RFCOMM service with a 128-bit class UUID.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/sdp/sdp_api.h"

inline constexpr uint32_t BTM_DISC_DB_SIZE = 4000;
inline constexpr uint8_t BTM_DISC_IDLE = 0;
inline constexpr uint8_t BTM_DISC_ALL = 1;
inline constexpr uint8_t BTM_DISC_ONE = 2;

// Called with the SDP client's result, or with null when a reset ended the discovery.
using tBTM_DISC_CMPL_CB = void (*)(const uint16_t* p_status);

void btm_discovery_db_init();
void btm_discovery_db_reset();
void btm_discovery_timeout();

void BTM_SetDiscoveryParams(uint16_t num_uuid, const bt_uuid_rec* p_uuid_list, uint16_t num_attr,
                            const uint16_t* p_attr_list);
// 1 started (or completed at once), 2 busy, 7 nothing in the inquiry
// database, 10 the search could not be started.
uint8_t BTM_StartDiscovery(tBTM_DISC_CMPL_CB p_cmpl_cb, const uint8_t* p_bda);
sdp_disc_rec* BTM_FindService(uint16_t uuid16, sdp_disc_rec* p_start_rec);
sdp_disc_rec* BTM_FindAttribute(uint16_t attr_id, sdp_disc_rec* p_start_rec);
sdp_discovery_db* BTM_DiscoveryDb();
uint8_t BTM_DiscoveryState();

int32_t BTM_AddSDPRecord(const uint8_t* p_uuid128, const char* p_service_name, uint8_t scn);
int32_t BTM_DelSDPRecord(int32_t handle);
