// The data-gateway module's actions: servers and their SDP records, client
// discovery and connection, the RFCOMM callbacks, the data paths and the
// modem signals.
#include <cstring>

#include "app/dg/bta_dg_int.h"
#include "main/trace.h"
#include "stack/btm/btm_acl.h"
#include "stack/btm/btm_sec.h"
#include "stack/dun/dun_api.h"
#include "stack/rfcomm/port_api.h"

namespace {

// Status used when a search could not be started at all, so that bta_dg_disc_result sees an
// ordinary failed search.
constexpr uint16_t kSdpNotStarted = SDP_NO_RESOURCES;

void report(uint8_t event, tBTA_DG* p_data) {
  if (bta_dg_cb.p_cback != nullptr) bta_dg_cb.p_cback(event, p_data);
}

// Reads the handle and app_id out of the block, so it has to run before the block is freed.
void report_handle(uint8_t event, const tBTA_DG_SCB* p_scb) {
  tBTA_DG data{};
  data.listen.handle = bta_dg_scb_to_idx(p_scb);
  data.listen.app_id = p_scb->app_id;
  report(event, &data);
}

// Turns a finished search into a message instead of acting inside SDP's callback. The handle here
// is the DG handle, not an RFCOMM port handle. bta_dg_do_disc also calls this directly when a
// search does not start, so both outcomes arrive by the same route.
void sdp_cback(uint16_t status, uint16_t handle) {
  APPL_TRACE_DEBUG("bta_dg_sdp_cback status:0x%x", status);
  auto* p = static_cast<tBTA_DG_SDP_RESULT*>(GKI_getbuf(sizeof(tBTA_DG_SDP_RESULT)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_DG_SDP_RESULT_EVT;
  p->hdr.layer_specific = handle;
  p->status = status;
  bta_sys_sendmsg(p);
}

// SDP's completion callback carries a status but nothing that tells which block asked. Each
// instance therefore has its handle compiled in: block 3 passes table entry 2, which is
// sdp_cback_n<3>, and the message comes back with layer_specific 3.
template <uint16_t N>
void sdp_cback_n(uint16_t status) {
  sdp_cback(status, N);
}
constexpr sdp_disc_cmpl_cb bta_dg_sdp_cback_tbl[] = {sdp_cback_n<1>, sdp_cback_n<2>, sdp_cback_n<3>, sdp_cback_n<4>,
                                                     sdp_cback_n<5>, sdp_cback_n<6>, sdp_cback_n<7>, sdp_cback_n<8>};
// bta_dg_do_disc indexes the table with the DG handle minus 1, so raising BTA_DG_NUM_CONN above 8
// needs more entries.
static_assert(sizeof(bta_dg_sdp_cback_tbl) / sizeof(bta_dg_sdp_cback_tbl[0]) >= BTA_DG_NUM_CONN);

// Returns false when no buffer is left. bta_dg_mgmt_cback depends on that result to know whether
// an event is really queued.
bool post_port_msg(uint16_t event, uint16_t port_handle, uint32_t code) {
  auto* p = static_cast<tBTA_DG_RFC_EVT*>(GKI_getbuf(sizeof(tBTA_DG_RFC_EVT)));
  if (p == nullptr) {
    APPL_TRACE_ERROR("DG RFC callback: No Resources!");
    return false;
  }
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = event;
  p->hdr.layer_specific = port_handle;
  p->code = code;
  bta_sys_sendmsg(p);
  return true;
}

// Event callback: the peer's flow state is taken at once (the outgoing
// path reads it), the rest goes through the state machine.
void bta_dg_port_cback(uint32_t code, uint16_t port_handle) {
  tBTA_DG_SCB* p_scb = bta_dg_scb_by_port(port_handle);
  if (p_scb != nullptr && (code & PORT_EV_FC)) {
    // PORT_EV_FC says the flow state changed and PORT_EV_FCS gives the new state: 1 lets the
    // platform send, 0 holds it back.
    p_scb->peer_flow = (code & PORT_EV_FCS) ? 1 : 0;
    // A platform that pushes buffers has to be told to stop or resume. For the pull path,
    // bta_dg_rx_path checks peer_flow before asking for data.
    if ((p_scb->data_path & BTA_DG_RX_MASK) == BTA_DG_RX_PUSH_BUF)
      bta_dg_co_rx_flow(p_scb->port_handle, p_scb->app_id, p_scb->peer_flow);
  }
  post_port_msg(BTA_DG_RFC_PORT_EVT, port_handle, code);
}

// Data callback of a port whose incoming path is the callback one: the bytes
// go to the platform as they come.
int bta_dg_data_cback(uint16_t port_handle, void* p_data, uint16_t len) {
  tBTA_DG_SCB* p_scb = bta_dg_scb_by_port(port_handle);
  // Bytes for a port that maps to no block are dropped.
  if (p_scb != nullptr) bta_dg_co_tx_write(port_handle, p_scb->app_id, static_cast<const uint8_t*>(p_data), len);
  return 0;
}

// The port joins the module: port map entry, data path, callbacks. A port
// handle beyond the map is refused (false) and the caller gives the port up.
bool arm_port(tBTA_DG_SCB* p_scb) {
  // The check comes before anything is written because the handle indexes port_map directly.
  // Handles 1 to 32 use entries 0 to 31, so handle 7 is stored in port_map[6].
  const uint16_t h = p_scb->port_handle;
  if (h < 1 || h > BTA_DG_PORT_MAP_SIZE) {
    APPL_TRACE_ERROR("bta_dg: port handle %d outside the port map", h);
    return false;
  }
  bta_dg_cb.port_map[h - 1] = static_cast<uint8_t>(bta_dg_scb_to_idx(p_scb));
  // The platform chooses the data path here, and the next line already depends on it. A server
  // asks again each time its port is re-armed after a close.
  p_scb->data_path = bta_dg_co_init(h, p_scb->app_id);
  // Only the push path takes bytes from a data callback. On the other paths received data is left
  // for bta_dg_tx_path to fetch.
  if ((p_scb->data_path & BTA_DG_TX_MASK) == BTA_DG_TX_PUSH) PORT_SetDataCallback(h, bta_dg_data_cback);
  PORT_SetEventMask(h, BTA_DG_PORT_EV_MASK);
  PORT_SetEventCallback(h, bta_dg_port_cback);
  return true;
}

// On failure port_handle is left at 0, the value the other actions test for "no port". Nothing is
// returned, and bta_dg_setup_server reports LISTEN either way.
void listen(tBTA_DG_SCB* p_scb) {
  uint16_t port = 0;
  const int rc = DUN_Listen(bta_dg_uuid[p_scb->service - 1], p_scb->name, p_scb->scn,
                            p_bta_dg_cfg->mtu[p_scb->service - 1], p_scb->sec_mask, &port, bta_dg_mgmt_cback);
  if (rc != DUN_SUCCESS) {
    APPL_TRACE_WARNING("bta_dg: DUN_Listen failed %d", rc);
    p_scb->port_handle = 0;
    return;
  }
  p_scb->port_handle = port;
  // arm_port does not release a port it refuses, so the port is shut down here.
  if (!arm_port(p_scb)) {
    DUN_Shutdown(port);
    p_scb->port_handle = 0;
  }
}

bool valid_service(uint8_t service) { return service >= 1 && service <= BTA_DG_NUM_SERVICES; }

// Another in-use server block with the same service and name, or null.
tBTA_DG_SCB* sharing_server(const tBTA_DG_SCB* p_scb) {
  for (auto& other : bta_dg_cb.scb) {
    if (&other == p_scb || !other.in_use || !other.is_server) continue;
    // A block whose sdp_handle is 0 has no record to share. The name must match as well as the
    // service: two serial-port servers with different names get separate records and channels.
    if (other.service == p_scb->service && std::strcmp(other.name, p_scb->name) == 0 && other.sdp_handle != 0)
      return &other;
  }
  return nullptr;
}

}  // namespace

// Management callback: the port opened, or it failed or closed. The open
// goes through the module's mailbox, the close runs at once; a close that
// comes while the port's open still waits there goes behind it, so that a
// peer that accepts and at once disconnects is reported opened and then
// closed, never as an open that failed (with its open run after the close).
void bta_dg_mgmt_cback(uint32_t code, uint16_t port_handle) {
  tBTA_DG_SCB* p_scb = bta_dg_scb_by_port(port_handle);
  if (code == PORT_SUCCESS) {
    // The flag is set only if the open was really queued. Otherwise a later close would line up
    // behind an open that never arrives.
    if (post_port_msg(BTA_DG_RFC_OPEN_EVT, port_handle, 0) && p_scb != nullptr) p_scb->open_posted = 1;
    return;
  }
  if (p_scb == nullptr) {
    APPL_TRACE_DEBUG("DG received RFC Close for unknown handle (%d)", port_handle);
    return;
  }
  // If the close cannot be queued, control falls through and the close runs at once rather than
  // being lost.
  if (p_scb->open_posted && post_port_msg(BTA_DG_RFC_CLOSE_EVT, port_handle, code)) return;
  // The message lives on the stack, which is enough because bta_dg_sm_execute is called directly.
  // Its code field stays 0 on this path.
  tBTA_DG_DATA data{};
  data.hdr.event = BTA_DG_RFC_CLOSE_EVT;
  data.hdr.layer_specific = port_handle;
  bta_dg_sm_execute(p_scb, BTA_DG_RFC_CLOSE_EVT, &data);
}

// Fills the block from the request, then finds or creates the SDP record before listening, since
// listen() needs the channel number. LISTEN is reported on every path, and it is how the
// application learns its handle.
void bta_dg_setup_server(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  const tBTA_DG_API_LISTEN& req = p_data->api_listen;
  p_scb->service = req.service;
  p_scb->sec_mask = req.sec_mask;
  p_scb->app_id = req.app_id;
  std::memcpy(p_scb->name, req.name, sizeof(p_scb->name));
  p_scb->name[BTA_DG_SERVICE_NAME_LEN] = '\0';
  p_scb->is_server = 1;
  // Service numbers index the per-service tables as service - 1, so 0 or 5 must stop here. Such a
  // block has no record, channel or port of its own.
  if (!valid_service(p_scb->service)) {
    APPL_TRACE_WARNING("bta_dg_setup_server: invalid service %d", p_scb->service);
    report_handle(BTA_DG_LISTEN_EVT, p_scb);
    return;
  }
  // Servers with the same service and name share one record and one channel. Only the first of
  // them creates the record and adds the UUID.
  if (const tBTA_DG_SCB* shared = sharing_server(p_scb); shared != nullptr) {
    p_scb->sdp_handle = shared->sdp_handle;
    p_scb->scn = shared->scn;
  } else {
    p_scb->sdp_handle = SDP_CreateRecord();
    p_scb->scn = BTM_AllocateSCN();
    APPL_TRACE_DEBUG("bta_dg_setup_server: x%x, scn:%d", p_scb->sdp_handle, p_scb->scn);
    DUN_AddRecord(bta_dg_uuid[p_scb->service - 1], p_scb->name, p_scb->scn, 0, p_scb->sdp_handle);
    bta_sys_add_uuid(bta_dg_uuid[p_scb->service - 1]);
  }
  listen(p_scb);
  report_handle(BTA_DG_LISTEN_EVT, p_scb);
}

// Does nothing for clients, for servers without a record, or for an invalid service, so it may be
// called more than once.
void bta_dg_del_record(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) {
  if (!p_scb->is_server || p_scb->sdp_handle == 0 || !valid_service(p_scb->service)) return;
  for (auto& other : bta_dg_cb.scb) {
    // Another in-use server still carries this record, so the record, the UUID and the channel
    // must all stay.
    if (&other != p_scb && other.in_use && other.is_server && other.sdp_handle == p_scb->sdp_handle) return;
  }
  SDP_DeleteRecord(p_scb->sdp_handle);
  bta_sys_remove_uuid(bta_dg_uuid[p_scb->service - 1]);
  BTM_FreeSCN(p_scb->scn);
  BTM_SecClrService(bta_dg_sec_id[p_scb->service - 1]);
  // Zero marks the record as gone: a second call returns early and sharing_server no longer offers
  // this block.
  p_scb->sdp_handle = 0;
}

// Closes the port before withdrawing the record. The block is only marked, not freed, because
// bta_dg_rfc_close still needs it to report CLOSE and then frees it.
void bta_dg_shutdown(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  if (p_scb->port_handle != 0) {
    const uint8_t status = DUN_Shutdown(p_scb->port_handle);
    APPL_TRACE_DEBUG("DUN shutdown status %d", status);
  }
  bta_dg_del_record(p_scb, p_data);
  p_scb->dealloc = 1;
}

void bta_dg_close(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) {
  if (p_scb->port_handle != 0) DUN_Close(p_scb->port_handle);
}

void bta_dg_set_dealloc(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) { p_scb->dealloc = 1; }

void bta_dg_dealloc(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) { bta_dg_scb_dealloc(p_scb); }

// Asks the platform for data only while the peer accepts it. Push-buffer platforms send through
// bta_dg_writebuf instead.
void bta_dg_rx_path(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) {
  if ((p_scb->data_path & BTA_DG_RX_MASK) == BTA_DG_RX_PULL && p_scb->peer_flow)
    bta_dg_co_rx_path(p_scb->port_handle, p_scb->app_id, p_scb->mtu);
}

void bta_dg_tx_path(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) {
  switch (p_scb->data_path & BTA_DG_TX_MASK) {
    case BTA_DG_TX_PULL:
      bta_dg_co_tx_path(p_scb->port_handle, p_scb->app_id);
      break;
    case BTA_DG_TX_PUSH_BUF:
      // With local_flow at 0 nothing is read, and the received buffers stay in the port.
      while (p_scb->local_flow) {
        BT_HDR* p_buf = nullptr;
        const int rc = PORT_Read(p_scb->port_handle, &p_buf);
        // A line error has to be cleared on the port. This pass then ends, and reading goes on
        // with the next call.
        if (rc == PORT_LINE_ERR) {
          uint16_t errors = 0;
          port_status status{};
          PORT_ClearError(p_scb->port_handle, &errors, &status);
          break;
        }
        // Success with a null buffer also ends the loop, as there is nothing to hand over.
        if (rc != PORT_SUCCESS || p_buf == nullptr) break;
        bta_dg_co_tx_writebuf(p_scb->port_handle, p_scb->app_id, p_buf);
      }
      break;
    default:
      break;  // the data callback delivers
  }
}

// Keeps the platform's choice in local_flow, which gates the read loop in bta_dg_tx_path, and
// passes the same choice to RFCOMM.
void bta_dg_fc_state(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  p_scb->local_flow = p_data->ci_tx_flow.enable;
  PORT_FlowControl(p_scb->port_handle, p_scb->local_flow != 0);
}

void bta_dg_writebuf(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  // The message is itself the data buffer, so only its header may be read through p_data. Both
  // branches give the buffer away, and it must not be touched afterwards.
  BT_HDR* p_buf = &p_data->hdr;
  if ((p_scb->data_path & BTA_DG_RX_MASK) == BTA_DG_RX_PUSH_BUF && p_scb->port_handle != 0)
    PORT_Write(p_scb->port_handle, p_buf);  // the port owns the buffer whatever the result
  else
    GKI_freebuf(p_buf);
}

// signals selects which lines to change and values gives their new levels. With signals 0x03 and
// values 0x01, bit 0 sends bta_dg_sig[4] (set) and bit 1 sends bta_dg_sig[1] (clear); bits 2 and 3
// are left alone.
void bta_dg_control(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  const uint8_t signals = p_data->ci_control.signals;
  const uint8_t values = p_data->ci_control.values;
  for (uint8_t i = 0; i < 4; ++i) {
    const uint8_t bit = static_cast<uint8_t>(1u << i);
    if (signals & bit) PORT_Control(p_scb->port_handle, bta_dg_sig[i + ((values & bit) ? 4 : 0)]);
  }
}

// Translates RFCOMM's change bits into the same signals and values pair that bta_dg_control takes.
// A line that did not change is absent from signals, so its zero in values means nothing.
void bta_dg_rfc_control(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  const uint32_t code = p_data->rfc.code;
  uint8_t modem = 0;
  PORT_GetModemStatus(p_scb->port_handle, &modem);
  uint8_t signals = 0, values = 0;
  if (code & PORT_EV_CTS) {
    signals |= BTA_DG_RTSCTS;
    if (code & PORT_EV_CTSS) values |= BTA_DG_RTSCTS;
  }
  if (code & PORT_EV_DSR) {
    signals |= BTA_DG_DTRDSR;
    if (code & PORT_EV_DSRS) values |= BTA_DG_DTRDSR;
  }
  if (code & PORT_EV_RING) {
    signals |= BTA_DG_RI;
    // The ring level comes from the modem status, not from the event code. It is merged without a
    // shift, so PORT_RING_ON has to be the same bit as BTA_DG_RI.
    values |= modem & PORT_RING_ON;
  }
  bta_dg_co_control(p_scb->port_handle, p_scb->app_id, signals, values);
}

void bta_dg_rfc_open(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) {
  // Both directions start open, because the data actions move nothing while their flag is 0.
  p_scb->local_flow = 1;
  p_scb->peer_flow = 1;
  port_status status{};
  // The MTU is read from the opened port before bta_dg_co_open, which passes it to the platform.
  PORT_GetQueueStatus(p_scb->port_handle, &status);
  p_scb->mtu = status.mtu_size;
  bta_dg_co_open(p_scb->port_handle, p_scb->app_id, p_scb->service, p_scb->mtu);
  uint16_t lcid = 0;
  // Fills in the peer's address. A server block gets no address from its listen request, so this
  // must come before the connection notice and the OPEN event that use it.
  PORT_CheckConnection(p_scb->port_handle, p_scb->bd_addr, &lcid);
  bta_sys_conn_open(BTA_ID_DG, p_scb->app_id, p_scb->bd_addr);
  tBTA_DG data{};
  std::memcpy(data.open.bd_addr, p_scb->bd_addr, BD_ADDR_LEN);
  data.open.handle = bta_dg_scb_to_idx(p_scb);
  data.open.service = p_scb->service;
  data.open.app_id = p_scb->app_id;
  report(BTA_DG_OPEN_EVT, &data);
}

// Serves both a connection that ended and an open that failed. The platform is told first, while
// port_handle still names the port, and the event goes out before the block can be freed.
void bta_dg_rfc_close(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) {
  if (p_scb->port_handle != 0) bta_dg_co_close(p_scb->port_handle, p_scb->app_id);
  bta_sys_conn_close(BTA_ID_DG, p_scb->app_id, p_scb->bd_addr);
  report_handle(BTA_DG_CLOSE_EVT, p_scb);
  // Set for clients from the start and for servers being shut down. After this call p_scb must not
  // be used.
  if (p_scb->dealloc) {
    bta_dg_scb_dealloc(p_scb);
    return;
  }
  // A server whose connection ended listens again on the same port.
  p_scb->state = BTA_DG_INIT_ST;
  // Arming asks the platform for its data path again. If the port is refused, the handle becomes 0
  // and later actions see no port.
  if (p_scb->port_handle != 0 && !arm_port(p_scb)) p_scb->port_handle = 0;
}

// Starts a client: copies the request into the block and searches the peer for the service's
// channel. The connection itself waits for bta_dg_disc_result and bta_dg_open.
void bta_dg_do_disc(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  const tBTA_DG_API_OPEN& req = p_data->api_open;
  std::memcpy(p_scb->bd_addr, req.bd_addr, BD_ADDR_LEN);
  p_scb->sec_mask = req.sec_mask;
  p_scb->service = req.service;
  p_scb->app_id = req.app_id;
  p_scb->port_handle = 0;
  // A client block serves one connection, so any close, even after a failed connect, frees it.
  p_scb->dealloc = 1;
  std::memcpy(p_scb->name, req.name, sizeof(p_scb->name));
  p_scb->name[BTA_DG_SERVICE_NAME_LEN] = '\0';
  bta_sys_app_open(BTA_ID_DG, p_scb->app_id, p_scb->bd_addr);
  const uint16_t idx = bta_dg_scb_to_idx(p_scb);
  bool started = false;
  if (valid_service(p_scb->service)) {
    p_scb->p_disc = static_cast<tBTA_DG_DISC*>(GKI_getbuf(sizeof(tBTA_DG_DISC)));
    if (p_scb->p_disc != nullptr) {
      static_assert(sizeof(p_scb->p_disc->name) >= sizeof(req.name));
      std::memset(p_scb->p_disc->name, 0, sizeof(p_scb->p_disc->name));
      // The cleared buffer and the 35-byte copy keep the name terminated, which the string
      // comparison in bta_dg_disc_result relies on.
      std::memcpy(p_scb->p_disc->name, req.name, sizeof(req.name) - 1);
      bt_uuid_rec uuid{};
      uuid.len = 2;
      uuid.uu.uuid16 = bta_dg_uuid[p_scb->service - 1];
      // The protocol list yields the channel number and the service name is what the requested
      // name is compared with, so both must be fetched.
      const uint16_t attrs[] = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_PROTOCOL_DESC_LIST, ATTR_ID_SERVICE_NAME};
      auto* db = reinterpret_cast<sdp_discovery_db*>(p_scb->p_disc->db);
      // The request is sent only if the database was set up. The callback is picked by handle, so
      // the result finds its way back to this block.
      started = SDP_InitDiscoveryDb(db, BTA_DG_DISC_DB_SIZE, 1, &uuid, 3, attrs) &&
                SDP_ServiceSearchAttributeRequest(p_scb->bd_addr, db, bta_dg_sdp_cback_tbl[idx - 1]);
    }
  }
  if (started) {
    report_handle(BTA_DG_OPENING_EVT, p_scb);
  } else {
    // An invalid service, a missing buffer or a refused request all end here, as a posted failure
    // instead of an OPENING event.
    sdp_cback(kSdpNotStarted, idx);
  }
}

// Looks for the first record that has an RFCOMM channel and an acceptable name, stores its
// channel, and feeds the outcome back into the state machine.
void bta_dg_disc_result(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  const uint16_t status = p_data->sdp_result.status;
  bool found = false;
  // A full database still holds the records that fitted, so it is searched like a complete one.
  if ((status == SDP_SUCCESS || status == SDP_DB_FULL) && p_scb->p_disc != nullptr && valid_service(p_scb->service)) {
    auto* db = reinterpret_cast<sdp_discovery_db*>(p_scb->p_disc->db);
    const char* wanted = p_scb->p_disc->name;
    sdp_disc_rec* p_rec = nullptr;
    // Passing the previous record resumes the search after it, so the continue below moves on to
    // the next one.
    while (!found && (p_rec = SDP_FindServiceInDb(db, bta_dg_uuid[p_scb->service - 1], p_rec)) != nullptr) {
      sdp_protocol_elem pe{};
      if (!SDP_FindProtocolListElemInRec(db, p_rec, UUID_PROTOCOL_RFCOMM, &pe) || pe.num_params == 0) continue;
      const uint8_t scn = static_cast<uint8_t>(pe.params[0]);
      // No name was requested, so the first record with an RFCOMM channel is taken.
      if (wanted[0] == '\0') {
        found = true;
      } else if (const sdp_disc_attr* a = SDP_FindAttributeInRec(db, p_rec, ATTR_ID_SERVICE_NAME); a != nullptr) {
        // The requested name agrees with the peer's over the peer's length.
        const uint16_t len = SDP_DISC_ATTR_LEN(a->len_type);
        // Asking for "Serial Port 2" accepts a peer's "Serial Port", since only 11 characters are
        // compared. Asking for "Serial" does not, because it ends at the seventh. Peer names
        // longer than 35 are refused.
        found = std::strncmp(wanted, reinterpret_cast<const char*>(a->v.array), len) == 0 &&
                len <= BTA_DG_DISC_NAME_LEN - 1;
      }
      if (found) p_scb->scn = scn;
    }
  }
  // Runs the next transition directly rather than through a message, so the block may have changed
  // or been freed when this returns.
  bta_dg_sm_execute(p_scb, found ? BTA_DG_DISC_OK_EVT : BTA_DG_DISC_FAIL_EVT, p_data);
}

// Clearing the pointer makes a second call harmless. It must follow bta_dg_disc_result, which
// reads both the name and the database from this buffer.
void bta_dg_free_db(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) {
  if (p_scb->p_disc != nullptr) {
    GKI_freebuf(p_scb->p_disc);
    p_scb->p_disc = nullptr;
  }
}

// Connects to the channel that discovery stored in scn. Success here only means the attempt was
// accepted; the open or the failure comes later through bta_dg_mgmt_cback.
void bta_dg_open(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  uint16_t port = 0;
  const int rc = DUN_Connect(bta_dg_uuid[p_scb->service - 1], p_scb->bd_addr, p_scb->scn,
                             p_bta_dg_cfg->mtu[p_scb->service - 1], p_scb->sec_mask, &port, bta_dg_mgmt_cback);
  if (rc == DUN_SUCCESS) {
    p_scb->port_handle = port;
    if (arm_port(p_scb)) return;
    DUN_Close(port);
  }
  // A connect that RFCOMM refused ends the open: CLOSE is reported and the
  // block freed instead of waiting in OPENING for a port that never comes.
  APPL_TRACE_WARNING("bta_dg_open: DUN_Connect failed %d", rc);
  // With the handle at 0, bta_dg_rfc_close skips bta_dg_co_close for a port that was never
  // obtained or has been given up.
  p_scb->port_handle = 0;
  p_scb->state = BTA_DG_INIT_ST;
  // bta_dg_do_disc has set dealloc, so this call frees the block and nothing may use p_scb after
  // it.
  bta_dg_rfc_close(p_scb, p_data);
}
