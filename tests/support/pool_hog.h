// Holds every free buffer of the kernel pools a request could be served
// from, so a test can show what code does when no buffer is left; the
// buffers go back when the hog is released or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zml::test {

class PoolHog {
 public:
  // Every buffer GKI_getpoolbuf(pool_id) would hand out (that pool and the
  // pools it falls back to).
  static PoolHog Pool(uint8_t pool_id);
  // Every buffer GKI_getbuf(size) would hand out.
  static PoolHog Size(uint32_t size);

  PoolHog() = default;
  PoolHog(PoolHog&& o) noexcept : held_(std::move(o.held_)) { o.held_.clear(); }
  PoolHog& operator=(PoolHog&& o) noexcept;
  PoolHog(const PoolHog&) = delete;
  PoolHog& operator=(const PoolHog&) = delete;
  ~PoolHog() { Release(); }

  size_t held() const { return held_.size(); }
  void Release();

 private:
  std::vector<void*> held_;
};

}  // namespace zml::test
