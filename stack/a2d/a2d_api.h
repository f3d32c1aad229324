// A2DP helper initialisation, called by the stack task.
#pragma once

#include <cstdint>

inline constexpr uint16_t A2D_AVDT_VERSION = 0x0102;

void A2D_Init();
