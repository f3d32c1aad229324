// FM receiver module (module id 31, hardware module 2): the enable and
// disable requests that hold and release the shared controller.
#pragma once

#include <cstdint>

#include "app/sys/bta_sys.h"

inline constexpr uint16_t BTA_FM_API_ENABLE_EVT = BTA_SYS_EVT_START(BTA_ID_FM);
inline constexpr uint16_t BTA_FM_API_DISABLE_EVT = BTA_SYS_EVT_START(BTA_ID_FM) | 0x01;

// Receiver callback: (event, event data).
inline constexpr uint8_t BTA_FM_ENABLE_EVT = 0;
inline constexpr uint8_t BTA_FM_DISABLE_EVT = 1;
using tBTA_FM_CBACK = void (*)(uint8_t event, void* p_data);

// Registers module id 31 and posts the enable request (feature byte,
// callback, application id); the hardware-error path gives 0, none and 0.
void BTA_FmEnable(uint8_t features, tBTA_FM_CBACK p_cback, uint8_t app_id);
void BTA_FmDisable();
