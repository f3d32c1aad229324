// FM receiver module frame: the two-level state machine (a row table per
// state plus one event-to-row map), enabling, disabling, reporting the
// pending operation, queueing one request while another runs, and the
// module's timers.
#include <array>
#include <cstring>

#include "app/fm/bta_fm_int.h"
#include "main/trace.h"
#include "stack/btm/btm_dev.h"
#include "stack/btu/btu.h"

// Messages for the receiver enter through bta_fm_hdl_event, which hands them to bta_fm_sm_execute;
// the current state and the event's low byte select a row, the next state is stored, and then the
// row's action runs on the one control block. An operation notes itself in pending_evt, queues
// register commands and ends through bta_fm_report_now, whose completion event brings back
// bta_fm_int_cmpl or bta_fm_next_inq. A request arriving meanwhile is either copied into the
// single queue slot and posted again afterwards, or answered busy. Enabling has to come first,
// since the idle state accepts nothing else, and disabling wipes the control block back to idle.
tBTA_FM_CB bta_fm_cb;

namespace {

// The values index bta_fm_action, so both lists must keep the same order. BTA_FM_IGNORE stays
// last: it is the number of real actions and also means "change state only".
enum : uint8_t {
  A_ENABLE, A_DISABLE, A_SCAN_FREQ, A_TUNE_FREQ, A_ABORT, A_READ_RDS, A_VSC_CMPL, A_DISABLE_CMPL,
  A_SET_RDS_MODE, A_SET_AUD_MODE, A_SET_AUDIO_PATH, A_UPDATE_AUD_DATA, A_FLAG_TOUT, A_LIVE_UPDATE, A_INT_CMPL,
  A_SET_DEEMPHASIS, A_Q_EVT, A_NEXT_INQ, A_CUR_FREQ, A_CHECK_RDS, A_MUTE_AUD, A_FIND_AF, A_AF_JUMP, A_JUMP_CMPL,
  A_AF_ABORT, A_SET_STEP, A_API_ENABLE, A_INIT_DELAY, A_SET_REGION, A_DO_NFE, A_CHG_RDS_TYPE, A_PROC_VSE,
  A_PROC_VSC, A_CFG_BLEND_MUTE, A_VOLUME_CTRL, A_NOTIFY, A_RESTART_RDS_READ_TIMER, BTA_FM_IGNORE
};

constexpr tBTA_FM_ACTION bta_fm_action[] = {
    bta_fm_enable, bta_fm_disable, bta_fm_scan_freq, bta_fm_tune_freq, bta_fm_abort, bta_fm_read_rds,
    bta_fm_vsc_cmpl, bta_fm_disable_cmpl, bta_fm_set_rds_mode, bta_fm_set_aud_mode, bta_fm_set_audio_path,
    bta_fm_update_aud_data, bta_fm_flag_tout, bta_fm_live_update, bta_fm_int_cmpl, bta_fm_set_deemphasis,
    bta_fm_q_evt, bta_fm_next_inq, bta_fm_cur_freq, bta_fm_check_rds, bta_fm_mute_aud, bta_fm_find_af,
    bta_fm_af_jump, bta_fm_jump_cmpl, bta_fm_af_abort, bta_fm_set_step, bta_fm_api_enable, bta_fm_init_delay,
    bta_fm_set_region, bta_fm_do_nfe, bta_fm_chg_rds_type, bta_fm_proc_vse, bta_fm_proc_vsc,
    bta_fm_cfg_blend_mute, bta_volume_ctrl, bta_fm_notify, bta_fm_restart_rds_read_timer,
};
// This catches a missing or surplus entry, but not two entries that have changed places.
static_assert(sizeof(bta_fm_action) / sizeof(bta_fm_action[0]) == BTA_FM_IGNORE, "one function per action");

// One transition of a state: event (low byte), action, next state.
struct tBTA_FM_TRANS {
  // Low byte only; the module id in the high byte is dropped before the lookup.
  uint8_t evt;
  uint8_t action;
  // Stored before the action runs, so an action sees the new state and may still replace it.
  uint8_t next;
};

constexpr uint8_t I = BTA_FM_IDLE_ST, AC = BTA_FM_ACTIVE_ST, BU = BTA_FM_BUSY_ST, MA = BTA_FM_MAINT_ST,
                  QU = BTA_FM_QUEUE_ST, JU = BTA_FM_JUMP_ST, SE = BTA_FM_SEARCH_ST;

// Before enabling, every other event finds no row here and is dropped without an answer.
constexpr tBTA_FM_TRANS kIdle[] = {{0x00, A_API_ENABLE, AC}};

// Row 0x00 covers an enable while already enabled: it is answered busy and the state stays. The
// internal events 0x12 and 0x14 have rows in this table alone, so the second halves of enabling
// and disabling can only run from the active state.
constexpr tBTA_FM_TRANS kActive[] = {
    {0x00, A_NOTIFY, AC},          {0x01, A_DISABLE, BU},        {0x02, A_READ_RDS, BU},
    {0x03, A_SCAN_FREQ, SE},       {0x11, A_SCAN_FREQ, SE},      {0x04, A_TUNE_FREQ, BU},
    {0x05, A_SET_AUD_MODE, BU},    {0x06, A_MUTE_AUD, BU},       {0x07, A_SET_STEP, BU},
    {0x08, A_SET_RDS_MODE, BU},    {0x09, A_SET_AUDIO_PATH, BU}, {0x0A, A_LIVE_UPDATE, AC},
    {0x0B, A_SET_DEEMPHASIS, BU},  {0x0C, A_SET_REGION, BU},     {0x0D, A_DO_NFE, BU},
    {0x0E, A_CHG_RDS_TYPE, BU},    {0x0F, A_CFG_BLEND_MUTE, BU}, {0x10, A_VOLUME_CTRL, BU},
    {0x12, A_ENABLE, BU},          {0x14, A_DISABLE_CMPL, I},    {0x17, A_UPDATE_AUD_DATA, MA},
    {0x18, A_READ_RDS, MA},        {0x1E, A_FIND_AF, JU},        {0x23, A_PROC_VSE, AC},
    {0x24, A_PROC_VSC, AC},
};

// A request moves the state to QUEUE while the running operation goes on, and completion event
// 0x15 leads back to ACTIVE. The enable time-out 0x22 needs its row here because enabling waits in
// this state.
constexpr tBTA_FM_TRANS kBusy[] = {
    {0x01, A_Q_EVT, QU}, {0x02, A_Q_EVT, QU}, {0x03, A_Q_EVT, QU}, {0x04, A_Q_EVT, QU}, {0x05, A_Q_EVT, QU},
    {0x06, A_Q_EVT, QU}, {0x07, A_Q_EVT, QU}, {0x08, A_Q_EVT, QU}, {0x09, A_Q_EVT, QU}, {0x0B, A_Q_EVT, QU},
    {0x0C, A_Q_EVT, QU}, {0x0D, A_Q_EVT, QU}, {0x0E, A_Q_EVT, QU}, {0x0F, A_Q_EVT, QU}, {0x10, A_Q_EVT, QU},
    {0x11, A_Q_EVT, QU}, {0x18, A_Q_EVT, QU}, {0x00, A_NOTIFY, BU},  {0x13, A_VSC_CMPL, BU},
    {0x15, A_INT_CMPL, AC}, {0x0A, A_LIVE_UPDATE, BU}, {0x17, A_LIVE_UPDATE, BU}, {0x16, A_FLAG_TOUT, BU},
    {0x19, A_CUR_FREQ, BU}, {0x22, A_INIT_DELAY, BU}, {0x23, A_PROC_VSE, BU}, {0x24, A_PROC_VSC, BU},
};

// Background work started by the timers, not by the client. Unlike BUSY, it also queues the
// audio-data request 0x0A and the jump trigger 0x1E, so they run once the maintenance read is
// over.
constexpr tBTA_FM_TRANS kMaint[] = {
    {0x01, A_Q_EVT, QU}, {0x02, A_Q_EVT, QU}, {0x03, A_Q_EVT, QU}, {0x04, A_Q_EVT, QU}, {0x05, A_Q_EVT, QU},
    {0x06, A_Q_EVT, QU}, {0x07, A_Q_EVT, QU}, {0x08, A_Q_EVT, QU}, {0x09, A_Q_EVT, QU}, {0x0A, A_Q_EVT, QU},
    {0x0B, A_Q_EVT, QU}, {0x0C, A_Q_EVT, QU}, {0x0D, A_Q_EVT, QU}, {0x0E, A_Q_EVT, QU}, {0x0F, A_Q_EVT, QU},
    {0x10, A_Q_EVT, QU}, {0x11, A_Q_EVT, QU}, {0x18, A_Q_EVT, QU}, {0x1E, A_Q_EVT, QU}, {0x00, A_NOTIFY, MA},
    {0x13, A_VSC_CMPL, MA}, {0x15, A_INT_CMPL, AC}, {0x16, A_FLAG_TOUT, MA}, {0x17, A_LIVE_UPDATE, MA},
    {0x23, A_PROC_VSE, MA}, {0x24, A_PROC_VSC, MA},
};

// The slot is already taken here, so only a disable (0x01) may still claim it and the other
// requests are answered busy. Completion 0x15 runs A_NEXT_INQ, which reports the finished
// operation and then posts the queued request.
constexpr tBTA_FM_TRANS kQueue[] = {
    {0x01, A_Q_EVT, QU},  {0x00, A_NOTIFY, QU}, {0x02, A_NOTIFY, QU}, {0x03, A_NOTIFY, QU},
    {0x04, A_NOTIFY, QU}, {0x05, A_NOTIFY, QU}, {0x06, A_NOTIFY, QU}, {0x07, A_NOTIFY, QU},
    {0x08, A_NOTIFY, QU}, {0x09, A_NOTIFY, QU}, {0x0B, A_NOTIFY, QU}, {0x0C, A_NOTIFY, QU},
    {0x0D, A_NOTIFY, QU}, {0x0E, A_NOTIFY, QU}, {0x0F, A_NOTIFY, QU}, {0x10, A_NOTIFY, QU},
    {0x11, A_NOTIFY, QU}, {0x13, A_VSC_CMPL, QU}, {0x15, A_NEXT_INQ, AC}, {0x0A, A_LIVE_UPDATE, QU},
    {0x17, A_LIVE_UPDATE, QU}, {0x16, A_FLAG_TOUT, QU}, {0x19, A_CUR_FREQ, QU}, {0x22, A_INIT_DELAY, QU},
    {0x23, A_PROC_VSE, QU}, {0x24, A_PROC_VSC, QU}, {0x18, A_RESTART_RDS_READ_TIMER, QU},
};

// Requests are queued without leaving this state, because the jump has to be wound up first. Only
// 0x21 leads out, and its A_NEXT_INQ then posts whatever was queued.
constexpr tBTA_FM_TRANS kJump[] = {
    {0x01, A_Q_EVT, JU}, {0x02, A_Q_EVT, JU}, {0x03, A_Q_EVT, JU}, {0x04, A_Q_EVT, JU}, {0x05, A_Q_EVT, JU},
    {0x06, A_Q_EVT, JU}, {0x07, A_Q_EVT, JU}, {0x08, A_Q_EVT, JU}, {0x09, A_Q_EVT, JU}, {0x0A, A_Q_EVT, JU},
    {0x0B, A_Q_EVT, JU}, {0x0C, A_Q_EVT, JU}, {0x0D, A_Q_EVT, JU}, {0x0E, A_Q_EVT, JU}, {0x0F, A_Q_EVT, JU},
    {0x10, A_Q_EVT, JU}, {0x11, A_Q_EVT, JU}, {0x1D, A_AF_ABORT, JU}, {0x00, A_NOTIFY, JU},
    {0x13, A_VSC_CMPL, JU}, {0x1F, A_AF_JUMP, JU}, {0x15, A_JUMP_CMPL, JU}, {0x19, A_CUR_FREQ, JU},
    {0x20, A_FIND_AF, JU}, {0x21, A_NEXT_INQ, AC}, {0x16, A_FLAG_TOUT, JU}, {0x22, A_CUR_FREQ, JU},
    {0x23, A_PROC_VSE, JU}, {0x24, A_PROC_VSC, JU},
};

// Only disable and mute are queued during a search; other requests are answered busy. Completion
// 0x15 keeps the state, since one search can pass through several completions, and 0x1C alone ends
// it.
constexpr tBTA_FM_TRANS kSearch[] = {
    {0x01, A_Q_EVT, SE}, {0x06, A_Q_EVT, SE}, {0x1D, A_ABORT, SE}, {0x13, A_VSC_CMPL, SE},
    {0x1C, A_NEXT_INQ, AC}, {0x15, A_INT_CMPL, SE}, {0x0A, A_LIVE_UPDATE, SE}, {0x16, A_FLAG_TOUT, SE},
    {0x19, A_CUR_FREQ, SE}, {0x1A, A_SCAN_FREQ, SE}, {0x1B, A_CHECK_RDS, SE}, {0x23, A_PROC_VSE, SE},
    {0x24, A_PROC_VSC, SE}, {0x00, A_NOTIFY, SE}, {0x02, A_NOTIFY, SE}, {0x03, A_NOTIFY, SE},
    {0x04, A_NOTIFY, SE}, {0x05, A_NOTIFY, SE}, {0x07, A_NOTIFY, SE}, {0x08, A_NOTIFY, SE},
    {0x09, A_NOTIFY, SE}, {0x0B, A_NOTIFY, SE}, {0x0C, A_NOTIFY, SE}, {0x0D, A_NOTIFY, SE},
    {0x0E, A_NOTIFY, SE}, {0x0F, A_NOTIFY, SE}, {0x10, A_NOTIFY, SE}, {0x11, A_NOTIFY, SE},
};

// Row tables of the states: row 0 is never selected; row n is the state's
// n-th transition.
struct tBTA_FM_ST_TBL {
  const tBTA_FM_TRANS* rows;
  uint8_t n;
};
// Takes the row count from the array type, so a table can grow without a count to maintain by
// hand.
template <size_t N>
constexpr tBTA_FM_ST_TBL tbl(const tBTA_FM_TRANS (&t)[N]) {
  return {t, static_cast<uint8_t>(N)};
}
constexpr tBTA_FM_ST_TBL bta_fm_st_tbl[BTA_FM_NUM_STATES] = {tbl(kIdle),  tbl(kActive), tbl(kBusy), tbl(kMaint),
                                                             tbl(kQueue), tbl(kJump),   tbl(kSearch)};

// bta_fm_fsm_evt_for_st: byte state + 7 x event; 0 ignores, n is row n.
constexpr std::array<uint8_t, BTA_FM_NUM_STATES * BTA_FM_MAX_EVT> make_evt_map() {
  // Value-initialised to zeros, so a pair of state and event without a row is ignored.
  std::array<uint8_t, BTA_FM_NUM_STATES * BTA_FM_MAX_EVT> m{};
  // Row numbers are stored plus one to keep 0 free. For example BUSY (2) with event 0x15 (21)
  // lands at 2 + 7 x 21 = 149 and holds 20, as that event is the twentieth row of kBusy. If a
  // state listed an event twice, the later row would win.
  for (uint8_t st = 0; st < BTA_FM_NUM_STATES; ++st)
    for (uint8_t i = 0; i < bta_fm_st_tbl[st].n; ++i)
      m[st + BTA_FM_NUM_STATES * bta_fm_st_tbl[st].rows[i].evt] = static_cast<uint8_t>(i + 1);
  return m;
}
// Built at compile time: 7 states x 37 events = 259 bytes. An event of 0x25 or above in a row
// would index past the array and fail to compile.
constexpr auto bta_fm_fsm_evt_for_st = make_evt_map();

// Region limits are in register units, kHz minus 64000: 23500 is 87.5 MHz, 44000 is 108.0 MHz,
// 12000 is 76.0 MHz, 26000 is 90.0 MHz and 1800 is 65.8 MHz. The position in the list is the
// region index taken from the feature byte.
constexpr tBTA_FM_CFG bta_fm_cfg_default = {
    {{23500, 44000, 0x40}, {23500, 44000, 0x00}, {12000, 26000, 0x00}, {1800, 44000, 0x40}, {12000, 44000, 0x40}},
    1000,
    10000,
    100,
    8,
    30,
};
// The working copy behind p_bta_fm_cfg; changes to it leave the defaults above untouched.
tBTA_FM_CFG bta_fm_cfg = bta_fm_cfg_default;

// Timer expiry: each entry posts its event; the operation timer's event is
// the one it was started with.
uint16_t op_timer_event;
// Runs on expiry and only posts, so the work itself goes through the state machine like any other
// event. The entry's address tells which timer it was.
void bta_fm_timer_cback(timer_list_ent* p_tle) {
  uint16_t event = 0;
  if (p_tle == &bta_fm_cb.op_timer) event = op_timer_event;
  else if (p_tle == &bta_fm_cb.maint_timer) event = BTA_FM_UPD_TOUT_EVT;
  else if (p_tle == &bta_fm_cb.rds_timer) event = BTA_FM_RDS_READ_TOUT_EVT;
  else if (p_tle == &bta_fm_cb.af_cb.ber_timer) event = BTA_FM_INT_AF_JUMP_EVT;
  // Cleared before posting, so that bta_fm_timer_running already answers false when the event is
  // handled.
  p_tle->in_use = 0;
  if (event != 0) bta_fm_post_msg(event);
}

constexpr const char* kStateNames[BTA_FM_NUM_STATES] = {"BTA_FM_IDLE_ST",  "BTA_FM_ACTIVE_ST", "BTA_FM_BUSY_ST",
                                                        "BTA_FM_MAINT_ST", "BTA_FM_QUEUE_ST",  "BTA_FM_JUMP_ST",
                                                        "BTA_FM_SEARCH_ST"};
// Indexed by the event's low byte, so the order must follow the event numbers. The null entry for
// 0x0E makes bta_fm_evt_code return its "unknown" text.
constexpr const char* kEvtNames[BTA_FM_MAX_EVT] = {
    "BTA_FM_API_ENABLE_EVT", "BTA_FM_API_DISABLE_EVT", "BTA_FM_API_READ_RDS_EVT", "BTA_FM_API_SFREQ_EVT",
    "BTA_FM_API_TFREQ_EVT", "BTA_FM_API_AUD_MODE_EVT", "BTA_FM_API_MUTE_EVT", "BTA_FM_API_SCANSTEP_EVT",
    "BTA_FM_API_RDS_MODE_EVT", "BTA_FM_API_AUD_PATH_EVT", "BTA_FM_API_AUD_DATA_EVT", "BTA_FM_API_DEEMPHA_EVT",
    "BTA_FM_API_SET_REG_EVT", "BTA_FM_API_NFE_EVT", nullptr, "BTA_FM_API_BLEND_MUTE_EVT",
    "BTA_FM_API_VOLUME_EVT", "BTA_FM_API_COMBO_SFREQ_EVT", "BTA_FM_INT_ENABLE_EVT", "BTA_FM_VSC_CMPL_EVT",
    "BTA_FM_INT_DISABLE_EVT", "BTA_FM_INT_CMPL_EVT", "BTA_FM_RDS_FLAG_TOUT_EVT", "BTA_FM_UPD_TOUT_EVT",
    "BTA_FM_RDS_READ_TOUT_EVT", "BTA_FM_INTRP_EVT", "BTA_FM_RDS_CHK_TOUT_EVT", "BTA_FM_RDS_SCAN_EVT",
    "BTA_FM_SCAN_CMPL", "BTA_FM_API_ABORT_EVT", "BTA_FM_INT_AF_JUMP_EVT", "BTA_FM_AUD_PAUSE_EVT",
    "BTA_FM_AF_NEXT_ATMP_EVT", "BTA_FM_AF_JUMP_CMPL_EVT", "BTA_FM_ENABLE_TOUT_EVT", "BTA_FM_VSE_EVT",
    "BTA_FM_VSC_EVT",
};

}  // namespace

tBTA_FM_CFG* p_bta_fm_cfg = &bta_fm_cfg;

const char* bta_fm_state_code(uint8_t state) {
  return state < BTA_FM_NUM_STATES ? kStateNames[state] : "unknown FM state code";
}
const char* bta_fm_evt_code(uint16_t event) {
  const uint8_t e = event & 0xFF;
  return e < BTA_FM_MAX_EVT && kEvtNames[e] ? kEvtNames[e] : "unknown FM event code";
}

// Converts 10 kHz units to register units. Adding 1536 equals subtracting 64000 modulo 65536, and
// the cast drops the overflow: 8750 (87.5 MHz) gives 87500 + 1536 = 89036, which wraps to 23500.
uint16_t bta_fm_to_reg(uint16_t freq) { return static_cast<uint16_t>(10u * freq + 1536u); }
// The inverse: (23500 + 64000) / 10 = 8750. The division truncates, so a register value that is
// not a multiple of 10 kHz loses its last digit.
uint16_t bta_fm_from_reg(uint16_t reg) { return static_cast<uint16_t>((reg + 64000u) / 10u); }

// The event argument counts only for op_timer; the other entries post the event fixed for them in
// bta_fm_timer_cback, whatever is passed here.
void bta_fm_start_timer(timer_list_ent* p_tle, uint16_t event, uint32_t ms) {
  if (p_tle == &bta_fm_cb.op_timer) op_timer_event = event;
  p_tle->param = reinterpret_cast<uintptr_t>(&bta_fm_timer_cback);
  p_tle->in_use = 1;
  // Durations are rounded up to ticks of 100 ms, so a timer is not set shorter than asked: 100 ms
  // is 1 tick, 150 ms is 2.
  btu_start_quick_timer(p_tle, TLE_TYPE_CBACK, (ms + 99) / 100);
}
// Also clears in_use, which is the flag bta_fm_timer_running relies on.
void bta_fm_stop_timer(timer_list_ent* p_tle) {
  btu_stop_quick_timer(p_tle);
  p_tle->in_use = 0;
}
bool bta_fm_timer_running(const timer_list_ent* p_tle) { return p_tle->in_use != 0; }
void bta_fm_start_op_timer(tBTA_FM_CB* p_cb, uint16_t event, uint32_t ms) { bta_fm_start_timer(&p_cb->op_timer, event, ms); }

void bta_fm_post_msg(uint16_t event, const void* p_msg, uint16_t len) {
  // Every message of the module is a whole request's size, so that any of
  // them can be queued by copy.
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(BTA_FM_MSG_MAX));
  // Without a buffer the event is lost with only a trace, which is why completions take the path
  // of bta_fm_run_due_cmpl instead.
  if (p == nullptr) {
    APPL_TRACE_ERROR("bta_fm_post_msg: no buffer for event 0x%04x", event);
    return;
  }
  std::memset(p, 0, BTA_FM_MSG_MAX);
  // A length of 0, or one at or above the maximum, copies all 268 bytes, so the source must then
  // be readable to that size, as q_msg is. Shorter requests leave the rest zero.
  if (p_msg) std::memcpy(p, p_msg, len && len < BTA_FM_MSG_MAX ? len : BTA_FM_MSG_MAX);
  // Set after the copy, which has overwritten the header.
  p->event = event;
  bta_sys_sendmsg(p);
}

// Sets bit 7 in pending_evt, so a pending tune (4) becomes 0x84, and leaves the completion to
// bta_fm_run_due_cmpl. Nothing is reported here, so a caller can finish its own work first.
void bta_fm_report_now(tBTA_FM_CB* p_cb) {
  p_cb->pending_evt = static_cast<uint8_t>(p_cb->pending_evt | BTA_FM_PENDING_DONE);
  p_cb->cmpl_due = 1;
}

// The completion of an operation runs after the event that finished it, as
// a message would; without a buffer for the message it runs here at once,
// so that no operation waits for a time-out nothing arms.
void bta_fm_run_due_cmpl(tBTA_FM_CB* p_cb) {
  // A loop, because a completion executed directly below may finish another operation and set the
  // flag again.
  while (p_cb->cmpl_due) {
    p_cb->cmpl_due = 0;
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(BTA_FM_MSG_MAX));
    if (p != nullptr) {
      std::memset(p, 0, BTA_FM_MSG_MAX);
      p->event = BTA_FM_INT_CMPL_EVT;
      bta_sys_sendmsg(p);
      return;
    }
    // A bare header on the stack is enough: no state queues this event, so the full-size copy in
    // bta_fm_q_evt is not reached with it.
    BT_HDR hdr{};
    hdr.event = BTA_FM_INT_CMPL_EVT;
    bta_fm_sm_execute(p_cb, BTA_FM_INT_CMPL_EVT, reinterpret_cast<tBTA_FM_MSG*>(&hdr));
  }
}

// Looks up and runs one transition. It may be entered again from an action, as bta_fm_api_enable
// does, so the old state is kept in a local for the trace.
void bta_fm_sm_execute(tBTA_FM_CB* p_cb, uint16_t event, tBTA_FM_MSG* p_data) {
  const uint8_t e = event & 0xFF;
  // Both values index the map, so they are checked first.
  if (e >= BTA_FM_MAX_EVT || p_cb->state >= BTA_FM_NUM_STATES) return;
  const uint8_t st = p_cb->state;
  APPL_TRACE_DEBUG("BTA_FM Event Handler: State 0x%02x [%s], Event [%s]", st, bta_fm_state_code(st),
                   bta_fm_evt_code(event));
  const uint8_t row = bta_fm_fsm_evt_for_st[st + BTA_FM_NUM_STATES * e];
  APPL_TRACE_DEBUG("BTA FM FSM Debug: In State: %s - Event: %s - Local Event #%d\n", bta_fm_state_code(st),
                   bta_fm_evt_code(event), row);
  // No row means that the event has no effect in this state, and the sender gets no answer.
  if (row == 0 || row > bta_fm_st_tbl[st].n) return;
  const tBTA_FM_TRANS& t = bta_fm_st_tbl[st].rows[row - 1];
  // The new state has to be in place before the action, because an action may execute a nested
  // event or wipe the control block; writing it afterwards would undo that.
  p_cb->state = t.next;
  if (t.action < BTA_FM_IGNORE) bta_fm_action[t.action](p_cb, p_data);
  if (st != p_cb->state)
    APPL_TRACE_DEBUG("BTA_FM State Change: [%s] -> [%s] after Event [%s]", bta_fm_state_code(st),
                     bta_fm_state_code(p_cb->state), bta_fm_evt_code(event));
}

// Handles one message and then any completion it made due, so a completion cannot overtake the
// event that caused it.
BOOLEAN bta_fm_hdl_event(BT_HDR* p_msg) {
  bta_fm_sm_execute(&bta_fm_cb, p_msg->event, reinterpret_cast<tBTA_FM_MSG*>(p_msg));
  bta_fm_run_due_cmpl(&bta_fm_cb);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Enable, disable, reporting, queueing

namespace {
// The feature byte and callback of the last enable: the hardware-error path
// enables the module again without them.
tBTA_FM_CBACK bta_fm_last_cback;
uint8_t bta_fm_last_features;
uint8_t bta_fm_last_app_id;
}  // namespace

// Starts from a wiped control block and then runs the internal enable event in the same call, so
// the module goes from idle to busy within one message.
void bta_fm_api_enable(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  if (p_cb->enabled) return;
  const tBTA_FM_API_ENABLE& m = p_data->enable;
  tBTA_FM_CBACK cback = m.p_cback;
  uint8_t features = m.features, app_id = m.app_id;
  // A null callback means enabling again with the remembered settings. These are kept outside
  // bta_fm_cb, which is wiped on both enabling and disabling.
  if (cback == nullptr) {
    cback = bta_fm_last_cback;
    features = bta_fm_last_features;
    app_id = bta_fm_last_app_id;
  }
  bta_fm_last_cback = cback;
  bta_fm_last_features = features;
  bta_fm_last_app_id = app_id;
  std::memset(p_cb, 0, sizeof(*p_cb));
  // Wiping has set the state to idle, and the internal enable event is accepted only in the active
  // state.
  p_cb->state = BTA_FM_ACTIVE_ST;
  p_cb->enabled = 1;
  p_cb->p_cback = cback;
  p_cb->features = features;
  p_cb->app_id = app_id;
  BT_HDR hdr{};
  hdr.event = BTA_FM_INT_ENABLE_EVT;
  bta_fm_sm_execute(p_cb, BTA_FM_INT_ENABLE_EVT, reinterpret_cast<tBTA_FM_MSG*>(&hdr));
}

// First half of enabling: fills in the defaults, powers the receiver and waits enable_delay before
// bta_fm_init_delay does the rest.
void bta_fm_enable(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  p_cb->rssi_thresh = 85;
  p_cb->region = p_cb->features & BTA_FM_REGION_MASK;
  // The mask lets 5 to 7 through, but the table has only five regions. Features 0x16 give index 6,
  // which becomes 0; features 0x12 give region 2 with RDS.
  if (p_cb->region >= BTA_FM_NUM_REGIONS) p_cb->region = 0;
  p_cb->snr_crit = 32;
  p_cb->sch_mode = 0xFF;
  p_cb->pending_evt = BTA_FM_ENABLE_EVT;
  p_cb->cur_freq = p_bta_fm_cfg->region[p_cb->region].low;
  p_cb->nfloor = 93;
  p_cb->volume = 0;
  tBTM_VERSION_INFO v{};
  // A failed version read leaves 0, which matches neither of the special chips, so the general
  // path is taken later.
  p_cb->chip_ver = BTM_ReadLocalVersion(&v) == 0 ? v.lmp_subversion : 0;
  APPL_TRACE_EVENT("bta_fm_enable: chip version 0x%04x region %d", p_cb->chip_ver, p_cb->region);
  const bool rds = (p_cb->features & (BTA_FM_RDS_BIT | BTA_FM_RBDS_BIT)) != 0;
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_RDS_SYS, rds ? 3 : 1, 0);
  if (p_bta_fm_cfg->enable_delay > 0) {
    // The state stays busy during the wait, so a disable arriving now is queued until enabling has
    // completed.
    bta_fm_start_op_timer(p_cb, BTA_FM_ENABLE_TOUT_EVT, p_bta_fm_cfg->enable_delay);
  } else {
    bta_fm_init_delay(p_cb, nullptr);
  }
}

// Second half of enabling, reached from the time-out or directly with a null message, so the
// message must stay unused.
void bta_fm_init_delay(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  bta_fm_stop_timer(&p_cb->op_timer);
  const tBTA_FM_REGION& r = p_bta_fm_cfg->region[p_cb->region];
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_RDS_CTL0, (p_cb->features & BTA_FM_RBDS_BIT) ? 3 : 2, 0);
  p_cb->aud_mode = 0;
  // Region 2 gives 3, the other regions give 2.
  const uint8_t ctrl = static_cast<uint8_t>(2 | (p_cb->region == 2 ? 1 : 0));
  // These two chips get no search boundary. On others, regions 3 and 4 send their own limits and
  // do not write the control register, while regions 0 to 2 send a zero boundary before the
  // control register.
  if (p_cb->chip_ver == BTA_FM_CHIP_410B || p_cb->chip_ver == BTA_FM_CHIP_2222) {
    bta_fm_vnd_cmd_write_1b(I2C_FM_REG_FM_CTRL, ctrl, 0);
  } else if (p_cb->region > 2) {
    bta_fm_write_search_boundary(r.high, r.low, 0);
  } else {
    bta_fm_write_search_boundary(0, 0, BTA_FM_CHK);
    bta_fm_vnd_cmd_write_1b(I2C_FM_REG_FM_CTRL, ctrl, 0);
  }
  // Reads the current routing, whose top bit decides in bta_fm_disable whether the route must be
  // rewritten.
  bta_fm_vnd_cmd_read(I2C_FM_REG_PCM_ROUTE, 0, 1);
  p_cb->aud_path = 0;
  p_cb->aud_ctl = static_cast<uint16_t>(r.audio_bits | 0x1D);
  // Only this last write carries the completion bit, so enabling is not reported before the
  // earlier commands have had their turn. Region 0 writes 0x40 | 0x1D = 0x5D, region 1 writes
  // 0x1D.
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_AUD_CTL0, p_cb->aud_ctl, BTA_FM_CHK_CMPL);
  BTM_RegisterForVSEvents(bta_fm_rcv_intrp_cback, TRUE);
}

// Queues the shutdown writes; the receiver's system register goes last and carries the completion.
// bta_fm_int_cmpl then posts the internal disable event, which reaches bta_fm_disable_cmpl.
void bta_fm_disable(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  p_cb->pending_evt = BTA_FM_DISABLE_EVT;
  // The route is written only when its top bit is set, and the stored copy is changed along with
  // it.
  if (p_cb->pcm_reg & 0x80) {
    p_cb->pcm_reg &= 0x7F;
    bta_fm_vnd_cmd_write_1b(I2C_FM_REG_PCM_ROUTE, p_cb->pcm_reg, 0);
  }
  p_cb->aud_ctl = 2;
  bta_fm_vnd_cmd_write_2b(I2C_FM_REG_AUD_CTL0, p_cb->aud_ctl, BTA_FM_CHK);
  bta_fm_vnd_cmd_write_1b(I2C_FM_REG_RDS_SYS, 0, BTA_FM_CHK_CMPL);
  p_cb->aud_path = 0;
}

// Final step of disabling. The four timers must be stopped before the wipe, which would otherwise
// clear entries still linked in the running timer list.
void bta_fm_disable_cmpl(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  bta_fm_stop_timer(&p_cb->maint_timer);
  bta_fm_stop_timer(&p_cb->op_timer);
  bta_fm_stop_timer(&p_cb->rds_timer);
  bta_fm_stop_timer(&p_cb->af_cb.ber_timer);
  tBTA_FM_EVT_DATA rec{};
  rec.status = p_cb->status;
  // Callback and status are saved first because the wipe erases both. The callback runs last, when
  // the module is already idle again.
  const tBTA_FM_CBACK cback = p_cb->p_cback;
  BTM_RegisterForVSEvents(bta_fm_rcv_intrp_cback, FALSE);
  std::memset(p_cb, 0, sizeof(*p_cb));
  if (cback) cback(BTA_FM_DISABLE_EVT, &rec);
}

// Ends the pending operation: builds its record, clears the pending state and calls the client.
void bta_fm_int_cmpl(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  // BTA_FM_PENDING_NONE is 0xFF and so has the done bit set too; it needs its own test. A
  // completion for an operation not yet marked done is ignored.
  if (p_cb->pending_evt == BTA_FM_PENDING_NONE || (p_cb->pending_evt & BTA_FM_PENDING_DONE) == 0) return;
  const uint8_t pending = p_cb->pending_evt & 0x7F;
  p_cb->pending_evt = pending;
  p_cb->vsc_failed = 0;
  tBTA_FM_EVT_DATA rec{};
  rec.status = p_cb->status;
  bool report = true;
  switch (pending) {
    case BTA_FM_DISABLE_EVT:
      // Posted instead of called, because the state table has to pass through ACTIVE to accept the
      // event. The status is left in place for bta_fm_disable_cmpl to report.
      bta_fm_post_msg(BTA_FM_INT_DISABLE_EVT);
      return;
    case BTA_FM_RDS_UPD_EVT:
      // While the waterline interrupt is armed, the read was one of the module's own: nothing is
      // reported and the next periodic read is scheduled if RDS is on and the period is not 0.
      if (p_cb->int_mask & I2C_MASK_RDS_FIFO_WLINE_BIT) {
        if ((p_cb->rds_mode & BTA_FM_RDS_MODE_RDS) && p_bta_fm_cfg->rds_read_period > 0)
          bta_fm_start_timer(&p_cb->rds_timer, BTA_FM_RDS_READ_TOUT_EVT, p_bta_fm_cfg->rds_read_period);
        report = false;
      }
      break;
    case BTA_FM_AUD_MODE_EVT: rec.rssi = p_cb->aud_mode; break;
    // Bit 1 of the audio control word is the mute bit: 0x5D reports 0 and 0x5F reports 1.
    case BTA_FM_MUTE_AUD_EVT: rec.rssi = (p_cb->aud_ctl >> 1) & 1; break;
    case BTA_FM_SCAN_STEP_EVT: rec.rssi = p_cb->step_code; break;
    case BTA_FM_RDS_MODE_EVT:
      rec.rssi = p_cb->rds_mode & BTA_FM_RDS_MODE_RDS;
      rec.extra[0] = (p_cb->rds_mode & BTA_FM_RDS_MODE_AF) ? 1 : 0;
      break;
    case BTA_FM_AUD_PATH_EVT: rec.rssi = p_cb->aud_path; break;
    // Reported as the raw bit, so the client sees 0x40 or 0 and not 1 or 0.
    case BTA_FM_SET_DEEMPH_EVT: rec.rssi = p_cb->aud_ctl & 0x40; break;
    case BTA_FM_SET_REGION_EVT: rec.rssi = p_cb->region; break;
    case BTA_FM_NFL_EVT: rec.rssi = p_cb->nfloor; break;
    case BTA_FM_RDS_TYPE_EVT: rec.rssi = (p_cb->features & BTA_FM_RBDS_BIT) ? 1 : 0; break;
    case BTA_FM_VOLUME_EVT: rec.freq = p_cb->volume; break;
    case BTA_FM_AUD_DATA_EVT:
      bta_fm_aud_data_report(p_cb);
      p_cb->status = 0;
      p_cb->pending_evt = BTA_FM_PENDING_NONE;
      return;
    case BTA_FM_SEARCH_CMPL_EVT:
    case BTA_FM_TUNE_EVT:
    case BTA_FM_SEARCH_EVT:
    case BTA_FM_AF_JMP_EVT:
      // False means the operation goes on, so pending_evt keeps its number without the done bit
      // and can complete again later.
      if (!bta_fm_int_cmpl_search(p_cb, pending, &rec)) return;
      report = false;  // reported there
      break;
    default:
      break;
  }
  if (report && p_cb->p_cback) {
    const uint8_t evt = pending;
    // Cleared before the callback, so the client is called with no operation pending; rec already
    // holds the status.
    p_cb->status = 0;
    p_cb->pending_evt = BTA_FM_PENDING_NONE;
    p_cb->p_cback(evt, &rec);
    return;
  }
  p_cb->status = 0;
  p_cb->pending_evt = BTA_FM_PENDING_NONE;
}

// Answers a request that cannot be taken with the busy status, under the callback event it would
// have ended in.
void bta_fm_notify(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  const uint16_t event = p_data->hdr.event;
  // Internal events that were queued, such as the RDS read time-out 0x18, have no client waiting
  // for an answer.
  if ((event & 0xFF) > (BTA_FM_API_COMBO_SFREQ_EVT & 0xFF)) return;
  tBTA_FM_EVT_DATA rec{};
  rec.status = BTA_FM_ERR_BUSY;
  uint8_t evt = event & 0xFF;
  // Request codes 0x00 to 0x10 equal their callback events, but 0x11 would read as 17, the station
  // report, so a combined search is answered as search complete.
  if (event == BTA_FM_API_COMBO_SFREQ_EVT) evt = BTA_FM_SEARCH_CMPL_EVT;
  // A tune request returns its own frequency, already in 10 kHz units; the others carry the
  // current one, converted from register units.
  rec.freq = event == BTA_FM_API_TFREQ_EVT ? p_data->tune.freq : bta_fm_from_reg(p_cb->cur_freq);
  if (p_cb->p_cback) p_cb->p_cback(evt, &rec);
}

// Keeps one request until the running operation ends. A newer request replaces the older one
// unless that is a disable.
void bta_fm_q_evt(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  APPL_TRACE_EVENT("queue event: %04x", p_data->hdr.event);
  if (p_cb->q_flag) {
    auto* queued = reinterpret_cast<tBTA_FM_MSG*>(p_cb->q_msg);
    if (queued->hdr.event == BTA_FM_API_DISABLE_EVT) {
      // A queued disable stays: the later request is answered busy.
      bta_fm_notify(p_cb, p_data);
      return;
    }
    // The request it replaces is answered busy, never dropped unanswered.
    bta_fm_notify(p_cb, queued);
  }
  // Copies the full 268 bytes whatever the request's type, so each message that can be queued must
  // come in a buffer of that size.
  std::memcpy(p_cb->q_msg, p_data, BTA_FM_MSG_MAX);
  p_cb->q_flag = 1;
  // A disable cuts a running search short, unless an abort is already under way, and a queued mute
  // waits for its end. An alternate-frequency jump is aborted for any queued request.
  if (p_cb->pending_evt == BTA_FM_SEARCH_EVT && p_data->hdr.event == BTA_FM_API_DISABLE_EVT && !p_cb->abort)
    bta_fm_abort(p_cb, p_data);
  else if ((p_cb->pending_evt & 0x7F) == BTA_FM_AF_JMP_EVT)
    bta_fm_af_abort(p_cb, p_data);
}

// Runs as the state returns to ACTIVE. With nothing queued, the state change is all that happens.
void bta_fm_next_inq(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  if (!p_cb->q_flag) return;
  // The finished operation is reported before the queued request is posted, so the client hears
  // the answers in order. A pending jump is left alone here.
  if ((p_cb->pending_evt & 0x7F) != BTA_FM_AF_JMP_EVT) bta_fm_int_cmpl(p_cb, p_data);
  // Posted as a new message, not executed here, so it meets the ACTIVE state through the normal
  // lookup. Since the post copies q_msg, the slot can be freed at once.
  if (p_cb->enabled) bta_fm_post_msg(reinterpret_cast<BT_HDR*>(p_cb->q_msg)->event, p_cb->q_msg, BTA_FM_MSG_MAX);
  p_cb->q_flag = 0;
}
