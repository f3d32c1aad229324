// Application-layer system manager entry points called by the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// Module ids are below this value.
inline constexpr uint8_t BTA_ID_MAX = 0x29;
// Period of the application layer's timers (kernel timer 1 of the stack task).
inline constexpr uint32_t BTA_SYS_TIMER_PERIOD_MS = 1000;

void bta_sys_init();
// Message of the stack task's mailbox 2 (event = module id << 8 | event number).
void bta_sys_event(BT_HDR* p_msg);
void bta_sys_timer_update();
