// The two reads the ACL area makes of a peer's device record, kept apart so
// that tests of the ACL area can answer them with their own doubles.
#include "stack/btm/btm_cb.h"

const uint8_t* btm_sec_dev_rec_features(uint16_t hci_handle) {
  const tBTM_SEC_DEV_REC* p = btm_find_dev_by_handle(hci_handle);
  return p ? p->features : nullptr;
}

BOOLEAN btm_sec_dev_rec_encrypted(const BD_ADDR bda) {
  const tBTM_SEC_DEV_REC* p = btm_find_dev(bda);
  return p && (p->sec_flags & BTM_SEC_ENCRYPTED) ? TRUE : FALSE;
}
