// Imaging engine entry points called by the stack task.
#pragma once

#include "kernel/bt_types.h"

void BIP_Init();
// Message of class 0x6300; the stack task frees it afterwards.
void bip_proc_btu_event(BT_HDR* p_msg);
