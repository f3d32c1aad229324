// Object-push client: the module frame. The control block, the five-state
// table-driven machine and its event entry, the power-manager report, and
// the direct calls through which the push-to-share engine takes the client
// over (stack task only).
#include <cstring>

#include "app/op/bta_op_int.h"
#include "main/trace.h"

// Events run through bta_opc_sm_execute, which finds the row for the current state and the event's
// low byte, sets the next state and then runs up to two actions. Messages enter through
// bta_opc_hdl_event, which afterwards reports busy or idle to the power manager; the
// bta_opc_internal_ calls skip that step. The functions share the one bta_opc_cb without a lock,
// which is why they have to stay on one task.
tBTA_OPC_CB bta_opc_cb;
// Kept outside the control block, so the memset in bta_opc_internal_enable does not wipe it.
void* bta_opc_orphan_db = nullptr;

namespace {

// Rows of bta_opc_action.
enum : uint8_t {
  // The order is the index into bta_opc_action, so a new action goes to the same position in both
  // lists, ahead of NUM_ACTIONS.
  START_CLIENT, STOP_CLIENT, INIT_PULL, INIT_PUSH, INIT_EXCH, INIT_CONN, CI_WRITE, CI_READ, CI_OPEN,
  OBX_CONN_RSP, CLOSE, OBX_PUT_RSP, OBX_GET_RSP, TRANS_CMPL, FREE_DB, IGNORE_OBX, FIND_SERVICE, INITIALIZE,
  CLOSE_COMPLETE, SET_DISABLE, CHK_CLOSE, DO_PUSH, DO_PULL, ENABLE, ABORT, NUM_ACTIONS
};
// Equals 25, one past the last entry of bta_opc_action, so it must be tested for before it is used
// as an index.
constexpr uint8_t IG = NUM_ACTIONS;  // no action

// a2 is looked at only when a1 holds an action; a row with a single action must put it in a1.
struct Row {
  uint8_t a1, a2, next;
};
// Event 0x614 has the low byte 20 and uses the last row. A new event needs a row in each of the
// five tables.
constexpr uint8_t kNumEvents = 21;  // 0x600..0x614

using Tbl = Row[kNumEvents];
constexpr uint8_t DIS = BTA_OPC_DISABLED_ST, IDL = BTA_OPC_IDLE_ST, W4C = BTA_OPC_W4_CONN_ST,
                  CON = BTA_OPC_CONN_ST, CLS = BTA_OPC_CLOSING_ST;

// Events that reach the disabled state late (call-ins, OBEX messages) do
// nothing but free the packet they carry.
constexpr Tbl bta_opc_st_disabled = {
    {ENABLE, IG, IDL},     {IG, IG, DIS},         {IG, IG, DIS},         {IG, IG, DIS},
    {IG, IG, DIS},         {IG, IG, DIS},         {IG, IG, DIS},         {IG, IG, DIS},
    {IG, IG, DIS},         {IG, IG, DIS},         {IG, IG, DIS},         {IG, IG, DIS},
    {IGNORE_OBX, IG, DIS}, {IGNORE_OBX, IG, DIS}, {IGNORE_OBX, IG, DIS}, {IGNORE_OBX, IG, DIS},
    {IGNORE_OBX, IG, DIS}, {IG, IG, DIS},         {IG, IG, DIS},         {IG, IG, DIS},
    {IG, IG, DIS},
};
// Only from here does a request look for the peer's service. Event 0x603, for example, uses row 3:
// the state becomes W4C, then INIT_PUSH stores the request and FIND_SERVICE starts the search.
constexpr Tbl bta_opc_st_idle = {
    {IG, IG, IDL},                 {INITIALIZE, IG, DIS},         {IG, IG, IDL},
    {INIT_PUSH, FIND_SERVICE, W4C}, {INIT_PULL, FIND_SERVICE, W4C}, {INIT_EXCH, FIND_SERVICE, W4C},
    {INIT_CONN, FIND_SERVICE, W4C}, {IG, IG, IDL},                 {IG, IG, IDL},
    {IG, IG, IDL},                 {IG, IG, IDL},                 {IG, IG, IDL},
    {IGNORE_OBX, IG, IDL},         {IGNORE_OBX, IG, IDL},         {IGNORE_OBX, IG, IDL},
    {IGNORE_OBX, IG, IDL},         {IGNORE_OBX, IG, IDL},         {IG, IG, IDL},
    {IG, IG, IDL},                 {IG, IG, DIS},                 {IG, IG, IDL},
};
// Rows 3 to 5, the push, pull and exchange requests, run no action here, so a second request made
// while connecting is dropped without a report.
constexpr Tbl bta_opc_st_w4_conn = {
    {IG, IG, W4C},                 {SET_DISABLE, STOP_CLIENT, CLS}, {STOP_CLIENT, IG, CLS},
    {IG, IG, W4C},                 {IG, IG, W4C},                   {IG, IG, W4C},
    {IG, IG, W4C},                 {FREE_DB, START_CLIENT, W4C},    {FREE_DB, CLOSE_COMPLETE, IDL},
    {IG, IG, W4C},                 {IG, IG, W4C},                   {IG, IG, W4C},
    {OBX_CONN_RSP, IG, CON},       {IGNORE_OBX, STOP_CLIENT, W4C},  {IGNORE_OBX, CLOSE, CLS},
    {IGNORE_OBX, IG, W4C},         {IGNORE_OBX, IG, W4C},           {TRANS_CMPL, STOP_CLIENT, CLS},
    {CLOSE_COMPLETE, IG, IDL},     {IG, IG, DIS},                   {STOP_CLIENT, IG, CLS},
};
// The connection is already up, so requests skip FIND_SERVICE. An exchange starts with DO_PUSH, as
// a plain push does.
constexpr Tbl bta_opc_st_connected = {
    {IG, IG, CON},            {SET_DISABLE, STOP_CLIENT, CLS}, {STOP_CLIENT, IG, CLS},
    {INIT_PUSH, DO_PUSH, CON}, {INIT_PULL, DO_PULL, CON},       {INIT_EXCH, DO_PUSH, CON},
    {IG, IG, CON},            {IG, IG, CON},                   {IG, IG, CON},
    {CI_WRITE, IG, CON},      {CI_READ, IG, CON},              {CI_OPEN, IG, CON},
    {IGNORE_OBX, IG, CON},    {IGNORE_OBX, STOP_CLIENT, CLS},  {IGNORE_OBX, CLOSE, CLS},
    {OBX_PUT_RSP, IG, CON},   {OBX_GET_RSP, IG, CON},          {TRANS_CMPL, CHK_CLOSE, CON},
    {IG, IG, CON},            {IG, IG, DIS},                   {ABORT, STOP_CLIENT, CLS},
};
// Results of work begun earlier can still arrive here. Rows 7 and 8 free the search database
// before closing, and the call-ins in rows 9 to 11 finish the close and lead to idle.
constexpr Tbl bta_opc_st_closing = {
    {IG, IG, CLS},              {SET_DISABLE, IG, CLS},         {IG, IG, CLS},
    {IG, IG, CLS},              {IG, IG, CLS},                  {IG, IG, CLS},
    {IG, IG, CLS},              {FREE_DB, CLOSE, CLS},          {FREE_DB, CLOSE, CLS},
    {CLOSE_COMPLETE, IG, IDL},  {CLOSE_COMPLETE, IG, IDL},      {CLOSE_COMPLETE, IG, IDL},
    {IGNORE_OBX, STOP_CLIENT, CLS}, {IGNORE_OBX, IG, CLS},      {IGNORE_OBX, CLOSE, CLS},
    {IGNORE_OBX, IG, CLS},      {IGNORE_OBX, IG, CLS},          {IG, IG, CLS},
    {CLOSE_COMPLETE, IG, IDL},  {IG, IG, DIS},                  {IG, IG, CLS},
};
// Indexed by the state value, as is kStateNames, so both must keep the order of the state
// constants.
constexpr const Row* bta_opc_st_tbl[] = {bta_opc_st_disabled, bta_opc_st_idle, bta_opc_st_w4_conn,
                                         bta_opc_st_connected, bta_opc_st_closing};

constexpr const char* kStateNames[] = {"DISABLED", "IDLE", "W4_CONN", "CONN", "CLOSING"};

tBTA_OPC_CB& cb() { return bta_opc_cb; }

using Action = void (*)(tBTA_OPC_DATA*);
constexpr Action bta_opc_action[NUM_ACTIONS] = {
    a_start_client, a_stop_client, a_init_pull,    a_init_push,     a_init_exch,   a_init_conn,
    a_ci_write,     a_ci_read,     a_ci_open,      a_obx_conn_rsp,  a_close,       a_obx_put_rsp,
    a_obx_get_rsp,  a_trans_cmpl,  a_free_db,      a_ignore_obx,    a_find_service, a_initialize,
    a_close_complete, a_set_disable, a_chk_close,  a_do_push,       a_do_pull,     a_enable,
    a_abort,
};

// Reports changes only: is_idle_reported remembers the last report, so idle is sent once when an
// operation ends and busy once when the next begins. A connection that opens with an operation
// running sends nothing until that operation is over. The idle state resets the flag for the next
// connection.
void pm_report() {
  tBTA_OPC_CB& c = cb();
  if (c.state == BTA_OPC_CONN_ST) {
    if (c.is_idle_reported && c.operation != BTA_OPC_OP_NONE) {
      bta_sys_busy(BTA_ID_OPC, c.app_id, c.bd_addr);
      c.is_idle_reported = FALSE;
    } else if (!c.is_idle_reported && c.operation == BTA_OPC_OP_NONE) {
      bta_sys_idle(BTA_ID_OPC, c.app_id, c.bd_addr);
      c.is_idle_reported = TRUE;
    }
  } else if (c.state == BTA_OPC_IDLE_ST) {
    c.is_idle_reported = FALSE;
  }
}

}  // namespace

void bta_opc_report(uint8_t event, tBTA_OPC* p_data) {
  if (cb().p_cback) cb().p_cback(event, p_data);
}

const char* bta_opc_state_name(uint8_t state) { return state < 5 ? kStateNames[state] : "unknown"; }

void bta_opc_sm_execute(uint16_t event, tBTA_OPC_DATA* p_data) {
  tBTA_OPC_CB& c = cb();
  const uint8_t idx = static_cast<uint8_t>(event & 0xFF);
  if (idx >= kNumEvents || c.state > BTA_OPC_CLOSING_ST) {
    APPL_TRACE_ERROR("bta_opc_sm_execute: event 0x%04x in state %d ignored", event, c.state);
    return;
  }
  // An OBEX message of a connection that is no longer the client's (one
  // closed by a new enable) acts on nothing; its packet is freed.
  if (p_data != nullptr && event >= BTA_OPC_OBX_CONN_RSP_EVT && event <= BTA_OPC_OBX_GET_RSP_EVT &&
      p_data->obx_evt.handle != c.obx_hdl) {
    APPL_TRACE_EVENT("OPC: event 0x%04x of OBEX handle %d ignored", event, p_data->obx_evt.handle);
    bta_op_free_pkt(&p_data->obx_evt.p_pkt);
    return;
  }
  // A push, pull or exchange while an operation runs is refused at once,
  // leaving the running one alone.
  if (c.state == BTA_OPC_CONN_ST && event >= BTA_OPC_API_PUSH_EVT && event <= BTA_OPC_API_EXCH_EVT &&
      (c.operation != BTA_OPC_OP_NONE || c.to_do != 0 || c.cout_active || c.req_pending)) {
    APPL_TRACE_WARNING("OPC: operation 0x%04x refused: another operation runs", event);
    tBTA_OPC d;
    // Only a push can name its object in the refusal; a pull or exchange reports an empty name.
    // The path points into the message, so it holds only during the callback.
    d.object = {event == BTA_OPC_API_PUSH_EVT ? p_data->api_push.path : "", BTA_OPC_FAIL};
    bta_opc_report(event == BTA_OPC_API_PULL_EVT ? BTA_OPC_PULLED_EVT : BTA_OPC_PUSHED_EVT, &d);
    return;
  }
  const Row& r = bta_opc_st_tbl[c.state][idx];
  APPL_TRACE_EVENT("OPC event=0x%04x state=%s", event, kStateNames[c.state]);
  // Set before the actions run, so an action that reads the state, or feeds in another event,
  // works with the new one.
  c.state = r.next;
  if (r.a1 == IG) return;
  bta_opc_action[r.a1](p_data);
  if (r.a2 != IG) bta_opc_action[r.a2](p_data);
}

BOOLEAN bta_opc_hdl_event(BT_HDR* p_msg) {
  if (p_msg->event == BTA_OPC_API_ENABLE_EVT && cb().state != BTA_OPC_DISABLED_ST) {
    // Enabling a running client starts from a cleared block: what runs is
    // stopped first, so that no connection, file or buffer is left behind.
    bta_opc_stop_running();
  }
  bta_opc_sm_execute(p_msg->event, reinterpret_cast<tBTA_OPC_DATA*>(p_msg));
  // Comes after the machine has run, since it compares the state and operation that the event left
  // behind.
  pm_report();
  return TRUE;
}
// Saves the settings so that they can later be handed back to bta_opc_internal_enable. srm reads
// as 0 because that function ignores its argument for it.
void bta_opc_get_config(tBTA_OPC_CONFIG* p_cfg) {
  p_cfg->sec_mask = cb().sec_mask;
  p_cfg->single_op = cb().single_op;
  p_cfg->p_cback = cb().p_cback;
  p_cfg->srm = 0;
  p_cfg->app_id = cb().app_id;
}

// Clears the block without releasing anything, so files, buffers and connections must be gone
// before the call. With restore set, the upper layer gets no second enable event.
void bta_opc_internal_enable(uint8_t sec_mask, uint8_t single_op, tBTA_OPC_CBACK p_cback, uint8_t, uint8_t app_id,
                             bool restore) {
  tBTA_OPC_CB& c = cb();
  std::memset(&c, 0, sizeof(c));
  // The memset leaves 0 here, which could be a real descriptor, so the field needs the explicit
  // invalid value.
  c.fd = BTA_FS_INVALID_FD;
  c.sec_mask = sec_mask;
  c.single_op = single_op;
  c.p_cback = p_cback;
  c.app_id = app_id;
  if (!restore) bta_opc_report(BTA_OPC_ENABLE_EVT, nullptr);
  c.state = BTA_OPC_IDLE_ST;
}

// There is no message to pass, so the actions in the disable rows (INITIALIZE, SET_DISABLE and
// STOP_CLIENT) are called with null.
void bta_opc_internal_disable() { bta_opc_sm_execute(BTA_OPC_API_DISABLE_EVT, nullptr); }

// Takes effect only in the idle state, the one table with INIT_CONN. The event lives on this stack
// frame, so the actions must copy what they want to keep.
void bta_opc_internal_connect(const BD_ADDR bd_addr) {
  tBTA_OPC_DATA d;
  std::memset(&d, 0, sizeof(d));
  d.int_conn.hdr.event = BTA_OPC_INT_CONN_EVT;
  bdcpy(d.int_conn.bd_addr, bd_addr);
  bta_opc_sm_execute(BTA_OPC_INT_CONN_EVT, &d);
}

bool bta_opc_is_idle_state() { return cb().state == BTA_OPC_IDLE_ST; }
bool bta_opc_is_disabled_state() { return cb().state == BTA_OPC_DISABLED_ST; }
