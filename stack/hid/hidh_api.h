// HID host entry points called by the stack task.
#pragma once

#include "kernel/gki.h"

void HID_HostInit();
// Timer type 66; the entry's parameter is the device index.
void hidh_proc_repage_timeout(timer_list_ent* p_tle);
