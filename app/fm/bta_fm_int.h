// FM receiver internals: the control block, the messages the API posts, the
// internal events, the register map, the vendor-command ring and the
// functions the module's files share. Stack task only.
#pragma once

#include <cstdint>

#include "app/fm/bta_fm_api.h"
#include "kernel/gki.h"

// Internal events.
inline constexpr uint16_t BTA_FM_INT_ENABLE_EVT = BTA_FM_API_ENABLE_EVT | 0x12;
inline constexpr uint16_t BTA_FM_VSC_CMPL_EVT = BTA_FM_API_ENABLE_EVT | 0x13;
inline constexpr uint16_t BTA_FM_INT_DISABLE_EVT = BTA_FM_API_ENABLE_EVT | 0x14;
inline constexpr uint16_t BTA_FM_INT_CMPL_EVT = BTA_FM_API_ENABLE_EVT | 0x15;
inline constexpr uint16_t BTA_FM_RDS_FLAG_TOUT_EVT = BTA_FM_API_ENABLE_EVT | 0x16;
inline constexpr uint16_t BTA_FM_UPD_TOUT_EVT = BTA_FM_API_ENABLE_EVT | 0x17;
inline constexpr uint16_t BTA_FM_RDS_READ_TOUT_EVT = BTA_FM_API_ENABLE_EVT | 0x18;
inline constexpr uint16_t BTA_FM_INTRP_EVT = BTA_FM_API_ENABLE_EVT | 0x19;
inline constexpr uint16_t BTA_FM_RDS_CHK_TOUT_EVT = BTA_FM_API_ENABLE_EVT | 0x1A;
inline constexpr uint16_t BTA_FM_RDS_SCAN_EVT = BTA_FM_API_ENABLE_EVT | 0x1B;
inline constexpr uint16_t BTA_FM_SCAN_CMPL = BTA_FM_API_ENABLE_EVT | 0x1C;
inline constexpr uint16_t BTA_FM_INT_AF_JUMP_EVT = BTA_FM_API_ENABLE_EVT | 0x1E;
inline constexpr uint16_t BTA_FM_AUD_PAUSE_EVT = BTA_FM_API_ENABLE_EVT | 0x1F;
inline constexpr uint16_t BTA_FM_AF_NEXT_ATMP_EVT = BTA_FM_API_ENABLE_EVT | 0x20;
inline constexpr uint16_t BTA_FM_AF_JUMP_CMPL_EVT = BTA_FM_API_ENABLE_EVT | 0x21;
inline constexpr uint16_t BTA_FM_ENABLE_TOUT_EVT = BTA_FM_API_ENABLE_EVT | 0x22;
inline constexpr uint16_t BTA_FM_VSE_EVT = BTA_FM_API_ENABLE_EVT | 0x23;
inline constexpr uint16_t BTA_FM_VSC_EVT = BTA_FM_API_ENABLE_EVT | 0x24;
inline constexpr uint8_t BTA_FM_MAX_EVT = 0x25;

// States.
inline constexpr uint8_t BTA_FM_IDLE_ST = 0;
inline constexpr uint8_t BTA_FM_ACTIVE_ST = 1;
inline constexpr uint8_t BTA_FM_BUSY_ST = 2;
inline constexpr uint8_t BTA_FM_MAINT_ST = 3;
inline constexpr uint8_t BTA_FM_QUEUE_ST = 4;
inline constexpr uint8_t BTA_FM_JUMP_ST = 5;
inline constexpr uint8_t BTA_FM_SEARCH_ST = 6;
inline constexpr uint8_t BTA_FM_NUM_STATES = 7;

// Vendor command of the receiver's register access, and its interrupt.
inline constexpr uint16_t FM_VSC_I2C = 0xFC15;
inline constexpr uint8_t BTA_FM_VSE_SUBCODE = 8;
inline constexpr uint8_t HCI_ERR_CMD_TIMEOUT = 0x1F;

// Registers.
inline constexpr uint8_t I2C_FM_REG_RDS_SYS = 0x00;
inline constexpr uint8_t I2C_FM_REG_FM_CTRL = 0x01;
inline constexpr uint8_t I2C_FM_REG_RDS_CTL0 = 0x02;
inline constexpr uint8_t I2C_FM_REG_AUD_PAUS = 0x04;
inline constexpr uint8_t I2C_FM_REG_AUD_CTL0 = 0x05;
inline constexpr uint8_t I2C_FM_REG_AUD_CTL1 = 0x06;
inline constexpr uint8_t I2C_FM_REG_SCH_CTL0 = 0x07;
inline constexpr uint8_t I2C_FM_SEARCH_SNR = 0x08;
inline constexpr uint8_t I2C_FM_REG_SCH_TUNE = 0x09;
inline constexpr uint8_t I2C_FM_REG_FM_FREQ = 0x0A;
inline constexpr uint8_t I2C_FM_REG_FM_FREQ1 = 0x0B;
inline constexpr uint8_t I2C_FM_REG_AF_FREQ0 = 0x0C;
inline constexpr uint8_t I2C_FM_REG_AF_FREQ1 = 0x0D;
inline constexpr uint8_t I2C_FM_REG_CARRIER = 0x0E;
inline constexpr uint8_t I2C_FM_REG_RSSI = 0x0F;
inline constexpr uint8_t I2C_FM_REG_FM_RDS_MSK = 0x10;
inline constexpr uint8_t I2C_FM_REG_FM_RDS_MSK1 = 0x11;
inline constexpr uint8_t I2C_FM_REG_FM_RDS_FLAG = 0x12;
inline constexpr uint8_t I2C_FM_REG_FM_RDS_FLAG1 = 0x13;
inline constexpr uint8_t I2C_FM_REG_RDS_WLINE = 0x14;
inline constexpr uint8_t I2C_FM_REG_BB_MAC0 = 0x16;
inline constexpr uint8_t I2C_FM_REG_BB_MAC1 = 0x17;
inline constexpr uint8_t I2C_FM_REG_BB_MSK0 = 0x18;
inline constexpr uint8_t I2C_FM_REG_BB_MSK1 = 0x19;
inline constexpr uint8_t I2C_FM_REG_PI_MAC0 = 0x1A;
inline constexpr uint8_t I2C_FM_REG_PI_MAC1 = 0x1B;
inline constexpr uint8_t I2C_FM_REG_PI_MSK0 = 0x1C;
inline constexpr uint8_t I2C_FM_REG_PI_MSK1 = 0x1D;
inline constexpr uint8_t I2C_FM_REG_RCV_ID = 0x28;
inline constexpr uint8_t I2C_FM_REG_I2C_CFG = 0x29;
inline constexpr uint8_t I2C_FM_REG_PCM_ROUTE = 0x4D;
inline constexpr uint8_t I2C_FM_REG_RDS_DATA = 0x80;
inline constexpr uint8_t I2C_FM_REG_AF_FAILURE = 0x90;
inline constexpr uint8_t I2C_FM_RES_PRESCAN_QUALITY = 0xDE;
inline constexpr uint8_t I2C_FM_REG_SNR = 0xDF;
inline constexpr uint8_t I2C_FM_REG_VOLUME_CTRL = 0xF8;
inline constexpr uint8_t I2C_FM_REG_BLEND_MUTE = 0xF9;
inline constexpr uint8_t I2C_FM_SEARCH_BOUNDARY = 0xFB;
inline constexpr uint8_t I2C_FM_SEARCH_METHOD = 0xFC;
inline constexpr uint8_t I2C_FM_REG_SCAN_STEP = 0xFD;
inline constexpr uint8_t I2C_FM_REG_PRESET_MAX = 0xFE;
inline constexpr uint8_t I2C_FM_REG_PRESET_STA = 0xFF;

// Flag and mask bits.
inline constexpr uint16_t I2C_MASK_SRH_TUNE_CMPL_BIT = 0x0001;
inline constexpr uint16_t I2C_MASK_SRH_TUNE_FAIL_BIT = 0x0002;
inline constexpr uint16_t I2C_MASK_AUD_PAUSE_BIT = 0x0010;
inline constexpr uint16_t I2C_MASK_STEREO_BIT = 0x0020;
inline constexpr uint16_t I2C_MASK_RDS_FIFO_WLINE_BIT = 0x0200;
inline constexpr uint16_t I2C_MASK_BB_MATCH_BIT = 0x0800;

// chk_type bits of a ring slot and the flags of the queueing helpers.
inline constexpr uint8_t BTA_FM_CHK_READ = 0x01;
inline constexpr uint8_t BTA_FM_CHK = 0x08;
inline constexpr uint8_t BTA_FM_CMPL = 0x80;
inline constexpr uint8_t BTA_FM_CHK_CMPL = 0x88;

// Fifteen commands can wait in the ring at once; the indexes run over one
// slot more, so that a full ring (tail one behind head) differs from an
// empty one (tail at head).
inline constexpr uint8_t BTA_FM_VCMD_DEPTH = 15;
inline constexpr uint8_t BTA_FM_VCMD_SLOTS = BTA_FM_VCMD_DEPTH + 1;
inline constexpr uint16_t BTA_FM_MSG_MAX = 268;
inline constexpr uint8_t BTA_FM_RDS_READ_LEN = 240;
inline constexpr uint8_t BTA_FM_NFE_READ_LEN = 200;
inline constexpr uint8_t BTA_FM_MAX_STATIONS = 48;

// Timer durations.
inline constexpr uint32_t BTA_FM_FLAG_TOUT_MS = 15000;
inline constexpr uint32_t BTA_FM_PAUSE_TOUT_MS = 3000;
inline constexpr uint32_t BTA_FM_RDS_CHK_TOUT_MS = 700;
inline constexpr uint32_t BTA_FM_AF_RETRY_MS = 100;
inline constexpr uint32_t BTA_FM_BER_TOUT_MS = 60000;
inline constexpr uint32_t BTA_FM_AF_POLL_MS = 10000;
inline constexpr uint32_t BTA_FM_AUD_POLL_MS = 1000;

// Chip versions (LMP subversions) with their own enable and region paths.
inline constexpr uint16_t BTA_FM_CHIP_410B = 0x410B;
inline constexpr uint16_t BTA_FM_CHIP_2222 = 0x2222;

// Operation flags.
inline constexpr uint8_t BTA_FM_OP_DISCARD_FLAG = 0x01;
inline constexpr uint8_t BTA_FM_OP_FREQ_CHG = 0x02;
inline constexpr uint8_t BTA_FM_OP_CHIP_OP = 0x04;
// Maintenance flags.
inline constexpr uint8_t BTA_FM_MAINT_AUD_DATA = 0x01;
inline constexpr uint8_t BTA_FM_MAINT_AF = 0x02;
inline constexpr uint8_t BTA_FM_MAINT_ALLOWED = 0x10;
// RDS mode bits.
inline constexpr uint8_t BTA_FM_RDS_MODE_RDS = 0x01;
inline constexpr uint8_t BTA_FM_RDS_MODE_AF = 0x10;
// AF jump state bits.
inline constexpr uint8_t BTA_FM_AF_DONE = 0x01;
inline constexpr uint8_t BTA_FM_AF_PAUSE_TMR = 0x20;
inline constexpr uint8_t BTA_FM_AF_CMD_SENT = 0x40;
inline constexpr uint8_t BTA_FM_AF_CMPL = 0x80;
inline constexpr uint8_t BTA_FM_AF_FAIL_ABORT = 16;

inline constexpr uint8_t BTA_FM_PENDING_NONE = 0xFF;
inline constexpr uint8_t BTA_FM_PENDING_DONE = 0x80;

inline constexpr uint32_t BTA_FM_BER_INIT = 2457600;   // 30 % x 8192 x 1000
inline constexpr uint32_t BTA_FM_BER_LIMIT = 4915200;  // 60 %
inline constexpr uint32_t BTA_FM_BER_ERR = 8192000;

// Messages.
struct tBTA_FM_API_ENABLE {
  BT_HDR hdr;
  uint8_t app_id;
  tBTA_FM_CBACK p_cback;
  uint8_t features;
};
// The criteria travel as a copy inside the message with a flag for "given"
// (a pointer into the message would not survive the queued copy).
struct tBTA_FM_API_SFREQ {
  BT_HDR hdr;
  uint8_t scan_mode;
  uint8_t rssi;
  uint8_t has_cond;
  tBTA_FM_SCH_RDS_COND cond;
};
struct tBTA_FM_API_COMBO {
  BT_HDR hdr;
  uint16_t start;
  uint16_t end;
  uint8_t rssi;
  uint8_t dir;
  uint8_t method;
  uint8_t multi;
  uint8_t has_cond;
  tBTA_FM_SCH_RDS_COND cond;
};
struct tBTA_FM_API_TUNE {
  BT_HDR hdr;
  uint16_t freq;
};
struct tBTA_FM_API_ON {
  BT_HDR hdr;
  uint8_t on;
};
struct tBTA_FM_API_RDS_MODE {
  BT_HDR hdr;
  uint8_t rds_on;
  uint8_t af_on;
  tBTA_FM_AF_PARAM af;
};
struct tBTA_FM_API_BLEND {
  BT_HDR hdr;
  uint8_t params[8];
};
// A vendor-command completion as the callback posts it.
struct tBTA_FM_VSC_MSG {
  BT_HDR hdr;
  uint16_t opcode;
  uint16_t param_len;
  uint8_t params[255];
};
static_assert(sizeof(tBTA_FM_API_RDS_MODE) <= BTA_FM_MSG_MAX, "a request fits the queued copy");
static_assert(sizeof(tBTA_FM_VSC_MSG) <= BTA_FM_MSG_MAX + 8, "a completion fits one buffer");

union tBTA_FM_MSG {
  BT_HDR hdr;
  tBTA_FM_API_ENABLE enable;
  tBTA_FM_API_SFREQ sfreq;
  tBTA_FM_API_COMBO combo;
  tBTA_FM_API_TUNE tune;
  tBTA_FM_API_ON on;
  tBTA_FM_API_RDS_MODE rds_mode;
  tBTA_FM_API_BLEND blend;
  tBTA_FM_VSC_MSG vsc;
};

struct tBTA_FM_VCMD_ENTRY {
  uint8_t data[4];
  uint8_t reg;
  uint8_t chk_type;
};

struct tBTA_FM_AF_CB {
  uint8_t fail_code;
  uint16_t pi_code;
  uint16_t num_af;
  uint8_t af_type[BTA_RDS_MAX_AF];
  uint16_t af_freq[BTA_RDS_MAX_AF];
  uint16_t last_unsorted;
  uint16_t last_oshi_idx;
  uint16_t last_rssi_idx;
  uint32_t filtered_rssi;
  uint32_t filtered_snr;
  uint8_t snr_valid;
  uint8_t rssi_thresh;
  uint8_t snr_thresh;
  uint8_t low_cnt;
  uint8_t jump_state;
  uint8_t snr_tolerance;
  uint32_t scale_filtered_ber;
  timer_list_ent ber_timer;
};

struct tBTA_FM_CB {
  tBTA_FM_AF_CB af_cb;
  uint8_t blend_mute[8];
  uint16_t cur_freq;
  uint8_t features;
  tBTA_FM_CBACK p_cback;
  uint8_t state;
  uint8_t status;
  uint8_t app_id;
  uint8_t pending_evt;
  uint8_t rssi;
  uint8_t pcm_reg;
  uint16_t aud_ctl;
  uint8_t maint;
  uint8_t enabled;
  uint16_t chip_ver;
  uint8_t op_flags;
  uint8_t region;
  uint16_t int_mask;
  uint8_t rds_mode;
  uint8_t rds_sch;
  uint8_t rds_cond_type;
  uint8_t rds_cond_val;
  // Search state.
  uint8_t sch_mode;
  uint8_t sch_method;
  uint8_t abort;
  uint8_t step_code;
  uint8_t step_state;
  uint16_t first_freq;
  uint16_t grid_freq;
  uint16_t off_freq;
  uint16_t sch_freq;
  uint8_t sch_status;
  uint8_t sch_rssi;
  uint16_t offset_freq;
  uint8_t combo_sch;
  uint16_t combo_start;
  uint16_t combo_end;
  uint8_t multi;
  uint8_t rssi_thresh;
  uint8_t snr_crit;
  uint8_t cos_crit;
  uint8_t cos_set;
  uint8_t nfloor;
  uint8_t last_snr;
  // Vendor-command ring.
  tBTA_FM_VCMD_ENTRY vcmd[BTA_FM_VCMD_SLOTS];
  uint8_t tail;
  uint8_t head;
  uint8_t next;
  // Queued request, aligned as a message so that it can be read as one.
  alignas(tBTA_FM_MSG) uint8_t q_msg[BTA_FM_MSG_MAX];
  uint8_t q_flag;
  uint8_t aud_mode;
  uint8_t stereo;
  uint8_t aud_path;
  uint16_t volume;
  timer_list_ent op_timer;
  timer_list_ent maint_timer;
  timer_list_ent rds_timer;
  uint8_t af_mute;
  // Set when a command of the running operation failed or could not be
  // sent: the operation's further commands are dropped and its completion
  // runs once the current event is handled.
  uint8_t vsc_failed;
  uint8_t cmpl_due;
  // The interrupt mask last given to the chip: only its flags are acted on
  // (the transmitter core raises the same interrupt event).
  uint16_t armed_mask;
  // Where a seek began, and whether it has wrapped at a band edge (1) or
  // come round past its beginning (2): a seek whose criteria no station
  // meets ends there instead of going round the band for ever.
  uint16_t sch_origin;
  uint8_t sch_wrapped;
};

extern tBTA_FM_CB bta_fm_cb;

// Alternate-frequency margin counters.
extern uint16_t AF_MARGIN_CNT;
extern uint16_t AF_MARGIN_CNT_1ST_FAIL;
extern uint16_t AF_MARGIN_CNT_2ND_FAIL;
extern uint8_t af_margin;
extern uint16_t af_margin_counter;
extern uint16_t af_fail_counter;
extern uint8_t af_margin_disable_inAFFailure;

using tBTA_FM_ACTION = void (*)(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data);

// Frame (bta_fm_main.cpp).
BOOLEAN bta_fm_hdl_event(BT_HDR* p_msg);
void bta_fm_sm_execute(tBTA_FM_CB* p_cb, uint16_t event, tBTA_FM_MSG* p_data);
void bta_fm_post_msg(uint16_t event, const void* p_msg = nullptr, uint16_t len = 0);
// Marks the pending operation finished and posts its completion.
void bta_fm_report_now(tBTA_FM_CB* p_cb);
void bta_fm_start_op_timer(tBTA_FM_CB* p_cb, uint16_t event, uint32_t ms);
void bta_fm_stop_timer(timer_list_ent* p_tle);
void bta_fm_start_timer(timer_list_ent* p_tle, uint16_t event, uint32_t ms);
bool bta_fm_timer_running(const timer_list_ent* p_tle);
uint16_t bta_fm_to_reg(uint16_t freq_10khz);
uint16_t bta_fm_from_reg(uint16_t reg);
const char* bta_fm_evt_code(uint16_t event);
const char* bta_fm_state_code(uint8_t state);

// Chip access (bta_fm_vsc.cpp).
void bta_fm_vnd_cmd_write_1b(uint8_t reg, uint8_t value, uint8_t flags);
void bta_fm_vnd_cmd_write_2b(uint8_t reg, uint16_t value, uint8_t flags);
void bta_fm_write_search_boundary(uint16_t high, uint16_t low, uint8_t flags);
void bta_fm_write_blend_mute(uint8_t flags);
void bta_fm_vnd_cmd_read(uint8_t reg, uint8_t flags, uint8_t count);
void bta_fm_set_mask(uint16_t mask, uint8_t flags, uint16_t timeout_event, uint32_t timeout_ms);
// Gives the chip the standing interrupt mask again (the RDS waterline while
// RDS is on) once a tune, search or jump that armed its own mask has ended.
void bta_fm_restore_mask(tBTA_FM_CB* p_cb);
bool bta_fm_vcmd_empty();
bool bta_fm_vcmd_no_pending();
void bta_fm_rcv_intrp_cback(uint8_t len, const uint8_t* p);
// Runs a completion that could not be posted (no buffer) once the current
// event is handled.
void bta_fm_run_due_cmpl(tBTA_FM_CB* p_cb);
const char* bta_fm_dbg_reg_code(uint8_t reg);

// Actions.
void bta_fm_enable(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_disable(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_scan_freq(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_tune_freq(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_abort(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_read_rds(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_vsc_cmpl(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_disable_cmpl(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_set_rds_mode(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_set_aud_mode(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_set_audio_path(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_update_aud_data(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_flag_tout(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_live_update(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_int_cmpl(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_set_deemphasis(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_q_evt(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_next_inq(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_cur_freq(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_check_rds(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_mute_aud(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_find_af(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_af_jump(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_jump_cmpl(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_af_abort(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_set_step(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_api_enable(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_init_delay(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_set_region(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_do_nfe(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_chg_rds_type(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_proc_vse(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_proc_vsc(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_cfg_blend_mute(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_volume_ctrl(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_notify(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_restart_rds_read_timer(tBTA_FM_CB*, tBTA_FM_MSG*);

// Shared helpers of the actions.
void bta_fm_sch_tune_op(tBTA_FM_CB* p_cb, uint8_t command, uint16_t freq);
uint8_t bta_fm_cal_thresh(uint8_t thresh, uint8_t nfloor, uint8_t audio_mode);
void bta_fm_update_maint(tBTA_FM_CB* p_cb, bool write_mask);
void bta_fm_aud_data_report(tBTA_FM_CB* p_cb);
void bta_fm_decode_station(tBTA_FM_CB* p_cb, const uint8_t* p, uint16_t len);
// Reporting of pending operations 3, 4, 17 and 18 (bta_fm_act.cpp).
bool bta_fm_int_cmpl_search(tBTA_FM_CB* p_cb, uint8_t pending, tBTA_FM_EVT_DATA* p_rec);
void bta_fm_reset_af_filters(tBTA_FM_CB* p_cb);
// Alternate frequencies (bta_fm_af.cpp).
void bta_fm_af_switch(tBTA_FM_CB* p_cb, bool on, const tBTA_FM_AF_PARAM* p_param);
bool bta_fm_af_jump_decision(tBTA_FM_CB* p_cb, uint8_t rssi, uint8_t snr);
bool bta_fm_filter_signal(tBTA_FM_CB* p_cb, uint8_t rssi, uint8_t snr);
void bta_fm_af_ber_filter(tBTA_FM_CB* p_cb, const uint8_t* p, uint16_t len);
// Noise floor (bta_fm_nfe.cpp).
uint8_t bta_fm_start_nfe(const uint8_t* p_samples, uint16_t count);
void bta_fm_nfe_samples(tBTA_FM_CB* p_cb, const uint8_t* p, uint16_t len);
