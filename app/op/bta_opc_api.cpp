// Object-push client requests: each copies its arguments into one of the
// client's messages and posts it to the stack task. Any thread.
#include <cstdio>
#include <cstring>

#include "app/op/bta_op_int.h"
#include "kernel/gki.h"
#include "main/trace.h"

namespace {

// Calls return before anything has happened: new_msg takes a zeroed buffer, the function fills it
// in, and post_api hands it over, so results come later through the callback given to
// BTA_OpcEnable. That call has to come first, because it also registers the table below, which
// routes the messages to bta_opc_hdl_event. When no buffer is free, a request is dropped and no
// event follows.
constexpr tBTA_SYS_REG bta_opc_reg = {bta_opc_hdl_event, BTA_OpcDisable};

void post_api(void* p) { bta_sys_sendmsg(p); }

// T must be plain data that starts with hdr, since the buffer is cleared with memset and later
// handled as a BT_HDR. Fields the caller leaves alone read as 0.
template <typename T>
T* new_msg(uint16_t event) {
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(T));
  p->hdr.event = event;
  return p;
}

}  // namespace

void BTA_OpcEnable(uint8_t sec_mask, tBTA_OPC_CBACK p_cback, uint8_t single_op, uint8_t srm, uint8_t app_id) {
  APPL_TRACE_API("BTA_OpcEnable");
  GKI_sched_lock();
  // Registered before the enable message is posted, so that the message finds its handler.
  bta_sys_register(BTA_ID_OPC, &bta_opc_reg);
  GKI_sched_unlock();
  auto* p = new_msg<tBTA_OPC_API_ENABLE>(BTA_OPC_API_ENABLE_EVT);
  if (p == nullptr) return;
  p->sec_mask = sec_mask;
  p->single_op = single_op;
  p->srm = srm;
  p->app_id = app_id;
  p->p_cback = p_cback;
  post_api(p);
}

void BTA_OpcDisable() {
  APPL_TRACE_API("BTA_OpcDisable");
  bta_sys_deregister(BTA_ID_OPC);
  auto* p = new_msg<tBTA_OP_HDR_MSG>(BTA_OPC_API_DISABLE_EVT);
  if (p) post_api(p);
}

void BTA_OpcClose() {
  auto* p = new_msg<tBTA_OP_HDR_MSG>(BTA_OPC_API_CLOSE_EVT);
  if (p) post_api(p);
}

void BTA_OpcAbort() {
  auto* p = new_msg<tBTA_OP_HDR_MSG>(BTA_OPC_API_ABORT_EVT);
  if (p) post_api(p);
}

void BTA_OpcPush(const BD_ADDR bd_addr, tBTA_OP_FMT format, const char* p_name) {
  auto* p = new_msg<tBTA_OPC_API_PUSH>(BTA_OPC_API_PUSH_EVT);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  p->format = format;
  // A path that is too long is cut but stays terminated; a null one becomes empty.
  std::snprintf(p->path, sizeof(p->path), "%s", p_name ? p_name : "");
  post_api(p);
}

void BTA_OpcPullCard(const BD_ADDR bd_addr, const char* p_path) {
  auto* p = new_msg<tBTA_OPC_API_PULL>(BTA_OPC_API_PULL_EVT);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  std::snprintf(p->rcv_path, sizeof(p->rcv_path), "%s", p_path ? p_path : "");
  post_api(p);
}

void BTA_OpcExchCard(const BD_ADDR bd_addr, const char* p_send, const char* p_rcv_path) {
  // An exchange needs both paths. Push and pull turn a null path into an empty one instead.
  if (p_send == nullptr || p_rcv_path == nullptr) return;
  auto* p = new_msg<tBTA_OPC_API_EXCH>(BTA_OPC_API_EXCH_EVT);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  std::snprintf(p->send_path, sizeof(p->send_path), "%s", p_send);
  std::snprintf(p->rcv_path, sizeof(p->rcv_path), "%s", p_rcv_path);
  post_api(p);
}

uint8_t BTA_OpcSetSwitchMode(uint8_t mode) { return mode; }
