// Types shared by every layer of the stack: the message buffer header, device
// addresses, class of device, link keys, device names and UUID records.
// Outside input is never parsed through these types directly: every parse
// goes through kernel/byte_stream.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT8 = int8_t;
using INT16 = int16_t;
using INT32 = int32_t;
using BOOLEAN = uint8_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Header at the start of the data area of every message buffer. The payload
// starts offset bytes after the end of this header; a layer adding a protocol
// header takes it from that headroom (offset decreases, len increases).
struct BT_HDR {
  uint16_t event;           // high byte: message class; low byte: sub-code or controller id
  uint16_t len;             // payload bytes
  uint16_t offset;          // headroom between the end of the header and the payload
  uint16_t layer_specific;  // meaning fixed by the layer that owns the message
};
inline constexpr size_t BT_HDR_SIZE = sizeof(BT_HDR);
static_assert(BT_HDR_SIZE == 8, "BT_HDR is four 16-bit words");

// First payload byte of a message buffer.
inline uint8_t* bt_hdr_payload(BT_HDR* p) {
  return reinterpret_cast<uint8_t*>(p + 1) + p->offset;
}
inline const uint8_t* bt_hdr_payload(const BT_HDR* p) {
  return reinterpret_cast<const uint8_t*>(p + 1) + p->offset;
}

// Bluetooth device address, held most significant byte first (HCI carries it
// least significant byte first; parsers reverse it on receipt).
inline constexpr size_t BD_ADDR_LEN = 6;
using BD_ADDR = uint8_t[BD_ADDR_LEN];

// Class of device, most significant byte first.
inline constexpr size_t DEV_CLASS_LEN = 3;
using DEV_CLASS = uint8_t[DEV_CLASS_LEN];
using bt_dev_class = DEV_CLASS;

// Link key, reversed against HCI order like addresses.
inline constexpr size_t LINK_KEY_LEN = 16;
using LINK_KEY = uint8_t[LINK_KEY_LEN];
using bt_link_key = LINK_KEY;

// Device name: at most 248 bytes of UTF-8 and a terminating zero.
inline constexpr size_t BD_NAME_LEN = 248;
using BD_NAME = uint8_t[BD_NAME_LEN + 1];
using bt_dev_name = BD_NAME;

// UUID record: a 16-bit or 32-bit UUID is held as a native integer, a 128-bit
// UUID as 16 bytes in network order.
inline constexpr size_t LEN_UUID_16 = 2;
inline constexpr size_t LEN_UUID_32 = 4;
inline constexpr size_t LEN_UUID_128 = 16;
struct bt_uuid_rec {
  uint16_t len;  // 2, 4 or 16
  union {
    uint16_t uuid16;
    uint32_t uuid32;
    uint8_t uuid128[LEN_UUID_128];
  } uu;
};

// Address helpers.
inline void bdcpy(BD_ADDR dst, const BD_ADDR src) { std::memcpy(dst, src, BD_ADDR_LEN); }
// 0 when the two addresses are equal, else -1.
inline int bdcmp(const BD_ADDR a, const BD_ADDR b) { return std::memcmp(a, b, BD_ADDR_LEN) == 0 ? 0 : -1; }
inline bool bd_addr_is_zero(const BD_ADDR a) {
  for (size_t i = 0; i < BD_ADDR_LEN; ++i)
    if (a[i]) return false;
  return true;
}
