// vCard formatter: the lines each kind of record builds in 2.1 and 3.0, the
// buffer bound, the filter, parsing of cards written the way the vCard 2.1
// document and RFC 2426 show them, cards that round-trip, and the checked
// property lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/op/bta_op_vcard.h"

namespace {

// A record over a string that outlives it.
bta_op_card_prop Prop(uint16_t name, const char* value, uint32_t params = 0, const char* raw = nullptr) {
  // Value-initialisation zeroes the fields that are not set below, so no test depends on stack
  // contents.
  bta_op_card_prop p{};
  p.name = name;
  // The record's pointers are not const, hence the casts. The tests pass string literals, which
  // must not be written to, so a function that changed a value in place would be undefined
  // behaviour here.
  p.p_data = reinterpret_cast<uint8_t*>(const_cast<char*>(value));
  // The length comes from strlen, so a test value cannot contain a zero byte, and it has to stay
  // below 65536 to survive the narrowing to 16 bits.
  p.len = static_cast<uint16_t>(std::strlen(value));
  p.parameters = params;
  p.p_param = reinterpret_cast<uint8_t*>(const_cast<char*>(raw));
  // Without raw parameters the record carries a null pointer and length 0. Calling strlen on the
  // null pointer would be undefined, so it is tested first.
  p.param_len = raw ? static_cast<uint16_t>(std::strlen(raw)) : 0;
  return p;
}

// Builds a card in a buffer of cap bytes and returns just the bytes reported as written. The
// length argument works both ways: it goes in as the capacity and comes back as the card's size.
// The count is passed as uint8_t, so a test can give at most 255 records.
std::string Build(uint8_t version, const std::vector<bta_op_card_prop>& props, uint8_t* res = nullptr,
                  uint16_t cap = 1024) {
  // Eight bytes beyond the stated capacity are filled with a marker. They belong to the vector, so
  // a small overrun shows up as a changed marker below instead of corrupting the heap.
  std::vector<uint8_t> out(cap + 8, 0xEE);
  uint16_t len = cap;
  const uint8_t r = BTA_OpBuildCard(out.data(), &len, version, props.data(), static_cast<uint8_t>(props.size()));
  if (res) *res = r;
  for (size_t i = cap; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "byte written past the capacity";
  EXPECT_LE(len, cap);
  return std::string(reinterpret_cast<char*>(out.data()), len);
}

// Each begin string is 26 bytes (13 for BEGIN, 13 for VERSION) and the end string is 11. An empty
// card therefore takes 37 bytes, the number the capacity tests are built around.
const std::string kBegin21 = "BEGIN:VCARD\r\nVERSION:2.1\r\n";
const std::string kBegin30 = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
const std::string kEnd = "END:VCARD\r\n";

class VcardFilterGuard : public ::testing::Test {
 protected:
  // The filter mask stays set after the call that sets it, so a test that left one behind would
  // make later tests lose properties. TearDown also runs when a test stops at a failed assertion.
  void TearDown() override { BTA_OpSetCardPropFilterMask(0); }
};

// Version argument 1 writes a 2.1 card and 2 writes a 3.0 card. The second call offers exactly 37
// bytes, which must be enough for a card without properties.
TEST(VcardBuild, NoRecordsGiveBeginAndEndOnly) {
  uint8_t res = 9;
  EXPECT_EQ(Build(1, {}, &res), kBegin21 + kEnd);
  EXPECT_EQ(res, BTA_OP_OK);
  EXPECT_EQ(Build(2, {}, &res, 37), kBegin30 + kEnd);
  EXPECT_EQ(res, BTA_OP_OK);
}

// One record with the line expected from it in each version. A line that is not written is no
// error: the card is still complete and the result is still BTA_OP_OK.
struct LineCase {
  const char* what;
  bta_op_card_prop prop;
  const char* line21;  // null: the line is not written
  const char* line30;
};

TEST(VcardBuild, LinesOfEachVersion) {
  // The versions differ mainly in how types are written: HOME and CELL give ";HOME;CELL" in 2.1
  // but one list, ";TYPE=HOME,CELL", in 3.0. Where the 3.0 entry is null the whole record is
  // missing from that card, not just its encoding or charset, so no value appears without the
  // parameter needed to read it. Raw parameters are written when the parameter word is zero and
  // ignored when it names a type.
  const LineCase cases[] = {
      {"plain", Prop(BTA_OP_VCARD_FN, "Alice Smith"), "FN:Alice Smith\r\n", "FN:Alice Smith\r\n"},
      {"quoted-printable UTF-8: encoding before charset; none in 3.0",
       Prop(BTA_OP_VCARD_NOTE, "caf=C3=A9", BTA_OP_ENC_QUOTED_PRINTABLE | BTA_OP_CHAR_UTF_8),
       "NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:caf=C3=A9\r\n", nullptr},
      {"charset alone is dropped by 3.0", Prop(BTA_OP_VCARD_N, "Dupont;Jean", BTA_OP_CHAR_ISO_8859_1),
       "N;CHARSET=ISO-8859-1:Dupont;Jean\r\n", nullptr},
      {"TEL HOME and CELL", Prop(BTA_OP_VCARD_TEL, "+1-555-0100", BTA_OP_TEL_HOME | BTA_OP_TEL_CELL),
       "TEL;HOME;CELL:+1-555-0100\r\n", "TEL;TYPE=HOME,CELL:+1-555-0100\r\n"},
      {"ADR WORK", Prop(BTA_OP_VCARD_ADR, ";;1 Main St;Town;;12345;", BTA_OP_ADR_WORK),
       "ADR;WORK:;;1 Main St;Town;;12345;\r\n", "ADR;TYPE=WORK:;;1 Main St;Town;;12345;\r\n"},
      {"PHOTO JPEG, encoding b", Prop(BTA_OP_VCARD_PHOTO, "/9j/4AAQ", BTA_OP_ENC_B | BTA_OP_PHOTO_JPEG),
       "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQ\r\n", "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQ\r\n"},
      {"PHOTO VALUE=URI and JPEG: only the URI",
       Prop(BTA_OP_VCARD_PHOTO, "http://x/a.jpg", BTA_OP_MEDIA_VALUE_URI | BTA_OP_PHOTO_JPEG),
       "PHOTO;VALUE=URI:http://x/a.jpg\r\n", "PHOTO;VALUE=URI:http://x/a.jpg\r\n"},
      {"SOUND BASE64 WAVE: no BASE64 in 3.0", Prop(BTA_OP_VCARD_SOUND, "UklG", BTA_OP_ENC_BASE64 | BTA_OP_SOUND_WAVE),
       "SOUND;ENCODING=BASE64;TYPE=WAVE:UklG\r\n", nullptr},
      {"call record", Prop(BTA_OP_VCARD_CALL, "MISSED:20050320T100000"),
       "X-IRMC-CALL-DATETIME;MISSED:20050320T100000\r\n", "X-IRMC-CALL-DATETIME;MISSED:20050320T100000\r\n"},
      {"raw parameters", Prop(BTA_OP_VCARD_N, "Doe;John", 0, "LANGUAGE=en"), "N;LANGUAGE=en:Doe;John\r\n",
       "N;LANGUAGE=en:Doe;John\r\n"},
      {"raw parameters give way to a parameter word",
       Prop(BTA_OP_VCARD_EMAIL, "a@b.c", BTA_OP_EMAIL_INTERNET, "X-IGNORED"), "EMAIL;INTERNET:a@b.c\r\n",
       "EMAIL;TYPE=INTERNET:a@b.c\r\n"},
      {"undefined encoding and charset indexes count as none", Prop(BTA_OP_VCARD_ORG, "ACME", 7 | BTA_OP_CHARSET(31)),
       "ORG:ACME\r\n", "ORG:ACME\r\n"},
  };
  for (const LineCase& c : cases) {
    for (uint8_t version : {uint8_t(1), uint8_t(2)}) {
      const char* line = version == 1 ? c.line21 : c.line30;
      uint8_t res = 9;
      const std::string card = Build(version, {c.prop}, &res);
      EXPECT_EQ(res, BTA_OP_OK) << c.what;
      // A null line adds nothing, so the expected card is then the begin and end strings alone.
      // Comparing the whole card also catches stray bytes around the line.
      EXPECT_EQ(card, (version == 1 ? kBegin21 : kBegin30) + (line ? line : "") + kEnd)
          << c.what << " version " << int(version);
    }
  }
}

TEST_F(VcardFilterGuard, FilterKeepsOnlyTheSelectedProperties) {
  // These two bits let FN and N through, while TEL and EMAIL are dropped. The kept lines stay in
  // the order of the records, not in the order of the bits.
  BTA_OpSetCardPropFilterMask((1u << 1) | (1u << 2));
  const std::string card = Build(1, {Prop(BTA_OP_VCARD_FN, "A B"), Prop(BTA_OP_VCARD_TEL, "1"),
                                     Prop(BTA_OP_VCARD_N, "B;A"), Prop(BTA_OP_VCARD_EMAIL, "a@b")});
  EXPECT_EQ(card, kBegin21 + "FN:A B\r\nN:B;A\r\n" + kEnd);
  // A mask of 0 means no filtering, not that everything is filtered out, so TEL has to come back.
  BTA_OpSetCardPropFilterMask(0);
  EXPECT_NE(Build(1, {Prop(BTA_OP_VCARD_TEL, "1")}).find("TEL:1"), std::string::npos);
}

// Failures come in two kinds. A bad version or a buffer that is too small yields length 0, while a
// bad record yields a closed card holding the lines before it. A caller therefore cannot take
// BTA_OP_FAIL to mean that nothing was written.
TEST(VcardBuild, FailuresKeepACompleteCard) {
  uint8_t res = 0;
  // Unknown version: nothing.
  EXPECT_EQ(Build(3, {Prop(BTA_OP_VCARD_FN, "x")}, &res), "");
  EXPECT_EQ(res, BTA_OP_FAIL);
  // Below the minimum: nothing.
  EXPECT_EQ(Build(1, {}, &res, 36), "");
  EXPECT_EQ(res, BTA_OP_MEM);
  // A record without a property ends the card there.
  for (uint16_t bad : {uint16_t(0), uint16_t(16)}) {
    EXPECT_EQ(Build(1, {Prop(BTA_OP_VCARD_FN, "x"), Prop(bad, "y"), Prop(BTA_OP_VCARD_N, "z")}, &res),
              kBegin21 + "FN:x\r\n" + kEnd);
    EXPECT_EQ(res, BTA_OP_FAIL);
  }
}

// Tries every capacity from the empty card up to beyond the full one. The five lines add 111 bytes
// in version 2.1 and 116 in 3.0, so the full cards need 148 and 153 bytes, and the last capacity,
// 177, covers both.
TEST(VcardBuild, LinesThatDoNotFitAreLeftOutAndTheCardClosed) {
  const std::vector<bta_op_card_prop> props = {
      Prop(BTA_OP_VCARD_FN, "Alice Smith"), Prop(BTA_OP_VCARD_TEL, "+1-555", BTA_OP_TEL_CELL | BTA_OP_TEL_PREF),
      Prop(BTA_OP_VCARD_PHOTO, "/9j/", BTA_OP_ENC_B | BTA_OP_PHOTO_JPEG),
      Prop(BTA_OP_VCARD_SOUND, "http://a", BTA_OP_MEDIA_VALUE_URL), Prop(BTA_OP_VCARD_NOTE, "n", 0, "X-A=1")};
  struct Version {
    uint8_t version;
    std::string begin;
    std::vector<std::string> lines;
  };
  const Version versions[] = {
      {1, kBegin21,
       {"FN:Alice Smith\r\n", "TEL;PREF;CELL:+1-555\r\n", "PHOTO;ENCODING=b;TYPE=JPEG:/9j/\r\n",
        "SOUND;VALUE=URL:http://a\r\n", "NOTE;X-A=1:n\r\n"}},
      {2, kBegin30,
       {"FN:Alice Smith\r\n", "TEL;TYPE=PREF,CELL:+1-555\r\n", "PHOTO;ENCODING=b;TYPE=JPEG:/9j/\r\n",
        "SOUND;VALUE=URL:http://a\r\n", "NOTE;X-A=1:n\r\n"}},
  };
  for (const Version& v : versions) {
    for (uint16_t cap = 37; cap <= 37 + 140; ++cap) {
      uint8_t res = 9;
      const std::string card = Build(v.version, props, &res, cap);
      std::string expect = v.begin;
      // The count starts at 37, not 26, because room for the END line has to be kept back before
      // any property is written. With capacity 53 the 16-byte FN line just fits (37 + 16); with 52
      // it is left out.
      size_t used = 37;
      bool all = true;
      for (const std::string& l : v.lines) {
        // The first line that does not fit ends the card, even if a later, shorter one would. In
        // version 2.1 with capacity 101, FN and TEL bring the count to 75; PHOTO needs 108, and
        // SOUND is left out too although 75 + 26 is exactly 101.
        if (used + l.size() > cap) {
          all = false;
          break;
        }
        expect += l;
        used += l.size();
      }
      // The END line is expected at every capacity, so a card cut for lack of room can still be
      // parsed.
      expect += kEnd;
      EXPECT_EQ(card, expect) << "version " << int(v.version) << " capacity " << cap;
      EXPECT_EQ(res, all ? BTA_OP_OK : BTA_OP_MEM) << "version " << int(v.version) << " capacity " << cap;
    }
  }
}

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

struct Parsed {
  // Holds copies of a parsed record's contents. The records themselves point into the card's
  // buffer, which is gone once Parse returns.
  uint16_t name;
  uint32_t params;
  std::string value;
  // Empty both for a null parameter pointer and for a span of length 0, so a comparison does not
  // tell these apart.
  std::string raw;
  bool operator==(const Parsed& o) const {
    return name == o.name && params == o.params && value == o.value && raw == o.raw;
  }
};

// Lets gtest print the records of a failed comparison in readable form. The parameter word is
// shown in hex because it is a set of bit fields, and the stream is put back to decimal for
// whatever is printed next.
std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  return os << "{" << p.name << ", 0x" << std::hex << p.params << std::dec << ", \"" << p.value << "\", \"" << p.raw
            << "\"}";
}

// Runs the parser and returns the records as comparable copies. The slot count goes in as the size
// of the array and comes back as the number of records filled.
std::vector<Parsed> Parse(const std::string& card, uint8_t* res = nullptr, uint8_t slots = 32) {
  // The card in a buffer of its own exact size: a read past it is caught.
  std::vector<uint8_t> data(card.begin(), card.end());
  std::vector<bta_op_card_prop> props(slots);
  uint8_t n = slots;
  // For an empty card data() may be a null pointer, so the parser has to look at the length before
  // it reads anything.
  const uint8_t r = BTA_OpParseCard(props.data(), &n, data.data(), static_cast<uint16_t>(data.size()));
  if (res) *res = r;
  std::vector<Parsed> out;
  // The loop goes by the returned count and not by the result, so a parser that failed without
  // setting the count to 0 would show up here as a list of zeroed records.
  for (uint8_t i = 0; i < n; ++i) {
    const bta_op_card_prop& p = props[i];
    // Values are not copied by the parser: each one has to lie inside the card. That is why folds
    // and soft line breaks are still present in the expected values.
    EXPECT_GE(p.p_data, data.data());
    EXPECT_LE(p.p_data + p.len, data.data() + data.size());
    out.push_back({p.name, p.parameters, std::string(reinterpret_cast<char*>(p.p_data), p.len),
                   p.p_param ? std::string(reinterpret_cast<char*>(p.p_param), p.param_len) : ""});
  }
  return out;
}

// A card body and its records in file order. Lines that give no record are simply absent from the
// list.
struct ParseCase {
  const char* what;
  std::string body;  // lines between the begin lines and END:VCARD
  std::vector<Parsed> expect;
};

TEST(VcardParse, PropertyLines) {
  // Where a value ends depends on its encoding. After "=" CR LF a quoted-printable value goes on,
  // whatever the order of its parameters, but any other value ends there. Skipped properties need
  // the same care, or the second line of the LABEL case would be taken for an FN property. Raw
  // parameters are one pointer and one length, so the span in the LANGUAGE, CHARSET, X-A case
  // includes the charset between them, although it is also decoded into the parameter word.
  const ParseCase cases[] = {
      {"group prefix and TYPE=CELL", "item1.TEL;TYPE=CELL:+1-555-0199\r\n",
       {{BTA_OP_VCARD_TEL, BTA_OP_TEL_CELL, "+1-555-0199", ""}}},
      {"NOTE is not N", "NOTE:hello\r\n", {{BTA_OP_VCARD_NOTE, 0, "hello", ""}}},
      {"NICKNAME is not N", "NICKNAME:Al\r\n", {{BTA_OP_VCARD_NICKNAME, 0, "Al", ""}}},
      {"TELEX is read as TEL", "TELEX:12345\r\n", {{BTA_OP_VCARD_TEL, 0, "12345", ""}}},
      {"names and parameters in any case", "tel;type=work;Type=Voice:1\r\n",
       {{BTA_OP_VCARD_TEL, BTA_OP_TEL_WORK | BTA_OP_TEL_VOICE, "1", ""}}},
      {"quoted-printable soft breaks stay in the value, encoding first",
       "NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:line one=0D=0A=\r\nline two\r\n",
       {{BTA_OP_VCARD_NOTE, BTA_OP_ENC_QUOTED_PRINTABLE | BTA_OP_CHAR_UTF_8, "line one=0D=0A=\r\nline two", ""}}},
      {"quoted-printable soft breaks stay in the value, charset first",
       "NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:line one=0D=0A=\r\nline two\r\n",
       {{BTA_OP_VCARD_NOTE, BTA_OP_ENC_QUOTED_PRINTABLE | BTA_OP_CHAR_UTF_8, "line one=0D=0A=\r\nline two", ""}}},
      {"'=' before CR LF ends a line that is not quoted-printable", "NOTE:a=\r\nFN:b\r\n",
       {{BTA_OP_VCARD_NOTE, 0, "a=", ""}, {BTA_OP_VCARD_FN, 0, "b", ""}}},
      {"folded line continues the value", "FN:Alice\r\n  Smith\r\n", {{BTA_OP_VCARD_FN, 0, "Alice\r\n  Smith", ""}}},
      {"empty value is not counted", "TITLE:\r\nFN:x\r\n", {{BTA_OP_VCARD_FN, 0, "x", ""}}},
      {"unknown properties and parameters are skipped", "X-FOO:1\r\nLABEL:x\r\nEMAIL;X-BAR;INTERNET:a@b\r\n",
       {{BTA_OP_VCARD_EMAIL, BTA_OP_EMAIL_INTERNET, "a@b", ""}}},
      {"raw parameters of a property without a table", "N;LANGUAGE=fr;X-A=1:Dupont;Jean\r\n",
       {{BTA_OP_VCARD_N, 0, "Dupont;Jean", "LANGUAGE=fr;X-A=1"}}},
      {"raw parameters around a charset read as one span", "N;LANGUAGE=fr;CHARSET=UTF-8;X-A=1:J\r\n",
       {{BTA_OP_VCARD_N, BTA_OP_CHAR_UTF_8, "J", "LANGUAGE=fr;CHARSET=UTF-8;X-A=1"}}},
      {"BASE64 is not b", "PHOTO;ENCODING=BASE64;TYPE=GIF:R0lG\r\n",
       {{BTA_OP_VCARD_PHOTO, BTA_OP_ENC_BASE64 | BTA_OP_PHOTO_GIF, "R0lG", ""}}},
      {"unknown quoted-printable property over two lines is skipped whole",
       "LABEL;ENCODING=QUOTED-PRINTABLE:1 Main St=0D=0A=\r\nFN:not a property\r\nTEL:1\r\n",
       {{BTA_OP_VCARD_TEL, 0, "1", ""}}},
      {"blank line between properties", "PHOTO;ENCODING=BASE64:\r\n AAAA\r\n\r\nTEL:1\r\n",
       {{BTA_OP_VCARD_PHOTO, BTA_OP_ENC_BASE64, "\r\n AAAA", ""}, {BTA_OP_VCARD_TEL, 0, "1", ""}}},
      {"unknown encoding name is no encoding", "N;ENCODING=7BIT:x\r\n", {{BTA_OP_VCARD_N, 0, "x", "ENCODING=7BIT"}}},
  };
  for (const ParseCase& c : cases) {
    uint8_t res = 9;
    // Every body is framed as a 2.1 card and must give BTA_OP_OK, including those with properties
    // the parser does not know.
    EXPECT_EQ(Parse(kBegin21 + c.body + kEnd, &res), c.expect) << c.what;
    EXPECT_EQ(res, BTA_OP_OK) << c.what;
  }
}

TEST(VcardParse, ArrayOfNRecordsReceivesAtMostN) {
  uint8_t res = 9;
  // Four properties meet an array of two. The first two are returned and the result is still
  // BTA_OP_OK, so a full array is the one hint a caller gets that there may have been more.
  const auto got = Parse(kBegin30 + "FN:a\r\nN:b\r\nTEL:1\r\nTEL:2\r\n" + kEnd, &res, 2);
  EXPECT_EQ(res, BTA_OP_OK);
  EXPECT_EQ(got, (std::vector<Parsed>{{BTA_OP_VCARD_FN, 0, "a", ""}, {BTA_OP_VCARD_N, 0, "b", ""}}));
}

TEST(VcardParse, NotAVcard) {
  // Each entry breaks one requirement. The card without its last CR LF is two bytes shorter than
  // an empty card. The one with bare LF line ends is 39 bytes long, so it is its line ends and not
  // its size that get it refused.
  const std::string cases[] = {
      "",
      "BEGIN:VCARD\r\nVERSION:2.1\r\nEND:VCARD",                        // 36 bytes
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n",
      "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:x\r\nEND:VCARD\r\n",
      "BEGIN:VCARD\r\nFN:x\r\nVERSION:3.0\r\nEND:VCARD\r\n",            // version not right after BEGIN
      "BEGIN:VCARD\nVERSION:2.1\nFN:x\nEND:VCARD\n",                     // lines not ended by CR LF
  };
  for (const std::string& c : cases) {
    uint8_t res = 0;
    // An empty list means that the parser set the count to 0, since Parse reads as many records as
    // the count says.
    EXPECT_TRUE(Parse(c, &res).empty()) << c;
    EXPECT_EQ(res, BTA_OP_FAIL) << c;
  }
}

TEST(VcardParse, CardCutShortKeepsTheCompleteLines) {
  // A line is complete once the byte after its CR LF has arrived (that byte
  // tells that no folded continuation follows). At every cut exactly the
  // complete lines are records; a cut-off value never runs to the end of
  // the data.
  struct Line {
    std::string text;
    Parsed record;  // name 0: a line that gives no record
  };
  const Line lines[] = {
      {kBegin21, {0, 0, "", ""}},
      {"FN:Alice\r\n", {BTA_OP_VCARD_FN, 0, "Alice", ""}},
      {"TEL;CELL:+1-555\r\n", {BTA_OP_VCARD_TEL, BTA_OP_TEL_CELL, "+1-555", ""}},
      {"NOTE:a long note\r\n", {BTA_OP_VCARD_NOTE, 0, "a long note", ""}},
      {kEnd, {0, 0, "", ""}},
  };
  std::string card;
  for (const Line& l : lines) card += l.text;
  // The first cut, 37, is one byte past the end of the FN line (26 + 10 = 36), so even the
  // shortest piece gives one record. The last cut is the whole card.
  for (size_t cut = 37; cut <= card.size(); ++cut) {
    std::vector<Parsed> expect;
    size_t line_end = 0;
    for (const Line& l : lines) {
      line_end += l.text.size();
      // The comparison is strict because of the byte needed after CR LF. The TEL line ends at 53:
      // a cut at 53 does not give its record yet, a cut at 54 does.
      if (l.record.name && line_end < cut) expect.push_back(l.record);
    }
    uint8_t res = 9;
    EXPECT_EQ(Parse(card.substr(0, cut), &res), expect) << "cut at " << cut;
    // A missing END line is not an error, so the result alone does not tell a caller that the card
    // was cut short.
    EXPECT_EQ(res, BTA_OP_OK) << "cut at " << cut;
  }
}

// A business card the way the vCard 2.1 document writes them: grouped and
// typed telephone lines, quoted-printable values with soft breaks, a charset
// on a value, a folded base64 photo ended by a blank line.
const char kCard21[] =
    "BEGIN:VCARD\r\n"
    "VERSION:2.1\r\n"
    "N:Meier;Hans;;Dr.;\r\n"
    "FN:Dr. Hans Meier\r\n"
    "ORG:Beispiel GmbH;Entwicklung\r\n"
    "TITLE:Leiter\r\n"
    "TEL;WORK;VOICE;PREF:+49-30-555-0100\r\n"
    "TEL;CELL:+49-170-555-0199\r\n"
    "home.TEL;HOME;FAX:+49-30-555-0101\r\n"
    "ADR;WORK;ENCODING=QUOTED-PRINTABLE;CHARSET=ISO-8859-1:;;Hauptstra=DFe 1=0D=0A=\r\n"
    "Geb=E4ude B;Berlin;;10115;Deutschland\r\n"
    "LABEL;WORK;ENCODING=QUOTED-PRINTABLE:Hauptstra=DFe 1=0D=0A=\r\n"
    "Berlin\r\n"
    "NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Termin: Caf=C3=A9 =\r\n"
    "am Montag\r\n"
    "EMAIL;INTERNET;PREF:hans.meier@example.com\r\n"
    "URL:http://www.example.com/~meier\r\n"
    "BDAY:1970-04-01\r\n"
    "PHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n"
    "    /9j/4AAQSkZJRgABAQEASABIAAD/\r\n"
    "    2wBDAAgGBgcGBQgHBwcJCQgKDBQN\r\n"
    "\r\n"
    "X-IRMC-LUID:0000001A\r\n"
    "REV:20260101T120000Z\r\n"
    "END:VCARD\r\n";

TEST(VcardParse, Version21CardParsesToItsProperties) {
  uint8_t res = 9;
  // LABEL and REV give no record, and neither does the "Berlin" line, which belongs to the skipped
  // LABEL. The group name before "home.TEL" is dropped. The PHOTO value starts with CR LF because
  // its data begins on the folded line after the colon, and it stops before the blank line.
  const std::vector<Parsed> expect = {
      {BTA_OP_VCARD_N, 0, "Meier;Hans;;Dr.;", ""},
      {BTA_OP_VCARD_FN, 0, "Dr. Hans Meier", ""},
      {BTA_OP_VCARD_ORG, 0, "Beispiel GmbH;Entwicklung", ""},
      {BTA_OP_VCARD_TITLE, 0, "Leiter", ""},
      {BTA_OP_VCARD_TEL, BTA_OP_TEL_WORK | BTA_OP_TEL_VOICE | BTA_OP_TEL_PREF, "+49-30-555-0100", ""},
      {BTA_OP_VCARD_TEL, BTA_OP_TEL_CELL, "+49-170-555-0199", ""},
      {BTA_OP_VCARD_TEL, BTA_OP_TEL_HOME | BTA_OP_TEL_FAX, "+49-30-555-0101", ""},
      {BTA_OP_VCARD_ADR, BTA_OP_ADR_WORK | BTA_OP_ENC_QUOTED_PRINTABLE | BTA_OP_CHAR_ISO_8859_1,
       ";;Hauptstra=DFe 1=0D=0A=\r\nGeb=E4ude B;Berlin;;10115;Deutschland", ""},
      {BTA_OP_VCARD_NOTE, BTA_OP_ENC_QUOTED_PRINTABLE | BTA_OP_CHAR_UTF_8, "Termin: Caf=C3=A9 =\r\nam Montag", ""},
      {BTA_OP_VCARD_EMAIL, BTA_OP_EMAIL_INTERNET | BTA_OP_EMAIL_PREF, "hans.meier@example.com", ""},
      {BTA_OP_VCARD_URL, 0, "http://www.example.com/~meier", ""},
      {BTA_OP_VCARD_BDAY, 0, "1970-04-01", ""},
      {BTA_OP_VCARD_PHOTO, BTA_OP_ENC_BASE64 | BTA_OP_PHOTO_JPEG,
       "\r\n    /9j/4AAQSkZJRgABAQEASABIAAD/\r\n    2wBDAAgGBgcGBQgHBwcJCQgKDBQN", ""},
      {BTA_OP_VCARD_LUID, 0, "0000001A", ""},
  };
  EXPECT_EQ(Parse(kCard21, &res), expect);
  EXPECT_EQ(res, BTA_OP_OK);
}

// A card the way RFC 2426 writes them: mixed-case BEGIN, TYPE lists, a
// folded address, a URI photo.
const char kCard30[] =
    "BEGIN:vCard\r\n"
    "VERSION:3.0\r\n"
    "FN:Jane Q. Public\r\n"
    "N:Public;Jane;Quinlan;Ms.;\r\n"
    "NICKNAME:JQ\r\n"
    "ORG:Example Corporation\r\n"
    "ADR;TYPE=WORK,POSTAL,PARCEL:;;100 Sample Road\r\n"
    " ;Springfield;ST;12345-6789;U.S.A.\r\n"
    "TEL;TYPE=VOICE,MSG,WORK:+1-555-555-0123\r\n"
    "TEL;TYPE=FAX,WORK:+1-555-555-0124\r\n"
    "EMAIL;TYPE=INTERNET,PREF:jane.public@example.com\r\n"
    "EMAIL;TYPE=INTERNET:jqp@example.net\r\n"
    "URL:http://www.example.com/~jqp\r\n"
    "PHOTO;VALUE=uri:http://www.example.com/jqp.gif\r\n"
    "NOTE:Prefers e-mail\\, not phone.\r\n"
    "END:vCard\r\n";

TEST(VcardParse, Version30CardParsesToItsProperties) {
  uint8_t res = 9;
  // Each name in a TYPE list sets its own bit, so VOICE,MSG,WORK becomes three bits in one word.
  // The lower-case "uri" is recognised as well. Values stay as written: the address keeps its
  // fold, and the note keeps the backslash before its comma.
  const std::vector<Parsed> expect = {
      {BTA_OP_VCARD_FN, 0, "Jane Q. Public", ""},
      {BTA_OP_VCARD_N, 0, "Public;Jane;Quinlan;Ms.;", ""},
      {BTA_OP_VCARD_NICKNAME, 0, "JQ", ""},
      {BTA_OP_VCARD_ORG, 0, "Example Corporation", ""},
      {BTA_OP_VCARD_ADR, BTA_OP_ADR_WORK | BTA_OP_ADR_POSTAL | BTA_OP_ADR_PARCEL,
       ";;100 Sample Road\r\n ;Springfield;ST;12345-6789;U.S.A.", ""},
      {BTA_OP_VCARD_TEL, BTA_OP_TEL_VOICE | BTA_OP_TEL_MSG | BTA_OP_TEL_WORK, "+1-555-555-0123", ""},
      {BTA_OP_VCARD_TEL, BTA_OP_TEL_FAX | BTA_OP_TEL_WORK, "+1-555-555-0124", ""},
      {BTA_OP_VCARD_EMAIL, BTA_OP_EMAIL_INTERNET | BTA_OP_EMAIL_PREF, "jane.public@example.com", ""},
      {BTA_OP_VCARD_EMAIL, BTA_OP_EMAIL_INTERNET, "jqp@example.net", ""},
      {BTA_OP_VCARD_URL, 0, "http://www.example.com/~jqp", ""},
      {BTA_OP_VCARD_PHOTO, BTA_OP_MEDIA_VALUE_URI, "http://www.example.com/jqp.gif", ""},
      {BTA_OP_VCARD_NOTE, 0, "Prefers e-mail\\, not phone.", ""},
  };
  EXPECT_EQ(Parse(kCard30, &res), expect);
  EXPECT_EQ(res, BTA_OP_OK);
}

// Records as the contacts bridge fills them come back from the card built
// of them (the media form carries one type, so each media record has one).
TEST(VcardRoundTrip, BuiltCardsParseBackToTheirRecords) {
  // These records use forms that both versions can write. NICKNAME has a zero parameter word,
  // without which its raw parameters would not be written and could not come back.
  const std::vector<bta_op_card_prop> common = {
      Prop(BTA_OP_VCARD_N, "Smith;Alice;;;"),
      Prop(BTA_OP_VCARD_FN, "Alice Smith"),
      Prop(BTA_OP_VCARD_TEL, "+1-555-0100", BTA_OP_TEL_HOME | BTA_OP_TEL_CELL),
      Prop(BTA_OP_VCARD_TEL, "+1-555-0101", BTA_OP_TEL_WORK | BTA_OP_TEL_VOICE | BTA_OP_TEL_PREF),
      Prop(BTA_OP_VCARD_EMAIL, "alice@example.com", BTA_OP_EMAIL_INTERNET),
      Prop(BTA_OP_VCARD_ADR, ";;1 Main St;Town;;12345;", BTA_OP_ADR_HOME | BTA_OP_ADR_POSTAL),
      Prop(BTA_OP_VCARD_ORG, "Example Widgets"),
      Prop(BTA_OP_VCARD_TITLE, "Engineer"),
      Prop(BTA_OP_VCARD_URL, "http://example.com/alice"),
      Prop(BTA_OP_VCARD_LUID, "00000042"),
      Prop(BTA_OP_VCARD_BDAY, "1980-02-29"),
      Prop(BTA_OP_VCARD_NICKNAME, "Al", 0, "LANGUAGE=en"),
      Prop(BTA_OP_VCARD_PHOTO, "/9j/4AAQSkZJRg==", BTA_OP_ENC_B | BTA_OP_PHOTO_JPEG),
      Prop(BTA_OP_VCARD_SOUND, "http://example.com/a.wav", BTA_OP_MEDIA_VALUE_URL),
  };
  // Quoted-printable and BASE64 records are added for 2.1 only, since a 3.0 card leaves them out
  // and the comparison would then miss two records.
  std::vector<bta_op_card_prop> v21 = common;
  v21.push_back(Prop(BTA_OP_VCARD_NOTE, "caf=C3=A9=\r\nau lait", BTA_OP_ENC_QUOTED_PRINTABLE | BTA_OP_CHAR_UTF_8));
  v21.push_back(Prop(BTA_OP_VCARD_PHOTO, "R0lGODlh", BTA_OP_ENC_BASE64 | BTA_OP_PHOTO_GIF));
  for (uint8_t version : {uint8_t(1), uint8_t(2)}) {
    const std::vector<bta_op_card_prop>& props = version == 1 ? v21 : common;
    uint8_t res = 9;
    const std::string card = Build(version, props, &res, 2048);
    // A fatal check, because comparing the records of an incomplete card would only bury the real
    // cause under further failures.
    ASSERT_EQ(res, BTA_OP_OK);
    std::vector<Parsed> expect;
    // The expected records are taken from the input itself, so the order, parameter word, value
    // and raw parameters all have to survive the trip.
    for (const bta_op_card_prop& p : props)
      expect.push_back({p.name, p.parameters, std::string(reinterpret_cast<char*>(p.p_data), p.len),
                        p.p_param ? std::string(reinterpret_cast<char*>(p.p_param), p.param_len) : ""});
    EXPECT_EQ(Parse(card, &res, 64), expect) << "version " << int(version) << "\n" << card;
    EXPECT_EQ(res, BTA_OP_OK);
  }
}

// ---------------------------------------------------------------------------
// Property lookup
// ---------------------------------------------------------------------------

TEST(VcardLookup, ValueIsCopiedOnlyWhenItFitsTheCallersBuffer) {
  // N stands before NOTE on purpose: a lookup comparing just the first letters would return the
  // name when asked for the note.
  const std::vector<bta_op_card_prop> props = {Prop(BTA_OP_VCARD_N, "Smith;Alice"),
                                               Prop(BTA_OP_VCARD_NOTE, "a note"),
                                               Prop(BTA_OP_VCARD_TEL, "+1-555-0100")};
  struct Case {
    const char* name;
    // The capacity is signed. The case with -1 must be refused as too small; read as unsigned it
    // would become 65535 and the value would be copied.
    int16_t cap;
    uint8_t res;
    const char* value;
  };
  const Case cases[] = {
      {"TEL", 32, BTA_OP_OK, "+1-555-0100"},
      {"tel", 11, BTA_OP_OK, "+1-555-0100"},  // exactly the value's length
      {"TEL", 10, BTA_OP_MEM, ""},            // one byte short: nothing copied
      {"TEL", -1, BTA_OP_MEM, ""},
      {"NOTE", 32, BTA_OP_OK, "a note"},      // not the N record before it
      {"N", 32, BTA_OP_OK, "Smith;Alice"},
      {"EMAIL", 32, BTA_OP_FAIL, ""},
      {"", 32, BTA_OP_FAIL, ""},
  };
  for (const Case& c : cases) {
    // The buffer is larger than the largest capacity in the table, so there are always marker
    // bytes behind the value to check.
    uint8_t buf[40];
    std::memset(buf, 0xEE, sizeof buf);
    int16_t len = c.cap;
    EXPECT_EQ(BTA_OpGetCardProperty(buf, &len, props.data(), static_cast<uint8_t>(props.size()), c.name), c.res)
        << c.name << " " << c.cap;
    // The length comes back as the value's size on success and as 0 on either failure, including
    // the call that passed -1.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), c.value) << c.name << " " << c.cap;
    const size_t written = std::strlen(c.value);
    // Everything after the value has to be untouched. That includes the byte right behind it, so
    // no terminating zero is added and callers must go by the length.
    for (size_t i = written; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xEE) << c.name << " " << c.cap;
  }
  int16_t len = 32;
  uint8_t buf[32];
  // The array does hold a TEL record, but the count of 0 must keep the lookup from reading it.
  EXPECT_EQ(BTA_OpGetCardProperty(buf, &len, props.data(), 0, "TEL"), BTA_OP_FAIL);
}

// A record with name 0 ends the list for the lookup, much as it ends the card when building. The
// TEL record behind it is not found, and the result is the same as for a property that is not
// there at all.
TEST(VcardLookup, LookupStopsAtARecordWithoutProperty) {
  const std::vector<bta_op_card_prop> props = {Prop(BTA_OP_VCARD_FN, "x"), Prop(0, "junk"),
                                               Prop(BTA_OP_VCARD_TEL, "1")};
  uint8_t buf[8];
  int16_t len = sizeof buf;
  EXPECT_EQ(BTA_OpGetCardProperty(buf, &len, props.data(), 3, "TEL"), BTA_OP_FAIL);
}

}  // namespace
