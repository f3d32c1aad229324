// Imaging XML objects: builders over the XML builder and the streaming
// parser's application, which turns parser events into the engine's records.
#include "stack/bip/bip_xml.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/byte_stream.h"
#include "stack/bip/bip_trace.h"
#include "stack/xml/xml_bld.h"

namespace {

// The index is the transformation value: img_attrs writes entries 1 to 3 and fill_img searches the
// same range, so a new order would change both building and parsing. Index 0 stands for no
// transformation.
constexpr const char* kTrnsNames[] = {"", "stretch", "fill", "crop"};

// Token table: 1..6 roots, 37 unknown.
constexpr const char* kTokens[] = {
    "",                  "attachment-descriptor", "imaging-capabilities", "image-descriptor",
    "image-handles-descriptor", "image-properties", "images-listing", "attachment",
    "attachment-formats", "image",              "image-formats",        "native",
    "variant",           "DPOF-options",          "filtering-parameters", "preferred-format",
    "charset",           "content-type",          "created",              "encoding",
    "modified",          "maxsize",               "name",                 "pixel",
    "size",              "transformation",        "handle",               "friendly-name",
    "type",              "character-stamp",       "index-print",          "multiple-image-print",
    "number-sets",       "specific-size-print",   "standard-print",       "trimming",
    "version",           "unknown"};
// Each value is the index of its name in kTokens, so the two lists must change together: T_IMAGE
// is 9 and kTokens[9] is "image". The order matters too, since lookup takes 1 to 15 as possible
// outermost names and attr_token scans T_CHARSET to T_VERSION. The BIP_XP_ values must equal the
// root tokens, because convert compares the two directly.
enum : uint8_t {
  T_ATT_DESC = 1, T_IMG_CAPS, T_IMG_DESC, T_HDL_DESC, T_IMG_PROPS, T_IMG_LIST, T_ATTACHMENT,
  T_ATT_FORMATS, T_IMAGE, T_IMG_FORMATS, T_NATIVE, T_VARIANT, T_DPOF, T_FILTER, T_PREF,
  T_CHARSET, T_CTYPE, T_CREATED, T_ENCODING, T_MODIFIED, T_MAXSIZE, T_NAME, T_PIXEL, T_SIZE,
  T_TRANSFORMATION, T_HANDLE, T_FRIENDLY, T_TYPE, T_CHAR_STAMP, T_INDEX_PRINT, T_MULTI_PRINT,
  T_NUMBER_SETS, T_SPECIFIC_PRINT, T_STANDARD_PRINT, T_TRIMMING, T_VERSION, T_UNKNOWN
};

// Names each element may contain, by the enclosing element's token.
struct Allowed {
  // There is no row for T_UNKNOWN, so an element nested in an unknown one becomes unknown as well,
  // whatever its name.
  uint8_t enclosing;
  // Unused slots are 0, which lookup skips. The image row fills all eight, so a ninth name there
  // needs a larger array.
  uint8_t names[8];
};
constexpr Allowed kAllowed[] = {
    {T_ATT_DESC, {T_VERSION, T_ATTACHMENT}},
    {T_IMG_CAPS, {T_VERSION, T_PREF, T_IMG_FORMATS, T_ATT_FORMATS, T_FILTER, T_DPOF}},
    {T_IMG_DESC, {T_VERSION, T_IMAGE}},
    {T_HDL_DESC, {T_VERSION, T_FILTER}},
    {T_IMG_PROPS, {T_VERSION, T_NATIVE, T_VARIANT, T_ATTACHMENT, T_HANDLE, T_FRIENDLY}},
    {T_IMG_LIST, {T_VERSION, T_IMAGE}},
    {T_ATTACHMENT, {T_NAME, T_CHARSET, T_CTYPE, T_CREATED, T_SIZE, T_MODIFIED}},
    {T_ATT_FORMATS, {T_CHARSET, T_CTYPE}},
    {T_IMAGE, {T_HANDLE, T_CREATED, T_MODIFIED, T_ENCODING, T_PIXEL, T_SIZE, T_MAXSIZE, T_TRANSFORMATION}},
    {T_IMG_FORMATS, {T_ENCODING, T_PIXEL, T_MAXSIZE}},
    {T_NATIVE, {T_ENCODING, T_PIXEL, T_SIZE}},
    {T_VARIANT, {T_ENCODING, T_PIXEL, T_MAXSIZE, T_TRANSFORMATION}},
    {T_DPOF, {T_STANDARD_PRINT, T_INDEX_PRINT, T_MULTI_PRINT, T_SPECIFIC_PRINT, T_NUMBER_SETS, T_CHAR_STAMP,
              T_TRIMMING}},
    {T_FILTER, {T_CREATED, T_MODIFIED, T_ENCODING, T_PIXEL}},
    {T_PREF, {T_ENCODING, T_PIXEL, T_TRANSFORMATION, T_MAXSIZE}},
};

// Finds the token of an element name in its context. With enclosing 0 the element is outermost and
// tokens 1 to 15 are tried, so a stray "image" gets its own token and convert then refuses it as
// the wrong root. Deeper down, a name counts when the row of the enclosing element lists it.
uint8_t lookup(uint8_t enclosing, const char* p, uint16_t len) {
  // The name is a slice without a terminator, so its length is compared first; this also keeps
  // "image" from matching "image-formats".
  auto match = [&](uint8_t tok) {
    const char* t = kTokens[tok];
    return std::strlen(t) == len && std::memcmp(t, p, len) == 0;
  };
  if (enclosing == 0) {
    for (uint8_t t = 1; t <= 15; ++t)
      if (match(t)) return t;
    return T_UNKNOWN;
  }
  for (const Allowed& a : kAllowed) {
    if (a.enclosing != enclosing) continue;
    for (uint8_t t : a.names)
      if (t && match(t)) return t;
  }
  return T_UNKNOWN;
}

// ---- builder helpers ----

bool add_open(char** pp, const char* e, const char* tag) {
  // The start tag stays open for attributes. Whoever calls this must finish it, either with an
  // XML_ATTR_LAST attribute when children follow or with XML_ATTR_EMPTY when the element has no
  // body.
  return XML_BufAddTag(pp, e, nullptr, tag, TRUE, TRUE) == XML_BLD_SUCCESS;
}
bool add_attr(char** pp, const char* e, const char* name, const char* value) {
  return XML_BufAddAttribute(pp, e, nullptr, name, value, XML_ATTR_CONT) == XML_BLD_SUCCESS;
}
bool close_empty(char** pp, const char* e) {
  return XML_BufAddAttribute(pp, e, nullptr, nullptr, nullptr, XML_ATTR_EMPTY) == XML_BLD_SUCCESS;
}
bool add_root(char** pp, const char* e, const char* root) {
  // The version is the root's sole attribute here, so it also closes the start tag.
  // bip_bld_img_props does not use this helper because its root carries further attributes.
  return add_open(pp, e, root) &&
         XML_BufAddAttribute(pp, e, nullptr, "version", "1.0", XML_ATTR_LAST) == XML_BLD_SUCCESS;
}
bool add_root_empty(char** pp, const char* e, const char* root) {
  return add_open(pp, e, root) &&
         XML_BufAddAttribute(pp, e, nullptr, "version", "1.0", XML_ATTR_EMPTY) == XML_BLD_SUCCESS;
}
bool add_end(char** pp, const char* e, const char* root) {
  return XML_BufAddTag(pp, e, nullptr, root, FALSE, FALSE) == XML_BLD_SUCCESS;
}
bool add_num_attr(char** pp, const char* e, const char* name, unsigned long v) {
  // Twelve bytes hold any 32-bit value: 4294967295 takes ten digits and a terminator.
  char num[12];
  std::snprintf(num, sizeof(num), "%lu", v);
  return add_attr(pp, e, name, num);
}
bool set(const char* s) { return s[0] != '\0'; }

// Image element attributes after the open tag: encoding, pixel, size or
// maxsize, transformation.
bool img_attrs(char** pp, const char* e, const bip_img_desc* d, uint8_t opts, bool with_trns) {
  // An element without encoding is refused before anything is added to it; img_elem then takes
  // back the open tag as well.
  if (!set(d->encoding)) return false;
  if (!add_attr(pp, e, "encoding", d->encoding)) return false;
  char pix[48];
  bool present = false;
  // False here means that the caller set BIP_IMG_PIXEL_REQ and the sizes give no usable text. A
  // missing but optional pixel returns true with present false, and the attribute is left out.
  if (!bip_pixel_text(d->width, d->height, d->width2, d->height2, opts, pix, sizeof(pix), &present)) return false;
  if (present && !add_attr(pp, e, "pixel", pix)) return false;
  // The one size field serves two attribute names: BIP_IMG_SIZE selects "size" for an existing
  // image, otherwise it is the limit "maxsize". Zero means not given.
  if (d->size && !add_num_attr(pp, e, (opts & BIP_IMG_SIZE) ? "size" : "maxsize", d->size)) return false;
  if (with_trns && d->transformation >= 1 && d->transformation <= 3 &&
      !add_attr(pp, e, "transformation", kTrnsNames[d->transformation]))
    return false;
  return close_empty(pp, e);
}

// Writes one complete image element or nothing. On failure the write position returns to where it
// was and the text is terminated there, so that a half-written tag does not stay in the body. The
// result does not tell missing data from missing room; bip_bld_img_caps checks the encoding itself
// for that reason.
bool img_elem(char** pp, const char* e, const char* tag, const bip_img_desc* d, uint8_t opts, bool with_trns) {
  char* const start = *pp;
  if (add_open(pp, e, tag) && img_attrs(pp, e, d, opts, with_trns)) return true;
  *pp = start;
  *start = '\0';
  return false;
}

void restore(char** pp, char* at) {
  *pp = at;
  *at = '\0';
}

// Room needed to close a body root.
size_t end_len(const char* root) { return std::strlen(root) + 5; }  // "</" root ">" LF and the terminator

}  // namespace

// Formats a pixel size or range and reports through present whether an attribute should be
// written. The return value says whether the element may be built at all. With BIP_IMG_RANGES, 80,
// 60, 640, 480 gives "80*60-640*480"; 640, 480, 0, 0 gives "640*480". parse_pixel reads these
// forms back.
bool bip_pixel_text(uint16_t w1, uint16_t h1, uint16_t w2, uint16_t h2, uint8_t opts, char* out, size_t out_size,
                    bool* present) {
  *present = false;
  out[0] = '\0';
  if (w1 == 0 && w2 == 0) {
    // Here present is true while out stays empty, so img_attrs writes the attribute with an empty
    // value instead of leaving it out.
    if (opts & BIP_IMG_EMPTY_PIXEL) {
      *present = true;
      return true;
    }
    return !(opts & BIP_IMG_PIXEL_REQ);
  }
  if ((opts & BIP_IMG_RANGES) && h2 != 0 && (w1 == 0 || w2 != 0)) {
    char h1txt[8];
    // A lower width without a height is written with a star in the height's place: 80, 0, 640, 480
    // becomes "80**-640*480". When the lower width is 0 too, the zero is printed: "0*0-640*480".
    if (h1 == 0 && w1 != 0)
      std::snprintf(h1txt, sizeof(h1txt), "*");
    else
      std::snprintf(h1txt, sizeof(h1txt), "%u", h1);
    std::snprintf(out, out_size, "%u*%s-%u*%u", w1, h1txt, w2, h2);
    *present = true;
    return true;
  }
  if (h1 != 0) {
    std::snprintf(out, out_size, "%u*%u", w1, h1);
    *present = true;
    return true;
  }
  // Reached when widths are given but no form fits, such as 640, 0, 0, 0. The attribute is
  // dropped, and the element with it if the pixel is required.
  BIP_TRACE_WARNING("bad pixel");
  return !(opts & BIP_IMG_PIXEL_REQ);
}

// Builds the object in one go, without continuation: either all of it fits and *pp moves behind
// it, or *pp returns to its start and the result is BIP_XML_BAD. A null descriptor is allowed and
// gives an empty root element.
uint8_t bip_bld_img_descriptor(char** pp, const char* p_end, const bip_img_desc* p_desc, uint8_t opts) {
  char* const start = *pp;
  if (!p_desc) {
    if (add_root_empty(pp, p_end, "image-descriptor")) return BIP_XML_OK;
    restore(pp, start);
    return BIP_XML_BAD;
  }
  if (add_root(pp, p_end, "image-descriptor") && img_elem(pp, p_end, "image", p_desc, opts, true) &&
      add_end(pp, p_end, "image-descriptor"))
    return BIP_XML_OK;
  restore(pp, start);
  return BIP_XML_BAD;
}

namespace {
// Joins the two ends of a range with a dash, or writes the first alone when the second is empty.
// fill_dates splits at the first dash, so the first text must not contain one.
bool date_pair(char* out, size_t n, const char* a, const char* b) {
  if (set(b))
    std::snprintf(out, n, "%s-%s", a, b);
  else
    std::snprintf(out, n, "%s", a);
  return true;
}
}  // namespace

// A null filter or one without flags is no error: nothing is written and the result is BIP_XML_OK,
// so the caller has to look at *pp to learn whether there is a body.
uint8_t bip_bld_img_hdl_desc(char** pp, const char* p_end, const bip_hdl_filter* p_flt) {
  if (!p_flt || p_flt->flags == 0) return BIP_XML_OK;
  char* const start = *pp;
  bool ok = add_root(pp, p_end, "image-handles-descriptor") && add_open(pp, p_end, "filtering-parameters");
  // Two full date texts without their terminators, the dash and one terminator need 2 *
  // BIP_DATE_SIZE bytes, so the pair is not cut.
  char txt[2 * BIP_DATE_SIZE + 2];
  if (ok && (p_flt->flags & BIP_FLT_CREATED)) {
    date_pair(txt, sizeof(txt), p_flt->created_from, p_flt->created_to);
    ok = add_attr(pp, p_end, "created", txt);
  }
  if (ok && (p_flt->flags & BIP_FLT_MODIFIED)) {
    date_pair(txt, sizeof(txt), p_flt->modified_from, p_flt->modified_to);
    ok = add_attr(pp, p_end, "modified", txt);
  }
  if (ok && (p_flt->flags & BIP_FLT_ENCODING)) ok = add_attr(pp, p_end, "encoding", p_flt->encoding);
  if (ok && (p_flt->flags & BIP_FLT_PIXEL)) {
    char pix[48];
    pix[0] = '\0';
    const bip_hdl_filter& f = *p_flt;
    // The choice rests on the nonzero fields, not on a mode: 80, 60, 640, 480 is a range, 80, 60,
    // 0, 0 one size, and 80, 0, 640, 480 gives "80**-640*480". In other cases pix stays empty and
    // the attribute is left out even though its flag is set.
    if (f.height && f.width2 && f.height2)
      std::snprintf(pix, sizeof(pix), "%u*%u-%u*%u", f.width, f.height, f.width2, f.height2);
    else if (f.height)
      std::snprintf(pix, sizeof(pix), "%u*%u", f.width, f.height);
    else if (f.width2 && f.height2)
      std::snprintf(pix, sizeof(pix), "%u**-%u*%u", f.width, f.width2, f.height2);
    if (pix[0]) ok = add_attr(pp, p_end, "pixel", pix);
  }
  ok = ok && close_empty(pp, p_end) && add_end(pp, p_end, "image-handles-descriptor");
  if (ok) return BIP_XML_OK;
  restore(pp, start);
  return BIP_XML_BAD;
}

uint8_t bip_bld_att_desc(char** pp, const char* p_end, const bip_att_desc* p_att) {
  // The flags decide just whether an object is written. Which attributes it gets depends on the
  // fields themselves: empty texts and a zero size are left out, whatever flags says.
  if (!p_att || p_att->flags == 0) return BIP_XML_OK;
  char* const start = *pp;
  bool ok = add_root(pp, p_end, "attachment-descriptor") && add_open(pp, p_end, "attachment");
  if (ok && set(p_att->content_type)) ok = add_attr(pp, p_end, "content-type", p_att->content_type);
  if (ok && set(p_att->charset)) ok = add_attr(pp, p_end, "charset", p_att->charset);
  if (ok && set(p_att->name)) ok = add_attr(pp, p_end, "name", p_att->name);
  if (ok && p_att->size) ok = add_num_attr(pp, p_end, "size", p_att->size);
  if (ok && set(p_att->created)) ok = add_attr(pp, p_end, "created", p_att->created);
  ok = ok && close_empty(pp, p_end) && add_end(pp, p_end, "attachment-descriptor");
  if (ok) return BIP_XML_OK;
  restore(pp, start);
  return BIP_XML_BAD;
}

namespace {
// Writes the root start tag once; false when it does not fit.
bool body_start(char** pp, const char* e, const char* root, bip_bld_cont* c) {
  // The started flag lives in the caller's continuation, so later parts of the same object skip
  // the root. It is set after the tag has been written, which lets a failed first call be
  // repeated.
  if (c->started) return true;
  if (!add_root(pp, e, root)) return false;
  c->started = 1;
  return true;
}

// Writes entries [c->next, n) with write_one while they fit before the room
// kept for the end tag; returns true when all were written.
template <typename F>
bool body_entries(char** pp, const char* p_end, size_t reserve, uint16_t n, bip_bld_cont* c, F write_one) {
  // The entries see an end that lies reserve bytes early, so the closing root tag still fits once
  // the last entry is written. When less than that is left, the end becomes *pp and no entry has
  // room.
  const char* const e = p_end - static_cast<ptrdiff_t>(reserve) > *pp ? p_end - reserve : *pp;
  while (c->next < n) {
    char* const at = *pp;
    // write_one answers 1 for written, 0 for skipped and -1 for failed. The index moves on for the
    // first two and stays for the last, so if entry 4 does not fit, next remains 4 and the
    // following call begins with it.
    const int r = write_one(pp, e, c->next);
    if (r < 0) {  // does not fit: the next part starts here
      restore(pp, at);
      return false;
    }
    if (r == 0) restore(pp, at);  // skipped
    ++c->next;
  }
  return true;
}
}  // namespace

// Builds the listing over as many packets as it needs. The caller starts with a zeroed
// bip_bld_cont and, on BIP_XML_MORE, calls again with the same list and continuation and a new
// buffer. The list must not change in between, as c->next is a plain index into it.
uint8_t bip_bld_img_list(char** pp, const char* p_end, const bip_img_list* p_list, bip_bld_cont* c) {
  static constexpr const char* kRoot = "images-listing";
  char* const start = *pp;
  if (!body_start(pp, p_end, kRoot, c)) return BIP_XML_BAD;
  // A null list or null array counts as empty, which still yields a root start tag and an end tag.
  const uint16_t n = (p_list && p_list->p_entries) ? p_list->num_entries : 0;
  const bool all = body_entries(pp, p_end, end_len(kRoot), n, c, [&](char** q, const char* e, uint16_t i) {
    const bip_list_entry& en = p_list->p_entries[i];
    // An entry without a handle is skipped by returning 0. Returning -1 would end the part here
    // and meet the same entry again in the next one.
    if (!set(en.handle)) return 0;
    bool ok = add_open(q, e, "image") && add_attr(q, e, "handle", en.handle);
    if (ok && set(en.created)) ok = add_attr(q, e, "created", en.created);
    if (ok && set(en.modified)) ok = add_attr(q, e, "modified", en.modified);
    return ok && close_empty(q, e) ? 1 : -1;
  });
  if (!all) {
    if (*pp == start) return BIP_XML_BAD;  // not one entry fits an empty packet
    return BIP_XML_MORE;
  }
  // If the end tag does not fit after entries were written, the next call finds next equal to n
  // and writes just the end tag. *pp == start means that this call added nothing, so asking for
  // another packet would not help.
  if (!add_end(pp, p_end, kRoot)) return *pp == start ? BIP_XML_BAD : BIP_XML_MORE;
  return BIP_XML_OK;
}

// Builds the properties in steps kept in c->section: 0 variants, 1 attachments, 2 end tag. The
// root with its handle and the native element come before them and must all fit in the first
// packet, because started is set after them. Null properties or an empty handle write nothing and
// give BIP_XML_OK.
uint8_t bip_bld_img_props(char** pp, const char* p_end, const bip_img_props* p, bip_bld_cont* c) {
  static constexpr const char* kRoot = "image-properties";
  if (!p || !set(p->handle)) return BIP_XML_OK;
  char* const start = *pp;
  if (!c->started) {
    bool ok = add_open(pp, p_end, kRoot) && add_attr(pp, p_end, "version", "1.0");
    if (ok) {
      // The last attribute has to close the root's start tag. That is the friendly name when there
      // is one and the handle otherwise, hence the two branches.
      if (set(p->friendly_name))
        ok = add_attr(pp, p_end, "handle", p->handle) &&
             XML_BufAddAttribute(pp, p_end, nullptr, "friendly-name", p->friendly_name, XML_ATTR_LAST) ==
                 XML_BLD_SUCCESS;
      else
        ok = XML_BufAddAttribute(pp, p_end, nullptr, "handle", p->handle, XML_ATTR_LAST) == XML_BLD_SUCCESS;
    }
    if (ok) {
      char* const at = *pp;
      // The native image requires a pixel and writes its exact "size". It has no transformation,
      // which is why with_trns is false; variants below use "maxsize" and may have one.
      if (!(add_open(pp, p_end, "native") &&
            img_attrs(pp, p_end, &p->native, BIP_IMG_PIXEL_REQ | BIP_IMG_RANGES | BIP_IMG_SIZE, false))) {
        restore(pp, at);
        BIP_TRACE_ERROR("Failed to build the native format for image-properties object");
        restore(pp, start);
        return BIP_XML_BAD;
      }
    }
    if (!ok) {
      restore(pp, start);
      return BIP_XML_BAD;
    }
    c->started = 1;
    c->section = 0;
    c->next = 0;
  }
  const size_t reserve = end_len(kRoot);
  if (c->section == 0) {
    const uint16_t n = p->p_variants ? p->num_variants : 0;
    if (!body_entries(pp, p_end, reserve, n, c, [&](char** q, const char* e, uint16_t i) {
          return img_elem(q, e, "variant", &p->p_variants[i], BIP_IMG_PIXEL_REQ | BIP_IMG_RANGES, true) ? 1 : -1;
        }))
      return *pp == start ? BIP_XML_BAD : BIP_XML_MORE;
    // next counts within one section, so it goes back to 0 with each change of array. Without
    // that, three written variants would make the attachments begin at index 3.
    c->section = 1;
    c->next = 0;
  }
  if (c->section == 1) {
    const uint16_t n = p->p_atts ? p->num_atts : 0;
    if (!body_entries(pp, p_end, reserve, n, c, [&](char** q, const char* e, uint16_t i) {
          const bip_prop_att& a = p->p_atts[i];
          bool ok = add_open(q, e, "attachment") && add_attr(q, e, "content-type", a.content_type);
          if (ok && set(a.charset)) ok = add_attr(q, e, "charset", a.charset);
          ok = ok && add_attr(q, e, "name", a.name);
          if (ok && a.size) ok = add_num_attr(q, e, "size", a.size);
          if (ok && set(a.created)) ok = add_attr(q, e, "created", a.created);
          if (ok && set(a.modified)) ok = add_attr(q, e, "modified", a.modified);
          return ok && close_empty(q, e) ? 1 : -1;
        }))
      return *pp == start ? BIP_XML_BAD : BIP_XML_MORE;
    c->section = 2;
  }
  if (!add_end(pp, p_end, kRoot)) return *pp == start ? BIP_XML_BAD : BIP_XML_MORE;
  return BIP_XML_OK;
}

// Builds the capabilities in the order preferred format, image formats, attachment formats, filter
// and DPOF options, then the end tag, with c->section going from 0 to 5. A section number moves on
// once its elements are written or left out, so a call after BIP_XML_MORE resumes at the element
// that did not fit. Unlike the properties, null input is BIP_XML_BAD.
uint8_t bip_bld_img_caps(char** pp, const char* p_end, const bip_img_caps* p, bip_bld_cont* c) {
  static constexpr const char* kRoot = "imaging-capabilities";
  if (!p) return BIP_XML_BAD;
  char* const start = *pp;
  const size_t reserve = end_len(kRoot);
  // The single elements of sections 0, 3 and 4 are written against this earlier end, which keeps
  // the room for the closing tag that body_entries keeps for the arrays.
  const char* const e = p_end - static_cast<ptrdiff_t>(reserve);
  if (!c->started) {
    if (!add_root(pp, p_end, kRoot)) return BIP_XML_BAD;
    c->started = 1;
    c->section = 0;
    c->next = 0;
  }
  if (c->section == 0) {
    // A preferred format without encoding cannot be written: it is left out
    // rather than leaving its start tag open.
    if (p->elem_flags & BIP_CAPS_PREF) {
      // BIP_IMG_PIXEL_REQ is not passed, so a missing pixel does not make this fail. An empty
      // encoding is therefore checked first, and any other failure is taken as lack of room.
      if (!img_elem(pp, e, "preferred-format", &p->preferred, BIP_IMG_RANGES, true)) {
        if (!set(p->preferred.encoding)) {
          BIP_TRACE_WARNING("preferred format without encoding left out (img-caps)");
        } else {
          return *pp == start ? BIP_XML_BAD : BIP_XML_MORE;
        }
      }
    }
    c->section = 1;
    c->next = 0;
  }
  if (c->section == 1) {
    const uint16_t n = p->p_img_fmts ? p->num_img_fmts : 0;
    // Tells invalid data from a full packet, as both stop body_entries with -1. An image format
    // without encoding makes the call fail and takes back what it wrote; it must not become
    // BIP_XML_MORE, since a new packet would not cure it.
    bool bad = false;
    const bool all = body_entries(pp, p_end, reserve, n, c, [&](char** q, const char* ee, uint16_t i) {
      const bip_img_desc& f = p->p_img_fmts[i];
      if (!set(f.encoding)) {
        bad = true;
        return -1;
      }
      return img_elem(q, ee, "image-formats", &f, BIP_IMG_RANGES, false) ? 1 : -1;
    });
    if (bad) {
      restore(pp, start);
      return BIP_XML_BAD;
    }
    if (!all) return *pp == start ? BIP_XML_BAD : BIP_XML_MORE;
    c->section = 2;
    c->next = 0;
  }
  if (c->section == 2) {
    const uint16_t n = p->p_att_fmts ? p->num_att_fmts : 0;
    if (!body_entries(pp, p_end, reserve, n, c, [&](char** q, const char* ee, uint16_t i) {
          const bip_att_fmt& f = p->p_att_fmts[i];
          // An attachment format without a content type is skipped with a warning and the rest go
          // on, whereas an image format without encoding fails the whole object.
          if (!set(f.content_type)) {
            BIP_TRACE_WARNING("content type is required (img-caps:attfmt)");
            return 0;
          }
          bool ok = add_open(q, ee, "attachment-formats") && add_attr(q, ee, "content-type", f.content_type);
          if (ok && set(f.charset)) ok = add_attr(q, ee, "charset", f.charset);
          return ok && close_empty(q, ee) ? 1 : -1;
        }))
      return *pp == start ? BIP_XML_BAD : BIP_XML_MORE;
    c->section = 3;
  }
  if (c->section == 3) {
    if (p->elem_flags & BIP_CAPS_FILTER) {
      // at is where this element starts. If it equals start, the call had written nothing before
      // it, so even the packet's full room is too small and the result is BIP_XML_BAD. Otherwise
      // the element is taken back and opens the next part.
      char* const at = *pp;
      bool ok = add_open(pp, e, "filtering-parameters");
      if (ok && p->filt_created) ok = add_attr(pp, e, "created", "1");
      if (ok && p->filt_modified) ok = add_attr(pp, e, "modified", "1");
      if (ok && p->filt_encoding) ok = add_attr(pp, e, "encoding", "1");
      if (ok && p->filt_pixel) ok = add_attr(pp, e, "pixel", "1");
      if (!(ok && close_empty(pp, e))) {
        restore(pp, at);
        return at == start ? BIP_XML_BAD : BIP_XML_MORE;
      }
    }
    c->section = 4;
  }
  if (c->section == 4) {
    if (p->elem_flags & BIP_CAPS_DPOF) {
      char* const at = *pp;
      bool ok = add_open(pp, e, "DPOF-options");
      // Options that are off are left out rather than written as "0"; the parser starts from a
      // zeroed record, so an absent option reads as off.
      if (ok && p->dpof_standard) ok = add_attr(pp, e, "standard-print", "1");
      if (ok && p->dpof_index) ok = add_attr(pp, e, "index-print", "1");
      if (ok && p->dpof_multiple) ok = add_attr(pp, e, "multiple-image-print", "1");
      if (ok && p->dpof_specific) ok = add_attr(pp, e, "specific-size-print", "1");
      if (ok && p->number_sets) ok = add_num_attr(pp, e, "number-sets", p->number_sets);
      if (ok && p->char_stamp) ok = add_attr(pp, e, "character-stamp", "1");
      if (ok && p->trimming) ok = add_attr(pp, e, "trimming", "1");
      if (!(ok && close_empty(pp, e))) {
        restore(pp, at);
        return at == start ? BIP_XML_BAD : BIP_XML_MORE;
      }
    }
    c->section = 5;
  }
  if (!add_end(pp, p_end, kRoot)) return *pp == start ? BIP_XML_BAD : BIP_XML_MORE;
  return BIP_XML_OK;
}

// ---- Parser -----------------------------------------------------------------

namespace {

// Kinds of the items that bip_xml_cback records and convert replays. K_TAG opens a level,
// K_EMPTY_END and K_ETAG close one, and K_TAG_END just ends a start tag whose element stays open.
enum : uint8_t { K_TAG = 1, K_ATTR = 2, K_EMPTY_END = 39, K_TAG_END = 40, K_ETAG = 41 };
// Tags and attributes stop at BIP_XP_MAX_ITEMS, while ends may use eight more places. An end that
// follows the last accepted tag can thus still join the same batch. The items array must have at
// least this many entries.
constexpr uint8_t kItemCap = BIP_XP_MAX_ITEMS + 8;

// The attribute is not checked against its element here; attr_elem picks the ones it wants by
// element. Unknown names are recorded too, and convert passes over them.
uint8_t attr_token(const char* p, uint16_t len) {
  for (uint8_t t = T_CHARSET; t <= T_VERSION; ++t) {
    const char* n = kTokens[t];
    if (std::strlen(n) == len && std::memcmp(n, p, len) == 0) return t;
  }
  return T_UNKNOWN;
}

// Keeps the path of open elements. Beyond BIP_XP_MAX_DEPTH the depth still counts but no token is
// stored, so the matching ends bring it back to the right level. The count stops at 255, because a
// wrap to 0 would look like the end of the document.
void stack_apply(uint8_t* stack, uint8_t* depth, uint8_t kind, uint8_t token) {
  if (kind == K_TAG) {
    if (*depth < BIP_XP_MAX_DEPTH) stack[*depth] = token;
    if (*depth < 255) ++*depth;
  } else if ((kind == K_EMPTY_END || kind == K_ETAG) && *depth > 0) {
    --*depth;
  }
}

uint8_t top_of(const uint8_t* stack, uint8_t depth) {
  if (depth == 0) return 0;
  // Levels too deep to be stored read as unknown, which keeps their names and attributes out of
  // the record.
  return depth <= BIP_XP_MAX_DEPTH ? stack[depth - 1] : static_cast<uint8_t>(T_UNKNOWN);
}

// Rebuilds the live stack from the state convert last left and the first n_items of the batch. The
// live stack runs ahead of s->stack during parsing, because lookup needs the enclosing element
// before convert has seen it.
void live_reset(bip_xp_state* s, uint8_t n_items) {
  std::memcpy(s->live_stack, s->stack, sizeof(s->stack));
  s->live_depth = s->depth;
  for (uint8_t i = 0; i < n_items; ++i) stack_apply(s->live_stack, &s->live_depth, s->items[i].kind, s->items[i].token);
}

// Records one parser event, copying its value into s->text so that the item does not depend on the
// parser's buffers. Values longer than BIP_XP_MAX_VALUE are cut. False means that the batch has no
// room; nothing has changed then, and the callback returns 0 to stop the parser.
bool add_item(bip_xp_state* s, uint8_t kind, uint8_t token, const char* v, uint16_t len, uint8_t limit) {
  if (s->n_items >= limit) return false;
  if (len > BIP_XP_MAX_VALUE) len = BIP_XP_MAX_VALUE;
  if (static_cast<size_t>(s->text_used) + len > sizeof(s->text)) return false;
  bip_xp_item& it = s->items[s->n_items++];
  it.off = s->text_used;
  it.len = len;
  it.token = token;
  it.kind = kind;
  if (len) std::memcpy(s->text + s->text_used, v, len);
  s->text_used = static_cast<uint16_t>(s->text_used + len);
  return true;
}

int bip_xml_cback(uint8_t event, xml_event_rec* r, void* user) {
  auto* s = static_cast<bip_xp_state*>(user);
  // XML_MARK needs to know which event came just before it, so the old value is read before it is
  // overwritten.
  const uint8_t prev = s->prev_event;
  s->prev_event = event;
  switch (event) {
    case XML_TAG: {
      const uint8_t tok = lookup(top_of(s->live_stack, s->live_depth), r->u.elem.name.p, r->u.elem.name.len);
      // The live stack is changed after the item was taken, so that stack and items describe the
      // same position when the batch is full.
      if (!add_item(s, K_TAG, tok, nullptr, 0, BIP_XP_MAX_ITEMS)) return 0;
      stack_apply(s->live_stack, &s->live_depth, K_TAG, tok);
      return 1;
    }
    case XML_ATTRIBUTE: {
      const uint8_t tok = attr_token(r->u.elem.name.p, r->u.elem.name.len);
      return add_item(s, K_ATTR, tok, r->u.elem.value.p, r->u.elem.value.len, BIP_XP_MAX_ITEMS) ? 1 : 0;
    }
    case XML_TAG_END: {
      const uint8_t kind = r->u.elem.empty ? K_EMPTY_END : K_TAG_END;
      if (!add_item(s, kind, 0, nullptr, 0, kItemCap)) return 0;
      stack_apply(s->live_stack, &s->live_depth, kind, 0);
      return 1;
    }
    case XML_ETAG:
      if (!add_item(s, K_ETAG, 0, nullptr, 0, kItemCap)) return 0;
      stack_apply(s->live_stack, &s->live_depth, K_ETAG, 0);
      return 1;
    case XML_MARK:
      // The mark of an accepted end tag lies on its '<', before its item.
      s->mark_items = s->n_items;
      // With five items of which the last is the end tag, the mark becomes 4. A following
      // XML_PARTIAL then drops that end, and its second delivery does not close a level twice.
      if (prev == XML_ETAG && s->n_items > 0) s->mark_items = static_cast<uint8_t>(s->n_items - 1);
      return 1;
    case XML_PARTIAL:
      // What was taken after the mark is delivered again by the next call.
      if (s->mark_items < s->n_items) {
        s->n_items = s->mark_items;
        // An item's text starts where the previous one ended, so the last kept item gives the fill
        // level: offset 20 and length 7 make 27. Items without text have length 0 and the offset
        // of that moment, so the sum holds for them too.
        s->text_used = s->n_items ? static_cast<uint16_t>(s->items[s->n_items - 1].off + s->items[s->n_items - 1].len)
                                  : 0;
        live_reset(s, s->n_items);
      }
      return 1;
    case XML_COPY: {
      // Append the start of the new piece behind the carried bytes, so that a
      // name or value that began in them reads as one slice.
      xml_evt_copy& c = r->u.copy;
      const size_t cap = s->xp.last_bfr.len;
      // One byte is kept for the terminator: a buffer of 100 with 30 used has room for 69. A
      // longer piece is cut to that, a shorter one is copied whole.
      const size_t room = cap > size_t(c.used_last_bfr) + 1 ? cap - c.used_last_bfr - 1 : 0;
      const size_t n = std::min(room, size_t(s->piece_end - s->piece_begin));
      std::memcpy(c.p_last_bfr + c.used_last_bfr, s->piece_begin, n);
      c.p_last_bfr[c.used_last_bfr + n] = '\0';
      return 1;
    }
    case XML_END_CHECK:
      // The document can end when no element is open and there has been a root. s->root covers a
      // root from an earlier batch and n_items one that is still waiting for convert; without this
      // test, depth 0 before the first tag would pass as the end.
      return (s->live_depth == 0 && (s->root || s->n_items > 0)) ? 1 : 0;
    default:
      return 1;
  }
}

// ---- filling ----

void copy_text(char* dst, size_t size, const char* p, uint16_t len) {
  // Text that is too long is cut and still terminated. size must be at least 1, since size - 1
  // would wrap for 0.
  const size_t n = len < size - 1 ? len : size - 1;
  std::memcpy(dst, p, n);
  dst[n] = '\0';
}

// The slice has no terminator, so strtoul works on a copy of at most 15 characters. It stops at
// the first non-digit, gives 0 when there is no number, and large values saturate: 5000000000
// becomes 4294967295.
uint32_t to_num(const char* p, uint16_t len) {
  char buf[16];
  copy_text(buf, sizeof(buf), p, len);
  const unsigned long v = std::strtoul(buf, nullptr, 10);
  return v > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

uint16_t clamp16(unsigned long v) { return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v); }

// Reads "w*h", "w*h-w*h" and "w**-w*h"; parts that are absent become 0. For "80**-640*480", 80 is
// the first width, the second star leaves the first height at 0, and 640 and 480 follow the dash.
// This matches what bip_pixel_text writes for the same four numbers.
void parse_pixel(const char* p, uint16_t len, uint16_t* w1, uint16_t* h1, uint16_t* w2, uint16_t* h2) {
  char buf[48];
  copy_text(buf, sizeof(buf), p, len);
  char* q = buf;
  *w1 = clamp16(std::strtoul(q, &q, 10));
  *h1 = *w2 = *h2 = 0;
  if (*q == '*') {
    ++q;
    if (*q == '*')
      ++q;
    else
      *h1 = clamp16(std::strtoul(q, &q, 10));
  }
  if (*q == '-') {
    ++q;
    *w2 = clamp16(std::strtoul(q, &q, 10));
    if (*q == '*') {
      ++q;
      *h2 = clamp16(std::strtoul(q, &q, 10));
    }
  }
}

void fill_img(bip_img_desc* d, uint8_t tok, const char* v, uint16_t len) {
  switch (tok) {
    case T_ENCODING: copy_text(d->encoding, sizeof(d->encoding), v, len); break;
    case T_SIZE:
    // Both attribute names go into the same field, so if an element carries both, the later one
    // stays.
    case T_MAXSIZE: d->size = to_num(v, len); break;
    case T_PIXEL: parse_pixel(v, len, &d->width, &d->height, &d->width2, &d->height2); break;
    case T_TRANSFORMATION:
      // Cleared first, so an unknown name leaves no transformation.
      d->transformation = BIP_TRNS_NONE;
      for (uint8_t t = 1; t <= 3; ++t)
        if (std::strlen(kTrnsNames[t]) == len && std::memcmp(kTrnsNames[t], v, len) == 0) d->transformation = t;
      break;
    default: break;
  }
}

// A date range "from-to" (or one date) into its two fields.
void fill_dates(char* from, char* to, const char* v, uint16_t len) {
  // For "A-BC" the dash is at offset 1, so the first field gets one character and the second 4 - 2
  // = 2. Without a dash the second field is emptied, which date_pair reads as a single date.
  const char* dash = static_cast<const char*>(std::memchr(v, '-', len));
  if (!dash) {
    copy_text(from, BIP_DATE_SIZE, v, len);
    to[0] = '\0';
    return;
  }
  copy_text(from, BIP_DATE_SIZE, v, static_cast<uint16_t>(dash - v));
  copy_text(to, BIP_DATE_SIZE, dash + 1, static_cast<uint16_t>(len - (dash + 1 - v)));
}

// Size of the record at the start of the target for each root. bip_xp_init uses it as the least
// target size and arrays_base to find where the arrays begin.
size_t rec_size(uint8_t root) {
  switch (root) {
    case BIP_XP_IMG_LIST: return sizeof(bip_img_list);
    case BIP_XP_IMG_PROPS: return sizeof(bip_img_props);
    case BIP_XP_IMG_CAPS: return sizeof(bip_img_caps);
    case BIP_XP_IMG_DESC: return sizeof(bip_img_desc);
    case BIP_XP_HDL_DESC: return sizeof(bip_hdl_filter);
    case BIP_XP_ATT_DESC: return sizeof(bip_att_desc);
    default: return 0;
  }
}
// Rounds the record size up to a multiple of 8, so that the arrays behind it start at an aligned
// offset: 42 becomes 48 and 48 stays.
size_t arrays_base(uint8_t root) { return (rec_size(root) + 7) & ~size_t(7); }

// Appends an element to the first (second = false) or second array behind
// the record; the second array moves up when the first grows. Returns where
// the arrays start, or null when the element does not fit (it is dropped).
template <typename A, typename B>
bool append(bip_xp_state* s, A** first, uint8_t* n_first, B** second, uint8_t* n_second, bool to_second,
            const void* elem) {
  // The target holds the record, then the first array, then the second, without a gap between the
  // two. False means that the element was dropped and that counts, pointers and contents are as
  // before.
  uint8_t* const base = s->p_target + arrays_base(s->expect);
  const size_t sz = to_second ? sizeof(B) : sizeof(A);
  if (s->target_size < arrays_base(s->expect) + s->arrays_used + sz) return false;
  // The counts are 8 bits wide, so a 256th element would turn the count into 0.
  if ((to_second ? *n_second : *n_first) == 255) return false;
  const size_t first_bytes = size_t(*n_first) * sizeof(A);
  const size_t second_bytes = size_t(*n_second) * sizeof(B);
  if (to_second) {
    std::memcpy(base + first_bytes + second_bytes, elem, sz);
    ++*n_second;
  } else {
    // With two first elements of 40 bytes and one second element of 20, the 20 bytes at offset 80
    // move to 120 and the new element goes to 80. The move comes before the copy, which would
    // otherwise overwrite them; memmove is used since the ranges can overlap.
    std::memmove(base + first_bytes + sz, base + first_bytes, second_bytes);
    std::memcpy(base + first_bytes, elem, sz);
    ++*n_first;
  }
  s->arrays_used += sz;
  // Both pointers are set anew after each insertion because the second array may have moved. They
  // point into the target, so the record is usable just as long as that buffer is. An array
  // without elements keeps its null pointer.
  if (*n_first) *first = reinterpret_cast<A*>(base);
  if (*n_second) *second = reinterpret_cast<B*>(base + size_t(*n_first) * sizeof(A));
  return true;
}

void begin_elem(bip_xp_state* s, uint8_t tok) {
  // Attributes of list elements gather in cur until end_elem appends it. Clearing it at each start
  // tag keeps a value of the previous element from appearing in one that lacks the attribute.
  std::memset(&s->cur, 0, sizeof(s->cur));
  if (s->expect == BIP_XP_IMG_CAPS) {
    auto* c = reinterpret_cast<bip_img_caps*>(s->p_target);
    // Presence is noted at the start tag, so an element without attributes counts as present too.
    if (tok == T_PREF) c->elem_flags |= BIP_CAPS_PREF;
    if (tok == T_FILTER) c->elem_flags |= BIP_CAPS_FILTER;
    if (tok == T_DPOF) c->elem_flags |= BIP_CAPS_DPOF;
  }
}

// Stores one attribute according to the expected root, the element that carries it and its token.
// Elements that occur once are written straight into the record, those that repeat go to cur.
// Combinations without a branch are ignored, so additions by a peer do not fail the object.
void attr_elem(bip_xp_state* s, uint8_t elem, uint8_t tok, const char* v, uint16_t len) {
  uint8_t* const t = s->p_target;
  switch (s->expect) {
    case BIP_XP_IMG_DESC:
      // elems_done is set when the first image ends, so a second one does not overwrite its
      // fields.
      if (elem == T_IMAGE && !s->elems_done) fill_img(reinterpret_cast<bip_img_desc*>(t), tok, v, len);
      break;
    case BIP_XP_HDL_DESC: {
      if (elem != T_FILTER) break;
      auto* f = reinterpret_cast<bip_hdl_filter*>(t);
      if (tok == T_CREATED) {
        fill_dates(f->created_from, f->created_to, v, len);
        f->flags |= BIP_FLT_CREATED;
      } else if (tok == T_MODIFIED) {
        fill_dates(f->modified_from, f->modified_to, v, len);
        f->flags |= BIP_FLT_MODIFIED;
      } else if (tok == T_ENCODING) {
        copy_text(f->encoding, sizeof(f->encoding), v, len);
        f->flags |= BIP_FLT_ENCODING;
      } else if (tok == T_PIXEL) {
        parse_pixel(v, len, &f->width, &f->height, &f->width2, &f->height2);
        f->flags |= BIP_FLT_PIXEL;
      }
      break;
    }
    case BIP_XP_ATT_DESC: {
      if (elem != T_ATTACHMENT) break;
      auto* a = reinterpret_cast<bip_att_desc*>(t);
      switch (tok) {
        case T_CTYPE: copy_text(a->content_type, sizeof(a->content_type), v, len); a->flags |= BIP_ATT_CTYPE; break;
        case T_CHARSET: copy_text(a->charset, sizeof(a->charset), v, len); a->flags |= BIP_ATT_CHARSET; break;
        case T_CREATED: copy_text(a->created, sizeof(a->created), v, len); a->flags |= BIP_ATT_CREATED; break;
        case T_NAME: copy_text(a->name, sizeof(a->name), v, len); a->flags |= BIP_ATT_NAME; break;
        case T_SIZE: a->size = to_num(v, len); break;
        default: break;
      }
      break;
    }
    case BIP_XP_IMG_LIST:
      if (elem != T_IMAGE) break;
      if (tok == T_HANDLE) copy_text(s->cur.entry.handle, BIP_IMG_HDL_SIZE, v, len);
      if (tok == T_CREATED) copy_text(s->cur.entry.created, BIP_DATE_SIZE, v, len);
      if (tok == T_MODIFIED) copy_text(s->cur.entry.modified, BIP_DATE_SIZE, v, len);
      break;
    case BIP_XP_IMG_PROPS: {
      auto* p = reinterpret_cast<bip_img_props*>(t);
      if (elem == T_IMG_PROPS) {
        if (tok == T_HANDLE) copy_text(p->handle, sizeof(p->handle), v, len);
        if (tok == T_FRIENDLY) copy_text(p->friendly_name, sizeof(p->friendly_name), v, len);
      } else if (elem == T_NATIVE) {
        // The native image has its own place in the record; variants and attachments repeat and
        // are collected in cur.
        fill_img(&p->native, tok, v, len);
      } else if (elem == T_VARIANT) {
        fill_img(&s->cur.img, tok, v, len);
      } else if (elem == T_ATTACHMENT) {
        bip_prop_att& a = s->cur.att;
        switch (tok) {
          case T_CTYPE: copy_text(a.content_type, sizeof(a.content_type), v, len); break;
          case T_CHARSET: copy_text(a.charset, sizeof(a.charset), v, len); break;
          case T_NAME: copy_text(a.name, sizeof(a.name), v, len); break;
          case T_CREATED: copy_text(a.created, sizeof(a.created), v, len); break;
          case T_MODIFIED: copy_text(a.modified, sizeof(a.modified), v, len); break;
          case T_SIZE: a.size = to_num(v, len); break;
          default: break;
        }
      }
      break;
    }
    case BIP_XP_IMG_CAPS: {
      auto* c = reinterpret_cast<bip_img_caps*>(t);
      // An option is on when its value begins with '1'; an empty value or "0" turns it off.
      const bool one = len > 0 && v[0] == '1';
      if (elem == T_PREF) {
        fill_img(&c->preferred, tok, v, len);
      } else if (elem == T_IMG_FORMATS) {
        fill_img(&s->cur.img, tok, v, len);
      } else if (elem == T_ATT_FORMATS) {
        if (tok == T_CTYPE) copy_text(s->cur.fmt.content_type, BIP_CTYPE_SIZE, v, len);
        if (tok == T_CHARSET) copy_text(s->cur.fmt.charset, BIP_CHARSET_SIZE, v, len);
      } else if (elem == T_FILTER) {
        if (tok == T_CREATED) c->filt_created = one;
        if (tok == T_MODIFIED) c->filt_modified = one;
        if (tok == T_ENCODING) c->filt_encoding = one;
        if (tok == T_PIXEL) c->filt_pixel = one;
      } else if (elem == T_DPOF) {
        switch (tok) {
          case T_STANDARD_PRINT: c->dpof_standard = one; break;
          case T_INDEX_PRINT: c->dpof_index = one; break;
          case T_MULTI_PRINT: c->dpof_multiple = one; break;
          case T_SPECIFIC_PRINT: c->dpof_specific = one; break;
          // Limited before the cast, as 300 would otherwise be stored as 44 instead of 255.
          case T_NUMBER_SETS: c->number_sets = static_cast<uint8_t>(std::min<uint32_t>(to_num(v, len), 255)); break;
          case T_CHAR_STAMP: c->char_stamp = one; break;
          case T_TRIMMING: c->trimming = one; break;
          default: break;
        }
      }
      break;
    }
    default: break;
  }
}

// Appends what attr_elem gathered once the element is complete. Results of append are not used: an
// element that no longer fits is left out, parsing goes on, and the record's count gives the
// number actually stored.
void end_elem(bip_xp_state* s, uint8_t elem) {
  uint8_t* const t = s->p_target;
  switch (s->expect) {
    case BIP_XP_IMG_DESC:
      if (elem == T_IMAGE) s->elems_done = 1;
      break;
    case BIP_XP_IMG_LIST:
      if (elem == T_IMAGE) {
        auto* l = reinterpret_cast<bip_img_list*>(t);
        // A listing has a single array, so append gets an empty second one. Its count stays 0,
        // which means that nothing is moved and the unused pointer is not set.
        uint8_t none = 0;
        bip_list_entry* unused = nullptr;
        append(s, &l->p_entries, &l->num_entries, &unused, &none, false, &s->cur.entry);
      }
      break;
    case BIP_XP_IMG_PROPS: {
      auto* p = reinterpret_cast<bip_img_props*>(t);
      if (elem == T_VARIANT) append(s, &p->p_variants, &p->num_variants, &p->p_atts, &p->num_atts, false, &s->cur.img);
      if (elem == T_ATTACHMENT) append(s, &p->p_variants, &p->num_variants, &p->p_atts, &p->num_atts, true, &s->cur.att);
      break;
    }
    case BIP_XP_IMG_CAPS: {
      auto* c = reinterpret_cast<bip_img_caps*>(t);
      if (elem == T_IMG_FORMATS)
        append(s, &c->p_img_fmts, &c->num_img_fmts, &c->p_att_fmts, &c->num_att_fmts, false, &s->cur.img);
      if (elem == T_ATT_FORMATS)
        append(s, &c->p_img_fmts, &c->num_img_fmts, &c->p_att_fmts, &c->num_att_fmts, true, &s->cur.fmt);
      break;
    }
    default: break;
  }
}

// Turns the batch's items into the record and moves the element stack on.
void convert(bip_xp_state* s) {
  // Items are replayed in their order of arrival, since an attribute belongs to whatever element
  // is on top of the stack at that moment. After bad is set the stack still moves on, but the
  // record is no longer written.
  for (uint8_t i = 0; i < s->n_items; ++i) {
    const bip_xp_item& it = s->items[i];
    switch (it.kind) {
      case K_TAG:
        if (s->depth == 0) {
          // A tag at depth 0 is a root. It is refused when it is not the expected one or when a
          // root has been seen before, so two objects in one text are an error.
          if (s->root || it.token != s->expect) s->bad = 1;
          s->root = it.token;
        }
        stack_apply(s->stack, &s->depth, K_TAG, it.token);
        if (!s->bad) begin_elem(s, it.token);
        break;
      case K_ATTR:
        if (!s->bad && it.token != T_UNKNOWN)
          attr_elem(s, top_of(s->stack, s->depth), it.token, s->text + it.off, it.len);
        break;
      case K_EMPTY_END:
      case K_ETAG:
        // end_elem runs before the level is closed, because the top of the stack still names the
        // element that ends.
        if (!s->bad) end_elem(s, top_of(s->stack, s->depth));
        stack_apply(s->stack, &s->depth, it.kind, 0);
        // Back at depth 0 after a root, the object is complete and bip_xp_parse can report
        // BIP_XML_OK.
        if (s->depth == 0 && s->root) s->done = 1;
        break;
      default: break;
    }
  }
  s->n_items = 0;
  s->mark_items = 0;
  s->text_used = 0;
}

}  // namespace

// Prepares a parse into target, whose space behind the record takes the arrays. The state keeps
// pointers to itself, as the callback's user data and through the carry buffer, so it must stay at
// the same address until parsing ends.
void bip_xp_init(bip_xp_state* p_st, uint8_t expect, void* target, size_t target_size) {
  std::memset(p_st, 0, sizeof(*p_st));
  p_st->expect = expect;
  p_st->p_target = static_cast<uint8_t*>(target);
  p_st->target_size = target_size;
  // Fields whose attributes do not arrive read as 0 or empty because of this.
  if (target && target_size) std::memset(target, 0, target_size);
  // A target that is null or smaller than the record is reported by the first bip_xp_parse, as
  // this function returns nothing.
  if (!target || target_size < rec_size(expect)) p_st->bad = 1;
  XML_InitPars(&p_st->xp, bip_xml_cback, p_st);
  p_st->xp.last_bfr.p = p_st->carry;
  p_st->xp.last_bfr.len = sizeof(p_st->carry);
}

// Takes the body piece by piece. BIP_XML_MORE asks for the next piece, BIP_XML_OK means that the
// root has closed, and later calls keep returning that without reading their text. A failure is
// kept as well, so a new object needs bip_xp_init again.
uint8_t bip_xp_parse(bip_xp_state* s, char* text, uint16_t len, bool last) {
  if (s->bad) return BIP_XML_BAD;
  if (s->done) return BIP_XML_OK;
  if (!text || !len) {
    // An empty piece is fine while more may come; as the last one it means that the object was cut
    // short.
    if (!last) return BIP_XML_MORE;
    s->bad = 1;
    return BIP_XML_BAD;
  }
  xml_input_rec in{};
  in.begin = text;
  in.end = text + len;
  // Each round parses until the piece is used up or the batch is full, then convert moves the
  // items into the record. Batches bound the memory that a long piece needs.
  for (;;) {
    s->n_items = 0;
    s->mark_items = 0;
    s->text_used = 0;
    // At the start of a round there are no pending items, so the live stack equals the one convert
    // left.
    live_reset(s, 0);
    s->piece_begin = text;
    s->piece_end = text + len;
    const uint16_t r = XML_MulParse(&s->xp, &in);
    const uint8_t taken = s->n_items;
    convert(s);
    // The items taken must be more than 0, or the same event would be refused again and the loop
    // would not end. A stop with nothing taken, or one after the root has closed, falls through
    // and fails the object.
    if (r == XML_RES_STOPPED && taken > 0 && !s->done) continue;  // the batch filled: resume in the piece
    if (r == XML_RES_ERROR || r == XML_RES_STOPPED) s->bad = 1;
    break;
  }
  // The last piece must close the root; without this the caller would be told to wait for more
  // text.
  if (last && !s->done) s->bad = 1;
  if (s->bad) {
    BIP_TRACE_WARNING("bad XML object (root %u, expected %u)", s->root, s->expect);
    return BIP_XML_BAD;
  }
  return s->done ? BIP_XML_OK : BIP_XML_MORE;
}

// ---- Application parameters -------------------------------------------------

uint8_t bip_aph_value_size(uint8_t tag) {
  // Indexed by tag. A result of 0 marks tag 0 and tags past the table as unknown, which the reader
  // skips and the writers refuse.
  static constexpr uint8_t kSize[] = {0, 2, 2, 1, 4, 4, 4, 1, 1, 16, 1};
  return tag < sizeof(kSize) ? kSize[tag] : 0;
}

// Walks items of tag, length and value and hands out pointers into the header itself, so they are
// valid as long as its bytes are. Slots without an item stay null, and the result counts those
// filled. If a tag comes twice and is listed once, the first value stays.
uint8_t bip_int_read_app_params(const uint8_t* p_hdr, uint16_t len, const uint8_t* tags, uint8_t n_tags,
                                const uint8_t** out) {
  for (uint8_t i = 0; i < n_tags; ++i) out[i] = nullptr;
  zml::ByteReader rd(p_hdr, p_hdr ? len : 0);
  uint8_t found = 0;
  while (rd.remaining() >= 2) {
    const uint8_t tag = rd.u8();
    const uint8_t ilen = rd.u8();
    // The value is taken before its size is checked, so that an item with an unknown tag or wrong
    // size is stepped over whole and reading goes on at the next tag.
    const uint8_t* v = rd.view(ilen);
    if (!v) break;  // the item runs past the header
    if (ilen != bip_aph_value_size(tag) || ilen == 0) continue;  // unknown tag or wrong size
    for (uint8_t i = 0; i < n_tags; ++i) {
      if (tags[i] == tag && !out[i]) {
        out[i] = v;
        ++found;
        break;
      }
    }
  }
  return found;
}

// Writes tag, length and value and returns the bytes used, so a caller can move on by the result.
// 0 means an unknown tag or too little room, with nothing written. value must hold as many bytes
// as the tag's size.
uint16_t bip_int_add_app_param_bytes(uint8_t* p, uint16_t room, uint8_t tag, const uint8_t* value) {
  const uint8_t n = bip_aph_value_size(tag);
  if (!n || room < n + 2) return 0;
  p[0] = tag;
  p[1] = n;
  std::memcpy(p + 2, value, n);
  return static_cast<uint16_t>(n + 2);
}

uint16_t bip_int_add_app_param(uint8_t* p, uint16_t room, uint8_t tag, uint32_t value) {
  const uint8_t n = bip_aph_value_size(tag);
  // Values longer than four bytes do not fit the integer and have to go through
  // bip_int_add_app_param_bytes.
  if (n == 0 || n > 4) return 0;
  uint8_t v[4];
  // The highest byte goes first. Tag 1 has size 2, so 0x1234 is shifted by 8 and then by 0, and
  // the item reads 01 02 12 34. Bits above the tag's size are dropped.
  for (uint8_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
  return bip_int_add_app_param_bytes(p, room, tag, v);
}
