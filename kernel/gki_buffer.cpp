// Buffer pools, buffer queues, task mailboxes and the kernel's error report.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/gki_int.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZML_HAVE_ASAN 1
#endif
#endif
#if !defined(ZML_HAVE_ASAN) && defined(__SANITIZE_ADDRESS__)
#define ZML_HAVE_ASAN 1
#endif
#ifndef ZML_HAVE_ASAN
#define ZML_HAVE_ASAN 0
#endif
#if ZML_HAVE_ASAN
#include <sanitizer/asan_interface.h>
#endif
#include "platform/log.h"

namespace {

struct pool_cfg {
  uint16_t size;
  uint16_t count;
};

// The configured pools: data size and number of buffers.
constexpr pool_cfg kPoolTable[GKI_NUM_FIXED_BUF_POOLS] = {
    {GKI_BUF0_SIZE, GKI_BUF0_MAX}, {GKI_BUF1_SIZE, GKI_BUF1_MAX}, {GKI_BUF2_SIZE, GKI_BUF2_MAX},
    {GKI_BUF3_SIZE, GKI_BUF3_MAX}, {GKI_BUF4_SIZE, GKI_BUF4_MAX}, {GKI_BUF5_SIZE, GKI_BUF5_MAX},
    {GKI_BUF6_SIZE, GKI_BUF6_MAX}, {GKI_BUF7_SIZE, GKI_BUF7_MAX},
};

inline uint16_t round_to_4(uint32_t size) { return static_cast<uint16_t>((size + 3) & ~3u); }

inline gki_buf_hdr* hdr_of(void* p_buf) {
  return reinterpret_cast<gki_buf_hdr*>(static_cast<uint8_t*>(p_buf) - BUFFER_HDR_SIZE);
}
inline void* data_of(gki_buf_hdr* p_hdr) {
  return reinterpret_cast<uint8_t*>(p_hdr) + BUFFER_HDR_SIZE;
}

// A buffer is damaged when its data pointer is odd or when the trailer word
// right after its pool's data size was overwritten. A buffer whose pool id
// is out of range cannot be checked here; callers refuse it by its id.
bool gki_chk_buf_damage(void* p_buf) {
  if (reinterpret_cast<uintptr_t>(p_buf) & 1u) return true;
  gki_buf_hdr* p_hdr = hdr_of(p_buf);
  if (p_hdr->q_id >= GKI_NUM_TOTAL_BUF_POOLS) return false;
  uint32_t magic;
  std::memcpy(&magic, static_cast<uint8_t*>(p_buf) + gki_cb.freeq[p_hdr->q_id].size, sizeof magic);
  return magic != GKI_BUF_MAGIC;
}

// Prepares a pool over its memory block. The buffers are laid out one at a
// time as they are first taken (gki_carve), never all at once: building the
// whole free list would write a header into every buffer and so make all of
// the pool's pages resident, whatever the peak use.
void gki_init_free_queue(uint8_t id, uint16_t size, uint16_t total, uint8_t* p_mem) {
  uint16_t rounded = round_to_4(size);
  uint32_t distance = gki_buf_distance(rounded);
  gki_free_q& q = gki_cb.freeq[id];

  gki_cb.pool_start[id] = p_mem;
  gki_cb.pool_end[id] = p_mem + static_cast<size_t>(total) * distance;
  gki_cb.pool_size[id] = distance;
  q.size = rounded;
  q.total = total;
  q.cur_cnt = 0;
  q.max_cnt = 0;
  q.carved = 0;
  q.p_first = nullptr;
  q.p_last = nullptr;
}

// Lays out the next never-used buffer of a built pool (kernel lock held);
// null when every buffer has been laid out.
gki_buf_hdr* gki_carve(uint8_t id) {
  gki_free_q& q = gki_cb.freeq[id];
  if (gki_cb.pool_start[id] == nullptr || q.carved >= q.total) return nullptr;
  auto* p_hdr = reinterpret_cast<gki_buf_hdr*>(gki_cb.pool_start[id] +
                                               static_cast<size_t>(q.carved) * gki_cb.pool_size[id]);
  ++q.carved;
  p_hdr->task_id = GKI_OWNER_FREE;
  p_hdr->q_id = id;
  p_hdr->status = BUF_STATUS_FREE;
  p_hdr->type = 0;
  p_hdr->p_next = nullptr;
  uint32_t magic = GKI_BUF_MAGIC;
  std::memcpy(static_cast<uint8_t*>(data_of(p_hdr)) + q.size, &magic, sizeof magic);
  return p_hdr;
}

// Takes the head of a built pool's free list, or lays out a new buffer when
// the list is empty (kernel lock held); null when neither is left.
gki_buf_hdr* gki_take_built(uint8_t id) {
  gki_free_q& q = gki_cb.freeq[id];
  gki_buf_hdr* p_hdr = q.p_first;
  if (p_hdr != nullptr) {
    q.p_first = p_hdr->p_next;
    if (q.p_first == nullptr) q.p_last = nullptr;
  } else {
    p_hdr = gki_carve(id);
    if (p_hdr == nullptr) return nullptr;
  }
  if (++q.cur_cnt > q.max_cnt) q.max_cnt = q.cur_cnt;
  return p_hdr;
}

// Builds the memory of a configured pool on its first use (kernel lock held).
bool gki_alloc_free_queue(uint8_t id) {
  gki_free_q& q = gki_cb.freeq[id];
  __android_log_print(ANDROID_LOG_DEBUG, "GKI_LINUX", "gki_alloc_free_queue in, id:%d", id);
  const uint32_t bytes = GKI_pool_mem_size(q.size, q.total);
  auto* p_mem = bytes != 0 ? static_cast<uint8_t*>(GKI_os_malloc(bytes)) : nullptr;
  if (p_mem == nullptr) {
    GKI_exception(GKI_ERROR_BUF_SIZE_TOOBIG, "gki_alloc_free_queue: Not enough memory");
    __android_log_print(ANDROID_LOG_ERROR, "GKI_LINUX", "gki_alloc_free_queue out failed, id:%d", id);
    return false;
  }
  __android_log_print(ANDROID_LOG_DEBUG, "GKI_LINUX",
                      "gki_alloc_free_queue calling  gki_init_free_queue, id:%d  size:%d, totol:%d", id, q.size,
                      q.total);
  gki_init_free_queue(id, q.size, q.total, p_mem);
  gki_cb.pool_own_mem[id] = true;
  __android_log_print(ANDROID_LOG_DEBUG, "GKI_LINUX", "gki_alloc_free_queue ret OK, id:%d  size:%d, totol:%d", id,
                      q.size, q.total);
  return true;
}

// Takes the first free buffer of a pool (kernel lock held, pool not
// exhausted): builds the pool's memory first if needed. Null on failure.
gki_buf_hdr* gki_take_from_pool(uint8_t id) {
  // A pool without memory is built now.
  if (gki_cb.pool_start[id] == nullptr && !gki_alloc_free_queue(id)) return nullptr;
  return gki_take_built(id);
}

// Header fields of a buffer just taken, written after the lock is released.
void* gki_hand_out(gki_buf_hdr* p_hdr) {
#if ZML_HAVE_ASAN
  // A buffer handed out is its new owner's whole: poison a checker put on an
  // earlier owner's unused tail does not follow the buffer.
  ASAN_UNPOISON_MEMORY_REGION(data_of(p_hdr), gki_cb.freeq[p_hdr->q_id].size);
#endif
  p_hdr->task_id = GKI_get_taskid();
  p_hdr->status = BUF_STATUS_UNLINKED;
  p_hdr->p_next = nullptr;
  p_hdr->type = 0;
  return data_of(p_hdr);
}

void gki_add_to_pool_list(uint8_t pool_id) {
  uint16_t size = gki_cb.freeq[pool_id].size;
  uint8_t i = 0;
  while (i < gki_cb.curr_total_no_of_pools && gki_cb.freeq[gki_cb.pool_list[i]].size < size) ++i;
  for (uint8_t j = gki_cb.curr_total_no_of_pools; j > i; --j) gki_cb.pool_list[j] = gki_cb.pool_list[j - 1];
  gki_cb.pool_list[i] = pool_id;
}

void gki_remove_from_pool_list(uint8_t pool_id) {
  uint8_t i = 0;
  while (i < gki_cb.curr_total_no_of_pools && gki_cb.pool_list[i] != pool_id) ++i;
  if (i == gki_cb.curr_total_no_of_pools) return;
  for (; i + 1 < gki_cb.curr_total_no_of_pools; ++i) gki_cb.pool_list[i] = gki_cb.pool_list[i + 1];
  --gki_cb.curr_total_no_of_pools;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------
void gki_buffer_release() {
  for (uint8_t i = 0; i < GKI_NUM_TOTAL_BUF_POOLS; ++i) {
    if (gki_cb.pool_own_mem[i]) GKI_os_free(gki_cb.pool_start[i]);
    gki_cb.pool_own_mem[i] = false;
    gki_cb.pool_start[i] = nullptr;
  }
}

void gki_buffer_init() {
  for (auto& t : gki_cb.task) {
    for (uint8_t m = 0; m < NUM_TASK_MBOX; ++m) {
      t.mbox_first[m] = nullptr;
      t.mbox_last[m] = nullptr;
      t.mbox_count[m] = 0;
    }
  }
  for (uint8_t i = 0; i < GKI_NUM_TOTAL_BUF_POOLS; ++i) {
    gki_cb.pool_start[i] = nullptr;
    gki_cb.pool_end[i] = nullptr;
    gki_cb.pool_size[i] = 0;
    gki_cb.pool_own_mem[i] = false;
    gki_cb.freeq[i] = gki_free_q{};
  }
  for (uint8_t i = 0; i < GKI_NUM_FIXED_BUF_POOLS; ++i) {
    gki_cb.freeq[i].size = kPoolTable[i].size;
    gki_cb.freeq[i].total = kPoolTable[i].count;
    gki_cb.pool_list[i] = i;
  }
  gki_cb.pool_access_mask = GKI_DEF_BUFPOOL_PERM_MASK;
  gki_cb.curr_total_no_of_pools = GKI_NUM_FIXED_BUF_POOLS;
}

// ---------------------------------------------------------------------------
// Taking and returning buffers
// ---------------------------------------------------------------------------
void* GKI_getbuf(uint32_t size) {
  if (size == 0) {
    GKI_exception(GKI_ERROR_BUF_SIZE_ZERO, "getbuf: Size is zero");
    return nullptr;
  }
  // The search order and the pool sizes change when pools are created or
  // deleted: both searches run under the kernel lock.
  GKI_disable();
  // Smallest position in the search order whose pool is large enough
  // (restricted pools count here; the walk below skips them).
  uint8_t i = 0;
  for (; i < gki_cb.curr_total_no_of_pools; ++i) {
    if (size <= gki_cb.freeq[gki_cb.pool_list[i]].size) break;
  }
  if (i == gki_cb.curr_total_no_of_pools) {
    GKI_enable();
    GKI_exception(GKI_ERROR_BUF_SIZE_TOOBIG, "getbuf: Size is too big");
    return nullptr;
  }

  for (; i < gki_cb.curr_total_no_of_pools; ++i) {
    uint8_t pool_id = gki_cb.pool_list[i];
    if (gki_cb.pool_access_mask & (1u << pool_id)) continue;
    gki_free_q& q = gki_cb.freeq[pool_id];
    if (q.cur_cnt >= q.total) continue;
    // A pool made public later may sit after larger pools in the search
    // order: never hand out a buffer smaller than the request.
    if (q.size < size) continue;
    gki_buf_hdr* p_hdr = gki_take_from_pool(pool_id);
    GKI_enable();
    if (p_hdr == nullptr) return nullptr;
    return gki_hand_out(p_hdr);
  }
  GKI_enable();
  return nullptr;
}

void* GKI_getpoolbuf(uint8_t pool_id) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return nullptr;
  GKI_disable();
  gki_free_q& q = gki_cb.freeq[pool_id];
  if (q.cur_cnt >= q.total) {
    uint16_t size = q.size;
    GKI_enable();
    // An exhausted pool is served by the public pools large enough.
    return size ? GKI_getbuf(size) : nullptr;
  }
  gki_buf_hdr* p_hdr = gki_take_from_pool(pool_id);
  GKI_enable();
  if (p_hdr == nullptr) return nullptr;
  return gki_hand_out(p_hdr);
}

void* GKI_igetpoolbuf(uint8_t pool_id) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return nullptr;
  gki_free_q& q = gki_cb.freeq[pool_id];
  // No memory is built here: a pool not used yet has nothing to give.
  if (q.cur_cnt >= q.total || gki_cb.pool_start[pool_id] == nullptr) return nullptr;
  gki_buf_hdr* p_hdr = gki_take_built(pool_id);
  if (p_hdr == nullptr) return nullptr;
  return gki_hand_out(p_hdr);
}

void GKI_freebuf(void* p_buf) {
  if (p_buf == nullptr || gki_chk_buf_damage(p_buf)) {
    GKI_exception(GKI_ERROR_BUF_CORRUPTED, "Free - Buf Corrupted");
    return;
  }
  gki_buf_hdr* p_hdr = hdr_of(p_buf);
  if (p_hdr->status != BUF_STATUS_UNLINKED) {
    GKI_exception(GKI_ERROR_FREEBUF_BUF_LINKED, "Freeing Linked Buf");
    return;
  }
  if (p_hdr->q_id >= GKI_NUM_TOTAL_BUF_POOLS) {
    GKI_exception(GKI_ERROR_FREEBUF_BAD_QID, "Bad Buf QId");
    return;
  }
  GKI_disable();
  gki_free_q& q = gki_cb.freeq[p_hdr->q_id];
  if (q.p_last) q.p_last->p_next = p_hdr;
  else q.p_first = p_hdr;
  q.p_last = p_hdr;
  p_hdr->p_next = nullptr;
  p_hdr->status = BUF_STATUS_FREE;
  p_hdr->task_id = GKI_OWNER_FREE;
  if (q.cur_cnt > 0) --q.cur_cnt;
  GKI_enable();
}

uint16_t GKI_get_buf_size(void* p_buf) {
  if (reinterpret_cast<uintptr_t>(p_buf) & 1u) return 0;
  gki_buf_hdr* p_hdr = hdr_of(p_buf);
  if (p_hdr->q_id >= GKI_NUM_TOTAL_BUF_POOLS) return 0;
  return gki_cb.freeq[p_hdr->q_id].size;
}

// The pools' counts change under the kernel lock as any task or thread
// takes and frees buffers; they are read under it too.
uint16_t GKI_poolcount(uint8_t pool_id) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return 0;
  GKI_disable();
  const uint16_t total = gki_cb.freeq[pool_id].total;
  GKI_enable();
  return total;
}

uint16_t GKI_poolfreecount(uint8_t pool_id) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return 0;
  const gki_free_q& q = gki_cb.freeq[pool_id];
  GKI_disable();
  const uint16_t free_count = static_cast<uint16_t>(q.total - q.cur_cnt);
  GKI_enable();
  return free_count;
}

uint16_t GKI_get_pool_bufsize(uint8_t pool_id) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return 0;
  return gki_cb.freeq[pool_id].size;
}

uint16_t GKI_poolutilization(uint8_t pool_id) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return 100;
  const gki_free_q& q = gki_cb.freeq[pool_id];
  GKI_disable();
  const uint32_t total = q.total, taken = q.cur_cnt;
  GKI_enable();
  if (total == 0) return 100;
  return static_cast<uint16_t>(taken * 100 / total);
}

void GKI_change_buf_owner(void* p_buf, uint8_t task_id) { hdr_of(p_buf)->task_id = task_id; }

void* GKI_find_buf_start(void* p_user_area) {
  auto* p = static_cast<uint8_t*>(p_user_area);
  for (uint8_t i = 0; i < GKI_NUM_TOTAL_BUF_POOLS; ++i) {
    uint8_t* start = gki_cb.pool_start[i];
    if (start && p > start && p < gki_cb.pool_end[i]) {
      size_t yy = static_cast<size_t>(p - start) / gki_cb.pool_size[i];
      return start + yy * gki_cb.pool_size[i] + BUFFER_HDR_SIZE;
    }
  }
  GKI_exception(GKI_ERROR_BUF_SIZE_ZERO, "GKI_get_buf_start:: bad addr");
  return nullptr;
}

// ---------------------------------------------------------------------------
// Pools created and deleted at run time
// ---------------------------------------------------------------------------
uint32_t GKI_pool_mem_size(uint16_t size, uint16_t count) {
  const uint64_t bytes = uint64_t{count} * gki_buf_distance(round_to_4(size));
  return bytes <= UINT32_MAX ? static_cast<uint32_t>(bytes) : 0;
}

uint8_t GKI_create_pool(uint16_t size, uint16_t count, uint8_t permission, void* p_mem_pool) {
  if (size > 0xFFF3) return GKI_INVALID_POOL;
  // The free-list walk covers count buffers at the padded distance: the block
  // must hold all of them, and every data area must stay aligned.
  const uint32_t bytes = GKI_pool_mem_size(size, count);
  if (bytes == 0 && count != 0) return GKI_INVALID_POOL;
  if (reinterpret_cast<uintptr_t>(p_mem_pool) % GKI_BUF_ALIGN != 0) return GKI_INVALID_POOL;
  GKI_disable();
  // A slot is free when it has no memory and no configured buffers: the
  // configured pools keep their slots until their first use builds them.
  uint8_t id = 0;
  while (id < GKI_NUM_TOTAL_BUF_POOLS &&
         (gki_cb.pool_start[id] != nullptr || gki_cb.freeq[id].total != 0))
    ++id;
  if (id == GKI_NUM_TOTAL_BUF_POOLS || gki_cb.curr_total_no_of_pools >= GKI_NUM_TOTAL_BUF_POOLS) {
    GKI_enable();
    return GKI_INVALID_POOL;
  }
  uint16_t rounded = round_to_4(size);
  auto* p_mem = static_cast<uint8_t*>(p_mem_pool);
  bool own = false;
  if (p_mem == nullptr) {
    p_mem = static_cast<uint8_t*>(GKI_os_malloc(bytes));
    if (p_mem == nullptr) {
      GKI_enable();
      return GKI_INVALID_POOL;
    }
    own = true;
  }
  gki_init_free_queue(id, rounded, count, p_mem);
  gki_cb.pool_own_mem[id] = own;
  gki_add_to_pool_list(id);
  GKI_set_pool_permission(id, permission);
  ++gki_cb.curr_total_no_of_pools;
  GKI_enable();
  return id;
}

void GKI_delete_pool(uint8_t pool_id) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS || gki_cb.pool_start[pool_id] == nullptr) return;
  GKI_disable();
  gki_free_q& q = gki_cb.freeq[pool_id];
  if (q.cur_cnt > 0) {
    GKI_exception(GKI_ERROR_DELETE_POOL_BAD_QID, "Deleting bad pool");
    GKI_enable();
    return;
  }
  if (gki_cb.pool_own_mem[pool_id]) GKI_os_free(gki_cb.pool_start[pool_id]);
  q = gki_free_q{};
  gki_cb.pool_start[pool_id] = nullptr;
  gki_cb.pool_end[pool_id] = nullptr;
  gki_cb.pool_size[pool_id] = 0;
  gki_cb.pool_own_mem[pool_id] = false;
  gki_remove_from_pool_list(pool_id);
  GKI_enable();
}

uint8_t GKI_set_pool_permission(uint8_t pool_id, uint8_t permission) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return GKI_INVALID_POOL;
  GKI_disable();  // GKI_getbuf reads the mask under the kernel lock
  if (permission == GKI_RESTRICTED_POOL)
    gki_cb.pool_access_mask = static_cast<uint16_t>(gki_cb.pool_access_mask | (1u << pool_id));
  else
    gki_cb.pool_access_mask = static_cast<uint16_t>(gki_cb.pool_access_mask & ~(1u << pool_id));
  GKI_enable();
  return GKI_SUCCESS;
}

void GKI_register_mempool(void* p_mem) { gki_cb.p_user_mempool = p_mem; }

void* GKI_os_malloc(uint32_t size) { return std::malloc(size); }

void GKI_os_free(void* p_mem) {
  if (p_mem) std::free(p_mem);
}

// ---------------------------------------------------------------------------
// Buffer queues
// ---------------------------------------------------------------------------
void GKI_init_q(gki_buf_q* p_q) {
  p_q->p_first = nullptr;
  p_q->p_last = nullptr;
  p_q->count = 0;
}

void GKI_enqueue(gki_buf_q* p_q, void* p_buf) {
  if (p_buf == nullptr || gki_chk_buf_damage(p_buf)) {
    GKI_exception(GKI_ERROR_BUF_CORRUPTED, "Enqueue - Buffer corrupted");
    return;
  }
  gki_buf_hdr* p_hdr = hdr_of(p_buf);
  if (p_hdr->status != BUF_STATUS_UNLINKED) {
    GKI_exception(GKI_ERROR_ENQUEUE_BUF_LINKED, "Eneueue - buf already linked");
    return;
  }
  GKI_disable();
  if (p_q->p_last) hdr_of(p_q->p_last)->p_next = p_hdr;
  else p_q->p_first = p_buf;
  p_q->p_last = p_buf;
  ++p_q->count;
  p_hdr->p_next = nullptr;
  p_hdr->status = BUF_STATUS_QUEUED;
  GKI_enable();
}

void GKI_enqueue_head(gki_buf_q* p_q, void* p_buf) {
  if (p_buf == nullptr || gki_chk_buf_damage(p_buf)) {
    GKI_exception(GKI_ERROR_BUF_CORRUPTED, "Enqueue - Buffer corrupted");
    return;
  }
  gki_buf_hdr* p_hdr = hdr_of(p_buf);
  if (p_hdr->status != BUF_STATUS_UNLINKED) {
    GKI_exception(GKI_ERROR_ENQUEUE_BUF_LINKED, "Eneueue head - buf already linked");
    return;
  }
  GKI_disable();
  if (p_q->p_first) {
    p_hdr->p_next = hdr_of(p_q->p_first);
    p_q->p_first = p_buf;
  } else {
    p_q->p_first = p_buf;
    p_q->p_last = p_buf;
    p_hdr->p_next = nullptr;
  }
  ++p_q->count;
  p_hdr->status = BUF_STATUS_QUEUED;
  GKI_enable();
}

void* GKI_dequeue(gki_buf_q* p_q) {
  if (p_q == nullptr) return nullptr;
  GKI_disable();
  if (p_q->count == 0 || p_q->p_first == nullptr) {
    GKI_enable();
    return nullptr;
  }
  gki_buf_hdr* p_hdr = hdr_of(p_q->p_first);
  if (p_hdr->p_next) {
    p_q->p_first = data_of(p_hdr->p_next);
  } else {
    p_q->p_first = nullptr;
    p_q->p_last = nullptr;
  }
  --p_q->count;
  p_hdr->p_next = nullptr;
  p_hdr->status = BUF_STATUS_UNLINKED;
  GKI_enable();
  return data_of(p_hdr);
}

void* GKI_remove_from_queue(gki_buf_q* p_q, void* p_buf) {
  if (p_q == nullptr || p_buf == nullptr) return nullptr;
  GKI_disable();
  if (p_q->p_first == p_buf) {
    // Dequeued under the same hold of the (recursive) lock: another thread
    // cannot take the buffer between the check and the unlinking.
    void* p = GKI_dequeue(p_q);
    GKI_enable();
    return p;
  }
  gki_buf_hdr* p_target = hdr_of(p_buf);
  gki_buf_hdr* p_prev = p_q->p_first ? hdr_of(p_q->p_first) : nullptr;
  for (uint16_t i = 1; p_prev && i < p_q->count; ++i) {
    if (p_prev->p_next == p_target) {
      p_prev->p_next = p_target->p_next;
      if (p_q->p_last == p_buf) p_q->p_last = data_of(p_prev);
      --p_q->count;
      p_target->p_next = nullptr;
      p_target->status = BUF_STATUS_UNLINKED;
      GKI_enable();
      return p_buf;
    }
    p_prev = p_prev->p_next;
  }
  GKI_enable();
  return nullptr;
}

void* GKI_getfirst(gki_buf_q* p_q) { return p_q->p_first; }

void* GKI_getnext(void* p_buf) {
  gki_buf_hdr* p_hdr = hdr_of(p_buf);
  return p_hdr->p_next ? data_of(p_hdr->p_next) : nullptr;
}

BOOLEAN GKI_queue_is_empty(gki_buf_q* p_q) { return p_q->count == 0 ? TRUE : FALSE; }

// ---------------------------------------------------------------------------
// Mailboxes
// ---------------------------------------------------------------------------
void GKI_send_msg(uint8_t task_id, uint8_t mbox, void* msg) {
  if (task_id >= GKI_MAX_TASKS || mbox >= NUM_TASK_MBOX ||
      gki_cb.task[task_id].state.load() != TASK_READY) {
    GKI_exception(GKI_ERROR_SEND_MSG_BAD_DEST, "Sending to unknown dest");
    GKI_freebuf(msg);
    return;
  }
  if (msg == nullptr || gki_chk_buf_damage(msg)) {
    GKI_exception(GKI_ERROR_BUF_CORRUPTED, "Send - Buffer corrupted");
    return;
  }
  gki_buf_hdr* p_hdr = hdr_of(msg);
  if (p_hdr->status != BUF_STATUS_UNLINKED) {
    GKI_exception(GKI_ERROR_SEND_MSG_BUF_LINKED, "Send - buffer linked");
    return;
  }
  GKI_disable();
  gki_task_cb& t = gki_cb.task[task_id];
  if (t.mbox_first[mbox]) t.mbox_last[mbox]->p_next = p_hdr;
  else t.mbox_first[mbox] = p_hdr;
  t.mbox_last[mbox] = p_hdr;
  p_hdr->p_next = nullptr;
  p_hdr->status = BUF_STATUS_QUEUED;
  p_hdr->task_id = task_id;
  t.mbox_count[mbox].fetch_add(1);
  GKI_enable();
  GKI_send_event(task_id, EVENT_MASK(mbox));
}

void* GKI_read_mbox(uint8_t mbox) {
  uint8_t task_id = GKI_get_taskid();
  if (task_id >= GKI_MAX_TASKS || mbox >= NUM_TASK_MBOX) return nullptr;
  GKI_disable();
  gki_task_cb& t = gki_cb.task[task_id];
  gki_buf_hdr* p_hdr = t.mbox_first[mbox];
  if (p_hdr == nullptr) {
    GKI_enable();
    return nullptr;
  }
  t.mbox_first[mbox] = p_hdr->p_next;
  if (t.mbox_first[mbox] == nullptr) t.mbox_last[mbox] = nullptr;
  t.mbox_count[mbox].fetch_sub(1);
  p_hdr->p_next = nullptr;
  p_hdr->status = BUF_STATUS_UNLINKED;
  GKI_enable();
  return data_of(p_hdr);
}

uint16_t GKI_mbox_count(uint8_t task_id, uint8_t mbox) {
  if (task_id >= GKI_MAX_TASKS || mbox >= NUM_TASK_MBOX) return 0;
  return gki_cb.task[task_id].mbox_count[mbox].load();
}

// ---------------------------------------------------------------------------
// Error report
// ---------------------------------------------------------------------------
void GKI_exception(uint16_t code, const char* msg) {
  static const char kStars[] =
      "********************************************************************";
  static_assert(sizeof(kStars) == 69, "68 asterisks");
  if (msg == nullptr) msg = "";
  GKI_TRACE("GKI_exception(): Task State Table\n");
  for (uint8_t i = 0; i < GKI_MAX_TASKS; ++i) {
    const char* name = gki_cb.task[i].name;
    GKI_TRACE("TASK ID [%d] task name [%s] state [%d]\n", i, name ? name : "",
              gki_cb.task[i].state.load());
  }
  GKI_TRACE("GKI_exception %d %s", code, msg);
  GKI_TRACE("\n%s\n", kStars);
  GKI_TRACE("* GKI_exception(): %d %s\n", code, msg);
  GKI_TRACE("\n%s\n", kStars);
  GKI_TRACE("GKI_exception %d %s done", code, msg);
}
