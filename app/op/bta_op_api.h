// Object-push client and server API as the APPL task uses it.
#pragma once

#include <cstdint>

inline constexpr uint8_t BTA_ID_OPC = 6;
inline constexpr uint8_t BTA_ID_OPS = 7;
inline constexpr uint16_t BTA_OPC_API_DISABLE_EVT = (BTA_ID_OPC << 8) | 0x01;
inline constexpr uint16_t BTA_OPS_API_DISABLE_EVT = BTA_ID_OPS << 8;

// Each posts its module's disable request to the stack task; with no buffer
// free nothing is posted.
void BTA_OpcDisable();
void BTA_OpsDisable();
