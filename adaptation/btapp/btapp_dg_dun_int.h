// Inside the dial-up data of the data-gateway adapter: the calls it makes
// into the adapter's tables, the data-gateway module and the framework
// interface, gathered in one table so that tests can stand in for them, and
// the pure steps (the CONNECT rewrite, the PPP frame check, the AT answers)
// that the unit tests and the fuzz targets drive directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "adaptation/btapp/btapp_dg.h"
#include "adaptation/btapp/btapp_dg_dun.h"
#include "kernel/gki.h"

// Modem path sizes: one receive takes at most 1672 bytes into a 1691-byte
// buffer, so the received data is always followed by zero bytes; a message
// buffer of 1699 bytes carries it at offset 19.
inline constexpr size_t SMD_READ_MAX = 1672;
inline constexpr size_t SMD_READ_BUF_SIZE = 1691;
inline constexpr uint16_t SMD_MSG_BUF_SIZE = 1699;
inline constexpr uint16_t SMD_MSG_OFFSET = 19;
// Reader throttle: it stops when the receive queue holds more than the high
// mark after it queued a buffer, and reads again once the rx path has left
// the low mark or fewer.
inline constexpr int SMD_HIGH_WATER = 9;
inline constexpr int SMD_LOW_WATER = 6;
inline constexpr int SMD_FLOW_READING = 2;  // "Flow OFF" in the log
inline constexpr int SMD_FLOW_STOPPED = 1;  // "Flow ON"
// The control lines of the framework's radio interface always go to the
// first dial-up port.
inline constexpr uint8_t SMD_RIL_APP_ID = 5;

// PPP mode: emulator replies go in pool-3 buffers at offset 18.
inline constexpr uint16_t DUN_TX_COPY_OFFSET = 18;
inline constexpr uint16_t DUN_TX_COPY_ROOM = 1686;
inline constexpr int DUN_BUSY_BUFS = 9;  // data channel receive off above this

// The modem path's queue of datagrams for the modem (bytes, with a 2-byte
// length before each): at SMD_TXQ_HIGH the peer's port flows off, at
// SMD_TXQ_LOW it flows on again; SMD_TXQ_MAX bounds it.
inline constexpr uint32_t SMD_TXQ_MAX = 64 * 1024;
inline constexpr uint32_t SMD_TXQ_HIGH = 32 * 1024;
inline constexpr uint32_t SMD_TXQ_LOW = 8 * 1024;

struct tBTAPP_DUN_HOOKS {
  // The adapter's application entries (app id 5..7).
  gki_buf_q* (*rx_queue)(uint8_t app_id);
  uint16_t (*port_handle)(uint8_t app_id);
  uint16_t (*mtu)(uint8_t app_id);
  // The adapter's DUN ports (0..2).
  int (*ppp_pid)(int n);
  void (*set_ppp_pid)(int n, int pid);
  int (*data_handle)(int n);
  int (*data_port)(int n);
  // One more buffer from the port queued for the peer, under the adapter's
  // buffer mutex: the port's buffers in use afterwards.
  int (*count_tx_buf)(int n);
  // The data-gateway module: call-ins and the close of a refused connection.
  void (*ci_rx_ready)(uint16_t port_handle);
  void (*ci_control)(uint16_t port_handle, uint8_t signals, uint8_t values);
  void (*close_app)(uint8_t app_id);
  // The framework interface and the platform.
  int (*send_data)(int data_handle, const uint8_t* data, uint16_t len);
  void (*setup_rx_flow)(int data_handle, int on);
  bool (*btport_enabled)();
  bool (*call_active)();
  // The modem took the queue down to its low mark after the port of app id
  // was held: called in the modem writer's thread, it hands the restart to
  // the stack task.
  void (*modem_tx_ready)(uint8_t app_id);
};

// The table in use: the adapter's (btapp_dg_dun_glue.cpp). A unit test
// links its own definition instead, over tables of its own, so that the
// adapter's tables and the module stay out of it.
tBTAPP_DUN_HOOKS* btapp_dun_hooks();

// ---- Modem path ---------------------------------------------------------------

// The CONNECT rewrite on one received datagram (data[0..len), with room for
// at least 18 bytes): when *done is 0 and the datagram begins with
// "\r\nCONNECT" in any case, replaces it by "\r\nCONNECT 115200\r\n", sets
// *done and returns the new length; otherwise returns len unchanged.
size_t smd_rewrite_connect(uint8_t* data, size_t len, size_t room, uint8_t* done);

// Test views of the modem path.
int smd_flow_state();
int smd_port_fd();
uint8_t smd_owner_app_id();  // 0 when the path is free
uint32_t smd_prev_status();
uint32_t smd_tx_queued();  // bytes queued for the modem, length words included
void smd_reset_for_test();
// Opens the path on an explicit link value (the setting's form), as open does.
bool smd_open_with_link(uint8_t app_id, const char* link_value);

// ---- PPP mode ------------------------------------------------------------------

enum class tDUN_PPP_FRAME {
  kNone,             // no flag byte with 7 bytes up to the end: an AT line
  kConfigure,        // LCP Configure-Request: start the PPP daemon
  kTerminate,        // LCP Terminate-Request: back to the emulator
  kOtherLcp,         // another LCP code
  kOtherProtocol,    // not LCP
};

struct tDUN_PPP_CHECK {
  tDUN_PPP_FRAME kind = tDUN_PPP_FRAME::kNone;
  bool escaped = false;  // the control field came escaped (FF 7D 23)
  uint16_t protocol = 0;
  uint8_t lcp_code = 0;
};

// The PPP frame check of the emulator: the first flag byte 0x7E with enough
// bytes after it to hold the LCP code, read through the bounded reader.
tDUN_PPP_CHECK dun_ppp_frame_check(const uint8_t* data, size_t len);

// The emulator's answer to one AT line, without side effects: the reply
// text, whether CD is to be raised, and the result (1 connected, 0 not).
struct tDUN_AT_ANSWER {
  std::string reply;
  bool raise_cd = false;
  int result = 0;
  const char* what = "";  // the log line
};
tDUN_AT_ANSWER dun_at_answer(const uint8_t* data, size_t len, bool call_active);

// Whether the setting puts dial-up ports in PPP mode (the emulator, then the
// daemon) rather than bridging them to the modem.
bool dun_ppp_mode();
// A dial-up connection opened on DUN port n, in PPP mode or not: the port's
// emulator starts afresh.
void dun_ppp_open(int n, bool ppp_mode);
// Whether the connection on port n is in PPP mode.
bool dun_ppp_port_active(int n);
// PPP mode state of a port.
inline constexpr int DUN_PPP_EMULATOR = 0;   // answering AT lines
inline constexpr int DUN_PPP_CONNECTED = 1;  // a dial was answered CONNECT
inline constexpr int DUN_PPP_DAEMON = 2;     // the PPP daemon carries the data
int dun_ppp_state(int n);
// The peer's data on DUN port n in PPP mode (from the tx path).
void dun_ppp_peer_data(int n, BT_HDR* p_buf);
// The helper's arguments for port n, as pppd_main builds them.
int dun_pppd_args(int n, char args[][40], int max_args);
