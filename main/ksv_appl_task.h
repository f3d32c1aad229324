// The APPL task (kernel task 2): its events and entry function.
#pragma once

#include <cstdint>

// Events of the APPL task.
inline constexpr uint16_t KSV_APPL_STARTUP_EVT = 0x0100;   // the stack task is up
inline constexpr uint16_t KSV_APPL_SHUTDOWN_EVT = 0x0200;  // disable, then stop
inline constexpr uint16_t KSV_APPL_ENABLED_EVT = 0x1000;   // Bluetooth enabled (also soft on)

void KSV_appl_task(uint32_t param);
