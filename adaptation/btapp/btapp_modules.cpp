// The profile module adapters in their least form: each logs its call, so
// the order in which the APPL task starts and stops the modules can be
// followed in the log. The adapters join as their modules are built.
#include "adaptation/btapp/btapp_appl.h"
#include "main/trace.h"

std::atomic<int32_t> POLL_INTERVAL_NSEC{BTAPP_AV_POLL_INTERVAL_NSEC_DEFAULT};

void btapp_dg_init() { APPL_TRACE_API("btapp_dg_init"); }
void btapp_dg_disable() { APPL_TRACE_API("btapp_dg_disable"); }
void btapp_ag_enable() { APPL_TRACE_API("btapp_ag_enable"); }
void btapp_ag_disable() { APPL_TRACE_API("btapp_ag_disable"); }
void btapp_opc_init() { APPL_TRACE_API("btapp_opc_init"); }
void btapp_ops_init() { APPL_TRACE_API("btapp_ops_init"); }
void btapp_fts_init() { APPL_TRACE_API("btapp_fts_init"); }
void btapp_fts_disable() { APPL_TRACE_API("btapp_fts_disable"); }
void btapp_sc_init() { APPL_TRACE_API("btapp_sc_init"); }
void btapp_sc_disable() { APPL_TRACE_API("btapp_sc_disable"); }
void btapp_av_enable(uint8_t enable) { APPL_TRACE_API("btapp_av_enable(%d)", enable); }
void btapp_hh_init() { APPL_TRACE_API("btapp_hh_init"); }
void btapp_hh_disable() { APPL_TRACE_API("btapp_hh_disable"); }
void btapp_bts_init() { APPL_TRACE_API("btapp_bts_init"); }
void btapp_fm_init() { APPL_TRACE_API("btapp_fm_init"); }
void btapp_fm_disable() { APPL_TRACE_API("btapp_fm_disable"); }
void btapp_fmtx_init() { APPL_TRACE_API("btapp_fmtx_init"); }
void btapp_fmtx_disable() { APPL_TRACE_API("btapp_fmtx_disable"); }
void btapp_tossa_init() { APPL_TRACE_API("btapp_tossa_init"); }

BOOLEAN BTAPP_AgHandleEvents(BT_HDR* p_msg) {
  APPL_TRACE_DEBUG("BTAPP_AgHandleEvents: x%x", p_msg->event);
  return TRUE;
}

BOOLEAN BTAPP_AvHandleEvents(BT_HDR* p_msg) {
  APPL_TRACE_DEBUG("BTAPP_AvHandleEvents: x%x", p_msg->event);
  return TRUE;
}
