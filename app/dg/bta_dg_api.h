// Data-gateway module (module id 4): RFCOMM serial services (serial port,
// dial-up networking, fax, LAN access) as servers and clients. The module
// opens the ports and relays modem signals; the data itself moves through
// the call-outs (bta_dg_co_*, implemented by the platform) and the call-ins
// (bta_dg_ci_*). The API functions and the call-ins may be called from any
// thread: they only post messages to the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"

// Services, as the module numbers them.
inline constexpr uint8_t BTA_DG_SERVICE_SPP = 1;
inline constexpr uint8_t BTA_DG_SERVICE_DUN = 2;
inline constexpr uint8_t BTA_DG_SERVICE_FAX = 3;
inline constexpr uint8_t BTA_DG_SERVICE_LAN = 4;
inline constexpr uint8_t BTA_DG_NUM_SERVICES = 4;

// Service blocks and RFCOMM port handles the module can hold.
inline constexpr uint8_t BTA_DG_NUM_CONN = 5;
inline constexpr uint16_t BTA_DG_PORT_MAP_SIZE = 32;  // port handles 1..32
inline constexpr uint8_t BTA_DG_SERVICE_NAME_LEN = 35;

// Callback events.
inline constexpr uint8_t BTA_DG_ENABLE_EVT = 0;
inline constexpr uint8_t BTA_DG_LISTEN_EVT = 1;
inline constexpr uint8_t BTA_DG_OPENING_EVT = 2;
inline constexpr uint8_t BTA_DG_OPEN_EVT = 3;
inline constexpr uint8_t BTA_DG_CLOSE_EVT = 4;

// Modem signal bits of the call-outs and call-ins.
inline constexpr uint8_t BTA_DG_DTRDSR = 0x01;
inline constexpr uint8_t BTA_DG_RTSCTS = 0x02;
inline constexpr uint8_t BTA_DG_RI = 0x04;
inline constexpr uint8_t BTA_DG_CD = 0x08;

// Data-path options returned by bta_dg_co_init: low nibble the outgoing path
// (platform to peer), high nibble the incoming path (peer to platform).
inline constexpr uint8_t BTA_DG_RX_PUSH_BUF = 0x01;  // bta_dg_ci_rx_writebuf
inline constexpr uint8_t BTA_DG_RX_PULL = 0x02;      // bta_dg_co_rx_path
inline constexpr uint8_t BTA_DG_RX_MASK = 0x0F;
inline constexpr uint8_t BTA_DG_TX_PUSH = 0x00;      // port data callback, bta_dg_co_tx_write
inline constexpr uint8_t BTA_DG_TX_PUSH_BUF = 0x10;  // bta_dg_co_tx_writebuf
inline constexpr uint8_t BTA_DG_TX_PULL = 0x20;      // bta_dg_co_tx_path
inline constexpr uint8_t BTA_DG_TX_MASK = 0xF0;

struct tBTA_DG_LISTEN {  // LISTEN, OPENING, CLOSE
  uint16_t handle;       // the DG handle, 1..BTA_DG_NUM_CONN
  uint8_t app_id;
};
using tBTA_DG_OPENING = tBTA_DG_LISTEN;
using tBTA_DG_CLOSE = tBTA_DG_LISTEN;
struct tBTA_DG_OPEN {
  BD_ADDR bd_addr;
  uint16_t handle;
  uint8_t service;
  uint8_t app_id;
};
union tBTA_DG {
  tBTA_DG_LISTEN listen;
  tBTA_DG_OPENING opening;
  tBTA_DG_OPEN open;
  tBTA_DG_CLOSE close;
};
using tBTA_DG_CBACK = void (*)(uint8_t event, tBTA_DG* p_data);

void BTA_DgEnable(tBTA_DG_CBACK p_cback);
void BTA_DgDisable();
void BTA_DgListen(uint8_t service, uint8_t sec_mask, const char* p_service_name, uint8_t app_id);
void BTA_DgOpen(const BD_ADDR bd_addr, uint8_t service, uint8_t sec_mask, const char* p_service_name,
                uint8_t app_id);
void BTA_DgClose(uint16_t handle);
void BTA_DgShutdown(uint16_t handle);

// Call-ins, addressed by RFCOMM port handle.
void bta_dg_ci_tx_ready(uint16_t port_handle);
void bta_dg_ci_rx_ready(uint16_t port_handle);
void bta_dg_ci_tx_flow(uint16_t port_handle, uint8_t enable);
// The buffer becomes the message; the module owns it from here.
void bta_dg_ci_rx_writebuf(uint16_t port_handle, BT_HDR* p_buf);
void bta_dg_ci_control(uint16_t port_handle, uint8_t signals, uint8_t values);
void bta_dg_ci_rx_write(uint16_t port_handle, const uint8_t* p_data, uint16_t len);

// Call-outs, implemented by the platform, called in the stack task.
uint8_t bta_dg_co_init(uint16_t port_handle, uint8_t app_id);
void bta_dg_co_open(uint16_t port_handle, uint8_t app_id, uint8_t service, uint16_t mtu);
void bta_dg_co_close(uint16_t port_handle, uint8_t app_id);
void bta_dg_co_tx_write(uint16_t port_handle, uint8_t app_id, const uint8_t* p_data, uint16_t len);
void bta_dg_co_tx_writebuf(uint16_t port_handle, uint8_t app_id, BT_HDR* p_buf);
void bta_dg_co_tx_path(uint16_t port_handle, uint8_t app_id);
void bta_dg_co_rx_path(uint16_t port_handle, uint8_t app_id, uint16_t mtu);
void bta_dg_co_rx_flow(uint16_t port_handle, uint8_t app_id, uint8_t enable);
void bta_dg_co_control(uint16_t port_handle, uint8_t app_id, uint8_t signals, uint8_t values);
