// The A2DP audio tasks in their least form: each serves its event word until
// the stop event. The encoder and the PCM reader join as they are built.
#include "adaptation/btapp/btapp_av_tasks.h"

#include "kernel/gki.h"

namespace {
void av_task_loop() {
  for (;;) {
    const uint16_t evt = GKI_wait(0xFFFF, 0);
    for (uint8_t mbox = 0; mbox < NUM_TASK_MBOX; ++mbox) {
      if (evt & EVENT_MASK(mbox)) {
        while (void* p_msg = GKI_read_mbox(mbox)) GKI_freebuf(p_msg);
      }
    }
    if (evt & GKI_EVT_SHUTDOWN) return;
  }
}
}  // namespace

void sbc_encode_task(uint32_t) { av_task_loop(); }

void av_src_read_task(uint32_t) { av_task_loop(); }
