/*
 * Starts the level at BT_TRACE_LEVEL_INITIAL and passes updates to the shared setter.
 */
#include "stack/btm/btm_trace.h"

std::atomic<uint8_t> btm_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t BTM_SetTraceLevel(uint8_t new_level) { return bt_trace_level_set(btm_trace_level, new_level); }
