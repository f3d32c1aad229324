// AVDTP in its least form: the timer expiry the stack task calls, which the
// channel and stream state machines fill in.
#include "stack/avdt/avdt_int.h"

#include "stack/avdt/avdt_trace.h"

void avdt_process_timeout(timer_list_ent* p_tle) { AVDT_TRACE_DEBUG("avdt_process_timeout type %u", p_tle->type); }
