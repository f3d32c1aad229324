/*
 * Holds the OBEX trace level and changes it through the shared setter.
 */
#include "stack/obex/obx_trace.h"

std::atomic<uint8_t> obx_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t OBX_SetTraceLevel(uint8_t new_level) { return bt_trace_level_set(obx_trace_level, new_level); }
