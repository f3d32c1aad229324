// Stand-in of the A2DP engine's SCO report until the engine is built: the
// audio-gateway adapter's reports are logged.
#include "kernel/bt_types.h"
#include "main/trace.h"

__attribute__((weak)) void zml_av_sco_status(BOOLEAN sco_up) { APPL_TRACE_DEBUG("zml_av_sco_status(%d)", sco_up); }
