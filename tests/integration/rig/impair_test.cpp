// The chip model's ACL impairment: its spec, the same fates from the same
// seed, rates near the asked ones, one link only, and a corruption that
// leaves the ACL header alone.
#include <gtest/gtest.h>

#include <vector>

#include "tools/chipmodel/acl_impair.h"

namespace zml::chipmodel {
namespace {

// Builds an H4 ACL packet: type byte 0x02, handle and length both low byte first, then a body
// counting up from 0. The 0x20 sets the flag bits above the 12-bit handle, so a handle must stay
// below 0x1000. Handle 0x2a with n = 20 gives 02 2a 20 14 00, then 00 to 13.
std::vector<uint8_t> Acl(uint16_t handle, size_t n) {
  std::vector<uint8_t> p = {0x02, static_cast<uint8_t>(handle), static_cast<uint8_t>(0x20 | (handle >> 8)),
                            static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
  for (size_t i = 0; i < n; ++i) p.push_back(static_cast<uint8_t>(i));
  return p;
}

TEST(AclImpairTest, SpecParsedOrRefused) {
  auto c = AclImpairment::parse("drop=10,dup=0.5,delay=1:80,corrupt=2,seed=7,handle=0x2a");
  ASSERT_TRUE(c);
  // Rates are given in percent and kept in parts per million: 10 becomes 100000 and 0.5 becomes
  // 5000.
  EXPECT_EQ(c->drop_ppm, 100000u);
  EXPECT_EQ(c->dup_ppm, 5000u);
  EXPECT_EQ(c->delay_ppm, 10000u);
  EXPECT_EQ(c->delay_ms, 80u);
  EXPECT_EQ(c->corrupt_ppm, 20000u);
  EXPECT_EQ(c->seed, 7u);
  EXPECT_EQ(c->handle, 0x2a);
  // In "drop=60,corrupt=50" each rate is valid alone, but together they make 110 percent.
  for (const char* bad : {"drop", "drop=x", "drop=101", "loss=1", "drop=60,corrupt=50", "delay=1:x", ",,"})
    EXPECT_FALSE(AclImpairment::parse(bad)) << bad;
}

TEST(AclImpairTest, SameSeedSameFatesAtTheAskedRates) {
  const AclImpairment c = *AclImpairment::parse("drop=10,dup=3,delay=2,corrupt=2,seed=42");
  AclImpairer one(c), two(c);
  std::vector<AclFate> a, b;
  for (int i = 0; i < 20000; ++i) {
    // Each impairer gets its own fresh packet because apply may change it; comparing p with q
    // shows that corruption repeats too, not just the fate.
    std::vector<uint8_t> p = Acl(0x2a, 20), q = Acl(0x2a, 20);
    a.push_back(one.apply(&p));
    b.push_back(two.apply(&q));
    EXPECT_EQ(p, q);
  }
  EXPECT_EQ(a, b);
  // At 10 percent over 20000 packets the standard deviation is about 0.002, so 0.01 allows more
  // than four of them.
  EXPECT_NEAR(one.dropped / 20000.0, 0.10, 0.01);
  EXPECT_NEAR(one.duplicated / 20000.0, 0.03, 0.006);
  EXPECT_NEAR(one.delayed / 20000.0, 0.02, 0.005);
  EXPECT_NEAR(one.corrupted / 20000.0, 0.02, 0.005);
  AclImpairer other(*AclImpairment::parse("drop=10,dup=3,delay=2,corrupt=2,seed=43"));
  std::vector<AclFate> c2;
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> p = Acl(0x2a, 20);
    c2.push_back(other.apply(&p));
  }
  EXPECT_NE(a, c2);
}

TEST(AclImpairTest, CorruptionChangesOneBodyByteAndOtherLinksPass) {
  AclImpairer all(*AclImpairment::parse("corrupt=100,seed=1,handle=0x2a"));
  for (int i = 0; i < 200; ++i) {
    const std::vector<uint8_t> orig = Acl(0x2a, 30);
    std::vector<uint8_t> p = orig;
    ASSERT_EQ(all.apply(&p), AclFate::kCorrupt);
    int changed = 0;
    for (size_t k = 0; k < p.size(); ++k) changed += p[k] != orig[k];
    EXPECT_EQ(changed, 1);
    // The first five bytes are type, handle with flags, and length; with exactly one byte changed,
    // that byte must lie in the body.
    EXPECT_TRUE(std::equal(orig.begin(), orig.begin() + 5, p.begin())) << "the ACL header stays";
    std::vector<uint8_t> other = Acl(0x2b, 30);
    // With corrupt=100 only the handle filter can let this packet through.
    EXPECT_EQ(all.apply(&other), AclFate::kPass);
    EXPECT_EQ(other, Acl(0x2b, 30));
  }
}

}  // namespace
}  // namespace zml::chipmodel
