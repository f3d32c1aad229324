// AVDTP channel blocks: one per peer, owning its signalling channel, the
// queues of commands (one in flight at a time) and responses, the command
// and idle timers, and the procedures that concern the peer rather than one
// stream. A table-driven machine of 4 states and 28 events.
#include <cstring>

#include "stack/avdt/avdt_int.h"
#include "stack/avdt/avdt_trace.h"
#include "stack/btm/btm_sec.h"
#include "stack/btu/btu.h"

namespace {

using ccb_action = void (*)(avdt_ccb* p_ccb, avdt_ccb_evt* p_data);

// Each value is an index into avdt_ccb_action, so this list and that array must keep the same
// order. Two swapped entries still compile and simply run the wrong action.
enum : uint8_t {
  CHAN_OPEN, CHAN_CLOSE, CHK_CLOSE, HDL_DISCOVER_CMD, HDL_DISCOVER_RSP, HDL_GETCAP_CMD, HDL_GETCAP_RSP,
  HDL_START_CMD, HDL_START_RSP, HDL_SUSPEND_CMD, HDL_SUSPEND_RSP, SND_DISCOVER_CMD, SND_DISCOVER_RSP,
  SND_GETCAP_CMD, SND_GETCAP_RSP, SND_START_CMD, SND_START_RSP, SND_SUSPEND_CMD, SND_SUSPEND_RSP,
  CLEAR_CMDS, CMD_FAIL, FREE_CMD, CONG_STATE, RET_CMD, SND_CMD, SND_MSG, SET_RECONN, CLR_RECONN,
  CHK_RECONN, CHK_TIMER, SET_CONN, SET_DISCONN, DO_DISCONN, LL_CLOSED, LL_OPENED, DEALLOC,
  NUM_ACTIONS,
  // X equals the size of avdt_ccb_action and is therefore no valid index into it. avdt_ccb_event
  // tests for it before each lookup.
  X = NUM_ACTIONS  // no action
};

constexpr const char* avdt_ccb_st_str[] = {"CCB_IDLE_ST", "CCB_OPENING_ST", "CCB_OPEN_ST", "CCB_CLOSING_ST"};
// Indexed by the event number, so it follows the order of the AVDT_CCB_*_EVT enum. The assertion
// below checks only the count, not that the names line up.
constexpr const char* avdt_ccb_evt_str[] = {
    "API_DISCOVER_REQ_EVT", "API_GETCAP_REQ_EVT",  "API_START_REQ_EVT",    "API_SUSPEND_REQ_EVT",
    "API_DISCOVER_RSP_EVT", "API_GETCAP_RSP_EVT",  "API_START_RSP_EVT",    "API_SUSPEND_RSP_EVT",
    "API_CONNECT_REQ_EVT",  "API_DISCONNECT_REQ_EVT", "MSG_DISCOVER_CMD_EVT", "MSG_GETCAP_CMD_EVT",
    "MSG_START_CMD_EVT",    "MSG_SUSPEND_CMD_EVT", "MSG_DISCOVER_RSP_EVT", "MSG_GETCAP_RSP_EVT",
    "MSG_START_RSP_EVT",    "MSG_SUSPEND_RSP_EVT", "RCVRSP_EVT",           "SENDMSG_EVT",
    "RET_TOUT_EVT",         "RSP_TOUT_EVT",        "IDLE_TOUT_EVT",        "UL_OPEN_EVT",
    "UL_CLOSE_EVT",         "LL_OPEN_EVT",         "LL_CLOSE_EVT",         "LL_CONG_EVT"};
static_assert(sizeof(avdt_ccb_evt_str) / sizeof(avdt_ccb_evt_str[0]) == AVDT_CCB_NUM_EVENTS);

using Row = uint8_t[3];
constexpr uint8_t I = AVDT_CCB_IDLE_ST, OP = AVDT_CCB_OPENING_ST, O = AVDT_CCB_OPEN_ST, C = AVDT_CCB_CLOSING_ST;

// Each row is {first action, second action, next state}, indexed by event. A discover or
// capability request queues its command and then asks for the channel. The four HDL_*_RSP rows
// matter even though nothing is connected: a channel close moves the state here before
// avdt_ccb_clear_cmds fails the pending commands, and these rows carry the failures back to the
// requesters. LL_OPEN_EVT here means a channel that this side did not ask for.
constexpr Row avdt_ccb_st_idle[AVDT_CCB_NUM_EVENTS] = {
    {SND_DISCOVER_CMD, CHAN_OPEN, OP}, {SND_GETCAP_CMD, CHAN_OPEN, OP}, {X, X, I}, {X, X, I},
    {X, X, I}, {X, X, I}, {X, X, I}, {X, X, I},
    {SET_CONN, CHAN_OPEN, OP}, {X, X, I}, {X, X, I}, {X, X, I},
    {X, X, I}, {X, X, I}, {HDL_DISCOVER_RSP, X, I}, {HDL_GETCAP_RSP, X, I},
    {HDL_START_RSP, X, I}, {HDL_SUSPEND_RSP, X, I}, {X, X, I}, {X, X, I},
    {X, X, I}, {X, X, I}, {X, X, I}, {CHAN_OPEN, X, OP},
    {X, X, I}, {LL_OPENED, X, O}, {LL_CLOSED, X, I}, {X, X, I}};
// Requests made while the channel is coming up only queue their command. LL_OPEN_EVT then runs
// SND_CMD, which sends the first of them, before LL_OPENED reports the connection. On UL_CLOSE_EVT
// the state is already closing when CLEAR_CMDS runs, so the failures it raises are handled by the
// closing table.
constexpr Row avdt_ccb_st_opening[AVDT_CCB_NUM_EVENTS] = {
    {SND_DISCOVER_CMD, X, OP}, {SND_GETCAP_CMD, X, OP}, {X, X, OP}, {X, X, OP},
    {X, X, OP}, {X, X, OP}, {X, X, OP}, {X, X, OP},
    {SET_CONN, X, OP}, {SET_DISCONN, DO_DISCONN, C}, {X, X, OP}, {X, X, OP},
    {X, X, OP}, {X, X, OP}, {X, X, OP}, {X, X, OP},
    {X, X, OP}, {X, X, OP}, {X, X, OP}, {X, X, OP},
    {X, X, OP}, {X, X, OP}, {X, X, OP}, {X, X, OP},
    {CLEAR_CMDS, CHAN_CLOSE, C}, {SND_CMD, LL_OPENED, O}, {LL_CLOSED, X, I}, {CONG_STATE, X, OP}};
// Most rows end in SND_CMD so that newly queued work, or a freed in-flight slot, is acted on at
// once. RCVRSP_EVT releases the answered command; a start or suspend answer has to be raised
// before it, because hdl_multi_rsp reads the stream handles from that command. UL_CLOSE_EVT does
// not close the channel but may start the idle timer, UL_OPEN_EVT cancels that timer, and its
// expiry closes the channel.
constexpr Row avdt_ccb_st_open[AVDT_CCB_NUM_EVENTS] = {
    {SND_DISCOVER_CMD, SND_CMD, O}, {SND_GETCAP_CMD, SND_CMD, O}, {SND_START_CMD, SND_CMD, O},
    {SND_SUSPEND_CMD, SND_CMD, O}, {SND_DISCOVER_RSP, SND_CMD, O}, {SND_GETCAP_RSP, SND_CMD, O},
    {SND_START_RSP, SND_CMD, O}, {SND_SUSPEND_RSP, SND_CMD, O}, {SET_CONN, LL_OPENED, O},
    {SET_DISCONN, DO_DISCONN, C}, {HDL_DISCOVER_CMD, X, O}, {HDL_GETCAP_CMD, X, O},
    {HDL_START_CMD, X, O}, {HDL_SUSPEND_CMD, X, O}, {CHK_CLOSE, HDL_DISCOVER_RSP, O},
    {CHK_CLOSE, HDL_GETCAP_RSP, O}, {HDL_START_RSP, X, O}, {HDL_SUSPEND_RSP, X, O},
    {FREE_CMD, SND_CMD, O}, {SND_MSG, X, O}, {RET_CMD, X, O},
    {CMD_FAIL, SND_CMD, O}, {CLEAR_CMDS, CHAN_CLOSE, C}, {CHK_TIMER, X, O},
    {CHK_CLOSE, X, O}, {X, X, O}, {LL_CLOSED, X, I}, {CONG_STATE, SND_MSG, O}};
// The old channel must finish closing before a new one is opened. New requests therefore set
// reconn and queue their command, while a disconnect or UL_CLOSE_EVT withdraws the wish.
// LL_CLOSE_EVT lets CHK_RECONN decide between opening again and giving the block up.
constexpr Row avdt_ccb_st_closing[AVDT_CCB_NUM_EVENTS] = {
    {SET_RECONN, SND_DISCOVER_CMD, C}, {SET_RECONN, SND_GETCAP_CMD, C}, {X, X, C}, {X, X, C},
    {X, X, C}, {X, X, C}, {X, X, C}, {X, X, C},
    {SET_RECONN, SET_CONN, C}, {CLR_RECONN, SET_DISCONN, C}, {X, X, C}, {X, X, C},
    {X, X, C}, {X, X, C}, {HDL_DISCOVER_RSP, X, C}, {HDL_GETCAP_RSP, X, C},
    {HDL_START_RSP, X, C}, {HDL_SUSPEND_RSP, X, C}, {X, X, C}, {X, X, C},
    {X, X, C}, {X, X, C}, {X, X, C}, {SET_RECONN, X, C},
    {CLR_RECONN, X, C}, {X, X, C}, {CHK_RECONN, X, I}, {X, X, C}};

constexpr const Row* avdt_ccb_st_tbl[AVDT_CCB_NUM_STATES] = {avdt_ccb_st_idle, avdt_ccb_st_opening, avdt_ccb_st_open,
                                                              avdt_ccb_st_closing};

// ------------------------------------------------------------ helpers

void report_proc(avdt_ccb* p_ccb, uint8_t event, avdt_sig_msg* p_msg) {
  // Cleared before the callback runs, so that the callback finds the procedure finished and can
  // start the next one.
  p_ccb->proc_busy = FALSE;
  avdt_ctrl_cback cb = p_ccb->p_proc_cback;
  if (cb == nullptr) return;
  avdt_ctrl ctrl{};
  if (event == AVDT_EVT_DISCOVER_CFM) {
    ctrl.discover_cfm.hdr = p_msg->hdr;
    // A failed discovery reports zero entries, so the requester does not read an array that was
    // never filled.
    ctrl.discover_cfm.num_seps = p_msg->hdr.err_code ? 0 : p_msg->num_seps;
    // p_proc_data is the requester's own buffer, stored untyped when the command was sent. The
    // event decides its type: an array of avdt_sep_info for discovery, an avdt_cfg for
    // capabilities.
    ctrl.discover_cfm.p_sep_info = static_cast<avdt_sep_info*>(p_ccb->p_proc_data);
  } else {
    ctrl.getcap_cfm.hdr = p_msg->hdr;
    ctrl.getcap_cfm.p_cfg = static_cast<avdt_cfg*>(p_ccb->p_proc_data);
  }
  cb(0, p_ccb->peer_addr, event, &ctrl);
}

// Fails the command in p_curr_cmd with err_code and frees it.
void fail_curr_cmd(avdt_ccb* p_ccb, uint8_t err_code) {
  BT_HDR* p_cmd = p_ccb->p_curr_cmd;
  if (p_cmd == nullptr) return;
  const uint8_t sig = uint8_t(p_cmd->event);
  const uint8_t evt = avdt_msg_rej_evt(sig);
  avdt_evt ev{};
  ev.msg.hdr.err_code = err_code;
  ev.msg.hdr.err_param = 0;
  ev.msg.hdr.sig_id = sig;
  // The transaction label sits in the upper four bits of layer_specific; 0x30, for example, gives
  // label 3.
  ev.msg.hdr.label = uint8_t(p_cmd->layer_specific >> 4);
  ev.msg.hdr.ccb_idx = avdt_ccb_to_idx(p_ccb);
  // The first byte after the buffer header holds the local stream handle, not the peer's SEID. It
  // selects the stream block for signals that concern one stream.
  ev.msg.hdr.seid = reinterpret_cast<uint8_t*>(p_cmd + 1)[0];
  // AVDT_MSG_NO_EVT is 0xFF and so has the channel-event bit set too. It must be ruled out before
  // that bit is tested.
  if (evt != AVDT_MSG_NO_EVT) {
    if (evt & AVDT_MSG_CCB_EVT) {
      avdt_ccb_event(p_ccb, evt & 0x7F, &ev);
    } else if (avdt_scb* p_scb = avdt_scb_by_hdl(ev.msg.hdr.seid)) {
      avdt_scb_event(p_scb, evt, &ev);
    }
  }
  // The event may have led to code that already released or replaced the command, so it is freed
  // only if it is still the current one. This prevents a double free.
  if (p_ccb->p_curr_cmd == p_cmd) {
    GKI_freebuf(p_cmd);
    p_ccb->p_curr_cmd = nullptr;
  }
}

void free_queue(gki_buf_q* q) {
  while (void* p = GKI_dequeue(q)) GKI_freebuf(p);
}

// Discards what belongs to the lost channel: a partly sent message, a partly received one and the
// waiting responses. Nobody needs to hear about these. Commands are left alone because their
// requesters must be told, or because they are to be sent on the next channel. Resetting cong
// keeps old congestion from blocking that next channel.
void drop_msgs(avdt_ccb* p_ccb) {
  p_ccb->cong = FALSE;
  p_ccb->ret_count = 0;
  if (p_ccb->p_curr_msg) GKI_freebuf(p_ccb->p_curr_msg), p_ccb->p_curr_msg = nullptr;
  if (p_ccb->p_rx_msg) GKI_freebuf(p_ccb->p_rx_msg), p_ccb->p_rx_msg = nullptr;
  free_queue(&p_ccb->rsp_q);
}

// ------------------------------------------------------------ actions

void avdt_ccb_chan_open(avdt_ccb* p_ccb, avdt_ccb_evt*) {
  // The outgoing service is named to the security manager before the channel is requested.
  BTM_SetOutService(p_ccb->peer_addr, AVDT_SEC_SERVICE_SIG, 0);
  avdt_ad_open_req(AVDT_CHAN_SIG, p_ccb, nullptr, AVDT_INT);
}
void avdt_ccb_chan_close(avdt_ccb* p_ccb, avdt_ccb_evt*) { avdt_ad_close_req(AVDT_CHAN_SIG, p_ccb, nullptr); }

// Starts the idle timer only if no allocated stream is attached to this peer. One attached stream
// is enough to keep the channel up without a time limit.
void avdt_ccb_chk_close(avdt_ccb* p_ccb, avdt_ccb_evt*) {
  for (const avdt_scb& s : avdt_cb.scb) {
    if (s.allocated && s.p_ccb == p_ccb) return;
  }
  btu_start_timer(&p_ccb->timer, TLE_TYPE_AVDT_CCB_IDLE, avdt_cb.rcb.idle_tout);
}

void avdt_ccb_hdl_discover_cmd(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  // The list lives on this stack frame. That works because the response event below is handled
  // before this function returns; the pointer must not be kept beyond it.
  avdt_sep_info sep_info[AVDT_NUM_SEPS]{};
  uint8_t n = 0;
  for (uint8_t i = 0; i < AVDT_NUM_SEPS; ++i) {
    const avdt_scb& s = avdt_cb.scb[i];
    if (!s.allocated) continue;
    // The SEID is the table position plus one, not the position in the answer. With slots 0 and 2
    // allocated, the peer is told of SEIDs 1 and 3.
    sep_info[n++] = avdt_sep_info{s.in_use, uint8_t(i + 1), s.cs.media_type, s.cs.tsep};
  }
  p_data->msg.p_sep_info = sep_info;
  p_data->msg.num_seps = n;
  avdt_ccb_event(p_ccb, AVDT_CCB_API_DISCOVER_RSP_EVT, p_data);
}
void avdt_ccb_hdl_discover_rsp(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  report_proc(p_ccb, AVDT_EVT_DISCOVER_CFM, &p_data->msg);
}
void avdt_ccb_hdl_getcap_cmd(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  avdt_scb* p_scb = avdt_scb_by_hdl(p_data->msg.hdr.seid);
  if (p_scb == nullptr) return;
  // Lends the stream's own configuration to the response event instead of copying it.
  p_data->msg.p_cfg = &p_scb->cs.cfg;
  avdt_ccb_event(p_ccb, AVDT_CCB_API_GETCAP_RSP_EVT, p_data);
}
void avdt_ccb_hdl_getcap_rsp(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  report_proc(p_ccb, AVDT_EVT_GETCAP_CFM, &p_data->msg);
}

// Shared by start and suspend commands from the peer. The streams are checked as a group: a single
// bad one gets the whole command rejected, with its SEID in err_param, and no stream is touched.
// If all pass, the command is accepted at once by raising the response event, which sends the
// answer and then informs the streams.
void hdl_multi_cmd(avdt_ccb* p_ccb, avdt_ccb_evt* p_data, uint8_t check, uint8_t sig, uint8_t rsp_evt) {
  uint8_t err = 0;
  const uint8_t bad = avdt_scb_verify(p_ccb, check, p_data->msg.seid_list, p_data->msg.num_seps_multi, &err);
  if (bad != 0) {
    p_data->msg.hdr.err_param = bad;
    p_data->msg.hdr.err_code = err;
    avdt_msg_send_rej(p_ccb, sig, &p_data->msg);
    return;
  }
  avdt_ccb_event(p_ccb, rsp_evt, p_data);
}
void avdt_ccb_hdl_start_cmd(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  hdl_multi_cmd(p_ccb, p_data, AVDT_VERIFY_START, AVDT_SIG_START, AVDT_CCB_API_START_RSP_EVT);
}
void avdt_ccb_hdl_suspend_cmd(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  hdl_multi_cmd(p_ccb, p_data, AVDT_VERIFY_SUSPEND, AVDT_SIG_SUSPEND, AVDT_CCB_API_SUSPEND_RSP_EVT);
}

// Shared by start and suspend answers. The streams are taken from this side's command in flight,
// whose buffer holds one local handle per stream right after the header and whose len gives their
// number. Without a command in flight the answer is ignored. A nonzero err_code turns the event
// into a reject for each of the streams.
void hdl_multi_rsp(avdt_ccb* p_ccb, avdt_ccb_evt* p_data, uint8_t ok_evt, uint8_t rej_evt) {
  BT_HDR* p_cmd = p_ccb->p_curr_cmd;
  if (p_cmd == nullptr) return;
  uint8_t handles[AVDT_MAX_MULTI];
  const uint8_t n = uint8_t(p_cmd->len < AVDT_MAX_MULTI ? p_cmd->len : AVDT_MAX_MULTI);
  // Copied first because a stream event may lead to the command being freed while the loop is
  // still running.
  std::memcpy(handles, p_cmd + 1, n);
  for (uint8_t i = 0; i < n; ++i) {
    if (avdt_scb* p_scb = avdt_scb_by_hdl(handles[i]))
      avdt_scb_event(p_scb, p_data->msg.hdr.err_code == 0 ? ok_evt : rej_evt, p_data);
  }
}
void avdt_ccb_hdl_start_rsp(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  hdl_multi_rsp(p_ccb, p_data, AVDT_SCB_MSG_START_RSP_EVT, AVDT_SCB_MSG_START_REJ_EVT);
}
void avdt_ccb_hdl_suspend_rsp(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  hdl_multi_rsp(p_ccb, p_data, AVDT_SCB_MSG_SUSPEND_RSP_EVT, AVDT_SCB_MSG_SUSPEND_REJ_EVT);
}

// The callback and result buffer are stored before sending, since both the answer and the local
// failure below reach the requester through report_proc. The requester's array must stay valid
// until that callback.
void avdt_ccb_snd_discover_cmd(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  p_ccb->p_proc_cback = p_data->msg.p_cback;
  p_ccb->p_proc_data = p_data->msg.p_sep_info;
  p_ccb->proc_param = p_data->msg.num_seps;
  p_ccb->proc_busy = TRUE;
  if (!avdt_msg_send_cmd(p_ccb, nullptr, AVDT_SIG_DISCOVER, &p_data->msg)) {
    // No buffer for the command: the procedure ends here, and the
    // requester may ask again.
    avdt_sig_msg fail{};
    fail.hdr.err_code = AVDT_ERR_RESOURCE;
    fail.hdr.sig_id = AVDT_SIG_DISCOVER;
    report_proc(p_ccb, AVDT_EVT_DISCOVER_CFM, &fail);
  }
}
void avdt_ccb_snd_discover_rsp(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  avdt_msg_send_rsp(p_ccb, AVDT_SIG_DISCOVER, &p_data->msg);
}
void avdt_ccb_snd_getcap_cmd(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  p_ccb->p_proc_cback = p_data->msg.p_cback;
  p_ccb->p_proc_data = p_data->msg.p_cfg;
  p_ccb->proc_busy = TRUE;
  // Anything other than an explicit request for all capabilities falls back to the basic signal,
  // so an unset field of 0 sends AVDT_SIG_GETCAP.
  const uint8_t sig = p_data->msg.getcap_sig == AVDT_SIG_GET_ALLCAP ? AVDT_SIG_GET_ALLCAP : AVDT_SIG_GETCAP;
  if (!avdt_msg_send_cmd(p_ccb, nullptr, sig, &p_data->msg)) {
    avdt_sig_msg fail{};
    fail.hdr.err_code = AVDT_ERR_RESOURCE;
    fail.hdr.sig_id = sig;
    report_proc(p_ccb, AVDT_EVT_GETCAP_CFM, &fail);
  }
}
void avdt_ccb_snd_getcap_rsp(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  // The answer must carry the same signal as the command it replies to, so the choice follows the
  // received sig_id.
  const uint8_t sig = p_data->msg.hdr.sig_id == AVDT_SIG_GET_ALLCAP ? AVDT_SIG_GET_ALLCAP : AVDT_SIG_GETCAP;
  avdt_msg_send_rsp(p_ccb, sig, &p_data->msg);
}

// Shared by start and suspend requests. All streams must be in the state given by check, or
// nothing is sent and each stream receives the reject event as though the peer had refused, with
// its own handle in err_param.
void snd_multi_cmd(avdt_ccb* p_ccb, avdt_ccb_evt* p_data, uint8_t check, uint8_t sig, uint8_t rej_evt) {
  uint8_t local[AVDT_MAX_MULTI];
  const uint8_t n = p_data->msg.num_seps_multi;
  // Keeps the local handles, because avdt_scb_peer_seid_list below rewrites the list in the
  // message for the peer. The handles travel with the command so that its answer or failure can
  // find the streams again.
  std::memcpy(local, p_data->msg.seid_list, sizeof(local));
  uint8_t err = 0;
  if (avdt_scb_verify(p_ccb, check, local, n, &err) == 0) {
    if (sig == AVDT_SIG_SUSPEND) {
      // The signalling channel goes out ahead of the media channel: media
      // still waiting in L2CAP would reach the peer after the suspend, and
      // a suspended stream drops it. It is flushed before the command
      // goes, its sequence numbers given back, and no media is taken until
      // the answer comes.
      for (uint8_t i = 0; i < n && i < AVDT_MAX_MULTI; ++i) {
        if (avdt_scb* p_scb = avdt_scb_by_hdl(local[i])) {
          avdt_scb_clr_pkt(p_scb, nullptr);
          p_scb->suspend_sent = TRUE;
        }
      }
    }
    avdt_scb_peer_seid_list(&p_data->msg);
    avdt_msg_send_cmd(p_ccb, local, sig, &p_data->msg);
    return;
  }
  for (uint8_t i = 0; i < n; ++i) {
    if (avdt_scb* p_scb = avdt_scb_by_hdl(local[i])) {
      avdt_evt ev{};
      ev.msg.hdr.err_code = err;
      ev.msg.hdr.err_param = local[i];
      ev.msg.hdr.sig_id = sig;
      avdt_scb_event(p_scb, rej_evt, &ev);
    }
  }
}
void avdt_ccb_snd_start_cmd(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  snd_multi_cmd(p_ccb, p_data, AVDT_VERIFY_OPEN, AVDT_SIG_START, AVDT_SCB_MSG_START_REJ_EVT);
}
void avdt_ccb_snd_suspend_cmd(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  snd_multi_cmd(p_ccb, p_data, AVDT_VERIFY_STREAMING, AVDT_SIG_SUSPEND, AVDT_SCB_MSG_SUSPEND_REJ_EVT);
}
// Sends the answer first and only then tells the streams, so whatever they do in reaction comes
// after the answer. Working from a copy keeps the stream list intact while the handlers are given
// p_data.
void snd_multi_rsp(avdt_ccb* p_ccb, avdt_ccb_evt* p_data, uint8_t sig, uint8_t cmd_evt) {
  avdt_sig_msg msg = p_data->msg;
  avdt_msg_send_rsp(p_ccb, sig, &msg);
  for (uint8_t i = 0; i < msg.num_seps_multi && i < AVDT_MAX_MULTI; ++i) {
    if (avdt_scb* p_scb = avdt_scb_by_hdl(msg.seid_list[i])) avdt_scb_event(p_scb, cmd_evt, p_data);
  }
}
void avdt_ccb_snd_start_rsp(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  snd_multi_rsp(p_ccb, p_data, AVDT_SIG_START, AVDT_SCB_MSG_START_CMD_EVT);
}
void avdt_ccb_snd_suspend_rsp(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  snd_multi_rsp(p_ccb, p_data, AVDT_SIG_SUSPEND, AVDT_SCB_MSG_SUSPEND_CMD_EVT);
}

// Ends all work that depends on the channel: messages are dropped, the command in flight fails,
// then the queued ones, and finally each stream of this peer learns that the channel is gone. The
// caller's row has already set the new state, so events raised here are looked up in the idle or
// closing table.
void avdt_ccb_clear_cmds(avdt_ccb* p_ccb, avdt_ccb_evt*) {
  drop_msgs(p_ccb);
  fail_curr_cmd(p_ccb, AVDT_ERR_CONNECT);
  while (BT_HDR* p = static_cast<BT_HDR*>(GKI_dequeue(&p_ccb->cmd_q))) {
    // fail_curr_cmd works only on p_curr_cmd, so each queued command is moved there in turn.
    p_ccb->p_curr_cmd = p;
    fail_curr_cmd(p_ccb, AVDT_ERR_CONNECT);
  }
  for (avdt_scb& s : avdt_cb.scb) {
    if (s.allocated && s.p_ccb == p_ccb) avdt_scb_event(&s, AVDT_SCB_CC_CLOSE_EVT, nullptr);
  }
}
void avdt_ccb_cmd_fail(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  // Without event data the failure counts as a timeout.
  fail_curr_cmd(p_ccb, p_data ? p_data->err_code : AVDT_ERR_TIMEOUT);
}
void avdt_ccb_free_cmd(avdt_ccb* p_ccb, avdt_ccb_evt*) {
  if (p_ccb->p_curr_cmd) GKI_freebuf(p_ccb->p_curr_cmd), p_ccb->p_curr_cmd = nullptr;
}
void avdt_ccb_cong_state(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) { p_ccb->cong = p_data ? p_data->llcong : FALSE; }

// Sends the next queued command if the channel is free, no message is partly sent and no command
// awaits its answer. Calling it when nothing can be sent is harmless, which is why so many rows
// end with it.
void avdt_ccb_snd_cmd(avdt_ccb* p_ccb, avdt_ccb_evt*) {
  while (!p_ccb->cong && p_ccb->p_curr_msg == nullptr && p_ccb->p_curr_cmd == nullptr) {
    BT_HDR* p_msg = static_cast<BT_HDR*>(GKI_dequeue(&p_ccb->cmd_q));
    if (p_msg == nullptr) return;
    BT_HDR* p_copy = static_cast<BT_HDR*>(GKI_getpoolbuf(AVDT_CMD_POOL_ID));
    if (p_copy == nullptr) {
      // No buffer to keep the command in flight: that command fails at once
      // and the next one gets its turn.
      AVDT_TRACE_ERROR("avdt_ccb_snd_cmd: no buffer for the command in flight");
      p_ccb->p_curr_cmd = p_msg;
      fail_curr_cmd(p_ccb, AVDT_ERR_RESOURCE);
      continue;
    }
    // avdt_msg_send takes over the original, so a copy is kept until the answer or a timeout.
    // Including offset in the size also copies the area between the header and the parameters,
    // where the stream handles are. With offset 19 and two parameter bytes, 21 bytes follow the
    // header.
    std::memcpy(p_copy, p_msg, BT_HDR_SIZE + p_msg->offset + p_msg->len);
    p_ccb->p_curr_cmd = p_copy;
    avdt_msg_send(p_ccb, p_msg);
    return;
  }
}
// Resumes output in a fixed order: the rest of a partly sent message, otherwise the waiting
// responses, then a command. A half-sent message has to be finished before another one starts on
// the same channel.
void avdt_ccb_snd_msg(avdt_ccb* p_ccb, avdt_ccb_evt*) {
  if (p_ccb->cong) return;
  if (p_ccb->p_curr_msg != nullptr) {
    avdt_msg_send(p_ccb, nullptr);
  } else {
    while (!p_ccb->cong && p_ccb->p_curr_msg == nullptr) {
      BT_HDR* p_msg = static_cast<BT_HDR*>(GKI_dequeue(&p_ccb->rsp_q));
      if (p_msg == nullptr) break;
      // A nonzero result stops the loop; the remaining responses stay queued for a later event.
      if (avdt_msg_send(p_ccb, p_msg) != 0) break;
    }
  }
  avdt_ccb_snd_cmd(p_ccb, nullptr);
}
void avdt_ccb_ret_cmd(avdt_ccb* p_ccb, avdt_ccb_evt*) {
  // One transmission only: the first expiry fails the command.
  fail_curr_cmd(p_ccb, AVDT_ERR_TIMEOUT);
  p_ccb->ret_count = 0;
  // The failed command has freed the in-flight slot, so the next queued one can go.
  avdt_ccb_snd_cmd(p_ccb, nullptr);
}
void avdt_ccb_set_reconn(avdt_ccb* p_ccb, avdt_ccb_evt*) { p_ccb->reconn = TRUE; }
void avdt_ccb_clr_reconn(avdt_ccb* p_ccb, avdt_ccb_evt*) { p_ccb->reconn = FALSE; }
void avdt_ccb_ll_closed(avdt_ccb* p_ccb, avdt_ccb_evt* p_data);
// Runs when the old channel is finally down. Without a pending wish to reconnect, the block is
// reported closed and released. Otherwise the command in flight fails with the old channel, but
// cmd_q is kept: it holds requests made during the closing, which go out once the new channel
// opens.
void avdt_ccb_chk_reconn(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  if (!p_ccb->reconn) {
    avdt_ccb_ll_closed(p_ccb, p_data);
    return;
  }
  p_ccb->reconn = FALSE;
  drop_msgs(p_ccb);
  fail_curr_cmd(p_ccb, AVDT_ERR_CONNECT);
  // The state is already idle here, so this event runs CHAN_OPEN and moves to opening.
  // avdt_ccb_event does not write the state after an action, so that move stands.
  avdt_ccb_event(p_ccb, AVDT_CCB_UL_OPEN_EVT, nullptr);
}
// One timer entry serves the command and idle timeouts. The type check keeps this from cancelling
// a running command timer.
void avdt_ccb_chk_timer(avdt_ccb* p_ccb, avdt_ccb_evt*) {
  if (p_ccb->timer.in_use && p_ccb->timer.type == TLE_TYPE_AVDT_CCB_IDLE) btu_stop_timer(&p_ccb->timer);
}
// Stores who is to hear about the connection and sets the security requirement. In the idle row
// this precedes CHAN_OPEN, so the level is in place before the channel is requested.
void avdt_ccb_set_conn(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  if (p_data == nullptr) return;
  p_ccb->p_conn_cback = p_data->msg.p_cback;
  BTM_SetSecurityLevel(TRUE, "", AVDT_SEC_SERVICE_SIG, p_data->msg.sec_mask, AVDT_PSM, AVDT_SEC_PROTO, 0);
}
void avdt_ccb_set_disconn(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  // A disconnect request without a callback keeps the one given at connect time.
  if (p_data && p_data->msg.p_cback) p_ccb->p_conn_cback = p_data->msg.p_cback;
}
void avdt_ccb_do_disconn(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  avdt_ccb_clear_cmds(p_ccb, p_data);
  avdt_ccb_chan_close(p_ccb, p_data);
}
// The callback and address are saved before avdt_ccb_dealloc zeroes the block. The callback comes
// last, so it may connect again and even be given this same slot. p_ccb must not be used after the
// release, which is why the rows that lead here have no second action.
void avdt_ccb_ll_closed(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  avdt_ccb_clear_cmds(p_ccb, p_data);
  avdt_ctrl_cback cb = p_ccb->p_conn_cback ? p_ccb->p_conn_cback : avdt_cb.p_conn_cback;
  BD_ADDR addr;
  std::memcpy(addr, p_ccb->peer_addr, BD_ADDR_LEN);
  avdt_ccb_dealloc(p_ccb, nullptr);
  if (cb) {
    avdt_ctrl ctrl{};
    cb(0, addr, AVDT_EVT_DISCONNECT_IND, &ctrl);
  }
}
// Also runs for a connect request on a channel that is already open, so the requester gets its
// indication at once. If nobody asked for the connection, the general callback is adopted, and the
// later disconnect is then reported to it as well.
void avdt_ccb_ll_opened(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) {
  p_ccb->ll_opened = TRUE;
  if (p_ccb->p_conn_cback == nullptr) p_ccb->p_conn_cback = avdt_cb.p_conn_cback;
  if (p_ccb->p_conn_cback == nullptr) return;
  avdt_ctrl ctrl{};
  ctrl.hdr.err_code = 0;
  ctrl.hdr.err_param = p_data ? p_data->msg.hdr.err_param : 0;
  p_ccb->p_conn_cback(0, p_ccb->peer_addr, AVDT_EVT_CONNECT_IND, &ctrl);
}
void avdt_ccb_dealloc_act(avdt_ccb* p_ccb, avdt_ccb_evt* p_data) { avdt_ccb_dealloc(p_ccb, p_data); }

// Same order as the action enum at the top.
constexpr ccb_action avdt_ccb_action[NUM_ACTIONS] = {
    avdt_ccb_chan_open,       avdt_ccb_chan_close,       avdt_ccb_chk_close,      avdt_ccb_hdl_discover_cmd,
    avdt_ccb_hdl_discover_rsp, avdt_ccb_hdl_getcap_cmd,  avdt_ccb_hdl_getcap_rsp, avdt_ccb_hdl_start_cmd,
    avdt_ccb_hdl_start_rsp,   avdt_ccb_hdl_suspend_cmd,  avdt_ccb_hdl_suspend_rsp, avdt_ccb_snd_discover_cmd,
    avdt_ccb_snd_discover_rsp, avdt_ccb_snd_getcap_cmd,  avdt_ccb_snd_getcap_rsp, avdt_ccb_snd_start_cmd,
    avdt_ccb_snd_start_rsp,   avdt_ccb_snd_suspend_cmd,  avdt_ccb_snd_suspend_rsp, avdt_ccb_clear_cmds,
    avdt_ccb_cmd_fail,        avdt_ccb_free_cmd,         avdt_ccb_cong_state,     avdt_ccb_ret_cmd,
    avdt_ccb_snd_cmd,         avdt_ccb_snd_msg,          avdt_ccb_set_reconn,     avdt_ccb_clr_reconn,
    avdt_ccb_chk_reconn,      avdt_ccb_chk_timer,        avdt_ccb_set_conn,       avdt_ccb_set_disconn,
    avdt_ccb_do_disconn,      avdt_ccb_ll_closed,        avdt_ccb_ll_opened,      avdt_ccb_dealloc_act};

}  // namespace

const char* avdt_ccb_evt_name(uint8_t event) {
  return event < AVDT_CCB_NUM_EVENTS ? avdt_ccb_evt_str[event] : "UNKNOWN";
}
const char* avdt_ccb_st_name(uint8_t state) { return state < AVDT_CCB_NUM_STATES ? avdt_ccb_st_str[state] : "UNKNOWN"; }

void avdt_ccb_init() { std::memset(avdt_cb.ccb, 0, sizeof(avdt_cb.ccb)); }

// Takes the first free slot and returns null when all are in use. It does not look for an existing
// block with the same address; avdt_ccb_by_bd does that.
avdt_ccb* avdt_ccb_alloc(const BD_ADDR bd_addr) {
  for (avdt_ccb& c : avdt_cb.ccb) {
    if (c.allocated) continue;
    std::memset(&c, 0, sizeof(c));
    c.allocated = TRUE;
    std::memcpy(c.peer_addr, bd_addr, BD_ADDR_LEN);
    GKI_init_q(&c.cmd_q);
    GKI_init_q(&c.rsp_q);
    // Lets avdt_process_timeout get from an expired timer back to its block.
    c.timer.param = reinterpret_cast<uintptr_t>(&c);
    AVDT_TRACE_DEBUG("avdt_ccb_alloc %d", avdt_ccb_to_idx(&c));
    return &c;
  }
  AVDT_TRACE_WARNING("Out of ccbs");
  return nullptr;
}

// Frees no buffers, so queues and held messages must be emptied beforehand, as avdt_ccb_ll_closed
// does through avdt_ccb_clear_cmds. Zeroing also leaves the state idle, which has the value 0.
void avdt_ccb_dealloc(avdt_ccb* p_ccb, avdt_ccb_evt*) {
  AVDT_TRACE_DEBUG("avdt_ccb_dealloc %d", avdt_ccb_to_idx(p_ccb));
  // The timer entry is part of the block and must be stopped before the memset wipes it.
  btu_stop_timer(&p_ccb->timer);
  std::memset(p_ccb, 0, sizeof(*p_ccb));
}

avdt_ccb* avdt_ccb_by_bd(const BD_ADDR bd_addr) {
  for (avdt_ccb& c : avdt_cb.ccb) {
    if (c.allocated && std::memcmp(c.peer_addr, bd_addr, BD_ADDR_LEN) == 0) return &c;
  }
  return nullptr;
}

// Checks only the range. The block returned may be unallocated.
avdt_ccb* avdt_ccb_by_idx(uint8_t idx) {
  if (idx >= AVDT_NUM_LINKS) {
    AVDT_TRACE_WARNING("No ccb for idx %d", idx);
    return nullptr;
  }
  return &avdt_cb.ccb[idx];
}

// Pointer arithmetic, valid only for a pointer into avdt_cb.ccb.
uint8_t avdt_ccb_to_idx(const avdt_ccb* p_ccb) { return uint8_t(p_ccb - avdt_cb.ccb); }

// Looks up the row for the current state and event, and runs its actions in order. Events outside
// the range are ignored. Actions may raise further events on the same block, and these are handled
// completely before the outer call continues.
void avdt_ccb_event(avdt_ccb* p_ccb, uint8_t event, avdt_ccb_evt* p_data) {
  if (event >= AVDT_CCB_NUM_EVENTS || p_ccb->state >= AVDT_CCB_NUM_STATES) return;
  AVDT_TRACE_DEBUG("CCB ccb=%d event=%s state=%s", avdt_ccb_to_idx(p_ccb), avdt_ccb_evt_str[event],
                   avdt_ccb_st_str[p_ccb->state]);
  const Row& row = avdt_ccb_st_tbl[p_ccb->state][event];
  // The new state is stored before the actions run, so nested events see it and may change it
  // again without being overwritten afterwards.
  p_ccb->state = row[2];
  // A row without a first action does nothing, so a single action must stand in the first column.
  if (row[0] != X) {
    avdt_ccb_action[row[0]](p_ccb, p_data);
    if (row[1] != X) avdt_ccb_action[row[1]](p_ccb, p_data);
  }
}

void avdt_process_timeout(timer_list_ent* p_tle) {
  avdt_evt ev{};
  // err_code shares its byte with the message header's err_code, so handlers see the timeout
  // whichever of the two they read.
  ev.err_code = AVDT_ERR_TIMEOUT;
  switch (p_tle->type) {
    case TLE_TYPE_AVDT_CCB_RET:
      avdt_ccb_event(reinterpret_cast<avdt_ccb*>(p_tle->param), AVDT_CCB_RET_TOUT_EVT, &ev);
      break;
    case TLE_TYPE_AVDT_CCB_RSP:
      avdt_ccb_event(reinterpret_cast<avdt_ccb*>(p_tle->param), AVDT_CCB_RSP_TOUT_EVT, &ev);
      break;
    case TLE_TYPE_AVDT_CCB_IDLE:
      avdt_ccb_event(reinterpret_cast<avdt_ccb*>(p_tle->param), AVDT_CCB_IDLE_TOUT_EVT, &ev);
      break;
    // This type belongs to a stream, so param is a stream block here and not a channel block.
    case TLE_TYPE_AVDT_SCB_TC:
      avdt_scb_event(reinterpret_cast<avdt_scb*>(p_tle->param), AVDT_SCB_TC_TOUT_EVT, &ev);
      break;
    default:
      break;
  }
}
