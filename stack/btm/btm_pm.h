// Power modes of the device manager: per-link requests of two registered
// clients and of the device manager itself, merged through a fixed
// compatibility matrix into one setting, one mode command outstanding in the
// controller at a time, stored requests, sniff subrating and client status
// callbacks. Everything runs in the stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"
#include "stack/btm/btm_api.h"

inline constexpr int BTM_MAX_PM_RECORDS = 2;  // registered clients
inline constexpr uint8_t BTM_PM_SET_ONLY_ID = 0x80;  // the device manager's own requests

// Modes (Core v2.1, Vol 2, Part E, 7.7.20) and the FORCE flag.
inline constexpr uint8_t BTM_PM_MD_ACTIVE = 0;
inline constexpr uint8_t BTM_PM_MD_HOLD = 1;
inline constexpr uint8_t BTM_PM_MD_SNIFF = 2;
inline constexpr uint8_t BTM_PM_MD_PARK = 3;
inline constexpr uint8_t BTM_PM_MD_FORCE = 0x10;

// Link states beyond the modes.
inline constexpr uint8_t BTM_PM_STS_PENDING = 5;  // command accepted, mode change pending
inline constexpr uint8_t BTM_PM_STORED_MASK = 0x80;
inline constexpr uint8_t BTM_PM_STS_SSR = 4;
inline constexpr uint8_t BTM_PM_STS_ERROR = 6;

// Client mask bits.
inline constexpr uint8_t BTM_PM_REG_SET = 0x01;
inline constexpr uint8_t BTM_PM_REG_NOTIF = 0x02;
inline constexpr uint8_t BTM_PM_DEREG = 0x04;

struct tBTM_PM_PWR_MD {
  uint16_t max;
  uint16_t min;
  uint16_t attempt;
  uint16_t timeout;
  uint8_t mode;
};

using tBTM_PM_STATUS_CBACK = void (*)(const BD_ADDR p_bda, uint8_t status, uint16_t value, uint8_t hci_status);

struct tBTM_PM_MCB {
  tBTM_PM_PWR_MD req_mode[BTM_MAX_PM_RECORDS + 1];
  uint16_t interval;     // from the last Mode Change
  uint16_t max_lat;      // stored sniff subrating, 0 = none
  uint16_t min_rmt_to;
  uint16_t min_loc_to;
  uint8_t state;   // mode 0..3 or 5; 0x80 a request is stored
  uint8_t chg_ind; // bring the link to the merged setting after the next mode change
};

struct tBTM_PM_RCB {
  tBTM_PM_STATUS_CBACK cback;
  uint8_t mask;
};

uint8_t BTM_PmRegister(uint8_t mask, uint8_t* p_pm_id, tBTM_PM_STATUS_CBACK p_cb);
uint8_t BTM_SetPowerMode(uint8_t pm_id, const BD_ADDR remote_bda, const tBTM_PM_PWR_MD* p_mode);
uint8_t BTM_ReadPowerMode(const BD_ADDR remote_bda, uint8_t* p_mode);
uint8_t BTM_SetSsrParams(const BD_ADDR remote_bda, uint16_t max_lat, uint16_t min_rmt_to, uint16_t min_loc_to);
BOOLEAN BTM_IsPowerManagerOn();
void btm_pm_sm_alloc(uint8_t ind);
void btm_pm_reset();
