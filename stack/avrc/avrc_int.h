// AVRCP's control block.
#pragma once

#include <cstdint>

#include "stack/avrc/avrc_api.h"

inline constexpr uint8_t AVRC_NUM_CONN = 3;

inline constexpr uint8_t AVRC_PARSE_OK = 0;
inline constexpr uint8_t AVRC_PARSE_SHORT = 1;
inline constexpr uint8_t AVRC_PARSE_UNKNOWN = 2;

struct avrc_cb_t {
  avrc_conn_rec ccb[AVRC_NUM_CONN];
  avrc_find_cback p_cback;
  sdp_discovery_db* p_db;
  uint16_t service_uuid;  // 0 while no search runs
  uint8_t trace_level;
};
extern avrc_cb_t avrc_cb;

// AVCTP's message callback of AVRCP's connections.
void avrc_msg_cback(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR* p_pkt);
