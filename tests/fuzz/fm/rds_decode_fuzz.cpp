// Fuzz target of the RDS decoder: blocks {status, hi, lo} of any content,
// handed in calls of any length, in RDS or RBDS mode with every item on.
//
// Input: byte 0 bit 0 the mode; then records of a length byte n and n bytes
// of one decode call (a short last record takes what is left). Every event's
// data is read whole (texts to their terminating zero).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/fm/bta_rds_api.h"

namespace {

volatile uint32_t g_sink;

void Touch(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) g_sink = g_sink + b[i];
}

void Cback(uint8_t event, void* p, uint8_t) {
  if (p == nullptr) return;
  switch (event) {
    case BTA_RDS_PS_EVT:
    case BTA_RDS_TPYN_EVT:
      Touch(p, 9);
      break;
    case BTA_RDS_RT_EVT: {
      auto* rt = static_cast<tBTA_RDS_RT*>(p);
      Touch(rt->p_text, std::strlen(rt->p_text) + 1);
      break;
    }
    case BTA_RDS_TPY_EVT:
      Touch(static_cast<tBTA_RDS_PTY*>(p)->p_name, 9);
      break;
    case BTA_RDS_AF_EVT: {
      auto* af = static_cast<tBTA_RDS_AF_CB*>(p);
      Touch(af->list.af_freq, sizeof(uint16_t) * (af->list.num_af < 25 ? af->list.num_af : 25));
      break;
    }
    case BTA_RDS_EON_EVT: {
      auto* e = static_cast<tBTA_RDS_EON*>(p);
      if (e->p_name) Touch(e->p_name, 8);
      if (e->p_af) Touch(&e->p_af->list, sizeof(e->p_af->list));
      break;
    }
    case BTA_RDS_RTP_EVT:
      Touch(p, sizeof(tBTA_RDS_RTP));
      break;
    case BTA_RDS_END_EVT:
      Touch(p, 4 * sizeof(uint32_t));
      break;
    default:
      Touch(p, 1);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  BTA_FmRDSInitDecoder();
  BTA_FmRDSRegister(data[0] & 1, 0x3FFFF, Cback, 1);
  BTA_FmRDSResetDecoder(1);
  size_t at = 1;
  while (at < size) {
    size_t n = data[at++];
    if (n > size - at) n = size - at;
    BTA_FmRDSDecode(1, data + at, static_cast<uint16_t>(n));
    at += n;
  }
  return 0;
}
