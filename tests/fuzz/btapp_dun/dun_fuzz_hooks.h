// The adapter tables and module calls under the dial-up data in the fuzz
// targets: one receive queue per application entry, no data channels, no
// daemon, call-ins counted.
#pragma once

#include <cstdint>

#include "adaptation/btapp/btapp_dg_dun_int.h"

namespace dun_fuzz {

struct State {
  gki_buf_q q[BTUI_DG_NUM_APPS];
  int cd_raised = 0;
  int rx_ready = 0;
  bool call_active = false;
};
State& S();
tBTAPP_DUN_HOOKS* Hooks();
// Fresh queues and counters.
void Reset();
// Frees every queued buffer.
void Flush();

}  // namespace dun_fuzz
