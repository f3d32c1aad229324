// Timer list manager: a delta list of entries counted in milliseconds, moved
// on by one repeating kernel timer of the calling task. The kernel timer runs
// only while the list holds an entry.
#include "app/sys/bta_sys.h"
#include "kernel/gki.h"

// Pending timers wait in the control block's queue, each entry's ticks counted from the one before
// it. ptim_init has to run first. After that ptim_start_timer queues entries, and each
// ptim_timer_update charges the measured time to the queue and expires whatever is due.
void ptim_init(tPTIM_CB* p_cb, uint16_t period, uint8_t timer_id) {
  GKI_init_timer_list(&p_cb->timer_queue);
  p_cb->period = period;
  p_cb->last_tick = 0;
  p_cb->timer_id = timer_id;
}

void ptim_start_timer(tPTIM_CB* p_cb, timer_list_ent* p_tle, uint16_t type, int32_t timeout) {
  // Resetting last_tick on an empty list keeps the idle time before this start from being charged
  // to the new entry.
  if (p_cb->timer_queue.p_first == nullptr) {
    p_cb->last_tick = GKI_get_tick_count();
    GKI_start_timer(p_cb->timer_id, static_cast<int32_t>(p_cb->period / static_cast<int32_t>(GKI_TICK_MS)), TRUE);
  }
  GKI_remove_from_timer_list(&p_cb->timer_queue, p_tle);
  p_tle->type = type;
  p_tle->ticks = timeout;
  GKI_add_to_timer_list(&p_cb->timer_queue, p_tle);
}

void ptim_stop_timer(tPTIM_CB* p_cb, timer_list_ent* p_tle) {
  GKI_remove_from_timer_list(&p_cb->timer_queue, p_tle);
  if (p_cb->timer_queue.p_first == nullptr) GKI_stop_timer(p_cb->timer_id);
}

void ptim_timer_update(tPTIM_CB* p_cb) {
  const uint32_t now = GKI_get_tick_count();
  // Unsigned subtraction survives a wrap of the tick count: from 0xFFFFFFFE to 3 gives 5.
  const uint32_t elapsed = now - p_cb->last_tick;
  GKI_update_timer_list(&p_cb->timer_queue, static_cast<int32_t>(elapsed * GKI_TICK_MS));
  p_cb->last_tick = now;

  for (;;) {
    // The head is read afresh on each pass because a callback may start or stop timers.
    timer_list_ent* p_tle = p_cb->timer_queue.p_first;
    if (p_tle == nullptr) {
      GKI_stop_timer(p_cb->timer_id);
      return;
    }
    if (p_tle->ticks > 0) return;
    // Unlinked before the callback runs, so the callback can start the same entry again.
    GKI_remove_from_timer_list(&p_cb->timer_queue, p_tle);
    if (p_tle->p_cback != nullptr) {
      p_tle->p_cback(p_tle);
    } else if (p_tle->type != 0) {
      auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
      if (p_msg != nullptr) {
        p_msg->event = p_tle->type;
        p_msg->len = 0;
        p_msg->offset = 0;
        p_msg->layer_specific = 0;
        bta_sys_sendmsg(p_msg);
      }
    }
  }
}
