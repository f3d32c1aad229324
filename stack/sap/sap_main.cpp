// The SIM access server in its least form: the stack task's entry points,
// which the protocol fills in.
#include "stack/sap/sap_int.h"

#include "main/trace.h"

void SAP_Init() { APPL_TRACE_DEBUG("SAP_Init"); }
void sap_proc_btu_event(BT_HDR* p_msg) { APPL_TRACE_DEBUG("sap_proc_btu_event 0x%04x", p_msg->event); }
void sap_process_timeout(timer_list_ent*) { APPL_TRACE_DEBUG("sap_process_timeout"); }
