// The task kernel: buffer pools, buffer queues, task mailboxes, kernel tasks
// and their event words, the recursive kernel lock, the 100 ms tick loop,
// per-task timers and delta-ordered timer lists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/bt_types.h"

// ---------------------------------------------------------------------------
// Results, tasks, mailboxes and event bits
// ---------------------------------------------------------------------------
inline constexpr uint8_t GKI_SUCCESS = 0;
inline constexpr uint8_t GKI_FAILURE = 1;

// Kernel task ids.
inline constexpr uint8_t HCI_TASK = 0;
inline constexpr uint8_t BTU_TASK = 1;
inline constexpr uint8_t APPL_TASK = 2;
inline constexpr uint8_t SBC_TASK = 3;
inline constexpr uint8_t AVR_TASK = 4;
inline constexpr uint8_t GKI_MAX_TASKS = 6;
inline constexpr uint8_t GKI_INVALID_TASK = 0xFF;  // GKI_get_taskid from a thread that is no task
inline constexpr uint8_t GKI_OWNER_FREE = 0xF0;    // owner byte of a free buffer

// Task states.
inline constexpr uint8_t TASK_DEAD = 0;
inline constexpr uint8_t TASK_READY = 1;

// Mailboxes: four per task; a message in mailbox n sets event bit 1 << n.
inline constexpr uint8_t TASK_MBOX_0 = 0;
inline constexpr uint8_t TASK_MBOX_1 = 1;
inline constexpr uint8_t TASK_MBOX_2 = 2;
inline constexpr uint8_t TASK_MBOX_3 = 3;
inline constexpr uint8_t NUM_TASK_MBOX = 4;

inline constexpr uint16_t EVENT_MASK(unsigned evt) { return static_cast<uint16_t>(1u << evt); }

inline constexpr uint16_t TASK_MBOX_0_EVT_MASK = 0x0001;
inline constexpr uint16_t TASK_MBOX_1_EVT_MASK = 0x0002;
inline constexpr uint16_t TASK_MBOX_2_EVT_MASK = 0x0004;
inline constexpr uint16_t TASK_MBOX_3_EVT_MASK = 0x0008;
inline constexpr uint16_t TASK_MBOX_ALL_EVT_MASK = 0x000F;

// Per-task timers, counted in 100 ms ticks.
inline constexpr uint8_t TIMER_0 = 0;
inline constexpr uint8_t TIMER_1 = 1;
inline constexpr uint8_t TIMER_2 = 2;
inline constexpr uint8_t GKI_NUM_TIMERS = 3;
inline constexpr uint16_t TIMER_0_EVT_MASK = 0x0010;
inline constexpr uint16_t TIMER_1_EVT_MASK = 0x0020;
inline constexpr uint16_t TIMER_2_EVT_MASK = 0x0040;

// Task-local events start at bit 8 (0x0100); each task defines its own.
inline constexpr unsigned APPL_EVT_0 = 8;
inline constexpr unsigned APPL_EVT_1 = 9;
inline constexpr unsigned APPL_EVT_2 = 10;
inline constexpr unsigned APPL_EVT_3 = 11;
inline constexpr unsigned APPL_EVT_4 = 12;
inline constexpr unsigned APPL_EVT_5 = 13;
inline constexpr unsigned APPL_EVT_6 = 14;

// Stop event: a task leaves its GKI_wait loop when the result holds it.
inline constexpr uint16_t GKI_EVT_SHUTDOWN = 0x8000;

// Milliseconds per kernel tick.
inline constexpr uint32_t GKI_TICK_MS = 100;
// Idle ticks after the last timer stopped before the tick itself stops.
inline constexpr int32_t GKI_DELAY_STOP_SYS_TICK = 10;

// ---------------------------------------------------------------------------
// Buffer pools
// ---------------------------------------------------------------------------
inline constexpr uint8_t GKI_NUM_FIXED_BUF_POOLS = 8;  // pools 0..7 configured at start-up
inline constexpr uint8_t GKI_NUM_TOTAL_BUF_POOLS = 9;  // slot 8 free for GKI_create_pool
inline constexpr uint8_t GKI_INVALID_POOL = 0xFF;

inline constexpr uint8_t GKI_POOL_ID_0 = 0;
inline constexpr uint8_t GKI_POOL_ID_1 = 1;
inline constexpr uint8_t GKI_POOL_ID_2 = 2;
inline constexpr uint8_t GKI_POOL_ID_3 = 3;
inline constexpr uint8_t GKI_POOL_ID_4 = 4;
inline constexpr uint8_t GKI_POOL_ID_5 = 5;
inline constexpr uint8_t GKI_POOL_ID_6 = 6;
inline constexpr uint8_t GKI_POOL_ID_7 = 7;
inline constexpr uint8_t GKI_POOL_ID_8 = 8;

// Data size and buffer count of the configured pools.
inline constexpr uint16_t GKI_BUF0_SIZE = 64, GKI_BUF0_MAX = 48;
inline constexpr uint16_t GKI_BUF1_SIZE = 288, GKI_BUF1_MAX = 26;
inline constexpr uint16_t GKI_BUF2_SIZE = 660, GKI_BUF2_MAX = 45;
inline constexpr uint16_t GKI_BUF3_SIZE = 1712, GKI_BUF3_MAX = 100;
inline constexpr uint16_t GKI_BUF4_SIZE = 8108, GKI_BUF4_MAX = 20;
inline constexpr uint16_t GKI_BUF5_SIZE = 748, GKI_BUF5_MAX = 64;
inline constexpr uint16_t GKI_BUF6_SIZE = 268, GKI_BUF6_MAX = 60;
inline constexpr uint16_t GKI_BUF7_SIZE = 9472, GKI_BUF7_MAX = 2;

inline constexpr uint8_t HCI_CMD_POOL_ID = GKI_POOL_ID_2;  // HCI command builders
inline constexpr uint8_t HCI_ACL_POOL_ID = GKI_POOL_ID_3;  // ACL data, UART receive, RFCOMM
inline constexpr uint16_t HCI_CMD_POOL_BUF_SIZE = GKI_BUF2_SIZE;
inline constexpr uint16_t HCI_ACL_POOL_BUF_SIZE = GKI_BUF3_SIZE;

// Pool permissions (GKI_create_pool, GKI_set_pool_permission).
inline constexpr uint8_t GKI_PUBLIC_POOL = 0;
inline constexpr uint8_t GKI_RESTRICTED_POOL = 1;
// Bit n set: pool n is taken only by an explicit GKI_getpoolbuf(n).
inline constexpr uint16_t GKI_DEF_BUFPOOL_PERM_MASK = 0xFFF0;

// Buffer status in its header.
inline constexpr uint8_t BUF_STATUS_FREE = 0;
inline constexpr uint8_t BUF_STATUS_UNLINKED = 1;
inline constexpr uint8_t BUF_STATUS_QUEUED = 2;

// Codes passed to GKI_exception.
inline constexpr uint16_t GKI_ERROR_BUF_CORRUPTED = 0xFFFF;
inline constexpr uint16_t GKI_ERROR_FREEBUF_BAD_QID = 0xFFFD;
inline constexpr uint16_t GKI_ERROR_FREEBUF_BUF_LINKED = 0xFFFC;
inline constexpr uint16_t GKI_ERROR_SEND_MSG_BAD_DEST = 0xFFFB;
inline constexpr uint16_t GKI_ERROR_SEND_MSG_BUF_LINKED = 0xFFFA;
inline constexpr uint16_t GKI_ERROR_ENQUEUE_BUF_LINKED = 0xFFF9;
inline constexpr uint16_t GKI_ERROR_DELETE_POOL_BAD_QID = 0xFFF8;
inline constexpr uint16_t GKI_ERROR_BUF_SIZE_TOOBIG = 0xFFF7;
inline constexpr uint16_t GKI_ERROR_BUF_SIZE_ZERO = 0xFFF6;

// Buffer queue embedded in control blocks. The chain runs through the
// buffers' headers; the queue is empty exactly when count is 0.
struct gki_buf_q {
  void* p_first;  // data pointer of the first buffer, or null
  void* p_last;   // data pointer of the last buffer, or null
  uint16_t count;
};

// ---------------------------------------------------------------------------
// Timer lists
// ---------------------------------------------------------------------------
// Ticks of an entry that is in no list.
inline constexpr int32_t GKI_TIMER_ENTRY_IDLE = INT32_MIN;  // 0x80000000

struct timer_list_ent;
using timer_cback = void (*)(timer_list_ent* p_tle);

// Timer entry embedded in its owner's control block.
struct timer_list_ent {
  timer_list_ent* p_next;
  timer_list_ent* p_prev;
  timer_cback p_cback;  // owner's use
  int32_t ticks;        // in a list: expiry relative to the previous entry; idle: 0x80000000
  uintptr_t param;      // owner's use (pointer-sized)
  uint16_t type;        // owner's use (timer type on the stack task's lists)
  uint8_t in_use;
};

// Delta-ordered list of timer entries.
struct timer_list_q {
  timer_list_ent* p_first;
  timer_list_ent* p_last;
  int32_t last_ticks;  // sum of all deltas: expiry of the last entry
};

// Tick start/stop callback registered by the tick loop (TRUE: start).
using SYSTEM_TICK_CBACK = void (*)(BOOLEAN start);

// Entry function of a kernel task; the parameter is always 0.
using TASKPTR = void (*)(uint32_t param);

// ---------------------------------------------------------------------------
// Kernel start, tasks, events
// ---------------------------------------------------------------------------
void GKI_init();
uint8_t GKI_create_task(TASKPTR task_entry, uint8_t task_id, const char* taskname,
                        void* stack, uint16_t stacksize);
void GKI_exit_task(uint8_t task_id);
void GKI_stop();
void GKI_shutdown();
void GKI_run(void* p_task_id);
uint8_t GKI_get_taskid();
// TRUE while the task has been created and not stopped; code that may block
// for long inside a task (a connect retried until a peer appears) polls it so
// that shutdown is not held up.
BOOLEAN GKI_task_running(uint8_t task_id);
const char* GKI_map_taskname(uint8_t task_id);
uint8_t GKI_suspend_task(uint8_t task_id);
uint8_t GKI_resume_task(uint8_t task_id);

uint8_t GKI_send_event(uint8_t task_id, uint16_t event);
uint8_t GKI_isend_event(uint8_t task_id, uint16_t event);
uint16_t GKI_wait(uint16_t flag, uint32_t timeout_ms);
void GKI_delay(uint32_t timeout_ms);

// Kernel lock (recursive; nests within one thread).
void GKI_disable();
void GKI_enable();
void GKI_sched_lock();
void GKI_sched_unlock();

uint32_t GKI_get_os_tick_count();
void GKI_get_time_stamp(char* tbuf);  // 12 characters and a terminator

// The kernel's own trace: INFO priority, tag "GKI_LINUX", at most 255 characters.
void GKI_TRACE(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tick callback registered by GKI_run.
void gki_system_tick_start_stop_cback(BOOLEAN start);

// ---------------------------------------------------------------------------
// Buffers, queues and mailboxes
// ---------------------------------------------------------------------------
// The size is taken in 32 bits so that a request that would not fit 16 bits
// is refused as too big instead of wrapping.
void* GKI_getbuf(uint32_t size);
void* GKI_getpoolbuf(uint8_t pool_id);
void* GKI_igetpoolbuf(uint8_t pool_id);
void GKI_freebuf(void* p_buf);
uint16_t GKI_get_buf_size(void* p_buf);
uint16_t GKI_poolcount(uint8_t pool_id);
uint16_t GKI_poolfreecount(uint8_t pool_id);
uint16_t GKI_get_pool_bufsize(uint8_t pool_id);
uint16_t GKI_poolutilization(uint8_t pool_id);
void GKI_change_buf_owner(void* p_buf, uint8_t task_id);
void* GKI_find_buf_start(void* p_user_area);
// Bytes of memory a pool of count buffers of size data bytes occupies: each
// buffer takes its header, its data rounded up to a multiple of 4, its trailer
// word and padding to the data-area alignment (alignof(std::max_align_t)). 0
// when that does not fit 32 bits.
uint32_t GKI_pool_mem_size(uint16_t size, uint16_t count);
// Builds a pool and returns its id, or GKI_INVALID_POOL. With p_mem_pool null
// the kernel allocates the memory; otherwise the caller gives a block of at
// least GKI_pool_mem_size(size, count) bytes, aligned to
// alignof(std::max_align_t), that stays valid until the pool is deleted. A
// misaligned block, or a pool whose memory does not fit 32 bits, is refused.
uint8_t GKI_create_pool(uint16_t size, uint16_t count, uint8_t permission, void* p_mem_pool);
void GKI_delete_pool(uint8_t pool_id);
uint8_t GKI_set_pool_permission(uint8_t pool_id, uint8_t permission);
void GKI_register_mempool(void* p_mem);
void* GKI_os_malloc(uint32_t size);
void GKI_os_free(void* p_mem);

void GKI_init_q(gki_buf_q* p_q);
void GKI_enqueue(gki_buf_q* p_q, void* p_buf);
void GKI_enqueue_head(gki_buf_q* p_q, void* p_buf);
void* GKI_dequeue(gki_buf_q* p_q);
void* GKI_remove_from_queue(gki_buf_q* p_q, void* p_buf);
void* GKI_getfirst(gki_buf_q* p_q);
void* GKI_getnext(void* p_buf);
BOOLEAN GKI_queue_is_empty(gki_buf_q* p_q);

void GKI_send_msg(uint8_t task_id, uint8_t mbox, void* msg);
void* GKI_read_mbox(uint8_t mbox);
// Messages waiting in a task's mailbox (0 for an id out of range).
uint16_t GKI_mbox_count(uint8_t task_id, uint8_t mbox);

// Reports a kernel error: writes log lines only and returns.
void GKI_exception(uint16_t code, const char* msg);

// ---------------------------------------------------------------------------
// Per-task timers and the tick
// ---------------------------------------------------------------------------
void GKI_start_timer(uint8_t tnum, int32_t ticks, BOOLEAN is_continuous);
void GKI_stop_timer(uint8_t tnum);
void GKI_timer_update(uint32_t ticks_since_last_update);
uint32_t GKI_get_tick_count();
int32_t GKI_ready_to_sleep();
BOOLEAN GKI_timer_queue_empty();
void GKI_timer_queue_register_callback(SYSTEM_TICK_CBACK p_callback);

// ---------------------------------------------------------------------------
// Timer lists (no locking inside; see the owners of shared lists)
// ---------------------------------------------------------------------------
void GKI_init_timer_list(timer_list_q* p_timer_listq);
void GKI_init_timer_list_entry(timer_list_ent* p_tle);
void GKI_add_to_timer_list(timer_list_q* p_timer_listq, timer_list_ent* p_tle);
void GKI_remove_from_timer_list(timer_list_q* p_timer_listq, timer_list_ent* p_tle);
uint16_t GKI_update_timer_list(timer_list_q* p_timer_listq, int32_t num_units_since_last_update);
int32_t GKI_get_remaining_ticks(timer_list_q* p_timer_listq, timer_list_ent* p_target_tle);
