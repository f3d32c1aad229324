// The dial-up networking, fax and serial port profile API: their local SDP
// records, a search of a peer for one of them, and RFCOMM connections on
// their server channels registered with the security manager. Called in the
// stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/rfcomm/port_api.h"
#include "stack/sdp/sdp_api.h"

inline constexpr uint16_t UUID_SERVCLASS_SERIAL_PORT = 0x1101;
inline constexpr uint16_t UUID_SERVCLASS_DIALUP_NETWORKING = 0x1103;
inline constexpr uint16_t UUID_SERVCLASS_FAX = 0x1111;

// Feature bits of records and search results.
inline constexpr uint16_t DUN_FEATURE_AUDIO_FEEDBACK = 0x0001;  // DUN and fax
inline constexpr uint16_t DUN_FEATURE_FAX_CLASS1 = 0x0002;      // fax only
inline constexpr uint16_t DUN_FEATURE_FAX_CLASS20 = 0x0004;
inline constexpr uint16_t DUN_FEATURE_FAX_CLASS2 = 0x0008;

// Attributes of the features (profile-specific ids).
inline constexpr uint16_t ATTR_ID_FAX_CLASS_1_SUPPORT = 0x0302;
inline constexpr uint16_t ATTR_ID_FAX_CLASS_2_0_SUPPORT = 0x0303;
inline constexpr uint16_t ATTR_ID_FAX_CLASS_2_SUPPORT = 0x0304;
inline constexpr uint16_t ATTR_ID_AUDIO_FEEDBACK_SUPPORT = 0x0305;

inline constexpr uint16_t DUN_PROFILE_VERSION = 0x0100;

// Security service ids of the three services.
inline constexpr uint8_t BTM_SEC_SERVICE_SERIAL_PORT = 1;
inline constexpr uint8_t BTM_SEC_SERVICE_DUN = 3;
inline constexpr uint8_t BTM_SEC_SERVICE_FAX = 11;

inline constexpr uint8_t DUN_SUCCESS = 0;
inline constexpr uint8_t DUN_FAIL = 1;

// Result of a search: found, the server channel, the service name (not
// terminated; length name_len), the features.
using dun_find_cback = void (*)(BOOLEAN found, uint8_t scn, const char* p_name, uint16_t name_len,
                                uint16_t features);

void DUN_Init();
uint8_t DUN_SetTraceLevel(uint8_t new_level);
uint8_t DUN_AddRecord(uint16_t service_uuid, const char* p_service_name, uint8_t scn, uint16_t features,
                      uint32_t sdp_handle);
uint8_t DUN_FindService(uint16_t service_uuid, const BD_ADDR bd_addr, sdp_discovery_db* p_db, uint32_t db_len,
                        dun_find_cback p_cback);
int DUN_Connect(uint16_t service_uuid, const BD_ADDR bd_addr, uint8_t scn, uint16_t mtu, uint16_t security_mask,
                uint16_t* p_handle, port_callback* p_cback);
int DUN_Listen(uint16_t service_uuid, const char* p_service_name, uint8_t scn, uint16_t mtu,
               uint16_t security_mask, uint16_t* p_handle, port_callback* p_cback);
uint8_t DUN_Close(uint16_t handle);
uint8_t DUN_Shutdown(uint16_t handle);
