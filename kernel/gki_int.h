// Kernel-private control block and helpers shared by the kernel's sources.
// Tests include it to look at pool and timer bookkeeping directly.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "kernel/gki.h"
#include "main/trace.h"

// Type words of the kernel's trace lines through LogMsg.
inline constexpr uint32_t GKI_TRC_TICK = 0x70004;        // tick start/stop, written at every level
inline constexpr uint32_t GKI_TRC_TIMER_LIST = 0x1A0000;  // timer-list errors
inline constexpr uint32_t GKI_TRC_DEBUG = 0x70004;        // kernel debug lines (gated)

// Name of the wake lock the running tick holds.
inline constexpr const char* GKI_WAKE_LOCK_NAME = "tzel_zmld";

// Header in front of the data area of every pool buffer.
struct gki_buf_hdr {
  gki_buf_hdr* p_next;  // next buffer in the free list, queue or mailbox holding it
  uint8_t q_id;         // pool id
  uint8_t task_id;      // owner task; GKI_OWNER_FREE while free
  uint8_t status;       // BUF_STATUS_FREE / _UNLINKED / _QUEUED
  uint8_t type;
};

inline constexpr uint32_t BUFFER_HDR_SIZE = sizeof(gki_buf_hdr);
inline constexpr uint32_t BUFFER_PADDING_SIZE = sizeof(uint32_t);  // the trailer word
inline constexpr uint32_t GKI_BUF_MAGIC = 0xDDBADDBA;
// Buffers are laid out so that every data area is aligned for any object a
// message may carry (pointers included).
inline constexpr uint32_t GKI_BUF_ALIGN = alignof(std::max_align_t);
static_assert(BUFFER_HDR_SIZE % GKI_BUF_ALIGN == 0, "data areas stay aligned");

// Distance between consecutive buffers of a pool with the given data size
// (already rounded to a multiple of 4): header, data, trailer, then padding to
// the alignment of a data area.
inline constexpr uint32_t gki_buf_distance(uint32_t rounded_size) {
  uint32_t d = rounded_size + BUFFER_HDR_SIZE + BUFFER_PADDING_SIZE;
  return (d + GKI_BUF_ALIGN - 1) / GKI_BUF_ALIGN * GKI_BUF_ALIGN;
}

struct gki_free_q {
  gki_buf_hdr* p_first;
  gki_buf_hdr* p_last;
  uint16_t size;     // data bytes per buffer
  uint16_t total;    // buffers in the pool
  uint16_t cur_cnt;  // buffers taken
  uint16_t max_cnt;  // highest number ever taken
  uint16_t carved;   // buffers laid out in the pool's memory so far
};

struct gki_task_cb {
  std::atomic<uint8_t> state{TASK_DEAD};
  const char* name = nullptr;
  std::atomic<pthread_t> thread{};
  std::atomic<bool> has_thread{false};

  // The event word and its guard live as long as the kernel: any thread may
  // post an event to any task id at any time, also while the task stops.
  pthread_mutex_t evt_mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t evt_cond = PTHREAD_COND_INITIALIZER;
  uint16_t event = 0;  // under evt_mutex
  std::atomic<uint16_t> waiting_mask{0};

  // Mailboxes (under the kernel lock); the counts are also read by the
  // task's own GKI_wait while it holds only its event mutex.
  gki_buf_hdr* mbox_first[NUM_TASK_MBOX] = {};
  gki_buf_hdr* mbox_last[NUM_TASK_MBOX] = {};
  std::atomic<uint16_t> mbox_count[NUM_TASK_MBOX] = {};

  // Per-task timers (under the kernel lock): ticks left (0 = stopped) and the
  // period of a repeating timer (0 = one-shot).
  int32_t timer_count[GKI_NUM_TIMERS] = {};
  int32_t timer_reload[GKI_NUM_TIMERS] = {};
};

inline constexpr int GKI_MAX_TIMER_QUEUES = 3;

struct gki_cb_t {
  // Pools.
  gki_free_q freeq[GKI_NUM_TOTAL_BUF_POOLS];
  uint8_t* pool_start[GKI_NUM_TOTAL_BUF_POOLS];
  uint8_t* pool_end[GKI_NUM_TOTAL_BUF_POOLS];
  uint32_t pool_size[GKI_NUM_TOTAL_BUF_POOLS];  // distance between buffers
  bool pool_own_mem[GKI_NUM_TOTAL_BUF_POOLS];   // memory allocated by the kernel
  uint8_t pool_list[GKI_NUM_TOTAL_BUF_POOLS];   // search order of GKI_getbuf
  uint8_t curr_total_no_of_pools;
  uint16_t pool_access_mask;  // bit n: pool n restricted
  void* p_user_mempool;

  // Tasks.
  gki_task_cb task[GKI_MAX_TASKS];

  // Kernel lock and the tick loop.
  // Usable (recursive) before GKI_init too; GKI_init builds them again.
  pthread_mutex_t kernel_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  pthread_mutex_t tick_mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t tick_cond = PTHREAD_COND_INITIALIZER;
  std::atomic<int32_t> run_cond;

  // Tick and timer bookkeeping (under the kernel lock).
  uint32_t ticks;
  int32_t OSTicksTilExp;  // ticks until the next expiry processing
  int32_t OSNumOrigTicks; // base of the current countdown
  int32_t OSTicksTilStop; // ticks left before the tick stops; 0 = no stop pending
  uint8_t timer_nesting;  // update guard
  timer_list_q* timer_queues[GKI_MAX_TIMER_QUEUES];
  SYSTEM_TICK_CBACK p_tick_cb;
  BOOLEAN system_tick_running;
};

extern gki_cb_t gki_cb;

// Set while the tick holds its wake lock.
extern std::atomic<bool> g_GkiTimerWakeLockOn;

// Kernel start-up of the memory and timer sides.
void gki_buffer_init();
void gki_buffer_release();  // frees pool memory built by an earlier start
void gki_timers_init();
BOOLEAN gki_timers_is_timer_running();

// Whether the kernel's debug lines are written: the application trace level
// is above debug severity.
bool gki_debug_on();

// Deadline of a wait of timeout_ms after now (nanoseconds carried into seconds).
timespec gki_deadline_after(const timespec& now, uint32_t timeout_ms);

// One pass of the tick loop: sleep one tick, advance the timers, and while the
// tick is stopped wait until it is started again.
void gki_tick_once();
