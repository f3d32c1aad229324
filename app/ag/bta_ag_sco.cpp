// The audio gateway's one SCO state machine, shared by both service
// blocks: listening for the peer's (e)SCO, originating, closing and moving
// the link from one connection to the other, with the device manager's SCO
// callbacks and the audio reports. The machine's state and its current
// block change under the kernel mutex, so that the queries of other
// threads (bta_ag_api.cpp) read a consistent pair.
#include <cstring>

#include "app/ag/bta_ag_co.h"
#include "app/ag/bta_ag_int.h"
#include "main/trace.h"
#include "stack/btm/btm_api.h"

namespace {

// Holds the kernel mutex for a scope, early returns included. The functions below never open a
// second scope inside a first one: bta_ag_sco_conn_close ends its first scope before it calls
// anything that locks again.
struct Locked {
  Locked() { GKI_disable(); }
  ~Locked() { GKI_enable(); }
};

// Indexed by state value, so the order must follow the enum.
constexpr const char* kStateNames[BTA_AG_SCO_NUM_ST] = {
    "BTA_AG_SCO_SHUTDOWN_ST", "BTA_AG_SCO_LISTEN_ST",   "BTA_AG_SCO_OPENING_ST",    "BTA_AG_SCO_OPEN_CL_ST",
    "BTA_AG_SCO_OPEN_XFER_ST", "BTA_AG_SCO_OPEN_ST",    "BTA_AG_SCO_CLOSING_ST",    "BTA_AG_SCO_CLOSE_OP_ST",
    "BTA_AG_SCO_CLOSE_XFER_ST", "BTA_AG_SCO_SHUTTING_ST",
};

// Bits that mark a packet set as containing eSCO types; create_sco tests them to decide whether a
// retry as plain SCO makes sense.
constexpr uint16_t kEscoPktTypes = 0x0038;
constexpr uint16_t kScoExceptPkts = 0x0300;
constexpr uint16_t kAcceptEscoPkts = 0x033F;
// Shares no bit with kEscoPktTypes: 0x03C7 & 0x0038 is 0, while 0x033F & 0x0038 is 0x0038.
constexpr uint16_t kAcceptScoPkts = 0x03C7;
// Sent when no block with a service connection matches the peer.
constexpr uint8_t kHciErrHostRejectResources = 0x0D;
// Sent when the machine is not in a state that can take a request.
constexpr uint8_t kHciErrHostRejectDevice = 0x0F;

tBTA_AG_SCO_CB& sco() { return bta_ag_cb.sco; }

void audio_state(tBTA_AG_SCB* p_scb, uint8_t state) {
  bta_ag_co_audio_state(bta_ag_scb_to_idx(p_scb), p_scb->app_id, state);
}

// Starts a link to the peer when is_orig is set, otherwise a listener for the peer's request.
// Either way the new index goes into the block. Originating also makes the block current;
// listening leaves the current block alone.
void create_sco(tBTA_AG_SCB* p_scb, BOOLEAN is_orig) {
  // A block has a single index, so a listener must be removed before the same block can originate.
  if (p_scb->sco_idx != BTM_INVALID_SCO_INDEX) {
    APPL_TRACE_WARNING("bta_ag_create_sco: Index 0x%04x Already In Use!", p_scb->sco_idx);
    return;
  }
  tBTM_ESCO_PARAMS params;
  if (sco().param_updated) {
    params = sco().params;
  } else {
    params = bta_ag_esco_params;
    params.packet_types = p_bta_ag_cfg->sco_pkt_types | kScoExceptPkts;
  }
  if (is_orig) {
    // Plain SCO for HSP, for peers below version 1.5 and for the second try. The flag is cleared
    // before that try, so a failure is repeated once at most.
    if (p_scb->conn_service == BTA_AG_HSP || p_scb->peer_version < BTA_AG_VERSION_1_5 ||
        p_scb->retry_with_sco_only) {
      if (p_scb->retry_with_sco_only) APPL_TRACE_API("retrying with SCO only");
      p_scb->retry_with_sco_only = FALSE;
      BTM_SetEScoMode(BTM_LINK_TYPE_SCO, &params);
    } else {
      BTM_SetEScoMode(BTM_LINK_TYPE_ESCO, &params);
      // With packet types 0x0338 the test gives 0x0038, so the flag is set. If the link then
      // closes without having opened, bta_ag_sco_conn_close tries again as SCO.
      if ((params.packet_types & kEscoPktTypes) ||
          (params.packet_types >= BTM_SCO_EXCEPTION_PKTS_MASK && params.packet_types <= 0x03FF)) {
        p_scb->retry_with_sco_only = TRUE;
        APPL_TRACE_API("Setting retry_with_sco_only to TRUE");
      }
    }
    // Set before the request goes out, because the connect and disconnect callbacks look for the
    // current block first.
    sco().p_curr_scb = p_scb;
    bta_sys_sco_use(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
    audio_state(p_scb, BTA_AG_CO_AUD_STATE_SETUP);
    // The block's index is still invalid here, so no older link counts as active until the request
    // has started.
    sco().cur_idx = p_scb->sco_idx;
  } else {
    p_scb->retry_with_sco_only = FALSE;
  }
  const uint8_t status = BTM_CreateSco(p_scb->peer_addr, is_orig, params.packet_types, &p_scb->sco_idx,
                                       bta_ag_sco_conn_cback, bta_ag_sco_disc_cback);
  // An originated link becomes the active one. A listener instead registers for eSCO events, which
  // bring the peer's request to bta_ag_esco_connreq_cback.
  if (status == BTM_CMD_STARTED) {
    if (is_orig)
      sco().cur_idx = p_scb->sco_idx;
    else
      BTM_RegForEScoEvts(p_scb->sco_idx, bta_ag_esco_connreq_cback);
  }
  APPL_TRACE_API("ag create sco: orig %d, inx 0x%04x, status 0x%x, pkt types 0x%04x", is_orig, p_scb->sco_idx,
                 status, params.packet_types);
}

// TRUE when a removal started.
bool remove_sco(tBTA_AG_SCB* p_scb, bool only_active) {
  if (p_scb->sco_idx == BTM_INVALID_SCO_INDEX) return false;
  // With only_active set a listener is spared: if cur_idx is 1 and the block's index is 2, nothing
  // is removed.
  if (only_active && p_scb->sco_idx != sco().cur_idx) return false;
  const uint8_t status = BTM_RemoveSco(p_scb->sco_idx);
  APPL_TRACE_DEBUG("ag remove sco: inx 0x%04x, status:0x%x", p_scb->sco_idx, status);
  // The removal finishes in the disconnect callback. That callback posts the close to the current
  // block, so this block is made current.
  if (status == BTM_CMD_STARTED) {
    sco().p_curr_scb = p_scb;
    return true;
  }
  // Nothing is left to wait for, so the index is freed at once and create_sco can be used again.
  // After other statuses the index is kept.
  if (status == BTM_SUCCESS || status == BTM_UNKNOWN_ADDR) p_scb->sco_idx = BTM_INVALID_SCO_INDEX;
  return false;
}

// Accepts or refuses the peer's request according to the machine's state, so callers must call it
// before they move the state to OPENING. With OPENING already set, the request would be refused.
void conn_rsp(tBTA_AG_SCB* p_scb, const tBTM_ESCO_CONN_REQ_EVT_DATA& req) {
  const uint8_t st = sco().state;
  if (st != BTA_AG_SCO_LISTEN_ST && st != BTA_AG_SCO_OPEN_XFER_ST && st != BTA_AG_SCO_CLOSE_XFER_ST) {
    BTM_EScoConnRsp(req.sco_inx, kHciErrHostRejectDevice, nullptr);
    return;
  }
  tBTM_ESCO_PARAMS params;
  if (sco().param_updated) {
    params = sco().params;
  } else {
    params = bta_ag_esco_params;
    // A nonzero link type selects the set with eSCO bits, zero the set without them.
    params.packet_types = req.link_type ? kAcceptEscoPkts : kAcceptScoPkts;
  }
  bta_sys_sco_use(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  audio_state(p_scb, BTA_AG_CO_AUD_STATE_SETUP);
  BTM_EScoConnRsp(req.sco_inx, 0, &params);
}

// Goes through the message queue, so the service state machine handles the link event after the
// callback has returned.
void post_sco(tBTA_AG_SCB* p_scb, uint16_t event) {
  bta_ag_post(event, bta_ag_scb_to_idx(p_scb));
}

}  // namespace

const char* bta_ag_sco_state_name(uint8_t state) {
  return state < BTA_AG_SCO_NUM_ST ? kStateNames[state] : "unknown";
}

BOOLEAN bta_ag_sco_is_open(const tBTA_AG_SCB* p_scb) {
  return sco().state == BTA_AG_SCO_OPEN_ST && sco().p_curr_scb == p_scb;
}

BOOLEAN bta_ag_sco_is_opening(const tBTA_AG_SCB* p_scb) {
  return sco().state == BTA_AG_SCO_OPENING_ST && sco().p_curr_scb == p_scb;
}

// Takes effect at the next link that is created or accepted; a link already up keeps its
// parameters. A null param resets to the defaults even when set_reset is TRUE.
void bta_ag_set_esco_param(BOOLEAN set_reset, const tBTM_ESCO_PARAMS* param) {
  if (set_reset && param != nullptr) {
    sco().params = *param;
    sco().param_updated = TRUE;
    APPL_TRACE_DEBUG("bta_ag_set_esco_param : Setting ESCO parameters");
  } else {
    sco().param_updated = FALSE;
    APPL_TRACE_DEBUG("bta_ag_set_esco_param : Resetting ESCO parameters to default");
  }
}

namespace {

// The SCO machine as a table: one action per (state, event), named after
// what happened; an empty cell ignores the event. An action sets the next
// state itself, since several choose it from what they find (whether the
// event's block is the current one, whether another service is open).
// is_cur is whether the event's block was the current one when the event came.
using ScoAction = void (*)(tBTA_AG_SCO_CB& s, tBTA_AG_SCB* p_scb, bool is_cur);

// Has no effect when the block already listens, since create_sco stops at a valid index.
void Listen(tBTA_AG_SCO_CB&, tBTA_AG_SCB* p_scb, bool) { create_sco(p_scb, FALSE); }

// The current block's index belongs to its link, so only the other block may add a listener.
void ListenUnlessCurrent(tBTA_AG_SCO_CB&, tBTA_AG_SCB* p_scb, bool is_cur) {
  if (!is_cur) create_sco(p_scb, FALSE);
}

// Listening from now on: the first service opened, or the link closed.
void StartListening(tBTA_AG_SCO_CB& s, tBTA_AG_SCB* p_scb, bool) {
  // After a close, bta_ag_sco_conn_close has already freed the index, so a new listener can be
  // created.
  create_sco(p_scb, FALSE);
  s.state = BTA_AG_SCO_LISTEN_ST;
}

void Originate(tBTA_AG_SCO_CB& s, tBTA_AG_SCB* p_scb, bool) {
  // The block is normally listening, and create_sco would return early on its index if the
  // listener were not removed first.
  remove_sco(p_scb, false);
  create_sco(p_scb, TRUE);
  s.state = BTA_AG_SCO_OPENING_ST;
}

void StopListening(tBTA_AG_SCO_CB& s, tBTA_AG_SCB* p_scb, bool) {
  remove_sco(p_scb, false);
  // remove_sco may just have made this block current, so the pointer is cleared after it and not
  // before.
  if (s.p_curr_scb == p_scb) s.p_curr_scb = nullptr;
  s.state = bta_ag_other_scb_open(p_scb) ? BTA_AG_SCO_LISTEN_ST : BTA_AG_SCO_SHUTDOWN_ST;
}

// A transfer asked while the current link opens or closes: it runs once
// that link is closed.
void TransferAfterClose(tBTA_AG_SCO_CB& s, tBTA_AG_SCB* p_scb, bool) {
  s.p_xfer_scb = p_scb;
  // No removal is asked for here. If the link still opens, CloseUnwanted removes it; its close
  // then runs OriginateTransfer.
  s.state = BTA_AG_SCO_CLOSE_XFER_ST;
}

// Only notes the wish; the removal follows in CloseNow when the link reports open.
void CloseWhenOpen(tBTA_AG_SCO_CB& s, tBTA_AG_SCB*, bool) { s.state = BTA_AG_SCO_OPEN_CL_ST; }

void ShutdownWhileOpening(tBTA_AG_SCO_CB& s, tBTA_AG_SCB* p_scb, bool is_cur) {
  if (!is_cur) {
    remove_sco(p_scb, false);
  } else {
    create_sco(p_scb, FALSE);
    s.state = BTA_AG_SCO_LISTEN_ST;
  }
}

void Opened(tBTA_AG_SCO_CB& s, tBTA_AG_SCB*, bool) { s.state = BTA_AG_SCO_OPEN_ST; }

// An open asked again before the link opened cancels the close asked meanwhile.
void OpenAgain(tBTA_AG_SCO_CB& s, tBTA_AG_SCB*, bool) { s.state = BTA_AG_SCO_OPENING_ST; }

// Another block's shutdown removes its listener; the current one's waits
// for its link to close.
void ShutdownWhenClosed(tBTA_AG_SCO_CB& s, tBTA_AG_SCB* p_scb, bool is_cur) {
  if (!is_cur)
    remove_sco(p_scb, false);
  else
    s.state = BTA_AG_SCO_SHUTTING_ST;
}

// Moves to CLOSING whether or not a removal started; compare Close, which stays in OPEN if none
// did.
void CloseNow(tBTA_AG_SCO_CB& s, tBTA_AG_SCB* p_scb, bool) {
  remove_sco(p_scb, true);
  s.state = BTA_AG_SCO_CLOSING_ST;
}

// The link closed while it was still opening: nothing to listen again for.
void ClosedWhileListening(tBTA_AG_SCO_CB& s, tBTA_AG_SCB*, bool) { s.state = BTA_AG_SCO_LISTEN_ST; }

void RemoveAndShut(tBTA_AG_SCO_CB& s, tBTA_AG_SCB* p_scb, bool) {
  remove_sco(p_scb, false);
  s.state = BTA_AG_SCO_SHUTTING_ST;
}

// The old link closed: the transfer's block takes the peer's waiting request.
void AcceptTransfer(tBTA_AG_SCO_CB& s, tBTA_AG_SCB* p_scb, bool) {
  // Here p_scb is the block whose link has closed. It goes back to listening before the waiting
  // block takes over.
  create_sco(p_scb, FALSE);
  if (s.p_xfer_scb != nullptr) {
    // Must come before the state change below: conn_rsp accepts in OPEN_XFER but refuses in
    // OPENING.
    conn_rsp(s.p_xfer_scb, s.conn_data);
    s.cur_idx = s.p_xfer_scb->sco_idx;
    s.p_curr_scb = s.p_xfer_scb;
    s.p_xfer_scb = nullptr;
  }
  s.state = BTA_AG_SCO_OPENING_ST;
}

// First half of a move. With block 1 open and an open asked for block 2, block 1's link is removed
// and block 2 waits in p_xfer_scb; when the close arrives, OriginateTransfer puts block 1 on
// listen and originates for block 2.
void CloseForTransfer(tBTA_AG_SCO_CB& s, tBTA_AG_SCB* p_scb, bool) {
  if (s.p_curr_scb != nullptr) remove_sco(s.p_curr_scb, true);
  s.p_xfer_scb = p_scb;
  s.state = BTA_AG_SCO_CLOSE_XFER_ST;
}

// If no removal started, no close event would follow, so the state stays OPEN.
void Close(tBTA_AG_SCO_CB& s, tBTA_AG_SCB* p_scb, bool) {
  if (remove_sco(p_scb, true)) s.state = BTA_AG_SCO_CLOSING_ST;
}

// The other block just loses its listener; only the current block's shutdown has to wait for a
// link to close.
void ShutdownWhileOpen(tBTA_AG_SCO_CB& s, tBTA_AG_SCB* p_scb, bool is_cur) {
  remove_sco(p_scb, false);
  if (is_cur) s.state = BTA_AG_SCO_SHUTTING_ST;
}

// The block cannot originate while its old link is closing, so the request is remembered as a
// state.
void OpenAfterClose(tBTA_AG_SCO_CB& s, tBTA_AG_SCB*, bool) { s.state = BTA_AG_SCO_CLOSE_OP_ST; }

void CancelOpen(tBTA_AG_SCO_CB& s, tBTA_AG_SCB*, bool) { s.state = BTA_AG_SCO_CLOSING_ST; }

void Shutting(tBTA_AG_SCO_CB& s, tBTA_AG_SCB*, bool) { s.state = BTA_AG_SCO_SHUTTING_ST; }

// Needs no removal first, since the closed link's index has already been reset.
void OriginateAfterClose(tBTA_AG_SCO_CB& s, tBTA_AG_SCB* p_scb, bool) {
  create_sco(p_scb, TRUE);
  s.state = BTA_AG_SCO_OPENING_ST;
}

void CancelTransfer(tBTA_AG_SCO_CB& s, tBTA_AG_SCB*, bool) {
  s.p_xfer_scb = nullptr;
  s.state = BTA_AG_SCO_CLOSING_ST;
}

// Dropping the waiting block as well keeps the coming close from starting a new link.
void CancelTransferAndShut(tBTA_AG_SCO_CB& s, tBTA_AG_SCB*, bool) {
  s.p_xfer_scb = nullptr;
  s.state = BTA_AG_SCO_SHUTTING_ST;
}

// A link that opened when it is no longer wanted is closed again.
void CloseUnwanted(tBTA_AG_SCO_CB&, tBTA_AG_SCB* p_scb, bool) { remove_sco(p_scb, true); }

// The old link closed: the transfer's block originates its own.
void OriginateTransfer(tBTA_AG_SCO_CB& s, tBTA_AG_SCB* p_scb, bool) {
  create_sco(p_scb, FALSE);
  if (s.p_xfer_scb != nullptr) {
    tBTA_AG_SCB* p_xfer = s.p_xfer_scb;
    // The waiting block is usually listening; its listener has to go before it can originate.
    // create_sco then makes it the current block.
    remove_sco(p_xfer, false);
    create_sco(p_xfer, TRUE);
    s.p_xfer_scb = nullptr;
  }
  s.state = BTA_AG_SCO_OPENING_ST;
}

// Runs for a link's close and for a repeated shutdown. On a close bta_ag_sco_conn_close has
// already cleared the current block, so is_cur is false and only the state is chosen. On a
// repeated shutdown the link is given up without waiting.
void ShutDown(tBTA_AG_SCO_CB& s, tBTA_AG_SCB* p_scb, bool is_cur) {
  if (is_cur) {
    p_scb->sco_idx = BTM_INVALID_SCO_INDEX;
    s.p_curr_scb = nullptr;
  }
  s.state = bta_ag_other_scb_open(p_scb) ? BTA_AG_SCO_LISTEN_ST : BTA_AG_SCO_SHUTDOWN_ST;
}

// Columns: listen, open, transfer, close, shutdown, link opened, link closed.
constexpr ScoAction kScoMachine[BTA_AG_SCO_NUM_ST][BTA_AG_SCO_NUM_EVT] = {
    /* SHUTDOWN */ {StartListening, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    /* LISTEN */ {Listen, Originate, nullptr, nullptr, StopListening, nullptr, Listen},
    /* OPENING */
    {ListenUnlessCurrent, nullptr, TransferAfterClose, CloseWhenOpen, ShutdownWhileOpening, Opened, StartListening},
    /* OPEN_CL */
    {nullptr, OpenAgain, TransferAfterClose, nullptr, ShutdownWhenClosed, CloseNow, ClosedWhileListening},
    /* OPEN_XFER */ {nullptr, nullptr, nullptr, CloseNow, RemoveAndShut, nullptr, AcceptTransfer},
    /* OPEN */
    {ListenUnlessCurrent, nullptr, CloseForTransfer, Close, ShutdownWhileOpen, nullptr, StartListening},
    /* CLOSING */
    {ListenUnlessCurrent, OpenAfterClose, TransferAfterClose, nullptr, ShutdownWhenClosed, nullptr, StartListening},
    /* CLOSE_OP */ {ListenUnlessCurrent, nullptr, nullptr, CancelOpen, Shutting, nullptr, OriginateAfterClose},
    /* CLOSE_XFER */
    {nullptr, nullptr, nullptr, CancelTransfer, CancelTransferAndShut, CloseUnwanted, OriginateTransfer},
    /* SHUTTING */ {ListenUnlessCurrent, nullptr, nullptr, nullptr, ShutDown, CloseUnwanted, ShutDown},
};

}  // namespace

// Looks up the action for the state and event and runs it with the mutex held, so the state and
// the current block change together. An empty cell or an out-of-range event changes nothing.
void bta_ag_sco_event(tBTA_AG_SCB* p_scb, uint8_t event) {
  Locked lock;
  tBTA_AG_SCO_CB& s = sco();
  APPL_TRACE_EVENT("BTA ag sco evt (hdl 0x%04x): State %d, Event %d", bta_ag_scb_to_idx(p_scb), s.state, event);
  const ScoAction action =
      s.state < BTA_AG_SCO_NUM_ST && event < BTA_AG_SCO_NUM_EVT ? kScoMachine[s.state][event] : nullptr;
  if (action == nullptr) {
    APPL_TRACE_WARNING("%s: Ignoring event %d", bta_ag_sco_state_name(s.state), event);
    return;
  }
  // Whether the block is current is worked out before the action, which may change p_curr_scb
  // itself.
  action(s, p_scb, s.p_curr_scb == p_scb);
}

// ---------------------------------------------------------------- device-manager callbacks

void bta_ag_esco_connreq_cback(uint8_t event, tBTM_ESCO_EVT_DATA* p_data) {
  if (p_data == nullptr) return;
  // A change of parameters on a link that is already up is only logged.
  if (event == BTM_ESCO_CHG_EVT) {
    const tBTM_CHG_ESCO_EVT_DATA& c = p_data->chg_evt;
    APPL_TRACE_DEBUG("eSCO change event (inx %d): rtrans %d, rxlen %d, txlen %d, txint %d", c.sco_inx,
                     c.retrans_window, c.rx_pkt_len, c.tx_pkt_len, c.tx_interval);
    return;
  }
  if (event != BTM_ESCO_CONN_REQ_EVT) return;
  Locked lock;
  const uint16_t sco_inx = p_data->conn_evt.sco_inx;
  // The request carries no block, so it is found by the peer's address; an unknown peer gives
  // handle 0 and then null.
  tBTA_AG_SCB* p_scb = bta_ag_scb_by_idx(bta_ag_idx_by_bdaddr(BTM_ReadScoBdAddr(sco_inx)));
  if (p_scb == nullptr || !p_scb->svc_conn) {
    APPL_TRACE_WARNING("no scb for bta_ag_esco_connreq_cback or no resources");
    BTM_EScoConnRsp(sco_inx, kHciErrHostRejectResources, nullptr);
    return;
  }
  // From here the block's index is that of the peer's request, which replaces its listener's.
  p_scb->sco_idx = sco_inx;
  tBTA_AG_SCO_CB& s = sco();
  // Another link is current, so the request becomes a transfer. It is copied because the answer is
  // sent later, from AcceptTransfer, after this callback has returned.
  if (s.p_curr_scb != nullptr) {
    APPL_TRACE_EVENT("bta_ag_esco_connreq_cback: Begin XFER");
    s.p_xfer_scb = p_scb;
    s.conn_data = p_data->conn_evt;
    s.state = BTA_AG_SCO_OPEN_XFER_ST;
    // With no removal started, no close event would come to finish the transfer, so it is undone
    // and the request is accepted now.
    if (!remove_sco(s.p_curr_scb, true)) {
      APPL_TRACE_EVENT("bta_ag_esco_connreq_cback: Nothing to remove so accept Conn Request (sco_inx 0x%04x)",
                       sco_inx);
      s.state = BTA_AG_SCO_LISTEN_ST;
      s.p_xfer_scb = nullptr;
      s.p_curr_scb = p_scb;
      s.cur_idx = sco_inx;
      conn_rsp(p_scb, p_data->conn_evt);
      s.state = BTA_AG_SCO_OPENING_ST;
    }
    return;
  }
  APPL_TRACE_EVENT("bta_ag_esco_connreq_cback: Accept Conn Request (sco_inx 0x%04x)", sco_inx);
  // Answered while the machine is still in its old state, since conn_rsp checks that; OPENING is
  // set afterwards.
  conn_rsp(p_scb, p_data->conn_evt);
  s.state = BTA_AG_SCO_OPENING_ST;
  s.p_curr_scb = p_scb;
  s.cur_idx = sco_inx;
}

void bta_ag_sco_conn_cback(uint16_t sco_idx) {
  Locked lock;
  tBTA_AG_SCO_CB& s = sco();
  // The current block comes first, and the peer's address is used only if there is none in use.
  tBTA_AG_SCB* p_scb = s.p_curr_scb != nullptr && s.p_curr_scb->in_use ? s.p_curr_scb : nullptr;
  if (p_scb == nullptr) p_scb = bta_ag_scb_by_idx(bta_ag_idx_by_bdaddr(BTM_ReadScoBdAddr(sco_idx)));
  // Without a service connection there is nobody to report the audio to, so the link is removed
  // and the machine reset.
  if (p_scb == nullptr || !p_scb->svc_conn) {
    s.p_curr_scb = nullptr;
    s.state = BTA_AG_SCO_SHUTDOWN_ST;
    BTM_RemoveSco(sco_idx);
    return;
  }
  post_sco(p_scb, BTA_AG_SCO_OPEN_EVT);
}

void bta_ag_sco_disc_cback(uint16_t sco_idx) {
  Locked lock;
  tBTA_AG_SCO_CB& s = sco();
  APPL_TRACE_DEBUG("bta_ag_sco_disc_cback(): sco_idx: 0x%x  p_cur_scb: 0x%08x  sco.state: %d", sco_idx,
                   static_cast<unsigned>(s.p_curr_scb ? bta_ag_scb_to_idx(s.p_curr_scb) : 0), s.state);
  for (auto& scb : bta_ag_cb.scb)
    APPL_TRACE_DEBUG(" scb %d: in_use %d  sco_idx 0x%x  state %d", bta_ag_scb_to_idx(&scb), scb.in_use, scb.sco_idx,
                     scb.state);
  if (s.p_curr_scb != nullptr && s.p_curr_scb->in_use) {
    tBTA_AG_SCB* p_scb = s.p_curr_scb;
    // An event for a different index, such as the other block's listener, is ignored. The block's
    // own index may already be invalid, and that counts as a match.
    if (p_scb->sco_idx == sco_idx || p_scb->sco_idx == BTM_INVALID_SCO_INDEX) post_sco(p_scb, BTA_AG_SCO_CLOSE_EVT);
    return;
  }
  APPL_TRACE_DEBUG("no scb for ag_sco_disc_cback");
  // The current block is gone or no longer in use, so no message could be delivered and the
  // machine is reset on the spot.
  if (s.p_curr_scb != nullptr) s.p_curr_scb->sco_idx = BTM_INVALID_SCO_INDEX;
  s.p_curr_scb = nullptr;
  s.state = BTA_AG_SCO_SHUTDOWN_ST;
}

// ---------------------------------------------------------------- service actions

void bta_ag_sco_listen(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) { bta_ag_sco_event(p_scb, BTA_AG_SCO_LISTEN_E); }

// Opening while another block is current is a transfer, because only one block can be current.
void bta_ag_sco_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  const tBTA_AG_SCB* cur = sco().p_curr_scb;
  bta_ag_sco_event(p_scb, cur != nullptr && cur != p_scb ? BTA_AG_SCO_XFER_E : BTA_AG_SCO_OPEN_E);
}

void bta_ag_sco_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  // The block has neither a listener nor a link, so there is nothing to close.
  if (p_scb->sco_idx == BTM_INVALID_SCO_INDEX) return;
  APPL_TRACE_DEBUG("bta_ag_sco_close: sco_inx = %d", p_scb->sco_idx);
  bta_ag_sco_event(p_scb, BTA_AG_SCO_CLOSE_E);
}

void bta_ag_sco_shutdown(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) { bta_ag_sco_event(p_scb, BTA_AG_SCO_SHUTDOWN_E); }

// The machine moves on first, and the system layer, the platform and the upper layer are told
// afterwards, so a query made from the report sees the new state.
void bta_ag_sco_conn_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  bta_ag_sco_event(p_scb, BTA_AG_SCO_CONN_OPEN_E);
  bta_sys_sco_open(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  audio_state(p_scb, BTA_AG_CO_AUD_STATE_ON);
  bta_ag_report(p_scb, BTA_AG_AUDIO_OPEN_EVT, nullptr);
  // The link did open, so its later close is a real one and must not trigger the retry as plain
  // SCO.
  p_scb->retry_with_sco_only = FALSE;
}

void bta_ag_sco_conn_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  {
    // Both are cleared first: create_sco, in the retry and in the machine's close actions, needs a
    // free index. The scope ends here because the code below locks again.
    Locked lock;
    sco().p_curr_scb = nullptr;
    p_scb->sco_idx = BTM_INVALID_SCO_INDEX;
  }
  // The machine gets no event on this path and stays in its present state, as if the first attempt
  // were still running.
  if (p_scb->retry_with_sco_only) {
    // The eSCO attempt failed: once more as plain SCO, without a report.
    Locked lock;
    create_sco(p_scb, TRUE);
    return;
  }
  // Has to come before the event below, whose transfer actions clear p_xfer_scb; afterwards a move
  // would be reported as a plain OFF.
  audio_state(p_scb, sco().p_xfer_scb != nullptr ? BTA_AG_CO_AUD_STATE_OFF_XFER : BTA_AG_CO_AUD_STATE_OFF);
  bta_ag_sco_event(p_scb, BTA_AG_SCO_CONN_CLOSE_E);
  bta_sys_sco_close(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  // With call_ind 1, callsetup_ind 0 and no post-SCO action the link's use is kept for the running
  // call. With both at 0, or when the audio closed because the call ended, it is released.
  if ((p_scb->call_ind == 0 && p_scb->callsetup_ind == 0) || p_scb->post_sco == BTA_AG_POST_SCO_CALL_END)
    bta_sys_sco_unuse(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  bta_ag_report(p_scb, BTA_AG_AUDIO_CLOSE_EVT, nullptr);
  p_scb->retry_with_sco_only = FALSE;
}

void bta_ag_ci_sco_data(tBTA_AG_SCB*, tBTA_AG_DATA*) {}
