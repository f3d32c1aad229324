// PAN in its least form: its control block and trace level.
#include <cstring>

#include "stack/pan/pan_api.h"
#include "stack/pan/pan_trace.h"

namespace {
struct tPAN_CB {
  uint8_t num_conns;
};
tPAN_CB pan_cb;
}  // namespace

void PAN_Init() {
  std::memset(&pan_cb, 0, sizeof(pan_cb));
  PAN_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
}
