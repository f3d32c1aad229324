/*
 * Defines the imaging engine's trace level and passes changes on to bt_trace_level_set.
 */
#include "stack/bip/bip_trace.h"

std::atomic<uint8_t> bip_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t BIP_SetTraceLevel(uint8_t new_level) { return bt_trace_level_set(bip_trace_level, new_level); }
