// The data-gateway adapter: the framework's dial-up (DUN) and serial-port
// (SPP) subsystems over the application layer's data gateway. It owns the
// eight application entries (ids 0..4 serial, 5..7 dial-up: DUN port n has
// app id n + 5) and the three DUN ports that the call-outs, the BtPort ttys,
// the modem path and the PPP mode share.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "adaptation/zml-if/server/zml_ifs_wrapper.h"
#include "app/dg/bta_dg_api.h"
#include "kernel/bt_types.h"
#include "kernel/gki.h"
#include "platform/btport.h"

inline constexpr uint8_t BTUI_DG_NUM_APPS = 8;
inline constexpr uint8_t BTUI_DG_SPP_LAST_APP = 4;   // ids 0..4 serial
inline constexpr uint8_t BTUI_DG_DUN_FIRST_APP = 5;  // ids 5..7 dial-up
inline constexpr uint8_t BTUI_DG_DUN_LAST_APP = 7;
inline constexpr uint8_t BTUI_DG_SPP_REDIR_APP = 4;  // reserved while BtPort redirection is on
inline constexpr uint8_t BTUI_DG_DUN_REDIR_APP = 7;
inline constexpr int BTAPP_DUN_NUM_PORTS = 3;
inline constexpr int BTAPP_DUN_DATA_PORT_BASE = 9043;  // DUN data port of port n: 9043 + n
inline constexpr int BTAPP_SPP_DATA_PORT_BASE = 9002;  // SPP data port of app id n: 9002 + n

// Service of an application entry.
inline constexpr uint8_t BTUI_DG_ID_SPP = 1;
inline constexpr uint8_t BTUI_DG_ID_DUN = 2;

// Receive queues: more than this many buffers switch the data channel's
// receive flow off; this many or fewer switch it on again.
inline constexpr uint16_t BTUI_DG_RXQ_HIGH = 9;

// Dedicated receive buffers: a pool buffer read straight into by the
// data-socket wrapper, with headroom for RFCOMM in front of the data.
inline constexpr uint8_t BTAPP_DG_RX_POOL = 3;
inline constexpr uint16_t BTAPP_DG_RX_OFFSET = 18;
inline constexpr uint16_t BTAPP_DG_RX_ROOM = 1686;  // 1712 - 8 (header) - 18

// Data-path options this adapter's init call-out returns.
inline constexpr uint8_t BTAPP_DG_DATA_PATH = BTA_DG_RX_PULL | BTA_DG_TX_PULL;  // 0x22

struct tBTUI_DG_APP_CB {
  gki_buf_q rx_q;          // data waiting to be written to RFCOMM
  int tx_enabled;          // 1 once open: the call-outs read from RFCOMM
  uint16_t port_handle;    // RFCOMM port handle (init call-out)
  uint16_t server_handle;  // DG handle of the entry's server (serial)
  uint16_t mtu;            // peer frame size given at open
  int data_handle;         // framework data channel (serial), -1 none
  uint8_t service;         // BTUI_DG_ID_SPP or BTUI_DG_ID_DUN
  uint16_t dg_handle;      // DG handle of the entry's connection (serial close)
  int rx_held;             // the data channel the peer's data goes to is full: that data waits in the port, flow off
};

struct tDUN_PORT_CB {
  uint16_t server_handle;  // DG handle from the listen event, 0 not listening
  int port_number;         // n while a connection is open, -1 otherwise
  int data_handle;         // framework data channel or BtPort tty, -1 none
  int bufs_in_use;         // buffers from the data channel waiting in the queue
  int pppd_pid;            // PPP daemon, -1 none
  int data_port;           // 9043 + n while open, -1 closed
  int mtu;                 // copied from the application entry at open
};

extern tBTUI_DG_APP_CB btui_dg_cb[BTUI_DG_NUM_APPS];
extern tDUN_PORT_CB dport_cb[BTAPP_DUN_NUM_PORTS];
// Guards dun_buf_total_cnt and every port's bufs_in_use.
extern pthread_mutex_t gkibuf_mutex;
extern int dun_buf_total_cnt;
extern int dun_nbr_open_ports;
// Registration handles of the DUN and SPP subsystems, -1 until registered.
extern int btapp_dun_ctrl;
extern int btapp_spp_ctrl;

// Adapter operations.
void btapp_dg_init();
void btapp_dg_disable();
void dun_init();
void dun_init_port(int n);
void dun_close_port(int n);
// With drain (the connection ended), a BtPort tty gives its program the
// peer's last bytes before it hangs up.
void dun_close_connection(int n, bool drain = false);
// 1 when a dedicated receive buffer was handed to the wrapper, else 0.
int spp_setup_rx_buffer(uint8_t app_id);
int setup_rx_buf(int n);
const char* bd2str(const BD_ADDR bd_addr);

// Used by the call-outs.
void btapp_dg_spp_tx_data(uint8_t app_id, BT_HDR* p_buf);
void btapp_dg_spp_tx_dequeued(uint8_t app_id, BT_HDR* p_buf, uint16_t count);
void btapp_dg_dun_tx_dequeued(uint8_t app_id);
void btapp_dg_set_ril_flow_ctrl(uint32_t signals, uint32_t values);

// The data-gateway callback and the framework callbacks.
void bta_dg_cback(uint8_t event, tBTA_DG* p_data);
void zmlif_dun_ctrl_cb(int handle, uint16_t id, uint8_t* params);
void zmlif_dg_spp_on_rx_ctrl(int handle, uint16_t id, uint8_t* params);
void zmlif_dg_spp_on_rx_data(int data_handle, uint8_t* buf, uint32_t len);
void zmlif_dun_ppp_data_cb(int data_handle, uint8_t* buf, uint32_t len);

// The application entry of an app id, null for an id out of range.
tBTUI_DG_APP_CB* btapp_dg_app(uint8_t app_id);
// The data channel the entry's peer data is written to (the serial data
// socket or BtPort tty, the PPP helper's socket), -1 for none.
int btapp_dg_peer_data_handle(uint8_t app_id);
// Stack task: the entry's peer data waits in its port while that channel is
// full, or not there yet (flow off; why is logged); its data channel's writer
// calls back (any thread), or the channel comes, and the flow resumes in the
// stack task.
void btapp_dg_hold_peer_data(uint8_t app_id, const char* why = "data channel full");
void btapp_dg_resume_peer_data(int data_handle, int app_id);
// Buffers in the application's receive queue: the framework-interface
// thread adds to it and the stack task takes from it, so the count is read
// under the kernel lock.
inline uint16_t btapp_dg_rx_queued(const tBTUI_DG_APP_CB& e) {
  GKI_disable();
  const uint16_t n = e.rx_q.count;
  GKI_enable();
  return n;
}

// Control messages of the DUN (11) and SPP (13) subsystems.
inline constexpr uint16_t ZMLIF_DG_ENABLE = 4426;
inline constexpr uint16_t ZMLIF_DG_DISABLE = 4427;
inline constexpr uint16_t ZMLIF_DG_LISTEN = 4428;
inline constexpr uint16_t ZMLIF_DG_OPEN = 4429;
inline constexpr uint16_t ZMLIF_DG_CLOSE = 4430;
inline constexpr uint16_t ZMLIF_DG_SHUTDOWN = 4431;
inline constexpr uint16_t ZMLIF_DG_RIL_FLOW_CTRL_REQ = 4435;
inline constexpr uint16_t ZMLIF_DG_ENABLE_EVT = 4569;
inline constexpr uint16_t ZMLIF_DG_DISABLE_EVT = 4570;
inline constexpr uint16_t ZMLIF_DG_LISTEN_EVT = 4571;
inline constexpr uint16_t ZMLIF_DG_OPENING_EVT = 4572;
inline constexpr uint16_t ZMLIF_DG_OPEN_EVT = 4573;
inline constexpr uint16_t ZMLIF_DG_CLOSE_EVT = 4574;
inline constexpr uint16_t ZMLIF_DG_RIL_FLOW_CTRL_EVT = 4576;
inline constexpr uint16_t ZMLIF_DG_OPEN_EVT_LEN = 41;

// Security of framework serial-port servers (bta_sec_mask bits, hexadecimal),
// used when the listen request gives none.
inline constexpr const char* BTAPP_DG_PROP_SPP_SEC = "service.tzel.bt.spp_sec";
inline constexpr uint8_t BTAPP_DG_SPP_SEC_DEFAULT = 0x36;  // authenticate and encrypt both ways
inline constexpr uint8_t BTAPP_DG_DUN_SEC = 0x37;
