/*
 * Drains kernel pools by taking buffers until the kernel hands out none, and keeps the pointers to
 * free them later; move assignment first returns what the target already holds.
 */
#include "tests/support/pool_hog.h"

#include "kernel/gki.h"

namespace zml::test {

PoolHog PoolHog::Pool(uint8_t pool_id) {
  PoolHog h;
  while (void* p = GKI_getpoolbuf(pool_id)) h.held_.push_back(p);
  return h;
}

PoolHog PoolHog::Size(uint32_t size) {
  PoolHog h;
  while (void* p = GKI_getbuf(size)) h.held_.push_back(p);
  return h;
}

PoolHog& PoolHog::operator=(PoolHog&& o) noexcept {
  if (this != &o) {
    Release();
    held_ = std::move(o.held_);
    o.held_.clear();
  }
  return *this;
}

void PoolHog::Release() {
  for (void* p : held_) GKI_freebuf(p);
  held_.clear();
}

}  // namespace zml::test
