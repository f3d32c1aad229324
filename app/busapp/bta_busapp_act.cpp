// The push-to-share engine's actions: the callbacks it installs in the
// object-push client and server, taking them over and giving them back
// (restore, on every way out), the EIR feature record, the "BUS" channels,
// the search and the hash exchange on them, and the steps several states
// share. Stack task only.
#include <cstdio>
#include <cstring>

#include "app/busapp/bta_busapp_int.h"
#include "app/dm/bta_dm_api.h"
#include "kernel/gki.h"
#include "kernel/log_text.h"
#include "main/trace.h"
#include "main/zml_cfg.h"
#include "stack/btm/btm_inq.h"

namespace {

tBTA_BUSAPP_CB& cb() { return bta_busapp_cb; }

// Carries a bare event from a callback to the engine as a message of its own, so the state machine
// handles it later instead of inside the callback. The buffer passes to bta_sys_sendmsg and is not
// freed here. If no buffer is available the event is dropped silently.
void post(uint16_t event) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->event = event;
  bta_sys_sendmsg(p);
}

// ---------------------------------------------------------------- timer
void bta_busapp_timer_cback(timer_list_ent* p_tle) { post(static_cast<uint16_t>(p_tle->param)); }

// ---------------------------------------------------------------- object-push callbacks
void bta_busapp_opc_cback(uint8_t event, tBTA_OPC* p_data) {
  switch (event) {
    case BTA_OPC_ENABLE_EVT:
      cb().opc_use = BUSAPP_USE_ENABLED;
      post(BTA_BUSAPP_SM_OP_ENABLED_EVT);
      break;
    case BTA_OPC_OPEN_EVT:
      cb().opc_use = BUSAPP_USE_CONNECTED;
      post(BTA_BUSAPP_SM_OP_CONNECTED_EVT);
      break;
    case BTA_OPC_CLOSE_EVT:
      cb().opc_use = BUSAPP_USE_ENABLED;
      post(BTA_BUSAPP_SM_OP_CLOSED_EVT);
      break;
    case BTA_OPC_PROGRESS_EVT: {
      tBTA_BUSAPP d;
      d.prog = {p_data->prog.obj_size, p_data->prog.bytes, p_data->prog.operation};
      bta_busapp_report(BTA_BUSAPP_TX_PROGRESS_EVT, &d);
      break;
    }
    case BTA_OPC_PUSHED_EVT: {
      tBTA_BUSAPP d;
      std::memset(&d, 0, sizeof(d));
      const char* n = p_data->object.p_name ? p_data->object.p_name : "";
      // The application gets the last path component: "/data/out/photo.jpg" is reported as
      // "photo.jpg", and a name without a slash is passed whole. A missing name becomes an empty
      // string, and snprintf cuts one that is too long.
      const char* s = std::strrchr(n, '/');
      std::snprintf(d.obj.name, sizeof(d.obj.name), "%s", s ? s + 1 : n);
      d.obj.status = p_data->object.status;
      if (d.obj.status == BTA_OPC_OK)
        APPL_TRACE_EVENT("BTA BUSAPP Client: Object Sent [name %s]", zml::LogText<sizeof(d.obj.name)>(d.obj.name).c_str());
      else if (d.obj.status == BTA_OPC_NO_PERMISSION)
        APPL_TRACE_EVENT("BTA BUSAPP Client: Object Not Sent [No Permission]");
      else
        APPL_TRACE_EVENT("BTA BUSAPP Client: Object Not Sent [Failed]");
      bta_busapp_report(BTA_BUSAPP_OBJ_SENT_EVT, &d);
      break;
    }
    default: APPL_TRACE_WARNING("bta_busapp_opc_cback(): Unknown event = %d", event); break;
  }
}

// Server counterpart of the client callback. It posts the same three OP events as the client, so
// the event alone does not tell which side changed; opc_use and ops_use do.
void bta_busapp_ops_cback(uint8_t event, tBTA_OPS* p_data) {
  switch (event) {
    case BTA_OPS_ENABLE_EVT:
      cb().ops_use = BUSAPP_USE_ENABLED;
      post(BTA_BUSAPP_SM_OP_ENABLED_EVT);
      break;
    case BTA_OPS_OPEN_EVT:
      cb().ops_use = BUSAPP_USE_CONNECTED;
      post(BTA_BUSAPP_SM_OP_CONNECTED_EVT);
      break;
    case BTA_OPS_CLOSE_EVT:
      cb().ops_use = BUSAPP_USE_ENABLED;
      post(BTA_BUSAPP_SM_OP_CLOSED_EVT);
      break;
    case BTA_OPS_PROGRESS_EVT: {
      tBTA_BUSAPP d;
      d.prog = {p_data->prog.obj_size, p_data->prog.bytes, p_data->prog.operation};
      bta_busapp_report(BTA_BUSAPP_RX_PROGRESS_EVT, &d);
      break;
    }
    case BTA_OPS_OBJECT_EVT: {
      tBTA_BUSAPP d;
      std::memset(&d, 0, sizeof(d));
      std::snprintf(d.obj.name, sizeof(d.obj.name), "%s", p_data->object.p_name ? p_data->object.p_name : "");
      APPL_TRACE_EVENT("BTA BUSAPP Server received: Name [%s]", zml::LogText<sizeof(d.obj.name)>(d.obj.name).c_str());
      bta_busapp_report(BTA_BUSAPP_OBJ_RCVD_EVT, &d);
      break;
    }
    case BTA_OPS_ACCESS_EVT: {
      const tBTA_OPS_ACCESS& a = p_data->access;
      // Only the peer the engine paired with may push; pulls are refused.
      const bool peer_ok = (cb().state == BTA_BUSAPP_W4_CONN_ST || cb().state == BTA_BUSAPP_CONNECTED_ST) &&
                           bdcmp(a.bd_addr, cb().peer_addr) == 0;
      // A null result means the offered name can't be used, and the push is refused below. The
      // path must be built from this result, not from a.p_name, which comes from the remote
      // device.
      const char* p_safe = bta_op_safe_name(a.p_name);
      // Each branch of this case answers the request exactly once: forbid here, not supported when
      // no buffer can be had, allow with the full path otherwise. A null p_folder, as left by
      // bta_busapp_close, also means refusal.
      if (a.oper != BTA_OP_OPER_PUSH || !peer_ok || p_safe == nullptr || cb().p_folder == nullptr) {
        if (!peer_ok) APPL_TRACE_WARNING("bta_busapp_ops_cback(): push from a device that is not the peer refused");
        BTA_OpsAccessRsp(a.oper, BTA_OP_ACCESS_FORBID, a.p_name);
        break;
      }
      auto* p_path = static_cast<char*>(GKI_getbuf(BTA_BUSAPP_FILE_NAME_LEN + 300));
      if (p_path == nullptr) {
        BTA_OpsAccessRsp(a.oper, BTA_OP_ACCESS_NONSUP, a.p_name);
        break;
      }
      // The peer's file lands directly in the application's folder: folder "/data/in" and name
      // "a.jpg" give "/data/in/a.jpg". The size passed here must match the allocation above.
      std::snprintf(p_path, BTA_BUSAPP_FILE_NAME_LEN + 300, "%s/%s", cb().p_folder, p_safe);
      BTA_OpsAccessRsp(a.oper, BTA_OP_ACCESS_ALLOW, p_path);
      GKI_freebuf(p_path);
      break;
    }
    default: APPL_TRACE_WARNING("bta_busapp_ops_cback(): Unknown event = %d", event); break;
  }
}

// ---------------------------------------------------------------- EIR record and channels
void close_channels() {
  tBTA_BUSAPP_CB& c = cb();
  if (c.acceptor != GAP_INVALID_HANDLE) GAP_ConnClose(c.acceptor);
  if (c.initiator != GAP_INVALID_HANDLE) GAP_ConnClose(c.initiator);
  c.acceptor = c.initiator = GAP_INVALID_HANDLE;
}

// The hash bytes as last advertised, least significant first. They are kept outside the functions
// because removing the record takes the same four bytes as adding it.
uint8_t hash_le[4];
// BUSAPP_F_EIR is set only after a successful add, so a record that was never added is not
// removed, and calling this twice is harmless.
void eir_withdraw() {
  if (cb().flags & BUSAPP_F_EIR) bta_dm_eir_remove_tzel_spec(BUSAPP_EIR_REC_HASH, 4, hash_le);
  cb().flags &= static_cast<uint8_t>(~BUSAPP_F_EIR);
}

// ---------------------------------------------------------------- recognition glue
void bta_busapp_gap_conn_cback(uint16_t handle, uint16_t event) {
  // The explicit test for the invalid handle is needed because an unused acceptor or initiator
  // holds that very value and would otherwise match.
  if (handle == GAP_INVALID_HANDLE || (handle != cb().acceptor && handle != cb().initiator)) {
    APPL_TRACE_API("bta_busapp_gap_conn_cback(): GAP handle not recognized (or unused) [0x%04x]", handle);
    return;
  }
  // Handle and event travel together, since the state machine must know which of the two channels
  // the event belongs to.
  auto* p = static_cast<tBTA_BUSAPP_GAP_MSG*>(GKI_getbuf(sizeof(tBTA_BUSAPP_GAP_MSG)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_BUSAPP_SM_GAP_EVT;
  p->handle = handle;
  p->event = event;
  bta_sys_sendmsg(p);
}

// Turns inquiry results into engine messages. Devices without EIR data, without a manufacturer
// record, or whose record does not pass the check against our hash and company id are skipped
// without a message.
void bta_busapp_search_cback(uint8_t event, tBTA_DM_SEARCH* p_data) {
  if (event == BTA_DM_INQ_RES_EVT) {
    const tBTA_DM_INQ_RES& r = p_data->inq_res;
    if (r.p_eir == nullptr) return;
    uint8_t len = 0;
    const uint8_t* p_mfr = BTA_CheckEirData(r.p_eir, 0xFF, &len);
    if (p_mfr == nullptr || !bta_busapp_search_tzel_aware(p_mfr, len, cb().hash, zml_cfg_get_company_id())) return;
    APPL_TRACE_DEBUG("Found BUSAPP");
    auto* p = static_cast<tBTA_BUSAPP_FOUND_MSG*>(GKI_getbuf(sizeof(tBTA_BUSAPP_FOUND_MSG)));
    if (p == nullptr) return;
    std::memset(p, 0, sizeof(*p));
    p->hdr.event = BTA_BUSAPP_SM_FOUND_EVT;
    bdcpy(p->bd_addr, r.bd_addr);
    p->rssi = r.rssi;
    uint8_t nlen = 0;
    // The complete local name (0x09) is preferred, with the shortened one (0x08) as fallback. EIR
    // names carry no terminator, so the earlier memset has to supply it. With neither present the
    // name stays empty, and the device is still reported.
    const uint8_t* p_name = BTA_CheckEirData(r.p_eir, 0x09, &nlen);
    if (p_name == nullptr) p_name = BTA_CheckEirData(r.p_eir, 0x08, &nlen);
    if (p_name != nullptr) std::memcpy(p->name, p_name, nlen > 247 ? 247 : nlen);
    bta_sys_sendmsg(p);
  } else if (event == BTA_DM_INQ_CMPL_EVT) {
    post(BTA_BUSAPP_SM_SEARCH_CMPL_EVT);
  }
}

// Completes the lookup begun in bta_busapp_get_rem_bd_addr_and_name. The name is cleared first, so
// a failed request leaves it empty, and the copy is capped at 247 bytes.
void bta_busapp_gap_name_cback(uint16_t, void* p_data) {
  auto* p = static_cast<tBTM_REMOTE_DEV_NAME*>(p_data);
  std::memset(cb().peer_name, 0, sizeof(cb().peer_name));
  if (p != nullptr && p->status == 0) std::memcpy(cb().peer_name, p->remote_bd_name, p->length > 247 ? 247 : p->length);
}

}  // namespace

// ---------------------------------------------------------------- callback
void bta_busapp_report(uint8_t event, tBTA_BUSAPP* p) {
  if (cb().p_cback) cb().p_cback(event, p);
}

// ---------------------------------------------------------------- timer
void bta_busapp_start_timer(uint16_t event, int32_t ms) {
  bta_sys_stop_timer(&cb().timer);
  cb().timer.p_cback = bta_busapp_timer_cback;
  cb().timer.param = event;
  bta_sys_start_timer(&cb().timer, 0, ms);
}
// p_what is used for the log alone; null stops the timer without a trace line.
void bta_busapp_stop_timer(const char* p_what) {
  if (cb().timer.in_use) {
    if (p_what) APPL_TRACE_EVENT("Cancel timer for %s", p_what);
    bta_sys_stop_timer(&cb().timer);
  }
}

// ---------------------------------------------------------------- takeover and restore
bool bta_busapp_enable_opc() {
  tBTA_BUSAPP_CB& c = cb();
  if (bta_opc_is_idle_state()) {
    bta_opc_get_config(&c.opc_cfg);
    c.flags |= BUSAPP_F_OPC_SAVED;
    bta_opc_internal_disable();
    bta_opc_internal_enable(c.sec_mask, 0, bta_busapp_opc_cback, 0, c.app_id, false);
  } else {
    BTA_OpcEnable(c.sec_mask, bta_busapp_opc_cback, 0, 0, c.app_id);
  }
  return true;
}

// A listening server is saved and disabled first, which should leave it idle; one that is idle
// already is used directly. In any other state the takeover fails and the caller gets false.
bool bta_busapp_enable_ops() {
  tBTA_BUSAPP_CB& c = cb();
  if (bta_ops_is_listen_state()) {
    bta_ops_get_config(&c.ops_cfg);
    c.flags |= BUSAPP_F_OPS_SAVED;
    bta_ops_internal_disable();
  }
  if (!bta_ops_is_idle_state()) {
    APPL_TRACE_ERROR("Enable OPS failed");
    return false;
  }
  bta_ops_internal_enable(c.sec_mask, BTA_OP_ANY_MASK, c.app_name, bta_busapp_ops_cback, 0, c.app_id, false);
  return true;
}

// Splits the hash into bytes, lowest first: 0x12345678 becomes 78 56 34 12. An explicit split
// keeps the advertised order independent of the processor. With the record already present nothing
// is added again.
void bta_busapp_eir_advertise() {
  const uint32_t h = cb().hash;
  hash_le[0] = static_cast<uint8_t>(h);
  hash_le[1] = static_cast<uint8_t>(h >> 8);
  hash_le[2] = static_cast<uint8_t>(h >> 16);
  hash_le[3] = static_cast<uint8_t>(h >> 24);
  if (!(cb().flags & BUSAPP_F_EIR) && bta_dm_eir_add_tzel_spec(BUSAPP_EIR_REC_HASH, 4, hash_le))
    cb().flags |= BUSAPP_F_EIR;
}

// Undoes the takeover and all that hangs on it: profile callbacks, EIR record, channels, timer,
// search and pairing override. It leaves the state alone, so the caller must set it, and it keeps
// p_folder, which bta_busapp_close frees. A second call finds uses, handles and flags already
// cleared and skips those steps.
void bta_busapp_restore() {
  tBTA_BUSAPP_CB& c = cb();
  if (c.opc_use != BUSAPP_USE_NONE) {
    if (bta_opc_is_idle_state()) {
      // The saved flag decides between two ways out: give the client back to its former owner with
      // the old configuration, or shut down a client the engine enabled itself.
      if (c.flags & BUSAPP_F_OPC_SAVED) {
        bta_opc_internal_disable();
        bta_opc_internal_enable(c.opc_cfg.sec_mask, c.opc_cfg.single_op, c.opc_cfg.p_cback, c.opc_cfg.srm,
                                c.opc_cfg.app_id, true);
        c.flags &= static_cast<uint8_t>(~BUSAPP_F_OPC_SAVED);
      } else {
        BTA_OpcDisable();
      }
    } else {
      APPL_TRACE_WARNING("bta_busapp_restore_opc() OPC is not idle state");
    }
  }
  if (c.ops_use != BUSAPP_USE_NONE) {
    if (bta_ops_is_listen_state()) {
      bta_ops_internal_disable();
      // The engine's server is disabled in either case; only a saved configuration brings the
      // former one back.
      if (c.flags & BUSAPP_F_OPS_SAVED) {
        bta_ops_internal_enable(c.ops_cfg.sec_mask, c.ops_cfg.formats, c.ops_cfg.service_name, c.ops_cfg.p_cback,
                                c.ops_cfg.srm, c.ops_cfg.app_id, true);
        c.flags &= static_cast<uint8_t>(~BUSAPP_F_OPS_SAVED);
      }
    } else {
      APPL_TRACE_WARNING("bta_busapp_restore_ops() OPS is not listen state");
    }
  }
  c.opc_use = c.ops_use = BUSAPP_USE_NONE;
  eir_withdraw();
  close_channels();
  bta_busapp_stop_timer(nullptr);
  if (c.flags & BUSAPP_F_INQ) BTA_DmSearchCancel();
  c.flags &= static_cast<uint8_t>(~(BUSAPP_F_INQ | BUSAPP_F_HASH_SENT | BUSAPP_F_HASH_OK));
  // The override is the pairing's with this peer only, and ends here.
  bta_dm_reset_just_works();
}

// The application hears of the error before the restore, so its callback runs while the takeover
// is still in place. The state is not changed here; bta_busapp_race, for example, sets it right
// after the call.
void bta_busapp_process_internal_error() {
  tBTA_BUSAPP d;
  d.reason = BTA_BUSAPP_ERR_INTERNAL;
  bta_busapp_report(BTA_BUSAPP_ERROR_EVT, &d);
  bta_busapp_restore();
}

// Final teardown for deregistration. Clearing the pointer prevents a second free and makes the
// access handler refuse later pushes.
void bta_busapp_close() {
  bta_busapp_restore();
  if (cb().p_folder) GKI_freebuf(cb().p_folder);
  cb().p_folder = nullptr;
}

// ---------------------------------------------------------------- recognition glue
uint16_t bta_busapp_gap_open(bool server, const BD_ADDR peer) {
  l2c_cfg_info cfg{};
  const uint16_t h = GAP_ConnOpen("BUS", BTA_BUSAPP_SEC_SERVICE_ID, server ? TRUE : FALSE, server ? nullptr : peer,
                                  BTA_BUSAPP_PSM, &cfg, 0, 0, bta_busapp_gap_conn_cback);
  if (h == GAP_INVALID_HANDLE) APPL_TRACE_ERROR("GAP_ConnOpen failed");
  return h;
}

void bta_busapp_start_search() {
  tBTA_DM_INQ inq{};
  inq.mode = 0;
  // Inquiry length counts in units of 1.28 s, so seconds are multiplied by 100/128 and rounded
  // down: 10 gives 7 units, or 8.96 s.
  inq.duration = static_cast<uint8_t>(cb().duration * 100 / 128);
  inq.max_resps = 0;
  inq.report_dup = 1;
  BTA_DmSearch(&inq, 0, bta_busapp_search_cback);
  cb().flags |= BUSAPP_F_INQ;
}

// Fills in peer_addr and peer_name for a channel opened from the other side. Without an address
// both are cleared, so no earlier peer lingers.
void bta_busapp_get_rem_bd_addr_and_name(uint16_t handle) {
  tBTA_BUSAPP_CB& c = cb();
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

bool bta_busapp_send_find_and_connect_msg(uint16_t handle, uint8_t type) {
  uint8_t msg[BUSAPP_MSG_MAX];
  const uint16_t n = bta_busapp_build_msg(type, cb().hash, cb().app_data, cb().app_data_len, msg);
  uint16_t written = 0;
  if (GAP_ConnWriteData(handle, msg, n, &written) != GAP_SUCCESS) {
    APPL_TRACE_ERROR("GAP_ConnWriteData failed");
    return false;
  }
  return true;
}

// Returns whether the peer's message has the expected type and our hash, as judged by the parser.
// Application data is delivered before the caller acts on that result, whenever the parser yields
// some.
bool bta_busapp_process_find_and_connect_msg(uint16_t handle, uint8_t type) {
  uint8_t msg[BUSAPP_MSG_MAX];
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
    bta_busapp_report(BTA_BUSAPP_APP_DATA_EVT, &d);
  }
  return ok;
}

// ---------------------------------------------------------------- steps several states share
void bta_busapp_reset_exchange_flags() {
  cb().flags &= static_cast<uint8_t>(~(BUSAPP_F_HASH_SENT | BUSAPP_F_HASH_OK));
}

void bta_busapp_conn_report(uint8_t event) {
  tBTA_BUSAPP d;
  std::memset(&d, 0, sizeof(d));
  std::snprintf(d.conn.name, sizeof(d.conn.name), "%.247s", cb().peer_name);
  bdcpy(d.conn.bd_addr, cb().peer_addr);
  bta_busapp_report(event, &d);
}

// Acts only on an enabled client. Moving to CONNECTING before the call keeps a repeated request
// from starting a second connection.
void bta_busapp_connect_client_to_peer() {
  if (cb().opc_use == BUSAPP_USE_ENABLED) {
    cb().opc_use = BUSAPP_USE_CONNECTING;
    bta_opc_internal_connect(cb().peer_addr);
  }
}

// Unlike bta_busapp_process_internal_error, this also sets the state, returning to registered so
// that a new attempt can begin.
void bta_busapp_exchange_failed() {
  tBTA_BUSAPP d;
  d.reason = BTA_BUSAPP_ERR_HASH;
  bta_busapp_report(BTA_BUSAPP_ERROR_EVT, &d);
  bta_busapp_restore();
  cb().state = BTA_BUSAPP_REGISTERED_ST;
}

// The peer has reached our acceptor, so searching and advertising stop. The address must be
// fetched before the report, which reads it from the control block. The exchange flags are cleared
// so that nothing from an earlier exchange counts in this one.
void bta_busapp_server_channel_opened() {
  tBTA_BUSAPP_CB& c = cb();
  APPL_TRACE_EVENT("BUS acceptor connected and waiting for hash data");
  if (c.flags & BUSAPP_F_INQ) {
    BTA_DmSearchCancel();
    c.flags &= static_cast<uint8_t>(~BUSAPP_F_INQ);
  }
  eir_withdraw();
  bta_busapp_get_rem_bd_addr_and_name(c.acceptor);
  bta_busapp_conn_report(BTA_BUSAPP_CONNECTING_EVT);
  bta_dm_reset_just_works();
  bta_busapp_reset_exchange_flags();
  c.state = BTA_BUSAPP_EXCHANGING_HASH_ST;
}

// Drops a server connection that is not wanted in the present state. The use returns to ENABLED
// when the close event reaches bta_busapp_ops_cback.
void bta_busapp_close_unexpected_server() {
  if (cb().ops_use == BUSAPP_USE_CONNECTED) {
    cb().ops_use = BUSAPP_USE_CLOSING;
    BTA_OpsClose();
  }
}

// With no connection up or being set up, the end is reached at once: unregistered if
// deregistration is pending, otherwise a disconnect report and back to registered. With one open,
// this only starts the close, and the teardown is left to the later close events.
void bta_busapp_do_disconnect_w4() {
  tBTA_BUSAPP_CB& c = cb();
  if (!bta_busapp_connecting_or_connected(c.opc_use) && !bta_busapp_connecting_or_connected(c.ops_use)) {
    if (c.flags & BUSAPP_F_DEREG) {
      bta_busapp_close();
      c.state = BTA_BUSAPP_UNREGISTERED_ST;
    } else {
      bta_busapp_report(BTA_BUSAPP_DISCONNECTED_EVT);
      bta_busapp_restore();
      c.state = BTA_BUSAPP_REGISTERED_ST;
    }
    return;
  }
  if (bta_busapp_connecting_or_connected(c.opc_use)) {
    c.opc_use = BUSAPP_USE_CLOSING;
    BTA_OpcClose();
  }
  if (bta_busapp_connecting_or_connected(c.ops_use)) {
    c.ops_use = BUSAPP_USE_CLOSING;
    BTA_OpsClose();
  }
}

// Both devices may find each other at the same time, so they need a rule for who opens the
// channel. Search and advertising stop first, as the peer is now chosen.
void bta_busapp_race(const tBTA_BUSAPP_FOUND_MSG* f) {
  tBTA_BUSAPP_CB& c = cb();
  if (c.flags & BUSAPP_F_INQ) {
    BTA_DmSearchCancel();
    c.flags &= static_cast<uint8_t>(~BUSAPP_F_INQ);
  }
  eir_withdraw();
  bdcpy(c.peer_addr, f->bd_addr);
  std::snprintf(c.peer_name, sizeof(c.peer_name), "%.247s", f->name);
  // This peer's pairing (whichever side opens the channel) may go by just works.
  bta_dm_set_just_works(c.peer_addr);
  BD_ADDR local;
  std::memset(local, 0, sizeof(local));
  BTM_GetLocalDeviceAddr(local);
  // The larger address connects. Both sides compare the same two addresses from opposite ends, so
  // exactly one wins: 00:1A:... against 00:1B:... is decided at the second byte, and the 1A side
  // waits.
  if (std::memcmp(local, c.peer_addr, BD_ADDR_LEN) > 0) {
    APPL_TRACE_EVENT("This side wins race, connect to peer");
    c.initiator = bta_busapp_gap_open(false, c.peer_addr);
    // The winner no longer needs its acceptor, because the channel now runs over the initiator.
    if (c.acceptor != GAP_INVALID_HANDLE) GAP_ConnClose(c.acceptor);
    c.acceptor = GAP_INVALID_HANDLE;
    if (c.initiator == GAP_INVALID_HANDLE) {
      bta_busapp_process_internal_error();
      c.state = BTA_BUSAPP_REGISTERED_ST;
      return;
    }
    bta_busapp_conn_report(BTA_BUSAPP_CONNECTING_EVT);
  } else {
    APPL_TRACE_EVENT("Peer side wins race, start timer");
    // The losing side keeps its acceptor open and waits. The timer bounds that wait, and the
    // CONNECTING report follows from bta_busapp_server_channel_opened.
    bta_busapp_start_timer(BTA_BUSAPP_SM_TOUT_HASH_EX_CONN_EVT, BUSAPP_HASH_EX_MS);
  }
  bta_busapp_reset_exchange_flags();
  c.state = BTA_BUSAPP_EXCHANGING_HASH_ST;
}

// Meant to be called again as each side closes. If the server closes while the client is
// connected, the first call sets the client to CLOSING and returns; its close event sets ENABLED,
// and the next call finishes the teardown.
void bta_busapp_both_closed_check(bool connected_state) {
  tBTA_BUSAPP_CB& c = cb();
  if (bta_busapp_connecting_or_connected(c.opc_use)) {
    c.opc_use = BUSAPP_USE_CLOSING;
    BTA_OpcClose();
  }
  // Relies on the order of the use constants: a value above ENABLED means a connection is still
  // open, being set up or closing.
  if (c.opc_use > BUSAPP_USE_ENABLED || c.ops_use > BUSAPP_USE_ENABLED) return;
  if (connected_state) bta_busapp_stop_timer("BTA_BUSAPP_SM_TOUT_DISC_OPS_EVT");
  // The disconnect report is left out only when a deregistration is pending in the connected
  // state. It precedes the teardown, which would otherwise have undone everything before the
  // application is told.
  if (!connected_state || !(c.flags & BUSAPP_F_DEREG)) bta_busapp_report(BTA_BUSAPP_DISCONNECTED_EVT);
  if (c.flags & BUSAPP_F_DEREG) {
    bta_busapp_close();
    c.state = BTA_BUSAPP_UNREGISTERED_ST;
  } else {
    bta_busapp_restore();
    c.state = BTA_BUSAPP_REGISTERED_ST;
  }
}
