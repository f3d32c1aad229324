// HID host adapter (framework subsystem HH): the framework adds devices with
// their descriptors, opens and closes them and sends reports; each connected
// device gets a HID device node that the kernel reads its input from. The
// message ids and record layouts below are the wire format zmlctl speaks too.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// Requests (framework to daemon).
inline constexpr uint16_t ZMLIF_HH_ENABLE = 4438;
inline constexpr uint16_t ZMLIF_HH_DISABLE = 4439;
inline constexpr uint16_t ZMLIF_HH_OPEN = 4440;       // addr, class of device u32
inline constexpr uint16_t ZMLIF_HH_CLOSE = 4441;      // addr
inline constexpr uint16_t ZMLIF_HH_VUP = 4442;        // addr
inline constexpr uint16_t ZMLIF_HH_HID_INFO = 4443;   // addr, device information (below)
inline constexpr uint16_t ZMLIF_HH_GET_PROTO = 4444;  // addr
inline constexpr uint16_t ZMLIF_HH_SET_PROTO = 4445;  // addr, mode u8
inline constexpr uint16_t ZMLIF_HH_GET_RPT = 4446;    // addr, type u8, id u8, size u16
inline constexpr uint16_t ZMLIF_HH_SET_RPT = 4447;    // addr, type u8, 3 unused, hex text
inline constexpr uint16_t ZMLIF_HH_SEND_DATA = 4448;  // addr, type u8, 3 unused, hex text
inline constexpr uint16_t ZMLIF_HH_GET_DEVS = 4449;   // (no address): answered with ZMLIF_HH_DEVS_EVT
// Events (daemon to framework).
inline constexpr uint16_t ZMLIF_HH_ENABLE_EVT = 4579;
inline constexpr uint16_t ZMLIF_HH_DISABLE_EVT = 4580;
inline constexpr uint16_t ZMLIF_HH_OPEN_EVT = 4581;
inline constexpr uint16_t ZMLIF_HH_CLOSE_EVT = 4582;
inline constexpr uint16_t ZMLIF_HH_VUP_EVT = 4583;
inline constexpr uint16_t ZMLIF_HH_HID_INFO_EVT = 4584;
inline constexpr uint16_t ZMLIF_HH_DEVS_EVT = 4585;

// The short event record: addr, attr u16 0, sub-class u8 0, app id u8 0,
// status u16, u16 0.
inline constexpr uint16_t BTAPP_HH_SHORT_EVT_LEN = 14;
// The device-information record: addr, attr u16, sub-class u8, app id u8,
// vendor u16, product u16, version u16, country u8, descriptor length u16,
// descriptor bytes.
inline constexpr uint16_t BTAPP_HH_INFO_FIXED_LEN = 19;
// The device-list record, the answer to ZMLIF_HH_GET_DEVS: one event per
// device the adapter knows, each: index u8 (1 to count), count u8, state u8
// (below), then a device-information record. An open device carries the
// information it was described with (without its descriptor when the two
// do not fit one message), or before that its address, attribute mask,
// sub-class and app id with zeros; a device only added to the module
// carries its address and zeros. With no device: one event of index 0,
// count 0, state 0 and a zero record.
inline constexpr uint16_t BTAPP_HH_DEVS_FIXED_LEN = 3 + BTAPP_HH_INFO_FIXED_LEN;
inline constexpr uint8_t BTAPP_HH_DEV_KNOWN = 0;  // added to the module, not open
inline constexpr uint8_t BTAPP_HH_DEV_OPEN = 1;   // open, its HID node too
// Bytes of a report request before its text: addr, type u8, 3 unused.
inline constexpr uint16_t BTAPP_HH_RPT_FIXED_LEN = 10;

// Statuses of the adapter's own answers.
inline constexpr uint16_t BTAPP_HH_ST_NOT_OPENED = 0x20;
inline constexpr uint16_t BTAPP_HH_ST_NODE_FAILED = 0x22;
inline constexpr uint16_t BTAPP_HH_ST_TOO_MANY = 0x421;

inline constexpr int BTAPP_HH_MAX_DEVICES = 4;
inline constexpr int BTAPP_HH_MAX_ADDED = 16;
inline constexpr int BTAPP_HH_MAX_RPT = 200;  // report bytes taken from a text

// Security of the HID host (bta_sec_mask bits), from settings (hexadecimal):
// the host-wide level given at enable, and the level a pointing device is
// opened with (keyboards and the rest keep 0x37). Both default to
// authentication and encryption both ways.
inline constexpr const char* BTAPP_HH_PROP_SEC = "service.tzel.bt.hh_sec";
inline constexpr const char* BTAPP_HH_PROP_POINTER_SEC = "service.tzel.bt.hh_pointer_sec";
inline constexpr uint8_t BTAPP_HH_DEFAULT_SEC = 0x36;
inline constexpr uint8_t BTAPP_HH_KEYBOARD_SEC = 0x37;
inline constexpr uint32_t BTAPP_HH_COD_POINTING = 0x580;  // class of device bits 0..12
inline constexpr const char* BTAPP_HH_DEFAULT_NAME = "Morvane Bluetooth HID";

void btapp_hh_init();
void btapp_hh_disable();
// A bond was removed: the module forgets the device.
void btapp_hh_remove_device(const BD_ADDR bd_addr);
void btapp_hh_on_rx_ctrl(int handle, uint16_t id, uint8_t* params);

// Tests: the number of connected devices and the node of a handle (-1 none).
int btapp_hh_connected_count();
int btapp_hh_node_of(uint8_t dev_handle);
