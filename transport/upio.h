// Controller power and wake lines. Power goes through the rfkill switch of
// type "bluetooth"; BT_WAKE through rfkill switch 1 when the platform has it,
// else through the serial driver's BT_WAKE ioctls. The lines are addressed as
// numbered lines of one group so callers need not know the mechanism.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// The one line group served; calls for any other group do nothing.
inline constexpr uint8_t UPIO_HCILP_GROUP = 4;

// Lines of the group.
inline constexpr uint8_t HCILP_BT_WAKE_GPIO = 1;
inline constexpr uint8_t HCILP_HOST_WAKE_GPIO = 2;
inline constexpr uint8_t HCILP_BT_POWER_GPIO = 4;

// Levels.
inline constexpr uint8_t UPIO_OFF = 0;
inline constexpr uint8_t UPIO_ON = 1;
// How long start-up holds a controller that was left powered switched off
// before it switches it on again.
inline constexpr int UPIO_POWER_CYCLE_OFF_MS = 100;

// Fixed sysfs paths of the rfkill switches.
inline constexpr const char* UPIO_RFKILL_TYPE_FMT = "/sys/class/rfkill/rfkill%d/type";
inline constexpr const char* UPIO_RFKILL_STATE_FMT = "/sys/class/rfkill/rfkill%d/state";
inline constexpr const char* UPIO_RFKILL_BT_WAKE_PATH = "/sys/class/rfkill/rfkill1/state";

// Properties.
inline constexpr const char* UPIO_PROP_QEMU = "ro.kernel.qemu";
inline constexpr const char* UPIO_PROP_RFKILL_DISABLED = "ro.rfkilldisabled";

// Powers the controller on, then decides the BT_WAKE mechanism.
void UPIO_Init(void* p_cfg);
void UPIO_Set(uint8_t type, uint8_t pio, uint8_t state);
uint32_t UPIO_Read(uint8_t type, uint8_t pio);
void UPIO_Config(uint8_t type, uint8_t pio);

BOOLEAN bt_is_enabled();
int set_dvfs(int unit, int level);

// The mechanisms behind the lines.
int set_bluetooth_power(int on);     // 0 or -1
int init_rfkill();                   // 0 or -1
int check_bluetooth_power();         // 1 on, 0 off, -1 unknown
int set_bt_wake_state(int wake);     // 0 or -1
int get_bt_wake_state();             // state, 255 on a read failure, -1 on an open failure
