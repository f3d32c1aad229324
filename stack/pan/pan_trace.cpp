#include "stack/pan/pan_trace.h"

#include "stack/pan/pan_api.h"

std::atomic<uint8_t> pan_trace_level{BT_TRACE_LEVEL_INITIAL};

uint8_t PAN_SetTraceLevel(uint8_t new_level) {
  if (new_level == 0xFF) pan_dump_status();
  return bt_trace_level_set(pan_trace_level, new_level);
}
