// Least form of the device manager's per-service security check for a
// daemon built before the security area joins: like L2CAP's own least form,
// every access is granted at once. The weak definition gives way to the
// area's own.
#include "stack/rfcomm/rfc_lower.h"

__attribute__((weak)) uint8_t btm_sec_mx_access_request(const BD_ADDR bd_addr, uint16_t, BOOLEAN, uint32_t, uint32_t,
                                                        tBTM_SEC_CALLBACK p_callback, void* p_ref_data) {
  if (p_callback) p_callback(bd_addr, p_ref_data, 0);
  return 0;
}
