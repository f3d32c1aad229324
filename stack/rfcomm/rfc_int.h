// RFCOMM entry points called by the stack task.
#pragma once

#include "kernel/gki.h"

void RFCOMM_Init();
// Multiplexer and port timers (timer types 11 and 12).
void rfcomm_process_timeout(timer_list_ent* p_tle);
