// FM transmitter module internals: messages, control block, registers and
// the actions of the state machine. Everything here runs in the stack task.
#pragma once

#include <cstdint>

#include "app/fmtx/bta_fmtx_api.h"
#include "kernel/gki.h"

inline constexpr uint16_t FMTX_VSC_I2C = 0xFC82;

// Internal events.
inline constexpr uint16_t BTA_FMTX_INT_ENABLE_EVT = BTA_FMTX_API_ENABLE_EVT | 0x0D;
inline constexpr uint16_t BTA_FMTX_VSC_CMPL_EVT = BTA_FMTX_API_ENABLE_EVT | 0x0E;
inline constexpr uint16_t BTA_FMTX_INT_CMPL_EVT = BTA_FMTX_API_ENABLE_EVT | 0x0F;
inline constexpr uint16_t BTA_FMTX_INT_DISABLE = BTA_FMTX_API_ENABLE_EVT | 0x10;
inline constexpr uint16_t BTA_FMTX_FLAG_TOUT_EVT = BTA_FMTX_API_ENABLE_EVT | 0x11;
inline constexpr uint16_t BTA_FMTX_INTP_EVT = BTA_FMTX_API_ENABLE_EVT | 0x12;
inline constexpr uint16_t BTA_FMTX_NOTF_TOUT_EVT = BTA_FMTX_API_ENABLE_EVT | 0x13;
inline constexpr uint16_t BTA_FMTX_ENABLE_TOUT_EVT = BTA_FMTX_API_ENABLE_EVT | 0x14;
inline constexpr uint16_t BTA_FMTX_SCAN_INTP_EVT = BTA_FMTX_API_ENABLE_EVT | 0x15;
inline constexpr uint16_t BTA_FMTX_INT_SCAN_EVT = BTA_FMTX_API_ENABLE_EVT | 0x16;
inline constexpr uint16_t BTA_FMTX_AUD_DETECT_EVT = BTA_FMTX_API_ENABLE_EVT | 0x17;
inline constexpr uint8_t BTA_FMTX_MAX_EVT = 0x18;

// States.
inline constexpr uint8_t BTA_FMTX_IDLE_ST = 0;
inline constexpr uint8_t BTA_FMTX_ACTIVE_ST = 1;
inline constexpr uint8_t BTA_FMTX_TXPG_ST = 2;
inline constexpr uint8_t BTA_FMTX_QUEUE_ST = 3;
inline constexpr uint8_t BTA_FMTX_NUM_STATES = 4;

// pending_op: bits 0-3 the callback event, bits 4-6 a sub-type, bit 7 complete.
inline constexpr uint8_t BTA_FMTX_OP_NONE = 0xFF;
inline constexpr uint8_t BTA_FMTX_OP_DONE = 0x80;

// Registers (vendor command 0xFC82 addresses).
inline constexpr uint8_t I2C_FMTX_REG_MUTE = 0x63;
inline constexpr uint8_t I2C_FMTX_REG_CHNL_SET = 0x6B;
inline constexpr uint8_t I2C_FMTX_REG_CHNL_BW_SET = 0x6D;
inline constexpr uint8_t I2C_FMTX_REG_REF_SET = 0x70;
inline constexpr uint8_t I2C_FMTX_REG_LOCK_GET = 0x71;
inline constexpr uint8_t I2C_FMTX_REG_PA_CTRL = 0x72;
inline constexpr uint8_t I2C_FMTX_REG_DEV_SET = 0x74;
inline constexpr uint8_t I2C_FMTX_REG_CHIRP_CTRL = 0x75;
inline constexpr uint8_t I2C_FMTX_SCAN_START = 0x77;
inline constexpr uint8_t I2C_FMTX_SCAN_END = 0x79;
inline constexpr uint8_t I2C_FMTX_REG_RDS_DATA = 0x80;
inline constexpr uint8_t I2C_FMTX_REG_MPX_LMT = 0x97;
inline constexpr uint8_t I2C_FMTX_REG_CTRL_SET = 0xA3;
inline constexpr uint8_t I2C_FMTX_REG_PI_SET = 0xA4;
inline constexpr uint8_t I2C_FMTX_REG_RDS_TYPE = 0xA6;
inline constexpr uint8_t I2C_FMTX_REG_AF = 0xA8;
inline constexpr uint8_t I2C_FMTX_REG_DISP_SIZE = 0xA9;
inline constexpr uint8_t I2C_FMTX_REG_RDS_MODE = 0xAA;
inline constexpr uint8_t I2C_FM_REG_PAGE_CXT = 0xAB;
inline constexpr uint8_t I2C_FMTX_REG_SCRL_RATE = 0xAD;
inline constexpr uint8_t I2C_FMTX_REG_TOGL_AB = 0xAF;
inline constexpr uint8_t I2C_FMTX_REG_RDS_RPTR = 0xB0;
inline constexpr uint8_t I2C_FMTX_REG_RDS_COMIT = 0xB1;
inline constexpr uint8_t I2C_FMTX_REG_IRQ_MASK = 0xBB;
inline constexpr uint8_t I2C_FMTX_REG_IRQ_FLAG = 0xBF;
inline constexpr uint8_t I2C_FMTX_REG_RDS_WLINE = 0xC9;
inline constexpr uint8_t I2C_FMTX_REG_RSSI_ALT = 0xD0;
inline constexpr uint8_t I2C_FMTX_REG_PS_MODE = 0xD2;
inline constexpr uint8_t I2C_FMTX_REG_SETUP_D3 = 0xD3;
inline constexpr uint8_t I2C_FMTX_REG_SETUP_D4 = 0xD4;
inline constexpr uint8_t I2C_FMTX_REG_SETUP_D5 = 0xD5;
inline constexpr uint8_t I2C_FMTX_REG_AUD_DET = 0xD7;
inline constexpr uint8_t I2C_FMTX_REG_CHIRP_COEF0 = 0x4F;
inline constexpr uint8_t I2C_FM_REG_PRESET_STA = 0xFF;

// Interrupt bits.
inline constexpr uint16_t FMTX_IRQ_CHNL_SET = 0x0008;
inline constexpr uint16_t FMTX_IRQ_AUD_DETECT = 0x0010;
inline constexpr uint16_t FMTX_IRQ_SCAN_DONE = 0x0020;
inline constexpr uint16_t FMTX_IRQ_RDS_DONE = 0x0100;
inline constexpr uint32_t BTA_FMTX_FLAG_TOUT_MS = 10000;

inline constexpr uint16_t BTA_FMTX_SCAN_WIDTH_NARROW = 14;
inline constexpr uint16_t BTA_FMTX_SCAN_WIDTH_WIDE = 242;
inline constexpr uint8_t BTA_FMTX_PRESET_LEN = 242;
inline constexpr uint8_t BTA_FMTX_VSC_MAX_DATA = 253;

// Constant configuration.
struct tBTA_FMTX_CFG {
  uint32_t enable_delay_ms;
  uint32_t notif_period_ms;
  uint32_t scan_pause_ms;
  uint8_t dflt_region;
  const uint8_t* p_chip_regs;  // 5 bytes written at enable, or none
  uint16_t dflt_pi;
  uint8_t dflt_pty;
};
extern tBTA_FMTX_CFG* p_bta_fmtx_cfg;

inline constexpr uint16_t BTA_FMTX_LOW_BOUND[2] = {8750, 7600};
inline constexpr uint16_t BTA_FMTX_HIGH_BOUND[2] = {10800, 9000};
inline constexpr uint8_t BTA_FMTX_BW[3] = {5, 10, 20};

// Request messages.
struct tBTA_FMTX_API_ENABLE {
  BT_HDR hdr;
  tBTA_FMTX_CBACK p_cback;
};
struct tBTA_FMTX_API_U8 {
  BT_HDR hdr;
  uint8_t v1;
  uint8_t v2;
};
struct tBTA_FMTX_API_FREQ {
  BT_HDR hdr;
  uint16_t freq;
};
struct tBTA_FMTX_API_RDS_INIT {
  BT_HDR hdr;
  uint8_t mode;
  const tBTA_FMTX_RDS_PARAMS* p_params;  // into this buffer, or null
  tBTA_FMTX_RDS_PARAMS params;
};
struct tBTA_FMTX_API_RDS_UPD {
  BT_HDR hdr;
  uint8_t type;
  uint8_t data[BTA_FMTX_UPD_DATA_LEN];
};
struct tBTA_FMTX_API_RDS_RAW {
  BT_HDR hdr;
  uint16_t len;
  const uint8_t* p_data;  // into this buffer, or null
  // the data follow
};
struct tBTA_FMTX_API_CHIRP {
  BT_HDR hdr;
  uint8_t mode;
  const uint8_t* p_coef;  // into this buffer, or null
  uint8_t coef[16];
};
static_assert(sizeof(tBTA_FMTX_API_RDS_UPD) <= 76, "update message fits 76 bytes");
static_assert(sizeof(tBTA_FMTX_API_CHIRP) <= 40, "chirp message is small");

union tBTA_FMTX_MSG {
  BT_HDR hdr;
  tBTA_FMTX_API_ENABLE enable;
  tBTA_FMTX_API_U8 u8;
  tBTA_FMTX_API_FREQ freq;
  tBTA_FMTX_API_RDS_INIT rds_init;
  tBTA_FMTX_API_RDS_UPD rds_upd;
  tBTA_FMTX_API_RDS_RAW raw;
  tBTA_FMTX_API_CHIRP chirp;
};

struct tBTA_FMTX_CB {
  timer_list_ent flag_timer;
  // The enable delay has a timer of its own: the flag timer is stopped by
  // this core's interrupts, which come while the receiver core also raises
  // the shared interrupt event.
  timer_list_ent enable_timer;
  timer_list_ent notif_timer;
  timer_list_ent scan_timer;
  BT_HDR* p_queued;  // the one event held back: the request's own buffer, with its data, or none
  tBTA_FMTX_CHNL* p_chnl_list;
  uint16_t cur_freq;
  uint16_t disable_evt;
  uint16_t chnl;
  uint16_t scan_start, scan_end;
  uint8_t scan_active;
  uint16_t scan_width;
  uint8_t state;
  uint8_t bw_idx;
  uint8_t rds_mode;
  uint8_t enabled;
  uint8_t status;
  uint8_t cmd_cnt;
  uint8_t pending_op;
  uint8_t region;
  uint8_t preemph;
  uint8_t aud_mode;
  uint8_t ctrl;
  uint8_t pa;
  uint8_t rssi;
  uint8_t irq_flags;
  uint8_t num_chnl;
  uint8_t rds_type;
  uint8_t notif_mask;
  uint8_t aud_det;
  uint16_t irq_mask;  // the interrupt mask last armed: only its flags are acted on
};
extern tBTA_FMTX_CB bta_fmtx_cb;
extern tBTA_FMTX_CB* bta_fmtx_init_fm_cb;
// Held apart from the block that enable and disable completion clear.
extern tBTA_FMTX_CBACK bta_fmtx_p_cback;

using tBTA_FMTX_ACTION = void (*)(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data);

BOOLEAN bta_fmtx_hdl_event(BT_HDR* p_msg);
void bta_fmtx_sm_execute(tBTA_FMTX_CB* p_cb, uint16_t event, tBTA_FMTX_MSG* p_data);
void bta_fmtx_post(uint16_t event);

// Register commands: write a value (1 or 2 bytes, or a block) or read count bytes.
void bta_fmtx_write8(uint8_t reg, uint8_t v);
void bta_fmtx_write16(uint8_t reg, uint16_t v);
void bta_fmtx_write_block(uint8_t reg, const uint8_t* p, uint8_t len);
void bta_fmtx_read(uint8_t reg, uint8_t count);
// Marks the operation complete once its register commands are back (at
// once when every one of them was refused).
void bta_fmtx_mark_done(tBTA_FMTX_CB* p_cb);
void bta_fmtx_arm_intr(tBTA_FMTX_CB* p_cb, uint16_t mask, bool immediate);
void bta_fmtx_report(tBTA_FMTX_CB* p_cb);
const char* bta_fmtx_dbg_reg_code(uint8_t reg);
uint16_t bta_fmtx_step(const tBTA_FMTX_CB* p_cb);
uint16_t bta_fmtx_low(const tBTA_FMTX_CB* p_cb);
uint16_t bta_fmtx_high(const tBTA_FMTX_CB* p_cb);
void bta_fmtx_rank(tBTA_FMTX_CB* p_cb, const uint8_t* d, uint16_t n);
void bta_fmtx_bchnl_cback(tBTA_FMTX_CB* p_cb);

// Actions (in the order of the action table).
void bta_fmtx_api_enable(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_enable(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_disable(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_vsc_cmpl(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_int_cmpl(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_disable_cmpl(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_q_evt(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_flag_tout(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_proc_intp(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_set_freq(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_do_cfg(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_rds_init(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_rds_upd(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_mute_act(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_sch_chnl(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_power(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_get_intf(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_raw_data(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_enable_cont(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_next_inq(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_intf_notif(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_read_rssi(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_scan_timer(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_abort(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_chirp(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_aud_detect(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
void bta_fmtx_api_ignored(tBTA_FMTX_CB*, tBTA_FMTX_MSG*);
