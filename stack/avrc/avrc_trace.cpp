/*
 * Holds AVRCP's trace level, changed at run time through its setter.
 */
#include "stack/avrc/avrc_trace.h"

std::atomic<uint8_t> avrc_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t AVRC_SetTraceLevel(uint8_t new_level) { return bt_trace_level_set(avrc_trace_level, new_level); }
