// FM transmitter module (module id 32, hardware module 3): the enable and
// disable requests that hold and release the shared controller.
#pragma once

#include <cstdint>

#include "app/sys/bta_sys.h"

inline constexpr uint16_t BTA_FMTX_API_ENABLE_EVT = BTA_SYS_EVT_START(BTA_ID_FMTX);
inline constexpr uint16_t BTA_FMTX_API_DISABLE_EVT = BTA_SYS_EVT_START(BTA_ID_FMTX) | 0x01;

inline constexpr uint8_t BTA_FMTX_ENABLE_EVT = 0;
inline constexpr uint8_t BTA_FMTX_DISABLE_EVT = 1;
using tBTA_FMTX_CBACK = void (*)(uint8_t event, void* p_data);

// Registers module id 32 and posts the enable request; the hardware-error
// path gives no callback.
void BTA_FmtxEnable(tBTA_FMTX_CBACK p_cback);
void BTA_FmtxDisable();
