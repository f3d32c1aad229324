/*
 * Grows a NUL-terminated string in one realloc buffer: add takes the new size from grow_capacity,
 * and a size or allocation failure there empties the whole string, not just the addition.
 */
#include "gallery-jni/containers.h"

namespace vistrel {

// Without a positive step, capacity doubles up to 8192 and then rises by 8192: 0, 256, 512, ...
// 8192, 16384, 24576. A result of 0 means kMaxCapacity would be exceeded.
size_t grow_capacity(int step, size_t capacity, size_t needed) {
  size_t inc;
  if (step > 0)
    inc = size_t(step);
  else if (capacity < 256)
    inc = 256;
  else
    inc = capacity < 8192 ? capacity : 8192;
  if (capacity > kMaxCapacity || inc > kMaxCapacity - capacity) return 0;
  size_t cap = capacity + inc;
  if (cap < needed) cap = needed;
  return cap > kMaxCapacity ? 0 : cap;
}

bool StringT::add(const char* text, long len) {
  if (!text) return len <= 0;
  size_t n = len < 0 ? std::strlen(text) : size_t(len);
  if (n == 0) return true;
  if (n > kMaxCapacity || length_ + n + 1 > kMaxCapacity) {
    clear_storage();
    return false;
  }
  size_t needed = length_ + n + 1;
  if (needed > capacity_) {
    size_t cap = grow_capacity(step_, capacity_, needed);
    void* p = cap ? std::realloc(text_, cap) : nullptr;
    if (!p) {
      // A failed realloc leaves the old block allocated, so it is freed here.
      clear_storage();
      return false;
    }
    text_ = static_cast<char*>(p);
    capacity_ = cap;
  }
  std::memcpy(text_ + length_, text, n);
  length_ += n;
  text_[length_] = 0;
  return true;
}

void StringT::truncate(size_t len) {
  if (len >= length_) return;
  length_ = len;
  text_[length_] = 0;
}

void StringT::clear_storage() {
  std::free(text_);
  text_ = nullptr;
  capacity_ = length_ = 0;
}

}  // namespace vistrel
