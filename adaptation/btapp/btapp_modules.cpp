// The profile module adapters in their least form: each logs its call, so
// the order in which the APPL task starts and stops the modules can be
// followed in the log. The adapters join as their modules are built.
#include "adaptation/btapp/btapp_appl.h"
#include "main/trace.h"

std::atomic<int32_t> POLL_INTERVAL_NSEC{BTAPP_AV_POLL_INTERVAL_NSEC_DEFAULT};

