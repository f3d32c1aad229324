// Growing containers, the handle table and the text handed to Java.
#include <string>

#include <gtest/gtest.h>

#include "gallery-jni/containers.h"
#include "gallery-jni/handles.h"
#include "gallery-jni/jni_text.h"

using namespace vistrel;

namespace {

// A positive step is added once, 32 + 16 = 48 for a need of 33, and a larger need wins, so 100 is
// returned as it is. With a step of zero or below the capacity sets the growth: 100 + 256 = 356,
// 5000 doubles, and 20000 gains the fixed 8192.
TEST(VistrelGrowCapacity, FollowsTheStepRule) {
  struct Case {
    int step;
    size_t capacity, needed, expect;
  } cases[] = {
      {16, 0, 1, 16},          // positive step
      {16, 32, 33, 48},
      {16, 32, 100, 100},      // at least what is needed
      {0, 0, 1, 256},          // 256 while below 256
      {-5, 100, 101, 356},
      {0, 256, 257, 512},      // then the capacity itself
      {0, 5000, 5001, 10000},
      {0, 8192, 8193, 16384},  // up to 8192
      {0, 20000, 20001, 28192},
      {0, 20000, 50000, 50000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(grow_capacity(c.step, c.capacity, c.needed), c.expect) << c.step << " " << c.capacity;
  // One past the limit yields 0, not a clamped capacity, so a caller has to treat 0 as refusal.
  EXPECT_EQ(grow_capacity(0, kMaxCapacity, kMaxCapacity + 1), 0u);
}

// Step 3 takes the capacity through 3, 6, 9 and 12 for ten pushes. Erasing index 0 and popping the
// 9 leaves 1 to 8 in order; filling the gap with the last record would fail the final loop.
TEST(VistrelArrayT, GrowsAndKeepsRecords) {
  ArrayT<int> a(3);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(a.push(i));
  EXPECT_EQ(a.count(), 10u);
  EXPECT_EQ(a.capacity(), 12u);
  a.erase(0);
  a.pop();
  ASSERT_EQ(a.count(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a[size_t(i)], i + 1);
}

// c_str() must give "" while the capacity is still 0, before any buffer exists.
TEST(VistrelStringT, AddsTextAndStaysTerminated) {
  StringT s(4);
  EXPECT_STREQ(s.c_str(), "");
  EXPECT_TRUE(s.add("", -1));  // empty text: success, no change
  EXPECT_EQ(s.capacity(), 0u);
  EXPECT_TRUE(s.add("abc"));
  EXPECT_TRUE(s.add("defgh", 2));
  EXPECT_TRUE(s.add_char('/'));
  EXPECT_STREQ(s.c_str(), "abcde/");
  EXPECT_EQ(s.length(), 6u);
  s.truncate(2);
  EXPECT_STREQ(s.c_str(), "ab");
}

TEST(VistrelHandles, StaleForgedAndWrongKindHandlesAreRefused) {
  int a = 1, b = 2;
  const int32_t ha = handle_add(HandleKind::kExifParser, &a);
  ASSERT_NE(ha, 0);
  EXPECT_EQ(handle_get(ha, HandleKind::kExifParser), &a);
  EXPECT_EQ(handle_get(ha, HandleKind::kGifImage), nullptr);
  // Taking with the wrong kind must leave the entry in place, since the right kind still takes it
  // below.
  EXPECT_EQ(handle_take(ha, HandleKind::kGifImage), nullptr);
  // Adding 0x10000 or flipping 0x7FFF0000 keeps the low 16 bits of ha, so a lookup comparing just
  // those would accept both.
  for (int32_t forged : {0, -1, ha + 0x10000, ha ^ 0x7FFF0000, 0x7FFFFFFF, int32_t(kMaxHandles + 1)})
    EXPECT_EQ(handle_get(forged, HandleKind::kExifParser), nullptr) << forged;
  EXPECT_EQ(handle_take(ha, HandleKind::kExifParser), &a);
  // Closed: the old handle is stale even once its slot is reused.
  EXPECT_EQ(handle_get(ha, HandleKind::kExifParser), nullptr);
  EXPECT_EQ(handle_take(ha, HandleKind::kExifParser), nullptr);
  std::vector<int32_t> held;
  for (;;) {
    int32_t h = handle_add(HandleKind::kIndexBuffer, &b);
    if (!h) break;
    held.push_back(h);
  }
  EXPECT_EQ(held.size(), size_t(kMaxHandles));  // full table: 0, nothing else breaks
  // A full table has reused the place ha held, so no new handle may repeat its number. Taking them
  // all also empties the table again.
  for (int32_t h : held) {
    EXPECT_NE(h, ha);
    EXPECT_EQ(handle_take(h, HandleKind::kIndexBuffer), &b);
  }
  EXPECT_EQ(handle_add(HandleKind::kNone, &b), 0);
  EXPECT_EQ(handle_add(HandleKind::kGifImage, nullptr), 0);
}

TEST(VistrelModifiedUtf8, FileNamesBecomeValidJavaText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain.jpg", "plain.jpg"},
      {"caf\xC3\xA9.jpg", "caf\xC3\xA9.jpg"},                          // 2-byte sequence kept
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                                // 3-byte sequence kept
      {"\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80"},                // U+1F600 as a surrogate pair
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                              // invalid byte
      {"\xC3", "\xEF\xBF\xBD"},                                        // cut sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                        // overlong form
      {std::string("a\0b", 3), "a\xC0\x80" "b"},                       // zero byte
  };
  for (const Case& c : cases) {
    StringT out;
    // The size is passed because one input holds a zero byte. For U+1F600, 0xF600 remains after
    // subtracting 0x10000 and splits into D83D and DE00, three bytes each.
    ASSERT_TRUE(to_modified_utf8(c.in.data(), c.in.size(), &out));
    EXPECT_EQ(std::string(out.c_str(), out.length()), c.out);
  }
}

}  // namespace
