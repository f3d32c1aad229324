#include "stack/pan/pan_trace.h"

std::atomic<uint8_t> pan_trace_level{BT_TRACE_LEVEL_INITIAL};
// Set by PAN_Init, so that the trace table does not pull the whole layer in.
void (*pan_trace_dump)() = nullptr;

uint8_t PAN_SetTraceLevel(uint8_t new_level) {
  if (new_level == 0xFF && pan_trace_dump) pan_trace_dump();
  return bt_trace_level_set(pan_trace_level, new_level);
}
