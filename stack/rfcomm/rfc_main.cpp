// RFCOMM in its least form: the stack task's entry points, which the
// multiplexer and the port layer fill in.
#include "stack/rfcomm/rfc_int.h"

#include "stack/rfcomm/rfc_trace.h"

void RFCOMM_Init() { RFCOMM_TRACE_DEBUG("RFCOMM_Init"); }

void rfcomm_process_timeout(timer_list_ent* p_tle) { RFCOMM_TRACE_DEBUG("rfcomm_process_timeout type %u", p_tle->type); }
