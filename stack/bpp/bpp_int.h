// Printing engine entry points called by the stack task.
#pragma once

#include "kernel/bt_types.h"

void BPP_Init();
// Messages of classes 0x6100 (printer role) and 0x6200 (sender role); the
// stack task frees them afterwards.
void bpp_pr_proc_event(BT_HDR* p_msg);
void bpp_snd_proc_event(BT_HDR* p_msg);
