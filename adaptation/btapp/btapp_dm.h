// Device-management adapter: Bluetooth enable from the APPL task, and the
// controller sleep switch.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "transport/hcilp.h"

#include <atomic>

// Set before start-up by a program that drives the application layer's
// device management itself (the stack driver): the adapter then brings the
// controller up through the device manager alone, reports enable and disable
// itself and answers the security call-outs in their plain form, leaving the
// module to that program.
extern std::atomic<bool> btapp_dm_driver_mode;

// Enables Bluetooth: the controller is reset and brought up in the stack
// task; when the device is up the APPL task gets KSV_APPL_ENABLED_EVT.
void btapp_dm_enable_bt();

// Controller sleep through the HCI task: mode 0 switches it off, mode 1 on.
BOOLEAN btapp_HCILP_Enable(uint8_t mode, tHCISU_CMPL_CBACK p_cback);
