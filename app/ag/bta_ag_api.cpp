// Audio-gateway API and call-ins: each copies its arguments into a message
// for the stack task (a request without a buffer is dropped); the queries
// read the SCO state under the kernel mutex.
#include <cstring>

#include "app/ag/bta_ag_int.h"
#include "main/trace.h"

namespace {

// Requests become zeroed kernel buffers that carry the event and block handle in their leading
// BT_HDR, so T must begin with one. Each request fills its buffer completely before
// bta_sys_sendmsg, because the buffer belongs to the receiver from then on, and the caller gets
// neither a result nor a sign that no buffer was left. The SCO queries send nothing: they read the
// shared control block directly and return the answer by value.
template <typename T>
T* NewMsg(uint16_t event, uint16_t handle = 0) {
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(T));
  reinterpret_cast<BT_HDR*>(p)->event = event;
  reinterpret_cast<BT_HDR*>(p)->layer_specific = handle;
  return p;
}

// Holds the kernel mutex for the enclosing scope. The destructor releases it on every return path,
// after the return value has been worked out.
struct Locked {
  Locked() { GKI_disable(); }
  ~Locked() { GKI_enable(); }
};

}  // namespace

void BTA_AgEnable(uint8_t parse_mode, tBTA_AG_CBACK p_cback) {
  GKI_sched_lock();
  // The handler is registered before the enable message is sent, so that the message finds it in
  // place.
  bta_sys_register(BTA_ID_AG, &bta_ag_reg);
  GKI_sched_unlock();
  if (auto* p = NewMsg<tBTA_AG_API_ENABLE>(BTA_AG_API_ENABLE_EVT)) {
    p->parse_mode = parse_mode;
    p->p_cback = p_cback;
    bta_sys_sendmsg(p);
  }
}

void BTA_AgDisable() {
  bta_sys_deregister(BTA_ID_AG);
  if (auto* p = NewMsg<BT_HDR>(BTA_AG_API_DISABLE_EVT)) bta_sys_sendmsg(p);
}

void BTA_AgRegister(uint32_t services, uint8_t sec_mask, uint32_t features, const char* const p_service_names[2],
                    uint8_t app_id) {
  auto* p = NewMsg<tBTA_AG_API_REGISTER>(BTA_AG_API_REGISTER_EVT);
  if (p == nullptr) return;
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    // A null array or a null entry leaves that name empty, as the message starts zeroed; a longer
    // name is cut to 35 characters.
    const char* n = p_service_names != nullptr ? p_service_names[i] : nullptr;
    if (n != nullptr) std::memcpy(p->p_name[i], n, strnlen(n, BTA_SERVICE_NAME_LEN));
  }
  p->services = services;
  p->sec_mask = sec_mask;
  p->features = features;
  p->app_id = app_id;
  bta_sys_sendmsg(p);
}

void BTA_AgDeregister(uint16_t handle) {
  if (auto* p = NewMsg<BT_HDR>(BTA_AG_API_DEREGISTER_EVT, handle)) bta_sys_sendmsg(p);
}

void BTA_AgOpen(uint16_t handle, const BD_ADDR bd_addr, uint8_t sec_mask, uint32_t services) {
  auto* p = NewMsg<tBTA_AG_API_OPEN>(BTA_AG_API_OPEN_EVT, handle);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  p->services = services;
  p->sec_mask = sec_mask;
  bta_sys_sendmsg(p);
}

void BTA_AgClose(uint16_t handle) {
  if (auto* p = NewMsg<BT_HDR>(BTA_AG_API_CLOSE_EVT, handle)) bta_sys_sendmsg(p);
}

void BTA_AgAudioOpen(uint16_t handle) {
  if (auto* p = NewMsg<BT_HDR>(BTA_AG_API_AUDIO_OPEN_EVT, handle)) bta_sys_sendmsg(p);
}

void BTA_AgAudioClose(uint16_t handle) {
  if (auto* p = NewMsg<BT_HDR>(BTA_AG_API_AUDIO_CLOSE_EVT, handle)) bta_sys_sendmsg(p);
}

void BTA_AgResult(uint16_t handle, uint8_t result, const tBTA_AG_RES_DATA* p_data) {
  auto* p = NewMsg<tBTA_AG_API_RESULT>(BTA_AG_API_RESULT_EVT, handle);
  if (p == nullptr) return;
  p->result = result;
  // Without data the record stays all zero, which is neither BTA_AG_OK_DONE nor BTA_AG_OK_ERROR in
  // ok_flag.
  if (p_data != nullptr) {
    // The whole record is copied, text array included, so the caller must pass a complete one; it
    // may reuse it as soon as the call returns.
    p->data = *p_data;
    p->data.str[BTA_AG_AT_MAX_LEN] = '\0';  // a caller's text is cut, never read past
  }
  bta_sys_sendmsg(p);
}

void BTA_AgSetCodec(uint16_t handle, uint16_t codec) {
  auto* p = NewMsg<tBTA_AG_API_SETCODEC>(BTA_AG_API_SETCODEC_EVT, handle);
  if (p == nullptr) return;
  p->codec = codec;
  bta_sys_sendmsg(p);
}

// Puts header, text and a closing NUL into one buffer, so the caller's text need not outlive the
// call. bta_ag_ci_rx_data reads it back from behind the header.
void bta_ag_ci_rx_write(uint16_t handle, const char* p_data, uint16_t len) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + len + 1)));
  if (p == nullptr) {
    APPL_TRACE_ERROR("ERROR: Unable to allocate buffer to hold AT response code. len=%i", len);
    return;
  }
  // Only the header needs clearing, since the text and its terminator are written in full below.
  std::memset(p, 0, sizeof(*p));
  p->event = BTA_AG_CI_RX_WRITE_EVT;
  p->layer_specific = handle;
  p->len = len;
  char* text = reinterpret_cast<char*>(p + 1);
  // With len 0 the source is not touched, so p_data may then be null.
  if (len > 0) std::memcpy(text, p_data, len);
  text[len] = '\0';
  bta_sys_sendmsg(p);
}

void bta_ag_ci_slc_ready(uint16_t handle) { bta_ag_post(BTA_AG_CI_SLC_READY_EVT, handle); }

uint16_t bta_ag_sco_current_handle() {
  Locked lock;
  const tBTA_AG_SCB* p = bta_ag_cb.sco.p_curr_scb;
  // Block handles start at 1, which leaves 0 free to mean that no block owns the SCO.
  return p != nullptr ? bta_ag_scb_to_idx(p) : 0;
}

BOOLEAN bta_ag_sco_handle_is_opening(uint16_t handle) {
  Locked lock;
  const tBTA_AG_SCB* p = bta_ag_cb.sco.p_curr_scb;
  // Handle 0 matches whichever block is current. If that is block 2, handles 0 and 2 go on to the
  // state check, while 1 gives FALSE even if block 1 is connected.
  if (p == nullptr || (handle != 0 && bta_ag_scb_to_idx(p) != handle)) return FALSE;
  return bta_ag_sco_is_opening(p);
}

BOOLEAN bta_ag_sco_handle_is_open(uint16_t handle) {
  Locked lock;
  const tBTA_AG_SCB* p = bta_ag_cb.sco.p_curr_scb;
  // Selects the block just as the opening query does, but then asks for an established link, so a
  // link still being set up is not covered here.
  if (p == nullptr || (handle != 0 && bta_ag_scb_to_idx(p) != handle)) return FALSE;
  return bta_ag_sco_is_open(p);
}
