// Streaming XML parser. The reader (xml_get_next) hides where a byte comes
// from: first the bytes carried over from the previous piece, then the piece
// itself. Every read is checked against the region it comes from, and every
// slice handed to the callback is bounded by the region it lies in.
#include "stack/xml/xml_pars.h"

#include <algorithm>
#include <cstring>

#include "stack/xml/xml_trace.h"

namespace {

// Read modes of xml_get_next.
constexpr uint8_t XML_GET_CHAR = 0;    // the next character
constexpr uint8_t XML_SKIP_WS = 1;     // the next character that is not white space
constexpr uint8_t XML_GET_VALUE = 2;   // the next character; tab and LF compare as space

bool xml_is_ws(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0; }

bool xml_is_name_delim(uint8_t c) {
  return c == '=' || c == '/' || c == '>' || c == ' ' || c == '\t' || c == '\n';
}

uint16_t xml_carry_cap(const xml_pars_state* p_st) {
  return std::min<uint16_t>(p_st->last_bfr.len, XML_TAIL_STORE_SIZE);
}

bool xml_in_piece(const xml_pars_state* p_st, const char* p) {
  return p && p_st->begin && p >= p_st->begin && p < p_st->end;
}

bool xml_in_carry(const xml_pars_state* p_st, const char* p, size_t valid) {
  return p && p_st->last_bfr.p && p >= p_st->last_bfr.p && p < p_st->last_bfr.p + valid;
}

// Outcome precedence: 1 replaces only 0; 4 and 5 replace only 0 or 1; 6
// replaces 0, 1 or 5; a 4 stays.
void xml_set_res(xml_pars_state* p_st, uint16_t res) {
  const uint16_t cur = p_st->pars_res;
  switch (res) {
    case XML_RES_SKIPPED:
      if (cur == XML_RES_OK) p_st->pars_res = res;
      break;
    case XML_RES_STOPPED:
    case XML_RES_ERROR:
      if (cur == XML_RES_OK || cur == XML_RES_SKIPPED) p_st->pars_res = res;
      break;
    case XML_RES_PARTIAL:
      if (cur == XML_RES_OK || cur == XML_RES_SKIPPED || cur == XML_RES_ERROR) p_st->pars_res = res;
      break;
    default:
      break;
  }
}

// One raw byte from the carry-over, then from the piece. False at the end of
// the piece.
bool xml_raw_byte(xml_pars_state* p_st, uint8_t* out, char** at) {
  char* const carry = p_st->last_bfr.p;
  if (carry && p_st->used_last_bfr) {
    char* const carry_end = carry + p_st->used_last_bfr;
    if (p_st->p_cur >= carry && p_st->p_cur < carry_end) {
      const uint8_t c = static_cast<uint8_t>(*p_st->p_cur);
      if (c != 0) {
        *at = p_st->p_cur;
        *out = c;
        ++p_st->p_cur;
        return true;
      }
      // A zero byte ends the carried bytes early.
      p_st->carry_first = carry[0];
      p_st->carry_len = static_cast<uint16_t>(p_st->p_cur - carry);
      carry[0] = '\0';
      p_st->used_last_bfr = 0;
      p_st->p_cur = p_st->begin;
    } else if (p_st->p_cur == carry_end) {
      p_st->used_last_bfr = 0;
      p_st->p_cur = p_st->begin;
    }
  }
  if (!xml_in_piece(p_st, p_st->p_cur)) return false;
  *at = p_st->p_cur;
  *out = static_cast<uint8_t>(*p_st->p_cur);
  ++p_st->p_cur;
  return true;
}

// Reads one character with line ends normalised: CR LF, CR and LF each give
// one LF. While a slice is collected, the character left behind is added to
// it.
bool xml_read_char(xml_pars_state* p_st) {
  if (p_st->p_copy && p_st->has_char) {
    xml_slice* s = (p_st->p_copy == p_st->name.p) ? &p_st->name : &p_st->value;
    s->len = static_cast<uint16_t>(s->len + p_st->cur_bytes);
  }
  uint8_t c = 0;
  char* at = nullptr;
  bool got = xml_raw_byte(p_st, &c, &at);
  uint16_t bytes = 1;
  if (got && c == '\n' && p_st->cr_flag) {
    // The LF of a CR LF pair: it belongs to the character before.
    if (p_st->p_copy && p_st->has_char) {
      xml_slice* s = (p_st->p_copy == p_st->name.p) ? &p_st->name : &p_st->value;
      ++s->len;
    }
    p_st->cr_flag = 0;
    got = xml_raw_byte(p_st, &c, &at);
  }
  if (!got) {
    p_st->has_char = 0;
    p_st->cur_char = 0;
    p_st->cur_bytes = 0;
    p_st->p_cur_char = p_st->p_cur;
    return false;
  }
  p_st->cr_flag = 0;
  if (c == '\r') {
    c = '\n';
    p_st->cr_flag = 1;
  }
  p_st->has_char = 1;
  p_st->cur_char = c;
  p_st->cur_bytes = bytes;
  p_st->p_cur_char = at;
  return true;
}

bool xml_get_next(xml_pars_state* p_st, uint8_t mode) {
  bool got = xml_read_char(p_st);
  if (mode == XML_SKIP_WS) {
    while (got && xml_is_ws(p_st->cur_char)) got = xml_read_char(p_st);
  } else if (mode == XML_GET_VALUE && got) {
    if (p_st->cur_char == '\t' || p_st->cur_char == '\n') p_st->cur_char = ' ';
  }
  return got;
}

// The region a slice lies in: the piece, or the text of the carry-over
// buffer. Null when the slice lies in neither.
char* xml_region_end(const xml_pars_state* p_st, const char* p) {
  if (xml_in_piece(p_st, p)) return p_st->end;
  if (xml_in_carry(p_st, p, p_st->carry_valid)) return p_st->last_bfr.p + p_st->carry_valid;
  return nullptr;
}

// Bounds a slice by its region before it is handed out. A slice that begins
// in the carried bytes continues in the carry-over buffer only as far as the
// application appended the new piece there (XML_COPY).
void xml_clamp(const xml_pars_state* p_st, xml_slice* s) {
  if (!s->p) {
    s->len = 0;
    return;
  }
  const char* e = xml_region_end(p_st, s->p);
  if (!e) {
    s->len = 0;
    return;
  }
  const size_t room = static_cast<size_t>(e - s->p);
  if (s->len > room) s->len = static_cast<uint16_t>(room);
}

// Value of a numeric reference "#..." (name points after '&', n bytes up to
// the ';'). Writes its significant bytes, most significant first, and returns
// how many (0 for a value of 0 or no digits).
size_t xml_numeric_ref(const char* name, size_t n, uint8_t out[4]) {
  size_t i = 1;  // past '#'
  uint32_t v = 0;
  if (i < n && name[i] == 'x') {
    for (++i; i < n; ++i) {
      const char c = name[i];
      uint32_t d;
      if (c >= '0' && c <= '9')
        d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<uint32_t>(c - 'A' + 10);
      else
        break;
      v = (v << 4) | d;
    }
  } else {
    while (i < n && name[i] == '0') ++i;
    for (; i < n && name[i] >= '0' && name[i] <= '9'; ++i) v = v * 10u + static_cast<uint32_t>(name[i] - '0');
  }
  size_t len = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const uint8_t b = static_cast<uint8_t>(v >> shift);
    if (len || b) out[len++] = b;
  }
  return len;
}

// The bytes of a slice that reference resolution overwrote, kept so that
// they can be put back when the event has been delivered. A slice is at most
// 65535 bytes long (its length is 16 bits), so this holds any of them.
struct XmlUndo {
  char* at = nullptr;  // first byte overwritten
  uint16_t len = 0;    // bytes kept in `bytes`
  char bytes[UINT16_MAX];
};

// Resolves references in a slice in place: the resolved text is written
// from the first reference on, over the slice's own bytes, and the slice
// shrinks by the bytes saved. Nothing outside the slice is touched, so the
// end of the input and the read position stay where they are. The bytes
// overwritten are kept in undo first.
void xml_resolve_refs(xml_pars_state* p_st, xml_slice* s, XmlUndo* undo) {
  undo->at = nullptr;
  undo->len = 0;
  xml_clamp(p_st, s);
  if (!s->len) return;
  char* const slice_end = s->p + s->len;
  char* pos = static_cast<char*>(std::memchr(s->p, '&', s->len));
  if (!pos) return;
  char* out = pos;  // where the next resolved byte goes
  bool saved_any = false;
  while (pos < slice_end) {
    char* amp = static_cast<char*>(std::memchr(pos, '&', static_cast<size_t>(slice_end - pos)));
    char* semi = amp ? static_cast<char*>(std::memchr(amp + 1, ';', static_cast<size_t>(slice_end - amp - 1)))
                     : nullptr;
    if (!semi) break;
    const char* name = amp + 1;
    const size_t n = static_cast<size_t>(semi - name);
    uint8_t repl[4];
    size_t repl_len = 0;
    bool known = true;
    if (n == 2 && std::memcmp(name, "lt", 2) == 0) {
      repl[repl_len++] = '<';
    } else if (n == 2 && std::memcmp(name, "gt", 2) == 0) {
      repl[repl_len++] = '>';
    } else if (n == 3 && std::memcmp(name, "amp", 3) == 0) {
      repl[repl_len++] = '&';
    } else if (n == 4 && std::memcmp(name, "apos", 4) == 0) {
      repl[repl_len++] = '\'';
    } else if (n == 4 && std::memcmp(name, "quot", 4) == 0) {
      repl[repl_len++] = '"';
    } else if (n >= 1 && name[0] == '#') {
      repl_len = xml_numeric_ref(name, n, repl);
    } else {
      known = false;
    }
    // The text up to the reference (and an unknown reference whole) is kept
    // as it stands.
    char* const keep_end = known ? amp : semi + 1;
    if (!saved_any) {
      if (!known) {
        pos = semi + 1;
        out = pos;
        continue;
      }
      // First reference resolved: keep the original bytes from here on.
      undo->at = amp;
      undo->len = static_cast<uint16_t>(slice_end - amp);
      std::memcpy(undo->bytes, amp, undo->len);
      saved_any = true;
      out = amp;
    } else {
      std::memmove(out, pos, static_cast<size_t>(keep_end - pos));
      out += keep_end - pos;
    }
    if (known) {
      std::memcpy(out, repl, repl_len);
      out += repl_len;
    }
    pos = semi + 1;
  }
  if (!saved_any) return;
  // The rest of the slice behind the last reference.
  std::memmove(out, pos, static_cast<size_t>(slice_end - pos));
  out += slice_end - pos;
  s->len = static_cast<uint16_t>(out - s->p);
}

// Puts back the bytes that xml_resolve_refs overwrote.
void xml_undo_refs(XmlUndo* undo) {
  if (undo->at && undo->len) std::memcpy(undo->at, undo->bytes, undo->len);
  undo->at = nullptr;
  undo->len = 0;
}

int xml_send(xml_pars_state* p_st, uint8_t event) {
  return p_st->cback ? p_st->cback(event, &p_st->ed, p_st->user) : 1;
}

void xml_set_mark(xml_pars_state* p_st, char* at) {
  p_st->last_stm = at;
  xml_send(p_st, XML_MARK);
}

// Collects a name from the current character up to a delimiter. The first
// ':' ends a prefix; later colons belong to the name.
void xml_collect_name(xml_pars_state* p_st) {
  p_st->prefix = {nullptr, 0};
  p_st->name = {p_st->p_cur_char, 0};
  p_st->p_copy = p_st->name.p;
  bool colon = false;
  while (p_st->has_char && !xml_is_name_delim(p_st->cur_char)) {
    if (p_st->cur_char == ':' && !colon) {
      colon = true;
      if (p_st->name.len) p_st->prefix = p_st->name;
      p_st->p_copy = nullptr;  // the colon belongs to neither
      xml_get_next(p_st, XML_GET_CHAR);
      p_st->name = {p_st->p_cur_char, 0};
      p_st->p_copy = p_st->name.p;
      continue;
    }
    xml_get_next(p_st, XML_GET_CHAR);
  }
  p_st->p_copy = nullptr;
  xml_clamp(p_st, &p_st->prefix);
  xml_clamp(p_st, &p_st->name);
}

void xml_fill_elem(xml_pars_state* p_st, char* value_p, uint16_t value_len) {
  xml_evt_elem& e = p_st->ed.u.elem;
  e.empty = 0;
  e.prefix = p_st->prefix;
  e.name = p_st->name;
  e.value = {value_p, value_len};
}

// Sends an attribute (XML_ATTRIBUTE) or text (XML_CHARDATA) event for the
// value slice with its references resolved, then puts the slice's bytes back
// as they arrived, so that a statement read again (a refused one, or a
// stored tail) reads what arrived. Returns the callback's answer.
int xml_send_resolved(xml_pars_state* p_st, uint8_t event) {
  XmlUndo undo;
  xml_resolve_refs(p_st, &p_st->value, &undo);
  if (event == XML_ATTRIBUTE) {
    xml_fill_elem(p_st, p_st->value.p, p_st->value.len);
  } else {
    xml_evt_text& t = p_st->ed.u.text;
    t.unused = 0;
    t.p = p_st->value.p;
    t.len = p_st->value.len;
    t.is_text = 1;
  }
  const int accepted = xml_send(p_st, event);
  xml_undo_refs(&undo);
  return accepted;
}

// Skips to the end of the next occurrence of term; the character after the
// terminator is current. After a mismatch the search backs up to the longest
// part of the terminator that the characters read still end with, so that
// "]]]>" ends a CDATA section. With no_back_up the mismatching character is
// only compared with the terminator's first one: a comment's "--->" is not
// taken for its end, since "--" may not stand inside a comment. False when
// the piece ends first.
bool xml_find_str(xml_pars_state* p_st, const char* term, bool no_back_up = false) {
  const size_t term_len = std::strlen(term);
  size_t i = 0;  // characters of term matched so far
  while (xml_get_next(p_st, XML_GET_CHAR)) {
    const uint8_t c = p_st->cur_char;
    if (c == static_cast<uint8_t>(term[i])) {
      if (++i == term_len) {
        xml_get_next(p_st, XML_GET_CHAR);
        return true;
      }
      continue;
    }
    if (no_back_up) {
      i = (c == static_cast<uint8_t>(term[0])) ? 1 : 0;
      continue;
    }
    // The longest k <= i such that term[0..k) ends the text read, that is
    // term[0..k-1) ends term[0..i) and term[k-1] is c. Terminators are a few
    // characters long, so the direct search is cheap.
    size_t k = i;
    for (; k > 0; --k) {
      if (static_cast<uint8_t>(term[k - 1]) == c && std::memcmp(term, term + i - (k - 1), k - 1) == 0) break;
    }
    i = k;
  }
  return false;
}

// Attributes of a start tag, entered on white space after the name. Ends on
// '>' or '/' with that character current.
bool xml_attributes(xml_pars_state* p_st) {
  bool ok = false;
  for (;;) {
    if (xml_is_ws(p_st->cur_char) && !xml_get_next(p_st, XML_SKIP_WS)) break;
    if (p_st->cur_char == '=') break;
    if (p_st->cur_char == '>' || p_st->cur_char == '/') {
      ok = true;
      break;
    }
    xml_collect_name(p_st);
    if (!p_st->name.len || !p_st->has_char) break;
    if (xml_is_ws(p_st->cur_char) && !xml_get_next(p_st, XML_SKIP_WS)) break;
    if (p_st->cur_char != '=') break;
    if (!xml_get_next(p_st, XML_GET_CHAR)) break;
    const uint8_t quote = p_st->cur_char;
    if (quote != '"' && quote != '\'') break;
    if (!xml_get_next(p_st, XML_GET_VALUE)) break;
    p_st->value = {p_st->p_cur_char, 0};
    p_st->p_copy = p_st->value.p;
    bool closed = true;
    while (p_st->cur_char != quote) {
      if (!xml_get_next(p_st, XML_GET_VALUE)) {
        closed = false;
        break;
      }
    }
    p_st->p_copy = nullptr;
    if (!closed) break;
    if (!xml_send_resolved(p_st, XML_ATTRIBUTE)) {
      xml_set_res(p_st, XML_RES_STOPPED);
      break;
    }
    if (!xml_get_next(p_st, XML_GET_CHAR)) break;
  }
  XML_TRACE_DEBUG("[xml_parse] xml_attributes: res= %d", ok ? 1 : 0);
  return ok;
}

// A start tag, entered with the first character of its name current.
bool xml_tag_elem(xml_pars_state* p_st) {
  xml_collect_name(p_st);
  if (!p_st->name.len) return false;
  xml_fill_elem(p_st, p_st->last_lt, 0);
  if (!xml_send(p_st, XML_TAG)) {
    xml_set_res(p_st, XML_RES_STOPPED);
    return false;
  }
  if (!p_st->has_char) return false;
  if (xml_is_ws(p_st->cur_char) && !xml_attributes(p_st)) return false;
  uint16_t empty = 0;
  if (p_st->cur_char == '/') {
    empty = 1;
    if (!xml_get_next(p_st, XML_GET_CHAR)) return false;
  }
  if (p_st->cur_char != '>') return false;
  xml_get_next(p_st, XML_GET_CHAR);
  p_st->ed.u.elem.empty = empty;
  if (!xml_send(p_st, XML_TAG_END)) {
    xml_set_res(p_st, XML_RES_STOPPED);
    return false;
  }
  xml_set_mark(p_st, p_st->p_cur_char);
  return true;
}

// A "<!" construct, entered at '!'.
bool xml_ex_elem(xml_pars_state* p_st, bool in_prolog) {
  if (!xml_get_next(p_st, XML_GET_CHAR)) return false;
  if (p_st->cur_char == '-') {
    if (!xml_get_next(p_st, XML_GET_CHAR) || p_st->cur_char != '-') return false;
    return xml_find_str(p_st, "-->", true);
  }
  if (p_st->cur_char == '[') {
    for (const char* c = "CDATA["; *c; ++c) {
      if (!xml_get_next(p_st, XML_GET_CHAR) || p_st->cur_char != static_cast<uint8_t>(*c)) return false;
    }
    if (!xml_find_str(p_st, "]]>")) return false;
    xml_set_res(p_st, XML_RES_SKIPPED);
    return true;
  }
  if (!in_prolog) return false;
  // A declaration: skipped up to the next '<', quoted strings whole.
  for (;;) {
    if (p_st->cur_char == '<') {
      xml_set_res(p_st, XML_RES_SKIPPED);
      return true;
    }
    if (p_st->cur_char == '"' || p_st->cur_char == '\'') {
      const uint8_t quote = p_st->cur_char;
      do {
        if (!xml_get_next(p_st, XML_GET_CHAR)) return false;
      } while (p_st->cur_char != quote);
      if (!xml_get_next(p_st, XML_GET_CHAR)) {
        xml_set_res(p_st, XML_RES_SKIPPED);
        return true;
      }
      continue;
    }
    if (!xml_get_next(p_st, XML_GET_CHAR)) return false;
  }
}

// Content: text, statements and elements until the piece ends.
bool xml_elems(xml_pars_state* p_st) {
  for (;;) {
    if (!p_st->has_char) return true;
    if (xml_is_ws(p_st->cur_char) && !xml_get_next(p_st, XML_SKIP_WS)) return true;
    char* lt;
    if (p_st->cur_char != '<') {
      // The text grows the value slice; a name left from an earlier
      // statement must not be taken for it.
      p_st->name = {nullptr, 0};
      p_st->value = {p_st->p_cur_char, 0};
      p_st->p_copy = p_st->value.p;
      while (p_st->has_char && p_st->cur_char != '<') xml_get_next(p_st, XML_GET_CHAR);
      p_st->p_copy = nullptr;
      xml_clamp(p_st, &p_st->value);
      while (p_st->value.len && xml_is_ws(static_cast<uint8_t>(p_st->value.p[p_st->value.len - 1])))
        --p_st->value.len;
      if (p_st->value.len) {
        if (!xml_send_resolved(p_st, XML_CHARDATA)) {
          xml_set_res(p_st, XML_RES_STOPPED);
          break;
        }
      }
      if (!p_st->has_char) return true;
      lt = p_st->p_cur_char;
    } else {
      lt = p_st->p_cur_char;
      p_st->last_lt = lt;
      xml_set_mark(p_st, lt);
    }
    if (!xml_get_next(p_st, XML_GET_CHAR)) break;
    bool ok;
    switch (p_st->cur_char) {
      case '?':
        ok = xml_find_str(p_st, "?>");
        if (ok) xml_set_res(p_st, XML_RES_SKIPPED);
        break;
      case '!':
        ok = xml_ex_elem(p_st, false);
        break;
      case '/':
        ok = false;
        if (!xml_get_next(p_st, XML_GET_CHAR)) break;
        xml_collect_name(p_st);
        if (!p_st->name.len) break;
        xml_fill_elem(p_st, nullptr, 0);
        if (!xml_send(p_st, XML_ETAG)) {
          xml_set_res(p_st, XML_RES_STOPPED);
          break;
        }
        xml_set_mark(p_st, lt);
        if (xml_is_ws(p_st->cur_char) && !xml_get_next(p_st, XML_SKIP_WS)) break;
        if (!p_st->has_char || p_st->cur_char != '>') break;
        xml_get_next(p_st, XML_GET_CHAR);
        ok = true;
        break;
      default:
        ok = xml_tag_elem(p_st);
        break;
    }
    if (!ok) break;
  }
  xml_set_res(p_st, XML_RES_ERROR);
  return false;
}

}  // namespace

std::atomic<uint8_t> xml_trace_level{2};

namespace {

// Puts the stored tail back into the carry-over buffer and reads its first
// character.
void xml_put_back_tail(xml_pars_state* p_st) {
  char* const carry = p_st->last_bfr.p;
  std::memcpy(carry, p_st->tail, p_st->tail_len);
  carry[p_st->tail_len] = '\0';
  p_st->used_last_bfr = p_st->tail_len;
  p_st->carry_len = p_st->tail_len;
  p_st->carry_valid = p_st->tail_len;
  p_st->carry_first = carry[0];
  p_st->tail_len = 0;
  XML_TRACE_DEBUG("retrieved PARTIAL data = [%s]\n", carry);
  p_st->p_cur = carry;
  p_st->cr_flag = 0;
  xml_get_next(p_st, XML_GET_CHAR);
  // The carried statement is the earliest one not yet accepted.
  p_st->last_stm = p_st->p_cur_char;
  xml_evt_copy& c = p_st->ed.u.copy;
  c.tail_res = p_st->tail_res;
  c.p_begin = p_st->begin;
  c.p_last_bfr = carry;
  c.used_last_bfr = p_st->used_last_bfr;
  xml_send(p_st, XML_COPY);
  // The application may have appended the start of the new piece; what it
  // wrote is bounded by the capacity and ends at the first zero byte.
  const uint16_t cap = xml_carry_cap(p_st);
  carry[cap - 1] = '\0';
  p_st->carry_valid = static_cast<uint16_t>(strnlen(carry, cap));
  if (p_st->carry_valid < p_st->used_last_bfr) p_st->carry_valid = p_st->used_last_bfr;
}

// Ends a call that failed or left the document incomplete.
uint16_t xml_end_call(xml_pars_state* p_st) {
  if (p_st->pars_res == XML_RES_STOPPED) {
    XML_TRACE_DEBUG("p_st->p_cur:x%x (last_stm)", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_st->last_stm)));
    p_st->p_cur = p_st->last_stm;
    p_st->ed.u.partial.flag = XML_PARTIAL_STOPPED;
    p_st->ed.u.partial.p_restart = p_st->last_stm;
    xml_send(p_st, XML_PARTIAL);
    return p_st->pars_res;
  }
  const char* mark = p_st->last_stm;
  const uint16_t cap = xml_carry_cap(p_st);
  const char* const carry = p_st->last_bfr.p;
  if (!carry || !cap || !mark) return p_st->pars_res;
  // The tail runs from the mark to the end of the piece. A mark in the
  // carried bytes (a statement that has now spanned three pieces) takes the
  // carried bytes from the mark and the whole piece.
  size_t from_carry = 0;
  const char* piece_from;
  if (mark >= p_st->begin && mark < p_st->end) {
    piece_from = mark;
  } else if (mark >= carry && mark < carry + p_st->carry_len) {
    from_carry = static_cast<size_t>(carry + p_st->carry_len - mark);
    piece_from = p_st->begin;
  } else {
    return p_st->pars_res;
  }
  const size_t from_piece = piece_from ? static_cast<size_t>(p_st->end - piece_from) : 0;
  const size_t n = from_carry + from_piece;
  if (n == 0 || n >= cap) return p_st->pars_res;
  XML_TRACE_DEBUG("Store partial data\n");
  if (from_carry) {
    std::memcpy(p_st->tail, mark, from_carry);
    if (mark == carry) p_st->tail[0] = p_st->carry_first;  // the first byte may have been cleared
  }
  if (from_piece) std::memcpy(p_st->tail + from_carry, piece_from, from_piece);
  p_st->tail[n] = '\0';
  p_st->tail_len = static_cast<uint16_t>(n);
  p_st->tail_res = p_st->pars_res;
  p_st->ed.u.partial.flag = 0;
  p_st->ed.u.partial.p_restart = nullptr;
  xml_send(p_st, XML_PARTIAL);
  xml_set_res(p_st, XML_RES_PARTIAL);
  return p_st->pars_res;
}

// Result of xml_root_and_content when the content is to be parsed next.
constexpr uint16_t kXmlContentFollows = 0xFFFF;

// The root start tag, entered with the first character of its name current,
// and the content behind it.
uint16_t xml_root_and_content(xml_pars_state* p_st) {
  p_st->status = XML_STS_ROOT_TAG;
  p_st->last_stm = p_st->p_cur_char;
  if (!xml_tag_elem(p_st)) {
    if (xml_send(p_st, XML_END_CHECK) == 1) {
      xml_set_res(p_st, XML_RES_ERROR);
      return p_st->pars_res;
    }
    return xml_end_call(p_st);
  }
  p_st->status = XML_STS_CONTENT;
  if (!p_st->has_char) return p_st->pars_res;
  return kXmlContentFollows;
}

uint16_t xml_content(xml_pars_state* p_st) {
  p_st->status = XML_STS_CONTENT;
  const bool ok = xml_elems(p_st);
  if (xml_send(p_st, XML_END_CHECK) && ok) {
    p_st->status = XML_STS_DONE;
    return p_st->pars_res;
  }
  return xml_end_call(p_st);
}

// The prolog: everything before the root start tag. Text is skipped;
// processing instructions and declarations are skipped with outcome 1. The
// mark stays on the '<' of the statement being read, so that a piece ending
// inside the prolog carries that statement over to the next piece.
uint16_t xml_prolog(xml_pars_state* p_st) {
  for (;;) {
    while (!p_st->has_char || p_st->cur_char != '<') {
      if (!xml_get_next(p_st, XML_GET_CHAR)) {
        p_st->last_stm = nullptr;
        return xml_end_call(p_st);
      }
    }
    p_st->last_stm = p_st->p_cur_char;
    if (!xml_get_next(p_st, XML_GET_CHAR)) return xml_end_call(p_st);
    switch (p_st->cur_char) {
      case '?':
        if (!xml_find_str(p_st, "?>")) {
          xml_set_res(p_st, XML_RES_ERROR);
          return xml_end_call(p_st);
        }
        xml_set_res(p_st, XML_RES_SKIPPED);
        break;
      case '!':
        if (!xml_ex_elem(p_st, true)) {
          xml_set_res(p_st, XML_RES_ERROR);
          if (!p_st->has_char) return xml_end_call(p_st);
        }
        break;
      case '/':
        if (!xml_get_next(p_st, XML_GET_CHAR)) return xml_end_call(p_st);
        xml_set_res(p_st, XML_RES_ERROR);
        break;
      default: {
        const uint16_t r = xml_root_and_content(p_st);
        if (r != kXmlContentFollows) return r;
        return xml_content(p_st);
      }
    }
  }
}

}  // namespace

void XML_InitPars(xml_pars_state* p_st, tXML_CBACK cback, void* user) {
  if (!p_st) return;
  std::memset(p_st, 0, sizeof(*p_st));
  p_st->cback = cback;
  p_st->user = user;
}

uint16_t XML_MulParse(xml_pars_state* p_st, xml_input_rec* p_input) {
  if (!p_st || !p_input) return XML_RES_ERROR;
  XML_TRACE_DEBUG("XML_MulParse status:%d, pars_res: %d, begin:%x, end:x%x", p_st->status, p_st->pars_res,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_input->begin)),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_input->end)));
  const uint16_t prev_res = p_st->pars_res;
  char* const restart = p_st->last_stm;

  p_st->caller = p_input->caller;
  p_st->begin = p_input->begin;
  p_st->end = p_input->end;
  if (!p_st->begin || !p_st->end || p_st->end < p_st->begin) p_st->begin = p_st->end = nullptr;
  p_st->pars_res = XML_RES_OK;
  p_st->last_stm = nullptr;
  p_st->last_lt = nullptr;
  p_st->p_copy = nullptr;
  if (p_st->last_bfr.p && xml_carry_cap(p_st) == 0) p_st->last_bfr.p = nullptr;

  if (p_st->status != XML_STS_INIT || p_st->tail_len)
    XML_TRACE_DEBUG("p_st->last_bfr.p:x%x, p_st->used_last_bfr:%d",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_st->last_bfr.p)), p_st->used_last_bfr);

  bool resumed = false;
  if (prev_res == XML_RES_STOPPED && restart) {
    // Resume at the refused statement, in the piece given again or in the
    // carried bytes it began in.
    char* const carry = p_st->last_bfr.p;
    if (xml_in_piece(p_st, restart)) {
      p_st->used_last_bfr = 0;
      resumed = true;
    } else if (carry && p_st->carry_len && restart >= carry && restart < carry + p_st->carry_len) {
      carry[0] = p_st->carry_first;
      p_st->used_last_bfr = p_st->carry_len;
      resumed = true;
    }
    if (resumed) {
      p_st->last_stm = restart;
      p_st->p_cur = restart;
      p_st->cr_flag = 0;
      xml_get_next(p_st, XML_GET_CHAR);
    }
  }
  if (!resumed) {
    // A tail that no longer fits the carry-over buffer (its capacity was
    // lowered, or it was taken away) cannot be put back.
    if (p_st->tail_len && (!p_st->last_bfr.p || p_st->tail_len >= xml_carry_cap(p_st))) p_st->tail_len = 0;
    if (p_st->tail_len) {
      xml_put_back_tail(p_st);
    } else if (p_st->used_last_bfr) {
      p_st->pars_res = XML_RES_BUSY;
      return p_st->pars_res;
    } else {
      p_st->p_cur = p_st->begin;
      xml_get_next(p_st, XML_GET_CHAR);
      // Content continues from the previous piece: what this piece begins
      // with (the rest of a text run) is not accepted until it ends.
      if (p_st->status >= XML_STS_CONTENT) p_st->last_stm = p_st->begin;
    }
  }

  if (p_st->status == XML_STS_INIT) {
    if (!p_st->has_char) return p_st->pars_res;
    return xml_prolog(p_st);
  }
  if (p_st->status == XML_STS_ROOT_TAG) {
    const uint16_t r = xml_root_and_content(p_st);
    if (r != kXmlContentFollows) return r;
  }
  return xml_content(p_st);
}
