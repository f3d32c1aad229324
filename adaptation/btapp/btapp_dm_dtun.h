// The device-manager adapter's tunnel interface.
#pragma once

#include "adaptation/zml-if/server/zml_ifs_dtun.h"

extern const tDTUN_METHOD_TBL dtun_method_tbl;

// Registers dtun_method_tbl as interface 0 and starts the tunnel (and with
// it the framework-interface server).
void btapp_dm_dtun_start();
void btapp_dm_dtun_stop();
