// XML builder: appends markup to a text buffer through a caller-owned write
// position. Each call writes at *pp and leaves *pp on the zero byte it wrote
// last, so the next call overwrites it and the buffer is always one
// zero-terminated string.
//
// Every call takes the end of the buffer (p_end: one past the last byte that
// may be written) and writes either its whole text and the terminator, or
// nothing. Attribute values and character data are escaped, so that a value
// taken from a peer or a file name can never open or close markup.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// Results of the builder.
inline constexpr uint8_t XML_BLD_SUCCESS = 0;
inline constexpr uint8_t XML_BLD_MISSING = 1;  // a required text is missing: nothing written
inline constexpr uint8_t XML_BLD_NO_ROOM = 2;  // the text and its terminator do not fit: nothing written

// How a start tag continues after an attribute (XML_BufAddAttribute, last).
inline constexpr uint8_t XML_ATTR_CONT = 0;   // more attributes follow: '"'
inline constexpr uint8_t XML_ATTR_LAST = 1;   // start tag ends, content follows: '">' LF
inline constexpr uint8_t XML_ATTR_EMPTY = 2;  // element is empty: '"/>' LF

// Start tag ("<" P tag ">", or "<" P tag left open for attributes when open is
// true) or end tag ("</" P tag ">" LF). P is the prefix and ':' when a prefix
// is given. Returns XML_BLD_MISSING when tag is null.
uint8_t XML_BufAddTag(char** pp, const char* p_end, const char* prefix, const char* tag,
                      BOOLEAN start, uint8_t open);

// Attribute ' ' P name '="' value, then the closing text chosen by last. With
// name or value null: last XML_ATTR_EMPTY writes "/>" LF (closing an open tag
// whose optional attributes were all absent) and succeeds; otherwise nothing
// is written and the result is XML_BLD_MISSING.
uint8_t XML_BufAddAttribute(char** pp, const char* p_end, const char* prefix, const char* name,
                            const char* value, uint8_t last);

// Character data, escaped. Returns XML_BLD_MISSING when text is null.
uint8_t XML_BufAddCharData(char** pp, const char* p_end, const char* text);
