// The data-gateway module's message handler and state machine, its control
// block and constant tables.
#include <cstring>

#include "app/dg/bta_dg_int.h"
#include "main/trace.h"
#include "stack/dun/dun_api.h"

// Shared by all the functions below and cleared as a whole by the enable message. Block numbers
// and port_map entries count from 1, so a zeroed map entry means that no connection block belongs
// to the port.
tBTA_DG_CB bta_dg_cb;

// Position for position this goes with bta_dg_sec_id below, so a service has to keep the same
// index in both; the fourth service shares the security id of the serial port.
const uint16_t bta_dg_uuid[BTA_DG_NUM_SERVICES] = {UUID_SERVCLASS_SERIAL_PORT, UUID_SERVCLASS_DIALUP_NETWORKING,
                                                   UUID_SERVCLASS_FAX, 0x1102};
const uint8_t bta_dg_sec_id[BTA_DG_NUM_SERVICES] = {BTM_SEC_SERVICE_SERIAL_PORT, BTM_SEC_SERVICE_DUN,
                                                    BTM_SEC_SERVICE_FAX, BTM_SEC_SERVICE_SERIAL_PORT};
namespace {
constexpr tBTA_DG_CFG bta_dg_cfg = {{1672, 1672, 1672, 330}};
}  // namespace
const tBTA_DG_CFG* p_bta_dg_cfg = &bta_dg_cfg;
// PORT_Control codes: clear DTR, RTS, RI, DCD, then set them.
const uint8_t bta_dg_sig[8] = {PORT_CLR_DTRDSR, PORT_CLR_CTSRTS, PORT_CLR_RI, PORT_CLR_DCD,
                               PORT_SET_DTRDSR, PORT_SET_CTSRTS, PORT_SET_RI, PORT_SET_DCD};

namespace {

// The values index bta_dg_action, so both lists must keep the same order. IGNORE stays last: it
// equals the number of actions and is skipped before the table is read.
enum : uint8_t {
  DEL_RECORD,
  SHUTDOWN,
  CLOSE,
  SET_DEALLOC,
  RX_PATH,
  TX_PATH,
  FC_STATE,
  WRITEBUF,
  CONTROL,
  RFC_CONTROL,
  RFC_OPEN,
  RFC_CLOSE,
  DEALLOC,
  DISC_RESULT,
  DO_DISC,
  OPEN,
  FREE_DB,
  SETUP_SERVER,
  IGNORE,
};

constexpr tBTA_DG_ACTION bta_dg_action[] = {
    bta_dg_del_record, bta_dg_shutdown,  bta_dg_close,       bta_dg_set_dealloc, bta_dg_rx_path,
    bta_dg_tx_path,    bta_dg_fc_state,  bta_dg_writebuf,    bta_dg_control,     bta_dg_rfc_control,
    bta_dg_rfc_open,   bta_dg_rfc_close, bta_dg_dealloc,     bta_dg_disc_result, bta_dg_do_disc,
    bta_dg_open,       bta_dg_free_db,   bta_dg_setup_server,
};
// Catches an action added to one list only; two entries swapped in one list would still compile.
static_assert(sizeof(bta_dg_action) / sizeof(bta_dg_action[0]) == IGNORE);

// act1 runs before act2, and next is stored in the block before either of them.
struct Row {
  uint8_t act1, act2, next;
};
using StateTable = Row[BTA_DG_NUM_SM_EVTS];

// Rows are found by position, the low byte of the event code, so a new event needs its row at the
// same place in all four tables. A listening server stays in this state until its port opens.
// Shutdown can free the block at once here because there is no open port to wait for.
constexpr StateTable kInit = {
    /* API close        */ {IGNORE, IGNORE, BTA_DG_INIT_ST},
    /* API shutdown     */ {SHUTDOWN, DEALLOC, BTA_DG_INIT_ST},
    /* API listen       */ {SETUP_SERVER, IGNORE, BTA_DG_INIT_ST},
    /* API open         */ {DO_DISC, IGNORE, BTA_DG_OPENING_ST},
    /* tx ready         */ {IGNORE, IGNORE, BTA_DG_INIT_ST},
    /* rx ready         */ {IGNORE, IGNORE, BTA_DG_INIT_ST},
    /* tx flow          */ {IGNORE, IGNORE, BTA_DG_INIT_ST},
    /* rx writebuf      */ {WRITEBUF, IGNORE, BTA_DG_INIT_ST},
    /* control          */ {IGNORE, IGNORE, BTA_DG_INIT_ST},
    /* port open        */ {RFC_OPEN, IGNORE, BTA_DG_OPEN_ST},
    /* port close       */ {IGNORE, IGNORE, BTA_DG_INIT_ST},
    /* port tx empty    */ {IGNORE, IGNORE, BTA_DG_INIT_ST},
    /* port data        */ {IGNORE, IGNORE, BTA_DG_INIT_ST},
    /* port flow        */ {IGNORE, IGNORE, BTA_DG_INIT_ST},
    /* port signals     */ {RFC_CONTROL, IGNORE, BTA_DG_INIT_ST},
    /* SDP result       */ {IGNORE, IGNORE, BTA_DG_INIT_ST},
    /* discovery done   */ {IGNORE, IGNORE, BTA_DG_INIT_ST},
    /* discovery failed */ {IGNORE, IGNORE, BTA_DG_INIT_ST},
};

// The discovery database is freed first in both discovery outcomes. After a success OPEN follows
// and the state waits for the port to open; after a failure RFC_CLOSE ends the attempt as a port
// close would.
constexpr StateTable kOpening = {
    /* API close        */ {CLOSE, IGNORE, BTA_DG_CLOSING_ST},
    /* API shutdown     */ {IGNORE, IGNORE, BTA_DG_OPENING_ST},
    /* API listen       */ {IGNORE, IGNORE, BTA_DG_OPENING_ST},
    /* API open         */ {IGNORE, IGNORE, BTA_DG_OPENING_ST},
    /* tx ready         */ {IGNORE, IGNORE, BTA_DG_OPENING_ST},
    /* rx ready         */ {IGNORE, IGNORE, BTA_DG_OPENING_ST},
    /* tx flow          */ {IGNORE, IGNORE, BTA_DG_OPENING_ST},
    /* rx writebuf      */ {WRITEBUF, IGNORE, BTA_DG_OPENING_ST},
    /* control          */ {IGNORE, IGNORE, BTA_DG_OPENING_ST},
    /* port open        */ {RFC_OPEN, IGNORE, BTA_DG_OPEN_ST},
    /* port close       */ {RFC_CLOSE, IGNORE, BTA_DG_INIT_ST},
    /* port tx empty    */ {IGNORE, IGNORE, BTA_DG_OPENING_ST},
    /* port data        */ {IGNORE, IGNORE, BTA_DG_OPENING_ST},
    /* port flow        */ {IGNORE, IGNORE, BTA_DG_OPENING_ST},
    /* port signals     */ {RFC_CONTROL, IGNORE, BTA_DG_OPENING_ST},
    /* SDP result       */ {DISC_RESULT, IGNORE, BTA_DG_OPENING_ST},
    /* discovery done   */ {FREE_DB, OPEN, BTA_DG_OPENING_ST},
    /* discovery failed */ {FREE_DB, RFC_CLOSE, BTA_DG_INIT_ST},
};

// Events that can let stalled data move again rerun a data path: rx ready, port tx empty and port
// flow run RX_PATH, while tx ready and port data run TX_PATH. For tx flow, FC_STATE comes first so
// that TX_PATH already works with the new flow state.
constexpr StateTable kOpen = {
    /* API close        */ {CLOSE, IGNORE, BTA_DG_CLOSING_ST},
    /* API shutdown     */ {SHUTDOWN, IGNORE, BTA_DG_CLOSING_ST},
    /* API listen       */ {IGNORE, IGNORE, BTA_DG_OPEN_ST},
    /* API open         */ {IGNORE, IGNORE, BTA_DG_OPEN_ST},
    /* tx ready         */ {TX_PATH, IGNORE, BTA_DG_OPEN_ST},
    /* rx ready         */ {RX_PATH, IGNORE, BTA_DG_OPEN_ST},
    /* tx flow          */ {FC_STATE, TX_PATH, BTA_DG_OPEN_ST},
    /* rx writebuf      */ {WRITEBUF, IGNORE, BTA_DG_OPEN_ST},
    /* control          */ {CONTROL, IGNORE, BTA_DG_OPEN_ST},
    /* port open        */ {IGNORE, IGNORE, BTA_DG_OPEN_ST},
    /* port close       */ {RFC_CLOSE, IGNORE, BTA_DG_INIT_ST},
    /* port tx empty    */ {RX_PATH, IGNORE, BTA_DG_OPEN_ST},
    /* port data        */ {TX_PATH, IGNORE, BTA_DG_OPEN_ST},
    /* port flow        */ {RX_PATH, IGNORE, BTA_DG_OPEN_ST},
    /* port signals     */ {RFC_CONTROL, IGNORE, BTA_DG_OPEN_ST},
    /* SDP result       */ {IGNORE, IGNORE, BTA_DG_OPEN_ST},
    /* discovery done   */ {IGNORE, IGNORE, BTA_DG_OPEN_ST},
    /* discovery failed */ {IGNORE, IGNORE, BTA_DG_OPEN_ST},
};

// Waits for the port close before going back to the initial state. A shutdown arriving here only
// deletes the record and marks the block through SET_DEALLOC, since the port still needs it. A
// port that opens late is closed again, and a late SDP result frees the database and ends the
// connection without waiting for a port event.
constexpr StateTable kClosing = {
    /* API close        */ {IGNORE, IGNORE, BTA_DG_CLOSING_ST},
    /* API shutdown     */ {DEL_RECORD, SET_DEALLOC, BTA_DG_CLOSING_ST},
    /* API listen       */ {IGNORE, IGNORE, BTA_DG_CLOSING_ST},
    /* API open         */ {IGNORE, IGNORE, BTA_DG_CLOSING_ST},
    /* tx ready         */ {TX_PATH, IGNORE, BTA_DG_CLOSING_ST},
    /* rx ready         */ {IGNORE, IGNORE, BTA_DG_CLOSING_ST},
    /* tx flow          */ {FC_STATE, TX_PATH, BTA_DG_CLOSING_ST},
    /* rx writebuf      */ {WRITEBUF, IGNORE, BTA_DG_CLOSING_ST},
    /* control          */ {CONTROL, IGNORE, BTA_DG_CLOSING_ST},
    /* port open        */ {CLOSE, IGNORE, BTA_DG_CLOSING_ST},
    /* port close       */ {RFC_CLOSE, IGNORE, BTA_DG_INIT_ST},
    /* port tx empty    */ {RX_PATH, IGNORE, BTA_DG_CLOSING_ST},
    /* port data        */ {TX_PATH, IGNORE, BTA_DG_CLOSING_ST},
    /* port flow        */ {RX_PATH, IGNORE, BTA_DG_CLOSING_ST},
    /* port signals     */ {RFC_CONTROL, IGNORE, BTA_DG_CLOSING_ST},
    /* SDP result       */ {FREE_DB, RFC_CLOSE, BTA_DG_INIT_ST},
    /* discovery done   */ {IGNORE, IGNORE, BTA_DG_CLOSING_ST},
    /* discovery failed */ {IGNORE, IGNORE, BTA_DG_CLOSING_ST},
};

// Indexed by the state held in the block, so the order must follow the numbers of the state
// constants.
constexpr const Row* kStates[] = {kInit, kOpening, kOpen, kClosing};

// Data-path events are left out of the trace, which they would otherwise fill during a transfer.
// The full code is rebuilt from the low byte because the constants include the module's base.
bool is_quiet(uint8_t ev) {
  const uint16_t e = BTA_SYS_EVT_START(BTA_ID_DG) | ev;
  return e == BTA_DG_CI_TX_READY_EVT || e == BTA_DG_CI_RX_READY_EVT || e == BTA_DG_RFC_TX_EMPTY_EVT ||
         e == BTA_DG_RFC_DATA_EVT;
}

// The first free block is zeroed before it is marked, so it starts in state 0, whose table is
// kInit. With no block free the result is null, and the listen or open request is dropped after
// the warning.
tBTA_DG_SCB* scb_alloc() {
  for (uint8_t i = 0; i < BTA_DG_NUM_CONN; ++i) {
    tBTA_DG_SCB* p = &bta_dg_cb.scb[i];
    if (!p->in_use) {
      std::memset(p, 0, sizeof(*p));
      p->in_use = 1;
      APPL_TRACE_DEBUG("bta_dg_scb_alloc %d", i + 1);
      return p;
    }
  }
  APPL_TRACE_WARNING("Out of scbs");
  return nullptr;
}

// Handle 1 means scb[0]; 0 and numbers above BTA_DG_NUM_CONN are refused, as is a block that has
// been released since the handle was given out.
tBTA_DG_SCB* scb_by_handle(uint16_t handle) {
  if (handle < 1 || handle > BTA_DG_NUM_CONN) {
    APPL_TRACE_WARNING("scb idx %d out of range", handle);
    return nullptr;
  }
  tBTA_DG_SCB* p = &bta_dg_cb.scb[handle - 1];
  if (!p->in_use) {
    APPL_TRACE_WARNING("scb idx %d not allocated", handle);
    return nullptr;
  }
  return p;
}

// Fans a copy of the RFCOMM event mask out as the events it stands for, in
// the order flow, transmit empty, data, signals.
void port_event(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  const uint32_t code = p_data->rfc.code;
  // Each bit is a full pass through the state machine. In the open state a mask with both
  // PORT_EV_TXEMPTY and PORT_EV_RXCHAR runs RX_PATH first and TX_PATH second.
  if (code & PORT_EV_FC) bta_dg_sm_execute(p_scb, BTA_DG_RFC_FLOW_EVT, p_data);
  if (code & PORT_EV_TXEMPTY) bta_dg_sm_execute(p_scb, BTA_DG_RFC_TX_EMPTY_EVT, p_data);
  if (code & PORT_EV_RXCHAR) bta_dg_sm_execute(p_scb, BTA_DG_RFC_DATA_EVT, p_data);
  // The three signal bits share one event, so several changes at once still give a single pass.
  if (code & (PORT_EV_CTS | PORT_EV_DSR | PORT_EV_RING)) bta_dg_sm_execute(p_scb, BTA_DG_RFC_SIG_EVT, p_data);
}

}  // namespace

// Inverse of scb_by_handle: a pointer to scb[2] gives 3.
uint16_t bta_dg_scb_to_idx(const tBTA_DG_SCB* p_scb) {
  return static_cast<uint16_t>(p_scb - bta_dg_cb.scb + 1);
}

// Two lookups: port handle 5 reads port_map[4], and a value of 2 there leads to scb[1]. An
// unmapped port holds 0 and gives null, as does a block no longer in use.
tBTA_DG_SCB* bta_dg_scb_by_port(uint16_t port_handle) {
  if (port_handle < 1 || port_handle > BTA_DG_PORT_MAP_SIZE) return nullptr;
  const uint8_t idx = bta_dg_cb.port_map[port_handle - 1];
  if (idx < 1 || idx > BTA_DG_NUM_CONN) return nullptr;
  tBTA_DG_SCB* p = &bta_dg_cb.scb[idx - 1];
  return p->in_use ? p : nullptr;
}

// The map entry is cleared only while it still names this block, so a port handle since mapped to
// another connection keeps its entry.
void bta_dg_scb_dealloc(tBTA_DG_SCB* p_scb) {
  if (p_scb->port_handle >= 1 && p_scb->port_handle <= BTA_DG_PORT_MAP_SIZE &&
      bta_dg_cb.port_map[p_scb->port_handle - 1] == bta_dg_scb_to_idx(p_scb))
    bta_dg_cb.port_map[p_scb->port_handle - 1] = 0;
  // The block owns the discovery database; it has to go before the clearing below loses the
  // pointer.
  if (p_scb->p_disc != nullptr) GKI_freebuf(p_scb->p_disc);
  std::memset(p_scb, 0, sizeof(*p_scb));
}

void bta_dg_sm_execute(tBTA_DG_SCB* p_scb, uint16_t event, tBTA_DG_DATA* p_data) {
  const uint8_t ev = static_cast<uint8_t>(event & 0xFF);
  if (ev >= BTA_DG_NUM_SM_EVTS || p_scb->state > BTA_DG_CLOSING_ST) return;
  if (!is_quiet(ev)) APPL_TRACE_EVENT("DG scb=%d event=0x%x state=%d", bta_dg_scb_to_idx(p_scb), event, p_scb->state);
  const Row& row = kStates[p_scb->state][ev];
  // Stored before the actions run, so an action that enters the state machine again sees the new
  // state, and one that releases the block does not have its cleared state overwritten afterwards.
  p_scb->state = row.next;
  bool buffer_taken = false;
  for (uint8_t act : {row.act1, row.act2}) {
    if (act == IGNORE) continue;
    if (act == WRITEBUF) buffer_taken = true;
    bta_dg_action[act](p_scb, p_data);
  }
  // For this event p_data is the receive buffer itself. WRITEBUF takes it over; a table row
  // without that action would leave it to be freed here.
  if (event == BTA_DG_CI_RX_WRITEBUF_EVT && !buffer_taken) GKI_freebuf(p_data);
}

// The result tells the caller whether it may free the message. FALSE is returned for a receive
// buffer that went through the state machine, since that has already disposed of it.
BOOLEAN bta_dg_hdl_event(BT_HDR* p_msg) {
  auto* p_data = reinterpret_cast<tBTA_DG_DATA*>(p_msg);
  switch (p_msg->event) {
    case BTA_DG_API_ENABLE_EVT:
      std::memset(&bta_dg_cb, 0, sizeof(bta_dg_cb));
      bta_dg_cb.p_cback = p_data->api_enable.p_cback;
      if (bta_dg_cb.p_cback != nullptr) bta_dg_cb.p_cback(BTA_DG_ENABLE_EVT, nullptr);
      return TRUE;
    case BTA_DG_API_DISABLE_EVT:
      for (auto& scb : bta_dg_cb.scb) {
        if (!scb.in_use) continue;
        // Servers are shut down, clients only closed.
        bta_dg_sm_execute(&scb, scb.is_server ? BTA_DG_API_SHUTDOWN_EVT : BTA_DG_API_CLOSE_EVT, p_data);
      }
      return TRUE;
    case BTA_DG_API_LISTEN_EVT:
    case BTA_DG_API_OPEN_EVT: {
      // These requests start a connection, so they get a new block instead of looking one up.
      tBTA_DG_SCB* p_scb = scb_alloc();
      if (p_scb != nullptr) bta_dg_sm_execute(p_scb, p_msg->event, p_data);
      return TRUE;
    }
    case BTA_DG_API_CLOSE_EVT:
    case BTA_DG_API_SHUTDOWN_EVT:
    case BTA_DG_SDP_RESULT_EVT: {
      // Here layer_specific holds a block number; for the port events further down it holds an
      // RFCOMM port handle.
      tBTA_DG_SCB* p_scb = scb_by_handle(p_msg->layer_specific);
      if (p_scb != nullptr) bta_dg_sm_execute(p_scb, p_msg->event, p_data);
      return TRUE;
    }
    default:
      break;
  }
  const uint16_t ev = p_msg->event;
  if (ev < BTA_DG_CI_TX_READY_EVT || ev > BTA_DG_RFC_PORT_EVT || ev == BTA_DG_SDP_RESULT_EVT ||
      ev == BTA_DG_DISC_OK_EVT || ev == BTA_DG_DISC_FAIL_EVT || ev == BTA_DG_API_DISABLE_EVT ||
      ev == BTA_DG_API_ENABLE_EVT) {
    APPL_TRACE_WARNING("bta_dg_hdl_event: event 0x%x not handled", ev);
    return TRUE;
  }
  tBTA_DG_SCB* p_scb = bta_dg_scb_by_port(p_msg->layer_specific);
  if (p_scb == nullptr) {
    APPL_TRACE_WARNING("No scb for port handle %d", p_msg->layer_specific);
    return TRUE;  // a receive buffer is freed with the message
  }
  if (ev == BTA_DG_RFC_PORT_EVT) {
    // The combined port event has no table row of its own and is split up first.
    port_event(p_scb, p_data);
    return TRUE;
  }
  if (ev == BTA_DG_RFC_OPEN_EVT) p_scb->open_posted = 0;
  bta_dg_sm_execute(p_scb, ev, p_data);
  // TRUE for a receive buffer would have it freed a second time.
  return ev != BTA_DG_CI_RX_WRITEBUF_EVT;
}
