/*
 * Holds the trace level of BNEP and changes it through bt_trace_level_set.
 */
#include "stack/bnep/bnep_trace.h"

std::atomic<uint8_t> bnep_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t BNEP_SetTraceLevel(uint8_t new_level) { return bt_trace_level_set(bnep_trace_level, new_level); }
