// The push-to-share engine and its peer recognition. Everything runs in the
// stack task; the API functions post messages, apart from the registration
// and the application data, which only store. The engine takes the
// object-push client and server over with its own callbacks through their
// direct calls and gives them back (restore) on every way out.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/busapp/bta_busapp_api.h"
#include "app/dm/bta_dm_api.h"
#include "app/op/bta_op_api.h"
#include "app/sys/bta_sys.h"
#include "kernel/byte_stream.h"
#include "kernel/gki.h"
#include "kernel/log_text.h"
#include "main/trace.h"
#include "main/zml_cfg.h"
#include "platform/properties.h"
#include "stack/btm/btm_inq.h"
#include "stack/gap/gap_api.h"

namespace {

// ---------------------------------------------------------------- events and states
enum : uint16_t {
  // The values count up from 0x2600, and undefined() logs only the low byte:
  // BTA_BUSAPP_SM_FOUND_EVT is 0x2609 and shows as 9. The API events come from post_api() with a
  // tAPI_MSG; the SM events come from the timer and from the callbacks of the modules used here,
  // some of them with a message type of their own.
  BTA_BUSAPP_API_DEREG_EVT = 0x2600,
  BTA_BUSAPP_API_ACTIVE_CONNECT_EVT,
  BTA_BUSAPP_API_DISCONNECT_EVT,
  BTA_BUSAPP_API_SEND_OBJ_EVT,
  BTA_BUSAPP_API_ENABLE_SERVER_EVT,
  BTA_BUSAPP_API_DISABLE_SERVER_EVT,
  BTA_BUSAPP_API_FIND_DEVICES_EVT,
  BTA_BUSAPP_API_CONNECT_EVT,
  BTA_BUSAPP_SM_OP_ENABLED_EVT,
  BTA_BUSAPP_SM_FOUND_EVT,
  BTA_BUSAPP_SM_SEARCH_CMPL_EVT,
  BTA_BUSAPP_SM_TOUT_HASH_EX_CONN_EVT,
  BTA_BUSAPP_SM_GAP_EVT,
  BTA_BUSAPP_SM_TOUT_CONNECT_OPS_EVT,
  BTA_BUSAPP_SM_OP_CONNECTED_EVT,
  BTA_BUSAPP_SM_TOUT_DISC_OPS_EVT,
  BTA_BUSAPP_SM_OP_CLOSED_EVT,
};

// The order is fixed: a state is the index into both kStateNames and kHandlers, so a new state
// needs an entry at the same place in each. UNREGISTERED must stay 0, because a zeroed control
// block has to mean that nobody is registered.
enum : uint8_t {
  UNREGISTERED, REGISTERED, ACTIVE_SEARCH, LISTEN, SEARCH, EXCHANGING_HASH, W4_CONN, CONNECTED
};
constexpr const char* kStateNames[] = {"unregistered", "registered",     "active search", "listen",
                                       "search",       "exchanging hash", "w4 connection", "connected"};

// F_OPC_SAVED and F_OPS_SAVED say that opc_cfg and ops_cfg hold a previous user's settings to give
// back. F_HASH_SENT and F_HASH_OK together mean a finished exchange. F_EIR and F_INQ mark an
// advertised hash and a running inquiry that must be undone. F_DEREG turns the end of a disconnect
// into a deregistration.
constexpr uint8_t F_OPC_SAVED = 0x01, F_OPS_SAVED = 0x02, F_HASH_SENT = 0x04, F_HASH_OK = 0x08, F_EIR = 0x10,
                  F_DEREG = 0x20, F_INQ = 0x40;
// How far the engine's use of the push client or server has come. The order matters, since the
// code compares with > and >= USE_ENABLED: above it there is a link that is coming up, open or
// going down.
constexpr uint8_t USE_NONE = 0, USE_ENABLED = 1, USE_CONNECTING = 2, USE_CONNECTED = 3, USE_CLOSING = 4;
// MSG_REQ goes from the side that opened the channel to the acceptor, MSG_RSP comes back. REC_HASH
// and REC_APP tag the records inside these messages; EIR_REC_HASH tags the hash in the advertised
// data, which has its own numbering.
constexpr uint8_t MSG_REQ = 6, MSG_RSP = 0x80, REC_HASH = 6, REC_APP = 7, EIR_REC_HASH = 0;
// The 13 bytes are type (1), total length (2), hash record (1 + 2 + 4) and the header of the
// application data record (1 + 2); 64 bytes of data bring it to 77.
constexpr uint16_t kMsgMax = 13 + BTA_BUSAPP_APP_DATA_LEN;  // 77
// In order: how long the side that lost the race waits for the peer's channel, how long both push
// links may take to come up after the exchange, and how long the peer gets to close its own link
// on a disconnect.
constexpr int32_t kHashExMs = 2000, kConnectOpsMs = 120000, kDiscOpsMs = 5000;
constexpr uint32_t kDefaultSeed = 0x5EED7A55;  // shared by every peer of the feature unless configured otherwise

// The engine's whole state, for one registration at a time. BTA_BusAppRegister() zeroes it and
// fills it in; after that the handlers in the stack task drive it.
struct tBUSAPP_CB {
  tBTA_BUSAPP_CBACK p_cback;
  uint8_t state;
  uint8_t app_id;
  uint8_t sec_mask;
  char app_name[BTA_BUSAPP_APP_NAME_LEN + 1];
  // Written by BTA_BusAppSetAppInfo() in the caller's task and read by send_msg() in the stack
  // task, hence the interrupt lock around the write.
  uint8_t app_data[BTA_BUSAPP_APP_DATA_LEN];
  uint16_t app_data_len;
  uint32_t hash;
  uint16_t duration;
  uint8_t flags;
  tBTA_OPC_CONFIG opc_cfg;
  tBTA_OPS_CONFIG ops_cfg;
  // Set directly in the push callbacks, before the message they post is handled, so a handler sees
  // the newest value and not the one from the time of posting. USE_NONE means the engine has not
  // got that half, and restore leaves it alone.
  uint8_t opc_use;
  uint8_t ops_use;
  // The two recognition channels: one waits for a peer, the other is opened towards it. Each is
  // GAP_INVALID_HANDLE while there is no channel, and bta_busapp_gap_conn_cback() relies on that
  // to drop late events.
  uint16_t acceptor;
  uint16_t initiator;
  char peer_name[248];
  BD_ADDR peer_addr;
  // A buffer owned by the control block, allocated at registration and freed by
  // bta_busapp_close(). Pushed objects are stored below this folder.
  char* p_folder;
  // One timer serves all three timeouts, so starting one replaces whichever was running.
  timer_list_ent timer;
};
tBUSAPP_CB bta_busapp_cb;
tBUSAPP_CB& cb() { return bta_busapp_cb; }

// One message form for all API requests; fields that a request does not use stay zero.
struct tAPI_MSG {
  BT_HDR hdr;
  uint8_t app_id;
  uint16_t duration;
  uint8_t format;
  char name[BTA_BUSAPP_FILE_NAME_LEN + 1];
  BD_ADDR bd_addr;
};
struct tFOUND_MSG {
  BT_HDR hdr;
  char name[248];
  BD_ADDR bd_addr;
  int32_t rssi;
};
struct tGAP_MSG {
  BT_HDR hdr;
  uint16_t handle;
  uint16_t event;
};

BOOLEAN bta_busapp_hdl_event(BT_HDR* p_msg);
void bta_busapp_disable();
constexpr tBTA_SYS_REG bta_busapp_reg = {bta_busapp_hdl_event, bta_busapp_disable};

// The event data lives on the stack of the function that reports it, so the user must copy
// whatever it needs before its callback returns.
void report(uint8_t event, tBTA_BUSAPP* p = nullptr) {
  if (cb().p_cback) cb().p_cback(event, p);
}

// Brings a callback's event into the state machine as a message, so that a state handler is not
// entered again from inside a call it has made into another module.
void post(uint16_t event) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->event = event;
  bta_sys_sendmsg(p);
}

// ---------------------------------------------------------------- timer
void bta_busapp_timer_cback(timer_list_ent* p_tle) { post(static_cast<uint16_t>(p_tle->param)); }

// The event to deliver travels in the timer's param, and the timer callback posts it. The timer is
// stopped first because it may still be running for another timeout.
void start_timer(uint16_t event, int32_t ms) {
  bta_sys_stop_timer(&cb().timer);
  cb().timer.p_cback = bta_busapp_timer_cback;
  cb().timer.param = event;
  bta_sys_start_timer(&cb().timer, 0, ms);
}
// The name serves the trace only; a null one stops the timer silently, as restore does.
void stop_timer(const char* p_what) {
  if (cb().timer.in_use) {
    if (p_what) APPL_TRACE_EVENT("Cancel timer for %s", p_what);
    bta_sys_stop_timer(&cb().timer);
  }
}

// ---------------------------------------------------------------- object-push callbacks
void bta_busapp_opc_cback(uint8_t event, tBTA_OPC* p_data) {
  switch (event) {
    case BTA_OPC_ENABLE_EVT:
      cb().opc_use = USE_ENABLED;
      post(BTA_BUSAPP_SM_OP_ENABLED_EVT);
      break;
    case BTA_OPC_OPEN_EVT:
      cb().opc_use = USE_CONNECTED;
      post(BTA_BUSAPP_SM_OP_CONNECTED_EVT);
      break;
    case BTA_OPC_CLOSE_EVT:
      // A closed client is still enabled and still taken over, so it falls back to USE_ENABLED and
      // not to USE_NONE. both_closed_check() depends on this to see that the link is gone.
      cb().opc_use = USE_ENABLED;
      post(BTA_BUSAPP_SM_OP_CLOSED_EVT);
      break;
    case BTA_OPC_PROGRESS_EVT: {
      // Progress and results go straight to the user without passing through the state machine, as
      // they change no state.
      tBTA_BUSAPP d;
      d.prog = {p_data->prog.obj_size, p_data->prog.bytes, p_data->prog.operation};
      report(BTA_BUSAPP_TX_PROGRESS_EVT, &d);
      break;
    }
    case BTA_OPC_PUSHED_EVT: {
      tBTA_BUSAPP d;
      std::memset(&d, 0, sizeof(d));
      const char* n = p_data->object.p_name ? p_data->object.p_name : "";
      // The user gets the bare file name: "/data/out/a.jpg" is reported as "a.jpg", and a name
      // without a slash is reported whole.
      const char* s = std::strrchr(n, '/');
      std::snprintf(d.obj.name, sizeof(d.obj.name), "%s", s ? s + 1 : n);
      d.obj.status = p_data->object.status;
      if (d.obj.status == BTA_OPC_OK)
        APPL_TRACE_EVENT("BTA BUSAPP Client: Object Sent [name %s]", zml::LogText<sizeof(d.obj.name)>(d.obj.name).c_str());
      else if (d.obj.status == BTA_OPC_NO_PERMISSION)
        APPL_TRACE_EVENT("BTA BUSAPP Client: Object Not Sent [No Permission]");
      else
        APPL_TRACE_EVENT("BTA BUSAPP Client: Object Not Sent [Failed]");
      report(BTA_BUSAPP_OBJ_SENT_EVT, &d);
      break;
    }
    default: APPL_TRACE_WARNING("bta_busapp_opc_cback(): Unknown event = %d", event); break;
  }
}

void bta_busapp_ops_cback(uint8_t event, tBTA_OPS* p_data) {
  switch (event) {
    case BTA_OPS_ENABLE_EVT:
      cb().ops_use = USE_ENABLED;
      post(BTA_BUSAPP_SM_OP_ENABLED_EVT);
      break;
    case BTA_OPS_OPEN_EVT:
      cb().ops_use = USE_CONNECTED;
      post(BTA_BUSAPP_SM_OP_CONNECTED_EVT);
      break;
    case BTA_OPS_CLOSE_EVT:
      cb().ops_use = USE_ENABLED;
      post(BTA_BUSAPP_SM_OP_CLOSED_EVT);
      break;
    case BTA_OPS_PROGRESS_EVT: {
      tBTA_BUSAPP d;
      d.prog = {p_data->prog.obj_size, p_data->prog.bytes, p_data->prog.operation};
      report(BTA_BUSAPP_RX_PROGRESS_EVT, &d);
      break;
    }
    case BTA_OPS_OBJECT_EVT: {
      tBTA_BUSAPP d;
      std::memset(&d, 0, sizeof(d));
      std::snprintf(d.obj.name, sizeof(d.obj.name), "%s", p_data->object.p_name ? p_data->object.p_name : "");
      APPL_TRACE_EVENT("BTA BUSAPP Server received: Name [%s]", zml::LogText<sizeof(d.obj.name)>(d.obj.name).c_str());
      report(BTA_BUSAPP_OBJ_RCVD_EVT, &d);
      break;
    }
    case BTA_OPS_ACCESS_EVT: {
      const tBTA_OPS_ACCESS& a = p_data->access;
      // Only the peer the engine paired with may push; pulls are refused.
      const bool peer_ok = (cb().state == W4_CONN || cb().state == CONNECTED) && bdcmp(a.bd_addr, cb().peer_addr) == 0;
      // The name comes from the peer, so it is used in a path only in the form that
      // bta_op_safe_name() returns; a null result refuses the push.
      const char* p_safe = bta_op_safe_name(a.p_name);
      if (a.oper != BTA_OP_OPER_PUSH || !peer_ok || p_safe == nullptr || cb().p_folder == nullptr) {
        if (!peer_ok) APPL_TRACE_WARNING("bta_busapp_ops_cback(): push from a device that is not the peer refused");
        BTA_OpsAccessRsp(a.oper, BTA_OP_ACCESS_FORBID, a.p_name);
        break;
      }
      auto* p_path = static_cast<char*>(GKI_getbuf(BTA_BUSAPP_FILE_NAME_LEN + 300));
      if (p_path == nullptr) {
        // Even without a buffer the request is answered, so that the peer is not left waiting for
        // a decision.
        BTA_OpsAccessRsp(a.oper, BTA_OP_ACCESS_NONSUP, a.p_name);
        break;
      }
      std::snprintf(p_path, BTA_BUSAPP_FILE_NAME_LEN + 300, "%s/%s", cb().p_folder, p_safe);
      BTA_OpsAccessRsp(a.oper, BTA_OP_ACCESS_ALLOW, p_path);
      GKI_freebuf(p_path);
      break;
    }
    default: APPL_TRACE_WARNING("bta_busapp_ops_cback(): Unknown event = %d", event); break;
  }
}

// ---------------------------------------------------------------- takeover and restore
bool enable_opc() {
  // Takes the push client over. For the client, idle means enabled without a connection: its
  // settings are saved and it is enabled again with this engine's callback. Otherwise it is
  // enabled through its ordinary API and there is nothing to give back. Either way the engine goes
  // on when BTA_OPC_ENABLE_EVT arrives, not on return.
  tBUSAPP_CB& c = cb();
  if (bta_opc_is_idle_state()) {
    bta_opc_get_config(&c.opc_cfg);
    c.flags |= F_OPC_SAVED;
    bta_opc_internal_disable();
    bta_opc_internal_enable(c.sec_mask, 0, bta_busapp_opc_cback, 0, c.app_id, false);
  } else {
    BTA_OpcEnable(c.sec_mask, bta_busapp_opc_cback, 0, 0, c.app_id);
  }
  return true;
}

// Takes the push server over. Unlike the client, the enabled server is in its listen state, and
// idle means disabled. A listening server is therefore saved and disabled first; if it is not idle
// after that, it is in use and the takeover fails, which the callers turn into internal_error().
bool enable_ops() {
  tBUSAPP_CB& c = cb();
  if (bta_ops_is_listen_state()) {
    bta_ops_get_config(&c.ops_cfg);
    c.flags |= F_OPS_SAVED;
    bta_ops_internal_disable();
  }
  if (!bta_ops_is_idle_state()) {
    APPL_TRACE_ERROR("Enable OPS failed");
    return false;
  }
  bta_ops_internal_enable(c.sec_mask, BTA_OP_ANY_MASK, c.app_name, bta_busapp_ops_cback, 0, c.app_id, false);
  return true;
}

// Clearing the handles matters as much as closing them: a later GAP event for a closed channel
// then matches neither handle and is dropped in the callback.
void close_channels() {
  tBUSAPP_CB& c = cb();
  if (c.acceptor != GAP_INVALID_HANDLE) GAP_ConnClose(c.acceptor);
  if (c.initiator != GAP_INVALID_HANDLE) GAP_ConnClose(c.initiator);
  c.acceptor = c.initiator = GAP_INVALID_HANDLE;
}

// Kept beyond the call because removing the advertised record takes the same bytes that added it.
uint8_t hash_le[4];
void eir_withdraw() {
  if (cb().flags & F_EIR) bta_dm_eir_remove_tzel_spec(EIR_REC_HASH, 4, hash_le);
  cb().flags &= static_cast<uint8_t>(~F_EIR);
}
// The hash is advertised lowest byte first, as bta_busapp_search_tzel_aware() reads it: 0x5EED7A55
// becomes 55 7A ED 5E. The flag is set only when the record was really added, so eir_withdraw()
// removes nothing that is not there.
void eir_advertise() {
  const uint32_t h = cb().hash;
  hash_le[0] = static_cast<uint8_t>(h);
  hash_le[1] = static_cast<uint8_t>(h >> 8);
  hash_le[2] = static_cast<uint8_t>(h >> 16);
  hash_le[3] = static_cast<uint8_t>(h >> 24);
  if (!(cb().flags & F_EIR) && bta_dm_eir_add_tzel_spec(EIR_REC_HASH, 4, hash_le)) cb().flags |= F_EIR;
}

// Gives back everything the engine holds: push client and server, advertisement, channels, timer
// and inquiry. It does not touch the state or the folder; the caller sets the state afterwards. A
// second call finds the uses at USE_NONE and the flags clear, and so passes over those steps.
void bta_busapp_restore() {
  tBUSAPP_CB& c = cb();
  if (c.opc_use != USE_NONE) {
    if (bta_opc_is_idle_state()) {
      // With saved settings the client goes back to its former user; without them the engine
      // enabled it itself, so it is disabled.
      if (c.flags & F_OPC_SAVED) {
        bta_opc_internal_disable();
        bta_opc_internal_enable(c.opc_cfg.sec_mask, c.opc_cfg.single_op, c.opc_cfg.p_cback, c.opc_cfg.srm,
                                c.opc_cfg.app_id, true);
        c.flags &= static_cast<uint8_t>(~F_OPC_SAVED);
      } else {
        BTA_OpcDisable();
      }
    } else {
      APPL_TRACE_WARNING("bta_busapp_restore_opc() OPC is not idle state");
    }
  }
  if (c.ops_use != USE_NONE) {
    if (bta_ops_is_listen_state()) {
      bta_ops_internal_disable();
      if (c.flags & F_OPS_SAVED) {
        bta_ops_internal_enable(c.ops_cfg.sec_mask, c.ops_cfg.formats, c.ops_cfg.service_name, c.ops_cfg.p_cback,
                                c.ops_cfg.srm, c.ops_cfg.app_id, true);
        c.flags &= static_cast<uint8_t>(~F_OPS_SAVED);
      }
    } else {
      APPL_TRACE_WARNING("bta_busapp_restore_ops() OPS is not listen state");
    }
  }
  // From here on neither half counts as taken over, whichever branch was taken above.
  c.opc_use = c.ops_use = USE_NONE;
  eir_withdraw();
  close_channels();
  stop_timer(nullptr);
  if (c.flags & F_INQ) BTA_DmSearchCancel();
  c.flags &= static_cast<uint8_t>(~(F_INQ | F_HASH_SENT | F_HASH_OK));
  // The override is the pairing's with this peer only, and ends here.
  bta_dm_reset_just_works();
}

// Reports the failure and gives everything back, but leaves the state alone. In sm_registered()
// the state is still REGISTERED; callers in later states must set it themselves.
void internal_error() {
  tBTA_BUSAPP d;
  d.reason = BTA_BUSAPP_ERR_INTERNAL;
  report(BTA_BUSAPP_ERROR_EVT, &d);
  bta_busapp_restore();
}

// The end of a registration: restore, then the folder. With a null folder the access check refuses
// any push. Callers set UNREGISTERED next.
void bta_busapp_close() {
  bta_busapp_restore();
  if (cb().p_folder) GKI_freebuf(cb().p_folder);
  cb().p_folder = nullptr;
}

// ---------------------------------------------------------------- recognition glue
void bta_busapp_gap_conn_cback(uint16_t handle, uint16_t event) {
  // Channels the engine has already given up can still report events. Without this check, the
  // close event of a channel closed on purpose would look like a failed exchange.
  if (handle == GAP_INVALID_HANDLE || (handle != cb().acceptor && handle != cb().initiator)) {
    APPL_TRACE_API("bta_busapp_gap_conn_cback(): GAP handle not recognized (or unused) [0x%04x]", handle);
    return;
  }
  auto* p = static_cast<tGAP_MSG*>(GKI_getbuf(sizeof(tGAP_MSG)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_BUSAPP_SM_GAP_EVT;
  p->handle = handle;
  p->event = event;
  bta_sys_sendmsg(p);
}

// A server channel takes no address and waits for any peer, while a client channel names its peer.
// Both use the same PSM and report to the same callback, so the handle tells them apart later.
uint16_t gap_open(bool server, const BD_ADDR peer) {
  l2c_cfg_info cfg{};
  const uint16_t h = GAP_ConnOpen("BUS", BTA_BUSAPP_SEC_SERVICE_ID, server ? TRUE : FALSE, server ? nullptr : peer,
                                  BTA_BUSAPP_PSM, &cfg, 0, 0, bta_busapp_gap_conn_cback);
  if (h == GAP_INVALID_HANDLE) APPL_TRACE_ERROR("GAP_ConnOpen failed");
  return h;
}

void bta_busapp_search_cback(uint8_t event, tBTA_DM_SEARCH* p_data) {
  // Runs for each inquiry result. Devices without extended inquiry data, or whose manufacturer
  // data (type 0xFF) lacks this hash, are dropped here and never reach the state machine.
  if (event == BTA_DM_INQ_RES_EVT) {
    const tBTA_DM_INQ_RES& r = p_data->inq_res;
    if (r.p_eir == nullptr) return;
    uint8_t len = 0;
    const uint8_t* p_mfr = BTA_CheckEirData(r.p_eir, 0xFF, &len);
    if (p_mfr == nullptr || !bta_busapp_search_tzel_aware(p_mfr, len, cb().hash, zml_cfg_get_company_id())) return;
    APPL_TRACE_DEBUG("Found BUSAPP");
    auto* p = static_cast<tFOUND_MSG*>(GKI_getbuf(sizeof(tFOUND_MSG)));
    if (p == nullptr) return;
    std::memset(p, 0, sizeof(*p));
    p->hdr.event = BTA_BUSAPP_SM_FOUND_EVT;
    bdcpy(p->bd_addr, r.bd_addr);
    p->rssi = r.rssi;
    uint8_t nlen = 0;
    // The complete local name (0x09) is preferred to the shortened one (0x08). At most 247 bytes
    // are copied into the zeroed 248, so the name always ends in a zero.
    const uint8_t* p_name = BTA_CheckEirData(r.p_eir, 0x09, &nlen);
    if (p_name == nullptr) p_name = BTA_CheckEirData(r.p_eir, 0x08, &nlen);
    if (p_name != nullptr) std::memcpy(p->name, p_name, nlen > 247 ? 247 : nlen);
    bta_sys_sendmsg(p);
  } else if (event == BTA_DM_INQ_CMPL_EVT) {
    post(BTA_BUSAPP_SM_SEARCH_CMPL_EVT);
  }
}

void start_search() {
  tBTA_DM_INQ inq{};
  inq.mode = 0;
  // The duration is given in seconds and an inquiry is measured in units of 1.28 s, rounded down:
  // 10 s gives 1000 / 128 = 7 units.
  inq.duration = static_cast<uint8_t>(cb().duration * 100 / 128);
  inq.max_resps = 0;
  inq.report_dup = 1;
  BTA_DmSearch(&inq, 0, bta_busapp_search_cback);
  cb().flags |= F_INQ;
}

// Arrives after get_rem_bd_addr_and_name() has returned. A failed request leaves the name empty.
void bta_busapp_gap_name_cback(uint16_t, void* p_data) {
  auto* p = static_cast<tBTM_REMOTE_DEV_NAME*>(p_data);
  std::memset(cb().peer_name, 0, sizeof(cb().peer_name));
  if (p != nullptr && p->status == 0) std::memcpy(cb().peer_name, p->remote_bd_name, p->length > 247 ? 247 : p->length);
}

// Takes the peer's address from the channel itself, then its name from the cache. If the cache has
// none, a request to the peer is started, and peer_name keeps what it held, such as the name found
// in the search, until the answer comes.
void get_rem_bd_addr_and_name(uint16_t handle) {
  tBUSAPP_CB& c = cb();
  const uint8_t* p = GAP_ConnGetRemoteAddr(handle);
  if (p == nullptr) {
    APPL_TRACE_ERROR("GAP_ConnGetRemoteAddr failed");
    std::memset(c.peer_addr, 0, BD_ADDR_LEN);
    c.peer_name[0] = 0;
    return;
  }
  bdcpy(c.peer_addr, p);
  bt_dev_name name;
  if (BTA_DmGetCachedRemoteName(c.peer_addr, name) == 0 && name[0] != 0) {
    std::snprintf(c.peer_name, sizeof(c.peer_name), "%.247s", name);
  } else if (GAP_GetRemoteDeviceName(c.peer_addr, bta_busapp_gap_name_cback) != GAP_CMD_INITIATED) {
    APPL_TRACE_ERROR("GAP_GetRemoteDeviceName failed");
    c.peer_name[0] = 0;
  }
}

// Builds the message from the current hash and application data, so data set after this point goes
// into the next exchange only.
bool send_msg(uint16_t handle, uint8_t type) {
  uint8_t msg[kMsgMax];
  const uint16_t n = bta_busapp_build_msg(type, cb().hash, cb().app_data, cb().app_data_len, msg);
  uint16_t written = 0;
  if (GAP_ConnWriteData(handle, msg, n, &written) != GAP_SUCCESS) {
    APPL_TRACE_ERROR("GAP_ConnWriteData failed");
    return false;
  }
  return true;
}

// Reads one message and returns whether it has the expected type and the engine's own hash. The
// application data handed to the user points into the local buffer and is gone after the callback.
bool process_msg(uint16_t handle, uint8_t type) {
  uint8_t msg[kMsgMax];
  uint16_t got = 0;
  if (GAP_ConnReadData(handle, msg, sizeof(msg), &got) != GAP_SUCCESS) {
    APPL_TRACE_ERROR("GAP_ConnReadData failed");
    return false;
  }
  const uint8_t* p_app = nullptr;
  uint16_t app_len = 0;
  const bool ok = bta_busapp_parse_msg(msg, got, type, cb().hash, &p_app, &app_len);
  if (ok) APPL_TRACE_DEBUG("BUSAPP received hash:0x%08X", cb().hash);
  if (app_len > 0) {
    APPL_TRACE_DEBUG("BUSAPP received data");
    tBTA_BUSAPP d;
    d.app_data = {app_len, p_app};
    report(BTA_BUSAPP_APP_DATA_EVT, &d);
  }
  return ok;
}

// Each exchange must start with both flags clear, or an earlier success would count for the new
// peer.
void reset_exchange_flags() { cb().flags &= static_cast<uint8_t>(~(F_HASH_SENT | F_HASH_OK)); }

void conn_report(uint8_t event) {
  tBTA_BUSAPP d;
  std::memset(&d, 0, sizeof(d));
  std::snprintf(d.conn.name, sizeof(d.conn.name), "%.247s", cb().peer_name);
  bdcpy(d.conn.bd_addr, cb().peer_addr);
  report(event, &d);
}

// Does nothing when the engine holds no client, as after BTA_BusAppEnableServer(): there the
// peer's client connects to this side's server.
void connect_client_to_peer() {
  if (cb().opc_use == USE_ENABLED) {
    cb().opc_use = USE_CONNECTING;
    bta_opc_internal_connect(cb().peer_addr);
  }
}

// A failed exchange ends the whole attempt: the user gets the hash error, everything is given
// back, and the engine can be started again from REGISTERED.
void exchange_failed() {
  tBTA_BUSAPP d;
  d.reason = BTA_BUSAPP_ERR_HASH;
  report(BTA_BUSAPP_ERROR_EVT, &d);
  bta_busapp_restore();
  cb().state = REGISTERED;
}

// The peer opened the channel before this side had found it. The peer is now settled, so search
// and advertisement stop, its address is taken from the channel, and the exchange goes on in the
// next state, where its message will arrive.
void server_channel_opened_while_advertising() {
  tBUSAPP_CB& c = cb();
  APPL_TRACE_EVENT("BUS acceptor connected and waiting for hash data");
  if (c.flags & F_INQ) {
    BTA_DmSearchCancel();
    c.flags &= static_cast<uint8_t>(~F_INQ);
  }
  eir_withdraw();
  get_rem_bd_addr_and_name(c.acceptor);
  conn_report(BTA_BUSAPP_CONNECTING_EVT);
  bta_dm_reset_just_works();
  reset_exchange_flags();
  c.state = EXCHANGING_HASH;
}

// A push link that opens before the hash exchange is not from a recognised peer and is closed
// again. The close event that follows is ignored in the states that call this.
void close_unexpected_server() {
  if (cb().ops_use == USE_CONNECTED) {
    cb().ops_use = USE_CLOSING;
    BTA_OpsClose();
  }
}

// The two tests differ in USE_CLOSING: this one includes a link on its way down, the next leaves
// it out so that a link is not closed twice.
bool beyond_enabled(uint8_t use) { return use > USE_ENABLED; }
bool connecting_or_connected(uint8_t use) { return use == USE_CONNECTING || use == USE_CONNECTED; }

// With no link to close, the disconnect is finished here at once, as no close event would come to
// finish it. Otherwise the links are closed and both_closed_check() finishes when their close
// events arrive.
void do_disconnect_w4() {
  tBUSAPP_CB& c = cb();
  if (!connecting_or_connected(c.opc_use) && !connecting_or_connected(c.ops_use)) {
    if (c.flags & F_DEREG) {
      bta_busapp_close();
      c.state = UNREGISTERED;
    } else {
      report(BTA_BUSAPP_DISCONNECTED_EVT);
      bta_busapp_restore();
      c.state = REGISTERED;
    }
    return;
  }
  if (connecting_or_connected(c.opc_use)) {
    c.opc_use = USE_CLOSING;
    BTA_OpcClose();
  }
  if (connecting_or_connected(c.ops_use)) {
    c.ops_use = USE_CLOSING;
    BTA_OpsClose();
  }
}

// ---------------------------------------------------------------- state handlers
void undefined(uint16_t event, const char* where) {
  APPL_TRACE_WARNING("Undefined BUSAPP Event(%d) at %s state", event & 0xFF, where);
}

// The starting point, with nothing taken over. Each start request fetches what it needs and moves
// on; if a step fails, internal_error() undoes the ones before it and the state stays REGISTERED.
void sm_registered(uint16_t event, BT_HDR* p) {
  tBUSAPP_CB& c = cb();
  auto* api = reinterpret_cast<tAPI_MSG*>(p);
  switch (event) {
    case BTA_BUSAPP_API_DEREG_EVT:
      bta_busapp_close();
      c.state = UNREGISTERED;
      break;
    case BTA_BUSAPP_API_ACTIVE_CONNECT_EVT:
      // The just-works override waits for the peer: it is set once the peer
      // is found, for that peer's pairing only.
      c.duration = api->duration;
      c.acceptor = gap_open(true, nullptr);
      // The steps run left to right and stop at the first failure. The search does not start yet:
      // it waits in ACTIVE_SEARCH until both halves have reported that they are enabled.
      if (c.acceptor == GAP_INVALID_HANDLE || !enable_opc() || !enable_ops()) {
        internal_error();
        break;
      }
      c.state = ACTIVE_SEARCH;
      break;
    case BTA_BUSAPP_API_ENABLE_SERVER_EVT:
      // A pure server takes no client, so opc_use stays USE_NONE, and the later checks treat that
      // as nothing to wait for.
      c.acceptor = gap_open(true, nullptr);
      if (c.acceptor == GAP_INVALID_HANDLE || !enable_ops()) {
        internal_error();
        break;
      }
      c.state = LISTEN;
      break;
    case BTA_BUSAPP_API_FIND_DEVICES_EVT:
      c.duration = api->duration;
      start_search();
      report(BTA_BUSAPP_SEARCH_START_EVT);
      c.state = SEARCH;
      break;
    case BTA_BUSAPP_API_CONNECT_EVT:
      bdcpy(c.peer_addr, api->bd_addr);
      c.peer_name[0] = 0;
      // With a known address no inquiry is needed. SEARCH is entered only because its handler
      // opens the channel once the client reports that it is enabled.
      enable_opc();
      c.state = SEARCH;
      break;
    default: undefined(event, "registered"); break;
  }
}

// Two devices that search at once find each other, and without a rule both would open a channel.
// Each compares the two addresses from its own side, so exactly one has the larger: of ...:02 and
// ...:01, the device ending in 02 connects and the other waits with its acceptor open.
void race(const tFOUND_MSG* f) {
  tBUSAPP_CB& c = cb();
  if (c.flags & F_INQ) {
    BTA_DmSearchCancel();
    c.flags &= static_cast<uint8_t>(~F_INQ);
  }
  eir_withdraw();
  bdcpy(c.peer_addr, f->bd_addr);
  std::snprintf(c.peer_name, sizeof(c.peer_name), "%.247s", f->name);
  // This peer's pairing (whichever side opens the channel) may go by just works.
  bta_dm_set_just_works(c.peer_addr);
  BD_ADDR local;
  std::memset(local, 0, sizeof(local));
  BTM_GetLocalDeviceAddr(local);
  if (std::memcmp(local, c.peer_addr, BD_ADDR_LEN) > 0) {
    APPL_TRACE_EVENT("This side wins race, connect to peer");
    c.initiator = gap_open(false, c.peer_addr);
    if (c.acceptor != GAP_INVALID_HANDLE) GAP_ConnClose(c.acceptor);
    c.acceptor = GAP_INVALID_HANDLE;
    if (c.initiator == GAP_INVALID_HANDLE) {
      internal_error();
      c.state = REGISTERED;
      return;
    }
    conn_report(BTA_BUSAPP_CONNECTING_EVT);
  } else {
    APPL_TRACE_EVENT("Peer side wins race, start timer");
    // The peer may not have found this side yet and so may not know that it is to connect. After 2
    // s this side connects itself.
    start_timer(BTA_BUSAPP_SM_TOUT_HASH_EX_CONN_EVT, kHashExMs);
  }
  reset_exchange_flags();
  c.state = EXCHANGING_HASH;
}

void sm_active_search(uint16_t event, BT_HDR* p) {
  tBUSAPP_CB& c = cb();
  switch (event) {
    case BTA_BUSAPP_API_DEREG_EVT:
      bta_busapp_close();
      c.state = UNREGISTERED;
      break;
    case BTA_BUSAPP_SM_OP_ENABLED_EVT:
      // Client and server each post this event. Work starts when both are enabled, which may
      // already be so at the first of the two messages; F_EIR then keeps the second from starting
      // the search again.
      if (c.opc_use >= USE_ENABLED && c.ops_use >= USE_ENABLED && !(c.flags & F_EIR)) {
        eir_advertise();
        start_search();
        report(BTA_BUSAPP_SEARCH_START_EVT);
      }
      break;
    case BTA_BUSAPP_SM_FOUND_EVT: race(reinterpret_cast<tFOUND_MSG*>(p)); break;
    case BTA_BUSAPP_SM_SEARCH_CMPL_EVT:
      if (c.flags & F_INQ) {
        // Cleared before the restore below, which would otherwise cancel a search that is already
        // over.
        c.flags &= static_cast<uint8_t>(~F_INQ);
        report(BTA_BUSAPP_SEARCH_COMP_EVT);
      }
      bta_busapp_restore();
      c.state = REGISTERED;
      break;
    case BTA_BUSAPP_SM_GAP_EVT: {
      auto* g = reinterpret_cast<tGAP_MSG*>(p);
      // Opening is the only channel event that matters here; it means that a peer was faster than
      // this side's search.
      if (g->handle == c.acceptor && g->event == GAP_EVT_CONN_OPENED)
        server_channel_opened_while_advertising();
      else
        APPL_TRACE_WARNING("Unexpected GAP event(%d)", g->event);
      break;
    }
    case BTA_BUSAPP_SM_OP_CONNECTED_EVT: close_unexpected_server(); break;
    case BTA_BUSAPP_SM_OP_CLOSED_EVT: break;
    default: undefined(event, "active search"); break;
  }
}

void sm_listen(uint16_t event, BT_HDR* p) {
  tBUSAPP_CB& c = cb();
  switch (event) {
    case BTA_BUSAPP_API_DEREG_EVT:
      bta_busapp_close();
      c.state = UNREGISTERED;
      break;
    case BTA_BUSAPP_API_DISABLE_SERVER_EVT:
      bta_busapp_restore();
      c.state = REGISTERED;
      break;
    // Only the server was enabled in this mode, so a single event is enough to begin advertising.
    // No timer runs: listening lasts until a peer comes or the user ends it.
    case BTA_BUSAPP_SM_OP_ENABLED_EVT:
      eir_advertise();
      report(BTA_BUSAPP_LISTEN_EVT);
      break;
    case BTA_BUSAPP_SM_GAP_EVT: {
      auto* g = reinterpret_cast<tGAP_MSG*>(p);
      if (g->handle == c.acceptor && g->event == GAP_EVT_CONN_OPENED) server_channel_opened_while_advertising();
      break;
    }
    case BTA_BUSAPP_SM_OP_CONNECTED_EVT: close_unexpected_server(); break;
    case BTA_BUSAPP_SM_OP_CLOSED_EVT: break;
    default: undefined(event, "listen"); break;
  }
}

// Serves two purposes: a plain device search whose results go to the user, and the wait for the
// push client after a connect request to a known address.
void sm_search(uint16_t event, BT_HDR* p) {
  tBUSAPP_CB& c = cb();
  auto* api = reinterpret_cast<tAPI_MSG*>(p);
  switch (event) {
    case BTA_BUSAPP_API_DEREG_EVT:
      if (c.flags & F_INQ) BTA_DmSearchCancel();
      // Cleared so that the restore inside bta_busapp_close() does not cancel the search a second
      // time.
      c.flags &= static_cast<uint8_t>(~F_INQ);
      bta_busapp_close();
      c.state = UNREGISTERED;
      break;
    case BTA_BUSAPP_SM_FOUND_EVT: {
      auto* f = reinterpret_cast<tFOUND_MSG*>(p);
      tBTA_BUSAPP d;
      std::memset(&d, 0, sizeof(d));
      std::memcpy(d.found.name, f->name, sizeof(d.found.name));
      bdcpy(d.found.bd_addr, f->bd_addr);
      d.found.rssi = f->rssi;
      report(BTA_BUSAPP_FOUND_EVT, &d);
      break;
    }
    case BTA_BUSAPP_API_CONNECT_EVT:
      // Choosing a device ends the search early, and the user is told so here, because the
      // completion event reports nothing once F_INQ is clear.
      if (c.flags & F_INQ) {
        BTA_DmSearchCancel();
        c.flags &= static_cast<uint8_t>(~F_INQ);
        report(BTA_BUSAPP_SEARCH_COMP_EVT);
      }
      bdcpy(c.peer_addr, api->bd_addr);
      c.peer_name[0] = 0;
      enable_opc();
      break;
    case BTA_BUSAPP_SM_OP_ENABLED_EVT:
      // Must come before the channel is opened, as opening it may start the pairing that the
      // override is meant for.
      bta_dm_set_just_works(c.peer_addr);
      c.initiator = gap_open(false, c.peer_addr);
      if (c.initiator == GAP_INVALID_HANDLE) {
        internal_error();
        c.state = REGISTERED;
        break;
      }
      reset_exchange_flags();
      c.state = EXCHANGING_HASH;
      break;
    case BTA_BUSAPP_SM_SEARCH_CMPL_EVT:
      if (c.flags & F_INQ) {
        c.flags &= static_cast<uint8_t>(~F_INQ);
        report(BTA_BUSAPP_SEARCH_COMP_EVT);
      }
      c.state = REGISTERED;
      break;
    default: undefined(event, "search"); break;
  }
}

// The hash exchange. The side that opened the channel sends its hash and waits for the answer; the
// acceptor waits, checks and answers. Success leads to W4_CONN on both sides, a failure back to
// REGISTERED.
void sm_exchanging_hash(uint16_t event, BT_HDR* p) {
  tBUSAPP_CB& c = cb();
  switch (event) {
    case BTA_BUSAPP_API_DEREG_EVT:
      bta_busapp_close();
      c.state = UNREGISTERED;
      break;
    // The race winner did not connect in time, so the roles change: this side drops its acceptor
    // and opens the channel as initiator.
    case BTA_BUSAPP_SM_TOUT_HASH_EX_CONN_EVT:
      APPL_TRACE_EVENT("Timer expired, connect to peer");
      if (c.acceptor != GAP_INVALID_HANDLE) GAP_ConnClose(c.acceptor);
      c.acceptor = GAP_INVALID_HANDLE;
      c.initiator = gap_open(false, c.peer_addr);
      if (c.initiator == GAP_INVALID_HANDLE) {
        internal_error();
        c.state = REGISTERED;
        break;
      }
      conn_report(BTA_BUSAPP_CONNECTING_EVT);
      break;
    case BTA_BUSAPP_SM_GAP_EVT: {
      auto* g = reinterpret_cast<tGAP_MSG*>(p);
      const bool client = g->handle == c.initiator;
      switch (g->event) {
        case GAP_EVT_CONN_OPENED:
          // Once the channel is open, the pairing it needed is over, and the override must not
          // last any longer.
          bta_dm_reset_just_works();
          get_rem_bd_addr_and_name(g->handle);
          if (client) {
            APPL_TRACE_EVENT("BUSAPP initiator connected and sending hash:0x%08X", c.hash);
            if (!send_msg(c.initiator, MSG_REQ)) {
              internal_error();
              c.state = REGISTERED;
              break;
            }
            c.flags |= F_HASH_SENT;
          } else {
            APPL_TRACE_EVENT("BUS acceptor connected and waiting for hash");
            // The peer came in time. If the timer ran on, it would close this channel and open
            // another one.
            stop_timer("BTA_BUSAPP_SM_TOUT_HASH_EX_CONN_EVT");
          }
          break;
        case GAP_EVT_CONN_DATA_AVAIL:
          if (client) {
            if (process_msg(c.initiator, MSG_RSP)) c.flags |= F_HASH_OK;
            // One answer is all the initiator needs, so it closes the channel whether the hash
            // matched or not. The handle is cleared as well, which keeps the close event from
            // being taken for a lost exchange.
            GAP_ConnClose(c.initiator);
            c.initiator = GAP_INVALID_HANDLE;
            // The answer counts only when this side's own hash went out too. The break skips the
            // step to W4_CONN below, as exchange_failed() has already set the state.
            if ((c.flags & (F_HASH_SENT | F_HASH_OK)) != (F_HASH_SENT | F_HASH_OK)) {
              exchange_failed();
              break;
            }
            connect_client_to_peer();
          } else {
            if (!process_msg(c.acceptor, MSG_REQ)) break;  // keep waiting
            c.flags |= F_HASH_OK;
            // Sends the answer once, even if another request should arrive. The acceptor's channel
            // is left open here; the initiator closes it after reading the answer.
            if (!(c.flags & F_HASH_SENT)) {
              APPL_TRACE_EVENT("BUSAPP acceptor sends back hash:0x%08X", c.hash);
              if (!send_msg(c.acceptor, MSG_RSP)) {
                internal_error();
                c.state = REGISTERED;
                break;
              }
              c.flags |= F_HASH_SENT;
            }
            connect_client_to_peer();
          }
          // Reached by both roles after a matching hash. From here on the push server lets this
          // peer in.
          c.state = W4_CONN;
          start_timer(BTA_BUSAPP_SM_TOUT_CONNECT_OPS_EVT, kConnectOpsMs);
          break;
        // A channel that goes down in this state has not finished its exchange, so the attempt
        // ends for either role.
        case GAP_EVT_CONN_CLOSED:
          if (client) {
            APPL_TRACE_EVENT("BUS initiator disconnected");
            c.initiator = GAP_INVALID_HANDLE;
          } else {
            APPL_TRACE_EVENT("BUS acceptor disconnected");
            c.acceptor = GAP_INVALID_HANDLE;
          }
          exchange_failed();
          break;
        case GAP_EVT_CONN_CONGESTED: APPL_TRACE_EVENT("bta_busapp: GAP_EVT_CONN_CONGESTED"); break;
        case GAP_EVT_CONN_UNCONGESTED: APPL_TRACE_EVENT("bta_busapp: GAP_EVT_CONN_UNCONGESTED"); break;
        default: break;
      }
      break;
    }
    default: undefined(event, "exchanging hash"); break;
  }
}

// Runs after each push link has closed. The first close takes this side's client down as well; the
// disconnect is complete when neither half is above USE_ENABLED. If the peer closes its link
// first, opc_use goes from 3 to 4 and the function returns; the client's own close event then
// brings it to 1 and finishes.
void both_closed_check(bool connected_state) {
  tBUSAPP_CB& c = cb();
  if (connecting_or_connected(c.opc_use)) {
    c.opc_use = USE_CLOSING;
    BTA_OpcClose();
  }
  if (c.opc_use > USE_ENABLED || c.ops_use > USE_ENABLED) return;
  if (connected_state) stop_timer("BTA_BUSAPP_SM_TOUT_DISC_OPS_EVT");
  // A user that deregisters while connected gets no disconnect event; in W4_CONN it does get one.
  if (!connected_state || !(c.flags & F_DEREG)) report(BTA_BUSAPP_DISCONNECTED_EVT);
  // The deregistration that was put off until the links were down.
  if (c.flags & F_DEREG) {
    bta_busapp_close();
    c.state = UNREGISTERED;
  } else {
    bta_busapp_restore();
    c.state = REGISTERED;
  }
}

void sm_w4_conn(uint16_t event, BT_HDR* p) {
  tBUSAPP_CB& c = cb();
  switch (event) {
    case BTA_BUSAPP_API_DEREG_EVT:
      // The links must go down first, so the wish to deregister is only noted; do_disconnect_w4()
      // or both_closed_check() carries it out.
      c.flags |= F_DEREG;
      do_disconnect_w4();
      break;
    case BTA_BUSAPP_API_DISCONNECT_EVT: do_disconnect_w4(); break;
    case BTA_BUSAPP_SM_GAP_EVT: {
      auto* g = reinterpret_cast<tGAP_MSG*>(p);
      if (g->event == GAP_EVT_CONN_CLOSED) {
        // The initiator closing its channel after the exchange is normal here, so only the handle
        // is forgotten and the state stays.
        if (g->handle == c.acceptor) {
          APPL_TRACE_EVENT("BUS acceptor disconnected");
          c.acceptor = GAP_INVALID_HANDLE;
        } else if (g->handle == c.initiator) {
          c.initiator = GAP_INVALID_HANDLE;
        }
      }
      break;
    }
    case BTA_BUSAPP_SM_TOUT_CONNECT_OPS_EVT:
      // Whatever part of the connection did come up is closed; its close event then leads through
      // both_closed_check() back to REGISTERED.
      if (beyond_enabled(c.ops_use)) {
        c.ops_use = USE_CLOSING;
        BTA_OpsClose();
      }
      if (connecting_or_connected(c.opc_use)) {
        c.opc_use = USE_CLOSING;
        BTA_OpcClose();
      }
      break;
    case BTA_BUSAPP_SM_OP_CONNECTED_EVT:
      // A half that was never taken over counts as ready. After an active search both must be
      // connected; a pure server has opc_use 0 and needs only the server, and a direct connect has
      // ops_use 0 and needs only the client.
      if ((c.opc_use == USE_NONE || c.opc_use == USE_CONNECTED) && (c.ops_use == USE_NONE || c.ops_use == USE_CONNECTED)) {
        stop_timer("BTA_BUSAPP_SM_TOUT_CONNECT_OPS_EVT");
        if (c.initiator != GAP_INVALID_HANDLE) GAP_ConnClose(c.initiator);
        c.initiator = GAP_INVALID_HANDLE;
        conn_report(BTA_BUSAPP_CONNECTED_EVT);
        c.state = CONNECTED;
      }
      break;
    case BTA_BUSAPP_SM_OP_CLOSED_EVT: both_closed_check(false); break;
    default: undefined(event, "w4 connection"); break;
  }
}

void sm_connected(uint16_t event, BT_HDR* p) {
  tBUSAPP_CB& c = cb();
  switch (event) {
    case BTA_BUSAPP_API_SEND_OBJ_EVT: {
      auto* api = reinterpret_cast<tAPI_MSG*>(p);
      // The result comes back later as BTA_OPC_PUSHED_EVT and reaches the user as
      // BTA_BUSAPP_OBJ_SENT_EVT.
      BTA_OpcPush(c.peer_addr, api->format, api->name);
      break;
    }
    case BTA_BUSAPP_API_DEREG_EVT:
      c.flags |= F_DEREG;
      [[fallthrough]];
    case BTA_BUSAPP_API_DISCONNECT_EVT:
      // This side closes the link of its own client and leaves the server's link to the peer,
      // whose client opened it. If the peer has not closed it after 5 s, the timeout below does.
      // With no client link open, the server's is closed at once.
      if (c.opc_use == USE_CONNECTED) {
        c.opc_use = USE_CLOSING;
        BTA_OpcClose();
        if (c.ops_use == USE_CONNECTED) start_timer(BTA_BUSAPP_SM_TOUT_DISC_OPS_EVT, kDiscOpsMs);
      } else if (c.ops_use == USE_CONNECTED) {
        c.ops_use = USE_CLOSING;
        BTA_OpsClose();
      }
      break;
    case BTA_BUSAPP_SM_TOUT_DISC_OPS_EVT:
      if (c.ops_use == USE_CONNECTED) {
        c.ops_use = USE_CLOSING;
        BTA_OpsClose();
      }
      break;
    case BTA_BUSAPP_SM_GAP_EVT: {
      auto* g = reinterpret_cast<tGAP_MSG*>(p);
      if (g->event == GAP_EVT_CONN_CLOSED && g->handle == c.acceptor) c.acceptor = GAP_INVALID_HANDLE;
      break;
    }
    case BTA_BUSAPP_SM_OP_CLOSED_EVT: both_closed_check(true); break;
    case BTA_BUSAPP_SM_OP_CONNECTED_EVT: break;
    default: undefined(event, "connected"); break;
  }
}

using Handler = void (*)(uint16_t, BT_HDR*);
// Indexed by state. UNREGISTERED has no handler, so a message still queued when the registration
// ended is dropped with a warning.
constexpr Handler kHandlers[] = {nullptr,       sm_registered,      sm_active_search, sm_listen,
                                 sm_search,     sm_exchanging_hash, sm_w4_conn,       sm_connected};

BOOLEAN bta_busapp_hdl_event(BT_HDR* p_msg) {
  const uint8_t st = cb().state;
  if (st >= sizeof(kHandlers) / sizeof(kHandlers[0]) || kHandlers[st] == nullptr) {
    APPL_TRACE_WARNING("Unknown BUSAPP State(%d)", st);
    return TRUE;
  }
  APPL_TRACE_EVENT("BUSAPP event 0x%04x in %s state", p_msg->event, kStateNames[st]);
  kHandlers[st](p_msg->event, p_msg);
  return TRUE;
}

void bta_busapp_disable() {
  bta_sys_deregister(BTA_ID_BUSAPP);
  bta_busapp_close();
  cb().state = UNREGISTERED;
}

// Common to the posting API functions. It checks the registration in the caller's task, but
// whether the request suits the state is decided when the message is handled. BTA_BUSAPP_OK
// therefore means posted, not done; a request in the wrong state is only traced.
uint8_t post_api(const char* p_fn, uint8_t app_id, uint16_t event, uint16_t duration = 0, uint8_t format = 0,
                 const char* p_name = nullptr, const uint8_t* p_addr = nullptr) {
  APPL_TRACE_EVENT("%s(app_id %d)", p_fn, app_id);
  if (cb().state == UNREGISTERED || app_id != cb().app_id) {
    APPL_TRACE_ERROR("%s(): app_id(%d) is not registered", p_fn, app_id);
    return BTA_BUSAPP_FAIL;
  }
  auto* p = static_cast<tAPI_MSG*>(GKI_getbuf(sizeof(tAPI_MSG)));
  if (p == nullptr) {
    APPL_TRACE_ERROR("%s(): out of resource", p_fn);
    return BTA_BUSAPP_NO_RESOURCE;
  }
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = event;
  p->app_id = app_id;
  p->duration = duration;
  p->format = format;
  if (p_name) std::snprintf(p->name, sizeof(p->name), "%s", p_name);
  if (p_addr) bdcpy(p->bd_addr, p_addr);
  bta_sys_sendmsg(p);
  return BTA_BUSAPP_OK;
}

}  // namespace

// ---------------------------------------------------------------- recognition
uint32_t bta_busapp_calculate_hash(uint32_t initval, const uint8_t* k, uint32_t length) {
  // lookup2 (Bob Jenkins, 1996): the published mix.
  uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = initval;
  // Works on a, b and c by reference, so each call mixes the running values. Both devices must
  // compute the same hash, so neither the order nor the shift counts may change.
  auto mix = [&]() {
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
  };
  // Puts the word together byte by byte, which makes the result independent of the processor's
  // byte order and of the alignment of the input.
  auto le = [](const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; };
  uint32_t len = length;
  while (len >= 12) {
    a += le(k);
    b += le(k + 4);
    c += le(k + 8);
    mix();
    k += 12;
    len -= 12;
  }
  // The full length goes in, not the rest that is left in len.
  c += length;
  // The cases fall through on purpose and add the bytes that are left over. An input of 22 bytes
  // takes one round of 12 above and enters here at case 10, adding k[9] down to k[0].
  switch (len) {  // the lowest byte of c is the length's
    case 11: c += uint32_t(k[10]) << 24; [[fallthrough]];
    case 10: c += uint32_t(k[9]) << 16; [[fallthrough]];
    case 9: c += uint32_t(k[8]) << 8; [[fallthrough]];
    case 8: b += uint32_t(k[7]) << 24; [[fallthrough]];
    case 7: b += uint32_t(k[6]) << 16; [[fallthrough]];
    case 6: b += uint32_t(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += uint32_t(k[3]) << 24; [[fallthrough]];
    case 3: a += uint32_t(k[2]) << 16; [[fallthrough]];
    case 2: a += uint32_t(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    default: break;
  }
  mix();
  return c;
}

uint32_t bta_busapp_hash_seed() {
  char v[PROPERTY_VALUE_MAX];
  property_get("service.tzel.bt.busapp_hash_seed", v, "");
  char* end = nullptr;
  const unsigned long s = std::strtoul(v, &end, 16);
  // The seed is taken only if the whole property is a hexadecimal number: "12ab" gives 0x12AB,
  // while "12xy" or an unset property gives the default. Devices with different seeds do not
  // recognise each other.
  return (v[0] != '\0' && end != nullptr && *end == '\0') ? static_cast<uint32_t>(s) : kDefaultSeed;
}

// Each byte of the name is widened to two, low byte first, before hashing: "AB" is hashed as 41 00
// 42 00 with length 4. Two devices recognise each other when name and seed agree. A null name
// gives the seed itself.
uint32_t bta_busapp_get_hash(const char* p_name) {
  const uint32_t seed = bta_busapp_hash_seed();
  if (p_name == nullptr) return seed;
  uint8_t wide[2 * BTA_BUSAPP_APP_NAME_LEN];
  uint32_t n = 0;
  for (; n < BTA_BUSAPP_APP_NAME_LEN && p_name[n]; ++n) {
    wide[2 * n] = static_cast<uint8_t>(p_name[n]);
    wide[2 * n + 1] = 0;
  }
  return bta_busapp_calculate_hash(seed, wide, 2 * n);
}

bool bta_busapp_search_tzel_aware(const uint8_t* p_data, uint8_t len, uint32_t hash, uint16_t company_id) {
  // The shortest data that can hold a hash is 8 bytes: company (2), record type (1), record length
  // (1) and hash (4).
  if (p_data == nullptr || len <= 7) return false;
  zml::ByteReader r(p_data, len);
  if (r.le16() != company_id) return false;
  while (r.remaining() >= 2) {
    const uint8_t type = r.u8();
    const uint8_t rlen = r.u8();
    if (rlen > r.remaining()) break;  // a record that does not fit ends the walk
    // For 0x5EED7A55 the matching record is 00 04 55 7A ED 5E. A hash of another application does
    // not end the walk, as a further record may still match.
    if (type == EIR_REC_HASH && rlen == 4) {
      const uint32_t h = r.le32();
      if (h == hash) {
        APPL_TRACE_DEBUG("bta_busapp_search_tzel_aware(): Found hash:0x%08X", h);
        return true;
      }
    } else {
      r.skip(rlen);
    }
  }
  return false;
}

// Writes type, total length, hash record and, if there is data, the application record. p_out must
// have room for kMsgMax bytes. Numbers go out high byte first, unlike the hash in the advertised
// data.
uint16_t bta_busapp_build_msg(uint8_t type, uint32_t hash, const uint8_t* p_app, uint16_t app_len, uint8_t* p_out) {
  if (app_len > BTA_BUSAPP_APP_DATA_LEN) app_len = BTA_BUSAPP_APP_DATA_LEN;
  zml::ByteWriter w(p_out, kMsgMax);
  w.u8(type);
  // The total counts what follows it: 7 for the hash record alone, and 3 more for the header of
  // the data record. With 5 bytes of data it is 15, and the message has 18 bytes.
  w.be16(static_cast<uint16_t>(app_len ? 10 + app_len : 7));
  w.u8(REC_HASH);
  w.be16(4);
  w.be32(hash);
  if (app_len) {
    w.u8(REC_APP);
    w.be16(app_len);
    w.bytes(p_app, app_len);
  }
  return static_cast<uint16_t>(w.written());
}

// On return *p_app points into p_msg or is null, so it is valid only as long as the message
// buffer. The result speaks for the hash alone; a missing data record does not make the message
// invalid.
bool bta_busapp_parse_msg(const uint8_t* p_msg, uint16_t len, uint8_t type, uint32_t hash, const uint8_t** p_app,
                          uint16_t* p_app_len) {
  *p_app = nullptr;
  *p_app_len = 0;
  // The fixed part is 10 bytes, so the reads up to the hash need no further checks.
  if (len < 10) return false;
  zml::ByteReader r(p_msg, len);
  if (r.u8() != type) return false;
  const uint16_t total = r.be16();
  const uint8_t rec = r.u8();
  const uint16_t rlen = r.be16();
  const uint32_t h = r.be32();
  const bool ok = rec == REC_HASH && rlen == 4 && h == hash;
  // A total above 10 means at least one byte of data behind the 3-byte record header. The check on
  // the remaining bytes comes before the read of the record type, as that read moves the cursor.
  if (total > 10 && r.remaining() >= 3 && r.u8() == REC_APP) {
    // The data is cut to what was read (and to 64 bytes), whatever its
    // length field says.
    uint16_t n = r.be16();
    if (n > r.remaining()) n = static_cast<uint16_t>(r.remaining());
    if (n > BTA_BUSAPP_APP_DATA_LEN) n = BTA_BUSAPP_APP_DATA_LEN;
    *p_app = r.cursor();
    *p_app_len = n;
  }
  return ok;
}

// ---------------------------------------------------------------- API
uint8_t BTA_BusAppRegister(uint8_t app_id, tBTA_BUSAPP_CBACK p_cback, const char* p_name, const char* p_folder,
                           uint8_t sec_mask) {
  APPL_TRACE_EVENT("BTA_BusAppRegister(app_id %d, name %s, folder %s)", app_id, p_name ? p_name : "",
                   p_folder ? p_folder : "");
  // There is a single control block, so a second user is refused until the first has deregistered.
  // The checks and the allocation come before the block is touched, so a failure leaves it
  // unchanged.
  if (cb().state != UNREGISTERED) {
    APPL_TRACE_ERROR("BTA_BusAppRegister(): No availble resource");
    return BTA_BUSAPP_FAIL;
  }
  if (p_cback == nullptr) {
    APPL_TRACE_ERROR("BTA_BusAppRegister(): callback must be provided");
    return BTA_BUSAPP_FAIL;
  }
  const size_t flen = p_folder ? std::strlen(p_folder) : 0;
  // Allocated even without a folder, as one byte for the empty string.
  auto* p_buf = static_cast<char*>(GKI_getbuf(static_cast<uint32_t>(flen + 1)));
  if (p_buf == nullptr) {
    APPL_TRACE_ERROR("BTA_BusAppRegister(): out of resource");
    return BTA_BUSAPP_NO_RESOURCE;
  }
  std::memcpy(p_buf, p_folder ? p_folder : "", flen + 1);
  // A folder given with a trailing '/' gets none doubled in the paths.
  if (flen > 1 && p_buf[flen - 1] == '/') p_buf[flen - 1] = 0;
  GKI_sched_lock();
  bta_sys_register(BTA_ID_BUSAPP, &bta_busapp_reg);
  GKI_sched_unlock();
  tBUSAPP_CB& c = cb();
  std::memset(&c, 0, sizeof(c));
  c.state = REGISTERED;
  // Set explicitly, because the zeros left by the memset are not the mark for a channel that does
  // not exist.
  c.acceptor = c.initiator = GAP_INVALID_HANDLE;
  c.p_folder = p_buf;
  c.sec_mask = sec_mask;
  c.app_id = app_id;
  c.p_cback = p_cback;
  std::snprintf(c.app_name, sizeof(c.app_name), "%.64s", p_name ? p_name : "");
  // Hashed from the stored copy, which is cut to 64 characters, so longer names that agree in
  // those give the same hash.
  c.hash = bta_busapp_get_hash(c.app_name);
  return BTA_BUSAPP_OK;
}

uint8_t BTA_BusAppSetAppInfo(uint8_t app_id, const uint8_t* p_data, uint16_t len) {
  if (len > BTA_BUSAPP_APP_DATA_LEN) {
    APPL_TRACE_ERROR("BTA_BusAppSetAppInfo(): too many app data");
    return BTA_BUSAPP_FAIL;
  }
  if (cb().state == UNREGISTERED || app_id != cb().app_id) {
    APPL_TRACE_ERROR("BTA_BusAppSetAppInfo(): app_id(%d) is not registered", app_id);
    return BTA_BUSAPP_FAIL;
  }
  // The stack task may be building a message from this data, so bytes and length are changed
  // together with interrupts off. A null p_data clears the data.
  GKI_disable();
  if (len && p_data) std::memcpy(cb().app_data, p_data, len);
  cb().app_data_len = p_data ? len : 0;
  GKI_enable();
  return BTA_BUSAPP_OK;
}

// Accepted in every registered state. With push links open or coming up, the registration ends
// only after they have closed.
uint8_t BTA_BusAppDeregister(uint8_t app_id) { return post_api("BTA_BusAppDeregister", app_id, BTA_BUSAPP_API_DEREG_EVT); }
uint8_t BTA_BusAppActiveConnect(uint8_t app_id, uint16_t duration_s) {
  return post_api("BTA_BusAppActiveConnect", app_id, BTA_BUSAPP_API_ACTIVE_CONNECT_EVT, duration_s);
}
// Has an effect only after a successful hash exchange, in W4_CONN or CONNECTED; an active search
// or a listening server is not ended by it.
uint8_t BTA_BusAppDisconnect(uint8_t app_id) {
  return post_api("BTA_BusAppDisconnect", app_id, BTA_BUSAPP_API_DISCONNECT_EVT);
}
// Handled in CONNECTED only. The name is copied into the message, so the caller's string need not
// outlive the call.
uint8_t BTA_BusAppSendObject(uint8_t app_id, uint8_t format, const char* p_name) {
  return post_api("BTA_BusAppSendObject", app_id, BTA_BUSAPP_API_SEND_OBJ_EVT, 0, format, p_name);
}
uint8_t BTA_BusAppEnableServer(uint8_t app_id) {
  return post_api("BTA_BusAppEnableServer", app_id, BTA_BUSAPP_API_ENABLE_SERVER_EVT);
}
// Handled only while listening; once a peer has opened its channel, the request is traced and
// ignored.
uint8_t BTA_BusAppDisableServer(uint8_t app_id) {
  return post_api("BTA_BusAppDisableServer", app_id, BTA_BUSAPP_API_DISABLE_SERVER_EVT);
}
uint8_t BTA_BusAppFindDevices(uint8_t app_id, uint16_t duration_s) {
  return post_api("BTA_BusAppFindDevices", app_id, BTA_BUSAPP_API_FIND_DEVICES_EVT, duration_s);
}
// Works from REGISTERED or during a search, which it ends. The address is copied into the message.
uint8_t BTA_BusAppConnect(uint8_t app_id, const BD_ADDR bd_addr) {
  return post_api("BTA_BusAppConnect", app_id, BTA_BUSAPP_API_CONNECT_EVT, 0, 0, nullptr, bd_addr);
}
