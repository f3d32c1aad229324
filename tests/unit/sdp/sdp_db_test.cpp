// The local record database: handles, attribute slots, the value pad, the
// typed builders, reading a record back and the search into sequences.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/sdp/sdp_fixture.h"

namespace sdp_test {
namespace {

class SdpDb : public SdpTest {};

// Returns a copy of an attribute's bytes as they lie in the record's pad, without the header of
// the value itself. The id serves as both ends of the looked-up range, so just that attribute can
// match. An unknown handle, an absent attribute and a zero-length value all give an empty result,
// so an empty result does not tell them apart.
Bytes ValueOf(uint32_t handle, uint16_t id) {
  const sdp_local_record* rec = sdp_db_find_record(handle);
  const sdp_local_attr* a = rec ? sdp_db_find_attr_in_rec(rec, id, id) : nullptr;
  if (!a) return {};
  // value_off counts from the start of the record's own pad, not from the database, so look it up
  // together with its record.
  return Bytes(rec->attr_pad + a->value_off, rec->attr_pad + a->value_off + a->len);
}

TEST_F(SdpDb, HandlesFollowTheLastRecord) {
  uint32_t a = SDP_CreateRecord();
  uint32_t b = SDP_CreateRecord();
  EXPECT_EQ(a, 0x00010000u);
  EXPECT_EQ(b, 0x00010001u);
  EXPECT_EQ(ValueOf(a, ATTR_ID_SERVICE_RECORD_HDL), (Bytes{0x00, 0x01, 0x00, 0x00}));
  ASSERT_TRUE(SDP_DeleteRecord(b));
  // With b gone the last record is a, 0x00010000, so the next handle is 0x00010001 again. Once a
  // is deleted, the last record is 0x00010001 and the next handle is 0x00010002: the gap left by a
  // is not filled.
  EXPECT_EQ(SDP_CreateRecord(), 0x00010001u);
  ASSERT_TRUE(SDP_DeleteRecord(a));
  EXPECT_EQ(SDP_CreateRecord(), 0x00010002u);
  EXPECT_FALSE(SDP_DeleteRecord(0x12345678));
  // Two records exist here, so the loop creates just as many as still fit. A full database answers
  // with handle 0, which is therefore no valid record handle.
  for (int i = sdp_cb.server_db.num_records; i < SDP_MAX_RECORDS; ++i) EXPECT_NE(SDP_CreateRecord(), 0u);
  EXPECT_EQ(SDP_CreateRecord(), 0u);
  sdp_cb.server_db.di_primary_handle = 0x00010005;
  // Handle 0 deletes all records and also clears the primary Device Identification handle, set by
  // hand above.
  EXPECT_TRUE(SDP_DeleteRecord(0));
  EXPECT_EQ(sdp_cb.server_db.num_records, 0);
  EXPECT_EQ(sdp_cb.server_db.di_primary_handle, 0u);
}

TEST_F(SdpDb, SlotsPadAndReplacement) {
  uint32_t h = SDP_CreateRecord();
  uint8_t v[2] = {0, 1};
  // The handle attribute, id 0, already takes one slot, so ids from 1 up to SDP_MAX_REC_ATTR - 1
  // fill the rest and the next new id is refused.
  for (uint16_t id = 1; id < SDP_MAX_REC_ATTR; ++id) ASSERT_TRUE(SDP_AddAttribute(h, id, UINT_DESC_TYPE, 2, v));
  EXPECT_FALSE(SDP_AddAttribute(h, 0x0100, UINT_DESC_TYPE, 2, v));
  uint8_t w[2] = {9, 9};
  // Replacing works in a full record because the old attribute gives up its slot.
  EXPECT_TRUE(SDP_AddAttribute(h, 5, UINT_DESC_TYPE, 2, w));
  EXPECT_EQ(ValueOf(h, 5), (Bytes{9, 9}));
  // Deleting an attribute moves later values down; every value stays readable.
  EXPECT_TRUE(SDP_DeleteAttribute(h, 3));
  EXPECT_FALSE(SDP_DeleteAttribute(h, 3));
  EXPECT_EQ(ValueOf(h, 5), (Bytes{9, 9}));
  EXPECT_EQ(ValueOf(h, 12), (Bytes{0, 1}));
  const sdp_local_record* rec = sdp_db_find_record(h);
  // Strictly rising ids show both that the slots stay sorted after a deletion and that no id is
  // held twice.
  for (uint16_t i = 1; i < rec->num_attributes; ++i) EXPECT_LT(rec->attribute[i - 1].id, rec->attribute[i].id);

  // Replacing an attribute keeps one slot with the second value.
  uint32_t g = SDP_CreateRecord();
  const uint8_t first[] = "one";
  const uint8_t second[] = "second";
  ASSERT_TRUE(SDP_AddAttribute(g, 0x0100, TEXT_STR_DESC_TYPE, 3, first));
  ASSERT_TRUE(SDP_AddAttribute(g, 0x0100, TEXT_STR_DESC_TYPE, 6, second));
  // Two slots: the record handle and the replaced attribute.
  EXPECT_EQ(sdp_db_find_record(g)->num_attributes, 2);
  EXPECT_EQ(ValueOf(g, 0x0100), Bytes(second, second + 6));
  // A deleted record moves the later ones down; their values move with them.
  ASSERT_TRUE(SDP_DeleteRecord(h));
  EXPECT_EQ(ValueOf(g, 0x0100), Bytes(second, second + 6));
}

TEST_F(SdpDb, PadLimits) {
  uint32_t h = SDP_CreateRecord();  // 4 bytes used by the handle
  uint8_t big[336] = {};
  // A nil value takes a slot but no pad bytes, so the pad count below is 4 + 0 + 200 + 136 = 340.
  ASSERT_TRUE(SDP_AddAttribute(h, 0x0300, NIL_DESC_TYPE, 0, big));
  // Bring the pad to 340 bytes with values of at most 255 bytes each.
  ASSERT_TRUE(SDP_AddAttribute(h, 0x0301, DATA_ELE_SEQ_DESC_TYPE, 200, big));
  ASSERT_TRUE(SDP_AddAttribute(h, 0x0302, DATA_ELE_SEQ_DESC_TYPE, 136, big));
  ASSERT_EQ(sdp_db_find_record(h)->free_pad_ptr, 340u);
  uint8_t nine[10] = {};
  // For a number the pad total must stay below 350: 340 + 10 is refused, 340 + 9 is stored.
  EXPECT_FALSE(SDP_AddAttribute(h, 0x0303, UINT_DESC_TYPE, 10, nine));
  EXPECT_TRUE(SDP_AddAttribute(h, 0x0303, UINT_DESC_TYPE, 9, nine));
  EXPECT_TRUE(SDP_DeleteAttribute(h, 0x0303));
  uint8_t text[20];
  std::memset(text, 't', sizeof(text));
  // Deleting the number gave its 9 bytes back, so the pad is at 340 again. Text is shortened
  // rather than refused: of 20 bytes the first 10 are kept, and the call still succeeds.
  EXPECT_TRUE(SDP_AddAttribute(h, 0x0304, TEXT_STR_DESC_TYPE, 20, text));
  EXPECT_EQ(ValueOf(h, 0x0304).size(), 10u);
  EXPECT_FALSE(SDP_AddAttribute(h, 0x0305, UINT_DESC_TYPE, 2, nullptr));
  EXPECT_FALSE(SDP_AddAttribute(0x0BAD, 0x0305, UINT_DESC_TYPE, 2, nine));
}

// A value written with a one-byte length cannot be longer than 255 bytes: it
// is refused instead of being sent with a wrong length.
TEST_F(SdpDb, ValuesBeyondAOneByteLengthAreRefused) {
  uint32_t h = SDP_CreateRecord();
  uint8_t big[300] = {};
  struct Case {
    uint8_t type;
    uint32_t len;
    bool stored;
  };
  // The lengths of 256 and 300 would still fit the pad after the 4 handle bytes (4 + 300 = 304),
  // so it is the length limit that refuses them and not a lack of room.
  const Case cases[] = {
      {TEXT_STR_DESC_TYPE, 255, true},     {TEXT_STR_DESC_TYPE, 256, false}, {DATA_ELE_SEQ_DESC_TYPE, 256, false},
      {DATA_ELE_ALT_DESC_TYPE, 300, false}, {URL_DESC_TYPE, 256, false},     {UINT_DESC_TYPE, 256, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.len));
    EXPECT_EQ(SDP_AddAttribute(h, 0x0400, c.type, c.len, big), c.stored);
    // Empties the pad for the next case; after a refused value there is nothing to delete, so the
    // result is ignored.
    SDP_DeleteAttribute(h, 0x0400);
  }
}

TEST_F(SdpDb, TypedBuildersEncodeTheirValues) {
  uint32_t h = SDP_CreateRecord();
  sdp_protocol_elem pl[2] = {{UUID_PROTOCOL_L2CAP, 1, {0x0003, 0}}, {UUID_PROTOCOL_RFCOMM, 1, {5, 0}}};
  ASSERT_TRUE(SDP_AddProtocolList(h, 2, pl));
  // The stored value leaves out the header of the outer sequence. The width of a parameter follows
  // the protocol and not the number: 3 for L2CAP takes two bytes, 5 for RFCOMM takes one.
  EXPECT_EQ(ValueOf(h, ATTR_ID_PROTOCOL_DESC_LIST),
            (Bytes{0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x03, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x05}));
  uint16_t classes[2] = {0x1101, 0x1203};
  ASSERT_TRUE(SDP_AddServiceClassIdList(h, 2, classes));
  EXPECT_EQ(ValueOf(h, ATTR_ID_SERVICE_CLASS_ID_LIST), (Bytes{0x19, 0x11, 0x01, 0x19, 0x12, 0x03}));
  ASSERT_TRUE(SDP_AddProfileDescriptorList(h, 0x1101, 0x0102));
  EXPECT_EQ(ValueOf(h, ATTR_ID_BT_PROFILE_DESC_LIST), (Bytes{0x35, 0x06, 0x19, 0x11, 0x01, 0x09, 0x01, 0x02}));
  ASSERT_TRUE(SDP_AddLanguageBaseAttrIDList(h, 0x656E, 0x006A, 0x0100));
  EXPECT_EQ(ValueOf(h, ATTR_ID_LANGUAGE_BASE_ATTR_ID_LIST),
            (Bytes{0x09, 0x65, 0x6E, 0x09, 0x00, 0x6A, 0x09, 0x01, 0x00}));
  sdp_proto_list_elem add{1, {{UUID_PROTOCOL_L2CAP, 1, {0x0017, 0}}}};
  ASSERT_TRUE(SDP_AddAdditionProtoLists(h, 1, &add));
  // Each protocol list gets a sequence of its own around its elements: 6 bytes of content plus a
  // 2-byte header make the outer length 8.
  EXPECT_EQ(ValueOf(h, ATTR_ID_ADDITION_PROTO_DESC_LISTS),
            (Bytes{0x35, 0x08, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x17}));
  sdp_protocol_elem three{UUID_PROTOCOL_L2CAP, 3, {1, 2}};
  // An element that claims three parameters makes the whole list fail.
  EXPECT_FALSE(SDP_AddProtocolList(h, 1, &three));

  uint16_t many[40];
  for (uint16_t i = 0; i < 40; ++i) many[i] = static_cast<uint16_t>(0x1100 + i);
  ASSERT_TRUE(SDP_AddUuidSequence(h, 0x0005, 40, many));
  // Each UUID takes 3 bytes, so 40 would need 120. Only the first 32 are kept, 32 * 3 = 96, and
  // the call reports success all the same.
  EXPECT_EQ(ValueOf(h, 0x0005).size(), 96u);

  uint8_t types[3] = {UINT_DESC_TYPE, TEXT_STR_DESC_TYPE, TEXT_STR_DESC_TYPE};
  uint8_t lens[3] = {2, 2, 99};
  uint8_t a[2] = {0x12, 0x34}, b[2] = {'o', 'k'}, c[99] = {};
  const uint8_t* vals[3] = {a, b, c};
  ASSERT_TRUE(SDP_AddSequence(h, 0x0350, 3, types, lens, vals));  // the third would pass 100 bytes
  EXPECT_EQ(ValueOf(h, 0x0350), (Bytes{0x09, 0x12, 0x34, 0x21, 'o', 'k'}));
  uint8_t big_len[1] = {99};
  const uint8_t* big_val[1] = {c};
  uint8_t big_type[1] = {TEXT_STR_DESC_TYPE};
  // Here the very first element does not fit, so nothing is left to store and the call fails,
  // unlike above, where the elements before the oversized one are kept.
  EXPECT_FALSE(SDP_AddSequence(h, 0x0351, 1, big_type, big_len, big_val));
}

TEST_F(SdpDb, ReadRecordWritesOneSequence) {
  uint32_t h = SDP_CreateRecord();  // 8 bytes: 0x09 00 00 0x0A handle
  uint8_t text[87] = {};
  ASSERT_TRUE(SDP_AddAttribute(h, 0x0100, TEXT_STR_DESC_TYPE, 87, text));  // 92 bytes
  uint8_t buf[400];
  int32_t len = sizeof(buf);
  // The result 1 matches the index in buf at which the sequence starts. The length passed in is
  // the room available and is overwritten with the size written: 2 header bytes + 8 + 92 = 102.
  ASSERT_EQ(SDP_ReadRecord(h, buf, &len), 1);
  EXPECT_EQ(len, 102);
  EXPECT_EQ(buf[1], 0x35);
  EXPECT_EQ(buf[2], 100);
  EXPECT_EQ(Bytes(buf + 3, buf + 12), (Bytes{0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x09}));
  len = 20;  // room for the handle only
  ASSERT_EQ(SDP_ReadRecord(h, buf, &len), 1);
  // The 92-byte text does not fit into 20 bytes and is left out, giving 2 + 8 = 10. The call still
  // returns 1, so a shortened record is not reported as a failure.
  EXPECT_EQ(len, 10);
  EXPECT_EQ(SDP_ReadRecord(0x999, buf, &len), -1);
  EXPECT_EQ(SDP_ReadRecord(h, nullptr, &len), -1);
}

TEST_F(SdpDb, ServiceSearchLooksIntoNestedSequences) {
  uint32_t a = SDP_CreateRecord();
  sdp_protocol_elem pl[2] = {{UUID_PROTOCOL_L2CAP, 1, {0x0003, 0}}, {UUID_PROTOCOL_RFCOMM, 1, {5, 0}}};
  SDP_AddProtocolList(a, 2, pl);
  uint32_t b = SDP_CreateRecord();
  // Four levels below the attribute's sequence: too deep to be found.
  const uint8_t deep[] = {0x35, 0x09, 0x35, 0x07, 0x35, 0x05, 0x35, 0x03, 0x19, 0x12, 0x34};
  SDP_AddAttribute(b, 0x0300, DATA_ELE_SEQ_DESC_TYPE, sizeof(deep), deep);
  const uint8_t three[] = {0x35, 0x07, 0x35, 0x05, 0x35, 0x03, 0x19, 0x22, 0x22};
  // One level less than the value above, and its UUID 0x2222 is found: three nested sequences are
  // the deepest the search enters.
  SDP_AddAttribute(b, 0x0301, DATA_ELE_SEQ_DESC_TYPE, sizeof(three), three);
  const uint8_t alt[] = {0x3D, 0x03, 0x19, 0x33, 0x33};
  // The UUID sits in an alternative, 0x3D, instead of a sequence, and the search does not look
  // inside it.
  SDP_AddAttribute(b, 0x0302, DATA_ELE_SEQ_DESC_TYPE, sizeof(alt), alt);

  auto search = [](std::initializer_list<Bytes> uuids) {
    sdp_uuid_seq seq{};
    for (const auto& u : uuids) {
      seq.uuid_entry[seq.num_uids].len = static_cast<uint16_t>(u.size());
      std::memcpy(seq.uuid_entry[seq.num_uids].value, u.data(), u.size());
      seq.num_uids++;
    }
    std::vector<uint32_t> out;
    // Each match is passed back as the starting point, so the search goes on behind it and ends
    // with null after the last match.
    for (auto* r = sdp_db_service_search(nullptr, &seq); r; r = sdp_db_service_search(r, &seq))
      out.push_back(r->record_handle);
    return out;
  };
  EXPECT_EQ(search({{0x00, 0x03}}), std::vector<uint32_t>{a});
  // A record matches only if it holds every UUID asked for; 0x1111 is missing from a, so the pair
  // with it finds nothing.
  EXPECT_EQ(search({{0x00, 0x03}, {0x01, 0x00}}), std::vector<uint32_t>{a});
  // A 4-byte UUID equals its 2-byte form when the upper bytes are zero.
  EXPECT_EQ(search({{0x00, 0x00, 0x00, 0x03}}), std::vector<uint32_t>{a});
  EXPECT_EQ(search({{0x00, 0x03}, {0x11, 0x11}}), std::vector<uint32_t>{});
  EXPECT_EQ(search({{0x22, 0x22}}), std::vector<uint32_t>{b});
  EXPECT_EQ(search({{0x12, 0x34}}), std::vector<uint32_t>{});
  EXPECT_EQ(search({{0x33, 0x33}}), std::vector<uint32_t>{});
}

}  // namespace
}  // namespace sdp_test
