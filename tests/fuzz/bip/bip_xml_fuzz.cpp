// Fuzz target of the imaging application-parameters walk and XML parsers.
//
// Input: byte 0 picks what is fed: 0 the application-parameters walk (bytes
// 1..3 the expected tags, the rest the header), 1..6 an XML object of that
// root type (byte 1 the number of pieces, bytes 2.. their lengths as far as
// the document goes). Every header and piece lives in a buffer of its own
// exact size, so a read past it is caught by the sanitizer; every value the
// walk returns must lie inside the header and be of its tag's size; a
// parsed record's counts must fit the buffer it was parsed into.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stack/bip/bip_xml.h"

namespace {
bip_xp_state g_st;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 7;
  if (mode == 0) {
    if (size < 4) return 0;
    const uint8_t tags[3] = {data[1], data[2], data[3]};
    std::vector<uint8_t> hdr(data + 4, data + size);
    const uint8_t* out[3];
    const uint16_t len = static_cast<uint16_t>(hdr.size() > 0xFFFF ? 0xFFFF : hdr.size());
    const uint8_t n = bip_int_read_app_params(hdr.empty() ? nullptr : hdr.data(), len, tags, 3, out);
    uint8_t seen = 0;
    for (int i = 0; i < 3; ++i) {
      if (!out[i]) continue;
      ++seen;
      const uint8_t vs = bip_aph_value_size(tags[i]);
      if (vs == 0 || out[i] < hdr.data() || out[i] + vs > hdr.data() + len || out[i][-1] != vs ||
          out[i][-2] != tags[i])
        std::abort();
    }
    if (seen != n) std::abort();
    return 0;
  }
  const size_t pieces = data[1] % 8 + 1;
  size_t head = 2 + pieces - 1;
  if (head > size) head = size;
  const uint8_t* doc = data + head;
  const size_t doc_len = size - head;
  std::vector<uint8_t> buf(1712);
  bip_xp_init(&g_st, mode, buf.data(), buf.size());
  size_t at = 0;
  uint8_t r = BIP_XML_MORE;
  for (size_t i = 0; i < pieces && r == BIP_XML_MORE; ++i) {
    size_t n = (i + 1 < pieces && 2 + i < head) ? data[2 + i] : doc_len - at;
    if (n > doc_len - at) n = doc_len - at;
    std::vector<char> piece(doc + at, doc + at + n);
    at += n;
    const bool last = i + 1 == pieces || at == doc_len;
    r = bip_xp_parse(&g_st, piece.empty() ? nullptr : piece.data(), static_cast<uint16_t>(piece.size()), last);
    if (last) break;
  }
  // Arrays stay inside the record's buffer.
  if (mode == BIP_XP_IMG_LIST) {
    const auto* l = reinterpret_cast<const bip_img_list*>(buf.data());
    if (l->num_entries &&
        reinterpret_cast<const uint8_t*>(l->p_entries + l->num_entries) > buf.data() + buf.size())
      std::abort();
  }
  if (mode == BIP_XP_IMG_PROPS) {
    const auto* p = reinterpret_cast<const bip_img_props*>(buf.data());
    if (p->num_atts && reinterpret_cast<const uint8_t*>(p->p_atts + p->num_atts) > buf.data() + buf.size())
      std::abort();
  }
  if (mode == BIP_XP_IMG_CAPS) {
    const auto* c = reinterpret_cast<const bip_img_caps*>(buf.data());
    if (c->num_att_fmts && reinterpret_cast<const uint8_t*>(c->p_att_fmts + c->num_att_fmts) > buf.data() + buf.size())
      std::abort();
  }
  return 0;
}
