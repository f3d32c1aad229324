// Dial-up data of the data-gateway adapter: the modem datagram path (a
// dial-up connection bridged to the cellular modem's data resource) and the
// PPP mode (an AT modem emulator, then a PPP daemon started through the
// helper program on the port's data channel).
//
// The data-gateway call-outs call only the three dial-up entries below for a
// dial-up connection: open, send and stop. Which of the two modes serves the
// connection is chosen inside them, from the setting BTAPP_DUN_PROP_MODE.
// All of them run in the stack task BTU unless said otherwise.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// Mode of the dial-up ports: "modem" (default) bridges to the modem through
// the datagram path, "ppp" answers the client with the modem emulator and
// then runs the PPP daemon through the helper program.
inline constexpr const char* BTAPP_DUN_PROP_MODE = "service.tzel.bt.dun_mode";
// Absolute path of the helper program that starts the PPP daemon. A value
// that is not an absolute path is refused (the daemon is not started).
inline constexpr const char* BTAPP_DUN_PROP_HELPER = "service.tzel.bt.dun_helper";
inline constexpr const char* BTAPP_DUN_DEFAULT_HELPER = "/system/bin/tzel_bt_helper";
inline constexpr const char* BTAPP_DUN_HELPER_NAME = "tzel_bt_helper";

// Modem control-line bits, the data-gateway modem signals.
inline constexpr uint8_t BTAPP_DG_SIG_DTRDSR = 0x01;
inline constexpr uint8_t BTAPP_DG_SIG_RTSCTS = 0x02;
inline constexpr uint8_t BTAPP_DG_SIG_RI = 0x04;
inline constexpr uint8_t BTAPP_DG_SIG_CD = 0x08;

// ---- Dial-up entries of the call-outs ---------------------------------------

// Clears the once-per-connection CONNECT rewrite; called at every data-gateway
// open, whatever the service.
void btapp_dg_smd_new_connection();

// Dial-up part of the open call-out for app id 5..7. True: the connection is
// served (the call-out goes on and raises DTR/DSR and RTS/CTS). False: the
// call-out returns at once: the modem socket could not be opened, or the
// modem path already serves another dial-up connection, in which case this
// one is refused (logged, and closed through the module).
bool btapp_dg_smd_open(uint8_t app_id);

// One buffer the peer sent on dial-up app id 5..7 (the tx-path call-out):
// to the modem, or to the emulator / the PPP daemon. The caller frees it.
void btapp_dg_smd_send(uint8_t app_id, BT_HDR* p_buf);

// True when the modem path of app id holds SMD_TXQ_HIGH queued bytes or
// more: the tx path then leaves the peer's data in the port (flow off) until
// the modem writer calls back at the low mark (the call arms that).
bool btapp_dg_smd_tx_full(uint8_t app_id);

// Dial-up part of the close call-out: stops the modem path when this app id
// holds it (reader stopped and joined, socket closed). The call-out then
// flushes the receive queue.
void btapp_dg_smd_stop(uint8_t app_id);

// Low-water check of the modem reader, after the rx-path call-out took a
// buffer from the receive queue of app id; q_count is what remains.
void flow_dec(uint8_t app_id, int q_count);

// The framework's control lines towards the peer (ZMLIF_DG_RIL_FLOW_CTRL_REQ
// of the DUN subsystem): signals names the lines, mask holds their values.
// Runs in the framework-interface server thread.
void process_flow_ctrl_evt(uint32_t signals, uint32_t mask);
void smd_handle_ril_flow_ctrl_req(uint8_t app_id, uint32_t signals, uint32_t mask);

// ---- PPP mode ----------------------------------------------------------------

// The AT modem emulator on one block from the peer on DUN port n (0..2):
// 1 when the client is now connected (start or keep the PPP daemon), 0 while
// the emulator keeps answering.
int fake_modem(int n, const uint8_t* data, uint16_t len);
// Queues an emulator reply towards the peer of DUN port n: 1 queued, 0 not.
int tx_data_copy(int n, const uint8_t* data, uint16_t len);
// Peer data to the PPP daemon through the port's data channel (app id 5..7).
// The caller frees the buffer.
void btapp_dg_dun_rx_data(uint8_t app_id, BT_HDR* p_buf);
// Starts the PPP daemon of DUN port n through the helper: process id, or -1.
int start_pppd(int n);
// The child side of start_pppd: runs the helper; returns only on failure.
void pppd_main(int n);
// Stops the PPP daemon of DUN port n: SIGTERM, and the port is free at once;
// nothing when the port has none. Never waits for the daemon: a daemon that
// has not ended yet is reaped by the path's reaper, which polls for its end
// and sends SIGKILL after DUN_PPP_TERM_GRACE_MS.
void stop_pppd(int n);
inline constexpr int DUN_PPP_TERM_GRACE_MS = 2000;
