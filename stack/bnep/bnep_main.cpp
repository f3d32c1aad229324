// BNEP in its least form: the control block with its address-poll timer.
// Until the local device address is known the timer polls for it every
// two seconds; connections join when the protocol is built.
#include <cstring>

#include "stack/bnep/bnep_api.h"
#include "stack/bnep/bnep_trace.h"
#include "stack/btm/btm_api.h"
#include "stack/btu/btu.h"

namespace {

constexpr uint32_t BNEP_ADDR_POLL_SEC = 2;

struct tBNEP_CB {
  BD_ADDR my_bda;
  BOOLEAN got_my_bd_addr;
  timer_list_ent bnep_tle;
};
tBNEP_CB bnep_cb;

}  // namespace

void BNEP_Init() {
  std::memset(&bnep_cb, 0, sizeof(bnep_cb));
  BNEP_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
  btu_start_timer(&bnep_cb.bnep_tle, TLE_TYPE_BNEP, BNEP_ADDR_POLL_SEC);
}

void bnep_process_timeout(timer_list_ent* p_tle) {
  if (p_tle != &bnep_cb.bnep_tle) return;
  BTM_GetLocalDeviceAddr(bnep_cb.my_bda);
  bnep_cb.got_my_bd_addr = !bd_addr_is_zero(bnep_cb.my_bda);
  if (!bnep_cb.got_my_bd_addr) btu_start_timer(&bnep_cb.bnep_tle, TLE_TYPE_BNEP, BNEP_ADDR_POLL_SEC);
}
