// OBEX engine entry points called by the stack task.
#pragma once

#include "kernel/gki.h"

void OBX_Init();
// Port events posted as messages of class 0x3100 (client) and 0x3200 (server);
// p_data is the message payload. The stack task frees the message afterwards.
void obx_cl_proc_evt(void* p_data);
void obx_sr_proc_evt(void* p_data);
// Transport timers (timer types 51 and 52).
void obx_cl_timeout(timer_list_ent* p_tle);
void obx_sr_timeout(timer_list_ent* p_tle);
