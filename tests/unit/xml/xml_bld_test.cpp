// XML builder: the exact markup of each call, escaping of values and text,
// the buffer bound, and documents that an independent checker (xmllint)
// reads as well-formed with the values they were given.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "kernel/gki.h"
#include "stack/xml/xml_bld.h"
#include "stack/xml/xml_pars.h"
#include "tests/support/pool_check.h"
#include "tests/unit/xml/xml_test_app.h"

namespace {

// A zero-terminated buffer with a guard area behind its end.
struct Buf {
  // Sixteen bytes of '#' follow the capacity handed to the builder, so a write that runs past
  // end() lands in memory the test owns and shows up as a changed byte.
  static constexpr size_t kGuard = 16;
  std::vector<char> mem;
  size_t cap;
  char* pos;
  // mem is declared before pos and so is constructed first, which lets pos take its address. A
  // copied Buf would keep a pos that points into the storage of the one it was copied from.
  explicit Buf(size_t capacity) : mem(capacity + kGuard, '#'), cap(capacity), pos(mem.data()) {
    if (cap) mem[0] = '\0';
  }
  char* end() { return mem.data() + cap; }
  // Reads up to the first zero byte, so it depends on a terminator being in place; a Buf of
  // capacity 0 has none.
  std::string text() const { return std::string(mem.data()); }
  bool guard_intact() const {
    for (size_t i = cap; i < mem.size(); ++i)
      if (mem[i] != '#') return false;
    return true;
  }
};

// start chooses between a start and an end tag. open, used with start tags here, leaves off the
// '>' so that attributes can follow.
struct TagCase {
  const char* prefix;
  const char* tag;
  BOOLEAN start;
  uint8_t open;
  const char* expect;
};

TEST(XmlBuilder, TagTextFollowsStartAndOpenFlags) {
  const TagCase cases[] = {
      {nullptr, "image", TRUE, FALSE, "<image>"},
      {nullptr, "image", TRUE, TRUE, "<image"},
      {nullptr, "image", FALSE, FALSE, "</image>\n"},
      {"s", "Body", TRUE, FALSE, "<s:Body>"},
      {"s", "Body", TRUE, TRUE, "<s:Body"},
      {"s", "Body", FALSE, FALSE, "</s:Body>\n"},
  };
  for (const TagCase& c : cases) {
    Buf b(64);
    ASSERT_EQ(XML_BufAddTag(&b.pos, b.end(), c.prefix, c.tag, c.start, c.open), XML_BLD_SUCCESS);
    EXPECT_EQ(b.text(), c.expect) << c.tag;
    EXPECT_EQ(*b.pos, '\0');
    // The position must rest on the terminator, not behind it, because the next call continues
    // there: after "<image>" it is 7 bytes past the beginning.
    EXPECT_EQ(b.pos, b.mem.data() + std::strlen(c.expect));
  }
}

// last decides what follows the attribute: 0 leaves the tag open for another one, 1 ends it with
// '>' and a line feed, 2 closes an empty element with "/>" and a line feed.
struct AttrStep {
  const char* name;
  const char* value;
  uint8_t last;
};

struct AttrCase {
  const char* what;
  std::vector<AttrStep> steps;
  const char* expect;
};

// Each case runs its steps against an open "<e". With last at 2, a null name or a null value is
// not an error: the attribute is left out and the element is still closed, so {"a", nullptr, 2}
// gives "<e/>".
TEST(XmlBuilder, AttributeClosingTextFollowsLast) {
  const AttrCase cases[] = {
      {"two attributes, content follows", {{"a", "1", 0}, {"b", "2", 1}}, "<e a=\"1\" b=\"2\">\n"},
      {"two attributes, empty element", {{"a", "1", 0}, {"b", "2", 2}}, "<e a=\"1\" b=\"2\"/>\n"},
      {"absent optional attribute closes empty", {{"a", "1", 0}, {nullptr, "x", 2}}, "<e a=\"1\"/>\n"},
      {"absent value closes empty", {{"a", nullptr, 2}}, "<e/>\n"},
  };
  for (const AttrCase& c : cases) {
    Buf b(64);
    ASSERT_EQ(XML_BufAddTag(&b.pos, b.end(), nullptr, "e", TRUE, TRUE), XML_BLD_SUCCESS);
    for (const AttrStep& s : c.steps)
      EXPECT_EQ(XML_BufAddAttribute(&b.pos, b.end(), nullptr, s.name, s.value, s.last), XML_BLD_SUCCESS)
          << c.what;
    EXPECT_EQ(b.text(), c.expect) << c.what;
    EXPECT_EQ(*b.pos, '\0') << c.what;
  }
  // The attribute is written into an empty buffer with no tag before it, which shows that its
  // leading blank belongs to the attribute's own text.
  Buf b(64);
  EXPECT_EQ(XML_BufAddAttribute(&b.pos, b.end(), "x", "lang", "en", 0), XML_BLD_SUCCESS);
  EXPECT_EQ(b.text(), " x:lang=\"en\"");
}

TEST(XmlBuilder, MissingTextLeavesBufferAndPositionUntouched) {
  Buf b(64);
  ASSERT_EQ(XML_BufAddTag(&b.pos, b.end(), nullptr, "r", TRUE, FALSE), XML_BLD_SUCCESS);
  char* const before = b.pos;
  // The snapshot covers the whole storage, guard included, so a stray byte behind the terminator
  // is noticed although text() would not show it.
  const std::vector<char> snapshot = b.mem;
  EXPECT_EQ(XML_BufAddTag(&b.pos, b.end(), "p", nullptr, TRUE, FALSE), XML_BLD_MISSING);
  EXPECT_EQ(XML_BufAddCharData(&b.pos, b.end(), nullptr), XML_BLD_MISSING);
  EXPECT_EQ(XML_BufAddAttribute(&b.pos, b.end(), nullptr, nullptr, "v", 0), XML_BLD_MISSING);
  // The same null value that is accepted with last at 2 counts as missing with last at 1.
  EXPECT_EQ(XML_BufAddAttribute(&b.pos, b.end(), nullptr, "n", nullptr, 1), XML_BLD_MISSING);
  EXPECT_EQ(b.pos, before);
  EXPECT_EQ(b.mem, snapshot);
}

// Two expectations are needed because white space differs by place. An XML reader turns a raw tab
// or line feed in an attribute value into a blank, so both become references there, while text
// keeps them. A carriage return is a reference in both, since readers normalise a raw one to a
// line feed.
struct EscapeCase {
  const char* input;
  const char* as_attribute;  // the text between the quotes
  const char* as_text;
};

// An ampersand is escaped even where the input already looks like a reference: "&lt;" becomes
// "&amp;lt;" and so reads back as the four characters given. Bytes of 0x80 and above pass through
// unchanged, as the UTF-8 case shows.
TEST(XmlBuilder, ValuesAndTextCannotOpenOrCloseMarkup) {
  const EscapeCase cases[] = {
      {"plain name.jpg", "plain name.jpg", "plain name.jpg"},
      {"a<b>c", "a&lt;b&gt;c", "a&lt;b&gt;c"},
      {"Tom & Jerry", "Tom &amp; Jerry", "Tom &amp; Jerry"},
      {"say \"hi\"", "say &quot;hi&quot;", "say &quot;hi&quot;"},
      {"it's", "it&apos;s", "it&apos;s"},
      {"\"/><x y=\"", "&quot;/&gt;&lt;x y=&quot;", "&quot;/&gt;&lt;x y=&quot;"},
      {"&lt;", "&amp;lt;", "&amp;lt;"},
      {"tab\there", "tab&#9;here", "tab\there"},
      {"two\r\nlines", "two&#13;&#10;lines", "two&#13;\nlines"},
      {"bell\x07", "bell?", "bell?"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const EscapeCase& c : cases) {
    Buf a(128);
    ASSERT_EQ(XML_BufAddAttribute(&a.pos, a.end(), nullptr, "name", c.input, 0), XML_BLD_SUCCESS);
    EXPECT_EQ(a.text(), std::string(" name=\"") + c.as_attribute + "\"") << c.input;
    Buf t(128);
    ASSERT_EQ(XML_BufAddCharData(&t.pos, t.end(), c.input), XML_BLD_SUCCESS);
    EXPECT_EQ(t.text(), c.as_text) << c.input;
  }
}

// Every call either writes its whole text and the terminator, or leaves the
// string as it was; nothing lands behind the end of the buffer.
TEST(XmlBuilder, CallThatDoesNotFitWritesNothing) {
  // run is a plain function pointer, so the lambdas below must not capture anything. full leaves
  // out the terminator, which the size calculation adds.
  struct Call {
    const char* what;
    std::string full;  // text the call writes when it fits
    uint8_t (*run)(char**, const char*);
  };
  const Call calls[] = {
      {"start tag", "<x:folder>",
       [](char** pp, const char* e) { return XML_BufAddTag(pp, e, "x", "folder", TRUE, FALSE); }},
      {"end tag", "</folder>\n",
       [](char** pp, const char* e) { return XML_BufAddTag(pp, e, nullptr, "folder", FALSE, FALSE); }},
      {"attribute", " name=\"a&amp;b\"/>\n",
       [](char** pp, const char* e) { return XML_BufAddAttribute(pp, e, nullptr, "name", "a&b", 2); }},
      {"empty close", "/>\n",
       [](char** pp, const char* e) { return XML_BufAddAttribute(pp, e, nullptr, nullptr, nullptr, 2); }},
      {"text", "&lt;&lt;",
       [](char** pp, const char* e) { return XML_BufAddCharData(pp, e, "<<"); }},
  };
  for (const Call& c : calls) {
    const std::string head = "<r>";
    // Capacities run from the smallest that holds "<r>" and its terminator to one byte more than
    // the call needs. For "/>\n" that is 4 to 8: 4, 5 and 6 are refused, 7 fits exactly and 8 has
    // a byte to spare.
    for (size_t cap = head.size() + 1; cap <= head.size() + c.full.size() + 2; ++cap) {
      Buf b(cap);
      ASSERT_EQ(XML_BufAddTag(&b.pos, b.end(), nullptr, "r", TRUE, FALSE), XML_BLD_SUCCESS);
      char* const before = b.pos;
      // The 1 is for the terminator; without it the exact-fit capacity would be expected one byte
      // too early.
      const bool fits = head.size() + c.full.size() + 1 <= cap;
      const uint8_t res = c.run(&b.pos, b.end());
      EXPECT_EQ(res, fits ? XML_BLD_SUCCESS : XML_BLD_NO_ROOM) << c.what << " cap " << cap;
      EXPECT_EQ(b.text(), fits ? head + c.full : head) << c.what << " cap " << cap;
      EXPECT_EQ(b.pos, fits ? before + c.full.size() : before) << c.what << " cap " << cap;
      EXPECT_TRUE(b.guard_intact()) << c.what << " cap " << cap;
    }
  }
}

TEST(XmlBuilder, PositionAtOrPastEndIsRefused) {
  char buf[4] = "abc";
  char* pos = buf + 4;
  EXPECT_EQ(XML_BufAddCharData(&pos, buf + 4, "x"), XML_BLD_NO_ROOM);
  // Here the position lies two bytes behind the end. The difference is negative and would look
  // like a huge amount of room if it were taken as unsigned.
  EXPECT_EQ(XML_BufAddTag(&pos, buf + 2, nullptr, "x", TRUE, FALSE), XML_BLD_NO_ROOM);
  EXPECT_EQ(pos, buf + 4);
  EXPECT_STREQ(buf, "abc");
}

// ---------------------------------------------------------------------------
// Documents in packet buffers, checked by xmllint and by the parser
// ---------------------------------------------------------------------------

// Names a peer or the file system may hand in.
const char* const kHostileNames[] = {
    "holiday <2026>.jpg",
    "Tom & Jerry.mp3",
    "say \"cheese\".png",
    "it's mine.txt",
    "\"/><file name=\"injected",
    "]]><!-- x -->&amp;",
    "tab\tand\r\nnewline",
    "control\x01\x1f chars",
    "caf\xc3\xa9 \xe2\x82\xac",
};

// Builds one listing from the hostile names and offers helpers to pass it to xmllint, which must
// be installed where the shell finds it.
class XmlBuilderDocument : public zml::test::KernelTest {
 protected:
  // Builds a folder listing into the payload of a large OBEX packet buffer.
  std::string BuildListing() {
    BT_HDR* p_pkt = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_4));
    EXPECT_NE(p_pkt, nullptr);
    // ASSERT_NE cannot be used in a function that returns a value, so a failed allocation is
    // recorded and an empty document returned.
    if (!p_pkt) return {};
    p_pkt->offset = 0;
    p_pkt->len = 0;
    char* const start = reinterpret_cast<char*>(bt_hdr_payload(p_pkt));
    // The bound is counted from the packet's header, not from the payload, so whatever lies ahead
    // of start reduces the room.
    char* const end = reinterpret_cast<char*>(p_pkt) + GKI_get_buf_size(p_pkt);
    char* p = start;
    *p = '\0';
    // The results of these calls are not looked at; text left out for lack of room would show when
    // the tests read the names back.
    XML_BufAddTag(&p, end, "x", "folder-listing", TRUE, TRUE);
    XML_BufAddAttribute(&p, end, nullptr, "version", "1.0", 0);
    // Prefix and name together give xmlns:x, the declaration of the prefix that the root element
    // uses; the final 1 ends the root's start tag.
    XML_BufAddAttribute(&p, end, "xmlns", "x", "urn:example:listing", 1);
    for (const char* name : kHostileNames) {
      XML_BufAddTag(&p, end, nullptr, "file", TRUE, TRUE);
      // The same name goes in as an attribute value and, below, as text, so one document exercises
      // both kinds of escaping.
      XML_BufAddAttribute(&p, end, nullptr, "name", name, 0);
      XML_BufAddAttribute(&p, end, nullptr, "size", "12", 1);
      XML_BufAddCharData(&p, end, name);
      XML_BufAddTag(&p, end, nullptr, "file", FALSE, FALSE);
    }
    XML_BufAddTag(&p, end, nullptr, "parent-folder", TRUE, TRUE);
    // A null value with last at 2 drops the attribute and leaves an empty parent-folder element,
    // so the name attributes in the listing are exactly those of the files.
    XML_BufAddAttribute(&p, end, nullptr, "name", nullptr, 2);
    XML_BufAddTag(&p, end, "x", "folder-listing", FALSE, FALSE);
    p_pkt->len = static_cast<uint16_t>(p - start);
    // The text is copied out before the packet goes back to its pool; the terminator is not part
    // of the length.
    std::string doc(start, p_pkt->len);
    GKI_freebuf(p_pkt);
    return doc;
  }

  static std::string WriteTemp(const std::string& doc) {
    // mkstemp writes the generated name over the X's, so this has to be a writable array. The file
    // is left in place for the caller to unlink.
    char path[] = "/tmp/zml-xml-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
      close(fd);
    }
    return path;
  }

  // Appends what the command prints on standard output to out, which should therefore start empty,
  // and reads to the end before pclose so that the command cannot block on a full pipe. Returns
  // the exit code, or -1 if the pipe could not be opened or the command did not exit normally.
  static int Run(const std::string& cmd, std::string* out) {
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return -1;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    const int status = pclose(f);
    if (!out->empty() && out->back() == '\n') out->pop_back();  // xmllint ends its answer with a line feed
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(XmlBuilderDocument, ListingWithHostileNamesIsWellFormedForXmllint) {
  const std::string doc = BuildListing();
  ASSERT_FALSE(doc.empty());
  const std::string path = WriteTemp(doc);
  std::string out;
  EXPECT_EQ(Run("xmllint --noout " + path + " 2>&1", &out), 0) << out << "\n" << doc;

  // The checker reads back each name as it was given (control characters
  // aside, which XML cannot carry and which became '?').
  for (size_t i = 0; i < std::size(kHostileNames); ++i) {
    std::string expect = kHostileNames[i];
    for (char& c : expect)
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n') c = '?';
    std::string attr;
    // XPath counts positions from 1, the array from 0.
    const std::string idx = std::to_string(i + 1);
    // The path begins with * because the root is in a namespace that the expression does not
    // declare. Only the index and the temporary path enter the shell command, not the names
    // themselves.
    EXPECT_EQ(Run("xmllint --xpath 'string(/*/file[" + idx + "]/@name)' " + path + " 2>/dev/null", &attr), 0);
    EXPECT_EQ(attr, expect) << "attribute of file " << idx;
  }
  std::string files;
  Run("xmllint --xpath 'count(/*/file)' " + path + " 2>/dev/null", &files);
  EXPECT_EQ(files, std::to_string(std::size(kHostileNames))) << "no name added or removed an element";
  unlink(path.c_str());
}

TEST_F(XmlBuilderDocument, ListingReadsBackThroughTheParser) {
  std::string doc = BuildListing();
  // Capacity 0 gives the parser no carry-over buffer, so the listing has to be readable in one
  // piece.
  xmltest::Parser parser(0);
  parser.feed(doc);
  std::vector<std::string> names;
  for (const std::string& e : parser.app.events)
    if (e.rfind("ATTR name=", 0) == 0) names.push_back(e.substr(10));
  // Stops the test on a wrong count, because the loop below indexes kHostileNames by the names
  // found.
  ASSERT_EQ(names.size(), std::size(kHostileNames));
  for (size_t i = 0; i < names.size(); ++i) {
    std::string expect = kHostileNames[i];
    for (char& c : expect)
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n') c = '?';
    EXPECT_EQ(names[i], expect);
  }
}

TEST_F(XmlBuilderDocument, ListingReadsTheSameInPiecesOfAnySize) {
  const std::string doc = BuildListing();
  xmltest::Parser whole(XML_TAIL_STORE_SIZE);
  whole.feed(doc);
  for (size_t step : {size_t(1), size_t(5), size_t(64)}) {
    xmltest::Parser pieces(XML_TAIL_STORE_SIZE);
    // substr shortens the last piece when the length is not a multiple of step. Statements cut
    // between pieces rely on the carry-over buffer, which is why this parser is given one.
    for (size_t at = 0; at < doc.size(); at += step) pieces.feed(doc.substr(at, step));
    EXPECT_EQ(pieces.app.events, whole.app.events) << "pieces of " << step;
    EXPECT_EQ(pieces.st.status, XML_STS_DONE) << "pieces of " << step;
  }
}

TEST_F(XmlBuilderDocument, ListingLongerThanItsPacketStopsAtTheBound) {
  // A payload too small for the listing: the builder stops writing at the
  // bound, the pool buffer's trailer stays intact (GKI_freebuf checks it).
  BT_HDR* p_pkt = static_cast<BT_HDR*>(GKI_getbuf(64));
  ASSERT_NE(p_pkt, nullptr);
  p_pkt->offset = 0;
  char* const start = reinterpret_cast<char*>(bt_hdr_payload(p_pkt));
  // The bound comes from the buffer actually obtained, whose size need not equal the 64 asked for.
  char* const end = reinterpret_cast<char*>(p_pkt) + GKI_get_buf_size(p_pkt);
  char* p = start;
  uint8_t res = XML_BLD_SUCCESS;
  // Each round adds 20 bytes, four times "&amp;", so the 100 rounds offer 2000 bytes; the loop
  // ends at the first refusal.
  for (int i = 0; i < 100 && res == XML_BLD_SUCCESS; ++i) res = XML_BufAddCharData(&p, end, "&&&&");
  EXPECT_EQ(res, XML_BLD_NO_ROOM);
  // The position stays below the end because the last call that fitted also needed a byte for its
  // terminator, and the refused one moved nothing.
  EXPECT_LT(p, end);
  EXPECT_EQ(*p, '\0');
  GKI_freebuf(p_pkt);
}

}  // namespace
