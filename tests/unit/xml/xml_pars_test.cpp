// Streaming XML parser: events for each kind of statement, outcomes of
// errors and cut statements, the carry-over of a tail into the next piece,
// refusal and resumption, and documents split at every byte boundary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/xml/xml_pars.h"
#include "stack/xml/xml_trace.h"
#include "tests/unit/xml/trace_double.h"
#include "tests/unit/xml/xml_test_app.h"

namespace {

using Events = std::vector<std::string>;
using xmltest::Parser;

// Parses a whole document in one piece and returns the accepted events.
Events ParseWhole(const std::string& doc, uint16_t* res = nullptr, uint16_t cap = 200) {
  Parser p(cap);
  const uint16_t r = p.feed(doc);
  if (res) *res = r;
  return p.app.events;
}

TEST(XmlParser, EmptyElementWithAttributeGivesTagAttributeEndThenMark) {
  Parser p;
  p.feed("<r><a x='1'/></r>");
  const Events expect_log = {"TAG r", "TAG_END 0", "MARK", "MARK", "TAG a", "ATTR x=1", "TAG_END 1", "MARK",
                             "MARK", "ETAG r", "MARK", "END_CHECK"};
  EXPECT_EQ(p.app.log, expect_log);
  EXPECT_EQ(p.st.status, XML_STS_DONE);
}

TEST(XmlParser, PrefixesAreSplitOffAndReferencesResolved) {
  Parser p;
  struct Seen {
    std::string prefix, name, value;
    uint16_t value_len = 0;
  };
  static std::vector<Seen> seen;
  seen.clear();
  XML_InitPars(&p.st, [](uint8_t ev, xml_event_rec* r, void*) -> int {
    if (ev == XML_TAG || ev == XML_ATTRIBUTE) {
      Seen s{xmltest::slice(r->u.elem.prefix), xmltest::slice(r->u.elem.name), "", 0};
      if (ev == XML_ATTRIBUTE) {
        s.value = xmltest::slice(r->u.elem.value);
        s.value_len = r->u.elem.value.len;
      }
      seen.push_back(s);
    }
    return ev == XML_END_CHECK ? 1 : 1;
  }, nullptr);
  p.feed("<p:r p:x='&lt;&#65;'/>");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].prefix, "p");
  EXPECT_EQ(seen[0].name, "r");
  EXPECT_EQ(seen[1].prefix, "p");
  EXPECT_EQ(seen[1].name, "x");
  EXPECT_EQ(seen[1].value, "<A");
  EXPECT_EQ(seen[1].value_len, 2);
}

struct ContentCase {
  const char* what;
  const char* doc;
  Events events;
};

TEST(XmlParser, ContentEvents) {
  const ContentCase cases[] = {
      {"two colons: prefix before the first", "<a:b:c/>", {"TAG a:b:c", "TAG_END 1"}},
      {"text without its blanks", "<r>  hi there \n </r>", {"TAG r", "TAG_END 0", "TEXT hi there", "ETAG r"}},
      {"white space only is no text", "<r> \t\r\n </r>", {"TAG r", "TAG_END 0", "ETAG r"}},
      {"references in text", "<r>a&amp;b &quot;&apos;&gt;&#x41;&#0066;</r>",
       {"TAG r", "TAG_END 0", "TEXT a&b \"'>AB", "ETAG r"}},
      {"unknown and empty references stay", "<r>&nbsp;&;&#;x</r>", {"TAG r", "TAG_END 0", "TEXT &nbsp;&;x", "ETAG r"}},
      {"reference without ';' stays", "<r>a &amp b</r>", {"TAG r", "TAG_END 0", "TEXT a &amp b", "ETAG r"}},
      {"numeric reference gives its significant bytes", "<r a='&#x20AC;'/>", {"TAG r", "ATTR a=\x20\xAC", "TAG_END 1"}},
      {"double-quoted value with the other quote", "<r a=\"it's\"/>", {"TAG r", "ATTR a=it's", "TAG_END 1"}},
      {"attributes need no space between them", "<r a='1'b='2'/>", {"TAG r", "ATTR a=1", "ATTR b=2", "TAG_END 1"}},
      {"tab and newline in a value stay as they are", "<r a='x\ty\nz'/>", {"TAG r", "ATTR a=x\ty\nz", "TAG_END 1"}},
      {"comment, PI and CDATA in content are skipped",
       "<r><!-- c --><?pi x?><![CDATA[<no/>]]><e/></r>",
       {"TAG r", "TAG_END 0", "TAG e", "TAG_END 1", "ETAG r"}},
      {"mixed content", "<r>one<b>two</b>three</r>",
       {"TAG r", "TAG_END 0", "TEXT one", "TAG b", "TAG_END 0", "TEXT two", "ETAG b", "TEXT three", "ETAG r"}},
      {"end tag with blanks before '>'", "<r></r  >", {"TAG r", "TAG_END 0", "ETAG r"}},
  };
  for (const ContentCase& c : cases) EXPECT_EQ(ParseWhole(c.doc), c.events) << c.what;
}

struct PrologCase {
  const char* what;
  const char* prolog;
  uint16_t res;
};

TEST(XmlParser, PrologConstructsGiveNoEvents) {
  const PrologCase cases[] = {
      {"comment", "<!-- a <b> comment -->", XML_RES_OK},
      {"processing instruction", "<?xml version=\"1.0\"?>", XML_RES_SKIPPED},
      {"document type with a quoted '<'", "<!DOCTYPE r SYSTEM \"a<b.dtd\">", XML_RES_SKIPPED},
      {"CDATA section", "<![CDATA[<r>]]>", XML_RES_SKIPPED},
      {"text before the root", "junk text", XML_RES_OK},
  };
  for (const PrologCase& c : cases) {
    uint16_t res = 0xFF;
    const Events ev = ParseWhole(std::string(c.prolog) + "\n<r><e/></r>", &res);
    EXPECT_EQ(ev, (Events{"TAG r", "TAG_END 0", "TAG e", "TAG_END 1", "ETAG r"})) << c.what;
    EXPECT_EQ(res, c.res) << c.what;
  }
}

struct ErrorCase {
  const char* what;
  const char* doc;
};

TEST(XmlParser, SyntaxErrorsEndTheParse) {
  const ErrorCase cases[] = {
      {"attribute without '='", "<r><a x></a></r>"},
      {"unquoted value", "<r><a x=1></a></r>"},
      {"end tag with an empty name", "<r><a></></r>"},
      {"'=' after a tag name", "<r><a=></a></r>"},
      {"'/' not followed by '>'", "<r><a/ ></r>"},
      {"comment closed by one hyphen more", "<r><!-- a ---></r>"},
  };
  for (const ErrorCase& c : cases) {
    // Without a carry-over buffer the error is an error.
    uint16_t res = 0;
    const Events ev = ParseWhole(c.doc, &res, 0);
    EXPECT_EQ(res, XML_RES_ERROR) << c.what;
    EXPECT_TRUE(std::find(ev.begin(), ev.end(), "ETAG r") == ev.end()) << c.what;
    // With one, the statement from the mark is kept for the next piece.
    Parser p(200);
    EXPECT_EQ(p.feed(c.doc), XML_RES_PARTIAL) << c.what;
    EXPECT_EQ(p.app.log.back(), "PARTIAL 0") << c.what;
    EXPECT_GT(p.st.tail_len, 0) << c.what;
  }
}

TEST(XmlParser, CdataTerminatorAfterMoreBracketsClosesTheSection) {
  // The "]" before "]]>" belongs to the section's text; the section ends at
  // the first "]]>" however many brackets come before it.
  const char* docs[] = {"<r><![CDATA[x]]]></r>", "<r><![CDATA[]]]]]></r>", "<r><![CDATA[a]]b]]]></r>"};
  for (const char* doc : docs) {
    uint16_t res = 0;
    EXPECT_EQ(ParseWhole(doc, &res, 0), (Events{"TAG r", "TAG_END 0", "ETAG r"})) << doc;
    EXPECT_EQ(res, XML_RES_SKIPPED) << doc;
  }
}

TEST(XmlParser, PieceMadeOnlyOfEmptyReferencesAfterATag) {
  // The text runs to the end of the piece and its references resolve to
  // nothing: the piece is left as it arrived and carried over from the mark,
  // so the empty text is taken back and nothing but the start tag stays.
  const char* pieces[] = {"<a>&#0;", "<a>&#x;", "<a>&#;", "<a>&#0;&#x;&#000;", "<a> &#x0; "};
  for (const char* piece : pieces) {
    Parser p;
    p.feed(piece);
    EXPECT_EQ(p.app.events, (Events{"TAG a", "TAG_END 0"})) << piece;
    EXPECT_EQ(std::string(p.pieces.back().begin(), p.pieces.back().end()), piece) << piece;
    EXPECT_EQ(p.st.end, p.pieces.back().data() + p.pieces.back().size()) << piece;
  }
}

TEST(XmlParser, PieceEndingInsideAValueIsReportedAgainWhole) {
  Parser p;
  EXPECT_EQ(p.feed("<r><a x='1' y='2"), XML_RES_PARTIAL);
  const Events first = {"TAG r", "TAG_END 0", "MARK", "MARK", "TAG a", "ATTR x=1", "END_CHECK", "PARTIAL 0"};
  EXPECT_EQ(p.app.log, first);
  p.app.log.clear();
  EXPECT_EQ(p.feed("34'/></r>"), XML_RES_OK);
  const Events second = {"COPY 13",  "MARK",  "TAG a", "ATTR x=1", "ATTR y=234", "TAG_END 1",
                         "MARK",     "MARK",  "ETAG r", "MARK",    "END_CHECK"};
  EXPECT_EQ(p.app.log, second);
  EXPECT_EQ(p.app.events, ParseWhole("<r><a x='1' y='234'/></r>"));
  EXPECT_EQ(p.st.status, XML_STS_DONE);
}

TEST(XmlParser, EndTagAtPieceEndIsStoredWhenDocumentIsIncomplete) {
  Parser p;
  EXPECT_EQ(p.feed("<r><a></a>"), XML_RES_PARTIAL);
  EXPECT_EQ(std::string(p.st.tail, p.st.tail_len), "</a>");
  EXPECT_EQ(p.feed("</r>"), XML_RES_OK);
  EXPECT_EQ(p.app.events, (Events{"TAG r", "TAG_END 0", "TAG a", "TAG_END 0", "ETAG a", "ETAG r"}));
  EXPECT_EQ(p.st.status, XML_STS_DONE);
}

TEST(XmlParser, RefusedNestedTagResumesAtItsStatement) {
  const std::string doc = "<r><a x='&lt;'>t</a><b y='2'/></r>";
  Parser p;
  p.app.refuse = "TAG b";
  EXPECT_EQ(p.feed(doc), XML_RES_STOPPED);
  EXPECT_EQ(p.app.log.back(), "PARTIAL 4");
  ASSERT_NE(p.st.ed.u.partial.p_restart, nullptr);
  EXPECT_EQ(std::string(p.st.ed.u.partial.p_restart, 2), "<b");
  // Resumed with the same piece: reported from b's XML_TAG on, nothing twice.
  p.app.log.clear();
  EXPECT_EQ(p.feed_again(), XML_RES_OK);
  EXPECT_EQ(p.app.log.front(), "MARK");
  EXPECT_EQ(p.app.log[1], "TAG b");
  EXPECT_EQ(p.app.events, ParseWhole(doc));
}

TEST(XmlParser, RefusedTextWithReferencesIsReadAgainUnchanged) {
  // The refused statement is read again from the bytes that arrived: the
  // references resolved for the first delivery are put back.
  const std::string doc = "<r><a>&amp;lt;x&gt; &#60;y/&#62;</a></r>";
  Parser p;
  p.app.refuse = "TEXT &lt;x> <y/>";
  EXPECT_EQ(p.feed(doc), XML_RES_STOPPED);
  EXPECT_EQ(p.feed_again(), XML_RES_OK);
  EXPECT_EQ(p.app.events, ParseWhole(doc));
  EXPECT_EQ(p.app.events[4], "TEXT &lt;x> <y/>");
}

TEST(XmlParser, ContinuationWhileCarriedBytesAreUnreadIsBusy) {
  Parser p;
  EXPECT_EQ(p.feed("<r ="), XML_RES_PARTIAL);  // root tag stored from its name
  p.app.end_check_answer = 1;                    // "complete": the failed root ends the call
  EXPECT_EQ(p.feed("x"), XML_RES_ERROR);
  p.app.log.clear();
  EXPECT_EQ(p.feed("<r/>"), XML_RES_BUSY);
  EXPECT_TRUE(p.app.log.empty());
}

TEST(XmlParser, TailIsStoredOnlyWhenShorterThanTheCarryOver) {
  struct Case {
    uint16_t cap;
    const char* piece;  // ends inside "<abcdef"; null: a 529-byte statement
    uint16_t res;
  };
  const Case cases[] = {
      {8, "<r><abcdef", XML_RES_PARTIAL},  // tail of 7 bytes
      {7, "<r><abcdef", XML_RES_ERROR},    // as long as the capacity
      {6, "<r><abcdef", XML_RES_ERROR},
      // A capacity above the tail store counts as the tail store.
      {600, nullptr, XML_RES_ERROR},
  };
  const std::string long_value = "<r><a b='" + std::string(520, 'x');
  for (const Case& c : cases) {
    Parser p(c.cap);
    EXPECT_EQ(p.feed(c.piece ? c.piece : long_value), c.res) << "capacity " << c.cap;
    const bool stored = c.res == XML_RES_PARTIAL;
    EXPECT_EQ(p.app.log.back() == "PARTIAL 0", stored) << "capacity " << c.cap;
    EXPECT_EQ(p.st.tail_len != 0, stored) << "capacity " << c.cap;
  }
}

TEST(XmlParser, TailLongerThanALoweredCapacityIsNotPutBack) {
  Parser p(32);
  EXPECT_EQ(p.feed("<r><a b='12345"), XML_RES_PARTIAL);
  ASSERT_EQ(p.st.tail_len, 11);
  std::fill(p.carry.begin(), p.carry.end(), 'Z');
  p.st.last_bfr.len = 8;
  p.app.log.clear();
  p.feed("6'/></r>");
  EXPECT_TRUE(std::find(p.app.log.begin(), p.app.log.end(), "COPY 11") == p.app.log.end());
  for (size_t i = 0; i < p.carry.size(); ++i) EXPECT_EQ(p.carry[i], 'Z') << "carry-over byte " << i;
}

TEST(XmlParser, SliceBeginningInCarriedBytesStaysInsideTheCarryOver) {
  // The application appends nothing on XML_COPY: the value that began in
  // the carried bytes is reported as far as those bytes go, never beyond.
  Parser p(32);
  p.app.append_on_copy = false;
  EXPECT_EQ(p.feed("<r><a x='12"), XML_RES_PARTIAL);
  std::fill(p.carry.begin(), p.carry.end(), 'Z');
  p.feed("34'/></r>");
  std::string value;
  for (const std::string& e : p.app.events)
    if (e.rfind("ATTR x=", 0) == 0) value = e.substr(7);
  EXPECT_EQ(value, "12");
}

// The application's view of a document is the same whatever piece boundary
// the document arrives with.
const char kListing[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<!DOCTYPE folder-listing SYSTEM \"obex-folder-listing.dtd\">\n"
    "<!-- listing of <root> -->\n"
    "<x:folder-listing version=\"1.0\" xmlns:x=\"urn:x\">\n"
    "  <x:parent-folder/>\n"
    "  <folder name=\"Photos &amp; Videos\" size='12'\tmodified=\"20260101T000000Z\">\r\n"
    "    text with &lt;angle&gt; brackets &#65;&#x42; &amp;lt;\n"
    "    <file name=\"a&quot;b&apos;c&lt;d&gt;.jpg\" created=\"x\"></file>\n"
    "    <![CDATA[ skipped <stuff> ]]>\n"
    "    <?pi data?>\n"
    "    tail text\n"
    "  </folder>\n"
    "  <empty a=\"1\" b='2' />\n"
    "</x:folder-listing>\n";

TEST(XmlParser, DocumentSplitAtEveryByteGivesTheSameEventsAsWhole) {
  const std::string doc = kListing;
  uint16_t whole_res = 0;
  const Events whole = ParseWhole(doc, &whole_res);
  ASSERT_EQ(whole_res, XML_RES_SKIPPED);
  ASSERT_GT(whole.size(), 20u);
  for (size_t k = 1; k < doc.size(); ++k) {
    Parser p(200);
    const uint16_t r1 = p.feed(doc.substr(0, k));
    const uint16_t r2 = p.feed(doc.substr(k));
    EXPECT_TRUE(r1 == XML_RES_OK || r1 == XML_RES_SKIPPED || r1 == XML_RES_PARTIAL) << "split at " << k << " first " << r1;
    EXPECT_TRUE(r2 == XML_RES_OK || r2 == XML_RES_SKIPPED) << "split at " << k << " second " << r2;
    EXPECT_EQ(p.app.events, whole) << "split at " << k << ": [" << doc.substr(0, k) << "]";
    EXPECT_EQ(p.st.status, XML_STS_DONE) << "split at " << k;
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(XmlParser, DocumentFedInSmallPiecesGivesTheSameEventsAsWhole) {
  // Statements then span three and more pieces: the carried bytes of a
  // statement that is still not complete are stored again with the piece.
  const std::string docs[] = {
      kListing,
      // Text carried over where an attribute name lay in the carry-over
      // buffer before: it must be read as text, not as that name.
      "<r x:v=\"a\">\n   &lt;f</r>\n",
  };
  for (const std::string& doc : docs) {
    const Events whole = ParseWhole(doc);
    for (size_t step : {size_t(1), size_t(2), size_t(3), size_t(7)}) {
      Parser p(200);
      uint16_t res = 0;
      for (size_t at = 0; at < doc.size(); at += step) {
        res = p.feed(doc.substr(at, step));
        ASSERT_NE(res, XML_RES_BUSY) << "piece at " << at;
        ASSERT_NE(res, XML_RES_ERROR) << "piece at " << at;
      }
      EXPECT_EQ(p.app.events, whole) << "pieces of " << step << " of " << doc;
      EXPECT_EQ(p.st.status, XML_STS_DONE) << "pieces of " << step << " of " << doc;
    }
  }
}

TEST(XmlParser, RefusedTextRefusedAgainResumesAtTheSameText) {
  const std::string doc = "<r><a/>some text<b/></r>";
  Parser p;
  p.app.refuse = "TEXT some text";
  EXPECT_EQ(p.feed(doc), XML_RES_STOPPED);
  p.app.refused = false;  // refuse it once more
  EXPECT_EQ(p.feed_again(), XML_RES_STOPPED);
  EXPECT_EQ(p.feed_again(), XML_RES_OK);
  EXPECT_EQ(p.app.events, ParseWhole(doc));
}

TEST(XmlParser, DebugTraceTellsStoringAndRetrievingATail) {
  xml_trace_level = XML_TRACE_LEVEL_DEBUG;
  xmltest::ClearTraceLines();
  Parser p;
  p.feed("<r><a x='1");
  p.feed("'/></r>");
  const std::vector<std::string> lines = xmltest::TraceLines();
  auto has = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  EXPECT_TRUE(has("Store partial data\n"));
  EXPECT_TRUE(has("retrieved PARTIAL data = [<a x='1]\n"));
  EXPECT_TRUE(has("[xml_parse] xml_attributes: res= 1"));
  size_t entries = 0;
  for (const std::string& l : lines) entries += l.rfind("XML_MulParse status:", 0) == 0;
  EXPECT_EQ(entries, 2u) << "one entry line per call";
  // Below the debug level nothing is written.
  xml_trace_level = 2;
  xmltest::ClearTraceLines();
  Parser quiet;
  quiet.feed("<r/>");
  EXPECT_TRUE(xmltest::TraceLines().empty());
}

TEST(XmlParser, LongTextWithReferencesIsResolvedAndParsingGoesOn) {
  // Longer than the slice the parser keeps to put back: resolved in place,
  // and the shortened piece still reads on to its end.
  std::string text, resolved;
  for (int i = 0; i < 200; ++i) {
    text += "a&amp;b&#x41;";
    resolved += "a&bA";
  }
  const Events ev = ParseWhole("<r>" + text + "<e k='&lt;'/></r>");
  EXPECT_EQ(ev, (Events{"TAG r", "TAG_END 0", "TEXT " + resolved, "TAG e", "ATTR k=<", "TAG_END 1", "ETAG r"}));
}

TEST(XmlParser, RefusalAfterLongTextsWithReferencesResumesOnTheArrivedBytes) {
  // Texts and values longer than any fixed store, with references: after
  // each event the piece holds the bytes that arrived, so a refusal of that
  // event or of a later one resumes on them.
  std::string text, resolved;
  for (int i = 0; i < 70; ++i) {
    text += "t&amp;&#x41;";
    resolved += "t&A";
  }
  const std::string doc = "<r><a k='" + text + "'>" + text + "</a><b/>" + text + "<c/></r>";
  const Events whole = ParseWhole(doc);
  ASSERT_EQ(whole, (Events{"TAG r", "TAG_END 0", "TAG a", "ATTR k=" + resolved, "TAG_END 0", "TEXT " + resolved,
                           "ETAG a", "TAG b", "TAG_END 1", "TEXT " + resolved, "TAG c", "TAG_END 1", "ETAG r"}));
  for (const std::string& refused : whole) {
    Parser p;
    p.app.refuse = refused;
    EXPECT_EQ(p.feed(doc), XML_RES_STOPPED) << refused.substr(0, 12);
    EXPECT_EQ(std::string(p.pieces.back().begin(), p.pieces.back().end()), doc) << refused.substr(0, 12);
    EXPECT_EQ(p.feed_again(), XML_RES_OK) << refused.substr(0, 12);
    EXPECT_EQ(p.app.events, whole) << refused.substr(0, 12);
  }
}

TEST(XmlParser, EmptyFirstPieceLeavesThePrologToTheNext) {
  Parser p;
  EXPECT_EQ(p.feed(""), XML_RES_OK);
  p.feed(kListing);
  EXPECT_EQ(p.app.events, ParseWhole(kListing));
}

}  // namespace
