// RFCOMM ports as their users see them: a serial connection to one server
// channel of one peer, handles 1 to 30, with management, event and data
// callbacks. Called from the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// Serial settings of a port (RPN values).
struct port_pars {
  uint8_t baud_rate;
  uint8_t byte_size;
  uint8_t stop_bits;
  uint8_t parity;
  uint8_t parity_type;
  uint8_t fc_type;
  uint8_t xon_char;
  uint8_t xoff_char;
  uint8_t rx_char1;  // event character, 0 none
};

// Modem-control record (MSC values).
struct port_ctrl {
  uint8_t modem_signal;  // 0x01 DTR/DSR, 0x02 RTS/CTS, 0x04 RI, 0x08 DCD
  uint8_t break_signal;  // break length, 0 none
  uint8_t discard_buffers;
  uint8_t break_signal_seq;
  uint8_t fc;  // the sender cannot accept data
};

inline constexpr uint8_t PORT_DTRDSR_ON = 0x01, PORT_CTSRTS_ON = 0x02, PORT_RING_ON = 0x04, PORT_DCD_ON = 0x08;

enum port_result : int {
  PORT_SUCCESS = 0,
  PORT_UNKNOWN_ERROR = 1,
  PORT_ALREADY_OPENED = 2,
  PORT_CMD_PENDING = 3,
  PORT_NO_MEM = 5,
  PORT_NO_RESOURCES = 6,
  PORT_BAD_HANDLE = 9,
  PORT_NOT_OPENED = 10,
  PORT_LINE_ERR = 11,
  PORT_START_FAILED = 12,
  PORT_PAR_NEG_FAILED = 13,
  PORT_PORT_NEG_FAILED = 14,
  PORT_SEC_FAILED = 15,
  PORT_PEER_CONNECTION_FAILED = 16,
  PORT_PEER_TIMEOUT = 18,
  PORT_CLOSED = 19,
  PORT_TX_FULL = 20,
  PORT_PAGE_TIMEOUT = 24,
  PORT_INVALID_SCN = 25,
};

inline constexpr uint32_t PORT_EV_RXCHAR = 0x00001, PORT_EV_RXFLAG = 0x00002, PORT_EV_TXEMPTY = 0x00004,
                          PORT_EV_CTS = 0x00008, PORT_EV_DSR = 0x00010, PORT_EV_RLSD = 0x00020,
                          PORT_EV_BREAK = 0x00040, PORT_EV_ERR = 0x00080, PORT_EV_RING = 0x00100,
                          PORT_EV_CONNECTED = 0x00200, PORT_EV_CTSS = 0x00400, PORT_EV_DSRS = 0x00800,
                          PORT_EV_RLSDS = 0x01000, PORT_EV_OVERRUN = 0x02000, PORT_EV_TXCHAR = 0x04000,
                          PORT_EV_CONNECT_ERR = 0x08000, PORT_EV_FC = 0x10000, PORT_EV_FCS = 0x20000;

// Line-status bits.
inline constexpr uint8_t LINE_STATUS_ERR = 0x01, LINE_STATUS_OVERRUN = 0x02, LINE_STATUS_RXPARITY = 0x04,
                         LINE_STATUS_FRAME = 0x08, LINE_STATUS_FAILED = 0x10;

enum port_signal_cmd : uint8_t {
  PORT_SET_DTRDSR = 1,
  PORT_CLR_DTRDSR = 2,
  PORT_SET_CTSRTS = 3,
  PORT_CLR_CTSRTS = 4,
  PORT_SET_RI = 5,
  PORT_CLR_RI = 6,
  PORT_SET_DCD = 7,
  PORT_CLR_DCD = 8,
  PORT_BREAK = 9,
};

inline constexpr uint8_t PORT_PURGE_TXCLEAR = 0x01, PORT_PURGE_RXCLEAR = 0x02;

struct port_status {
  uint16_t flags;  // 0x1 peer's RTS/CTS off, 0x2 DTR/DSR off, 0x4 DCD off
  uint16_t in_queue_size;
  uint16_t out_queue_size;
  uint16_t mtu_size;
};

using port_callback = void(uint32_t code, uint16_t port_handle);
using port_data_callback = int(uint16_t port_handle, void* p_data, uint16_t len);

int RFCOMM_CreateConnection(uint16_t uuid, uint8_t scn, bool is_server, uint16_t mtu, const BD_ADDR bd_addr,
                            uint16_t* p_handle, port_callback* p_mgmt_cb);
int RFCOMM_RemoveConnection(uint16_t handle);
int RFCOMM_RemoveServer(uint16_t handle);
int PORT_SetEventCallback(uint16_t port_handle, port_callback* p_port_cb);
int PORT_SetDataCallback(uint16_t port_handle, port_data_callback* p_cb);
int PORT_SetEventMask(uint16_t port_handle, uint32_t mask);
int PORT_CheckConnection(uint16_t handle, BD_ADDR bd_addr, uint16_t* p_lcid);
int PORT_SetState(uint16_t handle, const port_pars* p_settings);
int PORT_GetState(uint16_t handle, port_pars* p_settings);
int PORT_GetRxQueueCnt(uint16_t handle, uint16_t* p_rx_queue_count);
int PORT_Control(uint16_t handle, uint8_t signal);
int PORT_FlowControl(uint16_t handle, bool enable);
int PORT_GetModemStatus(uint16_t handle, uint8_t* p_signal);
int PORT_ClearError(uint16_t handle, uint16_t* p_errors, port_status* p_status);
int PORT_SendError(uint16_t handle, uint8_t errors);
int PORT_GetQueueStatus(uint16_t handle, port_status* p_status);
int PORT_Purge(uint16_t handle, uint8_t purge_flags);
int PORT_Read(uint16_t handle, BT_HDR** pp_buf);
// The next buffer the port still holds from the peer, also once the
// connection has failed or the peer has closed it (PORT_Read refuses a port
// with a line error). For the user's close callback: the port's receive
// queue is freed when that callback returns. Returns no credit.
int PORT_ReadRemaining(uint16_t handle, BT_HDR** pp_buf);
int PORT_ReadData(uint16_t handle, uint8_t* p_data, uint16_t max_len, uint16_t* p_len);
int PORT_Write(uint16_t handle, BT_HDR* p_buf);
int PORT_WriteData(uint16_t handle, const uint8_t* p_data, uint16_t max_len, uint16_t* p_len);
int PORT_Test(uint16_t handle, const uint8_t* p_data, uint16_t len);
uint8_t PORT_SetTraceLevel(uint8_t new_level);
