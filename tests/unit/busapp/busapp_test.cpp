// Peer recognition of the push-to-share engine: the name hash against a
// reference written here from the published lookup2 description, the walk
// of the maker-specific EIR field, and the hash-exchange message both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/busapp/bta_busapp_api.h"

namespace {

// lookup2 (Bob Jenkins, 1996), written from its description: three words,
// 12-byte blocks added little-endian, the nine-step mix, the length into
// the third word before the tail.
uint32_t Lookup2(const std::vector<uint8_t>& key, uint32_t init) {
  uint32_t w[3] = {0x9e3779b9u, 0x9e3779b9u, init};
  auto mix = [&w] {
    static constexpr int kShift[9] = {13, 8, 13, 12, 16, 5, 3, 10, 15};
    static constexpr bool kLeft[9] = {false, true, false, false, true, false, false, true, false};
    for (int s = 0; s < 9; ++s) {
      uint32_t& x = w[s % 3];
      x -= w[(s + 1) % 3];
      x -= w[(s + 2) % 3];
      const uint32_t y = w[(s + 2) % 3];
      x ^= kLeft[s] ? (y << kShift[s]) : (y >> kShift[s]);
    }
  };
  size_t i = 0;
  for (; key.size() - i >= 12; i += 12) {
    for (int k = 0; k < 12; ++k) w[k / 4] += uint32_t(key[i + k]) << (8 * (k % 4));
    mix();
  }
  w[2] += static_cast<uint32_t>(key.size());
  for (size_t k = 0; i + k < key.size(); ++k) {
    // Tail bytes fill a and b from the low end, c from its second byte.
    if (k < 8)
      w[k / 4] += uint32_t(key[i + k]) << (8 * (k % 4));
    else
      w[2] += uint32_t(key[i + k]) << (8 * (k - 8 + 1));
  }
  mix();
  return w[2];
}

std::vector<uint8_t> Utf16(const std::string& s) {
  std::vector<uint8_t> v;
  for (char c : s) {
    v.push_back(static_cast<uint8_t>(c));
    v.push_back(0);
  }
  return v;
}

TEST(BusappRecognition, NameHashIsLookup2OverTheUtf16NameWithTheSeed) {
  for (const std::string& name : std::vector<std::string>{"", "a", "com.morvane.bttossa", "exactly-six", std::string(64, 'x')}) {
    EXPECT_EQ(bta_busapp_get_hash(name.c_str()), Lookup2(Utf16(name), bta_busapp_hash_seed())) << name;
  }
  // Every tail length of the key, and a few seeds.
  std::vector<uint8_t> key;
  for (int n = 0; n < 40; ++n) {
    for (uint32_t seed : {0u, 1u, 0xDEADBEEFu})
      EXPECT_EQ(bta_busapp_calculate_hash(seed, key.data(), static_cast<uint32_t>(key.size())), Lookup2(key, seed))
          << n;
    key.push_back(static_cast<uint8_t>(n * 37 + 1));
  }
  EXPECT_EQ(bta_busapp_get_hash(nullptr), bta_busapp_hash_seed());
  EXPECT_NE(bta_busapp_get_hash("com.morvane.bttossa"), bta_busapp_get_hash("com.morvane.bttossb"));
  // At most 64 characters of the name count.
  EXPECT_EQ(bta_busapp_get_hash(std::string(70, 'y').c_str()), bta_busapp_get_hash(std::string(64, 'y').c_str()));
}

struct EirCase {
  const char* name;
  std::vector<uint8_t> data;
  bool found;
};
class BusappEir : public ::testing::TestWithParam<EirCase> {};
constexpr uint32_t kHash = 0x11223344;
TEST_P(BusappEir, FeatureRecordUnderTheCompanyIdIsRecognised) {
  const auto& d = GetParam().data;
  EXPECT_EQ(bta_busapp_search_tzel_aware(d.data(), static_cast<uint8_t>(d.size()), kHash, 0xFFFF), GetParam().found);
}
INSTANTIATE_TEST_SUITE_P(
    Fields, BusappEir,
    ::testing::Values(
        // company id LSB first; record {type 0, length 4, hash LSB first}
        EirCase{"own", {0xFF, 0xFF, 0x00, 0x04, 0x44, 0x33, 0x22, 0x11}, true},
        EirCase{"other_company", {0x0F, 0x00, 0x00, 0x04, 0x44, 0x33, 0x22, 0x11}, false},
        EirCase{"other_hash", {0xFF, 0xFF, 0x00, 0x04, 0x45, 0x33, 0x22, 0x11}, false},
        EirCase{"foreign_first", {0xFF, 0xFF, 0x05, 0x02, 0xAA, 0xBB, 0x00, 0x04, 0x44, 0x33, 0x22, 0x11}, true},
        EirCase{"other_hash_then_own",
                {0xFF, 0xFF, 0x00, 0x04, 1, 2, 3, 4, 0x00, 0x04, 0x44, 0x33, 0x22, 0x11}, true},
        EirCase{"record_past_the_end", {0xFF, 0xFF, 0x05, 0x20, 0x00, 0x04, 0x44, 0x33, 0x22, 0x11}, false},
        EirCase{"too_short", {0xFF, 0xFF, 0x00, 0x04, 0x44, 0x33, 0x22}, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(BusappRecognition, HashMessageWithoutDataIsTenBytesAndReadsBack) {
  uint8_t msg[77];
  const uint16_t n = bta_busapp_build_msg(6, 0xA1B2C3D4, nullptr, 0, msg);
  EXPECT_EQ(std::vector<uint8_t>(msg, msg + n),
            (std::vector<uint8_t>{0x06, 0x00, 0x07, 0x06, 0x00, 0x04, 0xA1, 0xB2, 0xC3, 0xD4}));
  const uint8_t* app = nullptr;
  uint16_t app_len = 7;
  EXPECT_TRUE(bta_busapp_parse_msg(msg, n, 6, 0xA1B2C3D4, &app, &app_len));
  EXPECT_EQ(app_len, 0);
  // A request where a response is expected, another hash, a short message.
  EXPECT_FALSE(bta_busapp_parse_msg(msg, n, 0x80, 0xA1B2C3D4, &app, &app_len));
  EXPECT_FALSE(bta_busapp_parse_msg(msg, n, 6, 0xA1B2C3D5, &app, &app_len));
  EXPECT_FALSE(bta_busapp_parse_msg(msg, 9, 6, 0xA1B2C3D4, &app, &app_len));
}

TEST(BusappRecognition, ApplicationDataIsCutToWhatWasRead) {
  const uint8_t data[16] = {'B', 0, 'T', 0, ' ', 0, 'T', 0, 'o', 0, 's', 0, 's', 0, 'a', 0};
  uint8_t msg[77];
  const uint16_t n = bta_busapp_build_msg(0x80, 5, data, sizeof(data), msg);
  ASSERT_EQ(n, 13 + 16);
  EXPECT_EQ(msg[2], 10 + 16);
  const uint8_t* app = nullptr;
  uint16_t app_len = 0;
  EXPECT_TRUE(bta_busapp_parse_msg(msg, n, 0x80, 5, &app, &app_len));
  ASSERT_EQ(app_len, 16);
  EXPECT_EQ(std::memcmp(app, data, 16), 0);
  // The peer claims 64 bytes but sent 5: only the 5 are reported.
  msg[11] = 0;
  msg[12] = 64;
  EXPECT_TRUE(bta_busapp_parse_msg(msg, 13 + 5, 0x80, 5, &app, &app_len));
  EXPECT_EQ(app_len, 5);
  // More than 64 is never reported.
  uint8_t big[13 + 70] = {0x80, 0, 80, 6, 0, 4, 0, 0, 0, 5, 7, 0, 70};
  EXPECT_TRUE(bta_busapp_parse_msg(big, sizeof(big), 0x80, 5, &app, &app_len));
  EXPECT_EQ(app_len, 64);
}

}  // namespace
