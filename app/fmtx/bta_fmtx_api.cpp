// FM transmitter API: each request copies its arguments into a message and
// posts it to the stack task; no buffer, nothing posted.
#include <cstring>

#include "app/fmtx/bta_fmtx_int.h"
#include "main/trace.h"

namespace {

// The callers' side of the module hands work over to the handler named in this registration
// record. Enable installs the record before it posts its own message, so it has to be the first
// call. Messages start out zeroed, which lets an optional argument stay null when the caller
// passes none. Where a message carries a pointer, that pointer leads into the same buffer, so the
// caller's memory can be reused once the call returns.
constexpr tBTA_SYS_REG bta_fmtx_reg = {bta_fmtx_hdl_event, nullptr};

// T must begin with a BT_HDR, because the event is written through that cast. A size above
// sizeof(T) leaves room for data behind the struct.
template <typename T>
T* msg(uint16_t event, uint16_t size = sizeof(T)) {
  auto* p = static_cast<T*>(GKI_getbuf(size));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, size);
  reinterpret_cast<BT_HDR*>(p)->event = event;
  return p;
}

void post_u8(uint16_t event, uint8_t v1, uint8_t v2 = 0) {
  if (auto* p = msg<tBTA_FMTX_API_U8>(event)) {
    p->v1 = v1;
    p->v2 = v2;
    bta_sys_sendmsg(p);
  }
}

}  // namespace

void BTA_FmtxEnable(tBTA_FMTX_CBACK p_cback) {
  APPL_TRACE_API("BTA_FmtxEnable");
  GKI_sched_lock();
  bta_sys_register(BTA_ID_FMTX, &bta_fmtx_reg);
  GKI_sched_unlock();
  if (auto* p = msg<tBTA_FMTX_API_ENABLE>(BTA_FMTX_API_ENABLE_EVT)) {
    p->p_cback = p_cback;
    bta_sys_sendmsg(p);
  }
}

void BTA_FmtxDisable() {
  APPL_TRACE_API("BTA_FmtxDisable");
  if (auto* p = msg<BT_HDR>(BTA_FMTX_API_DISABLE_EVT)) bta_sys_sendmsg(p);
}

void BTA_FmtxPower(uint8_t on) { post_u8(BTA_FMTX_API_PWR_EVT, on); }

void BTA_FmtxSetFreq(uint16_t freq) {
  if (auto* p = msg<tBTA_FMTX_API_FREQ>(BTA_FMTX_API_SET_FREQ_EVT)) {
    p->freq = freq;
    bta_sys_sendmsg(p);
  }
}

void BTA_FmtxConfig(uint8_t type, uint8_t value) { post_u8(BTA_FMTX_API_CFG_EVT, type, value); }
void BTA_FmtxMute(uint8_t mute) { post_u8(BTA_FMTX_API_MUTE_EVT, mute); }
void BTA_FmtxGetIntfNotif(uint8_t mask) { post_u8(BTA_FMTX_API_INTF_EVT, mask); }
void BTA_FmtxBestChnls(uint8_t count, uint8_t narrow) { post_u8(BTA_FMTX_API_BCHNL_EVT, count, narrow); }

void BTA_FmtxRdsInit(uint8_t mode, const tBTA_FMTX_RDS_PARAMS* p_params) {
  if (auto* p = msg<tBTA_FMTX_API_RDS_INIT>(BTA_FMTX_API_RDS_INIT_EVT)) {
    p->mode = mode;
    if (p_params) {
      std::memcpy(&p->params, p_params, sizeof(p->params));
      // Set only when parameters were given; otherwise the zeroed field stays null and tells the
      // action so.
      p->p_params = &p->params;
    }
    bta_sys_sendmsg(p);
  }
}

void BTA_FmtxRdsAutoUpdate(uint8_t type, const uint8_t* p_data) {
  if (auto* p = msg<tBTA_FMTX_API_RDS_UPD>(BTA_FMTX_API_RDS_UPD_EVT)) {
    p->type = type;
    // The full 66 bytes are copied whatever the type, so a shorter record still needs that much
    // readable memory behind it.
    if (p_data) std::memcpy(p->data, p_data, sizeof(p->data));
    bta_sys_sendmsg(p);
  }
}

void BTA_FmtxRdsRawData(uint16_t len, const uint8_t* p_data) {
  // The sum is made in 32 bits because GKI sizes are 16 bits wide: a len of 65535 plus the struct
  // would wrap to a tiny buffer, and is refused here instead.
  const uint32_t size = sizeof(tBTA_FMTX_API_RDS_RAW) + (p_data ? len : 0);
  auto* p = size <= 0xFFFF ? msg<tBTA_FMTX_API_RDS_RAW>(BTA_FMTX_API_RDS_RAW_EVT, static_cast<uint16_t>(size)) : nullptr;
  if (p == nullptr) {
    APPL_TRACE_ERROR("Can not allocate GKI buffer for RDS data len: %d", len);
    return;
  }
  p->len = len;
  if (p_data) {
    auto* copy = reinterpret_cast<uint8_t*>(p + 1);
    std::memcpy(copy, p_data, len);
    p->p_data = copy;
  }
  bta_sys_sendmsg(p);
}

void BTA_FmtxAbortChnlScan() {
  if (auto* p = msg<BT_HDR>(BTA_FMTX_API_ABORT_EVT)) bta_sys_sendmsg(p);
}

void BTA_FmtxAudioChirp(uint8_t mode, const uint8_t* p_coef16) {
  if (auto* p = msg<tBTA_FMTX_API_CHIRP>(BTA_FMTX_API_CHIRP_EVT)) {
    p->mode = mode;
    if (p_coef16) {
      std::memcpy(p->coef, p_coef16, sizeof(p->coef));
      p->p_coef = p->coef;
    }
    bta_sys_sendmsg(p);
  }
}
