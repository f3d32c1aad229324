// The start-up code's post-reset step as a stand-in: it records the call and,
// when the test asks for it, lets the device manager continue at once.
#include "main/ksv_bringup.h"
#include "stack/btm/btm_dev.h"
#include "tests/unit/bringup/bringup_fixture.h"

void ksv_main_post_reset_init() {
  bringup_test::Note("post_reset_init");
  if (bringup_test::ContinueAfterReset()) BTM_ContinueReset();
}
