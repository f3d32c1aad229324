// AVDTP timer expiry, called by the stack task.
#pragma once

#include "kernel/gki.h"

// Timer types 61 to 64.
void avdt_process_timeout(timer_list_ent* p_tle);
