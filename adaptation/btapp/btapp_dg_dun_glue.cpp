// The calls of the dial-up data into the data-gateway adapter's tables, the
// data-gateway module, the framework interface and the configuration: the
// table the modem path and the PPP mode use unless a test replaces it.
#include <pthread.h>

#include "adaptation/btapp/btapp_dg.h"
#include "adaptation/btapp/btapp_dg_dun_int.h"
#include "adaptation/zml-if/server/zml_ifs_wrapper.h"
#include "app/dg/bta_dg_api.h"
#include "main/zml_cfg.h"
#include "platform/btport.h"
#include "platform/log.h"

namespace {

// The two range checks guard the table accesses below: a serial app id such as 4, or a port of -1,
// gets null, 0 or -1 instead of indexing outside the dial-up entries.
bool dun_app(uint8_t app_id) { return app_id >= BTUI_DG_DUN_FIRST_APP && app_id <= BTUI_DG_DUN_LAST_APP; }
bool dun_port(int n) { return n >= 0 && n < BTAPP_DUN_NUM_PORTS; }

// Points into the live application entry, not at a copy; null for an id outside 5..7.
gki_buf_q* rx_queue(uint8_t app_id) { return dun_app(app_id) ? &btui_dg_cb[app_id].rx_q : nullptr; }
uint16_t port_handle(uint8_t app_id) { return dun_app(app_id) ? btui_dg_cb[app_id].port_handle : 0; }
uint16_t mtu(uint8_t app_id) { return dun_app(app_id) ? btui_dg_cb[app_id].mtu : 0; }
int ppp_pid(int n) { return dun_port(n) ? dport_cb[n].pppd_pid : -1; }
void set_ppp_pid(int n, int pid) {
  if (dun_port(n)) dport_cb[n].pppd_pid = pid;
}
int data_handle(int n) { return dun_port(n) ? dport_cb[n].data_handle : -1; }
int data_port(int n) { return dun_port(n) ? dport_cb[n].data_port : -1; }
int count_tx_buf(int n) {
  if (!dun_port(n)) return 0;
  pthread_mutex_lock(&gkibuf_mutex);
  ++dun_buf_total_cnt;
  // Taken while the mutex is held, so the caller gets the count its own buffer produced even if
  // another thread changes it right after the unlock.
  const int in_use = ++dport_cb[n].bufs_in_use;
  __android_log_print(ANDROID_LOG_DEBUG, "BTAPP_DG:", "      ++ dun port buf usage %d (%d)", in_use, dun_buf_total_cnt);
  pthread_mutex_unlock(&gkibuf_mutex);
  return in_use;
}
void close_app(uint8_t app_id) {
  // App id 5 gives port 0 and 7 gives port 2; the subtraction is done in int, so 4 gives -1 and is
  // rejected.
  const int n = app_id - BTUI_DG_DUN_FIRST_APP;
  if (dun_port(n) && dport_cb[n].server_handle != 0) BTA_DgClose(dport_cb[n].server_handle);
}
int send_data(int dh, const uint8_t* data, uint16_t len) { return ZML_IF_SendData(dh, data, len); }
void setup_rx_flow(int dh, int on) { ZML_IF_SetupRxFlow(dh, on); }
bool btport_enabled() { return BTPORT_IsEnabled() != 0; }
bool call_active() { return zml_cfg_get_call_active_status() != 0; }
// No data channel identifies the modem path, hence -1: the app id alone selects the entry to
// resume.
void modem_tx_ready(uint8_t app_id) { btapp_dg_resume_peer_data(-1, app_id); }

// Filled by position, so the order must match tBTAPP_DUN_HOOKS; port_handle and mtu share a
// signature, and swapping them would still compile.
constexpr tBTAPP_DUN_HOOKS kAdapterHooks = {
    rx_queue,  port_handle,       mtu,          ppp_pid,       set_ppp_pid,    data_handle,
    data_port, count_tx_buf,      bta_dg_ci_rx_ready, bta_dg_ci_control, close_app, send_data,
    setup_rx_flow, btport_enabled, call_active, modem_tx_ready,
};

tBTAPP_DUN_HOOKS g_hooks = kAdapterHooks;

}  // namespace

tBTAPP_DUN_HOOKS* btapp_dun_hooks() { return &g_hooks; }
