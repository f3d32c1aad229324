// Serial driver of the controller transport: the UART (a tty in raw mode
// with RTS/CTS flow control) or, when the device is "hwtun", a TCP tunnel to
// an emulated controller. A read thread moves received bytes into pool
// buffers for the HCI task; writes complete; a line-speed change closes and
// reopens the port. UTIMER_* are the hardware-timer entry points, which do
// nothing on this platform.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/bt_types.h"

// ---------------------------------------------------------------------------
// Transport settings (written by the command line before the tasks start).

inline constexpr size_t USERIAL_DEV_MAX = 256;  // characters kept, plus a terminator
inline constexpr const char* USERIAL_DEFAULT_DEV = "/dev/ttyHS0";
// The device name that selects the TCP tunnel.
inline constexpr const char* USERIAL_HWTUN_DEV = "hwtun";
inline constexpr const char* BTHWTUN_DEFAULT_ADDR = "127.0.0.1";
inline constexpr uint16_t BTHWTUN_DEFAULT_PORT = 10000;
// The tunnel address that makes the daemon listen instead of connect.
inline constexpr const char* BTHWTUN_LISTEN_ADDR = "0.0.0.0";

// Path of port 0 (initially "/dev/ttyHS0").
extern char userial_dev[USERIAL_DEV_MAX + 1];
// Tunnel peer address text (the command-line argument itself is kept).
extern const char* bthwtun_addr;
// Tunnel port given on the command line (initially 10000). When it still
// holds the initial value, the port comes from the configuration property.
extern uint16_t bthwtun_port;

// ---------------------------------------------------------------------------
// Ports, rates and line format.

inline constexpr uint8_t USERIAL_PORT_1 = 0;
inline constexpr uint8_t USERIAL_PORT_2 = 1;
inline constexpr uint8_t USERIAL_PORT_3 = 2;
inline constexpr uint8_t MAX_SERIAL_PORT = USERIAL_PORT_3;  // highest port number accepted

// Baud indexes (rates of userial_baud_tbl).
inline constexpr uint8_t USERIAL_BAUD_300 = 0;
inline constexpr uint8_t USERIAL_BAUD_600 = 1;
inline constexpr uint8_t USERIAL_BAUD_1200 = 2;
inline constexpr uint8_t USERIAL_BAUD_2400 = 3;
inline constexpr uint8_t USERIAL_BAUD_9600 = 4;
inline constexpr uint8_t USERIAL_BAUD_19200 = 5;
inline constexpr uint8_t USERIAL_BAUD_57600 = 6;
inline constexpr uint8_t USERIAL_BAUD_115200 = 7;
inline constexpr uint8_t USERIAL_BAUD_230400 = 8;
inline constexpr uint8_t USERIAL_BAUD_460800 = 9;
inline constexpr uint8_t USERIAL_BAUD_921600 = 10;
inline constexpr uint8_t USERIAL_BAUD_1M = 11;
inline constexpr uint8_t USERIAL_BAUD_1_5M = 12;
inline constexpr uint8_t USERIAL_BAUD_2M = 13;
inline constexpr uint8_t USERIAL_BAUD_3M = 14;
inline constexpr uint8_t USERIAL_BAUD_4M = 15;
inline constexpr uint8_t USERIAL_NUM_BAUDS = 16;

// TRUE for a baud index the driver opens the port at: every index of the
// rate table but 0 (300), 3 (2400) and 12 (1500000). A rate change asks this
// before the controller is told to switch, so the host never loses a line
// it cannot reopen.
inline constexpr BOOLEAN USERIAL_BaudSupported(uint8_t baud) {
  return baud < USERIAL_NUM_BAUDS && baud != USERIAL_BAUD_300 && baud != USERIAL_BAUD_2400 && baud != USERIAL_BAUD_1_5M;
}

// Line format bits: one data-bits, one parity and one stop-bits choice.
inline constexpr uint16_t USERIAL_DATABITS_5 = 0x0040;
inline constexpr uint16_t USERIAL_DATABITS_6 = 0x0080;
inline constexpr uint16_t USERIAL_DATABITS_7 = 0x0100;
inline constexpr uint16_t USERIAL_DATABITS_8 = 0x0200;
inline constexpr uint16_t USERIAL_PARITY_NONE = 0x0008;
inline constexpr uint16_t USERIAL_PARITY_EVEN = 0x0010;
inline constexpr uint16_t USERIAL_PARITY_ODD = 0x0020;
inline constexpr uint16_t USERIAL_STOPBITS_1 = 0x0001;
inline constexpr uint16_t USERIAL_STOPBITS_2 = 0x0004;

// Flow-control byte (kept, not acted on: RTS/CTS is always used).
inline constexpr uint8_t USERIAL_FC_NONE = 0;
inline constexpr uint8_t USERIAL_FC_HW = 1;

// Open configuration, as the H4 transport passes it.
struct tUSERIAL_OPEN_CFG {
  uint16_t fmt;  // line format bits
  uint8_t baud;  // baud index
  uint8_t fc;    // flow-control byte
  uint8_t buf;   // 0
};

// Receive notification kept by the driver (the driver itself raises event
// 0x0100 for the HCI task after queuing data).
using tUSERIAL_CBACK = void (*)(uint32_t value, uint8_t flag);

// Event the read thread sends to the HCI task when it queued data.
inline constexpr uint16_t USERIAL_RX_EVT = 0x0100;
// Bytes read per call into one pool-3 buffer.
inline constexpr uint16_t USERIAL_READ_MAX = 1704;

// ---------------------------------------------------------------------------
// Ioctl operations and their data.

inline constexpr uint8_t USERIAL_OP_BAUD_WR = 6;
inline constexpr uint8_t USERIAL_OP_SCO_UP = 20;
inline constexpr uint8_t USERIAL_OP_SCO_DOWN = 21;
inline constexpr uint8_t USERIAL_IO_BT_WAKE_ASSERT = 22;
inline constexpr uint8_t USERIAL_IO_BT_WAKE_DEASSERT = 23;
inline constexpr uint8_t USERIAL_IO_BT_WAKE_GET_ST = 24;

union tUSERIAL_IOCTL_DATA {
  uint8_t baud;         // USERIAL_OP_BAUD_WR: baud index
  uint16_t sco_handle;  // USERIAL_OP_SCO_UP / USERIAL_OP_SCO_DOWN
  uint16_t value;       // USERIAL_IO_BT_WAKE_GET_ST: the BT_WAKE state
};

// Requests of the controller driver on the tty descriptor.
inline constexpr unsigned long USERIAL_IOCTL_BT_WAKE_ASSERT = 0x8003;
inline constexpr unsigned long USERIAL_IOCTL_BT_WAKE_DEASSERT = 0x8004;
inline constexpr unsigned long USERIAL_IOCTL_BT_WAKE_GET_ST = 0x8005;
inline constexpr unsigned long USERIAL_IOCTL_SCO_UP = 0x1009;
inline constexpr unsigned long USERIAL_IOCTL_SCO_DOWN = 0x100A;
inline constexpr uint8_t USERIAL_SCO_ROUTE_UP = 0x30;
inline constexpr uint8_t USERIAL_SCO_ROUTE_DOWN = 0x00;

// Number of entries of the feature table.
inline constexpr uint8_t USERIAL_NUM_FEATURES = 40;

// ---------------------------------------------------------------------------
// Driver interface.

void USERIAL_Init(void* p_cfg);
void USERIAL_Open(uint8_t port, const tUSERIAL_OPEN_CFG* p_cfg, tUSERIAL_CBACK p_cback);
uint16_t USERIAL_Read(uint8_t port, uint8_t* p_data, uint16_t len);
uint16_t USERIAL_Write(uint8_t port, const uint8_t* p_data, uint16_t len);
void USERIAL_Close(uint8_t port);
void USERIAL_Ioctl(uint8_t port, uint8_t op, tUSERIAL_IOCTL_DATA* p_data);
void userial_close_port();
uint32_t USERIAL_GetLineSpeed(uint8_t baud);
uint8_t USERIAL_Feature(uint8_t feature);
void USERIAL_ReadBuf(uint8_t port, BT_HDR** p_buf);
BOOLEAN USERIAL_WriteBuf(uint8_t port, BT_HDR* p_buf);

// TRUE while a descriptor is open (the tty or the tunnel socket).
BOOLEAN USERIAL_IsOpen();

// Rate of each baud index.
extern const uint32_t userial_baud_tbl[USERIAL_NUM_BAUDS];

// Tunnel: opens the connection (connect, or listen when the address is
// "0.0.0.0") and writes the rate as u32 little-endian first. Returns the
// socket, or -1.
int bthw_client_open(const char* addr, uint16_t port, uint32_t baud);

// ---------------------------------------------------------------------------
// Hardware-timer entry points (no hardware timer on this platform).

void UTIMER_Init(void* p_cfg);
void UTIMER_Start(uint8_t timer, uint32_t period);
void UTIMER_Stop(uint8_t timer);
void UTIMER_Read(uint8_t timer, uint32_t* p_out);
uint8_t UTIMER_Feature();
