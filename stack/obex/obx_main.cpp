// The OBEX engine in its least form: the stack task's entry points, which
// the engine's client and server fill in.
#include "stack/obex/obx_int.h"

#include "stack/obex/obx_trace.h"

void OBX_Init() { OBEX_TRACE_DEBUG("OBX_Init"); }
void obx_cl_proc_evt(void* p_data) { OBEX_TRACE_DEBUG("obx_cl_proc_evt %p", p_data); }
void obx_sr_proc_evt(void* p_data) { OBEX_TRACE_DEBUG("obx_sr_proc_evt %p", p_data); }
void obx_cl_timeout(timer_list_ent* p_tle) { OBEX_TRACE_DEBUG("obx_cl_timeout %p", static_cast<void*>(p_tle)); }
void obx_sr_timeout(timer_list_ent* p_tle) { OBEX_TRACE_DEBUG("obx_sr_timeout %p", static_cast<void*>(p_tle)); }
