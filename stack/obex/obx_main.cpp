// OBEX engine base: the control block with its client, server and session
// tables, handles, connection identifiers, packet buffers sized by the
// negotiated packet lengths, the RFCOMM transport (ports, port events posted
// to the stack task, reassembly of whole packets, partial writes) and the
// response timers.
#include <cstring>

#include "kernel/byte_stream.h"
#include "decoders/ksv_disp.h"
#include "stack/btu/btu.h"
#include "stack/obex/obx_int.h"
#include "stack/obex/obx_trace.h"
#include "stack/rfcomm/port_api.h"

// All engine state lives in this one static block, and blocks are found by handle instead of by
// kept pointers. An RFCOMM callback goes from port number through hdl_map to a handle and then to
// the client or session block, and posts a message; the stack task then runs obx_cl_proc_evt or
// obx_sr_proc_evt, which reassemble packets and feed the state machines. A zero handle marks a
// client or session slot as free, so freeing a block means clearing it.
obx_cb_t obx_cb;

namespace {
constexpr uint16_t kObexProtoId = 8;  // RFCOMM protocol identifier of OBEX
// Connection results are not in this mask, because they arrive through obx_rfc_mgmt_cback instead
// of the event callback.
constexpr uint32_t kPortEventMask = OBX_PORT_EV_DATA | OBX_PORT_EV_TXEMPTY | OBX_PORT_EV_FC | OBX_PORT_EV_FCS;
constexpr uint16_t kReassemblySize = 8106;  // request size that sizes a packet for the receive MTU
constexpr BD_ADDR kBdAny = {0, 0, 0, 0, 0, 0};

// Payload of a posted port event. It holds a bare pointer to the block, which may be freed while
// the message is queued, so the receiving side looks the handle up again.
struct obx_port_msg {
  obx_port_cb* p_pcb;
  uint32_t code;
};

uint16_t clamp_rx_mtu(uint16_t mtu) { return mtu < OBX_MIN_MTU ? OBX_MIN_MTU : mtu > OBX_MAX_MTU ? OBX_MAX_MTU : mtu; }
}  // namespace

// Must run before any other call here. It clears the tables without freeing packets or stopping
// timers, so it is not a way to reset a running engine.
void OBX_Init() {
  std::memset(&obx_cb, 0, sizeof obx_cb);
  obx_cb.num_client = OBX_NUM_CLIENTS;
  obx_cb.num_server = OBX_NUM_SERVERS;
  obx_cb.num_sr_sess = OBX_NUM_SR_SESSIONS;
  // obx_sr_get_next_conn_id increments before it returns, so the first identifier handed out is 2.
  obx_cb.next_conn_id = 1;
  obx_cb.timeout_val = OBX_DEFAULT_TIMEOUT;
  OBEX_TRACE_DEBUG("OBX_Init");
}

uint16_t OBX_GetControllerId() { return 0; }
void OBX_ChangeCriteria() {}

// Display kind of each packet kind for the trace gate.
constexpr uint8_t obx_api_evt_to_disp_type[OBX_MAX_PKT_KIND + 1] = {0, 1, 3, 4, 5, 6, 7, 9, 11, 12, 13, 14, 15};

// The kind is checked against OBX_MAX_PKT_KIND before it indexes the table, so a null packet or an
// unknown kind is skipped. Bit 0x80 in the display type marks a received packet.
void obx_trace_pkt(obx_pkt* p_pkt, bool received) {
  if (!p_pkt || p_pkt->event > OBX_MAX_PKT_KIND) return;
  DispObxMsg(p_pkt, static_cast<uint8_t>(obx_api_evt_to_disp_type[p_pkt->event] | (received ? 0x80 : 0)));
}

// Client blocks ---------------------------------------------------------------

obx_cl_cb* obx_cl_alloc_cb() {
  // The search starts after the slot given out last and wraps round, so a handle that was just
  // freed is not reused while another slot is free. Slot 2, for example, gets handle 3 | 0x80 =
  // 0x83 and sets next_ind to 3; a next_ind of 8 starts again at 0.
  uint8_t i = obx_cb.next_ind >= obx_cb.num_client ? 0 : obx_cb.next_ind;
  for (uint8_t tries = 0; tries < obx_cb.num_client; ++tries, i = static_cast<uint8_t>((i + 1) % obx_cb.num_client)) {
    obx_cl_cb* p = &obx_cb.client[i];
    if (p->ll_cb.handle != 0) continue;
    std::memset(p, 0, sizeof *p);
    p->ll_cb.handle = static_cast<obx_handle>((i + 1) | OBX_CL_HANDLE_MASK);
    obx_cb.next_ind = static_cast<uint8_t>(i + 1);
    // The cleared value 0 is replaced by the invalid identifier, which obx_sr_get_next_conn_id
    // never hands out, so an unconnected client cannot cause a collision there.
    p->conn_id = OBX_INVALID_CONN_ID;
    // obx_cl_timeout gets back from the timer entry to its block through this parameter.
    p->ll_cb.tle.param = reinterpret_cast<uintptr_t>(p);
    return p;
  }
  return nullptr;
}

// Handle 0x83 gives n = 3 and so client[2]. The stored handle must match exactly, which rejects
// freed slots. The receive flag 0x40 must be removed first: 0xC3 would give n = 67 and null.
obx_cl_cb* obx_cl_get_cb(obx_handle handle) {
  if (!(handle & OBX_CL_HANDLE_MASK)) return nullptr;
  const uint16_t n = handle & 0x7F;
  if (n < 1 || n > obx_cb.num_client) return nullptr;
  obx_cl_cb* p = &obx_cb.client[n - 1];
  return p->ll_cb.handle == handle ? p : nullptr;
}

// Drops both packets in progress. The reassembly record is reset along with p_rxmsg, since a
// leftover expected length or code would be applied to the next packet.
void obx_free_buf(obx_port_cb* p_pcb) {
  if (p_pcb->p_rxmsg) {
    OBEX_TRACE_WARNING("obx_free_buf release p_rxmsg");
    GKI_freebuf(p_pcb->p_rxmsg);
    p_pcb->p_rxmsg = nullptr;
  }
  if (p_pcb->p_txmsg) {
    OBEX_TRACE_WARNING("obx_free_buf release p_txmsg");
    GKI_freebuf(p_pcb->p_txmsg);
    p_pcb->p_txmsg = nullptr;
  }
  p_pcb->rx = {};
}

namespace {
// Takes the pointer by reference so that the owner's field becomes null and a second call does
// nothing.
void free_pkt(obx_pkt*& p) {
  if (p) GKI_freebuf(p);
  p = nullptr;
}
// The entry is cleared only while it still names this block, because the port number may since
// have been mapped to another one. It needs both port_handle and handle, so it has to run before
// the block is zeroed.
void clear_port_map(obx_port_cb* p_pcb) {
  if (p_pcb->port_handle >= 1 && p_pcb->port_handle <= OBX_MAX_PORTS &&
      obx_cb.hdl_map[p_pcb->port_handle - 1] == p_pcb->handle) {
    obx_cb.hdl_map[p_pcb->port_handle - 1] = 0;
  }
}
}  // namespace

// The final memset must come last: the map entry, the packets and the timer entry are all reached
// through fields it wipes. The port itself is not closed here. Afterwards the handle is 0, which
// ends the read loop in obx_cl_proc_evt.
void obx_cl_free_cb(obx_cl_cb* p_cb) {
  if (!p_cb) return;
  clear_port_map(&p_cb->ll_cb);
  free_pkt(p_cb->p_next_req);
  free_pkt(p_cb->p_saved_req);
  free_pkt(p_cb->p_auth);
  obx_free_buf(&p_cb->ll_cb);
  obx_stop_timer(&p_cb->ll_cb);
  std::memset(p_cb, 0, sizeof *p_cb);
}

// Server blocks ---------------------------------------------------------------

obx_handle obx_sr_alloc_cb(const obx_sr_start_rec* p_start) {
  // A server slot is free while its scn is 0, unlike clients and sessions, which go by their
  // handle. Allocation is all or nothing: either every requested session is reserved or 0 is
  // returned. The caller still has to set p_cback, since obx_sr_get_cb returns null until then.
  uint8_t s = 0;
  while (s < obx_cb.num_server && obx_cb.server[s].scn != 0) ++s;
  if (s == obx_cb.num_server) return 0;
  obx_sr_cb* p_cb = &obx_cb.server[s];
  std::memset(p_cb, 0, sizeof *p_cb);
  p_cb->scn = p_start->scn;
  const obx_handle srv = static_cast<obx_handle>(s + 1);
  const uint8_t want = p_start->max_sessions ? p_start->max_sessions : 1;
  uint8_t taken = 0;
  for (uint8_t j = 0; j < obx_cb.num_sr_sess && taken < want; ++j) {
    obx_sr_scb* p_scb = &obx_cb.sr_sess[j];
    if (p_scb->ll_cb.handle != 0) continue;
    std::memset(p_scb, 0, sizeof *p_scb);
    p_scb->srv_handle = srv;
    p_scb->srmp = p_start->get_option ? OBX_SRMP_GET_OPTION : 0;
    p_scb->cur_op = OBX_CUR_OP_NONE;
    // Session indexes are stored plus one, so that 0 means no session.
    p_cb->sess[taken] = static_cast<uint8_t>(j + 1);
    // The low byte is the server number and the next byte the session's position in sess. The
    // second session of server 3 gets 3 | (1 << 8) = 0x103.
    p_scb->ll_cb.handle = static_cast<obx_handle>(srv | (taken << 8));
    p_scb->ll_cb.tle.param = reinterpret_cast<uintptr_t>(p_scb);
    ++taken;
  }
  // The sessions taken so far hold no packets, ports or timers yet, so zeroing them is enough to
  // give them back.
  if (taken < want) {
    OBEX_TRACE_ERROR("not enough resources: release the allocated ones");
    for (uint8_t i = 0; i < taken; ++i) std::memset(&obx_cb.sr_sess[p_cb->sess[i] - 1], 0, sizeof(obx_sr_scb));
    std::memset(p_cb, 0, sizeof *p_cb);
    return 0;
  }
  p_cb->num_sess = taken;
  return srv;
}

// Only the low byte is used, so a session handle works as well as a server handle: 0x103 and 0x003
// both lead to server 3.
obx_sr_cb* obx_sr_get_cb(obx_handle handle) {
  const uint8_t s = handle & 0xFF;
  if (s < 1 || s > obx_cb.num_server || !obx_cb.server[s - 1].p_cback) return nullptr;
  return &obx_cb.server[s - 1];
}

// Reverses the packing done in obx_sr_alloc_cb: 0x103 gives server 3, position 1, then the index
// kept in sess[1]. The closing comparison with the stored handle rejects a cleared session and any
// handle with stray bits.
obx_sr_scb* obx_sr_get_scb(obx_handle handle) {
  const uint8_t s = handle & 0xFF;
  if (s < 1 || s > obx_cb.num_server) return nullptr;
  const obx_sr_cb* p_cb = &obx_cb.server[s - 1];
  const uint8_t pos = (handle >> 8) & 0x7F;
  if (pos >= p_cb->num_sess || pos >= OBX_MAX_SR_SESSION) return nullptr;
  const uint8_t idx = p_cb->sess[pos];
  if (idx < 1 || idx > obx_cb.num_sr_sess) return nullptr;
  obx_sr_scb* p_scb = &obx_cb.sr_sess[idx - 1];
  return p_scb->ll_cb.handle == handle ? p_scb : nullptr;
}

// Releases what one connection held but leaves the handle, state and port mapping, so the session
// still belongs to its server. obx_sr_free_cb does the rest when the whole server goes.
void obx_sr_free_scb(obx_sr_scb* p_scb) {
  free_pkt(p_scb->p_pending_rsp);
  free_pkt(p_scb->p_saved_req);
  free_pkt(p_scb->p_next_req);
  obx_free_buf(&p_scb->ll_cb);
  obx_stop_timer(&p_scb->ll_cb);
}

void obx_sr_free_cb(obx_handle handle) {
  const uint8_t s = handle & 0xFF;
  if (s < 1 || s > obx_cb.num_server) return;
  for (uint8_t j = 0; j < obx_cb.num_sr_sess; ++j) {
    obx_sr_scb* p_scb = &obx_cb.sr_sess[j];
    // Free sessions have srv_handle 0 and s is at least 1, so they never match.
    if ((p_scb->srv_handle & 0xFF) != s) continue;
    obx_sr_free_scb(p_scb);
    clear_port_map(&p_scb->ll_cb);
    std::memset(p_scb, 0, sizeof *p_scb);
  }
  obx_sr_cb* p_cb = &obx_cb.server[s - 1];
  if (p_cb->p_auth) GKI_freebuf(p_cb->p_auth);
  std::memset(p_cb, 0, sizeof *p_cb);
}

// Steps over 0xFFFFFFFE + 1, the invalid identifier, back to 1, and skips identifiers held by this
// device's own client connections. With 8 client slots at most 8 candidates can collide, so the
// loop ends.
uint32_t obx_sr_get_next_conn_id() {
  for (;;) {
    ++obx_cb.next_conn_id;
    if (obx_cb.next_conn_id == OBX_INVALID_CONN_ID) obx_cb.next_conn_id = 1;
    bool collision = false;
    for (uint8_t i = 0; i < obx_cb.num_client; ++i) {
      if (obx_cb.client[i].ll_cb.handle && obx_cb.client[i].conn_id == obx_cb.next_conn_id) collision = true;
    }
    if (!collision) return obx_cb.next_conn_id;
    OBEX_TRACE_WARNING(" **** OBX CONN_ID Collision (0x%08x)  trying another...", obx_cb.next_conn_id);
  }
}

// Ports 1 to 30 map to entries 0 to 29, and an entry of 0 means no owner. Bit 0x80 of the stored
// handle tells a client from a server session.
obx_port_cb* obx_port_handle_2cb(uint16_t port_handle) {
  if (port_handle < 1 || port_handle > OBX_MAX_PORTS) return nullptr;
  const obx_handle h = obx_cb.hdl_map[port_handle - 1];
  if (h == 0) return nullptr;
  if (h & OBX_CL_HANDLE_MASK) {
    obx_cl_cb* p = obx_cl_get_cb(h);
    return p ? &p->ll_cb : nullptr;
  }
  obx_sr_scb* p = obx_sr_get_scb(h);
  return p ? &p->ll_cb : nullptr;
}

// MTU and packets -------------------------------------------------------------

uint16_t OBX_HandleToMtu(obx_handle handle) {
  // The receive flag travels inside the handle: 0x83 asks for the client's send size and 0xC3 for
  // its receive size. The flag is removed before the lookup. An unknown handle, or a size not yet
  // set, gives OBX_MIN_MTU.
  const bool rx = handle & OBX_RX_MTU_FLAG;
  const obx_handle h = handle & ~OBX_RX_MTU_FLAG;
  uint16_t mtu = OBX_MIN_MTU;
  const obx_port_cb* p_pcb = nullptr;
  if (h != 0) {
    if (h & OBX_CL_HANDLE_MASK) {
      for (uint8_t i = 0; i < obx_cb.num_client; ++i) {
        if (obx_cb.client[i].ll_cb.handle == h) p_pcb = &obx_cb.client[i].ll_cb;
      }
    } else if (obx_sr_scb* p = obx_sr_get_scb(h)) {
      p_pcb = &p->ll_cb;
    }
  }
  if (p_pcb) mtu = rx ? p_pcb->rx_mtu : p_pcb->tx_mtu;
  if (mtu < OBX_MIN_MTU) mtu = OBX_MIN_MTU;
  OBEX_TRACE_DEBUG("OBX_HandleToMtu handle: 0x%x, rx:%x, mtu:%d", handle, rx, mtu);
  return mtu;
}

obx_pkt* OBX_HdrInit(obx_handle handle, uint16_t pkt_size) {
  const uint16_t mtu = OBX_HandleToMtu(handle);
  // The subtraction wraps in 16 bits: a pkt_size of 0 becomes 65528, which is above the MTU, so
  // the MTU is chosen below.
  const uint16_t req = static_cast<uint16_t>(pkt_size - 8);  // below 8: the full MTU
  const uint32_t size = uint32_t(req < mtu ? req : mtu) + OBX_PKT_HEADROOM;
  obx_pkt* p_pkt = nullptr;
  if (size >= OBX_LRG_POOL_THRESHOLD) {
    p_pkt = static_cast<obx_pkt*>(GKI_getpoolbuf(GKI_POOL_ID_4));
    if (!p_pkt) {
      OBEX_TRACE_ERROR("Out of Large buffers. Trying pkt_size:%u", size);
      // This fallback may be smaller than the size asked for, which is why the usable room is
      // worked out from the buffer actually obtained.
      p_pkt = static_cast<obx_pkt*>(GKI_getbuf(OBX_LRG_POOL_THRESHOLD));
    }
  } else {
    p_pkt = static_cast<obx_pkt*>(GKI_getbuf(size));
  }
  if (!p_pkt) {
    OBEX_TRACE_ERROR("OBX_HdrInit: No buffers for size (%u)", size);
    return nullptr;
  }
  const uint16_t buf = static_cast<uint16_t>(GKI_get_buf_size(p_pkt) - BT_HDR_SIZE);
  const uint16_t usable = buf < mtu ? buf : mtu;
  p_pkt->event = 0;
  p_pkt->len = 0;
  p_pkt->offset = OBX_HDR_OFFSET;
  // While a packet is being built, layer_specific holds the room left for its content: the smaller
  // of buffer and MTU, less the starting offset.
  p_pkt->layer_specific = static_cast<uint16_t>(usable - OBX_HDR_OFFSET);
  return p_pkt;
}

obx_pkt* obx_dup_pkt(const obx_pkt* p_pkt) {
  const uint32_t need = BT_HDR_SIZE + uint32_t(p_pkt->offset) + p_pkt->len;
  // Even a short packet gets a buffer of the threshold size, so the copy may have more room behind
  // its data than the original.
  obx_pkt* p_new = static_cast<obx_pkt*>(need >= OBX_LRG_POOL_THRESHOLD ? GKI_getpoolbuf(GKI_POOL_ID_4)
                                                                        : GKI_getbuf(OBX_LRG_POOL_THRESHOLD));
  if (!p_new) return nullptr;
  // The copy takes in the header, the unused space before the data and the data itself, so the
  // real buffer size has to cover all three.
  if (GKI_get_buf_size(p_new) < need) {
    GKI_freebuf(p_new);
    return nullptr;
  }
  std::memcpy(p_new, p_pkt, need);
  return p_new;
}

// The return value depends on the side: a client handle yields its port handle and the stored
// address, a session handle yields the channel identifier RFCOMM reports with the address. 0 means
// there is no connection.
uint16_t OBX_GetPeerAddr(obx_handle handle, BD_ADDR bd_addr) {
  if (handle & OBX_CL_HANDLE_MASK) {
    obx_cl_cb* p = obx_cl_get_cb(handle);
    if (!p) return 0;
    bdcpy(bd_addr, p->peer_addr);
    return p->ll_cb.port_handle;
  }
  obx_sr_scb* p = obx_sr_get_scb(handle);
  if (!p || p->ll_cb.port_handle == 0) return 0;
  uint16_t lcid = 0;
  if (PORT_CheckConnection(p->ll_cb.port_handle, bd_addr, &lcid) != PORT_SUCCESS) return 0;
  return lcid;
}

// Transport -------------------------------------------------------------------

uint8_t obx_open_port(obx_port_cb* p_pcb, const BD_ADDR bd_addr, uint8_t scn) {
  // Leftovers of an earlier connection go first, and rx_closed is lifted, since obx_read_data
  // would otherwise refuse to read from the new one.
  obx_free_buf(p_pcb);
  p_pcb->rx_closed = false;
  p_pcb->rx_mtu = clamp_rx_mtu(p_pcb->rx_mtu);
  const bool is_client = p_pcb->handle & OBX_CL_HANDLE_MASK;
  // RFCOMM may report a failure before RFCOMM_CreateConnection returns, when hdl_map has no entry
  // yet. obx_rfc_mgmt_cback then finds the client through this pointer, which is valid only during
  // the call.
  if (is_client) obx_cb.p_temp_pcb = p_pcb;
  uint16_t port_handle = 0;
  const int rc = RFCOMM_CreateConnection(kObexProtoId, scn, !is_client, static_cast<uint16_t>(p_pcb->rx_mtu + 1),
                                         bd_addr ? bd_addr : kBdAny, &port_handle, obx_rfc_mgmt_cback);
  obx_cb.p_temp_pcb = nullptr;
  // A port number outside 1 to OBX_MAX_PORTS cannot index hdl_map, so it counts as a failure.
  if (rc != PORT_SUCCESS || port_handle < 1 || port_handle > OBX_MAX_PORTS) return OBX_NO_RESOURCES;
  p_pcb->port_handle = port_handle;
  obx_cb.hdl_map[port_handle - 1] = p_pcb->handle;
  PORT_SetEventCallback(port_handle, obx_rfc_cback);
  PORT_SetEventMask(port_handle, kPortEventMask);
  p_pcb->close_port = obx_close_port;
  // Also marks the block as opened on RFCOMM: obx_sr_proc_evt ignores messages for a session whose
  // snd_msg is not this function.
  p_pcb->snd_msg = obx_rfc_snd_msg;
  return OBX_SUCCESS;
}

void obx_close_port(obx_port_cb* p_pcb) { RFCOMM_RemoveConnection(p_pcb->port_handle); }

namespace {
// Moves the event from the RFCOMM callback to the stack task, where the state machines run. The
// handle's client bit selects the message class and with it the handler.
void post_port_evt(obx_port_cb* p_pcb, uint32_t code) {
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(BT_HDR_SIZE + sizeof(obx_port_msg)));
  if (!p_msg) return;  // no buffer: the event is dropped
  p_msg->event = (p_pcb->handle & OBX_CL_HANDLE_MASK) ? MSG_CLASS_OBX_CL_PORT : MSG_CLASS_OBX_SR_PORT;
  p_msg->len = sizeof(obx_port_msg);
  p_msg->offset = 0;
  p_msg->layer_specific = 0;
  const obx_port_msg m{p_pcb, code};
  std::memcpy(p_msg + 1, &m, sizeof m);
  GKI_send_msg(BTU_TASK, 0, p_msg);
}
}  // namespace

void obx_rfc_cback(uint32_t code, uint16_t port_handle) {
  obx_port_cb* p_pcb = obx_port_handle_2cb(port_handle);
  if (!p_pcb) {
    OBEX_TRACE_WARNING("Can not find control block");
    return;
  }
  post_port_evt(p_pcb, code);
}

void obx_rfc_mgmt_cback(uint32_t code, uint16_t port_handle) {
  const uint32_t evt = code == PORT_SUCCESS ? OBX_PORT_EV_CONNECTED : OBX_PORT_EV_CONNECT_ERR;
  obx_port_cb* p_pcb = obx_port_handle_2cb(port_handle);
  // Only a failure is matched to the client being opened. The pointer is cleared at once so that
  // one attempt yields one failure event.
  if (!p_pcb && code != PORT_SUCCESS && obx_cb.p_temp_pcb) {
    p_pcb = obx_cb.p_temp_pcb;
    obx_cb.p_temp_pcb = nullptr;
  }
  if (!p_pcb) {
    OBEX_TRACE_WARNING("mgmt cback: Can not find control block");
    return;
  }
  post_port_evt(p_pcb, evt);
}

// PUT and GET are accepted with or without the final bit; the other requests must equal their one
// opcode exactly. Anything else makes obx_read_data close the connection.
uint8_t obx_verify_request(uint8_t opcode) {
  const bool final = opcode & OBX_FINAL;
  OBEX_TRACE_DEBUG("obx_verify_request opcode 0x%x: final:%d", opcode, final);
  switch (opcode) {
    case OBX_REQ_CONNECT: return OBX_CONNECT_REQ_SEVT;
    case OBX_REQ_DISCONNECT: return OBX_DISCNT_REQ_SEVT;
    case OBX_REQ_PUT: case OBX_REQ_PUT | OBX_FINAL: return OBX_PUT_REQ_SEVT;
    case OBX_REQ_GET: case OBX_REQ_GET | OBX_FINAL: return OBX_GET_REQ_SEVT;
    case OBX_REQ_SETPATH: return OBX_SETPATH_REQ_SEVT;
    case OBX_REQ_ABORT: return OBX_ABORT_REQ_SEVT;
    default: return OBX_BAD_SM_EVT;
  }
}

// A response must carry the final bit. 0xA0 becomes 0x20 and is a success, 0xC4 becomes 0x44 and
// is a failure, and 0xFF becomes 0x7F, which is in no range and is rejected.
uint8_t obx_verify_response(uint8_t code) {
  if (!(code & OBX_FINAL)) return OBX_BAD_SM_EVT;
  const uint8_t c = code & ~OBX_FINAL;
  if (c == OBX_RSP_CONTINUE) return OBX_CONT_CFM_CEVT;
  if (c >= 0x20 && c <= 0x26) return OBX_OK_CFM_CEVT;
  const bool listed = (c >= 0x30 && c <= 0x35) || (c >= 0x40 && c <= 0x4F) || (c >= 0x50 && c <= 0x55) ||
                      c == 0x60 || c == 0x61;
  return listed ? static_cast<uint8_t>(OBX_FAIL_CFM_CEVT) : OBX_BAD_SM_EVT;
}

namespace {

// The reassembly buffer may be gone after this call, so the caller must return without touching
// it. A client learns of the closing later from the port, while a session's machine is told
// directly.
void disconnect_bad(obx_port_cb* p_pcb) {
  if (p_pcb->handle & OBX_CL_HANDLE_MASK) {
    // The fragment goes with the connection, and nothing more is read from
    // it: a data event already queued must not complete a packet before
    // the port's closing (PORT_CLS) arrives.
    if (p_pcb->p_rxmsg) GKI_freebuf(p_pcb->p_rxmsg);
    p_pcb->p_rxmsg = nullptr;
    p_pcb->rx = {};
    p_pcb->rx_closed = true;
    obx_close_port(p_pcb);  // the port's closing brings PORT_CLS
  } else if (obx_sr_scb* p_scb = obx_sr_get_scb(p_pcb->handle)) {
    // The session's connection is closed too (its server port listens again),
    // so the peer cannot go on feeding a stream that lost its framing.
    obx_close_port(p_pcb);
    obx_ssm_event(p_scb, OBX_PORT_CLOSE_SEVT, nullptr);
  }
}

// Reads the port until a whole packet is in; returns it, or null when more
// bytes are needed or the connection was closed for a bad packet. The packet
// length is checked against the room of the buffer actually obtained, so a
// smaller fallback buffer is never overrun.
obx_pkt* obx_read_data(obx_port_cb* p_pcb, uint8_t (*verify)(uint8_t)) {
  if (p_pcb->rx_closed) return nullptr;
  for (;;) {
    if (!p_pcb->p_rxmsg) {
      p_pcb->p_rxmsg = OBX_HdrInit(static_cast<obx_handle>(p_pcb->handle | OBX_RX_MTU_FLAG), kReassemblySize);
      p_pcb->rx = {};
      if (!p_pcb->p_rxmsg) {
        OBEX_TRACE_ERROR("No buffer to reassemble a packet - Disconnecting");
        disconnect_bad(p_pcb);
        return nullptr;
      }
      p_pcb->p_rxmsg->offset = 0;  // received packets start at the data area
    }
    obx_pkt* p = p_pcb->p_rxmsg;
    const uint16_t room = static_cast<uint16_t>(GKI_get_buf_size(p) - BT_HDR_SIZE);
    uint16_t want;
    // The first read asks for one byte only, so the code is checked before the length is trusted.
    // Storing the code keeps this branch from running twice for a packet.
    if (p_pcb->rx.code == 0 && p->len == 1) {
      const uint8_t code = obx_pkt_start(p)[0];
      const uint8_t evt = verify(code);
      if (evt == OBX_BAD_SM_EVT) {
        OBEX_TRACE_WARNING("bad opcode:0x%x - Disconnecting", code);
        disconnect_bad(p_pcb);
        return nullptr;
      }
      p_pcb->rx.code = code;
      p_pcb->rx.sm_evt = evt;
      continue;
    }
    // A packet is read in three steps: the code, the two length bytes, then the rest. For a length
    // of 20 the reads ask for 1, 2 and 17 bytes; if one length byte came alone, the next read asks
    // for 1. No read goes past the current packet, so bytes of the following one stay in the port.
    if (p->len < 1) {
      want = 1;
    } else if (p->len < 3) {
      want = static_cast<uint16_t>(3 - p->len);
    } else if (p->len < p_pcb->rx.expected) {
      want = static_cast<uint16_t>(p_pcb->rx.expected - p->len);
    } else {
      OBEX_TRACE_DEBUG("got a packet. opcode:0x%x", p_pcb->rx.code);
      // Ownership passes to the caller. The rx record is left filled on purpose: the caller takes
      // sm_evt from it and then clears it.
      p_pcb->p_rxmsg = nullptr;
      p->layer_specific = 0;
      return p;
    }
    uint16_t got = 0;
    const int rc = PORT_ReadData(p_pcb->port_handle, obx_pkt_start(p) + p->len, want, &got);
    if (rc != PORT_SUCCESS) OBEX_TRACE_WARNING("Error %d returned from PORT_Read_Data, len:%d", rc, got);
    if (got > want) got = want;
    // The partial packet stays in p_rxmsg, and the next data event carries on from its current
    // length.
    if (got == 0) return nullptr;
    p->len = static_cast<uint16_t>(p->len + got);
    if (p_pcb->rx.expected == 0 && p->len >= 3) {
      zml::ByteReader r(obx_pkt_start(p) + 1, 2);
      const uint16_t l = r.be16();
      // The length counts the three bytes already read, so 3 is the smallest valid packet. A
      // smaller value would pass as complete at once, and 4 leaves a single byte, too short for
      // any OBEX header. The bytes 00 14 give 20.
      if (l > p_pcb->rx_mtu || l <= 2 || l == 4 || l > room) {
        OBEX_TRACE_WARNING("Received bad packet len -Disconnecting: %d RX MTU: %x", l, p_pcb->rx_mtu);
        disconnect_bad(p_pcb);
        return nullptr;
      }
      p_pcb->rx.expected = l;
    }
  }
}

}  // namespace

bool obx_rfc_snd_msg(obx_port_cb* p_pcb) {
  obx_pkt* p = p_pcb->p_txmsg;
  if (!p) return true;
  obx_stop_timer(p_pcb);
  uint16_t taken = 0;
  PORT_WriteData(p_pcb->port_handle, obx_pkt_start(p), p->len, &taken);
  if (taken > p->len) taken = p->len;
  // Has to come before the packet is freed, because obx_start_timer looks at p_txmsg to pick the
  // shorter disconnect time.
  obx_start_timer(p_pcb);
  if (taken == p->len) {
    GKI_freebuf(p);
    p_pcb->p_txmsg = nullptr;
    return true;
  }
  // The packet now describes only its unsent part: with 600 of 1000 bytes taken, the offset grows
  // by 600 and 400 remain. It stays in p_txmsg, so calling again sends the rest.
  p->offset = static_cast<uint16_t>(p->offset + taken);
  p->len = static_cast<uint16_t>(p->len - taken);
  return false;
}

// A timeout_val of 0 turns response timers off. A disconnect packet still in p_txmsg gets 5
// instead of the general value, 60 by default.
void obx_start_timer(obx_port_cb* p_pcb) {
  if (obx_cb.timeout_val == 0) return;
  uint32_t t = obx_cb.timeout_val;
  const bool client = p_pcb->handle & OBX_CL_HANDLE_MASK;
  if (p_pcb->p_txmsg && p_pcb->p_txmsg->event == (client ? OBX_DISCONNECT_REQ_EVT : OBX_DISCONNECT_RSP_EVT)) {
    t = OBX_DISC_TIMEOUT;
  }
  btu_start_timer(&p_pcb->tle, client ? TLE_TYPE_OBX_CL : TLE_TYPE_OBX_SR, t);
}

void obx_stop_timer(obx_port_cb* p_pcb) { btu_stop_timer(&p_pcb->tle); }

// Stack-task entry points -----------------------------------------------------

namespace {
bool read_port_msg(void* p_data, obx_port_msg* m) {
  if (!p_data) return false;
  std::memcpy(m, p_data, sizeof *m);
  return m->p_pcb != nullptr;
}
// Valid for the request events only, whose numbering runs one below the packet kinds: PUT is event
// 2 and kind 3. Kind 0 stays for packets without one.
uint8_t sm_evt_to_api_evt(uint8_t evt) { return static_cast<uint8_t>(evt + 1); }
}  // namespace

void obx_sr_proc_evt(void* p_data) {
  obx_port_msg m;
  if (!read_port_msg(p_data, &m)) return;
  obx_port_cb* p_pcb = m.p_pcb;
  // The session may have been freed after the event was queued, in which case its handle is 0.
  if (p_pcb->handle == 0 || p_pcb->snd_msg != obx_rfc_snd_msg) return;
  obx_sr_scb* p_scb = obx_sr_get_scb(p_pcb->handle);
  if (!p_scb) {
    OBEX_TRACE_ERROR("Could not find control block for handle: 0x%x", p_pcb->handle);
    return;
  }
  if (m.code & OBX_PORT_EV_CONNECTED) {
    // Replies are kept to the minimum size until the peer has stated its own, and the timer covers
    // a peer that connects and then sends nothing.
    p_pcb->tx_mtu = OBX_MIN_MTU;
    obx_start_timer(p_pcb);
    uint16_t lcid = 0;
    PORT_CheckConnection(p_pcb->port_handle, p_scb->param.conn.peer_addr, &lcid);
    bdcpy(p_scb->peer_addr, p_scb->param.conn.peer_addr);
  }
  if (m.code & OBX_PORT_EV_CONNECT_ERR) {
    obx_ssm_event(p_scb, OBX_PORT_CLOSE_SEVT, nullptr);
    return;
  }
  if (m.code & OBX_PORT_EV_DATA) {
    // One data event can stand for several packets, so the port is read until no whole packet is
    // left. The handle is tested each time because processing a packet may free the session.
    while (p_pcb->handle != 0) {
      obx_pkt* p = obx_read_data(p_pcb, obx_verify_request);
      if (!p) break;
      p->event = sm_evt_to_api_evt(p_pcb->rx.sm_evt);
      p_pcb->rx = {};
      obx_trace_pkt(p, true);
      obx_sr_proc_pkt(p_scb, p);
    }
  }
  if (m.code & OBX_PORT_EV_TXEMPTY) obx_ssm_event(p_scb, OBX_TX_EMPTY_SEVT, nullptr);
  // Both bits are needed; a flow control change without the status bit raises no event.
  if ((m.code & (OBX_PORT_EV_FC | OBX_PORT_EV_FCS)) == (OBX_PORT_EV_FC | OBX_PORT_EV_FCS)) {
    OBEX_TRACE_EVENT("sr flow control event - FCS SET ----");
    obx_ssm_event(p_scb, OBX_FCS_SET_SEVT, nullptr);
  }
}

void obx_cl_proc_evt(void* p_data) {
  obx_port_msg m;
  if (!read_port_msg(p_data, &m)) return;
  obx_port_cb* p_pcb = m.p_pcb;
  obx_cl_cb* p_cb = obx_cl_get_cb(p_pcb->handle);
  // Confirms that the posted pointer is the transport part of the client its handle names, not a
  // stale one.
  if (!p_cb || &p_cb->ll_cb != p_pcb) {
    OBEX_TRACE_ERROR("Could not find control block for handle: 0x%x", p_pcb->handle);
    return;
  }
  if (m.code & OBX_PORT_EV_CONNECT_ERR) {
    obx_csm_event(p_cb, OBX_PORT_CLOSE_CEVT, nullptr);
    return;
  }
  // Handled before incoming data, so the machine hears that sending may go on before it sees
  // responses from the same message.
  if (m.code & OBX_PORT_EV_TXEMPTY) obx_csm_event(p_cb, OBX_TX_EMPTY_CEVT, nullptr);
  if (m.code & OBX_PORT_EV_DATA) {
    while (p_cb->ll_cb.handle != 0) {
      obx_pkt* p = obx_read_data(p_pcb, obx_verify_response);
      if (!p) break;
      // Saved first, since the record is cleared before the packet is handed on.
      const uint8_t evt = p_pcb->rx.sm_evt;
      p_pcb->rx = {};
      p->layer_specific = evt;  // the response event, read by the intake
      obx_cl_proc_pkt(p_cb, p);
    }
  }
  // The events above may have freed the client, so the handle is checked again.
  if (p_cb->ll_cb.handle != 0 &&
      (m.code & (OBX_PORT_EV_FC | OBX_PORT_EV_FCS)) == (OBX_PORT_EV_FC | OBX_PORT_EV_FCS)) {
    OBEX_TRACE_EVENT("cl flow control event - FCS SET ----");
    obx_csm_event(p_cb, OBX_FCS_SET_CEVT, nullptr);
  }
}

void obx_cl_timeout(timer_list_ent* p_tle) {
  auto* p_cb = reinterpret_cast<obx_cl_cb*>(p_tle->param);
  if (!p_cb || p_cb->ll_cb.handle == 0) return;
  // Callback and handle are copied first because the timeout event may free and clear the block;
  // the application is still told, with the handle it knows.
  obx_cl_cback* p_cback = p_cb->p_cback;
  const obx_handle h = p_cb->ll_cb.handle;
  // Restarted before the event is raised, so that a stop made while handling it takes effect.
  obx_start_timer(&p_cb->ll_cb);
  obx_csm_event(p_cb, OBX_TIMEOUT_CEVT, nullptr);
  obx_evt_param param{};
  if (p_cback) p_cback(h, OBX_TIMEOUT_EVT, 0, param, nullptr);
}

void obx_sr_timeout(timer_list_ent* p_tle) {
  auto* p_scb = reinterpret_cast<obx_sr_scb*>(p_tle->param);
  if (!p_scb || p_scb->ll_cb.handle == 0) return;
  // The callback is looked up before the event, while the server block is sure to be in place, and
  // stays null if the server has none.
  obx_sr_cb* p_cb = obx_sr_get_cb(p_scb->srv_handle);
  obx_sr_cback* p_cback = p_cb ? p_cb->p_cback : nullptr;
  obx_start_timer(&p_scb->ll_cb);
  obx_ssm_event(p_scb, OBX_TIMEOUT_SEVT, nullptr);
  obx_evt_param param{};
  if (p_cback) p_cback(p_scb->ll_cb.handle, OBX_TIMEOUT_EVT, param, nullptr);
}
