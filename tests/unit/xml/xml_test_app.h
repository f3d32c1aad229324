// A small application of the XML parser for tests: it records the events it
// accepts as text lines and undoes, on XML_PARTIAL, what it took after the
// mark, the way the imaging and printing parsers do with their element
// stacks. On XML_COPY it appends as much of the new piece behind the carried
// bytes as the carry-over buffer holds, so that names, values and text that
// began in the carried bytes read as one slice.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "stack/xml/xml_pars.h"

namespace xmltest {

inline std::string slice(const xml_slice& s) { return s.p ? std::string(s.p, s.len) : std::string(); }

inline std::string qname(const xml_evt_elem& e) {
  return e.prefix.p ? slice(e.prefix) + ":" + slice(e.name) : slice(e.name);
}

struct App {
  // Accepted events, in order ("TAG a", "ATTR a=b", "TAG_END 0", "TEXT t", "ETAG a").
  std::vector<std::string> events;
  // Every callback, with the control events too ("PARTIAL 4", "COPY 3", "END_CHECK", "MARK").
  std::vector<std::string> log;
  size_t mark_pos = 0;
  uint8_t prev_event = 0;
  // Refuse the event whose accepted-events line equals this text, once.
  std::string refuse;
  bool refused = false;
  // When false, XML_COPY appends nothing.
  bool append_on_copy = true;
  // The piece of the current call (for XML_COPY).
  const char* piece_begin = nullptr;
  const char* piece_end = nullptr;
  xml_pars_state* st = nullptr;
  // Answer of XML_END_CHECK: -1 answers 1 when every element accepted so far is closed.
  int end_check_answer = -1;

  int depth() const {
    int d = 0;
    for (const std::string& e : events) {
      if (e.rfind("TAG ", 0) == 0) ++d;
      if (e.rfind("ETAG ", 0) == 0 || e == "TAG_END 1") --d;
    }
    return d;
  }

  int accept(const std::string& line) {
    if (!refused && !refuse.empty() && line == refuse) {
      refused = true;
      log.push_back("REFUSED " + line);
      return 0;
    }
    events.push_back(line);
    log.push_back(line);
    return 1;
  }

  int on_event(uint8_t event, xml_event_rec* r) {
    const uint8_t prev = prev_event;
    prev_event = event;
    switch (event) {
      case XML_TAG:
        return accept("TAG " + qname(r->u.elem));
      case XML_TAG_END:
        return accept("TAG_END " + std::to_string(r->u.elem.empty));
      case XML_ATTRIBUTE:
        return accept("ATTR " + qname(r->u.elem) + "=" + slice(r->u.elem.value));
      case XML_CHARDATA:
        return accept("TEXT " + std::string(r->u.text.p, r->u.text.len));
      case XML_ETAG:
        return accept("ETAG " + qname(r->u.elem));
      case XML_MARK:
        // The mark of an accepted end tag lies on its '<', before its event.
        mark_pos = events.size();
        if (prev == XML_ETAG && !events.empty()) mark_pos = events.size() - 1;
        log.push_back("MARK");
        return 1;
      case XML_PARTIAL:
        log.push_back("PARTIAL " + std::to_string(r->u.partial.flag));
        if (mark_pos < events.size()) events.resize(mark_pos);
        return 1;
      case XML_COPY: {
        const xml_evt_copy& c = r->u.copy;
        log.push_back("COPY " + std::to_string(c.used_last_bfr));
        if (append_on_copy && st && piece_begin) {
          const size_t cap = st->last_bfr.len;
          size_t room = cap > size_t(c.used_last_bfr) + 1 ? cap - c.used_last_bfr - 1 : 0;
          size_t n = std::min(room, size_t(piece_end - piece_begin));
          std::memcpy(c.p_last_bfr + c.used_last_bfr, piece_begin, n);
          c.p_last_bfr[c.used_last_bfr + n] = '\0';
        }
        return 1;
      }
      case XML_END_CHECK:
        log.push_back("END_CHECK");
        if (end_check_answer >= 0) return end_check_answer;
        return (!events.empty() && depth() == 0) ? 1 : 0;
      default:
        return 1;
    }
  }

  static int cback(uint8_t event, xml_event_rec* r, void* user) {
    return static_cast<App*>(user)->on_event(event, r);
  }
};

// A parser with its carry-over buffer, fed pieces copied into buffers of
// their own exact size (so a read past a piece is caught by the sanitizer).
struct Parser {
  xml_pars_state st{};
  std::vector<char> carry;
  App app;
  std::vector<std::vector<char>> pieces;

  explicit Parser(uint16_t carry_cap = 200) : carry(carry_cap ? carry_cap : 1) {
    XML_InitPars(&st, &App::cback, &app);
    st.last_bfr.p = carry_cap ? carry.data() : nullptr;
    st.last_bfr.len = carry_cap;
    app.st = &st;
  }

  // Feeds one piece (kept alive for the parser's later slices).
  uint16_t feed(const std::string& text) {
    pieces.emplace_back(text.begin(), text.end());
    return feed_again();
  }

  // Feeds the last piece again (resuming after a refusal).
  uint16_t feed_again() {
    std::vector<char>& p = pieces.back();
    xml_input_rec in{};
    in.begin = p.data();
    in.end = p.data() + p.size();
    app.piece_begin = in.begin;
    app.piece_end = in.end;
    app.mark_pos = app.events.size();
    return XML_MulParse(&st, &in);
  }
};

}  // namespace xmltest
