// The audio gateway's control block with its two service blocks, the
// service state machine (one row table per state) and the routing of the
// module's messages.
#include <array>
#include <cstring>

#include "app/ag/bta_ag_co.h"
#include "app/ag/bta_ag_int.h"
#include "main/trace.h"

// Receives the module's messages, finds the service block each one is meant for and runs that
// block's state machine. bta_ag_hdl_event takes the handle from the message header, and
// bta_ag_sm_execute looks up the block's state and the event's low byte, stores the next state and
// calls up to two actions. Timers feed the same path, because their callback only posts a message.
// Enable has to come first, since it clears the control block and stores the upper layer's
// callback; registering then allocates a block, and its handle is valid until the block is
// released.
tBTA_AG_CB bta_ag_cb;

namespace {

// Action indexes of bta_ag_action; kIgnore is none.
enum : uint8_t {
  // The order must match bta_ag_action entry by entry. kIgnore has to stay last, since its value,
  // 31, is also the size of that array.
  REGISTER,
  DEREGISTER,
  START_OPEN,
  RFC_DO_OPEN,
  RFC_DO_CLOSE,
  START_DEREG,
  START_CLOSE,
  RFC_OPEN,
  RFC_ACP_OPEN,
  RFC_CLOSE,
  RFC_FAIL,
  RFC_DATA,
  DISC_INT_RES,
  DISC_FAIL,
  DISC_ACP_RES,
  FREE_DB,
  SCO_CONN_OPEN,
  SCO_CONN_CLOSE,
  SCO_LISTEN,
  SCO_OPEN,
  SCO_CLOSE,
  SCO_SHUTDOWN,
  POST_SCO_OPEN,
  POST_SCO_CLOSE,
  SVC_CONN_OPEN,
  RESULT,
  SETCODEC,
  SEND_RING,
  CI_SCO_DATA,
  CI_RX_DATA,
  RCVD_SLC_READY,
  kIgnore,
};

using tBTA_AG_ACTION = void (*)(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data);
// Too many entries would not compile, but a missing one would leave a null pointer at the end, and
// a swapped pair would run the wrong action.
constexpr std::array<tBTA_AG_ACTION, kIgnore> bta_ag_action = {
    bta_ag_register,      bta_ag_deregister,     bta_ag_start_open,     bta_ag_rfc_do_open,
    bta_ag_rfc_do_close,  bta_ag_start_dereg,    bta_ag_start_close,    bta_ag_rfc_open,
    bta_ag_rfc_acp_open,  bta_ag_rfc_close,      bta_ag_rfc_fail,       bta_ag_rfc_data,
    bta_ag_disc_int_res,  bta_ag_disc_fail,      bta_ag_disc_acp_res,   bta_ag_free_db,
    bta_ag_sco_conn_open, bta_ag_sco_conn_close, bta_ag_sco_listen,     bta_ag_sco_open,
    bta_ag_sco_close,     bta_ag_sco_shutdown,   bta_ag_post_sco_open,  bta_ag_post_sco_close,
    bta_ag_svc_conn_open, bta_ag_result,         bta_ag_setcodec,       bta_ag_send_ring,
    bta_ag_ci_sco_data,   bta_ag_ci_rx_data,     bta_ag_rcvd_slc_ready,
};

// One table entry: two actions, run in this order, and the state stored before they run.
struct tCell {
  uint8_t first;
  uint8_t second;
  uint8_t next;
};
using tRow = std::array<tCell, BTA_AG_NUM_SM_EVTS>;
constexpr uint8_t INIT = BTA_AG_INIT_ST, OPENING = BTA_AG_OPENING_ST, OPEN = BTA_AG_OPEN_ST,
                  CLOSING = BTA_AG_CLOSING_ST;

// A row of the state `s` that does nothing for every event.
constexpr tRow Quiet(uint8_t s) {
  // The zeroed cells must be overwritten, because 0 is the index of REGISTER and not of kIgnore.
  tRow r{};
  for (auto& c : r) c = {kIgnore, kIgnore, s};
  return r;
}
// Turns an event into its column: 0x050C gives 12.
constexpr size_t E(uint16_t event) { return event & 0xFF; }

constexpr tRow InitRow() {
  tRow r = Quiet(INIT);
  r[E(BTA_AG_API_REGISTER_EVT)] = {REGISTER, kIgnore, INIT};
  r[E(BTA_AG_API_DEREGISTER_EVT)] = {DEREGISTER, kIgnore, INIT};
  r[E(BTA_AG_API_OPEN_EVT)] = {START_OPEN, kIgnore, OPENING};
  // An incoming connection goes straight from INIT to OPEN, and the block starts to listen for the
  // peer's audio in the same step.
  r[E(BTA_AG_RFC_OPEN_EVT)] = {RFC_ACP_OPEN, SCO_LISTEN, OPEN};
  r[E(BTA_AG_SCO_OPEN_EVT)] = {SCO_CONN_OPEN, kIgnore, INIT};
  r[E(BTA_AG_SCO_CLOSE_EVT)] = {SCO_CONN_CLOSE, kIgnore, INIT};
  // A discovery may end after its connection has gone; its result is then only freed.
  r[E(BTA_AG_DISC_ACP_RES_EVT)] = {FREE_DB, kIgnore, INIT};
  return r;
}
constexpr tRow OpeningRow() {
  tRow r = Quiet(OPENING);
  // Nothing is open yet, so the attempt is dropped first, and the deregistering goes on from
  // CLOSING.
  r[E(BTA_AG_API_DEREGISTER_EVT)] = {RFC_DO_CLOSE, START_DEREG, CLOSING};
  r[E(BTA_AG_API_CLOSE_EVT)] = {RFC_DO_CLOSE, kIgnore, CLOSING};
  r[E(BTA_AG_RFC_OPEN_EVT)] = {RFC_OPEN, SCO_LISTEN, OPEN};
  r[E(BTA_AG_RFC_CLOSE_EVT)] = {RFC_FAIL, kIgnore, INIT};
  r[E(BTA_AG_SCO_OPEN_EVT)] = {SCO_CONN_OPEN, kIgnore, OPENING};
  r[E(BTA_AG_SCO_CLOSE_EVT)] = {SCO_CONN_CLOSE, kIgnore, OPENING};
  // The attempt has three steps in this state: the discovery result comes first, DISC_OK then
  // opens RFCOMM, and RFC_OPEN leads to OPEN.
  r[E(BTA_AG_DISC_INT_RES_EVT)] = {DISC_INT_RES, kIgnore, OPENING};
  r[E(BTA_AG_DISC_OK_EVT)] = {RFC_DO_OPEN, kIgnore, OPENING};
  r[E(BTA_AG_DISC_FAIL_EVT)] = {DISC_FAIL, kIgnore, INIT};
  return r;
}
constexpr tRow OpenRow() {
  tRow r = Quiet(OPEN);
  r[E(BTA_AG_API_DEREGISTER_EVT)] = {START_CLOSE, START_DEREG, CLOSING};
  r[E(BTA_AG_API_CLOSE_EVT)] = {START_CLOSE, kIgnore, CLOSING};
  r[E(BTA_AG_API_AUDIO_OPEN_EVT)] = {SCO_OPEN, kIgnore, OPEN};
  r[E(BTA_AG_API_AUDIO_CLOSE_EVT)] = {SCO_CLOSE, kIgnore, OPEN};
  r[E(BTA_AG_API_RESULT_EVT)] = {RESULT, kIgnore, OPEN};
  r[E(BTA_AG_API_SETCODEC_EVT)] = {SETCODEC, kIgnore, OPEN};
  r[E(BTA_AG_RFC_CLOSE_EVT)] = {RFC_CLOSE, kIgnore, INIT};
  r[E(BTA_AG_RFC_DATA_EVT)] = {RFC_DATA, kIgnore, OPEN};
  r[E(BTA_AG_SCO_OPEN_EVT)] = {SCO_CONN_OPEN, POST_SCO_OPEN, OPEN};
  // The machine's close handling runs before the work that was waiting for the audio to end, and
  // bta_ag_sco_conn_close still reads post_sco.
  r[E(BTA_AG_SCO_CLOSE_EVT)] = {SCO_CONN_CLOSE, POST_SCO_CLOSE, OPEN};
  r[E(BTA_AG_DISC_ACP_RES_EVT)] = {DISC_ACP_RES, kIgnore, OPEN};
  r[E(BTA_AG_CI_RX_WRITE_EVT)] = {CI_RX_DATA, kIgnore, OPEN};
  r[E(BTA_AG_RING_TOUT_EVT)] = {SEND_RING, kIgnore, OPEN};
  r[E(BTA_AG_SVC_TOUT_EVT)] = {SVC_CONN_OPEN, kIgnore, OPEN};
  r[E(BTA_AG_CI_SCO_DATA_EVT)] = {CI_SCO_DATA, kIgnore, OPEN};
  r[E(BTA_AG_CI_SLC_READY_EVT)] = {RCVD_SLC_READY, kIgnore, OPEN};
  return r;
}
constexpr tRow ClosingRow() {
  tRow r = Quiet(CLOSING);
  // A close is already under way, so only the deregistering is added.
  r[E(BTA_AG_API_DEREGISTER_EVT)] = {START_DEREG, kIgnore, CLOSING};
  r[E(BTA_AG_RFC_CLOSE_EVT)] = {RFC_CLOSE, kIgnore, INIT};
  r[E(BTA_AG_SCO_OPEN_EVT)] = {SCO_CONN_OPEN, kIgnore, CLOSING};
  r[E(BTA_AG_SCO_CLOSE_EVT)] = {SCO_CONN_CLOSE, POST_SCO_CLOSE, CLOSING};
  r[E(BTA_AG_DISC_ACP_RES_EVT)] = {FREE_DB, kIgnore, CLOSING};
  // The connection attempt was given up during its discovery. There is no RFCOMM close to wait
  // for, so the result itself ends the closing.
  r[E(BTA_AG_DISC_INT_RES_EVT)] = {FREE_DB, kIgnore, INIT};
  return r;
}

// Indexed by the state value, so the rows must stand in the order INIT, OPENING, OPEN, CLOSING.
constexpr std::array<tRow, 4> bta_ag_st_tbl = {InitRow(), OpeningRow(), OpenRow(), ClosingRow()};

// Takes the first free block, or returns null when both are in use; a registration then ends with
// just the warning.
tBTA_AG_SCB* scb_alloc() {
  for (auto& scb : bta_ag_cb.scb) {
    if (scb.in_use) continue;
    std::memset(&scb, 0, sizeof(scb));
    scb.in_use = TRUE;
    // Set after the memset, because zero does not mean no link here.
    scb.sco_idx = BTM_INVALID_SCO_INDEX;
    scb.act_timer.p_cback = bta_ag_timer_cback;
    // Lets the timer callback find the block again; the array never moves, so the address stays
    // good.
    scb.act_timer.param = reinterpret_cast<uintptr_t>(&scb);
    APPL_TRACE_DEBUG("bta_ag_scb_alloc %d", bta_ag_scb_to_idx(&scb));
    return &scb;
  }
  APPL_TRACE_WARNING("Out of ag scbs");
  return nullptr;
}

}  // namespace

// Entry points for the system layer: the message handler and the function that disables the
// module.
const tBTA_SYS_REG bta_ag_reg = {bta_ag_hdl_event, BTA_AgDisable};

// Handles are one more than the array position, so scb[1] gives 2 and 0 is left to mean none. The
// pointer has to point into bta_ag_cb.scb.
uint16_t bta_ag_scb_to_idx(const tBTA_AG_SCB* p_scb) {
  return static_cast<uint16_t>((p_scb - bta_ag_cb.scb) + 1);
}

// Returns null for 0, for a number above 2 and for a block not in use. A 0 from
// bta_ag_idx_by_bdaddr can therefore be passed in directly.
tBTA_AG_SCB* bta_ag_scb_by_idx(uint16_t idx) {
  if (idx == 0 || idx > BTA_AG_NUM_SCB) {
    APPL_TRACE_DEBUG("ag scb idx %d out of range", idx);
    return nullptr;
  }
  tBTA_AG_SCB* p_scb = &bta_ag_cb.scb[idx - 1];
  if (!p_scb->in_use) {
    APPL_TRACE_WARNING("ag scb idx %d not allocated", idx);
    return nullptr;
  }
  return p_scb;
}

// HFP wins when both services are in the mask; anything without HFP counts as HSP.
uint8_t bta_ag_service_to_idx(uint32_t services) {
  return (services & BTA_HFP_SERVICE_MASK) ? BTA_AG_HFP : BTA_AG_HSP;
}

// Returns the handle of the first block in use with this address, or 0 if there is none or the
// address is null.
uint16_t bta_ag_idx_by_bdaddr(const BD_ADDR peer_addr) {
  if (peer_addr != nullptr) {
    for (auto& scb : bta_ag_cb.scb)
      if (scb.in_use && bdcmp(peer_addr, scb.peer_addr) == 0) return bta_ag_scb_to_idx(&scb);
  }
  APPL_TRACE_DEBUG("No ag scb for peer addr");
  return 0;
}

// Counts only blocks in OPEN. The SCO machine asks this to choose between listening on and
// shutting down when one block leaves.
BOOLEAN bta_ag_other_scb_open(const tBTA_AG_SCB* p_curr_scb) {
  for (const auto& scb : bta_ag_cb.scb)
    if (scb.in_use && &scb != p_curr_scb && scb.state == BTA_AG_OPEN_ST) return TRUE;
  APPL_TRACE_DEBUG("No other ag scb open");
  return FALSE;
}

void bta_ag_scb_dealloc(tBTA_AG_SCB* p_scb) {
  APPL_TRACE_DEBUG("bta_ag_scb_dealloc %d", bta_ag_scb_to_idx(p_scb));
  // The timer has to be stopped and both buffers freed before the memset, which wipes the list
  // entry and the pointers.
  bta_sys_stop_timer(&p_scb->act_timer);
  if (p_scb->at_cb.p_cmd_buf != nullptr) GKI_freebuf(p_scb->at_cb.p_cmd_buf);
  if (p_scb->p_disc_db != nullptr) GKI_freebuf(p_scb->p_disc_db);
  std::memset(p_scb, 0, sizeof(*p_scb));
  p_scb->sco_idx = BTM_INVALID_SCO_INDEX;
}

// Queues a message made of the header alone, so the event runs later from the message loop and not
// inside the caller. If no buffer is available the event is dropped silently.
void bta_ag_post(uint16_t event, uint16_t handle) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->event = event;
  p->layer_specific = handle;
  bta_sys_sendmsg(p);
}

void bta_ag_timer_cback(timer_list_ent* p_tle) {
  auto* p_scb = reinterpret_cast<tBTA_AG_SCB*>(p_tle->param);
  if (p_scb == nullptr) return;
  // The entry's type is the event to post, so one timer per block serves different timeouts, such
  // as ring and service setup.
  bta_ag_post(p_tle->type, bta_ag_scb_to_idx(p_scb));
}

// Calls the upper layer directly, filling the handle and app id into the caller's record or into
// an empty one when p_data is null. Call it before the block is released, or the app id reads 0.
void bta_ag_report(tBTA_AG_SCB* p_scb, uint8_t event, tBTA_AG* p_data) {
  if (bta_ag_cb.p_cback == nullptr) return;
  tBTA_AG local{};
  if (p_data == nullptr) p_data = &local;
  p_data->hdr.handle = bta_ag_scb_to_idx(p_scb);
  p_data->hdr.app_id = p_scb->app_id;
  (*bta_ag_cb.p_cback)(event, p_data);
}

void bta_ag_sm_execute(tBTA_AG_SCB* p_scb, uint16_t event, tBTA_AG_DATA* p_data) {
  APPL_TRACE_EVENT("AG evt (hdl 0x%04x): State %d, Event 0x%04x", bta_ag_scb_to_idx(p_scb), p_scb->state, event);
  const uint8_t e = event & 0xFF;
  // Event 0x0517 gives 23, which is past the last column, 22, and is dropped like an unknown
  // state.
  if (e >= BTA_AG_NUM_SM_EVTS || p_scb->state >= bta_ag_st_tbl.size()) {
    APPL_TRACE_ERROR("AG evt out of range, ignoring...");
    return;
  }
  const tCell cell = bta_ag_st_tbl[p_scb->state][e];
  // Stored before the actions run, so an event executed inside an action sees the new state, and
  // an action that clears the block is not overwritten afterwards.
  p_scb->state = cell.next;
  if (cell.first != kIgnore) bta_ag_action[cell.first](p_scb, p_data);
  // Gets the same block as the first action, so a first action that releases the block must be
  // paired with kIgnore.
  if (cell.second != kIgnore) bta_ag_action[cell.second](p_scb, p_data);
}

BOOLEAN bta_ag_hdl_event(BT_HDR* p_msg) {
  auto* p_data = reinterpret_cast<tBTA_AG_DATA*>(p_msg);
  switch (p_msg->event) {
    case BTA_AG_API_ENABLE_EVT:
      // Clears both blocks, the SCO machine and any eSCO parameters; the loop below then restores
      // the one field that must not be zero.
      std::memset(&bta_ag_cb, 0, sizeof(bta_ag_cb));
      for (auto& scb : bta_ag_cb.scb) scb.sco_idx = BTM_INVALID_SCO_INDEX;
      bta_ag_cb.p_cback = p_data->api_enable.p_cback;
      bta_ag_cb.parse_mode = p_data->api_enable.parse_mode;
      bta_ag_co_init();
      if (bta_ag_cb.p_cback != nullptr) (*bta_ag_cb.p_cback)(BTA_AG_ENABLE_EVT, nullptr);
      break;
    case BTA_AG_API_DISABLE_EVT:
      // Disabling deregisters each block in use, and what follows depends on its state: in INIT at
      // once, in OPEN after a close. The actions get the disable message as data.
      for (auto& scb : bta_ag_cb.scb)
        if (scb.in_use) bta_ag_sm_execute(&scb, BTA_AG_API_DEREGISTER_EVT, p_data);
      break;
    case BTA_AG_API_REGISTER_EVT:
      // The block does not exist before this event, so the handle in the header is not looked at.
      if (tBTA_AG_SCB* p_scb = scb_alloc()) bta_ag_sm_execute(p_scb, p_msg->event, p_data);
      break;
    case BTA_AG_API_RESULT_EVT:
      if (p_msg->layer_specific == BTA_AG_HANDLE_ALL) {
        // One message is run for several blocks in turn, so the actions must leave its data
        // unchanged.
        for (auto& scb : bta_ag_cb.scb)
          if (scb.in_use) bta_ag_sm_execute(&scb, p_msg->event, p_data);
        break;
      }
      [[fallthrough]];
    default:
      // A message whose block has been released in the meantime finds none and is dropped here.
      if (tBTA_AG_SCB* p_scb = bta_ag_scb_by_idx(p_msg->layer_specific))
        bta_ag_sm_execute(p_scb, p_msg->event, p_data);
      break;
  }
  return TRUE;
}
