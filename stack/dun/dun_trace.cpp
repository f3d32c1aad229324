/*
 * Holds the layer's trace level and changes it through bt_trace_level_set.
 */
#include "stack/dun/dun_trace.h"

std::atomic<uint8_t> dun_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t DUN_SetTraceLevel(uint8_t new_level) { return bt_trace_level_set(dun_trace_level, new_level); }
