// Object-push server: the module frame. The control block, the four-state
// table-driven machine and its event entry, the OBEX server callback, the
// enable that starts the server and its SDP record, the power-manager
// report, and the direct calls through which the push-to-share engine takes
// the server over (stack task only).
#include <cstdio>
#include <cstring>

#include "app/op/bta_op_int.h"
#include "app/sys/utl.h"
#include "main/trace.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_sec.h"
#include "stack/goep/goep_api.h"
#include "stack/obex/obx_msg.h"
#include "stack/rfcomm/rfc_int.h"
#include "stack/sdp/sdp_api.h"

// Messages enter at bta_ops_hdl_event: the enable goes straight to ops_enable, while the others
// pick a table row by current state and low event byte. OBEX requests arrive in obx_cback, which
// posts them as messages so that they take the same path. This one control block is shared by all
// of it, and after each table-driven message the power report compares its state and operation
// with what was last reported. The direct enable and disable calls skip the queue, and with it
// that power report.
tBTA_OPS_CB bta_ops_cb;

namespace {

constexpr uint16_t ATTR_ID_SUPPORTED_FORMATS_LIST = 0x0303;
constexpr uint16_t BTM_COD_SERVICE_OBJ_TRANSFER = 0x1000;
// Indexed by bit position in the formats mask: bit 0 selects the code 1, bit 6 the code 0xFF.
constexpr tBTA_OP_FMT bta_ops_obj_fmt[7] = {1, 2, 3, 4, 5, 6, 0xFF};

// These values index bta_ops_action, so both lists must keep the same order.
enum : uint8_t {
  API_DISABLE, API_ACCESSRSP, API_CLOSE, CI_WRITE, CI_READ, CI_OPEN, OBX_CONNECT, OBX_DISC, OBX_CLOSE, OBX_ABORT,
  OBX_PUT, OBX_GET, CLOSE_COMPLETE, OBX_SETPATH, NUM_ACTIONS
};
// Equal to 14, one past the last action; it must be tested for before the action array is indexed.
constexpr uint8_t IG = NUM_ACTIONS;
struct Row {
  uint8_t action, next;
};
constexpr uint8_t kNumEvents = 15;  // 0x700..0x70E (0x70D, the enable, never reaches the tables)
constexpr uint8_t IDL = BTA_OPS_IDLE_ST, LIS = BTA_OPS_LISTEN_ST, CON = BTA_OPS_CONN_ST, CLS = BTA_OPS_CLOSING_ST;
using Tbl = Row[kNumEvents];
// Late call-ins and OBEX messages that reach the idle state act on nothing
// and free their packet.
constexpr Tbl bta_ops_st_idle = {{IG, IDL}, {IG, IDL}, {IG, IDL}, {IG, IDL}, {IG, IDL}, {IG, IDL}, {IG, IDL},
                                 {IG, IDL}, {IG, IDL}, {IG, IDL}, {IG, IDL}, {IG, IDL}, {IG, IDL}, {IG, IDL},
                                 {IG, IDL}};
constexpr Tbl bta_ops_st_listen = {{API_DISABLE, IDL}, {IG, LIS}, {IG, LIS}, {IG, LIS}, {IG, LIS},
                                   {IG, LIS},          {OBX_CONNECT, CON}, {IG, LIS}, {IG, LIS}, {IG, LIS},
                                   {IG, LIS},          {IG, LIS},  {IG, LIS},  {IG, LIS},  {IG, LIS}};
// Columns follow the event numbers, not the action enum: column 3 is CI_OPEN although CI_WRITE
// comes first in the enum. A second connect request (column 6) is ignored here, which keeps the
// session in progress.
constexpr Tbl bta_ops_st_connected = {{API_DISABLE, IDL}, {API_ACCESSRSP, CON}, {API_CLOSE, CLS}, {CI_OPEN, CON},
                                      {CI_WRITE, CON},    {CI_READ, CON},       {IG, CON},        {OBX_DISC, CLS},
                                      {OBX_ABORT, CON},   {OBX_CLOSE, CLS},     {OBX_PUT, CON},   {OBX_GET, CON},
                                      {IG, CON},          {IG, CON},            {OBX_SETPATH, CON}};
// Any of the three call-ins (columns 3 to 5) or column 12 completes the close and returns to
// listening. Abort and close are still acted on, but new puts and gets are dropped.
constexpr Tbl bta_ops_st_closing = {{API_DISABLE, IDL}, {IG, CLS},  {IG, CLS},         {CLOSE_COMPLETE, LIS},
                                    {CLOSE_COMPLETE, LIS}, {CLOSE_COMPLETE, LIS}, {IG, CLS}, {IG, CLS},
                                    {OBX_ABORT, CLS},   {OBX_CLOSE, CLS}, {IG, CLS}, {IG, CLS}, {CLOSE_COMPLETE, LIS},
                                    {IG, CLS},          {IG, CLS}};
// Indexed by the state value, as is kStateNames, so a new state needs an entry at the same
// position in both.
constexpr const Row* bta_ops_st_tbl[] = {bta_ops_st_idle, bta_ops_st_listen, bta_ops_st_connected,
                                         bta_ops_st_closing};
constexpr const char* kStateNames[] = {"IDLE", "LISTEN", "CONN", "CLOSING"};

tBTA_OPS_CB& cb() { return bta_ops_cb; }

// Tells which messages may carry a packet. The range test needs the connect to get events to stay
// contiguous; set-path is numbered outside that range and is tested by itself.
bool is_obx_event(uint16_t event) {
  return (event >= BTA_OPS_OBX_CONN_EVT && event <= BTA_OPS_OBX_GET_EVT) || event == BTA_OPS_OBX_SETPATH_EVT;
}

// Executes an event synchronously from a zeroed record on the stack, so the new state is in force
// when this returns.
void run(uint16_t event) {
  tBTA_OPS_DATA d;
  std::memset(&d, 0, sizeof(d));
  d.hdr.event = event;
  bta_ops_sm_execute(event, &d);
}

void obx_cback(obx_handle handle, obx_api_evt event, obx_evt_param param, obx_pkt* p_pkt) {
  uint16_t evt = 0;
  switch (event) {
    case OBX_CONNECT_REQ_EVT: evt = BTA_OPS_OBX_CONN_EVT; break;
    case OBX_DISCONNECT_REQ_EVT: evt = BTA_OPS_OBX_DISC_EVT; break;
    case OBX_ABORT_REQ_EVT: evt = BTA_OPS_OBX_ABORT_EVT; break;
    case OBX_CLOSE_IND_EVT: evt = BTA_OPS_OBX_CLOSE_EVT; break;
    case OBX_PUT_REQ_EVT: evt = BTA_OPS_OBX_PUT_EVT; break;
    case OBX_GET_REQ_EVT: evt = BTA_OPS_OBX_GET_EVT; break;
    case OBX_SETPATH_REQ_EVT: evt = BTA_OPS_OBX_SETPATH_EVT; break;
    case OBX_TIMEOUT_EVT: break;
    default:
      if (p_pkt) evt = BTA_OPS_OBX_DISC_EVT;  // other requests: answered as not a disconnect
      break;
  }
  obx_post_evt_msg<tBTA_OP_OBX_EVT>(bta_sys_sendmsg, evt, handle, event, 0, param, p_pkt);
}

using Action = void (*)(tBTA_OPS_DATA*);
// The order must match the action enum, since the table rows hold only the index.
constexpr Action bta_ops_action[NUM_ACTIONS] = {a_api_disable, a_api_accessrsp, a_api_close, a_ci_write,
                                                a_ci_read,     a_ci_open,       a_obx_connect, a_obx_disc,
                                                a_obx_close,   a_obx_abort,     a_obx_put,   a_obx_get,
                                                a_close_complete, a_obx_setpath};

void ops_enable(const tBTA_OPS_API_ENABLE& e) {
  tBTA_OPS_CB& c = cb();
  // A running server is stopped before the block is cleared, so that its
  // channel, record and OBEX server are not left behind.
  if (c.state != BTA_OPS_IDLE_ST) {
    tBTA_OPS_DATA d;
    std::memset(&d, 0, sizeof(d));
    a_api_disable(&d);
  }
  // Wipes the channel, handles and state of the previous run, so anything still needed from it
  // must be used before this point.
  std::memset(&c, 0, sizeof(c));
  c.p_cback = e.p_cback;
  c.app_id = e.app_id;
  c.sec_mask = e.sec_mask;
  c.srm = e.srm;
  std::snprintf(c.service_name, sizeof(c.service_name), "%s", e.service_name);
  // Zero could be a real descriptor and a real object length, so after the clear both need an
  // explicit "none" value.
  c.fd = BTA_FS_INVALID_FD;
  c.obj_size = -1;
  // No table row leads out of idle; this assignment is the only way into listening from there.
  c.state = BTA_OPS_LISTEN_ST;

  c.scn = BTM_AllocateSCN();
  // Needs the channel just allocated, and precedes the server start so that the first connection
  // already meets the security level.
  BTM_SetSecurityLevel(FALSE, "", BTA_OPS_SERVICE_ID, c.sec_mask, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, c.scn);
  obx_sr_start_rec start{};
  start.p_target = nullptr;
  start.p_cback = obx_cback;
  start.mtu = BTA_OP_PKT_SIZE;
  start.scn = c.scn;
  start.authenticate = 0;
  // The control block has room for one client's transfer only, so a second session must not be
  // admitted.
  start.max_sessions = 1;
  start.get_option = 1;
  if (OBX_StartServer(&start, &c.obx_hdl) == OBX_SUCCESS) {
    APPL_TRACE_EVENT("OPS: OBEX server on RFCOMM channel %d", c.scn);
    const uint16_t cls = UUID_SERVCLASS_OBEX_OBJECT_PUSH;
    GOEP_Register(c.service_name, &c.sdp_handle, c.scn, 1, &cls, UUID_SERVCLASS_OBEX_OBJECT_PUSH, 0x0100);
    // Two bytes for each of at most seven formats. A mask of 0x41 has bits 0 and 6 set and gives n
    // = 4 with the bytes 08 01 08 FF; a mask of 0 gives an empty list.
    uint8_t seq[2 * 7];
    uint32_t n = 0;
    for (int i = 0; i < 7; ++i) {
      if (e.formats & (1u << i)) {
        seq[n++] = (UINT_DESC_TYPE << 3) | 0;  // one-byte unsigned integer
        seq[n++] = bta_ops_obj_fmt[i];
      }
    }
    if (c.sdp_handle) SDP_AddAttribute(c.sdp_handle, ATTR_ID_SUPPORTED_FORMATS_LIST, DATA_ELE_SEQ_DESC_TYPE, n, seq);
    tUTL_COD cod{};
    cod.service = BTM_COD_SERVICE_OBJ_TRANSFER;
    utl_set_device_class(&cod, BTA_UTL_SET_COD_SERVICE_CLASS);
    c.formats = e.formats;
  } else {
    APPL_TRACE_ERROR("OPS: OBEX server did not start");
  }
  bta_sys_add_uuid(UUID_SERVCLASS_OBEX_OBJECT_PUSH);
  // A restore brings the server back silently, so the application is not told of an enable it did
  // not ask for.
  if (!e.restore) bta_ops_report(BTA_OPS_ENABLE_EVT, nullptr);
}

// Reports changes only, with is_idle_reported as memory. A new connection without an operation
// reports idle once; the first put then reports busy once, and later packets of that put report
// nothing. Returning to listening clears the flag, so the next connection starts afresh.
void pm_report() {
  tBTA_OPS_CB& c = cb();
  if (c.state == BTA_OPS_CONN_ST) {
    if (c.is_idle_reported && c.operation != BTA_OPS_OP_NONE) {
      bta_sys_busy(BTA_ID_OPS, c.app_id, c.bd_addr);
      c.is_idle_reported = FALSE;
    } else if (!c.is_idle_reported && c.operation == BTA_OPS_OP_NONE) {
      bta_sys_idle(BTA_ID_OPS, c.app_id, c.bd_addr);
      c.is_idle_reported = TRUE;
    }
  } else if (c.state == BTA_OPS_LISTEN_ST) {
    c.is_idle_reported = FALSE;
  }
}

}  // namespace

void bta_ops_report(uint8_t event, tBTA_OPS* p) {
  if (cb().p_cback) cb().p_cback(event, p);
}

const char* bta_ops_state_name(uint8_t state) { return state < 4 ? kStateNames[state] : "unknown"; }

void bta_ops_sm_execute(uint16_t event, tBTA_OPS_DATA* p_data) {
  tBTA_OPS_CB& c = cb();
  const uint8_t idx = static_cast<uint8_t>(event & 0xFF);
  // Guards both table dimensions. For example, 0x706 gives column 6, which in the listen state
  // selects OBX_CONNECT and moves to CONN.
  if (idx >= kNumEvents || c.state > BTA_OPS_CLOSING_ST) {
    APPL_TRACE_ERROR("bta_ops_sm_execute: event 0x%04x in state %d ignored", event, c.state);
    return;
  }
  const Row& r = bta_ops_st_tbl[c.state][idx];
  APPL_TRACE_EVENT("OPS event=0x%04x state=%s", event, kStateNames[c.state]);
  // Stored before the action runs, so an action sees the new state and may change it again without
  // being overwritten afterwards.
  c.state = r.next;
  if (r.action != IG) {
    bta_ops_action[r.action](p_data);
  } else if (is_obx_event(event) && p_data != nullptr) {
    // No action will take over the packet of an ignored OBEX message, so it is released here or it
    // would leak.
    bta_op_free_pkt(&p_data->obx_evt.p_pkt);  // bta_ops_discard_data
  }
}

BOOLEAN bta_ops_hdl_event(BT_HDR* p_msg) {
  if (p_msg->event == BTA_OPS_API_ENABLE_EVT) {
    ops_enable(reinterpret_cast<tBTA_OPS_API_ENABLE*>(p_msg)[0]);
    return TRUE;
  }
  bta_ops_sm_execute(p_msg->event, reinterpret_cast<tBTA_OPS_DATA*>(p_msg));
  pm_report();
  return TRUE;
}
void bta_ops_get_config(tBTA_OPS_CONFIG* p_cfg) {
  p_cfg->sec_mask = cb().sec_mask;
  p_cfg->formats = cb().formats;
  // Passes on at most 35 characters of the name, whatever the size of the destination.
  std::snprintf(p_cfg->service_name, sizeof(p_cfg->service_name), "%.35s", cb().service_name);
  p_cfg->p_cback = cb().p_cback;
  p_cfg->srm = 0;
  p_cfg->app_id = cb().app_id;
}

// Fills the enable message on the stack and handles it at once, bypassing registration and queue;
// a running server is replaced before this returns.
void bta_ops_internal_enable(uint8_t sec_mask, tBTA_OP_FMT_MASK formats, const char* p_service_name,
                             tBTA_OPS_CBACK p_cback, uint8_t srm, uint8_t app_id, bool restore) {
  tBTA_OPS_API_ENABLE e{};
  e.hdr.event = BTA_OPS_API_ENABLE_EVT;
  std::snprintf(e.service_name, sizeof(e.service_name), "%s", p_service_name ? p_service_name : "");
  e.p_cback = p_cback;
  e.formats = formats;
  e.sec_mask = sec_mask;
  e.srm = srm;
  e.app_id = app_id;
  e.restore = restore ? 1 : 0;
  ops_enable(e);
}

// Goes through the tables, so disabling an idle server does nothing.
void bta_ops_internal_disable() { run(BTA_OPS_API_DISABLE_EVT); }
bool bta_ops_is_idle_state() { return cb().state == BTA_OPS_IDLE_ST; }
// False while a client is connected or a close is still pending.
bool bta_ops_is_listen_state() { return cb().state == BTA_OPS_LISTEN_ST; }
