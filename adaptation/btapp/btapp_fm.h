// FM receiver adapter (framework subsystem FM): framework messages to the FM
// receiver's API, the module's and the RDS decoder's events back to the
// framework, the FM call-outs, and the "service.tzel.fm." tuning settings.
#pragma once

#include <cstdint>

#include "adaptation/zml-if/zml_if_msg_ids.h"

// The control messages of subsystem FM (ZMLIF_FM_*) are rows of adaptation/zml-
// if/zml_if_msg_ids.def.

// Items of ZMLIF_FM_RDS_UPDATE: PTY, PS, PTYN and RT, and the AF
// list and clock time that the framework client prints as they change.
inline constexpr uint8_t BTAPP_FM_RDS_ITEM_PTY = 2;
inline constexpr uint8_t BTAPP_FM_RDS_ITEM_AF = 6;
inline constexpr uint8_t BTAPP_FM_RDS_ITEM_PS = 7;
inline constexpr uint8_t BTAPP_FM_RDS_ITEM_PTYN = 8;
inline constexpr uint8_t BTAPP_FM_RDS_ITEM_RT = 9;
inline constexpr uint8_t BTAPP_FM_RDS_ITEM_CT = 11;
inline constexpr uint16_t BTAPP_FM_RDS_UPDATE_LEN = 77;

// The decoder's feature mask: PI, PTY, AF list, PS, RT and CT.
inline constexpr uint32_t BTAPP_FM_RDS_MASK = 0x563;
// Controller address of the PI-match time-out written at enable.
inline constexpr uint32_t BTAPP_FM_PI_TIMEOUT_ADDR = 0x20169C;
// Radio-text events forwarded: one in this many.
inline constexpr int BTAPP_FM_RT_EVERY = 10;

void btapp_fm_init();
void btapp_fm_disable();
void btapp_fm_on_rx_ctrl(int handle, uint16_t id, uint8_t* params);
void btui_fm_cback(uint8_t event, void* p_data);
void btapp_fm_rdsp_cback(uint8_t event, void* p_data, uint8_t app_id);

// Direct-call wrappers (no callers in the daemon).
void btapp_fm_mute_audio(uint8_t on);
void btapp_fm_volume_control(uint16_t volume);
void btapp_fm_get_nfe(uint8_t level);
void btapp_fm_set_rds(uint8_t rds_on, uint8_t af_on);
void btapp_fm_set_region(uint8_t region);
void btapp_fm_rssi_notification(uint8_t on);
void btapp_fm_set_deemphasis(uint8_t value);
void btapp_fm_read_rds();
void btapp_fm_set_audio_mode(uint8_t mode);
void btapp_fm_abort();
void btapp_fm_set_scan_step(uint8_t step);
void btapp_fm_cfg_blend_mute(uint8_t start_snr, uint8_t stop_snr, int8_t start_rssi, int8_t stop_rssi,
                             uint8_t start_mute, int8_t stop_atten, uint8_t mute_rate, int8_t snr_40);
void btapp_fm_rds_search(uint8_t mode, const uint8_t* p_criteria);
void btapp_fm_search_freq(uint8_t mode, uint8_t combo);
