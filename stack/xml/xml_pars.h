// Streaming, non-validating XML parser for documents that arrive in pieces
// (one OBEX body at a time). Each call of XML_MulParse takes one piece and
// reports start tags, attributes, the end of each start tag, character data
// and end tags through the callback, as slices (pointer and length) into the
// piece. A statement that a piece cuts off is stored at the end of the call
// and read again at the start of the next one through the caller's
// carry-over buffer. A callback may refuse an event; the call then stops and
// the next call with the same piece resumes at the refused statement.
//
// Not handled: DTDs, entity declarations, encodings. The five predefined
// references and numeric references are resolved in place, within the slice
// of the event that reports them; the slice's original bytes are put back
// when the callback returns, so the piece always holds the bytes that
// arrived and a statement read again (a stored tail, or a refused
// statement) reads them. Resolved slices are valid during the callback.
// Namespace prefixes are split off but not resolved; processing
// instructions, comments, document-type declarations and CDATA sections are
// skipped.
#pragma once

#include <cstddef>
#include <cstdint>

// Outcomes of XML_MulParse.
inline constexpr uint16_t XML_RES_OK = 0;       // piece consumed, or document complete
inline constexpr uint16_t XML_RES_SKIPPED = 1;  // as OK; a PI, CDATA section or declaration was skipped
inline constexpr uint16_t XML_RES_BUSY = 3;     // carried-over bytes unread and no stored tail: nothing parsed
inline constexpr uint16_t XML_RES_STOPPED = 4;  // a callback refused an event: call again with the same piece
inline constexpr uint16_t XML_RES_ERROR = 5;    // syntax error, or the piece ended where no tail could be stored
inline constexpr uint16_t XML_RES_PARTIAL = 6;  // the text from the mark was stored: call again with the next piece

// Events of the callback.
inline constexpr uint8_t XML_TAG = 1;        // name of a start tag read: prefix, name, last '<'
inline constexpr uint8_t XML_TAG_END = 2;    // ">" or "/>" of a start tag read: flag
inline constexpr uint8_t XML_ATTRIBUTE = 3;  // attribute and its value read: prefix, name, value
inline constexpr uint8_t XML_CHARDATA = 4;   // a run of text ended: text
inline constexpr uint8_t XML_ETAG = 5;       // name of an end tag read: prefix, name
inline constexpr uint8_t XML_PARTIAL = 6;    // call ends by storing a tail or by a refusal
inline constexpr uint8_t XML_COPY = 7;       // a stored tail was put back into the carry-over buffer
inline constexpr uint8_t XML_END_CHECK = 8;  // piece exhausted, or the root start tag failed
inline constexpr uint8_t XML_MARK = 9;       // the mark has moved

// Document status.
inline constexpr uint8_t XML_STS_INIT = 0;      // before the root element
inline constexpr uint8_t XML_STS_ROOT_TAG = 1;  // at the root start tag
inline constexpr uint8_t XML_STS_CONTENT = 2;   // inside the root element
inline constexpr uint8_t XML_STS_DONE = 3;      // the application confirmed completion

inline constexpr uint16_t XML_TAIL_STORE_SIZE = 514;  // largest carry-over capacity
inline constexpr uint8_t XML_APP_AREA_SIZE = 10;      // event record bytes the parser never writes
inline constexpr uint16_t XML_PARTIAL_STOPPED = 4;    // XML_PARTIAL flag of a refusal

// A slice of the piece or of the carry-over buffer; never zero-terminated.
struct xml_slice {
  char* p;
  uint16_t len;
};

// Start tag, end tag and attribute events.
struct xml_evt_elem {
  uint16_t empty;    // XML_TAG_END: 1 for an empty element ("/>"), else 0
  xml_slice prefix;  // p null when there is no prefix
  xml_slice name;
  xml_slice value;   // XML_ATTRIBUTE: the value; XML_TAG: value.p is the last '<' marked in content (null for the root)
};

// Character data event.
struct xml_evt_text {
  uint16_t unused;
  char* p;
  uint16_t len;
  uint8_t is_text;  // 1
};

// XML_PARTIAL.
struct xml_evt_partial {
  uint16_t flag;    // XML_PARTIAL_STOPPED when the call stopped for the application, else 0
  char* p_restart;  // stop case only: where the next call resumes
};

// XML_COPY.
struct xml_evt_copy {
  uint16_t tail_res;     // the outcome at the time the tail was stored
  char* p_begin;         // first byte of the new piece
  char* p_last_bfr;      // the carry-over buffer
  uint16_t used_last_bfr;  // carried bytes in it
};

struct xml_event_rec {
  uint8_t app[XML_APP_AREA_SIZE];  // the application's own area
  union {
    xml_evt_elem elem;
    xml_evt_text text;
    xml_evt_partial partial;
    xml_evt_copy copy;
  } u;
};

// Callback: for events 1 to 5 a return of 0 refuses the event; for
// XML_END_CHECK a non-zero return means the document is complete (exactly 1
// where the root start tag failed). Other returns are ignored.
using tXML_CBACK = int (*)(uint8_t event, xml_event_rec* p_rec, void* user);

// Input record of one call.
struct xml_input_rec {
  uintptr_t caller;  // copied into the state, not used by the parser
  char* begin;       // first byte of the piece (written during reference resolution, put back after)
  char* end;         // one past the last byte
};

// Carry-over buffer owned by the caller.
struct xml_carry_bfr {
  char* p;       // null: no carry-over
  uint16_t len;  // capacity, at most XML_TAIL_STORE_SIZE (a larger one counts as that)
};

struct xml_pars_state {
  uintptr_t caller;
  char* begin;
  char* end;
  char* p_cur;
  tXML_CBACK cback;
  void* user;
  xml_event_rec ed;
  char* p_copy;         // start of the slice being collected, null when none
  char* last_lt;        // the last '<' marked in content
  char* last_stm;       // the mark: earliest statement not yet completely accepted
  xml_carry_bfr last_bfr;
  xml_slice value;
  xml_slice prefix;
  xml_slice name;
  int16_t has_char;     // 1 when the last read produced a character
  uint16_t pars_res;
  uint8_t cur_char;     // after line-end normalisation
  uint8_t cr_flag;      // the current character came from a CR
  uint16_t used_last_bfr;  // carried bytes in last_bfr still to be read
  uint8_t status;
  char tail[XML_TAIL_STORE_SIZE];
  uint16_t tail_len;
  uint16_t tail_res;
  // Bookkeeping of the reader.
  char* p_cur_char;     // first byte of the current character
  uint16_t cur_bytes;   // bytes of the current character (2 for CR LF)
  uint16_t carry_valid; // bytes of last_bfr that hold text after XML_COPY
  uint16_t carry_len;   // carried bytes put back by the last XML_COPY
  char carry_first;     // first carried byte, kept when the carry-over ends early
};

// Clears the whole state and keeps the callback and the user data. The
// caller then sets last_bfr.
void XML_InitPars(xml_pars_state* p_st, tXML_CBACK cback, void* user);

// Parses one piece; returns the outcome (XML_RES_...).
uint16_t XML_MulParse(xml_pars_state* p_st, xml_input_rec* p_input);
