// XML builder. Each call measures its whole text first and writes only when
// the text and its terminating zero fit before p_end; the writing itself goes
// through the bounded writer, so no path can store past the buffer.
#include "stack/xml/xml_bld.h"

#include <cstring>

#include "kernel/byte_stream.h"

namespace {

enum class EscapeCtx { kAttr, kText };

// Replacement of one byte of a value or text, or null when the byte is
// written as it is. Markup characters become the predefined entities. Inside
// an attribute value tab, LF and CR become character references, because a
// reader turns them into spaces otherwise; a CR in text becomes a reference,
// because a reader folds CR LF into LF otherwise. The other control
// characters cannot appear in an XML 1.0 document in any form (not even as a
// reference) and are written as '?'.
const char* xml_escape(uint8_t c, EscapeCtx ctx) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    case '\t': return ctx == EscapeCtx::kAttr ? "&#9;" : nullptr;
    case '\n': return ctx == EscapeCtx::kAttr ? "&#10;" : nullptr;
    case '\r': return "&#13;";
    default: break;
  }
  if (c < 0x20) return "?";
  return nullptr;
}

size_t xml_escaped_len(const char* s, EscapeCtx ctx) {
  size_t n = 0;
  for (; *s; ++s) {
    const char* r = xml_escape(static_cast<uint8_t>(*s), ctx);
    n += r ? std::strlen(r) : 1;
  }
  return n;
}

// Pieces of one call's text: literal strings and at most one escaped value.
struct XmlPiece {
  const char* text;
  bool escaped;
};

size_t xml_piece_len(const XmlPiece& piece, EscapeCtx ctx) {
  if (!piece.text) return 0;
  return piece.escaped ? xml_escaped_len(piece.text, ctx) : std::strlen(piece.text);
}

// Writes the pieces and a terminating zero at *pp when they fit before
// p_end, and leaves *pp on the terminator. Nothing is written otherwise.
template <size_t N>
uint8_t xml_emit(char** pp, const char* p_end, const XmlPiece (&pieces)[N], EscapeCtx ctx) {
  if (!pp || !*pp || !p_end || p_end <= *pp) return XML_BLD_NO_ROOM;
  const size_t room = static_cast<size_t>(p_end - *pp);
  size_t need = 1;  // the terminator
  for (const XmlPiece& piece : pieces) need += xml_piece_len(piece, ctx);
  if (need > room) return XML_BLD_NO_ROOM;

  zml::ByteWriter w(reinterpret_cast<uint8_t*>(*pp), room);
  for (const XmlPiece& piece : pieces) {
    if (!piece.text) continue;
    if (!piece.escaped) {
      w.bytes(piece.text, std::strlen(piece.text));
      continue;
    }
    for (const char* s = piece.text; *s; ++s) {
      const char* r = xml_escape(static_cast<uint8_t>(*s), ctx);
      if (r)
        w.bytes(r, std::strlen(r));
      else
        w.u8(static_cast<uint8_t>(*s));
    }
  }
  const size_t text_len = w.written();
  w.u8(0);
  if (!w.ok()) {  // cannot happen after the measurement; keep the old string intact
    **pp = '\0';
    return XML_BLD_NO_ROOM;
  }
  *pp += text_len;
  return XML_BLD_SUCCESS;
}

}  // namespace

uint8_t XML_BufAddTag(char** pp, const char* p_end, const char* prefix, const char* tag,
                      BOOLEAN start, uint8_t open) {
  if (!tag) return XML_BLD_MISSING;
  const char* colon = prefix ? ":" : nullptr;
  if (start) {
    const XmlPiece pieces[] = {{"<", false}, {prefix, false}, {colon, false}, {tag, false},
                               {open ? nullptr : ">", false}};
    return xml_emit(pp, p_end, pieces, EscapeCtx::kText);
  }
  const XmlPiece pieces[] = {{"</", false}, {prefix, false}, {colon, false}, {tag, false},
                             {">\n", false}};
  return xml_emit(pp, p_end, pieces, EscapeCtx::kText);
}

uint8_t XML_BufAddAttribute(char** pp, const char* p_end, const char* prefix, const char* name,
                            const char* value, uint8_t last) {
  if (!name || !value) {
    if (last != XML_ATTR_EMPTY) return XML_BLD_MISSING;
    const XmlPiece pieces[] = {{"/>\n", false}};
    return xml_emit(pp, p_end, pieces, EscapeCtx::kAttr);
  }
  const char* closing;
  switch (last) {
    case XML_ATTR_CONT: closing = "\""; break;
    case XML_ATTR_LAST: closing = "\">\n"; break;
    case XML_ATTR_EMPTY: closing = "\"/>\n"; break;
    default: return XML_BLD_MISSING;
  }
  const char* colon = prefix ? ":" : nullptr;
  const XmlPiece pieces[] = {{" ", false},  {prefix, false}, {colon, false},  {name, false},
                             {"=\"", false}, {value, true},  {closing, false}};
  return xml_emit(pp, p_end, pieces, EscapeCtx::kAttr);
}

uint8_t XML_BufAddCharData(char** pp, const char* p_end, const char* text) {
  if (!text) return XML_BLD_MISSING;
  const XmlPiece pieces[] = {{text, true}};
  return xml_emit(pp, p_end, pieces, EscapeCtx::kText);
}
