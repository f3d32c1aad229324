// Hardware call-outs of the application layer's hardware state machine. The
// controller's power is switched at start-up and shutdown, so both answer at
// once.
#include "main/ksv_bringup.h"

// Call-ins of the application layer's system manager.
void bta_sys_hw_ci_enabled(uint8_t module);
void bta_sys_hw_ci_disabled(uint8_t module);

void bta_sys_hw_co_enable(uint8_t module) { bta_sys_hw_ci_enabled(module); }

void bta_sys_hw_co_disable(uint8_t module) { bta_sys_hw_ci_disabled(module); }
