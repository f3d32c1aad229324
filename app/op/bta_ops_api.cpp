// Object-push server requests: each copies its arguments into one of the
// server's messages and posts it to the stack task. Any thread.
#include <cstdio>
#include <cstring>

#include "app/op/bta_op_int.h"
#include "kernel/gki.h"
#include "main/trace.h"

namespace {

// Turns each request into a zeroed buffer stamped with its event, so this code never touches the
// server's control block itself. Enabling registers the handler first and then posts the settings.
// A request that gets no buffer returns without a word to the caller.
constexpr tBTA_SYS_REG bta_ops_reg = {bta_ops_hdl_event, BTA_OpsDisable};

template <typename T>
T* new_msg(uint16_t event) {
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (p == nullptr) return nullptr;
  // Clears the fields a request leaves unset; it has to come before the event is stored, or it
  // would wipe it.
  std::memset(p, 0, sizeof(T));
  p->hdr.event = event;
  return p;
}

}  // namespace

void BTA_OpsEnable(uint8_t sec_mask, tBTA_OP_FMT_MASK formats, const char* p_service_name, tBTA_OPS_CBACK p_cback,
                   uint8_t srm, uint8_t app_id) {
  APPL_TRACE_API("BTA_OpsEnable");
  GKI_sched_lock();
  bta_sys_register(BTA_ID_OPS, &bta_ops_reg);
  GKI_sched_unlock();
  auto* p = new_msg<tBTA_OPS_API_ENABLE>(BTA_OPS_API_ENABLE_EVT);
  if (p == nullptr) return;
  // A null name becomes an empty string and a long one is cut to fit with its terminator. The text
  // is copied because the message is handled after this call has returned.
  std::snprintf(p->service_name, sizeof(p->service_name), "%s", p_service_name ? p_service_name : "");
  p->p_cback = p_cback;
  p->formats = formats;
  p->sec_mask = sec_mask;
  p->srm = srm;
  p->app_id = app_id;
  p->restore = 0;
  bta_sys_sendmsg(p);
}

void BTA_OpsDisable() {
  APPL_TRACE_API("BTA_OpsDisable");
  bta_sys_deregister(BTA_ID_OPS);
  auto* p = new_msg<tBTA_OP_HDR_MSG>(BTA_OPS_API_DISABLE_EVT);
  if (p) bta_sys_sendmsg(p);
}

void BTA_OpsClose() {
  auto* p = new_msg<tBTA_OP_HDR_MSG>(BTA_OPS_API_CLOSE_EVT);
  if (p) bta_sys_sendmsg(p);
}

void BTA_OpsAccessRsp(tBTA_OP_OPER oper, uint8_t access, const char* p_name) {
  auto* p = new_msg<tBTA_OPS_API_ACCESSRSP>(BTA_OPS_API_ACCESSRSP_EVT);
  if (p == nullptr) return;
  p->oper = oper;
  p->access = access;
  std::snprintf(p->name, sizeof(p->name), "%s", p_name ? p_name : "");
  bta_sys_sendmsg(p);
}
