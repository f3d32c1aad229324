// The system manager in its least form: it records the task it runs in,
// starts its timer service and frees every message, as no module has
// registered yet.
#include <cstring>

#include "app/sys/bta_sys.h"
#include "kernel/gki.h"
#include "main/trace.h"

namespace {
struct tBTA_SYS_CB {
  uint8_t task_id;
  BOOLEAN timers_stopped;
};
tBTA_SYS_CB bta_sys_cb;
}  // namespace

void bta_sys_init() {
  std::memset(&bta_sys_cb, 0, sizeof(bta_sys_cb));
  bta_sys_cb.task_id = GKI_get_taskid();
  GKI_start_timer(TIMER_1, static_cast<int32_t>(BTA_SYS_TIMER_PERIOD_MS / GKI_TICK_MS), TRUE);
}

void bta_sys_event(BT_HDR* p_msg) {
  APPL_TRACE_WARNING("BTA got unregistered event id %d", p_msg->event >> 8);
  GKI_freebuf(p_msg);
}

void bta_sys_timer_update() {}
