/*
 * Defines the printing layer's trace level and passes changes to bt_trace_level_set.
 */
#include "stack/bpp/bpp_trace.h"

std::atomic<uint8_t> bpp_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t BPP_SetTraceLevel(uint8_t new_level) { return bt_trace_level_set(bpp_trace_level, new_level); }
