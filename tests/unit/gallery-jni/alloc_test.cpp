// Allocation failure inside the library, which runs under JNI entry points
// declared extern "C": no exception may leave it. This program replaces the
// global allocation functions so that a test can make every allocation of
// its own thread fail (plain new throwing, non-throwing new giving null).
#include <cstdlib>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "gallery-jni/exif_parser.h"
#include "gallery-jni/gif_image.h"
#include "tests/unit/gallery-jni/fixtures.h"

namespace {

thread_local bool g_fail_allocations = false;

void* allocate(std::size_t n) noexcept { return g_fail_allocations ? nullptr : std::malloc(n ? n : 1); }

void* allocate_aligned(std::size_t n, std::align_val_t a) noexcept {
  if (g_fail_allocations) return nullptr;
  const std::size_t align = static_cast<std::size_t>(a);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

// Every allocation of the current thread fails while one of these lives.
class FailingAllocations {
 public:
  FailingAllocations() { g_fail_allocations = true; }
  ~FailingAllocations() { g_fail_allocations = false; }
};

}  // namespace

void* operator new(std::size_t n) {
  void* p = allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  void* p = allocate_aligned(n, a);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate_aligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using vistrel_test::Bytes;

// A little-endian EXIF block with one entry (orientation 3).
const Bytes kBlock = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00,
                      0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0};

TEST(VistrelAllocationFailure, ExifBlockFailsWithoutThrowing) {
  vistrel::ExifParser p;
  bool read = true;
  {
    FailingAllocations fail;
    EXPECT_NO_THROW(read = p.ReadExifBlock(kBlock.data(), kBlock.size()));
  }
  EXPECT_FALSE(read);
  // With memory the same parser reads the block.
  EXPECT_TRUE(p.ReadExifBlock(kBlock.data(), kBlock.size()));
  EXPECT_EQ(p.orientation(), 3);
}

TEST(VistrelAllocationFailure, GifDecodeFailsWithoutThrowing) {
  // A thread of its own: the decoder table is made once per thread.
  const Bytes data = vistrel_test::lzw_encode(2, Bytes(64, 1));
  bool threw = false, decoded = true, decoded_later = false;
  Bytes out(64);
  std::thread t([&] {
    {
      FailingAllocations fail;
      try {
        decoded = vistrel::GifDecodeLzw(data.data(), data.size(), out.data(), out.size());
      } catch (...) {
        threw = true;
      }
    }
    decoded_later = vistrel::GifDecodeLzw(data.data(), data.size(), out.data(), out.size());
  });
  t.join();
  EXPECT_FALSE(threw);
  EXPECT_FALSE(decoded);
  EXPECT_TRUE(decoded_later);
  EXPECT_EQ(out, Bytes(64, 1));
}

}  // namespace
