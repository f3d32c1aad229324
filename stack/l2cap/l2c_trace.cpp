/*
 * Holds L2CAP's trace level in an atomic and changes it through bt_trace_level_set.
 */
#include "stack/l2cap/l2c_trace.h"

std::atomic<uint8_t> l2cap_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t L2CA_SetTraceLevel(uint8_t new_level) { return bt_trace_level_set(l2cap_trace_level, new_level); }
