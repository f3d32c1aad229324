// Device-management adapter: start-up, Bluetooth disable and the security
// callback. Start-up starts the tunnel and with it the framework-interface
// server; init starts the device-manager command subsystem. Until the
// application layer's device-management module exists, a disable completes
// at once: the disabled report goes straight to the security callback.
#include "adaptation/btapp/btapp_appl.h"
#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_dm_cmd.h"
#include "adaptation/btapp/btapp_dm_dtun.h"
#include "adaptation/zml-if/server/zml_ifs.h"
#include "app/dm/bta_dm_api.h"
#include "kernel/gki.h"
#include "main/ksv_appl_cfg.h"
#include "main/ksv_main.h"
#include "main/trace.h"

void btapp_startup() {
  APPL_TRACE_API("btapp_startup");
  btapp_dm_dtun_start();
  ZML_IF_ServerInit();  // answers ZMLIF_ALREADY_STARTED: the tunnel started it
}

void btapp_dm_init() {
  APPL_TRACE_API("btapp_dm_init");
  btapp_dm_cmd_init();
}

void btapp_dm_disable_bt() {
  APPL_TRACE_API("btapp_dm_disable_bt");
  btui_security_cback(BTA_DM_DISABLE_EVT, nullptr);
}

void btui_security_cback(uint8_t event, void*) {
  switch (event) {
    case BTA_DM_ENABLE_EVT:
      APPL_TRACE_EVENT("btui_security_cback: BTA_DM_ENABLE_EVT");
      if (ksv_appl_cfg.lpm == 1) btapp_HCILP_Enable(1, nullptr);
      GKI_send_event(APPL_TASK, KSV_APPL_ENABLED_EVT);
      break;
    case BTA_DM_DISABLE_EVT:
      APPL_TRACE_EVENT("btui_security_cback: BTA_DM_DISABLE_EVT");
      bBtaDisabled = TRUE;
      ksv_signal_semaphore(&ksv_appl_cb.shutdown_semaphore);
      break;
    default:
      break;
  }
}

BOOLEAN BTAPP_DmHandleEvents(BT_HDR* p_msg) {
  APPL_TRACE_DEBUG("BTAPP_DmHandleEvents: x%x", p_msg->event);
  return TRUE;
}
