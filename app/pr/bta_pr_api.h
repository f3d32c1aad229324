// Printing module API.
#pragma once

#include <cstdint>

inline constexpr uint8_t BTA_ID_PR = 12;
inline constexpr uint16_t BTA_PR_API_DISABLE_EVT = BTA_ID_PR << 8;

// Posts the disable request to the stack task; with no buffer free nothing is posted.
void BTA_PrDisable();
