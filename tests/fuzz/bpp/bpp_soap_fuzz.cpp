// Fuzz target of the printing SOAP parsers.
//
// Input: byte 0 picks the side (even: the printer parses a request; odd:
// the sender parses a response), byte 1 how many pieces (1 to 4); the next
// bytes give the piece lengths, the rest is the body. Each piece lives in a
// buffer of its own exact size, so a read past a piece is caught by the
// sanitizer. Every pool buffer the parsers take must be back afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/gki.h"
#include "stack/bpp/bpp_ops.h"

namespace {

void touch(const void* p, size_t n) {
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < n; ++i) sink = sink + static_cast<const uint8_t*>(p)[i];
  (void)sink;
}

void on_request(void*, uint16_t, const bpp_pr_req* r) {
  touch(r->ids, r->num_ids);
  for (uint8_t i = 0; i < r->num_attrs; ++i)
    if (r->attrs[i].type == BPP_ATTR_TEXT) touch(reinterpret_cast<const char*>(r->attrs[i].value), r->attrs[i].len + 1);
}

void on_response(void*, uint16_t op, const void* rec) {
  if (op == BPP_OP_GET_PR_ATTRS) {
    const auto* a = static_cast<const bpp_pr_attrs_rec*>(rec);
    for (uint32_t i = 0; i < a->num_media; ++i)
      if (a->media[i].size) touch(a->media[i].size, std::strlen(a->media[i].size));
    touch(a->name, std::strlen(a->name));
  } else {
    touch(rec, sizeof(bpp_op_result));
  }
}

uint16_t free_buffers() {
  uint16_t n = 0;
  for (uint8_t i = 0; i < GKI_NUM_TOTAL_BUF_POOLS; ++i) n = static_cast<uint16_t>(n + GKI_poolfreecount(i));
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    GKI_init();
    return true;
  }();
  (void)init;
  if (size < 2) return 0;
  const bool sender = data[0] & 1;
  const size_t pieces = 1 + data[1] % 4;
  size_t at = 2;
  std::vector<size_t> lens;
  for (size_t i = 0; i + 1 < pieces && at < size; ++i) lens.push_back(data[at++] * 4u);
  const uint16_t before = free_buffers();
  bpp_ssp ssp{};
  bpp_psp psp{};
  if (sender) bpp_ssp_init(&ssp);
  else bpp_psp_init(&psp);
  size_t piece = 0;
  while (at < size) {
    size_t n = piece < lens.size() ? lens[piece] : size - at;
    n = std::min(n, size - at);
    if (n > 8000) n = 8000;
    std::vector<char> buf(data + at, data + at + n);
    at += n;
    const bool last = at >= size;
    if (sender)
      bpp_ssp_parse(&ssp, buf.data(), static_cast<uint16_t>(n), !last, on_response, nullptr);
    else
      bpp_psp_parse(&psp, buf.data(), static_cast<uint16_t>(n), !last, on_request, nullptr);
    ++piece;
    if (n == 0) break;
  }
  if (sender) bpp_ssp_free(&ssp);
  else bpp_psp_free(&psp);
  if (free_buffers() != before) std::abort();  // a pool buffer was not returned
  return 0;
}
