/*
 * Defines SDP's atomic trace level and its setter over bt_trace_level_set.
 */
#include "stack/sdp/sdp_trace.h"

std::atomic<uint8_t> sdp_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t SDP_SetTraceLevel(uint8_t new_level) { return bt_trace_level_set(sdp_trace_level, new_level); }
