// FM transmitter module (module id 32, hardware module 3): broadcasts the
// handset's audio on an FM channel through the transmitter half of the
// chip's FM block, with RDS from the chip's encoder or raw groups, a
// best-channel scan and an interference notification. The API posts
// messages to the stack task; the one application callback given at enable
// hears every result.
#pragma once

#include <cstdint>

#include "app/sys/bta_sys.h"

// Requests (module id 32 in the high byte).
inline constexpr uint16_t BTA_FMTX_API_ENABLE_EVT = BTA_SYS_EVT_START(BTA_ID_FMTX);
inline constexpr uint16_t BTA_FMTX_API_DISABLE_EVT = BTA_FMTX_API_ENABLE_EVT | 0x01;
inline constexpr uint16_t BTA_FMTX_API_PWR_EVT = BTA_FMTX_API_ENABLE_EVT | 0x02;
inline constexpr uint16_t BTA_FMTX_API_SET_FREQ_EVT = BTA_FMTX_API_ENABLE_EVT | 0x03;
inline constexpr uint16_t BTA_FMTX_API_CFG_EVT = BTA_FMTX_API_ENABLE_EVT | 0x04;
inline constexpr uint16_t BTA_FMTX_API_MUTE_EVT = BTA_FMTX_API_ENABLE_EVT | 0x05;
inline constexpr uint16_t BTA_FMTX_API_INTF_EVT = BTA_FMTX_API_ENABLE_EVT | 0x06;
inline constexpr uint16_t BTA_FMTX_API_BCHNL_EVT = BTA_FMTX_API_ENABLE_EVT | 0x07;
inline constexpr uint16_t BTA_FMTX_API_RDS_INIT_EVT = BTA_FMTX_API_ENABLE_EVT | 0x08;
inline constexpr uint16_t BTA_FMTX_API_RDS_UPD_EVT = BTA_FMTX_API_ENABLE_EVT | 0x09;
inline constexpr uint16_t BTA_FMTX_API_RDS_RAW_EVT = BTA_FMTX_API_ENABLE_EVT | 0x0A;
inline constexpr uint16_t BTA_FMTX_API_ABORT_EVT = BTA_FMTX_API_ENABLE_EVT | 0x0B;
inline constexpr uint16_t BTA_FMTX_API_CHIRP_EVT = BTA_FMTX_API_ENABLE_EVT | 0x0C;

// Callback events (bta_fmtx_evt).
inline constexpr uint8_t BTA_FMTX_ENABLE_EVT = 0;
inline constexpr uint8_t BTA_FMTX_DISABLE_EVT = 1;
inline constexpr uint8_t BTA_FMTX_POWER_EVT = 2;
inline constexpr uint8_t BTA_FMTX_SET_FREQ_EVT = 3;
inline constexpr uint8_t BTA_FMTX_CFG_EVT = 4;
inline constexpr uint8_t BTA_FMTX_MUTE_EVT = 5;
inline constexpr uint8_t BTA_FMTX_INTF_EVT = 6;
inline constexpr uint8_t BTA_FMTX_BCHNL_EVT = 7;
inline constexpr uint8_t BTA_FMTX_RDS_INIT_EVT = 8;
inline constexpr uint8_t BTA_FMTX_RDS_UPD_EVT = 9;
inline constexpr uint8_t BTA_FMTX_RDS_CMPL_EVT = 10;
inline constexpr uint8_t BTA_FMTX_CHIRP_EVT = 11;

// Status (bta_fmtx_status).
using tBTA_FMTX_STATUS = uint8_t;
inline constexpr tBTA_FMTX_STATUS BTA_FMTX_OK = 0;
inline constexpr tBTA_FMTX_STATUS BTA_FMTX_FAIL = 1;        // wrong RDS mode, unknown type, no buffer
inline constexpr tBTA_FMTX_STATUS BTA_FMTX_VSC_FAIL = 2;    // a register command failed or was refused
inline constexpr tBTA_FMTX_STATUS BTA_FMTX_FREQ_ERR = 3;    // outside the band or off the grid
inline constexpr tBTA_FMTX_STATUS BTA_FMTX_FLAG_TOUT = 4;   // the awaited interrupt did not come
inline constexpr tBTA_FMTX_STATUS BTA_FMTX_BUSY = 5;        // busy, or a scan already runs

// Configuration types.
inline constexpr uint8_t BTA_FMTX_CFG_TP_PWR = 0;
inline constexpr uint8_t BTA_FMTX_CFG_TP_AUD_MODE = 1;
inline constexpr uint8_t BTA_FMTX_CFG_TP_VOL = 2;
inline constexpr uint8_t BTA_FMTX_CFG_TP_REG = 3;
inline constexpr uint8_t BTA_FMTX_CFG_TP_BW = 4;
inline constexpr uint8_t BTA_FMTX_CFG_TP_PREEMP = 5;
inline constexpr uint8_t BTA_FMTX_CFG_TP_AUD_PATH = 6;

// RDS modes and update types.
inline constexpr uint8_t BTA_FMTX_RDS_OFF = 0;
inline constexpr uint8_t BTA_FMTX_RDS_ENCODER = 1;
inline constexpr uint8_t BTA_FMTX_RDS_RAW = 2;
inline constexpr uint8_t BTA_FMTX_RDST_RT = 0;
inline constexpr uint8_t BTA_FMTX_RDST_PS = 1;
inline constexpr uint8_t BTA_FMTX_RDST_AF = 2;
inline constexpr uint8_t BTA_FMTX_RDST_PI = 3;
inline constexpr uint8_t BTA_FMTX_RDST_RPTOR = 4;
inline constexpr uint8_t BTA_FMTX_RDST_PTY = 5;

inline constexpr uint8_t BTA_FMTX_MAX_PS = 16;
inline constexpr uint8_t BTA_FMTX_MAX_RT = 64;
inline constexpr uint8_t BTA_FMTX_UPD_DATA_LEN = 66;

#pragma pack(push, 1)
// PS record (21 bytes).
struct tBTA_FMTX_RDS_PS {
  uint8_t text[BTA_FMTX_MAX_PS];
  uint8_t len;
  uint8_t ps_type;
  uint8_t scrl_rate;
  uint8_t ps_mode;
  uint8_t disp_size;
};
static_assert(sizeof(tBTA_FMTX_RDS_PS) == 21, "PS record is 21 bytes");
// RDS start parameters: the PS record, PTY, PI.
struct tBTA_FMTX_RDS_PARAMS {
  tBTA_FMTX_RDS_PS ps;
  uint8_t pty;
  uint16_t pi;
};
// RT record.
struct tBTA_FMTX_RDS_RT {
  uint8_t text[BTA_FMTX_MAX_RT];
  uint8_t len;
  uint8_t ab_flag;
};
static_assert(sizeof(tBTA_FMTX_RDS_RT) == BTA_FMTX_UPD_DATA_LEN, "RT record fills the update data");
#pragma pack(pop)

// One best channel: frequency (10 kHz units) and RSSI magnitude (-rssi dBm).
struct tBTA_FMTX_CHNL {
  uint16_t freq;
  uint8_t rssi;
  uint8_t pad;
};

// Callback records: every one starts with the status byte.
struct tBTA_FMTX_EVT_DATA {
  tBTA_FMTX_STATUS status;
  alignas(4) uint32_t value;  // POWER on, SET_FREQ frequency, CFG/RDS_INIT/RDS_UPD sub-type
};
struct tBTA_FMTX_INTF_DATA {
  tBTA_FMTX_STATUS status;
  alignas(4) uint8_t rssi;
  uint8_t aud_det;
};
struct tBTA_FMTX_BCHNL_DATA {
  tBTA_FMTX_STATUS status;
  alignas(4) uint16_t count;
  const tBTA_FMTX_CHNL* p_list;
};

using tBTA_FMTX_CBACK = void (*)(uint8_t event, void* p_data);

void BTA_FmtxEnable(tBTA_FMTX_CBACK p_cback);
void BTA_FmtxDisable();
void BTA_FmtxPower(uint8_t on);
void BTA_FmtxSetFreq(uint16_t freq);
void BTA_FmtxConfig(uint8_t type, uint8_t value);
void BTA_FmtxMute(uint8_t mute);
void BTA_FmtxGetIntfNotif(uint8_t mask);
void BTA_FmtxBestChnls(uint8_t count, uint8_t narrow);
void BTA_FmtxRdsInit(uint8_t mode, const tBTA_FMTX_RDS_PARAMS* p_params);
// data: 66 readable bytes, read by the update type.
void BTA_FmtxRdsAutoUpdate(uint8_t type, const uint8_t* p_data);
void BTA_FmtxRdsRawData(uint16_t len, const uint8_t* p_data);
void BTA_FmtxAbortChnlScan();
void BTA_FmtxAudioChirp(uint8_t mode, const uint8_t* p_coef16);

// Call-outs (the platform adaptation implements them; results are ignored).
uint8_t bta_fmtx_co_enable(uint8_t aud_path);
uint8_t bta_fmtx_co_disable();
uint8_t bta_fmtx_co_aud_path(uint8_t path);
uint8_t bta_fmtx_co_rds_init(uint8_t mode);
