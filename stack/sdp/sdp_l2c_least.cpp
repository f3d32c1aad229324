// Until the security manager's service records are in the tree, SDP's
// registration of its security needs (none) lands here and succeeds. Weak,
// so that the real definition takes its place.
#include "stack/sdp/sdp_l2c_if.h"

__attribute__((weak)) BOOLEAN BTM_SetSecurityLevel(BOOLEAN, const char*, uint8_t, uint16_t, uint16_t, uint32_t,
                                                   uint32_t) {
  return TRUE;
}
