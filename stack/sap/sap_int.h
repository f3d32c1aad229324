// SIM access server entry points called by the stack task.
#pragma once

#include "kernel/bt_types.h"
#include "kernel/gki.h"

void SAP_Init();
// Port event message of class 0x3A00; the stack task frees it afterwards.
void sap_proc_btu_event(BT_HDR* p_msg);
// Timer type 68.
void sap_process_timeout(timer_list_ent* p_tle);
