/*
 * Holds AVDTP's trace level and sets it through bt_trace_level_set.
 */
#include "stack/avdt/avdt_trace.h"

std::atomic<uint8_t> avdt_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t AVDT_SetTraceLevel(uint8_t new_level) { return bt_trace_level_set(avdt_trace_level, new_level); }
