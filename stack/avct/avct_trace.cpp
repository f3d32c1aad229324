/*
 * Keeps the AVCTP trace level in an atomic and sets it.
 */
#include "stack/avct/avct_trace.h"

std::atomic<uint8_t> avct_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t AVCT_SetTraceLevel(uint8_t new_level) { return bt_trace_level_set(avct_trace_level, new_level); }
