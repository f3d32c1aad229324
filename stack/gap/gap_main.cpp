// GAP in its least form: the initialisation the stack task calls.
#include "stack/gap/gap_api.h"

#include "stack/gap/gap_trace.h"

void GAP_Init() { GAP_TRACE_DEBUG("GAP_Init"); }
