// FM transmitter module frame: the four-state table-driven machine, the
// register-command layer over vendor command 0xFC82 with its completion
// count, the chip interrupt path, operation completion and reporting,
// enable and disable.
#include <array>
#include <cstring>

#include "app/fmtx/bta_fmtx_int.h"
#include "kernel/byte_stream.h"
#include "main/trace.h"
#include "stack/btm/btm_api.h"
#include "stack/btm/btm_dev.h"

// Requests, timer expiries and chip events arrive as messages, and a table picks an action and
// next state for each. An action records its operation in pending_op and sends register commands,
// which are counted out and counted back in. When the count returns to zero a completion event is
// posted; if the operation is also marked done, a second event reports it to the application and
// returns the machine to ACTIVE. A request held in QUEUE is then sent again. The single control
// block is shared by these steps without a lock, since they run in one task.
tBTA_FMTX_CB bta_fmtx_cb;
// Hand-over slot between enable and the hardware callback: non-null while power-on is awaited, and
// cleared when the callback takes it.
tBTA_FMTX_CB* bta_fmtx_init_fm_cb;
void bta_fmtx_i2c_cback_fn(tBTM_VSC_CMPL* p);
tBTA_FMTX_CBACK bta_fmtx_p_cback;

namespace {

constexpr tBTA_FMTX_CFG bta_fmtx_cfg_default = {2000, 5000, 1000, 0, nullptr, 0x0001, 0};
// A writable copy of the defaults, reached through p_bta_fmtx_cfg, so values can be changed at run
// time. The defaults wait 2000 ms after power-on and select region 0 with no chip registers.
tBTA_FMTX_CFG bta_fmtx_cfg = bta_fmtx_cfg_default;

// These values index bta_fmtx_action, so both lists must keep the same order. The assertion below
// compares just their lengths and would not notice two swapped entries.
enum : uint8_t {
  A_API_ENABLE, A_ENABLE, A_DISABLE, A_VSC_CMPL, A_INT_CMPL, A_DISABLE_CMPL, A_Q_EVT, A_FLAG_TOUT, A_PROC_INTP,
  A_SET_FREQ, A_DO_CFG, A_RDS_INIT, A_RDS_UPD, A_MUTE, A_SCH_CHNL, A_POWER, A_GET_INTF, A_RAW_DATA, A_ENABLE_CONT,
  A_NEXT_INQ, A_INTF_NOTIF, A_READ_RSSI, A_SCAN_TIMER, A_ABORT, A_CHIRP, A_AUD_DETECT, A_IGNORE
};

constexpr tBTA_FMTX_ACTION bta_fmtx_action[] = {
    bta_fmtx_api_enable, bta_fmtx_enable,      bta_fmtx_disable,    bta_fmtx_vsc_cmpl,    bta_fmtx_int_cmpl,
    bta_fmtx_disable_cmpl, bta_fmtx_q_evt,     bta_fmtx_flag_tout,  bta_fmtx_proc_intp,   bta_fmtx_set_freq,
    bta_fmtx_do_cfg,     bta_fmtx_rds_init,    bta_fmtx_rds_upd,    bta_fmtx_mute_act,    bta_fmtx_sch_chnl,
    bta_fmtx_power,      bta_fmtx_get_intf,    bta_fmtx_raw_data,   bta_fmtx_enable_cont, bta_fmtx_next_inq,
    bta_fmtx_intf_notif, bta_fmtx_read_rssi,   bta_fmtx_scan_timer, bta_fmtx_abort,       bta_fmtx_chirp,
    bta_fmtx_aud_detect, bta_fmtx_api_ignored,
};
static_assert(sizeof(bta_fmtx_action) / sizeof(bta_fmtx_action[0]) == A_IGNORE + 1, "one function per action");

// One cell of the machine: action and next state; kDrop drops the event.
struct tBTA_FMTX_CELL {
  uint8_t action;
  // Stored before the action runs, so an action sees the new state and may overwrite it.
  uint8_t next;
};
constexpr uint8_t kDrop = 0xFF;
// The next state here has no effect: a dropped event returns before the state is written.
constexpr tBTA_FMTX_CELL D = {kDrop, 0};
// Short names for the table's next states. For example, SET_FREQ in TXPG is held and moves to
// QUEUE; INT_CMPL there finishes the running operation, moves to ACTIVE and sends the held request
// again.
constexpr uint8_t IDL = BTA_FMTX_IDLE_ST, ACT = BTA_FMTX_ACTIVE_ST, TXP = BTA_FMTX_TXPG_ST, QUE = BTA_FMTX_QUEUE_ST;

// Rows by event (low byte), columns IDLE, ACTIVE, TXPG, QUEUE. A raw block
// in QUEUE and a chirp while busy are answered busy like the other
// requests that cannot wait, rather than dropped without an answer.
constexpr tBTA_FMTX_CELL kMachine[BTA_FMTX_MAX_EVT][BTA_FMTX_NUM_STATES] = {
    /* API_ENABLE   */ {{A_API_ENABLE, ACT}, {A_IGNORE, ACT}, {A_IGNORE, TXP}, {A_IGNORE, QUE}},
    /* API_DISABLE  */ {D, {A_DISABLE, TXP}, {A_Q_EVT, QUE}, {A_Q_EVT, QUE}},
    /* API_PWR      */ {D, {A_POWER, TXP}, {A_IGNORE, TXP}, {A_IGNORE, QUE}},
    /* API_SET_FREQ */ {D, {A_SET_FREQ, TXP}, {A_Q_EVT, QUE}, {A_IGNORE, QUE}},
    /* API_CFG      */ {D, {A_DO_CFG, TXP}, {A_IGNORE, TXP}, {A_IGNORE, QUE}},
    /* API_MUTE     */ {D, {A_MUTE, TXP}, {A_IGNORE, TXP}, {A_IGNORE, QUE}},
    /* API_INTF     */ {D, {A_GET_INTF, TXP}, {A_Q_EVT, QUE}, {A_IGNORE, QUE}},
    /* API_BCHNL    */ {D, {A_SCH_CHNL, TXP}, {A_Q_EVT, QUE}, {A_IGNORE, QUE}},
    /* API_RDS_INIT */ {D, {A_RDS_INIT, TXP}, {A_Q_EVT, QUE}, {A_IGNORE, QUE}},
    /* API_RDS_UPD  */ {D, {A_RDS_UPD, TXP}, {A_IGNORE, TXP}, {A_IGNORE, QUE}},
    /* API_RDS_RAW  */ {D, {A_RAW_DATA, TXP}, {A_Q_EVT, QUE}, {A_IGNORE, QUE}},
    /* API_ABORT    */ {D, {A_ABORT, ACT}, {A_ABORT, TXP}, {A_ABORT, QUE}},
    /* API_CHIRP    */ {D, {A_CHIRP, TXP}, {A_IGNORE, TXP}, {A_IGNORE, QUE}},
    /* INT_ENABLE   */ {D, {A_ENABLE, TXP}, D, D},
    /* VSC_CMPL     */ {D, D, {A_VSC_CMPL, TXP}, {A_VSC_CMPL, QUE}},
    /* INT_CMPL     */ {D, D, {A_INT_CMPL, ACT}, {A_NEXT_INQ, ACT}},
    /* INT_DISABLE  */ {D, {A_DISABLE_CMPL, IDL}, D, D},
    /* FLAG_TOUT    */ {D, D, {A_FLAG_TOUT, TXP}, {A_FLAG_TOUT, QUE}},
    /* INTP         */ {D, D, {A_PROC_INTP, TXP}, {A_PROC_INTP, QUE}},
    /* NOTF_TOUT    */ {D, {A_INTF_NOTIF, TXP}, {A_Q_EVT, QUE}, {A_GET_INTF, QUE}},
    /* ENABLE_TOUT  */ {D, D, {A_ENABLE_CONT, TXP}, D},
    /* SCAN_INTP    */ {D, D, {A_READ_RSSI, TXP}, {A_READ_RSSI, QUE}},
    /* INT_SCAN     */ {D, {A_SCH_CHNL, TXP}, {A_Q_EVT, QUE}, {A_SCAN_TIMER, QUE}},
    /* AUD_DETECT   */ {D, {A_AUD_DETECT, TXP}, D, D},
};

constexpr const char* kStateNames[BTA_FMTX_NUM_STATES] = {"BTA_FMTX_IDLE_ST", "BTA_FMTX_ACTIVE_ST",
                                                          "BTA_FMTX_TXPG_ST", "BTA_FMTX_QUEUE_ST"};
// Indexed by the low byte of the event, so the order must follow the event constants: 0x2003 gives
// entry 3, the set-frequency request.
constexpr const char* kEvtNames[BTA_FMTX_MAX_EVT] = {
    "BTA_FMTX_API_ENABLE_EVT", "BTA_FMTX_API_DISABLE_EVT", "BTA_FMTX_API_PWR_EVT", "BTA_FMTX_API_SET_FREQ_EVT",
    "BTA_FMTX_API_CFG_EVT", "BTA_FMTX_API_MUTE_EVT", "BTA_FMTX_API_INTF_EVT", "BTA_FMTX_API_BCHNL_EVT",
    "BTA_FMTX_API_RDS_INIT_EVT", "BTA_FMTX_API_RDS_UPD_EVT", "BTA_FMTX_API_RDS_RAW_EVT", "BTA_FMTX_API_ABORT_EVT",
    "BTA_FMTX_API_CHIRP_EVT", "BTA_FMTX_INT_ENABLE_EVT", "BTA_FMTX_VSC_CMPL_EVT", "BTA_FMTX_INT_CMPL_EVT",
    "BTA_FMTX_INT_DISABLE", "BTA_FMTX_FLAG_TOUT_EVT", "BTA_FMTX_INTP_EVT", "BTA_FMTX_NOTF_TOUT_EVT",
    "BTA_FMTX_ENABLE_TOUT_EVT", "BTA_FMTX_SCAN_INTP_EVT", "BTA_FMTX_INT_SCAN_EVT", "BTA_FMTX_AUD_DETECT_EVT",
};
const char* state_code(uint8_t st) { return st < BTA_FMTX_NUM_STATES ? kStateNames[st] : "unknown FM state code"; }
const char* evt_code(uint16_t ev) {
  const uint8_t e = ev & 0xFF;
  return e < BTA_FMTX_MAX_EVT ? kEvtNames[e] : "unknown FM event code";
}

struct tREG_NAME {
  uint8_t reg;
  const char* name;
};
// Used for trace text alone. A register without an entry still works and is logged as unknown.
constexpr tREG_NAME kRegNames[] = {
    {I2C_FMTX_REG_MUTE, "I2C_FMTX_REG_MUTE"},           {I2C_FMTX_REG_CHNL_SET, "I2C_FMTX_REG_CHNL_SET"},
    {I2C_FMTX_REG_CHNL_BW_SET, "I2C_FMTX_REG_CHNL_BW_SET"}, {I2C_FMTX_REG_REF_SET, "I2C_FMTX_REG_REF_SET"},
    {I2C_FMTX_REG_LOCK_GET, "I2C_FMTX_REG_LOCK_GET"},   {I2C_FMTX_REG_PA_CTRL, "I2C_FMTX_REG_PA_CTRL"},
    {I2C_FMTX_REG_DEV_SET, "I2C_FMTX_REG_DEV_SET"},     {I2C_FMTX_SCAN_START, "I2C_FMTX_SCAN_START"},
    {I2C_FMTX_SCAN_END, "I2C_FMTX_SCAN_END"},           {I2C_FMTX_REG_RDS_DATA, "I2C_FMTX_REG_RDS_DATA"},
    {I2C_FMTX_REG_MPX_LMT, "I2C_FMTX_REG_MPX_LMT"},     {I2C_FMTX_REG_CTRL_SET, "I2C_FMTX_REG_CTRL_SET"},
    {I2C_FMTX_REG_PI_SET, "I2C_FMTX_REG_PI_SET"},       {I2C_FMTX_REG_RDS_TYPE, "I2C_FMTX_REG_RDS_TYPE"},
    {I2C_FMTX_REG_AF, "I2C_FMTX_REG_AF"},               {I2C_FMTX_REG_DISP_SIZE, "I2C_FMTX_REG_DISP_SIZE"},
    {I2C_FMTX_REG_RDS_MODE, "I2C_FMTX_REG_RDS_MODE"},   {I2C_FM_REG_PAGE_CXT, "I2C_FM_REG_PAGE_CXT"},
    {I2C_FMTX_REG_SCRL_RATE, "I2C_FMTX_REG_SCRL_RATE"}, {I2C_FMTX_REG_TOGL_AB, "I2C_FMTX_REG_TOGL_AB"},
    {I2C_FMTX_REG_RDS_RPTR, "I2C_FMTX_REG_RDS_RPTR"},   {I2C_FMTX_REG_RDS_COMIT, "I2C_FMTX_REG_RDS_COMIT"},
    {I2C_FMTX_REG_IRQ_MASK, "I2C_FMTX_REG_IRQ_MASK"},   {I2C_FMTX_REG_IRQ_FLAG, "I2C_FMTX_REG_IRQ_FLAG"},
    {I2C_FMTX_REG_RDS_WLINE, "I2C_FMTX_REG_RDS_WLINE"}, {I2C_FM_REG_PRESET_STA, "I2C_FM_REG_PRESET_STA"},
};

// Sends one register command; a command the device manager refuses is not
// counted, and completes the operation with status 2 (no completion will
// ever come for it).
void bta_fmtx_send(uint8_t reg, uint8_t read, const uint8_t* data, uint8_t len) {
  tBTA_FMTX_CB* p_cb = &bta_fmtx_cb;
  // The command is the register, a read flag and the data; for a read the data is one byte holding
  // the count. Callers keep len at 253 or less, so that 2 + len fits the 8-bit length passed
  // below.
  auto* p = static_cast<uint8_t*>(GKI_getbuf(static_cast<uint16_t>(2 + len)));
  if (p == nullptr) {
    APPL_TRACE_ERROR("bta_fmtx: no buffer for [%s]", bta_fmtx_dbg_reg_code(reg));
    return;
  }
  zml::ByteWriter w(p, static_cast<size_t>(2 + len));
  w.u8(reg);
  w.u8(read);
  if (len) w.bytes(data, len);
  APPL_TRACE_DEBUG("%s i2c = [%s] length =%d", read ? "read" : "write", bta_fmtx_dbg_reg_code(reg), len);
  const uint8_t r = BTM_VendorSpecificCommand(FMTX_VSC_I2C, static_cast<uint8_t>(2 + len), p, bta_fmtx_i2c_cback_fn);
  GKI_freebuf(p);
  if (r == BTM_CMD_STARTED || r == BTM_SUCCESS) {
    // Must pair with the decrement in the completion callback: counting a refused command would
    // keep the count above zero and the operation would never finish.
    ++p_cb->cmd_cnt;
    return;
  }
  APPL_TRACE_ERROR("bta_fmtx: [%s] refused by the device manager (%d)", bta_fmtx_dbg_reg_code(reg), r);
  // Raises the status but never lowers it, so an earlier time-out (4) is not replaced by a
  // register failure (2).
  if (p_cb->status < BTA_FMTX_VSC_FAIL) p_cb->status = BTA_FMTX_VSC_FAIL;
  // The operation ends here without its interrupt, so the flag timer must not fire for it later.
  if (p_cb->pending_op != BTA_FMTX_OP_NONE) {
    bta_sys_stop_timer(&p_cb->flag_timer);
    p_cb->pending_op |= BTA_FMTX_OP_DONE;
  }
  // With commands still outstanding, the last of their completions posts this event instead.
  if (p_cb->cmd_cnt == 0) bta_fmtx_post(BTA_FMTX_VSC_CMPL_EVT);
}

// The interrupt-flag value: stale flags are ignored, else the events it
// raises are posted. TRUE when an event was posted.
bool bta_fmtx_flag_value(tBTA_FMTX_CB* p_cb, uint16_t v) {
  // Bit 0 is set by bta_fmtx_arm_intr just before it reads the flags. The first reply after arming
  // therefore holds old flags and is thrown away.
  if (p_cb->irq_flags & 1) {
    p_cb->irq_flags &= static_cast<uint8_t>(~1);
    return false;
  }
  // The flag register holds what the core raised, armed or not; the
  // shared interrupt event may also be the receiver core's.
  v = static_cast<uint16_t>(v & p_cb->irq_mask);
  if (v == 0) return false;
  bta_sys_stop_timer(&p_cb->flag_timer);
  bool posted = false;
  // Audio detection alone (0x0010) posts two events. In ACTIVE the first is accepted and moves to
  // TXPG, where the second is then valid; in TXPG or QUEUE the first is dropped and the second
  // acts.
  if (v & FMTX_IRQ_AUD_DETECT) {
    bta_fmtx_post(BTA_FMTX_AUD_DETECT_EVT);
    posted = true;
  }
  // A finished scan takes precedence over the general interrupt event: 0x0028 posts the scan event
  // and not INTP.
  if (v & FMTX_IRQ_SCAN_DONE) {
    bta_fmtx_post(BTA_FMTX_SCAN_INTP_EVT);
    posted = true;
  } else if (v & (FMTX_IRQ_CHNL_SET | FMTX_IRQ_AUD_DETECT | FMTX_IRQ_RDS_DONE)) {
    bta_fmtx_post(BTA_FMTX_INTP_EVT);
    posted = true;
  }
  return posted;
}

// The vendor event says just that something was raised. The cause is known when the flag register
// read started here comes back and bta_fmtx_flag_value masks it.
void bta_fmtx_rcv_intrp_cback(uint8_t len, const uint8_t* p) {
  if (len < 1 || p == nullptr || p[0] != 8) return;
  bta_fmtx_read(I2C_FMTX_REG_IRQ_FLAG, 2);
}

void bta_fmtx_sys_hw_cback(uint8_t event) {
  if (event != BTA_SYS_HW_ON_EVT) {
    APPL_TRACE_DEBUG(" --- ignored event");
    return;
  }
  // Power-on is awaited once per enable, so the callback removes itself; disable completion
  // registers it again.
  bta_sys_hw_unregister(BTA_SYS_HW_FMTX);
  if (bta_fmtx_init_fm_cb == nullptr) {
    APPL_TRACE_ERROR(" bta_fmtx_enable_cback: ERROR, no bta_fm_init_fm_cb ");
    return;
  }
  tBTA_FMTX_CB* p_cb = bta_fmtx_init_fm_cb;
  bta_fmtx_init_fm_cb = nullptr;
  bta_fmtx_write8(I2C_FM_REG_PAGE_CXT, 1);
  // The page write above may complete before the delay ends. That does not finish the enable,
  // because pending_op has no done bit until bta_fmtx_enable_cont has run.
  bta_sys_start_timer(&p_cb->enable_timer, BTA_FMTX_ENABLE_TOUT_EVT, static_cast<int32_t>(p_bta_fmtx_cfg->enable_delay_ms));
}

// Asks the hardware manager to switch this module on or off, depending on the event.
void bta_fmtx_post_hw(uint16_t event) {
  auto* p = static_cast<tBTA_SYS_HW_MSG*>(GKI_getbuf(sizeof(tBTA_SYS_HW_MSG)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = event;
  p->hw_module = BTA_SYS_HW_FMTX;
  bta_sys_sendmsg(p);
}

// Zeroes the control block; the timers are stopped first so that no entry
// of the block stays on the timer list.
void bta_fmtx_clear_cb(tBTA_FMTX_CB* p_cb) {
  bta_sys_stop_timer(&p_cb->flag_timer);
  bta_sys_stop_timer(&p_cb->enable_timer);
  bta_sys_stop_timer(&p_cb->notif_timer);
  bta_sys_stop_timer(&p_cb->scan_timer);
  // The block owns both buffers, so they are released before the memset loses their pointers.
  if (p_cb->p_queued) GKI_freebuf(p_cb->p_queued);
  if (p_cb->p_chnl_list) GKI_freebuf(p_cb->p_chnl_list);
  std::memset(p_cb, 0, sizeof(*p_cb));
  // Zero would read as a pending enable, whose event number is 0, so the idle value must be set
  // explicitly.
  p_cb->pending_op = BTA_FMTX_OP_NONE;
}

bool g_keep_msg;  // the running action kept the message (queued it)

}  // namespace

tBTA_FMTX_CFG* p_bta_fmtx_cfg = &bta_fmtx_cfg;

const char* bta_fmtx_dbg_reg_code(uint8_t reg) {
  for (const auto& n : kRegNames)
    if (n.reg == reg) return n.name;
  APPL_TRACE_DEBUG("bta_fmtx_dbg_reg_code : unknown i2c addr %x", reg);
  return "??? Unknown register ???";
}

uint16_t bta_fmtx_low(const tBTA_FMTX_CB* p_cb) { return BTA_FMTX_LOW_BOUND[p_cb->region & 1]; }
uint16_t bta_fmtx_high(const tBTA_FMTX_CB* p_cb) { return BTA_FMTX_HIGH_BOUND[p_cb->region & 1]; }
// An index outside the table falls back to entry 1, a step of 10 units or 100 kHz.
uint16_t bta_fmtx_step(const tBTA_FMTX_CB* p_cb) { return BTA_FMTX_BW[p_cb->bw_idx < 3 ? p_cb->bw_idx : 1]; }

// Internal events go through the message queue rather than straight into the machine, so the
// running action finishes before the next one starts.
void bta_fmtx_post(uint16_t event) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p == nullptr) {
    APPL_TRACE_ERROR("bta_fmtx_post: no buffer for event 0x%04x", event);
    return;
  }
  std::memset(p, 0, sizeof(*p));
  p->event = event;
  bta_sys_sendmsg(p);
}

void bta_fmtx_write8(uint8_t reg, uint8_t v) { bta_fmtx_send(reg, 0, &v, 1); }
void bta_fmtx_write16(uint8_t reg, uint16_t v) {
  // Low byte first: mask 0x0100 is sent as 00 01.
  const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  bta_fmtx_send(reg, 0, b, 2);
}
void bta_fmtx_write_block(uint8_t reg, const uint8_t* p, uint8_t len) {
  // Longer blocks are cut to 253 bytes, which with the two leading bytes makes 255, the largest
  // 8-bit length.
  bta_fmtx_send(reg, 0, p, len > BTA_FMTX_VSC_MAX_DATA ? BTA_FMTX_VSC_MAX_DATA : len);
}
void bta_fmtx_read(uint8_t reg, uint8_t count) { bta_fmtx_send(reg, 1, &count, 1); }

// Call this after the operation's last register command. With nothing outstanding it posts the
// completion at once, so an earlier call could report before the work is sent.
void bta_fmtx_mark_done(tBTA_FMTX_CB* p_cb) {
  p_cb->pending_op |= BTA_FMTX_OP_DONE;
  if (p_cb->cmd_cnt == 0) bta_fmtx_post(BTA_FMTX_VSC_CMPL_EVT);
}

// Prepares for an interrupt: old flags are read away, then the chip mask is written. With
// immediate false the operation stays open until the interrupt or the 10-second timer; with
// immediate true it completes as soon as its register commands are back, and the interrupt may
// come at any later time.
void bta_fmtx_arm_intr(tBTA_FMTX_CB* p_cb, uint16_t mask, bool immediate) {
  p_cb->irq_flags |= 1;
  p_cb->irq_mask = mask;
  bta_fmtx_read(I2C_FMTX_REG_IRQ_FLAG, 2);
  bta_fmtx_write16(I2C_FMTX_REG_IRQ_MASK, mask);
  if (!immediate)
    bta_sys_start_timer(&p_cb->flag_timer, BTA_FMTX_FLAG_TOUT_EVT, static_cast<int32_t>(BTA_FMTX_FLAG_TOUT_MS));
  else
    p_cb->pending_op |= BTA_FMTX_OP_DONE;
}

// Completion of one register command, from the device manager in the stack task.
void bta_fmtx_i2c_cback_fn(tBTM_VSC_CMPL* p) {
  tBTA_FMTX_CB* p_cb = &bta_fmtx_cb;
  // The guard keeps an unexpected completion from wrapping the 8-bit count from 0 to 255.
  if (p_cb->cmd_cnt > 0) --p_cb->cmd_cnt;
  // A null event or buffer becomes a zero-length reader, and a reply without its three leading
  // bytes takes the failure path below.
  zml::ByteReader r(p ? p->p_param_buf : nullptr, p && p->p_param_buf ? p->param_len : 0);
  const uint8_t status = r.u8();
  const uint8_t reg = r.u8();
  const uint8_t read = r.u8();
  if (!r.ok() || status != 0) {
    APPL_TRACE_ERROR("VSC error code: %d", r.ok() ? status : 0xFF);
    if (p_cb->status < BTA_FMTX_VSC_FAIL) p_cb->status = BTA_FMTX_VSC_FAIL;
    // Failed commands must also reach this check, or an operation whose last command failed would
    // stay open.
    if (p_cb->cmd_cnt == 0) bta_fmtx_post(BTA_FMTX_VSC_CMPL_EVT);
    return;
  }
  if (read == 1) {
    const size_t n = r.remaining();
    const uint8_t* d = r.view(n);
    switch (reg) {
      case I2C_FMTX_REG_CHNL_SET:
        if (n >= 2) {
          p_cb->chnl = static_cast<uint16_t>(d[0] | d[1] << 8);
          // Channel numbers count steps from the band's lower edge. In region 0 with a step of 10,
          // channel 100 is 8750 + 100 * 10 = 9750, or 97.5 MHz.
          p_cb->cur_freq = static_cast<uint16_t>(bta_fmtx_low(p_cb) + p_cb->chnl * bta_fmtx_step(p_cb));
        }
        break;
      case I2C_FMTX_SCAN_START:
      case I2C_FMTX_REG_RSSI_ALT:
        if (n >= 1) {
          // Turns a negative two's-complement reading into its magnitude: 0xC4 is -60, its low
          // seven bits are 68, and 128 - 68 gives 60.
          p_cb->rssi = static_cast<uint8_t>(128 - (d[0] & 0x7F));
          APPL_TRACE_DEBUG("I2C_FMTX_SCAN_START:: RSSI = 0x%02x (2-compl), p_cb->rssi = %d", d[0], p_cb->rssi);
        }
        break;
      case I2C_FMTX_REG_CTRL_SET:
        if (n >= 1) {
          // Keeps the chip's bits 0x8D and takes the rest from the stored settings. With region 1,
          // the other settings zero and 0xFF read back, the result is 0x40 | 0x8D = 0xCD.
          p_cb->ctrl = static_cast<uint8_t>(p_cb->aud_mode | p_cb->preemph | (p_cb->region << 6) | (d[0] & 0x8D));
          bta_fmtx_write8(I2C_FMTX_REG_CTRL_SET, p_cb->ctrl);
          // The write just sent is counted, so the operation is reported after that write
          // completes, not on this read.
          p_cb->pending_op |= BTA_FMTX_OP_DONE;
        }
        break;
      case I2C_FMTX_REG_IRQ_FLAG:
        // When the flags posted an event, that event carries the operation on, so the count check
        // at the end is skipped.
        if (n >= 2 && bta_fmtx_flag_value(p_cb, static_cast<uint16_t>(d[0] | d[1] << 8))) return;
        break;
      case I2C_FMTX_REG_AUD_DET:
        if (n >= 1) p_cb->aud_det = d[0] & 3;
        break;
      case I2C_FM_REG_PRESET_STA:
        bta_fmtx_rank(p_cb, d, static_cast<uint16_t>(n));
        break;
      case I2C_FMTX_SCAN_END:
        break;
      default:
        APPL_TRACE_DEBUG("no checking for i2c [0x%02x]", reg);
    }
  }
  if (p_cb->cmd_cnt == 0) bta_fmtx_post(BTA_FMTX_VSC_CMPL_EVT);
}

// The return value decides who owns the message: TRUE lets the caller free it, FALSE means
// bta_fmtx_q_evt has stored the buffer.
BOOLEAN bta_fmtx_hdl_event(BT_HDR* p_msg) {
  g_keep_msg = false;
  bta_fmtx_sm_execute(&bta_fmtx_cb, p_msg->event, reinterpret_cast<tBTA_FMTX_MSG*>(p_msg));
  const bool keep = g_keep_msg;
  g_keep_msg = false;
  return keep ? FALSE : TRUE;
}

void bta_fmtx_sm_execute(tBTA_FMTX_CB* p_cb, uint16_t event, tBTA_FMTX_MSG* p_data) {
  const uint8_t e = event & 0xFF;
  // An out-of-range state is treated as IDLE, where the table drops everything but an enable
  // request.
  const uint8_t st = p_cb->state < BTA_FMTX_NUM_STATES ? p_cb->state : BTA_FMTX_IDLE_ST;
  APPL_TRACE_DEBUG("BTA_FM Event Handler: State 0x%02x [%s], Event [%s]", st, state_code(st), evt_code(event));
  if (e >= BTA_FMTX_MAX_EVT) return;
  const tBTA_FMTX_CELL c = kMachine[e][st];
  if (c.action == kDrop) return;
  APPL_TRACE_DEBUG("BTA FM FSM Debug: In State: %s - Event: %s - Local Event #%d\n", state_code(st), evt_code(event), e);
  // Written ahead of the action because bta_fmtx_api_enable re-enters this function and needs its
  // own state changes to stand.
  p_cb->state = c.next;
  if (c.next != st)
    APPL_TRACE_DEBUG("BTA_FM State Change: [%s] -> [%s] after Event [%s]", state_code(st), state_code(c.next),
                     evt_code(event));
  bta_fmtx_action[c.action](p_cb, p_data);
}

// ---------------------------------------------------------------------------
// Completion and queueing

void bta_fmtx_vsc_cmpl(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  // Without the done bit the operation still waits for an interrupt or timer. BTA_FMTX_OP_NONE
  // also has this bit set, so with nothing pending the event is still posted: it brings the
  // machine back to ACTIVE, and bta_fmtx_int_cmpl reports nothing.
  if (p_cb->pending_op & BTA_FMTX_OP_DONE) bta_fmtx_post(BTA_FMTX_INT_CMPL_EVT);
}

void bta_fmtx_int_cmpl(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  // Accepts 0x80 to 0xFE: 0x83 is a finished set-frequency, 0x03 is still running, and 0xFF is no
  // operation.
  if (p_cb->pending_op < BTA_FMTX_OP_DONE || p_cb->pending_op == BTA_FMTX_OP_NONE) return;
  p_cb->pending_op &= static_cast<uint8_t>(~BTA_FMTX_OP_DONE);
  bta_fmtx_report(p_cb);
  // Cleared after the report, which reads both the operation and the status.
  p_cb->pending_op = BTA_FMTX_OP_NONE;
  p_cb->status = BTA_FMTX_OK;
}

// Splits pending_op into event and sub-type: 0x24 is event 4, configuration, with sub-type 2,
// volume. The records are locals, so the application must copy what it needs before its callback
// returns.
void bta_fmtx_report(tBTA_FMTX_CB* p_cb) {
  const uint8_t op = p_cb->pending_op & 0x0F;
  const uint8_t sub = (p_cb->pending_op >> 4) & 0x07;
  tBTA_FMTX_EVT_DATA d{};
  d.status = p_cb->status;
  switch (op) {
    case BTA_FMTX_DISABLE_EVT:
      // Disable is not reported yet: the stored event leads to bta_fmtx_disable_cmpl, which tells
      // the application and clears the block.
      bta_fmtx_post(p_cb->disable_evt);
      return;
    case BTA_FMTX_POWER_EVT: d.value = p_cb->pa & 1; break;
    case BTA_FMTX_SET_FREQ_EVT: d.value = p_cb->cur_freq; break;
    case BTA_FMTX_CFG_EVT:
      APPL_TRACE_DEBUG("cfg callback: cfg_type = %d status = %d", sub, p_cb->status);
      d.value = sub;
      break;
    case BTA_FMTX_RDS_INIT_EVT:
    case BTA_FMTX_RDS_UPD_EVT: d.value = sub; break;
    case BTA_FMTX_INTF_EVT: {
      tBTA_FMTX_INTF_DATA i{};
      i.status = p_cb->status;
      i.rssi = p_cb->rssi;
      i.aud_det = p_cb->aud_det;
      if (bta_fmtx_p_cback) bta_fmtx_p_cback(op, &i);
      return;
    }
    case BTA_FMTX_BCHNL_EVT:
      bta_fmtx_bchnl_cback(p_cb);
      return;
    default: break;
  }
  if (bta_fmtx_p_cback) bta_fmtx_p_cback(op, &d);
}

// The finished operation is reported before the held request goes back on the queue. The table has
// already set ACTIVE, so the request is handled as a new one when it arrives. The pointer is
// cleared first because sending gives the buffer away.
void bta_fmtx_next_inq(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  bta_fmtx_int_cmpl(p_cb, p_data);
  BT_HDR* p = p_cb->p_queued;
  p_cb->p_queued = nullptr;
  if (p) bta_sys_sendmsg(p);
}

void bta_fmtx_q_evt(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  // There is room for one held event, and a newer one displaces it. A disable arriving in QUEUE
  // thus replaces a waiting set-frequency.
  if (p_cb->p_queued) GKI_freebuf(p_cb->p_queued);
  p_cb->p_queued = &p_data->hdr;
  g_keep_msg = true;
}

// Answers busy and leaves the running operation untouched. For most requests the low byte is also
// the callback event number: 0x2003 is answered as event 3. Best-channel and interference requests
// have record layouts of their own, so they are answered separately.
void bta_fmtx_api_ignored(tBTA_FMTX_CB*, tBTA_FMTX_MSG* p_data) {
  const uint8_t ev = p_data->hdr.event & 0xFF;
  if (ev == BTA_FMTX_BCHNL_EVT) {
    tBTA_FMTX_BCHNL_DATA b{};
    b.status = BTA_FMTX_BUSY;
    if (bta_fmtx_p_cback) bta_fmtx_p_cback(ev, &b);
    return;
  }
  if (ev == BTA_FMTX_INTF_EVT) {
    tBTA_FMTX_INTF_DATA i{};
    i.status = BTA_FMTX_BUSY;
    if (bta_fmtx_p_cback) bta_fmtx_p_cback(ev, &i);
    return;
  }
  tBTA_FMTX_EVT_DATA d{};
  d.status = BTA_FMTX_BUSY;
  // The chirp request (0x0C) is answered with its own event, CHIRP (11).
  const uint8_t cb_ev = p_data->hdr.event == BTA_FMTX_API_CHIRP_EVT ? BTA_FMTX_CHIRP_EVT : ev;
  if (bta_fmtx_p_cback) bta_fmtx_p_cback(cb_ev, &d);
}

// ---------------------------------------------------------------------------
// Enable and disable

void bta_fmtx_api_enable(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  if (p_cb->enabled) return;
  bta_fmtx_clear_cb(p_cb);
  // Clearing the block also reset the state to IDLE, where the internal enable event sent below
  // would be dropped.
  p_cb->state = BTA_FMTX_ACTIVE_ST;
  p_cb->enabled = 1;
  // A null callback keeps the one from an earlier enable, which survives because it is stored
  // outside the block.
  if (p_data->enable.p_cback) bta_fmtx_p_cback = p_data->enable.p_cback;
  bta_fmtx_sm_execute(p_cb, BTA_FMTX_INT_ENABLE_EVT, p_data);
}

void bta_fmtx_enable(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  if (bta_fmtx_init_fm_cb != nullptr) {
    APPL_TRACE_ERROR(" bta_fmtx_enable: ERROR, bta_fm_init_fm_cb is already used");
    return;
  }
  bta_fmtx_init_fm_cb = p_cb;
  BTM_RegisterForVSEvents(bta_fmtx_rcv_intrp_cback, TRUE);
  // The done bit stays clear, so the machine waits in TXPG through power-on and the delay until
  // bta_fmtx_enable_cont marks it.
  p_cb->pending_op = BTA_FMTX_ENABLE_EVT;
  p_cb->region = p_bta_fmtx_cfg->dflt_region;
  // A register read stores 0 to 3, so 0xFF cannot be mistaken for a reading.
  p_cb->aud_det = 0xFF;
  // Registered before the power request is posted, so the answer finds its callback.
  bta_sys_hw_register(BTA_SYS_HW_FMTX, bta_fmtx_sys_hw_cback);
  bta_fmtx_post_hw(BTA_SYS_API_ENABLE_EVT);
}

void bta_fmtx_enable_cont(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  // Region sits in bit 6: region 0 gives 0x05 and region 1 gives 0x45.
  p_cb->ctrl = static_cast<uint8_t>(p_cb->region << 6 | 0x05);
  bta_fmtx_write8(I2C_FMTX_REG_CTRL_SET, p_cb->ctrl);
  p_cb->bw_idx = 1;
  p_cb->chnl = 0;
  bta_fmtx_write8(I2C_FMTX_REG_CHNL_BW_SET, 1);
  bta_fmtx_write8(I2C_FMTX_REG_SETUP_D4, 0xFF);
  bta_fmtx_write8(I2C_FMTX_REG_SETUP_D3, 0x1C);
  p_cb->pa = 0x14;
  bta_fmtx_write8(I2C_FMTX_REG_PA_CTRL, p_cb->pa);
  bta_fmtx_write8(I2C_FMTX_REG_MUTE, 0);
  // Bits 2 and 3 of the control value select the audio path; both start values above yield path 1.
  bta_fmtx_co_enable(static_cast<uint8_t>((p_cb->ctrl >> 2) & 3));
  // Optional chip values. The first four go out as swapped pairs, r[1] before r[0] and r[3] before
  // r[2], so the array order is not the register order.
  if (const uint8_t* r = p_bta_fmtx_cfg->p_chip_regs) {
    bta_fmtx_write8(0x7D, r[1]);
    bta_fmtx_write8(0x7E, r[0]);
    bta_fmtx_write8(0x7B, r[3]);
    bta_fmtx_write8(0x7C, r[2]);
    bta_fmtx_write8(I2C_FMTX_REG_SETUP_D5, r[4]);
  }
  bta_fmtx_mark_done(p_cb);
}

void bta_fmtx_disable(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  // Stopped first, so that no timer starts new work or ends the disable early while the registers
  // are being shut down.
  bta_sys_stop_timer(&p_cb->flag_timer);
  bta_sys_stop_timer(&p_cb->enable_timer);
  bta_sys_stop_timer(&p_cb->notif_timer);
  bta_sys_stop_timer(&p_cb->scan_timer);
  p_cb->disable_evt = BTA_FMTX_INT_DISABLE;
  p_cb->pending_op = BTA_FMTX_DISABLE_EVT;
  bta_fmtx_write8(I2C_FMTX_REG_MUTE, 1);
  bta_fmtx_write8(I2C_FMTX_REG_PA_CTRL, 0);
  bta_fmtx_write8(I2C_FMTX_REG_CTRL_SET, 0);
  bta_fmtx_co_disable();
  // Marked after the three writes, so the shutdown is finished when their completions are back.
  bta_fmtx_mark_done(p_cb);
}

void bta_fmtx_disable_cmpl(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  // Saved because clearing the block below wipes the status.
  const uint8_t status = p_cb->status;
  BTM_RegisterForVSEvents(bta_fmtx_rcv_intrp_cback, FALSE);
  tBTA_FMTX_EVT_DATA d{};
  d.status = status;
  if (bta_fmtx_p_cback) bta_fmtx_p_cback(BTA_FMTX_DISABLE_EVT, &d);
  // The callback removed itself at power-on, so it is registered again for the power-off request.
  // Events other than power-on are merely traced there.
  bta_sys_hw_register(BTA_SYS_HW_FMTX, bta_fmtx_sys_hw_cback);
  bta_fmtx_post_hw(BTA_SYS_API_DISABLE_EVT);
  bta_fmtx_clear_cb(p_cb);  // also releases the best-channel list
  p_cb->state = BTA_FMTX_IDLE_ST;
}

// ---------------------------------------------------------------------------
// Interrupts and time-outs

void bta_fmtx_proc_intp(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  // Taken before the done bit is added, to tell which operation the interrupt belongs to.
  const uint8_t op = p_cb->pending_op;
  p_cb->pending_op |= BTA_FMTX_OP_DONE;
  bool read = false;
  if ((op & 0x0F) == BTA_FMTX_SET_FREQ_EVT && op != BTA_FMTX_OP_NONE) {
    // Reads the channel back so the reported frequency comes from the chip. The done bit is
    // already set, so this read's completion finishes the operation.
    bta_fmtx_read(I2C_FMTX_REG_CHNL_SET, 2);
    read = true;
  }
  if (p_cb->notif_mask == 2) {
    // Arming for the operation replaced the interrupt mask, so audio detection is armed again when
    // notification mask 2 asks for it. The commands sent here then bring the completion.
    bta_fmtx_arm_intr(p_cb, FMTX_IRQ_AUD_DETECT, true);
    return;
  }
  // No command was sent on this path and so no completion would follow; the check is made
  // directly.
  if (!read) bta_fmtx_vsc_cmpl(p_cb, nullptr);
}

// A time-out ends the operation along the interrupt path, with status 4 set beforehand. A
// timed-out set-frequency still reads the channel back before it is reported.
void bta_fmtx_flag_tout(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  bta_sys_stop_timer(&p_cb->flag_timer);
  p_cb->status = BTA_FMTX_FLAG_TOUT;
  bta_fmtx_proc_intp(p_cb, p_data);
}
