/*
 * Holds GAP's trace level and lets callers change it.
 */
#include "stack/gap/gap_trace.h"

std::atomic<uint8_t> gap_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t GAP_SetTraceLevel(uint8_t new_level) { return bt_trace_level_set(gap_trace_level, new_level); }
