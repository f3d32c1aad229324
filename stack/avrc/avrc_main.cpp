// AVRCP in its least form: its control block and trace level.
#include <cstring>

#include "stack/avrc/avrc_api.h"
#include "stack/avrc/avrc_trace.h"

namespace {
struct tAVRC_CB {
  uint8_t num_conns;
};
tAVRC_CB avrc_cb;
}  // namespace

void AVRC_Init() {
  std::memset(&avrc_cb, 0, sizeof(avrc_cb));
  AVRC_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
}
