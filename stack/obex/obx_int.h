// OBEX engine internals shared by its modules, and the entry points the
// stack task calls.
#pragma once

#include "kernel/gki.h"
#include "stack/obex/obx_api.h"

void OBX_Init();
// Port events posted as messages of class 0x3100 (client) and 0x3200 (server);
// p_data is the message payload. The stack task frees the message afterwards.
void obx_cl_proc_evt(void* p_data);
void obx_sr_proc_evt(void* p_data);
// Transport timers (timer types 51 and 52).
void obx_cl_timeout(timer_list_ent* p_tle);
void obx_sr_timeout(timer_list_ent* p_tle);

// Packet helpers.
void obx_access_rsp_code(obx_pkt* p_pkt, uint8_t* p_rsp_code);
void obx_adjust_packet_len(obx_pkt* p_pkt);
// Value of the Application Parameters item with tag 6 (object offset) as a
// big-endian 32-bit number; 0 when absent or larger.
uint32_t obx_read_obj_offset(const obx_triplet* p_trip, uint8_t num);
// Index of the first item with the tag, or num when none.
uint8_t obx_read_triplet(const obx_triplet* p_trip, uint8_t num, uint8_t tag);
