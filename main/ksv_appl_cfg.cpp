// The daemon's one configuration record and its initial values. The
// contacts-database default is copied in by a function, since a character
// array member takes no default string; the same function puts the whole
// record back for tests that run the start-up more than once.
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
