/*
 * Keeps the HCI trace level in one atomic that tasks can share.
 */
#include "stack/btu/btu_trace.h"

std::atomic<uint8_t> btu_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t BTU_SetTraceLevel(uint8_t new_level) { return bt_trace_level_set(btu_trace_level, new_level); }
