// Kernel tasks on POSIX threads: creation and stop, event words and waiting,
// the recursive kernel lock, the 100 ms tick loop with its wake lock, and the
// kernel's own trace.

#include <sched.h>
#include <sys/times.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel/gki_int.h"
#include "platform/log.h"
#include "platform/wakelock.h"

gki_cb_t gki_cb;
std::atomic<bool> g_GkiTimerWakeLockOn{false};

namespace {

constexpr const char* kTag = "GKI_LINUX";

// Start record of each task's thread.
struct gki_pthread_info {
  uint8_t task_id;
  TASKPTR task_entry;
  uint32_t params;
};
gki_pthread_info gki_pthread_info_tbl[GKI_MAX_TASKS];

// Times the tick callback was asked to start minus times it was asked to stop.
std::atomic<int> wake_lock_count{0};

void init_event_sync(gki_task_cb& t) {
  pthread_mutex_init(&t.evt_mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&t.evt_cond, &attr);
  pthread_condattr_destroy(&attr);
}

void* gki_task_entry(void* arg) {
  auto* p_info = static_cast<gki_pthread_info*>(arg);
  gki_task_cb& t = gki_cb.task[p_info->task_id];
  // Stored here as well as by the creator, so that GKI_get_taskid works from
  // the task's first instruction whichever store lands first.
  t.thread.store(pthread_self());
  t.has_thread.store(true);
  __android_log_print(ANDROID_LOG_INFO, kTag, "gki_task_entry task_id=%i\n", p_info->task_id);
  p_info->task_entry(p_info->params);
  __android_log_print(ANDROID_LOG_INFO, kTag, "gki_task task_id=%i terminating\n", p_info->task_id);
  return nullptr;
}

}  // namespace

bool gki_debug_on() { return appl_trace_level.load(std::memory_order_relaxed) >= BT_TRACE_LEVEL_DEBUG; }

timespec gki_deadline_after(const timespec& now, uint32_t timeout_ms) {
  timespec t = now;
  t.tv_sec += static_cast<time_t>(timeout_ms / 1000);
  t.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  while (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    t.tv_sec += 1;
  }
  return t;
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------
void GKI_init() {
  // Return the pool memory of an earlier start and rebuild the
  // synchronisation objects before the control block is cleared.
  gki_buffer_release();
  pthread_mutex_destroy(&gki_cb.kernel_mutex);
  pthread_mutex_destroy(&gki_cb.tick_mutex);
  pthread_cond_destroy(&gki_cb.tick_cond);
  for (auto& t : gki_cb.task) {
    pthread_mutex_destroy(&t.evt_mutex);
    pthread_cond_destroy(&t.evt_cond);
  }

  // Clear the control block.
  for (auto& t : gki_cb.task) {
    t.state = TASK_DEAD;
    t.name = nullptr;
    t.thread = pthread_t{};
    t.has_thread = false;
    t.event = 0;
    t.waiting_mask = 0;
    for (uint8_t i = 0; i < GKI_NUM_TIMERS; ++i) {
      t.timer_count[i] = 0;
      t.timer_reload[i] = 0;
    }
    init_event_sync(t);
  }
  gki_cb.p_user_mempool = nullptr;
  g_GkiTimerWakeLockOn = false;
  wake_lock_count = 0;

  gki_buffer_init();
  gki_timers_init();
  tms buf;
  gki_cb.ticks = static_cast<uint32_t>(times(&buf));

  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&gki_cb.kernel_mutex, &attr);
  pthread_mutexattr_destroy(&attr);

  gki_cb.run_cond = 1;
  pthread_mutex_init(&gki_cb.tick_mutex, nullptr);
  pthread_cond_init(&gki_cb.tick_cond, nullptr);
}

// ---------------------------------------------------------------------------
// Tasks
// ---------------------------------------------------------------------------
uint8_t GKI_create_task(TASKPTR task_entry, uint8_t task_id, const char* taskname, void* stack,
                        uint16_t stacksize) {
  if (task_id >= GKI_MAX_TASKS) {
    GKI_TRACE("Error! task ID > max task allowed");
    return GKI_FAILURE;
  }
  gki_task_cb& t = gki_cb.task[task_id];
  t.state = TASK_READY;
  pthread_mutex_lock(&t.evt_mutex);
  t.event = 0;
  pthread_mutex_unlock(&t.evt_mutex);
  t.name = taskname;

  __android_log_print(ANDROID_LOG_INFO, kTag, "GKI creating JOINABLE task %i\n", task_id);

  gki_pthread_info_tbl[task_id] = gki_pthread_info{task_id, task_entry, 0};
  pthread_t thread;
  int ret = pthread_create(&thread, nullptr, gki_task_entry, &gki_pthread_info_tbl[task_id]);
  if (ret != 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "pthread_create failed(%d), %s!", ret, taskname ? taskname : "");
    // No thread runs for this id: it is not left marked running, so events
    // and shutdown never wait for it.
    t.state = TASK_DEAD;
    return GKI_FAILURE;
  }
  t.thread.store(thread);
  t.has_thread.store(true);

  int policy;
  sched_param param;
  if (pthread_getschedparam(thread, &policy, &param) == 0) {
    if (task_id < GKI_MAX_TASKS - 1) {
      param.sched_priority = 28 - task_id;
      policy = SCHED_RR;
    } else {
      __android_log_print(ANDROID_LOG_INFO, kTag, "PBS SQL lowest priority task");
      policy = SCHED_OTHER;
    }
    // Without the right to raise priorities the thread keeps the default.
    (void)pthread_setschedparam(thread, policy, &param);
  }

  __android_log_print(ANDROID_LOG_INFO, kTag, "Leaving GKI_create_task %x %d %x %s %x %d\n",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(task_entry)), task_id,
                      static_cast<unsigned>(thread), taskname ? taskname : "",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(stack)), stacksize);
  return GKI_SUCCESS;
}

void GKI_exit_task(uint8_t task_id) {
  if (task_id >= GKI_MAX_TASKS) return;
  GKI_disable();
  gki_cb.task[task_id].state = TASK_DEAD;
  GKI_enable();
  GKI_TRACE("GKI_exit_task %d done", task_id);
}

void GKI_stop() {
  for (uint8_t i = 0; i < GKI_MAX_TASKS; ++i) {
    if (gki_cb.task[i].state.load() != TASK_DEAD) GKI_exit_task(i);
  }
}

void GKI_shutdown() {
  // Highest id first, so the HCI task (id 0) stops last.
  for (int i = GKI_MAX_TASKS - 1; i >= 0; --i) {
    gki_task_cb& t = gki_cb.task[i];
    if (t.state.load() == TASK_DEAD) continue;
    t.state = TASK_DEAD;
    // Pending mailbox work is not processed.
    pthread_mutex_lock(&t.evt_mutex);
    t.event = static_cast<uint16_t>(t.event & ~TASK_MBOX_ALL_EVT_MASK);
    pthread_mutex_unlock(&t.evt_mutex);
    GKI_send_event(static_cast<uint8_t>(i), GKI_EVT_SHUTDOWN);
    if (t.has_thread.load()) {
      int result = pthread_join(t.thread.load(), nullptr);
      if (result != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "pthread_join() FAILED: result: %d", result);
      } else {
        t.has_thread = false;
      }
    }
    GKI_exit_task(static_cast<uint8_t>(i));
  }
  // The kernel lock and the event words stay usable: threads that are no
  // kernel task may still take or free a buffer, or post an event, while the
  // process winds down.
  if (g_GkiTimerWakeLockOn.load()) {
    GKI_TRACE("GKI_shutdown :  release_wake_lock(%s)", GKI_WAKE_LOCK_NAME);
    release_wake_lock(GKI_WAKE_LOCK_NAME);
    g_GkiTimerWakeLockOn = false;
  }
}

BOOLEAN GKI_task_running(uint8_t task_id) {
  return task_id < GKI_MAX_TASKS && gki_cb.task[task_id].state.load() == TASK_READY;
}

uint8_t GKI_get_taskid() {
  pthread_t self = pthread_self();
  for (uint8_t i = 0; i < GKI_MAX_TASKS; ++i) {
    const gki_task_cb& t = gki_cb.task[i];
    if (t.has_thread.load() && pthread_equal(t.thread.load(), self)) return i;
  }
  return GKI_INVALID_TASK;
}

const char* GKI_map_taskname(uint8_t task_id) {
  if (task_id == GKI_MAX_TASKS) task_id = GKI_get_taskid();
  if (task_id >= GKI_MAX_TASKS) return "BAD";
  const char* name = gki_cb.task[task_id].name;
  return name ? name : "";
}

uint8_t GKI_suspend_task(uint8_t task_id) {
  GKI_TRACE("GKI_suspend_task %d - NOT implemented", task_id);
  GKI_TRACE("GKI_suspend_task %d done", task_id);
  return GKI_SUCCESS;
}

uint8_t GKI_resume_task(uint8_t task_id) {
  GKI_TRACE("GKI_resume_task %d - NOT implemented", task_id);
  GKI_TRACE("GKI_resume_task %d done", task_id);
  return GKI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------
uint8_t GKI_send_event(uint8_t task_id, uint16_t event) {
  if (task_id >= GKI_MAX_TASKS) return GKI_FAILURE;
  gki_task_cb& t = gki_cb.task[task_id];
  pthread_mutex_lock(&t.evt_mutex);
  t.event = static_cast<uint16_t>(t.event | event);
  pthread_mutex_unlock(&t.evt_mutex);
  // Signalled after the unlock: a task woken while the sender still held the
  // mutex would at once block on it again, one more sleep and wake on every
  // hand-off. The event is set under the mutex, so a waiter either sees it
  // before it waits or is waiting already and gets this signal.
  pthread_cond_signal(&t.evt_cond);
  return GKI_SUCCESS;
}

uint8_t GKI_isend_event(uint8_t task_id, uint16_t event) {
  GKI_TRACE("GKI_isend_event %d %x", task_id, event);
  uint8_t ret = GKI_send_event(task_id, event);
  GKI_TRACE("GKI_isend_event %d %x done", task_id, event);
  return ret;
}

uint16_t GKI_wait(uint16_t flag, uint32_t timeout_ms) {
  uint8_t rtask = GKI_get_taskid();
  // A thread that is no kernel task has no event word to wait on; it is
  // answered like a stopped task, so that a wait loop ends.
  if (rtask >= GKI_MAX_TASKS) return GKI_EVT_SHUTDOWN;
  gki_task_cb& t = gki_cb.task[rtask];

  t.waiting_mask = flag;
  pthread_mutex_lock(&t.evt_mutex);
  // A task already stopped does not wait: the stop event may have come
  // before this wait began, with a mask that does not hold it.
  if (!(t.event & flag) && t.state.load() != TASK_DEAD) {
    if (timeout_ms == 0) {
      pthread_cond_wait(&t.evt_cond, &t.evt_mutex);
    } else {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      timespec deadline = gki_deadline_after(now, timeout_ms);
      pthread_cond_timedwait(&t.evt_cond, &t.evt_mutex, &deadline);
    }
  }

  for (uint8_t i = 0; i < NUM_TASK_MBOX; ++i) {
    if (t.mbox_count[i].load() != 0) t.event = static_cast<uint16_t>(t.event | EVENT_MASK(i));
  }
  if (t.state.load() == TASK_DEAD) {
    t.event = 0;
    t.waiting_mask = 0;
    pthread_mutex_unlock(&t.evt_mutex);
    return GKI_EVT_SHUTDOWN;
  }
  uint16_t evt = static_cast<uint16_t>(t.event & flag);
  t.event = static_cast<uint16_t>(t.event & ~evt);
  t.waiting_mask = 0;
  pthread_mutex_unlock(&t.evt_mutex);
  return evt;
}

void GKI_delay(uint32_t timeout_ms) {
  timespec delay;
  delay.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  delay.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
  int err;
  do {
    err = nanosleep(&delay, &delay);
  } while (err < 0 && errno == EINTR);
}

// ---------------------------------------------------------------------------
// Kernel lock
// ---------------------------------------------------------------------------
void GKI_disable() { pthread_mutex_lock(&gki_cb.kernel_mutex); }
void GKI_enable() { pthread_mutex_unlock(&gki_cb.kernel_mutex); }
void GKI_sched_lock() { GKI_TRACE("GKI_sched_lock"); }
void GKI_sched_unlock() { GKI_TRACE("GKI_sched_unlock"); }

// ---------------------------------------------------------------------------
// Tick loop
// ---------------------------------------------------------------------------
void gki_system_tick_start_stop_cback(BOOLEAN start) {
  if (start) {
    acquire_wake_lock(PARTIAL_WAKE_LOCK, GKI_WAKE_LOCK_NAME);
    g_GkiTimerWakeLockOn = true;
    pthread_mutex_lock(&gki_cb.tick_mutex);
    gki_cb.run_cond = 1;
    pthread_cond_signal(&gki_cb.tick_cond);
    pthread_mutex_unlock(&gki_cb.tick_mutex);
    int count = ++wake_lock_count;
    LogMsg(GKI_TRC_TICK, ">>> START GKI_timer_update(), wake_lock_count:%d", count);
  } else {
    pthread_mutex_lock(&gki_cb.tick_mutex);
    gki_cb.run_cond = 0;
    pthread_mutex_unlock(&gki_cb.tick_mutex);
    int count = --wake_lock_count;
    LogMsg(GKI_TRC_TICK, ">>> STOP GKI_timer_update(), wake_lock_count:%d", count);
    release_wake_lock(GKI_WAKE_LOCK_NAME);
    g_GkiTimerWakeLockOn = false;
  }
}

void gki_tick_once() {
  GKI_delay(GKI_TICK_MS);
  GKI_timer_update(1);
  if (gki_cb.run_cond.load() != 1) {
    LogMsg(GKI_TRC_TICK, ">>> SUSPENDED GKI_timer_update()");
    pthread_mutex_lock(&gki_cb.tick_mutex);
    while (gki_cb.run_cond.load() != 1) pthread_cond_wait(&gki_cb.tick_cond, &gki_cb.tick_mutex);
    pthread_mutex_unlock(&gki_cb.tick_mutex);
    LogMsg(GKI_TRC_TICK, ">>> RESTARTED GKI_timer_update(): run_cond: %d", gki_cb.run_cond.load());
  }
}

void GKI_run(void*) {
  GKI_timer_queue_register_callback(gki_system_tick_start_stop_cback);
  if (gki_debug_on()) LogMsg(GKI_TRC_DEBUG, "GKI_run(): Start/Stop GKI_timer_update_registered!");
  GKI_TRACE("GKI_run ");
  for (;;) gki_tick_once();
}

// ---------------------------------------------------------------------------
// Time and trace
// ---------------------------------------------------------------------------
uint32_t GKI_get_os_tick_count() { return GKI_get_tick_count(); }

void GKI_get_time_stamp(char* tbuf) {
  tms buf;
  unsigned long v = static_cast<unsigned long>(times(&buf)) * 100ul;
  char* p = tbuf;
  *p++ = static_cast<char>('0' + v / 3600000ul);
  *p++ = static_cast<char>('0' + (v / 360000ul) % 10);
  *p++ = ':';
  *p++ = static_cast<char>('0' + ((v / 6000ul) % 60) / 10);
  *p++ = static_cast<char>('0' + ((v / 6000ul) % 60) % 10);
  *p++ = ':';
  *p++ = static_cast<char>('0' + ((v / 100ul) % 60) / 10);
  *p++ = static_cast<char>('0' + ((v / 100ul) % 60) % 10);
  *p++ = ':';
  *p++ = static_cast<char>('0' + (v % 100) / 10);
  *p++ = static_cast<char>('0' + (v % 100) % 10);
  *p++ = ':';
  *p = '\0';
}

void GKI_TRACE(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  __android_log_write(ANDROID_LOG_INFO, kTag, buf);
}
