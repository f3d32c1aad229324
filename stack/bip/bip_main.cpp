// The imaging engine in its least form: its client and server blocks unused.
#include <cstring>

#include "stack/bip/bip_int.h"
#include "stack/bip/bip_trace.h"

namespace {
struct tBIP_BLOCK {
  BOOLEAN in_use;
};
struct tBIP_CB {
  tBIP_BLOCK client;
  tBIP_BLOCK server;
};
tBIP_CB bip_cb;
}  // namespace

void BIP_Init() {
  std::memset(&bip_cb, 0, sizeof(bip_cb));
  BIP_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
  bip_cb.client.in_use = FALSE;
  bip_cb.server.in_use = FALSE;
}

void bip_proc_btu_event(BT_HDR* p_msg) { BIP_TRACE_DEBUG("bip_proc_btu_event 0x%04x", p_msg->event); }
