// Imaging XML objects: each object built from its record equals its golden
// document, is well-formed for an outside checker, and parses back into the
// same record whichever byte the body is split at; long bodies continue over
// several packets; pixel texts; the application-parameters walk.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stack/bip/bip_xml.h"

namespace {

// Holds the imaging XML builders and parser to one set of records and texts, and tests the pixel
// and application-parameter helpers beside them. Fixture supplies the records and kGolden their
// documents: Build must turn the first into the second, and ParseSplit followed by ExpectSame must
// lead back. Builders advance a write pointer and keep their place in a continuation record, while
// the parser keeps its own in a state that must be initialised before a document's first piece.
// Later tests use inline documents for refusals, continued listings and received input.
template <typename T>
T zeroed() {
  T t;
  // Whole records are compared with memcmp later, so the bytes after a string's terminator count
  // too and must start as 0.
  std::memset(&t, 0, sizeof(t));
  return t;
}

bip_img_desc img(const char* enc, uint16_t w, uint16_t h, uint16_t w2, uint16_t h2, uint32_t size, uint8_t trns) {
  auto d = zeroed<bip_img_desc>();
  std::snprintf(d.encoding, sizeof(d.encoding), "%s", enc);
  d.width = w;
  d.height = h;
  d.width2 = w2;
  d.height2 = h2;
  d.size = size;
  d.transformation = trns;
  return d;
}

// Well-formedness by an outside checker.
bool XmllintAccepts(const std::string& doc) {
  // The shell runs xmllint with the document on its standard input, and exit status 0 means
  // accepted. Where the tool is not installed the status is not 0, so the tests that use it fail
  // instead of being skipped.
  FILE* f = popen("xmllint --noout - 2>/dev/null", "w");
  if (!f) return false;
  std::fwrite(doc.data(), 1, doc.size(), f);
  return pclose(f) == 0;
}

// Parses doc split into two pieces at cut (each piece its own buffer) into
// buf; returns the last result.
uint8_t ParseSplit(const std::string& doc, size_t cut, uint8_t root, std::vector<uint8_t>& buf) {
  // Being static, the state is shared by successive calls; the initialisation below is what
  // separates one document from the next.
  static bip_xp_state st;  // large: kept out of the stack
  bip_xp_init(&st, root, buf.data(), buf.size());
  // Separate allocations keep the parser from reaching the second piece by reading on past the
  // first.
  std::vector<char> a(doc.begin(), doc.begin() + static_cast<ptrdiff_t>(cut));
  std::vector<char> b(doc.begin() + static_cast<ptrdiff_t>(cut), doc.end());
  uint8_t r = BIP_XML_MORE;
  // With cut 0 there is no first piece; the result stays at BIP_XML_MORE and the whole document
  // goes in below.
  if (!a.empty()) r = bip_xp_parse(&st, a.data(), static_cast<uint16_t>(a.size()));
  // The second piece is marked as the last body. When the cut is at the end it is empty and goes
  // in as a null pointer with length 0. If the first piece already gave a final result, that
  // result is returned and the rest is not parsed.
  if (r == BIP_XML_MORE) r = bip_xp_parse(&st, b.empty() ? nullptr : b.data(), static_cast<uint16_t>(b.size()), true);
  return r;
}

// ---- the six objects ----

struct Fixture {
  bip_img_desc put_desc = img("JPEG", 1280, 960, 0, 0, 500000, 0);
  // Both pixel pairs are set, which gives the range 160*120-640*480 in the document. The flags
  // select the three attributes that are written.
  bip_hdl_filter filter = [] {
    auto f = zeroed<bip_hdl_filter>();
    f.flags = BIP_FLT_CREATED | BIP_FLT_ENCODING | BIP_FLT_PIXEL;
    std::strcpy(f.created_from, "20260101T000000Z");
    std::strcpy(f.created_to, "20261231T235959Z");
    std::strcpy(f.encoding, "JPEG");
    f.width = 160;
    f.height = 120;
    f.width2 = 640;
    f.height2 = 480;
    return f;
  }();
  // The name holds an ampersand and angle brackets on purpose, so that building has to escape them
  // and parsing has to restore them.
  bip_att_desc att = [] {
    auto a = zeroed<bip_att_desc>();
    a.flags = BIP_ATT_CTYPE | BIP_ATT_CHARSET | BIP_ATT_NAME | BIP_ATT_CREATED;
    std::strcpy(a.content_type, "text/plain");
    std::strcpy(a.charset, "ISO-8859-1");
    std::strcpy(a.name, "notes & <more>.txt");
    std::strcpy(a.created, "20261227T055600Z");
    a.size = 1234;
    return a;
  }();
  // The second entry has empty dates; its element carries a handle alone.
  bip_list_entry entries[2] = {{"1000001", "20261227T055600Z", "20261227T055700Z"}, {"1000002", "", ""}};
  // The list points into this Fixture, as props and caps do with their arrays. A copied Fixture
  // would still refer to the arrays of the original, so each user makes its own or takes a
  // reference.
  bip_img_list list{2, entries};
  // The first variant has size 0 and gets no size attribute. The second has a size and a pixel
  // range, written as maxsize 20000 and 80*60-640*480.
  bip_img_desc variants[2] = {img("JPEG", 640, 480, 0, 0, 0, 0), img("GIF", 80, 60, 640, 480, 20000, BIP_TRNS_CROP)};
  bip_prop_att patts[1] = {[] {
    auto a = zeroed<bip_prop_att>();
    std::strcpy(a.content_type, "text/plain");
    std::strcpy(a.name, "a.txt");
    std::strcpy(a.modified, "20261227T060000Z");
    a.size = 10;
    return a;
  }()};
  bip_img_props props = [this] {
    auto p = zeroed<bip_img_props>();
    p.native = img("JPEG", 1280, 960, 0, 0, 500000, 0);
    std::strcpy(p.handle, "1000001");
    std::strcpy(p.friendly_name, "Holiday");
    p.p_variants = variants;
    p.num_variants = 2;
    p.p_atts = patts;
    p.num_atts = 1;
    return p;
  }();
  // A first height of 0 beside a full second pair gives the text 640**-1280*960, where a second
  // star stands in place of the height.
  bip_img_desc fmts[2] = {img("JPEG", 640, 0, 1280, 960, 500000, 0), img("GIF", 80, 60, 0, 0, 0, 0)};
  bip_att_fmt afmts[1] = {{"text/plain", "ISO-8859-1"}};
  bip_img_caps caps = [this] {
    auto c = zeroed<bip_img_caps>();
    // These flags name the single elements; the two format arrays are governed by their counts.
    c.elem_flags = BIP_CAPS_PREF | BIP_CAPS_FILTER | BIP_CAPS_DPOF;
    c.preferred = img("JPEG", 1280, 960, 0, 0, 0, BIP_TRNS_STRETCH);
    c.p_img_fmts = fmts;
    c.num_img_fmts = 2;
    c.p_att_fmts = afmts;
    c.num_att_fmts = 1;
    c.filt_created = 1;
    c.filt_pixel = 1;
    c.dpof_standard = 1;
    c.number_sets = 3;
    return c;
  }();
};

// Builds the document for one root into a buffer of the given room. The builder moves p forward as
// it writes, so the distance from the buffer's start is the document's length. The zeroed
// continuation record means a first packet, and any result other than BIP_XML_OK fails the test,
// so the room must take the document in one go.
std::string Build(uint8_t root, const Fixture& fx, size_t room = 4000) {
  std::vector<char> buf(room);
  char* p = buf.data();
  const char* e = buf.data() + buf.size();
  bip_bld_cont cont{};
  uint8_t r = 0;
  switch (root) {
    case BIP_XP_IMG_DESC: r = bip_bld_img_descriptor(&p, e, &fx.put_desc, BIP_DESC_PUT); break;
    case BIP_XP_HDL_DESC: r = bip_bld_img_hdl_desc(&p, e, &fx.filter); break;
    case BIP_XP_ATT_DESC: r = bip_bld_att_desc(&p, e, &fx.att); break;
    case BIP_XP_IMG_LIST: r = bip_bld_img_list(&p, e, &fx.list, &cont); break;
    case BIP_XP_IMG_PROPS: r = bip_bld_img_props(&p, e, &fx.props, &cont); break;
    case BIP_XP_IMG_CAPS: r = bip_bld_img_caps(&p, e, &fx.caps, &cont); break;
  }
  EXPECT_EQ(r, BIP_XML_OK) << "root " << int(root);
  return std::string(buf.data(), static_cast<size_t>(p - buf.data()));
}

// Compares the parsed record in buf with the fixture's record.
void ExpectSame(uint8_t root, const Fixture& fx, const std::vector<uint8_t>& buf, const std::string& ctx) {
  // Flat records are compared byte for byte. Records with arrays are compared part by part,
  // because their pointers lead into buf on one side and into the fixture on the other.
  auto same = [](const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; };
  switch (root) {
    case BIP_XP_IMG_DESC:
      EXPECT_TRUE(same(buf.data(), &fx.put_desc, sizeof(bip_img_desc))) << ctx;
      break;
    case BIP_XP_HDL_DESC:
      EXPECT_TRUE(same(buf.data(), &fx.filter, sizeof(bip_hdl_filter))) << ctx;
      break;
    case BIP_XP_ATT_DESC:
      EXPECT_TRUE(same(buf.data(), &fx.att, sizeof(bip_att_desc))) << ctx;
      break;
    case BIP_XP_IMG_LIST: {
      const auto* l = reinterpret_cast<const bip_img_list*>(buf.data());
      // The count is asserted before the loop so that a wrong one cannot index past the fixture's
      // two entries. A failed ASSERT leaves just this function, and the caller has to look for the
      // failure itself.
      ASSERT_EQ(l->num_entries, fx.list.num_entries) << ctx;
      for (uint8_t i = 0; i < l->num_entries; ++i)
        EXPECT_TRUE(same(&l->p_entries[i], &fx.entries[i], sizeof(bip_list_entry))) << ctx << " entry " << int(i);
      break;
    }
    case BIP_XP_IMG_PROPS: {
      const auto* p = reinterpret_cast<const bip_img_props*>(buf.data());
      EXPECT_STREQ(p->handle, fx.props.handle) << ctx;
      EXPECT_STREQ(p->friendly_name, fx.props.friendly_name) << ctx;
      EXPECT_TRUE(same(&p->native, &fx.props.native, sizeof(bip_img_desc))) << ctx;
      // Both counts must hold before the arrays are indexed below.
      ASSERT_EQ(p->num_variants, 2) << ctx;
      ASSERT_EQ(p->num_atts, 1) << ctx;
      for (int i = 0; i < 2; ++i) EXPECT_TRUE(same(&p->p_variants[i], &fx.variants[i], sizeof(bip_img_desc))) << ctx;
      EXPECT_TRUE(same(&p->p_atts[0], &fx.patts[0], sizeof(bip_prop_att))) << ctx;
      break;
    }
    case BIP_XP_IMG_CAPS: {
      const auto* c = reinterpret_cast<const bip_img_caps*>(buf.data());
      EXPECT_TRUE(same(&c->preferred, &fx.caps.preferred, sizeof(bip_img_desc))) << ctx;
      ASSERT_EQ(c->num_img_fmts, 2) << ctx;
      ASSERT_EQ(c->num_att_fmts, 1) << ctx;
      for (int i = 0; i < 2; ++i) EXPECT_TRUE(same(&c->p_img_fmts[i], &fx.fmts[i], sizeof(bip_img_desc))) << ctx;
      EXPECT_TRUE(same(&c->p_att_fmts[0], &fx.afmts[0], sizeof(bip_att_fmt))) << ctx;
      EXPECT_EQ(c->elem_flags, fx.caps.elem_flags) << ctx;
      // The four filter flags are packed into one number: created 1 plus pixel 8 gives 9, so a
      // flag that is missing or set by mistake changes the sum.
      EXPECT_EQ(c->filt_created + c->filt_modified * 2 + c->filt_encoding * 4 + c->filt_pixel * 8, 9) << ctx;
      EXPECT_EQ(c->dpof_standard, 1) << ctx;
      EXPECT_EQ(c->number_sets, 3) << ctx;
      // Options that the document does not mention must read as 0.
      EXPECT_EQ(c->dpof_index + c->dpof_multiple + c->dpof_specific + c->char_stamp + c->trimming, 0) << ctx;
      break;
    }
  }
}

// Pairs a root with the exact text expected for it.
struct Golden {
  uint8_t root;
  const char* doc;
};

// The texts describe the records in Fixture, and the same rows serve as expected output for the
// builders and as input for the parser. A change to a record therefore needs the same change here,
// down to attribute order and line feeds.
const Golden kGolden[] = {
    {BIP_XP_IMG_DESC,
     "<image-descriptor version=\"1.0\">\n"
     "<image encoding=\"JPEG\" pixel=\"1280*960\" size=\"500000\"/>\n"
     "</image-descriptor>\n"},
    {BIP_XP_HDL_DESC,
     "<image-handles-descriptor version=\"1.0\">\n"
     "<filtering-parameters created=\"20260101T000000Z-20261231T235959Z\" encoding=\"JPEG\" "
     "pixel=\"160*120-640*480\"/>\n"
     "</image-handles-descriptor>\n"},
    {BIP_XP_ATT_DESC,
     "<attachment-descriptor version=\"1.0\">\n"
     "<attachment content-type=\"text/plain\" charset=\"ISO-8859-1\" name=\"notes &amp; &lt;more&gt;.txt\" "
     "size=\"1234\" created=\"20261227T055600Z\"/>\n"
     "</attachment-descriptor>\n"},
    {BIP_XP_IMG_LIST,
     "<images-listing version=\"1.0\">\n"
     "<image handle=\"1000001\" created=\"20261227T055600Z\" modified=\"20261227T055700Z\"/>\n"
     "<image handle=\"1000002\"/>\n"
     "</images-listing>\n"},
    {BIP_XP_IMG_PROPS,
     "<image-properties version=\"1.0\" handle=\"1000001\" friendly-name=\"Holiday\">\n"
     "<native encoding=\"JPEG\" pixel=\"1280*960\" size=\"500000\"/>\n"
     "<variant encoding=\"JPEG\" pixel=\"640*480\"/>\n"
     "<variant encoding=\"GIF\" pixel=\"80*60-640*480\" maxsize=\"20000\" transformation=\"crop\"/>\n"
     "<attachment content-type=\"text/plain\" name=\"a.txt\" size=\"10\" modified=\"20261227T060000Z\"/>\n"
     "</image-properties>\n"},
    {BIP_XP_IMG_CAPS,
     "<imaging-capabilities version=\"1.0\">\n"
     "<preferred-format encoding=\"JPEG\" pixel=\"1280*960\" transformation=\"stretch\"/>\n"
     "<image-formats encoding=\"JPEG\" pixel=\"640**-1280*960\" maxsize=\"500000\"/>\n"
     "<image-formats encoding=\"GIF\" pixel=\"80*60\"/>\n"
     "<attachment-formats content-type=\"text/plain\" charset=\"ISO-8859-1\"/>\n"
     "<filtering-parameters created=\"1\" pixel=\"1\"/>\n"
     "<DPOF-options standard-print=\"1\" number-sets=\"3\"/>\n"
     "</imaging-capabilities>\n"},
};

// Equality with the golden text fixes the exact bytes, and the outside checker guards against a
// golden text that is itself malformed.
TEST(BipXmlObjects, BuiltFromRecordsEqualGoldenAndAreWellFormed) {
  Fixture fx;
  for (const Golden& g : kGolden) {
    const std::string doc = Build(g.root, fx);
    EXPECT_EQ(doc, g.doc) << "root " << int(g.root);
    EXPECT_TRUE(XmllintAccepts(doc)) << doc;
  }
}

TEST(BipXmlObjects, ParseBackToTheSameRecordsAtEverySplit) {
  Fixture fx;
  for (const Golden& g : kGolden) {
    const std::string doc = g.doc;
    // The cut runs from 0 to the full length inclusive, so an empty first piece and an empty
    // second piece are covered as well as cuts inside tags, values and escapes such as &amp;.
    for (size_t cut = 0; cut <= doc.size(); ++cut) {
      // A new zeroed buffer for each cut keeps a record from an earlier pass from hiding a field
      // that was not parsed.
      std::vector<uint8_t> buf(1712);
      const std::string ctx = "root " + std::to_string(g.root) + " cut " + std::to_string(cut);
      ASSERT_EQ(ParseSplit(doc, cut, g.root, buf), BIP_XML_OK) << ctx;
      ExpectSame(g.root, fx, buf, ctx);
      // ExpectSame cannot stop this test, and one fault would otherwise be reported again at
      // hundreds of cuts.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(BipXmlObjects, BuilderRefusalsLeaveTheWritePositionUnchanged) {
  Fixture fx;
  struct Case {
    const char* what;
    // Lambdas without captures convert to this pointer type. They get the Fixture by reference so
    // that a case can spoil one field before it builds.
    uint8_t (*build)(char**, const char*, Fixture&);
    uint8_t result;
    const char* doc;
  };
  const Case cases[] = {
      {"put descriptor without pixel fails",
       [](char** p, const char* e, Fixture&) {
         const bip_img_desc d = img("JPEG", 0, 0, 0, 0, 0, 0);
         return bip_bld_img_descriptor(p, e, &d, BIP_DESC_PUT);
       },
       BIP_XML_BAD, ""},
      {"get descriptor without pixel writes an empty pixel",
       [](char** p, const char* e, Fixture&) {
         const bip_img_desc d = img("JPEG", 0, 0, 0, 0, 0, 0);
         return bip_bld_img_descriptor(p, e, &d, BIP_DESC_GET);
       },
       BIP_XML_OK, "<image-descriptor version=\"1.0\">\n<image encoding=\"JPEG\" pixel=\"\"/>\n</image-descriptor>\n"},
      {"descriptor without encoding fails",
       [](char** p, const char* e, Fixture&) {
         const bip_img_desc d = img("", 640, 480, 0, 0, 0, 0);
         return bip_bld_img_descriptor(p, e, &d, BIP_DESC_GET);
       },
       BIP_XML_BAD, ""},
      {"properties without handle give an empty body",
       [](char** p, const char* e, Fixture& f) {
         // A missing handle is not an error: the result is BIP_XML_OK and nothing is written,
         // unlike the missing encoding above.
         f.props.handle[0] = '\0';
         bip_bld_cont c{};
         return bip_bld_img_props(p, e, &f.props, &c);
       },
       BIP_XML_OK, ""},
      {"filter without flags gives an empty header",
       [](char** p, const char* e, Fixture& f) {
         f.filter.flags = 0;
         return bip_bld_img_hdl_desc(p, e, &f.filter);
       },
       BIP_XML_OK, ""},
      {"preferred format without encoding is left out, the body stays well-formed",
       [](char** p, const char* e, Fixture& f) {
         // The preferred flag stays set while the encoding is emptied, so the element is dropped
         // because of its content. With the flags cut down to this one and both counts at 0, just
         // the root's tags remain.
         f.caps.preferred.encoding[0] = '\0';
         f.caps.elem_flags = BIP_CAPS_PREF;
         f.caps.num_img_fmts = 0;
         f.caps.num_att_fmts = 0;
         bip_bld_cont c{};
         return bip_bld_img_caps(p, e, &f.caps, &c);
       },
       BIP_XML_OK, "<imaging-capabilities version=\"1.0\">\n</imaging-capabilities>\n"},
      {"native format without pixel fails the properties",
       [](char** p, const char* e, Fixture& f) {
         // The height stays 960, so a pixel with one side missing counts as no pixel. Unlike the
         // preferred format, the native format cannot be left out and the whole build fails.
         f.props.native.width = 0;
         bip_bld_cont c{};
         return bip_bld_img_props(p, e, &f.props, &c);
       },
       BIP_XML_BAD, ""},
  };
  for (const Case& c : cases) {
    // Cases alter their Fixture, so each one starts from a new one.
    Fixture f;
    char buf[2000];
    // The filler shows who wrote the terminator. After a document, p stands on a byte that held x,
    // so the 0 found there must come from the builder. After a refusal p is back at buf[0], which
    // must still be or again be 0.
    std::memset(buf, 'x', sizeof(buf));
    buf[0] = '\0';
    char* p = buf;
    EXPECT_EQ(c.build(&p, buf + sizeof(buf), f), c.result) << c.what;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(p - buf)), c.doc) << c.what;
    EXPECT_EQ(*p, '\0') << c.what;
    // An empty text is no XML document, so the checker is run just for cases that expect one.
    if (c.doc[0]) {
      EXPECT_TRUE(XmllintAccepts(c.doc)) << c.what;
    }
  }
}

TEST(BipXmlObjects, PixelTexts) {
  struct Case {
    uint16_t w1, h1, w2, h2;
    uint8_t opts;
    bool ok, present;
    const char* text;
  };
  // An empty pixel depends on the options: a GET descriptor writes an empty text, a PUT descriptor
  // refuses it, and a range leaves the attribute out. The second pair appears under
  // BIP_IMG_RANGES, while BIP_DESC_PUT reduces 160, 120, 640, 480 to 160*120.
  const Case cases[] = {
      {0, 0, 0, 0, BIP_DESC_GET, true, true, ""},
      {0, 0, 0, 0, BIP_DESC_PUT, false, false, ""},
      {0, 0, 0, 0, BIP_IMG_RANGES, true, false, ""},
      {640, 0, 1280, 960, BIP_IMG_RANGES, true, true, "640**-1280*960"},
      {160, 120, 640, 480, BIP_IMG_RANGES, true, true, "160*120-640*480"},
      {160, 120, 640, 480, BIP_DESC_PUT, true, true, "160*120"},
      {640, 0, 0, 0, BIP_DESC_PUT, false, false, ""},
      {640, 0, 0, 0, 0, true, false, ""},
  };
  for (const Case& c : cases) {
    char out[48];
    // Starting from true means that the rows expecting false need the function to write it.
    bool present = true;
    EXPECT_EQ(bip_pixel_text(c.w1, c.h1, c.w2, c.h2, c.opts, out, sizeof(out), &present), c.ok) << c.w1 << " " << c.h1;
    // After a refusal neither the text nor the flag is examined.
    if (c.ok) {
      EXPECT_EQ(present, c.present) << c.w1 << " " << c.h1;
      EXPECT_STREQ(out, c.text);
    }
  }
}

// A listing of 20 entries in packets with room for 7 goes out in three
// parts, only the first with the root start tag, and reads back whole.
TEST(BipXmlObjects, ListingContinuesOverPackets) {
  std::vector<bip_list_entry> entries(20);
  for (size_t i = 0; i < entries.size(); ++i) {
    // The entries are compared with memcmp after parsing, so the bytes behind the strings must be
    // 0.
    std::memset(&entries[i], 0, sizeof(bip_list_entry));
    std::snprintf(entries[i].handle, BIP_IMG_HDL_SIZE, "%07zu", 1000000 + i);
    std::strcpy(entries[i].created, "20260101T000000Z");
    std::strcpy(entries[i].modified, "20260102T000000Z");
  }
  const bip_img_list list{20, entries.data()};
  bip_bld_cont cont{};
  std::vector<uint8_t> results;
  std::vector<std::string> parts;
  // The bound ends the loop if the builder should keep asking for more; the check of the results
  // then fails.
  for (int guard = 0; guard < 10; ++guard) {
    char pkt[650];
    char* p = pkt;
    // The list is passed unchanged every time; cont alone remembers where the next packet goes on,
    // so it must live outside the loop.
    const uint8_t r = bip_bld_img_list(&p, pkt + sizeof(pkt), &list, &cont);
    results.push_back(r);
    parts.emplace_back(pkt, static_cast<size_t>(p - pkt));
    if (r != BIP_XML_MORE) break;
  }
  EXPECT_EQ(results, (std::vector<uint8_t>{BIP_XML_MORE, BIP_XML_MORE, BIP_XML_OK}));
  ASSERT_EQ(parts.size(), 3u);
  for (size_t i = 0; i < parts.size(); ++i)
    EXPECT_EQ(parts[i].find("<images-listing") != std::string::npos, i == 0) << parts[i];
  // The parts join without a gap or repeat, which also shows that no entry is torn or written
  // twice at a packet's end.
  const std::string whole = parts[0] + parts[1] + parts[2];
  EXPECT_TRUE(XmllintAccepts(whole));

  static bip_xp_state st;
  std::vector<uint8_t> buf(1712);
  bip_xp_init(&st, BIP_XP_IMG_LIST, buf.data(), buf.size());
  uint8_t r = BIP_XML_MORE;
  // One state takes the parts in order, and the result kept is the one after the third part, where
  // the root is closed.
  for (std::string& part : parts) r = bip_xp_parse(&st, part.data(), static_cast<uint16_t>(part.size()));
  EXPECT_EQ(r, BIP_XML_OK);
  const auto* l = reinterpret_cast<const bip_img_list*>(buf.data());
  ASSERT_EQ(l->num_entries, 20);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(std::memcmp(&l->p_entries[i], &entries[i], sizeof(bip_list_entry)), 0);
}

// Received documents: more items than one batch holds, unknown names,
// entries that do not fit the record's buffer, and malformed or foreign
// objects.
TEST(BipXmlObjects, ReceivedListings) {
  std::string many = "<images-listing version=\"1.0\">\n";
  for (int i = 0; i < 60; ++i)
    many += "<image handle=\"" + std::to_string(1000000 + i) + "\" created=\"20260101T000000Z\" modified=\"20260102T000000Z\"/>\n";
  many += "</images-listing>\n";
  struct Case {
    const char* what;
    std::string doc;
    size_t buf_size;
    uint8_t result;
    int entries;
    const char* last_handle;
    // Marks the body as the last one. The same unclosed listing gives BIP_XML_MORE when this is
    // false and BIP_XML_BAD when it is true.
    bool last = true;
  };
  // Entries are stored after the first 16 bytes of the buffer, so the expected count for 1712
  // bytes is 1696 divided by the entry size, and dropping the rest still gives BIP_XML_OK. The
  // image with handle 9 lies inside an unknown element and is not counted, which leaves 2 entries.
  // A count of -1 means that the number is not checked.
  const Case cases[] = {
      {"more items than a batch", many, 8192, BIP_XML_OK, 60, "1000059"},
      {"entries beyond the buffer are dropped", many, 1712, BIP_XML_OK, (1712 - 16) / int(sizeof(bip_list_entry)),
       nullptr},
      {"unknown attribute and element keep the following entries",
       "<images-listing version=\"1.0\"><image handle=\"1\" colour=\"red\"/><extra><image handle=\"9\"/></extra>"
       "<image handle=\"2\"/></images-listing>",
       1712, BIP_XML_OK, 2, "2"},
      {"non-empty image element counts once", "<images-listing><image handle=\"3\"></image></images-listing>", 1712,
       BIP_XML_OK, 1, "3"},
      {"another root is a bad object", "<image-descriptor version=\"1.0\"/>", 1712, BIP_XML_BAD, 0, nullptr},
      {"broken markup is a bad object", "<images-listing><image handle=1/></images-listing>", 1712, BIP_XML_BAD, -1,
       nullptr},
      {"an unclosed root asks for more", "<images-listing><image handle=\"4\"/>", 1712, BIP_XML_MORE, 1, "4", false},
      {"an unclosed root in the last body is a bad object", "<images-listing><image handle=\"4\"/>", 1712,
       BIP_XML_BAD, 1, "4"},
  };
  for (const Case& c : cases) {
    static bip_xp_state st;
    std::vector<uint8_t> buf(c.buf_size);
    bip_xp_init(&st, BIP_XP_IMG_LIST, buf.data(), buf.size());
    std::vector<char> text(c.doc.begin(), c.doc.end());
    EXPECT_EQ(bip_xp_parse(&st, text.data(), static_cast<uint16_t>(text.size()), c.last), c.result) << c.what;
    const auto* l = reinterpret_cast<const bip_img_list*>(buf.data());
    if (c.entries >= 0) {
      EXPECT_EQ(l->num_entries, c.entries) << c.what;
    }
    // The count is tested first because an empty list has no last entry to index.
    if (c.last_handle && l->num_entries) {
      EXPECT_STREQ(l->p_entries[l->num_entries - 1].handle, c.last_handle) << c.what;
    }
  }
}

TEST(BipXmlObjects, ReceivedFilterDates) {
  struct Case {
    const char* created;
    const char* from;
    const char* to;
  };
  // The dash separates start and end. Without a dash, or with nothing after it, the end is an
  // empty string, and a time is kept with or without its final Z as received.
  const Case cases[] = {
      {"20260101T000000Z-20261231T235959Z", "20260101T000000Z", "20261231T235959Z"},
      {"20260101T000000-20261231T235959", "20260101T000000", "20261231T235959"},
      {"20260101T000000Z", "20260101T000000Z", ""},
      {"20260101T000000Z-", "20260101T000000Z", ""},
  };
  for (const Case& c : cases) {
    std::string doc = std::string("<image-handles-descriptor version=\"1.0\"><filtering-parameters created=\"") +
                      c.created + "\"/></image-handles-descriptor>";
    static bip_xp_state st;
    // The record is deliberately given no initial value here: the empty end date and the exact
    // flags below have to come from the parser's own clearing.
    bip_hdl_filter f;
    bip_xp_init(&st, BIP_XP_HDL_DESC, &f, sizeof(f));
    EXPECT_EQ(bip_xp_parse(&st, doc.data(), static_cast<uint16_t>(doc.size())), BIP_XML_OK) << c.created;
    EXPECT_STREQ(f.created_from, c.from) << c.created;
    EXPECT_STREQ(f.created_to, c.to) << c.created;
    EXPECT_EQ(f.flags, BIP_FLT_CREATED) << c.created;
  }
}

// ---- application parameters ----

TEST(BipAppParams, WalkedByLengthBytesWithTagsMatched) {
  // The position of a tag in this array is the slot its value gets in out, whatever the order in
  // the header.
  const uint8_t want[] = {BIP_APH_NB_RET_HDLS, BIP_APH_LIST_START_OFF, BIP_APH_LATEST_IMGS};
  struct Case {
    const char* what;
    std::vector<uint8_t> hdr;
    uint8_t found;
    int nb, off, latest;  // -1 = absent
  };
  // An item is a tag, a length and that many value bytes. In the second row 3,1,0 gives latest 0,
  // then 2,2,0,7 gives offset 7, and 1,2,1,0 gives 1 * 256 + 0 = 256. In the fifth row the last
  // item claims two bytes where one is left, so the walk stops but the offset 6 already found is
  // kept.
  const Case cases[] = {
      {"in order", {1, 2, 0, 10, 2, 2, 0, 5, 3, 1, 1}, 3, 10, 5, 1},
      {"unexpected order fills the slots by tag", {3, 1, 0, 2, 2, 0, 7, 1, 2, 1, 0}, 3, 256, 7, 0},
      {"unknown tag skipped by its length byte", {0x40, 3, 1, 2, 3, 1, 2, 0, 9}, 1, 9, -1, -1},
      {"wrong length for the tag is ignored", {1, 4, 0, 0, 0, 8, 2, 2, 0, 4}, 1, -1, 4, -1},
      {"length past the header ends the walk", {2, 2, 0, 6, 1, 2, 0}, 1, -1, 6, -1},
      {"a repeat keeps the first", {1, 2, 0, 1, 1, 2, 0, 2}, 1, 1, -1, -1},
      {"a lone tag byte", {1}, 0, -1, -1, -1},
      {"empty header", {}, 0, -1, -1, -1},
  };
  for (const Case& c : cases) {
    // Left without values, since the function must set the slots of absent tags to null; the
    // lambda below reads every slot.
    const uint8_t* out[3];
    // Exact-size copy so a read past the header is caught by the sanitizer.
    std::vector<uint8_t> hdr(c.hdr);
    EXPECT_EQ(bip_int_read_app_params(hdr.empty() ? nullptr : hdr.data(), static_cast<uint16_t>(hdr.size()), want,
                                      3, out),
              c.found)
        << c.what;
    // Reads slot i as a number of n bytes, high byte first, and turns a null slot into the table's
    // -1.
    auto val = [&](int i, int n) -> int {
      if (!out[i]) return -1;
      return n == 2 ? (out[i][0] << 8 | out[i][1]) : out[i][0];
    };
    EXPECT_EQ(val(0, 2), c.nb) << c.what;
    EXPECT_EQ(val(1, 2), c.off) << c.what;
    EXPECT_EQ(val(2, 1), c.latest) << c.what;
  }
}

TEST(BipAppParams, WrittenItemsReadBack) {
  uint8_t hdr[64];
  uint16_t n = 0;
  // The return value is the number of bytes written, so n is both the length so far and the place
  // of the next item, and the room passed shrinks with it.
  n = static_cast<uint16_t>(n + bip_int_add_app_param(hdr + n, sizeof(hdr) - n, BIP_APH_PARTIAL_LEN, 0x01020304));
  n = static_cast<uint16_t>(n + bip_int_add_app_param(hdr + n, sizeof(hdr) - n, BIP_APH_END_FLAG, 1));
  const uint8_t sid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  n = static_cast<uint16_t>(n + bip_int_add_app_param_bytes(hdr + n, sizeof(hdr) - n, BIP_APH_SERVICE_ID, sid));
  // Each item has two bytes for tag and length before its value: 2 + 4, 2 + 1 and 2 + 16.
  EXPECT_EQ(n, 6 + 3 + 18);
  // The item needs 6 bytes, one more than offered. Both refused calls aim at the start of the
  // header, so the reading below also shows that they left the written items intact.
  EXPECT_EQ(bip_int_add_app_param(hdr, 5, BIP_APH_PARTIAL_LEN, 1), 0);  // no room
  EXPECT_EQ(bip_int_add_app_param(hdr, 64, 11, 1), 0);                  // unknown tag
  // The order differs from the order of writing, so the service id, written last, is found in slot
  // 0.
  const uint8_t want[] = {BIP_APH_SERVICE_ID, BIP_APH_PARTIAL_LEN, BIP_APH_END_FLAG};
  const uint8_t* out[3];
  ASSERT_EQ(bip_int_read_app_params(hdr, n, want, 3, out), 3);
  EXPECT_EQ(std::memcmp(out[0], sid, 16), 0);
  // The number 0x01020304 is stored with its high byte first.
  EXPECT_EQ(std::vector<uint8_t>(out[1], out[1] + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(out[2][0], 1);
}

}  // namespace
