// The dial-up data movers the call-outs drive (the modem datagram path and
// the PPP mode), as the call-outs call them. Their least form lives in
// btapp_dg_dun_least.cpp until the movers are built.
#pragma once

#include <cstdint>

#include "adaptation/btapp/btapp_dg.h"

// Modem path: opened at a dial-up open (0, or -1 when the modem socket
// cannot be opened), one buffer of peer data sent, stopped at the close.
int smd_open(tBTUI_DG_APP_CB* p_cb);
void smd_send(const uint8_t* p_data, uint16_t len);
void smd_close();
// Low-water check after the rx path took a buffer.
void flow_dec(tBTUI_DG_APP_CB* p_cb);
// The framework's control lines towards the peer.
void process_flow_ctrl_evt(uint32_t signals, uint32_t mask);

// PPP mode: 1 when dial-up connections are terminated here (the emulator,
// then the PPP daemon), 0 when they are bridged to the modem.
int btapp_dun_ppp_mode();
int fake_modem(int n, const uint8_t* p_data, uint16_t len);
void btapp_dg_dun_rx_data(uint8_t app_id, BT_HDR* p_buf);
int start_pppd(int n);
void stop_pppd(int n);
