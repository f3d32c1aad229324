// BNEP entry points called by the stack task.
#pragma once

#include "kernel/gki.h"

void BNEP_Init();
// Timer type 50.
void bnep_process_timeout(timer_list_ent* p_tle);
