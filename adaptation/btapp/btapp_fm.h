// FM receiver adapter (framework subsystem FM): framework messages to the FM
// receiver's API, the module's and the RDS decoder's events back to the
// framework, the FM call-outs, and the "service.tzel.fm." tuning settings.
#pragma once

#include <cstdint>

// Control messages of subsystem FM.
enum : uint16_t {
  ZMLIF_FM_ENABLE = 4362,
  ZMLIF_FM_DISABLE = 4363,
  ZMLIF_FM_TUNE = 4364,
  ZMLIF_FM_MUTE = 4365,
  ZMLIF_FM_SEARCH = 4366,
  ZMLIF_FM_SEARCH_ABORT = 4367,
  ZMLIF_FM_SET_RDS_MODE = 4368,
  ZMLIF_FM_SET_RDS_RBDS = 4369,
  ZMLIF_FM_RDS_UPDATE = 4370,
  ZMLIF_FM_AUDIO_MODE = 4371,
  ZMLIF_FM_AUDIO_PATH = 4372,
  ZMLIF_FM_SCAN_STEP = 4373,
  ZMLIF_FM_SET_REGION = 4374,
  ZMLIF_FM_CONFIGURE_DEEMPHASIS = 4375,
  ZMLIF_FM_ESTIMATE_NFL = 4376,
  ZMLIF_FM_GET_AUDIO_QUALITY = 4377,
  ZMLIF_FM_CONFIGURE_SIGNAL_NOTIFICATION = 4378,
  ZMLIF_FM_AF_JMP_EVT = 4379,
  ZMLIF_FM_SET_VOLUME = 4380,
  ZMLIF_FM_SET_VOLUME_EVT = 4381,
};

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
