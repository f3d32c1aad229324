// Utilities shared by the application and adaptation layers: address
// constants and helpers, and small string, number and class-of-device
// functions. None keeps state; any thread may call them (the class-of-device
// setter runs in the stack task, as the device manager it calls does).
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// FF:FF:FF:FF:FF:FF and 00:00:00:00:00:00.
extern const BD_ADDR bd_addr_any;
extern const BD_ADDR bd_addr_null;

// bdcpy and bdcmp (0 when equal, else -1) live with BD_ADDR in kernel/bt_types.h.
int bdcmpany(const BD_ADDR a);
void bdsetany(BD_ADDR a);

// Class-of-device record handed to utl_set_device_class.
struct tUTL_COD {
  uint8_t minor;     // bits 2..7 used
  uint8_t major;     // bits 0..4 used
  uint16_t service;  // bits 5..15 used
};
using utl_cod = tUTL_COD;

// utl_set_device_class commands.
inline constexpr uint8_t BTA_UTL_SET_COD_MAJOR_MINOR = 0x01;
inline constexpr uint8_t BTA_UTL_SET_COD_SERVICE_CLASS = 0x02;
inline constexpr uint8_t BTA_UTL_CLR_COD_SERVICE_CLASS = 0x04;
inline constexpr uint8_t BTA_UTL_SET_COD_ALL = 0x08;  // major, minor and service bits set
inline constexpr uint8_t BTA_UTL_INIT_COD = 0x0A;     // major, minor and service replaced

// Decimal text (leading blanks allowed) to 0..32767; -1 for anything else.
int16_t utl_str2int(const char* p_s);
// 0 when p_s starts with the capital word p_t (lower case accepted in p_s),
// 1 when p_s ends first, -1 at the first difference.
int utl_strucmp(const char* p_t, const char* p_s);
// Decimal text of i with its terminating zero; the number of characters.
uint8_t utl_itoa(uint16_t i, char* p_s);
// TRUE when every character is a digit or ';'.
BOOLEAN utl_isintstr(const char* p_s);
// TRUE when every character is one of 0-9 * # + ; A B C.
BOOLEAN utl_isdialstr(const char* p_s);
// Reads the class of device, applies the command and writes it; TRUE when
// the device manager accepted it.
BOOLEAN utl_set_device_class(tUTL_COD* p_cod, uint8_t cmd);
// Frees *p and clears it, when set.
void utl_freebuf(void** p);
