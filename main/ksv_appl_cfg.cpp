#include "main/ksv_appl_cfg.h"

#include <cstdio>

namespace {
tKSV_APPL_CFG initial_cfg() {
  tKSV_APPL_CFG cfg;
  std::snprintf(cfg.contacts_db, sizeof cfg.contacts_db, "%s", KSV_DEFAULT_CONTACTS_DB);
  return cfg;
}
}  // namespace

tKSV_APPL_CFG ksv_appl_cfg = initial_cfg();

void ksv_appl_cfg_reset() { ksv_appl_cfg = initial_cfg(); }
