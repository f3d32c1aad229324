// The audio gateway's service actions: registration, the RFCOMM servers and
// connections (as initiator after discovery, or as acceptor), the
// service-level connection, the peer's data and closing.
#include <cstring>

#include "app/ag/bta_ag_co.h"
#include "app/ag/bta_ag_int.h"
#include "app/sys/utl.h"
#include "main/trace.h"
#include "stack/btm/btm_sec.h"
#include "stack/rfcomm/port_api.h"

namespace {

// RFCOMM callbacks enter through the functions at the top, which look up the block by its handle,
// check the port against it and turn the call into a message or posted event, so the work is done
// by the actions below. Pass-through data is the exception and goes straight to the platform
// layer. The actions share the block's serv_handle, conn_handle and conn_service, and some feed a
// follow-up event to the state machine at once. An outgoing attempt closes the servers first, and
// each way out of it, failed or closed, starts them again unless the block is being freed.
constexpr uint16_t kRfcommPsm = 3;
// Both tables are indexed by conn_service, with HSP at 0 and HFP at 1, the same order that the
// service bits have once shifted down in bta_ag_start_servers.
const tBTA_AG_AT_CMD* const bta_ag_at_tbl[BTA_AG_NUM_IDX] = {bta_ag_hsp_cmd, bta_ag_hfp_cmd};
const tBTA_AG_AT_CMD_CBACK bta_ag_at_cback_tbl[BTA_AG_NUM_IDX] = {bta_ag_at_hsp_cback, bta_ag_at_hfp_cback};

// RFCOMM callbacks, one set per handle (the third serves a handle without a
// block, so its calls end at the lookup).
void mgmt_cback(uint32_t code, uint16_t port_handle, uint16_t handle) {
  APPL_TRACE_DEBUG("ag_mgmt_cback : code = %d, port_handle = %d, handle = %d", code, port_handle, handle);
  tBTA_AG_SCB* p_scb = bta_ag_scb_by_idx(handle);
  if (p_scb == nullptr) return;
  uint16_t event;
  // While conn_handle is 0, success on either server port means a peer has connected. Once it is
  // set, success counts for that port alone; an outgoing open has it filled in by
  // RFCOMM_CreateConnection.
  if (code == PORT_SUCCESS) {
    bool known = p_scb->conn_handle ? port_handle == p_scb->conn_handle
                                    : port_handle == p_scb->serv_handle[0] || port_handle == p_scb->serv_handle[1];
    if (!known) {
      APPL_TRACE_DEBUG("bta_ag_mgmt_cback: PORT_SUCCESS, ignoring handle = %d", port_handle);
      return;
    }
    // Any code other than PORT_SUCCESS on the connection's port counts as its close, whatever the
    // reason. On an accepted connection conn_handle is the server's handle, so the same test
    // covers both roles.
    event = BTA_AG_RFC_OPEN_EVT;
  } else if (port_handle == p_scb->conn_handle) {
    event = BTA_AG_RFC_CLOSE_EVT;
  } else {
    APPL_TRACE_DEBUG("ag_mgmt_cback ignoring handle:%d", port_handle);
    return;
  }
  auto* p = static_cast<tBTA_AG_RFC*>(GKI_getbuf(sizeof(tBTA_AG_RFC)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = event;
  p->hdr.layer_specific = handle;
  // bta_ag_rfc_acp_open needs the port to tell which server took the connection.
  p->port_handle = port_handle;
  bta_sys_sendmsg(p);
}

void port_cback(uint32_t, uint16_t port_handle, uint16_t handle) {
  tBTA_AG_SCB* p_scb = bta_ag_scb_by_idx(handle);
  if (p_scb == nullptr) return;
  if (port_handle != p_scb->conn_handle) {
    APPL_TRACE_DEBUG("ag_port_cback ignoring handle:%d conn_handle = %d other handle = %d", port_handle,
                     p_scb->conn_handle, handle);
    return;
  }
  // The event carries no data: the bytes stay in the port until bta_ag_rfc_data reads them.
  bta_ag_post(BTA_AG_RFC_DATA_EVT, handle);
}

// Installed by bta_ag_setup_port in pass-through mode only; the peer's bytes are handed on within
// the callback, without an event to the state machine.
int data_cback(uint16_t, void* p_data, uint16_t len, uint16_t handle) {
  bta_ag_co_tx_write(handle, static_cast<const uint8_t*>(p_data), len);
  return 0;
}

// RFCOMM passes a callback just the code and the port, so each block needs functions of its own
// with the handle built in. The tables below are indexed by handle minus 1.
void bta_ag_mgmt_cback_1(uint32_t c, uint16_t p) { mgmt_cback(c, p, 1); }
void bta_ag_mgmt_cback_2(uint32_t c, uint16_t p) { mgmt_cback(c, p, 2); }
void bta_ag_mgmt_cback_3(uint32_t c, uint16_t p) { mgmt_cback(c, p, 3); }
void bta_ag_port_cback_1(uint32_t c, uint16_t p) { port_cback(c, p, 1); }
void bta_ag_port_cback_2(uint32_t c, uint16_t p) { port_cback(c, p, 2); }
void bta_ag_port_cback_3(uint32_t c, uint16_t p) { port_cback(c, p, 3); }
int bta_ag_data_cback_1(uint16_t p, void* d, uint16_t l) { return data_cback(p, d, l, 1); }
int bta_ag_data_cback_2(uint16_t p, void* d, uint16_t l) { return data_cback(p, d, l, 2); }
int bta_ag_data_cback_3(uint16_t p, void* d, uint16_t l) { return data_cback(p, d, l, 3); }
port_callback* const bta_ag_mgmt_cback_tbl[] = {bta_ag_mgmt_cback_1, bta_ag_mgmt_cback_2, bta_ag_mgmt_cback_3};
port_callback* const bta_ag_port_cback_tbl[] = {bta_ag_port_cback_1, bta_ag_port_cback_2, bta_ag_port_cback_3};
port_data_callback* const bta_ag_data_cback_tbl[] = {bta_ag_data_cback_1, bta_ag_data_cback_2,
                                                     bta_ag_data_cback_3};

// Takes the address and service from the block, so it must run before they are cleared, as in
// bta_ag_rfc_fail.
void report_open(tBTA_AG_SCB* p_scb, uint8_t status) {
  tBTA_AG open{};
  bdcpy(open.open.bd_addr, p_scb->peer_addr);
  open.open.service_id = bta_ag_svc_id[p_scb->conn_service];
  open.open.status = status;
  bta_ag_report(p_scb, BTA_AG_OPEN_EVT, &open);
}

}  // namespace

void bta_ag_setup_port(tBTA_AG_SCB* p_scb, uint16_t handle) {
  // Handles count from 1 and the tables from 0: the block with handle 3 uses entry 2.
  const uint16_t idx = bta_ag_scb_to_idx(p_scb) - 1;
  if (bta_ag_cb.parse_mode == BTA_AG_PASS_THROUGH) PORT_SetDataCallback(handle, bta_ag_data_cback_tbl[idx]);
  PORT_SetEventMask(handle, PORT_EV_RXCHAR);
  PORT_SetEventCallback(handle, bta_ag_port_cback_tbl[idx]);
}

void bta_ag_start_servers(tBTA_AG_SCB* p_scb, uint32_t services) {
  // Brings the HSP bit down to bit 0 and HFP to bit 1. For example 0x40 >> 5 is 2, so the loop
  // skips i = 0 and starts the HFP server alone.
  services >>= BTA_HSP_SERVICE_ID;
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i, services >>= 1) {
    if (!(services & 1)) continue;
    // FALSE sets the level for the accepting side, and it is set before the server exists so that
    // it already holds for the first peer to connect.
    BTM_SetSecurityLevel(FALSE, "", bta_ag_sec_id[i], p_scb->serv_sec_mask, kRfcommPsm, BTM_SEC_PROTO_RFCOMM,
                         bta_ag_cb.profile[i].scn);
    const int rc = RFCOMM_CreateConnection(bta_ag_uuid[i], bta_ag_cb.profile[i].scn, true, BTA_AG_MTU, bd_addr_any,
                                           &p_scb->serv_handle[i], bta_ag_mgmt_cback_tbl[bta_ag_scb_to_idx(p_scb) - 1]);
    // A server that fails is only logged: the loop goes on with the other profile, and
    // bta_ag_register still reports the registration.
    if (rc == PORT_SUCCESS)
      bta_ag_setup_port(p_scb, p_scb->serv_handle[i]);
    else
      APPL_TRACE_DEBUG("bta_ag_start_servers: RFCOMM_CreateConnection returned error:%d", rc);
  }
}

void bta_ag_close_servers(tBTA_AG_SCB* p_scb, uint32_t services) {
  services >>= BTA_HSP_SERVICE_ID;
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i, services >>= 1) {
    if (!(services & 1)) continue;
    if (p_scb->serv_handle[i] != 0) RFCOMM_RemoveServer(p_scb->serv_handle[i]);
    // The zero makes a second close harmless and marks the server as one that bta_ag_rfc_close has
    // to start again.
    p_scb->serv_handle[i] = 0;
  }
}

BOOLEAN bta_ag_is_server_closed(const tBTA_AG_SCB* p_scb) {
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i)
    if (p_scb->serv_handle[i] != 0) return FALSE;
  return TRUE;
}

void bta_ag_register(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  const tBTA_AG_API_REGISTER& r = p_data->api_register;
  // The services and the mask outlive this call: servers are started again from them after each
  // failed or closed connection.
  p_scb->reg_services = r.services;
  p_scb->serv_sec_mask = r.sec_mask;
  p_scb->features = r.features;
  p_scb->app_id = r.app_id;
  bta_ag_create_records(p_scb, p_data);
  bta_ag_start_servers(p_scb, p_scb->reg_services);
  bta_ag_report(p_scb, BTA_AG_REGISTER_EVT, nullptr);
}

// Frees the block at once, so nothing may use p_scb afterwards. A block whose connection must
// close first goes through bta_ag_start_dereg instead.
void bta_ag_deregister(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  p_scb->dealloc = TRUE;
  bta_ag_del_records(p_scb, p_data);
  bta_ag_close_servers(p_scb, p_scb->reg_services);
  bta_ag_scb_dealloc(p_scb);
}

void bta_ag_start_dereg(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  // Only a mark here: bta_ag_rfc_close sees it when the connection has ended, then closes the
  // servers and frees the block.
  p_scb->dealloc = TRUE;
  bta_ag_del_records(p_scb, p_data);
}

void bta_ag_start_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  bdcpy(p_scb->peer_addr, p_data->api_open.bd_addr);
  p_scb->open_services = p_data->api_open.services;
  p_scb->cli_sec_mask = p_data->api_open.sec_mask;
  // With no server listening, no peer can connect to this block while it discovers and connects
  // itself. bta_ag_disc_fail, bta_ag_rfc_fail or bta_ag_rfc_close brings the servers back.
  bta_ag_close_servers(p_scb, p_scb->reg_services);
  p_scb->role = BTA_AG_INT;
  bta_ag_do_disc(p_scb, p_scb->open_services);
}

void bta_ag_disc_int_res(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  const uint16_t status = p_data->disc_result.status;
  APPL_TRACE_DEBUG("bta_ag_disc_int_res: Status: %d", status);
  // A full database still counts as success, since the records that did fit may hold the
  // attributes needed.
  if ((status == SDP_SUCCESS || status == SDP_DB_FULL) && bta_ag_sdp_find_attr(p_scb, p_scb->open_services)) {
    // HFP wins when both services are still asked for; HSP is chosen only after the HFP bit was
    // dropped below or was never set.
    p_scb->conn_service = (p_scb->open_services & BTA_HFP_SERVICE_MASK) ? BTA_AG_HFP : BTA_AG_HSP;
    bta_ag_free_db(p_scb, nullptr);
    bta_ag_sm_execute(p_scb, BTA_AG_DISC_OK_EVT, p_data);
    return;
  }
  bta_ag_free_db(p_scb, nullptr);
  // A search that ran but found nothing usable is repeated with less demand. Asking for 0x60 at
  // version 1.2 can take three rounds: both services, then 0x20 alone, then 0x20 at version 1.0.
  // Any other status fails without a retry.
  if (status == SDP_SUCCESS || status == SDP_DB_FULL || status == SDP_NO_RECS_MATCH) {
    if ((p_scb->open_services & BTA_HFP_SERVICE_MASK) && (p_scb->open_services & BTA_HSP_SERVICE_MASK)) {
      p_scb->open_services &= ~BTA_HFP_SERVICE_MASK;
      bta_ag_do_disc(p_scb, p_scb->open_services);
      return;
    }
    // The version steps down once, so a second miss at 1.0 falls through to the failure event and
    // the retries end.
    if ((p_scb->open_services & BTA_HSP_SERVICE_MASK) && p_scb->hsp_version == BTA_AG_HSP_VERSION_1_2) {
      p_scb->hsp_version = BTA_AG_HSP_VERSION_1_0;
      bta_ag_do_disc(p_scb, p_scb->open_services);
      return;
    }
  }
  bta_ag_sm_execute(p_scb, BTA_AG_DISC_FAIL_EVT, p_data);
}

void bta_ag_disc_acp_res(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  const uint16_t status = p_data->disc_result.status;
  // The connection is already up when this result comes, so a failed search is not reported and
  // just leaves the peer's attributes unlearned.
  if (status == SDP_SUCCESS || status == SDP_DB_FULL) bta_ag_sdp_find_attr(p_scb, bta_ag_svc_mask[p_scb->conn_service]);
  bta_ag_free_db(p_scb, nullptr);
}

void bta_ag_disc_fail(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  // bta_ag_start_open closed these servers; they listen again before the client hears of the
  // failure.
  bta_ag_start_servers(p_scb, p_scb->reg_services);
  report_open(p_scb, BTA_AG_FAIL_SDP);
}

void bta_ag_rfc_do_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  const uint8_t svc = p_scb->conn_service;
  // TRUE sets the level for the originating side, with the mask given to this open rather than the
  // one from registration.
  BTM_SetSecurityLevel(TRUE, "", bta_ag_sec_id[svc], p_scb->cli_sec_mask, kRfcommPsm, BTM_SEC_PROTO_RFCOMM,
                       p_scb->peer_scn);
  const int rc = RFCOMM_CreateConnection(bta_ag_uuid[svc], p_scb->peer_scn, false, BTA_AG_MTU, p_scb->peer_addr,
                                         &p_scb->conn_handle, bta_ag_mgmt_cback_tbl[bta_ag_scb_to_idx(p_scb) - 1]);
  // No callback will follow a refused request, so the close event is run here directly, after the
  // handle is cleared. The state machine may have reset the block by the time it returns, hence
  // the immediate return.
  if (rc != PORT_SUCCESS) {
    p_scb->conn_handle = 0;
    bta_ag_sm_execute(p_scb, BTA_AG_RFC_CLOSE_EVT, nullptr);
    return;
  }
  bta_ag_setup_port(p_scb, p_scb->conn_handle);
  APPL_TRACE_DEBUG("bta_ag_rfc_do_open : conn_handle = %d", p_scb->conn_handle);
}

void bta_ag_start_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  // post_sco must be settled before bta_ag_sco_shutdown below, as it tells what is to follow once
  // the audio link has gone.
  if (bta_ag_sco_is_open(p_scb)) {
    p_scb->post_sco = BTA_AG_POST_SCO_CLOSE_RFC;  // the connection closes once the SCO is down
  } else {
    p_scb->post_sco = BTA_AG_POST_SCO_NONE;
    bta_ag_rfc_do_close(p_scb, p_data);
  }
  bta_ag_sco_shutdown(p_scb, p_data);
}

void bta_ag_rfc_do_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  if (p_scb->conn_handle != 0) {
    // conn_handle stays set: mgmt_cback compares it with the port to recognise the close that
    // RFCOMM reports later.
    RFCOMM_RemoveConnection(p_scb->conn_handle);
    return;
  }
  // No connection (still discovering): the close completes at once.
  bta_ag_post(BTA_AG_RFC_CLOSE_EVT, bta_ag_scb_to_idx(p_scb));
}

void bta_ag_rfc_fail(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  // The report comes first because it reads conn_service, which is cleared below.
  report_open(p_scb, BTA_AG_FAIL_RFCOMM);
  p_scb->peer_features = 0;
  p_scb->hsp_version = BTA_AG_HSP_VERSION_1_2;
  p_scb->conn_handle = 0;
  p_scb->svc_conn = FALSE;
  p_scb->conn_service = 0;
  p_scb->role = 0;
  bta_ag_free_db(p_scb, nullptr);
  bta_ag_start_servers(p_scb, p_scb->reg_services);
}

void bta_ag_rfc_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  p_scb->inband_enabled = (p_scb->features & BTA_AG_FEAT_INBAND) ? 1 : 0;
  // These stay off for each new connection until the peer turns them on, so nothing carries over
  // from the last one.
  p_scb->clip_enabled = p_scb->ccwa_enabled = p_scb->cmer_enabled = p_scb->cmee_enabled = 0;
  tBTA_AG_AT_CB& at = p_scb->at_cb;
  bta_ag_at_reinit(&at);
  // conn_service must be set by now: it picks the command table and callback, and with them which
  // profile's commands are understood.
  at.p_at_tbl = bta_ag_at_tbl[p_scb->conn_service];
  at.p_cmd_cback = bta_ag_at_cback_tbl[p_scb->conn_service];
  at.p_err_cback = bta_ag_at_err_cback;
  at.p_user = p_scb;
  at.cmd_max_len = BTA_AG_AT_MAX_LEN;
  bta_ag_at_init(&at);
  bta_ag_co_data_open(bta_ag_scb_to_idx(p_scb), bta_ag_svc_id[p_scb->conn_service]);
  bta_sys_conn_open(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  report_open(p_scb, BTA_AG_SUCCESS);
  // HFP has a negotiation to complete before the service level is up, so a timer bounds it, and
  // bta_ag_svc_conn_open stops that timer. HSP has none and goes up at once.
  if (p_scb->conn_service == BTA_AG_HFP) {
    p_scb->act_timer.type = BTA_AG_SVC_TOUT_EVT;
    bta_sys_start_timer(&p_scb->act_timer, BTA_AG_SVC_TOUT_EVT, p_bta_ag_cfg->conn_tout);
  } else {
    bta_ag_svc_conn_open(p_scb, nullptr);
  }
}

void bta_ag_rfc_acp_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  p_scb->role = BTA_AG_ACP;
  const uint16_t port = p_data->rfc.port_handle;
  uint16_t lcid = 0;
  // Fills in the peer's address, which the discovery and the open report below depend on.
  PORT_CheckConnection(port, p_scb->peer_addr, &lcid);
  APPL_TRACE_DEBUG("bta_ag_rfc_acp_open: serv_handle0 = %d serv_handle1 = %d", p_scb->serv_handle[0],
                   p_scb->serv_handle[1]);
  // The port that took the connection serves as its handle too. With servers 4 and 5 and port 5,
  // conn_service becomes 1 (HFP) and conn_handle 5, while serv_handle[1] keeps its 5.
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    APPL_TRACE_DEBUG("bta_ag_rfc_acp_open: i = %d serv_handle = %d port_handle = %d", i, p_scb->serv_handle[i], port);
    if (p_scb->serv_handle[i] == port) {
      p_scb->conn_service = static_cast<uint8_t>(i);
      p_scb->conn_handle = port;
    }
  }
  APPL_TRACE_DEBUG("bta_ag_rfc_acp_open: conn_service = %d conn_handle = %d", p_scb->conn_service,
                   p_scb->conn_handle);
  // The other profile's server stops listening while this connection is up.
  bta_ag_close_servers(p_scb, p_scb->reg_services & ~bta_ag_svc_mask[p_scb->conn_service]);
  // The connection is opened without waiting for this search; its result goes to
  // bta_ag_disc_acp_res.
  bta_ag_do_disc(p_scb, bta_ag_svc_mask[p_scb->conn_service]);
  bta_ag_rfc_open(p_scb, p_data);
}

void bta_ag_rfc_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  p_scb->hsp_version = BTA_AG_HSP_VERSION_1_2;
  p_scb->peer_features = 0;
  p_scb->svc_conn = FALSE;
  p_scb->conn_service = 0;
  p_scb->role = 0;
  p_scb->post_sco = BTA_AG_POST_SCO_NONE;
  p_scb->call_ind = p_scb->callsetup_ind = p_scb->callheld_ind = 0;
  bta_ag_at_reinit(&p_scb->at_cb);
  bta_sys_stop_timer(&p_scb->act_timer);
  // Needs the peer's address, so it has to run before the address is zeroed below.
  bta_sys_conn_close(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  const uint16_t handle = bta_ag_scb_to_idx(p_scb);
  bta_ag_co_data_close(handle);
  bta_ag_report(p_scb, BTA_AG_CLOSE_EVT, nullptr);
  // The client has already had its close event. After the block is freed nothing may touch p_scb,
  // so the restart of the servers is skipped.
  if (p_scb->dealloc) {
    // The connection's server port went with the connection; the others close now.
    bta_ag_close_servers(p_scb, p_scb->reg_services);
    bta_ag_scb_dealloc(p_scb);
    return;
  }
  // bta_sys_sco_unuse at the end still needs the address after the block's own copy is wiped.
  BD_ADDR peer;
  bdcpy(peer, p_scb->peer_addr);
  std::memset(p_scb->peer_addr, 0, BD_ADDR_LEN);
  // Servers closed for this connection listen again (a server port that
  // carried it re-arms by itself).
  uint32_t closed = 0;
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i)
    if (p_scb->serv_handle[i] == 0) closed |= bta_ag_svc_mask[i];
  // With 0x60 registered and a connection accepted by HFP, only HSP's handle is 0, so 0x20 alone
  // is started. After an outgoing connection both are 0 and both start.
  bta_ag_start_servers(p_scb, p_scb->reg_services & closed);
  p_scb->conn_handle = 0;
  bta_ag_sco_shutdown(p_scb, nullptr);
  // This block's svc_conn is already FALSE, so the loop finds other blocks only; the SCO use ends
  // when none of them has its service level up.
  bool any_slc = false;
  for (const auto& scb : bta_ag_cb.scb)
    if (scb.in_use && scb.svc_conn) any_slc = true;
  if (!any_slc) bta_sys_sco_unuse(BTA_ID_AG, p_scb->app_id, peer);
}

void bta_ag_rfc_data(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  char buf[BTA_AG_AT_MAX_LEN];
  for (;;) {
    uint16_t len = 0;
    // A full buffer means more may be waiting: 700 bytes come as 512 and then 188, and the short
    // read ends the loop. After exactly 512 the next read finds nothing and ends it. The text has
    // no terminator, so its length goes along.
    if (PORT_ReadData(p_scb->conn_handle, reinterpret_cast<uint8_t*>(buf), sizeof(buf), &len) != PORT_SUCCESS ||
        len == 0)
      break;
    bta_ag_at_parse(&p_scb->at_cb, buf, len);
    // A line may have closed the connection.
    if (p_scb->conn_handle == 0 || len < sizeof(buf)) break;
  }
}

void bta_ag_ci_rx_data(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  // The text lies directly behind the header, as bta_ag_ci_rx_write laid it out, and is sent up to
  // its first NUL or hdr.len, whichever comes first.
  const char* text = reinterpret_cast<const char*>(&p_data->hdr + 1);
  const size_t len = strnlen(text, p_data->hdr.len);
  uint16_t written = 0;
  if (p_scb->conn_handle != 0)
    PORT_WriteData(p_scb->conn_handle, reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(len), &written);
}

void bta_ag_svc_conn_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  // The service level can be reported up more than once; only the first report resets the masks
  // and reaches the client.
  if (p_scb->svc_conn) return;
  p_scb->bia_masked_out = 0;
  p_scb->svc_conn = TRUE;
  bta_sys_stop_timer(&p_scb->act_timer);
  tBTA_AG conn{};
  conn.conn.peer_feat = p_scb->peer_features;
  bta_ag_report(p_scb, BTA_AG_CONN_EVT, &conn);
  // A call was already in progress or being set up when the peer connected, so the SCO use is
  // announced now.
  if (p_scb->call_ind || p_scb->callsetup_ind) bta_sys_sco_use(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
}

void bta_ag_rcvd_slc_ready(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  APPL_TRACE_DEBUG("bta_ag_rcvd_slc_ready: handle = %d", bta_ag_scb_to_idx(p_scb));
  // In pass-through mode the AT dialogue is held outside this module, so the framework's word
  // brings the service level up. In parse mode the report is ignored.
  if (bta_ag_cb.parse_mode == BTA_AG_PASS_THROUGH) bta_ag_svc_conn_open(p_scb, p_data);
}
