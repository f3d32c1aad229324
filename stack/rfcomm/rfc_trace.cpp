/*
 * Holds RFCOMM's trace level and the setter that changes it.
 */
#include "stack/rfcomm/rfc_trace.h"

std::atomic<uint8_t> rfcomm_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t PORT_SetTraceLevel(uint8_t new_level) { return bt_trace_level_set(rfcomm_trace_level, new_level); }
