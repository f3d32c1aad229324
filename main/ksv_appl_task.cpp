// Minimal APPL task: it waits for the stack task's start-up event and, on
// the shutdown event, reports the application layer disabled as the
// device-management adapter does once Bluetooth is off (sets bBtaDisabled
// and signals the shutdown semaphore). It leaves on the stop event.
#include "main/ksv_appl_task.h"

#include "adaptation/btapp/btapp_dm.h"
#include "kernel/gki.h"
#include "main/ksv_main.h"
#include "main/trace.h"

namespace {

void appl_drain_mailboxes() {
  for (uint8_t mbox = 0; mbox < NUM_TASK_MBOX; ++mbox) {
    while (void* p_msg = GKI_read_mbox(mbox)) GKI_freebuf(p_msg);
  }
}

void appl_report_disabled() {
  bBtaDisabled = TRUE;
  ksv_signal_semaphore(&ksv_appl_cb.shutdown_semaphore);
}

}  // namespace

void KSV_appl_task(uint32_t) {
  for (;;) {
    const uint16_t evt = GKI_wait(0xFFFF, 0);
    if (evt & TASK_MBOX_ALL_EVT_MASK) appl_drain_mailboxes();
    if (evt & KSV_APPL_STARTUP_EVT) {
      APPL_TRACE_DEBUG("KSV_appl_task: KSV_APPL_STARTUP_EVT");
      // The controller is reset and brought up; KSV_APPL_ENABLED_EVT follows.
      btapp_dm_enable_bt();
    }
    if (evt & KSV_APPL_ENABLED_EVT) {
      APPL_TRACE_DEBUG("KSV_appl_task: KSV_APPL_ENABLED_EVT");
      ksv_appl_cb.stack_state = KSV_STACK_STATE_ENABLED;
    }
    if (evt & KSV_APPL_SHUTDOWN_EVT) {
      APPL_TRACE_DEBUG("KSV_appl_task: KSV_APPL_SHUTDOWN_EVT");
      ksv_appl_cb.stack_state = KSV_STACK_STATE_IDLE;
      appl_report_disabled();
    }
    if (evt & GKI_EVT_SHUTDOWN) break;
  }
}
