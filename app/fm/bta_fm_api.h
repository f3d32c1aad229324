// FM receiver module (module id 31): the API of the application layer's FM
// receiver, its callback events and their records, its status codes and its
// configuration. The module runs in the stack task and drives the chip's FM
// receiver one register at a time through vendor command 0xFC15.
#pragma once

#include <cstdint>

#include "app/fm/bta_rds_api.h"
#include "app/sys/bta_sys.h"

// API events (module id 31 in the high byte).
inline constexpr uint16_t BTA_FM_API_ENABLE_EVT = BTA_SYS_EVT_START(BTA_ID_FM);
inline constexpr uint16_t BTA_FM_API_DISABLE_EVT = BTA_FM_API_ENABLE_EVT | 0x01;
inline constexpr uint16_t BTA_FM_API_READ_RDS_EVT = BTA_FM_API_ENABLE_EVT | 0x02;
inline constexpr uint16_t BTA_FM_API_SFREQ_EVT = BTA_FM_API_ENABLE_EVT | 0x03;
inline constexpr uint16_t BTA_FM_API_TFREQ_EVT = BTA_FM_API_ENABLE_EVT | 0x04;
inline constexpr uint16_t BTA_FM_API_AUD_MODE_EVT = BTA_FM_API_ENABLE_EVT | 0x05;
inline constexpr uint16_t BTA_FM_API_MUTE_EVT = BTA_FM_API_ENABLE_EVT | 0x06;
inline constexpr uint16_t BTA_FM_API_SCANSTEP_EVT = BTA_FM_API_ENABLE_EVT | 0x07;
inline constexpr uint16_t BTA_FM_API_RDS_MODE_EVT = BTA_FM_API_ENABLE_EVT | 0x08;
inline constexpr uint16_t BTA_FM_API_AUD_PATH_EVT = BTA_FM_API_ENABLE_EVT | 0x09;
inline constexpr uint16_t BTA_FM_API_AUD_DATA_EVT = BTA_FM_API_ENABLE_EVT | 0x0A;
inline constexpr uint16_t BTA_FM_API_DEEMPHA_EVT = BTA_FM_API_ENABLE_EVT | 0x0B;
inline constexpr uint16_t BTA_FM_API_SET_REG_EVT = BTA_FM_API_ENABLE_EVT | 0x0C;
inline constexpr uint16_t BTA_FM_API_NFE_EVT = BTA_FM_API_ENABLE_EVT | 0x0D;
inline constexpr uint16_t BTA_FM_API_RDS_TYPE_EVT = BTA_FM_API_ENABLE_EVT | 0x0E;
inline constexpr uint16_t BTA_FM_API_BLEND_MUTE_EVT = BTA_FM_API_ENABLE_EVT | 0x0F;
inline constexpr uint16_t BTA_FM_API_VOLUME_EVT = BTA_FM_API_ENABLE_EVT | 0x10;
inline constexpr uint16_t BTA_FM_API_COMBO_SFREQ_EVT = BTA_FM_API_ENABLE_EVT | 0x11;
inline constexpr uint16_t BTA_FM_API_ABORT_EVT = BTA_FM_API_ENABLE_EVT | 0x1D;

// Status codes (bta_fm_status).
using tBTA_FM_STATUS = uint8_t;
inline constexpr tBTA_FM_STATUS BTA_FM_OK = 0;
inline constexpr tBTA_FM_STATUS BTA_FM_SCAN_FAIL = 2;
inline constexpr tBTA_FM_STATUS BTA_FM_SCAN_ABORT = 3;
inline constexpr tBTA_FM_STATUS BTA_FM_ERR_BAD_PARAM = 5;
inline constexpr tBTA_FM_STATUS BTA_FM_ERR_NO_RDS = 6;
inline constexpr tBTA_FM_STATUS BTA_FM_FLAG_TOUT = 7;
inline constexpr tBTA_FM_STATUS BTA_FM_ERR_FREQ_RANGE = 8;
inline constexpr tBTA_FM_STATUS BTA_FM_ERR_VSC = 9;
inline constexpr tBTA_FM_STATUS BTA_FM_ERR_BUSY = 10;
using bta_fm_status = tBTA_FM_STATUS;

// Callback events (bta_fm_evt).
inline constexpr uint8_t BTA_FM_ENABLE_EVT = 0;
inline constexpr uint8_t BTA_FM_DISABLE_EVT = 1;
inline constexpr uint8_t BTA_FM_RDS_UPD_EVT = 2;
inline constexpr uint8_t BTA_FM_SEARCH_CMPL_EVT = 3;
inline constexpr uint8_t BTA_FM_TUNE_EVT = 4;
inline constexpr uint8_t BTA_FM_AUD_MODE_EVT = 5;
inline constexpr uint8_t BTA_FM_MUTE_AUD_EVT = 6;
inline constexpr uint8_t BTA_FM_SCAN_STEP_EVT = 7;
inline constexpr uint8_t BTA_FM_RDS_MODE_EVT = 8;
inline constexpr uint8_t BTA_FM_AUD_PATH_EVT = 9;
inline constexpr uint8_t BTA_FM_AUD_DATA_EVT = 10;
inline constexpr uint8_t BTA_FM_SET_DEEMPH_EVT = 11;
inline constexpr uint8_t BTA_FM_SET_REGION_EVT = 12;
inline constexpr uint8_t BTA_FM_NFL_EVT = 13;
inline constexpr uint8_t BTA_FM_RDS_TYPE_EVT = 14;
inline constexpr uint8_t BTA_FM_BLEND_MUTE_EVT = 15;
inline constexpr uint8_t BTA_FM_VOLUME_EVT = 16;
inline constexpr uint8_t BTA_FM_SEARCH_EVT = 17;
inline constexpr uint8_t BTA_FM_AF_JMP_EVT = 18;

// Feature byte of BTA_FmEnable: bits 0-2 region index, RDS, RBDS.
inline constexpr uint8_t BTA_FM_REGION_MASK = 0x07;
inline constexpr uint8_t BTA_FM_RDS_BIT = 0x10;
inline constexpr uint8_t BTA_FM_RBDS_BIT = 0x20;
inline constexpr uint8_t BTA_FM_NUM_REGIONS = 5;

// Search modes.
inline constexpr uint8_t BTA_FM_SCAN_DOWN = 0x00;
inline constexpr uint8_t BTA_FM_SCAN_UP = 0x80;
inline constexpr uint8_t BTA_FM_PRESET_SCAN = 0x81;
inline constexpr uint8_t BTA_FM_NRML_SCAN = 0x82;
// Scan-step codes.
inline constexpr uint8_t BTA_FM_STEP_100KHZ = 0x00;
inline constexpr uint8_t BTA_FM_STEP_50KHZ = 0x10;

// Callback record (zero-filled for each report): status, a second byte
// (RSSI or the event's value), a u16 (frequency in 10 kHz units, or the
// volume), then the bytes some events add.
struct tBTA_FM_EVT_DATA {
  uint8_t status;
  uint8_t rssi;     // or the event's value byte
  uint16_t freq;    // or the volume
  uint8_t extra[4];  // AUD_DATA: audio indicator, SNR; SEARCH_EVT: COS, SNR; RDS_MODE: AF on
};
// BTA_FM_SEARCH_EVT: {RSSI, one byte, frequency, COS, SNR}; no status.
struct tBTA_FM_SEARCH_DATA {
  uint8_t rssi;
  uint8_t pad;
  uint16_t freq;
  int8_t cos;
  uint8_t snr;
};
// BTA_FM_RDS_UPD_EVT as the adapter passes it on: status, item, value, text.
struct tBTA_FM_RDS_UPDATE {
  uint8_t status;
  uint8_t item;
  uint16_t value;
  char text[65];
};

using tBTA_FM_CBACK = void (*)(uint8_t event, void* p_data);

// Criteria of a search: {type (0 any RDS, 1 programme type, 2 traffic
// programme), value}.
struct tBTA_FM_SCH_RDS_COND {
  uint8_t cond_type;
  uint8_t cond_val;
};

// AF parameter block handed in with an RDS-mode request.
#pragma pack(push, 1)
struct tBTA_FM_AF_PARAM {
  uint16_t pi_code;
  tBTA_RDS_AF_LIST af_list;
  uint8_t rssi_thresh;
  uint8_t snr_thresh;
  uint8_t snr_tolerance;
  uint8_t pad;
};
#pragma pack(pop)
using bta_fm_af_param = tBTA_FM_AF_PARAM;

// Configuration (bta_fm_cfg), writable through p_bta_fm_cfg.
struct tBTA_FM_REGION {
  uint16_t low;   // register units (kHz - 64000)
  uint16_t high;
  uint8_t audio_bits;
};
struct tBTA_FM_CFG {
  tBTA_FM_REGION region[BTA_FM_NUM_REGIONS];
  uint32_t poll_interval;   // ms
  uint32_t rds_read_period; // ms
  uint32_t enable_delay;    // ms
  uint8_t rds_wline;
  uint8_t preset_max;
};
extern tBTA_FM_CFG* p_bta_fm_cfg;

void BTA_FmEnable(uint8_t features, tBTA_FM_CBACK p_cback, uint8_t app_id);
void BTA_FmDisable();
void BTA_FmReadRDS();
void BTA_FmSearchFreq(uint8_t scan_mode, uint8_t rssi_thresh, const tBTA_FM_SCH_RDS_COND* p_cond);
void BTA_FmTuneFreq(uint16_t freq);
void BTA_FmSetAudioMode(uint8_t mode);
void BTA_FmMute(uint8_t on);
void BTA_FmSetScanStep(uint8_t step);
void BTA_FmSetRDSMode(uint8_t rds_on, uint8_t af_on, const tBTA_FM_AF_PARAM* p_af);
void BTA_FmConfigAudioPath(uint8_t path);
void BTA_FmReadAudioQuality(uint8_t on);
void BTA_FmConfigDeemphasis(uint8_t value);
void BTA_FmSetRegion(uint8_t region);
void BTA_FmEstNoiseFloor(uint8_t level);
void BTA_FmSetRdsRbds(uint8_t type);
void BTA_FmConfigBlendSoftMuteParams(const uint8_t* p_params);
void BTA_FmVolumeControl(uint16_t volume);
void BTA_FmComboSearch(uint16_t start, uint16_t end, uint8_t rssi, uint8_t dir, uint8_t method, uint8_t multi,
                       const tBTA_FM_SCH_RDS_COND* p_cond);
void BTA_FmSearchAbort();

// Synchronous settings: validated at once; the value is stored in the stack
// task (carried by a message when called from another thread).
tBTA_FM_STATUS BTA_FmSetSignalNotifSetting(int32_t poll_interval_ms);
tBTA_FM_STATUS BTA_FmSetSchCriteria(uint8_t type, const uint8_t* p_criteria);
void BTA_FmsetMargin(uint16_t margin_cnt, uint16_t first_fail_cnt, uint16_t second_fail_cnt);
void BTA_FMclearMargin();

// FM call-outs, implemented by the FM adapter (stack task).
uint8_t bta_fm_co_init(uint8_t rbds);
void bta_fm_co_close();
uint8_t bta_fm_co_rds_data(const uint8_t* p_data, uint16_t len);
