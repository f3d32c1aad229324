// The device-manager adapter's side of the tunnel: its method table and the
// tunnel's start. The handlers join the table with the adapter's parts
// (local settings, discovery, services, bonding); until then their slots are
// empty and the tunnel logs each call it cannot dispatch.
#include "adaptation/btapp/btapp_dm_dtun.h"

#include "adaptation/zml-if/server/zml_ifs_dtun.h"
#include "platform/log.h"

const tDTUN_METHOD_TBL dtun_method_tbl = {};

void btapp_dm_dtun_start() {
  __android_log_print(ANDROID_LOG_INFO, "ZML-BTAPP_DM", "Starting DTUN [DM] Interface");
  dtun_server_register_interface(0, &dtun_method_tbl);
  dtun_server_start();
}
