// Buffer pools: which pool serves a request, fall-through, restricted pools,
// error reports and the checks on freeing.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/gki.h"
#include "kernel/gki_int.h"
#include "platform/log.h"
#include "tests/support/pool_check.h"

namespace {

using zml::test::KernelTest;
using zml::test::LogCapture;

uint8_t PoolOf(void* p) {
  return reinterpret_cast<gki_buf_hdr*>(static_cast<uint8_t*>(p) - BUFFER_HDR_SIZE)->q_id;
}

// The exception's code line, as the kernel writes it.
std::string ExceptionLine(uint16_t code, const char* text) {
  return "* GKI_exception(): " + std::to_string(code) + " " + text;
}

class PoolTest : public KernelTest {
 protected:
  // Takes every free buffer of a pool.
  std::vector<void*> Exhaust(uint8_t pool) {
    std::vector<void*> taken;
    while (GKI_poolfreecount(pool) > 0) {
      void* p = GKI_getpoolbuf(pool);
      if (!p || PoolOf(p) != pool) {
        if (p) GKI_freebuf(p);
        break;
      }
      taken.push_back(p);
    }
    return taken;
  }
  void FreeAll(std::vector<void*>& bufs) {
    for (void* p : bufs) GKI_freebuf(p);
    bufs.clear();
  }
};

struct SizeCase {
  uint32_t size;
  uint8_t pool;
};

TEST_F(PoolTest, RequestIsServedBySmallestPublicPoolLargeEnough) {
  const SizeCase cases[] = {
      {1, 0},    {64, 0},    {65, 1},    {288, 1}, {289, 2},
      {660, 2},  {661, 3},   {700, 3},   // 700 fits pool 5 (748) too, which is restricted
      {1712, 3},
  };
  for (const auto& c : cases) {
    void* p = GKI_getbuf(c.size);
    ASSERT_NE(p, nullptr) << "size " << c.size;
    EXPECT_EQ(PoolOf(p), c.pool) << "size " << c.size;
    EXPECT_GE(GKI_get_buf_size(p), c.size);
    GKI_freebuf(p);
  }
}

struct RefusedCase {
  uint32_t size;
  const char* report;  // null: refused without a report
  uint16_t code;
};

TEST_F(PoolTest, RefusedRequestsAndTheirReports) {
  const RefusedCase cases[] = {
      {0, "getbuf: Size is zero", GKI_ERROR_BUF_SIZE_ZERO},
      {9473, "getbuf: Size is too big", GKI_ERROR_BUF_SIZE_TOOBIG},
      {65536 + 64, "getbuf: Size is too big", GKI_ERROR_BUF_SIZE_TOOBIG},  // would wrap to 64 in 16 bits
      {0xFFFFFFFFu, "getbuf: Size is too big", GKI_ERROR_BUF_SIZE_TOOBIG},
      {2000, nullptr, 0},  // only restricted pools are that large
      {9472, nullptr, 0},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(GKI_getbuf(c.size), nullptr) << "size " << c.size;
    if (c.report) {
      EXPECT_TRUE(log.Contains(ExceptionLine(c.code, c.report), "GKI_LINUX")) << "size " << c.size;
    } else {
      EXPECT_FALSE(log.Contains("GKI_exception")) << "size " << c.size;
    }
  }
}

TEST_F(PoolTest, ExhaustedPublicPoolFallsThroughToLargerOnes) {
  auto pool1 = Exhaust(1);
  ASSERT_EQ(pool1.size(), GKI_BUF1_MAX);
  void* p = GKI_getbuf(65);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PoolOf(p), 2);
  GKI_freebuf(p);

  auto pool2 = Exhaust(2);
  p = GKI_getbuf(65);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PoolOf(p), 3);
  GKI_freebuf(p);

  auto pool3 = Exhaust(3);
  {
    LogCapture log;
    EXPECT_EQ(GKI_getbuf(65), nullptr);  // restricted pools never serve GKI_getbuf
    EXPECT_FALSE(log.Contains("GKI_exception"));
  }
  FreeAll(pool1);
  FreeAll(pool2);
  FreeAll(pool3);
}

struct PoolRequestCase {
  uint8_t pool;
  int served_by;  // pool that serves the request once the pool is exhausted, -1: none
};

TEST_F(PoolTest, ExplicitPoolRequestFallsBackOnlyToPublicPools) {
  const PoolRequestCase cases[] = {
      {6, 1},   // 268 bytes: pool 1 (288) is the smallest public pool large enough
      {5, 3},   // 748 bytes
      {0, 1},
      {4, -1},  // 8108 bytes: no public pool is that large
      {7, -1},
  };
  for (const auto& c : cases) {
    auto held = Exhaust(c.pool);
    ASSERT_EQ(held.size(), GKI_poolcount(c.pool)) << "pool " << int(c.pool);
    void* p = GKI_getpoolbuf(c.pool);
    if (c.served_by < 0) {
      EXPECT_EQ(p, nullptr) << "pool " << int(c.pool);
    } else {
      ASSERT_NE(p, nullptr) << "pool " << int(c.pool);
      EXPECT_EQ(PoolOf(p), c.served_by) << "pool " << int(c.pool);
      GKI_freebuf(p);
    }
    FreeAll(held);
  }
  EXPECT_EQ(GKI_getpoolbuf(9), nullptr);
  EXPECT_EQ(GKI_getpoolbuf(8), nullptr);  // slot 8 holds no pool until one is created
}

TEST_F(PoolTest, PoolMemoryIsBuiltOnFirstUse) {
  for (uint8_t i = 0; i < GKI_NUM_FIXED_BUF_POOLS; ++i) {
    EXPECT_EQ(gki_cb.pool_start[i], nullptr) << "pool " << int(i);
    EXPECT_EQ(GKI_poolfreecount(i), GKI_poolcount(i)) << "untouched pool reports its full count";
  }
  void* p = GKI_getpoolbuf(5);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(gki_cb.pool_start[5], nullptr);
  EXPECT_EQ(gki_cb.pool_start[4], nullptr);
  EXPECT_EQ(GKI_poolfreecount(5), GKI_BUF5_MAX - 1);
  // The data area is aligned for any object a message carries.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
  GKI_freebuf(p);
}

// A pool's first use builds its memory but lays out only the buffers taken:
// after one buffer of the 100 of pool 3 (about 175 kB) only the pages near
// it are resident, and freed buffers are taken again before new ones.
TEST_F(PoolTest, PoolPagesBecomeResidentOnlyAsBuffersAreTaken) {
  void* p = GKI_getpoolbuf(3);
  ASSERT_NE(p, nullptr);
  const long page = sysconf(_SC_PAGESIZE);
  const uintptr_t lo = reinterpret_cast<uintptr_t>(gki_cb.pool_start[3]) & ~uintptr_t(page - 1);
  const uintptr_t hi = reinterpret_cast<uintptr_t>(gki_cb.pool_end[3]);
  std::vector<unsigned char> vec((hi - lo + page - 1) / page);
  ASSERT_EQ(mincore(reinterpret_cast<void*>(lo), hi - lo, vec.data()), 0) << std::strerror(errno);
  size_t resident = 0;
  for (unsigned char v : vec) resident += v & 1;
  EXPECT_LE(resident, 3u) << "of " << vec.size() << " pages";
  GKI_freebuf(p);
  EXPECT_EQ(GKI_getpoolbuf(3), p);
  GKI_freebuf(p);
}

TEST_F(PoolTest, LockFreeRequestNeitherBuildsMemoryNorFallsBack) {
  EXPECT_EQ(GKI_igetpoolbuf(6), nullptr);  // memory not built yet
  EXPECT_EQ(gki_cb.pool_start[6], nullptr);
  EXPECT_EQ(GKI_igetpoolbuf(9), nullptr);
  auto held = Exhaust(6);  // builds the pool
  GKI_freebuf(held.back());
  held.pop_back();
  void* p = GKI_igetpoolbuf(6);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PoolOf(p), 6);
  EXPECT_EQ(GKI_igetpoolbuf(6), nullptr);  // exhausted: no fall-back to pool 1
  held.push_back(p);
  FreeAll(held);
}

TEST_F(PoolTest, EveryBufferOfAPoolIsAlignedAndHasItsTrailer) {
  for (uint8_t pool : {0, 1, 6}) {  // sizes 64, 288, 268: not multiples of 8 plus header
    auto held = Exhaust(pool);
    for (void* p : held) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
      uint32_t trailer;
      std::memcpy(&trailer, static_cast<uint8_t*>(p) + GKI_get_pool_bufsize(pool), 4);
      EXPECT_EQ(trailer, GKI_BUF_MAGIC);
      std::memset(p, 0xA5, GKI_get_pool_bufsize(pool));  // the whole data area may be written
    }
    FreeAll(held);  // no corruption reported for any neighbour
  }
}

TEST_F(PoolTest, FreedBuffersAreReusedInTheOrderTheyWereFreed) {
  auto held = Exhaust(0);
  void* first = held[10];
  void* second = held[3];
  held.erase(held.begin() + 10);
  held.erase(held.begin() + 3);
  GKI_freebuf(first);
  GKI_freebuf(second);
  void* a = GKI_getpoolbuf(0);
  void* b = GKI_getpoolbuf(0);
  EXPECT_EQ(a, first);
  EXPECT_EQ(b, second);
  GKI_freebuf(a);
  GKI_freebuf(b);
  FreeAll(held);
}

TEST_F(PoolTest, RefusedFreesReportAndChangeNothing) {
  struct Case {
    const char* name;
    void (*prepare)(void*& p, gki_buf_q& q);
    uint16_t code;
    const char* text;
  };
  const Case cases[] = {
      {"null", [](void*& p, gki_buf_q&) { GKI_freebuf(p); p = nullptr; }, GKI_ERROR_BUF_CORRUPTED,
       "Free - Buf Corrupted"},
      {"trailer overwritten",
       [](void*& p, gki_buf_q&) { static_cast<uint8_t*>(p)[GKI_get_buf_size(p)] ^= 0xFF; },
       GKI_ERROR_BUF_CORRUPTED, "Free - Buf Corrupted"},
      {"queued", [](void*& p, gki_buf_q& q) { GKI_enqueue(&q, p); }, GKI_ERROR_FREEBUF_BUF_LINKED,
       "Freeing Linked Buf"},
      {"freed twice", [](void*& p, gki_buf_q&) { GKI_freebuf(p); }, GKI_ERROR_FREEBUF_BUF_LINKED,
       "Freeing Linked Buf"},
      {"pool id out of range",
       [](void*& p, gki_buf_q&) {
         reinterpret_cast<gki_buf_hdr*>(static_cast<uint8_t*>(p) - BUFFER_HDR_SIZE)->q_id = 9;
       },
       GKI_ERROR_FREEBUF_BAD_QID, "Bad Buf QId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* p = GKI_getbuf(64);
    ASSERT_NE(p, nullptr);
    void* original = p;
    gki_buf_q q;
    GKI_init_q(&q);
    c.prepare(p, q);
    uint16_t free_before = GKI_poolfreecount(0);
    {
      LogCapture log;
      GKI_freebuf(p);
      EXPECT_TRUE(log.Contains(ExceptionLine(c.code, c.text)));
    }
    EXPECT_EQ(GKI_poolfreecount(0), free_before);
    // Repair and return the buffer so the pool balances.
    auto* hdr = reinterpret_cast<gki_buf_hdr*>(static_cast<uint8_t*>(original) - BUFFER_HDR_SIZE);
    if (q.count) {
      EXPECT_EQ(GKI_dequeue(&q), original);
      EXPECT_EQ(q.count, 0);
    }
    hdr->q_id = 0;
    uint32_t magic = GKI_BUF_MAGIC;
    std::memcpy(static_cast<uint8_t*>(original) + GKI_BUF0_SIZE, &magic, 4);
    if (hdr->status == BUF_STATUS_UNLINKED) GKI_freebuf(original);
  }
}

TEST_F(PoolTest, OwnerIsTheTakingTaskOrNoneAndFreedBuffersAreMarkedFree) {
  void* p = GKI_getbuf(10);
  ASSERT_NE(p, nullptr);
  auto* hdr = reinterpret_cast<gki_buf_hdr*>(static_cast<uint8_t*>(p) - BUFFER_HDR_SIZE);
  EXPECT_EQ(hdr->task_id, GKI_INVALID_TASK);  // the test thread is no kernel task
  EXPECT_EQ(hdr->status, BUF_STATUS_UNLINKED);
  GKI_change_buf_owner(p, BTU_TASK);
  EXPECT_EQ(hdr->task_id, BTU_TASK);
  GKI_freebuf(p);  // any code may free any unlinked buffer
  EXPECT_EQ(hdr->task_id, GKI_OWNER_FREE);
  EXPECT_EQ(hdr->status, BUF_STATUS_FREE);

  zml::test::KernelTask task(APPL_TASK, "APPL");
  task.Run([&] { p = GKI_getbuf(10); });
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<gki_buf_hdr*>(static_cast<uint8_t*>(p) - BUFFER_HDR_SIZE)->task_id, APPL_TASK);
  GKI_freebuf(p);
}

TEST_F(PoolTest, CountsAndUtilisation) {
  EXPECT_EQ(GKI_poolutilization(9), 100);
  EXPECT_EQ(GKI_poolutilization(8), 100);  // no buffers
  EXPECT_EQ(GKI_poolcount(9), 0);
  EXPECT_EQ(GKI_poolfreecount(9), 0);
  EXPECT_EQ(GKI_get_pool_bufsize(9), 0);
  EXPECT_EQ(GKI_get_pool_bufsize(HCI_CMD_POOL_ID), 660);
  EXPECT_EQ(GKI_get_pool_bufsize(HCI_ACL_POOL_ID), 1712);
  EXPECT_EQ(GKI_poolutilization(0), 0);

  std::vector<void*> held;
  for (int i = 0; i < 24; ++i) held.push_back(GKI_getpoolbuf(0));
  EXPECT_EQ(GKI_poolutilization(0), 50);
  EXPECT_EQ(GKI_poolfreecount(0), 24);
  EXPECT_EQ(gki_cb.freeq[0].max_cnt, 24);
  FreeAll(held);
  EXPECT_EQ(gki_cb.freeq[0].max_cnt, 24);  // the high-water mark stays
  EXPECT_EQ(GKI_get_buf_size(reinterpret_cast<void*>(uintptr_t{0x1001})), 0);  // odd pointer
}

TEST_F(PoolTest, FindBufStartMapsAnInnerAddressToItsBuffer) {
  void* a = GKI_getpoolbuf(1);
  void* b = GKI_getpoolbuf(1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(GKI_find_buf_start(static_cast<uint8_t*>(a) + 100), a);
  EXPECT_EQ(GKI_find_buf_start(static_cast<uint8_t*>(b) + 287), b);
  EXPECT_EQ(GKI_find_buf_start(b), b);
  int on_stack = 0;
  {
    LogCapture log;
    EXPECT_EQ(GKI_find_buf_start(&on_stack), nullptr);
    EXPECT_TRUE(log.Contains(ExceptionLine(GKI_ERROR_BUF_SIZE_ZERO, "GKI_get_buf_start:: bad addr")));
  }
  GKI_freebuf(a);
  GKI_freebuf(b);
}

TEST_F(PoolTest, PoolMadePublicNeverServesARequestLargerThanItsBuffers) {
  // Pool 6 (268 bytes) sits after pool 3 (1712) in the search order.
  ASSERT_EQ(GKI_set_pool_permission(6, GKI_PUBLIC_POOL), GKI_SUCCESS);
  auto pool3 = Exhaust(3);
  EXPECT_EQ(GKI_getbuf(700), nullptr);
  void* small = GKI_getbuf(200);  // pools 1 and 2 still serve small requests first
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(PoolOf(small), 1);
  GKI_freebuf(small);
  FreeAll(pool3);
  EXPECT_EQ(GKI_set_pool_permission(9, GKI_PUBLIC_POOL), GKI_INVALID_POOL);
}

TEST_F(PoolTest, RestrictingAPublicPoolTakesItOutOfGeneralRequests) {
  ASSERT_EQ(GKI_set_pool_permission(1, GKI_RESTRICTED_POOL), GKI_SUCCESS);
  void* p = GKI_getbuf(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PoolOf(p), 2);
  GKI_freebuf(p);
  p = GKI_getpoolbuf(1);  // an explicit request ignores the restriction
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PoolOf(p), 1);
  GKI_freebuf(p);
}

TEST_F(PoolTest, CreatedPoolJoinsTheSearchOrderBySizeAndDeletesOnlyWhenIdle) {
  uint8_t id = GKI_create_pool(30, 4, GKI_PUBLIC_POOL, nullptr);
  ASSERT_EQ(id, 8);
  EXPECT_EQ(GKI_get_pool_bufsize(id), 32);  // rounded up to a multiple of 4
  EXPECT_EQ(gki_cb.pool_list[0], id);       // before pool 0 (64 bytes)
  EXPECT_EQ(gki_cb.curr_total_no_of_pools, 9);
  EXPECT_EQ(GKI_create_pool(30, 4, GKI_PUBLIC_POOL, nullptr), GKI_INVALID_POOL);  // no slot left
  EXPECT_EQ(GKI_create_pool(0xFFF4, 1, GKI_PUBLIC_POOL, nullptr), GKI_INVALID_POOL);

  void* p = GKI_getbuf(20);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PoolOf(p), id);
  {
    LogCapture log;
    GKI_delete_pool(id);
    EXPECT_TRUE(log.Contains(ExceptionLine(GKI_ERROR_DELETE_POOL_BAD_QID, "Deleting bad pool")));
  }
  EXPECT_EQ(GKI_poolcount(id), 4);
  GKI_freebuf(p);
  pools_.Snapshot();  // the created pool's count changes the books on deletion

  GKI_delete_pool(id);
  EXPECT_EQ(GKI_poolcount(id), 0);
  EXPECT_EQ(gki_cb.curr_total_no_of_pools, 8);
  EXPECT_EQ(gki_cb.pool_list[0], 0);
  p = GKI_getbuf(20);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PoolOf(p), 0);
  GKI_freebuf(p);
  pools_.Snapshot();
}

// The pool's memory size is computed wide: a product that does not fit the
// allocator's 32-bit size is refused, never wrapped into a small block that the
// free-list walk then runs past.
TEST_F(PoolTest, CreatedPoolWhoseMemoryDoesNotFitIsRefused) {
  struct Case {
    uint16_t size;
    uint16_t count;
    bool fits;
  };
  const Case cases[] = {
      {0xFFF3, 0xFFFF, false},  // about 4.3 GB: wraps a 32-bit product
      {0xFFF3, 0xFFFE, false},
      {0xFFF3, 2, true},
      {4, 0xFFFF, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " x " + std::to_string(c.count));
    const uint64_t wide = uint64_t{c.count} * gki_buf_distance((c.size + 3u) & ~3u);
    EXPECT_EQ(GKI_pool_mem_size(c.size, c.count), c.fits ? wide : 0u);
    const uint8_t id = GKI_create_pool(c.size, c.count, GKI_RESTRICTED_POOL, nullptr);
    if (!c.fits) {
      EXPECT_EQ(id, GKI_INVALID_POOL);
      EXPECT_EQ(gki_cb.curr_total_no_of_pools, 8);
      continue;
    }
    ASSERT_EQ(id, 8);
    EXPECT_EQ(GKI_poolcount(id), c.count);
    GKI_delete_pool(id);
    EXPECT_EQ(GKI_poolcount(id), 0);
  }
}

// Caller memory holds GKI_pool_mem_size bytes: every buffer of the pool, data
// area and trailer, lies inside a block of exactly that size (the sanitizer
// build sees any byte past it). A misaligned block is refused.
TEST_F(PoolTest, CreatedPoolOnCallerMemoryFitsTheStatedSize) {
  constexpr uint16_t kSize = 62, kCount = 5;
  const uint32_t need = GKI_pool_mem_size(kSize, kCount);
  ASSERT_GT(need, 0u);
  EXPECT_GT(need, kCount * (64u + BUFFER_HDR_SIZE + BUFFER_PADDING_SIZE)) << "buffers are padded to alignment";
  auto* mem = static_cast<uint8_t*>(std::aligned_alloc(GKI_BUF_ALIGN, need));
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(GKI_create_pool(kSize, kCount, GKI_RESTRICTED_POOL, mem + 8), GKI_INVALID_POOL);
  const uint8_t id = GKI_create_pool(kSize, kCount, GKI_RESTRICTED_POOL, mem);
  ASSERT_EQ(id, 8);
  std::vector<void*> taken = Exhaust(id);
  ASSERT_EQ(taken.size(), kCount);
  for (void* p : taken) {
    std::memset(p, 0x77, GKI_get_buf_size(p));
    EXPECT_LE(static_cast<uint8_t*>(p) + GKI_get_buf_size(p) + BUFFER_PADDING_SIZE, mem + need);
  }
  FreeAll(taken);
  GKI_delete_pool(id);
  std::free(mem);
  pools_.Snapshot();
}

TEST_F(PoolTest, CreatedPoolOnCallerMemoryWithRestrictedAccess) {
  alignas(16) static uint8_t mem[4 * 128];
  ASSERT_LE(GKI_pool_mem_size(64, 4), sizeof mem);
  uint8_t id = GKI_create_pool(64, 4, GKI_RESTRICTED_POOL, mem);
  ASSERT_EQ(id, 8);
  EXPECT_EQ(gki_cb.pool_start[id], mem);
  void* p = GKI_getbuf(64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PoolOf(p), 0);  // restricted: general requests skip it
  GKI_freebuf(p);
  p = GKI_getpoolbuf(id);
  ASSERT_NE(p, nullptr);
  EXPECT_GT(static_cast<uint8_t*>(p), mem);
  EXPECT_LT(static_cast<uint8_t*>(p), mem + sizeof mem);
  GKI_freebuf(p);
  GKI_delete_pool(id);
  pools_.Snapshot();
}

// Pool permissions and created pools change while other threads take
// buffers: every reader and writer of the search order, the sizes and the
// restricted mask holds the kernel lock (the thread sanitizer build checks
// that no access races), and every request gets a buffer large enough.
TEST_F(PoolTest, PermissionAndPoolChangesDuringRequestsKeepEveryBufferLargeEnough) {
  std::atomic<bool> stop{false};
  std::atomic<int> too_small{0};
  std::thread taker([&] {
    while (!stop.load()) {
      for (uint32_t size : {20u, 100u, 300u}) {
        void* p = GKI_getbuf(size);
        if (p == nullptr) continue;
        if (GKI_get_buf_size(p) < size) ++too_small;
        GKI_freebuf(p);
      }
    }
  });
  for (int i = 0; i < 2000; ++i) {
    GKI_set_pool_permission(6, (i & 1) ? GKI_PUBLIC_POOL : GKI_RESTRICTED_POOL);
    const uint8_t id = GKI_create_pool(24, 2, GKI_PUBLIC_POOL, nullptr);
    if (id != GKI_INVALID_POOL) GKI_delete_pool(id);
  }
  stop = true;
  taker.join();
  GKI_set_pool_permission(6, GKI_RESTRICTED_POOL);
  EXPECT_EQ(too_small.load(), 0);
  // A created pool whose deletion met a buffer out is still there.
  if (gki_cb.pool_start[8] != nullptr) GKI_delete_pool(8);
  EXPECT_EQ(gki_cb.curr_total_no_of_pools, 8);
  pools_.Snapshot();  // the created pool's count leaves the books with it
}

TEST_F(PoolTest, ExceptionReportListsTheTaskTableAroundTheCode) {
  zml::test::KernelTask task(BTU_TASK, "BTU");
  LogCapture log;
  GKI_exception(0xFFFB, "Sending to unknown dest");
  // Compared line by line, whether the log writes embedded line breaks as
  // one entry or several.
  std::vector<std::string> texts;
  for (const auto& l : log.Lines()) {
    EXPECT_EQ(l.tag, "GKI_LINUX");
    EXPECT_EQ(l.prio, ANDROID_LOG_INFO);
    size_t start = 0;
    while (start <= l.text.size()) {
      size_t end = l.text.find('\n', start);
      if (end == std::string::npos) end = l.text.size();
      if (end > start) texts.push_back(l.text.substr(start, end - start));
      start = end + 1;
    }
  }
  const std::string stars(68, '*');
  const std::vector<std::string> expected = {
      "GKI_exception(): Task State Table",
      "TASK ID [0] task name [] state [0]",
      "TASK ID [1] task name [BTU] state [1]",
      "TASK ID [2] task name [] state [0]",
      "TASK ID [3] task name [] state [0]",
      "TASK ID [4] task name [] state [0]",
      "TASK ID [5] task name [] state [0]",
      "GKI_exception 65531 Sending to unknown dest",
      stars,
      "* GKI_exception(): 65531 Sending to unknown dest",
      stars,
      "GKI_exception 65531 Sending to unknown dest done",
  };
  EXPECT_EQ(texts, expected);
}

}  // namespace
