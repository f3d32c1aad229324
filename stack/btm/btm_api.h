// Device manager calls used outside the device manager, and the records its
// callbacks carry.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "kernel/gki.h"

// Results of device-manager calls.
inline constexpr uint8_t BTM_SUCCESS = 0;
inline constexpr uint8_t BTM_CMD_STARTED = 1;
inline constexpr uint8_t BTM_BUSY = 2;
inline constexpr uint8_t BTM_NO_RESOURCES = 3;
inline constexpr uint8_t BTM_MODE_UNSUPPORTED = 4;
inline constexpr uint8_t BTM_ILLEGAL_VALUE = 5;
inline constexpr uint8_t BTM_WRONG_MODE = 6;
inline constexpr uint8_t BTM_UNKNOWN_ADDR = 7;
inline constexpr uint8_t BTM_DEV_RESET = 12;

// Values of the device-status callback.
inline constexpr uint8_t BTM_DEV_STATUS_UP = 0;
inline constexpr uint8_t BTM_DEV_STATUS_DOWN = 1;
inline constexpr uint8_t BTM_DEV_STATUS_CMD_TOUT = 2;

// What a vendor-specific command's completion callback receives: the full
// opcode, the length of the return parameters and the parameters (status
// byte first). For a Command Status answer the length is 1.
struct tBTM_VSC_CMPL {
  uint16_t opcode;
  uint16_t param_len;
  const uint8_t* p_param_buf;
};
using tBTM_VSC_CMPL_CB = void (*)(tBTM_VSC_CMPL* p_params);

// Completion callback of a device-manager request.
using tBTM_CMPL_CB = void (*)(void* p_result);

// Number of ACL links up.
uint16_t BTM_GetNumAclLinks();

BOOLEAN BTM_IsDeviceUp();
uint8_t BTM_DeviceReset(tBTM_CMPL_CB p_cb);

// Copies the local device address (all zeros until the controller reported it).
void BTM_GetLocalDeviceAddr(BD_ADDR bd_addr);
