// FM transmitter adapter (framework subsystem FMTX, several clients):
// framework requests to the FM transmitter's API after checking and
// converting their parameters, the module's events back to an attached
// client, and the module's call-outs.
#pragma once

#include <cstdint>

// Requests of subsystem FMTX.
enum : uint16_t {
  ZMLIF_FMTX_ENABLE = 4385,
  ZMLIF_FMTX_DISABLE = 4386,
  ZMLIF_FMTX_TXPOWER = 4387,
  ZMLIF_FMTX_TXFREQ = 4388,
  ZMLIF_FMTX_CONFIG = 4389,
  ZMLIF_FMTX_SETMUTE = 4390,
  ZMLIF_FMTX_INTF_NOTIF = 4391,
  ZMLIF_FMTX_SEARCH_BEST_CHANS = 4392,
  ZMLIF_FMTX_ABORT_SEARCH = 4393,
  ZMLIF_FMTX_AUDIO_CHIRP = 4394,
  // RDS of the transmitter, for this system's own framework client:
  // start {mode u8, [PS record 21 bytes, PTY u8, PI u16]}, update {type u8,
  // up to 66 data bytes}, raw {the RDS bytes}.
  ZMLIF_FMTX_RDS_INIT = 4395,
  ZMLIF_FMTX_RDS_UPDATE = 4396,
  ZMLIF_FMTX_RDS_RAW = 4397,
};
// Events of subsystem FMTX.
enum : uint16_t {
  ZMLIF_FMTX_ENABLE_EVT = 4631,
  ZMLIF_FMTX_DISABLE_EVT = 4632,
  ZMLIF_FMTX_POWER_EVT = 4633,
  ZMLIF_FMTX_SET_FREQ_EVT = 4634,
  ZMLIF_FMTX_CFG_EVT = 4635,
  ZMLIF_FMTX_MUTE_EVT = 4636,
  ZMLIF_FMTX_INTF_EVT = 4637,
  ZMLIF_FMTX_BCHNL_EVT = 4638,
  ZMLIF_FMTX_CHIRP_EVT = 4639,
  // RDS results: byte 1 the module's event (8 start, 9 update, 10 raw
  // data), byte 2 the RDS mode or update type.
  ZMLIF_FMTX_RDS_EVT = 4640,
};

inline constexpr uint16_t ZMLIF_FMTX_EVT_PARAMS_LEN = 323;
inline constexpr uint16_t ZMLIF_FMTX_BCHNL_LEN = 322;
inline constexpr uint8_t ZMLIF_FMTX_MAX_CHNLS = 40;
inline constexpr uint16_t ZMLIF_FMTX_BCHNL_FREQ_AT = 3;
inline constexpr uint16_t ZMLIF_FMTX_BCHNL_RSSI_AT = 163;

// Registers subsystem FMTX (several clients); the result is logged.
void btapp_fmtx_init();
// The same registration without the module walk's trace, at start-up: the
// framework reaches the transmitter whatever the FM flag of the walk.
// Registers once; later calls (and btapp_fmtx_init after it) do nothing more.
void btapp_fmtx_register();
void btapp_fmtx_disable();
void zmlif_fmtx_api_ctrl_cb(int handle, uint16_t id, uint8_t* params);
void fmtx_api_cback(uint8_t event, void* p_data);
// The request's type byte and value (i32, least significant byte first):
// 1 with the module's type and value, 0 refused.
int fmtx_cfg_convert(const uint8_t* p_req, uint8_t* p_type, uint8_t* p_value);
// The handle events go to (-1: no client attached).
int btapp_fmtx_main();
