// The printing subsystem's bulk field format: the readers of each field kind
// on literal bytes (an empty string is none, a fixed array of another length
// keeps what fits and reads on after it, a field that runs past the end
// fails the reader), the string writer's cap, and a print request written
// and read back, whole and cut short at every length.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_bulk.h"

namespace {

using namespace btapp_bulk;
using Bytes = std::vector<uint8_t>;

// One input and what reading it must leave behind. ok is the reader's state afterwards and present
// is whether a string came back; they are separate because a zero length gives no string and still
// leaves the reader good, while a cut field gives no string and fails it. text is compared when a
// string is present.
struct StringCase {
  const char* name;
  Bytes in;
  bool ok;
  bool present;
  std::string text;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of StringCase;
// without it a failure would show the parameter as raw bytes.
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class BulkStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(BulkStringTest, ReadsAsTheFieldSays) {
  const StringCase& c = GetParam();
  zml::ByteReader r(c.in.data(), c.in.size());
  const auto s = ExtractBulkString(r);
  EXPECT_EQ(r.ok(), c.ok);
  EXPECT_EQ(s.has_value(), c.present);
  if (s) {
    EXPECT_EQ(*s, c.text);
  }
}

// The length is four bytes, low byte first, and counts the terminating zero: "abc" has length 4.
// HugeLength holds 0xFFFFFFFF, which a bounds check done by 32-bit addition would let through,
// since 4 + 0xFFFFFFFF wraps to 3. The last argument turns the name into the test's name, so names
// must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, BulkStringTest,
    ::testing::Values(
        StringCase{"Empty", {0, 0, 0, 0}, true, false, ""},
        StringCase{"Text", {4, 0, 0, 0, 'a', 'b', 'c', 0}, true, true, "abc"},
        // The last byte stands for the zero whatever it holds.
        StringCase{"LastByteIsTheZero", {3, 0, 0, 0, 'a', 'b', 'c'}, true, true, "ab"},
        StringCase{"RunsPastTheEnd", {9, 0, 0, 0, 'a', 'b', 'c', 0}, false, false, ""},
        StringCase{"HugeLength", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, false, false, ""},
        StringCase{"LengthCut", {4, 0}, false, false, ""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(BulkFieldTest, FixedArrayOfAnotherLengthKeepsWhatFitsAndReadsOnAfterIt) {
  // n = 8: eight address bytes, then an int32 7.
  const Bytes in = {8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 7, 0, 0, 0};
  zml::ByteReader r(in.data(), in.size());
  uint8_t bd[6];
  uint32_t found = 0;
  EXPECT_TRUE(ExtractBulkFixedByteArray(r, bd, 6, &found));
  // The count is the one the field states, 8, and not the 6 bytes stored.
  EXPECT_EQ(found, 8u);
  EXPECT_EQ(Bytes(bd, bd + 6), (Bytes{1, 2, 3, 4, 5, 6}));
  // This shows that the two surplus bytes were skipped. Had the reader stopped after the sixth,
  // the integer would start at 7, 8, 7, 0 and come out as 0x00070807.
  EXPECT_EQ(ExtractBulkInt32(r), 7u);
  EXPECT_TRUE(r.ok());
  // A short one zero-fills the rest.
  const Bytes shorter = {2, 0, 0, 0, 9, 9};
  zml::ByteReader r2(shorter.data(), shorter.size());
  // bd still holds 1 to 6 from the first read, so the four zeros expected below must have been
  // written by this call.
  EXPECT_TRUE(ExtractBulkFixedByteArray(r2, bd, 6, &found));
  EXPECT_EQ(Bytes(bd, bd + 6), (Bytes{9, 9, 0, 0, 0, 0}));
}

TEST(BulkFieldTest, Int16FieldTakesFourBytesAndKeepsTheLowHalf) {
  const Bytes in = {0x34, 0x12, 0xAA, 0xBB, 1};
  zml::ByteReader r(in.data(), in.size());
  EXPECT_EQ(ExtractBulkInt16(r), 0x1234);
  // Reading 1 here proves that 0xAA and 0xBB were consumed with the field although they are not in
  // its value.
  EXPECT_EQ(ExtractBulkByte(r), 1);
  EXPECT_TRUE(r.ok());
}

TEST(BulkFieldTest, LongTextIsWrittenAs127CharactersAndTheZero) {
  const std::string name(200, 'n');
  uint8_t buf[256];
  zml::ByteWriter w(buf, sizeof(buf));
  AppendStructString(w, name.c_str());
  AppendStructString(w, nullptr);
  ASSERT_TRUE(w.ok());
  // A length word, 127 characters with their zero, then the length word of the null string, which
  // has no text after it: 136 bytes.
  ASSERT_EQ(w.written(), 4u + 128u + 4u);
  EXPECT_EQ(buf[0] | buf[1] << 8, 128);
  EXPECT_EQ(buf[4 + 126], 'n');
  EXPECT_EQ(buf[4 + 127], 0);
  EXPECT_EQ(Bytes(buf + 132, buf + 136), (Bytes{0, 0, 0, 0}));
}

// The request as the printing adapter reads it.
bool ReadPrint(const Bytes& in, PrintRequest* q) {
  // The fields carry no tags, so these calls must keep the order in which WritePrintRequest writes
  // them. Nothing is checked between them: a failure has to stick in the reader until the ok() at
  // the end.
  zml::ByteReader r(in.data(), in.size());
  uint32_t found = 0;
  ExtractBulkFixedByteArray(r, q->bd_addr, 6, &found);
  q->services = ExtractBulkInt32(r);
  q->format = ExtractBulkByte(r);
  q->mime = ExtractBulkString(r);
  q->path = ExtractBulkString(r);
  q->unused = ExtractBulkInt32(r);
  bta_pr_bi_params bi{};
  bta_pr_bp_params bp{};
  // The extractor's result says whether the record was there; an absent one leaves the optional
  // empty instead of holding a zeroed record.
  if (ExtractBulkBipParameters(r, &bi)) q->bi = bi;
  if (ExtractBulkBppParameters(r, &bp)) q->bp = bp;
  return r.ok();
}

Bytes Write(const PrintRequest& q) {
  // Room to spare for the requests built here (the full one takes 144 bytes); the buffer is then
  // trimmed to what was written, so that its size can be checked and its end is the true end of
  // the request.
  Bytes out(1024);
  zml::ByteWriter w(out.data(), out.size());
  WritePrintRequest(w, q);
  EXPECT_TRUE(w.ok());
  out.resize(w.written());
  return out;
}

// Both strings and both records are set, so cutting this request short reaches each kind of field.
// Tests that need something absent reset it on their own copy.
PrintRequest Full() {
  PrintRequest q;
  const uint8_t a[6] = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
  std::memcpy(q.bd_addr, a, 6);
  q.services = 0x3080;
  q.format = BTA_PR_IMAGE_FMT;
  q.mime = "image/jpeg";
  q.path = "/mnt/sdcard/photo.jpg";
  bta_pr_bi_params bi{};
  bi.desc.size = 40000;
  bi.desc.width = 640;
  bi.desc.height = 480;
  std::strcpy(bi.desc.encoding, "JPEG");
  q.bi = bi;
  bta_pr_bp_params bp{};
  bp.copies = 2;
  bp.number_up = 1;
  std::strcpy(bp.media_size, "na_index-4x6_4x6in");
  bp.media_type = 3;
  bp.orientation = 16;
  bp.sides = 16;
  bp.quality = 32;
  q.bp = bp;
  return q;
}

TEST(BulkPrintTest, RequestReadsBackAsWritten) {
  const Bytes in = Write(Full());
  // 10 address, 4 mask, 1 format, 4+11 MIME, 4+22 path, 4 unused, 4+24 image, 4+52 job.
  EXPECT_EQ(in.size(), 10u + 4 + 1 + 15 + 26 + 4 + 28 + 56);
  PrintRequest q;
  ASSERT_TRUE(ReadPrint(in, &q));
  EXPECT_EQ(Bytes(q.bd_addr, q.bd_addr + 6), (Bytes{0x00, 0xAA, 0x01, 0x01, 0x00, 0x42}));
  EXPECT_EQ(q.services, 0x3080u);
  EXPECT_EQ(q.format, BTA_PR_IMAGE_FMT);
  EXPECT_EQ(q.mime.value_or(""), "image/jpeg");
  EXPECT_EQ(q.path.value_or(""), "/mnt/sdcard/photo.jpg");
  // The lines below dereference both records, so the test must stop here if either is missing.
  ASSERT_TRUE(q.bi && q.bp);
  EXPECT_EQ(q.bi->desc.size, 40000u);
  EXPECT_EQ(q.bi->desc.width, 640);
  EXPECT_EQ(q.bi->desc.height, 480);
  EXPECT_STREQ(q.bi->desc.encoding, "JPEG");
  EXPECT_EQ(q.bp->copies, 2u);
  EXPECT_STREQ(q.bp->media_size, "na_index-4x6_4x6in");
  EXPECT_EQ(q.bp->media_type, 3);
  EXPECT_EQ(q.bp->quality, 32);
}

TEST(BulkPrintTest, AbsentRecordsAndStringsStayAbsent) {
  PrintRequest w = Full();
  w.mime.reset();
  w.bi.reset();
  w.bp.reset();
  PrintRequest q;
  ASSERT_TRUE(ReadPrint(Write(w), &q));
  EXPECT_FALSE(q.mime);
  EXPECT_FALSE(q.bi);
  EXPECT_FALSE(q.bp);
  // The path follows the absent MIME string, so reading it correctly shows that an absent string
  // still takes up its place in the request.
  EXPECT_EQ(q.path.value_or(""), "/mnt/sdcard/photo.jpg");
}

TEST(BulkPrintTest, RequestCutShortAnywhereFailsTheReader) {
  const Bytes whole = Write(Full());
  // The whole length is left out because that read succeeds. The last cut, at 143 of 144 bytes,
  // takes a single byte from the job record and must still fail.
  for (size_t n = 0; n < whole.size(); ++n) {
    PrintRequest q;
    EXPECT_FALSE(ReadPrint(Bytes(whole.begin(), whole.begin() + n), &q)) << "cut at " << n;
  }
}


// The event records toward the framework: the authentication record with
// the challenge text after it, the capabilities record whose pointer slots
// say only what follows, the printer-attribute record with its texts and
// lists; each read back as written, and cut short anywhere the reader fails.
Bytes AuthEvent() {
  Bytes buf(512);
  zml::ByteWriter w(buf.data(), buf.size());
  AuthRecord a;
  // Must match the text passed below, which goes in as a bare pointer: "desk", the escape
  // character and "[2J4" make 4 + 1 + 4 = 9 bytes, without a terminating zero.
  a.text_len = 9;
  a.charset = 0;
  a.userid_required = 1;
  WriteAuthRecord(w, a, reinterpret_cast<const uint8_t*>("desk\x1b[2J4"));
  buf.resize(w.written());
  return buf;
}

TEST(BulkEventTest, AuthRecordCarriesTheChallengeTextAndOptions) {
  const Bytes ev = AuthEvent();
  ASSERT_EQ(ev.size(), kEvtRecordSize + 9);
  // No address anywhere: the pointer slot is zero.
  EXPECT_EQ(ev[0] | ev[1] | ev[2] | ev[3], 0);
  zml::ByteReader r(ev.data(), ev.size());
  AuthRecord a;
  std::string text;
  ASSERT_TRUE(ReadAuthRecord(r, &a, &text));
  EXPECT_EQ(a.text_len, 9);
  EXPECT_EQ(a.userid_required, 1);
  EXPECT_EQ(text, "desk\x1b[2J4");
  // The record keeps the raw escape character, as the line above shows; it becomes a question mark
  // when the text is prepared for display.
  EXPECT_EQ(AuthRealmText(a, text), "desk?[2J4");
  for (size_t n = 0; n < ev.size(); ++n) {
    zml::ByteReader cut(ev.data(), n);
    EXPECT_FALSE(ReadAuthRecord(cut, &a, &text)) << n;
  }
}

TEST(BulkEventTest, UnicodeRealmIsShownByItsAsciiCharacters) {
  AuthRecord a;
  a.charset = 0xFF;
  // Seven two-byte characters, high byte first: d, e, s, k, 0x0007, 0x0410 and zero. The explicit
  // 14 is needed because a string built from the literal alone would end at its leading zero byte.
  const std::string text("\0d\0e\0s\0k\0\x07\x04\x10\0\0", 14);
  // A control character, a non-ASCII character, then the terminating zero.
  EXPECT_EQ(AuthRealmText(a, text), "desk??");
}

TEST(BulkEventTest, CapabilitiesWithTheirPrinterAttributesReadBack) {
  Bytes buf(4096);
  zml::ByteWriter w(buf.data(), buf.size());
  CapsRecord c;
  c.services = 0x1000;
  c.bp_formats = 0x40;
  c.has_bp = true;
  WriteCapsRecord(w, c);
  BpAttrRecord a;
  a.max_copies = 9;
  a.num_media = 2;
  a.media_types[0] = 0x2000001;
  a.char_rep[0] = 0x7F;
  a.id1284_len = 5;
  std::memcpy(a.id1284, "MFG:Z", 5);
  a.has_name = true;
  a.media_type[1] = 26;
  a.media_has_size[1] = true;
  a.state = 1;
  a.orientations = 0x30;
  a.enhanced = 1;
  a.has_list[0] = true;
  a.has_list[2] = true;
  const size_t at = w.written();
  WriteBpAttrRecord(w, a);
  ASSERT_EQ(w.written() - at, kBpAttrSize);
  // Eight media size strings, one per slot, with a zero length where there is none; the text at
  // index 1 goes with media_has_size[1] above. Leaving out the empty ones would shift the name and
  // the lists after them.
  for (int i = 0; i < 8; ++i) AppendStructString(w, i == 1 ? "na_index-4x6_4x6in" : nullptr);
  AppendStructString(w, "zml printer");
  AppendStructString(w, nullptr);
  for (const char* t : {"text/plain", "image/jpeg"}) {
    // The first word of an entry says whether another follows: 1 before text/plain, 0 before
    // image/jpeg, which ends the list.
    w.le32(std::strcmp(t, "text/plain") == 0 ? 1 : 0);
    w.le32(1);
    AppendStructString(w, t);
  }
  // List 2 comes straight after list 0, as has_list[1] is unset and an absent list takes no bytes.
  w.le32(0);
  w.le32(1);
  AppendStructString(w, "image/gif");
  buf.resize(w.written());

  // Reads the event back in the order written above. It also fails on leftover bytes, so a reader
  // that takes too few is caught as well as one that runs past the end.
  auto read_all = [](const Bytes& b, BpAttrRecord* got, std::vector<std::string>* names,
                     std::vector<std::string> lists[3]) {
    zml::ByteReader r(b.data(), b.size());
    CapsRecord cr;
    if (!ReadCapsRecord(r, &cr) || !cr.has_bp || cr.has_bi) return false;
    if (!ReadBpAttrRecord(r, got)) return false;
    names->clear();
    for (int i = 0; i < 10; ++i) {
      const auto t = ExtractBulkString(r);
      // The dash marks an absent string and keeps the positions: 0 to 7 are the media sizes, 8 the
      // name, 9 the null string after it.
      names->push_back(t ? *t : "-");
    }
    for (int i = 0; i < 3; ++i)
      if (got->has_list[i] && !ReadAttrList(r, &lists[i])) return false;
    return r.ok() && r.remaining() == 0;
  };
  BpAttrRecord got;
  std::vector<std::string> names, lists[3];
  ASSERT_TRUE(read_all(buf, &got, &names, lists));
  EXPECT_EQ(got.max_copies, 9u);
  EXPECT_EQ(got.num_media, 2u);
  EXPECT_EQ(got.media_types[0], 0x2000001u);
  EXPECT_EQ(got.char_rep[0], 0x7F);
  EXPECT_EQ(std::string(got.id1284), "MFG:Z");
  EXPECT_EQ(got.media_type[1], 26u);
  EXPECT_TRUE(got.media_has_size[1]);
  EXPECT_FALSE(got.media_has_size[0]);
  EXPECT_EQ(got.state, 1);
  EXPECT_EQ(got.orientations, 0x30);
  EXPECT_EQ(got.enhanced, 1);
  EXPECT_EQ(names[1], "na_index-4x6_4x6in");
  EXPECT_EQ(names[8], "zml printer");
  EXPECT_EQ(names[9], "-");
  EXPECT_EQ(lists[0], (std::vector<std::string>{"text/plain", "image/jpeg"}));
  EXPECT_TRUE(lists[1].empty());
  EXPECT_EQ(lists[2], (std::vector<std::string>{"image/gif"}));
  // The outputs are reused from cut to cut and may be partly filled; the return value is what
  // counts here.
  for (size_t n = 0; n < buf.size(); ++n) {
    Bytes cut(buf.begin(), buf.begin() + static_cast<long>(n));
    EXPECT_FALSE(read_all(cut, &got, &names, lists)) << n;
  }
}

TEST(BulkEventTest, A1284IdClaimingMoreThanItsRoomIsCutToIt) {
  Bytes rec(kBpAttrSize, 0);
  rec[52] = 0xFF;  // length 0xFFFF
  rec[53] = 0xFF;
  // One byte more than the room, so the byte after the last one kept is not zero in the input. The
  // strlen check below then passes only if the reader ends the text itself.
  std::memset(rec.data() + 54, 'x', kBp1284Max + 1);
  zml::ByteReader r(rec.data(), rec.size());
  BpAttrRecord a;
  ASSERT_TRUE(ReadBpAttrRecord(r, &a));
  EXPECT_EQ(a.id1284_len, kBp1284Max);
  EXPECT_EQ(std::strlen(a.id1284), kBp1284Max);
}

TEST(BulkEventTest, PeerTextLosesItsControlCharacters) {
  // The literal is split because "\x7fd" would be read as a single hex escape. Its 9 bytes include
  // the terminating zero, which ends the text and is not replaced: 8 characters come out.
  EXPECT_EQ(PrintableText("a\tb\nc\x7f" "d\x1b", 9), "a?b?c?d?");
  EXPECT_EQ(PrintableText("abc\0def", 7), "abc");
  // Bytes from 0x80 up are kept, so UTF-8 text survives.
  EXPECT_EQ(PrintableText("caf\xc3\xa9", 5), "caf\xc3\xa9");
  EXPECT_EQ(PrintableText(nullptr, 4), "");
}

}  // namespace
