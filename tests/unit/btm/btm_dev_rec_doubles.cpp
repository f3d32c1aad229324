// The security area's device records as the tests without the real ones see
// them: their answers are set by the test (btm_test::Security()).
#include "stack/btm/btm_cb.h"
#include "tests/unit/btm/btm_fixture.h"

const uint8_t* btm_sec_dev_rec_features(uint16_t) {
  return btm_test::Security().has_record ? btm_test::Security().features : nullptr;
}
BOOLEAN btm_sec_dev_rec_encrypted(const BD_ADDR) { return btm_test::Security().encrypted ? TRUE : FALSE; }
