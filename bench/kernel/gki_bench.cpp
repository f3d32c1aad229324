// Kernel buffer and queue operations: taking and freeing stays constant-time
// however many buffers of the pool are already taken.
#include <benchmark/benchmark.h>

#include <vector>

#include "kernel/gki.h"

namespace {

void BM_GetFreeWithPoolPartlyTaken(benchmark::State& state) {
  GKI_init();
  std::vector<void*> held;
  // Taken before timing starts, so the loop measures one get and free with 0, 50 or 99 buffers
  // already out.
  for (int i = 0; i < state.range(0); ++i) held.push_back(GKI_getpoolbuf(HCI_ACL_POOL_ID));
  for (auto _ : state) {
    void* p = GKI_getbuf(1000);
    benchmark::DoNotOptimize(p);
    GKI_freebuf(p);
  }
  for (void* p : held) GKI_freebuf(p);
}
BENCHMARK(BM_GetFreeWithPoolPartlyTaken)->Arg(0)->Arg(50)->Arg(99);

void BM_EnqueueDequeue(benchmark::State& state) {
  GKI_init();
  gki_buf_q q;
  GKI_init_q(&q);
  std::vector<void*> bufs;
  for (int i = 0; i < state.range(0); ++i) bufs.push_back(GKI_getbuf(32));
  for (auto _ : state) {
    // Draining until null leaves the queue empty, so the same buffers can be queued again on the
    // next pass; with 16 buffers, one iteration times 16 enqueues and 16 dequeues.
    for (void* p : bufs) GKI_enqueue(&q, p);
    while (void* p = GKI_dequeue(&q)) benchmark::DoNotOptimize(p);
  }
  for (void* p : bufs) GKI_freebuf(p);
}
BENCHMARK(BM_EnqueueDequeue)->Arg(1)->Arg(16);

void BM_TimerListAddRemove(benchmark::State& state) {
  timer_list_q list;
  GKI_init_timer_list(&list);
  // Sized once up front: the list is given the elements' addresses, which growing the vector would
  // invalidate.
  std::vector<timer_list_ent> ents(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < ents.size(); ++i) {
    GKI_init_timer_list_entry(&ents[i]);
    ents[i].ticks = static_cast<int32_t>(i * 3);
    GKI_add_to_timer_list(&list, &ents[i]);
  }
  timer_list_ent e;
  GKI_init_timer_list_entry(&e);
  for (auto _ : state) {
    // Set on each pass so that every add starts from the same value: with 4 entries at 0, 3, 6 and
    // 9, e gets 4.
    e.ticks = static_cast<int32_t>(ents.size());  // lands in the middle
    GKI_add_to_timer_list(&list, &e);
    GKI_remove_from_timer_list(&list, &e);
  }
}
BENCHMARK(BM_TimerListAddRemove)->Arg(4)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
