// Growing containers of the image library: an array of plain records and a
// zero-terminated text. Both grow by the same rule and empty themselves when
// memory runs out, so a failed growth never leaves a half-valid container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace vistrel {

// Largest capacity a container may reach (elements or bytes).
constexpr size_t kMaxCapacity = size_t(1) << 30;

// Next capacity for a container that holds `capacity` and needs `needed`:
// the grow step when positive; otherwise 256 below 256, then doubling up to
// steps of 8192. Returns 0 when the result would pass kMaxCapacity.
size_t grow_capacity(int step, size_t capacity, size_t needed);

template <typename T>
class ArrayT {
  static_assert(std::is_trivially_copyable_v<T>, "records are moved with realloc");

 public:
  explicit ArrayT(int grow_step = 0, size_t initial = 0) : step_(grow_step) {
    if (initial) reserve(initial);
  }
  ~ArrayT() { std::free(items_); }
  ArrayT(const ArrayT&) = delete;
  ArrayT& operator=(const ArrayT&) = delete;

  size_t count() const { return count_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return count_ == 0; }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  T* begin() { return items_; }
  T* end() { return items_ + count_; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + count_; }

  // Makes room for `needed` records; on failure the array is emptied.
  bool reserve(size_t needed) {
    if (needed <= capacity_) return true;
    size_t cap = grow_capacity(step_, capacity_, needed);
    void* p = cap ? std::realloc(items_, cap * sizeof(T)) : nullptr;
    if (!p) {
      clear_storage();
      return false;
    }
    items_ = static_cast<T*>(p);
    capacity_ = cap;
    return true;
  }
  // Appends a zeroed record and returns it, or nullptr when growth failed.
  T* add() {
    if (count_ == capacity_ && !reserve(count_ + 1)) return nullptr;
    T* t = &items_[count_++];
    std::memset(static_cast<void*>(t), 0, sizeof(T));
    return t;
  }
  bool push(const T& v) {
    T* t = add();
    if (!t) return false;
    *t = v;
    return true;
  }
  void pop() {
    if (count_) --count_;
  }
  void erase(size_t i) {
    if (i >= count_) return;
    std::memmove(static_cast<void*>(items_ + i), items_ + i + 1, (count_ - i - 1) * sizeof(T));
    --count_;
  }
  void clear() { count_ = 0; }
  void clear_storage() {
    std::free(items_);
    items_ = nullptr;
    capacity_ = count_ = 0;
  }

 private:
  int step_;
  size_t capacity_ = 0;
  size_t count_ = 0;
  T* items_ = nullptr;
};

class StringT {
 public:
  explicit StringT(int grow_step = 0) : step_(grow_step) {}
  ~StringT() { std::free(text_); }
  StringT(const StringT&) = delete;
  StringT& operator=(const StringT&) = delete;

  // Appends len bytes of text (len -1: up to its terminator). An empty text
  // succeeds without change. False (and the string emptied) when memory ran out.
  bool add(const char* text, long len = -1);
  bool add_char(char c) { return add(&c, 1); }
  // Cuts the text back to len bytes (no-op when it is shorter).
  void truncate(size_t len);
  const char* c_str() const { return text_ ? text_ : ""; }
  size_t length() const { return length_; }
  size_t capacity() const { return capacity_; }
  void clear_storage();

 private:
  int step_;
  size_t capacity_ = 0;
  size_t length_ = 0;
  char* text_ = nullptr;
};

}  // namespace vistrel
