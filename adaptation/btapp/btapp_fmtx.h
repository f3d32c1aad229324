// FM transmitter adapter (framework subsystem FMTX, several clients):
// framework requests to the FM transmitter's API after checking and
// converting their parameters, the module's events back to an attached
// client, and the module's call-outs.
#pragma once

#include <cstdint>

#include "adaptation/zml-if/zml_if_msg_ids.h"

// The requests and events of subsystem FMTX (ZMLIF_FMTX_*) are rows of
// adaptation/zml-if/zml_if_msg_ids.def.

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
