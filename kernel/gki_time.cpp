// Per-task timers counted in 100 ms ticks, the tick bookkeeping driven by the
// tick loop, the decision when the tick may stop, and delta-ordered timer
// lists.

#include <climits>
#include <cstdint>

#include "kernel/gki_int.h"

namespace {

// Smallest positive count of all running timers, 0 when none runs (kernel lock held).
int32_t smallest_running_count() {
  // Zero doubles as "none found yet", which works because stopped timers hold 0 and are skipped by
  // the c > 0 test.
  int32_t next = 0;
  for (auto& t : gki_cb.task) {
    for (int32_t c : t.timer_count) {
      if (c > 0 && (next == 0 || c < next)) next = c;
    }
  }
  return next;
}

// Adding a list twice keeps one entry. With every slot taken the list is not recorded, which
// changes only the answer of GKI_timer_queue_empty; its entries still count down.
void register_timer_queue(timer_list_q* p_q) {
  for (auto* q : gki_cb.timer_queues)
    if (q == p_q) return;
  for (auto*& q : gki_cb.timer_queues) {
    if (q == nullptr) {
      q = p_q;
      return;
    }
  }
}

// The freed slot may lie before used ones, so register_timer_queue checks the whole table for a
// duplicate before it takes the first hole.
void unregister_timer_queue(timer_list_q* p_q) {
  for (auto*& q : gki_cb.timer_queues)
    if (q == p_q) q = nullptr;
}

}  // namespace

// Takes no lock: GKI_init calls this before it builds the kernel mutex again, and afterwards
// overwrites ticks with the system's clock count. The tick callback is dropped too, so it has to
// be registered after start-up, as GKI_run does.
void gki_timers_init() {
  for (auto& t : gki_cb.task) {
    for (uint8_t i = 0; i < GKI_NUM_TIMERS; ++i) {
      t.timer_count[i] = 0;
      t.timer_reload[i] = 0;
    }
  }
  gki_cb.ticks = 0;
  gki_cb.OSTicksTilExp = 0;
  gki_cb.OSNumOrigTicks = 0;
  gki_cb.OSTicksTilStop = 0;
  gki_cb.timer_nesting = 0;
  for (auto*& q : gki_cb.timer_queues) q = nullptr;
  gki_cb.p_tick_cb = nullptr;
  gki_cb.system_tick_running = FALSE;
}

BOOLEAN gki_timers_is_timer_running() {
  for (auto& t : gki_cb.task)
    for (int32_t c : t.timer_count)
      if (c > 0) return TRUE;
  return FALSE;
}

// ---------------------------------------------------------------------------
// Per-task timers
// ---------------------------------------------------------------------------
void GKI_start_timer(uint8_t tnum, int32_t ticks, BOOLEAN is_continuous) {
  // A timer belongs to the calling task, whose event word gets the expiry. Calls from threads that
  // are no kernel task are ignored.
  uint8_t task_id = GKI_get_taskid();
  if (task_id >= GKI_MAX_TASKS || tnum >= GKI_NUM_TIMERS) return;

  GKI_disable();
  if (gki_debug_on()) {
    LogMsg(GKI_TRC_DEBUG, "%s: tnum=%d, ticks=%d, is_continuous=%d", "GKI_start_timer", tnum, ticks,
           is_continuous);
    LogMsg(GKI_TRC_DEBUG,
           "%s: gki_timers_is_timer_running()=%d, gki_cb.com.OSTicksTilStop=%d, gki_cb.com.p_tick_cb=x%x",
           "GKI_start_timer", gki_timers_is_timer_running(), gki_cb.OSTicksTilStop,
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(gki_cb.p_tick_cb)));
  }

  // Tested before the new count is stored; afterwards this timer itself would count as running and
  // a stopped tick would never be restarted.
  if (!gki_timers_is_timer_running()) {
    if (gki_cb.OSTicksTilStop != 0) {
      // The tick is still running: cancel the pending stop.
      gki_cb.OSTicksTilStop = 0;
    } else if (gki_cb.p_tick_cb) {
      if (gki_debug_on())
        LogMsg(GKI_TRC_DEBUG, "%s: set gki_cb.com.system_tick_running = TRUE", "GKI_start_timer");
      gki_cb.system_tick_running = TRUE;
      // Runs with the kernel lock held and takes the tick mutex inside it. The tick loop calls
      // GKI_timer_update without holding the tick mutex, so the two locks are not taken in
      // opposite order.
      gki_cb.p_tick_cb(TRUE);
    }
  }

  // A count of 0 means stopped, so the shortest timer is one tick.
  if (ticks <= 0) ticks = 1;
  // The coming expiry processing subtracts the whole base, so add what has
  // already elapsed of the current countdown.
  int64_t count = static_cast<int64_t>(ticks) + gki_cb.OSNumOrigTicks - gki_cb.OSTicksTilExp;
  // Example: base 10 with 4 ticks left means 6 have elapsed. A timer of 20 is stored as 26; the
  // expiry 4 ticks later subtracts 10 and leaves 16, which is 20 minus the 4 ticks it has really
  // run.
  if (count > INT32_MAX) count = INT32_MAX;

  gki_task_cb& t = gki_cb.task[task_id];
  t.timer_count[tnum] = static_cast<int32_t>(count);
  // The reload holds the plain period without the elapsed part, because it is loaded during an
  // expiry pass, when a fresh countdown begins.
  t.timer_reload[tnum] = is_continuous ? ticks : 0;

  // Bring the next expiry forward when this timer expires first.
  if (gki_cb.OSNumOrigTicks == 0 || (gki_cb.OSTicksTilExp > 0 && gki_cb.OSTicksTilExp > ticks)) {
    // The elapsed part stays in the base so that older timers are charged for it. With base 10, 4
    // left and a new timer of 3, base and count both become 9; three ticks later the new timer
    // reaches 0 and one stored as 10 has 1 left. After a stopped tick the countdown may be -1 with
    // base 0: a timer of 5 then gets count 6 and base 6, and still expires after 5 ticks.
    int64_t base = static_cast<int64_t>(gki_cb.OSNumOrigTicks) - gki_cb.OSTicksTilExp + ticks;
    gki_cb.OSNumOrigTicks = static_cast<int32_t>(base > INT32_MAX ? INT32_MAX : base);
    gki_cb.OSTicksTilExp = ticks;
  }
  GKI_enable();
}

void GKI_stop_timer(uint8_t tnum) {
  uint8_t task_id = GKI_get_taskid();
  if (task_id >= GKI_MAX_TASKS || tnum >= GKI_NUM_TIMERS) return;

  GKI_disable();
  if (gki_debug_on()) LogMsg(GKI_TRC_DEBUG, "%s: task_id=%d, tnum=%d", "GKI_stop_timer", task_id, tnum);
  gki_task_cb& t = gki_cb.task[task_id];
  // The countdown is left alone even if this timer set it. The next expiry pass then finds nothing
  // due here, charges the elapsed ticks to the other timers and picks a new minimum.
  t.timer_count[tnum] = 0;
  t.timer_reload[tnum] = 0;

  // A stop that is already pending is not extended by further calls. Until the delay runs out,
  // starting a timer just cancels it, with no callback in either direction.
  if (!gki_timers_is_timer_running() && gki_cb.p_tick_cb && gki_cb.system_tick_running &&
      gki_cb.OSTicksTilStop == 0) {
    if (gki_debug_on())
      LogMsg(GKI_TRC_DEBUG, "%s set gki_cb.com.OSTicksTilStop = GKI_DELAY_STOP_SYS_TICK", "GKI_stop_timer");
    gki_cb.OSTicksTilStop = GKI_DELAY_STOP_SYS_TICK;
  }
  GKI_enable();
}

// The whole update runs under the kernel lock, the countdown included: a task
// starting a timer reads and moves the same countdown fields, and the tick
// must not be stopped between a start that found it running and that start
// taking effect.
void GKI_timer_update(uint32_t ticks_since_last_update) {
  // Limited before the cast, so that elapsed cannot turn negative and move the countdown
  // backwards.
  const int32_t elapsed = static_cast<int32_t>(
      ticks_since_last_update > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : ticks_since_last_update);

  GKI_disable();
  gki_cb.ticks += ticks_since_last_update;
  gki_cb.OSTicksTilExp = static_cast<int32_t>(static_cast<int64_t>(gki_cb.OSTicksTilExp) - elapsed < INT32_MIN
                                                  ? INT32_MIN
                                                  : gki_cb.OSTicksTilExp - elapsed);
  // The flag is set and cleared within one hold of the recursive kernel lock, so only a nested
  // call on the same thread can find it set, for instance from the tick callback. Such a call
  // advances the tick count and the countdown and leaves the timers to the outer pass.
  if (gki_cb.timer_nesting) {
    GKI_enable();
    return;
  }
  gki_cb.timer_nesting = 1;

  if (gki_cb.OSTicksTilStop != 0) {
    if (elapsed < gki_cb.OSTicksTilStop) {
      gki_cb.OSTicksTilStop -= elapsed;
    } else {
      gki_cb.OSTicksTilStop = 0;
      // Checked again because a timer may have started after the stop was scheduled.
      if (!gki_timers_is_timer_running()) {
        if (gki_debug_on())
          LogMsg(GKI_TRC_DEBUG, "%s: gki_cb.com.system_tick_running = FALSE", "GKI_timer_update");
        gki_cb.system_tick_running = FALSE;
        // The callback clears run_cond, which gki_tick_once reads right after this update returns,
        // and so the loop goes to sleep. The countdown stays as it is, possibly negative;
        // GKI_start_timer makes up for that.
        if (gki_cb.p_tick_cb) gki_cb.p_tick_cb(FALSE);
        gki_cb.timer_nesting = 0;
        GKI_enable();
        return;
      }
      if (gki_debug_on()) LogMsg(GKI_TRC_DEBUG, "%s: skipping stop of system tick", "GKI_timer_update");
    }
  }

  if (gki_cb.OSTicksTilExp > 0) {
    gki_cb.timer_nesting = 0;
    GKI_enable();
    return;
  }

  // Count the overrun into the base; every running count drops by it.
  int64_t base = static_cast<int64_t>(gki_cb.OSNumOrigTicks) - gki_cb.OSTicksTilExp;
  if (base > INT32_MAX) base = INT32_MAX;
  // Example: base 10 and a countdown of -2 give 12, the ticks that really passed, so a count of 15
  // drops to 3.
  gki_cb.OSNumOrigTicks = static_cast<int32_t>(base);

  for (uint8_t task_id = 0; task_id < GKI_MAX_TASKS; ++task_id) {
    gki_task_cb& t = gki_cb.task[task_id];
    for (uint8_t i = 0; i < GKI_NUM_TIMERS; ++i) {
      if (t.timer_count[i] <= 0) continue;
      t.timer_count[i] -= gki_cb.OSNumOrigTicks;
      if (t.timer_count[i] <= 0) {
        // A one-shot timer reloads 0 and so stops. A repeating one starts a whole period from now:
        // a late update is not carried over, and several missed periods give a single event.
        t.timer_count[i] = t.timer_reload[i];
        // Takes the task's event mutex while the kernel lock is held. GKI_wait does not take the
        // kernel lock while holding its event mutex, and code that did could deadlock here.
        GKI_send_event(task_id, static_cast<uint16_t>(TIMER_0_EVT_MASK << i));
      }
    }
  }
  int32_t next = smallest_running_count();
  // With no timer left both fields become 0, and the zero base tells GKI_start_timer to begin a
  // new countdown.
  gki_cb.OSTicksTilExp = next;
  gki_cb.OSNumOrigTicks = next;
  gki_cb.timer_nesting = 0;
  GKI_enable();
}

uint32_t GKI_get_tick_count() {
  GKI_disable();
  uint32_t ticks = gki_cb.ticks;
  GKI_enable();
  return ticks;
}

// The result is 0 when no timer runs, and can be negative once the tick has stopped.
int32_t GKI_ready_to_sleep() {
  GKI_disable();
  int32_t ticks = gki_cb.OSTicksTilExp;
  GKI_enable();
  return ticks;
}

BOOLEAN GKI_timer_queue_empty() {
  for (auto* q : gki_cb.timer_queues)
    if (q) return FALSE;
  return TRUE;
}

void GKI_timer_queue_register_callback(SYSTEM_TICK_CBACK p_callback) {
  GKI_disable();
  gki_cb.p_tick_cb = p_callback;
  GKI_enable();
}

// ---------------------------------------------------------------------------
// Timer lists
// ---------------------------------------------------------------------------
void GKI_init_timer_list(timer_list_q* p_timer_listq) {
  // last_ticks is kept equal to the sum of all deltas, that is, the expiry of the last entry
  // counted from now.
  p_timer_listq->p_first = nullptr;
  p_timer_listq->p_last = nullptr;
  p_timer_listq->last_ticks = 0;
}

void GKI_init_timer_list_entry(timer_list_ent* p_tle) {
  p_tle->p_next = nullptr;
  p_tle->p_prev = nullptr;
  p_tle->ticks = GKI_TIMER_ENTRY_IDLE;
  p_tle->in_use = FALSE;
}

// On entry ticks is the time from now; on return it is the delta to the entry before. The entry
// must not be linked already, since its links are overwritten without unlinking it.
void GKI_add_to_timer_list(timer_list_q* p_timer_listq, timer_list_ent* p_tle) {
  if (p_tle->ticks < 0) return;
  timer_list_q& q = *p_timer_listq;

  if (q.p_first == nullptr || p_tle->ticks >= q.last_ticks) {
    // Expires last (or at the same time as the last): append.
    p_tle->ticks -= (q.p_first ? q.last_ticks : 0);
    if (q.p_first == nullptr) q.last_ticks = 0;
    p_tle->p_prev = q.p_last;
    p_tle->p_next = nullptr;
    if (q.p_last) q.p_last->p_next = p_tle;
    else q.p_first = p_tle;
    q.p_last = p_tle;
    q.last_ticks += p_tle->ticks;
  } else if (p_tle->ticks <= q.p_first->ticks) {
    // Expires first: insert at the head.
    q.p_first->ticks -= p_tle->ticks;
    p_tle->p_prev = nullptr;
    p_tle->p_next = q.p_first;
    q.p_first->p_prev = p_tle;
    q.p_first = p_tle;
  } else {
    // Walk to the first entry that does not expire before this one.
    int32_t rest = p_tle->ticks;
    // Example: expiries 5, 8 and 12 are stored as 5, 3, 4. For a new 10, rest falls to 5 and then
    // 2, and the walk stops before the 4. The list becomes 5, 3, 2, 2, still 12 in total. An entry
    // with an equal expiry further on ends up behind the new one.
    timer_list_ent* p = q.p_first;
    for (;;) {
      if (p->ticks > 0) rest -= p->ticks;
      timer_list_ent* p_next = p->p_next;
      if (p_next == nullptr || p_next->ticks >= rest) break;
      p = p_next;
    }
    timer_list_ent* p_next = p->p_next;
    p_tle->ticks = rest;
    p_tle->p_prev = p;
    p_tle->p_next = p_next;
    p->p_next = p_tle;
    if (p_next) {
      p_next->ticks -= rest;
      p_next->p_prev = p_tle;
    } else {
      q.p_last = p_tle;
      q.last_ticks += rest;
    }
  }
  p_tle->in_use = TRUE;
  register_timer_queue(p_timer_listq);
}

void GKI_remove_from_timer_list(timer_list_q* p_timer_listq, timer_list_ent* p_tle) {
  if (p_tle == nullptr || !p_tle->in_use || p_timer_listq->p_first == nullptr) return;
  timer_list_q& q = *p_timer_listq;

  // The entry must be linked into this list: its neighbours (or the list's
  // ends) point back at it.
  bool linked_prev = p_tle->p_prev ? p_tle->p_prev->p_next == p_tle : q.p_first == p_tle;
  bool linked_next = p_tle->p_next ? p_tle->p_next->p_prev == p_tle : q.p_last == p_tle;
  if (!linked_prev || !linked_next) return;

  // The successor inherits the delta so that later expiries do not move: removing the 3 from 5, 3,
  // 4 leaves 5, 7. Without a successor the end of the list itself moves forward.
  if (p_tle->p_next) p_tle->p_next->ticks += p_tle->ticks;
  else q.last_ticks -= p_tle->ticks;

  if (q.p_first == p_tle) {
    q.p_first = p_tle->p_next;
    if (q.p_first) q.p_first->p_prev = nullptr;
    if (q.p_last == p_tle) q.p_last = nullptr;
  } else if (q.p_last == p_tle) {
    q.p_last = p_tle->p_prev;
    if (q.p_last) q.p_last->p_next = nullptr;
  } else {
    p_tle->p_next->p_prev = p_tle->p_prev;
    p_tle->p_prev->p_next = p_tle->p_next;
  }
  if (q.p_first == nullptr) q.last_ticks = 0;

  p_tle->p_next = nullptr;
  p_tle->p_prev = nullptr;
  p_tle->ticks = GKI_TIMER_ENTRY_IDLE;
  p_tle->in_use = FALSE;
  if (q.p_first == nullptr) unregister_timer_queue(p_timer_listq);
}

// Expired entries stay linked with ticks 0 until they are removed, so those left at the head by
// earlier calls are counted again. Example: 6 units on 5, 3, 4 give 0, 2, 4 and a result of 1.
uint16_t GKI_update_timer_list(timer_list_q* p_timer_listq, int32_t num_units_since_last_update) {
  uint16_t num_time_out = 0;
  timer_list_ent* p = p_timer_listq->p_first;

  // Entries already expired at the head.
  while (p && p->ticks <= 0) {
    ++num_time_out;
    p = p->p_next;
  }
  int32_t rem = num_units_since_last_update;
  while (p && rem > 0) {
    if (p->ticks <= rem) {
      rem -= p->ticks;
      p->ticks = 0;
      ++num_time_out;
    } else {
      p->ticks -= rem;
      rem = 0;
    }
    p = p->p_next;
  }
  if (p_timer_listq->last_ticks > 0) {
    // Follows the sum of the deltas, from 12 to 6 in that example, and is held at 0 when the
    // update reaches past the last entry.
    p_timer_listq->last_ticks -= num_units_since_last_update;
    if (p_timer_listq->last_ticks < 0) p_timer_listq->last_ticks = 0;
  }
  return num_time_out;
}

int32_t GKI_get_remaining_ticks(timer_list_q* p_timer_listq, timer_list_ent* p_target_tle) {
  if (!p_target_tle->in_use) {
    LogMsg(GKI_TRC_TIMER_LIST, "GKI_get_remaining_ticks: timer entry is not active");
    return 0;
  }
  // Deltas add up to the time from now: in 5, 3, 4 the second entry has 8 left. A result of 0 can
  // mean expired, inactive or not in this list; the last two are logged.
  int32_t ticks = 0;
  for (timer_list_ent* p = p_timer_listq->p_first; p; p = p->p_next) {
    ticks += p->ticks;
    if (p == p_target_tle) return ticks;
  }
  LogMsg(GKI_TRC_TIMER_LIST, "GKI_get_remaining_ticks: No timer entry in the list");
  return 0;
}
