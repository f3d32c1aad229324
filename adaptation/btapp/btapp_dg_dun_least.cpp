// Least form of the dial-up data movers: the modem path opens nothing and
// drops what it is given; the PPP mode answers nothing and starts no daemon.
#include "adaptation/btapp/btapp_dg_dun_least.h"

#include "main/trace.h"

__attribute__((weak)) int smd_open(tBTUI_DG_APP_CB*) {
  APPL_TRACE_WARNING("BTAPP_DG: no modem path");
  return -1;
}
__attribute__((weak)) void smd_send(const uint8_t*, uint16_t) {}
__attribute__((weak)) void smd_close() {}
__attribute__((weak)) void flow_dec(tBTUI_DG_APP_CB*) {}
__attribute__((weak)) void process_flow_ctrl_evt(uint32_t, uint32_t) {}
__attribute__((weak)) int btapp_dun_ppp_mode() { return 0; }
__attribute__((weak)) int fake_modem(int, const uint8_t*, uint16_t) { return 0; }
__attribute__((weak)) void btapp_dg_dun_rx_data(uint8_t, BT_HDR*) {}
__attribute__((weak)) int start_pppd(int) { return -1; }
__attribute__((weak)) void stop_pppd(int) {}
