// Kernel pool verbs of the stack driver: hold every buffer of every pool,
// and keep taking each one that comes free (as a peer that floods the
// device keeps the pools empty), so a test can show what the daemon does
// with no buffer left (its stop must still work); and give them back.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/gki.h"
#include "tools/stackdrv/stackdrv.h"

namespace {

std::mutex g_mu;
std::vector<void*> g_held;
std::atomic<bool> g_holding{false};
bool g_thread_started = false;

size_t take_free_buffers() {
  size_t taken = 0;
  std::lock_guard<std::mutex> lk(g_mu);
  for (uint8_t pool = 0; pool < GKI_NUM_TOTAL_BUF_POOLS; ++pool) {
    while (void* p = GKI_getpoolbuf(pool)) {
      g_held.push_back(p);
      ++taken;
    }
  }
  return taken;
}

// Takes what comes free while holding, every few milliseconds.
void keep_taking() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    if (g_holding.load()) take_free_buffers();
    struct timespec ts{0, 2 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

void verb_hold(const StackdrvArgs&) {
  const size_t taken = take_free_buffers();
  g_holding = true;
  if (!g_thread_started) {
    g_thread_started = true;
    std::thread(keep_taking).detach();
  }
  std::lock_guard<std::mutex> lk(g_mu);
  StackdrvEvent("pool-held").num("buffers", taken).num("total", g_held.size()).emit();
}

void verb_release(const StackdrvArgs&) {
  g_holding = false;
  std::lock_guard<std::mutex> lk(g_mu);
  const size_t n = g_held.size();
  for (void* p : g_held) GKI_freebuf(p);
  g_held.clear();
  StackdrvEvent("pool-released").num("buffers", n).emit();
}

const StackdrvVerb pool_verbs[] = {
    {"pool-hold", "", "takes every free buffer of every kernel pool, and each one that comes free later, and holds them",
     "pool-held buffers=N total=N", 0, 0, StackdrvRun::kStackTask, verb_hold},
    {"pool-release", "", "stops taking and gives every held buffer back", "pool-released buffers=N", 0, 0,
     StackdrvRun::kStackTask, verb_release},
};

}  // namespace

const StackdrvVerbTable stackdrv_pool_verbs = stackdrv_table("kernel pools", pool_verbs);
