// The audio gateway's AT command parser: lines from the peer are gathered in
// a bounded buffer, matched against a command table and handed to the
// table owner's callback with their argument type and value. Stack task.
#pragma once

#include <cstdint>

#include "kernel/bt_types.h"

// Argument types (bit set of what an entry allows).
inline constexpr uint8_t BTA_AG_AT_NONE = 0x01;  // AT+CMD
inline constexpr uint8_t BTA_AG_AT_SET = 0x02;   // AT+CMD=value
inline constexpr uint8_t BTA_AG_AT_READ = 0x04;  // AT+CMD?
inline constexpr uint8_t BTA_AG_AT_TEST = 0x08;  // AT+CMD=?
inline constexpr uint8_t BTA_AG_AT_FREE = 0x10;  // other text right after the command (ATD...)

// Argument formats.
inline constexpr uint8_t BTA_AG_AT_STR = 0;
inline constexpr uint8_t BTA_AG_AT_INT = 1;

struct tBTA_AG_AT_CMD {
  const char* p_cmd;  // "" ends a table
  uint8_t arg_type;
  uint8_t fmt;
  uint8_t min;
  int16_t max;
};

// (user, command index, argument type, argument text, integer value).
using tBTA_AG_AT_CMD_CBACK = void (*)(void* p_user, uint16_t cmd, uint8_t arg_type, char* p_arg, int16_t int_arg);
// (user, TRUE when the command is unknown, the command text).
using tBTA_AG_AT_ERR_CBACK = void (*)(void* p_user, BOOLEAN unknown, char* p_arg);

struct tBTA_AG_AT_CB {
  const tBTA_AG_AT_CMD* p_at_tbl;
  tBTA_AG_AT_CMD_CBACK p_cmd_cback;
  tBTA_AG_AT_ERR_CBACK p_err_cback;
  void* p_user;
  char* p_cmd_buf;  // pool buffer of max_len bytes, taken on first use
  uint16_t cmd_pos;
  uint16_t cmd_max_len;
  uint8_t discard;  // skipping the rest of a line that did not fit
};

void bta_ag_at_init(tBTA_AG_AT_CB* p_cb);
// Frees the command buffer and starts over.
void bta_ag_at_reinit(tBTA_AG_AT_CB* p_cb);
// Feeds len bytes of the peer's data; every complete line is processed.
void bta_ag_at_parse(tBTA_AG_AT_CB* p_cb, const char* p_buf, uint16_t len);
// Processes one zero-terminated command text (after "AT").
void bta_ag_process_at(tBTA_AG_AT_CB* p_cb, char* p_cmd);
