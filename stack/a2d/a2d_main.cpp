// The A2DP helper in its least form: no callback, no SDP search in progress.
#include <cstring>

#include "stack/a2d/a2d_api.h"
#include "stack/a2d/a2d_trace.h"

namespace {
struct tA2D_CB {
  void (*p_cback)(uint8_t status);
  uint8_t find_in_progress;
  uint16_t avdt_sdp_ver;
};
tA2D_CB a2d_cb;
}  // namespace

void A2D_Init() {
  std::memset(&a2d_cb, 0, sizeof(a2d_cb));
  A2D_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
  a2d_cb.avdt_sdp_ver = A2D_AVDT_VERSION;
}
