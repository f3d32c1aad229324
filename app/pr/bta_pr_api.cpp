#include "app/pr/bta_pr_api.h"

#include "kernel/gki.h"
#include "main/trace.h"

void BTA_PrDisable() {
  APPL_TRACE_API("***** BTA_PrDisable() *****");
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  *p_msg = BT_HDR{BTA_PR_API_DISABLE_EVT, 0, 0, 0};
  GKI_send_msg(BTU_TASK, TASK_MBOX_2, p_msg);
}
