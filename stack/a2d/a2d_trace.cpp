/*
 * Defines the atomic trace level and passes changes to the shared setter.
 */
#include "stack/a2d/a2d_trace.h"

std::atomic<uint8_t> a2d_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t A2D_SetTraceLevel(uint8_t new_level) { return bt_trace_level_set(a2d_trace_level, new_level); }
