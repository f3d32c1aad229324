// AVDTP stream blocks: one per local stream endpoint, carrying a stream
// through configuration, opening of its transport channels, streaming,
// suspension, reconfiguration, security control, delay reporting, closing
// and abort on either side. A table-driven machine of 6 states and 48 events;
// the media and reporting actions live in avdt_media.cpp.
#include <cstring>

#include "stack/avdt/avdt_int.h"
#include "stack/avdt/avdt_trace.h"
#include "stack/btu/btu.h"

// Media-path actions (avdt_media.cpp).
void avdt_scb_hdl_pkt(avdt_scb* p_scb, avdt_scb_evt* p_data);
void avdt_scb_drop_pkt(avdt_scb* p_scb, avdt_scb_evt* p_data);
void avdt_scb_hdl_write_req(avdt_scb* p_scb, avdt_scb_evt* p_data);
void avdt_scb_chk_snd_pkt(avdt_scb* p_scb, avdt_scb_evt* p_data);
void avdt_scb_free_frags(avdt_scb* p_scb);

namespace {

using scb_action = void (*)(avdt_scb* p_scb, avdt_scb_evt* p_data);

// These values index avdt_scb_action, so both lists must keep the same order. X equals
// NUM_ACTIONS, one past the last real index, and so can never name an entry of that array.
enum : uint8_t {
  HDL_ABORT_CMD, HDL_ABORT_RSP, HDL_CLOSE_CMD, HDL_CLOSE_RSP, HDL_GETCONFIG_CMD, HDL_GETCONFIG_RSP,
  HDL_OPEN_CMD, HDL_OPEN_REJ, HDL_OPEN_RSP, HDL_PKT, DROP_PKT, HDL_RECONFIG_CMD, HDL_RECONFIG_RSP,
  HDL_SECURITY_CMD, HDL_SECURITY_RSP, HDL_SETCONFIG_CMD, HDL_SETCONFIG_REJ, HDL_SETCONFIG_RSP,
  HDL_START_CMD, HDL_START_RSP, HDL_SUSPEND_CMD, HDL_SUSPEND_RSP, HDL_TC_CLOSE, HDL_TC_CLOSE_STO,
  HDL_TC_OPEN, HDL_TC_OPEN_STO, SND_DELAY_RPT_REQ, HDL_DELAY_RPT_CMD, HDL_DELAY_RPT_RSP, HDL_WRITE_REQ,
  SND_ABORT_REQ, SND_ABORT_RSP, SND_CLOSE_REQ, SND_STREAM_CLOSE, SND_CLOSE_RSP, SND_GETCONFIG_REQ,
  SND_GETCONFIG_RSP, SND_OPEN_REQ, SND_OPEN_RSP, SND_RECONFIG_REQ, SND_RECONFIG_RSP, SND_SECURITY_REQ,
  SND_SECURITY_RSP, SND_SETCONFIG_REQ, SND_SETCONFIG_REJ, SND_SETCONFIG_RSP, SND_TC_CLOSE, CB_ERR,
  CONG_STATE, REJ_STATE, REJ_IN_USE, REJ_NOT_IN_USE, SET_REMOVE, FREE_PKT, CLR_PKT, CHK_SND_PKT,
  TC_TIMER, CLR_VARS, DEALLOC,
  NUM_ACTIONS,
  X = NUM_ACTIONS  // no action
};
// This checks the number of actions but not their order. A new action needs an entry at the same
// position in the enum and in avdt_scb_action, and then this count raised.
static_assert(NUM_ACTIONS == 59);

constexpr const char* avdt_scb_st_str[] = {"SCB_IDLE_ST", "SCB_CONF_ST",   "SCB_OPENING_ST",
                                           "SCB_OPEN_ST", "SCB_STREAM_ST", "SCB_CLOSING_ST"};
// Indexed by event number, so the order must follow the event constants. The assertion below
// catches a wrong length, not two swapped names.
constexpr const char* avdt_scb_evt_str[] = {
    "API_REMOVE_EVT",         "API_WRITE_REQ_EVT",      "API_GETCONFIG_REQ_EVT",  "API_DELAY_RPT_REQ",
    "API_SETCONFIG_REQ_EVT",  "API_OPEN_REQ_EVT",       "API_CLOSE_REQ_EVT",      "API_RECONFIG_REQ_EVT",
    "API_SECURITY_REQ_EVT",   "API_ABORT_REQ_EVT",      "API_GETCONFIG_RSP_EVT",  "API_SETCONFIG_RSP_EVT",
    "API_SETCONFIG_REJ_EVT",  "API_OPEN_RSP_EVT",       "API_CLOSE_RSP_EVT",      "API_RECONFIG_RSP_EVT",
    "API_SECURITY_RSP_EVT",   "API_ABORT_RSP_EVT",      "MSG_SETCONFIG_CMD_EVT",  "MSG_GETCONFIG_CMD_EVT",
    "MSG_OPEN_CMD_EVT",       "MSG_START_CMD_EVT",      "MSG_SUSPEND_CMD_EVT",    "MSG_CLOSE_CMD_EVT",
    "MSG_ABORT_CMD_EVT",      "MSG_RECONFIG_CMD_EVT",   "MSG_SECURITY_CMD_EVT",   "MSG_DELAY_RPT_CMD_EVT",
    "MSG_DELAY_RPT_RSP_EVT",  "MSG_SETCONFIG_RSP_EVT",  "MSG_GETCONFIG_RSP_EVT",  "MSG_OPEN_RSP_EVT",
    "MSG_START_RSP_EVT",      "MSG_SUSPEND_RSP_EVT",    "MSG_CLOSE_RSP_EVT",      "MSG_ABORT_RSP_EVT",
    "MSG_RECONFIG_RSP_EVT",   "MSG_SECURITY_RSP_EVT",   "MSG_SETCONFIG_REJ_EVT",  "MSG_OPEN_REJ_EVT",
    "MSG_START_REJ_EVT",      "MSG_SUSPEND_REJ_EVT",    "TC_TOUT_EVT",            "TC_OPEN_EVT",
    "TC_CLOSE_EVT",           "TC_CONG_EVT",            "TC_DATA_EVT",            "CC_CLOSE_EVT"};
static_assert(sizeof(avdt_scb_evt_str) / sizeof(avdt_scb_evt_str[0]) == AVDT_SCB_NUM_EVENTS);

// One cell of the state table: up to two actions, run in the order a1, a2, and the state to enter.
// a2 is looked at only when a1 is a real action, so a lone action belongs in a1.
struct Row {
  uint8_t a1, a2, next;
};
// It lies outside the six state numbers 0 to 5, so it can't be mistaken for a target state.
constexpr uint8_t S = 0xFF;  // the state stays
constexpr uint8_t I = AVDT_SCB_IDLE_ST, CF = AVDT_SCB_CONF_ST, OP = AVDT_SCB_OPENING_ST, O = AVDT_SCB_OPEN_ST,
                  ST = AVDT_SCB_STREAM_ST, CL = AVDT_SCB_CLOSING_ST;
// The event is ignored in that state: no action runs, no reply goes out and the state is kept.
constexpr Row N = {X, X, S};

// One row per event, one column per state (IDLE, CONF, OPENING, OPEN, STREAM, CLOSING).
constexpr Row avdt_scb_st_tbl[AVDT_SCB_NUM_EVENTS][AVDT_SCB_NUM_STATES] = {
    /* API_REMOVE */ {{DEALLOC, X, S}, {SND_ABORT_REQ, SET_REMOVE, S}, {SND_CLOSE_REQ, SET_REMOVE, CL},
                      {SND_CLOSE_REQ, SET_REMOVE, CL}, {SND_STREAM_CLOSE, SET_REMOVE, CL}, {SET_REMOVE, X, S}},
    /* API_WRITE_REQ */ {{FREE_PKT, X, S}, {FREE_PKT, X, S}, {FREE_PKT, X, S}, {FREE_PKT, X, S},
                         {HDL_WRITE_REQ, CHK_SND_PKT, S}, {FREE_PKT, X, S}},
    /* API_GETCONFIG_REQ */ {N, {SND_GETCONFIG_REQ, X, S}, {SND_GETCONFIG_REQ, X, S}, {SND_GETCONFIG_REQ, X, S},
                             {SND_GETCONFIG_REQ, X, S}, N},
    /* API_DELAY_RPT_REQ */ {N, {SND_DELAY_RPT_REQ, X, S}, {SND_DELAY_RPT_REQ, X, S}, {SND_DELAY_RPT_REQ, X, S},
                             {SND_DELAY_RPT_REQ, X, S}, N},
    /* API_SETCONFIG_REQ */ {{SND_SETCONFIG_REQ, X, S}, {CB_ERR, X, S}, {CB_ERR, X, S}, {CB_ERR, X, S},
                             {CB_ERR, X, S}, {CB_ERR, X, S}},
    /* API_OPEN_REQ */ {N, {SND_OPEN_REQ, X, S}, {CB_ERR, X, S}, {CB_ERR, X, S}, {CB_ERR, X, S}, N},
    /* API_CLOSE_REQ */ {N, {SND_ABORT_REQ, X, S}, {SND_CLOSE_REQ, X, CL}, {SND_CLOSE_REQ, X, CL},
                         {SND_STREAM_CLOSE, X, CL}, N},
    /* API_RECONFIG_REQ */ {{CB_ERR, X, S}, {CB_ERR, X, S}, {CB_ERR, X, S}, {SND_RECONFIG_REQ, X, S},
                            {CB_ERR, X, S}, {CB_ERR, X, S}},
    /* API_SECURITY_REQ */ {{CB_ERR, X, S}, {SND_SECURITY_REQ, X, S}, {SND_SECURITY_REQ, X, S},
                            {SND_SECURITY_REQ, X, S}, {SND_SECURITY_REQ, X, S}, {CB_ERR, X, S}},
    /* API_ABORT_REQ */ {N, {SND_ABORT_REQ, X, S}, {SND_ABORT_REQ, X, CL}, {SND_ABORT_REQ, X, CL},
                         {SND_ABORT_REQ, CLR_PKT, CL}, N},
    /* API_GETCONFIG_RSP */ {N, {SND_GETCONFIG_RSP, X, S}, {SND_GETCONFIG_RSP, X, S}, {SND_GETCONFIG_RSP, X, S},
                             {SND_GETCONFIG_RSP, X, S}, N},
    /* API_SETCONFIG_RSP */ {{SND_SETCONFIG_RSP, X, CF}, N, N, N, N, N},
    /* API_SETCONFIG_REJ */ {{SND_SETCONFIG_REJ, X, S}, N, N, N, N, N},
    /* API_OPEN_RSP */ {N, {SND_OPEN_RSP, X, OP}, N, N, N, N},
    /* API_CLOSE_RSP */ {N, N, {SND_CLOSE_RSP, SND_TC_CLOSE, CL}, {SND_CLOSE_RSP, TC_TIMER, CL},
                         {SND_CLOSE_RSP, TC_TIMER, CL}, N},
    /* API_RECONFIG_RSP */ {N, N, N, {SND_RECONFIG_RSP, X, S}, N, N},
    /* API_SECURITY_RSP */ {N, {SND_SECURITY_RSP, X, S}, {SND_SECURITY_RSP, X, S}, {SND_SECURITY_RSP, X, S},
                            {SND_SECURITY_RSP, X, S}, N},
    /* API_ABORT_RSP */ {{SND_ABORT_RSP, X, S}, {SND_ABORT_RSP, HDL_TC_CLOSE, I}, {SND_ABORT_RSP, SND_TC_CLOSE, CL},
                         {SND_ABORT_RSP, TC_TIMER, CL}, {SND_ABORT_RSP, TC_TIMER, CL}, {SND_ABORT_RSP, X, S}},
    /* MSG_SETCONFIG_CMD */ {{HDL_SETCONFIG_CMD, X, S}, {REJ_IN_USE, X, S}, {REJ_STATE, X, S}, {REJ_STATE, X, S},
                             {REJ_STATE, X, S}, {REJ_STATE, X, S}},
    /* MSG_GETCONFIG_CMD */ {{REJ_STATE, X, S}, {HDL_GETCONFIG_CMD, X, S}, {HDL_GETCONFIG_CMD, X, S},
                             {HDL_GETCONFIG_CMD, X, S}, {HDL_GETCONFIG_CMD, X, S}, {REJ_STATE, X, S}},
    /* MSG_OPEN_CMD */ {{REJ_STATE, X, S}, {HDL_OPEN_CMD, X, S}, {REJ_STATE, X, S}, {REJ_STATE, X, S},
                        {REJ_STATE, X, S}, {REJ_STATE, X, S}},
    /* MSG_START_CMD */ {N, N, N, {HDL_START_CMD, X, ST}, N, N},
    /* MSG_SUSPEND_CMD */ {N, N, N, N, {HDL_SUSPEND_CMD, CLR_PKT, O}, N},
    /* MSG_CLOSE_CMD */ {{REJ_STATE, X, S}, {REJ_STATE, X, S}, {HDL_CLOSE_CMD, X, S}, {HDL_CLOSE_CMD, X, S},
                         {HDL_CLOSE_CMD, X, S}, {REJ_STATE, X, S}},
    /* MSG_ABORT_CMD */ {{HDL_ABORT_CMD, X, S}, {HDL_ABORT_CMD, X, S}, {HDL_ABORT_CMD, X, S},
                         {HDL_ABORT_CMD, X, S}, {HDL_ABORT_CMD, CLR_PKT, S}, {HDL_ABORT_CMD, X, S}},
    /* MSG_RECONFIG_CMD */ {{REJ_NOT_IN_USE, X, S}, {REJ_STATE, X, S}, {REJ_STATE, X, S},
                            {HDL_RECONFIG_CMD, X, S}, {REJ_STATE, X, S}, {REJ_STATE, X, S}},
    /* MSG_SECURITY_CMD */ {{REJ_STATE, X, S}, {HDL_SECURITY_CMD, X, S}, {HDL_SECURITY_CMD, X, S},
                            {HDL_SECURITY_CMD, X, S}, {HDL_SECURITY_CMD, X, S}, {REJ_STATE, X, S}},
    /* MSG_DELAY_RPT_CMD */ {{REJ_STATE, X, S}, {HDL_DELAY_RPT_CMD, X, S}, {HDL_DELAY_RPT_CMD, X, S},
                             {HDL_DELAY_RPT_CMD, X, S}, {HDL_DELAY_RPT_CMD, X, S}, {REJ_STATE, X, S}},
    /* MSG_DELAY_RPT_RSP */ {{HDL_DELAY_RPT_RSP, X, S}, {HDL_DELAY_RPT_RSP, X, S}, {HDL_DELAY_RPT_RSP, X, S},
                             {HDL_DELAY_RPT_RSP, X, S}, {HDL_DELAY_RPT_RSP, X, S}, {HDL_DELAY_RPT_RSP, X, S}},
    /* MSG_SETCONFIG_RSP */ {{HDL_SETCONFIG_RSP, X, CF}, N, N, N, N, N},
    /* MSG_GETCONFIG_RSP */ {N, {HDL_GETCONFIG_RSP, X, S}, {HDL_GETCONFIG_RSP, X, S}, {HDL_GETCONFIG_RSP, X, S},
                             {HDL_GETCONFIG_RSP, X, S}, N},
    /* MSG_OPEN_RSP */ {N, {HDL_OPEN_RSP, X, OP}, N, N, N, N},
    /* MSG_START_RSP */ {N, N, N, {HDL_START_RSP, X, ST}, N, N},
    /* MSG_SUSPEND_RSP */ {N, N, N, N, {HDL_SUSPEND_RSP, CLR_PKT, O}, N},
    /* MSG_CLOSE_RSP */ {N, N, N, N, N, {SND_TC_CLOSE, HDL_CLOSE_RSP, S}},
    /* MSG_ABORT_RSP */ {N, {HDL_ABORT_RSP, HDL_TC_CLOSE, I}, {SND_TC_CLOSE, HDL_ABORT_RSP, CL}, {X, X, I}, N,
                         {SND_TC_CLOSE, HDL_ABORT_RSP, S}},
    /* MSG_RECONFIG_RSP */ {N, N, N, {HDL_RECONFIG_RSP, X, S}, {HDL_RECONFIG_RSP, X, S}, N},
    /* MSG_SECURITY_RSP */ {N, {HDL_SECURITY_RSP, X, S}, {HDL_SECURITY_RSP, X, S}, {HDL_SECURITY_RSP, X, S},
                            {HDL_SECURITY_RSP, X, S}, N},
    /* MSG_SETCONFIG_REJ */ {{HDL_SETCONFIG_REJ, X, S}, N, N, N, N, N},
    /* MSG_OPEN_REJ */ {N, {HDL_OPEN_REJ, X, I}, N, N, N, N},
    /* MSG_START_REJ */ {{HDL_START_RSP, X, S}, {HDL_START_RSP, X, S}, {HDL_START_RSP, X, S},
                         {HDL_START_RSP, X, S}, {HDL_START_RSP, X, S}, {HDL_START_RSP, X, S}},
    /* MSG_SUSPEND_REJ */ {{HDL_SUSPEND_RSP, X, S}, {HDL_SUSPEND_RSP, X, S}, {HDL_SUSPEND_RSP, X, S},
                           {HDL_SUSPEND_RSP, X, S}, {HDL_SUSPEND_RSP, X, S}, {HDL_SUSPEND_RSP, X, S}},
    /* TC_TOUT */ {N, N, {SND_ABORT_REQ, X, CL}, N, N, {SND_TC_CLOSE, X, S}},
    /* TC_OPEN */ {N, N, {HDL_TC_OPEN, X, O}, {HDL_TC_OPEN_STO, X, S}, N, {SND_TC_CLOSE, X, S}},
    /* TC_CLOSE */ {N, N, {HDL_TC_CLOSE, X, I}, {HDL_TC_CLOSE_STO, X, S}, {HDL_TC_CLOSE, X, I},
                    {HDL_TC_CLOSE, X, I}},
    /* TC_CONG */ {N, N, {CONG_STATE, X, S}, {CONG_STATE, X, S}, {CONG_STATE, CHK_SND_PKT, S}, N},
    /* TC_DATA */ {{DROP_PKT, X, S}, {DROP_PKT, X, S}, {DROP_PKT, X, S}, {DROP_PKT, X, S}, {HDL_PKT, X, S},
                   {DROP_PKT, X, S}},
    /* CC_CLOSE */ {{CLR_VARS, X, S}, {HDL_TC_CLOSE, X, I}, {SND_TC_CLOSE, X, CL}, {SND_TC_CLOSE, X, CL},
                    {SND_TC_CLOSE, X, CL}, N},
};

// ------------------------------------------------------------ helpers

avdt_ccb* msg_ccb(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  // Prefers the link the message came in on over the stream's own link. An idle stream has no link
  // of its own, and a rejection must go back to the sender even when the stream belongs to another
  // link. Without a message, or when its index gives no allocated link, the stream's link is used,
  // which may be null.
  if (p_data != nullptr) {
    if (avdt_ccb* c = avdt_ccb_by_idx(p_data->msg.hdr.ccb_idx); c && c->allocated) return c;
  }
  return p_scb->p_ccb;
}

// The handle is worked out from the block's position in the array, so p_scb must be an element of
// avdt_cb.scb. A stream registered without a control callback drops its reports silently.
void report(avdt_scb* p_scb, const uint8_t* bd_addr, uint8_t event, avdt_ctrl* p_ctrl) {
  if (p_scb->cs.p_ctrl_cback) p_scb->cs.p_ctrl_cback(avdt_scb_to_hdl(p_scb), bd_addr, event, p_ctrl);
}
// Yields null once avdt_scb_clr_vars has run. Code that reports after clearing must save the
// address first, as avdt_scb_hdl_tc_close does.
const uint8_t* peer_of(const avdt_scb* p_scb) { return p_scb->p_ccb ? p_scb->p_ccb->peer_addr : nullptr; }

// Without a header the report carries an all-zero one, so its err_code reads as 0.
void report_hdr(avdt_scb* p_scb, uint8_t event, const avdt_sig_hdr* p_hdr) {
  avdt_ctrl ctrl{};
  if (p_hdr) ctrl.hdr = *p_hdr;
  report(p_scb, peer_of(p_scb), event, &ctrl);
}

// Overwrites hdr.seid with the peer's endpoint number, so callers needn't fill it in. Without a
// link the command is dropped and the caller isn't told.
void send_cmd(avdt_scb* p_scb, uint8_t sig, avdt_sig_msg* p_msg) {
  if (p_scb->p_ccb == nullptr) return;
  p_msg->hdr.seid = p_scb->peer_seid;
  avdt_msg_send_cmd(p_scb->p_ccb, p_scb, sig, p_msg);
}

// The reply reuses the received message, so sig_id must still be that of the command being
// refused. err_param is forced to 0; a refusal that has to name a category, as in
// avdt_scb_hdl_setconfig_cmd, builds its own reply.
void reject(avdt_scb* p_scb, avdt_scb_evt* p_data, uint8_t err) {
  avdt_ccb* p_ccb = msg_ccb(p_scb, p_data);
  if (p_ccb == nullptr || p_data == nullptr) return;
  p_data->msg.hdr.err_code = err;
  p_data->msg.hdr.err_param = 0;
  avdt_msg_send_rej(p_ccb, p_data->msg.hdr.sig_id, &p_data->msg);
}

// Merges instead of assigning the whole structure, because a reconfiguration may carry just one of
// the two parts. With num_codec 1 and num_protect 0 the codec bytes are replaced and the old
// protection data stays. Fields such as psc_mask and the mux identifiers are left as first agreed.
void replace_codec_protect(avdt_cfg* p_to, const avdt_cfg* p_from) {
  if (p_from->num_codec) {
    std::memcpy(p_to->codec_info, p_from->codec_info, AVDT_CODEC_SIZE);
    p_to->num_codec = p_from->num_codec;
  }
  if (p_from->num_protect) {
    std::memcpy(p_to->protect_info, p_from->protect_info, AVDT_PROTECT_SIZE);
    p_to->num_protect = p_from->num_protect;
  }
}

// ------------------------------------------------------------ actions

void avdt_scb_clr_vars(avdt_scb* p_scb, avdt_scb_evt*) {
  // Ends the stream's tie to the peer, which lets the endpoint be configured again. It leaves
  // state, role, timer and configurations alone: the table row sets the state, and
  // avdt_scb_hdl_tc_close handles the role and the timer.
  p_scb->in_use = FALSE;
  p_scb->peer_seid = 0;
  p_scb->p_ccb = nullptr;
  p_scb->suspend_sent = FALSE;
}

// The answer is posted as a second event, so the state at that moment decides what follows. In
// CONF the stream is torn down at once, in OPENING its channels are closed, and in OPEN or STREAM
// a timer waits for the peer to close them. The close-acceptor role makes the final report a
// CLOSE_IND.
void avdt_scb_hdl_abort_cmd(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  p_scb->role = AVDT_CLOSE_ACP;
  avdt_scb_event(p_scb, AVDT_SCB_API_ABORT_RSP_EVT, p_data);
}
// Does nothing itself but must stay in the table. In CONF it fills the first slot, and with X
// there avdt_scb_event would skip the HDL_TC_CLOSE in the second.
void avdt_scb_hdl_abort_rsp(avdt_scb*, avdt_scb_evt*) {}
// Accepts without asking the application. The nested response event moves the stream to CLOSING.
// From OPENING the channels are closed straight away; from OPEN or STREAM the peer gets until the
// timeout to close them.
void avdt_scb_hdl_close_cmd(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  p_scb->role = AVDT_CLOSE_ACP;
  avdt_scb_event(p_scb, AVDT_SCB_API_CLOSE_RSP_EVT, p_data);
}
// Puts the peer's result aside; avdt_scb_hdl_tc_close copies it into its report and then zeroes
// it.
void avdt_scb_hdl_close_rsp(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  p_scb->close_code = p_data ? p_data->msg.hdr.err_code : 0;
}
// The request message becomes the response, pointing at curr_cfg without a copy. A reconfiguration
// still waiting for its answer sits in req_cfg and therefore isn't shown to the peer.
void avdt_scb_hdl_getconfig_cmd(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  p_data->msg.p_cfg = &p_scb->curr_cfg;
  avdt_scb_event(p_scb, AVDT_SCB_API_GETCONFIG_RSP_EVT, p_data);
}
void avdt_scb_hdl_getconfig_rsp(avdt_scb*, avdt_scb_evt*) {}
// The table calls this in CONF alone. The nested event first moves the stream to OPENING, the
// state in which avdt_scb_snd_open_rsp expects to find it.
void avdt_scb_hdl_open_cmd(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  avdt_scb_event(p_scb, AVDT_SCB_API_OPEN_RSP_EVT, p_data);
}
// The link is saved first because avdt_scb_clr_vars nulls it. The failure is reported as an
// OPEN_CFM carrying the peer's error, since configuring and opening are one operation to the
// application: a successful SETCONFIG goes on to OPEN by itself.
void avdt_scb_hdl_setconfig_rej(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  avdt_ccb* p_ccb = p_scb->p_ccb;
  avdt_scb_clr_vars(p_scb, p_data);
  if (p_ccb) avdt_ccb_event(p_ccb, AVDT_CCB_UL_CLOSE_EVT, nullptr);
  avdt_ctrl ctrl{};
  if (p_data) ctrl.hdr = p_data->msg.hdr;
  report(p_scb, nullptr, AVDT_EVT_OPEN_CFM, &ctrl);
}
// Same clean-up as a refused configuration, except that the stream had reached CONF, so its row
// also returns it to IDLE.
void avdt_scb_hdl_open_rej(avdt_scb* p_scb, avdt_scb_evt* p_data) { avdt_scb_hdl_setconfig_rej(p_scb, p_data); }
// The role is set before the channel is requested, because a request that fails at once runs
// avdt_scb_hdl_tc_close inside the call, and that reads the role to decide whether to release the
// link. If the timer runs out in OPENING, the stream is aborted.
void avdt_scb_hdl_open_rsp(avdt_scb* p_scb, avdt_scb_evt*) {
  p_scb->role = AVDT_OPEN_INT;
  avdt_ad_open_req(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb, AVDT_INT);
  // A channel that could not even be asked for has closed the stream already.
  if (p_scb->state == AVDT_SCB_OPENING_ST) btu_start_timer(&p_scb->timer, TLE_TYPE_AVDT_SCB_TC, AVDT_SCB_TC_TOUT);
}
// An endpoint that doesn't support reconfiguration refuses by itself: the error code set here
// makes avdt_scb_snd_reconfig_rsp send a rejection, and the application hears nothing.
void avdt_scb_hdl_reconfig_cmd(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  if (p_scb->cs.nsc_mask & AVDT_NSC_RECONFIG) {
    p_data->msg.hdr.err_code = AVDT_ERR_NSC;
    p_data->msg.hdr.err_param = 0;
    avdt_scb_event(p_scb, AVDT_SCB_API_RECONFIG_RSP_EVT, p_data);
    return;
  }
  // The proposal is copied into the block because the application answers with a later event.
  // curr_cfg changes only once avdt_scb_snd_reconfig_rsp sees an acceptance.
  p_scb->req_cfg = *p_data->msg.p_cfg;
  avdt_ctrl ctrl{};
  ctrl.reconfig_ind.hdr = p_data->msg.hdr;
  ctrl.reconfig_ind.p_cfg = &p_scb->req_cfg;
  report(p_scb, peer_of(p_scb), AVDT_EVT_RECONFIG_IND, &ctrl);
}
// On success the codec and protection parts proposed in req_cfg become current. On refusal nothing
// is merged, so the confirmation shows the application the configuration that is still in force.
void avdt_scb_hdl_reconfig_rsp(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  if (p_data->msg.hdr.err_code == 0) replace_codec_protect(&p_scb->curr_cfg, &p_scb->req_cfg);
  avdt_ctrl ctrl{};
  ctrl.reconfig_cfm.hdr = p_data->msg.hdr;
  ctrl.reconfig_cfm.p_cfg = &p_scb->curr_cfg;
  report(p_scb, peer_of(p_scb), AVDT_EVT_RECONFIG_CFM, &ctrl);
}
// As with reconfiguration, an endpoint without this capability refuses through the response event.
// Otherwise the protection data is passed on by pointer, with no copy kept in the stream block.
void avdt_scb_hdl_security_cmd(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  if (p_scb->cs.nsc_mask & AVDT_NSC_SECURITY) {
    p_data->msg.hdr.err_code = AVDT_ERR_NSC;
    avdt_scb_event(p_scb, AVDT_SCB_API_SECURITY_RSP_EVT, p_data);
    return;
  }
  avdt_ctrl ctrl{};
  ctrl.security_ind.hdr = p_data->msg.hdr;
  ctrl.security_ind.p_data = p_data->msg.p_protect_data;
  ctrl.security_ind.len = p_data->msg.protect_len;
  report(p_scb, peer_of(p_scb), AVDT_EVT_SECURITY_IND, &ctrl);
}
void avdt_scb_hdl_security_rsp(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  avdt_ctrl ctrl{};
  ctrl.security_cfm.hdr = p_data->msg.hdr;
  ctrl.security_cfm.p_data = p_data->msg.p_protect_data;
  ctrl.security_cfm.len = p_data->msg.protect_len;
  report(p_scb, peer_of(p_scb), AVDT_EVT_SECURITY_CFM, &ctrl);
}
void avdt_scb_hdl_setconfig_cmd(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  avdt_sig_msg& m = p_data->msg;
  // The state alone can't tell that the endpoint is taken. It is still IDLE while the application
  // considers an earlier SETCONFIG, or while this side's own SETCONFIG is unanswered, but in_use
  // is already TRUE.
  if (p_scb->in_use) {
    reject(p_scb, p_data, AVDT_ERR_IN_USE);
    return;
  }
  // Compares a single codec byte with the registered configuration. The remaining parameters reach
  // the application in CONFIG_IND, and it may still refuse them. The rejection is built here
  // rather than by reject() because err_param has to carry the codec category.
  if (m.p_cfg->codec_info[2] != p_scb->cs.cfg.codec_info[2]) {
    avdt_ccb* p_ccb = msg_ccb(p_scb, p_data);
    m.hdr.err_code = AVDT_ERR_UNSUP_CFG;
    m.hdr.err_param = AVDT_CAT_CODEC;
    if (p_ccb) avdt_msg_send_rej(p_ccb, AVDT_SIG_SETCONFIG, &m);
    return;
  }
  // The endpoint is claimed before the report, so a callback that answers at once finds the link
  // and the peer's endpoint number in place. The state stays IDLE until that answer: acceptance
  // moves it to CONF, and refusal undoes the claim through avdt_scb_clr_vars.
  p_scb->in_use = TRUE;
  p_scb->p_ccb = avdt_ccb_by_idx(m.hdr.ccb_idx);
  p_scb->peer_seid = m.int_seid;
  p_scb->req_cfg = *m.p_cfg;
  avdt_ctrl ctrl{};
  ctrl.config_ind.hdr = m.hdr;
  ctrl.config_ind.p_cfg = &p_scb->req_cfg;
  ctrl.config_ind.int_seid = m.int_seid;
  report(p_scb, peer_of(p_scb), AVDT_EVT_CONFIG_IND, &ctrl);
}
// Commits the configuration the peer accepted and goes straight on to opening. This works because
// avdt_scb_event has already moved the stream to CONF; in IDLE the table ignores API_OPEN_REQ.
void avdt_scb_hdl_setconfig_rsp(avdt_scb* p_scb, avdt_scb_evt*) {
  if (p_scb->p_ccb == nullptr) return;
  p_scb->curr_cfg = p_scb->req_cfg;
  avdt_evt ev{};
  ev.msg.hdr.seid = p_scb->peer_seid;
  avdt_scb_event(p_scb, AVDT_SCB_API_OPEN_REQ_EVT, &ev);
}
// The report has no control data, so the callback must accept a null p_ctrl for START_IND;
// SUSPEND_IND is sent the same way.
void avdt_scb_hdl_start_cmd(avdt_scb* p_scb, avdt_scb_evt*) {
  p_scb->suspend_sent = FALSE;
  report(p_scb, peer_of(p_scb), AVDT_EVT_START_IND, nullptr);
}
// Serves acceptance and rejection alike. A response moves an open stream to STREAM through its
// row, a rejection leaves the state alone, and err_code in the header tells the application which
// it was.
void avdt_scb_hdl_start_rsp(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  p_scb->suspend_sent = FALSE;
  report_hdr(p_scb, AVDT_EVT_START_CFM, p_data ? &p_data->msg.hdr : nullptr);
}
void avdt_scb_hdl_suspend_cmd(avdt_scb* p_scb, avdt_scb_evt*) {
  report(p_scb, peer_of(p_scb), AVDT_EVT_SUSPEND_IND, nullptr);
}
void avdt_scb_hdl_suspend_rsp(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  // Accepted, rejected or timed out: the stream is open, or streams on.
  p_scb->suspend_sent = FALSE;
  report_hdr(p_scb, AVDT_EVT_SUSPEND_CFM, p_data ? &p_data->msg.hdr : nullptr);
}
// Common end of a stream, whichever side or failure caused it. The peer's address is copied out
// first, because avdt_scb_clr_vars drops the link pointer and the link may itself go away once it
// hears that its user has left.
void avdt_scb_hdl_tc_close(avdt_scb* p_scb, avdt_scb_evt*) {
  avdt_ccb* p_ccb = p_scb->p_ccb;
  BD_ADDR addr{};
  const bool have_addr = p_ccb != nullptr;
  if (p_ccb) std::memcpy(addr, p_ccb->peer_addr, BD_ADDR_LEN);
  avdt_scb_clr_vars(p_scb, nullptr);
  p_scb->media_seq = 0;
  p_scb->cong = FALSE;
  if (p_scb->p_pkt) GKI_freebuf(p_scb->p_pkt), p_scb->p_pkt = nullptr;
  btu_stop_timer(&p_scb->timer);
  // The link is told to close when this side started the closing, or opened the stream and then
  // lost its channel. A stream with an acceptor role leaves that event out.
  if ((p_scb->role == AVDT_CLOSE_INT || p_scb->role == AVDT_OPEN_INT) && p_ccb)
    avdt_ccb_event(p_ccb, AVDT_CCB_UL_CLOSE_EVT, nullptr);
  // Only a close begun here is confirmed. A stream still holding the AVDT_OPEN_INT role, for
  // example one whose channel dropped while streaming, releases the link above but reports
  // CLOSE_IND, because nobody here asked for the close.
  const uint8_t event = p_scb->role == AVDT_CLOSE_INT ? AVDT_EVT_CLOSE_CFM : AVDT_EVT_CLOSE_IND;
  avdt_ctrl ctrl{};
  ctrl.hdr.err_code = p_scb->close_code;
  p_scb->role = 0;
  p_scb->close_code = 0;
  // Callback and handle are taken before a possible avdt_scb_dealloc, which zeroes the block they
  // come from. The callback runs last, when the endpoint is idle or freed, so the application may
  // act on it right away.
  const avdt_ctrl_cback cb = p_scb->cs.p_ctrl_cback;
  const uint8_t hdl = avdt_scb_to_hdl(p_scb);
  if (p_scb->remove) avdt_scb_dealloc(p_scb, nullptr);
  if (cb) cb(hdl, have_addr ? addr : nullptr, event, &ctrl);
}
// Used in OPEN, where either channel may close. The row has to keep the state, since losing the
// reporting channel doesn't end the stream.
void avdt_scb_hdl_tc_close_sto(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  if (p_data == nullptr || p_data->tc.chan_type == AVDT_CHAN_MEDIA) {
    // The OPEN cell for this event has no actions and just sets IDLE, so it serves here purely as
    // a state change before the common clean-up.
    avdt_scb_event(p_scb, AVDT_SCB_MSG_ABORT_RSP_EVT, p_data);
    avdt_scb_hdl_tc_close(p_scb, p_data);
  } else if (p_data->tc.chan_type == AVDT_CHAN_REPORT && p_data->tc.type == AVDT_AD_ST_OPEN) {
    // Reported only when the reporting channel had really been open; a failed attempt to set it up
    // passes unnoticed by the application.
    report_hdr(p_scb, AVDT_EVT_REPORT_DISCONN, nullptr);
  }
}
// The row has already moved the stream to OPEN, so the timeout no longer applies, and the
// reporting channel requested below raises its own TC_OPEN in OPEN, where avdt_scb_hdl_tc_open_sto
// takes it.
void avdt_scb_hdl_tc_open(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  btu_stop_timer(&p_scb->timer);
  if (p_scb->curr_cfg.psc_mask & AVDT_PSC_REPORT)
    avdt_ad_open_req(AVDT_CHAN_REPORT, p_scb->p_ccb, p_scb, p_scb->role == AVDT_OPEN_INT ? AVDT_INT : AVDT_ACP);
  avdt_ctrl ctrl{};
  // Without channel data the application is given the L2CAP default MTU and channel id 0.
  ctrl.open_cfm.peer_mtu = p_data ? p_data->tc.peer_mtu : L2CAP_DEFAULT_MTU;
  ctrl.open_cfm.lcid = p_data ? p_data->tc.lcid : 0;
  report(p_scb, peer_of(p_scb), p_scb->role == AVDT_OPEN_INT ? AVDT_EVT_OPEN_CFM : AVDT_EVT_OPEN_IND, &ctrl);
}
// A TC_OPEN in OPEN means that the media channel is already up, so this one is announced as the
// reporting channel.
void avdt_scb_hdl_tc_open_sto(avdt_scb* p_scb, avdt_scb_evt*) {
  avdt_sig_hdr hdr{};
  hdr.err_param = 1;
  report_hdr(p_scb, AVDT_EVT_REPORT_CONN, &hdr);
}
// Goes past send_cmd, so the header, including its seid, is sent as the caller filled it in.
void avdt_scb_snd_delay_rpt_req(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  if (p_scb->p_ccb) avdt_msg_send_cmd(p_scb->p_ccb, p_scb, AVDT_SIG_DELAY_RPT, &p_data->msg);
}
// The application hears of the delay before the peer gets its acknowledgement. A callback that
// drops the link changes the reply: with p_ccb gone, the peer gets a rejection over the link the
// message came from.
void avdt_scb_hdl_delay_rpt_cmd(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  avdt_ctrl ctrl{};
  ctrl.delay_rpt_cmd.hdr = p_data->msg.hdr;
  ctrl.delay_rpt_cmd.delay = p_data->msg.delay;
  report(p_scb, peer_of(p_scb), AVDT_EVT_DELAY_REPORT_IND, &ctrl);
  if (p_scb->p_ccb) {
    avdt_msg_send_rsp(p_scb->p_ccb, AVDT_SIG_DELAY_RPT, &p_data->msg);
  } else {
    reject(p_scb, p_data, AVDT_ERR_NOT_IN_USE);
  }
}
// The table runs this in every state, so a late answer is still confirmed after the stream has
// moved on.
void avdt_scb_hdl_delay_rpt_rsp(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  report_hdr(p_scb, AVDT_EVT_DELAY_REPORT_CFM, p_data ? &p_data->msg.hdr : nullptr);
}
// The initiator role makes the later clean-up report CLOSE_CFM. The channels stay up for now: the
// peer's abort response closes them, or in CONF, where there are none yet, ends the stream
// directly.
void avdt_scb_snd_abort_req(avdt_scb* p_scb, avdt_scb_evt*) {
  if (p_scb->p_ccb == nullptr) return;
  p_scb->role = AVDT_CLOSE_INT;
  avdt_evt ev{};
  send_cmd(p_scb, AVDT_SIG_ABORT, &ev.msg);
}
// Answers over the message's own link, because an abort is also acknowledged in IDLE, where the
// stream has no link.
void avdt_scb_snd_abort_rsp(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  if (avdt_ccb* p_ccb = msg_ccb(p_scb, p_data); p_ccb && p_data) avdt_msg_send_rsp(p_ccb, AVDT_SIG_ABORT, &p_data->msg);
}
void avdt_scb_snd_close_req(avdt_scb* p_scb, avdt_scb_evt*) {
  p_scb->role = AVDT_CLOSE_INT;
  avdt_evt ev{};
  send_cmd(p_scb, AVDT_SIG_CLOSE, &ev.msg);
}
// Queued fragments and the waiting packet are freed before the close command goes out, so no media
// is left to send while the stream is closing.
void avdt_scb_snd_stream_close(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  AVDT_TRACE_WARNING("avdt_scb_snd_stream_close c:%d, off:%d", int(p_scb->frag_q.count), int(p_scb->frag_off));
  avdt_scb_free_frags(p_scb);
  if (p_scb->p_pkt) GKI_freebuf(p_scb->p_pkt), p_scb->p_pkt = nullptr;
  avdt_scb_snd_close_req(p_scb, p_data);
}
// Unlike the abort response, this needs the stream's own link: the table produces it only from
// OPENING, OPEN and STREAM.
void avdt_scb_snd_close_rsp(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  if (p_scb->p_ccb && p_data) avdt_msg_send_rsp(p_scb->p_ccb, AVDT_SIG_CLOSE, &p_data->msg);
}
void avdt_scb_snd_getconfig_req(avdt_scb* p_scb, avdt_scb_evt*) {
  avdt_evt ev{};
  send_cmd(p_scb, AVDT_SIG_GETCONFIG, &ev.msg);
}
void avdt_scb_snd_getconfig_rsp(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  if (avdt_ccb* p_ccb = msg_ccb(p_scb, p_data)) avdt_msg_send_rsp(p_ccb, AVDT_SIG_GETCONFIG, &p_data->msg);
}
// The state stays CONF until the peer answers: acceptance leads to OPENING and refusal to IDLE.
void avdt_scb_snd_open_req(avdt_scb* p_scb, avdt_scb_evt*) {
  avdt_evt ev{};
  send_cmd(p_scb, AVDT_SIG_OPEN, &ev.msg);
}
// The accepting side registers for the media channel before it answers, so it is ready when the
// peer connects on receiving the response. The link is kept in a local because an immediate
// failure clears p_scb->p_ccb, yet the rejection still has to be sent over it.
void avdt_scb_snd_open_rsp(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  avdt_ccb* p_ccb = p_scb->p_ccb;
  if (p_ccb == nullptr) return;
  p_scb->role = AVDT_OPEN_ACP;
  avdt_ad_open_req(AVDT_CHAN_MEDIA, p_ccb, p_scb, AVDT_ACP);
  if (p_scb->state != AVDT_SCB_OPENING_ST) {
    // No transport channel could be set aside: the stream closed at once,
    // so the peer is told it cannot open.
    p_data->msg.hdr.err_code = AVDT_ERR_RESOURCE;
    p_data->msg.hdr.err_param = 0;
    avdt_msg_send_rej(p_ccb, AVDT_SIG_OPEN, &p_data->msg);
    return;
  }
  avdt_msg_send_rsp(p_ccb, AVDT_SIG_OPEN, &p_data->msg);
  // Limits the wait for the peer's channel. If the timer expires in OPENING, the stream sends an
  // abort.
  btu_start_timer(&p_scb->timer, TLE_TYPE_AVDT_SCB_TC, AVDT_SCB_TC_TOUT);
}
// The proposal is kept in req_cfg because a successful response is merged from there by
// avdt_scb_hdl_reconfig_rsp. The message is pointed at that copy, so what is sent and what is
// later committed are the same.
void avdt_scb_snd_reconfig_req(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  p_scb->req_cfg = *p_data->msg.p_cfg;
  p_data->msg.p_cfg = &p_scb->req_cfg;
  send_cmd(p_scb, AVDT_SIG_RECONFIG, &p_data->msg);
}
// A refusal leaves curr_cfg untouched. An acceptance is merged before the response goes out, so
// the new settings are in force here by the time the peer learns of them.
void avdt_scb_snd_reconfig_rsp(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  if (p_scb->p_ccb == nullptr) return;
  if (p_data->msg.hdr.err_code) {
    avdt_msg_send_rej(p_scb->p_ccb, AVDT_SIG_RECONFIG, &p_data->msg);
    return;
  }
  replace_codec_protect(&p_scb->curr_cfg, &p_scb->req_cfg);
  avdt_msg_send_rsp(p_scb->p_ccb, AVDT_SIG_RECONFIG, &p_data->msg);
}
void avdt_scb_snd_security_req(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  send_cmd(p_scb, AVDT_SIG_SECURITY, &p_data->msg);
}
// One event covers both outcomes, with a non-zero err_code choosing the rejection. That is also
// how avdt_scb_hdl_security_cmd refuses by itself.
void avdt_scb_snd_security_rsp(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  avdt_ccb* p_ccb = msg_ccb(p_scb, p_data);
  if (p_ccb == nullptr) return;
  if (p_data->msg.hdr.err_code) {
    avdt_msg_send_rej(p_ccb, AVDT_SIG_SECURITY, &p_data->msg);
  } else {
    avdt_msg_send_rsp(p_ccb, AVDT_SIG_SECURITY, &p_data->msg);
  }
}
void avdt_scb_snd_setconfig_req(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  avdt_sig_msg& m = p_data->msg;
  avdt_ccb* p_ccb = avdt_ccb_by_idx(m.hdr.ccb_idx);
  // Nothing has been claimed yet, so returning here leaves the endpoint free for another request.
  if (p_ccb == nullptr || m.p_cfg == nullptr) return;
  // Claims the endpoint although the state remains IDLE until the peer accepts. Meanwhile a
  // SETCONFIG from a peer is refused as in use.
  p_scb->in_use = TRUE;
  p_scb->p_ccb = p_ccb;
  p_scb->peer_seid = m.hdr.seid;
  // The multiplexing identifiers come from the local endpoint's registration, whatever the caller
  // put there. Those for reporting are filled in only when the reporting service is requested.
  m.p_cfg->mux_tsid_media = p_scb->cs.cfg.mux_tsid_media;
  m.p_cfg->mux_tcid_media = p_scb->cs.cfg.mux_tcid_media;
  if (m.p_cfg->psc_mask & AVDT_PSC_REPORT) {
    m.p_cfg->mux_tsid_report = p_scb->cs.cfg.mux_tsid_report;
    m.p_cfg->mux_tcid_report = p_scb->cs.cfg.mux_tcid_report;
  }
  p_scb->req_cfg = *m.p_cfg;
  m.p_cfg = &p_scb->req_cfg;
  // Tells the peer which local endpoint is calling. The accepting side stores the same field as
  // its peer_seid.
  m.int_seid = avdt_scb_to_hdl(p_scb);
  avdt_msg_send_cmd(p_ccb, p_scb, AVDT_SIG_SETCONFIG, &m);
  // Registers this stream's need for the link. UL_CLOSE is its counterpart, sent when the peer
  // refuses or when avdt_scb_hdl_tc_close finds an initiator role.
  avdt_ccb_event(p_ccb, AVDT_CCB_UL_OPEN_EVT, nullptr);
}
// The rejection must go out before the variables are cleared, as it needs p_ccb. Clearing then
// releases the claim made in avdt_scb_hdl_setconfig_cmd, and the still idle endpoint can be
// configured again.
void avdt_scb_snd_setconfig_rej(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  if (p_scb->p_ccb == nullptr) return;
  avdt_msg_send_rej(p_scb->p_ccb, AVDT_SIG_SETCONFIG, &p_data->msg);
  avdt_scb_clr_vars(p_scb, p_data);
}
// The accepted proposal becomes the current configuration, and the row has already set CONF. It is
// then the peer's turn to send OPEN.
void avdt_scb_snd_setconfig_rsp(avdt_scb* p_scb, avdt_scb_evt* p_data) {
  if (p_scb->p_ccb == nullptr) return;
  p_scb->curr_cfg = p_scb->req_cfg;
  avdt_msg_send_rsp(p_scb->p_ccb, AVDT_SIG_SETCONFIG, &p_data->msg);
}
// Only asks for the channels to be closed. The final clean-up and report follow from the TC_CLOSE
// event. The reporting channel is included only if it was part of the agreed configuration.
void avdt_scb_snd_tc_close(avdt_scb* p_scb, avdt_scb_evt*) {
  if (p_scb->curr_cfg.psc_mask & AVDT_PSC_REPORT) avdt_ad_close_req(AVDT_CHAN_REPORT, p_scb->p_ccb, p_scb);
  avdt_ad_close_req(AVDT_CHAN_MEDIA, p_scb->p_ccb, p_scb);
}
// Tells the application that its request came in the wrong state; nothing is sent to the peer.
// curr_evt picks the confirmation it is waiting for: a reconfiguration requested while streaming
// gets RECONFIG_CFM with AVDT_ERR_BAD_STATE, while configure and open requests get OPEN_CFM.
void avdt_scb_cb_err(avdt_scb* p_scb, avdt_scb_evt*) {
  uint8_t event = AVDT_EVT_OPEN_CFM;
  if (p_scb->curr_evt == AVDT_SCB_API_RECONFIG_REQ_EVT) event = AVDT_EVT_RECONFIG_CFM;
  if (p_scb->curr_evt == AVDT_SCB_API_SECURITY_REQ_EVT) event = AVDT_EVT_SECURITY_CFM;
  avdt_ctrl ctrl{};
  ctrl.hdr.err_code = AVDT_ERR_BAD_STATE;
  report(p_scb, nullptr, event, &ctrl);
}
// Missing data counts as uncongested. While streaming, the table then runs CHK_SND_PKT, which lets
// a waiting packet be looked at again.
void avdt_scb_cong_state(avdt_scb* p_scb, avdt_scb_evt* p_data) { p_scb->cong = p_data ? p_data->llcong : FALSE; }
void avdt_scb_rej_state(avdt_scb* p_scb, avdt_scb_evt* p_data) { reject(p_scb, p_data, AVDT_ERR_BAD_STATE); }
void avdt_scb_rej_in_use(avdt_scb* p_scb, avdt_scb_evt* p_data) { reject(p_scb, p_data, AVDT_ERR_IN_USE); }
void avdt_scb_rej_not_in_use(avdt_scb* p_scb, avdt_scb_evt* p_data) { reject(p_scb, p_data, AVDT_ERR_NOT_IN_USE); }
// Marks an endpoint that still has a stream to wind up. The block is freed in
// avdt_scb_hdl_tc_close; an idle one is freed at once instead.
void avdt_scb_set_remove(avdt_scb* p_scb, avdt_scb_evt*) { p_scb->remove = TRUE; }
// After a close or abort is accepted, the peer is expected to drop the channels. If it hasn't by
// the timeout, TC_TOUT in CLOSING closes them from this side.
void avdt_scb_tc_timer(avdt_scb* p_scb, avdt_scb_evt*) {
  btu_start_timer(&p_scb->timer, TLE_TYPE_AVDT_SCB_TC, AVDT_SCB_TC_TOUT);
}
void avdt_scb_dealloc_act(avdt_scb* p_scb, avdt_scb_evt* p_data) { avdt_scb_dealloc(p_scb, p_data); }

// Entries stand in exactly the order of the action enum. Too few would still compile and leave
// null pointers at the end, so the count needs checking by hand.
constexpr scb_action avdt_scb_action[NUM_ACTIONS] = {
    avdt_scb_hdl_abort_cmd,     avdt_scb_hdl_abort_rsp,     avdt_scb_hdl_close_cmd,    avdt_scb_hdl_close_rsp,
    avdt_scb_hdl_getconfig_cmd, avdt_scb_hdl_getconfig_rsp, avdt_scb_hdl_open_cmd,     avdt_scb_hdl_open_rej,
    avdt_scb_hdl_open_rsp,      avdt_scb_hdl_pkt,           avdt_scb_drop_pkt,         avdt_scb_hdl_reconfig_cmd,
    avdt_scb_hdl_reconfig_rsp,  avdt_scb_hdl_security_cmd,  avdt_scb_hdl_security_rsp, avdt_scb_hdl_setconfig_cmd,
    avdt_scb_hdl_setconfig_rej, avdt_scb_hdl_setconfig_rsp, avdt_scb_hdl_start_cmd,    avdt_scb_hdl_start_rsp,
    avdt_scb_hdl_suspend_cmd,   avdt_scb_hdl_suspend_rsp,   avdt_scb_hdl_tc_close,     avdt_scb_hdl_tc_close_sto,
    avdt_scb_hdl_tc_open,       avdt_scb_hdl_tc_open_sto,   avdt_scb_snd_delay_rpt_req, avdt_scb_hdl_delay_rpt_cmd,
    avdt_scb_hdl_delay_rpt_rsp, avdt_scb_hdl_write_req,     avdt_scb_snd_abort_req,    avdt_scb_snd_abort_rsp,
    avdt_scb_snd_close_req,     avdt_scb_snd_stream_close,  avdt_scb_snd_close_rsp,    avdt_scb_snd_getconfig_req,
    avdt_scb_snd_getconfig_rsp, avdt_scb_snd_open_req,      avdt_scb_snd_open_rsp,     avdt_scb_snd_reconfig_req,
    avdt_scb_snd_reconfig_rsp,  avdt_scb_snd_security_req,  avdt_scb_snd_security_rsp, avdt_scb_snd_setconfig_req,
    avdt_scb_snd_setconfig_rej, avdt_scb_snd_setconfig_rsp, avdt_scb_snd_tc_close,     avdt_scb_cb_err,
    avdt_scb_cong_state,        avdt_scb_rej_state,         avdt_scb_rej_in_use,       avdt_scb_rej_not_in_use,
    avdt_scb_set_remove,        avdt_scb_free_pkt,          avdt_scb_clr_pkt,          avdt_scb_chk_snd_pkt,
    avdt_scb_tc_timer,          avdt_scb_clr_vars,          avdt_scb_dealloc_act};

}  // namespace

const char* avdt_scb_evt_name(uint8_t event) {
  return event < AVDT_SCB_NUM_EVENTS ? avdt_scb_evt_str[event] : "UNKNOWN";
}
const char* avdt_scb_st_name(uint8_t state) { return state < AVDT_SCB_NUM_STATES ? avdt_scb_st_str[state] : "UNKNOWN"; }

// Zeroed memory is a valid free block, as IDLE is state 0. The queues still need their own
// initialisation after the memset.
void avdt_scb_init() {
  std::memset(avdt_cb.scb, 0, sizeof(avdt_cb.scb));
  for (avdt_scb& s : avdt_cb.scb) GKI_init_q(&s.frag_q);
}

// Takes the first free slot and copies the caller's configuration into it. The handle is the index
// plus 1, which leaves 0 free to mean no stream.
avdt_scb* avdt_scb_alloc(const avdt_stream_cfg* p_cs) {
  for (uint8_t i = 0; i < AVDT_NUM_SEPS; ++i) {
    avdt_scb& s = avdt_cb.scb[i];
    if (s.allocated) continue;
    std::memset(&s, 0, sizeof(s));
    s.allocated = TRUE;
    s.cs = *p_cs;
    GKI_init_q(&s.frag_q);
    // Lets the timer's expiry be traced back to this stream block.
    s.timer.param = reinterpret_cast<uintptr_t>(&s);
    const uint8_t hdl = uint8_t(i + 1);
    if (s.cs.cfg.psc_mask & AVDT_PSC_MUX) {
      // Each handle gets its own pair of channel identifiers: handle 1 gets 1 for media and 2 for
      // reporting, handle 3 gets 5 and 6. Two streams therefore never share one.
      s.cs.cfg.mux_tcid_media = uint8_t(2 * hdl - 1);
      if (s.cs.cfg.psc_mask & AVDT_PSC_REPORT) s.cs.cfg.mux_tcid_report = uint8_t(2 * hdl);
    }
    AVDT_TRACE_DEBUG("avdt_scb_alloc hdl=%d, psc_mask:0x%x", hdl, s.cs.cfg.psc_mask);
    return &s;
  }
  AVDT_TRACE_WARNING("Out of scbs");
  return nullptr;
}

// The timer and the buffers have to be released before the memset, which wipes the timer entry and
// the only pointers to the buffers. Zeroing also clears allocated, so the slot can be handed out
// again.
void avdt_scb_dealloc(avdt_scb* p_scb, avdt_scb_evt*) {
  btu_stop_timer(&p_scb->timer);
  avdt_scb_free_frags(p_scb);
  if (p_scb->p_pkt) GKI_freebuf(p_scb->p_pkt);
  std::memset(p_scb, 0, sizeof(*p_scb));
  GKI_init_q(&p_scb->frag_q);
}

// Returns null for handle 0, for one beyond the table and for a free slot, so callers have a
// single check to make.
avdt_scb* avdt_scb_by_hdl(uint8_t hdl) {
  if (hdl < 1 || hdl > AVDT_NUM_SEPS) {
    AVDT_TRACE_WARNING("scb hdl %d out of range", hdl);
    return nullptr;
  }
  avdt_scb* p = &avdt_cb.scb[hdl - 1];
  if (!p->allocated) {
    AVDT_TRACE_WARNING("scb hdl %d not allocated", hdl);
    return nullptr;
  }
  return p;
}

// The inverse of avdt_scb_by_hdl: the block at index 2 gives handle 3. The pointer must lie within
// avdt_cb.scb.
uint8_t avdt_scb_to_hdl(const avdt_scb* p_scb) { return uint8_t(p_scb - avdt_cb.scb + 1); }

void avdt_scb_event(avdt_scb* p_scb, uint8_t event, avdt_scb_evt* p_data) {
  if (event >= AVDT_SCB_NUM_EVENTS || p_scb->state >= AVDT_SCB_NUM_STATES) return;
  AVDT_TRACE_DEBUG("SCB hdl=%d event=%d/%s state=%s", avdt_scb_to_hdl(p_scb), event, avdt_scb_evt_str[event],
                   avdt_scb_st_str[p_scb->state]);
  // The row is chosen from the state on entry and stays the same even if an action posts further
  // events.
  const Row& row = avdt_scb_st_tbl[event][p_scb->state];
  p_scb->curr_evt = event;
  // The new state is stored before the actions run, so an event posted by an action is handled in
  // that state, and what it sets isn't overwritten afterwards. With MSG_ABORT_CMD in STREAM, the
  // first action posts API_ABORT_RSP, which answers, starts the timer and sets CLOSING; then
  // CLR_PKT runs, and the stream remains in CLOSING.
  if (row.next != S) p_scb->state = row.next;
  if (row.a1 != X) {
    avdt_scb_action[row.a1](p_scb, p_data);
    if (row.a2 != X) avdt_scb_action[row.a2](p_scb, p_data);
  }
}

// Checks a list of local handles before one command is applied to them together. Each must be
// allocated, in the state that the check requires and on the given link. The first failure ends
// the search: for handles 1 and 2 with 2 still in CONF, the result is 2 with AVDT_ERR_BAD_STATE.
// Zero means that no checked handle failed, which includes an empty list.
uint8_t avdt_scb_verify(avdt_ccb* p_ccb, uint8_t check, const uint8_t* p_seid, uint16_t num_seid, uint8_t* p_err_code) {
  // Both arrays are indexed by check, so they must stay equally long and in the order of the
  // verify constants. A larger value is treated as AVDT_VERIFY_OPEN.
  static constexpr uint8_t kState[] = {AVDT_SCB_OPEN_ST, AVDT_SCB_STREAM_ST, AVDT_SCB_STREAM_ST, AVDT_SCB_OPEN_ST};
  static constexpr uint16_t kNsc[] = {0, 0, AVDT_NSC_SUSPEND, 0};
  if (check > AVDT_VERIFY_START) check = AVDT_VERIFY_OPEN;
  uint8_t ret = 0;
  *p_err_code = 0;
  for (uint16_t i = 0; i < num_seid && i < AVDT_MAX_MULTI; ++i) {
    const uint8_t hdl = p_seid[i];
    avdt_scb* p_scb = (hdl >= 1 && hdl <= AVDT_NUM_SEPS && avdt_cb.scb[hdl - 1].allocated) ? &avdt_cb.scb[hdl - 1]
                                                                                             : nullptr;
    if (p_scb == nullptr || p_scb->state != kState[check] || p_scb->p_ccb != p_ccb) {
      *p_err_code = AVDT_ERR_BAD_STATE;
    } else if (p_scb->cs.nsc_mask & kNsc[check]) {
      *p_err_code = AVDT_ERR_NSC;
    }
    if (*p_err_code) {
      // A bad handle of 0 is returned as 0xFF, because 0 would read as success.
      ret = hdl ? hdl : 0xFF;
      break;
    }
  }
  AVDT_TRACE_DEBUG("avdt_scb_verify state %d, nsc_mask0x%x, ret: %d", kState[check], kNsc[check], ret);
  return ret;
}

// Replaces local handles with the peer's endpoint numbers in place. It must run once per message,
// as a second pass would take the peer's numbers for local handles. An entry with no allocated
// stream keeps its value.
void avdt_scb_peer_seid_list(avdt_sig_msg* p_msg) {
  for (uint8_t i = 0; i < p_msg->num_seps_multi && i < AVDT_MAX_MULTI; ++i) {
    if (avdt_scb* p_scb = avdt_scb_by_hdl(p_msg->seid_list[i])) p_msg->seid_list[i] = p_scb->peer_seid;
  }
}
