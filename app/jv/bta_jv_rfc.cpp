// Bluetooth-socket RFCOMM sockets: client connections to a peer's server
// channel and servers on a local channel with up to two sessions. Each socket
// block owns up to two RFCOMM ports. Stack task only.
#include <cstring>

#include "app/jv/bta_jv_int.h"
#include "main/trace.h"
#include "stack/btm/btm_sec.h"
#include "stack/rfcomm/port_api.h"

namespace {

// Requests find their socket by handle and port callbacks by port number, and both end at the same
// pair of records: a socket block in rfc_cb and a port block in port_cb. The links run both ways:
// rfc_hdl names the ports of a socket, and the port block's handle names the socket and session.
// The port's state decides how it is removed and what a close means. A two-session server adds a
// second listening port once the first is taken and drops the surplus one when a session ends.
constexpr uint16_t kRfcommPsm = 3;
constexpr uint16_t kSerialPortUuid = 0x1101;
constexpr uint8_t kFlowControlSetting = 12;  // the port's fc_type
// PORT_EV_FCS is no separate event in PortEvent; it only gives the direction of a PORT_EV_FC.
constexpr uint32_t kEventMask = PORT_EV_RXCHAR | PORT_EV_FC | PORT_EV_FCS;  // 0x30001

void bta_jv_port_mgmt_cl_cback(uint32_t code, uint16_t port_handle);
// Needed ahead of its definition: bta_jv_add_rfc_port hands this callback to RFCOMM and is itself
// called from it.
void bta_jv_port_mgmt_sr_cback(uint32_t code, uint16_t port_handle);
void bta_jv_port_event_cl_cback(uint32_t code, uint16_t port_handle);
void bta_jv_port_event_sr_cback(uint32_t code, uint16_t port_handle);

// Port numbers start at 1, so port 1 uses port_cb[0]. A result does not mean the port is in use;
// BlockOfPort checks that.
tBTA_JV_PCB* PcbOf(uint16_t port_handle) {
  if (port_handle == 0 || port_handle > BTA_JV_MAX_RFC_CONN) return nullptr;
  return &bta_jv_cb.port_cb[port_handle - 1];
}

// Looks at the low byte only, so 0x003 and 0x103 both lead to rfc_cb[2]. A free block has handle 0
// and fails the last comparison.
tBTA_JV_RFC_CB* BlockOf(uint32_t socket_handle) {
  const uint8_t hi = BTA_JV_RFC_HDL_MASK(socket_handle);
  if (hi == 0 || hi > BTA_JV_MAX_RFC_CONN) return nullptr;
  tBTA_JV_RFC_CB* cb = &bta_jv_cb.rfc_cb[hi - 1];
  return cb->handle == hi ? cb : nullptr;
}

// Takes the first free block and ties the port to it as session 0, so the socket handle equals the
// block's handle. The port state, callback and security id are left to the caller. Null means all
// blocks are taken, and the caller then has to remove the port it created.
tBTA_JV_RFC_CB* AllocBlock(uint16_t port_handle) {
  for (int i = 0; i < BTA_JV_MAX_RFC_CONN; ++i) {
    tBTA_JV_RFC_CB& cb = bta_jv_cb.rfc_cb[i];
    if (cb.handle != 0) continue;
    std::memset(&cb, 0, sizeof(cb));
    cb.handle = static_cast<uint8_t>(i + 1);
    cb.max_sess = 1;
    cb.rfc_hdl[0] = port_handle;
    tBTA_JV_PCB* pcb = PcbOf(port_handle);
    if (pcb) {
      pcb->handle = cb.handle;
      pcb->port_handle = port_handle;
      pcb->cong = 0;
    }
    return &cb;
  }
  return nullptr;
}

// Reads the port's settings first and writes them back with one field changed, so the other
// parameters keep their values.
void SetupPort(uint16_t port_handle, port_callback* p_event_cb) {
  PORT_SetEventCallback(port_handle, p_event_cb);
  PORT_SetEventMask(port_handle, kEventMask);
  port_pars pars{};
  PORT_GetState(port_handle, &pars);
  pars.fc_type = kFlowControlSetting;
  PORT_SetState(port_handle, &pars);
}

int bta_jv_port_data_cback(uint16_t port_handle, void* p_data, uint16_t len) {
  tBTA_JV_PCB* pcb = PcbOf(port_handle);
  if (pcb && pcb->state != BTA_JV_ST_NONE) bta_jv_co_rfc_data(BTA_JV_RFC_HDL_MASK(pcb->handle), static_cast<uint8_t*>(p_data), len);
  return 0;
}

// The client and server ranges of the state pick the matching removal call; BTA_JV_ST_NONE removes
// nothing. The block is wiped last because the removal still needs port_handle.
void bta_jv_free_rfc_pcb(tBTA_JV_PCB* pcb) {
  APPL_TRACE_DEBUG("bta_jv_free_rfc_pcb handle:%d s:%d", pcb->port_handle, pcb->state);
  if (pcb->state >= BTA_JV_ST_CL_OPENING && pcb->state <= BTA_JV_ST_CL_CLOSING)
    RFCOMM_RemoveConnection(pcb->port_handle);
  else if (pcb->state >= BTA_JV_ST_SR_LISTEN && pcb->state <= BTA_JV_ST_SR_CLOSING)
    RFCOMM_RemoveServer(pcb->port_handle);
  std::memset(pcb, 0, sizeof(*pcb));
}

// Releases every port still listed, then the security id, and frees the block by setting handle to
// 0. A slot already set to 0 is skipped, which lets a caller keep a port that is gone from being
// removed twice. No event is sent, and p_cback is lost, so callers that report copy it beforehand.
void bta_jv_free_rfc_cb(tBTA_JV_RFC_CB* cb) {
  APPL_TRACE_DEBUG("bta_jv_free_rfc_cb max_sess:%d", cb->max_sess);
  for (int i = 0; i < BTA_JV_MAX_RFC_SR_SESSION; ++i) {
    if (cb->rfc_hdl[i] == 0) continue;
    APPL_TRACE_DEBUG("[%d]: port=%d", i, cb->rfc_hdl[i]);
    if (tBTA_JV_PCB* pcb = PcbOf(cb->rfc_hdl[i])) bta_jv_free_rfc_pcb(pcb);
    cb->rfc_hdl[i] = 0;
  }
  bta_jv_free_sec_id(&cb->sec_id);
  cb->scn = 0;
  cb->handle = 0;
  cb->p_cback = nullptr;
  cb->max_sess = 0;
}

// The block and session slot of a port, through its port block.
tBTA_JV_RFC_CB* BlockOfPort(uint16_t port_handle, tBTA_JV_PCB** pp_pcb) {
  tBTA_JV_PCB* pcb = PcbOf(port_handle);
  // A wiped port block holds port 0, so a late callback for a released port stops here.
  if (pcb == nullptr || pcb->port_handle != port_handle) return nullptr;
  tBTA_JV_RFC_CB* cb = BlockOf(pcb->handle);
  if (cb == nullptr) return nullptr;
  if (pp_pcb) *pp_pcb = pcb;
  return cb;
}

void ReportInit(tBTA_JV_RFCOMM_CBACK p_cback, tBTA_JV_EVT event, tBTA_JV_STATUS status, uint32_t handle,
                uint8_t sec_id, uint16_t port_handle) {
  tBTA_JV evt{};
  evt.rfc_start.status = status;
  evt.rfc_start.handle = handle;
  evt.rfc_start.sec_id = sec_id;
  evt.rfc_start.use_co = 0;
  p_cback(event, &evt);
  // use_co is an answer: it goes out as 0 and the application may set it during the callback, so
  // it can only be tested afterwards. When set, incoming data goes to bta_jv_port_data_cback.
  if (status == BTA_JV_SUCCESS && evt.rfc_start.use_co) PORT_SetDataCallback(port_handle, bta_jv_port_data_cback);
}

// PORT_SUCCESS means the connection is up; any other code ends the socket, whether the open failed
// or the link closed later. Either way a client block is freed here and its handle becomes invalid
// before the close is reported.
void bta_jv_port_mgmt_cl_cback(uint32_t code, uint16_t port_handle) {
  APPL_TRACE_DEBUG("bta_jv_port_mgmt_cl_cback:%d", port_handle);
  tBTA_JV_PCB* pcb = nullptr;
  tBTA_JV_RFC_CB* cb = BlockOfPort(port_handle, &pcb);
  if (cb == nullptr || cb->p_cback == nullptr) return;
  APPL_TRACE_DEBUG("bta_jv_port_mgmt_cl_cback code=%d port_handle:%d handle:%d", code, port_handle, cb->handle);
  tBTA_JV evt{};
  if (code == PORT_SUCCESS) {
    pcb->state = BTA_JV_ST_CL_OPEN;
    evt.rfc_open.status = BTA_JV_SUCCESS;
    evt.rfc_open.handle = cb->handle;
    uint16_t lcid = 0;
    PORT_CheckConnection(port_handle, evt.rfc_open.rem_bda, &lcid);
    cb->p_cback(BTA_JV_RFCOMM_OPEN_EVT, &evt);
    return;
  }
  const tBTA_JV_RFCOMM_CBACK p_cback = cb->p_cback;
  evt.rfc_close.status = BTA_JV_FAILURE;
  evt.rfc_close.port_status = code;
  evt.rfc_close.handle = cb->handle;
  // Read before the port block is wiped. Only bta_jv_rfcomm_close sets CL_CLOSING, so async 0
  // means the application asked for the close.
  evt.rfc_close.async = pcb->state == BTA_JV_ST_CL_CLOSING ? 0 : 1;
  // The port is gone: clear its block without removing it again.
  std::memset(pcb, 0, sizeof(*pcb));
  // With the slot empty, bta_jv_free_rfc_cb skips the port and releases just the security id and
  // the block.
  cb->rfc_hdl[0] = 0;
  bta_jv_free_rfc_cb(cb);
  p_cback(BTA_JV_RFCOMM_CLOSE_EVT, &evt);
}

// One call can carry both kinds of event, and data is reported before congestion.
void PortEvent(uint32_t code, uint16_t port_handle, const char* who) {
  tBTA_JV_PCB* pcb = nullptr;
  tBTA_JV_RFC_CB* cb = BlockOfPort(port_handle, &pcb);
  if (cb == nullptr || cb->p_cback == nullptr) return;
  APPL_TRACE_DEBUG("%s code=x%x port_handle:%d handle:%d", who, code, port_handle, cb->handle);
  tBTA_JV evt{};
  if (code & PORT_EV_RXCHAR) {
    evt.data_ind.handle = pcb->handle;
    cb->p_cback(BTA_JV_RFCOMM_DATA_IND_EVT, &evt);
  }
  if (code & PORT_EV_FC) {
    // FC alone means the flow has stopped and sets cong to 1; FC together with FCS means it runs
    // again and sets 0. bta_jv_rfcomm_write refuses data while it is 1.
    pcb->cong = (code & PORT_EV_FCS) ? 0 : 1;
    evt.rfc_cong.status = BTA_JV_SUCCESS;
    evt.rfc_cong.handle = pcb->handle;
    evt.rfc_cong.cong = pcb->cong;
    cb->p_cback(BTA_JV_RFCOMM_CONG_EVT, &evt);
  }
}

void bta_jv_port_event_cl_cback(uint32_t code, uint16_t port_handle) {
  APPL_TRACE_DEBUG("bta_jv_port_event_cl_cback:%d", port_handle);
  PortEvent(code, port_handle, "bta_jv_port_event_cl_cback");
}

void bta_jv_port_event_sr_cback(uint32_t code, uint16_t port_handle) {
  PortEvent(code, port_handle, "bta_jv_port_event_sr_cback");
}

// Another listening port on the block's channel, for blocks of two sessions.
void bta_jv_add_rfc_port(tBTA_JV_RFC_CB* cb) {
  // Single-session servers keep their one port, which goes back to listening after a close.
  if (cb->max_sess < 2) return;
  int used = 0, listen = 0, si = -1;
  for (int i = 0; i < cb->max_sess; ++i) {
    if (cb->rfc_hdl[i] == 0) {
      if (si < 0) si = i;
      continue;
    }
    ++used;
    tBTA_JV_PCB* pcb = PcbOf(cb->rfc_hdl[i]);
    if (pcb && pcb->state == BTA_JV_ST_SR_LISTEN) ++listen;
  }
  APPL_TRACE_DEBUG("bta_jv_add_rfc_port max_sess=%d used:%d listen:%d si:%d", cb->max_sess, used, listen, si);
  // A port is added only if none is listening and a slot is free. With two sessions, slot 0 open
  // and slot 1 empty, the counts are used 1, listen 0 and si 1, so slot 1 gets the new port.
  if (listen != 0 || used >= cb->max_sess || si < 0) return;
  static const BD_ADDR kAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint16_t port = 0;
  if (RFCOMM_CreateConnection(cb->sec_id, cb->scn, true, BTA_JV_DEF_RFC_MTU, kAny, &port, bta_jv_port_mgmt_sr_cback) !=
          PORT_SUCCESS ||
      PcbOf(port) == nullptr) {
    // A failed extra port is given up quietly; the sessions already running are not affected.
    if (port) RFCOMM_RemoveServer(port);
    return;
  }
  cb->rfc_hdl[si] = port;
  tBTA_JV_PCB* pcb = PcbOf(port);
  // The session goes in the second byte: block 3 with slot 1 becomes 0x103.
  pcb->handle = static_cast<uint32_t>(cb->handle | si << 8);
  pcb->port_handle = port;
  pcb->state = BTA_JV_ST_SR_LISTEN;
  pcb->cong = 0;
  SetupPort(port, bta_jv_port_event_sr_cback);
  APPL_TRACE_DEBUG("new rfc handle:0x%x", pcb->handle);
}

void bta_jv_port_mgmt_sr_cback(uint32_t code, uint16_t port_handle) {
  tBTA_JV_PCB* pcb = nullptr;
  tBTA_JV_RFC_CB* cb = BlockOfPort(port_handle, &pcb);
  if (cb == nullptr || cb->p_cback == nullptr) return;
  APPL_TRACE_DEBUG("bta_jv_port_mgmt_sr_cback code=%d port_handle:%d handle:%d/0x%x", code, port_handle, cb->handle,
                   pcb->handle);
  tBTA_JV evt{};
  if (code == PORT_SUCCESS) {
    // Must come before bta_jv_add_rfc_port. If this port still counted as listening, no second one
    // would be created.
    pcb->state = BTA_JV_ST_SR_OPEN;
    bta_jv_add_rfc_port(cb);
    evt.rfc_open.status = BTA_JV_SUCCESS;
    evt.rfc_open.handle = pcb->handle;
    uint16_t lcid = 0;
    PORT_CheckConnection(port_handle, evt.rfc_open.rem_bda, &lcid);
    cb->p_cback(BTA_JV_RFCOMM_OPEN_EVT, &evt);
    return;
  }
  // The event is filled before the port block changes, since the steps below reset its state and
  // may wipe the handle.
  evt.rfc_close.status = BTA_JV_SUCCESS;
  evt.rfc_close.port_status = code;
  evt.rfc_close.handle = pcb->handle;
  evt.rfc_close.async = pcb->state == BTA_JV_ST_SR_CLOSING ? 0 : 1;
  // A server port outlives its session and waits for the next client, so the block is not freed as
  // it is for a client.
  pcb->state = BTA_JV_ST_SR_LISTEN;
  pcb->cong = 0;
  const tBTA_JV_RFCOMM_CBACK p_cback = cb->p_cback;
  if (cb->max_sess > 1) {
    int listening = 0;
    for (int i = 0; i < cb->max_sess; ++i) {
      tBTA_JV_PCB* other = cb->rfc_hdl[i] ? PcbOf(cb->rfc_hdl[i]) : nullptr;
      if (other && other->state == BTA_JV_ST_SR_LISTEN) ++listening;
    }
    APPL_TRACE_DEBUG("num:%d", listening);
    // Happens when one session was open, the second port was listening and the open one has now
    // closed: two listen, and the port that just closed is removed. If both were open, the first
    // to close is the sole listener and stays.
    if (listening > 1) {
      APPL_TRACE_DEBUG("removing rfc handle:0x%x", pcb->handle);
      const uint8_t si = BTA_JV_RFC_SI(pcb->handle);
      if (si < BTA_JV_MAX_RFC_SR_SESSION) cb->rfc_hdl[si] = 0;
      // Wiped before the removal, so a callback for this port finds no block. RFCOMM_RemoveServer
      // therefore takes the parameter, not pcb->port_handle.
      std::memset(pcb, 0, sizeof(*pcb));
      RFCOMM_RemoveServer(port_handle);
    }
  }
  p_cback(BTA_JV_RFCOMM_CLOSE_EVT, &evt);
}

}  // namespace

// 0x103 means block 3, session 1; 0x203 fails because sessions go up to 1, and bits above the low
// 16 must be zero. A session whose port was removed as surplus also fails until its slot is filled
// again. Either output pointer may be null.
bool bta_jv_rfc_lookup(uint32_t handle, tBTA_JV_RFC_CB** pp_cb, tBTA_JV_PCB** pp_pcb) {
  const uint8_t si = BTA_JV_RFC_SI(handle);
  if ((handle >> 16) != 0 || si >= BTA_JV_MAX_RFC_SR_SESSION) return false;
  tBTA_JV_RFC_CB* cb = BlockOf(handle);
  if (cb == nullptr || cb->p_cback == nullptr || cb->rfc_hdl[si] == 0) return false;
  tBTA_JV_PCB* pcb = PcbOf(cb->rfc_hdl[si]);
  if (pcb == nullptr) return false;
  if (pp_cb) *pp_cb = cb;
  if (pp_pcb) *pp_pcb = pcb;
  return true;
}

// The sockets disappear without close events.
void bta_jv_free_all_rfc() {
  for (tBTA_JV_RFC_CB& cb : bta_jv_cb.rfc_cb)
    if (cb.handle) bta_jv_free_rfc_cb(&cb);
}

// The order is security id, security level, port, then block, and a failure at any step undoes
// what was obtained before it. The CL_INIT event goes out on every path, with handle 0 on failure;
// the connection itself is reported later by bta_jv_port_mgmt_cl_cback.
void bta_jv_rfcomm_connect(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_RFCOMM_CONNECT& m = p_data->rfcomm_connect;
  uint8_t sec_id = bta_jv_alloc_sec_id();
  tBTA_JV_STATUS status = BTA_JV_FAILURE;
  uint32_t handle = 0;
  uint16_t port = 0;
  if (sec_id != 0 && BTM_SetSecurityLevel(TRUE, "", sec_id, m.sec_mask, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, m.remote_scn) &&
      RFCOMM_CreateConnection(kSerialPortUuid, m.remote_scn, false, BTA_JV_DEF_RFC_MTU, m.peer_bd_addr, &port,
                              bta_jv_port_mgmt_cl_cback) == PORT_SUCCESS &&
      PcbOf(port) != nullptr) {
    if (tBTA_JV_RFC_CB* cb = AllocBlock(port)) {
      cb->sec_id = sec_id;
      // Zero keeps clients out of bta_jv_rfcomm_stop_server, which looks servers up by channel.
      cb->scn = 0;
      cb->p_cback = m.p_cback;
      PcbOf(port)->state = BTA_JV_ST_CL_OPENING;
      SetupPort(port, bta_jv_port_event_cl_cback);
      handle = cb->handle;
      status = BTA_JV_SUCCESS;
    } else {
      RFCOMM_RemoveConnection(port);
    }
  } else if (port != 0) {
    RFCOMM_RemoveConnection(port);
  }
  // Copied because the free call takes the variable by pointer; the event still names the id that
  // was used.
  const uint8_t reported_id = sec_id;
  if (status != BTA_JV_SUCCESS) bta_jv_free_sec_id(&sec_id);
  ReportInit(m.p_cback, BTA_JV_RFCOMM_CL_INIT_EVT, status, handle, reported_id, port);
}

// An open port closes in two steps, with the event coming from its port callback; the other client
// states finish at once. A listening server port gets BTA_JV_FAILURE, since
// bta_jv_rfcomm_stop_server is what ends a server. An unknown handle gets no event.
void bta_jv_rfcomm_close(tBTA_JV_MSG* p_data) {
  const uint32_t handle = p_data->rfcomm_close.handle;
  tBTA_JV_RFC_CB* cb = nullptr;
  tBTA_JV_PCB* pcb = nullptr;
  if (!bta_jv_rfc_lookup(handle, &cb, &pcb)) return;
  const tBTA_JV_RFCOMM_CBACK p_cback = cb->p_cback;
  pcb->cong = 0;
  tBTA_JV evt{};
  evt.rfc_close.handle = handle;
  evt.rfc_close.async = 0;
  switch (pcb->state) {
    case BTA_JV_ST_CL_OPEN:
      if (RFCOMM_RemoveConnection(pcb->port_handle) == PORT_SUCCESS) {
        pcb->state = BTA_JV_ST_CL_CLOSING;
        return;  // the port callback reports the close
      }
      // If RFCOMM refuses the removal, no port callback can be counted on, so the block is freed
      // and the close reported right here.
      [[fallthrough]];
    case BTA_JV_ST_NONE:
    case BTA_JV_ST_CL_OPENING:
    case BTA_JV_ST_CL_CLOSING:
      bta_jv_free_rfc_cb(cb);
      evt.rfc_close.status = BTA_JV_SUCCESS;
      p_cback(BTA_JV_RFCOMM_CLOSE_EVT, &evt);
      return;
    case BTA_JV_ST_SR_OPEN:
      // Closing the server session: the port callback reports and listens again.
      pcb->state = BTA_JV_ST_SR_CLOSING;
      // RFCOMM_RemoveConnection ends the session but keeps the server port. The state set before
      // it makes the callback report async 0.
      RFCOMM_RemoveConnection(pcb->port_handle);
      return;
    default:
      evt.rfc_close.status = BTA_JV_FAILURE;
      p_cback(BTA_JV_RFCOMM_CLOSE_EVT, &evt);
      return;
  }
}

// Creates one listening port even when two sessions are allowed; the second follows when the first
// is taken. The reported handle is that of session 0.
void bta_jv_rfcomm_start_server(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_RFCOMM_SERVER& m = p_data->rfcomm_server;
  static const BD_ADDR kAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t sec_id = bta_jv_alloc_sec_id();
  tBTA_JV_STATUS status = BTA_JV_FAILURE;
  uint32_t handle = 0;
  uint16_t port = 0;
  if (sec_id != 0 &&
      BTM_SetSecurityLevel(FALSE, "JV PORT", sec_id, m.sec_mask, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, m.local_scn) &&
      RFCOMM_CreateConnection(sec_id, m.local_scn, true, BTA_JV_DEF_RFC_MTU, kAny, &port, bta_jv_port_mgmt_sr_cback) ==
          PORT_SUCCESS &&
      PcbOf(port) != nullptr) {
    if (tBTA_JV_RFC_CB* cb = AllocBlock(port)) {
      cb->max_sess = m.max_session;
      cb->sec_id = sec_id;
      cb->p_cback = m.p_cback;
      // Used later to add the second port on the same channel and to find the server when it is
      // stopped.
      cb->scn = m.local_scn;
      PcbOf(port)->state = BTA_JV_ST_SR_LISTEN;
      SetupPort(port, bta_jv_port_event_sr_cback);
      handle = cb->handle;
      status = BTA_JV_SUCCESS;
    } else {
      RFCOMM_RemoveServer(port);
    }
  } else if (port != 0) {
    RFCOMM_RemoveServer(port);
  }
  const uint8_t reported_id = sec_id;
  if (status != BTA_JV_SUCCESS) bta_jv_free_sec_id(&sec_id);
  ReportInit(m.p_cback, BTA_JV_RFCOMM_START_EVT, status, handle, reported_id, port);
}

// Frees the first block on the channel with all its sessions but sends a single close event
// carrying the block's handle. Channel 0 never matches, and without a match no event is sent.
void bta_jv_rfcomm_stop_server(tBTA_JV_MSG* p_data) {
  const uint8_t scn = p_data->rfcomm_server.local_scn;
  for (tBTA_JV_RFC_CB& cb : bta_jv_cb.rfc_cb) {
    if (cb.handle == 0 || cb.scn != scn || scn == 0) continue;
    const tBTA_JV_RFCOMM_CBACK p_cback = cb.p_cback;
    tBTA_JV evt{};
    evt.rfc_close.status = BTA_JV_SUCCESS;
    evt.rfc_close.handle = cb.handle;
    evt.rfc_close.async = 0;
    bta_jv_free_rfc_cb(&cb);
    if (p_cback) p_cback(BTA_JV_RFCOMM_CLOSE_EVT, &evt);
    return;
  }
}

// A stale handle is dropped without an event. A null buffer reports failure with len 0.
void bta_jv_rfcomm_read(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_RFCOMM_RW& m = p_data->rfcomm_rw;
  tBTA_JV_RFC_CB* cb = nullptr;
  tBTA_JV_PCB* pcb = nullptr;
  if (!bta_jv_rfc_lookup(m.handle, &cb, &pcb)) return;
  tBTA_JV evt{};
  evt.rfc_read.handle = pcb->handle;
  evt.rfc_read.req_id = m.req_id;
  evt.rfc_read.p_data = m.p_data;
  uint16_t n = 0;
  evt.rfc_read.status =
      m.p_data && PORT_ReadData(pcb->port_handle, m.p_data, m.len, &n) == PORT_SUCCESS ? BTA_JV_SUCCESS : BTA_JV_FAILURE;
  evt.rfc_read.len = n;
  cb->p_cback(BTA_JV_RFCOMM_READ_EVT, &evt);
}

// Congestion is judged per port, so one blocked session does not stop the other. A blocked write
// fails with len 0 and cong 1, and BTA_JV_RFCOMM_CONG_EVT with cong 0 tells when to try again.
void bta_jv_rfcomm_write(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_RFCOMM_RW& m = p_data->rfcomm_rw;
  tBTA_JV_RFC_CB* cb = nullptr;
  tBTA_JV_PCB* pcb = nullptr;
  if (!bta_jv_rfc_lookup(m.handle, &cb, &pcb)) return;
  tBTA_JV evt{};
  evt.rfc_write.status = BTA_JV_FAILURE;
  evt.rfc_write.handle = pcb->handle;
  evt.rfc_write.req_id = m.req_id;
  uint16_t n = 0;
  if (!pcb->cong && m.p_data && PORT_WriteData(pcb->port_handle, m.p_data, m.len, &n) == PORT_SUCCESS)
    evt.rfc_write.status = BTA_JV_SUCCESS;
  evt.rfc_write.len = n;
  evt.rfc_write.cong = pcb->cong;
  cb->p_cback(BTA_JV_RFCOMM_WRITE_EVT, &evt);
}
