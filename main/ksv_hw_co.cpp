// Hardware call-outs of the application layer's hardware state machine. The
// controller's power is switched at start-up and shutdown, so both answer at
// once, before they return.
#include "app/sys/bta_sys.h"
#include "main/ksv_bringup.h"

void bta_sys_hw_co_enable(uint8_t module) { bta_sys_hw_ci_enabled(module); }

void bta_sys_hw_co_disable(uint8_t module) { bta_sys_hw_ci_disabled(module); }
