// Device-management module API: requests are copied into a message and
// posted to the stack task's application mailbox; results come back through
// the security callback given at enable.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// Module id of device management; its events are BTA_ID_DM << 8 | number.
inline constexpr uint8_t BTA_ID_DM = 1;
inline constexpr uint16_t BTA_DM_API_SET_VISIBILITY_EVT = (BTA_ID_DM << 8) | 0x03;

// Events of the security callback.
inline constexpr uint8_t BTA_DM_ENABLE_EVT = 0;   // Bluetooth is enabled
inline constexpr uint8_t BTA_DM_DISABLE_EVT = 1;  // Bluetooth is disabled
typedef void (*tBTA_DM_SEC_CBACK)(uint8_t event, void* p_data);

// Discoverable and connectable modes.
inline constexpr uint8_t BTA_DM_NON_DISC = 0;
inline constexpr uint8_t BTA_DM_NON_CONN = 0;

struct tBTA_DM_API_SET_VISIBILITY {
  BT_HDR hdr;
  uint8_t disc_mode;
  uint8_t conn_mode;
};

// Posts a set-visibility request; with no buffer free nothing is posted.
void BTA_DmSetVisibility(uint8_t disc_mode, uint8_t conn_mode);
