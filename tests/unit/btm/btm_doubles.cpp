// Stand-ins of what the device manager reaches outside the stack task's
// library in both device-manager test binaries, beside the transport's
// (tests/support/hci_task_doubles.cpp): the serial port's speed, the
// start-up code's post-reset step, and the security area's answers the
// tests set.
#include "main/ksv_bringup.h"
#include "tests/unit/btm/btm_fixture.h"
#include "transport/userial.h"

namespace btm_test {
SecurityStandIn& Security() {
  static SecurityStandIn s;
  return s;
}
}  // namespace btm_test

uint32_t USERIAL_GetLineSpeed(uint8_t) { return 115200; }
void ksv_main_post_reset_init() {}
