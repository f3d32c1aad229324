// A field of a control block that tasks on several threads read and write:
// each access is atomic (acquire on load, release on store), while the field
// stays a plain value of its block, so that the block is still cleared with
// memset and laid out as before. Only for types that the processor loads and
// stores whole (integers up to the word size).
#pragma once

#include <type_traits>

namespace zml {

template <typename T>
struct SharedValue {
  static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(void*), "a word or less");

  T raw;

  T load() const { return __atomic_load_n(&raw, __ATOMIC_ACQUIRE); }
  void store(T v) { __atomic_store_n(&raw, v, __ATOMIC_RELEASE); }
  operator T() const { return load(); }
  SharedValue& operator=(T v) {
    store(v);
    return *this;
  }
};

static_assert(std::is_trivially_copyable_v<SharedValue<unsigned char>>);
static_assert(sizeof(SharedValue<unsigned char>) == 1);

}  // namespace zml
