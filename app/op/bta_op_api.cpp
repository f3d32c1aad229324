/*
 * Turns the client and server disable calls into header-only messages for the stack task; a failed
 * buffer allocation drops the request without telling the caller.
 */
#include "app/op/bta_op_api.h"

#include "kernel/gki.h"
#include "main/trace.h"

namespace {
void bta_op_post(uint16_t event) {
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  *p_msg = BT_HDR{event, 0, 0, 0};
  GKI_send_msg(BTU_TASK, TASK_MBOX_2, p_msg);
}
}  // namespace

void BTA_OpcDisable() {
  APPL_TRACE_API("BTA_OpcDisable");
  bta_op_post(BTA_OPC_API_DISABLE_EVT);
}

void BTA_OpsDisable() {
  APPL_TRACE_API("BTA_OpsDisable");
  bta_op_post(BTA_OPS_API_DISABLE_EVT);
}
