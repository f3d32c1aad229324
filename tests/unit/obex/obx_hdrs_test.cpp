// OBEX headers: the four forms written byte for byte, writers refusing what
// does not fit, and readers on received packets (walk, split Unicode text,
// triplets, body) that stop at malformed lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stack/obex/obx_int.h"
#include "tests/support/pool_check.h"

namespace {

using Bytes = std::vector<uint8_t>;

class ObxHdrTest : public zml::test::KernelTest {
 protected:
  // The packets of a test go back to their pools before the base class tears the kernel down.
  void TearDown() override {
    for (obx_pkt* p : taken_) GKI_freebuf(p);
    KernelTest::TearDown();
  }
  // A packet under construction with the given room for headers.
  obx_pkt* Building(uint16_t room) {
    // The buffer holds the BT_HDR, a reserved gap of OBX_HDR_OFFSET bytes, then room for headers.
    // While a packet is being built, layer_specific is the number of header bytes still free; the
    // writers lower it as len grows.
    auto* p = static_cast<obx_pkt*>(GKI_getbuf(BT_HDR_SIZE + OBX_HDR_OFFSET + room));
    p->event = 0;
    p->len = 0;
    p->offset = OBX_HDR_OFFSET;
    p->layer_specific = room;
    taken_.push_back(p);
    return p;
  }
  // A received packet of the given kind holding exactly these bytes.
  obx_pkt* Received(uint8_t kind, const Bytes& bytes) {
    auto* p = static_cast<obx_pkt*>(GKI_getbuf(static_cast<uint32_t>(BT_HDR_SIZE + bytes.size() + 1)));
    p->event = kind;
    // The length comes from the bytes really held, not from the length field inside them, so a
    // test can make the two disagree.
    p->len = static_cast<uint16_t>(bytes.size());
    p->offset = 0;
    p->layer_specific = 0;
    std::memcpy(obx_pkt_start(p), bytes.data(), bytes.size());
    taken_.push_back(p);
    return p;
  }
  static Bytes Content(const obx_pkt* p) { return Bytes(obx_pkt_start(p), obx_pkt_start(p) + p->len); }

  std::vector<obx_pkt*> taken_;
};

TEST_F(ObxHdrTest, WritersGoldenBytes) {
  obx_pkt* p = Building(200);
  // The text is written with its terminator: 3 framing bytes, 12 characters and a zero make 16,
  // the 0x10 in the length field.
  ASSERT_TRUE(OBX_AddTypeHdr(p, "text/x-vcard"));
  ASSERT_TRUE(OBX_Add1ByteHdr(p, 0x97, 0x01));
  ASSERT_TRUE(OBX_AddLengthHdr(p, 0x01020304));
  ASSERT_TRUE(OBX_AddPermissionHdr(p, 0x07, 0x05, 0x01));
  // The UTF-8 text becomes big-endian 16-bit units. The three bytes E2 82 AC turn into the single
  // unit 20 AC, so the header is 3 + 3 units * 2 = 9 bytes.
  ASSERT_TRUE(OBX_AddUtf8NameHdr(p, "a\xE2\x82\xAC"));
  const uint8_t v[] = {0xAA, 0xBB};
  // The second item is empty with a null value pointer. It still writes its tag and a zero length,
  // so the items take 4 + 2 bytes and the header 9.
  const obx_triplet items[] = {{0x06, 2, const_cast<uint8_t*>(v)}, {0x01, 0, nullptr}};
  ASSERT_TRUE(OBX_AddAppParamHdr(p, items, 2));
  const Bytes want = {
      0x42, 0x00, 0x10, 't', 'e', 'x', 't', '/', 'x', '-', 'v', 'c', 'a', 'r', 'd', 0x00,  // Type, 16 bytes
      0x97, 0x01,                                                                          // one-byte header
      0xC3, 0x01, 0x02, 0x03, 0x04,                                                        // Length
      0xD6, 0x00, 0x07, 0x05, 0x01,                                                        // Permissions
      0x01, 0x00, 0x09, 0x00, 0x61, 0x20, 0xAC, 0x00, 0x00,                                // Name "a€" + 0
      0x4C, 0x00, 0x09, 0x06, 0x02, 0xAA, 0xBB, 0x01, 0x00,                                // App params
  };
  EXPECT_EQ(Content(p), want);
  // Each byte written is taken from the room: the six headers add up to 46 bytes, which leaves 154
  // of 200.
  EXPECT_EQ(p->layer_specific, 200 - want.size());
}

struct RoomCase {
  const char* name;
  uint16_t room;
  // A plain function pointer, so the lambdas in the table can capture nothing.
  bool (*add)(obx_pkt*);
  bool fits;
};

class ObxRoomTest : public ObxHdrTest, public ::testing::WithParamInterface<RoomCase> {};

// A refused writer must leave both len and the room as they were, because the caller may go on and
// add a smaller header. An accepted one only moves bytes from the room to len, so their sum stays
// the same.
TEST_P(ObxRoomTest, HeaderThatDoesNotFitIsRefusedWhole) {
  const RoomCase& c = GetParam();
  obx_pkt* p = Building(c.room);
  EXPECT_EQ(c.add(p), c.fits);
  if (!c.fits) {
    EXPECT_EQ(p->len, 0);
    EXPECT_EQ(p->layer_specific, c.room);
  } else {
    EXPECT_EQ(p->len + p->layer_specific, c.room);
  }
}

// The letter 'a' and a terminator: two 16-bit units, four bytes on the wire.
const uint16_t kTwo[] = {0x61, 0};
// The exact limits follow from the forms. A four-byte header needs 5 bytes and a one-byte header
// 2. Two Unicode units need 3 + 4 = 7, so 6 is short; no units need just the 3 framing bytes. Two
// plain bytes need 5, and a triplet of two value bytes needs 3 + 2 + 2 = 7. The wrong-id rows have
// ample room, so their refusal can come only from an id whose top two bits belong to another form.
INSTANTIATE_TEST_SUITE_P(
    Table, ObxRoomTest,
    ::testing::Values(RoomCase{"FourByteRoom5", 5, [](obx_pkt* p) { return OBX_Add4ByteHdr(p, 0xCB, 1); }, true},
                      RoomCase{"FourByteRoom4", 4, [](obx_pkt* p) { return OBX_Add4ByteHdr(p, 0xCB, 1); }, false},
                      RoomCase{"FourByteWrongId", 9, [](obx_pkt* p) { return OBX_Add4ByteHdr(p, 0x97, 1); }, false},
                      RoomCase{"OneByteRoom1", 1, [](obx_pkt* p) { return OBX_Add1ByteHdr(p, 0x97, 1); }, false},
                      RoomCase{"OneByteWrongId", 9, [](obx_pkt* p) { return OBX_Add1ByteHdr(p, 0xC3, 1); }, false},
                      RoomCase{"UnicodeWrongId", 20, [](obx_pkt* p) { return OBX_AddUnicodeHdr(p, 0x42, kTwo, 2); }, false},
                      RoomCase{"UnicodeEmpty", 3, [](obx_pkt* p) { return OBX_AddUnicodeHdr(p, 0x01, nullptr, 0); }, true},
                      RoomCase{"UnicodeRoomShort", 6, [](obx_pkt* p) { return OBX_AddUnicodeHdr(p, 0x01, kTwo, 2); }, false},
                      RoomCase{"BytesExact", 5, [](obx_pkt* p) { return OBX_AddWhoHdr(p, reinterpret_cast<const uint8_t*>("ab"), 2); }, true},
                      RoomCase{"BytesShort", 4, [](obx_pkt* p) { return OBX_AddWhoHdr(p, reinterpret_cast<const uint8_t*>("ab"), 2); }, false},
                      RoomCase{"BytesWrongId", 9, [](obx_pkt* p) { return OBX_AddByteStrHdr(p, 0x01, nullptr, 0); }, false},
                      RoomCase{"TripletShort", 6, [](obx_pkt* p) {
                                 static uint8_t v[] = {1, 2};
                                 const obx_triplet t{0, 2, v};
                                 return OBX_AddTriplet(p, 0x4D, &t, 1);
                               }, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ObxHdrTest, TargetOnlyAsFirstHeader) {
  obx_pkt* p = Building(100);
  const uint8_t target[16] = {0xF9, 0xEC, 0x7B, 0xC4};
  // Three framing bytes and the 16 of the target make the 19 expected below; the refused second
  // call adds nothing to them.
  ASSERT_TRUE(OBX_AddTargetHdr(p, target, 16));
  EXPECT_FALSE(OBX_AddTargetHdr(p, target, 16));
  EXPECT_EQ(p->len, 19);
}

TEST_F(ObxHdrTest, BodyStartAndEndCompleteInPlace) {
  obx_pkt* p = Building(40);
  uint16_t want = 0;  // 0: as much as fits
  // A start call only reserves: it returns where the data goes and sets want to the usable size,
  // here 40 - 3 = 37. It does not grow the packet, which is why it can be called again with
  // another size.
  uint8_t* d = OBX_AddBodyStart(p, &want);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(want, 37);
  want = 4;
  d = OBX_AddBodyStart(p, &want);
  EXPECT_EQ(want, 4);
  std::memcpy(d, "wxyz", 4);
  // The null data pointer says that the bytes are already in place at d. The last argument marks
  // the final piece, which selects id 0x49 over 0x48, and the length becomes 4 + 3 = 7.
  ASSERT_TRUE(OBX_AddBodyEnd(p, nullptr, 4, true));
  EXPECT_EQ(Content(p), (Bytes{0x49, 0x00, 0x07, 'w', 'x', 'y', 'z'}));
}

TEST_F(ObxHdrTest, ConnectRequestWithTargetFoundAtByteSeven) {
  // A CONNECT has 3 prefix bytes and 4 fixed ones (version, flags, two for the MTU), so its
  // headers begin at offset 7. The Target takes 3 + 16 = 19 bytes, and 7 + 19 = 26 is the 0x1A in
  // the length field.
  Bytes pkt = {0x80, 0x00, 0x1A, 0x10, 0x00, 0x20, 0x00, 0x46, 0x00, 0x13};
  for (int i = 0; i < 16; ++i) pkt.push_back(static_cast<uint8_t>(0xA0 + i));
  obx_pkt* p = Received(OBX_CONNECT_REQ_EVT, pkt);
  const uint8_t* h = OBX_CheckHdr(p, OBX_HI_TARGET);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h - obx_pkt_start(p), 7);
  const uint8_t* t = nullptr;
  uint16_t tl = 0;
  ASSERT_TRUE(OBX_ReadTargetHdr(p, &t, &tl, 0));
  EXPECT_EQ(tl, 16);
  EXPECT_EQ(t[15], 0xAF);
  // Length field 7: no headers at all.
  obx_pkt* bare = Received(OBX_CONNECT_REQ_EVT, {0x80, 0x00, 0x07, 0x10, 0x00, 0x20, 0x00});
  EXPECT_EQ(OBX_CheckHdr(bare, OBX_HI_TARGET), nullptr);
}

TEST_F(ObxHdrTest, EmptyPutHasNoHeaders) {
  obx_pkt* p = Received(OBX_PUT_REQ_EVT, {0x82, 0x00, 0x03});
  // The results start with values that differ from the expected ones, so the checks prove that the
  // reader writes them even when it finds no header.
  uint8_t bodies = 9;
  EXPECT_EQ(OBX_ReadNumHdrs(p, &bodies), 0);
  EXPECT_EQ(bodies, 0);
  // An absent header has the length 0xFFFF.
  EXPECT_EQ(OBX_ReadHdrLen(p, OBX_HI_NAME), 0xFFFF);
  const uint8_t* b = nullptr;
  uint16_t bl = 0;
  bool end = true;
  EXPECT_EQ(OBX_ReadBodyHdr(p, &b, &bl, &end), 0);
  EXPECT_FALSE(end);
}

TEST_F(ObxHdrTest, ConsecutiveTargetsByIndex) {
  obx_pkt* p = Received(OBX_CONNECT_REQ_EVT, {0x80, 0x00, 0x11, 0x10, 0x00, 0x20, 0x00,  //
                                              0x46, 0x00, 0x05, 'a', 'b',                //
                                              0x46, 0x00, 0x05, 'c', 'd'});
  const uint8_t* t = nullptr;
  uint16_t tl = 0;
  ASSERT_TRUE(OBX_ReadTargetHdr(p, &t, &tl, 0));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), tl), "ab");
  ASSERT_TRUE(OBX_ReadTargetHdr(p, &t, &tl, 1));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), tl), "cd");
  // The index counts from zero among headers of the same id. Index 2 is the first one past the end
  // and 255 the largest an index can be; both are refused.
  EXPECT_FALSE(OBX_ReadTargetHdr(p, &t, &tl, 2));
  EXPECT_FALSE(OBX_ReadTargetHdr(p, &t, &tl, 255));
}

TEST_F(ObxHdrTest, NameSplitOverTwoHeadersIsGathered) {
  // PUT: Name "ab" (no terminator), Length, Name "cd" + terminator.
  obx_pkt* p = Received(OBX_PUT_REQ_EVT, {0x02, 0x00, 0x19,                     //
                                          0x01, 0x00, 0x07, 0x00, 'a', 0x00, 'b',  //
                                          0xC3, 0x00, 0x00, 0x00, 0x10,         //
                                          0x01, 0x00, 0x09, 0x00, 'c', 0x00, 'd', 0x00, 0x00});
  uint16_t u[8];
  // On entry n is the capacity in 16-bit units, on return the number stored. The two pieces give
  // a, b, c, d and the terminator, so 5, and the Length header between them is skipped.
  uint16_t n = 8;
  ASSERT_TRUE(OBX_ReadUnicodeHdr(p, OBX_HI_NAME, u, &n));
  EXPECT_EQ(n, 5);
  EXPECT_EQ(u[2], 'c');
  // A buffer that is too small is not an error: the text is cut to 3 units and the call still
  // succeeds.
  n = 3;
  ASSERT_TRUE(OBX_ReadUnicodeHdr(p, OBX_HI_NAME, u, &n));
  EXPECT_EQ(n, 3);
  char name[16];
  ASSERT_TRUE(OBX_ReadUtf8NameHdr(p, name, sizeof name));
  EXPECT_STREQ(name, "abcd");
  // The size given for UTF-8 includes the terminator, so 3 bytes hold only "ab".
  ASSERT_TRUE(OBX_ReadUtf8NameHdr(p, name, 3));
  EXPECT_STREQ(name, "ab");
}

struct BodyCase {
  const char* name;
  Bytes headers;
  uint8_t count;
  std::string body;
  bool end;
};

class ObxBodyTest : public ObxHdrTest, public ::testing::WithParamInterface<BodyCase> {};

// The return value is the number of body headers in the packet, while the data and the end flag
// describe the first of them. OBX_ReadNumHdrs has to count the same number.
TEST_P(ObxBodyTest, BodyAndEndOfBody) {
  const BodyCase& c = GetParam();
  // The length is written into one byte, so a row's headers must stay below 253 bytes.
  Bytes pkt = {0x82, 0x00, static_cast<uint8_t>(3 + c.headers.size())};
  pkt.insert(pkt.end(), c.headers.begin(), c.headers.end());
  obx_pkt* p = Received(OBX_PUT_REQ_EVT, pkt);
  const uint8_t* b = nullptr;
  uint16_t bl = 99;
  bool end = false;
  EXPECT_EQ(OBX_ReadBodyHdr(p, &b, &bl, &end), c.count);
  // With a count of 0 the data pointer may still be null and the length is not looked at, so an
  // empty string stands in for both.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b ? b : reinterpret_cast<const uint8_t*>("")), c.count ? bl : 0), c.body);
  EXPECT_EQ(end, c.end);
  uint8_t bodies = 0;
  OBX_ReadNumHdrs(p, &bodies);
  EXPECT_EQ(bodies, c.count);
}

// In BodyAndEnd the reader returns the "x" of the Body header, so the end flag stays false
// although an End of Body follows. EmptyEndOnly shows that an end without data still counts as one
// body.
INSTANTIATE_TEST_SUITE_P(
    Table, ObxBodyTest,
    ::testing::Values(BodyCase{"BodyOnly", {0x48, 0x00, 0x05, 'h', 'i'}, 1, "hi", false},
                      BodyCase{"EndOnly", {0x49, 0x00, 0x05, 'h', 'i'}, 1, "hi", true},
                      BodyCase{"EmptyEndOnly", {0x49, 0x00, 0x03}, 1, "", true},
                      BodyCase{"BodyAndEnd", {0x48, 0x00, 0x04, 'x', 0x49, 0x00, 0x04, 'y'}, 2, "x", false},
                      BodyCase{"None", {0xC3, 0x00, 0x00, 0x00, 0x01}, 0, "", false}),
    [](const auto& info) { return info.param.name; });

struct MalformedCase {
  const char* name;
  Bytes pkt;  // a PUT packet
  uint8_t id;
  bool found;
};

class ObxMalformedTest : public ObxHdrTest, public ::testing::WithParamInterface<MalformedCase> {};

// OBX_CheckHdr walks from header to header by their length fields, so one bad length would send it
// outside the packet. Where a header is found, its data must also end within the bytes held.
TEST_P(ObxMalformedTest, WalkStopsAtLengthsThatLeaveTheirContainer) {
  const MalformedCase& c = GetParam();
  obx_pkt* p = Received(OBX_PUT_REQ_EVT, c.pkt);
  EXPECT_EQ(OBX_CheckHdr(p, c.id) != nullptr, c.found);
  const uint8_t* d = nullptr;
  uint16_t l = 0;
  // Only ids of the byte-string form can be read with OBX_ReadByteStrHdr.
  if (c.found && (c.id & 0xC0) == 0x40) {
    ASSERT_TRUE(OBX_ReadByteStrHdr(p, c.id, &d, &l, 0));
    EXPECT_LE(d + l, obx_pkt_start(p) + p->len);
  }
}

// In an 8-byte packet a header at offset 3 may be 5 bytes long: 3 + 5 = 8 is found, 3 + 9 = 12 is
// not. Lengths of 2 and 0 are below the framing's own 3 bytes and end the walk, so the valid body
// behind them is not reached. A packet length field of 0x1000 does not widen the limit: with 8
// bytes held, a 5-byte header is found and a 6-byte one is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ObxMalformedTest,
    ::testing::Values(
        MalformedCase{"HeaderPastPacket", {0x02, 0x00, 0x08, 0x48, 0x00, 0x09, 'a', 'b'}, 0x48, false},
        MalformedCase{"HeaderEndsAtPacket", {0x02, 0x00, 0x08, 0x48, 0x00, 0x05, 'a', 'b'}, 0x48, true},
        MalformedCase{"UnicodeShorterThanFraming", {0x02, 0x00, 0x0A, 0x01, 0x00, 0x02, 0x48, 0x00, 0x04, 'z'}, 0x48, false},
        MalformedCase{"ZeroLengthEndsWalk", {0x02, 0x00, 0x0A, 0x42, 0x00, 0x00, 0x48, 0x00, 0x04, 'z'}, 0x48, false},
        MalformedCase{"LengthFieldBeyondBuffer", {0x02, 0x10, 0x00, 0x48, 0x00, 0x05, 'a', 'b'}, 0x48, true},
        MalformedCase{"LengthFieldBeyondBufferCutsHeader", {0x02, 0x10, 0x00, 0x48, 0x00, 0x06, 'a', 'b'}, 0x48, false},
        MalformedCase{"FourByteCutByEnd", {0x02, 0x00, 0x06, 0xCB, 0x00, 0x00}, 0xCB, false},
        MalformedCase{"ShortPrefixOnly", {0x02, 0x00}, 0x48, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ObxHdrTest, TripletItemsBoundedByTheirHeader) {
  // Challenge: nonce item of 16 bytes, then an item claiming 9 bytes of which 2 remain.
  Bytes pkt = {0xC1, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x4D, 0x00, 0x19, 0x00, 0x10};
  for (int i = 0; i < 16; ++i) pkt.push_back(static_cast<uint8_t>('0' + i % 10));
  pkt.insert(pkt.end(), {0x02, 0x09, 0x00, 'r'});
  // The length is patched once the packet is complete: 7 + 25 = 32 bytes.
  pkt[2] = static_cast<uint8_t>(pkt.size());
  obx_pkt* p = Received(OBX_CONNECT_RSP_EVT, pkt);
  obx_triplet t[3];
  uint8_t n = 3;
  ASSERT_TRUE(OBX_ReadTriplet(p, OBX_HI_CHALLENGE, t, &n));
  // The second item claims more than its header still holds, so the reading stops there and only
  // the nonce is returned.
  ASSERT_EQ(n, 1);
  EXPECT_EQ(t[0].tag, 0);
  EXPECT_EQ(t[0].len, 16);
  // n is the capacity on entry. With none the call still succeeds, since the header is there; for
  // a header that is absent it fails and sets n to 0.
  n = 0;
  ASSERT_TRUE(OBX_ReadTriplet(p, OBX_HI_CHALLENGE, t, &n));
  EXPECT_EQ(n, 0);
  n = 3;
  EXPECT_FALSE(OBX_ReadTriplet(p, OBX_HI_AUTH_RSP, t, &n));
  EXPECT_EQ(n, 0);
}

TEST_F(ObxHdrTest, WrittenHeadersReadBack) {
  obx_pkt* p = Building(237);
  const uint8_t target[] = {1, 2, 3};
  ASSERT_TRUE(OBX_AddTargetHdr(p, target, 3));
  // The first character lies above U+FFFF and needs two 16-bit units, so this also checks that a
  // surrogate pair survives the way out and back.
  ASSERT_TRUE(OBX_AddUtf8NameHdr(p, "\xF0\x9F\x98\x80.txt"));
  ASSERT_TRUE(OBX_AddUtf8DescrHdr(p, "d"));
  ASSERT_TRUE(OBX_AddBodyHdr(p, reinterpret_cast<const uint8_t*>("data"), 4, true));
  ASSERT_TRUE(OBX_Add4ByteHdr(p, OBX_HI_CONN_ID, 0xDEADBEEF));
  // Prefix as a PUT request and read as received.
  p->offset = static_cast<uint16_t>(p->offset - 3);
  p->len = static_cast<uint16_t>(p->len + 3);
  obx_pkt_start(p)[0] = 0x82;
  obx_adjust_packet_len(p);
  // The readers take the start of the headers from the event: offset 3 for a PUT, 7 for a CONNECT.
  p->event = OBX_PUT_REQ_EVT;
  EXPECT_EQ(OBX_ReadNumHdrs(p, nullptr), 5);
  char name[32];
  ASSERT_TRUE(OBX_ReadUtf8NameHdr(p, name, sizeof name));
  EXPECT_STREQ(name, "\xF0\x9F\x98\x80.txt");
  uint32_t cid = 0;
  ASSERT_TRUE(OBX_Read4ByteHdr(p, OBX_HI_CONN_ID, &cid));
  EXPECT_EQ(cid, 0xDEADBEEF);
  const uint8_t* b = nullptr;
  uint16_t bl = 0;
  bool end = false;
  EXPECT_EQ(OBX_ReadBodyHdr(p, &b, &bl, &end), 1);
  EXPECT_TRUE(end);
  EXPECT_EQ(bl, 4);
  // Fed one byte short at a time, the walk never finds a header beyond the bytes held.
  const uint16_t whole = p->len;
  // The Connection Id is the last header, so each shortened length cuts into it or removes it. The
  // length field inside the packet still gives the full size, so only len can stop the walk.
  for (uint16_t l = 0; l < whole; ++l) {
    p->len = l;
    const uint8_t* h = OBX_CheckHdr(p, OBX_HI_CONN_ID);
    if (h) {
      EXPECT_LE(h + 5, obx_pkt_start(p) + l);
    }
  }
  p->len = whole;
}

TEST_F(ObxHdrTest, EmptyNameWhenNoText) {
  obx_pkt* p = Building(10);
  // A null name writes an empty Name header, just the 3 framing bytes, whereas a null description
  // is refused.
  ASSERT_TRUE(OBX_AddUtf8NameHdr(p, nullptr));
  EXPECT_EQ(Content(p), (Bytes{0x01, 0x00, 0x03}));
  EXPECT_FALSE(OBX_AddUtf8DescrHdr(p, nullptr));
}

TEST_F(ObxHdrTest, HdrInitSizesForTheMtu) {
  // Both calls end with 255 - 18 = 237 bytes of room, so asking for 1712 with handle 0 does not
  // raise the limit. These packets are not in taken_, so the test frees them itself.
  obx_pkt* p = OBX_HdrInit(0, 1712);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->offset, OBX_HDR_OFFSET);
  EXPECT_EQ(p->len, 0);
  EXPECT_EQ(p->layer_specific, 255 - 18);
  GKI_freebuf(p);
  p = OBX_HdrInit(0, 0);  // below 8: the full MTU
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->layer_specific, 255 - 18);
  GKI_freebuf(p);
}

struct OffsetCase {
  Bytes value;
  uint32_t want;
};

// The value is read big-endian, and only if it is 4 or 8 bytes long in this table: the values of 6
// and 2 bytes give 0 although they are not zero themselves.
TEST(ObxObjOffset, TableOfValues) {
  const OffsetCase cases[] = {
      {{0, 0, 0, 0, 0, 0, 1, 0}, 256},
      {{0, 1, 0, 0, 0, 0}, 0},
      {{1, 0}, 0},
      {{0x12, 0x34, 0x56, 0x78}, 0x12345678},
  };
  for (const auto& c : cases) {
    obx_triplet t[2] = {{1, 0, nullptr}, {6, static_cast<uint8_t>(c.value.size()), const_cast<uint8_t*>(c.value.data())}};
    EXPECT_EQ(obx_read_obj_offset(t, 2), c.want);
    // The lookup returns the index of the tag, and the number of items when the tag is absent: 1
    // for tag 6, 2 for tag 9.
    EXPECT_EQ(obx_read_triplet(t, 2, 6), 1);
    EXPECT_EQ(obx_read_triplet(t, 2, 9), 2);
  }
}

}  // namespace
