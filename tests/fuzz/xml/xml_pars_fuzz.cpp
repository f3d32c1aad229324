// Fuzz target of the XML parser and builder.
//
// Input: byte 0 picks the carry-over capacity, byte 1 the refusal pattern,
// byte 2 how many pieces; the rest is the document, cut into pieces of the
// lengths that bytes 3.. give. Each piece lives in a buffer of its own exact
// size, so a read or write past a piece (or past the carry-over buffer) is
// caught by the sanitizer. The same bytes are then given to the builder as
// an attribute value and as text, and the built document must parse back to
// the same value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "stack/xml/xml_bld.h"
#include "stack/xml/xml_pars.h"
#include "tests/unit/xml/xml_test_app.h"

namespace {

struct FuzzApp {
  xml_pars_state* st = nullptr;
  uint8_t refuse_mask = 0;
  unsigned events = 0;
  const char* piece_begin = nullptr;
  const char* piece_end = nullptr;
  std::string last_value;
  bool collect = false;
};

int FuzzCback(uint8_t event, xml_event_rec* r, void* user) {
  FuzzApp* app = static_cast<FuzzApp*>(user);
  ++app->events;
  switch (event) {
    case XML_TAG:
    case XML_ETAG:
    case XML_ATTRIBUTE: {
      // Touch every byte the slices claim.
      volatile char sink = 0;
      const xml_evt_elem& e = r->u.elem;
      for (uint16_t i = 0; e.prefix.p && i < e.prefix.len; ++i) sink = sink + e.prefix.p[i];
      for (uint16_t i = 0; e.name.p && i < e.name.len; ++i) sink = sink + e.name.p[i];
      if (event == XML_ATTRIBUTE) {
        for (uint16_t i = 0; e.value.p && i < e.value.len; ++i) sink = sink + e.value.p[i];
        if (app->collect) app->last_value.assign(e.value.p, e.value.len);
      }
      (void)sink;
      break;
    }
    case XML_TAG_END:
      break;
    case XML_CHARDATA: {
      volatile char sink = 0;
      for (uint16_t i = 0; i < r->u.text.len; ++i) sink = sink + r->u.text.p[i];
      (void)sink;
      break;
    }
    case XML_COPY: {
      const xml_evt_copy& c = r->u.copy;
      const size_t cap = app->st->last_bfr.len;
      if (cap > size_t(c.used_last_bfr) + 1 && app->piece_begin) {
        size_t n = std::min(cap - c.used_last_bfr - 1, size_t(app->piece_end - app->piece_begin));
        std::memcpy(c.p_last_bfr + c.used_last_bfr, app->piece_begin, n);
        c.p_last_bfr[c.used_last_bfr + n] = '\0';
      }
      return 1;
    }
    case XML_END_CHECK:
      return app->events & 1;
    default:
      return 1;
  }
  if (event >= XML_TAG && event <= XML_ETAG && (app->refuse_mask >> (app->events % 8)) & 1) return 0;
  return 1;
}

void FuzzParser(const uint8_t* data, size_t size) {
  if (size < 3) return;
  const uint16_t cap = static_cast<uint16_t>(data[0] * 3);  // 0 .. 765, above the tail store too
  FuzzApp app;
  app.refuse_mask = data[1];
  const size_t npieces = 1 + data[2] % 6;
  data += 3;
  size -= 3;
  std::vector<size_t> cuts;
  for (size_t i = 0; i + 1 < npieces && i < size; ++i) cuts.push_back(data[i]);
  const size_t skip = cuts.size();
  data += skip;
  size -= skip;

  xml_pars_state* st = new xml_pars_state;
  std::vector<char> carry(cap ? cap : 1);
  XML_InitPars(st, FuzzCback, &app);
  st->last_bfr.p = cap ? carry.data() : nullptr;
  st->last_bfr.len = cap;
  app.st = st;

  size_t pos = 0;
  for (size_t i = 0; i <= cuts.size() && pos <= size; ++i) {
    const size_t len = i < cuts.size() ? std::min(cuts[i], size - pos) : size - pos;
    std::vector<char> piece(data + pos, data + pos + len);
    pos += len;
    for (int again = 0; again < 4; ++again) {
      xml_input_rec in{};
      in.begin = piece.data();
      in.end = piece.data() + piece.size();
      app.piece_begin = in.begin;
      app.piece_end = in.end;
      const uint16_t res = XML_MulParse(st, &in);
      if (res != XML_RES_STOPPED) break;
    }
  }
  delete st;
}

// What the builder writes parses back to what it was given.
void FuzzBuilder(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  value = value.substr(0, std::min<size_t>(value.find('\0'), 400));
  std::vector<char> buf(4 + size % 2048);
  char* p = buf.data();
  char* const end = buf.data() + buf.size();
  *p = '\0';
  uint8_t r = XML_BufAddTag(&p, end, nullptr, "r", TRUE, TRUE);
  r |= XML_BufAddAttribute(&p, end, "x", "v", value.c_str(), 1);
  r |= XML_BufAddCharData(&p, end, value.c_str());
  r |= XML_BufAddTag(&p, end, nullptr, "r", FALSE, FALSE);
  if (p >= end || *p != '\0') __builtin_trap();
  if (r != XML_BLD_SUCCESS) return;

  FuzzApp app;
  app.collect = true;
  xml_pars_state* st = new xml_pars_state;
  XML_InitPars(st, FuzzCback, &app);
  app.st = st;
  xml_input_rec in{};
  in.begin = buf.data();
  in.end = p;
  XML_MulParse(st, &in);
  std::string expect = value;
  for (char& c : expect)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') c = '?';
  if (app.last_value != expect) __builtin_trap();
  delete st;

  // The same document in pieces gives the same events as whole, as long as
  // every statement fits the carry-over buffer.
  if (value.size() > 60 || size == 0) return;
  const std::string doc(buf.data(), p);
  xmltest::Parser whole(XML_TAIL_STORE_SIZE);
  whole.feed(doc);
  const size_t step = 1 + data[0] % 16;
  xmltest::Parser pieces(XML_TAIL_STORE_SIZE);
  for (size_t at = 0; at < doc.size(); at += step) pieces.feed(doc.substr(at, step));
  if (pieces.app.events != whole.app.events || pieces.st.status != XML_STS_DONE) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzParser(data, size);
  FuzzBuilder(data, size);
  return 0;
}
