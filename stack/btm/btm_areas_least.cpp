// Least forms of what the bring-up calls in device-manager areas and L2CAP
// that are not built yet. Each is weak, so the area's own definition takes
// its place when the area joins; until then each records its call in the
// device manager's debug trace and changes nothing, except that the
// controller's ACL buffer count reaches L2CAP's credit counts.
#include "stack/btm/btm_areas.h"
#include "stack/btm/btm_cb.h"
#include "stack/btm/btm_dev.h"
#include "stack/btm/btm_trace.h"
#include "stack/l2cap/l2c_int.h"
#include "transport/hcisu_int.h"

#define BTM_LEAST __attribute__((weak))
#define BTM_LEAST_RECORD(...) BTM_TRACE_DEBUG(__VA_ARGS__)

BTM_LEAST void btm_inq_db_init() { BTM_LEAST_RECORD("btm_inq_db_init"); }
BTM_LEAST void btm_acl_init() { BTM_LEAST_RECORD("btm_acl_init"); }
BTM_LEAST void btm_sec_init(uint8_t sec_mode) { BTM_LEAST_RECORD("btm_sec_init %u", sec_mode); }
BTM_LEAST void btm_sco_init() { BTM_LEAST_RECORD("btm_sco_init"); }

BTM_LEAST void btm_acl_device_down() { BTM_LEAST_RECORD("btm_acl_device_down"); }
BTM_LEAST void btm_inq_db_reset() { BTM_LEAST_RECORD("btm_inq_db_reset"); }
BTM_LEAST void btm_discovery_db_reset() { BTM_LEAST_RECORD("btm_discovery_db_reset"); }
BTM_LEAST void btm_pm_reset() { BTM_LEAST_RECORD("btm_pm_reset"); }
BTM_LEAST void btm_sec_reset_dev_recs() { BTM_LEAST_RECORD("btm_sec_reset_dev_recs"); }
BTM_LEAST void btm_sec_dev_reset() { BTM_LEAST_RECORD("btm_sec_dev_reset"); }

BTM_LEAST uint8_t BTM_SetPinType(uint8_t pin_type, const uint8_t*, uint8_t pin_code_len) {
  BTM_LEAST_RECORD("BTM_SetPinType %u %u", pin_type, pin_code_len);
  return 0;
}
BTM_LEAST uint8_t BTM_SetInquiryMode(uint8_t mode) {
  BTM_LEAST_RECORD("BTM_SetInquiryMode %u", mode);
  return 0;
}
BTM_LEAST uint8_t BTM_SetPageScanType(uint16_t scan_type) {
  BTM_LEAST_RECORD("BTM_SetPageScanType %u", scan_type);
  return 0;
}
BTM_LEAST uint8_t BTM_SetInquiryScanType(uint16_t scan_type) {
  BTM_LEAST_RECORD("BTM_SetInquiryScanType %u", scan_type);
  return 0;
}
BTM_LEAST uint8_t BTM_SetConnectability(uint16_t page_mode, uint16_t window, uint16_t interval) {
  BTM_LEAST_RECORD("BTM_SetConnectability %u %u %u", page_mode, window, interval);
  return 0;
}
BTM_LEAST uint8_t BTM_SetDiscoverability(uint16_t inq_mode, uint16_t window, uint16_t interval) {
  BTM_LEAST_RECORD("BTM_SetDiscoverability %u %u %u", inq_mode, window, interval);
  return 0;
}

BTM_LEAST void l2cu_device_reset() { BTM_LEAST_RECORD("l2cu_device_reset"); }
BTM_LEAST void l2c_link_processs_num_bufs(uint16_t num_lm_acl_bufs) {
  l2cb.num_lm_acl_bufs = num_lm_acl_bufs;
  l2cb.controller_xmit_window = num_lm_acl_bufs;
}
BTM_LEAST void l2cu_set_non_flushable_pbf(BOOLEAN is_supported) {
  BTM_LEAST_RECORD("l2cu_set_non_flushable_pbf %u", is_supported);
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
