// GPS hardware user (module id 34, hardware module 4): lets a GPS client hold
// the shared controller through the hardware state machine without any
// Bluetooth service.
#pragma once

#include <cstdint>

#include "app/sys/bta_sys.h"

inline constexpr uint16_t BTA_GPS_API_ENABLE_EVT = BTA_SYS_EVT_START(BTA_ID_GPS);          // 0x2200
inline constexpr uint16_t BTA_GPS_API_DISABLE_EVT = BTA_SYS_EVT_START(BTA_ID_GPS) | 0x01;  // 0x2201

// Client callback events (bta_gps_evt).
inline constexpr uint8_t BTA_GPS_ENABLED_EVT = 0;   // p_data: a status byte, 0 success
inline constexpr uint8_t BTA_GPS_DISABLED_EVT = 1;  // p_data: null
using tBTA_GPS_CBACK = void (*)(uint8_t event, void* p_data);

struct tBTA_GPS_API_ENABLE {
  BT_HDR hdr;
  tBTA_GPS_CBACK p_cback;
};

struct tBTA_GPS_CB {
  tBTA_GPS_CBACK p_cback;  // kept across enables that give none
};
extern tBTA_GPS_CB bta_gps_cb;

// 0 when the request was posted, 1 when no buffer was free.
tBTA_STATUS BTA_GpsEnable(tBTA_GPS_CBACK p_cback);
void BTA_GpsDisable();

BOOLEAN bta_gps_sm_execute(BT_HDR* p_msg);
void bta_gps_enable(BT_HDR* p_msg);
void bta_gps_disable();
void bta_gps_sys_hw_cback(uint8_t event);
