#include "app/dm/bta_dm_api.h"

#include "kernel/gki.h"
#include "main/trace.h"

void BTA_DmSetVisibility(uint8_t disc_mode, uint8_t conn_mode) {
  APPL_TRACE_API("BTA_DmSetVisibility(%d, %d)", disc_mode, conn_mode);
  auto* p_msg = static_cast<tBTA_DM_API_SET_VISIBILITY*>(GKI_getbuf(sizeof(tBTA_DM_API_SET_VISIBILITY)));
  if (p_msg == nullptr) return;
  p_msg->hdr.event = BTA_DM_API_SET_VISIBILITY_EVT;
  p_msg->hdr.len = 0;
  p_msg->hdr.offset = 0;
  p_msg->hdr.layer_specific = 0;
  p_msg->disc_mode = disc_mode;
  p_msg->conn_mode = conn_mode;
  GKI_send_msg(BTU_TASK, TASK_MBOX_2, p_msg);
}
