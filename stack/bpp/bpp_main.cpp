// The printing engine in its least form: its control blocks and trace level.
#include <cstring>

#include "stack/bpp/bpp_int.h"
#include "stack/bpp/bpp_trace.h"

namespace {
struct tBPP_CB {
  uint8_t num_channels;
};
tBPP_CB bpp_pr_cb;
tBPP_CB bpp_snd_cb;
}  // namespace

void BPP_Init() {
  std::memset(&bpp_pr_cb, 0, sizeof(bpp_pr_cb));
  std::memset(&bpp_snd_cb, 0, sizeof(bpp_snd_cb));
  BPP_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
}

void bpp_pr_proc_event(BT_HDR* p_msg) { BPP_TRACE_DEBUG("bpp_pr_proc_event 0x%04x", p_msg->event); }
void bpp_snd_proc_event(BT_HDR* p_msg) { BPP_TRACE_DEBUG("bpp_snd_proc_event 0x%04x", p_msg->event); }
