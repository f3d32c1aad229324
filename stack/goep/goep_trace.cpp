/*
 * Holds the GOEP trace level and changes it on request.
 */
#include "stack/goep/goep_trace.h"

std::atomic<uint8_t> goep_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t GOEP_SetTraceLevel(uint8_t new_level) { return bt_trace_level_set(goep_trace_level, new_level); }
