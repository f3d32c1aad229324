// The data-gateway module's API and call-ins: each copies its arguments into
// a message and posts it to the stack task.
#include <cstring>

#include "app/dg/bta_dg_int.h"
#include "kernel/gki.h"
#include "main/trace.h"

namespace {

constexpr tBTA_SYS_REG bta_dg_reg = {bta_dg_hdl_event, BTA_DgDisable};

// T must have a BT_HDR member called hdr. The whole record is cleared, so fields a caller does not
// set are sent as zero. Null means no buffer was left, and the callers then drop the request
// without telling the application.
template <class T>
T* new_msg(uint16_t event, uint16_t layer_specific = 0) {
  auto* p = static_cast<T*>(GKI_getbuf(static_cast<uint32_t>(sizeof(T))));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(T));
  p->hdr.event = event;
  p->hdr.layer_specific = layer_specific;
  return p;
}

// For events that need nothing but a handle. Msg only wraps the header so that new_msg finds a
// member named hdr.
void post_hdr(uint16_t event, uint16_t layer_specific) {
  struct Msg {
    BT_HDR hdr;
  };
  auto* p = new_msg<Msg>(event, layer_specific);
  if (p != nullptr) bta_sys_sendmsg(p);
}

// dst must hold BTA_DG_SERVICE_NAME_LEN + 1 bytes. A null name becomes an empty one, which for an
// open means that any name will do. A 40-character name is cut to its first 35.
void copy_name(char* dst, const char* src) {
  if (src == nullptr) {
    dst[0] = '\0';
    return;
  }
  std::strncpy(dst, src, BTA_DG_SERVICE_NAME_LEN);
  // strncpy writes no terminator when the source has 35 characters or more.
  dst[BTA_DG_SERVICE_NAME_LEN] = '\0';
}

}  // namespace

void BTA_DgEnable(tBTA_DG_CBACK p_cback) {
  APPL_TRACE_API("BTA_DgEnable");
  // Registration is done directly in the caller's thread, so the scheduler is locked around it. It
  // comes before the post so that the module's handler is in place for the enable message.
  GKI_sched_lock();
  bta_sys_register(BTA_ID_DG, &bta_dg_reg);
  GKI_sched_unlock();
  auto* p = new_msg<tBTA_DG_API_ENABLE>(BTA_DG_API_ENABLE_EVT);
  if (p == nullptr) return;
  // The callback travels in the message, so it is the stack task that takes it over and not the
  // calling thread.
  p->p_cback = p_cback;
  bta_sys_sendmsg(p);
}

void BTA_DgDisable() {
  APPL_TRACE_API("BTA_DgDisable");
  bta_sys_deregister(BTA_ID_DG);
  post_hdr(BTA_DG_API_DISABLE_EVT, 0);
}

void BTA_DgListen(uint8_t service, uint8_t sec_mask, const char* p_service_name, uint8_t app_id) {
  APPL_TRACE_API("BTA_DgListen %d", service);
  auto* p = new_msg<tBTA_DG_API_LISTEN>(BTA_DG_API_LISTEN_EVT);
  if (p == nullptr) return;
  copy_name(p->name, p_service_name);
  p->service = service;
  p->sec_mask = sec_mask;
  p->app_id = app_id;
  bta_sys_sendmsg(p);
}

// bd_addr is copied at once, so the caller's array need not outlive the call. It must not be null,
// unlike the service name.
void BTA_DgOpen(const BD_ADDR bd_addr, uint8_t service, uint8_t sec_mask, const char* p_service_name,
                uint8_t app_id) {
  APPL_TRACE_API("BTA_DgOpen");
  auto* p = new_msg<tBTA_DG_API_OPEN>(BTA_DG_API_OPEN_EVT);
  if (p == nullptr) return;
  std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  copy_name(p->name, p_service_name);
  p->service = service;
  p->sec_mask = sec_mask;
  p->app_id = app_id;
  bta_sys_sendmsg(p);
}

// Takes the DG handle from the LISTEN or OPENING event, whereas the call-ins further down take
// RFCOMM port handles.
void BTA_DgClose(uint16_t handle) {
  APPL_TRACE_API("BTA_DgClose");
  post_hdr(BTA_DG_API_CLOSE_EVT, handle);
}

void BTA_DgShutdown(uint16_t handle) {
  APPL_TRACE_API("BTA_DgShutdown");
  post_hdr(BTA_DG_API_SHUTDOWN_EVT, handle);
}

void bta_dg_ci_tx_ready(uint16_t port_handle) { post_hdr(BTA_DG_CI_TX_READY_EVT, port_handle); }

void bta_dg_ci_rx_ready(uint16_t port_handle) { post_hdr(BTA_DG_CI_RX_READY_EVT, port_handle); }

void bta_dg_ci_tx_flow(uint16_t port_handle, uint8_t enable) {
  auto* p = new_msg<tBTA_DG_CI_TX_FLOW>(BTA_DG_CI_TX_FLOW_EVT, port_handle);
  if (p == nullptr) return;
  p->enable = enable;
  bta_sys_sendmsg(p);
}

void bta_dg_ci_rx_writebuf(uint16_t port_handle, BT_HDR* p_buf) {
  if (p_buf == nullptr) return;
  // Reuses the buffer's own header as the message header, so no second buffer is needed. The event
  // and layer_specific values the caller had there are lost; the other header fields are left as
  // they were.
  p_buf->event = BTA_DG_CI_RX_WRITEBUF_EVT;
  p_buf->layer_specific = port_handle;
  bta_sys_sendmsg(p_buf);
}

void bta_dg_ci_control(uint16_t port_handle, uint8_t signals, uint8_t values) {
  auto* p = new_msg<tBTA_DG_CI_CONTROL>(BTA_DG_CI_CONTROL_EVT, port_handle);
  if (p == nullptr) return;
  p->signals = signals;
  p->values = values;
  bta_sys_sendmsg(p);
}

void bta_dg_ci_rx_write(uint16_t, const uint8_t*, uint16_t) {}
