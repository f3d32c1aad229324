// Imaging engine helpers shared by the roles: the image-handle header, the
// Type header match against the operation tables, the application
// parameters of a packet.
#include <cstring>

#include "kernel/log_text.h"

#include "stack/bip/bip_roles.h"
#include "stack/bip/bip_trace.h"

bool bip_int_add_img_hdl_hdr(obx_pkt* p_pkt, const char* p_handle) {
  // The handle text and its terminator (only the terminator for none).
  uint16_t w[BIP_IMG_HDL_SIZE];
  uint16_t n = 0;
  while (p_handle && n < BIP_IMG_HDL_SIZE - 1 && p_handle[n]) {
    w[n] = static_cast<uint8_t>(p_handle[n]);
    ++n;
  }
  w[n++] = 0;
  return OBX_AddUnicodeHdr(p_pkt, BIP_HI_IMG_HANDLE, w, n);
}

bool bip_int_read_img_hdl_hdr(const obx_pkt* p_pkt, char* p_handle) {
  uint16_t w[BIP_IMG_HDL_SIZE];
  uint16_t n = BIP_IMG_HDL_SIZE;
  p_handle[0] = '\0';
  if (!p_pkt || !OBX_ReadUnicodeHdr(p_pkt, BIP_HI_IMG_HANDLE, w, &n)) return false;
  uint16_t i = 0;
  for (; i < n && i < BIP_IMG_HDL_SIZE - 1 && w[i]; ++i) p_handle[i] = static_cast<char>(w[i] & 0x7F);
  p_handle[i] = '\0';
  return true;
}

namespace {
// The received Type bytes name the row's type: the same text exactly, as
// peers send it: with or without its terminator, and with MIME parameters
// after the type (";" and what follows, RFC 2045, 5.1) or white space
// before them. The type itself must be equal, never just begin alike, so
// that "x-bt/img-imgx" is no image.
bool type_agrees(const uint8_t* t, uint16_t len, const char* text) {
  uint16_t n = 0;
  while (n < len && t[n] != 0 && t[n] != ';') ++n;
  while (n > 0 && (t[n - 1] == ' ' || t[n - 1] == '\t')) --n;
  const size_t tl = std::strlen(text);
  return n == tl && std::memcmp(t, text, tl) == 0;
}
}  // namespace

uint8_t bip_match_get_type(const obx_pkt* p_pkt, bool* p_present) {
  const uint8_t* t = nullptr;
  uint16_t len = 0;
  *p_present = p_pkt && OBX_ReadTypeHdr(p_pkt, &t, &len);
  if (!*p_present) return 0;
  for (uint8_t op = 1; op <= 9; ++op)
    if (type_agrees(t, len, bip_get_op_array[op].type)) return op;
  return 0;
}

uint8_t bip_match_put_type(const obx_pkt* p_pkt, bool* p_present) {
  const uint8_t* t = nullptr;
  uint16_t len = 0;
  *p_present = p_pkt && OBX_ReadTypeHdr(p_pkt, &t, &len);
  if (!*p_present) return 0;
  for (uint8_t i = 0; bip_put_op_array[i].type; ++i)
    if (type_agrees(t, len, bip_put_op_array[i].type)) return static_cast<uint8_t>(0x80 + i);
  return 0;
}

uint8_t bip_read_pkt_app_params(const obx_pkt* p_pkt, const uint8_t* tags, uint8_t n, const uint8_t** out) {
  const uint8_t* v = nullptr;
  uint16_t len = 0;
  if (!p_pkt || !OBX_ReadByteStrHdr(p_pkt, OBX_HI_APP_PARMS, &v, &len, 0)) {
    for (uint8_t i = 0; i < n; ++i) out[i] = nullptr;
    return 0;
  }
  return bip_int_read_app_params(v, len, tags, n, out);
}

const char* bip_sm_evt_name(uint8_t event) {
  static constexpr const char* kNames[] = {"",           "CI_OPEN",   "CI_READ",  "CI_WRITE",  "OBX_CONN",
                                           "OBX_PSWD",   "OBX_CLOSE", "OBX_EVT",  "CLOSE_CMPL", "API_START",
                                           "API_STOP",   "API_AUTH",  "API_GET",  "API_PUT",   "API_ABORT",
                                           "SND_ABORT",  "SDP_RESULT"};
  return event < sizeof(kNames) / sizeof(kNames[0]) && event ? kNames[event] : "unknown event";
}

const char* bip_ss_state_name(uint8_t state) {
  static constexpr const char* kNames[] = {"SS_NULL", "SS_LISTEN", "SS_W4_CONN", "SS_CONN", "SS_CLOSING"};
  return state < 5 ? kNames[state] : "unknown state";
}

const char* bip_cs_state_name(uint8_t state) {
  static constexpr const char* kNames[] = {"CS_NULL", "CS_IDLE", "CS_W4_CONN", "CS_CONN", "CS_CLOSING"};
  return state < 5 ? kNames[state] : "unknown state";
}

void bip_int_trace_xml(const char* p, uint16_t len) {
  // One debug line per line feed of the body; the body is the peer's text,
  // so its other control characters are replaced.
  uint16_t start = 0;
  for (uint16_t i = 0; i <= len; ++i) {
    if (i == len || p[i] == '\n') {
      if (i > start) BIP_TRACE_DEBUG("%s", zml::LogText<>(p + start, i - start).c_str());
      start = static_cast<uint16_t>(i + 1);
    }
  }
}
