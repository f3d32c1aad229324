// Least forms of what the bring-up calls in device-manager areas and L2CAP
// that are not built yet. Each is weak, so the area's own definition takes
// its place when the area joins; until then each records its call in the
// device manager's debug trace and changes nothing.
#include <cstring>

#include "stack/btm/btm_areas.h"
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_trace.h"
#include "stack/l2cap/l2c_int.h"
#include "transport/hcisu_int.h"

#define BTM_LEAST __attribute__((weak))
#define BTM_LEAST_RECORD(...) BTM_TRACE_DEBUG(__VA_ARGS__)

BTM_LEAST void btm_sec_init(uint8_t sec_mode) { BTM_LEAST_RECORD("btm_sec_init %u", sec_mode); }
BTM_LEAST void btm_sco_init() { BTM_LEAST_RECORD("btm_sco_init"); }

BTM_LEAST void btm_sec_reset_dev_recs() { BTM_LEAST_RECORD("btm_sec_reset_dev_recs"); }
BTM_LEAST void btm_sec_dev_reset() { BTM_LEAST_RECORD("btm_sec_dev_reset"); }

BTM_LEAST uint8_t BTM_SetPinType(uint8_t pin_type, const uint8_t*, uint8_t pin_code_len) {
  BTM_LEAST_RECORD("BTM_SetPinType %u %u", pin_type, pin_code_len);
  return 0;
}

// What the ACL area asks of the security area's device records, of SCO and
// no device record, no encryption, no SCO link.
BTM_LEAST const uint8_t* btm_sec_dev_rec_features(uint16_t) { return nullptr; }
BTM_LEAST void btm_sec_dev_rec_set_features(uint16_t hci_handle, const BD_ADDR, const BD_FEATURES) {
  BTM_LEAST_RECORD("btm_sec_dev_rec_set_features 0x%x", hci_handle);
}
BTM_LEAST BOOLEAN btm_sec_dev_rec_set_sm4(uint16_t, BOOLEAN) { return FALSE; }
BTM_LEAST BOOLEAN btm_sec_dev_rec_encrypted(const BD_ADDR) { return FALSE; }
BTM_LEAST void btm_sec_dev_rec_connecting(const BD_ADDR bda) {
  bdcpy(btm_cb.connecting_bda, bda);
  std::memset(btm_cb.connecting_dc, 0, DEV_CLASS_LEN);
}
BTM_LEAST uint8_t BTM_GetNumScoLinks() { return 0; }
BTM_LEAST BOOLEAN btm_sco_link_up_to(const BD_ADDR) { return FALSE; }
BTM_LEAST void btm_sco_chk_pend_rolechange(uint16_t hci_handle) {
  BTM_LEAST_RECORD("btm_sco_chk_pend_rolechange 0x%x", hci_handle);
}



// The security area's mode setting in its least form: modes 1 to 5 are
// stored; what each mode switches in the controller comes with the area.
BTM_LEAST void BTM_SetSecurityMode(uint8_t sec_mode) {
  if (sec_mode < 1 || sec_mode > 5) {
    BTM_TRACE_ERROR("BTM_SetSecurityMode: unknown mode:%d", sec_mode);
    return;
  }
  btm_cb.security_mode = sec_mode;
  BTM_TRACE_EVENT("BTM_SetSecurityMode: mode %d", sec_mode);
}
