// SDP in its least form: the stack task's entry points, which the SDP
// connections fill in.
#include "stack/sdp/sdp_int.h"

#include "stack/sdp/sdp_trace.h"

void sdp_init() { SDP_TRACE_DEBUG("sdp_init"); }

void sdp_conn_timeout(void* p_ccb) { SDP_TRACE_DEBUG("sdp_conn_timeout %p", p_ccb); }
