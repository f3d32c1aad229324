// Data element encodings, UUID comparison and the request parsers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/unit/sdp/sdp_fixture.h"

namespace sdp_test {
namespace {

// Adds nothing to the fixture: these tests call the encoders and parsers directly and open no
// channel.
class SdpElements : public SdpTest {};

// Golden encodings: an attribute stored through the database is written as
// (0x09, id, header, value) by the entry builder, with the length the length
// function gives.
TEST_F(SdpElements, AttributeEntriesEncodeAsGolden) {
  struct Case {
    const char* name;
    uint16_t id;
    uint8_t type;
    Bytes value;
    Bytes encoded;
  };
  const Bytes ten(10, 'a');
  Bytes text10 = {0x09, 0x01, 0x00, 0x25, 0x0A};
  for (uint8_t c : ten) text10.push_back(c);
  // A header byte holds the type in its upper five bits and a size index in the lower three. A
  // 2-byte unsigned gives (1 << 3) | 1 = 0x09. Three bytes have no fixed-size index, so the entry
  // uses index 5, (1 << 3) | 5 = 0x0D, and a length byte of 3; the empty unsigned takes the same
  // form with length 0.
  const Case cases[] = {
      {"text of 10 bytes", 0x0100, TEXT_STR_DESC_TYPE, ten, text10},
      {"2-byte unsigned", 0x0200, UINT_DESC_TYPE, {0x01, 0x03}, {0x09, 0x02, 0x00, 0x09, 0x01, 0x03}},
      {"3-byte unsigned", 0x0300, UINT_DESC_TYPE, {1, 2, 3}, {0x09, 0x03, 0x00, 0x0D, 0x03, 1, 2, 3}},
      {"1-byte unsigned", 0x0301, UINT_DESC_TYPE, {7}, {0x09, 0x03, 0x01, 0x08, 7}},
      {"4-byte unsigned", 0x0302, UINT_DESC_TYPE, {0, 1, 0, 0}, {0x09, 0x03, 0x02, 0x0A, 0, 1, 0, 0}},
      {"16-bit UUID", 0x0003, UUID_DESC_TYPE, {0x11, 0x01}, {0x09, 0x00, 0x03, 0x19, 0x11, 0x01}},
      {"boolean", 0x0204, BOOLEAN_DESC_TYPE, {1}, {0x09, 0x02, 0x04, 0x28, 0x01}},
      {"empty unsigned", 0x0400, UINT_DESC_TYPE, {}, {0x09, 0x04, 0x00, 0x0D, 0x00}},
      {"sequence", 0x0001, DATA_ELE_SEQ_DESC_TYPE, {0x19, 0x11, 0x01},
       {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01}},
      {"2-byte text keeps the one-byte length", 0x0101, TEXT_STR_DESC_TYPE, {'h', 'i'},
       {0x09, 0x01, 0x01, 0x25, 0x02, 'h', 'i'}},
      {"URL", 0x000A, URL_DESC_TYPE, {'u'}, {0x09, 0x00, 0x0A, 0x45, 0x01, 'u'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SDP_DeleteRecord(0);
    uint32_t h = SDP_CreateRecord();
    // data() of an empty vector may be null, so the empty case passes the address of dummy with
    // length 0.
    uint8_t dummy = 0;
    ASSERT_TRUE(SDP_AddAttribute(h, c.id, c.type, static_cast<uint32_t>(c.value.size()),
                                 c.value.empty() ? &dummy : c.value.data()));
    const sdp_local_record* rec = sdp_db_find_record(h);
    const sdp_local_attr* a = sdp_db_find_attr_in_rec(rec, c.id, c.id);
    ASSERT_NE(a, nullptr);
    uint8_t out[300];
    uint8_t* end = sdpu_build_attrib_entry(out, rec, a);
    EXPECT_EQ(Bytes(out, end), c.encoded);
    // Builder and length function are held to the same bytes, since a response sized with one and
    // written with the other would go wrong if they disagreed.
    EXPECT_EQ(sdpu_get_attrib_entry_len(a), c.encoded.size());
  }
}

TEST_F(SdpElements, AttributeIdListsOfRequests) {
  uint8_t out[64];
  // No ids means a request for everything: one 4-byte unsigned (0x0A) holding the range 0x0000 to
  // 0xFFFF.
  uint8_t* end = sdpu_build_attrib_seq(out, nullptr, 0);
  EXPECT_EQ(Bytes(out, end), (Bytes{0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF}));
  uint16_t ids[12];
  for (uint16_t i = 0; i < 12; ++i) ids[i] = i;
  end = sdpu_build_attrib_seq(out, ids, 12);
  // Twelve ids of 3 bytes each are 36 = 0x24 bytes, plus the 2-byte sequence header. The last id,
  // 11, therefore starts at 2 + 11 * 3 = 35.
  ASSERT_EQ(end - out, 38);
  EXPECT_EQ(out[0], 0x35);
  EXPECT_EQ(out[1], 0x24);
  EXPECT_EQ(Bytes(out + 35, out + 38), (Bytes{0x09, 0x00, 0x0B}));
}

TEST_F(SdpElements, UuidComparisonWidensWithTheBaseUuid) {
  const Bytes u16 = {0x11, 0x01};
  const Bytes u32 = {0x00, 0x00, 0x11, 0x01};
  // The Bluetooth base UUID with 0x00001101 in its first four bytes, which is what both shorter
  // forms widen to.
  const Bytes u128 = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  Bytes other128 = u128;
  // Keeps the leading 0x1101 but breaks the base, so a comparison of just the first four bytes
  // would wrongly match.
  other128[15] ^= 1;
  // Its low half is 0x1101 too; cutting it to 16 bits instead of widening the other side would
  // make it equal to u16.
  const Bytes u32_high = {0x00, 0x01, 0x11, 0x01};
  struct Case {
    Bytes a, b;
    bool equal;
  };
  const Case cases[] = {
      {u16, u16, true},       {u16, u32, true},        {u32, u16, true},  {u16, u128, true},
      {u128, u32, true},      {u128, u128, true},      {u16, other128, false},
      {u16, u32_high, false}, {u32_high, u128, false}, {Bytes{0x11, 0x02}, u16, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sdpu_compare_uuid_arrays(c.a.data(), static_cast<uint32_t>(c.a.size()), c.b.data(),
                                       static_cast<uint16_t>(c.b.size())),
              c.equal);

  bt_uuid_rec short_rec{};
  short_rec.len = 2;
  short_rec.uu.uuid16 = 0x1101;
  bt_uuid_rec long_rec{};
  long_rec.len = 16;
  std::memcpy(long_rec.uu.uuid128, u128.data(), 16);
  // Unlike the array comparison, this one does not widen: the same UUID held in 2 and in 16 bytes
  // counts as different.
  EXPECT_FALSE(sdpu_compare_bt_uuids(&short_rec, &long_rec));
  sdp_disc_attr node{};
  node.len_type = static_cast<uint16_t>((UUID_DESC_TYPE << 12) | 16);
  std::memcpy(node.v.array, u128.data(), 4);  // a 16-byte value would run on; length differs anyway
  EXPECT_FALSE(sdpu_compare_uuid_with_attr(&short_rec, &node));
}

// Builds a sequence of n three-byte elements with values 0x1100 + i. The length byte is 3 * n, so
// n must not exceed 85.
Bytes Pattern(int n, uint8_t hdr = 0x19) {
  Bytes p = {0x35, static_cast<uint8_t>(3 * n)};
  for (int i = 0; i < n; ++i) {
    p.push_back(hdr);
    p.push_back(0x11);
    p.push_back(static_cast<uint8_t>(i));
  }
  return p;
}

TEST_F(SdpElements, SearchPatternParser) {
  struct Case {
    const char* name;
    Bytes pattern;
    bool valid;
    uint16_t count;
  };
  // Fifteen UUIDs is the most the parser takes. 0x1D is a UUID with a length byte of its own,
  // valid here for length 2 but not 3. In the two overrun cases a length disagrees with its
  // container: a 3-byte element in a sequence of 2, and a sequence of 9 with 4 bytes left.
  const Case cases[] = {
      {"15 UUIDs", Pattern(15), true, 15},
      {"16 UUIDs", Pattern(16), false, 0},
      {"explicit length 2", {0x35, 0x04, 0x1D, 0x02, 0x11, 0x01}, true, 1},
      {"explicit length 3", {0x35, 0x05, 0x1D, 0x03, 0x11, 0x01, 0x00}, false, 0},
      {"not a UUID", {0x35, 0x03, 0x09, 0x11, 0x01}, false, 0},
      {"not a sequence", {0x19, 0x11, 0x01}, false, 0},
      {"sequence size index 0", {0x30, 0x19, 0x11, 0x01}, false, 0},
      {"element past the sequence", {0x35, 0x02, 0x19, 0x11, 0x01}, false, 0},
      {"sequence past the parameters", {0x35, 0x09, 0x19, 0x11, 0x01}, false, 0},
      {"128-bit UUID", {0x35, 0x11, 0x1C, 0, 0, 0x11, 1, 0, 0, 0x10, 0, 0x80, 0, 0, 0x80, 0x5F, 0x9B, 0x34, 0xFB},
       true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = c.pattern;
    in.push_back(0);  // something after the pattern, as in a request
    sdp_uuid_seq seq;
    uint16_t used = 0;
    bool ok = sdpu_extract_uid_seq(in.data(), static_cast<uint16_t>(in.size()), &seq, &used);
    EXPECT_EQ(ok, c.valid);
    if (ok) {
      EXPECT_EQ(seq.num_uids, c.count);
      // used stops at the end of the pattern and leaves out the appended zero, because the next
      // parameter is read from there.
      EXPECT_EQ(used, c.pattern.size());
    }
  }
}

TEST_F(SdpElements, AttributeIdListParser) {
  struct Case {
    const char* name;
    Bytes list;
    bool valid;
    uint16_t count;
  };
  Bytes sixteen = {0x35, 48};
  for (int i = 0; i < 16; ++i) sixteen.insert(sixteen.end(), {0x09, 0x00, static_cast<uint8_t>(i)});
  Bytes fifteen = {0x35, 45};
  for (int i = 0; i < 15; ++i) fifteen.insert(fifteen.end(), {0x09, 0x00, static_cast<uint8_t>(i)});
  // The last two lists parse as true with no ids, so the return value alone does not tell a caller
  // that it has something to look up; the count must be tested too.
  const Case cases[] = {
      {"full range", {0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF}, true, 1},
      {"single id", {0x35, 0x03, 0x09, 0x01, 0x00}, true, 1},
      {"15 ids", fifteen, true, 15},
      {"16 ids", sixteen, false, 0},
      {"one-byte id", {0x35, 0x02, 0x08, 0x01}, false, 0},
      {"fixed-size sequence header", {0x31, 0x09, 0x01, 0x00}, true, 0},
      {"longer than the parameters", {0x35, 0x09, 0x09, 0x01, 0x00}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdp_attr_seq seq;
    uint16_t used = 0;
    bool ok = sdpu_extract_attr_seq(c.list.data(), static_cast<uint16_t>(c.list.size()), &seq, &used);
    EXPECT_EQ(ok, c.valid);
    if (ok) {
      EXPECT_EQ(seq.num_attr, c.count);
    }
  }
  Bytes range = {0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};
  sdp_attr_seq seq;
  uint16_t used;
  ASSERT_TRUE(sdpu_extract_attr_seq(range.data(), 7, &seq, &used));
  EXPECT_EQ(seq.attr_entry[0].start, 0);
  EXPECT_EQ(seq.attr_entry[0].end, 0xFFFF);
}

}  // namespace
}  // namespace sdp_test
